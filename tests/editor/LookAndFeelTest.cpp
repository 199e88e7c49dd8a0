/*
 * Checks the plugin's visual layer against fixed numbers: the Palette constants, the colours
 * lumbra::LookAndFeel registers for standard JUCE colour ids, the typeface-choice functions, and
 * the pixels produced by the look and feel's draw methods. The drawing tests work in one of two
 * ways. Some call a draw method directly on a Graphics over a blank image. Others attach the look
 * and feel to a parent component and take a snapshot. Either way, they read single pixels at
 * positions worked out from the drawn geometry and compare them with expected colours through the
 * probe helpers. The tests that attach the look and feel to a component detach it at their end.
 */
#include <gtest/gtest.h>

#include "plugin/editor/LookAndFeel.h"
#include "plugin/editor/TypefaceChoice.h"
#include "tests/editor/PixelProbe.h"

#include <cstdlib>
#include <optional>

namespace
{

using juce::Colour;

//==============================================================================
TEST (Palette, EntriesHaveTheirDesignValues)
{
    // Pairs each palette constant with its expected ARGB word, whose high byte is alpha. Every
    // entry is opaque except transparent. accent and accentText carry the same value, so no pixel
    // check can tell those two apart.
    const std::pair<Colour, juce::uint32> table[] = {
        { Palette::bgWindow, 0xff0b0c0e },     { Palette::bgPanel, 0xff121317 },
        { Palette::bgWell, 0xff060709 },       { Palette::bgControl, 0xff191b20 },
        { Palette::bgControlHover, 0xff20232a }, { Palette::outline, 0xff2f333c },
        { Palette::outlineHover, 0xff3c414c }, { Palette::text, 0xffe3e7ec },
        { Palette::textDim, 0xffaab0bd },      { Palette::accent, 0xffb6ff1a },
        { Palette::accentText, 0xffb6ff1a },   { Palette::accentDim, 0xff556b2a },
        { Palette::accentSharp, 0xff8fce2b },  { Palette::titleText, 0xffc0d96a },
        { Palette::violet, 0xff8a2be2 },       { Palette::violetLight, 0xffb07bff },
        { Palette::violetDim, 0xff5a4a78 },    { Palette::amber, 0xffffb31a },
        { Palette::transparent, 0x00000000 },  { Palette::white, 0xffffffff },
    };
    // Printing the colour's string on failure shows the actual value next to the expected number.
    for (const auto& [colour, argb] : table)
        EXPECT_EQ (colour.getARGB(), argb) << colour.toString();
}

// The ids are looked up on the look and feel object itself, with no component involved, so the
// table shows exactly what the constructor registered.
TEST (LookAndFeelColours, ConstructorMapsJuceColourIds)
{
    lumbra::LookAndFeel lf;
    // Most values repeat palette entries. For example, the popup highlight and the text highlight
    // both use violet's RGB with partial alphas of 0x8c and 0x66, and the slider text box
    // background and outline are fully transparent.
    const std::pair<int, juce::uint32> table[] = {
        { juce::ResizableWindow::backgroundColourId, 0xff0b0c0e },
        { juce::Slider::rotarySliderFillColourId, 0xffb6ff1a },
        { juce::Slider::rotarySliderOutlineColourId, 0xff2f333c },
        { juce::Slider::thumbColourId, 0xffb6ff1a },
        { juce::Slider::trackColourId, 0xffb6ff1a },
        { juce::Slider::backgroundColourId, 0xff2f333c },
        { juce::Slider::textBoxTextColourId, 0xffb6ff1a },
        { juce::Slider::textBoxBackgroundColourId, 0x00000000 },
        { juce::Slider::textBoxOutlineColourId, 0x00000000 },
        { juce::Label::textColourId, 0xffe3e7ec },
        { juce::ComboBox::backgroundColourId, 0xff191b20 },
        { juce::ComboBox::textColourId, 0xffe3e7ec },
        { juce::ComboBox::outlineColourId, 0xff2f333c },
        { juce::ComboBox::arrowColourId, 0xffb6ff1a },
        { juce::PopupMenu::backgroundColourId, 0xff121317 },
        { juce::PopupMenu::textColourId, 0xffe3e7ec },
        { juce::PopupMenu::highlightedBackgroundColourId, 0x8c8a2be2 },
        { juce::PopupMenu::highlightedTextColourId, 0xffffffff },
        { juce::TextButton::buttonColourId, 0xff191b20 },
        { juce::TextButton::buttonOnColourId, 0xff8a2be2 },
        { juce::TextButton::textColourOffId, 0xffe3e7ec },
        { juce::TextButton::textColourOnId, 0xffffffff },
        { juce::ToggleButton::textColourId, 0xffe3e7ec },
        { juce::ToggleButton::tickColourId, 0xffb6ff1a },
        { juce::ToggleButton::tickDisabledColourId, 0xffaab0bd },
        { juce::AlertWindow::backgroundColourId, 0xff121317 },
        { juce::AlertWindow::textColourId, 0xffe3e7ec },
        { juce::AlertWindow::outlineColourId, 0xff2f333c },
        { juce::TextEditor::backgroundColourId, 0xff060709 },
        { juce::TextEditor::textColourId, 0xffe3e7ec },
        { juce::TextEditor::outlineColourId, 0xff2f333c },
        { juce::TextEditor::focusedOutlineColourId, 0xff8a2be2 },
        { juce::TextEditor::highlightColourId, 0x668a2be2 },
    };
    // The id is printed in hex because JUCE defines its colour ids as hex constants.
    for (const auto& [id, argb] : table)
        EXPECT_EQ (lf.findColour (id).getARGB(), argb) << "colour id 0x" << juce::String::toHexString (id);
}

// The slider has no look and feel of its own, so findColour reaches lumbra::LookAndFeel through
// its parent in the component hierarchy.
TEST (LookAndFeelColours, ControlsInheritThemThroughTheirParent)
{
    lumbra::LookAndFeel lf;
    juce::Component parent;
    juce::Slider knob;
    parent.setLookAndFeel (&lf);
    parent.addAndMakeVisible (knob);

    EXPECT_EQ (knob.findColour (juce::Slider::textBoxTextColourId), Palette::accentText);
    parent.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (TypefaceChoice, FirstInstalledCandidateWinsElseFallback)
{
    // The expected winners below depend on the order of this list, because chooseTypeface prefers
    // earlier candidates.
    const juce::StringArray mono = monoFontCandidates();
    const juce::String fallback = "<fallback>";

    struct Case
    {
        const char* what;
        juce::StringArray installed;
        juce::String expected;
    };
    // Matching is exact and case-sensitive. Lower-case names, and names that only contain a
    // candidate or add a suffix to it, fall back. When several candidates are installed, the one
    // earlier in the candidate list wins, whatever its place in the installed list.
    const Case cases[] = {
        { "nothing installed", {}, fallback },
        { "no candidate installed", { "Comic Neue", "Noto Serif" }, fallback },
        { "first two missing", { "Arial", "Consolas", "Menlo" }, "Consolas" },
        { "preference order, not install order", { "Monaco", "DejaVu Sans Mono", "JetBrains Mono" }, "JetBrains Mono" },
        { "case matters", { "consolas", "jetbrains mono" }, fallback },
        { "whole name only", { "JetBrains Mono NL", "Consolas Bold", "Mono" }, fallback },
    };
    for (const auto& c : cases)
        EXPECT_EQ (chooseTypeface (mono, c.installed, fallback), c.expected)
            << c.what;
}

TEST (TypefaceChoice, CandidateListsStartWithThePreferredFaces)
{
    // Pins the first entry and the list lengths, so adding, removing or reordering a candidate is
    // caught here.
    EXPECT_EQ (monoFontCandidates()[0], "JetBrains Mono");
    EXPECT_EQ (monoFontCandidates().size(), 8);
    EXPECT_EQ (uiFontCandidates()[0], "Inter");
    EXPECT_EQ (uiFontCandidates().size(), 7);
    // The second installed name wins here, so the first is either absent from the UI candidates or
    // listed after it.
    EXPECT_EQ (chooseTypeface (uiFontCandidates(), { "Liberation Sans", "Roboto" }, "x"), "Roboto");
}

TEST (Fonts, UseTheInstalledPreferredTypefacesWithHeightAndStyle)
{
    // The test is skipped rather than failed when either preferred face is missing, because
    // monoFont and uiFont would then fall back and the name checks could not pass.
    const auto installed = juce::Font::findAllTypefaceNames();
    if (! installed.contains ("JetBrains Mono") || ! installed.contains ("Inter"))
        GTEST_SKIP() << "fonts-jetbrains-mono and fonts-inter are not installed";

    // The height and JUCE style flags given here are read back from the returned font.
    const auto mono = monoFont (13.0f, juce::Font::bold);
    EXPECT_EQ (mono.getTypefaceName(), "JetBrains Mono");
    EXPECT_FLOAT_EQ (mono.getHeight(), 13.0f);
    EXPECT_TRUE (mono.isBold());

    const auto ui = uiFont (12.0f);
    EXPECT_EQ (ui.getTypefaceName(), "Inter");
    EXPECT_FALSE (ui.isBold());

    // A monospaced face gives every glyph the same advance.
    EXPECT_FLOAT_EQ (monoFont (20.0f).getStringWidthFloat ("iiii"), monoFont (20.0f).getStringWidthFloat ("MMMM"));
}

//==============================================================================
// Drawing. Each probe reads the interior of a filled shape.

class Drawing : public ::testing::Test
{
protected:
    // gtest builds a fresh fixture for each test, so every drawing test starts with its own
    // untouched look and feel.
    lumbra::LookAndFeel lf;
};

TEST_F (Drawing, ButtonBackgroundFollowsToggleHoverPressAndEnablement)
{
    struct Case
    {
        const char* what;
        bool toggled, highlighted, down, enabled;
        juce::uint32 fill, border;
    };
    // Hover lightens fill and border only when the button is not toggled. Toggled buttons use
    // violet with a violetLight border. Pressing divides the toggled fill by 1.2: 138 becomes 115
    // (0x73), 43 becomes 35 (0x23), 226 becomes 188 (0xbc). Disabled halves the fill alpha (0x80)
    // and draws the border at 0x66, which is 102, or 0.4 of full.
    const Case cases[] = {
        { "idle", false, false, false, true, 0xff191b20, 0xff2f333c },
        { "hover", false, true, false, true, 0xff20232a, 0xff3c414c },
        { "toggled ignores hover", true, true, false, true, 0xff8a2be2, 0xffb07bff },
        // 0x8a, 0x2b, 0xe2 each divided by 1.2 and truncated
        { "toggled and pressed", true, false, true, true, 0xff7323bc, 0xffb07bff },
        { "toggled and disabled", true, false, false, false, 0x808a2be2, 0x66b07bff },
        { "idle and disabled", false, false, false, false, 0x80191b20, 0x662f333c },
    };

    for (const auto& c : cases)
    {
        juce::TextButton button ("x");
        button.setSize (60, 24);
        button.setToggleState (c.toggled, juce::dontSendNotification);
        button.setEnabled (c.enabled);

        auto image = probe::blank (60, 24);
        juce::Graphics g (image);
        // Red is passed as the background colour, and none of the expected fills contain it, so
        // these cases show the method paints with palette colours rather than with that argument.
        lf.drawButtonBackground (g, button, juce::Colours::red, c.highlighted, c.down);

        // The centre pixel lies well inside the fill, away from the antialiased border.
        EXPECT_TRUE (probe::near (image.getPixelAt (30, 12), Colour (c.fill))) << c.what;
        // the 1-unit border on x 0..1 lies over half a pixel of fill
        const auto edge = Colour (c.fill).withMultipliedAlpha (0.5f).overlaidWith (Colour (c.border));
        EXPECT_TRUE (probe::near (image.getPixelAt (0, 12), edge)) << c.what;
    }
}

TEST_F (Drawing, ToggleButtonTickBox)
{
    juce::Component parent;
    parent.setLookAndFeel (&lf);
    juce::ToggleButton toggle ("On");
    parent.addAndMakeVisible (toggle);
    toggle.setBounds (0, 0, 100, 20);

    // The 14-unit box sits at (4, 3); its tick is the middle 56 %, centred on (11, 10).
    const std::tuple<const char*, bool, bool, juce::uint32> cases[] = {
        { "unticked", false, true, 0xff060709 },
        { "ticked", true, true, 0xffb6ff1a },
        { "ticked, disabled", true, false, 0xff556b2a },
    };
    // The centre pixel (11, 10) lies inside the tick. It is accent when enabled, accentDim when
    // disabled, and the bgWell of the empty box when unticked.
    for (const auto& [what, ticked, enabled, centre] : cases)
    {
        toggle.setToggleState (ticked, juce::dontSendNotification);
        toggle.setEnabled (enabled);
        const auto image = probe::snapshot (toggle);
        EXPECT_TRUE (probe::near (image.getPixelAt (11, 10), Colour (centre))) << what;
        // between tick and border, the well shows (under the halo when ticked)
        const auto well = ticked ? Palette::bgWell.overlaidWith ((enabled ? Palette::accent : Palette::accentDim)
                                                                     .withAlpha ((juce::uint8) 0x38))
                                 : Palette::bgWell;
        // The tick covers 56 % of 14, which is 7.84 units centred on 11, so it spans about 7.08 to
        // 14.92. x 6 therefore lies between the box edge at 4 and the tick.
        EXPECT_TRUE (probe::near (image.getPixelAt (6, 10), well)) << what;
    }
    parent.setLookAndFeel (nullptr);
}

TEST_F (Drawing, RotarySliderArcsBodyPointerAndDot)
{
    juce::Component parent;
    parent.setLookAndFeel (&lf);
    juce::Slider knob (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    parent.addAndMakeVisible (knob);
    knob.setBounds (0, 0, 100, 100);
    knob.setRange (0.0, 1.0);

    // 100 x 100: centre (50, 50), arc radius 44 (top of the arc at (50, 6)),
    // body radius 33.12, centre dot radius 5.06. The default arc passes the top.
    const auto top = [&] { return probe::snapshot (knob).getPixelAt (50, 6); };

    // At the minimum the value arc has no length, so the top pixel shows only the track arc.
    knob.setValue (0.0);
    EXPECT_TRUE (probe::near (top(), Palette::outline)) << "at its minimum, no value arc";

    // 0.75 of the default rotary range reaches past the top, so (50, 6) is on the value arc. (50,
    // 50) is the violetLight centre dot. (50, 75) is 25 units from the centre: inside the body
    // radius of 33.12 but outside the dot's radius of 5.06.
    knob.setValue (0.75);
    auto image = probe::snapshot (knob);
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 6), Palette::accent));
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 50), Palette::violetLight));
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 75), Palette::bgWell)) << "body below the centre";

    // A colour set on the knob itself replaces the accent (gate knobs turn amber).
    knob.setColour (juce::Slider::rotarySliderFillColourId, Palette::amber);
    // top() takes a fresh snapshot on each call, so it sees the colour set just above.
    EXPECT_TRUE (probe::near (top(), Palette::amber));

    // Disabled: everything at 0.4 alpha, the value colour 55 % of the way to the well, the dot dimmed.
    knob.setEnabled (false);
    image = probe::snapshot (knob);
    // Alpha 102 is 0.4 of 255; each layer is faded separately and then composited in drawing
    // order.
    const auto faded = [] (Colour c) { return c.withAlpha ((juce::uint8) 102); };
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 6),
                              faded (Palette::outline)
                                  .overlaidWith (faded (Palette::amber.interpolatedWith (Palette::bgWell, 0.55f)))))
        << "value arc over track arc";
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 50), faded (Palette::bgWell).overlaidWith (faded (Palette::violetDim))))
        << "dot over body";
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 75), faded (Palette::bgWell)));
    parent.setLookAndFeel (nullptr);
}

