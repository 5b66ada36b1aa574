// The 10G family's checksum and CRC checks, FCoE CRC insertion, the filter set-ups of the library's
// 5-tuple and tunnel tests, DMA coalescing and time sync (dravo_d_ofl.h).
#include <cstring>

#include "dravo_d_ofl.h"
#include "dravo_i.h"
#include "dravo_phy.h"
#include "dravo_type.h"
#include "kop.h"
#include "kopadapter.h"
#include "kopdevice.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kDravoCsumEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoCsumProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kDravoCsumFailure = 0x900000;

// This wait applies once per call of DravoCsumReceiveOwn, before the first frame is read, and not
// again between frames.
constexpr uint32_t kDravoCsumWaitMs = 200;
// SCTP: the generations that report it, the offload bits, where its header sits.
constexpr KOP_MAC_TYPE kDravoCsumSctpFirst = KOP_DRAVO_FAMILY_NERIT, kDravoCsumSctpLast = 0x30063;
// With this mode bit set, the SCTP check compares the checksum found in the received frame. With
// it clear, only the descriptor's error bit is judged.
constexpr uint32_t kDravoCsumSctpTxCrc = 0x200000;
constexpr uint32_t kDravoCsumCtsL2 = 0x10000000, kDravoCsumSia = 0x40000000;
// The untagged offset is the 14-byte Ethernet header plus the 20-byte IPv4 header. The checksum
// field starts 8 bytes into the SCTP header, so in a plain frame it lies at bytes 42 to 45.
constexpr uint32_t kDravoCsumSctpPlain = 34, kDravoCsumIpv4Header = 20, kDravoCsumSctpChecksum = 8;
// FCoE.
constexpr uint64_t kDravoCsumFcoeFormats[2] = {0xFF170001, 0xFF0B0001};
// Paired by index with the packet formats above, so both arrays must keep the same order and
// length. The test loop walks them with one `variant` index.
constexpr uint32_t kDravoCsumFcoeKinds[2] = {VREX_HEADER_FC_TEMPLATE_64_B, VREX_HEADER_FC_TEMPLATE_64};
constexpr uint32_t kDravoCsumFcoeFrames = 1000;
// This many bytes are cut from the end of the built frame before it is sent, and the inserted CRC
// is then looked for at the cut.
constexpr uint32_t kDravoCsumFcoeTrailer = 8;
// Chosen so that the four CRC bytes behind the longest sent frame still end inside the 16 KB
// buffer: 16380 + 4 = 16384.
constexpr uint32_t kDravoCsumFcoeLongest = 16380;
constexpr uint16_t kDravoCsumFcoeCrcInsertion = 128;
constexpr uint32_t kDravoCsumFcoeOffload = 0x800000;
// 5-tuple and tunnel filters.
constexpr uint32_t kDravoCsumTupleMode = 7;
// Indexed by the filter number modulo 7, so the table's length and that modulus must change
// together.
constexpr uint8_t kDravoCsumTupleMasks[7] = {16, 15, 13, 14, 12, 4, 0};
constexpr uint32_t kDravoCsumSteerplanOffload = 0x2000000;
// The allocation and the clearing use this size, while `entries[i]` steps by the size of the
// structure, so the two must agree. The raw writes reach byte 63 of an entry.
constexpr uint32_t kDravoCsumTunnelEntryBytes = 64;
constexpr uint8_t kDravoCsumTunnelFlow = 13;
constexpr uint32_t kDravoCsumTunnelMark = 0x400000;
// DMA coalescing.
constexpr uint32_t kDravoCsumDmacControl = 0x02400, kDravoCsumDmacOn = 0x80000000;
// Keeps bits 6 to 21, which after the shift by 6 are the low 16 bits of the control register.
constexpr uint32_t kDravoCsumDmacPacing = 0x3FFFC0;
constexpr uint64_t kDravoCsumDmacFormat = 0xFFFFFFFFFF010000ULL;
constexpr uint32_t kDravoCsumDmacFrames = 100;
constexpr uint32_t kDravoCsumSpeed10G = 0x80;
// Time sync: test ids and PHY types of the loopback choice.
constexpr uint32_t kDravoCsumTestTransceiverLoopback = 7, kDravoCsumTestPhyLoopback = 6;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The bytes
// 00 08 00 00 give 0x00000800.
uint32_t DravoCsumLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Receives from `queue` until a frame for the adapter arrives, its descriptor copied; false when none
// came within the wait or a receive failed.
bool DravoCsumReceiveOwn(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue, uint8_t* receive,
                         uint32_t* received, uint8_t* descriptor, uint32_t fcoe_expected, bool log_expected) {
    if (_VrexWaitForRxResources(node, queue, kDravoCsumWaitMs) == 0) return false;
    // Frames that are not for the adapter are dropped and the next one is read into the same
    // buffer. The loop ends with an own frame or with the first receive that fails.
    for (;;) {
        // Set afresh on each pass because the call overwrites it: it goes in as the buffer's size
        // and is read afterwards as the frame's length.
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        // Cleared on each pass so that no bits of a skipped frame's descriptor can be taken for
        // those of the next one.
        std::memset(descriptor, 0, dravoofl::kDescriptorBytes);
        if (KopReceiveDataAndDescriptorOnQueue(node->Handle, queue, receive, &size, &flags, descriptor) !=
            KOP_SUCCESS) {
            return false;
        }
        // Printed before the address check, so the line can appear several times for one sent
        // frame when other frames arrive first.
        if (log_expected) KopDebugPrint(kDravoCsumProgress, "Expected Crc = %08X\n", fcoe_expected);
        if (_VrexIsPacketForAdapter(node, receive, parameters, queue)) {
            *received = size;
            return true;
        }
    }
}

