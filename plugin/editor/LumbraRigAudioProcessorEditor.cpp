/*
 * Builds the plugin's editor window. Every control sits on `content`, a component kept at
 * designWidth by designHeight in design coordinates; resized scales it with one transform, so
 * changing the window size only changes that scale. Each control is tied to a parameter of the
 * processor's value tree through a binding stored in `bindings`. A 16 ms timer does the polling:
 * it handles pending control changes, refreshes the bindings, slot labels and tuner state, reads a
 * tuner snapshot and the gate meters, then repaints. paint draws the logo, panels and tuner
 * readout under the controls, using the rectangles that resized computes, and skips any area that
 * is still empty.
 */
#include "plugin/editor/LumbraRigAudioProcessorEditor.h"

#include "plugin/editor/AmpCopier.h"
#include "plugin/editor/NoteReadout.h"
#include "plugin/editor/SlotLabel.h"
#include "plugin/processor/ParameterLayout.h"

#include <cmath>

namespace id = zelk::params::id;

namespace
{

// Controls go onto `content` rather than the editor so they share its scale transform.
void addTo (juce::Component& parent, juce::Component& child)
{
    parent.addAndMakeVisible (child);
}

// The text is set without notification, so no label listener fires during setup.
void styleLabel (juce::Label& label, const juce::String& text, const juce::Font& font, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
}

/** A filled rounded box with a one-pixel outline drawn just inside its edge. */
void fillOutlinedBox (juce::Graphics& g, juce::Rectangle<float> r, juce::Colour fill, float corner)
{
    // The outline path is inset by half a pixel and shrunk by one, so the 1-pixel stroke centred
    // on it stays inside r. For r at x 10 with width 100, the path runs from 10.5 to 109.5 and the
    // stroke covers 10 to 110.
    const float x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();
    g.setColour (fill);
    g.fillRoundedRectangle (r, corner);
    g.setColour (Palette::outline);
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, w - 1.0f, h - 1.0f, corner, 1.0f);
}

} // namespace

//==============================================================================
juce::Rectangle<int> LumbraRigAudioProcessorEditor::startingSize (int storedWidth)
{
    // A stored width outside [minWidth, maxWidth] falls back to designWidth. The height keeps the
    // design aspect ratio, rounded, so half the design width gives half the design height.
    const int width = (storedWidth >= minWidth && storedWidth <= maxWidth) ? storedWidth : designWidth;
    const int height = juce::roundToInt (width * (double) designHeight / (double) designWidth);
    return { width, height };
}

// paint and resized both use this font, so the logo width that resized measures matches what paint
// draws.
juce::Font LumbraRigAudioProcessorEditor::logoFont()
{
    return uiFont (24.0f, juce::Font::bold).withExtraKerningFactor (0.14f);
}

// resized measures this text to place the output knob, so changing the text moves the knob.
juce::String LumbraRigAudioProcessorEditor::versionLine()
{
    return juce::String ("v") + "0.4.0" + "   this isn't bowling, it's NAM.";
}

