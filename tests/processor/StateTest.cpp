// The plug-in state: its bytes, what a restore changes, and what it refuses.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/StateBuilder.h"
#include "plugin/processor/StateReader.h"
#include "tests/fuzz/StateFuzzInput.h"
#include "tests/support/CallCost.h"
#include "tests/support/FiniteAudio.h"
#include "tests/support/ScopedHome.h"
#include "tests/support/StateText.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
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
    // Picks the value 37% of the way from the range's start to its end, snapped to the range's
    // interval; if that equals the current value, the range's end is used instead. For a range
    // from -12 to 12, that is -12 + 0.37 × 24 = -3.12 before snapping. The result differs from the
    // current value, which is the default only while the parameter is unchanged.
    const auto& range = parameter.getNormalisableRange();
    const float current = parameter.convertFrom0to1 (parameter.getValue());
    const float candidate = range.snapToLegalValue (range.start + 0.37f * (range.end - range.start));
    return candidate != current ? candidate : range.end;
}

// Adds helpers for saving, restoring and comparing processors, so each test can check a full round
// trip of the state.
class StateTest : public ProcessorFixture
{
protected:
    // Raw values in the order of zelk::params::allIds, so two processors compare parameter by
    // parameter.
    std::vector<float> allValues (LumbraRigAudioProcessor& p) const
    {
        std::vector<float> values;
        for (const auto* parameterId : zelk::params::allIds)
            values.push_back (p.apvts.getRawParameterValue (parameterId)->load());
        return values;
    }

    // Saves the fixture's own processor.
    juce::MemoryBlock save() { return save (*processor); }

    // Fills a fresh block through getStateInformation, as a host would ask for it.
    static juce::MemoryBlock save (LumbraRigAudioProcessor& p)
    {
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return bytes;
    }

    // Hands over the bytes as a host would, with the size cast to the int that setStateInformation
    // takes.
    static void restore (LumbraRigAudioProcessor& p, const juce::MemoryBlock& bytes)
    {
        p.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
    }

    /** The processor's text of its state, without the header. */
    static std::string savedText (const juce::MemoryBlock& bytes)
    {
        // Skips the eight header bytes (the magic and the length word) and drops the terminating
        // zero, so a block of 109 bytes gives its 100 bytes of text. Nine bytes or fewer give an
        // empty string.
        return bytes.getSize() > 9 ? std::string (static_cast<const char*> (bytes.getData()) + 8, bytes.getSize() - 9) : "";
    }

    /** Checks that the processor's saved state is accepted and reads back as
        itself: restored into a fresh processor, it gives the same parameter
        values, slot paths and width, and saves the same bytes. */
    void expectSavedStateReadsBackAsItself (const juce::String& what)
    {
        // The saved bytes must pass the reader before anything else is compared, since a state the
        // reader refuses would change nothing when it is restored.
        const auto saved = save();
        const auto read = StateReader::readChunk (saved.getData(), saved.getSize());
        ASSERT_NE (read.xml, nullptr) << what << ": the saved state is refused: " << read.error;

        LumbraRigAudioProcessor fresh;
        restore (fresh, saved);
        // Revision 1 in a fresh processor means this one restore was applied.
        EXPECT_EQ (fresh.stateRevision.load(), 1) << what;
        EXPECT_EQ (allValues (fresh), allValues (*processor)) << what;
        // Compares the path held by each of the four slots, naming the slot by its stateKey on
        // failure.
        for (const auto& [a, b] : { std::pair (&fresh.namA, &processor->namA), std::pair (&fresh.namB, &processor->namB),
                                    std::pair (&fresh.colorA, &processor->colorA), std::pair (&fresh.colorB, &processor->colorB) })
            EXPECT_EQ (a->getCurrentPath(), b->getCurrentPath()) << what << ", " << a->stateKey;
        EXPECT_EQ (fresh.getEditorWidth(), processor->getEditorWidth()) << what;
        // Saving the restored copy must give the same bytes, so a second save and restore changes
        // nothing further.
        EXPECT_TRUE (save (fresh) == saved) << what << ": saved differently after a restore";
    }
};
} // namespace

// Every parameter is moved off its default, two slots are loaded and the width is changed. A fresh
// processor restored from the saved bytes must take on each of these and save the same bytes back.
TEST_F (StateTest, SavedStateRestoresEveryParameterSlotPathAndWidthIntoAFreshProcessor)
{
    // Each parameter goes to a value other than its current default, so any parameter the restore
    // left at its default would show.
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
    // A width other than the processor's own, so the restored width is known to come from the
    // state.
    processor->setEditorWidth (912);

    const auto bytes = save();
    const auto expectedValues = allValues (*processor);

    LumbraRigAudioProcessor restored;
    // The revision is read beforehand, so the check below counts exactly one apply.
    const int revision = restored.stateRevision.load();
    restored.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_EQ (restored.stateRevision.load(), revision + 1);
    EXPECT_EQ (allValues (restored), expectedValues);
    EXPECT_EQ (restored.namA.getCurrentPath(), namPath);
    EXPECT_EQ (restored.colorB.getCurrentPath(), colorPath);
    // Slots that were never loaded are saved with an empty path and restore to an empty path.
    EXPECT_EQ (restored.namB.getCurrentPath(), "");
    EXPECT_EQ (restored.colorA.getCurrentPath(), "");
    EXPECT_EQ (restored.getEditorWidth(), 912);

    // The restored processor saves the same tree again.
    juce::MemoryBlock again;
    restored.getStateInformation (again);
    // The same bytes again, not only the same values.
    EXPECT_EQ (again, bytes);

    // Waits, within the fixture's timeout, for the loads the restore started in both slots before
    // the test ends.
    for (auto* slot : { &restored.namA, &restored.colorB })
        EXPECT_TRUE (slot->waitUntilIdle (zelk_test::idleTimeoutMs));
}

