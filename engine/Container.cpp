/*
 * Builds and runs a "SlimmableContainer": complete models, each tagged with a max_value, of which
 * the slimming value picks one to play. The registered parser keeps the JSON, and create builds
 * each submodel and then the container. The container's constructor checks order, sample rates,
 * channel counts and memory. Audio calls go to the submodel at the atomic active index.
 * set_slimming_value resets a newly chosen submodel under the mutex before publishing its index,
 * so process never reaches one that has not been reset.
 */
#include "engine/Container.h"

#include "engine/MemoryBudget.h"
#include "engine/ModelFile.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::container
{

namespace
{
// Rates are written as a default-formatted stream writes them ("48000", "44100.5").
std::string format_rate (double rate)
{
    std::ostringstream out;
    out << rate;
    return out.str();
}

// Constructed during static initialisation, linking the type name to make_container_config before
// any model file is read.
const ConfigParserRegistrar registrar ("SlimmableContainer", make_container_config);
} // namespace

ContainerModel::ContainerModel (std::vector<Submodel> submodels_, double expected_sample_rate_)
    : DSP (1, 1, expected_sample_rate_), submodels (std::move (submodels_))
{
    if (submodels.empty())
        throw std::runtime_error ("ContainerModel: no submodels provided");

    // Strictly ascending: two submodels with max_value 0.5 are rejected, since the second could
    // never be chosen.
    for (std::size_t i = 1; i < submodels.size(); ++i)
        if (submodels[i - 1].max_value >= submodels[i].max_value)
            throw std::runtime_error ("ContainerModel: submodels must be sorted by ascending max_value");

    if (submodels.back().max_value < 1.0)
        throw std::runtime_error ("ContainerModel: last submodel max_value must be >= 1.0");

    for (const auto& s : submodels)
    {
        const double r = s.model->get_expected_sample_rate();
        const double x = expected_sample_rate;
        // A rate of -1.0 on either side means unstated and matches anything; 48000 against 44100
        // throws, 48000 against -1 passes.
        if (r != x && r != -1.0 && x != -1.0)
            throw std::runtime_error ("ContainerModel: submodel sample rate mismatch (expected " + format_rate (x)
                                      + ", got " + format_rate (r) + ")");
    }

    // The container hands its one input and one output array straight to the
    // active submodel, which must therefore read and write exactly one channel.
    for (std::size_t i = 0; i < submodels.size(); ++i)
    {
        const auto& m = *submodels[i].model;
        if (m.get_in_channels() != 1 || m.get_out_channels() != 1)
            throw std::runtime_error ("ContainerModel: submodel " + std::to_string (i)
                                      + " must have 1 input and 1 output channel (has "
                                      + std::to_string (m.get_in_channels()) + " and "
                                      + std::to_string (m.get_out_channels()) + ")");
    }

    // Every submodel may be reset in turn, so the container holds all of them at once.
    for (const auto& s : submodels)
        memory_footprint += s.model->get_memory_footprint();
    // All submodels are checked together against the reference block, since all stay allocated.
    memory::check (memory_footprint, memory::reference_block, "SlimmableContainer");

    active_index.store (submodels.size() - 1);
}

ContainerModel::~ContainerModel()
{
    // Destroys the models in list order before the vector itself is destroyed.
    for (auto& s : submodels)
        s.model.reset();
}

void ContainerModel::warm_up()
{
    active().warm_up();
}

void ContainerModel::process (float** input, float** output, int num_frames)
{
    active().process (input, output, num_frames);
}

int ContainerModel::warm_up_sample_count()
{
    return active().warm_up_sample_count();
}

void ContainerModel::reset (double sample_rate_, int max_buffer_size_)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Memory is checked before any field changes, so a throw here leaves the stored rate and block
    // size as they were.
    check_memory_for_block (max_buffer_size_);
    sample_rate = sample_rate_;
    has_sample_rate = true;
    set_max_buffer_size (max_buffer_size_);
    // Only the active submodel is reset; another is reset when set_slimming_value switches to it.
    active().reset (sample_rate_, max_buffer_size_);
}

void ContainerModel::clear_state()
{
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto& s : submodels)
        s.model->clear_state();
}

void ContainerModel::set_warm_up_on_reset (bool value)
{
    DSP::set_warm_up_on_reset (value);
    for (auto& s : submodels)
        s.model->set_warm_up_on_reset (value);
}

void ContainerModel::set_slimming_value (double value)
{
    // No clamping: a value below every max_value picks the first submodel, and
    // one that compares false with everything (NaN) falls through to the last.
    std::size_t index = submodels.size() - 1;
    // With max_values 0.3, 0.7 and 1.0, a value of 0.5 picks index 1 and 0.7 picks index 2,
    // because the comparison is strict.
    for (std::size_t i = 0; i < submodels.size(); ++i)
    {
        if (submodels[i].max_value > value)
        {
            index = i;
            break;
        }
    }

    // Unlocked check first, so repeating the same value costs no lock.
    if (index == active_index.load())
        return;

    const std::lock_guard<std::mutex> lock (mutex);
    // Checked again under the lock, because another caller may have made the same switch in
    // between.
    if (index == active_index.load())
        return;
    // Uses the rate from the last reset when there was one, else the expected rate, with the block
    // size from the last reset.
    submodels[index].model->reset (has_sample_rate ? sample_rate : expected_sample_rate, max_buffer_size);
    // The release store pairs with the acquire load in active(), so the audio thread sees the
    // submodel's reset state once it sees the new index.
    active_index.store (index, std::memory_order_release);
}

std::vector<double> ContainerModel::get_slimming_breakpoints()
{
    std::vector<double> result;
    // Three submodels with 0.3, 0.7 and 1.0 give {0.3, 0.7}.
    for (std::size_t i = 0; i + 1 < submodels.size(); ++i)
        result.push_back (submodels[i].max_value);
    return result;
}

ContainerConfig::ContainerConfig (json config_, double expected_sample_rate_)
    : config (std::move (config_)), expected_sample_rate (expected_sample_rate_)
{
}

std::unique_ptr<DSP> ContainerConfig::create (std::vector<float> weights, double expected_sample_rate_)
{
    weights.clear();

    // Settings that are neither an object nor null get the JSON library's own
    // type error for a keyed lookup; null reads as an empty object.
    if (! config.is_null() && ! config.is_object())
    {
        // A copy is probed so that the library's type error is thrown without altering the stored
        // settings.
        json probe = config;
        (void) probe["submodels"];
    }

    const bool has_list = config.is_object() && config.contains ("submodels");
    const json* list = has_list ? &config["submodels"] : nullptr;
    if (list == nullptr || ! list->is_array() || list->empty())
        throw std::runtime_error ("SlimmableContainer: 'submodels' must be a non-empty array");

    std::vector<Submodel> submodels;
    submodels.reserve (list->size());
    for (const auto& entry : *list)
    {
        Submodel s;
        // Each entry needs "max_value" and "model"; a missing key throws from at, a wrong type
        // from get.
        s.max_value = entry.at ("max_value").get<double>();
        s.model = create_model_from_json (entry.at ("model"), std::nullopt);
        submodels.push_back (std::move (s));
    }

    // The rate passed to create, not the one stored by the constructor, goes to the container.
    return std::make_unique<ContainerModel> (std::move (submodels), expected_sample_rate_);
}

std::unique_ptr<ModelConfig> make_container_config (const json& config, double expected_sample_rate)
{
    return std::make_unique<ContainerConfig> (config, expected_sample_rate);
}

} // namespace nam::container
