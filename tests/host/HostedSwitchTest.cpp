// On/off parameters through the built ZELK.vst3, as a validator tries them: any
// normalised value a host sets reads back as exactly 0 or 1, before and after a
// state round trip.

#include "tests/host/HostedFixture.h"

#include "tests/support/TestFolder.h"

#include <vector>

namespace
{
const juce::StringArray switchNames { "Amp A On", "Amp B On",  "Color On",  "Pre Gate Hard",
                                      "Gate Hard", "Spring On", "Tuner On", "Tuner Mute" };

class HostedSwitchTest : public ::testing::Test
{
protected:
    /** The eleven on/off parameters, found by their display names (the amps share four). */
    static std::vector<juce::AudioProcessorParameter*> switches (juce::AudioPluginInstance& plugin)
    {
        std::vector<juce::AudioProcessorParameter*> found;
        for (auto* p : plugin.getParameters())
            if (switchNames.contains (p->getName (64)))
                found.push_back (p);
        return found;
    }

    /** A value strictly between 0 and 1, never 0.5. */
    static float inexactValue (juce::Random& random)
    {
        float v = 0.5f;
        while (v == 0.5f)
            v = 0.001f + 0.998f * random.nextFloat();
        return v;
    }

    /** Runs the message thread until every switch reads 0 or 1, for at most 3 s. */
    static void settle (const std::vector<juce::AudioProcessorParameter*>& on)
    {
        for (int i = 0; i < 300; ++i)
        {
            zelk_test::runHostMessagesFor (10);
            if (std::all_of (on.begin(), on.end(), [] (auto* p) { return p->getValue() == 0.0f || p->getValue() == 1.0f; }))
                return;
        }
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
};
} // namespace

TEST_F (HostedSwitchTest, RandomValuesReadBackAsExactSwitchesBeforeAndAfterAStateRoundTrip)
{
    juce::String error;
    auto plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    const auto on = switches (*plugin);
    ASSERT_EQ (on.size(), 11u);

    juce::Random random (72);
    for (int round = 0; round < 12; ++round)
    {
        std::vector<float> expected;
        for (auto* p : on)
        {
            const float raw = inexactValue (random);
            p->setValue (raw);
            expected.push_back (raw > 0.5f ? 1.0f : 0.0f);
        }
        settle (on);
        for (size_t i = 0; i < on.size(); ++i)
            ASSERT_EQ (on[i]->getValue(), expected[i]) << "round " << round << ", " << on[i]->getName (64);

        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        for (auto* p : on)
            p->setValue (inexactValue (random));
        settle (on);
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        settle (on);
        for (size_t i = 0; i < on.size(); ++i)
            ASSERT_EQ (on[i]->getValue(), expected[i]) << "after restore, round " << round << ", " << on[i]->getName (64);
    }
}
