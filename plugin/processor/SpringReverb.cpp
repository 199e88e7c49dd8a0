#include "plugin/processor/SpringReverb.h"

#include <algorithm>
#include <cmath>

// ZELK_SPRING_SCALAR forces the plain loops (they are what other processors run).
#if ! defined(ZELK_SPRING_SCALAR) && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
    #include <emmintrin.h>
    #define ZELK_SPRING_SSE2 1
#else
    #define ZELK_SPRING_SSE2 0
#endif

namespace
{
constexpr double baseDelayMs[SpringReverb::linesPerChannel] = { 28.5, 33.7, 37.1, 41.3, 44.9 };
constexpr float modulationRateHz[SpringReverb::linesPerChannel] = { 0.63f, 0.91f, 1.27f, 1.69f, 2.11f };
constexpr float oscillatorPhase[SpringReverb::linesPerChannel] = { 0.0f, 1.2f, 2.4f, 3.6f, 4.8f };
constexpr double channelDelayScale[SpringReverb::maxChannels] = { 1.0, 1.035 };
constexpr float channelPhaseOffset[SpringReverb::maxChannels] = { 0.0f, 0.5f };

constexpr float twoPi = 6.2831855f;
constexpr float pi = 3.1415927f;

// Four floats, one per line. Every operation is one IEEE float operation per
// lane, the same as the scalar expression it replaces (no fused multiply-add),
// so a line's result does not depend on the lanes beside it.
#if ZELK_SPRING_SSE2
struct Lanes
{
    __m128 v;
};

inline Lanes load(const float* p) noexcept { return { _mm_load_ps(p) }; }
inline void store(float* p, Lanes a) noexcept { _mm_store_ps(p, a.v); }
inline Lanes splat(float x) noexcept { return { _mm_set1_ps(x) }; }
// x in lane 0, zero in the others.
inline Lanes first(float x) noexcept { return { _mm_set_ss(x) }; }
inline Lanes operator+(Lanes a, Lanes b) noexcept { return { _mm_add_ps(a.v, b.v) }; }
inline Lanes operator-(Lanes a, Lanes b) noexcept { return { _mm_sub_ps(a.v, b.v) }; }
inline Lanes operator*(Lanes a, Lanes b) noexcept { return { _mm_mul_ps(a.v, b.v) }; }
inline Lanes absOf(Lanes a) noexcept { return { _mm_andnot_ps(_mm_set1_ps(-0.0f), a.v) }; }
inline Lanes negate(Lanes a) noexcept { return { _mm_xor_ps(_mm_set1_ps(-0.0f), a.v) }; }
// std::min(a, b): b when b < a, else a (a when either is NaN).
inline Lanes minOf(Lanes a, Lanes b) noexcept { return { _mm_min_ps(b.v, a.v) }; }
// a > b ? ifGreater : otherwise, per lane.
inline Lanes selectGreater(Lanes a, Lanes b, Lanes ifGreater, Lanes otherwise) noexcept
{
    const __m128 mask = _mm_cmpgt_ps(a.v, b.v);
    return { _mm_or_ps(_mm_and_ps(mask, ifGreater.v), _mm_andnot_ps(mask, otherwise.v)) };
}
inline bool allZero(Lanes a) noexcept { return _mm_movemask_ps(_mm_cmpeq_ps(a.v, _mm_setzero_ps())) == 0xF; }
#else
struct Lanes
{
    float v[4];
};

template <typename Op>
inline Lanes eachLane(Op op) noexcept
{
    Lanes r;
    for (int l = 0; l < 4; ++l)
        r.v[l] = op(l);
    return r;
}

inline Lanes load(const float* p) noexcept { return eachLane([p](int l) { return p[l]; }); }
inline void store(float* p, Lanes a) noexcept { std::copy(a.v, a.v + 4, p); }
inline Lanes splat(float x) noexcept { return eachLane([x](int) { return x; }); }
inline Lanes first(float x) noexcept { return eachLane([x](int l) { return l == 0 ? x : 0.0f; }); }
inline Lanes operator+(Lanes a, Lanes b) noexcept { return eachLane([&](int l) { return a.v[l] + b.v[l]; }); }
inline Lanes operator-(Lanes a, Lanes b) noexcept { return eachLane([&](int l) { return a.v[l] - b.v[l]; }); }
inline Lanes operator*(Lanes a, Lanes b) noexcept { return eachLane([&](int l) { return a.v[l] * b.v[l]; }); }
inline Lanes absOf(Lanes a) noexcept { return eachLane([&](int l) { return std::abs(a.v[l]); }); }
inline Lanes negate(Lanes a) noexcept { return eachLane([&](int l) { return -a.v[l]; }); }
inline Lanes minOf(Lanes a, Lanes b) noexcept { return eachLane([&](int l) { return std::min(a.v[l], b.v[l]); }); }
inline Lanes selectGreater(Lanes a, Lanes b, Lanes ifGreater, Lanes otherwise) noexcept
{
    return eachLane([&](int l) { return a.v[l] > b.v[l] ? ifGreater.v[l] : otherwise.v[l]; });
}
inline bool allZero(Lanes a) noexcept
{
    return a.v[0] == 0.0f && a.v[1] == 0.0f && a.v[2] == 0.0f && a.v[3] == 0.0f;
}
#endif

constexpr int groups = SpringReverb::lanes / 4;
static_assert(SpringReverb::lanes % 4 == 0 && SpringReverb::linesPerChannel <= SpringReverb::lanes);

// One all-pass chain in flight: four lines' signal and their radius terms.
struct Chain
{
    Lanes g, r2, negTwoR;
};

struct LoopControls
{
    const float (*allpassCos)[4];
    float feedback, dispersion, drive;
};

// Everything of one sample before the all-pass chains: envelope, radius,
// oscillator, modulated tap, loss filter and high-passes; leaves each group's
// chain input in chains[0..groups). `ahead` is 1 when the lines' previous sample
// has not yet been written (its write index not yet advanced), else 0.
inline void lineInputs(SpringReverb::SpringLines& lines, float x, int ahead, const LoopControls& controls,
                       Chain* chains) noexcept
{
    for (int v = 0; v < groups; ++v)
    {
        const int o = 4 * v;
        // Lines 0..3 in the first group, line 4 alone in the second.
        const Lanes input = v == 0 ? splat(x) : first(x);

        const Lanes magnitude = absOf(input);
        const Lanes oldEnvelope = load(lines.envelope + o);
        const Lanes envelope = selectGreater(magnitude, oldEnvelope, magnitude, oldEnvelope * load(lines.envelopeRelease + o));
        store(lines.envelope + o, envelope);

        const Lanes r = minOf(splat(controls.dispersion) + splat(controls.drive) * envelope, splat(0.86f));
        chains[v].r2 = r * r;
        chains[v].negTwoR = negate(splat(2.0f) * r);

        const Lanes step = load(lines.oscStep + o);
        const Lanes oscCos = load(lines.oscCos + o) - step * load(lines.oscSin + o);
        const Lanes oscSin = load(lines.oscSin + o) + step * oscCos;
        store(lines.oscCos + o, oscCos);
        store(lines.oscSin + o, oscSin);

        // Offset of the modulated tap from the write index, per line.
        alignas(16) float offset[4];
        store(offset, splat(0.5f) * load(lines.modDepth + o) * (oscSin + splat(1.0f)));

        // The slot at the write index holds the oldest sample; the modulated tap
        // reads up to modDepth samples newer than that. modDepth is far shorter
        // than the line, so the position wraps at most once.
        alignas(16) float tap[4] = {};
        for (int l = 0; l < 4 && o + l < SpringReverb::linesPerChannel; ++l)
        {
            const int line = o + l;
            const int length = lines.length[line];
            int writeIndex = lines.writeIndex[line] + ahead;
            if (writeIndex >= length)
                writeIndex = 0;
            const float p = static_cast<float>(writeIndex) + offset[l];
            const int truncated = static_cast<int>(p);
            int i0 = truncated < length ? truncated : truncated - length;
            if (i0 >= length)
                i0 = truncated % length;
            const int i1 = i0 + 1 < length ? i0 + 1 : 0;
            float below = static_cast<float>(truncated);
            if (below > p)
                below -= 1.0f; // floor(p) for a p just below zero
            const float frac = p - below;
            const float* delay = lines.delay[static_cast<size_t>(line)].data();
            tap[l] = delay[i0] + (delay[i1] - delay[i0]) * frac;
        }

        Lanes lowpass = load(lines.lowpass + o);
        lowpass = lowpass + (splat(controls.feedback) * load(tap) + splat(1e-15f) - lowpass) * load(lines.lowpassCoef + o);
        store(lines.lowpass + o, lowpass);

        const Lanes highpassCoef = load(lines.highpassCoef + o);
        const Lanes h1 = (lowpass + load(lines.hp1Out + o) - load(lines.hp1In + o)) * highpassCoef;
        store(lines.hp1In + o, lowpass);
        store(lines.hp1Out + o, h1);
        const Lanes h2 = (h1 + load(lines.hp2Out + o) - load(lines.hp2In + o)) * highpassCoef;
        store(lines.hp2In + o, h1);
        store(lines.hp2Out + o, h2);

        chains[v].g = h2 + input;
    }
}

// All-pass section k of one channel's chains (both groups).
inline void allpassSection(SpringReverb::SpringLines& lines, int k, Lanes cosK, Chain* chains) noexcept
{
    for (int v = 0; v < groups; ++v)
    {
        auto& c = chains[v];
        float* const s1 = lines.allpassState[0][k] + 4 * v;
        float* const s2 = lines.allpassState[1][k] + 4 * v;
        const Lanes y = c.r2 * c.g + load(s1);
        store(s1, c.negTwoR * cosK * (c.g - y) + load(s2));
        store(s2, c.g - c.r2 * y);
        c.g = y;
    }
}

// Writes the chains' outputs into the delay lines, advances the write indices
// and returns the sum of the five lines, added in line order.
inline float lineOutputs(SpringReverb::SpringLines& lines, const Chain* chains) noexcept
{
    alignas(16) float out[SpringReverb::lanes];
    for (int v = 0; v < groups; ++v)
        store(out + 4 * v, chains[v].g);

    float total = 0.0f;
    for (int line = 0; line < SpringReverb::linesPerChannel; ++line)
    {
        lines.delay[static_cast<size_t>(line)][static_cast<size_t>(lines.writeIndex[line])] = out[line];
        if (++lines.writeIndex[line] >= lines.length[line])
            lines.writeIndex[line] = 0;
        total += out[line];
    }
    return total;
}

// One sample of every line of `banks` channels, banks[b] hearing x[b]; writes
// each channel's line sum to sum[b]. The channels' chains are independent and
// interleaved section by section, so the processor can overlap them.
template <int Banks>
inline void stepLines(SpringReverb::SpringLines* const* banks, const float* x, const LoopControls& controls,
                      float* sum) noexcept
{
    Chain chains[static_cast<size_t>(Banks)][static_cast<size_t>(groups)];
    for (int b = 0; b < Banks; ++b)
        lineInputs(*banks[b], x[b], 0, controls, chains[b]);

    for (int k = 0; k < SpringReverb::allpassSections; ++k)
    {
        const Lanes cosK = load(controls.allpassCos[k]);
        for (int b = 0; b < Banks; ++b)
            allpassSection(*banks[b], k, cosK, chains[b]);
    }

    for (int b = 0; b < Banks; ++b)
        sum[b] = lineOutputs(*banks[b], chains[b]);
}

// True when, on the lines' next sample, some oscillator swings a hair below -1:
// the modulated tap then sits just before the write index and reads the newest
// slot, the one the sample before it writes. Same float steps as lineInputs().
inline bool nextTapMayReadNewest(const SpringReverb::SpringLines& lines) noexcept
{
    for (int line = 0; line < SpringReverb::linesPerChannel; ++line)
    {
        const float oscCos = lines.oscCos[line] - lines.oscStep[line] * lines.oscSin[line];
        const float oscSin = lines.oscSin[line] + lines.oscStep[line] * oscCos;
        if (oscSin + 1.0f < 0.0f)
            return true;
    }
    return false;
}

// Two consecutive samples x[0], x[1] of one channel. The second sample's chain
// runs one section behind the first, on the state that section has just left:
// each section still sees its samples in order, but the two chains overlap.
// The second tap must not read the slot the first sample writes: modDepth is
// more than two samples shorter than every line (see prepare()), and a tap
// that swings just before its write index runs the samples one after the other.
inline void stepTwoSamples(SpringReverb::SpringLines& lines, const float* x, const LoopControls& controls,
                           float* sum) noexcept
{
    Chain first[groups], second[groups];
    lineInputs(lines, x[0], 0, controls, first);

    if (nextTapMayReadNewest(lines))
    {
        for (int k = 0; k < SpringReverb::allpassSections; ++k)
            allpassSection(lines, k, load(controls.allpassCos[k]), first);
        sum[0] = lineOutputs(lines, first);

        lineInputs(lines, x[1], 0, controls, second);
        for (int k = 0; k < SpringReverb::allpassSections; ++k)
            allpassSection(lines, k, load(controls.allpassCos[k]), second);
        sum[1] = lineOutputs(lines, second);
        return;
    }

    lineInputs(lines, x[1], 1, controls, second);
    allpassSection(lines, 0, load(controls.allpassCos[0]), first);
    for (int k = 1; k < SpringReverb::allpassSections; ++k)
    {
        allpassSection(lines, k, load(controls.allpassCos[k]), first);
        allpassSection(lines, k - 1, load(controls.allpassCos[k - 1]), second);
    }
    allpassSection(lines, SpringReverb::allpassSections - 1, load(controls.allpassCos[SpringReverb::allpassSections - 1]),
                   second);

    sum[0] = lineOutputs(lines, first);
    sum[1] = lineOutputs(lines, second);
}

float saturateAndShelve(SpringReverb::ShelfFilter& s, float sum) noexcept
{
    const float y = std::tanh(0.26f * sum);
    const float out = s.b0 * y + s.z1;
    s.z1 = s.b1 * y - s.a1 * out + s.z2;
    s.z2 = s.b2 * y - s.a2 * out;
    return out;
}
} // namespace

