// The two halves of the IEEE 1588 timesync test: the primary sends Sync and Follow_Up messages
// and answers Delay_Req; the secondary measures the path delay from the four time stamps, steers
// its clock onto the primary's and, every so many samples, corrects its clock rate.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpacket.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kSyncLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kSyncDataLog = KOP_DEBUG_TIMESYNC;
// PTP message types, carried in the low four bits of the first header byte. Sync and Delay_Req are
// the ones whose send and receive times matter; Follow_Up and Delay_Resp only carry such a time to
// the other side.
constexpr uint8_t kSyncSync = 0, kSyncDelayRequest = 1, kSyncFollowUp = 8, kSyncDelayResponse = 9;
// Length of the header common to PTP version 2 messages, and the size of the header buffers that
// SyncPtpHeader fills.
constexpr uint32_t kSyncPtpHeaderBytes = 34;
constexpr uint32_t kSyncPtpL2Window = 48;  // the shortest PTP frame; the L2 classification reads less
constexpr uint32_t kSyncVlanPtpType = 28;
constexpr uint32_t kSyncUdpProtocol = 17;
constexpr uint32_t kSyncUdpHeaderBytes = 8;
constexpr uint16_t kSyncPtpEventPort = 319;
constexpr uint16_t kSyncPtpGeneralPort = 320;
// Limit on sends of one message while no transmit time stamp comes back for it.
constexpr uint32_t kSyncSendAttempts = 11;
// With a wait of 100 microseconds after each empty read, one send waits about 600 microseconds at
// most for its stamp.
constexpr uint32_t kSyncStampReads = 6;
constexpr uint32_t kSyncDescriptorBytes = 32;

// A received frame's PTP header in host order; false when it is no PTP frame.
bool SyncPtpHeader(const uint8_t* frame, uint32_t length, uint8_t* header) {
    // Zero can stand for "no header" because a PTP header always has at least an Ethernet header
    // in front of it.
    const uint32_t offset = _VrexFindPtpHeader(frame, length);
    if (offset == 0) return false;
    // _VrexFindPtpHeader has made sure that 34 bytes follow the offset. The fields are swapped in
    // the copy, so the frame itself keeps its wire order for the later payload parsing.
    std::memcpy(header, frame + offset, kSyncPtpHeaderBytes);
    _VrexSwapPtpHeaderFields(header);
    return true;
}

uint16_t SyncHeaderSequence(const uint8_t* header) {
    uint16_t id = 0;
    // The sequence id sits at bytes 30 and 31 of the header. It is read as a host value, so the
    // header must already have gone through SyncPtpHeader.
    std::memcpy(&id, header + 30, 2);
    return id;
}

// The sequence id to use for a received frame: the hardware's, or the frame's when the hardware
// keeps none.
uint16_t SyncSequenceOf(uint32_t hardware_status, uint16_t hardware_id, const uint8_t* header) {
    // Only KOP_NOT_IMPLEMENTED selects the frame's id. After any other status the hardware's value
    // is used, which both callers preset to 0.
    return hardware_status == KOP_NOT_IMPLEMENTED ? SyncHeaderSequence(header) : hardware_id;
}

// The 8 data bytes behind the headers of a timesync message.
uint64_t SyncPayloadValue(const uint8_t* frame, uint32_t length) {
    uint64_t signature = 0;
    uint32_t offset = _VrexParseReceivedFrame(frame, length, &signature);
    uint64_t value = 0;
    // A frame too short for eight bytes yields 0, which the secondary treats as a missing time.
    // The bytes are copied without swapping, just as the sender copies them in, so both ends must
    // share a byte order.
    if (offset != 0 && offset <= length && length - offset >= sizeof(value)) std::memcpy(&value, frame + offset, 8);
    return value;
}

// Does nothing unless SdpEnabled is set. Both tests call it on each pass of their loops, and again
// before each try of a Sync or a Delay_Req.
void SyncTargetTime(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync) {
    if (timesync->SdpEnabled != 0) KopUpdateTargetTimeClock(node->Handle);
}

// Link wait of both tests: no link is not an error.
void SyncWaitForLink(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, int32_t* stop) {
    // With the link status ignored there is nothing to poll, so a flat six seconds are waited.
    // Otherwise one extra second is given after the link is found, and none if the poll fails.
    if (timesync->TxrxParameters.IgnoreLinkStatus != 0) {
        KopDelayMilliseconds(5000);
        KopDelayMilliseconds(1000);
    } else if (_VrexPollForValidLink(node, stop, 0)) {
        KopDelayMilliseconds(1000);
    }
}

