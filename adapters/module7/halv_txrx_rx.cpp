// 100G receive path, statistics and promiscuous mode: packets taken off a receive queue and their
// descriptors handed back, the port and VSI counters kept as 64-bit totals, and the promiscuous
// mask of the PF's VSI.
#include <cstring>
#include <initializer_list>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "halv_switch.h"
#include "halv_txrx.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "kopstatus.h"

namespace {

// Takes packets from a receive queue, gives their descriptors back to the device, keeps 64-bit
// counter totals and sets promiscuous bits. A receive looks at the descriptor at the queue's
// NextDescriptor, copies out what the caller asked for, then rearms that descriptor, moves the
// tail register and steps NextDescriptor. Counters are read from registers through one index
// table, and the growth since the last reading is added to the totals in the family state. The
// statistics calls all go through that refresh, so a total is only as fresh as the last call that
// touched its index.
constexpr uint32_t kRxpError = 0x800018;
constexpr uint32_t kRxpInfo = 0x18;
constexpr uint32_t kRxpTrace = 0x20;
// Ring offsets, the descriptor cache and the buffer arrays are counted in 16-byte slots; a 32-byte
// descriptor takes two of them.
constexpr uint32_t kRxpSlotBytes = 16;
// This bit and the two below are in the second qword of a descriptor the device has written back.
constexpr uint64_t kRxpDone = 1u << 0;
constexpr uint64_t kRxpStatusValid = 1u << 1;
constexpr uint64_t kRxpVlan = 1u << 2;
// One register per PF, 4 bytes apart; its low three bits give the port whose counters the PF
// reads.
constexpr uint32_t kRxpPortOfPf = 0x1D2400;

// One counter of the statistics table: its register base, width in bits and whether it is a VSI
// counter (40-bit VSI counters are 8 bytes apart per VSI, 32-bit ones 4).
struct RxpCounter {
    uint32_t Base;
    uint8_t Bits;
    bool Vsi;
};

constexpr RxpCounter RxpPort40(uint32_t base) { return {base, 40, false}; }
constexpr RxpCounter RxpPort32(uint32_t base) { return {base, 32, false}; }

// The counters by index (a base of 0: never written).
RxpCounter RxpCounterOf(uint32_t index) {
    if (index == 0) return RxpPort40(0x380000);
    if (index >= 1 && index <= 3) return RxpPort40(0x381300 + 0x40 * (index - 1));
    if (index == 6) return RxpPort40(0x380B40);
    if (index >= 7 && index <= 9) return RxpPort40(0x3811C0 + 0x40 * (index - 7));
    if (index == 15) return RxpPort32(0x380100);
    if (index == 16) return RxpPort32(0x3801C0);
    if (index == 17) return RxpPort32(0x380180);
    if (index == 18) return RxpPort32(0x380040);
    if (index == 19) return RxpPort32(0x380080);
    if (index == 20) return RxpPort32(0x380140);
    if (index == 21) return RxpPort32(0x380280);
    if (index == 22) return RxpPort32(0x3802C0);
    if (index == 23) return RxpPort32(0x381140);
    if (index == 24) return RxpPort32(0x381180);
    if (index >= 25 && index <= 32) return RxpPort32(0x380300 + 0x40 * (index - 25));
    if (index >= 33 && index <= 40) return RxpPort32(0x380500 + 0x40 * (index - 33));
    if (index >= 41 && index <= 48) return RxpPort32(0x380D40 + 0x40 * (index - 41));
    if (index >= 49 && index <= 56) return RxpPort32(0x380F40 + 0x40 * (index - 49));
    if (index >= 57 && index <= 64) return RxpPort32(0x380700 + 0x40 * (index - 57));
    if (index >= 65 && index <= 71) return RxpPort40(0x380900 + 0x40 * (index - 65));
    if (index == 72) return RxpPort32(0x380200);
    if (index == 73) return RxpPort32(0x380AC0);
    if (index == 74) return RxpPort32(0x380240);
    if (index == 75) return RxpPort32(0x380B00);
    if (index >= 76 && index <= 82) return RxpPort40(0x380B80 + 0x40 * (index - 76));
    if (index == 83) return RxpPort32(0x3800C0);
    if (index >= 87 && index <= 90) return {0x3B0000 + 0x2000 * (index - 87), 40, true};
    if (index == 91) return {0x294C04, 32, true};
    if (index == 93) return {0x300000, 40, true};
    if (index >= 94 && index <= 96) return {0x30A000 + 0x2000 * (index - 94), 40, true};
    if (index == 98) return {0x312000, 32, true};
    // Indexes in the gaps of the table (4, 5, 10 to 14, 84 to 86, 92, 97) and those above 98 end
    // here, and RxpRefresh leaves their totals alone.
    return {0, 0, false};
}

uint64_t RxpLoad(const uint8_t* bytes) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, 8);
    return value;
}

