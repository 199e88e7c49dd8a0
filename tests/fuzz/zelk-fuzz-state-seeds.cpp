// Writes the state fuzzer's seed files: the processor's own state bytes, its
// state text as the host gets it and as a preset file stores it, and a few
// variants that older or hand-edited states hold, or other tools may write.
// Each seed is read back through the state reader before the program
// succeeds, so a seed that stopped being a readable state fails here rather
// than starving the fuzzer.
//
//     zelk-fuzz-state-seeds OUT_DIR
//
// The first byte of each file picks its form, as the harness reads it
// (StateFuzzInput.h).

#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/processor/StateReader.h"
#include "tests/fuzz/StateFuzzInput.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{
std::string textOf (const juce::XmlElement& xml, juce::XmlElement::TextFormat format)
{
    return xml.toString (format).toStdString();
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: zelk-fuzz-state-seeds OUT_DIR\n");
        return 2;
    }

    const juce::File out { juce::String (juce::CharPointer_UTF8 (argv[1])) };
    if (! out.createDirectory().wasOk())
    {
        std::fprintf (stderr, "zelk-fuzz-state-seeds: cannot create %s\n", argv[1]);
        return 1;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    LumbraRigAudioProcessor processor;
    processor.setEditorWidth (912);

    juce::MemoryBlock own;
    processor.getStateInformation (own);
    const auto tree = processor.copyState().createXml();

    const auto hostText = textOf (*tree, juce::XmlElement::TextFormat().singleLine());
    const auto presetText = textOf (*tree, {});

    // Hand-edited and older forms.
    auto old = tree->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    old = old.replace ("<PARAMETERS", "<parameters").replace ("</PARAMETERS>", "</parameters>");
    old = old.replace ("<NAM_A path=\"\"/>", "<NAM folder=\"/models\" file=\"amp.nam\"/>");

    auto odd = juce::String (hostText);
    odd = odd.replace ("id=\"main_out\" value=\"0.0\"", "id=\"main_out\" value=\"nan\"")
              .replace ("id=\"namvola\" value=\"0.0\"", "id=\"namvola\" value=\"1e30\"");

    const std::string dressed = "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<!-- saved by hand -->\r\n"
                                "<PARAMETERS uiW='800'>\r\n\t<PARAM id=\"main_out\" value=\"-6&#46;5\"/>"
                                "<![CDATA[ <a> & ]]>&amp;<NAM_A path=\"/a &lt;b&gt; &#xE9;.nam\"/>"
                                "<a><b><c/></b></a></PARAMETERS >\r\n";

    // References spaced through values; a parameter stored twice (the last
    // counts); bytes that are no UTF-8 between elements and in a path; UTF-16
    // with a surrogate pair and a lone surrogate.
    const std::string spaced = "<PARAMETERS uiW=\"9&#49;2\"><PARAM id=\"main_out\" value=\"-&#54;\"/>"
                               "<NAM_A path=\"/m/&#65;aaaaaaaa&#x42;bbbbbbbb&AMP;cccc&#x1F3B8;dd&custom;\"/></PARAMETERS>";
    const std::string repeated = "<PARAMETERS><PARAM id=\"main_out\" value=\"-6\"/><PARAM id=\"mix\" value=\"0.5\"/>"
                                 "<PARAM id=\"main_out\" value=\"-12\"/><PARAM id=\"main_out\" value=\"nan\"/></PARAMETERS>";
    const std::string noUtf8 = "<PARAMETERS>\xbcPARAM id=\"springgate\" value=\"-40\"/\xbe<PARAM id=\"main_out\" value=\"-6\"/>"
                               "<NAM_A path=\"caf\xe9\xc0\xbc\xed\xa0\x80\xf4\x90\x80\x80\xe4\xb8\"/></PARAMETERS>";
    std::string utf16 = "\xff\xfe";
    for (const char16_t unit : std::u16string (u"<PARAMETERS><NAM_A path=\"\U0001F3B8") + char16_t (0xd800)
                                   + u"\"/><PARAM id=\"main_out\" value=\"-6\"/></PARAMETERS>")
        utf16 += std::string { static_cast<char> (unit & 0xff), static_cast<char> (unit >> 8) };

    // An element with as many attributes as a state may hold, values with
    // references, the first of the longest name.
    std::string mostAttributes = "<PARAMETERS><PARAM";
    for (int i = 0; i < StateReader::maxAttributesPerElement; ++i)
    {
        mostAttributes += i == 0 ? " " + std::string (StateReader::maxNameLength, 'n') : " a" + std::to_string (i);
        mostAttributes += "=\"&#65;\"";
    }
    mostAttributes += "/></PARAMETERS>";

    const std::vector<std::pair<const char*, std::string>> seeds = {
        { "own-bytes", zelk_fuzz::rawChunkForm + std::string (static_cast<const char*> (own.getData()), own.getSize()) },
        { "host-text", zelk_fuzz::textForm + hostText },
        { "preset", zelk_fuzz::textForm + presetText },
        { "preset-bom", zelk_fuzz::textForm + "\xef\xbb\xbf" + presetText },
        { "older", zelk_fuzz::textForm + old.toStdString() },
        { "odd-values", zelk_fuzz::textForm + odd.toStdString() },
        { "dressed", zelk_fuzz::textForm + dressed },
        { "spaced-references", zelk_fuzz::textForm + spaced },
        { "repeated-parameter", zelk_fuzz::textForm + repeated },
        { "bytes-no-utf8", zelk_fuzz::textForm + noUtf8 },
        { "utf16-surrogates", zelk_fuzz::textForm + utf16 },
        { "most-attributes", zelk_fuzz::textForm + mostAttributes },
    };

    int failures = 0;
    for (const auto& [name, bytes] : seeds)
    {
        const auto file = out.getChildFile (name);
        if (! file.replaceWithData (bytes.data(), bytes.size()))
        {
            std::fprintf (stderr, "zelk-fuzz-state-seeds: cannot write %s\n", name);
            ++failures;
            continue;
        }

        const auto chunk = zelk_fuzz::chunkFromInput (reinterpret_cast<const uint8_t*> (bytes.data()), bytes.size());
        if (const auto state = StateReader::readChunk (chunk.getData(), chunk.getSize()); state.xml == nullptr)
        {
            std::fprintf (stderr, "zelk-fuzz-state-seeds: %s is refused: %s\n", name, state.error.toRawUTF8());
            ++failures;
        }
    }

    return failures == 0 ? 0 : 1;
}
