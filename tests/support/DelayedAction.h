#pragma once

// An action that runs on a thread of its own after a delay, or as soon as the
// test asks for it; always before the object is gone. A test that must release
// something blocked (a build, the reader of a FIFO) releases it through one, so
// that code which waits for that thing makes the test fail after the delay
// instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk_test
{

class DelayedAction
{
public:
    DelayedAction (std::chrono::milliseconds delay, std::function<void()> action)
        : thread ([this, delay, action = std::move (action)] {
              {
                  std::unique_lock<std::mutex> lock (mutex);
                  condition.wait_for (lock, delay, [this] { return due; });
              }
              action();
          })
    {
    }

    ~DelayedAction() { runNow(); }

    /** Runs the action now, unless it already ran, and returns once it has. */
    void runNow()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            due = true;
        }
        condition.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool due = false;
    std::thread thread; // last: it starts once the members it uses exist
};

} // namespace zelk_test
