#pragma once

#include "plugin/stages/OnePoleSmoother.h"
#include "plugin/stages/PitchDetector.h"
#include "plugin/stages/SpscRing.h"
#include "plugin/stages/TunerSnapshot.h"
#include "plugin/stages/WakeEvent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <vector>

/**
    The chromatic tuner's analysis.

    The audio thread hands it the plug-in's input through pushSamples, which
    averages it down to mono at the analysis rate (11025 Hz, or the host's rate
    when that is lower) and passes it through a lock-free ring to the thread
    "ZELKTunerAnalyzer". Every 256 analysis samples (a hop) that thread slides a
    frame of the newest 2048, 4096 or 8192 samples (by instrument), measures its
    level, detects the pitch, tracks the note with hysteresis, measures the
    deviation with a strobe demodulator running at the note's exact frequency,
    smooths it, decides whether the note is in tune and publishes one
    TunerSnapshot behind a sequence counter. readSnapshot returns the newest
    consistent reading without ever blocking the analysis.

    Threads:
    - prepare, release, setEnabled and reset are control calls (message thread,
      the host's prepare thread, or a thread that applies a saved state). They are
      serialised by a lock and touch the analysis only while its thread is stopped.
    - pushSamples runs on the audio thread only; it never allocates, locks or
      waits for the analysis. A call that stored at least one analysis sample
      raises dataEvent once, a lock-free wake of the analysis thread, which then
      analyses whatever hops have arrived; without a wake it looks every
      wakeIntervalMs all the same.
    - readSnapshot has one reader (the editor's timer).
    - processPendingHops is the analysis step: the analysis thread calls it, and a
      test may call it directly while that thread is not running.
*/
class TunerStage : private juce::Thread
{
public:
    static constexpr double defaultAnalysisSampleRate = 11025.0;
    static constexpr int ringSize = 32768;
    static constexpr int maxWindowLength = 8192;
    static constexpr int stopTimeoutMs = 2000;
    /** The longest the analysis thread sleeps without a wake. */
    static constexpr int wakeIntervalMs = 50;

    /** Message thread. Starts no thread. */
    TunerStage();

    /** Message thread. Stops the analysis thread (see stopAnalysisThread). */
    ~TunerStage() override;

    /** Control. Looks up the six tuner parameters ("tuner_a4ref", "tuner_transpose",
        "tuner_response", "tuner_instrument", "tuner_gate", "tuner_notelabel") in state.
        Call before the tuner is prepared or switched on. */
    void attachParameters (juce::AudioProcessorValueTreeState& state);

    /** Control (the host's prepare thread). Stops the thread, sizes the ring and
        the frame for a host rate (48000 when not positive), resets, and starts the
        thread when the tuner is on. Allocates. Must not run while the audio thread
        is inside pushSamples. blockSize is not needed. */
    void prepare (double sampleRate, int blockSize);

    /** Control. Stops the thread; the tuner stays on, so the next prepare restarts it. */
    void release();

    /** Control (message thread, or the thread that applies a state). On: resets
        and starts the thread when prepared. Off: stops the thread and publishes the
        empty reading. May run while the audio thread feeds. */
    void setEnabled (bool on);

    /** Any thread; what the audio thread checks before it feeds. */
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_acquire); }

    /** Control. Clears the decimator, the ring and the note tracking and publishes
        the empty reading; a running analysis thread is stopped for it and restarted. */
    void reset();

    /** Audio thread. Averages all channels to mono, decimates to the analysis rate
        and feeds the ring; values that do not fit a full ring are dropped. */
    void pushSamples (const float* const* channels, int numChannels, int numSamples) noexcept;

    /** The one reader (the editor's timer). The newest consistent reading; after 8
        attempts that meet a reading being written, the previous consistent one. */
    TunerSnapshot readSnapshot() noexcept;

    /** Analysis step: applies a changed instrument, then analyses every complete hop
        in the ring, each ending with one published reading. Returns the number of
        hops analysed. The analysis thread calls it; another caller gets 0 while that
        thread runs. */
    int processPendingHops();

    /** 1 -> 4096, 2 -> 8192, anything else -> 2048. */
    static int windowSizeForMode (int mode) noexcept;

    /** The rate of the ring and of all analysis: 11025 Hz, or the host's rate when
        that is lower. Set by prepare; read it from the control side. */
    double getAnalysisSampleRate() const noexcept { return analysisSampleRate; }
    /** The current frame length. Analysis side, or the control side while the
        analysis thread is stopped. */
    int getWindowLength() const noexcept { return windowLength; }
    /** Analysis samples per hop (256 once prepared). Control side. */
    int getHopSize() const noexcept { return hopSize; }
    /** Whether the analysis thread is running. Any thread. */
    bool isAnalysisRunning() const { return isThreadRunning(); }
    /** The analysis thread's name as JUCE reports it ("ZELKTunerAnalyzer"; the OS
        keeps its first 15 characters on Linux). Any thread. */
    const juce::String& getAnalysisThreadName() const noexcept { return getThreadName(); }

    /** Raw values of the tuner's parameters, set once by the owner before the tuner
        is prepared or switched on; null means the parameter's default. The analysis
        does not read noteLabelParam. */
    std::atomic<float>* a4RefParam = nullptr;
    std::atomic<float>* transposeParam = nullptr;
    std::atomic<float>* responseParam = nullptr;
    std::atomic<float>* instrumentParam = nullptr;
    std::atomic<float>* gateParam = nullptr;
    std::atomic<float>* noteLabelParam = nullptr;

