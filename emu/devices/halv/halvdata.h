// The emulated 100G function's data path: the PF's queue allocation, the receive queues (control,
// tail and the packed context the host writes), the transmit queues (head, doorbell and the
// context the firmware took with 0x0C30), the transmit completion queues, MAC loopback, the
// statistics registers and the function's port on the emulated wire (emuwire.h).
//
// Keys of a function line:
//   queues=N              queue pairs the PF is given (1 to 256, default 1): PFLAN_TX_QALLOC
//                         0x1D2580 and PFLAN_RX_QALLOC 0x1D2500 (bit 31 valid, first index in the low
//                         half, last in the high half) and 0x455280 name queues PF × N to PF × N + N - 1
//   no_queues=1           the PF has no queue allocation (bit 31 clear in all three)
//   rxq_enable, tx_writeback, tx_checksum, rx_status, rx_status_valid
//                         fault knobs: the model's table (halvmodel.h)
// Behaviour:
// - A doorbell write (0x2C0000 + 4q) walks at once from the head (0xE0000 + 4q) to the
//   tail written, data descriptors (type 0) send their buffer (address quadword 0, size quadword 1
//   bits 47-34), with the checksums quadword 1 asks for filled in (emuchecksum.h), and get type 0xF
//   written back; context descriptors (type 1) are consumed. Ring
//   and length come from the queue's context of 0x0C30 (queue ID q). With the context's
//   completion-queue bit (101) each walk writes, 1 us later, one entry {queue, generation, last
//   descriptor, type 1} into the cache of completion queue n (0xF3800 + 0x800 i + 4n, i rotating
//   0-15) after flipping generation 0xF2000 + 4n bit 0.
// - A frame sent goes back to receive queue 0 when MAC loopback is on (0x0620 byte 16 bit 0),
//   else onto the wire. A frame arriving (loopback, wire) fills the next descriptor of receive
//   queue 0 when the queue is enabled and its head is not at the tail: data into the buffer of
//   quadword 0 (up to the context's buffer size), write-back quadword 1 bits 0 and 1 (bit 1 clear
//   when rx_status_valid takes the write-back), the status bits in bits 24-19 (0 unless rx_status
//   takes it; bit 22 also set for an IPv4 header whose checksum is wrong), length in bits 63-38, a first VLAN tag in quadword 0 bits 31-16 with bit 2, on
//   32-byte descriptors a second tag in bytes 22-23 with quadword 2 bit 0. Otherwise it is dropped
//   (RxDropped).
// - Statistics (40-bit counters as low and high registers): per port (0x1D2400 + 4 PF bits 2-0)
//   bytes 0x380000/0x380B40 and unicast, multicast, broadcast frames 0x381300-0x381380 sent and
//   0x3811C0-0x381240 received; per VSI (the PF's VSI number = PF) bytes 0x3B0000/0x300000 and
//   the three kinds 0x3B2000-0x3B6000 sent and 0x30A000-0x30E000 received.
// - 0x0603 keeps the maximum frame (bytes 16-17), 0x0613 the event mask (bytes 24-25).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuHalvModel;
class EmuRegFile;
class EmuWire;
struct EmuWirePort;
struct EmuFunctionDesc;
struct EmuPciFunction;

// One LAN transmit queue the firmware added: its leaf element's TEID and the 22-byte packed context.
struct EmuHalvTxQueue {
    uint32_t Teid = 0;
    uint32_t Parent = 0;
    std::array<uint8_t, 22> Context{};
};

// One queue disable (0x0C31) as it came: descriptor bytes 16-19, the buffer's length (0 without a
// list) and the queue IDs of its groups.
struct EmuHalvTxDisable {
    uint8_t Flags = 0;   // byte 16: 9 VM reset, else 8
    uint8_t Groups = 0;  // byte 17
    uint16_t Word = 0;   // bytes 18-19
    uint32_t Length = 0;
    std::vector<uint16_t> QueueIds;
};

struct EmuHalvDataState {
    std::map<uint16_t, EmuHalvTxQueue> TxQueues;  // by queue ID
    std::vector<EmuHalvTxDisable> TxDisables;
    uint32_t TxMoves = 0;  // 0x0C32 commands answered
    // Knobs.
    EmuFaultKnob RxEnableNever;  // rxq_enable: each enable request is an occasion
    EmuFaultKnob TxWritebackWithheld;  // tx_writeback: each doorbell walk with descriptors is one
    EmuFaultKnob TxChecksumSkipped;    // tx_checksum: each data descriptor that asks for checksums
    EmuFaultKnob RxStatusSet;          // rx_status: each receive write-back is an occasion
    uint8_t RxStatusBits = 0;          // quadword 1 bits 19-24 of a write-back rx_status takes
    EmuFaultKnob RxStatusValidClear;   // rx_status_valid: each receive write-back is an occasion
    // State.
    bool MacLoopback = false;
    uint16_t MaxFrame = 0;     // the last 0x0603
    uint16_t EventMask = 0;    // the last 0x0613
    std::vector<uint16_t> EventMasks;  // every 0x0613 mask, in order
    uint32_t MacConfigs = 0;   // 0x0603 commands
    std::map<uint32_t, uint32_t> RxHead;     // next descriptor the device fills, by queue
    std::map<uint32_t, uint32_t> CqNextEntry;  // next cache entry, by completion queue
    // What happened.
    uint64_t FramesSent = 0;
    uint64_t FramesReceived = 0;
    uint64_t RxDropped = 0;
    // The function's port on the wire.
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

// The queue registers' power-on values from the function's keys.
void HalvDataPowerOn(EmuHalvModel& model, const EmuFunctionDesc& desc, EmuRegFile& power_on);
// Attaches the function's port to the wire.
void HalvDataAttach(EmuHalvModel& model, EmuPciFunction& function);
void HalvDataDetach(EmuHalvModel& model);
// The queue registers' rows: HalvDataRegisterRows (halvregs.h).
// A PF reset: receive heads, loopback and the firmware's queues go.
void HalvDataReset(EmuHalvModel& model);
// A frame for the function's receive side (loopback, the wire, tests).
void HalvDataReceive(EmuHalvModel& model, const std::vector<uint8_t>& frame);

}  // namespace emu
