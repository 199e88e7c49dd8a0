// Eigen's allocation guard must be on before Eigen is first included.
#ifndef EIGEN_RUNTIME_NO_MALLOC
#define EIGEN_RUNTIME_NO_MALLOC
#endif
#include <Eigen/Core>

#include "engine/LSTM.h"
#include "engine/ModelConfig.h"
#include "engine/ModelFile.h"

#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

// Goes through the registry's "LSTM" parser, as a loaded file would, then creates the model from
// the weights; a rate of -1 states none.
std::unique_ptr<nam::DSP> build (const json& config, std::vector<float> weights, double rate = -1.0)
{
    return nam::config_parser_registry().parse_config ("LSTM", config, rate)->create (std::move (weights), rate);
}

// in_channels is set equal to input_size so the channel check passes; out_channels is the head's
// output count.
json shape (int layers, int inputSize, int hidden, int outChannels = 1)
{
    return { { "num_layers", layers }, { "input_size", inputSize }, { "hidden_size", hidden },
             { "in_channels", inputSize }, { "out_channels", outChannels } };
}

std::vector<float> randomWeights (size_t count, unsigned seed)
{
    return engine_test::random_values (count, seed, 0.8f);
}

std::vector<float> randomSignal (int length, unsigned seed)
{
    return randomWeights (static_cast<size_t> (length), seed);
}

using engine_test::run_channels;

// Computed in double, for the hand and reference computations.
double sigmoid (double v)
{
    return 1.0 / (1.0 + std::exp (-v));
}

// One layer, one input, one hidden unit, one output: the 16 values are the gate
// rows i, f, g, o as (input, hidden) pairs, the four biases, h0, c0, head weight, head bias.
const std::vector<float> tinyModel { 0.5f,  -0.25f, 0.3f, 0.2f, 1.0f, 0.5f, -0.4f, 0.6f,
                                     0.1f,  0.2f,   -0.1f, 0.05f,
                                     0.3f,  -0.2f,
                                     2.0f,  0.1f };

TEST (LSTMTest, OneUnitModelMatchesAHandComputation)
{
    auto model = build (shape (1, 1, 1), tinyModel);
    float x[] = { 0.8f, -0.5f };
    float y[2] = {};
    float* in[] = { x };
    float* out[] = { y };
    // Both frames go in one call, so the second must use the state the first leaves.
    model->process (in, out, 2);

    // Frame 0 from h0 = 0.3, c0 = -0.2.
    double c = sigmoid (0.5 * 0.8 - 0.25 * 0.3 + 0.1) * std::tanh (1.0 * 0.8 + 0.5 * 0.3 - 0.1)
             + sigmoid (0.3 * 0.8 + 0.2 * 0.3 + 0.2) * -0.2;
    double h = sigmoid (-0.4 * 0.8 + 0.6 * 0.3 + 0.05) * std::tanh (c);
    // The head has weight 2.0 and bias 0.1 on the single hidden unit.
    EXPECT_NEAR (y[0], 2.0 * h + 0.1, 1e-6);

    // Frame 1 carries h and c over.
    const double x1 = -0.5;
    // On the right, c and h are frame 0's cell state and hidden output.
    c = sigmoid (0.5 * x1 - 0.25 * h + 0.1) * std::tanh (1.0 * x1 + 0.5 * h - 0.1) + sigmoid (0.3 * x1 + 0.2 * h + 0.2) * c;
    h = sigmoid (-0.4 * x1 + 0.6 * h + 0.05) * std::tanh (c);
    EXPECT_NEAR (y[1], 2.0 * h + 0.1, 1e-6);
}

