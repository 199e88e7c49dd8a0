// Writes the fuzzer's seed files: one small valid model file for each
// architecture and each of its main variants, so that mutations start from
// files that reach deep into every parser and model. Each file is loaded back
// through the engine, reset and run before the program succeeds, so a seed
// that stopped being valid fails here rather than silently starving the fuzzer.
//
//     zelk-fuzz-seeds OUT_DIR

#include "engine/A2FastModel.h"
#include "engine/A2Shape.h"
#include "engine/Container.h"
#include "engine/LSTM.h"
#include "engine/ModelFile.h"
#include "engine/SlimmableWavenet.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

using nlohmann::json;

// Both the reset here and each seed's "sample_rate" field use this rate, so a model is run at the
// rate its file states.
constexpr double sample_rate = 48000.0;

// Small weights with short decimal forms keep the files (and the fuzzer's
// inputs) small: multiples of 1/16 in [-1/4, 1/4].
json weights (long long count)
{
    // A count of zero or less gives an empty array. Otherwise (i * 7) % 9 cycles through 0..8, so
    // the numerators run from -4 to 4: i = 0 gives -0.25, i = 1 gives 3/16 = 0.1875, and i = 2
    // gives 14 % 9 - 4 = 1, which is 0.0625.
    json w = json::array();
    for (long long i = 0; i < count; ++i)
        w.push_back (static_cast<double> ((i * 7) % 9 - 4) / 16.0);
    return w;
}

// Puts the five top-level fields of a model file together. Seeds that need the newer keys pass a
// later version.
json model (const std::string& architecture, const json& config, json w, const char* version = "0.5.4")
{
    return { { "version", version }, { "architecture", architecture }, { "config", config }, { "weights", std::move (w) },
             { "sample_rate", sample_rate } };
}

json linear (int taps, const char* implementation)
{
    // Takes one weight per tap plus one for the bias. For example, linear (8, "direct") writes 9
    // weights.
    return model ("Linear", { { "receptive_field", taps }, { "bias", true }, { "implementation", implementation } },
                  weights (taps + 1));
}

json lstm (int layers, int hidden)
{
    // The weight count comes from the engine's own LSTM::weight_count, so the file keeps pace with
    // the engine's layout instead of repeating its formula here.
    return model ("LSTM", { { "num_layers", layers }, { "input_size", 1 }, { "hidden_size", hidden } },
                  weights (nam::lstm::LSTM::weight_count (layers, 1, hidden, 1)));
}

// Per block a kernel-2 convolution then its bias, or the normalisation's mean,
// variance, weight, bias and eps; last the 1x1 head.
json convnet (int channels, const std::vector<int>& dilations, bool batchnorm, const json& activation)
{
    // Starts with the head's channels + 1 weights. For convnet (2, {1, 2}, false): 3, then block
    // one (in = 1) adds 2*2*1 + 2 = 6, and block two (in = 2) adds 2*2*2 + 2 = 10, for 19 in all.
    long long count = channels + 1;
    int in = 1;
    // The loop's step sets in to channels, so only the first block reads the single input channel.
    for (size_t i = 0; i < dilations.size(); ++i, in = channels)
        count += 2LL * channels * in + (batchnorm ? 4LL * channels + 1 : channels);
    json w = weights (count);
    // Every weight is shifted, not only the variances and eps, so all of them land in [0.0625,
    // 0.3125].
    if (batchnorm) // variances and eps must stay positive
        for (auto& x : w)
            x = std::abs (x.get<double>()) + 0.0625;
    return model ("ConvNet", { { "channels", channels }, { "dilations", dilations }, { "batchnorm", batchnorm },
                               { "activation", activation } },
                  std::move (w));
}

// One layer array in the newer form (head object, explicit 1x1 settings).
json array (int input_size, int condition_size, int channels, int head_size, const std::vector<int>& dilations)
{
    // The bottleneck is always equal to the channels and the kernel is fixed at 2. Callers
    // override or erase keys afterwards for the variants they need.
    return { { "input_size", input_size },
             { "condition_size", condition_size },
             { "channels", channels },
             { "bottleneck", channels },
             { "kernel_size", 2 },
             { "dilations", dilations },
             { "activation", "Tanh" },
             { "layer1x1", { { "active", true }, { "groups", 1 } } },
             { "head", { { "out_channels", head_size }, { "kernel_size", 1 }, { "bias", true } } } };
}

// A WaveNet file with as many weights as its configuration takes. Slimming
// does not change the count, so it is left out while counting.
json wavenet (const json& config, const char* version = "0.5.4")
{
    // The copy is what gets counted; the file keeps the original config, slimmable settings
    // included.
    json plain = config;
    for (auto& a : plain["layers"])
        a.erase ("slimmable");
    // Uses the engine's own parser and count_weights, so a change in how the engine lays out
    // weights changes the seed with it. A config the parser refuses throws, and main reports that
    // as "cannot make the seeds".
    const auto c = nam::wavenet::parse_wavenet_config (plain, sample_rate);
    const long long count =
        nam::wavenet::WaveNet::count_weights (c.in_channels, c.layer_arrays, c.with_head, c.head, c.condition_dsp.get());
    return model ("WaveNet", config, weights (count), version);
}

