#include "engine/A2FastModel.h"

#include "engine/CpuFeatures.h"
#include "engine/MemoryBudget.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

// The AVX2/FMA build of the kernels needs GCC or Clang on x86; elsewhere only the
// baseline build exists.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZELK_A2_WIDE_KERNELS 1
#else
#define ZELK_A2_WIDE_KERNELS 0
#endif

#if defined(__GNUC__)
#define A2_INLINE inline __attribute__ ((always_inline))
#define A2_UNROLL _Pragma ("GCC unroll 16")
#else
#define A2_INLINE inline
#define A2_UNROLL
#endif

namespace nam::wavenet::a2_fast
{

namespace
{

/** Frames one kernel iteration covers at most; buffers are padded to whole steps. */
constexpr int kernel_step = 32;

size_t round_up (size_t n, size_t step)
{
    return (n + step - 1) / step * step;
}

/** The smallest power of two, counting up from 1, that is at least `at_least`. */
int power_of_two_at_least (long long at_least)
{
    long long size = 1;
    while (size < at_least)
        size <<= 1;
    if (size > (1LL << 30))
        throw std::runtime_error ("A2FastModel: block size too large");
    return (int) size;
}

/** Writes n frames of `channels` rows (src rows src_stride apart) into a ring whose rows
    are ring_stride apart, at write_pos, wrapping at ring_size, and refreshes the mirror
    (the first `mirror` frames repeated from ring_size on) for the frames it changed. */
void write_ring (float* ring, size_t ring_stride, int channels, int ring_size, int write_pos, const float* src,
                 size_t src_stride, int n, int mirror)
{
    const int first = std::min (n, ring_size - write_pos);
    const int mirrored_first = write_pos < mirror ? std::min (write_pos + first, mirror) - write_pos : 0;
    const int mirrored_wrapped = std::min (n - first, mirror);
    for (int c = 0; c < channels; ++c)
    {
        float* row = ring + (size_t) c * ring_stride;
        const float* s = src + (size_t) c * src_stride;
        std::memcpy (row + write_pos, s, sizeof (float) * (size_t) first);
        std::memcpy (row, s + first, sizeof (float) * (size_t) (n - first));
        // Frames at or past `mirror` have no copy; the others not written kept theirs.
        if (mirrored_first > 0)
            std::memcpy (row + ring_size + write_pos, row + write_pos, sizeof (float) * (size_t) mirrored_first);
        if (mirrored_wrapped > 0)
            std::memcpy (row + ring_size, row, sizeof (float) * (size_t) mirrored_wrapped);
    }
}

// W frames of one channel in a vector register. The helpers are always inlined, so
// no vector ever crosses a call boundary (hence no ABI warning). Other compilers, or
// ZELK_A2_PORTABLE_VECTORS, get a plain array with the same operations.
#if defined(__GNUC__) && ! defined(ZELK_A2_PORTABLE_VECTORS)
#pragma GCC diagnostic ignored "-Wpsabi"
template <int W>
struct VectorOf;
template <>
struct VectorOf<4>
{
    typedef float type __attribute__ ((vector_size (16)));
};
template <>
struct VectorOf<8>
{
    typedef float type __attribute__ ((vector_size (32)));
};
template <int W>
using vfloat = typename VectorOf<W>::type;

template <int W>
A2_INLINE vfloat<W> splat (float s)
{
    // Lane by lane (one broadcast instruction); 0 + s would cost an addition, since it
    // differs from s for s = -0.
    vfloat<W> v;
    for (int i = 0; i < W; ++i)
        v[i] = s;
    return v;
}

/** z for z >= 0 (so -0 stays -0), else 0.01 z (so NaN stays NaN). */
template <int W>
A2_INLINE vfloat<W> leaky_relu (const vfloat<W>& z)
{
    return z >= splat<W> (0.0f) ? z : z * 0.01f;
}
#else
template <int W>
struct vfloat
{
    float v[W];
    vfloat& operator+= (const vfloat& o)
    {
        for (int i = 0; i < W; ++i)
            v[i] += o.v[i];
        return *this;
    }
    friend vfloat operator+ (vfloat a, const vfloat& b) { return a += b; }
    friend vfloat operator* (vfloat a, const vfloat& b)
    {
        for (int i = 0; i < W; ++i)
            a.v[i] *= b.v[i];
        return a;
    }
    friend vfloat operator* (vfloat a, float s)
    {
        for (int i = 0; i < W; ++i)
            a.v[i] *= s;
        return a;
    }
};

template <int W>
A2_INLINE vfloat<W> splat (float s)
{
    vfloat<W> r;
    for (int i = 0; i < W; ++i)
        r.v[i] = s;
    return r;
}

template <int W>
A2_INLINE vfloat<W> leaky_relu (vfloat<W> z)
{
    for (int i = 0; i < W; ++i)
        z.v[i] = z.v[i] >= 0.0f ? z.v[i] : 0.01f * z.v[i];
    return z;
}
#endif

/** Weight k as a vector: the 4-lane kernels read it ready repeated (a plain vector load),
    the wider ones broadcast the single float. */
template <int W>
A2_INLINE vfloat<W> weight (const float* single, const float* repeated, int k)
{
    if constexpr (W == 4)
    {
        vfloat<4> v;
#if defined(__GNUC__)
        std::memcpy (&v, __builtin_assume_aligned (repeated + 4 * k, 16), sizeof (v));
#else
        std::memcpy (&v, repeated + 4 * k, sizeof (v));
#endif
        return v;
    }
    else
    {
        (void) repeated;
        return splat<W> (single[k]);
    }
}

template <int W>
A2_INLINE vfloat<W> load (const float* p)
{
    vfloat<W> v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

template <int W>
A2_INLINE void store (float* p, const vfloat<W>& v)
{
    std::memcpy (p, &v, sizeof (v));
}

} // namespace

/** The per-block work of the model, built once per vector width. A kernel iteration
    covers F vectors of W frames; the 3-channel model takes four vectors at a time so
    that enough independent sums are in flight. */
template <int C>
struct A2FastKernels
{
    using Model = A2FastModel<C>;
    static constexpr int F = C == 3 ? 4 : 1;

