// The peer protocol: diagnostic and command frames, the responder search, the responder loop,
// the sender (plain and lock-step), command frames, and the remote bit-error-rate pair.
//
// The responder and the remote bit-error-rate pair obey command frames only from the peer they
// serve: the expected source when the record restricts to it, else the first station they served
// (or whose command started them). Commands from other stations are logged and dropped.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpacket.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kPeerLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kPeerFailLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kPeerCommandLog = KOP_DEBUG_TXRX_LOOPING;
constexpr uint64_t kPeerDiagnosticFormat = 0xFFFFFFFFFF020000ULL;
// Both the responder search and the sender parameters built in this file use this as PacketSize,
// so queries and later test traffic start from the same setting.
constexpr uint32_t kPeerSearchFrameSize = 1008;
constexpr uint32_t kPeerSearchRounds = 9;
constexpr uint32_t kPeerConfirmMs = 500;
constexpr uint32_t kPeerTagBytes = 8;
// Room for one full frame plus a tag in front of it, so a frame can be received at offset 8 and
// echoed with its tag without being moved.
constexpr uint32_t kPeerResponderBuffer = VREX_FRAME_BUFFER_SIZE + kPeerTagBytes;
// Receive descriptors are family records of up to 16 bytes; the tag reads a word beyond that, so
// the descriptor buffer is larger and zeroed.
constexpr uint32_t kPeerDescriptorBytes = 32;
constexpr uint8_t kPeerBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr char kPeerCommandText[] = "VREX COMMAND";
constexpr char kPeerDiagnosticText[] = "ADAPTER DIAGNOSTIC";

// The station a responder or bit-error-rate side obeys.
struct PeerServed {
    bool Known = false;
    uint8_t Address[6] = {};
};

// Fixes the peer in advance when the record names an expected source. Without that restriction, or
// with null parameters, Known stays false and PeerAccept picks the peer from the first frame it is
// given.
void PeerStart(PeerServed* served, const VREX_TXRX_PARAMETERS* parameters) {
    if (parameters != nullptr && parameters->RestrictToExpectedSource != 0) {
        served->Known = true;
        std::memcpy(served->Address, parameters->ExpectedSourceAddress, 6);
    }
}

// True when the frame's source is the served peer; the first station seen becomes the peer.
bool PeerAccept(PeerServed* served, const uint8_t* frame) {
    if (!served->Known) {
        served->Known = true;
        std::memcpy(served->Address, frame + 6, 6);
        return true;
    }
    return std::memcmp(served->Address, frame + 6, 6) == 0;
}

void PeerLogIgnored(uint32_t command, const uint8_t* frame) {
    KopDebugPrint(kPeerCommandLog,
                  "Ignored command 0x%x from %02x:%02x:%02x:%02x:%02x:%02x, a station not being served\n", command,
                  frame[6], frame[7], frame[8], frame[9], frame[10], frame[11]);
}

// Counts one frame sent outside _VrexSendOnePacket.
void PeerCountSent(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    if (parameters->UseVrexHardwareStats != 0 && node->Functions.VrexFuncUpdateTxStats != nullptr &&
        node->Functions.VrexFuncUpdateTxStats(node, parameters, 1, 0) != KOP_NOT_IMPLEMENTED) {
        return;
    }
    ++node->Statistics.PacketsSent;
    if (node->PerQueueThreadData != nullptr) ++node->PerQueueThreadData[0].PacketsSent;
}

uint32_t PeerWaiting(VREX_ADAPTER_NODE* node) {
    // Starts at zero so that a count the library does not fill in reads as nothing waiting, and
    // the drain loops are skipped.
    uint32_t count = 0;
    KopGetReceiveResourceCount(node->Handle, &count);
    return count;
}

uint8_t* PeerAllocate(uint32_t bytes) { return static_cast<uint8_t*>(KOP_ALLOCATE(bytes)); }

// Gives an empty string for a code without text, because the result goes straight to a %s in the
// failure logs.
const char* PeerStatusText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

}  // namespace

// A diagnostic frame has four zero bytes at offset 14 followed by the 18 characters of the text,
// without its terminator. The test reads up to byte 35 and is given no length, so callers compare
// the received size with VREX_DIAGNOSTIC_HEADER_SIZE first.
bool _VrexIsDiagnosticFrame(const uint8_t* frame) {
    if (frame == nullptr) return false;
    static const uint8_t kZero[4] = {};
    return std::memcmp(frame + 14, kZero, 4) == 0 && std::memcmp(frame + 18, kPeerDiagnosticText, 18) == 0;
}