json wavenet_plain()
{
    // The older array form: "head_size" and "head_bias".
    const json legacy = { { "input_size", 1 },       { "condition_size", 1 }, { "channels", 3 },
                          { "kernel_size", 3 },      { "dilations", { 1, 2, 4 } }, { "activation", "Tanh" },
                          { "gated", false },        { "head_size", 1 },      { "head_bias", false } };
    // Uses the default version "0.5.4", which goes with the older array keys.
    return wavenet ({ { "layers", { legacy } }, { "head_scale", 0.5 } });
}

json wavenet_gated()
{
    // The second array's input_size of 3 matches the first array's 3 channels.
    json first = array (1, 1, 3, 2, { 1, 2 });
    first["gated"] = true;
    json second = array (3, 1, 2, 1, { 1, 4 });
    // Gives one entry per dilation of the second array (two), mixing plain names with objects that
    // carry settings.
    second["gating_mode"] = { "blended", "gated" };
    second["secondary_activation"] = { "Hardtanh", { { "type", "LeakyHardtanh" }, { "min_val", -0.5 } } };
    second["activation"] = { { { "type", "PReLU" }, { "negative_slopes", { 0.1, 0.2 } } },
                             { { "type", "LeakyReLU" }, { "negative_slope", 0.05 } } };
    // The only seed here whose WaveNet file is written as version "0.7.0".
    return wavenet ({ { "layers", { first, second } }, { "head_scale", 0.25 } }, "0.7.0");
}

// Two arrays, a post-stack head, FiLM hooks, a head 1x1 and grouped convolutions.
json wavenet_head()
{
    // These 4 channels are split by groups_input = 2 and by head1x1 groups = 2.
    json first = array (1, 1, 4, 2, { 1, 3 });
    first["groups_input"] = 2;
    first["head1x1"] = { { "active", true }, { "out_channels", 2 }, { "groups", 2 } };
    first["head"] = { { "out_channels", 2 }, { "kernel_size", 2 }, { "bias", false }, { "head_dilation", 2 } };
    first["conv_post_film"] = { { "active", true }, { "shift", false } };
    first["activation_pre_film"] = json::object();
    first["layer1x1_post_film"] = { { "shift", true } };
    // An input_size of 4 matches the first array's 4 channels.
    json second = array (4, 1, 2, 2, { 2 });
    second["kernel_sizes"] = { 3 };
    // Erased so that only the plural kernel_sizes form stays in this array.
    second.erase ("kernel_size");
    second["activation"] = "SiLU";
    const json head = { { "channels", 2 }, { "out_channels", 1 }, { "kernel_sizes", { 2, 1 } }, { "activation", "ReLU" } };
    return wavenet ({ { "layers", { first, second } }, { "head", head }, { "head_scale", 1.0 } });
}

json wavenet_condition()
{
    // Builds a whole LSTM model file and nests it under "condition_dsp".
    json condition = lstm (1, 2);
    condition["config"]["out_channels"] = 2;
    // The weights are counted again because raising out_channels to 2 changes the LSTM's count.
    condition["weights"] = weights (nam::lstm::LSTM::weight_count (1, 1, 2, 2));
    // The array's condition_size of 2 matches the condition model's 2 out channels.
    return wavenet ({ { "condition_dsp", condition },
                      { "layers", { array (1, 2, 2, 1, { 1, 2 }) } },
                      { "head_scale", 0.5 } });
}

json wavenet_slimmable()
{
    json first = array (1, 1, 4, 3, { 1, 2 });
    // The allowed widths 2 and 4 end at this array's 4 channels. The second array gives no kwargs.
    first["slimmable"] = { { "method", "slice_channels_uniform" }, { "kwargs", { { "allowed_channels", { 2, 4 } } } } };
    json second = array (4, 1, 3, 1, { 1 });
    second["slimmable"] = { { "method", "slice_channels_uniform" } };
    return wavenet ({ { "layers", { first, second } }, { "head_scale", 0.5 } });
}

// The layer count, kernel sizes, dilations and head taps all come from the engine's A2 constants.
// With 3 channels, the file is meant to build the A2FastModel<3> that seeds() expects.
json wavenet_a2()
{
    using namespace nam::wavenet::a2_fast;
    json activations = json::array();
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
        activations.push_back ({ { "type", "LeakyReLU" }, { "negative_slope", 0.01 } });
    const json layer = { { "input_size", 1 },
                         { "condition_size", 1 },
                         { "channels", 3 },
                         { "bottleneck", 3 },
                         { "kernel_sizes", A2_KERNEL_SIZES },
                         { "dilations", A2_DILATIONS },
                         { "activation", activations },
                         { "layer1x1", { { "active", true }, { "groups", 1 } } },
                         { "head", { { "out_channels", 1 }, { "kernel_size", A2_HEAD_TAPS }, { "bias", true } } } };
    return wavenet ({ { "layers", { layer } }, { "head_scale", 0.02 } });
}

