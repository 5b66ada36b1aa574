// Checksum offload tests: transmit checksum insertion of the IPv4 header, TCP and UDP checksums,
// receive checksum validation, and SCTP CRC-32C insertion and validation.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

// Sends frames through the looped-back link and judges the checksum or CRC that the adapter
// inserts or checks. Each test prepares the adapter, link and buffers, then builds, sends and
// receives one frame at a time. Transmit tests work out the expected value in software and compare
// it with the received frame; receive tests send intact frames first and damaged ones afterwards,
// and look at what the adapter reports. A result variable carries the first failure past the
// remaining loops to the clean-up, so the buffers are freed and the adapter stopped on failure
// too.
constexpr uint32_t kVrexCsumProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexCsumFailure = 0x900000;
constexpr uint32_t kVrexCsumOlder = 0x800000;  // the receive test's lines
constexpr uint32_t kVrexCsumErrorBits = 0x60;  // the receive descriptor's two checksum-error indications
constexpr uint32_t kVrexCsumCtsL2 = 0x10000000, kVrexCsumCtsL3 = 0x20000000, kVrexCsumSia = 0x40000000;
constexpr uint32_t kVrexCsumSctpFrames = 100;
constexpr uint32_t kVrexCsumSctpWaitMs = 200;
constexpr uint32_t kVrexCsumSctpQueue = 0;
constexpr uint32_t kVrexCsumPlainIpOffset = 14;
constexpr uint32_t kVrexCsumSctpCrcInIp = 28;  // IPv4 header and the SCTP header up to its checksum
// Ordinary sends in these tests use options 1; this value keeps that bit and adds 0x10 for the
// frame with the damaged checksum.
constexpr uint32_t kVrexCsumInvalidFlags = 0x11;
constexpr uint32_t kVrexCsumTrailerWord = 28;  // the context's 16-bit trailer length

uint8_t* VrexCsumAllocate() { return static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE)); }

// Null pointers are skipped, so a test can hand over both buffers even when only one allocation
// succeeded.
void VrexCsumFree(uint8_t* first, uint8_t* second) {
    if (first != nullptr) KOP_FREE(first);
    if (second != nullptr) KOP_FREE(second);
}

// ---- transmit checksum insertion ----

enum class VrexCsumSub { Ipv4, Tcp, Udp };

// Format becomes the parameters' PacketFormat, while Bits is added to the offload mode, so the
// frame built and the work asked of the adapter stay matched.
struct VrexCsumChoice {
    uint64_t Format;
    uint32_t Bits;
};

// Frame kind and added offload bits of one sub-test, by EnableOffloads.
VrexCsumChoice VrexCsumChoose(VrexCsumSub sub, uint32_t offloads) {
    // The L2 bit is tested first and wins over the others. The tests by equality match only when
    // no other bit is set, and a request that matches nothing gets the plain frame. For Tcp, a
    // request of 0x10000000 gives format 0xFFFFFFFFFF130001 and bits 0x10000004.
    switch (sub) {
        case VrexCsumSub::Ipv4:
            if ((offloads & kVrexCsumCtsL2) != 0) return {0xFFFFFFFFFF2D0001ULL, kVrexCsumCtsL2};
            if (offloads == kVrexCsumSia) return {0xFFFFFFFFFF2F0001ULL, kVrexCsumSia};
            if (offloads == kVrexCsumCtsL3) return {0xFFFFFFFFFF2E0001ULL, kVrexCsumCtsL3};
            return {0xFFFFFFFFFF1F0001ULL, 0};
        case VrexCsumSub::Tcp:
            if ((offloads & kVrexCsumCtsL2) != 0) return {0xFFFFFFFFFF130001ULL, kVrexCsumCtsL2 | 4};
            if ((offloads & kVrexCsumCtsL3) != 0) return {0xFFFFFFFFFF140001ULL, kVrexCsumCtsL3 | 4};
            if (offloads == kVrexCsumSia) return {0xFFFFFFFFFF150001ULL, kVrexCsumSia | 4};
            return {0xFFFFFFFFFF060001ULL, 4};
        case VrexCsumSub::Udp:
            if ((offloads & kVrexCsumCtsL2) != 0) return {0xFFFFFFFFFF300001ULL, kVrexCsumCtsL2 | 8};
            if ((offloads & kVrexCsumCtsL3) != 0) return {0xFFFFFFFFFF320001ULL, kVrexCsumCtsL3 | 8};
            if (offloads == kVrexCsumSia) return {0xFFFFFFFFFF330001ULL, kVrexCsumSia | 8};
            return {0xFFFFFFFFFF080001ULL, 8};
    }
    // Each sub-test returns inside the switch, so this line only serves a value outside the
    // enumeration.
    return {0, 0};
}

