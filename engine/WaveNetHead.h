#pragma once

#include "engine/Activations.h"
#include "engine/Conv1D.h"
#include "engine/WaveNetConfig.h"

#include <memory>
#include <vector>

namespace nam::wavenet
{

/** The post-stack head: convolutions (bias, dilation 1), each preceded by the activation. */
class Head
{
public:
    /** Throws what check_params throws. */
    explicit Head (const HeadParams& params);

    Head (Head&&) = default;
    Head& operator= (Head&&) = default;

    /** The constructor's checks, in its order, without allocating. Throws std::runtime_error. */
    static void check_params (const HeadParams& params);
    /** Floats set_weights reads. Call after check_params. */
    static long long weight_count (const HeadParams& params);

    void set_weights (float*& weights);
    void set_max_buffer_size (int num_frames);

    /** Applies activation i in place to convolution i's input, then runs convolution i;
        input (in_channels rows) is changed. The result is get_output(). Never allocates. */
    void process (Eigen::MatrixXf& input, int num_frames);

    const Eigen::MatrixXf& get_output() const { return convs.back().output; }
    int get_receptive_field() const;

    std::vector<Conv1D> convs;
    std::vector<std::shared_ptr<activations::Activation>> activations;
    int in_channels;
    int out_channels;
};

} // namespace nam::wavenet
