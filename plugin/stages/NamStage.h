#pragma once

// One model slot: a neural model built from a ".nam" file, run in place on one
// mono signal.
//
// The slot is its own loader thread ("NAM-loader"). The thread has the model
// built through the engine on a thread of the build's own (ModelBuild), so that
// a file that never answers cannot hold it. It then warms the model up,
// measures its loudness and derives a normalising gain toward -18 dB. It hands
// model and gain to the audio thread through one atomic pointer; the audio
// thread takes it at the start of a block and hands the model it replaces back
// the same way, for the loader to destroy.
// The audio thread never waits: it always has the model it had before.
//
// A block longer than the model's largest runs through it in pieces. A model
// whose output turns non-finite is taken out for that block (the block is
// silent) and handed back to the loader, which clears its state and hands it in
// again, or builds it anew from its file as a load like any other; the slot
// stays silent until then.
//
// The slot's status (the label, the saved path, the hosting tools' query)
// always describes the latest request. Whether the file exists is learnt where
// the file system is touched anyway, on the build's own thread, and kept; while
// somebody reads the status, the loader has it looked at again about once a
// second, also on a thread of its own. So no status read, restore or prepare
// ever waits for the file system.

#include "engine/DSP.h"
#include "plugin/stages/ModelBuild.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    /** Builds a model from a file. Called on a build's own thread while the
        loader holds the process-wide turn to build (ModelBuildTurn). May throw;
        must not return a model that is still in use elsewhere. May outlive the
        slot (see ModelBuild), so it must not refer to the slot. */
    using ModelFactory = ModelBuild::Factory;

    /** A slot that builds its models with the engine's load_model_file. Message thread. */
    NamStage();

    /** A slot that builds its models with the given factory (tests inject fakes). Message thread. */
    explicit NamStage (ModelFactory modelFactory);

    /** Stops the loader thread cooperatively and returns only once it has ended:
        the thread is never killed. A build that does not stop when cancelled
        (one blocked in the file system) is abandoned to its own thread, which
        drops its model; so this returns within a fraction of a second. Then
        frees everything, the model last. Message thread. */
    ~NamStage() override;

    /** Stores the host's rate and block size, starts the loader thread and resets
        the playing model (its state cleared, warmed up, sized for the new block up
        to maxModelBlockSize). Reloads the model file in the background when the rate
        differs from the one the model was loaded for; the old model keeps playing
        meanwhile. A load under way ends sized for the latest rate and block size.
        The thread the host prepares on; never at the same time as process. */
    void prepare (double newSampleRate, int blockSize);

    /** Runs the model in place on one mono block of any length, in pieces no
        longer than the model's largest block. Leaves the block untouched while
        there is no model. A block in which the model's output is not finite comes
        out silent, and so does every block until the loader has cleared the model.
        Never blocks, allocates or frees. Audio thread. */
    void process (float* samples, int numSamples) noexcept;

    /** Sets the slot's path and asks the loader thread to load it; returns at once.
        Requests made while a load runs are merged: the latest path is loaded next,
        and the load under way is stopped. A path that does not name an existing
        file (absolute on this platform) is shown as missing once its build has
        looked (at once for a path that is not absolute) and loads nothing; the
        model plays on. Never asks the file system. Returns the request's
        number (see waitForRequest). Any thread. */
    uint64_t requestLoad (const juce::String& path);

    /** The editor's label: "No amp loaded", the model file's name, or the name
        followed by "  (missing)" or "  (load failed)", for the latest request.
        Never asks the file system. Message thread. */
    juce::String getDisplayName() const;

    /** True when the latest request's file was found missing, when it was
        requested or looked at since. Never asks the file system. Any thread. */
    bool isFileMissing() const;

    /** Opens the asynchronous "Select a .nam model" dialog and requests the chosen
        file. Message thread. */
    void chooseFileAsync();

    /** Replaces the slot's child (type stateKey, property "path") in state. Any thread. */
    void saveState (juce::ValueTree& state) const;

    /** Reads the slot's child from state (or the older "NAM" child for "NAM_A", or
        the older "folder" and "file" properties) and requests its model. An empty
        path changes nothing; a missing file is shown as missing, and the model
        plays on. Never asks the file system. Returns the number of the load
        request it made, 0 when it made none. Any thread. */
    uint64_t restoreState (const juce::ValueTree& state);

    /** Full path of the slot's model file as shown and saved (set on request,
        not on success). Any thread. */
    juce::String getCurrentPath() const;

    /** Message of the last failed load; empty after a successful one. Any thread. */
    juce::String getLastError() const;

    /** Waits until no load is requested or running and no model waits to be cleared
        or destroyed by the loader. Returns false when the time-out (in milliseconds)
        ran out first. Not on the loader thread. */
    bool waitUntilIdle (int timeoutMilliseconds) const;

    /** Waits until no load is requested or running: a model that loaded has then
        been handed to the audio thread, which plays it from its next block.
        Returns false when the deadline came first; the load goes on. Not on the
        loader thread. */
    bool waitForLoads (std::chrono::steady_clock::time_point deadline) const;

    /** Audio thread, only while the host renders offline (the thread may wait
        then): waits, until the deadline at most, for a load that is requested
        or running, so that an offline render plays the model asked for before
        it. A request whose wait once ran out is not waited for again: the
        render plays on without it. */
    void waitForLoadsWhileOffline (std::chrono::steady_clock::time_point deadline);

    /** True while a load is requested or running. Any thread. */
    bool isLoadPending() const noexcept;

    /** Waits until the load asked for by that request (a number requestLoad or
        restoreState returned) has ended, loaded, failed or found its file
        missing, or a newer request has replaced it; a model it loaded then
        plays from the audio thread's next block. Returns at once for 0; false
        when the deadline came first, and the load goes on. Not on the loader
        thread. */
    bool waitForRequest (uint64_t request, std::chrono::steady_clock::time_point deadline) const;

    /** Audio thread: when set the gain target is the model's normalising gain,
        otherwise unity. Nothing here clears it. */
    std::atomic<bool> applyNormGain { true };

    /** Written by the loader thread only; the editor reads them. loading is
        true from the moment the loader takes a request until its load ended. */
    std::atomic<bool> modelLoaded { false };
    std::atomic<bool> loading { false };
    /** The current model's stated sample rate; -1 when its file states none. */
    std::atomic<double> modelSampleRate { -1.0 };
    /** The host rate the current model was loaded for (written under the slot's
        path lock); -1 before any model. */
    std::atomic<double> loadedAtSampleRate { -1.0 };

    /** Name of the slot's child in the state tree. The owner sets it right after
        construction, before any other thread uses the slot. */
    juce::String stateKey { "NAM" };

    /** The largest block a model is sized for; longer host blocks run in pieces. */
    static constexpr int maxModelBlockSize = 4096;

