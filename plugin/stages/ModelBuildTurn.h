#pragma once

// The turn to build a model, one at a time across every slot of every plug-in
// instance in the process, so that several large models loading at once never
// hold their build-time memory together.
//
// A build that has held the turn for staleAfter without ending (one blocked in
// a file system that stopped answering) no longer counts: the next build may
// take the turn. The stale build goes on, or is abandoned, as it would; when
// it gives the turn back at last, that frees nothing another build holds.

#include <chrono>
#include <cstdint>

class ModelBuildTurn
{
public:
    /** How long a build holds up the next one at most. */
    static constexpr std::chrono::milliseconds staleAfter { 1500 };

    /** Holds no turn yet. */
    ModelBuildTurn() = default;

    /** Gives the turn back, when held. */
    ~ModelBuildTurn();

    /** Takes the turn when no build holds it, or only one that has held it for
        staleAfter; true when this now holds it. Never waits. */
    bool tryTake();

    /** Gives the turn back, unless another build has taken it since this one
        held it too long. */
    void release();

private:
    uint64_t turn = 0; // 0: none held

    ModelBuildTurn (const ModelBuildTurn&) = delete;
    ModelBuildTurn& operator= (const ModelBuildTurn&) = delete;
};
