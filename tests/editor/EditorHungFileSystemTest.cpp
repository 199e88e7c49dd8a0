// A model file on a share that stops answering while the window is open: the
// file was loaded, then its link leads to a file system whose look-ups are
// held unanswered. The window's tick, the status query, preparing, a restore
// and an amp copy never wait for it (a restore waits for its loads no longer
// than its bound), and a slot whose file is not there still shows "(missing)".

#include "tests/editor/EditorProbe.h"

#include "tests/support/HungFileSystem.h"
#include "tests/support/LinearModelFile.h"

#include <chrono>
#include <optional>

using rig_test::EditorRig;
using zelk_test::HungFileSystem;
using Clock = std::chrono::steady_clock;

namespace
{
template <typename Work>
Clock::duration timeOf (Work&& work)
{
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
}

class EditorHungFileSystemTest : public EditorRig
{
protected:
    juce::String status (const std::string& label) const { return control<juce::Label> (label).getText(); }

    std::optional<HungFileSystem> share;
};
} // namespace

TEST_F (EditorHungFileSystemTest, NothingOnTheMessageThreadWaitsForAShareThatStoppedAnswering)
{
    share.emplace (HungFileSystem::BlockAt::lookup, zelk_test::linearModelText (0.5f).toStdString(),
                   std::chrono::seconds (30));
    if (! share->unavailableReason().empty())
        GTEST_SKIP() << share->unavailableReason();

    processor->setPlayConfigDetails (2, 2, 48000.0, 512);
    processor->prepareToPlay (48000.0, 512);

    // The model is loaded through a link, which then leads onto the share.
    const auto link = dir / "amp.nam";
    std::filesystem::create_symlink (writeLinear ("real.nam", 0.5f).toStdString(), link);
    load (processor->namA, juce::String (link.string()));
    processor->colorA.requestLoad (juce::String ((dir / "gone.nam").string()));
    ASSERT_TRUE (processor->colorA.waitUntilIdle (rig_test::idleTimeoutMs));
    std::filesystem::remove (link);
    std::filesystem::create_symlink (share->filePath(), link);

    // Ticks for a while: the slot looks at its file meanwhile, and that look
    // waits in the file system on a thread of its own.
    auto slowestTick = Clock::duration::zero();
    for (int i = 0; i < 100; ++i)
    {
        slowestTick = std::max (slowestTick, timeOf ([&] { tick(); }));
        juce::Thread::sleep (16);
    }
    EXPECT_TRUE (share->waitUntilBlocked (std::chrono::seconds (5))) << "the slot looked at its file";
    EXPECT_LT (slowestTick, std::chrono::milliseconds (100));
    EXPECT_EQ (status ("loaderA.statusLabel"), "amp");
    EXPECT_EQ (status ("colorBlockA.statusLabel"), "gone  (missing)");

    void* object = nullptr;
    ASSERT_EQ (processor->queryIAudioProcessor (ZelkSlotStatusQuery::interfaceId, &object), 0);
    char message[256];
    int32_t stateA = -1;
    EXPECT_LT (timeOf ([&] { stateA = static_cast<ZelkSlotStatusQuery*> (object)->getSlotState ("NAM_A", message, sizeof (message)); }),
               std::chrono::milliseconds (100));
    EXPECT_EQ (stateA, ZelkSlotStatusQuery::loaded);

    EXPECT_LT (timeOf ([&] { processor->prepareToPlay (44100.0, 512); }), std::chrono::milliseconds (100));

    // Restoring the session names the file again: the restore gives up on it
    // after its bound, and the label says the slot is loading.
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    EXPECT_LT (timeOf ([&] { processor->setStateInformation (state.getData(), static_cast<int> (state.getSize())); }),
               std::chrono::milliseconds (2500));
    EXPECT_LT (timeOf ([&] { tick(); }), std::chrono::milliseconds (100));
    EXPECT_EQ (status ("loaderA.statusLabel"), "loading...");
    EXPECT_EQ (status ("colorBlockA.statusLabel"), "gone  (missing)");
}

TEST_F (EditorHungFileSystemTest, CopyingAnAmpWhoseModelIsOnAShareThatStoppedAnsweringReturnsAtOnce)
{
    for (const auto where : { HungFileSystem::BlockAt::lookup, HungFileSystem::BlockAt::read })
    {
        SCOPED_TRACE (where == HungFileSystem::BlockAt::lookup ? "at the look-up" : "at the read");
        share.reset();
        share.emplace (where, zelk_test::linearModelText (0.5f).toStdString(), std::chrono::seconds (10));
        if (! share->unavailableReason().empty())
            GTEST_SKIP() << share->unavailableReason();

        // Amp A's model was chosen on the share, which stopped answering.
        const juce::String path (share->filePath().string());
        processor->namA.requestLoad (path);
        ASSERT_TRUE (share->waitUntilBlocked (std::chrono::seconds (5)));

        // "Copy A": amp B's slot takes the path, and its own load waits there.
        EXPECT_LT (timeOf ([&] { click ("copyAButton"); }), std::chrono::milliseconds (100));
        EXPECT_EQ (processor->namB.getCurrentPath(), path);

        // Once the share answers, both slots play the model.
        share->release();
        for (auto* slot : { &processor->namA, &processor->namB })
        {
            ASSERT_TRUE (slot->waitUntilIdle (rig_test::idleTimeoutMs));
            EXPECT_TRUE (slot->modelLoaded.load());
            EXPECT_EQ (slot->getDisplayName(), "amp");
        }
    }
}
