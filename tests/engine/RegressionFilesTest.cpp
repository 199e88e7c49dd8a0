// Every file in tests/fuzz/regressions (reproducers of hostile model files, each
// named after what it shows) goes through a load as the plug-in's model slot
// does it: it either fails with a clean exception or loads, resets and plays,
// in bounded time, without running out of memory.

#include "engine/DSP.h"
#include "engine/ModelFile.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/resource.h>

namespace
{

namespace fs = std::filesystem;

std::string read_text (const fs::path& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> regression_files()
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator (ZELK_FUZZ_REGRESSIONS_DIR))
        if (entry.is_regular_file())
            files.push_back (entry.path());
    std::sort (files.begin(), files.end());
    return files;
}

// Loads the file, and when that succeeds resets the model at 48 kHz for blocks of
// 64 frames (warming it up) and plays two blocks. Returns the error, or "" when
// the model played.
std::string load_and_play (const fs::path& path)
{
    std::unique_ptr<nam::DSP> model;
    try
    {
        model = nam::load_model_file (path, false);
        model->set_warm_up_on_reset (true);
        model->reset (48000.0, 64);
    }
    catch (const std::bad_alloc& e)
    {
        ADD_FAILURE() << "ran out of memory: " << e.what();
        return e.what();
    }
    catch (const std::length_error& e)
    {
        ADD_FAILURE() << "a size from the file reached an allocation: " << e.what();
        return e.what();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }

    std::vector<std::vector<float>> in ((size_t) model->get_in_channels(), std::vector<float> (64, 0.25f));
    std::vector<std::vector<float>> out ((size_t) model->get_out_channels(), std::vector<float> (64, 0.0f));
    std::vector<float*> in_ptrs, out_ptrs;
    for (auto& c : in)
        in_ptrs.push_back (c.data());
    for (auto& c : out)
        out_ptrs.push_back (c.data());
    for (int block = 0; block < 2; ++block)
        model->process (in_ptrs.data(), out_ptrs.data(), 64);
    return "";
}

TEST (RegressionFiles, EachFailsCleanlyOrPlaysInBoundedTime)
{
    const auto files = regression_files();
    ASSERT_FALSE (files.empty()) << ZELK_FUZZ_REGRESSIONS_DIR;
    for (const auto& path : files)
    {
        SCOPED_TRACE (path.filename().string());
        const auto start = std::chrono::steady_clock::now();
        const std::string error = load_and_play (path);
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        EXPECT_LT (seconds, 10.0) << error.substr (0, 200); // the fuzzer's own time-out
    }
}

// zelk-render on each reproducer ends quickly and small, with exit 1 and a one-line
// message, or plays the file when it is in fact valid.
TEST (RegressionFiles, RenderToolEndsQuicklyOnEach)
{
    const engine_test::ScratchDir dir ("RegressionRender");
    ASSERT_TRUE (engine_test::write_mono_wav (dir / "in.wav", std::vector<float> (4800, 0.1f)));
    for (const auto& path : regression_files())
    {
        SCOPED_TRACE (path.filename().string());
        const auto err = dir / "stderr.txt";
        const std::string command = engine_test::render_command (path, dir / "in.wav", dir / "out.wav", 64) + " 2> '"
                                    + err.string() + "'";
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system (command.c_str());
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        // The largest resident size of any program this test has run so far.
        rusage usage {};
        getrusage (RUSAGE_CHILDREN, &usage);

        ASSERT_TRUE (WIFEXITED (status));
        // The engine's partial-support warnings may come first; the error is one line.
        std::string message = read_text (err);
        const std::string warning = "Model config is a partially-supported version ";
        while (message.rfind (warning, 0) == 0 && message.find ('\n') != std::string::npos)
            message.erase (0, message.find ('\n') + 1);
        if (WEXITSTATUS (status) == 0)
            EXPECT_EQ (engine_test::read_mono_wav (dir / "out.wav").size(), 4800u);
        else
        {
            EXPECT_EQ (WEXITSTATUS (status), 1);
            ASSERT_FALSE (message.empty());
            EXPECT_EQ (message.find ('\n'), message.size() - 1) << "one line: " << message.substr (0, 200);
        }
        EXPECT_LT (seconds, 2.0);
        EXPECT_LT (usage.ru_maxrss, 300L * 1024) << "kilobytes";
    }
}

} // namespace
