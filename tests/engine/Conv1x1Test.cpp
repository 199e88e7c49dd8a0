/*
 * Tests Conv1x1, a per-frame matrix multiply with optional groups and bias, against a
 * double-precision reference built from the flat weight list, and checks that bad shapes raise
 * exact messages.
 */
#include "engine/Conv1x1.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using engine_test::random_values;

TEST (Conv1x1Test, MatchesDoublePrecisionReferenceForEveryForm)
{
    struct Shape
    {
        int in, out, groups;
        bool bias;
    };
    const std::vector<Shape> shapes { { 3, 2, 1, true }, { 4, 6, 2, false }, { 6, 4, 2, true }, { 3, 3, 3, true },
                                      { 5, 5, 5, false }, { 1, 1, 1, true } };
    unsigned seed = 1;
    for (const auto& s : shapes)
    {
        SCOPED_TRACE (std::to_string (s.in) + "->" + std::to_string (s.out) + " g" + std::to_string (s.groups));
        const long long count = nam::Conv1x1::weight_count (s.in, s.out, s.bias, s.groups);
        // One spare value, so the check on cursor movement shows the layer stops at count.
        auto w = random_values ((size_t) count + 1, seed++);
        nam::Conv1x1 conv (s.in, s.out, s.bias, s.groups);
        float* cursor = w.data();
        conv.set_weights (cursor);
        EXPECT_EQ (cursor - w.data(), count);
        EXPECT_EQ (conv.get_out_channels(), s.out);
        EXPECT_EQ (conv.get_is_depthwise(), s.in == s.groups && s.in == s.out);

        // Reference: group, output row, input column; then bias.
        std::vector<double> W ((size_t) (s.out * s.in), 0.0), b ((size_t) s.out, 0.0);
        // Same order as Conv1D without the tap index: group, output row, input column, then bias.
        // Columns outside a group stay 0.
        const int o = s.out / s.groups, i = s.in / s.groups;
        size_t p = 0;
        for (int g = 0; g < s.groups; ++g)
            for (int r = 0; r < o; ++r)
                for (int c = 0; c < i; ++c)
                    W[(size_t) ((g * o + r) * s.in + g * i + c)] = w[p++];
        if (s.bias)
            for (int r = 0; r < s.out; ++r)
                b[(size_t) r] = w[p++];

        // The input is the lower rows of a taller matrix, as layers pass it.
        Eigen::MatrixXf tall = Eigen::Map<Eigen::MatrixXf> (random_values ((size_t) (s.in + 2) * 6, seed + 50).data(), s.in + 2, 6);
        conv.set_max_buffer_size (6);
        // Only 5 of the 6 columns are processed, so only those outputs are checked. The reference
        // reads input rows from row 2 of tall.
        conv.process (tall.bottomRows (s.in), 5);
        for (int r = 0; r < s.out; ++r)
            for (int j = 0; j < 5; ++j)
            {
                double acc = b[(size_t) r];
                for (int c = 0; c < s.in; ++c)
                    acc += W[(size_t) (r * s.in + c)] * tall (2 + c, j);
                EXPECT_NEAR (conv.output (r, j), acc, 1e-5);
            }
    }
}

TEST (Conv1x1Test, ShapeErrors)
{
    struct Case
    {
        int in, out, groups;
        const char* message;
    };
    // {3, 8, 2} fails both checks and reports the input first. The limit of 1024 channels applies
    // to outputs too.
    const std::vector<Case> cases {
        { 4, 6, 4, "out_channels (6) must be divisible by numGroups (4)" },
        { 6, 4, 4, "in_channels (6) must be divisible by numGroups (4)" },
        { 3, 8, 2, "in_channels (3) must be divisible by numGroups (2)" },
        { 4, 4, 0, "numGroups must be at least 1 (got 0)" },
        { 0, 4, 1, "in_channels must be at least 1 (got 0)" },
        { 4, 0, 1, "out_channels must be at least 1 (got 0)" },
        { 4, 1025, 1, "out_channels (1025) exceeds the limit of 1024 channels" },
    };
    for (const auto& c : cases)
    {
        try
        {
            nam::Conv1x1 conv (c.in, c.out, true, c.groups);
            ADD_FAILURE() << "accepted: " << c.message;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), c.message);
        }
    }
}

} // namespace
