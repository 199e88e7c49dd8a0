/*
 * Tests a WaveNet whose layer arrays can run with fewer channels, chosen by a slimming value
 * between 0 and 1. Configurations pass through the WaveNet entry of the config parser registry,
 * which returns the slimmable config when a layer array carries a "slimmable" entry. Results are
 * compared against the generic WaveNet built from the same config with that key removed.
 * set_slimming_value only stages a choice, and the next process call installs it, so most tests
 * process a block before reading get_active_channels. weight_count sizes every weight vector from
 * the plain config, because the tests build the slimmable model from the full model's weights.
 */
#include "engine/ModelConfig.h"
#include "engine/ModelFile.h"
#include "engine/SlimmableWavenet.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "A2TestModels.h"
#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nam::slimmable_wavenet::SlimmableWavenet;
using nlohmann::json;

// With no kwargs, a 16-channel array offers every count from 1 to 16, as BreakpointsAndChoices
// shows.
const json uniform = { { "method", "slice_channels_uniform" } };

// The list's order and values are passed through unchecked, so the construction tests can feed it
// repeated, descending and empty lists.
json allowed (std::vector<int> list)
{
    return { { "method", "slice_channels_uniform" }, { "kwargs", { { "allowed_channels", list } } } };
}

// Bottleneck always equals channels, and every layer has kernel size 2 and a condition input of
// size 1; head_size sets the head's out_channels.
json array (int input_size, int channels, int head_size, std::vector<int> dilations = { 1, 2 })
{
    return { { "input_size", input_size },
             { "condition_size", 1 },
             { "channels", channels },
             { "bottleneck", channels },
             { "kernel_size", 2 },
             { "dilations", dilations },
             { "activation", "Tanh" },
             { "layer1x1", { { "active", true }, { "groups", 1 } } },
             { "head", { { "out_channels", head_size }, { "kernel_size", 1 }, { "bias", true } } } };
}

/** Two arrays, 4 then 3 channels; the first may slim. */
json two_arrays (const json& slimmable = uniform)
{
    // The first array takes 1 input, has 4 channels and a head of 3; the second takes 4 inputs,
    // matching the first array's channels.
    json first = array (1, 4, 3);
    first["slimmable"] = slimmable;
    return { { "layers", { first, array (4, 3, 1) } }, { "head_scale", 0.5 } };
}

// Removes every "slimmable" key so the plain WaveNet parser accepts the config, then counts the
// full model's weights, which is the length the slimmable build expects.
size_t weight_count (const json& config)
{
    json plain = config;
    for (auto& a : plain["layers"])
        a.erase ("slimmable");
    auto c = nam::wavenet::parse_wavenet_config (plain, 48000.0);
    return (size_t) nam::wavenet::WaveNet::count_weights (c.in_channels, c.layer_arrays, c.with_head, c.head,
                                                          c.condition_dsp.get());
}

using engine_test::random_values;

// Goes through the registry rather than a direct constructor so the routing between slimmable and
// generic configs is exercised; both parse and create use 48000 Hz.
std::unique_ptr<nam::DSP> build (const json& config, std::vector<float> weights)
{
    return nam::config_parser_registry().parse_config ("WaveNet", config, 48000.0)->create (std::move (weights), 48000.0);
}

// A reference dynamic_cast throws std::bad_cast when the built model is not slimmable, which fails
// the test instead of dereferencing null.
SlimmableWavenet& slim (nam::DSP& model)
{
    return dynamic_cast<SlimmableWavenet&> (model);
}

using engine_test::error_of;

// Copies x because process takes non-const channel pointers; one input and one output channel,
// processed as a single block of x.size() frames.
std::vector<float> run (nam::DSP& model, const std::vector<float>& x)
{
    std::vector<float> in = x, out (x.size());
    float* ip = in.data();
    float* op = out.data();
    model.process (&ip, &op, (int) x.size());
    return out;
}

