#pragma once

/**
    One reading of the tuner, copied as a whole. The tuner's analysis thread
    publishes it and the editor reads it through TunerStage::readSnapshot.

    The empty reading (a default-constructed snapshot) is all zero with note -1
    and neither valid nor in tune.
*/
struct TunerSnapshot
{
    float frequencyHz = 0.0f;   ///< smoothed detected frequency; the note's reference in a held reading; 0 = none
    float cents = 0.0f;         ///< deviation from the note, positive when sharp; -50..50 in a full reading
    float clarity = 0.0f;       ///< 0..1, the pitch detector's clarity; 0 in a held reading
    int note = -1;              ///< MIDI note number (69 = the reference A), lowered by the transposition; -1 = none
    float strobePhase = 0.0f;   ///< demodulator angle in radians, -pi..pi
    float driftHz = 0.0f;       ///< deviation in Hz measured from the demodulator's phase change; 0 in a held reading
    float levelDb = 0.0f;       ///< RMS level of the analysis frame (-120 at or below 1e-9 RMS)
    bool valid = false;         ///< a real measurement, not a held reading
    bool inTune = false;        ///< the note has stayed within half a cent long enough

    bool operator== (const TunerSnapshot&) const = default;
};

static_assert (sizeof (TunerSnapshot) == 32, "TunerSnapshot is a 32-byte record");
