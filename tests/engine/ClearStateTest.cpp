// clear_state followed by reset must leave a model that plays as if it had just
// been built: what the model slot relies on when a model's output has turned
// non-finite and it must start again without reading its file.

#include "engine/LSTM.h"
#include "engine/ModelFile.h"
#include "tests/engine/AllocationCounter.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using nlohmann::json;

json random_weights (long long count, unsigned seed)
{
    const auto v = engine_test::random_values ((size_t) count, seed, 0.5f);
    return json (v);
}

json model (const std::string& architecture, const json& config, json weights)
{
    return { { "version", "0.5.4" }, { "architecture", architecture }, { "config", config },
             { "weights", std::move (weights) }, { "sample_rate", 48000.0 } };
}

json linear (int taps, const char* implementation)
{
    return model ("Linear", { { "receptive_field", taps }, { "bias", true }, { "implementation", implementation } },
                  random_weights (taps + 1, 11));
}

json lstm (int layers, int hidden)
{
    // Random weights give every cell an initial hidden and cell state other than zero.
    return model ("LSTM", { { "num_layers", layers }, { "input_size", 1 }, { "hidden_size", hidden } },
                  random_weights (nam::lstm::LSTM::weight_count (layers, 1, hidden, 1), 12));
}

json container()
{
    return model ("SlimmableContainer",
                  { { "submodels",
                      { { { "max_value", 0.5 }, { "model", linear (16, "direct") } },
                        { { "max_value", 1.0 }, { "model", lstm (1, 6) } } } } },
                  json::array());
}

struct Case
{
    const char* name;
    json file;
};

class ClearState : public ::testing::TestWithParam<Case>
{
};

TEST_P (ClearState, ThenResetPlaysLikeAFreshModel)
{
    // Without warm-up, so that nothing but clear_state can take the state back.
    const json& file = GetParam().file;
    const int block = 64;

    auto fresh = nam::create_model_from_json (file);
    fresh->set_warm_up_on_reset (false);
    fresh->reset (48000.0, block);

    auto used = nam::create_model_from_json (file);
    used->set_warm_up_on_reset (false);
    used->reset (48000.0, block);
    engine_test::run_blocks (*used, engine_test::random_values (5000, 21), { block, 17, 3 });

    {
        const zelk_test::AllocationCounter counter;
        used->clear_state();
        EXPECT_EQ (counter.count(), 0);
    }
    used->reset (48000.0, block);

    const auto x = engine_test::random_values (3000, 22);
    const auto expected = engine_test::run_blocks (*fresh, x, { block });
    const auto got = engine_test::run_blocks (*used, x, { block });

    ASSERT_EQ (got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_FLOAT_EQ (got[i], expected[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P (Models, ClearState,
                          ::testing::Values (Case { "LinearDirect", linear (48, "direct") },
                                             Case { "LinearFft", linear (3000, "fft") },
                                             Case { "LSTM", lstm (2, 8) },
                                             Case { "Container", container() }),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
