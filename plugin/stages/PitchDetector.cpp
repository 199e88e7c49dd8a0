#include "plugin/stages/PitchDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
int nextPowerOfTwoAtLeast (int value)
{
    int n = 1;
    while (n < value && n < (1 << 30))
        n <<= 1;
    return n;
}

/** Refines a peak or trough at index i of y by the parabola through its neighbours.
    Returns the offset to add to i, or 0 when the parabola is flat or its vertex
    lies a whole step or more away. */
double parabolicOffset (double y0, double y1, double y2)
{
    const double den = y0 - 2.0 * y1 + y2;
    if (std::abs (den) <= 1e-9)
        return 0.0;
    const double delta = 0.5 * (y0 - y2) / den;
    return std::abs (delta) < 1.0 ? delta : 0.0;
}

/** Lag of the highest frequency of interest: floor (rate / maxHz). */
int shortestLag (double sampleRate, double maxHz)
{
    return (int) std::floor (sampleRate / std::max (maxHz, 1.0));
}

/** Lag of the lowest frequency of interest, ceil (rate / minHz), kept at or below limit. */
int longestLag (double sampleRate, double minHz, int limit)
{
    return (int) std::min (std::ceil (sampleRate / std::max (minHz, 1.0)), (double) limit);
}
} // namespace

void PitchDetector::prepare (int requestedLength, double rate)
{
    // A frame of one value has no lag to analyse and would divide the window by zero.
    frameLength = nextPowerOfTwoAtLeast (std::max (requestedLength, 2));
    sampleRate = rate > 0.0 ? rate : 11025.0;

    fftSize = nextPowerOfTwoAtLeast (2 * frameLength - 1);
    fftOrder = 0;
    while ((1 << fftOrder) < fftSize)
        ++fftOrder;
    fft = std::make_unique<juce::dsp::FFT> (fftOrder);

    const auto n = (size_t) frameLength;
    window.assign (n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        window[i] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) i / (float) (frameLength - 1));

    windowed.assign (n, 0.0f);
    fftBuffer.assign (2 * (size_t) fftSize, 0.0f);
    autocorrelation.assign (n, 0.0f);
    nsdf.assign (n, 0.0f);
    yinBuffer.assign (n / 2, 0.0f);
    keyMaxima.clear();
    keyMaxima.reserve (n / 2);
}

