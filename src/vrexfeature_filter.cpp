// Receive address filter and wake-up filter tests.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

// Runs two loopback self-tests of the receive side. The address filter test resets the adapter,
// brings up loopback and link, then runs one round for unicast and one for multicast addresses;
// each round programs addresses, sends frames, and judges the filter by how many frames arrive.
// The wake-up test sends one frame in each of three rounds and compares the wake-up status with
// the bits that round allows. In both tests the first failure becomes the result and stops further
// rounds, while buffers are still released and the adapter stopped after the rounds.
constexpr uint32_t kVrexFiltProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexFiltFailure = 0x900000;
constexpr uint32_t kVrexFiltFrameSize = 1008;
// One less than kVrexFiltSent, so exactly one address of a round has no filter entry and its frame
// must be dropped.
constexpr uint32_t kVrexFiltProgrammed = 6;  // addresses 0-5 programmed; address 6 is not
// Serves as both the number of addresses and the expected receive count. The two agree because the
// dropped frame is sent once more in promiscuous mode: 6 accepted + 1 resent = 7.
constexpr uint32_t kVrexFiltSent = 7;
// Upper bound on the receives of one round, so a flood of unexpected frames cannot keep the drain
// loop busy: with a count of 100, 70 are collected.
constexpr uint32_t kVrexFiltDrainLimit = 70;
constexpr uint8_t kVrexFiltFrameKind = 1;
constexpr uint32_t kVrexFiltWakeFilters = 0xF00FF;

// The result goes straight into %s arguments, so a status without a text becomes an empty string
// instead of a null pointer.
const char* VrexFiltText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// One round of the address filter test: c = 0 unicast, 1 multicast addresses.
uint32_t VrexFiltRound(VREX_ADAPTER_NODE* node, uint8_t c, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t addresses[kVrexFiltSent][6];
    for (uint32_t k = 0; k < kVrexFiltSent; ++k) {
        std::memcpy(addresses[k], node->MacAddress, 6);
        // The lowest bit of the first byte marks an Ethernet address as multicast, so 0 gives
        // unicast and 1 multicast. Bytes 1 to 4 stay those of the station address and the last
        // byte is k, which makes the seven addresses differ only there.
        addresses[k][0] = c;
        addresses[k][5] = static_cast<uint8_t>(k);
    }
    for (uint32_t k = 0; k < kVrexFiltProgrammed; ++k) {
        const uint32_t status = KopSetMacAddress(handle, k, addresses[k]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure, "KopSetMacAddress: Unable to set MAC - %s", VrexFiltText(status));
            return VREX_HW_CONFIGURATION_FAILURE;
        }
    }
    uint32_t status = KopSetTransmitUnit(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopSetTransmitUnit: Unable to set Tx - %s", VrexFiltText(status));
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    status = KopSetReceiveUnit(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopSetReceiveUnit: Unable to set Rx - %s", VrexFiltText(status));
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    // Mode 0 has to be set before the first frame, because the multicast round follows a unicast
    // round that left promiscuous mode on. Otherwise the frame to address 6 would be accepted and
    // the count would be one too high.
    status = KopSetPromiscuousMode(handle, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopSetPromiscuousMode: Unable to set Mode %d - %s", 0, VrexFiltText(status));
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    // Addresses 0 to 5 should pass the filter and address 6 should not. Address 6 comes last on
    // purpose: its frame is still in the buffer when the promiscuous step sends again.
    for (uint32_t k = 0; k < kVrexFiltSent; ++k) {
        VrexBuildPacket(node, addresses[k], kVrexFiltFrameKind, 0, kVrexFiltFrameSize, nullptr, 0, frame);
        status = KopTransmitDataAndConfirm(handle, frame, kVrexFiltFrameSize, 0, nullptr);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Unable to transmit packets - %s",
                          VrexFiltText(status));
            return VREX_TRANSMIT_FAILURE;
        }
        const uint8_t* a = addresses[k];
        KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: Sent packet %d to %02x-%02x-%02x-%02x-%02x-%02x",
                      static_cast<int>(k), a[0], a[1], a[2], a[3], a[4], a[5]);
    }

    // The address-6 frame must meet the filter while promiscuous mode is still off. If the mode
    // changed before that frame had looped back, it would be accepted too and the round would
    // count 8 instead of 7.
    KopDelayMilliseconds(1);
    KopDebugPrint(kVrexFiltProgress,
                  "_VrexGenericTestRxFilters: Checking that Promiscuous mode enabled receives all packets");
    // The mode follows the kind of address: 1 for the unicast round (c = 0), 2 for the multicast
    // round (c = 1). The same frame that had to be dropped before must now arrive.
    status = KopSetPromiscuousMode(handle, c + 1u);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopSetPromiscuousMode: Unable to set mode %d - %s", c + 1,
                      VrexFiltText(status));
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    // The frame buffer still holds the address-6 frame.
    status = KopTransmitData(handle, frame, kVrexFiltFrameSize, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopTransmitData: Unable to Send TxPacket - %s", VrexFiltText(status));
        return VREX_TRANSMIT_FAILURE;
    }

    // The count is read just once, so the looped-back frames need time to arrive first; a frame
    // still on its way would be reported as missing.
    KopDelayMilliseconds(500);
    uint32_t count = 0;
    status = KopGetReceiveResourceCount(handle, &count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "KopGetReceiveResourceCount: Unable to receive Count: %s",
                      VrexFiltText(status));
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: Debug: Sent %d packets received %d packets",
                  static_cast<int>(kVrexFiltSent), static_cast<int>(count));
    uint32_t result = KOP_SUCCESS;
    // For example, a filter that drops nothing yields 7 + 1 = 8 and ends in the last branch, while
    // a promiscuous mode without effect yields 6 and ends in the middle one.
    if (count == kVrexFiltSent) {
        KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: All expected packets received");
        KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: All expected dropped packets dropped.");
    } else if (count < kVrexFiltSent) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: Sent %d packets but only received %d packets",
                      static_cast<int>(kVrexFiltSent), static_cast<int>(count));
        result = VREX_EXPECTED_PACKET_NOT_RECEIVED;
    } else {
        KopDebugPrint(kVrexFiltFailure,
                      "_VrexGenericTestRxFilters: Error: Received unexpected packets. Negative test failure");
        result = VREX_RECEIVED_UNEXPECTED_PACKET;
    }

    KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: Getting packets from Rx");
    // The multicast round expects 7 again with no adapter reset in between, so the frames of this
    // round are taken out of the receive queue before returning. Their contents are not examined;
    // the verdict rests on the count.
    uint32_t collect = count;
    if (count > kVrexFiltDrainLimit) {
        KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: Received %u packets, only %u collected", count,
                      kVrexFiltDrainLimit);
        collect = kVrexFiltDrainLimit;
    }
    for (uint32_t i = 0; i < collect; ++i) {
        // Set anew for each receive, since the call gets a pointer to it and may leave the size of
        // the previous frame there.
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        status = KopReceiveData(handle, receive, &size, &flags);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure, "KopReceiveData: Unable to receive packets: %s", VrexFiltText(status));
            // A count mismatch found earlier stays the result; a receive error only replaces
            // success.
            if (result == KOP_SUCCESS) result = VREX_EXPECTED_PACKET_NOT_RECEIVED;
            break;
        }
    }
    return result;
}

}  // namespace

