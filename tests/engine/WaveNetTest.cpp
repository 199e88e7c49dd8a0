/*
 * Tests WaveNet models built from JSON configs or from their parameters directly. The helpers
 * parse a config, count the weights its shape needs, build the model and run it after a reset. The
 * checks cover a two-layer net worked out by hand, weight-list length errors and warm-up
 * (receptive field) lengths. They also cover the exact construction error messages, output that is
 * the same for any block split, process calls that allocate nothing, and single layers with gating
 * and FiLM hooks. Condition models, including a container, are tested against an equivalent change
 * to the weights.
 */
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using nam::wavenet::WaveNet;

using engine_test::random_values;

// The rate of -1.0 is passed straight to the parser. The count includes the head and any condition
// model, so a weight list of this length passes construction.
long long weight_count (const json& config)
{
    auto c = nam::wavenet::parse_wavenet_config (config, -1.0);
    return WaveNet::count_weights (c.in_channels, c.layer_arrays, c.with_head, c.head, c.condition_dsp.get());
}

std::unique_ptr<nam::DSP> build (const json& config, std::vector<float> weights, double rate = -1.0)
{
    // The same parse as weight_count, followed by the config's own create(), which takes ownership
    // of the weight list.
    auto c = nam::wavenet::parse_wavenet_config (config, rate);
    return c.create (std::move (weights), rate);
}

