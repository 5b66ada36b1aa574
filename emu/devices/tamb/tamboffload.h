// The gigabit model's offload engines as the driver sets them up: the IPsec association tables,
// receive-side scaling over the receive queues, and the registers the set-ups program and read back.
//
// Plain storage (hold what was written; the set-ups read them back): RXCSUM 0x5000 (bits 8-11 the
// receive checksum offloads, bit 13 set with RSS; its power-on value and verdicts: tambofltest.h), TCTL 0x0400 bit 3, the Wiresec registers
// 0xB004-0xB02C and 0xB304-0xB3E0, the IPsec engine enables 0xB430 and transmit index 0xB450, the
// EtherType filters 0x5CB0 + 4n, 0xB200 and 0x35A4 (with CTRL_EXT bit 29), the PTP filter control
// 0x5F50, the tuple filters 0x59E0 / 0x5A80 / 0x5AA0 + 4i, and the two-class arbitration's
// packet-buffer sizes 0x3404 and 0x2404. The timesync registers are the clock's, not kept here.
//
// IPsec transmit table: 256 slots of {SPI, address}. 0xB454 (SPI) and 0xB460-0xB46C (address) read
// and write the slot named by the low byte of 0xB450.
//
// IPsec receive table: up to 256 associations kept packed from slot 0, each {SPI 0xB404, control
// bits 2-4 of 0xB408, salt 0xB40C, address 0xB410-0xB41C, key 0xB420-0xB42C}.
//   0xB400 a write with bit 31 (read request) loads the slot named by its low byte into those
//     registers (a slot past the end reads all zero) and selects it; bit 31 reads clear.
//   0xB408 bits 16:8 the number of associations (read-only); bit 31 busy (reads clear unless the
//     knob takes the read); a write with bit 30 (valid) adds an association from the registers at
//     the end of the table; a write with bit 30 clear while a valid slot is selected deletes that
//     slot, the later ones moving down. Either write ends the selection.
//
// RSS: with MRQC (0x5818) bits 1:0 = 10 and a hash field among bits 16, 17, 20 and 21, an IP frame
// that reaches the receive side is hashed (emusteer.h: the addresses, and the TCP ports with bit 16)
// under the 40-byte key in 0x5C80-0x5CA4 (each register's bytes least significant first), and the
// redirection table (0x5C00-0x5C7C: entry i is byte i % 4 of register i / 4) at the hash's low 7
// bits names the queue (its low 4 bits). Queue q's ring registers are at 0x2800 + 0x100 q (q below
// 4) or 0xC000 + 0x40 q; the frame fills that ring as tambdata.h tells for queue 0 (buffer size and
// descriptor format from queue 0's SRRCTL). Other frames, and every frame without RSS, go to queue 0.
//
// Knob (emufault.h; occasion: a read of 0xB408):
//   ipsec_busy=stuck      bit 31 of 0xB408 reads set (the receive table never finishes)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuTambIpsecRxSlot {
    uint32_t Spi = 0;
    uint32_t Control = 0;  // bits 2-4 of 0xB408
    uint32_t Salt = 0;
    std::array<uint32_t, 4> Address{};
    std::array<uint32_t, 4> Key{};
};

struct EmuTambIpsecTxSlot {
    uint32_t Spi = 0;
    std::array<uint32_t, 4> Address{};
};

struct EmuTambOffloadState {
    EmuFaultKnob IpsecBusy;  // ipsec_busy
    std::vector<EmuTambIpsecRxSlot> RxSlots;
    std::array<EmuTambIpsecTxSlot, 256> TxSlots{};
    int Selected = -1;  // the receive slot of the last read request, -1 none
    // What happened: frames steered by RSS, by queue.
    std::map<uint32_t, uint64_t> FramesSteered;
};

void TambOffloadConfigure(EmuTambModel& f);
// A reset empties the tables.
void TambOffloadReset(EmuTambModel& f);
// The register block (the receive base register) of the queue a received frame goes to.
uint32_t TambOffloadRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame);
EmuTambRegRows TambOffloadRegisterRows();

}  // namespace emu
