// zelk-host: runs the plug-in's main job outside a DAW. It loads the built
// ZELK.vst3 through JUCE's VST3 hosting, applies a state file, a preset, slot
// models and parameter values (in that order), waits for the models, and
// renders a WAV file through the plug-in.
//
//     zelk-host [--plugin BUNDLE] [--state FILE] [--preset NAME] [--model SLOT=PATH]...
//               [--set ID=VALUE]... [--block N] IN.wav OUT.wav
//
// IN.wav is mono or stereo; OUT.wav is 32-bit float with the plug-in's output
// channels (as many as IN.wav has), at the same rate and length.

#include "tools/ToolUsage.h"
#include "tools/ZelkHosting.h"

#include "plugin/processor/StateReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
#include <map>
#include <vector>

namespace
{
// Frames per processBlock call when --block is absent; the same value goes to loadPlugin and
// prepareToPlay as the largest block the plug-in will see.
constexpr int defaultBlock = 256;
// Upper bound for --block; parseBlock checks it only after a six-digit cap keeps the conversion in
// range.
constexpr int largestBlock = 65536;
// Wait for model loading, in milliseconds: 300000 ms, reported in the failure message as 300 s.
constexpr int modelLoadTimeoutMs = 300000;
// Progress is shown only for inputs longer than this many seconds at their own rate, e.g. more
// than 1,440,000 frames at 48 kHz.
constexpr double longFileSeconds = 30.0;

// The help text is built from largestBlock and defaultBlock, so it quotes the same limits the
// parser enforces.
zelk::tools::ToolUsage makeUsage()
{
    return { "zelk-host",
             "usage: zelk-host [--plugin BUNDLE] [--state FILE] [--preset NAME] [--model SLOT=PATH]...\n"
             "                 [--set ID=VALUE]... [--block N] IN.wav OUT.wav\n"
             "  --plugin BUNDLE   the ZELK.vst3 to load (default ~/.vst3/ZELK.vst3)\n"
             "  --state FILE      apply a saved state tree (XML)\n"
             "  --preset NAME     apply the preset NAME from the presets folder\n"
             "  --model SLOT=PATH load a model file into NAM_A, NAM_B, COLOR_A or COLOR_B\n"
             "  --set ID=VALUE    set a parameter, in its own range (e.g. main_out=-6)\n"
             "  --block N         process in blocks of N frames (1 to "
                 + std::to_string (largestBlock) + ", default " + std::to_string (defaultBlock) + ")\n" };
}

// Writes the message to stderr with the tool's prefix and returns exit status 1, so callers can
// write `return fail (...)`.
int fail (const juce::String& message)
{
    std::cerr << "zelk-host: " << message.toStdString() << "\n";
    return 1;
}

bool parseBlock (const juce::String& text, int& block)
{
    // Digits only and at most six of them, so the number stays far below int overflow before the
    // range test. For example, "070000" passes here but 70000 > 65536 fails below, and "0" fails
    // as below 1.
    if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 6)
        return false;
    block = text.getIntValue();
    return block >= 1 && block <= largestBlock;
}

bool splitPair (const juce::String& text, juce::String& key, juce::String& value)
{
    // Splits at the first '='. A missing '=' (-1) and an empty key ("=5" gives 0) are both
    // refused; the value may be empty or hold more '=', so "a=b=c" gives key "a" and value "b=c".
    const int equals = text.indexOfChar ('=');
    if (equals <= 0)
        return false;
    key = text.substring (0, equals);
    value = text.substring (equals + 1);
    return true;
}

/** The presets folder as the plug-in names it. */
juce::File presetsFolder()
{
    // When either location is unknown, or home is the filesystem root, an empty File is returned;
    // run() takes that as "no presets folder".
    const auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (appData == juce::File() || home == juce::File() || home.isRoot())
        return {};
    return appData.getChildFile ("Vornle").getChildFile ("ZELK").getChildFile ("Presets");
}

/** A state file's tree, through the plug-in's own state reader; null with the
    reason, after the file's name, when it is refused. */