// One FCoE frame of the header kind `kind`: sent without its trailer, it must come back with the FC CRC
// the template computed in the trailer's place.
uint32_t DravoCsumFcoeFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t kind, uint8_t* frame,
                            uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // One header is added per frame. Without this, the headers of up to a thousand earlier frames
    // would pile up on the node's stack.
    _VrexClearPacketHeaderStack(node);
    VREX_PACKET_HEADER* slot = _VrexAddPacketHeader(node, kind);
    if (slot == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The two fields belong to the slot just added, so they have to be set for each frame and
    // before the template is built from the stack.
    slot->TypeArea[VREX_FC_COMPUTE_CRC] = 0;
    slot->TypeArea[VREX_FC_APPEND_FCS] = 0;
    uint32_t expected = 0;
    const uint32_t built = _VrexBuildPacketFromTemplate(node, parameters, &expected, frame);
    // The first test keeps the unsigned subtraction from wrapping when the build returned 0 or too
    // few bytes. A build of 16388 bytes passes with a length of 16380; one of 16389 is refused.
    if (built <= kDravoCsumFcoeTrailer || built - kDravoCsumFcoeTrailer > kDravoCsumFcoeLongest) {
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint32_t length = built - kDravoCsumFcoeTrailer;
    // The request for CRC insertion travels in the adapter's shared transmit context and not in
    // the send call's arguments, so it must be in place before the send.
    if (KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle); record != nullptr) {
        record->TxOffloadContext.HeaderFlags = kDravoCsumFcoeCrcInsertion;
    }
    uint32_t options = 1;
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
    uint32_t received = 0;
    uint8_t descriptor[dravoofl::kDescriptorBytes];
    // Successive frames carry their CRC at the same offset, so bytes left from the last frame
    // could otherwise pass for this one's.
    std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
    if (!DravoCsumReceiveOwn(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, descriptor, expected,
                             true)) {
        KopDebugPrint(kDravoCsumFailure, "\nNo packet received in FCoE Tx checksum offload test.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    // The sent data ended at `length`, so a matching CRC there was added after the frame left this
    // buffer. The match also needs `received` to reach at least `length` + 4.
    if (dravoofl::FcCrcMatches(receive, received, VREX_FRAME_BUFFER_SIZE, length, expected)) return KOP_SUCCESS;
    KopDebugPrint(kDravoCsumFailure, "\nFcoe Crc does not match.\n");
    // Lists the expected bytes most significant first, in the order they are compared: 0x12345678
    // prints as 12, 34, 56, 78. The limit on `length` keeps the index inside the receive buffer.
    for (uint32_t k = 0; k < 4; ++k) {
        KopDebugPrint(kDravoCsumFailure, "FcCrcExpected[%d]=%02X, RxBuffer[%d+%d]=%02X\n", static_cast<int>(k),
                      static_cast<uint8_t>(expected >> (24 - 8 * k)), static_cast<int>(length), static_cast<int>(k),
                      receive[length + k]);
    }
    return VREX_PACKET_FAILED_VALIDATION;
}

}  // namespace

// ---- the checks ----

namespace dravoofl {

// Works on the little-endian first dword, so a descriptor whose byte 1 is 0x08 answers true.
bool NfsBit(const uint8_t* descriptor) { return (DravoCsumLe32(descriptor) & kNfsBit) != 0; }

// `good` is written only when the result is true. A last dword of 0x0040 gives true with good 1,
// 0x8040 gives true with good 0, and 0x8000 gives false because the error bit means nothing
// without the computed bit.
bool Ipv4Checked(const uint8_t* descriptor, uint8_t* good) {
    const uint32_t last = DravoCsumLe32(descriptor + 12);
    if ((last & kIpv4Computed) == 0) return false;
    *good = (last & kIpv4Error) == 0 ? 1 : 0;
    return true;
}

SctpVerdict CheckSctp(uint32_t status, uint32_t errors, bool tx_crc, uint32_t sctp_start, const uint8_t* frame,
                      uint32_t frame_bytes, uint32_t expected, uint8_t pass, uint32_t* checksum) {
    *checksum = 0;
    // The two bits come from different descriptor words, and both are needed before the error bit
    // is worth reading. This holds for both kinds of check below.
    if ((status & kSctpPacket) == 0 || (errors & kL4Computed) == 0) return SctpVerdict::NotRecognised;
    const bool crc_error = (errors & kL4Error) != 0;
    // `pass` plays no part in this branch. The bounds are tested by subtraction so that a large
    // start cannot wrap: in a 16384-byte buffer a start of 16372 leaves exactly the 12 bytes
    // needed, and 16373 is refused.
    if (tx_crc) {
        // The checksum's four bytes lie inside the buffer, or the frame cannot be judged.
        if (frame == nullptr || sctp_start > frame_bytes || frame_bytes - sctp_start < kDravoCsumSctpChecksum + 4) {
            return SctpVerdict::OutOfBuffer;
        }
        *checksum = VrexGetBe32(frame + sctp_start + kDravoCsumSctpChecksum);
        // A matching checksum is not enough: the device's own error bit must be clear as well.
        return crc_error || *checksum != expected ? SctpVerdict::OffloadFailed : SctpVerdict::Pass;
    }
    // The error bit has to agree with the expectation: set with `pass` 1 is a pass, set with
    // `pass` 0 is ErrorBitWrong. Any value other than 1 expects a clear bit. The frame is not
    // touched here, so it may be null.
    return crc_error == (pass == 1) ? SctpVerdict::Pass : SctpVerdict::ErrorBitWrong;
}

// Subtracting only after `at` is known to be in range avoids the overflow that `at + 4` could
// have. With `at` 60, a frame of 64 bytes can match and one of 63 cannot, even if the buffer goes
// on.
bool FcCrcMatches(const uint8_t* frame, uint32_t received, uint32_t buffer_bytes, uint32_t at, uint32_t expected) {
    if (frame == nullptr || at > received || received - at < 4 || at > buffer_bytes || buffer_bytes - at < 4) {
        return false;
    }
    return VrexGetBe32(frame + at) == expected;
}

}  // namespace dravoofl

// ---- checksum and CRC offloads ----

uint32_t _VrexDravoReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               int32_t* /*ignored*/, uint8_t* checksum_good) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    // `parameters` is needed to recognise the adapter's own frame, and `checksum_good` carries the
    // verdict, so neither may be null.
    if (node == nullptr || parameters == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (receive == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint32_t received = 0;
    uint8_t descriptor[dravoofl::kDescriptorBytes];
    const bool found = DravoCsumReceiveOwn(node, parameters, KopGetCurrentRxQueue(node->Handle), receive, &received,
                                           descriptor, 0, false);
    // The frame can go before the verdict is formed, because that is read from the descriptor copy
    // alone.
    KOP_FREE(receive);
    // An expired wait and a failed receive are not told apart: both come back as a packet not
    // received.
    if (!found) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    // Success means only that the device checked the header. A bad checksum also returns
    // KOP_SUCCESS, with `checksum_good` 0, so the caller must look at both. On the other returns
    // the flag is left as it was.
    if (dravoofl::Ipv4Checked(descriptor, checksum_good)) return KOP_SUCCESS;
    KopDebugPrint(kDravoCsumFailure, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
    return VREX_PACKET_FAILED_VALIDATION;
}

// Receives nothing itself: the caller hands in the descriptor words and the buffer of a frame that
// has already arrived. The buffer must really be VREX_FRAME_BUFFER_SIZE long when the transmit CRC
// offload is on, since that is the bound used.
uint32_t _VrexDravoValidateSctpTxRxOffload(VREX_ADAPTER_NODE* node, uint32_t status, uint32_t errors,
                                           uint32_t expected, const uint8_t* frame, uint8_t pass) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_MAC_TYPE type = KopGetMacType(node->Handle);
    // A MAC type outside the range fails the validation before the descriptor is looked at.
    if (type < kDravoCsumSctpFirst || type > kDravoCsumSctpLast) return VREX_PACKET_FAILED_VALIDATION;
    const uint32_t mode = KopGetOffloadMode(node->Handle);
    const bool tx_crc = (mode & kDravoCsumSctpTxCrc) != 0;
    uint32_t start = kDravoCsumSctpPlain;
    // A tag moves the SCTP header, so its header length takes the place of the plain 14 bytes in
    // front of the IPv4 header. When both mode bits are set, the first branch decides.
    if ((mode & kDravoCsumCtsL2) != 0) {
        start = _VrexGetTagHeaderLength(node, kDravoCsumCtsL2) + kDravoCsumIpv4Header;
    } else if ((mode & kDravoCsumSia) != 0) {
        start = _VrexGetTagHeaderLength(node, kDravoCsumSia) + kDravoCsumIpv4Header;
    }
    uint32_t checksum = 0;
    const dravoofl::SctpVerdict verdict =
        dravoofl::CheckSctp(status, errors, tx_crc, start, frame, VREX_FRAME_BUFFER_SIZE, expected, pass, &checksum);
    // Each verdict but Pass returns from inside the switch, so the code after it runs for a pass
    // only. Only OffloadFailed has a found checksum to print.
    switch (verdict) {
        case dravoofl::SctpVerdict::NotRecognised:
            KopDebugPrint(kDravoCsumFailure, "SCTP packet is not recognized.\n");
            return VREX_PACKET_FAILED_VALIDATION;
        case dravoofl::SctpVerdict::OutOfBuffer:
            KopDebugPrint(kDravoCsumFailure, "SCTP CRC offload failed.\n");
            return VREX_PACKET_FAILED_VALIDATION;
        case dravoofl::SctpVerdict::OffloadFailed:
            KopDebugPrint(kDravoCsumProgress, "\nPacketChecksum in Rx'd buffer = %08X\n", checksum);
            KopDebugPrint(kDravoCsumFailure, "SCTP CRC offload failed.\n");
            KopDebugPrint(kDravoCsumFailure, "Checksum = %08X.  Expected checksum = %08X.\n", checksum, expected);
            return VREX_PACKET_FAILED_VALIDATION;
        case dravoofl::SctpVerdict::ErrorBitWrong:
            KopDebugPrint(kDravoCsumFailure, pass == 1 ? "TestPass1: SCTP CRC error bit set failed.\n"
                                                       : "TestPass 0: SCTP CRC error bit not set failed.\n");
            return VREX_PACKET_FAILED_VALIDATION;
        case dravoofl::SctpVerdict::Pass:
            break;
    }
    if (tx_crc) {
        KopDebugPrint(kDravoCsumProgress, "\nPacketChecksum in Rx'd buffer = %08X\n", checksum);
        KopDebugPrint(kDravoCsumProgress, "SCTP Tx CRC offload passed.\n");
    } else {
        KopDebugPrint(kDravoCsumProgress, pass == 1 ? "TestPass1: SCTP CRC error bit set passed.\n"
                                                    : "TestPass 0: SCTP CRC error bit not set passed.\n");
    }
    return KOP_SUCCESS;
}

uint32_t _VrexDravoTestFcoeTxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    KopDebugPrint(kDravoCsumProgress, "LoopBack Mode in fcoe test= %d\n", static_cast<int>(node->DefaultLoopbackMode));
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    KopDebugPrint(kDravoCsumProgress, "Testing FCOE TX CRC offload.\n");
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // The test overwrites the format in the caller's structure for each variant, so it is kept
    // here and put back at the end.
    const uint64_t format = parameters->PacketFormat;
    // Carries a failure past the loops, whose conditions test it, to the clean-up below. Every
    // path after the adapter's start therefore reaches the stop.
    uint32_t result = KOP_SUCCESS;
    if (frame == nullptr || receive == nullptr ||
        (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS)) {
        result = KOP_NOT_ENOUGH_SPACE;
    }
    // Two variants of a thousand frames each, sent and checked one at a time. The first failing
    // frame ends both loops and its status becomes the result.
    for (uint32_t variant = 0; variant < 2 && result == KOP_SUCCESS; ++variant) {
        parameters->PacketFormat = kDravoCsumFcoeFormats[variant];
        for (uint32_t n = 0; n < kDravoCsumFcoeFrames && result == KOP_SUCCESS; ++n) {
            result = DravoCsumFcoeFrame(node, parameters, kDravoCsumFcoeKinds[variant], frame, receive);
        }
    }
    // The last frame's header is still on the stack here, and would otherwise stay on the node for
    // whoever builds the next packet.
    _VrexClearPacketHeaderStack(node);
    parameters->PacketFormat = format;
    KopSetOffloadMode(handle, 0);
    KOP_FREE(frame);
    KOP_FREE(receive);
    KopStopAdapter(handle);
    return result;
}

