// Runs the built zelk-render and zelk-make-demo programs on files this test
// writes, and checks the WAV files they produce.

#include "EngineTestSupport.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Wav
{
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
};

Wav read_wav (const fs::path& path)
{
    Wav wav;
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    wav.samples.resize (static_cast<size_t> (info.frames * info.channels));
    sf_readf_float (file, wav.samples.data(), info.frames);
    sf_close (file);
    return wav;
}

void write_wav (const fs::path& path, int rate, int channels, int format, const std::vector<float>& interleaved)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    ASSERT_NE (file, nullptr) << sf_strerror (nullptr);
    sf_writef_float (file, interleaved.data(), static_cast<sf_count_t> (interleaved.size() / static_cast<size_t> (channels)));
    sf_close (file);
}

struct RunResult
{
    int exit_code;
    std::string err, out;
};

std::string file_text (const fs::path& path)
{
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class RenderToolTest : public ::testing::Test
{
protected:
    /** Runs a built tool, in the folder cwd when one is given. */
    RunResult run (const std::string& program, const std::string& args, const fs::path& cwd = {}) const
    {
        const auto err_path = dir / "stderr.txt";
        const auto out_path = dir / "stdout.txt";
        const std::string command = (cwd.empty() ? "" : "cd " + quoted (cwd) + " && ") + std::string (ZELK_BUILD_DIR)
                                    + "/tools/" + program + " " + args + " > " + quoted (out_path) + " 2> "
                                    + quoted (err_path);
        const int status = std::system (command.c_str());
        return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, file_text (err_path), file_text (out_path) };
    }

    std::string quoted (const fs::path& p) const { return "'" + p.string() + "'"; }

    fs::path write_text (const std::string& name, const std::string& text) const
    {
        std::ofstream (dir / name) << text;
        return dir / name;
    }

    const engine_test::ScratchDir scratch { "Render_" + engine_test::current_test_name() };
    const fs::path dir = scratch.path;
};

json linear_model (const std::vector<float>& weights, int taps, bool bias, int out_channels = 1,
                   const std::string& version = "0.5.0")
{
    return { { "version", version },
             { "architecture", "Linear" },
             { "config", { { "receptive_field", taps }, { "bias", bias }, { "out_channels", out_channels } } },
             { "weights", weights } };
}

