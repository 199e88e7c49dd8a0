#include "plugin/stages/PitchDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double rate = 11025.0;
constexpr double twoPi = 6.283185307179586;

struct Partial
{
    double hz;
    double amplitude;
};

std::vector<float> tones (std::initializer_list<Partial> partials, int length, double sampleRate = rate)
{
    std::vector<float> x ((size_t) length, 0.0f);
    for (int i = 0; i < length; ++i)
        for (const auto& p : partials)
            x[(size_t) i] += (float) (p.amplitude * std::sin (twoPi * p.hz * i / sampleRate));
    return x;
}

std::vector<float> sine (double hz, int length) { return tones ({ { hz, 0.5 } }, length); }

PitchDetector preparedDetector (int length, double sampleRate = rate)
{
    PitchDetector d;
    d.prepare (length, sampleRate);
    return d;
}
} // namespace

TEST (PitchDetector, SizesTheTransformForTheLinearAutocorrelation)
{
    struct Case { int requested, frameLength, fftSize; };
    for (const auto c : { Case { 2048, 2048, 4096 }, Case { 3000, 4096, 8192 }, Case { 8192, 8192, 16384 } })
    {
        auto d = preparedDetector (c.requested);
        EXPECT_EQ (d.getFrameLength(), c.frameLength) << c.requested;
        EXPECT_EQ (d.getFftSize(), c.fftSize) << c.requested;
    }
}

TEST (PitchDetector, AutocorrelationEqualsTheDirectSumOfTheWindowedFrame)
{
    // Guards the transform's scaling: r(tau) must be the plain sum, not fftSize times it.
    constexpr int n = 2048;
    auto d = preparedDetector (n);
    const auto x = tones ({ { 197.0, 0.4 }, { 523.0, 0.2 } }, n);
    d.detect (x.data(), 70.0, 1400.0, 0.85f);

    std::vector<double> w ((size_t) n);
    for (int i = 0; i < n; ++i)
        w[(size_t) i] = (0.5 - 0.5 * std::cos (twoPi * i / (n - 1))) * x[(size_t) i];

    for (int tau : { 0, 1, 56, 300, 2000 })
    {
        double r = 0.0;
        for (int k = 0; k + tau < n; ++k)
            r += w[(size_t) k] * w[(size_t) (k + tau)];
        EXPECT_NEAR (d.getAutocorrelation()[(size_t) tau], r, 1e-3 * std::abs (d.getAutocorrelation()[0])) << "tau " << tau;
    }
    EXPECT_FLOAT_EQ (d.getNsdf()[0], 1.0f);
}

TEST (PitchDetector, EstimatesPureTones)
{
    struct Case { double hz; double expectedHz; double hzTolerance; double expectedClarity; std::vector<int> keyLags; };
    const std::vector<Case> cases {
        { 110.0, 110.09, 0.05, 0.984, { 100 } },
        { 329.63, 329.66, 0.1, -1.0, { 33, 67, 100, 134 } },
        { 440.0, 440.0, 0.3, -1.0, { 25, 50, 75, 100, 125, 150 } },
    };
    auto d = preparedDetector (2048);
    for (const auto& c : cases)
    {
        const auto x = sine (c.hz, 2048);
        const auto e = d.detect (x.data(), 70.0, 1400.0, 0.85f);
        ASSERT_TRUE (e.valid) << c.hz;
        EXPECT_NEAR (e.frequency, c.expectedHz, c.hzTolerance) << c.hz;
        EXPECT_GT (e.clarity, 0.95) << c.hz;
        EXPECT_LE (e.clarity, 1.0) << c.hz;
        if (c.expectedClarity > 0.0)
        {
            EXPECT_NEAR (e.clarity, c.expectedClarity, 0.003) << c.hz;
        }
        EXPECT_NEAR (e.yinFrequency, c.hz, c.hz * 0.01) << c.hz;

        std::vector<int> lags;
        for (const auto& [lag, value] : d.getKeyMaxima())
            lags.push_back (lag);
        EXPECT_EQ (lags, c.keyLags) << c.hz;
    }
}

