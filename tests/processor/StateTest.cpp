// The plug-in state: its bytes, what a restore changes, and what it refuses.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/StateReader.h"
#include "tests/support/FiniteAudio.h"
#include "tests/support/StateText.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace id = zelk::params::id;
using zelk_test::ProcessorFixture;
using zelk_test::stateChunk;

namespace
{
/** Some value other than the default for every parameter, in range and on its interval. */
float otherValue (juce::RangedAudioParameter& parameter)
{
    const auto& range = parameter.getNormalisableRange();
    const float current = parameter.convertFrom0to1 (parameter.getValue());
    const float candidate = range.snapToLegalValue (range.start + 0.37f * (range.end - range.start));
    return candidate != current ? candidate : range.end;
}

class StateTest : public ProcessorFixture
{
protected:
    std::vector<float> allValues (LumbraRigAudioProcessor& p) const
    {
        std::vector<float> values;
        for (const auto* parameterId : zelk::params::allIds)
            values.push_back (p.apvts.getRawParameterValue (parameterId)->load());
        return values;
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock bytes;
        processor->getStateInformation (bytes);
        return bytes;
    }
};
} // namespace

TEST_F (StateTest, SavedStateRestoresEveryParameterSlotPathAndWidthIntoAFreshProcessor)
{
    for (const auto* parameterId : zelk::params::allIds)
    {
        auto* parameter = processor->apvts.getParameter (parameterId);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (otherValue (*parameter)));
    }
    set (id::tunerOn, 0.0f); // keeps the analysis thread out of this test

    const auto namPath = writeLinear ("amp.nam", 0.5f);
    const auto colorPath = writeLinear ("color b.nam", 0.25f);
    processor->prepareToPlay (48000.0, 256);
    load (processor->namA, namPath);
    load (processor->colorB, colorPath);
    processor->setEditorWidth (912);

    const auto bytes = save();
    const auto expectedValues = allValues (*processor);

    LumbraRigAudioProcessor restored;
    const int revision = restored.stateRevision.load();
    restored.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_EQ (restored.stateRevision.load(), revision + 1);
    EXPECT_EQ (allValues (restored), expectedValues);
    EXPECT_EQ (restored.namA.getCurrentPath(), namPath);
    EXPECT_EQ (restored.colorB.getCurrentPath(), colorPath);
    EXPECT_EQ (restored.namB.getCurrentPath(), "");
    EXPECT_EQ (restored.colorA.getCurrentPath(), "");
    EXPECT_EQ (restored.getEditorWidth(), 912);

    // The restored processor saves the same tree again.
    juce::MemoryBlock again;
    restored.getStateInformation (again);
    EXPECT_EQ (again, bytes);

    for (auto* slot : { &restored.namA, &restored.colorB })
        EXPECT_TRUE (slot->waitUntilIdle (zelk_test::idleTimeoutMs));
}

TEST_F (StateTest, StateBytesAreMagicLengthSingleLineXmlAndATerminatingZero)
{
    processor->setEditorWidth (760);
    const auto bytes = save();
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getSize();

    ASSERT_GT (size, 9u);
    EXPECT_EQ (std::string (data, 4), "VC2!");
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (data + 4), static_cast<uint32_t> (size - 9));
    EXPECT_EQ (data[size - 1], 0);

    const std::string text (data + 8, size - 9);
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> <PARAMETERS )";
    EXPECT_EQ (text.substr (0, declaration.size()), declaration);
    EXPECT_EQ (text.find_first_of ("\r\n"), std::string::npos);
    EXPECT_NE (text.find (R"(uiW="760")"), std::string::npos);
    for (const auto* slot : { "<NAM_A path=\"\"/>", "<NAM_B path=\"\"/>", "<COLOR_A path=\"\"/>", "<COLOR_B path=\"\"/>" })
        EXPECT_NE (text.find (slot), std::string::npos) << slot;
    EXPECT_NE (text.find (R"(<PARAM id="main_out" value="0.0"/>)"), std::string::npos);
}