// The saved block is the magic "VC2!", a little-endian length word, the XML text on one line, then
// a zero byte.
TEST_F (StateTest, StateBytesAreMagicLengthSingleLineXmlAndATerminatingZero)
{
    processor->setEditorWidth (760);
    const auto bytes = save();
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getSize();

    ASSERT_GT (size, 9u);
    EXPECT_EQ (std::string (data, 4), "VC2!");
    // The length word counts only the text: a block of 109 bytes holds a word of 100, leaving out
    // the eight header bytes and the trailing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (data + 4), static_cast<uint32_t> (size - 9));
    EXPECT_EQ (data[size - 1], 0);

    const std::string text (data + 8, size - 9);
    // In the single-line form, the declaration and the root tag are joined by a space, not a line
    // break.
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> <PARAMETERS )";
    EXPECT_EQ (text.substr (0, declaration.size()), declaration);
    EXPECT_EQ (text.find_first_of ("\r\n"), std::string::npos);
    EXPECT_NE (text.find (R"(uiW="760")"), std::string::npos);
    // Each of the four slots is saved even without a model, with an empty path.
    for (const auto* slot : { "<NAM_A path=\"\"/>", "<NAM_B path=\"\"/>", "<COLOR_A path=\"\"/>", "<COLOR_B path=\"\"/>" })
        EXPECT_NE (text.find (slot), std::string::npos) << slot;
    // Unchanged, main_out is saved at its default, written as "0.0".
    EXPECT_NE (text.find (R"(<PARAM id="main_out" value="0.0"/>)"), std::string::npos);
}

// Each unreadable block leaves both the revision and output as they were. The intact bytes are
// then applied, which shows the refusals do not come from a processor that refuses everything.
TEST_F (StateTest, UnreadableBytesChangeNothing)
{
    set (id::output, -6.0f);
    // Saved at -6 and then moved to 3, so any block that was wrongly applied would bring output
    // back to -6.
    const auto good = save();
    // The text alone, without header or trailing zero, to be wrapped in chunks with chosen length
    // words.
    const std::string goodXml (static_cast<const char*> (good.getData()) + 8, good.getSize() - 9);
    set (id::output, 3.0f);

    // One block with a wrong first magic byte, and one cut to half its size.
    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'W';
    auto truncated = good;
    truncated.setSize (good.getSize() / 2);

    // Besides the broken headers: length words of 0, below 0, or cutting the XML to a third; text
    // that is not XML; and a root other than PARAMETERS.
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
    // A null pointer with a size of 100 is refused as well.
    processor->setStateInformation (nullptr, 100);
    EXPECT_EQ (processor->stateRevision.load(), 0);

    processor->setStateInformation (good.getData(), static_cast<int> (good.getSize()));
    EXPECT_EQ (value (id::output), -6.0f) << "the same bytes, whole, are applied";
    // Revision 1 after all those calls shows that none of them counted as a restore.
    EXPECT_EQ (processor->stateRevision.load(), 1);
}

// A lower-case root reads like the upper-case one, and every parameter absent from the state goes
// back to its default, not to the value it held.
TEST_F (StateTest, ALowerCaseRootIsAcceptedAndMissingParametersTakeTheirDefaults)
{
    // Three values away from their defaults: output and ampBOn appear in the state below,
    // springDecay does not.
    set (id::output, 5.0f);
    set (id::springDecay, 0.2f);
    set (id::ampBOn, 1.0f);

    // Only two PARAM children and the width; every other parameter and every slot is missing from
    // this state.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?> <parameters uiW="800">)"
                            R"(<PARAM id="main_out" value="-12.5"/><PARAM id="namonb" value="1.0"/></parameters>)";
    const auto bytes = stateChunk (xml);
    processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_EQ (processor->stateRevision.load(), 1);
    EXPECT_EQ (value (id::output), -12.5f);
    EXPECT_EQ (value (id::ampBOn), 1.0f);
    // 0.6 is what the test expects as springDecay's default; the 0.2 set above is gone.
    EXPECT_EQ (value (id::springDecay), 0.6f) << "absent from the tree: back to its default";
    EXPECT_EQ (processor->getEditorWidth(), 800);

    // Saved again under the processor's own root name.
    const auto saved = save();
    // Offset 47 is the 8-byte header plus the 39 bytes of the declaration and the space after it.
    // The next 12 bytes are "<PARAMETERS ": the upper-case root, followed by its first attribute.
    EXPECT_EQ (std::string (static_cast<const char*> (saved.getData()) + 47, 12), "<PARAMETERS ");
}

// A tree is handed to applyState directly. A slot whose child is missing keeps what it has, and a
// slot whose path names no file keeps that path.
TEST_F (StateTest, ASlotWithoutItsChildKeepsItsModelAndPath)
{
    const auto path = writeLinear ("b.nam", 0.5f);
    processor->prepareToPlay (48000.0, 256);
    load (processor->colorB, path);

    auto tree = processor->copyState();
    // With COLOR_B's child removed, the state says nothing about that slot.
    tree.removeChild (tree.getChildWithName ("COLOR_B"), nullptr);
    // A path to a file that does not exist, set on an existing or newly made NAM_A child.
    tree.getOrCreateChildWithName ("NAM_A", nullptr).setProperty ("path", "/no/such/model.nam", nullptr);
    processor->applyState (tree);

    EXPECT_EQ (processor->colorB.getCurrentPath(), path);
    EXPECT_TRUE (processor->colorB.modelLoaded.load());
    EXPECT_EQ (processor->namA.getCurrentPath(), "/no/such/model.nam") << "a missing file keeps its path";
    EXPECT_EQ (processor->stateRevision.load(), 1);

    // A default-constructed ValueTree is invalid, and applying it leaves the revision at 1.
    processor->applyState (juce::ValueTree());
    EXPECT_EQ (processor->stateRevision.load(), 1) << "an invalid tree is ignored";
}

