// The built ZELK.vst3 under a host's full load: one thread plays blocks while the
// message thread automates every parameter, loads models and restores states.
// The playing thread must not allocate, and the only lock the module takes on
// it for a block is JUCE's wrapper callback lock, which other threads hold only
// to flip a flag (suspendProcessing).

#include "tests/host/HostedFixture.h"

#include "tests/engine/AllocationCounter.h"
#include "tests/support/LinearModelFile.h"
#include "tests/support/TestFolder.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <thread>

namespace
{
//==============================================================================
// The mutexes that code inside the plug-in module locks on the counting thread
// (its JUCE and the C++ library lock through pthread_mutex_lock). A try-lock
// never waits and is not counted; nor are locks of the host's own code.
thread_local bool countingLocks = false;
std::atomic<std::uintptr_t> moduleStart { 0 }, moduleEnd { 0 };

struct LockRecord
{
    static constexpr int maxMutexes = 64;
    std::array<std::atomic<const void*>, maxMutexes> mutexes {};
    std::array<std::atomic<long>, maxMutexes> counts {};
    std::atomic<long> total { 0 };

    void note (const void* mutex) noexcept
    {
        ++total;
        for (int i = 0; i < maxMutexes; ++i)
        {
            const void* seen = mutexes[(size_t) i].load();
            if (seen == nullptr && mutexes[(size_t) i].compare_exchange_strong (seen, mutex))
                seen = mutex;
            if (seen == mutex)
            {
                ++counts[(size_t) i];
                return;
            }
        }
    }

    int distinct() const noexcept
    {
        int n = 0;
        for (const auto& m : mutexes)
            n += m.load() != nullptr ? 1 : 0;
        return n;
    }

    void clear() noexcept
    {
        for (int i = 0; i < maxMutexes; ++i)
        {
            mutexes[(size_t) i] = nullptr;
            counts[(size_t) i] = 0;
        }
        total = 0;
    }
};

LockRecord moduleLocks;

using MutexLock = int (*) (pthread_mutex_t*);
MutexLock nextMutexLock = nullptr;

/** Finds the address range of the loaded ZELK.so. */
int findModule (dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name == nullptr || ! juce::String (info->dlpi_name).endsWith ("/ZELK.so"))
        return 0;
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
        {
            const auto from = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            start = std::min<std::uintptr_t> (start, from);
            end = std::max<std::uintptr_t> (end, from + info->dlpi_phdr[i].p_memsz);
        }
    moduleStart = start;
    moduleEnd = end;
    return 1;
}
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (nextMutexLock == nullptr)
        nextMutexLock = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (countingLocks)
    {
        const auto caller = reinterpret_cast<std::uintptr_t> (__builtin_return_address (0));
        if (caller >= moduleStart.load() && caller < moduleEnd.load())
            moduleLocks.note (mutex);
    }
    return nextMutexLock (mutex);
}

namespace
{
constexpr double rate = 48000.0;
constexpr int loadTimeoutMs = 60000;

class HostedRealtimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Resolve the lock hook's target before any thread counts.
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock (&m);
        pthread_mutex_unlock (&m);
        zelk_test::makeFreshTestFolder (dir, "host-realtime");
    }

    void TearDown() override { dir.deleteRecursively(); }

    /** A state with the four slots holding Linear models of the given generation. */
    juce::XmlElement stateWithModels (juce::AudioPluginInstance& plugin, int generation) const
    {
        auto tree = zelk::hosting::getStateTree (plugin);
        EXPECT_NE (tree, nullptr);
        int n = 0;
        for (const auto* slot : { "NAM_A", "NAM_B", "COLOR_A", "COLOR_B" })
        {
            const auto file = zelk_test::writeLinearModel (dir, juce::String (slot) + "-" + juce::String (generation) + ".nam",
                                                           0.2f + 0.1f * (float) (n++) + 0.05f * (float) generation);
            if (auto* old = tree->getChildByName (slot))
                tree->removeChildElement (old, true);
            tree->createNewChildElement (slot)->setAttribute ("path", file.getFullPathName());
        }
        return *tree;
    }

    /** Plays blocks of the given sizes on a thread of its own until stopped,
        counting from startCounting on. What comes before is not counted: a new
        thread's first touch of the module's thread-local storage (glibc sets up
        its slot when JUCE's wrapper first applies a parameter change on it) and
        the host's first block (JUCE's hosting sizes its bus vectors) allocate
        once per thread. */
    class AudioThread
    {
    public:
        AudioThread (juce::AudioPluginInstance& p, int preparedSize)
            : plugin (p), sizes { preparedSize, preparedSize / 2, 7, juce::jmax (1, preparedSize - 1) },
              buffer (2, preparedSize)
        {
            thread = std::thread ([this] { run(); });
        }

        /** Message thread: hands every parameter a change for the uncounted blocks
            to apply, then starts counting with the next block. */
        void startCounting()
        {
            for (auto* p : plugin.getParameters())
                if (p != plugin.getBypassParameter())
                    p->setValue (p->getValue() < 0.5f ? 0.75f : 0.25f);
            while (played.load() < warmUpBlocks)
                zelk_test::runHostMessagesFor (5);
            zelk_test::runHostMessagesFor (20);
            startRequested = true;
            while (! counting.load())
                juce::Thread::sleep (1);
        }

        /** Stops the thread; returns the allocations it made while counting. */
        long stop()
        {
            stopping = true;
            thread.join();
            return allocations;
        }

        long blocks() const { return played.load(); }

    private:
        void run()
        {
            long n = 0;
            while (! startRequested.load() && ! stopping.load())
            {
                play (n++);
                played.store (n);
            }

            zelk_test::AllocationCounter counter;
            countingLocks = true;
            counting = true;
            const long first = n;
            while (! stopping.load())
            {
                play (n++);
                played.store (n - first);
            }
            countingLocks = false;
            allocations = counter.count();
        }

        void play (long n)
        {
            const int size = sizes[(size_t) (n % (long) sizes.size())];
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, size);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < size; ++i)
                    block.setSample (c, i, 0.3f * std::sin (0.05f * (float) (n * size + i)) + 0.01f * noise.nextFloat());
            plugin.processBlock (block, midi);
        }

        static constexpr long warmUpBlocks = 8;
        juce::AudioPluginInstance& plugin;
        const std::array<int, 4> sizes;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        juce::Random noise { 7 };
        std::atomic<bool> stopping { false }, startRequested { false }, counting { false };
        std::atomic<long> played { 0 };
        long allocations = 0;
        std::thread thread;
    };

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File dir;
};
} // namespace