TEST (SlimmableWavenet, EntryRoutesSlimmableConfigurationsFirst)
{
    auto parse = [] (const json& c) { return nam::config_parser_registry().parse_config ("WaveNet", c, 48000.0); };
    EXPECT_NE (dynamic_cast<nam::slimmable_wavenet::SlimmableWavenetConfig*> (parse (two_arrays()).get()), nullptr);

    // Even of the shape the fast model runs: slimmable comes first.
    json a2 = a2_test::a2_config (8);
    a2["layers"][0]["slimmable"] = uniform;
    EXPECT_NE (dynamic_cast<nam::slimmable_wavenet::SlimmableWavenetConfig*> (parse (a2).get()), nullptr);

    // An empty method is passed over; any other method fails before the shape is looked at.
    EXPECT_NE (dynamic_cast<nam::wavenet::WaveNetConfig*> (parse (two_arrays ({ { "method", "" } })).get()), nullptr);
    EXPECT_EQ (error_of ([&] { parse (two_arrays ({ { "method", "prune" } })); }),
               "SlimmableWavenet: unsupported slimmable method 'prune'");
    json broken = two_arrays ({ { "method", "prune" } });
    broken["layers"][1]["channels"] = "three";
    EXPECT_EQ (error_of ([&] { parse (broken); }), "SlimmableWavenet: unsupported slimmable method 'prune'");

    // A slimmable array with an empty method is refused once the model is built.
    json mixed = two_arrays ({ { "method", "" } });
    mixed["layers"][1]["slimmable"] = uniform;
    // With an empty method, routing sends the config to the generic parser, yet the build step
    // still rejects the second array's "slimmable" entry.
    EXPECT_EQ (error_of ([&] { build (mixed, std::vector<float> (weight_count (mixed), 0.1f)); }),
               "SlimmableWavenet: unsupported slimmable method ''");
}

TEST (SlimmableWavenet, FullSizeIsTheGenericWaveNet)
{
    const json config = two_arrays();
    const auto weights = random_values (weight_count (config), 3, 0.4f);
    json plain = config;
    plain["layers"][0].erase ("slimmable");

    auto model = build (config, weights);
    auto generic = nam::wavenet::parse_wavenet_config (plain, 48000.0).create (weights, 48000.0);
    // Before any slimming value is set, both arrays play at full size: 4 and 3 channels.
    EXPECT_EQ (slim (*model).get_active_channels(), (std::vector<int> { 4, 3 }));
    model->reset (48000.0, 256);
    generic->reset (48000.0, 256);
    const auto x = random_values (256, 4, 0.5f);
    EXPECT_EQ (run (*model, x), run (*generic, x));

    // The same WaveNet nested under "model": only the nested settings are read (the top
    // level only has to name the slimmable array).
    json nested = config;
    nested["model"] = config;
    // The corruption touches only the top level; if the top-level channels were read, the build
    // would fail.
    nested["layers"][1]["channels"] = "three";
    auto from_nested = build (nested, weights);
    from_nested->reset (48000.0, 256);
    auto generic_again = nam::wavenet::parse_wavenet_config (plain, 48000.0).create (weights, 48000.0);
    generic_again->reset (48000.0, 256);
    EXPECT_EQ (run (*from_nested, x), run (*generic_again, x));
}

