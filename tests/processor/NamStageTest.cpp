#include "plugin/stages/NamStage.h"

#include "engine/DSP.h"
#include "plugin/stages/LoudnessMeasurement.h"
#include "plugin/stages/ModelBuild.h"
#include "plugin/stages/ModelBuildTurn.h"
#include "tests/support/DelayedAction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr int idleTimeoutMs = 20000;

/** A flag that other threads wait for; counts how often it was set. */
class Signal
{
public:
    /** Returns how often it has been set, this time included. */
    int set()
    {
        int now = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            now = ++count;
        }
        condition.notify_all();
        return now;
    }

    bool waitFor (int atLeast = 1, int timeoutMs = idleTimeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return condition.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return count >= atLeast; });
    }

    int value()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    int count = 0;
};

/** Waits for a condition that no event reports (another thread's flag). */
template <typename Condition>
bool eventually (Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (idleTimeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool onLoaderThread()
{
    return juce::Thread::getCurrentThread() != nullptr;
}

class EmptyMessageError : public std::exception
{
public:
    const char* what() const noexcept override { return ""; }
};

/** What the fake factory knows about the models it built. */
struct FactoryLog
{
    std::mutex mutex;
    std::vector<std::string> builtPaths;
    std::vector<std::pair<double, int>> resets;
    std::atomic<int> liveModels { 0 };
    std::atomic<int> buildsRunning { 0 };
    std::atomic<int> mostBuildsAtOnce { 0 };
    std::atomic<int> oversizedBlocks { 0 };   // process calls longer than the model's largest block
    std::atomic<int> resetsOffLoader { 0 };   // resets on any thread but a loader

    Signal buildEntered;      // a "block" file reached the factory
    Signal buildReleased;     // the n-th "block" build finishes once this was set n times
    Signal measureEntered;    // a "hang-measure" model started its first block

    size_t resetCount()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return resets.size();
    }

    std::vector<std::string> paths()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return builtPaths;
    }
};

/** A model described by its file's words:
      gain K, channels I O, nan, throw-reset, oom-reset, silent-on-loader,
      loudness DB, rate HZ, hang-measure, block-measure (its first block on the
      loader waits for buildReleased), overflow-above X (an input sample above X
      gives NaN, and so does every sample after it until the next reset, as a
      recurrent state would), reset-keeps-state (its reset does not clear that).
    It multiplies its input by the gain. */
class FakeModel : public nam::DSP
{
public:
    FakeModel (FactoryLog& logToUse, int in, int out, double rate) : nam::DSP (in, out, rate), log (logToUse)
    {
        ++log.liveModels;
    }

    ~FakeModel() override { --log.liveModels; }

    void reset (double rate, int maxBufferSize) override
    {
        if (throwOnReset)
            throw std::runtime_error ("reset failed");
        if (oomOnReset)
            throw std::bad_alloc();
        {
            const std::lock_guard<std::mutex> lock (log.mutex);
            log.resets.emplace_back (rate, maxBufferSize);
        }
        if (! onLoaderThread())
            ++log.resetsOffLoader;
        poisoned = poisoned && resetKeepsState;
        nam::DSP::reset (rate, maxBufferSize);
    }

    void process (float** input, float** output, int numFrames) override
    {
        if (numFrames > get_max_buffer_size())
            ++log.oversizedBlocks;

        if (blockInMeasurement && onLoaderThread())
        {
            blockInMeasurement = false;
            const int ticket = log.measureEntered.set();
            log.buildReleased.waitFor (ticket, 60000);
        }

        if (overflowAbove > 0.0f)
        {
            for (int i = 0; i < numFrames; ++i)
            {
                poisoned = poisoned || std::abs (input[0][i]) > overflowAbove;
                output[0][i] = poisoned ? std::numeric_limits<float>::quiet_NaN() : gain * input[0][i];
            }
            return;
        }

        if (hangInMeasurement && onLoaderThread())
        {
            ++measureCalls;
            log.measureEntered.set();
            while (! juce::Thread::currentThreadShouldExit())
                std::this_thread::yield();
        }

        const bool silent = silentOnLoader && onLoaderThread();
        for (int c = 0; c < get_out_channels(); ++c)
            for (int i = 0; i < numFrames; ++i)
                output[c][i] = nanOutput ? std::numeric_limits<float>::quiet_NaN()
                                         : silent ? 0.0f : gain * input[0][i];
    }

    FactoryLog& log;
    float gain = 1.0f;
    bool nanOutput = false;
    bool throwOnReset = false;
    bool oomOnReset = false;
    bool silentOnLoader = false;
    bool hangInMeasurement = false;
    bool blockInMeasurement = false;
    float overflowAbove = 0.0f;
    bool poisoned = false;
    bool resetKeepsState = false;
    std::atomic<int> measureCalls { 0 };
};

/** Builds fakes from the words in a file. Words acting on the build itself:
    throw MESSAGE..., throw-empty, null, block (waits for buildReleased and
    ignores any cancel, as a read from a file system that stopped answering),
    block-until-cancel (waits until the build is cancelled, then builds its
    model all the same), wait-cancel (polls the engine's cancel flag and stops,
    as a long build in the engine does). */
