// State the host hands the built ZELK.vst3, through JUCE's VST3 hosting: state
// bytes nested far too deep leave the instance running and its state as it was,
// stored values that are no finite number never reach the host's parameters,
// states that once did harm are refused or applied harmlessly, a parameter
// stored twice takes its last value, and bytes that are no UTF-8 never become
// markup.

#include "tests/host/HostedFixture.h"

#include "tests/fuzz/StateFuzzInput.h"
#include "tests/support/FiniteAudio.h"
#include "tests/support/StateText.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace
{
// Each test loads the built bundle fresh in SetUp, prepared for stereo at 48 kHz with 256-sample
// blocks, so no state carries over from one test to the next.
class HostedStateReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), 48000.0, 256, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepareToPlay (48000.0, 256);
    }

    void TearDown() override
    {
        // An ASSERT failing in SetUp returns early and leaves plugin null, so TearDown must not
        // call into it then.
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
    }

    /** The plug-in's own parameters: all but the bypass switch the VST3 wrapper
        adds, which is no part of the state. */
    std::vector<juce::AudioProcessorParameter*> stateParameters() const
    {
        std::vector<juce::AudioProcessorParameter*> found;
        for (auto* p : plugin->getParameters())
            if (p != plugin->getBypassParameter())
                found.push_back (p);
        return found;
    }

    /** Every parameter away from its default. */
    void moveEveryParameter()
    {
        // Picks 0.3 unless the default lies within 0.1 of it, else 0.8: a default of 0.5 gives
        // 0.3, and a default of 0.25 gives 0.8. Every parameter thus ends at least 0.1 from its
        // default, so a state that resets it shows up.
        for (auto* p : stateParameters())
            p->setValue (std::abs (p->getDefaultValue() - 0.3f) > 0.1f ? 0.3f : 0.8f);
        // Pumps host messages so the changes are taken up before the test reads any state.
        zelk_test::runHostMessagesFor (50);
    }

    bool processesFiniteAudio() { return zelk_test::processesFiniteAudio (*plugin, 2, 256); }

    /** Checks that every parameter the host sees is finite and in 0..1. */
    void expectParametersInRange (const juce::String& what)
    {
        for (auto* p : stateParameters())
        {
            const float value = p->getValue();
            EXPECT_TRUE (std::isfinite (value) && value >= 0.0f && value <= 1.0f) << what << ", " << p->getName (64) << " = " << value;
        }
    }

    // Declared before plugin, so it is destroyed after it and JUCE stays initialised while the
    // instance is torn down.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
};
} // namespace

TEST_F (HostedStateReaderTest, StateBytesNestedFarTooDeepLeaveTheInstanceAndItsStateAsTheyWere)
{
    moveEveryParameter();
    const auto before = zelk::hosting::getComponentState (*plugin);
    // The saved bytes must parse, or the comparison and the re-apply below would mean nothing.
    ASSERT_NE (zelk::hosting::parseStateBytes (before), nullptr);

    // Two hundred thousand levels of nesting; the instance must refuse these bytes outright, so
    // its saved bytes stay byte-identical.
    zelk::hosting::setComponentState (*plugin, zelk_test::stateChunk (zelk_test::nestedState (200000)));
    zelk_test::runHostMessagesFor (50);

    EXPECT_EQ (zelk::hosting::getComponentState (*plugin), before);
    EXPECT_TRUE (processesFiniteAudio());

    // The instance still takes a good state.
    auto tree = zelk::hosting::parseStateBytes (before);
    // A good state applied after the refusal must still take effect, shown by main_out reading
    // back -9.
    tree->getChildByAttribute ("id", "main_out")->setAttribute ("value", -9.0);
    zelk::hosting::setStateTree (*plugin, *tree);
    const auto after = zelk::hosting::getStateTree (*plugin);
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (after->getChildByAttribute ("id", "main_out")->getDoubleAttribute ("value"), -9.0);
}

