/*
 * Gates audio with a per-sample state machine driven by a high-passed level detector on at most
 * the first two channels. prepare() turns the sample rate into coefficients and resets to the
 * closed floor gain. process() runs the detector, gain law and state machine per sample and
 * applies one gain to every channel. It then cleans up non-finite and tiny detector values and
 * publishes the meter. Gain, hold and open counters carry across blocks, so blocks must follow
 * prepare() in order.
 */
#include "plugin/processor/GateStage.h"

#include <algorithm>
#include <cmath>

namespace
{
// Floors at -100 dB, so zero or negative values never reach log10.
float toDb(float v) noexcept
{
    return v > 0.0f ? std::max(20.0f * std::log10(v), -100.0f) : -100.0f;
}
} // namespace

void GateStage::prepare(double sampleRate) noexcept
{
    const float fs = static_cast<float>(sampleRate > 0.0 ? sampleRate : 48000.0);

    // This is a one-pole coefficient with a 10 ms time constant, which the peak release reuses.
    powerCoef = 1.0f - std::exp(-1.0f / (0.010f * fs));
    peakReleaseCoef = powerCoef;
    // A linear ramp takes the gain from 0 to 1 in 1 ms of samples, 48 samples at 48 kHz; the max
    // keeps one step at most 1 at very low rates.
    attackStep = 1.0f / std::max(0.001f * fs, 1.0f);
    detectorCoef = 1.0f - std::exp(-753.98224f / fs);
    releaseShortCoef = std::exp(-1.0f / (0.060f * fs));
    releaseLongCoef = std::exp(-1.0f / (0.200f * fs));
    releaseHardCoef = std::exp(-1.0f / (0.012f * fs));
    openSmoothCoef = 1.0f - std::exp(-1.0f / (0.030f * fs));
    // Hold lasts 12 ms, 576 samples at 48 kHz. The open count saturates at 0.8 s and is at least
    // 1, so Release never divides by zero.
    holdSamples = static_cast<int>(0.012f * fs);
    maxOpenCount = std::max(1, static_cast<int>(0.8f * fs));
    floorGain = std::pow(10.0f, -4.5f);

    gain = floorGain;
    state = Closed;
    holdCounter = 0;
    openCount = 0;
    releaseCoef = releaseShortCoef;
    clearDetector();
    meter.store(0.0f, std::memory_order_relaxed);
}

void GateStage::clearDetector() noexcept
{
    power = 0.0f;
    peak = 0.0f;
    detectorLow[0] = detectorLow[1] = 0.0f;
}

bool GateStage::detectorIsFinite() const noexcept
{
    // x - x is 0 for every finite x and NaN for NaN and infinity.
    const float sum = (power - power) + (peak - peak) + (detectorLow[0] - detectorLow[0])
                      + (detectorLow[1] - detectorLow[1]) + (gain - gain);
    return sum == 0.0f;
}

