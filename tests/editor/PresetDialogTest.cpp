// The preset save dialog on its own: what reaches the save handler, and that
// the dialog closes in every case, also when the component that opened it is
// gone. The dialog is a top-level window: these tests need a display with a
// window manager (scripts/display.sh).

#include "plugin/editor/PresetSaveDialog.h"

#include "tests/editor/RigFixture.h"

#include <optional>

namespace
{

// Each test gets a fresh dialog and owner component; the dialog opens against the owner, and every
// name it saves collects in saved.
class PresetDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stops before anything is built when no display is set, because the dialog opens a
        // top-level window.
        ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "needs a display: source scripts/display.sh";
        owner = std::make_unique<juce::Component>();
    }

    void TearDown() override
    {
        // Dismissing and then pumping messages closes any dialog a test left open, so no modal
        // window carries into the next test.
        dialog.dismiss();
        rig_test::deliverPendingMessages();
    }

    void open()
    {
        // The handler appends each name, so tests check both what was saved and how many times.
        dialog.open (*owner, [this] (const juce::String& name) { saved.push_back (name); });
        ASSERT_NE (dialog.getWindow(), nullptr);
    }

    // Sets the field without sending a text-change notification.
    void type (const juce::String& text) { dialog.getWindow()->getTextEditor ("name")->setText (text, false); }

    /** Presses a button the way a click does, then lets the modal manager finish. */
    void press (const juce::String& button)
    {
        dialog.getWindow()->triggerButtonClick (button);
        rig_test::deliverPendingMessages();
    }

    PresetSaveDialog dialog;
    std::unique_ptr<juce::Component> owner;
    std::vector<juce::String> saved;
};

TEST_F (PresetDialogTest, OffersTheNameFieldAndTwoButtons)
{
    open();
    auto* window = dialog.getWindow();
    EXPECT_EQ (window->getName(), "Save preset");
    // The field starts with the default name My Rig, which OpeningAgainReplacesTheOpenDialog
    // relies on.
    EXPECT_EQ (window->getTextEditorContents ("name"), "My Rig");
    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_EQ (window->getParentComponent(), nullptr);
    EXPECT_EQ (window->getNumButtons(), 2);


    // Collects the text buttons in child order, so the expected list also checks that Save comes
    // before Cancel.
    juce::StringArray buttons;
    for (auto* child : window->getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child))
            buttons.add (b->getButtonText());
    EXPECT_EQ (buttons, juce::StringArray ("Save", "Cancel"));
}

TEST_F (PresetDialogTest, SaveHandsOverTheTrimmedNameAndCloses)
{
    open();
    type ("  My Rig \t");
    press ("Save");

    EXPECT_EQ (saved, std::vector<juce::String> { "My Rig" });
    EXPECT_EQ (dialog.getWindow(), nullptr) << "the dialog is gone once its callback has run";
    // No modal component remains once the dialog has closed.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

TEST_F (PresetDialogTest, CancelEscapeAndEmptyNamesSaveNothing)
{
    struct Case
    {
        const char* text;
        std::optional<juce::KeyPress> key; // pressed instead of a button
        const char* button;
    };
    // The first two rows close without pressing Save; the last two press Save with a name that
    // trims to nothing, which is treated as no name.
    const Case cases[] = {
        { "Kept", std::nullopt, "Cancel" },
        { "Kept", juce::KeyPress (juce::KeyPress::escapeKey), nullptr },
        { "", std::nullopt, "Save" },
        { "  \t ", std::nullopt, "Save" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("field \"") + c.text + "\" " + (c.button != nullptr ? c.button : "Escape"));
        open();
        type (c.text);
        if (c.key)
        {
            // Calling through juce::Component& still dispatches to the window's own override.
            static_cast<juce::Component&> (*dialog.getWindow()).keyPressed (*c.key);
            rig_test::deliverPendingMessages();
        }
        else
        {
            press (c.button);
        }
        // saved is never cleared between rows, so an empty vector shows that no row saved.
        EXPECT_TRUE (saved.empty());
        EXPECT_EQ (dialog.getWindow(), nullptr);
    }
}

TEST_F (PresetDialogTest, ReturnSaves)
{
    open();
    type ("Lead");
    static_cast<juce::Component&> (*dialog.getWindow()).keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    rig_test::deliverPendingMessages();
    EXPECT_EQ (saved, std::vector<juce::String> { "Lead" });
}

TEST_F (PresetDialogTest, ASaveAfterTheOwnerIsGoneDoesNothing)
{
    open();
    type ("Late");
    dialog.getWindow()->triggerButtonClick ("Save"); // the click is still in the queue...
    owner.reset();                                   // ...when the window that opened the dialog closes
    // The click queued before the owner was destroyed must neither reach the handler nor leave a
    // window behind.
    rig_test::deliverPendingMessages();

    EXPECT_TRUE (saved.empty());
    EXPECT_EQ (dialog.getWindow(), nullptr);
}

TEST_F (PresetDialogTest, DestroyingTheHolderClosesTheDialogUnsaved)
{
    auto holder = std::make_unique<PresetSaveDialog>();
    holder->open (*owner, [this] (const juce::String& name) { saved.push_back (name); });
    // A SafePointer becomes null when the window is deleted, so it can still be checked after the
    // holder is gone.
    juce::Component::SafePointer<juce::Component> window (holder->getWindow());
    ASSERT_NE (window, nullptr);

    holder.reset();
    // Destroying the holder hides the window and ends its modal state at once, but deletion waits
    // until messages are delivered.
    EXPECT_FALSE (window->isVisible());
    EXPECT_FALSE (window->isCurrentlyModal());

    rig_test::deliverPendingMessages();
    EXPECT_EQ (window, nullptr) << "the dialog is destroyed once the modal manager lets go of it";
    EXPECT_TRUE (saved.empty());
}

TEST_F (PresetDialogTest, OpeningAgainReplacesTheOpenDialog)
{
    open();
    juce::Component::SafePointer<juce::Component> first (dialog.getWindow());
    open();
    // Pumping messages lets the replaced window be deleted; the new one starts with the default
    // name again, so Save hands over My Rig.
    rig_test::deliverPendingMessages();
    EXPECT_EQ (first, nullptr);
    ASSERT_NE (dialog.getWindow(), nullptr);
    press ("Save");
    EXPECT_EQ (saved, std::vector<juce::String> { "My Rig" });
}

} // namespace