protected:
    /** Writes one reading behind the sequence counter. Only one thread publishes at
        a time: the analysis thread while it runs, otherwise the control caller. */
    void publishSnapshot (const TunerSnapshot& reading) noexcept;

    /** The sequence counter: odd while a reading is being written. Any thread. */
    uint32_t getSnapshotSequence() const noexcept { return snapshotSeq.load (std::memory_order_acquire); }

    /** Consumer side of the ring: copies the count oldest analysis samples into dest.
        Returns false and reads nothing when fewer are ready. Analysis side only. */
    bool readAnalysisSamples (float* dest, int count) noexcept { return ring.read (dest, count); }

private:
    /** The snapshot's fields as atomics: written with release and read with acquire
        order inside the sequence lock, so a torn copy is detected and never a race. */
    struct SharedSnapshot
    {
        std::atomic<float> frequencyHz { 0.0f };
        std::atomic<float> cents { 0.0f };
        std::atomic<float> clarity { 0.0f };
        std::atomic<int> note { -1 };
        std::atomic<float> strobePhase { 0.0f };
        std::atomic<float> driftHz { 0.0f };
        std::atomic<float> levelDb { 0.0f };
        std::atomic<bool> valid { false };
        std::atomic<bool> inTune { false };
    };

    void run() override;
    void stopAnalysisThread();
    void startAnalysisThread();
    void resetAnalysis();
    void updateWindowSize();
    void clearTracking();
    void analyseHop();
    void publishHeldReading (float levelDb);
    double runDemodulator();

    SpscRing ring;
    WakeEvent dataEvent;   // raised by pushSamples, and by a stop

    double hostSampleRate = 48000.0;
    double analysisSampleRate = defaultAnalysisSampleRate;

    // Decimator: owned by the audio thread once prepared. Control calls only ask
    // it to start over through decimatorResetPending.
    double decimationPhase = 0.0;
    double decimationRatio = 1.0;
    float accumulator = 0.0f;
    int accumulatedCount = 0;
    std::atomic<bool> decimatorResetPending { false };

    PitchDetector detector;

    double demodSampleRate = defaultAnalysisSampleRate;
    double demodFrequency = 0.0;
    double demodPhase = 0.0;
    double demodCoef = 0.001;
    double demodRe = 0.0, demodIm = 0.0;
    double previousAngle = 0.0;
    bool hasPreviousAngle = false;
    double measuredDriftHz = 0.0;   // of the last demodulated hop
    bool driftMeasured = false;

    OnePoleSmoother centsSmoother;
    OnePoleSmoother frequencySmoother;
    int currentNote = -1;
    int candidateNote = -1;
    int candidateCount = 0;
    bool inTune = false;
    float inTuneMs = 0.0f;

    std::vector<float> frame;      // maxWindowLength values; the first windowLength are the frame
    std::vector<float> hopBuffer;
    int windowLength = 2048;
    int hopSize = 256;

    float displayedCents = 0.0f;
    int trackedNote = -1;
    double trackedFrequency = 0.0;

    std::atomic<int> instrumentMode { 0 };
    int appliedInstrumentMode = -1;

    std::atomic<uint32_t> snapshotSeq { 0 };   // odd while a reading is being written
    SharedSnapshot snapshot;
    TunerSnapshot lastReadSnapshot;            // the reader's own

    std::atomic<bool> enabled { false };
    bool prepared = false;
    juce::CriticalSection controlLock;

    JUCE_DECLARE_NON_COPYABLE (TunerStage)
};
