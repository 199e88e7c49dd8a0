#include "plugin/processor/SpringReverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

namespace
{
std::unique_ptr<SpringReverb> makeReverb(double rate, int channels = 2)
{
    auto reverb = std::make_unique<SpringReverb>();
    reverb->prepare(rate, channels);
    return reverb;
}

TEST(SpringReverbTest, LineLengthsFollowTheSampleRateAndChannel)
{
    struct Case
    {
        double rate;
        int channel0[5];
        int channel1[5];
    };
    const Case cases[] {
        { 44100.0, { 1257, 1486, 1636, 1821, 1980 }, { 1301, 1538, 1693, 1885, 2049 } },
        { 48000.0, { 1368, 1618, 1781, 1982, 2155 }, { 1416, 1674, 1843, 2052, 2231 } },
        { 0.0, { 1368, 1618, 1781, 1982, 2155 }, { 1416, 1674, 1843, 2052, 2231 } }, // unusable rate: 48 kHz
        { 200.0, { 8, 8, 8, 8, 9 }, { 8, 8, 8, 9, 9 } }, // never shorter than 8 samples
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate);
        auto reverb = makeReverb(c.rate);
        for (size_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ(reverb->lines[0][i].length, c.channel0[i]) << "line " << i;
            EXPECT_EQ(reverb->lines[1][i].length, c.channel1[i]) << "line " << i;
            EXPECT_EQ(reverb->lines[0][i].delay.size(), static_cast<size_t>(c.channel0[i]));
            EXPECT_EQ(reverb->lines[1][i].delay.size(), static_cast<size_t>(c.channel1[i]));
        }
    }
}

TEST(SpringReverbTest, ChannelCountIsKeptToOneOrTwo)
{
    EXPECT_EQ(makeReverb(48000.0, 0)->numChannels, 1);
    EXPECT_EQ(makeReverb(48000.0, 1)->numChannels, 1);
    EXPECT_EQ(makeReverb(48000.0, 6)->numChannels, 2);
}

std::complex<double> response(const SpringReverb::ShelfFilter& f, double w)
{
    const auto z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    return (double(f.b0) + double(f.b1) * z1 + double(f.b2) * z2) / (1.0 + double(f.a1) * z1 + double(f.a2) * z2);
}