std::unique_ptr<nam::DSP> buildFake (FactoryLog& log, const fs::path& path)
{
    const int running = ++log.buildsRunning;
    for (int seen = log.mostBuildsAtOnce.load(); running > seen && ! log.mostBuildsAtOnce.compare_exchange_weak (seen, running);)
    {
    }
    struct Leave
    {
        FactoryLog& log;
        ~Leave() { --log.buildsRunning; }
    } leave { log };

    {
        const std::lock_guard<std::mutex> lock (log.mutex);
        log.builtPaths.push_back (path.string());
    }

    std::ifstream file (path);
    std::string word;
    int in = 1, out = 1;
    double rate = -1.0;
    float gain = 1.0f;
    std::optional<double> loudness;
    bool nan = false, throwOnReset = false, oomOnReset = false, silentOnLoader = false, hang = false;
    bool blockMeasure = false, resetKeepsState = false;
    float overflowAbove = 0.0f;

    while (file >> word)
    {
        if (word == "gain")
            file >> gain;
        else if (word == "channels")
            file >> in >> out;
        else if (word == "rate")
            file >> rate;
        else if (word == "loudness")
        {
            double value = 0.0;
            file >> value;
            loudness = value;
        }
        else if (word == "nan")
            nan = true;
        else if (word == "throw-reset")
            throwOnReset = true;
        else if (word == "oom-reset")
            oomOnReset = true;
        else if (word == "silent-on-loader")
            silentOnLoader = true;
        else if (word == "hang-measure")
            hang = true;
        else if (word == "block-measure")
            blockMeasure = true;
        else if (word == "overflow-above")
            file >> overflowAbove;
        else if (word == "reset-keeps-state")
            resetKeepsState = true;
        else if (word == "wait-cancel")
        {
            log.buildEntered.set();
            for (;;)
            {
                nam::throw_if_cancelled();
                std::this_thread::yield();
            }
        }
        else if (word == "throw")
        {
            std::string message;
            std::getline (file >> std::ws, message);
            throw std::runtime_error (message);
        }
        else if (word == "throw-empty")
            throw EmptyMessageError();
        else if (word == "null")
            return nullptr;
        else if (word == "block")
        {
            const int ticket = log.buildEntered.set();
            log.buildReleased.waitFor (ticket, 60000);
        }
        else if (word == "block-until-cancel")
        {
            log.buildEntered.set();
            for (bool cancelled = false; ! cancelled;)
            {
                try
                {
                    nam::throw_if_cancelled();
                    std::this_thread::yield();
                }
                catch (const nam::LoadCancelled&)
                {
                    cancelled = true;
                }
            }
        }
    }

    auto model = std::make_unique<FakeModel> (log, in, out, rate);
    model->gain = gain;
    model->nanOutput = nan;
    model->throwOnReset = throwOnReset;
    model->oomOnReset = oomOnReset;
    model->silentOnLoader = silentOnLoader;
    model->hangInMeasurement = hang;
    model->blockInMeasurement = blockMeasure;
    model->overflowAbove = overflowAbove;
    model->resetKeepsState = resetKeepsState;
    if (loudness)
        model->set_loudness (*loudness);
    return model;
}

using TestSlot = NamStage;

/** The level the slot measures for a pass-through model, found without the slot. */
double passThroughLevel (double rate, int blockSize)
{
    FactoryLog log;
    FakeModel model (log, 1, 1, -1.0);
    const auto result = measureModelLoudness (model, rate, blockSize);
    EXPECT_TRUE (result.valid);
    return result.levelDb;
}

class NamStageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path (ZELK_TEST_TMP_DIR) / "NamStage" / info->name();
        fs::remove_all (dir);
        fs::create_directories (dir);
    }

    void TearDown() override
    {
        // A build the test left behind still reads the log and the files.
        EXPECT_TRUE (eventually ([] { return ModelBuild::countRunning() == 0; }));
        std::error_code ignored;
        fs::remove_all (dir, ignored);
    }

    /** Writes a model file (its words) and returns its absolute path. */
    juce::String writeModel (const std::string& name, const std::string& words)
    {
        std::ofstream (dir / name) << words << "\n";
        return juce::String ((dir / name).string());
    }

    std::unique_ptr<TestSlot> makeSlot (const juce::String& key = "NAM_A")
    {
        auto slot = std::make_unique<TestSlot> ([this] (const fs::path& path) { return buildFake (log, path); });
        slot->stateKey = key;
        return slot;
    }

    static void loadAndWait (NamStage& slot, const juce::String& path)
    {
        slot.requestLoad (path);
        ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
    }

    /** Runs blocks of a constant through the slot and returns the last output. */
    static float settledOutput (NamStage& slot, int blockSize = 512, int blocks = 32, float input = 0.25f)
    {
        std::vector<float> block (static_cast<size_t> (blockSize));
        for (int b = 0; b < blocks; ++b)
        {
            std::fill (block.begin(), block.end(), input);
            slot.process (block.data(), blockSize);
        }
        return block.back();
    }

    FactoryLog log; // outlives every slot of a test
    fs::path dir;
};
} // namespace

