/*
 * Runs the tuner across three threads. pushSamples on the audio thread averages and decimates the
 * input into the ring and wakes the analysis thread, whose run loop drains complete hops through
 * processPendingHops into a sliding frame. analyseHop turns each hop into one reading: level gate,
 * pitch detection with an octave check, note hysteresis, strobe demodulation at the note's exact
 * frequency, smoothing with a slew limit, then the in-tune timer. Readings reach the editor
 * through a sequence counter around atomic fields, so readSnapshot retries rather than blocks.
 * Control calls hold controlLock and change analysis state only after stopping the thread,
 * restarting it when prepared and enabled.
 */
#include "plugin/stages/TunerStage.h"

#include "plugin/processor/ParameterLayout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double twoPi = juce::MathConstants<double>::twoPi;
constexpr double pi = juce::MathConstants<double>::pi;

// A gate setting at or below -89.5 dB counts as off and is replaced by -150 dB, below the -120 dB
// that a silent frame reads.
constexpr float gateOffAtOrBelowDb = -89.5f;
constexpr float gateOffDb = -150.0f;
constexpr float silentLevelDb = -120.0f;
// Lowest detected frequency is 70 Hz in instrument mode 0 and 28 Hz in the others; the highest is
// 1400 Hz in every mode.
constexpr double guitarMinHz = 70.0;
constexpr double lowMinHz = 28.0;
constexpr double maxHz = 1400.0;
constexpr float detectorThreshold = 0.85f;
constexpr double minClarity = 0.9;
// A detection must lie more than 68 cents from the held note, three times in a row, before the
// note changes.
constexpr double hysteresisCents = 68.0;
constexpr int switchAfterDetections = 3;
// A raw deviation more than 60 cents from the displayed one is treated as a glitch, and the
// displayed value is fed to the smoother instead.
constexpr float jumpIgnoredCents = 60.0f;
// The gap between entering (within 0.5 cents for 200 ms) and leaving (beyond 1.5 cents) keeps the
// in-tune flag from flickering near the edge.
constexpr float inTuneWithinCents = 0.5f;
constexpr float outOfTuneAboveCents = 1.5f;
constexpr float inTuneAfterMs = 200.0f;

// A null parameter pointer means the parameter was never attached; the fallback is then its
// default.
float loadOr (const std::atomic<float>* parameter, float fallback) noexcept
{
    return parameter != nullptr ? parameter->load (std::memory_order_relaxed) : fallback;
}
} // namespace

TunerStage::TunerStage() : juce::Thread ("ZELKTunerAnalyzer")
{
}

// Taking the lock keeps a concurrent control call from starting the thread again while it is being
// stopped for destruction.
TunerStage::~TunerStage()
{
    const juce::ScopedLock sl (controlLock);
    stopAnalysisThread();
}

void TunerStage::attachParameters (juce::AudioProcessorValueTreeState& state)
{
    const juce::ScopedLock sl (controlLock);
    namespace id = zelk::params::id;
    a4RefParam = state.getRawParameterValue (id::tunerA4Ref);
    transposeParam = state.getRawParameterValue (id::tunerTranspose);
    responseParam = state.getRawParameterValue (id::tunerResponse);
    instrumentParam = state.getRawParameterValue (id::tunerInstrument);
    gateParam = state.getRawParameterValue (id::tunerGate);
    noteLabelParam = state.getRawParameterValue (id::tunerNoteLabel);
}

int TunerStage::windowSizeForMode (int mode) noexcept
{
    switch (mode)
    {
        case 1: return 4096;
        case 2: return 8192;
        default: return 2048;
    }
}

//==============================================================================
// Control