TEST_F (StateTest, UnreadableBytesChangeNothing)
{
    set (id::output, -6.0f);
    const auto good = save();
    const std::string goodXml (static_cast<const char*> (good.getData()) + 8, good.getSize() - 9);
    set (id::output, 3.0f);

    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'W';
    auto truncated = good;
    truncated.setSize (good.getSize() / 2);

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock (good.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "length word 0", stateChunk (goodXml, 0) },
        { "negative length word", stateChunk (goodXml, -5) },
        { "truncated", truncated },
        { "length cutting the XML", stateChunk (goodXml, static_cast<int> (goodXml.size() / 3)) },
        { "not XML", stateChunk ("garbage \x01\x02 not xml") },
        { "another root", stateChunk (R"(<SETTINGS><PARAM id="main_out" value="-6"/></SETTINGS>)") },
        { "random bytes", juce::MemoryBlock ("\x56\x43\x32\x21\xff\xff\x00\x10\xfe\x80", 10) },
    };

    for (const auto& c : cases)
    {
        processor->setStateInformation (c.bytes.getData(), static_cast<int> (c.bytes.getSize()));
        EXPECT_EQ (processor->stateRevision.load(), 0) << c.what;
        EXPECT_EQ (value (id::output), 3.0f) << c.what;
    }
    processor->setStateInformation (nullptr, 100);
    EXPECT_EQ (processor->stateRevision.load(), 0);

    processor->setStateInformation (good.getData(), static_cast<int> (good.getSize()));
    EXPECT_EQ (value (id::output), -6.0f) << "the same bytes, whole, are applied";
    EXPECT_EQ (processor->stateRevision.load(), 1);
}

TEST_F (StateTest, ALowerCaseRootIsAcceptedAndMissingParametersTakeTheirDefaults)
{
    set (id::output, 5.0f);
    set (id::springDecay, 0.2f);
    set (id::ampBOn, 1.0f);

    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?> <parameters uiW="800">)"
                            R"(<PARAM id="main_out" value="-12.5"/><PARAM id="namonb" value="1.0"/></parameters>)";
    const auto bytes = stateChunk (xml);
    processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_EQ (processor->stateRevision.load(), 1);
    EXPECT_EQ (value (id::output), -12.5f);
    EXPECT_EQ (value (id::ampBOn), 1.0f);
    EXPECT_EQ (value (id::springDecay), 0.6f) << "absent from the tree: back to its default";
    EXPECT_EQ (processor->getEditorWidth(), 800);

    // Saved again under the processor's own root name.
    const auto saved = save();
    EXPECT_EQ (std::string (static_cast<const char*> (saved.getData()) + 47, 12), "<PARAMETERS ");
}

TEST_F (StateTest, ASlotWithoutItsChildKeepsItsModelAndPath)
{
    const auto path = writeLinear ("b.nam", 0.5f);
    processor->prepareToPlay (48000.0, 256);
    load (processor->colorB, path);

    auto tree = processor->copyState();
    tree.removeChild (tree.getChildWithName ("COLOR_B"), nullptr);
    tree.getOrCreateChildWithName ("NAM_A", nullptr).setProperty ("path", "/no/such/model.nam", nullptr);
    processor->applyState (tree);

    EXPECT_EQ (processor->colorB.getCurrentPath(), path);
    EXPECT_TRUE (processor->colorB.modelLoaded.load());
    EXPECT_EQ (processor->namA.getCurrentPath(), "/no/such/model.nam") << "a missing file keeps its path";
    EXPECT_EQ (processor->stateRevision.load(), 1);

    processor->applyState (juce::ValueTree());
    EXPECT_EQ (processor->stateRevision.load(), 1) << "an invalid tree is ignored";
}

TEST_F (StateTest, RestoredTunerSwitchActsAtOnceWithoutTheMessageThread)
{
    processor->prepareToPlay (48000.0, 256);
    ASSERT_FALSE (processor->tuner.isEnabled());

    auto tree = processor->copyState();
    for (auto child : tree)
        if (child.getProperty ("id") == juce::var (id::tunerOn))
            child.setProperty ("value", 1.0f, nullptr);

    auto xml = tree.createXml();
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (*xml, bytes);
    processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_TRUE (processor->tuner.isEnabled());
    EXPECT_TRUE (processor->tuner.isAnalysisRunning());
    processor->releaseResources();
}

TEST_F (StateTest, StateCanBeReadOnAnotherThreadWhileTheEditorWidthAndStateChange)
{
    processor->prepareToPlay (48000.0, 256);
    const auto tree = processor->copyState();

    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 };
    std::thread host ([&]
    {
        while (! stop.load())
        {
            juce::MemoryBlock bytes;
            processor->getStateInformation (bytes);
            if (bytes.getSize() > 9)
                reads.fetch_add (1);
        }
    });

    for (int i = 0; i < 200 || reads.load() < 20; ++i)
    {
        processor->setEditorWidth (608 + i);
        if (i % 10 == 0)
            processor->applyState (tree);
    }

    stop.store (true);
    host.join();
    EXPECT_GE (reads.load(), 20);
}

