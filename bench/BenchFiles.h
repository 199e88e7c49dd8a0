#pragma once

// Model files the benchmarks write for themselves: random weights with fixed
// seeds, and the standard and gated WaveNets both benchmarks run.

#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace bench_files
{

using nlohmann::json;

inline constexpr double sample_rate = 48000.0;

inline std::vector<float> random_weights (size_t count, unsigned seed, float amplitude)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> w (count);
    for (auto& x : w)
        x = dist (rng);
    return w;
}

inline json model_file (const std::string& architecture, const json& config, const std::vector<float>& weights)
{
    return { { "version", "0.5.4" }, { "architecture", architecture }, { "config", config }, { "weights", weights },
             { "sample_rate", sample_rate } };
}

// --- WaveNet ---------------------------------------------------------------

inline json wavenet_array (int input_size, int channels, int head_size, bool head_bias, bool gated)
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back (d);
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", dilations },   { "activation", "Tanh" },  { "gated", gated },       { "head_size", head_size },
             { "head_bias", head_bias } };
}

/** The standard WaveNet (gated: every layer gated): two arrays of ten layers
    (dilations 1 ... 512, kernel 3, Tanh), 16 then 8 channels, head sizes 8 and 1,
    head scale 0.02. */
inline json wavenet_file (bool gated, unsigned seed)
{
    const json config = { { "layers", { wavenet_array (1, 16, 8, false, gated), wavenet_array (16, 8, 1, true, gated) } },
                          { "head_scale", 0.02 } };
    const auto parsed = nam::wavenet::parse_wavenet_config (config, sample_rate);
    const long long count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays, parsed.with_head,
                                                                  parsed.head, parsed.condition_dsp.get());
    auto weights = random_weights ((size_t) count, seed, 0.2f);
    weights.back() = 0.02f; // the trailing weight is the output scale
    return model_file ("WaveNet", config, weights);
}

} // namespace bench_files
