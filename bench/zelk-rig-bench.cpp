// Real-time factors of the whole plug-in processor and of its spring reverb.
//
// Rig/both_amps_spring runs LumbraRigAudioProcessor::processBlock on stereo
// blocks of 64 frames with the same standard WaveNet in both amps and the spring
// on (gates off, Color off). Model/standard_wavenet runs that model file alone
// on the engine, in the same run: the rig does twice that work plus the chain,
// so 0.5 x Model / Rig is the share of the rig's time the two models take.
// Spring/* runs the spring reverb alone, through its block call and sample by
// sample. The counter x_realtime is seconds of audio per second of CPU time at
// 48 kHz.
//
// The bench writes its own model file with random weights (fixed seed).

#include "bench/BenchFiles.h"
#include "engine/ModelFile.h"
#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/SpringReverb.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;

// The standard WaveNet, with random weights.
std::filesystem::path writeStandardWaveNet (const std::filesystem::path& dir)
{
    const auto path = dir / "standard_wavenet.nam";
    std::ofstream out (path);
    out << bench_files::wavenet_file (false, 1).dump();
    if (! out)
        throw std::runtime_error ("cannot write " + path.string());
    return path;
}

void reportRealtime (benchmark::State& state, int framesPerIteration)
{
    state.counters["x_realtime"] = benchmark::Counter (static_cast<double> (framesPerIteration)
                                                           * static_cast<double> (state.iterations()) / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

void setParameter (LumbraRigAudioProcessor& processor, const char* parameterId, float value)
{
    auto* parameter = processor.apvts.getParameter (parameterId);
    if (parameter == nullptr)
        throw std::runtime_error (std::string ("no parameter ") + parameterId);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

void runRig (benchmark::State& state, const std::filesystem::path& modelPath)
{
    namespace id = zelk::params::id;
    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<LumbraRigAudioProcessor>();
    setParameter (*processor, id::ampAOn, 1.0f);
    setParameter (*processor, id::ampBOn, 1.0f);
    setParameter (*processor, id::ampAPan, -0.3f);
    setParameter (*processor, id::ampBPan, 0.3f);
    setParameter (*processor, id::springOn, 1.0f);
    setParameter (*processor, id::springMix, 0.3f);
    processor->prepareToPlay (sampleRate, blockSize);

    for (auto* slot : { &processor->namA, &processor->namB })
    {
        slot->requestLoad (juce::String (modelPath.string()));
        if (! slot->waitUntilIdle (60000) || ! slot->modelLoaded.load())
        {
            state.SkipWithError ("the model did not load");
            return;
        }
    }

    const auto input = bench_files::random_weights (static_cast<size_t> (blockSize) * 2, 7, 0.3f);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input.data() + c * blockSize, blockSize);
        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (1)[blockSize - 1]);
    }
    reportRealtime (state, blockSize);
    processor->releaseResources();
}

void runModel (benchmark::State& state, const std::filesystem::path& modelPath)
{
    auto model = nam::load_model_file (modelPath);
    model->reset (sampleRate, blockSize);
    auto in = bench_files::random_weights (blockSize, 7, 0.3f);
    std::vector<float> out (blockSize);
    float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    for (auto _ : state)
    {
        model->process (inputs, outputs, blockSize);
        benchmark::DoNotOptimize (out[blockSize - 1]);
        benchmark::ClobberMemory();
    }
    reportRealtime (state, blockSize);
}

// The spring alone on noise, with decay, dispersion and drive at mid travel.
void runSpring (benchmark::State& state, int numChannels, bool perSample)
{
    auto spring = std::make_unique<SpringReverb>();
    spring->prepare (sampleRate, numChannels);
    spring->setParameters (0.5f, 0.5f, 0.5f);
    const auto input = bench_files::random_weights (static_cast<size_t> (blockSize) * 2, 11, 0.3f);
    std::vector<float> buffer (input);
    float* const channels[] = { buffer.data(), buffer.data() + blockSize };
    for (auto _ : state)
    {
        std::copy (input.begin(), input.end(), buffer.begin());
        if (perSample)
        {
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    channels[c][i] = spring->processSample (c, channels[c][i]);
        }
        else
        {
            spring->process (channels, numChannels, blockSize);
        }
        benchmark::DoNotOptimize (buffer[blockSize - 1]);
        benchmark::ClobberMemory();
    }
    reportRealtime (state, blockSize);
}

} // namespace

int main (int argc, char** argv)
{
    const auto dir = std::filesystem::temp_directory_path() / ("zelk-rig-bench-" + std::to_string (juce::Time::currentTimeMillis()));
    std::filesystem::create_directories (dir);
    const auto modelPath = writeStandardWaveNet (dir);

    benchmark::RegisterBenchmark ("Rig/both_amps_spring", [modelPath] (benchmark::State& s) { runRig (s, modelPath); });
    benchmark::RegisterBenchmark ("Model/standard_wavenet", [modelPath] (benchmark::State& s) { runModel (s, modelPath); });
    benchmark::RegisterBenchmark ("Spring/mono", [] (benchmark::State& s) { runSpring (s, 1, false); });
    benchmark::RegisterBenchmark ("Spring/stereo", [] (benchmark::State& s) { runSpring (s, 2, false); });
    benchmark::RegisterBenchmark ("Spring/mono_per_sample", [] (benchmark::State& s) { runSpring (s, 1, true); });
    benchmark::RegisterBenchmark ("Spring/stereo_per_sample", [] (benchmark::State& s) { runSpring (s, 2, true); });

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
    return 0;
}
