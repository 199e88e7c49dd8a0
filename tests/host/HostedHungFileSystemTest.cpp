// A model file on a file system that stopped answering, in the built ZELK.vst3:
// the host destroys the instance at once although the slot's build is still
// blocked reading the file, and then closes its session and unloads the
// module. The blocked build's thread runs the module's code again when its read
// returns, so the module must stay loaded until that thread has ended. Nor does
// that build hold up another instance's for long.

#include "tests/host/HostedFixture.h"

#include "tests/support/HungFileSystem.h"
#include "tests/support/LinearModelFile.h"
#include "tests/support/TestFolder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using zelk_test::buildThreadsRunning;
using zelk_test::HungFileSystem;

/** Whether the built module is mapped into this process. */
bool moduleMapped()
{
    const auto module = std::filesystem::canonical (ZELK_BUILT_VST3_BINARY_DIR "/ZELK.so").string();
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
        if (line.ends_with (" " + module))
            return true;
    return false;
}

/** A new instance of the built plug-in, prepared, whose amp A was given the
    model file at path by a restore of its state; null after a failure. */
std::unique_ptr<juce::AudioPluginInstance> instanceWithAmpA (const std::filesystem::path& path)
{
    juce::String error;
    auto plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), 48000.0, 256, error);
    if (plugin == nullptr)
    {
        ADD_FAILURE() << error;
        return {};
    }
    plugin->prepareToPlay (48000.0, 256);

    auto tree = zelk::hosting::getStateTree (*plugin);
    if (tree == nullptr)
    {
        ADD_FAILURE() << "no state";
        return {};
    }
    if (auto* old = tree->getChildByName ("NAM_A"))
        tree->removeChildElement (old, true);
    tree->createNewChildElement ("NAM_A")->setAttribute ("path", juce::String (path.string()));
    zelk::hosting::setStateTree (*plugin, *tree);
    return plugin;
}

/** A host's session: loads the plug-in, gives its amp A the model file at path,
    calls whileLoaded, destroys the instance and shuts the host's JUCE down,
    which closes the modules it opened (JUCE keeps their handles in a cache that
    goes at shutdown). Returns how long destroying the instance took. */
Clock::duration hostASessionWithAmpA (const std::filesystem::path& path,
                                      const std::function<void (juce::AudioPluginInstance&)>& whileLoaded)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    auto plugin = instanceWithAmpA (path);
    if (plugin == nullptr)
        return {};

    whileLoaded (*plugin);

    plugin->releaseResources();
    const auto start = Clock::now();
    plugin.reset();
    return Clock::now() - start;
}

bool waitUntilNoBuildRuns (std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (buildThreadsRunning() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    return buildThreadsRunning() == 0;
}

const std::string model = zelk_test::linearModelText (0.5f).toStdString();
} // namespace

// What the next test relies on: JUCE's hosting really unloads the module when
// the host lets go of it, after a model was built in it.
TEST (HostedHungFileSystemTest, TheModuleIsUnloadedWhenTheHostLetsGoOfIt)
{
    HungFileSystem fs (HungFileSystem::BlockAt::read, model);
    if (! fs.unavailableReason().empty())
        GTEST_SKIP() << fs.unavailableReason();
    if (moduleMapped())
        GTEST_SKIP() << "an earlier test in this process left the module pinned";

    fs.release(); // a file system that answers
    hostASessionWithAmpA (fs.filePath(), [] (juce::AudioPluginInstance& plugin) {
        auto* slots = zelk::hosting::getSlotStatusQuery (plugin);
        ASSERT_NE (slots, nullptr);
        EXPECT_EQ (slots->waitForIdleSlots (10000), 1);
        char message[512] = {};
        EXPECT_EQ (slots->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::loaded) << message;
        EXPECT_TRUE (moduleMapped());
    });

    EXPECT_FALSE (moduleMapped());
}

TEST (HostedHungFileSystemTest, TheModuleStaysLoadedWhileABuildBlockedInTheFileSystemRuns)
{
    HungFileSystem fs (HungFileSystem::BlockAt::read, model);
    if (! fs.unavailableReason().empty())
        GTEST_SKIP() << fs.unavailableReason();

    const auto destroyTook = hostASessionWithAmpA (fs.filePath(), [&] (juce::AudioPluginInstance&) {
        ASSERT_TRUE (fs.waitUntilBlocked (std::chrono::seconds (10)));
    });
    EXPECT_LT (destroyTook, std::chrono::seconds (1));

    // The host has unloaded the module; the build still waits for its read.
    EXPECT_EQ (buildThreadsRunning(), 1);
    EXPECT_TRUE (moduleMapped());

    // The read returns into the module's code, which builds the model and drops it.
    fs.release();
    EXPECT_TRUE (waitUntilNoBuildRuns (std::chrono::seconds (10)));
}

// One instance's build is blocked reading its model from the share: another
// instance in the host, restored with a local model, plays it within a few
// seconds all the same.
TEST (HostedHungFileSystemTest, AnotherInstanceLoadsItsModelWhileABuildIsBlocked)
{
    HungFileSystem fs (HungFileSystem::BlockAt::read, model, std::chrono::seconds (10));
    if (! fs.unavailableReason().empty())
        GTEST_SKIP() << fs.unavailableReason();

    juce::File dir;
    zelk_test::makeFreshTestFolder (dir, "host");
    const auto local = zelk_test::writeLinearModel (dir, "local.nam", 0.25f);

    hostASessionWithAmpA (fs.filePath(), [&] (juce::AudioPluginInstance&) {
        ASSERT_TRUE (fs.waitUntilBlocked (std::chrono::seconds (5)));

        const auto start = Clock::now();
        auto other = instanceWithAmpA (local.getFullPathName().toStdString());
        ASSERT_NE (other, nullptr);
        auto* slots = zelk::hosting::getSlotStatusQuery (*other);
        ASSERT_NE (slots, nullptr);
        EXPECT_EQ (slots->waitForIdleSlots (3000), 1);
        char message[512] = {};
        EXPECT_EQ (slots->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::loaded) << message;
        EXPECT_LT (Clock::now() - start, std::chrono::seconds (3));
        other->releaseResources();
    });

    fs.release();
    EXPECT_TRUE (waitUntilNoBuildRuns (std::chrono::seconds (10)));
    dir.deleteRecursively();
}
