#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Bounds on sizes that a model file decides but its weight count does not
// bound. Every count read from a file is checked against these (in 64 bits)
// before anything is allocated from it.
namespace nam::limits
{
inline constexpr int64_t max_channels = 1024;
inline constexpr int64_t max_history_frames = int64_t { 1 } << 24;
inline constexpr int max_nesting_depth = 32;

/** Throws std::runtime_error "<name> must be at least 1 (got <value>)". */
inline void require_at_least_one (const char* name, int value)
{
    if (value < 1)
        throw std::runtime_error (std::string (name) + " must be at least 1 (got " + std::to_string (value) + ")");
}

/** Throws std::runtime_error when a channel count passes max_channels. */
inline void require_channel_limit (const char* name, int value)
{
    if (value > max_channels)
        throw std::runtime_error (std::string (name) + " (" + std::to_string (value) + ") exceeds the limit of "
                                  + std::to_string (max_channels) + " channels");
}
} // namespace nam::limits
