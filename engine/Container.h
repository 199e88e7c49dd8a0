#pragma once

#include "engine/DSP.h"
#include "engine/ModelConfig.h"
#include "engine/SlimmableModel.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// "SlimmableContainer": several whole models, each made for a range of the
// slimming value; one of them (the active one) plays at a time.
namespace nam::container
{

/** One model of a container and the slimming value below which it is chosen. */
struct Submodel
{
    double max_value = 0.0;
    std::unique_ptr<DSP> model;
};

/** One input and one output channel; hands its arrays unchanged to the active submodel.

    process, warm_up and warm_up_sample_count read the active index without locking
    (audio thread). reset and the switch in set_slimming_value hold the mutex and run on
    the loader thread; a newly chosen submodel is reset before it becomes active. */
class ContainerModel : public DSP, public SlimmableModel
{
public:
    /** Takes ownership of the submodels. Throws std::runtime_error when the list is empty,
        not strictly ascending in max_value, ends below 1.0, mixes stated sample rates, or
        holds a submodel without exactly one input and one output channel. The last
        submodel starts active. */
    ContainerModel (std::vector<Submodel> submodels, double expected_sample_rate);
    /** Destroys the submodels first to last. */
    ~ContainerModel() override;

    void warm_up() override;
    /** Audio thread: never locks. */
    void process (float** input, float** output, int num_frames) override;
    int warm_up_sample_count() override;
    /** Resets the active submodel under the mutex. May allocate: loader thread only. */
    void reset (double sample_rate, int max_buffer_size) override;
    /** Stores the flag and passes it to every submodel. */
    void set_warm_up_on_reset (bool value) override;
    /** Clears every submodel's state. */
    void clear_state() override;

    /** Picks the first submodel whose max_value is above value (else the last) and, when
        it is not already active, resets it and makes it active. May allocate. */
    void set_slimming_value (double value) override;
    /** The max_value of every submodel but the last. */
    std::vector<double> get_slimming_breakpoints() override;

    std::size_t get_active_index() const { return active_index.load(); }
    std::size_t get_submodel_count() const { return submodels.size(); }
    DSP& get_submodel (std::size_t index) { return *submodels.at (index).model; }

private:
    DSP& active() { return *submodels[active_index.load (std::memory_order_acquire)].model; }

    std::vector<Submodel> submodels;
    std::atomic<std::size_t> active_index { 0 };
    std::mutex mutex;
};

/** Keeps a copy of the settings; the submodels are read and built in create. */
class ContainerConfig : public ModelConfig
{
public:
    ContainerConfig (json config, double expected_sample_rate);

    /** Builds every submodel through create_model_from_json (inheriting the thread's
        warm-up default), then the container. The weights are not used. */
    std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) override;

private:
    json config;
    double expected_sample_rate;
};

/** The parser registered under "SlimmableContainer". */
std::unique_ptr<ModelConfig> make_container_config (const json& config, double expected_sample_rate);

} // namespace nam::container
