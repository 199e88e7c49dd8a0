#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

// The plug-in's 35 parameters: their IDs, the layout the processor's parameter
// tree is built from, the text conversions shown to hosts and typed by users,
// and the built-in start-up values.
namespace zelk::params
{

// Parameter IDs, in declaration order. Use these names instead of spelling the
// strings again: hosts, saved states and presets know the parameters by them.
namespace id
{
inline constexpr const char* ampALevel = "namvola";
inline constexpr const char* ampBLevel = "namvolb";
inline constexpr const char* ampAPan = "nampana";
inline constexpr const char* ampBPan = "nampanb";
inline constexpr const char* ampAOn = "namona";
inline constexpr const char* ampBOn = "namonb";
inline constexpr const char* colorAOn = "ampa_fuzz_on";
inline constexpr const char* colorAGate = "ampa_fuzz_gate";
inline constexpr const char* colorALevel = "ampa_fuzz_level";
inline constexpr const char* colorAMix = "ampa_fuzz_mix";
inline constexpr const char* colorBOn = "ampb_fuzz_on";
inline constexpr const char* colorBGate = "ampb_fuzz_gate";
inline constexpr const char* colorBLevel = "ampb_fuzz_level";
inline constexpr const char* colorBMix = "ampb_fuzz_mix";
inline constexpr const char* preGateA = "ampa_pregate";
inline constexpr const char* preGateAHard = "ampa_pregate_hard";
inline constexpr const char* gateAHard = "ampa_gate_hard";
inline constexpr const char* preGateB = "ampb_pregate";
inline constexpr const char* preGateBHard = "ampb_pregate_hard";
inline constexpr const char* gateBHard = "ampb_gate_hard";
inline constexpr const char* springOn = "springon";
inline constexpr const char* springMix = "mix";
inline constexpr const char* springDecay = "decay";
inline constexpr const char* springDispersion = "dispersion";
inline constexpr const char* springDrive = "drive";
inline constexpr const char* springGate = "springgate";
inline constexpr const char* tunerOn = "tuner_on";
inline constexpr const char* tunerA4Ref = "tuner_a4ref";
inline constexpr const char* tunerTranspose = "tuner_transpose";
inline constexpr const char* tunerResponse = "tuner_response";
inline constexpr const char* tunerInstrument = "tuner_instrument";
inline constexpr const char* tunerGate = "tuner_gate";
inline constexpr const char* tunerNoteLabel = "tuner_notelabel";
inline constexpr const char* tunerMute = "tuner_mute";
inline constexpr const char* output = "main_out";
} // namespace id

inline constexpr int numParameters = 35;

// Every parameter ID in the order the layout declares them.
inline constexpr std::array<const char*, numParameters> allIds {
    id::ampALevel,   id::ampBLevel,     id::ampAPan,        id::ampBPan,          id::ampAOn,
    id::ampBOn,      id::colorAOn,      id::colorAGate,     id::colorALevel,      id::colorAMix,
    id::colorBOn,    id::colorBGate,    id::colorBLevel,    id::colorBMix,        id::preGateA,
    id::preGateAHard, id::gateAHard,    id::preGateB,       id::preGateBHard,     id::gateBHard,
    id::springOn,    id::springMix,     id::springDecay,    id::springDispersion, id::springDrive,
    id::springGate,  id::tunerOn,       id::tunerA4Ref,     id::tunerTranspose,   id::tunerResponse,
    id::tunerInstrument, id::tunerGate, id::tunerNoteLabel, id::tunerMute,        id::output,
};

// A gate threshold at or below this switches the gate off (and reads "Off").
inline constexpr float gateOffDb = -79.5f;
// The tuner's input gate is off at or below this.
inline constexpr float tunerGateOffDb = -89.5f;

// An on/off parameter (a juce::AudioParameterBool) that holds exactly 0 or 1. A
// host may set any normalised value (a validator sets 0.72): the parameter reads
// as the switch that value stands for (on from 0.5), so the host, the audio
// chain and the saved state all see 0 or 1. The host's own copy of such a value
// is put right by publishExactValue on the message thread.
class SwitchParameter final : public juce::AudioParameterBool,
                              private juce::AudioProcessorParameter::Listener
{
public:
    SwitchParameter(const juce::ParameterID& parameterId, const juce::String& displayName, bool defaultValue);
    ~SwitchParameter() override;

    // Message thread. When a value other than exactly 0 or 1 was set since the last
    // call, sets the exact value again so that every listener (the host's copy
    // through the plug-in wrapper) hears it. Returns whether it did.
    bool publishExactValue();

private:
    float getValue() const override;
    void parameterValueChanged(int parameterIndex, float newValue) override;
    void parameterGestureChanged(int, bool) override {}

    std::atomic<bool> inexactValueSet { false };
};

// Builds the full parameter layout (35 parameters, no groups). Message thread.
juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

// One value of a built-in preset, in the parameter's own range.
struct PresetValue
{
    const char* parameterId;
    float value;
};

struct DefaultPreset
{
    const char* name;
    std::vector<PresetValue> values;
};

// The built-in presets (one, "Default", applied by the processor on creation).
// Created on first use; the reference stays valid until program exit.
const std::vector<DefaultPreset>& getDefaultPresets();

// Value to text. The length argument is accepted for JUCE's signature and ignored.
juce::String decibelText(float value, int maximumLength = 0);
juce::String panText(float value, int maximumLength = 0);
juce::String percentText(float value, int maximumLength = 0);
juce::String gateText(float value, int maximumLength = 0);
juce::String hertzText(float value, int maximumLength = 0);
juce::String semitoneText(int value, int maximumLength = 0);
juce::String millisecondsText(float value, int maximumLength = 0);
juce::String tunerGateText(float value, int maximumLength = 0);

// Text to value. None of them clamps: the parameter's range does that.
// The leading number times 0.01 ("50" and "50 %" both give 0.5; no number gives 0).
float percentFromText(const juce::String& text);
float colorMixFromText(const juce::String& text);
// "Off" in any case gives offValue (the bottom of the parameter's range);
// otherwise the leading number ("-12.5 dB" gives -12.5).
float decibelFromText(const juce::String& text, float offValue);
// "C" gives 0; "50 L" gives -0.5 and "25 R" 0.25; any other text gives its
// leading number as a value in -1..1.
float panFromText(const juce::String& text);
// The leading integer, with an optional sign ("+3 semis" gives 3).
int semitoneFromText(const juce::String& text);

} // namespace zelk::params
