// The processor shell: identity, buses, start-up values, the tuner switch, the
// slot status interface, and a processBlock that never allocates.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"
#include "plugin/stages/ModelBuildTurn.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace id = zelk::params::id;
using zelk_test::ProcessorFixture;

//==============================================================================
// Counting replacements of the global allocation functions: while a trap is
// armed on a thread, every allocation and release that thread makes is counted.
namespace
{
// Because the flag is per thread, allocations that other threads make while a trap is armed leave
// the count unchanged.
thread_local bool trapArmed = false;
// Only the arming thread adds to the count and reads it back through AllocationTrap::calls(), so
// relaxed ordering is enough.
std::atomic<long> trappedCalls { 0 };

// This is noexcept because release calls it from the noexcept delete operators.
void noteCall() noexcept
{
    if (trapArmed)
        trappedCalls.fetch_add (1, std::memory_order_relaxed);
}

void* allocate (std::size_t size)
{
    noteCall();
    // malloc(0) may return null even on success, so a zero-size request asks for one byte. That
    // way a null result always means failure, and new throws rather than returning null.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    noteCall();
    const auto align = static_cast<std::size_t> (alignment);
    // std::aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded
    // up. For example, 10 bytes at alignment 64 gives (10 + 63) / 64 * 64 = 64, and 0 bytes is
    // treated as 1 and also becomes 64.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* p = std::aligned_alloc (align, rounded))
        return p;
    throw std::bad_alloc();
}

// Deleting null is not counted, since free on null does nothing.
void release (void* p) noexcept
{
    if (p != nullptr)
        noteCall();
    std::free (p);
}

/** Counts this thread's allocations and releases while alive. */
struct AllocationTrap
{
    // The counter is read before the flag is set, so calls() counts only what happens after this
    // trap was armed.
    AllocationTrap() : start (trappedCalls.load()) { trapArmed = true; }
    // Disarming clears the flag for the whole thread, so at most one trap should be alive per
    // thread at a time.
    ~AllocationTrap() { trapArmed = false; }
    // This is the number of counted allocations and releases since construction; zero means the
    // trapped code touched the heap neither way.
    long calls() const { return trappedCalls.load() - start; }
    long start;
};
} // namespace

// These replace the global operators for the whole test binary. Every allocation passes through
// allocate or allocateAligned, but it is counted only while a trap is armed on the calling thread.
void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
// The nothrow forms turn the bad_alloc from allocate into a null return.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
// Every delete form, plain, sized or aligned, goes to release, so a release on any of these paths
// is counted. Memory from aligned_alloc may be returned with free.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }

//==============================================================================
namespace
{
using ProcessorTest = ProcessorFixture;

// This builds a layout with exactly one input bus and one output bus, the shape that
// checkBusesLayoutSupported is asked about.
juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}
} // namespace

