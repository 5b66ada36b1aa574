// The gigabit model's side of the offload and DMA-coalescing tests: the receive descriptor's
// checksum verdicts, receive steering by the 5-tuple filters and DMA coalescing.
//
// Receive checksums (RXCSUM 0x5000, storage with bits 8 and 9 set at power-on and reset; the data path, tambdata.h, asks at every frame
// it takes): a frame that is Ethernet II behind up to two VLAN tags with an IPv4 header gets, in its
// last descriptor's status byte and error byte (legacy: bytes 12 and 13; advanced write-back: bits
// 7:0 and 31:24 of dword 2):
//   bit 8 (IP checksum offload): status bit 6 (IP checksum computed); error bit 6 when the header's
//     checksum is wrong;
//   bit 9 (TCP/UDP offload) for TCP and UDP (a UDP checksum of 0 is not checked), bit 11 (SCTP CRC
//     offload) for SCTP: status bit 5 (L4 checksum computed); error bit 5 when it is wrong.
// The segment reaches to the IPv4 total length (bounded by the frame); a header that does not fit in
// the frame gets no verdict.
//
// 5-tuple filters (filter i of 8: control 0x59E0 + 4i, port 0x5A80 + 4i, flags 0x5AA0 + 4i, the
// registers themselves plain storage, tamboffload.h): filter i is armed while its flags register has
// any of bits 12:0 set. An armed filter matches an IP frame (emusteer.h) whose L4 protocol is the
// control's bits 7:0 (not compared with control bit 28) and whose destination port, its two bytes
// as they stand in the frame read least significant first, is the port register's bits 15:0 (not
// compared with port bit 17). The matching filter of highest priority (control bits 23:16; equal:
// the lower number) sends the frame to the receive queue in port bits 31:29 in place of the one RSS
// picks (a frame of another pool still goes to that pool's queue, tambdesc.h); other frames go
// where RSS sends them. Control bit 8 does not change the steering. A receive with no filter armed
// reads only the eight flags registers.
//
// DMA coalescing: 0x2508 (plain storage, power-on 0): bit 31 turns coalescing on. 0x3F1C (read-only,
// cleared by a reset): the frames transmitted while coalescing was on.
//
// Fault knobs (emufault.h):
//   key          occasion counted                          shapes: effect
//   rx_csum      frames received with a verdict to give    skip: the frame gets no verdict bits;
//                                                          flip: the error bits of the checks made
//                                                          say the opposite
//   dmac_hang    reads of the transmit tail register while hang: the tail reads all ones (the DMA
//                0x2508 bit 31 is set                      engine hung in coalescing)
//   tuple_queue  frames a 5-tuple filter steers            wrong: the frame goes to the queue whose
//                                                          number differs from the filter's in bit 0
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambOflTestState {
    EmuFaultKnob RxCsum;    // rx_csum
    EmuFaultKnob DmacHang;  // dmac_hang
    EmuFaultKnob TupleQueue;  // tuple_queue
    uint32_t CoalescedFrames = 0;  // 0x3F1C
    // What happened: frames the 5-tuple filters steered, by the queue they went to.
    std::map<uint32_t, uint64_t> TupleSteered;
};

void TambOflTestConfigure(EmuTambModel& f);
void TambOflTestReset(EmuTambModel& f);
// The checks `rxcsum` asks for on a received frame: the status bits of the checks made (`checked`)
// and the error bits of those that failed (`wrong`, a subset); both 0 without a verdict.
void TambOflTestVerdictsOf(const std::vector<uint8_t>& frame, uint32_t rxcsum, uint8_t& checked, uint8_t& wrong);
// Adds the checksum verdicts of a received frame (as it came, tags included) to the status and error
// bytes of its last descriptor.
void TambOflTestRxChecksums(EmuTambModel& f, const std::vector<uint8_t>& frame, uint8_t& status, uint8_t& errors);
// Whether an armed 5-tuple filter steers a received frame; if so, `block` becomes the register block
// (receive base register) of the queue it goes to.
bool TambOflTestTupleRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame, uint32_t& block);
// A frame left the transmitter.
void TambOflTestFrameSent(EmuTambModel& f);
// Whether a read of the transmit tail meets a hung DMA engine.
bool TambOflTestTailHung(EmuTambModel& f);
EmuTambRegRows TambOflTestRegisterRows();

}  // namespace emu
