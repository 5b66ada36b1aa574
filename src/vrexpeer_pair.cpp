// Two adapters of one process testing each other: the two-adapter sender/responder exchange and
// the peer test that runs it at every link speed both adapters support.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpacket.h"
#include "vrexpeer_i.h"

namespace {

// These masks pick the debug categories: progress goes out under the first, while failures carry
// both bits so they appear under either category.
constexpr uint32_t kPairLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kPairFailLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kPairMacType30002 = 0x30002;

// Bit does three jobs in the peer test: it is looked up in both capability masks, advertised as
// the only speed, and compared with the speed the link reports. Frames becomes PacketsToSend for
// that speed.
struct PairSpeed {
    uint32_t Bit;
    const char* Line;
    uint64_t Frames;
};
// The row index is the pass number used in the log lines and in TestState (8 + pass, so 8 to 18),
// so inserting or moving a row renumbers both. Each row holds a single bit, and the bits do not
// rise with the speed: 10 gbit is 0x80 but follows 5 gbit, 0x800.
constexpr PairSpeed kPairSpeeds[] = {
    {0x2, "Link 10mbit entered for testing\n", 500},        {0x8, "Link 100mbit entered for testing\n", 5000},
    {0x20, "Link 1 gbit entered for testing\n", 15000},     {0x400, "Link 2.5 gbit entered for testing\n", 15000},
    {0x800, "Link 5 gbit entered for testing\n", 15000},    {0x80, "Link 10 gbit entered for testing\n", 15000},
    {0x100, "Link 20 gbit entered for testing\n", 15000},   {0x1000, "Link 25 gbit entered for testing\n", 15000},
    {0x200, "Link 40 gbit entered for testing\n", 15000},   {0x2000, "Link 50 gbit entered for testing\n", 15000},
    {0x4000, "Link 100 gbit entered for testing\n", 15000},
};

// Turns a null status text into an empty string so the result can always go to a %s.
const char* PairText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// The function number is left out of the comparison, so two functions of one PCI device match.
bool PairSharesBusAndDevice(VREX_ADAPTER_NODE* a, VREX_ADAPTER_NODE* b) {
    uint32_t pa = a->Location.Packed, pb = b->Location.Packed;
    return KopLocationBus(pa) == KopLocationBus(pb) && KopLocationDevice(pa) == KopLocationDevice(pb);
}

}  // namespace