//==============================================================================
LumbraRigAudioProcessorEditor::LumbraRigAudioProcessorEditor (LumbraRigAudioProcessor& p)
    : juce::AudioProcessorEditor (p), rigProcessor (p)
{
    // Children with no look and feel of their own take this one from their parent chain.
    setLookAndFeel (&lookAndFeel);

    // content is added hidden, sized to the design, then shown.
    addChildComponent (content);
    // content itself takes no clicks but its children do, so clicks on its empty areas reach the
    // editor.
    content.setInterceptsMouseClicks (false, true);
    content.setSize (designWidth, designHeight);
    content.setVisible (true);
    // Keeps content behind the editor's other children, such as the corner resizer that
    // setResizable adds.
    content.toBack();

    // Header
    styleLabel (presetLabel, "PRESET", uiFont (11.0f, juce::Font::bold), Palette::titleText);
    addTo (content, presetLabel);
    addTo (content, presetBox);
    presetBox.setTextWhenNothingSelected ("Presets");
    // refreshPresetList rebuilds the box without notification, so only a user's choice loads a
    // preset.
    presetBox.onChange = [this] { loadChosenPreset(); };
    addTo (content, saveButton);
    saveButton.onClick = [this] { promptSaveAs(); };
    styleLabel (outLabel, "OUT", uiFont (11.0f, juce::Font::bold), Palette::titleText);
    outLabel.setJustificationType (juce::Justification::centred);
    addTo (content, outLabel);
    outSlider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    outSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 56, 18);
    addTo (content, outSlider);
    // Every bind call pushes a binding into `bindings`, which refreshBindings polls on each tick.
    bind (outSlider, id::output);

    // Tuner
    addTo (content, strobeView);
    setupToggle (tunerOnButton);
    bind (tunerOnButton, id::tunerOn);
    // Applies a click at once; the timer separately catches changes that no click reports.
    tunerOnButton.onClick = [this] { refreshTunerControls(); };
    setupToggle (muteButton);
    bind (muteButton, id::tunerMute);
    setupKnob (a4Knob, "Reference A4", id::tunerA4Ref);
    setupKnob (responseKnob, "Response", id::tunerResponse);
    setupKnob (inputGateKnob, "Input Gate", id::tunerGate);
    transposeSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    transposeSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 52, 18);
    addTo (content, transposeSlider);
    bind (transposeSlider, id::tunerTranspose);
    styleLabel (transposeLabel, "Transpose", uiFont (12.0f), Palette::text);
    addTo (content, transposeLabel);

    // Item IDs start at 1 because a ComboBox uses 0 for "nothing selected".
    const auto setupCombo = [this] (juce::ComboBox& box, juce::Label& label, const juce::StringArray& items,
                                    const char* paramId, const char* labelText)
    {
        box.addItemList (items, 1);
        addTo (content, box);
        bind (box, paramId);
        styleLabel (label, labelText, uiFont (12.0f), Palette::text);
        addTo (content, label);
    };
    setupCombo (instrumentBox, instrumentLabel, { "Guitar", "Bass", "Wide" }, id::tunerInstrument, "Instrument");
    setupCombo (noteLabelBox, noteLabelLabel, { "Sharps", "Flats" }, id::tunerNoteLabel, "Labels");

    // Amps
    setupLoader (loaderA, rigProcessor.namA, id::ampALevel, id::ampAPan, id::ampAOn);
    setupLoader (loaderB, rigProcessor.namB, id::ampBLevel, id::ampBPan, id::ampBOn);
    setupColorBlock (colorBlockA, id::colorAOn, id::colorAGate, id::colorALevel, id::colorAMix,
                     id::preGateA, id::preGateAHard, id::gateAHard, loaderA);
    setupColorBlock (colorBlockB, id::colorBOn, id::colorBGate, id::colorBLevel, id::colorBMix,
                     id::preGateB, id::preGateBHard, id::gateBHard, loaderB);
    // The colour blocks' choose buttons are wired here; the amp loaders' buttons are wired inside
    // setupLoader.
    colorBlockA.chooseButton.onClick = [this] { rigProcessor.colorA.chooseFileAsync(); };
    colorBlockB.chooseButton.onClick = [this] { rigProcessor.colorB.chooseFileAsync(); };
    addTo (content, copyBButton);
    // copyBButton is laid out in the Amp A section and copies B into A (aToB false); copyAButton
    // does the reverse.
    copyBButton.onClick = [this] { copyAmp (false); };
    addTo (content, copyAButton);
    copyAButton.onClick = [this] { copyAmp (true); };

    // Spring
    setupToggle (springOnButton);
    bind (springOnButton, id::springOn);
    setupKnob (amountKnob, "Amount", id::springMix);
    setupKnob (decayKnob, "Decay", id::springDecay);
    setupKnob (dispersionKnob, "Dispersion", id::springDispersion);
    setupKnob (boingKnob, "Boing", id::springDrive);
    setupKnob (springGateKnob, "Gate", id::springGate);
    addTo (content, springGateLed);

    // An empty name selects nothing, so the box shows its "Presets" text.
    refreshPresetList ({});
    refreshSlotLabels();
    refreshTunerControls();

    // The look and feel was set before the controls were added, so each slider
    // built its value box with JUCE's default one: let every control rebuild
    // its parts with this one.
    sendLookAndFeelChange();

    // Window: fixed aspect ratio, resizable by the host and by a corner resizer.
    constrainer.setFixedAspectRatio ((double) designWidth / (double) designHeight);
    // The height limits use integer division, so any fraction is truncated.
    constrainer.setSizeLimits (minWidth, minWidth * designHeight / designWidth,
                               maxWidth, maxWidth * designHeight / designWidth);
    setConstrainer (&constrainer);
    setResizable (true, true);

    // setSize calls resized, which writes the width back through setEditorWidth.
    const auto size = startingSize (rigProcessor.getEditorWidth());
    setSize (size.getWidth(), size.getHeight());

    // 16 ms is about 60 updates a second.
    startTimer (16);
}

