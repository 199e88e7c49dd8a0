// The activations' vector tanh, sigmoid and SiLU against the C library's scalar
// tanhf and expf-based formulas, on both kernel paths.

#include "engine/CpuFeatures.h"
#include "engine/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

// One row per activation: the in-place vector kernel, the scalar formula it is measured against,
// and the largest ULP distance allowed between them.
struct Function
{
    const char* name;
    // Works in place on the first count floats; EveryCountIsDoneAndNothingPastIt checks that
    // nothing past count is written.
    void (*vector) (float*, int);
    float (*scalar) (float);
    int ulp_bound; // the largest distance from the scalar form
};

float scalar_tanh (float x)
{
    return std::tanh (x);
}

float scalar_sigmoid (float x)
{
    // For x = -200, exp(200) overflows to infinity and the result is exactly 0, as
    // SpecialValuesAreExact expects; x = 0 gives 1 / (1 + 1) = 0.5.
    return 1.0f / (std::exp (-x) + 1.0f);
}

float scalar_silu (float x)
{
    // Built on the sigmoid, so silu(-inf) is 0 * -inf, which is a NaN, and silu(-0) is 0.5 * -0 =
    // -0; both match the special-value table.
    return scalar_sigmoid (x) * x;
}

// The largest distances over all 2^32 floats, on both paths (glibc 2.36): tanh
// 2 ULP (on 2.8 % of the inputs), sigmoid 4 ULP (on 1.0 %), SiLU 5 ULP (0.9 %).
// The sweep below checks every 1024th float against them.
const Function functions[] = {
    { "tanh", nam::vecmath::tanh, scalar_tanh, 2 },
    { "sigmoid", nam::vecmath::sigmoid, scalar_sigmoid, 4 },
    { "silu", nam::vecmath::silu, scalar_silu, 5 },
};

// Floats in the order of the numbers they stand for, as consecutive integers.
int64_t ordinal (float x)
{
    int32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    // Negative floats lose the sign bit and are negated. So +0 and -0 both map to 0, the smallest
    // positive subnormal maps to 1 and the smallest negative one to -1, two apart. Infinity sits
    // one step past the largest finite float.
    return bits < 0 ? -(int64_t) (bits & 0x7fffffff) : (int64_t) bits;
}

int64_t ulp_distance (float a, float b)
{
    // Two NaNs count as equal whatever their payloads; a NaN against a number counts as the
    // largest distance, so it always breaks the bound.
    if (std::isnan (a) || std::isnan (b))
        return std::isnan (a) && std::isnan (b) ? 0 : std::numeric_limits<int64_t>::max();
    // Ordinals lie within ±(2^31 - 1), so their difference fits easily in 64 bits.
    return std::llabs (ordinal (a) - ordinal (b));
}

class VectorMathTest : public ::testing::TestWithParam<bool>
{
protected:
    // True allows the wide kernels and false forbids them, giving each test one run per path;
    // TearDown sets them back to allowed whichever path ran.
    void SetUp() override { nam::cpu::set_wide_kernels_allowed (GetParam()); }
    void TearDown() override { nam::cpu::set_wide_kernels_allowed (true); }
};

TEST_P (VectorMathTest, WithinTheStatedUlpOfTheScalarFormsOverADenseSweep)
{
    // Every 1024th bit pattern: all magnitudes, both signs, NaNs and infinities.
    std::vector<float> inputs;
    // 2^32 / 1024 = 4,194,304 inputs, shared by all three functions.
    for (uint64_t bits = 0; bits < (1ull << 32); bits += 1024)
    {
        const uint32_t b = (uint32_t) bits;
        float x;
        std::memcpy (&x, &b, sizeof x);
        inputs.push_back (x);
    }
    for (const auto& f : functions)
    {
        // A copy is needed because the kernel overwrites its buffer and the scalar forms need the
        // original inputs.
        std::vector<float> y = inputs;
        f.vector (y.data(), (int) y.size());
        int64_t worst = 0;
        float worst_at = 0.0f;
        for (size_t i = 0; i < y.size(); ++i)
        {
            const int64_t d = ulp_distance (y[i], f.scalar (inputs[i]));
            if (d > worst)
            {
                worst = d;
                worst_at = inputs[i];
            }
        }
        EXPECT_LE (worst, f.ulp_bound) << f.name << " at " << worst_at;
        if (! nam::vecmath::has_vector_variants())
            EXPECT_EQ (worst, 0) << f.name << ": the scalar fallback is the scalar form";
    }
}