TEST (LSTMTest, WeightListLength)
{
    // Extra values after the head bias are ignored.
    auto exact = build (shape (1, 1, 1), tinyModel);
    auto longer = tinyModel;
    // Three extra values past the 16 this shape needs.
    longer.insert (longer.end(), { 9.0f, 9.0f, 9.0f });
    auto padded = build (shape (1, 1, 1), longer);
    const auto signal = randomSignal (50, 1);
    // Equal outputs show the extra values change nothing.
    EXPECT_EQ (run_channels (*exact, signal, { 50 }), run_channels (*padded, signal, { 50 }));

    // One value short is refused without reading past the list.
    try
    {
        build (shape (1, 1, 1), std::vector<float> (tinyModel.begin(), tinyModel.end() - 1));
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        // The count is checked before any weight is read.
        EXPECT_STREQ (e.what(), "LSTM needs 16 weights, the model has 15");
    }

    // Two layers of 3 with two outputs: 4*3*(1+3)+18, 4*3*6+18, 2*(3+1).
    EXPECT_EQ (nam::lstm::LSTM::weight_count (2, 1, 3, 2), 66 + 90 + 8);
    // Exactly 164 values load; 163 is one short and throws.
    EXPECT_NO_THROW (build (shape (2, 1, 3, 2), std::vector<float> (164)));
    EXPECT_THROW (build (shape (2, 1, 3, 2), std::vector<float> (163)), std::runtime_error);
}

// An LSTM written out in double precision with the weights in separate arrays.
struct ReferenceLSTM
{
    // One layer's weights and running state; h and c start from the values in the weight list.
    struct Cell
    {
        int inputs, hidden;
        std::vector<std::vector<double>> w; // [4H][I + H]
        std::vector<double> b, h, c;
    };

    // Reads the weights in the engine's list order. Per layer: the gate matrix row by row (input
    // columns, then hidden), the 4H biases, h0 and c0. Then the head rows and the output biases.
    // weights.at throws if the list runs short.
    ReferenceLSTM (int layers, int inputSize, int hiddenSize, int outs, const std::vector<float>& weights)
    {
        size_t at = 0;
        for (int l = 0; l < layers; ++l)
        {
            Cell cell { l == 0 ? inputSize : hiddenSize, hiddenSize, {}, {}, {}, {} };
            cell.w.assign (4 * hiddenSize, std::vector<double> (cell.inputs + hiddenSize));
            for (auto& row : cell.w)
                for (auto& v : row)
                    v = weights.at (at++);
            for (int k = 0; k < 4 * hiddenSize; ++k)
                cell.b.push_back (weights.at (at++));
            for (int k = 0; k < hiddenSize; ++k)
                cell.h.push_back (weights.at (at++));
            for (int k = 0; k < hiddenSize; ++k)
                cell.c.push_back (weights.at (at++));
            cells.push_back (cell);
        }
        head.assign (outs, std::vector<double> (hiddenSize));
        for (auto& row : head)
            for (auto& v : row)
                v = weights.at (at++);
        for (int k = 0; k < outs; ++k)
            bias.push_back (weights.at (at++));
    }

    // Advances every layer by one frame and returns the head outputs; the state persists from call
    // to call.
    std::vector<double> step (std::vector<double> x)
    {
        for (auto& cell : cells)
        {
            const int H = cell.hidden;
            // Each layer's gate input is the frame input followed by that layer's previous h.
            std::vector<double> xh = x;
            xh.insert (xh.end(), cell.h.begin(), cell.h.end());
            std::vector<double> gate (4 * H);
            for (int r = 0; r < 4 * H; ++r)
            {
                gate[r] = cell.b[r];
                for (size_t k = 0; k < xh.size(); ++k)
                    gate[r] += cell.w[r][k] * xh[k];
            }
            for (int j = 0; j < H; ++j)
            {
                // The gate blocks sit at i 0, f H, g 2H and o 3H. The right side reads the
                // previous c, and h then uses the new c.
                cell.c[j] = sigmoid (gate[j]) * std::tanh (gate[2 * H + j]) + sigmoid (gate[H + j]) * cell.c[j];
                cell.h[j] = sigmoid (gate[3 * H + j]) * std::tanh (cell.c[j]);
            }
            // This layer's new h is the next layer's input, and after the last layer it feeds the
            // head.
            x = cell.h;
        }
        std::vector<double> y = bias;
        for (size_t k = 0; k < y.size(); ++k)
            for (size_t j = 0; j < x.size(); ++j)
                y[k] += head[k][j] * x[j];
        return y;
    }

