// The editor's actions driven the way a user drives them (clicks, typed names,
// menu choices): the preset box and save dialog, the copy buttons and the
// model choosers. Presets land in the test's own home folder. Dialogs are
// top-level windows: these tests need a display with a window manager
// (scripts/display.sh).

#include "tests/editor/EditorProbe.h"

using rig_test::deliverPendingMessages;
using rig_test::EditorRig;

namespace
{

// Editor fixture for actions driven through the controls and their modal dialogs. Each helper
// looks only at the topmost modal component.
class EditorActionTest : public EditorRig
{
protected:
    void SetUp() override
    {
        // Stops the test before EditorRig::SetUp builds any window when no display is set.
        ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "needs a display: source scripts/display.sh";
        EditorRig::SetUp();
    }

    juce::ComboBox& box() const { return control<juce::ComboBox> ("presetBox"); }

    // The topmost modal component as an AlertWindow. This is null when nothing modal is open or
    // when the topmost one is another kind of component.
    static juce::AlertWindow* openDialog()
    {
        return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
    }

    /** Clicks "Save", types the name and presses the dialog's "Save". */
    void saveAs (const juce::String& name)
    {
        // The ASSERTs in this void helper end only the helper, not the test, so a failed save is
        // reported here and the test runs on.
        click ("saveButton");
        auto* dialog = openDialog();
        ASSERT_NE (dialog, nullptr) << "the save dialog is open";
        dialog->getTextEditor ("name")->setText (name, false);
        dialog->triggerButtonClick ("Save");
        // The dialog's result is handled through the message queue, so the save and the dialog's
        // closing happen only once pending messages are delivered.
        deliverPendingMessages();
        ASSERT_EQ (openDialog(), nullptr) << "the dialog closes";
    }

    // Item texts in the order the box lists them.
    juce::StringArray items() const
    {
        juce::StringArray texts;
        for (int i = 0; i < box().getNumItems(); ++i)
            texts.add (box().getItemText (i));
        return texts;
    }

    /** Picks an entry of the box by its text, as a user does in the menu. */
    void choose (const juce::String& name)
    {
        // Selects by text, not by index, with a synchronous notification, so the preset has been
        // applied when choose returns.
        for (int i = 0; i < box().getNumItems(); ++i)
            if (box().getItemText (i) == name)
            {
                box().setSelectedItemIndex (i, juce::sendNotificationSync);
                return;
            }
        FAIL() << name << " is not in the box";
    }

