#pragma once

#include "engine/Conv1x1.h"

#include <Eigen/Dense>

#include <memory>

namespace nam::wavenet
{
struct LayerParams;
}

namespace nam
{

/** Feature-wise linear modulation: out = in * scale(c) [+ shift(c)], with
    per-channel, per-frame scale and shift computed from the condition c by a
    1x1 convolution (rows 0..dim-1 scale, rows dim..2*dim-1 shift). */
class FiLM
{
public:
    /** condition_size -> (shift ? 2 * dim : dim) with bias and `groups` groups.
        Throws the Conv1x1 shape errors. Allocates. */
    FiLM (int condition_size, int dim, bool shift, int groups);

    /** Sizes the convolution and `output` for blocks of up to num_frames. Allocates. */
    void set_max_buffer_size (int num_frames);

    /** Reads the convolution's weights then its bias from the cursor. */
    void set_weights (float*& weights) { conv.set_weights (weights); }

    /** Leaves input * scale (+ shift) in the first num_frames columns of `output`.
        input has dim rows (may be a block of a taller matrix); condition has
        condition_size rows. Never allocates. */
    void process (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                  int num_frames);

    /** process, then copies the result back over the first num_frames columns of input. */
    void process_in_place (Eigen::Ref<Eigen::MatrixXf> input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                           int num_frames);

    int get_dim() const { return shift ? conv.get_out_channels() / 2 : conv.get_out_channels(); }
    bool get_shift() const { return shift; }

    Conv1x1 conv;
    Eigen::MatrixXf output;

private:
    bool shift;
};

/** A block for a layer with params.condition_size condition rows. */
std::unique_ptr<FiLM> make_film (const wavenet::LayerParams& params, const int& dim, const bool& shift, const int& groups);

} // namespace nam
