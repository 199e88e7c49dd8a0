/*
 * Supplies the editor's fonts and a JUCE look and feel that paints buttons, toggles, menus, combo
 * boxes, labels and sliders in Palette colours. monoFont and uiFont each pick a typeface name once
 * per process, then build fonts of any size through makeFont, which covers the JUCE 8 change in
 * how fonts are constructed. The LookAndFeel constructor fills the colour table that findColour
 * reads, both here and in JUCE's own drawing. Most draw methods read Palette directly. Computed
 * sizes pass through box or jmax, so a component that is too small draws empty shapes rather than
 * negative ones.
 */
#include "plugin/editor/LookAndFeel.h"

#include "plugin/editor/TypefaceChoice.h"

namespace
{

juce::Font makeFont (const juce::String& typefaceName, float height, int styleFlags)
{
#if JUCE_MAJOR_VERSION >= 8
    // JUCE 8 builds fonts from FontOptions; earlier versions take the name, height and style flags
    // directly.
    return juce::Font (juce::FontOptions (typefaceName, height, styleFlags));
#else
    return juce::Font (typefaceName, height, styleFlags);
#endif
}

// Rectangles whose size a rule makes negative are drawn as empty.
juce::Rectangle<float> box (float x, float y, float w, float h)
{
    return { x, y, juce::jmax (0.0f, w), juce::jmax (0.0f, h) };
}

} // namespace

// The name is chosen by chooseTypeface from the candidate list and the installed typeface names,
// with the platform's default monospaced name passed as the fallback.
juce::Font monoFont (float height, int styleFlags)
{
    // Enumerating the installed typefaces is slow: done once per process.
    static const juce::String monoFontName = chooseTypeface (monoFontCandidates(),
                                                             juce::Font::findAllTypefaceNames(),
                                                             juce::Font::getDefaultMonospacedFontName());
    return makeFont (monoFontName, height, styleFlags);
}

juce::Font uiFont (float height, int styleFlags)
{
    // The same one-time choice as monoFont, with the default sans-serif name passed instead. A
    // function-local static is initialised once, even if callers arrive concurrently.
    static const juce::String uiFontName = chooseTypeface (uiFontCandidates(),
                                                           juce::Font::findAllTypefaceNames(),
                                                           juce::Font::getDefaultSansSerifFontName());
    return makeFont (uiFontName, height, styleFlags);
}

