#pragma once

// How the state fuzzer reads an input, shared by the harness and its seed
// tool: the first byte picks the form of the rest. Odd: the host's state bytes
// as they stand. Even: the text of state bytes whose magic and length are
// right, so that most inputs reach the reader's text check.
//
// Also the state texts that once did harm, which the processor's and the
// hosted tests replay and tests/fuzz/state-regressions/ keeps (as the text
// form, under the same names).

#include "tests/support/StateText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk_fuzz
{

/** The first bytes of the two forms. */
inline const std::string rawChunkForm (1, '\x01');
inline const std::string textForm (1, '\x00');

inline juce::MemoryBlock chunkFromInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    if ((data[0] & 1) != 0)
        return { data + 1, size - 1 };
    return zelk_test::stateChunk (std::string (reinterpret_cast<const char*> (data) + 1, size - 1));
}

/** A state text that once did harm, and what the plug-in now does with it. */
struct HarmfulState
{
    const char* name;
    std::string text;
    bool refused; // else applied, and its saved state reads back as itself
};

/** A state of count children of each of the given kinds, in turn. */
inline std::string stateOfChildren (const std::vector<std::string>& children, int count)
{
    std::string text = "<PARAMETERS>";
    text.reserve (text.size() + static_cast<size_t> (count) * 16 * children.size() + 16);
    for (int i = 0; i < count; ++i)
        for (const auto& child : children)
            text += child;
    return text + "</PARAMETERS>";
}

/** The small ones first; the large ones that made applying or saving slow last. */
inline std::vector<HarmfulState> harmfulStates()
{
    std::string manyNames = "<PARAMETERS>";
    for (int i = 0; i < 255; ++i)
        manyNames += "<e" + std::to_string (i) + "/>";
    manyNames += "</PARAMETERS>";

    const std::string quotes (700000, '"');

    return {
        { "nan-through-another-tag", R"(<PARAMETERS><X id="nampana" value="nan"/></PARAMETERS>)", false },
        { "binary-value-of-2000000000-bytes", R"(<PARAMETERS base64:x="2000000000.A"/>)", true },
        { "binary-value-of-minus-1-bytes", R"(<PARAMETERS base64:x="-1.A"/>)", true },
        { "repeated-value", R"(<PARAMETERS><PARAM id="springon" value="1" value="0"/></PARAMETERS>)", true },
        { "255-unknown-names", manyNames, false },
        { "700000-quotes-in-an-attribute", "<PARAMETERS a='" + quotes + "'/>", false },
        { "700000-quotes-in-a-path", "<PARAMETERS><NAM_A path='" + quotes + "'/></PARAMETERS>", false },
        { "240000-params-and-other-children", stateOfChildren ({ "<PARAM/>", "<a/>" }, 240000), true },
        { "220000-children-of-each-amp-slot", stateOfChildren ({ "<NAM_A/>", "<NAM_B/>" }, 220000), true },
        { "254-attributes-of-long-names-holding-references-took-seconds",
          zelk_test::attributesState (254, 4000, "&a;", 4000000), true },
        { "a-million-elements-14-deep-with-text-took-a-quarter-gigabyte", zelk_test::filledState ("<e/>t", 14, 4000000), true },
    };
}

} // namespace zelk_fuzz
