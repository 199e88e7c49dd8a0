/*
 * Builds the status text and colour for a model slot. The text is the model's name, or
 * "loading...", followed by a warning when the model's sample rate differs from the host's by more
 * than rateTolerance.
 */
#include "plugin/editor/SlotLabel.h"

#include "plugin/editor/Palette.h"
#include "plugin/stages/NamStage.h"

#include <cmath>

juce::String SlotLabel::rateWarning (bool modelLoaded, double modelSampleRate, double hostSampleRate)
{
    // Written so that a NaN rate, like an unknown one, gives no warning.
    if (! (modelLoaded && modelSampleRate > 0.0 && hostSampleRate > 0.0
           && std::abs (hostSampleRate - modelSampleRate) > rateTolerance))
        return {};

    // Example: a 48000 Hz model in a 44100 Hz host gives "  (48.0k!)".
    return "  (" + juce::String (modelSampleRate / 1000.0, 1) + "k!)";
}

juce::String SlotLabel::text (bool loading, const juce::String& displayName, bool modelLoaded,
                              double modelSampleRate, double hostSampleRate)
{
    const juce::String base = loading ? juce::String ("loading...") : displayName;
    return base + rateWarning (modelLoaded, modelSampleRate, hostSampleRate);
}

juce::String SlotLabel::text (const NamStage& slot, double hostSampleRate)
{
    // The loading flag is read once, so the name chosen and the flag passed on always agree, even
    // if loading changes between reads.
    const bool loading = slot.loading.load();
    return text (loading, loading ? juce::String() : slot.getDisplayName(), slot.modelLoaded.load(),
                 slot.modelSampleRate.load(), hostSampleRate);
}

juce::Colour SlotLabel::colour (bool on)
{
    return on ? Palette::accentText : Palette::textDim;
}
