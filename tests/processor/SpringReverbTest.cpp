/*
 * Tests a spring reverb mainly by checking that its output matches, float for float, a plain
 * scalar model defined here, across two sample rates, four control settings and three ways of
 * driving it. The model and the reverb under test go through the same helpers (applySetting,
 * renderBlocks, renderPerSample), so both see identical control changes at identical block
 * boundaries. The helpers need only setParameters plus either processSample or a render callback.
 * Other tests check the reverb's structure and behaviour: line lengths, channel clamping, shelf
 * response and pole stability, the first wet sample, tail decay, reset, stereo difference,
 * recovery from non-finite input, silence when unprepared, and the wet/dry mix in the processor
 * chain.
 */
#include "plugin/processor/SpringReverb.h"

#include "plugin/processor/ParameterLayout.h"
#include "tests/processor/ProcessorFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
// The reverb as it was first written: each line stepped on its own, one line
// after the other, in plain scalar code. The optimised reverb must give exactly
// these floats.
struct ScalarSpringReverbReference
{
    // Two channels of five lines each; every line runs through 20 cascaded all-pass sections.
    static constexpr int maxChannels = 2;
    static constexpr int linesPerChannel = 5;
    static constexpr int allpassSections = 20;

    // One feedback loop: an interpolated, modulated delay read, a one-pole lowpass, two
    // highpasses, the input added, then the all-pass chain, whose output is written back into the
    // delay and also returned.
    struct SpringLine
    {
        // Clears signal state only. Coefficients, length and the oscillator pair are left as
        // prepare set them, so after a reset the modulation carries on from its current phase.
        void reset() noexcept
        {
            std::fill(delay.begin(), delay.end(), 0.0f);
            for (auto& section : allpassState)
                section[0] = section[1] = 0.0f;
            hp1Out = hp1In = hp2Out = hp2In = 0.0f;
            lowpass = 0.0f;
            envelope = 0.0f;
            writeIndex = 0;
        }

        // The two state values of each transposed second-order all-pass section used in
        // processLine.
        float allpassState[allpassSections][2] {};
        // Cosine of each section's pole angle. prepare copies one table into every line, so all
        // lines share the same angles.
        float allpassCos[allpassSections] {};
        // Ring buffer of length samples. writeIndex is the next slot to be written, which is also
        // the slot holding the oldest sample.
        std::vector<float> delay;
        float hp1Out = 0.0f, hp1In = 0.0f;
        float hp2Out = 0.0f, hp2In = 0.0f;
        int length = 8;
        int writeIndex = 0;
        float lowpass = 0.0f;
        float envelope = 0.0f;
        float lowpassCoef = 0.4f;
        float highpassCoef = 0.99f;
        float envelopeRelease = 0.9999f;
        // Quadrature pair of a coupled sine oscillator, advanced by oscStep each sample.
        float oscSin = 0.0f, oscCos = 1.0f;
        float oscStep = 0.0f;
        float modDepth = 8.0f;
    };

    struct ShelfFilter
    {
        // Biquad coefficients normalised so a0 is 1; z1 and z2 hold the transposed direct form II
        // state.
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float z1 = 0.0f, z2 = 0.0f;
    };

