#pragma once

#include <array>
#include <vector>

// Spring reverb: per channel, five modulated delay lines run in parallel, each
// with a loss filter and a chain of twenty second-order all-pass sections whose
// pole radius rises with the input's envelope (the dispersive "chirp"). Their
// sum is softly saturated and brightened by a +3 dB high shelf. Only the wet
// signal comes out; the caller mixes.
//
// The five lines of a channel are stepped together, one vector lane per line
// (SSE2 on x86-64, plain loops elsewhere): every line does exactly the float
// operations it would do on its own, so the output does not depend on how the
// lanes are grouped.
//
// prepare() allocates the delay lines; reset(), setParameters(), process() and
// processSample() never allocate.
struct SpringReverb
{
    static constexpr int maxChannels = 2;
    static constexpr int linesPerChannel = 5;
    static constexpr int allpassSections = 20;
    // Lanes per channel: the five lines padded to two vectors of four. The
    // padding lanes get no input and no delay line, so they stay at zero.
    static constexpr int lanes = 8;

    // The five lines of one channel, one array entry per line.
    struct SpringLines
    {
        // Clears the signal state; the oscillators and coefficients stay.
        void reset() noexcept;

        alignas(16) float allpassState[2][allpassSections][lanes] {}; // s1, s2 of each section
        alignas(16) float hp1Out[lanes] {};
        alignas(16) float hp1In[lanes] {};
        alignas(16) float hp2Out[lanes] {};
        alignas(16) float hp2In[lanes] {};
        alignas(16) float lowpass[lanes] {};
        alignas(16) float envelope[lanes] {};
        alignas(16) float lowpassCoef[lanes] {};
        alignas(16) float highpassCoef[lanes] {};
        alignas(16) float envelopeRelease[lanes] {};
        alignas(16) float oscSin[lanes] {};
        alignas(16) float oscCos[lanes] {};
        alignas(16) float oscStep[lanes] {};
        alignas(16) float modDepth[lanes] {};
        std::array<std::vector<float>, linesPerChannel> delay;
        int length[linesPerChannel] { 8, 8, 8, 8, 8 };
        int writeIndex[linesPerChannel] {};
    };

    // Biquad in transposed direct form II, a0 normalised to 1.
    struct ShelfFilter
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float z1 = 0.0f, z2 = 0.0f;
    };

    // Sizes the lines of both channels for the rate (48000 when it is not
    // positive), sets the coefficients and clears everything. numChannels (kept
    // within 1..2) is how many channels the caller will process. Allocates;
    // prepareToPlay's thread.
    void prepare(double sampleRate, int numChannels);

    // Clears every line and both shelf states. Never while processing runs.
    void reset() noexcept;

    // decay, dispersion and drive in 0..1 each; once per block. Audio thread.
    void setParameters(float decay, float dispersionAmount, float driveAmount) noexcept;

    // Replaces channels 0 .. numChannels - 1 (at most two) of a block by their
    // wet signal, both channels stepped together. A channel whose state has
    // turned non-finite by the end of the block (a non-finite or overflowing
    // input) is cleared as by reset(), and the block's non-finite samples on it
    // become 0. Silence before prepare(). Audio thread.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

    // One wet sample for input x on channel 0 or 1 (silence for any other
    // channel, or before prepare()). No check for non-finite state. Audio thread.
    float processSample(int channel, float x) noexcept;

    std::array<SpringLines, maxChannels> lines;
    std::array<ShelfFilter, maxChannels> shelf;
    // cos(2 pi f_k / fs) of each all-pass section, the same on every line, kept
    // as one vector of four per section.
    alignas(16) float allpassCos[allpassSections][4] {};
    int numChannels = 2;
    // Whether a mono block may run two samples' chains overlapped: true when
    // every tap stays clear of the slot written one sample before.
    bool samplesCanPair = false;
    float feedback = 0.85f;
    float dispersion = 0.7f;
    float drive = 0.0f;

private:
    bool isPrepared() const noexcept { return ! lines[0].delay[0].empty(); }
    bool stateIsFinite(int channel) const noexcept;
    void clearChannel(int channel) noexcept;
};
