/*
 * Connects JUCE controls to plug-in parameters in both directions. An edit on a control goes to
 * the parameter through setValueWithinGesture or setValueAsGesture, which convert the value from
 * the parameter's own range to 0..1 before setting it. refresh() goes the other way and is only
 * called when the editor asks for it. The slider, button and combo box subclasses add the
 * control-specific mapping in show() and in their listener callbacks. Each constructor shows the
 * current value first and only then adds itself as a listener.
 */
#include "plugin/editor/ParameterBinding.h"

ParameterBinding::ParameterBinding (juce::RangedAudioParameter& p) : parameter (p)
{
}

void ParameterBinding::refresh()
{
    // getValue reads the parameter's atomic value: the audio thread may be
    // writing it, and nothing here waits for it.
    const float value = parameter.getValue();
    // An exact comparison of normalised values. shownValue starts as NaN, and NaN never compares
    // equal, so the first refresh always reaches show().
    if (value == shownValue)
        return;

    shownValue = value;
    show (value);
}

void ParameterBinding::setValueWithinGesture (float value)
{
    const float normalised = parameter.convertTo0to1 (value);
    // If the parameter already holds this value, the host is not notified. This happens, for
    // example, when a slider reports a value that snaps back to the current one.
    if (parameter.getValue() != normalised)
        parameter.setValueNotifyingHost (normalised);

    // The parameter may have rounded the value: show what it holds.
    refresh();
}

void ParameterBinding::setValueAsGesture (float value)
{
    const float normalised = parameter.convertTo0to1 (value);
    // The gesture is opened only for a real change, so choosing the item that is already selected
    // sends the host no empty begin/end pair.
    if (parameter.getValue() != normalised)
    {
        parameter.beginChangeGesture();
        parameter.setValueNotifyingHost (normalised);
        parameter.endChangeGesture();
    }

    refresh();
}

//==============================================================================
namespace
{
/** The parameter's range (skew, step and mapping included) as a slider's range. */
juce::NormalisableRange<double> sliderRangeOf (const juce::RangedAudioParameter& p)
{
    const auto range = p.getNormalisableRange();

    // Mapping goes through the parameter's own range functions, converted between float and
    // double, so a slider position and the parameter's normalised value always agree, whatever the
    // parameter's skew or custom mapping.
    juce::NormalisableRange<double> sliderRange (
        range.start, range.end,
        [range] (double, double, double proportion) { return (double) range.convertFrom0to1 ((float) proportion); },
        [range] (double, double, double value) { return (double) range.convertTo0to1 ((float) value); },
        [range] (double, double, double value) { return (double) range.snapToLegalValue ((float) value); });
    // The step and skew fields are copied as well, for slider code that reads them directly
    // instead of through the functions above.
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    return sliderRange;
}
} // namespace

SliderBinding::SliderBinding (juce::RangedAudioParameter& p, juce::Slider& s) : ParameterBinding (p), slider (s)
{
    // Text shown and text typed both go through the parameter's own text conversion, by way of its
    // normalised value.
    slider.textFromValueFunction = [&p] (double value) { return p.getText (p.convertTo0to1 ((float) value), 0); };
    slider.valueFromTextFunction = [&p] (const juce::String& text)
    {
        return (double) p.convertFrom0to1 (p.getValueForText (text));
    };
    slider.setDoubleClickReturnValue (true, p.convertFrom0to1 (p.getDefaultValue()));
    // The range is set before refresh; otherwise setValue would be clamped to the slider's
    // previous range.
    slider.setNormalisableRange (sliderRangeOf (p));

    refresh();
    slider.addListener (this);
}

SliderBinding::~SliderBinding()
{
    slider.removeListener (this);
}

void SliderBinding::show (float normalised)
{
    slider.setValue (parameter.convertFrom0to1 (normalised), juce::dontSendNotification);
}

void SliderBinding::sliderValueChanged (juce::Slider*)
{
    // The slider's value is already in the parameter's range; during a drag it lands inside the
    // gesture opened by sliderDragStarted.
    setValueWithinGesture ((float) slider.getValue());
}

void SliderBinding::sliderDragStarted (juce::Slider*)
{
    parameter.beginChangeGesture();
}

void SliderBinding::sliderDragEnded (juce::Slider*)
{
    parameter.endChangeGesture();
}

//==============================================================================
ButtonBinding::ButtonBinding (juce::RangedAudioParameter& p, juce::Button& b) : ParameterBinding (p), button (b)
{
    refresh();
    button.addListener (this);
}

ButtonBinding::~ButtonBinding()
{
    button.removeListener (this);
}

void ButtonBinding::show (float normalised)
{
    button.setToggleState (normalised >= 0.5f, juce::dontSendNotification);
}

void ButtonBinding::buttonClicked (juce::Button*)
{
    setValueAsGesture (button.getToggleState() ? 1.0f : 0.0f);
}

//==============================================================================
ComboBoxBinding::ComboBoxBinding (juce::RangedAudioParameter& p, juce::ComboBox& c) : ParameterBinding (p), comboBox (c)
{
    refresh();
    comboBox.addListener (this);
}

ComboBoxBinding::~ComboBoxBinding()
{
    comboBox.removeListener (this);
}

void ComboBoxBinding::show (float normalised)
{
    // Example with 3 items: normalised 0.5 gives round(0.5 × 2) = 1, the middle item.
    const int index = juce::roundToInt (normalised * (float) (comboBox.getNumItems() - 1));
    if (index != comboBox.getSelectedItemIndex())
        comboBox.setSelectedItemIndex (index, juce::dontSendNotification);
}

void ComboBoxBinding::comboBoxChanged (juce::ComboBox*)
{
    const int items = comboBox.getNumItems();
    // With one item or none, the value is 0, which avoids dividing by zero. Example: index 2 of 3
    // gives 2 / 2 = 1. The result is turned back into the parameter's range because
    // setValueAsGesture expects a range value.
    const float normalised = items > 1 ? (float) comboBox.getSelectedItemIndex() / (float) (items - 1) : 0.0f;
    setValueAsGesture (parameter.convertFrom0to1 (normalised));
}