// Each setup step runs only while `result` is still success, so a failure falls through to the
// shared clean-up at the end. A failed reset is reported as KOP_INVALID_PARAMETER, not with its
// own status, which appears only in the debug output.
uint32_t _VrexGenericTestRxFilters(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: Improper Adapter Node");
        return KOP_INVALID_PARAMETER;
    }
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t status = KopResetAdapter(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: KopResetAdapter failed with status %s",
                      VrexFiltText(status));
        return KOP_INVALID_PARAMETER;
    }
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexFiltFrameSize));
    if (frame == nullptr) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: No memory for TxPacket.");
        return KOP_NOT_ENOUGH_SPACE;
    }
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (receive == nullptr) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: No memory for RxPacket.");
        KOP_FREE(frame);
        return KOP_NOT_ENOUGH_SPACE;
    }

    uint32_t result = KOP_SUCCESS;
    status = KopSetTxDescriptorType(handle, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error: KopSetTxDescriptorType failed with status %s",
                      VrexFiltText(status));
        result = VREX_HW_CONFIGURATION_FAILURE;
    }
    if (result == KOP_SUCCESS) {
        status = KopSetRxDescriptorType(handle, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure,
                          "_VrexGenericTestRxFilters: Error: KopSetRxDescriptorType failed with status %s",
                          VrexFiltText(status));
            result = VREX_HW_CONFIGURATION_FAILURE;
        }
    }
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kVrexFiltProgress, "_VrexGenericTestRxFilters: Starting RX Filter Test");
        // Null settings select the node's default loopback mode. A failure status is passed on to
        // the caller unchanged, unlike the descriptor steps, which map theirs to
        // VREX_HW_CONFIGURATION_FAILURE.
        status = _VrexSetPreferredLoopbackMode(node, nullptr);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure,
                          "_VrexGenericTestRxFilters: Error: _VrexSetPreferredLoopbackMode returned status 0x%08X",
                          status);
            result = status;
        }
    }
    if (result == KOP_SUCCESS) {
        node->TestState = 2;
        // This test takes no stop flag, so none is handed to the link wait.
        if (!VrexWaitForValidLink(node, nullptr, 0)) {
            KopDebugPrint(kVrexFiltFailure, "_VrexGenericTestRxFilters: Error, no link!");
            result = VREX_LINK_TEST_FAILED;
        }
    }
    if (result == KOP_SUCCESS) {
        node->TestState = 5;
        // The multicast round starts only after the unicast round passed, so its frame count
        // cannot be disturbed by frames left over from a failed round.
        for (uint8_t c = 0; c < 2 && result == KOP_SUCCESS; ++c) {
            KopDebugPrint(kVrexFiltProgress, c == 0 ? "_VrexGenericTestRxFilters: Starting Unicast RX Filter Test"
                                                    : "_VrexGenericTestRxFilters: Starting Multicast RX Filter Test");
            result = VrexFiltRound(node, c, frame, receive);
        }
    }
    // The handle was copied at the start, so it is checked again before use. The stop comes before
    // the buffers are freed.
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) KopStopAdapter(handle);
    KOP_FREE(frame);
    KOP_FREE(receive);
    return result;
}

