// The allocation guard must be on before Eigen is first included.
#ifndef EIGEN_RUNTIME_NO_MALLOC
#define EIGEN_RUNTIME_NO_MALLOC
#endif
#include <Eigen/Core>

#include "AllocationCounter.h"
#include "EngineTestSupport.h"
#include "engine/Linear.h"
#include "engine/ModelFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nam::json;
using nam::linear::LinearImplementation;

json linear_file (int receptive_field, bool bias, const std::vector<float>& weights, const std::string& implementation)
{
    return json { { "version", "0.5.0" },
                  { "architecture", "Linear" },
                  { "config", { { "receptive_field", receptive_field }, { "bias", bias }, { "implementation", implementation } } },
                  { "weights", weights } };
}

// Builds a Linear model straight from the constructor, always with a bias and at 48000 Hz, so
// tests can pick the implementation enum and the channel counts without writing a file. The
// receptive field is the number of taps, and the weight count does not depend on in or out.
std::unique_ptr<nam::Linear> make_linear (const std::vector<float>& taps, float bias, LinearImplementation implementation,
                                          int in = 1, int out = 1)
{
    std::vector<float> weights = taps;
    // The bias goes after the taps. For taps { 0.5, 0.25 } and bias 0, the weights become { 0.5,
    // 0.25, 0 }, which is the size the constructor expects when bias is on.
    weights.push_back (bias);
    return std::make_unique<nam::Linear> (in, out, static_cast<int> (taps.size()), true, weights, 48000.0, implementation);
}

using engine_test::random_values;
using engine_test::run_blocks;

// y[n] = bias + sum_k h[k] x[n-k] in double, with the magnitude sum |h[k] x[n-k]|
// that bounds the rounding of a float evaluation.
struct Reference
{
    // Each vector holds one value per input frame. y is the exact output, and magnitude is the sum
    // that sets how far a float result may drift from it.
    std::vector<double> y, magnitude;
};

// Evaluates the FIR in double with silence before frame 0, so a model that has just been built or
// reset should match it.
Reference reference_fir (const std::vector<float>& h, float bias, const std::vector<float>& x)
{
    Reference r { std::vector<double> (x.size()), std::vector<double> (x.size()) };
    for (size_t n = 0; n < x.size(); ++n)
    {
        // The bias counts toward the magnitude too, so a large bias widens the tolerance for every
        // frame.
        double sum = bias, mag = std::abs (bias);
        // Capping k at n + 1 keeps x[n - k] at index 0 or above, which treats input before the
        // start as zero. Frame 0 uses only h[0], and frame 1 uses h[0] and h[1].
        const size_t kmax = std::min (h.size(), n + 1);
        for (size_t k = 0; k < kmax; ++k)
        {
            const double p = static_cast<double> (h[k]) * static_cast<double> (x[n - k]);
            sum += p;
            mag += std::abs (p);
        }
        r.y[n] = sum;
        r.magnitude[n] = mag;
    }
    return r;
}

void expect_close_to_reference (const std::vector<float>& got, const Reference& ref, const std::string& what)
{
    for (size_t n = 0; n < got.size(); ++n)
    {
        // The tolerance is relative to the sum of absolute products, with a floor of 1e-6 for
        // frames where every product is zero. A magnitude of 10 allows an error of 2e-4 + 1e-6.
        const double tolerance = 2e-5 * ref.magnitude[n] + 1e-6;
        if (std::abs (got[n] - ref.y[n]) > tolerance)
        {
            ADD_FAILURE() << what << ": frame " << n << " gives " << got[n] << ", expected " << ref.y[n];
            // Reporting only the first bad frame keeps one broken path from flooding the log with
            // thousands of failures.
            return;
        }
    }
}

// Runs both implementation strings through the file parser. With impulse { 1, 0, 0 }, frame 0 is 1
// + 0.25, frame 1 is 0.5 + 0.25, and frame 2 is the bias alone. All of these are exact in float,
// so plain equality is used.
TEST (LinearTest, TwoTapsWithBiasGiveTheirImpulseResponse)
{
    for (const char* implementation : { "direct", "fft" })
    {
        auto model = nam::create_model_from_json (linear_file (2, true, { 1.0f, 0.5f, 0.25f }, implementation));
        model->reset (48000.0, 8);
        const auto out = run_blocks (*model, { 1.0f, 0.0f, 0.0f }, { 3 });
        EXPECT_EQ (out, (std::vector<float> { 1.25f, 0.75f, 0.25f })) << implementation;
    }
}

