#pragma once

#include "engine/DSP.h"

#include <vector>

namespace nam
{

/** Base for models that read a window of past input samples (Linear, ConvNet).

    Inside process: update_buffers(input, n); then sample t of the block in
    channel c is input_buffers[c][input_buffer_offset + t] and k frames before
    it input_buffers[c][input_buffer_offset + t - k] for k < receptive_field;
    last advance_input_buffer(n). */
class Buffer : public DSP
{
public:
    /** Throws std::length_error for a negative receptive field and std::runtime_error when
        the history (32 x receptive_field) would pass nam::limits::max_history_frames. */
    Buffer (int in_channels, int out_channels, int receptive_field, double expected_sample_rate);
    ~Buffer() override = default;

    /** Allocates: loader thread only. */
    void set_receptive_field (int receptive_field, int input_buffer_size);

    /** Allocates only when num_frames is longer than every block before it. */
    virtual void update_buffers (float** input, int num_frames);
    virtual void rewind_buffers();

    /** Zeroes the input history. */
    void clear_state() override;
    void advance_input_buffer (int num_frames);

    int get_receptive_field() const { return receptive_field; }
    int get_input_buffer_offset() const { return input_buffer_offset; }
    const std::vector<std::vector<float>>& get_input_buffers() const { return input_buffers; }

protected:
    int receptive_field = 0;
    int input_buffer_offset = 0;
    std::vector<std::vector<float>> input_buffers;
    std::vector<std::vector<float>> output_buffers;
};

} // namespace nam
