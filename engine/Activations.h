#pragma once

// Element-wise activation functions of the neural layers. Every activation
// works in place on float data, allocates nothing and keeps no state, so one
// object may serve any number of layers on any number of threads at once.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nam::activations
{

using json = nlohmann::json;

/** Which function an activation computes; the values are stable. */
enum class ActivationType : int
{
    Tanh = 0,
    Hardtanh = 1,
    Fasttanh = 2,
    ReLU = 3,
    LeakyReLU = 4,
    PReLU = 5,
    Sigmoid = 6,
    SiLU = 7,
    Hardswish = 8,
    LeakyHardtanh = 9,
    Softsign = 10
};

/** All rows of a run of adjacent columns of a column-major matrix (what leftCols/middleCols give). */
using ColumnBlock = Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true>;
/** Any block of a matrix (what block/topLeftCorner give). */
using GeneralBlock = Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, false>;

class Activation
{
public:
    virtual ~Activation() = default;

    /** Replaces each of the count floats at data by the function's value there; count <= 0 does
        nothing. Any thread; never allocates. */
    virtual void apply (float* data, int count) = 0;

    /** The block forms treat the view as rows * cols consecutive floats, so they suit whole
        matrices and all rows of a run of columns; a general block that covers only some rows
        is done column by column and leaves the other rows alone. */
    virtual void apply_matrix (ColumnBlock block);
    virtual void apply_matrix (GeneralBlock block);
    virtual void apply_matrix (Eigen::MatrixXf& matrix);
};

class ActivationTanh : public Activation
{
public:
    void apply (float* data, int count) override;
    /** Some rows of each column: one vectorised pass over the columns. */
    void apply_matrix (GeneralBlock block) override;
    using Activation::apply_matrix;
};

/** min(1, max(-1, x)); NaN stays NaN. */
class ActivationHardTanh : public Activation
{
public:
    void apply (float* data, int count) override;
};

/** A rational approximation of tanh; odd, tends to about 1.00808 and is not clamped. */
class ActivationFastTanh : public Activation
{
public:
    void apply (float* data, int count) override;
    static float value (float x);
};

/** x if x > 0, else 0 (NaN becomes 0). */
class ActivationReLU : public Activation
{
public:
    void apply (float* data, int count) override;
};

class ActivationLeakyReLU : public Activation
{
public:
    explicit ActivationLeakyReLU (float negative_slope);
    void apply (float* data, int count) override;

    float negative_slope;
};

/** x if x > 0, else x times a slope chosen by position. */
class ActivationPReLU : public Activation
{
public:
    explicit ActivationPReLU (float slope);
    /** Throws std::invalid_argument when slopes is empty. */
    explicit ActivationPReLU (std::vector<float> slopes);

    /** Element i uses negative_slopes[i mod n]. */
    void apply (float* data, int count) override;
    /** Row r uses negative_slopes[r mod n]: one slope per row when n equals the row count,
        one slope for all when n is 1. */
    void apply_matrix (Eigen::MatrixXf& matrix) override;
    using Activation::apply_matrix;

    std::vector<float> negative_slopes;
};

/** 1 / (expf(-x) + 1). */
class ActivationSigmoid : public Activation
{
public:
    void apply (float* data, int count) override;
    /** Some rows of each column: one vectorised pass over the columns. */
    void apply_matrix (GeneralBlock block) override;
    using Activation::apply_matrix;
    static float value (float x) { return 1.0f / (std::exp (-x) + 1.0f); }
};

/** sigmoid(x) * x. */
class ActivationSwish : public Activation
{
public:
    void apply (float* data, int count) override;
    /** Some rows of each column: one vectorised pass over the columns. */
    void apply_matrix (GeneralBlock block) override;
    using Activation::apply_matrix;
};

/** (clamp(x + 3, 0, 6) * x) * 0.16666667. */
class ActivationHardSwish : public Activation
{
public:
    void apply (float* data, int count) override;
};

/** Identity between min_val and max_val, lines of slope min_slope / max_slope outside. */
class ActivationLeakyHardTanh : public Activation
{
public:
    ActivationLeakyHardTanh (float min_val, float max_val, float min_slope, float max_slope);
    void apply (float* data, int count) override;

    float min_val;
    float max_val;
    float min_slope;
    float max_slope;
};

/** x / (abs(x) + 1). */
class ActivationSoftsign : public Activation
{
public:
    void apply (float* data, int count) override;
};

/** The description of one activation as a model file gives it. */
struct ActivationConfig
{
    ActivationConfig() = default;
    explicit ActivationConfig (ActivationType t) : type (t) {}

    ActivationType type = ActivationType::Tanh;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val;
    std::optional<float> max_val;
    std::optional<float> min_slope;
    std::optional<float> max_slope;
};

/** Reads a name ("ReLU") or an object ({"type": "LeakyReLU", "negative_slope": 0.2}).
    Throws std::runtime_error for unknown names, a missing "type", an empty PReLU
    "negative_slopes" or a value that is neither string nor object; the JSON
    library's type errors pass through. Loader thread. */
ActivationConfig parse_activation_config (const json& j);

/** The shared object for parameterless descriptions, a new one otherwise; an empty
    pointer for a type outside the known ones. Loader thread. */
std::shared_ptr<Activation> get_activation (const ActivationConfig& config);

/** A shared pointer to a global object that never deletes it. */
template <typename T>
std::shared_ptr<Activation> make_singleton_ptr (T& object)
{
    return std::shared_ptr<Activation> (&object, [] (Activation*) {});
}

extern ActivationTanh tanh_singleton;
extern ActivationHardTanh hardtanh_singleton;
extern ActivationFastTanh fasttanh_singleton;
extern ActivationReLU relu_singleton;
extern ActivationLeakyReLU leaky_relu_singleton;
extern ActivationPReLU prelu_singleton;
extern ActivationSigmoid sigmoid_singleton;
extern ActivationSwish silu_singleton;
extern ActivationHardSwish hardswish_singleton;
extern ActivationLeakyHardTanh leaky_hardtanh_singleton;
extern ActivationSoftsign softsign_singleton;

/** Registry name to shared global object; filled during static initialisation, read-only after. */
extern const std::unordered_map<std::string, std::shared_ptr<Activation>> activation_registry;

} // namespace nam::activations