uint32_t _VrexDetermineSenderResults(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const VREX_ADAPTER_STATISTICS& s = node->Statistics;
    KopDebugPrint(kPeerLog, "_VrexDetermineSenderResults:\n");
    KopDebugPrint(kPeerLog, " PacketsReceived = %ld\n", static_cast<long>(s.PacketsReceived));
    KopDebugPrint(kPeerLog, " PacketsSent = %ld\n", static_cast<long>(s.PacketsSent));
    // Passes when more than a quarter of the sent frames came back, in whole numbers. With 100
    // sent the limit is 25, so 26 received passes and 25 fails. With nothing sent and nothing
    // received the test is 0 < 0, which counts as a failure.
    return (s.PacketsSent >> 2) < s.PacketsReceived ? KOP_SUCCESS : VREX_TOO_MANY_MISSING_PACKETS;
}

// Builds the frame in a temporary buffer, sends it and waits for confirmation. The layout is
// destination, source, frame size, the 12-character text, the command number at byte 26, then the
// data. A null destination means broadcast, and a failed allocation is reported as
// KOP_INVALID_PARAMETER.
uint32_t _VrexSendCommandFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint32_t command,
                               const uint8_t* data, uint32_t data_length) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* frame = PeerAllocate(VREX_COMMAND_FRAME_SIZE);
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(frame, destination != nullptr ? destination : kPeerBroadcast, 6);
    std::memcpy(frame + 6, node->MacAddress, 6);
    // The size sits in the two bytes after the addresses, low byte first.
    frame[12] = VREX_COMMAND_FRAME_SIZE & 0xFF;
    frame[13] = VREX_COMMAND_FRAME_SIZE >> 8;
    std::memcpy(frame + 14, kPeerCommandText, 12);
    // The number is copied in the host's byte order, so both stations must share that order to
    // understand each other.
    std::memcpy(frame + 26, &command, 4);
    if (data != nullptr) {
        // The frame holds 70 bytes of data; more is cut.
        uint32_t copied = data_length < VREX_COMMAND_DATA_SIZE ? data_length : VREX_COMMAND_DATA_SIZE;
        KopDebugPrint(kPeerCommandLog, "Data not null. Copying %d bytes\n", copied);
        std::memcpy(frame + VREX_COMMAND_DATA_OFFSET, data, copied);
    }
    // Commands go out on queue 0, and the previous selection is not put back. Code that reads
    // KopGetCurrentTxQueue afterwards, as the responder loop does for its echoes, sees the effect.
    KopSetCurrentTxQueue(node->Handle, 0);
    uint32_t options = 1;
    uint32_t status = KopTransmitDataAndConfirm(node->Handle, frame, VREX_COMMAND_FRAME_SIZE, kPeerConfirmMs, &options);
    KOP_FREE(frame);
    return status;
}

// Sends the same diagnostic frame repeatedly and looks for an answer after each one. With a
// responder buffer, the first matching frame ends the search and its source address is stored
// there. With a null responder, matching frames merely raise PacketsReceived and the loop runs on
// until its limit or a stop.
uint32_t _VrexSendResponderQuery(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 const uint8_t* destination, uint8_t* responder, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* receive = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    uint8_t* transmit = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    if (receive == nullptr || transmit == nullptr) {
        KOP_FREE(receive);
        KOP_FREE(transmit);
        return KOP_INVALID_PARAMETER;
    }
    int32_t local_stop = 0;
    // A null stop is replaced by a local flag that stays 0, so the loop below can test it without
    // a null check. The same is done in _VrexFindResponder and _VrexTransmitToResponder.
    if (stop == nullptr) stop = &local_stop;
    node->TestState = 3;
    parameters->TxPacketPacingDisabled = 1;
    // PacketsSent has to start at zero here, because the limit at the end of the loop compares it
    // with PacketsToSend for this call alone.
    VrexClearStatistics(node);
    parameters->PacketFormat = kPeerDiagnosticFormat;
    uint16_t length = _VrexBuildTestPacket(node, parameters, destination, 0, nullptr, transmit);
    _VrexDetermineAndRunTxRxCallback(node);
    uint32_t status = VREX_RESPONDER_NOT_FOUND;
    while (*stop != 1) {
        uint32_t options = 1;
        if (KopTransmitDataAndConfirm(node->Handle, transmit, length, kPeerConfirmMs, &options) == KOP_SUCCESS) {
            // An unconfirmed send is not counted, so PacketsToSend limits confirmed queries rather
            // than tries.
            PeerCountSent(node, parameters);
        }
        KopDelayMilliseconds(5);
        bool found = false;
        // The number waiting is read once per pass, which bounds the drain: frames that arrive
        // meanwhile are left for the next pass, and steady traffic cannot hold up the next query.
        for (uint32_t waiting = PeerWaiting(node); waiting > 0 && !found; --waiting) {
            uint32_t size = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            if (KopReceiveData(node->Handle, receive, &size, &flags) != KOP_SUCCESS) continue;
            // The size test comes first because the two checks after it read into the frame
            // header.
            if (size < VREX_DIAGNOSTIC_HEADER_SIZE || !_VrexIsPacketForAdapterOnQueue0(node, receive, parameters) ||
                !_VrexIsDiagnosticFrame(receive)) {
                continue;
            }
            if (responder != nullptr) {
                std::memcpy(responder, receive + 6, 6);
                found = true;
            } else {
                ++node->Statistics.PacketsReceived;
            }
        }
        if (found) {
            status = VREX_RESPONDER_FOUND;
            break;
        }
        // Tested after the drain, so the last permitted query still gets its 5 ms and a look at
        // the receive queue.
        if (parameters->PacketsToSend != VREX_NO_LIMIT && node->Statistics.PacketsSent >= parameters->PacketsToSend) {
            break;
        }
        _VrexDetermineAndRunTxRxCallback(node);
    }
    KOP_FREE(receive);
    KOP_FREE(transmit);
    return status;
}

