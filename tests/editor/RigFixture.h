#pragma once

// Shared set-up for the editor tests that act on a whole processor: the
// processor tests' fixture (a processor, a folder of the test's own, Linear
// model files the tests write themselves, the message pump), with that folder
// also used as the home folder, so presets land in it.

#include "tests/processor/ProcessorFixture.h"
#include "tests/support/ScopedHome.h"

#include <optional>
#include <string>

namespace rig_test
{

using zelk_test::deliverPendingMessages;
using zelk_test::idleTimeoutMs;

class RigFixture : public zelk_test::ProcessorFixture
{
protected:
    void beforeProcessor() override
    {
        std::filesystem::create_directories (dir / "home");
        home.emplace ((dir / "home").string());
        presetsFolder = juce::File (juce::String ((dir / "home" / ".config/Vornle/ZELK/Presets").string()));
    }

    void TearDown() override
    {
        ProcessorFixture::TearDown();
        home.reset();
    }

    juce::RangedAudioParameter& parameter (const char* id) const
    {
        auto* p = processor->apvts.getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        return *p;
    }

    /** Loads a file into a slot and waits for its loader. */
    static void load (NamStage& slot, const juce::String& path)
    {
        slot.requestLoad (path);
        ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
        ASSERT_TRUE (slot.modelLoaded.load()) << slot.getLastError();
    }

    juce::File presetsFolder;
    std::optional<zelk_test::ScopedHome> home;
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
