/*
 * Tests the slimmable container by building JSON model files through the model-file loader. A test
 * architecture registered under its own name multiplies by a fixed gain, counts its live instances
 * and logs every reset it receives. With it, each test can see which submodel was built, reset and
 * played. Helpers assemble the files, build them and downcast the result to ContainerModel, and
 * sub() downcasts a submodel back to the test type. The cases cover exact error messages, choosing
 * a submodel by slimming value, which submodels a reset or switch reaches, the warm-up flag and
 * version warnings from nested files.
 */
#include "engine/Container.h"
#include "engine/DSP.h"
#include "engine/ModelConfig.h"
#include "engine/ModelFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nam::json;

// A test architecture: multiplies channel 0 by "gain" and records its resets.
// "in" and "out" set its channel counts (1 when absent).
class GainModel : public nam::DSP
{
public:
    // The constructor and destructor keep live equal to the number of GainModel objects in
    // existence, so a test can check that a failed load destroyed every submodel it had already
    // built.
    GainModel (int in, int out, float gain_, double rate) : nam::DSP (in, out, rate), gain (gain_) { ++live; }
    ~GainModel() override { --live; }

    // Only channel 0 is read and written. Each output frame is written after its own input frame
    // is read, so passing the same buffer as input and output works.
    void process (float** input, float** output, int n) override
    {
        for (int i = 0; i < n; ++i)
            output[0][i] = gain * input[0][i];
    }
    // Each call is logged before it is forwarded to the base class, so tests can count the resets
    // and check the rate and size they carried.
    void reset (double rate, int size) override
    {
        resets.push_back ({ rate, size });
        nam::DSP::reset (rate, size);
    }

    struct Reset
    {
        double rate;
        int size;
    };
    float gain;
    std::vector<Reset> resets;
    // Shared by all instances; the bad-settings test expects it back at 0 after every case.
    static inline int live = 0;
};

class GainConfig : public nam::ModelConfig
{
public:
    // Any of "in", "out" and "gain" may be missing. Missing channel counts default to 1 and a
    // missing gain defaults to 1.0.
    explicit GainConfig (const json& c)
        : in (c.value ("in", 1)), out (c.value ("out", 1)), gain (c.value ("gain", 1.0f))
    {
    }
    // The weight list is ignored, since the test architecture has no weights.
    std::unique_ptr<nam::DSP> create (std::vector<float>, double rate) override
    {
        return std::make_unique<GainModel> (in, out, gain, rate);
    }
    int in, out;
    float gain;
};

// Registered during static initialisation under a name of its own, so files built by gainModel()
// resolve to GainConfig. The double argument is unused.
const nam::ConfigParserRegistrar gainRegistrar ("ContainerTestGain", [] (const json& c, double) {
    return std::unique_ptr<nam::ModelConfig> (new GainConfig (c));
});

// The "sample_rate" key is written only when a rate is passed, so tests can leave a rate unstated.
// The version can be overridden to trigger the loader's version checks.
json gainModel (float gain, std::optional<double> rate = std::nullopt, const std::string& version = "0.5.0")
{
    json m = { { "version", version },
               { "architecture", "ContainerTestGain" },
               { "config", { { "gain", gain } } },
               { "weights", json::array() } };
    if (rate)
        m["sample_rate"] = *rate;
    return m;
}

json entry (double maxValue, json model)
{
    return { { "max_value", maxValue }, { "model", std::move (model) } };
}

// Same layout as gainModel(): the settings go under "config" and the weights are an empty array.
json container (json config, std::optional<double> rate = std::nullopt, const std::string& version = "0.5.0")
{
    json m = { { "version", version },
               { "architecture", "SlimmableContainer" },
               { "config", std::move (config) },
               { "weights", json::array() } };
    if (rate)
        m["sample_rate"] = *rate;
    return m;
}

json submodels (std::vector<json> entries)
{
    return { { "submodels", entries } };
}