TEST (SlimmableWavenet, BreakpointsAndChoices)
{
    json sixteen = { { "layers", { array (1, 16, 1, { 1 }) } }, { "head_scale", 1.0 } };
    sixteen["layers"][0]["slimmable"] = uniform;
    auto model = build (sixteen, random_values (weight_count (sixteen), 1, 0.2f));
    std::vector<double> expected;
    // Sixteen uniform choices produce the 15 breakpoints 1/16 through 15/16.
    for (int i = 1; i < 16; ++i)
        expected.push_back (i / 16.0);
    EXPECT_EQ (slim (*model).get_slimming_breakpoints(), expected);

    model->reset (48000.0, 32);
    const std::vector<float> x (32, 0.1f);
    // The chosen count is one more than the number of breakpoints at or below the value: 0.5
    // passes 1/16 through 8/16, giving 9; 0.0625 passes only 1/16, giving 2. Values out of range
    // and NaN clamp to 1 or 16.
    const std::vector<std::pair<double, int>> choices = {
        { 0.0, 1 }, { 0.5, 9 }, { 1.0, 16 }, { 0.0625, 2 }, { 2.0, 16 }, { -1.0, 1 },
        { std::numeric_limits<double>::quiet_NaN(), 1 }, { 0.999, 16 },
    };
    for (const auto& [value, channels] : choices)
    {
        slim (*model).set_slimming_value (value);
        // The choice only takes effect at the next block, so a block is processed before checking.
        run (*model, x);
        EXPECT_EQ (slim (*model).get_active_channels(), std::vector<int> { channels }) << value;
    }

    json listed = { { "layers", { array (1, 16, 1, { 1 }) } }, { "head_scale", 1.0 } };
    listed["layers"][0]["slimmable"] = allowed ({ 4, 8, 16 });
    auto three = build (listed, random_values (weight_count (listed), 1, 0.2f));
    // With three entries the breakpoints fall near 1/3 and 2/3: 0.3 lies below both, 0.34 above
    // the first, and 0.67 above both.
    for (const auto& [value, channels] : std::vector<std::pair<double, int>> { { 0.3, 4 }, { 0.34, 8 }, { 0.67, 16 } })
    {
        slim (*three).set_slimming_value (value);
        run (*three, x);
        EXPECT_EQ (slim (*three).get_active_channels(), std::vector<int> { channels }) << value;
    }

    // Lists of 2 and 4 entries.
    json both = two_arrays (allowed ({ 2, 4 }));
    both["layers"][1]["slimmable"] = allowed ({});
    both["layers"][1]["slimmable"]["kwargs"]["allowed_channels"] = { 1, 2, 2.9, 3 };  // 2.9 reads as 2: not ascending
    EXPECT_EQ (error_of ([&] { build (both, std::vector<float> (weight_count (both), 0.1f)); }),
               "SlimmableWavenet: allowed_channels must be sorted ascending");
    both["layers"][1]["slimmable"]["kwargs"]["allowed_channels"] = { 0.5, 1, 2, 3 };  // 0.5 reads as 0
    auto two_lists = build (both, random_values (weight_count (both), 1, 0.2f));
    // The breakpoints are the union over both arrays: the 2-entry list adds 0.5, the 4-entry list
    // adds 0.25, 0.5 and 0.75. At 0.3 the first array is below 0.5 and gets 2; the second is past
    // 0.25 and gets its second entry, 1.
    EXPECT_EQ (slim (*two_lists).get_slimming_breakpoints(), (std::vector<double> { 0.25, 0.5, 0.75 }));

    // A choice below one channel is refused and the playing model stays.
    two_lists->reset (48000.0, 32);
    // At 0.1 the second array falls on its first entry, which is 0 after truncating 0.5, so the
    // choice is refused.
    EXPECT_EQ (error_of ([&] { slim (*two_lists).set_slimming_value (0.1); }),
               "SlimmableWavenet: a channel choice of 0 is refused (at least 1 channel)");
    slim (*two_lists).set_slimming_value (0.3);
    run (*two_lists, x);
    EXPECT_EQ (slim (*two_lists).get_active_channels(), (std::vector<int> { 2, 1 }));
}

