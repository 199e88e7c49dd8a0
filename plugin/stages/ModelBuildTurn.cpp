/*
 * Grants one process-wide turn at a time: each take draws a new number from a mutex-guarded
 * counter and records when it was taken. A take succeeds when the turn is free or has been held
 * past staleAfter, and release frees it only while that number is still the holder's.
 */
#include "plugin/stages/ModelBuildTurn.h"

#include <mutex>

namespace
{
/** Who holds the turn, for the whole process. */
struct TurnHolder
{
    std::mutex mutex;
    uint64_t lastTurn = 0;
    uint64_t holder = 0; // 0: free
    std::chrono::steady_clock::time_point takenAt;
};

TurnHolder& turnHolder()
{
    static TurnHolder holder;
    return holder;
}
} // namespace

ModelBuildTurn::~ModelBuildTurn()
{
    release();
}

bool ModelBuildTurn::tryTake()
{
    if (turn != 0)
        return true;

    auto& shared = turnHolder();
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock (shared.mutex);

    if (shared.holder != 0 && now - shared.takenAt < staleAfter)
        return false;

    turn = ++shared.lastTurn;
    shared.holder = turn;
    shared.takenAt = now;
    return true;
}

void ModelBuildTurn::release()
{
    if (turn == 0)
        return;

    auto& shared = turnHolder();
    const std::lock_guard<std::mutex> lock (shared.mutex);
    // A stale holder whose turn was taken over leaves the newer holder in place.
    if (shared.holder == turn)
        shared.holder = 0;
    turn = 0;
}