TEST(SpringReverbTest, ShelfLiftsHighsByThreeDecibelsAndStaysStableAtLowRates)
{
    const double pi = 3.14159265358979;
    for (double rate : { 4000.0, 7000.0, 8000.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        auto reverb = makeReverb(rate);
        for (const auto& shelf : reverb->shelf)
        {
            EXPECT_NEAR(std::abs(response(shelf, 0.0)), 1.0, 1e-4);
            EXPECT_NEAR(20.0 * std::log10(std::abs(response(shelf, pi))), 3.0, 0.05);
            // Poles inside the unit circle.
            EXPECT_LT(std::abs(shelf.a2), 1.0f);
            EXPECT_LT(std::abs(shelf.a1), 1.0f + shelf.a2);
        }
        if (rate > 3500.0 / 0.45)
        {
            // Half the lift at the 3500 Hz corner.
            const double atCorner = 20.0 * std::log10(std::abs(response(reverb->shelf[0], 2.0 * pi * 3500.0 / rate)));
            EXPECT_NEAR(atCorner, 1.5, 0.01);
        }
    }
}

TEST(SpringReverbTest, FirstWetSampleIsTheAllPassChainsDirectPath)
{
    // Every line is empty and every all-pass state zero, so each section passes
    // only its direct term r^2 on the first sample: each line gives x (r^2)^20,
    // five lines are summed, saturated and scaled by the shelf's b0.
    struct Case
    {
        float dispersion;
        double radius;
    };
    for (const auto& c : { Case { 0.0f, 0.3 }, Case { 0.5f, 0.46 }, Case { 1.0f, 0.62 } })
    {
        SCOPED_TRACE(::testing::Message() << "dispersion " << c.dispersion);
        auto reverb = makeReverb(48000.0);
        reverb->setParameters(0.6f, c.dispersion, 0.0f);
        const double x = 1.0;
        const double chain = x * std::pow(c.radius * c.radius, 20);
        const double expected = double(reverb->shelf[0].b0) * std::tanh(0.26 * 5.0 * chain);
        EXPECT_NEAR(reverb->processSample(0, static_cast<float>(x)), expected, 1e-6 * std::abs(expected) + 1e-30);
    }
}

struct TailCase
{
    float decay, dispersion, drive;
};

TEST(SpringReverbTest, ImpulseResponseDecaysAndNeverGrows)
{
    for (const auto& c : { TailCase { 1.0f, 0.5f, 0.0f }, TailCase { 1.0f, 1.0f, 1.0f }, TailCase { 0.0f, 0.0f, 0.0f } })
    {
        SCOPED_TRACE(::testing::Message() << "decay " << c.decay << " dispersion " << c.dispersion << " drive " << c.drive);
        constexpr double rate = 48000.0;
        auto reverb = makeReverb(rate);
        reverb->setParameters(c.decay, c.dispersion, c.drive);

        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const int burst = 480;
        const int window = 12000; // 250 ms
        std::vector<double> energy;
        double current = 0.0;
        float peak = 0.0f;
        for (int i = 0; i < 8 * static_cast<int>(rate); ++i)
        {
            const float x = i < burst ? dist(rng) : 0.0f;
            const float y = reverb->processSample(0, x);
            ASSERT_TRUE(std::isfinite(y)) << "sample " << i;
            peak = std::max(peak, std::abs(y));
            current += double(y) * y;
            if ((i + 1) % window == 0)
            {
                energy.push_back(current);
                current = 0.0;
            }
        }

        EXPECT_GT(energy[0], 1e-3);
        EXPECT_LT(peak, 2.0f);
        // Each window is quieter than the one before, down to the residue of the
        // loop's anti-denormal offset (an RMS level around 1e-17).
        for (size_t w = 1; w < energy.size(); ++w)
        {
            if (energy[w] > 1e-30)
            {
                EXPECT_LT(energy[w], energy[w - 1]) << "window " << w;
            }
        }
        EXPECT_LT(energy.back(), 1e-9 * energy[0]);
    }
}

TEST(SpringReverbTest, ResetSilencesTheTail)
{
    auto reverb = makeReverb(44100.0);
    reverb->setParameters(1.0f, 0.5f, 0.5f);
    for (int i = 0; i < 4410; ++i)
        reverb->processSample(0, (i % 100) < 50 ? 0.5f : -0.5f);
    EXPECT_GT(std::abs(reverb->processSample(0, 0.0f)), 1e-4f);

    reverb->reset();
    for (int i = 0; i < 44100; ++i)
        ASSERT_LT(std::abs(reverb->processSample(0, 0.0f)), 1e-9f) << "sample " << i;
}

TEST(SpringReverbTest, TheTwoChannelsSoundDifferentFromTheSameInput)
{
    auto reverb = makeReverb(48000.0);
    reverb->setParameters(0.6f, 0.5f, 0.0f);
    double difference = 0.0, left = 0.0, right = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        const float x = i < 48 ? 0.5f : 0.0f;
        const float l = reverb->processSample(0, x);
        const float r = reverb->processSample(1, x);
        left += double(l) * l;
        right += double(r) * r;
        difference += double(l - r) * (l - r);
    }
    EXPECT_GT(left, 1e-3);
    EXPECT_GT(right, 1e-3);
    EXPECT_GT(difference, 0.1 * std::min(left, right));
}

TEST(SpringReverbTest, UnpreparedOrUnknownChannelGivesSilence)
{
    auto reverb = std::make_unique<SpringReverb>();
    EXPECT_EQ(reverb->processSample(0, 1.0f), 0.0f);
    reverb->prepare(48000.0, 2);
    EXPECT_EQ(reverb->processSample(2, 1.0f), 0.0f);
    EXPECT_EQ(reverb->processSample(-1, 1.0f), 0.0f);
}

} // namespace