// Index weights (each weight its own position) for an array of 2 channels sliced to 1,
// with a gated layer and a shifted FiLM hook. The kept positions, worked out from the
// weight layout by hand: the leading rows of every whole block, taps and biases included.
TEST (SlimmableWavenet, SlicingKeepsTheLeadingRowsOfWholeBlocks)
{
    json a = { { "input_size", 1 },
               { "condition_size", 1 },
               { "channels", 2 },
               { "bottleneck", 2 },
               { "kernel_size", 1 },
               { "dilations", { 1 } },
               { "activation", "Tanh" },
               { "gating_mode", "gated" },
               { "layer1x1", { { "active", true }, { "groups", 1 } } },
               { "conv_post_film", { { "active", true }, { "shift", true } } },
               { "head", { { "out_channels", 1 }, { "kernel_size", 1 }, { "bias", true } } },
               { "slimmable", uniform } };
    const json config = { { "layers", { a } }, { "head_scale", 1.0 } };
    ASSERT_EQ (weight_count (config), 44u);

    // Each weight holds its own index, so the sliced vector lists exactly which positions were
    // kept.
    std::vector<float> index (44);
    for (size_t i = 0; i < index.size(); ++i)
        index[i] = (float) i;
    const auto params = nam::wavenet::parse_wavenet_config (config, 48000.0).layer_arrays;
    const std::vector<float> expected = {
        0,                       // rechannel: row 0 of 2
        2,  4,                   // convolution 4 x 2 (activation rows, gate rows): rows 0-1, column 0
        10, 11,                  // its bias: rows 0-1
        14, 15,                  // mix-in 4 x 1: rows 0-1
        18, 22,                  // layer1x1 2 x 2: row 0, column 0; bias row 0
        24, 25, 26, 27,          // FiLM 8 x 1 (scale rows, shift rows): rows 0-3
        32, 33, 34, 35,          // its bias
        40, 42,                  // head 1 x 2: column 0; bias
        43,                      // head scale
    };
    EXPECT_EQ (SlimmableWavenet::slice_weights (params, index, { 1 }), expected);

    // Slicing to one channel also shrinks the bottleneck to 1.
    const auto sliced = SlimmableWavenet::slice_layer_array_params (params, { 1 });
    EXPECT_EQ (sliced[0].channels, 1);
    EXPECT_EQ (sliced[0].bottleneck, 1);

    // The model built for one channel reads exactly that vector and runs.
    auto model = build (config, index);
    slim (*model).set_slimming_value (0.0);
    model->reset (48000.0, 8);
    const auto y = run (*model, std::vector<float> (8, 0.01f));
    EXPECT_EQ (slim (*model).get_active_channels(), std::vector<int> { 1 });
    EXPECT_TRUE (std::isfinite (y[7]));
}

TEST (SlimmableWavenet, BottleneckScalesWithTheResidual1x1)
{
    json a = array (1, 16, 1, { 1 });
    a["bottleneck"] = 8;
    const auto params = nam::wavenet::parse_wavenet_config ({ { "layers", { a } }, { "head_scale", 1.0 } }, -1.0).layer_arrays;
    // Bottleneck 8 with 16 channels scales with the ratio: 4 channels gives 8 × 4/16 = 2, and 1
    // channel would give 0.5 but yields 1.
    EXPECT_EQ (SlimmableWavenet::slice_layer_array_params (params, { 4 })[0].bottleneck, 2);
    EXPECT_EQ (SlimmableWavenet::slice_layer_array_params (params, { 1 })[0].bottleneck, 1);
}

