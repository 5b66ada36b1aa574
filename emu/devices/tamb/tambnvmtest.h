// The gigabit model's side of the NVM tests: the EEPROM-present bit of EECD, a damaged checksum
// word, and the Yelk and Frusk parts' shadow-RAM commit as the flash-sector view at 0x12010 shows it.
//
// EECD 0x0010 bit 8 (EEPROM present and valid) reads set on the tovremlan, Yelk and Frusk
//   groups; eec_present=0 clears it there.
// nvm_checksum=good|bad: bad leaves the checksum word 0x3F one off at start (adapter-wide).
// Yelk and Frusk parts:
//   0x12010 (read-only): bit 6 the flash is detected (clear on flashless parts), bit 22 a commit is
//     under way (for commit_busy_polls=N reads after a commit, default 0, at most 1000), bit 25 the
//     active flash sector (the valid bank)
//   sector_commit=valid|alternate: valid (default) commits the shadow RAM into the valid bank
//     (tambyelk.h); alternate commits into the other bank, makes it the valid one and erases the
//     old one's signature, as the firmware's alternating-sector commit does
//   Knob shadow_commit=same (occasions: commits under sector_commit=alternate): the commit lands in
//     the active bank and the sector does not change
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambNvmTestState {
    bool EecPresent = true;
    bool AlternateCommit = false;
    uint32_t BusyPolls = 0;      // commit_busy_polls
    uint32_t BusyPollsLeft = 0;  // reads of 0x12010 that still show the commit under way
    EmuFaultKnob SameSector;     // shadow_commit
    uint32_t SectorSwitches = 0;
};

// Reads the keys (after the NVM image and the Yelk side were made).
void TambNvmTestConfigure(EmuTambModel& f);
// EECD as read, with bit 8.
uint32_t TambNvmTestEecdRead(EmuTambModel& f, uint32_t value);
// The bank a shadow-RAM commit fills, from the valid one; switches the valid bank when it alternates.
uint32_t TambNvmTestCommitBank(EmuTambModel& f, uint32_t valid_bank);
EmuTambRegRows TambNvmTestRegisterRows();

}  // namespace emu