    std::vector<Cell> cells;
    std::vector<std::vector<double>> head;
    std::vector<double> bias;
};

TEST (LSTMTest, StackedModelMatchesADoublePrecisionReference)
{
    struct Shape
    {
        int layers, inputs, hidden, outs;
    };
    // The second shape stacks three layers over two inputs and two outputs, so the layout of wider
    // matrices is checked too.
    for (const Shape s : { Shape { 2, 1, 4, 1 }, Shape { 3, 2, 3, 2 } })
    {
        const auto weights = randomWeights (static_cast<size_t> (nam::lstm::LSTM::weight_count (s.layers, s.inputs, s.hidden, s.outs)), 7);
        auto model = build (shape (s.layers, s.inputs, s.hidden, s.outs), weights);
        ReferenceLSTM reference (s.layers, s.inputs, s.hidden, s.outs, weights);

        std::vector<std::vector<float>> in (s.inputs);
        for (int j = 0; j < s.inputs; ++j)
            in[j] = randomSignal (200, 11 + j);
        std::vector<std::vector<float>> out (s.outs, std::vector<float> (200));
        std::vector<float*> inPtr, outPtr;
        for (auto& v : in)
            inPtr.push_back (v.data());
        for (auto& v : out)
            outPtr.push_back (v.data());
        // The model runs all 200 frames in one call, while the reference steps frame by frame
        // below and must track it through the recurrence.
        model->process (inPtr.data(), outPtr.data(), 200);

        for (int t = 0; t < 200; ++t)
        {
            std::vector<double> x;
            for (int j = 0; j < s.inputs; ++j)
                x.push_back (in[j][t]);
            const auto expected = reference.step (x);
            // A float model against a double reference, hence the 1e-4 tolerance.
            for (int k = 0; k < s.outs; ++k)
                ASSERT_NEAR (out[k][t], expected[k], 1e-4) << "layers " << s.layers << " frame " << t << " out " << k;
        }
    }
}

TEST (LSTMTest, ZeroGatesGiveTheHeadBias)
{
    // Gates, biases and initial states 0: every gate is 0.5, g is 0, so c and h stay 0.
    std::vector<float> weights (static_cast<size_t> (nam::lstm::LSTM::weight_count (2, 1, 3, 2)), 0.0f);
    // The last 8 values are the head: 2 outputs x 3 hidden weights, set to 1, then the two biases.
    // With h exactly 0 the weights contribute nothing, so each output equals its bias exactly.
    std::fill (weights.end() - 8, weights.end() - 2, 1.0f); // head weights
    weights[weights.size() - 2] = 0.25f;
    weights[weights.size() - 1] = -0.5f;
    auto model = build (shape (2, 1, 3, 2), weights);
    const auto out = run_channels (*model, randomSignal (64, 3), { 64 });
    for (int t = 0; t < 64; ++t)
    {
        EXPECT_EQ (out[0][t], 0.25f);
        EXPECT_EQ (out[1][t], -0.5f);
    }
}

TEST (LSTMTest, WithoutLayersTheInputPassesThrough)
{
    // No layers and 2 outputs, with 6 weights of 3.0; yet the first output copies the input and
    // the second stays at zero.
    auto model = build (shape (0, 1, 2, 2), std::vector<float> (6, 3.0f));
    const auto signal = randomSignal (20, 5);
    const auto out = run_channels (*model, signal, { 7 });
    EXPECT_EQ (out[0], signal);
    EXPECT_EQ (out[1], std::vector<float> (20, 0.0f));
}

