// The memory a model may hold: what each model works out before allocating
// must cover what it then allocates, shapes past the budget are refused before
// their buffers exist, and a reset cannot grow a model past it.

#include "engine/DSP.h"
#include "engine/LSTM.h"
#include "engine/MemoryBudget.h"
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "A2TestModels.h"
#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using engine_test::random_values;

// The ending shared by every over-budget message: 67108864 floats at 4 bytes each is 256 MiB.
const std::string over_budget = ", more than the limit of 67108864 floats (256 MiB)";

// Wraps a config into a full model file with the given number of random weights, scaled by 0.1,
// and a sample rate of 48000.
json model_object (const std::string& architecture, const json& config, size_t weights, unsigned seed = 1)
{
    return { { "version", "0.5.0" },
             { "architecture", architecture },
             { "config", config },
             { "weights", random_values (weights, seed, 0.1f) },
             { "sample_rate", 48000 } };
}

json convnet (int channels, std::vector<int> dilations, int in_channels = 1, bool batchnorm = false)
{
    const json config = { { "channels", channels },         { "dilations", dilations }, { "batchnorm", batchnorm },
                          { "activation", "Tanh" },          { "in_channels", in_channels } };
    // The weight count starts at channels + 1. Each layer then adds 2 * channels * (inputs to that
    // layer) plus either channels or 4 * channels + 1 with batchnorm. For convnet(6, { 1, 64,
    // 1024, 8000 }): 7 + 18 + 3 * 78 = 259.
    size_t count = (size_t) channels + 1;
    for (size_t i = 0; i < dilations.size(); ++i)
        count += 2 * (size_t) channels * (i == 0 ? in_channels : channels) + (batchnorm ? 4 * channels + 1 : channels);
    return model_object ("ConvNet", config, count);
}

json wavenet (const json& config)
{
    // The weight count comes from the engine's own parser and counter, so the file always carries
    // exactly as many weights as the config needs.
    auto parsed = nam::wavenet::parse_wavenet_config (config, 48000.0);
    const auto count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays, parsed.with_head,
                                                            parsed.head, parsed.condition_dsp.get());
    return model_object ("WaveNet", config, (size_t) count);
}

// One layer array with kernel size 3, gating, and a head of kernel size 2 whose dilation is given
// by the caller.
json layer_array (int channels, int head_dilation, std::vector<int> dilations = { 1, 2, 4 })
{
    return { { "input_size", 1 },
             { "condition_size", 1 },
             { "channels", channels },
             { "bottleneck", channels },
             { "kernel_size", 3 },
             { "dilations", dilations },
             { "activation", "Tanh" },
             { "gating_mode", "gated" },
             { "head", { { "out_channels", 1 }, { "kernel_size", 2 }, { "head_dilation", head_dilation }, { "bias", true } } } };
}

// Taps + 1 weights because the bias is on; the channel counts do not change the weight count.
json linear (int taps, int in_channels, int out_channels, const std::string& implementation)
{
    return model_object ("Linear",
                         { { "receptive_field", taps }, { "bias", true }, { "in_channels", in_channels },
                           { "out_channels", out_channels }, { "implementation", implementation } },
                         (size_t) taps + 1);
}

json container (const std::vector<json>& models)
{
    json list = json::array();
    for (size_t i = 0; i < models.size(); ++i)
        list.push_back ({ { "max_value", (double) (i + 1) / (double) models.size() }, { "model", models[i] } });
    return { { "version", "0.5.0" }, { "architecture", "SlimmableContainer" }, { "config", { { "submodels", list } } },
             { "weights", json::array() } };
}

using engine_test::error_of;

bool starts_with (const std::string& text, const std::string& prefix)
{
    // rfind starting at position 0 can only match at the very start of the text.
    return text.rfind (prefix, 0) == 0;
}

