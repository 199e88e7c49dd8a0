#include "engine/ConvKernels.h"

#include "engine/CpuFeatures.h"
#include "engine/VectorMath.h"

#include <algorithm>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && ! defined(ZELK_BASELINE_KERNELS)
    #define ZELK_PACKED_KERNELS 1
    #include <immintrin.h>
#endif

namespace nam::kernels
{

void PackedProduct::clear()
{
    weights = {};
    bias = {};
    rows = cols = taps = padded_rows = 0;
}

void PackedProduct::pack (const std::vector<Eigen::MatrixXf>& tap_weights, const Eigen::VectorXf& bias_)
{
    clear();
    if (tap_weights.empty())
        return;
    rows = (int) tap_weights.front().rows();
    cols = (int) tap_weights.front().cols();
    taps = (int) tap_weights.size();
    padded_rows = (rows + 7) / 8 * 8;
    weights.assign ((size_t) taps * (size_t) cols * (size_t) padded_rows, 0.0f);
    for (int k = 0; k < taps; ++k)
        for (int j = 0; j < cols; ++j)
            for (int r = 0; r < rows; ++r)
                weights[((size_t) k * (size_t) cols + (size_t) j) * (size_t) padded_rows + (size_t) r] =
                    tap_weights[(size_t) k] (r, j);
    if (bias_.size() > 0)
    {
        bias.assign ((size_t) padded_rows, 0.0f);
        for (int r = 0; r < rows; ++r)
            bias[(size_t) r] = bias_ (r);
    }
}

void PackedProduct::pack (const Eigen::MatrixXf& weight, const Eigen::VectorXf& bias_)
{
    pack (std::vector<Eigen::MatrixXf> { weight }, bias_);
}

#if ZELK_PACKED_KERNELS

namespace
{

struct Args
{
    const float* w;     // first packed float of the row slice
    long padded_rows;   // floats between input columns in the packed weights
    int cols;
    int taps;
    const float* bias;  // the slice's bias, or null
    const float* in;
    long in_stride;
    long tap_step;
    float* out;         // the slice's first row at frame 0
    long out_stride;
    const float* side_w; // the side product's packed weights for the slice, or null
    long side_padded_rows;
    int side_cols;
    const float* side_in;
    long side_stride;
    const float* addend; // the slice's first row at frame 0, or null
    long addend_stride;
    float* sum;          // the slice's first row at frame 0, or null
    long sum_stride;
    Epilogue::Activation activation;
    __m256i last_mask;  // which lanes of the slice's last vector are real rows
    bool last_full;     // all of them (masked moves are slow on some processors)
};

using Act = Epilogue::Activation;

// acc[f] += W x[f] for the tile's frames, W with `cols` packed columns.
template <int V, int F>
__attribute__ ((target ("avx2,fma"), always_inline)) inline void columns (__m256 (&acc)[F][V], const float* w, long padded_rows,
                                                                         int cols, const float* x, long x_stride)
{
    for (int j = 0; j < cols; ++j)
    {
        __m256 wv[V];
#pragma GCC unroll 12
        for (int v = 0; v < V; ++v)
            wv[v] = _mm256_loadu_ps (w + (long) j * padded_rows + 8 * v);
#pragma GCC unroll 12
        for (int f = 0; f < F; ++f)
        {
            const __m256 b = _mm256_broadcast_ss (x + (long) f * x_stride + j);
#pragma GCC unroll 12
            for (int v = 0; v < V; ++v)
                acc[f][v] = _mm256_fmadd_ps (wv[v], b, acc[f][v]);
        }
    }
}

// One tile: F frames x V row vectors, at the input, output, addend, side input and
// sum columns of its first frame. Every loop over f and v is unrolled, so the sums
// stay in registers. What the epilogue does is fixed at compile time.
template <int V, int F, Act A, bool Add, bool Side>
__attribute__ ((target ("avx2,fma"), always_inline)) inline void tile (const Args& a, const float* in, float* out,
                                                                      const float* addend, const float* side_in, float* sum)
{
    __m256 acc[F][V];
#pragma GCC unroll 12
    for (int v = 0; v < V; ++v)
    {
        const __m256 b = a.bias != nullptr ? _mm256_loadu_ps (a.bias + 8 * v) : _mm256_setzero_ps();
#pragma GCC unroll 12
        for (int f = 0; f < F; ++f)
            acc[f][v] = b;
    }
    for (int k = 0; k < a.taps; ++k)
        columns<V, F> (acc, a.w + (long) k * a.cols * a.padded_rows, a.padded_rows, a.cols, in + (long) k * a.tap_step,
                       a.in_stride);
    if constexpr (Side)
        columns<V, F> (acc, a.side_w, a.side_padded_rows, a.side_cols, side_in, a.side_stride);
#if ZELK_VECMATH_LIBMVEC
    if constexpr (A == Act::gated_tanh_sigmoid)
    {
        // Both halves fill whole vectors of this tile: top v, bottom v + V / 2.
#pragma GCC unroll 12
        for (int f = 0; f < F; ++f)
#pragma GCC unroll 12
            for (int v = 0; v < V / 2; ++v)
            {
                const __m256 r = _mm256_mul_ps (vecmath::wide::tanh (acc[f][v]), vecmath::wide::sigmoid (acc[f][v + V / 2]));
                _mm256_storeu_ps (out + f * a.out_stride + 8 * v, r);
                if (sum != nullptr)
                {
                    float* s = sum + f * a.sum_stride + 8 * v;
                    _mm256_storeu_ps (s, _mm256_add_ps (_mm256_loadu_ps (s), r));
                }
            }
        return;
    }
#endif
#pragma GCC unroll 12
    for (int f = 0; f < F; ++f)
    {
        float* o = out + f * a.out_stride;
#pragma GCC unroll 12
        for (int v = 0; v < V; ++v)
        {
            __m256 r = acc[f][v];
            const bool masked = v == V - 1 && ! a.last_full;
            if constexpr (Add)
            {
                const float* d = addend + f * a.addend_stride + 8 * v;
                r = _mm256_add_ps (masked ? _mm256_maskload_ps (d, a.last_mask) : _mm256_loadu_ps (d), r);
            }
#if ZELK_VECMATH_LIBMVEC
            if constexpr (A == Act::tanh)
                r = vecmath::wide::tanh (r);
#endif
            if (masked)
                _mm256_maskstore_ps (o + 8 * v, a.last_mask, r);
            else
                _mm256_storeu_ps (o + 8 * v, r);
            if (A != Act::none && sum != nullptr)
            {
                float* s = sum + f * a.sum_stride + 8 * v;
                if (masked)
                    _mm256_maskstore_ps (s, a.last_mask, _mm256_add_ps (_mm256_maskload_ps (s, a.last_mask), r));
                else
                    _mm256_storeu_ps (s, _mm256_add_ps (_mm256_loadu_ps (s), r));
            }
        }
    }
}

// The last frames of a block, fewer than a whole tile: one narrower tile, so their
// sums still run side by side.
template <int V, int R, Act A, bool Add, bool Side>
__attribute__ ((target ("avx2,fma"), always_inline)) inline void rest (const Args& a, const float* in, float* out,
                                                                      const float* addend, const float* side_in, float* sum,
                                                                      int frames)
{
    if constexpr (R > 0)
    {
        if (frames == R)
            tile<V, R, A, Add, Side> (a, in, out, addend, side_in, sum);
        else
            rest<V, R - 1, A, Add, Side> (a, in, out, addend, side_in, sum, frames);
    }
}

// Frames in tiles of F, then the rest.
template <int V, int F, Act A, bool Add, bool Side>
__attribute__ ((target ("avx2,fma"))) void slice_with (const Args& a, int frames)
{
    const float* in = a.in;
    float* out = a.out;
    const float* addend = a.addend;
    const float* side_in = a.side_in;
    float* sum = a.sum;
    int t = 0;
    for (; t + F <= frames; t += F)
    {
        tile<V, F, A, Add, Side> (a, in, out, addend, side_in, sum);
        in += F * a.in_stride;
        out += F * a.out_stride;
        if constexpr (Add)
            addend += F * a.addend_stride;
        if constexpr (Side)
            side_in += F * a.side_stride;
        if (A != Act::none && sum != nullptr)
            sum += F * a.sum_stride;
    }
    rest<V, F - 1, A, Add, Side> (a, in, out, addend, side_in, sum, frames - t);
}

// The epilogue's forms: plain, onto an addend, with a side product, and with a side
// product and an activation (the layers' fused form).
template <int V, int F>
__attribute__ ((target ("avx2,fma"))) void slice (const Args& a, int frames)
{
    const bool add = a.addend != nullptr;
    const bool side = a.side_w != nullptr;
#if ZELK_VECMATH_LIBMVEC
    if (side && ! add && a.activation == Act::tanh)
        return slice_with<V, F, Act::tanh, false, true> (a, frames);
    if constexpr (V % 2 == 0 && V <= 4)
        if (side && ! add && a.activation == Act::gated_tanh_sigmoid)
            return slice_with<V, F, Act::gated_tanh_sigmoid, false, true> (a, frames);
#endif
    if (add && side)
        slice_with<V, F, Act::none, true, true> (a, frames);
    else if (add)
        slice_with<V, F, Act::none, true, false> (a, frames);
    else if (side)
        slice_with<V, F, Act::none, false, true> (a, frames);
    else
        slice_with<V, F, Act::none, false, false> (a, frames);
}

// Tiles of 8 to 12 sums (16 registers hold them, the weights and the input): 8
// frames of one row vector, 4 of two, 4 of three, 3 of four; wider slices (single
// frames) one frame at a time. Taller tiles of 12 frames x 1 vector or 6 x 2 were
// not faster in the layers (their broadcasts load more than the weights).
__attribute__ ((target ("avx2,fma"))) void run_slice (const Args& a, int vectors, int frames)
{
    switch (vectors)
    {
        case 1: slice<1, 8> (a, frames); break;
        case 2: slice<2, 4> (a, frames); break;
        case 3: slice<3, 4> (a, frames); break;
        case 4: slice<4, 3> (a, frames); break;
        case 5: slice<5, 1> (a, frames); break;
        case 6: slice<6, 1> (a, frames); break;
        case 7: slice<7, 1> (a, frames); break;
        case 8: slice<8, 1> (a, frames); break;
        case 9: slice<9, 1> (a, frames); break;
        case 10: slice<10, 1> (a, frames); break;
        case 11: slice<11, 1> (a, frames); break;
        case 12: slice<12, 1> (a, frames); break;
        default: break;
    }
}

__attribute__ ((target ("avx2,fma"))) __m256i lanes_below (int n)
{
    const __m256i index = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32 (_mm256_set1_epi32 (n), index);
}

} // namespace

namespace
{
// A single frame has no tile to share its weights with: the widest slices keep the
// most independent sums in flight.
int vectors_per_slice (int frames)
{
    return frames == 1 ? 12 : 4;
}
} // namespace

void PackedProduct::run (const float* input, long in_stride, long tap_step, float* out, long out_stride, int frames,
                         bool accumulate) const
{
    Epilogue e;
    if (accumulate)
    {
        e.addend = out;
        e.addend_stride = out_stride;
    }
    run (input, in_stride, tap_step, out, out_stride, frames, e);
}

__attribute__ ((target ("avx2,fma"))) void PackedProduct::run (const float* input, long in_stride, long tap_step,
                                                               float* out, long out_stride, int frames,
                                                               const Epilogue& e) const
{
    if (frames <= 0 || rows <= 0)
        return;
    const int vectors = padded_rows / 8;
    const int per_slice = e.activation == Epilogue::Activation::gated_tanh_sigmoid ? vectors : vectors_per_slice (frames);
    for (int v0 = 0; v0 < vectors; v0 += per_slice)
    {
        const int n = std::min (per_slice, vectors - v0);
        const bool last_slice = v0 + n == vectors;
        Args a;
        a.w = weights.data() + 8 * v0;
        a.padded_rows = padded_rows;
        a.cols = cols;
        a.taps = taps;
        a.bias = bias.empty() ? nullptr : bias.data() + 8 * v0;
        a.in = input;
        a.in_stride = in_stride;
        a.tap_step = tap_step;
        a.out = out + 8 * v0;
        a.out_stride = out_stride;
        a.side_w = e.side != nullptr ? e.side->weights.data() + 8 * v0 : nullptr;
        a.side_padded_rows = e.side != nullptr ? e.side->padded_rows : 0;
        a.side_cols = e.side != nullptr ? e.side->cols : 0;
        a.side_in = e.side_input;
        a.side_stride = e.side_stride;
        a.addend = e.addend != nullptr ? e.addend + 8 * v0 : nullptr;
        a.addend_stride = e.addend_stride;
        a.sum = e.sum != nullptr ? e.sum + 8 * v0 : nullptr;
        a.sum_stride = e.sum_stride;
        a.activation = e.activation;
        const int last_rows = last_slice ? rows - 8 * (vectors - 1) : 8;
        a.last_mask = lanes_below (last_rows);
        a.last_full = last_rows == 8;
        run_slice (a, n, frames);
    }
}

bool PackedProduct::activates_in_kernel()
{
#if ZELK_VECMATH_LIBMVEC
    return packed_products_available();
#else
    return false;
#endif
}

bool PackedProduct::gates_in_kernel() const
{
    return activates_in_kernel() && rows % 16 == 0 && rows / 8 <= vectors_per_slice (2);
}

__attribute__ ((target ("avx2,fma"))) float dot (const float* a, const float* b, int n)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);
        s1 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 8), _mm256_loadu_ps (b + i + 8), s1);
    }
    if (i + 8 <= n)
    {
        s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);
        i += 8;
    }
    const __m256 s = _mm256_add_ps (s0, s1);
    __m128 h = _mm_add_ps (_mm256_castps256_ps128 (s), _mm256_extractf128_ps (s, 1));
    h = _mm_add_ps (h, _mm_movehl_ps (h, h));
    h = _mm_add_ss (h, _mm_movehdup_ps (h));
    float sum = _mm_cvtss_f32 (h);
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

bool packed_products_available()
{
    return cpu::wide_kernels_available();
}

#else

void PackedProduct::run (const float*, long, long, float*, long, int, bool) const {}
void PackedProduct::run (const float*, long, long, float*, long, int, const Epilogue&) const {}

bool PackedProduct::activates_in_kernel()
{
    return false;
}

bool PackedProduct::gates_in_kernel() const
{
    return false;
}

float dot (const float* a, const float* b, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

bool packed_products_available()
{
    return false;
}

#endif

} // namespace nam::kernels
