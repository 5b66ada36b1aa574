// Receive filtering and pools of the 10G module (dravo_txrx_filter.h).
#include "dravo_txrx_filter.h"

#include "dravo_api.h"
#include "dravo_common_filters.h"
#include "dravo_i.h"
#include "dravo_type.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"

namespace {

// Programs the receive filter registers of one function and reads them back, with the registers
// themselves as the state. Pools take two forms: olvan keeps a pool number in the high word of an
// address entry, the other families a 64-bit bitmap beside the entry. Apart from the two register
// helpers, each public function checks the family state before it touches a register. Write the
// addresses before switching classification on: that step spreads the entries over the pools,
// while a later address write asks for pool 0 again.
constexpr uint32_t kFltControl = 0x05080;
constexpr uint32_t kFltStoreBad = 1u << 1;
constexpr uint32_t kFltMulticastPromiscuous = 1u << 8;
constexpr uint32_t kFltUnicastPromiscuous = 1u << 9;
constexpr uint32_t kFltBroadcastAccept = 1u << 10;

constexpr uint32_t kFltVlanControl = 0x05088;
// Drops bits 30 and 29 and the low 16 bits, so enabling replaces the EtherType; ORing 0x8100 onto
// another value would mix the two.
constexpr uint32_t kFltVlanKeep = 0x9FFF0000;
constexpr uint32_t kFltVlanStripOlvan = 1u << 31;
constexpr uint32_t kFltVlanFilterOn = 1u << 30;
constexpr uint32_t kFltVlanCleared = 1u << 29;
constexpr uint32_t kFltVlanEtherType = 0x8100;
constexpr uint32_t kFltVlanTable = 0x0A000;
constexpr uint32_t kFltVlanTableWords = 128;
// With filtering on, identifiers 32-63 are blocked and of 4064-4095 only the odd ones pass.
constexpr uint32_t kFltVlanBlockedWord = 1;
constexpr uint32_t kFltVlanOddWord = 127;
constexpr uint32_t kFltVlanOddPattern = 0xAAAAAAAA;

constexpr uint32_t kFltRxQueueControlLow = 0x01028, kFltRxQueueControlHigh = 0x0D028;
constexpr uint32_t kFltRxQueuesLow = 64;
constexpr uint32_t kFltQueueStrip = 1u << 30;

constexpr uint32_t kFltRarLow = 0x05400, kFltRarUpper = 0x0A200, kFltRarLowEntries = 16;
constexpr uint32_t kFltRarValid = 1u << 31;
constexpr uint32_t kFltRarPoolShift = 18, kFltRarPoolMask = 0xF;
constexpr uint32_t kFltPoolLow = 0x0A600, kFltPoolHigh = 0x0A604;

constexpr uint32_t kFltOlvanPoolControl = 0x0581C;
constexpr uint32_t kFltOlvanByAddress = 1;
constexpr uint32_t kFltOlvanModeBits = 0x3;
constexpr uint32_t kFltOlvanRxDmaControl = 0x02F00;
constexpr uint32_t kFltOlvanPoolClassify = 1u << 5;

constexpr uint32_t kFltMultipleQueueControl = 0x05818;
constexpr uint32_t kFltPoolsOnly = 0x8, kFltPoolsTwoQueues = 0xB, kFltPoolsFourQueues = 0xA;
constexpr uint32_t kFltVirtualisation = 0x051B0;
constexpr uint32_t kFltPoolEnableLow = 0x051E0, kFltPoolEnableHigh = 0x051E4;
constexpr uint32_t kFltSplitTypeLow = 0x05480, kFltSplitTypeHigh = 0x0EA00, kFltSplitLowPools = 16;
constexpr uint32_t kFltSplitShift = 29;

constexpr uint32_t kFltPoolsOlvan = 16, kFltPoolsLater = 64;
constexpr uint32_t kFltQueuesPerPoolOlvan = 8, kFltQueuesPerPoolLater = 2;
constexpr uint32_t kFltMacAddressBytes = 6;

uint32_t FltRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopDravoFilterRead(handle, reg); }

void FltWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

void FltSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, bool on) {
    _KopDravoFilterSetBits(handle, reg, bits, on);
}

bool FltIsOlvan(KOP_ADAPTER_HANDLE handle) { return handle->MacType == KOP_DRAVO_FAMILY_OLVAN; }

