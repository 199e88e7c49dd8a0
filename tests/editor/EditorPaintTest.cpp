// What the editor paints beneath its controls: panels, logo, note read-out and
// cents meter, probed pixel by pixel in renders of the whole window.

#include "tests/editor/EditorProbe.h"

#include "plugin/editor/Palette.h"
#include "tests/editor/PixelProbe.h"

using rig_test::EditorRig;

namespace
{

// Renders the whole editor and probes pixels at design points, scaling them by hand when the
// window is not at its design size.
class EditorPaintTest : public EditorRig
{
protected:
    // The snapshot is taken at scale 1.0 of the resized editor, so one image pixel is one window
    // pixel: scale 1.5 gives a 1140 x 930 image.
    juce::Image render (float scale = 1.0f)
    {
        editor->setSize (juce::roundToInt (760 * scale), juce::roundToInt (620 * scale));
        return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    }

    // at() throws if the access map has no area of that name.
    juce::Rectangle<int> area (const std::string& name) const { return access->areas().at (name); }

    /** Whether some pixel of a design-space box is close to the colour. */
    static bool anyPixelNear (const juce::Image& image, juce::Rectangle<int> box, juce::Colour colour, int tolerance = 6)
    {
        // Scans row by row and stops at the first pixel within tolerance; an empty box returns
        // false. The box is in image pixels, which equal design units only at scale 1.
        for (int y = box.getY(); y < box.getBottom(); ++y)
            for (int x = box.getX(); x < box.getRight(); ++x)
                if (probe::near (image.getPixelAt (x, y), colour, tolerance))
                    return true;
        return false;
    }

    // Builds a tuner reading and hands it to the editor as if the tuner had produced it; frequency
    // defaults to 440 Hz.
    void show (int note, bool valid, bool inTune, float cents, float frequencyHz = 440.0f)
    {
        TunerSnapshot s;
        s.note = note;
        s.valid = valid;
        s.inTune = inTune;
        s.cents = cents;
        s.frequencyHz = frequencyHz;
        EditorProbe::showReading (*editor, s);
    }

