#include "plugin/stages/NamStage.h"

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"
#include "plugin/stages/ModelBuildTurn.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace
{
constexpr double targetLevelDb = -18.0;
constexpr float gainSmoothing = 0.002f;

// How often an idle loader looks for models the audio thread handed back. The
// audio thread cannot wake it (that would take a lock), so it polls.
constexpr int handBackPollMs = 20;

// How often an idle loader with no model out wakes, and at least how long it
// leaves between two looks at the file while somebody reads the status; and
// how long after the last read of the status it goes on looking.
constexpr int fileCheckPollMs = 250;
constexpr juce::uint32 fileCheckIntervalMs = 1000;
constexpr juce::uint32 statusWatchMs = 3000;

// How often a loader that waits for its turn to build or for its build looks
// whether it should stop.
constexpr int stopPollMs = 10;

// How long a loader that has to stop gives its cancelled build to end by itself
// before it abandons it. The engine stops a build within a few milliseconds; a
// build blocked in the file system never does.
constexpr int cancelledBuildGraceMs = 50;

/** The file name without its extension. Both '/' and '\\' end a folder name, so a
    path saved on another platform still shows its file's name. */
juce::String baseNameOf (const juce::String& path)
{
    const int separator = std::max (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    const juce::String fileName = path.substring (separator + 1);
    const int dot = fileName.lastIndexOfChar ('.');
    return dot > 0 ? fileName.substring (0, dot) : fileName;
}

/** True when one block of silence through the model gives only finite samples.
    Allocates; loader thread. */
bool playsFiniteSilence (nam::DSP& model, int blockSize)
{
    const auto length = static_cast<size_t> (std::max (1, blockSize));
    std::vector<float> input (length, 0.0f), output (length, 0.0f);
    float* inputs[1] = { input.data() };
    float* outputs[1] = { output.data() };
    model.process (inputs, outputs, static_cast<int> (length));
    return std::all_of (output.begin(), output.end(), [] (float s) { return std::isfinite (s); });
}

/** The block size a model is reset with for a host block size: at most
    NamStage::maxModelBlockSize, which is also used when the host gave none. */
int modelBlockSizeFor (int hostBlockSize)
{
    return hostBlockSize >= 1 ? std::min (hostBlockSize, NamStage::maxModelBlockSize) : NamStage::maxModelBlockSize;
}

std::unique_ptr<nam::DSP> loadWithEngine (const std::filesystem::path& path)
{
    // The slot switches warm-up on itself once the model is built.
    return nam::load_model_file (path, false);
}
} // namespace

NamStage::NamStage() : NamStage (ModelFactory (loadWithEngine))
{
}

NamStage::NamStage (ModelFactory modelFactory)
    : juce::Thread ("NAM-loader"),
      inputScratch (new float[maxModelBlockSize]()),
      outputScratch (new float[maxModelBlockSize]()),
      factory (std::move (modelFactory))
{
}

NamStage::~NamStage()
{
    signalThreadShouldExit();
    {
        // After the exit signal and under pathLock, so that the loader, which
        // clears the flag at the start of a pass, never clears it after this.
        const juce::ScopedLock sl (pathLock);
        cancelLoad.store (true);
    }
    wakeEvent.signal();
    notify(); // ends a wait for the turn to build

    // Never kill the loader: a killed thread could leave the turn to build
    // taken for every other slot in the process. The engine stops a
    // reset or warm-up soon after cancelLoad is set, the loader checks for exit
    // between the phases of a load, and it never waits for the file system: a
    // build that does not stop soon is abandoned. So it ends by itself, within
    // a fraction of a second.
    while (! waitForThreadToExit (5000))
    {
    }

    chooser.reset();

    // No thread touches the hand-over pointers any more.
    delete incoming.exchange (nullptr);
    for (Installed* entry = handedBack.exchange (nullptr); entry != nullptr;)
    {
        Installed* const next = entry->nextHandedBack;
        delete entry;
        entry = next;
    }
    delete std::exchange (active, nullptr);
}

void NamStage::startLoaderIfNeeded()
{
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
}

//==============================================================================
void NamStage::prepare (double newSampleRate, int blockSize)
{
    const int modelBlockSize = modelBlockSizeFor (blockSize);
    {
        // Stored together so that a load never reads a rate of one prepare and
        // a block size of another.
        const juce::ScopedLock sl (pathLock);
        sampleRate.store (newSampleRate);
        maxBlockSize.store (blockSize);
    }

    // The host restarts its stream: the playing model starts from a clear state,
    // sized for the new block where that is larger. The audio thread is not
    // running, so the model (a new one waiting for it first) can be reset here.
    takeIncoming();
    if (active != nullptr)
    {
        const int size = std::max (active->maxBlock, modelBlockSize);
        active->model->clear_state();
        try
        {
            active->model->reset (newSampleRate, size);
            active->maxBlock = size;
        }
        catch (...)
        {
            try
            {
                active->model->reset (newSampleRate, active->maxBlock);
            }
            catch (...)
            {
                // The model cannot be trusted now: the loader clears it while the
                // slot stays silent.
                active->needsClearing = true;
                handBack (std::exchange (active, nullptr));
                silentUntilCleared = true;
            }
        }
    }

    startLoaderIfNeeded();

    bool reload = false;
    {
        // A load under way or requested reads the rate and block size again
        // before it hands its model over, so only an installed model is
        // compared. The build's thread finds out whether the file is still
        // there: nothing here asks the file system.
        const juce::ScopedLock sl (pathLock);
        reload = ! loadInFlight && ! loadRequested.load() && newSampleRate != loadedAtSampleRate.load()
                 && currentPath.isNotEmpty() && fileState != FileState::missing;
        if (reload)
            queueRequestLocked (currentPath);
    }

    if (reload)
        wakeEvent.signal();
}

void NamStage::process (float* samples, int numSamples) noexcept
{
    if (samples == nullptr || numSamples < 1)
        return;

    takeIncoming();

    if (active == nullptr)
    {
        if (silentUntilCleared)
            std::fill_n (samples, numSamples, 0.0f);
        return;
    }

    const int piece = std::clamp (active->maxBlock, 1, maxModelBlockSize);
    const float target = applyNormGain.load (std::memory_order_relaxed) ? active->normGain : 1.0f;
    float gain = currentGain;
    float* inputs[1] = { inputScratch.get() };
    float* outputs[1] = { outputScratch.get() };
    const float* output = outputScratch.get();

    // Stays 0 while every output sample is finite: x - x is NaN for an infinity
    // or a NaN, and a NaN never leaves the sum.
    float nonFinite = 0.0f;

    try
    {
        for (int offset = 0; offset < numSamples; offset += piece)
        {
            const int n = std::min (piece, numSamples - offset);
            float* const block = samples + offset;
            std::copy_n (block, n, inputScratch.get());
            active->model->process (inputs, outputs, n);

            for (int i = 0; i < n; ++i)
            {
                gain = gain + (target - gain) * gainSmoothing;
                const float y = gain * output[i];
                block[i] = y;
                nonFinite += y - y;
            }
        }
    }
    catch (...)
    {
        // An exception must never reach the host; the model is treated as broken.
        nonFinite = std::numeric_limits<float>::quiet_NaN();
    }

    currentGain = gain;

    if (nonFinite != 0.0f)
    {
        std::fill_n (samples, numSamples, 0.0f);
        active->needsClearing = true;
        handBack (std::exchange (active, nullptr));
        silentUntilCleared = true;
    }
}

void NamStage::takeIncoming() noexcept
{
    if (incoming.load (std::memory_order_relaxed) == nullptr)
        return;

    if (Installed* next = incoming.exchange (nullptr, std::memory_order_acquire))
    {
        if (active != nullptr)
            handBack (active);
        active = next;
        silentUntilCleared = false;
    }
}

void NamStage::handBack (Installed* entry) noexcept
{
    Installed* head = handedBack.load (std::memory_order_relaxed);
    do
    {
        entry->nextHandedBack = head;
    } while (! handedBack.compare_exchange_weak (head, entry, std::memory_order_release, std::memory_order_relaxed));
}

//==============================================================================
void NamStage::queueRequestLocked (const juce::String& path)
{
    currentPath = path;
    pendingPath = path;
    pendingRequest = ++latestRequest;
    latestRequestSeen.store (latestRequest);

    // The status is the new request's from here on. A path that is not absolute
    // here names no file, which is known without asking.
    lastError = {};
    fileState = juce::File::isAbsolutePath (path) ? FileState::unknown : FileState::missing;

    loadRequested.store (true);

    // The load under way is for an older request: the engine stops it.
    if (loadInFlight)
        cancelLoad.store (true);
}

uint64_t NamStage::requestLoad (const juce::String& path)
{
    uint64_t request = 0;
    {
        const juce::ScopedLock sl (pathLock);
        queueRequestLocked (path);
        request = latestRequest;
    }

    startLoaderIfNeeded();
    wakeEvent.signal();

    // Whoever waits for an older request stops waiting: it was replaced.
    {
        const std::lock_guard<std::mutex> lock (idleMutex);
    }
    idleCondition.notify_all();
    return request;
}

juce::String NamStage::getCurrentPath() const
{
    const juce::ScopedLock sl (pathLock);
    return currentPath;
}

juce::String NamStage::getLastError() const
{
    const juce::ScopedLock sl (pathLock);
    return lastError;
}

bool NamStage::isFileMissing() const
{
    markStatusRead();
    const juce::ScopedLock sl (pathLock);
    return fileState == FileState::missing;
}

juce::String NamStage::getDisplayName() const
{
    markStatusRead();

    juce::String path, error;
    FileState state = FileState::unknown;
    {
        const juce::ScopedLock sl (pathLock);
        path = currentPath;
        error = lastError;
        state = fileState;
    }

    if (path.isEmpty())
        return "No amp loaded";

    const juce::String name = baseNameOf (path);

    if (state == FileState::missing)
        return name + "  (missing)";

    if (error.isNotEmpty())
        return name + "  (load failed)";

    return name;
}

void NamStage::chooseFileAsync()
{
    juce::File startLocation;
    {
        const juce::ScopedLock sl (pathLock);
        if (fileState == FileState::present && juce::File::isAbsolutePath (currentPath))
            startLocation = juce::File (currentPath).getParentDirectory();
    }

    chooser = std::make_unique<juce::FileChooser> ("Select a .nam model", startLocation, "*.nam",
                                                   true, false, nullptr);

    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& fileChooser)
                          {
                              const juce::File result = fileChooser.getResult();
                              const juce::String fullPath = result.getFullPathName();

                              if (fullPath.isNotEmpty() && result.existsAsFile())
                                  requestLoad (fullPath);
                          });
}

