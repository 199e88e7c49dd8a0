/*
 * Tests matches_a2_shape, which decides from a model's JSON configuration whether it has the exact
 * A2 shape, and the WaveNet registry entry that routes on that decision. Each case edits the
 * shared A2 configuration for 3 and 8 channels and checks the verdict. On a match the channel
 * count is written through the optional pointer; on a miss it is left untouched. Values of the
 * wrong JSON kind raise nlohmann type errors instead of a miss, unless an earlier failed check
 * stops reading first. The last test sends configurations and a whole model object through the
 * registry and the model factory.
 */
#include "engine/A2FastModel.h"
#include "engine/A2Shape.h"
#include "engine/ModelConfig.h"
#include "engine/ModelFile.h"
#include "engine/WaveNetConfig.h"

#include "A2TestModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

using a2_test::a2_config;
using nam::wavenet::a2_fast::matches_a2_shape;
using nlohmann::json;

// Returns the first layer-array object by reference, so edits go straight into the configuration.
json& layer (json& config)
{
    return config["layers"][0];
}

// One table row: a trace label, an edit applied to a fresh configuration, and whether the result
// should still match.
struct ShapeCase
{
    const char* name;
    std::function<void (json&)> change;
    bool matches;
};

TEST (A2Shape, RecognisesBothChannelCountsAndStoresTheCount)
{
    for (int channels : { 3, 8 })
    {
        // Starts at -1 so the test sees the count actually written.
        int stored = -1;
        EXPECT_TRUE (matches_a2_shape (a2_config (channels), &stored));
        EXPECT_EQ (stored, channels);
        // A null pointer is allowed and only skips storing the count.
        EXPECT_TRUE (matches_a2_shape (a2_config (channels), nullptr));
    }
}