// Waits for link, then runs query rounds of growing length until a responder answers. TestState is
// 2 while waiting for link, 3 while searching and 4 once found. The adapter must already be
// started, since a full restart happens here only after the fourth round.
uint32_t _VrexFindResponder(VREX_ADAPTER_NODE* node, uint8_t* responder, KOP_LINK_SETTINGS* link_settings,
                            int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    int32_t local_stop = 0;
    if (stop == nullptr) stop = &local_stop;
    VREX_TXRX_PARAMETERS parameters{};
    VrexClearStatistics(node);
    node->TestState = 2;
    // The first failure to link is not final: adapter and link are reset, the transmit and receive
    // units are set again, and the link is polled once more before KOP_ADAPTER_HAS_NO_LINK is
    // returned.
    if (!_VrexPollForValidLink(node, stop, 0)) {
        KopDebugPrint(kPeerFailLog, "_VrexFindResponder - Adapter didnt link. Resetting and retrying..\n");
        KopResetAdapter(node->Handle);
        KopResetLink(node->Handle, link_settings, nullptr);
        KopSetTransmitUnit(node->Handle, 1);
        KopSetReceiveUnit(node->Handle, 1);
        if (!_VrexPollForValidLink(node, stop, 0)) {
            KopDebugPrint(kPeerFailLog, "_VrexFindResponder - *Invalid* link state!\n");
            KopDebugPrint(kPeerLog, "%d attempts to find responder\n", 1);
            return KOP_ADAPTER_HAS_NO_LINK;
        }
    }
    KopDelayMilliseconds(1000);
    KopDebugPrint(kPeerLog, "_VrexFindResponder - Adapter has valid link state!\n");
    node->TestState = 3;
    node->Statistics.PacketsReceived = 0;
    parameters.PacketFormat = kPeerDiagnosticFormat;
    parameters.AcceptBroadcastPackets = 0;
    parameters.PacketSize = kPeerSearchFrameSize;
    // A stop that arrived during the link wait ends the call here, before a single query is sent,
    // with KOP_INVALID_PARAMETER.
    if (*stop == 1) return KOP_INVALID_PARAMETER;
    uint32_t status = VREX_RESPONDER_NOT_FOUND;
    uint32_t round = 1;
    for (; round <= kPeerSearchRounds && *stop != 1; ++round) {
        // The limit grows by 8 each round: 8, 16, 24 and so on up to 72 in round 9. The query
        // clears the counters on entry, so this is the number for the round and not a running
        // total.
        parameters.PacketsToSend = 8ULL * round;
        status = _VrexSendResponderQuery(node, &parameters, kPeerBroadcast, responder, stop);
        if (status == VREX_RESPONDER_FOUND) {
            node->TestState = 4;
            KopDebugPrint(kPeerLog, "Responder Found!\n");
            KopDebugPrint(kPeerLog, "%d attempts to find responder\n", round);
            return KOP_SUCCESS;
        }
        // By now 8 + 16 + 24 + 32 = 80 confirmed queries have gone unanswered, so the adapter is
        // restarted once before the longer rounds.
        if (round == 4) {
            KopDebugPrint(kPeerLog, "Responder not found first try, resetting and trying again\n");
            _VrexStartAdapterForTest(node, nullptr, link_settings, 1);
            if (_VrexPollForValidLink(node, stop, 0)) KopDelayMilliseconds(1000);
        }
        KopDelayMilliseconds(100);
        // Reached with replies counted when the caller passed no responder buffer: the query then
        // reports nothing found, and this counter is the sign that somebody answered.
        if (node->Statistics.PacketsReceived != 0) {
            ++round;
            break;
        }
    }
    KopDebugPrint(kPeerLog, "%d attempts to find responder\n", round - 1 == kPeerSearchRounds ? 10 : round - 1);
    return status;
}