// Turning the tuner on through a restored state enables it and starts its analysis within the call
// itself, with no message loop run in between.
TEST_F (StateTest, RestoredTunerSwitchActsAtOnceWithoutTheMessageThread)
{
    processor->prepareToPlay (48000.0, 256);
    ASSERT_FALSE (processor->tuner.isEnabled());

    // Sets the tuner_on PARAM to 1 in a copy of the current state.
    auto tree = processor->copyState();
    // Children are matched by their id property compared as a var, so only the tuner_on PARAM
    // changes.
    for (auto child : tree)
        if (child.getProperty ("id") == juce::var (id::tunerOn))
            child.setProperty ("value", 1.0f, nullptr);

    auto xml = tree.createXml();
    juce::MemoryBlock bytes;
    // JUCE's copyXmlToBinary produces the bytes that setStateInformation is given here.
    juce::AudioProcessor::copyXmlToBinary (*xml, bytes);
    processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));

    EXPECT_TRUE (processor->tuner.isEnabled());
    EXPECT_TRUE (processor->tuner.isAnalysisRunning());
    processor->releaseResources();
}

// A host thread keeps asking for the state while this thread changes the width and, on every tenth
// pass, applies a state. The test checks that the host's reads keep completing throughout.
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
            // A block longer than the header and trailing zero counts as a completed read.
            if (bytes.getSize() > 9)
                reads.fetch_add (1);
        }
    });

    // Runs at least 200 passes and keeps going until the host thread has read 20 times, so a slow
    // host thread still gets its reads in.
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

// Texts that are too deep, too large, hold a DTD, have a reference running over tags, or have a
// processing instruction before text are refused and change nothing. Texts at the depth and size
// bounds are applied.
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

    // Each text, wrapped as a chunk, must be refused: the revision stays at 0 and output stays at
    // 3.
    for (const auto& c : refused)
    {
        const auto bytes = stateChunk (c.text);
        processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
        EXPECT_EQ (processor->stateRevision.load(), 0) << c.what;
        EXPECT_EQ (value (id::output), 3.0f) << c.what;
    }

    // Just within the bounds, a state loads.
    int revision = 0;
    // revision counts applies up from 0, so each state at a bound must raise the processor's
    // revision by exactly one.
    for (const auto& text : { zelk_test::nestedState (StateReader::maxDepth), zelk_test::paddedState (StateReader::maxTextBytes) })
    {
        // Output goes back to 3 before each state, so the -6 that these helper states carry must
        // come from this restore.
        set (id::output, 3.0f);
        const auto bytes = stateChunk (text);
        processor->setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
        EXPECT_EQ (processor->stateRevision.load(), ++revision) << text.size() << " bytes";
        EXPECT_EQ (value (id::output), -6.0f) << text.size() << " bytes";
    }
}

// A stored value that is not a finite number leaves its parameter at the default, and one far out
// of range goes to the nearer end of the range. Both hold for text in bytes and for a number in a
// tree given to applyState.
TEST_F (StateTest, StoredValuesThatAreNoFiniteNumberLeaveTheirParametersAtTheirDefaults)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // What each case must end at: the default, the top of the range, or its bottom.
    enum Expected { theDefault, top, bottom };

    // Each case holds the text written into the value (or null to remove the attribute) and, where
    // a number can stand for it, the number to set in the tree instead.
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
            // Only cases with a number are also tried as a number.
            if (asNumber && ! c.number)
                continue;
            const auto what = juce::String (c.text == nullptr ? "no value" : c.text).quoted() + (asNumber ? " as a number" : " as text");

            // Every ranged parameter is first moved off its default, so a default afterwards must
            // have been set by this restore.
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

            // A number can reach the processor only through a tree, since XML carries only text;
            // the text form goes through bytes, as a host would give them.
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
                // Each normalised value must be finite and within 0 to 1. It must equal 1 for top,
                // 0 for bottom and the default otherwise, so 1e30 and -1e30 land on the ends of
                // the range.
                const float normalised = parameter->getValue();
                const auto name = what + ", " + parameter->getName (64);
                ASSERT_TRUE (std::isfinite (normalised)) << name;
                EXPECT_GE (normalised, 0.0f) << name;
                EXPECT_LE (normalised, 1.0f) << name;
                const float expected = c.expected == top ? 1.0f : c.expected == bottom ? 0.0f : parameter->getDefaultValue();
                EXPECT_FLOAT_EQ (normalised, expected) << name;
            }

            // The processor must still produce finite audio, on 2 channels of 256 samples, with
            // whatever values the case left.
            EXPECT_TRUE (zelk_test::processesFiniteAudio (*processor, 2, 256)) << what;
        }
    }
    processor->releaseResources();
}

// Each harmful state that the fuzz support marks as refused must throw nothing, leave the revision
// at 0, and leave the saved bytes equal to those taken before.
TEST_F (StateTest, RepeatedAndBinaryAttributesAreRefusedWithoutAnExceptionAndChangeNothing)
{
    // These values are in the reference bytes, so a partly applied state would show as a
    // difference in them.
    set (id::springOn, 0.0f);
    set (id::output, 3.0f);
    const auto before = save();

    for (const auto& harmful : zelk_fuzz::harmfulStates())
    {
        if (! harmful.refused)
            continue;

        const auto bytes = stateChunk (harmful.text);
        EXPECT_NO_THROW (restore (*processor, bytes)) << harmful.name;
        EXPECT_EQ (processor->stateRevision.load(), 0) << harmful.name;
        EXPECT_TRUE (save() == before) << harmful.name;
    }
}