TEST_F (HostedStateReaderTest, StoredValuesThatAreNoFiniteNumberReadBackAsTheDefaults)
{
    const struct
    {
        const char* text;
        std::optional<float> normalised; // none: the parameter's default
    } cases[] = {
        { "nan", {} }, { "inf", {} }, { "-inf", {} }, { "1e30", 1.0f }, { "-1e30", 0.0f }, { "abc", {} }, { "", {} },
    };

    for (const auto& c : cases)
    {
        moveEveryParameter();
        auto tree = zelk::hosting::getStateTree (*plugin);
        ASSERT_NE (tree, nullptr);
        // Every stored parameter gets the same bad text, so each one in the state is tested at
        // once.
        for (auto* child : tree->getChildWithTagNameIterator ("PARAM"))
            child->setAttribute ("value", c.text);

        zelk::hosting::setStateTree (*plugin, *tree);
        zelk_test::runHostMessagesFor (50);

        const auto parameters = stateParameters();
        // The count excludes the wrapper's bypass switch, so a change in the plug-in's parameter
        // set shows up here first.
        ASSERT_EQ (parameters.size(), 35u);
        for (auto* p : parameters)
        {
            const float value = p->getValue();
            const auto what = juce::String (c.text).quoted() + ", " + p->getName (64);
            ASSERT_TRUE (std::isfinite (value)) << what;
            EXPECT_GE (value, 0.0f) << what;
            EXPECT_LE (value, 1.0f) << what;
            EXPECT_FLOAT_EQ (value, c.normalised.value_or (p->getDefaultValue())) << what;
        }
        EXPECT_TRUE (processesFiniteAudio()) << c.text;
    }
}

TEST_F (HostedStateReaderTest, HarmfulStatesAreRefusedOrAppliedHarmlesslyAndTheirSavedStateReadsBack)
{
    for (const auto& harmful : zelk_fuzz::harmfulStates())
    {
        moveEveryParameter();
        const auto before = zelk::hosting::getComponentState (*plugin);

        zelk::hosting::setComponentState (*plugin, zelk_test::stateChunk (harmful.text));
        zelk_test::runHostMessagesFor (50);
        const auto after = zelk::hosting::getComponentState (*plugin);

        // A refused state must leave the saved bytes exactly as they were after
        // moveEveryParameter.
        if (harmful.refused)
        {
            EXPECT_EQ (after, before) << harmful.name;
        }
        else
        {
            // An applied state must change the bytes, because the parameters it leaves out return
            // from their moved values to their defaults.
            EXPECT_NE (after, before) << harmful.name << ": applied, its missing parameters at their defaults";
            EXPECT_NE (zelk::hosting::parseStateBytes (after), nullptr) << harmful.name << ": its own saved state is refused";

            // Round trip: the saved state of an applied harmful state, restored, must save to the
            // same bytes again.
            zelk::hosting::setComponentState (*plugin, after);
            zelk_test::runHostMessagesFor (50);
            EXPECT_EQ (zelk::hosting::getComponentState (*plugin), after) << harmful.name << ": saved differently after a restore";
        }

        expectParametersInRange (harmful.name);
        EXPECT_TRUE (processesFiniteAudio()) << harmful.name;
    }
}

TEST_F (HostedStateReaderTest, AParameterStoredTwiceTakesTheLastAndBytesThatAreNoUtf8NeverBecomeAParameter)
{
    const struct
    {
        const char* what;
        std::string text;
        double output, springGate;
    } cases[] = {
        { "main_out stored twice", R"(<PARAMETERS><PARAM id="main_out" value="-6"/><PARAM id="main_out" value="-12"/></PARAMETERS>)",
          -12.0, -80.0 },
        { "a PARAM between bytes that are no UTF-8",
          "<PARAMETERS>\xbcPARAM id=\"springgate\" value=\"-40\"/\xbe<PARAM id=\"main_out\" value=\"-6\"/></PARAMETERS>", -6.0, -80.0 },
    };

    for (const auto& c : cases)
    {
        moveEveryParameter();
        zelk::hosting::setComponentState (*plugin, zelk_test::stateChunk (c.text));
        zelk_test::runHostMessagesFor (50);

        const auto state = zelk::hosting::getStateTree (*plugin);
        ASSERT_NE (state, nullptr) << c.what;
        const auto valueOf = [&] (const char* id)
        {
            const auto* param = state->getChildByAttribute ("id", id);
            // NaN compares unequal to everything, so a parameter missing from the saved state
            // fails the EXPECT_EQ checks below.
            return param != nullptr ? param->getDoubleAttribute ("value") : std::nan ("");
        };
        EXPECT_EQ (valueOf ("main_out"), c.output) << c.what;
        EXPECT_EQ (valueOf ("springgate"), c.springGate) << c.what;
        expectParametersInRange (c.what);
    }
}
