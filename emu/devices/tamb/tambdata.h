// The gigabit model's data path: one transmit and one receive ring of legacy 16-byte descriptors in
// the host's physical memory (read and written through PhysRead/PhysWrite), the frames on the port's
// wire (tamblink.h attaches the port), the loopbacks, receive filtering and the traffic counters.
//
// Ring registers (the later layout's offsets; the oket group keeps them at its older places,
// tambolder.h): receive base low 0x2800, high 0x2804, length in bytes 0x2808, head 0x2810, tail
// 0x2818; transmit 0x3800, 0x3804, 0x3808, 0x3810, 0x3818. A ring has length / 16 descriptors; a
// ring of none, or a head or tail outside it, moves nothing.
//
// Transmit: a tail write, with TCTL (0x0400) bit 1 set, walks the ring from the head to the tail.
// On the brindo, Yelk and Frusk groups a tail write on any queue walks queue 0, then each further
// queue (1-3 at 0x3800 + 0x100 x q, 4-15 at 0xE000 + 0x40 x q) whose TXDCTL (+0x28) bit 25 is set;
// on the other groups queues 1-3 whose transmit arbitration register (+0x40) has bit 10 set.
// Descriptor: bytes 0-7 the buffer's address, 8-9 its length, 11 the command (bit 0 end of packet,
// bit 3 report status, bit 5 extended, bit 6 insert the VLAN tag of bytes 14-15 behind the
// addresses), 12 the status (bit 0 done, written back when report status is set). An extended
// data descriptor (type 1, or 3 on the advanced groups, in byte 10 bits 7:4) carries data like a
// legacy one; one of another type (a context) is consumed and carries no data. Their offloads and
// the receive filters beyond the first address are tambdesc.h's. Buffers are gathered up to end of packet into one frame (at most
// kEmuWireMaxFrame bytes; a longer one is cut there). A descriptor whose buffer is not in memory
// ends the walk there. The head register follows the walk.
//
// Where a frame goes:
//   RCTL (0x0100) bits 7:6 = 01: MAC loopback, the frame comes back to the port's receive side at
//     once, whatever the link;
//   RCTL bits 7:6 = 11 on a fibre or SerDes port: the transceiver loops it back the same way; so
//     does a fibre or SerDes port's M88 PHY with its register 0 bit 14 set (the port's transceiver);
//   the MAC-PHY interconnect in near-end loopback (its register 3 bit 12, tambzeltan.h): the same;
//   otherwise the wire carries it (tamblink.h): a PHY in loopback (register 0 bit 14) returns it at
//     the forced speed, a loopback plug or a cable's far end takes it; without link it is lost.
//
// The circuit breaker (tambcbtest.h) drops frames its rules match on their way out or in.
// Receive (RCTL bit 1 enables it; a disabled receiver drops every frame): a frame with a CRC error
// counts in 0x4000 and is kept only with RCTL bit 2 (store bad packets), with error bit 0 (byte 13)
// set. The destination decides: broadcast with bit 15, multicast with bit 4 (multicast
// promiscuous), unicast when it is receive-address pair 0's (0x5400/0x5404, with its valid bit 31)
// or with bit 3 (unicast promiscuous). Without RCTL bit 26 (strip CRC) the frame keeps its 4-byte
// check sequence. With CTRL bit 30 (VLAN mode) a tagged frame (0x8100) loses its tag: status bit 3
// and the tag at bytes 14-15. The frame fills the armed descriptors from the head (those before the
// tail), each buffer of RCTL's size (bits 17:16: 2048, 1024, 512, 256 bytes; with bit 25 set:
// -, 16384, 8192, 4096): length at bytes 8-9, status byte 12 with done (bit 0), end of packet (bit 1,
// on the last one), VLAN (bit 3); the head moves past them. A frame that does not fit in the armed
// descriptors is dropped and counted in 0x4010 (missed packets). The last descriptor also carries the
// checksum verdicts RXCSUM asks for (tambofltest.h).
// With RSS on, the frame goes to the ring of the receive queue the redirection table picks
// (tamboffload.h) instead of queue 0's; an armed 5-tuple filter that matches it (tambofltest.h) picks
// the queue ahead of RSS.
// A zaltu's VFs (tambsriov.h) send and receive on their queue 0 through this data path: a unicast
// frame whose pool belongs to a VF with its receive enabled (0x0C8C) fills that VF's ring instead.
// On the rimba group a fibre port receives the far end's frames with one extra byte at their end
// (the carrier extension a TBI partner appends); looped frames do not carry it.
//
// Knob rx_error=symbol|sequence|carrier|data (emufault.h; occasion: a frame taken into the receive
// ring): the frame's last descriptor carries error bit 1, 2, 3 or 7 (byte 13); the frame is kept
// and counted as the others.
//
// Interrupt cause: ICR bit 2 is set when the port's link on the wire changes, a flop between two
// looks included (looked at on every data-path access and ICR read).
//
// Counters (clear-on-read storage, tambmodel.h; a write sets one, e.g. near its wrap): good packets
// received 0x4074 and transmitted 0x4080, good octets received 0x4088/0x408C and transmitted
// 0x4090/0x4094, total octets 0x40C0/0x40C4 (received) and 0x40C8/0x40CC (transmitted), total
// packets received 0x40D0 and transmitted 0x40D4, broadcast received 0x4078 and transmitted 0x40F4,
// multicast received 0x407C and transmitted 0x40F0, the size bins received 0x405C-0x4070 and
// transmitted 0x40D8-0x40EC (64, 65-127, 128-255, 256-511, 512-1023, 1024 bytes and above), CRC
// errors 0x4000, missed packets 0x4010. Sizes and octets count the 4-byte check sequence; a 64-bit
// pair carries from its low register into its high one.
//
// Time: every data-path register access is charged to the wire (EmuWire::Charge); a read of a head
// register that finds it where the previous read did is an idle poll (EmuWire::IdlePoll), so a loop
// spinning on it still moves the virtual clock to the next arrival.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambVfModel;
struct EmuTambDescState;

