// The tuner with its own thread: start and stop, the audio side feeding while the
// thread analyses, and the snapshot's sequence lock under load. Run under
// ThreadSanitizer as part of the test script.

#include "plugin/stages/TunerStage.h"
#include "tests/tuner/TunerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

using namespace tunertest;
using namespace std::chrono_literals;

namespace
{
/** Exposes the publishing side, to drive the sequence lock directly. */
struct PublishingTuner : TunerStage
{
    using TunerStage::publishSnapshot;
    using TunerStage::getSnapshotSequence;
};

/** The names the OS holds for this process's threads. */
std::vector<std::string> osThreadNames()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (task.path() / "comm");
        std::string name;
        if (std::getline (comm, name))
            names.push_back (name);
    }
    return names;
}

bool osThreadNamed (const std::string& name)
{
    const auto names = osThreadNames();
    return std::find (names.begin(), names.end(), name) != names.end();
}

template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (2ms);
    }
    return true;
}

/** An audio thread: pushes a tone in blocks while the tuner is switched on,
    several times faster than real time. */
class Feeder
{
public:
    Feeder (TunerStage& stage, double hostRate, double hz)
        : worker ([this, &stage, hostRate, hz]
                  {
                      ToneSource source (hostRate);
                      source.setTone (hz, 0.5);
                      while (! stop.load())
                      {
                          if (stage.isEnabled())
                          {
                              source.fill (512);
                              const float* channels[] = { source.left.data(), source.right.data() };
                              stage.pushSamples (channels, 2, 512);
                              blocks.fetch_add (1);
                          }
                          std::this_thread::sleep_for (2ms);
                      }
                  })
    {
    }

    ~Feeder()
    {
        stop = true;
        worker.join();
    }

    std::atomic<int> blocks { 0 };

private:
    std::atomic<bool> stop { false };
    std::thread worker;
};
} // namespace

TEST (TunerThread, RunsOnlyWhilePreparedAndSwitchedOn)
{
    Params params;
    TunerStage stage;
    params.attachTo (stage);

    stage.setEnabled (true);   // switched on before the first prepare: no thread yet
    EXPECT_FALSE (stage.isAnalysisRunning());

    stage.prepare (44100.0, 512);
    EXPECT_TRUE (stage.isAnalysisRunning());

    // JUCE keeps the whole name; Linux keeps its first 15 characters.
    EXPECT_EQ (stage.getAnalysisThreadName(), juce::String ("ZELKTunerAnalyzer"));
    EXPECT_TRUE (eventually ([] { return osThreadNamed ("ZELKTunerAnalyz"); }));

    stage.release();   // stops the thread but stays switched on
    EXPECT_FALSE (stage.isAnalysisRunning());
    EXPECT_TRUE (stage.isEnabled());
    EXPECT_TRUE (eventually ([] { return ! osThreadNamed ("ZELKTunerAnalyz"); }));

    stage.prepare (48000.0, 256);
    EXPECT_TRUE (stage.isAnalysisRunning());

    stage.setEnabled (false);
    EXPECT_FALSE (stage.isAnalysisRunning());
    EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});

    stage.prepare (48000.0, 256);   // switched off: prepare starts nothing
    EXPECT_FALSE (stage.isAnalysisRunning());

    stage.setEnabled (true);
    EXPECT_TRUE (stage.isAnalysisRunning());
    // The destructor stops the running thread.
}

TEST (TunerThread, StoppingWakesTheThreadAtOnce)
{
    // The idle thread sleeps on its data event for up to 50 ms; a stop that did
    // not wake it would keep the caller waiting for most of that.
    TunerStage stage;
    stage.prepare (44100.0, 512);
    std::vector<double> stopMs;
    for (int i = 0; i < 15; ++i)
    {
        stage.setEnabled (true);
        std::this_thread::sleep_for (5ms);
        const auto start = std::chrono::steady_clock::now();
        stage.setEnabled (false);
        stopMs.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        EXPECT_FALSE (stage.isAnalysisRunning());
    }
    std::sort (stopMs.begin(), stopMs.end());
    EXPECT_LT (stopMs[11], 20.0) << "three quarters of the stops took up to " << stopMs[11] << " ms";
}

TEST (TunerThread, AnalysesWhileTheAudioThreadPushes)
{
    Params params;
    TunerStage stage;
    params.attachTo (stage);
    stage.prepare (48000.0, 512);
    stage.setEnabled (true);

    TunerSnapshot reading;
    {
        Feeder feeder (stage, 48000.0, 440.0);
        EXPECT_TRUE (eventually ([&]
        {
            reading = stage.readSnapshot();
            return reading.valid && reading.note == 69 && std::abs (reading.cents) < 1.0f;
        })) << "last reading: note " << reading.note << " cents " << reading.cents;
        EXPECT_GT (feeder.blocks.load(), 0);
    }
    EXPECT_NEAR (reading.frequencyHz, 440.0f, 1.0f);

    stage.setEnabled (false);
    EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});
}