    void prepare(double sampleRate, int channelsToProcess)
    {
        constexpr double baseDelayMs[linesPerChannel] = { 28.5, 33.7, 37.1, 41.3, 44.9 };
        constexpr float modulationRateHz[linesPerChannel] = { 0.63f, 0.91f, 1.27f, 1.69f, 2.11f };
        constexpr float oscillatorPhase[linesPerChannel] = { 0.0f, 1.2f, 2.4f, 3.6f, 4.8f };
        constexpr double channelDelayScale[maxChannels] = { 1.0, 1.035 };
        constexpr float channelPhaseOffset[maxChannels] = { 0.0f, 0.5f };
        constexpr float twoPi = 6.2831855f;
        constexpr float pi = 3.1415927f;

        // A rate of zero or below falls back to 48 kHz, so no coefficient below divides by zero.
        const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
        const float fs = static_cast<float>(rate);
        // Only the stored count is clamped to 1..2; the loops below prepare both channels either
        // way.
        numChannels = std::clamp(channelsToProcess, 1, maxChannels);

        float allpassCos[allpassSections];
        for (int k = 0; k < allpassSections; ++k)
        {
            // Section frequencies form a geometric ladder from 220 Hz at k = 0 to 220·15 = 3300 Hz
            // at k = 19, each nudged by up to ±3% by the sine term (zero at k = 0). The min in the
            // next line keeps every angle below 0.45·fs.
            const float f = 220.0f * std::pow(15.0f, static_cast<float>(k) / 19.0f)
                            * (1.0f + 0.03f * std::sin(static_cast<float>(k) * 2.3999631f));
            allpassCos[k] = std::cos(twoPi * std::min(0.45f * fs, f) / fs);
        }

        for (size_t c = 0; c < maxChannels; ++c)
        {
            for (size_t i = 0; i < linesPerChannel; ++i)
            {
                auto& line = lines[c][i];
                line.length = static_cast<int>(std::max(8L, std::lround(baseDelayMs[i] * channelDelayScale[c] * 0.001 * rate)));
                line.delay.assign(static_cast<size_t>(line.length), 0.0f);
                std::copy(std::begin(allpassCos), std::end(allpassCos), std::begin(line.allpassCos));
                // One-pole highpass coefficient for a corner near 90 Hz; both highpass stages use
                // it.
                line.highpassCoef = std::exp(-twoPi * 90.0f / fs);
                // The envelope falls by a factor of e every 0.12 s once the input drops.
                line.envelopeRelease = std::exp(-1.0f / (0.12f * fs));
                // Smoothing factor of a one-pole lowpass with a 6 kHz corner.
                line.lowpassCoef = 1.0f - std::exp(-twoPi * 6000.0f / fs);
                // Increment 2·sin(π·f/fs) for the coupled oscillator; 0.63 Hz at 48 kHz gives
                // about 8.25e-5.
                line.oscStep = 2.0f * std::sin(pi * modulationRateHz[i] / fs);
                // Every line starts at its own phase, and channel 1 adds 0.5 rad, so the two
                // channels never modulate in step.
                const float phase = oscillatorPhase[i] + channelPhaseOffset[c];
                line.oscSin = std::sin(phase);
                line.oscCos = std::cos(phase);
                // Modulation depth in samples: 8.64 at 48 kHz, 7.938 at 44.1 kHz.
                line.modDepth = fs * 0.00018f;
                line.reset();
            }
        }

        // Standard high-shelf biquad. A = 10^0.075 gives a lift of 40·0.075 = 3 dB at the top,
        // alpha = sin(w0)/(2·0.6) sets the slope, and the corner is 3500 Hz unless 0.45·fs is
        // lower.
        const float a = std::pow(10.0f, 0.075f);
        const float w0 = twoPi * std::min(3500.0f, 0.45f * fs) / fs;
        const float cosW0 = std::cos(w0);
        const float alpha = std::sin(w0) / 1.2f;
        const float twoSqrtAAlpha = 2.0f * std::sqrt(a) * alpha;
        const float a0 = (a + 1.0f) - (a - 1.0f) * cosW0 + twoSqrtAAlpha;
        // Both channels get identical coefficients; only their state differs.
        for (auto& s : shelf)
        {
            s.b0 = a * ((a + 1.0f) + (a - 1.0f) * cosW0 + twoSqrtAAlpha) / a0;
            s.b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cosW0) / a0;
            s.b2 = a * ((a + 1.0f) + (a - 1.0f) * cosW0 - twoSqrtAAlpha) / a0;
            s.a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cosW0) / a0;
            s.a2 = ((a + 1.0f) - (a - 1.0f) * cosW0 - twoSqrtAAlpha) / a0;
        }

        reset();
    }

    void reset() noexcept
    {
        for (auto& channel : lines)
            for (auto& line : channel)
                line.reset();
        for (auto& s : shelf)
            s.z1 = s.z2 = 0.0f;
    }

    // Maps 0..1 controls to feedback 0.62..0.82, base all-pass radius 0.3..0.62, and drive 0..0.05
    // per unit of envelope. New values act from the next sample, with no smoothing.
    void setParameters(float decay, float dispersionAmount, float driveAmount) noexcept
    {
        feedback = 0.62f + 0.2f * decay;
        dispersion = 0.3f + 0.32f * dispersionAmount;
        drive = 0.05f * driveAmount;
    }

    // Feeds the same input x to the channel's five lines, sums their outputs, soft-limits the sum
    // with tanh and shelves the result.
    float processSample(int channel, float x) noexcept
    {
        const auto c = static_cast<size_t>(channel);
        float sum = 0.0f;
        for (auto& line : lines[c])
            sum += processLine(line, x);

        // Five lines at unit level sum to 5, and tanh(1.3) ≈ 0.86, so the saturated signal stays
        // below 1 before the shelf's lift.
        const float y = std::tanh(0.26f * sum);
        auto& s = shelf[c];
        const float out = s.b0 * y + s.z1;
        s.z1 = s.b1 * y - s.a1 * out + s.z2;
        s.z2 = s.b2 * y - s.a2 * out;
        return out;
    }

    float processLine(SpringLine& line, float x) noexcept
    {
        // Peak follower with instant attack and exponential release.
        const float magnitude = std::abs(x);
        if (magnitude > line.envelope)
            line.envelope = magnitude;
        else
            line.envelope *= line.envelopeRelease;

        // Loud input widens the all-pass poles. With dispersion and drive at 1, an envelope of 8
        // gives 0.62 + 0.4 = 1.02, which is held at 0.86 so every pole stays inside the unit
        // circle.
        const float r = std::min(dispersion + drive * line.envelope, 0.86f);

        // Coupled-form update: cos first, then sin from the new cos. This order keeps the
        // amplitude bounded instead of letting it spiral.
        line.oscCos -= line.oscStep * line.oscSin;
        line.oscSin += line.oscStep * line.oscCos;

        // The read point sits 0..modDepth samples ahead of writeIndex. Because writeIndex holds
        // the oldest sample, the delay swings between length and length − modDepth.
        const float p = static_cast<float>(line.writeIndex) + 0.5f * line.modDepth * (line.oscSin + 1.0f);
        // p can run past the end of the buffer, so both taps wrap modulo length. p is never
        // negative, so the int cast truncates the same way floor does.
        const int i0 = static_cast<int>(p) % line.length;
        const int i1 = (i0 + 1) % line.length;
        const float frac = p - std::floor(p);
        const float tap = line.delay[static_cast<size_t>(i0)]
                          + (line.delay[static_cast<size_t>(i1)] - line.delay[static_cast<size_t>(i0)]) * frac;

        // Feedback gain is applied before the lowpass. The tiny constant keeps the recursive
        // filters clear of denormals as the tail dies away.
        line.lowpass += (feedback * tap + 1e-15f - line.lowpass) * line.lowpassCoef;

        // Two identical DC-blocking stages in series, each computing y = a·(x + y_prev − x_prev).
        const float h1 = (line.lowpass + line.hp1Out - line.hp1In) * line.highpassCoef;
        line.hp1In = line.lowpass;
        line.hp1Out = h1;
        const float h2 = (h1 + line.hp2Out - line.hp2In) * line.highpassCoef;
        line.hp2In = h1;
        line.hp2Out = h2;

        // The input joins after the filtering, so the dry signal goes straight into the all-pass
        // chain.
        float g = h2 + x;
        const float r2 = r * r;
        const float twoR = 2.0f * r;
        // Each section realises (r² − 2rc·z⁻¹ + z⁻²)/(1 − 2rc·z⁻¹ + r²·z⁻²) with c =
        // allpassCos[k]. From zero state its first output is r²·g.
        for (int k = 0; k < allpassSections; ++k)
        {
            auto& st = line.allpassState[k];
            const float y = r2 * g + st[0];
            st[0] = -twoR * line.allpassCos[k] * (g - y) + st[1];
            st[1] = g - r2 * y;
            g = y;
        }

        // The chain output both feeds the next pass round the loop and is returned to
        // processSample.
        line.delay[static_cast<size_t>(line.writeIndex)] = g;
        if (++line.writeIndex >= line.length)
            line.writeIndex = 0;
        return g;
    }

    // Indexed by channel, then by line.
    std::array<std::array<SpringLine, linesPerChannel>, maxChannels> lines;
    std::array<ShelfFilter, maxChannels> shelf;
    int numChannels = 2;
    // Defaults hold only until setParameters is called.
    float feedback = 0.85f;
    float dispersion = 0.7f;
    float drive = 0.0f;
};