TEST_F (ProcessorTest, ReportsItsIdentityToTheHost)
{
    auto& p = *processor;
    EXPECT_EQ (p.getName(), "ZELK");
    EXPECT_EQ (p.getTailLengthSeconds(), 4.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_FALSE (p.supportsMPE());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getBusCount (true), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (p.getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (p.getParameters().size(), zelk::params::numParameters);
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());

    std::unique_ptr<juce::AudioProcessor> created (createPluginFilter());
    EXPECT_NE (dynamic_cast<LumbraRigAudioProcessor*> (created.get()), nullptr);
}

TEST_F (ProcessorTest, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    // Each case pairs an input set with an output set. Only mono to mono and stereo to stereo are
    // expected to pass; mismatched, multichannel and disabled buses are refused.
    const struct
    {
        Set in, out;
        bool accepted;
    } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), false },
    };

    // The streamed descriptions name the failing pair in the test output.
    for (const auto& c : cases)
        EXPECT_EQ (processor->checkBusesLayoutSupported (layoutOf (c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST_F (ProcessorTest, StartsWithTheBuiltInDefaultValues)
{
    // The "Default" start-up values, and the declared default of every parameter
    // they do not name, in each parameter's own range.
    const std::vector<std::pair<const char*, float>> startUp {
        { "namvola", 0.0f },         { "namvolb", 0.0f },          { "nampana", 0.0f },        { "nampanb", 1.0f },
        { "namona", 1.0f },          { "namonb", 0.0f },           { "ampa_fuzz_on", 0.0f },   { "ampa_fuzz_gate", -80.0f },
        { "ampa_fuzz_level", -19.1f }, { "ampa_fuzz_mix", 0.63f }, { "ampb_fuzz_on", 0.0f },   { "ampb_fuzz_gate", -80.0f },
        { "ampb_fuzz_level", -19.1f }, { "ampb_fuzz_mix", 0.63f }, { "ampa_pregate", -80.0f }, { "ampa_pregate_hard", 0.0f },
        { "ampa_gate_hard", 0.0f },  { "ampb_pregate", -80.0f },   { "ampb_pregate_hard", 0.0f }, { "ampb_gate_hard", 0.0f },
        { "springon", 0.0f },        { "mix", 0.33f },             { "decay", 0.6f },          { "dispersion", 0.5f },
        { "drive", 0.0f },           { "springgate", -80.0f },     { "tuner_on", 0.0f },       { "tuner_a4ref", 440.0f },
        { "tuner_transpose", 0.0f }, { "tuner_response", 500.0f }, { "tuner_instrument", 0.0f }, { "tuner_gate", -90.0f },
        { "tuner_notelabel", 0.0f }, { "tuner_mute", 0.0f },       { "main_out", 0.0f },
    };
    // The table must have one entry per parameter, so a newly added parameter fails here until its
    // start-up value is listed.
    ASSERT_EQ (startUp.size(), (size_t) processor->getParameters().size());

    for (const auto& [parameterId, expected] : startUp)
    {
        ASSERT_NE (processor->apvts.getParameter (parameterId), nullptr) << parameterId;
        EXPECT_NEAR (value (parameterId), expected, 1e-5f) << parameterId;
    }

    // A freshly made processor has not yet counted any state change.
    EXPECT_EQ (processor->stateRevision.load(), 0);
    EXPECT_FALSE (processor->tuner.isEnabled());
}

TEST_F (ProcessorTest, TunerSwitchedFromAnotherThreadStartsOnlyOnTheMessageThread)
{
    processor->prepareToPlay (48000.0, 256);

    // What the audio thread does on automation posts nothing: the processor's
    // timer carries the switch over on the message thread.
    const auto waitForTuner = [this] (bool on)
    {
        // This polls for at most 400 rounds of 5 ms, about 2 s, delivering pending messages each
        // round so the processor's timer can run.
        for (int i = 0; i < 400 && processor->tuner.isEnabled() != on; ++i)
        {
            zelk_test::deliverPendingMessages();
            juce::Thread::sleep (5);
        }
    };

    // A separate thread stands in for the audio thread. Joining it means the parameter write has
    // finished before the checks run.
    std::thread audio ([this] { set (id::tunerOn, 1.0f); });
    audio.join();
    EXPECT_FALSE (processor->tuner.isEnabled()) << "nothing starts before the message thread runs";

    waitForTuner (true);
    EXPECT_TRUE (processor->tuner.isEnabled());
    EXPECT_TRUE (processor->tuner.isAnalysisRunning());

    std::thread off ([this] { set (id::tunerOn, 0.0f); });
    off.join();
    waitForTuner (false);
    EXPECT_FALSE (processor->tuner.isEnabled());
    EXPECT_FALSE (processor->tuner.isAnalysisRunning());

    // A caller without the timer (a tool) carries it over itself.
    std::thread again ([this] { set (id::tunerOn, 1.0f); });
    again.join();
    // Without delivered messages, the switch is applied only through this direct call.
    processor->handlePendingControlChanges();
    EXPECT_TRUE (processor->tuner.isEnabled());
}

TEST_F (ProcessorTest, SlotStatusInterfaceReportsEachSlot)
{
    void* object = nullptr;
    // An unknown interface id gives a non-zero result and leaves the out pointer null.
    EXPECT_NE (processor->queryIAudioProcessor ("not the right id", &object), 0);
    EXPECT_EQ (object, nullptr);
    ASSERT_EQ (processor->queryIAudioProcessor (ZelkSlotStatusQuery::interfaceId, &object), 0);
    auto* query = static_cast<ZelkSlotStatusQuery*> (object);

    processor->prepareToPlay (48000.0, 256);
    processor->namA.requestLoad (writeLinear ("good.nam", 0.5f));
    const auto broken = juce::String ((dir / "broken.nam").string());
    // This file declares a receptive field of 2 but lists one weight, and the test expects its
    // load to fail.
    juce::File (broken).replaceWithText (R"({"version":"0.5.4","architecture":"Linear",)"
                                         R"("config":{"receptive_field":2,"bias":false},"weights":[0.5]})");
    processor->colorA.requestLoad (broken);
    processor->namB.requestLoad ("/no/such/file.nam");
    ASSERT_EQ (query->waitForIdleSlots (zelk_test::idleTimeoutMs), 1);

    char message[256];
    // Each state comes from a different path. A readable file reads loaded, a path naming no file
    // reads missing, a slot never asked reads empty, an unknown slot name reads unknownSlot, and
    // the broken file reads failed with its error copied into the buffer.
    EXPECT_EQ (query->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::loaded);
    EXPECT_EQ (query->getSlotState ("NAM_B", message, sizeof (message)), ZelkSlotStatusQuery::missing);
    EXPECT_EQ (query->getSlotState ("COLOR_B", message, sizeof (message)), ZelkSlotStatusQuery::empty);
    EXPECT_EQ (query->getSlotState ("NAM_C", message, sizeof (message)), ZelkSlotStatusQuery::unknownSlot);
    EXPECT_EQ (query->getSlotState ("COLOR_A", message, sizeof (message)), ZelkSlotStatusQuery::failed);
    EXPECT_EQ (juce::String (message), processor->colorA.getLastError());
    EXPECT_GT (std::strlen (message), 0u);

    // The buffer holds three characters and a terminator, so the failure message has to be cut to
    // fit.
    char tiny[4];
    EXPECT_EQ (query->getSlotState ("COLOR_A", tiny, sizeof (tiny)), ZelkSlotStatusQuery::failed);
    EXPECT_LT (std::strlen (tiny), sizeof (tiny)) << "the message is cut and terminated";
}

TEST_F (ProcessorTest, ProcessBlockNeverAllocatesOrReleasesMemory)
{
    // Everything on: both amps and Color stages with models, every gate, the
    // spring, the tuner feed, and ramps on levels, pans, mixes, mute and output.
    const auto amp = writeLinear ("amp.nam", 0.5f);
    const auto color = writeLinear ("color.nam", 0.25f);
    for (const auto& [parameterId, v] : std::initializer_list<std::pair<const char*, float>> {
             { id::ampBOn, 1.0f }, { id::colorAOn, 1.0f }, { id::colorBOn, 1.0f }, { id::springOn, 1.0f },
             { id::preGateA, -40.0f }, { id::preGateB, -40.0f }, { id::preGateAHard, 1.0f }, { id::colorAGate, -50.0f },
             { id::colorBGate, -50.0f }, { id::gateBHard, 1.0f }, { id::springGate, -60.0f }, { id::tunerOn, 1.0f } })
        set (parameterId, v);

    // Preparing comes after the parameter writes, and the pending-changes call applies the tuner
    // switch here because no timer message is delivered.
    processor->prepareToPlay (48000.0, 256);
    processor->handlePendingControlChanges();
    ASSERT_TRUE (processor->tuner.isEnabled());
    load (processor->namA, amp);
    load (processor->namB, amp);
    load (processor->colorA, color);
    load (processor->colorB, color);

    // Blocks up to 700 frames: those longer than prepared run in pieces.
    constexpr int longest = 700;
    // The buffer is allocated at its largest size before any trap. Later resizes keep its storage,
    // so the trapped call sees a buffer that was never reallocated.
    juce::AudioBuffer<float> buffer (2, longest);
    juce::MidiBuffer midi;
    // The fixed seed makes every run use the same inputs, lengths and parameter values.
    juce::Random random (3);

    for (int block = 0; block < 400; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < longest; ++i)
                buffer.setSample (c, i, (random.nextFloat() - 0.5f) * (block % 7 == 0 ? 0.0f : 0.8f));

        // Parameters change on blocks 10, 60, 110 and so on, starting ramps inside the trapped
        // calls. Mute alternates: block 10 gives 10 / 50 = 0, so it is on, and block 60 gives 1,
        // so it is off.
        if (block % 50 == 10)
        {
            set (id::ampAPan, random.nextFloat() * 2.0f - 1.0f);
            set (id::ampBLevel, -6.0f * random.nextFloat());
            set (id::colorAMix, 0.6f * random.nextFloat());
            set (id::springMix, random.nextFloat());
            set (id::tunerMute, (block / 50) % 2 == 0 ? 1.0f : 0.0f);
            set (id::output, -3.0f * random.nextFloat());
        }

        // The multiple-of-3 test comes first. Block 6 runs at 256, block 5 at 700 (longer than
        // prepared), and block 15 at 256. Every other block takes 1 to 256 frames at random.
        const int length = block % 3 == 0 ? 256 : block % 5 == 0 ? longest : 1 + random.nextInt (256);
        buffer.setSize (2, length, true, false, true);

        // The trap is armed only around processBlock, so the buffer fill, the resize and the
        // parameter writes above are not counted.
        const AllocationTrap trap;
        processor->processBlock (buffer, midi);
        ASSERT_EQ (trap.calls(), 0) << "block " << block;
        // The full length is restored so that the next fill covers all 700 frames.
        buffer.setSize (2, longest, true, false, true);
    }

    processor->releaseResources();
}

TEST_F (ProcessorTest, DestroyingWhileModelsLoadWaitsForTheLoaders)
{
    const auto path = writeLinear ("amp.nam", 0.5f);
    processor->prepareToPlay (48000.0, 256);
    // All four slots request the same file, so several loads may still be running when the
    // processor is destroyed.
    for (auto* slot : { &processor->namA, &processor->namB, &processor->colorA, &processor->colorB })
        slot->requestLoad (path);

    processor.reset(); // must neither hang nor leave a loader running on freed memory

    // No loader was killed holding the process-wide turn to build.
    ModelBuildTurn next;
    // Taking the turn succeeds only if no loader is still holding it after the destruction.
    EXPECT_TRUE (next.tryTake());
}
