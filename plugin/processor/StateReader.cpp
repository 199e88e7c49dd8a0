#include "plugin/processor/StateReader.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if JUCE_WINDOWS
 #include <filesystem>
 #include <system_error>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
constexpr uint32_t stateMagic = 0x21324356; // "VC2!"

const juce::String notAStateMessage = "not a ZELK state (XML with a PARAMETERS root)";

StateReader::Result refused (const juce::String& reason)
{
    return { nullptr, reason };
}

bool isSpace (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isLetter (char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit (char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isHexDigit (char c) noexcept
{
    return isDigit (c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isNameStart (char c) noexcept
{
    return isLetter (c) || c == '_';
}

/** The characters JUCE's parser takes into a name, limited to ASCII: a name
    followed by any other byte is refused, so both always end a name at the
    same place. */
bool isNameChar (char c) noexcept
{
    return isNameStart (c) || isDigit (c) || c == '-' || c == '.' || c == ':';
}

/** Appends a Unicode character (StateReader::isUnicodeCharacter) in UTF-8. */
void appendUtf8 (std::string& text, uint32_t c)
{
    char bytes[4];
    juce::CharPointer_UTF8 end (bytes);
    end.write (static_cast<juce::juce_wchar> (c));
    text.append (bytes, static_cast<size_t> (end.getAddress() - bytes));
}

constexpr uint32_t replacementCharacter = 0xfffd;

/** An attribute value that holds references, as the check decoded it. The
    parser gets the value empty, and it is set in the parsed tree after. A
    text may hold a few hundred thousand: each is a few numbers, and their
    decoded texts follow each other in one string. */
struct DecodedValue
{
    /** Its element: the number of start tags before that element's own. */
    int element;

    /** Its attribute: the number of its name (TextCheck::nameList) and its
        place among its element's attributes. */
    int name;
    int position;

    /** The value's text between its quotes: its offsets in the checked text. */
    uint32_t begin;
    uint32_t end;

    /** The value with its references decoded, in UTF-8: its offsets in
        TextCheck::decodedTexts. */
    uint32_t decodedBegin;
    uint32_t decodedEnd;
};

/**
    The structure check on NUL-terminated UTF-8 text, in one pass and without
    recursion. It mirrors what JUCE's XmlDocument does with the same text,
    byte for byte, and refuses wherever the two could disagree; every
    structural character is ASCII, and the text it gets is always well-formed
    UTF-8, so a multi-byte character never hides one. The parser stops at the
    end of the root element; so does the check.

    It also decodes each attribute value that holds references, as the parser
    would: the parser appends each reference, and each run of text after one,
    to the value read so far, copying all of it each time, so that a long
    value with references spaced through it would take seconds there.
*/
class TextCheck
{
public:
    explicit TextCheck (const char* text) noexcept : start (text), p (text) {}

    /** After run() passed: every attribute value that holds references, in
        the text's order. */
    const std::vector<DecodedValue>& valuesWithReferences() const noexcept { return decodedValues; }

    /** A decoded value's text. */
    std::string_view decodedText (const DecodedValue& value) const noexcept
    {
        return std::string_view (decodedTexts).substr (value.decodedBegin, value.decodedEnd - value.decodedBegin);
    }

    /** Every element and attribute name read, by its number. */
    const std::vector<std::string_view>& nameList() const noexcept { return namesInOrder; }

    /** Empty when the text passes; otherwise the reason. */
    juce::String run()
    {
        if (! skipProlog())
            return error;

        for (;;)
        {
            if (! readStartTag())
                return error;

            if (! readContentUpToNextStartTag())
                return error;

            if (depth == 0)
                return {};
        }
    }

private:
    bool fail (const juce::String& reason)
    {
        error = reason;
        return false;
    }

    bool malformed (const char* what) { return fail (juce::String ("not well-formed XML (") + what + ")"); }

    bool startsWith (const char* prefix) const noexcept
    {
        return std::strncmp (p, prefix, std::strlen (prefix)) == 0;
    }

    /** Moves past the first end after skipping `from` bytes; false when the
        text has none. */
    bool skipPast (size_t from, const char* end) noexcept
    {
        const char* found = std::strstr (p + from, end);
        if (found == nullptr)
            return false;
        p = found + std::strlen (end);
        return true;
    }

    void skipSpace() noexcept
    {
        while (isSpace (*p))
            ++p;
    }

    /** White space, comments and processing instructions (the XML
        declaration among them) before the root element. */
    bool skipProlog()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith ("<!--"))
            {
                if (! skipPast (4, "-->"))
                    return malformed ("an unterminated comment");
            }
            else if (startsWith ("<?"))
            {
                if (! skipPast (2, "?>"))
                    return malformed ("an unterminated processing instruction");
            }
            else
            {
                break;
            }
        }

        if (startsWith ("<!"))
            return fail (declarationMessage());

        if (*p == 0)
            return malformed ("no element");

        if (*p != '<' || ! isNameStart (p[1]))
            return malformed ("no root element");

        return true;
    }

    static juce::String declarationMessage()
    {
        return "holds a DTD or another declaration (<!...>), which a state never has";
    }

    /** A reference at p ('&'): "&name;" with a short name, "&#digits;" or
        "&#xhex;" naming a character. JUCE takes a reference's name up to the
        next ';' anywhere in the text, so anything else could make it skip
        what this check counted. When decoded is given, what the parser makes
        of the reference is appended to it: the character, or for a name
        other than the five XML defines (in any letter case), the name. */
    bool readReference (std::string* decoded = nullptr)
    {
        const char* q = p + 1;
        if (*q == '#')
        {
            ++q;
            const bool hex = *q == 'x' || *q == 'X';
            if (hex)
                ++q;

            uint32_t code = 0;
            int digits = 0;
            for (; hex ? isHexDigit (*q) : isDigit (*q); ++q)
            {
                if (++digits > (hex ? 6 : 7))
                    return fail (badReferenceMessage());
                code = code * (hex ? 16u : 10u) + static_cast<uint32_t> (juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) *q));
            }

            // Any code JUCE writes is read back: it writes every character
            // outside printable ASCII this way, whatever its value.
            if (digits == 0 || *q != ';' || code == 0)
                return fail (badReferenceMessage());

            if (! StateReader::isUnicodeCharacter (code))
                return fail ("holds a reference to no Unicode character (a code above U+10FFFF, or a surrogate)");

            if (decoded != nullptr)
                appendUtf8 (*decoded, code);
        }
        else
        {
            if (! isNameStart (*q))
                return fail (badReferenceMessage());

            const char* name = q;
            int length = 0;
            while (isNameStart (*q) || isDigit (*q) || *q == '-' || *q == '.')
            {
                if (++length > maxReferenceName)
                    return fail (badReferenceMessage());
                ++q;
            }

            if (*q != ';')
                return fail (badReferenceMessage());

            if (decoded != nullptr)
                appendEntity (*decoded, std::string_view (name, static_cast<size_t> (length)));
        }

        p = q + 1;
        return true;
    }

    /** What JUCE's parser makes of "&name;" in a text without a DTD. */
    static void appendEntity (std::string& decoded, std::string_view name)
    {
        static constexpr std::pair<std::string_view, char> defined[] = {
            { "amp", '&' }, { "quot", '"' }, { "apos", '\'' }, { "lt", '<' }, { "gt", '>' },
        };

        const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; };

        for (const auto& [entity, character] : defined)
        {
            if (name.size() == entity.size() && std::equal (name.begin(), name.end(), entity.begin(),
                                                            [&] (char a, char b) { return lower (a) == b; }))
            {
                decoded += character;
                return;
            }
        }

        decoded += name;
    }

    static juce::String badReferenceMessage()
    {
        return "holds a malformed reference (an '&' that does not start \"&name;\", \"&#123;\" or \"&#x1F;\")";
    }

    /** The name at p; false when there is none. */
    bool readName (std::string_view& name) noexcept
    {
        if (! isNameStart (*p))
            return false;
        const char* start = p;
        while (isNameChar (*p))
            ++p;
        name = std::string_view (start, static_cast<size_t> (p - start));
        return true;
    }

    /** An element or attribute name that JUCE will keep, numbered in the order
        first seen; -1 after refusing one too long or one too many. */
    int countName (std::string_view name)
    {
        if (name.size() > static_cast<size_t> (StateReader::maxNameLength))
        {
            fail ("holds a name longer than " + juce::String (StateReader::maxNameLength) + " characters");
            return -1;
        }

        const auto [entry, isNew] = names.emplace (name, static_cast<int> (names.size()));
        if (isNew && static_cast<int> (names.size()) > StateReader::maxNames)
        {
            fail ("uses more than " + juce::String (StateReader::maxNames) + " different names");
            return -1;
        }
        if (isNew)
            namesInOrder.push_back (name);
        return entry->second;
    }

    /** One more of what JUCE's parser makes an element of: an element, a
        piece of text or a CDATA section. */
    bool countElement()
    {
        if (++elementsAndTexts > StateReader::maxElements)
            return fail ("holds more than " + juce::String (StateReader::maxElements) + " elements and pieces of text");
        return true;
    }

    /** An attribute name that may stand in the tag whose attributes so far are
        in seen: JUCE keeps every copy of a repeated attribute, then reads the
        first and writes the last, so a value could change on a save and
        restore (and XML allows no repeat). A name starting "base64:" makes
        ValueTree read the value as binary data of a size the text states,
        which a state never holds. */
    bool checkAttribute (std::string_view attribute, int number, std::bitset<StateReader::maxNames>& seen)
    {
        if (attribute.substr (0, 7) == "base64:")
            return fail ("holds a binary value (an attribute named \"base64:...\"), which a state never has");

        if (seen.test (static_cast<size_t> (number)))
            return malformed ("an attribute repeated in one tag");

        seen.set (static_cast<size_t> (number));
        return true;
    }

    /** A start tag at p ('<' and a name start) with its attributes. An element
        that holds content becomes the innermost open one. */
    bool readStartTag()
    {
        if (depth >= StateReader::maxDepth)
            return fail ("nested deeper than " + juce::String (StateReader::maxDepth) + " elements");

        if (! countElement())
            return false;

        ++p;
        const int element = elements++;
        std::string_view name;
        readName (name);
        if (countName (name) < 0)
            return false;

        std::bitset<StateReader::maxNames> attributesSeen;
        int attributes = 0;

        for (;;)
        {
            const bool spaced = isSpace (*p);
            skipSpace();

            if (p[0] == '/' && p[1] == '>')
            {
                p += 2;
                return true;
            }

            if (*p == '>')
            {
                ++p;
                open[static_cast<size_t> (depth++)] = name;
                return true;
            }

            if (*p == 0)
                return malformed ("an unterminated tag");

            std::string_view attribute;
            if (! spaced || ! readName (attribute))
                return malformed ("an unexpected character in a tag");
            const int number = countName (attribute);
            if (number < 0 || ! checkAttribute (attribute, number, attributesSeen))
                return false;

            const int position = attributes++;
            if (attributes > StateReader::maxAttributesPerElement)
                return fail ("holds an element with more than " + juce::String (StateReader::maxAttributesPerElement)
                             + " attributes");

            skipSpace();
            if (*p != '=')
                return malformed ("an attribute without a value");
            ++p;
            skipSpace();

            const char quote = *p;
            if (quote != '"' && quote != '\'')
                return malformed ("an attribute value without quotes");
            ++p;

            const char* const begin = p;
            const char* run = p; // the text not yet added to the decoded texts
            const size_t decodedBegin = decodedTexts.size();
            int referencesInValue = 0;
            while (*p != quote)
            {
                if (*p == 0)
                    return malformed ("an unterminated attribute value");
                if (*p == '&')
                {
                    decodedTexts.append (run, p);
                    if (! readReference (&decodedTexts))
                        return false;
                    run = p;

                    if (++referencesInValue > StateReader::maxReferencesInValue)
                        return fail ("holds more than " + juce::String (StateReader::maxReferencesInValue)
                                     + " references in one attribute value");
                    if (++referencesInValues > StateReader::maxReferencesInValues)
                        return fail ("holds more than " + juce::String (StateReader::maxReferencesInValues)
                                     + " references in attribute values");
                }
                else
                {
                    ++p;
                }
            }

            if (referencesInValue > 0)
            {
                decodedTexts.append (run, p);
                decodedValues.push_back ({ element, number, position, offsetOf (begin), offsetOf (p),
                                           static_cast<uint32_t> (decodedBegin), static_cast<uint32_t> (decodedTexts.size()) });
            }
            ++p;
        }
    }

    /** Content of the open elements up to the next start tag (p is then at
        its '<'), or until the root element closes (depth is then 0). */
    bool readContentUpToNextStartTag()
    {
        // Whether p is inside a piece of text already counted: one that holds
        // more than white space, which JUCE's parser keeps. Comments do not
        // end one; tags and CDATA sections do.
        bool inText = false;
        const auto countText = [&]
        {
            if (inText)
                return true;
            inText = true;
            return countElement();
        };

        while (depth > 0)
        {
            const char c = *p;

            if (c == 0)
                return malformed ("an element that is never closed");

            if (c == '&')
            {
                if (! countText() || ! readReference())
                    return false;
                continue;
            }

            if (c != '<')
            {
                if (! isSpace (c) && ! countText())
                    return false;
                ++p;
                continue;
            }

            // JUCE's parser skips a processing instruction between elements,
            // then steps back over it to read text that follows: it would go
            // round that forever. A state has none inside its root.
            if (p[1] == '?')
                return malformed ("a processing instruction inside an element");

            if (startsWith ("<!--"))
            {
                if (! skipPast (4, "-->"))
                    return malformed ("an unterminated comment");
                continue;
            }

            if (startsWith ("<![CDATA["))
            {
                inText = false;
                if (! countElement())
                    return false;
                if (! skipPast (9, "]]>"))
                    return malformed ("an unterminated CDATA section");
                continue;
            }

            if (p[1] == '!')
                return fail (declarationMessage());

            if (p[1] == '/')
            {
                p += 2;
                std::string_view name;
                if (! readName (name) || name != open[static_cast<size_t> (depth - 1)])
                    return malformed ("a closing tag that does not match");
                skipSpace();
                if (*p != '>')
                    return malformed ("an unterminated closing tag");
                ++p;
                --depth;
                inText = false;
                continue;
            }

            if (! isNameStart (p[1]))
                return malformed ("a '<' that starts no tag");

            return true;
        }

        return true;
    }

    static constexpr int maxReferenceName = 32;

    /** The offset of q in the text, which is far shorter than 4 GB. */
    uint32_t offsetOf (const char* q) const noexcept { return static_cast<uint32_t> (q - start); }

    const char* const start;
    const char* p;
    int depth = 0;
    int elements = 0;
    int elementsAndTexts = 0;
    int referencesInValues = 0;
    std::string_view open[StateReader::maxDepth];
    std::unordered_map<std::string_view, int> names;
    std::vector<std::string_view> namesInOrder;
    std::vector<DecodedValue> decodedValues;
    std::string decodedTexts;
    juce::String error;
};

