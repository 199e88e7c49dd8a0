#pragma once

// Reading ".nam" model files: JSON in, a built nam::DSP out.
//
// A model object (a whole file, or one nested in another model's "config")
// holds "version", "architecture", "config", "weights" and optionally
// "metadata" and "sample_rate". Its version is checked (engine/VersionCheck.h),
// its architecture's parser is looked up in the registry (engine/ModelConfig.h),
// and the configuration builds the model from the weights.
//
// Everything here allocates and may throw: call it from a loader thread,
// never from the audio thread.

#include "engine/DSP.h"
#include "engine/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nam
{

/** The fields read from one model object. */
struct ModelFileData
{
    std::string version;
    std::string architecture;
    json config;
    json metadata;  // null when the object has no "metadata"
    std::vector<float> weights;
    double expected_sample_rate = -1.0;  // -1 when the object has no "sample_rate"
};

/** Reads, checks and builds the model of a ".nam" file.

    When warm_up_while_building holds a value, every model constructed during
    the build (nested ones included) starts with that warm-up flag, and the
    returned model is then given back the flag the calling thread had before the
    call. With no value the thread's own default applies throughout.

    The file is read by ModelJsonReader: only a regular file is read (anything
    else gets the error of an empty input), its weights are packed as they stream
    in, and its size is bounded while it is read.

    Throws std::runtime_error "Config file doesn't exist!\n" for a missing path,
    the JSON library's exceptions for unreadable or malformed files, the reader's
    bounds, and the errors of the version check, the registry and the architecture. */
std::unique_ptr<DSP> load_model_file (std::filesystem::path path,
                                      std::optional<bool> warm_up_while_building = std::nullopt);

/** As load_model_file, leaving the file's fields in data. Weights arrays inside
    data.config (those of nested model objects) are held in the reader's packed
    form, which read_weights and create_model_from_json take as they take arrays. */
std::unique_ptr<DSP> load_model_file_with_data (std::filesystem::path path, ModelFileData& data,
                                                std::optional<bool> warm_up_while_building = std::nullopt);

/** Builds a model from a model object already in memory (for example a nested
    "condition_dsp" or a container's submodel). Architectures that nest models
    call it with no value for warm_up_while_building.

    Model objects nest at most nam::limits::max_nesting_depth levels below the
    outermost one; deeper nesting throws std::runtime_error. */
std::unique_ptr<DSP> create_model_from_json (const json& model,
                                             std::optional<bool> warm_up_while_building = std::nullopt);

/** Checks the version and fills out from a model object. Throws std::runtime_error
    naming the key when "version", "architecture" or "config" is missing. */
void parse_model_json (const json& model, ModelFileData& out);

/** Checks the version again, builds the model and applies the metadata; the
    weights are moved out of data. */
std::unique_ptr<DSP> build_model (ModelFileData&& data);

/** "weights" as floats: an array of numbers, or the packed form a file's weights are
    read into (engine/ModelJsonReader.h). Throws std::runtime_error "Corrupted model
    file is missing weights." when absent, the JSON library's type error when not an
    array of numbers. */
std::vector<float> read_weights (const json& model);

/** "sample_rate" as a double, -1.0 when absent. */
double read_expected_sample_rate (const json& model);

/** A number from data.metadata, or no value when the metadata is not an object,
    lacks the key or holds null there. */
std::optional<double> read_metadata_number (const ModelFileData& data, const std::string& key);

} // namespace nam
