#pragma once

#include "engine/Activations.h"
#include "engine/Buffer.h"
#include "engine/Conv1D.h"
#include "engine/ModelConfig.h"

#include <Eigen/Dense>

#include <memory>
#include <vector>

// "ConvNet": a stack of kernel-2 dilated convolution blocks, each followed by
// an optional folded batch normalisation and an activation, then a 1x1 head.
//
// Weight order, block by block: the convolution (tap fastest), then either its
// `channels` bias values or, with batch normalisation, running mean, running
// variance, weight and bias (`channels` values each) and eps; then the head's
// weights row by row (one row per output channel) and its biases.
namespace nam::convnet
{

/** Batch normalisation folded at load time into one scale and one offset per channel. */
class BatchNorm
{
public:
    BatchNorm() = default;
    /** Reads mean, var, weight, bias (channels values each) and eps from the cursor. */
    BatchNorm (int channels, float*& weights);

    /** x(c, j) = x(c, j) * scale[c] + loc[c] for columns start .. end - 1. Never allocates. */
    void process (Eigen::MatrixXf& x, int start, int end) const;

    Eigen::VectorXf scale;
    Eigen::VectorXf loc;
};

class ConvNetBlock
{
public:
    /** Shapes the block and reads its weights. Allocates. */
    void set_weights (int in_channels, int out_channels, int dilation, bool batchnorm,
                      const activations::ActivationConfig& activation, int groups, float*& weights);
    /** Clears the convolution's history. Allocates. */
    void set_max_buffer_size (int num_frames);
    /** Fills the first num_frames columns of `output`. Never allocates. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
    int get_out_channels() const { return conv.get_out_channels(); }

    Conv1D conv;
    BatchNorm batchnorm;
    bool has_batchnorm = false;
    std::shared_ptr<activations::Activation> activation;
    Eigen::MatrixXf output;
};

/** The output layer: a plain linear map from the last block's channels. */
class ConvNetHead
{
public:
    ConvNetHead() = default;
    /** Reads the weight matrix row by row, then the bias. */
    ConvNetHead (int in_channels, int out_channels, float*& weights);

    /** The first end - start columns of output = weight * input's columns start .. end - 1, plus
        bias. output must already have out_channels rows and at least end - start columns. */
    void process (const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int start, int end) const;

    Eigen::MatrixXf weight;
    Eigen::VectorXf bias;
};

class ConvNet : public Buffer
{
public:
    /** Checks every size and the weight count before allocating anything. Throws
        std::runtime_error for channel, group or dilation values below 1, an empty dilation
        list, sizes past nam::limits, channel counts the groups do not divide (the Conv1D
        messages) and "Didn't touch all the weights when initializing ConvNet" when the list
        is longer or shorter than the structure needs. */
    ConvNet (int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
             const activations::ActivationConfig& activation, std::vector<float> weights,
             double expected_sample_rate, int groups = 1);
    ~ConvNet() override = default;

    /** Audio thread: allocates nothing for blocks of up to get_max_buffer_size() frames;
        longer blocks run in pieces of that size. Before any size is set the output is silence. */
    void process (float** input, float** output, int num_frames) override;
    /** 1 + the sum of the dilations. */
    int warm_up_sample_count() override;
    /** Sizes every block, the input history and the head for num_frames and clears the
        history. Allocates: loader thread only. */
    void set_max_buffer_size (int num_frames) override;
    void update_buffers (float** input, int num_frames) override;
    void rewind_buffers() override;

    const std::vector<ConvNetBlock>& get_blocks() const { return blocks; }
    const ConvNetHead& get_head() const { return head; }

private:
    void process_block (float** input, float** output, int num_frames);

    std::vector<ConvNetBlock> blocks;
    Eigen::MatrixXf head_input;
    Eigen::MatrixXf head_output;
    ConvNetHead head;
    int stack_receptive_field = 0;

    Eigen::MatrixXf block_input;
    std::vector<float*> piece_input;
    std::vector<float*> piece_output;
};

class ConvNetConfig : public ModelConfig
{
public:
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    int channels = 0;
    std::vector<int> dilations;
    bool batchnorm = false;
    activations::ActivationConfig activation;
    int groups = 1;
    int in_channels = 1;
    int out_channels = 1;
};

/** The parser registered under "ConvNet". The JSON library's errors pass through. */
std::unique_ptr<ModelConfig> parse_convnet_config (const json& config, double expected_sample_rate);

} // namespace nam::convnet
