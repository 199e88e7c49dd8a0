// The editor's 16 ms tick: slot labels, gate LEDs and knob colours from the
// gates' meters, the state-revision check and the tuner controls. Meters come
// from real blocks run through the processor's gates.

#include "tests/editor/EditorProbe.h"

#include "plugin/editor/Palette.h"

using rig_test::deliverPendingMessages;
using rig_test::EditorRig;

namespace
{

class EditorTimerTest : public EditorRig
{
protected:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;

    void prepare()
    {
        processor->setPlayConfigDetails (2, 2, sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
    }

    /** Runs a quarter of a second of a steady tone (amplitude 0 for silence). */
    void play (float amplitude)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < (int) (sampleRate / 4) / blockSize; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, amplitude * std::sin (0.05f * (float) (b * blockSize + i)));
            processor->processBlock (buffer, midi);
        }
    }

    GateLed& led (const std::string& name) const { return control<GateLed> (name); }

    juce::Colour knobColour (const std::string& knob) const
    {
        return control<juce::Slider> (knob + ".slider").findColour (juce::Slider::rotarySliderFillColourId);
    }

    juce::Colour labelColour (const std::string& knob) const
    {
        return control<juce::Label> (knob + ".label").findColour (juce::Label::textColourId);
    }

    juce::String status (const std::string& label) const { return control<juce::Label> (label).getText(); }
};

TEST_F (EditorTimerTest, SlotLabelsShowNameStateRateWarningAndSwitch)
{
    prepare();
    const auto good = writeLinear ("crunch.nam", 0.5f, 44100);
    const auto broken = dir / "broken.nam";
    std::ofstream (broken) << "{ not a model";

    load (processor->namA, good);
    processor->namB.requestLoad (juce::String (broken.string()));
    ASSERT_TRUE (processor->namB.waitUntilIdle (rig_test::idleTimeoutMs));
    const auto gone = writeLinear ("gone.nam", 0.5f);
    load (processor->colorA, gone);
    std::filesystem::remove (gone.toStdString());

    setParameter ("namona", 1.0f);
    setParameter ("namonb", 0.0f);
    tick();

    // The slot notices a deleted file about a second after the label first asks.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (status ("colorBlockA.statusLabel") != "gone  (missing)" && juce::Time::getMillisecondCounter() < deadline)
    {
        juce::Thread::sleep (20);
        tick();
    }

    EXPECT_EQ (status ("loaderA.statusLabel"), "crunch  (44.1k!)");
    EXPECT_EQ (status ("loaderB.statusLabel"), "broken  (load failed)");
    EXPECT_EQ (status ("colorBlockA.statusLabel"), "gone  (missing)");
    EXPECT_EQ (status ("colorBlockB.statusLabel"), "No amp loaded");

    EXPECT_EQ (control<juce::Label> ("loaderA.statusLabel").findColour (juce::Label::textColourId), Palette::accentText);
    EXPECT_EQ (control<juce::Label> ("loaderB.statusLabel").findColour (juce::Label::textColourId), Palette::textDim);

    setParameter ("namona", 0.0f);
    tick();
    EXPECT_EQ (control<juce::Label> ("loaderA.statusLabel").findColour (juce::Label::textColourId), Palette::textDim);
}

TEST_F (EditorTimerTest, GateLedsFollowTheMetersAndKnobsShowWhichGatesAreOn)
{
    prepare();
    load (processor->namA, writeLinear ("amp.nam", 1.0f));
    load (processor->colorA, writeLinear ("color.nam", 1.0f));
    setParameter ("namona", 1.0f);
    setParameter ("ampa_fuzz_on", 1.0f);
    setParameter ("ampa_pregate", -30.0f);
    setParameter ("ampa_fuzz_gate", -30.0f);
    setParameter ("springon", 1.0f);
    setParameter ("springgate", -30.0f);
    setParameter ("ampb_pregate", -79.5f); // exactly at the edge: off

    play (0.0f); // silence: every gate that is on closes
    tick();

    for (const auto* name : { "colorBlockA.preGateLed", "colorBlockA.postGateLed", "springGateLed" })
        EXPECT_GT (led (name).level, GateLed::litThreshold) << name;
    EXPECT_FLOAT_EQ (led ("springGateLed").level, juce::jlimit (0.0f, 1.0f, processor->getSpringGateMeter()));
    EXPECT_FLOAT_EQ (led ("colorBlockA.preGateLed").level, juce::jlimit (0.0f, 1.0f, processor->getPreGateMeterA()));
    EXPECT_EQ (led ("colorBlockB.preGateLed").level, 0.0f);

    EXPECT_EQ (knobColour ("springGateKnob"), Palette::amber);
    EXPECT_EQ (labelColour ("springGateKnob"), Palette::amber);
    EXPECT_EQ (knobColour ("colorBlockB.preGateKnob"), Palette::accent) << "-79.5 dB is off";
    EXPECT_EQ (labelColour ("colorBlockB.preGateKnob"), Palette::text);

    // A loud tone opens the gates: the LEDs go dark.
    play (0.5f);
    tick();
    EXPECT_LE (led ("springGateLed").level, GateLed::litThreshold);
    EXPECT_LE (led ("colorBlockA.preGateLed").level, GateLed::litThreshold);

    // Closed again, then the Color stage is switched off without another block:
    // its gate's meter still reads high, but its LED goes dark while the pre
    // gate's stays lit.
    play (0.0f);
    setParameter ("ampa_fuzz_on", 0.0f);
    tick();
    EXPECT_GT (processor->getPostGateMeterA(), GateLed::litThreshold);
    EXPECT_EQ (led ("colorBlockA.postGateLed").level, 0.0f);
    EXPECT_GT (led ("colorBlockA.preGateLed").level, GateLed::litThreshold);

    // Switching a gate off darkens its LED and turns its knob back; -79.4 dB is on.
    setParameter ("springgate", -79.5f);
    setParameter ("ampb_pregate", -79.4f);
    tick();
    EXPECT_EQ (led ("springGateLed").level, 0.0f);
    EXPECT_EQ (knobColour ("springGateKnob"), Palette::accent);
    EXPECT_EQ (labelColour ("springGateKnob"), Palette::text);
    EXPECT_EQ (knobColour ("colorBlockB.preGateKnob"), Palette::amber);
}

