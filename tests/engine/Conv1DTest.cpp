/*
 * Tests Conv1D, a causal dilated 1D convolution with optional groups and bias. Its output is
 * compared with a double-precision reference that reads the flat weight list in file order.
 * run_blocks feeds a multi-channel stream through process() in blocks of varying size and reads
 * output(r, j) after each block, so the comparison also checks that history carries across block
 * boundaries. Further tests cover weight counts, history cleared on resizing, exact shape error
 * messages, and the storage left behind by a move.
 */
#include "engine/Conv1D.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

struct ConvShape
{
    int in, out, kernel, dilation, groups;
    bool bias;
};

// Reads a flat weight list the documented way (group, output row, input column,
// tap; tap fastest; then bias) into dense per-tap matrices in double precision,
// and convolves a whole stream frame by frame.
std::vector<std::vector<double>> reference_conv (const ConvShape& s, const std::vector<float>& w,
                                                 const std::vector<std::vector<float>>& in)
{
    // The number of output rows and input columns in each group.
    const int o = s.out / s.groups, i = s.in / s.groups;
    // Weights for a column outside a row's group stay 0, so a grouped layer becomes a
    // block-diagonal dense matrix per tap.
    std::vector<double> W ((size_t) (s.kernel * s.out * s.in), 0.0); // [k][row][col]
    auto at = [&] (int k, int r, int c) -> double& { return W[(size_t) ((k * s.out + r) * s.in + c)]; };
    size_t p = 0;
    for (int g = 0; g < s.groups; ++g)
        for (int r = 0; r < o; ++r)
            for (int c = 0; c < i; ++c)
                for (int k = 0; k < s.kernel; ++k)
                    at (k, g * o + r, g * i + c) = w[p++];
    // Bias values follow all the kernel weights. Without bias every row starts from 0.
    std::vector<double> bias ((size_t) s.out, 0.0);
    if (s.bias)
        for (int r = 0; r < s.out; ++r)
            bias[(size_t) r] = w[p++];

    const int frames = (int) in[0].size();
    std::vector<std::vector<double>> out ((size_t) s.out, std::vector<double> ((size_t) frames, 0.0));
    for (int t = 0; t < frames; ++t)
        for (int r = 0; r < s.out; ++r)
        {
            double acc = bias[(size_t) r];
            for (int k = 0; k < s.kernel; ++k)
            {
                // Tap k reaches (kernel − 1 − k) × dilation frames back, so the last tap is the
                // current frame. Example: kernel 3 and dilation 2 read t − 4, t − 2 and t.
                const int src = t - (s.kernel - 1 - k) * s.dilation;
                // Frames before the stream starts count as zero, matching a new layer's silent
                // history.
                if (src < 0)
                    continue;
                for (int c = 0; c < s.in; ++c)
                    acc += at (k, r, c) * in[(size_t) c][(size_t) src];
            }
            out[(size_t) r][(size_t) t] = acc;
        }
    return out;
}

using engine_test::random_values;

// Feeds `in` through the layer in the given block sizes and collects the output.
std::vector<std::vector<float>> run_blocks (nam::Conv1D& conv, const std::vector<std::vector<float>>& in,
                                            const std::vector<int>& blocks)
{
    const int channels = (int) in.size();
    // The largest block sets the width of the staging matrix. Each block fills only its first n
    // columns.
    int max_block = 0;
    for (int b : blocks)
        max_block = std::max (max_block, b);
    std::vector<std::vector<float>> out ((size_t) conv.get_out_channels());
    Eigen::MatrixXf block (channels, max_block);
    int pos = 0;
    for (int n : blocks)
    {
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < n; ++j)
                block (c, j) = in[(size_t) c][(size_t) (pos + j)];
        // Outputs are copied out before the next process() call overwrites them.
        conv.process (block, n);
        for (int r = 0; r < conv.get_out_channels(); ++r)
            for (int j = 0; j < n; ++j)
                out[(size_t) r].push_back (conv.output (r, j));
        pos += n;
    }
    return out;
}

