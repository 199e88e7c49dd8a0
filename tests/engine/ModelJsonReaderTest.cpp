#include "engine/DSP.h"
#include "engine/MemoryBudget.h"
#include "engine/ModelFile.h"
#include "engine/ModelJsonReader.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using nam::json;

using ModelJsonReaderTest = engine_test::ScratchFileTest;

const std::string empty_input_error = engine_test::library_parse_error ("");

std::string model_text (const std::string& architecture, const std::string& config, const std::string& weights)
{
    return R"({"version": "0.5.0", "architecture": ")" + architecture + R"(", "config": )" + config
           + R"(, "weights": )" + weights + "}";
}

std::string container_text (const std::string& submodel, const std::string& own_weights = "[]")
{
    return model_text ("SlimmableContainer", R"({"submodels": [{"max_value": 1, "model": )" + submodel + "}]}", own_weights);
}

// Appends count copies of "0," (the last one without its comma).
void append_zeros (std::string& text, int64_t count)
{
    const std::string chunk = [] {
        std::string c;
        for (int i = 0; i < 4096; ++i)
            c += "0,";
        return c;
    }();
    text.reserve (text.size() + static_cast<size_t> (2 * count));
    for (; count > 4096; count -= 4096)
        text += chunk;
    for (; count > 0; --count)
        text += "0,";
    text.pop_back();
}

// How far the process's peak resident memory rises while this lives (the peak
// is reset through /proc/self/clear_refs).
class PeakMemoryGrowth
{
public:
    PeakMemoryGrowth()
    {
        std::ofstream clear ("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        available = static_cast<bool> (clear);
        start = status_kib ("VmRSS:");
    }

    bool measured() const { return available; }
    int64_t mebibytes() const { return (status_kib ("VmHWM:") - start) / 1024; }

private:
    static int64_t status_kib (const std::string& key)
    {
        std::ifstream status ("/proc/self/status");
        std::string word;
        while (status >> word)
            if (word == key && status >> word)
                return std::stoll (word);
        return 0;
    }

    bool available = false;
    int64_t start = 0;
};

// Loads the file and expects error, with the peak memory rising by less than
// most_mebibytes on the way.
void expect_refused_within (const fs::path& path, const std::string& error, int64_t most_mebibytes)
{
    PeakMemoryGrowth growth;
    EXPECT_EQ (engine_test::error_of ([&] { nam::load_model_file (path); }), error);
    if (growth.measured())
        EXPECT_LT (growth.mebibytes(), most_mebibytes);
}

// A load of something that is not a regular file must not wait for it: a FIFO
// with no writer, a device that never ends, a socket. Each gets the error a
// folder gets. A load still running after the bound is released (by opening
// the FIFO's other end) and fails the test.
TEST_F (ModelJsonReaderTest, OnlyRegularFilesAreReadAndOthersAreRefusedAtOnce)
{
    const auto fifo = dir / "fifo.nam";
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);

