/*
 * Checks the parameter layout that a test host builds into its value tree against a hand-written
 * table. The table gives each parameter's position, ID, name, type, range, step and default, and
 * the tests also cover the text shown for values, how typed text reads back, the default preset,
 * ID uniqueness, and that on/off switches hold exactly 0 or 1. The fixture's helpers look a
 * parameter up by ID and convert between real units and the 0..1 normalised form that getText and
 * getValueForText work in. Because of that, every case can be written in dB, Hz, percent or
 * semitones.
 */
#include "plugin/processor/ParameterLayout.h"
#include "tests/support/ParameterHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace
{
namespace p = zelk::params;

class ParameterLayoutTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, so JUCE is initialised before the host creates its
    // parameters and is torn down after them.
    juce::ScopedJuceInitialiser_GUI juce;
    zelk_test::ParameterHost host;

    // Throws instead of returning null, so a mistyped ID stops the test with the ID in the message
    // rather than dereferencing null.
    juce::RangedAudioParameter& param(const char* id)
    {
        auto* parameter = host.apvts.getParameter(id);
        if (parameter == nullptr)
            throw std::runtime_error(std::string("no parameter ") + id);
        return *parameter;
    }

    // getText takes a normalised value, so the real value is mapped into 0..1 first; 100 is the
    // longest text allowed.
    std::string textOf(const char* id, float value)
    {
        auto& parameter = param(id);
        return parameter.getText(parameter.convertTo0to1(value), 100).toStdString();
    }

    // getValueForText returns a normalised value; mapping it back through the range lets cases
    // compare in the parameter's own units.
    float valueOf(const char* id, const char* text)
    {
        auto& parameter = param(id);
        return parameter.convertFrom0to1(parameter.getValueForText(text));
    }
};

// One row per parameter, in the order the layout declares them. For bool, int and choice rows the
// start and end are the normalisable range and the interval is not checked. choices is filled only
// for choice rows.
struct Expected
{
    const char* id;
    const char* name;
    char kind; // 'f'loat, 'b'ool, 'i'nt, 'c'hoice
    float start, end, interval, defaultValue;
    std::vector<const char*> choices = {};
};

// Position matters: the first test compares row i with the i-th parameter and with the i-th entry
// of allIds.
const std::vector<Expected> expectedParameters {
    { "namvola", "Amp A Level", 'f', -24, 24, 0.1f, 0 },
    { "namvolb", "Amp B Level", 'f', -24, 24, 0.1f, 0 },
    { "nampana", "Amp A Pan", 'f', -1, 1, 0.001f, 0 },
    { "nampanb", "Amp B Pan", 'f', -1, 1, 0.001f, 1 },
    { "namona", "Amp A On", 'b', 0, 1, 1, 1 },
    { "namonb", "Amp B On", 'b', 0, 1, 1, 0 },
    { "ampa_fuzz_on", "Color On", 'b', 0, 1, 1, 0 },
    { "ampa_fuzz_gate", "Color Gate", 'f', -80, -24, 0.1f, -80 },
    { "ampa_fuzz_level", "Color Level", 'f', -36, -7.1f, 0.1f, -19.1f },
    { "ampa_fuzz_mix", "Color Mix", 'f', 0, 0.63f, 0.001f, 0.63f },
    { "ampb_fuzz_on", "Color On", 'b', 0, 1, 1, 0 },
    { "ampb_fuzz_gate", "Color Gate", 'f', -80, -24, 0.1f, -80 },
    { "ampb_fuzz_level", "Color Level", 'f', -36, -7.1f, 0.1f, -19.1f },
    { "ampb_fuzz_mix", "Color Mix", 'f', 0, 0.63f, 0.001f, 0.63f },
    { "ampa_pregate", "Pre Gate", 'f', -80, -24, 0.1f, -80 },
    { "ampa_pregate_hard", "Pre Gate Hard", 'b', 0, 1, 1, 0 },
    { "ampa_gate_hard", "Gate Hard", 'b', 0, 1, 1, 0 },
    { "ampb_pregate", "Pre Gate", 'f', -80, -24, 0.1f, -80 },
    { "ampb_pregate_hard", "Pre Gate Hard", 'b', 0, 1, 1, 0 },
    { "ampb_gate_hard", "Gate Hard", 'b', 0, 1, 1, 0 },
    { "springon", "Spring On", 'b', 0, 1, 1, 0 },
    { "mix", "Amount", 'f', 0, 1, 0.001f, 0.33f },
    { "decay", "Decay", 'f', 0, 1, 0.001f, 0.6f },
    { "dispersion", "Dispersion", 'f', 0, 1, 0.001f, 0.5f },
    { "drive", "Boing", 'f', 0, 1, 0.001f, 0 },
    { "springgate", "Spring Gate", 'f', -80, -24, 0.1f, -80 },
    { "tuner_on", "Tuner On", 'b', 0, 1, 1, 0 },
    { "tuner_a4ref", "Reference A4", 'f', 415, 466, 0.1f, 440 },
    { "tuner_transpose", "Transpose", 'i', -12, 12, 1, 0 },
    { "tuner_response", "Response", 'f', 100, 1000, 1, 500 },
    { "tuner_instrument", "Instrument", 'c', 0, 2, 1, 0, { "Guitar", "Bass", "Wide" } },
    { "tuner_gate", "Input Gate", 'f', -90, -40, 0.1f, -90 },
    { "tuner_notelabel", "Note Labels", 'c', 0, 1, 1, 0, { "Sharps", "Flats" } },
    { "tuner_mute", "Tuner Mute", 'b', 0, 1, 1, 0 },
    { "main_out", "Output", 'f', -24, 12, 0.1f, 0 },
};