LumbraRigAudioProcessorEditor::~LumbraRigAudioProcessorEditor()
{
    // A dialog still open must not save through an editor that is gone.
    saveDialog.dismiss();
    // The look and feel member must not be destroyed while the editor still uses it.
    setLookAndFeel (nullptr);
}

//==============================================================================
void LumbraRigAudioProcessorEditor::setupToggle (juce::ToggleButton& button)
{
    button.setColour (juce::ToggleButton::textColourId, Palette::text);
    button.setColour (juce::ToggleButton::tickColourId, Palette::accent);
    addTo (content, button);
}

// Each knob is a rotary slider with its value box below and a centred caption, and is bound to
// paramId.
void LumbraRigAudioProcessorEditor::setupKnob (Knob& knob, const juce::String& labelText, const char* paramId)
{
    knob.slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob.slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 64, 16);
    addTo (content, knob.slider);
    styleLabel (knob.label, labelText, uiFont (12.0f), Palette::text);
    knob.label.setJustificationType (juce::Justification::centred);
    addTo (content, knob.label);
    bind (knob.slider, paramId);
}

// The amp slot's level and pan knobs use a narrower value box (56) than setupKnob's (64).
void LumbraRigAudioProcessorEditor::setupLoader (Loader& loader, NamStage& stage, const char* levelId,
                                                 const char* panId, const char* onId)
{
    const auto setupLoaderKnob = [this] (juce::Slider& slider, juce::Label& label, const char* paramId,
                                         const char* labelText)
    {
        slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 56, 16);
        addTo (content, slider);
        bind (slider, paramId);
        styleLabel (label, labelText, uiFont (12.0f), Palette::text);
        label.setJustificationType (juce::Justification::centred);
        addTo (content, label);
    };

    setupToggle (loader.onButton);
    bind (loader.onButton, onId);
    addTo (content, loader.chooseButton);
    // Captures the stage by reference, so the button acts on rigProcessor's namA or namB.
    loader.chooseButton.onClick = [&stage] { stage.chooseFileAsync(); };
    loader.statusLabel.setJustificationType (juce::Justification::centredLeft);
    loader.statusLabel.setFont (monoFont (13.0f));
    loader.statusLabel.setColour (juce::Label::textColourId, Palette::accentText);
    addTo (content, loader.statusLabel);
    setupLoaderKnob (loader.levelSlider, loader.levelLabel, levelId, "Level");
    setupLoaderKnob (loader.panSlider, loader.panLabel, panId, "Pan");
}

// Records the block's parameter ids and its amp's loader on the block, then builds the headings,
// the colour loader row, four knobs and two "hard" toggles.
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

    // The block's on toggle is bound to the colour stage's on parameter, not to the amp's.
    setupToggle (block.onButton);
    bind (block.onButton, onId);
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
    bind (block.preGateHardButton, preGateHardId);
    bind (block.postGateHardButton, gateHardId);

    // Added last, so each LED lies over the corner of its knob.
    addTo (content, block.postGateLed);
    addTo (content, block.preGateLed);
}

// In release builds the jassert does nothing, so every id passed in must exist in the value tree.
juce::RangedAudioParameter& LumbraRigAudioProcessorEditor::boundParameter (const char* paramId) const
{
    auto* parameter = rigProcessor.apvts.getParameter (paramId);
    jassert (parameter != nullptr);
    return *parameter;
}

// The binding objects are owned by `bindings` and live as long as the editor.
void LumbraRigAudioProcessorEditor::bind (juce::Slider& slider, const char* paramId)
{
    bindings.push_back (std::make_unique<SliderBinding> (boundParameter (paramId), slider));
}