TEST (LSTMTest, WarmUpIsHalfASecondAtTheStatedRate)
{
    // Rate 1 would give half a frame and yields 1; the unstated rate -1 also gives 1.
    for (const auto& [rate, count] : std::vector<std::pair<double, int>> { { 48000, 24000 }, { 44100, 22050 }, { 1, 1 }, { -1, 1 } })
        EXPECT_EQ (build (shape (1, 1, 1), tinyModel, rate)->warm_up_sample_count(), count) << rate;
}

TEST (LSTMTest, BlockSizeDoesNotChangeTheOutputAndProcessDoesNotAllocate)
{
    const auto weights = randomWeights (static_cast<size_t> (nam::lstm::LSTM::weight_count (2, 1, 5, 1)), 21);
    const auto signal = randomSignal (257, 22);

    auto whole = build (shape (2, 1, 5), weights);
    // With warm-up off, this reset does not run the model, so the state stays as loaded.
    whole->set_warm_up_on_reset (false);
    whole->reset (48000.0, 257);
    std::vector<float> in = signal;
    std::vector<float> out (signal.size());
    float* inPtr[] = { in.data() };
    float* outPtr[] = { out.data() };
    long newCount = 0;
    {
        zelk_test::AllocationCounter counter;
        // With the define at the top, Eigen's own guard asserts if Eigen allocates here; the
        // counter catches other allocations.
        Eigen::internal::set_is_malloc_allowed (false);
        whole->process (inPtr, outPtr, 257);
        Eigen::internal::set_is_malloc_allowed (true);
        newCount = counter.count();
    }
    EXPECT_EQ (newCount, 0);

    for (const std::vector<int>& blocks : { std::vector<int> { 1 }, std::vector<int> { 13, 1, 25 } })
    {
        auto split = build (shape (2, 1, 5), weights);
        // Bit-identical output, both for single frames and for an uneven cycle of 13, 1 and 25.
        EXPECT_EQ (run_channels (*split, signal, blocks)[0], out);
    }
}

TEST (LSTMTest, ResetKeepsTheState)
{
    const auto weights = randomWeights (static_cast<size_t> (nam::lstm::LSTM::weight_count (1, 1, 4, 1)), 31);
    auto a = build (shape (1, 1, 4), weights);
    auto b = build (shape (1, 1, 4), weights);
    // Only a has warm-up off, so its reset must not run the model; b is never reset.
    a->set_warm_up_on_reset (false);
    const auto first = randomSignal (40, 32), second = randomSignal (40, 33);
    run_channels (*a, first, { 40 });
    run_channels (*b, first, { 40 });
    a->reset (44100.0, 16);
    // a runs the second signal in blocks of 16 after a reset to a new rate and block size, while b
    // runs it in one block with no reset. Equal outputs mean the reset kept a's state.
    EXPECT_EQ (run_channels (*a, second, { 16 }), run_channels (*b, second, { 40 }));
}

