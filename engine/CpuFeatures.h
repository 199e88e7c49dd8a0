#pragma once

// Which instruction set the engine's kernels run with.
//
// Every kernel has a baseline build (any x86-64, or any other processor) and,
// where GCC or Clang targets x86-64, a second build for AVX2 with FMA, chosen
// at run time. A build configured with ZELK_BASELINE_KERNELS never chooses the
// wide kernels, so the baseline path is tested on any machine.

namespace nam::cpu
{

/** True when this build has the AVX2/FMA kernels and the processor runs them. */
bool wide_kernels_available();

/** Whether models choose the AVX2/FMA kernels: wide_kernels_available(), unless the
    build forces the baseline kernels or set_wide_kernels_allowed (false) was called.
    Models read it when they are built or sized, not per block. */
bool use_wide_kernels();

/** Lets tests and benchmarks compare both paths in one process. Process-wide. */
void set_wide_kernels_allowed (bool allowed);

} // namespace nam::cpu
