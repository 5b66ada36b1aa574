// Security offload tests: MACsec, IPsec with the adapter's security-association table, and IPsec
// combined with TCP segmentation, each in loopback against the frames the library builds.
#include <cstring>

#include "kopgeneric.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kVrexSecProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexSecFailure = 0x900000;
constexpr uint32_t kVrexSecMacsec = 0x4000;
constexpr uint32_t kVrexSecIpsec = 0x8000;
constexpr uint32_t kVrexSecIpsecSegmentation = 0xA000;
constexpr uint32_t kVrexSecRxMacsec = 0x1000;
constexpr uint32_t kVrexSecRxIpsec = 0x10000;
constexpr uint32_t kVrexSecMacsecFrames = 100;
// Upper bound on frames for both IPsec tests; the first failing frame ends the run earlier.
constexpr uint32_t kVrexSecIpsecFrames = 1500;
constexpr uint32_t kVrexSecIcvBytes = 16;
constexpr uint32_t kVrexSecFullTable = 256;
constexpr uint32_t kVrexSecSegmentBufferSize = 18252;
constexpr uint32_t kVrexSecSegmentSlots = 32;  // 128 bytes of segment lengths
constexpr uint32_t kVrexSecSendFlags = 1;

// The test's own buffers, freed on every path.
struct VrexSecBuffers {
    uint8_t* Frame = nullptr;
    uint8_t* Receive = nullptr;
    KOP_IPSEC_SA* Table = nullptr;
    uint8_t* Segments = nullptr;
    uint32_t* SegmentLengths = nullptr;
    ~VrexSecBuffers() {
        KOP_FREE(Frame);
        KOP_FREE(Receive);
        KOP_FREE(Table);
        KOP_FREE(Segments);
        KOP_FREE(SegmentLengths);
    }
};

// Both directions are switched together, and the tests call this only once the adapter has been
// reset or started.
void VrexSecDescriptorTypes(KOP_ADAPTER_HANDLE handle) {
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 1);
}

// A receive on the current receive queue into the zeroed receive buffer.
uint32_t VrexSecReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* receive,
                        uint32_t* length, int32_t* stop, uint32_t* flags) {
    *length = VREX_FRAME_BUFFER_SIZE;
    *flags = 0;
    return _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(node->Handle), receive, length, stop,
                                        flags);
}

// Sends on the current transmit queue. The tests do not look at the returned status; a frame that
// was not sent shows up as one that is not received.
uint32_t VrexSecSend(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* frame, uint32_t length) {
    uint32_t flags = kVrexSecSendFlags;
    return _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(node->Handle), frame, length, &flags);
}

// Offset of the TCP header of a received frame (behind AH or ESP), 0 when the frame has none.
uint32_t VrexSecTcpOffset(const uint8_t* frame, uint32_t length) {
    uint32_t type = 0;
    uint64_t signature = 0;
    // The parser's offset counts only if it stopped at a TCP header. For another type 0 is
    // returned, which callers can tell apart because a TCP header never starts a frame.
    const uint32_t offset = _VrexParseIpv4Frame(frame, length, &type, &signature);
    return type == VREX_HEADER_TCP ? offset : 0;
}

