// The emulated 10G function's data path: its port on the emulated wire (emuwire.h), the sources
// that loop the port, the transmit and receive rings read and written through the host's physical
// memory, and the traffic counters.
//
// Port: each physical function attaches one port (the wire's keys: wire=, cable_delay_ns=,
// port_speeds=, link_up_delay_us= and its fault keys, emuwire.h).
//
// Loopback: every source that can loop the port sets its own mode with DravoDataSetLoopSource
// (MAC loopback 0x04240 bit 15 is the first source and is set by the register itself); the port
// loops with the first non-zero mode in source order. Modes are the wire's: 1, 2, 3, 5, 6, 7 return
// every frame to the sender, 4 uses what is plugged in (e.g. a loopback plug), 0 is none. A
// function reset (CTRL) clears the MAC source with its register.
//
// Transmit (queues 0-123, the descriptor cache window sits above them; base 0x06000/0x06004, length 0x06008, head 0x06010, tail 0x06018, control
// 0x06028 bit 25 enable, head write-back 0x06038 (bit 0 enable, address bits 31:2) and 0x0603C,
// all + 0x40 q): a tail write on an enabled queue (and, from nerit on, with DMATXCTL 0x04A80 bit 0
// set; setting that bit walks every queue) walks the ring from the head to the tail. Data
// descriptors (legacy: dword 2 bit 29 clear; advanced: bit 29 with type 3 in bits 23:20) gather
// their buffers (dword 0-1, length dword 2 bits 15:0) up to end of packet (dword 2 bit 24) into one
// frame of at most kEmuWireMaxFrame bytes; a legacy end-of-packet descriptor with bit 30 inserts the
// VLAN tag of dword 3 bits 31:16 after the addresses. A context descriptor (advanced type 2) is kept
// for the queue's next packets (dword 0 bits 8:0 IP header length, bits 15:9 MAC header length, bits
// 31:16 VLAN tag; dword 2 bit 11 TCP, bit 12 SCTP, else UDP; dword 3 bits 31:16 MSS); an advanced
// packet's first data descriptor asks for TCP segmentation into frames of at most MSS payload bytes
// (dword 2 bit 31), the IPv4 header checksum (dword 3 bit 8), the layer-4 checksum (dword 3 bit 9)
// and VLAN insertion of the context's tag (dword 2 bit 30), in the geometry of the context (the
// checksum kit, emuchecksum.h). A tunnelled packet (dword 2 bit 17 or 26) has its inner headers
// behind the outer IP and tunnel headers (context dword 1 bits 23:16 and 31:24), its outer IPv4
// checksum filled with dword 2 bit 16, and is not segmented. An FCoE context (dword 2 bit 15) fills
// or appends the FC CRC instead of checksums (dravoofltest.h). Dword 3 bit 7 inserts the congestion tag behind the
// addresses and any VLAN tag (EtherType from 0x08B00 bits 31:16, then the queue number) while
// 0x04A90 bits 7:0 enable it, FCoE frames excepted. IPsec packets (dword 3 bit 10) leave as given
// (no cipher is modelled) and are counted with the SA of context dword 1 bits 7:0. Other types are consumed. With report status (dword 2 bit 27) the done bit (dword 3 bit 0) is
// written back; after the walk the head register moves to the tail and, with head write-back on,
// the head is written to the write-back word.
//
// Receive (queues 0-63 at 0x01000 + 0x40 q, 64-127 at 0x0D000 + 0x40 (q - 64), same layout, control
// bit 25 enable): every arriving frame lands on the receive queue steering chooses (dravosteer.h;
// queue 0 unless a filter or RSS picks another) when receive control 0x03000 bit 0 and the queue's
// enable bit are set and the head is not at the tail; the frame fills the buffer of the head
// descriptor (dword 0-1) up to the buffer size of the queue's split-receive control (0x02100 + 4q
// for queues 0-15, 0x01014 + 0x40 q for 16-63, 0x0D014 + 0x40 (q - 64) above; bits 4:0 in KiB; 0:
// 2 KiB) and the descriptor is written back in the form of that control's descriptor type (bits
// 27:25: 0 legacy, else advanced):
//   legacy: dword 2 = length; dword 3 = done (bit 0) | end of packet (bit 1) | VLAN packet (bit 3) |
//     CRC error (bit 8) | VLAN tag (bits 31:16)
//   advanced: dword 0 = RSS type (bits 3:0), dword 1 = RSS hash (both 0 when not reported); dword 2 =
//     done | end of packet | VLAN packet (bit 3) | CRC error (bit 24); dword 3 = length | VLAN tag
//     (bits 31:16)
// A frame with a CRC error counts in 0x04000 and is kept only with filter control 0x05080 bit 1
// (store bad packets). Without a descriptor the frame is dropped (RxNoDescriptor).
//
// The olvan controller of revision 0 keeps descriptors in complemented form: the data path reads
// and writes the one's complement of every descriptor byte.
//
// Counters (clear-on-read rows of dravounits.cpp): good packets received 0x04074 and transmitted
// 0x04080, good octets 0x04088/0x04090, total packets received 0x040D0 and transmitted 0x040D4,
// CRC errors 0x04000, per queue (0-15) packets received 0x01030 + 0x40 q and transmitted 0x06030 +
// 0x40 q.
//
// Time: every access to a ring's head or tail, to 0x04A80 and to 0x04240 costs EmuWire::AccessNs of
// virtual time. A read of a receive head that has not moved since its previous read, or of a
// transmit head that has not moved while descriptors are outstanding, is an idle poll
// (EmuWire::IdlePoll); any other data-path access counts as activity.
//
// Fault knobs (the model's table, dravomodel.h): tx_writeback=never (each transmit walk with
// descriptors: no done bit and no head write-back), rx_ring=full (each arriving frame: the ring is
// taken as full and the frame dropped), frames_lost=lost|crc (every frames_lost_every-th frame
// reaching the receive side, 1 to 1e6, default 1: the frame is lost before the filters; crc: and
// counted as a CRC error), loopback_unreached=stuck (each write of 0x04240 with bit 15: the MAC
// loopback bit does not latch), rx_length=long (each frame written to a receive descriptor: the
// written-back length reads 0xFFFF, more than any buffer holds).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/dravo/dravoofltest.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravosteer.h"
#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;
class EmuWire;
struct EmuWirePort;
struct EmuWireFrame;
struct EmuPciFunction;

