// The audio chain, checked against outputs computed here: Linear models are a
// gain, the pan law and the crossfades are written out, and the spring's wet
// signal comes from a second reverb fed the same input.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"

#include <limits>
#include <random>
#include <vector>

namespace id = zelk::params::id;
using zelk_test::ProcessorFixture;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
// pi/2 rounded to float. The expected pan and crossfade angles are built from it.
constexpr float halfPi = 1.5707964f;

/** A slot's gain settles within a few hundred float steps of its target, so
    model outputs match to a relative 5e-5. */
double tolerance (double expected)
{
    // For an expected 0.2 the allowed error is 1e-5 + 1e-6 = 1.1e-5.
    return 5e-5 * std::abs (expected) + 1e-6;
}

// mt19937 with a fixed seed gives the same samples in [-0.5, 0.5) for the same seed.
juce::AudioBuffer<float> noise (int channels, int samples, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, dist (random));
    return buffer;
}

// The signal the amps hear: the average of two channels, or the one channel in mono.
float monoOf (const juce::AudioBuffer<float>& in, int i)
{
    return in.getNumChannels() == 2 ? 0.5f * (in.getSample (0, i) + in.getSample (1, i)) : in.getSample (0, i);
}

class AudioChainTest : public ProcessorFixture
{
protected:
    /** Loads a one-tap Linear model into a slot of the prepared processor and
        returns the slot's whole gain: the weight times its normalising gain. */
    double loadLinear (NamStage& slot, const std::string& name, float weight)
    {
        const auto path = writeLinear (name, weight);
        load (slot, path);
        return weight * normalisingGain (path, rate, blockSize);
    }

    juce::AudioBuffer<float> run (const juce::AudioBuffer<float>& in)
    {
        // Working on a copy leaves in intact for the expected values.
        auto out = in;
        juce::MidiBuffer midi;
        processor->processBlock (out, midi);
        return out;
    }

    void useMonoLayout()
    {
        // Called before prepareToPlay in its test, so the processor prepares for one channel in
        // and out.
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add (juce::AudioChannelSet::mono());
        mono.outputBuses.add (juce::AudioChannelSet::mono());
        ASSERT_TRUE (processor->setBusesLayout (mono));
    }
};
} // namespace

TEST_F (AudioChainTest, BothAmpsOffGiveExactlyTheMonoAverageOnBothChannels)
{
    set (id::ampAOn, 0.0f);
    processor->prepareToPlay (rate, blockSize);

    const auto in = noise (2, blockSize, 1);
    const auto out = run (in);

    for (int i = 0; i < blockSize; ++i)
    {
        // Exact equality means the output is 0.5 * (left + right) computed in float, with no other
        // gain applied on top.
        ASSERT_EQ (out.getSample (0, i), 0.5f * (in.getSample (0, i) + in.getSample (1, i))) << i;
        ASSERT_EQ (out.getSample (1, i), out.getSample (0, i)) << i;
    }
}

TEST_F (AudioChainTest, AnAmpSwitchedOnWithoutAModelIsSilent)
{
    // Amp A is on by default; with no model loaded, every output sample must be exactly zero.
    ASSERT_GT (value (id::ampAOn), 0.5f);
    processor->prepareToPlay (rate, blockSize);

    const auto out = run (noise (2, blockSize, 2));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (out.getSample (c, i), 0.0f);
}

