#pragma once

// The fast model for WaveNets of the fixed "A2" shape (engine/A2Shape.h). It
// computes the same function as the generic WaveNet built from the same file,
// up to float rounding, with every size a compile-time constant: each layer
// keeps its own power-of-two ring of input frames with a mirror past its end,
// so every tap of a block reads one contiguous run of frames.

#include "engine/A2Shape.h"
#include "engine/DSP.h"
#include "engine/ModelConfig.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace nam::wavenet::a2_fast
{

/** Builds A2FastModel<3> or A2FastModel<8>. */
class A2FastConfig : public ModelConfig
{
public:
    explicit A2FastConfig (int channels_) : channels (channels_) {}

    /** Throws std::runtime_error "A2FastConfig: unsupported channel count " + count for a
        count other than 3 or 8, and the model's weight-stream errors. */
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    int channels;
};

/** Runs matches_a2_shape itself; throws std::runtime_error
    "create_a2_fast_config: config does not match A2 shape" when it fails (and passes
    the JSON library's errors of the test through). */
std::unique_ptr<ModelConfig> create_a2_fast_config (const json& config, double expected_sample_rate);

/** One layer: a C -> C dilated convolution with bias, the 1 x C input mix-in, the
    LeakyReLU and the C -> C residual 1x1 with bias. */
template <int C>
struct A2FastLayer
{
    int kernel_size = 0;
    int dilation = 0;
    int lookback = 0;
    std::vector<float> conv_weights;  // per tap (tap 0 the oldest) a column-major C x C matrix
    std::array<float, C> conv_bias {};
    std::array<float, C> mixin {};
    std::array<float, C * C> layer1x1 {};  // column-major
    std::array<float, C> layer1x1_bias {};
    // conv_weights and layer1x1 with every weight repeated 4 times, for the baseline
    // kernels, which multiply by whole 4-lane vectors of a weight.
    std::vector<float> conv_weights_x4;
    std::vector<float> layer1x1_x4;
    // The input history, one row per channel of ring_size frames, then a mirror of the
    // first max_buffer_size frames, then padding up to frame_stride frames past ring_size.
    std::vector<float> ring;
    int ring_size = 1;
    int ring_mask = 0;
    int write_pos = 0;
};

template <int C>
struct A2FastKernels;

/** One input and one output channel; C is 3 or 8.

    Signals are stored one row per channel with frames contiguous, so the kernels
    run over several frames at once in vector registers. Two builds of the kernels
    exist on x86-64 with GCC or Clang: a baseline one and one for AVX2 with FMA,
    chosen at construction from what the processor offers. */
template <int C>
class A2FastModel : public DSP
{
public:
    /** Loads the weights (1871 floats for C = 3, 12146 for C = 8; the last one is the head
        scale). Throws std::runtime_error "A2FastModel: weight stream exhausted" for a short
        list and "A2FastModel: weight stream has N trailing bytes" (N floats left) for a long
        one. No buffer is sized until set_max_buffer_size, reset or the first process. */
    A2FastModel (std::vector<float> weights, double expected_sample_rate);

    /** Reads input[0] and writes output[0]. Nothing happens for num_frames <= 0. A block
        longer than the prepared size first resizes the model (allocating and clearing
        its history); otherwise it never allocates. Never throws. */
    void process (float** input, float** output, int num_frames) override;

    int warm_up_sample_count() override { return receptive_field; }

    /** Allocates: loader thread only. Every call clears all history. */
    void set_max_buffer_size (int size) override;

    static constexpr int weight_count()
    {
        int n = C;
        for (int k : A2_KERNEL_SIZES)
            n += k * C * C + 3 * C + C * C;
        return n + A2_HEAD_TAPS * C + 2;
    }

    /** Whether this processor and build have the AVX2/FMA kernels. */
    static bool wide_kernels_available();
    /** Chooses the AVX2/FMA kernels (when available) or the baseline ones; the wide ones
        are chosen at construction when available. Not while process runs. */
    void set_wide_kernels (bool enabled);
    bool uses_wide_kernels() const { return wide; }

    float get_head_scale() const { return head_scale; }
    const A2FastLayer<C>& get_layer (int i) const { return layers[(size_t) i]; }
    int get_head_ring_size() const { return head_ring_size; }

private:
    friend struct A2FastKernels<C>;

    void load_weights (const std::vector<float>& weights);

    std::array<A2FastLayer<C>, A2_NUM_LAYERS> layers;
    std::array<float, C> rechannel {};
    std::array<std::array<float, C>, A2_HEAD_TAPS> head_weights {};  // tap 0 the oldest frame
    float head_bias = 0.0f;
    float head_scale = 1.0f;
    std::vector<float> head_ring;  // rows laid out as a layer's ring
    int head_ring_size = 1;
    int head_ring_mask = 0;
    int head_write_pos = A2_HEAD_TAPS - 1;
    std::vector<float> layer_input;       // C rows of frame_stride: the residual stream
    std::vector<float> head_accumulator;  // C rows of frame_stride: the layers' summed activations
    std::vector<float> input_copy;        // frame_stride
    std::vector<float> output;            // frame_stride
    size_t frame_stride = 0;  // max_buffer_size rounded up to whole kernel steps
    int receptive_field = A2_RECEPTIVE_FIELD;
    bool wide = false;
};

extern template class A2FastModel<3>;
extern template class A2FastModel<8>;

} // namespace nam::wavenet::a2_fast
