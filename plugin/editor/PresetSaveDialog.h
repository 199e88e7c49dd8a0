#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/**
    The "Save preset" dialog: asks for a name ("Name this rig:", starting as
    "My Rig") with the buttons "Save" (Return) and "Cancel" (Escape).

    The dialog is a top-level AlertWindow of its own, modal while open. It is
    owned by its result callback alone, so it lives until JUCE's modal manager
    has run and released that callback. The callback holds only a safe pointer
    to the component that opened it: once that component is gone, a late
    "Save" saves nothing. Destroying this object (the editor's member) closes
    an open dialog as if cancelled.

    Message thread only.
*/
class PresetSaveDialog
{
public:
    /** Receives the name typed, trimmed of white space at both ends and never empty. */
    using SaveHandler = std::function<void (const juce::String& name)>;

    PresetSaveDialog() = default;
    ~PresetSaveDialog();

    /** Opens the dialog and returns at once; a dialog of this object still open
        is closed first. After "Save" with a name that is not empty once
        trimmed, onSave receives that name, provided owner still exists. Every
        result closes the dialog. */
    void open (juce::Component& owner, SaveHandler onSave);

    /** Closes an open dialog as after "Cancel": nothing is saved. */
    void dismiss();

    /** The open dialog, or null when none is open. */
    juce::AlertWindow* getWindow() const;

    /** The result codes of the two buttons. */
    static constexpr int saveResult = 1;
    static constexpr int cancelResult = 0;

private:
    std::weak_ptr<juce::AlertWindow> window;

    JUCE_DECLARE_NON_COPYABLE (PresetSaveDialog)
};