// Receives frames, carries out commands and sends the rest back until stop becomes 1, set by the
// caller or by a stop command from the served peer. A stop flag is therefore required, unlike in
// the search and sender functions. The result is the received-to-sent verdict over the echoed
// traffic.
uint32_t _VrexRunResponderLoop(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, void* /*unused*/,
                               int32_t* stop) {
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* buffer = PeerAllocate(kPeerResponderBuffer);
    if (buffer == nullptr) return VREX_TRANSMIT_FAILURE;
    const uint32_t offset = parameters->AddFabricTag != 0 ? kPeerTagBytes : 0;
    // Frames are received behind the space for the tag. With tagging on, the tag is written at
    // buffer and the pair is sent as one block; with tagging off, the offset is zero and frame
    // equals buffer.
    uint8_t* frame = buffer + offset;
    KOP_ADAPTER_STRUCTURE* adapter = KopGetAdapterStructure(node->Handle);
    PeerServed served;
    PeerStart(&served, parameters);
    VrexClearStatistics(node);
    _VrexDetermineAndRunTxRxCallback(node);
    if (parameters->DropBadPackets != 0) KopSetStoreBadPacket(node->Handle, 0);
    if ((parameters->EnableOffloads & VREX_OFFLOAD_RESPONDER_TAG) != 0 &&
        KopIsOffloadCapable(node->Handle, VREX_OFFLOAD_RESPONDER_TAG)) {
        KopSetTxDescriptorType(node->Handle, 1);
        KopSetRxDescriptorType(node->Handle, 1);
        KopSetOffloadMode(node->Handle, VREX_OFFLOAD_RESPONDER_TAG);
    }
    while (*stop != 1) {
        if (KopHasLinkChanged(node->Handle)) {
            KopDebugPrint(KOP_DEBUG_GET_LINK, "Link changed interrupt - querying\n");
            KopGetLinkState(node->Handle, &node->LinkState);
        }
        for (uint32_t waiting = PeerWaiting(node); waiting > 0 && *stop != 1; --waiting) {
            uint8_t descriptor[kPeerDescriptorBytes] = {};
            uint32_t size = VREX_FRAME_BUFFER_SIZE;  // what fits after the room for the tag
            uint32_t flags = 0;
            if (KopReceiveDataAndDescriptor(node->Handle, frame, &size, &flags, descriptor) != KOP_SUCCESS) {
                ++node->Statistics.ReceiveFailures;
                continue;
            }
            // Keeps a reported size above the buffer from reaching the echo, where it would send
            // bytes beyond the allocation.
            if (size > VREX_FRAME_BUFFER_SIZE) size = VREX_FRAME_BUFFER_SIZE;
            // A frame has arrived although the stored state says the link is down, so that state
            // is out of date and is read again.
            if (node->LinkState.LinkEstablished == 0) {
                KopDebugPrint(KOP_DEBUG_GET_LINK, "Link changed rx packet - querying\n");
                KopGetLinkState(node->Handle, &node->LinkState);
            }
            if (size < 12) continue;  // no addresses to answer
            uint32_t command = size >= VREX_COMMAND_DATA_OFFSET ? _VrexGetCommandFromFrame(frame) : 0;
            bool handled = true;
            // The peer check comes before the switch, so a stranger's command has no effect and
            // gets no echo. If no peer is known yet, the sender of one of these commands becomes
            // the peer and is obeyed.
            if (command == 1 || command == 3 || command == 4 || command == 6) {
                if (!PeerAccept(&served, frame)) {
                    PeerLogIgnored(command, frame);
                    continue;
                }
            }
            switch (command) {
                case 0:
                    handled = false;
                    break;
                case 1:
                    KopDebugPrint(kPeerCommandLog, "Responder received reset adapter command\n");
                    KopResetAdapter(node->Handle);
                    break;
                case 3:
                    KopDebugPrint(kPeerCommandLog, "Responder received stop command\n");
                    *stop = 1;
                    break;
                case 4:
                    KopDebugPrint(kPeerCommandLog, "Responder received clear stats command\n");
                    // This also restarts the counts behind the final verdict, which then covers
                    // just the traffic after the latest clear.
                    VrexClearStatistics(node);
                    break;
                case 6: {
                    KopDebugPrint(kPeerCommandLog, "Responder received get IEEE stats command\n");
                    uint64_t statistics[VREX_IEEE_STATISTICS_WORDS] = {};
                    VrexGetIeeeStats(node, statistics);
                    statistics[0] -= 1;
                    uint8_t source[6];
                    std::memcpy(source, frame + 6, 6);
                    // The reply carries the request's own number, 6, and goes to the station that
                    // asked. It is sent outside the echo path, so it does not raise
                    // PacketsReceived.
                    _VrexSendCommandFrame(node, source, 6, reinterpret_cast<const uint8_t*>(statistics),
                                          VREX_IEEE_REPLY_BYTES);
                    break;
                }
                default:
                    KopDebugPrint(kPeerCommandLog, "Responder received unhandled command 0x%x\n", command);
                    handled = false;
                    break;
            }
            // Handled commands are neither echoed nor counted. An unknown command number goes on
            // and is echoed like ordinary traffic, but does not make its sender the peer.
            if (handled) continue;
            if (command == 0) PeerAccept(&served, frame);  // the first station served becomes the peer
            // The echo goes back to its sender with this adapter as source. With SmartEchoDisabled
            // set, both addresses stay as they were received.
            if (parameters->SmartEchoDisabled == 0) {
                std::memcpy(frame, frame + 6, 6);
                std::memcpy(frame + 6, node->MacAddress, 6);
            }
            ++node->Statistics.PacketsReceived;
            uint8_t* send = frame;
            uint32_t length = size;
            if (parameters->AddFabricTag != 0) {
                // Tag bytes 0, 1, 6 and 7 stay zero. If descriptor bytes 14 to 17 are AA BB CC DD,
                // the tag is 00 00 BB AA DD CC 00 00.
                uint8_t tag[kPeerTagBytes] = {};
                tag[2] = descriptor[15];  // the high bytes of the descriptor's fourth word, reversed
                tag[3] = descriptor[14];
                tag[4] = descriptor[17];  // the word at byte 16, most significant byte first
                tag[5] = descriptor[16];
                std::memcpy(buffer, tag, kPeerTagBytes);
                send = buffer;
                length += kPeerTagBytes;
                if (adapter != nullptr) adapter->TxOffloadContext.FabricTag = 1;
            } else if (adapter != nullptr) {
                adapter->TxOffloadContext.FabricTag = 0;
            }
            uint32_t queue = KopGetCurrentTxQueue(node->Handle);
            uint32_t status = _VrexSendOnePacket(node, parameters, queue, send, length, nullptr);
            if (status != KOP_SUCCESS) {
                ++node->Statistics.TransmitFailures;
                KopDebugPrint(kPeerFailLog, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue,
                              status, PeerStatusText(status));
                // This leaves the drain loop and not the responder: the callback runs, and frames
                // still waiting are taken up in the next pass.
                break;
            }
        }
        _VrexDetermineAndRunTxRxCallback(node);
    }
    uint32_t verdict = _VrexDetermineSenderResults(node);
    // Offload mode and the tag flag belong to the adapter and outlast this call, so they are
    // cleared before returning; otherwise later senders would inherit them.
    KopSetOffloadMode(node->Handle, 0);
    if (adapter != nullptr) adapter->TxOffloadContext.FabricTag = 0;
    KOP_FREE(buffer);
    return verdict;
}