// ---- filter set-ups, DMA coalescing, time sync ----

uint32_t _VrexDravoConfigureTupleFiltersForTest(VREX_ADAPTER_NODE* node, void* configuration) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    auto* c = static_cast<KOP_TUPLE_FILTER_CONFIGURATION*>(configuration);
    if (node == nullptr || c == nullptr || c->Entries == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The caller must have sized `Entries` for at least this count, as the loop writes that many
    // without a further check.
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    const uint32_t queues = KopGetRxQueueCount(handle);
    c->Mode = kDravoCsumTupleMode;
    // One flag for each value `Kind` can take, 0 to 2.
    bool recorded[3] = {};
    for (uint32_t i = 0; i < filters; ++i) {
        KOP_TUPLE_FILTER_ENTRY& e = c->Entries[i];
        // Addresses and ports are derived from the index so that filters differ: filter 0 gets
        // source address 1, destination address 257, source port 257 and destination port 1.
        e.SourceAddress = i + 1;
        e.DestinationAddress = i + 257;
        e.SourcePort = static_cast<uint16_t>(i + 257);
        e.DestinationPort = static_cast<uint16_t>(i + 1);
        // The remainder picks the mask and the priority, so the seven combinations repeat through
        // the table with priorities 1 to 7.
        const uint32_t r = i % 7;
        // Remainder 0 gives kind 0. Remainder 1 alternates between 2 and 1, since 7 is odd: filter
        // 1 gets 2, filter 8 gets 1, filter 15 gets 2. The others take the index modulo 3, so
        // filter 5 gets 2.
        e.Kind = static_cast<uint8_t>(r == 0 ? 0 : r == 1 ? (i & 1) + 1 : i % 3);
        // Guards the modulo against a queue count of zero, in which case the entry keeps the queue
        // and the valid mark it came with. With 4 queues, filter 6 goes to queue 2.
        if (queues != 0) {
            e.Queue = static_cast<uint8_t>(i % queues);
            e.Reserved[0] = 1;  // the queue is valid
        }
        e.Mask = kDravoCsumTupleMasks[r];
        e.Priority = static_cast<uint8_t>(r + 1);
        e.Enable = 1;
        // Only the first filter of each kind in the remainder 1 group is noted: filter 1 for kind
        // 2 and filter 8 for kind 1. With 16 queues these record queues 1 and 8. With fewer than
        // nine filters, the slot for kind 1 is not written.
        if (r == 1 && !recorded[e.Kind]) {
            recorded[e.Kind] = true;
            c->QueueByKind[e.Kind] = e.Queue;
        }
    }
    return KopSetTupleFilterConfiguration(handle, c, 1);
}

