#include "engine/ModelFile.h"

#include "engine/Limits.h"
#include "engine/MemoryBudget.h"
#include "engine/ModelJsonReader.h"
#include "engine/VersionCheck.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace nam
{

namespace
{
// A member of a model object. A value that is not an object gets the JSON
// library's own error for a key lookup; a missing key is named.
const json& member (const json& model, const char* key)
{
    if (! model.is_object())
        return model[key]; // throws type error 305 naming the value's type
    const auto it = model.find (key);
    if (it == model.end())
        throw std::runtime_error (std::string ("Corrupted model file is missing ") + key + ".");
    return *it;
}

// Counts the model objects being built on this thread, so nesting is bounded.
thread_local int model_nesting = 0;

struct NestingGuard
{
    NestingGuard()
    {
        if (model_nesting > limits::max_nesting_depth)
            throw std::runtime_error ("Model objects are nested more than " + std::to_string (limits::max_nesting_depth)
                                      + " levels deep");
        ++model_nesting;
    }
    ~NestingGuard() { --model_nesting; }
    NestingGuard (const NestingGuard&) = delete;
    NestingGuard& operator= (const NestingGuard&) = delete;
};

// A stated rate sizes the warm-up of some models (half a second for an LSTM),
// so a huge one would make the load run for hours. -1 ("not stated"), 0 and
// other negative rates state nothing usable and load as before.
constexpr double max_sample_rate = 768000.0;

void check_sample_rate (double rate)
{
    if (std::isfinite (rate) && rate <= max_sample_rate)
        return;
    // The shortest text that reads back as the same number.
    char text[32];
    const auto end = std::to_chars (text, text + sizeof (text), rate).ptr;
    throw std::runtime_error ("Model sample_rate " + std::string (text, end) + " is not supported (at most 768000 Hz)");
}

std::unique_ptr<DSP> build_with_warm_up (ModelFileData data, std::optional<bool> warm_up_while_building)
{
    if (! warm_up_while_building.has_value())
        return build_model (std::move (data));

    WarmUpDefaultScope scope (*warm_up_while_building);
    auto model = build_model (std::move (data));
    model->set_warm_up_on_reset (scope.previous_default);
    return model;
}
} // namespace

std::vector<float> read_weights (const json& model)
{
    const auto it = model.find ("weights");
    if (it == model.end())
        throw std::runtime_error ("Corrupted model file is missing weights.");
    // A file's weights arrays were packed as they were read.
    if (auto packed = ModelJsonReader::packed_weights (*it))
        return std::move (*packed);
    // The library's conversion gives type error 302 for a non-array or an
    // element that is neither a number nor a boolean.
    if (! it->is_array())
        return it->get<std::vector<float>>();
    std::vector<float> weights;
    weights.reserve (it->size());
    for (const json& w : *it)
    {
        if (weights.size() % 65536 == 0)
            throw_if_cancelled();
        weights.push_back (w.get<float>());
    }
    return weights;
}

double read_expected_sample_rate (const json& model)
{
    const auto it = model.find ("sample_rate");
    if (it == model.end())
        return -1.0;
    return it->get<double>();
}

std::optional<double> read_metadata_number (const ModelFileData& data, const std::string& key)
{
    if (! data.metadata.is_object())
        return std::nullopt;
    const auto it = data.metadata.find (key);
    if (it == data.metadata.end() || it->is_null())
        return std::nullopt;
    return it->get<double>();
}

void parse_model_json (const json& model, ModelFileData& out)
{
    const std::string version = member (model, "version").get<std::string>();
    check_model_version (version);

    json config = member (model, "config");
    std::vector<float> weights = read_weights (model);

    out.version = version;
    out.architecture = member (model, "architecture").get<std::string>();
    out.config = std::move (config);
    const auto metadata = model.find ("metadata");
    out.metadata = metadata != model.end() ? *metadata : json();
    out.weights = std::move (weights);
    out.expected_sample_rate = read_expected_sample_rate (model);
}

std::unique_ptr<DSP> build_model (ModelFileData&& data)
{
    check_model_version (data.version);

    std::optional<double> loudness, input_level, output_level;
    if (! data.metadata.is_null())
    {
        loudness = read_metadata_number (data, "loudness");
        input_level = read_metadata_number (data, "input_level_dbu");
        output_level = read_metadata_number (data, "output_level_dbu");
    }

    auto config = config_parser_registry().parse_config (data.architecture, data.config, data.expected_sample_rate);
    check_sample_rate (data.expected_sample_rate);
    auto model = config->create (std::move (data.weights), data.expected_sample_rate);
    if (model == nullptr)
        throw std::runtime_error ("Architecture " + data.architecture + " built no model");

    if (loudness)
        model->set_loudness (*loudness);
    if (input_level)
        model->set_input_level (*input_level);
    if (output_level)
        model->set_output_level (*output_level);
    return model;
}

std::unique_ptr<DSP> create_model_from_json (const json& model, std::optional<bool> warm_up_while_building)
{
    throw_if_cancelled();
    NestingGuard nesting;
    memory::LoadTally tally;
    ModelFileData data;
    parse_model_json (model, data);
    return build_with_warm_up (std::move (data), warm_up_while_building);
}

namespace
{
// Reads a file into data and builds its model, from a copy of the record when
// the caller keeps it, else from the record itself.
std::unique_ptr<DSP> load (const std::filesystem::path& path, ModelFileData& data,
                           std::optional<bool> warm_up_while_building, bool keep_record)
{
    std::error_code error;
    const bool found = std::filesystem::exists (path, error);
    if (error)
        throw std::filesystem::filesystem_error ("exists", path, error);
    if (! found)
        throw std::runtime_error ("Config file doesn't exist!\n");

    throw_if_cancelled();
    std::optional<json> model = ModelJsonReader::read_file (path);
    throw_if_cancelled();
    NestingGuard nesting;
    memory::LoadTally tally;
    parse_model_json (*model, data);
    // The record holds copies of everything the build uses: the document (with
    // its packed weights) is freed before the build.
    model.reset();
    if (keep_record)
        return build_with_warm_up (data, warm_up_while_building);
    return build_with_warm_up (std::move (data), warm_up_while_building);
}
} // namespace

std::unique_ptr<DSP> load_model_file_with_data (std::filesystem::path path, ModelFileData& data,
                                                std::optional<bool> warm_up_while_building)
{
    return load (path, data, warm_up_while_building, true);
}

std::unique_ptr<DSP> load_model_file (std::filesystem::path path, std::optional<bool> warm_up_while_building)
{
    ModelFileData data;
    return load (path, data, warm_up_while_building, false);
}

} // namespace nam
