#pragma once

// Configurations of the fixed "A2" WaveNet shape, random weights for them and a
// block-wise runner, shared by the A2 shape and fast-model tests.

#include "engine/A2Shape.h"
#include "engine/DSP.h"

#include "EngineTestSupport.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace a2_test
{

using nlohmann::json;

inline json a2_activations (double slope = 0.01)
{
    json list = json::array();
    for (int i = 0; i < nam::wavenet::a2_fast::A2_NUM_LAYERS; ++i)
        list.push_back ({ { "type", "LeakyReLU" }, { "negative_slope", slope } });
    return list;
}

/** A complete A2 configuration with `channels` channels, as a trainer would write it. */
inline json a2_config (int channels)
{
    using namespace nam::wavenet::a2_fast;
    json layer = {
        { "input_size", 1 },
        { "condition_size", 1 },
        { "channels", channels },
        { "bottleneck", channels },
        { "kernel_sizes", A2_KERNEL_SIZES },
        { "dilations", A2_DILATIONS },
        { "activation", a2_activations() },
        { "gating_mode", json (std::vector<std::string> ((size_t) A2_NUM_LAYERS, "none")) },
        { "layer1x1", { { "active", true }, { "groups", 1 } } },
        { "head1x1", { { "active", false }, { "out_channels", channels }, { "groups", 1 } } },
        { "head", { { "out_channels", 1 }, { "kernel_size", 16 }, { "bias", true } } },
    };
    return { { "layers", json::array ({ layer }) }, { "head_scale", 0.02 }, { "in_channels", 1 } };
}

using engine_test::random_values;
using engine_test::run_blocks;

} // namespace a2_test
