#pragma once

// The settings of the generic WaveNet, read from a model file's "config".

#include "engine/Activations.h"
#include "engine/DSP.h"
#include "engine/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nam::wavenet
{

using json = nlohmann::json;
using activations::ActivationConfig;

/** How a layer combines the two halves of its pre-activation. */
enum class GatingMode : int
{
    NONE = 0,
    GATED = 1,
    BLENDED = 2
};

/** One FiLM hook of a layer. */
struct FiLMParams
{
    bool active = false;
    bool shift = false;
    int groups = 1;
};

/** The layers' residual 1x1 convolution. */
struct Layer1x1Params
{
    bool active = true;
    int groups = 1;
};

/** The layers' head 1x1 convolution. */
struct Head1x1Params
{
    bool active = false;
    int out_channels = 0;
    int groups = 1;
};

/** The parameters of one layer array. */
struct LayerArrayParams
{
    /** Stores the values, then throws std::invalid_argument when head_kernel_size is below 1,
        kernel_sizes is empty, or a per-layer list differs in length from dilations. */
    LayerArrayParams (int input_size, int condition_size, int head_size, int head_dilation, int head_kernel_size,
                      int channels, int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                      std::vector<ActivationConfig> activation_configs, std::vector<GatingMode> gating_modes,
                      bool head_bias, int groups_input, int groups_input_mixin, Layer1x1Params layer1x1,
                      Head1x1Params head1x1, std::vector<ActivationConfig> secondary_activation_configs,
                      FiLMParams conv_pre_film, FiLMParams conv_post_film, FiLMParams input_mixin_pre_film,
                      FiLMParams input_mixin_post_film, FiLMParams activation_pre_film,
                      FiLMParams activation_post_film, FiLMParams layer1x1_post_film, FiLMParams head1x1_post_film);

    int input_size;
    int condition_size;
    int head_size;
    int head_dilation;
    int head_kernel_size;
    int channels;
    int bottleneck;
    std::vector<int> kernel_sizes;
    std::vector<int> dilations;
    std::vector<ActivationConfig> activation_configs;
    std::vector<GatingMode> gating_modes;
    bool head_bias;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1;
    Head1x1Params head1x1;
    std::vector<ActivationConfig> secondary_activation_configs;
    FiLMParams conv_pre_film;
    FiLMParams conv_post_film;
    FiLMParams input_mixin_pre_film;
    FiLMParams input_mixin_post_film;
    FiLMParams activation_pre_film;
    FiLMParams activation_post_film;
    FiLMParams layer1x1_post_film;
    FiLMParams head1x1_post_film;
};

/** The post-stack head: convolutions with an activation before each. */
struct HeadParams
{
    int in_channels = 0;
    int channels = 0;
    int out_channels = 0;
    std::vector<int> kernel_sizes;
    ActivationConfig activation;
};

class WaveNetConfig : public ModelConfig
{
public:
    WaveNetConfig() = default;
    WaveNetConfig (WaveNetConfig&&) = default;
    WaveNetConfig& operator= (WaveNetConfig&&) = default;
    ~WaveNetConfig() override = default;

    /** Builds the WaveNet; the head parameters and the condition model are moved into
        it, so a config yields one model. Defined with the model (engine/WaveNet.cpp). */
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    int in_channels = 1;
    std::vector<LayerArrayParams> layer_arrays;
    float head_scale = 1.0f;
    bool with_head = false;
    std::optional<HeadParams> head;
    std::unique_ptr<DSP> condition_dsp;
};

/** "gated", "blended" or "none" (exact case); else std::runtime_error "Invalid gating_mode: " + text. */
GatingMode parse_gating_mode (const std::string& text);

/** An absent key or false gives an inactive hook; an object gives an active one with
    "shift" (default true) and "groups" (default 1). Other values: the JSON library's error. */
FiLMParams parse_film_params (const json& entry, const std::string& key);

/** Reads a "WaveNet" config. expected_sample_rate is the model file's "sample_rate" or -1.
    Throws std::runtime_error / std::invalid_argument with the reader's messages and passes
    the JSON library's type errors through. Loader thread. */
WaveNetConfig parse_wavenet_config (const json& config, double expected_sample_rate);

/** The parser registered under "WaveNet". */
std::unique_ptr<ModelConfig> wavenet_config_parser (const json& config, double expected_sample_rate);

} // namespace nam::wavenet
