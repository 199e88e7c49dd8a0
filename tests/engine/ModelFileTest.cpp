/*
 * Tests for loading model files and JSON objects into DSP models. Each test either writes text
 * into its scratch folder or builds a json object, then passes it to load_model_file,
 * load_model_file_with_data or create_model_from_json. It then checks the exact exception text,
 * the model's fields, its printed warnings or its output. linear_object gives a small valid Linear
 * model, and nested_containers wraps it in SlimmableContainer levels for the nesting, warm-up and
 * warning tests. Because messages are compared in full, any change in wording or in the order of
 * the loader's checks shows up here.
 */
#include "engine/DSP.h"
#include "engine/Linear.h"
#include "engine/ModelFile.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using nam::json;

// A folder of its own for every test (ctest runs them in parallel).
using ModelFileTest = engine_test::ScratchFileTest;

// A valid Linear model: receptive_field 2 with bias takes three weights, two taps (1, 0.5) and a
// bias (0.25). The version argument lets tests choose a partially supported version.
json linear_object (const std::string& version = "0.5.0")
{
    return json { { "version", version },
                  { "architecture", "Linear" },
                  { "config", { { "receptive_field", 2 }, { "bias", true } } },
                  { "weights", { 1.0, 0.5, 0.25 } } };
}

// A container holding one model, nested depth times around a Linear model.
json nested_containers (int depth, const std::string& version = "0.5.0")
{
    json model = linear_object (version);
    // Each pass makes the previous model the single submodel of a new container with empty
    // weights. Depth 0 returns the bare Linear model, and depth n gives n + 1 model objects.
    for (int i = 0; i < depth; ++i)
        model = json { { "version", version },
                       { "architecture", "SlimmableContainer" },
                       { "config", { { "submodels", json::array ({ { { "max_value", 1.0 }, { "model", model } } }) } } },
                       { "weights", json::array() } };
    return model;
}

// Computed once, so that every check for empty input compares against the exact wording of the
// JSON library in use.
const std::string empty_input_error = engine_test::library_parse_error ("");
using engine_test::library_parse_error;

TEST (ModelFileLibraryTest, EmptyInputIsParseError101)
{
    EXPECT_EQ (empty_input_error.rfind ("[json.exception.parse_error.101] parse error at line 1, column 1: ", 0), 0u)
        << empty_input_error;
}

