#pragma once

#include "engine/ConvKernels.h"

#include <Eigen/Dense>

#include <vector>

namespace nam
{

/** Input history of a Conv1D: whole blocks are written as runs of columns, and
    every tap reads one contiguous view of the past. A copy of max_lookback
    columns happens only when a block would run past the end of the storage. */
class RingBuffer
{
public:
    /** Allocates: loader thread only. The history reads as silence afterwards. */
    void resize (int channels, int max_buffer_size);

    /** input has exactly `channels` rows; num_frames <= max_buffer_size. Never allocates. */
    void write (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);

    /** The num_frames columns just written, delayed by lookback frames (lookback <= max_lookback). */
    auto read_block (int num_frames, int lookback) const
    {
        return storage.middleCols (write_pos - lookback, num_frames);
    }

    void advance (int num_frames) { write_pos += num_frames; }

    void set_max_lookback (int lookback) { max_lookback = lookback; }
    int get_max_lookback() const { return max_lookback; }
    int get_max_buffer_size() const { return max_buffer_size; }
    int get_write_pos() const { return write_pos; }
    long get_storage_frames() const { return storage.cols(); }

private:
    Eigen::MatrixXf storage;
    int write_pos = 0;
    int max_lookback = 0;
    int max_buffer_size = 0;
};

/** A dilated convolution along time with its own input history.

    For frame t of the input stream:
        out[t] = sum_k W_k * in[t - (K - 1 - k) * dilation] + bias
    so the last tap meets the current frame; frames before the first block
    (or before the last set_max_buffer_size) read as 0.

    When in_channels == out_channels == numGroups the layer uses the cheaper
    per-channel (depthwise) form; its weight order equals the full form's. */
class Conv1D
{
public:
    Conv1D() = default;
    /** Same as a default object followed by set_size. */
    Conv1D (int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int numGroups);

    /** Shapes the layer with every weight and bias 0. Allocates.
        Throws std::runtime_error for counts below 1, sizes past nam::limits, and
        channel counts that numGroups does not divide. */
    void set_size (int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int numGroups);

    /** Reads the weights (group, output row, input column, tap; tap fastest), then the
        bias, advancing the cursor. Does not check the end of the list: the caller counts. */
    void set_weights (float*& weights);

    void set_size_and_weights (int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                               int numGroups, float*& weights);

    /** Number of floats set_weights reads, counted in 64 bits. */
    static long long weight_count (int in_channels, int out_channels, int kernel_size, bool do_bias, int numGroups);

    /** Throws what set_size throws for this shape, without allocating anything. */
    static void check_shape (int in_channels, int out_channels, int kernel_size, int dilation, int numGroups);

    /** Sizes history and output for blocks of up to num_frames and clears the history;
        chooses the packed AVX2 kernel when the weights are packed and the wide kernels
        are allowed. Allocates. */
    void set_max_buffer_size (int num_frames);

    /** Reads the first num_frames columns of input (in_channels rows) and writes the
        first num_frames columns of `output`. Never allocates. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);

    /** process on the packed kernel with an epilogue applied to `output` (see
        kernels::Epilogue). Only when get_uses_packed(). Never allocates. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames, const kernels::Epilogue& epilogue);

    int get_in_channels() const;
    int get_out_channels() const;
    int get_kernel_size() const;
    int get_dilation() const { return dilation; }
    int get_num_groups() const { return num_groups; }
    bool has_bias() const { return bias.size() > 0; }
    bool get_is_depthwise() const { return is_depthwise; }
    int get_max_buffer_size() const { return max_buffer_size; }
    const RingBuffer& get_input_ring() const { return input_ring; }

    /** Tap k's out x in matrix (full form only). */
    const Eigen::MatrixXf& get_weights (int tap) const { return weights[(size_t) tap]; }
    /** Tap k's channel weights (depthwise form only). */
    const Eigen::VectorXf& get_depthwise_weights (int tap) const { return depthwise_weights[(size_t) tap]; }
    const Eigen::VectorXf& get_bias() const { return bias; }
    /** The weights packed for the wide kernel (empty when this processor has none). */
    const kernels::PackedProduct& get_packed() const { return packed; }
    bool get_uses_packed() const { return use_packed; }

    /** The last process call's result in its first num_frames columns. */
    Eigen::MatrixXf output;

private:
    std::vector<Eigen::MatrixXf> weights;
    std::vector<Eigen::VectorXf> depthwise_weights;
    bool is_depthwise = false;
    int depthwise_channels = 0;
    Eigen::VectorXf bias;
    int dilation = 1;
    int num_groups = 1;
    RingBuffer input_ring;
    int max_buffer_size = 0;
    kernels::PackedProduct packed;
    bool use_packed = false;
};

} // namespace nam
