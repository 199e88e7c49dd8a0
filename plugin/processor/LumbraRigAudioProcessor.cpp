#include "plugin/processor/LumbraRigAudioProcessor.h"

#include "plugin/editor/LumbraRigAudioProcessorEditor.h"

#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/StateBuilder.h"
#include "plugin/processor/StateReader.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
namespace id = zelk::params::id;

constexpr float halfPi = 1.5707964f;
constexpr float monoPanScale = 0.70710677f;
constexpr double levelRampSeconds = 0.015;
constexpr double springRampSeconds = 0.020;
constexpr float colorMixFloor = 0.0001f;

// How long a restore waits for the model loads it started, and how long an
// offline block waits for a slot's requested load, before going on without it
// (a file system that stops answering, or a build that takes longer).
constexpr auto restoreLoadWait = std::chrono::seconds (2);
constexpr auto offlineLoadWait = std::chrono::seconds (30);

/** Waits for the model loads a restore requested, for a bounded time. A host
    that renders right after a restore then has the models from its first
    block; a file system that stops answering holds the restore up no longer
    than the bound, and the load goes on in the background. */
void waitForRestoredLoads (const RequestedLoads& loads)
{
    loads.waitUntilEnded (std::chrono::steady_clock::now() + restoreLoadWait);
}

const juce::Identifier stateType { "PARAMETERS" };
const juce::Identifier editorWidthProperty { "uiW" };
const juce::Identifier paramType { "PARAM" };

/** The gain of a decibel value; -100 dB or below is silence. */
float gainOf (float decibels) noexcept
{
    return decibels > -100.0f ? std::pow (10.0f, 0.05f * decibels) : 0.0f;
}

bool isOn (const std::atomic<float>* value) noexcept
{
    return value->load (std::memory_order_relaxed) > 0.5f;
}

float valueOf (const std::atomic<float>* value) noexcept
{
    return value->load (std::memory_order_relaxed);
}

/** Sets an amp's Color level and mix smoothers to their parameters at once, without a ramp. */
template <typename Smoother>
void snapColorSmoothers (Smoother& levelSmoothed, Smoother& mixSmoothed, const std::atomic<float>* colorLevel,
                         const std::atomic<float>* colorMix) noexcept
{
    levelSmoothed.setCurrentAndTargetValue (gainOf (valueOf (colorLevel)));
    mixSmoothed.setCurrentAndTargetValue (valueOf (colorMix));
}

/** The left and right gains of a pan position (-1 .. 1), by the sine-cosine law. */
struct PanGains
{
    float left, right;

    static PanGains of (float pan) noexcept
    {
        const float angle = (pan * 0.5f + 0.5f) * halfPi;
        return { std::cos (angle), std::sin (angle) };
    }
};

/** Replaces every NaN and infinity in samples by 0. Finite audio costs one
    branch-free pass that reads the exponent bits. */
void zeroNonFinite (float* samples, int numSamples) noexcept
{
    constexpr uint32_t exponentBits = 0x7f800000u;
    uint32_t found = 0;
    for (int i = 0; i < numSamples; ++i)
        found |= static_cast<uint32_t> ((std::bit_cast<uint32_t> (samples[i]) & exponentBits) == exponentBits);

    if (found == 0)
        return;

    for (int i = 0; i < numSamples; ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;
}

/** The plug-in's parameters, ordered by ID as the parameter tree orders its
    own children, so that a state saves the same before and after a restore. */
std::vector<juce::RangedAudioParameter*> stateParameters (juce::AudioProcessorValueTreeState& apvts)
{
    std::vector<juce::RangedAudioParameter*> parameters;
    parameters.reserve (zelk::params::allIds.size());
    for (const auto* parameterId : zelk::params::allIds)
        if (auto* parameter = apvts.getParameter (parameterId))
            parameters.push_back (parameter);

    std::sort (parameters.begin(), parameters.end(),
               [] (const auto* a, const auto* b) { return a->paramID.compare (b->paramID) < 0; });
    return parameters;
}

/** The file a preset name loads from: "<name>.zelk" in the folder, or the empty
    File for a name that is empty or holds a separator (a listed name never does,
    and refusing them keeps loads inside the folder). Listing and loading both go
    through it, so every listed name loads. */
juce::File presetFileFor (const juce::File& folder, const juce::String& name)
{
    if (folder == juce::File() || name.isEmpty() || name.containsAnyOf ("/\\"))
        return {};
    return folder.getChildFile (name + ".zelk");
}
} // namespace

