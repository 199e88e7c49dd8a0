#include "plugin/editor/LumbraRigAudioProcessorEditor.h"

#include "plugin/processor/ParameterLayout.h"

namespace id = zelk::params::id;

namespace
{

void addTo (juce::Component& parent, juce::Component& child)
{
    parent.addAndMakeVisible (child);
}

void styleLabel (juce::Label& label, const juce::String& text, const juce::Font& font, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
}

} // namespace

//==============================================================================
juce::Rectangle<int> LumbraRigAudioProcessorEditor::startingSize (int storedWidth)
{
    const int width = (storedWidth >= minWidth && storedWidth <= maxWidth) ? storedWidth : designWidth;
    const int height = juce::roundToInt (width * (double) designHeight / (double) designWidth);
    return { width, height };
}

juce::Font LumbraRigAudioProcessorEditor::logoFont()
{
    return uiFont (24.0f, juce::Font::bold).withExtraKerningFactor (0.14f);
}

juce::String LumbraRigAudioProcessorEditor::versionLine()
{
    return juce::String ("v") + "0.4.0" + "   this isn't bowling, it's NAM.";
}

//==============================================================================
LumbraRigAudioProcessorEditor::LumbraRigAudioProcessorEditor (LumbraRigAudioProcessor& p)
    : juce::AudioProcessorEditor (p), rigProcessor (p)
{
    setLookAndFeel (&lookAndFeel);

    addChildComponent (content);
    content.setInterceptsMouseClicks (false, true);
    content.setSize (designWidth, designHeight);
    content.setVisible (true);
    content.toBack();

    // Header
    styleLabel (presetLabel, "PRESET", uiFont (11.0f, juce::Font::bold), Palette::titleText);
    addTo (content, presetLabel);
    addTo (content, presetBox);
    presetBox.setTextWhenNothingSelected ("Presets");
    addTo (content, saveButton);
    styleLabel (outLabel, "OUT", uiFont (11.0f, juce::Font::bold), Palette::titleText);
    outLabel.setJustificationType (juce::Justification::centred);
    addTo (content, outLabel);
    outSlider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    outSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 56, 18);
    addTo (content, outSlider);
    outAttachment = std::make_unique<SliderAttachment> (rigProcessor.apvts, id::output, outSlider);

    // Tuner
    addTo (content, strobeView);
    setupToggle (tunerOnButton);
    tunerOnAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, id::tunerOn, tunerOnButton);
    setupToggle (muteButton);
    muteAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, id::tunerMute, muteButton);
    setupKnob (a4Knob, "Reference A4", id::tunerA4Ref);
    setupKnob (responseKnob, "Response", id::tunerResponse);
    setupKnob (inputGateKnob, "Input Gate", id::tunerGate);
    transposeSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    transposeSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 52, 18);
    addTo (content, transposeSlider);
    transposeAttachment = std::make_unique<SliderAttachment> (rigProcessor.apvts, id::tunerTranspose, transposeSlider);
    styleLabel (transposeLabel, "Transpose", uiFont (12.0f), Palette::text);
    addTo (content, transposeLabel);

    const auto setupCombo = [this] (juce::ComboBox& box, std::unique_ptr<ComboBoxAttachment>& attachment,
                                    juce::Label& label, const juce::StringArray& items, const char* paramId,
                                    const char* labelText)
    {
        box.addItemList (items, 1);
        addTo (content, box);
        attachment = std::make_unique<ComboBoxAttachment> (rigProcessor.apvts, paramId, box);
        styleLabel (label, labelText, uiFont (12.0f), Palette::text);
        addTo (content, label);
    };
    setupCombo (instrumentBox, instrumentAttachment, instrumentLabel, { "Guitar", "Bass", "Wide" },
                id::tunerInstrument, "Instrument");
    setupCombo (noteLabelBox, noteLabelAttachment, noteLabelLabel, { "Sharps", "Flats" },
                id::tunerNoteLabel, "Labels");

    // Amps
    setupLoader (loaderA, rigProcessor.namA, id::ampALevel, id::ampAPan, id::ampAOn);
    setupLoader (loaderB, rigProcessor.namB, id::ampBLevel, id::ampBPan, id::ampBOn);
    setupColorBlock (colorBlockA, id::colorAOn, id::colorAGate, id::colorALevel, id::colorAMix,
                     id::preGateA, id::preGateAHard, id::gateAHard, loaderA);
    setupColorBlock (colorBlockB, id::colorBOn, id::colorBGate, id::colorBLevel, id::colorBMix,
                     id::preGateB, id::preGateBHard, id::gateBHard, loaderB);
    colorBlockA.chooseButton.onClick = [this] { rigProcessor.colorA.chooseFileAsync(); };
    colorBlockB.chooseButton.onClick = [this] { rigProcessor.colorB.chooseFileAsync(); };
    addTo (content, copyBButton);
    addTo (content, copyAButton);

    // Spring
    setupToggle (springOnButton);
    springOnAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, id::springOn, springOnButton);
    setupKnob (amountKnob, "Amount", id::springMix);
    setupKnob (decayKnob, "Decay", id::springDecay);
    setupKnob (dispersionKnob, "Dispersion", id::springDispersion);
    setupKnob (boingKnob, "Boing", id::springDrive);
    setupKnob (springGateKnob, "Gate", id::springGate);
    addTo (content, springGateLed);

    // Window: fixed aspect ratio, resizable by the host and by a corner resizer.
    constrainer.setFixedAspectRatio ((double) designWidth / (double) designHeight);
    constrainer.setSizeLimits (minWidth, minWidth * designHeight / designWidth,
                               maxWidth, maxWidth * designHeight / designWidth);
    setConstrainer (&constrainer);
    setResizable (true, true);

    const auto size = startingSize (rigProcessor.getEditorWidth());
    setSize (size.getWidth(), size.getHeight());

    startTimer (16);
}

