// zelk-host, run as a user runs it, rendering through the built ZELK.vst3; and
// both tools that read state files (zelk-host, zelk-snapshot) on files they
// refuse and on their command lines.

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "tests/support/LinearModelFile.h"
#include "tests/support/StateText.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace
{
constexpr double rate = 48000.0;

// Climbs two directories up from ZELK_BUILT_VST3_BINARY_DIR to reach the bundle path that every
// test passes to --plugin.
juce::File builtBundle()
{
    return juce::File (ZELK_BUILT_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
}

// exitCode stays -1 when the child never starts, so such a run fails every test that expects 0, 1
// or 2; output holds only the streams that were asked for.
struct Result
{
    int exitCode = -1;
    juce::String output;
};

/** Points HOME at a folder while it lives, so that the presets folder lies in it. */
class ScopedHome
{
public:
    // saved is filled only when HOME was set, so the destructor can tell an earlier value from no
    // value at all; setenv with 1 overwrites any existing HOME.
    explicit ScopedHome (const juce::File& home)
    {
        if (const char* previous = std::getenv ("HOME"))
            saved = previous;
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    // Puts HOME back exactly as it was, or removes it if it was unset, so later tests and tools
    // see the original environment.
    ~ScopedHome()
    {
        if (saved)
            setenv ("HOME", saved->c_str(), 1);
        else
            unsetenv ("HOME");
    }

private:
    std::optional<std::string> saved;
};

class ZelkHostToolTest : public ::testing::Test
{
protected:
    // Each test starts in an empty folder; registering the basic formats lets read() open the WAV
    // files the tool writes.
    void SetUp() override
    {
        zelk_test::makeFreshTestFolder (dir, "zelk-host");
        formats.registerBasicFormats();
    }

    // Removes the folder with everything written into it, including the fake home and its presets.
    void TearDown() override { dir.deleteRecursively(); }

    // args is taken by value, so inserting the tool's path first leaves the caller's array
    // untouched.
    Result run (juce::StringArray args) const
    {
        args.insert (0, ZELK_HOST_TOOL);
        return runProgram (args);
    }

    /** Runs a program; its output is what it writes on the streams asked for. */
    static Result runProgram (const juce::StringArray& args,
                              int streams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
    {
        juce::ChildProcess child;
        Result result;
        if (! child.start (args, streams))
            return result;
        // Only the streams named in the flags reach output, which is how the help test checks
        // stdout and stderr separately.
        result.output = child.readAllProcessOutput();
        // The exit code is read only after waiting, for up to 120 s.
        child.waitForProcessToFinish (120000);
        result.exitCode = (int) child.getExitCode();
        return result;
    }

    juce::File writeLinear (const juce::String& name, float weight) const
    {
        return zelk_test::writeLinearModel (dir, name, weight);
    }

    /** Two seconds of noise. */
    juce::File writeInput (int channels) const
    {
        // 2 * rate gives 96000 frames per channel.
        juce::AudioBuffer<float> audio (channels, (int) (2 * rate));
        // The fixed seed makes every call write the same noise, with samples in [-0.4, 0.4).
        juce::Random random (5);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (c, i, 0.8f * (random.nextFloat() - 0.5f));

        // The channel count in the name keeps the mono and stereo inputs of one test apart.
        const auto file = dir.getChildFile ("in" + juce::String (channels) + ".wav");
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (file.createOutputStream().release(), rate, (unsigned) channels, 32, {}, 0));
        EXPECT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return file;
    }

    // Returns an empty buffer when the file cannot be opened, and isFloat then keeps the caller's
    // value. isFloat is true only for 32-bit floating-point data.
    juce::AudioBuffer<float> read (const juce::File& file, bool& isFloat)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        juce::AudioBuffer<float> audio;
        if (reader == nullptr)
            return audio;
        isFloat = reader->usesFloatingPointData && reader->bitsPerSample == 32;
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    // Measures the model's loudness at this rate and block size, then returns the gain that moves
    // it to -18 dB, with the change clamped to -12..+30 dB. A model measured at -24 dB gets +6 dB,
    // about 1.995. One measured at +25 dB would need -43 dB, clamps to -12 dB and gets about
    // 0.251.
    static double normalisingGain (const juce::File& file, int blockSize)
    {
        auto model = nam::load_model_file (file.getFullPathName().toStdString(), false);
        // The model is reset to the same rate and block size it is measured at.
        model->reset (rate, blockSize);
        const auto level = measureModelLoudness (*model, rate, blockSize);
        EXPECT_TRUE (level.valid);
        return std::pow (10.0, std::clamp (-18.0 - level.levelDb, -12.0, 30.0) / 20.0);
    }

    /** Checks out against the mono average of in times gain, after the first
        second (while the slot's gain settles). */
    static void expectScaledAverage (const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out,
                                     const double gain[2])
    {
        ASSERT_EQ (out.getNumChannels(), in.getNumChannels());
        ASSERT_EQ (out.getNumSamples(), in.getNumSamples());
        // Each channel c is compared against gain[c] times the input's channel average. Checking
        // starts at sample rate, so the first 48000 samples are skipped.
        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int i = (int) rate; i < out.getNumSamples(); ++i)
            {
                double mono = 0.0;
                for (int k = 0; k < in.getNumChannels(); ++k)
                    mono += in.getSample (k, i) / in.getNumChannels();
                const double expected = gain[c] * mono;
                // The absolute 1e-6 keeps samples near zero from being judged on the relative 5e-5
                // alone.
                ASSERT_NEAR (out.getSample (c, i), expected, 5e-5 * std::abs (expected) + 1e-6)
                    << "channel " << c << ", sample " << i;
            }
    }

    juce::File dir;
    juce::AudioFormatManager formats;
};
} // namespace

TEST_F (ZelkHostToolTest, RendersMonoAndStereoFilesThroughAModelInAmpA)
{
    const auto model = writeLinear ("amp.nam", 0.5f);
    // -6 dB from namvola, times the model's weight 0.5, times its normalising gain measured at
    // block 128, the same size passed with --block.
    const double level = std::pow (10.0, -6.0 / 20.0) * 0.5 * normalisingGain (model, 128);
    // pi/4 is the pan angle at centre.
    const double quarter = juce::MathConstants<double>::pi / 4.0;

    for (const int channels : { 1, 2 })
    {
        const auto input = writeInput (channels);
        const auto output = dir.getChildFile ("out" + juce::String (channels) + ".wav");
        const auto result = run ({ "--plugin", builtBundle().getFullPathName(), "--model",
                                   "NAM_A=" + model.getFullPathName(), "--set", "namvola=-6", "--block", "128",
                                   input.getFullPathName(), output.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.output;

        bool isFloat = false;
        const auto out = read (output, isFloat);
        // The rendered file must hold 32-bit floating-point samples.
        EXPECT_TRUE (isFloat);
        bool inputFloat = false;
        const auto in = read (input, inputFloat);

        // Mono: both pan gains summed and scaled back to unity; stereo: equal power.
        const double mono[2] = { level * (std::cos (quarter) + std::sin (quarter)) * 0.70710677, 0.0 };
        // At centre cos and sin are both about 0.7071, so each stereo channel gets about 0.7071 *
        // level. In mono, cos + sin is about 1.414 and 0.70710677 brings it back to about 1, so
        // the mono channel gets level.
        const double stereo[2] = { level * std::cos (quarter), level * std::sin (quarter) };
        SCOPED_TRACE (channels == 1 ? "mono" : "stereo");
        expectScaledAverage (in, out, channels == 1 ? mono : stereo);
    }
}

TEST_F (ZelkHostToolTest, AppliesStateThenPresetThenModelsThenValues)
{
    const auto home = dir.getChildFile ("home");
    // The tool finds the preset under HOME, here inside the test folder.
    const ScopedHome scopedHome (home);

    // The state turns amp A down; the preset, a whole state, brings it back to
    // its default and sets the output, which the value given last overrides.
    const auto state = dir.getChildFile ("session.xml");
    state.replaceWithText (R"(<PARAMETERS><PARAM id="namvola" value="-12"/><PARAM id="main_out" value="-3"/></PARAMETERS>)");
    // The preset sets only main_out. Read as a whole state, it leaves namvola at its default.
    const auto presets = home.getChildFile (".config/Vornle/ZELK/Presets");
    ASSERT_TRUE (presets.createDirectory().wasOk());
    presets.getChildFile ("Quiet.zelk").replaceWithText (R"(<PARAMETERS><PARAM id="main_out" value="-20"/></PARAMETERS>)");

    const auto model = writeLinear ("amp.nam", 0.5f);
    const auto input = writeInput (1);
    const auto output = dir.getChildFile ("out.wav");
    // No --block is given here, so the expectation below measures the model at 256.
    const auto result = run ({ "--plugin", builtBundle().getFullPathName(), "--state", state.getFullPathName(),
                               "--preset", "Quiet", "--model", "NAM_A=" + model.getFullPathName(), "--set",
                               "main_out=-6", input.getFullPathName(), output.getFullPathName() });

    ASSERT_EQ (result.exitCode, 0) << result.output;

    bool isFloat = false;
    const auto out = read (output, isFloat);
    const auto in = read (input, isFloat);
    const double quarter = juce::MathConstants<double>::pi / 4.0;
    // Only the final --set main_out=-6 and the model's gain appear in the expectation. Neither the
    // state's namvola of -12 nor the preset's main_out of -20 may survive, which holds only if the
    // options are applied in order.
    const double gain[2] = { std::pow (10.0, -6.0 / 20.0) * 0.5 * normalisingGain (model, 256)
                                 * (std::cos (quarter) + std::sin (quarter)) * 0.70710677,
                             0.0 };
    expectScaledAverage (in, out, gain);
}

TEST_F (ZelkHostToolTest, FailsWithAClearMessage)
{
    const auto input = writeInput (1);
    const auto output = dir.getChildFile ("out.wav");
    const auto good = writeLinear ("good.nam", 0.5f);
    // A model file the engine refuses. Its own error text is captured below, because the COLOR_A
    // case expects that text verbatim.
    const auto broken = dir.getChildFile ("broken.nam");
    broken.replaceWithText (R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":2,"bias":false},"weights":[0.5]})");
    const auto notState = dir.getChildFile ("other.xml");
    // This is well-formed XML with another root element, so it must be refused as not being a
    // state rather than as unreadable.
    notState.replaceWithText ("<SETTINGS/>");

    juce::String engineMessage;
    try
    {
        nam::load_model_file (broken.getFullPathName().toStdString());
    }
    catch (const std::exception& e)
    {
        engineMessage = e.what();
    }
    // If the load had not thrown, the COLOR_A case would expect only its prefix, and that would
    // match far more output.
    ASSERT_TRUE (engineMessage.isNotEmpty());

    const auto bundle = builtBundle().getFullPathName();
    const struct
    {
        juce::StringArray args;
        juce::String expected;
    } cases[] = {
        { { "--plugin", dir.getChildFile ("none/ZELK.vst3").getFullPathName() }, "plug-in not found" },
        { { "--plugin", bundle, "--model", "NAM_C=" + good.getFullPathName() }, "unknown slot \"NAM_C\"" },
        { { "--plugin", bundle, "--set", "volume=3" }, "unknown parameter ID: volume" },
        { { "--plugin", bundle, "--model", "COLOR_A=" + broken.getFullPathName() },
          "COLOR_A: model failed to load: " + engineMessage },
        { { "--plugin", bundle, "--model", "NAM_B=" + dir.getChildFile ("gone.nam").getFullPathName() },
          "model file not found for NAM_B" },
        { { "--plugin", bundle, "--state", notState.getFullPathName() }, "not a ZELK state" },
        { { "--plugin", bundle, "--state", dir.getChildFile ("none.xml").getFullPathName() }, "file not found" },
        { { "--plugin", bundle, "--block", "0" }, "--block needs" },
    };

    for (const auto& c : cases)
    {
        // Every case gets the same input and output paths appended. A case that wrongly wrote the
        // output would therefore also show up in the later cases' exists() checks.
        auto args = c.args;
        args.add (input.getFullPathName());
        args.add (output.getFullPathName());
        const auto result = run (args);
        EXPECT_NE (result.exitCode, 0) << c.expected;
        // The expected text needs only to appear somewhere in the combined stdout and stderr.
        EXPECT_TRUE (result.output.contains (c.expected)) << result.output << "\nexpected: " << c.expected;
        EXPECT_FALSE (output.exists()) << c.expected;
    }

    // A complete command line with only the input file missing.
    const auto missingInput = run ({ "--plugin", bundle, dir.getChildFile ("nothing.wav").getFullPathName(),
                                     output.getFullPathName() });
    EXPECT_NE (missingInput.exitCode, 0);
    EXPECT_TRUE (missingInput.output.contains ("input file not found")) << missingInput.output;
}

TEST_F (ZelkHostToolTest, BothToolsRefuseAStateNestedFarTooDeepInOneLine)
{
    const auto home = dir.getChildFile ("home");
    const ScopedHome scopedHome (home);

    // 200000 levels of nesting, far past the limit of 16 named in the message.
    const auto deep = zelk_test::nestedState (200000);
    const auto state = dir.getChildFile ("deep.xml");
    ASSERT_TRUE (state.replaceWithData (deep.data(), deep.size()));
    const auto preset = home.getChildFile (".config/Vornle/ZELK/Presets/Deep.zelk");
    ASSERT_TRUE (preset.getParentDirectory().createDirectory().wasOk());
    // The preset is a byte copy of the state file, so both refusal paths read identical content.
    ASSERT_TRUE (state.copyFileTo (preset));

    const auto input = writeInput (1);
    const auto output = dir.getChildFile ("out.wav");
    const auto bundle = builtBundle().getFullPathName();
    // Each tool must write exactly "<tool>: <path>: nested deeper than 16 elements" and a newline,
    // with nothing else on either stream. For --preset the path is the preset file, not its name.
    const juce::String reason = ": nested deeper than 16 elements\n";

    const struct
    {
        juce::StringArray args;
        juce::String expected;
    } cases[] = {
        { { ZELK_HOST_TOOL, "--plugin", bundle, "--state", state.getFullPathName(), input.getFullPathName(),
            output.getFullPathName() },
          "zelk-host: " + state.getFullPathName() + reason },
        { { ZELK_HOST_TOOL, "--plugin", bundle, "--preset", "Deep", input.getFullPathName(), output.getFullPathName() },
          "zelk-host: " + preset.getFullPathName() + reason },
        { { ZELK_SNAPSHOT_TOOL, "--state", state.getFullPathName(), dir.getChildFile ("out.png").getFullPathName() },
          "zelk-snapshot: " + state.getFullPathName() + reason },
    };

    for (const auto& c : cases)
    {
        const auto result = runProgram (c.args);
        // Refusing the file must give exit status 1 from both tools.
        EXPECT_EQ (result.exitCode, 1) << c.args.joinIntoString (" ");
        EXPECT_EQ (result.output, c.expected);
    }
    EXPECT_FALSE (output.exists());
    EXPECT_FALSE (dir.getChildFile ("out.png").exists());
}

TEST_F (ZelkHostToolTest, BothToolsAnswerHelpAndRefuseAnUnknownOptionWritingNothing)
{
    const auto wav = dir.getChildFile ("out.wav");
    const auto png = dir.getChildFile ("out.png");
    const struct
    {
        juce::String program, name;
        juce::StringArray arguments;  // a command line that would write `output`
        juce::File output;
        int usageStatus;
    } tools[] = {
        { ZELK_HOST_TOOL, "zelk-host",
          { "--plugin", builtBundle().getFullPathName(), writeInput (1).getFullPathName(), wav.getFullPathName() },
          wav, 1 },
        { ZELK_SNAPSHOT_TOOL, "zelk-snapshot", { png.getFullPathName() }, png, 2 },
    };

    for (const auto& tool : tools)
    {
        SCOPED_TRACE (tool.name);
        // Each run captures one stream, so every comparison sees only stdout or only stderr.
        const auto runTool = [&] (const juce::StringArray& arguments, int stream) {
            auto args = arguments;
            args.insert (0, tool.program);
            return runProgram (args, stream);
        };
        constexpr int out = juce::ChildProcess::wantStdOut, err = juce::ChildProcess::wantStdErr;

        // Help must go to stdout with status 0, and start with "usage: " and the tool name.
        const auto help = runTool ({ "--help" }, out);
        EXPECT_EQ (help.exitCode, 0);
        EXPECT_TRUE (help.output.startsWith ("usage: " + tool.name + " ")) << help.output;
        EXPECT_EQ (runTool ({ "--help" }, err).output, "");
        EXPECT_EQ (runTool ({ "-h" }, out).output, help.output);

        // The unknown option is placed before a command line that would otherwise write
        // tool.output. The refusal must print the option and then the same usage text on stderr,
        // exit with usageStatus (1 or 2), and leave stdout empty.
        for (const juce::String option : { "--bogus", "-x" })
        {
            auto args = tool.arguments;
            args.insert (0, option);
            const auto refused = runTool (args, err);
            EXPECT_EQ (refused.exitCode, tool.usageStatus) << option;
            EXPECT_EQ (refused.output, tool.name + ": unknown option " + option + "\n" + help.output);
            EXPECT_EQ (runTool (args, out).output, "") << option;
        }
        // Checked after both options have run, so neither refusal may have written the file.
        EXPECT_FALSE (tool.output.exists());
    }
}