TEST (TunerThread, SnapshotReaderNeverSeesATornReading)
{
    // Every field of reading k is derived from k; a copy that mixes two readings
    // shows fields from different k.
    const auto make = [] (int k)
    {
        TunerSnapshot s;
        s.frequencyHz = (float) k;
        s.cents = (float) (k % 101 - 50);
        s.clarity = (float) (k % 7) / 7.0f;
        s.note = k;
        s.strobePhase = (float) (k % 3);
        s.driftHz = -(float) k;
        s.levelDb = (float) (k % 120) - 120.0f;
        s.valid = k % 2 == 1;
        s.inTune = k % 5 == 0;
        return s;
    };

    PublishingTuner stage;
    std::atomic<bool> stopWriting { false };
    std::atomic<int> published { 0 };
    std::thread writer ([&]
    {
        for (int k = 1; ! stopWriting.load (std::memory_order_relaxed); ++k)
        {
            stage.publishSnapshot (make (k));
            published.store (k, std::memory_order_relaxed);
            // A writer that never pauses would make every read fall back to the
            // previous reading; this one still publishes thousands per second.
            if (k % 4 == 0)
                std::this_thread::sleep_for (10us);
        }
    });

    int lastK = -1, distinct = 0;
    bool consistent = true, ordered = true;
    for (int reads = 0; reads < 100000 || published.load() < 1000; ++reads)
    {
        const auto s = stage.readSnapshot();
        const int k = s.note;
        if (k == -1)
        {
            consistent = consistent && s == TunerSnapshot {};
            continue;
        }
        consistent = consistent && s == make (k);
        ordered = ordered && k >= lastK;
        distinct += k != lastK ? 1 : 0;
        lastK = k;
    }
    stopWriting = true;
    writer.join();

    EXPECT_TRUE (consistent);
    EXPECT_TRUE (ordered);
    EXPECT_GT (distinct, 1);
    const int last = published.load();
    EXPECT_EQ (stage.readSnapshot(), make (last));
    EXPECT_EQ (stage.getSnapshotSequence(), 2u * (uint32_t) last);
}

TEST (TunerThread, SwitchingOnAndOffFromTwoThreadsWhileFed)
{
    // The message thread and a thread applying a saved state both switch the tuner
    // while the audio thread feeds it and the editor reads it.
    Params params;
    PublishingTuner stage;
    params.attachTo (stage);
    stage.prepare (44100.0, 512);

    {
        Feeder feeder (stage, 44100.0, 440.0);
        std::atomic<bool> stopReading { false };
        std::atomic<bool> readingsSane { true };
        std::thread reader ([&]
        {
            while (! stopReading.load())
            {
                const auto s = stage.readSnapshot();
                if (s.note != -1 && s.note != 69)
                    readingsSane = false;
                std::this_thread::sleep_for (1ms);
            }
        });

        const auto toggle = [&stage] (int times, std::chrono::milliseconds pause)
        {
            for (int i = 0; i < times; ++i)
            {
                stage.setEnabled (true);
                std::this_thread::sleep_for (pause);
                stage.setEnabled (false);
                std::this_thread::sleep_for (pause / 2);
            }
        };
        std::thread message (toggle, 25, 7ms);
        std::thread stateApplier (toggle, 15, 11ms);
        message.join();
        stateApplier.join();
        // The snapshot has one reader at a time: the test reads from here on.
        stopReading = true;
        reader.join();
        EXPECT_TRUE (readingsSane.load());

        stage.setEnabled (false);
        EXPECT_FALSE (stage.isAnalysisRunning());
        EXPECT_EQ (stage.getSnapshotSequence() % 2, 0u);
        EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});

        // Still sound after the storm: switched on, it reads the tone.
        stage.setEnabled (true);
        EXPECT_TRUE (eventually ([&]
        {
            const auto s = stage.readSnapshot();
            return s.valid && s.note == 69;
        }));
    }
    stage.setEnabled (false);
    EXPECT_EQ (stage.getSnapshotSequence() % 2, 0u);
}

namespace
{
/** Watches the snapshot's sequence counter from a thread of its own, looking every
    millisecond, and counts the arrivals of new readings. Readings that follow
    each other within burstMs arrive together, as the hops that one late wake
    finds waiting do, and count as one arrival: a display sees only the last. */
class ReadingWatcher
{
public:
    static constexpr double burstMs = 12.0;

