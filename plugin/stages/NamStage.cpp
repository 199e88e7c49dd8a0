#include "plugin/stages/NamStage.h"

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
constexpr double targetLevelDb = -18.0;
constexpr float gainSmoothing = 0.002f;

// The model is reset for this many frames when the host prepared a block size
// below 1 (no block is processed then anyway).
constexpr int fallbackModelBlockSize = 4096;

// How long the loader waits between attempts at the model-building mutex; it
// looks whether it should exit after each one.
constexpr int buildLockRetryMs = 10;

/** True when path names an existing file (not a folder). A path that is not
    absolute on this platform, such as a Windows path in a state saved there,
    counts as missing: it is never resolved against the working directory. */
bool namesExistingFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

/** The file name without its extension. Both '/' and '\\' end a folder name, so a
    path saved on another platform still shows its file's name. */
juce::String baseNameOf (const juce::String& path)
{
    const int separator = std::max (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    const juce::String fileName = path.substring (separator + 1);
    const int dot = fileName.lastIndexOfChar ('.');
    return dot > 0 ? fileName.substring (0, dot) : fileName;
}

std::filesystem::path toFileSystemPath (const juce::String& path)
{
   #if JUCE_WINDOWS
    return std::filesystem::path (path.toWideCharPointer());
   #else
    return std::filesystem::path (path.toStdString());
   #endif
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
    : juce::Thread ("NAM-loader"), factory (std::move (modelFactory))
{
}

NamStage::~NamStage()
{
    signalThreadShouldExit();
    wakeEvent.signal();
    notify(); // ends a wait for the model-building mutex

    // Never kill the loader: a killed thread could leave the model-building
    // mutex locked for every other slot in the process. The loader checks for
    // exit between the phases of a load, so only a build already under way can
    // keep it, and that build ends by itself.
    while (! waitForThreadToExit (5000))
    {
    }

    chooser.reset();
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
    {
        // Stored together so that a load never reads a rate of one prepare and
        // a block size of another.
        const juce::ScopedLock sl (pathLock);
        sampleRate.store (newSampleRate);
        maxBlockSize.store (blockSize);
    }

    const size_t scratchLength = static_cast<size_t> (std::max (1, blockSize));
    inputScratch.reset();
    outputScratch.reset();
    inputScratch.reset (new float[scratchLength]());
    outputScratch.reset (new float[scratchLength]());
    scratchSize = blockSize;

    startLoaderIfNeeded();

    juce::String path;
    bool reload = false;
    {
        const juce::ScopedLock sl (pathLock);
        reload = newSampleRate != loadedAtSampleRate.load() || blockSize > loadedAtBlockSize;
        path = currentPath;
    }

    if (! reload || ! namesExistingFile (path))
        return;

    {
        const juce::ScopedLock sl (pathLock);
        // A request made meanwhile names a newer path; it wins.
        if (currentPath != path)
            return;
        pendingPath = path;
    }

    loadRequested.store (true);
    wakeEvent.signal();
}

void NamStage::process (float* samples, int numSamples) noexcept
{
    if (samples == nullptr || numSamples < 1)
        return;

    const juce::SpinLock::ScopedTryLockType lock (modelLock);
    if (! lock.isLocked())
        return;

    if (model == nullptr || numSamples > scratchSize || numSamples > modelMaxBlock)
        return;

    std::copy_n (samples, numSamples, inputScratch.get());
    float* inputs[1] = { inputScratch.get() };
    float* outputs[1] = { outputScratch.get() };

    try
    {
        model->process (inputs, outputs, numSamples);
    }
    catch (...)
    {
        // An exception must never reach the host; the block passes untouched.
        return;
    }

    const float target = applyNormGain.load (std::memory_order_relaxed) ? normGain : 1.0f;
    float gain = currentGain;
    const float* output = outputScratch.get();

    for (int i = 0; i < numSamples; ++i)
    {
        gain = gain + (target - gain) * gainSmoothing;
        samples[i] = gain * output[i];
    }

    currentGain = gain;
}

//==============================================================================
void NamStage::requestLoad (const juce::String& path)
{
    {
        const juce::ScopedLock sl (pathLock);
        currentPath = path;
        pendingPath = path;
    }

    loadRequested.store (true);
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

    if (! namesExistingFile (path))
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
        if (namesExistingFile (currentPath))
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

    if (namesExistingFile (path))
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
                                   [this] { return ! loadRequested.load() && ! busy.load(); });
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
        wakeEvent.wait (-1);

        if (threadShouldExit())
            break;

        busy.store (true);

        if (loadRequested.exchange (false))
        {
            loading.store (true);

            try
            {
                juce::String path;
                {
                    const juce::ScopedLock sl (pathLock);
                    path = pendingPath;
                }
                loadModel (path);
            }
            catch (...)
            {
                // loadModel records its own failures; this catches what escapes
                // while the path or the message is copied (out of memory).
                recordFailure ({});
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

void NamStage::loadModel (const juce::String& path)
{
    if (! namesExistingFile (path))
        return;

    double rate = 0.0;
    int blockSize = 0;
    {
        const juce::ScopedLock sl (pathLock);
        rate = sampleRate.load();
        blockSize = maxBlockSize.load();
    }
    const int modelBlockSize = blockSize >= 1 ? blockSize : fallbackModelBlockSize;

    std::unique_ptr<nam::DSP> newModel;

    try
    {
        {
            // Only the build runs under the process-wide mutex. It is taken in a
            // timed try-loop so that a slot being destroyed never waits for other
            // slots' builds.
            std::unique_lock<std::mutex> buildLock (getModelLoadMutex(), std::defer_lock);
            while (! buildLock.try_lock())
            {
                if (threadShouldExit())
                    return;
                wait (buildLockRetryMs);
            }

            if (threadShouldExit())
                return;

            newModel = factory (toFileSystemPath (path));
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

        if (threadShouldExit())
            return;

        newModel->set_warm_up_on_reset (true);
        newModel->reset (rate, modelBlockSize);

        if (threadShouldExit())
            return;

        const LoudnessMeasurement measurement =
            measureModelLoudness (*newModel, rate, modelBlockSize, [this] { return threadShouldExit(); });

        if (threadShouldExit())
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
            newModel->reset (rate, modelBlockSize);
        }
        else if (newModel->has_loudness())
        {
            gainDb = std::clamp (targetLevelDb - newModel->get_loudness(), -12.0, 12.0);
        }

        if (std::isnan (gainDb))
            gainDb = 0.0;

        const float gain = static_cast<float> (std::pow (10.0, gainDb / 20.0));
        const int newMaxBlock = newModel->get_max_buffer_size();
        const double newModelRate = newModel->get_expected_sample_rate();

        if (threadShouldExit())
            return;

        {
            const juce::SpinLock::ScopedLockType lock (modelLock);
            std::swap (model, newModel);
            normGain = gain;
            modelMaxBlock = newMaxBlock;
        }

        // The previous model dies here, on the loader thread, outside the lock.
        newModel.reset();

        modelSampleRate.store (newModelRate);
        {
            const juce::ScopedLock sl (pathLock);
            loadedAtSampleRate.store (rate);
            loadedAtBlockSize = modelBlockSize;
            lastError = {};
        }
        modelLoaded.store (true);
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