void LumbraRigAudioProcessorEditor::bind (juce::Button& button, const char* paramId)
{
    bindings.push_back (std::make_unique<ButtonBinding> (boundParameter (paramId), button));
}

void LumbraRigAudioProcessorEditor::bind (juce::ComboBox& box, const char* paramId)
{
    bindings.push_back (std::make_unique<ComboBoxBinding> (boundParameter (paramId), box));
}

//==============================================================================
// Painting

void LumbraRigAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The background is filled at real size before the transform, so it also covers any area the
    // scaled design leaves after rounding.
    g.fillAll (Palette::bgWindow);

    // Everything below is drawn in the design space, scaled like `content`.
    g.addTransform (juce::AffineTransform::scale ((float) getWidth() / (float) designWidth));

    const auto logo = logoFont();
    // The logo is drawn in two colours. The second half starts at the measured width of the first,
    // and the widths are padded (+2, +8) to leave room for the glyphs.
    const float w1 = logo.getStringWidthFloat ("ZE");
    const float w2 = logo.getStringWidthFloat ("LK");
    g.setFont (logo);
    g.setColour (Palette::violetLight);
    g.drawText ("ZE", juce::Rectangle<int> (16, 6, juce::roundToInt (w1 + 2.0f), 34),
                juce::Justification::centredLeft, false);
    g.setColour (Palette::accent);
    g.drawText ("LK", juce::Rectangle<int> (juce::roundToInt (16.0f + w1), 6, juce::roundToInt (w2 + 8.0f), 34),
                juce::Justification::centredLeft, false);

    g.setColour (Palette::textDim);
    g.setFont (uiFont (12.0f));
    // The version line starts 12 px after the logo, the same offset resized uses to place the
    // output knob.
    g.drawText (versionLine(), juce::Rectangle<int> (juce::roundToInt (16.0f + w1 + w2 + 12.0f), 8, 420, 32),
                juce::Justification::centredLeft, false);

    drawPanel (g, tunerArea, "TUNER");
    drawPanel (g, ampAArea, "AMP A");
    drawPanel (g, ampBArea, "AMP B");
    drawPanel (g, springArea, "SPRING");

    // noteArea stays empty until resized runs, so the readout and meter are skipped before the
    // first layout.
    if (noteArea.isEmpty())
        return;

    drawNoteReadout (g);

    if (! centsMeterArea.isEmpty())
        drawCentsMeter (g);
}

// Draws nothing for an empty area. For a 360 by 250 panel: headerHeight 30, stripWidth 332,
// stripHeight 24, barWidth 3, gap 8. The bar is drawn 3 by 20 at (x+14, y+8) and the title fills a
// 321 by 24 box at (x+25, y+6). The jmin and jmax calls keep every size non-negative: below a
// width of 28 the bar, gap and title box all become 0 wide.
void LumbraRigAudioProcessorEditor::drawPanel (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title)
{
    if (area.isEmpty())
        return;

    const auto r = area.toFloat();
    const float x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();

    fillOutlinedBox (g, r, Palette::bgPanel, 6.0f);

    // Header strip: an accent bar, a gap, then the title.
    const float headerHeight = juce::jmin (h, 30.0f);
    const float stripWidth = juce::jmax (0.0f, w - 28.0f);
    const float stripHeight = juce::jmax (0.0f, headerHeight - 6.0f);
    const float barWidth = juce::jmin (3.0f, stripWidth);
    const float gap = juce::jmin (8.0f, stripWidth - barWidth);

    g.setColour (Palette::violetLight);
    g.fillRect (x + 14.0f, y + 8.0f, barWidth, juce::jmax (0.0f, headerHeight - 10.0f));

    g.setColour (Palette::titleText);
    g.setFont (uiFont (13.0f, juce::Font::bold).withExtraKerningFactor (0.1f));
    g.drawText (title, juce::Rectangle<float> (x + 14.0f + barWidth + gap, y + 6.0f, stripWidth - barWidth - gap, stripHeight),
                juce::Justification::centredLeft, true);
}

