// The tuner reading its six parameters from the plug-in's own parameter tree.

#include "plugin/processor/ParameterLayout.h"
#include "plugin/stages/TunerStage.h"
#include "tests/support/ParameterHost.h"
#include "tests/tuner/TunerTestSupport.h"

#include <gtest/gtest.h>

namespace
{
namespace id = zelk::params::id;

using zelk_test::ParameterHost;
} // namespace

TEST (TunerParameters, AttachedParametersDriveTheAnalysis)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ParameterHost host;
    TunerStage stage;
    stage.attachParameters (host.apvts);

    // All six raw pointers must be set by attachParameters before prepare, because every reading
    // below depends on them.
    for (auto* pointer : { stage.a4RefParam, stage.transposeParam, stage.responseParam,
                           stage.instrumentParam, stage.gateParam, stage.noteLabelParam })
        ASSERT_NE (pointer, nullptr);
    // The stage holds the tree's own atomic value rather than a copy, so later host.set calls
    // reach it without attaching again.
    EXPECT_EQ (stage.a4RefParam, host.apvts.getRawParameterValue (id::tunerA4Ref));

    // The defaults: A4 = 440 Hz, no transposition, Guitar, no gate.
    stage.prepare (44100.0, 512);
    EXPECT_EQ (stage.getWindowLength(), 2048);
    tunertest::HopDriver driver (stage, 44100.0);
    driver.setTone (440.0);
    auto r = driver.last (tunertest::hopsIn (1.0));
    EXPECT_TRUE (r.valid);
    EXPECT_EQ (r.note, 69);

    host.set (id::tunerTranspose, 2.0f);
    host.set (id::tunerInstrument, 1.0f);   // Bass
    host.set (id::tunerNoteLabel, 1.0f);    // Flats: the analysis does not care
    // The instrument is read at prepare: Bass grows the window from 2048 to 4096.
    stage.prepare (44100.0, 512);
    EXPECT_EQ (stage.getWindowLength(), 4096);
    tunertest::HopDriver transposed (stage, 44100.0);
    transposed.setTone (440.0);
    r = transposed.last (tunertest::hopsIn (1.5));
    EXPECT_TRUE (r.valid);
    // A transposition of 2 lowers the note, so 440 Hz reads as 69 - 2 = 67.
    EXPECT_EQ (r.note, 67);
    EXPECT_NEAR (r.cents, 0.0f, 0.5f);

    // The gate takes effect without a new prepare: a tone at about -49 dB lies below -40 dB, so no
    // reading is valid.
    host.set (id::tunerGate, -40.0f);
    transposed.setTone (440.0, 0.005);   // about -49 dB
    EXPECT_FALSE (transposed.last (tunertest::hopsIn (0.5)).valid);
}
