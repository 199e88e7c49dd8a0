#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <utility>
#include <vector>

/** One pitch measurement of a frame. A result that is not valid has every number 0. */
struct PitchEstimate
{
    double frequency = 0.0;     ///< Hz
    double clarity = 0.0;       ///< 0..1, the height of the chosen NSDF peak
    double yinFrequency = 0.0;  ///< Hz; 0 = no YIN estimate
    bool valid = false;
};

/**
    Fundamental-frequency estimator for the tuner.

    McLeod's method: a Hann-windowed frame, its linear autocorrelation through a
    zero-padded FFT, the normalised square difference function (NSDF), its key
    maxima with a relative threshold and parabolic refinement. A second estimate
    by the YIN method on the same windowed frame lets the caller catch octave
    errors.

    Not thread-safe: used only by the thread that analyses (the tuner's thread,
    or whoever prepares the tuner while that thread is stopped).
*/
class PitchDetector
{
public:
    PitchDetector() = default;

    /** Sizes every buffer for a frame length (raised to a power of two) and a rate
        (11025 Hz when not positive). Allocates. */
    void prepare (int frameLength, double sampleRate);

    /** Analyses exactly getFrameLength() values of frame. Allocates nothing.
        threshold is clamped to 0.5..0.99. prepare must have run. */
    PitchEstimate detect (const float* frame, double minHz, double maxHz, float threshold);

    /** YIN estimate in Hz of an already windowed frame of getFrameLength() values;
        0 when there is none. */
    double yinEstimate (const float* windowedFrame, double minHz, double maxHz);

    int getFrameLength() const noexcept { return frameLength; }
    int getFftSize() const noexcept { return fftSize; }
    double getSampleRate() const noexcept { return sampleRate; }

    /** The analysis buffers of the last detect, for inspection. */
    const std::vector<float>& getAutocorrelation() const noexcept { return autocorrelation; }
    const std::vector<float>& getNsdf() const noexcept { return nsdf; }
    const std::vector<std::pair<int, float>>& getKeyMaxima() const noexcept { return keyMaxima; }

private:
    int frameLength = 2048;
    double sampleRate = 11025.0;
    int fftOrder = 12;
    int fftSize = 4096;
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<float> window;
    std::vector<float> windowed;
    std::vector<float> fftBuffer;
    std::vector<float> autocorrelation;
    std::vector<float> nsdf;
    std::vector<float> yinBuffer;
    std::vector<std::pair<int, float>> keyMaxima;
};
