/*
 * Scales a signal of dim rows frame by frame, and with shift also offsets it, using values that a
 * 1x1 convolution computes from a condition signal. set_max_buffer_size has to run before process,
 * so that the convolution and output have room for the block. process leaves the result in output,
 * and process_in_place copies it back over the input.
 */
#include "engine/FiLM.h"

#include "engine/WaveNetLayer.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace nam
{

namespace
{
int film_rows (int dim, bool shift)
{
    // Checked before doubling so that 2 * dim cannot overflow int; with shift, dim 3 gives 6 rows,
    // 3 for scale and 3 for shift.
    if (shift && dim > std::numeric_limits<int>::max() / 2)
        throw std::runtime_error ("FiLM dimension (" + std::to_string (dim) + ") is too large");
    return shift ? 2 * dim : dim;
}
} // namespace

FiLM::FiLM (int condition_size, int dim, bool shift_, int groups)
    : conv (condition_size, film_rows (dim, shift_), true, groups), shift (shift_)
{
}

void FiLM::set_max_buffer_size (int num_frames)
{
    conv.set_max_buffer_size (num_frames);
    output.resize (get_dim(), num_frames);
}

void FiLM::process (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                    int num_frames)
{
    conv.process (condition, num_frames);
    const int dim = get_dim();
    auto out = output.leftCols (num_frames);
    const auto scale = conv.output.topLeftCorner (dim, num_frames);
    if (shift)
        out.array() = input.topLeftCorner (dim, num_frames).array() * scale.array()
                      + conv.output.block (dim, 0, dim, num_frames).array();
    else
        out.array() = input.topLeftCorner (dim, num_frames).array() * scale.array();
}

void FiLM::process_in_place (Eigen::Ref<Eigen::MatrixXf> input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                             int num_frames)
{
    process (input, condition, num_frames);
    // The copy comes after process finishes, because process reads the input while it fills
    // output.
    input.topLeftCorner (get_dim(), num_frames) = output.leftCols (num_frames);
}

std::unique_ptr<FiLM> make_film (const wavenet::LayerParams& params, const int& dim, const bool& shift, const int& groups)
{
    return std::make_unique<FiLM> (params.condition_size, dim, shift, groups);
}

} // namespace nam
