#include "plugin/processor/GateStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
const float kFloor = std::pow(10.0f, -4.5f);

// An alternating +a, -a signal. After the detector's 120 Hz one-pole settles,
// its high-passed magnitude is the constant a (2 - 2c) / (2 - c), so power and
// peak both equal it and the gate's level has a closed form.
std::vector<float> nyquistSquare(int n, float amplitude)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (i % 2 == 0) ? amplitude : -amplitude;
    return x;
}

double squareLevelDb(double amplitude, double fs = kRate)
{
    const double c = 1.0 - std::exp(-2.0 * 3.14159265358979 * 120.0 / fs);
    const double d = amplitude * (2.0 - 2.0 * c) / (2.0 - c);
    return 20.0 * std::log10(0.630957 * d);
}

// Runs a mono signal through the gate one sample per block and reports gain
// and state after each sample.
void runPerSample(GateStage& gate, std::vector<float>& x, float thresholdDb, bool hard,
                  const std::function<void(size_t, const GateStage&)>& onSample = {})
{
    for (size_t i = 0; i < x.size(); ++i)
    {
        float* channel = &x[i];
        gate.process(&channel, 1, 1, thresholdDb, hard);
        if (onSample)
            onSample(i, gate);
    }
}

void runBlock(GateStage& gate, std::vector<float>& x, float thresholdDb, bool hard)
{
    float* channel = x.data();
    gate.process(&channel, 1, static_cast<int>(x.size()), thresholdDb, hard);
}

TEST(GateTest, OffThresholdLeavesAudioBitIdenticalAndMeterAtZero)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    for (float threshold : { -79.5f, -80.0f, -200.0f })
    {
        for (bool hard : { false, true })
        {
            SCOPED_TRACE(::testing::Message() << "threshold " << threshold << " hard " << hard);
            GateStage gate;
            gate.prepare(kRate);
            auto warmUp = nyquistSquare(4800, 1e-4f); // leave the gate closed with a non-zero meter
            runBlock(gate, warmUp, -40.0f, hard);
            ASSERT_GT(gate.getMeter(), 0.5f);

            std::vector<float> left(1000), right(1000);
            for (size_t i = 0; i < left.size(); ++i)
            {
                left[i] = dist(rng);
                right[i] = dist(rng) * 1e-3f;
            }
            const auto leftIn = left, rightIn = right;
            float* channels[] = { left.data(), right.data() };
            gate.process(channels, 2, 1000, threshold, hard);

            EXPECT_EQ(left, leftIn);
            EXPECT_EQ(right, rightIn);
            EXPECT_EQ(gate.getMeter(), 0.0f);
        }
    }
}

TEST(GateTest, StartsClosedAtMinus90DbAfterPrepare)
{
    GateStage gate;
    gate.prepare(kRate);
    auto x = nyquistSquare(512, 1e-4f); // about -84 dB, far below the threshold
    const auto in = x;
    runBlock(gate, x, -60.0f, false);

    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(x[i], in[i] * kFloor, 1e-6f * std::abs(in[i] * kFloor)) << "sample " << i;
    EXPECT_NEAR(gate.getMeter(), 1.0f, 1e-5f);
    EXPECT_EQ(gate.state, GateStage::Closed);
}

TEST(GateTest, OpensWithALinearOneMillisecondRampThenHolds)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        GateStage gate;
        gate.prepare(rate);
        const int rampSamples = static_cast<int>(rate / 1000.0);
        auto x = nyquistSquare(static_cast<int>(rate * 0.2), 0.5f);

        std::vector<float> gains;
        int openedAt = -1;
        runPerSample(gate, x, -40.0f, true, [&](size_t i, const GateStage& g) {
            gains.push_back(g.gain);
            if (openedAt < 0 && g.state == GateStage::Open)
                openedAt = static_cast<int>(i);
        });

        // The first sample enters the opening state; each further one adds 1/(1 ms).
        ASSERT_GE(openedAt, rampSamples - 1);
        ASSERT_LE(openedAt, rampSamples + 2);
        EXPECT_NEAR(gains[static_cast<size_t>(rampSamples / 2)], 0.5f, 0.05f);
        for (size_t i = 1; i < static_cast<size_t>(openedAt); ++i)
            ASSERT_GT(gains[i], gains[i - 1]) << "sample " << i;
        for (size_t i = static_cast<size_t>(openedAt); i < gains.size(); ++i)
            ASSERT_EQ(gains[i], 1.0f) << "sample " << i;
        EXPECT_EQ(gate.state, GateStage::Open);
        EXPECT_EQ(gate.getMeter(), 0.0f);
    }
}

