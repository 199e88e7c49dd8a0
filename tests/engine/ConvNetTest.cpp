// Eigen's allocation guard must be on before Eigen is first included.
#ifndef EIGEN_RUNTIME_NO_MALLOC
#define EIGEN_RUNTIME_NO_MALLOC
#endif
#include <Eigen/Core>

#include "engine/ConvNet.h"
#include "engine/ModelFile.h"

#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nam::json;

// Defaults: one input, one output, 8 channels, three blocks with dilations 1, 2 and 4, Tanh, no
// batch normalisation and no groups.
struct Shape
{
    int in = 1;
    int out = 1;
    int channels = 8;
    std::vector<int> dilations { 1, 2, 4 };
    bool batchnorm = false;
    json activation = "Tanh";
    int groups = 1;
};

// Weights in file order with random values; variances are kept positive and
// eps small so that the normalisation is well defined.
std::vector<float> makeWeights (const Shape& s, unsigned seed)
{
    // Per block, kernel-2 convolution weights (2 × channels × in / groups), then either five
    // batch-normalisation parts (4 × channels + 1) or a bias per channel. A head of channels × out
    // weights plus out biases comes last. With the defaults this is 24 + 136 + 136 + 9 = 305
    // values, or 49 + 161 + 161 + 9 = 380 with batch normalisation.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> any (-0.6f, 0.6f), positive (0.3f, 2.0f);
    std::vector<float> w;
    auto add = [&w] (int n, auto& dist, std::mt19937& r) {
        for (int i = 0; i < n; ++i)
            w.push_back (dist (r));
    };
    int in = s.in;
    for (std::size_t b = 0; b < s.dilations.size(); ++b)
    {
        add (2 * s.channels * in / s.groups, any, rng);
        if (s.batchnorm)
        {
            add (s.channels, any, rng);      // running mean
            add (s.channels, positive, rng); // running var
            add (s.channels, any, rng);      // weight
            add (s.channels, any, rng);      // bias
            w.push_back (1e-3f);             // eps
        }
        else
            add (s.channels, any, rng);
        in = s.channels;
    }
    add (s.channels * s.out + s.out, any, rng);
    return w;
}

json modelFile (const Shape& s, const std::vector<float>& weights)
{
    json config = { { "channels", s.channels }, { "dilations", s.dilations }, { "batchnorm", s.batchnorm },
                    { "activation", s.activation }, { "groups", s.groups },
                    { "in_channels", s.in }, { "out_channels", s.out } };
    return { { "version", "0.5.0" }, { "architecture", "ConvNet" }, { "config", config }, { "weights", weights } };
}

std::unique_ptr<nam::DSP> build (const Shape& s, const std::vector<float>& weights)
{
    return nam::create_model_from_json (modelFile (s, weights));
}

// Reference forms of the activations the tests use. Any other activation throws, so a shape cannot
// pass without a reference to compare against.
double activate (const json& a, double v)
{
    if (a == "Tanh")
        return std::tanh (v);
    if (a == "ReLU")
        return v > 0 ? v : 0;
    if (a.is_object() && a["type"] == "LeakyReLU")
        return v > 0 ? v : v * a["negative_slope"].get<double>();
    throw std::logic_error ("no reference for this activation");
}

