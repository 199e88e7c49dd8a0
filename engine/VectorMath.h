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