void TunerStage::prepare (double sampleRate, int /*blockSize*/)
{
    const juce::ScopedLock sl (controlLock);
    stopAnalysisThread();

    // Averaging can only lower the rate, so the decimation ratio is at least 1; at 48000 Hz it is
    // 48000 / 11025, about 4.354.
    hostSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // Averaging can only lower a rate: below 11025 Hz every host sample becomes one
    // analysis sample, and the analysis runs at the host's rate.
    analysisSampleRate = std::min (defaultAnalysisSampleRate, hostSampleRate);

    ring.prepare (ringSize);
    hopSize = 256;
    // The frame is sized for the largest window, so a later instrument change on the analysis
    // thread never reallocates it.
    frame.assign ((size_t) maxWindowLength, 0.0f);
    hopBuffer.assign ((size_t) hopSize, 0.0f);

    decimationRatio = hostSampleRate / analysisSampleRate;
    decimationPhase = 0.0;
    accumulator = 0.0f;
    accumulatedCount = 0;

    // resetAnalysis needs the new analysis rate, which the detector and the demodulator's
    // coefficient are built from.
    resetAnalysis();
    prepared = true;
    // A tuner switched on before it was prepared starts its thread here.
    if (enabled.load())
        startAnalysisThread();
}

void TunerStage::release()
{
    const juce::ScopedLock sl (controlLock);
    stopAnalysisThread();
    // enabled is left as it is, so the next prepare restarts the thread.
    prepared = false;
}

void TunerStage::setEnabled (bool on)
{
    const juce::ScopedLock sl (controlLock);
    // A repeated call is a no-op, so switching on an already running tuner does not clear its
    // tracking.
    if (on == enabled.load())
        return;

    if (on)
    {
        // The reset empties the ring before enabled is raised, because the audio thread feeds only
        // while isEnabled is true.
        resetAnalysis();
        enabled.store (true, std::memory_order_release);
        if (prepared)
            startAnalysisThread();
    }
    else
    {
        // enabled drops first so the audio thread stops feeding; the empty reading is published
        // only after the thread has stopped, so no later hop can overwrite it.
        enabled.store (false, std::memory_order_release);
        stopAnalysisThread();
        publishSnapshot ({});
    }
}

void TunerStage::reset()
{
    const juce::ScopedLock sl (controlLock);
    // Restarts only a thread that was running, so reset never starts an analysis that was off.
    const bool wasRunning = isThreadRunning();
    stopAnalysisThread();
    resetAnalysis();
    if (wasRunning && prepared && enabled.load())
        startAnalysisThread();
}

void TunerStage::startAnalysisThread()
{
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
}

void TunerStage::stopAnalysisThread()
{
    if (! isThreadRunning())
        return;

    // juce::Thread::stopThread would kill a thread that outlives its time-out. This
    // one checks for the exit request between hops, so it always ends: wake it from
    // its sleep and wait, first for the usual time-out, then for as long as its
    // current hop takes.
    signalThreadShouldExit();
    // Wakes the thread from dataEvent.wait so it sees the exit request at once instead of after up
    // to wakeIntervalMs.
    dataEvent.signal();
    if (! waitForThreadToExit (stopTimeoutMs))
        waitForThreadToExit (-1);
}

/** Clears the decimator, the ring and the tracking and publishes the empty reading.
    Runs while the analysis thread is stopped; the audio thread may still be feeding,
    so the producer's own state is only asked to start over. */
void TunerStage::resetAnalysis()
{
    // The audio thread owns the decimator's fields; it consumes this flag on its next pushSamples
    // call and clears them itself.
    decimatorResetPending.store (true, std::memory_order_release);
    // discardAll is a consumer operation, allowed here only because the analysis thread, the
    // ring's consumer, is stopped.
    ring.discardAll();

    // -1 never equals a stored mode, so updateWindowSize re-prepares the detector even when the
    // instrument is unchanged, picking up a new analysis rate.
    appliedInstrumentMode = -1;
    if (instrumentParam != nullptr)
        instrumentMode.store ((int) instrumentParam->load());
    updateWindowSize();

    demodSampleRate = analysisSampleRate > 0.0 ? analysisSampleRate : defaultAnalysisSampleRate;
    demodPhase = 0.0;
    demodRe = demodIm = 0.0;
    previousAngle = 0.0;
    hasPreviousAngle = false;
    // One-pole coefficient for a 2 Hz low-pass: 1 - exp(-2π·2/fs); at 11025 Hz about 0.00114.
    demodCoef = 1.0 - std::exp (-4.0 * pi / demodSampleRate);

    clearTracking();
    // Kept out of clearTracking so an instrument change keeps the displayed cents.
    displayedCents = 0.0f;

    publishSnapshot ({});
}

