/*
 * Applies tanh, sigmoid and silu in place, either to one float array or to several strided runs of
 * one. With libmvec built in, each call checks cpu::use_wide_kernels once and then runs either
 * 8-lane AVX2 loops or 4-lane SSE loops. Both loops take the math from one Op type per function,
 * which supplies a narrow and a wide form. Both finish a short tail in a zero-padded local buffer,
 * so nothing past count is read or written. Without libmvec, each function is a scalar loop over
 * the same formula.
 */
#include "engine/VectorMath.h"

#include "engine/CpuFeatures.h"

#include <cmath>

namespace nam::vecmath
{

namespace
{

#if ZELK_VECMATH_LIBMVEC

// Each op maps one vector of inputs to outputs with the scalar formula's operations
// in the scalar formula's order, so only the library's tanhf/expf differ.
struct TanhOp
{
    static __m128 narrow (__m128 x) { return _ZGVbN4v_tanhf (x); }
    __attribute__ ((target ("avx2,fma"))) static __m256 wide (__m256 x) { return wide::tanh (x); }
};

struct SigmoidOp
{
    static __m128 narrow (__m128 x)
    {
        const __m128 one = _mm_set1_ps (1.0f);
        // XOR with -0.0f flips only the sign bit, so it gives -x exactly, NaN and signed zeros
        // included. expf(-x) + 1 and the division then follow sigmoid_value step for step.
        const __m128 e = _ZGVbN4v_expf (_mm_xor_ps (x, _mm_set1_ps (-0.0f)));
        return _mm_div_ps (one, _mm_add_ps (e, one));
    }
    __attribute__ ((target ("avx2,fma"))) static __m256 wide (__m256 x) { return wide::sigmoid (x); }
};

struct SiluOp
{
    // Multiplies the sigmoid by x afterwards, in the same order as the scalar silu loop.
    static __m128 narrow (__m128 x) { return _mm_mul_ps (SigmoidOp::narrow (x), x); }
    __attribute__ ((target ("avx2,fma"))) static __m256 wide (__m256 x) { return _mm256_mul_ps (SigmoidOp::wide (x), x); }
};

template <typename Op>
void run_narrow (float* data, int count)
{
    int i = 0;
    // Example: count 10 runs floats 0 to 7 as two full vectors; the last 2 go through the tail
    // buffer.
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps (data + i, Op::narrow (_mm_loadu_ps (data + i)));
    if (i < count)
    {
        // The buffer's unused lanes stay 0 and their results are dropped; alignas makes the
        // aligned load and store valid.
        alignas (16) float tail[4] = {};
        for (int k = i; k < count; ++k)
            tail[k - i] = data[k];
        _mm_store_ps (tail, Op::narrow (_mm_load_ps (tail)));
        for (int k = i; k < count; ++k)
            data[k] = tail[k - i];
    }
}

template <typename Op>
__attribute__ ((target ("avx2,fma"))) void run_wide (float* data, int count)
{
    int i = 0;
    // Each pass computes both vectors before storing either. Then single vectors, then the tail.
    // Example: count 21 takes one 16-float pass, skips the 8-float loop (16 + 8 > 21) and pads the
    // last 5 into the 8-float buffer.
    for (; i + 16 <= count; i += 16)
    {
        const __m256 a = Op::wide (_mm256_loadu_ps (data + i));
        const __m256 b = Op::wide (_mm256_loadu_ps (data + i + 8));
        _mm256_storeu_ps (data + i, a);
        _mm256_storeu_ps (data + i + 8, b);
    }
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps (data + i, Op::wide (_mm256_loadu_ps (data + i)));
    if (i < count)
    {
        alignas (32) float tail[8] = {};
        for (int k = i; k < count; ++k)
            tail[k - i] = data[k];
        _mm256_store_ps (tail, Op::wide (_mm256_load_ps (tail)));
        for (int k = i; k < count; ++k)
            data[k] = tail[k - i];
    }
}

template <typename Op>
__attribute__ ((target ("avx2,fma"))) void run_wide_columns (float* data, int rows, int cols, long stride)
{
    for (int c = 0; c < cols; ++c)
        run_wide<Op> (data + c * stride, rows);
}

template <typename Op>
void run (float* data, int count)
{
    // An empty or negative count returns before the kernel choice is made.
    if (count <= 0)
        return;
    if (cpu::use_wide_kernels())
        run_wide<Op> (data, count);
    else
        run_narrow<Op> (data, count);
}

template <typename Op>
void run_columns (float* data, int rows, int cols, long stride)
{
    // No rows means nothing to do; cols of 0 or less simply runs no column.
    if (rows <= 0)
        return;
    if (cpu::use_wide_kernels())
        run_wide_columns<Op> (data, rows, cols, stride);
    else
        for (int c = 0; c < cols; ++c)
            run_narrow<Op> (data + c * stride, rows);
}

#endif

#if ! ZELK_VECMATH_LIBMVEC
inline float sigmoid_value (float x)
{
    // The same formula and order as the vector SigmoidOp: exp(-x), then + 1, then the division.
    return 1.0f / (std::exp (-x) + 1.0f);
}
#endif

} // namespace

bool has_vector_variants()
{
#if ZELK_VECMATH_LIBMVEC
    return true;
#else
    return false;
#endif
}

void tanh (float* data, int count)
{
#if ZELK_VECMATH_LIBMVEC
    run<TanhOp> (data, count);
#else
    for (int i = 0; i < count; ++i)
        data[i] = std::tanh (data[i]);
#endif
}

void sigmoid (float* data, int count)
{
#if ZELK_VECMATH_LIBMVEC
    run<SigmoidOp> (data, count);
#else
    for (int i = 0; i < count; ++i)
        data[i] = sigmoid_value (data[i]);
#endif
}

void silu (float* data, int count)
{
#if ZELK_VECMATH_LIBMVEC
    run<SiluOp> (data, count);
#else
    for (int i = 0; i < count; ++i)
        data[i] = sigmoid_value (data[i]) * data[i];
#endif
}

void tanh (float* data, int rows, int cols, long stride)
{
#if ZELK_VECMATH_LIBMVEC
    run_columns<TanhOp> (data, rows, cols, stride);
#else
    for (int c = 0; c < cols; ++c)
        tanh (data + c * stride, rows);
#endif
}

void sigmoid (float* data, int rows, int cols, long stride)
{
#if ZELK_VECMATH_LIBMVEC
    run_columns<SigmoidOp> (data, rows, cols, stride);
#else
    for (int c = 0; c < cols; ++c)
        sigmoid (data + c * stride, rows);
#endif
}

void silu (float* data, int rows, int cols, long stride)
{
#if ZELK_VECMATH_LIBMVEC
    run_columns<SiluOp> (data, rows, cols, stride);
#else
    for (int c = 0; c < cols; ++c)
        silu (data + c * stride, rows);
#endif
}

} // namespace nam::vecmath