// The test's security associations: key words and salt derived from the entry index (a fixed test
// vector, not a secret), then the address, SPI, mode and sequence words. `segmentation` selects the
// IPsec-with-segmentation variant (another salt, mode 0 throughout).
uint32_t VrexSecStoreTable(KOP_ADAPTER_HANDLE handle, KOP_IPSEC_SA* entries, uint32_t count, bool segmentation) {
    // `entries` must have room for `count` associations. Clearing them first leaves the fields not
    // set below, such as the first three address words, at zero.
    std::memset(static_cast<void*>(entries), 0, count * sizeof(KOP_IPSEC_SA));
    for (uint32_t d = 0; d < count; ++d) {
        KOP_IPSEC_SA& entry = entries[d];
        const uint32_t i = d + 1;
        for (uint32_t word = 0; word < 4; ++word) {
            // The multiplications bind tighter than the exclusive or, and overflow simply wraps.
            // For entry 0, i is 1 and the first word is 0x01010101 ^ 0x9E3779B9 = 0x9F3678B8. The
            // bytes are stored in host order.
            const uint32_t value = i * 0x01010101u ^ (word + 1) * 0x9E3779B9u;
            std::memcpy(entry.Key + 4 * word, &value, sizeof(value));
        }
        entry.Salt = segmentation ? ~(i * 0x2545F491u) : i * 0x01000193u + 0x5A5A;
        // A full table of 256 gets a distinct address word per entry. Any other size repeats after
        // 128, so entries 0 and 128 both get 1 and differ by SPI.
        entry.Address[3] = count == kVrexSecFullTable ? i : d % 128 + 1;
        entry.Spi = i;
        // Plain IPsec cycles through modes 0, 1 and 2. Entry 0 has mode 0, which matters because
        // the frame check takes its TCP offset from mode 0 frames.
        entry.Mode = segmentation ? 0 : d % 3;
        entry.Word11 = i;
        entry.Word12 = i;
    }
    KOP_IPSEC_SA_TABLE table{};
    table.Entries = entries;
    table.Word = static_cast<uint16_t>(count);
    table.CurrentIndex = 0;
    table.Extra[0] = 1;
    table.Extra[1] = 1;
    return KopSetIpSecSaTable(handle, &table);
}

// The preparation the IPsec tests share after their allocations.
void VrexSecIpsecPrepare(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                         int32_t* stop) {
    // This overwrites the offload mode, so the tests read the mode they restore later before
    // calling this function.
    KopSetOffloadMode(node->Handle, 0);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
}

void VrexSecDumpReceived(uint32_t category, const uint8_t* frame, uint32_t length) {
    if (length == 0) return;
    KopDebugPrint(category, "Received Packet:");
    _VrexDumpPacket(frame, length);
}

// One frame of the plain IPsec test; `tcp_offset` carries the TCP offset of the last mode-0 frame.
uint32_t VrexSecIpsecFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                           VrexSecBuffers& buffers, uint32_t number, uint32_t* tcp_offset) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    _VreXsetIpSec(node, parameters, number);
    KOP_IPSEC_SA sa{};
    _KopGetCurrentIpSecSa(handle, &sa);
    const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, buffers.Frame);
    _VrexDumpPacket(buffers.Frame, length);
    VrexSecSend(node, parameters, buffers.Frame, length);
    uint32_t received = 0;
    uint32_t flags = 0;
    const uint32_t status = VrexSecReceive(node, parameters, buffers.Receive, &received, stop, &flags);
    // Only a missing frame ends the check here. Other receive statuses are not failures by
    // themselves; the receive flag and the comparison below decide.
    if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kVrexSecFailure, "No packet received in Ipsec offload test.");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    _VrexDumpPacket(buffers.Receive, received);
    if ((flags & kVrexSecRxIpsec) == 0) {
        KopDebugPrint(kVrexSecFailure, "IpSec offload failure.");
        KopDebugPrint(kVrexSecFailure, "Receive Flags %08X", flags);
        return VREX_PACKET_FAILED_VALIDATION;
    }
    KopDebugPrint(kVrexSecProgress, "IpSec Packet recognized.");
    bool match = false;
    if (sa.Mode != 0) {
        // The comparison gets the offset remembered from an earlier mode 0 frame, because this
        // frame's own offset is not determined. Before the first mode 0 frame that offset is 0.
        match = _VrexComparePacketData(node, buffers.Receive, received, buffers.Frame, length, *tcp_offset);
        // The hardware fills the integrity check value at the end of the frame.
        if (!match && received >= kVrexSecIcvBytes && node->CorruptedPacket.BadOffset >= received - kVrexSecIcvBytes) {
            KopDebugPrint(kVrexSecProgress,
                          "Even though the packet match failed, it was expected and is at the expected location of "
                          "ICV field which is updated by HW and we don't compute the value in SW ");
            match = true;
        }
    } else {
        *tcp_offset = VrexSecTcpOffset(buffers.Receive, received);
        match = _VrexComparePacketDataFromOffset(node, buffers.Receive, received, buffers.Frame, length, *tcp_offset);
    }
    if (!match) {
        KopDebugPrint(kVrexSecFailure, "IpSec offload failure.");
        KopDebugPrint(kVrexSecFailure, "Receive Flags %d", static_cast<int>(flags));
        return VREX_PACKET_FAILED_VALIDATION;
    }
    return KOP_SUCCESS;
}