// The network computed directly from the weight list: the dilated convolution
// by time index, the batch normalisation unfolded. x and the result are
// [frame][channel].
std::vector<std::vector<double>> reference (const Shape& s, const std::vector<float>& w,
                                            const std::vector<std::vector<double>>& x)
{
    std::size_t p = 0;
    auto sig = x;
    int in = s.in;
    const int C = s.channels;
    for (int d : s.dilations)
    {
        // Read in the same order as Conv1D (group, row, column, tap, tap fastest), with kernel
        // size fixed at 2.
        const int o = C / s.groups, i = in / s.groups;
        // W[k][row][col]; entries outside a row's group stay 0.
        std::vector<std::vector<std::vector<double>>> W (2, std::vector<std::vector<double>> (C, std::vector<double> (in, 0.0)));
        for (int g = 0; g < s.groups; ++g)
            for (int r = 0; r < o; ++r)
                for (int c = 0; c < i; ++c)
                    for (int k = 0; k < 2; ++k)
                        W[k][g * o + r][g * i + c] = w[p++];
        std::vector<double> bias (C, 0.0), mean (C), var (C), gain (C), shift (C);
        double eps = 0.0;
        auto read = [&] (std::vector<double>& v) {
            for (auto& e : v)
                e = w[p++];
        };
        // With batch normalisation the convolution has no bias of its own, so bias stays 0. The
        // five parts are read in file order, with eps last.
        if (s.batchnorm)
        {
            read (mean);
            read (var);
            read (gain);
            read (shift);
            eps = w[p++];
        }
        else
            read (bias);

        std::vector<std::vector<double>> next (sig.size(), std::vector<double> (C));
        for (std::size_t t = 0; t < sig.size(); ++t)
            for (int r = 0; r < C; ++r)
            {
                double v = bias[r];
                for (int c = 0; c < in; ++c)
                {
                    // Tap 1 is the current frame and tap 0 the frame d back. Frames before the
                    // start count as zero.
                    v += W[1][r][c] * sig[t][c];
                    if (t >= (std::size_t) d)
                        v += W[0][r][c] * sig[t - d][c];
                }
                if (s.batchnorm)
                    v = (v - mean[r]) / std::sqrt (var[r] + eps) * gain[r] + shift[r];
                next[t][r] = activate (s.activation, v);
            }
        sig = std::move (next);
        in = C;
    }
    std::vector<std::vector<double>> y (sig.size(), std::vector<double> (s.out));
    // The head holds channels weights for each output row, followed by all out biases.
    const std::size_t head = p;
    for (std::size_t t = 0; t < sig.size(); ++t)
        for (int k = 0; k < s.out; ++k)
        {
            double v = w[head + (std::size_t) (s.channels * s.out + k)];
            for (int c = 0; c < C; ++c)
                v += w[head + (std::size_t) (k * C + c)] * sig[t][c];
            y[t][k] = v;
        }
    // Guards the reference itself: its reading of the layout must use every weight exactly once.
    if (head + (std::size_t) (s.channels * s.out + s.out) != w.size())
        throw std::logic_error ("reference did not use every weight");
    return y;
}

std::vector<std::vector<float>> randomSignal (int channels, int frames, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<std::vector<float>> x (channels, std::vector<float> (frames));
    for (auto& ch : x)
        for (auto& v : ch)
            v = dist (rng);
    return x;
}

// Runs x ([channel][frame]) through the model in blocks of the given sizes, cycling.
std::vector<std::vector<float>> run (nam::DSP& m, const std::vector<std::vector<float>>& x, const std::vector<int>& sizes)
{
    const int frames = (int) x[0].size();
    std::vector<std::vector<float>> y (m.get_out_channels(), std::vector<float> (frames, 0.0f));
    std::vector<const float*> ip (x.size());
    std::vector<float*> op (y.size());
    for (int done = 0, i = 0; done < frames; ++i)
    {
        const int n = std::min (sizes[(std::size_t) i % sizes.size()], frames - done);
        for (std::size_t c = 0; c < x.size(); ++c)
            ip[c] = x[c].data() + done;
        for (std::size_t k = 0; k < y.size(); ++k)
            op[k] = y[k].data() + done;
        m.process (const_cast<float**> (ip.data()), op.data(), n);
        done += n;
    }
    return y;
}

// Warm-up is off unless asked for, so every model starts from silent history and outputs can be
// compared exactly.
std::unique_ptr<nam::DSP> ready (const Shape& s, const std::vector<float>& w, int maxBlock, bool warmUp = false)
{
    auto m = build (s, w);
    m->set_warm_up_on_reset (warmUp);
    m->reset (48000.0, maxBlock);
    return m;
}

