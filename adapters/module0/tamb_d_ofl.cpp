// The gigabit family's offload checks and the DMA-coalescing test.
#include "tamb_d_ofl.h"

#include <cstring>

#include "kop.h"
#include "kopdevice.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace {

// Judges received frames for the offload tests, programs the 5-tuple filters and runs a transmit
// with DMA coalescing on. The IPv4 check pulls frames through TambOflReceiveOwn and reads the
// verdict from the descriptor, while the SCTP check receives nothing itself and works on the
// descriptor words and frame its caller hands in. The tuple set-up fills a table the caller owns
// and passes it to the library. Nothing is remembered between calls; the coalescing test puts its
// register back, the tuple filters stay as programmed.
constexpr uint32_t kTambOflEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kTambOflProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kTambOflFailure = 0x900000;

constexpr uint32_t kTambOflBufferBytes = 16384;
constexpr uint32_t kTambOflWaitMs = 200;
// Frames taken while looking for the adapter's own: more than any receive ring holds.
constexpr uint32_t kTambOflMostFrames = 4096;

// The legacy receive descriptor's status word: status byte 12, error byte 13.
constexpr uint32_t kTambOflStatusWordAt = 12;
constexpr uint16_t kTambOflIpChecksummed = 1u << 6;  // IPCS
// The two descriptor bytes are read as one little-endian word, so bit 14 here is bit 6 of error
// byte 13, just as bit 6 above is bit 6 of status byte 12.
constexpr uint16_t kTambOflIpChecksumError = 1u << 14;  // IPE

// SCTP: the packet type's SCTP bit, the status word's L4 checksum-computed and CRC-error bits.
constexpr uint64_t kTambOflFirstSctpMac = 66;
constexpr uint64_t kTambOflPacketSctp = 0x400;
constexpr uint64_t kTambOflL4Checksummed = 1u << 5;
constexpr uint64_t kTambOflL4Error = 1u << 29;
constexpr uint32_t kTambOflSctpTxMode = 0x200000;
// 14 + 20 + 8 = 42, which holds for an untagged frame whose IPv4 header carries no options.
constexpr uint32_t kTambOflSctpCrcAt = 42;  // Ethernet, IPv4 and SCTP headers up to the CRC

// The tuple table's kinds in use (bits 0-2) and the (kind, mask) pair by filter number mod 7.
constexpr uint16_t kTambOflTupleKinds = 7;
constexpr uint32_t kTambOflTupleCycle = 7;

// DMA coalescing.
constexpr uint32_t kTambOflDmacControl = 0x2508, kTambOflDmacOn = 0x80000000;
constexpr uint32_t kTambOflDmacCount = 0x3F1C;
constexpr uint32_t kTambOflDmacFrames = 100;
constexpr uint64_t kTambOflDmacFormat = 0xFFFFFFFFFF010000ull;
constexpr uint32_t kTambOflDmacPacingMask = 0xFFFC0;
constexpr uint32_t kTambOflSpeed1000Full = 0x20;
constexpr uint32_t kTambOflMacLoopback = 1;

// The status of the read is dropped; a read that leaves the value untouched comes back as 0.
uint32_t TambOflRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// Takes frames off `queue` until one is for the adapter; its descriptor goes to `descriptor`.
uint32_t TambOflReceiveOwn(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                           uint8_t* buffer, uint8_t (&descriptor)[32]) {
    // The wait happens once, before the first frame. Frames already queued are then taken back to
    // back, with no further wait between them.
    if (_VrexWaitForRxResources(node, queue, kTambOflWaitMs) == 0) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    for (uint32_t i = 0; i < kTambOflMostFrames; ++i) {
        std::memset(buffer, 0, kTambOflBufferBytes);
        std::memset(descriptor, 0, sizeof(descriptor));
        // The size goes in by address, so it is set to the full buffer again for each frame; a
        // smaller value left from the previous frame could otherwise limit the next one.
        uint32_t size = kTambOflBufferBytes;
        uint32_t info = 0;
        // A failed receive ends the search and is reported as the expected packet not having
        // arrived, not with the library's own status.
        if (KopReceiveDataAndDescriptorOnQueue(node->Handle, queue, buffer, &size, &info, descriptor) != KOP_SUCCESS) {
            break;
        }
        if (_VrexIsPacketForAdapter(node, buffer, parameters, queue)) return KOP_SUCCESS;
    }
    return VREX_EXPECTED_PACKET_NOT_RECEIVED;
}

}  // namespace

