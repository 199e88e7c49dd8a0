/*
 * Validates a layer shape, zero-fills either a diagonal vector (depthwise) or a dense
 * block-diagonal matrix, and fills them from a float cursor in set_weights. On processors with the
 * packed kernels, set_weights also packs the dense form. set_max_buffer_size reads whether packing
 * happened, so it has to follow set_weights to pick the packed path. The three process calls then
 * either run the packed kernel or fall back to Eigen products over the first num_frames columns.
 */
#include "engine/Conv1x1.h"

#include "engine/CpuFeatures.h"
#include "engine/Limits.h"

#include <stdexcept>
#include <string>

namespace nam
{

using limits::require_at_least_one;
using limits::require_channel_limit;

void Conv1x1::check_shape (int in_channels, int out_channels, int numGroups)
{
    require_at_least_one ("numGroups", numGroups);
    require_at_least_one ("in_channels", in_channels);
    require_at_least_one ("out_channels", out_channels);
    require_channel_limit ("in_channels", in_channels);
    require_channel_limit ("out_channels", out_channels);

    // Each group needs a whole share of channels: for example, 6 inputs with 4 groups throws here.
    if (in_channels % numGroups != 0)
        throw std::runtime_error ("in_channels (" + std::to_string (in_channels) + ") must be divisible by numGroups ("
                                  + std::to_string (numGroups) + ")");
    if (out_channels % numGroups != 0)
        throw std::runtime_error ("out_channels (" + std::to_string (out_channels) + ") must be divisible by numGroups ("
                                  + std::to_string (numGroups) + ")");
}

Conv1x1::Conv1x1 (int in_channels, int out_channels, bool do_bias_, int numGroups)
{
    check_shape (in_channels, out_channels, numGroups);

    num_groups = numGroups;
    do_bias = do_bias_;

    // The per-channel form applies only when every group has exactly one input and one output. 8,
    // 8, 8 qualifies, but 8 in, 8 out with 4 groups stays a dense block-diagonal matrix.
    if (in_channels == numGroups && in_channels == out_channels)
    {
        is_depthwise = true;
        depthwise_channels = in_channels;
        depthwise_weights = Eigen::VectorXf::Zero (in_channels);
        weights.resize (0, 0);
    }
    else
    {
        is_depthwise = false;
        depthwise_channels = 0;
        weights = Eigen::MatrixXf::Zero (out_channels, in_channels);
    }

    if (do_bias)
        bias = Eigen::VectorXf::Zero (out_channels);
}

long long Conv1x1::weight_count (int in_channels, int out_channels, bool do_bias_, int numGroups)
{
    // The cast comes before the multiply, so large channel counts do not overflow int. For
    // example, out 8, in 12, 4 groups with bias gives 8 * 3 + 8 = 32.
    return (long long) out_channels * (in_channels / numGroups) + (do_bias_ ? out_channels : 0);
}

void Conv1x1::set_weights (float*& w)
{
    if (is_depthwise)
    {
        for (int c = 0; c < depthwise_channels; ++c)
            depthwise_weights (c) = *w++;
    }
    else
    {
        // Only the diagonal blocks are read; the rest keep the constructor's zeros. For example, a
        // 4 x 6 matrix in 2 groups gives o = 2 and i = 3, and group 1 fills rows 2-3, columns 3-5.
        const int o = (int) weights.rows() / num_groups;
        const int i = (int) weights.cols() / num_groups;
        for (int g = 0; g < num_groups; ++g)
            for (int r = 0; r < o; ++r)
                for (int s = 0; s < i; ++s)
                    weights (g * o + r, g * i + s) = *w++;
    }
    // The bias follows every weight in the list, matching weight_count's order.
    if (do_bias)
        for (Eigen::Index c = 0; c < bias.size(); ++c)
            bias (c) = *w++;

    // Grouped weights are packed as their dense block-diagonal form.
    if (! is_depthwise && kernels::packed_products_available())
        packed.pack (weights, do_bias ? bias : Eigen::VectorXf());
    else
        packed.clear();
}

void Conv1x1::set_max_buffer_size (int num_frames)
{
    output.resize (get_out_channels(), num_frames);
    // If set_weights never packed, for example in the depthwise form, this stays false and Eigen
    // runs.
    use_packed = ! packed.empty() && cpu::use_wide_kernels();
}

void Conv1x1::process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames)
{
    if (use_packed)
    {
        // A single tap needs no tap_step. `false` overwrites rather than adds, and the stride is
        // output.rows() because output is a plain matrix.
        packed.run (input.data(), input.outerStride(), 0, output.data(), output.rows(), num_frames, false);
        return;
    }
    auto out = output.leftCols (num_frames);
    if (is_depthwise)
        out.noalias() = depthwise_weights.asDiagonal() * input.leftCols (num_frames);
    else
        out.noalias() = weights * input.leftCols (num_frames);
    if (do_bias)
        out.colwise() += bias;
}

void Conv1x1::process_add (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> target,
                            int num_frames)
{
    if (use_packed)
    {
        // With accumulate set, the kernel adds onto target's existing contents.
        packed.run (input.data(), input.outerStride(), 0, target.data(), target.outerStride(), num_frames, true);
        return;
    }
    auto out = target.leftCols (num_frames);
    if (is_depthwise)
        out.noalias() += depthwise_weights.asDiagonal() * input.leftCols (num_frames);
    else
        out.noalias() += weights * input.leftCols (num_frames);
    if (do_bias)
        out.colwise() += bias;
}

void Conv1x1::process_onto (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& addend,
                            Eigen::Ref<Eigen::MatrixXf> target, int num_frames)
{
    if (use_packed)
    {
        // The addend joins the sums in registers: no copy first.
        kernels::Epilogue e;
        e.addend = addend.data();
        e.addend_stride = addend.outerStride();
        packed.run (input.data(), input.outerStride(), 0, target.data(), target.outerStride(), num_frames, e);
        return;
    }
    // When addend is target, its contents are already in place, so no copy is needed before adding
    // the layer's result.
    if (addend.data() != target.data())
        target.leftCols (num_frames) = addend.leftCols (num_frames);
    process_add (input, target, num_frames);
}

} // namespace nam
