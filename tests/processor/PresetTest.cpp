// Preset files. Each test gets a home folder of its own, so the presets folder
// (application data + Vornle/ZELK/Presets) is resolved by the system exactly as
// for a user, inside the test's folder.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/processor/ParameterLayout.h"
#include "plugin/processor/StateReader.h"
#include "tests/fuzz/StateFuzzInput.h"
#include "tests/support/ScopedHome.h"
#include "tests/support/StateText.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace id = zelk::params::id;
using zelk_test::ProcessorFixture;

namespace
{
// Each test gets its own home folder inside the fixture's directory, and folder is where the
// presets are expected to be found under that home's .config.
class PresetTest : public ProcessorFixture
{
protected:
    // The base SetUp runs first because it provides dir. ScopedHome is created only after the home
    // directory exists.
    void SetUp() override
    {
        ProcessorFixture::SetUp();
        home = juce::File (juce::String ((dir / "home").string()));
        ASSERT_TRUE (home.createDirectory().wasOk());
        scopedHome.emplace (home.getFullPathName().toStdString());
        folder = home.getChildFile (".config/Vornle/ZELK/Presets");
    }

    // The home is released before the base fixture tears down, the reverse of SetUp.
    void TearDown() override
    {
        scopedHome.reset();
        ProcessorFixture::TearDown();
    }

    // Overwrites HOME directly, which bypasses the ScopedHome; the fixture still resets that
    // ScopedHome in TearDown.
    static void setHome (const juce::String& path) { setenv ("HOME", path.toRawUTF8(), 1); }

    // Creates the folder first, because files are written before any save has made it. A failed
    // ASSERT here returns only from this helper, not from the test.
    void writePreset (const juce::String& fileName, const juce::String& content) const
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (folder.getChildFile (fileName).replaceWithText (content));
    }

    // Held in an optional so it can be built in SetUp, once the home exists, and released early in
    // TearDown.
    std::optional<zelk_test::ScopedHome> scopedHome;
    juce::File home;
    juce::File folder;
};
} // namespace

TEST_F (PresetTest, PresetsFolderIsInsideTheApplicationDataFolder)
{
    EXPECT_EQ (LumbraRigAudioProcessor::getPresetsFolder(), folder);
    EXPECT_FALSE (folder.exists()) << "asking for the folder creates nothing";
    EXPECT_TRUE (processor->getPresetNames().isEmpty());
}

