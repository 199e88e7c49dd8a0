#pragma once

// A WaveNet whose layer arrays may run with fewer channels than they were
// trained with. From the one full weight vector, a smaller generic WaveNet is
// built for any choice of channel counts (one per layer array) by keeping the
// leading channels of every weight block. The full-size model plays from
// construction on; set_slimming_value builds another on the calling thread and
// hands it to the audio thread, which installs it at the start of its next block.

#include "engine/DSP.h"
#include "engine/ModelConfig.h"
#include "engine/SlimmableModel.h"
#include "engine/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace nam::slimmable_wavenet
{

using json = nlohmann::json;
using wavenet::LayerArrayParams;

/** True when some top-level layer array has a "slimmable" object whose "method" is
    "slice_channels_uniform". Throws std::runtime_error
    "SlimmableWavenet: unsupported slimmable method '<method>'" for any other non-empty
    method; arrays with an empty or missing method are passed over. */
bool is_slimmable_config (const json& config);

/** Keeps a copy of the configuration; everything is read in create. */
class SlimmableWavenetConfig : public ModelConfig
{
public:
    SlimmableWavenetConfig (json config, double expected_sample_rate);

    /** Reads the WaveNet (the configuration's "model" when present, else the configuration
        itself) and each array's allowed channel counts, then builds the model. Throws the
        generic reader's errors, the JSON library's, "SlimmableWavenet: unsupported
        slimmable method '<method>'" (an empty method too) and the constructor's. */
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

    json config;
    double expected_sample_rate;
};

std::unique_ptr<ModelConfig> make_slimmable_wavenet_config (const json& config, double expected_sample_rate);

class SlimmableWavenet : public DSP, public SlimmableModel
{
public:
    /** A built model and the channel choice it was built for. */
    struct StagedSlimModel
    {
        std::shared_ptr<DSP> model;
        std::vector<int> channels;
    };

    /** Checks the lists (one per layer array, strictly ascending, the last entry equal to
        the array's channels, at least one non-empty) and that there is no post-stack head,
        then builds the full-size WaveNet. Throws std::runtime_error with the
        "SlimmableWavenet: ..." messages and the WaveNet's own errors.

        condition_dsp, when given, is a model already built from condition_dsp_config; the
        full-size model takes it instead of building its own, so that a chain of nested
        condition models is built once per level. */
    SlimmableWavenet (std::vector<LayerArrayParams> full_params, std::vector<std::vector<int>> per_array_allowed_channels,
                      int in_channels, float head_scale, bool with_head, json condition_dsp_config,
                      std::vector<float> full_weights, double expected_sample_rate,
                      std::unique_ptr<DSP> condition_dsp = nullptr);
    ~SlimmableWavenet() override = default;

    /** Audio thread: installs a model handed over by set_slimming_value, then runs the
        active model. Takes no lock of its own and builds nothing. */
    void process (float** input, float** output, int num_frames) override;

    /** Loader thread, never while process runs: records the rate and size and resets the
        active and any pending model with them (models built later get them too). */
    void reset (double sample_rate, int max_buffer_size) override;
    void warm_up() override;
    void set_warm_up_on_reset (bool value) override;
    /** Clears the active and any pending model's state. */
    void clear_state() override;

    /** Control thread (one at a time). value is clamped to 0..1 (NaN counts as 0); each
        slimmable array takes the entry at floor(n x value) of its n allowed counts. The
        model for that choice is built here and handed to the next process call. Errors
        (slicing, building, a choice below 1 channel) are thrown before anything is handed
        over; the playing model stays. */
    void set_slimming_value (double value) override;
    /** The values at which some array's choice changes, ascending, without duplicates. */
    std::vector<double> get_slimming_breakpoints() override;

    /** The channel choice of the model process runs (audio thread, or while it is idle). */
    const std::vector<int>& get_active_channels() const { return active_channels; }
    /** The model process runs (audio thread, or while it is idle). */
    DSP* get_active_model() const { return active_model.get(); }

    /** The parameters of the smaller arrays for a choice: channels, bottleneck (scaled when
        the residual 1x1 is active), and the input and head sizes that link the arrays. */
    static std::vector<LayerArrayParams> slice_layer_array_params (const std::vector<LayerArrayParams>& full_params,
                                                                   const std::vector<int>& channels);
    /** The weights of the smaller arrays: the leading rows and columns of every block, in
        the order of the full vector. Throws for shapes that cannot be sliced (grouped
        convolutions, head kernels above 1). */
    static std::vector<float> slice_weights (const std::vector<LayerArrayParams>& full_params,
                                             const std::vector<float>& full_weights, const std::vector<int>& channels);

private:
    std::vector<int> full_channels() const;
    std::unique_ptr<DSP> build_model_for_channels (const std::vector<int>& channels);
    void install_model_for_channels (const std::vector<int>& channels);
    void stage_model_for_channels (const std::vector<int>& channels);

    std::vector<LayerArrayParams> full_params;
    std::vector<std::vector<int>> per_array_allowed_channels;
    float head_scale;
    bool with_head;
    json condition_dsp_config;
    std::vector<float> full_weights;
    // A condition model built while the configuration was read, for the first model built.
    std::unique_ptr<DSP> prebuilt_condition_dsp;

    // Audio side.
    std::shared_ptr<DSP> active_model;
    std::atomic<std::shared_ptr<StagedSlimModel>> staged;
    std::vector<int> active_channels;

    // Control side: the choice the audio thread is known to run while nothing is pending,
    // and the choice of the model last handed over (empty when none is outstanding).
    std::vector<int> control_active_channels;
    std::vector<int> published_channels;

    int last_max_buffer_size = 0;
    double last_sample_rate = 0.0;
};

} // namespace nam::slimmable_wavenet
