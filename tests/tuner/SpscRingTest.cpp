/*
 * Tests a single-producer single-consumer float ring. Values are pushed one at a time and read
 * back in chunks, where a read succeeds only when that many values are ready. The cases cover
 * order across wraps of the storage, a full ring, an unprepared ring, and a producer thread
 * running against a consumer on the test thread. The tests show that a ring prepared with 8 holds
 * at most 7 values.
 */
#include "plugin/stages/SpscRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

TEST (SpscRing, KeepsOrderAcrossTheEndOfItsStorage)
{
    SpscRing ring;
    ring.prepare (8);

    // Chunks of 3 through a ring of 8 slots cross its end again and again.
    float next = 0.0f, expected = 0.0f;
    // Twenty rounds of 3 pushes move the write position 60 slots, so both positions cross the end
    // of the 8-slot storage again and again.
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE (ring.push (next++));
        ASSERT_EQ (ring.getNumReady(), 3);

        float out[3];
        ASSERT_TRUE (ring.read (out, 3));
        for (float v : out)
            ASSERT_EQ (v, expected++);
        ASSERT_EQ (ring.getNumReady(), 0);
    }
}

TEST (SpscRing, FullRingKeepsOneSlotEmptyAndDropsNewValues)
{
    SpscRing ring;
    ring.prepare (8);
    ring.push (-1.0f);
    float skip;
    ring.read (&skip, 1);   // start away from slot 0 so the full ring wraps

    // After the skip both positions sit at slot 1, so seven pushes fill slots 1 to 7 and wrap to
    // slot 0. The eighth push is refused, because one slot stays empty.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE (ring.push ((float) i));
    EXPECT_FALSE (ring.push (99.0f));
    EXPECT_EQ (ring.getNumReady(), 7);

    float out[8] = {};
    // The read is all or nothing: asking for 8 with 7 ready fails and leaves the count unchanged.
    EXPECT_FALSE (ring.read (out, 8));   // asks for more than is ready: reads nothing
    EXPECT_EQ (ring.getNumReady(), 7);
    ASSERT_TRUE (ring.read (out, 7));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (out[i], (float) i);

    EXPECT_TRUE (ring.push (5.0f));
    ring.discardAll();
    EXPECT_EQ (ring.getNumReady(), 0);
}

TEST (SpscRing, UnpreparedRingAcceptsNothing)
{
    SpscRing ring;
    EXPECT_FALSE (ring.push (1.0f));
    EXPECT_EQ (ring.getNumReady(), 0);
}

TEST (SpscRing, ProducerAndConsumerThreadsPassEveryValueInOrder)
{
    SpscRing ring;
    ring.prepare (64);
    constexpr int count = 100000;

    // The producer yields while the 64-slot ring is full, and the consumer yields while fewer than
    // n values are ready, so no value is skipped.
    std::thread producer ([&]
    {
        for (int i = 0; i < count; ++i)
            while (! ring.push ((float) i))
                std::this_thread::yield();
    });

    bool ordered = true;
    for (int received = 0; received < count;)
    {
        float chunk[5];
        const int n = std::min (5, count - received);
        if (! ring.read (chunk, n))
        {
            std::this_thread::yield();
            continue;
        }
        for (int i = 0; i < n; ++i)
            ordered = ordered && chunk[i] == (float) (received + i);
        received += n;
    }
    producer.join();
    EXPECT_TRUE (ordered);
}
