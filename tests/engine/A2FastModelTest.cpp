/*
 * Tests the specialised A2 WaveNet model against the generic WaveNet. Models are built from the
 * shared A2 test configuration with 3 or 8 channels at 48 kHz. The tests check exact weight-stream
 * length, configuration errors, sample-by-sample agreement over many block splits and a
 * hand-weighted closed-form case. Each numeric test runs the baseline kernels and, where
 * available, the wide ones, which are chosen after building and before reset. Further tests cover
 * NaN recovery, automatic sizing, in-place processing and the absence of allocation in process.
 */
#include "engine/A2FastModel.h"
#include "engine/WaveNetConfig.h"

#include "A2TestModels.h"
#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using a2_test::a2_config;
using a2_test::random_values;
using a2_test::run_blocks;
using nam::wavenet::a2_fast::A2FastConfig;
using nam::wavenet::a2_fast::A2FastModel;
using nam::wavenet::a2_fast::create_a2_fast_config;
using nlohmann::json;

size_t weight_count (int channels)
{
    // Float count the A2 configuration consumes; 3 selects the smaller figure and any other value
    // the 8-channel one.
    return channels == 3 ? 1871 : 12146;
}

std::unique_ptr<nam::DSP> fast_model (int channels, std::vector<float> weights)
{
    // Builds through the fast configuration factory, so shape and weight-count errors surface as
    // exceptions here.
    return create_a2_fast_config (a2_config (channels), 48000.0)->create (std::move (weights), 48000.0);
}

std::unique_ptr<nam::DSP> generic_model (int channels, std::vector<float> weights)
{
    // Same configuration through the generic WaveNet parser, used as the reference output.
    return nam::wavenet::parse_wavenet_config (a2_config (channels), 48000.0).create (std::move (weights), 48000.0);
}

std::string build_error (int channels, size_t count)
{
    try
    {
        // The model is discarded; only whether construction throws, and with what message,
        // matters.
        fast_model (channels, std::vector<float> (count, 0.1f));
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(built)";
}

/** Chooses the AVX2/FMA or the baseline kernels of an A2 fast model. */
void use_wide_kernels (nam::DSP& model, bool wide)
{
    // FAIL() records a fatal failure and returns from this helper only, so the caller continues
    // with the model unchanged.
    if (auto* m3 = dynamic_cast<A2FastModel<3>*> (&model))
        m3->set_wide_kernels (wide);
    else if (auto* m8 = dynamic_cast<A2FastModel<8>*> (&model))
        m8->set_wide_kernels (wide);
    else
        FAIL() << "not an A2 fast model";
}

/** The kernel builds this processor runs: always the baseline, and the wide one when present. */
std::vector<bool> kernel_builds()
{
    // Availability is asked of the 8-channel instantiation and used for both channel counts.
    if (A2FastModel<8>::wide_kernels_available())
        return { false, true };
    return { false };
}

float peak (const std::vector<float>& v)
{
    // Largest absolute sample, or 0 for an empty vector.
    float p = 0.0f;
    for (float x : v)
        p = std::max (p, std::fabs (x));
    return p;
}

TEST (A2FastModel, WeightCountsAndStreamErrors)
{
    for (int channels : { 3, 8 })
    {
        SCOPED_TRACE (channels);
        const size_t n = weight_count (channels);
        EXPECT_EQ (build_error (channels, n), "(built)");
        // One float short and an empty stream both report exhaustion, while extra floats are
        // counted in the trailing message.
        EXPECT_EQ (build_error (channels, n - 1), "A2FastModel: weight stream exhausted");
        EXPECT_EQ (build_error (channels, 0), "A2FastModel: weight stream exhausted");
        EXPECT_EQ (build_error (channels, n + 1), "A2FastModel: weight stream has 1 trailing bytes");
        EXPECT_EQ (build_error (channels, n + 2), "A2FastModel: weight stream has 2 trailing bytes");
        // All-zero weights still build, and both channel counts report the same warm-up length.
        EXPECT_EQ (fast_model (channels, std::vector<float> (n, 0.0f))->warm_up_sample_count(), 6347);
    }
    // The generic WaveNet reads the same number of floats from the same configuration.
    EXPECT_NO_THROW (generic_model (3, std::vector<float> (1871, 0.0f)));
    EXPECT_NO_THROW (generic_model (8, std::vector<float> (12146, 0.0f)));
}

TEST (A2FastModel, ConfigurationErrors)
{
    json wide = a2_config (8);
    // The bottleneck is raised with the channels so that only the channel count breaks the shape.
    wide["layers"][0]["channels"] = 16;
    wide["layers"][0]["bottleneck"] = 16;
    try
    {
        create_a2_fast_config (wide, 48000.0);
        ADD_FAILURE() << "accepted 16 channels";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "create_a2_fast_config: config does not match A2 shape");
    }

    // The constructor accepts an unsupported count; the error appears only at create.
    A2FastConfig five (5);
    try
    {
        five.create (std::vector<float> (100, 0.0f), 48000.0);
        ADD_FAILURE() << "built 5 channels";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "A2FastConfig: unsupported channel count 5");
    }

    auto config = create_a2_fast_config (a2_config (3), 48000.0);
    ASSERT_NE (dynamic_cast<A2FastConfig*> (config.get()), nullptr);
    EXPECT_EQ (dynamic_cast<A2FastConfig&> (*config).channels, 3);
}