    // Normalised value of every parameter, keyed by id, for comparing whole states.
    std::map<juce::String, float> parameterValues() const
    {
        std::map<juce::String, float> values;
        for (auto* p : processor->getParameters())
            values[dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->paramID] = p->getValue();
        return values;
    }
};

// The saved name is trimmed, so "  Crunch  " becomes Crunch.zelk. The first item gets id 1000 and
// the list is sorted by name, so Clean comes before Crunch. Choosing a preset restores the values
// and the slot, and bumps stateRevision once.
TEST_F (EditorActionTest, SaveListLoadCompare)
{
    EXPECT_EQ (box().getNumItems(), 0);
    EXPECT_EQ (box().getText(), "");
    EXPECT_EQ (box().getTextWhenNothingSelected(), "Presets");

    setParameter ("namvola", -6.0f);
    setParameter ("mix", 0.4f);
    const auto model = writeLinear ("crunch.nam", 0.5f);
    load (processor->namA, model);
    const auto saved = parameterValues();

    saveAs ("  Crunch  ");
    EXPECT_TRUE (presetsFolder.getChildFile ("Crunch.zelk").existsAsFile());
    EXPECT_EQ (items(), juce::StringArray ("Crunch"));
    EXPECT_EQ (box().getText(), "Crunch") << "the new preset is selected";
    EXPECT_EQ (box().getSelectedId(), 1000);

    saveAs ("Clean");
    EXPECT_EQ (items(), juce::StringArray ("Clean", "Crunch"));
    EXPECT_EQ (box().getText(), "Clean");

    setParameter ("namvola", 3.0f);
    setParameter ("mix", 0.9f);
    // Empties slot A, so that the path seen after choose can only have come from the preset.
    processor->namA.requestLoad ({});
    // Read after all the edits, so that only the preset load may move it, by exactly one.
    const int revision = processor->stateRevision.load();

    choose ("Crunch");
    ASSERT_TRUE (processor->namA.waitUntilIdle (rig_test::idleTimeoutMs));
    EXPECT_EQ (parameterValues(), saved);
    EXPECT_EQ (processor->namA.getCurrentPath(), model);
    EXPECT_EQ (processor->stateRevision.load(), revision + 1);
    EXPECT_EQ (box().getText(), "Crunch") << "the box keeps the chosen name";

    // The next tick shows the restored slot.
    tick();
    // The label shows the file name without its extension.
    EXPECT_EQ (control<juce::Label> ("loaderA.statusLabel").getText(), "crunch");
}

TEST_F (EditorActionTest, IllegalEmptyAndCancelledNames)
{
    saveAs ("Lead: \"hot\" / loud?");
    const auto legal = juce::File::createLegalFileName ("Lead: \"hot\" / loud?").trim();
    EXPECT_TRUE (presetsFolder.getChildFile (legal + ".zelk").existsAsFile());
    EXPECT_EQ (items(), juce::StringArray (legal));
    EXPECT_EQ (box().getText(), legal);

    // Nothing is saved and the list stays as it was.
    for (const auto* name : { "", "   ", "???" })
    {
        SCOPED_TRACE (name);
        saveAs (name);
        // Counts every file in the folder, without recursing, so any extra file from a rejected
        // name would show here.
        EXPECT_EQ (presetsFolder.findChildFiles (juce::File::findFiles, false).size(), 1);
        EXPECT_EQ (items(), juce::StringArray (legal));
    }

    click ("saveButton");
    ASSERT_NE (openDialog(), nullptr);
    openDialog()->getTextEditor ("name")->setText ("Cancelled", false);
    openDialog()->triggerButtonClick ("Cancel");
    deliverPendingMessages();
    EXPECT_EQ (openDialog(), nullptr);
    EXPECT_FALSE (presetsFolder.getChildFile ("Cancelled.zelk").exists());
}

// The box still holds the listing made after "Charlie" was saved. Choosing "Bravo" by its text
// must load Bravo.zelk even though a fresh listing would now give that position to "Alpha", and a
// decay of 0.2 proves which file was read.
TEST_F (EditorActionTest, TheChosenNameIsLoadedEvenWhenTheFolderChanged)
{
    setParameter ("decay", 0.2f);
    saveAs ("Bravo");
    setParameter ("decay", 0.7f);
    saveAs ("Charlie");

    // Another instance saves "Alpha" after this list was built: a fresh listing
    // now has "Alpha" where "Bravo" was.
    ASSERT_TRUE (presetsFolder.getChildFile ("Charlie.zelk").copyFileTo (presetsFolder.getChildFile ("Alpha.zelk")));
    // Differs from both saved decays, 0.2 and 0.7, so a preset that did not load would show.
    setParameter ("decay", 0.5f);

    choose ("Bravo");
    EXPECT_NEAR (processor->apvts.getRawParameterValue ("decay")->load(), 0.2f, 1e-6f);
}

// Choosing a name whose file was deleted leaves every value and stateRevision unchanged. The box
// keeps the stale name, because the list is rebuilt only after a save.
TEST_F (EditorActionTest, APresetDeletedAfterTheListWasBuiltChangesNothing)
{
    saveAs ("Gone");
    saveAs ("Kept");
    ASSERT_TRUE (presetsFolder.getChildFile ("Gone.zelk").deleteFile());

    setParameter ("namvolb", -12.0f);
    const auto before = parameterValues();
    const int revision = processor->stateRevision.load();

    choose ("Gone");
    EXPECT_EQ (parameterValues(), before);
    EXPECT_EQ (processor->stateRevision.load(), revision);
    EXPECT_EQ (items(), juce::StringArray ("Gone", "Kept")) << "the list is rebuilt only after a save";
}

TEST_F (EditorActionTest, ADialogLeftOpenNeverReachesAClosedEditor)
{
    // "Save" is pressed, but the host closes the editor before the click is handled.
    click ("saveButton");
    // A SafePointer becomes null once the component is deleted, which is how the test sees the
    // dialog go.
    juce::Component::SafePointer<juce::Component> dialog (openDialog());
    ASSERT_NE (dialog, nullptr);
    openDialog()->getTextEditor ("name")->setText ("Late", false);
    openDialog()->triggerButtonClick ("Save");
    // Closes the editor after the click is queued but before the queue runs, so the dialog's
    // result arrives with no editor to receive it.
    closeEditor();
    deliverPendingMessages();

    EXPECT_EQ (dialog, nullptr) << "the dialog went with the editor";
    EXPECT_FALSE (presetsFolder.getChildFile ("Late.zelk").exists());

    // The editor closes while the dialog waits for input.
    openEditor();
    click ("saveButton");
    dialog = openDialog();
    ASSERT_NE (dialog, nullptr);
    closeEditor();
    // The dialog is hidden at once when the editor closes, but it is deleted only once messages
    // are delivered.
    EXPECT_FALSE (dialog->isVisible());
    deliverPendingMessages();
    EXPECT_EQ (dialog, nullptr);
    // Neither dialog is left modal.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

TEST_F (EditorActionTest, CopyButtonsCopyTheirOwnDirection)
{
    setParameter ("namvola", -7.0f);
    setParameter ("namvolb", 2.0f);

    // Each copy button sits in its target's section, so copyAButton writes amp B.
    click ("copyAButton"); // in amp B's section: amp A into amp B
    EXPECT_EQ (parameter ("namvolb").getValue(), parameter ("namvola").getValue());
    EXPECT_NEAR (processor->apvts.getRawParameterValue ("namvolb")->load(), -7.0f, 1e-4f);

    setParameter ("nampanb", 0.5f);
    click ("copyBButton"); // in amp A's section: amp B into amp A
    EXPECT_NEAR (processor->apvts.getRawParameterValue ("nampana")->load(), 0.5f, 1e-4f);
}

// Each choose button opens a file chooser. The test finds the chooser's browser, points it at a
// written model and ends the chooser as if Open were pressed. The model must then load into that
// button's own slot and show on its label.
TEST_F (EditorActionTest, EachChooseButtonLoadsTheChosenFileIntoItsOwnSlot)
{
    struct Case
    {
        const char* button;
        NamStage& slot;
        const char* label;
    };
    const Case cases[] = {
        { "loaderA.chooseButton", processor->namA, "loaderA.statusLabel" },
        { "loaderB.chooseButton", processor->namB, "loaderB.statusLabel" },
        { "colorBlockA.chooseButton", processor->colorA, "colorBlockA.statusLabel" },
        { "colorBlockB.chooseButton", processor->colorB, "colorBlockB.statusLabel" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.button);
        const juce::File model (writeLinear (std::string (c.button) + ".nam", 0.5f));
        click (c.button);

        auto* chooser = dynamic_cast<juce::FileChooserDialogBox*> (
            juce::ModalComponentManager::getInstance()->getModalComponent (0));
        ASSERT_NE (chooser, nullptr) << "a file chooser is open";
        EXPECT_EQ (chooser->getName(), "Select a .nam model");

        juce::FileBrowserComponent* browser = nullptr;
        // Depth-first search of the chooser's children. The search does not descend into a browser
        // it has found, and the last browser met is the one kept.
        std::function<void (juce::Component&)> find = [&] (juce::Component& parent)
        {
            for (auto* child : parent.getChildren())
            {
                if (auto* b = dynamic_cast<juce::FileBrowserComponent*> (child))
                    browser = b;
                else
                    find (*child);
            }
        };
        find (*chooser);
        ASSERT_NE (browser, nullptr);
        browser->setRoot (model.getParentDirectory());
        browser->setFileName (model.getFileName());
        chooser->exitModalState (1); // "Open"
        deliverPendingMessages();

        // Waits for the load to finish before the path is read, then ticks so the status label
        // picks up the new name.
        ASSERT_TRUE (c.slot.waitUntilIdle (rig_test::idleTimeoutMs));
        EXPECT_EQ (c.slot.getCurrentPath(), model.getFullPathName());
        EXPECT_TRUE (c.slot.modelLoaded.load());
        tick();
        EXPECT_EQ (control<juce::Label> (c.label).getText(), model.getFileNameWithoutExtension());
    }
}

} // namespace