// Every file failure, in the order a load meets them. Each file also carries
// faults that come later, so a row only passes when its check comes first.
TEST_F (ModelFileTest, FailuresInTheOrderALoadMeetsThem)
{
    // what labels the row in failure output, text is the whole file, and message is the exact
    // what() the load must throw.
    struct Row
    {
        std::string what;
        std::string text;
        std::string message;
    };
    // Faults that a load meets only after the checked one: weights as an object, architecture as a
    // number, sample_rate null. If a row's own check came later than any of these, that row would
    // get a different message.
    const std::string later_faults = R"("weights": {}, "architecture": 3, "sample_rate": null)";
    // Worked order from the "sample rate null" row: the architecture "Nope" is unknown and
    // loudness is a string, yet the null sample_rate is reported. So the sample rate is read
    // before the metadata, and both before the architecture lookup.
    const std::vector<Row> rows = {
        { "empty file", "", empty_input_error },
        { "invalid JSON", R"({"version": })", library_parse_error (R"({"version": })") },
        { "top level is an array", R"([{"version": 1}])",
          "[json.exception.type_error.305] cannot use operator[] with a string argument with array" },
        { "version not a string", R"({"version": 5, )" + later_faults + "}",
          "[json.exception.type_error.302] type must be string, but is number" },
        { "version unsupported", R"({"version": "0.8.0", )" + later_faults + "}",
          "Model config is an unsupported version 0.8.0." },
        { "version out of range", R"({"version": "0.99999999999.0", )" + later_faults + "}",
          "Version string out of range: 0.99999999999.0" },
        { "version missing", R"({"config": {}, )" + later_faults + "}", "Corrupted model file is missing version." },
        { "config missing", R"({"version": "0.5.0", )" + later_faults + "}", "Corrupted model file is missing config." },
        { "weights missing", R"({"version": "0.5.0", "config": {}, "architecture": 3})",
          "Corrupted model file is missing weights." },
        { "weights not an array", R"({"version": "0.5.0", "config": {}, )" + later_faults + "}",
          "[json.exception.type_error.302] type must be array, but is object" },
        { "weight not a number", R"({"version": "0.5.0", "config": {}, "weights": [1, "a"], "architecture": 3})",
          "[json.exception.type_error.302] type must be number, but is string" },
        { "architecture missing", R"({"version": "0.5.0", "config": {}, "weights": [], "sample_rate": null})",
          "Corrupted model file is missing architecture." },
        { "architecture not a string", R"({"version": "0.5.0", "config": {}, "weights": [], "architecture": 3, "sample_rate": null})",
          "[json.exception.type_error.302] type must be string, but is number" },
        { "sample rate null",
          R"({"version": "0.5.0", "config": {}, "weights": [], "architecture": "Nope", "sample_rate": null, "metadata": {"loudness": "x"}})",
          "[json.exception.type_error.302] type must be number, but is null" },
        { "loudness a string",
          R"({"version": "0.5.0", "config": {}, "weights": [], "architecture": "Nope", "metadata": {"loudness": "x"}})",
          "[json.exception.type_error.302] type must be number, but is string" },
        { "output level a boolean",
          R"({"version": "0.5.0", "config": {}, "weights": [], "architecture": "Nope", "metadata": {"loudness": 1, "output_level_dbu": true}})",
          "[json.exception.type_error.302] type must be number, but is boolean" },
        { "architecture unknown", R"({"version": "0.5.0", "config": {}, "weights": [], "architecture": "Nope"})",
          "No config parser registered for architecture: Nope" },
        { "architecture's own error",
          R"({"version": "0.5.0", "config": {"receptive_field": 2, "bias": true}, "weights": [1, 2], "architecture": "Linear"})",
          "Params vector does not match expected size based on architecture parameters" },
    };

    for (size_t i = 0; i < rows.size(); ++i)
    {
        // Each row gets its own file name inside the test's folder.
        const auto path = write ("row" + std::to_string (i) + ".nam", rows[i].text);
        try
        {
            // A load that returns counts as a failure. Catching std::exception lets JSON library
            // errors and runtime_errors be compared by what() alike.
            nam::load_model_file (path);
            ADD_FAILURE() << rows[i].what << ": loaded";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (e.what(), rows[i].message) << rows[i].what;
        }
    }
}

TEST_F (ModelFileTest, PathsThatCannotBeRead)
{
    try
    {
        nam::load_model_file (dir / "absent.nam");
        ADD_FAILURE() << "missing file loaded";
    }
    catch (const std::runtime_error& e)
    {
        // The message ends with a newline, and it is matched with that newline included.
        EXPECT_STREQ (e.what(), "Config file doesn't exist!\n");
    }

    // A folder passes the existence check and reads as empty input.
    try
    {
        nam::load_model_file (dir);
        ADD_FAILURE() << "folder loaded";
    }
    catch (const json::parse_error& e)
    {
        EXPECT_EQ (e.what(), empty_input_error);
    }

    // A name longer than the file system allows makes the existence query fail.
    try
    {
        nam::load_model_file (dir / std::string (300, 'x') / "model.nam");
        ADD_FAILURE() << "over-long path loaded";
    }
    catch (const fs::filesystem_error& e)
    {
        // The error code must be the generic ENAMETOOLONG, and what() must name the existence
        // query. This shows the error comes from the throwing exists call, not from opening the
        // file.
        EXPECT_EQ (e.code(), std::error_code (ENAMETOOLONG, std::generic_category()));
        EXPECT_NE (std::string (e.what()).find ("exists"), std::string::npos) << e.what();
    }
}