/** UTF-8 bytes up to the first zero byte, as well-formed UTF-8: each
    well-formed sequence as it is, and each byte that starts none, or each
    start of one that is cut short, as U+FFFD (the maximal parts that Unicode
    replaces). JUCE would keep such bytes, and read a lone continuation byte
    or an overlong form as an ASCII character ("\xbc" as '<'). Stops once
    the text is longer than StateReader::maxTextBytes. */
std::string wellFormedFromUtf8 (const uint8_t* bytes, size_t numBytes)
{
    std::string text;
    text.reserve (numBytes);

    for (size_t i = 0; i < numBytes && bytes[i] != 0 && text.size() <= StateReader::maxTextBytes;)
    {
        const uint8_t lead = bytes[i];
        if (lead < 0x80)
        {
            text += static_cast<char> (lead);
            ++i;
            continue;
        }

        // The length the lead byte gives (0: it leads none), and the range of
        // the byte after it, which rules out overlong forms, surrogates and
        // codes beyond U+10FFFF.
        size_t length = 0;
        uint8_t low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
        {
            length = 2;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }

        size_t n = 1;
        for (; n < length && i + n < numBytes; ++n)
        {
            const uint8_t next = bytes[i + n];
            if (next < (n == 1 ? low : 0x80) || next > (n == 1 ? high : 0xbf))
                break;
        }

        if (length > 0 && n == length)
            text.append (reinterpret_cast<const char*> (bytes + i), length);
        else
            appendUtf8 (text, replacementCharacter);
        i += n;
    }

    return text;
}