PitchEstimate PitchDetector::detect (const float* frame, double minHz, double maxHz, float threshold)
{
    PitchEstimate result;
    if (fft == nullptr || frame == nullptr)
        return result;

    const int n = frameLength;
    for (int i = 0; i < n; ++i)
        windowed[(size_t) i] = window[(size_t) i] * frame[i];

    // Linear autocorrelation: the inverse transform of the power spectrum of the
    // frame zero-padded to at least 2N - 1 points. The inverse is scaled by 1 / fftSize.
    std::fill (fftBuffer.begin(), fftBuffer.end(), 0.0f);
    std::memcpy (fftBuffer.data(), windowed.data(), (size_t) n * sizeof (float));
    fft->performRealOnlyForwardTransform (fftBuffer.data());
    for (int k = 0; k <= fftSize / 2; ++k)
    {
        const float re = fftBuffer[(size_t) (2 * k)];
        const float im = fftBuffer[(size_t) (2 * k + 1)];
        fftBuffer[(size_t) (2 * k)] = re * re + im * im;
        fftBuffer[(size_t) (2 * k + 1)] = 0.0f;
    }
    fft->performRealOnlyInverseTransform (fftBuffer.data());
    std::memcpy (autocorrelation.data(), fftBuffer.data(), (size_t) n * sizeof (float));

    double energy = 0.0;
    for (int i = 0; i < n; ++i)
        energy += (double) windowed[(size_t) i] * (double) windowed[(size_t) i];

    const int hiLag = longestLag (sampleRate, minHz, n - 1);
    int loLag = shortestLag (sampleRate, maxHz);
    if (loLag < 2)
        loLag = 1;

    // NSDF n(tau) = 2 r(tau) / m(tau), m being the energy of the two overlapping parts.
    nsdf[0] = 1.0f;
    double head = 0.0, tail = 0.0;
    for (int tau = 1; tau < n; ++tau)
    {
        const double a = windowed[(size_t) (tau - 1)];
        const double b = windowed[(size_t) (n - tau)];
        head += a * a;
        tail += b * b;
        const double m = (energy - head) + (energy - tail);
        nsdf[(size_t) tau] = m > 1e-12 ? (float) (2.0 * (double) autocorrelation[(size_t) tau] / m) : 0.0f;
    }

    // Key maxima: the highest value of each positive region that starts with a
    // positive-going zero crossing inside the lag range.
    keyMaxima.clear();
    std::pair<int, float> best { -1, -1.0f };
    std::pair<int, float> candidate { -1, -1.0f };
    bool inRegion = false;

    const auto closeRegion = [&]
    {
        if (candidate.first > 0 && keyMaxima.size() < keyMaxima.capacity())
        {
            keyMaxima.push_back (candidate);
            if (candidate.second > best.second)
                best = candidate;
        }
        inRegion = false;
        candidate = { -1, -1.0f };
    };

    for (int tau = loLag; tau <= hiLag; ++tau)
    {
        const float previous = nsdf[(size_t) (tau - 1)];
        const float current = nsdf[(size_t) tau];

        if (previous <= 0.0f && current > 0.0f)
        {
            inRegion = true;
            candidate = { tau, current };
        }
        else if (inRegion)
        {
            if (current > candidate.second)
                candidate = { tau, current };
            if (current <= 0.0f)
                closeRegion();
        }
    }
    if (inRegion)
        closeRegion();

    if (keyMaxima.empty() || best.second <= 0.0f || best.first < 1)
        return result;

    const float k = std::clamp (threshold, 0.5f, 0.99f);
    int chosenLag = best.first;
    float chosenValue = best.second;
    for (const auto& maximum : keyMaxima)
    {
        if (maximum.second >= k * best.second)
        {
            chosenLag = maximum.first;
            chosenValue = maximum.second;
            break;
        }
    }
    if (chosenLag < 1)
        return result;

    double tau = chosenLag;
    double clarity = chosenValue;
    if (chosenLag < n - 1)
    {
        const double y0 = nsdf[(size_t) (chosenLag - 1)];
        const double y1 = nsdf[(size_t) chosenLag];
        const double y2 = nsdf[(size_t) (chosenLag + 1)];
        const double delta = parabolicOffset (y0, y1, y2);
        if (delta != 0.0)
        {
            tau += delta;
            clarity = y1 - 0.25 * (y0 - y2) * delta;
        }
    }
    if (tau < 1.0)
        return result;

    result.frequency = sampleRate / tau;
    result.clarity = std::clamp (clarity, 0.0, 1.0);
    result.valid = true;
    result.yinFrequency = yinEstimate (windowed.data(), minHz, maxHz);
    return result;
}

double PitchDetector::yinEstimate (const float* x, double minHz, double maxHz)
{
    if (x == nullptr || yinBuffer.empty())
        return 0.0;

    const int m = frameLength / 2;
    int loLag = shortestLag (sampleRate, maxHz);
    if (loLag < 3)
        loLag = 2;
    const int hiLag = longestLag (sampleRate, minHz, m - 1);
    if (loLag >= hiLag)
        return 0.0;

    // Cumulative-mean-normalised difference d'(tau).
    yinBuffer[0] = 1.0f;
    double running = 0.0;
    for (int tau = 1; tau <= hiLag; ++tau)
    {
        double d = 0.0;
        for (int k = 0; k < m; ++k)
        {
            const double diff = (double) x[k] - (double) x[k + tau];
            d += diff * diff;
        }
        running += d;
        yinBuffer[(size_t) tau] = running > 1e-12 ? (float) ((double) tau * d / running) : 1.0f;
    }

    int lag = -1;
    for (int tau = loLag; tau <= hiLag; ++tau)
    {
        if (yinBuffer[(size_t) tau] < 0.1f)
        {
            lag = tau;
            while (lag + 1 <= hiLag && yinBuffer[(size_t) lag] > yinBuffer[(size_t) (lag + 1)])
                ++lag;
            break;
        }
    }

    if (lag < 0)
    {
        float smallest = 2.0f;
        for (int tau = loLag; tau <= hiLag; ++tau)
        {
            if (yinBuffer[(size_t) tau] < smallest)
            {
                smallest = yinBuffer[(size_t) tau];
                lag = tau;
            }
        }
        if (lag < 0)
            return 0.0;
    }

    double tau = lag;
    if (lag > 0 && lag < hiLag)
        tau += parabolicOffset (yinBuffer[(size_t) (lag - 1)], yinBuffer[(size_t) lag], yinBuffer[(size_t) (lag + 1)]);

    return tau > 1.0 ? sampleRate / tau : 0.0;
}