TEST_F (ModelFileTest, AValidFileLoadsWithItsFieldsAndMetadata)
{
    json file = linear_object();
    file["sample_rate"] = 48000;
    // A null output_level_dbu leaves the output level unset, while the number 12 for
    // input_level_dbu sets the input level.
    file["metadata"] = { { "loudness", -20.5 }, { "input_level_dbu", 12.0 }, { "output_level_dbu", nullptr } };
    // true converts to 1.0f, so the weights become 1, 1, 2.5: the first two are the Linear taps
    // and the last is the bias.
    file["weights"] = { 1, true, 2.5 };
    // Text after the first value is not read.
    const auto path = write ("model.nam", file.dump() + " trailing text {");

    // load_model_file_with_data fills this record as an out parameter, alongside returning the
    // model.
    nam::ModelFileData data;
    auto model = nam::load_model_file_with_data (path, data);
    ASSERT_NE (model, nullptr);
    EXPECT_EQ (model->get_expected_sample_rate(), 48000.0);
    ASSERT_TRUE (model->has_loudness());
    EXPECT_EQ (model->get_loudness(), -20.5);
    EXPECT_TRUE (model->get_has_input_level());
    EXPECT_EQ (model->get_input_level(), 12.0f);
    EXPECT_FALSE (model->get_has_output_level());

    // The cast proves that the "Linear" architecture built a nam::Linear.
    auto* linear = dynamic_cast<nam::Linear*> (model.get());
    ASSERT_NE (linear, nullptr);
    EXPECT_EQ (linear->get_weights(), (std::vector<float> { 1.0f, 1.0f }));
    EXPECT_EQ (linear->get_bias(), 2.5f);

    // The record keeps what the file held; the model was built from a copy.
    EXPECT_EQ (data.version, "0.5.0");
    EXPECT_EQ (data.architecture, "Linear");
    EXPECT_EQ (data.weights, (std::vector<float> { 1.0f, 1.0f, 2.5f }));
    EXPECT_EQ (data.expected_sample_rate, 48000.0);
    EXPECT_EQ (data.config, file["config"]);
    // config and metadata are kept as json values equal to the file's, null entries included.
    EXPECT_EQ (data.metadata, file["metadata"]);
}

TEST_F (ModelFileTest, MetadataWithoutANumberLeavesTheModelWithoutLoudness)
{
    // A null loudness, an array and a plain string all fail to supply numbers, yet the build
    // succeeds with no loudness and no input level. With no sample_rate key, the expected rate is
    // -1.0.
    for (const json& metadata : { json { { "loudness", nullptr } }, json::array ({ 1, 2 }), json ("text") })
    {
        json file = linear_object();
        file["metadata"] = metadata;
        auto model = nam::create_model_from_json (file);
        EXPECT_FALSE (model->has_loudness()) << metadata.dump();
        EXPECT_FALSE (model->get_has_input_level()) << metadata.dump();
        EXPECT_EQ (model->get_expected_sample_rate(), -1.0);
    }
}

TEST_F (ModelFileTest, ProducesTheDocumentedImpulseResponse)
{
    // Round trip through a file the test writes: taps 1, 0.5 and bias 0.25.
    const auto path = write ("fir.nam", linear_object().dump());
    auto model = nam::load_model_file (path);
    // The model is reset for 48 kHz and a block of 3 frames before it processes 3 frames.
    model->reset (48000.0, 3);
    std::vector<float> in = { 1, 0, 0 }, out (3);
    float* ip = in.data();
    float* op = out.data();
    model->process (&ip, &op, 3);
    // Worked values: out[n] = in[n] + 0.5·in[n−1] + 0.25, so the impulse 1, 0, 0 gives 1.25, 0.75,
    // 0.25.
    EXPECT_EQ (out, (std::vector<float> { 1.25f, 0.75f, 0.25f }));
}

TEST_F (ModelFileTest, WarmUpFlagAfterALoadFollowsTheThreadsDefault)
{
    struct Case
    {
        bool thread_default;
        std::optional<bool> while_building;
        bool expected;
    };
    // while_building applies only during the build. Whatever it is, the returned model reports the
    // thread's default, as the expected column shows.
    const Case cases[] = {
        { true, false, true },   // the value only holds during the build
        { false, true, false },  // the returned model gets the thread's default back
        { true, std::nullopt, true },
        { false, std::nullopt, false },
    };
    const auto path = write ("model.nam", nested_containers (1).dump());
    for (const auto& c : cases)
    {
        // Sets this thread's default warm-up flag for the current case.
        nam::WarmUpDefaultScope scope (c.thread_default);
        auto from_file = nam::load_model_file (path, c.while_building);
        auto from_json = nam::create_model_from_json (nested_containers (1), c.while_building);
        EXPECT_EQ (from_file->get_warm_up_on_reset(), c.expected);
        EXPECT_EQ (from_json->get_warm_up_on_reset(), c.expected);
        // After both loads, the thread default must read as it did before them.
        EXPECT_EQ (nam::get_warm_up_on_reset_default(), c.thread_default) << "the load restores the default";
    }
}

