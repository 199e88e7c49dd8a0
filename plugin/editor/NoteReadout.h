#pragma once

#include <juce_core/juce_core.h>

#include "plugin/stages/TunerSnapshot.h"

/**
    The four texts of the tuner's note read-out, made from one tuner reading.

    - No note (note < 0): the note text is "--" and the other three are empty.
    - A note: its name from the sharp or flat table and its octave (MIDI note 69
      is A in octave 4, note 0 is C in octave -1).
    - A note with a real measurement (valid): the cents rounded to the nearest
      integer with a "+" when above 0 and the cent sign ("+3¢", "0¢", "-12¢"),
      and the frequency with one decimal ("110.0 Hz"). A held reading (not
      valid) leaves both empty.

    Pure functions of their arguments; any thread.
*/
struct NoteReadout
{
    juce::String note;
    juce::String octave;
    juce::String cents;
    juce::String frequency;

    static NoteReadout fromSnapshot (const TunerSnapshot& reading, bool useFlats);

    /** Name of a MIDI note's pitch class, e.g. "C#" or "Db" for 61. */
    static juce::String noteName (int midiNote, bool useFlats);

    /** The cent sign, U+00A2. */
    static juce::String centSign();

    /** Names by pitch class, from C. */
    static const char* const sharpNoteNames[12];
    static const char* const flatNoteNames[12];
};
