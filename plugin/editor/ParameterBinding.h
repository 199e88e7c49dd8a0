#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <limits>

/**
    Binds one control to one parameter without listening to the parameter.

    The control's edits reach the parameter at once, on the message thread, with
    the host's change gestures around them: a slider's drag begins and ends a
    gesture, a button's click or a combo box's new item is one whole gesture.

    The parameter's changes reach the control only through refresh(), which the
    editor's timer calls: a host delivers automation on its audio thread, where
    a parameter listener could neither touch the control nor post a message to
    it without locking, allocating or writing to a socket. A refresh compares
    the parameter's value with the one last shown and, if it differs, shows the
    new one without notifying the control's listeners.

    Message thread only; the control must outlive its binding.
*/
class ParameterBinding
{
public:
    virtual ~ParameterBinding() = default;

    /** Shows the parameter's value on the control if it changed since it was last shown. */
    void refresh();

protected:
    explicit ParameterBinding (juce::RangedAudioParameter&);

    /** Sets the parameter to a value in its own range, if that changes it
        (within a gesture the caller has begun), then shows it. */
    void setValueWithinGesture (float value);

    /** The same, as a whole gesture of its own. */
    void setValueAsGesture (float value);

    juce::RangedAudioParameter& parameter;

private:
    /** Puts a normalised value on the control, without notifying its listeners. */
    virtual void show (float normalised) = 0;

    // The normalised value the control shows; NaN until the first refresh.
    float shownValue = std::numeric_limits<float>::quiet_NaN();

    JUCE_DECLARE_NON_COPYABLE (ParameterBinding)
};

/** A slider in the parameter's range, skew and step, with its text and its
    double-click value (the default) from the parameter; a drag is one gesture. */
class SliderBinding final : public ParameterBinding,
                            private juce::Slider::Listener
{
public:
    SliderBinding (juce::RangedAudioParameter&, juce::Slider&);
    ~SliderBinding() override;

private:
    void show (float normalised) override;
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override;
    void sliderDragEnded (juce::Slider*) override;

    juce::Slider& slider;
};

/** A toggle: on while the parameter's normalised value is 0.5 or more; a click sets 1 or 0. */
class ButtonBinding final : public ParameterBinding,
                            private juce::Button::Listener
{
public:
    ButtonBinding (juce::RangedAudioParameter&, juce::Button&);
    ~ButtonBinding() override;

private:
    void show (float normalised) override;
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
};

/** A choice: item index i of n stands for the normalised value i / (n - 1). */
class ComboBoxBinding final : public ParameterBinding,
                              private juce::ComboBox::Listener
{
public:
    ComboBoxBinding (juce::RangedAudioParameter&, juce::ComboBox&);
    ~ComboBoxBinding() override;

private:
    void show (float normalised) override;
    void comboBoxChanged (juce::ComboBox*) override;

    juce::ComboBox& comboBox;
};