TEST (LinearTest, ImpulseResponseIsTheTapsPlusBiasOnEveryPath)
{
    // Lengths on both sides of the direct/FFT threshold and of the partition sizes.
    for (const int L : { 1, 3, 256, 257, 600, 2049 })
        for (const auto implementation :
             { LinearImplementation::automatic, LinearImplementation::direct, LinearImplementation::partitioned_fft })
        {
            // The seed depends on L, so each length gets its own taps.
            const auto taps = random_values (static_cast<size_t> (L), 7u + static_cast<unsigned> (L), 1.0f);
            auto model = make_linear (taps, -0.125f, implementation);
            model->reset (48000.0, 64);
            // The 100 frames past L check that once the taps are used up, the output settles to
            // the bias alone.
            std::vector<float> impulse (static_cast<size_t> (L) + 100, 0.0f);
            impulse[0] = 1.0f;
            const auto out = run_blocks (*model, impulse, { 64 });
            for (size_t n = 0; n < out.size(); ++n)
            {
                // An impulse reads the taps back one per frame, shifted by the bias of -0.125.
                const float expected = (n < taps.size() ? taps[n] : 0.0f) - 0.125f;
                ASSERT_NEAR (out[n], expected, 2e-6) << "L " << L << " implementation "
                                                     << static_cast<int> (implementation) << " frame " << n;
            }
        }
}

// Checks which path the setting and tap count select, and how the FFT path splits the taps. Per
// the table, auto stays direct up to 256 taps. Above that, the head covers one block and the rest
// is cut into block-sized partitions, rounded up: 2049 taps use block 512, and (2049 - 512) / 512
// rounds up to 4. The direct path reports zero for all three sizes. The table also expects "AUTO"
// and "Partitioned-FFT" to be accepted, and "Legacy" to choose direct.
TEST (LinearTest, PathAndPartitionsFollowTheLengthAndTheSetting)
{
    struct Case
    {
        const char* implementation;
        int L;
        LinearImplementation active;
        // Expected block size, head length in taps, and number of partitions after the head.
        int block, head, partitions;
    };
    // "fft" with 100 taps fits them all in a head of 100, so no partitions follow. Auto with 10000
    // taps uses block 1024 and (10000 - 1024) / 1024 = 8.77, rounded up to 9 partitions.
    const Case cases[] = {
        { "auto", 256, LinearImplementation::direct, 0, 0, 0 },
        { "auto", 257, LinearImplementation::partitioned_fft, 256, 256, 1 },
        { "direct", 10000, LinearImplementation::direct, 0, 0, 0 },
        { "fft", 100, LinearImplementation::partitioned_fft, 256, 100, 0 },
        { "auto", 2048, LinearImplementation::partitioned_fft, 256, 256, 7 },
        { "auto", 2049, LinearImplementation::partitioned_fft, 512, 512, 4 },
        { "auto", 8192, LinearImplementation::partitioned_fft, 512, 512, 15 },
        { "auto", 8193, LinearImplementation::partitioned_fft, 1024, 1024, 8 },
        { "auto", 10000, LinearImplementation::partitioned_fft, 1024, 1024, 9 },
        { "Legacy", 300, LinearImplementation::direct, 0, 0, 0 },
        { "AUTO", 300, LinearImplementation::partitioned_fft, 256, 256, 1 },
        { "Partitioned-FFT", 3, LinearImplementation::partitioned_fft, 256, 3, 0 },
    };
    for (const auto& c : cases)
    {
        auto dsp = nam::create_model_from_json (
            linear_file (c.L, false, std::vector<float> (static_cast<size_t> (c.L), 0.0f), c.implementation));
        // The factory returns the base model type. The cast reaches the Linear getters, and the
        // assert stops this case if some other type was built.
        auto* model = dynamic_cast<nam::Linear*> (dsp.get());
        ASSERT_NE (model, nullptr);
        const std::string where = std::string (c.implementation) + " " + std::to_string (c.L);
        EXPECT_EQ (model->get_active_implementation(), c.active) << where;
        EXPECT_EQ (model->get_fft_block_size(), c.block) << where;
        EXPECT_EQ (model->get_fft_head_length(), c.head) << where;
        EXPECT_EQ (model->get_fft_num_partitions(), c.partitions) << where;
    }
}

