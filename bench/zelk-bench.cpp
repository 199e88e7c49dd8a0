// Real-time factors of the engine's models.
//
// Every benchmark writes its own ".nam" file with random weights (fixed seed),
// loads it through the engine's file reader, and runs it on blocks of 64 and
// 512 frames. The counter x_realtime is seconds of audio processed per second
// of CPU time at 48 kHz: 1 means just real time, 100 means a hundredth of a core.
//
// To add a model, append an entry to bench_models(): a name and a function that
// returns the whole model-file JSON (it may use random_weights()).

#include "bench/BenchFiles.h"
#include "engine/A2FastModel.h"
#include "engine/A2Shape.h"
#include "engine/CpuFeatures.h"
#include "engine/LSTM.h"
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <benchmark/benchmark.h>
#include <cstring>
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

using bench_files::model_file;
using bench_files::random_weights;
using bench_files::sample_rate;
using bench_files::wavenet_file;

// --- Linear ----------------------------------------------------------------

json linear_file (const std::string& implementation, int taps, unsigned seed)
{
    const json config = { { "receptive_field", taps }, { "bias", true }, { "implementation", implementation } };
    return model_file ("Linear", config, random_weights ((size_t) taps + 1, seed, 0.05f));
}

// --- A2 --------------------------------------------------------------------
//
// The fixed A2 shape runs on its fast model; the same file without "bottleneck"
// no longer matches the shape and runs on the generic WaveNet, with the same weights.

json a2_file (int channels, bool generic, unsigned seed)
{
    using namespace nam::wavenet::a2_fast;
    json activations = json::array();
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
        activations.push_back ({ { "type", "LeakyReLU" }, { "negative_slope", 0.01 } });
    json layer = { { "input_size", 1 },
                   { "condition_size", 1 },
                   { "channels", channels },
                   { "bottleneck", channels },
                   { "kernel_sizes", A2_KERNEL_SIZES },
                   { "dilations", A2_DILATIONS },
                   { "activation", activations },
                   { "layer1x1", { { "active", true }, { "groups", 1 } } },
                   { "head", { { "out_channels", 1 }, { "kernel_size", A2_HEAD_TAPS }, { "bias", true } } } };
    if (generic)
        layer.erase ("bottleneck");
    const json config = { { "layers", json::array ({ layer }) }, { "head_scale", 0.02 } };
    const size_t count = channels == 3 ? 1871 : 12146;
    auto weights = random_weights (count, seed, 0.2f);
    weights.back() = 0.02f;
    return model_file ("WaveNet", config, weights);
}

/** Multiply-adds per sample of an A2 model: rechannel, per layer the dilated
    convolution, the mix-in and the residual 1x1, then the 16-tap head. */
double a2_macs_per_sample (int channels)
{
    using namespace nam::wavenet::a2_fast;
    double macs = channels;
    for (int k : A2_KERNEL_SIZES)
        macs += (double) k * channels * channels + channels + (double) channels * channels;
    return macs + (double) A2_HEAD_TAPS * channels;
}

// --- ConvNet and container -------------------------------------------------

json convnet_config (int channels, bool batchnorm)
{
    std::vector<int> dilations;
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back (d);
    return { { "channels", channels }, { "dilations", dilations }, { "batchnorm", batchnorm }, { "activation", "Tanh" } };
}

// Weights in the file's order: per block the kernel-2 convolution, then its bias
// or the normalisation's mean, variance (kept positive), weight, bias and eps;
// last the 1x1 head.
json convnet_file (int channels, bool batchnorm, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.2f, 0.2f);
    std::vector<float> w;
    auto add = [&] (int n, float offset) {
        for (int i = 0; i < n; ++i)
            w.push_back (offset + dist (rng));
    };
    int in = 1;
    for (int d = 1; d <= 512; d *= 2)
    {
        add (2 * channels * in, 0.0f);
        if (batchnorm)
        {
            add (channels, 0.0f);
            add (channels, 1.0f);
            add (channels, 1.0f);
            add (channels, 0.0f);
            w.push_back (1e-5f);
        }
        else
            add (channels, 0.0f);
        in = channels;
    }
    add (channels + 1, 0.0f);
    return model_file ("ConvNet", convnet_config (channels, batchnorm), w);
}

