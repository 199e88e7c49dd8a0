// The tuner's analysis driven hop by hop, without its thread.

#include "plugin/stages/TunerStage.h"
#include "tests/tuner/TunerTestSupport.h"

#include <gtest/gtest.h>

using namespace tunertest;

namespace
{
/** Exposes the consumer side of the ring, to look at what the decimator delivers. */
struct InspectableTuner : TunerStage
{
    using TunerStage::readAnalysisSamples;
};

class TunerStageTest : public ::testing::Test
{
protected:
    void prepare (double hostRate)
    {
        params.attachTo (stage);
        stage.prepare (hostRate, 512);
    }

    Params params;
    InspectableTuner stage;
};

int firstValid (const std::vector<TunerSnapshot>& readings)
{
    for (size_t i = 0; i < readings.size(); ++i)
        if (readings[i].valid)
            return (int) i;
    return -1;
}
} // namespace

TEST_F (TunerStageTest, StartsWithTheEmptyReading)
{
    EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});
    prepare (44100.0);
    EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});
    EXPECT_EQ (stage.getAnalysisSampleRate(), 11025.0);
    EXPECT_EQ (stage.getWindowLength(), 2048);
    EXPECT_FALSE (stage.isAnalysisRunning());
}

TEST_F (TunerStageTest, ReadsNoteAndCentsAgainstReferenceAndTransposition)
{
    struct Case { float a4; float transpose; double toneHz; int note; };
    const Case cases[] {
        { 440.0f, 0.0f, 440.0, 69 },
        { 440.0f, 2.0f, 440.0, 67 },     // the note is lowered by the transposition
        { 440.0f, -12.0f, 440.0, 81 },
        { 415.0f, 0.0f, 415.0, 69 },     // a lower reference A
        { 440.0f, 0.0f, noteHz (40), 40 },  // E2, the guitar's low string
        { 440.0f, 0.0f, noteHz (76), 76 },
    };
    for (const auto& c : cases)
    {
        params.a4 = c.a4;
        params.transpose = c.transpose;
        prepare (44100.0);
        HopDriver driver (stage, 44100.0);
        driver.setTone (c.toneHz);
        const auto r = driver.last (hopsIn (1.5));

        SCOPED_TRACE (::testing::Message() << "tone " << c.toneHz << " a4 " << c.a4 << " transpose " << c.transpose);
        EXPECT_TRUE (r.valid);
        EXPECT_EQ (r.note, c.note);
        EXPECT_NEAR (r.cents, 0.0f, 0.5f);
        EXPECT_NEAR (r.frequencyHz, c.toneHz, c.toneHz * 0.002);
        EXPECT_NEAR (r.driftHz, 0.0, c.toneHz * 0.001);   // under 2 cents
        EXPECT_GT (r.clarity, 0.9f);
        EXPECT_NEAR (r.levelDb, 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.3);
        EXPECT_GE (r.strobePhase, -3.1416f);
        EXPECT_LE (r.strobePhase, 3.1416f);
    }
}

TEST_F (TunerStageTest, SharpAndFlatTonesReadTheirCents)
{
    struct Case { double midi; double cents; int note; float readCents; };
    const Case cases[] {
        { 69, 20.0, 69, 20.0f },
        { 69, -20.0, 69, -20.0f },
        { 64, 35.0, 64, 35.0f },
        { 69, -45.0, 69, -45.0f },
        { 69, 55.0, 70, -45.0f },   // nearer the A# above
    };
    params.response = 100.0f;
    for (const auto& c : cases)
    {
        prepare (44100.0);
        HopDriver driver (stage, 44100.0);
        const double hz = centsAbove (noteHz (c.midi), c.cents);
        driver.setTone (hz);
        const auto r = driver.last (hopsIn (1.5));

        SCOPED_TRACE (::testing::Message() << "midi " << c.midi << " cents " << c.cents);
        EXPECT_TRUE (r.valid);
        EXPECT_EQ (r.note, c.note);
        EXPECT_NEAR (r.cents, c.readCents, 1.0f);
        // The drift is the tone's distance from the note's reference frequency.
        EXPECT_NEAR (r.driftHz, hz - noteHz (c.note), 0.05 * std::abs (hz - noteHz (c.note)));
    }
}