// The note label parameter counts as on when its raw value is above 0.5. With the 300 by 56
// noteArea from resized, lw is 180 and th is 28: the note fills the left 180 px, the cents fill
// the top-right 120 by 28, and the frequency fills the bottom-right.
void LumbraRigAudioProcessorEditor::drawNoteReadout (juce::Graphics& g)
{
    const auto texts = NoteReadout::fromSnapshot (shownSnapshot, isParamOn (id::tunerNoteLabel));
    const bool inTune = shownSnapshot.inTune;

    const int x = noteArea.getX(), y = noteArea.getY(), w = noteArea.getWidth(), h = noteArea.getHeight();
    const int lw = (3 * w) / 5;
    const int th = h / 2;

    const auto noteColour = inTune ? Palette::accent : Palette::accentDim;
    g.setColour (noteColour);
    g.setFont (monoFont (40.0f, juce::Font::bold));
    g.drawText (texts.note, juce::Rectangle<int> (x, y, lw, h), juce::Justification::centred, true);

    if (texts.octave.isNotEmpty())
    {
        g.setFont (monoFont (15.0f, juce::Font::bold));
        // The octave sits just right of the note's centre, at x + 90 + 24 for the usual layout.
        g.drawText (texts.octave, juce::Rectangle<int> (x + lw / 2 + 24, y + 6, 24, 20), juce::Justification::left, true);
    }

    g.setColour (inTune ? Palette::accent : Palette::accent.withAlpha ((juce::uint8) 0xe6));
    g.setFont (monoFont (20.0f, juce::Font::bold));
    g.drawText (texts.cents, juce::Rectangle<int> (x + lw, y, w - lw, th), juce::Justification::centred, true);

    g.setColour (Palette::textDim);
    g.setFont (monoFont (12.0f));
    g.drawText (texts.frequency, juce::Rectangle<int> (x + lw, y + th, w - lw, h - th), juce::Justification::centred, true);
}

// A centre line is always drawn. The needle maps -50 to +50 cents onto ±(w/2 − 8). With w 300 the
// span is 142, so 25 cents puts the needle at cx + 71, and 80 cents is clamped to 50, giving cx +
// 142.
void LumbraRigAudioProcessorEditor::drawCentsMeter (juce::Graphics& g)
{
    const auto r = centsMeterArea.toFloat();
    const float x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();

    fillOutlinedBox (g, r, Palette::bgWell, 4.0f);

    const float cx = x + w / 2.0f;
    g.setColour (Palette::textDim);
    g.fillRect (cx - 0.75f, y + 5.0f, 1.5f, h - 10.0f);

    // A reading that is not finite places no needle.
    if (! shownSnapshot.valid || ! std::isfinite (shownSnapshot.cents))
        return;

    const float c = juce::jlimit (-50.0f, 50.0f, shownSnapshot.cents);
    const float px = cx + (w / 2.0f - 8.0f) * c / 50.0f;

    juce::Colour needle;
    if (shownSnapshot.inTune)
    {
        // In tune, a translucent band is drawn behind the needle.
        g.setColour (Palette::accent.withAlpha ((juce::uint8) 0x47));
        g.fillRoundedRectangle (px - 5.0f, y + 2.0f, 10.0f, h - 4.0f, 3.0f);
        needle = Palette::accent;
    }
    else
    {
        // When out of tune, sharp readings use accentSharp; flat readings, and exactly zero, use
        // violetLight.
        needle = c > 0.0f ? Palette::accentSharp : Palette::violetLight;
    }

    g.setColour (needle);
    g.fillRoundedRectangle (px - 2.5f, y + 4.0f, 5.0f, h - 8.0f, 2.0f);
}

//==============================================================================
// Timer

double LumbraRigAudioProcessorEditor::frameSeconds (double nowMs, double previousTickMs)
{
    // A previous time of zero or less gives one 16 ms frame. Otherwise the elapsed seconds are
    // clamped to [0, 0.1]: a 500 ms stall advances the strobe by only 0.1 s, and a clock step
    // backwards gives 0.
    if (previousTickMs <= 0.0)
        return 0.016;
    return juce::jmin (0.1, juce::jmax (0.0, (nowMs - previousTickMs) * 0.001));
}