TEST (ConvNetTest, WeightCountMustMatchTheStructure)
{
    // The counts follow from makeWeights with the default shape: 305 without batch normalisation
    // and 380 with it.
    for (auto [batchnorm, count] : { std::pair { false, 305 }, std::pair { true, 380 } })
    {
        Shape s;
        s.batchnorm = batchnorm;
        auto w = makeWeights (s, 1);
        ASSERT_EQ (w.size(), (std::size_t) count);

        auto m = build (s, w);
        auto& net = dynamic_cast<nam::convnet::ConvNet&> (*m);
        EXPECT_EQ (net.warm_up_sample_count(), 8);
        EXPECT_EQ (net.get_receptive_field(), 4);

        // One weight too few and one too many are refused with the same message. resize() either
        // drops the last value or pads with 0.5.
        for (int extra : { -1, 1 })
        {
            std::vector<float> wrong = w;
            wrong.resize ((std::size_t) (count + extra), 0.5f);
            try
            {
                build (s, wrong);
                ADD_FAILURE() << count + extra << " weights accepted";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "Didn't touch all the weights when initializing ConvNet") << count + extra;
            }
        }
    }
}

TEST (ConvNetTest, MatchesADirectComputation)
{
    // Shapes in order: default; batch normalisation; ReLU with 2 outputs, 5 channels and four
    // dilations; grouped; depthwise; and a single channel with one block.
    std::vector<Shape> shapes (6);
    shapes[1].batchnorm = true;
    shapes[2].batchnorm = true;
    shapes[2].activation = "ReLU";
    shapes[2].out = 2;
    shapes[2].channels = 5;
    shapes[2].dilations = { 3, 1, 8, 2 };
    // Grouped: two input channels into four, two groups.
    shapes[3].in = 2;
    shapes[3].channels = 4;
    shapes[3].groups = 2;
    shapes[3].activation = { { "type", "LeakyReLU" }, { "negative_slope", 0.2 } };
    // Depthwise: channels, input channels and groups all equal.
    shapes[4].in = 3;
    shapes[4].channels = 3;
    shapes[4].groups = 3;
    shapes[4].batchnorm = true;
    shapes[5].channels = 1;
    shapes[5].dilations = { 1 };

    for (std::size_t i = 0; i < shapes.size(); ++i)
    {
        const auto& s = shapes[i];
        const auto w = makeWeights (s, 10 + (unsigned) i);
        const auto x = randomSignal (s.in, 300, 20 + (unsigned) i);
        auto m = ready (s, w, 64);
        // Blocks of 64, 13, 1 and 40 in turn cover 300 frames with boundaries at many offsets.
        const auto y = run (*m, x, { 64, 13, 1, 40 });

        // The reference takes [frame][channel], so the signal is transposed.
        std::vector<std::vector<double>> xt (300, std::vector<double> (s.in));
        for (int c = 0; c < s.in; ++c)
            for (int t = 0; t < 300; ++t)
                xt[t][c] = x[c][t];
        const auto expected = reference (s, w, xt);
        double worst = 0.0;
        for (int k = 0; k < s.out; ++k)
            for (int t = 0; t < 300; ++t)
                worst = std::max (worst, std::abs (y[k][t] - expected[t][k]));
        EXPECT_LT (worst, 2e-5) << "shape " << i;
    }
}