TEST_F (EditorTimerTest, ANewStateRecoloursEveryGateKnob)
{
    const std::string knobs[] = { "colorBlockA.postGateKnob", "colorBlockB.postGateKnob", "colorBlockA.preGateKnob",
                                  "colorBlockB.preGateKnob", "springGateKnob" };
    setParameter ("springgate", -30.0f);
    tick();

    // Paint over the colours the ticks chose; as long as no gate switches, the
    // ticks leave the knobs alone.
    const auto paintOver = [&]
    {
        for (const auto& k : knobs)
            control<juce::Slider> (k + ".slider").setColour (juce::Slider::rotarySliderFillColourId, juce::Colours::red);
    };
    paintOver();
    tick();
    for (const auto& k : knobs)
        EXPECT_EQ (knobColour (k), juce::Colours::red) << k;

    // A restored state raises the revision: the next tick recolours all five.
    processor->applyState (processor->copyState());
    tick();
    for (const auto& k : knobs)
        EXPECT_EQ (knobColour (k), k == "springGateKnob" ? Palette::amber : Palette::accent) << k;

    // Copying an amp recolours the target amp's two gate knobs only.
    paintOver();
    click ("copyAButton");
    tick();
    EXPECT_EQ (knobColour ("colorBlockB.preGateKnob"), Palette::accent);
    EXPECT_EQ (knobColour ("colorBlockB.postGateKnob"), Palette::accent);
    EXPECT_EQ (knobColour ("colorBlockA.preGateKnob"), juce::Colours::red);
    EXPECT_EQ (knobColour ("springGateKnob"), juce::Colours::red);
}

TEST_F (EditorTimerTest, TunerControlsFollowTheSwitchAlsoWhenTheHostAutomatesIt)
{
    const std::string tunerControls[] = { "a4Knob.slider", "responseKnob.slider", "inputGateKnob.slider",
                                          "transposeSlider", "instrumentBox", "noteLabelBox" };
    const auto expectTunerControls = [&] (bool on)
    {
        EXPECT_NEAR ((*access)["strobeView"].getAlpha(), on ? 1.0f : 0.35f, 1.0f / 255);
        for (const auto& name : tunerControls)
            EXPECT_EQ ((*access)[name].isEnabled(), on) << name;
        for (const auto* name : { "muteButton", "tunerOnButton", "a4Knob.label" })
            EXPECT_TRUE ((*access)[name].isEnabled()) << name;
    };

    // A click on "On" takes effect at once.
    const bool startedOn = parameter ("tuner_on").getValue() > 0.5f;
    expectTunerControls (startedOn);
    click ("tunerOnButton");
    expectTunerControls (! startedOn);

    // Automation: the next tick follows.
    for (const bool on : { true, false, true })
    {
        setParameter ("tuner_on", on ? 1.0f : 0.0f);
        tick();
        expectTunerControls (on);
    }
}

TEST_F (EditorTimerTest, TicksShowTheTunersLatestReading)
{
    setParameter ("tuner_on", 1.0f);
    deliverPendingMessages(); // the next tick switches the tuner on
    prepare();
    tick();
    EXPECT_EQ (EditorProbe::shownReading (*editor).note, -1) << "no reading before any sound";

    // An A at 440 Hz, block by block, with a tick in between, until the tuner
    // thread has published a reading of it.
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    double phase = 0.0;
    bool shown = false;
    for (int block = 0; block < 2000 && ! shown; ++block)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const float v = 0.3f * (float) std::sin (phase);
            phase += 2.0 * juce::MathConstants<double>::pi * 440.0 / sampleRate;
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        processor->processBlock (buffer, midi);
        juce::Thread::sleep (2);
        tick();
        const auto& reading = EditorProbe::shownReading (*editor);
        shown = reading.valid && reading.note == 69;
    }
    ASSERT_TRUE (shown) << "the editor never showed the A; last note " << EditorProbe::shownReading (*editor).note
                        << (processor->tuner.isEnabled() ? ", tuner on" : ", tuner off");
    EXPECT_NEAR (EditorProbe::shownReading (*editor).frequencyHz, 440.0f, 1.0f);
    EXPECT_GT (control<StrobeView> ("strobeView").getBrightness(), 0.0f) << "the strobe display lights up";

    // Switching the tuner off publishes the empty reading.
    setParameter ("tuner_on", 0.0f);
    deliverPendingMessages();
    tick();
    EXPECT_EQ (EditorProbe::shownReading (*editor).note, -1);
}

TEST (EditorFrameTime, TicksAnimateTheirTimeWithinLimits)
{
    struct Case
    {
        double now, previous, seconds;
    };
    const Case cases[] = {
        { 5000.0, 0.0, 0.016 },   // first tick
        { 5016.0, 5000.0, 0.016 },
        { 5040.0, 5000.0, 0.04 },
        { 8000.0, 5000.0, 0.1 },  // a 3 s stall animates as 0.1 s
        { 4990.0, 5000.0, 0.0 },  // a clock that went back
    };
    for (const auto& c : cases)
        EXPECT_NEAR (LumbraRigAudioProcessorEditor::frameSeconds (c.now, c.previous), c.seconds, 1e-12)
            << c.now << " after " << c.previous;
}

} // namespace
