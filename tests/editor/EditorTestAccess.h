/*
 * Gives tests reach into an editor's private members by readable names, and builds editors the way
 * a host does. EditorTestAccess fills a name-to-component map once, in its constructor, and
 * expands each composite control (knob, loader, colour block) into dotted child names; operator[]
 * then looks names up in that map. It holds the editor by reference and keeps raw pointers into
 * it, so it must be destroyed before the editor, which is why close() resets it first.
 * HostEditorDeleter and HostEditor tell the processor before deleting an editor, and EditorFixture
 * uses them to open and close an editor that the processor itself created.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "plugin/editor/LumbraRigAudioProcessorEditor.h"

// Reaches the editor's controls by readable names ("colorBlockA.preGateKnob.slider")
// so that tables of expectations can name them.
struct EditorTestAccess
{
    using Editor = LumbraRigAudioProcessorEditor;

    // Each control is registered once here; the map then stays fixed for the lifetime of this
    // object, so it reflects the editor's members as they were at construction.
    explicit EditorTestAccess (Editor& e) : editor (e)
    {
        add ("presetLabel", e.presetLabel);
        add ("presetBox", e.presetBox);
        add ("saveButton", e.saveButton);
        add ("outSlider", e.outSlider);
        add ("outLabel", e.outLabel);
        add ("strobeView", e.strobeView);
        add ("tunerOnButton", e.tunerOnButton);
        add ("muteButton", e.muteButton);
        // A knob is not registered under its own name but as two entries, "<name>.slider" and
        // "<name>.label", so asking for "a4Knob" itself throws.
        addKnob ("a4Knob", e.a4Knob);
        addKnob ("responseKnob", e.responseKnob);
        addKnob ("inputGateKnob", e.inputGateKnob);
        add ("transposeSlider", e.transposeSlider);
        add ("transposeLabel", e.transposeLabel);
        add ("instrumentBox", e.instrumentBox);
        add ("instrumentLabel", e.instrumentLabel);
        add ("noteLabelBox", e.noteLabelBox);
        add ("noteLabelLabel", e.noteLabelLabel);
        addLoader ("loaderA", e.loaderA);
        addLoader ("loaderB", e.loaderB);
        // Colour blocks nest knob names under their own, which gives three-part names such as
        // "colorBlockB.levelKnob.label".
        addColorBlock ("colorBlockA", e.colorBlockA);
        addColorBlock ("colorBlockB", e.colorBlockB);
        add ("copyBButton", e.copyBButton);
        add ("copyAButton", e.copyAButton);
        add ("springOnButton", e.springOnButton);
        addKnob ("amountKnob", e.amountKnob);
        addKnob ("decayKnob", e.decayKnob);
        addKnob ("dispersionKnob", e.dispersionKnob);
        addKnob ("boingKnob", e.boingKnob);
        addKnob ("springGateKnob", e.springGateKnob);
        add ("springGateLed", e.springGateLed);
    }

    // Lookup is by exact name. An unknown name throws std::out_of_range instead of inserting a
    // null entry, as std::map::operator[] would, so a misspelt name in a test table fails with
    // that name in the message.
    juce::Component& operator[] (const std::string& name) const
    {
        const auto it = controls.find (name);
        if (it == controls.end())
            throw std::out_of_range ("no control named " + name);
        return *it->second;
    }

    // Returns the editor's own content member by reference, not a copy.
    juce::Component& content() const { return editor.content; }

    /** Stops the editor's 16 ms timer, so that it ticks only when a test calls timerCallback. */
    void stopTimer() const { editor.stopTimer(); }

    // The rectangles are copied at the moment of the call, so a map taken before a resize keeps
    // the old bounds.
    std::map<std::string, juce::Rectangle<int>> areas() const
    {
        return { { "tunerArea", editor.tunerArea },  { "ampAArea", editor.ampAArea },
                 { "ampBArea", editor.ampBArea },    { "springArea", editor.springArea },
                 { "noteArea", editor.noteArea },    { "centsMeterArea", editor.centsMeterArea } };
    }

    // Held by reference, so this object must not outlive the editor.
    Editor& editor;
    // Non-owning pointers into the editor's members; they dangle once the editor is destroyed.
    std::map<std::string, juce::Component*> controls;