TEST_F (StateTest, TextTooDeepTooLargeOrBeyondWhatAStateHoldsIsRefusedAndChangesNothing)
{
    set (id::output, 3.0f);

    const struct
    {
        const char* what;
        std::string text;
    } refused[] = {
        { "200 000 levels deep", zelk_test::nestedState (200000) },
        { "one level too deep", zelk_test::nestedState (StateReader::maxDepth + 1) },
        { "one byte too large", zelk_test::paddedState (StateReader::maxTextBytes + 1) },
        { "a DTD entity that holds elements",
          R"(<!DOCTYPE PARAMETERS [<!ENTITY e "<a><a/></a>">]><PARAMETERS>&e;<PARAM id="main_out" value="-6"/></PARAMETERS>)" },
        { "a reference that runs over tags", R"(<PARAMETERS><a>&x</a><PARAM id="main_out" value="-6"/>;</PARAMETERS>)" },
        { "a processing instruction before text, which JUCE's parser goes round forever",
          R"(<PARAMETERS><PARAM id="main_out" value="-6"/><?pi?>text</PARAMETERS>)" },
    };

    for (const auto& c : refused)
    {
        const auto bytes = stateChunk (c.text);
        processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
        EXPECT_EQ (processor->stateRevision.load(), 0) << c.what;
        EXPECT_EQ (value (id::output), 3.0f) << c.what;
    }

    // Just within the bounds, a state loads.
    int revision = 0;
    for (const auto& text : { zelk_test::nestedState (StateReader::maxDepth), zelk_test::paddedState (StateReader::maxTextBytes) })
    {
        set (id::output, 3.0f);
        const auto bytes = stateChunk (text);
        processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
        EXPECT_EQ (processor->stateRevision.load(), ++revision) << text.size() << " bytes";
        EXPECT_EQ (value (id::output), -6.0f) << text.size() << " bytes";
    }
}

TEST_F (StateTest, StoredValuesThatAreNoFiniteNumberLeaveTheirParametersAtTheirDefaults)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    enum Expected { theDefault, top, bottom };

    const struct
    {
        const char* text; // null: no "value" at all
        Expected expected;
        std::optional<double> number; // the same value as a number in the tree
    } cases[] = {
        { "nan", theDefault, nan },     { "inf", theDefault, inf },      { "-inf", theDefault, -inf },
        { "1e30", top, 1e30 },          { "-1e30", bottom, -1e30 },      { "abc", theDefault, {} },
        { "", theDefault, {} },         { nullptr, theDefault, {} },
    };

    processor->prepareToPlay (48000.0, 256);

    for (const auto& c : cases)
    {
        for (const bool asNumber : { false, true })
        {
            if (asNumber && ! c.number)
                continue;
            const auto what = juce::String (c.text == nullptr ? "no value" : c.text).quoted() + (asNumber ? " as a number" : " as text");

            for (auto* parameter : processor->getParameters())
                if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                    ranged->setValueNotifyingHost (ranged->convertTo0to1 (otherValue (*ranged)));

            auto tree = processor->copyState();
            for (auto child : tree)
            {
                if (! child.hasType ("PARAM"))
                    continue;
                if (c.text == nullptr)
                    child.removeProperty ("value", nullptr);
                else
                    child.setProperty ("value", asNumber ? juce::var (*c.number) : juce::var (c.text), nullptr);
            }

            if (asNumber)
            {
                processor->applyState (tree);
            }
            else
            {
                juce::MemoryBlock bytes;
                juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), bytes);
                processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
            }

            for (auto* parameter : processor->getParameters())
            {
                const float normalised = parameter->getValue();
                const auto name = what + ", " + parameter->getName (64);
                ASSERT_TRUE (std::isfinite (normalised)) << name;
                EXPECT_GE (normalised, 0.0f) << name;
                EXPECT_LE (normalised, 1.0f) << name;
                const float expected = c.expected == top ? 1.0f : c.expected == bottom ? 0.0f : parameter->getDefaultValue();
                EXPECT_FLOAT_EQ (normalised, expected) << name;
            }

            EXPECT_TRUE (zelk_test::processesFiniteAudio (*processor, 2, 256)) << what;
        }
    }
    processor->releaseResources();
}
