#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

#include "plugin/editor/GateLed.h"
#include "plugin/editor/LookAndFeel.h"
#include "plugin/editor/ParameterBinding.h"
#include "plugin/editor/PresetSaveDialog.h"
#include "plugin/editor/StrobeView.h"
#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/stages/TunerSnapshot.h"

/**
    The plug-in window.

    Every control lives in one child, `content`, a fixed design space of 760 by
    620 logical pixels that is scaled as a whole to the window's width, so the
    arrangement never changes with the window size, only its scale. The window
    keeps the aspect ratio 760 : 620 between 608 and 1520 pixels wide; its width
    is kept by the processor (saved with the state as "uiW") and restored by the
    next editor made for it.

    Controls are bound to their parameters by ID through ParameterBinding: an
    edit sets the parameter at once, and a change of the parameter (a host's
    automation arrives on its audio thread) shows on the control at the next
    timer tick. The bindings are the last members, so they go before the
    controls.

    A 16 ms timer polls the processor: the parameters' values (for the bound
    controls), a newly applied state, the model slots' status, the tuner's
    latest reading (animating the strobe display) and the gates' meters (the
    LEDs beside the gate knobs); then the window repaints. The editor registers
    no listener on the processor or its parameters.

    Message thread only.
*/
class LumbraRigAudioProcessorEditor : public juce::AudioProcessorEditor,
                                      private juce::Timer
{
public:
    explicit LumbraRigAudioProcessorEditor (LumbraRigAudioProcessor&);
    ~LumbraRigAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    /** The design space every control is placed in; the window shows it scaled
        by its width / designWidth. */
    static constexpr int designWidth = 760;
    static constexpr int designHeight = 620;
    static constexpr int minWidth = 608;
    static constexpr int maxWidth = 1520;

    /** The window size an editor opens at for a stored width: that width when it
        lies in 608..1520, else 760; the height follows the aspect ratio. */
    static juce::Rectangle<int> startingSize (int storedWidth);

    /** The two-colour logo "ZE" + "LK" and the version line that the header
        shows; the output controls are placed after them. */
    static juce::Font logoFont();
    static juce::String versionLine();

    /** The seconds one timer tick animates: 0.016 for the first tick (no
        previous one), else the time since the previous tick limited to 0..0.1,
        so a clock that went back gives 0 and a long stall at most 0.1. */
    static double frameSeconds (double nowMs, double previousTickMs);

    /** The preset box's item IDs are this plus the name's index in the list. */
    static constexpr int firstPresetItemId = 1000;

    /** One labelled rotary control; the label is drawn above the slider. */
    struct Knob
    {
        Knob() = default;

        juce::Slider slider;
        juce::Label label;

        JUCE_DECLARE_NON_COPYABLE (Knob)
    };

    /** The controls of one amp's main model slot. */
    struct Loader
    {
        Loader() = default;

        juce::ToggleButton onButton { "On" };
        juce::TextButton chooseButton { "Choose .nam" };
        juce::Label statusLabel;
        juce::Slider levelSlider;
        juce::Label levelLabel;
        juce::Slider panSlider;
        juce::Label panLabel;

        JUCE_DECLARE_NON_COPYABLE (Loader)
    };

    /** The Color stage and gate controls of one amp, with the amp's two section
        headings. */
    struct ColorBlock
    {
        ColorBlock() = default;

        juce::ToggleButton onButton { "Color" };
        juce::Label ampHeading;
        juce::Label colorHeading;
        juce::TextButton chooseButton { "Choose .nam" };
        juce::Label statusLabel;
        Knob postGateKnob;
        Knob levelKnob;
        Knob mixKnob;
        GateLed postGateLed;  // takes no mouse clicks (GateLed's own rule)
        int postGateState = -1;
        Knob preGateKnob;
        GateLed preGateLed;
        int preGateState = -1;
        juce::ToggleButton preGateHardButton { "Hard" };
        juce::ToggleButton postGateHardButton { "Hard" };

        const char* onId = nullptr;
        const char* gateId = nullptr;
        const char* levelId = nullptr;
        const char* mixId = nullptr;
        const char* preGateId = nullptr;
        const char* preGateHardId = nullptr;
        const char* gateHardId = nullptr;
        Loader* loader = nullptr;

        JUCE_DECLARE_NON_COPYABLE (ColorBlock)
    };

private:
    friend struct EditorTestAccess;
    friend struct EditorProbe;

    void setupKnob (Knob&, const juce::String& labelText, const char* paramId);
    void setupLoader (Loader&, NamStage& stage, const char* levelId, const char* panId, const char* onId);
    void setupColorBlock (ColorBlock&, const char* onId, const char* gateId, const char* levelId,
                          const char* mixId, const char* preGateId, const char* preGateHardId,
                          const char* gateHardId, Loader&);
    void setupToggle (juce::ToggleButton&);

    // Binds a control to the parameter with this ID.
    void bind (juce::Slider&, const char* paramId);
    void bind (juce::Button&, const char* paramId);
    void bind (juce::ComboBox&, const char* paramId);
    juce::RangedAudioParameter& boundParameter (const char* paramId) const;

    // Painting
    void drawPanel (juce::Graphics&, juce::Rectangle<int> area, const juce::String& title);
    void drawNoteReadout (juce::Graphics&);
    void drawCentsMeter (juce::Graphics&);

    // Polling. A parameter's raw value in its own range, read without locking;
    // a switch is on above 0.5.
    float paramValue (const char* paramId) const;
    bool isParamOn (const char* paramId) const;
    void refreshBindings();
    void refreshSlotLabels();
    void refreshLoaderLabel (Loader&, NamStage&, bool on);
    void refreshColorLabel (ColorBlock&, NamStage&, bool on);
    void refreshTunerControls();
    void setGateKnobColours (Knob&, bool active);
    void updateGateLed (Knob& knob, GateLed& led, int& state, bool slotOn, float thresholdDb, float meter);
    void updateGateLeds();

    // Actions
    void refreshPresetList (const juce::String& selectName);
    void loadChosenPreset();
    void promptSaveAs();
    void copyAmp (bool aToB);
    void copySlotModel (NamStage& from, NamStage& to);

    LumbraRigAudioProcessor& rigProcessor;
    lumbra::LookAndFeel lookAndFeel;
    juce::Component content;
    juce::ComponentBoundsConstrainer constrainer;

    // Header
    juce::Label presetLabel;
    juce::ComboBox presetBox;
    juce::TextButton saveButton { "Save" };
    juce::Slider outSlider;
    juce::Label outLabel;

    // Tuner
    StrobeView strobeView;
    TunerSnapshot shownSnapshot;
    double lastTickMs = 0.0;
    juce::ToggleButton tunerOnButton { "On" };
    juce::ToggleButton muteButton { "Mute" };
    Knob a4Knob;
    Knob responseKnob;
    Knob inputGateKnob;
    juce::Slider transposeSlider;
    juce::Label transposeLabel;
    juce::ComboBox instrumentBox;
    juce::Label instrumentLabel;
    juce::ComboBox noteLabelBox;
    juce::Label noteLabelLabel;
    juce::Rectangle<int> noteArea;
    juce::Rectangle<int> centsMeterArea;
    int lastStateRevision = 0;

    // Amps
    Loader loaderA;
    Loader loaderB;
    ColorBlock colorBlockA;
    ColorBlock colorBlockB;
    juce::TextButton copyBButton { "Copy B" };
    juce::TextButton copyAButton { "Copy A" };

    // Spring
    juce::ToggleButton springOnButton { "On" };
    Knob amountKnob;
    Knob decayKnob;
    Knob dispersionKnob;
    Knob boingKnob;
    Knob springGateKnob;
    GateLed springGateLed;
    int springGateState = -1;

    // Section panels, set by resized and drawn by paint
    juce::Rectangle<int> tunerArea;
    juce::Rectangle<int> ampAArea;
    juce::Rectangle<int> ampBArea;
    juce::Rectangle<int> springArea;

    // Whether the tuner controls were last set up for the tuner on.
    bool tunerControlsOn = false;

    // The save dialog, if open; closed (unsaved) when the editor goes.
    PresetSaveDialog saveDialog;

    // One per bound control; declared last, so destroyed before any control.
    std::vector<std::unique_ptr<ParameterBinding>> bindings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumbraRigAudioProcessorEditor)
};
