#include <gtest/gtest.h>

#include "plugin/editor/GateLed.h"
#include "plugin/editor/LookAndFeel.h"
#include "tests/editor/PixelProbe.h"

namespace
{

TEST (GateLed, IgnoresSmallMovesUnlessTheyCrossTheLitThreshold)
{
    GateLed led;
    struct Step
    {
        float meter;
        bool changes;
        float shown;
    };
    const Step steps[] = {
        { 0.0f, false, 0.0f },     // same value
        { 0.004f, false, 0.0f },   // within 0.004, both dark
        { 0.0041f, true, 0.0041f },
        { 0.021f, true, 0.021f },  // crosses 0.02 although it moved less than that
        { 0.019f, true, 0.019f },  // back below: only 0.002, still shown
        { 0.02f, false, 0.019f },  // 0.02 itself is dark
        { 0.5f, true, 0.5f },
        { 0.503f, false, 0.5f },
        { 0.497f, false, 0.5f },
        { 0.505f, true, 0.505f },
        { 0.0f, true, 0.0f },
    };
    for (const auto& s : steps)
    {
        EXPECT_EQ (led.setLevel (s.meter), s.changes) << "meter " << s.meter;
        EXPECT_FLOAT_EQ (led.level, s.shown) << "meter " << s.meter;
    }
}

TEST (GateLed, TakesNoMouseInput)
{
    GateLed led;
    bool self = true, children = true;
    led.getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);
}

class GateLedPaint : public ::testing::Test
{
protected:
    GateLedPaint() { led.setSize (13, 13); }
    GateLed led;
};

TEST_F (GateLedPaint, LitLedIsAnAmberDiscWithAGlow)
{
    led.level = 0.021f; // alpha 0.35 + 0.65 * 0.021
    const auto image = probe::snapshot (led);

    // 13 x 13: a 10-unit disc centred on (6.5, 6.5) inside a 15-unit glow.
    const auto glow = Palette::amber.withAlpha ((juce::uint8) 28);
    EXPECT_TRUE (probe::near (image.getPixelAt (12, 6), glow)) << "glow ring only";
    EXPECT_TRUE (probe::near (image.getPixelAt (6, 6), glow.overlaidWith (Palette::amber.withAlpha ((juce::uint8) 93))))
        << "disc over glow";

    led.level = 1.0f;
    EXPECT_TRUE (probe::near (probe::snapshot (led).getPixelAt (6, 6), Palette::amber));
    led.level = 7.0f; // beyond full scale draws as full
    EXPECT_TRUE (probe::near (probe::snapshot (led).getPixelAt (12, 6), Palette::amber.withAlpha ((juce::uint8) 77)));
}

TEST_F (GateLedPaint, DarkLedIsARing)
{
    led.level = 0.02f;
    const auto image = probe::snapshot (led);
    // Ring of diameter 9 centred on (6.5, 6.5): its left edge crosses x 2.
    EXPECT_EQ (image.getPixelAt (6, 6).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (12, 6).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (0, 6).getAlpha(), 0);
    const auto ring = image.getPixelAt (2, 6);
    EXPECT_GT (ring.getAlpha(), 100);
    EXPECT_TRUE (probe::near (ring, Palette::outline.withAlpha (ring.getAlpha())));
}

TEST_F (GateLedPaint, TooSmallForItsMarginDrawsNoDisc)
{
    // Below 3 units there is no room for the LED itself: dark draws nothing,
    // lit draws at most the glow (alpha 0.3 at full level), never a disc.
    for (int side : { 1, 2, 3 })
    {
        led.setSize (side, side);
        led.level = 0.0f;
        auto image = probe::snapshot (led);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                EXPECT_EQ (image.getPixelAt (x, y).getAlpha(), 0) << "dark " << side << ": " << x << "," << y;

        led.level = 1.0f;
        image = probe::snapshot (led);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                EXPECT_LE (image.getPixelAt (x, y).getAlpha(), 77) << "lit " << side << ": " << x << "," << y;
    }
}

} // namespace