struct EmuTambDataState {
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);  // the port's callback checks it
    uint32_t LastRxHead = UINT32_MAX, LastTxHead = UINT32_MAX;    // the previous head reads
    bool LinkUp = false;                                           // the link as last seen
    uint64_t LinkSeenNs = 0;                                       // and when
    EmuFaultKnob RxError;                                          // rx_error
    // What happened.
    uint64_t FramesSent = 0, FramesReceived = 0, FramesDropped = 0;
};

// Gives the function's port its receive side (after TambLinkAttach).
void TambDataAttach(EmuTambModel& f);
// A VF's side of the data path (tambsriov.h): its ring registers' idle-poll memory and the context of
// its own transmit queue.
struct EmuTambVfDataState {
    uint32_t LastRxHead = UINT32_MAX, LastTxHead = UINT32_MAX;
    std::unique_ptr<EmuTambDescState> Desc;
};

// A frame reaching the port's receive side.
void TambDataReceive(EmuTambModel& f, std::vector<uint8_t> frame, bool crc_error, bool from_wire);
// ICR as read: the link change cause added.
uint32_t TambDataIcrRead(EmuTambModel& f, uint32_t stored);
// A VF's queue 0 registers as its window takes them: a tail written (0x2818, 0x3818), a head read
// (0x2810, 0x3810).
// A tail written on transmit queues 1-15 outside QAV mode (queues 4-15 at 0xE000 + 0x40 x q): the
// port walks its enabled rings.
void TambDataQueueTailWritten(EmuTambModel& f);
void TambDataVfTailWritten(EmuTambVfModel& vf, uint32_t offset, uint32_t value);
uint32_t TambDataVfHeadRead(EmuTambVfModel& vf, uint32_t offset);
// The rows of the ring registers that move frames.
EmuTambRegRows TambDataRegisterRows();

}  // namespace emu