// Compares both paths against the double reference for lengths just below and just above each size
// step in the table before. The uneven block sizes, none above the 1024 passed to reset, make
// block edges fall at many different points within the partitions.
TEST (LinearTest, BothPathsMatchADoubleConvolutionAroundTheThresholds)
{
    const std::vector<int> block_sizes = { 64, 1, 7, 300, 513, 2, 1024, 31 };
    for (const int L : { 256, 257, 2048, 2049, 8192, 8193, 10000 })
    {
        // Scaling the taps by 1/sqrt(L) keeps the output near the input's size for every L, so the
        // tolerance means the same across lengths.
        const auto taps = random_values (static_cast<size_t> (L), static_cast<unsigned> (L), 1.0f / std::sqrt (float (L)));
        // The 4000 extra input frames run well past the full response length, so the partitioned
        // tails are used many times.
        const auto input = random_values (static_cast<size_t> (L) + 4000, 99u, 1.0f);
        const auto ref = reference_fir (taps, 0.03f, input);
        for (const auto implementation : { LinearImplementation::direct, LinearImplementation::partitioned_fft })
        {
            auto model = make_linear (taps, 0.03f, implementation);
            model->reset (44100.0, 1024);
            expect_close_to_reference (run_blocks (*model, input, block_sizes), ref,
                                       "L " + std::to_string (L) + " path " + std::to_string (static_cast<int> (implementation)));
        }
    }
}

// Splitting the same input into blocks of 1 instead of one block of 1500 must not change the
// output beyond float rounding.
TEST (LinearTest, OneBlockOfNEqualsNBlocksOfOne)
{
    for (const auto implementation : { LinearImplementation::direct, LinearImplementation::partitioned_fft })
    {
        const auto taps = random_values (700, 3u, 0.05f);
        const auto input = random_values (1500, 4u, 1.0f);
        auto whole = make_linear (taps, 0.1f, implementation);
        auto single = make_linear (taps, 0.1f, implementation);
        // Both models are reset with the same maximum, so the only difference between them is the
        // block size actually passed to process.
        whole->reset (48000.0, 1500);
        single->reset (48000.0, 1500);
        const auto a = run_blocks (*whole, input, { 1500 });
        const auto b = run_blocks (*single, input, { 1 });
        for (size_t n = 0; n < a.size(); ++n)
            ASSERT_NEAR (a[n], b[n], 1e-5) << "frame " << n << " path " << static_cast<int> (implementation);
    }
}

// After a reset with silent input, the direct path keeps producing output from the input it saw
// before the reset. The FFT path keeps only what its head taps take from the stored history,
// because the partition tails still pending are cleared.
TEST (LinearTest, ResetKeepsTheInputHistoryButDropsPendingPartitionTails)
{
    const int L = 600;  // FFT path: head 256 taps, two partitions
    const auto taps = random_values (L, 11u, 0.1f);
    const auto before = random_values (1000, 12u, 1.0f);
    const int after = 800;

    // Full signal: the input before the reset, then silence.
    std::vector<float> signal = before;
    // The full signal is the input before the reset, then silence. The direct path's hand-computed
    // sum is checked against this continuous reference.
    signal.resize (before.size() + after, 0.0f);
    const auto full = reference_fir (taps, 0.0f, signal);

    for (const auto implementation : { LinearImplementation::direct, LinearImplementation::partitioned_fft })
        for (const int new_block : { 64, 4096 })  // 4096 also grows the history
        {
            auto model = make_linear (taps, 0.0f, implementation);
            model->reset (48000.0, 64);
            run_blocks (*model, before, { 64 });
            // Reset happens mid-stream. With new_block 4096, it also exercises a reset that asks
            // for a larger block than before.
            model->reset (48000.0, new_block);
            const auto out = run_blocks (*model, std::vector<float> (after, 0.0f), { 64 });

            for (int t = 0; t < after; ++t)
            {
                // The direct path keeps everything; the FFT path keeps only what the
                // head taps (below 256) take from the input before the reset.
                double expected = 0.0;
                const int n = static_cast<int> (before.size()) + t;
                // Only taps below 256 are summed for the FFT path, since the test expects that
                // only the head's history survives the reset.
                const int kmax = implementation == LinearImplementation::direct ? L : 256;
                // Taps with k <= t would multiply post-reset silence, so the sum starts at t + 1.
                // The bound k <= n keeps n - k at 0 or above. At t = 0, n = 1000, and tap k reads
                // before[1000 - k].
                for (int k = t + 1; k < kmax && k <= n; ++k)
                    expected += double (taps[static_cast<size_t> (k)]) * before[static_cast<size_t> (n - k)];
                if (implementation == LinearImplementation::direct)
                {
                    // Confirms the hand-computed sum equals the continuous reference, so the
                    // direct path's expectation is the full convolution.
                    ASSERT_NEAR (expected, full.y[static_cast<size_t> (n)], 1e-9);
                }
                ASSERT_NEAR (out[static_cast<size_t> (t)], expected, 1e-5)
                    << "frame " << t << " path " << static_cast<int> (implementation) << " block " << new_block;
            }
        }
}