TEST_F (NamStageTest, NormalisingGainFollowsTheMeasuredOrStatedLoudness)
{
    const double pass = passThroughLevel (48000.0, 512);
    // The model gain that measures at the given level, written with every digit
    // of the float the model will use.
    const auto gainFor = [pass] (double level) { return static_cast<double> (static_cast<float> (std::pow (10.0, (level - pass) / 20.0))); };
    const auto words = [] (double gain) {
        std::ostringstream text;
        text.precision (17);
        text << "gain " << gain;
        return text.str();
    };

    struct Case
    {
        const char* name;
        std::string words;
        double modelGain;    // what the model itself does to the signal played here
        double expectedDb;   // the slot's normalising gain
    };
    const Case cases[] = {
        { "pass-through", "gain 1", 1.0, -18.0 - pass },
        { "measured -40 dB", words (gainFor (-40.0)), gainFor (-40.0), 22.0 },
        { "measured -60 dB hits the +30 dB cap", words (gainFor (-60.0)), gainFor (-60.0), 30.0 },
        { "measured 0 dB hits the -12 dB floor", words (gainFor (0.0)), gainFor (0.0), -12.0 },
        { "stated -40 dB hits the +12 dB cap", "silent-on-loader loudness -40", 1.0, 12.0 },
        { "stated -20 dB", "silent-on-loader loudness -20", 1.0, 2.0 },
        { "stated +10 dB hits the -12 dB floor", "silent-on-loader loudness 10", 1.0, -12.0 },
        { "neither measured nor stated", "silent-on-loader", 1.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto slot = makeSlot();
        slot->prepare (48000.0, 512);
        loadAndWait (*slot, writeModel ("model.nam", c.words));
        ASSERT_TRUE (slot->modelLoaded.load());
        ASSERT_EQ (slot->getLastError(), "");

        const double gain = std::pow (10.0, c.expectedDb / 20.0);
        const float input = 0.25f;

        // The gain starts at unity and moves 0.002 of the way per sample.
        float first = input;
        slot->process (&first, 1);
        const double firstExpected = c.modelGain * input * (1.0 + (gain - 1.0) * 0.002);
        EXPECT_NEAR (first, firstExpected, 1e-5 * firstExpected);

        // The single-precision ramp stalls within a few hundred ulps of its target.
        const double settledExpected = c.modelGain * input * gain;
        EXPECT_NEAR (settledOutput (*slot, 512, 32, input), settledExpected, 5e-5 * settledExpected);
    }
}

TEST_F (NamStageTest, WithoutNormalisationTheGainReturnsToUnity)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 512);
    loadAndWait (*slot, writeModel ("half.nam", "gain 0.5"));

    EXPECT_GT (settledOutput (*slot), 1.0f); // normalised: far above 0.5 x 0.25
    slot->applyNormGain = false;
    EXPECT_NEAR (settledOutput (*slot), 0.5f * 0.25f, 1e-5);
}

TEST_F (NamStageTest, FailedLoadsKeepThePreviousModelAndSayWhy)
{
    struct Case
    {
        const char* words;
        std::string expectedError; // empty: any non-empty text
    };
    const Case cases[] = {
        { "throw Model config is an unsupported version 0.4.9.", "Model config is an unsupported version 0.4.9." },
        { "throw-empty", "" },
        { "null", "loader returned null" },
        { "channels 2 1", "Model has 2 input and 1 output channels; a slot needs 1 input and 1 output channel" },
        { "channels 1 2", "Model has 1 input and 2 output channels; a slot needs 1 input and 1 output channel" },
        { "nan", "Model output is not a finite number (NaN or infinity) for the test signal" },
        { "throw-reset", "reset failed" },
        { "oom-reset", "std::bad_alloc" },
    };

    auto slot = makeSlot();
    slot->prepare (48000.0, 512);
    loadAndWait (*slot, writeModel ("good.nam", "gain 0.5"));
    const float goodOutput = settledOutput (*slot);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words);
        const juce::String path = writeModel ("bad.nam", c.words);
        loadAndWait (*slot, path);

        const juce::String error = slot->getLastError();
        if (c.expectedError.empty())
            EXPECT_TRUE (error.isNotEmpty());
        else
            EXPECT_EQ (error, juce::String (c.expectedError));

        EXPECT_EQ (slot->getDisplayName(), "bad  (load failed)");
        EXPECT_TRUE (slot->modelLoaded.load());
        EXPECT_FALSE (slot->loading.load());
        EXPECT_NEAR (settledOutput (*slot), goodOutput, 1e-6); // the old model, gain and all

        // The failed path is what the state keeps.
        juce::ValueTree state ("PARAMETERS");
        slot->saveState (state);
        EXPECT_EQ (state.getChildWithName ("NAM_A").getProperty ("path").toString(), path);
    }

    // Every model built for a failed load is gone; only the playing one lives.
    EXPECT_EQ (log.liveModels.load(), 1);

    loadAndWait (*slot, writeModel ("good again.nam", "gain 0.5"));
    EXPECT_EQ (slot->getLastError(), "");
    EXPECT_EQ (slot->getDisplayName(), "good again");
}

TEST_F (NamStageTest, PathsThatNameNoFileAreShownMissingAndNeverLoaded)
{
    const fs::path relative = fs::current_path() / "zelk-relative-model.nam";
    std::ofstream (relative) << "gain 2\n";

    struct Case
    {
        juce::String path;
        juce::String label;
    };
    const Case cases[] = {
        { juce::String ((dir / "nowhere" / "gone.nam").string()), "gone  (missing)" },
        { juce::String (dir.string()), juce::String (dir.filename().string()) + "  (missing)" }, // a folder
        { "zelk-relative-model.nam", "zelk-relative-model  (missing)" },
        { "C:\\Users\\me\\Models\\old amp.nam", "old amp  (missing)" },
    };

    auto slot = makeSlot();
    slot->prepare (48000.0, 512);
    loadAndWait (*slot, writeModel ("good.nam", "gain 0.5"));
    const float goodOutput = settledOutput (*slot);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        slot->requestLoad (c.path);
        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        EXPECT_EQ (slot->getDisplayName(), c.label);
        EXPECT_EQ (slot->getLastError(), "");
        EXPECT_NEAR (settledOutput (*slot), goodOutput, 1e-6);
    }

    EXPECT_EQ (log.paths().size(), 1u);
    fs::remove (relative);
}

