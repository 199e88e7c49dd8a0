/*
 * Tests nam::wavenet::parse_wavenet_config, which turns a JSON WaveNet config and an expected
 * sample rate into layer-array records, along with its helpers parse_film_params and
 * parse_gating_mode. Most cases start from a small valid one-array config built by entry and
 * config_with, change one thing, and compare the full exception text. That pins both the reader's
 * own messages and those passed through from the JSON library, as well as the order in which keys
 * are read. Further tests cover defaults, number conversion, FiLM and gating forms, the old and
 * new head forms, the LayerArrayParams constructor's own checks, a nested condition model's sample
 * rate, and lookup under the name WaveNet.
 */
#include "engine/ModelConfig.h"
#include "engine/WaveNetConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using nam::wavenet::GatingMode;
using ActType = nam::activations::ActivationType;

// A small valid entry; cases change one thing at a time.
json entry()
{
    // Two layers come from dilations [1, 2]. The single kernel_size and activation are spread over
    // both layers, as Defaults shows with kernel_sizes {3, 3}, and the head uses the legacy
    // head_size and head_bias form.
    return json::parse (R"({
        "input_size": 1, "condition_size": 1, "channels": 2, "head_size": 1, "head_bias": true,
        "kernel_size": 3, "dilations": [1, 2], "activation": "Tanh"
    })");
}

json config_with (const json& layer)
{
    // Defaults expects head_scale 0.5 back; every other top-level key is left out so its default
    // applies.
    return json { { "layers", json::array ({ layer }) }, { "head_scale", 0.5 } };
}

