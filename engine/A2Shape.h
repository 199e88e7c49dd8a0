#pragma once

// Recognition of the one fixed WaveNet shape ("A2") that the fast model runs:
// one input channel, one layer array of 23 layers with 3 or 8 channels, the
// kernel sizes and dilations below, LeakyReLU(0.01) everywhere, no gating, no
// FiLM, an ungrouped residual 1x1 on every layer and a 16-tap head with bias to
// one output. Any configuration that fails the test is built by the generic
// WaveNet, so the test is stricter than the generic reader where it helps.

#include <nlohmann/json.hpp>

#include <array>

namespace nam::wavenet::a2_fast
{

using json = nlohmann::json;

inline constexpr int A2_NUM_LAYERS = 23;
inline constexpr int A2_HEAD_TAPS = 16;

/** Kernel size of each layer, layer 0 nearest the input. */
inline constexpr std::array<int, A2_NUM_LAYERS> A2_KERNEL_SIZES = { 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                                                    6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6 };

/** Dilation of each layer. */
inline constexpr std::array<int, A2_NUM_LAYERS> A2_DILATIONS = { 1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41,
                                                                 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239 };

/** Sum of (kernel size - 1) x dilation over the layers (6331). */
constexpr int a2_total_lookback()
{
    int sum = 0;
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
        sum += (A2_KERNEL_SIZES[(size_t) i] - 1) * A2_DILATIONS[(size_t) i];
    return sum;
}

/** Frames an A2 model looks at: the layers' lookback plus the head's 16 taps (6347). */
inline constexpr int A2_RECEPTIVE_FIELD = a2_total_lookback() + A2_HEAD_TAPS;

/** True when `config` (a model file's "config") has the A2 shape; then stores the
    channel count (3 or 8) through `channels` when it is not null. A false result
    stores nothing. The JSON library's type errors from reading keys with defaults
    (error 306 for a layer array that is not an object, 302 for a value of the
    wrong kind) are not caught. */
bool matches_a2_shape (const json& config, int* channels);

/** An array whose elements are all exactly the string "none" (an empty array too). */
bool gating_modes_all_none (const json& value);

/** An array whose elements are all null (an empty array too). */
bool secondary_activations_all_null (const json& value);

/** A FiLM key that is absent, null, false, or an object whose "active" is false.
    A missing "active" counts as true; other JSON types count as active. */
bool film_key_inactive (const json& layer_array, const char* key);

} // namespace nam::wavenet::a2_fast
