#pragma once

#include <atomic>

// Noise gate: measures the level of the first two channels, compares it with a
// threshold in dB and multiplies every channel by one smoothed gain.
//
// Soft mode is a downward expander with a 6 dB soft knee whose ratio grows from
// 2:1 at the threshold to 8:1 at 24 dB below it; hard mode opens fully and closes
// to a floor of -90 dB. A threshold at or below -79.5 dB switches the gate off.
// The record holds no buffers: prepare() only computes constants, process() never
// allocates or locks.
struct GateStage
{
    enum GateState : int
    {
        Closed = 0,
        Attack = 1, // opening
        Open = 2, // open, holding
        Release = 3, // closing
    };

    static constexpr float offThresholdDb = -79.5f;

    // Sets the constants for a sample rate (48000 when it is not positive) and
    // clears the state: the gate starts closed at the floor gain. Called from
    // prepareToPlay, never while process() runs.
    void prepare(double sampleRate) noexcept;

    // Gates numChannels channels of numSamples samples in place, with the
    // threshold and mode read for this block. Does nothing for no channels.
    // When a non-finite input has reached the detector, the detector is cleared
    // at the end of the block and the block's non-finite samples become 0.
    // Audio thread.
    void process(float* const* channels, int numChannels, int numSamples, float thresholdDb, bool hard) noexcept;

    // Gain reduction after the last block, for display: 0 = none, 1 = 90 dB or
    // more. Any thread (the editor's timer reads it without a lock).
    float getMeter() const noexcept { return meter.load(std::memory_order_relaxed); }

    float gain = 1.0f;
    int state = Closed;
    int holdCounter = 0;
    int openCount = 0;
    float releaseCoef = 0.0f;
    float power = 0.0f;
    float peak = 0.0f;
    float detectorLow[2] = { 0.0f, 0.0f };
    std::atomic<float> meter { 0.0f };

    float powerCoef = 0.0f;
    float peakReleaseCoef = 0.0f;
    float attackStep = 0.0f;
    float detectorCoef = 0.0f;
    float releaseShortCoef = 0.0f;
    float releaseLongCoef = 0.0f;
    float releaseHardCoef = 0.0f;
    float openSmoothCoef = 0.0f;
    int holdSamples = 0;
    int maxOpenCount = 1;
    float floorGain = 3.2e-5f;

private:
    void clearDetector() noexcept;
    bool detectorIsFinite() const noexcept;
};
