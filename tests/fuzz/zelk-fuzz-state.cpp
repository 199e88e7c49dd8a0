// libFuzzer entry: the input reaches the plug-in as the host's state bytes,
// through the state reader the processor's setStateInformation uses, then the
// processor applies the state and runs a block of audio.
//
// The first byte picks the form of the rest (StateFuzzInput.h).
//
// The reader (with ValueTree::fromXml and createXml, which recurse as the
// parser does) runs on a thread with a small stack: text that the check lets
// through with deep nesting overflows it at once, instead of only at depths
// that take megabytes of input.
//
// What counts as a fault: a crash or sanitizer report; a state the reader
// accepts that holds text which is no well-formed Unicode (a surrogate, a
// code beyond U+10FFFF, bytes that are no UTF-8), or, for text in ASCII, that
// JUCE's own parser reads differently; a parameter whose normalised value is
// not finite or outside 0..1 after a state was applied; audio that is not
// finite; state bytes of the processor's own that the reader refuses, or that
// do not read back as themselves: restored into a second processor, they must
// give the same parameter values and the same bytes when it saves.
//
// Slot children are taken out before the state is applied, so that a fuzzed
// "path" never makes a slot load whatever file it names, and the tuner stays
// off (its thread would start and stop with each input).

#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/StateReader.h"
#include "tests/fuzz/StateFuzzInput.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;
constexpr size_t readerStackBytes = 256 * 1024;

const juce::Identifier paramType { "PARAM" };

[[noreturn]] void fault (const char* what, const juce::String& detail = {})
{
    std::fprintf (stderr, "zelk-fuzz-state: %s %s\n", what, detail.toRawUTF8());
    std::fflush (stderr);
    std::abort();
}

struct Rig
{
    Rig()
    {
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    LumbraRigAudioProcessor processor;

    /** Receives the processor's saved state; applying a whole state sets every
        parameter, so what it held before does not matter. */
    LumbraRigAudioProcessor echo;
};

Rig* rig = nullptr; // lives as long as the process

/** Runs work on a new thread with a stack of readerStackBytes and waits for it. */
void onSmallStack (const std::function<void()>& work)
{
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstacksize (&attributes, readerStackBytes);

    pthread_t thread;
    const auto run = [] (void* w) -> void*
    {
        (*static_cast<const std::function<void()>*> (w))();
        return nullptr;
    };

    if (pthread_create (&thread, &attributes, run, const_cast<std::function<void()>*> (&work)) != 0)
        fault ("cannot start the reader's thread");
    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);
}

/** Whether text holds only Unicode characters in well-formed UTF-8: JUCE
    decodes it into characters that are all scalar values, and encodes those
    back into the same bytes (a stray byte it would decode leniently, and
    encode differently). */
bool isWellFormedUnicode (const juce::String& text)
{
    // Stepped through by hand: toUTF32() would write into the string's own
    // buffer, and so part a name from the pool that JUCE compares names by.
    std::vector<juce::juce_wchar> characters;
    for (auto c = text.getCharPointer(); ! c.isEmpty();)
    {
        const auto character = c.getAndAdvance();
        if (static_cast<uint32_t> (character) > 0x10ffff || (character >= 0xd800 && character <= 0xdfff))
            return false;
        characters.push_back (character);
    }
    characters.push_back (0);
    return std::strcmp (juce::String (juce::CharPointer_UTF32 (characters.data())).toRawUTF8(), text.toRawUTF8()) == 0;
}

/** Checks every name, value and text in an element read from a state (no
    deeper than the reader allows). */
void checkWellFormed (const juce::XmlElement& element)
{
    const auto check = [] (const juce::String& text)
    {
        if (! isWellFormedUnicode (text))
            fault ("a state read from text holds no well-formed Unicode:", text.substring (0, 200));
    };

    if (element.isTextElement())
    {
        check (element.getText());
        return;
    }

    check (element.getTagName());
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        check (element.getAttributeName (i));
        check (element.getAttributeValue (i));
    }

    for (auto* child : element.getChildIterator())
        checkWellFormed (*child);
}

/** The largest ASCII text that the harness also hands JUCE's own parser: the
    reader decodes attribute values itself, and must read them as the parser
    does (which takes time with the square of a value's references). */
