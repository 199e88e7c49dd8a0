#include "plugin/editor/NoteReadout.h"

#include <cmath>

const char* const NoteReadout::sharpNoteNames[12] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
const char* const NoteReadout::flatNoteNames[12] = { "C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B" };

juce::String NoteReadout::centSign()
{
    // Built from its UTF-8 bytes, whatever the source file's encoding.
    return juce::String (juce::CharPointer_UTF8 ("\xc2\xa2"));
}

juce::String NoteReadout::noteName (int midiNote, bool useFlats)
{
    const int pitchClass = ((midiNote % 12) + 12) % 12;
    return useFlats ? flatNoteNames[pitchClass] : sharpNoteNames[pitchClass];
}

NoteReadout NoteReadout::fromSnapshot (const TunerSnapshot& reading, bool useFlats)
{
    NoteReadout texts;

    if (reading.note < 0)
    {
        texts.note = "--";
        return texts;
    }

    texts.note = noteName (reading.note, useFlats);
    texts.octave = juce::String (reading.note / 12 - 1);

    // A reading that is not finite has nothing to show; rounding it would give
    // an arbitrary integer.
    if (reading.valid && std::isfinite (reading.cents) && std::isfinite (reading.frequencyHz))
    {
        const int c = juce::roundToInt (reading.cents);
        texts.cents = (c > 0 ? "+" : "") + juce::String (c) + centSign();
        texts.frequency = juce::String (reading.frequencyHz, 1) + " Hz";
    }

    return texts;
}