//==============================================================================
LumbraRigAudioProcessor::LumbraRigAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, stateType, createLayout())
{
    namA.stateKey = "NAM_A";
    namB.stateKey = "NAM_B";
    colorA.stateKey = "COLOR_A";
    colorB.stateKey = "COLOR_B";

    namVolA = apvts.getRawParameterValue (id::ampALevel);
    namVolB = apvts.getRawParameterValue (id::ampBLevel);
    namPanA = apvts.getRawParameterValue (id::ampAPan);
    namPanB = apvts.getRawParameterValue (id::ampBPan);
    namOnA = apvts.getRawParameterValue (id::ampAOn);
    namOnB = apvts.getRawParameterValue (id::ampBOn);
    springOn = apvts.getRawParameterValue (id::springOn);
    springMix = apvts.getRawParameterValue (id::springMix);
    springDecay = apvts.getRawParameterValue (id::springDecay);
    springDispersion = apvts.getRawParameterValue (id::springDispersion);
    springDrive = apvts.getRawParameterValue (id::springDrive);
    springGateThreshold = apvts.getRawParameterValue (id::springGate);
    colorOnA = apvts.getRawParameterValue (id::colorAOn);
    colorGateA = apvts.getRawParameterValue (id::colorAGate);
    colorLevelA = apvts.getRawParameterValue (id::colorALevel);
    colorMixA = apvts.getRawParameterValue (id::colorAMix);
    colorOnB = apvts.getRawParameterValue (id::colorBOn);
    colorGateB = apvts.getRawParameterValue (id::colorBGate);
    preGateThresholdA = apvts.getRawParameterValue (id::preGateA);
    preGateThresholdB = apvts.getRawParameterValue (id::preGateB);
    preGateHardA = apvts.getRawParameterValue (id::preGateAHard);
    preGateHardB = apvts.getRawParameterValue (id::preGateBHard);
    gateHardA = apvts.getRawParameterValue (id::gateAHard);
    gateHardB = apvts.getRawParameterValue (id::gateBHard);
    colorLevelB = apvts.getRawParameterValue (id::colorBLevel);
    colorMixB = apvts.getRawParameterValue (id::colorBMix);
    tunerMute = apvts.getRawParameterValue (id::tunerMute);
    mainOut = apvts.getRawParameterValue (id::output);

    for (auto* pointer : { namVolA, namVolB, namPanA, namPanB, namOnA, namOnB, springOn, springMix, springDecay,
                           springDispersion, springDrive, springGateThreshold, colorOnA, colorGateA, colorLevelA,
                           colorMixA, colorOnB, colorGateB, preGateThresholdA, preGateThresholdB, preGateHardA,
                           preGateHardB, gateHardA, gateHardB, colorLevelB, colorMixB, tunerMute, mainOut })
        jassertquiet (pointer != nullptr);

    tuner.attachParameters (apvts);

    apvts.addParameterListener (id::tunerOn, this);
    tunerRequested.store (isOn (apvts.getRawParameterValue (id::tunerOn)), std::memory_order_relaxed);
    tuner.setEnabled (tunerRequested.load (std::memory_order_relaxed));

    applyStartUpValues();

    // A processor made without a message thread (a command-line tool) has no timer:
    // its owner calls handlePendingControlChanges itself.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        controlTimer.startTimer (controlTimerIntervalMs);
}

LumbraRigAudioProcessor::~LumbraRigAudioProcessor()
{
    controlTimer.stopTimer();
    apvts.removeParameterListener (id::tunerOn, this);
}

juce::AudioProcessorValueTreeState::ParameterLayout LumbraRigAudioProcessor::createLayout()
{
    return zelk::params::createLayout();
}

void LumbraRigAudioProcessor::applyStartUpValues()
{
    for (const auto& preset : zelk::params::getDefaultPresets())
    {
        if (std::strcmp (preset.name, "Default") != 0)
            continue;

        for (const auto& value : preset.values)
            if (auto* parameter = apvts.getParameter (value.parameterId))
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (value.value));

        return;
    }
}