// Level of the gate's detector, computed independently in double precision.
struct ReferenceLevel
{
    explicit ReferenceLevel(double fs)
        : smooth(1.0 - std::exp(-1.0 / (0.010 * fs))), detector(1.0 - std::exp(-2.0 * 3.14159265358979 * 120.0 / fs))
    {
    }

    double step(double x)
    {
        low += (x - low) * detector;
        const double d = std::abs(x - low);
        power += (d * d - power) * smooth;
        peak = d > peak ? d : peak + (d - peak) * smooth;
        return 20.0 * std::log10(0.630957 * (0.7 * std::sqrt(power) + 0.3 * peak) + 1e-12);
    }

    double smooth, detector;
    double low = 0, power = 0, peak = 0;
};

TEST(GateTest, HardGateHoldsTwelveMillisecondsThenClosesWithTwelveMillisecondRelease)
{
    constexpr float threshold = -40.0f;
    const size_t loud = static_cast<size_t>(0.3 * kRate);
    const size_t hold = static_cast<size_t>(0.012 * kRate);

    auto x = nyquistSquare(static_cast<int>(kRate), 0.5f);
    std::fill(x.begin() + static_cast<long>(loud), x.end(), 0.0f);

    ReferenceLevel reference(kRate);
    size_t belowHysteresis = 0;
    for (size_t i = 0; i < x.size() && belowHysteresis == 0; ++i)
        if (reference.step(x[i]) < threshold - 6.0 && i >= loud)
            belowHysteresis = i;
    ASSERT_GT(belowHysteresis, loud);

    GateStage gate;
    gate.prepare(kRate);
    std::vector<float> gains;
    std::vector<int> states;
    runPerSample(gate, x, threshold, true, [&](size_t, const GateStage& g) {
        gains.push_back(g.gain);
        states.push_back(g.state);
    });

    size_t firstDrop = loud;
    while (firstDrop < gains.size() && gains[firstDrop] == 1.0f)
        ++firstDrop;
    EXPECT_NEAR(static_cast<double>(firstDrop), static_cast<double>(belowHysteresis + hold), 2.0);
    EXPECT_EQ(states[firstDrop - 1], GateStage::Release);

    // One 12 ms time constant later the gain has fallen to 1/e.
    const float expected = kFloor + (1.0f - kFloor) * std::exp(-1.0f);
    EXPECT_NEAR(gains[firstDrop + hold - 1], expected, 2e-3f);

    // Down to the floor and closed well within a quarter of a second.
    const size_t closedBy = firstDrop + static_cast<size_t>(0.25 * kRate);
    ASSERT_LT(closedBy, gains.size());
    EXPECT_EQ(states[closedBy], GateStage::Closed);
    EXPECT_EQ(gains[closedBy], gate.floorGain);
    EXPECT_NEAR(gate.getMeter(), 1.0f, 1e-5f);
}

TEST(GateTest, SoftModeSettlesOnTheExpanderLaw)
{
    // A steady level L, reached from a loud passage that opened the gate; the
    // threshold is set relative to L. Reductions worked out by hand from the law
    // (ratio 2 at the threshold growing to 8 at 24 dB below, 6 dB knee).
    struct Case
    {
        double thresholdAboveLevel;
        double reductionDb; // < 0 means: down at the -90 dB floor
        int state;
    };
    const Case cases[] {
        { -5.0, 0.0, GateStage::Open },          // above the knee: fully open
        { -0.01, 8.9401 / 12.0, GateStage::Open }, // at the threshold: 2.99^2 / 12
        { 1.0, 1.25 * 16.0 / 12.0, GateStage::Open }, // in the knee, ratio 2.25
        { 4.0, 8.0, GateStage::Open },          // below the threshold but within 6 dB: held open
        { 10.0, 35.0, GateStage::Release },     // ratio 4.5: 3.5 x 10 dB
        { 20.0, -1.0, GateStage::Closed },      // 120 dB asked for: closes at the floor
    };

    constexpr float quiet = 0.01f;
    const double level = squareLevelDb(quiet);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.thresholdAboveLevel << " dB above the level");
        const auto threshold = static_cast<float>(level + c.thresholdAboveLevel);
        GateStage gate;
        gate.prepare(kRate);
        auto x = nyquistSquare(static_cast<int>(0.3 * kRate), 1.0f);
        runBlock(gate, x, threshold, false);
        ASSERT_EQ(gate.state, GateStage::Open);

        x = nyquistSquare(static_cast<int>(5 * kRate), quiet);
        for (size_t start = 0; start < x.size(); start += 480)
        {
            float* channel = x.data() + start;
            gate.process(&channel, 1, 480, threshold, false);
        }

        EXPECT_EQ(gate.state, c.state);
        if (c.reductionDb < 0)
        {
            EXPECT_EQ(gate.gain, gate.floorGain);
            EXPECT_NEAR(gate.getMeter(), 1.0f, 1e-5f);
        }
        else
        {
            const auto expected = static_cast<float>(std::pow(10.0, -c.reductionDb / 20.0));
            EXPECT_NEAR(gate.gain, expected, 2e-3f * expected);
            EXPECT_NEAR(gate.getMeter(), c.reductionDb / 90.0, 1e-3);
            EXPECT_NEAR(x.back(), -quiet * gate.gain, 1e-6f);
        }
    }
}