TEST_F (TunerStageTest, InTuneAfterNineHopsWithinHalfACentAndOutAboveOneAndAHalf)
{
    prepare (44100.0);
    HopDriver driver (stage, 44100.0);
    driver.setTone (440.0);
    const auto readings = driver.run (hopsIn (1.0));

    int becameInTune = -1;
    for (size_t i = 0; i < readings.size() && becameInTune < 0; ++i)
        if (readings[i].inTune)
            becameInTune = (int) i;
    ASSERT_GE (becameInTune, 0);

    // 9 hops are 209 ms, the first span of at least 200 ms; 8 hops (186 ms) are not enough.
    int runStart = becameInTune;
    while (runStart > 0 && readings[(size_t) runStart - 1].valid && std::abs (readings[(size_t) runStart - 1].cents) < 0.5f)
        --runStart;
    EXPECT_EQ (becameInTune - runStart + 1, 9);
    EXPECT_TRUE (readings.back().inTune);

    // Three cents sharp: the display slews toward it and the reading leaves the
    // in-tune state on the first hop above 1.5 cents.
    driver.setTone (centsAbove (440.0, 3.0));
    const auto after = driver.run (hopsIn (2.0));
    int left = -1;
    for (size_t i = 0; i < after.size() && left < 0; ++i)
        if (! after[i].inTune)
            left = (int) i;
    ASSERT_GE (left, 1);
    EXPECT_GT (after[(size_t) left].cents, 1.5f);
    for (int i = 0; i < left; ++i)
        EXPECT_LE (after[(size_t) i].cents, 1.5f) << i;
    EXPECT_NEAR (after.back().cents, 3.0f, 0.5f);
    EXPECT_FALSE (after.back().inTune);
}

TEST_F (TunerStageTest, ResponseLimitsHowFastTheDisplayedCentsMove)
{
    // Slew limits: 8 cents per second at 500 ms and slower, 100 at 100 ms.
    struct Case { float response; float centsPerSecond; };
    for (const auto c : { Case { 500.0f, 8.0f }, Case { 1000.0f, 8.0f }, Case { 100.0f, 100.0f } })
    {
        params.response = c.response;
        prepare (44100.0);
        HopDriver driver (stage, 44100.0);
        driver.setTone (440.0);
        driver.run (hopsIn (1.0));
        driver.setTone (centsAbove (440.0, 40.0));
        const auto readings = driver.run (hopsIn (1.0));

        const float perHop = c.centsPerSecond * 256.0f / 11025.0f;
        float largestStep = 0.0f;
        for (size_t i = 1; i < readings.size(); ++i)
            largestStep = std::max (largestStep, std::abs (readings[i].cents - readings[i - 1].cents));
        EXPECT_LE (largestStep, perHop * 1.001f) << c.response;
        EXPECT_GT (largestStep, perHop * 0.9f) << c.response;
    }
}

TEST_F (TunerStageTest, NoteHysteresisNeedsThreeDetectionsMoreThan68CentsAway)
{
    // A gated pause between two tones keeps the held note and gives clean frames
    // of the second tone, so every full reading after the pause is a detection of it.
    params.gate = -60.0f;
    params.response = 100.0f;
    struct Case { double secondHz; int switchesOnDetection; int newNote; float newCents; };
    const Case cases[] {
        { noteHz (71), 3, 71, 0.0f },                  // B4: the third detection switches
        { centsAbove (440.0, 60.0), 0, 69, 0.0f },     // 60 cents sharp stays on A4
        { noteHz (57), 3, 57, 0.0f },                  // an octave below
        { centsAbove (noteHz (72), 30.0), 3, 72, 30.0f },  // a new note's cents show at once
    };
    for (const auto& c : cases)
    {
        prepare (44100.0);
        HopDriver driver (stage, 44100.0);
        driver.setTone (440.0);
        ASSERT_EQ (driver.last (hopsIn (0.7)).note, 69);

        driver.setTone (440.0, 0.0);
        const auto pause = driver.run (hopsIn (0.3));
        EXPECT_FALSE (pause.back().valid);
        EXPECT_EQ (pause.back().note, 69);

        driver.setTone (c.secondHz);
        const auto readings = driver.run (hopsIn (1.0));
        int detection = 0;
        for (const auto& r : readings)
        {
            if (! r.valid)
                continue;
            ++detection;
            const bool switched = c.switchesOnDetection > 0 && detection >= c.switchesOnDetection;
            EXPECT_EQ (r.note, switched ? c.newNote : 69) << "detection " << detection << " of " << c.secondHz << " Hz";
            if (switched && detection == c.switchesOnDetection)
            {
                EXPECT_NEAR (r.cents, c.newCents, 2.0f) << c.secondHz << " Hz";
            }
        }
        EXPECT_GT (detection, 20);
    }
}

