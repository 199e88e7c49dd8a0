/*
 * Turns a WaveNet model's JSON config into a WaveNetConfig. It builds the optional condition model
 * and checks that its sample rate matches, then parses one LayerArrayParams per entry of "layers"
 * and reads the head scale and input channel count. Last comes the optional post-stack head, whose
 * input width comes from the last layer array. Integer keys go through read_int, so values outside
 * int are refused rather than narrowed. Each layer-array entry is read in a fixed order of
 * numbered steps, so when several keys are bad the first failing step decides the message. Errors
 * are std::runtime_error carrying the array index, std::invalid_argument from the LayerArrayParams
 * constructor, or the JSON library's own type and out-of-range errors.
 */
#include "engine/WaveNetConfig.h"

#include "engine/ModelFile.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::wavenet
{

namespace
{

// Builds the message for an integer key that does not fit in int; dump() shows the value as JSON
// text, e.g. "Layer array 0: channels (3000000000) is outside the range of int".
std::string describe (const std::string& what, const json& v)
{
    return what + " (" + v.dump() + ") is outside the range of int";
}

/** An integer key: any number (fractions cut toward zero) or a boolean. Values the int
    type cannot hold are refused rather than narrowed; other JSON types give the JSON
    library's own type error. */
int read_int (const json& v, const std::string& what)
{
    // Unsigned is tested first because the library also reports unsigned numbers as
    // is_number_integer; reading a huge unsigned value as the signed type could wrap before the
    // range check.
    if (v.is_number_unsigned())
    {
        const auto u = v.get<json::number_unsigned_t>();
        if (u > (json::number_unsigned_t) INT_MAX)
            throw std::runtime_error (describe (what, v));
        return (int) u;
    }
    if (v.is_number_integer())
    {
        const auto i = v.get<json::number_integer_t>();
        // The signed 64-bit value is compared before narrowing, so -3000000000 is refused instead
        // of wrapping to some other int.
        if (i < INT_MIN || i > INT_MAX)
            throw std::runtime_error (describe (what, v));
        return (int) i;
    }
    if (v.is_number_float())
    {
        // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The negated test also
        // refuses NaN, because every comparison with NaN is false.
        const double d = std::trunc (v.get<double>());
        if (! (d >= (double) INT_MIN && d <= (double) INT_MAX))
            throw std::runtime_error (describe (what, v));
        return (int) d;
    }
    return v.get<int>(); // booleans convert; anything else throws type_error 302
}

std::vector<int> read_int_list (const json& v, const std::string& what)
{
    // A non-array is handed to get() only so that the library raises its usual type error. Arrays
    // are read element by element so each entry gets read_int's range check, e.g. [1, 2.7] gives
    // {1, 2}.
    if (! v.is_array())
        return v.get<std::vector<int>>(); // throws type_error 302 "type must be array, but is ..."
    std::vector<int> out;
    out.reserve (v.size());
    for (const auto& e : v)
        out.push_back (read_int (e, what));
    return out;
}

/** A key read with a default, as the JSON library's value() reads it. */
int value_int (const json& parent, const char* key, int fallback, const std::string& what)
{
    if (! parent.is_object())
        return parent.value (key, fallback); // throws type_error 306
    const auto it = parent.find (key);
    // A key that is present but null is not treated as missing. It reaches read_int and fails
    // there with the library's type error instead of taking the fallback.
    return it == parent.end() ? fallback : read_int (*it, what);
}

/** A required key read by plain look-up on a const value: a parent that is not an object
    gives the JSON library's type_error 305; a missing key our own error. */
const json& lookup (const json& parent, const char* key, const std::string& owner)
{
    // The containment test runs before the const operator[], which cannot insert a missing key.
    // Non-objects skip the test so that operator[] raises the library's error.
    if (parent.is_object() && ! parent.contains (key))
        throw std::runtime_error (owner + " is missing '" + key + "'");
    return parent[key];
}

/** A required key of a layer-array entry (an object): a missing key reads as null. */
const json& entry_key (const json& entry, const char* key)
{
    // A function-local static lets a missing key be returned by reference with a lifetime beyond
    // the call. The caller then fails on null with the library's type error instead of an
    // out_of_range error from at().
    static const json null_value;
    const auto it = entry.find (key);
    return it == entry.end() ? null_value : *it;
}

/** Counts like the JSON library's size(): null 0, arrays and objects their elements, others 1. */
size_t json_count (const json& v)
{
    // A bare number counts as 1, so "dilations": 4 gives one layer in step 6; step 12 then fails
    // because the value is not an array.
    return v.size();
}

std::string format_double (double v)
{
    // Default stream formatting keeps six significant digits, so 48000 prints as "48000" and
    // 44100.5 as "44100.5".
    std::ostringstream s;
    s << v;
    return s.str();
}

ActivationConfig sigmoid_config()
{
    // Secondary activation used for a gated layer when no secondary_activation key is given.
    return ActivationConfig (activations::ActivationType::Sigmoid);
}

void require_positive (int value, const std::string& what)
{
    // Zero and negative values both fail, and the message includes the value, e.g. "channels must
    // be at least 1 (got 0)".
    if (value < 1)
        throw std::runtime_error (what + " must be at least 1 (got " + std::to_string (value) + ")");
}

/** Counts the layers cannot be built from: every channel count, group count, kernel
    size and dilation must be at least 1. */
void check_ranges (const LayerArrayParams& p, const std::string& P)
{
    require_positive (p.input_size, P + ": input_size");
    require_positive (p.condition_size, P + ": condition_size");
    require_positive (p.channels, P + ": channels");
    require_positive (p.bottleneck, P + ": bottleneck");
    require_positive (p.head_size, P + ": head_size");
    require_positive (p.head_dilation, P + ": head_dilation");
    require_positive (p.groups_input, P + ": groups_input");
    require_positive (p.groups_input_mixin, P + ": groups_input_mixin");
    // Group counts of layer1x1 and head1x1 are checked only when that block is active, so an
    // inactive block may carry 0.
    if (p.layer1x1.active)
        require_positive (p.layer1x1.groups, P + ": layer1x1.groups");
    if (p.head1x1.active)
    {
        require_positive (p.head1x1.out_channels, P + ": head1x1.out_channels");
        require_positive (p.head1x1.groups, P + ": head1x1.groups");
    }
    for (int k : p.kernel_sizes)
        require_positive (k, P + ": kernel_sizes entries");
    for (int d : p.dilations)
        require_positive (d, P + ": dilations entries");
    // Pairs each FiLM hook with its key name for the message; hooks that are not active are
    // skipped entirely.
    const std::pair<const FiLMParams*, const char*> films[] = {
        { &p.conv_pre_film, "conv_pre_film" },           { &p.conv_post_film, "conv_post_film" },
        { &p.input_mixin_pre_film, "input_mixin_pre_film" }, { &p.input_mixin_post_film, "input_mixin_post_film" },
        { &p.activation_pre_film, "activation_pre_film" }, { &p.activation_post_film, "activation_post_film" },
        { &p.layer1x1_post_film, "layer1x1_post_film" },   { &p.head1x1_post_film, "head1x1_post_film" },
    };
    for (const auto& [film, name] : films)
        if (film->active)
            require_positive (film->groups, P + ": " + name + ".groups");
}

LayerArrayParams parse_layer_array (const json& entry, size_t index)
{
    // The index is the entry's zero-based position in "layers" and prefixes every message from
    // this entry.
    const std::string P = "Layer array " + std::to_string (index);

    // 1. Groups (a non-object entry fails here with type_error 306).
    const int groups_input = value_int (entry, "groups_input", 1, P + ": groups_input");
    const int groups_input_mixin = value_int (entry, "groups_input_mixin", 1, P + ": groups_input_mixin");

    // 2. Channels.
    const int channels = read_int (entry_key (entry, "channels"), P + ": channels");
    // The bottleneck defaults to channels, so it must be read after channels; a channels of 0
    // passes here and is refused later by check_ranges.
    const int bottleneck = value_int (entry, "bottleneck", channels, P + ": bottleneck");

    // 3. layer1x1.
    Layer1x1Params layer1x1;
    // When a layer1x1 object is present, both "active" and "groups" are required. Otherwise the
    // default Layer1x1Params is kept.
    if (entry.contains ("layer1x1"))
    {
        const json& l = entry["layer1x1"];
        layer1x1.active = lookup (l, "active", P + ": layer1x1").get<bool>();
        layer1x1.groups = read_int (lookup (l, "groups", P + ": layer1x1"), P + ": layer1x1.groups");
    }

    // 4. Sizes of input and condition.
    const int input_size = read_int (entry_key (entry, "input_size"), P + ": input_size");
    const int condition_size = read_int (entry_key (entry, "condition_size"), P + ": condition_size");

    // 5. The array's head.
    int head_size = 0;
    int head_dilation = 1;
    int head_kernel_size = 1;
    bool head_bias = false;
    // The "head" object form wins over the legacy keys; a "head" of null falls through to the
    // legacy head_size and head_bias form.
    if (entry.contains ("head") && ! entry["head"].is_null())
    {
        const json& head = entry["head"];
        if (! head.is_object())
            throw std::runtime_error (P + ": 'head' must be a JSON object");
        // at() throws the library's out_of_range error when out_channels, kernel_size or bias is
        // missing; head_dilation alone is optional and otherwise stays 1.
        head_size = read_int (head.at ("out_channels"), P + ": head.out_channels");
        if (head.contains ("head_dilation"))
            head_dilation = read_int (head.at ("head_dilation"), P + ": head.head_dilation");
        head_kernel_size = read_int (head.at ("kernel_size"), P + ": head.kernel_size");
        head_bias = head.at ("bias").get<bool>();
        // The constructor repeats this check, but only this one names the layer array.
        if (head_kernel_size < 1)
            throw std::runtime_error (P + ": head.kernel_size must be >= 1");
    }
    else
    {
        // In the legacy form the kernel size is always 1 and the dilation stays 1; a missing
        // head_bias makes at() throw.
        if (! entry.contains ("head_size"))
            throw std::runtime_error (
                P + ": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and 'head_bias'");
        head_size = read_int (entry["head_size"], P + ": head_size");
        head_kernel_size = 1;
        head_bias = entry.at ("head_bias").get<bool>();
    }

    // 6. Number of layers.
    const size_t D = json_count (entry_key (entry, "dilations"));
    const std::string Ds = std::to_string (D);

    // 7. Kernel sizes.
    std::vector<int> kernel_sizes;
    const bool has_kernel_size = entry.contains ("kernel_size");
    const bool has_kernel_sizes = entry.contains ("kernel_sizes");
    if (has_kernel_size && has_kernel_sizes)
        throw std::runtime_error (P + ": only one of kernel_size (int) or kernel_sizes (array) may be provided");
    if (has_kernel_size)
    {
        kernel_sizes.assign (D, read_int (entry["kernel_size"], P + ": kernel_size"));
    }
    else if (has_kernel_sizes)
    {
        const json& ks = entry["kernel_sizes"];
        if (! ks.is_array())
            throw std::runtime_error (P + ": kernel_sizes must be an array");
        kernel_sizes = read_int_list (ks, P + ": kernel_sizes");
        if (kernel_sizes.size() != D)
            throw std::runtime_error (P + ": kernel_sizes array size (" + std::to_string (kernel_sizes.size())
                                      + ") must match dilations size (" + Ds + ")");
    }
    else
    {
        throw std::runtime_error (P + ": either kernel_size (int) or kernel_sizes (array) must be provided");
    }

    // 8. Activations.
    std::vector<ActivationConfig> activation_configs;
    const json& activation = entry_key (entry, "activation");
    // An array needs one entry per layer; a single value of any other type is parsed once and
    // copied to all D layers.
    if (activation.is_array())
    {
        for (const auto& a : activation)
            activation_configs.push_back (activations::parse_activation_config (a));
        if (activation_configs.size() != D)
            throw std::runtime_error (P + ": activation array size (" + std::to_string (activation_configs.size())
                                      + ") must match dilations size (" + Ds + ")");
    }
    else
    {
        activation_configs.assign (D, activations::parse_activation_config (activation));
    }

    // 9. Gating.
    std::vector<GatingMode> gating_modes;
    std::vector<ActivationConfig> secondary_activation_configs;
    const ActivationConfig unused_secondary (activations::ActivationType::Tanh);
    // Per-layer modes: a layer whose mode is NONE gets the Tanh filler so that
    // secondary_activation_configs stays as long as gating_modes. Gated layers take their own
    // secondary entry, a shared single secondary, or sigmoid.
    if (entry.contains ("gating_mode") && entry["gating_mode"].is_array())
    {
        const json& modes = entry["gating_mode"];
        const bool has_secondary = entry.contains ("secondary_activation");
        const json& secondary = entry_key (entry, "secondary_activation");
        for (size_t j = 0; j < modes.size(); ++j)
        {
            const GatingMode mode = parse_gating_mode (modes[j].get<std::string>());
            gating_modes.push_back (mode);
            if (mode == GatingMode::NONE)
                secondary_activation_configs.push_back (unused_secondary);
            else if (has_secondary && secondary.is_array())
            {
                // A short secondary list fails at the first gated index past its end. For example,
                // with modes ["none","gated","gated"] and one secondary entry, j = 1 fails with
                // "at least 2" before the size checks below.
                if (secondary.size() < j + 1)
                    throw std::runtime_error (P + ": secondary_activation array size must be at least " + std::to_string (j + 1));
                secondary_activation_configs.push_back (activations::parse_activation_config (secondary[j]));
            }
            else if (has_secondary)
                secondary_activation_configs.push_back (activations::parse_activation_config (secondary));
            else
                secondary_activation_configs.push_back (sigmoid_config());
        }
        if (gating_modes.size() != D)
            throw std::runtime_error (P + ": gating_mode array size (" + std::to_string (gating_modes.size())
                                      + ") must match dilations size (" + Ds + ")");
        // The length check applies even when every mode is NONE, so a secondary array of the wrong
        // length is refused regardless.
        if (has_secondary && secondary.is_array() && secondary.size() != D)
            throw std::runtime_error (P + ": secondary_activation array size (" + std::to_string (secondary.size())
                                      + ") must match dilations size (" + Ds + ")");
    }
    else if (entry.contains ("gating_mode"))
    {
        // A single mode string applies to all D layers; unknown text makes parse_gating_mode
        // throw.
        const GatingMode mode = parse_gating_mode (entry["gating_mode"].get<std::string>());
        gating_modes.assign (D, mode);
        if (mode == GatingMode::NONE)
            secondary_activation_configs.assign (D, unused_secondary);
        else if (entry.contains ("secondary_activation"))
            secondary_activation_configs.assign (D, activations::parse_activation_config (entry["secondary_activation"]));
        else
            secondary_activation_configs.assign (D, sigmoid_config());
    }
    else if (entry.contains ("gated"))
    {
        // The legacy boolean: true gates every layer with sigmoid, and false disables gating.
        if (entry["gated"].get<bool>())
        {
            gating_modes.assign (D, GatingMode::GATED);
            secondary_activation_configs.assign (D, sigmoid_config());
        }
        else
        {
            gating_modes.assign (D, GatingMode::NONE);
            secondary_activation_configs.assign (D, unused_secondary);
        }
    }
    else
    {
        // With no gating key at all, every layer is ungated.
        gating_modes.assign (D, GatingMode::NONE);
        secondary_activation_configs.assign (D, unused_secondary);
    }

    // 10. head1x1.
    Head1x1Params head1x1 { false, channels, 1 };
    if (entry.contains ("head1x1"))
    {
        const json& h = entry["head1x1"];
        head1x1.active = lookup (h, "active", P + ": head1x1").get<bool>();
        head1x1.out_channels = read_int (lookup (h, "out_channels", P + ": head1x1"), P + ": head1x1.out_channels");
        head1x1.groups = read_int (lookup (h, "groups", P + ": head1x1"), P + ": head1x1.groups");
    }

    // 11. FiLM hooks.
    const FiLMParams conv_pre_film = parse_film_params (entry, "conv_pre_film");
    const FiLMParams conv_post_film = parse_film_params (entry, "conv_post_film");
    const FiLMParams input_mixin_pre_film = parse_film_params (entry, "input_mixin_pre_film");
    const FiLMParams input_mixin_post_film = parse_film_params (entry, "input_mixin_post_film");
    const FiLMParams activation_pre_film = parse_film_params (entry, "activation_pre_film");
    const FiLMParams activation_post_film = parse_film_params (entry, "activation_post_film");
    const FiLMParams layer1x1_post_film = parse_film_params (entry, "layer1x1_post_film");
    const FiLMParams head1x1_post_film = parse_film_params (entry, "head1x1_post_film");
    // This is the one cross-check between hooks: a post-layer1x1 hook needs an active layer1x1.
    if (layer1x1_post_film.active && ! layer1x1.active)
        throw std::runtime_error (P + ": layer1x1_post_film cannot be active when layer1x1.active is false");

    // 12. Dilations (a missing key reads as null and fails as "type must be array, but is null").
    std::vector<int> dilations = read_int_list (entry_key (entry, "dilations"), P + ": dilations");

    // 13. The record checks itself; then the counts the layers need.
    LayerArrayParams params (input_size, condition_size, head_size, head_dilation, head_kernel_size, channels, bottleneck,
                             std::move (kernel_sizes), std::move (dilations), std::move (activation_configs),
                             std::move (gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                             std::move (secondary_activation_configs), conv_pre_film, conv_post_film,
                             input_mixin_pre_film, input_mixin_post_film, activation_pre_film, activation_post_film,
                             layer1x1_post_film, head1x1_post_film);
    // Ranges are checked only after the constructor, so a length mismatch is reported before a
    // count below 1.
    check_ranges (params, P);
    return params;
}

} // namespace

LayerArrayParams::LayerArrayParams (int input_size_, int condition_size_, int head_size_, int head_dilation_,
                                    int head_kernel_size_, int channels_, int bottleneck_, std::vector<int> kernel_sizes_,
                                    std::vector<int> dilations_, std::vector<ActivationConfig> activation_configs_,
                                    std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                    int groups_input_mixin_, Layer1x1Params layer1x1_, Head1x1Params head1x1_,
                                    std::vector<ActivationConfig> secondary_activation_configs_, FiLMParams conv_pre_film_,
                                    FiLMParams conv_post_film_, FiLMParams input_mixin_pre_film_,
                                    FiLMParams input_mixin_post_film_, FiLMParams activation_pre_film_,
                                    FiLMParams activation_post_film_, FiLMParams layer1x1_post_film_,
                                    FiLMParams head1x1_post_film_)
    : input_size (input_size_),
      condition_size (condition_size_),
      head_size (head_size_),
      head_dilation (head_dilation_),
      head_kernel_size (head_kernel_size_),
      channels (channels_),
      bottleneck (bottleneck_),
      kernel_sizes (std::move (kernel_sizes_)),
      dilations (std::move (dilations_)),
      activation_configs (std::move (activation_configs_)),
      gating_modes (std::move (gating_modes_)),
      head_bias (head_bias_),
      groups_input (groups_input_),
      groups_input_mixin (groups_input_mixin_),
      layer1x1 (layer1x1_),
      head1x1 (head1x1_),
      secondary_activation_configs (std::move (secondary_activation_configs_)),
      conv_pre_film (conv_pre_film_),
      conv_post_film (conv_post_film_),
      input_mixin_pre_film (input_mixin_pre_film_),
      input_mixin_post_film (input_mixin_post_film_),
      activation_pre_film (activation_pre_film_),
      activation_post_film (activation_post_film_),
      layer1x1_post_film (layer1x1_post_film_),
      head1x1_post_film (head1x1_post_film_)
{
    if (head_kernel_size < 1)
        throw std::invalid_argument ("LayerArrayParams: head_kernel_size must be >= 1");
    if (kernel_sizes.empty())
        throw std::invalid_argument ("LayerArrayParams: kernel_sizes must not be empty");
    const std::string D = std::to_string (dilations.size());
    // Compares each per-layer list against the number of dilations, which fixes the layer count.
    auto check = [&] (size_t n, const char* name) {
        if (n != dilations.size())
            throw std::invalid_argument ("LayerArrayParams: dilations size (" + D + ") must match " + name + " size ("
                                         + std::to_string (n) + ")");
    };
    check (kernel_sizes.size(), "kernel_sizes");
    check (activation_configs.size(), "activation_configs");
    check (gating_modes.size(), "gating_modes");
    check (secondary_activation_configs.size(), "secondary_activation_configs");
}

GatingMode parse_gating_mode (const std::string& text)
{
    // The match is exact and case-sensitive, so "Gated" is refused.
    if (text == "gated")
        return GatingMode::GATED;
    if (text == "blended")
        return GatingMode::BLENDED;
    if (text == "none")
        return GatingMode::NONE;
    throw std::runtime_error ("Invalid gating_mode: " + text);
}

FiLMParams parse_film_params (const json& entry, const std::string& key)
{
    if (! entry.contains (key))
        return {};
    const json& v = entry[key];
    // Only false or an object is accepted; true, like any other non-object, reaches value() and
    // throws.
    if (v.is_boolean() && ! v.get<bool>())
        return {};
    FiLMParams p;
    // An object without "active" counts as active, and "shift" also defaults to true.
    p.active = v.value ("active", true); // a value that is not an object throws type_error 306
    p.shift = v.value ("shift", true);
    // Groups get read_int's range check; the message prefix names the key but not the layer array.
    p.groups = value_int (v, "groups", 1, "FiLM " + key + ".groups");
    return p;
}

WaveNetConfig parse_wavenet_config (const json& config, double expected_sample_rate)
{
    WaveNetConfig out;

    // 1. The condition model.
    if (config.contains ("condition_dsp") && ! config["condition_dsp"].is_null())
    {
        out.condition_dsp = create_model_from_json (config["condition_dsp"]);
        const double rate = out.condition_dsp->get_expected_sample_rate();
        if (rate != expected_sample_rate)
            throw std::runtime_error ("Condition DSP expected sample rate (" + format_double (rate)
                                      + ") doesn't match WaveNet expected sample rate ("
                                      + format_double (expected_sample_rate) + "!\n");
    }

    // 2. Layer arrays (a config that is not an object fails here with type_error 305).
    const json& layers = lookup (config, "layers", "WaveNet config");
    // A scalar "layers" counts as 1, and indexing it then throws the library's type error; a null
    // "layers" counts as 0 and fails at step 6.
    for (size_t i = 0; i < json_count (layers); ++i)
    {
        const json entry = layers[i];
        out.layer_arrays.push_back (parse_layer_array (entry, i));
    }

    // 3.-5.
    out.with_head = config.contains ("head") && ! config["head"].is_null();
    const json& head_scale = lookup (config, "head_scale", "WaveNet config");
    {
        // Any number or a boolean; read as float by the JSON library's rules, with values a
        // float cannot hold refused rather than converted.
        const double scale = head_scale.is_boolean() ? (head_scale.get<bool>() ? 1.0 : 0.0) : head_scale.get<double>();
        // Finite values beyond float's range are refused, e.g. 1e39, while 3e38 passes and is
        // narrowed.
        if (std::isfinite (scale) && std::fabs (scale) > FLT_MAX)
            throw std::runtime_error ("WaveNet config: head_scale (" + head_scale.dump() + ") is outside the range of float");
        out.head_scale = (float) scale;
    }
    // Defaults to 1 when the key is absent.
    out.in_channels = value_int (config, "in_channels", 1, "WaveNet config: in_channels");

    // 6.
    if (out.layer_arrays.empty())
        throw std::runtime_error ("WaveNet config requires at least one layer array");
    require_positive (out.in_channels, "WaveNet config: in_channels");

    // 7. The post-stack head.
    if (out.with_head)
    {
        const json& h = config["head"];
        HeadParams head;
        // For example, if the last array has head_size 8, a given head.in_channels of 16 is
        // refused, while an absent or null value takes 8.
        head.in_channels = out.layer_arrays.back().head_size;
        if (h.contains ("in_channels") && ! h["in_channels"].is_null())
        {
            const int given = read_int (h["in_channels"], "WaveNet config: head.in_channels");
            if (given != head.in_channels)
                throw std::runtime_error ("WaveNet config: head.in_channels (" + std::to_string (given)
                                          + ") must equal last layer's head_size (" + std::to_string (head.in_channels) + ")");
        }
        // channels, out_channels, kernel_sizes and activation are required; at() throws the
        // library's out_of_range error for a missing one.
        head.channels = read_int (h.at ("channels"), "WaveNet config: head.channels");
        head.out_channels = read_int (h.at ("out_channels"), "WaveNet config: head.out_channels");
        head.kernel_sizes = read_int_list (h.at ("kernel_sizes"), "WaveNet config: head.kernel_sizes");
        head.activation = activations::parse_activation_config (h.at ("activation"));
        // Only emptiness is checked here; the individual kernel sizes are not range-checked in
        // this function.
        if (head.kernel_sizes.empty())
            throw std::runtime_error ("WaveNet config: head.kernel_sizes must be non-empty");
        require_positive (head.channels, "WaveNet config: head.channels");
        require_positive (head.out_channels, "WaveNet config: head.out_channels");
        out.head = std::move (head);
    }
    return out;
}

} // namespace nam::wavenet