//==============================================================================
void NamStage::saveState (juce::ValueTree& state) const
{
    if (! state.isValid())
        return;

    const juce::String path = getCurrentPath();
    const juce::Identifier type (stateKey);

    for (auto existing = state.getChildWithName (type); existing.isValid(); existing = state.getChildWithName (type))
        state.removeChild (existing, nullptr);

    juce::ValueTree child (type);
    child.setProperty ("path", path, nullptr);
    state.appendChild (child, nullptr);
}

uint64_t NamStage::restoreState (const juce::ValueTree& state)
{
    auto child = state.getChildWithName (juce::Identifier (stateKey));

    if (! child.isValid() && stateKey == "NAM_A")
        child = state.getChildWithName ("NAM");

    if (! child.isValid())
        return 0;

    juce::String path = child.getProperty ("path").toString();

    if (path.isEmpty())
    {
        const juce::String folder = child.getProperty ("folder").toString();
        const juce::String file = child.getProperty ("file").toString();

        if (folder.isNotEmpty() && file.isNotEmpty())
        {
            // A folder that is not absolute here stays a (missing) text path.
            path = juce::File::isAbsolutePath (folder) ? juce::File (folder).getChildFile (file).getFullPathName()
                                                       : folder + "/" + file;
        }
    }

    if (path.isEmpty())
        return 0;

    // The load's own thread finds out whether the file is there; a missing one
    // loads nothing and is shown as missing, and the model plays on.
    return requestLoad (path);
}

