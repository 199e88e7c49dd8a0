#pragma once

// Delivering the messages posted to the message thread from a test that runs
// on it, without JUCE's dispatch loop.

#include <juce_events/juce_events.h>

#if JUCE_LINUX
namespace juce
{
// JUCE's own message pump on Linux (what its dispatch loop calls).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce
#endif

namespace zelk_test
{

/** Delivers every message already posted to the message thread (the calling thread). */
inline void deliverPendingMessages()
{
#if JUCE_LINUX
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
#endif
}

} // namespace zelk_test
