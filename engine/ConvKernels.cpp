#include "engine/ConvKernels.h"

#include "engine/CpuFeatures.h"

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
    long in_stride;
    long tap_step;
    long out_stride;
    __m256i last_mask;  // which lanes of the slice's last vector are real rows
    bool last_full;     // all of them (masked moves are slow on some processors)
    bool accumulate;
};

// One tile: F frames x V row vectors, starting at frame input `in` and output `out`.
// Every loop over f and v is unrolled, so the sums stay in registers.
template <int V, int F>
__attribute__ ((target ("avx2,fma"), always_inline)) inline void tile (const Args& a, const float* in, float* out)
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
    {
        const float* wk = a.w + (long) k * a.cols * a.padded_rows;
        const float* ink = in + (long) k * a.tap_step;
        for (int j = 0; j < a.cols; ++j)
        {
            __m256 wv[V];
#pragma GCC unroll 12
            for (int v = 0; v < V; ++v)
                wv[v] = _mm256_loadu_ps (wk + (long) j * a.padded_rows + 8 * v);
#pragma GCC unroll 12
            for (int f = 0; f < F; ++f)
            {
                const __m256 x = _mm256_broadcast_ss (ink + (long) f * a.in_stride + j);
#pragma GCC unroll 12
                for (int v = 0; v < V; ++v)
                    acc[f][v] = _mm256_fmadd_ps (wv[v], x, acc[f][v]);
            }
        }
    }
#pragma GCC unroll 12
    for (int f = 0; f < F; ++f)
    {
        float* o = out + (long) f * a.out_stride;
#pragma GCC unroll 12
        for (int v = 0; v < V; ++v)
        {
            __m256 r = acc[f][v];
            if (v == V - 1 && ! a.last_full)
            {
                if (a.accumulate)
                    r = _mm256_add_ps (_mm256_maskload_ps (o + 8 * v, a.last_mask), r);
                _mm256_maskstore_ps (o + 8 * v, a.last_mask, r);
            }
            else
            {
                if (a.accumulate)
                    r = _mm256_add_ps (_mm256_loadu_ps (o + 8 * v), r);
                _mm256_storeu_ps (o + 8 * v, r);
            }
        }
    }
}

// The last frames of a block, fewer than a whole tile: one narrower tile, so their
// sums still run side by side.
template <int V, int R>
__attribute__ ((target ("avx2,fma"), always_inline)) inline void rest (const Args& a, const float* in, float* out, int frames)
{
    if constexpr (R > 0)
    {
        if (frames == R)
            tile<V, R> (a, in, out);
        else
            rest<V, R - 1> (a, in, out, frames);
    }
}

// Frames in tiles of F, then the rest.
template <int V, int F>
__attribute__ ((target ("avx2,fma"))) void slice (const Args& a, const float* in, float* out, int frames)
{
    int t = 0;
    for (; t + F <= frames; t += F)
        tile<V, F> (a, in + (long) t * a.in_stride, out + (long) t * a.out_stride);
    rest<V, F - 1> (a, in + (long) t * a.in_stride, out + (long) t * a.out_stride, frames - t);
}

__attribute__ ((target ("avx2,fma"))) void run_slice (const Args& a, int vectors, const float* in, float* out, int frames)
{
    switch (vectors)
    {
        case 1: slice<1, 8> (a, in, out, frames); break;
        case 2: slice<2, 4> (a, in, out, frames); break;
        case 3: slice<3, 4> (a, in, out, frames); break;
        case 4: slice<4, 3> (a, in, out, frames); break;
        case 5: slice<5, 1> (a, in, out, frames); break;
        case 6: slice<6, 1> (a, in, out, frames); break;
        case 7: slice<7, 1> (a, in, out, frames); break;
        case 8: slice<8, 1> (a, in, out, frames); break;
        case 9: slice<9, 1> (a, in, out, frames); break;
        case 10: slice<10, 1> (a, in, out, frames); break;
        case 11: slice<11, 1> (a, in, out, frames); break;
        case 12: slice<12, 1> (a, in, out, frames); break;
        default: break;
    }
}

__attribute__ ((target ("avx2,fma"))) __m256i lanes_below (int n)
{
    const __m256i index = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32 (_mm256_set1_epi32 (n), index);
}

} // namespace

__attribute__ ((target ("avx2,fma"))) void PackedProduct::run (const float* input, long in_stride, long tap_step,
                                                               float* out, long out_stride, int frames,
                                                               bool accumulate) const
{
    if (frames <= 0 || rows <= 0)
        return;
    const int vectors = padded_rows / 8;
    // A single frame has no tile to share its weights with: the widest slices keep
    // the most independent sums in flight.
    const int per_slice = frames == 1 ? 12 : 4;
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
        a.in_stride = in_stride;
        a.tap_step = tap_step;
        a.out_stride = out_stride;
        const int last_rows = last_slice ? rows - 8 * (vectors - 1) : 8;
        a.last_mask = lanes_below (last_rows);
        a.last_full = last_rows == 8;
        a.accumulate = accumulate;
        run_slice (a, n, input, out + 8 * v0, frames);
    }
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