TEST (A2Shape, EachDefectFallsBackAndLeavesTheCountAlone)
{
    // Captured by value in the active-FiLM case below.
    const json film_on = { { "active", true } };
    // These shapes still match: a null head, an integer head_scale, no in_channels or gating_mode,
    // an inactive head1x1 or FiLM object, false or string gated values, all-null secondary
    // activations and unread legacy keys. Out-of-range numbers, huge doubles and NaN fail instead
    // of being narrowed, yet 1.9 for in_channels matches. The slope must be near 0.01: 0.01000005
    // passes and 0.0100001 fails. Dropping one dilation or gating mode leaves 22, so a full list
    // holds 23.
    const std::vector<ShapeCase> cases = {
        // Model level, tested before any layer key is read.
        { "channels 4", [] (json& c) { layer (c)["channels"] = 4; layer (c)["bottleneck"] = 4; }, false },
        { "second layer array", [] (json& c) { c["layers"].push_back (c["layers"][0]); }, false },
        { "empty layers", [] (json& c) { c["layers"] = json::array(); }, false },
        { "post-stack head", [] (json& c) { c["head"] = { { "channels", 4 } }; }, false },
        { "null post-stack head", [] (json& c) { c["head"] = nullptr; }, true },
        { "condition model", [] (json& c) { c["condition_dsp"] = { { "architecture", "Linear" } }; }, false },
        { "head_scale missing", [] (json& c) { c.erase ("head_scale"); }, false },
        { "head_scale a string", [] (json& c) { c["head_scale"] = "0.02"; }, false },
        { "head_scale an integer", [] (json& c) { c["head_scale"] = 1; }, true },
        { "in_channels 2", [] (json& c) { c["in_channels"] = 2; }, false },
        { "in_channels absent", [] (json& c) { c.erase ("in_channels"); }, true },
        // Sizes.
        { "input_size absent", [] (json& c) { layer (c).erase ("input_size"); }, false },
        { "condition_size 2", [] (json& c) { layer (c)["condition_size"] = 2; }, false },
        { "bottleneck missing", [] (json& c) { layer (c).erase ("bottleneck"); }, false },
        { "bottleneck differs", [] (json& c) { layer (c)["bottleneck"] = 4; }, false },
        // Numbers an int cannot hold are never narrowed onto a table value.
        { "in_channels 1e10", [] (json& c) { c["in_channels"] = 1e10; }, false },
        { "in_channels 1.9", [] (json& c) { c["in_channels"] = 1.9; }, true },
        { "input_size 2^32 + 1", [] (json& c) { layer (c)["input_size"] = 4294967297ULL; }, false },
        { "condition_size 1 - 2^32", [] (json& c) { layer (c)["condition_size"] = -4294967295LL; }, false },
        { "channels and bottleneck 1e10",
          [] (json& c) { layer (c)["channels"] = 1e10; layer (c)["bottleneck"] = 1e10; }, false },
        { "channels and bottleneck NaN",
          [] (json& c) { layer (c)["channels"] = NAN; layer (c)["bottleneck"] = NAN; }, false },
        { "head kernel_size 2^32 + 16", [] (json& c) { layer (c)["head"]["kernel_size"] = 4294967312ULL; }, false },
        { "groups_input -1e300", [] (json& c) { layer (c)["groups_input"] = -1e300; }, false },
        // Kernel sizes and dilations.
        { "kernel size 6.0", [] (json& c) { layer (c)["kernel_sizes"][0] = 6.0; }, false },
        { "kernel size changed", [] (json& c) { layer (c)["kernel_sizes"][14] = 6; }, false },
        { "single kernel_size only",
          [] (json& c) { layer (c).erase ("kernel_sizes"); layer (c)["kernel_size"] = 6; }, false },
        { "22 dilations", [] (json& c) { layer (c)["dilations"].erase (22); }, false },
        { "dilation changed", [] (json& c) { layer (c)["dilations"][15] = 12; }, false },
        { "dilation as string", [] (json& c) { layer (c)["dilations"][0] = "1"; }, false },
        // Activations.
        { "one activation object", [] (json& c) { layer (c)["activation"] = layer (c)["activation"][0]; }, false },
        { "bare activation name", [] (json& c) { layer (c)["activation"][3] = "LeakyReLU"; }, false },
        { "slope within 1e-7", [] (json& c) { layer (c)["activation"][5]["negative_slope"] = 0.01000005; }, true },
        { "slope 0.0100001", [] (json& c) { layer (c)["activation"][5]["negative_slope"] = 0.0100001; }, false },
        { "slope missing", [] (json& c) { layer (c)["activation"][5].erase ("negative_slope"); }, false },
        { "lower-case type", [] (json& c) { layer (c)["activation"][5]["type"] = "leakyrelu"; }, false },
        { "ReLU", [] (json& c) { layer (c)["activation"][22] = { { "type", "ReLU" } }; }, false },
        // Gating.
        { "gating_mode absent", [] (json& c) { layer (c).erase ("gating_mode"); }, true },
        { "gating_mode null", [] (json& c) { layer (c)["gating_mode"] = nullptr; }, true },
        { "gating_mode the string none", [] (json& c) { layer (c)["gating_mode"] = "none"; }, false },
        { "one layer gated", [] (json& c) { layer (c)["gating_mode"][7] = "gated"; }, false },
        { "22 gating modes", [] (json& c) { layer (c)["gating_mode"].erase (0); }, false },
        { "gated true", [] (json& c) { layer (c)["gated"] = true; }, false },
        { "gated false", [] (json& c) { layer (c)["gated"] = false; }, true },
        { "gated as a string", [] (json& c) { layer (c)["gated"] = "yes"; }, true },
        { "23 null secondary activations",
          [] (json& c) { layer (c)["secondary_activation"] = json (std::vector<std::nullptr_t> (23, nullptr)); }, true },
        { "a secondary activation", [] (json& c) { layer (c)["secondary_activation"] = "Sigmoid"; }, false },
        // 1x1 convolutions and the head.
        { "head1x1 inactive with other count",
          [] (json& c) { layer (c)["head1x1"] = { { "active", false }, { "out_channels", 5 } }; }, true },
        { "head1x1 true (not an object)", [] (json& c) { layer (c)["head1x1"] = true; }, true },
        { "head1x1 active", [] (json& c) { layer (c)["head1x1"]["active"] = true; }, false },
        { "layer1x1 missing", [] (json& c) { layer (c).erase ("layer1x1"); }, false },
        { "layer1x1 inactive", [] (json& c) { layer (c)["layer1x1"]["active"] = false; }, false },
        { "layer1x1 without active", [] (json& c) { layer (c)["layer1x1"].erase ("active"); }, false },
        { "layer1x1 grouped", [] (json& c) { layer (c)["layer1x1"]["groups"] = 3; }, false },
        { "legacy head keys only",
          [] (json& c) { layer (c).erase ("head"); layer (c)["head_size"] = 1; layer (c)["head_bias"] = true; }, false },
        { "head kernel 15", [] (json& c) { layer (c)["head"]["kernel_size"] = 15; }, false },
        { "head without bias", [] (json& c) { layer (c)["head"]["bias"] = false; }, false },
        { "head dilation 2", [] (json& c) { layer (c)["head"]["head_dilation"] = 2; }, false },
        { "head two outputs", [] (json& c) { layer (c)["head"]["out_channels"] = 2; }, false },
        // FiLM.
        { "FiLM false", [] (json& c) { layer (c)["conv_pre_film"] = false; }, true },
        { "FiLM null", [] (json& c) { layer (c)["activation_post_film"] = nullptr; }, true },
        { "FiLM inactive object",
          [] (json& c) { layer (c)["head1x1_post_film"] = { { "active", false }, { "shift", true } }; }, true },
        { "FiLM true", [] (json& c) { layer (c)["conv_post_film"] = true; }, false },
        { "FiLM empty object", [] (json& c) { layer (c)["input_mixin_pre_film"] = json::object(); }, false },
        { "FiLM shift only", [] (json& c) { layer (c)["layer1x1_post_film"] = { { "shift", false } }; }, false },
        { "FiLM as 0", [] (json& c) { layer (c)["activation_pre_film"] = 0; }, false },
        { "FiLM active", [=] (json& c) { layer (c)["input_mixin_post_film"] = film_on; }, false },
        // Grouping and slimming.
        { "groups_input 2", [] (json& c) { layer (c)["groups_input"] = 2; }, false },
        { "groups_input_mixin 2", [] (json& c) { layer (c)["groups_input_mixin"] = 2; }, false },
        { "slimmable object", [] (json& c) { layer (c)["slimmable"] = { { "method", "slice_channels_uniform" } }; }, false },
        { "slimmable null", [] (json& c) { layer (c)["slimmable"] = nullptr; }, true },
        // Keys no step reads.
        { "unused legacy keys", [] (json& c) { layer (c)["head_size"] = 7; layer (c)["kernel_size"] = 9; }, true },
    };

    // Every row runs on both channel counts, each time on a fresh copy of the configuration.
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        for (int channels : { 3, 8 })
        {
            json config = a2_config (channels);
            k.change (config);
            // Seeded with 77 so that any write on a miss would show.
            int stored = 77;
            EXPECT_EQ (matches_a2_shape (config, &stored), k.matches);
            // On a match the stored value must equal the channel count; on a miss it must still be
            // 77.
            EXPECT_EQ (stored, k.matches ? channels : 77);
        }
    }
}

