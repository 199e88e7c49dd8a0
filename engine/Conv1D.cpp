/*
 * Runs a dilated, optionally grouped 1D convolution with optional bias over channel-by-frame
 * matrices. A RingBuffer keeps past input columns, so each tap reads a block lying a multiple of
 * the dilation back. set_size checks the shape and zeroes the weights, and set_weights fills them
 * from a flat float stream and may pack them. set_max_buffer_size then sizes the ring and output
 * and decides whether the packed path is used. process writes the block into the ring, sums the
 * taps and advances the ring.
 */
#include "engine/Conv1D.h"

#include "engine/CpuFeatures.h"
#include "engine/Limits.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace nam
{

using limits::require_at_least_one;
using limits::require_channel_limit;

void RingBuffer::resize (int channels, int max_buffer_size_)
{
    max_buffer_size = max_buffer_size_;
    // Room for one block plus two lookbacks: lookback 6 and block 64 give 76 columns, and writing
    // starts at column 6 with zero history behind it.
    storage.setZero (channels, (Eigen::Index) max_buffer_size + 2 * (Eigen::Index) max_lookback);
    write_pos = max_lookback;
}

void RingBuffer::write (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames)
{
    const Eigen::Index rows = storage.rows();
    // With 76 columns and lookback 6, a 64-frame block at write_pos 13 would end at 77, so columns
    // 7 to 12 move to 0 to 5 and the block is written from 6.
    if (write_pos + num_frames > storage.cols())
    {
        // Keep the last max_lookback frames in front of the new block. With
        // write_pos >= 2 * max_lookback here the columns never overlap.
        if (max_lookback > 0)
            std::memcpy (storage.data(), storage.data() + (write_pos - max_lookback) * rows,
                         sizeof (float) * (size_t) (max_lookback * rows));
        write_pos = max_lookback;
    }
    // Columns back to back in both: one copy.
    if (input.outerStride() == rows && num_frames > 0)
        std::memcpy (storage.data() + write_pos * rows, input.data(), sizeof (float) * (size_t) (num_frames * rows));
    else
        storage.middleCols (write_pos, num_frames) = input.leftCols (num_frames);
}

Conv1D::Conv1D (int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation_, int numGroups)
{
    set_size (in_channels, out_channels, kernel_size, do_bias, dilation_, numGroups);
}

void Conv1D::check_shape (int in_channels, int out_channels, int kernel_size, int dilation_, int numGroups)
{
    require_at_least_one ("numGroups", numGroups);
    require_at_least_one ("in_channels", in_channels);
    require_at_least_one ("out_channels", out_channels);
    require_at_least_one ("kernel_size", kernel_size);
    require_at_least_one ("dilation", dilation_);
    require_channel_limit ("in_channels", in_channels);
    require_channel_limit ("out_channels", out_channels);
    // Computed in long long so that kernel size times dilation cannot overflow before the check;
    // kernel 3 with dilation 512 reaches 1024 frames.
    const long long lookback = (long long) (kernel_size - 1) * dilation_;
    if (lookback > limits::max_history_frames)
        throw std::runtime_error ("kernel_size (" + std::to_string (kernel_size) + ") and dilation (" + std::to_string (dilation_)
                                  + ") reach " + std::to_string (lookback) + " frames back, past the limit of "
                                  + std::to_string (limits::max_history_frames));

    // 8 input channels in 4 groups pass, while 6 in 4 groups throw.
    if (in_channels % numGroups != 0)
        throw std::runtime_error ("in_channels (" + std::to_string (in_channels) + ") must be divisible by numGroups ("
                                  + std::to_string (numGroups) + ")");
    if (out_channels % numGroups != 0)
        throw std::runtime_error ("out_channels (" + std::to_string (out_channels) + ") must be divisible by numGroups ("
                                  + std::to_string (numGroups) + ")");
}

void Conv1D::set_size (int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation_, int numGroups)
{
    check_shape (in_channels, out_channels, kernel_size, dilation_, numGroups);

    num_groups = numGroups;
    dilation = dilation_;
    packed.clear();
    use_packed = false;
    weights.clear();
    depthwise_weights.clear();

    // One group per channel with equal input and output counts: each tap is a per-channel scale
    // vector, not a matrix.
    if (in_channels == numGroups && in_channels == out_channels)
    {
        is_depthwise = true;
        depthwise_channels = in_channels;
        depthwise_weights.assign ((size_t) kernel_size, Eigen::VectorXf::Zero (in_channels));
    }
    else
    {
        is_depthwise = false;
        depthwise_channels = 0;
        // One zero matrix per tap; entries outside a group's block are never written and stay
        // zero.
        weights.assign ((size_t) kernel_size, Eigen::MatrixXf::Zero (out_channels, in_channels));
    }

    if (do_bias)
        bias = Eigen::VectorXf::Zero (out_channels);
    else
        bias.resize (0);
}

long long Conv1D::weight_count (int in_channels, int out_channels, int kernel_size, bool do_bias, int numGroups)
{
    // In 8, out 8, kernel 3, 2 groups, with bias: 3*8*4+8 = 104 floats.
    return (long long) kernel_size * out_channels * (in_channels / numGroups) + (do_bias ? out_channels : 0);
}

// Consumes floats in order and leaves w past them; depthwise weights run channel by channel with
// taps inner, dense ones by group, output row, input column and tap, then the bias.
void Conv1D::set_weights (float*& w)
{
    const int kernel_size = get_kernel_size();
    if (is_depthwise)
    {
        for (int c = 0; c < depthwise_channels; ++c)
            for (int k = 0; k < kernel_size; ++k)
                depthwise_weights[(size_t) k] (c) = *w++;
    }
    else if (kernel_size > 0)
    {
        const int in_channels = get_in_channels();
        const int out_channels = get_out_channels();
        const int o = out_channels / num_groups;
        const int i = in_channels / num_groups;
        for (int g = 0; g < num_groups; ++g)
            for (int r = 0; r < o; ++r)
                for (int s = 0; s < i; ++s)
                    for (int k = 0; k < kernel_size; ++k)
                        weights[(size_t) k] (g * o + r, g * i + s) = *w++;
    }
    for (Eigen::Index c = 0; c < bias.size(); ++c)
        bias (c) = *w++;

    // Grouped weights are packed as their dense block-diagonal form.
    if (! is_depthwise && kernels::packed_products_available())
        packed.pack (weights, bias);
    else
        packed.clear();
}

void Conv1D::set_size_and_weights (int in_channels, int out_channels, int kernel_size, int dilation_, bool do_bias,
                                   int numGroups, float*& w)
{
    set_size (in_channels, out_channels, kernel_size, do_bias, dilation_, numGroups);
    set_weights (w);
}

void Conv1D::set_max_buffer_size (int num_frames)
{
    max_buffer_size = num_frames;
    const int kernel_size = get_kernel_size();
    // The kernel size is 0 only before any size is set, which gives no lookback.
    input_ring.set_max_lookback (kernel_size > 0 ? (kernel_size - 1) * dilation : 0);
    input_ring.resize (get_in_channels(), num_frames);
    output.setZero (get_out_channels(), num_frames);
    use_packed = ! packed.empty() && cpu::use_wide_kernels();
}

void Conv1D::process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames, const kernels::Epilogue& epilogue)
{
    const int kernel_size = get_kernel_size();
    const long in_rows = get_in_channels();
    // A one-tap kernel reads the input directly with its own stride and never writes the ring.
    if (kernel_size == 1)
    {
        // No history to keep: straight from the input.
        packed.run (input.data(), input.outerStride(), 0, output.data(), output.rows(), num_frames, epilogue);
        return;
    }
    input_ring.write (input, num_frames);
    // Starts at the oldest tap; stepping dilation*in_rows floats moves one tap forward in time
    // through the ring's contiguous columns.
    const auto oldest = input_ring.read_block (num_frames, (kernel_size - 1) * dilation);
    packed.run (oldest.data(), in_rows, (long) dilation * in_rows, output.data(), output.rows(), num_frames, epilogue);
    input_ring.advance (num_frames);
}