// Counts a received frame and checks its payload CRC; false when the check failed.
bool SyncCountFrame(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, const uint8_t* frame,
                    uint32_t length) {
    // Every frame adds one here and then one to either ReceiveErrors or GoodPacketsReceived,
    // depending on the CRC check. With checking switched off every frame counts as good.
    ++node->Statistics.PacketsReceived;
    if (timesync->TxrxParameters.VerifyPacketDataCrc != 0 &&
        !_VrexCheckPacketDataCrc(&node->Statistics, timesync->TxrxParameters.PacketFormat, frame, length, frame)) {
        ++node->Statistics.ReceiveErrors;
        return false;
    }
    ++node->Statistics.GoodPacketsReceived;
    return true;
}

// count must not exceed the number of entries in lines; both callers pass 4 for their four-line
// texts.
void SyncLogHeader(const char* const* lines, size_t count) {
    for (size_t i = 0; i < count; ++i) KopDebugPrint(kSyncLog, "%s", lines[i]);
}

}  // namespace

// Returns the offset of the PTP header in a frame, or 0 when there is none. The header is looked
// for straight behind the Ethernet header at 14, behind a VLAN tag at 18, and last behind a UDP
// header. For plain IPv4 without options that last case gives 14 + 20 + 8 = 42.
uint32_t _VrexFindPtpHeader(const uint8_t* frame, uint32_t length) {
    // This minimum also keeps length - kSyncUdpHeaderBytes below from wrapping around, as both are
    // unsigned.
    if (frame == nullptr || length < kSyncPtpL2Window) return 0;
    uint32_t l2_type = 0;
    _VrexClassifyL2Header(frame, &l2_type);
    uint32_t offset = l2_type == VREX_HEADER_PTP ? 14 : l2_type == kSyncVlanPtpType ? 18 : 0;
    if (offset == 0) {
        // PTP over UDP: the event and general ports.
        uint32_t l3_offset = 0, next_protocol = 0, l4_offset = 0, l3_length = 0, l3_type = 0;
        // The UDP ports are read only if the parser succeeded, the protocol is UDP and a whole UDP
        // header fits at l4_offset.
        if (_VrexParseL2Header(frame, length, &l3_offset, &next_protocol, &l4_offset, &l3_length, &l2_type,
                               &l3_type) != 0 &&
            next_protocol == kSyncUdpProtocol && l4_offset >= l3_offset && l4_offset <= length - kSyncUdpHeaderBytes) {
            // Bytes 2 and 3 of the UDP header hold the destination port, high byte first: 0x01 and
            // 0x3F make 319.
            const uint16_t port = static_cast<uint16_t>(frame[l4_offset + 2] << 8 | frame[l4_offset + 3]);
            if (port == kSyncPtpEventPort || port == kSyncPtpGeneralPort) offset = l4_offset + kSyncUdpHeaderBytes;
        }
    }
    // offset is compared with length before the subtraction, so the difference cannot wrap. A
    // 60-byte frame with the header at 42 has only 18 bytes left and is refused; at 14 it has 46
    // and passes.
    if (offset == 0 || offset > length || length - offset < kSyncPtpHeaderBytes) return 0;
    return offset;
}