//==============================================================================
void LumbraRigAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int outputChannels = juce::jmax (1, getMainBusNumOutputChannels());
    const int workSize = juce::jmax (1, maximumExpectedSamplesPerBlock);

    tuner.prepare (sampleRate, maximumExpectedSamplesPerBlock);

    namA.prepare (sampleRate, maximumExpectedSamplesPerBlock);
    namB.prepare (sampleRate, maximumExpectedSamplesPerBlock);
    colorA.prepare (sampleRate, maximumExpectedSamplesPerBlock);
    colorB.prepare (sampleRate, maximumExpectedSamplesPerBlock);

    spring.prepare (sampleRate, juce::jmin (outputChannels, 2));
    spring.reset();
    spring.setParameters (valueOf (springDecay), valueOf (springDispersion), valueOf (springDrive));

    springGate.prepare (sampleRate);
    postGateA.prepare (sampleRate);
    postGateB.prepare (sampleRate);
    preGateA.prepare (sampleRate);
    preGateB.prepare (sampleRate);

    const auto prime = [sampleRate] (Smoother& smoother, double seconds, float value)
    {
        smoother.reset (sampleRate, seconds);
        smoother.setCurrentAndTargetValue (value);
    };

    prime (springMixSmoothed, springRampSeconds, valueOf (springMix));
    prime (volumeSmoothedA, levelRampSeconds, gainOf (valueOf (namVolA)));
    prime (volumeSmoothedB, levelRampSeconds, gainOf (valueOf (namVolB)));
    prime (panSmoothedA, levelRampSeconds, valueOf (namPanA));
    prime (panSmoothedB, levelRampSeconds, valueOf (namPanB));
    prime (colorLevelSmoothedA, levelRampSeconds, gainOf (valueOf (colorLevelA)));
    prime (colorMixSmoothedA, levelRampSeconds, valueOf (colorMixA));
    prime (colorLevelSmoothedB, levelRampSeconds, gainOf (valueOf (colorLevelB)));
    prime (colorMixSmoothedB, levelRampSeconds, valueOf (colorMixB));
    prime (muteSmoothed, levelRampSeconds, isOn (tunerMute) ? 0.0f : 1.0f);
    prime (outputSmoothed, levelRampSeconds, gainOf (valueOf (mainOut)));

    springDry.setSize (outputChannels, workSize, false, true, true);
    monoA.setSize (1, workSize, false, true, true);
    monoB.setSize (1, workSize, false, true, true);
    colorDryA.setSize (1, workSize, false, true, true);
    colorDryB.setSize (1, workSize, false, true, true);
}

void LumbraRigAudioProcessor::releaseResources()
{
    tuner.release();
    spring.reset();
}

bool LumbraRigAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return in == out;
}

juce::AudioProcessorEditor* LumbraRigAudioProcessor::createEditor()
{
    return new LumbraRigAudioProcessorEditor (*this);
}

//==============================================================================
void LumbraRigAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    if (parameterID != id::tunerOn)
        return;

    // Hosts deliver automation on the audio thread: only flag the change here (a
    // message posted from here would lock and allocate); the message thread
    // switches the tuner in handlePendingControlChanges.
    tunerRequested.store (newValue > 0.5f, std::memory_order_relaxed);
    tunerSwitchPending.store (true, std::memory_order_release);
}

void LumbraRigAudioProcessor::handlePendingControlChanges()
{
    if (tunerSwitchPending.exchange (false, std::memory_order_acq_rel))
        tuner.setEnabled (tunerRequested.load (std::memory_order_relaxed));

    for (auto* parameter : getParameters())
        if (auto* onOff = dynamic_cast<zelk::params::SwitchParameter*> (parameter))
            onOff->publishExactValue();
}

