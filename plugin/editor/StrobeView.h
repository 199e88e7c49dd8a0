#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/stages/TunerSnapshot.h"

// Strobe tuner display: three rows of bars that drift with the pitch error
// (right when sharp, left when flat), a centre marker and an in-tune lamp.
// The editor's timer feeds it one tuner reading per frame; the view smooths
// the reading itself and paints from its own state. Message thread only.
class StrobeView : public juce::Component
{
public:
    StrobeView() = default;

    // One frame: smooths drift and brightness, advances the bar phases and
    // repaints. dtSeconds is the time since the previous frame (limited to
    // 0..0.1 s).
    void update (float driftHz, float clarity, bool valid, bool inTune, double dtSeconds);

    // The same, from a whole tuner reading.
    void update (const TunerSnapshot& reading, double dtSeconds)
    {
        update (reading.driftHz, reading.clarity, reading.valid, reading.inTune, dtSeconds);
    }

    void paint (juce::Graphics&) override;

    float getPhase (int row) const { return phases[juce::jlimit (0, 2, row)]; }
    float getBrightness() const { return brightness; }
    float getSmoothedDrift() const { return smoothedDrift; }
    float getSecondsSinceValid() const { return secondsSinceValid; }
    bool isInTune() const { return inTune; }

private:
    float phases[3] {};            // phase of each bar row, in [0, 1)
    float brightness = 0.0f;       // opacity of the bars; below 0.01 the view shows "no signal"
    float smoothedDrift = 0.0f;    // Hz, positive when sharp
    float secondsSinceValid = 0.0f;
    bool inTune = false;
    float shownDrift = 0.0f;       // the drift paint uses for the bar colour

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StrobeView)
};
