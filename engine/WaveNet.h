#pragma once

// The generic WaveNet: an optional condition model, a chain of layer arrays and
// either a scaled head output or a post-stack head.

#include "engine/DSP.h"
#include "engine/WaveNetConfig.h"
#include "engine/WaveNetHead.h"
#include "engine/WaveNetLayerArray.h"

#include <Eigen/Dense>

#include <memory>
#include <optional>
#include <vector>

namespace nam::wavenet
{

class WaveNet : public DSP
{
public:
    /** Checks the whole shape and counts the weights (64 bits) before anything sized by
        the file is allocated, then builds, loads the weights (the last float becomes
        head_scale) and computes the receptive field. Throws std::runtime_error (shape and
        weight-count messages), std::invalid_argument (layer options) on failure. */
    WaveNet (int in_channels, const std::vector<LayerArrayParams>& layer_arrays, float head_scale, bool with_head,
             std::optional<HeadParams> head, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
             double expected_sample_rate);
    ~WaveNet() override = default;

    /** Audio thread; never allocates. Blocks longer than the prepared size run in pieces. */
    void process (float** input, float** output, int num_frames) override;
    int warm_up_sample_count() override { return receptive_field; }
    void set_warm_up_on_reset (bool value) override;
    /** Allocates: loader thread only. Clears every history and sizes the condition model. */
    void set_max_buffer_size (int size) override;
    /** Its own state is cleared by reset; this clears what its condition model keeps. */
    void clear_state() override;

    virtual void process_condition (int num_frames);
    virtual void set_input (float** input, int num_frames);
    virtual int get_condition_dim() { return in_channels; }

    int get_receptive_field() const { return receptive_field; }
    float get_head_scale() const { return head_scale; }
    /** Floats the given shape takes from a weight list (64 bits); throws the shape errors. */
    static long long count_weights (int in_channels, const std::vector<LayerArrayParams>& layer_arrays, bool with_head,
                                    const std::optional<HeadParams>& head, DSP* condition_dsp);

private:
    void process_block (float** input, float** output, int offset, int num_frames);
    const Eigen::MatrixXf& condition_matrix() const { return condition_dsp ? condition : input; }

    Eigen::MatrixXf input;
    Eigen::MatrixXf condition;
    std::unique_ptr<DSP> condition_dsp;
    std::vector<std::vector<float>> condition_input_buffers;
    std::vector<std::vector<float>> condition_output_buffers;
    std::vector<float*> condition_input_ptrs;
    std::vector<float*> condition_output_ptrs;
    std::vector<LayerArray> layer_arrays;
    float head_scale;
    std::unique_ptr<Head> head;
    Eigen::MatrixXf head_input;
    int receptive_field = 0;
};

} // namespace nam::wavenet