// Needs a header stack already allocated on the node; the wake-up test takes care of that. Headers
// are added from the innermost protocol to the outermost, and the stack is cleared first because
// each round calls this again and would otherwise pile its headers on the previous ones.
uint32_t _VrexBuildWakeUpTestFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* frame) {
    _VrexClearPacketHeaderStack(node);
    _VrexAddPacketHeader(node, VREX_HEADER_TCP);
    _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    _VrexAddPacketHeader(node, VREX_HEADER_PTP);
    _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
    return _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
}

uint32_t _VrexGenericTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexFiltProgress, "Running Wake Up Filters Test");
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    // The answer of the link wait is not used, so the rounds start whether or not a link was
    // reported.
    _VrexFeatureLinkWait(node, parameters, stop);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));

    // The statuses each round allows: magic frame, multicast and broadcast; magic frame and exact
    // address; broadcast and multicast.
    static const uint32_t kAllowed[3] = {0x1A, 0x06, 0x18};
    static const char* const kPassed[3] = {"VrexTestWakeUpFilters: Filter check for MAG / MC / BC passed!",
                                           "VrexTestWakeUpFilters: Filter check for MAG / EX passed!",
                                           "VrexTestWakeUpFilters: Filter check for BC / MC passed!"};
    static const char* const kFailed[3] = {"VrexTestWakeUpFilters: Error, filter check fail for MAG / MC / BC.",
                                           "VrexTestWakeUpFilters: Error, filter check fail for MAG / EX.",
                                           "VrexTestWakeUpFilters: Error, filter check fail for BC / MC."};
    uint32_t result = KOP_SUCCESS;
    if (frame == nullptr || receive == nullptr) result = KOP_RESOURCE_ALLOCATION_FAILED;
    // An existing stack is reused, and a new one stays on the node after the test. Without a stack
    // the rounds are skipped, but the clean-up below still runs.
    if (result == KOP_SUCCESS && node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS) {
        result = KOP_RESOURCE_ALLOCATION_FAILED;
    }
    for (uint32_t round = 0; round < 3 && result == KOP_SUCCESS; ++round) {
        // Rounds 0 and 1 share one frame format; round 2 differs in the low byte, 0x01 instead of
        // 0x0E. The value is written into the caller's record and remains there afterwards.
        parameters->PacketFormat = round < 2 ? 0xFFFFFFFFFF37000EULL : 0xFFFFFFFFFF370001ULL;
        const uint32_t length = _VrexBuildWakeUpTestFrame(node, parameters, frame);
        // The destination address is the first six bytes of an Ethernet frame. Putting the station
        // address there makes round 1 an exact-address match, and it must follow the build, which
        // writes the frame.
        if (round == 1) std::memcpy(frame, node->MacAddress, 6);

        KopSetWakeUpFilters(handle, kVrexFiltWakeFilters);
        // Clearing before each send ties the status read below to this round's frame; bits left by
        // round 0 could otherwise fail round 1.
        KopClearWakeUpStatus(handle);
        uint32_t status =
            _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexFiltFailure, "VrexTestWakeUpFilters: Error, packet did not transmit.");
            result = status;
            break;
        }
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        status = _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, stop,
                                              &flags);
        // These two statuses only get a message of their own; any status other than success ends
        // the test and is returned as it is.
        if (status == VREX_PACKET_FAILED_VALIDATION) {
            KopDebugPrint(kVrexFiltFailure, "VrexTestWakeUpFilters: Packet validation error.");
        } else if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kVrexFiltFailure, "VrexTestWakeUpFilters: Packet was not received.");
        }
        if (status != KOP_SUCCESS) {
            result = status;
            break;
        }
        KopDebugPrint(kVrexFiltProgress, "VrexTestWakeUpFilters: Test successfully received packet.");
        uint32_t wake = 0;
        status = KopGetWakeUpStatus(handle, &wake);
        if (status != KOP_SUCCESS) {
            result = status;
            break;
        }
        // Fails on any bit outside the round's set and does not ask for every allowed bit. In
        // round 1 the set is 0x06, so status 0x04 passes, while 0x0C leaves 0x0C & ~0x06 = 0x08
        // and fails.
        if ((wake & ~kAllowed[round]) != 0) {
            KopDebugPrint(kVrexFiltFailure, "%s", kFailed[round]);
            result = VREX_ADAPTER_DID_NOT_PROPERLY_DETECT;
            break;
        }
        KopDebugPrint(kVrexFiltProgress, "%s", kPassed[round]);
    }
    // Reached from every round outcome and also after a failed allocation, where either pointer
    // may be null.
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    _VrexFeatureRestoreDefaultLink(node);
    KopStopAdapter(handle);
    return result;
}
