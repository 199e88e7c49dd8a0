/*
 * Builds and runs a stack of LSTM cells followed by a linear head, and parses the model's JSON
 * config. parse_lstm_config reads the sizes with range checks, and LSTMConfig::create hands them
 * to the LSTM constructor. The constructor validates the shape, the weight count and the memory
 * budget, then reads each cell's weights and then the head's from one cursor. process feeds each
 * frame through the cells in stack order, and the head maps the last hidden state to the outputs.
 * clear_state restores each cell's initial state.
 */
#include "engine/LSTM.h"

#include "engine/CpuFeatures.h"
#include "engine/Limits.h"
#include "engine/MemoryBudget.h"
#include "engine/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace nam::lstm
{

namespace
{

// Constructed during static initialisation with the name "LSTM" and the parser below.
const ConfigParserRegistrar registrar ("LSTM", parse_lstm_config);

// Non-negative 64-bit arithmetic that sticks at the maximum instead of wrapping,
// so an absurd shape compares as "more weights than any file has".
constexpr int64_t saturated = std::numeric_limits<int64_t>::max();

// Assumes both arguments are non-negative; add(saturated - 1, 5) gives saturated instead of
// wrapping.
int64_t add (int64_t a, int64_t b)
{
    return a > saturated - b ? saturated : a + b;
}

int64_t multiply (int64_t a, int64_t b)
{
    // A zero factor returns early, which also keeps the division below from dividing by zero;
    // multiply(4, 2^62) gives saturated because saturated / 2^62 is 1.
    if (a == 0 || b == 0)
        return 0;
    return a > saturated / b ? saturated : a * b;
}

// An int setting: a number with a fraction is truncated and a boolean reads as
// 0 or 1, as the JSON library's own conversion does; numbers outside the int
// range are refused instead of being wrapped or cast with undefined results.
int read_int (const json& config, const char* key, const int* fallback)
{
    if (! config.is_object())
        (void) config[key]; // the library's type error 305, naming the value's type

    const auto it = config.find (key);
    if (it == config.end())
    {
        if (fallback != nullptr)
            return *fallback;
        throw std::runtime_error (std::string ("LSTM config is missing \"") + key + "\"");
    }

    const json& value = *it;
    constexpr double lowest = static_cast<double> (std::numeric_limits<int>::min());
    constexpr double highest = static_cast<double> (std::numeric_limits<int>::max());
    bool in_range = true;
    // Each numeric kind is checked in its own type so the bound test cannot overflow; a float is
    // truncated first, so 3.9 passes as 3 and 3e10 fails.
    if (value.is_number_float())
    {
        const double v = std::trunc (value.get<double>());
        in_range = v >= lowest && v <= highest;
    }
    else if (value.is_number_unsigned())
    {
        in_range = value.get<uint64_t>() <= static_cast<uint64_t> (std::numeric_limits<int>::max());
    }
    else if (value.is_number_integer())
    {
        const int64_t v = value.get<int64_t>();
        in_range = v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
    }
    if (! in_range)
        throw std::runtime_error (std::string ("LSTM config \"") + key + "\" is out of range: " + value.dump());

    // Values that are not numbers skipped the checks above; the library's conversion reads
    // booleans and throws its own type error for anything else.
    return value.get<int>();
}

void require_not_negative (const char* name, int value)
{
    if (value < 0)
        throw std::runtime_error (std::string ("LSTM ") + name + " must not be negative (got " + std::to_string (value) + ")");
}

void require_channel_limit (const char* name, int value)
{
    if (value > limits::max_channels)
        throw std::runtime_error (std::string ("LSTM ") + name + " (" + std::to_string (value) + ") exceeds the limit of "
                                  + std::to_string (limits::max_channels) + " channels");
}

} // namespace

LSTMCell::LSTMCell (int input_size_, int hidden_size_, float*& weights)
    : input_size (input_size_), hidden_size (hidden_size_)
{
    const int H = hidden_size, I = input_size;
    w.resize (4 * H, I + H);
    b.resize (4 * H);
    // xh starts at zero and the initial hidden state is read into its last H entries, so the input
    // part of the restored state is zero.
    xh = Eigen::VectorXf::Zero (I + H);
    ifgo = Eigen::VectorXf::Zero (4 * H);
    c.resize (H);

    // Values are consumed as w, b, hidden, cell; for I = 1 and H = 2 that is 24 + 8 + 2 + 2 = 36,
    // matching weight_count.
    for (int r = 0; r < 4 * H; ++r)
        for (int col = 0; col < I + H; ++col)
            w (r, col) = *weights++;
    for (int r = 0; r < 4 * H; ++r)
        b (r) = *weights++;
    for (int j = 0; j < H; ++j)
        xh (I + j) = *weights++;
    for (int j = 0; j < H; ++j)
        c (j) = *weights++;
    initial_xh = xh;
    initial_c = c;
    tanh_c = Eigen::VectorXf::Zero (H);
    if (kernels::packed_products_available() && cpu::use_wide_kernels())
    {
        // Packed with the gates in the order i, f, o, g: one sigmoid pass over three of them.
        Eigen::MatrixXf ifog (4 * H, I + H);
        Eigen::VectorXf bias (4 * H);
        // Rows i and f stay on top, o (the last H rows of w) moves up, and g (rows 2H to 3H) goes
        // last.
        ifog << w.topRows (2 * H), w.bottomRows (H), w.middleRows (2 * H, H);
        bias << b.head (2 * H), b.tail (H), b.segment (2 * H, H);
        packed.pack (ifog, bias);
    }
}

void LSTMCell::clear_state()
{
    xh = initial_xh;
    c = initial_c;
    // ifgo and tanh_c are scratch; zeroing them means a cleared cell holds nothing from earlier
    // frames.
    ifgo.setZero();
    tanh_c.setZero();
}

void LSTM::clear_state()
{
    for (auto& cell : cells)
        cell.clear_state();
}

int64_t LSTMCell::weight_count (int64_t input_size_, int64_t hidden_size_)
{
    const int64_t gates = multiply (4, hidden_size_);
    // 4H(I + H) for w, plus 4H bias, H initial hidden and H initial cell values, which gives 6H.
    return add (multiply (gates, add (input_size_, hidden_size_)), multiply (6, hidden_size_));
}

void LSTMCell::process (const float* x)
{
    const int H = hidden_size, I = input_size;
    std::copy (x, x + I, xh.data());

    // The gates in place.
    float* gi = ifgo.data();
    float* gf = gi + H;
    float* gg;
    float* go;
    // The packed product writes the gates as i, f, o, g, so o follows f and g comes last; the
    // three sigmoid gates sit together and take one pass.
    if (! packed.empty())
    {
        packed.run (xh.data(), 0, 0, ifgo.data(), 0, 1, false);
        go = gf + H;
        gg = go + H;
        vecmath::sigmoid (gi, 3 * H);
    }
    else
    {
        // Without packing, the rows keep the file's order i, f, g, o, so sigmoid runs once over i
        // and f together and once over o.
        ifgo.noalias() = w * xh;
        ifgo += b;
        gg = gf + H;
        go = gg + H;
        vecmath::sigmoid (gi, 2 * H);
        vecmath::sigmoid (go, H);
    }
    vecmath::tanh (gg, H);
    float* cell = c.data();
    float* tc = tanh_c.data();
    // Per unit, c becomes i * g + f * c; tc takes a copy so the tanh below leaves c intact for the
    // next frame.
    for (int j = 0; j < H; ++j)
    {
        const float kept = gi[j] * gg[j];
        const float carried = gf[j] * cell[j];
        cell[j] = kept + carried;
        tc[j] = cell[j];
    }
    vecmath::tanh (tc, H);
    // Writing h into the tail of xh makes it the recurrent input of the next frame and the value
    // hidden() returns.
    float* h = xh.data() + I;
    for (int j = 0; j < H; ++j)
        h[j] = go[j] * tc[j];
}

int64_t LSTM::weight_count (int num_layers, int input_size, int hidden_size, int out_channels)
{
    // Negative sizes count as zero. For example, 2 layers, input 1, hidden 2 and one output give
    // 36 + 44 + 3 = 83.
    const int64_t H = std::max (hidden_size, 0);
    const int64_t head = multiply (std::max (out_channels, 0), add (H, 1));
    if (num_layers <= 0)
        return head;
    const int64_t first = LSTMCell::weight_count (std::max (input_size, 0), H);
    const int64_t further = multiply (num_layers - 1, LSTMCell::weight_count (H, H));
    return add (add (first, further), head);
}

LSTM::LSTM (int in_channels_, int out_channels_, int num_layers, int input_size, int hidden_size,
            std::vector<float> weights, double expected_sample_rate_)
    : DSP (in_channels_, out_channels_, expected_sample_rate_)
{
    require_channel_limit ("in_channels", in_channels);
    require_channel_limit ("out_channels", out_channels);
    require_not_negative ("input_size", input_size);
    require_not_negative ("hidden_size", hidden_size);
    if (in_channels != input_size)
        throw std::runtime_error ("LSTM in_channels (" + std::to_string (in_channels) + ") must equal input_size ("
                                  + std::to_string (input_size) + ")");
    if (num_layers > 0 && hidden_size == 0)
        throw std::runtime_error ("LSTM hidden_size must be at least 1 when there are layers");

    const int64_t needed = weight_count (num_layers, input_size, hidden_size, out_channels);
    // needed is never negative, so the unsigned cast is exact; a saturated count exceeds any list.
    if (static_cast<uint64_t> (needed) > weights.size())
        throw std::runtime_error ("LSTM needs " + std::to_string (needed) + " weights, the model has "
                                  + std::to_string (weights.size()));

    // Each cell holds its gate weights (twice: a packed copy for fast kernels), biases
    // and state; the head its weights; nothing depends on the block size.
    memory::Footprint footprint = memory::packed_weights (out_channels, hidden_size + int64_t { 1 });
    if (num_layers > 0)
    {
        const int64_t H = hidden_size;
        const auto cell = [H] (int64_t I) {
            return memory::packed_weights (4 * H, I + H) + memory::Footprint { 4 * H + 2 * (I + H) + 4 * H + 2 * H, 0 };
        };
        footprint += cell (input_size);
        const memory::Footprint further = cell (H);
        // Every layer after the first takes H inputs, so one further-cell footprint is multiplied
        // by num_layers - 1.
        footprint += memory::Footprint { multiply (num_layers - 1, further.fixed), 0 };
    }
    footprint.fixed = memory::add (footprint.fixed, memory::add (input_size, out_channels));
    memory::reserve (footprint, "LSTM");
    memory_footprint = footprint;

    // One cursor runs through the whole list: each cell constructor advances it past its own
    // values, and the head then reads from where the last cell stopped.
    float* cursor = weights.data();
    if (num_layers > 0)
    {
        cells.reserve (static_cast<size_t> (num_layers));
        for (int l = 0; l < num_layers; ++l)
        {
            throw_if_cancelled();
            // The first cell reads the model's input; each later cell reads the hidden state of
            // the one before it.
            cells.emplace_back (l == 0 ? input_size : hidden_size, hidden_size, cursor);
        }
    }

    head_weight.resize (out_channels, hidden_size);
    for (int k = 0; k < out_channels; ++k)
        for (int j = 0; j < hidden_size; ++j)
            head_weight (k, j) = *cursor++;
    head_bias.resize (out_channels);
    for (int k = 0; k < out_channels; ++k)
        head_bias (k) = *cursor++;

    input = Eigen::VectorXf::Zero (input_size);
    output = Eigen::VectorXf::Zero (out_channels);
    wide_head = out_channels == 1 && kernels::packed_products_available() && cpu::use_wide_kernels();
}

void LSTM::process_frame()
{
    if (cells.empty())
    {
        // With no cells, the first min(in, out) channels pass through and the rest are zero; 2
        // inputs and 3 outputs give in0, in1, 0.
        const int shared = std::min (in_channels, out_channels);
        for (int j = 0; j < out_channels; ++j)
            output (j) = j < shared ? input (j) : 0.0f;
        return;
    }

    // Cells run in stack order within the frame, so each one reads its predecessor's hidden state
    // from this same frame.
    cells.front().process (input.data());
    for (size_t l = 1; l < cells.size(); ++l)
        cells[l].process (cells[l - 1].hidden());

    const LSTMCell& last = cells.back();
    if (wide_head)
    {
        // With one output row, column-major head_weight stores that row contiguously, so its data
        // serves as the row in the dot product.
        output (0) = kernels::dot (head_weight.data(), last.hidden(), last.get_hidden_size()) + head_bias (0);
        return;
    }
    output.noalias() = head_weight * Eigen::Map<const Eigen::VectorXf> (last.hidden(), last.get_hidden_size());
    output += head_bias;
}

void LSTM::process (float** in, float** out, int num_frames)
{
    for (int t = 0; t < num_frames; ++t)
    {
        // Channels are gathered into input one frame at a time, and the frame's outputs are
        // scattered back, since each frame depends on the state left by the last.
        for (int j = 0; j < in_channels; ++j)
            input (j) = in[j][t];
        process_frame();
        for (int k = 0; k < out_channels; ++k)
            out[k][t] = output (k);
    }
}

int LSTM::warm_up_sample_count()
{
    // At 48000 Hz this gives 24000. A rate of 1 truncates to 0, and a NaN or non-positive rate
    // fails the test; all of these return 1.
    const double half = std::trunc (expected_sample_rate * 0.5);
    if (! (half > 0.0))
        return 1;
    return half >= static_cast<double> (std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : static_cast<int> (half);
}

std::unique_ptr<DSP> LSTMConfig::create (std::vector<float> weights, double expected_sample_rate)
{
    return std::make_unique<LSTM> (in_channels, out_channels, num_layers, input_size, hidden_size, std::move (weights),
                                   expected_sample_rate);
}

std::unique_ptr<ModelConfig> parse_lstm_config (const json& config, double /*expected_sample_rate*/)
{
    // This value stays alive for the calls below, which read it through a pointer as the fallback
    // for the channel counts.
    const int one = 1;
    auto result = std::make_unique<LSTMConfig>();
    result->num_layers = read_int (config, "num_layers", nullptr);
    result->input_size = read_int (config, "input_size", nullptr);
    result->hidden_size = read_int (config, "hidden_size", nullptr);
    result->in_channels = read_int (config, "in_channels", &one);
    result->out_channels = read_int (config, "out_channels", &one);
    return result;
}

} // namespace nam::lstm
