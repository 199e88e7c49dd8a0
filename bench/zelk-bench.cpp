// Real-time factors of the engine's models.
//
// Every benchmark writes its own ".nam" file with random weights (fixed seed),
// loads it through the engine's file reader, and runs it on blocks of 64 and
// 512 frames. The counter x_realtime is seconds of audio processed per second
// of CPU time at 48 kHz: 1 means just real time, 100 means a hundredth of a core.
//
// To add a model, append an entry to bench_models(): a name and a function that
// returns the whole model-file JSON (it may use random_weights()).

#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using nlohmann::json;

constexpr double sample_rate = 48000.0;

std::vector<float> random_weights (size_t count, unsigned seed, float amplitude)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> w (count);
    for (auto& x : w)
        x = dist (rng);
    return w;
}

json model_file (const std::string& architecture, const json& config, const std::vector<float>& weights)
{
    return { { "version", "0.5.4" }, { "architecture", architecture }, { "config", config }, { "weights", weights },
             { "sample_rate", sample_rate } };
}

// --- WaveNet ---------------------------------------------------------------

json wavenet_array (int input_size, int channels, int head_size, bool head_bias, bool gated)
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back (d);
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", dilations },   { "activation", "Tanh" },  { "gated", gated },       { "head_size", head_size },
             { "head_bias", head_bias } };
}

json wavenet_file (bool gated, unsigned seed)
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

// --- Linear ----------------------------------------------------------------

json linear_file (const std::string& implementation, int taps, unsigned seed)
{
    const json config = { { "receptive_field", taps }, { "bias", true }, { "implementation", implementation } };
    return model_file ("Linear", config, random_weights ((size_t) taps + 1, seed, 0.05f));
}

// --- The models ------------------------------------------------------------

struct BenchModel
{
    std::string name;
    std::function<json()> make_file;
};

std::vector<BenchModel> bench_models()
{
    return {
        { "WaveNet/standard", [] { return wavenet_file (false, 1); } },
        { "WaveNet/gated", [] { return wavenet_file (true, 2); } },
        { "Linear/direct_1024", [] { return linear_file ("direct", 1024, 3); } },
        { "Linear/fft_1024", [] { return linear_file ("fft", 1024, 4); } },
    };
}

std::filesystem::path write_file (const std::filesystem::path& dir, const BenchModel& m)
{
    std::string file_name = m.name;
    for (auto& c : file_name)
        if (c == '/')
            c = '_';
    const auto path = dir / (file_name + ".nam");
    std::ofstream out (path);
    out << m.make_file().dump();
    if (! out)
        throw std::runtime_error ("cannot write " + path.string());
    return path;
}

void run_model (benchmark::State& state, const std::filesystem::path& path)
{
    const int block = (int) state.range (0);
    std::unique_ptr<nam::DSP> model;
    try
    {
        model = nam::load_model_file (path);
    }
    catch (const std::exception& e)
    {
        state.SkipWithError (e.what());
        return;
    }
    model->reset (sample_rate, block);

    const auto input = random_weights ((size_t) block, 99, 0.5f);
    std::vector<std::vector<float>> in ((size_t) model->get_in_channels(), input);
    std::vector<std::vector<float>> out ((size_t) model->get_out_channels(), std::vector<float> ((size_t) block));
    std::vector<float*> in_ptrs, out_ptrs;
    for (auto& v : in)
        in_ptrs.push_back (v.data());
    for (auto& v : out)
        out_ptrs.push_back (v.data());

    for (auto _ : state)
    {
        model->process (in_ptrs.data(), out_ptrs.data(), block);
        benchmark::DoNotOptimize (out_ptrs[0][block - 1]);
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter ((double) block * (double) state.iterations() / sample_rate,
                                                       benchmark::Counter::kIsRate);
}

} // namespace

int main (int argc, char** argv)
{
    const auto dir = std::filesystem::temp_directory_path() / ("zelk-bench-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);

    for (const auto& m : bench_models())
    {
        const auto path = write_file (dir, m);
        benchmark::RegisterBenchmark (m.name.c_str(), [path] (benchmark::State& state) { run_model (state, path); })
            ->Arg (64)
            ->Arg (512);
    }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
    return 0;
}
