#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "plugin/processor/ParameterLayout.h"
#include "tests/editor/EditorTestAccess.h"

namespace
{

struct Binding
{
    std::string control;
    std::string parameterId;
};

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
    return param.getValue() < 0.5f ? 0.8f : 0.2f;
}

//==============================================================================
TEST (EditorBinding, EveryParameterHasAControl)
{
    std::set<std::string> bound, all;
    for (const auto& b : bindings())
        EXPECT_TRUE (bound.insert (b.parameterId).second) << b.parameterId << " bound twice";
    for (const auto* id : zelk::params::allIds)
        all.insert (id);
    EXPECT_EQ (bound, all);
}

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
            slider->setValue (param->convertFrom0to1 (otherNormalised (*param)), juce::sendNotificationSync);
            expectedRaw = (float) slider->getValue();
            // The slider takes its range from the parameter.
            EXPECT_DOUBLE_EQ (slider->getMinimum(), param->getNormalisableRange().start);
            EXPECT_DOUBLE_EQ (slider->getMaximum(), param->getNormalisableRange().end);
        }
        else if (auto* button = dynamic_cast<juce::ToggleButton*> (&control))
        {
            const bool on = ! button->getToggleState();
            button->setToggleState (on, juce::sendNotificationSync);
            expectedRaw = on ? 1.0f : 0.0f;
        }
        else if (auto* box = dynamic_cast<juce::ComboBox*> (&control))
        {
            const int index = box->getSelectedItemIndex() == 0 ? box->getNumItems() - 1 : 0;
            box->setSelectedItemIndex (index, juce::sendNotificationSync);
            expectedRaw = param->convertFrom0to1 ((float) index / (float) (box->getNumItems() - 1));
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

TEST (EditorBinding, EveryParameterChangeShowsOnItsControl)
{
    EditorFixture f;
    for (const auto& [name, parameterId] : bindings())
    {
        SCOPED_TRACE (name + " <- " + parameterId);
        auto& control = (*f.access)[name];
        auto* param = f.processor.apvts.getParameter (parameterId);
        ASSERT_NE (param, nullptr);

        param->setValueNotifyingHost (otherNormalised (*param));
        const float raw = f.processor.apvts.getRawParameterValue (parameterId)->load();

        if (auto* slider = dynamic_cast<juce::Slider*> (&control))
            EXPECT_NEAR (slider->getValue(), raw, 1e-4 * param->getNormalisableRange().getRange().getLength());
        else if (auto* button = dynamic_cast<juce::ToggleButton*> (&control))
            EXPECT_EQ (button->getToggleState(), raw > 0.5f);
        else if (auto* box = dynamic_cast<juce::ComboBox*> (&control))
            EXPECT_EQ (box->getSelectedItemIndex(),
                       juce::roundToInt (param->getValue() * (float) (box->getNumItems() - 1)));
        else
            ADD_FAILURE() << "not a bindable control";
    }
}

TEST (EditorBinding, ControlsShowTheStateTheyOpenWith)
{
    // An editor made after a state change starts from that state, not from defaults.
    EditorFixture f;
    f.close();
    auto* instrument = f.processor.apvts.getParameter ("tuner_instrument");
    auto* decay = f.processor.apvts.getParameter ("decay");
    instrument->setValueNotifyingHost (1.0f);
    decay->setValueNotifyingHost (0.25f);
    f.open();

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
        EXPECT_EQ (label.getFont().getTypefaceName(), monoFont (13.0f).getTypefaceName()) << name;
    }
    EXPECT_EQ ((*f.access)["colorBlockA.ampHeading"].findColour (juce::Label::textColourId), Palette::accent);
}

} // namespace
