// The tuner thread's wake: raised without a lock by the audio thread, waited on
// with a time-out by the analysis thread. Run under ThreadSanitizer as part of
// the test script.

#include "plugin/stages/WakeEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
double msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST (WakeEvent, KeepsARaiseForTheNextWaitAndCountsSeveralAsOne)
{
    WakeEvent event;

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (event.wait (20)) << "never raised";
    EXPECT_GE (msSince (start), 15.0) << "a wait without a raise sleeps until its time-out";

    event.signal();
    event.signal();
    event.signal();
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE (event.wait (1000)) << "raised before the wait";
    EXPECT_LT (msSince (start), 100.0);

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE (event.wait (20)) << "three raises, one wake";
    EXPECT_GE (msSince (start), 15.0);
}

TEST (WakeEvent, ARaiseWakesASleepingWaiterAtOnceAndNoneIsLost)
{
    // A waiter that sleeps up to a second at a time; every raise from the other
    // thread must end its sleep promptly, never waiting for the time-out.
    WakeEvent event;
    std::atomic<int> raisedCount { 0 }, wokenCount { 0 };
    std::atomic<bool> stop { false };
    std::vector<double> slowest;

    std::thread waiter ([&]
    {
        while (! stop.load())
            if (event.wait (1000))
                wokenCount.fetch_add (1);
    });

    for (int round = 0; round < 60; ++round)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (round % 2 == 0 ? 300 : 3000));
        const int before = wokenCount.load();
        const auto start = std::chrono::steady_clock::now();
        event.signal();
        raisedCount.fetch_add (1);
        while (wokenCount.load() == before && msSince (start) < 2000.0)
            std::this_thread::yield();
        slowest.push_back (msSince (start));
    }
    stop = true;
    event.signal();
    waiter.join();

    std::sort (slowest.begin(), slowest.end());
    EXPECT_GE (wokenCount.load(), raisedCount.load()) << "every raise woke the waiter";
    EXPECT_LT (slowest[30], 5.0) << "median wake-up";
    EXPECT_LT (slowest.back(), 500.0) << "a raise that only the time-out noticed";
}
