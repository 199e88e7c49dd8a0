// Runs the built zelk-render on WaveNet files this test writes and compares its
// output with the same model run in process.

#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "EngineTestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::json;

using engine_test::random_values;

// Parses the config at 48 kHz and asks WaveNet::count_weights for that shape's exact weight count.
// It then fills a model-file JSON with that many seeded random weights, scaled by 0.5, so loading
// passes the weight-count check.
json wavenet_file (const json& config, unsigned seed)
{
    const auto parsed = nam::wavenet::parse_wavenet_config (config, 48000.0);
    const auto count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays, parsed.with_head,
                                                             parsed.head, parsed.condition_dsp.get());
    return { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", config },
             { "weights", random_values ((size_t) count, seed, 0.5f) }, { "sample_rate", 48000 } };
}

// One layer-array entry with a one-row condition, kernel 3, Tanh and a head bias. Only the shape
// numbers vary between callers.
json entry (int input_size, int channels, std::vector<int> dilations, int head_size)
{
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", dilations }, { "activation", "Tanh" }, { "head_size", head_size }, { "head_bias", true } };
}

TEST (WaveNetRenderTest, ZelkRenderRunsWaveNetFiles)
{
    const engine_test::ScratchDir dir ("WaveNetRender");

    json gated = entry (1, 4, { 1, 2, 4 }, 2);
    gated["gating_mode"] = "gated";
    json blended = entry (4, 2, { 1, 8 }, 1);
    blended["gating_mode"] = "blended";
    blended["conv_post_film"] = json::object();
    // Both configs chain two arrays. The second array's input_size 4 equals the first array's
    // channels, and its channels 2 equal the first array's head_size. The second config adds gated
    // and blended layers and a post-stack head.
    const std::vector<json> configs {
        { { "layers", { entry (1, 4, { 1, 2, 4 }, 2), entry (4, 2, { 1, 8 }, 1) } }, { "head_scale", 0.02 } },
        { { "layers", { gated, blended } },
          { "head_scale", 1.0 },
          { "head", { { "channels", 3 }, { "out_channels", 1 }, { "kernel_sizes", { 3, 1 } }, { "activation", "ReLU" } } } },
    };

    // The input: 48 kHz float, 700 frames.
    const auto input = random_values (700, 7, 0.6f);
    ASSERT_TRUE (engine_test::write_mono_wav (dir / "in.wav", input));

    // The seed rises once per config, so each model gets its own file name and its own weights.
    unsigned seed = 1;
    for (const auto& config : configs)
    {
        const fs::path model_path = dir / ("model" + std::to_string (seed) + ".nam");
        std::ofstream (model_path) << wavenet_file (config, seed++).dump();

        // 37 does not divide 700, so the last block is partial. With 512, the 700 frames split as
        // 512 + 188.
        for (int block : { 37, 512 })
        {
            SCOPED_TRACE (model_path.filename().string() + " block " + std::to_string (block));
            const fs::path out_path = dir / "out.wav";
            ASSERT_TRUE (engine_test::render (model_path, dir / "in.wav", out_path, block))
                << engine_test::render_command (model_path, dir / "in.wav", out_path, block);

            const auto rendered = engine_test::read_mono_wav (out_path);
            ASSERT_EQ (rendered.size(), input.size());

            // The same file, warmed up and run the same way in this process.
            auto model = nam::load_model_file (model_path);
            // The in-process model is prepared with the same block size the renderer is given, so
            // both see the same block pattern.
            model->reset (48000.0, block);
            const auto expected = engine_test::run_blocks (*model, input, { block });
            double energy = 0.0;
            for (size_t t = 0; t < input.size(); ++t)
            {
                ASSERT_NEAR (rendered[t], expected[t], 1e-5) << "frame " << t;
                energy += (double) expected[t] * expected[t];
            }
            // The energy floor keeps the test from passing when both outputs are silent.
            EXPECT_GT (energy, 1e-4);
        }
    }
}

} // namespace
