#pragma once

#include <atomic>

#if ! defined(_WIN32) && ! defined(__linux__)
 #include <semaphore>
#endif

/**
    An automatically resetting event for one waiting thread, which any other
    thread raises without taking a lock, allocating or waiting: raising it is
    safe on the audio thread.

    A raise while nobody waits is kept for the next wait; several raises before a
    wait count as one. The waiter only makes a system call to sleep, and a raise
    makes one only when the waiter is asleep (a futex wake on Linux, a semaphore
    release on Windows).
*/
class WakeEvent
{
public:
    WakeEvent();
    ~WakeEvent();

    /** Any thread, lock-free: raises the event and wakes the waiter if it sleeps. */
    void signal() noexcept;

    /** The one waiting thread: returns at once when the event is raised, else sleeps
        until it is raised or timeoutMs have passed. Lowers the event either way and
        returns whether it was raised. May return false early (an interrupted sleep):
        callers treat a return as "look again". */
    bool wait (int timeoutMs) noexcept;

private:
    static constexpr int lowered = 0;
    static constexpr int raised = 1;
    static constexpr int asleep = -1;   // lowered, and the waiter sleeps or is about to

    void sleep (int timeoutMs) noexcept;
    void wakeWaiter() noexcept;

    // Accessed only through std::atomic_ref, so that the futex can name its address.
    alignas (std::atomic_ref<int>::required_alignment) int state = lowered;

#if defined(_WIN32)
    void* semaphore = nullptr;   // a Win32 semaphore HANDLE
#elif ! defined(__linux__)
    std::counting_semaphore<> semaphore { 0 };
#endif

    WakeEvent (const WakeEvent&) = delete;
    WakeEvent& operator= (const WakeEvent&) = delete;
};