TEST (Conv1DTest, MatchesDoublePrecisionReferenceForEveryForm)
{
    const std::vector<ConvShape> shapes {
        { 2, 3, 3, 2, 1, true }, // out[t] = W0 in[t-4] + W1 in[t-2] + W2 in[t] + b
        { 4, 4, 2, 1, 2, true }, // grouped: off-group blocks must stay 0
        { 4, 6, 3, 3, 2, false }, // grouped, rectangular
        { 3, 3, 3, 1, 3, true }, // depthwise
        { 3, 3, 2, 4, 3, false }, // depthwise, dilated, no bias
        { 1, 1, 4, 1, 1, true }, // single channel (depthwise rule)
        { 2, 5, 1, 1, 1, true }, // kernel 1: no history, storage exactly one block wide
    };
    // The blocks sum to 31 frames. The largest, 8, matches set_max_buffer_size(8) below.
    const std::vector<int> blocks { 5, 1, 8, 3, 8, 2, 4 };
    int frames = 0;
    for (int b : blocks)
        frames += b;

    unsigned seed = 1;
    for (const auto& s : shapes)
    {
        SCOPED_TRACE (std::to_string (s.in) + "->" + std::to_string (s.out) + " k" + std::to_string (s.kernel) + " d"
                      + std::to_string (s.dilation) + " g" + std::to_string (s.groups));
        const long long count = nam::Conv1D::weight_count (s.in, s.out, s.kernel, s.bias, s.groups);
        // One value more than the count, so the layer can be checked for stopping exactly at the
        // end of its own weights.
        auto weights = random_values ((size_t) count + 1, seed++);
        weights.back() = 12345.0f; // sentinel: must not be consumed

        nam::Conv1D conv (s.in, s.out, s.kernel, s.bias, s.dilation, s.groups);
        float* cursor = weights.data();
        // set_weights advances the cursor past the values it reads. The check requires it to move
        // exactly count values, leaving the sentinel unread.
        conv.set_weights (cursor);
        EXPECT_EQ (cursor - weights.data(), count);
        EXPECT_EQ (conv.get_in_channels(), s.in);
        EXPECT_EQ (conv.get_out_channels(), s.out);
        EXPECT_EQ (conv.get_kernel_size(), s.kernel);
        // The layer counts as depthwise only when inputs, outputs and groups are all equal.
        EXPECT_EQ (conv.get_is_depthwise(), s.in == s.groups && s.in == s.out);
        conv.set_max_buffer_size (8);

        std::vector<std::vector<float>> in;
        for (int c = 0; c < s.in; ++c)
            in.push_back (random_values ((size_t) frames, 100 + seed * 7 + (unsigned) c));

        // The reference reads the same list, so the sentinel is ignored by it as well.
        const auto expected = reference_conv (s, weights, in);
        const auto got = run_blocks (conv, in, blocks);
        for (int r = 0; r < s.out; ++r)
            for (int t = 0; t < frames; ++t)
                ASSERT_NEAR (got[(size_t) r][(size_t) t], expected[(size_t) r][(size_t) t], 1e-5) << "row " << r << " frame " << t;
    }
}

TEST (Conv1DTest, WeightCountOfGroupedLayer)
{
    // 4 in, 4 out, 2 groups, kernel 2, bias: 2 * 4 * 4 / 2 + 4 values.
    EXPECT_EQ (nam::Conv1D::weight_count (4, 4, 2, true, 2), 20);
    // Depthwise 3→3 with kernel 3 and no bias: 3 × 3 × 3 / 3 = 9.
    EXPECT_EQ (nam::Conv1D::weight_count (3, 3, 3, false, 3), 9);
}