// A state full of things the plug-in does not know. Only PARAM children with a known id and a
// finite value set parameters, and only the first child of a slot's name sets its path. Nothing
// unknown is saved again.
TEST_F (StateTest, OnlyKnownParametersReachTheParametersAndOnlyWhatThePlugInKnowsIsSavedAgain)
{
    processor->prepareToPlay (48000.0, 256);
    set (id::ampAPan, 0.5f);
    set (id::output, 3.0f);
    set (id::springMix, 0.9f);

    // The X children carry ids and values but bind nothing. main_out appears three times, with
    // nan, -3 and -9. One PARAM has an unknown id and one has no id. The first NAM_B holds an id,
    // a value, an extra attribute and a child, and a second NAM_B follows. Then come text and
    // another element.
    const std::string text = R"(<PARAMETERS uiW="800" colour="red">)"
                             R"(<X id="nampana" value="nan"/><X id="namvola" value="-30"/>)"
                             R"(<PARAM id="main_out" value="nan"/><PARAM id="main_out" value="-3" unit="dB"/>)"
                             R"(<PARAM id="main_out" value="-9"/><PARAM id="no_such_id" value="1"/>)"
                             R"(<PARAM value="0.2"/><NAM_B path="/b.nam" id="mix" value="0.2" extra="1"><NAM_A/></NAM_B>)"
                             R"(<NAM_B path="/second.nam"/>text<other/></PARAMETERS>)";
    restore (*processor, stateChunk (text));
    ASSERT_EQ (processor->stateRevision.load(), 1);

    // 0.5 was set before the restore, so 0 here is the default put back.
    EXPECT_EQ (value (id::ampAPan), 0.0f) << "only a PARAM binds: the default";
    EXPECT_EQ (value (id::ampALevel), 0.0f) << "only a PARAM binds: the default";
    EXPECT_EQ (value (id::springMix), 0.33f) << "a slot child binds nothing: the default";
    EXPECT_EQ (value (id::output), -9.0f) << "the last PARAM with a finite value";
    EXPECT_EQ (processor->namB.getCurrentPath(), "/b.nam") << "the first child of a slot";
    EXPECT_EQ (processor->namA.getCurrentPath(), "");
    EXPECT_EQ (processor->getEditorWidth(), 800);
    EXPECT_TRUE (zelk_test::processesFiniteAudio (*processor, 2, 256));

    // The saved text, without its header.
    const auto saved = savedText (save());
    // None of the unknown attributes, children, ids or text survive, and neither does the second
    // NAM_B's path.
    for (const auto* dropped : { "colour", "<X", "unit", "no_such_id", "extra", "<other", "text", R"(path="/second.nam")" })
        EXPECT_EQ (saved.find (dropped), std::string::npos) << dropped;
    // Neither the 0.2 on the PARAM without an id nor the one on NAM_B is saved.
    EXPECT_EQ (saved.find (R"(value="0.2")"), std::string::npos);
    expectSavedStateReadsBackAsItself ("unknown children and attributes");
    processor->releaseResources();
}

// When one id is stored more than once, the last value that reads as a finite number wins. A later
// nan, non-numeric text or missing value does not replace it.
TEST_F (StateTest, AParameterStoredTwiceTakesItsLastUsableValueAsTheParameterTreeDoes)
{
    // Earlier builds saved every PARAM they were given, the live value only in
    // the last of one id; a hand-edited state may repeat one too.
    const struct
    {
        const char* values;
        float expected;
    } cases[] = {
        { R"(<PARAM id="main_out" value="-6"/><PARAM id="main_out" value="-12"/>)", -12.0f },
        { R"(<PARAM id="main_out" value="-6"/><PARAM id="mix" value="0.5"/><PARAM id="main_out" value="-12"/>)", -12.0f },
        { R"(<PARAM id="main_out" value="-6"/><PARAM id="main_out" value="-12"/><PARAM id="main_out" value="nan"/>)", -12.0f },
        { R"(<PARAM id="main_out" value="-6"/><PARAM id="main_out" value="abc"/><PARAM id="main_out"/>)", -6.0f },
        { R"(<PARAM id="main_out" value="inf"/><PARAM id="main_out" value="-9"/>)", -9.0f },
    };

    for (const auto& c : cases)
    {
        // Output is reset to 3 before each case, so the value checked comes from that case.
        set (id::output, 3.0f);
        const auto text = std::string ("<PARAMETERS>") + c.values + "</PARAMETERS>";
        const int revision = processor->stateRevision.load();
        restore (*processor, stateChunk (text));
        // Each restore is applied, repeated ids and all.
        ASSERT_EQ (processor->stateRevision.load(), revision + 1) << c.values;
        EXPECT_EQ (value (id::output), c.expected) << c.values;
        expectSavedStateReadsBackAsItself (c.values);
    }

    // The parameter tree, handed the state as it stands, takes the same value.
    LumbraRigAudioProcessor plain;
    const auto xml = juce::XmlDocument::parse (std::string ("<PARAMETERS>") + cases[0].values + "</PARAMETERS>");
    ASSERT_NE (xml, nullptr);
    plain.apvts.replaceState (juce::ValueTree::fromXml (*xml));
    EXPECT_EQ (plain.apvts.getRawParameterValue (id::output)->load(), -12.0f);
}

TEST_F (StateTest, BytesThatAreNoUtf8NeverBecomeMarkup)
{
    // Lone continuation bytes and overlong forms of '<' and '>': read as
    // characters of their own, they would make a PARAM that opens the gate.
    for (const auto& [open, close] : { std::pair ("\xbc", "\xbe"), std::pair ("\xc0\xbc", "\xc0\xbe"),
                                       std::pair ("\xe0\x80\xbc", "\xe0\x80\xbe") })
    {
        // The stray bytes enclose the inside of a PARAM tag that would set springgate to -40, and
        // a real main_out PARAM follows.
        const auto text = std::string ("<PARAMETERS>") + open + R"(PARAM id="springgate" value="-40"/)" + close
                          + R"(<PARAM id="main_out" value="-6"/></PARAMETERS>)";
        // The gate is set to -60, so that both its default of -80 and the -40 written in the text
        // can be told apart from it.
        set (id::springGate, -60.0f);
        const int revision = processor->stateRevision.load();
        restore (*processor, stateChunk (text));
        // The state is applied, not refused, because the stray bytes read as text.
        ASSERT_EQ (processor->stateRevision.load(), revision + 1);
        EXPECT_EQ (value (id::output), -6.0f);
        EXPECT_EQ (value (id::springGate), -80.0f) << "the gate at its default, not opened by text";
    }

    // A path in another encoding reads with U+FFFD where its bytes are no
    // UTF-8, and is saved and read back as that.
    restore (*processor, stateChunk ("<PARAMETERS><NAM_A path=\"/m/caf\xe9.nam\"/></PARAMETERS>"));
    // The path keeps the rest of its bytes and holds U+FFFD where the stray byte stood.
    EXPECT_EQ (processor->namA.getCurrentPath(), juce::String::fromUTF8 ("/m/caf\xef\xbf\xbd.nam"));
    expectSavedStateReadsBackAsItself ("a path in Latin-1");
    // Waits for the load of the path that the restore asked for.
    ASSERT_TRUE (processor->namA.waitUntilIdle (zelk_test::idleTimeoutMs));
}