constexpr size_t maxComparedText = 16 * 1024;

/** The text of state bytes as the reader takes it, when it is ASCII up to its
    end or first zero byte and short enough to compare; otherwise none. */
std::optional<std::string> comparableText (const juce::MemoryBlock& chunk)
{
    const auto* bytes = static_cast<const uint8_t*> (chunk.getData());
    if (chunk.getSize() <= 8)
        return {};
    const auto length = static_cast<int32_t> (juce::ByteOrder::littleEndianInt (bytes + 4));
    if (length <= 0)
        return {};

    std::string text;
    for (size_t i = 8; i < juce::jmin (chunk.getSize(), 8 + static_cast<size_t> (length)) && bytes[i] != 0; ++i)
    {
        if (bytes[i] >= 0x80 || text.size() >= maxComparedText)
            return {};
        text += static_cast<char> (bytes[i]);
    }
    return text;
}

/** The state as the harness applies it: parameters only, the tuner off. One
    pass, whatever the number of children. */
juce::ValueTree neutralised (const juce::ValueTree& tree)
{
    juce::ValueTree state (tree.getType());
    state.copyPropertiesFrom (tree, nullptr);

    for (const auto& child : tree)
    {
        if (! child.hasType (paramType))
            continue;

        auto param = child.createCopy();
        if (param.getProperty ("id") == juce::var ("tuner_on"))
            param.setProperty ("value", 0, nullptr);
        state.appendChild (param, nullptr);
    }

    return state;
}

void checkParameters()
{
    for (auto* parameter : rig->processor.getParameters())
    {
        const float value = parameter->getValue();
        if (! std::isfinite (value) || value < 0.0f || value > 1.0f)
            fault ("a parameter's normalised value is out of 0..1:", parameter->getName (64) + " = " + juce::String (value));
    }
}

void checkAudio()
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, 0.5f * std::sin (0.05f * static_cast<float> (i) + static_cast<float> (ch)));

    rig->processor.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                fault ("audio that is not finite");
}

void checkOwnStateReadsBackAsItself()
{
    juce::MemoryBlock own;
    rig->processor.getStateInformation (own);

    juce::String error;
    onSmallStack ([&] { error = StateReader::readChunk (own.getData(), own.getSize()).error; });
    if (error.isNotEmpty())
        fault ("the processor's own state is refused:", error);

    rig->echo.setStateInformation (own.getData(), static_cast<int> (own.getSize()));

    for (const auto* parameterId : zelk::params::allIds)
    {
        const float original = rig->processor.apvts.getRawParameterValue (parameterId)->load();
        const float echoed = rig->echo.apvts.getRawParameterValue (parameterId)->load();
        if (original != echoed)
            fault ("a parameter reads back differently from the saved state:",
                   juce::String (parameterId) + " = " + juce::String (original) + ", read back " + juce::String (echoed));
    }

    juce::MemoryBlock again;
    rig->echo.getStateInformation (again);
    if (again != own)
        fault ("the saved state is saved differently after a restore:",
               own.toString().substring (0, 2000) + "\n  then\n" + again.toString().substring (0, 2000));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    rig = new Rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto chunk = zelk_fuzz::chunkFromInput (data, size);

    juce::ValueTree tree;
    onSmallStack ([&]
    {
        const auto state = StateReader::readChunk (chunk.getData(), chunk.getSize());
        if (state.xml == nullptr)
            return;

        checkWellFormed (*state.xml);

        if (const auto text = comparableText (chunk))
        {
            const auto parsed = juce::XmlDocument::parse (juce::String (text->data(), text->size()));
            if (parsed == nullptr || ! state.xml->isEquivalentTo (parsed.get(), false))
                fault ("a state is read otherwise than JUCE's parser reads it:",
                       state.xml->toString().substring (0, 2000) + "\n  JUCE reads\n"
                           + (parsed == nullptr ? juce::String ("nothing") : parsed->toString().substring (0, 2000)));
        }

        tree = juce::ValueTree::fromXml (*state.xml);
        if (tree.createXml() == nullptr)
            fault ("a state read from text cannot be written back");
    });

    if (! tree.isValid())
        return 0;

    rig->processor.applyState (neutralised (tree));

    checkParameters();
    checkAudio();
    checkOwnStateReadsBackAsItself();
    return 0;
}
