/*
 * Tests the wiring between the editor's named controls and the plugin's parameters. The bindings
 * table maps each control path to one parameter id and drives most of the tests. The editor
 * fixture's access map finds a control by its path. rawValues snapshots every parameter's
 * denormalised value, and showsItsParameter checks by control type whether a slider, toggle or
 * combo box shows its parameter. The tests cover both directions of the binding: a control edit
 * reaches only its own parameter, in host gestures, while a parameter change reaches its control
 * only at the editor's timer tick, without allocating or posting from the audio thread.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "plugin/processor/ParameterLayout.h"
#include "tests/editor/EditorTestAccess.h"
#include "tests/engine/AllocationCounter.h"
#include "tests/editor/RigFixture.h"

namespace
{

// The control field is a dotted path into the editor's access map, and the parameter id is one of
// zelk::params::allIds.
struct Binding
{
    std::string control;
    std::string parameterId;
};

// Built once, on first call. Its order is relied on, since the audio-thread test reports a control
// by its index in this table.
const std::vector<Binding>& bindings()
{
    static const std::vector<Binding> table {
        { "outSlider", "main_out" },
        { "tunerOnButton", "tuner_on" },
        { "muteButton", "tuner_mute" },
        { "a4Knob.slider", "tuner_a4ref" },
        { "responseKnob.slider", "tuner_response" },
        { "inputGateKnob.slider", "tuner_gate" },
        { "transposeSlider", "tuner_transpose" },
        { "instrumentBox", "tuner_instrument" },
        { "noteLabelBox", "tuner_notelabel" },
        { "loaderA.onButton", "namona" },
        { "loaderA.levelSlider", "namvola" },
        { "loaderA.panSlider", "nampana" },
        { "loaderB.onButton", "namonb" },
        { "loaderB.levelSlider", "namvolb" },
        { "loaderB.panSlider", "nampanb" },
        { "colorBlockA.onButton", "ampa_fuzz_on" },
        { "colorBlockA.postGateKnob.slider", "ampa_fuzz_gate" },
        { "colorBlockA.levelKnob.slider", "ampa_fuzz_level" },
        { "colorBlockA.mixKnob.slider", "ampa_fuzz_mix" },
        { "colorBlockA.preGateKnob.slider", "ampa_pregate" },
        { "colorBlockA.preGateHardButton", "ampa_pregate_hard" },
        { "colorBlockA.postGateHardButton", "ampa_gate_hard" },
        { "colorBlockB.onButton", "ampb_fuzz_on" },
        { "colorBlockB.postGateKnob.slider", "ampb_fuzz_gate" },
        { "colorBlockB.levelKnob.slider", "ampb_fuzz_level" },
        { "colorBlockB.mixKnob.slider", "ampb_fuzz_mix" },
        { "colorBlockB.preGateKnob.slider", "ampb_pregate" },
        { "colorBlockB.preGateHardButton", "ampb_pregate_hard" },
        { "colorBlockB.postGateHardButton", "ampb_gate_hard" },
        { "springOnButton", "springon" },
        { "amountKnob.slider", "mix" },
        { "decayKnob.slider", "decay" },
        { "dispersionKnob.slider", "dispersion" },
        { "boingKnob.slider", "drive" },
        { "springGateKnob.slider", "springgate" },
    };
    return table;
}

// Reads through the apvts atomic pointers, so the values are denormalised; an id the apvts lacks
// would be dereferenced as null.
std::map<std::string, float> rawValues (LumbraRigAudioProcessor& p)
{
    std::map<std::string, float> values;
    for (const auto* id : zelk::params::allIds)
        values[id] = p.apvts.getRawParameterValue (id)->load();
    return values;
}

// A normalised value away from the current one.
float otherNormalised (juce::RangedAudioParameter& param)
{
    // Moves a value at least 0.3 away: 0.0 gives 0.8, 0.49 gives 0.8 and 1.0 gives 0.2. A stepped
    // parameter may still snap the value it keeps.
    return param.getValue() < 0.5f ? 0.8f : 0.2f;
}

// Whether a bound control shows its parameter's current value.
testing::AssertionResult showsItsParameter (juce::Component& control, juce::RangedAudioParameter& param)
{
    const float normalised = param.getValue();
    const float raw = param.convertFrom0to1 (normalised);

    if (auto* slider = dynamic_cast<juce::Slider*> (&control))
    {
        // The tolerance scales with the range, so a range of length 100 allows a difference of
        // 0.01.
        if (std::abs (slider->getValue() - raw) <= 1e-4 * param.getNormalisableRange().getRange().getLength())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "slider at " << slider->getValue() << ", parameter at " << raw;
    }
    if (auto* button = dynamic_cast<juce::ToggleButton*> (&control))
    {
        // A toggle counts as on exactly when the normalised value is at least 0.5.
        if (button->getToggleState() == (normalised >= 0.5f))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "button " << (button->getToggleState() ? "on" : "off")
                                           << ", parameter at " << normalised;
    }
    if (auto* box = dynamic_cast<juce::ComboBox*> (&control))
    {
        // Assumes the items are spread evenly over 0 to 1. With three items, 0.2 rounds to item 0,
        // 0.5 to item 1 and 0.8 to item 2.
        const int index = juce::roundToInt (normalised * (float) (box->getNumItems() - 1));
        if (box->getSelectedItemIndex() == index)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "item " << box->getSelectedItemIndex() << " selected, parameter at item "
                                           << index;
    }
    return testing::AssertionFailure() << "not a bindable control";
}

// What a host hears of a processor's parameters, in order: "begin <id>",
// "change <id>", "end <id>", with repeats of one entry kept once.
struct HostLog : juce::AudioProcessorListener
{
    // Registers itself on construction and removes itself on destruction, so it must not outlive
    // the processor.
    explicit HostLog (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostLog() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { note ("change", index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { note ("begin", index); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { note ("end", index); }

    void note (const juce::String& what, int index)
    {
        // Falls back to the parameter's index when the parameter has no id.
        auto* p = dynamic_cast<juce::AudioProcessorParameterWithID*> (processor.getParameters()[index]);
        const auto entry = what + " " + (p != nullptr ? p->paramID : juce::String (index));
        // Only consecutive repeats are dropped, so a drag's many value changes log as one "change
        // decay" while begin and end stay separate.
        if (entries.isEmpty() || entries.strings.getLast() != entry)
            entries.add (entry);
    }

    juce::AudioProcessor& processor;
    juce::StringArray entries;
};

// A left-button event pressed at downPosition and now at position. The last argument marks it as a
// drag whenever the two points differ.
juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> position, juce::Point<float> downPosition)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys::leftButtonModifier,
             1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, downPosition, now, 1, position != downPosition };
}

//==============================================================================
TEST (EditorBinding, EveryParameterHasAControl)
{
    // The set's insert reports false for an id it already holds, which catches a parameter bound
    // twice.
    std::set<std::string> bound, all;
    for (const auto& b : bindings())
        EXPECT_TRUE (bound.insert (b.parameterId).second) << b.parameterId << " bound twice";
    for (const auto* id : zelk::params::allIds)
        all.insert (id);
    // Equal sets mean no parameter lacks a control and no binding names an unknown id.
    EXPECT_EQ (bound, all);
}

// Each control is driven with a synchronous notification, and afterwards exactly one raw value may
// have changed.
TEST (EditorBinding, EachControlChangesItsOwnParameterOnly)
{
    EditorFixture f;
    for (const auto& [name, parameterId] : bindings())
    {
        SCOPED_TRACE (name + " -> " + parameterId);
        auto& control = (*f.access)[name];
        auto* param = f.processor.apvts.getParameter (parameterId);
        ASSERT_NE (param, nullptr);
        const auto before = rawValues (f.processor);
        float expectedRaw = 0.0f;

        if (auto* slider = dynamic_cast<juce::Slider*> (&control))
        {
            // The expected value is read back from the slider, since the slider may snap the value
            // to its interval.
            slider->setValue (param->convertFrom0to1 (otherNormalised (*param)), juce::sendNotificationSync);
            expectedRaw = (float) slider->getValue();
            // The slider takes its range, its texts and its double-click value
            // (the default) from the parameter.
            EXPECT_DOUBLE_EQ (slider->getMinimum(), param->getNormalisableRange().start);
            EXPECT_DOUBLE_EQ (slider->getMaximum(), param->getNormalisableRange().end);
            EXPECT_EQ (slider->getTextFromValue (expectedRaw), param->getText (param->convertTo0to1 (expectedRaw), 0));
            EXPECT_NEAR (slider->getValueFromText (slider->getTextFromValue (expectedRaw)), expectedRaw,
                         0.01 * param->getNormalisableRange().getRange().getLength());
            EXPECT_DOUBLE_EQ (slider->getDoubleClickReturnValue(), param->convertFrom0to1 (param->getDefaultValue()));
        }
        else if (auto* button = dynamic_cast<juce::ToggleButton*> (&control))
        {
            const bool on = ! button->getToggleState();
            button->setToggleState (on, juce::sendNotificationSync);
            expectedRaw = on ? 1.0f : 0.0f;
        }
        else if (auto* box = dynamic_cast<juce::ComboBox*> (&control))
        {
            // Picks the last item unless the last is already selected. For example, with three
            // items and item 0 selected it picks item 2, whose normalised value is 2 / 2 = 1.0.
            const int index = box->getSelectedItemIndex() == 0 ? box->getNumItems() - 1 : 0;
            box->setSelectedItemIndex (index, juce::sendNotificationSync);
            expectedRaw = param->convertFrom0to1 ((float) index / (float) (box->getNumItems() - 1));
            // One item per parameter step, which the index-to-normalised mapping above depends on.
            EXPECT_EQ (box->getNumItems(), param->getNumSteps());
        }
        else
        {
            ADD_FAILURE() << "not a bindable control";
            continue;
        }

        const auto after = rawValues (f.processor);
        EXPECT_NE (after.at (parameterId), before.at (parameterId));
        EXPECT_NEAR (after.at (parameterId), expectedRaw, 1e-4f * param->getNormalisableRange().getRange().getLength());
        for (const auto& [id, value] : after)
            if (id != parameterId)
                EXPECT_EQ (value, before.at (id)) << id << " changed too";
    }
}

// With the timer stopped, controls change only at the explicit timerCallback, so each check proves
// the tick alone carried the new value.
TEST (EditorBinding, EveryParameterChangeShowsOnItsControlAtTheNextTick)
{
    EditorFixture f;
    f.access->stopTimer();
    for (const auto& [name, parameterId] : bindings())
    {
        SCOPED_TRACE (name + " <- " + parameterId);
        auto& control = (*f.access)[name];
        auto* param = f.processor.apvts.getParameter (parameterId);
        ASSERT_NE (param, nullptr);

        param->setValueNotifyingHost (otherNormalised (*param));
        f.editor->timerCallback();
        EXPECT_TRUE (showsItsParameter (control, *param));
    }
}

TEST (EditorBinding, AutomationOnTheAudioThreadNeitherAllocatesNorPostsAMessage)
{
    // Hosts deliver automation inside their process call. There, a change of a
    // parameter that a control shows must not allocate or post a message (on
    // Linux a post takes the queue's lock and writes to a socket): the control
    // follows at the editor's next tick, on the message thread.
    EditorFixture f;
    // Stopped, so that a timer tick during message delivery cannot update the controls before the
    // check that they still show the old values.
    f.access->stopTimer();

    std::vector<std::pair<juce::Component*, juce::RangedAudioParameter*>> bound;
    std::vector<float> targets;
    for (const auto& [name, parameterId] : bindings())
    {
        auto* param = f.processor.apvts.getParameter (parameterId);
        ASSERT_NE (param, nullptr) << parameterId;
        bound.emplace_back (&(*f.access)[name], param);
        targets.push_back (otherNormalised (*param));
    }

    // Starts at -1, so a thread body that never ran fails the check. join() makes the thread's
    // write visible before it is read.
    long allocations = -1;
    std::thread audio ([&]
    {
        // Counts only while this object lives on the audio thread, which covers just the
        // automation writes.
        zelk_test::AllocationCounter counter;
        for (size_t i = 0; i < bound.size(); ++i)
            bound[i].second->setValueNotifyingHost (targets[i]);
        allocations = counter.count();
    });
    audio.join();
    EXPECT_EQ (allocations, 0) << "allocations on the audio thread";

    // Anything posted from the audio thread would be delivered here.
    zelk_test::deliverPendingMessages();
    // otherNormalised made every target differ from the shown value, so a control that already
    // matches could only have been updated by a delivered message.
    for (size_t i = 0; i < bound.size(); ++i)
        EXPECT_FALSE (showsItsParameter (*bound[i].first, *bound[i].second))
            << bindings()[i].control << " changed before the editor's timer ticked";

    f.editor->timerCallback();
    for (size_t i = 0; i < bound.size(); ++i)
        EXPECT_TRUE (showsItsParameter (*bound[i].first, *bound[i].second)) << bindings()[i].control;
}

TEST (EditorBinding, EditsReachTheHostInGestures)
{
    EditorFixture f;
    f.access->stopTimer();
    HostLog log (f.processor);
    const auto expectLog = [&log] (const juce::StringArray& expected, const char* what)
    {
        EXPECT_EQ (log.entries.joinIntoString (", "), expected.joinIntoString (", ")) << what;
        log.entries.clear();
    };

    // A drag is one gesture, however many steps it changes the value by.
    auto& decay = dynamic_cast<juce::Slider&> ((*f.access)["decayKnob.slider"]);
    const auto centre = decay.getLocalBounds().getCentre().toFloat();
    const double start = decay.getValue();
    // A 40-pixel upward drag raises the value. The HostLog merges the many change calls, leaving
    // one entry between begin and end.
    decay.mouseDown (mouseAt (decay, centre, centre));
    decay.mouseDrag (mouseAt (decay, centre.translated (0.0f, -20.0f), centre));
    decay.mouseDrag (mouseAt (decay, centre.translated (0.0f, -40.0f), centre));
    decay.mouseUp (mouseAt (decay, centre.translated (0.0f, -40.0f), centre));
    EXPECT_GT (decay.getValue(), start);
    EXPECT_FLOAT_EQ (f.processor.apvts.getRawParameterValue ("decay")->load(), (float) decay.getValue());
    expectLog ({ "begin decay", "change decay", "end decay" }, "slider drag");

    // A click and a new item are a gesture each.
    auto& springOn = dynamic_cast<juce::Button&> ((*f.access)["springOnButton"]);
    springOn.triggerClick();
    // triggerClick is handled through the message queue, so the click only takes effect once
    // messages are delivered.
    zelk_test::deliverPendingMessages();
    expectLog ({ "begin springon", "change springon", "end springon" }, "button click");

    auto& noteLabels = dynamic_cast<juce::ComboBox&> ((*f.access)["noteLabelBox"]);
    // 1 - index flips between the box's two items.
    noteLabels.setSelectedItemIndex (1 - noteLabels.getSelectedItemIndex(), juce::sendNotificationSync);
    expectLog ({ "begin tuner_notelabel", "change tuner_notelabel", "end tuner_notelabel" }, "combo box item");

    // A control that follows its parameter writes nothing back.
    const std::pair<const char*, float> automated[] = { { "decay", 0.123457f }, { "springon", 0.0f },
                                                        { "tuner_notelabel", 0.0f }, { "tuner_transpose", 0.3001f } };
    for (const auto& [parameterId, value] : automated)
        f.processor.apvts.getParameter (parameterId)->setValueNotifyingHost (value);
    // The automated values are in place before the tick, so any write-back by a control during the
    // tick would change this snapshot or add a log entry.
    const auto before = rawValues (f.processor);
    log.entries.clear();
    f.editor->timerCallback();
    expectLog ({}, "timer tick");
    EXPECT_EQ (rawValues (f.processor), before);
}

TEST (EditorBinding, ControlsShowTheStateTheyOpenWith)
{
    // An editor made after a state change starts from that state, not from defaults.
    EditorFixture f;
    // Closing first means the changes below are made with no editor open, and the new editor has
    // to read them when it opens.
    f.close();
    auto* instrument = f.processor.apvts.getParameter ("tuner_instrument");
    auto* decay = f.processor.apvts.getParameter ("decay");
    instrument->setValueNotifyingHost (1.0f);
    decay->setValueNotifyingHost (0.25f);
    f.open();

    // A normalised 1.0 selects the last of the three instrument items.
    EXPECT_EQ (dynamic_cast<juce::ComboBox&> ((*f.access)["instrumentBox"]).getText(), "Wide");
    EXPECT_NEAR (dynamic_cast<juce::Slider&> ((*f.access)["decayKnob.slider"]).getValue(),
                 decay->convertFrom0to1 (decay->getValue()), 1e-4);
}

TEST (EditorControls, TextsAndItems)
{
    EditorFixture f;
    const auto textOf = [&f] (const std::string& name) -> juce::String
    {
        auto& c = (*f.access)[name];
        if (auto* label = dynamic_cast<juce::Label*> (&c))
            return label->getText();
        if (auto* button = dynamic_cast<juce::Button*> (&c))
            return button->getButtonText();
        return "?";
    };
    const std::pair<std::string, const char*> texts[] = {
        { "presetLabel", "PRESET" }, { "saveButton", "Save" }, { "outLabel", "OUT" },
        { "tunerOnButton", "On" }, { "muteButton", "Mute" }, { "a4Knob.label", "Reference A4" },
        { "responseKnob.label", "Response" }, { "inputGateKnob.label", "Input Gate" },
        { "transposeLabel", "Transpose" }, { "instrumentLabel", "Instrument" }, { "noteLabelLabel", "Labels" },
        { "loaderA.onButton", "On" }, { "loaderA.chooseButton", "Choose .nam" }, { "loaderB.levelLabel", "Level" },
        { "loaderB.panLabel", "Pan" }, { "colorBlockA.onButton", "Color" }, { "colorBlockA.ampHeading", "Amp" },
        { "colorBlockB.colorHeading", "Color" }, { "colorBlockB.chooseButton", "Choose .nam" },
        { "colorBlockA.preGateKnob.label", "Pre Gate" }, { "colorBlockA.postGateKnob.label", "Post Gate" },
        { "colorBlockB.levelKnob.label", "Col Level" }, { "colorBlockB.mixKnob.label", "Col Mix" },
        { "colorBlockB.preGateHardButton", "Hard" }, { "colorBlockA.postGateHardButton", "Hard" },
        { "copyBButton", "Copy B" }, { "copyAButton", "Copy A" }, { "springOnButton", "On" },
        { "amountKnob.label", "Amount" }, { "decayKnob.label", "Decay" }, { "dispersionKnob.label", "Dispersion" },
        { "boingKnob.label", "Boing" }, { "springGateKnob.label", "Gate" },
    };
    for (const auto& [name, text] : texts)
        EXPECT_EQ (textOf (name), juce::String (text)) << name;

    const auto items = [&f] (const std::string& name)
    {
        auto& box = dynamic_cast<juce::ComboBox&> ((*f.access)[name]);
        juce::StringArray out;
        for (int i = 0; i < box.getNumItems(); ++i)
            out.add (juce::String (box.getItemId (i)) + ":" + box.getItemText (i));
        return out.joinIntoString (",");
    };
    EXPECT_EQ (items ("instrumentBox"), "1:Guitar,2:Bass,3:Wide");
    EXPECT_EQ (items ("noteLabelBox"), "1:Sharps,2:Flats");
    EXPECT_EQ (dynamic_cast<juce::ComboBox&> ((*f.access)["presetBox"]).getTextWhenNothingSelected(), "Presets");

    // The status labels of the four slots read in the monospaced font, the
    // section headings in the accent colour.
    for (const auto* name : { "loaderA.statusLabel", "loaderB.statusLabel", "colorBlockA.statusLabel",
                              "colorBlockB.statusLabel" })
    {
        auto& label = dynamic_cast<juce::Label&> ((*f.access)[name]);
        // Compares only typeface names, so the font size is not part of the check.
        EXPECT_EQ (label.getFont().getTypefaceName(), monoFont (13.0f).getTypefaceName()) << name;
    }
    EXPECT_EQ ((*f.access)["colorBlockA.ampHeading"].findColour (juce::Label::textColourId), Palette::accent);
}

} // namespace