void LumbraRigAudioProcessorEditor::timerCallback()
{
    // Automation of "tuner_on" takes effect here at the editor's rate.
    rigProcessor.handlePendingControlChanges();

    // Parameter changes made since the last tick, on any thread, reach the controls.
    refreshBindings();

    // A new state revision sets every cached gate state to -1, which matches neither 0 nor 1, so
    // updateGateLeds recolours each gate knob on this tick.
    const int revision = rigProcessor.stateRevision.load();
    if (revision != lastStateRevision)
    {
        lastStateRevision = revision;
        springGateState = -1;
        colorBlockA.postGateState = -1;
        colorBlockA.preGateState = -1;
        colorBlockB.postGateState = -1;
        colorBlockB.preGateState = -1;
        refreshSlotLabels();
        refreshTunerControls();
    }

    // Runs every tick, so status text follows stage and on/off changes that no callback here
    // reports.
    refreshSlotLabels();

    // The host may switch the tuner by automation, which no click reports.
    if (isParamOn (id::tunerOn) != tunerControlsOn)
        refreshTunerControls();

    const double now = juce::Time::getMillisecondCounterHiRes();
    const double dt = frameSeconds (now, lastTickMs);
    lastTickMs = now;

    // Kept in shownSnapshot so paint draws the same reading that the strobe received.
    shownSnapshot = rigProcessor.tuner.readSnapshot();
    strobeView.update (shownSnapshot.driftHz, shownSnapshot.clarity, shownSnapshot.valid, shownSnapshot.inTune, dt);

    updateGateLeds();
    repaint();
}

// An unknown id reads as 0, so isParamOn reports it as off.
float LumbraRigAudioProcessorEditor::paramValue (const char* paramId) const
{
    const auto* value = rigProcessor.apvts.getRawParameterValue (paramId);
    return value != nullptr ? value->load (std::memory_order_relaxed) : 0.0f;
}

bool LumbraRigAudioProcessorEditor::isParamOn (const char* paramId) const
{
    // Values of 0 or 1, such as a bool parameter's, split cleanly at 0.5.
    return paramValue (paramId) > 0.5f;
}

void LumbraRigAudioProcessorEditor::refreshBindings()
{
    for (auto& binding : bindings)
        binding->refresh();
}

void LumbraRigAudioProcessorEditor::refreshSlotLabels()
{
    refreshLoaderLabel (loaderA, rigProcessor.namA, isParamOn (id::ampAOn));
    refreshLoaderLabel (loaderB, rigProcessor.namB, isParamOn (id::ampBOn));
    refreshColorLabel (colorBlockA, rigProcessor.colorA, isParamOn (id::colorAOn));
    refreshColorLabel (colorBlockB, rigProcessor.colorB, isParamOn (id::colorBOn));
}

namespace
{
void showSlotStatus (juce::Label& label, const NamStage& slot, bool on, double hostSampleRate)
{
    label.setText (SlotLabel::text (slot, hostSampleRate), juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, SlotLabel::colour (on));
}
} // namespace

void LumbraRigAudioProcessorEditor::refreshLoaderLabel (Loader& loader, NamStage& slot, bool on)
{
    showSlotStatus (loader.statusLabel, slot, on, rigProcessor.getSampleRate());
}

void LumbraRigAudioProcessorEditor::refreshColorLabel (ColorBlock& block, NamStage& slot, bool on)
{
    showSlotStatus (block.statusLabel, slot, on, rigProcessor.getSampleRate());
}

void LumbraRigAudioProcessorEditor::refreshTunerControls()
{
    const bool on = isParamOn (id::tunerOn);
    // Cached so the timer can notice when the parameter changes without a click.
    tunerControlsOn = on;

    strobeView.setAlpha (on ? 1.0f : 0.35f);

    // Only the settings are disabled; the on and mute buttons stay usable.
    for (auto* control : std::initializer_list<juce::Component*> { &a4Knob.slider, &responseKnob.slider,
                                                                   &inputGateKnob.slider, &transposeSlider,
                                                                   &instrumentBox, &noteLabelBox })
        control->setEnabled (on);
}