TEST (ConvNetTest, BatchNormFoldsIntoScaleAndOffset)
{
    // mean 0, var 1, eps 0, weight 1, bias 0 leave the values unchanged.
    std::vector<float> identity;
    // Three values each for mean 0, variance 1, weight 1 and bias 0, then eps 0: 13 values, all of
    // which the constructor must read.
    for (float v : { 0.0f, 1.0f, 1.0f, 0.0f })
        identity.insert (identity.end(), 3, v);
    identity.push_back (0.0f);
    float* cursor = identity.data();
    nam::convnet::BatchNorm bn (3, cursor);
    EXPECT_EQ (cursor, identity.data() + identity.size());
    EXPECT_EQ (bn.scale, Eigen::VectorXf::Ones (3));
    EXPECT_EQ (bn.loc, Eigen::VectorXf::Zero (3));

    // mean 1, var 3, eps 1, weight 4, bias 0.5: scale 4 / 2 = 2, loc 0.5 - 1 * 2 = -1.5.
    std::vector<float> w { 1, 3, 4, 0.5f, 1 };
    cursor = w.data();
    nam::convnet::BatchNorm one (1, cursor);
    Eigen::MatrixXf x { { 10.0f, -1.0f, 3.0f } };
    // The last two arguments select columns 1 up to, but not including, 3. With scale 2 and offset
    // −1.5: −1 × 2 − 1.5 = −3.5 and 3 × 2 − 1.5 = 4.5.
    one.process (x, 1, 3);
    EXPECT_EQ (x, (Eigen::MatrixXf { { 10.0f, -3.5f, 4.5f } })) << "only columns 1 and 2 change";
}

TEST (ConvNetTest, BlockSizesDoNotChangeTheOutput)
{
    Shape s;
    s.batchnorm = true;
    s.out = 2;
    const auto w = makeWeights (s, 3);
    const auto x = randomSignal (1, 64, 4);

    // Four copies of the same network: one 64-frame block, single frames, uneven blocks, and a
    // model reset for 16 frames that is handed a 64-frame block.
    auto whole = ready (s, w, 64);
    const auto expected = run (*whole, x, { 64 });
    auto single = ready (s, w, 64);
    const auto frames = run (*single, x, { 1 });
    auto uneven = ready (s, w, 64);
    const auto mixed = run (*uneven, x, { 13, 1, 25 });
    // Blocks longer than the size given to reset run in pieces.
    auto small = ready (s, w, 16);
    const auto pieces = run (*small, x, { 64 });

    for (int k = 0; k < 2; ++k)
        for (int t = 0; t < 64; ++t)
        {
            EXPECT_NEAR (frames[k][t], expected[k][t], 1e-6f) << k << "," << t;
            EXPECT_NEAR (mixed[k][t], expected[k][t], 1e-6f) << k << "," << t;
            EXPECT_NEAR (pieces[k][t], expected[k][t], 1e-6f) << k << "," << t;
        }
}

TEST (ConvNetTest, ReceptiveFieldAndWarmUp)
{
    Shape s;
    const auto w = makeWeights (s, 5);

    // An impulse reaches 1 + 1 + 2 + 4 - 1 = 7 frames ahead and no further.
    std::vector<std::vector<float>> impulse (1, std::vector<float> (40, 0.0f));
    impulse[0][10] = 1.0f;
    const std::vector<std::vector<float>> silence (1, std::vector<float> (40, 0.0f));
    auto a = ready (s, w, 40);
    auto b = ready (s, w, 40);
    const auto hit = run (*a, impulse, { 40 });
    const auto quiet = run (*b, silence, { 40 });
    // Frame 17 = 10 + 7 still feels the impulse. Frames from 18 on, and frames before 10, must
    // match silence exactly, because the network is causal with a finite reach.
    EXPECT_NE (hit[0][17], quiet[0][17]);
    for (int t = 18; t < 40; ++t)
        EXPECT_EQ (hit[0][t], quiet[0][t]) << t;
    for (int t = 0; t < 10; ++t)
        EXPECT_EQ (hit[0][t], quiet[0][t]) << t;

    // Warm-up runs at least 8 frames of silence: afterwards the model answers
    // as one that has been fed silence for a while, unlike a fresh one.
    const auto x = randomSignal (1, 32, 6);
    auto warmed = ready (s, w, 3, true);
    auto fed = ready (s, w, 3);
    // Thirty frames of silence, well past the 8 frames warm-up runs.
    run (*fed, std::vector<std::vector<float>> (1, std::vector<float> (30, 0.0f)), { 3 });
    auto fresh = ready (s, w, 3);
    const auto yWarm = run (*warmed, x, { 3 });
    const auto yFed = run (*fed, x, { 3 });
    const auto yFresh = run (*fresh, x, { 3 });
    // History older than the network's reach is forgotten, so any run of silence at least that
    // long leaves the same state. That is why exact equality holds.
    EXPECT_EQ (yWarm, yFed);
    EXPECT_NE (yWarm, yFresh);

    // A reset clears the history again.
    fed->reset (48000.0, 3);
    EXPECT_EQ (run (*fed, x, { 3 }), yFresh);
}