TEST (A2Shape, NonObjectConfigurationsAreNoMatch)
{
    // Null, number, array and string all return false without throwing.
    for (const json& config : { json(), json (3), json::array ({ 1 }), json ("A2") })
        EXPECT_FALSE (matches_a2_shape (config, nullptr)) << config.dump();
}

TEST (A2Shape, WrongKindsOfValuesRaiseTheJsonLibraryErrors)
{
    // A configuration edit paired with the exact what() text of the type error it must raise.
    struct ErrorCase
    {
        const char* name;
        std::function<void (json&)> change;
        const char* message;
    };
    // Each edit puts a value of the wrong kind where the check reads it, so the message names the
    // expected type. An array in place of the layer object fails on value() lookup instead.
    const std::vector<ErrorCase> cases = {
        { "layer array not an object", [] (json& c) { c["layers"][0] = json::array ({ 1 }); },
          "[json.exception.type_error.306] cannot use value() with array" },
        { "in_channels a string", [] (json& c) { c["in_channels"] = "1"; },
          "[json.exception.type_error.302] type must be number, but is string" },
        { "activation type a number", [] (json& c) { layer (c)["activation"][2]["type"] = 4; },
          "[json.exception.type_error.302] type must be string, but is number" },
        { "slope a string", [] (json& c) { layer (c)["activation"][2]["negative_slope"] = "0.01"; },
          "[json.exception.type_error.302] type must be number, but is string" },
        { "layer1x1 active a string", [] (json& c) { layer (c)["layer1x1"]["active"] = "yes"; },
          "[json.exception.type_error.302] type must be boolean, but is string" },
        { "head1x1 active a string", [] (json& c) { layer (c)["head1x1"]["active"] = "no"; },
          "[json.exception.type_error.302] type must be boolean, but is string" },
        { "FiLM active a number", [] (json& c) { layer (c)["conv_pre_film"] = { { "active", 0 } }; },
          "[json.exception.type_error.302] type must be boolean, but is number" },
        { "groups_input null", [] (json& c) { layer (c)["groups_input"] = nullptr; },
          "[json.exception.type_error.302] type must be number, but is null" },
    };
    // These cases run on the 8-channel configuration only.
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        json config = a2_config (8);
        k.change (config);
        int stored = 5;
        try
        {
            // Only type_error is caught; any other exception escapes and fails the test.
            matches_a2_shape (config, &stored);
            ADD_FAILURE() << "no error";
        }
        catch (const nlohmann::json::type_error& e)
        {
            EXPECT_EQ (std::string (e.what()), k.message);
        }
        // Even when reading throws, the pointer keeps its seeded 5.
        EXPECT_EQ (stored, 5);
    }

    // A failed earlier step reads nothing after it: the bad value is never seen.
    json config = a2_config (3);
    layer (config)["layer1x1"]["active"] = "yes";
    // Without this line the call would throw the boolean type error instead of returning false.
    config["condition_dsp"] = { { "architecture", "Linear" } };
    EXPECT_FALSE (matches_a2_shape (config, nullptr));
}