TEST_F (AudioChainTest, ABlockLongerThanPreparedRunsThroughTheWholeChainInPieces)
{
    // The processor prepared for 512 frames gets a block of 1500 while level,
    // pan, spring amount and output ramp: it must sound as one prepared for 2048
    // from the start, smoothers and all.
    const auto amp = writeLinear ("amp.nam", 0.5f);
    LumbraRigAudioProcessor reference;
    juce::MidiBuffer midi;

    for (auto* p : { processor.get(), &reference })
    {
        set (*p, id::springOn, 1.0f);
        set (*p, id::springMix, 0.2f);
        set (*p, id::springGate, -80.0f);
        // The reference is prepared for 2048 frames, which holds the 1500-frame block whole. The
        // processor under test, prepared for 512, must split it.
        p->prepareToPlay (rate, p == &reference ? 2048 : blockSize);
        load (p->namA, amp);

        juce::AudioBuffer<float> silence (2, blockSize);
        // 200 silent blocks of 512 frames, about 2.1 s, let the slot's gain settle in both
        // processors before the parameters change together.
        for (int b = 0; b < 200; ++b)
        {
            silence.clear();
            p->processBlock (silence, midi);
        }

        set (*p, id::ampAPan, 0.6f);
        set (*p, id::ampALevel, -6.0f);
        set (*p, id::springMix, 0.5f);
        set (*p, id::output, -3.0f);
    }

    const auto in = noise (2, 1500, 6);
    auto out = in;
    processor->processBlock (out, midi);
    auto expected = in;
    reference.processBlock (expected, midi);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < in.getNumSamples(); ++i)
        {
            ASSERT_NEAR (out.getSample (c, i), expected.getSample (c, i), tolerance (expected.getSample (c, i)))
                << "channel " << c << ", sample " << i;
            // This rules out a block passed through untouched matching a reference that also did
            // nothing.
            ASSERT_NE (out.getSample (c, i), in.getSample (c, i)) << "channel " << c << ", sample " << i;
        }

    // A block size of 0 still prepares one sample: every block runs, one
    // sample at a time (amp A is on without a model here: silence).
    LumbraRigAudioProcessor empty;
    // Prepared with a block size of 0 and then given 64 frames.
    empty.prepareToPlay (rate, 0);
    auto tiny = noise (2, 64, 3);
    empty.processBlock (tiny, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (tiny.getSample (c, i), 0.0f);
}

