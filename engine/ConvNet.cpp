/*
 * Builds and runs a dilated convolution model from a JSON description and a flat weight list.
 * parse_convnet_config fills a ConvNetConfig, and its create passes everything to the ConvNet
 * constructor. There checked_receptive_field checks the shape, the exact weight count and the
 * memory budget while the Buffer base is being initialised; only then do the blocks and the head
 * read the weights through one shared cursor, in file order. process yields only silence until
 * set_max_buffer_size has sized the layers and the input history. After that, each block feeds the
 * next, the last block's output is placed in head_input at the history offset, and the head's
 * linear map gives the output.
 */
#include "engine/ConvNet.h"

#include "engine/Limits.h"
#include "engine/MemoryBudget.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nam::convnet
{

namespace
{
// Registers parse_convnet_config under the name "ConvNet" when the program's statics are
// initialised.
const ConfigParserRegistrar registrar ("ConvNet", parse_convnet_config);

// Shared by the count check and the constructor's cursor check, so both failures read the same.
const char* const weight_mismatch = "Didn't touch all the weights when initializing ConvNet";

// An integer setting. Numbers outside the int range are refused rather than
// converted; booleans read as 0 and 1 and other JSON types give the library's
// own type error.
int read_int (const json& value, const std::string& what)
{
    // Built only when needed, so each refusal names its setting, e.g. "ConvNet: 'channels' is out
    // of range".
    auto out_of_range = [&what]() { return std::runtime_error ("ConvNet: " + what + " is out of range"); };
    if (value.is_number_float())
    {
        const double x = value.get<double>();
        // Written as a negated range test, so NaN fails too; any value strictly between INT_MIN -
        // 1 and INT_MAX + 1 truncates into range.
        if (! (x > double (INT_MIN) - 1.0 && x < double (INT_MAX) + 1.0))
            throw out_of_range();
        // Truncates toward zero: 3.9 gives 3 and -2.5 gives -2.
        return static_cast<int> (x);
    }
    if (value.is_number_unsigned())
    {
        // Values above INT_MAX are refused here, before the narrowing get<int> below.
        if (value.get<uint64_t>() > static_cast<uint64_t> (INT_MAX))
            throw out_of_range();
    }
    else if (value.is_number_integer())
    {
        const int64_t x = value.get<int64_t>();
        if (x < INT_MIN || x > INT_MAX)
            throw out_of_range();
    }
    // Reached by integers already known to fit and by non-numbers, whose conversion the library
    // handles.
    return value.get<int>();
}

void require_at_least_one (const std::string& what, int value)
{
    if (value < 1)
        throw std::runtime_error ("ConvNet: " + what + " must be at least 1 (got " + std::to_string (value) + ")");
}

void require_channel_limit (const std::string& what, int value)
{
    if (value > limits::max_channels)
        throw std::runtime_error ("ConvNet: " + what + " (" + std::to_string (value) + ") exceeds the limit of "
                                  + std::to_string (limits::max_channels) + " channels");
}

// What the model holds once sized, for a shape that passed the checks below. The
// input history and head_input grow to the power of two at or above
// 32 x block + receptive field, which is below 64 x block + 32 x receptive field.
memory::Footprint footprint (int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                             bool batchnorm, int groups)
{
    // The largest dilation, the same value checked_receptive_field hands to Buffer.
    const int64_t receptive_field = *std::max_element (dilations.begin(), dilations.end());
    const int64_t history_rows = memory::add (in_channels, channels); // input history and head_input
    memory::Footprint f { memory::multiply (history_rows, memory::multiply (32, receptive_field)),
                          memory::multiply (history_rows, 64) };
    for (std::size_t i = 0; i < dilations.size(); ++i)
    {
        // Kernel 2 in every block; the first block reads the model's inputs and the rest read
        // channels.
        f += memory::conv1d (i == 0 ? in_channels : channels, channels, 2, dilations[i], groups);
        f.per_frame = memory::add (f.per_frame, channels); // the block's output
        // Six vectors of channels floats: the four temporaries BatchNorm's constructor reads plus
        // the scale and loc it keeps.
        if (batchnorm)
            f.fixed = memory::add (f.fixed, 6LL * channels);
    }
    // Room for out_channels rows of channels + 1 values, the weights plus the bias.
    f += memory::packed_weights (out_channels, (int64_t) channels + 1); // the head
    // The first block's input, the head's output and the output scratch.
    f.per_frame = memory::add (f.per_frame, memory::add (in_channels, 2LL * out_channels));
    return f;
}

// Checks the structure against the weight list before anything is allocated
// and returns the largest dilation (the input history's receptive field).
int checked_receptive_field (int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                             bool batchnorm, int groups, std::size_t weight_count)
{
    if (in_channels <= 0 || out_channels <= 0)
        throw std::runtime_error ("Channel counts must be positive");
    require_at_least_one ("'channels'", channels);
    require_at_least_one ("'groups'", groups);
    if (dilations.empty())
        throw std::runtime_error ("ConvNet: 'dilations' must not be empty");
    for (int d : dilations)
        require_at_least_one ("a dilation", d);
    require_channel_limit ("'in_channels'", in_channels);
    require_channel_limit ("'out_channels'", out_channels);
    require_channel_limit ("'channels'", channels);

    // Total look-back of the stack, one frame plus each dilation. It is kept in 64 bits so a long
    // list of large dilations cannot overflow before the limit test; e.g. dilations {1, 2, 4, 8}
    // reach 16.
    int64_t stack = 1;
    for (int d : dilations)
        stack += d;
    if (stack > limits::max_history_frames)
        throw std::runtime_error ("ConvNet: the dilations reach " + std::to_string (stack) + " frames back, past the limit of "
                                  + std::to_string (limits::max_history_frames));

    const int64_t c = channels;
    // The head: a channels x out_channels matrix plus out_channels biases.
    int64_t needed = c * out_channels + out_channels;
    for (std::size_t i = 0; i < dilations.size(); ++i)
    {
        const int in = i == 0 ? in_channels : channels;
        if (in % groups != 0)
            throw std::runtime_error ("in_channels (" + std::to_string (in) + ") must be divisible by numGroups ("
                                      + std::to_string (groups) + ")");
        if (channels % groups != 0)
            throw std::runtime_error ("out_channels (" + std::to_string (channels) + ") must be divisible by numGroups ("
                                      + std::to_string (groups) + ")");
        // Each block needs two taps of channels x (in / groups) weights, then either channels
        // convolution biases or batch normalisation's four per-channel vectors and one eps. E.g.
        // in 1, channels 16, out 1, dilations {1, 2}, no batchnorm, groups 1 needs 17 + (32 + 16)
        // + (512 + 16) = 593 weights.
        needed += 2 * c * (in / groups) + (batchnorm ? 4 * c + 1 : c);
    }
    // Too few and too many are both refused, so the constructor's cursor walk stays inside the
    // list.
    if (needed != static_cast<int64_t> (weight_count))
        throw std::runtime_error (weight_mismatch);

    // Reserves the budget last, once every cheaper check has passed.
    memory::reserve (footprint (in_channels, out_channels, channels, dilations, batchnorm, groups), "ConvNet");
    return *std::max_element (dilations.begin(), dilations.end());
}

// The input history length that Buffer::update_buffers settles on for blocks of num_frames.
std::size_t history_length (int num_frames, int receptive_field)
{
    // E.g. blocks of 64 frames with receptive field 4 need 2052 frames, rounded up to 4096.
    const int64_t need = int64_t { 32 } * num_frames + receptive_field;
    // Tested before the doubling loop, so length stays below twice the limit and the int64 cannot
    // overflow.
    if (need > limits::max_history_frames)
        throw std::runtime_error ("ConvNet: blocks of " + std::to_string (num_frames)
                                  + " frames need an input history longer than the limit of "
                                  + std::to_string (limits::max_history_frames) + " frames");
    // Starting at 2 makes 2 the shortest history, even when need is 1.
    int64_t length = 2;
    while (length < need)
        length *= 2;
    return static_cast<std::size_t> (length);
}
} // namespace

// Reads in the order checked_receptive_field counted, advancing the caller's cursor by 4 x
// channels + 1.
BatchNorm::BatchNorm (int channels, float*& weights)
{
    Eigen::VectorXf running_mean (channels), running_var (channels), weight (channels), bias (channels);
    for (int c = 0; c < channels; ++c)
        running_mean (c) = *weights++;
    for (int c = 0; c < channels; ++c)
        running_var (c) = *weights++;
    for (int c = 0; c < channels; ++c)
        weight (c) = *weights++;
    for (int c = 0; c < channels; ++c)
        bias (c) = *weights++;
    const float eps = *weights++;

    scale.resize (channels);
    loc.resize (channels);
    for (int c = 0; c < channels; ++c)
    {
        // Folds (x - mean) / sqrt(var + eps) x weight + bias into x x scale + loc. With weight 2,
        // var 3, eps 1, mean 0.5 and bias 1, this gives scale 1 and loc 0.5.
        scale (c) = weight (c) / std::sqrt (eps + running_var (c));
        loc (c) = bias (c) - running_mean (c) * scale (c);
    }
}

void BatchNorm::process (Eigen::MatrixXf& x, int start, int end) const
{
    auto cols = x.middleCols (start, end - start);
    // Each column is multiplied element by element by scale, so row c is scaled by scale(c).
    cols.array().colwise() *= scale.array();
    cols.array().colwise() += loc.array();
}

void ConvNetBlock::set_weights (int in_channels, int out_channels, int dilation, bool batchnorm_,
                                const activations::ActivationConfig& activation_config, int groups, float*& weights)
{
    has_batchnorm = batchnorm_;
    // With batch normalisation the convolution has no bias and the block's offset comes from loc,
    // matching the 4 x channels + 1 count, with no extra channels, in checked_receptive_field.
    conv.set_size_and_weights (in_channels, out_channels, 2, dilation, ! batchnorm_, groups, weights);
    // Must follow the convolution, which reads its weights from the same cursor first.
    if (has_batchnorm)
        batchnorm = BatchNorm (out_channels, weights);
    activation = activations::get_activation (activation_config);
    // Checked at load, so process calls activation with no null test.
    if (activation == nullptr)
        throw std::runtime_error ("ConvNet: unsupported activation type "
                                  + std::to_string (static_cast<int> (activation_config.type)));
}

void ConvNetBlock::set_max_buffer_size (int num_frames)
{
    conv.set_max_buffer_size (num_frames);
    // Sized to out_channels x num_frames, so process only writes columns that already exist.
    output.setZero (conv.get_out_channels(), num_frames);
}

void ConvNetBlock::process (const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames)
{
    conv.process (input, num_frames);
    // Batch normalisation and the activation then work in place on this copy, leaving conv.output
    // as the convolution wrote it.
    output.leftCols (num_frames) = conv.output.leftCols (num_frames);
    if (has_batchnorm)
        batchnorm.process (output, 0, num_frames);
    activation->apply_matrix (output.leftCols (num_frames));
}

ConvNetHead::ConvNetHead (int in_channels, int out_channels, float*& weights)
    : weight (out_channels, in_channels), bias (out_channels)
{
    // Row-major: weight(r, c) is output channel r's c-th value, and all rows come before any bias.
    for (int r = 0; r < out_channels; ++r)
        for (int c = 0; c < in_channels; ++c)
            weight (r, c) = *weights++;
    for (int r = 0; r < out_channels; ++r)
        bias (r) = *weights++;
}

void ConvNetHead::process (const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int start, int end) const
{
    const int n = end - start;
    // noalias skips Eigen's temporary, so input and output must be distinct matrices, as
    // head_input and head_output are.
    output.leftCols (n).noalias() = weight * input.middleCols (start, n);
    // Reads input from column start but writes output from column 0.
    output.leftCols (n).colwise() += bias;
}

ConvNet::ConvNet (int in_channels_, int out_channels_, int channels, const std::vector<int>& dilations, bool batchnorm,
                  const activations::ActivationConfig& activation, std::vector<float> weights,
                  double expected_sample_rate_, int groups)
    : Buffer (in_channels_, out_channels_,
              checked_receptive_field (in_channels_, out_channels_, channels, dilations, batchnorm, groups, weights.size()),
              expected_sample_rate_)
{
    // One cursor walks the whole list; each set_weights and the head advance it by exactly what
    // they read.
    float* cursor = weights.data();
    blocks.resize (dilations.size());
    for (std::size_t i = 0; i < dilations.size(); ++i)
    {
        // Lets a CancelScope on the loader thread stop a long build between blocks.
        throw_if_cancelled();
        blocks[i].set_weights (i == 0 ? in_channels_ : channels, channels, dilations[i], batchnorm, activation, groups, cursor);
    }
    head = ConvNetHead (channels, out_channels_, cursor);
    // A second check on the walk itself: the cursor must end exactly at the list's end.
    if (cursor != weights.data() + weights.size())
        throw std::runtime_error (weight_mismatch);

    // The same 1 + sum of dilations checked against the history limit; e.g. {1, 2, 4, 8} gives 16
    // warm-up frames.
    stack_receptive_field = 1;
    for (int d : dilations)
        stack_receptive_field += d;
    // Kept so get_memory_footprint reports what reset's memory check uses.
    memory_footprint = footprint (in_channels_, out_channels_, channels, dilations, batchnorm, groups);

    // Sized once here, so splitting a long block in process only rewrites pointers and never
    // allocates.
    piece_input.resize (static_cast<std::size_t> (in_channels_));
    piece_output.resize (static_cast<std::size_t> (out_channels_));
}

int ConvNet::warm_up_sample_count()
{
    return stack_receptive_field;
}

void ConvNet::set_max_buffer_size (int num_frames)
{
    if (num_frames < 0)
        throw std::runtime_error ("ConvNet: the block size must not be negative (got " + std::to_string (num_frames) + ")");
    // Both checks run before anything is resized, so a refused size leaves every buffer as it was.
    check_memory_for_block (num_frames);
    const std::size_t length = history_length (num_frames, receptive_field);

    Buffer::set_max_buffer_size (num_frames);
    for (auto& b : blocks)
        b.set_max_buffer_size (num_frames);
    block_input.setZero (in_channels, num_frames);
    head_output.setZero (out_channels, num_frames);

    // Grow the history now, as update_buffers would for a block of this size,
    // so that the audio thread never has to.
    if (input_buffers.empty() || input_buffers[0].size() < length)
    {
        // The history only grows. When it grows, every channel restarts as zeros with the offset
        // at receptive_field, and what it held is dropped.
        for (auto& b : input_buffers)
            b.assign (length, 0.0f);
        input_buffer_offset = receptive_field;
    }
    // Reserves room only; the size of output_buffers is left to Buffer.
    for (auto& b : output_buffers)
        b.reserve (static_cast<std::size_t> (num_frames));
    // One column per history frame, so the head can be addressed at input_buffer_offset the same
    // way the history is.
    head_input.setZero (blocks.back().get_out_channels(), static_cast<Eigen::Index> (input_buffers[0].size()));
}

void ConvNet::update_buffers (float** input, int num_frames)
{
    Buffer::update_buffers (input, num_frames);
    const auto rows = static_cast<Eigen::Index> (blocks.back().get_out_channels());
    const auto cols = static_cast<Eigen::Index> (input_buffers[0].size());
    // Keeps head_input's shape in step whenever Buffer resizes the history; after
    // set_max_buffer_size the shapes already match and nothing is allocated.
    if (head_input.rows() != rows || head_input.cols() != cols)
        head_input.setZero (rows, cols);
}

void ConvNet::rewind_buffers()
{
    Buffer::rewind_buffers();
}

void ConvNet::process (float** input, float** output, int num_frames)
{
    if (num_frames <= 0)
        return;

    // Not yet sized: the layers have no columns, so silence is written instead.
    if (max_buffer_size <= 0)
    {
        for (int k = 0; k < out_channels; ++k)
            std::fill (output[k], output[k] + num_frames, 0.0f);
        return;
    }

    if (num_frames <= max_buffer_size)
    {
        process_block (input, output, num_frames);
        return;
    }

    // The layers are sized for max_buffer_size frames: run longer blocks in pieces.
    for (int done = 0; done < num_frames; done += max_buffer_size)
    {
        for (int c = 0; c < in_channels; ++c)
            piece_input[static_cast<std::size_t> (c)] = input[c] + done;
        for (int k = 0; k < out_channels; ++k)
            piece_output[static_cast<std::size_t> (k)] = output[k] + done;
        // E.g. 1000 frames with max_buffer_size 256 run as pieces of 256, 256, 256 and 232, each
        // shifting every channel pointer by done frames.
        process_block (piece_input.data(), piece_output.data(), std::min (max_buffer_size, num_frames - done));
    }
}

void ConvNet::process_block (float** input, float** output, int num_frames)
{
    update_buffers (input, num_frames);

    // The block's input is the num_frames frames starting at input_buffer_offset, as
    // update_buffers left them.
    for (int c = 0; c < in_channels; ++c)
        block_input.row (c).head (num_frames) =
            Eigen::Map<const Eigen::RowVectorXf> (input_buffers[static_cast<std::size_t> (c)].data() + input_buffer_offset,
                                                  num_frames);

    const Eigen::MatrixXf* block_in = &block_input;
    // Order matters: each block reads the previous block's output, and block_in is repointed after
    // each one.
    for (auto& b : blocks)
    {
        b.process (block_in->leftCols (num_frames), num_frames);
        block_in = &b.output;
    }

    // Written at the same offset as the history, and the head reads exactly those columns back
    // into the first num_frames columns of head_output.
    head_input.middleCols (input_buffer_offset, num_frames) = blocks.back().output.leftCols (num_frames);
    head.process (head_input, head_output, input_buffer_offset, input_buffer_offset + num_frames);

    for (int k = 0; k < out_channels; ++k)
        Eigen::Map<Eigen::RowVectorXf> (output[k], num_frames) = head_output.row (k).head (num_frames);

    // Moves the offset only after every read at the current offset is done.
    advance_input_buffer (num_frames);
}

std::unique_ptr<DSP> ConvNetConfig::create (std::vector<float> weights, double expected_sample_rate)
{
    // The weights are moved into the constructor, which checks them.
    return std::make_unique<ConvNet> (in_channels, out_channels, channels, dilations, batchnorm, activation,
                                      std::move (weights), expected_sample_rate, groups);
}

std::unique_ptr<ModelConfig> parse_convnet_config (const json& config, double)
{
    auto result = std::make_unique<ConvNetConfig>();
    result->channels = read_int (config.at ("channels"), "'channels'");

    const json& dilations = config.at ("dilations");
    // A non-array would iterate differently below, so this call is made only to raise the
    // library's type error.
    if (! dilations.is_array())
        (void) dilations.get<std::vector<int>>(); // the library's "type must be array" error
    result->dilations.reserve (dilations.size());
    // Each element goes through read_int: out-of-range dilations are refused with "a dilation" in
    // the message, and fractional ones are truncated.
    for (const auto& d : dilations)
        result->dilations.push_back (read_int (d, "a dilation"));

    result->batchnorm = config.at ("batchnorm").get<bool>();
    result->activation = activations::parse_activation_config (config.at ("activation"));

    auto optional_int = [&config] (const char* key) {
        // Absent keys default to 1; present ones get the same range checks as 'channels'.
        return config.contains (key) ? read_int (config.at (key), std::string ("'") + key + "'") : 1;
    };
    result->groups = optional_int ("groups");
    result->in_channels = optional_int ("in_channels");
    result->out_channels = optional_int ("out_channels");
    return result;
}

} // namespace nam::convnet
