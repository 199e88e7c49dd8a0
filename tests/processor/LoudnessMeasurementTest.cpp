/*
 * Checks the loudness test signal and measureModelLoudness against two hand-written one-in,
 * one-out models. GainModel scales its input and logs the frame count of each call, so a test can
 * see how the measurement cuts the signal into blocks. GlitchModel overwrites its first samples
 * with a fixed value and keeps its position across calls. Each test builds a fresh model, measures
 * it, and checks the valid and nonFinite flags, the level in dB or the logged calls.
 */
#include "plugin/stages/LoudnessMeasurement.h"

#include "engine/DSP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
// Multiplies its input by a constant and records the frame count of every call.
class GainModel : public nam::DSP
{
public:
    explicit GainModel (float k) : nam::DSP (1, 1, -1.0), gain (k) {}

    void process (float** input, float** output, int numFrames) override
    {
        // The count is logged before the copy, one entry per call, so a test can read back exactly
        // how the measurement split the signal.
        frameCounts.push_back (numFrames);
        for (int i = 0; i < numFrames; ++i)
            output[0][i] = gain * input[0][i];
    }

    float gain;
    std::vector<int> frameCounts;
};

// Plays a fixed value for its first few samples, then passes its input through.
class GlitchModel : public nam::DSP
{
public:
    GlitchModel (float value, int length) : nam::DSP (1, 1, -1.0), glitch (value), glitchLength (length) {}

    void process (float** input, float** output, int numFrames) override
    {
        // position keeps counting across calls, so a glitch can span block boundaries: a length of
        // 10 covers only the first 10 samples of the whole run, and int max never ends.
        for (int i = 0; i < numFrames; ++i, ++position)
            output[0][i] = position < glitchLength ? glitch : input[0][i];
    }

    float glitch;
    int glitchLength;
    int position = 0;
};

// Level of a unity-gain model, checked at both 44.1 and 48 kHz to within 0.01 dB.
constexpr double passThroughLevelDb = -35.36;
} // namespace

TEST (LoudnessTestSignal, LastsThreeSecondsWithItsPeakAtMinus12dB)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        const auto signal = makeLoudnessTestSignal (rate);
        // Exactly three seconds of samples, for example 132300 at 44.1 kHz.
        ASSERT_EQ (signal.size(), static_cast<size_t> (3.0 * rate));

        float peak = 0.0f;
        for (const float s : signal)
            peak = std::max (peak, std::abs (s));
        // 20 x -0.6 = -12 dB, so the loudest sample sits at 10^-0.6, about 0.251.
        EXPECT_NEAR (peak, std::pow (10.0, -0.6), 1e-6);
        // The decay: the last quarter second is far below the peak.
        EXPECT_LT (std::abs (signal.back()), 0.1f * peak);
    }
}

TEST (LoudnessTestSignal, IsEmptyForRatesThatGiveNoSample)
{
    // At 0.2 Hz three seconds come to 0.6 of a sample, which must give an empty signal; NaN and
    // infinity must give none either.
    for (const double rate : { 0.0, -48000.0, 0.2, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
        EXPECT_TRUE (makeLoudnessTestSignal (rate).empty()) << rate;
}

TEST (LoudnessMeasurement, PassThroughMeasuresTheBandLimitedSignal)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        GainModel model (1.0f);
        const auto result = measureModelLoudness (model, rate, 512);
        ASSERT_TRUE (result.valid) << rate;
        EXPECT_FALSE (result.nonFinite);
        EXPECT_NEAR (result.levelDb, passThroughLevelDb, 0.01) << rate;
    }
}