// Builds one PTP message with an 8-byte payload, sends it and waits briefly for the adapter's
// transmit time stamp. The return value is the status of the send alone; the stamp comes back in
// timesync->TxTimestamp, where 0 means none was found. Each call overwrites that field, so a
// caller that still needs the stamp must save it before the next message.
uint32_t _VrexSendTimesyncMessage(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, uint8_t message_type,
                                  uint16_t sequence_id, const uint8_t* data) {
    if (node == nullptr || timesync == nullptr) return KOP_INVALID_PARAMETER;
    // Clears the stamp of an earlier packet before sending, so that the one read afterwards
    // belongs to this message.
    KopTimesyncClearTxPacketTimestamp(node->Handle);
    // The header stack is made on first use and stays with the node, so later messages reuse it
    // after clearing out the previous headers.
    if (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS) {
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    _VrexClearPacketHeaderStack(node);
    _VrexAddPacketHeader(node, VREX_HEADER_TCP);
    _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    _VrexAddPtpHeader(node, message_type, sequence_id);
    _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (frame == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The payload is eight bytes for every message type. Without data it goes out as zeros; with
    // data the pointer must have eight readable bytes behind it.
    uint8_t payload[8] = {};
    if (data != nullptr) std::memcpy(payload, data, sizeof(payload));
    uint32_t length = _VrexBuildPacketFromHeaders(node, &timesync->TxrxParameters, payload, sizeof(payload), frame);
    _VrexSelectTestQueue(node, &timesync->TxrxParameters, 1);
    uint32_t options = 1;
    uint32_t status = _VrexSendOnePacket(node, &timesync->TxrxParameters, KopGetCurrentTxQueue(node->Handle), frame,
                                         length, &options);
    KOP_FREE(frame);
    // Set to zero first so that an old stamp cannot pass for this message's when the reads below
    // find nothing.
    timesync->TxTimestamp = 0;
    for (uint32_t read = 0; read < kSyncStampReads; ++read) {
        uint64_t stamp = 0;
        uint32_t result = KopTimesyncGetTxPacketTimestamp(node->Handle, &stamp);
        if (result == KOP_SUCCESS) {
            timesync->TxTimestamp = stamp;
            break;
        }
        // Only "no stamp yet" is worth another read; any other failure ends the wait at once with
        // the stamp still 0.
        if (result != KOP_NO_TIMESTAMP_FOUND) break;
        KopDelayMicroseconds(100);
    }
    return status;
}

// Runs the primary's loop until *stop becomes 1. Each pass receives at most one frame, answers it
// if it is a Delay_Req for the current Sync, and then sends a new Sync with its Follow_Up when the
// interval has run out. Failed sends do not end the loop; the status returned is that of the last
// message sent, or success if none was.
uint32_t _VrexGenericTestTimesyncPrimaryMode(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync,
                                             int32_t* stop) {
    static const char* const kIntro[] = {"Entering _VrexGenericTestTimesyncPrimaryMode\n",
                                         "This routine performs timesync in primary mode.  This means\n",
                                         "that we transmit sync and follow_up packets at a specified\n",
                                         "interval.  We also respond to delay request packets\n"};
    SyncLogHeader(kIntro, 4);
    if (node == nullptr || timesync == nullptr || stop == nullptr) {
        KopDebugPrint(kSyncLog, "Invalid adapter node so test cannot be run\n");
        return KOP_INVALID_PARAMETER;
    }
    // Compared below with differences of SystemTime, so the quotient must be in the same units as
    // the adapter's system time.
    const uint64_t interval = KopDivideTimeValues(timesync->ClockPeriod.Value, timesync->ClockPeriod.Exponent,
                                                  timesync->SyncInterval.Value, timesync->SyncInterval.Exponent)
                                  .Quotient;
    _VrexDetermineAndRunTxRxCallback(node);
    SyncTargetTime(node, timesync);
    node->TestState = 7;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    SyncWaitForLink(node, timesync, stop);
    uint32_t status = KOP_SUCCESS;
    uint64_t last_sync = 0;
    bool synced = false;
    while (*stop != 1) {
        _VrexDetermineAndRunTxRxCallback(node);
        SyncTargetTime(node, timesync);
        // Wipes the whole buffer on each pass, so a short frame is not followed by leftovers of a
        // longer one.
        std::memset(buffer, 0, VREX_FRAME_BUFFER_SIZE);
        uint8_t descriptor[kSyncDescriptorBytes] = {};
        uint32_t length = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        if (KopReceiveDataAndDescriptor(node->Handle, buffer, &length, &flags, descriptor) == KOP_SUCCESS &&
            length != 0) {
            // length goes in as the buffer size and comes back as the frame size. The cap keeps
            // the parsers inside the buffer even if a larger size is reported.
            if (length > VREX_FRAME_BUFFER_SIZE) length = VREX_FRAME_BUFFER_SIZE;
            if (SyncCountFrame(node, timesync, buffer, length)) {
                uint16_t hardware_id = 0;
                uint32_t id_status = KopTimesyncGetRxSequenceId(node->Handle, &hardware_id);
                uint64_t stamp = 0;
                // A failed read is stored as 0, the mark for "no time stamp" used throughout these
                // tests.
                timesync->RxTimestamp =
                    KopTimesyncGetRxPacketTimestamp(node->Handle, &stamp) == KOP_SUCCESS ? stamp : 0;
                uint8_t header[kSyncPtpHeaderBytes];
                // Only a request carrying the id of the latest Sync attempt is answered. A late
                // one for an earlier Sync is dropped, since its times would belong to a different
                // exchange.
                if (SyncPtpHeader(buffer, length, header) && header[0] == kSyncDelayRequest &&
                    SyncSequenceOf(id_status, hardware_id, header) == timesync->SequenceId) {
                    ++timesync->DelayRequestsReceived;
                    // Without a receive time there is nothing to report, so the request is counted
                    // but gets no response.
                    if (timesync->RxTimestamp != 0) {
                        // The response carries the time at which the request arrived, which
                        // becomes T4 on the secondary.
                        status = _VrexSendTimesyncMessage(node, timesync, kSyncDelayResponse, timesync->SequenceId,
                                                          reinterpret_cast<const uint8_t*>(&timesync->RxTimestamp));
                        ++timesync->DelayResponsesSent;
                    }
                }
            }
        }
        KopTimesyncGetSystemTime(node->Handle, &timesync->SystemTime);
        // The first Sync goes out at once; later ones wait for the interval. With last_sync at
        // 5000 and an interval of 1000, a time of 5999 sends nothing and 6000 does.
        if (!synced || timesync->SystemTime - last_sync >= interval) {
            for (uint32_t attempt = 0; attempt < kSyncSendAttempts; ++attempt) {
                SyncTargetTime(node, timesync);
                // Each try takes a new id, so a Sync sent without a stamp is never followed by a
                // Follow_Up, and the secondary cannot pair it with the time of a later one.
                ++timesync->SequenceId;
                status = _VrexSendTimesyncMessage(node, timesync, kSyncSync, timesync->SequenceId, nullptr);
                if (timesync->TxTimestamp == 0) continue;
                ++timesync->SyncsSent;
                // The send below resets TxTimestamp, so the Sync's send time is held in a local
                // while it goes out as payload.
                uint64_t origin = timesync->TxTimestamp;
                status = _VrexSendTimesyncMessage(node, timesync, kSyncFollowUp, timesync->SequenceId,
                                                  reinterpret_cast<const uint8_t*>(&origin));
                ++timesync->FollowUpsSent;
                break;
            }
            // Set even when all eleven tries went without a stamp, so the next round waits a full
            // interval. SystemTime was read before the sends, so the interval runs from the start
            // of the round.
            last_sync = timesync->SystemTime;
            synced = true;
        }
    }
    KOP_FREE(buffer);
    return status;
}

// Runs the secondary's loop until *stop becomes 1. Sync gives T2, the Follow_Up brings T1 and
// triggers a Delay_Req that gives T3, and the Delay_Resp brings T4. These times live in timesync
// between passes, because each pass handles at most one frame. With all four known, the path delay
// and clock offset are worked out, and a full sample buffer leads to a rate correction.
uint32_t _VrexGenericTestTimesyncSecondaryMode(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync,
                                               int32_t* stop) {
    static const char* const kIntro[] = {"Entering _VrexGenericTestTimesyncSecondaryMode\n",
                                         "This routine performs timesync in secondary mode.  This means\n",
                                         "that we transmit delay request packets periodically, and \n",
                                         "respond to sync events.\n"};
    SyncLogHeader(kIntro, 4);
    if (node == nullptr || timesync == nullptr || stop == nullptr) {
        KopDebugPrint(kSyncLog, "Invalid adapter node so test cannot be run\n");
        return KOP_INVALID_PARAMETER;
    }
    // Column titles for the data lines printed below under the same prefixes, so the log can be
    // split by its first column.
    KopDebugPrint(kSyncDataLog, "Timesync, T1 Hi, T1 Lo, T2 Hi, T2 Lo, T3 Hi, T3 Lo, T4 Hi, T4 Lo, Delay\n");
    KopDebugPrint(kSyncDataLog, "Adjustment Buffer, Hi Time, Lo Time, Hi Adj, Lo Adj\n");
    _VrexDetermineAndRunTxRxCallback(node);
    node->TestState = 7;
    // A buffer left by an earlier run goes before a new one is made; without samples to keep no
    // buffer is made and no rate adjustment runs.
    KOP_FREE(timesync->AdjustmentBuffer);
    // Cleared before the allocations below, so an early return leaves no pointer to the freed
    // samples. AdjustmentBuffer must be null or a live allocation when the function is entered.
    timesync->AdjustmentBuffer = nullptr;
    timesync->AdjustmentCount = 0;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    if (timesync->AdjustmentBufferSize != 0) {
        // The samples belong to timesync and outlive this function. They are released by
        // _VrexFreeTimesyncBuffer or at the start of the next secondary run.
        timesync->AdjustmentBuffer = static_cast<VREX_TIMESYNC_PARAMETERS::Sample*>(
            KOP_ALLOCATE(sizeof(VREX_TIMESYNC_PARAMETERS::Sample) * timesync->AdjustmentBufferSize));
        if (timesync->AdjustmentBuffer == nullptr) {
            KOP_FREE(buffer);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
    }
    SyncWaitForLink(node, timesync, stop);
    uint32_t status = KOP_SUCCESS;
    while (*stop != 1) {
        _VrexDetermineAndRunTxRxCallback(node);
        SyncTargetTime(node, timesync);
        uint32_t length = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        if (KopReceiveData(node->Handle, buffer, &length, &flags) == KOP_SUCCESS && length != 0) {
            if (length > VREX_FRAME_BUFFER_SIZE) length = VREX_FRAME_BUFFER_SIZE;
            uint8_t header[kSyncPtpHeaderBytes];
            if (SyncCountFrame(node, timesync, buffer, length) && SyncPtpHeader(buffer, length, header)) {
                uint16_t hardware_id = 0;
                uint32_t id_status = KopTimesyncGetRxSequenceId(node->Handle, &hardware_id);
                uint16_t id = SyncSequenceOf(id_status, hardware_id, header);
                uint16_t frame_id = SyncHeaderSequence(header);
                uint8_t type = header[0] & 0x0F;
                // Matching ids show that the hardware's receive stamp belongs to this Sync and not
                // to another frame. Where the hardware keeps no id, the frame's own is used and
                // the test always holds.
                if (type == kSyncSync && frame_id == id) {
                    uint64_t stamp = 0;
                    timesync->RxTimestamp =
                        KopTimesyncGetRxPacketTimestamp(node->Handle, &stamp) == KOP_SUCCESS ? stamp : 0;
                    // A new Sync makes the old T1 stale. At zero it blocks the calculation below
                    // until the matching Follow_Up has arrived, so T1 and T2 are not mixed from
                    // two exchanges.
                    timesync->T1 = 0;
                    timesync->SequenceId = frame_id;
                    ++timesync->SyncsReceived;
                    timesync->T2 = timesync->RxTimestamp;
                } else if (type == kSyncFollowUp && frame_id == timesync->SequenceId) {
                    // The primary's send time of the Sync, carried as payload. A Follow_Up without
                    // one gives 0 and so keeps this exchange out of the calculation.
                    timesync->T1 = SyncPayloadValue(buffer, length);
                    ++timesync->FollowUpsReceived;
                    timesync->T4 = 0;
                    // Unlike the primary's Sync tries, these all keep the same id, since the
                    // primary only answers a request that matches its current Sync.
                    for (uint32_t attempt = 0; attempt < kSyncSendAttempts; ++attempt) {
                        SyncTargetTime(node, timesync);
                        status = _VrexSendTimesyncMessage(node, timesync, kSyncDelayRequest, timesync->SequenceId,
                                                          nullptr);
                        if (timesync->TxTimestamp == 0) continue;
                        timesync->T3 = timesync->TxTimestamp;
                        ++timesync->DelayRequestsSent;
                        break;
                    }
                } else if (type == kSyncDelayResponse && frame_id == timesync->SequenceId && id == frame_id) {
                    timesync->T4 = SyncPayloadValue(buffer, length);
                    ++timesync->DelayResponsesReceived;
                    // Zero means a time is missing, so all four must be set before they are used.
                    if (timesync->T1 != 0 && timesync->T2 != 0 && timesync->T3 != 0 && timesync->T4 != 0) {
                        // Signed copies are needed because the offset, and the partial sums on the
                        // way, can be negative.
                        int64_t t1 = static_cast<int64_t>(timesync->T1), t2 = static_cast<int64_t>(timesync->T2);
                        int64_t t3 = static_cast<int64_t>(timesync->T3), t4 = static_cast<int64_t>(timesync->T4);
                        // Half the round trip, on the assumption that both directions take equally
                        // long. With T1 1000, T2 1150, T3 1300 and T4 1250 this is (1150 + 1250 -
                        // 1000 - 1300) / 2 = 50.
                        timesync->PathDelay = (t2 + t4 - t1 - t3) / 2;
                        KopTimesyncGetSystemTime(node->Handle, &timesync->SystemTime);
                        // What has to be added to the local clock: in the same example 1000 + 50 -
                        // 1150 = -100, so the secondary runs 100 ahead.
                        int64_t offset = t1 + timesync->PathDelay - t2;
                        // With NoTimeAdjustment set the test only measures; offsets are still
                        // stored and logged.
                        if (timesync->NoTimeAdjustment == 0) KopTimesyncWriteTimeAdjustment(node->Handle, offset);
                        if (timesync->AdjustmentBuffer != nullptr &&
                            timesync->AdjustmentCount < timesync->AdjustmentBufferSize) {
                            // T1 is kept beside the offset so that the primary time spanned by the
                            // samples can be worked out later.
                            timesync->AdjustmentBuffer[timesync->AdjustmentCount] = {offset, timesync->T1};
                            ++timesync->AdjustmentCount;
                        }
                        // Each 64-bit time is printed as its upper and lower 32 bits, so
                        // 0x100000005 appears as 1,5.
                        KopDebugPrint(kSyncDataLog, "Timesync, %d,%u,%d,%u,%d,%u,%d,%u,%d\n",
                                      static_cast<int32_t>(timesync->T1 >> 32), static_cast<uint32_t>(timesync->T1),
                                      static_cast<int32_t>(timesync->T2 >> 32), static_cast<uint32_t>(timesync->T2),
                                      static_cast<int32_t>(timesync->T3 >> 32), static_cast<uint32_t>(timesync->T3),
                                      static_cast<int32_t>(timesync->T4 >> 32), static_cast<uint32_t>(timesync->T4),
                                      static_cast<int32_t>(timesync->PathDelay));
                    }
                }
            }
        }
        const uint32_t size = timesync->AdjustmentBufferSize;
        // Runs once the sample buffer is full. A size of zero is excluded first, which also
        // protects the divisions by size below.
        if (size != 0 && timesync->AdjustmentBuffer != nullptr && timesync->AdjustmentCount >= size) {
            SyncTargetTime(node, timesync);
            const uint64_t threshold =
                KopDivideTimeValues(timesync->ClockPeriod.Value, timesync->ClockPeriod.Exponent, 64, 3).Quotient;
            int64_t sum = 0;
            for (uint32_t i = 0; i < size; ++i) sum += timesync->AdjustmentBuffer[i].Offset;
            // Offsets of -30, -20 and -10 sum to -60 and give a mean of -20; opposite signs cancel
            // out.
            const int64_t mean = sum / static_cast<int64_t>(size);
            // Primary time from the first sample to the last, which relies on the samples being
            // stored in order of arrival. With a size of 1 it is 0.
            const uint64_t drift = timesync->AdjustmentBuffer[size - 1].T1 - timesync->AdjustmentBuffer[0].T1;
            // The sign is dropped so that the limit applies alike to a clock that runs ahead and
            // one that lags. The mean passed on below keeps its sign.
            const uint64_t magnitude = mean < 0 ? static_cast<uint64_t>(-mean) : static_cast<uint64_t>(mean);
            // The rate is touched only while the mean offset is already small; a larger one is
            // left to the time adjustments made for each exchange.
            if (magnitude < threshold && timesync->NoTimeAdjustment == 0) {
                KopTimesyncAdjustForClockRateError(node->Handle, drift / size, mean);
            }
            KopDebugPrint(kSyncDataLog, "Adjustment Buffer, %d,%u,%d,%u\n", static_cast<int32_t>(drift >> 32),
                          static_cast<uint32_t>(drift), static_cast<int32_t>(static_cast<uint64_t>(sum) >> 32),
                          static_cast<uint32_t>(sum));
            // Starts a new round whether or not the rate was corrected. Without it no further
            // sample would be stored and this block would run again on every pass.
            timesync->AdjustmentCount = 0;
        }
    }
    KOP_FREE(buffer);
    return status;
}

// Releases the samples left by a secondary run and must not be called while one is still using
// them. AdjustmentBufferSize is left alone, so a later run can allocate a buffer of the same size.
void _VrexFreeTimesyncBuffer(VREX_TIMESYNC_PARAMETERS* timesync) {
    if (timesync == nullptr) return;
    KOP_FREE(timesync->AdjustmentBuffer);
    timesync->AdjustmentBuffer = nullptr;
    timesync->AdjustmentCount = 0;
}