uint32_t _VrexGenericTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    uint32_t status = _VrexRunResponderLoop(node, parameters, nullptr, stop);
    KopStopAdapter(node->Handle);
    return status;
}

// Sends diagnostic frames and counts the ones that come back, in up to two attempts. The first
// runs with pacing disabled; if too few frames return, the second runs with pacing enabled. A stop
// during the first attempt returns VREX_TRANSMIT_FAILURE, and during the second
// VREX_TOO_MANY_MISSING_PACKETS.
uint32_t _VrexTransmitToResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  const uint8_t* responder, void* /*unused*/, uint16_t data_length, uint8_t* data,
                                  int32_t* stop) {
    if (node == nullptr || parameters == nullptr || responder == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* receive = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    uint8_t* transmit = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    if (receive == nullptr || transmit == nullptr) {
        KopDebugPrint(kPeerFailLog, "_VrexTransmitToResponder could not allocate Rx/Tx resources\n");
        KOP_FREE(receive);
        KOP_FREE(transmit);
        return KOP_INVALID_PARAMETER;
    }
    int32_t local_stop = 0;
    if (stop == nullptr) stop = &local_stop;
    uint32_t status = VREX_TRANSMIT_FAILURE;
    if (!_VrexPollForValidLink(node, stop, 0)) {
        KopDebugPrint(kPeerFailLog, "_VrexTransmitToResponder: No Link!\n");
        parameters->TxPacketPacingDisabled = 1;
        KOP_FREE(receive);
        KOP_FREE(transmit);
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDelayMilliseconds(1000);
    parameters->TxPacketPacingDisabled = 1;
    uint16_t length = 0;
    uint32_t frame_number = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Clearing here makes the second attempt's verdict independent of the frames lost in the
        // first.
        VrexClearStatistics(node);
        parameters->PacketFormat = kPeerDiagnosticFormat;
        bool stopped = false;
        for (;;) {
            // The frame is built once and reused, even in the second attempt, unless random
            // contents are requested; then it is rebuilt for every send. The zero length marks
            // that nothing has been built yet.
            if (length == 0 || parameters->GenerateRandomPacketData != 0 || parameters->GenerateRandomPayloadData != 0) {
                _VreXsetIpSec(node, parameters, frame_number);
                length = _VrexBuildTestPacket(node, parameters, responder, data_length, data, transmit);
            }
            _VrexDetermineAndRunTxRxCallback(node);
            if (*stop == 1) {
                stopped = true;
                break;
            }
            // The receive queue is emptied before the next send, so returning frames are counted
            // as the run goes on. Frames with receive errors or without the diagnostic text do not
            // count.
            for (uint32_t waiting = PeerWaiting(node); waiting > 0; --waiting) {
                uint32_t size = VREX_FRAME_BUFFER_SIZE;
                uint32_t flags = 0;
                if (KopReceiveData(node->Handle, receive, &size, &flags) == KOP_SUCCESS &&
                    size >= VREX_DIAGNOSTIC_HEADER_SIZE && (flags & VREX_RECEIVE_ERROR_FLAGS) == 0 &&
                    _VrexIsDiagnosticFrame(receive)) {
                    ++node->Statistics.PacketsReceived;
                }
            }
            uint32_t queue = KopGetCurrentTxQueue(node->Handle);
            uint32_t sent = _VrexSendOnePacket(node, parameters, queue, transmit, length, nullptr);
            // A failed send is logged and the run goes on; the attempt is judged by its counters
            // and not by single failures.
            if (sent != KOP_SUCCESS) {
                KopDebugPrint(kPeerFailLog, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue,
                              sent, PeerStatusText(sent));
            }
            ++frame_number;
            if (parameters->PacketsToSend != VREX_NO_LIMIT && node->Statistics.PacketsSent >= parameters->PacketsToSend) {
                break;
            }
        }
        if (stopped || *stop == 1) break;
        // Echoes still on their way back are counted before the verdict.
        KopDelayMilliseconds(1);
        for (uint32_t waiting = PeerWaiting(node); waiting > 0; --waiting) {
            uint32_t size = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            if (KopReceiveData(node->Handle, receive, &size, &flags) == KOP_SUCCESS &&
                size >= VREX_DIAGNOSTIC_HEADER_SIZE && (flags & VREX_RECEIVE_ERROR_FLAGS) == 0 &&
                _VrexIsDiagnosticFrame(receive)) {
                ++node->Statistics.PacketsReceived;
            }
        }
        if (_VrexDetermineSenderResults(node) == KOP_SUCCESS) {
            status = KOP_SUCCESS;
            break;
        }
        // Enables pacing for the second attempt. After that attempt it has no further effect in
        // this function, but the caller's record keeps the value.
        parameters->TxPacketPacingDisabled = 0;
        status = VREX_TOO_MANY_MISSING_PACKETS;
    }
    KOP_FREE(receive);
    KOP_FREE(transmit);
    return status;
}

// Starts the adapter and both units, finds a responder and sends the requested frames to it. The
// start must come first because the search begins by polling for link. If the search fails, its
// status is returned and no test traffic is sent.
uint32_t _VrexGenericTestSender(VREX_ADAPTER_NODE* node, uint32_t frames, KOP_LINK_SETTINGS* link_settings,
                                uint16_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopStartAdapter(node->Handle);
    KopSetTransmitUnit(node->Handle, 1);
    KopSetReceiveUnit(node->Handle, 1);
    node->TestState = 3;
    uint8_t responder[6] = {};
    uint32_t status = _VrexFindResponder(node, responder, link_settings, stop);
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketFormat = kPeerDiagnosticFormat;
    parameters.AcceptBroadcastPackets = 0;
    parameters.PacketSize = kPeerSearchFrameSize;
    parameters.PacketsToSend = frames;
    parameters.TxPacketPacingDisabled = 0;
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPeerFailLog, "_VrexGenericTestSender: Responder Not Found\n");
        return status;
    }
    node->TestState = 4;
    node->TestState = 5;
    return _VrexTransmitToResponder(node, &parameters, responder, nullptr, data_length, data, stop);
}