// Adds to the 64-bit total what the register gained since the last reading. The register itself is
// not reset, so StatisticsLast must change together with the total and nowhere else, or counts are
// added twice or lost.
void RxpRefresh(KopHalvFamilyState* state, uint32_t index) {
    const RxpCounter c = RxpCounterOf(index);
    if (c.Base == 0) return;
    halv_hw* hw = &state->Hw;
    uint32_t reg = c.Base;
    if (c.Vsi) {
        // VSI 5 reads index 95 at 0x30C000 + 8 * 5 = 0x30C028.
        reg += (c.Bits == 40 ? 8u : 4u) * hw->fw_vsi_num;
    } else {
        // Port counters are 8 bytes apart per port whatever their width, so port 2 reads index 26
        // at 0x380340 + 16 = 0x380350.
        reg += 8u * (halv_rd32(hw, kRxpPortOfPf + 4u * hw->pf_id) & 7);
    }
    uint64_t value = halv_rd32(hw, reg);
    // The upper 8 bits of a 40-bit counter are in the low byte of the next register; the rest of
    // that register is masked off.
    if (c.Bits == 40) value |= static_cast<uint64_t>(halv_rd32(hw, reg + 4) & 0xFF) << 32;
    const uint64_t mask = (uint64_t{1} << c.Bits) - 1;
    // The mask makes the difference right across one wrap: with 40 bits, a last value of
    // 0xFFFFFFFFF0 and a new one of 0x10 add 0x20. Two wraps between refreshes would count as one,
    // so refreshes must come often enough.
    state->Statistics.Counters[index] += (value - state->StatisticsLast[index]) & mask;
    state->StatisticsLast[index] = value;
}

// Both ends are included.
void RxpRefreshRange(KopHalvFamilyState* state, uint32_t first, uint32_t last) {
    for (uint32_t i = first; i <= last; ++i) RxpRefresh(state, i);
}

}  // namespace

// Counts finished descriptors from NextDescriptor on without consuming them, so a receive
// afterwards still starts at the same one. A queue without a ring reports 0 and success.
uint32_t _KopHalvGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopHalvRxControl* rx = &state->RxControl[queue];
    uint32_t ready = 0;
    if (rx->Ring != nullptr) {
        // DescriptorCount is in slots: 512 slots are 512 descriptors of type 0 or 256 of type 1.
        const uint32_t descriptors = rx->DescriptorCount >> rx->DescriptorType;
        uint32_t next = rx->NextDescriptor;
        uint8_t local[32];
        // The bound ends the walk after one lap when the whole ring is finished.
        while (ready < descriptors) {
            const uint32_t slot = next * (rx->DescriptorType + 1);
            const auto* d = static_cast<const uint8_t*>(_KopReadDescriptorFromDevice(
                rx->Ring + slot * kRxpSlotBytes, local, rx->DescriptorType != 0 ? 4 : 0, false));
            // The device fills the ring in order, so the first unfinished descriptor ends the
            // count.
            if ((RxpLoad(d + 8) & kRxpDone) == 0) break;
            ++ready;
            next = next + 1 == descriptors ? 0 : next + 1;
        }
    }
    // ReadyCount is stored before count is checked, so a call with a null count still updates it
    // although it returns an error.
    rx->ReadyCount = ready;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = ready;
    return KOP_SUCCESS;
}

// Rearms one descriptor and makes the following one the next to read. The index counts
// descriptors, not slots, and must lie below the queue's descriptor count. NextDescriptor is set
// from it, so returning another index than the current one moves the read position there.
uint32_t _KopHalvReturnRxDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopHalvRxControl* rx = &state->RxControl[queue];
    const uint32_t type = rx->DescriptorType;
    const uint32_t slot = index * (type + 1);
    const uint32_t bytes = kRxpSlotBytes << type;
    uint8_t* ring = rx->Ring + slot * kRxpSlotBytes;
    uint8_t local[32];
    const void* written = _KopReadDescriptorFromDevice(ring, local, type != 0 ? 4 : 0, false);
    // The written-back contents are kept in the cache, since the ring entry is overwritten just
    // below.
    std::memcpy(rx->DescriptorCache + slot * kRxpSlotBytes, written, bytes);
    // Starting from zero clears the status the device left; for a 32-byte descriptor the upper
    // half stays zero.
    uint8_t armed[32] = {};
    std::memcpy(armed, &rx->BufferPhysical[slot], 8);
    // The second qword takes the address too. The done bit is bit 0 of this qword, so an even
    // buffer address leaves it clear.
    std::memcpy(armed + 8, &rx->BufferPhysical[slot], 8);
    _KopWriteDescriptorToDevice(ring, armed, type != 0 ? 4 : 0, false);
    // The tail goes last: it hands the descriptor to the device, which must find the new address
    // there. It names the descriptor just returned, not the one after it.
    halv_wr32(&state->Hw, KOP_HALV_QRX_TAIL + 4 * queue, index);
    const uint32_t descriptors = rx->DescriptorCount >> type;
    rx->NextDescriptor = index + 1 == descriptors ? 0 : index + 1;
    return KOP_SUCCESS;
}