void SpringReverb::SpringLines::reset() noexcept
{
    for (auto& line : delay)
        std::fill(line.begin(), line.end(), 0.0f);
    for (auto& state : allpassState)
        for (auto& section : state)
            std::fill(std::begin(section), std::end(section), 0.0f);
    for (float* field : { hp1Out, hp1In, hp2Out, hp2In, lowpass, envelope })
        std::fill(field, field + lanes, 0.0f);
    std::fill(std::begin(writeIndex), std::end(writeIndex), 0);
}

void SpringReverb::prepare(double sampleRate, int channelsToProcess)
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const float fs = static_cast<float>(rate);
    numChannels = std::clamp(channelsToProcess, 1, maxChannels);
    samplesCanPair = true;

    // Geometric spread of all-pass frequencies from 220 Hz to 3300 Hz, jittered by
    // up to 3 % through the golden angle, kept below 0.45 fs.
    for (int k = 0; k < allpassSections; ++k)
    {
        const float f = 220.0f * std::pow(15.0f, static_cast<float>(k) / 19.0f)
                        * (1.0f + 0.03f * std::sin(static_cast<float>(k) * 2.3999631f));
        std::fill(std::begin(allpassCos[k]), std::end(allpassCos[k]), std::cos(twoPi * std::min(0.45f * fs, f) / fs));
    }

    for (size_t c = 0; c < maxChannels; ++c)
    {
        auto& bank = lines[c];
        for (size_t i = 0; i < linesPerChannel; ++i)
        {
            bank.length[i] = static_cast<int>(std::max(8L, std::lround(baseDelayMs[i] * channelDelayScale[c] * 0.001 * rate)));
            bank.delay[i].assign(static_cast<size_t>(bank.length[i]), 0.0f);
            bank.highpassCoef[i] = std::exp(-twoPi * 90.0f / fs);
            bank.envelopeRelease[i] = std::exp(-1.0f / (0.12f * fs));
            bank.lowpassCoef[i] = 1.0f - std::exp(-twoPi * 6000.0f / fs);
            bank.oscStep[i] = 2.0f * std::sin(pi * modulationRateHz[i] / fs);
            const float phase = oscillatorPhase[i] + channelPhaseOffset[c];
            bank.oscSin[i] = std::sin(phase);
            bank.oscCos[i] = std::cos(phase);
            bank.modDepth[i] = fs * 0.00018f;
            samplesCanPair = samplesCanPair && bank.modDepth[i] + 2.0f < static_cast<float>(bank.length[i]);
        }
        bank.reset();
    }

    // High shelf, +3 dB above 3500 Hz, Q 0.6 (Audio EQ Cookbook). The corner stays
    // below 0.45 fs so the filter remains stable at low rates.
    const float a = std::pow(10.0f, 0.075f);
    const float w0 = twoPi * std::min(3500.0f, 0.45f * fs) / fs;
    const float cosW0 = std::cos(w0);
    const float alpha = std::sin(w0) / 1.2f;
    const float twoSqrtAAlpha = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1.0f) - (a - 1.0f) * cosW0 + twoSqrtAAlpha;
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