//==============================================================================
void LumbraRigAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    // Rendering offline, the host waits for every block anyway: a model asked
    // for before the block (by a restore just before the render, say) plays in
    // it, however fast the blocks come. In real time nothing waits.
    if (isNonRealtime())
    {
        const auto deadline = std::chrono::steady_clock::now() + offlineLoadWait;
        for (auto* slot : { &namA, &namB, &colorA, &colorB })
            slot->waitForLoadsWhileOffline (deadline);
    }

    const int n = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();
    const int inputs = juce::jmin (getTotalNumInputChannels(), bufferChannels);
    const int outputs = juce::jmin (getTotalNumOutputChannels(), bufferChannels);

    for (int channel = inputs; channel < outputs; ++channel)
        buffer.clear (channel, 0, n);

    const int chans = juce::jmin (inputs, outputs, springDry.getNumChannels(), 2);
    if (chans < 1 || n < 1)
        return;

    // A NaN or an infinity from the host would stay in the memory of every stage
    // it reached (gates, models, spring): it becomes silence before the chain.
    for (int channel = 0; channel < inputs; ++channel)
        zeroNonFinite (buffer.getWritePointer (channel), n);

    // Some hosts send more frames than they prepared for: such a block runs
    // through the whole chain in pieces of the prepared size, the smoothers and
    // every stage's state carrying on from one piece to the next.
    const int pieceSize = monoA.getNumSamples();
    if (n <= pieceSize)
    {
        processPiece (buffer, inputs, chans);
        return;
    }

    for (int offset = 0; offset < n; offset += pieceSize)
    {
        // Refers to the host's channels; no allocation for a mono or stereo buffer.
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), bufferChannels, offset,
                                        juce::jmin (pieceSize, n - offset));
        processPiece (piece, inputs, chans);
    }
}

void LumbraRigAudioProcessor::processPiece (juce::AudioBuffer<float>& buffer, int inputs, int chans) noexcept
{
    const int n = buffer.getNumSamples();

    if (tuner.isEnabled())
        tuner.pushSamples (buffer.getArrayOfReadPointers(), inputs, n);

    const bool springIsOn = isOn (springOn);
    const bool ampAOn = isOn (namOnA);
    const bool ampBOn = isOn (namOnB);

    float* const left = buffer.getWritePointer (0);
    float* const right = chans == 2 ? buffer.getWritePointer (1) : nullptr;
    float* const mA = monoA.getWritePointer (0);

    if (right != nullptr)
    {
        for (int i = 0; i < n; ++i)
            mA[i] = 0.5f * (left[i] + right[i]);
    }
    else
    {
        std::copy_n (left, n, mA);
    }

    namA.applyNormGain.store (true, std::memory_order_relaxed);
    namB.applyNormGain.store (true, std::memory_order_relaxed);

    if (! ampAOn && ! ampBOn)
    {
        std::copy_n (mA, n, left);
        if (right != nullptr)
            std::copy_n (mA, n, right);
    }
    else
    {
        const bool activeA = ampAOn && namA.modelLoaded.load (std::memory_order_acquire);
        const bool activeB = ampBOn && namB.modelLoaded.load (std::memory_order_acquire);
        float* const mB = monoB.getWritePointer (0);

        if (activeB)
            std::copy_n (mA, n, mB);

        colorA.applyNormGain.store (true, std::memory_order_relaxed);
        colorB.applyNormGain.store (true, std::memory_order_relaxed);

        if (activeA)
            runColorStage (n, isOn (colorOnA), monoA, colorA, preGateA, postGateA, colorDryA, preGateThresholdA,
                           preGateHardA, colorGateA, gateHardA, colorLevelA, colorMixA, colorLevelSmoothedA,
                           colorMixSmoothedA);
        else
            snapColorSmoothers (colorLevelSmoothedA, colorMixSmoothedA, colorLevelA, colorMixA);

        if (activeB)
            runColorStage (n, isOn (colorOnB), monoB, colorB, preGateB, postGateB, colorDryB, preGateThresholdB,
                           preGateHardB, colorGateB, gateHardB, colorLevelB, colorMixB, colorLevelSmoothedB,
                           colorMixSmoothedB);
        else
            snapColorSmoothers (colorLevelSmoothedB, colorMixSmoothedB, colorLevelB, colorMixB);

        if (activeA)
            namA.process (mA, n);
        if (activeB)
            namB.process (mB, n);

        volumeSmoothedA.setTargetValue (gainOf (valueOf (namVolA)));
        volumeSmoothedB.setTargetValue (gainOf (valueOf (namVolB)));
        panSmoothedA.setTargetValue (valueOf (namPanA));
        panSmoothedB.setTargetValue (valueOf (namPanB));

        // While both pans are settled their smoothers give their targets on
        // every sample, so the gains are worked out once for the block.
        const bool panMoving = panSmoothedA.isSmoothing() || panSmoothedB.isSmoothing();
        auto gainsA = PanGains::of (panSmoothedA.getTargetValue());
        auto gainsB = PanGains::of (panSmoothedB.getTargetValue());
        if (! panMoving)
        {
            panSmoothedA.skip (n);
            panSmoothedB.skip (n);
        }

        for (int i = 0; i < n; ++i)
        {
            if (panMoving)
            {
                gainsA = PanGains::of (panSmoothedA.getNextValue());
                gainsB = PanGains::of (panSmoothedB.getNextValue());
            }
            const float levelA = volumeSmoothedA.getNextValue();
            const float levelB = volumeSmoothedB.getNextValue();
            const float a = activeA ? levelA * mA[i] : 0.0f;
            const float b = activeB ? levelB * mB[i] : 0.0f;

            if (right != nullptr)
            {
                left[i] = a * gainsA.left + b * gainsB.left;
                right[i] = a * gainsA.right + b * gainsB.right;
            }
            else
            {
                left[i] = a * (gainsA.left + gainsA.right) * monoPanScale + b * (gainsB.left + gainsB.right) * monoPanScale;
            }
        }
    }

    if (springIsOn)
    {
        float* const* channels = buffer.getArrayOfWritePointers();
        springGate.process (channels, chans, n, valueOf (springGateThreshold), false);

        for (int channel = 0; channel < chans; ++channel)
            springDry.copyFrom (channel, 0, buffer, channel, 0, n);

        spring.setParameters (valueOf (springDecay), valueOf (springDispersion), valueOf (springDrive));

        spring.process (channels, juce::jmin (spring.numChannels, chans), n);

        springMixSmoothed.setTargetValue (valueOf (springMix));

        // Settled, the mix gives the same dry and wet gains for the whole block.
        const bool mixMoving = springMixSmoothed.isSmoothing();
        float dryGain = std::cos (springMixSmoothed.getTargetValue() * halfPi);
        float wetGain = std::sin (springMixSmoothed.getTargetValue() * halfPi);
        if (! mixMoving)
            springMixSmoothed.skip (n);

        for (int i = 0; i < n; ++i)
        {
            if (mixMoving)
            {
                const float m = springMixSmoothed.getNextValue();
                dryGain = std::cos (m * halfPi);
                wetGain = std::sin (m * halfPi);
            }

            for (int channel = 0; channel < chans; ++channel)
                channels[channel][i] = dryGain * springDry.getSample (channel, i) + wetGain * channels[channel][i];
        }
    }
    else
    {
        springMixSmoothed.skip (n);
    }

    const bool muted = isOn (tunerMute);
    muteSmoothed.setTargetValue (muted ? 0.0f : 1.0f);
    outputSmoothed.setTargetValue (gainOf (valueOf (mainOut)));

    if (muteSmoothed.isSmoothing() || muted || outputSmoothed.isSmoothing()
        || outputSmoothed.getCurrentValue() != 1.0f)
    {
        float* const* channels = buffer.getArrayOfWritePointers();

        if (muteSmoothed.isSmoothing() || outputSmoothed.isSmoothing())
        {
            for (int i = 0; i < n; ++i)
            {
                const float mute = muteSmoothed.getNextValue();
                const float out = outputSmoothed.getNextValue();

                for (int channel = 0; channel < chans; ++channel)
                    channels[channel][i] *= out * mute;
            }
        }
        else
        {
            const float gain = outputSmoothed.getTargetValue() * muteSmoothed.getTargetValue();
            muteSmoothed.skip (n);
            outputSmoothed.skip (n);
            for (int channel = 0; channel < chans; ++channel)
                juce::FloatVectorOperations::multiply (channels[channel], gain, n);
        }
    }
    else
    {
        muteSmoothed.skip (n);
        outputSmoothed.skip (n);
    }
}

