/*
 * Drives a strobe tuner display. update() takes one reading per frame, smooths drift and
 * brightness, and advances three bar phases. paint() draws only from that stored state. Brightness
 * chooses between a "no signal" text and the moving rows, the sign of the stored drift picks the
 * bar colour, and the in-tune flag adds a centre bar and lamp.
 */
#include "plugin/editor/StrobeView.h"

#include <cmath>

#include "plugin/editor/LookAndFeel.h"

namespace
{

// 0 at or below 0, 255 at or above 1, else the nearest byte.
juce::uint8 alphaByte (float value)
{
    if (value <= 0.0f)
        return 0;
    if (value >= 1.0f)
        return 255;
    return (juce::uint8) juce::roundToInt (255.0f * value);
}

} // namespace

void StrobeView::update (float driftHz, float clarity, bool valid, bool newInTune, double dtSeconds)
{
    inTune = newInTune;
    const auto dt = (float) juce::jlimit (0.0, 0.1, dtSeconds);

    // Clarity sets the target brightness: clarity 1 gives 1.0, 0.5 gives 0.775 and 0 gives 0.55.
    const float q = 0.55f + 0.45f * clarity;
    float target = q < 0.4f ? 0.4f : juce::jmin (1.0f, q);

    if (valid)
    {
        secondsSinceValid = 0.0f;
        // Each valid reading moves the drift 20% of the way toward the new value. Without a
        // reading, the drift decays 4% per frame, so the bars slow down.
        smoothedDrift += (driftHz - smoothedDrift) * 0.2f;
    }
    else
    {
        smoothedDrift *= 0.96f;
        secondsSinceValid += dt;
        if (secondsSinceValid >= 0.7f)
            target = 0.0f; // fade out once the pitch has been lost for a while
    }

    shownDrift = smoothedDrift;
    // Brightness rises fast, by 25% of the gap per frame, and fades slowly, by 4%, so a lost note
    // dims over many frames.
    brightness += (target - brightness) * (target > brightness ? 0.25f : 0.04f);

    for (int k = 0; k < 3; ++k)
    {
        // Row k moves at 2^k times half the drift. At 2 Hz and 16 ms frames the steps are 0.016,
        // 0.032 and 0.064 of a period, and the ±0.22 cap keeps one frame from jumping most of a
        // period.
        const float step = juce::jlimit (-0.22f, 0.22f, (float) (1 << k) * smoothedDrift * 0.5f * dt);
        float phase = phases[k] + step;
        phase -= std::floor (phase);
        // A tiny negative phase rounds up to exactly 1 in float; that is 0.
        phases[k] = phase < 1.0f ? phase : 0.0f;
    }

    repaint();
}

void StrobeView::paint (juce::Graphics& g)
{
    const float bw = (float) juce::jmax (0, getWidth() - 4);
    const float bh = (float) juce::jmax (0, getHeight() - 4);
    const juce::Rectangle<float> well (2.0f, 2.0f, bw, bh);

    g.setColour (Palette::bgWell);
    g.fillRoundedRectangle (well, 5.0f);

    juce::Graphics::ScopedSaveState wellState (g);
    juce::Path wellShape;
    wellShape.addRoundedRectangle (well, 5.0f);
    g.reduceClipRegion (wellShape);

    if (brightness < 0.01f)
    {
        g.setColour (Palette::textDim);
        g.setFont (monoFont (16.0f, juce::Font::plain));
        g.drawText ("no signal", well, juce::Justification::centred, true);
    }
    else
    {
        // An in-tune reading uses the plain accent, sharp drift a hue-shifted accent, and flat or
        // zero drift the brightened violet.
        juce::Colour bars;
        if (inTune)
            bars = Palette::accent;
        else if (shownDrift > 0.0f)
            bars = Palette::accent.withRotatedHue (0.02f);
        else
            bars = Palette::violet.brighter (0.4f);

        const float rowHeight = bh / 3.0f;
        for (int i = 0; i < 3; ++i)
        {
            // Periods shrink by 1.5 per row: a 300 px well gives 30, 20 and 13.3 px, and each bar
            // fills half its period.
            const float period = bw / (10.0f * std::pow (1.5f, (float) i));
            const float opacity = juce::jlimit (0.4f, 1.0f, 0.55f + 0.15f * (float) i);
            const float top = 4.0f + (float) i * rowHeight;
            const float barHeight = rowHeight - 4.0f;

            juce::Graphics::ScopedSaveState rowState (g);
            g.reduceClipRegion (juce::Rectangle<int> (2, juce::roundToInt (top), juce::roundToInt (bw),
                                                      juce::jmax (0, juce::roundToInt (barHeight))));
            g.setColour (bars.withAlpha (alphaByte (brightness * opacity)));

            // Drawing starts one period left of the well so a bar partly past the left edge still
            // shows, and the row clip trims the overhang. A zero period would never advance x, so
            // it skips the loop.
            if (period > 0.0f && barHeight > 0.0f)
                for (float x = 2.0f - period + period * phases[i]; x < bw + 2.0f; x += period)
                    g.fillRect (juce::Rectangle<float> (x, top, period * 0.5f, barHeight));
        }

        const float cx = bw * 0.5f + 2.0f;
        // When in tune, a solid centre bar and a two-layer lamp (a 38 px halo around a 28 px core)
        // replace the faint centre line.
        if (inTune)
        {
            g.setColour (Palette::accent.withAlpha ((juce::uint8) 0xe6));
            g.fillRect (juce::Rectangle<float> (cx - 2.0f, 2.0f, 4.0f, bh));

            const juce::Point<float> lamp (cx, bh * 0.5f + 2.0f);
            g.setColour (Palette::accent.withAlpha ((juce::uint8) 0x59));
            g.fillEllipse (juce::Rectangle<float> (38.0f, 38.0f).withCentre (lamp));
            g.setColour (Palette::accent);
            g.fillEllipse (juce::Rectangle<float> (28.0f, 28.0f).withCentre (lamp));
        }
        else
        {
            g.setColour (Palette::text.withAlpha ((juce::uint8) 0x4c));
            g.fillRect (juce::Rectangle<float> (cx - 1.0f, 2.0f, 2.0f, bh));
        }
    }

    g.setColour (Palette::outline);
    g.drawRoundedRectangle ({ 2.5f, 2.5f, juce::jmax (0.0f, bw - 1.0f), juce::jmax (0.0f, bh - 1.0f) }, 5.0f, 1.0f);
}
