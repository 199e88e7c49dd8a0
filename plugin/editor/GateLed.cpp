/*
 * Draws a round gate LED that repaints only when the shown level changes enough, or crosses the
 * lit threshold.
 */
#include "plugin/editor/GateLed.h"

#include <cmath>

#include "plugin/editor/LookAndFeel.h"

GateLed::GateLed()
{
    // Neither the LED nor any child takes clicks; they pass to the components beneath.
    setInterceptsMouseClicks (false, false);
}

bool GateLed::setLevel (float value)
{
    // Crossing the threshold always counts, so 0.019 to 0.021 lights the LED even though the step
    // is only 0.002.
    const bool crossed = (value > litThreshold) != (level > litThreshold);
    if (! crossed && std::abs (value - level) <= minimumStep)
        return false;

    level = value;
    repaint();
    return true;
}

void GateLed::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    // A LED smaller than its 3-unit margin has nothing to draw, not a negative disc.
    const float d = juce::jmax (0.0f, juce::jmin (w, h) - 3.0f);
    const juce::Rectangle<float> square (w * 0.5f - d * 0.5f, h * 0.5f - d * 0.5f, d, d);

    if (level > litThreshold)
    {
        // Alpha runs from 0.35 at level 0 up to 1.0 at level 1. A halo 2.5 units wider is drawn
        // underneath at 30% of that alpha.
        const float a = 0.35f + 0.65f * juce::jlimit (0.0f, 1.0f, level);
        g.setColour (Palette::amber.withAlpha (0.3f * a));
        g.fillEllipse (square.expanded (2.5f));
        g.setColour (Palette::amber.withAlpha (a));
        g.fillEllipse (square);
    }
    else if (d > 0.0f)
    {
        g.setColour (Palette::outline);
        g.drawEllipse ({ square.getX() + 0.5f, square.getY() + 0.5f, juce::jmax (0.0f, d - 1.0f),
                         juce::jmax (0.0f, d - 1.0f) },
                       1.0f);
    }
}