void LumbraRigAudioProcessor::runColorStage (int numSamples, bool colorOn, juce::AudioBuffer<float>& mono,
                                             NamStage& colorSlot, GateStage& preGate, GateStage& postGate,
                                             juce::AudioBuffer<float>& dry, const std::atomic<float>* preGateThreshold,
                                             const std::atomic<float>* preGateHard,
                                             const std::atomic<float>* colorGateThreshold,
                                             const std::atomic<float>* gateHard, const std::atomic<float>* colorLevel,
                                             const std::atomic<float>* colorMix, Smoother& levelSmoothed,
                                             Smoother& mixSmoothed) noexcept
{
    float* const* channels = mono.getArrayOfWritePointers();
    preGate.process (channels, 1, numSamples, valueOf (preGateThreshold), isOn (preGateHard));

    const float levelGain = gainOf (valueOf (colorLevel));
    const float mix = valueOf (colorMix);

    if (! colorOn)
    {
        levelSmoothed.setCurrentAndTargetValue (levelGain);
        mixSmoothed.setCurrentAndTargetValue (mix);
        return;
    }

    levelSmoothed.setTargetValue (levelGain);
    mixSmoothed.setTargetValue (mix);

    if (mixSmoothed.isSmoothing() || mixSmoothed.getCurrentValue() > colorMixFloor || mix > colorMixFloor)
    {
        float* const samples = channels[0];
        float* const drySamples = dry.getWritePointer (0);
        std::copy_n (samples, numSamples, drySamples);

        colorSlot.process (samples, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            const float l = levelSmoothed.getNextValue();
            const float m = mixSmoothed.getNextValue();
            samples[i] = (1.0f - m) * drySamples[i] + l * samples[i] * m;
        }
    }
    else
    {
        levelSmoothed.skip (numSamples);
        mixSmoothed.skip (numSamples);
    }

    postGate.process (channels, 1, numSamples, valueOf (colorGateThreshold), isOn (gateHard));
}