namespace lumbra
{

LookAndFeel::LookAndFeel()
{
    using P = Palette;
    // Colours set here are what findColour returns for components drawn with this look and feel.
    setColour (juce::ResizableWindow::backgroundColourId, P::bgWindow);

    setColour (juce::Slider::rotarySliderFillColourId, P::accent);
    setColour (juce::Slider::rotarySliderOutlineColourId, P::outline);
    setColour (juce::Slider::thumbColourId, P::accent);
    setColour (juce::Slider::trackColourId, P::accent);
    setColour (juce::Slider::backgroundColourId, P::outline);
    // Slider text boxes get accent text with no background or outline. createSliderTextBox also
    // carries the text colour over to typed text.
    setColour (juce::Slider::textBoxTextColourId, P::accentText);
    setColour (juce::Slider::textBoxBackgroundColourId, P::transparent);
    setColour (juce::Slider::textBoxOutlineColourId, P::transparent);

    setColour (juce::Label::textColourId, P::text);

    setColour (juce::ComboBox::backgroundColourId, P::bgControl);
    setColour (juce::ComboBox::textColourId, P::text);
    setColour (juce::ComboBox::outlineColourId, P::outline);
    setColour (juce::ComboBox::arrowColourId, P::accent);

    setColour (juce::PopupMenu::backgroundColourId, P::bgPanel);
    setColour (juce::PopupMenu::textColourId, P::text);
    // Alpha 0x8c is about 55%, so the violet highlight stays translucent over the panel colour.
    setColour (juce::PopupMenu::highlightedBackgroundColourId, P::violet.withAlpha ((juce::uint8) 0x8c));
    setColour (juce::PopupMenu::highlightedTextColourId, P::white);

    setColour (juce::TextButton::buttonColourId, P::bgControl);
    setColour (juce::TextButton::buttonOnColourId, P::violet);
    setColour (juce::TextButton::textColourOffId, P::text);
    setColour (juce::TextButton::textColourOnId, P::white);

    setColour (juce::ToggleButton::textColourId, P::text);
    setColour (juce::ToggleButton::tickColourId, P::accent);
    setColour (juce::ToggleButton::tickDisabledColourId, P::textDim);

    setColour (juce::AlertWindow::backgroundColourId, P::bgPanel);
    setColour (juce::AlertWindow::textColourId, P::text);
    setColour (juce::AlertWindow::outlineColourId, P::outline);

    setColour (juce::TextEditor::backgroundColourId, P::bgWell);
    setColour (juce::TextEditor::textColourId, P::text);
    setColour (juce::TextEditor::outlineColourId, P::outline);
    setColour (juce::TextEditor::focusedOutlineColourId, P::violet);
    // Selected text in editors uses violet at alpha 0x66, about 40%.
    setColour (juce::TextEditor::highlightColourId, P::violet.withAlpha ((juce::uint8) 0x66));
}

//==============================================================================
void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                        bool isHighlighted, bool isDown)
{
    // Inset by half a unit so that the 1-unit border stroke lies inside the button. box turns a
    // button smaller than 1 unit into an empty area.
    const auto area = box (0.5f, 0.5f, (float) button.getWidth() - 1.0f, (float) button.getHeight() - 1.0f);

    juce::Colour fill, border;
    // Toggle state takes priority over hover, so a toggled-on button stays violet while the mouse
    // is over it.
    if (button.getToggleState())
    {
        fill = Palette::violet;
        border = Palette::violetLight;
    }
    else if (isHighlighted)
    {
        fill = Palette::bgControlHover;
        border = Palette::outlineHover;
    }
    else
    {
        fill = Palette::bgControl;
        border = Palette::outline;
    }

    // Pressing darkens whichever fill was chosen by 0.2, including the violet of a toggled button.
    if (isDown)
        fill = fill.darker (0.2f);

    // Disabled buttons halve the fill's alpha but set the border's alpha to 0x66 outright,
    // whatever it was before.
    if (! button.isEnabled())
    {
        fill = fill.withMultipliedAlpha (0.5f);
        border = border.withAlpha ((juce::uint8) 0x66);
    }

    g.setColour (fill);
    g.fillRoundedRectangle (area, 3.0f);
    g.setColour (border);
    g.drawRoundedRectangle (area, 3.0f, 1.0f);
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // 55% of the button height, capped at 14; e.g. a 20-unit button gets 11.
    return uiFont (juce::jmin (0.55f * (float) buttonHeight, 14.0f), juce::Font::bold);
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    auto colour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                              : juce::TextButton::textColourOffId);
    if (! button.isEnabled())
        colour = colour.withMultipliedAlpha (0.5f);

    g.setColour (colour);
    // Draws with 50% of the height capped at 14, one line centred; e.g. a 24-unit button gets 12
    // here.
    g.setFont (uiFont (juce::jmin (0.5f * (float) button.getHeight(), 14.0f), juce::Font::bold));
    g.drawFittedText (button.getButtonText(), 0, 0, button.getWidth(), button.getHeight(),
                      juce::Justification::centred, 1);
}

void LookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                    bool isHighlighted, bool isDown)
{
    const auto height = (float) button.getHeight();
    // The tick area is the button height capped at 16, placed 3 units from the left and centred
    // vertically; e.g. a 30-unit button gets a 16-unit area at y = 7.
    const auto side = juce::jmin (height, 16.0f);

    drawTickBox (g, button, 3.0f, (height - side) * 0.5f, side, side,
                 button.getToggleState(), button.isEnabled(), isHighlighted, isDown);

    auto colour = button.findColour (juce::ToggleButton::textColourId);
    if (! button.isEnabled())
        colour = colour.withMultipliedAlpha (0.5f);

    g.setColour (colour);
    g.setFont (uiFont (juce::jmin (0.6f * height, 13.0f), juce::Font::plain));

    // The tick area ends at 3 + side, so the text starts 4 units past it. Its width is clamped to
    // zero on narrow buttons.
    const int n = juce::roundToInt (side);
    g.drawFittedText (button.getButtonText(),
                      n + 7, 0, juce::jmax (0, button.getWidth() - n - 7), button.getHeight(),
                      juce::Justification::centredLeft, 1);
}

void LookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&, float x, float y, float w, float h,
                               bool ticked, bool isEnabled, bool isHighlighted, bool)
{
    // The square is 2 units smaller than the given area and centred in it, with corner radius 28%
    // of its side; e.g. a 16 by 16 area gives a 14-unit square with radius 3.92.
    const auto s = juce::jmax (0.0f, juce::jmin (w, h) - 2.0f);
    const auto square = juce::Rectangle<float> (x + (w - s) * 0.5f, y + (h - s) * 0.5f, s, s);
    const auto corner = 0.28f * s;

    g.setColour (Palette::bgWell);
    g.fillRoundedRectangle (square, corner);

    if (isEnabled)
        g.setColour (isHighlighted ? Palette::outlineHover : Palette::outline);
    else
        g.setColour (Palette::outline.withAlpha ((juce::uint8) 0x66));
    // The outline is inset half a unit and drawn 1 unit smaller, so the 1-unit stroke stays on the
    // filled square.
    g.drawRoundedRectangle (box (square.getX() + 0.5f, square.getY() + 0.5f, s - 1.0f, s - 1.0f), corner, 1.0f);

    if (ticked)
    {
        const auto tick = isEnabled ? Palette::accent : Palette::accentDim;

        // When ticked, a faint glow at alpha 0x38 extends 1.5 units beyond the square. A solid
        // inner square is then inset 22% of the side on each edge; e.g. a 14-unit square gets a
        // 7.84-unit mark.
        g.setColour (tick.withAlpha ((juce::uint8) 0x38));
        g.fillRoundedRectangle (square.expanded (1.5f), corner + 1.0f);

        g.setColour (tick);
        g.fillRoundedRectangle (square.reduced (0.22f * s), 0.6f * corner);
    }
}

//==============================================================================
void LookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // Menus use a 5-unit corner radius, larger than the 3 used by buttons and combo boxes.
    const auto area = box (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);
    g.setColour (Palette::bgPanel);
    g.fillRoundedRectangle (area, 5.0f);
    g.setColour (Palette::outline);
    g.drawRoundedRectangle (area, 5.0f, 1.0f);
}

juce::Font LookAndFeel::getPopupMenuFont()
{
    return uiFont (14.0f, juce::Font::plain);
}

//==============================================================================
void LookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool,
                                int, int, int, int, juce::ComboBox& comboBox)
{
    const bool enabled = comboBox.isEnabled();
    const auto area = box (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);

    // Disabled combo boxes halve the fill's alpha and draw the outline at alpha 0x80.
    g.setColour (Palette::bgControl.withMultipliedAlpha (enabled ? 1.0f : 0.5f));
    g.fillRoundedRectangle (area, 3.0f);

    g.setColour (enabled ? Palette::outline : Palette::outline.withAlpha ((juce::uint8) 0x80));
    g.drawRoundedRectangle (area, 3.0f, 1.0f);

    const auto w = (float) width;
    const auto midY = (float) height * 0.5f;
    // A chevron 8 units wide and 4.5 tall, vertically centred, with its tip 15 units from the
    // right edge.
    juce::Path arrow;
    arrow.startNewSubPath (w - 19.0f, midY - 2.25f);
    arrow.lineTo (w - 15.0f, midY + 2.25f);
    arrow.lineTo (w - 11.0f, midY - 2.25f);

    g.setColour (enabled ? Palette::accent : Palette::accentDim);
    g.strokePath (arrow, juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font LookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return uiFont (13.5f, juce::Font::plain);
}

void LookAndFeel::positionComboBoxText (juce::ComboBox& comboBox, juce::Label& label)
{
    // The label spans x = 10 to width - 16 and y = 1 to height - 1; e.g. a 120-wide box gives a
    // 94-wide label.
    label.setBounds (10, 1, juce::jmax (0, comboBox.getWidth() - 26), juce::jmax (0, comboBox.getHeight() - 2));
    label.setFont (getComboBoxFont (comboBox));
}

//==============================================================================
void LookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    const auto background = label.findColour (juce::Label::backgroundColourId);
    // A fully transparent background is skipped rather than painted.
    if (background.getAlpha() != 0)
    {
        g.setColour (background);
        g.fillRect (label.getLocalBounds());
    }

    auto colour = label.findColour (juce::Label::textColourId);
    if (! label.isEnabled())
        colour = colour.withMultipliedAlpha (0.5f);

    const auto font = getLabelFont (label);
    const auto textArea = label.getBorderSize().subtractedFrom (label.getLocalBounds());
    // The allowed line count is how many font heights fit the text area, at least one; e.g. a
    // 40-unit area with a 13-unit font allows 3.
    const int lines = juce::jmax (1, (int) ((float) textArea.getHeight() / font.getHeight()));

    g.setColour (colour);
    g.setFont (font);
    g.drawFittedText (label.getText(), textArea, label.getJustificationType(), lines,
                      label.getMinimumHorizontalScale());
}

