#pragma once

#include <array>
#include <vector>

// Spring reverb: per channel, five modulated delay lines run in parallel, each
// with a loss filter and a chain of twenty second-order all-pass sections whose
// pole radius rises with the input's envelope (the dispersive "chirp"). Their
// sum is softly saturated and brightened by a +3 dB high shelf. Only the wet
// signal comes out; the caller mixes.
//
// prepare() allocates the delay lines; reset(), setParameters() and
// processSample() never allocate.
struct SpringReverb
{
    static constexpr int maxChannels = 2;
    static constexpr int linesPerChannel = 5;
    static constexpr int allpassSections = 20;

    struct SpringLine
    {
        // Clears the signal state; the oscillator and coefficients stay.
        void reset() noexcept;

        float allpassState[allpassSections][2] {}; // s1, s2 of each section
        float allpassCos[allpassSections] {};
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
        float oscSin = 0.0f, oscCos = 1.0f;
        float oscStep = 0.0f;
        float modDepth = 8.0f;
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

    // Clears every line and both shelf states. Never while processSample() runs.
    void reset() noexcept;

    // decay, dispersion and drive in 0..1 each; once per block. Audio thread.
    void setParameters(float decay, float dispersionAmount, float driveAmount) noexcept;

    // One wet sample for input x on channel 0 or 1 (silence for any other
    // channel, or before prepare()). Audio thread.
    float processSample(int channel, float x) noexcept;

    std::array<std::array<SpringLine, linesPerChannel>, maxChannels> lines;
    std::array<ShelfFilter, maxChannels> shelf;
    int numChannels = 2;
    float feedback = 0.85f;
    float dispersion = 0.7f;
    float drive = 0.0f;

private:
    float processLine(SpringLine& line, float x) noexcept;
};