/** UTF-16 bytes (after the byte-order mark) up to the first zero unit, as
    well-formed UTF-8: each surrogate pair as its character, and a surrogate
    without its partner or an odd last byte as U+FFFD. Stops once the text is
    longer than StateReader::maxTextBytes. */
std::string wellFormedFromUtf16 (const uint8_t* bytes, size_t numBytes, bool bigEndian)
{
    const auto unitAt = [&] (size_t i)
    {
        return static_cast<uint32_t> (bigEndian ? (bytes[i] << 8) | bytes[i + 1] : bytes[i] | (bytes[i + 1] << 8));
    };

    std::string text;
    text.reserve (numBytes);

    size_t i = 0;
    for (; i + 1 < numBytes && text.size() <= StateReader::maxTextBytes; i += 2)
    {
        uint32_t c = unitAt (i);
        if (c == 0)
            return text;

        if (c >= 0xd800 && c <= 0xdbff && i + 3 < numBytes && unitAt (i + 2) >= 0xdc00 && unitAt (i + 2) <= 0xdfff)
        {
            c = 0x10000 + ((c - 0xd800) << 10) + (unitAt (i + 2) - 0xdc00);
            i += 2;
        }
        else if (c >= 0xd800 && c <= 0xdfff)
        {
            c = replacementCharacter;
        }

        appendUtf8 (text, c);
    }

    if (i < numBytes)
        appendUtf8 (text, replacementCharacter);

    return text;
}

