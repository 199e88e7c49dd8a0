#pragma once

// How the state fuzzer reads an input, shared by the harness and its seed
// tool: the first byte picks the form of the rest. Odd: the host's state bytes
// as they stand. Even: the text of state bytes whose magic and length are
// right, so that most inputs reach the reader's text check.

#include "tests/support/StateText.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

} // namespace zelk_fuzz