TEST_F (PresetTest, SavedPresetIsListedAndLoadsBackTheState)
{
    set (id::output, -7.5f);
    set (id::ampBOn, 1.0f);
    processor->setEditorWidth (1000);

    ASSERT_TRUE (processor->savePreset ("My Tone"));
    const auto file = folder.getChildFile ("My Tone.zelk");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (processor->getPresetNames(), juce::StringArray { "My Tone" });

    // JUCE's default XML text: declaration, indented elements, CRLF line ends.
    const auto text = file.loadFileAsString();
    // These checks fix JUCE's default output: the XML declaration, a blank line, two-space
    // indents, and CRLF with no bare LF anywhere.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PARAMETERS ")) << text;
    EXPECT_TRUE (text.contains ("\r\n  <PARAM id=\"main_out\" value=\"-7.5\"/>\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    set (id::output, 0.0f);
    set (id::ampBOn, 0.0f);
    processor->setEditorWidth (700);
    ASSERT_TRUE (processor->loadPreset ("My Tone"));
    EXPECT_EQ (value (id::output), -7.5f);
    EXPECT_EQ (value (id::ampBOn), 1.0f);
    EXPECT_EQ (processor->getEditorWidth(), 1000);
    // Each successful load raises stateRevision by one from 0. Saving does not change it.
    EXPECT_EQ (processor->stateRevision.load(), 1);

    // Saving the same name again replaces the file.
    set (id::output, 2.0f);
    ASSERT_TRUE (processor->savePreset ("My Tone"));
    set (id::output, 0.0f);
    ASSERT_TRUE (processor->loadPreset ("My Tone"));
    EXPECT_EQ (value (id::output), 2.0f);
    EXPECT_EQ (processor->getPresetNames().size(), 1);
}

TEST_F (PresetTest, IllegalCharactersAreDroppedFromTheFileName)
{
    ASSERT_TRUE (processor->savePreset ("  Lead: A/B \"hot\"?  "));
    // Colons, slashes, quotes and the question mark are dropped and the ends are trimmed, while
    // the inner single spaces stay.
    EXPECT_EQ (processor->getPresetNames(), juce::StringArray { "Lead AB hot" });
    EXPECT_TRUE (processor->loadPreset ("Lead AB hot"));
    // loadPreset does not clean the name, so the raw name finds no file.
    EXPECT_FALSE (processor->loadPreset ("Lead: A/B \"hot\"?"));
}

TEST_F (PresetTest, NamesWithNothingLegalWriteNothing)
{
    // Each name is empty once illegal characters are dropped and it is trimmed. The save then
    // fails before the folder is created.
    for (const auto* name : { "", "   ", ":/\\?*", " <|> " })
    {
        EXPECT_FALSE (processor->savePreset (name)) << name;
        EXPECT_FALSE (folder.exists()) << name;
    }
}

TEST_F (PresetTest, ListIsSortedIgnoringCaseAndHoldsOnlyPresetFiles)
{
    for (const auto* name : { "gamma", "alpha", "Beta" })
        ASSERT_TRUE (processor->savePreset (name));

    ASSERT_TRUE (folder.getChildFile ("notes.txt").replaceWithText ("not a preset"));
    ASSERT_TRUE (folder.getChildFile ("Old").createDirectory().wasOk());
    ASSERT_TRUE (folder.getChildFile ("Old/inner.zelk").replaceWithText ("<PARAMETERS/>"));
    ASSERT_TRUE (folder.getChildFile ("Folder.zelk").createDirectory().wasOk());

    // Sorting ignores case, so "Beta" falls between "alpha" and "gamma". Non-.zelk files, files in
    // subfolders and a folder named like a preset are all left out.
    EXPECT_EQ (processor->getPresetNames(), (juce::StringArray { "alpha", "Beta", "gamma" }));
    EXPECT_FALSE (processor->loadPreset ("Folder")) << "a folder named like a preset is no preset";
}

TEST_F (PresetTest, EveryListedNameLoadsAndOnlyThoseAreListed)
{
    // Files the wildcard matches but whose name does not lead back to them: an
    // upper-case extension (on a file system that tells the cases apart) and a
    // hidden file with no name before the extension.
    const juce::String state = "<PARAMETERS><PARAM id=\"main_out\" value=\"-5\"/></PARAMETERS>";
    for (const auto* fileName : { "Lead.ZELK", ".zelk", "Clean.zelk", ".hidden.zelk", "Odd.Zelk" })
        writePreset (fileName, state);

    // Whether the file system tells cases apart is found by probing: if "Lead.zelk" resolves, the
    // "Lead.ZELK" file was found under it.
    const bool caseSensitive = ! folder.getChildFile ("Lead.zelk").existsAsFile();
    juce::StringArray expected { ".hidden", "Clean" };
    if (! caseSensitive)
        expected.addArray ({ "Lead", "Odd" });
    // A case-insensitive sort, matching the order of getPresetNames.
    expected.sort (true);

    const auto names = processor->getPresetNames();
    EXPECT_EQ (names, expected);
    for (const auto& name : names)
    {
        set (id::output, 4.0f);
        EXPECT_TRUE (processor->loadPreset (name)) << name;
        EXPECT_EQ (value (id::output), -5.0f) << name;
    }

    EXPECT_FALSE (processor->loadPreset ("")) << "the hidden \".zelk\" has no name to load by";
    if (caseSensitive)
    {
        EXPECT_FALSE (processor->loadPreset ("Lead")) << "not listed, so not loaded";
    }
}

TEST_F (PresetTest, FilesThatAreNoStateAreRefusedAndChangeNothing)
{
    writePreset ("Other.zelk", "<?xml version=\"1.0\"?>\r\n<SETTINGS><PARAM id=\"main_out\" value=\"-6\"/></SETTINGS>\r\n");
    writePreset ("Broken.zelk", "<PARAMETERS><PARAM id=\"main_out\" value=");
    writePreset ("Lower.zelk", "<parameters><PARAM id=\"main_out\" value=\"-3\"/></parameters>");
    set (id::output, 4.0f);

    // "../Presets/Other" points back at the existing Other.zelk, yet it is still refused, like the
    // wrong root, the cut-off file and the absent file.
    for (const auto* name : { "Other", "Broken", "Missing", "../Presets/Other" })
    {
        EXPECT_FALSE (processor->loadPreset (name)) << name;
        EXPECT_EQ (value (id::output), 4.0f) << name;
        EXPECT_EQ (processor->stateRevision.load(), 0) << name;
    }

    EXPECT_TRUE (processor->loadPreset ("Lower")) << "the root's letter case does not matter";
    EXPECT_EQ (value (id::output), -3.0f);
    EXPECT_EQ (processor->stateRevision.load(), 1);
}

TEST_F (PresetTest, DeepDeclaredOrNonRegularPresetsAreRefusedAtOnceAndChangeNothing)
{
    // These cover an extremely deep file, one level past StateReader::maxDepth, a DOCTYPE with an
    // entity, and a named pipe that would block a plain read. A file at exactly maxDepth must
    // still load.
    writePreset ("Deep.zelk", zelk_test::nestedState (200000));
    writePreset ("Too Deep.zelk", zelk_test::nestedState (StateReader::maxDepth + 1));
    writePreset ("Declared.zelk", "<?xml version=\"1.0\"?>\r\n<!DOCTYPE PARAMETERS [<!ENTITY e \"<a><a/></a>\">]>\r\n"
                                  "<PARAMETERS>&e;<PARAM id=\"main_out\" value=\"-6\"/></PARAMETERS>\r\n");
    const auto pipe = folder.getChildFile ("Pipe.zelk");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    writePreset ("Deepest allowed.zelk", zelk_test::nestedState (StateReader::maxDepth));
    set (id::output, 4.0f);

    for (const auto* name : { "Deep", "Too Deep", "Declared", "Pipe" })
    {
        // Loading runs on another thread with a two-second limit, so a hang shows up as a failure
        // instead of stalling the suite.
        auto loading = std::async (std::launch::async, [&] { return processor->loadPreset (name); });
        if (loading.wait_for (std::chrono::seconds (2)) != std::future_status::ready)
        {
            ADD_FAILURE() << name << " still loading after 2 s";
            // A load blocked on the pipe gets its end once a writer comes and goes.
            close (open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK));
        }
        // Without unblocking the pipe above, get() would wait for a loader still blocked on it.
        EXPECT_FALSE (loading.get()) << name;
        EXPECT_EQ (value (id::output), 4.0f) << name;
        EXPECT_EQ (processor->stateRevision.load(), 0) << name;
    }

    EXPECT_TRUE (processor->loadPreset ("Deepest allowed"));
    EXPECT_EQ (value (id::output), -6.0f);
    EXPECT_EQ (processor->stateRevision.load(), 1);
}

TEST_F (PresetTest, HarmfulPresetsAreRefusedWithoutAnExceptionOrLoadAndSaveBackAsThemselves)
{
    set (id::output, 4.0f);
    // Counts only the accepted states, since a refused one must leave stateRevision unchanged.
    int revision = 0;

    for (const auto& harmful : zelk_fuzz::harmfulStates())
    {
        writePreset (juce::String (harmful.name) + ".zelk", juce::String::fromUTF8 (harmful.text.data(), static_cast<int> (harmful.text.size())));

        // Starts at the expected result, so a throw is reported only once, by EXPECT_NO_THROW.
        bool loaded = ! harmful.refused;
        EXPECT_NO_THROW (loaded = processor->loadPreset (harmful.name)) << harmful.name;
        EXPECT_EQ (loaded, ! harmful.refused) << harmful.name;
        EXPECT_EQ (processor->stateRevision.load(), harmful.refused ? revision : ++revision) << harmful.name;
        if (harmful.refused)
        {
            EXPECT_EQ (value (id::output), 4.0f) << harmful.name;
            continue;
        }

        // Saved, loaded into a fresh processor and saved again: the same file.
        ASSERT_TRUE (processor->savePreset ("Saved"));
        // Built under the same home, so it sees the same presets folder.
        LumbraRigAudioProcessor fresh;
        EXPECT_TRUE (fresh.loadPreset ("Saved")) << harmful.name;
        ASSERT_TRUE (fresh.savePreset ("Saved again"));
        EXPECT_EQ (folder.getChildFile ("Saved again.zelk").loadFileAsString(), folder.getChildFile ("Saved.zelk").loadFileAsString())
            << harmful.name;
        // Sets output back to 4 so the next refused state can be checked to leave it unchanged.
        set (id::output, 4.0f);
    }
}

TEST_F (PresetTest, UnwritableFolderFailsTheSave)
{
    // A file where the "ZELK" folder should be: the presets folder cannot be made.
    ASSERT_TRUE (home.getChildFile (".config/Vornle").createDirectory().wasOk());
    // A plain file sits where the ZELK directory belongs, so the presets folder cannot be created
    // beneath it.
    ASSERT_TRUE (home.getChildFile (".config/Vornle/ZELK").replaceWithText ("in the way"));

    EXPECT_FALSE (processor->savePreset ("Anything"));
    EXPECT_TRUE (processor->getPresetNames().isEmpty());
}

TEST_F (PresetTest, WithoutAnApplicationDataFolderThereAreNoPresets)
{
    // With HOME empty, getPresetsFolder gives an empty File. Saving, listing and loading then all
    // fail without writing at the file-system root.
    setHome ({});
    const juce::File rootConfig ("/.config/Vornle");
    const bool existedBefore = rootConfig.exists();

    EXPECT_EQ (LumbraRigAudioProcessor::getPresetsFolder(), juce::File());
    EXPECT_FALSE (processor->savePreset ("Anything"));
    EXPECT_TRUE (processor->getPresetNames().isEmpty());
    EXPECT_FALSE (processor->loadPreset ("Anything"));
    EXPECT_EQ (rootConfig.exists(), existedBefore) << "nothing is written at the file-system root";
    EXPECT_FALSE (juce::File ("/Vornle").exists());
}