TEST (PitchDetector, SilenceIsNotAnEstimate)
{
    auto d = preparedDetector (2048);
    const std::vector<float> silence (2048, 0.0f);
    const auto e = d.detect (silence.data(), 70.0, 1400.0, 0.85f);
    EXPECT_FALSE (e.valid);
    EXPECT_EQ (e.frequency, 0.0);
    EXPECT_EQ (e.clarity, 0.0);
    EXPECT_EQ (e.yinFrequency, 0.0);
    EXPECT_TRUE (d.getKeyMaxima().empty());
}

TEST (PitchDetector, ThresholdChoosesTheFirstMaximumCloseEnoughToTheBest)
{
    // 220 Hz over a weak 110 Hz subharmonic: the NSDF peak at the 220 Hz period is
    // about 0.9 of the one at the 110 Hz period.
    const auto x = tones ({ { 220.5, 0.5 }, { 110.25, 0.115 } }, 2048);
    auto d = preparedDetector (2048);

    const auto low = d.detect (x.data(), 70.0, 1400.0, 0.85f);
    ASSERT_TRUE (low.valid);
    EXPECT_NEAR (low.frequency, 220.5, 1.0);

    float best = 0.0f, first = d.getKeyMaxima().front().second;
    for (const auto& maximum : d.getKeyMaxima())
        best = std::max (best, maximum.second);
    EXPECT_GT (first, 0.85f * best);
    EXPECT_LT (first, 0.95f * best);

    const auto high = d.detect (x.data(), 70.0, 1400.0, 0.97f);
    ASSERT_TRUE (high.valid);
    EXPECT_NEAR (high.frequency, 110.25, 0.5);
}

TEST (PitchDetector, RegionStillOpenAtTheLongestLagCounts)
{
    // 110 Hz has its NSDF peak at lag 100; a longest lag of 105 ends the scan
    // inside that positive region.
    auto d = preparedDetector (2048);
    const auto x = sine (110.0, 2048);
    const auto e = d.detect (x.data(), rate / 105.0, 1400.0, 0.85f);
    ASSERT_TRUE (e.valid);
    EXPECT_NEAR (e.frequency, 110.0, 0.2);
    ASSERT_EQ (d.getKeyMaxima().size(), 1u);
    EXPECT_EQ (d.getKeyMaxima().front().first, 100);
}

TEST (PitchDetector, ShortestLagsAreClampedWhenTheHighestFrequencyIsAboveTheRate)
{
    // maxHz above the rate would put the shortest lag at 0, and the NSDF scan
    // would look at lag -1. The scan starts at lag 1 and YIN's at lag 2, and
    // ordinary tones still read right.
    auto d = preparedDetector (2048);
    const auto a = sine (440.0, 2048);
    const auto e = d.detect (a.data(), 70.0, 20000.0, 0.85f);
    ASSERT_TRUE (e.valid);
    EXPECT_NEAR (e.frequency, 440.0, 0.5);
    EXPECT_NEAR (e.yinFrequency, 440.0, 4.0);

}

TEST (PitchDetector, YinNeverLooksBelowLagTwo)
{
    // A period of two samples, windowed as detect would. With the longest lag at
    // 2 the range 2 .. 2 is empty and there is no estimate; with it at 3 the lag
    // found is (about) 2.
    std::vector<float> windowed (2048);
    for (int i = 0; i < 2048; ++i)
        windowed[(size_t) i] = (float) (0.5 - 0.5 * std::cos (twoPi * i / 2047.0)) * (i % 2 == 0 ? 0.5f : -0.5f);

    auto d = preparedDetector (2048);
    EXPECT_EQ (d.yinEstimate (windowed.data(), rate / 2.0, rate), 0.0);
    const double hz = d.yinEstimate (windowed.data(), rate / 3.0, rate);
    ASSERT_GT (hz, 0.0);
    EXPECT_NEAR (rate / hz, 2.0, 0.15);
}

TEST (PitchDetector, LowNotesNeedTheLongerFrame)
{
    // E1 (41.2 Hz) lies below the guitar range; a 4096 frame with minHz 28 reads it.
    const auto x = sine (41.2, 4096);
    auto guitar = preparedDetector (2048);
    EXPECT_FALSE (guitar.detect (x.data(), 70.0, 1400.0, 0.85f).valid);

    auto bass = preparedDetector (4096);
    const auto e = bass.detect (x.data(), 28.0, 1400.0, 0.85f);
    ASSERT_TRUE (e.valid);
    EXPECT_NEAR (e.frequency, 41.2, 0.2);
}
