// The test family's slots of the checksum, SCTP and tunnel tests, and its helpers of those tests
// over the test device's receive descriptor status and tunnel filter register.
#include <cstring>

#include "support/vrexfiller.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {
namespace vrexfilleroffload {

// Receive descriptor status bits of the test device (emu/emudevice.h).
constexpr uint32_t kIpv4Checked = 0x08, kL4Checked = 0x10, kL4Error = 0x20, kIpv4Error = 0x40;
constexpr uint32_t kTunnelFilter = 0x560C;
constexpr uint32_t kTunnelFilterBoth = 0x3;
constexpr uint32_t kTunnelQueueShift = 8;
constexpr uint32_t kTunnelQueue = 1;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint32_t kTagCtsL2 = 0x10000000, kTagSia = 0x40000000;

// Receives the next frame on the current queue; `checksum_good` is 1 when the device found the
// IPv4 header checksum right. A frame whose header checksum the device did not check fails.
uint32_t ReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                                     uint8_t* checksum_good) {
    if (node == nullptr || parameters == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffer == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint32_t length = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    uint32_t status = _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(node->Handle), buffer,
                                                   &length, stop, &flags);
    KOP_FREE(buffer);
    if (status != KOP_SUCCESS) return status;
    if ((flags & kIpv4Checked) == 0) return VREX_PACKET_FAILED_VALIDATION;
    *checksum_good = (flags & kIpv4Error) == 0 ? 1 : 0;
    return KOP_SUCCESS;
}

// The SCTP header of a received frame: Ethernet, up to two VLAN tags, IPv4, or the CTS L2 or SIA tag
// header of the frame just built in place of the Ethernet header; 0 when there is none within
// `length` bytes.
uint32_t SctpOffset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t length) {
    uint32_t type_at = 12;
    for (int tags = 0; tags < 2 && type_at + 2 <= length && VrexGetBe16(frame + type_at) == kEtherVlan; ++tags) {
        type_at += 4;
    }
    const uint32_t tag = _VrexGetTagHeaderLength(node, kTagCtsL2 | kTagSia);
    const uint32_t ip = tag != 0 ? tag : type_at + 2;
    if (ip + 20 > length || (tag == 0 && VrexGetBe16(frame + type_at) != 0x0800) || (frame[ip] >> 4) != 4 ||
        frame[ip + 9] != 132) {
        return 0;
    }
    const uint32_t sctp = ip + (frame[ip] & 0x0Fu) * 4;
    return sctp + 12 <= length ? sctp : 0;
}

// Pass 0: the device checked the CRC and found it right, and, when one is given, the frame carries
// the expected CRC. Pass 1 (a corrupted CRC was sent): the device reported it.
uint32_t ValidateSctpTxRxOffload(VREX_ADAPTER_NODE* node, uint64_t /*descriptor_low*/, uint64_t descriptor_high,
                                 uint32_t expected_crc, uint8_t* frame, uint8_t pass) {
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    const auto length = static_cast<uint32_t>(descriptor_high & 0xFFFF);
    const auto status = static_cast<uint32_t>((descriptor_high >> 16) & 0xFFFF);
    if (pass == 0 && expected_crc != 0) {
        const uint32_t sctp = SctpOffset(node, frame, length);
        const uint32_t stored = sctp != 0 ? VrexGetBe32(frame + sctp + 8) : 0;
        if (sctp == 0 || stored != expected_crc) {
            KopDebugPrint(0x900000, "SCTP CRC = 0x%08X.  Expected CRC = 0x%08X.", stored, expected_crc);
            return VREX_PACKET_FAILED_VALIDATION;
        }
    }
    if ((status & kL4Checked) == 0) {
        KopDebugPrint(0x900000, "SCTP CRC was not checked by the hardware.");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (pass != 0) {
        if ((status & kL4Error) != 0) return KOP_SUCCESS;
        KopDebugPrint(0x900000, "Corrupted SCTP CRC was not detected by the hardware.");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if ((status & kL4Error) != 0) {
        KopDebugPrint(0x900000, "SCTP CRC error reported for a valid frame.");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    return KOP_SUCCESS;
}

// Value 1 sends NVGRE and VXLAN frames to receive queue 1; 0 turns the filters off.
uint32_t ConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* /*argument*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t filter = value != 0 ? kTunnelFilterBoth | kTunnelQueue << kTunnelQueueShift : 0;
    return KopWriteMacRegister32(node->Handle, kTunnelFilter, filter);
}

uint32_t CleanUpFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t /*value*/, void* /*argument*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return KopWriteMacRegister32(node->Handle, kTunnelFilter, 0);
}

}  // namespace vrexfilleroffload
}  // namespace

void VrexFillerStoreOffload(VREX_ADAPTER_FUNCTIONS* functions) {
    using namespace vrexfilleroffload;
    functions->VrexFuncTestTxChecksumOffload = _VrexGenericTestTxChecksumOffload;
    functions->VrexFuncTestRxChecksumOffload = _VrexGenericTestRxChecksumOffload;
    functions->VrexFuncTestSctpTxCrcOffload = _VrexGenericTestSctpTxCrcOffload;
    functions->VrexFuncTestSctpRxCrcOffload = _VrexGenericTestSctpRxCrcOffload;
    functions->VrexFuncReceiveAndCheckIpv4Checksum = ReceiveAndCheckIpv4Checksum;
    functions->VrexFuncValidateSctpTxRxOffload = ValidateSctpTxRxOffload;
    functions->VrexFuncTestNvgreFiltering = _VrexGenericTestNvgreFiltering;
    functions->VrexFuncTestNvgreOffload = _VrexGenericTestNvgreOffload;
    functions->VrexFuncTestVxlanFiltering = _VrexGenericTestVxlanFiltering;
    functions->VrexFuncTestVxlanOffload = _VrexGenericTestVxlanOffload;
    functions->VrexFuncConfigureFiltersForTunneledPackets = ConfigureFiltersForTunneledPackets;
    functions->VrexFuncCleeanUpFiltersForTunneledPackets = CleanUpFiltersForTunneledPackets;
}