// Random, asymmetric weights: any transposed matrix, swapped tap or misplaced block
// shows as a difference from the generic WaveNet.
TEST (A2FastModel, MatchesTheGenericWaveNetForAnyBlockSplit)
{
    const std::vector<float> x = random_values (9000, 11, 0.5f);
    for (int channels : { 3, 8 })
    {
        SCOPED_TRACE (channels);
        const auto weights = random_values (weight_count (channels), 100u + (unsigned) channels, 0.3f);

        auto generic = generic_model (channels, weights);
        generic->reset (48000.0, 512);
        const std::vector<float> expected = run_blocks (*generic, x, { 512 });
        const float p = peak (expected);
        // A near-silent or non-finite reference would let the comparison pass trivially, so its
        // peak is checked first.
        ASSERT_GT (p, 0.05f);
        ASSERT_TRUE (std::isfinite (p));

        // Each kernel build runs on a fresh model reset for 512 frames, with block patterns from
        // single frames to 511, so output must not depend on block boundaries.
        for (bool wide : kernel_builds())
            for (const std::vector<int>& blocks :
                 std::vector<std::vector<int>> { { 512 }, { 1, 3, 64, 511, 100 }, { 17, 256, 512 }, { 333 } })
            {
                auto fast = fast_model (channels, weights);
                use_wide_kernels (*fast, wide);
                fast->reset (48000.0, 512);
                const std::vector<float> y = run_blocks (*fast, x, blocks);
                // The tolerance grows with the output peak, and the message names the first block
                // size and the kernel build.
                for (size_t t = 0; t < x.size(); ++t)
                    ASSERT_NEAR (y[t], expected[t], 2e-5f * std::max (1.0f, p))
                        << "frame " << t << ", first block " << blocks[0] << (wide ? ", wide" : ", baseline");
            }
    }
}

// Only the oldest tap of layer 0 (input channel 0 to channel 1), layer 1's mix-in into
// channel 2 and two head taps are non-zero, so the output is known in closed form:
//   y[t] = 2 * (0.25 + lrelu(x[t - 5]) + lrelu(3 * x[t - 1])).
// A transposed tap order, conv matrix, head layout or a mix-in of the rechannelled
// signal all move or remove the spikes.
TEST (A2FastModel, AnalyticFixture)
{
    for (int C : { 3, 8 })
    {
        SCOPED_TRACE (C);
        const size_t total = weight_count (C);
        std::vector<float> w (total, 0.0f);
        w[0] = 1.0f;  // rechannel into channel 0 only
        // Layer 0 starts right after the C rechannel weights.
        const size_t layer0 = (size_t) C;
        // Floats per layer in the stream: for C = 3 that is 54 + 9 + 9 = 72, and for C = 8 it is
        // 384 + 24 + 64 = 472.
        const size_t layer_floats = (size_t) (6 * C * C + 3 * C + C * C);
        // The stream is ordered by output, then input, then six taps, so this entry sits at C * 6.
        w[layer0 + 1 * (size_t) (C * 6) + 0 * 6 + 0] = 1.0f;  // out 1, in 0, tap 0 (the oldest)
        const size_t layer1 = layer0 + layer_floats;
        // Skipping 6 * C * C + C floats reaches layer 1's mix-in entries, one per channel.
        w[layer1 + (size_t) (6 * C * C) + (size_t) C + 2] = 3.0f;  // layer 1 mix-in, channel 2
        // The head holds 16 taps per channel, followed by a bias and a scale in the last two
        // floats.
        const size_t head = total - 2 - 16 * (size_t) C;
        w[head + 1 * 16 + 15] = 1.0f;  // channel 1, newest tap
        w[head + 2 * 16 + 14] = 1.0f;  // channel 2, one frame back
        w[total - 2] = 0.25f;          // head bias
        w[total - 1] = 2.0f;           // head scale

        std::vector<float> x (200, 0.0f);
        x[0] = -1.0f;
        x[100] = 1.0f;
        x[150] = 0.5f;
        auto lrelu = [] (float v) { return v >= 0.0f ? v : 0.01f * v; };
        for (bool wide : kernel_builds())
        {
            auto model = fast_model (C, w);
            use_wide_kernels (*model, wide);
            model->reset (48000.0, 64);
            const std::vector<float> y = run_blocks (*model, x, { 7, 64, 3 });
            for (int t = 0; t < (int) x.size(); ++t)
            {
                const float delayed5 = t >= 5 ? x[(size_t) t - 5] : 0.0f;
                const float delayed1 = t >= 1 ? x[(size_t) t - 1] : 0.0f;
                // For x[0] = -1, t = 1 gives 2 * (0.25 + lrelu(-3)) = 0.44 and t = 5 gives 2 *
                // (0.25 - 0.01) = 0.48. For x[100] = 1, t = 101 gives 2 * 3.25 = 6.5. Silent
                // frames give 0.5.
                const float expected = 2.0f * (0.25f + lrelu (delayed5) + lrelu (3.0f * delayed1));
                ASSERT_NEAR (y[(size_t) t], expected, 1e-6f) << "frame " << t << (wide ? ", wide" : ", baseline");
            }
        }
    }
}

