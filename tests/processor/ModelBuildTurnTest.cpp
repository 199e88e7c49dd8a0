// The process-wide turn to build a model: one build at a time, but a build
// that has held the turn too long (blocked in a file system that stopped
// answering) no longer holds up the next, and when it ends at last it frees
// nothing that another build holds.

#include "plugin/stages/ModelBuildTurn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
}

TEST (ModelBuildTurnTest, AStaleTurnPassesOnAndItsLateReleaseFreesNothing)
{
    ModelBuildTurn stuck;
    ASSERT_TRUE (stuck.tryTake());
    const auto taken = Clock::now();

    ModelBuildTurn next;
    EXPECT_FALSE (next.tryTake()) << "one build at a time";

    // The next build gets the turn once the first has held it for staleAfter.
    while (! next.tryTake() && Clock::now() - taken < std::chrono::seconds (10))
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const auto waited = Clock::now() - taken;
    EXPECT_GE (waited, ModelBuildTurn::staleAfter);
    EXPECT_LT (waited, ModelBuildTurn::staleAfter + std::chrono::milliseconds (500));

    // The stuck build ends at last: the turn stays with the next build.
    stuck.release();
    ModelBuildTurn third;
    EXPECT_FALSE (third.tryTake());

    // Given back, the turn passes on at once, also through the destructor.
    next.release();
    EXPECT_TRUE (third.tryTake());
    {
        ModelBuildTurn fourth;
        EXPECT_FALSE (fourth.tryTake());
        third.release();
        EXPECT_TRUE (fourth.tryTake());
    }
    EXPECT_TRUE (ModelBuildTurn().tryTake());
}