TEST_F (HostedRealtimeTest, AudioThreadNeitherAllocatesNorLocksWhileTheHostChangesEverything)
{
    juce::String error;
    auto plugin = zelk::hosting::loadPlugin (zelk_test::builtZelkBundle(), rate, 1024, error);
    ASSERT_NE (plugin, nullptr) << error;
    auto* slots = zelk::hosting::getSlotStatusQuery (*plugin);
    ASSERT_NE (slots, nullptr);
    dl_iterate_phdr (findModule, nullptr);
    ASSERT_LT (moduleStart.load(), moduleEnd.load()) << "ZELK.so is not loaded";

    auto& parameters = plugin->getParameters();
    std::vector<juce::AudioProcessorParameter*> keptOn;
    for (auto* p : parameters)
        if (p->getName (64).endsWith (" On") && p->getName (64) != "Amp A On")
            keptOn.push_back (p); // Amp B, both Color stages, the spring and the tuner
    ASSERT_EQ (keptOn.size(), 5u);

    juce::Random random (1414);
    long busyBlocks = 0, quietBlocks = 0, allocations = 0;

    for (const int preparedSize : { 64, 256, 1024 })
    {
        SCOPED_TRACE ("prepared for " + std::to_string (preparedSize));
        plugin->prepareToPlay (rate, preparedSize);
        for (auto* on : keptOn)
            on->setValueNotifyingHost (1.0f);

        zelk::hosting::setStateTree (*plugin, stateWithModels (*plugin, 0));
        ASSERT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
        for (const auto* slot : { "NAM_A", "NAM_B", "COLOR_A", "COLOR_B" })
            ASSERT_EQ (slots->getSlotState (slot, nullptr, 0), ZelkSlotStatusQuery::loaded) << slot;
        const auto saved = zelk::hosting::getComponentState (*plugin);

        // Busy: automation of every parameter, model loads and state restores.
        {
            AudioThread audio (*plugin, preparedSize);
            audio.startCounting();
            for (int round = 0; round < 60 || audio.blocks() < 2000; ++round)
            {
                for (auto* p : parameters)
                    if (p != plugin->getBypassParameter())
                        p->setValue (random.nextFloat());
                for (auto* on : keptOn)
                    on->setValue (round % 6 == 5 ? 0.0f : 1.0f);

                if (round % 10 == 3)
                    zelk::hosting::setStateTree (*plugin, stateWithModels (*plugin, round));
                if (round % 10 == 8)
                    zelk::hosting::setComponentState (*plugin, saved);

                zelk_test::runHostMessagesFor (5);
            }
            allocations += audio.stop();
            busyBlocks += audio.blocks();
        }

        // Quiet: models load and states are restored, but the host sends no
        // automation, so nothing but the wrapper's own lock may be taken.
        for (auto* on : keptOn)
            on->setValue (1.0f);
        zelk_test::runHostMessagesFor (50);
        ASSERT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
        {
            AudioThread audio (*plugin, preparedSize);
            audio.startCounting();
            for (auto* on : keptOn)
                on->setValue (1.0f);
            zelk_test::runHostMessagesFor (50); // the last parameter changes arrive
            moduleLocks.clear();
            const long before = audio.blocks();
            for (int round = 0; round < 10; ++round)
            {
                zelk::hosting::setStateTree (*plugin, stateWithModels (*plugin, 100 + round));
                zelk_test::runHostMessagesFor (20);
            }
            const long after = audio.blocks();
            const int distinct = moduleLocks.distinct();
            const long locks = moduleLocks.total.load();
            allocations += audio.stop();
            quietBlocks += after - before;

            EXPECT_EQ (distinct, 1) << "mutexes the module locked on the audio thread";
            // One lock per block: within the blocks counted, give or take the
            // blocks in flight when the counts were read.
            EXPECT_GE (locks + 1, after - before);
            EXPECT_LE (locks, audio.blocks() - before + 1);
        }

        ASSERT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
        plugin->releaseResources();
    }

    EXPECT_GT (busyBlocks, 6000);
    EXPECT_GT (quietBlocks, 300);
    EXPECT_EQ (allocations, 0) << "allocations on the audio thread over " << busyBlocks + quietBlocks << " blocks";
}
