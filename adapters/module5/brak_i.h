// Adapter module 5 (the 40G family): the family state that hangs off the adapter handle, with
// the shared code's hardware record first.
#pragma once

#include <cstdint>

#include "brak_type.h"
#include "kop.h"

// Module 5's per-adapter state. Only the fields the firmware command roads read are here yet;
// the transmit and receive bookkeeping, the switch configuration and the flash fields join with
// the adapter opening.
struct KopBrakFamilyState {
    brak_hw Hw;              // first: the family state is also the shared code's hardware record
    uint8_t QueueRunning;    // the admin queue (own or tools) is up and not shut down
    uint8_t QueueBroughtUp;  // set with QueueRunning; stays set while the adapter is open
    int32_t ToolsNesting;    // outstanding tools-queue acquisitions
};

// The family state of a handle (null when none hangs off it).
inline KopBrakFamilyState* _KopBrakState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopBrakFamilyState*>(handle->FamilyState);
}