// Every state the processor accepts must, once restored, save bytes that read back as themselves,
// and each state is restored twice in a row.
TEST_F (StateTest, TheSavedStateOfAnyAcceptedStateReadsBackAsItself)
{
    // An older layout: a NAM child with a folder and a file that hold escaped characters, and a
    // NAM_B child with a folder and a file but no path.
    const std::string older = R"(<parameters><NAM folder="/models" file="old &amp; &quot;odd&quot;.nam" path=""/>)"
                              R"(<NAM_B folder="/f" file="b.nam"/></parameters>)";
    // The cases include values out of range, between steps, with spaces and a sign, minus zero and
    // non-numeric text, and slot paths with every escape plus an empty path beside a folder.
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "the processor's own state", savedText (save()) },
        { "values out of range, between steps and non-numbers",
          R"(<PARAMETERS><PARAM id="main_out" value="1e30"/><PARAM id="tuner_transpose" value="2.4"/>)"
          R"(<PARAM id="tuner_instrument" value="0.7"/><PARAM id="namona" value="0.3"/><PARAM id="mix" value=" +0.25 "/>)"
          R"(<PARAM id="decay" value="-0"/><PARAM id="nampanb" value="abc"/></PARAMETERS>)" },
        { "an older layout's slots", older },
        { "slot paths of every kind", R"(<PARAMETERS><NAM_A path="/m/&quot;a&quot; &amp; &lt;b&gt; caf&#233; &#x1F3B8;.nam"/>)"
                                      R"(<COLOR_A path="relative.nam"/><COLOR_B path="" folder="/x"/></PARAMETERS>)" },
    };

    for (const auto& c : cases)
    {
        // Twice: the second time every value equals the one before.
        for (int pass = 0; pass < 2; ++pass)
        {
            // The first restore comes from the text itself; the second restores the same text into
            // a processor that already holds its values.
            restore (*processor, stateChunk (c.text));
            expectSavedStateReadsBackAsItself (c.what);
        }
    }

    // The harmful states that are not marked refused must be applied, one revision each, and must
    // round trip too.
    for (const auto& harmful : zelk_fuzz::harmfulStates())
    {
        if (harmful.refused)
            continue;
        const int revision = processor->stateRevision.load();
        restore (*processor, stateChunk (harmful.text));
        EXPECT_EQ (processor->stateRevision.load(), revision + 1) << harmful.name;
        expectSavedStateReadsBackAsItself (harmful.name);
    }
}

// A slot path survives save and restore unless it is longer than StateBuilder::maxPathUnits. A
// longer path is saved as empty, while the rest of the state still applies.
TEST_F (StateTest, SlotPathsReadBackAsTheyWereUnlessNoFileSystemCouldHoldThem)
{
    // Appends unit count times, with space reserved at four bytes per unit.
    const auto repeated = [] (const juce::String& unit, int count)
    {
        juce::String text;
        text.preallocateBytes (static_cast<size_t> (count) * 4);
        for (int i = 0; i < count; ++i)
            text += unit;
        return text;
    };

    // A "/" followed by maxPathUnits - 1 one-unit characters is exactly maxPathUnits units, the
    // longest path that is kept.
    const juce::String longest = "/" + repeated (juce::String::charToString (0x4e00), StateBuilder::maxPathUnits - 1);
    // A character beyond U+FFFF takes two units, so (maxPathUnits - 1) / 2 of them after the "/"
    // stay within the bound; one more pair goes over it.
    const juce::String longestInPairs = "/" + repeated (juce::String::charToString (0x1f3b8), (StateBuilder::maxPathUnits - 1) / 2);
    // Each quote is written escaped in the saved text, so the text grows while the unit count
    // stays at the bound.
    const juce::String quotes = "/" + repeated ("\"", StateBuilder::maxPathUnits - 1);

    const struct
    {
        const char* what;
        juce::String path;
        bool kept;
    } cases[] = {
        { "quotes, '&', '<', '>' and apostrophes", "/m/\"a\" & <b> 'c'.nam", true },
        { "letters beyond ASCII", juce::String::fromUTF8 ("/m/caf\xc3\xa9 \xe4\xb8\x80 \xf0\x9f\x8e\xb8.nam"), true },
        { "control characters and line ends", "/m/a\tb\r\nc.nam", true },
        { "the longest of one-unit characters", longest, true },
        { "the longest of two-unit characters", longestInPairs, true },
        { "the longest of quotes", quotes, true },
        { "one unit too long", longest + "x", false },
        { "two units too long", longestInPairs + juce::String::charToString (0x1f3b8), false },
    };

    for (const auto& c : cases)
    {
        // A fresh processor's state with the path set on NAM_A and COLOR_B, turned into bytes by
        // JUCE's copyXmlToBinary.
        LumbraRigAudioProcessor p;
        auto tree = p.copyState();
        for (auto child : tree)
            if (child.hasType ("NAM_A") || child.hasType ("COLOR_B"))
                child.setProperty ("path", c.path, nullptr);
        juce::MemoryBlock bytes;
        juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), bytes);

        // A new processor for each case, so its revision starts at 0 and one apply gives 1.
        processor = std::make_unique<LumbraRigAudioProcessor>();
        restore (*processor, bytes);
        ASSERT_EQ (processor->stateRevision.load(), 1) << c.what;
        // A path over the bound is dropped to empty, while the state as a whole is still applied.
        EXPECT_EQ (processor->namA.getCurrentPath(), c.kept ? c.path : juce::String()) << c.what;
        EXPECT_EQ (processor->colorB.getCurrentPath(), c.kept ? c.path : juce::String()) << c.what;
        expectSavedStateReadsBackAsItself (c.what);
    }
}