// nerit up to SarvoEM_a spread their entries over 64 pools, olvan over 16, the rest keep one.
uint32_t FltPoolCount(KOP_ADAPTER_HANDLE handle) {
    if (FltIsOlvan(handle)) return kFltPoolsOlvan;
    if (handle->MacType >= KOP_DRAVO_FAMILY_NERIT && handle->MacType <= KOP_DRAVO_FAMILY_SARVOEM_A)
        return kFltPoolsLater;
    return 1;
}

// The queues-per-pool mode of the handle's multiple-queue setting (2 or 4; 0 none), 0 when it is off.
uint32_t FltQueueMode(KOP_ADAPTER_HANDLE handle) {
    const KOP_MULTIPLE_RX_QUEUE_CONFIGURATION& config = handle->MultipleRxQueueConfiguration;
    return config.Enable == 0 ? 0 : config.Word;
}

// The upper bank is indexed with the full entry number, not one counted from 16: entry 15 is at
// 0x5478 and entry 16 at 0xA200 + 8 * 16 = 0xA280.
uint32_t FltRarLowReg(uint32_t index) {
    return index < kFltRarLowEntries ? kFltRarLow + 8 * index : kFltRarUpper + 8 * index;
}

// Here the second bank does count from its own start: queue 63 is at 0x1FE8, queue 64 at 0xD028.
uint32_t FltRxQueueControl(uint32_t queue) {
    return queue < kFltRxQueuesLow ? kFltRxQueueControlLow + 0x40 * queue
                                   : kFltRxQueueControlHigh + 0x40 * (queue - kFltRxQueuesLow);
}

// Deals the entries out in turn, valid or not: with 64 pools, entries 6 and 70 share pool 6, and a
// family with one pool puts each entry in pool 0.
void FltAssignPools(KOP_ADAPTER_HANDLE handle) {
    const uint32_t pools = FltPoolCount(handle);
    const uint32_t entries = KopGetNumberOfRarEntries(handle);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t pool = i % pools;
        if (FltIsOlvan(handle)) {
            const uint32_t high = FltRarLowReg(i) + 4;
            // The high word also holds address bytes 4 and 5 and the valid bit, so the pool number
            // is ORed in: entry 5 adds 5 << 18 = 0x140000.
            FltWrite(handle, high, FltRead(handle, high) | pool << kFltRarPoolShift);
            continue;
        }
        // The entry's pool bitmap names its pool alone: writing a receive address put the entry in
        // pool 0, and with two bits set the frame's pool would depend on which one the device picks.
        const uint32_t set = pool < 32 ? kFltPoolLow : kFltPoolHigh;
        const uint32_t other = pool < 32 ? kFltPoolHigh : kFltPoolLow;
        // Entry 40 with 64 pools goes to pool 40 in the high half: 0xA744 gets 1 << 8 and the low
        // word at 0xA740 gets 0.
        FltWrite(handle, set + 8 * i, 1u << (pool % 32));
        FltWrite(handle, other + 8 * i, 0);
    }
}

}  // namespace

uint32_t _KopDravoFilterRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

// Writes the whole register back so that neighbouring bits survive. Read and write are separate
// steps, so two callers changing one register must not interleave.
void _KopDravoFilterSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, bool on) {
    const uint32_t value = _KopDravoFilterRead(handle, reg);
    KopWriteMacRegister32(handle, reg, on ? value | bits : value & ~bits);
}

// Stripping is one bit of the VLAN control register on olvan and one bit per receive queue
// elsewhere. Enabling ends with a fixed pattern in the table; disabling switches the filter bit
// off before dravo_clear_vfta is called.
uint32_t _KopDravoSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool olvan = FltIsOlvan(handle);
    uint32_t control = FltRead(handle, kFltVlanControl);
    if (enable != 0) {
        control = (control & kFltVlanKeep) | kFltVlanFilterOn | kFltVlanEtherType;
        if (olvan) control |= kFltVlanStripOlvan;
    } else {
        control &= ~(kFltVlanCleared | kFltVlanFilterOn | (olvan ? kFltVlanStripOlvan : 0));
    }
    FltWrite(handle, kFltVlanControl, control);
    if (!olvan) {
        const uint32_t queues = KopGetRxQueueCount(handle);
        for (uint32_t q = 0; q < queues; ++q) FltSetBits(handle, FltRxQueueControl(q), kFltQueueStrip, enable != 0);
    }
    if (enable == 0) {
        dravo_clear_vfta(&state->hw);
        return KOP_SUCCESS;
    }
    // One bit per identifier, 128 * 32 = 4096. The table is opened first and the two exceptions
    // are then written over it, so they must come after this loop.
    for (uint32_t k = 0; k < kFltVlanTableWords; ++k) FltWrite(handle, kFltVlanTable + 4 * k, 0xFFFFFFFF);
    FltWrite(handle, kFltVlanTable + 4 * kFltVlanBlockedWord, 0);
    FltWrite(handle, kFltVlanTable + 4 * kFltVlanOddWord, kFltVlanOddPattern);
    return KOP_SUCCESS;
}

