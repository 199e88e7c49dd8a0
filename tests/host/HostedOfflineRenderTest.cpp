// A host that restores a session and renders it offline at once, through the
// built ZELK.vst3: the state is set through the audio component, processing is
// set up in offline mode, and the first block already plays amp A's model, as
// a render made once the load had settled does.

#include "tests/host/HostedFixture.h"

#include "tests/support/LinearModelFile.h"
#include "tests/support/TestFolder.h"

#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int blocks = 40;

class HostedOfflineRenderTest : public ::testing::Test
{
protected:
    void SetUp() override { zelk_test::makeFreshTestFolder (dir, "host"); }
    void TearDown() override { dir.deleteRecursively(); }

    /** A Linear model of 64 taps: it takes a while to load. */
    juce::String writeModel() const
    {
        const auto file = dir.getChildFile ("amp.nam");
        EXPECT_TRUE (file.replaceWithText (zelk_test::randomLinearModelText (64, 11)));
        return file.getFullPathName();
    }

    /** An instance prepared in real time or offline, with the state restored:
        amp A on with the model, amp B and the spring off. */
    std::unique_ptr<juce::AudioPluginInstance> restoredInstance (bool offline, const juce::String& modelPath)
    {
        juce::String error;
        auto plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), rate, blockSize, error);
        EXPECT_NE (plugin, nullptr) << error;
        if (plugin == nullptr)
            return {};

        plugin->setNonRealtime (offline);
        plugin->prepareToPlay (rate, blockSize);

        auto tree = zelk::hosting::getStateTree (*plugin);
        EXPECT_NE (tree, nullptr);
        for (auto* param : tree->getChildWithTagNameIterator ("PARAM"))
        {
            const auto id = param->getStringAttribute ("id");
            if (id == "namona" || id == "namonb" || id == "springon")
                param->setAttribute ("value", id == "namona" ? 1 : 0);
        }
        tree->getChildByName ("NAM_A")->setAttribute ("path", modelPath);
        zelk::hosting::setStateTree (*plugin, *tree);
        return plugin;
    }

    static std::vector<juce::AudioBuffer<float>> render (juce::AudioPluginInstance& plugin)
    {
        std::vector<juce::AudioBuffer<float>> out;
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int i = 0; i < blockSize; ++i)
            {
                const double t = (b * blockSize + i) / rate;
                const auto s = static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t));
                block.setSample (0, i, s);
                block.setSample (1, i, s);
            }
            plugin.processBlock (block, midi);
            out.push_back (std::move (block));
        }
        return out;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File dir;
};

bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (c, i) != b.getSample (c, i))
                return false;
    return true;
}
} // namespace

TEST_F (HostedOfflineRenderTest, AnOfflineRenderRightAfterARestorePlaysTheModelFromItsFirstBlock)
{
    const auto model = writeModel();

    auto settled = restoredInstance (false, model);
    ASSERT_NE (settled, nullptr);
    auto* slots = zelk::hosting::getSlotStatusQuery (*settled);
    ASSERT_NE (slots, nullptr);
    ASSERT_EQ (slots->waitForIdleSlots (30000), 1);
    const auto expected = render (*settled);
    ASSERT_GT (expected.front().getMagnitude (0, blockSize), 0.0f);
    settled.reset();

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        SCOPED_TRACE (attempt);
        auto offline = restoredInstance (true, model);
        ASSERT_NE (offline, nullptr);
        const auto out = render (*offline);

        int blocksWithoutTheModel = 0;
        for (size_t b = 0; b < out.size(); ++b)
            blocksWithoutTheModel += sameSamples (out[b], expected[b]) ? 0 : 1;
        EXPECT_EQ (blocksWithoutTheModel, 0);
    }
}
