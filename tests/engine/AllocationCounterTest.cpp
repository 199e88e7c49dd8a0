#include "AllocationCounter.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
// Keeps the compiler from eliding an allocation whose result is never used.
void* volatile escape = nullptr;
} // namespace

// The allocation-free checks elsewhere only mean something if the counter
// sees every kind of allocation a model could make.
TEST (AllocationCounterTest, SeesStandardEigenAndCAllocations)
{
    zelk_test::AllocationCounter counter;
    EXPECT_EQ (counter.count(), 0);

    std::vector<float> v (100);
    EXPECT_GE (counter.count(), 1);

    const long afterVector = counter.count();
    Eigen::MatrixXf m (16, 16);
    m.setZero();
    EXPECT_GT (counter.count(), afterVector);

    const long afterEigen = counter.count();
    escape = std::malloc (10);
    std::free (escape);
    EXPECT_GT (counter.count(), afterEigen);

    const long afterMalloc = counter.count();
    auto aligned = std::make_unique<Eigen::Matrix4f>();
    escape = aligned.get();
    EXPECT_GT (counter.count(), afterMalloc);
}

TEST (AllocationCounterTest, CountsOnlyWhileAlive)
{
    long inside = 0;
    {
        zelk_test::AllocationCounter counter;
        inside = counter.count();
    }
    std::vector<int> later (10);
    zelk_test::AllocationCounter fresh;
    EXPECT_EQ (inside, 0);
    EXPECT_EQ (fresh.count(), 0);
}