// Looks at the table bit alone, not at whether filtering is on. Identifier 100 is bit 4 of word 3;
// with the pattern from _KopDravoSetupVlanFiltering in place, 40 and 4064 give false and 4065
// true.
bool _KopDravoIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return false;
    // Identifiers are 12 bits: a larger one has no bit in the table (its word would be a receive address).
    if (vlan_id >= kFltVlanTableWords * 32) return false;
    return (FltRead(handle, kFltVlanTable + 4 * (vlan_id / 32)) >> (vlan_id % 32) & 1) != 0;
}

// Enabling selects the pool mode and then has FltAssignPools give each receive-address entry its
// pool. The handle's queue mode matters outside olvan only, where it also goes into one register
// per pool.
uint32_t _KopDravoSetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool olvan = FltIsOlvan(handle);
    if (enable == 0) {
        if (olvan) {
            FltSetBits(handle, kFltOlvanPoolControl, kFltOlvanByAddress, false);
            FltSetBits(handle, kFltOlvanRxDmaControl, kFltOlvanPoolClassify, false);
        } else {
            FltSetBits(handle, kFltMultipleQueueControl, kFltPoolsOnly, false);
            FltWrite(handle, kFltVirtualisation, 0);
            FltWrite(handle, kFltPoolEnableLow, 0);
            FltWrite(handle, kFltPoolEnableHigh, 0);
        }
        return KOP_SUCCESS;
    }
    const uint32_t mode = FltQueueMode(handle);
    if (olvan) {
        const uint32_t control = FltRead(handle, kFltOlvanPoolControl);
        // Both mode bits are cleared before the 1 goes in, since an old 2 in the field would
        // otherwise become 3.
        FltWrite(handle, kFltOlvanPoolControl, (control & ~kFltOlvanModeBits) | kFltOlvanByAddress);
        FltSetBits(handle, kFltOlvanRxDmaControl, kFltOlvanPoolClassify, true);
    } else {
        uint32_t control = FltRead(handle, kFltMultipleQueueControl);
        if (mode == 0) control |= kFltPoolsOnly;
        else if (mode == 2) control |= kFltPoolsTwoQueues;
        else if (mode == 4) control |= kFltPoolsFourQueues;
        FltWrite(handle, kFltMultipleQueueControl, control);
        FltWrite(handle, kFltVirtualisation, 1);
        FltWrite(handle, kFltPoolEnableLow, 0xFFFFFFFF);
        FltWrite(handle, kFltPoolEnableHigh, 0xFFFFFFFF);
    }
    FltAssignPools(handle);
    if (!olvan && mode != 0) {
        const uint32_t pools = FltPoolCount(handle);
        for (uint32_t i = 0; i < pools; ++i) {
            const uint32_t reg = i < kFltSplitLowPools ? kFltSplitTypeLow + 4 * i : kFltSplitTypeHigh + 4 * i;
            FltWrite(handle, reg, mode << kFltSplitShift);
        }
    }
    return KOP_SUCCESS;
}

// The pool mode picks the arithmetic in _KopDravoCheckMacAdrForQueue: 1 divides the queue by the
// queues per pool, 0 takes the remainder. Outputs the caller does not need may be null.
uint32_t _KopDravoGetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                            uint8_t* pool_mode) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t count = 1, per_pool = 1;
    uint8_t mode = 1;
    if (FltIsOlvan(handle)) {
        count = kFltPoolsOlvan;
        per_pool = kFltQueuesPerPoolOlvan;
        mode = 0;
    } else if (FltPoolCount(handle) == kFltPoolsLater) {
        count = kFltPoolsLater;
        per_pool = kFltQueuesPerPoolLater;
    }
    if (pools != nullptr) *pools = count;
    if (queues_per_pool != nullptr) *queues_per_pool = per_pool;
    if (pool_mode != nullptr) *pool_mode = mode;
    return KOP_SUCCESS;
}