TEST_P (VectorMathTest, SpecialValuesAreExact)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* function;
        float input;
        float expected; // NaN: any NaN
    };
    const Case cases[] = {
        { "tanh", 0.0f, 0.0f },      { "tanh", -0.0f, -0.0f },    { "tanh", inf, 1.0f },       { "tanh", -inf, -1.0f },
        { "tanh", nan, nan },        { "tanh", 1e-30f, 1e-30f },  { "tanh", 20.0f, 1.0f },     { "sigmoid", 0.0f, 0.5f },
        { "sigmoid", -0.0f, 0.5f },  { "sigmoid", inf, 1.0f },    { "sigmoid", -inf, 0.0f },   { "sigmoid", nan, nan },
        { "sigmoid", -200.0f, 0.0f }, { "silu", 0.0f, 0.0f },     { "silu", -0.0f, -0.0f },    { "silu", inf, inf },
        { "silu", -inf, nan },       { "silu", nan, nan },
    };
    for (const auto& c : cases)
        for (const auto& f : functions)
        {
            // Cases name their function as text, so each case runs only against the row with that
            // name.
            if (std::string (f.name) != c.function)
                continue;
            // At every position of a vector and of the tail.
            for (int count : { 1, 3, 8, 13 })
                for (int at = 0; at < count; ++at)
                {
                    // Every element except the one at index at holds an ordinary value, so only
                    // the special input decides the result at that index.
                    std::vector<float> data ((size_t) count, 0.25f);
                    data[(size_t) at] = c.input;
                    f.vector (data.data(), count);
                    const float got = data[(size_t) at];
                    if (std::isnan (c.expected))
                        EXPECT_TRUE (std::isnan (got)) << c.function << "(" << c.input << ") gave " << got;
                    else
                    {
                        EXPECT_EQ (got, c.expected) << c.function << "(" << c.input << ")";
                        // EXPECT_EQ treats +0 and -0 as equal, so the sign bit is compared on its
                        // own, for example to tell tanh(-0) = -0 from +0.
                        EXPECT_EQ (std::signbit (got), std::signbit (c.expected)) << c.function << "(" << c.input << ")";
                    }
                }
        }
}

TEST_P (VectorMathTest, EveryCountIsDoneAndNothingPastIt)
{
    for (const auto& f : functions)
        for (int count = 0; count <= 35; ++count)
        {
            // The four elements past count are guards that must come back unchanged; their values,
            // 0.37 * i - 3, are never NaN, so EXPECT_EQ can compare them.
            std::vector<float> data ((size_t) count + 4);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = 0.37f * (float) i - 3.0f;
            const std::vector<float> before = data;
            f.vector (data.data(), count);
            for (int i = 0; i < count; ++i)
                EXPECT_LE (ulp_distance (data[(size_t) i], f.scalar (before[(size_t) i])), f.ulp_bound) << f.name << " " << count;
            for (size_t i = (size_t) count; i < data.size(); ++i)
                EXPECT_EQ (data[i], before[i]) << f.name << ": count " << count << " touched element " << i;
        }
}

INSTANTIATE_TEST_SUITE_P (BothPaths, VectorMathTest, ::testing::Values (true, false),
                          [] (const auto& info) { return info.param ? std::string ("Wide") : std::string ("Baseline"); });

} // namespace