void GateStage::process(float* const* channels, int numChannels, int numSamples, float thresholdDb, bool hard) noexcept
{
    if (channels == nullptr || numChannels <= 0)
        return;

    // At or below the off threshold the block passes unchanged with unity gain in Closed. When the
    // gate is turned back on, the gain starts at 1 and decays toward the floor.
    if (thresholdDb <= offThresholdDb)
    {
        gain = 1.0f;
        state = Closed;
        holdCounter = 0;
        openCount = 0;
        clearDetector();
        meter.store(0.0f, std::memory_order_relaxed);
        return;
    }

    const int detectChannels = std::min(numChannels, 2);
    const float hysteresisDb = thresholdDb - 6.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        float d = 0.0f;
        for (int c = 0; c < detectChannels; ++c)
        {
            const float x = channels[c][i];
            // Subtracting a one-pole low-pass leaves a high-pass, so DC and low content count
            // less. The louder of the two channels drives the gate.
            detectorLow[c] += (x - detectorLow[c]) * detectorCoef;
            d = std::max(d, std::abs(x - detectorLow[c]));
        }

        power += (d * d - power) * powerCoef;
        if (d > peak)
            peak = d;
        else
            peak += (d - peak) * peakReleaseCoef;

        // The level blends 70% RMS with 30% peak, and the tiny offset keeps toDb's argument
        // positive.
        const float levelDb = toDb(0.630957f * (0.7f * std::sqrt(power) + 0.3f * peak) + 1e-12f);

        float openTarget = 1.0f;
        float closeTarget = floorGain;
        if (!hard)
        {
            const float diff = levelDb - thresholdDb;
            if (diff >= 3.0f)
            {
                closeTarget = 1.0f;
            }
            else
            {
                const float below = std::max(-diff, 0.0f);
                // The slope is the ratio minus one: 1 at the threshold and 7 at 24 dB below. For
                // example, 12 dB below gives slope 4 and 48 dB of reduction. The knee joins
                // smoothly: at diff -3 both branches give 5.25 dB, and at diff 0 the knee gives
                // 0.75 dB.
                const float slope = 2.0f + 6.0f * std::min(below, 24.0f) / 24.0f - 1.0f;
                const float reduction = diff <= -3.0f ? slope * below : slope * (3.0f - diff) * (3.0f - diff) / 12.0f;
                const float lawGain = reduction >= 90.0f ? floorGain : std::max(std::pow(10.0f, -reduction / 20.0f), floorGain);
                openTarget = closeTarget = lawGain;
            }
        }

        // Opening compares against the threshold itself, while Open holds down to 6 dB below it,
        // so a level hovering near the threshold does not chatter.
        const bool above = levelDb >= thresholdDb;
        switch (state)
        {
            case Closed:
                openCount = 0;
                if (above)
                {
                    state = Attack;
                }
                else if (gain > floorGain)
                {
                    // Closed decays the gain exponentially toward the floor and snaps to it once
                    // within 0.1%.
                    gain = floorGain + (gain - floorGain) * releaseCoef;
                    if (gain <= 1.001f * floorGain)
                        gain = floorGain;
                }
                break;

            case Attack:
                if (openCount < maxOpenCount)
                    ++openCount;
                gain += attackStep;
                if (gain >= openTarget)
                {
                    gain = openTarget;
                    holdCounter = holdSamples;
                    state = Open;
                }
                break;

            case Open:
                if (levelDb >= hysteresisDb)
                {
                    holdCounter = holdSamples;
                    if (above && openCount < maxOpenCount)
                        ++openCount;
                    if (openTarget > gain)
                        gain = std::min(gain + attackStep, openTarget);
                    else
                        gain += (openTarget - gain) * openSmoothCoef;
                }
                else if (--holdCounter <= 0)
                {
                    state = Release;
                    // Release speed follows how long the gate was open: 0.4 s open gives halfway
                    // from 60 ms to 200 ms, that is 130 ms. Hard mode always closes with 12 ms.
                    const float openFraction = std::min(static_cast<float>(openCount) / static_cast<float>(maxOpenCount), 1.0f);
                    releaseCoef = hard ? releaseHardCoef
                                       : releaseShortCoef + (releaseLongCoef - releaseShortCoef) * openFraction;
                }
                break;

            case Release:
                if (above)
                {
                    state = Attack;
                }
                else
                {
                    // Soft mode decays toward the law gain and hard mode toward the floor. Only
                    // coming within 0.1% of the floor returns the gate to Closed.
                    if (gain > closeTarget)
                        gain = closeTarget + (gain - closeTarget) * releaseCoef;
                    if (gain <= 1.001f * floorGain)
                    {
                        gain = floorGain;
                        state = Closed;
                    }
                }
                break;

            default:
                state = Closed;
                break;
        }

        for (int c = 0; c < numChannels; ++c)
            channels[c][i] *= gain;
    }

    // A non-finite input sample leaves NaN or infinity in the detector, which
    // then reads the level as silence for good. Checked once per block: the
    // detector starts again from silence and the block's non-finite samples
    // become 0.
    if (! detectorIsFinite())
    {
        clearDetector();
        if (! std::isfinite(gain))
        {
            gain = floorGain;
            state = Closed;
        }
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                if (! std::isfinite(channels[c][i]))
                    channels[c][i] = 0.0f;
    }

    // Flushing tiny detector values to zero keeps the decaying filters out of the denormal range.
    if (power < 1e-24f)
        power = 0.0f;
    if (peak < 1e-12f)
        peak = 0.0f;
    for (auto& low : detectorLow)
        if (std::abs(low) < 1e-12f)
            low = 0.0f;

    const float gainDb = toDb(gain + 1e-12f);
    // The meter is -gainDb/90, clamped, so the floor gain shows 1 and unity shows 0.
    meter.store(std::clamp(gainDb * -0.011111111f, 0.0f, 1.0f), std::memory_order_relaxed);
}
