/*
 * Tests the activations, each built from a JSON description (a bare name or an object with "type"
 * and options) through parse_activation_config and then get_activation. The objects are applied in
 * place, either to a run of floats or to an Eigen matrix or block. The cases cover values against
 * closed forms, NaN and signed-zero results, counts of zero or less, per-row PReLU slopes, parse
 * errors with their exact messages, and which descriptions share the global singleton objects and
 * which get fresh ones.
 */
#include "engine/Activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace act = nam::activations;
using nlohmann::json;

namespace
{

// Parses, then builds; the pointer may refer to a global singleton, so callers must not assume
// they own a private object.
std::shared_ptr<act::Activation> make (const json& description)
{
    return act::get_activation (act::parse_activation_config (description));
}

// Builds a fresh activation on every call and rewrites x in place with a count of one, so no state
// carries over between cases.
float applyOne (const json& description, float x)
{
    make (description)->apply (&x, 1);
    return x;
}

// One spelling per type, eleven in all; the alternate "LeakyHardTanh" spelling that the parser
// also accepts is left out.
const char* const allNames[] = { "Tanh",    "Hardtanh", "Fasttanh",      "ReLU",     "LeakyReLU", "PReLU",
                                 "Sigmoid", "SiLU",     "Hardswish", "LeakyHardtanh", "Softsign" };

struct ValueCase
{
    // Either a bare string, which json converts implicitly, or an object carrying options.
    json description;
    float input;
    double expected;
    double tolerance; // 0: bit-exact
};

TEST (ActivationsTest, ValuesMatchTheirClosedForms)
{
    // sigmoid(1), about 0.7311, which is also SiLU(1) because SiLU(x) = x·sigmoid(x).
    const double sig1 = 1.0 / (1.0 + std::exp (-1.0));
    // Defaults follow from the numbers: LeakyReLU -2 → -0.02 and PReLU -3 → -0.03 imply a slope of
    // 0.01. The PReLU object with both keys gives -0.2, not -0.1, so the scalar slope decides
    // here. LeakyHardtanh 3 → 1 + 0.01·(3 − 1) = 1.02. The custom one gives -4 → -2 + 0.5·(-4 + 2)
    // = -3. Fasttanh(10) is above 1, so it is not clamped.
    const std::vector<ValueCase> cases {
        { "Tanh", 0.5f, std::tanh (0.5), 1e-6 },
        { "Tanh", -2.0f, std::tanh (-2.0), 1e-6 },
        { "Hardtanh", -3.0f, -1.0, 0 },
        { "Hardtanh", 0.5f, 0.5, 0 },
        { "Hardtanh", 7.0f, 1.0, 0 },
        { "Fasttanh", 0.0f, 0.0, 0 },
        { "Fasttanh", 1.0f, 0.76184, 1e-5 },
        { "Fasttanh", 2.0f, 0.96372, 1e-5 },
        { "Fasttanh", 10.0f, 1.00033, 1e-5 },
        { "Fasttanh", 1e6f, 0.82122666 / 0.8146427, 1e-5 },
        { "Fasttanh", 1e20f, 0.82122666 / 0.8146427, 1e-5 },   // past float overflow of x^3
        { "Fasttanh", -1e30f, -0.82122666 / 0.8146427, 1e-5 },
        { "ReLU", 2.5f, 2.5, 0 },
        { "ReLU", -2.5f, 0.0, 0 },
        { "LeakyReLU", -2.0f, -0.02, 1e-7 },
        { "LeakyReLU", 3.0f, 3.0, 0 },
        { json { { "type", "LeakyReLU" }, { "negative_slope", 0.2 } }, -2.0f, -0.4, 1e-7 },
        { json { { "type", "LeakyReLU" } }, -2.0f, -0.02, 1e-7 },
        { "PReLU", -3.0f, -0.03, 1e-7 },
        { json { { "type", "PReLU" }, { "negative_slope", 0.2 }, { "negative_slopes", { 0.1, 0.3 } } }, -1.0f, -0.2, 1e-7 },
        { "Sigmoid", 0.0f, 0.5, 0 },
        { "Sigmoid", 1.0f, sig1, 1e-7 },
        { "Sigmoid", -200.0f, 0.0, 0 },
        { "SiLU", 1.0f, sig1, 1e-7 },
        { "SiLU", -2.0f, -2.0 / (1.0 + std::exp (2.0)), 1e-7 },
        { "Hardswish", 4.0f, 4.0, 0 },
        { "Hardswish", 1.0f, 4.0 / 6.0, 1e-7 },
        { "Hardswish", -1.0f, -2.0 / 6.0, 1e-7 },
        { "LeakyHardtanh", 3.0f, 1.02, 1e-6 },
        { "LeakyHardtanh", -3.0f, -1.02, 1e-6 },
        { "LeakyHardtanh", 0.3f, 0.3, 0 },
        { json { { "type", "LeakyHardTanh" }, { "min_val", -2 }, { "max_val", 1 }, { "min_slope", 0.5 }, { "max_slope", 0 } },
          -4.0f, -3.0, 0 },
        { json { { "type", "LeakyHardTanh" }, { "min_val", -2 }, { "max_val", 1 }, { "min_slope", 0.5 }, { "max_slope", 0 } },
          9.0f, 1.0, 0 },
        { "Softsign", 1.0f, 0.5, 0 },
        { "Softsign", -3.0f, -0.75, 0 },
    };

    for (const auto& c : cases)
    {
        const float got = applyOne (c.description, c.input);
        // A zero tolerance compares against the expected value cast to float, so clamps and exact
        // ratios must match bit for bit.
        if (c.tolerance == 0)
            EXPECT_EQ (got, static_cast<float> (c.expected)) << c.description.dump() << " at " << c.input;
        else
            EXPECT_NEAR (got, c.expected, c.tolerance) << c.description.dump() << " at " << c.input;
    }
}

TEST (ActivationsTest, FasttanhIsOddAndCloseToTanh)
{
    // About 33 samples 0.37 apart. Oddness is checked exactly over the whole range, but closeness
    // to tanh only below 3, since further out Fasttanh rises past 1.
    for (float x = 0.0f; x < 12.0f; x += 0.37f)
    {
        EXPECT_EQ (applyOne ("Fasttanh", -x), -applyOne ("Fasttanh", x)) << x;
        if (x < 3.0f)
            EXPECT_NEAR (applyOne ("Fasttanh", x), std::tanh (x), 2e-3) << x;
    }
}

// ReLU turns NaN into 0; every other activation must pass NaN through.
TEST (ActivationsTest, NaNBecomesZeroOnlyInReLU)
{
    for (const char* name : allNames)
    {
        const float got = applyOne (name, std::numeric_limits<float>::quiet_NaN());
        if (std::string (name) == "ReLU")
            EXPECT_EQ (got, 0.0f);
        else
            EXPECT_TRUE (std::isnan (got)) << name << " gave " << got;
    }
}

TEST (ActivationsTest, SignedZeros)
{
    // Hardswish(-4) = -4·0/6 gives negative zero, while ReLU of a negative input yields positive
    // zero.
    const float hardswish = applyOne ("Hardswish", -4.0f);
    EXPECT_EQ (hardswish, 0.0f);
    EXPECT_TRUE (std::signbit (hardswish));

    const float relu = applyOne ("ReLU", -1.0f);
    EXPECT_EQ (relu, 0.0f);
    EXPECT_FALSE (std::signbit (relu));
}

// Counts of zero or below must not touch the buffer; both a negative and a positive value are
// present so that any activation that ran would change one of them.
TEST (ActivationsTest, NonPositiveCountLeavesDataUntouched)
{
    for (const char* name : allNames)
        for (int count : { 0, -1, -100 })
        {
            float data[2] = { -5.0f, 5.0f };
            make (name)->apply (data, count);
            EXPECT_EQ (data[0], -5.0f) << name << " " << count;
            EXPECT_EQ (data[1], 5.0f) << name << " " << count;
        }
}

// apply_matrix takes Eigen blocks. ReLU on the first two columns zeroes only those, then Hardtanh
// over the whole matrix leaves those zeros and clamps the remaining -2 values to -1.
TEST (ActivationsTest, MatrixFormsCoverExactlyTheirColumns)
{
    Eigen::MatrixXf m = Eigen::MatrixXf::Constant (3, 5, -2.0f);
    act::get_activation (act::ActivationConfig (act::ActivationType::ReLU))->apply_matrix (m.leftCols (2));
    EXPECT_TRUE ((m.leftCols (2).array() == 0.0f).all());
    EXPECT_TRUE ((m.rightCols (3).array() == -2.0f).all());

    act::get_activation (act::ActivationConfig (act::ActivationType::Hardtanh))->apply_matrix (m);
    EXPECT_TRUE ((m.rightCols (3).array() == -1.0f).all());

    // A block of some rows touches only those rows.
    Eigen::MatrixXf g = Eigen::MatrixXf::Constant (4, 3, -2.0f);
    // Rows 1 and 2 are not contiguous in column-major storage, so this checks that a strided block
    // is handled.
    act::get_activation (act::ActivationConfig (act::ActivationType::ReLU))->apply_matrix (g.block (1, 0, 2, 3));
    EXPECT_TRUE ((g.middleRows (1, 2).array() == 0.0f).all());
    EXPECT_TRUE ((g.row (0).array() == -2.0f).all());
    EXPECT_TRUE ((g.row (3).array() == -2.0f).all());
}

TEST (ActivationsTest, PReLUSlopesFollowRows)
{
    // Two slopes. The flat apply walks the column-major data, so element i gets slope i mod 2,
    // which matches its row in a 2-row matrix; all three forms must therefore agree.
    auto prelu = make (json { { "type", "PReLU" }, { "negative_slopes", { 0.1, 0.2 } } });
    Eigen::MatrixXf m = Eigen::MatrixXf::Constant (2, 3, -1.0f);
    m (1, 2) = 4.0f;

    Eigen::MatrixXf byElement = m;
    prelu->apply (byElement.data(), 6);
    Eigen::MatrixXf byMatrix = m;
    prelu->apply_matrix (byMatrix);
    Eigen::MatrixXf byBlock = m;
    prelu->apply_matrix (byBlock.leftCols (3));

    for (const auto* result : { &byElement, &byMatrix, &byBlock })
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_FLOAT_EQ ((*result) (0, c), -0.1f);
            EXPECT_FLOAT_EQ ((*result) (1, c), c == 2 ? 4.0f : -0.2f);
        }

