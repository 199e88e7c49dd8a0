/*
 * Builds and runs one WaveNet layer. A dilated convolution produces z, the condition mix-in is
 * added into it, and it is activated plain, gated or blended. The activated rows then feed an
 * optional 1x1 toward the residual output and an optional 1x1 toward the head. check_params,
 * weight_count and the constructor apply the same shape rules, and set_weights reads tensors in
 * the constructor's order: convolution, mix-in, layer 1x1, head 1x1, then the FiLM hooks.
 * set_max_buffer_size must run before process, since it sizes the buffers and decides whether
 * process takes the fused route.
 */
#include "engine/WaveNetLayer.h"

#include "engine/Limits.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::wavenet
{

namespace
{

int gate_factor (GatingMode mode)
{
    // Gated and blended layers need two halves of B rows each, so the convolution and mix-in emit
    // G * B rows; for example, bottleneck 8 gated gives 16.
    return mode == GatingMode::NONE ? 1 : 2;
}

// An activation whose whole-matrix form differs from running over consecutive floats
// (per-row slopes) must see one frame at a time.
bool needs_per_column (const activations::Activation* a)
{
    // Only PReLU is detected here; every other activation is run over flat runs of floats.
    return dynamic_cast<const activations::ActivationPReLU*> (a) != nullptr;
}

std::shared_ptr<activations::Activation> checked_activation (const ActivationConfig& config, const char* what)
{
    auto a = activations::get_activation (config);
    // Turning a null activation into invalid_argument keeps the message naming which of the two
    // activations failed.
    if (! a)
        throw std::invalid_argument (std::string ("WaveNet layer: unsupported ") + what);
    return a;
}

int film_rows (const FiLMParams& p, int dim)
{
    // A shifting hook emits a scale and a shift per row, hence twice dim; for example, dim 16 with
    // shift needs 32 rows.
    return p.shift ? 2 * dim : dim;
}

void check_film (const FiLMParams& p, int condition_size, int dim)
{
    // An inactive hook skips the shape check here and counts zero weights in film_weights.
    if (p.active)
        Conv1x1::check_shape (condition_size, film_rows (p, dim), p.groups);
}

long long film_weights (const FiLMParams& p, int condition_size, int dim)
{
    return p.active ? Conv1x1::weight_count (condition_size, film_rows (p, dim), true, p.groups) : 0;
}

std::unique_ptr<FiLM> build_film (const LayerParams& params, const FiLMParams& p, int dim)
{
    // Null for an inactive hook; set_weights, set_max_buffer_size and process test the pointer
    // before use.
    return p.active ? make_film (params, dim, p.shift, p.groups) : nullptr;
}

// One frame's channels in a scratch matrix: as a whole one-column matrix when the
// scratch is one column wide (per-row activations see their rows), else as B floats.
void apply_column (activations::Activation& act, Eigen::MatrixXf& scratch, int B)
{
    // With a wider scratch, the first B floats are column 0, the frame just copied there.
    if (scratch.cols() == 1)
        act.apply_matrix (scratch);
    else
        act.apply (scratch.data(), B);
}

} // namespace

// ---------------------------------------------------------------------------

GatingActivation::GatingActivation (std::shared_ptr<activations::Activation> input_activation_,
                                    std::shared_ptr<activations::Activation> gating_activation_, int num_channels_)
    : input_activation (std::move (input_activation_)),
      gating_activation (std::move (gating_activation_)),
      num_channels (num_channels_)
{
    // Rejects zero or negative counts before any buffer is sized.
    if (num_channels <= 0)
        throw std::invalid_argument ("GatingActivation: number of input channels must be positive");
    // One column is all the per-frame path needs; set_max_buffer_size widens it only for the block
    // path.
    a.setZero (num_channels, 1);
    b.setZero (num_channels, 1);
    // Decided once from the constructor's activations, so set_max_buffer_size and apply agree on
    // which path exists.
    per_column = needs_per_column (input_activation.get()) || needs_per_column (gating_activation.get());
}

bool GatingActivation::is_tanh_sigmoid() const
{
    // Layer uses this to decide whether the kernel may apply the gated tanh-sigmoid as it stores
    // sums.
    return dynamic_cast<const activations::ActivationTanh*> (input_activation.get()) != nullptr
           && dynamic_cast<const activations::ActivationSigmoid*> (gating_activation.get()) != nullptr;
}

void GatingActivation::set_max_buffer_size (int num_frames)
{
    if (! per_column)
    {
        // At least one column is kept, so the per-frame loop still has col(0) when num_frames is
        // zero.
        a.resize (num_channels, std::max (1, num_frames));
        b.resize (num_channels, std::max (1, num_frames));
    }
}

void GatingActivation::apply (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output)
{
    const int n = (int) output.cols();
    const int B = num_channels;
    // The block path needs n within the scratch width; larger calls and PReLU halves take the
    // per-frame loop.
    if (! per_column && n <= a.cols())
    {
        // Both halves are copied out before anything is written, so output may alias input.
        a.leftCols (n) = input.topRows (B);
        b.leftCols (n) = input.bottomRows (B);
        // a has B rows, so its first B * n floats are exactly the n columns just copied.
        input_activation->apply (a.data(), B * n);
        gating_activation->apply (b.data(), B * n);
        output = a.leftCols (n).cwiseProduct (b.leftCols (n));
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        // Frame j: the first B rows are the input half and the next B rows the gate half.
        a.col (0) = input.col (j).head (B);
        b.col (0) = input.col (j).segment (B, B);
        apply_column (*input_activation, a, B);
        apply_column (*gating_activation, b, B);
        output.col (j) = a.col (0).cwiseProduct (b.col (0));
    }
}

void GatingActivation::apply_in_place (Eigen::MatrixXf& z, int n)
{
    const int B = num_channels;
    // Output is z's top B rows; each column is copied into the scratch before its top rows are
    // written.
    if (per_column || n > a.cols())
    {
        apply (z.leftCols (n), z.topLeftCorner (B, n));
        return;
    }
    // This path works on z itself; a is only compared against n for width.
    input_activation->apply_matrix (z.topLeftCorner (B, n));
    gating_activation->apply_matrix (z.block (B, 0, B, n));
    // The product t = act(top) * gate(bottom) is left in z's top B rows, where Layer reads it.
    z.topLeftCorner (B, n).array() *= z.block (B, 0, B, n).array();
}

BlendingActivation::BlendingActivation (std::shared_ptr<activations::Activation> input_activation_,
                                        std::shared_ptr<activations::Activation> blend_activation_, int num_channels_)
    : input_activation (std::move (input_activation_)),
      blend_activation (std::move (blend_activation_)),
      num_channels (num_channels_)
{
    // A negative count gives zero rows here; Layer::check_params rejects B <= 0 for blended layers
    // before this is reached.
    const int rows = std::max (0, num_channels);
    r.setZero (rows, 1);
    a.setZero (rows, 1);
    u.setZero (rows, 1);
    per_column = needs_per_column (input_activation.get()) || needs_per_column (blend_activation.get());
}

void BlendingActivation::set_max_buffer_size (int num_frames)
{
    if (! per_column)
    {
        // r keeps the raw top half, a its activated copy, and u the blend weights.
        r.resize (num_channels, std::max (1, num_frames));
        a.resize (num_channels, std::max (1, num_frames));
        u.resize (num_channels, std::max (1, num_frames));
    }
}

void BlendingActivation::apply (const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output)
{
    const int n = (int) output.cols();
    const int B = num_channels;
    if (! per_column && n <= r.cols())
    {
        r.leftCols (n) = input.topRows (B);
        // a starts as a copy of r, so r still holds the raw values after a is activated in place.
        a.leftCols (n) = r.leftCols (n);
        u.leftCols (n) = input.bottomRows (B);
        input_activation->apply (a.data(), B * n);
        blend_activation->apply (u.data(), B * n);
        const auto U = u.leftCols (n).array();
        // Per element, the result is (1 - u) * raw + u * act(raw); for example, u 0.25, raw 2 and
        // act 1 give 1.5 + 0.25 = 1.75.
        output.array() = ((1.0f - U) * r.leftCols (n).array()) + (U * a.leftCols (n).array());
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        r.col (0) = input.col (j).head (B);
        a.col (0) = r.col (0);
        u.col (0) = input.col (j).segment (B, B);
        apply_column (*input_activation, a, B);
        apply_column (*blend_activation, u, B);
        const auto U = u.col (0).array();
        output.col (j).array() = ((1.0f - U) * r.col (0).array()) + (U * a.col (0).array());
    }
}

void BlendingActivation::apply_in_place (Eigen::MatrixXf& z, int n)
{
    const int B = num_channels;
    if (per_column || n > r.cols())
    {
        // Output is z's top B rows; each frame's halves are copied before its top rows are
        // overwritten.
        apply (z.leftCols (n), z.topLeftCorner (B, n));
        return;
    }
    // The raw top half is kept in a, whose copy is activated where it lies: one copy.
    a.leftCols (n) = z.topLeftCorner (B, n);
    input_activation->apply_matrix (z.topLeftCorner (B, n));
    blend_activation->apply_matrix (z.block (B, 0, B, n));
    // U reads the bottom half after the blend activation has rewritten it in place.
    const auto U = z.block (B, 0, B, n).array();
    z.topLeftCorner (B, n).array() = ((1.0f - U) * a.leftCols (n).array()) + (U * z.topLeftCorner (B, n).array());
}

// ---------------------------------------------------------------------------

void Layer::activate (int n)
{
    switch (gating_mode)
    {
        case GatingMode::NONE:
            // With NONE, G is 1, so z has exactly B rows and all of them are activated.
            activation->apply_matrix (conv.output.leftCols (n));
            break;
        case GatingMode::GATED:
            gating->apply_in_place (conv.output, n);
            break;
        case GatingMode::BLENDED:
            blending->apply_in_place (conv.output, n);
            break;
    }
}

void Layer::check_params (const LayerParams& p)
{
    const int G = gate_factor (p.gating_mode);
    // The bottleneck limit is checked before any shape check, so an oversized value is reported as
    // such.
    if (p.bottleneck > limits::max_channels)
        throw std::runtime_error ("bottleneck (" + std::to_string (p.bottleneck) + ") exceeds the limit of "
                                  + std::to_string (limits::max_channels) + " channels");
    const int B = p.bottleneck;
    const int C = p.channels;
    const int K = p.condition_size;

    Conv1D::check_shape (C, G * B, p.kernel_size, p.dilation, p.groups_input);
    // The mix-in maps the K condition rows onto the same G * B rows as the convolution, so it can
    // be summed into z.
    Conv1x1::check_shape (K, G * B, p.groups_input_mixin);
    checked_activation (p.activation_config, "activation");
    if (p.layer1x1.active)
        Conv1x1::check_shape (B, C, p.layer1x1.groups);
    else
    {
        // Without layer1x1, t is added straight onto the C-row residual, so B must equal C.
        if (B != C)
            throw std::invalid_argument ("When layer1x1.active is false, bottleneck (" + std::to_string (B)
                                         + ") must equal channels (" + std::to_string (C) + ")");
        if (p.layer1x1_post_film.active)
            throw std::invalid_argument ("layer1x1_post_film cannot be active when layer1x1 is not active");
    }
    if (p.head1x1.active)
        Conv1x1::check_shape (B, p.head1x1.out_channels, p.head1x1.groups);
    else if (p.head1x1_post_film.active)
        throw std::invalid_argument ("Do not use post-head 1x1 FiLM if there is no head 1x1");
    if (p.gating_mode != GatingMode::NONE)
    {
        if (B <= 0)
            throw std::invalid_argument ("GatingActivation: number of input channels must be positive");
        checked_activation (p.secondary_activation_config, "secondary activation");
    }

    // Each hook is sized to the signal it modulates: C for the input, G * B for z, K for the
    // condition, B for t.
    check_film (p.conv_pre_film, K, C);
    check_film (p.conv_post_film, K, G * B);
    check_film (p.input_mixin_pre_film, K, K);
    check_film (p.input_mixin_post_film, K, G * B);
    check_film (p.activation_pre_film, K, G * B);
    check_film (p.activation_post_film, K, B);
    // These hooks are checked and counted only with their 1x1 present; an active hook without one
    // has already thrown.
    if (p.layer1x1.active)
        check_film (p.layer1x1_post_film, K, C);
    if (p.head1x1.active)
        check_film (p.head1x1_post_film, K, p.head1x1.out_channels);
}

long long Layer::weight_count (const LayerParams& p)
{
    const int G = gate_factor (p.gating_mode);
    const int B = p.bottleneck;
    const int C = p.channels;
    const int K = p.condition_size;
    // The bias flags mirror the constructor: the convolution has a bias, the mix-in has none.
    long long n = Conv1D::weight_count (C, G * B, p.kernel_size, true, p.groups_input);
    n += Conv1x1::weight_count (K, G * B, false, p.groups_input_mixin);
    if (p.layer1x1.active)
        n += Conv1x1::weight_count (B, C, true, p.layer1x1.groups);
    if (p.head1x1.active)
        n += Conv1x1::weight_count (B, p.head1x1.out_channels, true, p.head1x1.groups);
    n += film_weights (p.conv_pre_film, K, C);
    n += film_weights (p.conv_post_film, K, G * B);
    n += film_weights (p.input_mixin_pre_film, K, K);
    n += film_weights (p.input_mixin_post_film, K, G * B);
    n += film_weights (p.activation_pre_film, K, G * B);
    n += film_weights (p.activation_post_film, K, B);
    if (p.layer1x1.active)
        n += film_weights (p.layer1x1_post_film, K, C);
    if (p.head1x1.active)
        n += film_weights (p.head1x1_post_film, K, p.head1x1.out_channels);
    return n;
}

int Layer::head_rows (const LayerParams& p)
{
    // Without head1x1, the head contribution is t itself, which has B rows.
    return p.head1x1.active ? p.head1x1.out_channels : p.bottleneck;
}

Layer::Layer (const LayerParams& p) : gating_mode (p.gating_mode), bottleneck (p.bottleneck), head_rows_ (head_rows (p))
{
    // The checks run before any member is sized, so invalid parameters throw before allocation.
    check_params (p);

    const int G = gate_factor (p.gating_mode);
    const int B = p.bottleneck;
    const int C = p.channels;
    const int K = p.condition_size;

    conv.set_size (C, G * B, p.kernel_size, true, p.dilation, p.groups_input);
    input_mixin = Conv1x1 (K, G * B, false, p.groups_input_mixin);
    // The same activation object serves as the input activation of the gating or blending stage.
    activation = checked_activation (p.activation_config, "activation");
    if (p.layer1x1.active)
        layer1x1 = std::make_unique<Conv1x1> (B, C, true, p.layer1x1.groups);
    if (p.head1x1.active)
        head1x1 = std::make_unique<Conv1x1> (B, p.head1x1.out_channels, true, p.head1x1.groups);
    if (gating_mode == GatingMode::GATED)
        gating = std::make_unique<GatingActivation> (activation, checked_activation (p.secondary_activation_config, "secondary activation"), B);
    else if (gating_mode == GatingMode::BLENDED)
        blending = std::make_unique<BlendingActivation> (activation, checked_activation (p.secondary_activation_config, "secondary activation"), B);

    conv_pre_film = build_film (p, p.conv_pre_film, C);
    conv_post_film = build_film (p, p.conv_post_film, G * B);
    input_mixin_pre_film = build_film (p, p.input_mixin_pre_film, K);
    input_mixin_post_film = build_film (p, p.input_mixin_post_film, G * B);
    activation_pre_film = build_film (p, p.activation_pre_film, G * B);
    activation_post_film = build_film (p, p.activation_post_film, B);
    if (layer1x1)
        layer1x1_post_film = build_film (p, p.layer1x1_post_film, C);
    if (head1x1)
        head1x1_post_film = build_film (p, p.head1x1_post_film, p.head1x1.out_channels);
}

// The order here fixes the layout of the weight stream and must match weight_count.
void Layer::set_weights (float*& w)
{
    conv.set_weights (w);
    input_mixin.set_weights (w);
    if (layer1x1)
        layer1x1->set_weights (w);
    if (head1x1)
        head1x1->set_weights (w);
    // The hooks are read in this fixed order, and null entries are skipped.
    for (auto* film : { &conv_pre_film, &conv_post_film, &input_mixin_pre_film, &input_mixin_post_film,
                        &activation_pre_film, &activation_post_film, &layer1x1_post_film, &head1x1_post_film })
        if (*film)
            (*film)->set_weights (w);
}

void Layer::set_max_buffer_size (int m)
{
    conv.set_max_buffer_size (m);
    input_mixin.set_max_buffer_size (m);
    if (layer1x1)
        layer1x1->set_max_buffer_size (m);
    // output has the convolution's C input rows, the width of the residual.
    output.setZero (conv.get_in_channels(), m);
    if (head1x1)
        head1x1->set_max_buffer_size (m);
    if (gating)
        gating->set_max_buffer_size (m);
    if (blending)
        blending->set_max_buffer_size (m);
    bool any_film = false;
    for (auto* film : { &conv_pre_film, &conv_post_film, &input_mixin_pre_film, &input_mixin_post_film,
                        &activation_pre_film, &activation_post_film, &layer1x1_post_film, &head1x1_post_film })
        if (*film)
        {
            (*film)->set_max_buffer_size (m);
            any_film = true;
        }

    // With both products packed and no hooks between them, the mix-in joins the
    // convolution's sums. A Tanh (or a Tanh gated by a Sigmoid, when the halves fill
    // whole vectors) is then applied as the sums are stored, and the activated rows,
    // when they are the head contribution, are added to the head sum there too.
    using Act = kernels::Epilogue::Activation;
    // Fusing needs both products packed and no FiLM hook, since a hook would have to act between
    // them.
    fused = ! any_film && conv.get_uses_packed() && input_mixin.get_uses_packed();
    fused_activation = Act::none;
    if (fused && kernels::PackedProduct::activates_in_kernel())
    {
        const auto is_tanh = [] (const activations::Activation* a) {
            return dynamic_cast<const activations::ActivationTanh*> (a) != nullptr;
        };
        if (gating_mode == GatingMode::NONE && is_tanh (activation.get()))
            fused_activation = Act::tanh;
        else if (gating_mode == GatingMode::GATED && is_tanh (activation.get()) && gating->is_tanh_sigmoid()
                 && conv.get_packed().gates_in_kernel())
            fused_activation = Act::gated_tanh_sigmoid;
    }
    // The kernel adds to the head sum only when it also activates and no head1x1 sits between t
    // and the head.
    fused_head = fused_activation != Act::none && ! head1x1;
}

// Returns true only when the kernel has already added t into head_sum; the unfused route always
// returns false.
bool Layer::process (const Eigen::Ref<const Eigen::MatrixXf>& x, const Eigen::Ref<const Eigen::MatrixXf>& c, int n,
                     float* head_sum, long head_sum_stride)
{
    const int B = bottleneck;
    if (fused)
        return process_fused (x, c, n, head_sum, head_sum_stride);

    // 1.-2. The dilated convolution, on the input or its modulated copy.
    if (conv_pre_film)
    {
        // The hook writes a modulated copy into its own output, so x is left untouched.
        conv_pre_film->process (x, c, n);
        conv.process (conv_pre_film->output, n);
    }
    else
        conv.process (x, n);
    if (conv_post_film)
        conv_post_film->process_in_place (conv.output.leftCols (n), c, n);

    // 3.-5. The condition mix-in, added into the convolution's output: z lives there
    // from here on.
    auto zb = conv.output.leftCols (n);
    if (input_mixin_pre_film)
        input_mixin_pre_film->process (c, c, n);
    // Either operand becomes an Eigen::Ref temporary bound to a const reference, which keeps it
    // alive for the rest of process.
    const auto& mixin_input = input_mixin_pre_film ? Eigen::Ref<const Eigen::MatrixXf> (input_mixin_pre_film->output) : c;
    // A post hook needs the mix-in in its own buffer for modulation; otherwise process_add sums
    // straight into z.
    if (input_mixin_post_film)
    {
        input_mixin.process (mixin_input, n);
        input_mixin_post_film->process_in_place (input_mixin.output.leftCols (n), c, n);
        zb += input_mixin.output.leftCols (n);
    }
    else
        input_mixin.process_add (mixin_input, zb, n);
    if (activation_pre_film)
        activation_pre_film->process_in_place (zb, c, n);

    // 6. The activated output t lies in the first B rows of z.
    activate (n);
    auto t = conv.output.topLeftCorner (B, n);
    if (activation_post_film)
        activation_post_film->process_in_place (t, c, n);

    // 8. Toward the next layer. The post-1x1 hook acts in every gating mode. Without
    // it the 1x1 adds straight onto the residual (step 10).
    const bool layer1x1_onto_residual = layer1x1 && ! layer1x1_post_film;
    if (layer1x1_post_film)
    {
        layer1x1->process (t, n);
        layer1x1_post_film->process_in_place (layer1x1->output.leftCols (n), c, n);
    }

    // 9. Toward the head (without head1x1 the contribution is t itself, read from z).
    if (head1x1)
    {
        head1x1->process (t, n);
        if (head1x1_post_film)
            head1x1_post_film->process_in_place (head1x1->output.leftCols (n), c, n);
    }

    // 10. Residual.
    if (layer1x1_onto_residual)
    {
        // When x's columns are packed at output's row count, the first n columns form one
        // contiguous run and are copied at once.
        if (x.outerStride() == output.rows())
            Eigen::Map<Eigen::VectorXf> (output.data(), output.rows() * n) =
                Eigen::Map<const Eigen::VectorXf> (x.data(), output.rows() * n);
        else
            output.leftCols (n) = x.leftCols (n);
        layer1x1->process_add (t, output, n);
    }
    else if (layer1x1)
        output.leftCols (n).noalias() = x.leftCols (n) + layer1x1->output.leftCols (n);
    else
        output.leftCols (n).noalias() = x.leftCols (n) + t;
    return false;
}

bool Layer::process_fused (const Eigen::Ref<const Eigen::MatrixXf>& x, const Eigen::Ref<const Eigen::MatrixXf>& c, int n,
                           float* head_sum, long head_sum_stride)
{
    const int B = bottleneck;
    // The epilogue makes the convolution kernel add the mix-in product of c and, when set,
    // activate and add into the head sum.
    kernels::Epilogue e;
    e.side = &input_mixin.get_packed();
    e.side_input = c.data();
    e.side_stride = c.outerStride();
    e.activation = fused_activation;
    // A null head_sum disables the in-kernel head sum even when fused_head is set.
    const bool sums_head = fused_head && head_sum != nullptr;
    if (sums_head)
    {
        e.sum = head_sum;
        e.sum_stride = head_sum_stride;
    }
    conv.process (x, n, e);

    // Without in-kernel activation, the stored sums are activated as in the unfused route.
    if (fused_activation == kernels::Epilogue::Activation::none)
        activate (n);
    auto t = conv.output.topLeftCorner (B, n);
    if (head1x1)
        head1x1->process (t, n);
    if (layer1x1)
        layer1x1->process_onto (t, x, output, n);
    else
        output.leftCols (n).noalias() = x.leftCols (n) + t;
    // Tells the caller whether head_sum already holds this layer's contribution.
    return sums_head;
}

} // namespace nam::wavenet
