#pragma once

// How loud a model plays a fixed guitar-like test signal, so that a model slot
// can bring every model to the same level. Free functions without state; they
// allocate and run the model for three seconds of audio, so call them from a
// loader thread, never from the audio thread.

#include <array>
#include <functional>
#include <vector>

namespace nam
{
class DSP;
}

/** The result of one measurement. levelDb means nothing unless valid is set. */
struct LoudnessMeasurement
{
    double levelDb = 0.0;
    bool valid = false;
    /** Set when the model's (filtered) output held a NaN or an infinity: such a
        model must not be installed. valid is false then. */
    bool nonFinite = false;
};

/** The six open-string tones of the test signal, in Hz. */
inline constexpr std::array<double, 6> testToneFrequencies { 82.0, 110.0, 147.0, 196.0, 247.0, 330.0 };

/** Three seconds of the six tones (each with its second harmonic at a quarter
    of its amplitude) under an exp(-t / 0.8 s) decay, scaled so its peak is at
    10^-0.6 (-12 dBFS). Empty when the rate gives no sample. Allocates. */
std::vector<float> makeLoudnessTestSignal (double sampleRate);

/** Runs the model over the test signal in blocks of at most blockSize frames,
    one input and one output channel, and returns the RMS level in dBFS of its
    output band-limited by a first-order 150 Hz high-pass and a first-order
    8 kHz low-pass, over everything after the first quarter second.

    The model must have exactly one input and one output channel; it is neither
    reset before nor after. Not valid for a rate that is not positive, a block
    size below 1, a silent model (RMS not above 1e-12) or a non-finite output
    (then nonFinite is set too). shouldStop, when given, is asked before every
    block; when it answers true the measurement ends not valid.

    Throws whatever the model's process throws, and std::bad_alloc. */
LoudnessMeasurement measureModelLoudness (nam::DSP& model, double sampleRate, int blockSize,
                                          const std::function<bool()>& shouldStop = {});