TEST (LSTMTest, RefusesBadShapesBeforeAllocating)
{
    // Each config must be refused with exactly this message, with the 16-value list passed
    // throughout. A missing in_channels reads as 1, which then disagrees with input_size 2. The
    // 1024-channel limit applies even without layers. Values outside the int range are refused
    // with the number as written. For the two huge shapes the count is checked before any weight
    // is read, and the second count tops out at the largest signed 64-bit value.
    const std::vector<std::pair<json, std::string>> cases {
        { { { "num_layers", 1 }, { "input_size", -1 }, { "hidden_size", 1 } }, "LSTM input_size must not be negative (got -1)" },
        { { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", -3 } }, "LSTM hidden_size must not be negative (got -3)" },
        { { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", 1 }, { "in_channels", 2 } },
          "LSTM in_channels (2) must equal input_size (1)" },
        { { { "num_layers", 1 }, { "input_size", 2 }, { "hidden_size", 1 } }, "LSTM in_channels (1) must equal input_size (2)" },
        { shape (3, 1, 0), "LSTM hidden_size must be at least 1 when there are layers" },
        { shape (0, 5000, 1), "LSTM in_channels (5000) exceeds the limit of 1024 channels" },
        { shape (1, 1, 1, 0), "Channel counts must be positive" },
        { { { "num_layers", 1 }, { "input_size", 1 } }, "LSTM config is missing \"hidden_size\"" },
        { { { "input_size", 1 }, { "hidden_size", 1 } }, "LSTM config is missing \"num_layers\"" },
        { { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", 4294967297u } },
          "LSTM config \"hidden_size\" is out of range: 4294967297" },
        { { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", -1e12 } },
          "LSTM config \"hidden_size\" is out of range: -1000000000000.0" },
        // Sizes that only the weight count bounds: refused at once, nothing of that size is touched.
        { shape (1000, 1, 1000000), "LSTM needs 7996006005000001 weights, the model has 16" },
        { shape (2000000000, 1, 2000000000), "LSTM needs 9223372036854775807 weights, the model has 16" },
    };
    for (const auto& [config, message] : cases)
    {
        try
        {
            build (config, tinyModel);
            ADD_FAILURE() << config.dump();
        }
        catch (const std::runtime_error& e)
        {
            // Comparing as std::string checks the text, not the pointers.
            EXPECT_EQ (std::string (e.what()), message) << config.dump();
        }
    }
}

TEST (LSTMTest, ConfigNumbersFollowTheJsonLibrary)
{
    // Fractions truncate and booleans read as 0 or 1.
    auto parsed = nam::lstm::parse_lstm_config ({ { "num_layers", true }, { "input_size", 1.9 }, { "hidden_size", 2.5 } }, 48000.0);
    const auto& config = dynamic_cast<const nam::lstm::LSTMConfig&> (*parsed);
    EXPECT_EQ (config.num_layers, 1);
    EXPECT_EQ (config.input_size, 1);
    EXPECT_EQ (config.hidden_size, 2);
    EXPECT_EQ (config.in_channels, 1);
    EXPECT_EQ (config.out_channels, 1);

    try
    {
        // A number given as a string is not converted: the JSON library's type_error escapes, not
        // a runtime_error.
        nam::lstm::parse_lstm_config ({ { "num_layers", 1 }, { "input_size", "1" }, { "hidden_size", 2 } }, 48000.0);
        FAIL();
    }
    catch (const json::type_error& e)
    {
        EXPECT_STREQ (e.what(), "[json.exception.type_error.302] type must be number, but is string");
    }
}

TEST (LSTMTest, LoadsFromAModelFile)
{
    EXPECT_TRUE (nam::config_parser_registry().has ("LSTM"));

    const engine_test::ScratchDir dir ("LSTMFile");
    const auto path = dir / "tiny.nam";
    {
        json file { { "version", "0.5.4" },
                    { "architecture", "LSTM" },
                    { "config", { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", 1 } } },
                    { "weights", tinyModel },
                    { "sample_rate", 44100 } };
        // The temporary stream flushes and closes at the end of the statement, before the file is
        // loaded.
        std::ofstream (path) << file.dump();
    }

    auto loaded = nam::load_model_file (path);
    ASSERT_NE (dynamic_cast<nam::lstm::LSTM*> (loaded.get()), nullptr);
    // The file's 44100 Hz sets the warm-up to 22050 frames.
    EXPECT_EQ (loaded->warm_up_sample_count(), 22050);
    auto direct = build (shape (1, 1, 1), tinyModel);
    const auto signal = randomSignal (30, 41);
    // The outputs match a model built directly from the same config and weights.
    EXPECT_EQ (run_channels (*loaded, signal, { 30 }), run_channels (*direct, signal, { 30 }));
}

// zelk-render plays an LSTM file exactly as the engine runs it in process,
// warm-up included, whatever the block size.
TEST (LSTMTest, RenderToolPlaysAnLSTMFile)
{
    const engine_test::ScratchDir dir ("LSTMRender");
    const auto model_path = dir / "lstm.nam";
    {
        const json file { { "version", "0.5.4" },
                          { "architecture", "LSTM" },
                          { "config", { { "num_layers", 2 }, { "input_size", 1 }, { "hidden_size", 6 } } },
                          { "weights", randomWeights (static_cast<size_t> (nam::lstm::LSTM::weight_count (2, 1, 6, 1)), 51) },
                          { "sample_rate", 48000 } };
        std::ofstream (model_path) << file.dump();
    }
    const auto input = randomSignal (600, 52);
    ASSERT_TRUE (engine_test::write_mono_wav (dir / "in.wav", input));

    for (int block : { 37, 512 })
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        // On failure the full render command is printed, so it can be rerun by hand.
        ASSERT_TRUE (engine_test::render (model_path, dir / "in.wav", dir / "out.wav", block))
            << engine_test::render_command (model_path, dir / "in.wav", dir / "out.wav", block);
        const auto rendered = engine_test::read_mono_wav (dir / "out.wav");

        auto model = nam::load_model_file (model_path);
        ASSERT_NE (dynamic_cast<nam::lstm::LSTM*> (model.get()), nullptr);
        // The reset uses the block size the render tool is given, so both runs cut the signal
        // alike.
        model->reset (48000.0, block);
        const auto expected = engine_test::run_blocks (*model, input, { block });

        ASSERT_EQ (rendered.size(), input.size());
        double energy = 0.0;
        for (size_t t = 0; t < input.size(); ++t)
        {
            // Bit-identical, not approximate.
            ASSERT_EQ (rendered[t], expected[t]) << "frame " << t;
            energy += static_cast<double> (expected[t]) * expected[t];
        }
        // Two silent outputs would also match, so the output must carry some energy.
        EXPECT_GT (energy, 1e-3);
    }
}

} // namespace

namespace
{

// A stated rate sets the LSTM's warm-up to half a second, so a file must not be
// able to state billions of hertz. -1, a missing key, 0 and negative rates state
// nothing usable: those load with a warm-up of one frame.
TEST (LSTMTest, StatedSampleRatesAreBounded)
{
    // A null rate leaves sample_rate out of the file, which is the missing-key case.
    auto file = [] (const json& rate) {
        json f { { "version", "0.5.4" },
                 { "architecture", "LSTM" },
                 { "config", { { "num_layers", 1 }, { "input_size", 1 }, { "hidden_size", 1 } } },
                 { "weights", tinyModel } };
        if (! rate.is_null())
            f["sample_rate"] = rate;
        return f;
    };

    struct Loads
    {
        json rate;
        int warm_up;
    };
    // The upper bound of 768000 is accepted with a 384000-frame warm-up. The absent, -1, zero and
    // negative rates all fall back to 1 frame.
    for (const auto& row : { Loads { 768000, 384000 }, Loads { 48000, 24000 }, Loads { json(), 1 }, Loads { -1, 1 },
                             Loads { 0, 1 }, Loads { -48000, 1 }, Loads { -1e300, 1 } })
    {
        auto model = nam::create_model_from_json (file (row.rate));
        EXPECT_EQ (model->warm_up_sample_count(), row.warm_up) << row.rate.dump();
    }

    struct Refused
    {
        json rate;
        std::string text;
    };
    // Values above the limit, a fraction just past it, NaN and infinity are all refused; text is
    // how the message prints each number.
    for (const auto& row : { Refused { 1e10, "1e+10" }, Refused { 4e9, "4e+09" }, Refused { 768000.5, "768000.5" },
                             Refused { 1e300, "1e+300" }, Refused { std::nan (""), "nan" },
                             Refused { INFINITY, "inf" } })
    {
        try
        {
            nam::create_model_from_json (file (row.rate));
            ADD_FAILURE() << "rate " << row.text << " loaded";
        }
        catch (const std::runtime_error& e)
        {
            // The message prints the rate in the text form given for each row.
            EXPECT_EQ (e.what(), "Model sample_rate " + row.text + " is not supported (at most 768000 Hz)");
        }
    }
}

} // namespace