TEST_F (TunerStageTest, GateHoldsTheReadingWhenTheFrameIsQuieter)
{
    struct Case { float gate; double amplitude; bool valid; float levelDb; };
    const double minus70 = std::sqrt (2.0) * std::pow (10.0, -70.0 / 20.0);
    const Case cases[] {
        { -90.0f, 0.0, false, -120.0f },   // no gate: silence is analysed and holds with -120 dB
        { -60.0f, minus70, false, -70.0f },
        { -80.0f, minus70, true, -70.0f },
        { -89.4f, minus70, true, -70.0f },
    };
    for (const auto& c : cases)
    {
        params.gate = c.gate;
        prepare (44100.0);
        HopDriver driver (stage, 44100.0);
        driver.setTone (440.0, c.amplitude);
        const auto r = driver.last (hopsIn (1.0));

        SCOPED_TRACE (::testing::Message() << "gate " << c.gate << " amplitude " << c.amplitude);
        EXPECT_EQ (r.valid, c.valid);
        EXPECT_NEAR (r.levelDb, c.levelDb, 0.3f);
        EXPECT_EQ (r.note, c.valid ? 69 : -1);
        if (! c.valid)
        {
            EXPECT_EQ (r.clarity, 0.0f);
            EXPECT_EQ (r.driftHz, 0.0f);
            EXPECT_EQ (r.frequencyHz, 0.0f);
            EXPECT_FALSE (r.inTune);
        }
    }
}

TEST_F (TunerStageTest, GateHoldsTheTrackedNoteAndReopensWithoutFalseDrift)
{
    // A quiet tone 5 cents sharp; raising the gate above its level holds the reading
    // for a few hops. When the gate opens again the same tone must read the same
    // drift, not a jump in the demodulator's phase.
    params.response = 100.0f;
    params.gate = -60.0f;
    prepare (44100.0);
    HopDriver driver (stage, 44100.0);
    const double hz = centsAbove (440.0, 5.0);
    const double drift = hz - 440.0;
    driver.setTone (hz, 0.005);   // about -49 dB
    const auto sounding = driver.last (hopsIn (1.0));
    ASSERT_TRUE (sounding.valid);

    for (int held : { 1, 2, 3, 5, 8 })
    {
        params.gate = -40.0f;
        for (const auto& r : driver.run (held))
        {
            EXPECT_FALSE (r.valid);
            EXPECT_EQ (r.note, 69);
            EXPECT_FLOAT_EQ (r.frequencyHz, 440.0f);   // the note's reference
            EXPECT_NEAR (r.cents, sounding.cents, 0.5f);
            EXPECT_EQ (r.clarity, 0.0f);
            EXPECT_EQ (r.driftHz, 0.0f);
            EXPECT_NEAR (r.levelDb, sounding.levelDb, 0.2f);
            EXPECT_FALSE (r.inTune);
        }

        params.gate = -60.0f;
        const auto after = driver.run (12);
        for (size_t i = 0; i < after.size(); ++i)
        {
            SCOPED_TRACE (::testing::Message() << held << " held hops, reading " << i);
            ASSERT_TRUE (after[i].valid);
            EXPECT_EQ (after[i].note, 69);
            EXPECT_NEAR (after[i].driftHz, drift, 0.3);
            EXPECT_NEAR (after[i].cents, 5.0f, 0.5f);
        }
    }
}