// A container whose last submodel (the one that plays) is the ConvNet above.
json container_file (unsigned seed)
{
    const json small = linear_file ("direct", 32, seed);
    const json large = convnet_file (16, true, seed + 1);
    const json config = { { "submodels", { { { "max_value", 0.5 }, { "model", small } }, { { "max_value", 1.0 }, { "model", large } } } } };
    return model_file ("SlimmableContainer", config, {});
}

// --- LSTM ------------------------------------------------------------------

json lstm_file (int layers, int hidden, unsigned seed)
{
    const json config = { { "num_layers", layers }, { "input_size", 1 }, { "hidden_size", hidden } };
    const auto count = nam::lstm::LSTM::weight_count (layers, 1, hidden, 1);
    return model_file ("LSTM", config, random_weights ((size_t) count, seed, 0.2f));
}

// --- The models ------------------------------------------------------------

struct BenchModel
{
    std::string name;
    std::function<json()> make_file;
    double macs_per_sample = 0.0;  // when known, reported as a multiply-add rate
    bool baseline_kernels = false;  // an A2 fast model without its AVX2/FMA kernels
};

std::vector<BenchModel> bench_models()
{
    return {
        { "WaveNet/standard", [] { return wavenet_file (false, 1); } },
        { "WaveNet/gated", [] { return wavenet_file (true, 2); } },
        { "Linear/direct_1024", [] { return linear_file ("direct", 1024, 3); } },
        { "Linear/fft_1024", [] { return linear_file ("fft", 1024, 4); } },
        { "WaveNet/a2_3_fast", [] { return a2_file (3, false, 5); }, a2_macs_per_sample (3) },
        { "WaveNet/a2_3_fast_baseline", [] { return a2_file (3, false, 5); }, a2_macs_per_sample (3), true },
        { "WaveNet/a2_3_generic", [] { return a2_file (3, true, 5); }, a2_macs_per_sample (3) },
        { "WaveNet/a2_8_fast", [] { return a2_file (8, false, 6); }, a2_macs_per_sample (8) },
        { "WaveNet/a2_8_fast_baseline", [] { return a2_file (8, false, 6); }, a2_macs_per_sample (8), true },
        { "WaveNet/a2_8_generic", [] { return a2_file (8, true, 6); }, a2_macs_per_sample (8) },
        { "ConvNet/16_batchnorm", [] { return convnet_file (16, true, 7); } },
        { "ConvNet/16", [] { return convnet_file (16, false, 8); } },
        { "Container/convnet_16_batchnorm", [] { return container_file (9); } },
        { "LSTM/1x24", [] { return lstm_file (1, 24, 10); } },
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

void run_model (benchmark::State& state, const std::filesystem::path& path, double macs_per_sample,
                bool baseline_kernels, bool engine_baseline, double weights_per_sample)
{
    const int block = (int) state.range (0);
    // The engine's baseline kernels for the whole run: models choose when built and
    // sized, the activations on every call.
    nam::cpu::set_wide_kernels_allowed (! engine_baseline);
    struct Restore
    {
        ~Restore() { nam::cpu::set_wide_kernels_allowed (true); }
    } restore;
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
    if (baseline_kernels)
    {
        using namespace nam::wavenet::a2_fast;
        if (auto* a2 = dynamic_cast<A2FastModel<3>*> (model.get()))
            a2->set_wide_kernels (false);
        else if (auto* a2 = dynamic_cast<A2FastModel<8>*> (model.get()))
            a2->set_wide_kernels (false);
        else
        {
            state.SkipWithError ("not an A2 fast model");
            return;
        }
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
    // One multiply-add per weight and sample: what the products of these models cost.
    if (weights_per_sample > 0.0)
        state.counters["W_per_s"] = benchmark::Counter (weights_per_sample * (double) block * (double) state.iterations(),
                                                        benchmark::Counter::kIsRate);
    if (macs_per_sample > 0.0)
        state.counters["MAC_per_s"] = benchmark::Counter (macs_per_sample * (double) block * (double) state.iterations(),
                                                          benchmark::Counter::kIsRate);
}

// --- The core's own limit ----------------------------------------------------
//
// Independent multiply-add chains on float vectors, long enough to hide the
// latency: the multiply-adds per second one core sustains. Peak/baseline uses the
// instruction set the engine is built for; Peak/avx2_fma the widest fused form
// this processor offers to a build that asks for it.

template <int Width>
struct FloatVectorOf;
template <>
struct FloatVectorOf<4>
{
    typedef float type __attribute__ ((vector_size (16)));
};
template <>
struct FloatVectorOf<8>
{
    typedef float type __attribute__ ((vector_size (32)));
};
template <int Width>
using FloatVector = typename FloatVectorOf<Width>::type;

#pragma GCC diagnostic ignored "-Wpsabi"

template <int Width, int Chains>
__attribute__ ((always_inline)) inline float multiply_add_chains (long rounds)
{
    FloatVector<Width> acc[Chains];
    FloatVector<Width> m, c;
    for (int i = 0; i < Width; ++i)
    {
        m[i] = 0.999999f;
        c[i] = 1e-7f;
    }
    for (int k = 0; k < Chains; ++k)
        for (int i = 0; i < Width; ++i)
            acc[k][i] = (float) (k + i);
    for (long r = 0; r < rounds; ++r)
    {
#pragma GCC unroll 16
        for (int k = 0; k < Chains; ++k)
            acc[k] = acc[k] * m + c;
        __asm__ volatile ("" : "+x"(m));  // keeps the loop from being folded
    }
    float sum = 0.0f;
    for (int k = 0; k < Chains; ++k)
        for (int i = 0; i < Width; ++i)
            sum += acc[k][i];
    return sum;
}

float baseline_chains (long rounds)
{
    return multiply_add_chains<4, 12> (rounds);
}

__attribute__ ((target ("avx2,fma"))) float avx2_fma_chains (long rounds)
{
    return multiply_add_chains<8, 12> (rounds);
}

// --- Loading ----------------------------------------------------------------
//
// Reading, checking and building a model from its file, as a model slot does
// before it resets the model: what a user waits for after picking a file.

void run_load (benchmark::State& state, const std::filesystem::path& path)
{
    for (auto _ : state)
    {
        auto model = nam::load_model_file (path);
        benchmark::DoNotOptimize (model.get());
    }
}

void run_peak (benchmark::State& state, float (*chains) (long), double macs_per_round)
{
    constexpr long rounds = 1 << 20;
    for (auto _ : state)
        benchmark::DoNotOptimize (chains (rounds));
    state.counters["MAC_per_s"] = benchmark::Counter (macs_per_round * rounds * (double) state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

} // namespace

int main (int argc, char** argv)
{
    // --with_baseline: every model once more as "<name>@baseline", on the engine's
    // baseline kernels (no AVX2/FMA), in the same run.
    bool with_baseline = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--with_baseline") == 0)
        {
            with_baseline = true;
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }

    const auto dir = std::filesystem::temp_directory_path() / ("zelk-bench-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);

    for (const auto& m : bench_models())
    {
        const auto path = write_file (dir, m);
        const double macs = m.macs_per_sample;
        const bool baseline = m.baseline_kernels;
        double weights = 0.0;
        {
            std::ifstream in (path);
            const json file = json::parse (in);
            if (file.contains ("weights"))
                weights = (double) file["weights"].size();
        }
        for (bool engine_baseline : { false, true })
        {
            if (engine_baseline && (! with_baseline || baseline))
                continue;
            const std::string name = m.name + (engine_baseline ? "@baseline" : "");
            benchmark::RegisterBenchmark (name.c_str(), [path, macs, baseline, engine_baseline, weights] (benchmark::State& state) {
                run_model (state, path, macs, baseline, engine_baseline, weights);
            })
                ->Arg (64)
                ->Arg (512);
        }
        if (m.name == "WaveNet/standard")
            benchmark::RegisterBenchmark ("Load/WaveNet_standard", [path] (benchmark::State& state) { run_load (state, path); })
                ->Unit (benchmark::kMicrosecond);
    }

    benchmark::RegisterBenchmark ("Peak/baseline", [] (benchmark::State& state) { run_peak (state, baseline_chains, 4 * 12); });
    if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
        benchmark::RegisterBenchmark ("Peak/avx2_fma",
                                      [] (benchmark::State& state) { run_peak (state, avx2_fma_chains, 8 * 12); });

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
    return 0;
}
