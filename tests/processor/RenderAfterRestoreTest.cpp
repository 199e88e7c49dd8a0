// A host that opens a session and renders it at once: the restore returns once
// the model loads it started have ended, and an offline block waits for a load
// requested before it, so that the render plays the models from its first
// block. Both waits are bounded: a file system that stops answering holds a
// restore up for about 2 s, and nothing in real time ever waits. The status
// (label, query) and preparing never ask the file system.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"
#include "tests/support/HungFileSystem.h"
#include "tests/support/LinearModelFile.h"
#include "tests/support/ScopedHome.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace id = zelk::params::id;
using Clock = std::chrono::steady_clock;
using zelk_test::HungFileSystem;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int blocks = 40;

/** A model that takes a while to load, and whose every block differs from silence. */
std::string linearModelOf64Taps()
{
    return zelk_test::randomLinearModelText (64, 7);
}

/** A plucked-string-like input: decaying harmonics. */
juce::AudioBuffer<float> guitarInput()
{
    juce::AudioBuffer<float> input (2, blockSize * blocks);
    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        const double t = i / rate;
        const float s = static_cast<float> (0.3 * std::exp (-3.0 * t)
                                            * (std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t)
                                               + 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t)));
        input.setSample (0, i, s);
        input.setSample (1, i, s);
    }
    return input;
}

class RenderAfterRestoreTest : public zelk_test::ProcessorFixture
{
protected:
    /** State bytes as the plug-in saves them: amp A on with path in NAM_A (and
        the Color A slot's path), amp B and the spring off. */
    juce::MemoryBlock stateNaming (const juce::String& path, const juce::String& colorPath = {})
    {
        LumbraRigAudioProcessor source;
        set (source, id::ampAOn, 1.0f);
        set (source, id::ampBOn, 0.0f);
        set (source, id::springOn, 0.0f);
        juce::ValueTree tree = source.copyState();
        tree.getOrCreateChildWithName ("NAM_A", nullptr).setProperty ("path", path, nullptr);
        tree.getOrCreateChildWithName ("COLOR_A", nullptr).setProperty ("path", colorPath, nullptr);
        juce::MemoryBlock bytes;
        source.copyXmlToBinary (*tree.createXml(), bytes);
        return bytes;
    }

    /** Renders the input through p in blocks, at once; the output's blocks. */
    static std::vector<juce::AudioBuffer<float>> render (LumbraRigAudioProcessor& p, const juce::AudioBuffer<float>& input)
    {
        std::vector<juce::AudioBuffer<float>> out;
        juce::MidiBuffer midi;
        for (int b = 0; b < input.getNumSamples() / blockSize; ++b)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, input, c, b * blockSize, blockSize);
            p.processBlock (block, midi);
            out.push_back (std::move (block));
        }
        return out;
    }

    static bool silent (const juce::AudioBuffer<float>& block)
    {
        return block.getMagnitude (0, block.getNumSamples()) == 0.0f;
    }

    static bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (a.getSample (c, i) != b.getSample (c, i))
                    return false;
        return true;
    }

    /** The render of a processor restored to the state and left until its
        loads had settled: what every render of that state must give. */
    std::vector<juce::AudioBuffer<float>> settledRender (const juce::MemoryBlock& state, const juce::AudioBuffer<float>& input)
    {
        LumbraRigAudioProcessor p;
        p.prepareToPlay (rate, blockSize);
        p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        for (auto* slot : { &p.namA, &p.namB, &p.colorA, &p.colorB })
            EXPECT_TRUE (slot->waitUntilIdle (zelk_test::idleTimeoutMs));
        EXPECT_TRUE (p.namA.modelLoaded.load());
        return render (p, input);
    }

    juce::String writeModel (const std::string& name)
    {
        std::ofstream (dir / name) << linearModelOf64Taps();
        return juce::String ((dir / name).string());
    }
};

template <typename Work>
Clock::duration timeOf (Work&& work)
{
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
}
} // namespace

TEST_F (RenderAfterRestoreTest, AnOfflineRenderRightAfterARestorePlaysTheModelFromItsFirstBlock)
{
    const auto state = stateNaming (writeModel ("amp.nam"));
    const auto input = guitarInput();
    const auto expected = settledRender (state, input);
    ASSERT_FALSE (silent (expected.front()));

    // Several times over, as a host renders one session after another.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        SCOPED_TRACE (attempt);
        LumbraRigAudioProcessor p;
        p.setNonRealtime (true);
        p.prepareToPlay (rate, blockSize);
        p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        const auto out = render (p, input);

        int blocksWithoutTheModel = 0;
        for (size_t b = 0; b < out.size(); ++b)
            blocksWithoutTheModel += sameSamples (out[b], expected[b]) ? 0 : 1;
        EXPECT_EQ (blocksWithoutTheModel, 0);
    }
}