TEST_F (NamStageTest, DisplayNameIsTheFileNameWithoutItsExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Plexi 1968.nam", "Plexi 1968" },
        { "amp.v2.nam", "amp.v2" },
        { "no extension", "no extension" },
        { ".hidden", ".hidden" },
        { "trailing.", "trailing" },
    };

    auto slot = makeSlot();
    EXPECT_EQ (slot->getDisplayName(), "No amp loaded");

    for (const auto& [file, label] : cases)
    {
        loadAndWait (*slot, writeModel (file, "gain 1"));
        EXPECT_EQ (slot->getDisplayName(), label) << file;
    }

    // A file deleted after loading shows as missing, about a second later
    // while the label is read, and its model plays on; one that comes back
    // shows as there again.
    fs::remove (dir / "trailing.");
    const auto labelBecomes = [&] (const char* label) {
        return eventually ([&] {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            return slot->getDisplayName() == label;
        });
    };
    EXPECT_TRUE (labelBecomes ("trailing  (missing)"));
    EXPECT_TRUE (slot->modelLoaded.load());
    writeModel ("trailing.", "gain 1");
    EXPECT_TRUE (labelBecomes ("trailing"));
}

TEST_F (NamStageTest, RequestsDuringALoadAreMergedIntoOneLoadOfTheLast)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 512);

    const juce::String slow = writeModel ("slow.nam", "block gain 1");
    const juce::String second = writeModel ("second.nam", "gain 2");
    const juce::String third = writeModel ("third.nam", "gain 3");
    const juce::String last = writeModel ("last.nam", "gain 0.5");

    slot->requestLoad (slow);
    ASSERT_TRUE (log.buildEntered.waitFor());
    EXPECT_TRUE (slot->loading.load());
    EXPECT_FALSE (slot->waitUntilIdle (0));

    slot->requestLoad (second);
    slot->requestLoad (third);
    slot->requestLoad (last);
    EXPECT_EQ (slot->getDisplayName(), "last");

    log.buildReleased.set();
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));

    const std::vector<std::string> expected { slow.toStdString(), last.toStdString() };
    EXPECT_EQ (log.paths(), expected);
    EXPECT_FALSE (slot->loading.load());

    // The slow build ignored its cancel and was left to drop its own model.
    ASSERT_TRUE (eventually ([] { return ModelBuild::countRunning() == 0; }));
    EXPECT_EQ (log.liveModels.load(), 1);
}

TEST_F (NamStageTest, BlocksOfAnyLengthRunThroughTheModelInPieces)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 1024);

    std::vector<float> block (9001, 0.25f);
    slot->process (block.data(), 1024); // no model yet
    EXPECT_EQ (block[0], 0.25f);

    loadAndWait (*slot, writeModel ("amp.nam", "gain 2"));
    slot->applyNormGain = false; // the gain stays at exactly 1: the output is the model's

    const struct
    {
        int prepared, length;
    } cases[] = { { 1024, 1025 }, { 1024, 4096 }, { 1024, 9000 }, { 0, 1 }, { 0, 9000 }, { 256, 3000 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "prepared " << c.prepared << ", block of " << c.length);
        slot->prepare (48000.0, c.prepared);
        std::fill (block.begin(), block.end(), 0.25f);
        slot->process (block.data(), c.length);

        for (int i = 0; i < c.length; ++i)
            ASSERT_EQ (block[static_cast<size_t> (i)], 0.5f) << i;
        EXPECT_EQ (block[static_cast<size_t> (c.length)], 0.25f);
    }

    EXPECT_EQ (log.oversizedBlocks.load(), 0);
}

TEST_F (NamStageTest, PrepareResetsThePlayingModelAndReloadsOnlyForANewRate)
{
    auto slot = makeSlot();
    const juce::String path = writeModel ("amp.nam", "gain 0.5 rate 44100");
    const auto lastReset = [this] {
        const std::lock_guard<std::mutex> lock (log.mutex);
        return log.resets.back();
    };

    // Before any prepare the slot loads for 48 kHz and blocks of 4096.
    loadAndWait (*slot, path);
    ASSERT_EQ (log.paths().size(), 1u);
    EXPECT_EQ (slot->loadedAtSampleRate.load(), 48000.0);
    EXPECT_EQ (slot->modelSampleRate.load(), 44100.0);

    // Every prepare clears the playing model's state on the preparing thread,
    // keeping the larger of its size and the new block (at most 4096); neither
    // a smaller nor a larger block reloads.
    for (const int blockSize : { 256, 8192 })
    {
        SCOPED_TRACE (blockSize);
        const size_t resets = log.resetCount();
        slot->prepare (48000.0, blockSize);
        EXPECT_EQ (log.resetCount(), resets + 1);
        EXPECT_EQ (lastReset(), std::make_pair (48000.0, 4096));
        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        EXPECT_EQ (log.paths().size(), 1u);
    }

    std::vector<float> block (8192, 0.25f);
    slot->process (block.data(), 8192);
    EXPECT_TRUE (std::none_of (block.begin(), block.end(), [] (float s) { return s == 0.25f; }));

    // A new rate reloads in the background while the old model plays on.
    const float before = settledOutput (*slot);
    std::ofstream (path.toStdString()) << "block gain 0.25\n";
    slot->prepare (44100.0, 512);
    ASSERT_TRUE (log.buildEntered.waitFor (1));
    EXPECT_NEAR (settledOutput (*slot), before, 1e-6);
    log.buildReleased.set();
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
    EXPECT_EQ (log.paths().size(), 2u);
    EXPECT_EQ (slot->loadedAtSampleRate.load(), 44100.0);

    // Same rate: no reload.
    slot->prepare (44100.0, 512);
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
    EXPECT_EQ (log.paths().size(), 2u);
}