// Lets tests compare exact exception text. A build that does not throw gives "(accepted)" instead,
// so an unexpected success shows up as a string mismatch.
std::string build_error (const json& config, std::vector<float> weights)
{
    try
    {
        build (config, std::move (weights));
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(accepted)";
}

// Runs a mono input through the model in the given block sizes (each at most
// max_block), after reset with max_block; one vector per output channel.
std::vector<std::vector<float>> run (nam::DSP& model, const std::vector<float>& x, const std::vector<int>& blocks,
                                     int max_block)
{
    // Resetting before every run makes each call start from the model's reset state, independent
    // of earlier runs on the same model.
    model.reset (48000.0, max_block);
    return engine_test::run_channels (model, x, blocks);
}

json legacy_entry (int input_size, int channels, std::vector<int> dilations, int head_size, bool head_bias)
{
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", dilations }, { "activation", "Tanh" }, { "head_size", head_size }, { "head_bias", head_bias } };
}

// The model files' default shape, small: two arrays with the older head form.
json two_array_config()
{
    // The first array takes 1 input to 4 channels with head_size 2. The second takes those 4 as
    // input_size, runs 2 channels, and ends with head_size 1.
    return { { "layers", { legacy_entry (1, 4, { 1, 2, 4 }, 2, false), legacy_entry (4, 2, { 1, 8 }, 1, true) } },
             { "head_scale", 0.02 } };
}

// ---------------------------------------------------------------------------

TEST (WaveNetTest, TwoLayerNetComputedByHand)
{
    // One array with 1 channel, dilations 1 and 2, and kernel 2, so each layer has exactly one
    // past tap.
    json entry = legacy_entry (1, 1, { 1, 2 }, 1, true);
    entry["kernel_size"] = 2;
    const json config = { { "layers", { entry } }, { "head_scale", 99.0 } };

    // rechannel; per layer conv taps (oldest first), conv bias, mix-in, layer1x1 weight and
    // bias; head weight and bias; the output scale.
    const float r = 0.8f, hw = 1.5f, hb = 0.1f, s = 0.5f;
    const float w[2][6] = { { 0.3f, -0.7f, 0.05f, 0.9f, 0.6f, -0.2f }, { -0.4f, 1.1f, -0.1f, 0.25f, 0.7f, 0.3f } };
    // Weight order: the rechannel weight, six per layer, then head weight, head bias and scale,
    // for 1 + 12 + 3 = 16 floats.
    std::vector<float> weights { r };
    for (const auto& l : w)
        weights.insert (weights.end(), l, l + 6);
    weights.insert (weights.end(), { hw, hb, s });
    ASSERT_EQ (weight_count (config), (long long) weights.size());

    auto model = build (config, weights);
    // With warm-up off, the model's history is zero at the start. That matches past() returning 0
    // before frame 0.
    model->set_warm_up_on_reset (false);
    const auto x = random_values (40, 3, 1.0f);
    // Uneven blocks, none over the prepared size of 8, so carrying history across block edges is
    // part of what is checked.
    const auto y = run (*model, x, { 5, 1, 7 }, 8)[0];

    std::vector<double> a (x.size()), out0 (x.size());
    for (size_t t = 0; t < x.size(); ++t)
        a[t] = r * x[t];
    auto past = [] (const std::vector<double>& v, long t) { return t < 0 ? 0.0 : v[(size_t) t]; };
    for (size_t t = 0; t < x.size(); ++t)
    {
        const long ti = (long) t;
        // Layer 0 has dilation 1, so its older tap reads frame t-1. The condition is the raw input
        // x, which enters through the mix-in weight.
        const double z0 = w[0][0] * past (a, ti - 1) + w[0][1] * a[t] + w[0][2] + w[0][3] * x[t];
        const double t0 = std::tanh (z0);
        // The residual path adds the layer1x1 output of the activation to the layer's input.
        out0[t] = a[t] + w[0][4] * t0 + w[0][5];
        // Layer 1 has dilation 2, so its older tap reads frame t-2 of layer 0's residual output.
        const double z1 = w[1][0] * past (out0, ti - 2) + w[1][1] * out0[t] + w[1][2] + w[1][3] * x[t];
        const double t1 = std::tanh (z1);
        // The head sums both layers' activations before its weight and bias are applied.
        const double expected = s * (hw * (t0 + t1) + hb); // the last weight, not "head_scale", scales
        ASSERT_NEAR (y[t], expected, 1e-5) << "frame " << t;
    }
    // Warm-up is 1 plus (kernel - 1) * dilation for each layer: 1 + 1*1 + 1*2 = 4.
    EXPECT_EQ (model->warm_up_sample_count(), 1 + 1 + 2);
}

TEST (WaveNetTest, WeightListMustMatchTheShape)
{
    // 23 layers of the fixed fast shape: 3 + sum(9 taps + 3 + 3 + 12) + 49 + 1 floats for 3 channels.
    const std::vector<int> kernels { 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6 };
    // The warm-up below follows from these values. The kernel-6 run of dilations sums to 409, so
    // it adds 5 * 409 = 2045 each of the three times it appears. The two kernel-15 layers add 14 *
    // (1 + 13) = 196. That gives 6331, plus 15 for the kernel-16 head.
    const std::vector<int> dilations { 1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239 };
    for (auto [channels, floats] : { std::pair { 3, 1871 }, std::pair { 8, 12146 } })
    {
        const json entry = { { "input_size", 1 }, { "condition_size", 1 }, { "channels", channels }, { "bottleneck", channels },
                             { "kernel_sizes", kernels }, { "dilations", dilations }, { "activation", "LeakyReLU" },
                             { "layer1x1", { { "active", true }, { "groups", 1 } } },
                             { "head", { { "out_channels", 1 }, { "kernel_size", 16 }, { "bias", true } } } };
        const json config = { { "layers", { entry } }, { "head_scale", 1.0 } };
        auto model = build (config, std::vector<float> ((size_t) floats, 0.01f));
        EXPECT_EQ (model->warm_up_sample_count(), 1 + 6331 + 15);
        // One weight too many reports how many weights were assigned. Too few, including an empty
        // list, reports that more are expected.
        EXPECT_EQ (build_error (config, std::vector<float> ((size_t) floats + 1)),
                   "Weight mismatch: assigned " + std::to_string (floats) + " weights, but " + std::to_string (floats + 1)
                       + " were provided.");
        EXPECT_EQ (build_error (config, std::vector<float> ((size_t) floats - 1)),
                   "Weight mismatch: provided " + std::to_string (floats - 1) + " weights, but the model expects more.");
        EXPECT_EQ (build_error (config, {}), "Weight mismatch: provided 0 weights, but the model expects more.");
    }
}

// A stand-in condition model with a settable warm-up length and channel counts.
class StubCondition : public nam::DSP
{
public:
    // A DSP whose channel counts and warm-up length are set by the test. It provokes condition
    // mismatches and warm-up sums without a real model.
    StubCondition (int in, int out, int warm) : nam::DSP (in, out, -1.0), warm_frames (warm) {}
    int warm_up_sample_count() override { return warm_frames; }
    int warm_frames;
};

TEST (WaveNetTest, ReceptiveField)
{
    json entry = legacy_entry (1, 2, { 1, 2 }, 1, true);
    const json config = { { "layers", { entry } }, { "head_scale", 1.0 } };
    const auto params = nam::wavenet::parse_wavenet_config (config, -1.0).layer_arrays;
    // Head in_channels 1 matches the array's head_size 1, and the kernel sizes 3 and 1 add 2 + 0
    // warm-up frames.
    nam::wavenet::HeadParams head { 1, 3, 1, { 3, 1 }, nam::activations::ActivationConfig (nam::activations::ActivationType::ReLU) };

    // Each variant gets exactly the weight count its combination needs, all zeros, since only
    // warm-up is read.
    auto make = [&] (bool with_head, std::unique_ptr<nam::DSP> condition) {
        const std::optional<nam::wavenet::HeadParams> h = with_head ? std::optional (head) : std::nullopt;
        const auto n = WaveNet::count_weights (1, params, with_head, h, condition.get());
        return WaveNet (1, params, 1.0f, with_head, h, std::vector<float> ((size_t) n), std::move (condition), -1.0);
    };
    // 1 + 2*1 + 2*2 = 7 without a head, 9 with the head's extra 2. With the stub condition, its 5
    // takes the place of the leading 1: 5 + 6 = 11.
    EXPECT_EQ (make (false, nullptr).warm_up_sample_count(), 7);
    EXPECT_EQ (make (true, nullptr).warm_up_sample_count(), 9);
    EXPECT_EQ (make (false, std::make_unique<StubCondition> (1, 1, 5)).warm_up_sample_count(), 11);
}

TEST (WaveNetTest, ConstructionMessagesInOrder)
{
    using nam::wavenet::HeadParams;
    using nam::wavenet::LayerArrayParams;
    const nam::activations::ActivationConfig relu (nam::activations::ActivationType::ReLU);
    const auto base = nam::wavenet::parse_wavenet_config (two_array_config(), -1.0).layer_arrays;

    // One construction attempt: an edit to the base arrays, head settings, a condition factory and
    // the exact message expected. extra_weights is added to the base array shape's weight count.
    struct Case
    {
        const char* name;
        std::function<void (std::vector<LayerArrayParams>&)> edit;
        bool with_head;
        std::optional<HeadParams> head;
        std::function<std::unique_ptr<nam::DSP>()> condition;
        std::string message;
        long long extra_weights = 0;
    };
    auto none = [] (std::vector<LayerArrayParams>&) {};
    auto no_condition = [] { return std::unique_ptr<nam::DSP>(); };
    const HeadParams head { 1, 3, 1, { 3, 1 }, relu };
    // Each case breaks one rule, apart from the last, which also has 5 weights too many. In
    // "history too long", 1 + 3 * 2 * 2^22 + (2 + 16) = 25165843 frames exceeds the 16777216
    // limit.
    const std::vector<Case> cases {
        { "no arrays", [] (auto& a) { a.clear(); }, false, std::nullopt, no_condition, "WaveNet requires at least one layer array" },
        { "no output", none, true, HeadParams { 1, 3, 0, { 1 }, relu }, no_condition, "Channel counts must be positive" },
        { "condition inputs", none, false, std::nullopt, [] { return std::make_unique<StubCondition> (2, 1, 0); },
          "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n" },
        { "head missing", none, true, std::nullopt, no_condition, "WaveNet: with_head is true but head configuration is missing" },
        { "head input", none, true, HeadParams { 2, 3, 1, { 1 }, relu }, no_condition,
          "WaveNet head in_channels (2) must match last layer array head_size (1)" },
        { "head kernels empty", none, true, HeadParams { 1, 3, 1, {}, relu }, no_condition, "WaveNet Head: kernel_sizes must be non-empty" },
        { "head kernel 0", none, true, HeadParams { 1, 3, 1, { 2, 0 }, relu }, no_condition, "WaveNet Head: kernel_sizes entries must be >= 1" },
        { "head unwanted", none, false, head, no_condition, "WaveNet: head configuration provided but with_head is false" },
        { "condition outputs", none, false, std::nullopt, [] { return std::make_unique<StubCondition> (1, 2, 0); },
          "condition_size of layer 0 (1) doesn't match output channels of condition DSP (2!\n" },
        { "array chain", [] (auto& a) { a[1].channels = 3; a[1].bottleneck = 3; }, false, std::nullopt, no_condition,
          "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n" },
        { "bottleneck without layer1x1", [] (auto& a) { a[0].layer1x1.active = false; a[0].bottleneck = 3; }, false, std::nullopt,
          no_condition, "When layer1x1.active is false, bottleneck (3) must equal channels (4)" },
        { "layer1x1 hook without layer1x1", [] (auto& a) { a[0].layer1x1.active = false; a[0].layer1x1_post_film.active = true; },
          false, std::nullopt, no_condition, "layer1x1_post_film cannot be active when layer1x1 is not active" },
        { "head1x1 hook without head1x1", [] (auto& a) { a[0].head1x1_post_film.active = true; }, false, std::nullopt,
          no_condition, "Do not use post-head 1x1 FiLM if there is no head 1x1" },
        { "grouped conv", [] (auto& a) { a[0].groups_input = 3; }, false, std::nullopt, no_condition,
          "in_channels (4) must be divisible by numGroups (3)" },
        // Shapes the signal flow needs.
        { "first input", [] (auto& a) { a[0].input_size = 2; }, false, std::nullopt, no_condition,
          "input_size of layer 0 (2) doesn't match WaveNet in_channels (1)" },
        { "later input", [] (auto& a) { a[1].input_size = 3; }, false, std::nullopt, no_condition,
          "input_size of layer 1 (3) doesn't match channels of preceding layer (4)" },
        { "condition rows", [] (auto& a) { a[1].condition_size = 2; }, false, std::nullopt, no_condition,
          "condition_size of layer 1 (2) doesn't match WaveNet in_channels (1)" },
        { "head rows", [] (auto& a) { a[1].head1x1 = { true, 3, 1 }; }, false, std::nullopt, no_condition,
          "head input of layer 1 (3) doesn't match head_size of preceding layer (2)" },
        // Numbers below 1 and past the limits.
        { "dilation 0", [] (auto& a) { a[0].dilations[1] = 0; }, false, std::nullopt, no_condition, "dilation must be at least 1 (got 0)" },
        { "kernel 0", [] (auto& a) { a[0].kernel_sizes[0] = 0; }, false, std::nullopt, no_condition, "kernel_size must be at least 1 (got 0)" },
        { "groups 0", [] (auto& a) { a[0].groups_input_mixin = 0; }, false, std::nullopt, no_condition, "numGroups must be at least 1 (got 0)" },
        { "head dilation 0", [] (auto& a) { a[0].head_dilation = 0; }, false, std::nullopt, no_condition, "dilation must be at least 1 (got 0)" },
        { "channels 0", [] (auto& a) { a[0].channels = 0; a[0].bottleneck = 0; }, false, std::nullopt, no_condition,
          "out_channels must be at least 1 (got 0)" },
        { "too many channels", [] (auto& a) { a[0].channels = 2048; }, false, std::nullopt, no_condition,
          "out_channels (2048) exceeds the limit of 1024 channels" },
        { "huge bottleneck", [] (auto& a) { a[0].bottleneck = 1 << 30; }, false, std::nullopt, no_condition,
          "in_channels (1073741824) exceeds the limit of 1024 channels" },
        { "history too long", [] (auto& a) { a[0].dilations = { 1 << 22, 1 << 22, 1 << 22 }; }, false, std::nullopt, no_condition,
          "WaveNet receptive field (25165843 frames) exceeds the limit of 16777216 frames" },
        // A shape fault wins over a weight count that is also wrong.
        { "shape before weights", [] (auto& a) { a[1].input_size = 3; }, false, std::nullopt, no_condition,
          "input_size of layer 1 (3) doesn't match channels of preceding layer (4)", 5 },
    };
    // Counted once from the unedited arrays. Edited shapes get this count, so only the shape edit
    // decides which message appears.
    const long long good_count = WaveNet::count_weights (1, base, false, std::nullopt, nullptr);
    for (const auto& c : cases)
    {
        // A fresh copy for each case keeps edits from accumulating across cases.
        auto arrays = base;
        c.edit (arrays);
        try
        {
            WaveNet model (1, arrays, 1.0f, c.with_head, c.head, std::vector<float> ((size_t) (good_count + c.extra_weights)),
                           c.condition(), -1.0);
            // Reaching this line means the constructor did not throw, which counts as a failure.
            ADD_FAILURE() << c.name << ": accepted";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (std::string (e.what()), c.message) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Shapes that exercise every gating mode and head form.

json gated_config()
{
    // The flat head fields are replaced by a head object with dilation 2. The bottleneck of 2 is
    // below the 3 channels, and head1x1 splits into 2 groups.
    json e = legacy_entry (1, 3, { 1, 3 }, 0, true);
    e.erase ("head_size");
    e.erase ("head_bias");
    e["bottleneck"] = 2;
    e["gating_mode"] = "gated";
    e["head"] = { { "out_channels", 2 }, { "kernel_size", 3 }, { "head_dilation", 2 }, { "bias", true } };
    e["head1x1"] = { { "active", true }, { "out_channels", 4 }, { "groups", 2 } };
    return { { "layers", { e } }, { "head_scale", 1.0 } };
}

json blended_film_config()
{
    // Turns on every FiLM hook. The conv_post and activation_post hooks are set without shift.
    json e = legacy_entry (1, 2, { 2, 1 }, 2, true);
    e["gating_mode"] = "blended";
    e["secondary_activation"] = "Hardtanh";
    e["head1x1"] = { { "active", true }, { "out_channels", 2 }, { "groups", 1 } };
    for (const char* key : { "conv_pre_film", "input_mixin_pre_film", "input_mixin_post_film", "activation_pre_film",
                             "layer1x1_post_film", "head1x1_post_film" })
        e[key] = json::object();
    e["conv_post_film"] = { { "shift", false } };
    e["activation_post_film"] = { { "shift", false } };
    return { { "layers", { e } },
             { "head_scale", 1.0 },
             { "head", { { "channels", 3 }, { "out_channels", 1 }, { "kernel_sizes", { 3, 2 } }, { "activation", "LeakyReLU" } } } };
}

json mixed_grouped_config()
{
    // Per-layer kernels, gating modes and secondary activations, where the "none" layer gets null.
    // PReLU uses per-row slopes, and the input convolution is grouped 3 ways over 3 channels.
    json e = legacy_entry (1, 3, { 1, 3, 2 }, 3, false);
    e.erase ("kernel_size");
    e["kernel_sizes"] = { 2, 3, 4 };
    e["gating_mode"] = { "none", "gated", "blended" };
    e["secondary_activation"] = { nullptr, "Sigmoid", "Softsign" };
    e["activation"] = { { "type", "PReLU" }, { "negative_slopes", { 0.1, 0.2, 0.3 } } };
    e["groups_input"] = 3;
    e["layer1x1"] = { { "active", true }, { "groups", 3 } };
    return { { "layers", { e } }, { "head_scale", 1.0 } };
}

// A config with a label shown by SCOPED_TRACE.
struct Shape
{
    const char* name;
    json config;
};

// One config per gating mode and head form used by the block-size and allocation tests.
std::vector<Shape> shapes()
{
    return { { "two arrays", two_array_config() },
             { "gated, head object, head1x1", gated_config() },
             { "blended, FiLM hooks, post-stack head", blended_film_config() },
             { "mixed gating, PReLU, grouped", mixed_grouped_config() } };
}

TEST (WaveNetTest, BlockSizeDoesNotChangeTheOutput)
{
    const auto x = random_values (300, 11, 0.8f);
    unsigned seed = 20;
    for (const auto& s : shapes())
    {
        SCOPED_TRACE (s.name);
        const auto weights = random_values ((size_t) weight_count (s.config), seed++, 0.5f);
        auto model = build (s.config, weights);
        // Reference output: one 300-frame block after preparing for 300.
        const auto whole = run (*model, x, { 300 }, 300);
        const auto split = run (*model, x, { 1, 7, 64, 13, 2 }, 64);
        // Preparing for 32 but passing 300 frames at once checks that blocks larger than the
        // prepared size still give the same output.
        const auto pieces = run (*model, x, { 300 }, 32); // longer than the prepared size
        const auto again = run (*model, x, { 300 }, 300); // reset starts from silence again
        double energy = 0.0;
        for (size_t c = 0; c < whole.size(); ++c)
            for (size_t t = 0; t < x.size(); ++t)
            {
                ASSERT_NEAR (split[c][t], whole[c][t], 1e-5) << "channel " << c << " frame " << t;
                ASSERT_NEAR (pieces[c][t], whole[c][t], 1e-5) << "channel " << c << " frame " << t;
                // Exact equality: a second reset must restore the identical starting state, not
                // just a close one.
                ASSERT_EQ (again[c][t], whole[c][t]);
                energy += whole[c][t] * whole[c][t];
            }
        // Guards against shapes whose random weights happen to output silence, which would make
        // every comparison pass.
        EXPECT_GT (energy, 1e-6) << "the shape passes signal";
    }
}

TEST (WaveNetTest, ProcessAllocatesNothing)
{
    auto configs = shapes();
    json conditioned = two_array_config();
    // The condition model is a complete nested model file with its own seeded weights, so its
    // processing is also covered by the count.
    conditioned["condition_dsp"] = { { "version", "0.5.0" }, { "architecture", "WaveNet" }, { "config", two_array_config() } };
    conditioned["condition_dsp"]["weights"] = random_values ((size_t) weight_count (two_array_config()), 4, 0.5f);
    configs.push_back ({ "condition model", conditioned });

    const auto x = random_values (512, 12, 0.8f);
    for (const auto& s : configs)
    {
        SCOPED_TRACE (s.name);
        auto model = build (s.config, random_values ((size_t) weight_count (s.config), 5, 0.5f));
        model->reset (48000.0, 256);
        std::vector<float> in = x;
        std::vector<std::vector<float>> out ((size_t) model->get_out_channels(), std::vector<float> (x.size()));
        std::vector<float*> out_ptrs;
        for (auto& o : out)
            out_ptrs.push_back (o.data());
        float* ip = in.data();

        long allocations = 0;
        // Eigen's malloc check is switched off for the process calls and back on afterward.
        // AllocationCounter counts any other allocation made while it is in scope.
        Eigen::internal::set_is_malloc_allowed (false);
        {
            zelk_test::AllocationCounter counter;
            for (int i = 0; i < 50; ++i)
                model->process (&ip, out_ptrs.data(), 1 + (i * 37) % 512); // some past the prepared size
            allocations = counter.count();
        }
        Eigen::internal::set_is_malloc_allowed (true);
        EXPECT_EQ (allocations, 0);
    }
}

// ---------------------------------------------------------------------------
// Gated and blended layers against a direct computation.

TEST (WaveNetLayerTest, GatedAndBlendedActivations)
{
    using nam::activations::ActivationConfig;
    using nam::activations::ActivationType;
    for (auto mode : { nam::wavenet::GatingMode::GATED, nam::wavenet::GatingMode::BLENDED })
    {
        // Two rows with different slopes cannot use one shared slope, so PReLU takes a separate
        // per-frame path.
        for (bool prelu : { false, true }) // per-row slopes take the frame-by-frame path
        {
            SCOPED_TRACE (std::string (mode == nam::wavenet::GatingMode::GATED ? "gated" : "blended") + (prelu ? " PReLU" : ""));
            // Kernel 1 and layer1x1 off keep the expected values to one matrix product plus the
            // activation. The output is then the input plus the gated or blended result.
            nam::wavenet::LayerParams p;
            p.condition_size = 1;
            p.channels = 2;
            p.bottleneck = 2;
            p.kernel_size = 1;
            p.gating_mode = mode;
            p.layer1x1.active = false;
            p.activation_config = ActivationConfig (prelu ? ActivationType::PReLU : ActivationType::Tanh);
            if (prelu)
                p.activation_config.negative_slopes = std::vector<float> { 0.1f, 0.5f };
            p.secondary_activation_config = ActivationConfig (ActivationType::Sigmoid);

            nam::wavenet::Layer layer (p);
            // conv 2 -> 4 (weights then bias), mix-in 1 -> 4.
            auto w = random_values (8 + 4 + 4, 30, 1.0f);
            float* cursor = w.data();
            layer.set_weights (cursor);
            // set_weights advances the cursor past what the layer reads, so the distance is the
            // layer's weight count.
            ASSERT_EQ (cursor - w.data(), 16);
            layer.set_max_buffer_size (5);

            Eigen::MatrixXf x = Eigen::Map<Eigen::MatrixXf> (random_values (10, 31, 1.5f).data(), 2, 5);
            Eigen::MatrixXf c = Eigen::Map<Eigen::MatrixXf> (random_values (5, 32, 1.0f).data(), 1, 5);
            layer.process (x, c, 5);

            for (int j = 0; j < 5; ++j)
            {
                double z[4];
                for (int r = 0; r < 4; ++r)
                    z[r] = w[(size_t) (r * 2)] * x (0, j) + w[(size_t) (r * 2 + 1)] * x (1, j) + w[(size_t) (8 + r)] + w[(size_t) (12 + r)] * c (0, j);
                for (int r = 0; r < 2; ++r)
                {
                    const double act = prelu ? (z[r] > 0 ? z[r] : z[r] * (r == 0 ? 0.1 : 0.5)) : std::tanh (z[r]);
                    const double sec = 1.0 / (1.0 + std::exp (-z[r + 2]));
                    // Gated multiplies the activation by the sigmoid. Blended mixes the raw
                    // pre-activation value and the activated value using the sigmoid as the
                    // weight.
                    const double t = mode == nam::wavenet::GatingMode::GATED ? act * sec : (1.0 - sec) * z[r] + sec * act;
                    EXPECT_NEAR (layer.output (r, j), x (r, j) + t, 1e-5);
                    // The head output is the gated or blended value itself, without the residual
                    // input.
                    EXPECT_NEAR (layer.head_output_matrix() (r, j), t, 1e-5);
                }
            }
        }
    }
}

// Each FiLM hook on a one-channel layer (Hardtanh is the identity for these small
// values), against the layer written out by hand. Several hooks at once also check
// the order in which their weights are read.
TEST (WaveNetLayerTest, FiLMHooksActWhereNamed)
{
    using nam::activations::ActivationConfig;
    using nam::activations::ActivationType;
    enum Hook { conv_pre, conv_post, mixin_pre, mixin_post, act_pre, act_post, l1x1_post, h1x1_post, hook_count };
    const std::vector<std::vector<Hook>> cases { { conv_pre }, { conv_post }, { mixin_pre }, { mixin_post }, { act_pre },
                                                 { act_post }, { l1x1_post }, { h1x1_post }, { conv_pre, mixin_post, h1x1_post } };
    for (const auto& hooks : cases)
    {
        // Which hooks are on in this case. The last case turns on three at once.
        bool on[hook_count] = {};
        for (Hook h : hooks)
            on[h] = true;
        SCOPED_TRACE ("first hook " + std::to_string (hooks[0]) + " of " + std::to_string (hooks.size()));

        nam::wavenet::LayerParams p;
        p.activation_config = ActivationConfig (ActivationType::Hardtanh);
        p.layer1x1 = { true, 1 };
        p.head1x1 = { true, 1, 1 };
        // Listed in Hook order, so films[h] is the parameter block for hook h.
        nam::wavenet::FiLMParams* films[hook_count] = { &p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film,
                                                        &p.input_mixin_post_film, &p.activation_pre_film, &p.activation_post_film,
                                                        &p.layer1x1_post_film, &p.head1x1_post_film };
        for (int h = 0; h < hook_count; ++h)
            *films[h] = { on[h], false, 1 };
        nam::wavenet::Layer layer (p);

        // conv (weight, bias), mix-in, layer1x1 (weight, bias), head1x1 (weight, bias), then
        // each active hook's scale weight and bias, in key order.
        const float wc = 0.6f, bc = 0.05f, wm = -0.4f, wl = 0.7f, bl = 0.1f, wh = 1.3f, bh = -0.2f;
        std::vector<float> w { wc, bc, wm, wl, bl, wh, bh };
        float fa[hook_count], fb[hook_count];
        for (int h = 0; h < hook_count; ++h)
        {
            // Each hook gets distinct scale and bias values, so reading them in the wrong order
            // changes the output.
            fa[h] = 0.3f + 0.05f * (float) h;
            fb[h] = 0.9f - 0.04f * (float) h;
            if (on[h])
                w.insert (w.end(), { fa[h], fb[h] });
        }
        float* cursor = w.data();
        layer.set_weights (cursor);
        // Every weight in the list is consumed, so hook weights come after the seven layer
        // weights.
        ASSERT_EQ (cursor - w.data(), (long) w.size());
        layer.set_max_buffer_size (4);

        Eigen::MatrixXf x (1, 4), c (1, 4);
        x << 0.2f, -0.3f, 0.1f, 0.25f;
        c << -0.2f, 0.3f, 0.15f, -0.05f;
        layer.process (x, c, 4);
        for (int j = 0; j < 4; ++j)
        {
            // An active hook multiplies the value by fa * c + fb, a scale computed from the
            // condition frame.
            auto film = [&] (int h, double v) { return on[h] ? v * (fa[h] * c (0, j) + fb[h]) : v; };
            const double xin = film (conv_pre, x (0, j));
            const double y = film (conv_post, wc * xin + bc);
            // The mix-in hooks apply to the condition before the mix-in weight and to the result
            // after it.
            const double q = film (mixin_post, wm * film (mixin_pre, c (0, j)));
            const double t = film (act_post, film (act_pre, y + q)); // Hardtanh: identity here
            const double r = film (l1x1_post, wl * t + bl);
            const double head = film (h1x1_post, wh * t + bh);
            EXPECT_NEAR (layer.output (0, j), x (0, j) + r, 1e-6) << "frame " << j;
            EXPECT_NEAR (layer.head_output_matrix() (0, j), head, 1e-6) << "frame " << j;
        }
    }
}

// ---------------------------------------------------------------------------
// Condition models.

// A WaveNet that outputs 2 * x for |x| <= 1: Hardtanh is the identity there.
json doubling_model()
{
    // Kernel 1, one channel and no layer1x1. With a zero conv weight and bias, the activation sees
    // only the mix-in of x. Head weight 1 and scale 2 then give 2x.
    json e = legacy_entry (1, 1, { 1 }, 1, false);
    e["kernel_size"] = 1;
    e["activation"] = "Hardtanh";
    e["layer1x1"] = { { "active", false }, { "groups", 1 } };
    // rechannel 1, conv 0 (bias 0), mix-in 1, head 1, scale 2.
    return { { "version", "0.5.0" }, { "architecture", "WaveNet" }, { "config", { { "layers", { e } }, { "head_scale", 1.0 } } },
             { "weights", { 1.0, 0.0, 0.0, 1.0, 1.0, 2.0 } } };
}

TEST (WaveNetTest, ConditionModelFeedsEveryLayer)
{
    const json plain = two_array_config();
    const auto weights = random_values ((size_t) weight_count (plain), 40, 0.5f);

    // The same weights with every condition mix-in doubled equals running on 2 * x as condition.
    auto doubled = weights;
    {
        auto params = nam::wavenet::parse_wavenet_config (plain, -1.0).layer_arrays;
        // Walks the legacy weight layout: the rechannel, then per layer the conv taps and bias,
        // the one-row mix-in, and layer1x1; then each array's head. Only the mix-in weights are
        // doubled.
        size_t pos = 0;
        for (const auto& a : params)
        {
            pos += (size_t) (a.input_size * a.channels);
            for (size_t l = 0; l < a.dilations.size(); ++l)
            {
                pos += (size_t) (a.kernel_sizes[l] * a.channels * a.channels + a.channels);
                for (int k = 0; k < a.channels; ++k)
                    doubled[pos++] *= 2.0f;
                pos += (size_t) (a.channels * a.channels + a.channels);
            }
            pos += (size_t) (a.channels * a.head_size + (a.head_bias ? a.head_size : 0));
        }
        // The one weight left after the walk is the final scale.
        ASSERT_EQ (pos + 1, weights.size());
    }

    // An amplitude of 0.45 keeps 2x inside Hardtanh's identity range.
    const auto x = random_values (200, 41, 0.45f);
    json conditioned = plain;
    conditioned["condition_dsp"] = doubling_model();
    auto with_condition = build (conditioned, weights);
    // 1 + (2 + 4 + 8) + (2 + 16) = 33, the same total as without a condition model.
    EXPECT_EQ (with_condition->warm_up_sample_count(), 1 + (2 + 4 + 8) + (2 + 16)); // the condition model's 1 replaces it
    // Different block splits for the conditioned model also check that the condition model keeps
    // its history across blocks.
    const auto a = run (*with_condition, x, { 17, 64 }, 64)[0];
    const auto b = run (*build (plain, doubled), x, { 64 }, 64)[0];

    // A container (sized only through its own reset) serves the same way.
    json container_conditioned = plain;
    container_conditioned["condition_dsp"] = {
        { "version", "0.5.0" }, { "architecture", "SlimmableContainer" }, { "weights", json::array() },
        { "config", { { "submodels", { { { "max_value", 1.0 }, { "model", doubling_model() } } } } } } };
    const auto c = run (*build (container_conditioned, weights), x, { 64, 5 }, 64)[0];

    for (size_t t = 0; t < x.size(); ++t)
    {
        ASSERT_NEAR (a[t], b[t], 1e-5) << t;
        ASSERT_NEAR (c[t], b[t], 1e-5) << t;
    }
}

TEST (WaveNetTest, BuiltFromAModelFile)
{
    const json config = gated_config();
    const json file = { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", config },
                        { "weights", random_values ((size_t) weight_count (config), 50, 0.5f) }, { "sample_rate", 48000 } };
    // The architecture field selects WaveNet, and the file's sample rate becomes the expected
    // rate.
    auto model = nam::create_model_from_json (file);
    ASSERT_NE (dynamic_cast<WaveNet*> (model.get()), nullptr);
    // The gated config's head has out_channels 2.
    EXPECT_EQ (model->get_out_channels(), 2);
    EXPECT_EQ (model->get_expected_sample_rate(), 48000.0);
}

} // namespace