//==============================================================================
bool NamStage::waitUntilIdle (int timeoutMilliseconds) const
{
    std::unique_lock<std::mutex> lock (idleMutex);

    // A pending request is read before busy: busy only falls under idleMutex, so
    // a request consumed after the first read is still seen as busy.
    return idleCondition.wait_for (lock, std::chrono::milliseconds (std::max (0, timeoutMilliseconds)),
                                   [this] { return ! loadRequested.load() && ! loaderHasWork() && ! busy.load(); });
}

bool NamStage::isLoadPending() const noexcept
{
    // The loader raises loading before it takes the request, so a load is
    // never between the two flags.
    return loadRequested.load() || loading.load();
}

bool NamStage::waitForLoads (std::chrono::steady_clock::time_point deadline) const
{
    // A load ends with the loader's pass, which notifies under idleMutex.
    std::unique_lock<std::mutex> lock (idleMutex);
    return idleCondition.wait_until (lock, deadline, [this] { return ! isLoadPending(); });
}

bool NamStage::hasRequestEnded (uint64_t request) const noexcept
{
    return latestRequestSeen.load() > request || lastEndedRequest.load() >= request;
}

bool NamStage::waitForRequest (uint64_t request, std::chrono::steady_clock::time_point deadline) const
{
    // A load ends with the loader's pass, and a newer request is queued, both
    // notifying under idleMutex.
    std::unique_lock<std::mutex> lock (idleMutex);
    return idleCondition.wait_until (lock, deadline, [this, request] { return hasRequestEnded (request); });
}