// The return value says whether a verdict could be read, not whether the checksum was good: a
// flagged error still returns KOP_SUCCESS, with 0 in checksum_good. On any other return
// checksum_good is left as the caller had it.
uint32_t _VrexTambReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* /*stop*/, uint8_t* checksum_good) {
    KopDebugPrint(kTambOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t queue = KopGetCurrentRxQueue(node->Handle);
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(kTambOflBufferBytes));
    if (buffer == nullptr) return KOP_NOT_ENOUGH_SPACE;
    std::memset(buffer, 0, kTambOflBufferBytes);
    uint8_t descriptor[32] = {};
    uint32_t result = TambOflReceiveOwn(node, parameters, queue, buffer, descriptor);
    if (result == KOP_SUCCESS) {
        uint16_t status = 0;
        std::memcpy(&status, descriptor + kTambOflStatusWordAt, sizeof(status));
        // Without IPCS the hardware did not check the header, so the error bit means nothing. A
        // status word of 0x0040 gives 1, 0x4040 gives 0, and 0x4000 fails here.
        if ((status & kTambOflIpChecksummed) == 0) {
            KopDebugPrint(kTambOflFailure, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
            result = VREX_PACKET_FAILED_VALIDATION;
        } else {
            *checksum_good = (status & kTambOflIpChecksumError) == 0 ? 1 : 0;
        }
    }
    KOP_FREE(buffer);
    return result;
}

// Picks the verdict by the adapter's current offload mode. In the SCTP transmit mode it compares
// the CRC found in the frame and ignores `pass`; in other modes it uses the descriptor bits alone,
// so `frame` may be null and `expected_crc` is not looked at.
uint32_t _VrexTambValidateSctpTxRxOffload(VREX_ADAPTER_NODE* node, uint64_t descriptor_low, uint64_t descriptor_high,
                                          uint32_t expected_crc, uint8_t* frame, uint8_t pass) {
    KopDebugPrint(kTambOflEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (KopGetMacType(handle) < kTambOflFirstSctpMac) return VREX_PACKET_FAILED_VALIDATION;
    if ((descriptor_low & kTambOflPacketSctp) == 0) {
        KopDebugPrint(kTambOflFailure, "SCTP packet is not recognized.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    const bool crc_error = (descriptor_high & kTambOflL4Error) != 0;
    if (KopGetOffloadMode(handle) == kTambOflSctpTxMode) {
        if (frame == nullptr) return KOP_INVALID_PARAMETER;
        const uint8_t* at = frame + kTambOflSctpCrcAt;
        // The CRC is read in network byte order, so bytes 12 34 56 78 become 0x12345678, and
        // expected_crc must be in that same order. The frame has to reach at least byte 45.
        const uint32_t crc = uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
        KopDebugPrint(kTambOflProgress, "\nPacketChecksum in Rx'd buffer = %08X\n", crc);
        if (!crc_error && crc == expected_crc) {
            KopDebugPrint(kTambOflProgress, "SCTP Tx CRC offload passed.\n");
            return KOP_SUCCESS;
        }
        KopDebugPrint(kTambOflFailure, "SCTP CRC offload failed.\n");
        KopDebugPrint(kTambOflFailure, "Checksum = %08X.  Expected checksum = %08X.\n", crc, expected_crc);
        return VREX_PACKET_FAILED_VALIDATION;
    }
    // Checked before the error bit, because a clear error bit proves nothing when the hardware
    // computed no CRC.
    if ((descriptor_high & kTambOflL4Checksummed) == 0) {
        KopDebugPrint(kTambOflFailure, "TestPass 0: SCTP Rx Checksum wasn't enabled.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    // A corrupted CRC was sent in this pass, so the error bit is the wanted outcome; for other
    // values of `pass` the same bit is a failure.
    if (pass == 1) {
        if (crc_error) {
            KopDebugPrint(kTambOflProgress, "TestPass1: SCTP CRC error bit set passed.\n");
            return KOP_SUCCESS;
        }
        KopDebugPrint(kTambOflFailure, "TestPass1: SCTP CRC error bit set failed.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (crc_error) {
        KopDebugPrint(kTambOflFailure, "TestPass 0: SCTP CRC error bit not set failed.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    KopDebugPrint(kTambOflProgress, "TestPass 0: SCTP CRC error bit not set passed.\n");
    return KOP_SUCCESS;
}

// The caller owns the record and must provide at least as many entries as the adapter has tuple
// filters, since that count drives the loop. A null entry table is accepted when the count is 0,
// and the record is then still applied.
uint32_t _VrexTambConfigureTupleFiltersForTest(VREX_ADAPTER_NODE* node, void* configuration) {
    KopDebugPrint(kTambOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || configuration == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    auto* record = static_cast<KOP_TUPLE_FILTER_CONFIGURATION*>(configuration);
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    uint32_t queues = KopGetRxQueueCount(handle);
    // Keeps the modulo below from dividing by zero when no receive queue is reported; filters then
    // go to queue 0.
    if (queues == 0) queues = 1;
    if (filters != 0 && record->Entries == nullptr) return KOP_INVALID_PARAMETER;
    record->EnabledKinds = kTambOflTupleKinds;
    // (kind, mask) by filter number mod 7; the entries 3, 4 and 6 take their kind from the number.
    struct KindMask {
        int Kind;  // -1: filter number mod 3
        uint8_t Mask;
    };
    static constexpr KindMask kCycle[kTambOflTupleCycle] = {{0, 16}, {1, 8}, {2, 8}, {-1, 16},
                                                            {-1, 16}, {1, 16}, {-1, 0}};
    for (uint32_t i = 0; i < filters; ++i) {
        KOP_TUPLE_FILTER_ENTRY& e = record->Entries[i];
        std::memset(&e, 0, sizeof(e));
        const KindMask& km = kCycle[i % kTambOflTupleCycle];
        e.SourceAddress = i + 1;
        e.DestinationAddress = i + 257;
        e.DestinationPort = static_cast<uint16_t>(i + 1);
        // Filter 4 takes kind 4 % 3 = 1; filter 10 also lands on cycle entry 3 and takes 10 % 3 =
        // 1, whereas filter 3 gets kind 0. The cycle therefore repeats its masks but not these
        // kinds.
        e.Kind = static_cast<uint8_t>(km.Kind < 0 ? i % 3 : static_cast<uint32_t>(km.Kind));
        e.Queue = static_cast<uint8_t>(i % queues);
        e.Mask = km.Mask;
        e.Priority = static_cast<uint8_t>(i % kTambOflTupleCycle + 1);
        e.Enable = 1;
        // Filters 0, 1 and 2 have kinds 0, 1 and 2, so the filter number serves as the kind here.
        // Changing the first three cycle entries would break that.
        if (i < 3) record->QueueByKind[i] = e.Queue;
    }
    record->ClearFirst = 1;
    return KopSetTupleFilterConfiguration(handle, record, 1);
}

// The result is the transmit status alone; the coalescing counter is printed for the log and not
// judged.
uint32_t _VrexYelkTestDmac(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambOflEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS link{};
    link.Size = sizeof(link);
    link.AutoNegEnabled = 0;
    link.AutoNegAdvertisedSpeedDuplex = kTambOflSpeed1000Full;
    link.AutoNegAdvertisedFlowControl = 0;
    link.ForcedSpeedDuplex = kTambOflSpeed1000Full;
    link.LoopbackMode = kTambOflMacLoopback;
    const uint32_t control = TambOflRead(handle, kTambOflDmacControl);
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = kTambOflDmacFrames;
    parameters.PacketFormat = kTambOflDmacFormat;
    // Spaces the frames by the low 14 bits of the coalescing register times 64: a field of 0x20
    // gives 0x800, or 2048 microseconds. It uses the value read before the enable bit is set.
    parameters.PacketPacingMicrosecondValue = (control << 6) & kTambOflDmacPacingMask;
    parameters.IgnoreLinkStatus = 1;
    parameters.DontResetAdapter = 1;
    parameters.DontStartAdapter = 1;
    KopWriteMacRegister32(handle, kTambOflDmacControl, control | kTambOflDmacOn);
    KopDebugPrint(kTambOflProgress, "DMA coalescing count before transmit: %u\n", TambOflRead(handle, kTambOflDmacCount));
    int32_t stop = 0;
    const uint32_t status = VrexTestTransmit(node, &link, nullptr, 0, nullptr, &stop, parameters);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kTambOflProgress, "DMA coalescing count after transmit: %u\n",
                      TambOflRead(handle, kTambOflDmacCount));
    }
    // Coalescing goes back to what the adapter had.
    KopWriteMacRegister32(handle, kTambOflDmacControl, control);
    return status;
}
