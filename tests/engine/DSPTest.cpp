/*
 * Tests the nam::DSP base class and nam::Buffer through small subclasses that record what the base
 * code asks of them. The DSP tests cover constructor checks, what reset records, and how warm_up
 * splits its sample count into whole blocks of the max buffer size. They also cover the global
 * warm-up-on-reset default and its nested scopes, how the base process copies or zeroes channels,
 * and the loudness and level accessors. ProbeBuffer drives update_buffers and advance_input_buffer
 * by hand, so the Buffer tests can check when the input history rewinds, when it grows and which
 * sizes it refuses.
 */
#include "engine/Buffer.h"
#include "engine/DSP.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace
{

// Counts process calls and their sizes; its warm-up length is settable.
class CountingModel : public nam::DSP
{
public:
    CountingModel (int in, int out, int warmUp) : nam::DSP (in, out, -1.0), warmUpCount (warmUp) {}
    int warm_up_sample_count() override { return warmUpCount; }
    void process (float** in, float** out, int n) override
    {
        frames.push_back (n);
        // Forwards to the base process so output still gets written; frames keeps each block size
        // in call order for the warm-up tests.
        nam::DSP::process (in, out, n);
    }
    int warmUpCount;
    std::vector<int> frames;
};

TEST (DSPTest, ChannelCountsMustBePositive)
{
    // Each pair has at least one count that is zero or negative, so either side alone must make
    // the constructor throw.
    for (auto [in, out] : std::vector<std::pair<int, int>> { { 0, 1 }, { 1, -2 }, { -1, 0 } })
    {
        try
        {
            nam::DSP dsp (in, out, 48000.0);
            // Reached only when the constructor did not throw; the pair goes into the failure
            // message.
            FAIL() << in << "," << out;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "Channel counts must be positive");
        }
    }
    nam::DSP ok (1, 1, -1.0);
    EXPECT_EQ (ok.get_expected_sample_rate(), -1.0);
}

TEST (DSPTest, ResetRecordsRateAndSize)
{
    nam::DSP dsp (1, 1, -1.0);
    EXPECT_EQ (dsp.get_sample_rate(), -1.0);
    EXPECT_FALSE (dsp.get_has_sample_rate());
    EXPECT_EQ (dsp.get_max_buffer_size(), 0);
    // Before reset the rate reads -1.0 with no rate flag and a max buffer size of 0.
    dsp.reset (44100.0, 512);
    EXPECT_EQ (dsp.get_sample_rate(), 44100.0);
    EXPECT_TRUE (dsp.get_has_sample_rate());
    EXPECT_EQ (dsp.get_max_buffer_size(), 512);
}

TEST (DSPTest, WarmUpRunsWholeChunksAndDefaultsTheSize)
{
    // With no max buffer size set, warm_up uses 4096: 5000 frames need ceil(5000/4096) = 2 calls,
    // both full blocks, so 8192 frames run rather than a short last block.
    CountingModel m (1, 1, 5000);
    m.warm_up();
    EXPECT_EQ (m.get_max_buffer_size(), 4096);
    EXPECT_EQ (m.frames, (std::vector<int> { 4096, 4096 }));

    // A zero count makes no process calls but still sets the 4096 default size.
    CountingModel none (1, 1, 0);
    none.warm_up();
    EXPECT_EQ (none.get_max_buffer_size(), 4096);
    EXPECT_TRUE (none.frames.empty());
}

// Counts process calls without doing any work, for warm-ups of billions of frames.
class CallCounter : public nam::DSP
{
public:
    explicit CallCounter (int warmUp) : nam::DSP (1, 1, -1.0), warmUpCount (warmUp) {}
    int warm_up_sample_count() override { return warmUpCount; }
    // Doing no work keeps warm-ups near INT_MAX frames cheap; the totals are long long because
    // INT_MAX in blocks of 4096 means 524288 calls, or 2^31 frames, one past INT_MAX.
    void process (float**, float**, int n) override
    {
        ++calls;
        frames += n;
    }
    int warmUpCount;
    long long calls = 0;
    long long frames = 0;
};