// The first matching cast decides. Any other parameter type gives '?', which matches no row, so
// that parameter fails the kind check.
char kindOf(juce::AudioProcessorParameter* parameter)
{
    if (dynamic_cast<juce::AudioParameterFloat*>(parameter) != nullptr)
        return 'f';
    if (dynamic_cast<juce::AudioParameterBool*>(parameter) != nullptr)
        return 'b';
    if (dynamic_cast<juce::AudioParameterInt*>(parameter) != nullptr)
        return 'i';
    if (dynamic_cast<juce::AudioParameterChoice*>(parameter) != nullptr)
        return 'c';
    return '?';
}

TEST_F(ParameterLayoutTest, DeclaresEveryParameterInOrderWithItsIdNameRangeAndDefault)
{
    const auto& parameters = host.getParameters();
    // Both counts are asserted before the loop so the indexing below can never run past either
    // list.
    ASSERT_EQ(parameters.size(), static_cast<int>(expectedParameters.size()));
    ASSERT_EQ(p::allIds.size(), expectedParameters.size());

    for (size_t i = 0; i < expectedParameters.size(); ++i)
    {
        const auto& expected = expectedParameters[i];
        SCOPED_TRACE(expected.id);
        // Range and the 0..1 conversions live on RangedAudioParameter; a parameter of another
        // class fails here and ends the test.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(parameters[static_cast<int>(i)]);
        ASSERT_NE(parameter, nullptr);

        EXPECT_EQ(parameter->getParameterID().toStdString(), expected.id);
        EXPECT_STREQ(p::allIds[i], expected.id);
        EXPECT_EQ(parameter->getName(100).toStdString(), expected.name);
        EXPECT_EQ(kindOf(parameter), expected.kind);
        EXPECT_EQ(parameter->getVersionHint(), 1);
        EXPECT_TRUE(parameter->isAutomatable());
        EXPECT_FALSE(parameter->isMetaParameter());
        EXPECT_EQ(parameter->getLabel(), juce::String());

        const auto& range = parameter->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, expected.start);
        EXPECT_FLOAT_EQ(range.end, expected.end);
        // A skew of 1 keeps the mapping linear, so normalised = (value - start) / (end - start).
        // For example, a pan of 0 on -1..1 maps to 0.5.
        EXPECT_FLOAT_EQ(range.skew, 1.0f);
        if (expected.kind == 'f')
        {
            EXPECT_FLOAT_EQ(range.interval, expected.interval);
        }
        // The default is compared in real units, with a small tolerance for the round trip through
        // 0..1. For example, nampanb's default of 1 on -1..1 is stored as 1.0 and read back as 1.
        EXPECT_NEAR(parameter->convertFrom0to1(parameter->getDefaultValue()), expected.defaultValue, 1e-5f);

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter))
        {
            // The sizes are asserted first so the per-item loop stays in range.
            ASSERT_EQ(choice->choices.size(), static_cast<int>(expected.choices.size()));
            for (size_t c = 0; c < expected.choices.size(); ++c)
                EXPECT_EQ(choice->choices[static_cast<int>(c)].toStdString(), expected.choices[c]);
        }
    }
}

