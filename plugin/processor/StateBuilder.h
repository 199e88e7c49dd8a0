#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

/**
    Builds the plug-in's state from a tree that came from outside (the host's
    state, a preset, the editor): only what the plug-in knows, each thing once,
    so that nothing else can reach a parameter and the next save holds only
    what the plug-in itself writes. The new tree holds, in this order:

    - one "PARAM" child per parameter, in the order given, with "id" and
      "value": the value of the last "PARAM" child with that id whose value is
      a finite number (as the parameter tree takes the last; earlier builds
      saved every such child, the live value in the last), brought into the
      parameter's range; the parameter's default when there is none (a NaN
      would reach the host and the audio, and a child of any other type would
      still bind to the parameter);
    - for each slot key, and for the older layout's "NAM", the first child of
      that type (the one a slot reads) with only its "path", "folder" and
      "file", as text, each only while it can name a file (isKeptPath);
    - the root property "uiW" when it reads as a width (widthOf).

    Everything else is dropped. The tree is built in one pass over the given
    tree's children with hashed look-ups, in time linear in its size, and
    nothing is changed until it is whole; it may throw std::bad_alloc. Any
    thread.

    Bounded this way, the state's saved text stays within what the state
    reader accepts. JUCE writes an attribute's characters as they are or as
    references, none longer than eight bytes per UTF-16 unit ("&#65535;"; a
    character beyond 0xFFFF takes two units and at most ten bytes), and at
    most one reference per character. The text holds at most five slot
    children: "NAM" with three properties, of which "folder" and "file" fit
    maxPathUnits together, and four with only "path". So it holds at most six
    values of maxPathUnits units: at most 6 x 32767 x 8 bytes = 1.57 MB of
    paths, plus 35 short "PARAM"s and the width, far below the reader's
    4 MiB, and at most 32767 references in one value and 6 x 32767 in all,
    within the reader's bounds on references. So the saved state of any
    state the reader accepted is accepted again.
*/
class StateBuilder
{
public:
    /** The longest text kept as a path, in UTF-16 units: the longest path
        Windows allows (32767 units), longer than any other file system takes.
        A longer one can name no file, and only makes the state large. */
    static constexpr int maxPathUnits = 32767;

    /** The widest "uiW" kept, in pixels: more than any screen is wide. */
    static constexpr int maxWidth = 65535;

    /** rootType: the new tree's type. parameters: every parameter the state
        holds. slotKeys: the type of each slot's child. */
    StateBuilder (const juce::Identifier& rootType, std::vector<juce::RangedAudioParameter*> parameters,
                  const juce::StringArray& slotKeys);

    /** The plug-in's state for tree; an invalid tree gives an invalid one. */
    juce::ValueTree build (const juce::ValueTree& tree) const;

    /** Whether a slot's text can name a file and be saved as text: at most
        maxPathUnits UTF-16 units, each character a Unicode one (no surrogate,
        nothing beyond U+10FFFF; a file name whose bytes are no UTF-8 can
        give such a path, and no state text may carry it). */
    static bool isKeptPath (const juce::String& text);

    /** The width a "uiW" value stands for: a whole number of pixels from 1 to
        maxWidth; 0 (none) for anything else (no number, a fraction, 0 or less,
        too wide). */
    static int widthOf (const juce::var& value);

    /** A stored parameter value as a finite number: a number, or text that is
        one as a whole (trimmed; read the same in every locale). None for
        "nan", "inf", "abc", an empty or a missing value. */
    static std::optional<double> finiteNumberOf (const juce::var& value);

private:
    juce::Identifier rootType;
    std::vector<juce::RangedAudioParameter*> parameters;
    juce::HashMap<juce::String, int> indexOfId;
    std::vector<juce::Identifier> slotTypes;
};
