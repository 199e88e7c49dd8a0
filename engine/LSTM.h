#pragma once

// "LSTM": a stack of long short-term memory cells run one frame at a time,
// followed by a linear head. The model's memory is the hidden and cell state
// of its cells; it keeps no input history.

#include "engine/ConvKernels.h"
#include "engine/DSP.h"
#include "engine/ModelConfig.h"

#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

namespace nam::lstm
{

/** One layer of the stack. With I inputs and H hidden units:

        ifgo (4H)  =  w (4H x (I + H))  *  xh (I + H)  +  b (4H)
                                           [ x (I) ]
                                           [ h (H) ]

    ifgo holds the input gate i, forget gate f, cell candidate g and output gate
    o, H rows each in that order. Then c = sig(i) tanh(g) + sig(f) c and
    h = sig(o) tanh(c), written back into the last H entries of xh. */
class LSTMCell
{
public:
    /** Reads, from the cursor on: w row by row (input columns first), b, the initial
        hidden state and the initial cell state; leaves the cursor after them. The
        caller guarantees 4H(I + H) + 6H values. Allocates: loader thread only. */
    LSTMCell (int input_size, int hidden_size, float*& weights);

    /** Runs one frame on the first I values of x. Allocates nothing. */
    void process (const float* x);

    /** Puts the hidden and cell state back to the initial values read from the weights. */
    void clear_state();
    /** The hidden state after the last frame (H values). */
    const float* hidden() const { return xh.data() + input_size; }
    int get_hidden_size() const { return hidden_size; }

    /** Weights needed by a cell of this shape, saturating instead of overflowing. */
    static int64_t weight_count (int64_t input_size, int64_t hidden_size);

    Eigen::MatrixXf w;
    Eigen::VectorXf b;
    Eigen::VectorXf xh;
    Eigen::VectorXf ifgo;
    Eigen::VectorXf c;

private:
    Eigen::VectorXf tanh_c;
    Eigen::VectorXf initial_xh; // the input part zero, then the initial hidden state
    Eigen::VectorXf initial_c;
    kernels::PackedProduct packed; // w and b (gates i, f, o, g), when built for the wide kernels
    int input_size;
    int hidden_size;
};

class LSTM : public DSP
{
public:
    /** Reads the cells in stack order, then head_weight row by row (hidden_size values per
        output channel), then head_bias; values after those are ignored.

        Throws std::runtime_error, before allocating anything from the sizes, for channel
        counts below 1 ("Channel counts must be positive") or above nam::limits::max_channels,
        a negative input_size or hidden_size, a hidden_size of 0 with layers to run, an
        in_channels other than input_size, and a weight list shorter than the model needs.
        num_layers of 0 or less makes a model without cells that passes its input through.
        Loader thread. */
    LSTM (int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
          std::vector<float> weights, double expected_sample_rate);
    ~LSTM() override = default;

    /** Frame by frame; the state carries over between calls and across reset. Allocates nothing. */
    void process (float** input, float** output, int num_frames) override;

    /** Every cell's state back to the initial values read from the weights. */
    void clear_state() override;
    /** Half a second at the model's stated rate (truncated), at least 1. */
    int warm_up_sample_count() override;

    /** Weights needed by a model of this shape, saturating instead of overflowing. */
    static int64_t weight_count (int num_layers, int input_size, int hidden_size, int out_channels);

    int get_num_layers() const { return static_cast<int> (cells.size()); }

private:
    void process_frame();

    Eigen::MatrixXf head_weight;
    Eigen::VectorXf head_bias;
    bool wide_head = false; // one output: a wide dot product
    std::vector<LSTMCell> cells;
    Eigen::VectorXf input;
    Eigen::VectorXf output;
};

class LSTMConfig : public ModelConfig
{
public:
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    int num_layers = 0;
    int input_size = 0;
    int hidden_size = 0;
    int in_channels = 1;
    int out_channels = 1;
};

/** Reads "num_layers", "input_size" and "hidden_size" (required) and "in_channels" and
    "out_channels" (default 1); registered as "LSTM". A number with a fraction is truncated
    and a boolean reads as 0 or 1; other JSON types give the library's type error 302. A
    missing key or a number outside the int range throws std::runtime_error. */
std::unique_ptr<ModelConfig> parse_lstm_config (const json& config, double expected_sample_rate);

} // namespace nam::lstm