//==============================================================================
juce::ValueTree LumbraRigAudioProcessor::copyState()
{
    auto tree = apvts.copyState();

    namA.saveState (tree);
    namB.saveState (tree);
    colorA.saveState (tree);
    colorB.saveState (tree);

    // Every parameter is saved at its live value. The parameter tree writes a
    // value back only after the parameter moved, so a stored value that the
    // parameter brought into its range or onto its steps, or one equal to its
    // value before, would otherwise be saved as it was stored, and read back
    // differently by another processor.
    for (auto child : tree)
        if (child.hasType (paramType))
            if (const auto* value = apvts.getRawParameterValue (child["id"].toString()))
                child.setProperty ("value", static_cast<double> (value->load()), nullptr);

    // A path no file system takes (only a folder and file of an older state
    // can make one), or one holding a character that no state text can carry
    // (from a file name whose bytes are no UTF-8), is saved as none, as it
    // would be read: the rest of the state still reads back.
    for (const auto* slot : { &namA, &namB, &colorA, &colorB })
        if (auto child = tree.getChildWithName (slot->stateKey); ! StateBuilder::isKeptPath (child["path"].toString()))
            child.setProperty ("path", juce::String(), nullptr);

    tree.removeProperty (editorWidthProperty, nullptr);
    if (const int width = getEditorWidth(); width > 0)
        tree.setProperty (editorWidthProperty, width, nullptr);

    return tree;
}

RequestedLoads LumbraRigAudioProcessor::applyState (const juce::ValueTree& tree)
{
    if (! tree.isValid())
        return {};

    // The state is built whole from what the plug-in knows before anything
    // changes, so that a failure (out of memory) leaves the current state. It
    // becomes the parameter tree's own; the caller's tree stays out of it.
    const auto state = StateBuilder (stateType, stateParameters (apvts),
                                     { namA.stateKey, namB.stateKey, colorA.stateKey, colorB.stateKey })
                           .build (tree);

    apvts.replaceState (state);

    RequestedLoads loads;
    for (auto* slot : { &namA, &namB, &colorA, &colorB })
        loads.add (*slot, slot->restoreState (state));

    setEditorWidth (static_cast<int> (state.getProperty (editorWidthProperty, 0)));

    const bool tunerOn = isOn (apvts.getRawParameterValue (id::tunerOn));
    tunerRequested.store (tunerOn, std::memory_order_relaxed);
    tuner.setEnabled (tunerOn);

    stateRevision.fetch_add (1);
    return loads;
}

void LumbraRigAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Written aside and handed over whole: a failure (out of memory) leaves
    // the host's block as it was, and nothing thrown reaches the host.
    try
    {
        const auto tree = copyState();
        if (const auto xml = tree.createXml())
        {
            juce::MemoryBlock bytes;
            copyXmlToBinary (*xml, bytes);
            destData.swapWith (bytes);
        }
    }
    catch (...)
    {
    }
}

void LumbraRigAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything the reader refuses leaves the current state as it is; so does a
    // failure while reading or building it (applyState changes nothing until
    // the new state is whole). Nothing thrown reaches the host.
    if (data == nullptr || sizeInBytes <= 0)
        return;

    try
    {
        if (const auto state = StateReader::readChunk (data, static_cast<size_t> (sizeInBytes)); state.xml != nullptr)
            waitForRestoredLoads (applyState (juce::ValueTree::fromXml (*state.xml)));
    }
    catch (...)
    {
    }
}

