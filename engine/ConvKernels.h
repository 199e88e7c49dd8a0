#pragma once

// Dense products of the convolution layers on AVX2/FMA, with weights packed once
// when they are loaded.

#include <Eigen/Dense>

#include <vector>

namespace nam::kernels
{

/** The weights of out = sum_k W_k * in_k (+ bias), for `taps` matrices W_k of
    rows x cols, packed for the wide kernels: tap by tap, input column by input
    column, the rows padded with zeros to a multiple of 8; then the bias, padded
    alike. Costs one copy of the weights (plus the padding).

    The kernels keep a tile of output frames x row vectors in registers: 8 frames
    of one vector, 4 of two, 4 of three or 3 of four (4 to 32 rows), taller
    outputs in 32-row slices; a single frame takes up to 96 rows at once. Per
    tap and input column they load one weight vector per row vector, broadcast
    one input float per frame and issue a fused multiply-add for each pair, so
    the weights are read once per tile, not once per frame. Rows past the last
    are never written. */
class PackedProduct;

/** What PackedProduct::run does with the sums of a tile before and after it stores
    them, so that a layer's mix-in, activation, head sum and residual need no pass
    of their own over the block. In this order:
      - side: adds side->W * side_input[t] (a one-tap product with the same rows,
        whose bias is ignored), inside the same sums;
      - addend: adds addend[t] (a column of rows floats); addend may be out;
      - activation: tanh of every row, or, for gated_tanh_sigmoid, out[t] gets the
        rows/2 values tanh(top half) * sigmoid(bottom half) (needs
        gates_in_kernel());
      - stores out[t];
      - sum: adds what was stored to sum[t].
    The activations give the floats of nam::vecmath's array forms. */
struct Epilogue
{
    enum class Activation
    {
        none,
        tanh,
        gated_tanh_sigmoid
    };

    const PackedProduct* side = nullptr;
    const float* side_input = nullptr;
    long side_stride = 0;
    const float* addend = nullptr;
    long addend_stride = 0;
    Activation activation = Activation::none;
    float* sum = nullptr;
    long sum_stride = 0;
};

class PackedProduct
{
public:
    /** Empty: run must not be called. */
    bool empty() const { return weights.empty(); }
    void clear();

    /** Allocates: loader thread only. taps must all have the same shape; bias is
        empty or has one value per row. */
    void pack (const std::vector<Eigen::MatrixXf>& taps, const Eigen::VectorXf& bias);
    void pack (const Eigen::MatrixXf& weight, const Eigen::VectorXf& bias);

    /** For t < frames:
            out[t] (+)= bias + sum_k W_k * input[t * in_stride + k * tap_step ...]
        where out[t] is the column at out + t * out_stride (rows floats) and the
        input column for tap k at frame t starts at input + t * in_stride + k * tap_step.
        accumulate adds to what out holds. Only on a processor with AVX2 and FMA
        (nam::cpu::wide_kernels_available()). Never allocates. */
    void run (const float* input, long in_stride, long tap_step, float* out, long out_stride, int frames,
              bool accumulate) const;

    /** The same with an epilogue (see Epilogue); Epilogue{} is run (..., false). */
    void run (const float* input, long in_stride, long tap_step, float* out, long out_stride, int frames,
              const Epilogue& epilogue) const;

    /** Whether run can take Epilogue::Activation::tanh and gated_tanh_sigmoid (the
        vector tanh and expf are built in), and for the latter whether the halves of
        this product's rows fill whole vectors of one slice at every frame count. */
    static bool activates_in_kernel();
    bool gates_in_kernel() const;

    int get_rows() const { return rows; }
    int get_cols() const { return cols; }
    int get_taps() const { return taps; }
    /** Floats held (for memory accounting). */
    size_t size() const { return weights.size() + bias.size(); }

private:
    std::vector<float> weights;
    std::vector<float> bias;
    int rows = 0;
    int cols = 0;
    int taps = 0;
    int padded_rows = 0;
};

/** sum_i a[i] * b[i] in any order, with AVX2/FMA; under the same conditions as
    PackedProduct::run. */
float dot (const float* a, const float* b, int n);

/** True when PackedProduct::run exists in this build and runs on this processor. */
bool packed_products_available();

} // namespace nam::kernels