// With every weight that touches the channels slicing drops set to 0, the full model
// computes the same function as the sliced one: this checks the slice, and the input and
// head sizes linking the arrays, from the outside.
TEST (SlimmableWavenet, SlicedModelComputesTheFullModelWithInertChannels)
{
    const json config = two_arrays (allowed ({ 2, 4 }));
    const size_t n = weight_count (config);
    std::vector<float> index (n);
    for (size_t i = 0; i < n; ++i)
        index[i] = (float) i;
    const auto params = nam::wavenet::parse_wavenet_config (config, 48000.0).layer_arrays;
    // The second array has no slimmable entry, so it stays at 3 while the first slices to 2.
    const auto kept = SlimmableWavenet::slice_weights (params, index, { 2, 3 });

    const auto random = random_values (n, 8, 0.4f);
    std::vector<float> weights (n, 0.0f);
    // Every weight outside the kept positions is zero, so the dropped channels contribute nothing
    // in the full model.
    for (float k : kept)
        weights[(size_t) k] = random[(size_t) k];

    auto model = build (config, weights);
    model->reset (48000.0, 128);
    const auto x = random_values (512, 9, 0.5f);
    // Two consecutive blocks check that state carried between blocks, such as dilation history,
    // also matches.
    const std::vector<float> x1 (x.begin(), x.begin() + 128), x2 (x.begin() + 128, x.begin() + 256);
    const auto full1 = run (*model, x1);
    const auto full2 = run (*model, x2);

    auto small = build (config, weights);
    slim (*small).set_slimming_value (0.0);
    small->reset (48000.0, 128);
    const auto small1 = run (*small, x1);
    const auto small2 = run (*small, x2);
    EXPECT_EQ (slim (*small).get_active_channels(), (std::vector<int> { 2, 3 }));
    float p = 0.0f;
    for (size_t t = 0; t < 128; ++t)
    {
        EXPECT_NEAR (small1[t], full1[t], 1e-5f) << t;
        EXPECT_NEAR (small2[t], full2[t], 1e-5f) << t;
        p = std::max (p, std::fabs (full2[t]));
    }
    // Guards against a pass where both models output near-silence.
    EXPECT_GT (p, 0.01f);
}

TEST (SlimmableWavenet, ConstructionMessages)
{
    struct Case
    {
        const char* name;
        json config;
        const char* message;
    };
    // A post-stack head is added at the top level; slimming refuses it even though the arrays are
    // valid.
    json post_head = two_arrays();
    post_head["head"] = { { "channels", 2 }, { "out_channels", 1 }, { "kernel_sizes", { 1 } }, { "activation", "ReLU" } };
    json none = two_arrays (allowed ({}));
    json sixteen = { { "layers", { array (1, 16, 1, { 1 }) } }, { "head_scale", 1.0 } };
    auto with = [] (json c, const json& s) {
        c["layers"][0]["slimmable"] = s;
        return c;
    };
    // The weight vector is sized from the plain config, so each message comes from the slimmable
    // checks and not from a count mismatch.
    const std::vector<Case> cases = {
        { "repeated entry", with (sixteen, allowed ({ 8, 8, 16 })), "SlimmableWavenet: allowed_channels must be sorted ascending" },
        { "descending", with (sixteen, allowed ({ 4, 16, 8 })), "SlimmableWavenet: allowed_channels must be sorted ascending" },
        { "last not full", with (sixteen, allowed ({ 4, 8 })),
          "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array" },
        { "all lists empty", none, "SlimmableWavenet: at least one layer array must have allowed_channels" },
        { "null list", two_arrays ({ { "method", "slice_channels_uniform" }, { "kwargs", { { "allowed_channels", nullptr } } } }),
          "SlimmableWavenet: at least one layer array must have allowed_channels" },
        { "post-stack head", post_head, "SlimmableWavenet: post-stack head is not supported" },
    };
    for (const auto& k : cases)
        EXPECT_EQ (error_of ([&] { build (k.config, std::vector<float> (weight_count (k.config), 0.1f)); }), k.message)
            << k.name;

    // The full model's own errors pass through.
    const json good = two_arrays();
    // One surplus weight reaches the full model's own check, and its "Weight mismatch" text passes
    // through.
    EXPECT_NE (error_of ([&] { build (good, std::vector<float> (weight_count (good) + 1, 0.1f)); }).find ("Weight mismatch"),
               std::string::npos);

    // Direct construction: one list per array, and no arrays at all.
    const auto params = nam::wavenet::parse_wavenet_config (good, -1.0).layer_arrays;
    EXPECT_EQ (error_of ([&] {
                   // Two layer arrays but only one allowed-channels list must be refused.
                   SlimmableWavenet (params, { { 2, 4 } }, 1, 1.0f, false, json(), std::vector<float> (weight_count (good)), -1.0);
               }),
               "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    EXPECT_EQ (error_of ([&] { SlimmableWavenet ({}, {}, 1, 1.0f, false, json(), {}, -1.0); }),
               "SlimmableWavenet: at least one layer array must have allowed_channels");

    // A non-number entry is the JSON library's error.
    const json text_entry = with (sixteen, { { "method", "slice_channels_uniform" },
                                             { "kwargs", { { "allowed_channels", { "4", 16 } } } } });
    // The string entry "4" makes reading the list as numbers throw nlohmann's type_error, which is
    // not wrapped in a SlimmableWavenet message.
    EXPECT_THROW (build (text_entry, std::vector<float> (weight_count (sixteen), 0.1f)), nlohmann::json::type_error);
}