std::unique_ptr<juce::XmlElement> readStateXml (const juce::File& file, juce::String& error)
{
    // The reader's result holds either a tree or an error text; the tree is moved out so the
    // caller owns it.
    auto state = StateReader::readFile (file);
    if (state.xml == nullptr)
        error = file.getFullPathName() + ": " + state.error;
    return std::move (state.xml);
}

// Filled by main, read by run. models and values keep command-line order with duplicates; since
// they are applied in order, the last entry for a slot or ID wins.
struct Options
{
    juce::File plugin;
    // Kept as typed; run resolves it against the working directory.
    juce::String stateFile;
    juce::String preset;
    // Slot key and an absolute model path, made absolute by main.
    std::vector<std::pair<juce::String, juce::String>> models;
    // Parameter ID and the trimmed number text; it is converted to float only when it is applied
    // to the state.
    std::vector<std::pair<juce::String, juce::String>> values;
    int block = defaultBlock;
    juce::File input, output;
};

// The checks are ordered from cheapest to costliest, so a bad input file, model path, state file
// or preset fails before the plug-in is loaded.
int run (const Options& options)
{
    // Everything that can be checked before the plug-in loads.
    if (! options.input.existsAsFile())
        return fail ("input file not found: " + options.input.getFullPathName());

    // The isAbsolutePath test rules out a relative path being resolved against some other
    // directory inside the existence check.
    for (const auto& [slot, path] : options.models)
        if (! juce::File::isAbsolutePath (path) || ! juce::File (path).existsAsFile())
            return fail ("model file not found for " + slot + ": " + path);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // Null when none of the registered basic formats can read the file.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (options.input));
    if (reader == nullptr)
        return fail ("cannot read audio file: " + options.input.getFullPathName());

    // The channel count decides the bus layout, the render buffer and the output file's channel
    // count.
    const int channels = (int) reader->numChannels;
    if (channels != 1 && channels != 2)
        return fail ("the input must be mono or stereo, not " + juce::String (channels) + " channels");

    const double sampleRate = reader->sampleRate;
    const auto length = (juce::int64) reader->lengthInSamples;

    juce::String error;
    std::unique_ptr<juce::XmlElement> stateXml, presetXml;

    if (options.stateFile.isNotEmpty())
    {
        // A relative --state path is resolved against the working directory, in the same way as
        // the other paths.
        stateXml = readStateXml (juce::File::getCurrentWorkingDirectory().getChildFile (options.stateFile), error);
        if (stateXml == nullptr)
            return fail (error);
    }

    if (options.preset.isNotEmpty())
    {
        const auto folder = presetsFolder();
        if (folder == juce::File())
            return fail ("there is no presets folder (no application-data folder)");
        // The preset name gets ".zelk" appended: --preset Clean reads Presets/Clean.zelk.
        presetXml = readStateXml (folder.getChildFile (options.preset + ".zelk"), error);
        if (presetXml == nullptr)
            return fail (error);
    }

    // The plug-in is loaded for the input's own rate, so the output needs no resampling; on
    // failure it returns null with the reason in error.
    auto plugin = zelk::hosting::loadPlugin (options.plugin, sampleRate, options.block, error);
    if (plugin == nullptr)
        return fail (error);

    // Without this query the model slots cannot be waited on or checked, so the tool refuses to go
    // on.
    auto* slots = zelk::hosting::getSlotStatusQuery (*plugin);
    if (slots == nullptr)
        return fail ("the plug-in does not report its model slots; is it ZELK? " + options.plugin.getFullPathName());

    // The input and output buses get the same layout, so the plug-in's output channel count
    // matches the writer's.
    const auto layout = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layout);
    buses.outputBuses.add (layout);
    if (! plugin->setBusesLayout (buses))
        return fail ("the plug-in refused the " + juce::String (channels == 1 ? "mono" : "stereo") + " layout");

    // Prepared first, so the models load for the file's rate and block size.
    plugin->setNonRealtime (true);
    // The block size is given as the largest block; the last block of the file may be shorter.
    plugin->prepareToPlay (sampleRate, options.block);

    // 1. state file, 2. preset: each is applied as a whole state.
    if (stateXml != nullptr)
        zelk::hosting::setStateTree (*plugin, *stateXml);

    // Applied after the state file, so the preset's values replace the state file's.
    if (presetXml != nullptr)
        zelk::hosting::setStateTree (*plugin, *presetXml);

    // 3. models, 4. parameter values: one change of the current state.
    if (! options.models.empty() || ! options.values.empty())
    {
        // Reads back the state after any state file or preset, so the model and parameter edits
        // change that state rather than replacing it.
        auto tree = zelk::hosting::getStateTree (*plugin);
        if (tree == nullptr)
            return fail ("the plug-in returned no readable state");

        for (const auto& [slot, path] : options.models)
        {
            // Removing an existing element keeps one element per slot, so a second --model for the
            // same slot replaces the first.
            if (auto* old = tree->getChildByName (slot))
                tree->removeChildElement (old, true);
            tree->createNewChildElement (slot)->setAttribute ("path", juce::File (path).getFullPathName());
        }

        for (const auto& [parameterId, value] : options.values)
        {
            // Only direct children with this id are searched; an element with a matching id but
            // another tag is refused as well.
            auto* parameter = tree->getChildByAttribute ("id", parameterId);
            if (parameter == nullptr || parameter->getTagName() != "PARAM")
                return fail ("unknown parameter ID: " + parameterId);
            // The text is converted here ("-6" becomes -6.0) and stored in the parameter's own
            // range, not normalised.
            parameter->setAttribute ("value", value.getFloatValue());
        }

        // One setStateTree call applies the models and the values together.
        zelk::hosting::setStateTree (*plugin, *tree);
    }

    // A result of 0 means the wait timed out with a slot still busy.
    if (slots->waitForIdleSlots (modelLoadTimeoutMs) == 0)
        return fail ("models still loading after " + juce::String (modelLoadTimeoutMs / 1000) + " s");

    bool modelsOk = true;
    // Slots that are neither failed nor missing pass, including empty ones. Every slot is checked
    // before exiting, so all failures are listed.
    for (const char* key : { "NAM_A", "NAM_B", "COLOR_A", "COLOR_B" })
    {
        // The buffer is zero-filled and its size is passed, so the query has a bound for the text
        // it writes.
        char message[1024] = {};
        const auto state = slots->getSlotState (key, message, (int32_t) sizeof (message));

        if (state == ZelkSlotStatusQuery::failed)
        {
            std::cerr << "zelk-host: " << key << ": model failed to load: " << message << "\n";
            modelsOk = false;
        }
        else if (state == ZelkSlotStatusQuery::missing)
        {
            std::cerr << "zelk-host: " << key << ": model file not found\n";
            modelsOk = false;
        }
    }

    if (! modelsOk)
        return 1;

    // The old file is deleted first because FileOutputStream appends to an existing file.
    options.output.deleteFile();
    auto stream = options.output.createOutputStream();
    if (stream == nullptr)
        return fail ("cannot write " + options.output.getFullPathName());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, 32, {}, 0));
    if (writer == nullptr)
        return fail ("cannot write a float WAV file at " + juce::String (sampleRate) + " Hz");
    stream.release(); // the writer owns it now

    // Allocated once at full block size; setSize below keeps that memory (avoidReallocating is
    // true) when the last block is shorter.
    juce::AudioBuffer<float> buffer (channels, options.block);
    juce::MidiBuffer midi;
    const bool showProgress = (double) length > longFileSeconds * sampleRate;
    int lastPercent = -1;

    // For example, 1000 frames with a block of 256 are rendered as blocks of 256, 256, 256 and 232
    // frames.
    for (juce::int64 position = 0; position < length; position += options.block)
    {
        const int count = (int) juce::jmin ((juce::int64) options.block, length - position);
        buffer.setSize (channels, count, false, false, true);
        // Both reader-channel flags are true, so a stereo file fills both buffer channels.
        reader->read (&buffer, 0, count, position, true, true);

        plugin->processBlock (buffer, midi);
        // Cleared after each block, so MIDI the plug-in may have written is not fed back into the
        // next block.
        midi.clear();

        if (! writer->writeFromAudioSampleBuffer (buffer, 0, count))
            return fail ("writing " + options.output.getFullPathName() + " failed");

        if (showProgress)
        {
            // Computed in 64-bit arithmetic, so long files do not overflow. Output is printed only
            // when the tens digit changes. In C++, -1/10 is 0, so nothing is printed before 10 %;
            // after 30 %, a value of 37 % prints nothing.
            const int percent = (int) (100 * (position + count) / length);
            if (percent / 10 != lastPercent / 10)
            {
                std::cerr << "\rrendering: " << percent << " %" << std::flush;
                lastPercent = percent;
            }
        }
    }

    // Ends the line that the carriage-return updates kept rewriting.
    if (showProgress)
        std::cerr << "\n";

    plugin->releaseResources();
    // Destroying the writer flushes the data and closes the stream it owns.
    writer.reset();
    return 0;
}
} // namespace

