/*
 * Runs a WaveNet at reduced channel counts per layer array, chosen by a value from 0 to 1, and
 * swaps the running model without stopping audio. SlimmableWavenetConfig::create parses the
 * WaveNet and gathers each array's "allowed_channels" list; the constructor checks those lists and
 * installs the full-size model. set_slimming_value maps the value to one channel count per array,
 * and WeightSlicer cuts the full weight vector down to that smaller layout. The new model is
 * handed to process through the `staged` slot. published_channels and control_active_channels let
 * the control thread track which choice the audio thread is playing.
 */
#include "engine/SlimmableWavenet.h"

#include "engine/Conv1x1.h"
#include "engine/Limits.h"
#include "engine/MemoryBudget.h"
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::slimmable_wavenet
{

using wavenet::FiLMParams;
using wavenet::GatingMode;

namespace
{

// Returns the error rather than throwing it, so callers write `throw unsupported_method (...)` and
// the compiler sees the throw.
std::runtime_error unsupported_method (const std::string& method)
{
    return std::runtime_error ("SlimmableWavenet: unsupported slimmable method '" + method + "'");
}

/** Walks the full weight vector once, appending the entries it keeps. */
class WeightSlicer
{
public:
    // Keeps references: both vectors must outlive the slicer. pos is how far into full it has
    // read, and it only moves forward.
    WeightSlicer (const std::vector<float>& full_, std::vector<float>& out_) : full (full_), out (out_) {}

    /** A dense rows x columns block of `taps` taps per entry (output row, input column,
        tap; tap fastest), then its bias when it has one: keeps the entries below
        keep_rows and keep_columns. */
    void copy_sliced_conv1d_weights (int rows, int columns, int taps, bool bias, int keep_rows, int keep_columns)
    {
        // Checks the whole block first, so the loops below can index full unchecked. The count is
        // computed in long long so it cannot overflow int; for example 8 rows x 4 columns x 3 taps
        // plus 8 biases reads 104 entries.
        need ((long long) rows * columns * taps + (bias ? rows : 0));
        for (int r = 0; r < rows; ++r)
            for (int s = 0; s < columns; ++s)
                for (int k = 0; k < taps; ++k)
                {
                    const float v = full[pos++];
                    // With rows 4, columns 3, one tap and 2 kept of each, the entries (0,0),
                    // (0,1), (1,0), (1,1) are kept in that order, so the result has the same
                    // row-major layout at the smaller size.
                    if (r < keep_rows && s < keep_columns)
                        out.push_back (v);
                }
        // The biases follow the whole weight block, one per row, and only the leading keep_rows of
        // them stay.
        if (bias)
            for (int r = 0; r < rows; ++r)
            {
                const float v = full[pos++];
                if (r < keep_rows)
                    out.push_back (v);
            }
    }

    // A 1x1 convolution is the same layout with a single tap.
    void copy_sliced_conv1x1_weights (int rows, int columns, bool bias, int keep_rows, int keep_columns)
    {
        copy_sliced_conv1d_weights (rows, columns, 1, bias, keep_rows, keep_columns);
    }

    // Copies count entries as they stand and advances past them.
    void copy_weights_unchanged (long long count)
    {
        need (count);
        out.insert (out.end(), full.begin() + (std::ptrdiff_t) pos, full.begin() + (std::ptrdiff_t) (pos + (size_t) count));
        pos += (size_t) count;
    }

    /** A FiLM block: a 1x1 convolution from the condition to (shift ? 2 : 1) x dim rows with
        bias, keeping the leading rows of the whole block. */
    void copy_film (const FiLMParams& film, int condition_size, int dim, int keep_dim)
    {
        if (! film.active)
            return;
        // With shift on, the block holds two rows per dimension.
        const int s = film.shift ? 2 : 1;
        // With nothing dropped, the block is copied whole, using Conv1x1's own count, which takes
        // groups into account.
        if (keep_dim == dim)
        {
            copy_weights_unchanged (Conv1x1::weight_count (condition_size, s * dim, true, film.groups));
            return;
        }
        // A grouped block is not laid out as one dense matrix: its leading rows are not
        // the leading entries of each row.
        if (film.groups != 1)
            throw std::runtime_error ("SlimmableWavenet: FiLM groups > 1 not supported");
        // For example, with shift, dim 8 and keep_dim 4, the block has 16 rows, and its first 8
        // rows are kept with every condition column and their 8 biases.
        copy_sliced_conv1x1_weights (s * dim, condition_size, true, s * keep_dim, condition_size);
    }

    // The number of entries of full read so far.
    size_t position() const { return pos; }

private:
    // A negative count is refused. pos never passes full.size(), because every read is checked
    // here first, so the unsigned difference cannot wrap.
    void need (long long count)
    {
        if (count < 0 || (long long) (full.size() - pos) < count)
            throw std::runtime_error ("SlimmableWavenet: weight vector ends inside a block");
    }

    const std::vector<float>& full;
    std::vector<float>& out;
    size_t pos = 0;
};

/** An entry of "allowed_channels": any number (fractions cut toward zero), with values
    an int cannot hold refused; other JSON types give the JSON library's type error. */
int read_allowed_entry (const json& e)
{
    if (e.is_number_float())
    {
        // The fraction is cut toward zero first: 3.9 gives 3 and -2.5 gives -2. The negated
        // comparison also refuses NaN.
        const double d = std::trunc (e.get<double>());
        if (! (d >= -2147483648.0 && d <= 2147483647.0))
            throw std::runtime_error ("SlimmableWavenet: allowed_channels entry " + e.dump() + " is outside the range of int");
        return (int) d;
    }
    // An unsigned value such as 3000000000 does not fit in an int.
    if (e.is_number_unsigned() && e.get<json::number_unsigned_t>() > 2147483647u)
        throw std::runtime_error ("SlimmableWavenet: allowed_channels entry " + e.dump() + " is outside the range of int");
    // is_number_integer is also true for unsigned values, which were checked on their own just
    // above.
    if (e.is_number_integer() && ! e.is_number_unsigned()
        && (e.get<json::number_integer_t>() < -2147483648LL || e.get<json::number_integer_t>() > 2147483647LL))
        throw std::runtime_error ("SlimmableWavenet: allowed_channels entry " + e.dump() + " is outside the range of int");
    // Numbers that reach this line fit in an int; strings, nulls, objects and arrays get the
    // library's type error.
    return e.get<int>();
}

// The number of convolution rows per bottleneck channel: 2 for any gating mode except NONE.
int gate_factor (GatingMode mode)
{
    return mode == GatingMode::NONE ? 1 : 2;
}

int sliced_bottleneck (const LayerArrayParams& p, int chosen)
{
    // The bottleneck shrinks with the channels, rounding down, and is never below 1. With channels
    // 16 and bottleneck 8, choosing 5 gives 40 / 16 = 2, and choosing 1 gives 0, raised to 1.
    // Without layer1x1 the bottleneck is the channel count itself.
    return p.layer1x1.active ? std::max (1, (int) ((long long) chosen * p.bottleneck / p.channels)) : chosen;
}

std::vector<double> breakpoints_from_allowed_channels (const std::vector<std::vector<int>>& lists)
{
    std::vector<double> points;
    for (const auto& list : lists)
    {
        const size_t n = list.size();
        // A list of n entries adds i/n for i from 1 to n-1, the points where floor (n x value) in
        // set_slimming_value steps. n = 4 gives 0.25, 0.5 and 0.75; a list of 2 adds 0.5 again,
        // which the dedupe below removes. Empty and one-entry lists add nothing.
        for (size_t i = 1; i < n; ++i)
            points.push_back ((double) i / (double) n);
    }
    std::sort (points.begin(), points.end());
    points.erase (std::unique (points.begin(), points.end()), points.end());
    return points;
}

/** Output channels of the model, checked before the DSP base reads them. */
int output_channels (const std::vector<LayerArrayParams>& params, const std::vector<std::vector<int>>& lists)
{
    // Runs in the DSP base's initializer, before the constructor body's checks. With no arrays,
    // back() would be undefined, so this throws the error the body would have raised.
    if (params.empty())
    {
        if (! lists.empty())
            throw std::runtime_error ("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
        throw std::runtime_error ("SlimmableWavenet: at least one layer array must have allowed_channels");
    }
    // The last array's head_size is the model's output width.
    return params.back().head_size;
}

} // namespace

// ---------------------------------------------------------------------------

bool is_slimmable_config (const json& config)
{
    const auto layers = config.find ("layers");
    if (layers == config.end() || ! layers->is_array())
        return false;
    // The first array whose method matches makes the config slimmable. Arrays without a
    // "slimmable" object, or with an empty method, are skipped, and any other method is refused.
    for (const auto& array : *layers)
    {
        const auto slimmable = array.find ("slimmable");
        if (slimmable == array.end() || ! slimmable->is_object())
            continue;
        const std::string method = slimmable->value ("method", std::string());
        if (method == slimmable_method_name)
            return true;
        if (! method.empty())
            throw unsupported_method (method);
    }
    return false;
}

SlimmableWavenetConfig::SlimmableWavenetConfig (json config_, double expected_sample_rate_)
    : config (std::move (config_)), expected_sample_rate (expected_sample_rate_)
{
}

std::unique_ptr<ModelConfig> make_slimmable_wavenet_config (const json& config, double expected_sample_rate)
{
    return std::make_unique<SlimmableWavenetConfig> (config, expected_sample_rate);
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create (std::vector<float> weights, double rate)
{
    // Accepts either a wrapper object holding "model" or the model object itself.
    const json M = config.is_object() && config.contains ("model") ? config["model"] : config;

    // Validates the whole WaveNet. Its condition model serves the full-size model built
    // now; models built later for other choices build their own.
    wavenet::WaveNetConfig parsed = wavenet::parse_wavenet_config (M, rate);

    // Indexed in step with parsed.layer_arrays, one list per array.
    const json& layers = M["layers"];
    std::vector<std::vector<int>> lists;
    for (size_t i = 0; i < parsed.layer_arrays.size(); ++i)
    {
        const json& array = layers[i];
        std::vector<int> list;
        // An array with no "slimmable" object gets an empty list, and set_slimming_value then
        // always keeps its full channel count.
        const auto slimmable = array.find ("slimmable");
        if (slimmable != array.end() && slimmable->is_object())
        {
            const std::string method = slimmable->value ("method", std::string());
            // Unlike is_slimmable_config, a missing or empty method is refused here as well.
            if (method != slimmable_method_name)
                throw unsupported_method (method);
            const auto kwargs = slimmable->find ("kwargs");
            if (kwargs != slimmable->end() && kwargs->contains ("allowed_channels"))
            {
                const json& allowed = (*kwargs)["allowed_channels"];
                // A null value leaves the list empty. Any other non-array value, such as a string,
                // goes to get only to raise the library's type error.
                if (allowed.is_array())
                    for (const auto& e : allowed)
                        list.push_back (read_allowed_entry (e));
                else if (! allowed.is_null())
                    list = allowed.get<std::vector<int>>(); // the JSON library's type error
            }
            else
            {
                // With no list given, every count from 1 to channels is allowed. The limit is
                // checked first because it also bounds the length of the list built below.
                const int channels = parsed.layer_arrays[i].channels;
                if (channels > limits::max_channels)
                    throw std::runtime_error ("SlimmableWavenet: channels (" + std::to_string (channels)
                                              + ") exceeds the limit of " + std::to_string (limits::max_channels)
                                              + " channels");
                for (int c = 1; c <= channels; ++c)
                    list.push_back (c);
            }
        }
        lists.push_back (std::move (list));
    }

    // The condition config is kept so that models built later can each build their own condition
    // model; an empty json means none.
    json condition = M.contains ("condition_dsp") && ! M["condition_dsp"].is_null() ? M["condition_dsp"] : json();

    return std::make_unique<SlimmableWavenet> (std::move (parsed.layer_arrays), std::move (lists), parsed.in_channels,
                                               parsed.head_scale, parsed.with_head, std::move (condition),
                                               std::move (weights), rate, std::move (parsed.condition_dsp));
}

// ---------------------------------------------------------------------------

SlimmableWavenet::SlimmableWavenet (std::vector<LayerArrayParams> full_params_,
                                    std::vector<std::vector<int>> per_array_allowed_channels_, int in_channels_,
                                    float head_scale_, bool with_head_, json condition_dsp_config_,
                                    std::vector<float> full_weights_, double expected_sample_rate_,
                                    std::unique_ptr<DSP> condition_dsp_)
    : DSP (in_channels_, output_channels (full_params_, per_array_allowed_channels_), expected_sample_rate_),
      full_params (std::move (full_params_)),
      per_array_allowed_channels (std::move (per_array_allowed_channels_)),
      head_scale (head_scale_),
      with_head (with_head_),
      condition_dsp_config (std::move (condition_dsp_config_)),
      full_weights (std::move (full_weights_)),
      prebuilt_condition_dsp (std::move (condition_dsp_))
{
    if (per_array_allowed_channels.size() != full_params.size())
        throw std::runtime_error ("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    bool any = false;
    for (size_t i = 0; i < full_params.size(); ++i)
    {
        const auto& list = per_array_allowed_channels[i];
        if (list.empty())
            continue;
        any = true;
        // Entries must be strictly ascending, so duplicates are refused too.
        for (size_t k = 1; k < list.size(); ++k)
            if (list[k] <= list[k - 1])
                throw std::runtime_error ("SlimmableWavenet: allowed_channels must be sorted ascending");
        // The last entry must be the full count, so that value 1 picks the full-size model.
        if (list.back() != full_params[i].channels)
            throw std::runtime_error (
                "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
    }
    if (! any)
        throw std::runtime_error ("SlimmableWavenet: at least one layer array must have allowed_channels");
    if (with_head)
        throw std::runtime_error ("SlimmableWavenet: post-stack head is not supported");

    // Builds the full model before the footprint below, which reads that model's own footprint.
    install_model_for_channels (full_channels());
    // The full weights stay, next to the full-size model built from them.
    const memory::Footprint kept_weights { (int64_t) full_weights.size(), 0 };
    memory::reserve (kept_weights, "SlimmableWavenet");
    memory_footprint = kept_weights + active_model->get_memory_footprint();
}

// The channel counts of the full-size model, one per array; a choice equal to this needs no
// slicing.
std::vector<int> SlimmableWavenet::full_channels() const
{
    std::vector<int> channels;
    for (const auto& p : full_params)
        channels.push_back (p.channels);
    return channels;
}

std::vector<LayerArrayParams> SlimmableWavenet::slice_layer_array_params (const std::vector<LayerArrayParams>& full,
                                                                          const std::vector<int>& channels)
{
    std::vector<LayerArrayParams> sliced;
    sliced.reserve (full.size());
    for (size_t i = 0; i < full.size(); ++i)
    {
        const auto& p = full[i];
        const int c = channels[i];
        // Each array takes its input from the previous array's chosen channels, and its head feeds
        // the next array's chosen channels. The first and last arrays keep their own input_size
        // and head_size, and slice_weights uses the same sizes.
        const int input_size = i > 0 ? channels[i - 1] : p.input_size;
        const int head_size = i + 1 < full.size() ? channels[i + 1] : p.head_size;
        sliced.emplace_back (input_size, p.condition_size, head_size, p.head_dilation, p.head_kernel_size, c,
                             sliced_bottleneck (p, c), p.kernel_sizes, p.dilations, p.activation_configs, p.gating_modes,
                             p.head_bias, p.groups_input, p.groups_input_mixin, p.layer1x1, p.head1x1,
                             p.secondary_activation_configs, p.conv_pre_film, p.conv_post_film, p.input_mixin_pre_film,
                             p.input_mixin_post_film, p.activation_pre_film, p.activation_post_film,
                             p.layer1x1_post_film, p.head1x1_post_film);
    }
    return sliced;
}

std::vector<float> SlimmableWavenet::slice_weights (const std::vector<LayerArrayParams>& full,
                                                    const std::vector<float>& full_weights, const std::vector<int>& channels)
{
    std::vector<float> out;
    // A sliced vector is never longer than the full one.
    out.reserve (full_weights.size());
    WeightSlicer w (full_weights, out);

    for (size_t a = 0; a < full.size(); ++a)
    {
        const auto& p = full[a];
        // Every layout the slicer cannot cut is refused before this array is copied.
        if (p.head_kernel_size != 1)
            throw std::runtime_error ("SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head "
                                      "kernel_size > 1 is not implemented)");
        if (p.groups_input != 1)
            throw std::runtime_error ("SlimmableWavenet: groups_input > 1 not supported");
        if (p.groups_input_mixin != 1)
            throw std::runtime_error ("SlimmableWavenet: groups_input_mixin > 1 not supported");
        if (p.layer1x1.active && p.layer1x1.groups != 1)
            throw std::runtime_error ("SlimmableWavenet: layer1x1 groups > 1 not supported");
        if (p.head1x1.active && p.head1x1.groups != 1)
            throw std::runtime_error ("SlimmableWavenet: head1x1 groups > 1 not supported");

        // Capital letters are full sizes and lowercase letters are the chosen sizes.
        const int C = p.channels;
        const int c = channels[a];
        const int B = p.bottleneck;
        const int b = sliced_bottleneck (p, c);
        const int I = p.input_size;
        const int i_new = a > 0 ? channels[a - 1] : I;
        const int D = p.condition_size;
        const int O = p.head1x1.out_channels;
        const int H = p.head_size;
        const int H_new = a + 1 < full.size() ? channels[a + 1] : H;
        // The head rechannel reads from head1x1's outputs when head1x1 is active, and from the
        // bottleneck otherwise.
        const int K = p.head1x1.active ? O : B;
        const int K_new = p.head1x1.active ? O : b;

        // The copies walk the full vector block by block in its stored order; reordering any step
        // would misread every block after it.
        w.copy_sliced_conv1x1_weights (C, I, false, c, i_new);
        for (size_t l = 0; l < p.dilations.size(); ++l)
        {
            const int G = gate_factor (p.gating_modes[l]);
            w.copy_sliced_conv1d_weights (G * B, C, p.kernel_sizes[l], true, G * b, c);
            // The input mixin reads the condition, so all D columns stay.
            w.copy_sliced_conv1x1_weights (G * B, D, false, G * b, D);
            if (p.layer1x1.active)
                w.copy_sliced_conv1x1_weights (C, B, true, c, b);
            if (p.head1x1.active)
                w.copy_sliced_conv1x1_weights (O, B, true, O, b);
            w.copy_film (p.conv_pre_film, D, C, c);
            w.copy_film (p.conv_post_film, D, G * B, G * b);
            // Its dimension is the condition's, so it is copied whole.
            w.copy_film (p.input_mixin_pre_film, D, D, D);
            w.copy_film (p.input_mixin_post_film, D, G * B, G * b);
            w.copy_film (p.activation_pre_film, D, G * B, G * b);
            w.copy_film (p.activation_post_film, D, B, b);
            if (p.layer1x1.active)
                w.copy_film (p.layer1x1_post_film, D, C, c);
            if (p.head1x1.active)
                w.copy_film (p.head1x1_post_film, D, O, O);
        }
        w.copy_sliced_conv1x1_weights (H, K, p.head_bias, H_new, K_new);
    }
    // A missing head scale raises the slicer's error. Entries after it are not copied.
    w.copy_weights_unchanged (1); // the head scale
    return out;
}

std::unique_ptr<DSP> SlimmableWavenet::build_model_for_channels (const std::vector<int>& channels)
{
    // The full choice never goes through slicing.
    const bool full = channels == full_channels();
    // The full weights are copied, not moved, because later choices slice them again.
    std::vector<float> weights = full ? full_weights : slice_weights (full_params, full_weights, channels);
    const std::vector<LayerArrayParams> sliced = full ? std::vector<LayerArrayParams>() : slice_layer_array_params (full_params, channels);

    // Every model gets a condition model of its own; the first takes the one built
    // while the configuration was read.
    std::unique_ptr<DSP> condition = std::move (prebuilt_condition_dsp);
    // Later models build their condition model from the stored config.
    if (condition == nullptr && ! condition_dsp_config.is_null())
        condition = create_model_from_json (condition_dsp_config);
    // Once reset has been called, new models use the rate it gave.
    const double rate = last_sample_rate > 0.0 ? last_sample_rate : expected_sample_rate;

    auto model = std::make_unique<wavenet::WaveNet> (in_channels, full ? full_params : sliced, head_scale, with_head,
                                                     std::nullopt, std::move (weights), std::move (condition), rate);
    model->set_warm_up_on_reset (warm_up_on_reset);
    return model;
}

void SlimmableWavenet::install_model_for_channels (const std::vector<int>& channels)
{
    // Installing the choice already running does nothing.
    if (active_model && active_channels == channels)
        return;
    // Drops any staged model, so the next process call cannot replace the one installed here with
    // an older choice.
    staged.store (nullptr);
    active_model = build_model_for_channels (channels);
    active_channels = channels;
    control_active_channels = channels;
    published_channels.clear();
    // A model is only reset once the host has called reset; before that there is no buffer size to
    // give it.
    if (last_max_buffer_size > 0)
        active_model->reset (last_sample_rate, last_max_buffer_size);
}

void SlimmableWavenet::stage_model_for_channels (const std::vector<int>& channels)
{
    // Take back whatever is pending. Nothing there means the audio thread has installed
    // the model last handed over; from here until the next store, what it plays is known.
    std::shared_ptr<StagedSlimModel> pending = staged.exchange (nullptr, std::memory_order_acq_rel);
    // If the slot is empty but something was published, the audio thread took it, so that choice
    // is now the one playing.
    if (! pending && ! published_channels.empty())
        control_active_channels = published_channels;
    published_channels.clear();

    if (channels == control_active_channels)
        return; // a pending different model is dropped here

    // The same choice is already built and waiting, so it goes back into the slot without being
    // rebuilt.
    if (pending && pending->channels == channels)
    {
        published_channels = pending->channels;
        staged.store (std::move (pending), std::memory_order_release);
        return;
    }

    std::shared_ptr<StagedSlimModel> built;
    try
    {
        // The model is built and reset on the control thread, so process can run it on the first
        // block it is taken.
        built = std::make_shared<StagedSlimModel>();
        built->model = build_model_for_channels (channels);
        built->channels = channels;
        if (last_max_buffer_size > 0)
            built->model->reset (last_sample_rate, last_max_buffer_size);
    }
    catch (...)
    {
        // The model that was pending stays pending.
        if (pending)
        {
            published_channels = pending->channels;
            staged.store (std::move (pending), std::memory_order_release);
        }
        // The error reaches the caller after the slot is restored.
        throw;
    }
    published_channels = channels;
    staged.store (std::move (built), std::memory_order_release);
    // `pending`, when it held another choice, is released here on this thread.
}

void SlimmableWavenet::set_slimming_value (double value)
{
    // The negated comparison also maps NaN to 0.
    if (! (value >= 0.0)) // below 0 or NaN
        value = 0.0;
    if (value > 1.0)
        value = 1.0;

    std::vector<int> choice;
    for (size_t i = 0; i < full_params.size(); ++i)
    {
        const auto& list = per_array_allowed_channels[i];
        if (list.empty())
        {
            choice.push_back (full_params[i].channels);
            continue;
        }
        const size_t n = list.size();
        // With list {4, 8, 12, 16}, value 0.6 gives floor (2.4) = 2, so 12 is chosen. Value 1
        // gives 4, which is capped at index 3, so 16 is chosen.
        const size_t index = std::min (n - 1, (size_t) std::floor ((double) n * value));
        // Entries below 1 pass the constructor's checks and are refused only when they are chosen.
        if (list[index] < 1)
            throw std::runtime_error ("SlimmableWavenet: a channel choice of " + std::to_string (list[index])
                                      + " is refused (at least 1 channel)");
        choice.push_back (list[index]);
    }
    stage_model_for_channels (choice);
}

std::vector<double> SlimmableWavenet::get_slimming_breakpoints()
{
    return breakpoints_from_allowed_channels (per_array_allowed_channels);
}

void SlimmableWavenet::process (float** input, float** output, int num_frames)
{
    // The exchange empties the slot, so stage_model_for_channels can tell that this choice was
    // taken.
    std::shared_ptr<StagedSlimModel> taken = staged.exchange (nullptr, std::memory_order_acq_rel);
    if (taken)
    {
        // The previous model and choice leave with the record at the end of this call.
        active_model.swap (taken->model);
        active_channels.swap (taken->channels);
    }
    active_model->process (input, output, num_frames);
}

void SlimmableWavenet::reset (double sample_rate_, int max_buffer_size_)
{
    // The memory check comes before any state changes, so a refused size leaves the stored values
    // as they were.
    check_memory_for_block (max_buffer_size_);
    sample_rate = sample_rate_;
    has_sample_rate = true;
    max_buffer_size = max_buffer_size_;
    // The last_* values are kept so models built later are reset to the same rate and buffer size.
    last_sample_rate = sample_rate_;
    last_max_buffer_size = max_buffer_size_;
    active_model->reset (sample_rate_, max_buffer_size_);
    // A staged model not yet taken is reset too, so it starts in step with the active one.
    if (auto pending = staged.load (std::memory_order_acquire))
        pending->model->reset (sample_rate_, max_buffer_size_);
}

void SlimmableWavenet::warm_up()
{
    active_model->warm_up();
    if (auto pending = staged.load (std::memory_order_acquire))
        pending->model->warm_up();
}

void SlimmableWavenet::clear_state()
{
    active_model->clear_state();
    if (auto pending = staged.load (std::memory_order_acquire))
        pending->model->clear_state();
}

void SlimmableWavenet::set_warm_up_on_reset (bool value)
{
    // The base flag is what build_model_for_channels passes on to models built later.
    DSP::set_warm_up_on_reset (value);
    active_model->set_warm_up_on_reset (value);
    if (auto pending = staged.load (std::memory_order_acquire))
        pending->model->set_warm_up_on_reset (value);
}

} // namespace nam::slimmable_wavenet