void TunerStage::clearTracking()
{
    centsSmoother = { 0.0f, true };
    frequencySmoother = { 0.0f, true };
    currentNote = candidateNote = -1;
    candidateCount = 0;
    inTune = false;
    inTuneMs = 0.0f;
    demodRe = demodIm = 0.0;
    hasPreviousAngle = false;
    trackedNote = -1;
    trackedFrequency = 0.0;
    demodFrequency = 0.0;
}

void TunerStage::updateWindowSize()
{
    const int mode = instrumentMode.load();
    if (mode == appliedInstrumentMode)
        return;

    appliedInstrumentMode = mode;
    windowLength = windowSizeForMode (mode);
    // windowLength never exceeds maxWindowLength, the frame's size.
    detector.prepare (windowLength, analysisSampleRate);
    // The frame keeps its values and the displayed cents stay; the note starts over.
    clearTracking();
}

//==============================================================================
// Audio thread

void TunerStage::pushSamples (const float* const* channels, int numChannels, int numSamples) noexcept
{
    if (numSamples < 1 || channels == nullptr)
        return;

    // The relaxed load keeps the usual path free of a read-modify-write; the exchange claims each
    // reset request once.
    if (decimatorResetPending.load (std::memory_order_relaxed)
        && decimatorResetPending.exchange (false, std::memory_order_acquire))
    {
        decimationPhase = 0.0;
        accumulator = 0.0f;
        accumulatedCount = 0;
    }

    // Every channel counts in the divisor, including null ones, which add nothing: a stereo input
    // with one null channel is halved.
    const float divisor = (float) std::max (1, numChannels);
    bool stored = false;

    for (int i = 0; i < numSamples; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            if (channels[c] != nullptr)
                sum += channels[c][i];

        accumulator += sum / divisor;
        accumulatedCount += 1;
        decimationPhase += 1.0;

        // Fractional decimation at ratio 4.354: the phase reaches 5 after five samples, emits
        // their average and keeps 0.646; four more reach 4.646, emit four and keep 0.292.
        if (decimationPhase >= decimationRatio)
        {
            decimationPhase -= decimationRatio;
            const float value = accumulatedCount > 0 ? accumulator / (float) accumulatedCount : 0.0f;
            accumulator = 0.0f;
            accumulatedCount = 0;
            // ORed so that a later value dropped by a full ring does not hide an earlier stored
            // one.
            stored = ring.push (value) || stored;
        }
    }

    // One wake per call, however many values it stored.
    if (stored)
        dataEvent.signal();
}

//==============================================================================
// Snapshot

void TunerStage::publishSnapshot (const TunerSnapshot& reading) noexcept
{
    snapshotSeq.fetch_add (1, std::memory_order_acq_rel);   // odd: being written
    snapshot.frequencyHz.store (reading.frequencyHz, std::memory_order_release);
    snapshot.cents.store (reading.cents, std::memory_order_release);
    snapshot.clarity.store (reading.clarity, std::memory_order_release);
    snapshot.note.store (reading.note, std::memory_order_release);
    snapshot.strobePhase.store (reading.strobePhase, std::memory_order_release);
    snapshot.driftHz.store (reading.driftHz, std::memory_order_release);
    snapshot.levelDb.store (reading.levelDb, std::memory_order_release);
    snapshot.valid.store (reading.valid, std::memory_order_release);
    snapshot.inTune.store (reading.inTune, std::memory_order_release);
    snapshotSeq.fetch_add (1, std::memory_order_release);   // even: complete
}