    /** The needle's centre for a reading, in design units. */
    juce::Point<int> needleAt (float cents) const
    {
        const auto m = area ("centsMeterArea").toFloat();
        // The needle travels half the meter's width less 8 units each way, with cents limited to
        // ±50: for a meter 300 wide starting at x 26, the centre is 176 and -3.7 cents gives 176 -
        // 142 * 0.074 ≈ 165.5, floored to 165.
        const float px = m.getCentreX() + (m.getWidth() / 2 - 8) * juce::jlimit (-50.0f, 50.0f, cents) / 50.0f;
        return { (int) std::floor (px), (int) m.getCentreY() };
    }
};

TEST_F (EditorPaintTest, PanelsLogoAndVersionLineAtEveryScale)
{
    for (const float scale : { 1.0f, 1.5f, 0.8f })
    {
        SCOPED_TRACE (scale);
        const auto image = render (scale);
        // Unlike the layout snapshot test, design points are truncated rather than rounded.
        const auto at = [&] (int x, int y) { return image.getPixelAt ((int) (x * scale), (int) (y * scale)); };

        for (const auto* name : { "tunerArea", "ampAArea", "ampBArea", "springArea" })
        {
            const auto r = area (name);
            EXPECT_TRUE (probe::near (at (r.getX() + 15, r.getY() + 18), Palette::violetLight)) << name << ": accent bar";
            EXPECT_TRUE (probe::near (at (r.getX() + 4, r.getBottom() - 4), Palette::bgPanel)) << name << ": panel";
            // The one-unit border is checked only at scale 1, where a design column is exactly one
            // pixel.
            if (scale == 1.0f)
            {
                EXPECT_TRUE (probe::near (at (r.getRight() - 1, r.getCentreY()), Palette::outline)) << name << ": border";
            }
        }

        EXPECT_TRUE (probe::near (at (5, 300), Palette::bgWindow)) << "window background beside the panels";
    }

    const auto image = render();
    // The title text is looked for in a 60 x 24 box starting 25 units right of and 6 below the
    // panel's top-left corner.
    const auto title = [&] (const char* name) { const auto r = area (name); return juce::Rectangle<int> (r.getX() + 25, r.getY() + 6, 60, 24); };
    for (const auto* name : { "tunerArea", "ampAArea", "ampBArea", "springArea" })
        EXPECT_TRUE (anyPixelNear (image, title (name), Palette::titleText)) << name << ": title";

    const auto logo = LumbraRigAudioProcessorEditor::logoFont();
    // The logo is split by colour: "ZE" in violetLight and "LK" in accent, with the split at the
    // width of "ZE".
    const int w1 = juce::roundToInt (logo.getStringWidthFloat ("ZE"));
    EXPECT_TRUE (anyPixelNear (image, { 16, 6, w1, 34 }, Palette::violetLight)) << "\"ZE\"";
    // The box stops two pixels short of the split so that the edge of "L" is not counted.
    EXPECT_FALSE (anyPixelNear (image, { 16, 6, w1 - 2, 34 }, Palette::accent));
    EXPECT_TRUE (anyPixelNear (image, { 16 + w1 + 1, 6, 30, 34 }, Palette::accent)) << "\"LK\"";
    // A wide tolerance of 30, as the small dim text is mostly edge pixels.
    EXPECT_TRUE (anyPixelNear (image, { 16 + w1 + 40, 8, 100, 32 }, Palette::textDim, 30)) << "version line";
}

TEST_F (EditorPaintTest, NoteReadoutColours)
{
    // The note name is looked for in the left three fifths of the note area.
    const auto noteBox = [&]
    {
        const auto r = area ("noteArea");
        return r.withWidth (3 * r.getWidth() / 5);
    };

    show (69, true, true, 0.4f);
    auto image = render();
    EXPECT_TRUE (anyPixelNear (image, noteBox(), Palette::accent, 2)) << "in tune: the note is bright";
    EXPECT_FALSE (anyPixelNear (image, noteBox(), Palette::accentDim, 2));

    show (69, true, false, 12.0f);
    image = render();
    EXPECT_TRUE (anyPixelNear (image, noteBox(), Palette::accentDim, 2)) << "out of tune: the note is dim";
    EXPECT_FALSE (anyPixelNear (image, noteBox(), Palette::accent, 2));

    // No note: the dashes only, dim; nothing on the right.
    show (-1, false, false, 0.0f);
    image = render();
    const auto r = area ("noteArea");
    // The right two fifths; a tolerance of 40 means nothing even roughly in either colour may
    // appear there.
    const auto right = r.withLeft (r.getX() + 3 * r.getWidth() / 5);
    EXPECT_TRUE (anyPixelNear (image, noteBox(), Palette::accentDim, 2));
    EXPECT_FALSE (anyPixelNear (image, right, Palette::accent, 40));
    EXPECT_FALSE (anyPixelNear (image, right, Palette::textDim, 40));
}

TEST_F (EditorPaintTest, CentsMeterNeedle)
{
    const auto meter = area ("centsMeterArea");
    const juce::Point<int> centre { meter.getCentreX(), meter.getCentreY() };
    // The 1.5-unit tick centred on a pixel edge covers three quarters of this pixel.
    const auto tick = Palette::bgWell.interpolatedWith (Palette::textDim, 0.75f);

    struct Case
    {
        bool valid, inTune;
        float cents;
        juce::Colour needle;
    };
    // Positive cents out of tune draw the needle in accentSharp, zero or negative out of tune in
    // violetLight, and in tune in accent; 80 cents is limited to the same pixel as 50.
    const Case cases[] = {
        { true, false, 50.0f, Palette::accentSharp },   // at the right end
        { true, false, 80.0f, Palette::accentSharp },   // limited to the right end
        { true, false, -3.7f, Palette::violetLight },
        { true, false, -50.0f, Palette::violetLight },
        { true, false, 0.0f, Palette::violetLight },    // exactly 0 out of tune
        { true, true, 0.4f, Palette::accent },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.cents);
        show (69, c.valid, c.inTune, c.cents);
        const auto image = render();
        const auto at = needleAt (c.cents);
        EXPECT_TRUE (probe::near (image.getPixelAt (at.x, at.y), c.needle, 4));
        // The centre tick is checked only when the needle is more than 8 pixels away and cannot
        // cover it: -3.7 cents puts the needle 11 pixels left, while 0 and 0.4 skip the check.
        if (std::abs (at.x - centre.x) > 8)
        {
            EXPECT_TRUE (probe::near (image.getPixelAt (centre.x, centre.y), tick, 6)) << "centre tick";
        }
    }

    // In tune: a glow beside the needle.
    show (69, true, true, 0.0f);
    auto image = render();
    const auto glow = image.getPixelAt (needleAt (0.0f).x + 4, centre.y);
    // The expected glow is accent at alpha 0x47 laid over the well colour, read 4 pixels right of
    // the needle.
    EXPECT_TRUE (probe::near (glow, Palette::bgWell.overlaidWith (Palette::accent.withAlpha ((juce::uint8) 0x47)), 6));

    // A held reading and no reading place no needle: the well and the tick only.
    for (const int note : { 69, -1 })
    {
        // Both an invalid reading that still has note 69 and one with no note at all (-1) must
        // leave the 30-cent position, about x 261, showing the bare well.
        show (note, false, false, 30.0f);
        image = render();
        const auto at = needleAt (30.0f);
        EXPECT_TRUE (probe::near (image.getPixelAt (at.x, at.y), Palette::bgWell, 4)) << note;
        EXPECT_TRUE (probe::near (image.getPixelAt (centre.x, centre.y), tick, 6)) << note;
    }
}

} // namespace