TEST (SlimmableWavenet, SlicingRefusesGroupedAndWideHeadShapes)
{
    const auto base = nam::wavenet::parse_wavenet_config (two_arrays(), -1.0).layer_arrays;
    const std::vector<float> weights (weight_count (two_arrays()), 0.0f);
    struct Case
    {
        std::function<void (nam::wavenet::LayerArrayParams&)> change;
        const char* message;
    };
    // Each case alters one field of the first array's parameters and expects slice_weights to name
    // that field.
    const std::vector<Case> cases = {
        { [] (auto& p) { p.head_kernel_size = 2; },
          "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not implemented)" },
        { [] (auto& p) { p.groups_input = 2; }, "SlimmableWavenet: groups_input > 1 not supported" },
        { [] (auto& p) { p.groups_input_mixin = 2; }, "SlimmableWavenet: groups_input_mixin > 1 not supported" },
        { [] (auto& p) { p.layer1x1.groups = 2; }, "SlimmableWavenet: layer1x1 groups > 1 not supported" },
        { [] (auto& p) { p.head1x1 = { true, 2, 2 }; }, "SlimmableWavenet: head1x1 groups > 1 not supported" },
        { [] (auto& p) { p.activation_post_film = { true, false, 2 }; }, "SlimmableWavenet: FiLM groups > 1 not supported" },
    };
    for (const auto& k : cases)
    {
        auto params = base;
        k.change (params[0]);
        EXPECT_EQ (error_of ([&] { SlimmableWavenet::slice_weights (params, weights, { 2, 3 }); }), k.message);
    }

    // Grouped input convolutions build and play at full size; slimming is refused and
    // the full model keeps playing.
    json grouped = two_arrays();
    grouped["layers"][0]["groups_input"] = 2;
    // groups_input is legal for the plain WaveNet, so the build succeeds and only slicing meets
    // the check.
    auto model = build (grouped, random_values (weight_count (grouped), 2, 0.3f));
    model->reset (48000.0, 16);
    EXPECT_EQ (error_of ([&] { slim (*model).set_slimming_value (0.0); }), "SlimmableWavenet: groups_input > 1 not supported");
    run (*model, std::vector<float> (16, 0.1f));
    // After the refused choice, the next block still plays the full 4 and 3 channels.
    EXPECT_EQ (slim (*model).get_active_channels(), (std::vector<int> { 4, 3 }));
}