    // More rows than slopes: row r uses slope r mod n, in both forms.
    Eigen::MatrixXf three = Eigen::MatrixXf::Constant (3, 2, -1.0f);
    // Row 2 wraps to slope index 2 mod 2 = 0, giving -0.1.
    prelu->apply_matrix (three);
    EXPECT_FLOAT_EQ (three (2, 0), -0.1f);
    EXPECT_FLOAT_EQ (three (2, 1), -0.1f);

    float run[5] = { -1, -1, -1, -1, -1 };
    // Flat index 4 takes slope 0 (-0.1) and index 3 takes slope 1 (-0.2).
    prelu->apply (run, 5);
    EXPECT_FLOAT_EQ (run[4], -0.1f);
    EXPECT_FLOAT_EQ (run[3], -0.2f);

    // The default single slope applies to every row of a column.
    Eigen::MatrixXf column = Eigen::MatrixXf::Constant (4, 1, -1.0f);
    // With no list, the default slope of 0.01 is used for every row.
    make ("PReLU")->apply_matrix (column);
    EXPECT_TRUE ((column.array() == -0.01f).all());
}

TEST (ActivationsTest, ParsesNamesAndOptions)
{
    const std::vector<std::pair<std::string, act::ActivationType>> names {
        { "Tanh", act::ActivationType::Tanh },           { "Hardtanh", act::ActivationType::Hardtanh },
        { "Fasttanh", act::ActivationType::Fasttanh },   { "ReLU", act::ActivationType::ReLU },
        { "LeakyReLU", act::ActivationType::LeakyReLU }, { "PReLU", act::ActivationType::PReLU },
        { "Sigmoid", act::ActivationType::Sigmoid },     { "SiLU", act::ActivationType::SiLU },
        { "Hardswish", act::ActivationType::Hardswish }, { "LeakyHardtanh", act::ActivationType::LeakyHardtanh },
        { "LeakyHardTanh", act::ActivationType::LeakyHardtanh }, { "Softsign", act::ActivationType::Softsign },
    };
    for (const auto& [name, type] : names)
    {
        const auto fromString = act::parse_activation_config (name);
        EXPECT_EQ (fromString.type, type) << name;
        // Both fields are optionals; a bare name leaves them empty.
        EXPECT_FALSE (fromString.negative_slope || fromString.min_val) << name;
        EXPECT_EQ (act::parse_activation_config (json { { "type", name } }).type, type) << name;
    }

    // Integers read as floats; the LeakyHardtanh object always sets all four values.
    const auto lht = act::parse_activation_config (json { { "type", "LeakyHardtanh" }, { "max_val", 1 } });
    // The missing values fall back to -1 for min_val and 0.01 for both slopes.
    EXPECT_EQ (lht.max_val, 1.0f);
    EXPECT_EQ (lht.min_val, -1.0f);
    EXPECT_EQ (lht.min_slope, 0.01f);
    EXPECT_EQ (lht.max_slope, 0.01f);

    const auto slopes = act::parse_activation_config (json { { "type", "PReLU" }, { "negative_slopes", { 1, 0.5 } } });
    ASSERT_TRUE (slopes.negative_slopes.has_value());
    EXPECT_EQ (*slopes.negative_slopes, (std::vector<float> { 1.0f, 0.5f }));
    EXPECT_FALSE (slopes.negative_slope.has_value());

    // A PReLU object without options sets no scalar slope, and ReLU ignores a negative_slope it
    // does not use.
    EXPECT_FALSE (act::parse_activation_config (json { { "type", "PReLU" } }).negative_slope.has_value());
    EXPECT_FALSE (act::parse_activation_config (json { { "type", "ReLU" }, { "negative_slope", 3 } }).negative_slope.has_value());
}

