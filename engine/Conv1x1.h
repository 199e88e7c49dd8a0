#pragma once

#include "engine/ConvKernels.h"

#include <Eigen/Dense>

namespace nam
{

/** A per-frame linear map between channel vectors (kernel size 1, no history).
    Grouped weights are block-diagonal; when in_channels == out_channels ==
    numGroups the layer multiplies channel by channel (the depthwise form). */
class Conv1x1
{
public:
    /** An empty layer (0 x 0); usable only after assigning a shaped one. */
    Conv1x1() = default;

    /** Shapes the layer with every weight and bias 0. Allocates.
        Throws std::runtime_error for counts below 1, channel counts past nam::limits,
        and channel counts that numGroups does not divide. */
    Conv1x1 (int in_channels, int out_channels, bool do_bias, int numGroups);

    /** Reads the weights (group, output row, input column), then the bias when the
        layer has one, advancing the cursor. The caller checks the end of the list. */
    void set_weights (float*& weights);

    /** Number of floats set_weights reads, counted in 64 bits. */
    static long long weight_count (int in_channels, int out_channels, bool do_bias, int numGroups);

    /** Throws what the constructor throws for this shape, without allocating anything. */
    static void check_shape (int in_channels, int out_channels, int numGroups);

    /** Sizes `output` for blocks of up to num_frames (contents are not cleared) and chooses
        the packed AVX2 kernel when the weights are packed and the wide kernels are allowed.
        Allocates. */
    void set_max_buffer_size (int num_frames);

    /** Reads the first num_frames columns of input (in_channels rows; may be a block
        of a taller matrix) and writes the first num_frames columns of `output`. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);

    /** Adds this layer's result for the first num_frames columns of input to the first
        num_frames columns of target (out_channels rows), leaving `output` alone. */
    void process_add (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> target, int num_frames);

    /** target = addend + this layer's output on input, in the first num_frames columns;
        addend has target's rows and must not overlap target unless it is target.
        Never allocates. */
    void process_onto (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& addend,
                       Eigen::Ref<Eigen::MatrixXf> target, int num_frames);

    int get_in_channels() const { return is_depthwise ? depthwise_channels : (int) weights.cols(); }
    int get_out_channels() const { return is_depthwise ? depthwise_channels : (int) weights.rows(); }
    int get_num_groups() const { return num_groups; }
    bool get_is_depthwise() const { return is_depthwise; }
    bool has_bias() const { return do_bias; }

    const Eigen::MatrixXf& get_weights() const { return weights; }
    const Eigen::VectorXf& get_depthwise_weights() const { return depthwise_weights; }
    const Eigen::VectorXf& get_bias() const { return bias; }
    const kernels::PackedProduct& get_packed() const { return packed; }
    bool get_uses_packed() const { return use_packed; }

    /** The last process call's result in its first num_frames columns. */
    Eigen::MatrixXf output;

private:
    Eigen::MatrixXf weights;
    Eigen::VectorXf depthwise_weights;
    bool is_depthwise = false;
    int depthwise_channels = 0;
    Eigen::VectorXf bias;
    int num_groups = 1;
    bool do_bias = false;
    kernels::PackedProduct packed;
    bool use_packed = false;
};

} // namespace nam