TEST_F (RenderAfterRestoreTest, AnOfflineBlockWaitsForALoadRequestedJustBeforeIt)
{
    const auto path = writeModel ("amp.nam");
    const auto expected = settledRender (stateNaming (path), guitarInput());

    // No restore: the slot is asked directly, as the window's loader does.
    processor->setNonRealtime (true);
    processor->prepareToPlay (rate, blockSize);
    const auto withoutModel = stateNaming ({});
    processor->setStateInformation (withoutModel.getData(), static_cast<int> (withoutModel.getSize()));
    processor->namA.requestLoad (path);
    const auto out = render (*processor, guitarInput());
    EXPECT_TRUE (sameSamples (out.front(), expected.front()));
}

TEST_F (RenderAfterRestoreTest, RestoringAStateOrPresetReturnsWithItsModelsLoaded)
{
    const auto path = writeModel ("amp.nam");
    const auto state = stateNaming (path);

    // In real time too: the audio thread does not wait, the restore does.
    processor->prepareToPlay (rate, blockSize);
    processor->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    EXPECT_FALSE (processor->namA.isLoadPending());
    EXPECT_TRUE (processor->namA.modelLoaded.load());
    EXPECT_EQ (processor->namA.getDisplayName(), "amp");

    // A preset names a second model; loading it returns with that one in.
    const zelk_test::ScopedHome home ((dir / "home").string());
    const auto presets = LumbraRigAudioProcessor::getPresetsFolder();
    ASSERT_TRUE (presets.createDirectory().wasOk());
    const auto second = writeModel ("second.nam");
    auto tree = processor->copyState();
    tree.getChildWithName ("NAM_A").setProperty ("path", second, nullptr);
    ASSERT_TRUE (tree.createXml()->writeTo (presets.getChildFile ("Second.zelk")));

    EXPECT_TRUE (processor->loadPreset ("Second"));
    EXPECT_FALSE (processor->namA.isLoadPending());
    EXPECT_EQ (processor->namA.getDisplayName(), "second");
}

//==============================================================================
// With the model's file on a file system that answers late, or not at all.

class RenderAfterRestoreHungTest : public RenderAfterRestoreTest
{
protected:
    void mount (HungFileSystem::BlockAt where, std::chrono::milliseconds releaseAfter)
    {
        fs.emplace (where, linearModelOf64Taps(), releaseAfter);
        if (! fs->unavailableReason().empty())
            GTEST_SKIP() << fs->unavailableReason();
    }

    juce::String hungPath() const { return juce::String (fs->filePath().string()); }

    /** For each point where the file system can hold the file: a prepared
        processor of its own, the file system mounted anew, and the point named
        in every failure. */
    template <typename Test>
    void atEachBlockingPoint (std::chrono::milliseconds releaseAfter, Test&& test)
    {
        for (const auto where : { HungFileSystem::BlockAt::lookup, HungFileSystem::BlockAt::read })
        {
            SCOPED_TRACE (where == HungFileSystem::BlockAt::lookup ? "at the look-up" : "at the read");
            processor = std::make_unique<LumbraRigAudioProcessor>();
            fs.reset();
            mount (where, releaseAfter);
            if (IsSkipped())
                return;
            processor->prepareToPlay (rate, blockSize);
            test();
        }
    }

    void TearDown() override
    {
        processor.reset();
        if (fs)
            fs->release();
        fs.reset();
        RenderAfterRestoreTest::TearDown();
    }

    std::optional<HungFileSystem> fs;
};

TEST_F (RenderAfterRestoreHungTest, ARestoreWaitsForASlowFileAndRendersWithIt)
{
    mount (HungFileSystem::BlockAt::read, std::chrono::milliseconds (700));
    processor->setNonRealtime (true);
    processor->prepareToPlay (rate, blockSize);
    const auto state = stateNaming (hungPath());

    const auto restore = timeOf ([&] { processor->setStateInformation (state.getData(), static_cast<int> (state.getSize())); });
    EXPECT_LT (restore, std::chrono::milliseconds (1900));
    EXPECT_TRUE (processor->namA.modelLoaded.load());

    const auto out = render (*processor, guitarInput());
    EXPECT_FALSE (silent (out.front()));
}