    // A socket's path must be short.
    const fs::path socket_path = fs::temp_directory_path() / ("zelk-" + std::to_string (::getpid()) + ".sock");
    const int socket_fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE (socket_fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, socket_path.c_str(), sizeof (address.sun_path) - 1);
    fs::remove (socket_path);
    ASSERT_EQ (::bind (socket_fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);

    const std::vector<std::pair<std::string, fs::path>> cases = {
        { "FIFO", fifo },
        { "socket", socket_path },
        { "character device that reads as empty", "/dev/null" },
        { "character device of endless zeros", "/dev/zero" },
        { "folder", dir },
    };
    for (const auto& [what, path] : cases)
    {
        SCOPED_TRACE (what);
        auto load = std::async (std::launch::async, [p = path] {
            return engine_test::error_of ([&] { nam::load_model_file (p); });
        });
        if (load.wait_for (std::chrono::seconds (5)) != std::future_status::ready)
        {
            ADD_FAILURE() << "still loading after 5 s";
            const int writer = ::open (path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close (writer);
        }
        EXPECT_EQ (load.get(), empty_input_error);
    }

    ::close (socket_fd);
    fs::remove (socket_path);
}

struct Outcome
{
    std::vector<uint32_t> bits; // the floats' bit patterns, so -0 differs from 0
    std::string error;

    bool operator== (const Outcome&) const = default;
};

void PrintTo (const Outcome& o, std::ostream* os)
{
    *os << (o.error.empty() ? std::to_string (o.bits.size()) + " floats" : o.error);
}

Outcome outcome_of (const std::function<std::vector<float>()>& read)
{
    Outcome o;
    try
    {
        for (float f : read())
        {
            uint32_t b;
            std::memcpy (&b, &f, sizeof b);
            o.bits.push_back (b);
        }
    }
    catch (const std::exception& e)
    {
        o.error = e.what();
    }
    return o;
}

// Weights packed while reading give what the library's own conversion of the
// same text gives: the same floats, or the same error for the first element
// that is not a number, at every place a model object may sit in a file.
TEST_F (ModelJsonReaderTest, PackedWeightsMatchTheLibrarysConversion)
{
    const std::vector<std::string> weights = {
        "[1, true, false, 2.5, -0.0, 0, -7]",
        "[1e38, 1e39, -1e39, 1e-45, 1e-46, 3.4028235e38, 1.17549435e-38, 0.1, 0.30000000000000004, 1E5, 2e+3, -3.5e-2]",
        "[18446744073709551615, -9223372036854775808, 9007199254740993, 16777217, 4294967296]",
        "[]",
        R"([1, "a", null])",
        R"([null, "a"])",
        R"([1, {"weights": [1]}, "x"])",
        R"([[1, 2], 3])",
        R"([1, 2, ["x"]])",
        "{}",
        R"("text")",
        "null",
        "3",
    };
    const std::string linear_config = R"({"receptive_field": 2, "bias": false})";
    for (const auto& w : weights)
    {
        const std::string linear = model_text ("Linear", linear_config, w);
        const std::vector<std::pair<std::string, std::string>> places = {
            { "", linear },
            { "/config/submodels/0/model", container_text (linear) },
            { "/config/submodels/0/model/config/submodels/0/model", container_text (container_text (linear)) },
            { "/config/condition_dsp", model_text ("WaveNet", R"({"layers": [], "condition_dsp": )" + linear + "}", "[1]") },
            // A second "weights" key replaces the first.
            { "", R"({"weights": [1, "x", 2], "weights": )" + w + "}" },
        };
        for (const auto& [place, text] : places)
        {
            SCOPED_TRACE (text);
            const auto path = write ("model.nam", text);
            const json::json_pointer pointer (place);
            const Outcome expected = outcome_of ([&] { return json::parse (text).at (pointer).at ("weights").get<std::vector<float>>(); });
            const Outcome packed = outcome_of ([&] { return nam::read_weights (nam::ModelJsonReader::read_file (path).at (pointer)); });
            EXPECT_EQ (packed, expected);
        }
    }
}

// Nested models built from a file's packed weights play as those built from the
// same text held in memory.
TEST_F (ModelJsonReaderTest, NestedModelsLoadFromAFileAsFromTheirText)
{
    const std::string linear = model_text ("Linear", R"({"receptive_field": 3, "bias": true})", "[1, -0.5, 0.25, 0.125]");
    for (const std::string& text : { container_text (linear), container_text (container_text (linear), "[1, 2, 3]") })
    {
        auto from_file = nam::load_model_file (write ("model.nam", text));
        auto from_text = nam::create_model_from_json (json::parse (text));
        const std::vector<float> impulse = { 1, 0, 0, 0, 0 };
        EXPECT_EQ (engine_test::run_blocks (*from_file, impulse, { 5 }), engine_test::run_blocks (*from_text, impulse, { 5 }));
        EXPECT_EQ (engine_test::run_blocks (*from_file, impulse, { 5 }), (std::vector<float> { 1.125f, -0.375f, 0.375f, 0.125f, 0.125f }));
    }
}

// A file whose weights pass the budget is refused while it is read, counting
// every weights array of the file, without first building a document of it
// (which took some twenty bytes per byte of text).
TEST_F (ModelJsonReaderTest, WeightsPastTheBudgetAreRefusedWhileReading)
{
    const int64_t half = nam::memory::budget_floats / 2;
    std::string submodel = R"({"version": "0.5.0", "architecture": "Linear", "config": {"receptive_field": )"
                           + std::to_string (half + 1) + R"(, "bias": false}, "weights": [)";
    append_zeros (submodel, half + 1);
    submodel += "]}";
    std::string text = container_text (submodel, "[");
    text.pop_back(); // container_text ends the file after its own weights: "[}" here
    append_zeros (text, half);
    text += "]}";
    submodel.clear();
    submodel.shrink_to_fit();
    const auto path = write ("huge.nam", text);
    text.clear();
    text.shrink_to_fit();

    expect_refused_within (path, "Model file holds more weights than the limit of 67108864 floats (256 MiB)", 700);
}

// Text outside the weights arrays (keys, settings, metadata) is bounded by its
// size, and so is any single value inside them; the weights' own text is not.
TEST_F (ModelJsonReaderTest, TextOutsideTheWeightsIsBounded)
{
    const int64_t bound = nam::ModelJsonReader::max_text_bytes;
    const std::string message = "Model file holds more JSON text outside its weights than the limit of 4194304 bytes (4 MiB)";
    const std::string linear = model_text ("Linear", R"({"receptive_field": 1, "bias": false})", "[0.5]");
    auto with_metadata = [&] (size_t length) {
        std::string text = linear;
        text.pop_back();
        return text + R"(, "metadata": {"notes": ")" + std::string (length, 'x') + "\"}}";
    };
    auto with_string_weight = [&] (size_t length) {
        return model_text ("Linear", R"({"receptive_field": 1, "bias": false})", "[\"" + std::string (length, 'x') + "\"]");
    };
    std::string many_weights;
    append_zeros (many_weights, bound);

    struct Case
    {
        std::string what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "metadata just inside the bound", with_metadata (static_cast<size_t> (bound) - 4096), "(no error)" },
        { "metadata past the bound", with_metadata (static_cast<size_t> (bound) + 1), message },
        // Weights take twice the bound's text and do not count toward it.
        { "text of many weights", container_text (linear, "[" + many_weights + "]"), "(no error)" },
        { "one string in the weights past the bound", with_string_weight (static_cast<size_t> (bound) + 1), message },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto path = write ("model.nam", c.text);
        EXPECT_EQ (engine_test::error_of ([&] { nam::load_model_file (path); }), c.error);
    }
}

// A huge weights array whose last element is a string gives the library's error
// for it when the weights are read, without a document of a value per weight.
TEST_F (ModelJsonReaderTest, ABadElementAtTheEndOfAHugeArrayKeepsItsError)
{
    std::string weights = "[";
    append_zeros (weights, int64_t { 1 } << 24);
    weights += R"(, "x"])";
    const auto path = write ("model.nam", model_text ("Linear", R"({"receptive_field": 1, "bias": false})", weights));
    weights.clear();
    weights.shrink_to_fit();

    expect_refused_within (path, "[json.exception.type_error.302] type must be number, but is string", 200);
}

} // namespace
