/*
 * Builds the plug-in's parameter list and the text functions that hosts and the editor use to show
 * parameter values and read typed ones. createLayout adds each parameter through small helpers
 * that attach a display function and a parse function. dB levels and gate thresholds also accept
 * "Off", which gives the bottom of their range. SwitchParameter is a bool parameter that listens
 * to itself: when any thread sets a value other than exactly 0 or 1 it raises a flag. A later call
 * to publishExactValue clears that flag and sends the host the exact 0 or 1. getDefaultPresets
 * holds a fixed list of named parameter values.
 */
#include "plugin/processor/ParameterLayout.h"

#include <cmath>

namespace zelk::params
{
namespace
{
// The float with exactly one digit after the point; never "-0.0".
juce::String oneDecimal(float value)
{
    // One-decimal rounding turns a small negative such as -0.04 into "-0.0", which the check below
    // rewrites as "0.0".
    auto text = juce::String(value, 1);
    if (text == "-0.0")
        text = "0.0";
    return text;
}

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
using FloatToText = juce::String (*)(float, int);

juce::ParameterID parameterId(const char* id)
{
    // Every parameter gets version hint 1.
    return juce::ParameterID { id, 1 };
}

void addFloat(Layout& layout, const char* id, const char* name, juce::NormalisableRange<float> range,
              float defaultValue, juce::AudioParameterFloatAttributes attributes)
{
    layout.add(std::make_unique<juce::AudioParameterFloat>(parameterId(id), name, range, defaultValue, attributes));
}

// A level in dB: one decimal, and "Off" typed in gives the bottom of the range.
void addLevel(Layout& layout, const char* id, const char* name, float start, float end, float defaultValue)
{
    // A step of 0.1 with skew 1 gives a linear range that snaps to tenths of a dB. The parser
    // captures start, so typing "Off" into Amp A Level gives -24.
    addFloat(layout, id, name, { start, end, 0.1f, 1.0f }, defaultValue,
             juce::AudioParameterFloatAttributes()
                 .withStringFromValueFunction(decibelText)
                 .withValueFromStringFunction([start](const juce::String& text) { return decibelFromText(text, start); }));
}

// A gate threshold in dB that reads "Off" at the bottom of its range.
void addThreshold(Layout& layout, const char* id, const char* name, float start, float end, FloatToText toText)
{
    // The default is the range's start, so a new threshold begins at its lowest value. The toText
    // passed in decides how that value reads; gateText shows "Off" at or below gateOffDb.
    addFloat(layout, id, name, { start, end, 0.1f, 1.0f }, start,
             juce::AudioParameterFloatAttributes()
                 .withStringFromValueFunction(toText)
                 .withValueFromStringFunction([start](const juce::String& text) { return decibelFromText(text, start); }));
}

void addBool(Layout& layout, const char* id, const char* name, bool defaultValue)
{
    // A SwitchParameter rather than a plain AudioParameterBool, so that fractional values set on
    // it get flagged.
    layout.add(std::make_unique<SwitchParameter>(parameterId(id), name, defaultValue));
}

float leadingNumber(const juce::String& text)
{
    // Reads only the leading number, so trailing units such as " dB" or " %" are ignored; text
    // with no number gives 0.
    return text.getFloatValue();
}
} // namespace

SwitchParameter::SwitchParameter(const juce::ParameterID& parameterId, const juce::String& displayName, bool defaultValue)
    : juce::AudioParameterBool(parameterId, displayName, defaultValue)
{
    // Listening to itself lets parameterValueChanged see every value set, whoever sets it; the
    // destructor removes the listener again.
    addListener(this);
}

SwitchParameter::~SwitchParameter()
{
    removeListener(this);
}

float SwitchParameter::getValue() const
{
    // Reports the stored value rounded to exactly 0 or 1, never the fraction a host wrote.
    return get() ? 1.0f : 0.0f;
}

// Any thread (the audio thread applies the host's automation): one atomic store.
void SwitchParameter::parameterValueChanged(int, float newValue)
{
    // newValue is the normalised value as set: for example, automation writing 0.7 raises the
    // flag, while 0 or 1 does not.
    if (newValue != 0.0f && newValue != 1.0f)
        inexactValueSet.store(true, std::memory_order_release);
}

bool SwitchParameter::publishExactValue()
{
    // Reading and clearing the flag in one atomic step means each flagged set is published once. A
    // set that lands after the exchange raises the flag again for the next call.
    if (! inexactValueSet.exchange(false, std::memory_order_acq_rel))
        return false;

    // This sets an exact 0 or 1, so the listener call it triggers does not raise the flag again.
    setValueNotifyingHost(getValue());
    return true;
}

Layout createLayout()
{
    Layout layout;

    // Slots A and B get identical Color parameters. Level runs from -36 to -7.1 dB with a default
    // of -19.1, and Mix runs from 0 to 0.63 with the full 0.63 as its default.
    auto addColorParameters = [&layout](const char* onId, const char* gateId, const char* levelId, const char* mixId) {
        addBool(layout, onId, "Color On", false);
        addThreshold(layout, gateId, "Color Gate", -80.0f, -24.0f, gateText);
        addLevel(layout, levelId, "Color Level", -36.0f, -7.1f, -19.1f);
        addFloat(layout, mixId, "Color Mix", { 0.0f, 0.63f, 0.001f, 1.0f }, 0.63f,
                 juce::AudioParameterFloatAttributes()
                     .withStringFromValueFunction(percentText)
                     .withValueFromStringFunction(colorMixFromText));
    };

    auto addGateParameters = [&layout](const char* preGateId, const char* preGateHardId, const char* gateHardId) {
        addThreshold(layout, preGateId, "Pre Gate", -80.0f, -24.0f, gateText);
        addBool(layout, preGateHardId, "Pre Gate Hard", false);
        addBool(layout, gateHardId, "Gate Hard", false);
    };

    // Stored as 0..1 in steps of 0.001 and shown as whole percent.
    auto addPercentParameter = [&layout](const char* paramId, const char* name, float defaultValue) {
        addFloat(layout, paramId, name, { 0.0f, 1.0f, 0.001f, 1.0f }, defaultValue,
                 juce::AudioParameterFloatAttributes()
                     .withStringFromValueFunction(percentText)
                     .withValueFromStringFunction(percentFromText));
    };

    auto panAttributes = juce::AudioParameterFloatAttributes()
                             .withStringFromValueFunction(panText)
                             .withValueFromStringFunction(panFromText);

    addLevel(layout, id::ampALevel, "Amp A Level", -24.0f, 24.0f, 0.0f);
    addLevel(layout, id::ampBLevel, "Amp B Level", -24.0f, 24.0f, 0.0f);
    addFloat(layout, id::ampAPan, "Amp A Pan", { -1.0f, 1.0f, 0.001f, 1.0f }, 0.0f, panAttributes);
    // Amp B starts fully right and switched off, while Amp A starts centred and on.
    addFloat(layout, id::ampBPan, "Amp B Pan", { -1.0f, 1.0f, 0.001f, 1.0f }, 1.0f, panAttributes);
    addBool(layout, id::ampAOn, "Amp A On", true);
    addBool(layout, id::ampBOn, "Amp B On", false);

    addColorParameters(id::colorAOn, id::colorAGate, id::colorALevel, id::colorAMix);
    addColorParameters(id::colorBOn, id::colorBGate, id::colorBLevel, id::colorBMix);
    addGateParameters(id::preGateA, id::preGateAHard, id::gateAHard);
    addGateParameters(id::preGateB, id::preGateBHard, id::gateBHard);

    addBool(layout, id::springOn, "Spring On", false);
    addPercentParameter(id::springMix, "Amount", 0.33f);
    addPercentParameter(id::springDecay, "Decay", 0.6f);
    addPercentParameter(id::springDispersion, "Dispersion", 0.5f);
    addPercentParameter(id::springDrive, "Boing", 0.0f);
    addThreshold(layout, id::springGate, "Spring Gate", -80.0f, -24.0f, gateText);

    addBool(layout, id::tunerOn, "Tuner On", false);
    addFloat(layout, id::tunerA4Ref, "Reference A4", { 415.0f, 466.0f, 0.1f, 1.0f }, 440.0f,
             juce::AudioParameterFloatAttributes().withStringFromValueFunction(hertzText));
    // Transpose is a whole number of semitones from -12 to 12.
    layout.add(std::make_unique<juce::AudioParameterInt>(
        parameterId(id::tunerTranspose), "Transpose", -12, 12, 0,
        juce::AudioParameterIntAttributes()
            .withStringFromValueFunction(semitoneText)
            .withValueFromStringFunction(semitoneFromText)));
    addFloat(layout, id::tunerResponse, "Response", { 100.0f, 1000.0f, 1.0f, 1.0f }, 500.0f,
             juce::AudioParameterFloatAttributes().withStringFromValueFunction(millisecondsText));
    layout.add(std::make_unique<juce::AudioParameterChoice>(parameterId(id::tunerInstrument), "Instrument",
                                                            juce::StringArray { "Guitar", "Bass", "Wide" }, 0));
    addThreshold(layout, id::tunerGate, "Input Gate", -90.0f, -40.0f, tunerGateText);
    layout.add(std::make_unique<juce::AudioParameterChoice>(parameterId(id::tunerNoteLabel), "Note Labels",
                                                            juce::StringArray { "Sharps", "Flats" }, 0));
    addBool(layout, id::tunerMute, "Tuner Mute", false);

    addLevel(layout, id::output, "Output", -24.0f, 12.0f, 0.0f);
    return layout;
}

// Built once on first call; the single preset "Default" names ten parameter values.
const std::vector<DefaultPreset>& getDefaultPresets()
{
    static const std::vector<DefaultPreset> presets {
        { "Default",
          {
              { id::ampAOn, 1.0f },
              { id::ampALevel, 0.0f },
              { id::ampAPan, 0.0f },
              { id::ampBOn, 0.0f },
              { id::colorAOn, 0.0f },
              { id::colorBOn, 0.0f },
              { id::tunerOn, 0.0f },
              { id::tunerMute, 0.0f },
              { id::springOn, 0.0f },
              { id::output, 0.0f },
          } },
    };
    return presets;
}

juce::String decibelText(float value, int)
{
    return oneDecimal(value) + " dB";
}

juce::String panText(float value, int)
{
    // For example, -0.25 gives 25 and then "25 L"; 0.004 rounds to 0 and reads "C".
    const int n = juce::roundToInt(std::abs(value) * 100.0f);
    if (n == 0)
        return "C";
    return juce::String(n) + (value < 0.0f ? " L" : " R");
}

juce::String percentText(float value, int)
{
    // For example, 0.333 reads "33 %".
    return juce::String(juce::roundToInt(value * 100.0f)) + " %";
}

juce::String gateText(float value, int)
{
    // Values at or below gateOffDb read "Off" rather than a dB figure.
    if (value <= gateOffDb)
        return "Off";
    return oneDecimal(value) + " dB";
}

juce::String hertzText(float value, int)
{
    return oneDecimal(value) + " Hz";
}

juce::String semitoneText(int value, int)
{
    // For example, 3 reads "+3 semis", -1 reads "-1 semi" and 0 reads "0 semis".
    return (value > 0 ? "+" : "") + juce::String(value) + (std::abs(value) == 1 ? " semi" : " semis");
}

juce::String millisecondsText(float value, int)
{
    return juce::String(juce::roundToInt(value)) + " ms";
}

juce::String tunerGateText(float value, int)
{
    if (value <= tunerGateOffDb)
        return "Off";
    return oneDecimal(value) + " dB";
}

float percentFromText(const juce::String& text)
{
    // For example, "33 %" gives 0.33.
    return leadingNumber(text) * 0.01f;
}

float colorMixFromText(const juce::String& text)
{
    return percentFromText(text);
}

float decibelFromText(const juce::String& text, float offValue)
{
    const auto trimmed = text.trim();
    // "off" in any letter case maps to the caller's offValue; anything else is read as a plain
    // number.
    if (trimmed.equalsIgnoreCase("off"))
        return offValue;
    return leadingNumber(trimmed);
}

float panFromText(const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.equalsIgnoreCase("c"))
        return 0.0f;
    // The last character picks the side. "25 L" gives -0.25 and "40r" gives 0.4. Text that ends
    // otherwise, such as "-0.5", is taken as the raw value.
    const auto side = juce::CharacterFunctions::toUpperCase(trimmed.getLastCharacter());
    const float amount = std::abs(leadingNumber(trimmed)) * 0.01f;
    if (side == 'L')
        return -amount;
    if (side == 'R')
        return amount;
    return leadingNumber(trimmed);
}

int semitoneFromText(const juce::String& text)
{
    auto trimmed = text.trim();
    // A leading plus sign is dropped first, so "+3 semis" gives 3 and "-2" gives -2.
    if (trimmed.startsWithChar('+'))
        trimmed = trimmed.substring(1);
    return trimmed.getIntValue();
}

} // namespace zelk::params
