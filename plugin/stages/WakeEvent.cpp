#include "plugin/stages/WakeEvent.h"

#if defined(_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
 #include <climits>
#elif defined(__linux__)
 #include <linux/futex.h>
 #include <sys/syscall.h>
 #include <time.h>
 #include <unistd.h>
#else
 #include <chrono>
#endif

// The waiter moves the state from lowered to asleep before it sleeps; a raise that
// finds it asleep wakes it. A raise between those two steps leaves the state at
// raised, and the futex sleep, which sleeps only while the state still reads
// asleep, returns at once. A semaphore cannot look at the state: a release that
// comes after the waiter's time-out stays counted and ends the next sleep early,
// which the waiter takes as a look at an empty event. Releases happen only when a
// raise finds the waiter asleep, at most once per sleep, so the count stays tiny.

WakeEvent::WakeEvent()
{
#if defined(_WIN32)
    semaphore = CreateSemaphoreW (nullptr, 0, LONG_MAX, nullptr);
#endif
}

WakeEvent::~WakeEvent()
{
#if defined(_WIN32)
    if (semaphore != nullptr)
        CloseHandle (semaphore);
#endif
}

void WakeEvent::signal() noexcept
{
    if (std::atomic_ref<int> (state).exchange (raised, std::memory_order_acq_rel) == asleep)
        wakeWaiter();
}

bool WakeEvent::wait (int timeoutMs) noexcept
{
    std::atomic_ref<int> s (state);
    int expected = lowered;
    if (s.compare_exchange_strong (expected, asleep, std::memory_order_acq_rel))
        sleep (timeoutMs < 0 ? 0 : timeoutMs);
    return s.exchange (lowered, std::memory_order_acq_rel) == raised;
}

#if defined(__linux__)

void WakeEvent::sleep (int timeoutMs) noexcept
{
    timespec relative {};
    relative.tv_sec = timeoutMs / 1000;
    relative.tv_nsec = (long) (timeoutMs % 1000) * 1000000L;
    // Returns at once when the state no longer reads asleep; otherwise on a wake, a
    // signal or the time-out.
    syscall (SYS_futex, &state, FUTEX_WAIT_PRIVATE, asleep, &relative, nullptr, 0);
}

void WakeEvent::wakeWaiter() noexcept
{
    syscall (SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#elif defined(_WIN32)

void WakeEvent::sleep (int timeoutMs) noexcept
{
    if (semaphore != nullptr)
        WaitForSingleObject (semaphore, (DWORD) timeoutMs);
    else
        Sleep ((DWORD) timeoutMs);
}

void WakeEvent::wakeWaiter() noexcept
{
    if (semaphore != nullptr)
        ReleaseSemaphore (semaphore, 1, nullptr);
}

#else

void WakeEvent::sleep (int timeoutMs) noexcept
{
    (void) semaphore.try_acquire_for (std::chrono::milliseconds (timeoutMs));
}

void WakeEvent::wakeWaiter() noexcept
{
    semaphore.release();
}

#endif