TunerSnapshot TunerStage::readSnapshot() noexcept
{
    // Bounded, so the editor's timer never spins against a busy writer.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const auto before = snapshotSeq.load (std::memory_order_acquire);
        // An odd counter means a publish is halfway through; no copy is taken.
        if ((before & 1u) != 0)
            continue;

        TunerSnapshot copy;
        copy.frequencyHz = snapshot.frequencyHz.load (std::memory_order_acquire);
        copy.cents = snapshot.cents.load (std::memory_order_acquire);
        copy.clarity = snapshot.clarity.load (std::memory_order_acquire);
        copy.note = snapshot.note.load (std::memory_order_acquire);
        copy.strobePhase = snapshot.strobePhase.load (std::memory_order_acquire);
        copy.driftHz = snapshot.driftHz.load (std::memory_order_acquire);
        copy.levelDb = snapshot.levelDb.load (std::memory_order_acquire);
        copy.valid = snapshot.valid.load (std::memory_order_acquire);
        copy.inTune = snapshot.inTune.load (std::memory_order_acquire);

        // An unchanged counter proves no publish overlapped the copy.
        if (snapshotSeq.load (std::memory_order_acquire) == before)
        {
            // Only the single reader writes this fallback; it starts as the empty reading.
            lastReadSnapshot = copy;
            return copy;
        }
    }
    return lastReadSnapshot;
}

//==============================================================================
// Analysis thread

void TunerStage::run()
{
   #if JUCE_LINUX
    // Linux refuses thread names longer than 15 characters, so JUCE's attempt to name
    // the OS thread fails; give it the name's first 15 characters instead.
    juce::Thread::setCurrentThreadName (getThreadName().substring (0, 15));
   #endif

    // Woken by each audio block that brought analysis samples, so a hop is analysed
    // as soon as it is complete; the time-out is only a fallback.
    while (! threadShouldExit())
    {
        dataEvent.wait (wakeIntervalMs);
        // A stop also raises dataEvent, so the exit request is checked again before any work.
        if (threadShouldExit())
            return;
        processPendingHops();
    }
}

int TunerStage::processPendingHops()
{
    const bool onAnalysisThread = juce::Thread::getCurrentThread() == this;
    // The analysis state has no lock, so an outside caller is refused while the thread runs.
    if (! onAnalysisThread && isThreadRunning())
        return 0;
    // Before the first prepare there is no frame to fill.
    if (frame.empty())
        return 0;

    if (instrumentParam != nullptr)
        instrumentMode.store ((int) instrumentParam->load());
    updateWindowSize();

    int hops = 0;
    while (ring.getNumReady() >= hopSize)
    {
        // The exit check between hops bounds a stop to the time of one hop.
        if (onAnalysisThread && threadShouldExit())
            break;

        ring.read (hopBuffer.data(), hopSize);
        // Slides the frame by one hop: with a 2048 window the newest 1792 values move to the front
        // and the hop fills 1792 to 2047; values beyond windowLength are untouched.
        std::memmove (frame.data(), frame.data() + hopSize, (size_t) (windowLength - hopSize) * sizeof (float));
        std::memcpy (frame.data() + (windowLength - hopSize), hopBuffer.data(), (size_t) hopSize * sizeof (float));
        analyseHop();
        ++hops;
    }
    return hops;
}

void TunerStage::publishHeldReading (float levelDb)
{
    // The demodulator keeps running on the held hop, so its oscillator and its
    // low-pass stay with the signal and the next full hop measures one hop of
    // drift, not a jump across the gap.
    const double angle = runDemodulator();

    // A held reading keeps the last note, target frequency and displayed cents, with zero clarity
    // and drift, neither valid nor in tune.
    TunerSnapshot reading;
    reading.frequencyHz = (float) trackedFrequency;
    reading.cents = displayedCents;
    reading.clarity = 0.0f;
    reading.note = trackedNote;
    reading.strobePhase = (float) angle;
    reading.driftHz = 0.0f;
    reading.levelDb = levelDb;
    reading.valid = false;
    reading.inTune = false;
    publishSnapshot (reading);
}