json container()
{
    // Each submodel is a whole model file, nested with its max_value of 0.5 or 1.0.
    const json config = { { "submodels",
                            { { { "max_value", 0.5 }, { "model", linear (4, "direct") } },
                              { { "max_value", 1.0 }, { "model", wavenet_plain() } } } } };
    // The container's own weights stay empty because each submodel carries its own.
    return model ("SlimmableContainer", config, json::array());
}

template <class Model>
bool is (const nam::DSP& m)
{
    // Takes a pointer so that a mismatch gives null instead of throwing std::bad_cast.
    return dynamic_cast<const Model*> (&m) != nullptr;
}

bool any_model (const nam::DSP&)
{
    return true;
}

struct Seed
{
    std::string name;
    json file;
    // Seeds listed with only a name and a file accept whatever model loads. Only three seeds name
    // the class they must build.
    std::function<bool (const nam::DSP&)> builds_expected_model = any_model;
};

std::vector<Seed> seeds()
{
    json stereo = linear (3, "direct");
    stereo["config"]["in_channels"] = 2;
    stereo["config"]["out_channels"] = 2;
    stereo["weights"] = weights (2 * 2 * 3 + 2);
    // Two LSTM layers with metadata, marked with the later version "0.7.1".
    json with_metadata = lstm (2, 3);
    with_metadata["metadata"] = { { "loudness", -20.5 }, { "input_level_dbu", 12.0 }, { "output_level_dbu", 8.0 } };
    with_metadata["version"] = "0.7.1";

    // Each name becomes the file name "<name>.nam" in the output directory.
    return {
        { "linear-direct", linear (8, "direct") },
        { "linear-fft", linear (48, "partitioned_fft") },
        { "lstm", lstm (1, 4) },
        { "lstm-two-layers-metadata", with_metadata },
        { "convnet", convnet (2, { 1, 2 }, false, "Tanh") },
        { "convnet-batchnorm", convnet (3, { 1, 2, 4 }, true, { { "type", "LeakyReLU" }, { "negative_slope", 0.1 } }) },
        { "wavenet-plain", wavenet_plain() },
        { "wavenet-gated", wavenet_gated() },
        { "wavenet-head", wavenet_head() },
        { "wavenet-condition", wavenet_condition() },
        { "wavenet-slimmable", wavenet_slimmable(), is<nam::slimmable_wavenet::SlimmableWavenet> },
        { "wavenet-a2", wavenet_a2(), is<nam::wavenet::a2_fast::A2FastModel<3>> },
        { "container", container(), is<nam::container::ContainerModel> },
    };
}

// Loads a seed as the fuzzer would and runs one block; throws when it is not a
// working model of the intended kind.
void check (const std::filesystem::path& path, const Seed& seed)
{
    // Builds with warm-up off, as the fuzzer's load does. Any exception from loading or running
    // reaches main's handler.
    auto m = nam::load_model_file (path, false);
    if (! seed.builds_expected_model (*m))
        throw std::runtime_error ("built another kind of model");
    // Uses the fuzzer's 64-frame block. The input is a constant 0.1 on every channel, and the
    // output is not inspected.
    m->reset (sample_rate, 64);
    std::vector<std::vector<float>> in ((size_t) m->get_in_channels(), std::vector<float> (64, 0.1f));
    std::vector<std::vector<float>> out ((size_t) m->get_out_channels(), std::vector<float> (64));
    std::vector<float*> ip, op;
    for (auto& c : in)
        ip.push_back (c.data());
    for (auto& c : out)
        op.push_back (c.data());
    m->process (ip.data(), op.data(), 64);
}

} // namespace

int main (int argc, char** argv)
{
    // Usage errors return 2, which keeps them apart from the 1 for seeds that fail.
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: zelk-fuzz-seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories (dir);
    int failures = 0;
    std::vector<Seed> files;
    // Building the seeds runs the engine's config parser, which can throw before any file is
    // written.
    try
    {
        files = seeds();
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "cannot make the seeds: %s\n", e.what());
        return 1;
    }
    for (const auto& seed : files)
    {
        const auto path = dir / (seed.name + ".nam");
        {
            std::ofstream out (path);
            out << seed.file.dump();
        }
        // A failing seed is counted and the loop goes on, so one run reports every seed that does
        // not load.
        try
        {
            check (path, seed);
        }
        catch (const std::exception& e)
        {
            std::fprintf (stderr, "%s does not load: %s\n", path.c_str(), e.what());
            ++failures;
        }
    }
    // The program succeeds only when every seed was written and loaded.
    return failures == 0 ? 0 : 1;
}
