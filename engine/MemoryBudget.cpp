/*
 * Implements the saturating arithmetic, the per-layer footprint formulas and the budget check that
 * models use before they allocate. reserve checks each footprint on its own and, while a
 * thread-local tally is open, adds it to a running total for the whole load. LoadTally opens that
 * tally only in the outermost scope on a thread, so nested loads add to one shared total, which is
 * reset when the outermost scope ends.
 */
#include "engine/MemoryBudget.h"

#include <algorithm>
#include <stdexcept>

namespace nam::memory
{

namespace
{
constexpr int64_t ceiling = int64_t { 1 } << 62;

// Both values are per thread, so loads running on different threads keep separate totals.
thread_local bool tally_open = false;
thread_local int64_t tally = 0;
} // namespace

int64_t add (int64_t a, int64_t b)
{
    // Negative inputs are clamped to 0 and huge ones to the ceiling, so a negative channel count
    // or size from a file adds nothing.
    a = std::clamp<int64_t> (a, 0, ceiling);
    b = std::clamp<int64_t> (b, 0, ceiling);
    return std::min (ceiling, a + b);
}

int64_t multiply (int64_t a, int64_t b)
{
    a = std::clamp<int64_t> (a, 0, ceiling);
    b = std::clamp<int64_t> (b, 0, ceiling);
    if (a == 0 || b == 0)
        return 0;
    // The quotient test avoids forming an oversized product: for a = 2^40 and b = 2^30, ceiling /
    // b is 2^32, a is larger, and the ceiling is returned.
    return a > ceiling / b ? ceiling : a * b;
}

int64_t Footprint::at (int64_t block) const
{
    return add (fixed, multiply (per_frame, std::max<int64_t> (block, 0)));
}

Footprint& Footprint::operator+= (const Footprint& other)
{
    fixed = add (fixed, other.fixed);
    per_frame = add (per_frame, other.per_frame);
    return *this;
}

Footprint weights (int64_t count)
{
    return { multiply (2, count), 0 };
}

Footprint packed_weights (int64_t rows, int64_t cols)
{
    // Rounds rows up to a multiple of 8: for rows = 10 and cols = 5, padded_rows is 16, giving 50
    // + 80 = 130 floats.
    const int64_t padded_rows = multiply (add (rows, 7) / 8, 8);
    return { add (multiply (rows, cols), multiply (padded_rows, cols)), 0 };
}

Footprint conv1d (int in_channels, int out_channels, int kernel_size, int dilation, int groups)
{
    const bool depthwise = in_channels == groups && in_channels == out_channels;
    Footprint f = depthwise ? weights (add (multiply (kernel_size, in_channels), out_channels))
                            : packed_weights (out_channels, add (multiply (kernel_size, in_channels), 1));
    // With kernel 3, dilation 4 and 2 input channels, lookback is 8 and the fixed part grows by 2
    // x 16 = 32 floats.
    const int64_t lookback = multiply (std::max (kernel_size - 1, 0), dilation);
    f.fixed = add (f.fixed, multiply (in_channels, multiply (2, lookback)));
    // Per frame, the layer holds one input history frame and one output frame.
    f.per_frame = add (in_channels, out_channels);
    return f;
}

Footprint conv1x1 (int in_channels, int out_channels, int groups)
{
    const bool depthwise = in_channels == groups && in_channels == out_channels;
    Footprint f = depthwise ? weights (add (in_channels, out_channels))
                            : packed_weights (out_channels, add (in_channels, 1));
    f.per_frame = std::max (out_channels, 0);
    return f;
}

void check (const Footprint& footprint, int64_t block, const std::string& what)
{
    const int64_t floats = footprint.at (block);
    if (floats <= budget_floats)
        return;
    const int64_t floats_per_mebibyte = (int64_t { 1 } << 20) / sizeof (float);
    // Rounds up, so anything over the budget reports at least one MiB more than the limit.
    const int64_t mebibytes = (floats + floats_per_mebibyte - 1) / floats_per_mebibyte;
    throw std::runtime_error (what + " needs " + std::to_string (floats) + " floats (" + std::to_string (mebibytes)
                              + " MiB) for blocks of " + std::to_string (std::max<int64_t> (block, 0))
                              + " frames, more than the limit of " + std::to_string (budget_floats) + " floats ("
                              + std::to_string (budget_floats / floats_per_mebibyte) + " MiB)");
}

void reserve (const Footprint& footprint, const std::string& what)
{
    check (footprint, reference_block, what);
    if (! tally_open)
        return;
    const int64_t total = add (tally, footprint.at (reference_block));
    // The tally is updated only after the combined check passes, so a rejected reserve leaves the
    // running total unchanged.
    check ({ total, 0 }, reference_block, "Model file");
    tally = total;
}

// outermost is decided before this scope opens the tally, so only the first scope on a thread
// resets it.
LoadTally::LoadTally() : outermost (! tally_open)
{
    if (outermost)
    {
        tally_open = true;
        tally = 0;
    }
}

LoadTally::~LoadTally()
{
    if (outermost)
    {
        tally_open = false;
        tally = 0;
    }
}

int64_t LoadTally::current()
{
    return tally_open ? tally : 0;
}

} // namespace nam::memory