    explicit ReadingWatcher (const PublishingTuner& stage)
        : worker ([this, &stage]
                  {
                      auto last = stage.getSnapshotSequence();
                      auto lastChange = std::chrono::steady_clock::now() - 1s;
                      while (! stop.load())
                      {
                          const auto sequence = stage.getSnapshotSequence();
                          if (sequence != last && sequence % 2 == 0)
                          {
                              const auto now = std::chrono::steady_clock::now();
                              if (std::chrono::duration<double, std::milli> (now - lastChange).count() > burstMs)
                                  arrivals.fetch_add (1);
                              readings.fetch_add ((int) (sequence - last) / 2);
                              last = sequence;
                              lastChange = now;
                          }
                          std::this_thread::sleep_for (1ms);
                      }
                  })
    {
    }

    ~ReadingWatcher()
    {
        stop = true;
        worker.join();
    }

    std::atomic<int> arrivals { 0 }, readings { 0 };

private:
    std::atomic<bool> stop { false };
    std::thread worker;
};
} // namespace

TEST (TunerThread, ReadingsArriveHopByHopAtRealTimePace)
{
    // 48 kHz in blocks of 256 frames, each block at its real time: a hop is complete
    // every 23.2 ms, so about 43 readings a second arrive, each on its own. A thread
    // that only looked every 50 ms would bring about 20 arrivals a second, of two
    // or three readings each. Once with a tone (the full analysis), once with
    // silence under a closed gate (a quick one).
    struct Case
    {
        const char* what;
        float amplitude, gateDb;
    };
    for (const auto& c : { Case { "tone", 0.5f, -90.0f }, Case { "silence under a closed gate", 0.0f, -60.0f } })
    {
        Params params;
        params.gate = c.gateDb;
        PublishingTuner stage;
        params.attachTo (stage);
        stage.prepare (48000.0, 256);
        stage.setEnabled (true);

        ToneSource source (48000.0);
        source.setTone (220.0, c.amplitude);
        constexpr int blockSize = 256;
        constexpr int blocks = 300; // 1.6 s
        const auto blockTime = std::chrono::duration<double> (blockSize / 48000.0);

        int arrivals = 0, readings = 0;
        double seconds = 0.0;
        {
            ReadingWatcher watcher (stage);
            const auto start = std::chrono::steady_clock::now();
            for (int b = 0; b < blocks; ++b)
            {
                std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (b * blockTime));
                source.fill (blockSize);
                const float* channels[] = { source.left.data(), source.right.data() };
                stage.pushSamples (channels, 2, blockSize);
            }
            std::this_thread::sleep_for (30ms);
            seconds = blocks * blockTime.count();
            arrivals = watcher.arrivals.load();
            readings = watcher.readings.load();
        }

        const double perSecond = arrivals / seconds;
        std::cout << c.what << ": " << perSecond << " arrivals of readings per second (" << arrivals << " arrivals, "
                  << readings << " readings in " << seconds << " s)\n";
        EXPECT_GT (perSecond, 35.0) << c.what;
        EXPECT_NEAR (readings / seconds, 11025.0 / 256.0, 2.0) << c.what << ": one reading per hop";
        stage.setEnabled (false);
    }
}

TEST (TunerThread, AReadingFollowsTheBlockThatCompletesAHopWithinAFewMs)
{
    // At 44100 Hz every 1024 host samples are exactly one hop. After pauses of
    // different lengths, the block that completes a hop is analysed at once, not at
    // the thread's next look on its own. Silence under a closed gate makes each
    // hop's analysis quick (no pitch detection), so the time measured is the wake's.
    Params params;
    params.gate = -60.0f;
    PublishingTuner stage;
    params.attachTo (stage);
    stage.prepare (44100.0, 1024);
    stage.setEnabled (true);

    ToneSource source (44100.0);
    source.setTone (330.0, 0.0);
    const std::chrono::milliseconds pauses[] = { 3ms, 9ms, 17ms, 26ms, 34ms, 41ms };

    std::vector<double> latencyMs;
    for (int round = 0; round < 24; ++round)
    {
        std::this_thread::sleep_for (pauses[round % 6]);
        const auto before = stage.getSnapshotSequence();
        source.fill (1024);
        const float* channels[] = { source.left.data(), source.right.data() };
        const auto pushed = std::chrono::steady_clock::now();
        stage.pushSamples (channels, 2, 1024);
        ASSERT_TRUE (eventually ([&] { return stage.getSnapshotSequence() == before + 2; }, 2s))
            << "one hop, one reading";
        EXPECT_FALSE (stage.readSnapshot().valid);
        latencyMs.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - pushed).count());
    }

    std::sort (latencyMs.begin(), latencyMs.end());
    std::cout << "reading after the block: median " << latencyMs[12] << " ms, slowest " << latencyMs.back() << " ms\n";
    EXPECT_LT (latencyMs[12], 8.0);
    EXPECT_LT (latencyMs[20], 20.0);
    stage.setEnabled (false);
}
