#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

/**
    A lock-free ring of floats between one producer thread and one consumer
    thread. One slot always stays empty, so a ring of capacity C holds at most
    C - 1 values; a value pushed into a full ring is dropped and nothing is
    overwritten.

    The producer writes a value and then publishes its index with a release
    store; the consumer copies values and then publishes its index the same way,
    so an index read with acquire order always covers data already written.
*/
class SpscRing
{
public:
    /** Allocates capacity zeros and empties the ring (capacity at least 1).
        Neither side may run meanwhile. */
    void prepare (int capacity)
    {
        ringCapacity = std::max (1, capacity);
        ring.assign ((size_t) ringCapacity, 0.0f);
        ringReadIndex.store (0, std::memory_order_release);
        ringWriteIndex.store (0, std::memory_order_release);
    }

    int getCapacity() const noexcept { return ringCapacity; }

    /** Producer: stores one value; returns false (and drops it) when the ring is full. */
    bool push (float value) noexcept
    {
        const int write = ringWriteIndex.load (std::memory_order_relaxed);
        const int read = ringReadIndex.load (std::memory_order_acquire);
        const int freeSlots = (write < read ? read - write : ringCapacity - write + read) - 1;
        if (freeSlots < 1)
            return false;

        ring[(size_t) write] = value;
        ringWriteIndex.store (write + 1 == ringCapacity ? 0 : write + 1, std::memory_order_release);
        return true;
    }

    /** Consumer: the number of values ready to read. */
    int getNumReady() const noexcept
    {
        const int write = ringWriteIndex.load (std::memory_order_acquire);
        const int read = ringReadIndex.load (std::memory_order_relaxed);
        return write >= read ? write - read : ringCapacity - read + write;
    }

    /** Consumer: copies the count oldest values into dest and frees their slots.
        Returns false and reads nothing when fewer than count are ready. */
    bool read (float* dest, int count) noexcept
    {
        if (count < 0 || getNumReady() < count)
            return false;
        if (count == 0)
            return true;

        const int read = ringReadIndex.load (std::memory_order_relaxed);
        const int first = std::min (count, ringCapacity - read);
        std::memcpy (dest, ring.data() + read, (size_t) first * sizeof (float));
        std::memcpy (dest + first, ring.data(), (size_t) (count - first) * sizeof (float));

        const int next = read + count;
        ringReadIndex.store (next >= ringCapacity ? next - ringCapacity : next, std::memory_order_release);
        return true;
    }

    /** Consumer: drops every value ready now. */
    void discardAll() noexcept
    {
        ringReadIndex.store (ringWriteIndex.load (std::memory_order_acquire), std::memory_order_release);
    }

private:
    int ringCapacity = 1;
    std::atomic<int> ringReadIndex { 0 };   // written only by the consumer
    std::atomic<int> ringWriteIndex { 0 };  // written only by the producer
    std::vector<float> ring;
};