// One frame of the segmentation test: the frame goes out whole, its segments come back one by one.
uint32_t VrexSecSegmentedFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                               VrexSecBuffers& buffers, uint32_t number) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    _VreXsetIpSec(node, parameters, number);
    const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, buffers.Frame);
    uint32_t count = 0;
    _VrexSegmentTcpPacket(node, buffers.Frame, length, buffers.Segments, kVrexSecSegmentBufferSize,
                          buffers.SegmentLengths, kVrexSecSegmentSlots, &count);
    VrexSecSend(node, parameters, buffers.Frame, length);
    uint32_t remaining = count;
    for (;;) {
        uint32_t received = 0;
        uint32_t flags = 0;
        const uint32_t status = VrexSecReceive(node, parameters, buffers.Receive, &received, stop, &flags);
        // This is also how the loop ends when too few segments match: once nothing more arrives,
        // the frame has failed.
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) return VREX_PACKET_FAILED_VALIDATION;
        if ((flags & kVrexSecRxIpsec) == 0) {
            KopDebugPrint(kVrexSecFailure, "IpSec offload  along with TSo failure.");
            KopDebugPrint(kVrexSecFailure, "Receive Flags %d", static_cast<int>(flags));
            return VREX_PACKET_FAILED_VALIDATION;
        }
        KOP_IPSEC_SA sa{};
        _KopGetCurrentIpSecSa(handle, &sa);
        // The header and integrity area the hardware fills is left out of the comparison.
        const uint32_t tcp = VrexSecTcpOffset(buffers.Receive, received);
        // Clears the 16 bytes in front of the TCP header in the received copy. The size check
        // keeps the start inside the buffer and also skips frames without a TCP header, whose
        // offset is 0.
        if (tcp >= kVrexSecIcvBytes) std::memset(buffers.Receive + tcp - kVrexSecIcvBytes, 0, kVrexSecIcvBytes);
        // No segments were produced, so the first frame received is compared with the whole sent
        // frame and settles the result at once.
        if (count == 0) {
            if (_VrexComparePacketDataWhole(node, buffers.Receive, received, buffers.Frame, length,
                                            parameters->PacketVerifyPercentage)) {
                return KOP_SUCCESS;
            }
            KopDebugPrint(kVrexSecFailure, "IpSec offload along with Tso failure.");
            KopDebugPrint(kVrexSecFailure, "Receive Flags %d", static_cast<int>(flags));
            return VREX_PACKET_FAILED_VALIDATION;
        }
        // Index of the segment expected next. With 3 segments and 2 still open, k is 1.
        const uint32_t k = count - remaining;
        uint64_t at = 0;
        // The segments have no stored positions, so the start is the sum of the earlier lengths:
        // after two segments of 1000 bytes, the third starts at 2000. The 64-bit sum cannot wrap
        // before the bounds check below.
        for (uint32_t before = 0; before < k; ++before) at += buffers.SegmentLengths[before];
        if (at + buffers.SegmentLengths[k] > kVrexSecSegmentBufferSize) return VREX_PACKET_FAILED_VALIDATION;
        // A frame that does not match is followed by the next one, compared with the same segment.
        if (_VrexComparePacketDataWhole(node, buffers.Receive, received, buffers.Segments + at,
                                        buffers.SegmentLengths[k], parameters->PacketVerifyPercentage) &&
            --remaining == 0) {
            return KOP_SUCCESS;
        }
    }
}

}  // namespace

