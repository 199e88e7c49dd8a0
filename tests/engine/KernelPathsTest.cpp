// The AVX2/FMA kernels against the baseline path and against a double-precision
// product: whole models written by the test, run in many block patterns on both
// paths in one process, and the packed products on their own over many shapes.

#include "engine/ConvKernels.h"
#include "engine/CpuFeatures.h"
#include "engine/LSTM.h"
#include "engine/VectorMath.h"
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "A2TestModels.h"
#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

// Wraps a config and a weight list in the file layout that create_model_from_json reads, with
// every model stated at 48000 Hz.
json model_file (const std::string& architecture, const json& config, const std::vector<float>& weights)
{
    return { { "version", "0.5.4" }, { "architecture", architecture }, { "config", config }, { "weights", weights },
             { "sample_rate", 48000.0 } };
}

// Powers of two from 1 up to last; e.g. 512 gives the 10 dilations 1, 2, 4, ..., 512.
std::vector<int> doubling (int last)
{
    std::vector<int> d;
    for (int v = 1; v <= last; v *= 2)
        d.push_back (v);
    return d;
}

json wavenet_model (const json& config, unsigned seed)
{
    // Parses the config and asks WaveNet::count_weights for the total, so the random weight list
    // fits any shape exactly.
    const auto parsed = nam::wavenet::parse_wavenet_config (config, 48000.0);
    const long long count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays, parsed.with_head,
                                                                  parsed.head, parsed.condition_dsp.get());
    auto weights = engine_test::random_values ((size_t) count, seed, 0.2f);
    weights.back() = 0.05f; // the output scale
    return model_file ("WaveNet", config, weights);
}

// One layer array with kernel size 3, tanh, one condition channel and one dilation per power of
// two up to last_dilation.
json legacy_array (int input_size, int channels, int head_size, bool head_bias, bool gated, int last_dilation)
{
    return { { "input_size", input_size }, { "condition_size", 1 }, { "channels", channels }, { "kernel_size", 3 },
             { "dilations", doubling (last_dilation) }, { "activation", "Tanh" }, { "gated", gated },
             { "head_size", head_size }, { "head_bias", head_bias } };
}

// 16 + 8 channels, 2 x 10 layers: the most common shape, plain or gated.
json standard_wavenet (bool gated, unsigned seed)
{
    // The second array reads the first's 16 channels; each array has 10 layers, dilations 1 to
    // 512.
    return wavenet_model ({ { "layers", { legacy_array (1, 16, 8, false, gated, 512), legacy_array (16, 8, 1, true, gated, 512) } },
                            { "head_scale", 0.02 } },
                          seed);
}

// The A2 shape without "bottleneck": it runs on the generic WaveNet.
json a2_generic (int channels, unsigned seed)
{
    json config = a2_test::a2_config (channels);
    config["layers"][0].erase ("bottleneck");
    return wavenet_model (config, seed);
}

// Row counts that are not a multiple of the vector width, more rows than one
// slice (a gated 24-channel convolution has 48), a head 1x1 and a wide head.
json odd_wavenet (unsigned seed)
{
    // Three layers with their own kernel sizes, dilations and gating modes, a 12-row bottleneck, a
    // 5-channel head1x1 and a 4-channel kernel-3 head.
    const json first = { { "input_size", 1 }, { "condition_size", 1 }, { "channels", 24 }, { "bottleneck", 12 },
                         { "kernel_sizes", { 2, 3, 2 } }, { "dilations", { 1, 3, 9 } }, { "activation", "SiLU" },
                         { "gating_mode", { "gated", "none", "blended" } }, { "secondary_activation", "Sigmoid" },
                         { "layer1x1", { { "active", true }, { "groups", 1 } } },
                         { "head1x1", { { "active", true }, { "out_channels", 5 }, { "groups", 1 } } },
                         { "head", { { "out_channels", 4 }, { "kernel_size", 3 }, { "bias", true } } } };
    // input_size 24 matches the first array's channel count.
    const json second = { { "input_size", 24 }, { "condition_size", 1 }, { "channels", 4 }, { "kernel_size", 3 },
                          { "dilations", { 1, 2 } }, { "activation", "Tanh" }, { "gated", true }, { "head_size", 1 },
                          { "head_bias", true } };
    return wavenet_model ({ { "layers", { first, second } }, { "head_scale", 0.1 } }, seed);
}