TEST (ConvNetTest, ProcessDoesNotAllocate)
{
    Shape s;
    s.batchnorm = true;
    s.out = 2;
    s.channels = 16;
    // A deep network with dilations up to 128, and a depthwise one, both with warm-up on.
    s.dilations = { 1, 2, 4, 8, 16, 32, 64, 128 };
    Shape depthwise;
    depthwise.in = 4;
    depthwise.channels = 4;
    depthwise.groups = 4;
    for (const auto& shape : { s, depthwise })
    {
        const int maxBlock = 2048;
        auto m = ready (shape, makeWeights (shape, 7), maxBlock, true);
        const auto x = randomSignal (shape.in, maxBlock, 8);
        std::vector<std::vector<float>> y (shape.out, std::vector<float> (maxBlock));
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (auto& c : x)
            ip.push_back (c.data());
        for (auto& c : y)
            op.push_back (c.data());

        // Eigen's guard only fires where its assertions are compiled in; the
        // counter sees every heap call whatever the build type.
        zelk_test::AllocationCounter counter;
        // Allocation stays forbidden only around the process() loop, and is allowed again before
        // the EXPECT so that gtest may allocate.
        Eigen::internal::set_is_malloc_allowed (false);
        // Enough blocks of varying size to pass several history rewinds.
        for (int i = 0; i < 300; ++i)
            m->process (const_cast<float**> (ip.data()), op.data(), 1 + (i * 397) % maxBlock);
        Eigen::internal::set_is_malloc_allowed (true);
        EXPECT_EQ (counter.count(), 0) << "channels " << shape.channels;
    }
}

// The render tool runs a ConvNet file, and a container whose last submodel is
// that ConvNet, exactly as the engine runs them in process.
TEST (ConvNetTest, RenderToolPlaysConvNetAndContainerFiles)
{
    const engine_test::ScratchDir dir ("ConvNetRender");

    const int frames = 500;
    const auto x = randomSignal (1, frames, 11);
    ASSERT_TRUE (engine_test::write_mono_wav (dir / "in.wav", x[0]));

    Shape s;
    s.batchnorm = true;
    json convnet = modelFile (s, makeWeights (s, 12));
    // The container states 48000 as well; a submodel rate that differs from the container's would
    // be refused.
    convnet["sample_rate"] = 48000;
    // A two-tap, bias-free Linear model as the first submodel. A new container plays its last
    // submodel, so the container file must sound like the ConvNet alone.
    const json linear = { { "version", "0.5.0" },
                          { "architecture", "Linear" },
                          { "config", { { "receptive_field", 2 }, { "bias", false } } },
                          { "weights", { 1.0, 0.0 } } };
    const json container = { { "version", "0.5.0" },
                             { "architecture", "SlimmableContainer" },
                             { "config", { { "submodels", { { { "max_value", 0.5 }, { "model", linear } },
                                                             { { "max_value", 1.0 }, { "model", convnet } } } } } },
                             { "weights", json::array() },
                             { "sample_rate", 48000 } };

    // The reference runs in process with 64-frame blocks, the same block size passed to the render
    // tool.
    auto expectedModel = nam::create_model_from_json (convnet);
    expectedModel->reset (48000.0, 64);
    const auto expected = run (*expectedModel, x, { 64 });

    for (const auto& [name, file] : { std::pair { "convnet.nam", convnet }, std::pair { "container.nam", container } })
    {
        std::ofstream (dir / name) << file.dump();
        ASSERT_TRUE (engine_test::render (dir / name, dir / "in.wav", dir / "out.wav", 64)) << name;

        const auto y = engine_test::read_mono_wav (dir / "out.wav");
        ASSERT_EQ (y.size(), static_cast<std::size_t> (frames)) << name;
        for (int t = 0; t < frames; ++t)
            ASSERT_EQ (y[t], expected[0][t]) << name << " frame " << t;
    }
}

