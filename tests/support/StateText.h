#pragma once

// State texts and state bytes that tests write themselves: nested as deep as
// asked (built as text: a tree that deep would overflow the stack when JUCE
// writes it), padded or spaced with references to a size, and wrapped in the
// host's state bytes.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace zelk_test
{

/** A state root holding one parameter (main_out at -6 dB) and a chain of
    elements under it: depth levels in all, the root counting as 1. */
inline std::string nestedState (int depth)
{
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?> <PARAMETERS><PARAM id="main_out" value="-6"/>)";
    text.reserve (text.size() + 7 * static_cast<size_t> (depth) + 16);
    for (int i = 1; i < depth; ++i)
        text += "<a>";
    for (int i = 1; i < depth; ++i)
        text += "</a>";
    return text + "</PARAMETERS>";
}

/** A state of exactly numBytes bytes (at least 100): one parameter (main_out
    at -6 dB) and a comment that fills it up. */
inline std::string paddedState (size_t numBytes)
{
    const std::string head = R"(<PARAMETERS><PARAM id="main_out" value="-6"/><!--)";
    const std::string tail = "--></PARAMETERS>";
    return head + std::string (numBytes - head.size() - tail.size(), 'x') + tail;
}

/** A state whose "NAM_A" path holds references spaced through one long
    value: lead plain characters, then references times "&#65;" each followed
    by spacing plain characters. */
inline std::string spacedReferencesState (size_t lead, int references, size_t spacing)
{
    const std::string head = R"(<PARAMETERS><NAM_A path=")";
    const std::string tail = R"("/></PARAMETERS>)";
    const std::string step = "&#65;" + std::string (spacing, 'a');

    std::string text;
    text.reserve (head.size() + lead + static_cast<size_t> (references) * step.size() + tail.size());
    text += head;
    text.append (lead, 'a');
    for (int i = 0; i < references; ++i)
        text += step;
    return text + tail;
}

/** A state root around depth - 1 nested elements (the root counting as 1),
    inside which unit is repeated as often as fits in numBytes. */
inline std::string filledState (const std::string& unit, int depth, size_t numBytes)
{
    std::string head = "<PARAMETERS>", tail = "</PARAMETERS>";
    for (int i = 1; i < depth; ++i)
    {
        head += "<a>";
        tail = "</a>" + tail;
    }

    std::string text;
    text.reserve (numBytes);
    text += head;
    while (text.size() + unit.size() + tail.size() <= numBytes)
        text += unit;
    return text + tail;
}

/** An element "e" with attributes whose names are prefix characters 'n'
    then the attribute's number, all of the given value. */
inline std::string attributesElement (int attributes, size_t prefix, const std::string& value)
{
    std::string element = "<e";
    for (int i = 0; i < attributes; ++i)
    {
        element += ' ';
        element.append (prefix, 'n');
        element += std::to_string (i);
        element += "=\"";
        element += value;
        element += '"';
    }
    return element + "/>";
}

/** A state root holding as many such elements as fit in numBytes. */
inline std::string attributesState (int attributesPerElement, size_t prefix, const std::string& value, size_t numBytes)
{
    return filledState (attributesElement (attributesPerElement, prefix, value), 1, numBytes);
}

/** The host's state bytes for a text: the magic "VC2!", the length word, the
    text and a zero byte. */
inline juce::MemoryBlock stateChunk (const std::string& text, int lengthWord)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt (lengthWord);
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock stateChunk (const std::string& text)
{
    return stateChunk (text, static_cast<int> (text.size()));
}

} // namespace zelk_test
