// Copying one amp path into the other: the ten parameter pairs, the two model
// slots, and the host gestures the copy opens.

#include "plugin/editor/AmpCopier.h"

#include "tests/editor/RigFixture.h"

#include <chrono>
#include <map>

using rig_test::GestureCounter;

namespace
{

// Fixture for the copy tests, with helpers that pick a pair's ends by direction, force every pair
// apart before a copy, and snapshot every parameter the copy must leave alone.
class AmpCopyTest : public rig_test::RigFixture
{
protected:
    // With aToB true, amp A's id is the source and amp B's the target; false swaps them, so one
    // loop tests both directions.
    const char* sourceId (const AmpCopier::ParameterPair& pair, bool aToB) const { return aToB ? pair.ampA : pair.ampB; }
    const char* targetId (const AmpCopier::ParameterPair& pair, bool aToB) const { return aToB ? pair.ampB : pair.ampA; }

    /** Gives every source parameter its own value, different from its counterpart's. */
    void makeAmpsDiffer (bool aToB)
    {
        // Pair i first gets 0.07 + 0.09 * i, so pair 0 gets 0.07 and pair 2 gets 0.25, giving
        // different pairs different values. The value a parameter keeps may be snapped to its
        // steps, so equality is checked only after the write.
        for (size_t i = 0; i < AmpCopier::ampParameterPairs.size(); ++i)
        {
            const auto& pair = AmpCopier::ampParameterPairs[i];
            auto& source = parameter (sourceId (pair, aToB));
            auto& target = parameter (targetId (pair, aToB));
            source.setValueNotifyingHost (0.07f + 0.09f * (float) i);
            // When the snapped value still equals the target, the source goes to the end of the
            // range away from the target: a target at 0.2 sends it to 1.0, a target at 0.6 to 0.0.
            if (source.getValue() == target.getValue())
                source.setValueNotifyingHost (target.getValue() < 0.5f ? 1.0f : 0.0f);
            ASSERT_NE (source.getValue(), target.getValue()) << sourceId (pair, aToB);
        }
    }

