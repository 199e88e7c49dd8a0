#pragma once

// One model slot: a neural model built from a ".nam" file, run in place on one
// mono signal.
//
// The slot is its own loader thread ("NAM-loader"). The thread builds the
// model through the engine, warms it up, measures its loudness, derives a
// normalising gain toward -18 dB and swaps model and gain in under a spin lock.
// The audio thread only ever tries that lock once per block: while the loader
// holds it, or while there is no model, the block passes untouched.

#include "engine/DSP.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace juce
{
class FileChooser;
}

class NamStage : public juce::Thread
{
public:
    /** Builds a model from a file. Called on the loader thread only, under the
        process-wide model-building mutex. May throw; must not return a model
        that is still in use elsewhere. */
    using ModelFactory = std::function<std::unique_ptr<nam::DSP> (const std::filesystem::path&)>;

    /** A slot that builds its models with the engine's load_model_file. Message thread. */
    NamStage();

    /** A slot that builds its models with the given factory (tests inject fakes). Message thread. */
    explicit NamStage (ModelFactory modelFactory);

    /** Stops the loader thread cooperatively and returns only once it has ended:
        the thread is never killed. A build that is under way finishes first; the
        rest of that load is abandoned. Then frees everything, the model last.
        Message thread. */
    ~NamStage() override;

    /** Stores the host's rate and block size, resizes the scratch blocks (allocates),
        starts the loader thread, and reloads the model file in the background when
        the rate differs from the one the model was reset with, or the block size is
        larger than the one it was reset with. The old model keeps playing meanwhile.
        The thread the host prepares on; never at the same time as process. */
    void prepare (double newSampleRate, int blockSize);

    /** Runs the model in place on one mono block. Leaves the block untouched when
        the loader holds the model lock, there is no model, or the block is longer
        than the prepared block size or the model's largest block. Never blocks,
        allocates or frees. Audio thread. */
    void process (float* samples, int numSamples) noexcept;

    /** Sets the slot's path and asks the loader thread to load it; returns at once.
        Requests made while a load runs are merged: the latest path is loaded next.
        A path that does not name an existing file (absolute on this platform) is
        shown as missing and not loaded. Any thread. */
    void requestLoad (const juce::String& path);

    /** The editor's label: "No amp loaded", the model file's name, or the name
        followed by "  (missing)" or "  (load failed)". Asks the file system.
        Message thread. */
    juce::String getDisplayName() const;

    /** Opens the asynchronous "Select a .nam model" dialog and requests the chosen
        file. Message thread. */
    void chooseFileAsync();

    /** Replaces the slot's child (type stateKey, property "path") in state. Any thread. */
    void saveState (juce::ValueTree& state) const;

    /** Reads the slot's child from state (or the older "NAM" child for "NAM_A", or
        the older "folder" and "file" properties) and requests its model. An empty
        path changes nothing; a missing file only sets the path. Any thread. */
    void restoreState (const juce::ValueTree& state);

    /** Full path of the slot's model file as shown and saved (set on request,
        not on success). Any thread. */
    juce::String getCurrentPath() const;

    /** Message of the last failed load; empty after a successful one. Any thread. */
    juce::String getLastError() const;

    /** Waits until no load is requested or running. Returns false when the time-out
        (in milliseconds) ran out first. Not on the loader thread. */
    bool waitUntilIdle (int timeoutMilliseconds) const;

    /** The process-wide mutex that lets only one model be built at a time, across
        every slot of every plug-in instance. */
    static std::mutex& getModelLoadMutex();

    /** Audio thread: when set the gain target is the model's normalising gain,
        otherwise unity. Nothing here clears it. */
    std::atomic<bool> applyNormGain { true };

    /** Written by the loader thread only; the editor reads them. */
    std::atomic<bool> modelLoaded { false };
    std::atomic<bool> loading { false };
    /** The current model's stated sample rate; -1 when its file states none. */
    std::atomic<double> modelSampleRate { -1.0 };
    /** The host rate the current model was reset for; -1 before any model. */
    std::atomic<double> loadedAtSampleRate { -1.0 };

    /** Name of the slot's child in the state tree. The owner sets it right after
        construction, before any other thread uses the slot. */
    juce::String stateKey { "NAM" };

protected:
    /** Guards model, normGain and modelMaxBlock. Protected so that a test can hold
        it the way the loader does during a swap. */
    juce::SpinLock modelLock;

private:
    void run() override;
    void loadModel (const juce::String& path);
    void startLoaderIfNeeded();
    void recordFailure (const juce::String& message);
    void finishPass();

    std::unique_ptr<nam::DSP> model;
    float normGain = 1.0f;
    int modelMaxBlock = 0;
    float currentGain = 1.0f;

    /** Block size the current model was reset with; written with loadedAtSampleRate,
        both under pathLock. */
    int loadedAtBlockSize = 0;

    std::atomic<bool> loadRequested { false };
    juce::WaitableEvent wakeEvent { false };

    juce::CriticalSection pathLock;
    juce::String currentPath;
    juce::String pendingPath;
    juce::String lastError;

    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<int> maxBlockSize { 4096 };

    std::unique_ptr<float[]> inputScratch;
    std::unique_ptr<float[]> outputScratch;
    int scratchSize = 0;

    std::unique_ptr<juce::FileChooser> chooser;

    ModelFactory factory;

    // Idle tracking for waitUntilIdle: busy is true from the loader's wake-up to
    // the end of its pass, and changes to false only under idleMutex.
    std::atomic<bool> busy { false };
    mutable std::mutex idleMutex;
    mutable std::condition_variable idleCondition;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NamStage)
};