TEST (ActivationsTest, RefusesBadDescriptions)
{
    // Names are matched case-sensitively, and messages must match exactly; an empty slope list is
    // refused already at parse time.
    const std::vector<std::pair<json, std::string>> cases {
        { "relu", "Unknown activation type: relu" },
        { "leakyrelu", "Unknown activation type: leakyrelu" },
        { json { { "type", "Gelu" } }, "Unknown activation type: Gelu" },
        { json(), "Invalid activation config: expected string or object" },
        { 3, "Invalid activation config: expected string or object" },
        { true, "Invalid activation config: expected string or object" },
        { json::array ({ "ReLU" }), "Invalid activation config: expected string or object" },
        { json::object(), "Activation config has no \"type\"" },
        { json { { "type", "PReLU" }, { "negative_slopes", json::array() } }, "PReLU \"negative_slopes\" must not be empty" },
    };
    for (const auto& [description, message] : cases)
    {
        try
        {
            act::parse_activation_config (description);
            // Reached only if parsing did not throw.
            ADD_FAILURE() << description.dump();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), message) << description.dump();
        }
    }

    // Wrong JSON value types surface as the library's json::type_error with its own text, caught
    // separately from the parser's runtime_error.
    const std::vector<std::pair<json, std::string>> typeErrors {
        { json { { "type", 4 } }, "[json.exception.type_error.302] type must be string, but is number" },
        { json { { "type", "LeakyReLU" }, { "negative_slope", "x" } }, "[json.exception.type_error.302] type must be number, but is string" },
        { json { { "type", "LeakyReLU" }, { "negative_slope", true } }, "[json.exception.type_error.302] type must be number, but is boolean" },
        { json { { "type", "PReLU" }, { "negative_slopes", 0.5 } }, "[json.exception.type_error.302] type must be array, but is number" },
        { json { { "type", "PReLU" }, { "negative_slopes", { 0.5, "a" } } }, "[json.exception.type_error.302] type must be number, but is string" },
    };
    for (const auto& [description, message] : typeErrors)
    {
        try
        {
            act::parse_activation_config (description);
            ADD_FAILURE() << description.dump();
        }
        catch (const json::type_error& e)
        {
            EXPECT_EQ (std::string (e.what()), message) << description.dump();
        }
    }
}

