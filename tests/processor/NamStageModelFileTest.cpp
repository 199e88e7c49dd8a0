// The slot with the real engine: model files written here, loaded through
// load_model_file and run as the audio thread runs them.

#include "plugin/stages/NamStage.h"

#include "engine/DSP.h"
#include "plugin/stages/LoudnessMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Milliseconds that each waitUntilIdle call, and the overflow test's polling loop, may wait before
// failing.
constexpr int idleTimeoutMs = 20000;

/** A direct FIR filter written out by hand, as the reference for a Linear file. */
class HandFir : public nam::DSP
{
public:
    explicit HandFir (std::vector<float> tapsToUse) : nam::DSP (1, 1, -1.0), taps (std::move (tapsToUse)) {}

    void process (float** input, float** output, int numFrames) override
    {
        for (int i = 0; i < numFrames; ++i)
        {
            // The newest sample goes to the front, so history[k] is the input k samples back.
            // resize then pads with zeros while the history is short and drops the oldest sample
            // once it is full.
            history.insert (history.begin(), input[0][i]);
            history.resize (taps.size(), 0.0f);
            // Sums in double and rounds once: with taps 0.5, 0.25 and -0.125, an impulse of 1
            // gives 0.5, 0.25, -0.125, then 0.
            double sum = 0.0;
            for (size_t k = 0; k < taps.size(); ++k)
                sum += static_cast<double> (taps[k]) * history[k];
            output[0][i] = static_cast<float> (sum);
        }
    }

    std::vector<float> taps;
    // The history persists across process calls, so the reference stays in step with the slot over
    // blocks of any length.
    std::vector<float> history;
};

class NamStageModelFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own directory, named after the test; clearing it first keeps files
        // from an earlier run out of the test.
        dir = fs::path (ZELK_TEST_TMP_DIR) / "NamStageModelFile"
              / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all (dir);
        fs::create_directories (dir);
    }

    void TearDown() override
    {
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all (dir, ignored);
    }

    juce::String write (const std::string& name, const std::string& json)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed to the slot.
        std::ofstream (dir / name) << json;
        return juce::String ((dir / name).string());
    }

    fs::path dir;
};
} // namespace

TEST_F (NamStageModelFileTest, LinearModelPlaysAsItsFilterTimesTheNormalisingGain)
{
    const std::vector<float> taps { 0.5f, 0.25f, -0.125f };
    // The display name checked below is this file name without its extension.
    const juce::String path = write ("Three Taps.nam",
                                     R"({"version":"0.5.4","architecture":"Linear",)"
                                     R"("config":{"receptive_field":3,"bias":false},)"
                                     R"("weights":[0.5,0.25,-0.125],"sample_rate":48000})");

    NamStage slot;
    slot.stateKey = "NAM_A";
    slot.prepare (48000.0, 256);
    slot.requestLoad (path);
    ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));

    ASSERT_EQ (slot.getLastError(), "");
    EXPECT_TRUE (slot.modelLoaded.load());
    EXPECT_EQ (slot.modelSampleRate.load(), 48000.0);
    EXPECT_EQ (slot.getDisplayName(), "Three Taps");

    // The gain the slot must reach, from the hand filter's own measurement.
    HandFir measured (taps);
    const auto level = measureModelLoudness (measured, 48000.0, 256);
    ASSERT_TRUE (level.valid);
    // The target is -18 dB minus the measured level, clamped to -12..+30 dB: a filter measuring
    // -30 dB needs +12 dB, a factor of about 3.98.
    const double gain = std::pow (10.0, std::clamp (-18.0 - level.levelDb, -12.0, 30.0) / 20.0);

    // Silence lets the gain settle without disturbing the filter's history.
    std::vector<float> block (256, 0.0f);
    // 40 blocks of 256 zeros, about 0.21 s at 48 kHz. The slot's filter history stays all zero,
    // matching the fresh reference filter.
    for (int b = 0; b < 40; ++b)
    {
        std::fill (block.begin(), block.end(), 0.0f);
        slot.process (block.data(), 256);
    }

    // A fixed seed makes the noise, and so any failing sample, the same on every run.
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    HandFir reference (taps);

    // The block sizes are uneven. The reference runs the same samples in the same order, so both
    // histories carry over alike.
    for (const int length : { 1, 13, 256, 200 })
    {
        std::vector<float> input (static_cast<size_t> (length));
        for (auto& s : input)
            s = noise (random);

        std::vector<float> expected (input.size());
        float* in[1] = { input.data() };
        float* out[1] = { expected.data() };
        reference.process (in, out, length);

        std::vector<float> played = input;
        slot.process (played.data(), length);

        // The tolerance scales with the gain, so the check is relative to the size of the output.
        for (int i = 0; i < length; ++i)
            ASSERT_NEAR (played[static_cast<size_t> (i)], gain * expected[static_cast<size_t> (i)], 5e-5 * gain)
                << "block of " << length << ", sample " << i;
    }
}