TEST_F (ModelFileTest, NestedModelObjectsAreLimitedTo32Levels)
{
    // nested_containers(32) holds 33 model objects and loads; one more wrapper is refused.
    EXPECT_NE (nam::create_model_from_json (nested_containers (32)), nullptr);
    try
    {
        nam::create_model_from_json (nested_containers (33));
        ADD_FAILURE() << "33 nested levels loaded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Model objects are nested more than 32 levels deep");
    }

    // The limit is per load: a refused load leaves the next one unaffected.
    EXPECT_NE (nam::create_model_from_json (nested_containers (32)), nullptr);
}

// Every model object prints the partial-support line twice, once read and once
// built: a chain of containers is built once per level.
TEST_F (ModelFileTest, NestedContainerChainIsBuiltOncePerLevel)
{
    const std::string line = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
    ::testing::internal::CaptureStderr();
    auto model = nam::create_model_from_json (nested_containers (32, "0.7.1"));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE (model, nullptr);
    // 33 model objects, each printing the line twice, make exactly 2 × 33 lines. A chain rebuilt
    // once per level more would print more.
    EXPECT_EQ (printed.size(), 2 * 33 * line.size());
}

TEST_F (ModelFileTest, DeeplyNestedJsonIsRefusedWhileReading)
{
    // Each of the five texts places 100000 levels in a different spot: inside config, inside a
    // metadata field, as the metadata itself, as a weights element, and as nested objects. Every
    // one must be refused with the same 1024-level message.
    const int depth = 100000;
    const std::string deep = std::string (depth, '[') + std::string (depth, ']');
    const std::string linear = R"("architecture": "Linear", "config": {"receptive_field": 1, "bias": false})";
    std::string objects;
    for (int i = 0; i < depth; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string (depth, '}');
    for (const std::string& text :
         { R"({"version": "0.5.0", "architecture": "Linear", "config": )" + deep + R"(, "weights": []})",
           R"({"version": "0.5.0", )" + linear + R"(, "weights": [1], "metadata": {"notes": )" + deep + "}}",
           R"({"version": "0.5.0", )" + linear + R"(, "metadata": )" + deep + R"(, "weights": [1]})",
           R"({"version": "0.5.0", )" + linear + R"(, "weights": [1, )" + deep + "]}",
           R"({"version": "0.5.0", )" + linear + R"(, "weights": [1], "metadata": )" + objects + "}" })
    {
        const auto path = write ("deep.nam", text);
        try
        {
            nam::load_model_file (path);
            ADD_FAILURE() << "deep file loaded: " << text.substr (0, 120);
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "Model file nests JSON values deeper than 1024 levels") << text.substr (0, 120);
        }
    }
}

TEST_F (ModelFileTest, PartialVersionWarnsTwicePerModelObject)
{
    const std::string line = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
    // Counts non-overlapping copies of line by restarting the search one past each hit.
    auto count = [&] (const std::string& text) {
        size_t n = 0;
        for (size_t pos = text.find (line); pos != std::string::npos; pos = text.find (line, pos + 1))
            ++n;
        return n;
    };

    const auto path = write ("partial.nam", linear_object ("0.7.1").dump());
    ::testing::internal::CaptureStderr();
    auto model = nam::load_model_file (path);
    const std::string single = ::testing::internal::GetCapturedStderr();
    EXPECT_NE (model, nullptr);
    EXPECT_EQ (count (single), 2u);
    // Comparing total size also proves nothing but the two warnings reached stderr.
    EXPECT_EQ (single.size(), 2 * line.size()) << "nothing else is printed";

    // A 0.7.1 container holding two 0.7.1 models: three model objects.
    json container = { { "version", "0.7.1" },
                       { "architecture", "SlimmableContainer" },
                       { "config",
                         { { "submodels", json::array ({ { { "max_value", 0.5 }, { "model", linear_object ("0.7.1") } },
                                                         { { "max_value", 1.0 }, { "model", linear_object ("0.7.1") } } }) } } },
                       { "weights", json::array() } };
    ::testing::internal::CaptureStderr();
    auto nested = nam::create_model_from_json (container);
    // Three model objects printing two lines each give 6.
    EXPECT_EQ (count (::testing::internal::GetCapturedStderr()), 6u);
}

} // namespace
