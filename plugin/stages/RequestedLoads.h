#pragma once

// The model loads that one piece of work (a restore of the plug-in's state, a
// preset) requested of its slots, so that it can wait for exactly those: a
// load that another caller requested, or one stuck before it, holds it up no
// longer than the loads it asked for itself.

#include <chrono>
#include <cstdint>
#include <vector>

class NamStage;

class RequestedLoads
{
public:
    /** Adds a slot's load request, a number its requestLoad or restoreState
        returned; 0 (no request) is left out. The slot must outlive this. */
    void add (const NamStage& slot, uint64_t request);

    /** Waits until each load has ended (loaded, failed, file missing) or a newer
        request of its slot has replaced it; returns at once when there is none.
        False when the deadline came first: the loads go on in the background.
        Not on a slot's loader thread. */
    bool waitUntilEnded (std::chrono::steady_clock::time_point deadline) const;

private:
    struct Request
    {
        const NamStage* slot;
        uint64_t number;
    };

    std::vector<Request> requests;
};
