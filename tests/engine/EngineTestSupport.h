#pragma once

// Small helpers the engine tests share: seeded random values, running a mono
// model block by block, a scratch folder, and running the built zelk-render on
// mono WAV files.

#include "engine/DSP.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace engine_test
{

/** The message of the exception f throws, or "(no error)". */
inline std::string error_of (const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no error)";
}

/** The JSON library's parse error for text read through its stream reader, or "no error". */
inline std::string library_parse_error (const std::string& text)
{
    try
    {
        std::istringstream in (text);
        nlohmann::json j;
        in >> j;
    }
    catch (const nlohmann::json::parse_error& e)
    {
        return e.what();
    }
    return "no error";
}

/** n values drawn uniformly from [-amplitude, amplitude) with a fixed seed. */
inline std::vector<float> random_values (size_t n, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v (n);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

/** Runs x through a one-in one-out model in blocks whose sizes cycle through `blocks`. */
inline std::vector<float> run_blocks (nam::DSP& model, const std::vector<float>& x, const std::vector<int>& blocks)
{
    std::vector<float> in = x;
    std::vector<float> y (x.size(), 0.0f);
    size_t pos = 0;
    for (size_t b = 0; pos < x.size(); ++b)
    {
        const int n = std::min<int> (blocks[b % blocks.size()], static_cast<int> (x.size() - pos));
        float* ip = in.data() + pos;
        float* op = y.data() + pos;
        model.process (&ip, &op, n);
        pos += static_cast<size_t> (n);
    }
    return y;
}

/** Runs a mono input through a one-input model in blocks whose sizes cycle through
    `blocks`; one vector per output channel. */
inline std::vector<std::vector<float>> run_channels (nam::DSP& model, const std::vector<float>& x,
                                                     const std::vector<int>& blocks)
{
    const int outs = model.get_out_channels();
    std::vector<std::vector<float>> y (static_cast<size_t> (outs), std::vector<float> (x.size()));
    std::vector<float> in = x;
    std::vector<float*> out_ptrs (static_cast<size_t> (outs));
    size_t pos = 0;
    for (size_t b = 0; pos < x.size(); ++b)
    {
        const int n = std::min<int> (blocks[b % blocks.size()], static_cast<int> (x.size() - pos));
        float* ip = in.data() + pos;
        for (int c = 0; c < outs; ++c)
            out_ptrs[static_cast<size_t> (c)] = y[static_cast<size_t> (c)].data() + pos;
        model.process (&ip, out_ptrs.data(), n);
        pos += static_cast<size_t> (n);
    }
    return y;
}

/** An empty folder under the tests' scratch directory, removed again on destruction. */
struct ScratchDir
{
    explicit ScratchDir (const std::string& name) : path (std::filesystem::path (ZELK_TEST_TMP_DIR) / name)
    {
        std::filesystem::remove_all (path);
        std::filesystem::create_directories (path);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all (path, ignored);
    }
    ScratchDir (const ScratchDir&) = delete;
    ScratchDir& operator= (const ScratchDir&) = delete;

    std::filesystem::path operator/ (const std::string& name) const { return path / name; }

    std::filesystem::path path;
};

/** The running test's name: a fixture's scratch folder of its own, since ctest runs
    the tests in parallel. */
inline std::string current_test_name()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

/** A fixture with a scratch folder of its own per test, and files written into it. */
class ScratchFileTest : public ::testing::Test
{
protected:
    std::filesystem::path write (const std::string& name, const std::string& text) const
    {
        const auto path = dir / name;
        std::ofstream (path, std::ios::binary) << text;
        return path;
    }

    const ScratchDir scratch { std::string (::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "_"
                               + current_test_name() };
    const std::filesystem::path dir = scratch.path;
};

/** Writes a mono 32-bit float WAV file; false if it cannot be opened. */
inline bool write_mono_wav (const std::filesystem::path& path, const std::vector<float>& samples, int rate = 48000)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    sf_writef_float (file, samples.data(), static_cast<sf_count_t> (samples.size()));
    sf_close (file);
    return true;
}

/** Every frame of a mono WAV file; empty if it cannot be opened. */
inline std::vector<float> read_mono_wav (const std::filesystem::path& path)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<float> samples (static_cast<size_t> (info.frames));
    samples.resize (static_cast<size_t> (sf_readf_float (file, samples.data(), info.frames)));
    sf_close (file);
    return samples;
}

/** The shell command that runs the built zelk-render on a model and a WAV file. */
inline std::string render_command (const std::filesystem::path& model, const std::filesystem::path& in,
                                   const std::filesystem::path& out, int block)
{
    return std::string (ZELK_BUILD_DIR) + "/tools/zelk-render --block " + std::to_string (block) + " '" + model.string()
           + "' '" + in.string() + "' '" + out.string() + "'";
}

/** Runs zelk-render; true when it exits normally with status 0. */
inline bool render (const std::filesystem::path& model, const std::filesystem::path& in, const std::filesystem::path& out,
                    int block)
{
    const int status = std::system (render_command (model, in, out, block).c_str());
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

} // namespace engine_test
