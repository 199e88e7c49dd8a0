#pragma once

#include "plugin/processor/GateStage.h"
#include "plugin/processor/SlotStatusQuery.h"
#include "plugin/processor/SpringReverb.h"
#include "plugin/stages/NamStage.h"
#include "plugin/stages/RequestedLoads.h"
#include "plugin/stages/TunerStage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/**
    The plug-in's audio processor.

    Audio path: the input is summed to mono and runs through two amp paths (pre
    gate, Color stage with its gate, amplifier model, level and pan), then the
    spring reverb with its gate, the tuner mute and the output level. The four
    model slots load on their own threads; the tuner analyses on its own thread.

    Threads: construction, state, presets and the tuner switch run on the message
    thread (state may also come from another host thread); processBlock runs on
    the audio thread and never locks, waits or allocates in real time. While the
    host renders offline, a block first waits (bounded) for the model loads
    requested before it.

    Besides JUCE's VST3 interfaces the module's audio component answers one of
    its own, ZelkSlotStatusQuery, for ZELK's hosting tools.
*/
class LumbraRigAudioProcessor : public juce::AudioProcessor,
                                private juce::AudioProcessorValueTreeState::Listener,
                                public juce::VST3ClientExtensions
{
public:
    LumbraRigAudioProcessor();
    ~LumbraRigAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "ZELK"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 4.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    /** The one program is the built-in start-up values; hosts list it by this name. */
    const juce::String getProgramName (int index) override { return index == 0 ? "Default" : juce::String(); }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Applies the state and returns once the model loads it requested have
        ended or been replaced by newer requests (at most about 2 s; a load that
        takes longer goes on in the background). Loads it did not request are
        not waited for: a state that names no model returns at once. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Hands out the slot status interface (ZelkSlotStatusQuery) to a VST3 host. */
    int32_t queryIAudioProcessor (const Steinberg::TUID iid, void** obj) override;

    //==============================================================================
    /** All parameters of the plug-in. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    //==============================================================================
    // State. Every save and load goes through these two.

    /** A deep copy of the current state: the parameters, one child per model slot
        with its "path", and the editor width as "uiW" once an editor has set one.
        Any thread. */
    juce::ValueTree copyState();

    /** Makes tree the current state: parameters (missing ones take their
        defaults), slot paths (their models load in the background), the editor
        width and the tuner switch; then raises stateRevision. An invalid tree is
        ignored. Returns the model loads it requested, for a caller that waits
        for them. Message thread or the host's state thread. */
    RequestedLoads applyState (const juce::ValueTree& tree);

    /** The editor's width in pixels as saved in the state ("uiW"); 0 when none has
        been set or restored. Kept apart from the parameter tree so that the editor
        never writes that tree while a host reads the state from another thread. */
    int getEditorWidth() const noexcept { return editorWidth.load (std::memory_order_relaxed); }
    void setEditorWidth (int width) noexcept { editorWidth.store (juce::jmax (0, width), std::memory_order_relaxed); }

    //==============================================================================
    // Preset files: the state as XML files "<name>.zelk". Message thread.

    /** The application-data folder + "Vornle/ZELK/Presets" (it may not exist).
        When the system names no application-data folder the result is the empty
        File (File() == "none"): nothing is listed, loaded or saved then. */
    static juce::File getPresetsFolder();

    /** Names of the ".zelk" files directly inside the presets folder, sorted
        ignoring case. */
    juce::StringArray getPresetNames() const;

    /** Applies the preset of that name and returns once the model loads it
        requested have ended, as setStateInformation does; false when it is
        missing, unreadable or not a state. */
    bool loadPreset (const juce::String& name);

    /** Writes the current state as a preset under a legal form of name (creating
        the folder when needed); false when the name has nothing legal in it or
        the file cannot be written. */
    bool savePreset (const juce::String& name);

    //==============================================================================
    juce::AudioProcessorValueTreeState apvts;
    TunerStage tuner;
    NamStage namA;
    NamStage namB;
    NamStage colorA;
    NamStage colorB;

    /** Message thread. Carries out what the audio thread may only flag: switches
        the tuner to the last requested "tuner_on", and hands the host the exact
        value of a switch it set between 0 and 1. The processor's own timer calls
        it every controlTimerIntervalMs, and the editor's timer on every tick. */
    void handlePendingControlChanges();

    static constexpr int controlTimerIntervalMs = 30;

    /** Raised once per applied state (host restore or preset load). */
    std::atomic<int> stateRevision { 0 };

    /** Gain reduction meters of the five gates (0..1), for the editor. */
    float getSpringGateMeter() const noexcept { return springGate.getMeter(); }
    float getPostGateMeterA() const noexcept { return postGateA.getMeter(); }
    float getPostGateMeterB() const noexcept { return postGateB.getMeter(); }
    float getPreGateMeterA() const noexcept { return preGateA.getMeter(); }
    float getPreGateMeterB() const noexcept { return preGateB.getMeter(); }

private:
    class SlotStatus final : public ZelkSlotStatusQuery
    {
    public:
        explicit SlotStatus (LumbraRigAudioProcessor& p) : processor (p) {}

        int32_t queryInterface (const char* iid, void** obj) override;
        uint32_t addRef() override { return 1; }
        uint32_t release() override { return 1; }
        int32_t waitForIdleSlots (int32_t timeoutMs) override;
        int32_t getSlotState (const char* slotKey, char* message, int32_t size) override;

    private:
        LumbraRigAudioProcessor& processor;
    };

    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** Runs handlePendingControlChanges on the message thread. */
    class ControlTimer final : public juce::Timer
    {
    public:
        explicit ControlTimer (LumbraRigAudioProcessor& p) : processor (p) {}
        void timerCallback() override { processor.handlePendingControlChanges(); }

    private:
        LumbraRigAudioProcessor& processor;
    };

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    void applyStartUpValues();

    /** The chain on a block no longer than the prepared block size, with its input
        already cleaned; inputs and chans as processBlock counted them. */
    void processPiece (juce::AudioBuffer<float>& buffer, int inputs, int chans) noexcept;

    void runColorStage (int numSamples, bool colorOn, juce::AudioBuffer<float>& mono, NamStage& colorSlot,
                        GateStage& preGate, GateStage& postGate, juce::AudioBuffer<float>& dry,
                        const std::atomic<float>* preGateThreshold, const std::atomic<float>* preGateHard,
                        const std::atomic<float>* colorGateThreshold, const std::atomic<float>* gateHard,
                        const std::atomic<float>* colorLevel, const std::atomic<float>* colorMix,
                        Smoother& levelSmoothed, Smoother& mixSmoothed) noexcept;

    SpringReverb spring;
    GateStage springGate;
    GateStage postGateA;
    GateStage postGateB;
    GateStage preGateA;
    GateStage preGateB;

    Smoother springMixSmoothed;
    Smoother volumeSmoothedA, volumeSmoothedB;
    Smoother panSmoothedA, panSmoothedB;
    Smoother colorLevelSmoothedA, colorMixSmoothedA;
    Smoother colorLevelSmoothedB, colorMixSmoothedB;

    juce::AudioBuffer<float> springDry;
    juce::AudioBuffer<float> monoA;
    juce::AudioBuffer<float> monoB;
    juce::AudioBuffer<float> colorDryA, colorDryB;

    std::atomic<float>* namVolA = nullptr;
    std::atomic<float>* namVolB = nullptr;
    std::atomic<float>* namPanA = nullptr;
    std::atomic<float>* namPanB = nullptr;
    std::atomic<float>* namOnA = nullptr;
    std::atomic<float>* namOnB = nullptr;
    std::atomic<float>* springOn = nullptr;
    std::atomic<float>* springMix = nullptr;
    std::atomic<float>* springDecay = nullptr;
    std::atomic<float>* springDispersion = nullptr;
    std::atomic<float>* springDrive = nullptr;
    std::atomic<float>* springGateThreshold = nullptr;
    std::atomic<float>* colorOnA = nullptr;
    std::atomic<float>* colorGateA = nullptr;
    std::atomic<float>* colorLevelA = nullptr;
    std::atomic<float>* colorMixA = nullptr;
    std::atomic<float>* colorOnB = nullptr;
    std::atomic<float>* colorGateB = nullptr;
    std::atomic<float>* preGateThresholdA = nullptr;
    std::atomic<float>* preGateThresholdB = nullptr;
    std::atomic<float>* preGateHardA = nullptr;
    std::atomic<float>* preGateHardB = nullptr;
    std::atomic<float>* gateHardA = nullptr;
    std::atomic<float>* gateHardB = nullptr;
    std::atomic<float>* colorLevelB = nullptr;
    std::atomic<float>* colorMixB = nullptr;
    std::atomic<float>* tunerMute = nullptr;

    Smoother muteSmoothed;
    std::atomic<float>* mainOut = nullptr;
    Smoother outputSmoothed;

    std::atomic<bool> tunerRequested { false };
    std::atomic<bool> tunerSwitchPending { false };
    std::atomic<int> editorWidth { 0 };
    SlotStatus slotStatus { *this };
    ControlTimer controlTimer { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumbraRigAudioProcessor)
};
