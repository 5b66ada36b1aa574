// Operations of the 40G test module that are stored in no slot of the test table: VF-to-VF traffic,
// the batched lock-step transmit and receive, the NVM auto-load verification (and after a global
// reset), the admin-queue loopback and an operation that only answers "Not Implemented".
#pragma once

#include <cstdint>

#include "vrex.h"

// Shadow-RAM pointer words of the auto-load modules of reset types 5 (global) and 6 (core).
constexpr uint32_t VREX_BRAK_AUTOLOAD_GLOBAL_WORD = 0x3B;
constexpr uint32_t VREX_BRAK_AUTOLOAD_CORE_WORD = 0x3C;
// Differences between registers and their auto-load entries the verification still passes.
constexpr uint32_t VREX_BRAK_AUTOLOAD_TOLERATED = 24;

// One register entry of an auto-load module: the NVM word the entry starts at, its type (1 or 2),
// the register and the value the NVM holds for it.
struct VREX_BRAK_AUTOLOAD_ENTRY {
    uint32_t Offset;
    uint32_t Type;
    uint32_t Register;
    uint32_t Value;
};

// A walk over an auto-load module: where its words come from and what is done with each register
// entry. Words is the shadow RAM's size; no word at or beyond it is read.
struct VREX_BRAK_AUTOLOAD_WALK {
    uint32_t (*ReadWord)(void* context, uint32_t word, uint16_t* value);
    void (*Entry)(void* context, const VREX_BRAK_AUTOLOAD_ENTRY& entry);
    void* Context;
    uint32_t Words;
};

// Walks the module whose first word (its length) is `start`: every word read lies inside the
// module and the shadow RAM, and the walk only moves forward. Returns the status of a failed word
// read, else 0; `malformed` tells whether the module could not be walked to its end (it starts
// or runs past the shadow RAM, an entry runs past the module, or a skipped entry names a stride
// beyond the four-entry table).
uint32_t _VrexBrakWalkNvmAutoLoad(const VREX_BRAK_AUTOLOAD_WALK& walk, uint32_t start, bool* malformed);

uint32_t _VrexBrakTestVfToVfCommunication(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters);
uint32_t _VrexBrakTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                 const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                                 int32_t* stop);
uint32_t _VrexBrakVerifyNvmAutoLoadModule(KOP_ADAPTER_HANDLE handle, uint32_t pointer_word);
uint32_t _VrexBrakVerifyNvmAutoLoad(KOP_ADAPTER_HANDLE handle, uint32_t reset_type);
uint32_t _VrexBrakTestResetAndCheckNvmAutoLoad(KOP_ADAPTER_HANDLE handle);
uint32_t _VrexBrakTestAdminQueueLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _VrexBrakTestNotImplemented();