TEST_F (RenderAfterRestoreHungTest, ARestoreGivesUpOnAFileThatNeverAnswersAfterTwoSeconds)
{
    atEachBlockingPoint (std::chrono::seconds (30), [&] {
        // A second slot names a file that is not there: it shows as missing
        // whatever the other slot's file system does.
        const auto state = stateNaming (hungPath(), juce::String ((dir / "gone.nam").string()));

        const auto restore = timeOf ([&] { processor->setStateInformation (state.getData(), static_cast<int> (state.getSize())); });
        EXPECT_GE (restore, std::chrono::milliseconds (1900));
        EXPECT_LT (restore, std::chrono::milliseconds (2500));
        EXPECT_TRUE (processor->namA.isLoadPending()) << "the load goes on in the background";

        // Nothing else waits for that file system.
        EXPECT_LT (timeOf ([&] { processor->prepareToPlay (44100.0, 512); }), std::chrono::milliseconds (100));
        EXPECT_LT (timeOf ([&] { processor->prepareToPlay (rate, blockSize); }), std::chrono::milliseconds (100));

        void* object = nullptr;
        ASSERT_EQ (processor->queryIAudioProcessor (ZelkSlotStatusQuery::interfaceId, &object), 0);
        auto* query = static_cast<ZelkSlotStatusQuery*> (object);
        char message[256];
        int32_t stateColor = 0;
        EXPECT_LT (timeOf ([&] {
                       query->getSlotState ("NAM_A", message, sizeof (message));
                       stateColor = query->getSlotState ("COLOR_A", message, sizeof (message));
                   }),
                   std::chrono::milliseconds (100));
        EXPECT_EQ (stateColor, ZelkSlotStatusQuery::missing);

        juce::String label;
        EXPECT_LT (timeOf ([&] { label = processor->namA.getDisplayName(); }), std::chrono::milliseconds (100));
        EXPECT_EQ (label, "amp");
        EXPECT_EQ (processor->colorA.getDisplayName(), "gone  (missing)");

        // In real time a block never waits for the load.
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        EXPECT_LT (timeOf ([&] { processor->processBlock (block, midi); }), std::chrono::milliseconds (100));
    });
}

TEST_F (RenderAfterRestoreHungTest, AnOfflineRenderWaitsForAFileThatAnswersLate)
{
    // Later than the restore waits, sooner than an offline block does.
    mount (HungFileSystem::BlockAt::read, std::chrono::seconds (4));
    const auto state = stateNaming (hungPath());
    processor->setNonRealtime (true);
    processor->prepareToPlay (rate, blockSize);
    processor->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    EXPECT_FALSE (processor->namA.modelLoaded.load());

    const auto out = render (*processor, guitarInput());
    EXPECT_TRUE (processor->namA.modelLoaded.load());
    EXPECT_FALSE (silent (out.front())) << "the first block waited for the model";
}

//==============================================================================
// One slot's model is on a share that stopped answering (chosen in the window,
// say); the rest of the plug-in, and every other instance, goes on.

TEST_F (RenderAfterRestoreHungTest, ARestoreOrPresetWaitsOnlyForTheLoadsItRequested)
{
    // Held at the look-up: the stuck load waits before it would build, so
    // every other load here is quick.
    mount (HungFileSystem::BlockAt::lookup, std::chrono::seconds (30));
    if (IsSkipped())
        return;
    processor->prepareToPlay (rate, blockSize);
    processor->colorB.requestLoad (hungPath());
    ASSERT_TRUE (fs->waitUntilBlocked (std::chrono::seconds (10)));

    const auto restore = [this] (const juce::MemoryBlock& state)
    { return timeOf ([&] { processor->setStateInformation (state.getData(), static_cast<int> (state.getSize())); }); };

    // A state that names no model requests nothing, and waits for nothing.
    EXPECT_LT (restore (stateNaming ({})), std::chrono::milliseconds (1000));

    // One that names a local model returns with that model in, without
    // waiting for the stuck load till the bound.
    EXPECT_LT (restore (stateNaming (writeLinear ("amp.nam", 0.5f))), std::chrono::milliseconds (1500));
    EXPECT_TRUE (processor->namA.modelLoaded.load());
    EXPECT_EQ (processor->namA.getDisplayName(), "amp");

    // So does a preset.
    const zelk_test::ScopedHome home ((dir / "home").string());
    const auto presets = LumbraRigAudioProcessor::getPresetsFolder();
    ASSERT_TRUE (presets.createDirectory().wasOk());
    auto tree = processor->copyState();
    tree.getChildWithName ("NAM_A").setProperty ("path", writeLinear ("second.nam", 0.25f), nullptr);
    tree.getChildWithName ("COLOR_B").setProperty ("path", juce::String(), nullptr);
    ASSERT_TRUE (tree.createXml()->writeTo (presets.getChildFile ("Second.zelk")));
    bool loaded = false;
    EXPECT_LT (timeOf ([&] { loaded = processor->loadPreset ("Second"); }), std::chrono::milliseconds (1500));
    EXPECT_TRUE (loaded);
    EXPECT_EQ (processor->namA.getDisplayName(), "second");

    EXPECT_TRUE (processor->colorB.isLoadPending()) << "the stuck load goes on meanwhile";
}

