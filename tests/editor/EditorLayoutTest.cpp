/*
 * Checks the editor's layout against one design table of control rectangles, laid out in a fixed
 * 760 x 620 content component that the editor scales uniformly to the window width. designLayout
 * gathers the header, tuner and spring rows and appends both amp sections from ampSection, with
 * B's shifted 372 pixels right. The layout tests compare that table and the panel areas at several
 * widths, check that every control is usable and non-overlapping, and probe rendered pixels at
 * scaled design points. The window tests cover the stored "uiW" width: how it is read when an
 * editor opens, written on resize, clamped by the constrainer and carried to another instance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/editor/EditorTestAccess.h"
#include "tests/editor/PixelProbe.h"

namespace
{

using R = juce::Rectangle<int>;

// One expected placement: a control's name, as keyed in the test access map, and the rectangle its
// getBounds must return.
struct Placement
{
    std::string control;
    R bounds; // design coordinates, inside the 760 x 620 content
};

// Amp A's section; amp B's is the same 372 pixels further right.
std::vector<Placement> ampSection (const std::string& loader, const std::string& block, const std::string& copy,
                                   int dx)
{
    // Amp A's controls at dx 0; ampSection is called with the other amp's copy button, so
    // "copyBButton" sits in A's title strip and "copyAButton" in B's.
    const std::vector<Placement> a {
        { loader + ".onButton", { 314, 232, 50, 22 } },
        { copy, { 252, 232, 56, 22 } },
        { block + ".ampHeading", { 26, 262, 336, 18 } },
        { loader + ".chooseButton", { 26, 280, 110, 24 } },
        { loader + ".statusLabel", { 26, 306, 336, 20 } },
        { block + ".colorHeading", { 26, 334, 60, 20 } },
        { block + ".onButton", { 292, 334, 70, 20 } },
        { block + ".chooseButton", { 26, 354, 110, 24 } },
        { block + ".statusLabel", { 26, 380, 336, 20 } },
        { loader + ".levelLabel", { 26, 408, 56, 14 } },
        { loader + ".levelSlider", { 29, 425, 50, 36 } },
        { loader + ".panLabel", { 82, 408, 56, 14 } },
        { loader + ".panSlider", { 85, 425, 50, 36 } },
        { block + ".preGateKnob.label", { 138, 408, 56, 14 } },
        { block + ".preGateKnob.slider", { 141, 425, 50, 20 } },
        { block + ".preGateLed", { 177, 426, 13, 13 } },
        { block + ".preGateHardButton", { 140, 449, 52, 14 } },
        { block + ".postGateKnob.label", { 194, 408, 56, 14 } },
        { block + ".postGateKnob.slider", { 197, 425, 50, 20 } },
        { block + ".postGateLed", { 233, 426, 13, 13 } },
        { block + ".postGateHardButton", { 196, 449, 52, 14 } },
        { block + ".levelKnob.label", { 250, 408, 56, 14 } },
        { block + ".levelKnob.slider", { 253, 425, 50, 36 } },
        { block + ".mixKnob.label", { 306, 408, 56, 14 } },
        { block + ".mixKnob.slider", { 309, 425, 50, 36 } },
    };
    // Only x is shifted: for example A's loader "On" button at x 314 becomes 686 in B's section,
    // with the same y, width and height.
    std::vector<Placement> out;
    for (const auto& p : a)
        out.push_back ({ p.control, p.bounds.translated (dx, 0) });
    return out;
}

// The whole design table: the header row at y 21, the tuner section's controls, the spring row,
// then both amp sections appended.
std::vector<Placement> designLayout()
{
    std::vector<Placement> table {
        { "saveButton", { 686, 21, 60, 26 } },
        { "presetBox", { 500, 21, 180, 26 } },
        { "presetLabel", { 446, 21, 50, 26 } },

        { "muteButton", { 674, 70, 60, 22 } },
        { "tunerOnButton", { 608, 70, 60, 22 } },
        { "strobeView", { 26, 184, 300, 18 } }, // 28 asked for, 18 left
        { "a4Knob.label", { 340, 100, 131, 14 } },
        { "a4Knob.slider", { 343, 117, 125, 54 } },
        { "responseKnob.label", { 471, 100, 131, 14 } },
        { "responseKnob.slider", { 474, 117, 125, 54 } },
        { "inputGateKnob.label", { 602, 100, 132, 14 } },
        { "inputGateKnob.slider", { 605, 117, 126, 54 } },
        { "transposeLabel", { 340, 174, 66, 26 } },
        { "transposeSlider", { 406, 174, 140, 26 } },
        { "instrumentLabel", { 554, 174, 64, 26 } },
        { "instrumentBox", { 618, 174, 84, 26 } },
        // The bottom row has no room left for the note-name selector: it sits in
        // the section's title strip, left of "On".
        { "noteLabelLabel", { 468, 70, 46, 22 } },
        { "noteLabelBox", { 518, 70, 82, 22 } },

        { "springOnButton", { 686, 494, 50, 22 } },
        { "amountKnob.label", { 26, 524, 141, 14 } },
        { "amountKnob.slider", { 29, 541, 135, 50 } },
        { "decayKnob.label", { 167, 524, 141, 14 } },
        { "decayKnob.slider", { 170, 541, 135, 50 } },
        { "dispersionKnob.label", { 308, 524, 141, 14 } },
        { "dispersionKnob.slider", { 311, 541, 135, 50 } },
        { "boingKnob.label", { 449, 524, 141, 14 } },
        { "boingKnob.slider", { 452, 541, 135, 50 } },
        { "springGateKnob.label", { 590, 524, 144, 14 } },
        { "springGateKnob.slider", { 593, 541, 138, 50 } },
        { "springGateLed", { 717, 542, 13, 13 } },
    };
    // B's offset of 372 matches the panel areas below, where ampBArea starts at 386 = 14 + 372.
    for (auto&& section : { ampSection ("loaderA", "colorBlockA", "copyBButton", 0),
                            ampSection ("loaderB", "colorBlockB", "copyAButton", 372) })
        table.insert (table.end(), section.begin(), section.end());
    return table;
}

// Asserts that the content's transform is a pure uniform scale with no rotation, shear or
// translation, and that the content itself keeps its 760 x 620 design bounds whatever the window
// size.
void expectScaledTo (EditorFixture& f, float scale)
{
    const auto t = f.access->content().getTransform();
    EXPECT_FLOAT_EQ (t.mat00, scale);
    EXPECT_FLOAT_EQ (t.mat11, scale);
    EXPECT_FLOAT_EQ (t.mat01, 0.0f);
    EXPECT_FLOAT_EQ (t.mat10, 0.0f);
    EXPECT_FLOAT_EQ (t.mat02, 0.0f);
    EXPECT_FLOAT_EQ (t.mat12, 0.0f);
    EXPECT_EQ (f.access->content().getBounds(), R (0, 0, 760, 620));
}

//==============================================================================
TEST (EditorLayout, EveryControlKeepsItsDesignRectangleAtEveryWidth)
{
    EditorFixture f;
    const auto table = designLayout();

    // 608, 760 and 1520 are the minimum, design and maximum widths, that is scales 0.8, 1 and 2.
    for (const int width : { 608, 760, 1520 })
    {
        SCOPED_TRACE ("window width " + std::to_string (width));
        // The height follows the 760:620 ratio, for example 608 gives 496 and 1520 gives 1240,
        // both exact.
        f.editor->setSize (width, width * 620 / 760);
        const float scale = (float) width / 760.0f;
        expectScaledTo (f, scale);

        // Bounds stay in design units at every width because only the parent content's transform
        // changes; a control parented elsewhere would miss that scaling.
        for (const auto& [name, bounds] : table)
        {
            auto& control = (*f.access)[name];
            EXPECT_EQ (control.getBounds(), bounds) << name;
            EXPECT_EQ (control.getParentComponent(), &f.access->content()) << name;
            EXPECT_TRUE (control.isVisible()) << name;

            // Where the control ends up in the window: its design position, scaled.
            const auto topLeft = f.editor->getLocalPoint (&control, juce::Point<float>());
            EXPECT_NEAR (topLeft.x, (float) bounds.getX() * scale, 1e-3f) << name;
            EXPECT_NEAR (topLeft.y, (float) bounds.getY() * scale, 1e-3f) << name;
        }

        // Panel rectangles in design coordinates; ampBArea is ampAArea moved 372 right, and the
        // tuner's note and cents-meter areas sit inside tunerArea.
        const std::map<std::string, R> areas {
            { "tunerArea", { 14, 64, 732, 150 } },  { "ampAArea", { 14, 226, 360, 250 } },
            { "ampBArea", { 386, 226, 360, 250 } }, { "springArea", { 14, 488, 732, 118 } },
            { "noteArea", { 26, 100, 300, 56 } },   { "centsMeterArea", { 26, 160, 300, 18 } },
        };
        EXPECT_EQ (f.access->areas(), areas);
    }
}

TEST (EditorLayout, EveryControlIsPlacedSomewhereUsable)
{
    // Catches a control the layout forgot (empty bounds) or squeezed onto another.
    EditorFixture f;
    const R design (0, 0, 760, 620);
    // LEDs are drawn inside their gate knobs' sliders, so they are left out of the overlap check
    // but still checked for size and containment.
    const auto isLed = [] (const std::string& name) { return name.find ("Led") != std::string::npos; };

    for (const auto& [name, control] : f.access->controls)
    {
        const auto b = control->getBounds();
        // 13 is the LEDs' own size, the smallest any control is placed at.
        EXPECT_GE (b.getWidth(), 13) << name;
        EXPECT_GE (b.getHeight(), 13) << name;
        EXPECT_TRUE (design.contains (b)) << name << " " << b.toString();
        if (isLed (name))
            continue;
        for (const auto& [otherName, other] : f.access->controls)
        {
            // Requiring otherName < name checks each unordered pair once and skips a control
            // compared with itself.
            if (otherName < name && ! isLed (otherName))
                EXPECT_FALSE (b.intersects (other->getBounds())) << name << " overlaps " << otherName;
        }
    }

    // The header's output controls follow the version line and end before the
    // preset controls.
    const auto outLabel = (*f.access)["outLabel"].getBounds();
    const auto outSlider = (*f.access)["outSlider"].getBounds();
    EXPECT_EQ (outLabel.withX (0), R (0, 12, 30, 22));
    EXPECT_EQ (outSlider, R (outLabel.getX() + 34, 6, 96, 34));
    // Where the header text ends: a 16-unit left margin, the "ZELK" logo, a 12-unit gap and the
    // version line in the 12-point UI font.
    const float textEnd = 16.0f + LumbraRigAudioProcessorEditor::logoFont().getStringWidthFloat ("ZELK")
                        + 12.0f + uiFont (12.0f).getStringWidthFloat (LumbraRigAudioProcessorEditor::versionLine());
    EXPECT_GT ((float) outLabel.getX(), textEnd);
    EXPECT_LE (outSlider.getRight(), (*f.access)["presetLabel"].getX());
}

// 815 would be the height at the ratio for width 1000; at 500 the scale is still 1000 / 760 and
// the design bounds are unchanged.
TEST (EditorLayout, HostHeightOffTheAspectRatioScalesByWidthAlone)
{
    EditorFixture f;
    f.editor->setSize (1000, 500);
    expectScaledTo (f, 1000.0f / 760.0f);
    EXPECT_EQ ((*f.access)["springGateLed"].getBounds(), R (717, 542, 13, 13));
}

// The editor is shown so that getComponentAt, which skips invisible components, finds the
// controls; the hit at the LED's centre must reach the slider or one of its children, not the LED.
TEST (EditorLayout, GateLedsLetClicksThroughToTheirKnobs)
{
    EditorFixture f;
    f.editor->setSize (1520, 1240);
    f.editor->setVisible (true);
    for (const std::string knob : { "colorBlockA.preGate", "colorBlockA.postGate", "colorBlockB.preGate",
                                    "colorBlockB.postGate", "springGate" })
    {
        auto& led = (*f.access)[knob + "Led"];
        auto& slider = (*f.access)[knob + "Knob.slider"];
        ASSERT_TRUE (slider.getBounds().contains (led.getBounds())) << knob;

        // The LED's centre converted into editor coordinates through the scale, here 2.
        const auto centre = f.editor->getLocalPoint (&led, led.getLocalBounds().getCentre());
        auto* hit = f.editor->getComponentAt (centre);
        ASSERT_NE (hit, nullptr) << knob;
        EXPECT_TRUE (hit == &slider || slider.isParentOf (hit)) << knob << " click reaches " << hit->getName();
    }
}

TEST (EditorLayout, SnapshotShowsTheControlsScaledToTheWindow)
{
    // Inside the "Save" button, left of its text, and in the gap between the
    // preset box and that button, read at the design point times the scale.
    EditorFixture f;
    for (const int width : { 760, 1520 })
    {
        SCOPED_TRACE ("window width " + std::to_string (width));
        f.editor->setSize (width, width * 620 / 760);
        const auto image = probe::snapshot (*f.editor);
        ASSERT_EQ (image.getWidth(), width);
        const float s = (float) width / 760.0f;
        // Design points are scaled and rounded to the nearest image pixel.
        const auto at = [&] (int x, int y) { return image.getPixelAt (juce::roundToInt (x * s), juce::roundToInt (y * s)); };
        // The save button spans x 686 to 746 and y 21 to 47: 692 and 740 are inside it, 683 is in
        // the gap after the preset box (which ends at 680) and 750 is past its right edge.
        EXPECT_TRUE (probe::near (at (692, 34), Palette::bgControl));
        EXPECT_TRUE (probe::near (at (683, 34), Palette::bgWindow));
        EXPECT_TRUE (probe::near (at (740, 34), Palette::bgControl));
        EXPECT_TRUE (probe::near (at (750, 34), Palette::bgWindow));
    }
}

//==============================================================================
struct StartingSize
{
    int storedWidth; // 0: no "uiW" in the state
    int width, height;
};

TEST (EditorWindow, OpensAtTheWidthTheStateCarries)
{
    // Widths from 608 to 1520 are kept and the height is rounded from width * 620 / 760, so 1200
    // gives 978.9 and opens at 979; widths outside that range, a missing "uiW" and a negative one
    // all open at the 760 x 620 default.
    const StartingSize cases[] = {
        { 607, 760, 620 },   { 608, 608, 496 },   { 665, 665, 542 }, // 542.5 rounds to even
        { 1000, 1000, 816 }, { 1200, 1200, 979 }, { 1520, 1520, 1240 },
        { 1521, 760, 620 },  { 0, 760, 620 },     { -5, 760, 620 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("uiW " + std::to_string (c.storedWidth));
        // A fresh processor for each case, so that no width stored by an earlier case carries
        // over.
        LumbraRigAudioProcessor processor;
        auto state = processor.copyState();
        if (c.storedWidth != 0)
            state.setProperty ("uiW", c.storedWidth, nullptr);
        else
            state.removeProperty ("uiW", nullptr);
        processor.applyState (state);

        HostEditor<> editor (processor.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), c.width);
        EXPECT_EQ (editor->getHeight(), c.height);
        // The width the window opened at is what the state now carries.
        EXPECT_EQ ((int) processor.copyState().getProperty ("uiW"), c.width);
    }
}

// A host resize is written to "uiW" at once, without the editor being closed first.
TEST (EditorWindow, HostResizeIsStoredAndRestoredByTheNextEditor)
{
    EditorFixture f;
    f.editor->setSize (1200, 979);
    EXPECT_EQ ((int) f.processor.copyState().getProperty ("uiW"), 1200);

    // A saved state carries the width into another instance.
    juce::MemoryBlock saved;
    f.processor.getStateInformation (saved);
    f.close();

    // Reopening on the same processor uses the stored width; the second half restores the saved
    // binary state into a separate processor instance.
    f.open();
    EXPECT_EQ (f.editor->getBounds(), R (0, 0, 1200, 979));

    LumbraRigAudioProcessor other;
    other.setStateInformation (saved.getData(), (int) saved.getSize());
    HostEditor<> restored (other.createEditorIfNeeded());
    EXPECT_EQ (restored->getWidth(), 1200);
    EXPECT_EQ (restored->getHeight(), 979);
}

TEST (EditorWindow, ResizesOnlyWithinLimitsAtTheFixedAspectRatio)
{
    EditorFixture f;
    auto* constrainer = f.editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    // The limits are 0.8 and 2 times the 760 x 620 design size at the same ratio.
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 760.0 / 620.0);
    EXPECT_EQ (constrainer->getMinimumWidth(), 608);
    EXPECT_EQ (constrainer->getMinimumHeight(), 496);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1520);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1240);
    EXPECT_TRUE (f.editor->isResizable());

    // A resize through the constrainer (as the corner resizer and hosts do) is
    // clamped to the largest size.
    f.editor->setBoundsConstrained ({ 0, 0, 3000, 2000 });
    EXPECT_EQ (f.editor->getBounds(), R (0, 0, 1520, 1240));
    EXPECT_EQ ((int) f.processor.copyState().getProperty ("uiW"), 1520);

    // The corner resizer lies above the content.
    juce::ResizableCornerComponent* corner = nullptr;
    // Keeps the last corner resizer found among the editor's children.
    for (auto* child : f.editor->getChildren())
        if (auto* c = dynamic_cast<juce::ResizableCornerComponent*> (child))
            corner = c;
    ASSERT_NE (corner, nullptr);
    EXPECT_TRUE (corner->isVisible());
    // A higher child index puts the resizer in front of the content, so it is drawn over it and
    // gets mouse events first.
    EXPECT_GT (f.editor->getIndexOfChildComponent (corner), f.editor->getIndexOfChildComponent (&f.access->content()));
}

} // namespace