// A guitar-like test input per channel: decaying plucks of noise at several
// levels, silences long enough for the tail to ring, and a passage loud enough
// (up to 8x full scale) that the envelope drives the all-pass radius into its
// limit. The two channels differ.
std::vector<float> springTestInput(int numSamples, double rate, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(numSamples), 0.0f);
    // One slot is a quarter second: 12000 samples at 48 kHz.
    const int pluck = static_cast<int>(0.25 * rate);
    const float levels[] = { 0.5f, 0.05f, 8.0f, 0.0f, 1.0f, 0.002f };
    for (int start = 0, n = 0; start < numSamples; start += pluck, ++n)
    {
        // Levels repeat every six slots. The 0.0 level leaves a whole slot silent so the tail can
        // ring out.
        const float level = levels[static_cast<size_t>(n) % std::size(levels)];
        // Bursts last 6000, 8400 or 10800 samples at 48 kHz, by n % 3, and the rest of each slot
        // stays zero. The final burst is cut at the end of the buffer.
        const int length = std::min(pluck / 2 + (n % 3) * pluck / 5, numSamples - start);
        for (int i = 0; i < length; ++i)
            x[static_cast<size_t>(start + i)] = level * noise(rng) * std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(pluck));
    }
    return x;
}

bool sameBits(float a, float b)
{
    // Compares the bit patterns, so −0.0 and +0.0 differ and a NaN matches an identical NaN; ==
    // would do neither.
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

struct SpringSetting
{
    float decay, dispersion, drive;
    bool automated; // the three controls move every block
};

// Settings: mid values; every control at maximum, which with 8x input drives the radius to its
// cap; minimum decay and dispersion with half drive; and automated.
constexpr SpringSetting springSettings[] {
    { 0.5f, 0.5f, 0.0f, false },
    { 1.0f, 1.0f, 1.0f, false },
    { 0.0f, 0.0f, 0.5f, false },
    { 0.8f, 0.2f, 1.0f, true },
};

// The controls of block b of a render: fixed, or swept through their ranges.
template <typename Reverb>
void applySetting(Reverb& reverb, const SpringSetting& s, int block)
{
    float decay = s.decay, dispersion = s.dispersion, drive = s.drive;
    if (s.automated)
    {
        // t climbs from 0 to 1 over 97 blocks, then wraps. Decay and dispersion move in opposite
        // directions while drive toggles fully on and off every block.
        const float t = static_cast<float>(block % 97) / 96.0f;
        decay = t;
        dispersion = 1.0f - t;
        drive = static_cast<float>(block % 2);
    }
    reverb.setParameters(decay, dispersion, drive);
}

// Renders channels of input in blocks of uneven length, as hosts send them,
// the controls set per block; render(reverb, channels, numChannels, start, n)
// processes one block in place.
template <typename Reverb, typename Render>
std::vector<std::vector<float>> renderBlocks(Reverb& reverb, std::vector<std::vector<float>> channels,
                                             const SpringSetting& setting, Render render)
{
    // The cycle includes a one-sample and a 512-sample block, so block edges land at many
    // positions relative to the delay lines.
    constexpr int blockLengths[] = { 64, 1, 13, 512, 25, 128, 7 };
    // Every channel must be as long as the first.
    const int numSamples = static_cast<int>(channels[0].size());
    std::vector<float*> pointers(channels.size());
    for (int start = 0, block = 0; start < numSamples; ++block)
    {
        // The final block is shortened to what remains.
        const int n = std::min(blockLengths[block % 7], numSamples - start);
        // Controls are set before each block, so the tested reverb and the model change at the
        // same sample.
        applySetting(reverb, setting, block);
        for (size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + start;
        render(reverb, pointers.data(), static_cast<int>(channels.size()), n);
        start += n;
    }
    // channels is taken by value and rendered in place, so the caller's input is left untouched.
    return channels;
}

template <typename Reverb>
void renderPerSample(Reverb& reverb, float* const* channels, int numChannels, int n)
{
    // Advances every channel by one sample before moving on, as a per-sample caller would.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < numChannels; ++c)
            channels[c][i] = reverb.processSample(c, channels[c][i]);
}

void expectSameBits(const std::vector<float>& actual, const std::vector<float>& expected)
{
    // Fatal assertions end the helper at the first differing sample and report its index.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_TRUE(sameBits(actual[i], expected[i])) << "sample " << i << ": " << actual[i] << " instead of " << expected[i];
}

TEST(SpringReverbTest, OutputIsBitIdenticalToTheScalarReference)
{
    constexpr double seconds = 3.0;
    for (double rate : { 44100.0, 48000.0 })
    {
        for (const auto& setting : springSettings)
        {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << " decay " << setting.decay << " dispersion "
                                              << setting.dispersion << " drive " << setting.drive
                                              << (setting.automated ? " automated" : ""));
            // 132300 samples at 44.1 kHz, 144000 at 48 kHz.
            const int numSamples = static_cast<int>(seconds * rate);
            // Different seeds give the two channels different material.
            const std::vector<std::vector<float>> input { springTestInput(numSamples, rate, 21),
                                                          springTestInput(numSamples, rate, 22) };

            auto reference = std::make_unique<ScalarSpringReverbReference>();
            reference->prepare(rate, 2);
            const auto expected = renderBlocks(*reference, input, setting, renderPerSample<ScalarSpringReverbReference>);
            // sameBits accepts identical NaNs, so the reference is checked for finiteness first.
            for (const auto& channel : expected)
                for (float y : channel)
                    ASSERT_TRUE(std::isfinite(y));

            {
                SCOPED_TRACE("sample by sample");
                auto reverb = std::make_unique<SpringReverb>();
                reverb->prepare(rate, 2);
                const auto actual = renderBlocks(*reverb, input, setting, renderPerSample<SpringReverb>);
                for (size_t c = 0; c < 2; ++c)
                    expectSameBits(actual[c], expected[c]);
            }
            {
                SCOPED_TRACE("stereo blocks");
                auto reverb = std::make_unique<SpringReverb>();
                reverb->prepare(rate, 2);
                const auto actual = renderBlocks(*reverb, input, setting, [](SpringReverb& r, float* const* ch, int count, int n) {
                    r.process(ch, count, n);
                });
                for (size_t c = 0; c < 2; ++c)
                    expectSameBits(actual[c], expected[c]);
            }
            {
                SCOPED_TRACE("mono blocks");
                auto reverb = std::make_unique<SpringReverb>();
                reverb->prepare(rate, 1);
                // Channel 0 rendered alone must equal channel 0 of the stereo reference; the
                // model's channels share only the control values.
                const auto actual = renderBlocks(*reverb, { input[0] }, setting, [](SpringReverb& r, float* const* ch, int count, int n) {
                    r.process(ch, count, n);
                });
                expectSameBits(actual[0], expected[0]);
            }
        }
    }
}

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
            // SpringReverb keeps per-channel arrays indexed by line: lines[c].length[i] and
            // lines[c].delay[i].
            EXPECT_EQ(reverb->lines[0].length[i], c.channel0[i]) << "line " << i;
            EXPECT_EQ(reverb->lines[1].length[i], c.channel1[i]) << "line " << i;
            EXPECT_EQ(reverb->lines[0].delay[i].size(), static_cast<size_t>(c.channel0[i]));
            EXPECT_EQ(reverb->lines[1].delay[i].size(), static_cast<size_t>(c.channel1[i]));
        }
    }
}

