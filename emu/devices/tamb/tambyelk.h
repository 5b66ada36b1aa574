// The gigabit model's Yelk and Frusk concern (MAC types 36 to 38): the shadow RAM's write register
// and its flash, the integrated memory (iNVM) and its programming, the PLL check of flashless Yelk
// parts and the power state of the Frusk part.
//
// The shadow RAM is the adapter's NVM words (read through EERD, tambnvm.h):
//   0x12018 SRWR: a write of (data << 16) | (word << 2) | 1 stores the word at once and sets bit 1
//     (done); a word past the NVM is dropped (done all the same). The shadow RAM is not kept in the
//     store (the flash commit below is the durable copy).
//     Knob srwr_fault=never (occasions: SRWR writes that start): done never shows, nothing stored.
//   0x0010 EECD (besides tambnvm.h): bits 14:11 the NVM size (words = 64 << code), bit 19 an
//     external flash is present, bit 25 flash bank 1 is valid, bit 26 the flash update is done;
//     writing bit 23 has the firmware commit the shadow RAM's first 2,048 words to the valid bank
//     (bank 0 when neither is) and done shows again at once (flash_update=never: done never shows
//     again and nothing is committed; knob, occasions: updates asked)
//   the flash: flash_bytes=N (default 8 KB, at most 16 MB), bank 0 at byte 0 and bank 1 at 0x1000, 2,048 words each, low byte first; a
//     bank is valid when its word 0x12 has bits 15:14 = 01. At power-on the NVM words fill the
//     bank of flash_bank=0|1 (default 0), the other erased.
//   0x12048 FLSW control, 0x1204C FLSW data, 0x12050 FLSW burst count: the register flash interface
//     of emuregflash.h on that flash (busy for no polls; an erase clears the 4 KB sector, opcode 3
//     the whole flash)
//   0x12068 flash id: flash_chip_id=VALUE (default 0x00EF4015); read-only
//   0x12114 security (read-only): flash_security=VALUE (default 0): bit 0 iNVM protection
//     enabled, bit 2 software flash access blocked
//   0x1201C the flash pins (as FLA on the older parts): bit 0 clock, bit 1 chip select (active low),
//     bit 2 data to the chip, bit 3 (read) data from the chip; bit 4 requests the pins and bit 5
//     (read-only) grants them at once. flash_jedec=VALUE puts a chip on them that answers the
//     identification commands: 0x9F with the three bytes of VALUE (manufacturer, memory type,
//     capacity; at most 0xFFFFFF), 0x90, 0xAB and 0x15 with its first two. The chip's other commands
//     reach an erased chip of its own: the flash's bytes are reached through FLSW only. Without the
//     key (or without the grant) nothing drives the data line and bit 3 reads set.
//   0x12024 (autoload): storage; the autoload writes are kept in order
//   0x12108 firmware update: bit 29 the last update is done (power-on: set; fw_update=failed:
//     clear), bit 30 the image was bad, bit 31 start. Writing bit 31 clears 29 and 30; fw_auth_ms
//     of virtual time later (default 1,000) the firmware has checked the image at the free-area
//     pointer (shadow-RAM word 0x40): done shows, with bit 30 when its first dword is blank or
//     fw_auth=bad; fw_auth=never: done never shows again.
// The iNVM (64 dwords at 0x12120, 32 lock registers at 0x12220, bit 0 locked): power-on holds
//   word-autoload records of NVM words 0-2 (bits 2:0 = 1, bits 15:9 the word, bits 31:16 its value),
//   then zero. A write programs only while the programming register holds the key and only sets
//   bits (a one stays a one); a write of a locked pair's dword (offsets 8n to 8n+7 under lock n) is
//   lost, as is every write without the key.
//   0x12324 programming register: the key (0x4E564D50) enables programming, 0 (or any other value)
//     disables it; reads 1 (ready) while enabled, 0 otherwise (knob invm_ready=never, occasions:
//     its reads while enabled: reads 5, busy)
// Flashless Yelk parts (flashless=1, types 36 and 37): EECD bit 19 reads clear; with
//   pll_unlocked=N (1-10) PHY page 0xFC register 14 reads 0x00FF until the power state has gone to
//   D3 and back N times (PCI configuration word 0x44), then 0.
// The Frusk part (type 38), with caps=pm first (the power-management control word at 0x44):
//   power_state=d3 starts it in D3; pm_stuck=1 keeps the power-state bits from changing.
// Keys of another group refuse the line.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emuregflash.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

constexpr uint32_t kTambYelkProgrammingKey = 0x4E564D50;

struct EmuTambYelkState {
    bool Flashless = false;
    std::unique_ptr<EmuRegisterFlash> Flash;
    std::unique_ptr<EmuSpiFlash> PinChip;  // flash_jedec: the chip on the pins of 0x1201C; null: none
    uint32_t Invm[64] = {};
    uint32_t Locks[32] = {};
    bool Programming = false;
    EmuFaultKnob ReadyFault;   // invm_ready: reads of the programming register
    EmuFaultKnob UpdateFault;  // flash_update: flash updates asked through EECD
    EmuFaultKnob SrwrFault;    // srwr_fault: SRWR writes
    bool UpdateStuck = false;  // an update took flash_update: done never shows again
    uint32_t PllPassesLeft = 0;
    bool InD3 = false;
    // The firmware update register and the authentication under way.
    uint32_t FwUpdate = 0;
    bool FwAuthPending = false, FwAuthBad = false, FwAuthNever = false;
    uint64_t FwAuthDelayNs = 0, FwAuthDoneAtNs = 0;
    // What happened.
    std::vector<uint32_t> Autoloads;
    uint32_t Commits = 0, SrwrWrites = 0, InvmWritesLost = 0, D3Passes = 0, FwUpdates = 0;
};

// Reads the keys; null state on the other groups.
void TambYelkConfigure(EmuTambModel& f);
// EECD as read (the bits above) and written (the flash update).
uint32_t TambYelkEecdRead(EmuTambModel& f, uint32_t value);
void TambYelkEecdWritten(EmuTambModel& f, uint32_t value);
// A write of PCI configuration space (the PLL check's D3 passes).
void TambYelkConfigWritten(EmuTambModel& f, uint32_t offset, int width);
// The valid flash bank's word (tests).
uint16_t TambYelkFlashWord(const EmuTambModel& f, uint32_t bank, uint32_t word);
EmuTambRegRows TambYelkRegisterRows();

}  // namespace emu
