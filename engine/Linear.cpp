#include "engine/Linear.h"

#include "engine/Limits.h"
#include "engine/MemoryBudget.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cctype>
#include <complex>
#include <limits>
#include <stdexcept>

namespace nam
{

namespace linear
{

/** Per processed channel: the input block being filled, the spectra of the
    last num_partitions blocks, and the pending output of earlier blocks. */
struct ChannelFftState
{
    Eigen::VectorXf time_block;                // fft_size; the first block_size receive input
    std::vector<Eigen::VectorXcf> delay_line;  // num_partitions spectra of fft_size bins
    Eigen::VectorXf accumulator;               // history_size
    int block_fill = 0;
    int delay_position = 0;
};

struct PartitionedFftState
{
    Eigen::FFT<float> transform;  // full spectra, scaled inverse
    int block_size = 0;           // B
    int fft_size = 0;             // N = 2B
    int head_length = 0;          // min(B, L) taps done in the time domain
    int num_partitions = 0;       // P
    int history_size = 0;         // H = 4B
    int64_t frame_counter = 0;
    std::vector<Eigen::VectorXcf> partition_spectra;
    std::vector<ChannelFftState> channels;
    Eigen::VectorXcf scratch_spectrum;
    Eigen::VectorXf scratch_time;
};

LinearImplementation parse_linear_implementation (const std::string& text)
{
    std::string lower = text;
    for (auto& ch : lower)
        ch = static_cast<char> (std::tolower (static_cast<unsigned char> (ch)));

    if (lower == "auto")
        return LinearImplementation::automatic;
    if (lower == "direct" || lower == "legacy" || lower == "old")
        return LinearImplementation::direct;
    if (lower == "fft" || lower == "partitioned_fft" || lower == "partitioned-fft")
        return LinearImplementation::partitioned_fft;
    throw std::runtime_error ("Unsupported Linear implementation: " + text);
}

namespace
{
// A required key: a value that is not an object gets the JSON library's own
// lookup error; a missing key is named.
const json& required (const json& config, const char* key)
{
    if (! config.is_object())
        return config[key];
    const auto it = config.find (key);
    if (it == config.end())
        throw std::runtime_error (std::string ("Linear config is missing ") + key + ".");
    return *it;
}

// A count read as an int the way the JSON library reads it (a fraction is cut
// off, booleans read as 1 and 0), refusing values an int cannot hold instead
// of letting them wrap.
int read_int (const json& value, const char* key)
{
    if (value.is_number())
    {
        const double as_double = value.get<double>();
        if (! (as_double > static_cast<double> (std::numeric_limits<int>::min()) - 1.0
               && as_double < static_cast<double> (std::numeric_limits<int>::max()) + 1.0))
            throw std::runtime_error (std::string ("Linear config value ") + key + " is out of range");
        if (value.is_number_integer() && (value.get<int64_t>() < std::numeric_limits<int>::min()
                                          || value.get<int64_t>() > std::numeric_limits<int>::max()))
            throw std::runtime_error (std::string ("Linear config value ") + key + " is out of range");
    }
    return value.get<int>();  // type error 302 for anything but a number or a boolean
}

int optional_int (const json& config, const char* key, int fallback)
{
    const auto it = config.find (key);
    return it == config.end() ? fallback : read_int (*it, key);
}

// Input history of all channels together: room for four channels of the
// longest history one channel may have.
constexpr int64_t max_total_history = 4 * limits::max_history_frames;

bool uses_fft (LinearImplementation implementation, int receptive_field)
{
    return implementation == LinearImplementation::partitioned_fft
           || (implementation == LinearImplementation::automatic && receptive_field > 256);
}

// What the model holds once sized: the input history (it grows to the power of
// two at or above 32 x block + receptive field), the taps in their three
// orders, the output scratch and, on the FFT path, the partition spectra, each
// channel's state and the transform's own tables, with room for the old state
// while set_max_buffer_size builds the new one.
memory::Footprint footprint (int in_channels, int out_channels, int L, LinearImplementation implementation)
{
    memory::Footprint f { memory::multiply (in_channels, memory::multiply (32, L)),
                          memory::add (memory::multiply (in_channels, 64), out_channels) };
    f += memory::weights (L);
    f.fixed = memory::add (f.fixed, memory::multiply (2, L));
    if (uses_fft (implementation, L))
    {
        const int64_t B = L <= 2048 ? 256 : (L <= 8192 ? 512 : 1024);
        const int64_t N = 2 * B;
        const int64_t P = L > B ? (L - B + B - 1) / B : 0;
        const int64_t spectra = memory::multiply (2 * N, P);
        const int64_t channels = std::min (in_channels, out_channels);
        int64_t state = memory::add (spectra, memory::multiply (channels, memory::add (spectra, N + 4 * B)));
        state = memory::add (state, 16 * N);
        f.fixed = memory::add (f.fixed, memory::multiply (2, state));
    }
    return f;
}

// Checks what the weights and the limits decide before nam::Buffer allocates
// the history, so that a small file cannot claim a huge model.
int checked_receptive_field (int in_channels, int out_channels, int receptive_field, bool bias, size_t weight_count,
                             LinearImplementation implementation)
{
    if (in_channels <= 0 || out_channels <= 0)
        throw std::runtime_error ("Channel counts must be positive");
    for (const int count : { in_channels, out_channels })
        if (count > limits::max_channels)
            throw std::runtime_error ("Linear model channel count " + std::to_string (count) + " is above the limit of "
                                      + std::to_string (limits::max_channels));

    // A receptive field nam::Buffer cannot hold fails there, with its own error.
    const bool holdable = receptive_field >= 0 && int64_t { 32 } * receptive_field <= limits::max_history_frames;
    if (! holdable)
        return receptive_field;

    const int64_t expected = int64_t { receptive_field } + (bias ? 1 : 0);
    if (static_cast<int64_t> (weight_count) != expected)
        throw std::runtime_error ("Params vector does not match expected size based on architecture parameters");

    // Each input channel keeps its own history, so many channels would
    // multiply a long filter's memory far beyond the file's size.
    const int64_t total = int64_t { 32 } * receptive_field * in_channels;
    if (total > max_total_history)
        throw std::runtime_error ("Linear model needs " + std::to_string (total)
                                  + " samples of input history across its channels, above the limit of "
                                  + std::to_string (max_total_history));

    memory::reserve (footprint (in_channels, out_channels, receptive_field, implementation), "Linear model");
    return receptive_field;
}

float dot (const float* a, const float* b, int n)
{
    if (n <= 0)
        return 0.0f;
    return Eigen::Map<const Eigen::VectorXf> (a, n).dot (Eigen::Map<const Eigen::VectorXf> (b, n));
}

const ConfigParserRegistrar linear_registrar ("Linear", parse_linear_config);
} // namespace

std::unique_ptr<ModelConfig> parse_linear_config (const json& config, double /*expected_sample_rate*/)
{
    auto result = std::make_unique<LinearConfig>();
    result->receptive_field = read_int (required (config, "receptive_field"), "receptive_field");
    result->bias = required (config, "bias").get<bool>();
    result->in_channels = optional_int (config, "in_channels", 1);
    result->out_channels = optional_int (config, "out_channels", 1);
    const auto implementation = config.find ("implementation");
    if (implementation != config.end())
        result->implementation = parse_linear_implementation (implementation->get<std::string>());
    return result;
}

std::unique_ptr<DSP> LinearConfig::create (std::vector<float> weights, double expected_sample_rate)
{
    return std::make_unique<Linear> (in_channels, out_channels, receptive_field, bias, weights, expected_sample_rate,
                                     implementation);
}

} // namespace linear

using linear::LinearImplementation;

Linear::Linear (int in_channels_, int out_channels_, int receptive_field_, bool bias_, const std::vector<float>& weights_,
                double expected_sample_rate_, LinearImplementation implementation)
    : Buffer (in_channels_, out_channels_,
              linear::checked_receptive_field (in_channels_, out_channels_, receptive_field_, bias_, weights_.size(),
                                               implementation),
              expected_sample_rate_),
      requested_implementation (implementation)
{
    const int L = receptive_field_;
    weights.assign (weights_.begin(), weights_.begin() + L);
    reversed_weights.assign (weights.rbegin(), weights.rend());
    bias = bias_ ? weights_[static_cast<size_t> (L)] : 0.0f;
    memory_footprint = linear::footprint (in_channels_, out_channels_, L, implementation);
    select_implementation();
}

Linear::~Linear() = default;

int Linear::get_fft_block_size() const { return fft ? fft->block_size : 0; }
int Linear::get_fft_head_length() const { return fft ? fft->head_length : 0; }
int Linear::get_fft_num_partitions() const { return fft ? fft->num_partitions : 0; }

void Linear::clear_state()
{
    Buffer::clear_state();
    if (fft == nullptr)
        return;
    fft->frame_counter = 0;
    for (auto& channel : fft->channels)
    {
        channel.time_block.setZero();
        for (auto& spectrum : channel.delay_line)
            spectrum.setZero();
        channel.accumulator.setZero();
        channel.block_fill = 0;
        channel.delay_position = 0;
    }
}

void Linear::set_max_buffer_size (int size)
{
    check_memory_for_block (size);
    DSP::set_max_buffer_size (size);
    reserve_history (size);
    select_implementation();
}

void Linear::reserve_history (int block_size)
{
    // Grow the history now, as update_buffers would on the first block of this
    // size, so that process never allocates. Unlike a growth there, the recent
    // input is kept: it moves to the start, as a rewind would move it.
    const int64_t need = int64_t { 32 } * std::max (block_size, 0) + receptive_field;
    bool grew = false;
    for (auto& history : input_buffers)
    {
        if (static_cast<int64_t> (history.size()) >= need)
            continue;
        int64_t length = 2;
        while (length < need)
            length *= 2;
        std::vector<float> grown (static_cast<size_t> (length), 0.0f);
        std::copy (history.begin() + (input_buffer_offset - receptive_field), history.begin() + input_buffer_offset,
                   grown.begin());
        history.swap (grown);
        grew = true;
    }
    if (grew)
        input_buffer_offset = receptive_field;

    for (auto& out : output_buffers)
        out.reserve (static_cast<size_t> (std::max (block_size, 0)));
}

void Linear::select_implementation()
{
    switch (requested_implementation)
    {
        case LinearImplementation::direct:
            active_implementation = LinearImplementation::direct;
            break;
        case LinearImplementation::partitioned_fft:
            active_implementation = LinearImplementation::partitioned_fft;
            break;
        case LinearImplementation::automatic:
        default:
            active_implementation = receptive_field <= 256 ? LinearImplementation::direct
                                                           : LinearImplementation::partitioned_fft;
            break;
    }

    if (active_implementation == LinearImplementation::partitioned_fft)
        setup_partitioned_fft();
    else
        fft.reset();
}

void Linear::setup_partitioned_fft()
{
    auto state = std::make_unique<linear::PartitionedFftState>();
    const int L = receptive_field;
    const int B = L <= 2048 ? 256 : (L <= 8192 ? 512 : 1024);
    const int N = 2 * B;
    const int H = 4 * B;
    const int head = std::min (B, L);
    const int P = L > head ? (L - head + B - 1) / B : 0;

    state->block_size = B;
    state->fft_size = N;
    state->history_size = H;
    state->head_length = head;
    state->num_partitions = P;
    state->frame_counter = 0;

    head_weights.resize (static_cast<size_t> (head));
    for (int l = 0; l < head; ++l)
        head_weights[static_cast<size_t> (l)] = weights[static_cast<size_t> (head - 1 - l)];

    Eigen::VectorXf padded (N);
    state->partition_spectra.resize (static_cast<size_t> (P));
    for (int i = 0; i < P; ++i)
    {
        padded.setZero();
        const int first = head + i * B;
        const int count = std::min (B, L - first);
        for (int k = 0; k < count; ++k)
            padded[k] = weights[static_cast<size_t> (first + k)];
        auto& spectrum = state->partition_spectra[static_cast<size_t> (i)];
        spectrum.resize (N);
        state->transform.fwd (spectrum.data(), padded.data(), N);
    }

    const int processed = std::min (in_channels, out_channels);
    state->channels.resize (static_cast<size_t> (processed));
    for (auto& channel : state->channels)
    {
        channel.time_block = Eigen::VectorXf::Zero (N);
        channel.block_fill = 0;
        channel.delay_line.assign (static_cast<size_t> (P), Eigen::VectorXcf::Zero (N));
        channel.delay_position = 0;
        channel.accumulator = Eigen::VectorXf::Zero (H);
    }
    state->scratch_spectrum = Eigen::VectorXcf::Zero (N);
    state->scratch_time = Eigen::VectorXf::Zero (N);

    // Run the transform once each way so its tables and working memory for
    // size N exist before audio arrives.
    if (P >= 1)
    {
        padded.setZero();
        state->transform.fwd (state->scratch_spectrum.data(), padded.data(), N);
        state->transform.inv (state->scratch_time.data(), state->scratch_spectrum.data(), N);
        state->scratch_spectrum.setZero();
        state->scratch_time.setZero();
    }

    fft = std::move (state);
}

void Linear::process (float** input, float** output, int num_frames)
{
    update_buffers (input, num_frames);
    if (active_implementation == LinearImplementation::partitioned_fft && fft)
        process_partitioned_fft (output, num_frames);
    else
        process_direct (output, num_frames);
    advance_input_buffer (num_frames);
}

void Linear::process_direct (float** output, int num_frames)
{
    const int L = receptive_field;
    const int processed = std::min (in_channels, out_channels);
    for (int c = 0; c < processed; ++c)
    {
        // The L samples ending at frame t start at first + t.
        const float* first = input_buffers[static_cast<size_t> (c)].data() + input_buffer_offset - L + 1;
        for (int t = 0; t < num_frames; ++t)
            output[c][t] = linear::dot (reversed_weights.data(), first + t, L) + bias;
    }
    for (int c = processed; c < out_channels; ++c)
        std::fill (output[c], output[c] + num_frames, 0.0f);
}

void Linear::process_partitioned_fft (float** output, int num_frames)
{
    auto& state = *fft;
    const int head = state.head_length;
    const int processed = std::min (in_channels, out_channels);
    const bool has_partitions = state.num_partitions >= 1;

    for (int t = 0; t < num_frames; ++t)
    {
        const auto slot = static_cast<Eigen::Index> (state.frame_counter % state.history_size);
        for (int c = 0; c < processed; ++c)
        {
            auto& channel = state.channels[static_cast<size_t> (c)];
            const float pending = channel.accumulator[slot];
            channel.accumulator[slot] = 0.0f;

            const float* history = input_buffers[static_cast<size_t> (c)].data() + input_buffer_offset + t;
            output[c][t] = (linear::dot (head_weights.data(), history - head + 1, head) + bias) + pending;

            if (has_partitions)
            {
                channel.time_block[channel.block_fill++] = *history;
                if (channel.block_fill == state.block_size)
                    process_fft_block (c);
            }
        }
        for (int c = processed; c < out_channels; ++c)
            output[c][t] = 0.0f;
        ++state.frame_counter;
    }
}

void Linear::process_fft_block (int c)
{
    auto& state = *fft;
    auto& channel = state.channels[static_cast<size_t> (c)];
    const int B = state.block_size;
    const int N = state.fft_size;
    const int P = state.num_partitions;

    state.transform.fwd (channel.delay_line[static_cast<size_t> (channel.delay_position)].data(),
                         channel.time_block.data(), N);

    // Partition i meets the spectrum of the block i blocks back.
    state.scratch_spectrum.setZero();
    for (int i = 0; i < P; ++i)
    {
        int j = channel.delay_position - i;
        if (j < 0)
            j += P;
        state.scratch_spectrum.array() += channel.delay_line[static_cast<size_t> (j)].array()
                                          * state.partition_spectra[static_cast<size_t> (i)].array();
    }
    state.transform.inv (state.scratch_time.data(), state.scratch_spectrum.data(), N);

    // The block's contributions start with the frame after the one that completed it.
    const int64_t base = state.frame_counter + state.head_length - B + 1;
    for (int k = 0; k <= N - 2; ++k)
        channel.accumulator[static_cast<Eigen::Index> ((base + k) % state.history_size)] += state.scratch_time[k];

    channel.time_block.head (B).setZero();
    channel.block_fill = 0;
    if (++channel.delay_position == P)
        channel.delay_position = 0;
}

} // namespace nam
