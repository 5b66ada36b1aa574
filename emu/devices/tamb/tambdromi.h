// The gigabit model's dromi concern (MAC types 13 to 17: dromi 13 and pelvo 14, two-port parts;
// nuvet 15, kesso 16 and corla 17, single-port parts).
//
// 0x5B58 software semaphore 2 (adapter-wide, shared by the card's ports): storage, power-on 0; bit 1
//   is the first-port lock the first port's set-up takes.
// 0x1010 manageability EEPROM control (the row is tambbrindo.h's): bits 18 and 19 (configuration
//   done, port 0 and port 1) read set; cfg_done=never keeps them clear.
// 0x103C FLOP: storage, power-on flop=VALUE (default 0); bits 15:8 the flash's write opcode.
// 0x102C EEWR: power-on with bit 1 (done) set, as an idle word register shows it (tambnvm.h).
// EECD 0x0010 (besides tambnvm.h): bit 8 reads set (a valid NVM was found),
//   and on every type of the family bits 14:11 show the SPI part's size (words = 64 << code) and
//   bit 10 its 16 address bits. With nvm=flash (nuvet, kesso and corla only) bits 15 and 16 read set,
//   bit 20 (autonomous flash update) reads set from power-on until software clears it, and bit 19
//   starts a commit of the shadow RAM: done at once (the bit reads clear) unless the write opcode in
//   FLOP bits 15:8 is 0xDB and HICR 0x8F00 has not been written 0x40 and then 0x80 since the last
//   commit; such a commit never completes (bit 19 stays set; CommitsRefused).
//   Bit 8 (a valid NVM) reads clear with flash_nvm_valid=0, and on an EEPROM part with eeprom_valid=0.
//   Bit 9 is the automatic read done bit (tambnvm.h), which on these flash parts also tells the
//   flash not protected: with flash_protected=1 (a shared and protected flash) it always reads
//   clear, so a MAC reset's wait for the automatic read fails on such a port. Bits 14:11 show the flash chip's size (bytes = 128 << code) when there is a chip.
//   A commit rewrites the flash's NVM banks (bytes 0 to 0x1FFF) with the sector-erase opcode FLOP
//   bits 15:8 names: when it is the chip's small-sector erase opcode the banks read erased (0xFF)
//   afterwards; with any other opcode the chip ignores the erase and the bytes stay as they were.
// FLA 0x001C with nvm=flash (besides tambflash.h's pins):
//   bit 31 written while EECD bits 5:4 are 00b erases the whole chip: bit 30 (busy) reads set for
//   flash_erase_ms (default 1000, at most 200000) of virtual time; with bits 5:4 not 00b it is
//   ignored (ErasesRefused).
// EEWR 0x102C with nvm=flash: the word goes into the shadow RAM, not the NVM; EERD reads the shadow
//   RAM's word where one was written, else the NVM's. A commit stores the shadow RAM in the NVM.
// HICR 0x8F00 on dromi and pelvo: a write of 0xC0 (firmware reset enable and reset) while the
//   semaphore register 0x5B50 has bit 2 set runs the firmware's size-word patch: NVM word 0x3F is
//   copied into word 0x12, FWSM bit 0 is cleared and semaphore bit 2 cleared; the 68 words at the
//   area word 0xF8 points to are kept in PatchWords (what the host put there for the firmware). With fw_patch=never
//   the firmware takes the request and never releases: FWSM bit 0 reads set, nothing is copied.
//   On these two parts word 0x12 is locked against the host while EECD bit 8 reads set (with an
//   EEPROM unless eeprom_valid=0): an SPI write of it does not take, and is counted
//   (LockedSizeWordWrites).
// RXCW 0x0180 (serdes and fibre ports): RxcwScript, when not empty, answers the next reads in order
//   (a test's sequence of samples, the first read of each check showing the sticky bits).
//
// Keys of a function line (refused on the other groups): flop=VALUE, fw_patch=release|never,
// flash_protected=0|1, flash_nvm_valid=0|1, flash_erase_ms=N, eeprom_valid=0|1 (EEPROM parts);
// cfg_done=set|never (dromi and tovremlan here, brindo in tambbrindo.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambDromiState {
    bool FirmwareNeverReleases = false;
    bool AutoUpdate = true;           // EECD bit 20
    bool CommitStuck = false;         // a commit that never completes
    bool ResetArmed = false;          // HICR 0x40 seen since the last commit
    bool FirmwareReset = false;       // HICR 0x80 seen after 0x40
    std::map<uint32_t, uint16_t> Shadow;  // words written through EEWR, not yet committed
    std::deque<uint32_t> RxcwScript;
    bool FlashProtected = false;      // EECD bit 9 clear
    bool FlashNvmBlank = false;       // EECD bit 8 clear
    bool EepromInvalid = false;       // EECD bit 8 clear on an EEPROM part
    uint64_t EraseNs = 1'000'000'000;
    uint64_t EraseUntilNs = 0;        // FLA bit 30 reads set until then
    // What happened.
    uint32_t Commits = 0, CommitsRefused = 0, Patches = 0;
    uint32_t LockedSizeWordWrites = 0;  // SPI writes of the locked size word, not taken
    std::vector<uint16_t> PatchWords;   // the patch area's words when the firmware last ran it
    uint32_t Erases = 0, ErasesRefused = 0;
};

// Reads the keys; null state for the other groups.
void TambDromiConfigure(EmuTambModel& f);
// The power-on values: FLOP from flop=, EEWR idle (done).
void TambDromiPowerOn(EmuTambModel& f);
EmuTambRegRows TambDromiRegisterRows();
// EECD as the family shows it, from what the NVM concern computed; a write of EECD.
uint32_t TambDromiEecdRead(EmuTambModel& f, uint32_t value);
void TambDromiEecdWritten(EmuTambModel& f, uint32_t value);
// The word EERD answers (the shadow RAM's where written); whether EEWR's word went to the shadow RAM.
uint16_t TambDromiEerdWord(EmuTambModel& f, uint32_t word, uint16_t nvm_word);
bool TambDromiEewrTaken(EmuTambModel& f, uint32_t word, uint16_t value);
// The words an SPI write cycle stores: on dromi and pelvo the size word is locked while EECD bit 8
// shows a valid NVM, so a write of it through the pins does not take (LockedSizeWordWrites).
std::map<uint32_t, uint16_t> TambDromiPinWords(EmuTambModel& f, std::map<uint32_t, uint16_t> words);
// Configuration done (0x1010) on dromi and tovremlan ports.
uint32_t TambDromiCfgDoneRead(EmuTambModel& f, uint32_t stored);
// A write of HICR.
void TambDromiHicrWritten(EmuTambModel& f, uint32_t value);
// FLA on the flash parts: true when the write (a whole-chip erase) was taken here; FLA as read.
bool TambDromiFlaTaken(EmuTambModel& f, uint32_t value);
uint32_t TambDromiFlaRead(EmuTambModel& f, uint32_t value);
// A scripted RXCW sample, when one waits.
bool TambDromiRxcwScripted(EmuTambModel& f, uint32_t* value);

}  // namespace emu