// Fills a parameter record for the lock-step engine and frees it after the run, so the engine may
// use it only during the call. Frame sizes are random between 100 and 1024, with verification set
// to 100 percent.
uint32_t _VrexTransmitToResponderLockStep(VREX_ADAPTER_NODE* node, uint32_t frames, void* /*unused*/,
                                          uint16_t data_length, uint8_t* data, uint64_t packet_format,
                                          const uint8_t* responder, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    auto* parameters = static_cast<VREX_TXRX_PARAMETERS*>(KOP_ALLOCATE(sizeof(VREX_TXRX_PARAMETERS)));
    if (parameters == nullptr) return KOP_INVALID_PARAMETER;
    parameters->PacketSize = kPeerSearchFrameSize;
    parameters->PacketsToSend = frames;
    parameters->VerifyReceiveData = 1;
    parameters->ClearStatsCounts = 1;
    parameters->GenerateRandomPacketSize = 1;
    parameters->ConfirmEveryTransmit = 1;
    parameters->PacketVerifyPercentage = 100;
    parameters->MinRandomPacketSize = 100;
    parameters->MaxRandomPacketSize = 1024;
    parameters->PacketFormat = packet_format;
    // A run without a fixed length, given as 0 or VREX_NO_LIMIT, is told to carry on after a
    // verify error. A run of, say, 500 frames is not.
    parameters->ContinueAfterVerifyError = frames == 0 || frames == VREX_NO_LIMIT ? 1 : 0;
    // The low 16 bits of the format select random contents when they equal 1. The diagnostic
    // format used elsewhere in this file has 0 there and keeps its fixed contents.
    if ((packet_format & 0xFFFF) == 1) {
        parameters->GenerateRandomPacketData = 1;
        parameters->GenerateRandomPayloadData = 1;
    }
    VrexClearStatistics(node);
    node->TestState = 5;
    uint32_t status = _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, responder, data_length, data, stop);
    KOP_FREE(parameters);
    return status;
}