TEST_F (Drawing, SliderValueBoxFollowsTheSlidersTextBoxColours)
{
    juce::Component parent;
    juce::Slider knob (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::TextBoxBelow);
    parent.addAndMakeVisible (knob);
    parent.setLookAndFeel (&lf); // rebuilds the value box with this look and feel
    knob.setBounds (0, 0, 80, 100);
    knob.setRange (-90.0, 0.0, 0.1);
    knob.setValue (-30.0);

    // The value box is found as the slider's first Label child. It is looked up afresh on every
    // call because changing the look and feel rebuilds it, and a held reference could then refer
    // to the old box.
    const auto valueBox = [&]() -> juce::Label& {
        for (auto* child : knob.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return *label;
        throw std::runtime_error ("no value box");
    };
    // The most opaque pixel the value box draws is its text's.
    const auto drawnText = [&] { return probe::strongestPixel (valueBox()); };

    // A knob's own text colour reaches its value box and what it draws, both ways
    // round; without one, the look and feel's accentText.
    const std::pair<const char*, std::optional<Colour>> steps[] = {
        { "look and feel", std::nullopt },
        { "gate on", Palette::amber },
        { "gate off", Palette::accent },
        { "gate on again", Palette::amber },
        { "own colour removed", std::nullopt },
    };
    // Each step either sets the slider's own textBoxTextColourId or removes it. Removing it must
    // bring back accentText, which shows that removal undoes an earlier own colour.
    for (const auto& [what, own] : steps)
    {
        if (own)
            knob.setColour (juce::Slider::textBoxTextColourId, *own);
        else
            knob.removeColour (juce::Slider::textBoxTextColourId);
        const auto expected = own.value_or (Palette::accentText);
        EXPECT_EQ (valueBox().findColour (juce::Label::textColourId), expected) << what;
        // The drawn colour is checked as well as the label's colour entry, because the label could
        // hold the right colour and still draw another.
        EXPECT_TRUE (probe::near (drawnText(), expected, 12)) << what;
    }

    // Box and outline follow the slider too, and so does the edit box opened for
    // typing, which adds the look and feel's violet outline while it has the focus.
    knob.setColour (juce::Slider::textBoxTextColourId, Palette::amber);
    knob.setColour (juce::Slider::textBoxBackgroundColourId, Palette::bgWell);
    knob.setColour (juce::Slider::textBoxOutlineColourId, Palette::outline);
    // This reference is safe to use for the next checks because the look and feel does not change
    // in between, so the box is not rebuilt.
    auto& box = valueBox();
    EXPECT_EQ (box.findColour (juce::Label::backgroundColourId), Palette::bgWell);
    EXPECT_EQ (box.findColour (juce::Label::outlineColourId), Palette::outline);

    // An edit box opens only on screen.
    const char* display = std::getenv ("DISPLAY");
    // Only the edit box needs a display; all the checks above run headless.
    if (display != nullptr && *display != 0)
    {
        parent.setBounds (0, 0, 80, 100);
        // addToDesktop gives the parent a native window, which the label needs before it can open
        // its text editor.
        parent.addToDesktop (0);
        parent.setVisible (true);
        box.showEditor();
        auto* edit = box.getCurrentTextEditor();
        ASSERT_NE (edit, nullptr);
        EXPECT_EQ (edit->findColour (juce::TextEditor::textColourId), Palette::amber);
        EXPECT_EQ (edit->findColour (juce::TextEditor::backgroundColourId), Palette::bgWell);
        EXPECT_EQ (edit->findColour (juce::TextEditor::outlineColourId), Palette::outline);
        EXPECT_EQ (edit->findColour (juce::TextEditor::focusedOutlineColourId), Palette::violet);
        // hideEditor(true) discards any typed text; the parent then leaves the desktop before the
        // locals are destroyed.
        box.hideEditor (true);
        parent.removeFromDesktop();
    }
    parent.setLookAndFeel (nullptr);
}

TEST_F (Drawing, RotaryValueArcAppearsOnlyBeyondAThousandthOfARadian)
{
    juce::Slider knob;
    // The knob only supplies the component argument; the bounds, position and angles are passed to
    // drawRotarySlider directly.
    knob.setLookAndFeel (&lf);
    knob.setSize (100, 100);
    // Range 0..5 rad starting straight up, so the arc starts at (50, 6).
    const std::pair<float, bool> cases[] = { { 0.0f, false }, { 0.0002f, false }, { 0.0005f, true } };
    for (const auto& [pos, arc] : cases)
    {
        auto image = probe::blank (100, 100);
        juce::Graphics g (image);
        lf.drawRotarySlider (g, 0, 0, 100, 100, pos, 0.0f, 5.0f, knob);
        EXPECT_TRUE (probe::near (image.getPixelAt (50, 6), arc ? Palette::accent : Palette::outline))
            << "sliderPos " << pos;
    }
    knob.setLookAndFeel (nullptr);
}

TEST_F (Drawing, LinearSliderTrackFillAndThumb)
{
    juce::Slider slider;
    // The slider is never given a style of its own; each case passes the style straight to
    // drawLinearSlider and sets only enablement on the slider.
    slider.setSize (120, 120);

    struct Case
    {
        const char* what;
        juce::Slider::SliderStyle style;
        bool enabled;
        juce::Point<int> filled, track, thumb;
    };
    // Horizontal: x 10..110 at mid-height 10, value at 60, track 5.6 high, thumb radius 6.8.
    // Vertical: y 10..110 at mid-width 10, value at 60, track 4 wide, thumb radius 6.
    // The thumb probes lie inside the thumb but off the track.
    const Case cases[] = {
        { "horizontal", juce::Slider::LinearHorizontal, true, { 30, 10 }, { 90, 10 }, { 60, 5 } },
        { "bar", juce::Slider::LinearBar, true, { 30, 10 }, { 90, 10 }, { 60, 5 } },
        { "horizontal disabled", juce::Slider::LinearHorizontal, false, { 30, 10 }, { 90, 10 }, { 60, 5 } },
        { "vertical", juce::Slider::LinearVertical, true, { 10, 90 }, { 10, 30 }, { 5, 60 } },
        { "vertical disabled", juce::Slider::LinearVertical, false, { 10, 90 }, { 10, 30 }, { 5, 60 } },
    };
    for (const auto& c : cases)
    {
        slider.setEnabled (c.enabled);
        // Vertical cases draw into a 20-wide column spanning y 10..110, and horizontal ones into a
        // 20-high row spanning x 10..110. Both put the value at 60.
        const bool vertical = c.style == juce::Slider::LinearVertical;
        auto image = probe::blank (120, 120);
        juce::Graphics g (image);
        if (vertical)
            lf.drawLinearSlider (g, 0, 10, 20, 100, 60.0f, 0.0f, 0.0f, c.style, slider);
        else
            lf.drawLinearSlider (g, 10, 0, 100, 20, 60.0f, 0.0f, 0.0f, c.style, slider);

        // 0.45 × 255 is 114.75, written as 115.
        const auto alpha = (juce::uint8) (c.enabled ? 255 : 115); // 0.45 of full
        // Disabling changes the fill colour to accentDim as well as lowering the alpha of every
        // part.
        const auto active = c.enabled ? Palette::accent : Palette::accentDim;
        // The filled probe lies between the start and the value, and the track probe lies past the
        // value. For vertical sliders the start is at the bottom, so the filled probe is at y 90
        // and the track probe at y 30.
        EXPECT_TRUE (probe::near (image.getPixelAt (c.filled.x, c.filled.y),
                                  Palette::outline.withAlpha (alpha).overlaidWith (active.withAlpha (alpha))))
            << c.what << ": fill over track";
        EXPECT_TRUE (probe::near (image.getPixelAt (c.track.x, c.track.y), Palette::outline.withAlpha (alpha)))
            << c.what;
        // Thumb probes sit 5 units off the track axis. That is outside the track's half-width of
        // 2.8 or 2, but within the thumb radius of 6.8 or 6, so the probe shows only the thumb's
        // bgWell.
        EXPECT_TRUE (probe::near (image.getPixelAt (c.thumb.x, c.thumb.y), Palette::bgWell.withAlpha (alpha)))
            << c.what;
    }
}

TEST_F (Drawing, OtherSliderStylesAreLeftToTheBaseDrawing)
{
    juce::Slider slider;
    slider.setSize (120, 120);
    const juce::Slider::SliderStyle styles[] = { juce::Slider::LinearBarVertical, juce::Slider::TwoValueHorizontal,
                                                 juce::Slider::ThreeValueVertical };
    for (auto style : styles)
    {
        slider.setSliderStyle (style);
        auto ours = probe::blank (120, 120), base = probe::blank (120, 120);
        {
            juce::Graphics g (ours);
            lf.drawLinearSlider (g, 10, 10, 100, 100, 60.0f, 30.0f, 90.0f, style, slider);
        }
        {
            juce::Graphics g (base);
            // The qualified call bypasses the override and runs LookAndFeel_V4's own version,
            // which gives the reference image.
            lf.juce::LookAndFeel_V4::drawLinearSlider (g, 10, 10, 100, 100, 60.0f, 30.0f, 90.0f, style, slider);
        }
        int differing = 0, drawn = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 120; ++x)
            {
                // Every pixel must equal the base drawing, and at least one must be drawn, so a
                // style that both versions leave blank cannot pass.
                differing += ours.getPixelAt (x, y) != base.getPixelAt (x, y);
                drawn += ours.getPixelAt (x, y).getAlpha() != 0;
            }
        EXPECT_EQ (differing, 0) << "style " << (int) style;
        EXPECT_GT (drawn, 0) << "style " << (int) style;
    }
}

