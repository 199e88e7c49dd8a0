#pragma once

// Shared set-up for the editor tests that act on a whole processor: a processor,
// a folder of the test's own (also used as the home folder, so presets land in
// it), Linear model files the tests write themselves, and the message pump.

#include "plugin/processor/LumbraRigAudioProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#if JUCE_LINUX
namespace juce
{
// JUCE's own message pump on Linux (what its dispatch loop calls).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce
#endif

namespace rig_test
{

constexpr int idleTimeoutMs = 30000;

/** Delivers every message already posted to the message thread (the calling thread). */
inline void deliverPendingMessages()
{
#if JUCE_LINUX
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
#endif
}

class RigFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path (ZELK_TEST_TMP_DIR) / info->test_suite_name() / info->name();
        std::filesystem::remove_all (dir);
        std::filesystem::create_directories (dir / "home");

        if (const char* previous = std::getenv ("HOME"))
            savedHome = previous;
        setenv ("HOME", (dir / "home").c_str(), 1);
        presetsFolder = juce::File (juce::String ((dir / "home" / ".config/Vornle/ZELK/Presets").string()));

        processor = std::make_unique<LumbraRigAudioProcessor>();
    }

    void TearDown() override
    {
        processor.reset();
        if (savedHome)
            setenv ("HOME", savedHome->c_str(), 1);
        else
            unsetenv ("HOME");
        std::error_code ignored;
        std::filesystem::remove_all (dir, ignored);
    }

    juce::RangedAudioParameter& parameter (const char* id) const
    {
        auto* p = processor->apvts.getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        return *p;
    }

    /** Writes a one-tap Linear model (its output is weight times its input). */
    juce::String writeModel (const std::string& name, float weight, int sampleRate = 48000) const
    {
        const auto path = dir / name;
        std::ofstream (path) << R"({"version":"0.5.4","architecture":"Linear",)"
                             << R"("config":{"receptive_field":1,"bias":false},"weights":[)" << weight
                             << R"(],"sample_rate":)" << sampleRate << "}";
        return juce::String (path.string());
    }

    /** Loads a file into a slot and waits for its loader. */
    static void load (NamStage& slot, const juce::String& path)
    {
        slot.requestLoad (path);
        ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
        ASSERT_TRUE (slot.modelLoaded.load()) << slot.getLastError();
    }

    std::filesystem::path dir;
    juce::File presetsFolder;
    std::optional<std::string> savedHome;
    std::unique_ptr<LumbraRigAudioProcessor> processor;
};

/** Counts the host gestures and value changes a processor reports, by parameter ID. */
struct GestureCounter : juce::AudioProcessorListener
{
    explicit GestureCounter (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~GestureCounter() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changed.addIfNotAlreadyThere (idOf (index)); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { begun.add (idOf (index)); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ended.add (idOf (index)); }

    juce::String idOf (int index) const
    {
        if (auto* p = dynamic_cast<juce::AudioProcessorParameterWithID*> (processor.getParameters()[index]))
            return p->paramID;
        return "#" + juce::String (index);
    }

    juce::AudioProcessor& processor;
    juce::StringArray changed, begun, ended;
};

} // namespace rig_test