// Sends up to 100 frames in MACsec mode and expects each one back flagged and identical. The
// checks are ordered so that the message names the first cause: nothing received, offload flag
// missing, or contents different. The first failure ends the loop, and the offload mode is
// restored whatever the result.
uint32_t _VrexGenericTestMacSecOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The caller can ask to keep the adapter's state, in which case it is only started and not
    // reset.
    if (parameters->DontResetAdapter) {
        KopStartAdapter(handle);
    } else {
        KopResetAdapter(handle);
    }
    VrexSecDescriptorTypes(handle);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    _VrexFeatureUnits(node, 1);
    VrexSecBuffers buffers;
    buffers.Frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    buffers.Receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffers.Frame == nullptr || buffers.Receive == nullptr) return KOP_NOT_ENOUGH_SPACE;

    KopDebugPrint(kVrexSecProgress, "Starting MacSec Support in HW test");
    // Read before the mode changes, so the value found here can be put back after the loop.
    const uint32_t saved = KopGetOffloadMode(handle);
    KopSetOffloadMode(handle, 0);
    KopSetOffloadMode(handle, kVrexSecMacsec);
    uint32_t result = KOP_SUCCESS;
    for (uint32_t n = 0; n < kVrexSecMacsecFrames && result == KOP_SUCCESS; ++n) {
        const uint32_t length =
            _VrexBuildOffloadTestPacket(node, parameters, node->MacAddress, 0, nullptr, buffers.Frame);
        KopDebugPrint(kVrexSecProgress, "Packet to be Tx'd: ");
        _VrexDumpPacket(buffers.Frame, length);
        VrexSecSend(node, parameters, buffers.Frame, length);
        uint32_t received = 0;
        uint32_t flags = 0;
        const uint32_t status = VrexSecReceive(node, parameters, buffers.Receive, &received, stop, &flags);
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kVrexSecFailure, "No packet received in Wiresec offload test.");
            result = VREX_PACKET_FAILED_VALIDATION;
        } else if ((flags & kVrexSecRxMacsec) == 0) {
            VrexSecDumpReceived(kVrexSecProgress, buffers.Receive, received);
            KopDebugPrint(kVrexSecFailure, "Wiresec offload failure.");
            KopDebugPrint(kVrexSecFailure, "Receive Flags %d", static_cast<int>(flags));
            result = VREX_PACKET_FAILED_VALIDATION;
        } else if (!_VrexComparePacketDataWhole(node, buffers.Receive, received, buffers.Frame, length, 100)) {
            VrexSecDumpReceived(kVrexSecFailure, buffers.Receive, received);
            KopDebugPrint(kVrexSecFailure, "Wiresec offload failure: Packet Match failed.");
            KopDebugPrint(kVrexSecFailure, "Receive Flags %d", static_cast<int>(flags));
            result = VREX_PACKET_FAILED_VALIDATION;
        }
    }
    KopSetOffloadMode(handle, saved);
    KopStopAdapter(handle);
    return result;
}