TEST (DSPTest, WarmUpMakesCeilOfCountOverChunkCallsUpToIntMax)
{
    struct Row
    {
        int count;
        int chunk;
    };
    const int max = std::numeric_limits<int>::max();
    // The INT_MAX rows check that rounding up does not overflow int. The other rows trace as
    // follows: max - 4095 is exactly 524287 blocks of 4096; 4097 needs 2 calls; 4096 needs 1; and
    // 1 frame with blocks of 1 << 20 still runs one full block.
    for (const auto& row : { Row { max, 4096 }, Row { max, 1 << 20 }, Row { max - 4095, 4096 }, Row { max, 1000 },
                             Row { 1, 1 << 20 }, Row { 4097, 4096 }, Row { 4096, 4096 } })
    {
        CallCounter m (row.count);
        m.set_max_buffer_size (row.chunk);
        m.warm_up();
        // Widened before adding, since count + chunk - 1 overflows int for the INT_MAX rows.
        const long long expected = ((long long) row.count + row.chunk - 1) / row.chunk;
        EXPECT_EQ (m.calls, expected) << row.count << " frames in chunks of " << row.chunk;
        EXPECT_EQ (m.frames, expected * row.chunk);
    }
}

TEST (DSPTest, ResetWarmsUpOnlyWhenAsked)
{
    // Turns the global default off before the model is built, so it starts with warm-up on reset
    // disabled; the scope restores the default when the test ends.
    nam::WarmUpDefaultScope scope (false);
    CountingModel m (1, 1, 10);
    m.reset (48000.0, 64);
    EXPECT_TRUE (m.frames.empty());
    m.set_warm_up_on_reset (true);
    m.reset (48000.0, 64);
    // Ten warm-up frames with the size 64 from reset make one 64-frame block.
    EXPECT_EQ (m.frames, (std::vector<int> { 64 }));
}

TEST (DSPTest, BaseProcessCopiesSharedChannelsAndZeroesTheRest)
{
    // Outputs start at 9 so the test can see which channels the base process wrote.
    std::vector<float> a { 1, 2, 3 }, b { 4, 5, 6 }, o0 (3, 9.0f), o1 (3, 9.0f);
    float* in[] = { a.data(), b.data() };
    float* out[] = { o0.data(), o1.data() };

    nam::DSP twoToOne (2, 1, -1.0);
    twoToOne.process (in, out, 3);
    EXPECT_EQ (o0, a);
    // With one output channel the second pointer is never touched.
    EXPECT_EQ (o1, std::vector<float> (3, 9.0f));

    nam::DSP oneToTwo (1, 2, -1.0);
    oneToTwo.process (in, out, 3);
    EXPECT_EQ (o0, a);
    // With two outputs and one input, the output with no matching input is zeroed.
    EXPECT_EQ (o1, std::vector<float> (3, 0.0f));
}

TEST (DSPTest, LoudnessAndLevels)
{
    nam::DSP dsp (1, 1, -1.0);
    EXPECT_FALSE (dsp.has_loudness());
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW (
        {
            try
            {
                dsp.get_loudness();
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "Asked for loudness of a model that doesn't know how loud it is!");
                throw;
            }
        },
        std::runtime_error);
    dsp.set_loudness (-20.5);
    EXPECT_TRUE (dsp.has_loudness());
    EXPECT_EQ (dsp.get_loudness(), -20.5);
    dsp.set_input_level (12.25);
    EXPECT_TRUE (dsp.get_has_input_level());
    EXPECT_EQ (dsp.get_input_level(), 12.25f);
    EXPECT_FALSE (dsp.get_has_output_level());
}