// The entry is requested valid and in pool 0, so with classification on, the pools must be dealt
// out again afterwards. The index goes on unchanged and the result is whatever dravo_set_rar
// returns.
uint32_t _KopDravoSetRarEntry(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t index) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return 1;
    return static_cast<uint32_t>(dravo_set_rar(&state->hw, index, address, 0, DRAVO_RAH_AV));
}

// `pool` has two meanings: a pool number on olvan, elsewhere a bitmap whose bit n stands for pool
// n. An invalid entry is handed out as well, so callers must look at `valid`.
uint32_t _KopDravoGetRarEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address, uint64_t* pool,
                              uint8_t* valid) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (index >= KopGetNumberOfRarEntries(handle)) return 1;
    const uint32_t low = FltRead(handle, FltRarLowReg(index));
    const uint32_t high = FltRead(handle, FltRarLowReg(index) + 4);
    if (address != nullptr) {
        // The lowest byte comes first: low word 0x44332211 and high word 0x80006655 give
        // 11:22:33:44:55:66 with the entry valid.
        for (uint32_t b = 0; b < 4; ++b) address[b] = static_cast<uint8_t>(low >> (8 * b));
        address[4] = static_cast<uint8_t>(high);
        address[5] = static_cast<uint8_t>(high >> 8);
    }
    if (valid != nullptr) *valid = (high & kFltRarValid) != 0 ? 1 : 0;
    if (pool != nullptr) {
        if (FltIsOlvan(handle)) {
            *pool = high >> kFltRarPoolShift & kFltRarPoolMask;
        } else {
            *pool = uint64_t{FltRead(handle, kFltPoolLow + 8 * index)} |
                    uint64_t{FltRead(handle, kFltPoolHigh + 8 * index)} << 32;
        }
    }
    // A read entry is a success: callers that check the result must see one.
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    FltSetBits(handle, kFltControl, kFltStoreBad, enable != 0);
    return KOP_SUCCESS;
}

// All three bits are rewritten from the mode, so one left out is switched off: mode 5 sets 0x600,
// and mode 0 ends broadcast acceptance too.
uint32_t _KopDravoSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint8_t bits = static_cast<uint8_t>(mode);
    uint32_t control = FltRead(handle, kFltControl);
    control &= ~(kFltUnicastPromiscuous | kFltMulticastPromiscuous | kFltBroadcastAccept);
    if ((bits & 0x1) != 0) control |= kFltUnicastPromiscuous;
    if ((bits & 0x2) != 0) control |= kFltMulticastPromiscuous;
    if ((bits & 0x4) != 0) control |= kFltBroadcastAccept;
    FltWrite(handle, kFltControl, control);
    return KOP_SUCCESS;
}

bool _KopDravoCheckMacAdrForQueue(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t queue) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr || address == nullptr) return false;
    // Starting at 0, a pool query that writes nothing ends in the false below and not in a
    // division by zero.
    uint32_t per_pool = 0;
    uint8_t pool_mode = 0;
    KopGetNoOfZonqPoolsSupported(handle, nullptr, &per_pool, &pool_mode);
    // No queues per pool: no queue maps onto a pool, so no entry can serve it.
    if (per_pool == 0) return false;
    const bool olvan = FltIsOlvan(handle);
    // Two queues per pool and a nonzero pool mode put queues 4 and 5 on bit 2.
    const uint32_t pool_bit = pool_mode != 0 ? queue / per_pool : queue % per_pool;
    bool matched = false;
    for (uint32_t i = 0; i < KopGetNumberOfRarEntries(handle); ++i) {
        // Reset for each entry: if the read writes nothing, `valid` stays 0 and the entry is
        // passed over.
        uint8_t entry[kFltMacAddressBytes] = {};
        uint64_t pools = 0;
        uint8_t valid = 0;
        KopGetRarEntry(handle, i, entry, &pools, &valid);
        if (olvan) {
            if (pools == queue || pools == queue % per_pool) matched = true;
        } else if (pool_bit < 64 && (pools >> pool_bit & 1) != 0) {
            matched = true;
        }
        if (!matched || valid == 0) continue;
        bool same = true;
        for (uint32_t b = 0; b < kFltMacAddressBytes; ++b) same = same && entry[b] == address[b];
        if (same) return true;
    }
    return false;
}
