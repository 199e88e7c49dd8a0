// A model file that never answers, in the built ZELK.vst3: a state whose amp A
// path names a FIFO that nobody writes to. The instance shows the slot's load
// as failed at once, and the host can destroy the instance at once, also while
// the file system still blocks the slot's read.

#include "tests/host/HostedFixture.h"

#include "tests/support/FifoModelFile.h"
#include "tests/support/TestFolder.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace
{
using zelk_test::buildThreadsRunning;

class HostedModelFileTest : public ::testing::Test
{
protected:
    void SetUp() override { zelk_test::makeFreshTestFolder (dir, "host"); }
    void TearDown() override { dir.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File dir;
};
} // namespace

TEST_F (HostedModelFileTest, AStateWhoseAmpNamesAFifoFailsAtOnceAndTheInstanceIsDestroyedAtOnce)
{
    const std::filesystem::path folder (dir.getFullPathName().toStdString());
    // Builds run in the plug-in module: they must have ended before the test
    // unloads it.
    zelk_test::FifoModelFile fifo (folder / "stuck.nam", buildThreadsRunning);
    ASSERT_TRUE (fifo.made);

    juce::String error;
    auto plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    auto* slots = zelk::hosting::getSlotStatusQuery (*plugin);
    ASSERT_NE (slots, nullptr);
    plugin->prepareToPlay (48000.0, 256);

    auto tree = zelk::hosting::getStateTree (*plugin);
    ASSERT_NE (tree, nullptr);
    if (auto* old = tree->getChildByName ("NAM_A"))
        tree->removeChildElement (old, true);
    tree->createNewChildElement ("NAM_A")->setAttribute ("path", juce::String (fifo.path.string()));
    zelk::hosting::setStateTree (*plugin, *tree);

    EXPECT_EQ (slots->waitForIdleSlots (2000), 1);
    char message[512] = {};
    EXPECT_EQ (slots->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::failed);
    EXPECT_EQ (std::string (message), zelk_test::unreadableInputMessage (folder));

    plugin->releaseResources();
    EXPECT_LT (fifo.destroy (plugin), std::chrono::milliseconds (500));
    EXPECT_EQ (buildThreadsRunning(), 0);
}