void NamStage::waitForLoadsWhileOffline (std::chrono::steady_clock::time_point deadline)
{
    if (! isLoadPending())
        return;

    const uint64_t request = latestRequestSeen.load();
    if (request == offlineWaitGivenUp)
        return;

    if (! waitForLoads (deadline))
        offlineWaitGivenUp = request;
}

void NamStage::markStatusRead() const noexcept
{
    // 0 stands for never read.
    statusReadMs.store (juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter()), std::memory_order_relaxed);
}

bool NamStage::isStatusWatched() const noexcept
{
    const juce::uint32 readMs = statusReadMs.load (std::memory_order_relaxed);
    return readMs != 0 && juce::Time::getMillisecondCounter() - readMs < statusWatchMs;
}

void NamStage::lookAtFileIfWatched()
{
    if (fileCheck != nullptr)
    {
        // A look that has not ended waits in the file system; no second one
        // is started meanwhile.
        if (! fileCheck->waitForEnd (0))
            return;

        const bool found = fileCheck->takeResult().fileFound;
        fileCheck.reset();

        // A load sets the state itself; an answer for an older request is stale.
        const juce::ScopedLock sl (pathLock);
        if (fileCheckRequest == latestRequest && ! loadInFlight && ! loadRequested.load())
            fileState = found ? FileState::present : FileState::missing;
        return;
    }

    if (! isStatusWatched())
        return;

    const juce::uint32 now = juce::Time::getMillisecondCounter();
    if (lastFileCheckMs != 0 && now - lastFileCheckMs < fileCheckIntervalMs)
        return;

    juce::String path;
    uint64_t request = 0;
    {
        const juce::ScopedLock sl (pathLock);
        if (loadInFlight || loadRequested.load() || ! juce::File::isAbsolutePath (currentPath))
            return;
        path = currentPath;
        request = latestRequest;
    }

    lastFileCheckMs = juce::jmax<juce::uint32> (1, now);
    try
    {
        // Only looks: no model is built.
        fileCheck = std::make_unique<ModelBuild> (path, ModelBuild::Factory());
        fileCheckRequest = request;
    }
    catch (...)
    {
        // No thread to be had now: the next look tries again.
    }
}

