#include "engine/WaveNet.h"

#include "engine/Limits.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::wavenet
{

namespace
{

constexpr long long count_ceiling = 1LL << 62;

long long saturating_add (long long a, long long b)
{
    return std::min (count_ceiling, a + std::min (b, count_ceiling));
}

int output_channels (const std::vector<LayerArrayParams>& arrays, bool with_head, const std::optional<HeadParams>& head)
{
    if (arrays.empty())
        throw std::runtime_error ("WaveNet requires at least one layer array");
    return with_head && head ? head->out_channels : arrays.back().head_size;
}

std::string str (long long v)
{
    return std::to_string (v);
}

} // namespace

long long WaveNet::count_weights (int in_channels, const std::vector<LayerArrayParams>& arrays, bool with_head,
                                  const std::optional<HeadParams>& head, DSP* condition_dsp)
{
    if (arrays.empty())
        throw std::runtime_error ("WaveNet requires at least one layer array");
    if (in_channels > limits::max_channels)
        throw std::runtime_error ("WaveNet in_channels (" + str (in_channels) + ") exceeds the limit of "
                                  + str (limits::max_channels) + " channels");

    if (condition_dsp != nullptr && condition_dsp->get_in_channels() != in_channels)
        throw std::runtime_error ("input channels of WaveNet (" + str (in_channels)
                                  + ") don't match input channels of condition DSP ("
                                  + str (condition_dsp->get_in_channels()) + "!\n");

    if (with_head)
    {
        if (! head)
            throw std::runtime_error ("WaveNet: with_head is true but head configuration is missing");
        if (head->in_channels != arrays.back().head_size)
            throw std::runtime_error ("WaveNet head in_channels (" + str (head->in_channels)
                                      + ") must match last layer array head_size (" + str (arrays.back().head_size) + ")");
        Head::check_params (*head);
    }
    else if (head)
        throw std::runtime_error ("WaveNet: head configuration provided but with_head is false");

    long long count = 0;
    long long receptive_field = condition_dsp != nullptr ? condition_dsp->warm_up_sample_count() : 1;
    for (size_t i = 0; i < arrays.size(); ++i)
    {
        const auto& p = arrays[i];
        const std::string layer = "layer " + std::to_string (i);
        if (condition_dsp != nullptr && condition_dsp->get_out_channels() != p.condition_size)
            throw std::runtime_error ("condition_size of " + layer + " (" + str (p.condition_size)
                                      + ") doesn't match output channels of condition DSP ("
                                      + str (condition_dsp->get_out_channels()) + "!\n");
        LayerArray::check_params (p);
        if (i > 0 && p.channels != arrays[i - 1].head_size)
            throw std::runtime_error ("channels of " + layer + " (" + str (p.channels)
                                      + ") doesn't match head_size of preceding layer (" + str (arrays[i - 1].head_size)
                                      + "!\n");

        // Shapes the signal flow needs beyond the checks above.
        if (i == 0 && p.input_size != in_channels)
            throw std::runtime_error ("input_size of layer 0 (" + str (p.input_size) + ") doesn't match WaveNet in_channels ("
                                      + str (in_channels) + ")");
        if (i > 0 && p.input_size != arrays[i - 1].channels)
            throw std::runtime_error ("input_size of " + layer + " (" + str (p.input_size)
                                      + ") doesn't match channels of preceding layer (" + str (arrays[i - 1].channels) + ")");
        if (condition_dsp == nullptr && p.condition_size != in_channels)
            throw std::runtime_error ("condition_size of " + layer + " (" + str (p.condition_size)
                                      + ") doesn't match WaveNet in_channels (" + str (in_channels) + ")");
        if (i > 0 && LayerArray::head_in_channels (p) != arrays[i - 1].head_size)
            throw std::runtime_error ("head input of " + layer + " (" + str (LayerArray::head_in_channels (p))
                                      + ") doesn't match head_size of preceding layer (" + str (arrays[i - 1].head_size) + ")");

        count = saturating_add (count, LayerArray::weight_count (p));
        for (size_t l = 0; l < p.dilations.size(); ++l)
            receptive_field = saturating_add (receptive_field, (long long) (p.kernel_sizes[l] - 1) * p.dilations[l]);
        receptive_field = saturating_add (receptive_field, (long long) (p.head_kernel_size - 1) * p.head_dilation);
    }
    if (with_head)
    {
        count = saturating_add (count, Head::weight_count (*head));
        for (int k : head->kernel_sizes)
            receptive_field = saturating_add (receptive_field, k - 1);
    }
    if (receptive_field > limits::max_history_frames)
        throw std::runtime_error ("WaveNet receptive field (" + str (receptive_field) + " frames) exceeds the limit of "
                                  + str (limits::max_history_frames) + " frames");
    return saturating_add (count, 1); // the trailing output scale
}

WaveNet::WaveNet (int in_channels_, const std::vector<LayerArrayParams>& arrays, float head_scale_, bool with_head,
                  std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp_,
                  double expected_sample_rate_)
    : DSP (in_channels_, output_channels (arrays, with_head, head_params), expected_sample_rate_),
      condition_dsp (std::move (condition_dsp_)),
      head_scale (head_scale_)
{
    // Every shape check comes before the weight count, and both before any allocation
    // sized by the file.
    const long long needed = count_weights (in_channels, arrays, with_head, head_params, condition_dsp.get());
    const long long provided = (long long) weights.size();
    if (provided > needed)
        throw std::runtime_error ("Weight mismatch: assigned " + str (needed) + " weights, but " + str (provided)
                                  + " were provided.");
    if (provided < needed)
        throw std::runtime_error ("Weight mismatch: provided " + str (provided) + " weights, but the model expects more.");

    if (with_head)
        head = std::make_unique<Head> (*head_params);
    layer_arrays.reserve (arrays.size());
    for (const auto& p : arrays)
        layer_arrays.emplace_back (p);

    float* cursor = weights.data();
    for (auto& array : layer_arrays)
        array.set_weights (cursor);
    if (head)
        head->set_weights (cursor);
    head_scale = *cursor++;

    long long rf = condition_dsp ? condition_dsp->warm_up_sample_count() : 1;
    for (const auto& array : layer_arrays)
        rf += array.get_receptive_field();
    if (head)
        rf += head->get_receptive_field();
    receptive_field = (int) rf;
}

void WaveNet::set_warm_up_on_reset (bool value)
{
    DSP::set_warm_up_on_reset (value);
    if (condition_dsp)
        condition_dsp->set_warm_up_on_reset (value);
}

void WaveNet::set_max_buffer_size (int m)
{
    DSP::set_max_buffer_size (m);
    m = std::max (0, m);
    input.setZero (in_channels, m);

    if (condition_dsp)
    {
        // Sized through its own reset, so models that size inner models there (a
        // container, a slimmable model) are ready too; the WaveNet's warm-up runs it.
        const bool warm = condition_dsp->get_warm_up_on_reset();
        condition_dsp->set_warm_up_on_reset (false);
        condition_dsp->reset (has_sample_rate ? sample_rate : condition_dsp->get_expected_sample_rate(), m);
        condition_dsp->set_warm_up_on_reset (warm);

        condition.setZero (condition_dsp->get_out_channels(), m);
        condition_input_buffers.resize ((size_t) in_channels);
        condition_output_buffers.resize ((size_t) condition_dsp->get_out_channels());
        condition_input_ptrs.clear();
        condition_output_ptrs.clear();
        for (auto& b : condition_input_buffers)
        {
            b.resize ((size_t) m, 0.0f);
            condition_input_ptrs.push_back (b.data());
        }
        for (auto& b : condition_output_buffers)
        {
            b.resize ((size_t) m, 0.0f);
            condition_output_ptrs.push_back (b.data());
        }
    }

    for (auto& array : layer_arrays)
        array.set_max_buffer_size (m);
    if (head)
    {
        head->set_max_buffer_size (m);
        head_input.setZero (head->in_channels, m);
    }
}

void WaveNet::set_input (float** in, int n)
{
    for (int ch = 0; ch < in_channels; ++ch)
        input.row (ch).head (n) = Eigen::Map<const Eigen::RowVectorXf> (in[ch], n);
}

void WaveNet::process_condition (int n)
{
    if (! condition_dsp)
        return; // the input is the condition
    for (int ch = 0; ch < in_channels; ++ch)
        Eigen::Map<Eigen::RowVectorXf> (condition_input_buffers[(size_t) ch].data(), n) = input.row (ch).head (n);
    condition_dsp->process (condition_input_ptrs.data(), condition_output_ptrs.data(), n);
    for (size_t ch = 0; ch < condition_output_buffers.size(); ++ch)
        condition.row ((Eigen::Index) ch).head (n) = Eigen::Map<const Eigen::RowVectorXf> (condition_output_buffers[ch].data(), n);
}

void WaveNet::process (float** in, float** out, int num_frames)
{
    if (num_frames <= 0)
        return;
    if (max_buffer_size <= 0)
    {
        for (int ch = 0; ch < out_channels; ++ch)
            std::fill (out[ch], out[ch] + num_frames, 0.0f);
        return;
    }
    for (int offset = 0; offset < num_frames; offset += max_buffer_size)
        process_block (in, out, offset, std::min (max_buffer_size, num_frames - offset));
}

void WaveNet::process_block (float** in, float** out, int offset, int n)
{
    for (int ch = 0; ch < in_channels; ++ch)
        input.row (ch).head (n) = Eigen::Map<const Eigen::RowVectorXf> (in[ch] + offset, n);
    process_condition (n);
    const Eigen::MatrixXf& cond = condition_matrix();

    for (size_t i = 0; i < layer_arrays.size(); ++i)
    {
        if (i == 0)
        {
            layer_arrays[0].head_inputs.leftCols (n).setZero();
            layer_arrays[0].process (input, cond, n);
        }
        else
        {
            const auto& prev = layer_arrays[i - 1];
            layer_arrays[i].process_with_head_input (prev.get_layer_outputs(), cond, prev.get_head_outputs(), n);
        }
    }

    const Eigen::MatrixXf& H = layer_arrays.back().get_head_outputs();
    if (head)
    {
        head_input.leftCols (n) = head_scale * H.leftCols (n);
        head->process (head_input, n);
        const Eigen::MatrixXf& y = head->get_output();
        for (int ch = 0; ch < out_channels; ++ch)
            Eigen::Map<Eigen::RowVectorXf> (out[ch] + offset, n) = y.row (ch).head (n);
    }
    else
    {
        for (int ch = 0; ch < out_channels; ++ch)
            Eigen::Map<Eigen::RowVectorXf> (out[ch] + offset, n) = head_scale * H.row (ch).head (n);
    }
}

} // namespace nam::wavenet
