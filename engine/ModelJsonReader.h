#pragma once

// Reading a model file's JSON text into a document, with bounded memory.
//
// A model file is mostly its weights: a flat array of numbers that, held as one
// JSON value per number, would take some twenty bytes of memory per byte of
// text. The reader converts every array that is the value of a "weights" key
// to 32-bit floats as it streams in and stores them packed in a binary value
// (which JSON text can never produce), so a document holds four bytes per
// weight. read_weights (engine/ModelFile.h) understands both forms.
//
// What the reader refuses while reading, before the document is complete:
// - more weights in the whole file than the memory budget's floats;
// - more than max_text_bytes of text outside the weights arrays (keys,
//   strings, settings, metadata), which bounds the rest of the document;
// - values nested deeper than max_depth levels;
// - anything but a regular file (a FIFO, a device, a socket or a folder), which
//   gets the same error as an empty file, without blocking on it.
// It polls the load's cancellation flag as it goes.

#include "engine/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace nam
{

class ModelJsonReader
{
public:
    /** JSON values nest at most this deep: copying or walking a value recurses once
        per level, and model files nest a few levels per model object. */
    static constexpr int max_depth = 1024;

    /** Bytes of text a file may hold outside its weights arrays. Real files hold a
        few kilobytes; a document built from this much text stays far below the
        weights budget. */
    static constexpr int64_t max_text_bytes = int64_t { 4 } << 20;

    /** Reads the first JSON value of the file as the library's stream reader does
        (no comments; text after the value is not read), with the weights packed.

        Throws the JSON library's parse error 101 for an empty input when the path
        is not a regular file or cannot be opened or read, its other parse errors for
        malformed text, std::runtime_error for the bounds above, and LoadCancelled. */
    static json read_file (const std::filesystem::path& path);

    /** The floats of a "weights" value the reader packed, or no value when weights
        is anything else (an array built in memory, for one). Packed weights that
        held an element that is neither a number nor a boolean throw the JSON
        library's type error 302 naming the first such element's type, as
        converting the array would have. */
    static std::optional<std::vector<float>> packed_weights (const json& weights);
};

} // namespace nam