private:
    /** A model with what the audio thread needs to play it. Owned by whichever
        side holds the pointer: the loader, the hand-over pointers, or the audio
        thread. */
    struct Installed
    {
        std::unique_ptr<nam::DSP> model;
        float normGain = 1.0f;
        int maxBlock = 0;
        /** Raised with every hand-over; the loader's count of the newest one. */
        uint64_t generation = 0;
        /** The request it was loaded for. */
        uint64_t request = 0;
        /** The file it was built from, to build it anew when a reset cannot clear it. */
        juce::String path;
        /** Set by the audio thread when the model's output was not finite. */
        bool needsClearing = false;
        Installed* nextHandedBack = nullptr;
    };

    /** Whether the latest request's file is known to exist. */
    enum class FileState
    {
        unknown,
        present,
        missing
    };

    /** How a load ended, for the status. */
    enum class Outcome
    {
        loaded,
        failed,
        missing,
        stopped // a newer request or the slot's end: nothing to report
    };

    void run() override;
    Outcome loadModel (const juce::String& path, uint64_t request, juce::String& error);
    void startLoaderIfNeeded();
    /** Records how the load for request ended, when that is still the latest request. */
    void settle (uint64_t request, Outcome outcome, const juce::String& error);
    void finishPass();
    /** Sets the path and queues a load of it under a new request; under pathLock. */
    void queueRequestLocked (const juce::String& path);
    /** Loader: takes the result of the last look at the file, and starts another
        when somebody reads the status and the last is a second old. */
    void lookAtFileIfWatched();
    bool isStatusWatched() const noexcept;
    void markStatusRead() const noexcept;

    /** Loader: makes entry the model the audio thread takes at its next block. */
    void handOver (std::unique_ptr<Installed> entry);
    /** Loader: destroys the models the audio thread handed back, and clears and
        hands in again the newest one when its output was not finite. */
    void collectHandedBack();
    void clearAndHandOver (std::unique_ptr<Installed> entry);
    /** Loader: queues a build of the model's file anew, unless a newer request waits. */
    void queueRebuild (const Installed& entry);
    /** Audio thread (or prepare): makes a model the loader handed over the active one. */
    void takeIncoming() noexcept;
    /** Audio thread: gives a model back to the loader without waiting. */
    void handBack (Installed* entry) noexcept;
    bool loaderHasWork() const noexcept;
    bool hasRequestEnded (uint64_t request) const noexcept;

    // Audio thread only (and prepare and the destructor, which never run with it).
    Installed* active = nullptr;
    bool silentUntilCleared = false;
    float currentGain = 1.0f;

    std::atomic<Installed*> incoming { nullptr };   // loader -> audio thread
    std::atomic<Installed*> handedBack { nullptr }; // audio thread -> loader, a list
    uint64_t handedOverGeneration = 0;              // loader only

    /** Set to make the engine stop the load under way (a newer request, or the
        slot is going away); polled by the engine and by the measurement. */
    std::atomic<bool> cancelLoad { false };

    /** True under pathLock from the start of a load until it ends or commits to
        the rate and block size it was sized for. */
    bool loadInFlight = false;

    std::atomic<bool> loadRequested { false };
    juce::WaitableEvent wakeEvent { false };

    juce::CriticalSection pathLock;
    juce::String currentPath;
    juce::String pendingPath;
    juce::String lastError;        // of the latest request
    FileState fileState = FileState::unknown; // of the latest request's file
    uint64_t latestRequest = 0;    // raised by every request
    uint64_t pendingRequest = 0;   // the request pendingPath is loaded for
    std::atomic<uint64_t> latestRequestSeen { 0 }; // latestRequest, readable without the lock
    std::atomic<uint64_t> lastEndedRequest { 0 };  // the newest request whose load ended

    // Audio thread only: the request whose offline wait ran out.
    uint64_t offlineWaitGivenUp = 0;

    // Loader only: the look at the file under way, for which request.
    std::unique_ptr<ModelBuild> fileCheck;
    uint64_t fileCheckRequest = 0;
    juce::uint32 lastFileCheckMs = 0;
    mutable std::atomic<juce::uint32> statusReadMs { 0 };

    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<int> maxBlockSize { 4096 };

    std::unique_ptr<float[]> inputScratch;
    std::unique_ptr<float[]> outputScratch;

    std::unique_ptr<juce::FileChooser> chooser;

    ModelFactory factory;

    // Idle tracking for waitUntilIdle: busy is true from the loader's wake-up to
    // the end of its pass, and changes to false only under idleMutex.
    std::atomic<bool> busy { false };
    mutable std::mutex idleMutex;
    mutable std::condition_variable idleCondition;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NamStage)
};