// An active gate turns the knob's arc, thumb, value text and caption amber.
void LumbraRigAudioProcessorEditor::setGateKnobColours (Knob& knob, bool active)
{
    const auto c = active ? Palette::amber : Palette::accent;
    knob.slider.setColour (juce::Slider::rotarySliderFillColourId, c);
    knob.slider.setColour (juce::Slider::thumbColourId, c);
    knob.slider.setColour (juce::Slider::textBoxTextColourId, c);
    knob.label.setColour (juce::Label::textColourId, active ? Palette::amber : Palette::text);
    knob.slider.repaint();
    knob.label.repaint();
}

// state caches the last colour choice (1 active, 0 inactive, -1 unknown), so colours are set and
// repainted only when the choice changes. A threshold equal to gateOffDb counts as inactive. The
// LED shows the meter clamped to [0, 1], and 0 if the gate is inactive, the slot is off, or the
// meter is not finite.
void LumbraRigAudioProcessorEditor::updateGateLed (Knob& knob, GateLed& led, int& state, bool slotOn,
                                                   float thresholdDb, float meter)
{
    const bool active = thresholdDb > zelk::params::gateOffDb;
    if ((active ? 1 : 0) != state)
    {
        state = active ? 1 : 0;
        setGateKnobColours (knob, active);
    }

    const float value = (active && slotOn && std::isfinite (meter)) ? juce::jlimit (0.0f, 1.0f, meter) : 0.0f;
    led.setLevel (value);
}

void LumbraRigAudioProcessorEditor::updateGateLeds()
{
    const bool ampAOn = isParamOn (id::ampAOn);
    const bool ampBOn = isParamOn (id::ampBOn);

    // A post gate lights only when both the amp and its colour stage are on; a pre gate needs only
    // the amp.
    updateGateLed (colorBlockA.postGateKnob, colorBlockA.postGateLed, colorBlockA.postGateState,
                   ampAOn && isParamOn (id::colorAOn), paramValue (id::colorAGate), rigProcessor.getPostGateMeterA());
    updateGateLed (colorBlockB.postGateKnob, colorBlockB.postGateLed, colorBlockB.postGateState,
                   ampBOn && isParamOn (id::colorBOn), paramValue (id::colorBGate), rigProcessor.getPostGateMeterB());
    updateGateLed (colorBlockA.preGateKnob, colorBlockA.preGateLed, colorBlockA.preGateState, ampAOn,
                   paramValue (id::preGateA), rigProcessor.getPreGateMeterA());
    updateGateLed (colorBlockB.preGateKnob, colorBlockB.preGateLed, colorBlockB.preGateState, ampBOn,
                   paramValue (id::preGateB), rigProcessor.getPreGateMeterB());
    updateGateLed (springGateKnob, springGateLed, springGateState, isParamOn (id::springOn),
                   paramValue (id::springGate), rigProcessor.getSpringGateMeter());
}

//==============================================================================
// Actions

void LumbraRigAudioProcessorEditor::refreshPresetList (const juce::String& selectName)
{
    // Each item ID is firstPresetItemId plus the name's index, and empty names are skipped without
    // shifting the rest. Names {"A", "", "C"} give IDs first and first+2, so selecting by indexOf
    // lands on the same IDs.
    presetBox.clear (juce::dontSendNotification);

    const auto names = rigProcessor.getPresetNames();
    for (int i = 0; i < names.size(); ++i)
        if (names[i].isNotEmpty())
            presetBox.addItem (names[i], firstPresetItemId + i);

    if (selectName.isNotEmpty())
        if (const int index = names.indexOf (selectName); index >= 0)
            presetBox.setSelectedId (firstPresetItemId + index, juce::dontSendNotification);
}

void LumbraRigAudioProcessorEditor::loadChosenPreset()
{
    const int itemId = presetBox.getSelectedId();
    // IDs below firstPresetItemId were never given out by refreshPresetList.
    if (itemId < firstPresetItemId)
        return;

    // The item's own text names the preset: the folder may have changed since
    // the list was built, so its position in a fresh listing could name another.
    const auto name = presetBox.getItemText (presetBox.indexOfItemId (itemId));
    if (name.isNotEmpty())
        rigProcessor.loadPreset (name);
}

void LumbraRigAudioProcessorEditor::promptSaveAs()
{
    // Runs only when the dialog delivers a name. After a successful save the list is rebuilt and
    // selects the name after file-name cleanup and trimming: "My:Tone " becomes "MyTone". If no
    // listed name matches, nothing is selected.
    saveDialog.open (*this, [this] (const juce::String& name)
    {
        if (rigProcessor.savePreset (name))
            refreshPresetList (juce::File::createLegalFileName (name).trim());
    });
}