TEST_F (RenderAfterRestoreHungTest, ABuildStuckInTheFileSystemHoldsUpNoOtherSlotForLong)
{
    atEachBlockingPoint (std::chrono::seconds (10), [&] {
        processor->colorB.requestLoad (hungPath());
        ASSERT_TRUE (fs->waitUntilBlocked (std::chrono::seconds (5)));

        // Another slot of the same processor is asked for a local model, and
        // another processor restores a session naming one: both play within
        // a few seconds.
        const auto deadline = Clock::now() + std::chrono::seconds (3);
        processor->namA.requestLoad (writeLinear ("amp.nam", 0.5f));

        LumbraRigAudioProcessor other;
        other.setNonRealtime (true);
        other.prepareToPlay (rate, blockSize);
        const auto state = stateNaming (writeLinear ("other.nam", 0.25f));
        other.setStateInformation (state.getData(), static_cast<int> (state.getSize()));

        for (auto* slot : { &processor->namA, &other.namA })
        {
            EXPECT_TRUE (slot->waitForLoads (deadline));
            EXPECT_TRUE (slot->modelLoaded.load());
        }
        EXPECT_TRUE (processor->colorB.isLoadPending()) << "the stuck load goes on meanwhile";

        // The other processor's offline render has the model from its first block.
        const auto out = render (other, guitarInput());
        EXPECT_FALSE (silent (out.front()));
        EXPECT_EQ (other.namA.getDisplayName(), "other");
    });
}

//==============================================================================
// The status describes the latest request, whatever the earlier ones left.

TEST_F (RenderAfterRestoreTest, TheSlotStatusDescribesTheLatestRestore)
{
    const auto good = writeModel ("good.nam");
    std::ofstream (dir / "broken.nam") << "this is no JSON";
    const auto broken = juce::String ((dir / "broken.nam").string());
    const auto gone = juce::String ((dir / "gone.nam").string());

    struct Case
    {
        const char* name;
        std::vector<juce::String> restores;
        int32_t status;
        const char* label;
    };
    const Case cases[] = {
        { "a file that is not JSON", { broken }, ZelkSlotStatusQuery::failed, "broken  (load failed)" },
        { "then a path that names no file", { broken, gone }, ZelkSlotStatusQuery::missing, "gone  (missing)" },
        { "then a Windows path", { broken, "C:\\Models\\old.nam" }, ZelkSlotStatusQuery::missing, "old  (missing)" },
        { "then a good file", { broken, good }, ZelkSlotStatusQuery::loaded, "good" },
        { "a good file, then no file", { good, gone }, ZelkSlotStatusQuery::missing, "gone  (missing)" },
        { "no file, then one that is not JSON", { gone, broken }, ZelkSlotStatusQuery::failed, "broken  (load failed)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumbraRigAudioProcessor p;
        p.prepareToPlay (rate, blockSize);
        for (const auto& path : c.restores)
        {
            const auto state = stateNaming (path);
            p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        }

        void* object = nullptr;
        ASSERT_EQ (p.queryIAudioProcessor (ZelkSlotStatusQuery::interfaceId, &object), 0);
        char message[256];
        const int32_t status = static_cast<ZelkSlotStatusQuery*> (object)->getSlotState ("NAM_A", message, sizeof (message));
        EXPECT_EQ (status, c.status);
        EXPECT_EQ (p.namA.getDisplayName(), c.label);
        EXPECT_EQ (p.namA.getLastError().isNotEmpty(), c.status == ZelkSlotStatusQuery::failed) << p.namA.getLastError();
        EXPECT_EQ (juce::String (message).isNotEmpty(), c.status == ZelkSlotStatusQuery::failed);
    }
}