void Conv1D::process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames)
{
    const int kernel_size = get_kernel_size();
    if (use_packed)
    {
        process (input, num_frames, kernels::Epilogue {});
        return;
    }

    input_ring.write (input, num_frames);

    // The output holds max_buffer_size columns, so num_frames must not exceed the last
    // set_max_buffer_size.
    auto out = output.leftCols (num_frames);
    if (is_depthwise)
    {
        out.setZero();
        // Tap k reads (kernel_size-1-k)*dilation frames back; kernel 3 with dilation 2 reads 4, 2
        // and 0 frames back.
        for (int k = 0; k < kernel_size; ++k)
            out.noalias() += depthwise_weights[(size_t) k].asDiagonal()
                             * input_ring.read_block (num_frames, (kernel_size - 1 - k) * dilation);
    }
    else
    {
        out.setZero();
        for (int k = 0; k < kernel_size; ++k)
            out.noalias() += weights[(size_t) k] * input_ring.read_block (num_frames, (kernel_size - 1 - k) * dilation);
    }

    if (bias.size() > 0)
        out.colwise() += bias;

    input_ring.advance (num_frames);
}

// Sizes come from the stored weights; with none stored, both counts are 0.
int Conv1D::get_in_channels() const
{
    if (is_depthwise)
        return depthwise_channels;
    return weights.empty() ? 0 : (int) weights.front().cols();
}

int Conv1D::get_out_channels() const
{
    if (is_depthwise)
        return depthwise_channels;
    return weights.empty() ? 0 : (int) weights.front().rows();
}

int Conv1D::get_kernel_size() const
{
    return is_depthwise ? (int) depthwise_weights.size() : (int) weights.size();
}

} // namespace nam
