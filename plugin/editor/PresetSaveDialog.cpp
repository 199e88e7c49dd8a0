/*
 * Runs the preset-name dialog asynchronously. open builds an AlertWindow whose only owning
 * reference is its modal callback and keeps a weak pointer to it; dismiss and the destructor close
 * it through that weak pointer.
 */
#include "plugin/editor/PresetSaveDialog.h"

PresetSaveDialog::~PresetSaveDialog()
{
    // Closes a dialog that is still open, so it cannot outlive its editor waiting for input.
    dismiss();
}

void PresetSaveDialog::open (juce::Component& owner, SaveHandler onSave)
{
    dismiss();

    // The shared_ptr is copied into the callback, which becomes the sole owner once this function
    // returns.
    auto dialog = std::make_shared<juce::AlertWindow> ("Save preset", "Name this rig:",
                                                       juce::MessageBoxIconType::NoIcon, nullptr);
    dialog->addTextEditor ("name", "My Rig", {}, false);
    dialog->addButton ("Save", saveResult, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton ("Cancel", cancelResult, juce::KeyPress (juce::KeyPress::escapeKey));

    // A weak reference, so this object can reach the dialog without keeping it alive.
    window = dialog;

    auto callback = [dialog, safeOwner = juce::Component::SafePointer<juce::Component> (&owner),
                     handler = std::move (onSave)] (int result)
    {
        // safeOwner becomes null once the opening component is deleted, so a late Save does
        // nothing.
        if (result == saveResult && safeOwner != nullptr && handler != nullptr)
        {
            const auto name = dialog->getTextEditorContents ("name").trim();
            if (name.isNotEmpty())
                handler (name);
        }

        dialog->exitModalState (result);
        dialog->setVisible (false);
    };

    // The modal manager keeps the callback, and through it the dialog, until
    // the dialog has been closed and the callback has run.
    dialog->enterModalState (true, juce::ModalCallbackFunction::create (std::move (callback)), false);
}

void PresetSaveDialog::dismiss()
{
    if (auto dialog = window.lock())
    {
        // Ends the modal state with cancelResult, so the callback takes its cancel path and saves
        // nothing.
        dialog->exitModalState (cancelResult);
        dialog->setVisible (false);
    }
    window.reset();
}

juce::AlertWindow* PresetSaveDialog::getWindow() const
{
    // The temporary shared_ptr goes at the end of this statement; the callback's copy keeps the
    // window alive, and an expired pointer gives null.
    return window.lock().get();
}
