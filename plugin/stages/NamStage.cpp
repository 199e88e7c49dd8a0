#include "plugin/stages/NamStage.h"

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"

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

// How often a loader that waits for the model-building mutex or for its build
// looks whether it should stop.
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
    notify(); // ends a wait for the model-building mutex

    // Never kill the loader: a killed thread could leave the model-building
    // mutex locked for every other slot in the process. The engine stops a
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

std::mutex& NamStage::getModelLoadMutex()
{
    static std::mutex modelLoadMutex;
    return modelLoadMutex;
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
    bool reload = false;
    juce::String path;
    {
        // Stored together so that a load never reads a rate of one prepare and
        // a block size of another. A load under way reads them again before it
        // hands its model over, so only an installed model is compared here.
        const juce::ScopedLock sl (pathLock);
        sampleRate.store (newSampleRate);
        maxBlockSize.store (blockSize);
        reload = ! loadInFlight && ! loadRequested.load() && newSampleRate != loadedAtSampleRate.load();
        path = currentPath;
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

    if (! reload || ! ModelBuild::namesExistingFile (path))
        return;

    {
        const juce::ScopedLock sl (pathLock);
        // A request made meanwhile names a newer path; it wins.
        if (currentPath != path || loadRequested.load())
            return;
        pendingPath = path;
        loadRequested.store (true);
    }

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
void NamStage::requestLoad (const juce::String& path)
{
    {
        const juce::ScopedLock sl (pathLock);
        currentPath = path;
        pendingPath = path;
        loadRequested.store (true);

        // The load under way is for an older request: the engine stops it.
        if (loadInFlight)
            cancelLoad.store (true);
    }

    startLoaderIfNeeded();
    wakeEvent.signal();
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

juce::String NamStage::getDisplayName() const
{
    juce::String path, error;
    {
        const juce::ScopedLock sl (pathLock);
        path = currentPath;
        error = lastError;
    }

    if (path.isEmpty())
        return "No amp loaded";

    const juce::String name = baseNameOf (path);

    if (! ModelBuild::namesExistingFile (path))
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
        if (ModelBuild::namesExistingFile (currentPath))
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

void NamStage::restoreState (const juce::ValueTree& state)
{
    auto child = state.getChildWithName (juce::Identifier (stateKey));

    if (! child.isValid() && stateKey == "NAM_A")
        child = state.getChildWithName ("NAM");

    if (! child.isValid())
        return;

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
        return;

    if (ModelBuild::namesExistingFile (path))
    {
        requestLoad (path);
        return;
    }

    const juce::ScopedLock sl (pathLock);
    currentPath = path;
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
        // time; without one there is nothing to collect.
        wakeEvent.wait (handedOverGeneration > 0 ? handBackPollMs : -1);

        if (threadShouldExit())
            break;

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

        collectHandedBack();

        juce::String path;
        bool load = false;
        {
            const juce::ScopedLock sl (pathLock);
            if (loadRequested.load())
            {
                path = pendingPath;
                loadInFlight = true;
                loadRequested.store (false);
                load = true;
            }
        }

        if (load)
        {
            loading.store (true);

            try
            {
                loadModel (path);
            }
            catch (...)
            {
                // loadModel records its own failures; this catches what escapes
                // while a message is copied (out of memory).
                recordFailure ({});
            }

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

    loading.store (false);
    finishPass();
}

void NamStage::recordFailure (const juce::String& message)
{
    try
    {
        const juce::ScopedLock sl (pathLock);
        lastError = message.isNotEmpty() ? message : juce::String ("Model could not be loaded (no error message)");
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

        // A model that still plays non-finite samples on silence is built
        // anew from its file instead.
        const juce::String path = entry->path;
        entry.reset();
        loadModel (path);
    }
    catch (const nam::LoadCancelled&)
    {
    }
    catch (const std::exception& e)
    {
        recordFailure (juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        recordFailure ({});
    }
}

void NamStage::loadModel (const juce::String& path)
{
    try
    {
        const nam::CancelScope scope (cancelLoad);
        const auto shouldStop = [this] { return cancelLoad.load() || threadShouldExit(); };
        std::unique_ptr<nam::DSP> newModel;

        {
            // Only the build runs under the process-wide mutex. It is taken in a
            // timed try-loop so that a slot being destroyed, or asked for a newer
            // file, never waits for other slots' builds.
            std::unique_lock<std::mutex> buildLock (getModelLoadMutex(), std::defer_lock);
            while (! buildLock.try_lock())
            {
                if (shouldStop())
                    return;
                wait (stopPollMs);
            }

            if (shouldStop())
                return;

            // The file system is asked on the build's own thread: this one only
            // waits, and stops waiting when it has to. A build that does not end
            // soon after its cancel is abandoned by ~ModelBuild, before the mutex
            // is given up: it never holds up this slot's next build or another
            // slot's.
            ModelBuild build (path, factory);
            while (! build.waitForEnd (stopPollMs))
            {
                if (shouldStop())
                {
                    build.cancel();
                    if (! build.waitForEnd (cancelledBuildGraceMs))
                        return;
                }
            }

            // A load asked to stop reports nothing, whatever its build left.
            if (shouldStop())
                return;

            ModelBuild::Result built = build.takeResult();
            if (built.error != nullptr)
                std::rethrow_exception (built.error);
            if (! built.fileFound)
                return;

            newModel = std::move (built.model);
        }

        if (newModel == nullptr)
        {
            recordFailure ("loader returned null");
            return;
        }

        const int inputs = newModel->get_in_channels();
        const int outputs = newModel->get_out_channels();
        if (inputs != 1 || outputs != 1)
        {
            recordFailure ("Model has " + juce::String (inputs) + " input and " + juce::String (outputs)
                           + " output channels; a slot needs 1 input and 1 output channel");
            return;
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
                    return;

                if (measurement.nonFinite)
                {
                    recordFailure ("Model output is not a finite number (NaN or infinity) for the test signal");
                    return;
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
                return;

            const juce::ScopedLock sl (pathLock);
            if (sampleRate.load() == builtRate && modelBlockSizeFor (maxBlockSize.load()) <= builtBlock)
            {
                // From here a prepare compares with this model.
                loadedAtSampleRate.store (builtRate);
                loadInFlight = false;
                lastError = {};
                break;
            }
        }

        const double newModelRate = newModel->get_expected_sample_rate();
        entry->path = path;
        entry->maxBlock = newModel->get_max_buffer_size();
        entry->normGain = gain;
        entry->model = std::move (newModel);
        handOver (std::move (entry));

        modelSampleRate.store (newModelRate);
        modelLoaded.store (true);
    }
    catch (const nam::LoadCancelled&)
    {
        // A newer request or the slot's end: nothing to report, the old model plays on.
    }
    catch (const std::exception& e)
    {
        recordFailure (juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        recordFailure ({});
    }
}