// A path holding a character no state text can carry is saved as empty, so the reader still
// accepts the saved state and the other slot and the parameters come back.
TEST_F (StateTest, APathHoldingACharacterNoStateTextCanCarryIsSavedAsNoneAndTheRestReadsBack)
{
    // A file name whose bytes are no UTF-8 reaches a slot as a lone surrogate
    // or a code beyond U+10FFFF, which a saved state could only write as a
    // reference that the reader refuses: the whole state would be lost.
    const juce::String kept = "/m/kept.nam";
    // The first and last lone surrogates, and the first code past U+10FFFF.
    for (const juce::juce_wchar c : { 0xd800, 0xdfff, 0x110000 })
    {
        const juce::String odd = "/m/a" + juce::String::charToString (c) + ".nam";
        processor = std::make_unique<LumbraRigAudioProcessor>();
        // requestLoad sets the path directly rather than through a state, so the odd character
        // does reach the slot.
        processor->namA.requestLoad (odd);
        processor->colorB.requestLoad (kept);
        set (id::output, -9.0f);

        const auto saved = save();
        const auto read = StateReader::readChunk (saved.getData(), saved.getSize());
        // The code is printed in hex, so a failure names the character that broke the save.
        ASSERT_NE (read.xml, nullptr) << "U+" << juce::String::toHexString (static_cast<int> (c)) << ": " << read.error;

        LumbraRigAudioProcessor fresh;
        restore (fresh, saved);
        EXPECT_EQ (fresh.stateRevision.load(), 1);
        // The odd path comes back empty; the kept path and output come back as saved.
        EXPECT_EQ (fresh.namA.getCurrentPath(), juce::String());
        EXPECT_EQ (fresh.colorB.getCurrentPath(), kept);
        EXPECT_FLOAT_EQ (fresh.apvts.getRawParameterValue (id::output)->load(), -9.0f);
    }
}

TEST_F (StateTest, TheLongestSlotPropertiesStillSaveAStateTheReaderAccepts)
{
    // Every property as long as it may be, of characters written at their
    // longest ("&#19968;", eight bytes): four slots with a path, and the
    // older "NAM" child with a path and a folder and file that together fit.
    const auto repeated = [] (int count)
    {
        juce::String text;
        // Reserves three bytes per U+4E00, its UTF-8 size, before appending count of them.
        text.preallocateBytes (static_cast<size_t> (count) * 3);
        for (int i = 0; i < count; ++i)
            text += juce::String::charToString (0x4e00);
        return text;
    };
    // "/" and maxPathUnits - 1 characters: a path of exactly maxPathUnits units.
    const auto path = "/" + repeated (StateBuilder::maxPathUnits - 1);
    // The folder is "/" and maxPathUnits / 2 - 1 characters, and the file takes the rest, so
    // together they hold maxPathUnits - 1 units.
    const auto folder = "/" + repeated (StateBuilder::maxPathUnits / 2 - 1);
    const auto file = repeated (StateBuilder::maxPathUnits - 1 - folder.length());

    // The tree is built by hand rather than copied from the processor, so the older NAM child is
    // present in it.
    juce::ValueTree tree ("PARAMETERS");
    for (const auto* key : { "NAM_A", "NAM_B", "COLOR_A", "COLOR_B" })
        tree.appendChild (juce::ValueTree (key, {}, {}).setProperty ("path", path, nullptr), nullptr);
    tree.appendChild (juce::ValueTree ("NAM").setProperty ("path", path, nullptr).setProperty ("folder", folder, nullptr).setProperty ("file", file, nullptr), nullptr);

    processor->applyState (tree);
    EXPECT_EQ (processor->colorB.getCurrentPath(), path);

    // The older NAM child survives applyState with its folder and file unchanged.
    const auto older = processor->copyState().getChildWithName ("NAM");
    EXPECT_EQ (older["folder"].toString(), folder);
    EXPECT_EQ (older["file"].toString(), file);

    const auto saved = save();
    // The saved block must exceed 6 × 32766 × 8 bytes yet stay under the reader's bound, so the
    // escaped characters fill most of it and the state is still read back.
    EXPECT_GT (saved.getSize(), 6u * 32766u * 8u);
    EXPECT_LT (saved.getSize(), StateReader::maxTextBytes);
    expectSavedStateReadsBackAsItself ("the longest slot properties");
}