TEST_F (NamStageTest, ALoadUnderWayEndsSizedForTheLatestPrepare)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    slot->requestLoad (writeModel ("amp.nam", "block-measure gain 0.5"));

    // The model is built, reset for 48 kHz and 256 frames, and being measured
    // when the host prepares again.
    ASSERT_TRUE (log.measureEntered.waitFor());
    slot->prepare (44100.0, 2048);
    log.buildReleased.set();
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));

    EXPECT_EQ (log.paths().size(), 1u); // sized again, not built again
    EXPECT_EQ (slot->getLastError(), "");
    EXPECT_EQ (slot->loadedAtSampleRate.load(), 44100.0);
    {
        const std::lock_guard<std::mutex> lock (log.mutex);
        EXPECT_EQ (log.resets.back(), std::make_pair (44100.0, 2048));
    }

    std::vector<float> block (2048, 0.25f);
    slot->process (block.data(), 2048);
    EXPECT_TRUE (std::none_of (block.begin(), block.end(), [] (float s) { return s == 0.25f; }));
    EXPECT_EQ (log.oversizedBlocks.load(), 0);
}

TEST_F (NamStageTest, AReloadThatFailsLeavesTheOldModelPlayingEveryBlock)
{
    const struct
    {
        const char* name;
        bool deleteFile;
        const char* error;
    } cases[] = { { "file changed", false, "broken since" }, { "file deleted", true, "" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto slot = makeSlot();
        slot->prepare (48000.0, 256);
        const juce::String path = writeModel ("amp.nam", "gain 2");
        loadAndWait (*slot, path);
        slot->applyNormGain = false;

        if (c.deleteFile)
            fs::remove (path.toStdString());
        else
            std::ofstream (path.toStdString()) << "throw broken since\n";

        slot->prepare (44100.0, 2048);
        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        EXPECT_EQ (slot->getLastError(), juce::String (c.error));
        EXPECT_TRUE (slot->modelLoaded.load());

        for (const int length : { 2048, 5000 })
        {
            std::vector<float> block (static_cast<size_t> (length), 0.25f);
            slot->process (block.data(), length);
            EXPECT_TRUE (std::all_of (block.begin(), block.end(), [] (float s) { return s == 0.5f; })) << length;
        }
    }
}

TEST_F (NamStageTest, NonFiniteOutputSilencesItsBlockUntilTheLoaderHasClearedTheModel)
{
    // A model whose reset clears its state is reset on the loader; one whose
    // reset keeps the non-finite state is built anew from its file.
    const struct
    {
        const char* words;
        size_t buildsPerClearing;
    } cases[] = { { "gain 2 overflow-above 1.5", 0 }, { "gain 2 overflow-above 1.5 reset-keeps-state", 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.words);
        auto slot = makeSlot();
        slot->prepare (48000.0, 256);
        loadAndWait (*slot, writeModel ("hot.nam", c.words));
        slot->applyNormGain = false;
        const int resetsOffLoader = log.resetsOffLoader.load();
        const size_t builds = log.paths().size();

        // A block of 0.25 with an optional spike of 2 that overflows the model
        // and leaves its state non-finite.
        const auto play = [&] (int length, int spikeAt) {
            std::vector<float> block (static_cast<size_t> (length), 0.25f);
            if (spikeAt >= 0)
                block[static_cast<size_t> (spikeAt)] = 2.0f;
            slot->process (block.data(), length);
            return block;
        };
        const auto all = [] (const std::vector<float>& block, float value) {
            return std::all_of (block.begin(), block.end(), [value] (float s) { return s == value; });
        };

        // In a block of one piece, and in the last piece of a block of three.
        for (const auto& [length, spikeAt] : { std::pair { 256, 100 }, std::pair { 600, 550 } })
        {
            SCOPED_TRACE (testing::Message() << "spike at " << spikeAt << " of " << length);
            ASSERT_TRUE (all (play (length, -1), 0.5f));
            EXPECT_TRUE (all (play (length, spikeAt), 0.0f)) << "the whole block is silent";

            // Silent (never the input, never NaN) until the loader has cleared
            // the model; then the model plays again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (idleTimeoutMs);
            for (;;)
            {
                const auto block = play (length, -1);
                if (all (block, 0.5f))
                    break;
                ASSERT_TRUE (all (block, 0.0f));
                ASSERT_LT (std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        EXPECT_EQ (log.paths().size(), builds + 2 * c.buildsPerClearing);
        EXPECT_EQ (log.resetsOffLoader.load(), resetsOffLoader) << "reset only on the loader";
        EXPECT_EQ (slot->getLastError(), "");
        slot.reset();
        EXPECT_EQ (log.liveModels.load(), 0);
    }
}

TEST_F (NamStageTest, TheStatusDescribesTheLatestRequest)
{
    const juce::String good = writeModel ("good.nam", "gain 0.5");
    const juce::String bad = writeModel ("bad.nam", "throw boom");
    const juce::String gone = juce::String ((dir / "gone.nam").string());
    const juce::String windows = "C:\\Models\\old.nam";

    // Each step requests a path, through requestLoad or through a restore.
    struct Step
    {
        juce::String path;
        bool restore;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        const char* label;
        const char* error;
    };
    const Case cases[] = {
        { "failed, then no file", { { bad, false }, { gone, false } }, "gone  (missing)", "" },
        { "failed, then a restore to no file", { { bad, false }, { gone, true } }, "gone  (missing)", "" },
        { "failed, then a restore to a Windows path", { { bad, true }, { windows, true } }, "old  (missing)", "" },
        { "failed, then loaded", { { bad, false }, { good, false } }, "good", "" },
        { "no file, then failed", { { gone, true }, { bad, false } }, "bad  (load failed)", "boom" },
        { "loaded, then no file", { { good, false }, { gone, false } }, "gone  (missing)", "" },
        { "no file, then loaded", { { gone, false }, { good, true } }, "good", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto slot = makeSlot();
        slot->prepare (48000.0, 256);
        for (const auto& step : c.steps)
        {
            if (step.restore)
            {
                juce::ValueTree state ("PARAMETERS");
                state.appendChild (juce::ValueTree ("NAM_A").setProperty ("path", step.path, nullptr), nullptr);
                slot->restoreState (state);
            }
            else
            {
                slot->requestLoad (step.path);
            }
            ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        }

        EXPECT_EQ (slot->getDisplayName(), c.label);
        EXPECT_EQ (slot->getLastError(), c.error);
        EXPECT_EQ (slot->isFileMissing(), juce::String (c.label).endsWith ("(missing)"));
        EXPECT_EQ (slot->getCurrentPath(), c.steps.back().path);
    }
}

TEST_F (NamStageTest, ARebuildOfThePlayingModelLeavesANewerFailureAsItIs)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    loadAndWait (*slot, writeModel ("hot.nam", "gain 2 overflow-above 1.5 reset-keeps-state"));
    slot->applyNormGain = false;
    loadAndWait (*slot, writeModel ("bad.nam", "throw boom"));
    ASSERT_EQ (slot->getDisplayName(), "bad  (load failed)");

    // The older model plays on; its state turns non-finite for good, so the
    // loader builds it anew from its file.
    std::vector<float> block (256, 0.25f);
    block[10] = 2.0f;
    slot->process (block.data(), 256);
    const size_t builds = log.paths().size();
    ASSERT_TRUE (eventually ([&] {
        std::fill (block.begin(), block.end(), 0.25f);
        slot->process (block.data(), 256);
        return block.back() == 0.5f;
    }));
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
    EXPECT_EQ (log.paths().size(), builds + 1) << "rebuilt";

    EXPECT_EQ (slot->getDisplayName(), "bad  (load failed)");
    EXPECT_EQ (slot->getLastError(), "boom");
    EXPECT_FALSE (slot->isFileMissing());
}

TEST_F (NamStageTest, ANewerRequestStopsARebuildThatNeverReturns)
{
    auto slot = makeSlot();
    auto other = makeSlot ("NAM_B");
    slot->prepare (48000.0, 256);
    other->prepare (48000.0, 256);
    const juce::String hot = writeModel ("hot.nam", "gain 2 overflow-above 1.5 reset-keeps-state");
    loadAndWait (*slot, hot);

    // The file now blocks its next build, as one on a share that stopped answering.
    writeModel ("hot.nam", "block gain 2");
    std::vector<float> block (256, 0.25f);
    block[10] = 2.0f;
    slot->process (block.data(), 256);
    ASSERT_TRUE (log.buildEntered.waitFor());

    // A newer file plays at once, and another slot builds meanwhile.
    const auto start = std::chrono::steady_clock::now();
    slot->requestLoad (writeModel ("next.nam", "gain 0.25"));
    other->requestLoad (writeModel ("other.nam", "gain 1"));
    EXPECT_TRUE (slot->waitUntilIdle (5000));
    EXPECT_TRUE (other->waitUntilIdle (5000));
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2));
    EXPECT_EQ (slot->getDisplayName(), "next");
    EXPECT_EQ (other->getDisplayName(), "other");

    slot->applyNormGain = false;
    EXPECT_TRUE (eventually ([&] {
        std::fill (block.begin(), block.end(), 0.8f);
        slot->process (block.data(), 256);
        return std::abs (block.back() - 0.2f) < 1e-4f;
    }));

    log.buildReleased.set(); // the abandoned rebuild ends and drops its model
}

TEST_F (NamStageTest, ANewerRequestCancelsTheBuildUnderWayWithoutAnError)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    const juce::String good = writeModel ("good.nam", "gain 0.5");
    loadAndWait (*slot, good);
    const float goodOutput = settledOutput (*slot);

    const juce::String slow = writeModel ("slow.nam", "wait-cancel");
    slot->requestLoad (slow);
    ASSERT_TRUE (log.buildEntered.waitFor());
    EXPECT_NEAR (settledOutput (*slot), goodOutput, 1e-6); // the old model plays on meanwhile

    const juce::String next = writeModel ("next.nam", "gain 0.25");
    loadAndWait (*slot, next);
    EXPECT_EQ (slot->getLastError(), "");
    EXPECT_EQ (slot->getDisplayName(), "next");
    const std::vector<std::string> expected { good.toStdString(), slow.toStdString(), next.toStdString() };
    EXPECT_EQ (log.paths(), expected);

    // And a slot destroyed during such a build does not wait for it.
    slot->requestLoad (slow);
    ASSERT_TRUE (log.buildEntered.waitFor (2));
    const auto start = std::chrono::steady_clock::now();
    slot.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (100));
    EXPECT_EQ (log.liveModels.load(), 0);
}

