// zelk-snapshot [--width W] [--state FILE] OUT.png
//
// Makes the plug-in's processor and its editor without a window, applies an
// optional state (the XML of the state tree, as presets store it), sizes the
// editor to W pixels wide (default 760) and writes what it shows as a PNG.
// The processor is prepared at 48 kHz so that the model files the state names
// are loaded and shown; the editor's timer runs once before the picture.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <memory>
#include <string>

#include "plugin/editor/LumbraRigAudioProcessorEditor.h"
#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/processor/StateReader.h"
#include "tools/ToolUsage.h"

namespace
{

zelk::tools::ToolUsage makeUsage()
{
    // The help text quotes the editor's own width limits and default.
    return { "zelk-snapshot",
             "usage: zelk-snapshot [--width W] [--state FILE] OUT.png\n"
             "  W: window width in pixels, " + std::to_string (LumbraRigAudioProcessorEditor::minWidth) + " to "
                 + std::to_string (LumbraRigAudioProcessorEditor::maxWidth) + " (default "
                 + std::to_string (LumbraRigAudioProcessorEditor::designWidth) + ")\n"
                 + "  FILE: a state tree as XML (a preset file)\n",
             2 };
}

int fail (const juce::String& message)
{
    // Writes the message to stderr with the tool's prefix and returns exit status 1.
    std::cerr << "zelk-snapshot: " << message << "\n";
    return 1;
}

} // namespace

int main (int argc, char** argv)
{
    int width = LumbraRigAudioProcessorEditor::designWidth;
    juce::String statePath, outPath;

    const auto usage = makeUsage();
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg = juce::CharPointer_UTF8 (argv[i]);
        if (usage.isHelp (argv[i]))
            return usage.help();
        if (arg == "--width" || arg == "--state")
        {
            // An option given as the last argument has no value to take.
            if (i + 1 == argc)
                return usage.error (arg.toStdString() + " needs a value");
            const juce::String value = juce::CharPointer_UTF8 (argv[++i]);
            if (arg == "--state")
                statePath = value;
            else if (! value.containsOnly ("0123456789") || value.isEmpty() || value.length() > 5)
                return fail ("--width needs a whole number of pixels, not \"" + value + "\"");
            else
                width = value.getIntValue();
        }
        else if (usage.isOption (argv[i]))
            return usage.unknownOption (argv[i]);
        else if (outPath.isNotEmpty())
            return usage.wrongArguments();
        else
            outPath = arg;
    }
    if (outPath.isEmpty())
        return usage.wrongArguments();
    if (width < LumbraRigAudioProcessorEditor::minWidth || width > LumbraRigAudioProcessorEditor::maxWidth)
        return fail ("the window is " + juce::String (LumbraRigAudioProcessorEditor::minWidth) + " to "
                     + juce::String (LumbraRigAudioProcessorEditor::maxWidth) + " pixels wide, not "
                     + juce::String (width));

    const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile (outPath);
    // Only PNG is written, so a path without .png is refused.
    if (! outFile.hasFileExtension ("png"))
        return fail ("the output file must end in .png: " + outFile.getFullPathName());

    StateReader::Result state;
    if (statePath.isNotEmpty())
    {
        const auto stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (statePath);
        state = StateReader::readFile (stateFile);
        if (state.xml == nullptr)
            return fail (stateFile.getFullPathName() + ": " + state.error);
    }

    // Needed before the processor and editor are made, because components and images need JUCE's
    // GUI support.
    juce::ScopedJuceInitialiser_GUI gui;

    auto processor = std::make_unique<LumbraRigAudioProcessor>();
    // The state is applied before prepareToPlay, so the models it names are loaded there at 48
    // kHz.
    if (state.xml != nullptr)
        processor->applyState (juce::ValueTree::fromXml (*state.xml));

    processor->setRateAndBufferSizeDetails (48000.0, 512);
    processor->prepareToPlay (48000.0, 512);
    // Each slot gets up to 30000 ms, i.e. 30 s. A slot still loading only prints a warning, and
    // the picture shows it as loading.
    for (auto* slot : { &processor->namA, &processor->namB, &processor->colorA, &processor->colorB })
        if (! slot->waitUntilIdle (30000))
            std::cerr << "zelk-snapshot: a model is still loading; its slot shows that\n";

    int exitCode = 0;
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        auto* rigEditor = dynamic_cast<LumbraRigAudioProcessorEditor*> (editor.get());
        if (rigEditor == nullptr)
            return fail ("the processor made no editor");

        // The height follows the design aspect ratio: a width equal to designWidth gives
        // designHeight, and other widths are scaled and rounded.
        rigEditor->setSize (width, juce::roundToInt (width * (double) LumbraRigAudioProcessorEditor::designHeight
                                                      / (double) LumbraRigAudioProcessorEditor::designWidth));
        rigEditor->timerCallback();

        // Captured at scale 1.0 with child components included, so the image is exactly width by
        // height pixels.
        const auto image = rigEditor->createComponentSnapshot (rigEditor->getLocalBounds(), true, 1.0f);
        // Tells the processor its editor is going before the editor is destroyed, so the processor
        // holds no pointer to a deleted editor.
        processor->editorBeingDeleted (rigEditor);
        editor.reset();

        // Deleted first because FileOutputStream appends to an existing file.
        outFile.deleteFile();
        juce::FileOutputStream out (outFile);
        juce::PNGImageFormat png;
        if (out.failedToOpen() || ! png.writeImageToStream (image, out))
            exitCode = fail ("cannot write " + outFile.getFullPathName());
        else
            std::cout << "wrote " << outFile.getFullPathName() << " (" << image.getWidth() << " x "
                      << image.getHeight() << ")\n";
    }

    // Runs after the editor is gone, so no component is still using the processor.
    processor->releaseResources();
    return exitCode;
}