juce::Font LookAndFeel::getLabelFont (juce::Label& label)
{
    return label.getFont();
}

//==============================================================================
void LookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPos, float minSliderPos, float maxSliderPos,
                                    juce::Slider::SliderStyle style, juce::Slider& slider)
{
    const bool horizontal = style == juce::Slider::LinearHorizontal || style == juce::Slider::LinearBar;
    const bool vertical = style == juce::Slider::LinearVertical;

    // Every other linear style falls back to JUCE's V4 drawing. Only LinearHorizontal, LinearBar
    // and LinearVertical get the custom track, and LinearBar is drawn like horizontal.
    if (! horizontal && ! vertical)
    {
        juce::LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                style, slider);
        return;
    }

    const bool enabled = slider.isEnabled();
    // Disabled sliders scale every colour's alpha by 0.45 and switch the fill to the dim accent.
    const float k = enabled ? 1.0f : 0.45f;
    const auto active = (enabled ? Palette::accent : Palette::accentDim).withMultipliedAlpha (k);
    const auto track = Palette::outline.withMultipliedAlpha (k);
    const auto well = Palette::bgWell.withMultipliedAlpha (k);

    const auto fx = (float) x, fy = (float) y, fw = (float) width, fh = (float) height;

    float thumbX, thumbY, radius;
    if (horizontal)
    {
        // The track is 28% of the height thick, at least 4; e.g. a 24-high slider gets 6.72.
        const float t = juce::jmax (0.28f * fh, 4.0f);
        const float cy = fy + fh * 0.5f;

        g.setColour (track);
        g.fillRoundedRectangle (box (fx, cy - t * 0.5f, fw, t), t * 0.5f);

        // The fill runs from the left edge to the thumb, clamped to the track. Under one unit long
        // it is not drawn, so a slider at its minimum shows no stub.
        const float end = juce::jlimit (fx, fx + fw, sliderPos);
        if (end - fx > 1.0f)
        {
            g.setColour (active);
            g.fillRoundedRectangle (box (fx, cy - t * 0.5f, end - fx, t), t * 0.5f);
        }

        // The thumb radius is 34% of the height, at least 5.
        radius = juce::jmax (0.34f * fh, 5.0f);
        thumbX = sliderPos;
        thumbY = cy;
    }
    else
    {
        const float t = juce::jmax (0.16f * fw, 4.0f);
        const float cx = fx + fw * 0.5f;

        g.setColour (track);
        g.fillRoundedRectangle (box (cx - t * 0.5f, fy, t, fh), t * 0.5f);

        // Vertical positions grow downward, so the fill runs from the thumb down to the bottom
        // edge, the minimum end.
        const float top = juce::jlimit (fy, fy + fh, sliderPos);
        if ((fy + fh) - top > 1.0f)
        {
            g.setColour (active);
            g.fillRoundedRectangle (box (cx - t * 0.5f, top, t, (fy + fh) - top), t * 0.5f);
        }

        radius = juce::jmax (0.18f * fw, 6.0f);
        thumbX = cx;
        thumbY = top;
    }

    // The thumb is a well-coloured disc with a 1.5-unit ring in the active colour.
    const auto thumb = juce::Rectangle<float> (2.0f * radius, 2.0f * radius).withCentre ({ thumbX, thumbY });
    g.setColour (well);
    g.fillEllipse (thumb);
    g.setColour (active);
    g.drawEllipse (thumb, 1.5f);
}

void LookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                                    juce::Slider& slider)
{
    // The knob fills the bounds less 4 units on each side; r is half the shorter side.
    const auto area = juce::Rectangle<int> (x, y, width, height).reduced (4).toFloat();
    const float r = juce::jmin (area.getWidth(), area.getHeight()) * 0.5f;
    const float cx = area.getCentreX(), cy = area.getCentreY();

    // For rotary sliders JUCE passes sliderPos as a 0..1 proportion; e.g. start -2.5, end 2.5 and
    // position 0.5 give angle 0.
    const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    const bool enabled = slider.isEnabled();
    const float k = enabled ? 1.0f : 0.4f;

    const auto fill = slider.findColour (juce::Slider::rotarySliderFillColourId);
    // Disabled knobs blend the fill 55% toward the well colour, then scale its alpha by 0.4.
    const auto value = (enabled ? fill : fill.interpolatedWith (Palette::bgWell, 0.55f)).withMultipliedAlpha (k);

    // For r = 30, the arc radius is 28, the stroke is 4.8 (16% of r, at least 3), and the body
    // radius is 21.6 (r less 28% of r, at least 6).
    const float arcRadius = juce::jmax (0.0f, r - 2.0f);
    const float strokeWidth = juce::jmax (0.16f * r, 3.0f);
    const float bodyRadius = juce::jmax (0.0f, r - juce::jmax (0.28f * r, 6.0f));
    const juce::PathStrokeType arcStroke (strokeWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path trackArc;
    trackArc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (Palette::outline.withMultipliedAlpha (k));
    g.strokePath (trackArc, arcStroke);

    // The value arc is skipped within 0.001 radians of the start, so a knob at minimum shows no
    // dot from the stroke's rounded caps.
    if (angle > rotaryStartAngle + 0.001f)
    {
        juce::Path valueArc;
        valueArc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, rotaryStartAngle, angle, true);
        g.setColour (value);
        g.strokePath (valueArc, arcStroke);
    }

    const auto body = juce::Rectangle<float> (2.0f * bodyRadius, 2.0f * bodyRadius).withCentre ({ cx, cy });
    g.setColour (Palette::bgWell.withMultipliedAlpha (k));
    g.fillEllipse (body);
    g.setColour (Palette::outline.withMultipliedAlpha (k));
    g.drawEllipse (body, 1.0f);

    // Angle 0 points straight up and angles grow clockwise, so x adds sin and y subtracts cos.
    const auto along = [&] (float distance) {
        return juce::Point<float> (cx + distance * std::sin (angle), cy - distance * std::cos (angle));
    };
    const float pointerWidth = juce::jmax (0.11f * r, 2.0f);
    g.setColour (value);
    // The pointer runs from 28% of the body radius out to 1.5 units inside the body's edge. It is
    // 11% of r thick, at least 2.
    g.drawLine ({ along (0.28f * bodyRadius), along (bodyRadius - 1.5f) }, pointerWidth);

    g.setColour ((enabled ? Palette::violetLight : Palette::violetDim).withMultipliedAlpha (k));
    // A centre cap twice the pointer width across, lighter violet when enabled and dim violet when
    // not.
    g.fillEllipse (juce::Rectangle<float> (2.0f * pointerWidth, 2.0f * pointerWidth).withCentre ({ cx, cy }));
}

juce::Font LookAndFeel::getSliderPopupFont (juce::Slider&)
{
    // Slider value popups use the monospaced font.
    return monoFont (13.0f, juce::Font::plain);
}

juce::Label* LookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    // JUCE's box takes the slider's text, box and outline colours, for the label
    // and for the edit box it opens. The slider builds a new box whenever one of its
    // colours changes, so the box follows a knob recoloured while it is shown.
    auto* box = LookAndFeel_V4::createSliderTextBox (slider);

    // Typed text keeps the slider's colour too: otherwise the edit box would take
    // the label's editing colour from JUCE's own table. The outline of the focused
    // edit box is left to this look and feel's table.
    box->setColour (juce::Label::textWhenEditingColourId, slider.findColour (juce::Slider::textBoxTextColourId));
    return box;
}

} // namespace lumbra