// The width in uiW is kept only when it reads as a whole number from 1 to 65535, with spaces, a
// plus sign or ".0" allowed. Otherwise the width becomes 0.
TEST_F (StateTest, TheEditorWidthIsKeptOnlyWhenItReadsAsAWidth)
{
    const struct
    {
        const char* text;
        int width;
    } cases[] = {
        { "912", 912 },   { " 1000 ", 1000 }, { "+700", 700 }, { "800.0", 800 }, { "1", 1 },      { "65535", 65535 },
        { "65536", 0 },   { "800.5", 0 },     { "0", 0 },      { "-760", 0 },     { "abc", 0 },    { "", 0 },
        { "nan", 0 },     { "1e400", 0 },     { "800px", 0 },  { "99999999999", 0 },
    };

    for (const auto& c : cases)
    {
        // 640 is set first, so a case that gives 0 shows that an unreadable width replaces the
        // current one rather than leaving it.
        processor->setEditorWidth (640);
        restore (*processor, stateChunk (std::string (R"(<PARAMETERS uiW=")") + c.text + R"("/>)"));
        EXPECT_EQ (processor->getEditorWidth(), c.width) << c.text;
        expectSavedStateReadsBackAsItself (c.text);
    }
}

// Fills the size bound with shapes of text that are costly to parse. Each must be refused or
// applied as listed, both through setStateinformation and as a preset file, within one CPU second
// and 64 MiB of peak memory growth.
TEST_F (StateTest, AnyStateTextWithinTheSizeBoundIsRefusedOrAppliedInUnderASecondAndSixtyFourMiB)
{
    // The bounds hold in an optimised build; sanitizers slow everything down
    // and hold memory back, so there the costs are only printed.
   #if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool measured = false;
   #elif defined(__has_feature)
    // Clang reports sanitizers through __has_feature, while GCC defines the __SANITIZE macros
    // tested first.
    constexpr bool measured = ! (__has_feature (thread_sanitizer) || __has_feature (address_sanitizer));
   #else
    constexpr bool measured = true;
   #endif
    constexpr double cpuBoundSeconds = 1.0;
    constexpr double memoryBoundMiB = 64.0;

    // 64 bytes under the reader's bound, so states built to fill it stay within it, as is asserted
    // before each case runs.
    constexpr size_t full = StateReader::maxTextBytes - 64;
    // Repeats the set of children as many times as whole sets fit in full; for "&amp;", at 5
    // bytes, that is full / 5 copies.
    const auto fill = [] (const std::vector<std::string>& children)
    {
        size_t each = 0;
        for (const auto& child : children)
            each += child.size();
        return zelk_fuzz::stateOfChildren (children, static_cast<int> (full / each));
    };
    using zelk_test::attributesState;
    using zelk_test::filledState;

    // A unit of text, padded so that no more than units of it fill the text.
    const auto spread = [] (const std::string& head, const std::string& tail, int units)
    {
        // each is full divided by units, rounded up, so units copies reach at least full and no
        // more than units of them fit; the middle is padded with 'c'. With full at 1000 and 3
        // units, each would be 334 bytes.
        const size_t each = (full + static_cast<size_t> (units) - 1) / static_cast<size_t> (units);
        return head + std::string (each - head.size() - tail.size(), 'c') + tail;
    };

    // An element with the most attributes, as many of them holding a
    // reference as the bound on references allows when the element is
    // repeated, its values long enough that no more such elements fill the
    // text than the bound on elements allows (the root is one of them).
    constexpr int mostAttributes = StateReader::maxAttributesPerElement;
    // With the 196608 and 4096 that the refusals name, 196608 / 4095 = 48 attributes per element
    // hold a reference, and 4095 such elements hold 196560 references, within the bound.
    constexpr int withReferences = StateReader::maxReferencesInValues / (StateReader::maxElements - 1);
    const auto mostAttributesElement = [&]
    {
        // Lengthens the values one byte at a time until maxElements - 1 copies reach full, so
        // filling the text cannot take more elements than the bound allows.
        for (size_t valueLength = 0;; ++valueLength)
        {
            std::string element = "<e";
            for (int i = 0; i < mostAttributes; ++i)
                element += " a" + std::to_string (i) + "=\"" + (i < withReferences ? "&a;" : "") + std::string (valueLength, 'v') + "\"";
            element += "/>";
            if (element.size() * static_cast<size_t> (StateReader::maxElements - 1) >= full)
                return element;
        }
    };
    // The same name length used earlier for names as long as the reader allows.
    const auto longestName = static_cast<size_t> (StateReader::maxNameLength) - 2;

    // A state in UTF-16 whose "NAM_A" path holds that many U+4E00.
    const auto utf16Path = [] (size_t characters)
    {
        // Little-endian UTF-16, in which each U+4E00 is two bytes but becomes three once read as
        // UTF-8. So full / 2 characters decode to about 1.5 × full, and full / 3 - 64 characters
        // decode to just under full.
        std::string text = "\xff\xfe";
        const auto add = [&] (const std::string& ascii)
        {
            for (const char c : ascii)
                text += { c, '\0' };
        };
        add (R"(<PARAMETERS><NAM_A path=")");
        for (size_t i = 0; i < characters; ++i)
            text += { '\0', '\x4e' };
        add (R"("/></PARAMETERS>)");
        return text;
    };

    // Whether a case must be applied or refused at this size.
    enum Outcome { applied, refused };
    // The first group of cases are shapes that must be refused; the second push each bound as far
    // as it goes and must still be applied.
    const struct
    {
        const char* what;
        std::string text;
        Outcome outcome;
    } cases[] = {
        // Shapes that took seconds or hundreds of MB.
        { "4 elements of 254 attributes whose names share a 4000-character prefix, each holding '&a;'",
          attributesState (254, 4000, "&a;", full), refused },
        { "elements of 254 attributes whose names share a 60-character prefix, each holding '&a;'",
          attributesState (254, 60, "&a;", full), refused },
        { "the same, each holding '&#65;'", attributesState (254, 60, "&#65;", full), refused },
        { "empty elements 14 levels deep with a character of text between them", filledState ("<e/>t", 14, full), refused },
        { "empty elements 14 levels deep", filledState ("<e/>", 14, full), refused },
        { "empty elements", filledState ("<e/>", 1, full), refused },
        { "elements with a short attribute holding a reference", filledState ("<e a='&a;'/>", 1, full), refused },
        { "references between elements", filledState ("<e/>&a;", 1, full), refused },
        { "CDATA sections between elements", filledState ("<e/><![CDATA[]]>", 1, full), refused },
        { "PARAMs without an id among other children", fill ({ "<PARAM/>", "<a/>" }), refused },
        { "children of each amp slot", fill ({ "<NAM_A/>", "<NAM_B/>" }), refused },
        { "PARAMs of one id", fill ({ R"(<PARAM id="main_out" value="-1"/>)" }), refused },
        { "PARAMs of unknown ids", fill ({ R"(<PARAM id="x" value="1"/>)", R"(<PARAM id="y" value="2"/>)" }), refused },
        { "children that bind to a parameter", fill ({ R"(<X id="mix" value="0.5"/>)" }), refused },
        { "a tag name as long as the text", "<PARAMETERS><" + std::string (full - 32, 'n') + "/></PARAMETERS>", refused },

        // At the bounds: each dimension pushed as far as it goes.
        { "the most attributes in each element, names of the longest sharing all but their last bytes, each holding '&a;'",
          attributesState (mostAttributes, longestName, "&a;", full), applied },
        { "the most elements, each with the most attributes, as many holding a reference as allowed",
          filledState (mostAttributesElement(), 1, full), applied },
        { "the most elements, as deep as allowed, text with references between them",
          filledState (spread ("<e/>&amp;", "", (StateReader::maxElements - StateReader::maxDepth) / 2), StateReader::maxDepth - 1, full),
          applied },
        { "the most elements, a long comment between every two",
          filledState (spread ("<e/><!--", "-->", StateReader::maxElements - 1), 1, full), applied },
        { "the most elements and pieces of CDATA between them",
          filledState (spread ("<e/><![CDATA[", "]]>", (StateReader::maxElements - 1) / 2), 1, full), applied },
        { "references in text", fill ({ "&amp;" }), applied },
        // A byte that is no UTF-8 reads as U+FFFD, three bytes; so does a
        // UTF-16 unit of the characters from U+0800 on.
        { "bytes that are no UTF-8 through one value, three times the size bound decoded",
          R"(<PARAMETERS><NAM_A path=")" + std::string (full - 64, '\xff') + R"("/></PARAMETERS>)", refused },
        { "bytes that are no UTF-8 through one value, the size bound decoded",
          R"(<PARAMETERS><NAM_A path=")" + std::string (full / 3 - 64, '\xff') + R"("/></PARAMETERS>)", applied },
        { "bytes that are no UTF-8 in text, the size bound decoded",
          "<PARAMETERS>" + std::string (full / 3 - 64, '\xff') + "</PARAMETERS>", applied },
        { "UTF-16 through one value, one and a half times the size bound decoded", utf16Path (full / 2 - 64), refused },
        { "UTF-16 through one value, the size bound decoded", utf16Path (full / 3 - 64), applied },
        { "as many references in attribute values as allowed", [] {
              std::string value;
              for (int i = 0; i < StateReader::maxReferencesInValue; ++i)
                  value += "a&amp;";
              std::string text = "<PARAMETERS>";
              for (int i = 0; i < StateReader::maxReferencesInValues / StateReader::maxReferencesInValue; ++i)
                  text += "<e a=\"" + value + "\"/>";
              return text + "</PARAMETERS>";
          }(), applied },
        // The parser would copy the value read so far at every reference and
        // every run of text after one.
        { "references 120 characters apart through one value",
          zelk_test::spacedReferencesState (0, StateReader::maxReferencesInValue, 120), applied },
        { "references 8 characters apart through one value",
          zelk_test::spacedReferencesState (0, StateReader::maxReferencesInValue, 8), applied },
        { "a long value, then references one character apart",
          zelk_test::spacedReferencesState (full - 6 * StateReader::maxReferencesInValue, StateReader::maxReferencesInValue, 1),
          applied },
    };

    // Each is also read as a preset file.
    const zelk_test::ScopedHome home ((dir / "home").string());
    // The presets folder lies under the home set for this test, so the preset file is written only
    // there.
    const auto presets = LumbraRigAudioProcessor::getPresetsFolder();
    ASSERT_TRUE (presets.createDirectory().wasOk());

    // Prints every cost. Only in a build without sanitizers does it check the CPU bound, and the
    // memory bound as well when peak growth was measured.
    const auto check = [&] (const std::string& what, const zelk_test::CallCost& cost)
    {
        std::cout << what << ": " << cost.cpuSeconds << " s CPU, peak memory +"
                  << (cost.peakGrowthMiB ? juce::String (*cost.peakGrowthMiB, 1) + " MiB" : juce::String ("(not measured)")) << "\n";
        if (! measured)
            return;
        EXPECT_LT (cost.cpuSeconds, cpuBoundSeconds) << what;
        if (cost.peakGrowthMiB)
        {
            EXPECT_LT (*cost.peakGrowthMiB, memoryBoundMiB) << what;
        }
    };

    double worstCpu = 0.0, worstMemory = 0.0;
    for (const auto& c : cases)
    {
        // Each text must be within the size bound, so its outcome comes from its shape and not
        // from its size.
        ASSERT_LE (c.text.size(), StateReader::maxTextBytes) << c.what;
        const auto bytes = stateChunk (c.text);
        // The same text, without a header, is written as the preset "large".
        ASSERT_TRUE (presets.getChildFile ("large.zelk").replaceWithData (c.text.data(), c.text.size()));
        const int revision = processor->stateRevision.load();
        // An applied case raises the revision by one; a refused case leaves it.
        const auto expected = c.outcome == applied ? revision + 1 : revision;

        // costOf times the call and, where it can, measures its peak memory growth.
        const auto restoring = zelk_test::costOf ([&] { restore (*processor, bytes); });
        EXPECT_EQ (processor->stateRevision.load(), expected) << c.what << " (" << c.text.size() << " bytes)";
        check (std::string (c.what) + ", restored", restoring);

        bool loaded = false;
        // loadPreset must report success for exactly the applied cases.
        const auto loading = zelk_test::costOf ([&] { loaded = processor->loadPreset ("large"); });
        EXPECT_EQ (loaded, c.outcome == applied) << c.what << ", as a preset";
        check (std::string (c.what) + ", as a preset", loading);

        // Keeps the worst CPU time and memory growth over all reads, counting a growth that was
        // not measured as 0.
        for (const auto& cost : { restoring, loading })
        {
            worstCpu = std::max (worstCpu, cost.cpuSeconds);
            worstMemory = std::max (worstMemory, cost.peakGrowthMiB.value_or (0.0));
        }

        // Saving is timed only for applied states, since a refused one leaves the processor's own
        // state in place.
        if (c.outcome == applied)
        {
            juce::MemoryBlock saved;
            const auto saving = zelk_test::costOf ([&] { saved = save(); });
            check (std::string (c.what) + ", saved (" + std::to_string (saved.getSize()) + " bytes)", saving);
        }
    }
    // Recorded as test properties, in milliseconds and whole MiB.
    RecordProperty ("worst_cpu_ms", static_cast<int> (worstCpu * 1000.0));
    RecordProperty ("worst_peak_growth_mib", static_cast<int> (worstMemory));
}
