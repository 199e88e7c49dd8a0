/*
 * Keeps a per-thread cancel flag and warm-up default, each changed by a scope object that saves
 * the previous value and restores it on destruction, so scopes nest. The DSP base gives models a
 * pass-through process and a warm-up that runs silence through the virtual process in whole blocks
 * until warm_up_sample_count frames have passed. Its reset checks the budget, records the rate,
 * sizes the model and then warms it when asked.
 */
#include "engine/DSP.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace nam
{

namespace
{
// Each new model copies this value in its constructor, so a change affects only models built
// afterwards on this thread.
thread_local bool warm_up_on_reset_default = true;
// Null means no scope is active, so throw_if_cancelled does nothing.
thread_local const std::atomic<bool>* cancel_flag = nullptr;
}

// Saves the outer flag so the destructor can put it back.
CancelScope::CancelScope (const std::atomic<bool>& flag) : previous_flag (cancel_flag)
{
    cancel_flag = &flag;
}

CancelScope::~CancelScope()
{
    cancel_flag = previous_flag;
}

void throw_if_cancelled()
{
    if (cancel_flag != nullptr && cancel_flag->load (std::memory_order_relaxed))
        throw LoadCancelled();
}

bool get_warm_up_on_reset_default()
{
    return warm_up_on_reset_default;
}

WarmUpDefaultScope::WarmUpDefaultScope (bool value) : previous_default (warm_up_on_reset_default)
{
    warm_up_on_reset_default = value;
}

WarmUpDefaultScope::~WarmUpDefaultScope()
{
    warm_up_on_reset_default = previous_default;
}

DSP::DSP (int in_channels_, int out_channels_, double expected_sample_rate_)
    : expected_sample_rate (expected_sample_rate_),
      warm_up_on_reset (warm_up_on_reset_default),
      in_channels (in_channels_),
      out_channels (out_channels_)
{
    if (in_channels_ <= 0 || out_channels_ <= 0)
        throw std::runtime_error ("Channel counts must be positive");
}

void DSP::warm_up()
{
    // An unsized model is sized for 4096-frame blocks before warming.
    if (max_buffer_size == 0)
        set_max_buffer_size (4096);

    const int n = warm_up_sample_count();
    if (n <= 0)
        return;

    // At least 1, so the loop always advances. E.g. 600 warm-up frames with blocks of 256 run
    // three blocks, 768 frames, since only whole chunks are processed.
    const int chunk = std::max (1, max_buffer_size);
    std::vector<std::vector<float>> inputs (static_cast<size_t> (in_channels), std::vector<float> (static_cast<size_t> (chunk), 0.0f));
    std::vector<std::vector<float>> outputs (static_cast<size_t> (out_channels), std::vector<float> (static_cast<size_t> (chunk), 0.0f));
    std::vector<float*> inPtrs, outPtrs;
    for (auto& v : inputs)
        inPtrs.push_back (v.data());
    for (auto& v : outputs)
        outPtrs.push_back (v.data());

    // 64 bits: with n near INT_MAX, done + chunk would pass the int range.
    for (int64_t done = 0; done < n; done += chunk)
    {
        // Polled between chunks, so a cancelled load stops within one block.
        throw_if_cancelled();
        process (inPtrs.data(), outPtrs.data(), chunk);
    }
}

void DSP::process (float** input, float** output, int num_frames)
{
    const int shared = std::min (in_channels, out_channels);
    // Pointers are compared channel by channel: an aliased channel already holds its input, so no
    // copy is made.
    for (int c = 0; c < shared; ++c)
        if (output[c] != input[c])
            std::copy (input[c], input[c] + num_frames, output[c]);
    for (int c = shared; c < out_channels; ++c)
        std::fill (output[c], output[c] + num_frames, 0.0f);
}

int DSP::warm_up_sample_count()
{
    return 0;
}

void DSP::check_memory_for_block (int block) const
{
    // warm_up's silence arrays come on top of the model's own buffers.
    const memory::Footprint warm_up_arrays { 0, memory::add (in_channels, out_channels) };
    memory::check (memory_footprint + warm_up_arrays, block, "Model");
}

void DSP::reset (double sample_rate_, int max_buffer_size_)
{
    check_memory_for_block (max_buffer_size_);
    sample_rate = sample_rate_;
    has_sample_rate = true;
    set_max_buffer_size (max_buffer_size_);
    if (warm_up_on_reset)
        warm_up();
}

void DSP::set_warm_up_on_reset (bool value)
{
    warm_up_on_reset = value;
}

void DSP::set_max_buffer_size (int size)
{
    max_buffer_size = size;
}

double DSP::get_loudness() const
{
    if (! loudness_known)
        throw std::runtime_error ("Asked for loudness of a model that doesn't know how loud it is!");
    return loudness;
}

void DSP::set_loudness (double value)
{
    loudness = value;
    loudness_known = true;
}

void DSP::set_input_level (double value)
{
    input_level_dbu = static_cast<float> (value);
    has_input_level = true;
}

void DSP::set_output_level (double value)
{
    output_level_dbu = static_cast<float> (value);
    has_output_level = true;
}

} // namespace nam