// The "WaveNet" entry hands A2 configurations to the fast model and everything else,
// including near misses, to the generic reader.
TEST (A2Shape, WaveNetEntryRoutesByShape)
{
    // Parses through the registry entry named WaveNet at 48 kHz, the same way a model file would
    // be read.
    auto parse = [] (const json& config) { return nam::config_parser_registry().parse_config ("WaveNet", config, 48000.0); };
    for (int channels : { 3, 8 })
    {
        // Exact A2 configurations come back as the fast configuration with the matching channel
        // count.
        auto config = parse (a2_config (channels));
        auto* fast = dynamic_cast<nam::wavenet::a2_fast::A2FastConfig*> (config.get());
        ASSERT_NE (fast, nullptr);
        EXPECT_EQ (fast->channels, channels);
    }

    // Near misses, 4 channels or no bottleneck key, must produce the generic WaveNetConfig.
    json four = a2_config (3);
    layer (four)["channels"] = 4;
    layer (four)["bottleneck"] = 4;
    json no_bottleneck = a2_config (8);
    layer (no_bottleneck).erase ("bottleneck");
    for (const json& config : { four, no_bottleneck })
        EXPECT_NE (dynamic_cast<nam::wavenet::WaveNetConfig*> (parse (config).get()), nullptr);

    json bad = a2_config (3);
    bad["in_channels"] = "1";
    // A type error is not absorbed by the routing; it reaches the caller instead of falling back
    // to the generic reader.
    EXPECT_THROW (parse (bad), nlohmann::json::type_error);

    // A whole model object builds and runs the fast model.
    const json file = { { "version", "0.5.4" },
                        { "architecture", "WaveNet" },
                        { "config", a2_config (3) },
                        { "weights", std::vector<float> (1871, 0.01f) } };
    // 1871 is the exact 3-channel weight count, so the stream neither runs short nor has trailing
    // floats.
    auto model = nam::create_model_from_json (file);
    // The factory must produce the fast 3-channel model specifically.
    ASSERT_NE (dynamic_cast<nam::wavenet::a2_fast::A2FastModel<3>*> (model.get()), nullptr);
    // Reset before processing so the model is sized for the 64-frame block.
    model->reset (48000.0, 64);
    std::vector<float> x (64, 0.1f), y (64, 0.0f);
    float* ip = x.data();
    float* op = y.data();
    model->process (&ip, &op, 64);
    EXPECT_TRUE (std::isfinite (y[63]));
    // With constant input and non-zero weights, the last output must be finite and non-zero,
    // showing the model computed output.
    EXPECT_NE (y[63], 0.0f);
}

} // namespace