void SpringReverb::reset() noexcept
{
    for (int channel = 0; channel < maxChannels; ++channel)
        clearChannel(channel);
}

void SpringReverb::clearChannel(int channel) noexcept
{
    const auto c = static_cast<size_t>(channel);
    lines[c].reset();
    shelf[c].z1 = shelf[c].z2 = 0.0f;
}

void SpringReverb::setParameters(float decay, float dispersionAmount, float driveAmount) noexcept
{
    feedback = 0.62f + 0.2f * decay;
    dispersion = 0.3f + 0.32f * dispersionAmount;
    drive = 0.05f * driveAmount;
}

float SpringReverb::processSample(int channel, float x) noexcept
{
    if (channel < 0 || channel >= maxChannels || ! isPrepared())
        return 0.0f;

    const auto c = static_cast<size_t>(channel);
    SpringLines* const bank[] = { &lines[c] };
    float sum = 0.0f;
    stepLines<1>(bank, &x, { allpassCos, feedback, dispersion, drive }, &sum);
    return saturateAndShelve(shelf[c], sum);
}

void SpringReverb::process(float* const* channels, int channelsToProcess, int numSamples) noexcept
{
    if (channels == nullptr || channelsToProcess <= 0 || numSamples <= 0)
        return;
    const int count = std::min(channelsToProcess, maxChannels);

    if (! isPrepared())
    {
        for (int c = 0; c < count; ++c)
            std::fill(channels[c], channels[c] + numSamples, 0.0f);
        return;
    }

    const LoopControls controls { allpassCos, feedback, dispersion, drive };
    if (count == 2)
    {
        SpringLines* const banks[] = { &lines[0], &lines[1] };
        float* const left = channels[0];
        float* const right = channels[1];
        for (int i = 0; i < numSamples; ++i)
        {
            const float x[] = { left[i], right[i] };
            float sum[2];
            stepLines<2>(banks, x, controls, sum);
            left[i] = saturateAndShelve(shelf[0], sum[0]);
            right[i] = saturateAndShelve(shelf[1], sum[1]);
        }
    }
    else
    {
        SpringLines* const bank[] = { &lines[0] };
        float* const samples = channels[0];
        int i = 0;
        if (samplesCanPair)
        {
            for (; i + 1 < numSamples; i += 2)
            {
                float sum[2];
                stepTwoSamples(lines[0], samples + i, controls, sum);
                samples[i] = saturateAndShelve(shelf[0], sum[0]);
                samples[i + 1] = saturateAndShelve(shelf[0], sum[1]);
            }
        }
        for (; i < numSamples; ++i)
        {
            float sum;
            stepLines<1>(bank, &samples[i], controls, &sum);
            samples[i] = saturateAndShelve(shelf[0], sum);
        }
    }

    // A non-finite input (or one so large that the loop overflows) leaves NaN or
    // infinity in the state, which the lines would recirculate for good. Checked
    // once per block: the cleared channel rings out from silence.
    for (int c = 0; c < count; ++c)
    {
        if (stateIsFinite(c))
            continue;
        clearChannel(c);
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite(channels[c][i]))
                channels[c][i] = 0.0f;
    }
}

bool SpringReverb::stateIsFinite(int channel) const noexcept
{
    // x - x is 0 for every finite x and NaN for NaN and infinity.
    const auto& bank = lines[static_cast<size_t>(channel)];
    Lanes check = splat(0.0f);
    const auto add = [&check](const float* field) {
        for (int v = 0; v < groups; ++v)
        {
            const Lanes x = load(field + 4 * v);
            check = check + (x - x);
        }
    };
    for (const auto& state : bank.allpassState)
        for (const auto& section : state)
            add(section);
    for (const float* field : { bank.hp1Out, bank.hp1In, bank.hp2Out, bank.hp2In, bank.lowpass, bank.envelope })
        add(field);

    const auto& s = shelf[static_cast<size_t>(channel)];
    return allZero(check) && std::isfinite(s.z1) && std::isfinite(s.z2);
}
