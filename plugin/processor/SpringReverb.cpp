#include "plugin/processor/SpringReverb.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double baseDelayMs[SpringReverb::linesPerChannel] = { 28.5, 33.7, 37.1, 41.3, 44.9 };
constexpr float modulationRateHz[SpringReverb::linesPerChannel] = { 0.63f, 0.91f, 1.27f, 1.69f, 2.11f };
constexpr float oscillatorPhase[SpringReverb::linesPerChannel] = { 0.0f, 1.2f, 2.4f, 3.6f, 4.8f };
constexpr double channelDelayScale[SpringReverb::maxChannels] = { 1.0, 1.035 };
constexpr float channelPhaseOffset[SpringReverb::maxChannels] = { 0.0f, 0.5f };

constexpr float twoPi = 6.2831855f;
constexpr float pi = 3.1415927f;
} // namespace

void SpringReverb::SpringLine::reset() noexcept
{
    std::fill(delay.begin(), delay.end(), 0.0f);
    for (auto& section : allpassState)
        section[0] = section[1] = 0.0f;
    hp1Out = hp1In = hp2Out = hp2In = 0.0f;
    lowpass = 0.0f;
    envelope = 0.0f;
    writeIndex = 0;
}

void SpringReverb::prepare(double sampleRate, int channelsToProcess)
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const float fs = static_cast<float>(rate);
    numChannels = std::clamp(channelsToProcess, 1, maxChannels);

    // Geometric spread of all-pass frequencies from 220 Hz to 3300 Hz, jittered by
    // up to 3 % through the golden angle, kept below 0.45 fs.
    float allpassCos[allpassSections];
    for (int k = 0; k < allpassSections; ++k)
    {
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
            line.highpassCoef = std::exp(-twoPi * 90.0f / fs);
            line.envelopeRelease = std::exp(-1.0f / (0.12f * fs));
            line.lowpassCoef = 1.0f - std::exp(-twoPi * 6000.0f / fs);
            line.oscStep = 2.0f * std::sin(pi * modulationRateHz[i] / fs);
            const float phase = oscillatorPhase[i] + channelPhaseOffset[c];
            line.oscSin = std::sin(phase);
            line.oscCos = std::cos(phase);
            line.modDepth = fs * 0.00018f;
            line.reset();
        }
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
    for (auto& channel : lines)
        for (auto& line : channel)
            line.reset();
    for (auto& s : shelf)
        s.z1 = s.z2 = 0.0f;
}

void SpringReverb::setParameters(float decay, float dispersionAmount, float driveAmount) noexcept
{
    feedback = 0.62f + 0.2f * decay;
    dispersion = 0.3f + 0.32f * dispersionAmount;
    drive = 0.05f * driveAmount;
}

float SpringReverb::processSample(int channel, float x) noexcept
{
    if (channel < 0 || channel >= maxChannels)
        return 0.0f;
    const auto c = static_cast<size_t>(channel);
    if (lines[c][0].delay.empty())
        return 0.0f;

    float sum = 0.0f;
    for (auto& line : lines[c])
        sum += processLine(line, x);

    const float y = std::tanh(0.26f * sum);
    auto& s = shelf[c];
    const float out = s.b0 * y + s.z1;
    s.z1 = s.b1 * y - s.a1 * out + s.z2;
    s.z2 = s.b2 * y - s.a2 * out;
    return out;
}

float SpringReverb::processLine(SpringLine& line, float x) noexcept
{
    const float magnitude = std::abs(x);
    if (magnitude > line.envelope)
        line.envelope = magnitude;
    else
        line.envelope *= line.envelopeRelease;

    const float r = std::min(dispersion + drive * line.envelope, 0.86f);

    line.oscCos -= line.oscStep * line.oscSin;
    line.oscSin += line.oscStep * line.oscCos;

    // The slot at writeIndex holds the oldest sample; the modulated tap reads up
    // to modDepth samples newer than that.
    const float p = static_cast<float>(line.writeIndex) + 0.5f * line.modDepth * (line.oscSin + 1.0f);
    const int i0 = static_cast<int>(p) % line.length;
    const int i1 = (i0 + 1) % line.length;
    const float frac = p - std::floor(p);
    const float tap = line.delay[static_cast<size_t>(i0)]
                      + (line.delay[static_cast<size_t>(i1)] - line.delay[static_cast<size_t>(i0)]) * frac;

    line.lowpass += (feedback * tap + 1e-15f - line.lowpass) * line.lowpassCoef;

    const float h1 = (line.lowpass + line.hp1Out - line.hp1In) * line.highpassCoef;
    line.hp1In = line.lowpass;
    line.hp1Out = h1;
    const float h2 = (h1 + line.hp2Out - line.hp2In) * line.highpassCoef;
    line.hp2In = h1;
    line.hp2Out = h2;

    float g = h2 + x;
    const float r2 = r * r;
    const float twoR = 2.0f * r;
    for (int k = 0; k < allpassSections; ++k)
    {
        auto& st = line.allpassState[k];
        const float y = r2 * g + st[0];
        st[0] = -twoR * line.allpassCos[k] * (g - y) + st[1];
        st[1] = g - r2 * y;
        g = y;
    }

    line.delay[static_cast<size_t>(line.writeIndex)] = g;
    if (++line.writeIndex >= line.length)
        line.writeIndex = 0;
    return g;
}
