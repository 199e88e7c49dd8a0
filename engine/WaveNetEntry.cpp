#include "engine/A2FastModel.h"
#include "engine/A2Shape.h"
#include "engine/SlimmableWavenet.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <memory>
#include <utility>

namespace nam::wavenet
{

std::unique_ptr<DSP> WaveNetConfig::create (std::vector<float> weights, double expected_sample_rate)
{
    return std::make_unique<WaveNet> (in_channels, layer_arrays, head_scale, with_head, std::move (head),
                                      std::move (weights), std::move (condition_dsp), expected_sample_rate);
}

// The one parser registered under "WaveNet". Configurations that call for the
// specialised WaveNet variants are recognised here, ahead of the generic route.
std::unique_ptr<ModelConfig> wavenet_config_parser (const json& config, double expected_sample_rate)
{
    if (slimmable_wavenet::is_slimmable_config (config))
        return slimmable_wavenet::make_slimmable_wavenet_config (config, expected_sample_rate);
    int a2_channels = 0;
    if (a2_fast::matches_a2_shape (config, &a2_channels))
        return a2_fast::create_a2_fast_config (config, expected_sample_rate);
    return std::make_unique<WaveNetConfig> (parse_wavenet_config (config, expected_sample_rate));
}

namespace
{
const ConfigParserRegistrar wavenet_registrar ("WaveNet", wavenet_config_parser);
}

} // namespace nam::wavenet
