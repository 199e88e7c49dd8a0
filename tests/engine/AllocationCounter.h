#pragma once

// Counts the heap allocations that the calling thread makes while a counter is
// alive, Eigen's and the standard containers' included: through the sanitizer
// runtime's hooks in sanitizer builds, through glibc's malloc family otherwise.

namespace zelk_test
{

class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /** Allocations on this thread since construction. */
    long count() const;

    /** Bytes those allocations asked for, all together (nothing is subtracted for frees). */
    long long bytes() const;

private:
    long start;
    long long start_bytes;
};

} // namespace zelk_test