TEST_F (AudioChainTest, NonFiniteInputSamplesBecomeSilenceBeforeEveryStage)
{
    // Every stage with memory is on: gates, Color model, amp model, spring. A
    // NaN and an infinity in the input must play exactly as zeros would, in
    // that block and after it.
    const auto amp = writeLinear ("amp.nam", 0.5f);
    const auto color = writeLinear ("color.nam", 0.25f);
    LumbraRigAudioProcessor reference;
    juce::MidiBuffer midi;

    for (auto* p : { processor.get(), &reference })
    {
        for (const auto& [parameterId, v] : std::initializer_list<std::pair<const char*, float>> {
                 { id::colorAOn, 1.0f }, { id::colorAMix, 0.5f }, { id::springOn, 1.0f }, { id::springMix, 0.4f },
                 { id::preGateA, -60.0f }, { id::colorAGate, -60.0f }, { id::springGate, -60.0f } })
            set (*p, parameterId, v);
        p->prepareToPlay (rate, blockSize);
        load (p->namA, amp);
        load (p->colorA, color);
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // The bad samples come only in block 1. Blocks 2 to 5 must still match bit for bit, so no
    // stage may carry the NaN or infinity forward in its state.
    for (int b = 0; b < 6; ++b)
    {
        const auto in = noise (2, blockSize, 20 + static_cast<unsigned> (b));
        auto dirty = in;
        auto clean = in;
        if (b == 1)
        {
            dirty.setSample (0, 10, nan);
            dirty.setSample (1, 20, inf);
            dirty.setSample (0, 30, -inf);
            // The reference gets zeros at exactly the positions of the NaN and the two infinities.
            clean.setSample (0, 10, 0.0f);
            clean.setSample (1, 20, 0.0f);
            clean.setSample (0, 30, 0.0f);
        }

        processor->processBlock (dirty, midi);
        reference.processBlock (clean, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (dirty.getSample (c, i), clean.getSample (c, i)) << "block " << b << ", channel " << c << ", sample " << i;
    }
}

TEST_F (AudioChainTest, LevelAndPanFollowTheEqualPowerLawInStereo)
{
    processor->prepareToPlay (rate, blockSize);
    const double gainA = loadLinear (processor->namA, "a.nam", 0.5f);
    const double gainB = loadLinear (processor->namB, "b.nam", 0.25f);

    struct Case
    {
        bool ampB;
        float panA, levelA, panB, levelB;
    };

    for (const auto& c : { Case { false, 0.0f, 0.0f, 1.0f, 0.0f }, Case { false, -1.0f, 0.0f, 1.0f, 0.0f },
                           Case { false, 1.0f, -6.0f, 1.0f, 0.0f }, Case { false, -0.5f, 3.0f, 1.0f, 0.0f },
                           Case { true, -1.0f, 0.0f, 1.0f, -6.0f }, Case { true, 0.25f, -3.0f, -0.75f, 6.0f } })
    {
        SCOPED_TRACE (testing::Message() << "pan A " << c.panA << ", level A " << c.levelA << ", amp B " << c.ampB
                                         << ", pan B " << c.panB << ", level B " << c.levelB);
        set (id::ampBOn, c.ampB ? 1.0f : 0.0f);
        set (id::ampAPan, c.panA);
        set (id::ampALevel, c.levelA);
        set (id::ampBPan, c.panB);
        set (id::ampBLevel, c.levelB);
        processor->prepareToPlay (rate, blockSize); // smoothers start at the new values
        settle (2, blockSize);

        const auto in = noise (2, blockSize, 5);
        const auto out = run (in);

        // Pan maps to an angle from 0 to pi/2. Pan -1 gives 0 (cos 1, sin 0: all left), pan 0
        // gives pi/4, and pan 1 gives pi/2. In the third case, pan 1 at -6 dB puts about gainA *
        // 0.501 on the right and almost nothing on the left.
        const double angleA = (c.panA * 0.5 + 0.5) * halfPi;
        const double angleB = (c.panB * 0.5 + 0.5) * halfPi;
        const double a = gainA * std::pow (10.0, c.levelA / 20.0);
        // An amp that is switched off adds nothing to either channel.
        const double b = c.ampB ? gainB * std::pow (10.0, c.levelB / 20.0) : 0.0;

        for (int i = 0; i < blockSize; ++i)
        {
            const double x = monoOf (in, i);
            const double left = x * (a * std::cos (angleA) + b * std::cos (angleB));
            const double right = x * (a * std::sin (angleA) + b * std::sin (angleB));
            ASSERT_NEAR (out.getSample (0, i), left, tolerance (left)) << i;
            ASSERT_NEAR (out.getSample (1, i), right, tolerance (right)) << i;
        }

        // Only the cases with A fully left and B fully right reach this check. There channel 1 is
        // x * b; with amp B off it is silent.
        if (c.panA == -1.0f && c.panB == 1.0f)
        {
            EXPECT_NEAR (out.getSample (1, 7), monoOf (in, 7) * b, tolerance (monoOf (in, 7) * b)) << "fully left A adds nothing to channel 1";
        }
    }
}

TEST_F (AudioChainTest, MonoLayoutSumsBothPanGainsScaledToUnityAtCentre)
{
    useMonoLayout();
    processor->prepareToPlay (rate, blockSize);
    const double gain = loadLinear (processor->namA, "a.nam", 0.5f);

    for (const float pan : { 0.0f, 1.0f, -0.5f })
    {
        set (id::ampAPan, pan);
        processor->prepareToPlay (rate, blockSize);
        settle (1, blockSize);

        const auto in = noise (1, blockSize, 6);
        const auto out = run (in);
        const double angle = (pan * 0.5 + 0.5) * halfPi;
        // Pan 0 gives about 1.414 * 0.7071 = 1; pan 1 gives 0.7071; pan -0.5, at angle pi/8, gives
        // about (0.924 + 0.383) * 0.7071 = 0.924.
        const double scale = (std::cos (angle) + std::sin (angle)) * 0.70710677;
        if (pan == 0.0f)
        {
            EXPECT_NEAR (scale, 1.0, 1e-6);
        }

        for (int i = 0; i < blockSize; ++i)
        {
            const double expected = in.getSample (0, i) * gain * scale;
            ASSERT_NEAR (out.getSample (0, i), expected, tolerance (expected)) << "pan " << pan << ", " << i;
        }
    }
}

TEST_F (AudioChainTest, ColorStageMixesDryAndLevelledWetSignal)
{
    processor->prepareToPlay (rate, blockSize);
    const double ampGain = loadLinear (processor->namA, "amp.nam", 0.5f);
    const double colorGain = loadLinear (processor->colorA, "color.nam", 0.25f);

    struct Case
    {
        bool on;
        float levelDb, mix;
    };

    for (const auto& c : { Case { true, -12.0f, 0.5f }, Case { true, -7.1f, 0.63f }, Case { true, -20.0f, 0.0f },
                           Case { false, -12.0f, 0.5f } })
    {
        SCOPED_TRACE (testing::Message() << "on " << c.on << ", level " << c.levelDb << ", mix " << c.mix);
        set (id::colorAOn, c.on ? 1.0f : 0.0f);
        set (id::colorALevel, c.levelDb);
        set (id::colorAMix, c.mix);
        processor->prepareToPlay (rate, blockSize);
        settle (2, blockSize);

        const auto in = noise (2, blockSize, 7);
        const auto out = run (in);

        const double level = std::pow (10.0, c.levelDb / 20.0);
        // Switched on, Color keeps (1 - mix) of the dry signal and adds mix of the wet, scaled by
        // level and the model's gain. At -12 dB and mix 0.5 this is 0.5 + 0.126 * colorGain.
        // Switched off, it passes 1 whatever the level and mix.
        const double colored = c.on ? (1.0 - c.mix) + level * colorGain * c.mix : 1.0;
        // Amp A stays at the centre pan, about 0.7071 on each channel.
        const double centre = std::cos (0.5 * halfPi);

        for (int i = 0; i < blockSize; ++i)
        {
            const double expected = monoOf (in, i) * colored * ampGain * centre;
            ASSERT_NEAR (out.getSample (0, i), expected, tolerance (expected)) << i;
            ASSERT_NEAR (out.getSample (1, i), expected, tolerance (expected)) << i;
        }
    }
}

TEST_F (AudioChainTest, TunerMuteRampsOverFifteenMillisecondsWithTheTunerOff)
{
    set (id::ampAOn, 0.0f);
    processor->prepareToPlay (rate, 1024);
    ASSERT_LT (value (id::tunerOn), 0.5f);

    juce::AudioBuffer<float> ones (2, 1024);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (ones.getWritePointer (c), 1.0f, 1024);

    set (id::tunerMute, 1.0f);
    auto out = run (ones);
    for (int i = 0; i < 1024; ++i)
    {
        // 15 ms at 48 kHz is 720 steps. Sample i gets 1 - (i + 1) / 720, so sample 0 is about
        // 0.9986, sample 359 is 0.5 and sample 719 is exactly 0.
        const float expected = i < 720 ? 1.0f - static_cast<float> (i + 1) / 720.0f : 0.0f;
        ASSERT_NEAR (out.getSample (0, i), expected, 1e-5) << i;
        ASSERT_EQ (out.getSample (1, i), out.getSample (0, i));
    }
    EXPECT_EQ (out.getSample (0, 719), 0.0f) << "the ramp lands exactly on silence after 720 steps";

    set (id::tunerMute, 0.0f);
    out = run (ones);
    // The ramp back up is the mirror image: sample 359 is 0.5, and from sample 719 on the signal
    // is back at 1.
    EXPECT_NEAR (out.getSample (0, 359), 0.5f, 1e-5);
    EXPECT_EQ (out.getSample (0, 719), 1.0f);
    EXPECT_EQ (out.getSample (1, 1023), 1.0f);
}

TEST_F (AudioChainTest, SpringAmountCrossfadesEqualPowerOverTwentyMilliseconds)
{
    set (id::ampAOn, 0.0f);
    set (id::springOn, 1.0f);
    set (id::springMix, 0.0f);
    set (id::springDecay, 0.8f);
    set (id::springDispersion, 0.4f);
    set (id::springDrive, 0.5f);
    processor->prepareToPlay (rate, blockSize);

    SpringReverb reference;
    reference.prepare (rate, 2);
    reference.reset();
    // The same decay, dispersion and drive as the parameters set above, so the reference can
    // produce the wet signal the processor should.
    reference.setParameters (0.8f, 0.4f, 0.5f);

    // The gates are off, so the reverb hears the mono average on both channels.
    int step = 0;
    bool mixRaised = false;
    for (int block = 0; block < 4; ++block)
    {
        const auto in = noise (2, blockSize, 10 + static_cast<unsigned> (block));
        if (block == 1)
        {
            set (id::springMix, 1.0f);
            mixRaised = true;
        }

        const auto out = run (in);

        for (int i = 0; i < blockSize; ++i)
        {
            const float dry = monoOf (in, i);
            // 20 ms at 48 kHz is 960 steps. The count starts at the first sample of block 1 and
            // carries over into block 2, where it reaches 1 at index 447 (512 + 448 = 960).
            const float m = mixRaised ? std::min (1.0f, static_cast<float> (++step) / 960.0f) : 0.0f;

            for (int c = 0; c < 2; ++c)
            {
                // The reference hears every sample from block 0 on. The expectation therefore
                // holds only if the processor's reverb also ran while the amount was 0.
                const float wet = reference.processSample (c, dry);
                const float expected = std::cos (m * halfPi) * dry + std::sin (m * halfPi) * wet;
                if (! mixRaised)
                    ASSERT_EQ (out.getSample (c, i), dry) << "all dry at amount 0";
                else
                    ASSERT_NEAR (out.getSample (c, i), expected, 1e-5) << "block " << block << ", " << i;
            }
        }
    }
}

TEST_F (AudioChainTest, ColorGateRunsOnlyWhileTheColorSwitchIsOn)
{
    const auto ampPath = writeLinear ("amp.nam", 0.5f);
    processor->prepareToPlay (rate, blockSize);
    load (processor->namA, ampPath);
    load (processor->colorA, writeLinear ("color.nam", 0.25f));

    // A quiet input under a high Color gate threshold: a running gate reduces it.
    set (id::colorAGate, -24.0f);
    auto quiet = noise (2, blockSize, 20);
    // Peaks of about 0.0005, near -66 dBFS, far under the -24 dB threshold.
    quiet.applyGain (0.001f);

    struct Case
    {
        bool on;
        float mix;
        bool gateRuns;
    };

    for (const auto& c : { Case { false, 0.5f, false }, Case { true, 0.0f, true }, Case { true, 0.5f, true } })
    {
        SCOPED_TRACE (testing::Message() << "Color on " << c.on << ", mix " << c.mix);
        set (id::colorAOn, c.on ? 1.0f : 0.0f);
        set (id::colorAMix, c.mix);
        processor->prepareToPlay (rate, blockSize); // clears the gates and their meters

        // 40 blocks, about 0.43 s of the quiet input, for a running gate's meter to move.
        for (int b = 0; b < 40; ++b)
            run (quiet);

        // With Color on, the gate runs even at mix 0, where Color adds no wet signal. Amp B's
        // meter stays at 0 in every case.
        if (c.gateRuns)
            EXPECT_GT (processor->getPostGateMeterA(), 0.5f);
        else
            EXPECT_EQ (processor->getPostGateMeterA(), 0.0f) << "a gate that does not run keeps its meter";
        EXPECT_EQ (processor->getPostGateMeterB(), 0.0f);
    }
}
