#pragma once

// One layer of a WaveNet layer array, and the two-halves activations of its
// gated and blended forms.

#include "engine/Activations.h"
#include "engine/Conv1D.h"
#include "engine/Conv1x1.h"
#include "engine/FiLM.h"
#include "engine/WaveNetConfig.h"

#include <Eigen/Dense>

#include <memory>

namespace nam::wavenet
{

/** What a layer array hands to each of its layers. */
struct LayerParams
{
    int condition_size = 1;
    int channels = 1;
    int bottleneck = 1;
    int kernel_size = 1;
    int dilation = 1;
    ActivationConfig activation_config;
    GatingMode gating_mode = GatingMode::NONE;
    int groups_input = 1;
    int groups_input_mixin = 1;
    Layer1x1Params layer1x1;
    Head1x1Params head1x1;
    ActivationConfig secondary_activation_config;
    FiLMParams conv_pre_film;
    FiLMParams conv_post_film;
    FiLMParams input_mixin_pre_film;
    FiLMParams input_mixin_post_film;
    FiLMParams activation_pre_film;
    FiLMParams activation_post_film;
    FiLMParams layer1x1_post_film;
    FiLMParams head1x1_post_film;
};

/** output = input_activation(top half) * gating_activation(bottom half), frame by frame. */
class GatingActivation
{
public:
    /** Throws std::invalid_argument when num_channels <= 0. */
    GatingActivation (std::shared_ptr<activations::Activation> input_activation,
                      std::shared_ptr<activations::Activation> gating_activation, int num_channels);

    /** Sizes the block scratch for num_frames frames. Allocates. */
    void set_max_buffer_size (int num_frames);

    /** Tanh gated by Sigmoid, the form the packed kernels can apply themselves. */
    bool is_tanh_sigmoid() const;

    /** input: 2 * num_channels rows; output: num_channels rows; both num_frames columns.
        output may share memory with the top rows of input. Never allocates. */
    void apply (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output);

    /** apply with z's first n columns (2 * num_channels rows) as input and its top rows as
        output, activating both halves where they lie. Never allocates. */
    void apply_in_place (Eigen::MatrixXf& z, int n);

private:
    std::shared_ptr<activations::Activation> input_activation;
    std::shared_ptr<activations::Activation> gating_activation;
    int num_channels;
    Eigen::MatrixXf a, b; // one column each, or a whole block when sized
    bool per_column;
};

/** output = (1 - u) * raw + u * input_activation(raw), u = blend_activation(bottom half). */
class BlendingActivation
{
public:
    BlendingActivation (std::shared_ptr<activations::Activation> input_activation,
                        std::shared_ptr<activations::Activation> blend_activation, int num_channels);

    void set_max_buffer_size (int num_frames);

    /** As GatingActivation::apply. */
    void apply (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output);

    /** As GatingActivation::apply_in_place. */
    void apply_in_place (Eigen::MatrixXf& z, int n);

private:
    std::shared_ptr<activations::Activation> input_activation;
    std::shared_ptr<activations::Activation> blend_activation;
    int num_channels;
    Eigen::MatrixXf r, a, u;
    bool per_column;
};

/** A dilated convolution of the residual stream plus a 1x1 mix-in of the condition,
    through a plain, gated or blended activation, with optional 1x1 convolutions
    toward the next layer and the head and up to eight FiLM hooks. */
class Layer
{
public:
    /** Throws the convolutions' shape errors and std::invalid_argument for inconsistent
        options; allocates only once every check has passed. */
    explicit Layer (const LayerParams& params);

    Layer (Layer&&) = default;
    Layer& operator= (Layer&&) = default;

    /** Throws what the constructor throws for these parameters, without allocating buffers. */
    static void check_params (const LayerParams& params);
    /** Number of floats set_weights reads (64 bits). Call after check_params. */
    static long long weight_count (const LayerParams& params);
    /** Rows of the layer's head contribution. */
    static int head_rows (const LayerParams& params);

    /** Reads conv, input_mixin, layer1x1, head1x1, then the present FiLM hooks in key order. */
    void set_weights (float*& weights);

    /** Allocates: loader thread only. Clears the convolution's history. */
    void set_max_buffer_size (int num_frames);

    /** input: channels rows; condition: condition_size rows. Fills `output` and the head
        contribution for the first num_frames columns. Given head_sum (head_output_rows()
        rows per column, head_sum_stride floats apart), the layer may add its head
        contribution there itself and then returns true. Never allocates. */
    bool process (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                  int num_frames, float* head_sum = nullptr, long head_sum_stride = 0);

    /** The head contribution of the last process call: head_output_rows() rows and
        num_frames columns of this matrix's top-left corner. */
    const Eigen::MatrixXf& head_output_matrix() const { return head1x1 ? head1x1->output : conv.output; }
    int head_output_rows() const { return head_rows_; }

    const Conv1D& get_conv() const { return conv; }

    /** channels rows: the residual output of the last process call. */
    Eigen::MatrixXf output;

private:
    /** The layer's activation or gating on the first n columns of the convolution's output. */
    void activate (int n);
    bool process_fused (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                        int num_frames, float* head_sum, long head_sum_stride);

    Conv1D conv;
    Conv1x1 input_mixin;
    std::unique_ptr<Conv1x1> layer1x1;
    std::unique_ptr<Conv1x1> head1x1;
    std::shared_ptr<activations::Activation> activation;
    GatingMode gating_mode;
    int bottleneck;
    int head_rows_;
    std::unique_ptr<GatingActivation> gating;
    std::unique_ptr<BlendingActivation> blending;
    std::unique_ptr<FiLM> conv_pre_film;
    std::unique_ptr<FiLM> conv_post_film;
    std::unique_ptr<FiLM> input_mixin_pre_film;
    std::unique_ptr<FiLM> input_mixin_post_film;
    std::unique_ptr<FiLM> activation_pre_film;
    std::unique_ptr<FiLM> activation_post_film;
    std::unique_ptr<FiLM> layer1x1_post_film;
    std::unique_ptr<FiLM> head1x1_post_film;

    // Chosen with the kernels in set_max_buffer_size: the mix-in, the activation and
    // the head sum done by the convolution's packed kernel as it stores its sums.
    bool fused = false;
    kernels::Epilogue::Activation fused_activation = kernels::Epilogue::Activation::none;
    bool fused_head = false;
};

} // namespace nam::wavenet
