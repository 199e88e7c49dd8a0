// Every slider's value box (the Label inside the juce::Slider) and the edit box
// it opens for typing take the look and feel's colours: accentText on a
// transparent box with no outline.

#include "plugin/editor/Palette.h"
#include "tests/editor/EditorProbe.h"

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

class SliderValueBoxTest : public rig_test::EditorRig
{
protected:
    std::vector<juce::Slider*> sliders() const
    {
        std::vector<juce::Slider*> found;
        collectSliders (*editor, found);
        return found;
    }

    /** Checks every value box; with typing, also opens each one's edit box. */
    void expectLookAndFeelColours (bool typing) const
    {
        const auto all = sliders();
        ASSERT_EQ (all.size(), 22u); // the output, 4 tuner, 4 amp and 8 Color controls, 5 spring knobs
        for (auto* slider : all)
        {
            SCOPED_TRACE (slider->getName().toStdString() + " " + slider->getTextFromValue (slider->getValue()).toStdString());
            auto* box = valueBoxOf (*slider);
            ASSERT_NE (box, nullptr);
            EXPECT_EQ (box->findColour (juce::Label::textColourId), Palette::accentText);
            EXPECT_TRUE (isClear (box->findColour (juce::Label::backgroundColourId)));
            EXPECT_TRUE (isClear (box->findColour (juce::Label::outlineColourId)));

            if (! typing)
                continue;

            box->showEditor();
            auto* edit = box->getCurrentTextEditor();
            ASSERT_NE (edit, nullptr);
            EXPECT_EQ (edit->findColour (juce::TextEditor::textColourId), Palette::accentText);
            EXPECT_TRUE (isClear (edit->findColour (juce::TextEditor::backgroundColourId)));
            EXPECT_TRUE (isClear (edit->findColour (juce::TextEditor::outlineColourId)));
            EXPECT_TRUE (isClear (edit->findColour (juce::TextEditor::focusedOutlineColourId)));
            box->hideEditor (true);
        }
    }
};
} // namespace

TEST_F (SliderValueBoxTest, EveryValueBoxDrawsAccentTextOnAClearBoxWithoutOutline)
{
    expectLookAndFeelColours (false);

    // A look-and-feel change rebuilds every value box; they keep the colours.
    editor->sendLookAndFeelChange();
    expectLookAndFeelColours (false);
}

TEST_F (SliderValueBoxTest, EditBoxWhileTypingKeepsTheValueBoxColours)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display: run under scripts/display.sh";

    editor->addToDesktop (0);
    editor->setVisible (true);
    expectLookAndFeelColours (true);
    editor->setVisible (false);
    editor->removeFromDesktop();
}