TEST_F(ParameterLayoutTest, ValuesTurnIntoTextAndTheTextBackIntoTheValue)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
        // NaN means "reads back as value". A case sets readBack only where the display rounds away
        // detail: colorBGate at -79.5 shows "Off", and "Off" reads back as -80.
        float readBack = std::nanf(""); // when the text does not give the value back exactly
    };
    const Case cases[] {
        { p::id::ampALevel, 0.0f, "0.0 dB" },
        { p::id::ampALevel, -3.0f, "-3.0 dB" },
        { p::id::ampBLevel, 12.5f, "12.5 dB" },
        { p::id::colorALevel, -19.1f, "-19.1 dB" },
        { p::id::colorBLevel, -7.1f, "-7.1 dB" },
        { p::id::output, -0.1f, "-0.1 dB" },
        { p::id::output, 12.0f, "12.0 dB" },
        { p::id::colorAGate, -80.0f, "Off" },
        { p::id::colorBGate, -79.5f, "Off", -80.0f },
        { p::id::preGateA, -79.4f, "-79.4 dB" },
        { p::id::springGate, -24.0f, "-24.0 dB" },
        { p::id::tunerGate, -90.0f, "Off" },
        { p::id::tunerGate, -89.5f, "Off", -90.0f },
        { p::id::tunerGate, -89.4f, "-89.4 dB" },
        { p::id::ampAPan, 0.0f, "C" },
        { p::id::ampAPan, -0.5f, "50 L" },
        { p::id::ampBPan, 0.25f, "25 R" },
        { p::id::ampBPan, 1.0f, "100 R" },
        { p::id::ampAPan, -1.0f, "100 L" },
        { p::id::springMix, 0.33f, "33 %" },
        { p::id::springDrive, 0.0f, "0 %" },
        { p::id::springDecay, 1.0f, "100 %" },
        { p::id::colorAMix, 0.63f, "63 %" },
        { p::id::colorBMix, 0.5f, "50 %" },
        { p::id::tunerTranspose, 1.0f, "+1 semi" },
        { p::id::tunerTranspose, -1.0f, "-1 semi" },
        { p::id::tunerTranspose, 0.0f, "0 semis" },
        { p::id::tunerTranspose, 12.0f, "+12 semis" },
        { p::id::tunerTranspose, -12.0f, "-12 semis" },
        { p::id::tunerResponse, 500.0f, "500 ms" },
        { p::id::tunerA4Ref, 440.0f, "440.0 Hz" },
        { p::id::tunerA4Ref, 415.5f, "415.5 Hz" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " " + c.text);
        EXPECT_EQ(textOf(c.id, c.value), c.text);
        // The read-back check runs on the expected text, not on whatever textOf produced, so each
        // direction is tested on its own.
        EXPECT_NEAR(valueOf(c.id, c.text), std::isnan(c.readBack) ? c.value : c.readBack, 1e-4f);
    }
}

TEST_F(ParameterLayoutTest, TypedTextIsReadLeniently)
{
    struct Case
    {
        const char* id;
        const char* typed;
        float value;
    };
    // Values that lie outside the range end up at its nearest end. For example, "150" for
    // springDecay gives 1, and "loud" reads as 0, which is above colorAGate's -80..-24 range and
    // lands on -24.
    const Case cases[] {
        // "Off" in any case gives the bottom of a level or gate range.
        { p::id::colorAGate, "off", -80.0f },
        { p::id::springGate, "OFF", -80.0f },
        { p::id::tunerGate, " Off ", -90.0f },
        { p::id::ampALevel, "Off", -24.0f },
        { p::id::colorALevel, "off", -36.0f },
        { p::id::output, "OFF", -24.0f },
        // Plain numbers and units.
        { p::id::ampALevel, "-6", -6.0f },
        { p::id::preGateB, "-50 dB", -50.0f },
        { p::id::tunerResponse, "250", 250.0f },
        { p::id::tunerA4Ref, "442 Hz", 442.0f },
        // Pans by side, in any case and with or without the space.
        { p::id::ampAPan, "c", 0.0f },
        { p::id::ampAPan, "30L", -0.3f },
        { p::id::ampBPan, "75 r", 0.75f },
        { p::id::ampBPan, "-0.5", -0.5f },
        // Transpose with a sign.
        { p::id::tunerTranspose, "+3 semis", 3.0f },
        { p::id::tunerTranspose, "+12", 12.0f },
        { p::id::tunerTranspose, "-7", -7.0f },
        // Percentages clamp into the range.
        { p::id::springDecay, "150", 1.0f },
        { p::id::springDecay, "-5 %", 0.0f },
        { p::id::springMix, "50", 0.5f },
        { p::id::colorAMix, "100", 0.63f },
        { p::id::colorAMix, "40 %", 0.4f },
        // No leading number reads as 0, then clamps.
        { p::id::colorAGate, "loud", -24.0f },
        { p::id::springDispersion, "none", 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " \"" + c.typed + "\"");
        EXPECT_NEAR(valueOf(c.id, c.typed), c.value, 1e-4f);
    }
}

TEST(ParameterTextTest, LevelsNeverReadMinusZero)
{
    // At one decimal, -0.01 rounds to -0.0, which must show without its sign. By contrast, -0.06
    // rounds to -0.1 and keeps the minus.
    EXPECT_EQ(p::decibelText(-0.01f), "0.0 dB");
    EXPECT_EQ(p::decibelText(-0.0f), "0.0 dB");
    EXPECT_EQ(p::hertzText(-0.04f), "0.0 Hz");
    EXPECT_EQ(p::decibelText(-0.06f), "-0.1 dB");
}

