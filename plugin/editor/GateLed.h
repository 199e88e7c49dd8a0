#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Round amber LED beside a gate knob: lit while the gate reduces the signal.
// Takes no mouse input. Message thread only.
struct GateLed : public juce::Component
{
    GateLed();

    // Shows a new meter value (0..1) unless it is too close to the shown one
    // to matter: the level changes, and the LED repaints, only when the value
    // moved by more than 0.004 or crossed the lit threshold of 0.02. Returns
    // whether it changed.
    bool setLevel (float value);

    void paint (juce::Graphics&) override;

    static constexpr float litThreshold = 0.02f;
    static constexpr float minimumStep = 0.004f;

    float level = 0.0f; // intensity 0..1; lit above litThreshold

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GateLed)
};