    template <int W, int K, int D>
    static A2_INLINE void layer (Model& m, A2FastLayer<C>& L, int n)
    {
        const size_t fs = m.frame_stride;
        const size_t stride = (size_t) L.ring_size + fs;
        write_ring (L.ring.data(), stride, C, L.ring_size, L.write_pos, m.layer_input.data(), fs, n, m.max_buffer_size);
        L.write_pos = (L.write_pos + n) & L.ring_mask;

        // Tap j's frames for this block start at base[j]; tap K - 1 is the current frame.
        int base[K];
        for (int j = 0; j < K; ++j)
            base[j] = (L.write_pos - (K - 1 - j) * D - n) & L.ring_mask;

        const float* ring = L.ring.data();
        const float* weights = L.conv_weights.data();
        const float* weights_x4 = L.conv_weights_x4.data();
        const float* x = m.input_copy.data();
        float* residual = m.layer_input.data();
        float* heads = m.head_accumulator.data();

        for (int t = 0; t < n; t += W * F)
        {
            vfloat<W> z[F][C];
            A2_UNROLL for (int f = 0; f < F; ++f)
            {
                const vfloat<W> input = load<W> (x + t + f * W);
                A2_UNROLL for (int o = 0; o < C; ++o)
                    z[f][o] = splat<W> (L.conv_bias[(size_t) o]) + splat<W> (L.mixin[(size_t) o]) * input;
            }
            for (int j = 0; j < K; ++j)
            {
                const float* tap = ring + base[j] + t;
                const float* w = weights + j * C * C;
                const float* w4 = weights_x4 + j * C * C * 4;
                A2_UNROLL for (int i = 0; i < C; ++i)
                {
                    A2_UNROLL for (int f = 0; f < F; ++f)
                    {
                        const vfloat<W> r = load<W> (tap + (size_t) i * stride + f * W);
                        A2_UNROLL for (int o = 0; o < C; ++o)
                            z[f][o] += weight<W> (w, w4, i * C + o) * r;
                    }
                }
            }
            A2_UNROLL for (int f = 0; f < F; ++f)
            {
                vfloat<W> a[C];
                A2_UNROLL for (int o = 0; o < C; ++o)
                {
                    a[o] = leaky_relu<W> (z[f][o]);
                    float* h = heads + (size_t) o * fs + t + f * W;
                    store<W> (h, load<W> (h) + a[o]);
                }
                A2_UNROLL for (int o = 0; o < C; ++o)
                {
                    float* r = residual + (size_t) o * fs + t + f * W;
                    vfloat<W> sum = load<W> (r) + splat<W> (L.layer1x1_bias[(size_t) o]);
                    A2_UNROLL for (int i = 0; i < C; ++i)
                        sum += weight<W> (L.layer1x1.data(), L.layer1x1_x4.data(), i * C + o) * a[i];
                    store<W> (r, sum);
                }
            }
        }
    }

