// The state reader on its own: which texts it lets through to JUCE's parser,
// which it refuses and why, and which files it never opens.

#include "plugin/processor/StateReader.h"

#include "tests/support/StateText.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using zelk_test::attributesElement;

// One PARAM child, written the way a saved state writes it; most cases put it inside the root so
// that a read tree holds more than the root.
const std::string param = R"(<PARAM id="main_out" value="-6"/>)";

// Puts the inner text between upper-case root tags with no declaration and no header, so the
// result is exactly what readText is handed.
std::string wrapped (const std::string& inner)
{
    return "<PARAMETERS>" + inner + "</PARAMETERS>";
}

// Passes the string's size along with its data rather than relying on a terminating zero, so the
// zero bytes in the UTF-16 cases, and everything after them, reach the reader.
StateReader::Result read (const std::string& text)
{
    return StateReader::readText (text.data(), text.size());
}

/** A state of as many elements as the reader takes: the root, elements each
    followed by a piece of text, and a CDATA section, then more. */
std::string mostElements (const std::string& more = {})
{
    // Each pass adds two counted items, an element and a piece of text, and the root and the CDATA
    // section add two more. With the bound of 4096 that the refusals below name, (4096 - 2) / 2 =
    // 2047 passes give 4094 items, and with those two, 4096. Any further element, text, reference
    // or CDATA section in more is then one over. The accepted case with comments and white space
    // shows that those are not counted.
    std::string inner;
    for (int i = 0; i < (StateReader::maxElements - 2) / 2; ++i)
        inner += "<e/>t";
    return wrapped (inner + "<![CDATA[c]]>" + more);
}
} // namespace