TEST(SpringReverbTest, ChannelCountIsKeptToOneOrTwo)
{
    // Zero channels becomes one and six becomes two, by the clamp in prepare.
    EXPECT_EQ(makeReverb(48000.0, 0)->numChannels, 1);
    EXPECT_EQ(makeReverb(48000.0, 1)->numChannels, 1);
    EXPECT_EQ(makeReverb(48000.0, 6)->numChannels, 2);
}

std::complex<double> response(const SpringReverb::ShelfFilter& f, double w)
{
    // Evaluates H(e^{jw}) in double, with w in radians per sample and z⁻ⁿ = e^{−jnw}.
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
            // Unity gain at DC; a 3 dB lift at Nyquist, where w = π.
            EXPECT_NEAR(std::abs(response(shelf, 0.0)), 1.0, 1e-4);
            EXPECT_NEAR(20.0 * std::log10(std::abs(response(shelf, pi))), 3.0, 0.05);
            // Poles inside the unit circle.
            EXPECT_LT(std::abs(shelf.a2), 1.0f);
            // Together with the bound on a2, this is the stability triangle for 1 + a1·z⁻¹ +
            // a2·z⁻².
            EXPECT_LT(std::abs(shelf.a1), 1.0f + shelf.a2);
        }
        // The corner reaches its full 3500 Hz only above about 7778 Hz. At 4000 and 7000 Hz it is
        // clamped to 0.45·fs, so this check runs from 8000 Hz up.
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
    // The radius is 0.3 + 0.32·dispersion: 0.3, 0.46 and 0.62.
    for (const auto& c : { Case { 0.0f, 0.3 }, Case { 0.5f, 0.46 }, Case { 1.0f, 0.62 } })
    {
        SCOPED_TRACE(::testing::Message() << "dispersion " << c.dispersion);
        auto reverb = makeReverb(48000.0);
        reverb->setParameters(0.6f, c.dispersion, 0.0f);
        const double x = 1.0;
        // For r = 0.3, (r²)^20 = 0.3^40 ≈ 1.2e-21, hence the absolute term in the tolerance below.
        const double chain = x * std::pow(c.radius * c.radius, 20);
        // Drive 0 makes r the dispersion radius alone. Decay has no effect yet because the delay
        // is still empty.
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
        // 480 samples is 10 ms of noise.
        const int burst = 480;
        const int window = 12000; // 250 ms
        std::vector<double> energy;
        double current = 0.0;
        float peak = 0.0f;
        // Eight seconds gives 32 windows.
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
        // The last window must be at least 90 dB below the first.
        EXPECT_LT(energy.back(), 1e-9 * energy[0]);
    }
}

