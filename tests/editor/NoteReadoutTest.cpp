/*
 * Checks the texts the tuner readout builds from one reading: note name in sharps or flats,
 * octave, whole cents with sign and the cent sign, and frequency to one decimal in Hz. A table of
 * readings goes through NoteReadout::fromSnapshot, and each of the four texts is compared. A
 * second test pins the cent sign to exactly one character.
 */
#include <gtest/gtest.h>

#include "plugin/editor/NoteReadout.h"

namespace
{

// Builds a snapshot from the four fields the readout reads.
TunerSnapshot reading (int note, bool valid, float cents, float frequencyHz)
{
    TunerSnapshot s;
    s.note = note;
    s.valid = valid;
    s.cents = cents;
    s.frequencyHz = frequencyHz;
    return s;
}

struct ReadoutCase
{
    TunerSnapshot snapshot;
    bool flats;
    const char* note;
    const char* octave;
    const char* cents; // "¢" stands for the cent sign
    const char* frequency;
};

TEST (NoteReadout, TextsFollowTheReading)
{
    // The expected texts imply the rules: cents round to the nearest whole number and zero has no
    // sign (-0.4 gives 0, -3.7 gives -4, 0.6 gives +1); the octave is note / 12 - 1, so 0 is C -1,
    // 69 is A 4 and 127 is G 9.
    const ReadoutCase cases[] = {
        { reading (69, true, 0.4f, 440.0f), false, "A", "4", "0\xc2\xa2", "440.0 Hz" },
        { reading (61, true, 3.2f, 277.18f), false, "C#", "4", "+3\xc2\xa2", "277.2 Hz" },
        { reading (61, true, 3.2f, 277.18f), true, "Db", "4", "+3\xc2\xa2", "277.2 Hz" },
        { reading (0, true, -12.0f, 8.18f), false, "C", "-1", "-12\xc2\xa2", "8.2 Hz" },
        { reading (45, true, -3.7f, 109.76f), false, "A", "2", "-4\xc2\xa2", "109.8 Hz" },
        { reading (45, true, -0.4f, 110.0f), false, "A", "2", "0\xc2\xa2", "110.0 Hz" },
        { reading (70, true, 50.0f, 479.8f), true, "Bb", "4", "+50\xc2\xa2", "479.8 Hz" },
        { reading (127, true, 0.6f, 12543.9f), false, "G", "9", "+1\xc2\xa2", "12543.9 Hz" },
        // A held reading names the note but measures nothing.
        { reading (61, false, 3.2f, 277.18f), true, "Db", "4", "", "" },
        // No note at all.
        { reading (-1, true, 3.0f, 440.0f), false, "--", "", "", "" },
    };

    for (const auto& c : cases)
    {
        const auto texts = NoteReadout::fromSnapshot (c.snapshot, c.flats);
        // The loop repeats the same assertions, so this names the failing row by note number and
        // spelling.
        SCOPED_TRACE (testing::Message() << "note " << c.snapshot.note << (c.flats ? " flats" : " sharps"));
        EXPECT_EQ (texts.note, juce::String (c.note));
        EXPECT_EQ (texts.octave, juce::String (c.octave));
        // Only the cents text holds the cent sign, so its expected text is decoded as UTF-8 while
        // the others stay ASCII.
        EXPECT_EQ (texts.cents, juce::String (juce::CharPointer_UTF8 (c.cents)));
        EXPECT_EQ (texts.frequency, juce::String (c.frequency));
    }
}

TEST (NoteReadout, CentSignIsOneCharacterU00A2)
{
    const auto sign = NoteReadout::centSign();
    ASSERT_EQ (sign.length(), 1);
    // The cast compares the character's code point rather than a UTF-8 byte.
    EXPECT_EQ ((int) sign[0], 0xa2);
}

} // namespace
