/*
 * Decides whether a model's JSON config has the one fixed WaveNet shape, checking the model-level
 * keys first and then the single layer array, and returning false at the first mismatch. Integer
 * keys go through int_value, which reads like the JSON library's value() but maps numbers outside
 * int range to a value that never matches. The kernel-size and dilation arrays are compared
 * element by element with the fixed tables, and every activation must be a LeakyReLU object with
 * slope 0.01. The public predicates for gating modes, secondary activations and FiLM keys are
 * reused by the main test, which is stateless and writes the channel count only on success.
 */
#include "engine/A2Shape.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

namespace nam::wavenet::a2_fast
{

namespace
{

/** A key read as an int with a default, as the JSON library's value() reads it (a
    fraction is cut toward zero, booleans read as 0 and 1, other types and a parent
    that is not an object give the library's type errors), except that a number an
    int cannot hold is not narrowed: it reads as a value no int equals. */
int64_t int_value (const json& object, const char* key, int fallback)
{
    // No int equals this, so any comparison with an expected value fails; for example 4294967297
    // reads as this instead of narrowing to 1.
    constexpr int64_t out_of_range = INT64_MIN;
    // A non-object parent is handed to value() so the library raises its own error rather than a
    // quiet default.
    if (! object.is_object())
        return object.value (key, fallback); // type error 306
    const auto it = object.find (key);
    if (it == object.end())
        return fallback;
    const json& v = *it;
    // Unsigned is tested first because the library's is_number_integer is also true for unsigned
    // numbers.
    if (v.is_number_unsigned())
        return v.get<json::number_unsigned_t>() <= (json::number_unsigned_t) INT_MAX ? (int64_t) v.get<json::number_unsigned_t>()
                                                                                     : out_of_range;
    if (v.is_number_integer())
    {
        const int64_t i = v.get<json::number_integer_t>();
        return i >= INT_MIN && i <= INT_MAX ? i : out_of_range;
    }
    if (v.is_number_float())
    {
        // Truncation matches value()'s cast toward zero: 2.9 reads as 2 and -2.9 as -2.
        const double d = std::trunc (v.get<double>());
        return d >= (double) INT_MIN && d <= (double) INT_MAX ? (int64_t) d : out_of_range; // NaN fails both
    }
    return v.get<int>(); // booleans; anything else is type error 302
}

bool absent_or_null (const json& object, const char* key)
{
    const auto it = object.find (key);
    return it == object.end() || it->is_null();
}

/** Present, an array of exactly A2_NUM_LAYERS integer elements equal to the table. */
bool matches_int_table (const json& object, const char* key, const std::array<int, A2_NUM_LAYERS>& table)
{
    const auto it = object.find (key);
    if (it == object.end() || ! it->is_array() || it->size() != (size_t) A2_NUM_LAYERS)
        return false;
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
    {
        const json& e = (*it)[(size_t) i];
        // Integer and unsigned elements only: 6.0 is not a kernel size here.
        if (! e.is_number_integer())
            return false;
        // Split by signedness so each element is compared in its own representation, with no
        // signed/unsigned conversion.
        if (e.is_number_unsigned())
        {
            if (e.get<json::number_unsigned_t>() != (json::number_unsigned_t) table[(size_t) i])
                return false;
        }
        else if (e.get<json::number_integer_t>() != (json::number_integer_t) table[(size_t) i])
            return false;
    }
    return true;
}

bool leaky_relu_001 (const json& activation)
{
    if (! activation.is_object())
        return false;
    // A missing "type" reads as an empty string and fails; a "type" that is not a string throws.
    if (activation.value ("type", std::string()) != "LeakyReLU")
        return false;
    const float slope = activation.value ("negative_slope", 0.0f);
    // A missing negative_slope reads as 0 and fails; the small tolerance accepts values that round
    // near 0.01f.
    const float difference = slope - 0.01f;
    return std::fabs (difference) <= 1e-7f; // NaN fails
}

bool all_activations_a2 (const json& layer_array)
{
    const auto it = layer_array.find ("activation");
    if (it == layer_array.end() || ! it->is_array() || it->size() != (size_t) A2_NUM_LAYERS)
        return false;
    // Each entry must be an object, so the plain string "LeakyReLU" does not match.
    for (const auto& a : *it)
        if (! leaky_relu_001 (a))
            return false;
    return true;
}

} // namespace

bool gating_modes_all_none (const json& value)
{
    if (! value.is_array())
        return false;
    for (const auto& e : value)
        if (! e.is_string() || e.get_ref<const std::string&>() != "none")
            return false;
    return true;
}

bool secondary_activations_all_null (const json& value)
{
    if (! value.is_array())
        return false;
    for (const auto& e : value)
        if (! e.is_null())
            return false;
    return true;
}

bool film_key_inactive (const json& layer_array, const char* key)
{
    const auto it = layer_array.find (key);
    if (it == layer_array.end() || it->is_null())
        return true;
    if (it->is_boolean())
        return ! it->get<bool>();
    if (it->is_object())
        return ! it->value ("active", true);
    return false;
}

bool matches_a2_shape (const json& config, int* channels)
{
    // Model level. find() on a value that is not an object finds nothing.
    const auto layers = config.find ("layers");
    // Exactly one layer array; two or more, or an empty array, go elsewhere.
    if (layers == config.end() || ! layers->is_array() || layers->size() != 1)
        return false;
    if (! absent_or_null (config, "head"))
        return false;
    if (! absent_or_null (config, "condition_dsp"))
        return false;
    const auto head_scale = config.find ("head_scale");
    // head_scale must be present and numeric, but any numeric value passes.
    if (head_scale == config.end() || ! head_scale->is_number())
        return false;
    if (int_value (config, "in_channels", 1) != 1)
        return false;

    // The one layer array. A value that is not an object makes the first read throw.
    const json& L = (*layers)[0];
    // Both keys default to 0 here, so each must be present and equal to 1.
    if (int_value (L, "input_size", 0) != 1)
        return false;
    if (int_value (L, "condition_size", 0) != 1)
        return false;
    const int64_t C = int_value (L, "channels", 0);
    // When both keys are absent they are equal (0 and 0), and the range test below rejects the
    // result. When both are out of range they are also equal, and that test rejects them too.
    if (int_value (L, "bottleneck", 0) != C)
        return false;
    if (C != 3 && C != 8)
        return false;

    if (! matches_int_table (L, "kernel_sizes", A2_KERNEL_SIZES))
        return false;
    if (! matches_int_table (L, "dilations", A2_DILATIONS))
        return false;
    if (! all_activations_a2 (L))
        return false;

    if (! absent_or_null (L, "gating_mode"))
    {
        const json& modes = L["gating_mode"];
        // The size check is needed because the helper also accepts an empty array.
        if (! gating_modes_all_none (modes) || modes.size() != (size_t) A2_NUM_LAYERS)
            return false;
    }
    {
        const auto gated = L.find ("gated");
        // Only a literal true is rejected; a "gated" of any other type passes.
        if (gated != L.end() && gated->is_boolean() && gated->get<bool>())
            return false;
    }
    if (! absent_or_null (L, "secondary_activation"))
    {
        const json& secondary = L["secondary_activation"];
        if (! secondary_activations_all_null (secondary) || secondary.size() != (size_t) A2_NUM_LAYERS)
            return false;
    }
    {
        const auto head1x1 = L.find ("head1x1");
        // A head1x1 that is not an object, or whose "active" is missing, is treated as inactive.
        if (head1x1 != L.end() && head1x1->is_object() && head1x1->value ("active", false))
            return false;
    }
    {
        const auto layer1x1 = L.find ("layer1x1");
        if (layer1x1 == L.end() || ! layer1x1->is_object())
            return false;
        // The residual 1x1 is required: it must be present, an object, and active.
        if (! layer1x1->value ("active", false))
            return false;
        if (int_value (*layer1x1, "groups", 1) != 1)
            return false;
    }
    {
        const auto head = L.find ("head");
        if (head == L.end() || ! head->is_object())
            return false;
        if (int_value (*head, "out_channels", 0) != 1)
            return false;
        if (int_value (*head, "kernel_size", 0) != A2_HEAD_TAPS)
            return false;
        if (int_value (*head, "head_dilation", 1) != 1)
            return false;
        // A missing "bias" reads as false, so the head's bias must be stated and true.
        if (! head->value ("bias", false))
            return false;
    }

    for (const char* key : { "conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                             "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film" })
        if (! film_key_inactive (L, key))
            return false;

    if (int_value (L, "groups_input", 1) != 1)
        return false;
    if (int_value (L, "groups_input_mixin", 1) != 1)
        return false;
    if (! absent_or_null (L, "slimmable"))
        return false;

    // Stored only after every check passes; a false result leaves *channels unchanged.
    if (channels != nullptr)
        *channels = (int) C;
    return true;
}

} // namespace nam::wavenet::a2_fast