TEST (ConvNetTest, RefusesBadSettings)
{
    // Each case starts from a valid default file and changes one config value.
    auto fileWith = [] (const std::function<void (json&)>& change) {
        Shape s;
        json f = modelFile (s, makeWeights (s, 9));
        change (f["config"]);
        return f;
    };
    struct Case
    {
        const char* what;
        json file;
        std::string message;
    };
    // Errors raised by nlohmann::json keep its own message text. The two group cases fail in the
    // convolution layer and report its message without a ConvNet prefix: one input into 2 groups,
    // and 8 channels into 3 groups.
    const std::vector<Case> cases {
        { "batchnorm a number", fileWith ([] (json& c) { c["batchnorm"] = 1; }),
          "[json.exception.type_error.302] type must be boolean, but is number" },
        { "dilations a string", fileWith ([] (json& c) { c["dilations"] = "1,2"; }),
          "[json.exception.type_error.302] type must be array, but is string" },
        { "channels a string", fileWith ([] (json& c) { c["channels"] = "8"; }),
          "[json.exception.type_error.302] type must be number, but is string" },
        { "no activation", fileWith ([] (json& c) { c.erase ("activation"); }),
          "[json.exception.out_of_range.403] key 'activation' not found" },
        { "unknown activation", fileWith ([] (json& c) { c["activation"] = "Swish"; }), "Unknown activation type: Swish" },
        { "no dilations", fileWith ([] (json& c) { c["dilations"] = json::array(); }), "ConvNet: 'dilations' must not be empty" },
        { "dilation 0", fileWith ([] (json& c) { c["dilations"] = { 1, 0, 4 }; }), "ConvNet: a dilation must be at least 1 (got 0)" },
        { "dilation past int", fileWith ([] (json& c) { c["dilations"] = { 1, 2, 1e10 }; }), "ConvNet: a dilation is out of range" },
        { "huge dilation", fileWith ([] (json& c) { c["dilations"] = { 1, 2, 2000000000 }; }),
          "ConvNet: the dilations reach 2000000004 frames back, past the limit of 16777216" },
        { "channels 0", fileWith ([] (json& c) { c["channels"] = 0; }), "ConvNet: 'channels' must be at least 1 (got 0)" },
        { "channels -8", fileWith ([] (json& c) { c["channels"] = -8; }), "ConvNet: 'channels' must be at least 1 (got -8)" },
        { "channels past the limit", fileWith ([] (json& c) { c["channels"] = 5000; }),
          "ConvNet: 'channels' (5000) exceeds the limit of 1024 channels" },
        { "groups 0", fileWith ([] (json& c) { c["groups"] = 0; }), "ConvNet: 'groups' must be at least 1 (got 0)" },
        { "groups not dividing the input", fileWith ([] (json& c) { c["groups"] = 2; }),
          "in_channels (1) must be divisible by numGroups (2)" },
        { "groups not dividing the channels", fileWith ([] (json& c) { c["in_channels"] = 3; c["groups"] = 3; }),
          "out_channels (8) must be divisible by numGroups (3)" },
        { "no input channel", fileWith ([] (json& c) { c["in_channels"] = 0; }), "Channel counts must be positive" },
        { "negative output channels", fileWith ([] (json& c) { c["out_channels"] = -1; }), "Channel counts must be positive" },
    };
    // std::exception is caught because the JSON errors are not std::runtime_error.
    for (const auto& c : cases)
    {
        try
        {
            nam::create_model_from_json (c.file);
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (e.what(), c.message) << c.what;
        }
    }
}

} // namespace