uint32_t _VrexGenericTestSenderLockStep(VREX_ADAPTER_NODE* node, uint32_t frames, KOP_LINK_SETTINGS* link_settings,
                                        uint16_t data_length, uint8_t* data, uint64_t packet_format, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopStartAdapter(node->Handle);
    KopSetTransmitUnit(node->Handle, 1);
    KopSetReceiveUnit(node->Handle, 1);
    node->TestState = 3;
    uint8_t responder[6] = {};
    if (_VrexFindResponder(node, responder, link_settings, stop) == KOP_SUCCESS) node->TestState = 4;
    return _VrexTransmitToResponderLockStep(node, frames, nullptr, data_length, data, packet_format, responder, stop);
}

// ---- the remote bit-error-rate pair ----

uint32_t _VrexRemoteBerReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                               VREX_TXRX_PARAMETERS* parameters, int32_t* state, uint64_t* statistics) {
    if (node == nullptr || parameters == nullptr || state == nullptr) return KOP_INVALID_PARAMETER;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    VrexClearStatistics(node);
    *state = 3;
    if (!VrexWaitForValidLink(node, state, 0)) {
        *state = 1;
        KopStopAdapter(node->Handle);
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    *state = 4;
    // The transmitter sends one test frame fewer than the goal and then its stop command. For a
    // goal of 1000 that is 999 + 1 frames, all counted below. A goal of 0 means no limit.
    uint64_t goal = parameters->PacketsToReceive;
    _VrexSendCommandFrame(node, kPeerBroadcast, 5, reinterpret_cast<const uint8_t*>(&goal), sizeof(goal));
    uint8_t* buffer = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    PeerServed served;
    PeerStart(&served, parameters);
    while (buffer != nullptr && *state != 1) {
        uint32_t waiting = PeerWaiting(node);
        if (waiting == 0) {
            KopDelayMicroseconds(5);
            _VrexDetermineAndRunTxRxCallback(node);
            continue;
        }
        for (; waiting > 0 && *state != 1; --waiting) {
            uint32_t size = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            if (KopReceiveData(node->Handle, buffer, &size, &flags) != KOP_SUCCESS) continue;
            // Counted before the frame is examined, so the closing stop command is part of the
            // total.
            ++node->Statistics.PacketsReceived;
            if (size >= VREX_COMMAND_DATA_OFFSET && _VrexGetCommandFromFrame(buffer) == 3) {
                if (PeerAccept(&served, buffer)) {
                    *state = 1;
                } else {
                    PeerLogIgnored(3, buffer);
                }
            } else if (size >= 12) {
                // The return value is not needed: the call is made to settle the peer on the first
                // station heard, whose stop command will then be obeyed.
                PeerAccept(&served, buffer);
            }
            if (goal != 0 && node->Statistics.PacketsReceived >= goal) *state = 1;
        }
    }
    KOP_FREE(buffer);
    if (statistics != nullptr) {
        VrexGetIeeeStats(node, statistics);
        KopDelayMilliseconds(1000);
        VrexGetIeeeStats(node, statistics);
        // Word 3 of the result is replaced by the goal, so the caller can compare the counters
        // with what was asked for.
        statistics[3] = goal;
    }
    KopStopAdapter(node->Handle);
    return KOP_SUCCESS;
}

// The sending half of the pair. It waits for command 5, takes the frame count from it, broadcasts
// the test frames and closes with command 3. The count received overwrites PacketsToSend in the
// caller's record.
uint32_t _VrexRemoteBerTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                VREX_TXRX_PARAMETERS* parameters, int32_t* state) {
    if (node == nullptr || parameters == nullptr || state == nullptr) return KOP_INVALID_PARAMETER;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    VrexClearStatistics(node);
    *state = 3;
    if (!VrexWaitForValidLink(node, state, 0)) {
        *state = 1;
        KopStopAdapter(node->Handle);
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    *state = 4;
    uint8_t* buffer = PeerAllocate(VREX_FRAME_BUFFER_SIZE);
    if (buffer == nullptr) {
        KopStopAdapter(node->Handle);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    PeerServed served;
    PeerStart(&served, parameters);
    bool commanded = false;
    while (!commanded && *state != 1) {
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t status = _VrexPollForAndReceivePacket(node, parameters, 0, buffer, &size, state, nullptr);
        // A frame that failed validation is still examined, since it may be the start command;
        // other failures go back to waiting, where a state of 1 ends the loop.
        if (status != KOP_SUCCESS && status != VREX_PACKET_FAILED_VALIDATION) continue;
        // The extra 8 bytes guarantee that the whole count is present before it is copied out
        // below.
        if (size < VREX_COMMAND_DATA_OFFSET + 8 || _VrexGetCommandFromFrame(buffer) != 5) continue;
        // The peer is settled only by a start command, so unrelated traffic heard while waiting
        // cannot claim the role.
        if (!PeerAccept(&served, buffer)) {
            PeerLogIgnored(5, buffer);
            continue;
        }
        std::memcpy(&parameters->PacketsToSend, buffer + VREX_COMMAND_DATA_OFFSET, 8);
        commanded = true;
    }
    uint32_t status = KOP_SUCCESS;
    if (commanded) {
        KopDebugPrint(kPeerLog, "Packets To Send = (UINT32)%d\n", static_cast<uint32_t>(parameters->PacketsToSend));
        VrexClearStatistics(node);
        uint64_t count = parameters->PacketsToSend;
        // A count of 1 is covered by the stop command alone, so no test frame is built or sent.
        if (count != 1) {
            KopSetCurrentTxQueue(node->Handle, 0);
            uint16_t length = _VrexBuildTestPacket(node, parameters, kPeerBroadcast, 0, nullptr, buffer);
            // Zero is tested before the subtraction, because count - 1 would wrap around for an
            // unlimited run. With a count of 5, sent runs from 0 to 3 and four test frames go out.
            for (uint64_t sent = 0; *state != 1 && (count == 0 || sent < count - 1); ++sent) {
                uint32_t result = _VrexSendOnePacket(node, parameters, 0, buffer, length, nullptr);
                if (result != KOP_SUCCESS) {
                    KopDebugPrint(kPeerFailLog, "KopTransmitDataAndConfirm Failed code %x - %s\n", result,
                                  PeerStatusText(result));
                    status = result;
                    break;
                }
                _VrexDetermineAndRunTxRxCallback(node);
            }
        }
        // Sent after a transmit failure or a local stop as well, so that the receiver is told to
        // finish instead of waiting for its goal. It is skipped only when no start command was
        // accepted.
        _VrexSendCommandFrame(node, kPeerBroadcast, 3, nullptr, 0);
        KopDelayMilliseconds(3000);
    }
    KOP_FREE(buffer);
    KopStopAdapter(node->Handle);
    return status;
}
