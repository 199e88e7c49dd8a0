/*
 * Runs the post-stack head, a chain of bias convolutions with dilation 1, each preceded by one
 * shared activation config. The first convolution takes in_channels, the last gives out_channels,
 * and any between use channels. check_params and weight_count walk the same per-convolution shapes
 * the constructor builds, so the count matches what set_weights reads in order. process feeds each
 * convolution's output into the next activation in place, so get_output holds data only after a
 * process call.
 */
#include "engine/WaveNetHead.h"

#include <stdexcept>

namespace nam::wavenet
{

namespace
{
int conv_in (const HeadParams& p, size_t i)
{
    return i == 0 ? p.in_channels : p.channels;
}

int conv_out (const HeadParams& p, size_t i)
{
    // With a single kernel size, index 0 is also the last, so that one convolution maps
    // in_channels straight to out_channels.
    return i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
}
} // namespace

void Head::check_params (const HeadParams& p)
{
    if (p.kernel_sizes.empty())
        throw std::runtime_error ("WaveNet Head: kernel_sizes must be non-empty");
    for (size_t i = 0; i < p.kernel_sizes.size(); ++i)
    {
        if (p.kernel_sizes[i] < 1)
            throw std::runtime_error ("WaveNet Head: kernel_sizes entries must be >= 1");
        // get_activation returns null for an unsupported config; the constructor relies on this
        // check before storing the pointers.
        if (! activations::get_activation (p.activation))
            throw std::runtime_error ("WaveNet Head: unsupported activation for post-stack head");
        Conv1D::check_shape (conv_in (p, i), conv_out (p, i), p.kernel_sizes[i], 1, 1);
    }
}

long long Head::weight_count (const HeadParams& p)
{
    long long n = 0;
    for (size_t i = 0; i < p.kernel_sizes.size(); ++i)
        n += Conv1D::weight_count (conv_in (p, i), conv_out (p, i), p.kernel_sizes[i], true, 1);
    return n;
}

Head::Head (const HeadParams& p) : in_channels (p.in_channels), out_channels (p.out_channels)
{
    check_params (p);
    for (size_t i = 0; i < p.kernel_sizes.size(); ++i)
    {
        activations.push_back (activations::get_activation (p.activation));
        convs.emplace_back (conv_in (p, i), conv_out (p, i), p.kernel_sizes[i], true, 1, 1);
    }
}

void Head::set_weights (float*& w)
{
    for (auto& conv : convs)
        conv.set_weights (w);
}

void Head::set_max_buffer_size (int m)
{
    for (auto& conv : convs)
        conv.set_max_buffer_size (m);
}

void Head::process (Eigen::MatrixXf& input, int n)
{
    Eigen::MatrixXf* x = &input;
    for (size_t i = 0; i < convs.size(); ++i)
    {
        // The first n columns of a column-major matrix are rows * n consecutive floats.
        activations[i]->apply (x->data(), (int) x->rows() * n);
        // Only n columns are convolved; x then points at this output, so the next activation
        // rewrites that buffer.
        convs[i].process (x->leftCols (n), n);
        x = &convs[i].output;
    }
}

int Head::get_receptive_field() const
{
    int rf = 0;
    for (const auto& conv : convs)
        rf += conv.get_kernel_size() - 1;
    return rf;
}

} // namespace nam::wavenet
