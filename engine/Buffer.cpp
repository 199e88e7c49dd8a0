/*
 * Keeps a per-channel history of past input samples for models that look back over a fixed window.
 * The constructor sizes each channel at 32 times the receptive field. update_buffers copies each
 * block in at input_buffer_offset, and advance_input_buffer moves the offset past it afterwards.
 * When a block would run off the end, rewind_buffers first moves the newest receptive_field
 * samples to the front, so the lookback stays valid. clear_state zeroes everything and returns the
 * offset to receptive_field.
 */
#include "engine/Buffer.h"

#include "engine/Limits.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nam
{

namespace
{
// The product is taken in 64 bits so that a large field is compared with the limit before it could
// overflow int; a field of 1000 gives 32000 frames.
int checked_history_size (int receptive_field)
{
    // A negative field is a length error, as sizing a vector by it would be.
    if (receptive_field < 0)
        throw std::length_error ("Receptive field must not be negative, got " + std::to_string (receptive_field));
    const int64_t size = int64_t { 32 } * receptive_field;
    if (size > limits::max_history_frames)
        throw std::runtime_error ("Receptive field " + std::to_string (receptive_field)
                                  + " needs an input history longer than the limit of "
                                  + std::to_string (limits::max_history_frames) + " frames");
    return static_cast<int> (size);
}
} // namespace

Buffer::Buffer (int in_channels_, int out_channels_, int receptive_field_, double expected_sample_rate_)
    : DSP (in_channels_, out_channels_, expected_sample_rate_)
{
    set_receptive_field (receptive_field_, checked_history_size (receptive_field_));
}

void Buffer::set_receptive_field (int receptive_field_, int input_buffer_size)
{
    receptive_field = receptive_field_;
    input_buffers.resize (static_cast<size_t> (in_channels));
    for (auto& b : input_buffers)
        b.assign (static_cast<size_t> (input_buffer_size), 0.0f);
    output_buffers.resize (static_cast<size_t> (out_channels));
    // Starting at receptive_field leaves that many zero samples behind the first block to look
    // back on.
    input_buffer_offset = receptive_field;
}

void Buffer::update_buffers (float** input, int num_frames)
{
    // A block must fit after a full window of history, e.g. 512 frames and field 100 need 16484
    // floats, rounded up to the power of two 32768; growing zeroes the channel, so its history is
    // lost.
    const int64_t need = int64_t { 32 } * num_frames + receptive_field;
    for (auto& b : input_buffers)
    {
        if (static_cast<int64_t> (b.size()) < need)
        {
            int64_t length = 2;
            while (length < need)
                length *= 2;
            b.assign (static_cast<size_t> (length), 0.0f);
        }
    }

    // Channels are always grown and assigned together, so channel 0's size stands for all of them.
    if (! input_buffers.empty() && input_buffer_offset + num_frames > static_cast<int> (input_buffers[0].size()))
        rewind_buffers();

    for (size_t c = 0; c < input_buffers.size(); ++c)
        std::copy (input[c], input[c] + num_frames, input_buffers[c].begin() + input_buffer_offset);

    for (auto& b : output_buffers)
    {
        b.resize (static_cast<size_t> (num_frames));
        std::fill (b.begin(), b.end(), 0.0f);
    }
}

void Buffer::rewind_buffers()
{
    // Copies the receptive_field samples just before the offset to the front, e.g. field 3 and
    // offset 100 move samples 97, 98 and 99 to 0, 1 and 2; the offset never drops below
    // receptive_field, so the source index stays non-negative.
    for (auto& b : input_buffers)
        for (int i = 0; i < receptive_field; ++i)
            b[static_cast<size_t> (i)] = b[static_cast<size_t> (input_buffer_offset - receptive_field + i)];
    input_buffer_offset = receptive_field;
}

void Buffer::clear_state()
{
    for (auto& b : input_buffers)
        std::fill (b.begin(), b.end(), 0.0f);
    for (auto& b : output_buffers)
        std::fill (b.begin(), b.end(), 0.0f);
    input_buffer_offset = receptive_field;
}

void Buffer::advance_input_buffer (int num_frames)
{
    // Must follow each block's processing, or the next block overwrites this one instead of
    // following it.
    input_buffer_offset += num_frames;
}

} // namespace nam