TEST (A2FastModel, NanInputClearsAfterTheReceptiveField)
{
    for (int channels : { 3, 8 })
    {
        for (bool wide : kernel_builds())
        {
            SCOPED_TRACE (std::to_string (channels) + (wide ? " wide" : " baseline"));
            auto model = fast_model (channels, random_values (weight_count (channels), 5, 0.3f));
            use_wide_kernels (*model, wide);
            model->reset (48000.0, 512);
            std::vector<float> x (8000, 0.0f);
            const size_t t0 = 700;
            x[t0] = std::numeric_limits<float>::quiet_NaN();
            const std::vector<float> y = run_blocks (*model, x, { 512, 100, 1 });
            for (size_t t = 0; t < x.size(); ++t)
                ASSERT_EQ (std::isnan (y[t]), t >= t0 && t <= t0 + 6346) << "frame " << t;

            // Resizing forgets it at once, even while it would still be in the history.
            x.assign (300, 0.0f);
            x[0] = std::numeric_limits<float>::quiet_NaN();
            run_blocks (*model, x, { 300 });
            // Sizing clears the history, so the NaN from this 300-frame block no longer reaches
            // the output.
            model->set_max_buffer_size (512);
            for (float v : run_blocks (*model, std::vector<float> (64, 0.0f), { 64 }))
                ASSERT_FALSE (std::isnan (v));
        }
    }
}

TEST (A2FastModel, UnsizedAndOversizedBlocksStartFromSilence)
{
    for (int channels : { 3, 8 })
    {
        SCOPED_TRACE (channels);
        const auto weights = random_values (weight_count (channels), 21, 0.3f);
        const auto x1 = random_values (300, 1, 0.5f);
        const auto x2 = random_values (400, 2, 0.5f);

        auto model = fast_model (channels, weights);
        // A model never reset or sized reports a maximum block of 0.
        EXPECT_EQ (model->get_max_buffer_size(), 0);
        model->process (nullptr, nullptr, 0);  // nothing happens, nothing is read
        model->process (nullptr, nullptr, -3);
        EXPECT_EQ (model->get_max_buffer_size(), 0);

        auto reference = fast_model (channels, weights);
        // Sizing clears history without warm-up, making this the reference for what the first
        // unsized process call must do.
        reference->set_max_buffer_size (300);  // cleared history, no warm-up
        // The unsized model's first 300-frame block must match the sized reference exactly, and it
        // leaves the model sized for 300.
        EXPECT_EQ (run_blocks (*model, x1, { 300 }), run_blocks (*reference, x1, { 300 }));
        EXPECT_EQ (model->get_max_buffer_size(), 300);

        // 400 frames: the model grows and forgets the first block.
        auto fresh = fast_model (channels, weights);
        // Growing to 400 frames must give a fresh model's output, so nothing of the first block's
        // history remains.
        const auto y2 = run_blocks (*model, x2, { 400 });
        EXPECT_EQ (y2, run_blocks (*fresh, x2, { 400 }));
        EXPECT_EQ (model->get_max_buffer_size(), 400);
    }
}

TEST (A2FastModel, OutputMayAliasInput)
{
    // The same seed gives identical weights, so b supplies the expected output while a processes
    // in place.
    auto a = fast_model (8, random_values (12146, 9, 0.3f));
    auto b = fast_model (8, random_values (12146, 9, 0.3f));
    a->reset (48000.0, 128);
    b->reset (48000.0, 128);
    std::vector<float> x = random_values (128, 3, 0.5f);
    const std::vector<float> expected = run_blocks (*b, x, { 128 });
    float* p = x.data();
    a->process (&p, &p, 128);
    EXPECT_EQ (x, expected);
}

TEST (A2FastModel, ProcessDoesNotAllocate)
{
    for (int channels : { 3, 8 })
    {
        auto model = fast_model (channels, random_values (weight_count (channels), 4, 0.3f));
        model->reset (48000.0, 256);
        std::vector<float> in = random_values (256, 8, 0.5f);
        std::vector<float> out (256);
        float* ip = in.data();
        float* op = out.data();
        long allocations = 0;
        {
            zelk_test::AllocationCounter counter;
            // Also turns on Eigen's own heap-allocation check in builds where that check is
            // compiled in.
            Eigen::internal::set_is_malloc_allowed (false);
            // Block sizes vary within the 256 given to reset, including a single frame.
            for (int n : { 256, 1, 100, 255, 256 })
                model->process (&ip, &op, n);
            Eigen::internal::set_is_malloc_allowed (true);
            // The count is taken while the counter is still in scope.
            allocations = counter.count();
        }
        EXPECT_EQ (allocations, 0) << channels << " channels";
    }
}

} // namespace