TEST (SlimmableWavenet, StagingHandsModelsToTheNextBlock)
{
    const json config = two_arrays();
    auto model = build (config, random_values (weight_count (config), 6, 0.3f));
    auto& s = slim (*model);
    nam::DSP* const full = s.get_active_model();
    const std::vector<float> x (64, 0.2f);

    // Before any reset, a built model uses the file's rate; after reset(48000, 512) the
    // object and every model staged later are sized for 512 frames.
    model->reset (48000.0, 512);
    // The reset's block size becomes the maximum buffer size for the models staged after it.
    EXPECT_EQ (model->get_max_buffer_size(), 512);
    s.set_slimming_value (0.0);
    EXPECT_EQ (s.get_active_model(), full);  // nothing changes before the next block
    run (*model, x);
    // The block installs the staged model, so the active pointer now differs from the full one.
    nam::DSP* const smallest = s.get_active_model();
    EXPECT_NE (smallest, full);
    EXPECT_EQ (smallest->get_max_buffer_size(), 512);
    EXPECT_EQ (smallest->get_sample_rate(), 48000.0);

    // The choice already playing builds nothing.
    s.set_slimming_value (0.1);
    run (*model, x);
    EXPECT_EQ (s.get_active_model(), smallest);

    // A pending model dropped by a return to the playing choice never plays.
    s.set_slimming_value (1.0);
    s.set_slimming_value (0.0);
    run (*model, x);
    // Staging 1.0 and then 0.0 before any block leaves the 1-channel model active.
    EXPECT_EQ (s.get_active_model(), smallest);

    // The full choice is built from the full weights; twice the same pending choice is one model.
    s.set_slimming_value (1.0);
    s.set_slimming_value (1.0);
    run (*model, x);
    // Two identical requests followed by one block give full size, 4 and 3 channels.
    EXPECT_EQ (s.get_active_channels(), (std::vector<int> { 4, 3 }));

    // Warm-up settings reach the active and the pending model.
    s.set_slimming_value (0.0);
    model->set_warm_up_on_reset (false);
    run (*model, x);
    // The warm-up flag is set after staging, yet the model installed by the next block carries it.
    EXPECT_FALSE (s.get_active_model()->get_warm_up_on_reset());
}

TEST (SlimmableWavenet, ProcessNeverAllocatesEvenWhenInstalling)
{
    const json config = two_arrays();
    auto model = build (config, random_values (weight_count (config), 6, 0.3f));
    model->reset (48000.0, 128);
    // The choice is staged before counting starts, so only installing it and processing are
    // counted.
    slim (*model).set_slimming_value (0.0);
    std::vector<float> in (128, 0.1f), out (128);
    float* ip = in.data();
    float* op = out.data();
    long allocations = 0;
    {
        zelk_test::AllocationCounter counter;
        // Eigen's runtime malloc check is also disabled, where it is compiled in, so Eigen
        // temporaries would be caught as well.
        Eigen::internal::set_is_malloc_allowed (false);
        model->process (&ip, &op, 128);  // installs the staged model
        // 100 frames is below the 128 frames given to reset, so processing a short block is
        // covered too.
        model->process (&ip, &op, 100);
        Eigen::internal::set_is_malloc_allowed (true);
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (slim (*model).get_active_channels(), (std::vector<int> { 1, 3 }));
}

TEST (SlimmableWavenet, ControlThreadAndAudioThreadAgreeOnTheLastChoice)
{
    const json config = two_arrays (allowed ({ 1, 2, 3, 4 }));
    auto model = build (config, random_values (weight_count (config), 6, 0.3f));
    model->reset (48000.0, 32);
    auto& s = slim (*model);
    std::atomic<bool> done { false };
    std::thread control ([&] {
        // (i % 5) / 4 cycles through 0, 0.25, 0.5, 0.75 and 1, staging choices while the audio
        // loop is installing them.
        for (int i = 0; i < 200; ++i)
            s.set_slimming_value ((i % 5) / 4.0);
        // With allowed 1, 2, 3 and 4 the breakpoints are 0.25, 0.5 and 0.75, so 0.3 selects 2
        // channels.
        s.set_slimming_value (0.3);  // 2 channels
        done = true;
    });
    std::vector<float> in (32, 0.1f), out (32);
    float* ip = in.data();
    float* op = out.data();
    while (! done)
        model->process (&ip, &op, 32);
    control.join();
    // The last choice may be staged after the loop's final block, so one more block installs it
    // before checking.
    model->process (&ip, &op, 32);
    EXPECT_EQ (s.get_active_channels(), (std::vector<int> { 2, 3 }));
    EXPECT_TRUE (std::isfinite (out[31]));
}

TEST (SlimmableWavenet, RunsAsAConditionModel)
{
    json inner = { { "layers", { array (1, 3, 1, { 1 }) } }, { "head_scale", 1.0 } };
    inner["layers"][0]["slimmable"] = uniform;
    const auto inner_weights = random_values (weight_count (inner), 12, 0.4f);
    json plain_inner = inner;
    plain_inner["layers"][0].erase ("slimmable");

    auto outer_with = [&] (const json& inner_config) {
        json outer = { { "layers", { array (1, 2, 1, { 1, 2 }) } }, { "head_scale", 1.0 } };
        // The inner model is embedded as a complete model object: version, architecture, config,
        // weights and sample rate.
        outer["condition_dsp"] = { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", inner_config },
                                   { "weights", inner_weights }, { "sample_rate", 48000.0 } };
        return outer;
    };
    const json slimmable_outer = outer_with (inner);
    const json plain_outer = outer_with (plain_inner);
    // Weights are counted from the plain outer config, which matches the slimmable one apart from
    // the inner key.
    const auto outer_weights = random_values (weight_count (plain_outer), 13, 0.4f);

    auto model = build (slimmable_outer, outer_weights);
    auto reference = build (plain_outer, outer_weights);
    model->reset (48000.0, 64);
    reference->reset (48000.0, 64);
    const auto x = random_values (64, 14, 0.5f);
    const auto y = run (*model, x);
    // At full size the slimmable condition model must match the plain one exactly, not just
    // approximately.
    EXPECT_EQ (y, run (*reference, x));
    EXPECT_NE (y[63], 0.0f);
}

} // namespace

