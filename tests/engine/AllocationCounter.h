#pragma once

// Counts the heap allocations that the calling thread makes while a counter is
// alive: every allocation under AddressSanitizer or ThreadSanitizer (Eigen's
// included), the C++ allocations (operator new, so every standard container)
// in plain builds.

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

private:
    long start;
};

} // namespace zelk_test