TEST_F (NamStageTest, StateRoundTripsThePath)
{
    auto source = makeSlot ("COLOR_B");
    const juce::String path = writeModel ("color.nam", "gain 1");
    loadAndWait (*source, path);

    juce::ValueTree state ("PARAMETERS");
    state.appendChild (juce::ValueTree ("NAM_A"), nullptr);
    source->saveState (state);
    source->saveState (state); // replaces its child, never adds a second

    EXPECT_EQ (state.getNumChildren(), 2);
    EXPECT_EQ (state.getChild (1).getType().toString(), "COLOR_B");
    EXPECT_EQ (state.getChild (1).getProperty ("path").toString(), path);

    auto target = makeSlot ("COLOR_B");
    target->restoreState (state);
    ASSERT_TRUE (target->waitUntilIdle (idleTimeoutMs));
    EXPECT_EQ (target->getCurrentPath(), path);
    EXPECT_TRUE (target->modelLoaded.load());

    // An empty slot saves an empty path; an invalid tree gets nothing.
    auto empty = makeSlot ("NAM_B");
    empty->saveState (state);
    EXPECT_TRUE (state.getChildWithName ("NAM_B").hasProperty ("path"));
    EXPECT_EQ (state.getChildWithName ("NAM_B").getProperty ("path").toString(), "");
    juce::ValueTree invalid;
    empty->saveState (invalid);
    EXPECT_FALSE (invalid.isValid());
}

