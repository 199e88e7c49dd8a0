// Runs the built zelk-render on WaveNet files this test writes and compares its
// output with the same model run in process.

#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<float> random_values (size_t n, unsigned seed, float amplitude)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v (n);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

json wavenet_file (const json& config, unsigned seed)
{
    const auto parsed = nam::wavenet::parse_wavenet_config (config, 48000.0);
    const auto count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays, parsed.with_head,
                                                             parsed.head, parsed.condition_dsp.get());
    return { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", config },
             { "weights", random_values ((size_t) count, seed, 0.5f) }, { "sample_rate", 48000 } };
}

json entry (int input_size, int channels, std::vector<int> dilations, int head_size)
{
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", dilations }, { "activation", "Tanh" }, { "head_size", head_size }, { "head_bias", true } };
}

TEST (WaveNetRenderTest, ZelkRenderRunsWaveNetFiles)
{
    const fs::path dir = fs::path (ZELK_TEST_TMP_DIR) / "WaveNetRender";
    fs::remove_all (dir);
    fs::create_directories (dir);

    json gated = entry (1, 4, { 1, 2, 4 }, 2);
    gated["gating_mode"] = "gated";
    json blended = entry (4, 2, { 1, 8 }, 1);
    blended["gating_mode"] = "blended";
    blended["conv_post_film"] = json::object();
    const std::vector<json> configs {
        { { "layers", { entry (1, 4, { 1, 2, 4 }, 2), entry (4, 2, { 1, 8 }, 1) } }, { "head_scale", 0.02 } },
        { { "layers", { gated, blended } },
          { "head_scale", 1.0 },
          { "head", { { "channels", 3 }, { "out_channels", 1 }, { "kernel_sizes", { 3, 1 } }, { "activation", "ReLU" } } } },
    };

    // The input: 48 kHz float, 700 frames.
    const auto input = random_values (700, 7, 0.6f);
    {
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open ((dir / "in.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE (file, nullptr);
        sf_writef_float (file, input.data(), (sf_count_t) input.size());
        sf_close (file);
    }

    unsigned seed = 1;
    for (const auto& config : configs)
    {
        const fs::path model_path = dir / ("model" + std::to_string (seed) + ".nam");
        std::ofstream (model_path) << wavenet_file (config, seed++).dump();

        for (int block : { 37, 512 })
        {
            SCOPED_TRACE (model_path.filename().string() + " block " + std::to_string (block));
            const fs::path out_path = dir / "out.wav";
            const std::string command = std::string (ZELK_BUILD_DIR) + "/tools/zelk-render --block " + std::to_string (block)
                                        + " '" + model_path.string() + "' '" + (dir / "in.wav").string() + "' '"
                                        + out_path.string() + "'";
            const int status = std::system (command.c_str());
            ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << command;

            SF_INFO info {};
            SNDFILE* file = sf_open (out_path.c_str(), SFM_READ, &info);
            ASSERT_NE (file, nullptr);
            std::vector<float> rendered ((size_t) info.frames);
            sf_readf_float (file, rendered.data(), info.frames);
            sf_close (file);
            ASSERT_EQ (rendered.size(), input.size());

            // The same file, warmed up and run the same way in this process.
            auto model = nam::load_model_file (model_path);
            model->reset (48000.0, block);
            std::vector<float> in = input, expected (input.size());
            for (size_t pos = 0; pos < in.size(); pos += (size_t) block)
            {
                float* ip = in.data() + pos;
                float* op = expected.data() + pos;
                model->process (&ip, &op, (int) std::min<size_t> ((size_t) block, in.size() - pos));
            }
            double energy = 0.0;
            for (size_t t = 0; t < input.size(); ++t)
            {
                ASSERT_NEAR (rendered[t], expected[t], 1e-5) << "frame " << t;
                energy += (double) expected[t] * expected[t];
            }
            EXPECT_GT (energy, 1e-4);
        }
    }
    fs::remove_all (dir);
}

} // namespace
