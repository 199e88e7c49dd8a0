#pragma once

// The base of every neural model: built once from a model file, told the
// sample rate and the largest block it will see, then run on blocks.

#include "engine/MemoryBudget.h"

#include <atomic>
#include <stdexcept>

namespace nam
{

/** Thrown by loader work (building, resetting, warming up) that was asked to stop. */
class LoadCancelled : public std::runtime_error
{
public:
    LoadCancelled() : std::runtime_error ("Model load was cancelled") {}
};

/** While alive, long loader work on the calling thread polls flag and throws
    LoadCancelled once it is set. Scopes nest; the innermost flag is polled. */
struct CancelScope
{
    explicit CancelScope (const std::atomic<bool>& flag);
    ~CancelScope();

    CancelScope (const CancelScope&) = delete;
    CancelScope& operator= (const CancelScope&) = delete;

    const std::atomic<bool>* previous_flag;
};

/** Throws LoadCancelled when the calling thread's cancel flag is set. Cheap: an
    atomic load. */
void throw_if_cancelled();

/** The calling thread's default for DSP::warm_up_on_reset of new models (true
    on every thread until a WarmUpDefaultScope changes it). */
bool get_warm_up_on_reset_default();

/** Changes the calling thread's warm-up default for the lifetime of the scope. */
struct WarmUpDefaultScope
{
    explicit WarmUpDefaultScope (bool value);
    ~WarmUpDefaultScope();

    WarmUpDefaultScope (const WarmUpDefaultScope&) = delete;
    WarmUpDefaultScope& operator= (const WarmUpDefaultScope&) = delete;

    bool previous_default;
};

class DSP
{
public:
    /** Throws std::runtime_error "Channel counts must be positive" when either count is below 1.
        expected_sample_rate -1.0 means the model file states none. */
    DSP (int in_channels, int out_channels, double expected_sample_rate);
    virtual ~DSP() = default;

    DSP (const DSP&) = delete;
    DSP& operator= (const DSP&) = delete;

    /** Runs silence through the model; allocates its silence arrays (never call on the audio thread). */
    virtual void warm_up();

    /** input[c] (c < in_channels) and output[c] (c < out_channels) each hold num_frames floats.
        The base copies the shared channels and zeroes the rest; output may alias input. */
    virtual void process (float** input, float** output, int num_frames);

    virtual int warm_up_sample_count();

    /** Records the rate, sizes the model for max_buffer_size frames, then warms up when
        warm_up_on_reset is set. May allocate: loader thread only. A block the memory
        budget cannot hold is refused first (check_memory_for_block), leaving the model
        as it was. */
    virtual void reset (double sample_rate, int max_buffer_size);

    virtual void set_warm_up_on_reset (bool value);

    /** Sets what reset keeps of the model's running state (recurrent state, input
        histories) back to where the model started when it was built, so that after
        it and a reset the model plays as if new. Allocates nothing. Loader thread,
        never while process runs. */
    virtual void clear_state() {}

    /** May allocate: loader thread only. */
    virtual void set_max_buffer_size (int size);

    bool has_loudness() const { return loudness_known; }
    /** Throws std::runtime_error when the model does not know its loudness. */
    double get_loudness() const;
    void set_loudness (double value);

    void set_input_level (double value);
    void set_output_level (double value);

    double get_expected_sample_rate() const { return expected_sample_rate; }
    int get_max_buffer_size() const { return max_buffer_size; }
    bool get_warm_up_on_reset() const { return warm_up_on_reset; }

    int get_in_channels() const { return in_channels; }
    int get_out_channels() const { return out_channels; }
    double get_sample_rate() const { return sample_rate; }
    bool get_has_sample_rate() const { return has_sample_rate; }
    bool get_has_input_level() const { return has_input_level; }
    bool get_has_output_level() const { return has_output_level; }
    float get_input_level() const { return input_level_dbu; }
    float get_output_level() const { return output_level_dbu; }

    /** The floats the model holds once sized for a block, nested models included, as
        its constructor worked it out (models of unknown shape: nothing). */
    const memory::Footprint& get_memory_footprint() const { return memory_footprint; }

    /** Throws std::runtime_error (engine/MemoryBudget.h) when the model, sized for blocks
        of max_buffer_size frames and warmed up with them, would hold more than the
        memory budget. reset calls it before sizing the model, as do the models whose
        set_max_buffer_size allocates. */
    void check_memory_for_block (int max_buffer_size) const;

protected:
    bool loudness_known = false;
    double loudness = 0.0;
    double expected_sample_rate;
    bool has_sample_rate = false;
    double sample_rate = -1.0;
    int max_buffer_size = 0;
    bool warm_up_on_reset;
    int in_channels;
    int out_channels;
    bool has_input_level = false;
    float input_level_dbu = 0.0f;
    bool has_output_level = false;
    float output_level_dbu = 0.0f;
    memory::Footprint memory_footprint;
};

} // namespace nam