// Takes one packet off the queue. The status, data and descriptor outputs are each optional, but
// the descriptor is returned in any case, so a packet whose buffer is null or whose size is 0 is
// dropped. With nothing received the queue is left as it was.
uint32_t _KopHalvReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* status, void* descriptor) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopHalvRxControl* rx = &state->RxControl[queue];
    if (rx->Ring == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    KopDebugPrint(kRxpTrace, "%s (RX Queue = %d)\n", __func__, queue);
    const uint32_t type = rx->DescriptorType;
    const uint32_t index = rx->NextDescriptor;
    const uint32_t slot = index * (type + 1);
    uint8_t local[32];
    const auto* d = static_cast<const uint8_t*>(
        _KopReadDescriptorFromDevice(rx->Ring + slot * kRxpSlotBytes, local, type != 0 ? 4 : 0, false));
    const uint64_t qw0 = RxpLoad(d);
    const uint64_t qw1 = RxpLoad(d + 8);
    if ((qw1 & kRxpDone) == 0) {
        KopDebugPrint(kRxpInfo, "_KopHalvReceiveDataAndDescriptorOnQueue: Resource not available.  Queue = %X\n", queue);
        KopDebugPrint(kRxpInfo, "Descriptor Physical:  %08X'%08X\n", static_cast<uint32_t>(rx->RingPhysical >> 32),
                      static_cast<uint32_t>(rx->RingPhysical));
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // With a finished descriptor whose status bit is clear, the caller gets a status of 0.
    if (status != nullptr) {
        uint32_t word = 0;
        if ((qw1 & kRxpStatusValid) != 0) {
            word = 1;
            word |= static_cast<uint32_t>((qw1 >> 19) & 0x7) << 20;
            word |= static_cast<uint32_t>((qw1 >> 22) & 1) << 6;
            word |= static_cast<uint32_t>((qw1 >> 23) & 1) << 5;
            word |= static_cast<uint32_t>((qw1 >> 24) & 1) << 24;
            if ((qw1 & kRxpVlan) != 0) {
                const uint32_t tag = static_cast<uint32_t>((qw0 >> 16) & 0xFFFF);
                word |= tag << 16;
                KopDebugPrint(kRxpTrace, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", tag);
            }
            // Only 32-byte descriptors have bytes 16 to 31, so the type is checked before they are
            // read.
            if (type != 0 && (RxpLoad(d + 16) & 1) != 0) {
                const uint32_t tag2 = static_cast<uint32_t>(d[22] | d[23] << 8);
                // The second tag replaces the upper half of the word, so it wins over a first tag.
                word = (word & 0xFFFF) | tag2 << 16;
                KopDebugPrint(kRxpTrace, "Vlan packet is identified.  VLAN Tag 2 = 0x%04X\n", tag2);
            }
        }
        *status = word;
    }
    if (buffer != nullptr && size != nullptr && *size != 0) {
        uint32_t length = static_cast<uint32_t>(qw1 >> 38);
        // The copy is cut to the caller's size and to MaxPacketSize. A 1500-byte packet with a
        // size of 64 gives 64 bytes, and the rest is gone once the descriptor is returned.
        if (*size < length) length = *size;
        if (handle->MaxPacketSize < length) length = handle->MaxPacketSize;
        KopKtoUMemcpy(buffer, rx->Buffers[slot], length);
        *size = length;
        KopDebugPrint(kRxpTrace, "%d) Length of packet = %d\n", index, length);
        KopDebugPrint(kRxpTrace, "%d) Buffer Address: %08X'%08X\n", index,
                      static_cast<uint32_t>(rx->BufferPhysical[slot] >> 32), static_cast<uint32_t>(rx->BufferPhysical[slot]));
        KopDebugPrint(kRxpTrace, "%d) Raw Fields: %08X'%08X\n", index, static_cast<uint32_t>(qw1 >> 32),
                      static_cast<uint32_t>(qw1));
    }
    // This must precede the return, which overwrites the ring entry that d may point to.
    if (descriptor != nullptr) std::memcpy(descriptor, d, kRxpSlotBytes << type);
    return _KopHalvReturnRxDescriptor(handle, queue, index);
}

uint32_t _KopHalvReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* status) {
    return KopReceiveDataAndDescriptorOnQueue(handle, queue, buffer, size, status, nullptr);
}

// Refreshes the port and VSI counters of the chosen directions; with both flags 0 it succeeds
// without reading a register.
uint32_t _KopHalvUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t receive, uint8_t transmit) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (receive != 0) {
        RxpRefreshRange(state, 76, 82);
        RxpRefreshRange(state, 6, 9);
        RxpRefreshRange(state, 93, 96);
        RxpRefresh(state, 98);
    }
    if (transmit != 0) {
        RxpRefreshRange(state, 65, 71);
        RxpRefreshRange(state, 0, 3);
        RxpRefreshRange(state, 87, 90);
        RxpRefresh(state, 91);
    }
    return KOP_SUCCESS;
}