TEST_F (TunerStageTest, InstrumentRangesDecideTheFrameAndTheLowestNote)
{
    struct Case { int mode; double hz; int window; int note; };
    const Case cases[] {
        { 0, noteHz (40), 2048, 40 },    // Guitar: E2
        { 0, noteHz (28), 2048, -1 },    // Guitar: E1 is below its range
        { 0, noteHz (84), 2048, 84 },    // Guitar: C6
        { 1, noteHz (28), 4096, 28 },    // Bass: E1
        { 1, noteHz (23), 4096, 23 },    // Bass: B0
        { 2, noteHz (28), 8192, 28 },    // Wide: E1
        { 2, noteHz (84), 8192, 84 },    // Wide: C6
        { 7, noteHz (40), 2048, 40 },    // an unknown mode is treated as Guitar
    };
    for (const auto& c : cases)
    {
        params.instrument = (float) c.mode;
        prepare (44100.0);
        EXPECT_EQ (stage.getWindowLength(), c.window) << c.mode;
        HopDriver driver (stage, 44100.0);
        driver.setTone (c.hz);
        const auto readings = driver.run (hopsIn (1.5));

        SCOPED_TRACE (::testing::Message() << "mode " << c.mode << " tone " << c.hz);
        EXPECT_EQ (readings.back().note, c.note);
        EXPECT_EQ (readings.back().valid, c.note >= 0);
        if (c.note < 0)
        {
            EXPECT_EQ (firstValid (readings), -1);
        }
    }
}

TEST_F (TunerStageTest, SwitchingInstrumentRestartsTheNoteKeepsTheCentsAndGrowsTheFrame)
{
    // A tone 20 cents sharp of A2, then silence behind the gate: held readings of
    // that note and its cents.
    params.response = 100.0f;
    params.gate = -60.0f;
    prepare (44100.0);
    HopDriver driver (stage, 44100.0);
    driver.setTone (centsAbove (noteHz (45), 20.0));
    const auto sounding = driver.last (hopsIn (1.0));
    ASSERT_TRUE (sounding.valid);
    ASSERT_EQ (sounding.note, 45);
    ASSERT_NEAR (sounding.cents, 20.0f, 2.0f);

    driver.setTone (noteHz (45), 0.0);
    const auto held = driver.last (hopsIn (0.3));
    ASSERT_FALSE (held.valid);
    ASSERT_EQ (held.note, 45);

    // Wide: the held readings now show no note, and the displayed cents stay.
    params.instrument = 2.0f;
    for (const auto& r : driver.run (3))
    {
        EXPECT_FALSE (r.valid);
        EXPECT_EQ (r.note, -1);
        EXPECT_EQ (r.frequencyHz, 0.0f);
        EXPECT_EQ (r.cents, held.cents);
    }
    EXPECT_EQ (stage.getWindowLength(), 8192);

    // A note 300 cents away reads at its first detection: the hysteresis that
    // holds a tracked note for three detections has nothing to hold.
    driver.setTone (noteHz (48));
    const auto readings = driver.run (hopsIn (1.5));
    const int first = firstValid (readings);
    ASSERT_GE (first, 0);
    EXPECT_EQ (readings[(size_t) first].note, 48);
    EXPECT_EQ (readings.back().note, 48);
    EXPECT_TRUE (readings.back().valid);
}

TEST_F (TunerStageTest, DecimatorAveragesMonoOverEachAnalysisSample)
{
    // Left carries i and right 3 i for host sample i, so mono is 2 i and an analysis
    // sample averaging host samples a .. a + c - 1 is 2 a + (c - 1).
    struct Case { double hostRate; double analysisRate; int minGroup; int maxGroup; };
    const Case cases[] {
        { 44100.0, 11025.0, 4, 4 },
        { 48000.0, 11025.0, 4, 5 },
        { 11025.0, 11025.0, 1, 1 },
        { 8000.0, 8000.0, 1, 1 },   // below the analysis rate every sample passes
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.hostRate);
        prepare (c.hostRate);
        EXPECT_EQ (stage.getAnalysisSampleRate(), c.analysisRate);

        constexpr int total = 4801;
        std::vector<float> left (total), right (total);
        for (int i = 0; i < total; ++i)
        {
            left[(size_t) i] = (float) i;
            right[(size_t) i] = 3.0f * (float) i;
        }
        for (int start = 0, b = 0; start < total; ++b)
        {
            const int n = std::min (total - start, 1 + (b * 37) % 97);
            const float* channels[] = { left.data() + start, right.data() + start };
            stage.pushSamples (channels, 2, n);
            start += n;
        }

        const int expectedCount = (int) std::floor (total * c.analysisRate / c.hostRate);
        std::vector<float> values ((size_t) expectedCount);
        ASSERT_TRUE (stage.readAnalysisSamples (values.data(), expectedCount));
        float extra;
        EXPECT_FALSE (stage.readAnalysisSamples (&extra, 1));

        int a = 0;
        for (int k = 0; k < expectedCount; ++k)
        {
            const double group = values[(size_t) k] - 2.0 * a + 1.0;
            ASSERT_GE (group, c.minGroup - 1e-3) << "value " << k;
            ASSERT_LE (group, c.maxGroup + 1e-3) << "value " << k;
            ASSERT_NEAR (group, std::round (group), 1e-3) << "value " << k;
            a += (int) std::round (group);
        }
    }
}