// Per block the kernel-2 convolution, then the normalisation's mean, variance,
// weight, bias and eps; last the 1x1 head.
json convnet_16_batchnorm (unsigned seed)
{
    // A fixed seed, so every run builds the same model.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.2f, 0.2f);
    std::vector<float> w;
    auto add = [&] (int n, float offset) {
        for (int i = 0; i < n; ++i)
            w.push_back (offset + dist (rng));
    };
    int in = 1;
    // Ten blocks, dilations 1 to 512. Only the first block takes a single input channel; the rest
    // take 16.
    for (int d = 1; d <= 512; d *= 2)
    {
        // Kernel-2 weights: 2 x 16 outputs x in inputs, so 32 for the first block and 512 for the
        // others.
        add (2 * 16 * in, 0.0f);
        add (16, 0.0f);
        // The variances sit in 1 ± 0.2, so they stay positive and the normalisation divides by
        // about 1.
        add (16, 1.0f);
        add (16, 1.0f);
        add (16, 0.0f);
        w.push_back (1e-5f);
        in = 16;
    }
    // 17 values for the 1x1 head over the 16 channels.
    add (17, 0.0f);
    const json config = { { "channels", 16 }, { "dilations", doubling (512) }, { "batchnorm", true }, { "activation", "Tanh" } };
    return model_file ("ConvNet", config, w);
}

json lstm_model (int layers, int hidden, unsigned seed)
{
    const json config = { { "num_layers", layers }, { "input_size", 1 }, { "hidden_size", hidden } };
    // One input channel and one output channel, with the given hidden units per layer.
    const auto count = nam::lstm::LSTM::weight_count (layers, 1, hidden, 1);
    return model_file ("LSTM", config, engine_test::random_values ((size_t) count, seed, 0.3f));
}

std::unique_ptr<nam::DSP> build (const json& file, bool wide, int max_block)
{
    // The wide-kernel switch is global. It is set before the model is created and reset, so the
    // kernel choice made there follows it. It is then put back to true so later builds start wide.
    nam::cpu::set_wide_kernels_allowed (wide);
    auto model = nam::create_model_from_json (file);
    // reset sizes the model for blocks of up to max_block frames.
    model->reset (48000.0, max_block);
    nam::cpu::set_wide_kernels_allowed (true);
    return model;
}

// run_blocks, counting the allocations the process calls make.
std::vector<float> run_counting (nam::DSP& model, const std::vector<float>& x, const std::vector<int>& blocks, long& allocations)
{
    // A copy, since process takes non-const input pointers.
    std::vector<float> in = x;
    std::vector<float> y (x.size(), 0.0f);
    // The counter counts only while it lives, so it covers just the process loop below.
    zelk_test::AllocationCounter counter;
    size_t pos = 0;
    for (size_t b = 0; pos < x.size(); ++b)
    {
        // Block sizes cycle through the pattern, and the last block is cut to what is left: the
        // pattern {4096} over 6000 samples gives 4096, then 1904.
        const int n = std::min<int> (blocks[b % blocks.size()], (int) (x.size() - pos));
        float* ip = in.data() + pos;
        float* op = y.data() + pos;
        model.process (&ip, &op, n);
        pos += (size_t) n;
    }
    allocations = counter.count();
    return y;
}

struct ModelCase
{
    const char* name;
    json file;
};

