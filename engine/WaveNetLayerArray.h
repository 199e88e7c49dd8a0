#pragma once

#include "engine/Conv1D.h"
#include "engine/Conv1x1.h"
#include "engine/WaveNetConfig.h"
#include "engine/WaveNetLayer.h"

#include <Eigen/Dense>

#include <vector>

namespace nam::wavenet
{

/** A chain of layers with a re-channelling 1x1 in front and a head convolution
    over the summed head contributions behind. */
class LayerArray
{
public:
    /** Throws what check_params throws; allocates only after every check passed. */
    explicit LayerArray (const LayerArrayParams& params);

    LayerArray (LayerArray&&) = default;
    LayerArray& operator= (LayerArray&&) = default;

    /** The shape checks of the constructor, in its order, without allocating buffers. */
    static void check_params (const LayerArrayParams& params);
    /** Floats set_weights reads (64 bits, saturating). Call after check_params. */
    static long long weight_count (const LayerArrayParams& params);
    /** Rows of the summed head contributions. */
    static int head_in_channels (const LayerArrayParams& params);
    /** The layer parameters of layer i. */
    static LayerParams layer_params (const LayerArrayParams& params, size_t i);

    /** rechannel, each layer, then head_rechannel. */
    void set_weights (float*& weights);

    /** Allocates: loader thread only. Clears every history. */
    void set_max_buffer_size (int num_frames);

    /** Runs the layers on input (input_size rows), adding each layer's head contribution to
        head_inputs (not cleared first), then the head convolution. Never allocates. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                  int num_frames);

    /** Copies head_input's first num_frames columns into head_inputs, then process. */
    void process_with_head_input (const Eigen::Ref<const Eigen::MatrixXf>& input,
                                  const Eigen::Ref<const Eigen::MatrixXf>& condition,
                                  const Eigen::Ref<const Eigen::MatrixXf>& head_input, int num_frames);

    /** channels rows: the last layer's residual output. */
    const Eigen::MatrixXf& get_layer_outputs() const { return layers.back().output; }
    /** head_size rows: the array's head output. */
    const Eigen::MatrixXf& get_head_outputs() const { return head_rechannel.output; }

    int get_receptive_field() const;
    int get_channels() const { return rechannel.get_out_channels(); }
    int get_head_in() const { return head_in; }

    Eigen::MatrixXf head_inputs;

private:
    Conv1x1 rechannel;
    std::vector<Layer> layers;
    Conv1D head_rechannel;
    int head_in;
};

} // namespace nam::wavenet