TEST(SpringReverbTest, ResetSilencesTheTail)
{
    auto reverb = makeReverb(44100.0);
    reverb->setParameters(1.0f, 0.5f, 0.5f);
    // A square wave with a 100-sample period for 0.1 s fills every line.
    for (int i = 0; i < 4410; ++i)
        reverb->processSample(0, (i % 100) < 50 ? 0.5f : -0.5f);
    EXPECT_GT(std::abs(reverb->processSample(0, 0.0f)), 1e-4f);

    reverb->reset();
    // One full second after reset must stay below 1e-9.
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
        // A 1 ms pulse.
        const float x = i < 48 ? 0.5f : 0.0f;
        const float l = reverb->processSample(0, x);
        const float r = reverb->processSample(1, x);
        left += double(l) * l;
        right += double(r) * r;
        difference += double(l - r) * (l - r);
    }
    EXPECT_GT(left, 1e-3);
    EXPECT_GT(right, 1e-3);
    // Channel 1's longer delays (×1.035) and shifted modulation phase must keep the channels'
    // difference energy at 10% or more of the quieter side.
    EXPECT_GT(difference, 0.1 * std::min(left, right));
}

TEST(SpringReverbTest, ANonFiniteSampleIsClearedAtTheEndOfItsBlock)
{
    // Stereo noise in blocks of 64; in block 40 one sample is NaN or infinite,
    // on one channel or on both. The output is finite from that block on; a
    // channel that heard the bad sample continues from the block after it
    // exactly as a twin reverb reset at that point, a channel that did not is
    // untouched.
    struct Case
    {
        float bad;
        bool bothChannels;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& c : { Case { nan, true }, Case { inf, true }, Case { -inf, false }, Case { nan, false } })
    {
        SCOPED_TRACE(::testing::Message() << "bad sample " << c.bad << (c.bothChannels ? " on both channels" : " on the left"));
        constexpr int block = 64;
        // 64 × 1500 = 96000 samples.
        constexpr int blocks = 1500; // 2 s
        constexpr int faultBlock = 40;

        auto reverb = makeReverb(48000.0);
        auto twin = makeReverb(48000.0);
        reverb->setParameters(1.0f, 0.5f, 1.0f);
        twin->setParameters(1.0f, 0.5f, 1.0f);

        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int b = 0; b < blocks; ++b)
        {
            std::vector<float> x[2], y[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                x[ch].resize(block);
                for (auto& v : x[ch])
                    v = noise(rng);
                // The twin gets the same noise but never the bad sample.
                y[ch] = x[ch];
            }
            if (b == faultBlock)
            {
                // The bad sample sits mid-block, so clearing can only happen once the block ends.
                x[0][17] = c.bad;
                if (c.bothChannels)
                    x[1][30] = c.bad;
            }

            float* xs[] = { x[0].data(), x[1].data() };
            float* ys[] = { y[0].data(), y[1].data() };
            reverb->process(xs, 2, block);
            twin->process(ys, 2, block);
            if (b == faultBlock)
            {
                // Resetting the twin after it has processed block 40 reproduces clearing at the
                // end of that block.
                twin->lines[0].reset(); // what the reverb does to a channel gone bad
                twin->shelf[0].z1 = twin->shelf[0].z2 = 0.0f;
                if (c.bothChannels)
                {
                    twin->lines[1].reset();
                    twin->shelf[1].z1 = twin->shelf[1].z2 = 0.0f;
                }
            }

            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < block; ++i)
                    ASSERT_TRUE(std::isfinite(x[ch][static_cast<size_t>(i)])) << "block " << b << " channel " << ch << " sample " << i;
                const bool hit = ch == 0 || c.bothChannels;
                // In the fault block a hit channel only has to stay finite; after it, and always
                // on an unhit channel, the output must match bit for bit.
                if (b > faultBlock || ! hit)
                {
                    ASSERT_EQ(x[ch], y[ch]) << "block " << b << " channel " << ch;
                }
            }
        }
    }
}