//==============================================================================
juce::File LumbraRigAudioProcessor::getPresetsFolder()
{
    const auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    if (appData == juce::File())
        return {};

   #if ! JUCE_WINDOWS
    // Here the application-data folder is derived from the home folder: without
    // one it would name a folder at the file-system root.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (home == juce::File() || home.isRoot())
        return {};
   #endif

    return appData.getChildFile ("Vornle").getChildFile ("ZELK").getChildFile ("Presets");
}

juce::StringArray LumbraRigAudioProcessor::getPresetNames() const
{
    juce::StringArray names;
    const auto folder = getPresetsFolder();

    if (folder == juce::File() || ! folder.isDirectory())
        return names;

    // The wildcard ignores case, and a hidden ".zelk" has no name: list a file only
    // when its name leads back to it, as loadPreset looks it up ("Lead.ZELK" does
    // not on a case-sensitive file system).
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.zelk"))
        if (const auto name = file.getFileNameWithoutExtension(); presetFileFor (folder, name) == file)
            names.add (name);

    names.sort (true);
    return names;
}

bool LumbraRigAudioProcessor::loadPreset (const juce::String& name)
{
    // As the host's state: a refused file or a failure changes nothing, and
    // nothing thrown leaves.
    try
    {
        const auto file = presetFileFor (getPresetsFolder(), name);
        if (file == juce::File())
            return false;

        const auto state = StateReader::readFile (file);
        if (state.xml == nullptr)
            return false;

        waitForRestoredLoads (applyState (juce::ValueTree::fromXml (*state.xml)));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool LumbraRigAudioProcessor::savePreset (const juce::String& name)
{
    try
    {
        const auto fileName = juce::File::createLegalFileName (name).trim();
        if (fileName.isEmpty())
            return false;

        const auto folder = getPresetsFolder();
        if (folder == juce::File())
            return false;

        if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
            return false;

        const auto xml = copyState().createXml();
        if (xml == nullptr)
            return false;

        return xml->writeTo (folder.getChildFile (fileName + ".zelk"));
    }
    catch (...)
    {
        return false;
    }
}

//==============================================================================
int32_t LumbraRigAudioProcessor::queryIAudioProcessor (const Steinberg::TUID iid, void** obj)
{
    return slotStatus.queryInterface (iid, obj);
}

int32_t LumbraRigAudioProcessor::SlotStatus::queryInterface (const char* iid, void** obj)
{
    constexpr int32_t resultOk = 0;
    constexpr int32_t noInterface = -1;

    if (obj == nullptr)
        return noInterface;

    if (! isInterfaceId (iid))
    {
        *obj = nullptr;
        return noInterface;
    }

    *obj = static_cast<ZelkSlotStatusQuery*> (this);
    return resultOk;
}

int32_t LumbraRigAudioProcessor::SlotStatus::waitForIdleSlots (int32_t timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + juce::jmax (0, static_cast<int> (timeoutMs));

    for (auto* slot : { &processor.namA, &processor.namB, &processor.colorA, &processor.colorB })
    {
        const auto left = juce::jmax (0.0, deadline - juce::Time::getMillisecondCounterHiRes());
        if (! slot->waitUntilIdle (static_cast<int> (left)))
            return 0;
    }

    return 1;
}

int32_t LumbraRigAudioProcessor::SlotStatus::getSlotState (const char* slotKey, char* message, int32_t size)
{
    if (message != nullptr && size > 0)
        message[0] = 0;

    if (slotKey == nullptr)
        return unknownSlot;

    const juce::String key { juce::CharPointer_UTF8 (slotKey) };
    NamStage* slot = nullptr;
    for (auto* candidate : { &processor.namA, &processor.namB, &processor.colorA, &processor.colorB })
        if (candidate->stateKey == key)
            slot = candidate;

    if (slot == nullptr)
        return unknownSlot;

    const auto error = slot->getLastError();
    const auto path = slot->getCurrentPath();

    if (error.isNotEmpty())
    {
        if (message != nullptr && size > 0)
            error.copyToUTF8 (message, static_cast<size_t> (size));
        return failed;
    }

    if (path.isNotEmpty() && slot->isFileMissing())
        return missing;

    if (slot->modelLoaded.load())
        return loaded;

    return empty;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LumbraRigAudioProcessor();
}