bool NamStage::loaderHasWork() const noexcept
{
    return handedBack.load() != nullptr;
}

void NamStage::finishPass()
{
    {
        const std::lock_guard<std::mutex> lock (idleMutex);
        busy.store (false);
    }
    idleCondition.notify_all();
}

void NamStage::run()
{
    while (! threadShouldExit())
    {
        // With a model handed over, the audio thread may hand one back at any
        // time; without one there is nothing to collect, but the file may
        // still be looked at.
        wakeEvent.wait (handedOverGeneration > 0 ? handBackPollMs : fileCheckPollMs);

        if (threadShouldExit())
            break;

        lookAtFileIfWatched();

        // Most polls find nothing to do.
        if (! loadRequested.load() && ! loaderHasWork())
            continue;

        busy.store (true);
        {
            // A cancel was for a load of an earlier pass. Never cleared once the
            // slot is going away (the destructor sets it under this lock).
            const juce::ScopedLock sl (pathLock);
            if (! threadShouldExit())
                cancelLoad.store (false);
        }

        // May queue a build of the playing model's file anew.
        collectHandedBack();

        juce::String path;
        uint64_t request = 0;
        bool load = false;
        {
            const juce::ScopedLock sl (pathLock);
            if (loadRequested.load())
            {
                path = pendingPath;
                request = pendingRequest;
                loadInFlight = true;
                loading.store (true); // before the request is taken: see isLoadPending
                loadRequested.store (false);
                load = true;
            }
        }

        if (load)
        {
            juce::String error;
            Outcome outcome = Outcome::failed;
            try
            {
                outcome = loadModel (path, request, error);
            }
            catch (...)
            {
                // loadModel reports its own failures; this catches what escapes
                // while a message is copied (out of memory).
                outcome = Outcome::failed;
            }

            settle (request, outcome, error);
            if (request > lastEndedRequest.load())
                lastEndedRequest.store (request); // before finishPass wakes the waiters

            {
                const juce::ScopedLock sl (pathLock);
                loadInFlight = false;
                // A cancelled load leaves its request pending: loop without waiting.
                if (loadRequested.load())
                    wakeEvent.signal();
            }

            loading.store (false);
        }

        finishPass();
    }

    // A look at the file still under way gets a moment to end; one that waits
    // in the file system is left to end on its own thread.
    if (fileCheck != nullptr)
    {
        fileCheck->cancel();
        fileCheck->waitForEnd (cancelledBuildGraceMs);
        fileCheck.reset();
    }

    loading.store (false);
    finishPass();
}

void NamStage::settle (uint64_t request, Outcome outcome, const juce::String& error)
{
    if (outcome == Outcome::stopped)
        return;

    try
    {
        const juce::ScopedLock sl (pathLock);

        // A load for an older request (a rebuild of the model that plays on,
        // or one that ended just as a newer request came) says nothing about
        // the latest one.
        if (request != latestRequest)
            return;

        switch (outcome)
        {
            case Outcome::loaded:
                fileState = FileState::present;
                lastError = {};
                break;
            case Outcome::failed:
                fileState = FileState::present;
                lastError = error.isNotEmpty() ? error : juce::String ("Model could not be loaded (no error message)");
                break;
            case Outcome::missing:
                fileState = FileState::missing;
                lastError = {};
                break;
            case Outcome::stopped:
                break;
        }
    }
    catch (...)
    {
    }
}

