#include "plugin/stages/ModelBuild.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if JUCE_WINDOWS
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#elif JUCE_LINUX || JUCE_MAC
 #include <dlfcn.h>
#endif

namespace
{
// Build threads from their start until their last step. A plain atomic with
// constant initialisation and no destructor: an abandoned thread that ends
// while the process exits still finds it.
std::atomic<int> runningBuilds { 0 };

std::atomic<bool> modulePinned { false };
#if JUCE_LINUX || JUCE_MAC
void* pinnedModule = nullptr; // never closed
#endif

/** Keeps the module that holds this code (the plug-in, or the program that
    links it) loaded until the process ends. An abandoned build's thread runs
    this module's code when its blocked call returns, which may be after the
    host has closed its session and unloaded the module: then it would run
    unmapped code. Once per process; cheap after that. Never on the audio
    thread. */
void pinThisModule() noexcept
{
    if (modulePinned.exchange (true))
        return;

    // Any address inside the module names it.
    const void* const inside = &modulePinned;

   #if JUCE_WINDOWS
    HMODULE module = nullptr;
    (void) GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                               static_cast<LPCWSTR> (inside), &module);
   #elif JUCE_LINUX || JUCE_MAC
    // Opening the loaded module once more with RTLD_NODELETE marks it as never
    // to be unloaded. (In a program that links this code, the name is the
    // program's, which is never unloaded anyway.)
    Dl_info info {};
    if (dladdr (inside, &info) != 0 && info.dli_fname != nullptr)
        pinnedModule = dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
   #endif
}

std::filesystem::path toFileSystemPath (const juce::String& path)
{
   #if JUCE_WINDOWS
    return std::filesystem::path (path.toWideCharPointer());
   #else
    return std::filesystem::path (path.toStdString());
   #endif
}
} // namespace

/** Everything the build's thread touches, owned by both sides. */
struct ModelBuild::Shared
{
    Shared (const juce::String& pathToBuild, Factory factoryToUse) : path (pathToBuild), factory (std::move (factoryToUse)) {}

    const juce::String path;
    const Factory factory;
    std::atomic<bool> cancelled { false };

    std::mutex mutex;
    std::condition_variable endCondition;
    bool ended = false;     // under mutex
    bool abandoned = false; // under mutex
    Result result;          // under mutex; written once, when the build ends
};

ModelBuild::ModelBuild (const juce::String& path, Factory factory)
    : shared (std::make_shared<Shared> (path, std::move (factory)))
{
    runningBuilds.fetch_add (1);
    try
    {
        thread = std::thread (&ModelBuild::run, shared);
    }
    catch (...)
    {
        runningBuilds.fetch_sub (1);
        throw;
    }
}

ModelBuild::~ModelBuild()
{
    bool ended = false;
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        ended = shared->ended;
        shared->abandoned = ! ended;
    }

    if (ended)
    {
        // Only the last few steps of the thread are left.
        thread.join();
        return;
    }

    cancel();
    pinThisModule();
    thread.detach();
}

void ModelBuild::run (std::shared_ptr<Shared> shared)
{
    juce::Thread::setCurrentThreadName ("NAM-build");
    const bool builds = static_cast<bool> (shared->factory);

    Result result;
    try
    {
        const nam::CancelScope scope (shared->cancelled);
        result.fileFound = namesExistingFile (shared->path);
        if (result.fileFound && builds)
            result.model = shared->factory (toFileSystemPath (shared->path));
    }
    catch (...)
    {
        result.error = std::current_exception();
    }

    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->ended = true;
        if (! shared->abandoned)
            shared->result = std::move (result);
    }
    shared->endCondition.notify_all();

    // Abandoned: no one waits for the model (or the error) any more; it dies here.
    result = {};
    shared.reset();
    runningBuilds.fetch_sub (1);
}

bool ModelBuild::waitForEnd (int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> lock (shared->mutex);
    return shared->endCondition.wait_for (lock, std::chrono::milliseconds (std::max (0, timeoutMilliseconds)),
                                          [this] { return shared->ended; });
}

void ModelBuild::cancel() noexcept
{
    shared->cancelled.store (true);
}

ModelBuild::Result ModelBuild::takeResult()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return std::move (shared->result);
}

bool ModelBuild::namesExistingFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

int ModelBuild::countRunning() noexcept
{
    return runningBuilds.load();
}