TEST_F (NamStageTest, RestoreUnderstandsOlderStatesAndKeepsTheSlotOnEmptyOnes)
{
    const juce::String older = writeModel ("older.nam", "gain 1");
    const juce::String loaded = writeModel ("loaded.nam", "gain 1");

    const auto tree = [] (const char* childType, std::initializer_list<std::pair<const char*, juce::String>> properties) {
        juce::ValueTree state ("PARAMETERS");
        juce::ValueTree child (childType);
        for (const auto& [name, value] : properties)
            child.setProperty (name, value, nullptr);
        state.appendChild (child, nullptr);
        return state;
    };

    struct Case
    {
        const char* name;
        juce::String key;
        juce::ValueTree state;
        juce::String expectedPath;
        bool loads;
    };
    const Case cases[] = {
        { "a NAM child serves NAM_A", "NAM_A", tree ("NAM", { { "path", older } }), older, true },
        { "a NAM child is not NAM_B's", "NAM_B", tree ("NAM", { { "path", older } }), loaded, false },
        { "folder and file", "NAM_A",
          tree ("NAM_A", { { "path", "" }, { "folder", juce::String (dir.string()) }, { "file", "older.nam" } }), older, true },
        { "an empty path leaves the slot as it is", "NAM_A", tree ("NAM_A", { { "path", "" } }), loaded, false },
        { "no child leaves the slot as it is", "COLOR_A", tree ("NAM_A", { { "path", older } }), loaded, false },
        { "a missing file sets the path and loads nothing", "NAM_A", tree ("NAM_A", { { "path", juce::String ((dir / "gone.nam").string()) } }),
          juce::String ((dir / "gone.nam").string()), false },
        { "a Windows path is missing here", "NAM_A", tree ("NAM_A", { { "path", "C:\\Models\\older.nam" } }),
          "C:\\Models\\older.nam", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto slot = makeSlot (c.key);
        loadAndWait (*slot, loaded);
        const size_t buildsBefore = log.paths().size();

        slot->restoreState (c.state);
        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));

        EXPECT_EQ (slot->getCurrentPath(), c.expectedPath);
        EXPECT_EQ (log.paths().size(), buildsBefore + (c.loads ? 1u : 0u));
        EXPECT_TRUE (slot->modelLoaded.load());
        EXPECT_EQ (slot->getLastError(), "");
    }
}

//==============================================================================
// Threads. These also run under ThreadSanitizer.

TEST_F (NamStageTest, ModelsSwapWhileAnotherThreadProcesses)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    loadAndWait (*slot, writeModel ("first.nam", "gain 1"));
    settledOutput (*slot, 256); // the gain has faded in from unity

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, badSamples { 0 };

    std::thread audio ([&] {
        std::vector<float> block (256);
        while (! stop.load())
        {
            std::fill (block.begin(), block.end(), 0.25f);
            slot->process (block.data(), 256);
            // Every model plays near the same normalised level (about 1.85 for
            // this input): the input itself (0.25), silence or NaN is a fault.
            for (const float s : block)
                if (! std::isfinite (s) || s < 0.5f || s > 10.0f)
                    ++badSamples;
            ++blocks;
        }
    });

    for (int i = 0; i < 12; ++i)
        loadAndWait (*slot, writeModel ("swap" + std::to_string (i) + ".nam", "gain " + std::to_string (0.5 + 0.25 * (i % 3))));

    stop = true;
    audio.join();
    settledOutput (*slot, 256, 1);                      // takes the last model, if still waiting
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs)); // the replaced models are destroyed

    EXPECT_EQ (log.paths().size(), 13u);
    EXPECT_GT (blocks.load(), 0);
    EXPECT_EQ (badSamples.load(), 0);
    EXPECT_EQ (log.liveModels.load(), 1);
}

TEST_F (NamStageTest, DestructionDuringABuildThatStopsWhenCancelledDropsTheModel)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    slot->requestLoad (writeModel ("endless.nam", "block-until-cancel"));
    ASSERT_TRUE (log.buildEntered.waitFor());

    slot.reset();

    ASSERT_TRUE (eventually ([] { return ModelBuild::countRunning() == 0; }));
    EXPECT_EQ (log.liveModels.load(), 0);
    EXPECT_TRUE (log.resets.empty()); // abandoned straight after the build
    ModelBuildTurn next;
    EXPECT_TRUE (next.tryTake()) << "the slot gave back its turn to build";
}

TEST_F (NamStageTest, DestructionDuringMeasurementStopsBetweenBlocks)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 64);
    slot->requestLoad (writeModel ("hang.nam", "hang-measure"));
    ASSERT_TRUE (log.measureEntered.waitFor());

    slot.reset();

    // The measurement would take 2250 blocks; it ends after the one under way.
    EXPECT_EQ (log.measureEntered.value(), 1);
    EXPECT_EQ (log.liveModels.load(), 0);
}