TEST (LoudnessMeasurement, BlockSizeDoesNotChangeTheResult)
{
    // This is the signal length at 44.1 kHz; the last block size exceeds it, so that run makes one
    // call with all 132300 frames.
    constexpr int count = 132300; // three seconds at 44.1 kHz
    GainModel reference (1.0f);
    const double expected = measureModelLoudness (reference, 44100.0, 512).levelDb;

    for (const int blockSize : { 1, 7, 512, 1000, count + 5000 })
    {
        SCOPED_TRACE (blockSize);
        GainModel model (1.0f);
        const auto result = measureModelLoudness (model, 44100.0, blockSize);
        ASSERT_TRUE (result.valid);
        // Exact equality: splitting the signal into blocks must not change even the last bit of
        // the result.
        EXPECT_EQ (result.levelDb, expected);

        // Whole blocks, then the rest; never more frames than asked for.
        const auto& frames = model.frameCounts;
        // Ceiling division: a block size of 512 gives 259 calls, 258 full ones and a last one of
        // 132300 - 258 x 512 = 204 frames; 1000 gives 133 calls with 300 frames in the last.
        const size_t calls = static_cast<size_t> ((count + blockSize - 1) / blockSize);
        ASSERT_EQ (frames.size(), calls);
        for (size_t i = 0; i + 1 < calls; ++i)
            ASSERT_EQ (frames[i], blockSize);
        EXPECT_EQ (frames.back(), count - static_cast<int> (calls - 1) * blockSize);
    }
}

TEST (LoudnessMeasurement, GainShiftsTheLevelByItsDecibels)
{
    GainModel unity (1.0f);
    const double base = measureModelLoudness (unity, 48000.0, 256).levelDb;

    for (const float k : { 0.001f, 0.5f, 2.0f, 10.0f })
    {
        GainModel model (k);
        const auto result = measureModelLoudness (model, 48000.0, 256);
        ASSERT_TRUE (result.valid);
        // The shift is 20 log10 k: 0.5 lowers the level by about 6.02 dB and 10 raises it by 20
        // dB.
        EXPECT_NEAR (result.levelDb - base, 20.0 * std::log10 (static_cast<double> (k)), 1e-4) << k;
    }
}

TEST (LoudnessMeasurement, SilentAndNonFiniteModelsAreNotValid)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        float glitch;
        int glitchLength;
        bool nonFinite;
    };
    // A glitch inside the first, uncounted quarter second still reaches the
    // counted samples through the filter state.
    const Case cases[] = {
        { "silent", 0.0f, std::numeric_limits<int>::max(), false },
        { "NaN in the first samples", nan, 10, true },
        { "infinity in the first samples", inf, 10, true },
        { "NaN throughout", nan, std::numeric_limits<int>::max(), true },
    };

    for (const auto& c : cases)
    {
        GlitchModel model (c.glitch, c.glitchLength);
        const auto result = measureModelLoudness (model, 48000.0, 512);
        // Silence is not valid, yet it is not flagged non-finite; each NaN or infinity case sets
        // nonFinite.
        EXPECT_FALSE (result.valid) << c.name;
        EXPECT_EQ (result.nonFinite, c.nonFinite) << c.name;
    }
}

TEST (LoudnessMeasurement, UnusableArgumentsAreNotValidAndRunNothing)
{
    // Zero, negative and 0.2 Hz rates give no test signal, and zero or negative block sizes cannot
    // split one.
    const std::pair<double, int> cases[] = { { 0.0, 512 }, { -48000.0, 512 }, { 48000.0, 0 }, { 48000.0, -1 }, { 0.2, 512 } };

    for (const auto& [rate, blockSize] : cases)
    {
        GainModel model (1.0f);
        const auto result = measureModelLoudness (model, rate, blockSize);
        EXPECT_FALSE (result.valid) << rate << " Hz, " << blockSize;
        EXPECT_FALSE (result.nonFinite);
        EXPECT_TRUE (model.frameCounts.empty());
    }
}

TEST (LoudnessMeasurement, StopsBetweenBlocksWhenAsked)
{
    GainModel model (1.0f);
    // The stop check runs between blocks. It turns true after the third 64-frame call, so exactly
    // three calls are made and the result is not valid.
    const auto result = measureModelLoudness (model, 48000.0, 64, [&model] { return model.frameCounts.size() >= 3; });
    EXPECT_FALSE (result.valid);
    EXPECT_EQ (model.frameCounts.size(), 3u);
}