uint32_t _VrexSarvoConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t queue, void* parameters) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    // Leaves before the caller's parameters are changed. The same value reports a rejected
    // configuration at the end.
    if (filters == 0) return 1;
    if (parameters != nullptr) {
        auto* record = static_cast<VREX_TXRX_PARAMETERS*>(parameters);
        // Replaces the whole offload setting, so whatever the caller had chosen before is lost.
        record->EnableOffloads = static_cast<int32_t>(kDravoCsumSteerplanOffload);
    }
    auto* entries = static_cast<KOP_STEERPLAN_FILTER_ENTRY*>(KOP_ALLOCATE(filters * kDravoCsumTunnelEntryBytes));
    if (entries == nullptr) {
        KopDebugPrint(kDravoCsumFailure, "Failed to allocate memory for Steerplan filters.\n");
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Only a few bytes of each entry are written below, so the rest must start as zero and not as
    // leftover memory.
    std::memset(entries, 0, filters * kDravoCsumTunnelEntryBytes);
    // The fields are written by byte offset, so any change to the entry's layout has to be
    // followed here. Only the first entry carries the tunnel flow, the queue and the mark.
    auto* first = reinterpret_cast<uint8_t*>(&entries[0]);
    first[43] = kDravoCsumTunnelFlow;
    first[56] = static_cast<uint8_t>(queue);
    // Covers bytes 57 and 58, which become 1 and 0. The remaining entries differ in this: they get
    // 1 in byte 58.
    VrexPutLe16(first + 57, 1);
    VrexPutLe32(first + 60, kDravoCsumTunnelMark);
    for (uint32_t i = 1; i < filters; ++i) reinterpret_cast<uint8_t*>(&entries[i])[58] = 1;
    KOP_STEERPLAN_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries;
    configuration.PerfectMatch = 1;  // tunnel filters are perfect-match filters
    const uint32_t status = KopSetSteerplanFilterConfiguration(handle, &configuration, 1);
    KOP_FREE(entries);
    // Any failure status is folded into 1, so the device call's own code does not reach the
    // caller.
    return status != KOP_SUCCESS ? 1 : 0;
}