LumbraRigAudioProcessorEditor::~LumbraRigAudioProcessorEditor()
{
    setLookAndFeel (nullptr);
}

//==============================================================================
void LumbraRigAudioProcessorEditor::setupToggle (juce::ToggleButton& button)
{
    button.setColour (juce::ToggleButton::textColourId, Palette::text);
    button.setColour (juce::ToggleButton::tickColourId, Palette::accent);
    addTo (content, button);
}

void LumbraRigAudioProcessorEditor::setupKnob (Knob& knob, const juce::String& labelText, const char* paramId)
{
    knob.slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob.slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 64, 16);
    addTo (content, knob.slider);
    styleLabel (knob.label, labelText, uiFont (12.0f), Palette::text);
    knob.label.setJustificationType (juce::Justification::centred);
    addTo (content, knob.label);
    knob.attachment = std::make_unique<SliderAttachment> (rigProcessor.apvts, paramId, knob.slider);
}

void LumbraRigAudioProcessorEditor::setupLoader (Loader& loader, NamStage& stage, const char* levelId,
                                                 const char* panId, const char* onId)
{
    const auto setupLoaderKnob = [this] (juce::Slider& slider, std::unique_ptr<SliderAttachment>& attachment,
                                         juce::Label& label, const char* paramId, const char* labelText)
    {
        slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 56, 16);
        addTo (content, slider);
        attachment = std::make_unique<SliderAttachment> (rigProcessor.apvts, paramId, slider);
        styleLabel (label, labelText, uiFont (12.0f), Palette::text);
        label.setJustificationType (juce::Justification::centred);
        addTo (content, label);
    };

    setupToggle (loader.onButton);
    loader.onAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, onId, loader.onButton);
    addTo (content, loader.chooseButton);
    loader.chooseButton.onClick = [&stage] { stage.chooseFileAsync(); };
    loader.statusLabel.setJustificationType (juce::Justification::centredLeft);
    loader.statusLabel.setFont (monoFont (13.0f));
    loader.statusLabel.setColour (juce::Label::textColourId, Palette::accentText);
    addTo (content, loader.statusLabel);
    setupLoaderKnob (loader.levelSlider, loader.levelAttachment, loader.levelLabel, levelId, "Level");
    setupLoaderKnob (loader.panSlider, loader.panAttachment, loader.panLabel, panId, "Pan");
}

