#pragma once

// Shared by the hosted tests that drive the built ZELK.vst3 from the message
// thread: where the bundle is, the message pump, and parameters by name.

#include "tools/ZelkHosting.h"
#include "tests/support/MessagePump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zelk_test
{

inline juce::File builtZelkBundle()
{
    // ZELK_BUILT_VST3_BINARY_DIR is <bundle>/Contents/<architecture>.
    return juce::File (ZELK_BUILT_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
}

/** Runs the message thread for a while (the host's and the plug-in's timers). */
inline void runHostMessagesFor (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
    {
        deliverPendingMessages();
        juce::Thread::sleep (2);
    }
}

/** The host's parameter of that display name (the first, for shared names). */
inline juce::AudioProcessorParameter* hostParameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

/** Threads of this process named "NAM-build": the slots' model builds, which
    run the plug-in module's code. */
inline int buildThreadsRunning()
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task", error))
    {
        std::string name;
        std::getline (std::ifstream (task.path() / "comm"), name);
        if (name == "NAM-build")
            ++count;
    }
    return count;
}

} // namespace zelk_test