    template <int W>
    static A2_INLINE void head (Model& m, int n)
    {
        constexpr int taps = A2_HEAD_TAPS;
        const size_t fs = m.frame_stride;
        const size_t stride = (size_t) m.head_ring_size + fs;
        write_ring (m.head_ring.data(), stride, C, m.head_ring_size, m.head_write_pos, m.head_accumulator.data(), fs, n,
                    m.max_buffer_size);
        m.head_write_pos = (m.head_write_pos + n) & m.head_ring_mask;

        int base[taps];
        for (int j = 0; j < taps; ++j)
            base[j] = (m.head_write_pos - n - (taps - 1) + j) & m.head_ring_mask;

        const float* ring = m.head_ring.data();
        for (int t = 0; t < n; t += W * F)
        {
            vfloat<W> acc[F][C];
            A2_UNROLL for (int f = 0; f < F; ++f)
                A2_UNROLL for (int c = 0; c < C; ++c)
                    acc[f][c] = splat<W> (0.0f);
            for (int j = 0; j < taps; ++j)
            {
                A2_UNROLL for (int c = 0; c < C; ++c)
                {
                    const vfloat<W> w = splat<W> (m.head_weights[(size_t) j][(size_t) c]);
                    A2_UNROLL for (int f = 0; f < F; ++f)
                        acc[f][c] += w * load<W> (ring + (size_t) c * stride + base[j] + t + f * W);
                }
            }
            A2_UNROLL for (int f = 0; f < F; ++f)
            {
                vfloat<W> y = splat<W> (m.head_bias);
                A2_UNROLL for (int c = 0; c < C; ++c)
                    y += acc[f][c];
                store<W> (m.output.data() + t + f * W, y * m.head_scale);
            }
        }
    }

    template <int W, size_t... L>
    static A2_INLINE void all_layers (Model& m, int n, std::index_sequence<L...>)
    {
        (layer<W, A2_KERNEL_SIZES[L], A2_DILATIONS[L]> (m, m.layers[L], n), ...);
    }

    template <int W>
    static A2_INLINE void run (Model& m, int n)
    {
        all_layers<W> (m, n, std::make_index_sequence<A2_NUM_LAYERS>());
        head<W> (m, n);
    }