// Only the first input channel is filtered into the first output channel. With two inputs, the
// constant 5 on channel 1 is ignored. With two outputs, channel 1 is set to zero.
TEST (LinearTest, OnlyTheSharedChannelsAreFiltered)
{
    const std::vector<float> taps = { 0.5f, 0.25f };
    for (const auto implementation : { LinearImplementation::direct, LinearImplementation::partitioned_fft })
    {
        {
            auto model = make_linear (taps, 0.0f, implementation, 2, 1);
            model->reset (48000.0, 4);
            // Outputs start at -1, so a frame that process leaves unwritten would show up in the
            // comparison.
            std::vector<float> in0 = { 1, 0, 0, 0 }, in1 = { 5, 5, 5, 5 }, out0 (4, -1.0f);
            float* in[] = { in0.data(), in1.data() };
            float* out[] = { out0.data() };
            model->process (in, out, 4);
            EXPECT_EQ (out0, (std::vector<float> { 0.5f, 0.25f, 0, 0 }));
        }
        {
            auto model = make_linear (taps, 0.0f, implementation, 1, 2);
            model->reset (48000.0, 4);
            std::vector<float> in0 = { 1, 0, 0, 0 }, out0 (4, -1.0f), out1 (4, -1.0f);
            float* in[] = { in0.data() };
            float* out[] = { out0.data(), out1.data() };
            model->process (in, out, 4);
            EXPECT_EQ (out0, (std::vector<float> { 0.5f, 0.25f, 0, 0 }));
            EXPECT_EQ (out1, (std::vector<float> (4, 0.0f)));
        }
    }
}

// After reset, process must not allocate on either path, whether through the global allocator that
// the counter sees or through Eigen.
TEST (LinearTest, ProcessAllocatesNothingAfterReset)
{
    for (const auto implementation : { LinearImplementation::direct, LinearImplementation::partitioned_fft })
    {
        std::unique_ptr<nam::Linear> model;
        {
            zelk_test::AllocationCounter building;
            model = make_linear (random_values (3000, 5u, 0.02f), 0.0f, implementation);
            // Building must allocate, which shows that the counter records allocations and that a
            // zero later on means something.
            ASSERT_GT (building.count(), 0) << "the counter sees allocations";
        }
        model->reset (48000.0, 512);
        const auto input = random_values (512, 6u, 1.0f);
        std::vector<float> in = input, out (512);
        float* ip = in.data();
        float* op = out.data();

        long allocations = 0;
        // Eigen's runtime check rejects heap allocation inside Eigen while this is off. It needs
        // EIGEN_RUNTIME_NO_MALLOC to be defined before Eigen is included.
        Eigen::internal::set_is_malloc_allowed (false);
        {
            zelk_test::AllocationCounter counter;
            // Enough blocks to pass several partitions and history rewinds, in
            // sizes up to the one given to reset.
            for (int i = 0; i < 200; ++i)
                model->process (&ip, &op, 1 + (i * 37) % 512);
            allocations = counter.count();
        }
        // Eigen allocation is turned back on before the expectation runs, so a failure cannot
        // leave it off for later tests.
        Eigen::internal::set_is_malloc_allowed (true);
        EXPECT_EQ (allocations, 0) << "path " << static_cast<int> (implementation);
    }
}

