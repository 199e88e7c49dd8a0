#pragma once

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

// Helpers for reading single pixels of rendered images.
namespace probe
{

inline juce::Image blank (int width, int height)
{
    return juce::Image (juce::Image::ARGB, width, height, true);
}

inline juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

// Whether two colours agree channel by channel within a tolerance, compared
// as premultiplied pixels (as they are stored), so that faint pixels are not
// judged by their imprecise straight colour.
inline ::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tolerance = 3)
{
    const auto a = actual.getPixelARGB(), e = expected.getPixelARGB();
    const int d = juce::jmax (std::abs ((int) a.getAlpha() - (int) e.getAlpha()),
                              std::abs ((int) a.getRed() - (int) e.getRed()),
                              std::abs ((int) a.getGreen() - (int) e.getGreen()),
                              std::abs ((int) a.getBlue() - (int) e.getBlue()));
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << actual.toString() << " expected " << expected.toString();
}

// The colour of the most opaque pixel a component draws, made opaque: the
// colour of a text drawn on a clear background. Fails the test when nothing
// nearly opaque is drawn.
inline juce::Colour strongestPixel (juce::Component& component)
{
    const auto image = snapshot (component);
    juce::Colour strongest;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > strongest.getAlpha())
                strongest = image.getPixelAt (x, y);
    EXPECT_GT (strongest.getAlpha(), 200) << "no text drawn";
    return strongest.withAlpha ((juce::uint8) 255);
}

} // namespace probe
