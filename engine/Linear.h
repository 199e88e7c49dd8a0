#pragma once

// "Linear": a finite impulse response filter. Every output sample is a bias
// plus a weighted sum of the current and the previous receptive_field - 1
// input samples of the same channel, computed either directly or by a
// uniformly partitioned FFT convolution that adds no latency.

#include "engine/Buffer.h"
#include "engine/ModelConfig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nam
{

namespace linear
{

/** How the sum is computed; the values are stable. */
enum class LinearImplementation : int
{
    automatic = 0,  // "auto": direct up to 256 taps, FFT above
    direct = 1,
    partitioned_fft = 2
};

/** "auto"; "direct", "legacy", "old"; "fft", "partitioned_fft", "partitioned-fft",
    compared case-insensitively. Throws std::runtime_error
    "Unsupported Linear implementation: " + text (as given) for anything else. */
LinearImplementation parse_linear_implementation (const std::string& text);

struct PartitionedFftState;

class LinearConfig : public ModelConfig
{
public:
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    int receptive_field = 0;
    bool bias = false;
    int in_channels = 1;
    int out_channels = 1;
    LinearImplementation implementation = LinearImplementation::automatic;
};

/** Reads "receptive_field", "bias", "in_channels", "out_channels" and
    "implementation", in that order; registered as "Linear". */
std::unique_ptr<ModelConfig> parse_linear_config (const json& config, double expected_sample_rate);

} // namespace linear

class Linear : public Buffer
{
public:
    /** weights: receptive_field taps (tap u weights the sample u frames back), then the
        bias when bias is set. Throws std::runtime_error for channel counts below 1 or
        above nam::limits::max_channels, for a wrong number of weights and for an input
        history of all channels together above four times nam::limits::max_history_frames,
        and the errors of nam::Buffer for a receptive field it cannot hold. All of this is
        checked before any history is allocated. */
    Linear (int in_channels, int out_channels, int receptive_field, bool bias, const std::vector<float>& weights,
            double expected_sample_rate, linear::LinearImplementation implementation);
    ~Linear() override;

    /** Channels below min(in, out) are filtered with the same taps; further output
        channels are silent, further input channels ignored. Allocates nothing for
        blocks up to the size given to set_max_buffer_size. */
    void process (float** input, float** output, int num_frames) override;

    /** Sizes the input history for blocks of size frames (keeping the recent input)
        and chooses the path again, rebuilding the FFT state: partition tails still
        pending are dropped. Allocates: loader thread only. */
    void set_max_buffer_size (int size) override;

    /** Zeroes the input history and the pending output of the FFT path. */
    void clear_state() override;

    linear::LinearImplementation get_requested_implementation() const { return requested_implementation; }
    linear::LinearImplementation get_active_implementation() const { return active_implementation; }
    float get_bias() const { return bias; }
    const std::vector<float>& get_weights() const { return weights; }

    /** Partition size B, taps done in the time domain, and partition count of the
        FFT path; all 0 while the direct path is active. */
    int get_fft_block_size() const;
    int get_fft_head_length() const;
    int get_fft_num_partitions() const;

private:
    void select_implementation();
    void setup_partitioned_fft();
    void process_direct (float** output, int num_frames);
    void process_partitioned_fft (float** output, int num_frames);
    void process_fft_block (int channel);
    void reserve_history (int block_size);

    std::vector<float> reversed_weights;
    std::vector<float> head_weights;
    float bias = 0.0f;
    std::vector<float> weights;
    linear::LinearImplementation requested_implementation;
    linear::LinearImplementation active_implementation = linear::LinearImplementation::direct;
    std::unique_ptr<linear::PartitionedFftState> fft;
};

} // namespace nam
