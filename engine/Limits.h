#pragma once

#include <cstdint>

// Bounds on sizes that a model file decides but its weight count does not
// bound. Every count read from a file is checked against these (in 64 bits)
// before anything is allocated from it.
namespace nam::limits
{
inline constexpr int64_t max_channels = 1024;
inline constexpr int64_t max_history_frames = int64_t { 1 } << 24;
inline constexpr int max_nesting_depth = 32;
} // namespace nam::limits
