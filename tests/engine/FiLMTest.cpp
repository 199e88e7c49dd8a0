/*
 * Checks the FiLM layer, which scales each row of an input matrix, and optionally shifts it, by
 * amounts computed per frame from a condition matrix. Each case feeds weights through a cursor to
 * set_weights, sizes buffers with set_max_buffer_size, calls process and reads the result from the
 * output member. The last case checks the group rule at construction.
 */
#include "engine/FiLM.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace
{

// dim 4, one condition row: scale_r = w[r] * c + b[r], shift_r = w[4 + r] * c + b[4 + r].
TEST (FiLMTest, ScalesAndShiftsByTheCondition)
{
    for (bool shift : { true, false })
    {
        SCOPED_TRACE (shift ? "shift" : "no shift");
        // With a shift there are 8 condition rows, 4 scales then 4 shifts; without a shift there
        // are only the 4 scales.
        const int rows = shift ? 8 : 4;
        std::vector<float> w;
        for (int i = 0; i < rows; ++i)
            w.push_back (0.5f + 0.25f * (float) i); // weights
        for (int i = 0; i < rows; ++i)
            w.push_back (-1.0f + 0.5f * (float) i); // biases
        // set_weights must not take this trailing value. The cursor check below shows it read
        // exactly the weights and then the biases: 16 values with a shift, 8 without.
        w.push_back (999.0f);

        nam::FiLM film (1, 4, shift, 1);
        float* cursor = w.data();
        film.set_weights (cursor);
        EXPECT_EQ (cursor - w.data(), 2 * rows);
        film.set_max_buffer_size (3);

        Eigen::MatrixXf x (4, 3), c (1, 3);
        x << 1, 2, 3, -1, 0.5f, 4, 7, -2, 0, 1, 1, 1;
        c << 0.0f, 1.0f, -2.0f;
        film.process (x, c, 3);
        for (int r = 0; r < 4; ++r)
            for (int j = 0; j < 3; ++j)
            {
                // E.g. with the shift on, r = 1, j = 2: w[1] = 0.75 and c = -2, plus the bias w[9]
                // = -0.5, gives a scale of -2.
                const float scale = w[(size_t) r] * c (0, j) + w[(size_t) (rows + r)];
                const float offset = shift ? w[(size_t) (4 + r)] * c (0, j) + w[(size_t) (rows + 4 + r)] : 0.0f;
                EXPECT_FLOAT_EQ (film.output (r, j), x (r, j) * scale + offset) << r << "," << j;
            }
    }
}

TEST (FiLMTest, UnitScaleBiasPassesTheInputUnchanged)
{
    nam::FiLM film (2, 3, true, 1);
    // Zero weights for 6 rows (3 scales, 3 shifts) over 2 condition channels, so the biases alone
    // set scale 1 and shift 0. The output must then equal x exactly, whatever c holds.
    std::vector<float> w (6 * 2, 0.0f);
    for (float b : { 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f })
        w.push_back (b);
    float* cursor = w.data();
    film.set_weights (cursor);
    film.set_max_buffer_size (4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Random (3, 4);
    Eigen::MatrixXf c = Eigen::MatrixXf::Random (2, 4);
    film.process (x, c, 4);
    EXPECT_TRUE (film.output == x);
}

TEST (FiLMTest, InPlaceTouchesOnlyItsRowsAndFrames)
{
    nam::FiLM film (1, 4, false, 1);
    // Zero weights with biases of 2 give a scale of 2 in every row, whatever the condition;
    // doubling is exact in float, so the checks below can use ==.
    std::vector<float> w (4, 0.0f);
    for (int i = 0; i < 4; ++i)
        w.push_back (2.0f); // scale 2 everywhere
    float* cursor = w.data();
    film.set_weights (cursor);
    film.set_max_buffer_size (5);

    Eigen::MatrixXf m = Eigen::MatrixXf::Random (8, 5);
    const Eigen::MatrixXf before = m;
    Eigen::MatrixXf c = Eigen::MatrixXf::Ones (1, 5);
    // Only 3 of the 5 columns of the top 4 rows are processed; the last 2 columns and the bottom 4
    // rows must come back unchanged.
    film.process_in_place (m.topRows (4), c, 3);
    EXPECT_TRUE (m.topLeftCorner (4, 3) == 2.0f * before.topLeftCorner (4, 3));
    EXPECT_TRUE (m.rightCols (2) == before.rightCols (2));
    EXPECT_TRUE (m.bottomRows (4) == before.bottomRows (4));
}

TEST (FiLMTest, GroupsMustDivideTheConditionSize)
{
    try
    {
        nam::FiLM film (3, 4, true, 2);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "in_channels (3) must be divisible by numGroups (2)");
    }
}

} // namespace