TEST_F (NamStageTest, DestructionWhileAnotherSlotBuildsDoesNotWaitForIt)
{
    auto slot = makeSlot();
    {
        // Another slot (of any plug-in instance) is building.
        ModelBuildTurn building;
        ASSERT_TRUE (building.tryTake());
        slot->requestLoad (writeModel ("amp.nam", "gain 1"));
        ASSERT_TRUE (eventually ([&] { return slot->loading.load(); }));
        slot.reset();
    }
    EXPECT_TRUE (log.paths().empty());
}

TEST_F (NamStageTest, FourSlotsLoadingAtOnceBuildOneAtATime)
{
    std::vector<std::unique_ptr<TestSlot>> slots;
    for (const char* key : { "NAM_A", "NAM_B", "COLOR_A", "COLOR_B" })
    {
        slots.push_back (makeSlot (key));
        slots.back()->prepare (48000.0, 512);
    }

    slots[0]->requestLoad (writeModel ("first.nam", "block gain 1"));
    ASSERT_TRUE (log.buildEntered.waitFor());

    for (size_t i = 1; i < slots.size(); ++i)
        slots[i]->requestLoad (writeModel ("slot" + std::to_string (i) + ".nam", "gain 0.5"));
    for (size_t i = 1; i < slots.size(); ++i)
        ASSERT_TRUE (eventually ([&] { return slots[i]->loading.load(); }));

    // The first build holds the process-wide mutex; the others wait for it.
    EXPECT_EQ (log.paths().size(), 1u);
    log.buildReleased.set();

    for (auto& slot : slots)
    {
        ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
        EXPECT_TRUE (slot->modelLoaded.load());
    }
    EXPECT_EQ (log.paths().size(), 4u);
    EXPECT_EQ (log.mostBuildsAtOnce.load(), 1);

    // Destroyed in the processor's order.
    while (! slots.empty())
        slots.pop_back();
    EXPECT_EQ (log.liveModels.load(), 0);
}

//==============================================================================
// Builds that never return: a "block" build waits until the test releases it,
// whatever it is asked, as a read from a file system that stopped answering.
// The release comes at the latest after a few seconds, so that a slot which
// waits for such a build fails its test instead of hanging it.

constexpr auto blockedBuildLimit = std::chrono::seconds (10);

TEST_F (NamStageTest, DestroyingASlotWhoseBuildNeverReturnsReturnsAtOnceAndLetsOtherSlotsBuild)
{
    auto blocked = makeSlot ("NAM_A");
    auto other = makeSlot ("NAM_B");
    blocked->prepare (48000.0, 256);
    other->prepare (48000.0, 256);
    zelk_test::DelayedAction release (blockedBuildLimit, [this] { log.buildReleased.set(); });

    blocked->requestLoad (writeModel ("hung.nam", "block gain 2"));
    ASSERT_TRUE (log.buildEntered.waitFor());
    other->requestLoad (writeModel ("amp.nam", "gain 0.5"));
    ASSERT_TRUE (eventually ([&] { return other->loading.load(); }));
    EXPECT_EQ (log.paths().size(), 1u); // the other slot waits for its turn to build

    const auto start = std::chrono::steady_clock::now();
    blocked.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (1));

    // The other slot builds and plays while the abandoned build still blocks:
    // the destroyed slot gave back its turn, sooner than it would have gone stale.
    ASSERT_TRUE (other->waitUntilIdle (5000));
    EXPECT_LT (std::chrono::steady_clock::now() - start, ModelBuildTurn::staleAfter);
    EXPECT_EQ (log.buildsRunning.load(), 1);
    EXPECT_TRUE (other->modelLoaded.load());
    other->applyNormGain = false;
    EXPECT_NEAR (settledOutput (*other), 0.5f * 0.25f, 1e-6);

    // Released, the abandoned build drops its model on its own thread.
    release.runNow();
    ASSERT_TRUE (eventually ([] { return ModelBuild::countRunning() == 0; }));
    EXPECT_EQ (log.liveModels.load(), 1);
    EXPECT_NEAR (settledOutput (*other), 0.5f * 0.25f, 1e-6);
    ModelBuildTurn next;
    EXPECT_TRUE (next.tryTake()) << "no slot kept its turn to build";
}

TEST_F (NamStageTest, ANewerRequestDoesNotWaitForABuildThatNeverReturns)
{
    auto slot = makeSlot();
    slot->prepare (48000.0, 256);
    const juce::String good = writeModel ("good.nam", "gain 0.5");
    loadAndWait (*slot, good);
    slot->applyNormGain = false;
    zelk_test::DelayedAction release (blockedBuildLimit, [this] { log.buildReleased.set(); });

    const juce::String hung = writeModel ("hung.nam", "block gain 2");
    slot->requestLoad (hung);
    ASSERT_TRUE (log.buildEntered.waitFor());

    const juce::String next = writeModel ("next.nam", "gain 0.25");
    slot->requestLoad (next);
    ASSERT_TRUE (slot->waitUntilIdle (5000));
    EXPECT_EQ (log.buildsRunning.load(), 1); // the old build still blocks
    EXPECT_NEAR (settledOutput (*slot), 0.25f * 0.25f, 1e-6);

    // The old build's model, when it finally comes, never reaches the slot.
    release.runNow();
    ASSERT_TRUE (eventually ([] { return ModelBuild::countRunning() == 0; }));
    ASSERT_TRUE (slot->waitUntilIdle (idleTimeoutMs));
    EXPECT_NEAR (settledOutput (*slot), 0.25f * 0.25f, 1e-6);
    EXPECT_EQ (slot->getDisplayName(), "next");
    EXPECT_EQ (slot->getLastError(), "");
    EXPECT_EQ (log.liveModels.load(), 1);
    const std::vector<std::string> expected { good.toStdString(), hung.toStdString(), next.toStdString() };
    EXPECT_EQ (log.paths(), expected);
}