// Parses the command line into Options, resolving paths against the working directory. JUCE is
// started only after parsing succeeds.
int main (int argc, char** argv)
{
    const auto usage = makeUsage();
    Options options;
    options.plugin = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3/ZELK.vst3");
    std::vector<juce::String> paths;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (juce::CharPointer_UTF8 (argv[i]));
        // The next argument is read ahead before it is known whether this option takes a value; it
        // is used only if the option does.
        const bool hasValue = i + 1 < argc;
        const juce::String value = hasValue ? juce::String (juce::CharPointer_UTF8 (argv[i + 1])) : juce::String();

        // Help is answered when it is reached, ahead of any later argument; an earlier error still
        // returns first.
        if (usage.isHelp (argv[i]))
            return usage.help();

        if (arg == "--plugin" || arg == "--state" || arg == "--preset" || arg == "--model" || arg == "--set"
            || arg == "--block")
        {
            if (! hasValue)
                return fail (arg + " needs a value");
            // Skips the value just used.
            ++i;

            const auto cwd = juce::File::getCurrentWorkingDirectory();
            juce::String key, text;

            if (arg == "--plugin")
                options.plugin = cwd.getChildFile (value);
            else if (arg == "--state")
                options.stateFile = value;
            else if (arg == "--preset")
                options.preset = value;
            else if (arg == "--block")
            {
                if (! parseBlock (value, options.block))
                    return fail ("--block needs a whole number of frames from 1 to " + juce::String (largestBlock));
            }
            else if (! splitPair (value, key, text))
                return fail (arg + " needs the form " + (arg == "--model" ? "SLOT=PATH" : "ID=VALUE"));
            else if (arg == "--model")
            {
                if (! zelk::hosting::isSlotKey (key))
                    return fail ("unknown slot " + key.quoted() + " (NAM_A, NAM_B, COLOR_A or COLOR_B)");
                // The model path is made absolute now, so run's existence check does not depend on
                // anything else.
                options.models.emplace_back (key, cwd.getChildFile (text).getFullPathName());
            }
            else
            {
                // Only a character filter on the trimmed text: digits, signs, a point and an
                // exponent. Empty or all-space values are refused.
                if (! text.trim().containsOnly ("0123456789+-.eE") || text.trim().isEmpty())
                    return fail ("not a number for " + key + ": " + text.quoted());
                options.values.emplace_back (key, text.trim());
            }
            continue;
        }

        if (usage.isOption (argv[i]))
            return usage.unknownOption (argv[i]);

        // Anything that is not an option is taken as a path.
        paths.push_back (arg);
    }

    if (paths.size() != 2)
        return usage.wrongArguments();

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    options.input = cwd.getChildFile (paths[0]);
    options.output = cwd.getChildFile (paths[1]);

    // The initialiser keeps JUCE's message and GUI machinery alive for the whole run, which the
    // hosted plug-in needs.
    const juce::ScopedJuceInitialiser_GUI juce;
    return run (options);
}
