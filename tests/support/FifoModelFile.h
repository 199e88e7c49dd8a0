#pragma once

// A FIFO in place of a model file: a reader that opens it waits until a writer
// comes, and no one writes. It stands for a file on a share that stopped
// answering. POSIX only.

#include "engine/ModelFile.h"
#include "tests/support/DelayedAction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk_test
{

class FifoModelFile
{
public:
    /** Makes the FIFO (made tells whether that worked). Whatever reads it is
        let go once destroy() has destroyed its owner, or after ten seconds at
        the latest, so that code which waits for its read makes the test fail
        instead of hanging it. buildsRunning counts the reads that may still be
        under way. */
    FifoModelFile (const std::filesystem::path& where, std::function<int()> buildsRunning)
        : path (where),
          made (::mkfifo (where.c_str(), 0600) == 0),
          release (std::chrono::seconds (10), [this, running = std::move (buildsRunning)] {
              EXPECT_TRUE (releaseReaders ([&] { return destroyed.load() && running() == 0; }));
          })
    {
    }

    /** Lets the readers go at once, also when the test ended early. */
    ~FifoModelFile() { destroyed = true; }

    /** Destroys owner and returns how long that took. Then lets every reader of
        the FIFO go and waits until no read is under way. */
    template <typename Owner>
    std::chrono::steady_clock::duration destroy (std::unique_ptr<Owner>& owner)
    {
        const auto start = std::chrono::steady_clock::now();
        owner.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        destroyed = true;
        release.runNow();
        return took;
    }

    const std::filesystem::path path;
    const bool made;

private:
    /** Opens the FIFO for writing and closes it at once, so that a reader finds
        an empty file; again and again, since a reader may come later, until
        done() holds or 30 seconds have passed. Returns done(). */
    bool releaseReaders (const std::function<bool()>& done) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            // Fails at once (ENXIO) while no reader has the FIFO open.
            const int fd = ::open (path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close (fd);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    std::atomic<bool> destroyed { false };
    DelayedAction release; // last: its thread may run at once
};

/** The engine's message for a path it cannot read as input, taken from its load
    of a folder. */
inline std::string unreadableInputMessage (const std::filesystem::path& folder)
{
    try
    {
        nam::load_model_file (folder, false);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "a folder loaded as a model";
}

} // namespace zelk_test
