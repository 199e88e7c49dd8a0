// zelk-render: runs a model file on a WAV file, without any plug-in around it.
//
//     zelk-render [--block N] [--no-warm-up] MODEL IN.wav OUT.wav
//
// Channel 0 of IN.wav (any PCM or float WAV, any rate) goes through the model
// in blocks of N frames (default 64; the last block may be shorter); OUT.wav
// is mono 32-bit float at the same rate and length.

#include "engine/DSP.h"
#include "engine/ModelFile.h"
#include "tools/ToolUsage.h"

#include <sndfile.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Frames per process call when --block is absent.
constexpr int default_block = 64;
constexpr int largest_block = 65536;

// Built at static initialisation from the constants above, so the help text quotes the real
// limits.
const zelk::tools::ToolUsage usage (
    "zelk-render",
    "usage: zelk-render [--block N] [--no-warm-up] MODEL IN.wav OUT.wav\n"
    "  --block N      process in blocks of N frames (1 to " + std::to_string (largest_block) + ", default "
        + std::to_string (default_block) + ")\n"
        + "  --no-warm-up   do not warm the model up when it is reset\n");

bool parse_block (const std::string& text, int& block)
{
    // At most six digits, so stoi cannot overflow; "000001" is accepted as 1.
    if (text.empty() || text.find_first_not_of ("0123456789") != std::string::npos || text.size() > 6)
        return false;
    block = std::stoi (text);
    return block >= 1 && block <= largest_block;
}

// An exception's message on one line: a line feed at its end is kept, while
// control characters inside it (a model file's version or architecture name can
// hold any) are written as escapes.
void print_error (const std::exception& e)
{
    std::string message = e.what();
    // Only one trailing line feed is dropped, so the line below writes the only end of line; line
    // feeds inside the message become "\n".
    if (! message.empty() && message.back() == '\n')
        message.pop_back();
    std::string line;
    for (const char ch : message)
    {
        const auto byte = static_cast<unsigned char> (ch);
        if (ch == '\n')
            line += "\\n";
        else if (byte < 0x20 || byte == 0x7f)
        {
            // Each control byte becomes two lowercase hex digits: byte 0x1b is written as "\x1b",
            // and DEL as "\x7f".
            const char* hex = "0123456789abcdef";
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 15];
        }
        else
            line += ch;
    }
    std::cerr << line << "\n";
}

// The deleter for SoundFile, so every file is closed on every return path; unique_ptr does not
// call it for null.
struct SndfileCloser
{
    void operator() (SNDFILE* file) const { sf_close (file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndfileCloser>;

} // namespace

int main (int argc, char** argv)
{
    int block = default_block;
    bool warm_up = true;
    std::vector<std::string> paths;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--block")
        {
            // A missing value and a malformed value get the same message.
            if (i + 1 >= argc || ! parse_block (argv[i + 1], block))
            {
                std::cerr << "zelk-render: --block needs a whole number of frames from 1 to " << largest_block << "\n";
                return 1;
            }
            ++i;
        }
        else if (arg == "--no-warm-up")
            warm_up = false;
        else if (usage.isHelp (arg))
            return usage.help();
        else if (usage.isOption (arg))
            return usage.unknownOption (arg);
        else
            paths.push_back (arg);
    }
    if (paths.size() != 3)
        return usage.wrongArguments();
    const std::string& model_path = paths[0];
    const std::string& in_path = paths[1];
    const std::string& out_path = paths[2];

    std::unique_ptr<nam::DSP> model;
    try
    {
        // Loading errors arrive as exceptions and are printed on one line by print_error.
        model = nam::load_model_file (model_path);
    }
    catch (const std::exception& e)
    {
        print_error (e);
        return 1;
    }

    // process() below is given one input and one output pointer, so only 1-in, 1-out models are
    // accepted.
    if (model->get_in_channels() != 1 || model->get_out_channels() != 1)
    {
        std::cerr << "zelk-render: " << model_path << " has " << model->get_in_channels() << " input and "
                  << model->get_out_channels()
                  << " output channels; only models with 1 input and 1 output channel can be rendered\n";
        return 1;
    }

    SF_INFO in_info {};
    SoundFile in (sf_open (in_path.c_str(), SFM_READ, &in_info));
    if (in == nullptr)
    {
        std::cerr << "zelk-render: cannot read " << in_path << ": " << sf_strerror (nullptr) << "\n";
        return 1;
    }
    // Guards the buffer sizes and the output rate, which both come from these values.
    if (in_info.channels < 1 || in_info.samplerate < 1)
    {
        std::cerr << "zelk-render: " << in_path << " has no audio channels or no sample rate\n";
        return 1;
    }

    SF_INFO out_info {};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = 1;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SoundFile out (sf_open (out_path.c_str(), SFM_WRITE, &out_info));
    if (out == nullptr)
    {
        std::cerr << "zelk-render: cannot write " << out_path << ": " << sf_strerror (nullptr) << "\n";
        return 1;
    }

    // Closes the output first and then removes the partial file, so a failed render leaves no
    // half-written OUT.wav; it returns exit status 1.
    auto fail_writing = [&] (const std::string& why) {
        out.reset();
        std::error_code ignored;
        std::filesystem::remove (out_path, ignored);
        std::cerr << "zelk-render: " << why << "\n";
        return 1;
    };

    try
    {
        if (! warm_up)
            model->set_warm_up_on_reset (false);
        // Reset with the file's rate and with block as the largest frame count any process call
        // will get.
        model->reset (static_cast<double> (in_info.samplerate), block);

        // The file is streamed block by block, so its length never sizes memory.
        const auto channels = static_cast<size_t> (in_info.channels);
        // One block of frames with all the file's channels interleaved; only channel 0 is passed
        // on.
        std::vector<float> interleaved (static_cast<size_t> (block) * channels);
        std::vector<float> input (static_cast<size_t> (block)), output (static_cast<size_t> (block));
        for (;;)
        {
            // Returns the number of frames read: fewer for the last block, and 0 at the end or on
            // a read error.
            const sf_count_t got = sf_readf_float (in.get(), interleaved.data(), block);
            if (got <= 0)
                break;
            const int n = static_cast<int> (got);
            // Frame t's channel-0 sample sits at t × channels; in a stereo file, frame 3 is at
            // index 6.
            for (int t = 0; t < n; ++t)
                input[static_cast<size_t> (t)] = interleaved[static_cast<size_t> (t) * channels];
            float* in_ptr = input.data();
            float* out_ptr = output.data();
            model->process (&in_ptr, &out_ptr, n);
            if (sf_writef_float (out.get(), output.data(), got) != got)
                return fail_writing ("cannot write " + out_path + ": " + sf_strerror (out.get()));
        }
        // The loop also ends on a read error, so the error state tells a real end apart from a
        // failed read.
        if (sf_error (in.get()) != SF_ERR_NO_ERROR)
            return fail_writing ("cannot read " + in_path + ": " + sf_strerror (in.get()));
    }
    catch (const std::exception& e)
    {
        // The same cleanup as fail_writing, for exceptions thrown by reset or process.
        out.reset();
        std::error_code ignored;
        std::filesystem::remove (out_path, ignored);
        print_error (e);
        return 1;
    }

    out.reset();  // closing writes the header's final sizes
    return 0;
}