// Copies parameters first, then the amp and colour models. It then resets the target block's gate
// caches and refreshes the bindings and labels at once instead of waiting for the next tick.
void LumbraRigAudioProcessorEditor::copyAmp (bool aToB)
{
    AmpCopier::copyParameters (rigProcessor.apvts, aToB);
    copySlotModel (aToB ? rigProcessor.namA : rigProcessor.namB, aToB ? rigProcessor.namB : rigProcessor.namA);
    copySlotModel (aToB ? rigProcessor.colorA : rigProcessor.colorB, aToB ? rigProcessor.colorB : rigProcessor.colorA);

    auto& target = aToB ? colorBlockB : colorBlockA;
    target.postGateState = -1;
    target.preGateState = -1;

    refreshBindings();
    refreshSlotLabels();
}

void LumbraRigAudioProcessorEditor::copySlotModel (NamStage& from, NamStage& to)
{
    AmpCopier::copySlotModel (from, to);
}

//==============================================================================
void LumbraRigAudioProcessorEditor::resized()
{
    using R = juce::Rectangle<int>;

    // content keeps its design bounds and only its transform changes; a window twice the design
    // width gives a scale of 2.
    const float scale = (float) getWidth() / (float) designWidth;
    content.setTransform (juce::AffineTransform::scale (scale));
    content.setBounds (0, 0, designWidth, designHeight);

    // Stored so that startingSize restores this width when the editor opens again.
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
        // Places the output knob 20 px after the end of the version line, using the same sums
        // paint uses to position it.
        const int x0 = juce::roundToInt (16.0f + logoWidth + 12.0f + subtitleWidth + 20.0f);
        outLabel.setBounds (x0, 12, 30, 22);
        outSlider.setBounds (x0 + 34, 6, 96, 34);
    }

    // Tuner
    tunerArea = { 14, 64, 732, 150 };
    muteButton.setBounds (674, 70, 60, 22);
    // With tunerArea's right edge at 746, "On" sits at x 608. The note selector then sits at 518
    // and its caption at 468, left of the mute button at 674.
    tunerOnButton.setBounds (tunerArea.getRight() - 138, tunerArea.getY() + 6, 60, 22);
    // The note-name selector sits in the section's title strip, left of "On":
    // the bottom row is full with the transposition and the instrument.
    noteLabelBox.setBounds (tunerOnButton.getX() - 8 - 82, tunerArea.getY() + 6, 82, 22);
    noteLabelLabel.setBounds (noteLabelBox.getX() - 4 - 46, tunerArea.getY() + 6, 46, 22);
    {
        // inner is {26, 76, 708, 126}, and dropping the 24 px title leaves a top of 100. The
        // readout column takes the left 300 px. After the 14 px gap the knob side is 394 wide, so
        // each knob column is 131.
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
        // jmax keeps the column width at least 1 when the row is very narrow.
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
        // For Amp A ({14, 226, 360, 250}) the on button is at x 314 and the copy button at 252.
        // The inner area is 336 wide, so each of the six knob columns is 56.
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
            // The "hard" toggle takes the bottom 16 px of the column and the knob the rest. The
            // LED is a 13 by 13 square set 1 px inside the slider's top-right corner.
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
        // The last knob takes whatever width remains after the five columns of c.
        layoutKnob (block.mixKnob, row);
    };

    ampAArea = { 14, 226, 360, 250 };
    ampBArea = { 386, 226, 360, 250 };
    layoutAmpSection (ampAArea, loaderA, colorBlockA, copyBButton);
    layoutAmpSection (ampBArea, loaderB, colorBlockB, copyAButton);

    // Spring
    springArea = { 14, 488, 732, 118 };
    // Sits at the spring panel's right edge (746) minus 60.
    springOnButton.setBounds (686, 494, 50, 22);
    {
        auto inner = springArea.reduced (12);
        inner.removeFromTop (24);
        auto row = inner.removeFromTop (74);
        // The inner width of 708 gives five columns of 141; the gate knob gets the remaining 144.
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