TEST(SpringReverbTest, UnpreparedOrUnknownChannelGivesSilence)
{
    auto reverb = std::make_unique<SpringReverb>();
    float left[4] = { 1.0f, 1.0f, 1.0f, 1.0f }, right[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    float* channels[] = { left, right };
    // Processing before prepare writes zeros over the buffers.
    reverb->process(channels, 2, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(left[i] == 0.0f && right[i] == 0.0f) << "sample " << i;
    EXPECT_EQ(reverb->processSample(0, 1.0f), 0.0f);
    reverb->prepare(48000.0, 2);
    // Channels 2 and −1 lie outside a stereo setup.
    EXPECT_EQ(reverb->processSample(2, 1.0f), 0.0f);
    EXPECT_EQ(reverb->processSample(-1, 1.0f), 0.0f);
}

// The chain's spring section against the scalar reference reverb and the
// equal-power crossfade written out per sample, with the "mix" smoother copied
// by a smoother of our own: bit for bit while the mix ramps and once it has
// settled (then the chain computes the gains once per block).
class SpringInTheChainTest : public zelk_test::ProcessorFixture
{
};

TEST_F(SpringInTheChainTest, WetAndDryMixBitForBitWhileTheMixRampsAndWhenSettled)
{
    namespace id = zelk::params::id;
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    constexpr float halfPi = 1.5707964f;
    set(id::ampAOn, 0.0f);
    set(id::ampBOn, 0.0f);
    set(id::springOn, 1.0f);
    set(id::springMix, 0.25f);
    set(id::springDecay, 0.7f);
    set(id::springDispersion, 0.6f);
    set(id::springDrive, 1.0f);
    processor->prepareToPlay(rate, block);

    // The values as the parameters hold them (a round trip through the
    // parameter's 0..1 range may move them by a float step).
    ScalarSpringReverbReference reference;
    reference.prepare(rate, 2);
    reference.setParameters(value(id::springDecay), value(id::springDispersion), value(id::springDrive));
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> mix;
    // A 20 ms linear ramp is 960 samples at 48 kHz, under four blocks. Each target held for five
    // blocks (1280 samples) therefore also covers the settled case.
    mix.reset(rate, 0.020);
    mix.setCurrentAndTargetValue(value(id::springMix));

    std::mt19937 rng(17);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    juce::MidiBuffer midi;
    // Sixty blocks run five passes of these twelve targets; each change of value starts a ramp.
    const float mixes[] = { 0.25f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f };
    for (int b = 0; b < 60; ++b)
    {
        const float target = mixes[static_cast<size_t>(b) % std::size(mixes)];
        set(id::springMix, target);
        // The target is read back through value(), as the parameter holds it.
        mix.setTargetValue(value(id::springMix));

        juce::AudioBuffer<float> buffer(2, block);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, noise(rng));
        // Copy of the input taken before processBlock overwrites the buffer in place.
        const auto in = buffer;
        processor->processBlock(buffer, midi);

        for (int i = 0; i < block; ++i)
        {
            // Both amps off: the chain's signal is the mono average on both sides.
            const float dry = 0.5f * (in.getSample(0, i) + in.getSample(1, i));
            // One smoother step per sample, shared by both channels.
            const float m = mix.getNextValue();
            for (int c = 0; c < 2; ++c)
            {
                // Both channels feed the same dry signal, so they differ only through the reverb's
                // per-channel delays and phases.
                const float wet = reference.processSample(c, dry);
                // Equal-power gains: at m = 0.25, dry is cos(π/8) ≈ 0.924 and wet is sin(π/8) ≈
                // 0.383, whose squares sum to 1.
                const float expected = std::cos(m * halfPi) * dry + std::sin(m * halfPi) * wet;
                ASSERT_TRUE(sameBits(buffer.getSample(c, i), expected))
                    << "block " << b << " channel " << c << " sample " << i << ": " << buffer.getSample(c, i)
                    << " instead of " << expected;
            }
        }
    }
}

} // namespace
