// The gigabit model's circuit breaker: the packet filter of the chipset-LAN ports (MAC types 19-30)
// and the brindo port (MAC type 31) that keeps frames matching its rules away from the host.
//
// Registers: twenty blocks; a block that holds a table has 32 entries, `stride` bytes apart.
//   chipset LAN  blocks 0x1000, 0x1100, 0x1200, 0x1300, 0x2000 + 0x100 n (n 0-6), 0x3000 + 0x100 n
//                (n 0-6), stride 8, in the filter's own register space, reached only through the
//                indirect access (0x5B60-0x5B6C, tambmokv.h): there these addresses are the filter's,
//                the MAC's registers at the same offsets are not touched.
//   brindo       blocks 0xA000, 0xA010, 0xA040, 0xA0C0, 0xA800, 0xA880, 0xA8C0, 0xA940, 0xA9C0, 0xAA40,
//                0xAAC0, 0xAB40, 0xAC00, 0xAC80, 0xACC0, 0xAD40, 0xADC0, 0xAE40, 0xAEC0, 0xAF40,
//                stride 4, in the register window (storage); 0x5B84 bit 3 reads set while the filter
//                is there (power-on value, storage).
// What the filter does with them (other blocks and bits: storage):
//   block 0 (control): the filter works while bits 1:0 are both set. On a chipset port without the
//     filter the register keeps 0, whatever is written.
//   two rule sets: rule words in block 4, addresses in block 6, prefix lengths in block 7; and in
//     blocks 12, 14, 15. Entry i of a set is one rule. Rule word: bit 0 valid, bit 2 drop (else
//     pass), bits 17:16 direction (1 receive, 2 transmit, 3 both). A rule matches an IPv4 frame
//     (EtherType 0x0800, behind one VLAN tag or none) whose remote address (the destination on
//     transmit, the source on receive) equals the rule's address in its top `prefix` bits (0-32;
//     more never matches).
//   A frame that a valid drop rule matches is dropped: on transmit before it leaves (it is neither
//     counted nor seen on the wire); on receive after the MAC has counted it as a good frame
//     (0x4074 and the other receive counters), before the host's ring (the receive head stays).
// Keys: cb_filter=present|absent (chipset-LAN and brindo ports; default present).
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key       occasion counted                    shapes: effect
//   cb_drop   frames a drop rule matches          pass: the frame goes on as if no rule matched
#pragma once

#include <cstdint>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuTambModel;

struct EmuTambCbTestState {
    bool Present = true;
    bool OwnSpace = false;        // the chipset ports' register space behind the indirect access
    std::vector<uint32_t> Space;  // its dwords from kTambCbSpaceFirst
    EmuFaultKnob DropFault;       // cb_drop
    // What happened.
    uint64_t TxDropped = 0, RxDropped = 0;
};

// Reads the keys and knobs (from the model's constructor); ports without the filter get none.
void TambCbTestConfigure(EmuTambModel& f);
// The indirect access's read and write: the filter's space on the chipset ports, else the register.
uint32_t TambCbTestIndirectRead(EmuTambModel& f, uint32_t offset);
void TambCbTestIndirectWrite(EmuTambModel& f, uint32_t offset, uint32_t value);
// Whether the filter drops a frame on its way out (transmit) or in.
bool TambCbTestDrops(EmuTambModel& f, const std::vector<uint8_t>& frame, bool transmit);

}  // namespace emu
