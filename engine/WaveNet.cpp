/*
 * Builds and runs a WaveNet from one or more layer arrays chained in order, an optional post-stack
 * head, and an optional condition model. When present, the condition model's output replaces the
 * input as the conditioning signal. The constructor validates every shape through count_weights,
 * reserves the memory the sized model will hold, builds the arrays and head, and then reads
 * weights from one flat vector. set_max_buffer_size sizes all buffers; until it has run, process
 * writes zeros. After that, process cuts each call into blocks of at most that size and runs each
 * block through the condition model, the arrays in turn, and the head.
 */
#include "engine/WaveNet.h"

#include "engine/Limits.h"
#include "engine/MemoryBudget.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::wavenet
{

namespace
{

// Weight counts and receptive-field sums stop at 2^62, so very large shapes in a file produce a
// huge total that fails the later limit or weight-count check instead of wrapping.
constexpr long long count_ceiling = 1LL << 62;

long long saturating_add (long long a, long long b)
{
    // b is clamped to the ceiling before adding. Example: saturating_add(10, 5) is 15, and any sum
    // above 2^62 gives 2^62.
    return std::min (count_ceiling, a + std::min (b, count_ceiling));
}

int output_channels (const std::vector<LayerArrayParams>& arrays, bool with_head, const std::optional<HeadParams>& head)
{
    if (arrays.empty())
        throw std::runtime_error ("WaveNet requires at least one layer array");
    // With a head, the output count is the head's out_channels; otherwise it is the last array's
    // head_size. If with_head is set but the head config is missing, this falls back to head_size,
    // and count_weights then refuses it.
    return with_head && head ? head->out_channels : arrays.back().head_size;
}

std::string str (long long v)
{
    return std::to_string (v);
}

// What the layers hold once sized: every convolution (weights twice, history and
// output), the layers' block buffers, and the scratch of their activations.
memory::Footprint film_footprint (const FiLMParams& p, int condition_size, int dim)
{
    // An inactive FiLM costs nothing. An active one is a 1x1 from the condition rows to dim rows
    // (2 x dim with shift), plus dim rows of scratch per frame.
    if (! p.active)
        return {};
    memory::Footprint f = memory::conv1x1 (condition_size, p.shift ? 2 * dim : dim, p.groups);
    f.per_frame = memory::add (f.per_frame, dim);
    return f;
}

memory::Footprint layer_footprint (const LayerParams& p)
{
    // G is 1 without gating and 2 with it. The dilated convolution and the input mixin then both
    // produce G x B rows.
    const int G = p.gating_mode == GatingMode::NONE ? 1 : 2;
    const int B = p.bottleneck, C = p.channels, K = p.condition_size;
    memory::Footprint f = memory::conv1d (C, G * B, p.kernel_size, p.dilation, p.groups_input)
                          + memory::conv1x1 (K, G * B, p.groups_input_mixin);
    if (p.layer1x1.active)
        f += memory::conv1x1 (B, C, p.layer1x1.groups) + film_footprint (p.layer1x1_post_film, K, C);
    if (p.head1x1.active)
        f += memory::conv1x1 (B, p.head1x1.out_channels, p.head1x1.groups)
             + film_footprint (p.head1x1_post_film, K, p.head1x1.out_channels);
    f += film_footprint (p.conv_pre_film, K, C) + film_footprint (p.conv_post_film, K, G * B)
         + film_footprint (p.input_mixin_pre_film, K, K) + film_footprint (p.input_mixin_post_film, K, G * B)
         + film_footprint (p.activation_pre_film, K, G * B) + film_footprint (p.activation_post_film, K, B);
    // The pre-activation (G x B rows), the residual output (C rows) and the gated or
    // blended activation's scratch (three blocks of B rows).
    f.per_frame = memory::add (f.per_frame, memory::add ((int64_t) G * B + C, 3LL * B));
    return f;
}

memory::Footprint array_footprint (const LayerArrayParams& p)
{
    const int head_in = LayerArray::head_in_channels (p);
    // The array's input 1x1 maps input_size to channels; its head convolution maps the summed head
    // input to head_size.
    memory::Footprint f = memory::conv1x1 (p.input_size, p.channels, 1)
                          + memory::conv1d (head_in, p.head_size, p.head_kernel_size, p.head_dilation, 1);
    for (size_t l = 0; l < p.dilations.size(); ++l)
        f += layer_footprint (LayerArray::layer_params (p, l));
    f.per_frame = memory::add (f.per_frame, head_in); // the summed head contributions
    return f;
}

memory::Footprint head_footprint (const HeadParams& p)
{
    memory::Footprint f { 0, p.in_channels }; // its scaled input
    for (size_t i = 0; i < p.kernel_sizes.size(); ++i)
        f += memory::conv1d (i == 0 ? p.in_channels : p.channels,
                             i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels, p.kernel_sizes[i], 1, 1);
    return f;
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

    // The condition model must read exactly the WaveNet's input channels.
    if (condition_dsp != nullptr && condition_dsp->get_in_channels() != in_channels)
        throw std::runtime_error ("input channels of WaveNet (" + str (in_channels)
                                  + ") don't match input channels of condition DSP ("
                                  + str (condition_dsp->get_in_channels()) + "!\n");

    // with_head and a head configuration must come together, and the head must read exactly the
    // last array's head_size.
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
    // The receptive field starts from the condition model's warm-up length, or from 1 frame
    // without one.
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
        // process_block feeds array i the layer outputs and head outputs of array i-1. So its
        // input_size must equal the previous channels, and both its channels and its head input
        // must equal the previous head_size.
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
        // Without a condition model the raw input is the condition, so every array's
        // condition_size must equal in_channels.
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
    // The check uses the saturated sum, so a shape whose sum would overflow is refused here too.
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
    // The vector must hold exactly the counted weights; both surplus and shortfall throw before
    // anything is allocated.
    if (provided > needed)
        throw std::runtime_error ("Weight mismatch: assigned " + str (needed) + " weights, but " + str (provided)
                                  + " were provided.");
    if (provided < needed)
        throw std::runtime_error ("Weight mismatch: provided " + str (provided) + " weights, but the model expects more.");

    // What the model itself will hold once reset, before any of it is allocated; the
    // condition model reserved its own when it was built.
    const int condition_rows = condition_dsp ? condition_dsp->get_out_channels() : in_channels;
    memory::Footprint own { 0, memory::add (in_channels, condition_rows) }; // input and condition
    if (condition_dsp)
        own.per_frame = memory::add (own.per_frame, memory::add (in_channels, condition_rows)); // its buffers
    for (const auto& p : arrays)
        own += array_footprint (p);
    if (with_head)
        own += head_footprint (*head_params);
    // Only the model's own footprint is reserved here. The total that includes the condition
    // model's footprint is recorded, and is only checked against memory::reference_block.
    memory::reserve (own, "WaveNet");
    memory_footprint = own;
    if (condition_dsp)
    {
        memory_footprint += condition_dsp->get_memory_footprint();
        memory::check (memory_footprint, memory::reference_block, "WaveNet");
    }

    if (with_head)
        head = std::make_unique<Head> (*head_params);
    layer_arrays.reserve (arrays.size());
    for (const auto& p : arrays)
    {
        throw_if_cancelled();
        layer_arrays.emplace_back (p);
    }

    // Weights are read in array order, then the head's, then the output scale, which is the same
    // order count_weights sums them in.
    float* cursor = weights.data();
    for (auto& array : layer_arrays)
        array.set_weights (cursor);
    if (head)
        head->set_weights (cursor);
    // The head_scale argument is replaced by the last weight in the vector.
    head_scale = *cursor++;

    long long rf = condition_dsp ? condition_dsp->warm_up_sample_count() : 1;
    for (const auto& array : layer_arrays)
        rf += array.get_receptive_field();
    if (head)
        rf += head->get_receptive_field();
    // The cast fits because count_weights already bounded this sum by limits::max_history_frames.
    receptive_field = (int) rf;
}

void WaveNet::set_warm_up_on_reset (bool value)
{
    // Forwarded so that the condition model, which this model resets itself, follows the same
    // setting.
    DSP::set_warm_up_on_reset (value);
    if (condition_dsp)
        condition_dsp->set_warm_up_on_reset (value);
}

void WaveNet::clear_state()
{
    // Only the condition model holds state that is cleared here.
    if (condition_dsp != nullptr)
        condition_dsp->clear_state();
}

void WaveNet::set_max_buffer_size (int m)
{
    // The memory check runs before any buffer is sized. A negative size is then clamped to 0 for
    // allocation.
    check_memory_for_block (m);
    DSP::set_max_buffer_size (m);
    m = std::max (0, m);
    input.setZero (in_channels, m);

    if (condition_dsp)
    {
        // Sized through its own reset, so models that size inner models there (a
        // container, a slimmable model) are ready too; the WaveNet's warm-up runs it.
        const bool warm = condition_dsp->get_warm_up_on_reset();
        condition_dsp->set_warm_up_on_reset (false);
        // Uses the rate this model was reset with when it has one, and otherwise the condition
        // model's expected rate.
        condition_dsp->reset (has_sample_rate ? sample_rate : condition_dsp->get_expected_sample_rate(), m);
        condition_dsp->set_warm_up_on_reset (warm);

        condition.setZero (condition_dsp->get_out_channels(), m);
        condition_input_buffers.resize ((size_t) in_channels);
        condition_output_buffers.resize ((size_t) condition_dsp->get_out_channels());
        // The pointer lists are rebuilt on every call, so they always point into the freshly sized
        // buffers.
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
        // The head reads a scaled copy of the last array's head outputs, so it needs its own
        // in_channels x m buffer.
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
    // The condition model takes per-channel float pointers, so the input is copied into its
    // buffers. Its outputs are copied back into the condition matrix afterwards.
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
    // Until set_max_buffer_size has run, no buffers exist, so the output is silenced instead.
    if (max_buffer_size <= 0)
    {
        for (int ch = 0; ch < out_channels; ++ch)
            std::fill (out[ch], out[ch] + num_frames, 0.0f);
        return;
    }
    // Example: 1000 frames with a maximum of 256 run as blocks of 256, 256, 256 and 232, each
    // written at its offset.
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
            // The first array has no predecessor, so its head sum starts from zero.
            layer_arrays[0].head_inputs.leftCols (n).setZero();
            layer_arrays[0].process (input, cond, n);
        }
        else
        {
            const auto& prev = layer_arrays[i - 1];
            // Later arrays take the previous array's layer outputs as input and add to its head
            // outputs.
            layer_arrays[i].process_with_head_input (prev.get_layer_outputs(), cond, prev.get_head_outputs(), n);
        }
    }

    const Eigen::MatrixXf& H = layer_arrays.back().get_head_outputs();
    if (head)
    {
        // With a head, the output scale multiplies the head's input; without one, it multiplies
        // the final outputs directly.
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