void NamStage::handOver (std::unique_ptr<Installed> entry)
{
    entry->generation = ++handedOverGeneration;
    entry->needsClearing = false;
    entry->nextHandedBack = nullptr;

    // A model the audio thread never took is superseded: it dies here.
    delete incoming.exchange (entry.release(), std::memory_order_acq_rel);
}

void NamStage::collectHandedBack()
{
    Installed* list = handedBack.exchange (nullptr, std::memory_order_acquire);

    while (list != nullptr)
    {
        std::unique_ptr<Installed> entry (list);
        list = entry->nextHandedBack;

        // Only the newest model is worth clearing; an older one was replaced.
        if (entry->needsClearing && entry->generation == handedOverGeneration && ! threadShouldExit())
            clearAndHandOver (std::move (entry));
    }
}

void NamStage::clearAndHandOver (std::unique_ptr<Installed> entry)
{
    try
    {
        const nam::CancelScope scope (cancelLoad);
        const double rate = sampleRate.load();

        // clear_state takes back what reset keeps (recurrent state, input
        // histories); reset then zeroes the rings and warms the model up.
        entry->model->clear_state();
        entry->model->reset (rate, entry->maxBlock);

        if (playsFiniteSilence (*entry->model, entry->maxBlock))
        {
            handOver (std::move (entry));
            return;
        }
    }
    catch (const nam::LoadCancelled&)
    {
        return;
    }
    catch (...)
    {
    }

    // A model that still plays non-finite samples on silence, or cannot be
    // reset, is built anew from its file.
    queueRebuild (*entry);
}

void NamStage::queueRebuild (const Installed& entry)
{
    const juce::ScopedLock sl (pathLock);

    // A newer request replaces the model anyway. The rebuild is a load like any
    // other (a newer request or the slot's end stops it), under the request
    // the model was loaded for, so that it never reports on a newer one.
    if (loadRequested.load())
        return;

    pendingPath = entry.path;
    pendingRequest = entry.request;
    loadRequested.store (true);
}

