#pragma once

// What one call costs: the calling thread's CPU time, which a machine busy
// with other work does not inflate, and how far the call raises the process's
// peak resident memory. Linux only.
//
// For the memory, free heap memory is first handed back to the system, the
// kernel's record of the peak is reset to what is resident now
// (/proc/self/clear_refs), and the peak is read after the call: its growth
// counts everything the call held at once, whoever allocated it. Other threads
// of the process count too, so measure while they are idle.

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <malloc.h>
#include <time.h>

namespace zelk_test
{

struct CallCost
{
    double cpuSeconds = 0.0;

    /** The growth of the peak resident memory in MiB; none where the kernel's
        peak cannot be reset. */
    std::optional<double> peakGrowthMiB;
};

inline double threadCpuSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + 1.0e-9 * static_cast<double> (now.tv_nsec);
}

/** A "VmRSS" or "VmHWM" line of /proc/self/status, in KiB; -1 when absent. */
inline long statusKiB (const std::string& key)
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.compare (0, key.size() + 1, key + ":") == 0)
            return std::stol (line.substr (key.size() + 1));
    return -1;
}

/** Sets the kernel's peak resident size to the current one. */
inline bool resetPeakResidentSize()
{
    std::FILE* file = std::fopen ("/proc/self/clear_refs", "w");
    if (file == nullptr)
        return false;
    const bool written = std::fputs ("5", file) >= 0;
    return std::fclose (file) == 0 && written;
}

template <typename Call>
CallCost costOf (Call&& call)
{
    malloc_trim (0);
    const long residentBefore = statusKiB ("VmRSS");
    const bool peakReset = residentBefore >= 0 && resetPeakResidentSize();

    CallCost cost;
    const double start = threadCpuSeconds();
    call();
    cost.cpuSeconds = threadCpuSeconds() - start;

    if (const long peak = statusKiB ("VmHWM"); peakReset && peak >= 0)
        cost.peakGrowthMiB = static_cast<double> (peak - residentBefore) / 1024.0;
    return cost;
}

} // namespace zelk_test