TEST_F (NamStageModelFileTest, FilesTheEngineRefusesAreFailedLoadsWithItsMessage)
{
    struct Case
    {
        const char* json;
        const char* error;
    };
    // Each refused file is written over the same broken.nam, so the display name is the same for
    // every case; errors must match the engine's text exactly.
    const Case cases[] = {
        { R"({"version":"0.4.9","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[0.5]})",
          "Model config is an unsupported version 0.4.9." },
        { R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":2,"bias":false},"weights":[0.5]})",
          "Params vector does not match expected size based on architecture parameters" },
        { R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false,"in_channels":2},"weights":[0.5]})",
          "Model has 2 input and 1 output channels; a slot needs 1 input and 1 output channel" },
        { "", "" }, // an empty file: the JSON library's parse error
    };

    NamStage slot;
    slot.prepare (48000.0, 128);
    slot.requestLoad (write ("good.nam", R"({"version":"0.5.4","architecture":"Linear",)"
                                         R"("config":{"receptive_field":1,"bias":false},"weights":[0.5]})"));
    ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
    ASSERT_TRUE (slot.modelLoaded.load());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        slot.requestLoad (write ("broken.nam", c.json));
        ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));

        if (*c.error != 0)
            EXPECT_EQ (slot.getLastError(), c.error);
        else
            EXPECT_TRUE (slot.getLastError().startsWith ("[json.exception.parse_error.101]"));
        // The failed file's name is shown with a load-failed suffix, with two spaces before the
        // parenthesis.
        EXPECT_EQ (slot.getDisplayName(), "broken  (load failed)");
        // A refused file does not clear modelLoaded once a good file has loaded.
        EXPECT_TRUE (slot.modelLoaded.load());
    }

    // The next good file loads as if nothing had failed.
    slot.requestLoad (write ("good again.nam", R"({"version":"0.5.4","architecture":"Linear",)"
                                               R"("config":{"receptive_field":1,"bias":false},"weights":[0.25]})"));
    ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
    EXPECT_EQ (slot.getLastError(), "");
    EXPECT_EQ (slot.getDisplayName(), "good again");
}

TEST_F (NamStageModelFileTest, AnOverflowingModelIsSilentForItsBlockThenPlaysOn)
{
    // A valid file whose output leaves the float range at +6 dBFS: 2 x 2e38.
    const juce::String path = write ("hot.nam", R"({"version":"0.5.4","architecture":"Linear",)"
                                                R"("config":{"receptive_field":1,"bias":false},)"
                                                R"("weights":[2e38],"sample_rate":48000})");
    NamStage slot;
    slot.prepare (48000.0, 256);
    slot.requestLoad (path);
    ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
    ASSERT_EQ (slot.getLastError(), "");
    // With the normalising gain off, the expected values are plain products: 2e38 x 0.01 = 2e36,
    // which is still finite.
    slot.applyNormGain = false; // the output is the filter's own: 2e38 x input

    const auto play = [&slot] (float value) {
        std::vector<float> block (256, value);
        slot.process (block.data(), 256);
        return block;
    };

    const float quiet = 0.01f;
    const float expected = 2e38f * quiet;
    for (const float s : play (quiet))
        ASSERT_NEAR (s, expected, 1e-6 * expected);

    // 2 x 2e38 = 4e38 is beyond the largest float, about 3.4e38, so the whole block must come out
    // as zeros, neither infinity nor the input.
    for (const float s : play (2.0f))
        ASSERT_EQ (s, 0.0f);

    // Silent (never infinite, never the input) until the loader has cleared the
    // model; then the filter plays again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (idleTimeoutMs);
    // Plays one quiet block per millisecond until the filter plays again. Each block must be
    // either all zeros or all the expected value, and the wait must end before the deadline.
    for (;;)
    {
        const auto block = play (quiet);
        // A non-zero first sample marks the model back in play; from then on, every sample in the
        // block must match.
        if (block[0] != 0.0f)
        {
            for (const float s : block)
                ASSERT_NEAR (s, expected, 1e-6 * expected);
            break;
        }
        ASSERT_TRUE (std::all_of (block.begin(), block.end(), [] (float s) { return s == 0.0f; }));
        ASSERT_LT (std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_EQ (slot.getLastError(), "");
}

TEST_F (NamStageModelFileTest, DestroyingTheSlotDuringALongWarmUpReturnsAtOnce)
{
    // A four-layer LSTM of 64 units stating 768 kHz warms up on 384 000 samples:
    // many seconds of work on the loader.
    constexpr int layers = 4, hidden = 64;
    // With a hidden size of 64 this comes to 116545 weights; the count has to fit the config for
    // the file to load at all.
    const int weights = 4 * hidden * (1 + hidden) + 6 * hidden + (layers - 1) * (4 * hidden * 2 * hidden + 6 * hidden)
                        + hidden + 1;
    std::string json = R"({"version":"0.5.4","architecture":"LSTM","config":{"num_layers":4,"input_size":1,)"
                       R"("hidden_size":64},"sample_rate":768000,"weights":[)";
    // All weights are 0.01, joined by commas, with no trailing comma.
    for (int i = 0; i < weights; ++i)
        json += i == 0 ? "0.01" : ",0.01";
    json += "]}";

    // The engine looks for a cancel between warm-up chunks of one block each.
    auto slot = std::make_unique<NamStage>();
    // A 64-sample block keeps the warm-up chunks small: 384000 samples make 6000 of them, so a
    // cancel is seen soon.
    slot->prepare (48000.0, 64);
    slot->requestLoad (write ("slow lstm.nam", json));

    // Past the build (a fraction of a second), well inside the warm-up.
    std::this_thread::sleep_for (std::chrono::milliseconds (800));
    // Still loading at this point means the destruction below lands during the warm-up and not
    // after it.
    ASSERT_TRUE (slot->loading.load());

    const auto start = std::chrono::steady_clock::now();
    slot.reset();
    // Destruction must not wait for the warm-up to finish; 100 ms is far less than the work still
    // left.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (100));
}