// Casts before taking ownership. If the model is not a container, dsp still owns it and frees it
// when the exception leaves.
std::unique_ptr<nam::container::ContainerModel> build (const json& file)
{
    auto dsp = nam::create_model_from_json (file);
    auto* c = dynamic_cast<nam::container::ContainerModel*> (dsp.get());
    if (c == nullptr)
        throw std::logic_error ("not a container");
    // Ownership moves to the returned pointer, so the object is freed only once.
    dsp.release();
    return std::unique_ptr<nam::container::ContainerModel> (c);
}

GainModel& sub (nam::container::ContainerModel& c, std::size_t i)
{
    // A reference dynamic_cast throws std::bad_cast rather than returning null if the submodel is
    // some other type.
    return dynamic_cast<GainModel&> (c.get_submodel (i));
}

// Processes a single frame on one channel and returns that one output sample.
float run (nam::DSP& dsp, float in)
{
    float out = 0.0f;
    float* i[] = { &in };
    float* o[] = { &out };
    dsp.process (i, o, 1);
    return out;
}

TEST (ContainerTest, RefusesBadSettingsWithExactMessages)
{
    // Malformed pieces: a submodel with two output channels, and entries missing one of their two
    // keys.
    json twoChannels = gainModel (1.0f);
    twoChannels["config"]["out"] = 2;
    json noMax = entry (1.0, gainModel (1.0f));
    noMax.erase ("max_value");
    json noModel = entry (1.0, gainModel (1.0f));
    noModel.erase ("model");

    // Both messages are expected by several cases below.
    const std::string nonEmpty = "SlimmableContainer: 'submodels' must be a non-empty array";
    const std::string sorted = "ContainerModel: submodels must be sorted by ascending max_value";
    struct Case
    {
        const char* what;
        json file;
        std::string message;
    };
    // The "settings a number" and "entry a number" cases expect nlohmann::json's own messages,
    // because the loader indexes the JSON before its own checks can run. "unsorted and low" breaks
    // both the ordering rule and the last-value rule, and expects the ordering message, so
    // ordering is checked first. The rate is printed as 48000 and 44100.5, with no trailing zeros.
    const std::vector<Case> cases {
        { "no submodels key", container (json::object()), nonEmpty },
        { "empty list", container (submodels ({})), nonEmpty },
        { "submodels an object", container ({ { "submodels", json::object() } }), nonEmpty },
        { "null settings", container (nullptr), nonEmpty },
        { "settings a number", container (5),
          "[json.exception.type_error.305] cannot use operator[] with a string argument with number" },
        { "entry a number", container (submodels ({ 3 })), "[json.exception.type_error.304] cannot use at() with number" },
        { "no max_value", container (submodels ({ noMax })), "[json.exception.out_of_range.403] key 'max_value' not found" },
        { "no model", container (submodels ({ noModel })), "[json.exception.out_of_range.403] key 'model' not found" },
        { "max_value a string", container (submodels ({ { { "max_value", "x" }, { "model", gainModel (1.0f) } } })),
          "[json.exception.type_error.302] type must be number, but is string" },
        { "repeated max_value",
          container (submodels ({ entry (0.5, gainModel (1)), entry (0.5, gainModel (1)), entry (1.0, gainModel (1)) })),
          sorted },
        { "last below 1", container (submodels ({ entry (0.2, gainModel (1)), entry (0.9, gainModel (1)) })),
          "ContainerModel: last submodel max_value must be >= 1.0" },
        { "unsorted and low: sorting is reported",
          container (submodels ({ entry (0.9, gainModel (1)), entry (0.2, gainModel (1)) })), sorted },
        { "rate mismatch", container (submodels ({ entry (1.0, gainModel (1, 44100.0)) }), 48000.0),
          "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)" },
        { "fractional rate mismatch", container (submodels ({ entry (1.0, gainModel (1, 44100.5)) }), 48000.0),
          "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100.5)" },
        { "two output channels", container (submodels ({ entry (0.5, gainModel (1)), entry (1.0, twoChannels) })),
          "ContainerModel: submodel 1 must have 1 input and 1 output channel (has 1 and 2)" },
        { "bad submodel version", container (submodels ({ entry (0.5, gainModel (1)), entry (1.0, gainModel (1, {}, "0.4.9")) })),
          "Model config is an unsupported version 0.4.9." },
    };

    // A case fails either because nothing threw or because the message differs. In both outcomes
    // the live count must return to 0.
    for (const auto& c : cases)
    {
        try
        {
            nam::create_model_from_json (c.file);
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (e.what(), c.message) << c.what;
        }
        EXPECT_EQ (GainModel::live, 0) << c.what << ": submodels built so far must be destroyed";
    }
}