// Runs both roles in turn on the calling thread, one frame in flight at a time: the sender
// transmits, the responder receives and returns the frame, and the sender receives the echo. The
// first step that fails sets the returned status. Link settings and payload data are just passed
// on; the peer test gives null for both. ExpectedSourceAddress in the caller's record is
// overwritten when RestrictToExpectedSource is set.
uint32_t _VrexGenericTestDualAdapterSenderResponder(VREX_ADAPTER_NODE* sender, VREX_ADAPTER_NODE* responder,
                                                    VREX_TXRX_PARAMETERS* parameters,
                                                    KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                                                    uint8_t* data, int32_t* stop) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_VrexGenericTestDualAdapterSenderResponder");
    if (sender == nullptr || responder == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    // The stop flag is read without a null check from here on, so a null pointer is replaced by a
    // local flag that starts at 0.
    int32_t local_stop = 0;
    if (stop == nullptr) stop = &local_stop;
    _VrexStartAdapterForTest(sender, parameters, link_settings, 1);
    _VrexStartAdapterForTest(responder, parameters, link_settings, 1);
    if (parameters->ClearStatsCounts != 0) {
        VrexClearStatistics(sender);
        VrexClearStatistics(responder);
    }
    _VrexSelectTestQueue(sender, parameters, 1);
    _VrexSelectTestQueue(sender, parameters, 0);
    // 0 and VREX_NO_LIMIT both mean that there is no receive goal, and the send goal alone then
    // decides when the loop ends.
    const bool receive_goal_open = parameters->PacketsToReceive == 0 || parameters->PacketsToReceive == VREX_NO_LIMIT;

    sender->TestState = 2;
    // The responder is polled only once the sender has link, and each link gets one second to
    // settle, so a good start spends two seconds here.
    bool linked = _VrexPollForValidLink(sender, stop, 0);
    if (linked) KopDelayMilliseconds(1000);
    linked = linked && _VrexPollForValidLink(responder, stop, 0);
    if (linked) KopDelayMilliseconds(1000);
    // Both adapters were started above, so both are stopped before this return. The buffers are
    // not allocated yet and need no release.
    if (!linked) {
        KopDebugPrint(kPairFailLog,
                      "Test did not start because one of the adapters did not have link - returning 0x%x\n",
                      KOP_ADAPTER_HAS_NO_LINK);
        KopStopAdapter(sender->Handle);
        KopStopAdapter(responder->Handle);
        return KOP_ADAPTER_HAS_NO_LINK;
    }

    // Three buffers keep the stages apart: the relay's addresses are rewritten, while the sent
    // frame must stay intact for the comparison with the echo and for being sent again.
    auto* sent = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* relay = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* echo = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    _VrexDetermineAndRunTxRxCallback(sender);
    sender->TestState = 7;
    uint32_t status = KOP_SUCCESS;
    if (sent == nullptr || relay == nullptr || echo == nullptr || *stop == 1) {
        status = KOP_ADAPTER_HAS_NO_LINK;
    } else {
        // Goals are measured from these baselines, so the counters need not start at zero: with
        // 1000 already sent and a goal of 500, the loop ends at 1500.
        const uint64_t received_at_start = sender->Statistics.PacketsReceived;
        const uint64_t sent_at_start = sender->Statistics.PacketsSent;
        uint32_t length = 0;
        uint32_t frame_number = 0;
        for (;;) {
            // Without random content the frame is built once, when the length is still 0, and then
            // sent again unchanged. With any of the random options it is rebuilt for each round.
            if (length == 0 || parameters->GenerateRandomPacketData != 0 ||
                parameters->GenerateRandomPacketSize != 0 || parameters->GenerateRandomPayloadData != 0) {
                _VreXsetIpSec(sender, parameters, frame_number);
                length = _VrexBuildTestPacket(sender, parameters, responder->MacAddress, data_length, data, sent);
            }
            ++frame_number;
            // With no fixed queue the selection is repeated before each frame; otherwise the one
            // made before the loop stands.
            if (parameters->TxQueueNumber == VREX_NO_LIMIT) _VrexSelectTestQueue(sender, parameters, 1);
            uint32_t result = _VrexSendOnePacket(sender, parameters, KopGetCurrentTxQueue(sender->Handle), sent,
                                                 length, nullptr);
            if (result != KOP_SUCCESS) {
                KopDebugPrint(kPairFailLog, "KopTransmitDataAndConfirm failed code %08x, %s\n", result,
                              PairText(result));
                status = result;
                break;
            }
            // Both receive polls share this one address field, so it is set again in every round:
            // the sender's address here, the responder's before the echo is awaited.
            if (parameters->RestrictToExpectedSource != 0) std::memcpy(parameters->ExpectedSourceAddress, sender->MacAddress, 6);
            // Goes in as the buffer size and comes back as the received length, so it has to be
            // reset for each frame.
            uint32_t relay_length = VREX_FRAME_BUFFER_SIZE;
            result = _VrexPollForAndReceivePacket(responder, parameters, KopGetCurrentRxQueue(responder->Handle), relay,
                                                  &relay_length, stop, nullptr);
            if (result != KOP_SUCCESS) {
                KopDebugPrint(kPairFailLog, "Packet was sent but was not received by responder\n");
                status = result;
                break;
            }
            // Turns the frame around: the old source, bytes 6 to 11, becomes the destination, and
            // the responder's address becomes the source. The order matters, as the second copy
            // overwrites the source the first one reads. A frame under 12 bytes has no complete
            // address pair and goes back as it came.
            if (parameters->SmartEchoDisabled == 0 && relay_length >= 12) {
                std::memcpy(relay, relay + 6, 6);
                std::memcpy(relay + 6, responder->MacAddress, 6);
            }
            uint32_t queue = KopGetCurrentTxQueue(responder->Handle);
            result = _VrexSendOnePacket(responder, parameters, queue, relay, relay_length, nullptr);
            if (result != KOP_SUCCESS) {
                KopDebugPrint(kPairFailLog, "Responder was unable to transmit on queue %d failed code %08x, %s\n",
                              queue, result, PairText(result));
                status = result;
                break;
            }
            // Without the address swap the echo still carries the sender's own source address, so
            // the expected address set above is left in place.
            if (parameters->RestrictToExpectedSource != 0 && parameters->SmartEchoDisabled == 0) {
                std::memcpy(parameters->ExpectedSourceAddress, responder->MacAddress, 6);
            }
            uint32_t echo_length = VREX_FRAME_BUFFER_SIZE;
            result = _VrexPollForAndReceivePacket(sender, parameters, KopGetCurrentRxQueue(sender->Handle), echo,
                                                  &echo_length, stop, nullptr);
            if (result != KOP_SUCCESS) {
                KopDebugPrint(kPairFailLog, "Packet was not received from the responder\n");
                status = result;
                break;
            }
            if (parameters->VerifyReceiveData != 0 &&
                !_VrexComparePacketData(sender, sent, length, echo, echo_length, parameters->PacketVerifyPercentage)) {
                KopDebugPrint(kPairFailLog, "Packet was received but failed verification (corrupted)\n");
                // When the run may continue, a mismatch is only logged and the returned status
                // stays unchanged.
                if (parameters->ContinueAfterVerifyError == 0) {
                    status = VREX_PACKET_FAILED_VALIDATION;
                    break;
                }
            }
            const uint64_t goal_received = parameters->PacketsToReceive;
            const uint64_t goal_sent = parameters->PacketsToSend;
            bool receive_done = receive_goal_open ||
                                sender->Statistics.PacketsReceived - received_at_start >= goal_received;
            // Here 0 or VREX_NO_LIMIT works the other way round from the receive goal: sending is
            // never done, and the loop runs until a stop or a failure.
            bool send_done = goal_sent != 0 && goal_sent != VREX_NO_LIMIT &&
                             sender->Statistics.PacketsSent - sent_at_start >= goal_sent;
            // Checked only after a complete round trip, so no echo is left outstanding. A stop
            // seen here leaves the status at KOP_SUCCESS.
            if ((receive_done && send_done) || *stop == 1) break;
        }
    }
    // Every break in the loop arrives here with its status already set, so buffers and adapters
    // are released in one place whichever step failed.
    KOP_FREE(sent);
    KOP_FREE(relay);
    KOP_FREE(echo);
    KopStopAdapter(sender->Handle);
    KopStopAdapter(responder->Handle);
    KopDebugPrint(kPairLog, "_VrexGenericTestDualAdapterSenderResponder returning 0x%08x!\n", status);
    return status;
}