namespace
{

// Each model object built prints the partial-support line twice (once when it is
// read, once when it is built), so the lines count the builds.
size_t partial_version_lines (const std::string& printed)
{
    const std::string line = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
    size_t n = 0;
    // Searching from pos + 1 counts every occurrence, including ones that follow each other
    // directly.
    for (size_t pos = printed.find (line); pos != std::string::npos; pos = printed.find (line, pos + 1))
        ++n;
    return n;
}

// Slimmable WaveNets, each the condition model of the next: one level costs one
// build, so a deep chain loads in time linear in its depth.
TEST (SlimmableWavenet, NestedConditionChainIsBuiltOncePerLevel)
{
    json level = { { "layers", { array (1, 2, 1, { 1 }) } }, { "head_scale", 1.0 } };
    // Weights are counted from the level without condition_dsp, and every level reuses this one
    // vector.
    const auto weights = random_values (weight_count (level), 21, 0.3f);
    level["layers"][0]["slimmable"] = uniform;

    json object;
    // Depths 0 through 12 give 13 levels; each new object wraps the previous one as its condition
    // model.
    for (int depth = 0; depth <= 12; ++depth)
    {
        json config = level;
        if (depth > 0)
            config["condition_dsp"] = object;
        object = { { "version", "0.7.1" }, { "architecture", "WaveNet" }, { "config", config },
                   { "weights", weights }, { "sample_rate", 48000 } };

        ::testing::internal::CaptureStderr();
        auto model = nam::create_model_from_json (object);
        // Two lines per level: depth 12 expects 26, and building any level more than once would
        // push the count higher.
        EXPECT_EQ (partial_version_lines (::testing::internal::GetCapturedStderr()), 2u * (size_t) (depth + 1))
            << "depth " << depth;
        // Only the deepest chain is processed, to show the nested models run end to end.
        if (depth == 12)
        {
            model->reset (48000.0, 64);
            const auto y = run (*model, random_values (64, 22, 0.5f));
            EXPECT_TRUE (std::isfinite (y[63]));
        }
    }
}

} // namespace