private:
    // Plain assignment, so registering a name a second time replaces the earlier component without
    // any warning.
    void add (const std::string& name, juce::Component& c) { controls[name] = &c; }

    void addKnob (const std::string& name, Editor::Knob& k)
    {
        add (name + ".slider", k.slider);
        add (name + ".label", k.label);
    }

    void addLoader (const std::string& name, Editor::Loader& l)
    {
        add (name + ".onButton", l.onButton);
        add (name + ".chooseButton", l.chooseButton);
        add (name + ".statusLabel", l.statusLabel);
        add (name + ".levelSlider", l.levelSlider);
        add (name + ".levelLabel", l.levelLabel);
        add (name + ".panSlider", l.panSlider);
        add (name + ".panLabel", l.panLabel);
    }

    void addColorBlock (const std::string& name, Editor::ColorBlock& b)
    {
        add (name + ".onButton", b.onButton);
        add (name + ".ampHeading", b.ampHeading);
        add (name + ".colorHeading", b.colorHeading);
        add (name + ".chooseButton", b.chooseButton);
        add (name + ".statusLabel", b.statusLabel);
        addKnob (name + ".postGateKnob", b.postGateKnob);
        addKnob (name + ".levelKnob", b.levelKnob);
        addKnob (name + ".mixKnob", b.mixKnob);
        add (name + ".postGateLed", b.postGateLed);
        addKnob (name + ".preGateKnob", b.preGateKnob);
        add (name + ".preGateLed", b.preGateLed);
        add (name + ".preGateHardButton", b.preGateHardButton);
        add (name + ".postGateHardButton", b.postGateHardButton);
    }
};

// Deletes an editor the way a host's wrapper does: the processor is told first.
struct HostEditorDeleter
{
    // The order matters: the processor gets the still-valid pointer first, so JUCE can clear its
    // record of the active editor, and a later createEditorIfNeeded makes a fresh editor instead
    // of returning a deleted one.
    void operator() (juce::AudioProcessorEditor* editor) const
    {
        editor->processor.editorBeingDeleted (editor);
        delete editor;
    }
};

// Defaults to the base editor type; EditorFixture instantiates it with the concrete editor, so its
// members are reached without a cast.
template <typename EditorType = juce::AudioProcessorEditor>
using HostEditor = std::unique_ptr<EditorType, HostEditorDeleter>;

// A processor with its editor made the way a host makes it.
struct EditorFixture
{
    // Construction opens an editor and destruction closes it, so each fixture starts with a live
    // editor and leaves none behind.
    EditorFixture() { open(); }
    ~EditorFixture() { close(); }

    void open()
    {
        // createEditorIfNeeded returns the processor's current editor if it has one, and otherwise
        // creates it. The dynamic_cast turns any other editor type into null, which the check
        // below catches.
        editor.reset (dynamic_cast<LumbraRigAudioProcessorEditor*> (processor.createEditorIfNeeded()));
        if (editor == nullptr)
            throw std::runtime_error ("the processor made no LumbraRigAudioProcessorEditor");
        // Built only after the null check, so it never binds to a missing editor.
        access = std::make_unique<EditorTestAccess> (*editor);
    }

    void close()
    {
        // Access is reset first because it holds a reference and pointers into the editor that is
        // about to be deleted.
        access.reset();
        editor.reset();
    }

    // Members are destroyed in reverse order of declaration, so access and editor go before the
    // processor they depend on; the destructor's close() has already emptied both by then.
    LumbraRigAudioProcessor processor;
    HostEditor<LumbraRigAudioProcessorEditor> editor;
    std::unique_ptr<EditorTestAccess> access;
};