// Succeeds only if both adapters get link in the same round, with at most three rounds. The stop
// pointer may be null, but link_settings may not, because the retry message reads the speed from
// it.
bool _VrexResetPeersForSpeed(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* peer, KOP_LINK_SETTINGS* link_settings,
                             int32_t* stop) {
    for (uint32_t round = 0; round < 3; ++round) {
        if (stop != nullptr && *stop == 1) return false;
        KopDebugPrint(kPairLog, "Resetting both adapters\n");
        // Both adapters are reset before either link is, so the second adapter's reset cannot
        // disturb a link that has just been renegotiated.
        KopResetAdapter(node->Handle);
        KopResetAdapter(peer->Handle);
        KopResetLink(node->Handle, link_settings, nullptr);
        KopResetLink(peer->Handle, link_settings, nullptr);
        if (VrexWaitForValidLink(node, stop, 0) && VrexWaitForValidLink(peer, stop, 0)) return true;
        KopDebugPrint(kPairLog, "Could not link at speed %d... resetting and retrying - previous link attempts %d\n",
                      link_settings->AutoNegAdvertisedSpeedDuplex, round);
    }
    return false;
}

// Runs the two-adapter exchange once for each speed in both capability masks, in table order. The
// first speed that still fails after its attempts ends the test with that status. The caller's
// record is modified: the three flags and the last PacketsToSend remain set on return.
uint32_t _VrexGenericTestPeerSenderResponder(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* peer,
                                             VREX_TXRX_PARAMETERS* parameters, int32_t* stop) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_VrexGenericTestPeerSenderResponder");
    KopDebugPrint(kPairLog, "Entering peer sender responder test. Pass = %d\n", 0);
    if (node == nullptr || peer == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    int32_t local_stop = 0;
    if (stop == nullptr) stop = &local_stop;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(KOP_LINK_SETTINGS);
    settings.AutoNegEnabled = 1;
    // The loopback mode is set only when both adapters sit on the same bus and device and the
    // first has this MAC type; otherwise it keeps the zero from the initializer.
    if (PairSharesBusAndDevice(node, peer) && KopGetMacType(node->Handle) == kPairMacType30002) settings.LoopbackMode = 4;

    uint32_t masks[2] = {};
    VREX_ADAPTER_NODE* both[2] = {node, peer};
    for (int i = 0; i < 2; ++i) {
        uint32_t status = KopGetLinkCapabilities(both[i]->Handle, &masks[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPairFailLog, "Get Link Capabilities failed - %s.\n", PairText(status));
            return VREX_HW_CONFIGURATION_FAILURE;
        }
    }
    KopDebugPrint(kPairLog, "Link Capabilities: 0x%08x, 0x%08x\n", masks[0], masks[1]);
    bool tested[sizeof(kPairSpeeds) / sizeof(kPairSpeeds[0])] = {};
    bool any = false;
    // Selects and logs all the speeds before the first link reset. For example, masks 0x2A and
    // 0xA0 share only 0x20, so just the 1 gbit row runs, with 15000 frames.
    for (size_t pass = 0; pass < sizeof(kPairSpeeds) / sizeof(kPairSpeeds[0]); ++pass) {
        if ((masks[0] & masks[1] & kPairSpeeds[pass].Bit) != 0) {
            tested[pass] = true;
            any = true;
            KopDebugPrint(kPairLog, "%s", kPairSpeeds[pass].Line);
        }
    }
    parameters->DontResetAdapter = 1;
    parameters->DontStartAdapter = 1;
    parameters->ClearStatsCounts = 1;
    for (size_t pass = 0; pass < sizeof(kPairSpeeds) / sizeof(kPairSpeeds[0]); ++pass) {
        if (!tested[pass]) continue;
        if (*stop == 1) {
            KopDebugPrint(kPairLog, "Breaking due to user hitting escape - pass %d\n", static_cast<int>(pass));
            break;
        }
        parameters->PacketsToSend = kPairSpeeds[pass].Frames;
        // Only this one bit is advertised, so the pair cannot negotiate another shared speed
        // instead.
        settings.AutoNegAdvertisedSpeedDuplex = kPairSpeeds[pass].Bit;
        KopDebugPrint(kPairLog, "Linking at speed %d (0=10, 1=100, 2=1gb, 3=10gb)\n", static_cast<int>(pass));
        uint32_t status = KOP_ADAPTER_HAS_NO_LINK;
        // Each attempt may use all three reset rounds, so one speed can take up to 15 resets of
        // the pair before it is given up.
        for (int attempt = 0; attempt < 5 && *stop != 1; ++attempt) {
            node->TestState = 8 + static_cast<uint32_t>(pass);
            bool linked = _VrexResetPeersForSpeed(node, peer, &settings, stop);
            // The link check comes first in the expression so that it runs even when the reset has
            // already failed.
            linked = _VrexCheckForValidLinkState(node) && linked;
            KOP_LINK_STATE state{};
            state.Size = sizeof(state);
            uint32_t read = KopGetLinkState(node->Handle, &state);
            if (read != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Could not get link state.");
            if (read != KOP_SUCCESS || !linked) {
                if (read == KOP_SUCCESS) KopDebugPrint(kPairLog, "Breaking out due to no link\n");
                status = KOP_ADAPTER_HAS_NO_LINK;
                continue;
            }
            // Link alone is not enough: if 0x80 was advertised and the link reports 0x20, the
            // attempt counts as having no link and is repeated.
            if (state.LinkSpeedDuplex != kPairSpeeds[pass].Bit) {
                KopDebugPrint(kPairLog, "Link speed was not changed");
                status = KOP_ADAPTER_HAS_NO_LINK;
                continue;
            }
            // After a failed attempt the new link gets two more seconds before any traffic.
            if (attempt != 0) KopDelayMilliseconds(2000);
            KopDebugPrint(kPairLog, "Calling VrexTestDualAdapterSenderResponder\n");
            node->TestState = 7;
            status = _VrexGenericTestDualAdapterSenderResponder(node, peer, parameters, nullptr, 0, nullptr, stop);
            if (status == KOP_SUCCESS) break;
            // Missing link, a transmit timeout and a lost frame are treated as passing trouble and
            // use up another attempt. Any other status, such as VREX_PACKET_FAILED_VALIDATION,
            // ends the test at once.
            if (status == KOP_ADAPTER_HAS_NO_LINK || status == KOP_TRANSMIT_PACKET_TIMED_OUT ||
                status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kPairFailLog, "Error: %s on pass %d. Retrying....\n", PairText(status),
                              static_cast<int>(pass));
                continue;
            }
            KopDebugPrint(kPairFailLog, "Error: %s on pass %d. breaking and ending test...\n", PairText(status),
                          static_cast<int>(pass));
            break;
        }
        KopDebugPrint(kPairLog, "Pass %d of VrexTestDualAdapterSenderResponder returned code 0x%08x %s\n",
                      static_cast<int>(pass), status, PairText(status));
        if (status != KOP_SUCCESS) return status;
    }
    // With no shared speed the loop above skips every row, and this status tells that case apart
    // from a completed run. A stop before the first pass, with speeds in common, returns
    // KOP_SUCCESS.
    if (!any) {
        KopDebugPrint(kPairFailLog,
                      "The test was unable to run. No link speeds were in common on the two adapters.\n");
        return VREX_NO_COMPATIBLE_LINK_PARTNER_LINK;
    }
    return KOP_SUCCESS;
}
