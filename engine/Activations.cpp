/*
 * Implements element-wise activation functions over float arrays and Eigen blocks, together with
 * named shared default instances and the reading of JSON activation configs.
 * parse_activation_config turns a name or an object into an ActivationConfig, reading only the
 * parameters its type takes. get_activation then returns the shared registry instance for
 * parameterless types, or builds a new instance when parameters are set. Each apply_matrix
 * overload reduces a block to calls of the per-element apply: one call when the floats are back to
 * back, otherwise one call per column.
 */
#include "engine/Activations.h"

#include "engine/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nam::activations
{

void Activation::apply_matrix (ColumnBlock block)
{
    // Treats the block's rows x cols floats as one contiguous run in a single call.
    apply (block.data(), static_cast<int> (block.rows() * block.cols()));
}

void Activation::apply_matrix (GeneralBlock block)
{
    // Equal stride and row count mean the columns are back to back. A 4 x 3 block with stride 4 is
    // therefore 12 contiguous floats, while stride 8 is done column by column.
    if (block.outerStride() == block.rows())
    {
        apply (block.data(), static_cast<int> (block.rows() * block.cols()));
        return;
    }
    // Only some rows of each column: the columns are not back to back, so each
    // is done on its own rather than touching the rows between them.
    for (Eigen::Index c = 0; c < block.cols(); ++c)
        apply (block.data() + c * block.outerStride(), static_cast<int> (block.rows()));
}

void Activation::apply_matrix (Eigen::MatrixXf& matrix)
{
    apply (matrix.data(), static_cast<int> (matrix.rows() * matrix.cols()));
}

// The loops below keep one independent expression per element so the compiler
// can run them several floats at a time. Comparisons are written so that a NaN
// falls through to the identity branch and stays NaN.

void ActivationTanh::apply (float* data, int count)
{
    vecmath::tanh (data, count);
}

void ActivationTanh::apply_matrix (GeneralBlock block)
{
    // The stride is passed through, so vecmath walks the gaps between columns itself rather than
    // looping here.
    vecmath::tanh (block.data(), (int) block.rows(), (int) block.cols(), (long) block.outerStride());
}

void ActivationHardTanh::apply (float* data, int count)
{
    for (int i = 0; i < count; ++i)
    {
        const float x = data[i];
        data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    }
}

float ActivationFastTanh::value (float x)
{
    const float a = std::fabs (x);
    const float s = x * x;
    // The approximation is odd, because the numerator carries a factor x and the denominator is
    // made non-negative. At x = 0 it gives 0 / 2.4450665 = 0, and for large |x| the ratio tends to
    // 0.82122666 / 0.8146427, about 1.0081, with the sign of x.
    const float numerator = ((0.82122666f * a + 0.89322984f) * s + (2.4555075f * a + 2.4555075f)) * x;
    const float denominator = std::fabs (0.8146427f * x * a + x) * (s + 2.4450665f) + 2.4450665f;
    const float result = numerator / denominator;
    // Above about 1e13 both terms overflow and the quotient is inf / inf; the
    // function has long since reached its limit there.
    if (std::isnan (result) && ! std::isnan (x))
        return std::copysign (0.82122666f / 0.8146427f, x);
    return result;
}

void ActivationFastTanh::apply (float* data, int count)
{
    for (int i = 0; i < count; ++i)
        data[i] = value (data[i]);
}

void ActivationReLU::apply (float* data, int count)
{
    for (int i = 0; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

ActivationLeakyReLU::ActivationLeakyReLU (float slope) : negative_slope (slope) {}

void ActivationLeakyReLU::apply (float* data, int count)
{
    const float slope = negative_slope;
    for (int i = 0; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : data[i] * slope;
}

// A single slope is a one-element list, so apply uses it for every element.
ActivationPReLU::ActivationPReLU (float slope) : negative_slopes { slope } {}

ActivationPReLU::ActivationPReLU (std::vector<float> slopes) : negative_slopes (std::move (slopes))
{
    // With no slopes, the run length in apply would be 0 and its loop would never advance, and the
    // row lookup in apply_matrix would divide by zero.
    if (negative_slopes.empty())
        throw std::invalid_argument ("PReLU needs at least one negative slope");
}

void ActivationPReLU::apply (float* data, int count)
{
    const int n = static_cast<int> (negative_slopes.size());
    const float* slopes = negative_slopes.data();
    // Slopes cycle over the flat index: with 3 slopes and 7 elements the runs are 3, 3 and 1, so
    // element 6 uses slope 0.
    for (int start = 0; start < count; start += n)
    {
        const int run = std::min (n, count - start);
        float* d = data + start;
        for (int k = 0; k < run; ++k)
            d[k] = d[k] > 0.0f ? d[k] : d[k] * slopes[k];
    }
}

void ActivationPReLU::apply_matrix (Eigen::MatrixXf& matrix)
{
    const int n = static_cast<int> (negative_slopes.size());
    const Eigen::Index rows = matrix.rows();
    for (Eigen::Index c = 0; c < matrix.cols(); ++c)
    {
        float* column = matrix.data() + c * rows;
        for (Eigen::Index r = 0; r < rows; ++r)
        {
            // Here the slope follows the row rather than the flat index. With 3 slopes and 5 rows,
            // rows 3 and 4 use slopes 0 and 1 in every column.
            const float slope = negative_slopes[static_cast<size_t> (r % n)];
            column[r] = column[r] > 0.0f ? column[r] : column[r] * slope;
        }
    }
}

void ActivationSigmoid::apply (float* data, int count)
{
    vecmath::sigmoid (data, count);
}

void ActivationSwish::apply (float* data, int count)
{
    vecmath::silu (data, count);
}

void ActivationSigmoid::apply_matrix (GeneralBlock block)
{
    vecmath::sigmoid (block.data(), (int) block.rows(), (int) block.cols(), (long) block.outerStride());
}

void ActivationSwish::apply_matrix (GeneralBlock block)
{
    vecmath::silu (block.data(), (int) block.rows(), (int) block.cols(), (long) block.outerStride());
}

void ActivationHardSwish::apply (float* data, int count)
{
    for (int i = 0; i < count; ++i)
    {
        const float x = data[i];
        const float shifted = x + 3.0f;
        const float clamped = shifted < 0.0f ? 0.0f : (shifted > 6.0f ? 6.0f : shifted);
        // This is x * clamp(x + 3, 0, 6) / 6: x = -4 gives 0, x = 1 gives 4/6, and any x >= 3
        // gives x.
        data[i] = (clamped * x) * 0.16666667f;
    }
}

ActivationLeakyHardTanh::ActivationLeakyHardTanh (float min_v, float max_v, float min_s, float max_s)
    : min_val (min_v), max_val (max_v), min_slope (min_s), max_slope (max_s)
{
}

void ActivationLeakyHardTanh::apply (float* data, int count)
{
    const float lo = min_val, hi = max_val, lo_slope = min_slope, hi_slope = max_slope;
    for (int i = 0; i < count; ++i)
    {
        const float x = data[i];
        // Beyond each bound the line continues with the small slope: with lo = -1 and slope 0.01,
        // x = -3 gives -2 * 0.01 - 1 = -1.02.
        data[i] = x < lo ? (x - lo) * lo_slope + lo : (x > hi ? (x - hi) * hi_slope + hi : x);
    }
}

void ActivationSoftsign::apply (float* data, int count)
{
    // The result stays strictly inside (-1, 1) for finite input: 3 gives 0.75.
    for (int i = 0; i < count; ++i)
        data[i] = data[i] / (std::fabs (data[i]) + 1.0f);
}

// These hold the default parameters and back the registry's shared pointers; they live for the
// whole program.
ActivationTanh tanh_singleton;
ActivationHardTanh hardtanh_singleton;
ActivationFastTanh fasttanh_singleton;
ActivationReLU relu_singleton;
ActivationLeakyReLU leaky_relu_singleton (0.01f);
ActivationPReLU prelu_singleton (0.01f);
ActivationSigmoid sigmoid_singleton;
ActivationSwish silu_singleton;
ActivationHardSwish hardswish_singleton;
ActivationLeakyHardTanh leaky_hardtanh_singleton (-1.0f, 1.0f, 0.01f, 0.01f);
ActivationSoftsign softsign_singleton;

// Defined after the objects above, so they exist when it is filled.
const std::unordered_map<std::string, std::shared_ptr<Activation>> activation_registry {
    { "Tanh", make_singleton_ptr (tanh_singleton) },
    { "Hardtanh", make_singleton_ptr (hardtanh_singleton) },
    { "Fasttanh", make_singleton_ptr (fasttanh_singleton) },
    { "ReLU", make_singleton_ptr (relu_singleton) },
    { "LeakyReLU", make_singleton_ptr (leaky_relu_singleton) },
    { "Sigmoid", make_singleton_ptr (sigmoid_singleton) },
    { "SiLU", make_singleton_ptr (silu_singleton) },
    { "Hardswish", make_singleton_ptr (hardswish_singleton) },
    { "LeakyHardtanh", make_singleton_ptr (leaky_hardtanh_singleton) },
    { "PReLU", make_singleton_ptr (prelu_singleton) },
    { "Softsign", make_singleton_ptr (softsign_singleton) },
};

namespace
{

// Lookup is case-sensitive. Both spellings of the leaky hard tanh name map to one type, but the
// registry holds only "LeakyHardtanh".
ActivationType type_by_name (const std::string& name)
{
    static const std::unordered_map<std::string, ActivationType> activation_type_by_name {
        { "Tanh", ActivationType::Tanh },
        { "Hardtanh", ActivationType::Hardtanh },
        { "Fasttanh", ActivationType::Fasttanh },
        { "ReLU", ActivationType::ReLU },
        { "LeakyReLU", ActivationType::LeakyReLU },
        { "PReLU", ActivationType::PReLU },
        { "Sigmoid", ActivationType::Sigmoid },
        { "SiLU", ActivationType::SiLU },
        { "Hardswish", ActivationType::Hardswish },
        { "LeakyHardtanh", ActivationType::LeakyHardtanh },
        { "LeakyHardTanh", ActivationType::LeakyHardtanh },
        { "Softsign", ActivationType::Softsign },
    };

    const auto found = activation_type_by_name.find (name);
    if (found == activation_type_by_name.end())
        throw std::runtime_error ("Unknown activation type: " + name);
    return found->second;
}

// get<double> refuses booleans with the library's own type error, where get<float> would
// quietly read them as 0 or 1.
float number_or (const json& j, const char* key, float fallback)
{
    // A missing key gives the fallback; a present key must hold a number.
    return j.contains (key) ? static_cast<float> (j[key].get<double>()) : fallback;
}

const std::shared_ptr<Activation>& shared (const char* name)
{
    // at() throws for a name missing from the registry; every name passed below is present.
    return activation_registry.at (name);
}

} // namespace

ActivationConfig parse_activation_config (const json& j)
{
    // The string form sets only the type, so get_activation later gives the default parameters.
    if (j.is_string())
        return ActivationConfig (type_by_name (j.get<std::string>()));

    if (! j.is_object())
        throw std::runtime_error ("Invalid activation config: expected string or object");

    if (! j.contains ("type"))
        throw std::runtime_error ("Activation config has no \"type\"");

    ActivationConfig config (type_by_name (j["type"].get<std::string>()));

    switch (config.type)
    {
        case ActivationType::PReLU:
            // When both keys are present, "negative_slope" wins and "negative_slopes" is ignored.
            if (j.contains ("negative_slope"))
            {
                config.negative_slope = number_or (j, "negative_slope", 0.01f);
            }
            else if (j.contains ("negative_slopes"))
            {
                const auto values = j["negative_slopes"].get<std::vector<double>>();
                if (values.empty())
                    throw std::runtime_error ("PReLU \"negative_slopes\" must not be empty");
                config.negative_slopes = std::vector<float> (values.begin(), values.end());
            }
            break;

        case ActivationType::LeakyReLU:
            // The slope is always set for the object form, even to its 0.01 default, so such a
            // config gets its own instance rather than the shared one.
            config.negative_slope = number_or (j, "negative_slope", 0.01f);
            break;

        case ActivationType::LeakyHardtanh:
            config.min_val = number_or (j, "min_val", -1.0f);
            config.max_val = number_or (j, "max_val", 1.0f);
            config.min_slope = number_or (j, "min_slope", 0.01f);
            config.max_slope = number_or (j, "max_slope", 0.01f);
            break;

        default:
            break;
    }

    return config;
}

std::shared_ptr<Activation> get_activation (const ActivationConfig& config)
{
    switch (config.type)
    {
        case ActivationType::Tanh: return shared ("Tanh");
        case ActivationType::Hardtanh: return shared ("Hardtanh");
        case ActivationType::Fasttanh: return shared ("Fasttanh");
        case ActivationType::ReLU: return shared ("ReLU");
        case ActivationType::Sigmoid: return shared ("Sigmoid");
        case ActivationType::SiLU: return shared ("SiLU");
        case ActivationType::Hardswish: return shared ("Hardswish");
        case ActivationType::Softsign: return shared ("Softsign");

        case ActivationType::LeakyReLU:
            // Only a config with no slope set, as from the string form, gets the shared 0.01
            // instance.
            if (config.negative_slope)
                return std::make_shared<ActivationLeakyReLU> (*config.negative_slope);
            return shared ("LeakyReLU");

        case ActivationType::PReLU:
            if (config.negative_slopes)
                return std::make_shared<ActivationPReLU> (*config.negative_slopes);
            // PReLU always gets a new instance, never the registry's; with no slope set it uses
            // 0.01.
            return std::make_shared<ActivationPReLU> (config.negative_slope.value_or (0.01f));

        case ActivationType::LeakyHardtanh:
            // Always a new instance; each missing bound or slope takes the same default as the
            // shared instance.
            return std::make_shared<ActivationLeakyHardTanh> (config.min_val.value_or (-1.0f),
                                                              config.max_val.value_or (1.0f),
                                                              config.min_slope.value_or (0.01f),
                                                              config.max_slope.value_or (0.01f));
    }
    // An ActivationType value not handled above yields an empty pointer.
    return {};
}

} // namespace nam::activations
