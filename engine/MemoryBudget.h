#pragma once

// How much memory a model may hold. A model file of a few kilobytes can
// describe buffers of many gigabytes (a wide layer with a huge dilation, many
// input channels with a long history), so every model works out, in 64 bits
// and before allocating anything sized by the file, the floats it will hold
// once reset for the largest block it may be given, and refuses to be built
// above a fixed budget. reset with a longer block is checked again.

#include <cstdint>
#include <string>

namespace nam::memory
{

/** The most floats one model file may hold: 64 Mi floats (256 MiB), far above any
    real model, whose buffers take a few MB. */
inline constexpr int64_t budget_floats = int64_t { 1 } << 26;

/** The block size a model is judged by when it is built: the largest block a model
    slot hands a model (longer host blocks are run in pieces of it). */
inline constexpr int reference_block = 4096;

/** Non-negative 64-bit arithmetic that sticks at a ceiling (2^62) instead of wrapping. */
int64_t add (int64_t a, int64_t b);
int64_t multiply (int64_t a, int64_t b);

/** Floats a model or a layer holds: a part that does not depend on the block size
    (weights, histories reaching back a fixed time) and a part per frame of the
    largest block (block buffers, the block part of histories). */
struct Footprint
{
    int64_t fixed = 0;
    int64_t per_frame = 0;

    /** fixed + per_frame x block (a negative block counts as 0), saturating. */
    int64_t at (int64_t block) const;

    Footprint& operator+= (const Footprint& other);
    friend Footprint operator+ (Footprint a, const Footprint& b) { return a += b; }
};

/** A dense weight matrix of `count` floats, counted twice: the layer's own copy and
    the packed copy fast kernels may keep. */
Footprint weights (int64_t count);

/** A weight matrix of rows x cols floats (biases as one more column) that fast kernels
    pack: the layer's own copy plus the packed one, whose rows are padded to a multiple
    of 8. */
Footprint packed_weights (int64_t rows, int64_t cols);

/** A Conv1D layer: its weights (dense, or per channel in the depthwise form) and bias,
    its input history of in x (block + 2 x (kernel_size - 1) x dilation) frames, and
    its output of out x block. */
Footprint conv1d (int in_channels, int out_channels, int kernel_size, int dilation, int groups);

/** A Conv1x1 layer: its weights and bias, and its output of out x block. */
Footprint conv1x1 (int in_channels, int out_channels, int groups);

/** Throws std::runtime_error
        "<what> needs <n> floats (<m> MiB) for blocks of <block> frames, more than the
        limit of 67108864 floats (256 MiB)"
    when footprint.at (block) is above budget_floats. */
void check (const Footprint& footprint, int64_t block, const std::string& what);

/** A model about to allocate what footprint describes: checks it alone at the reference
    block, then, while a LoadTally is open on this thread, adds it to the load's total
    and checks that (as "Model file"). Call before allocating. */
void reserve (const Footprint& footprint, const std::string& what);

/** While alive on the outermost load of a thread, sums what the models built by that
    load reserve, so that many submodels of one file cannot together pass the budget.
    Nested scopes join the outer one. */
class LoadTally
{
public:
    LoadTally();
    ~LoadTally();
    LoadTally (const LoadTally&) = delete;
    LoadTally& operator= (const LoadTally&) = delete;

    /** The floats reserved so far by the open load on this thread (0 when none is open). */
    static int64_t current();

private:
    bool outermost;
};

} // namespace nam::memory