uint32_t _VrexSarvoTestDmac(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS link{};
    link.Size = sizeof(link);
    link.AutoNegEnabled = 0;
    link.AutoNegAdvertisedSpeedDuplex = kDravoCsumSpeed10G;
    link.AutoNegAdvertisedFlowControl = 0;
    link.ForcedSpeedDuplex = kDravoCsumSpeed10G;
    link.LoopbackMode = 1;
    VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
    if (parameters == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // Serves two purposes: the pacing is derived from it, and it is what gets written back after
    // the test. It must be read before the enable bit is written.
    uint32_t saved = 0;
    KopReadMacRegister32(handle, kDravoCsumDmacControl, &saved);
    parameters->PacketsToSend = kDravoCsumDmacFrames;
    parameters->PacketFormat = kDravoCsumDmacFormat;
    parameters->IgnoreLinkStatus = 1;
    // Multiplies the register's low 16 bits by 64, so the packet pacing follows the value found
    // there: 0x32 gives 0xC80, or 3200 microseconds.
    parameters->PacketPacingMicrosecondValue = (saved << 6) & kDravoCsumDmacPacing;
    // Adds only the top bit and keeps the other settings as they were found.
    KopWriteMacRegister32(handle, kDravoCsumDmacControl, saved | kDravoCsumDmacOn);
    int32_t stop = 0;
    const uint32_t status = VrexTestTransmit(node, &link, nullptr, 0, nullptr, &stop, *parameters);
    // The transmit test resets the adapter, which clears the register, so coalescing does not stay
    // on as written: the value found is put back, leaving the caller's setting as it was.
    KopWriteMacRegister32(handle, kDravoCsumDmacControl, saved);
    KOP_FREE(parameters);
    return status;
}

uint32_t _VrexSarvoTestTimeSyncSupportinHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoCsumEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Declared at function level because `link_settings` may be pointed at it and must stay valid
    // through the final call.
    KOP_LINK_SETTINGS defaults{};
    if (link_settings == nullptr) {
        if (VrexGetDefaultLinkSettings(node, &defaults) != KOP_SUCCESS) {
            KopDebugPrint(kDravoCsumFailure, "Unable to get link settings!\n");
            return VREX_TIMESYNC_TEST_FAILED;
        }
        const KopDravoFamilyState* state = _KopDravoGetValidFamilyState(node->Handle);
        // Without a family state the type falls to 0, and the choice below goes on with that
        // value.
        const uint32_t phy = state != nullptr ? static_cast<uint32_t>(state->hw.phy.type) : 0;
        // When the first test is supported but the PHY is neither of the two named, the default
        // loopback mode stays. The second test is not consulted then, because it hangs on the
        // outer condition.
        if (VrexIsTestSupported(node, kDravoCsumTestTransceiverLoopback)) {
            if (phy == dravo_phy_kr || phy == dravo_phy_kx4) defaults.LoopbackMode = 3;
        } else if (VrexIsTestSupported(node, kDravoCsumTestPhyLoopback) && phy != dravo_phy_ext_1g_t) {
            defaults.LoopbackMode = 2;
        }
        link_settings = &defaults;
    }
    // Settings passed in by the caller arrive here unchanged; the loopback choice above applies to
    // the defaults only.
    return _VrexGenericTestTimeSyncSupportinHw(node, parameters, link_settings, stop);
}