// One frame of a sub-test: built, sent and its checksum compared with the one software expects.
uint32_t VrexCsumTxFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, VrexCsumSub sub,
                         uint32_t offloads, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t length = _VrexBuildOffloadTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
    uint32_t checksum_length = length;
    if ((offloads & kVrexCsumCtsL3) != 0) {
        // The trailer behind the protected data is not covered by the checksum.
        KOP_TX_OFFLOAD_CONTEXT context{};
        _KopGetTxOffloadContext(handle, &context);
        uint8_t bytes[sizeof(context)];
        std::memcpy(bytes, &context, sizeof(context));
        const uint16_t trailer = VrexGetLe16(bytes + kVrexCsumTrailerWord);
        // With a length of 100 and a trailer of 18 the checksum covers 82 bytes. A trailer as long
        // as the frame or longer gives 0, where a plain subtraction would wrap to a huge unsigned
        // length.
        checksum_length = trailer < checksum_length ? checksum_length - trailer : 0;
    }
    const uint32_t count = _VrexGetPacketHeaderCount(node->HeaderStack);
    // The software checksum routines work on swapped headers. The second swap, after the switch,
    // has to use the same header count so that the frame is back in wire order before it is sent.
    _VrexSwapFrameHeaders(node, count, frame);
    uint32_t position = 0;
    uint16_t expected = 0;
    switch (sub) {
        case VrexCsumSub::Ipv4: expected = _VrexComputeIpv4HeaderChecksum(node, frame, checksum_length, &position); break;
        case VrexCsumSub::Tcp: expected = _VrexComputeTcpChecksum(node, frame, &position, 0, checksum_length); break;
        case VrexCsumSub::Udp:
            expected = _VrexComputeUdpChecksum(node, frame, &position, checksum_length, 0);
            break;
    }
    _VrexSwapHeaderByteOrder(node, count, frame);
    // A checksum place whose two bytes would run past the buffer becomes 0, which keeps the
    // accesses to frame and receive below in bounds; both buffers have this size.
    if (position + 2 > VREX_FRAME_BUFFER_SIZE) position = 0;
    // The hardware has to insert the IPv4 header checksum itself.
    if (sub == VrexCsumSub::Ipv4 && position != 0) frame[position] = frame[position + 1] = 0;

    uint32_t options = 1;
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
    // Cleared before each poll so that the checksum of an earlier frame, left in the buffer,
    // cannot pass for this one.
    std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    const uint32_t status =
        _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, stop, &flags);
    // A frame that never arrives is reported as a validation failure. Other errors of the poll go
    // back unchanged.
    if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kVrexCsumFailure, "No packet received in TX checksum offload test.");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (status != KOP_SUCCESS) return status;
    const uint8_t high = receive[position];
    const uint8_t low = receive[position + 1];
    // The checksum stands in the frame with its high byte first: for an expected 0xB1E6,
    // receive[position] has to be 0xB1 and the next byte 0xE6. A match is not enough when the
    // receive flags carry either error bit.
    if ((flags & kVrexCsumErrorBits) == 0 && high == static_cast<uint8_t>(expected >> 8) &&
        low == static_cast<uint8_t>(expected)) {
        return KOP_SUCCESS;
    }
    KopDebugPrint(kVrexCsumFailure, "TX Checksum offload failure.");
    KopDebugPrint(kVrexCsumFailure, "Checksum = 0x%02X%02X.  Expected checksum = 0x%04X.", high, low, expected);
    return VREX_PACKET_FAILED_VALIDATION;
}