// Each bad file must throw with exactly the listed message. With receptive_field 3 and a bias,
// four weights are needed. Type errors come from the JSON library's strict conversions. Limits on
// the history and the channel count are reported even when the weight count is also wrong, as in
// the 60000000 case with only two weights, so those limits are checked first.
TEST (LinearTest, SettingsAndWeightsAreChecked)
{
    struct Case
    {
        json config;
        std::vector<float> weights;
        std::string message;
    };
    const Case cases[] = {
        { { { "receptive_field", 3 }, { "bias", true } }, { 1, 2, 3 },
          "Params vector does not match expected size based on architecture parameters" },
        { { { "receptive_field", 3 }, { "bias", false } }, { 1, 2, 3, 4 },
          "Params vector does not match expected size based on architecture parameters" },
        { { { "receptive_field", 3 }, { "bias", 1 } }, { 1, 2, 3, 4 },
          "[json.exception.type_error.302] type must be boolean, but is number" },
        { { { "receptive_field", "3" }, { "bias", true } }, { 1, 2, 3, 4 },
          "[json.exception.type_error.302] type must be number, but is string" },
        { { { "receptive_field", 3 }, { "bias", true }, { "in_channels", nullptr } }, { 1, 2, 3, 4 },
          "[json.exception.type_error.302] type must be number, but is null" },
        { { { "receptive_field", 3 }, { "bias", true }, { "implementation", 2 } }, { 1, 2, 3, 4 },
          "[json.exception.type_error.302] type must be string, but is number" },
        { { { "receptive_field", 3 }, { "bias", true }, { "implementation", "partitioned fft" } }, { 1, 2, 3, 4 },
          "Unsupported Linear implementation: partitioned fft" },
        { { { "receptive_field", 3 }, { "bias", true }, { "out_channels", 0 } }, { 1, 2, 3, 4 },
          "Channel counts must be positive" },
        { { { "bias", true } }, { 1 }, "Linear config is missing receptive_field." },
        { { { "receptive_field", 3 } }, { 1, 2, 3 }, "Linear config is missing bias." },
        // Sizes the weights do not bound are limited before anything is allocated.
        { { { "receptive_field", 60000000 }, { "bias", false } }, { 1, 2 },
          "Receptive field 60000000 needs an input history longer than the limit of 16777216 frames" },
        { { { "receptive_field", 1 }, { "bias", false }, { "in_channels", 100000000 } }, { 1 },
          "Linear model channel count 100000000 is above the limit of 1024" },
        { { { "receptive_field", 4096 }, { "bias", false }, { "in_channels", 1024 } }, std::vector<float> (4096, 0.0f),
          "Linear model needs 134217728 samples of input history across its channels, above the limit of 67108864" },
        { { { "receptive_field", 4294967299LL }, { "bias", false } }, { 1, 2, 3 },
          "Linear config value receptive_field is out of range" },
        { { { "receptive_field", 1e12 }, { "bias", false } }, { 1 }, "Linear config value receptive_field is out of range" },
    };
    for (const auto& c : cases)
    {
        json file = { { "version", "0.5.0" }, { "architecture", "Linear" }, { "config", c.config }, { "weights", c.weights } };
        try
        {
            nam::create_model_from_json (file);
            ADD_FAILURE() << "no error for " << c.config.dump();
        }
        catch (const std::exception& e)
        {
            // Comparing e.what() with a std::string compares the text, not the pointers.
            EXPECT_EQ (e.what(), c.message) << c.config.dump();
        }
    }

    // A negative length fails where the history is sized.
    json negative = linear_file (-2, false, {}, "auto");
    // With no weights and a length of -2, the expected failure is std::length_error rather than
    // one of the messages above.
    EXPECT_THROW (nam::create_model_from_json (negative), std::length_error);
}

// A fractional receptive_field of 2.9 is read as 2, and true for in_channels is read as 1. The two
// weights then match two taps with no bias.
TEST (LinearTest, FractionalAndBooleanCountsReadAsTheJsonLibraryReadsThem)
{
    json file = { { "version", "0.5.0" },
                  { "architecture", "Linear" },
                  { "config", { { "receptive_field", 2.9 }, { "bias", false }, { "in_channels", true } } },
                  { "weights", { 0.5, 0.25 } } };
    auto dsp = nam::create_model_from_json (file);
    auto* model = dynamic_cast<nam::Linear*> (dsp.get());
    ASSERT_NE (model, nullptr);
    EXPECT_EQ (model->get_receptive_field(), 2);
    EXPECT_EQ (model->get_in_channels(), 1);
    EXPECT_EQ (model->get_weights(), (std::vector<float> { 0.5f, 0.25f }));
}

} // namespace