void LumbraRigAudioProcessorEditor::setupColorBlock (ColorBlock& block, const char* onId, const char* gateId,
                                                     const char* levelId, const char* mixId,
                                                     const char* preGateId, const char* preGateHardId,
                                                     const char* gateHardId, Loader& loader)
{
    block.onId = onId;
    block.gateId = gateId;
    block.levelId = levelId;
    block.mixId = mixId;
    block.preGateId = preGateId;
    block.preGateHardId = preGateHardId;
    block.gateHardId = gateHardId;
    block.loader = &loader;

    const auto setupHeading = [this] (juce::Label& label, const char* text)
    {
        styleLabel (label, text, uiFont (13.0f, juce::Font::bold), Palette::accent);
        addTo (content, label);
    };
    setupHeading (block.ampHeading, "Amp");
    setupHeading (block.colorHeading, "Color");

    setupToggle (block.onButton);
    block.onAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, onId, block.onButton);
    addTo (content, block.chooseButton);
    block.statusLabel.setJustificationType (juce::Justification::centredLeft);
    block.statusLabel.setFont (monoFont (13.0f));
    block.statusLabel.setColour (juce::Label::textColourId, Palette::accentText);
    addTo (content, block.statusLabel);

    setupKnob (block.preGateKnob, "Pre Gate", preGateId);
    setupKnob (block.postGateKnob, "Post Gate", gateId);
    setupKnob (block.levelKnob, "Col Level", levelId);
    setupKnob (block.mixKnob, "Col Mix", mixId);

    setupToggle (block.preGateHardButton);
    setupToggle (block.postGateHardButton);
    block.preGateHardAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, preGateHardId,
                                                                      block.preGateHardButton);
    block.postGateHardAttachment = std::make_unique<ButtonAttachment> (rigProcessor.apvts, gateHardId,
                                                                       block.postGateHardButton);

    // Added last, so each LED lies over the corner of its knob.
    addTo (content, block.postGateLed);
    addTo (content, block.preGateLed);
}

//==============================================================================
void LumbraRigAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (Palette::bgWindow);
}

void LumbraRigAudioProcessorEditor::timerCallback()
{
}

