#pragma once

#include <cstdint>
#include <cstring>

/**
    A private interface of the VST3 module for ZELK's own hosting tools
    (zelk-host and the hosted tests): it tells whether the model slots are busy
    and how their last load ended. A host asks the module's audio component for
    it through queryInterface with ZelkSlotStatusQuery::interfaceId; other hosts
    never ask for it.

    The layout is that of a VST3 interface: the three methods of the SDK's
    FUnknown come first, in their order, so the object can be handed out by the
    component's queryInterface. The object lives as long as the processor;
    addRef and release do nothing. No SDK header is needed on either side.
*/
class ZelkSlotStatusQuery
{
public:
    enum SlotState : int32_t
    {
        unknownSlot = -1,  // no slot has that key
        empty = 0,         // no model requested
        loaded = 1,        // the last load succeeded
        failed = 2,        // the last load failed; the message says why
        missing = 3,       // the path names no existing file
    };

    static constexpr char interfaceId[16] = { 'Z', 'E', 'L', 'K', 's', 'l', 'o', 't', 'S', 't', 'a', 't', 'u', 's', '0', '1' };

    static bool isInterfaceId (const char* iid) noexcept { return iid != nullptr && std::memcmp (iid, interfaceId, 16) == 0; }

    // The FUnknown methods, in the SDK's order and with its types (TUID, tresult, uint32).
    virtual int32_t queryInterface (const char* iid, void** obj) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;

    /** Waits until no slot has a load requested or running; 1 when that happened
        within timeoutMs, 0 otherwise. Not on the audio thread. */
    virtual int32_t waitForIdleSlots (int32_t timeoutMs) = 0;

    /** The state of the slot with that key ("NAM_A", "NAM_B", "COLOR_A",
        "COLOR_B"). For a failed load, the message is copied as UTF-8 into
        message (at most size bytes, always terminated when size > 0). */
    virtual int32_t getSlotState (const char* slotKey, char* message, int32_t size) = 0;

protected:
    ~ZelkSlotStatusQuery() = default;
};