// Fills the adapter's association table, then runs up to 1500 frames through `VrexSecIpsecFrame`,
// which checks one frame at a time. The frames depend on each other through `tcp_offset`, so they
// must run in order from 0.
uint32_t _VrexGenericTestIpSecOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t count = KopGetIpSecMaxSaCount(handle);
    VrexSecBuffers buffers;
    buffers.Table = static_cast<KOP_IPSEC_SA*>(KOP_ALLOCATE(count * static_cast<uint32_t>(sizeof(KOP_IPSEC_SA))));
    buffers.Frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    buffers.Receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // A table size of 0 means there is no association to test with and is reported like a failed
    // allocation. The adapter has not been started or reconfigured at this point.
    if (count == 0 || buffers.Table == nullptr || buffers.Frame == nullptr || buffers.Receive == nullptr) {
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint32_t saved = KopGetOffloadMode(handle);
    VrexSecIpsecPrepare(node, parameters, link_settings, stop);
    KopDebugPrint(kVrexSecProgress, "Starting IpSec Support in HW test");
    VrexSecDescriptorTypes(handle);

    // The table is stored after the adapter start and before the offload mode is enabled, so the
    // first frame already finds its association.
    VrexSecStoreTable(handle, buffers.Table, count, false);
    KopSetOffloadMode(handle, kVrexSecIpsec);
    // The parameters are given the same mode as the adapter, so that code working from either one
    // sees the same offload.
    parameters->EnableOffloads = static_cast<int32_t>(kVrexSecIpsec);
    uint32_t result = KOP_SUCCESS;
    // Lives outside the loop because frames with a nonzero mode need the offset found by an
    // earlier one.
    uint32_t tcp_offset = 0;
    for (uint32_t n = 0; n < kVrexSecIpsecFrames && result == KOP_SUCCESS; ++n) {
        result = VrexSecIpsecFrame(node, parameters, stop, buffers, n, &tcp_offset);
    }
    KopSetOffloadMode(handle, saved);
    parameters->EnableOffloads = static_cast<int32_t>(saved);
    KopStopAdapter(handle);
    return result;
}

// Follows the plain IPsec test, with two more buffers for the expected segments and a table in
// which all associations have mode 0. No TCP offset is carried between frames, since each received
// segment is parsed on its own.
uint32_t _VrexGenericTestIpSecWithTsoOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                             KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t count = KopGetIpSecMaxSaCount(handle);
    VrexSecBuffers buffers;
    buffers.Table = static_cast<KOP_IPSEC_SA*>(KOP_ALLOCATE(count * static_cast<uint32_t>(sizeof(KOP_IPSEC_SA))));
    buffers.Segments = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexSecSegmentBufferSize));
    // One length slot per segment; the same slot count is passed to the segmentation call as its
    // limit.
    buffers.SegmentLengths = static_cast<uint32_t*>(KOP_ALLOCATE(kVrexSecSegmentSlots * sizeof(uint32_t)));
    buffers.Frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    buffers.Receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (count == 0 || buffers.Table == nullptr || buffers.Segments == nullptr || buffers.SegmentLengths == nullptr ||
        buffers.Frame == nullptr || buffers.Receive == nullptr) {
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Must come before the preparation, which sets the offload mode to 0; read later, the original
    // mode would be lost.
    const uint32_t saved = KopGetOffloadMode(handle);
    VrexSecIpsecPrepare(node, parameters, link_settings, stop);
    VrexSecDescriptorTypes(handle);
    KopDebugPrint(kVrexSecProgress, "Starting IpSec  and TSO Support in HW test");

    VrexSecStoreTable(handle, buffers.Table, count, true);
    KopSetOffloadMode(handle, kVrexSecIpsecSegmentation);
    parameters->EnableOffloads = static_cast<int32_t>(kVrexSecIpsecSegmentation);
    uint32_t result = KOP_SUCCESS;
    for (uint32_t n = 0; n < kVrexSecIpsecFrames && result == KOP_SUCCESS; ++n) {
        result = VrexSecSegmentedFrame(node, parameters, stop, buffers, n);
    }
    // Reached after a failed frame as well, because failures only end the loop. The buffers are
    // released when the function returns, after the adapter has been stopped.
    KopSetOffloadMode(handle, saved);
    parameters->EnableOffloads = static_cast<int32_t>(saved);
    KopStopAdapter(handle);
    return result;
}