TEST_F(ParameterLayoutTest, DefaultPresetNamesOnlyDeclaredParametersAtTheirDefaults)
{
    const auto& presets = p::getDefaultPresets();
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_STREQ(presets[0].name, "Default");

    // The preset lists only these ten parameters, and in this order, since they are compared index
    // by index.
    const std::vector<std::pair<std::string, float>> expected {
        { "namona", 1 },   { "namvola", 0 },  { "nampana", 0 },    { "namonb", 0 },     { "ampa_fuzz_on", 0 },
        { "ampb_fuzz_on", 0 }, { "tuner_on", 0 }, { "tuner_mute", 0 }, { "springon", 0 }, { "main_out", 0 },
    };
    ASSERT_EQ(presets[0].values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& value = presets[0].values[i];
        SCOPED_TRACE(value.parameterId);
        EXPECT_EQ(value.parameterId, expected[i].first);
        // This is an exact float comparison; the next line also ties each value to the declared
        // default of its parameter.
        EXPECT_EQ(value.value, expected[i].second);
        auto& parameter = param(value.parameterId);
        EXPECT_NEAR(parameter.convertFrom0to1(parameter.getDefaultValue()), value.value, 1e-6f);
    }
    // The same address on a second call shows the presets are one stored list rather than rebuilt
    // on each call.
    EXPECT_EQ(&p::getDefaultPresets(), &presets);
}

TEST_F(ParameterLayoutTest, IdsInTheTreeAreUniqueAndEveryIdConstantNamesOne)
{
    std::set<std::string> inTree;
    for (auto* parameter : host.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            inTree.insert(withId->getParameterID().toStdString());

    std::set<std::string> listed;
    for (const auto& expected : expectedParameters)
        listed.insert(expected.id);

    // Sets drop repeats, so a set smaller than its source shows a duplicated ID.
    EXPECT_EQ(listed.size(), expectedParameters.size()) << "the list above repeats an ID";
    EXPECT_EQ(inTree.size(), static_cast<size_t>(host.getParameters().size())) << "two parameters share an ID";
    EXPECT_EQ(inTree, listed);

    // The chain, the tuner and the editor look parameters up by these constants.
    for (const auto* id : p::allIds)
        EXPECT_NE(host.apvts.getParameter(id), nullptr) << id;
}

TEST_F(ParameterLayoutTest, SwitchesHoldExactlyZeroOrOneWhateverValueIsSet)
{
    struct Listener : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged(int, float newValue) override { heard.push_back(newValue); }
        void parameterGestureChanged(int, bool) override {}
        std::vector<float> heard;
    };

    // The values cover both sides of the 0.5 threshold, including 0.49999 and 0.5 itself, as well
    // as the exact ends 0 and 1.
    const float raws[] { 0.72f, 0.3f, 0.5f, 0.49999f, 1.0f, 0.0f, 0.999f, 0.001f };
    int switches = 0;
    for (const auto& expected : expectedParameters)
    {
        if (expected.kind != 'b')
            continue;
        ++switches;
        auto& parameter = param(expected.id);
        for (const float raw : raws)
        {
            SCOPED_TRACE(std::string(expected.id) + " set to " + std::to_string(raw));
            // Anything at or above 0.5 counts as on.
            const float exact = raw >= 0.5f ? 1.0f : 0.0f;
            parameter.setValueNotifyingHost(raw);
            EXPECT_EQ(parameter.getValue(), exact);
            EXPECT_EQ(host.apvts.getRawParameterValue(expected.id)->load(), exact);
            // The saved state tree must hold the snapped value too, not the raw one that was set.
            EXPECT_EQ(host.apvts.copyState().getChildWithProperty("id", expected.id).getProperty("value"),
                      juce::var(exact));

            // The message thread hands every listener (the host's copy) the exact value.
            Listener listener;
            // The listener is added only after setValueNotifyingHost, so anything it hears comes
            // from publishExactValue.
            parameter.addListener(&listener);
            auto* onOff = dynamic_cast<p::SwitchParameter*>(&parameter);
            ASSERT_NE(onOff, nullptr);
            // Returns true only when the set value had to be snapped. The second call returns
            // false because nothing is left to publish. For raws of exactly 0 or 1 the listener
            // hears nothing.
            EXPECT_EQ(onOff->publishExactValue(), raw != exact);
            EXPECT_FALSE(onOff->publishExactValue());
            parameter.removeListener(&listener);
            EXPECT_EQ(listener.heard, raw != exact ? std::vector<float> { exact } : std::vector<float> {});
        }
    }
    // Eleven 'b' rows in the table: both amp switches, both color switches, the four gate-hard
    // switches, spring, tuner and tuner mute.
    EXPECT_EQ(switches, 11);
}

} // namespace
