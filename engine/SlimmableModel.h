#pragma once

#include <vector>

namespace nam
{

/** A model that can run a smaller or larger version of itself. Implementers
    derive from nam::DSP first and from this second. */
class SlimmableModel
{
public:
    virtual ~SlimmableModel() = default;

    /** Chooses the version that fits value, from 0 (smallest) to 1 (full size). */
    virtual void set_slimming_value (double value) = 0;

    /** The values at which set_slimming_value changes its choice, ascending. */
    virtual std::vector<double> get_slimming_breakpoints() = 0;
};

} // namespace nam