// The sources of a port's loopback, in priority order.
enum class EmuDravoLoopSource : int { Mac = 0, Phy, Transceiver, External, Firmware, Count };

namespace dravoreg {
constexpr uint32_t kMacCoreControl = 0x04240;  // bit 15 MAC loopback
constexpr uint32_t kTxDmaControl = 0x04A80;    // bit 0 transmit DMA enable (nerit on)
constexpr EmuRegField kMacLoopback{15, 1}, kTxDmaEnable{0, 1}, kRxEnable{0, 1}, kQueueEnable{25, 1};
}  // namespace dravoreg

struct EmuDravoDataState {
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
    std::array<uint32_t, static_cast<int>(EmuDravoLoopSource::Count)> Loopbacks{};
    bool Complemented = false;  // olvan revision 0
    // Knobs.
    EmuFaultKnob WritebackNever;  // tx_writeback
    EmuFaultKnob RingFull;        // rx_ring
    EmuFaultKnob FramesLost;      // frames_lost, on every FramesLostEvery-th arriving frame
    uint32_t FramesLostEvery = 1;
    uint64_t FramesArrived = 0;   // arriving frames the knob has seen
    EmuFaultKnob LoopbackUnreached;  // loopback_unreached
    EmuFaultKnob LengthLong;         // rx_length
    // The last context descriptor of each transmit queue.
    std::array<std::array<uint32_t, 4>, 124> TxContexts{};
    // Receive steering (dravosteer.h).
    EmuDravoSteerState Steer;
    // Traffic classes, classification bits and FCoE CRC insertion (dravoofltest.h).
    EmuDravoOflTestState OflTest;
    // Heads at their previous read (idle polls), by register offset.
    std::map<uint32_t, uint32_t> HeadAtRead;
    // What happened.
    uint64_t FramesSent = 0;
    uint64_t FramesReceived = 0;
    uint64_t RxNoDescriptor = 0;  // no enabled queue, receive off or the ring full
    uint64_t RxBadDropped = 0;    // CRC errors not stored
    uint64_t RxLost = 0;          // taken by frames_lost
    uint64_t RxSteeredDropped = 0;  // dropped by steering: a Steerplan drop filter, the VLAN filter
    uint64_t TxIpsecPackets = 0;    // packets sent with the IPsec option
    uint32_t TxIpsecLastSa = 0;     // the transmit SA the last of them named
};

// Attaches the function's port to the wire (physical functions; from the model's constructor).
void DravoDataAttach(EmuDravoModel& function, EmuPciFunction& pci);
// A function reset: the MAC loopback source goes with its register.
void DravoDataReset(EmuDravoModel& function);
// Sets one source's loopback mode (the wire's modes; 0 none) and applies the result to the port.
void DravoDataSetLoopSource(EmuDravoModel& function, EmuDravoLoopSource source, uint32_t mode);
// A frame reached the function's receive side (the wire's callback; tests).
void DravoDataReceive(EmuDravoModel& function, const EmuWireFrame& frame);
// The data path's register rows.
EmuDravoRegRows DravoDataRegisterRows();
// The frames an advanced packet leaves as: segmented, with its checksums (inner and outer of a
// tunnelled packet), FC CRC, congestion tag and VLAN tag, by the command and options of its first data
// descriptor (dwords 2 and 3), the queue's last context descriptor and the congestion tag the
// function inserts (EtherType << 16 | flow; 0: none); the function, when given, for its FCoE knob.
std::vector<std::vector<uint8_t>> DravoDataTxOffload(const std::array<uint32_t, 4>& context, std::vector<uint8_t> frame,
                                                     uint32_t command, uint32_t options, uint32_t congestion_tag = 0,
                                                     EmuDravoModel* function = nullptr);

}  // namespace emu