// Adds the remaining indexes of the table to the two directions, so one call reads each mapped
// counter once.
uint32_t _KopHalvRefreshStatistics(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopHalvUpdateTxRxStatistics(handle, 1, 1);
    for (uint32_t index : {23u, 24u, 15u, 16u, 17u, 83u, 18u, 19u, 20u, 72u, 73u, 74u, 75u, 21u, 22u})
        RxpRefresh(state, index);
    // Five groups of eight counters, taken one member of each group at a time: 57, 41, 49, 25, 33,
    // then 58, 42 and so on.
    for (uint32_t k = 0; k < 8; ++k)
        for (uint32_t first : {57u, 41u, 49u, 25u, 33u}) RxpRefresh(state, first + k);
    return KOP_SUCCESS;
}

// Checks the size before refreshing, so a call that fails leaves the totals untouched. A larger
// buffer is filled only up to the structure's size.
uint32_t _KopHalvGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (size < sizeof(KopHalvStatistics)) return KOP_NOT_ENOUGH_SPACE;
    _KopHalvRefreshStatistics(handle);
    std::memcpy(buffer, &state->Statistics, sizeof(KopHalvStatistics));
    return KOP_SUCCESS;
}

uint32_t _KopHalvClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The refresh brings StatisticsLast up to the present register values. Without it, traffic
    // from before the clear would show up in the next totals.
    _KopHalvRefreshStatistics(handle);
    std::memset(&state->Statistics, 0, sizeof(state->Statistics));
    return KOP_SUCCESS;
}

// The same counting as RxpRefresh, for a register and a pair of values the caller owns. The caller
// must pass the same last value each time; up to 32 bits are read from one register, more from
// two.
uint32_t _KopHalvUpdateStatisticCounter(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, uint64_t* total,
                                        uint64_t* last) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || total == nullptr || last == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t value = halv_rd32(&state->Hw, reg);
    if (bits > 32) value |= static_cast<uint64_t>(halv_rd32(&state->Hw, reg + 4)) << 32;
    // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case for the full
    // mask.
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    *total += (value - *last) & mask;
    *last = value;
    return KOP_SUCCESS;
}

// Turns the low three mode bits into pairs of mask bits and changes only what differs from the
// present mask. With 0x0F set and mode 5, wanted is 0x33: 0x0C is cleared, then 0x30 is set. Mode
// 0 clears whatever was read as set.
uint32_t _KopHalvSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    uint8_t wanted = 0;
    if ((mode & 1) != 0) wanted |= 0x03;
    if ((mode & 2) != 0) wanted |= 0x0C;
    if ((mode & 4) != 0) wanted |= 0x30;
    uint8_t current = 0;
    uint16_t vlan = 0;
    int32_t shared = halv_get_vsi_promisc(hw, hw->fw_vsi_num, &current, &vlan);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kRxpError, "ERROR: Could not get promiscuous mode - HW Status %d\n", shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    shared = halv_clear_vsi_promisc(hw, hw->fw_vsi_num, static_cast<uint8_t>(current & ~wanted), 0);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kRxpError, "ERROR: Could not clear promiscuous mode - HW Status %d\n", shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // If this step fails, the bits cleared before it stay cleared.
    shared = halv_set_vsi_promisc(hw, hw->fw_vsi_num, static_cast<uint8_t>(wanted & ~current), 0);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kRxpError, "ERROR: Could not set promiscuous mode - HW Status %d\n", shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}
