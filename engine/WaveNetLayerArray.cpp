/*
 * Builds and runs a WaveNet layer array. A 1x1 convolution first maps the input to the residual
 * channel count. Each layer then takes the previous layer's residual output and adds its head
 * contribution into the shared head_inputs sum. A head convolution turns that sum into the array's
 * head output. check_params validates every shape before any buffer is allocated. Weights are read
 * in a fixed order: rechannel, the layers, then the head convolution. set_max_buffer_size must run
 * before process, because it sizes head_inputs and every layer's buffers.
 */
#include "engine/WaveNetLayerArray.h"

#include <algorithm>

namespace nam::wavenet
{

namespace
{
constexpr long long count_ceiling = 1LL << 62;

// Caps b at count_ceiling, adds it to a, and caps the result at count_ceiling again; e.g. a = 10
// with a huge b gives 2^62.
long long saturating_add (long long a, long long b)
{
    return std::min (count_ceiling, a + std::min (b, count_ceiling));
}
} // namespace

int LayerArray::head_in_channels (const LayerArrayParams& p)
{
    // Without a head 1x1, a layer's head contribution is taken from its convolution output, so the
    // sum has bottleneck rows.
    return p.head1x1.active ? p.head1x1.out_channels : p.bottleneck;
}

LayerParams LayerArray::layer_params (const LayerArrayParams& p, size_t i)
{
    // Shared settings are copied unchanged into every layer. Kernel size, dilation, activation,
    // gating mode and secondary activation come from the per-layer vectors at index i.
    LayerParams l;
    l.condition_size = p.condition_size;
    l.channels = p.channels;
    l.bottleneck = p.bottleneck;
    l.kernel_size = p.kernel_sizes[i];
    l.dilation = p.dilations[i];
    l.activation_config = p.activation_configs[i];
    l.gating_mode = p.gating_modes[i];
    l.groups_input = p.groups_input;
    l.groups_input_mixin = p.groups_input_mixin;
    l.layer1x1 = p.layer1x1;
    l.head1x1 = p.head1x1;
    l.secondary_activation_config = p.secondary_activation_configs[i];
    l.conv_pre_film = p.conv_pre_film;
    l.conv_post_film = p.conv_post_film;
    l.input_mixin_pre_film = p.input_mixin_pre_film;
    l.input_mixin_post_film = p.input_mixin_post_film;
    l.activation_pre_film = p.activation_pre_film;
    l.activation_post_film = p.activation_post_film;
    l.layer1x1_post_film = p.layer1x1_post_film;
    l.head1x1_post_film = p.head1x1_post_film;
    return l;
}

void LayerArray::check_params (const LayerArrayParams& p)
{
    // Checks the rechannel and head shapes before those of the layers, so errors come in the same
    // order as in the constructor.
    Conv1x1::check_shape (p.input_size, p.channels, 1);
    Conv1D::check_shape (head_in_channels (p), p.head_size, p.head_kernel_size, p.head_dilation, 1);
    for (size_t i = 0; i < p.dilations.size(); ++i)
        Layer::check_params (layer_params (p, i));
}

long long LayerArray::weight_count (const LayerArrayParams& p)
{
    // The rechannel has no bias, matching the false passed when it is built.
    long long n = Conv1x1::weight_count (p.input_size, p.channels, false, 1);
    for (size_t i = 0; i < p.dilations.size(); ++i)
        n = saturating_add (n, Layer::weight_count (layer_params (p, i)));
    return saturating_add (n, Conv1D::weight_count (head_in_channels (p), p.head_size, p.head_kernel_size, p.head_bias, 1));
}

LayerArray::LayerArray (const LayerArrayParams& p) : head_in (head_in_channels (p))
{
    // Runs every check before the members below allocate, so a bad configuration throws before any
    // buffer is built.
    check_params (p);
    rechannel = Conv1x1 (p.input_size, p.channels, false, 1);
    head_rechannel.set_size (head_in, p.head_size, p.head_kernel_size, p.head_bias, p.head_dilation, 1);
    // One layer per dilation; reserving first means emplace_back does not reallocate and move
    // layers part way through.
    layers.reserve (p.dilations.size());
    for (size_t i = 0; i < p.dilations.size(); ++i)
        layers.emplace_back (layer_params (p, i));
}

void LayerArray::set_weights (float*& w)
{
    rechannel.set_weights (w);
    for (auto& layer : layers)
        layer.set_weights (w);
    head_rechannel.set_weights (w);
}

void LayerArray::set_max_buffer_size (int m)
{
    rechannel.set_max_buffer_size (m);
    head_rechannel.set_max_buffer_size (m);
    for (auto& layer : layers)
        layer.set_max_buffer_size (m);
    // head_inputs starts at zero here; process only adds to it and never clears it.
    head_inputs.setZero (head_in, m);
}

void LayerArray::process (const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                          int n)
{
    rechannel.process (input, n);
    // x walks the chain: first the rechannel output, then each layer's residual output in turn.
    const Eigen::MatrixXf* x = &rechannel.output;
    auto heads = head_inputs.leftCols (n);
    for (auto& layer : layers)
    {
        // Given the head sum, a layer whose kernels add its contribution there says so.
        float* sum = layer.head_output_rows() == head_in ? heads.data() : nullptr;
        if (! layer.process (x->leftCols (n), condition, n, sum, head_in))
        {
            const Eigen::MatrixXf& contribution = layer.head_output_matrix();
            // A matrix taller than head_in is read only through its top head_in rows and first n
            // columns.
            if (contribution.rows() == head_in)
                // Both are head_in * n floats back to back: one flat loop.
                Eigen::Map<Eigen::VectorXf> (heads.data(), head_in * n) +=
                    Eigen::Map<const Eigen::VectorXf> (contribution.data(), head_in * n);
            else
                heads += contribution.topLeftCorner (head_in, n);
        }
        x = &layer.output;
    }
    // The head convolution runs on the sum of every layer's contribution, plus anything seeded by
    // process_with_head_input.
    head_rechannel.process (heads, n);
}

void LayerArray::process_with_head_input (const Eigen::Ref<const Eigen::MatrixXf>& input,
                                          const Eigen::Ref<const Eigen::MatrixXf>& condition,
                                          const Eigen::Ref<const Eigen::MatrixXf>& head_input, int n)
{
    // Seeds the head sum with head_input before the layers add to it.
    head_inputs.leftCols (n) = head_input.leftCols (n);
    process (input, condition, n);
}

int LayerArray::get_receptive_field() const
{
    // Each dilated convolution needs (kernel_size - 1) * dilation past frames, e.g. kernel 3 at
    // dilation 4 adds 8. The total is summed in 64 bits and narrowed to int on return.
    long long rf = 0;
    for (const auto& layer : layers)
        rf += (long long) (layer.get_conv().get_kernel_size() - 1) * layer.get_conv().get_dilation();
    rf += (long long) (head_rechannel.get_kernel_size() - 1) * head_rechannel.get_dilation();
    return (int) rf;
}

} // namespace nam::wavenet
