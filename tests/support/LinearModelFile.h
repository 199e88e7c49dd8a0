#pragma once

// Linear model files: one tap, whose output is weight times its input, or
// many taps from a fixed-seed generator.

#include <juce_core/juce_core.h>

#include <random>
#include <sstream>
#include <string>

namespace zelk_test
{

inline juce::String linearModelText (float weight)
{
    return R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},)"
           R"("weights":[)" + juce::String (weight) + R"(],"sample_rate":48000})";
}

inline juce::File writeLinearModel (const juce::File& folder, const juce::String& name, float weight)
{
    const auto file = folder.getChildFile (name);
    file.replaceWithText (linearModelText (weight));
    return file;
}

/** A Linear model of taps weights drawn from a generator seeded with seed: it
    takes a while to load, and its output differs from silence. */
inline std::string randomLinearModelText (int taps, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> weight (-0.2f, 0.2f);
    std::ostringstream text;
    text << R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":)" << taps
         << R"(,"bias":false},"weights":[)";
    for (int i = 0; i < taps; ++i)
        text << (i > 0 ? "," : "") << weight (random);
    text << R"(],"sample_rate":48000})";
    return text.str();
}

} // namespace zelk_test