TEST_F (TunerStageTest, MonoIsTheMeanOfTheChannels)
{
    prepare (11025.0);
    const float a[] = { 1.0f, 2.0f }, b[] = { 3.0f, -2.0f }, c[] = { 5.0f, 3.0f };
    const float* three[] = { a, b, c };
    stage.pushSamples (three, 3, 2);
    const float* one[] = { c };
    stage.pushSamples (one, 1, 2);

    float values[4];
    ASSERT_TRUE (stage.readAnalysisSamples (values, 4));
    EXPECT_FLOAT_EQ (values[0], 3.0f);
    EXPECT_FLOAT_EQ (values[1], 1.0f);
    EXPECT_FLOAT_EQ (values[2], 5.0f);
    EXPECT_FLOAT_EQ (values[3], 3.0f);
}

TEST_F (TunerStageTest, FullRingDropsNewSamplesAndKeepsTheOldest)
{
    prepare (11025.0);
    std::vector<float> ramp (TunerStage::ringSize + 100);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (float) i;
    const float* channels[] = { ramp.data() };
    stage.pushSamples (channels, 1, (int) ramp.size());

    std::vector<float> held (TunerStage::ringSize - 1);
    ASSERT_TRUE (stage.readAnalysisSamples (held.data(), (int) held.size()));
    EXPECT_EQ (held.front(), 0.0f);
    EXPECT_EQ (held.back(), (float) (TunerStage::ringSize - 2));
    float extra;
    EXPECT_FALSE (stage.readAnalysisSamples (&extra, 1));
}

TEST_F (TunerStageTest, HostRatesBelowTheAnalysisRateStillReadTrue)
{
    prepare (8000.0);
    HopDriver driver (stage, 8000.0);
    driver.setTone (440.0);
    const auto r = driver.last (40);
    EXPECT_TRUE (r.valid);
    EXPECT_EQ (r.note, 69);
    EXPECT_NEAR (r.frequencyHz, 440.0f, 0.5f);
    EXPECT_NEAR (r.cents, 0.0f, 0.5f);
}

TEST_F (TunerStageTest, ResetReturnsToNoNote)
{
    prepare (44100.0);
    HopDriver driver (stage, 44100.0);
    driver.setTone (440.0);
    ASSERT_EQ (driver.last (hopsIn (1.0)).note, 69);

    stage.reset();
    EXPECT_EQ (stage.readSnapshot(), TunerSnapshot {});
    EXPECT_EQ (stage.processPendingHops(), 0);   // the ring was emptied
}

TEST (OnePoleSmoother, JumpsOnTheFirstStepThenApproachesExponentially)
{
    OnePoleSmoother s;
    EXPECT_EQ (s.step (5.0f, 0.01f, 0.1f), 5.0f);
    EXPECT_TRUE (s.primed);

    const float after = s.step (15.0f, 0.01f, 0.1f);
    EXPECT_NEAR (after, 5.0f + 10.0f * (1.0f - std::exp (-0.1f)), 1e-5f);

    // A time constant of (almost) zero follows the input at once.
    EXPECT_EQ (s.step (-3.0f, 0.01f, 0.0f), -3.0f);
}
