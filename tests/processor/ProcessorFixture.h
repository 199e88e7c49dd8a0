#pragma once

// Shared set-up for the tests that drive LumbraRigAudioProcessor directly: a
// processor, a folder of its own for files, parameter access by ID, and Linear
// model files whose output is known in closed form.

#include "plugin/processor/LumbraRigAudioProcessor.h"

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"
#include "tests/support/MessagePump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace zelk_test
{

constexpr int idleTimeoutMs = 30000;

class ProcessorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path (ZELK_TEST_TMP_DIR) / info->test_suite_name() / info->name();
        std::filesystem::remove_all (dir);
        std::filesystem::create_directories (dir);
        beforeProcessor();
        processor = std::make_unique<LumbraRigAudioProcessor>();
    }

    /** Runs once the test's folder exists, before the processor is made. */
    virtual void beforeProcessor() {}

    void TearDown() override
    {
        processor.reset();
        std::error_code ignored;
        std::filesystem::remove_all (dir, ignored);
    }

    /** Sets a parameter the way a host does, in its own range. */
    void set (const char* parameterId, float value) { set (*processor, parameterId, value); }

    static void set (LumbraRigAudioProcessor& p, const char* parameterId, float value)
    {
        auto* parameter = p.apvts.getParameter (parameterId);
        ASSERT_NE (parameter, nullptr) << parameterId;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    float value (const char* parameterId) const { return processor->apvts.getRawParameterValue (parameterId)->load(); }

    /** Writes a one-tap Linear model: its output is weight times its input. */
    juce::String writeLinear (const std::string& name, float weight, int sampleRate = 48000) const
    {
        const auto path = dir / name;
        std::ofstream (path) << R"({"version":"0.5.4","architecture":"Linear",)"
                             << R"("config":{"receptive_field":1,"bias":false},"weights":[)" << weight
                             << R"(],"sample_rate":)" << sampleRate << "}";
        return juce::String (path.string());
    }

    /** Loads a file into a slot and waits for the loader. */
    static void load (NamStage& slot, const juce::String& path)
    {
        slot.requestLoad (path);
        ASSERT_TRUE (slot.waitUntilIdle (idleTimeoutMs));
        ASSERT_EQ (slot.getLastError(), "");
        ASSERT_TRUE (slot.modelLoaded.load());
    }

    /** The normalising gain a slot reaches for a model file, from a measurement
        of a separately built copy of the model. */
    static double normalisingGain (const juce::String& path, double sampleRate, int blockSize)
    {
        auto model = nam::load_model_file (path.toStdString(), false);
        model->reset (sampleRate, blockSize);
        const auto level = measureModelLoudness (*model, sampleRate, blockSize);
        EXPECT_TRUE (level.valid);
        return std::pow (10.0, std::clamp (-18.0 - level.levelDb, -12.0, 30.0) / 20.0);
    }

    /** Runs blocks of silence so the slots' gains and every smoother settle. */
    void settle (int numChannels, int blockSize, int blocks = 200)
    {
        juce::AudioBuffer<float> buffer (numChannels, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            processor->processBlock (buffer, midi);
        }
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::filesystem::path dir;
    std::unique_ptr<LumbraRigAudioProcessor> processor;
};

} // namespace zelk_test