TEST (KernelPathsTest, EveryBlockPatternOnBothPathsMatchesTheBaselineWithinFloatRoundingWithoutAllocating)
{
    const std::vector<ModelCase> models = {
        { "standard WaveNet", standard_wavenet (false, 1) }, { "gated WaveNet", standard_wavenet (true, 2) },
        { "A2-shaped generic WaveNet", a2_generic (8, 3) }, { "odd-shaped WaveNet", odd_wavenet (4) },
        { "ConvNet 16 batch-norm", convnet_16_batchnorm (5) }, { "LSTM 1x24", lstm_model (1, 24, 6) },
        { "LSTM 2x12", lstm_model (2, 12, 7) },
    };
    // Single-frame, odd and power-of-two blocks, plus a mixed cycle whose size changes on every
    // call.
    const std::vector<std::vector<int>> patterns = { { 1 }, { 2 }, { 3 }, { 7 }, { 64 }, { 4096 }, { 1, 64, 3, 512, 7, 2, 4096, 13 } };
    // 6000 samples is more than one 4096 block, so even the largest block size calls process
    // twice.
    const auto x = engine_test::random_values (6000, 11, 0.6f);

    for (const auto& m : models)
    {
        // The baseline path in blocks of 4096 is the reference.
        auto reference_model = build (m.file, false, 4096);
        const auto reference = engine_test::run_blocks (*reference_model, x, { 4096 });
        float peak = 0.0f;
        for (float v : reference)
            peak = std::max (peak, std::fabs (v));
        // A silent model would pass any check against it; the tolerance below is taken relative to
        // this peak.
        ASSERT_GT (peak, 1e-3f) << m.name;

        for (bool wide : { true, false })
            for (const auto& pattern : patterns)
            {
                // Each model is reset for the largest block its pattern uses, e.g. 4096 for the
                // mixed cycle.
                const int max_block = *std::max_element (pattern.begin(), pattern.end());
                auto model = build (m.file, wide, max_block);
                long allocations = 0;
                const auto y = run_counting (*model, x, pattern, allocations);
                EXPECT_EQ (allocations, 0) << m.name << (wide ? ", wide" : ", baseline");
                float worst = 0.0f;
                size_t at = 0;
                // The test is written as a negated <=, so a NaN difference also replaces worst,
                // and EXPECT_LE then fails on it.
                for (size_t i = 0; i < y.size(); ++i)
                    if (! (std::fabs (y[i] - reference[i]) <= worst))
                    {
                        worst = std::fabs (y[i] - reference[i]);
                        at = i;
                    }
                // A relative tolerance: a peak of 0.5 allows 5e-6. The baseline path is held to it
                // too, so the block pattern alone must not move its output past float rounding.
                EXPECT_LE (worst, 1e-5f * peak) << m.name << (wide ? ", wide" : ", baseline") << ", blocks of "
                                                << pattern.front() << (pattern.size() > 1 ? " (mixed)" : "") << ", frame "
                                                << at;
            }
    }
}

// out[t] = (accumulate ? out[t] : 0) + bias + sum_k W_k in[t + k * tap_step], in doubles.
TEST (KernelPathsTest, PackedProductsMatchADoublePrecisionProduct)
{
    // Whether packed kernels exist is checked at run time, for both the build and the processor.
    if (! nam::kernels::packed_products_available())
        GTEST_SKIP() << "no AVX2/FMA kernels in this build or on this processor";

    std::mt19937 rng (21);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const float sentinel = 1234.5f;

    // Row counts below, on and between multiples of 8, up to 70, with 1 to 16 columns, 1 or 3 taps
    // and 1 to 64 frames.
    for (int rows : { 1, 4, 5, 8, 12, 16, 24, 32, 40, 48, 64, 70 })
        for (int cols : { 1, 3, 16 })
            for (int taps : { 1, 3 })
                for (int frames : { 1, 2, 5, 6, 7, 64 })
                    for (bool accumulate : { false, true })
                    {
                        // About half the shapes get a bias, chosen by the parity of rows + cols +
                        // frames.
                        const bool with_bias = (rows + cols + frames) % 2 == 0;
                        // One rows x cols weight matrix per tap; pack takes them together with the
                        // bias, which may be empty.
                        std::vector<Eigen::MatrixXf> w ((size_t) taps, Eigen::MatrixXf (rows, cols));
                        for (auto& m : w)
                            m = m.unaryExpr ([&] (float) { return dist (rng); });
                        Eigen::VectorXf bias = with_bias ? Eigen::VectorXf (rows) : Eigen::VectorXf();
                        for (Eigen::Index r = 0; r < bias.size(); ++r)
                            bias (r) = dist (rng);
                        nam::kernels::PackedProduct packed;
                        packed.pack (w, bias);

                        // Input columns with a gap after each (stride cols + 2), taps 5 frames apart;
                        // output columns with a sentinel row after each.
                        const long in_stride = cols + 2, tap_step = 5 * in_stride, out_stride = rows + 1;
                        // The buffer must cover the last read. E.g. cols 3, 2 frames, 3 taps:
                        // stride 5, tap step 25, so frame 1 at tap 2 reads up to index 5 + 50 + 2
                        // = 57, within the size of 63.
                        std::vector<float> in ((size_t) (in_stride * (frames + 5 * (taps - 1)) + cols));
                        for (auto& v : in)
                            v = dist (rng);
                        std::vector<float> out ((size_t) (out_stride * frames), sentinel);
                        // The output rows start random, so the += case adds to something other
                        // than zero; the sentinel row is left as set.
                        for (int t = 0; t < frames; ++t)
                            for (int r = 0; r < rows; ++r)
                                out[(size_t) (t * out_stride + r)] = dist (rng);
                        const std::vector<float> before = out;

                        packed.run (in.data(), in_stride, tap_step, out.data(), out_stride, frames, accumulate);

                        const std::string where = std::to_string (rows) + "x" + std::to_string (cols) + ", " + std::to_string (taps)
                                                  + " taps, " + std::to_string (frames) + " frames" + (accumulate ? ", +=" : "");
                        for (int t = 0; t < frames; ++t)
                        {
                            for (int r = 0; r < rows; ++r)
                            {
                                // The expected value is built in double, so the tolerance measures
                                // only the kernel's float rounding.
                                double expected = accumulate ? before[(size_t) (t * out_stride + r)] : 0.0;
                                double sum = with_bias ? bias (r) : 0.0;
                                for (int k = 0; k < taps; ++k)
                                    for (int j = 0; j < cols; ++j)
                                        sum += (double) w[(size_t) k] (r, j) * in[(size_t) (t * in_stride + k * tap_step + j)];
                                expected += sum;
                                // The tolerance grows with the number of terms in each sum: 3 taps
                                // of 16 columns allow 2e-5 x 49, about 1e-3.
                                ASSERT_NEAR (out[(size_t) (t * out_stride + r)], expected, 2e-5 * (1 + taps * cols))
                                    << where << ", row " << r << ", frame " << t;
                            }
                            ASSERT_EQ (out[(size_t) (t * out_stride + rows)], sentinel) << where << ": wrote past the rows";
                        }
                    }
}

