/*
 * Decides whether the AVX2/FMA kernels are used, combining a processor probe made once per process
 * with a process-wide switch that tests can flip.
 */
#include "engine/CpuFeatures.h"

#include <atomic>

namespace nam::cpu
{

namespace
{
std::atomic<bool> wide_allowed { true };
}

bool wide_kernels_available()
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && ! defined(ZELK_BASELINE_KERNELS)
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
    return false;
#endif
}

bool use_wide_kernels()
{
    // Probed on the first call only; later calls read the stored result.
    static const bool available = wide_kernels_available();
    return available && wide_allowed.load (std::memory_order_relaxed);
}

void set_wide_kernels_allowed (bool allowed)
{
    wide_allowed.store (allowed, std::memory_order_relaxed);
}

} // namespace nam::cpu