    // Normalised values, keyed by id, of every parameter that is in no pair. The cast assumes
    // every parameter of the processor has an id.
    std::map<juce::String, float> valuesOutsideThePairs() const
    {
        std::map<juce::String, float> values;
        for (auto* p : processor->getParameters())
        {
            const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->paramID;
            const bool inPair = std::any_of (AmpCopier::ampParameterPairs.begin(), AmpCopier::ampParameterPairs.end(),
                                             [&] (const auto& pair) { return id == pair.ampA || id == pair.ampB; });
            if (! inPair)
                values[id] = p->getValue();
        }
        return values;
    }
};

// The two directions run on one processor, so the second makeAmpsDiffer pulls apart the amps that
// the first copy had made equal.
TEST_F (AmpCopyTest, EveryPairFollowsInEitherDirectionWithOneGestureEach)
{
    for (const bool aToB : { true, false })
    {
        SCOPED_TRACE (aToB ? "Copy A" : "Copy B");
        makeAmpsDiffer (aToB);
        const auto others = valuesOutsideThePairs();

        // Made after makeAmpsDiffer, so only the copy's gestures are expected in its lists.
        GestureCounter counter (*processor);
        AmpCopier::copyAmp (*processor, aToB);

        juce::StringArray expectedIds;
        for (const auto& pair : AmpCopier::ampParameterPairs)
        {
            EXPECT_EQ (parameter (targetId (pair, aToB)).getValue(), parameter (sourceId (pair, aToB)).getValue())
                << targetId (pair, aToB);
            expectedIds.add (targetId (pair, aToB));
        }
        EXPECT_EQ (counter.begun, expectedIds) << "one gesture per changed target, in table order";
        EXPECT_EQ (counter.ended, expectedIds);
        EXPECT_EQ (valuesOutsideThePairs(), others) << "the tuner, spring and output stay as they were";
    }
}

// After one copy the amps are equal, so further copies in either direction must write nothing. A
// single changed pair must then bring exactly one gesture, on that pair's target.
TEST_F (AmpCopyTest, OnlyPairsThatDifferAreWritten)
{
    makeAmpsDiffer (true);
    AmpCopier::copyAmp (*processor, true);

    // Equal amps: no gesture and no change, in either direction.
    {
        GestureCounter counter (*processor);
        AmpCopier::copyAmp (*processor, false);
        AmpCopier::copyAmp (*processor, true);
        EXPECT_TRUE (counter.begun.isEmpty()) << counter.begun.joinIntoString (", ");
        EXPECT_TRUE (counter.changed.isEmpty()) << counter.changed.joinIntoString (", ");
    }

    // One pair apart: one gesture, on that pair's target.
    parameter ("nampanb").setValueNotifyingHost (0.9f);
    // Made after nampanb was moved, so only the copy's own gesture is expected.
    GestureCounter counter (*processor);
    AmpCopier::copyAmp (*processor, true);
    EXPECT_EQ (counter.begun, juce::StringArray ("nampanb"));
    EXPECT_EQ (counter.ended, juce::StringArray ("nampanb"));
    EXPECT_EQ (parameter ("nampanb").getValue(), parameter ("nampana").getValue());
}

// Amp A's main and Color models go to amp B, and B's main slot loses its own model. Slot loads
// finish asynchronously, so each target is waited on before its path is read.
TEST_F (AmpCopyTest, SlotModelsFollowWhenTheSourceFileExists)
{
    const auto amp = writeLinear ("amp.nam", 0.5f);
    const auto color = writeLinear ("color.nam", 0.25f);
    const auto other = writeLinear ("other.nam", 2.0f);

    load (processor->namA, amp);
    load (processor->colorA, color);
    load (processor->namB, other);

    AmpCopier::copyAmp (*processor, true);
    // ASSERT, so that the path checks never read a slot whose load is still running.
    ASSERT_TRUE (processor->namB.waitUntilIdle (rig_test::idleTimeoutMs));
    ASSERT_TRUE (processor->colorB.waitUntilIdle (rig_test::idleTimeoutMs));

    EXPECT_EQ (processor->namB.getCurrentPath(), amp);
    EXPECT_EQ (processor->colorB.getCurrentPath(), color);
    EXPECT_TRUE (processor->namB.modelLoaded.load());
    EXPECT_TRUE (processor->colorB.modelLoaded.load());
    EXPECT_EQ (processor->colorB.getLastError(), "");
}

// Amp B's main slot names a deleted file and its Color slot is empty, so copying B into A must
// leave both of A's models as they were while the parameters still follow.
TEST_F (AmpCopyTest, TargetKeepsItsModelWhenTheSourceHasNoneOrItsFileIsGone)
{
    const auto gone = writeLinear ("gone.nam", 0.5f);
    const auto keptAmp = writeLinear ("kept-amp.nam", 0.75f);
    const auto keptColor = writeLinear ("kept-color.nam", 1.5f);

    load (processor->namB, gone); // amp B's main slot names a file that then goes
    std::filesystem::remove (gone.toStdString());
    // amp B's Color slot was never given a model

    // The window shows amp B's label, and so the slot looks at its file again:
    // within a second or two it knows the file is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    // Polls every 20 ms until the slot reports the file missing or ten seconds pass; the ASSERT
    // below catches a time-out.
    while (! processor->namB.isFileMissing() && std::chrono::steady_clock::now() < deadline)
        juce::Thread::sleep (20);
    ASSERT_EQ (processor->namB.getDisplayName(), "gone  (missing)");

    load (processor->namA, keptAmp);
    load (processor->colorA, keptColor);
    // Source on and target off, so that a copied switch shows as a change of namona.
    parameter ("namonb").setValueNotifyingHost (1.0f);
    parameter ("namona").setValueNotifyingHost (0.0f);

    AmpCopier::copyAmp (*processor, false); // "Copy B": amp B into amp A
    ASSERT_TRUE (processor->namA.waitUntilIdle (rig_test::idleTimeoutMs));
    ASSERT_TRUE (processor->colorA.waitUntilIdle (rig_test::idleTimeoutMs));

    EXPECT_EQ (processor->namA.getCurrentPath(), keptAmp);
    EXPECT_EQ (processor->colorA.getCurrentPath(), keptColor);
    EXPECT_TRUE (processor->namA.modelLoaded.load());
    EXPECT_GT (parameter ("namona").getValue(), 0.5f) << "the switches are copied all the same";
}

} // namespace