TEST_F (Drawing, ComboBoxLooksTheSameOpenAndHalvesWhenDisabled)
{
    juce::ComboBox box;
    box.setSize (120, 24);

    for (const bool enabled : { true, false })
    {
        box.setEnabled (enabled);
        auto closed = probe::blank (120, 24), open = probe::blank (120, 24);
        {
            juce::Graphics g (closed);
            // The two calls differ only in isButtonDown, so any pixel difference means the open
            // state changed the drawing.
            lf.drawComboBox (g, 120, 24, false, 90, 0, 30, 24, box);
        }
        {
            juce::Graphics g (open);
            lf.drawComboBox (g, 120, 24, true, 90, 0, 30, 24, box);
        }
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 120; ++x)
                ASSERT_EQ (closed.getPixelAt (x, y), open.getPixelAt (x, y)) << x << "," << y;

        // Disabled draws fill and border at alpha 0x80, half of full.
        const auto alpha = (juce::uint8) (enabled ? 0xff : 0x80);
        EXPECT_TRUE (probe::near (closed.getPixelAt (50, 12), Palette::bgControl.withAlpha (alpha)));
        EXPECT_TRUE (probe::near (closed.getPixelAt (0, 12), Palette::bgControl.withAlpha (alpha)
                                                                 .withMultipliedAlpha (0.5f)
                                                                 .overlaidWith (Palette::outline.withAlpha (alpha))))
            << "border over half a pixel of fill";

        // The chevron (x 101..109) is the most saturated green in its area: accent, or accentDim when disabled.
        juce::Colour strongest;
        // Scans a window slightly wider than the chevron and keeps the pixel with the highest
        // green channel. Its alpha is then set to opaque, so that only the colour is compared,
        // with a wide allowance of 40 for the thin antialiased stroke.
        for (int y = 8; y < 17; ++y)
            for (int x = 99; x < 112; ++x)
                if (closed.getPixelAt (x, y).getGreen() > strongest.getGreen())
                    strongest = closed.getPixelAt (x, y);
        const auto arrow = enabled ? Palette::accent : Palette::accentDim;
        EXPECT_TRUE (probe::near (strongest.withAlpha ((juce::uint8) 255), arrow, 40))
            << (enabled ? "enabled" : "disabled");
    }
}