// The clean-up of both checksum tests.
void VrexCsumCleanUp(VREX_ADAPTER_NODE* node) {
    // Both checksum tests come here even after a failed allocation or frame, so the units, link,
    // offload mode and adapter are put back on those paths as well. Stopping the adapter comes
    // last, after the calls that still configure it.
    _VrexFeatureUnits(node, 0);
    _VrexFeatureRestoreDefaultLink(node);
    KopSetOffloadMode(node->Handle, 0);
    KopStopAdapter(node->Handle);
}

// ---- receive checksum validation ----

// One pass of the receive test: `invalid` corrupts the IPv4 header checksum and asks the transmit
// path to send the frame as it is.
uint32_t VrexCsumRxPass(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, bool invalid,
                        uint8_t* frame) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const auto check = node->Functions.VrexFuncReceiveAndCheckIpv4Checksum;
    // With PacketsToSend at 0 the pass succeeds without having checked anything.
    for (uint64_t i = 0; i < parameters->PacketsToSend; ++i) {
        const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
        if (invalid) {
            // The checksum's place is found on the host-order headers.
            const uint32_t count = _VrexGetPacketHeaderCount(node->HeaderStack);
            _VrexSwapFrameHeaders(node, count, frame);
            uint32_t position = 0;
            _VrexComputeIpv4HeaderChecksum(node, frame, length, &position);
            _VrexSwapHeaderByteOrder(node, count, frame);
            // Adding one to the low byte is enough to make the checksum wrong: 0xB1E6 becomes
            // 0xB1E7, and 0xB1FF becomes 0xB100 because the carry is lost. This has to follow the
            // swap back to wire order, since the byte is changed in the frame as it will be sent.
            if (position != 0 && position + 1 < VREX_FRAME_BUFFER_SIZE) ++frame[position + 1];
        }
        uint32_t options = invalid ? kVrexCsumInvalidFlags : 1;
        _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
        if (check == nullptr) return KOP_NOT_IMPLEMENTED;
        uint8_t valid = 0;
        const uint32_t status = check(node, parameters, stop, &valid);
        if (status == VREX_PACKET_FAILED_VALIDATION) {
            KopDebugPrint(kVrexCsumOlder, "IPv4 checksum test failed to set IPCS in RX descriptor.");
            return status;
        }
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kVrexCsumOlder, "No packet received in IPV4 checksum test.");
            return status;
        }
        // The expected answer turns round with the pass: an intact frame must come back with valid
        // set, and a damaged one must not come back with valid equal to 1.
        if (!invalid && valid == 0) {
            KopDebugPrint(kVrexCsumOlder, "IPv4 valid checksum set IPE bit in RX descriptor incorrectly.");
            return VREX_PACKET_FAILED_VALIDATION;
        }
        if (invalid && valid == 1) {
            KopDebugPrint(kVrexCsumOlder, "IPv4 invalid checksum test failed to set IPE bit in RX descriptor correctly.");
            return VREX_PACKET_FAILED_VALIDATION;
        }
    }
    return KOP_SUCCESS;
}

// ---- SCTP CRC insertion and validation ----

