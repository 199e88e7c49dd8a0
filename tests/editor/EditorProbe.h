#pragma once

// An editor on a processor of the test's own (see RigFixture), with its
// controls by name (EditorTestAccess) and the few private parts that only
// painting reads.

#include "plugin/editor/LumbraRigAudioProcessorEditor.h"

#include "tests/editor/EditorTestAccess.h"
#include "tests/editor/RigFixture.h"

struct EditorProbe
{
    static void showReading (LumbraRigAudioProcessorEditor& e, const TunerSnapshot& s) { e.shownSnapshot = s; }
    static const TunerSnapshot& shownReading (const LumbraRigAudioProcessorEditor& e) { return e.shownSnapshot; }
};

namespace rig_test
{

class EditorRig : public RigFixture
{
protected:
    void SetUp() override
    {
        RigFixture::SetUp();
        openEditor();
    }

    void TearDown() override
    {
        closeEditor();
        deliverPendingMessages();
        RigFixture::TearDown();
    }

    void openEditor()
    {
        editor = std::make_unique<LumbraRigAudioProcessorEditor> (*processor);
        access = std::make_unique<EditorTestAccess> (*editor);
    }

    void closeEditor()
    {
        access.reset();
        editor.reset();
    }

    template <typename Control>
    Control& control (const std::string& name) const
    {
        auto* c = dynamic_cast<Control*> (&(*access)[name]);
        if (c == nullptr)
            throw std::runtime_error (name + " is not of the type asked for");
        return *c;
    }

    void tick() { editor->timerCallback(); }

    /** Clicks a button as a user does: the click is delivered through the message queue. */
    void click (const std::string& name)
    {
        control<juce::Button> (name).triggerClick();
        deliverPendingMessages();
    }

    void setParameter (const char* paramId, float value) const
    {
        auto& p = parameter (paramId);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    std::unique_ptr<LumbraRigAudioProcessorEditor> editor;
    std::unique_ptr<EditorTestAccess> access;
};

} // namespace rig_test