TEST (Conv1DTest, StreamingInBlocksEqualsOneBlock)
{
    // Kernel 3 at dilation 2 reaches 4 frames back, so with blocks 3, 1, 3 most taps read frames
    // from earlier blocks.
    const ConvShape s { 2, 2, 3, 2, 1, true };
    auto weights = random_values ((size_t) nam::Conv1D::weight_count (2, 2, 3, true, 1), 9);
    std::vector<std::vector<float>> in { random_values (7, 10), random_values (7, 11) };

    // Builds the layer through set_size_and_weights on a default-constructed layer, and returns it
    // by value, so this also tests the move.
    auto make = [&] {
        nam::Conv1D conv;
        float* cursor = weights.data();
        conv.set_size_and_weights (s.in, s.out, s.kernel, s.dilation, s.bias, s.groups, cursor);
        conv.set_max_buffer_size (7);
        return conv;
    };
    auto whole = make();
    auto split = make();
    const auto a = run_blocks (whole, in, { 7 });
    const auto b = run_blocks (split, in, { 3, 1, 3 });
    for (int r = 0; r < 2; ++r)
        for (int t = 0; t < 7; ++t)
            EXPECT_NEAR (a[(size_t) r][(size_t) t], b[(size_t) r][(size_t) t], 1e-6);
}

TEST (Conv1DTest, ResizingClearsTheHistory)
{
    nam::Conv1D conv (1, 1, 2, false, 1, 1);
    // Going by the tap order, the first of two taps is the previous frame, so this layer is a
    // one-frame delay.
    std::vector<float> w { 1.0f, 0.0f }; // out[t] = in[t - 1]
    float* cursor = w.data();
    conv.set_weights (cursor);
    conv.set_max_buffer_size (4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Constant (1, 4, 2.0f);
    conv.process (x, 4);
    // The first frame reads silent history, so it is 0. Frame 3 reads frame 2, which is 2.
    EXPECT_FLOAT_EQ (conv.output (0, 0), 0.0f);
    EXPECT_FLOAT_EQ (conv.output (0, 3), 2.0f);
    conv.process (x, 1);
    EXPECT_FLOAT_EQ (conv.output (0, 0), 2.0f); // carried over
    // Setting the same size again still clears the history.
    conv.set_max_buffer_size (4);
    conv.process (x, 1);
    EXPECT_FLOAT_EQ (conv.output (0, 0), 0.0f); // silence again
}

TEST (Conv1DTest, ShapeErrors)
{
    struct Case
    {
        int in, out, kernel, dilation, groups;
        const char* message;
    };
    // {6, 7} fails both divisibility checks and reports the input, so inputs are checked first.
    // With dilation 1 << 30, (3 − 1) × 2³⁰ = 2147483648 exceeds the int range, yet it is reported
    // exactly.
    const std::vector<Case> cases {
        { 4, 6, 1, 1, 4, "out_channels (6) must be divisible by numGroups (4)" },
        { 6, 4, 1, 1, 4, "in_channels (6) must be divisible by numGroups (4)" },
        { 6, 7, 1, 1, 4, "in_channels (6) must be divisible by numGroups (4)" },
        { 4, 4, 1, 1, 0, "numGroups must be at least 1 (got 0)" },
        { 4, 4, 1, 1, -2, "numGroups must be at least 1 (got -2)" },
        { 0, 4, 1, 1, 1, "in_channels must be at least 1 (got 0)" },
        { 4, -1, 1, 1, 1, "out_channels must be at least 1 (got -1)" },
        { 4, 4, 0, 1, 1, "kernel_size must be at least 1 (got 0)" },
        { 4, 4, 3, 0, 1, "dilation must be at least 1 (got 0)" },
        { 2000, 4, 1, 1, 1, "in_channels (2000) exceeds the limit of 1024 channels" },
        { 1, 1, 3, 1 << 30, 1, "kernel_size (3) and dilation (1073741824) reach 2147483648 frames back, past the limit of 16777216" },
    };
    for (const auto& c : cases)
    {
        try
        {
            nam::Conv1D conv (c.in, c.out, c.kernel, true, c.dilation, c.groups);
            ADD_FAILURE() << "accepted: " << c.message;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), c.message);
        }
    }
}

TEST (Conv1DTest, MovedFromLayerKeepsNoStorage)
{
    // After the move, b has the 16 output columns and a's output matrix is empty.
    nam::Conv1D a (2, 3, 2, true, 1, 1);
    a.set_max_buffer_size (16);
    nam::Conv1D b (std::move (a));
    EXPECT_EQ (b.get_out_channels(), 3);
    EXPECT_EQ (b.output.cols(), 16);
    EXPECT_EQ (a.output.size(), 0); // NOLINT(bugprone-use-after-move)
}

} // namespace