    static void run_baseline (Model& m, int n) { run<4> (m, n); }

#if ZELK_A2_WIDE_KERNELS
    __attribute__ ((target ("avx2,fma"))) static void run_wide (Model& m, int n) { run<8> (m, n); }
#else
    static void run_wide (Model& m, int n) { run<4> (m, n); }
#endif
};

// ---------------------------------------------------------------------------

std::unique_ptr<DSP> A2FastConfig::create (std::vector<float> weights, double expected_sample_rate)
{
    if (channels == 3)
        return std::make_unique<A2FastModel<3>> (std::move (weights), expected_sample_rate);
    if (channels == 8)
        return std::make_unique<A2FastModel<8>> (std::move (weights), expected_sample_rate);
    throw std::runtime_error ("A2FastConfig: unsupported channel count " + std::to_string (channels));
}

std::unique_ptr<ModelConfig> create_a2_fast_config (const json& config, double)
{
    int channels = 0;
    if (! matches_a2_shape (config, &channels))
        throw std::runtime_error ("create_a2_fast_config: config does not match A2 shape");
    return std::make_unique<A2FastConfig> (channels);
}

// ---------------------------------------------------------------------------

namespace
{
// What a model of C channels holds once sized: each layer's weights (with their
// four-lane copies) and its ring, which rounds lookback + block up to a power of
// two and adds a mirror and padding; the head's ring; the block rows.
memory::Footprint a2_footprint (int64_t C)
{
    const int64_t padding = kernel_step;
    memory::Footprint f { 0, 0 };
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
    {
        const int64_t K = A2_KERNEL_SIZES[(size_t) i];
        const int64_t lookback = (K - 1) * A2_DILATIONS[(size_t) i];
        f += { 5 * K * C * C + 5 * C * C + 4 * C + C * (2 * lookback + 2 * padding), 3 * C };
    }
    f += { C * (2 * A2_HEAD_TAPS + 2 * padding) + A2_HEAD_TAPS * C + C + 2, 3 * C }; // head ring and weights
    f += { (2 * C + 2) * padding, 2 * C + 2 };                                       // block rows
    return f;
}
} // namespace

template <int C>
A2FastModel<C>::A2FastModel (std::vector<float> weights, double expected_sample_rate)
    : DSP (1, 1, expected_sample_rate)
{
    for (int i = 0; i < A2_NUM_LAYERS; ++i)
    {
        auto& layer = layers[(size_t) i];
        layer.kernel_size = A2_KERNEL_SIZES[(size_t) i];
        layer.dilation = A2_DILATIONS[(size_t) i];
        layer.lookback = (layer.kernel_size - 1) * layer.dilation;
        layer.write_pos = layer.lookback;
        layer.conv_weights.assign ((size_t) (layer.kernel_size * C * C), 0.0f);
    }
    load_weights (weights);
    // The fixed shape holds a few MB; within a larger file it still counts toward the whole.
    memory_footprint = a2_footprint (C);
    memory::reserve (memory_footprint, "WaveNet");
    wide = cpu::use_wide_kernels();
}

template <int C>
void A2FastModel<C>::load_weights (const std::vector<float>& weights)
{
    size_t pos = 0;
    auto next = [&]() {
        if (pos >= weights.size())
            throw std::runtime_error ("A2FastModel: weight stream exhausted");
        return weights[pos++];
    };

    for (int c = 0; c < C; ++c)
        rechannel[(size_t) c] = next();
    for (auto& layer : layers)
    {
        const int K = layer.kernel_size;
        for (int o = 0; o < C; ++o)
            for (int i = 0; i < C; ++i)
                for (int j = 0; j < K; ++j)
                    layer.conv_weights[(size_t) (j * C * C + i * C + o)] = next();
        for (int o = 0; o < C; ++o)
            layer.conv_bias[(size_t) o] = next();
        for (int o = 0; o < C; ++o)
            layer.mixin[(size_t) o] = next();
        for (int o = 0; o < C; ++o)
            for (int i = 0; i < C; ++i)
                layer.layer1x1[(size_t) (i * C + o)] = next();
        for (int o = 0; o < C; ++o)
            layer.layer1x1_bias[(size_t) o] = next();
    }
    for (int c = 0; c < C; ++c)
        for (int j = 0; j < A2_HEAD_TAPS; ++j)
            head_weights[(size_t) j][(size_t) c] = next();
    for (auto& layer : layers)
    {
        layer.conv_weights_x4.resize (layer.conv_weights.size() * 4);
        for (size_t k = 0; k < layer.conv_weights.size(); ++k)
            std::fill_n (layer.conv_weights_x4.begin() + (std::ptrdiff_t) (4 * k), 4, layer.conv_weights[k]);
        layer.layer1x1_x4.resize (layer.layer1x1.size() * 4);
        for (size_t k = 0; k < layer.layer1x1.size(); ++k)
            std::fill_n (layer.layer1x1_x4.begin() + (std::ptrdiff_t) (4 * k), 4, layer.layer1x1[k]);
    }
    head_bias = next();
    head_scale = next();

    if (pos != weights.size())
        throw std::runtime_error ("A2FastModel: weight stream has " + std::to_string (weights.size() - pos)
                                  + " trailing bytes");
}

template <int C>
bool A2FastModel<C>::wide_kernels_available()
{
    return ZELK_A2_WIDE_KERNELS && cpu::wide_kernels_available();
}

template <int C>
void A2FastModel<C>::set_wide_kernels (bool enabled)
{
    wide = enabled && wide_kernels_available();
}

template <int C>
void A2FastModel<C>::set_max_buffer_size (int size)
{
    check_memory_for_block (size);
    DSP::set_max_buffer_size (size);
    const int m = std::max (0, size);
    frame_stride = round_up ((size_t) std::max (1, m), kernel_step);
    layer_input.assign (C * frame_stride, 0.0f);
    head_accumulator.assign (C * frame_stride, 0.0f);
    input_copy.assign (frame_stride, 0.0f);
    output.assign (frame_stride, 0.0f);

    for (auto& layer : layers)
    {
        layer.ring_size = power_of_two_at_least ((long long) layer.lookback + m);
        layer.ring_mask = layer.ring_size - 1;
        layer.ring.assign (C * ((size_t) layer.ring_size + frame_stride), 0.0f);
        layer.write_pos = layer.lookback;
    }
    head_ring_size = power_of_two_at_least ((long long) m + A2_HEAD_TAPS - 1);
    head_ring_mask = head_ring_size - 1;
    head_ring.assign (C * ((size_t) head_ring_size + frame_stride), 0.0f);
    head_write_pos = A2_HEAD_TAPS - 1;
}

template <int C>
void A2FastModel<C>::process (float** in, float** out, int n)
{
    if (n <= 0)
        return;
    if (n > max_buffer_size)
        set_max_buffer_size (n);

    // The kernels run whole steps: the frames past n up to the next step are zeros here
    // and never reach a ring or the output.
    const size_t padded = round_up ((size_t) n, kernel_step);
    std::copy (in[0], in[0] + n, input_copy.begin());
    std::fill (input_copy.begin() + n, input_copy.begin() + (ptrdiff_t) padded, 0.0f);
    for (int c = 0; c < C; ++c)
    {
        float* row = layer_input.data() + (size_t) c * frame_stride;
        const float g = rechannel[(size_t) c];
        for (size_t t = 0; t < padded; ++t)
            row[t] = input_copy[t] * g;
        std::fill_n (head_accumulator.data() + (size_t) c * frame_stride, padded, 0.0f);
    }

    if (wide)
        A2FastKernels<C>::run_wide (*this, n);
    else
        A2FastKernels<C>::run_baseline (*this, n);

    std::copy (output.begin(), output.begin() + n, out[0]);
}

template class A2FastModel<3>;
template class A2FastModel<8>;

} // namespace nam::wavenet::a2_fast
