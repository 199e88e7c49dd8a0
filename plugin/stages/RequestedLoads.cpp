/*
 * Records the nonzero load requests of slots and waits on each in turn against one shared
 * deadline, giving up at the first that misses it.
 */
#include "plugin/stages/RequestedLoads.h"

#include "plugin/stages/NamStage.h"

void RequestedLoads::add (const NamStage& slot, uint64_t request)
{
    if (request != 0)
        requests.push_back ({ &slot, request });
}

bool RequestedLoads::waitUntilEnded (std::chrono::steady_clock::time_point deadline) const
{
    for (const auto& request : requests)
        if (! request.slot->waitForRequest (request.number, deadline))
            return false;
    return true;
}
