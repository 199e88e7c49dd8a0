/*
 * Checks how SlotLabel turns a slot's state into label text and colour. A table of cases drives
 * the text function directly. A live NamStage is then loaded from a model file written to disk,
 * and the file is deleted afterwards. The live test reads the label only after the load finishes,
 * and it polls for the missing mark because the slot notices the deletion on its own.
 */
#include <gtest/gtest.h>

#include "plugin/editor/Palette.h"
#include "plugin/editor/SlotLabel.h"
#include "plugin/stages/NamStage.h"

#include <filesystem>
#include <fstream>

namespace
{

// One table row: the five inputs passed to SlotLabel::text in order, and the label it must return.
struct LabelCase
{
    bool loading;
    const char* displayName;
    bool modelLoaded;
    double modelRate;
    double hostRate;
    const char* expected;
};

TEST (SlotLabel, TextAndRateWarning)
{
    // The warning appends the model's rate in kHz with one decimal, so 44100 gives "  (44.1k!)"
    // and 47998.9 gives "48.0k". It appears only for a loaded model with two known rates more than
    // 1 Hz apart, so 48001 against 48000 stays silent.
    const LabelCase cases[] = {
        { false, "clean.nam", true, 48000.0, 48000.0, "clean.nam" },
        { true, "clean.nam", false, -1.0, 48000.0, "loading..." },
        { false, "clean.nam  (missing)", false, -1.0, 48000.0, "clean.nam  (missing)" },
        { false, "clean.nam  (load failed)", false, -1.0, 48000.0, "clean.nam  (load failed)" },
        { false, "No amp loaded", false, 44100.0, 48000.0, "No amp loaded" },
        { false, "clean.nam", true, 44100.0, 48000.0, "clean.nam  (44.1k!)" },
        { false, "clean.nam", true, 96000.0, 44100.0, "clean.nam  (96.0k!)" },
        // A slot loading its next model still warns about the one that plays.
        { true, "clean.nam", true, 44100.0, 48000.0, "loading...  (44.1k!)" },
        // The threshold: more than 1 Hz apart.
        { false, "clean.nam", true, 48000.5, 48000.0, "clean.nam" },
        { false, "clean.nam", true, 48001.0, 48000.0, "clean.nam" },
        { false, "clean.nam", true, 47998.9, 48000.0, "clean.nam  (48.0k!)" },
        // Unknown rates never warn.
        { false, "clean.nam", true, -1.0, 48000.0, "clean.nam" },
        { false, "clean.nam", true, 44100.0, 0.0, "clean.nam" },
        { false, "clean.nam", true, std::nan (""), 48000.0, "clean.nam" },
    };

    // The streamed values name the failing row, since the expected strings repeat across rows.
    for (const auto& c : cases)
        EXPECT_EQ (SlotLabel::text (c.loading, c.displayName, c.modelLoaded, c.modelRate, c.hostRate),
                   juce::String (c.expected))
            << c.displayName << " model " << c.modelRate << " host " << c.hostRate;
}

TEST (SlotLabel, ColourFollowsTheSwitch)
{
    EXPECT_EQ (SlotLabel::colour (true), Palette::accentText);
    EXPECT_EQ (SlotLabel::colour (false), Palette::textDim);
}

TEST (SlotLabel, ReadsALiveSlot)
{
    const auto dir = std::filesystem::path (ZELK_TEST_TMP_DIR) / "SlotLabel";
    std::filesystem::create_directories (dir);
    const auto model = dir / "tone.nam";
    // A one-weight Linear model whose 44100 sample rate differs from the 48000 host rate, so the
    // warning shows.
    std::ofstream (model) << R"({"version":"0.5.4","architecture":"Linear",)"
                          << R"("config":{"receptive_field":1,"bias":false},"weights":[0.5],"sample_rate":44100})";

    NamStage slot;
    EXPECT_EQ (SlotLabel::text (slot, 48000.0), "No amp loaded");

    slot.requestLoad (juce::String (model.string()));
    // Loading runs off this thread, so the label is read only once the slot is idle and reports a
    // model.
    ASSERT_TRUE (slot.waitUntilIdle (30000));
    ASSERT_TRUE (slot.modelLoaded.load());
    // The label shows the file name without its .nam extension, and a matching host rate removes
    // the warning.
    EXPECT_EQ (SlotLabel::text (slot, 48000.0), "tone  (44.1k!)");
    EXPECT_EQ (SlotLabel::text (slot, 44100.0), "tone");

    // The file goes away: the label says so (once the slot has looked, about a
    // second after the label first asks), and still warns about the model that plays.
    std::filesystem::remove (model);
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // Polls every 20 ms for up to five seconds, then checks once more so that a timeout reports
    // the actual text.
    while (SlotLabel::text (slot, 48000.0) != "tone  (missing)  (44.1k!)" && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (20);
    EXPECT_EQ (SlotLabel::text (slot, 48000.0), "tone  (missing)  (44.1k!)");
}

} // namespace
