#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>

/**
    The one way in for a saved state from outside: the host's state bytes, a
    preset file, a state file given to a tool. It turns text into the state's
    XML element, or refuses it with one reason.

    JUCE's XML parser, ValueTree::fromXml, createXml and XmlElement's destructor
    all recurse once per level of nesting, so deeply nested text would overflow
    the stack. Before the text reaches the parser it is checked, without
    recursion, against a size and a depth bound and against a strict subset of
    XML that every state written by the plug-in fits: elements, attributes in
    quotes (each at most once in a tag, none of JUCE's binary "base64:"
    attributes), text, comments, CDATA and short well-formed references, with
    few different names, few elements and attributes, and short names;
    processing instructions (the XML declaration) only before the root
    element. Whatever might lead the parser astray (a DTD or any
    other "<!" declaration, a malformed reference, a '<' inside a tag,
    anything left open) is refused, so that the parser never nests deeper than
    the checker counted, nor loops without end.

    The text is decoded into well-formed UTF-8 first: bytes that are no
    well-formed UTF-8 (or UTF-16) read as U+FFFD, never as ASCII, so they can
    never become markup. A character reference to no Unicode character (above
    U+10FFFF, or a surrogate) is refused. The checker decodes each attribute
    value that holds references as the parser would, the parser gets the value
    empty, and the decoded value is set in the parsed tree: JUCE's parser
    copies the value read so far at every reference and every run of text
    after one, which for long values with references spaced through them would
    take seconds. Each is set on the attribute at its place in its element,
    found by its pooled name, so that setting them costs no more than the
    attributes they are in.

    Within these bounds, any text up to maxTextBytes is read or refused in
    time linear in its size, and reading it and applying the state hold a
    small multiple of its size in memory (tens of MB at most).

    Needs only juce_core: the hosting tools compile it with their own JUCE.
    Any thread; keeps no state.
*/
class StateReader
{
public:
    /** The largest state text read, in bytes, both as given and as decoded
        into well-formed UTF-8 (where a byte that is no UTF-8 takes three, and
        a UTF-16 unit up to three). A state is a few kB; more is no state, and
        a file is never read beyond this. */
    static constexpr size_t maxTextBytes = 4 * 1024 * 1024;

    /** The deepest nesting of elements read, the root counting as 1. A state is
        2 deep (the root and its PARAM and slot children). */
    static constexpr int maxDepth = 16;

    /** The most elements read, the root, each CDATA section and each piece of
        text between tags that holds more than white space counting as one
        (JUCE's parser makes an element of each). A state holds about 40
        (a preset's indentation is white space). JUCE keeps each
        element as a node of about a hundred bytes, and makes a tree of as many
        nodes from them: a text of a million tiny elements would take a
        quarter of a gigabyte and a second to apply. */
    static constexpr int maxElements = 4096;

    /** The most attributes read in one element. A state's elements have at
        most three. JUCE keeps an element's attributes in a list that it walks
        to find one by name, and makes a node for each in the tree: within the
        bound on elements, this keeps both short. */
    static constexpr int maxAttributesPerElement = 64;

    /** The longest element or attribute name read, in characters (names are
        ASCII). A state's names have at most ten. JUCE compares names
        character by character wherever it looks one up by its text (in its
        pool of names, for every name it reads), so that long names sharing a
        prefix only add cost. */
    static constexpr int maxNameLength = 256;

    /** The most different element and attribute names read. A state uses about
        ten; JUCE keeps every name in one process-wide pool whose cost grows
        with the square of their number, so that a few hundred kB of new names
        would hold the host up for minutes. */
    static constexpr int maxNames = 256;

    /** The most references read in one attribute value, and in all of them.
        A state holds at most six values with references, slot paths each at
        most 32767 characters long, every character at worst written as one;
        more is no state. */
    static constexpr int maxReferencesInValue = 32768;
    static constexpr int maxReferencesInValues = 6 * maxReferencesInValue;

    struct Result
    {
        /** The state's root element (its tag "PARAMETERS" in any letter case),
            or null when refused. */
        std::unique_ptr<juce::XmlElement> xml;

        /** Why it was refused; empty when xml is set. */
        juce::String error;
    };

    /** The state in the host's state bytes: the magic "VC2!", the text's byte
        count as a little-endian 32-bit number (cut to the data at hand), then
        the text in UTF-8. */
    static Result readChunk (const void* data, size_t numBytes);

    /** The state in a file's text: only a regular file (never a folder, pipe or
        device), never read beyond maxTextBytes. Never waits: the file is
        opened without blocking, and its type is checked on what was opened. */
    static Result readFile (const juce::File& file);

    /** The state in text bytes: UTF-8, with or without its byte-order mark, or
        UTF-16 with one; the text ends at its first zero. */
    static Result readText (const void* data, size_t numBytes);

    /** Whether code is a Unicode character (a scalar value: at most U+10FFFF,
        no surrogate), the only kind a state's text may hold. */
    static bool isUnicodeCharacter (uint32_t code) noexcept;
};
