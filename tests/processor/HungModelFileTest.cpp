// A model file on a file system that stopped answering, read through the
// engine: the look-up of its name (so that even asking whether it exists
// blocks) or the read of its bytes does not return until the test lets it. A
// slot or processor whose build is blocked there is destroyed at once, a newer
// file in the same slot plays at once, and when the file system answers at last
// the abandoned builds build their model and drop it without touching what is
// gone.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/stages/ModelBuild.h"
#include "tests/support/HungFileSystem.h"
#include "tests/support/LinearModelFile.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using zelk_test::HungFileSystem;

class HungModelFileTest : public zelk_test::ProcessorFixture,
                          public ::testing::WithParamInterface<HungFileSystem::BlockAt>
{
protected:
    void beforeProcessor() override
    {
        fs.emplace (GetParam(), zelk_test::linearModelText (0.5f).toStdString());
        if (! fs->unavailableReason().empty())
            GTEST_SKIP() << fs->unavailableReason();
    }

    juce::String hungPath() const { return juce::String (fs->filePath().string()); }

    /** Destroys owner and returns how long that took. */
    template <typename Owner>
    static Clock::duration timeToDestroy (std::unique_ptr<Owner>& owner)
    {
        const auto start = Clock::now();
        owner.reset();
        return Clock::now() - start;
    }

    /** Lets the file system answer; every build then ends by itself. */
    void releaseAndWaitForBuilds()
    {
        fs->release();
        const auto deadline = Clock::now() + std::chrono::seconds (10);
        while (ModelBuild::countRunning() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        EXPECT_EQ (ModelBuild::countRunning(), 0);
    }

    std::optional<HungFileSystem> fs;
};

std::string blockingPointName (const ::testing::TestParamInfo<HungFileSystem::BlockAt>& info)
{
    return info.param == HungFileSystem::BlockAt::lookup ? "AtLookUp" : "AtRead";
}
} // namespace

INSTANTIATE_TEST_SUITE_P (BlockingPoints, HungModelFileTest,
                          ::testing::Values (HungFileSystem::BlockAt::lookup, HungFileSystem::BlockAt::read),
                          blockingPointName);

TEST_P (HungModelFileTest, ASlotWhoseBuildHangsIsDestroyedWithinASecond)
{
    auto slot = std::make_unique<NamStage>();
    slot->prepare (48000.0, 256);
    slot->requestLoad (hungPath());
    ASSERT_TRUE (fs->waitUntilBlocked (std::chrono::seconds (10)));

    EXPECT_LT (timeToDestroy (slot), std::chrono::seconds (1));
    EXPECT_EQ (ModelBuild::countRunning(), 1); // still blocked
    releaseAndWaitForBuilds();
}

TEST_P (HungModelFileTest, AProcessorWhoseSlotsHangIsDestroyedWithinASecond)
{
    processor->prepareToPlay (48000.0, 256);
    for (auto* slot : { &processor->namA, &processor->namB, &processor->colorA, &processor->colorB })
        slot->requestLoad (hungPath());
    ASSERT_TRUE (fs->waitUntilBlocked (std::chrono::seconds (10)));

    EXPECT_LT (timeToDestroy (processor), std::chrono::seconds (1));
    releaseAndWaitForBuilds();
}

TEST_P (HungModelFileTest, ANewerFileInTheSlotPlaysWhileTheHungBuildIsStillBlocked)
{
    processor->prepareToPlay (48000.0, 256);
    NamStage& slot = processor->namA;
    slot.requestLoad (hungPath());
    ASSERT_TRUE (fs->waitUntilBlocked (std::chrono::seconds (10)));

    const auto start = Clock::now();
    slot.requestLoad (writeLinear ("newer.nam", 0.25f));
    ASSERT_TRUE (slot.waitUntilIdle (zelk_test::idleTimeoutMs));
    EXPECT_LT (Clock::now() - start, std::chrono::seconds (1));
    EXPECT_EQ (slot.getLastError(), "");
    EXPECT_EQ (slot.getDisplayName(), "newer");
    EXPECT_EQ (ModelBuild::countRunning(), 1); // the hung build, abandoned

    // At unity gain the one-tap model's output is a quarter of its input.
    slot.applyNormGain = false;
    float block[256];
    std::fill (std::begin (block), std::end (block), 0.8f);
    slot.process (block, 256);
    for (const float sample : block)
        ASSERT_FLOAT_EQ (sample, 0.2f);

    releaseAndWaitForBuilds();
    EXPECT_EQ (slot.getDisplayName(), "newer"); // the abandoned build changed nothing
}
