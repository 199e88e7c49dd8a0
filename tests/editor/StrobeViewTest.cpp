/*
 * Drives StrobeView's per-frame update and checks the smoothed drift, per-row phases and
 * brightness it keeps, then paints it and samples pixels. Each tick moves the smoothed drift a
 * fifth of the way to the reading. It advances three rows at one, two and four times a common
 * speed. It also eases brightness toward a clarity-based target that drops to zero once the pitch
 * has been lost for about 0.7 s. The painting tests pass a zero frame time, so settling leaves
 * every phase at 0 and the bar positions are known.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/editor/LookAndFeel.h"
#include "plugin/editor/StrobeView.h"
#include "tests/editor/PixelProbe.h"

namespace
{

constexpr double frame = 0.016;

TEST (StrobeView, StartsAtRestShowingNoSignal)
{
    StrobeView view;
    EXPECT_EQ (view.getBrightness(), 0.0f);
    EXPECT_EQ (view.getSmoothedDrift(), 0.0f);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ (view.getPhase (k), 0.0f);
}

TEST (StrobeView, DriftSmoothsTowardTheReadingAndRowsMoveAtOneTwoFourTimes)
{
    StrobeView view;
    double expectedPhase[3] = {};
    for (int n = 1; n <= 10; ++n)
    {
        view.update (1.0f, 1.0f, true, false, frame);
        const double drift = 1.0 - std::pow (0.8, n); // 0.2, 0.36, 0.488, ...
        ASSERT_NEAR (view.getSmoothedDrift(), drift, 1e-5) << "tick " << n;
        for (int k = 0; k < 3; ++k)
        {
            // Row k advances by 2^k * 0.5 * drift * dt using the drift after this tick's
            // smoothing, so on tick 1 row 0 moves 0.5 * 0.2 * 0.016 = 0.0016.
            expectedPhase[k] += (1 << k) * 0.5 * drift * frame;
            ASSERT_NEAR (view.getPhase (k), expectedPhase[k], 1e-5) << "row " << k << ", tick " << n;
        }
    }
}

TEST (StrobeView, StepsAreLimitedToAFifthOfAPeriodPerFrame)
{
    StrobeView view;
    // Sixty ticks leave 0.8^60 (about 1.5e-6) of the gap, so the smoothed drift sits within 0.01
    // of 100.
    for (int n = 0; n < 60; ++n)
        view.update (100.0f, 1.0f, true, false, frame);
    ASSERT_NEAR (view.getSmoothedDrift(), 100.0f, 0.01f);

    float before[3];
    for (int k = 0; k < 3; ++k)
        before[k] = view.getPhase (k);
    view.update (100.0f, 1.0f, true, false, frame); // row 0 alone would move 0.8
    for (int k = 0; k < 3; ++k)
    {
        const float moved = view.getPhase (k) - before[k];
        // Only the fractional part is compared because phases wrap. Rows 1 and 2 would move 1.6
        // and 3.2 periods, yet every row lands on the same 0.22 step.
        EXPECT_NEAR (moved - std::floor (moved), 0.22f, 1e-5f) << "row " << k;
    }
}

TEST (StrobeView, FlatDriftRunsPhasesBackwardsAndWrapsBelowOne)
{
    StrobeView view;
    view.update (-1.0f, 1.0f, true, false, frame); // drift -0.2
    EXPECT_NEAR (view.getPhase (0), 1.0f - 0.0016f, 1e-6f);
    EXPECT_NEAR (view.getPhase (2), 1.0f - 0.0064f, 1e-6f);
    // A drift of -40 makes each step cross 0 again and again, so every tick checks that the wrap
    // keeps phases in [0, 1).
    for (int n = 0; n < 200; ++n)
    {
        view.update (-40.0f, 1.0f, true, false, frame);
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE (view.getPhase (k) >= 0.0f && view.getPhase (k) < 1.0f) << view.getPhase (k);
    }
}

TEST (StrobeView, FrameTimeIsLimitedToATenthOfASecond)
{
    // A drift of 0.2 after one valid tick moves row 0 by 0.1 * dt.
    const std::pair<double, float> cases[] = { { 3.0, 0.01f }, { 0.1, 0.01f }, { 0.05, 0.005f }, { -1.0, 0.0f } };
    for (const auto& [dt, expected] : cases)
    {
        StrobeView view;
        // dt 3.0 is cut to 0.1 and gives the same 0.01 as dt 0.1, while a negative dt counts as no
        // time and leaves the phase at 0.
        view.update (1.0f, 1.0f, true, false, dt);
        EXPECT_NEAR (view.getPhase (0), expected, 1e-6f) << "dt " << dt;
    }
}

TEST (StrobeView, BrightnessRisesFastTowardTheClarityTarget)
{
    // Target 0.55 + 0.45 * clarity, at least 0.4 and at most 1; a quarter of the way per tick.
    const std::pair<float, float> cases[] = { { 1.0f, 1.0f }, { 0.0f, 0.55f }, { 0.5f, 0.775f },
                                              { -0.5f, 0.4f }, { 3.0f, 1.0f } };
    for (const auto& [clarity, target] : cases)
    {
        StrobeView view;
        view.update (0.0f, clarity, true, false, frame);
        // From a level of 0, one quarter step gives 0.25 * target and a second gives 0.25 + 0.75 *
        // 0.25 = 0.4375 of it. Clarity -0.5 would give 0.325 and is raised to 0.4. Clarity 3 would
        // give 1.9 and is cut to 1.
        EXPECT_NEAR (view.getBrightness(), 0.25f * target, 1e-6f) << "clarity " << clarity;
        view.update (0.0f, clarity, true, false, frame);
        EXPECT_NEAR (view.getBrightness(), 0.4375f * target, 1e-6f) << "clarity " << clarity;
    }
}

TEST (StrobeView, FadesOutSevenTenthsOfASecondAfterThePitchIsLost)
{
    StrobeView view;
    for (int n = 0; n < 80; ++n)
        view.update (2.0f, 1.0f, true, false, frame);
    ASSERT_NEAR (view.getBrightness(), 1.0f, 1e-6f);

    // The target stays at full for 43 invalid ticks (0.688 s)...
    for (int n = 1; n <= 43; ++n)
    {
        view.update (0.0f, 1.0f, false, false, frame);
        ASSERT_NEAR (view.getBrightness(), 1.0f, 1e-6f) << "tick " << n;
    }
    // ...and is 0 from the 44th (0.704 s), so the brightness falls by 4 % of itself per tick.
    float expected = view.getBrightness();
    int ticks = 0;
    while (view.getBrightness() >= 0.01f)
    {
        view.update (0.0f, 1.0f, false, false, frame);
        expected *= 0.96f;
        ASSERT_NEAR (view.getBrightness(), expected, 1e-5f);
        ++ticks;
    }
    // Falling from 1 to below 0.01 at 0.96 per tick takes ceil(log 0.01 / log 0.96) = 113 ticks.
    EXPECT_EQ (ticks, (int) std::ceil (std::log (0.01) / std::log (0.96)));

    // Meanwhile the drift decays by 4 % per tick and stops moving the bars.
    EXPECT_NEAR (view.getSmoothedDrift(), 2.0f * std::pow (0.96f, 43 + ticks), 1e-4f);

    // A new reading restarts the clock.
    view.update (1.0f, 1.0f, true, false, frame);
    // A quarter step toward full brightness lifts even a level under 0.01 above 0.25, hence the
    // 0.2 bound.
    EXPECT_EQ (view.getSecondsSinceValid(), 0.0f);
    EXPECT_GT (view.getBrightness(), 0.2f);
}

TEST (StrobeView, TakesTheFieldsOfATunerReading)
{
    TunerSnapshot reading;
    reading.driftHz = -3.0f;
    reading.clarity = 0.2f;
    reading.cents = 17.0f;
    reading.strobePhase = 2.0f;
    reading.valid = true;
    reading.inTune = true;

    StrobeView fromReading, fromFields;
    // Both overloads must agree on drift, brightness and phase. That shows the non-zero cents and
    // strobePhase fields do not affect these getters.
    fromReading.update (reading, frame);
    fromFields.update (-3.0f, 0.2f, true, true, frame);
    EXPECT_EQ (fromReading.getSmoothedDrift(), fromFields.getSmoothedDrift());
    EXPECT_EQ (fromReading.getBrightness(), fromFields.getBrightness());
    EXPECT_EQ (fromReading.getPhase (2), fromFields.getPhase (2));
    EXPECT_TRUE (fromReading.isInTune());

    reading.valid = false;
    reading.inTune = false;
    fromReading.update (reading, frame);
    EXPECT_FALSE (fromReading.isInTune());
    // An invalid reading clears the in-tune flag and starts the lost-pitch timer at one frame
    // time.
    EXPECT_FLOAT_EQ (fromReading.getSecondsSinceValid(), (float) frame);
}

//==============================================================================
// Painting. Phases stay at 0 when the frames take no time.

void settle (StrobeView& view, float drift, bool inTune)
{
    // With zero frame time, 80 ticks bring brightness and drift to their targets without moving
    // any phase.
    for (int n = 0; n < 80; ++n)
        view.update (drift, 1.0f, true, inTune, 0.0);
}

juce::Colour barOnWell (juce::Colour bar, int rowAlpha)
{
    // Colour a bar drawn at the given alpha must produce over the well background.
    return Palette::bgWell.overlaidWith (bar.withAlpha ((juce::uint8) rowAlpha));
}

// 200 x 64: the well is 196 x 60, rows 20 high at y 4, 24 and 44 with bars
// 16 high; row 0 has a period of 19.6 (bars over x 2..11.8, 21.6..31.4, ...),
// row 2 a period of 8.71 (bars over x 2..6.36, ...). The centre is x 100.
class StrobePaint : public ::testing::Test
{
protected:
    StrobePaint() { view.setSize (200, 64); }
    StrobeView view;
};

TEST_F (StrobePaint, NoSignalDrawsNoBarsNorLamp)
{
    view.update (0.0f, 0.0f, true, true, 0.0);
    // Clarity 0 and invalid 0.1 s ticks fade brightness to just under 0.01. It stays above zero,
    // so the test covers the drawing cut-off rather than a zero level.
    for (int n = 0; n < 200 && view.getBrightness() >= 0.01f; ++n)
        view.update (0.0f, 0.0f, false, true, 0.1);
    ASSERT_LT (view.getBrightness(), 0.01f);
    ASSERT_GT (view.getBrightness(), 0.0f);

    const auto image = probe::snapshot (view);
    EXPECT_TRUE (probe::near (image.getPixelAt (6, 12), Palette::bgWell)) << "no bar";
    EXPECT_TRUE (probe::near (image.getPixelAt (100, 8), Palette::bgWell)) << "no lamp, no marker";
}

TEST_F (StrobePaint, BarsFillHalfOfEachPeriodInsideTheirRow)
{
    settle (view, 0.0f, false); // no drift paints the flat colour
    const auto bar = Palette::violet.brighter (0.4f);
    const auto image = probe::snapshot (view);

    // Rows draw at different alphas: 140 is 0.55 of 255, rounded, for row 0, and 217 is 0.85 of
    // 255 for row 2.
    EXPECT_TRUE (probe::near (image.getPixelAt (6, 12), barOnWell (bar, 140))) << "row 0 at 0.55";
    EXPECT_TRUE (probe::near (image.getPixelAt (16, 12), Palette::bgWell)) << "row 0, between bars";
    EXPECT_TRUE (probe::near (image.getPixelAt (26, 12), barOnWell (bar, 140))) << "row 0, next period";
    EXPECT_TRUE (probe::near (image.getPixelAt (4, 50), barOnWell (bar, 217))) << "row 2 at 0.85";
    EXPECT_TRUE (probe::near (image.getPixelAt (8, 50), Palette::bgWell)) << "row 2, between bars";
    EXPECT_TRUE (probe::near (image.getPixelAt (6, 22), Palette::bgWell)) << "between rows";
    EXPECT_TRUE (probe::near (image.getPixelAt (99, 22), barOnWell (Palette::text, 0x4c))) << "centre marker";
    EXPECT_EQ (image.getPixelAt (6, 0).getAlpha(), 0) << "outside the well";
}

TEST_F (StrobePaint, BarsMoveWithThePhase)
{
    settle (view, 0.0f, false);
    // Still zero time: this tick and the 40 below settle clarity and drift while every phase stays
    // at 0.
    view.update (0.0f, 1.0f, true, false, 0.0);
    // Half a period of row 0 in one step: drift 62.5 Hz over 0.016 s moves it 0.5, limited to 0.22.
    for (int n = 0; n < 40; ++n)
        view.update (62.5f, 1.0f, true, false, 0.0);
    // Only this tick has a frame time, so the whole phase change comes from it.
    view.update (62.5f, 1.0f, true, false, 0.016);
    ASSERT_NEAR (view.getPhase (0), 0.22f, 1e-4f);
    const auto image = probe::snapshot (view);
    // Row 0 bars now start at 2 + 0.22 * 19.6 = 6.31.
    EXPECT_TRUE (probe::near (image.getPixelAt (3, 12), Palette::bgWell));
    // Pixel 3 now lies before the first bar and pixel 12 inside it, and the positive drift paints
    // the sharp colour.
    EXPECT_TRUE (probe::near (image.getPixelAt (12, 12), barOnWell (Palette::accent.withRotatedHue (0.02f), 140)));
}

TEST_F (StrobePaint, BarColourFollowsTuneAndDirection)
{
    const std::tuple<const char*, float, bool, juce::Colour> cases[] = {
        { "sharp", 0.5f, false, Palette::accent.withRotatedHue (0.02f) },
        { "flat", -0.5f, false, Palette::violet.brighter (0.4f) },
        { "in tune", 0.5f, true, Palette::accent },
    };
    for (const auto& [what, drift, inTune, bar] : cases)
    {
        // Frame time stays zero, so the reused view keeps its bars in place between cases and only
        // their colour changes.
        settle (view, drift, inTune);
        EXPECT_TRUE (probe::near (probe::snapshot (view).getPixelAt (6, 12), barOnWell (bar, 140))) << what;
    }
}

TEST (StrobePaintInWindow, InTuneLampIsCutByTheWell)
{
    // 300 x 18, as the window places it: the lamp (centre (150, 9), 28 across)
    // shows only between y 2 and 16.
    StrobeView view;
    // The strip is shorter than the lamp, so the disc is clipped to the well and the top and
    // bottom pixel rows stay transparent.
    view.setSize (300, 18);
    settle (view, 0.0f, true);
    const auto image = probe::snapshot (view);
    EXPECT_TRUE (probe::near (image.getPixelAt (150, 9), Palette::accent)) << "lamp centre";
    EXPECT_TRUE (probe::near (image.getPixelAt (140, 7), Palette::accent)) << "lamp disc";
    EXPECT_EQ (image.getPixelAt (150, 0).getAlpha(), 0) << "above the well";
    EXPECT_EQ (image.getPixelAt (150, 17).getAlpha(), 0) << "below the well";
}

} // namespace