// Every case must come back with a tree, a root named PARAMETERS in either letter case, and an
// empty error. A last check then compares one read with the tree its text was written from.
TEST (StateReaderTest, ReadsEveryFormAStateIsWrittenIn)
{
    // Turns ASCII into UTF-16 behind the matching byte-order mark. Each character becomes two
    // bytes, with the zero byte first for big-endian and second for little-endian. It only widens,
    // so it holds only for characters below 128.
    const auto utf16 = [] (const std::string& ascii, bool bigEndian)
    {
        std::string bytes = bigEndian ? "\xfe\xff" : "\xff\xfe";
        for (const char c : ascii)
            bytes += bigEndian ? std::string { '\0', c } : std::string { c, '\0' };
        return bytes;
    };

    // JUCE itself builds and writes this tree, so the host text, the preset text and the text
    // behind a byte-order mark are exactly the forms JUCE produces.
    juce::XmlElement tree ("PARAMETERS");
    tree.setAttribute ("uiW", 760);
    tree.createNewChildElement ("PARAM")->setAttribute ("id", "main_out");
    tree.getChildElement (0)->setAttribute ("value", -6.0);
    // A path holding both kinds of quote, angle brackets, an ampersand and bytes beyond ASCII
    // makes JUCE write every escape it uses in an attribute value.
    tree.createNewChildElement ("NAM_A")->setAttribute ("path", "/models/\"Amp\" <1> & 'more' caf\xc3\xa9.nam");

    // The cases run from the forms a state is saved in to texts sitting exactly at each of the
    // reader's bounds. The "more in text" case shows that references in text do not count against
    // the bound on references in values. The "text after the root" case shows that bytes after the
    // closing root tag do not make the read fail.
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "a host's state text", tree.toString (juce::XmlElement::TextFormat().singleLine()).toStdString() },
        { "a preset file", tree.toString().toStdString() },
        { "a preset file with a byte-order mark", "\xef\xbb\xbf" + tree.toString().toStdString() },
        { "little-endian UTF-16", utf16 (wrapped (param), false) },
        { "big-endian UTF-16", utf16 (wrapped (param), true) },
        { "a lower-case root", "<parameters>" + param + "</parameters>" },
        { "newlines, tabs and a processing instruction",
          "\n<?xml version=\"1.0\"?>\n<?other stuff?>\t<PARAMETERS\n\tuiW = '800' >\r\n" + param + "\n</PARAMETERS >\n" },
        { "comments, CDATA and references",
          "<!-- saved -->" + wrapped ("<!-- <x> & -->" + param + "<![CDATA[ <a><a> & ]]>&amp;&lt;&#233;&#xE9;&custom;") },
        { "text after the root", wrapped (param) + "\r\n<<< & not read" },
        { "one attribute name in many tags", wrapped (param + R"(<PARAM id="mix" value="0.5"/><NAM_A id="x"/>)") },
        { "as many references in values as allowed, and more in text", [] {
              // Six values of maxReferencesInValue references each. With the 32768 and 196608
              // named in the refusals, 6 × 32768 = 196608, exactly the bound on all values
              // together. The text meanwhile gets one reference more than that bound.
              std::string value, text;
              for (int i = 0; i < StateReader::maxReferencesInValue; ++i)
                  value += "&#19968;";
              for (int i = 0; i <= StateReader::maxReferencesInValues; ++i)
                  text += "&amp;";
              std::string inner;
              for (int i = 0; i < 6; ++i)
                  inner += "<NAM_A path=\"" + value + "\"/>";
              return wrapped (inner + text);
          }() },
        { "as deep as allowed", zelk_test::nestedState (StateReader::maxDepth) },
        { "as many elements as allowed", mostElements() },
        { "as many elements as allowed, with comments and white space between them", mostElements ("<!-- c --> \r\n\t") },
        { "as many attributes in an element as allowed, names as long as allowed",
          wrapped (attributesElement (StateReader::maxAttributesPerElement, StateReader::maxNameLength - 2, "1")) },
        { "an element name as long as allowed", wrapped ("<" + std::string (StateReader::maxNameLength, 'n') + "/>") },
        { "as large as allowed", zelk_test::paddedState (StateReader::maxTextBytes) },
        { "bytes that are no UTF-8", wrapped (R"(<NAM_A path="caf)" "\xe9\xff" R"(.nam"/>)") + "\xf0" },
        { "lead bytes without their continuation bytes", "<!-- \xd8\xd8-\xf1-->" + wrapped (param + "\xe1") },
    };

    // ASSERT_NE ends the test at the first refused case, so the root check below never touches a
    // null tree; the error is printed beside the case to show why it was refused.
    for (const auto& c : cases)
    {
        const auto result = read (c.text);
        ASSERT_NE (result.xml, nullptr) << c.what << ": " << result.error;
        EXPECT_TRUE (result.xml->hasTagName ("PARAMETERS") || result.xml->hasTagName ("parameters")) << c.what;
        EXPECT_EQ (result.error, "") << c.what;
    }

    // Passing false to isEquivalentTo makes it compare attribute order too, so the read tree must
    // match the written one attribute by attribute and in the same order.
    const auto preset = read (tree.toString().toStdString());
    ASSERT_NE (preset.xml, nullptr);
    EXPECT_TRUE (preset.xml->isEquivalentTo (&tree, false)) << "the text is read as JUCE reads it";
}

