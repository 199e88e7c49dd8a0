// Every slider's value box (the Label inside the juce::Slider) and the edit box
// it opens for typing take their slider's text-box colours: the look and feel's
// accentText on a transparent box with no outline, unless the slider carries
// colours of its own, as a gate knob does while its gate is on (amber). While
// it is typed into, the edit box has the look and feel's violet focused outline
// on an opaque box.

#include "plugin/editor/Palette.h"
#include "tests/editor/EditorProbe.h"
#include "tests/editor/PixelProbe.h"

#include <cstdlib>
#include <vector>

namespace
{
bool haveDisplay()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

void collectSliders (juce::Component& root, std::vector<juce::Slider*>& found)
{
    for (auto* child : root.getChildren())
    {
        if (auto* slider = dynamic_cast<juce::Slider*> (child))
            found.push_back (slider);
        else
            collectSliders (*child, found);
    }
}

/** The slider's own value box: its one child Label. */
juce::Label* valueBoxOf (juce::Slider& slider)
{
    juce::Label* box = nullptr;
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
        {
            EXPECT_EQ (box, nullptr) << "two labels in one slider";
            box = label;
        }
    return box;
}

bool isClear (juce::Colour c) { return c.getAlpha() == 0; }

/** The colour of the most opaque pixel of the value box as drawn: the text's. */
juce::Colour drawnTextColour (juce::Label& box)
{
    return probe::strongestPixel (box);
}

class SliderValueBoxTest : public rig_test::EditorRig
{
protected:
    std::vector<juce::Slider*> sliders() const
    {
        std::vector<juce::Slider*> found;
        collectSliders (*editor, found);
        return found;
    }

    juce::Label& valueBox (const std::string& slider) const
    {
        auto* box = valueBoxOf (control<juce::Slider> (slider));
        if (box == nullptr)
            throw std::runtime_error (slider + " has no value box");
        return *box;
    }

    /** Checks every value box against its slider; with typing, also opens each
        one's edit box. Returns how many sliders carry amber text. */
    int expectSliderColours (bool typing) const
    {
        const auto all = sliders();
        EXPECT_EQ (all.size(), 22u); // the output, 4 tuner, 4 amp and 8 Color controls, 5 spring knobs
        int amber = 0;
        for (auto* slider : all)
        {
            SCOPED_TRACE (slider->getName().toStdString() + " " + slider->getTextFromValue (slider->getValue()).toStdString());
            auto* box = valueBoxOf (*slider);
            if (box == nullptr)
            {
                ADD_FAILURE() << "no value box";
                continue;
            }
            const auto text = slider->findColour (juce::Slider::textBoxTextColourId);
            EXPECT_TRUE (text == Palette::accentText || text == Palette::amber) << text.toString();
            amber += text == Palette::amber ? 1 : 0;

            EXPECT_EQ (box->findColour (juce::Label::textColourId), text);
            EXPECT_TRUE (isClear (box->findColour (juce::Label::backgroundColourId)));
            EXPECT_TRUE (isClear (box->findColour (juce::Label::outlineColourId)));

            if (! typing)
                continue;

            box->showEditor();
            auto* edit = box->getCurrentTextEditor();
            if (edit == nullptr)
            {
                ADD_FAILURE() << "no edit box";
                continue;
            }
            EXPECT_EQ (edit->findColour (juce::TextEditor::textColourId), text);
            // JUCE makes the edit box's background opaque, so that the value box's
            // own text does not show through what is typed.
            EXPECT_EQ (edit->findColour (juce::TextEditor::backgroundColourId),
                       slider->findColour (juce::Slider::textBoxBackgroundColourId).withAlpha (1.0f));
            EXPECT_TRUE (isClear (edit->findColour (juce::TextEditor::outlineColourId)));
            EXPECT_EQ (edit->findColour (juce::TextEditor::focusedOutlineColourId), Palette::violet);
            box->hideEditor (true);
        }
        return amber;
    }

    /** Gates: the spring's on, Amp B's pre gate exactly at the edge (off). */
    void switchGates (float springGateDb)
    {
        setParameter ("springgate", springGateDb);
        setParameter ("ampb_pregate", -79.5f);
        tick();
    }
};
} // namespace

TEST_F (SliderValueBoxTest, EveryValueBoxTakesItsSlidersTextBoxColours)
{
    switchGates (-80.0f);
    EXPECT_EQ (expectSliderColours (false), 0) << "no gate on: the look and feel's accentText everywhere";

    // A look-and-feel change rebuilds every value box; they keep their sliders' colours.
    editor->sendLookAndFeelChange();
    EXPECT_EQ (expectSliderColours (false), 0);

    switchGates (-30.0f);
    EXPECT_GE (expectSliderColours (false), 1);
    editor->sendLookAndFeelChange();
    EXPECT_GE (expectSliderColours (false), 1);
}

TEST_F (SliderValueBoxTest, AGateKnobsValueTurnsAmberWhileItsGateIsOnAndBackWhenOff)
{
    // Round and round: a live knob recoloured by the editor's tick, read from the
    // value box and from what it draws.
    for (const float springDb : { -30.0f, -80.0f, -12.0f, -80.0f })
    {
        const bool on = springDb > -79.5f;
        switchGates (springDb);
        SCOPED_TRACE (on ? "spring gate on" : "spring gate off");

        auto& box = valueBox ("springGateKnob.slider"); // the slider builds a new one on each colour change
        const auto expected = on ? Palette::amber : Palette::accentText;
        EXPECT_EQ (box.findColour (juce::Label::textColourId), expected);
        EXPECT_TRUE (probe::near (drawnTextColour (box), expected, 12));
        EXPECT_TRUE (probe::near (drawnTextColour (valueBox ("colorBlockB.preGateKnob.slider")), Palette::accentText, 12))
            << "a gate that is off keeps the accent";
    }
}

TEST_F (SliderValueBoxTest, EditBoxWhileTypingTakesTheSlidersColoursAndAVioletFocusOutline)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display: run under scripts/display.sh";

    switchGates (-30.0f);
    editor->addToDesktop (0);
    editor->setVisible (true);
    EXPECT_GE (expectSliderColours (true), 1);

    // The outline as drawn: the edit box of a value box being typed into has the
    // keyboard focus and a 2-pixel violet border.
    auto& box = valueBox ("springGateKnob.slider");
    editor->toFront (true);
    box.showEditor();
    auto* edit = box.getCurrentTextEditor();
    ASSERT_NE (edit, nullptr);
    edit->grabKeyboardFocus();
    rig_test::deliverPendingMessages();
    if (edit->hasKeyboardFocus (true))
    {
        const auto image = probe::snapshot (*edit);
        EXPECT_TRUE (probe::near (image.getPixelAt (0, image.getHeight() / 2), Palette::violet));
        EXPECT_TRUE (probe::near (image.getPixelAt (image.getWidth() / 2, 1), Palette::violet));
    }
    else
    {
        ADD_FAILURE() << "the edit box did not get the keyboard focus";
    }
    box.hideEditor (true);

    editor->setVisible (false);
    editor->removeFromDesktop();
}