TEST (ContainerTest, AcceptsUnstatedRatesAndASingleFullSizeSubmodel)
{
    // A rate stated on the container alone, and one stated on the submodel alone, are both
    // accepted: a mismatch is only reported when both are stated.
    EXPECT_NO_THROW (build (container (submodels ({ entry (1.0, gainModel (1)) }), 48000.0)));
    EXPECT_NO_THROW (build (container (submodels ({ entry (1.0, gainModel (1, 44100.0)) }))));
    auto c = build (container (submodels ({ entry (1.0, gainModel (1, 48000.0)) }), 48000.0));
    EXPECT_EQ (c->get_in_channels(), 1);
    EXPECT_EQ (c->get_out_channels(), 1);
    // A single submodel gives no breakpoints, because breakpoints are the max_value of every
    // submodel except the last.
    EXPECT_TRUE (c->get_slimming_breakpoints().empty());
}

TEST (ContainerTest, LastSubmodelPlaysAndOnlyTheActiveOneIsReset)
{
    // Breakpoints 0.3 and 0.6 come from the first two entries; the last entry's 1.0 is not a
    // breakpoint. A new container plays the last submodel.
    auto c = build (container (submodels ({ entry (0.3, gainModel (2)), entry (0.6, gainModel (3)), entry (1.0, gainModel (5)) })));
    EXPECT_EQ (c->get_slimming_breakpoints(), (std::vector<double> { 0.3, 0.6 }));
    EXPECT_EQ (c->get_active_index(), 2u);

    // The container records the rate and size itself, and passes the reset on only to the active
    // submodel (index 2).
    c->reset (44100.0, 256);
    EXPECT_EQ (c->get_sample_rate(), 44100.0);
    EXPECT_EQ (c->get_max_buffer_size(), 256);
    EXPECT_TRUE (sub (*c, 0).resets.empty());
    EXPECT_TRUE (sub (*c, 1).resets.empty());
    ASSERT_EQ (sub (*c, 2).resets.size(), 1u);
    EXPECT_EQ (sub (*c, 2).resets[0].rate, 44100.0);
    EXPECT_EQ (sub (*c, 2).resets[0].size, 256);

    // In place, as a host buffer is processed.
    std::vector<float> block { 1.0f, -0.5f, 0.25f };
    float* io[] = { block.data() };
    // Gain 5 comes from the last submodel, for example 0.25 × 5 = 1.25.
    c->process (io, io, 3);
    EXPECT_EQ (block, (std::vector<float> { 5.0f, -2.5f, 1.25f }));
}

TEST (ContainerTest, SlimmingValueChoosesBetweenHalfAndFull)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values below 0.5 pick submodel 0. A value of exactly 0.5 picks submodel 1, so the breakpoint
    // belongs to the upper submodel. Values outside 0 to 1 pick the nearest end, and NaN picks the
    // last submodel.
    const std::vector<std::pair<double, std::size_t>> cases {
        { 0.49, 0 }, { 0.5, 1 }, { -3.0, 0 }, { 7.0, 1 }, { 0.0, 0 }, { 1.0, 1 }, { nan, 1 },
    };
    for (auto [value, index] : cases)
    {
        auto c = build (container (submodels ({ entry (0.5, gainModel (2)), entry (1.0, gainModel (3)) })));
        c->reset (48000.0, 64);
        c->set_slimming_value (value);
        EXPECT_EQ (c->get_active_index(), index) << value;
        EXPECT_EQ (run (*c, 1.0f), index == 0 ? 2.0f : 3.0f) << value;
        // Choosing the submodel that already plays resets nothing.
        EXPECT_EQ (sub (*c, 1).resets.size(), 1u) << value;
    }
}

