/*
 * Measures how loud a model plays a fixed test signal. makeLoudnessTestSignal builds a decaying
 * six-tone signal with its peak at -12 dBFS, and testSignalLength keeps the sample count inside
 * int. measureModelLoudness feeds that signal through the model block by block and band-limits the
 * output with a first-order high-pass and a first-order low-pass. It returns the RMS in dB of
 * every sample after the first quarter second. The filter state carries across blocks, so the
 * filtering is the same whatever the block size.
 */
#include "plugin/stages/LoudnessMeasurement.h"

#include "engine/DSP.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
/** Number of samples in the three-second signal; 0 when the rate gives none
    or is not a usable number. */
int testSignalLength (double sampleRate)
{
    if (! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return 0;

    // At 48000 Hz this gives 144000 samples; refusing counts at or above INT_MAX keeps the cast to
    // int defined.
    const double count = std::trunc (3.0 * sampleRate);
    if (count >= static_cast<double> (std::numeric_limits<int>::max()))
        return 0;

    return static_cast<int> (count);
}
} // namespace

std::vector<float> makeLoudnessTestSignal (double sampleRate)
{
    const int count = testSignalLength (sampleRate);
    if (count <= 0)
        return {};

    constexpr double twoPi = 2.0 * std::numbers::pi;
    std::vector<double> raw (static_cast<size_t> (count));
    double peak = 0.0;

    for (int i = 0; i < count; ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        const double envelope = std::exp (-t / 0.8);
        double s = 0.0;

        for (const double f : testToneFrequencies)
        {
            s += std::sin (twoPi * f * t);
            s += 0.25 * std::sin (2.0 * twoPi * f * t);
        }

        raw[static_cast<size_t> (i)] = s * envelope;
        peak = std::max (peak, std::abs (raw[static_cast<size_t> (i)]));
    }

    // Written negated so that a NaN peak is refused as well as zero, before it becomes a divisor.
    if (! (peak > 0.0))
        return {};

    // 10^-0.6 is about 0.251, so the loudest sample lands at -12 dBFS.
    const double scale = std::pow (10.0, -0.6) / peak;
    std::vector<float> signal (raw.size());
    std::transform (raw.begin(), raw.end(), signal.begin(),
                    [scale] (double x) { return static_cast<float> (scale * x); });
    return signal;
}

LoudnessMeasurement measureModelLoudness (nam::DSP& model, double sampleRate, int blockSize,
                                          const std::function<bool()>& shouldStop)
{
    if (! (sampleRate > 0.0) || blockSize < 1)
        return {};

    const std::vector<float> signal = makeLoudnessTestSignal (sampleRate);
    if (signal.empty())
        return {};

    const int count = static_cast<int> (signal.size());
    // Clamped to the last sample so that a tiny rate still counts something; at 48000 Hz counting
    // starts at sample 12000.
    const int start = std::min (count - 1, static_cast<int> (0.25 * sampleRate));

    // No block is ever longer than the signal, so a huge block size costs no memory.
    const size_t bufferSize = static_cast<size_t> (std::min (blockSize, count));
    std::vector<float> input (bufferSize, 0.0f);
    std::vector<float> output (bufferSize, 0.0f);
    float* inputChannels[1] = { input.data() };
    float* outputChannels[1] = { output.data() };

    const double dt = 1.0 / sampleRate;
    const double rcHighPass = 1.0 / (2.0 * std::numbers::pi * 150.0);
    const double rcLowPass = 1.0 / (2.0 * std::numbers::pi * 8000.0);
    // At 48000 Hz, a1 is about 0.981 and a2 about 0.512.
    const double a1 = rcHighPass / (dt + rcHighPass);
    const double a2 = dt / (dt + rcLowPass);

    double hp = 0.0, lp = 0.0, previous = 0.0;
    double sumOfSquares = 0.0;
    long long counted = 0;

    for (int offset = 0; offset < count; offset += blockSize)
    {
        if (shouldStop && shouldStop())
            return {};

        const int n = std::min (count - offset, blockSize);
        std::copy_n (signal.begin() + offset, n, input.begin());
        model.process (inputChannels, outputChannels, n);

        for (int k = 0; k < n; ++k)
        {
            const double y = output[static_cast<size_t> (k)];
            // The filters also run over the skipped first quarter second, so their state has
            // settled by the time samples are counted.
            hp = a1 * (hp + y - previous);
            lp = lp + a2 * (hp - lp);
            previous = y;

            if (offset + k >= start)
            {
                if (! std::isfinite (lp))
                {
                    LoudnessMeasurement result;
                    result.nonFinite = true;
                    return result;
                }

                sumOfSquares += lp * lp;
                ++counted;
            }
        }

        // Guard the loop counter against overflow for block sizes near INT_MAX.
        if (blockSize > count - offset)
            break;
    }

    if (counted == 0)
        return {};

    const double rms = std::sqrt (sumOfSquares / static_cast<double> (counted));
    // Below 1e-12 (-240 dB) the model counts as silent; this also keeps log10 away from zero.
    if (! std::isfinite (rms) || rms <= 1e-12)
        return {};

    LoudnessMeasurement result;
    // For example, an RMS of 0.1 gives -20 dB.
    result.levelDb = 20.0 * std::log10 (rms);
    result.valid = true;
    return result;
}