// Every refused text must give a null tree and a one-line error that contains the case's reason,
// so the reason strings also check the messages themselves.
TEST (StateReaderTest, RefusesWhatCouldNestDeeperThanItCountsOrIsNoState)
{
    // Built from maxDepth, so the expected message follows the constant if it changes.
    const auto deep = "nested deeper than " + std::to_string (StateReader::maxDepth) + " elements";
    const std::string declaration = "DTD or another declaration";
    const std::string reference = "malformed reference";
    const std::string malformed = "not well-formed XML";
    const std::string beyondUnicode = "holds a reference to no Unicode character (a code above U+10FFFF, or a surrogate)";

    // Each "a&amp;" adds one reference and one plain character, so count is exactly the number of
    // references.
    const auto references = [] (int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "a&amp;";
        return text;
    };
    // Makes values elements, each with one path attribute holding each references. Seven values at
    // the per-value bound give 7 × 32768 = 229376 references. That is over the 196608 bound on all
    // values together, while no single value is over its own bound.
    const auto valuesOfReferences = [&] (int values, int each)
    {
        std::string inner;
        for (int i = 0; i < values; ++i)
            inner += "<NAM_A path=\"" + references (each) + "\"/>";
        return wrapped (inner);
    };

    // maxNames distinct element names (e0, e1 and so on) plus the root's name make one more than
    // the bound. With 256, e0 to e255 and PARAMETERS make 257 names.
    std::string manyNames;
    for (int i = 0; i < StateReader::maxNames; ++i)
        manyNames += "<e" + std::to_string (i) + "/>";
    manyNames = wrapped (manyNames);

    // The "each as three" case relies on each byte that is no UTF-8 decoding to U+FFFD, which is
    // three bytes. With maxTextBytes at the 4 MiB the message names, 4194304 / 3 - 10 = 1398091
    // such bytes decode to 4194273 bytes. The 32 bytes of root and comment tags bring that to
    // 4194305, one over the bound.
    const struct
    {
        const char* what;
        std::string text;
        // The text that must appear somewhere in the error; it is matched as a part of the error,
        // not the whole of it.
        std::string reason;
    } cases[] = {
        { "200 000 levels", zelk_test::nestedState (200000), deep },
        { "one level too many", zelk_test::nestedState (StateReader::maxDepth + 1), deep },
        { "one byte too many", zelk_test::paddedState (StateReader::maxTextBytes + 1), "larger than 4 MiB" },
        { "bytes that are no UTF-8, one byte too many once decoded (each as three)",
          wrapped ("<!--" + std::string (StateReader::maxTextBytes / 3 - 10, '\xff') + "-->"), "larger than 4 MiB" },
        { "one element too many", mostElements ("<e/>"), "more than 4096 elements and pieces of text" },
        { "a piece of text too many", mostElements ("t"), "more than 4096 elements and pieces of text" },
        { "a piece of text too many, a reference", mostElements ("&#32;"), "more than 4096 elements and pieces of text" },
        { "a CDATA section too many", mostElements ("<![CDATA[]]>"), "more than 4096 elements and pieces of text" },
        { "one attribute too many", wrapped (attributesElement (StateReader::maxAttributesPerElement + 1, 8, "1")),
          "an element with more than 64 attributes" },
        { "an element name one character too long", wrapped ("<" + std::string (StateReader::maxNameLength + 1, 'n') + "/>"),
          "a name longer than 256 characters" },
        { "an attribute name one character too long", wrapped (attributesElement (1, StateReader::maxNameLength, "1")),
          "a name longer than 256 characters" },
        { "too many names", manyNames, "more than 256 different names" },
        { "an internal DTD", R"(<!DOCTYPE PARAMETERS [<!ENTITY e "<a><a/></a>">]>)" + wrapped ("&e;"), declaration },
        { "an external DTD", R"(<!DOCTYPE PARAMETERS SYSTEM "/dev/zero">)" + wrapped ("&e;"), declaration },
        { "a declaration inside", wrapped ("<!ENTITY e \"x\">"), declaration },
        { "an '&' before tags", wrapped ("<a>&x</a></a></a>;" + param), reference },
        { "an '&' in a value", wrapped (R"(<PARAM id="a&b" value="1"/><a></a>;)"), reference },
        { "a name that holds tags", wrapped ("&<a><a>;"), reference },
        { "an unterminated reference", wrapped ("&amp"), reference },
        { "code 0", wrapped ("&#0;"), reference },
        { "a code of eight digits", wrapped ("&#12345678;"), reference },
        { "a long name", wrapped ("&" + std::string (40, 'n') + ";"), reference },
        { "a '<' in a tag", R"(<PARAMETERS <a> uiW="1"/>)", malformed },
        { "a comment in a tag", R"(<PARAMETERS <!-- x --> uiW="1"/>)", malformed },
        { "a value without quotes", "<PARAMETERS uiW=1/>", malformed },
        { "an unterminated value", R"(<PARAMETERS uiW="1/>)", malformed },
        { "an unterminated tag", "<PARAMETERS uiW=\"1\"", malformed },
        { "an unterminated comment", wrapped ("<!-- <a>"), malformed },
        { "an unterminated CDATA section", wrapped ("<![CDATA[ <a>"), malformed },
        { "an unterminated processing instruction", "<? <a>" + wrapped (""), malformed },
        { "a processing instruction inside the root (JUCE's parser would loop)", wrapped ("<?pi?>text"), malformed },
        { "an unclosed root", "<PARAMETERS>" + param, malformed },
        { "a closing tag of another element", "<PARAMETERS><a></b></PARAMETERS>", malformed },
        { "a closing tag without its '>'", "<PARAMETERS><a></a", malformed },
        { "a '<' that starts no tag", wrapped ("< a/>"), malformed },
        { "empty", "", malformed },
        { "not XML", "garbage \x01\x02", malformed },
        { "another root", "<SETTINGS>" + param + "</SETTINGS>", "not a ZELK state" },
        { "an attribute repeated (read first, written last)", wrapped (R"(<PARAM id="springon" value="1" value="0"/>)"),
          "not well-formed XML (an attribute repeated in one tag)" },
        { "a root attribute repeated", R"(<PARAMETERS uiW="800" a="" uiW='900'/>)", "attribute repeated" },
        { "a binary value of 2 000 000 000 bytes", R"(<PARAMETERS base64:x="2000000000.A"/>)", "binary value" },
        { "a binary value of -1 bytes", R"(<PARAMETERS base64:x="-1.A"/>)", "binary value" },
        { "a binary value in a child", wrapped (R"(<PARAM id="main_out" base64:value="8.AAAAAAAAAAA"/>)"), "binary value" },
        { "too many references in a value", valuesOfReferences (1, StateReader::maxReferencesInValue + 1),
          "more than 32768 references in one attribute value" },
        { "too many references in values", valuesOfReferences (7, StateReader::maxReferencesInValue),
          "more than 196608 references in attribute values" },
        { "a reference to U+FFFFFF", wrapped (R"(<NAM_A path="/m/&#xFFFFFF;.nam"/>)"), beyondUnicode },
        { "a reference to 9999999", wrapped (R"(<NAM_A path="/m/&#9999999;.nam"/>)"), beyondUnicode },
        { "a reference to U+110000", wrapped (R"(<NAM_A path="/m/&#x110000;.nam"/>)"), beyondUnicode },
        { "a reference to 1114112", wrapped (R"(<NAM_A path="/m/&#1114112;.nam"/>)"), beyondUnicode },
        { "a reference to the surrogate U+D800", wrapped (R"(<NAM_A path="/m/&#xD800;.nam"/>)"), beyondUnicode },
        { "a reference to the surrogate 57343", wrapped (R"(<NAM_A path="/m/&#57343;.nam"/>)"), beyondUnicode },
        { "a reference beyond Unicode in text", wrapped ("&#x110000;"), beyondUnicode },
    };

    for (const auto& c : cases)
    {
        const auto result = read (c.text);
        EXPECT_EQ (result.xml, nullptr) << c.what;
        EXPECT_TRUE (result.error.contains (c.reason)) << c.what << ": " << result.error;
        // No carriage return or line feed may appear in an error, whatever the refused text held.
        EXPECT_FALSE (result.error.containsAnyOf ("\r\n")) << c.what << ": one line";
    }
}

// Each text must read to a tree equal, attribute order included, to the one JUCE's own parser
// makes of the same bytes. Decoding references here therefore gives nothing JUCE would read
// differently.
TEST (StateReaderTest, AttributeValuesWithReferencesReadAsJuceReadsThem)
{
    // The texts cover numeric references in both bases, the named entities, names in other letter
    // cases, unknown names, references in values, in text and beside CDATA, values in single
    // quotes, and many attributes in one element.
    const std::string texts[] = {
        wrapped (R"(<NAM_A path="&#65;&#x42;&amp;c"/>)"),
        wrapped (R"(<NAM_A path="/m/&quot;a&quot; &amp; &lt;b&gt; &apos;c&apos; caf&#233; &#x1F3B8; &#1114111;.nam"/>)"),
        wrapped (R"(<NAM_A path="&AMP;&Lt;&gT;&QUOT;&Apos; &custom; &x-1.y_2;"/>)"),
        wrapped (R"(<NAM_A path="&#xD7FF;&#xE000;&#xFFFD;&#65535;&#X10FFFF;&#1;&#9;&#10;&#13;"/>)"),
        wrapped (R"(<NAM_A path='&apos;"&#39;' folder="a<b>c&amp;" file=""/><NAM_B path="plain"/>)"),
        R"(<PARAMETERS uiW="8&#48;0" a="&amp;"><!-- &#1; --><a b="&lt;"><![CDATA[&amp;]]>t&amp;<c d="&#x3C;e/&gt;"/></a>)"
        R"(&amp;<PARAM id="main_out" value="-6&#46;5"/><e f="&amp;" g="x" h="&#x1F3B8;&#x1F3B8;"/></PARAMETERS>)",
        // Each decoded value is set on its own attribute among many, whose
        // long names differ only at their end.
        wrapped (attributesElement (StateReader::maxAttributesPerElement, StateReader::maxNameLength - 2, "&#65;")
                 + attributesElement (2, 8, "x") + attributesElement (StateReader::maxAttributesPerElement, 40, "b&amp;")),
    };

    for (const auto& text : texts)
    {
        const auto result = read (text);
        ASSERT_NE (result.xml, nullptr) << text << ": " << result.error;
        // JUCE is handed the same bytes, as UTF-8 of the exact size, so both parsers start from
        // the same string.
        const auto juce = juce::XmlDocument::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
        ASSERT_NE (juce, nullptr) << text;
        EXPECT_TRUE (result.xml->isEquivalentTo (juce.get(), false))
            << text << "\n  read as " << result.xml->toString().toStdString() << "\n  JUCE reads " << juce->toString().toStdString();
    }

    // A worked value: &#65; and &#x42; are A and B and &amp; is '&', so the path reads "AB&c".
    EXPECT_EQ (read (texts[0]).xml->getChildByName ("NAM_A")->getStringAttribute ("path"), "AB&c");
}

// Text that is not well-formed UTF-8 or UTF-16 still loads. Each bad start reads as U+FFFD, both
// in an attribute value and between elements.
TEST (StateReaderTest, BytesThatAreNoWellFormedTextReadAsReplacementCharacters)
{
    // U+FFFD encoded as UTF-8 in three bytes; the expected paths are built from it.
    const std::string replacement = "\xef\xbf\xbd";
    // Writes the whole state as UTF-16 behind a byte-order mark. The path is given as raw units so
    // that lone surrogates can be placed in it. The tags around it are ASCII, one unit per
    // character.
    const auto utf16Path = [&] (std::initializer_list<uint16_t> path, bool bigEndian)
    {
        std::vector<uint16_t> units;
        for (const char c : std::string (R"(<PARAMETERS><NAM_A path=")"))
            units.push_back (static_cast<uint16_t> (c));
        units.insert (units.end(), path);
        for (const char c : std::string (R"("/></PARAMETERS>)"))
            units.push_back (static_cast<uint16_t> (c));
        std::string bytes = bigEndian ? "\xfe\xff" : "\xff\xfe";
        for (const auto unit : units)
        {
            // Splits each unit into its high and low byte, then orders the two by endianness.
            const char high = static_cast<char> (unit >> 8), low = static_cast<char> (unit & 0xff);
            bytes += bigEndian ? std::string { high, low } : std::string { low, high };
        }
        return bytes;
    };
    // The same path in a UTF-8 state, its bytes passed through unchanged.
    const auto utf8Path = [] (const std::string& path) { return wrapped (R"(<NAM_A path=")" + path + R"("/>)"); };

    // Each byte that starts no well-formed sequence, and each start of one cut
    // short, reads as one U+FFFD.
    const struct
    {
        const char* what;
        std::string text;
        std::string path; // UTF-8
    } cases[] = {
        { "a lone continuation byte ('<' by its low bits)", utf8Path ("a\xbc" "b"), "a" + replacement + "b" },
        { "an overlong '<'", utf8Path ("a\xc0\xbc" "b"), "a" + replacement + replacement + "b" },
        { "an overlong '<' in three bytes", utf8Path ("a\xe0\x80\xbc"), "a" + replacement + replacement + replacement },
        { "a surrogate", utf8Path ("\xed\xa0\x80" "b"), replacement + replacement + replacement + "b" },
        { "beyond U+10FFFF", utf8Path ("\xf4\x90\x80\x80"), replacement + replacement + replacement + replacement },
        { "a five-byte form", utf8Path ("\xf8\x88\x80\x80\x80"), replacement + replacement + replacement + replacement + replacement },
        { "bytes never in UTF-8", utf8Path ("\xfe\xff"), replacement + replacement },
        { "a Latin-1 letter", utf8Path ("caf\xe9.nam"), "caf" + replacement + ".nam" },
        { "sequences cut short", utf8Path ("\xe4\xb8" "a\xf0\x9f\x8e" "b\xc3"), replacement + "a" + replacement + "b" + replacement },
        { "well-formed sequences", utf8Path ("\xc3\xa9\xe4\xb8\x80\xef\xbf\xbd\xf0\x9f\x8e\xb8\xf4\x8f\xbf\xbf"),
          "\xc3\xa9\xe4\xb8\x80\xef\xbf\xbd\xf0\x9f\x8e\xb8\xf4\x8f\xbf\xbf" },
        { "UTF-16: a pair", utf16Path ({ 0xd83c, 0xdfb8 }, false), "\xf0\x9f\x8e\xb8" },
        { "UTF-16: a pair, big-endian", utf16Path ({ 0xd83c, 0xdfb8 }, true), "\xf0\x9f\x8e\xb8" },
        { "UTF-16: lone surrogates", utf16Path ({ 0xd800, 0x3c, 0xdc00, 0xdbff }, false),
          replacement + "<" + replacement + replacement },
    };

    // The path is compared as UTF-8 bytes, so each replacement shows as its three bytes and the
    // number of replacements per case is checked.
    for (const auto& c : cases)
    {
        const auto result = read (c.text);
        ASSERT_NE (result.xml, nullptr) << c.what << ": " << result.error;
        const auto* slot = result.xml->getChildByName ("NAM_A");
        ASSERT_NE (slot, nullptr) << c.what;
        EXPECT_EQ (slot->getStringAttribute ("path").toStdString(), c.path) << c.what;
    }

    // Between elements, such bytes are text, never a tag.
    const auto result = read (wrapped ("\xbcPARAM id=\"springgate\" value=\"-40\"/\xbe"));
    // If the stray bytes around the text were read as angle brackets, a PARAM child would set the
    // spring gate. Instead the root holds no PARAM, and its text is the middle run with one U+FFFD
    // at each end.
    ASSERT_NE (result.xml, nullptr) << result.error;
    EXPECT_EQ (result.xml->getChildByName ("PARAM"), nullptr);
    EXPECT_EQ (result.xml->getAllSubText().toStdString(), replacement + R"(PARAM id="springgate" value="-40"/)" + replacement);
}

// A chunk is a header of magic and length word followed by the text. readChunk refuses a bad
// header and reads only up to the length word or the end of the data, whichever comes first.
TEST (StateReaderTest, ChunksAreReadOnlyWithTheirMagicAndLength)
{
    const auto text = wrapped (param);
    // stateChunk builds that header around the text; when its second argument is given, it sets
    // the length word.
    const auto good = zelk_test::stateChunk (text);
    EXPECT_NE (StateReader::readChunk (good.getData(), good.getSize()).xml, nullptr);

    // The length word cuts the text; with no zero byte after it the text ends
    // with the data.
    EXPECT_EQ (StateReader::readChunk (good.getData(), good.getSize() - 2).xml, nullptr);
    // Dropping one byte drops only the terminating zero, and the text still ends with its closing
    // '>'. Dropping two bytes, as above, cuts that '>' off, and the text is refused.
    EXPECT_NE (StateReader::readChunk (good.getData(), good.getSize() - 1).xml, nullptr);
    // 1 << 30 is 1073741824, far past both the data and the 4 MiB bound, yet the read succeeds
    // because only the bytes present are taken as text.
    const auto longWord = zelk_test::stateChunk (text, 1 << 30);
    EXPECT_NE (StateReader::readChunk (longWord.getData(), longWord.getSize()).xml, nullptr);

    // Each of these is refused: a length word of zero or below, the eight-byte header alone, and a
    // header whose magic differs from the one saved states carry.
    for (const auto& bytes : { zelk_test::stateChunk (text, 0), zelk_test::stateChunk (text, -1),
                               juce::MemoryBlock (good.getData(), 8), juce::MemoryBlock ("VC2?xxxx<a/>", 12) })
        EXPECT_EQ (StateReader::readChunk (bytes.getData(), bytes.getSize()).xml, nullptr);
    // A null pointer with a nonzero size is refused too.
    EXPECT_EQ (StateReader::readChunk (nullptr, 100).xml, nullptr);
}

// Only a regular file within the size bound is read. A missing file, a folder, a named pipe, a
// device and an oversized file are each refused with their own reason.
TEST (StateReaderTest, FilesAreReadOnlyWhenRegularAndSmallEnough)
{
    juce::File dir;
    zelk_test::makeFreshTestFolder (dir, "state-reader");

    const auto good = dir.getChildFile ("good.zelk");
    ASSERT_TRUE (good.replaceWithText (wrapped (param)));
    EXPECT_NE (StateReader::readFile (good).xml, nullptr);

    // A file far over the bound, with no data in it: refused before it is read.
    const auto huge = dir.getChildFile ("huge.zelk");
    ASSERT_TRUE (huge.create().wasOk());
    // 1LL << 30 is one GiB, 256 times the 4 MiB bound; truncate extends the empty file to that
    // size without writing any data.
    ASSERT_EQ (truncate (huge.getFullPathName().toRawUTF8(), 1LL << 30), 0);

    const auto pipe = dir.getChildFile ("pipe.zelk");
    // Opening a named pipe for reading waits until a writer opens it, so a reader that opened this
    // file before checking its type would wait here.
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // /dev/zero is a device that never reaches an end, so the reader must refuse it by its type,
    // not its size.
    const struct
    {
        juce::File file;
        const char* reason;
    } cases[] = {
        { dir.getChildFile ("none.zelk"), "file not found" },
        { dir, "not a regular file" },
        { pipe, "not a regular file" },
        { juce::File ("/dev/zero"), "not a regular file" },
        { huge, "larger than 4 MiB" },
    };

    for (const auto& c : cases)
    {
        // Each read runs on its own thread, so a read that waits shows up as a failure after 5 s
        // instead of hanging the test. The lambda takes the case by reference, which stays valid
        // because get() below waits for the read within the same pass.
        auto reading = std::async (std::launch::async, [&] { return StateReader::readFile (c.file); });
        if (reading.wait_for (std::chrono::seconds (5)) != std::future_status::ready)
        {
            ADD_FAILURE() << c.file.getFullPathName() << " still being read after 5 s";
            // A reader blocked on the pipe gets its end once a writer comes and goes.
            close (open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK));
        }
        // get() waits for the read, which returns once the writer above has let it go, so every
        // case reaches the checks.
        const auto result = reading.get();
        EXPECT_EQ (result.xml, nullptr) << c.file.getFullPathName();
        EXPECT_TRUE (result.error.contains (c.reason)) << c.file.getFullPathName() << ": " << result.error;
    }

    // Removes the folder along with the pipe and the large file.
    dir.deleteRecursively();
}

// While another thread swaps a pipe and a regular file under one name, every read must end with
// either a state or "not a regular file", and no read may wait on the pipe.
TEST (StateReaderTest, APipeSwappedInAfterAnyCheckNeverHoldsTheReaderUp)
{
    juce::File dir;
    zelk_test::makeFreshTestFolder (dir, "state-reader-swap");
    const auto pathOf = [&] (const char* name) { return dir.getChildFile (name).getFullPathName().toStdString(); };
    // The pipe, the regular file, a spare name to link through, and the name the reader opens.
    const auto pipe = pathOf ("pipe"), regular = pathOf ("regular"), spare = pathOf ("spare"), target = pathOf ("x.zelk");

    ASSERT_EQ (mkfifo (pipe.c_str(), 0600), 0);
    ASSERT_TRUE (juce::File (regular).replaceWithText (wrapped (param)));
    // A hard link, so the target starts out as the regular file itself.
    ASSERT_EQ (link (regular.c_str(), target.c_str()), 0);

    // The path names the pipe and the file in turn, each swapped in whole.
    std::atomic<bool> stop { false };
    // Linking to the spare name and then renaming it over the target replaces the target in one
    // step, so the name always exists and always names one of the two files whole. The spare name
    // is unlinked first because link fails when its new name already exists.
    std::thread swapper ([&]
    {
        while (! stop.load())
        {
            for (const auto* source : { &pipe, &regular })
            {
                unlink (spare.c_str());
                if (link (source->c_str(), spare.c_str()) == 0)
                    rename (spare.c_str(), target.c_str());
            }
        }
    });

    // A read held up on the pipe is let go by a writer that comes and goes.
    using Clock = std::chrono::steady_clock;
    // The end time of the last read, kept as a tick count so that it fits in a std::atomic.
    std::atomic<Clock::rep> lastRead { Clock::now().time_since_epoch().count() };
    std::atomic<int> heldUp { 0 };
    // Every 20 ms, if no read has ended for 500 ms, this opens the pipe for writing without
    // blocking. POSIX makes such an open fail while no reader has the pipe open, so success means
    // a read is waiting on it. That read is counted, and the close lets it go.
    std::thread watchdog ([&]
    {
        while (! stop.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            if (Clock::now() - Clock::time_point (Clock::duration (lastRead.load())) > std::chrono::milliseconds (500))
            {
                const int writer = open (pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                {
                    heldUp.fetch_add (1);
                    close (writer);
                }
            }
        }
    });

    int states = 0, refused = 0;
    // Reads for at most 2 s, and stops early once the watchdog has seen a read held up.
    for (const auto end = Clock::now() + std::chrono::seconds (2); Clock::now() < end && heldUp.load() == 0;)
    {
        const auto result = StateReader::readFile (juce::File (target));
        lastRead.store (Clock::now().time_since_epoch().count());
        // Each read must end with a tree or with the pipe refused as not a regular file; any other
        // error fails the test.
        if (result.xml != nullptr)
            ++states;
        else if (result.error.contains ("not a regular file"))
            ++refused;
        else
            ADD_FAILURE() << result.error;
    }

    // Both helper threads are stopped and joined before the checks, so neither touches the paths
    // while the folder is removed.
    stop.store (true);
    swapper.join();
    watchdog.join();

    EXPECT_EQ (heldUp.load(), 0) << "a read waited on the pipe";
    // Both outcomes must have happened, which shows the swap actually raced the reads rather than
    // the same file being read every time.
    EXPECT_GT (states, 0);
    EXPECT_GT (refused, 0);
    dir.deleteRecursively();
}