double TunerStage::runDemodulator()
{
    // The newest hop shifted down by the note's frequency and low-passed at 2 Hz:
    // a phasor that turns at the deviation.
    if (demodFrequency > 0.0)
    {
        // Phase advance per sample at the note's frequency; the phase is kept within 0 to 2π.
        const double step = twoPi * demodFrequency / demodSampleRate;
        for (int i = 0; i < hopSize; ++i)
        {
            const double x = hopBuffer[(size_t) i];
            // Multiplies each sample by e^(-i·phase) and low-passes the result, leaving a phasor
            // that turns at the signal's deviation from the note.
            demodRe += demodCoef * (std::cos (demodPhase) * x - demodRe);
            demodIm += demodCoef * (-std::sin (demodPhase) * x - demodIm);
            demodPhase += step;
            if (demodPhase >= twoPi)
                demodPhase -= twoPi;
            else if (demodPhase < 0.0)
                demodPhase += twoPi;
        }
    }

    const double angle = std::atan2 (demodIm, demodRe);
    measuredDriftHz = 0.0;
    driftMeasured = false;
    if (hasPreviousAngle)
    {
        const double span = (double) hopSize / demodSampleRate;
        if (span > 0.0)
        {
            // remainder wraps the angle change into -π..π; over 256 samples at 11025 Hz (23.2 ms)
            // a quarter turn reads about 10.8 Hz, and the range is about ±21.5 Hz.
            measuredDriftHz = std::remainder (angle - previousAngle, twoPi) / twoPi / span;
            driftMeasured = true;
        }
    }
    // Without a running demodulator the angle is not a measurement, so the next hop measures no
    // drift against it.
    hasPreviousAngle = demodFrequency > 0.0;
    previousAngle = angle;
    return angle;
}