TEST_F (Drawing, ComboBoxTextSitsInsideTheArrowMargin)
{
    juce::ComboBox box;
    box.setSize (150, 24);
    juce::Label label;
    lf.positionComboBoxText (box, label);
    // For a 150 × 24 box the text spans x 10..134 and y 1..23, which leaves 16 units clear on the
    // right for the arrow.
    EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (10, 1, 124, 22));
    EXPECT_FLOAT_EQ (label.getFont().getHeight(), 13.5f);
}

TEST_F (Drawing, LabelBackgroundAndDisabledText)
{
    juce::Component parent;
    parent.setLookAndFeel (&lf);
    juce::Label label ({}, "MMM");
    parent.addAndMakeVisible (label);
    label.setBounds (0, 0, 120, 30);
    // A large bold face gives some glyph pixels full coverage, so the strongest alpha can reach
    // exactly 255.
    label.setFont (uiFont (24.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, Palette::text);

    const auto strongestAlpha = [] (const juce::Image& image) {
        int strongest = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                strongest = juce::jmax (strongest, (int) image.getPixelAt (x, y).getAlpha());
        return strongest;
    };

    auto image = probe::snapshot (label);
    // (115, 3) lies right of the three letters in the top corner, so only a background could
    // colour it.
    EXPECT_EQ (image.getPixelAt (115, 3).getAlpha(), 0) << "transparent background fills nothing";
    EXPECT_EQ (strongestAlpha (image), 255);

    label.setEnabled (false);
    // Half alpha of 255 is 127.5, so rounding allows 127 or 128.
    EXPECT_NEAR (strongestAlpha (probe::snapshot (label)), 128, 1) << "disabled text at half alpha";

    label.setColour (juce::Label::backgroundColourId, Palette::violet);
    // Once a background colour is set, the same corner pixel is filled with it.
    EXPECT_TRUE (probe::near (probe::snapshot (label).getPixelAt (115, 3), Palette::violet));
    parent.setLookAndFeel (nullptr);
}

TEST_F (Drawing, PopupMenuBackground)
{
    auto image = probe::blank (100, 50);
    juce::Graphics g (image);
    lf.drawPopupMenuBackground (g, 100, 50);
    // The centre shows the panel fill, and the left edge at mid-height shows the outline.
    EXPECT_TRUE (probe::near (image.getPixelAt (50, 25), Palette::bgPanel));
    EXPECT_TRUE (probe::near (image.getPixelAt (0, 25), Palette::outline));
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "rounded corner";
}

} // namespace