/** Decodes text bytes as JUCE reads a file (UTF-16 after its byte-order mark,
    otherwise UTF-8 with its mark skipped), into well-formed UTF-8 that ends at
    the text's first zero; longer than StateReader::maxTextBytes when it does
    not fit, and then cut anywhere. */
std::string decode (const void* data, size_t numBytes)
{
    const auto* bytes = static_cast<const uint8_t*> (data);
    if (numBytes >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (bytes)
                          || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (bytes)))
        return wellFormedFromUtf16 (bytes + 2, numBytes - 2, juce::CharPointer_UTF16::isByteOrderMarkBigEndian (bytes));

    if (numBytes >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        return wellFormedFromUtf8 (bytes + 3, numBytes - 3);

    return wellFormedFromUtf8 (bytes, numBytes);
}

/** Sets each decoded value on its attribute in the parsed tree, walking the
    elements in the order of their start tags (recursing once per level, no
    deeper than the check allowed); false when one is not where the check
    found it, empty.

    An attribute is found at its place in its element, and known by its name
    as JUCE's pooled identifier (names: by the check's number of each name,
    null until needed): the same name is the same pointer. Looking it up by
    its text would compare every attribute's name before it, character by
    character, for every value. */
bool setDecodedValues (juce::XmlElement& element, const TextCheck& check, std::vector<juce::Identifier>& names,
                       size_t& next, int& elements)
{
    const auto& values = check.valuesWithReferences();
    const int own = elements++;
    for (; next < values.size() && values[next].element == own; ++next)
    {
        const auto& value = values[next];
        auto& name = names[static_cast<size_t> (value.name)];
        if (name.isNull())
        {
            const auto text = check.nameList()[static_cast<size_t> (value.name)];
            name = juce::Identifier (juce::String (text.data(), text.size()));
        }

        if (element.getAttributeName (value.position).getCharPointer() != name.getCharPointer()
            || element.getAttributeValue (value.position).isNotEmpty())
            return false;

        const auto text = check.decodedText (value);
        element.setAttribute (name, juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    }

    for (auto* child = element.getFirstChildElement(); child != nullptr && next < values.size(); child = child->getNextElement())
        if (! child->isTextElement() && ! setDecodedValues (*child, check, names, next, elements))
            return false;

    return true;
}

/** The checked text as the parser gets it: it never sees a reference in an
    attribute value, as each such value reaches it empty and is set in the
    tree as the check decoded it. */
juce::String textForParser (const std::string& text, const std::vector<DecodedValue>& values)
{
    std::string parsed;
    parsed.reserve (text.size());
    size_t from = 0;
    for (const auto& value : values)
    {
        parsed.append (text, from, value.begin - from);
        from = value.end;
    }
    parsed.append (text, from);

    return juce::String::fromUTF8 (parsed.data(), static_cast<int> (parsed.size()));
}

#if JUCE_WINDOWS
std::filesystem::path pathOf (const juce::File& file)
{
    const auto* utf8 = file.getFullPathName().toRawUTF8();
    return std::filesystem::path (reinterpret_cast<const char8_t*> (utf8));
}
#else
/** Closes a descriptor when it goes. */
struct Descriptor
{
    explicit Descriptor (int d) noexcept : fd (d) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;

    const int fd;
};
#endif

juce::String tooLargeMessage()
{
    return "larger than " + juce::String (StateReader::maxTextBytes / (1024 * 1024)) + " MiB, more than any state";
}
} // namespace

