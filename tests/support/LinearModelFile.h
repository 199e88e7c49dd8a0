#pragma once

// A one-tap Linear model file: the model's output is weight times its input.

#include <juce_core/juce_core.h>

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

} // namespace zelk_test
