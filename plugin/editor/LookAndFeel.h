#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/editor/Palette.h"

// Fonts of the editor. Each picks its typeface once per process (the first
// installed name of monoFontCandidates / uiFontCandidates, else JUCE's default
// monospaced or sans-serif name) and reuses it on every later call.
// styleFlags are juce::Font's style flags (0 plain, 1 bold). Message thread.
juce::Font monoFont (float height, int styleFlags = juce::Font::plain);
juce::Font uiFont (float height, int styleFlags = juce::Font::plain);

namespace lumbra
{

// The editor's dark style. Holds no state beyond the colours set in the
// constructor; the drawing overrides take their colours from the Palette.
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();
    ~LookAndFeel() override = default;

    // Buttons
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool isHighlighted, bool isDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool isHighlighted, bool isDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool isHighlighted, bool isDown) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h,
                      bool ticked, bool isEnabled, bool isHighlighted, bool isDown) override;

    // Popup menus
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;

    // Combo boxes
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    // Labels
    void drawLabel (juce::Graphics&, juce::Label&) override;
    juce::Font getLabelFont (juce::Label&) override;

    // Sliders
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                           juce::Slider&) override;
    juce::Font getSliderPopupFont (juce::Slider&) override;

    // A slider's value box in the slider's text-box colours (from the table above
    // unless the slider has its own), also while its text is edited; the edit box
    // has the table's focused outline.
    juce::Label* createSliderTextBox (juce::Slider&) override;
};

} // namespace lumbra
