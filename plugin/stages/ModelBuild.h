#pragma once

// One build of a model from its file, on a thread of its own ("NAM-build").
//
// Opening and reading a file can block in the file system for as long as it
// likes (a FIFO that nobody writes to, a network share that stopped answering),
// and nothing can stop a thread inside such a call. So a slot's loader never
// makes that call itself: it starts a ModelBuild and waits for it. When it has
// to stop waiting (a newer request, or the slot is going away) it cancels the
// build and, if the build does not end soon, destroys the ModelBuild, which
// abandons it. The build's thread co-owns everything it reads or writes: the
// path, the factory, its cancel flag and its result. Once abandoned, it drops
// what its call returns, on its own thread, and ends; it never touches the
// slot. It does run the plug-in module's code until it ends, so the first
// abandoned build keeps the module loaded for the rest of the process: a host
// that unloads the module meanwhile must not pull the code from under it.

#include "engine/DSP.h"

#include <juce_core/juce_core.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

class ModelBuild
{
public:
    /** Builds a model from a file. Called on the build's own thread. May throw;
        must not return a model that is still in use elsewhere. May still run
        after its slot is gone, so it must not refer to the slot. */
    using Factory = std::function<std::unique_ptr<nam::DSP> (const std::filesystem::path&)>;

    /** What a build that ended leaves behind. */
    struct Result
    {
        /** False when the path named no existing file; nothing was built then. */
        bool fileFound = false;
        std::unique_ptr<nam::DSP> model;
        /** What the build threw, if anything (nam::LoadCancelled once cancelled). */
        std::exception_ptr error;
    };

    /** Starts the thread that looks whether path names an existing file and, if
        it does, calls a copy of factory with it under a nam::CancelScope of this
        build's own flag. Without a factory the thread only looks (its result
        then holds no model). Throws std::system_error when no thread can be
        started. */
    ModelBuild (const juce::String& path, Factory factory);

    /** Returns at once. A build that has ended is joined and its result, if not
        taken, is destroyed here. A build still under way is cancelled and
        abandoned: its thread destroys whatever its call returns and ends. As
        that thread runs this module's code whenever its call returns, the
        module is then kept loaded until the process ends. */
    ~ModelBuild();

    /** Waits up to timeoutMilliseconds for the build to end; true once it has. */
    bool waitForEnd (int timeoutMilliseconds);

    /** Sets the flag the engine polls while it builds: a build the engine can
        stop ends soon with nam::LoadCancelled. One blocked in the file system
        does not. */
    void cancel() noexcept;

    /** The build's result, once waitForEnd has returned true; taken only once. */
    Result takeResult();

    /** True when path names an existing file (not a folder). A path that is not
        absolute on this platform, such as a Windows path in a state saved there,
        counts as missing: it is never resolved against the working directory.
        Asks the file system. */
    static bool namesExistingFile (const juce::String& path);

    /** How many build threads (those that only look included) have not ended
        yet, abandoned ones included. */
    static int countRunning() noexcept;

private:
    struct Shared;
    static void run (std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (ModelBuild)
};