NamStage::Outcome NamStage::loadModel (const juce::String& path, uint64_t request, juce::String& error)
{
    try
    {
        const nam::CancelScope scope (cancelLoad);
        const auto shouldStop = [this] { return cancelLoad.load() || threadShouldExit(); };
        std::unique_ptr<nam::DSP> newModel;

        // Waits for a build (or a look) to end, and stops waiting when the load
        // has to stop: the build is cancelled and, if it does not end soon,
        // abandoned by its destructor. False when it did not end.
        const auto awaitEnd = [&shouldStop] (ModelBuild& build)
        {
            while (! build.waitForEnd (stopPollMs))
            {
                if (shouldStop())
                {
                    build.cancel();
                    return build.waitForEnd (cancelledBuildGraceMs);
                }
            }
            return true;
        };

        {
            // Whether the file is there is found out before the turn to build is
            // taken (on a thread of its own, like the build), so that a missing
            // file is reported while another slot builds.
            ModelBuild look (path, ModelBuild::Factory());
            if (! awaitEnd (look) || shouldStop())
                return Outcome::stopped;
            if (! look.takeResult().fileFound)
                return Outcome::missing;
        }

        {
            // Only the build runs in the process-wide turn. It is tried again and
            // again so that a slot being destroyed, or asked for a newer file,
            // never waits for other slots' builds; and one blocked in the file
            // system keeps the turn only for a while (see ModelBuildTurn).
            ModelBuildTurn turn;
            while (! turn.tryTake())
            {
                if (shouldStop())
                    return Outcome::stopped;
                wait (stopPollMs);
            }

            if (shouldStop())
                return Outcome::stopped;

            // The file system is asked on the build's own thread: this one only
            // waits, and stops waiting when it has to. A build that does not end
            // soon after its cancel is abandoned by ~ModelBuild, before the turn
            // is given back: it never holds up this slot's next build or another
            // slot's.
            ModelBuild build (path, factory);

            // A load asked to stop reports nothing, whatever its build left.
            if (! awaitEnd (build) || shouldStop())
                return Outcome::stopped;

            ModelBuild::Result built = build.takeResult();
            if (built.error != nullptr)
                std::rethrow_exception (built.error);
            if (! built.fileFound)
                return Outcome::missing;

            newModel = std::move (built.model);
        }

        if (newModel == nullptr)
        {
            error = "loader returned null";
            return Outcome::failed;
        }

        const int inputs = newModel->get_in_channels();
        const int outputs = newModel->get_out_channels();
        if (inputs != 1 || outputs != 1)
        {
            error = "Model has " + juce::String (inputs) + " input and " + juce::String (outputs)
                    + " output channels; a slot needs 1 input and 1 output channel";
            return Outcome::failed;
        }

        auto entry = std::make_unique<Installed>();
        newModel->set_warm_up_on_reset (true);

        // Sized and measured for the latest prepare. A prepare while this runs
        // changes the target; the model is then reset (and, for a new rate,
        // measured) again before it is handed over.
        double builtRate = 0.0;
        int builtBlock = 0;
        float gain = 1.0f;

        for (;;)
        {
            double rate = 0.0;
            int blockSize = 0;
            {
                const juce::ScopedLock sl (pathLock);
                rate = sampleRate.load();
                blockSize = modelBlockSizeFor (maxBlockSize.load());
            }

            if (rate != builtRate)
            {
                newModel->reset (rate, blockSize);
                nam::throw_if_cancelled();

                const LoudnessMeasurement measurement = measureModelLoudness (*newModel, rate, blockSize, shouldStop);
                if (shouldStop())
                    return Outcome::stopped;

                if (measurement.nonFinite)
                {
                    error = "Model output is not a finite number (NaN or infinity) for the test signal";
                    return Outcome::failed;
                }

                double gainDb = 0.0;
                if (measurement.valid)
                {
                    gainDb = std::clamp (targetLevelDb - measurement.levelDb, -12.0, 30.0);
                    newModel->reset (rate, blockSize);
                }
                else if (newModel->has_loudness())
                {
                    gainDb = std::clamp (targetLevelDb - newModel->get_loudness(), -12.0, 12.0);
                }

                if (std::isnan (gainDb))
                    gainDb = 0.0;

                gain = static_cast<float> (std::pow (10.0, gainDb / 20.0));
                builtRate = rate;
                builtBlock = blockSize;
            }
            else if (blockSize > builtBlock)
            {
                newModel->reset (rate, blockSize);
                builtBlock = blockSize;
            }

            nam::throw_if_cancelled();
            if (threadShouldExit())
                return Outcome::stopped;

            const juce::ScopedLock sl (pathLock);
            if (sampleRate.load() == builtRate && modelBlockSizeFor (maxBlockSize.load()) <= builtBlock)
            {
                // From here a prepare compares with this model.
                loadedAtSampleRate.store (builtRate);
                loadInFlight = false;
                break;
            }
        }

        const double newModelRate = newModel->get_expected_sample_rate();
        entry->path = path;
        entry->request = request;
        entry->maxBlock = newModel->get_max_buffer_size();
        entry->normGain = gain;
        entry->model = std::move (newModel);
        handOver (std::move (entry));

        modelSampleRate.store (newModelRate);
        modelLoaded.store (true);
        return Outcome::loaded;
    }
    catch (const nam::LoadCancelled&)
    {
        // A newer request or the slot's end: nothing to report, the old model plays on.
        return Outcome::stopped;
    }
    catch (const std::exception& e)
    {
        error = juce::String::fromUTF8 (e.what());
        return Outcome::failed;
    }
    catch (...)
    {
        return Outcome::failed;
    }
}