TEST (DSPTest, NestedWarmUpScopesRestoreInOrder)
{
    // Relies on the default being true at the start, so every scope in other tests must have
    // restored it.
    ASSERT_TRUE (nam::get_warm_up_on_reset_default());
    {
        nam::WarmUpDefaultScope outer (true);
        {
            nam::WarmUpDefaultScope inner (false);
            EXPECT_FALSE (nam::get_warm_up_on_reset_default());
            EXPECT_FALSE (nam::DSP (1, 1, -1).get_warm_up_on_reset());
        }
        EXPECT_TRUE (nam::get_warm_up_on_reset_default());
    }
    {
        nam::WarmUpDefaultScope off (false);
        {
            nam::WarmUpDefaultScope on (true);
        }
        // The inner scope restores the value it found, which was off, not the original on.
        EXPECT_FALSE (nam::get_warm_up_on_reset_default());
    }
    EXPECT_TRUE (nam::get_warm_up_on_reset_default());
}

// Exposes the buffer's history for inspection.
class ProbeBuffer : public nam::Buffer
{
public:
    using nam::Buffer::Buffer;
    void run (std::vector<float>& block)
    {
        float* in[] = { block.data() };
        update_buffers (in, static_cast<int> (block.size()));
        advance_input_buffer (static_cast<int> (block.size()));
    }
    size_t outputSize() const { return output_buffers[0].size(); }
};

TEST (BufferTest, RewindsWhenTheWritePositionWouldPassTheEnd)
{
    // A history of 100 gives a 3200-sample input buffer, and writing starts at offset 100.
    ProbeBuffer b (1, 1, 100, -1.0);
    ASSERT_EQ (b.get_input_buffers()[0].size(), 3200u);
    EXPECT_EQ (b.get_input_buffer_offset(), 100);

    std::vector<float> block (64);
    int counter = 0;
    for (int i = 0; i < 48; ++i)
    {
        for (auto& s : block)
            s = static_cast<float> (++counter);
        b.run (block);
    }
    // 48 blocks of 64 move the offset from 100 to 3172, so the next 64 samples would pass 3200.
    EXPECT_EQ (b.get_input_buffer_offset(), 3172);
    ASSERT_EQ (b.get_input_buffers()[0].size(), 3200u);
    const std::vector<float> tail (b.get_input_buffers()[0].begin() + 3072, b.get_input_buffers()[0].begin() + 3172);

    for (auto& s : block)
        s = static_cast<float> (++counter);
    b.run (block);
    const auto& h = b.get_input_buffers()[0];
    EXPECT_EQ (std::vector<float> (h.begin(), h.begin() + 100), tail);
    // The rewind copies the last 100 samples to the front and writes the new block at 100, so the
    // offset ends at 100 + 64.
    EXPECT_EQ (b.get_input_buffer_offset(), 164);
    EXPECT_EQ (h[100], static_cast<float> (counter - 63));
}

TEST (BufferTest, GrowsAndLosesHistoryForALongerBlock)
{
    ProbeBuffer b (1, 1, 100, -1.0);
    std::vector<float> small (8, 1.0f);
    b.run (small);
    std::vector<float> big (128, 2.0f);
    // The 128-sample block makes the buffer grow to 8192 samples and zeroes it; the block is
    // written at the kept offset of 108.
    b.run (big);
    const auto& h = b.get_input_buffers()[0];
    EXPECT_EQ (h.size(), 8192u);
    EXPECT_EQ (h[107], 0.0f); // the earlier block is gone
    EXPECT_EQ (h[108], 2.0f);
    EXPECT_EQ (b.outputSize(), 128u);

    std::vector<float> empty;
    b.run (empty);
    EXPECT_EQ (b.outputSize(), 0u);
    // An empty block leaves the offset at 108 + 128 and an empty output.
    EXPECT_EQ (b.get_input_buffer_offset(), 236);
}

TEST (BufferTest, RefusesHistoriesPastTheLimit)
{
    // An oversized history and a negative one fail with different exception types.
    EXPECT_THROW (nam::Buffer (1, 1, 60000000, -1.0), std::runtime_error);
    EXPECT_THROW (nam::Buffer (1, 1, -3, -1.0), std::length_error);
}

} // namespace