bool ends_with (const std::string& text, const std::string& suffix)
{
    // The size test comes first, so the subtraction cannot wrap when the suffix is longer than the
    // text.
    return text.size() >= suffix.size() && text.compare (text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Models of every kind, each large enough that its buffers dominate what it allocates.
std::vector<std::pair<std::string, json>> sized_models()
{
    // Two arrays (gated, then blended with a head 1x1 and FiLM hooks), a post-stack
    // head and a condition model.
    json rich = { { "layers", { layer_array (6, 300), layer_array (4, 1) } }, { "head_scale", 0.5 } };
    // The second array's settings below give it blended gating, a 1x1 head and FiLM blocks, so
    // those buffers are counted as well.
    rich["layers"][0]["head"]["out_channels"] = 4;
    rich["layers"][1]["input_size"] = 6;
    rich["layers"][1]["bottleneck"] = 3;
    rich["layers"][1]["gating_mode"] = "blended";
    rich["layers"][1]["head1x1"] = { { "active", true }, { "out_channels", 4 }, { "groups", 1 } };
    rich["layers"][1]["head"]["out_channels"] = 2;
    rich["layers"][1]["conv_pre_film"] = { { "shift", true } };
    rich["layers"][1]["activation_post_film"] = json::object();
    rich["layers"][1]["head1x1_post_film"] = { { "shift", false } };
    rich["head"] = { { "channels", 3 }, { "out_channels", 1 }, { "kernel_sizes", { 3, 2 } }, { "activation", "ReLU" } };
    // The condition model is itself a whole Linear model file, nested in the WaveNet config.
    rich["condition_dsp"] = linear (40, 1, 1, "direct");

    json slimmable = { { "layers", { layer_array (5, 7) } }, { "head_scale", 1.0 } };
    json sliced_object = wavenet (slimmable);
    // Slimmable is set after wavenet() has counted the weights, so the count comes from the config
    // without it.
    sliced_object["config"]["layers"][0]["slimmable"] = { { "method", "slice_channels_uniform" } };

    return {
        { "ConvNet", convnet (6, { 1, 64, 1024, 8000 }) },
        { "ConvNet with batch normalisation and groups", convnet (4, { 2, 300 }, 2, true) },
        { "WaveNet", wavenet (rich) },
        { "slimmable WaveNet", sliced_object },
        { "A2 WaveNet", wavenet (a2_test::a2_config (8)) },
        { "Linear, FFT", linear (10000, 2, 2, "fft") },
        { "Linear, direct", linear (3000, 3, 1, "direct") },
        { "LSTM", model_object ("LSTM", { { "num_layers", 2 }, { "input_size", 1 }, { "hidden_size", 24 } },
                                (size_t) nam::lstm::LSTM::weight_count (2, 1, 24, 1)) },
        { "container", container ({ linear (500, 1, 1, "auto"), convnet (3, { 1, 5000 }) }) },
    };
}

// What a model works out before allocating bounds what building and resetting it
// then allocate (all of it, freed or not), past the file's own weights.
TEST (MemoryBudget, FootprintCoversWhatBuildingAndResettingAllocate)
{
    for (const auto& [name, object] : sized_models())
    {
        for (int block : { 64, 4096 })
        {
            SCOPED_TRACE (name + ", blocks of " + std::to_string (block));
            // The counter is in place before building, so it sees every allocation made by
            // building and by reset, including ones already freed.
            zelk_test::AllocationCounter counter;
            auto model = nam::create_model_from_json (object);
            model->reset (48000.0, block);
            const long long allocated = counter.bytes();

            const auto footprint = model->get_memory_footprint();
            // The record's copies of the weights and small bookkeeping are not in the figure.
            const long long slack = 16 * (long long) object["weights"].size() + (1 << 20);
            // The figure is in floats, so it is multiplied by 4 to compare in bytes. A figure of
            // 1000000 floats allows 4000000 bytes plus the slack.
            EXPECT_LE (allocated, 4 * footprint.at (block) + slack) << "figure " << footprint.at (block) << " floats";
            // An estimate from above, but not a wild one.
            EXPECT_LE (4 * footprint.at (block), 4 * allocated + (4 << 20));
        }
    }
}

// Files of a few kilobytes whose buffers would take gigabytes: refused with the
// figure, before anything of that size exists.
TEST (MemoryBudget, HugeShapesAreRefusedBeforeAllocating)
{
    // Shapes whose buffers grow with the dilation or the channel count: a head dilation of 2^23,
    // and 512 channels with a dilation of 32768.
    json head_ring = { { "layers", { layer_array (16, 1 << 23, { 1 }) } }, { "head_scale", 1.0 } };
    json wide_ring = { { "layers", { layer_array (512, 1, { 32768 }) } }, { "head_scale", 1.0 } };
    // One tap, but 1024 input channels of history.
    json fir_history = linear (1, 1024, 1, "direct");

    struct Row
    {
        std::string name;
        json object;
        std::string what;
    };
    const std::vector<Row> rows = {
        { "ConvNet, 32 channels, dilation 524288", convnet (32, { 524288 }), "ConvNet" },
        { "ConvNet, 1024 channels, dilation 524288", convnet (1024, { 1, 524288 }), "ConvNet" },
        { "ConvNet, 1024 input channels", convnet (1, { 16384 }, 1024), "ConvNet" },
        { "WaveNet head dilation 2^23", wavenet (head_ring), "WaveNet" },
        { "WaveNet, 512 channels, dilation 32768", wavenet (wide_ring), "WaveNet" },
        { "Linear, 1024 input channels", fir_history, "Linear model" },
        { "container of models that pass one by one", container (std::vector<json> (5, convnet (64, { 1 }))),
          "Model file" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        zelk_test::AllocationCounter counter;
        const std::string error = error_of ([&] { nam::create_model_from_json (row.object); });
        // The message begins with the model kind, or "Model file" for the container, whose
        // submodels are added together.
        EXPECT_TRUE (starts_with (error, row.what + " needs ")) << error;
        // Building alone is checked at blocks of 4096 frames, before any reset.
        EXPECT_TRUE (ends_with (error, " for blocks of 4096 frames" + over_budget)) << error;
        // Staying under 64 MiB shows that the refusal came before any large buffer was allocated.
        EXPECT_LT (counter.bytes(), 64LL << 20);
    }

    // One of those ConvNets alone is within the budget.
    EXPECT_NE (nam::create_model_from_json (convnet (64, { 1 })), nullptr);
}

// The budget holds whatever block a model is reset with afterwards: a reset (or a
// direct set_max_buffer_size) whose block would take the model past it is refused
// and leaves the model as it was.
TEST (MemoryBudget, ResetWithALongerBlockCannotPassTheBudget)
{
    struct Row
    {
        json object;
        // Marks rows whose own set_max_buffer_size is expected to be refused as well.
        bool sizes_itself; // its set_max_buffer_size allocates
    };
    for (const auto& row : { Row { convnet (16, { 1, 2, 4 }), true }, Row { linear (20, 1, 1, "direct"), true },
                             Row { container ({ convnet (16, { 1, 2 }) }), false } })
    {
        auto model = nam::create_model_from_json (row.object);
        model->reset (48000.0, 4096);

        // 2^21 = 2097152 frames is refused after a reset at 4096 succeeded.
        const std::string error = error_of ([&] { model->reset (44100.0, 1 << 21); });
        EXPECT_TRUE (starts_with (error, "Model needs ")) << error;
        EXPECT_TRUE (ends_with (error, " for blocks of 2097152 frames" + over_budget)) << error;
        if (row.sizes_itself)
            EXPECT_TRUE (starts_with (error_of ([&] { model->set_max_buffer_size (1 << 21); }), "Model needs "));
        // The refused calls leave the block size and the sample rate from the earlier reset
        // unchanged.
        EXPECT_EQ (model->get_max_buffer_size(), 4096);
        EXPECT_EQ (model->get_sample_rate(), 48000.0);

        const auto x = random_values (4096, 3, 0.5f);
        const auto y = engine_test::run_blocks (*model, x, { 4096 });
        // The model still works at its old size: a full block gives a non-zero final frame.
        EXPECT_NE (y[4095], 0.0f);
    }
}

TEST (MemoryBudget, FigureArithmeticSaturatesInsteadOfWrapping)
{
    using nam::memory::Footprint;
    // From the checks below, at(b) is the fixed part plus the second member times b, and results
    // saturate at 2^62. Here 2^61 + 2^40 * 2^40 is capped at 2^62.
    const Footprint huge { int64_t { 1 } << 61, int64_t { 1 } << 40 };
    EXPECT_EQ (huge.at (int64_t { 1 } << 40), int64_t { 1 } << 62);
    EXPECT_EQ ((huge + huge).fixed, int64_t { 1 } << 62);
    // The conv1d figure for huge arguments saturates at the same cap instead of wrapping negative.
    EXPECT_EQ (nam::memory::conv1d (1024, 1024, 1 << 30, 1 << 30, 1).fixed, int64_t { 1 } << 62);
    // A negative frame count gives only the fixed part, 10, rather than 10 - 15.
    EXPECT_EQ (Footprint ({ 10, 3 }).at (-5), 10);

    // A figure exactly at the budget passes, so the limit is inclusive.
    EXPECT_NO_THROW (nam::memory::check ({ nam::memory::budget_floats, 0 }, 4096, "Model"));
    // budget - 4095 plus 1 per frame over 4096 frames is the budget + 1 = 67108865 floats. That is
    // only 4 bytes over 256 MiB, yet the message shows 257 MiB, so the MiB figure is rounded up.
    EXPECT_EQ (error_of ([] { nam::memory::check ({ nam::memory::budget_floats - 4095, 1 }, 4096, "LSTM"); }),
               "LSTM needs 67108865 floats (257 MiB) for blocks of 4096 frames" + over_budget);
}

} // namespace