// Returns the exception text, or '(accepted)' when parsing succeeds, so an unexpectedly valid
// config shows up readably in a mismatch; the default rate of -1.0 is the value used where no rate
// is being tested.
std::string parse_error (const json& config, double rate = -1.0)
{
    try
    {
        (void) nam::wavenet::parse_wavenet_config (config, rate);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(accepted)";
}

// Some edits break two keys at once, and the message that wins shows which key is read first.
TEST (WaveNetConfigTest, MessagesFollowTheReadOrder)
{
    using Edit = std::function<void (json&)>; // edits the entry of a one-array config
    struct Case
    {
        const char* name;
        Edit edit;
        std::string message;
    };
    // The reader's own per-array messages carry this prefix; messages from the JSON library, the
    // activation and gating readers and the LayerArrayParams constructor arrive without it.
    const std::string P = "Layer array 0: ";
    // Read order shown here: the entry is first read with value(), so a non-object entry fails
    // there. Channels is read before layer1x1, input_size before the head, the kernel keys before
    // activation, and head.kernel_size is checked for at least 1. A missing activation is reported
    // as neither string nor object, and an empty dilations list is caught only by the
    // LayerArrayParams constructor. Gating names are matched case-sensitively, and range errors
    // print the value that did not fit, such as 5000000000.
    const std::vector<Case> cases {
        { "entry not an object", [] (json& e) { e = 5; }, "[json.exception.type_error.306] cannot use value() with number" },
        { "groups_input of wrong type", [] (json& e) { e["groups_input"] = "2"; }, "[json.exception.type_error.302] type must be number, but is string" },
        { "channels missing (before layer1x1)", [] (json& e) { e.erase ("channels"); e["layer1x1"] = 3; },
          "[json.exception.type_error.302] type must be number, but is null" },
        { "layer1x1 not an object", [] (json& e) { e["layer1x1"] = 3; },
          "[json.exception.type_error.305] cannot use operator[] with a string argument with number" },
        { "layer1x1 without groups", [] (json& e) { e["layer1x1"] = { { "active", true } }; }, P + "layer1x1 is missing 'groups'" },
        { "input_size missing", [] (json& e) { e.erase ("input_size"); e.erase ("head_size"); },
          "[json.exception.type_error.302] type must be number, but is null" },
        { "head not an object", [] (json& e) { e["head"] = 3; }, P + "'head' must be a JSON object" },
        { "head without out_channels", [] (json& e) { e["head"] = json::object(); },
          "[json.exception.out_of_range.403] key 'out_channels' not found" },
        { "head kernel 0", [] (json& e) { e["head"] = { { "out_channels", 1 }, { "kernel_size", 0 }, { "bias", true } }; },
          P + "head.kernel_size must be >= 1" },
        { "no head at all", [] (json& e) { e.erase ("head_size"); e.erase ("kernel_size"); },
          P + "expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and 'head_bias'" },
        { "legacy head without head_bias", [] (json& e) { e.erase ("head_bias"); }, "[json.exception.out_of_range.403] key 'head_bias' not found" },
        { "both kernel keys", [] (json& e) { e["kernel_sizes"] = { 3, 3 }; },
          P + "only one of kernel_size (int) or kernel_sizes (array) may be provided" },
        { "kernel_sizes not an array", [] (json& e) { e.erase ("kernel_size"); e["kernel_sizes"] = 3; }, P + "kernel_sizes must be an array" },
        { "kernel_sizes too short", [] (json& e) { e.erase ("kernel_size"); e["kernel_sizes"] = { 3 }; },
          P + "kernel_sizes array size (1) must match dilations size (2)" },
        { "no kernel key", [] (json& e) { e.erase ("kernel_size"); e["activation"] = 5; },
          P + "either kernel_size (int) or kernel_sizes (array) must be provided" },
        { "activation list too long", [] (json& e) { e["activation"] = { "Tanh", "ReLU", "ReLU" }; },
          P + "activation array size (3) must match dilations size (2)" },
        { "activation missing", [] (json& e) { e.erase ("activation"); }, "Invalid activation config: expected string or object" },
        { "gating text with wrong case", [] (json& e) { e["gating_mode"] = "Gated"; }, "Invalid gating_mode: Gated" },
        { "gating mode not a string", [] (json& e) { e["gating_mode"] = { "gated", 1 }; },
          "[json.exception.type_error.302] type must be string, but is number" },
        { "secondary list shorter than needed", [] (json& e) {
             // The first layer needs no secondary, yet a one-element list fails because the list
             // has to reach index 1, the gated layer.
             e["gating_mode"] = { "none", "gated" };
             e["secondary_activation"] = { "Tanh" };
         },
          P + "secondary_activation array size must be at least 2" },
        { "gating list too short", [] (json& e) { e["gating_mode"] = { "gated" }; }, P + "gating_mode array size (1) must match dilations size (2)" },
        { "secondary list too long", [] (json& e) {
             // With every layer gated, a list longer than dilations is refused by exact size,
             // unlike the minimum-length rule above.
             e["gating_mode"] = { "gated", "gated" };
             e["secondary_activation"] = { "Tanh", "Tanh", "Tanh" };
         },
          P + "secondary_activation array size (3) must match dilations size (2)" },
        { "gated not a boolean", [] (json& e) { e["gated"] = 1; }, "[json.exception.type_error.302] type must be boolean, but is number" },
        { "head1x1 without out_channels", [] (json& e) { e["head1x1"] = { { "active", true }, { "groups", 1 } }; },
          P + "head1x1 is missing 'out_channels'" },
        { "FiLM true", [] (json& e) { e["conv_pre_film"] = true; }, "[json.exception.type_error.306] cannot use value() with boolean" },
        { "FiLM null", [] (json& e) { e["head1x1_post_film"] = nullptr; }, "[json.exception.type_error.306] cannot use value() with null" },
        { "layer1x1 FiLM without layer1x1", [] (json& e) {
             e["layer1x1"] = { { "active", false }, { "groups", 1 } };
             e["layer1x1_post_film"] = json::object();
             // Dilations is erased too, yet the FiLM message comes out, so this check runs before
             // dilations is read.
             e.erase ("dilations");
         },
          P + "layer1x1_post_film cannot be active when layer1x1.active is false" },
        { "dilations missing", [] (json& e) { e.erase ("dilations"); }, "[json.exception.type_error.302] type must be array, but is null" },
        { "dilations empty", [] (json& e) { e["dilations"] = json::array(); }, "LayerArrayParams: kernel_sizes must not be empty" },
        { "channels past int", [] (json& e) { e["channels"] = 5000000000LL; }, P + "channels (5000000000) is outside the range of int" },
        { "channels 0", [] (json& e) { e["channels"] = 0; e["bottleneck"] = 2; }, P + "channels must be at least 1 (got 0)" },
        { "groups 0", [] (json& e) { e["groups_input_mixin"] = 0; }, P + "groups_input_mixin must be at least 1 (got 0)" },
        { "dilation 0", [] (json& e) { e["dilations"] = { 1, 0 }; }, P + "dilations entries must be at least 1 (got 0)" },
        { "head dilation -1", [] (json& e) { e["head"] = { { "out_channels", 1 }, { "kernel_size", 2 }, { "head_dilation", -1 }, { "bias", true } }; },
          P + "head_dilation must be at least 1 (got -1)" },
        { "FiLM groups 0", [] (json& e) { e["conv_post_film"] = { { "groups", 0 } }; }, P + "conv_post_film.groups must be at least 1 (got 0)" },
        { "dilation past int", [] (json& e) { e["dilations"] = { 1, -3.0e10 }; }, P + "dilations (-30000000000.0) is outside the range of int" },
    };
    // Each case edits a fresh copy of entry, so no edit builds on another.
    for (const auto& c : cases)
    {
        json e = entry();
        c.edit (e);
        EXPECT_EQ (parse_error (config_with (e)), c.message) << c.name;
    }
}

TEST (WaveNetConfigTest, TopLevelMessages)
{
    // The same pattern for keys outside the layer arrays, starting each time from a config that
    // parses.
    const json good = config_with (entry());
    struct Case
    {
        const char* name;
        std::function<void (json&)> edit;
        std::string message;
    };
    // A valid top-level head with no in_channels; HeadForms shows in_channels then taken from the
    // last array's head_size, and the 'head in_channels' case shows a conflicting value refused.
    const json head = { { "channels", 4 }, { "out_channels", 1 }, { "kernel_sizes", { 3, 1 } }, { "activation", "ReLU" } };
    // A missing 'layers' key is reported by name, while layers set to null passes that check and
    // reaches the at-least-one-array check. With an empty array, head_scale and in_channels are
    // still read and fail first, so they come before that check. A non-object head fails in at(),
    // head activation names are case-sensitive, and range errors quote the value that did not fit,
    // such as 1e+300 for head_scale.
    const std::vector<Case> cases {
        { "config not an object", [] (json& c) { c = json::array(); },
          "[json.exception.type_error.305] cannot use operator[] with a string argument with array" },
        { "no layers", [] (json& c) { c.erase ("layers"); }, "WaveNet config is missing 'layers'" },
        { "layers a string", [] (json& c) { c["layers"] = "x"; },
          "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string" },
        { "layers a non-empty object", [] (json& c) { c["layers"] = { { "a", 1 } }; },
          "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object" },
        { "empty layers, no head_scale", [] (json& c) { c["layers"] = json::array(); c.erase ("head_scale"); },
          "WaveNet config is missing 'head_scale'" },
        { "empty layers, bad in_channels", [] (json& c) { c["layers"] = json::array(); c["in_channels"] = "1"; },
          "[json.exception.type_error.302] type must be number, but is string" },
        { "empty layers", [] (json& c) { c["layers"] = nullptr; }, "WaveNet config requires at least one layer array" },
        { "head_scale a string", [] (json& c) { c["head_scale"] = "1"; }, "[json.exception.type_error.302] type must be number, but is string" },
        { "head in_channels", [&] (json& c) { c["head"] = head; c["head"]["in_channels"] = 2; },
          "WaveNet config: head.in_channels (2) must equal last layer's head_size (1)" },
        { "head without channels", [&] (json& c) { c["head"] = head; c["head"].erase ("channels"); },
          "[json.exception.out_of_range.403] key 'channels' not found" },
        { "head not an object", [] (json& c) { c["head"] = 4; }, "[json.exception.type_error.304] cannot use at() with number" },
        { "head kernel_sizes not a list", [&] (json& c) { c["head"] = head; c["head"]["kernel_sizes"] = "3"; },
          "[json.exception.type_error.302] type must be array, but is string" },
        { "head kernel_sizes empty", [&] (json& c) { c["head"] = head; c["head"]["kernel_sizes"] = json::array(); },
          "WaveNet config: head.kernel_sizes must be non-empty" },
        { "head_scale past float", [] (json& c) { c["head_scale"] = 1e300; },
          "WaveNet config: head_scale (1e+300) is outside the range of float" },
        { "in_channels past int", [] (json& c) { c["in_channels"] = -4294967296LL; },
          "WaveNet config: in_channels (-4294967296) is outside the range of int" },
        { "in_channels 0", [] (json& c) { c["in_channels"] = 0; }, "WaveNet config: in_channels must be at least 1 (got 0)" },
        { "head out_channels 0", [&] (json& c) { c["head"] = head; c["head"]["out_channels"] = 0; },
          "WaveNet config: head.out_channels must be at least 1 (got 0)" },
        { "head activation unknown", [&] (json& c) { c["head"] = head; c["head"]["activation"] = "relu"; },
          "Unknown activation type: relu" },
    };
    for (const auto& c : cases)
    {
        json config = good;
        c.edit (config);
        EXPECT_EQ (parse_error (config), c.message) << c.name;
    }
    // Confirms the unedited base config itself parses, so every message above comes from its edit.
    EXPECT_EQ (parse_error (good), "(accepted)");
}

// A nested model that the condition reader builds: a one-layer WaveNet.
json nested_model (std::optional<double> rate)
{
    // The same one-array config as the outer tests wrapped in a full model object; sample_rate is
    // written only when rate holds a value, so nullopt leaves the key out.
    json m = { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", config_with (entry()) } };
    // All weights are zero; these tests read only the nested model's expected rate.
    m["weights"] = std::vector<float> ((size_t) (2 + 2 * (3 * 4 + 2 + 2 + 6) + 3 + 1), 0.0f);
    if (rate)
        m["sample_rate"] = *rate;
    return m;
}

TEST (WaveNetConfigTest, ConditionModelRateMustMatch)
{
    json config = config_with (entry());
    config["condition_dsp"] = nested_model (std::nullopt);
    // With no sample_rate in the nested model, its rate shows as -1 in the message.
    EXPECT_EQ (parse_error (config, 48000.0),
               "Condition DSP expected sample rate (-1) doesn't match WaveNet expected sample rate (48000!\n");
    config["condition_dsp"] = nested_model (44100.5);
    EXPECT_EQ (parse_error (config, 48000.0),
               "Condition DSP expected sample rate (44100.5) doesn't match WaveNet expected sample rate (48000!\n");
    // The condition model comes first: a broken one fails before the layers are read.
    config["layers"] = 7;
    config["condition_dsp"]["architecture"] = "Nope";
    EXPECT_NE (parse_error (config, 48000.0).find ("Nope"), std::string::npos);

    config = config_with (entry());
    config["condition_dsp"] = nested_model (48000.0);
    // With matching rates, the nested model is kept in the result and reports 48000.
    const auto parsed = nam::wavenet::parse_wavenet_config (config, 48000.0);
    ASSERT_TRUE (parsed.condition_dsp);
    EXPECT_EQ (parsed.condition_dsp->get_expected_sample_rate(), 48000.0);
}

TEST (WaveNetConfigTest, Defaults)
{
    // The base entry sets nothing optional, so every value checked here is a default; bottleneck
    // and head1x1.out_channels follow channels rather than a fixed number.
    const auto c = nam::wavenet::parse_wavenet_config (config_with (entry()), -1.0);
    EXPECT_EQ (c.in_channels, 1);
    EXPECT_FALSE (c.with_head);
    EXPECT_FALSE (c.head.has_value());
    EXPECT_FALSE (c.condition_dsp);
    EXPECT_FLOAT_EQ (c.head_scale, 0.5f);
    ASSERT_EQ (c.layer_arrays.size(), 1u);
    const auto& p = c.layer_arrays[0];
    EXPECT_EQ (p.groups_input, 1);
    EXPECT_EQ (p.groups_input_mixin, 1);
    EXPECT_EQ (p.bottleneck, 2); // = channels
    EXPECT_TRUE (p.layer1x1.active);
    EXPECT_EQ (p.layer1x1.groups, 1);
    EXPECT_FALSE (p.head1x1.active);
    EXPECT_EQ (p.head1x1.out_channels, 2); // = channels
    EXPECT_EQ (p.head_kernel_size, 1);
    EXPECT_EQ (p.head_dilation, 1);
    EXPECT_TRUE (p.head_bias);
    EXPECT_EQ (p.kernel_sizes, (std::vector<int> { 3, 3 }));
    EXPECT_EQ (p.gating_modes, (std::vector<GatingMode> { GatingMode::NONE, GatingMode::NONE }));
    // Every FiLM slot defaults to inactive, no shift and groups 1, whereas FiLMParsing shows an
    // empty object turning on both active and shift.
    for (const auto* f : { &p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film, &p.input_mixin_post_film,
                           &p.activation_pre_film, &p.activation_post_film, &p.layer1x1_post_film, &p.head1x1_post_film })
    {
        EXPECT_FALSE (f->active);
        EXPECT_FALSE (f->shift);
        EXPECT_EQ (f->groups, 1);
    }
}

TEST (WaveNetConfigTest, NumbersConvertLikeTheJsonLibrary)
{
    // Neither the float nor the booleans raise a type error, unlike strings in the cases above;
    // layer1x1 is given explicitly with active true and groups 1.
    json e = entry();
    e["channels"] = 2.9; // cut toward zero
    e["bottleneck"] = true; // a boolean counts as 0 or 1
    e["layer1x1"] = { { "active", true }, { "groups", 1 } };
    json config = config_with (e);
    config["head_scale"] = true;
    const auto c = nam::wavenet::parse_wavenet_config (config, -1.0);
    EXPECT_EQ (c.layer_arrays[0].channels, 2);
    EXPECT_EQ (c.layer_arrays[0].bottleneck, 1);
    EXPECT_FLOAT_EQ (c.head_scale, 1.0f);
}

TEST (WaveNetConfigTest, FiLMParsing)
{
    struct Case
    {
        json value;
        bool present, active, shift;
        int groups;
    };
    // A missing key or false gives an inactive slot; any object turns it on with shift true unless
    // the object says otherwise. Even active false inside an object keeps shift true, and groups
    // defaults to 1. True and null are type errors, as MessagesFollowTheReadOrder shows.
    const std::vector<Case> cases {
        { nullptr, false, false, false, 1 },
        { false, true, false, false, 1 },
        { json::object(), true, true, true, 1 },
        { { { "shift", false } }, true, true, false, 1 },
        { { { "active", false }, { "groups", 2 } }, true, false, true, 2 },
    };
    for (const auto& c : cases)
    {
        json e = entry();
        // When present is false the key is left out altogether rather than set to null.
        if (c.present)
            e["activation_post_film"] = c.value;
        const auto f = nam::wavenet::parse_film_params (e, "activation_post_film");
        EXPECT_EQ (f.active, c.active) << c.value;
        EXPECT_EQ (f.shift, c.shift) << c.value;
        EXPECT_EQ (f.groups, c.groups) << c.value;
    }
}

TEST (WaveNetConfigTest, GatingParsing)
{
    auto parse = [] (const std::function<void (json&)>& edit) {
        json e = entry();
        edit (e);
        return nam::wavenet::parse_wavenet_config (config_with (e), -1.0).layer_arrays.at (0);
    };

    // A single gating string applies to every layer, and gated with no secondary_activation falls
    // back to Sigmoid as the secondary.
    auto p = parse ([] (json& e) { e["gating_mode"] = "gated"; });
    EXPECT_EQ (p.gating_modes, (std::vector<GatingMode> { GatingMode::GATED, GatingMode::GATED }));
    EXPECT_EQ (p.secondary_activation_configs[1].type, ActType::Sigmoid);

    p = parse ([] (json& e) {
        e["gating_mode"] = "blended";
        e["secondary_activation"] = "ReLU";
    });
    // Blended takes the given secondary_activation, here ReLU at index 0.
    EXPECT_EQ (p.gating_modes[0], GatingMode::BLENDED);
    EXPECT_EQ (p.secondary_activation_configs[0].type, ActType::ReLU);

    p = parse ([] (json& e) {
        e["gated"] = true;
        e["secondary_activation"] = "ReLU"; // not read in the older form
    });
    // Index 1 shows that the boolean applies to every layer and that the secondary stays Sigmoid.
    EXPECT_EQ (p.gating_modes[1], GatingMode::GATED);
    EXPECT_EQ (p.secondary_activation_configs[1].type, ActType::Sigmoid);

    p = parse ([] (json& e) { e["gated"] = false; });
    EXPECT_EQ (p.gating_modes[0], GatingMode::NONE);

    // A "none" layer never reads its element, even an invalid one.
    p = parse ([] (json& e) {
        e["gating_mode"] = { "none", "gated" };
        e["secondary_activation"] = { "Bogus", "Softsign" };
        // Activation lists may mix plain names with objects that carry parameters, such as
        // LeakyReLU's negative_slope.
        e["activation"] = { "ReLU", { { "type", "LeakyReLU" }, { "negative_slope", 0.2 } } };
    });
    EXPECT_EQ (p.gating_modes, (std::vector<GatingMode> { GatingMode::NONE, GatingMode::GATED }));
    EXPECT_EQ (p.secondary_activation_configs[1].type, ActType::Softsign);
    EXPECT_EQ (p.activation_configs[0].type, ActType::ReLU);
    EXPECT_FLOAT_EQ (p.activation_configs[1].negative_slope.value(), 0.2f);

    // The lowercase name is accepted here, matching the case-sensitive rejection of 'Gated' above.
    EXPECT_EQ (nam::wavenet::parse_gating_mode ("none"), GatingMode::NONE);
}

TEST (WaveNetConfigTest, HeadForms)
{
    json e = entry();
    e["head"] = nullptr; // the older form decides
    auto p = nam::wavenet::parse_wavenet_config (config_with (e), -1.0).layer_arrays[0];
    EXPECT_EQ (p.head_size, 1);
    EXPECT_EQ (p.head_kernel_size, 1);
    EXPECT_EQ (p.head_dilation, 1);

    // The head object overrides the entry's legacy keys: bias false wins over head_bias true, and
    // its kernel_size 4 applies to the head only, not to the layers.
    e["head"] = { { "out_channels", 3 }, { "kernel_size", 4 }, { "head_dilation", 2 }, { "bias", false } };
    p = nam::wavenet::parse_wavenet_config (config_with (e), -1.0).layer_arrays[0];
    EXPECT_EQ (p.head_size, 3);
    EXPECT_EQ (p.head_kernel_size, 4);
    EXPECT_EQ (p.head_dilation, 2);
    EXPECT_FALSE (p.head_bias);

    json config = config_with (entry());
    // in_channels null counts as absent, so it is filled in rather than compared against
    // head_size.
    config["head"] = { { "in_channels", nullptr }, { "channels", 4 }, { "out_channels", 2 }, { "kernel_sizes", { 3, 1 } },
                       { "activation", "ReLU" } };
    const auto c = nam::wavenet::parse_wavenet_config (config, -1.0);
    ASSERT_TRUE (c.with_head && c.head.has_value());
    EXPECT_EQ (c.head->in_channels, 1); // the last array's head_size
    EXPECT_EQ (c.head->channels, 4);
    EXPECT_EQ (c.head->out_channels, 2);
    EXPECT_EQ (c.head->kernel_sizes, (std::vector<int> { 3, 1 }));
}

TEST (WaveNetConfigTest, RecordChecksItsLists)
{
    const nam::activations::ActivationConfig tanh (ActType::Tanh);
    auto make = [&] (int head_kernel, std::vector<int> kernels, size_t acts, size_t gates, size_t secondaries) {
        // Dilations are fixed at {1, 2}, so each list must have 2 elements.
        return nam::wavenet::LayerArrayParams (1, 1, 1, 1, head_kernel, 1, 1, std::move (kernels), { 1, 2 },
                                               std::vector (acts, tanh), std::vector (gates, GatingMode::NONE), false, 1, 1,
                                               {}, {}, std::vector (secondaries, tanh), {}, {}, {}, {}, {}, {}, {}, {});
    };
    struct Case
    {
        int head_kernel;
        std::vector<int> kernels;
        size_t acts, gates, secondaries;
        const char* message;
    };
    // The rows fix the constructor's check order: head kernel first, then a non-empty kernel list,
    // then the length of each list against dilations in turn.
    const std::vector<Case> cases {
        { 0, {}, 0, 0, 0, "LayerArrayParams: head_kernel_size must be >= 1" },
        { 1, {}, 0, 0, 0, "LayerArrayParams: kernel_sizes must not be empty" },
        { 1, { 3 }, 0, 0, 0, "LayerArrayParams: dilations size (2) must match kernel_sizes size (1)" },
        { 1, { 3, 3 }, 1, 0, 0, "LayerArrayParams: dilations size (2) must match activation_configs size (1)" },
        { 1, { 3, 3 }, 2, 3, 0, "LayerArrayParams: dilations size (2) must match gating_modes size (3)" },
        { 1, { 3, 3 }, 2, 2, 0, "LayerArrayParams: dilations size (2) must match secondary_activation_configs size (0)" },
    };
    for (const auto& c : cases)
    {
        try
        {
            make (c.head_kernel, c.kernels, c.acts, c.gates, c.secondaries);
            ADD_FAILURE() << c.message;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ (e.what(), c.message);
        }
    }
    // With head kernel 1 and every list of length 2, the record is built.
    EXPECT_NO_THROW (make (1, { 3, 3 }, 2, 2, 2));
}

TEST (WaveNetConfigTest, RegisteredUnderWaveNet)
{
    // The registry finds the reader under 'WaveNet' and returns the WaveNetConfig through a
    // base-class pointer.
    auto config = nam::config_parser_registry().parse_config ("WaveNet", config_with (entry()), 48000.0);
    auto* wavenet = dynamic_cast<nam::wavenet::WaveNetConfig*> (config.get());
    ASSERT_NE (wavenet, nullptr);
    EXPECT_EQ (wavenet->layer_arrays.size(), 1u);
    // The generic reader's errors pass through unchanged.
    EXPECT_THROW (nam::config_parser_registry().parse_config ("WaveNet", json::object(), 48000.0), std::runtime_error);
}

} // namespace
