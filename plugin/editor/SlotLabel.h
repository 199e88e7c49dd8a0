#pragma once

#include <juce_graphics/juce_graphics.h>

class NamStage;

/**
    The status text of a model slot as its label shows it.

    The text is "loading..." while the slot loads, else the slot's display name
    ("No amp loaded", the model file's name, or the name followed by
    "  (missing)" or "  (load failed)"). When a model is loaded whose stated
    sample rate differs from the host's by more than 1 Hz, a rate warning
    follows: two spaces, then the model's rate in kHz with one decimal, as in
    "  (44.1k!)".

    Message thread. Nothing here asks the file system: the slot keeps what its
    loads and its looks at the file found.
*/
struct SlotLabel
{
    /** A model rate further than this from the host rate (in Hz) is warned about. */
    static constexpr double rateTolerance = 1.0;

    /** The text from the slot's parts; rates of 0 or below are unknown and never warned about. */
    static juce::String text (bool loading, const juce::String& displayName, bool modelLoaded,
                              double modelSampleRate, double hostSampleRate);

    /** The text of a slot, read from its flags and display name. */
    static juce::String text (const NamStage& slot, double hostSampleRate);

    /** The rate warning alone ("  (44.1k!)"), or empty when there is nothing to warn about. */
    static juce::String rateWarning (bool modelLoaded, double modelSampleRate, double hostSampleRate);

    /** The label's text colour: accentText while the slot's path is switched on, else textDim. */
    static juce::Colour colour (bool on);
};