//==============================================================================
StateReader::Result StateReader::readText (const void* data, size_t numBytes)
{
    if (numBytes > maxTextBytes)
        return refused (tooLargeMessage());

    const auto text = decode (data, numBytes);
    if (text.size() > maxTextBytes)
        return refused (tooLargeMessage());

    TextCheck check (text.c_str());
    if (const auto problem = check.run(); problem.isNotEmpty())
        return refused (problem);

    auto xml = juce::XmlDocument::parse (textForParser (text, check.valuesWithReferences()));
    if (xml == nullptr)
        return refused ("not well-formed XML");

    size_t next = 0;
    int elements = 0;
    std::vector<juce::Identifier> names (check.nameList().size());
    if (! setDecodedValues (*xml, check, names, next, elements) || next != check.valuesWithReferences().size())
        return refused ("not well-formed XML");

    if (! xml->getTagName().equalsIgnoreCase ("PARAMETERS"))
        return refused (notAStateMessage);

    return { std::move (xml), {} };
}

bool StateReader::isUnicodeCharacter (uint32_t code) noexcept
{
    return code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
}

StateReader::Result StateReader::readChunk (const void* data, size_t numBytes)
{
    const auto* bytes = static_cast<const uint8_t*> (data);
    if (bytes == nullptr || numBytes <= 8 || juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return refused ("not ZELK state bytes");

    const auto length = static_cast<int32_t> (juce::ByteOrder::littleEndianInt (bytes + 4));
    if (length <= 0)
        return refused ("not ZELK state bytes");

    return readText (bytes + 8, juce::jmin (static_cast<size_t> (length), numBytes - 8));
}

StateReader::Result StateReader::readFile (const juce::File& file)
{
    if (file == juce::File())
        return refused ("file not found");

   #if JUCE_WINDOWS
    // The type comes from the file system before the file is opened: opening a
    // pipe would wait for a writer, and a device never ends.
    std::error_code ec;
    const auto path = pathOf (file);
    const auto status = std::filesystem::status (path, ec);

    if (! std::filesystem::exists (status))
        return refused ("file not found");

    if (! std::filesystem::is_regular_file (status))
        return refused ("not a regular file");

    if (const auto size = std::filesystem::file_size (path, ec); ! ec && size > maxTextBytes)
        return refused (tooLargeMessage());

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return refused ("cannot be read");

    // Never more than one byte past the bound, even when the file grows.
    juce::MemoryBlock bytes;
    juce::MemoryOutputStream out (bytes, false);
    out.writeFromInputStream (in, static_cast<juce::int64> (maxTextBytes) + 1);
    out.flush();

    return readText (bytes.getData(), out.getDataSize());
   #else
    const auto* path = file.getFullPathName().toRawUTF8();

    // A device is never opened: opening one may act on it. The path may name
    // something else by the time it is opened, so the type is checked again on
    // what was opened, which opening without blocking keeps a pipe from
    // holding up (it would wait for a writer).
    struct stat status {};
    if (::stat (path, &status) != 0)
        return refused (errno == ENOENT || errno == ENOTDIR ? "file not found" : "cannot be read");
    if (! S_ISREG (status.st_mode))
        return refused ("not a regular file");

    const Descriptor in (::open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.fd < 0)
        return refused (errno == ENOENT || errno == ENOTDIR ? "file not found" : "cannot be read");

    if (::fstat (in.fd, &status) != 0)
        return refused ("cannot be read");
    if (! S_ISREG (status.st_mode))
        return refused ("not a regular file");
    if (static_cast<uint64_t> (status.st_size) > maxTextBytes)
        return refused (tooLargeMessage());

    // Never more than one byte past the bound, even when the file grows.
    std::vector<char> bytes (static_cast<size_t> (status.st_size) + 1);
    size_t size = 0;
    while (size <= maxTextBytes)
    {
        if (size == bytes.size())
            bytes.resize (std::min (2 * bytes.size(), maxTextBytes + 1));

        const auto got = ::read (in.fd, bytes.data() + size, bytes.size() - size);
        if (got == 0)
            break;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return refused ("cannot be read");
        }
        size += static_cast<size_t> (got);
    }

    return readText (bytes.data(), size);
   #endif
}