// A switch resets the newly chosen submodel with the rate and size the container was last reset
// with.
TEST (ContainerTest, SwitchResetsTheNewSubmodelWithTheContainersSettings)
{
    // Never reset: the container's expected rate (-1 when unstated) and size 0.
    for (auto rate : { std::optional<double> {}, std::optional<double> { 48000.0 } })
    {
        // Without a container reset, the new submodel gets the file's rate (-1 when unstated) and
        // size 0.
        auto c = build (container (submodels ({ entry (0.5, gainModel (2)), entry (1.0, gainModel (3)) }), rate));
        c->set_slimming_value (0.1);
        ASSERT_EQ (sub (*c, 0).resets.size(), 1u);
        EXPECT_EQ (sub (*c, 0).resets[0].rate, rate.value_or (-1.0));
        EXPECT_EQ (sub (*c, 0).resets[0].size, 0);
    }

    auto c = build (container (submodels ({ entry (0.5, gainModel (2)), entry (1.0, gainModel (3)) }), 48000.0));
    // After reset (44100, 128), switching to submodel 0 passes those same values on. Submodel 1
    // keeps only the reset it got while active.
    c->reset (44100.0, 128);
    c->set_slimming_value (0.1);
    ASSERT_EQ (sub (*c, 0).resets.size(), 1u);
    EXPECT_EQ (sub (*c, 0).resets[0].rate, 44100.0);
    EXPECT_EQ (sub (*c, 0).resets[0].size, 128);
    EXPECT_EQ (sub (*c, 1).resets.size(), 1u) << "the submodel that stops playing is left alone";

    // A container reset after the switch reaches only the active submodel 0: it now has 2 resets,
    // while submodel 1 still has 1.
    c->reset (96000.0, 32);
    EXPECT_EQ (sub (*c, 0).resets.size(), 2u);
    EXPECT_EQ (sub (*c, 1).resets.size(), 1u);
}

TEST (ContainerTest, WarmUpFlagReachesEverySubmodel)
{
    const json file = container (submodels ({ entry (0.5, gainModel (2)), entry (1.0, gainModel (3)) }));
    // The flag must match on the container and on each of its submodels.
    auto check = [] (nam::container::ContainerModel& c, bool expected) {
        EXPECT_EQ (c.get_warm_up_on_reset(), expected);
        for (std::size_t i = 0; i < c.get_submodel_count(); ++i)
            EXPECT_EQ (c.get_submodel (i).get_warm_up_on_reset(), expected) << i;
    };

    {
        auto c = build (file);
        check (*c, true);
        // Built with warm-up off on a thread whose default is on: the returned
        // container, and through it every submodel, gets the default back.
        auto d = nam::create_model_from_json (file, false);
        check (dynamic_cast<nam::container::ContainerModel&> (*d), true);
    }
    {
        // While off is in scope, containers built on this thread start with warm-up off. Setting
        // it on the container afterwards reaches every submodel.
        nam::WarmUpDefaultScope off (false);
        auto c = build (file);
        check (*c, false);
        c->set_warm_up_on_reset (true);
        check (*c, true);
    }
}

TEST (ContainerTest, NestedPartialVersionsWarnTwicePerModelObject)
{
    // Three model objects share the partly supported version 0.7.1: the container and its two
    // submodels.
    const json file = container (submodels ({ entry (0.5, gainModel (2, {}, "0.7.1")), entry (1.0, gainModel (3, {}, "0.7.1")) }),
                                 std::nullopt, "0.7.1");
    std::ostringstream captured;
    // std::cerr is redirected to capture the warnings. The catch puts the old buffer back before
    // rethrowing, so later output is not lost into a destroyed stream.
    auto* old = std::cerr.rdbuf (captured.rdbuf());
    try
    {
        nam::create_model_from_json (file);
    }
    catch (...)
    {
        std::cerr.rdbuf (old);
        throw;
    }
    std::cerr.rdbuf (old);

    const std::string line = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
    std::string text = captured.str();
    int count = 0;
    for (auto pos = text.find (line); pos != std::string::npos; pos = text.find (line, pos + line.size()))
        ++count;
    // 3 objects × 2 warnings each = 6 lines. Checking the total size as well proves nothing else
    // was written.
    EXPECT_EQ (count, 6);
    EXPECT_EQ (text.size(), 6 * line.size()) << text;
}

} // namespace
