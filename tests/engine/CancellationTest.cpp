// Loader work stops when the thread's cancel flag is set: reading, building and
// warming up throw nam::LoadCancelled instead of running to the end.

#include "engine/DSP.h"
#include "engine/LSTM.h"
#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nlohmann::json;
using engine_test::random_values;
using clock_type = std::chrono::steady_clock;

// An LSTM made for 768 kHz warms up for 384000 frames, a second or more of work.
json slow_lstm()
{
    return { { "version", "0.5.0" },
             { "architecture", "LSTM" },
             { "config", { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", 32 } } },
             { "weights", random_values ((size_t) nam::lstm::LSTM::weight_count (1, 1, 32, 1), 5, 0.2f) },
             { "sample_rate", 768000 } };
}

json wavenet_config()
{
    return { { "layers",
               { { { "input_size", 1 },
                   { "condition_size", 1 },
                   { "channels", 2 },
                   { "kernel_size", 2 },
                   { "dilations", { 1, 2 } },
                   { "activation", "Tanh" },
                   { "head_size", 1 },
                   { "head_bias", false } } } },
             { "head_scale", 1.0 } };
}

// A WaveNet whose condition model is the slow LSTM, and so warms up as long.
json wavenet_on_slow_condition (bool slimmable)
{
    json config = wavenet_config();
    auto parsed = nam::wavenet::parse_wavenet_config (config, 768000.0);
    const auto count = nam::wavenet::WaveNet::count_weights (1, parsed.layer_arrays, false, std::nullopt, nullptr);
    config["condition_dsp"] = slow_lstm();
    if (slimmable)
        config["layers"][0]["slimmable"] = { { "method", "slice_channels_uniform" } };
    return { { "version", "0.5.0" },
             { "architecture", "WaveNet" },
             { "config", config },
             { "weights", random_values ((size_t) count, 6, 0.3f) },
             { "sample_rate", 768000 } };
}

json container_of (const json& model)
{
    return { { "version", "0.5.0" },
             { "architecture", "SlimmableContainer" },
             { "config", { { "submodels", json::array ({ { { "max_value", 1.0 }, { "model", model } } }) } } },
             { "weights", json::array() } };
}

// Sets the flag while another thread resets (and so warms up) a model, and times
// how long that thread takes to give up.
TEST (Cancellation, AWarmUpStopsSoonAfterTheFlagIsSet)
{
    const std::vector<std::pair<std::string, json>> models = {
        { "LSTM", slow_lstm() },
        { "WaveNet", wavenet_on_slow_condition (false) },
        { "slimmable WaveNet", wavenet_on_slow_condition (true) },
        { "container", container_of (slow_lstm()) },
    };
    for (const auto& [name, object] : models)
    {
        SCOPED_TRACE (name);
        std::atomic<bool> cancel { false };
        std::atomic<bool> started { false };
        bool cancelled = false;
        clock_type::time_point stopped;

        std::thread loader ([&] {
            nam::CancelScope scope (cancel);
            auto model = nam::create_model_from_json (object, false);
            model->set_warm_up_on_reset (true);
            started = true;
            try
            {
                model->reset (48000.0, 64);
            }
            catch (const nam::LoadCancelled&)
            {
                cancelled = true;
            }
            stopped = clock_type::now();
        });
        while (! started)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        const auto flagged = clock_type::now();
        cancel = true;
        loader.join();

        EXPECT_TRUE (cancelled);
        EXPECT_LT (std::chrono::duration<double> (stopped - flagged).count(), 0.5);
    }
}

// A flag set before the work starts stops reading and building at once.
TEST (Cancellation, ReadingAndBuildingStopWhenTheFlagIsSet)
{
    const engine_test::ScratchDir dir ("Cancellation");
    const auto path = dir / "slow.nam";
    std::ofstream (path) << container_of (slow_lstm()).dump();

    std::atomic<bool> cancel { true };
    {
        nam::CancelScope scope (cancel);
        EXPECT_THROW (nam::load_model_file (path), nam::LoadCancelled);
        EXPECT_THROW (nam::create_model_from_json (wavenet_on_slow_condition (true)), nam::LoadCancelled);
    }

    // Outside the scope, and with the flag clear, the same work runs.
    EXPECT_NE (nam::load_model_file (path), nullptr);
    cancel = false;
    nam::CancelScope scope (cancel);
    EXPECT_NE (nam::load_model_file (path), nullptr);
}

} // namespace