// ---- the test table's slot forms ----

uint32_t _VrexDravoIovMailboxSlot(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* /*stop*/,
                                  void* /*third*/, void* /*fourth*/, void* /*fifth*/) {
    return _VrexDravoTestIovMailbox(node, vf_node);
}

uint32_t _VrexDravoValidateSctpSlot(VREX_ADAPTER_NODE* node, uint64_t low, uint64_t high, uint32_t expected,
                                    uint8_t* frame, uint8_t pass) {
    // The casts keep the lower half of each quadword, that is descriptor bytes 0 to 3 and 8 to 11.
    // A `high` of 0xAAAAAAAA00000020 passes on 0x20, the layer-4 computed bit.
    return _VrexDravoValidateSctpTxRxOffload(node, static_cast<uint32_t>(low), static_cast<uint32_t>(high), expected,
                                             frame, pass);
}

uint32_t _VrexDravoFcoeTxCrcSlot(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
    if (parameters == nullptr) return KOP_NOT_ENOUGH_SPACE;
    parameters->EnableOffloads = static_cast<int32_t>(kDravoCsumFcoeOffload);
    parameters->AcceptBroadcastPackets = 1;  // the FC templates are addressed to everyone
    // Nothing else can reach this flag, so a run through this slot is not cancelled by the caller.
    int32_t stop = 0;
    // The parameters belong to this function and are freed on return from the test, whatever its
    // result.
    const uint32_t status = _VrexDravoTestFcoeTxCrcOffload(node, parameters, nullptr, &stop);
    KOP_FREE(parameters);
    return status;
}
