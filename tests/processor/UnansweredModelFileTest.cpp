// A model file that never answers: a FIFO that nobody writes to, named as a
// slot's model file and read through the engine. The engine refuses it at
// once as input it cannot read. And where the file system does block the read
// (a share that stopped answering), a slot or processor that goes away does not
// wait for it: its destructor returns at once.

#include "tests/processor/ProcessorFixture.h"

#include "plugin/stages/ModelBuild.h"
#include "tests/support/FifoModelFile.h"

#include <chrono>
#include <optional>

using zelk_test::ProcessorFixture;

namespace
{
using Clock = std::chrono::steady_clock;

class UnansweredModelFileTest : public ProcessorFixture
{
protected:
    void beforeProcessor() override
    {
        fifo.emplace (dir / "stuck.nam", [] { return ModelBuild::countRunning(); });
        ASSERT_TRUE (fifo->made);
    }

    juce::String fifoPath() const { return juce::String (fifo->path.string()); }

    std::optional<zelk_test::FifoModelFile> fifo;
};
} // namespace

TEST_F (UnansweredModelFileTest, AFifoInASlotIsAFailedLoadAndTheSlotIsDestroyedAtOnce)
{
    auto slot = std::make_unique<NamStage>();
    slot->stateKey = "NAM_A";
    slot->prepare (48000.0, 256);

    slot->requestLoad (fifoPath());
    EXPECT_TRUE (slot->waitUntilIdle (2000));
    EXPECT_EQ (slot->getLastError(), juce::String (zelk_test::unreadableInputMessage (dir)));
    EXPECT_EQ (slot->getDisplayName(), "stuck  (load failed)");

    EXPECT_LT (fifo->destroy (slot), std::chrono::milliseconds (500));
    EXPECT_EQ (ModelBuild::countRunning(), 0);
}

TEST_F (UnansweredModelFileTest, AProcessorWithAFifoInEverySlotIsDestroyedAtOnce)
{
    processor->prepareToPlay (48000.0, 256);
    NamStage* const slots[] = { &processor->namA, &processor->namB, &processor->colorA, &processor->colorB };
    for (auto* slot : slots)
        slot->requestLoad (fifoPath());

    const juce::String refused (zelk_test::unreadableInputMessage (dir));
    const auto deadline = Clock::now() + std::chrono::seconds (2);
    for (auto* slot : slots)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now());
        EXPECT_TRUE (slot->waitUntilIdle (static_cast<int> (left.count()))) << slot->stateKey;
        EXPECT_EQ (slot->getLastError(), refused) << slot->stateKey;
    }

    EXPECT_LT (fifo->destroy (processor), std::chrono::milliseconds (500));
    EXPECT_EQ (ModelBuild::countRunning(), 0);
}