TEST (ActivationsTest, ParameterlessDescriptionsShareTheGlobalObjects)
{
    // Bare names of parameterless types, plus bare "LeakyReLU", resolve to the globals and the
    // registry entries.
    const std::vector<std::pair<std::string, act::Activation*>> shared {
        { "Tanh", &act::tanh_singleton },         { "Hardtanh", &act::hardtanh_singleton },
        { "Fasttanh", &act::fasttanh_singleton }, { "ReLU", &act::relu_singleton },
        { "Sigmoid", &act::sigmoid_singleton },   { "SiLU", &act::silu_singleton },
        { "Hardswish", &act::hardswish_singleton }, { "Softsign", &act::softsign_singleton },
        { "LeakyReLU", &act::leaky_relu_singleton },
    };
    for (const auto& [name, object] : shared)
    {
        EXPECT_EQ (make (name).get(), object) << name;
        EXPECT_EQ (act::activation_registry.at (name).get(), object) << name;
        // The object form of LeakyReLU is skipped here because, as checked below, it yields an
        // object of its own.
        if (name != "LeakyReLU")
            EXPECT_EQ (make (json { { "type", name } }).get(), object) << name;
    }

    // Descriptions with parameters get objects of their own, even when defaulted.
    EXPECT_NE (make (json { { "type", "LeakyReLU" } }).get(), &act::leaky_relu_singleton);
    // Even a bare "PReLU" gets a new object on every call, so two calls never share.
    auto prelu = make ("PReLU");
    EXPECT_NE (prelu.get(), &act::prelu_singleton);
    EXPECT_NE (prelu.get(), make ("PReLU").get());
    EXPECT_NE (make ("LeakyHardtanh").get(), &act::leaky_hardtanh_singleton);

    // Eleven entries keyed by one exact spelling each, so the alternate LeakyHardTanh spelling has
    // no entry.
    EXPECT_EQ (act::activation_registry.size(), 11u);
    EXPECT_EQ (act::activation_registry.count ("LeakyHardTanh"), 0u);

    // Releasing every copy of a shared object leaves the global alive.
    {
        // Dropping a shared_ptr to a singleton must not destroy the global; the Tanh call below
        // would fail if it did.
        auto copy = make ("Tanh");
    }
    EXPECT_EQ (applyOne ("Tanh", 0.0f), 0.0f);

    // An enum value outside the known types yields nullptr rather than throwing.
    EXPECT_EQ (act::get_activation (act::ActivationConfig (static_cast<act::ActivationType> (42))), nullptr);
}

TEST (ActivationsTest, PReLURefusesAnEmptySlopeList)
{
    // Built directly, bypassing the parser; the empty list is then refused at construction with
    // invalid_argument instead of the parser's runtime_error.
    act::ActivationConfig config (act::ActivationType::PReLU);
    config.negative_slopes = std::vector<float> {};
    EXPECT_THROW (act::get_activation (config), std::invalid_argument);
}

} // namespace