TEST_F (RenderToolTest, RendersALinearFileChannelZeroInAnyBlockSize)
{
    // Stereo 16-bit input whose second channel must be ignored; 1000 frames
    // is not a multiple of the block size.
    const int frames = 1000;
    std::vector<float> interleaved (2 * frames, 0.0f);
    for (int t = 0; t < frames; ++t)
    {
        interleaved[2 * t] = 0.5f * std::sin (0.05f * t);
        interleaved[2 * t + 1] = 0.75f;
    }
    write_wav (dir / "in.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, interleaved);
    // The values as a reader of the 16-bit file sees them.
    const auto stored = read_wav (dir / "in.wav");
    ASSERT_EQ (stored.samples.size(), interleaved.size());
    std::vector<float> channel0 (frames);
    for (int t = 0; t < frames; ++t)
        channel0[t] = stored.samples[2 * t];
    const auto model = write_text ("fir.nam", linear_model ({ 1.0f, 0.5f, 0.25f }, 2, true).dump());

    for (const std::string options : { "", "--block 1", "--block 300 --no-warm-up", "--block 4096" })
    {
        const auto out = dir / "out.wav";
        const auto result = run ("zelk-render", options + " " + quoted (model) + " " + quoted (dir / "in.wav") + " " + quoted (out));
        ASSERT_EQ (result.exit_code, 0) << options << ": " << result.err;
        EXPECT_EQ (result.err, "") << options;

        const auto wav = read_wav (out);
        EXPECT_EQ (wav.rate, 44100);
        EXPECT_EQ (wav.channels, 1);
        EXPECT_EQ (wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        ASSERT_EQ (wav.samples.size(), static_cast<size_t> (frames)) << options;
        for (int t = 0; t < frames; ++t)
        {
            const float expected = channel0[t] + (t > 0 ? 0.5f * channel0[t - 1] : 0.0f) + 0.25f;
            ASSERT_NEAR (wav.samples[t], expected, 1e-6) << options << " frame " << t;
        }
    }
}

TEST_F (RenderToolTest, RendersTheDemoThroughItsCabinet)
{
    ASSERT_EQ (run ("zelk-make-demo", quoted (dir)).exit_code, 0);
    const auto model_path = dir / "demo-cabinet.nam";
    const auto di_path = dir / "demo-di.wav";

    // The demo is the same on every run.
    std::ifstream model_file (model_path);
    const json model = json::parse (model_file);
    const auto di = read_wav (di_path);
    ASSERT_EQ (run ("zelk-make-demo", quoted (dir / "again")).exit_code, 0);
    {
        std::ifstream again (dir / "again" / "demo-cabinet.nam");
        EXPECT_EQ (json::parse (again), model);
        EXPECT_EQ (read_wav (dir / "again" / "demo-di.wav").samples, di.samples);
    }
    ASSERT_EQ (di.channels, 1);
    ASSERT_EQ (di.rate, 48000);
    ASSERT_GT (di.samples.size(), 48000u);

    const auto out = dir / "rendered.wav";
    const auto result = run ("zelk-render", quoted (model_path) + " " + quoted (di_path) + " " + quoted (out));
    ASSERT_EQ (result.exit_code, 0) << result.err;
    const auto rendered = read_wav (out);
    ASSERT_EQ (rendered.samples.size(), di.samples.size());

    // The output is the convolution of the DI with the file's taps.
    const auto taps = model["weights"].get<std::vector<float>>();
    ASSERT_EQ (taps.size(), 1024u);
    double energy = 0.0;
    for (size_t n = 0; n < di.samples.size(); n += 97)
    {
        double expected = 0.0, magnitude = 0.0;
        for (size_t k = 0; k < taps.size() && k <= n; ++k)
        {
            expected += double (taps[k]) * di.samples[n - k];
            magnitude += std::abs (double (taps[k]) * di.samples[n - k]);
        }
        ASSERT_NEAR (rendered.samples[n], expected, 2e-5 * magnitude + 1e-6) << "frame " << n;
        energy += expected * expected;
    }
    EXPECT_GT (energy, 1.0) << "the demo is not silent";
}

TEST_F (RenderToolTest, FailuresExitWithOneAndAMessage)
{
    std::vector<float> silence (100, 0.0f);
    write_wav (dir / "in.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, silence);
    const auto in = quoted (dir / "in.wav");
    const auto out = quoted (dir / "out.wav");

    // The engine's message, unchanged.
    auto result = run ("zelk-render", quoted (dir / "absent.nam") + " " + in + " " + out);
    EXPECT_EQ (result.exit_code, 1);
    EXPECT_EQ (result.err, "Config file doesn't exist!\n");

    const auto unknown = write_text ("unknown.nam", R"({"version": "0.5.0", "architecture": "Nope", "config": {}, "weights": []})");
    result = run ("zelk-render", quoted (unknown) + " " + in + " " + out);
    EXPECT_EQ (result.exit_code, 1);
    EXPECT_EQ (result.err, "No config parser registered for architecture: Nope\n");

    const auto stereo = write_text ("stereo.nam", linear_model ({ 1.0f }, 1, false, 2).dump());
    result = run ("zelk-render", quoted (stereo) + " " + in + " " + out);
    EXPECT_EQ (result.exit_code, 1);
    EXPECT_NE (result.err.find ("1 input and 2 output channels"), std::string::npos) << result.err;
    EXPECT_FALSE (fs::exists (dir / "out.wav"));

    const auto mono = write_text ("mono.nam", linear_model ({ 1.0f }, 1, false).dump());
    write_text ("not-a-wav.wav", "text");
    result = run ("zelk-render", quoted (mono) + " " + quoted (dir / "not-a-wav.wav") + " " + out);
    EXPECT_EQ (result.exit_code, 1);
    EXPECT_NE (result.err.find ("cannot read"), std::string::npos) << result.err;

    for (const std::string bad : { "--block 0", "--block x", "--block", "--what" })
    {
        result = run ("zelk-render", bad + " " + quoted (mono) + " " + in + " " + out);
        EXPECT_EQ (result.exit_code, 1) << bad;
        EXPECT_NE (result.err, "") << bad;
    }
}

TEST_F (RenderToolTest, EachToolAnswersHelpAndRefusesAnUnknownOptionWritingNothing)
{
    // Run in an empty folder: a tool that took an option for a path would
    // write there.
    const auto cwd = dir / "cwd";
    fs::create_directory (cwd);

    const std::string tools[] = { "zelk-render", "zelk-make-demo", "zelk-architectures" };
    std::map<std::string, std::string> usage;
    for (const auto& tool : tools)
    {
        const auto help = run (tool, "--help", cwd);
        EXPECT_EQ (help.exit_code, 0) << tool;
        EXPECT_EQ (help.out.rfind ("usage: " + tool, 0), 0u) << tool << ": " << help.out;
        EXPECT_EQ (help.err, "") << tool;
        EXPECT_EQ (run (tool, "-h", cwd).out, help.out) << tool;
        usage[tool] = help.out;
    }

    const struct
    {
        std::string tool, args, error;
    } refused[] = {
        { "zelk-render", "--bogus m.nam in.wav out.wav", "zelk-render: unknown option --bogus\n" },
        { "zelk-make-demo", "--bogus", "zelk-make-demo: unknown option --bogus\n" },
        { "zelk-make-demo", "demo -x", "zelk-make-demo: unknown option -x\n" },
        { "zelk-make-demo", "one two", "" },
        { "zelk-architectures", "--bogus", "zelk-architectures: unknown option --bogus\n" },
        { "zelk-architectures", "extra", "" },
    };
    for (const auto& c : refused)
    {
        const auto result = run (c.tool, c.args, cwd);
        EXPECT_EQ (result.exit_code, 1) << c.tool << " " << c.args;
        EXPECT_EQ (result.err, c.error + usage[c.tool]) << c.tool << " " << c.args;
        EXPECT_EQ (result.out, "") << c.tool << " " << c.args;
    }
    EXPECT_TRUE (fs::is_empty (cwd));
}

TEST_F (RenderToolTest, APartlySupportedVersionRendersWithItsWarning)
{
    std::vector<float> ramp (10);
    for (int t = 0; t < 10; ++t)
        ramp[t] = t / 16.0f;
    write_wav (dir / "in.wav", 96000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, ramp);
    const auto model = write_text ("m.nam", linear_model ({ 2.0f }, 1, false, 1, "0.7.3").dump());
    const auto result = run ("zelk-render", quoted (model) + " " + quoted (dir / "in.wav") + " " + quoted (dir / "out.wav"));
    EXPECT_EQ (result.exit_code, 0);
    const std::string line = "Model config is a partially-supported version 0.7.3. Continuing with partial support.\n";
    EXPECT_EQ (result.err, line + line);
    const auto wav = read_wav (dir / "out.wav");
    EXPECT_EQ (wav.rate, 96000);
    ASSERT_EQ (wav.samples.size(), 10u);
    for (int t = 0; t < 10; ++t)
        EXPECT_EQ (wav.samples[t], 2.0f * ramp[t]);
}

} // namespace
