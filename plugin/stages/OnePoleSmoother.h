#pragma once

#include <cmath>

/** A one-pole low-pass for control values that steps with a variable time step.
    The first step after construction (or after clearing primed) jumps straight
    to its input. */
struct OnePoleSmoother
{
    float value = 0.0f;
    bool primed = false;

    /** Moves value toward x by the share 1 - exp (-dt / tau) (the whole way when
        tau is not above 1e-6) and returns it. dt and tau in the same unit. */
    float step (float x, float dt, float tau) noexcept
    {
        if (! primed)
        {
            value = x;
            primed = true;
            return x;
        }

        const float coefficient = tau > 1e-6f ? 1.0f - std::exp (-dt / tau) : 1.0f;
        value += (x - value) * coefficient;
        return value;
    }
};
