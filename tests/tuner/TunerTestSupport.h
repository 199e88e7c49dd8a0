#pragma once

#include "plugin/stages/TunerStage.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace tunertest
{
/** Stand-ins for the six parameter values the processor hands the tuner. */
struct Params
{
    std::atomic<float> a4 { 440.0f };
    std::atomic<float> transpose { 0.0f };
    std::atomic<float> response { 500.0f };
    std::atomic<float> instrument { 0.0f };
    std::atomic<float> gate { -90.0f };
    std::atomic<float> noteLabel { 0.0f };

    void attachTo (TunerStage& stage)
    {
        stage.a4RefParam = &a4;
        stage.transposeParam = &transpose;
        stage.responseParam = &response;
        stage.instrumentParam = &instrument;
        stage.gateParam = &gate;
        stage.noteLabelParam = &noteLabel;
    }
};

/** A continuous stereo sine fed to a tuner in host-rate blocks. */
class ToneSource
{
public:
    explicit ToneSource (double hostRateIn) : hostRate (hostRateIn) {}

    void setTone (double hz, double amplitudeIn)
    {
        frequency = hz;
        amplitude = amplitudeIn;
    }

    /** Pushes numSamples host samples, split into uneven blocks. */
    void push (TunerStage& stage, int numSamples)
    {
        static constexpr int blockSizes[] = { 512, 37, 300, 1 };
        int done = 0;
        for (int b = 0; done < numSamples; ++b)
        {
            const int n = std::min (numSamples - done, blockSizes[b % 4]);
            fill (n);
            const float* channels[] = { left.data(), right.data() };
            stage.pushSamples (channels, 2, n);
            done += n;
        }
    }

    /** Fills the next n samples of both channels (left and right the same tone). */
    void fill (int n)
    {
        left.resize ((size_t) n);
        right.resize ((size_t) n);
        const double step = 2.0 * 3.141592653589793 * frequency / hostRate;
        for (int i = 0; i < n; ++i)
        {
            left[(size_t) i] = right[(size_t) i] = (float) (amplitude * std::sin (phase));
            phase = std::fmod (phase + step, 2.0 * 3.141592653589793);
        }
    }

    std::vector<float> left, right;

private:
    double hostRate;
    double frequency = 440.0;
    double amplitude = 0.5;
    double phase = 0.0;
};

/** Drives a stopped tuner hop by hop: feeds one hop's worth of host samples, runs
    the analysis step and returns the reading it published. */
class HopDriver
{
public:
    HopDriver (TunerStage& stageIn, double hostRate) : stage (stageIn), source (hostRate)
    {
        samplesPerHop = (int) std::lround (stage.getHopSize() * hostRate / stage.getAnalysisSampleRate());
    }

    void setTone (double hz, double amplitude = 0.5) { source.setTone (hz, amplitude); }

    std::vector<TunerSnapshot> run (int hops)
    {
        std::vector<TunerSnapshot> readings;
        for (int h = 0; h < hops; ++h)
        {
            source.push (stage, samplesPerHop);
            analysed += stage.processPendingHops();
            readings.push_back (stage.readSnapshot());
        }
        return readings;
    }

    TunerSnapshot last (int hops) { return run (hops).back(); }

    int analysed = 0;

private:
    TunerStage& stage;
    ToneSource source;
    int samplesPerHop = 0;
};

inline double noteHz (double midi, double a4 = 440.0) { return a4 * std::pow (2.0, (midi - 69.0) / 12.0); }

inline double centsAbove (double hz, double cents) { return hz * std::pow (2.0, cents / 1200.0); }

/** Hops in the given number of seconds at 11025 Hz. */
inline int hopsIn (double seconds) { return (int) std::ceil (seconds * 11025.0 / 256.0); }
} // namespace tunertest
