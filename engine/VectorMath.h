#pragma once

// The activations' transcendental functions over arrays of floats.
//
// Where the C library ships vector variants of its own tanhf and expf (glibc's
// libmvec), these run them 8 floats at a time on AVX2 processors (wide kernels)
// and 4 at a time otherwise; counts that are not a multiple of the width are
// finished on a zero-padded vector. Elsewhere they are plain loops over the
// scalar functions. The vector variants agree with the scalar functions to a few
// units in the last place and keep their results at NaN, signed zeros and
// infinities. Never allocate.

namespace nam::vecmath
{

/** data[i] = tanhf (data[i]). */
void tanh (float* data, int count);

/** data[i] = 1 / (expf (-data[i]) + 1). */
void sigmoid (float* data, int count);

/** data[i] = (1 / (expf (-data[i]) + 1)) * data[i]. */
void silu (float* data, int count);

/** The same on `cols` runs of `rows` floats, run c starting at data + c * stride
    (some rows of each column of a column-major matrix). */
void tanh (float* data, int rows, int cols, long stride);
void sigmoid (float* data, int rows, int cols, long stride);
void silu (float* data, int rows, int cols, long stride);

/** True when the vector variants are built in (libmvec present). */
bool has_vector_variants();

} // namespace nam::vecmath

#if defined(ZELK_HAVE_LIBMVEC) && (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    #define ZELK_VECMATH_LIBMVEC 1
    #include <immintrin.h>

// glibc's vector ABI: "b" takes 4 floats in an SSE register and runs on any x86-64
// (the library picks its SSE4.1 code or falls back to the scalar function); "d"
// takes 8 floats in an AVX register and may only be called on an AVX2 processor.
extern "C"
{
    __m128 _ZGVbN4v_tanhf (__m128);
    __m128 _ZGVbN4v_expf (__m128);
    __attribute__ ((target ("avx2"))) __m256 _ZGVdN8v_tanhf (__m256);
    __attribute__ ((target ("avx2"))) __m256 _ZGVdN8v_expf (__m256);
}

namespace nam::vecmath::wide
{

// One AVX vector of the functions above, for kernels that activate values while
// they are still in registers. The same operations in the same order as the array
// forms, so both give the same floats. AVX2 processors only.

__attribute__ ((target ("avx2,fma"), always_inline)) inline __m256 tanh (__m256 x)
{
    return _ZGVdN8v_tanhf (x);
}

__attribute__ ((target ("avx2,fma"), always_inline)) inline __m256 sigmoid (__m256 x)
{
    const __m256 one = _mm256_set1_ps (1.0f);
    const __m256 e = _ZGVdN8v_expf (_mm256_xor_ps (x, _mm256_set1_ps (-0.0f)));
    return _mm256_div_ps (one, _mm256_add_ps (e, one));
}

} // namespace nam::vecmath::wide
#endif