// The shared preparation of both SCTP tests; false when the buffers could not be had.
bool VrexCsumSctpPrepare(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                         int32_t* stop, const char* start_line, uint8_t** frame, uint8_t** receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    KopSetTxDescriptorType(handle, 1);
    // Receive descriptor type 1 goes with the 32-byte buffer in VrexCsumSctpReceive; changing one
    // means changing the other.
    KopSetRxDescriptorType(handle, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    // The transmit test passes null because it has logged its own start line before the
    // preparation.
    if (start_line != nullptr) KopDebugPrint(kVrexCsumProgress, "%s", start_line);
    node->TestState = 1;
    *frame = VrexCsumAllocate();
    *receive = VrexCsumAllocate();
    // The buffers belong to the caller even when the answer is false. One of them may have been
    // allocated, and the caller's VrexCsumFree releases it.
    if (*frame == nullptr || *receive == nullptr) {
        KopDebugPrint(kVrexCsumFailure, "Not enough space for TxPacket or RxBuffer.");
        return false;
    }
    const auto offloads = static_cast<uint32_t>(parameters->EnableOffloads);
    // L2 is tested before Sia, so a request with both bits gets the L2 frame. The format is
    // written into the caller's parameters and stays there after the test.
    if ((offloads & kVrexCsumCtsL2) != 0) {
        parameters->PacketFormat = 0xFFFFFFFFFF310001ULL;
    } else if ((offloads & kVrexCsumSia) != 0) {
        parameters->PacketFormat = 0xFFFFFFFFFF340001ULL;
    } else {
        parameters->PacketFormat = 0xFFFFFFFFFF0C0001ULL;
    }
    return true;
}

// Waits for frames on queue 0 and receives them until one is for the adapter. The descriptor comes
// back as two 64-bit halves.
uint32_t VrexCsumSctpReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* receive,
                             bool leading_break, uint64_t* low, uint64_t* high) {
    // The number of waiting frames is taken once and limits the loop. If three wait and the third
    // is for the adapter, the first two are read and dropped. If none of them is, the answer is a
    // validation failure, which differs from the answer for an empty queue.
    const uint32_t waiting = _VrexWaitForRxResources(node, kVrexCsumSctpQueue, kVrexCsumSctpWaitMs);
    if (waiting == 0) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    for (uint32_t i = 0; i < waiting; ++i) {
        std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
        // Set again in each round because the receive call gets its address and may change it.
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t status = 0;
        uint8_t descriptor[32] = {};  // room for the 32-byte descriptor form the SCTP tests select
        if (KopReceiveDataAndDescriptorOnQueue(node->Handle, kVrexCsumSctpQueue, receive, &size, &status,
                                               descriptor) != KOP_SUCCESS) {
            return VREX_PACKET_FAILED_VALIDATION;
        }
        *low = VrexGetLe64(descriptor);
        *high = VrexGetLe64(descriptor + 8);
        // Each 64-bit half is printed as two 32-bit words, upper word first: 0x0000000112345678
        // shows as 00000001, 12345678. The two formats differ only in the leading line break.
        KopDebugPrint(kVrexCsumProgress,
                      leading_break ? "\nRxDescriptor: LowPart = %08X, %08X, HighPart = %08X, %08X\n"
                                    : "RxDescriptor: LowPart = %08X, %08X, HighPart = %08X, %08X\n",
                      static_cast<uint32_t>(*low >> 32), static_cast<uint32_t>(*low),
                      static_cast<uint32_t>(*high >> 32), static_cast<uint32_t>(*high));
        // On success low and high belong to the frame now in `receive`, since each round
        // overwrites all three.
        if (_VrexIsPacketForAdapter(node, receive, parameters, kVrexCsumSctpQueue)) return KOP_SUCCESS;
    }
    return VREX_PACKET_FAILED_VALIDATION;
}

}  // namespace

// Runs the IPv4, TCP and UDP sub-tests in that order, PacketsToSend frames each, and stops at the
// first failing frame. The caller's PacketFormat is overwritten by each sub-test.
uint32_t _VrexGenericTestTxChecksumOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 0);
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    KopStartAdapter(handle);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    _VrexFeatureUnits(node, 1);
    uint8_t* frame = VrexCsumAllocate();
    uint8_t* receive = VrexCsumAllocate();
    uint32_t result = KOP_SUCCESS;
    if (frame == nullptr || receive == nullptr) {
        KopDebugPrint(kVrexCsumFailure, "Can't allocate Tx or Rx packet buffer.");
        // Recorded instead of returned: the loops below are skipped, and the clean-up still runs
        // for the adapter that was started above.
        result = VREX_NO_TRANSMIT_RESOURCE_AVAILABLE;
    } else {
        KopDebugPrint(kVrexCsumProgress, "Starting TX checksum offload (checksum insertion) test.");
    }
    static const char* const kLines[3] = {"Testing IPv4 TX checksum offload.", "Testing IPv4/TCP TX checksum offload.",
                                          "Testing IPv4/UDP TX checksum offload."};
    static const VrexCsumSub kSubs[3] = {VrexCsumSub::Ipv4, VrexCsumSub::Tcp, VrexCsumSub::Udp};
    const auto requested = static_cast<uint32_t>(parameters->EnableOffloads);
    uint32_t offloads = 1;
    for (uint32_t s = 0; s < 3 && result == KOP_SUCCESS; ++s) {
        KopSetOffloadMode(handle, 0);
        KopDebugPrint(kVrexCsumProgress, "%s", kLines[s]);
        const VrexCsumChoice choice = VrexCsumChoose(kSubs[s], requested);
        parameters->PacketFormat = choice.Format;
        // The bits add up over the sub-tests. With no offload requested the mode is 1 for IPv4, 5
        // for TCP and 13 for UDP; with the L2 bit requested it is 0x10000001, 0x10000005 and
        // 0x1000000D.
        offloads |= choice.Bits;
        KopSetOffloadMode(handle, offloads);
        node->TestState = 7;
        for (uint64_t i = 0; i < parameters->PacketsToSend && result == KOP_SUCCESS; ++i) {
            result = VrexCsumTxFrame(node, parameters, stop, kSubs[s], offloads, frame, receive);
        }
    }
    VrexCsumCleanUp(node);
    VrexCsumFree(frame, receive);
    return result;
}

uint32_t _VrexGenericTestRxChecksumOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t family = KopGetAdapterFamily(handle);
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    KopSetRxDescriptorType(handle, 0);
    KopStartAdapter(handle);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    _VrexFeatureUnits(node, 1);
    if (family != 7) KopSetPromiscuousMode(handle, 0);
    // Frames already waiting are dropped, so that the checks do not take an old frame for one sent
    // by the passes.
    KopFlushReceiveQueue(handle, KopGetCurrentRxQueue(handle));
    uint8_t* frame = VrexCsumAllocate();
    uint32_t result = KOP_SUCCESS;
    if (frame == nullptr) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        KopDebugPrint(kVrexCsumOlder,
                      "Starting RX checksum offload test to see if valid/invalid checksums are identified correctly.");
        KopSetOffloadMode(handle, static_cast<uint32_t>(parameters->EnableOffloads));
        node->TestState = 7;
        result = VrexCsumRxPass(node, parameters, stop, false, frame);
        // The damaged frames are tried only once the intact ones have passed, so the first failure
        // logged tells which kind was misjudged.
        if (result == KOP_SUCCESS) result = VrexCsumRxPass(node, parameters, stop, true, frame);
    }
    VrexCsumCleanUp(node);
    VrexCsumFree(frame, nullptr);
    return result;
}

uint32_t _VrexGenericTestSctpTxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexCsumProgress, "Starting SCTP TX CRC offload (Checksum insertion) test.");
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    uint32_t result = KOP_SUCCESS;
    if (!VrexCsumSctpPrepare(node, parameters, link_settings, stop, nullptr, &frame, &receive)) {
        result = KOP_NOT_ENOUGH_SPACE;
    }
    // A failed preparation leaves result set, so the loop is skipped and only the clean-up below
    // runs.
    for (uint32_t i = 0; i < kVrexCsumSctpFrames && result == KOP_SUCCESS; ++i) {
        std::memset(frame, 0, VREX_FRAME_BUFFER_SIZE);
        std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
        const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
        // A length of 0 means no frame was built. The break leads to the shared clean-up, where a
        // return would leak both buffers and leave the adapter running.
        if (length == 0) {
            KopDebugPrint(kVrexCsumFailure, "SCTP Tx Packet was not created. Aborting.");
            result = VREX_PACKET_FAILED_VALIDATION;
            break;
        }
        // Computing the expected CRC clears the frame's CRC field: the hardware fills it.
        uint32_t position = 0;
        const uint32_t expected = _VrexComputeSctpCrc32c(node, frame, &position, length, 1);
        KopDebugPrint(kVrexCsumProgress, "\nExpectedChecksum = 0x%08X\n", expected);
        node->TestState = 5;
        uint32_t options = 1;
        _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
        _VrexDumpPacket(frame, length);
        node->TestState = 6;
        uint64_t low = 0;
        uint64_t high = 0;
        const uint32_t status = VrexCsumSctpReceive(node, parameters, receive, true, &low, &high);
        if (status != KOP_SUCCESS) {
            // An empty queue logs both lines, other receive failures only the second; the caller
            // sees a validation failure in either case.
            if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kVrexCsumFailure, "No Packet in SCTP CRC offload test");
            }
            KopDebugPrint(kVrexCsumFailure, "No packet received in SCTP Tx checksum offload test.");
            result = VREX_PACKET_FAILED_VALIDATION;
            break;
        }
        KopDebugPrint(kVrexCsumProgress, "Received Packet: ");
        // The low 16 bits of the second descriptor half serve as the length to dump: a half ending
        // in 0x0072 dumps 114 bytes.
        _VrexDumpPacket(receive, static_cast<uint32_t>(high & 0xFFFF));
        const auto validate = node->Functions.VrexFuncValidateSctpTxRxOffload;
        // The family's validator compares against the expected CRC, and its status becomes the
        // loop condition, so the first rejected frame ends the test.
        result = validate == nullptr ? KOP_NOT_IMPLEMENTED : validate(node, low, high, expected, receive, 0);
    }
    KopSetOffloadMode(handle, 0);
    VrexCsumFree(frame, receive);
    KopStopAdapter(handle);
    return result;
}

uint32_t _VrexGenericTestSctpRxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    uint32_t result = KOP_SUCCESS;
    if (!VrexCsumSctpPrepare(node, parameters, link_settings, stop, "Starting SCTP RX CRC offload test.", &frame,
                             &receive)) {
        result = KOP_NOT_ENOUGH_SPACE;
    }
    const auto offloads = static_cast<uint32_t>(parameters->EnableOffloads);
    // Pass 0 sends intact frames and pass 1 damaged ones, up to 100 each. The second pass starts
    // only if the first ended in success.
    for (uint8_t pass = 0; pass < 2 && result == KOP_SUCCESS; ++pass) {
        KopDebugPrint(kVrexCsumProgress, "Testing SCTP RX CRC offload: Test Pass - %d.", pass);
        for (uint32_t i = 0; i < kVrexCsumSctpFrames && result == KOP_SUCCESS; ++i) {
            std::memset(frame, 0, VREX_FRAME_BUFFER_SIZE);
            std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
            const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
            // In the tagged frames the tag header takes the place of the Ethernet header.
            uint32_t ip_offset = kVrexCsumPlainIpOffset;
            if ((offloads & kVrexCsumCtsL2) != 0) {
                ip_offset = _VrexGetTagHeaderLength(node, kVrexCsumCtsL2);
            } else if ((offloads & kVrexCsumSia) != 0) {
                ip_offset = _VrexGetTagHeaderLength(node, kVrexCsumSia);
            }
            // For an untagged frame this is 14 + 28 = 42: 14 bytes of Ethernet header, 20 of IPv4
            // header, and 8 of SCTP ports and verification tag before the CRC.
            const uint32_t crc_byte = ip_offset + kVrexCsumSctpCrcInIp;
            // Changed after the frame is built, so the CRC no longer fits its data. The byte wraps
            // from 0xFF to 0, which still makes it differ.
            if (pass == 1 && crc_byte < VREX_FRAME_BUFFER_SIZE) ++frame[crc_byte];
            uint32_t options = 1;
            _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
            _VrexDumpPacket(frame, length);
            node->TestState = 6;
            uint64_t low = 0;
            uint64_t high = 0;
            if (VrexCsumSctpReceive(node, parameters, receive, false, &low, &high) != KOP_SUCCESS) {
                KopDebugPrint(kVrexCsumFailure, "No packet received ");
                result = VREX_PACKET_FAILED_VALIDATION;
                // Leaves the inner loop only; the result set above keeps the outer loop from
                // starting another pass.
                break;
            }
            const auto validate = node->Functions.VrexFuncValidateSctpTxRxOffload;
            // No CRC is computed in this test, so 0 stands in the place of the expected value, and
            // the pass number tells the validator whether the frame was damaged.
            result = validate == nullptr ? KOP_NOT_IMPLEMENTED : validate(node, low, high, 0, receive, pass);
        }
    }
    KopSetOffloadMode(handle, 0);
    VrexCsumFree(frame, receive);
    KopStopAdapter(handle);
    return result;
}