void TunerStage::analyseHop()
{
    const float a4 = loadOr (a4RefParam, 440.0f);
    const int transpose = (int) std::lround (loadOr (transposeParam, 0.0f));
    float gateDb = loadOr (gateParam, -90.0f);
    if (gateDb <= gateOffAtOrBelowDb)
        gateDb = gateOffDb;
    const float response = loadOr (responseParam, 500.0f);

    double sumOfSquares = 0.0;
    for (int i = 0; i < windowLength; ++i)
        sumOfSquares += (double) frame[(size_t) i] * (double) frame[(size_t) i];
    const double rms = std::sqrt (sumOfSquares / (double) windowLength);
    const float levelDb = rms <= 1e-9 ? silentLevelDb : (float) (20.0 * std::log10 (rms));

    // Seconds per hop: 256 / 11025, about 23.2 ms.
    const float dt = (float) ((double) hopSize / analysisSampleRate);
    // response is in milliseconds: at 500 both time constants are 0.5 s and the slew is 8 cents/s;
    // at 100 they are 0.1 s and the slew is 100 cents/s.
    const float centsTau = std::clamp (response / 1000.0f, 0.03f, 0.5f);
    const float frequencyTau = std::clamp (response / 1000.0f, 0.03f, 1.0f);
    const float speed = std::clamp ((500.0f - response) / 400.0f, 0.0f, 1.0f);
    const float slew = speed * 92.0f + 8.0f;   // cents per second

    if (gateDb > levelDb)
        return publishHeldReading (levelDb);

    // Uses the mode already applied to the detector, not the parameter's newest value.
    const double minHz = appliedInstrumentMode == 0 ? guitarMinHz : lowMinHz;
    const auto estimate = detector.detect (frame.data(), minHz, maxHz, detectorThreshold);
    if (! estimate.valid || estimate.clarity < minClarity)
        return publishHeldReading (levelDb);

    // McLeod's method can lock onto the octave above; YIN's estimate catches it.
    double f = estimate.frequency;
    if (estimate.yinFrequency > 0.0)
    {
        // A McLeod estimate about twice YIN's (1.94 to 2.06) is taken as the octave above and
        // replaced.
        const double ratio = f / estimate.yinFrequency;
        if (ratio > 1.94 && ratio < 2.06)
            f = estimate.yinFrequency;
    }

    if (f <= 0.0 || a4 <= 0.0f)
        return publishHeldReading (levelDb);

    // With A4 at 440 and no transposition, 446 Hz gives MIDI 69.234: note 69, 23.4 cents sharp.
    const double midi = 12.0 * std::log2 (f / (double) a4) + 69.0 - transpose;
    const int n = (int) std::round (midi);
    const double cents0 = (midi - n) * 100.0;
    if (n < 0)
        return publishHeldReading (levelDb);

    // Note hysteresis: a new note needs three consecutive detections more than
    // 68 cents from the held one.
    bool noteChanged = false;
    if (currentNote < 0)
    {
        currentNote = candidateNote = n;
        candidateCount = 0;
        noteChanged = true;
    }
    else if (n == currentNote || std::abs ((n - currentNote) * 100.0 + cents0) <= hysteresisCents)
    {
        candidateNote = currentNote;
        candidateCount = 0;
    }
    else if (n == candidateNote)
    {
        // The candidate was counted 1 when it first appeared, so the switch comes on its third
        // consecutive detection.
        if (++candidateCount >= switchAfterDetections)
        {
            currentNote = n;
            candidateCount = 0;
            noteChanged = true;
        }
    }
    else
    {
        candidateNote = n;
        candidateCount = 1;
    }
    const int note = currentNote;

    // The held note's exact frequency, transposition included: note 69 with A4 at 440 and no
    // transposition gives 440 Hz.
    const double target = (double) a4 * std::pow (2.0, (note + transpose - 69) / 12.0);

    // A new note restarts the smoothers at the detector's values and the demodulator's phasor, so
    // no drift is measured across notes.
    if (noteChanged || note != trackedNote)
    {
        trackedNote = note;
        centsSmoother = { (float) cents0, true };
        frequencySmoother = { (float) f, true };
        demodRe = demodIm = 0.0;
        hasPreviousAngle = false;
        displayedCents = (float) cents0;
    }
    trackedFrequency = target;
    demodFrequency = std::max (target, 0.0);

    const double angle = runDemodulator();
    const double driftHz = measuredDriftHz;

    // Without a drift measurement (the first hop of a note) the detector's own
    // deviation stands; a drift of 0 would read as in tune.
    float centsRaw = (float) cents0;
    // A 1 Hz drift against a 440 Hz target gives 1200·log2(441/440), about 3.9 cents.
    if (driftMeasured && target > 0.0 && target + driftHz > 0.0)
        centsRaw = (float) (1200.0 * std::log2 ((target + driftHz) / target));

    const float input = std::abs (centsRaw - displayedCents) > jumpIgnoredCents ? displayedCents : centsRaw;
    float s = centsSmoother.step (input, dt, centsTau);
    // At a slew of 8 cents/s the display moves at most about 0.19 cents per 23.2 ms hop.
    const float limit = slew * dt;
    if (s - displayedCents > limit)
        s = displayedCents + limit;
    else if (s - displayedCents < -limit)
        s = displayedCents - limit;
    displayedCents = s;

    if (! inTune)
    {
        // At 23.2 ms per hop, nine consecutive hops within half a cent (about 209 ms) set the
        // flag; any hop outside restarts the count.
        if (std::abs (s) < inTuneWithinCents)
        {
            inTuneMs += dt * 1000.0f;
            if (inTuneMs >= inTuneAfterMs)
                inTune = true;
        }
        else
        {
            inTuneMs = 0.0f;
        }
    }
    else if (std::abs (s) > outOfTuneAboveCents)
    {
        inTune = false;
        inTuneMs = 0.0f;
    }

    TunerSnapshot reading;
    // The frequency smoother advances only on full readings; held readings show the target
    // frequency instead.
    reading.frequencyHz = frequencySmoother.step ((float) f, dt, frequencyTau);
    reading.cents = std::clamp (s, -50.0f, 50.0f);
    reading.clarity = (float) estimate.clarity;
    reading.note = trackedNote;
    reading.strobePhase = (float) angle;
    reading.driftHz = (float) driftHz;
    reading.levelDb = levelDb;
    reading.valid = estimate.clarity >= minClarity && levelDb >= gateDb && trackedNote >= 0;
    reading.inTune = inTune;
    publishSnapshot (reading);
}
