// libFuzzer entry: a model file's bytes go through the engine's file reader
// exactly as a file the user picks, and a model that loads is then driven the
// way the plug-in's model slot drives it: warm-up on, reset at 48 kHz with
// 64-frame blocks, then two blocks of audio.
//
// The engine may refuse any file with an exception. What counts as a fault:
// a crash or sanitizer report, a load or run that takes longer than the
// fuzzer's time-out, memory beyond its limit, std::bad_alloc (a size from
// the file reached an allocation unchecked), an exception out of process, or
// any heap allocation inside process. (std::length_error stays a refusal: the
// Linear model's history buffers raise it for a negative receptive field.)

#include "engine/DSP.h"
#include "engine/ModelFile.h"

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

constexpr double sample_rate = 48000.0;
constexpr int block_size = 64;

// The bytes live in an anonymous in-memory file; its /proc/self/fd link is a
// path the file reader opens like any other.
struct MemoryFile
{
    MemoryFile()
    {
        fd = memfd_create ("model.nam", 0);
        if (fd < 0)
        {
            std::perror ("memfd_create");
            std::abort();
        }
        path = "/proc/self/fd/" + std::to_string (fd);
    }

    void write (const uint8_t* data, size_t size) const
    {
        if (ftruncate (fd, 0) != 0)
            std::abort();
        size_t done = 0;
        while (done < size)
        {
            const ssize_t n = pwrite (fd, data + done, size - done, static_cast<off_t> (done));
            if (n <= 0)
                std::abort();
            done += static_cast<size_t> (n);
        }
    }

    int fd = -1;
    std::string path;
};

// Counts heap allocations while the audio path runs.
std::atomic<bool> counting { false };
std::atomic<long> allocations_while_processing { 0 };

void on_malloc (const volatile void*, size_t)
{
    if (counting.load (std::memory_order_relaxed))
        allocations_while_processing.fetch_add (1, std::memory_order_relaxed);
}

void on_free (const volatile void*) {}

[[noreturn]] void fault (const char* what, const char* detail)
{
    std::fprintf (stderr, "zelk-fuzz-model: %s: %s\n", what, detail);
    std::fflush (stderr);
    std::abort();
}

// Builds the model, or returns null when the engine refuses the file.
std::unique_ptr<nam::DSP> load (const std::string& path)
{
    try
    {
        // As the model slot does: build without warm-up, switch it on afterwards.
        auto model = nam::load_model_file (path, false);
        model->set_warm_up_on_reset (true);
        model->reset (sample_rate, block_size);
        return model;
    }
    catch (const std::bad_alloc& e)
    {
        fault ("std::bad_alloc while loading", e.what());
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

void run_two_blocks (nam::DSP& model)
{
    const auto ins = static_cast<size_t> (model.get_in_channels());
    const auto outs = static_cast<size_t> (model.get_out_channels());
    std::vector<std::vector<float>> input (ins, std::vector<float> (block_size));
    std::vector<std::vector<float>> output (outs, std::vector<float> (block_size));
    std::vector<float*> in_ptrs, out_ptrs;
    for (auto& c : input)
        in_ptrs.push_back (c.data());
    for (auto& c : output)
        out_ptrs.push_back (c.data());

    for (int block = 0; block < 2; ++block)
    {
        for (size_t c = 0; c < ins; ++c)
            for (int i = 0; i < block_size; ++i)
                input[c][static_cast<size_t> (i)] =
                    0.5f * std::sin (0.05f * static_cast<float> (block * block_size + i) + static_cast<float> (c));

        counting.store (true);
        model.process (in_ptrs.data(), out_ptrs.data(), block_size);
        counting.store (false);
    }

    const long allocations = allocations_while_processing.exchange (0);
    if (allocations != 0)
        fault ("heap allocation inside process", std::to_string (allocations).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Later 0.7 versions print a warning line per model object; keep the
    // fuzzer's own output readable. Sanitizer reports go to the descriptor.
    std::cerr.rdbuf (nullptr);
    __sanitizer_install_malloc_and_free_hooks (on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const MemoryFile file;
    file.write (data, size);

    if (auto model = load (file.path))
        run_two_blocks (*model);
    return 0;
}