// The epilogue forms against the plain products and the array activations: the side
// product and the addend join the sums, tanh or tanh x sigmoid of the halves is
// stored, and the sum gets exactly what was stored; nothing past the rows is written.
TEST (KernelPathsTest, PackedProductEpiloguesMatchTheSeparatePasses)
{
    if (! nam::kernels::PackedProduct::activates_in_kernel())
        GTEST_SKIP() << "no AVX2/FMA kernels or no vector activations in this build or on this processor";
    using Act = nam::kernels::Epilogue::Activation;

    std::mt19937 rng (22);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const float sentinel = 1234.5f;
    // Each call draws fresh values from the shared generator, so the order of the calls below
    // fixes the data.
    const auto random_matrix = [&] (int r, int c) { return Eigen::MatrixXf (Eigen::MatrixXf::NullaryExpr (r, c, [&] { return dist (rng); })); };

    for (int rows : { 5, 8, 12, 16, 24, 32 })
        for (int frames : { 1, 5, 64 })
            for (Act act : { Act::none, Act::tanh, Act::gated_tanh_sigmoid })
            {
                // A 16-column, 3-tap main product with a bias, and a 2-column, single-matrix side
                // product without one.
                const int cols = 16, side_cols = 2, taps = 3;
                std::vector<Eigen::MatrixXf> w;
                for (int k = 0; k < taps; ++k)
                    w.push_back (random_matrix (rows, cols));
                nam::kernels::PackedProduct packed, side;
                packed.pack (w, random_matrix (rows, 1).col (0));
                side.pack (random_matrix (rows, side_cols), Eigen::VectorXf());
                // Gating is checked only where the packed product can gate inside the kernel; tanh
                // and none still run for that shape.
                if (act == Act::gated_tanh_sigmoid && ! packed.gates_in_kernel())
                    continue;
                // Gating pairs the top and bottom halves of the rows, so half as many values are
                // stored, e.g. 12 for 24 rows.
                const int out_rows = act == Act::gated_tanh_sigmoid ? rows / 2 : rows;

                const long in_stride = cols, tap_step = 3 * cols, out_stride = rows + 1;
                // tap_step is 3 columns, so the last tap of frame frames-1 reads column
                // frames-1+6, within the frames+6 columns.
                const Eigen::MatrixXf in = random_matrix (cols, frames + 3 * (taps - 1));
                const Eigen::MatrixXf side_in = random_matrix (side_cols, frames);
                const Eigen::MatrixXf addend = random_matrix (rows, frames);
                // One row more than can be written, so the last row shows whether the sum reached
                // past out_rows.
                const Eigen::MatrixXf sum_before = random_matrix (out_rows + 1, frames);

                // The separate passes: both products, the addend, then the activation.
                Eigen::MatrixXf z (rows, frames), mix (rows, frames);
                packed.run (in.data(), in_stride, tap_step, z.data(), rows, frames, false);
                // With tap step 0 and one matrix, the side product reads one column per frame.
                side.run (side_in.data(), side_cols, 0, mix.data(), rows, frames, false);
                z += mix;
                // The addend joins only when there is no activation, matching the epilogue below,
                // which sets it only in that case.
                if (act == Act::none)
                    z += addend;
                Eigen::MatrixXf expected = z;
                if (act == Act::tanh)
                    nam::vecmath::tanh (expected.data(), rows * frames);
                if (act == Act::gated_tanh_sigmoid)
                {
                    Eigen::MatrixXf top = z.topRows (out_rows), bottom = z.bottomRows (out_rows);
                    nam::vecmath::tanh (top.data(), out_rows * frames);
                    nam::vecmath::sigmoid (bottom.data(), out_rows * frames);
                    expected = top.cwiseProduct (bottom);
                }

                nam::kernels::Epilogue e;
                e.side = &side;
                e.side_input = side_in.data();
                e.side_stride = side_cols;
                if (act == Act::none)
                {
                    e.addend = addend.data();
                    e.addend_stride = rows;
                }
                e.activation = act;
                Eigen::MatrixXf sum = sum_before;
                // Only the activating forms add what they store into sum.
                if (act != Act::none)
                {
                    e.sum = sum.data();
                    e.sum_stride = sum.rows();
                }
                std::vector<float> out ((size_t) (out_stride * frames), sentinel);
                packed.run (in.data(), in_stride, tap_step, out.data(), out_stride, frames, e);

                const std::string where = std::to_string (rows) + " rows, " + std::to_string (frames) + " frames, activation "
                                          + std::to_string ((int) act);
                for (int t = 0; t < frames; ++t)
                {
                    for (int r = 0; r < out_rows; ++r)
                    {
                        const float got = out[(size_t) (t * out_stride + r)];
                        // The tolerance scales with the size of the pre-activation value z.
                        ASSERT_NEAR (got, expected (r, t), 1e-5f * (1.0f + std::fabs (z (r, t)))) << where << ", row " << r;
                        if (act != Act::none)
                            ASSERT_EQ (sum (r, t), sum_before (r, t) + got) << where << ", row " << r;
                    }
                    // Nothing may be written from out_rows up to and including the sentinel row;
                    // for the gated form that is the whole lower half.
                    for (int r = out_rows; r <= rows; ++r)
                        ASSERT_EQ (out[(size_t) (t * out_stride + r)], sentinel) << where << ": wrote past the rows";
                    ASSERT_EQ (sum (out_rows, t), sum_before (out_rows, t)) << where << ": summed past the rows";
                }
            }
}

TEST (KernelPathsTest, WideKernelsAreChosenWhenBuiltAndBaselineWhenForbidden)
{
    nam::Conv1D conv (16, 8, 3, true, 2, 1);
    std::vector<float> weights ((size_t) nam::Conv1D::weight_count (16, 8, 3, true, 1), 0.1f);
    float* cursor = weights.data();
    conv.set_weights (cursor);

    // set_max_buffer_size picks the kernels from the global switch as it stands at that call, so
    // each call below chooses again.
    nam::cpu::set_wide_kernels_allowed (false);
    conv.set_max_buffer_size (64);
    EXPECT_FALSE (conv.get_uses_packed());
    nam::cpu::set_wide_kernels_allowed (true);
    conv.set_max_buffer_size (64);
    // With wide kernels allowed, packing follows what the build and the processor offer.
    EXPECT_EQ (conv.get_uses_packed(), nam::cpu::wide_kernels_available());
    // Packed weights cost one copy of the weights (rows padded to 8).
    EXPECT_EQ (conv.get_packed().size(), nam::cpu::wide_kernels_available() ? weights.size() : 0u);
}

} // namespace