TEST(GateTest, OnlyTheFirstTwoChannelsAreMeasuredButAllAreGated)
{
    auto runThree = [](float loud0, float loud1, float loud2) {
        GateStage gate;
        gate.prepare(kRate);
        auto a = nyquistSquare(4800, loud0), b = nyquistSquare(4800, loud1), c = nyquistSquare(4800, loud2);
        float* channels[] = { a.data(), b.data(), c.data() };
        gate.process(channels, 3, 4800, -60.0f, true);
        return std::vector<float> { a.back() / -loud0, b.back() / -loud1, c.back() / -loud2 };
    };

    // Only the third channel is loud: the gate stays shut on all three.
    for (float g : runThree(1e-4f, 1e-4f, 1.0f))
        EXPECT_NEAR(g, kFloor, 1e-9f);
    // The second channel is loud: the gate opens on all three.
    for (float g : runThree(1e-4f, 1.0f, 1e-4f))
        EXPECT_EQ(g, 1.0f);
}

TEST(GateTest, NoChannelsIsANoOp)
{
    GateStage gate;
    gate.prepare(kRate);
    auto x = nyquistSquare(480, 1e-4f);
    runBlock(gate, x, -60.0f, false);
    const float meter = gate.getMeter();

    gate.process(nullptr, 0, 480, -60.0f, false);
    float* channels[] = { x.data() };
    gate.process(channels, 0, 480, -90.0f, false); // would switch the gate off if it ran
    EXPECT_EQ(gate.getMeter(), meter);
    EXPECT_EQ(gate.gain, gate.floorGain);
}

TEST(GateTest, ANonFiniteSampleNeitherLeavesTheBlockNorJamsTheGate)
{
    // A loud signal holds the gate open; one sample of a block is NaN or
    // infinite. That block and every later one come out finite, and once the
    // hold and release are over the gate follows the signal exactly as a gate
    // that never saw the bad sample.
    struct Case
    {
        float bad;
        bool hard;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& c : { Case { nan, false }, Case { inf, false }, Case { nan, true }, Case { -inf, true } })
    {
        SCOPED_TRACE(::testing::Message() << "bad sample " << c.bad << " hard " << c.hard);
        constexpr int block = 480;
        constexpr int blocks = 200; // 2 s
        constexpr int faultBlock = 20;
        constexpr float threshold = -40.0f;

        GateStage gate, reference;
        gate.prepare(kRate);
        reference.prepare(kRate);
        for (int b = 0; b < blocks; ++b)
        {
            auto x = nyquistSquare(block, 0.5f);
            auto y = x;
            if (b == faultBlock)
                x[100] = c.bad;
            runBlock(gate, x, threshold, c.hard);
            runBlock(reference, y, threshold, c.hard);

            if (b >= faultBlock)
            {
                for (size_t i = 0; i < x.size(); ++i)
                    ASSERT_TRUE(std::isfinite(x[i])) << "block " << b << " sample " << i;
            }
            if (b >= blocks / 2) // 1 s after the fault
            {
                ASSERT_EQ(x, y) << "block " << b;
                ASSERT_EQ(gate.state, GateStage::Open);
            }
        }
        EXPECT_EQ(gate.gain, 1.0f);
        EXPECT_EQ(gate.getMeter(), 0.0f);
    }
}

TEST(GateTest, NonPositiveSampleRateFallsBackTo48k)
{
    GateStage reference;
    reference.prepare(48000.0);
    for (double rate : { 0.0, -44100.0 })
    {
        GateStage gate;
        gate.prepare(rate);
        EXPECT_EQ(gate.holdSamples, reference.holdSamples);
        EXPECT_EQ(gate.maxOpenCount, reference.maxOpenCount);
        EXPECT_EQ(gate.attackStep, reference.attackStep);
        EXPECT_EQ(gate.releaseHardCoef, reference.releaseHardCoef);
        EXPECT_EQ(gate.detectorCoef, reference.detectorCoef);
        EXPECT_TRUE(std::isfinite(gate.powerCoef));
    }
}

} // namespace