//==============================================================================
void LumbraRigAudioProcessorEditor::resized()
{
    using R = juce::Rectangle<int>;

    const float scale = (float) getWidth() / (float) designWidth;
    content.setTransform (juce::AffineTransform::scale (scale));
    content.setBounds (0, 0, designWidth, designHeight);

    rigProcessor.setEditorWidth (getWidth());

    const auto layoutKnob = [] (Knob& knob, R r)
    {
        knob.label.setBounds (r.removeFromTop (14));
        knob.slider.setBounds (r.reduced (3));
    };

    // Header: preset controls on the right; the output knob 20 pixels after the
    // version line that paint draws behind the logo.
    saveButton.setBounds (686, 21, 60, 26);
    presetBox.setBounds (500, 21, 180, 26);
    presetLabel.setBounds (446, 21, 50, 26);
    {
        const auto logo = logoFont();
        const float logoWidth = logo.getStringWidthFloat ("ZE") + logo.getStringWidthFloat ("LK");
        const float subtitleWidth = uiFont (12.0f).getStringWidthFloat (versionLine());
        const int x0 = juce::roundToInt (16.0f + logoWidth + 12.0f + subtitleWidth + 20.0f);
        outLabel.setBounds (x0, 12, 30, 22);
        outSlider.setBounds (x0 + 34, 6, 96, 34);
    }

    // Tuner
    tunerArea = { 14, 64, 732, 150 };
    muteButton.setBounds (674, 70, 60, 22);
    tunerOnButton.setBounds (tunerArea.getRight() - 138, tunerArea.getY() + 6, 60, 22);
    // The note-name selector sits in the section's title strip, left of "On":
    // the bottom row is full with the transposition and the instrument.
    noteLabelBox.setBounds (tunerOnButton.getX() - 8 - 82, tunerArea.getY() + 6, 82, 22);
    noteLabelLabel.setBounds (noteLabelBox.getX() - 4 - 46, tunerArea.getY() + 6, 46, 22);
    {
        auto inner = tunerArea.reduced (12);
        inner.removeFromTop (24);

        auto left = inner.removeFromLeft (300);
        noteArea = left.removeFromTop (56);
        left.removeFromTop (4);
        centsMeterArea = left.removeFromTop (18);
        left.removeFromTop (6);
        strobeView.setBounds (left.removeFromTop (28));

        inner.removeFromLeft (14);
        auto right = inner;

        auto knobRow = right.removeFromTop (74);
        const int c = juce::jmax (1, knobRow.getWidth() / 3);
        layoutKnob (a4Knob, knobRow.removeFromLeft (c));
        layoutKnob (responseKnob, knobRow.removeFromLeft (c));
        layoutKnob (inputGateKnob, knobRow);

        auto bottom = right.removeFromTop (26);
        transposeLabel.setBounds (bottom.removeFromLeft (66));
        transposeSlider.setBounds (bottom.removeFromLeft (140));
        bottom.removeFromLeft (8);
        instrumentLabel.setBounds (bottom.removeFromLeft (64));
        instrumentBox.setBounds (bottom.removeFromLeft (84));
    }

    // Amps
    const auto layoutAmpSection = [&layoutKnob] (R area, Loader& loader, ColorBlock& block,
                                                 juce::Component& copyButton)
    {
        loader.onButton.setBounds (area.getRight() - 60, area.getY() + 6, 50, 22);
        copyButton.setBounds (area.getRight() - 122, area.getY() + 6, 56, 22);

        auto a = area.reduced (12);
        a.removeFromTop (24);

        block.ampHeading.setBounds (a.removeFromTop (18));
        loader.chooseButton.setBounds (a.removeFromTop (24).removeFromLeft (110));
        a.removeFromTop (2);
        loader.statusLabel.setBounds (a.removeFromTop (20));
        a.removeFromTop (8);

        auto colorStrip = a.removeFromTop (20);
        block.colorHeading.setBounds (colorStrip.removeFromLeft (60));
        block.onButton.setBounds (colorStrip.removeFromRight (70));

        block.chooseButton.setBounds (a.removeFromTop (24).removeFromLeft (110));
        a.removeFromTop (2);
        block.statusLabel.setBounds (a.removeFromTop (20));
        a.removeFromTop (8);

        auto row = a.removeFromTop (86);
        const int c = juce::jmax (1, row.getWidth() / 6);

        const auto layoutPlain = [] (juce::Label& label, juce::Slider& slider, R r)
        {
            label.setBounds (r.removeFromTop (14));
            slider.setBounds (r.reduced (3));
        };
        const auto layoutGate = [&layoutKnob] (Knob& knob, GateLed& led, juce::Button& hard, R r)
        {
            hard.setBounds (r.removeFromBottom (16).reduced (2, 1));
            layoutKnob (knob, r);
            const auto s = knob.slider.getBounds();
            led.setBounds (s.getRight() - 14, s.getY() + 1, 13, 13);
        };

        layoutPlain (loader.levelLabel, loader.levelSlider, row.removeFromLeft (c));
        layoutPlain (loader.panLabel, loader.panSlider, row.removeFromLeft (c));
        layoutGate (block.preGateKnob, block.preGateLed, block.preGateHardButton, row.removeFromLeft (c));
        layoutGate (block.postGateKnob, block.postGateLed, block.postGateHardButton, row.removeFromLeft (c));
        layoutKnob (block.levelKnob, row.removeFromLeft (c));
        layoutKnob (block.mixKnob, row);
    };

    ampAArea = { 14, 226, 360, 250 };
    ampBArea = { 386, 226, 360, 250 };
    layoutAmpSection (ampAArea, loaderA, colorBlockA, copyBButton);
    layoutAmpSection (ampBArea, loaderB, colorBlockB, copyAButton);

    // Spring
    springArea = { 14, 488, 732, 118 };
    springOnButton.setBounds (686, 494, 50, 22);
    {
        auto inner = springArea.reduced (12);
        inner.removeFromTop (24);
        auto row = inner.removeFromTop (74);
        const int c = juce::jmax (1, row.getWidth() / 5);
        layoutKnob (amountKnob, row.removeFromLeft (c));
        layoutKnob (decayKnob, row.removeFromLeft (c));
        layoutKnob (dispersionKnob, row.removeFromLeft (c));
        layoutKnob (boingKnob, row.removeFromLeft (c));
        layoutKnob (springGateKnob, row);
        const auto s = springGateKnob.slider.getBounds();
        springGateLed.setBounds (s.getRight() - 14, s.getY() + 1, 13, 13);
    }
}
