// The 10G model's NVM concern: what one function keeps of its EEPROM word registers and of Tovik's
// flash commit, its knobs, and the model's own checksums of an NVM image. The checksums are written
// from the NVM layout alone, so tests compare the driver's figures with an independent reading.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "devices/emufault.h"
#include "devices/emuflash.h"

namespace emu {

class EmuDravoModel;
struct EmuDravoAdapter;

namespace dravonvm {
// EEC bits.
constexpr uint32_t kEecSizeShift = 11;           // bits 14:11: words = 64 << code
constexpr uint32_t kEecFlashUpdate = 1u << 23;   // Tovik: commit the shadow RAM
constexpr uint32_t kEecSecondBank = 1u << 25;    // Tovik, Sarvo family: the second bank is the active one
constexpr uint32_t kEecUpdateDone = 1u << 26;    // Tovik: the last commit is done
constexpr uint32_t kEerd = 0x10014, kEewr = 0x10018;
constexpr uint32_t kCommitNs = 10'000'000;  // a commit takes 10 ms of virtual time
constexpr uint16_t kSignature = 0x5DA7;     // first word of a signed protected block
// EEC bits of the EEPROM's pins (olvan and nerit).
constexpr uint32_t kEecClock = 0x1, kEecChipSelect = 0x2, kEecDataIn = 0x4, kEecDataOut = 0x8;
constexpr uint32_t kEecRequest = 0x40, kEecGrant = 0x80, kEecAddress16 = 0x400;
constexpr uint64_t kEepromWriteUs = 5000;  // a page write is in progress for 5 ms of virtual time
}  // namespace dravonvm

// The SPI EEPROM behind EEC's pins on olvan and nerit: the chip, whose cells are the adapter's NVM
// words (byte 2n the low half of word n, as the words travel the wire most significant byte first
// and software swaps them).
struct EmuDravoEeprom final : EmuSpiEepromCells {
    EmuDravoEeprom(EmuHost& host, EmuDravoAdapter& adapter, const EmuSpiFlashConfig& config);
    uint8_t Read(uint32_t address) override;
    void Write(const std::map<uint32_t, uint8_t>& bytes) override;

    EmuDravoAdapter& Adapter;
    EmuSpiFlash Chip;
};

// One function's NVM roads: EERD/EEWR commands under way, Tovik's commits, and the knobs.
struct EmuDravoNvm {
    bool KnobsRead = false;
    EmuFaultKnob EerdFault;     // eerd_fault=slow|never
    EmuFaultKnob EewrFault;     // eewr_fault=slow|never
    EmuFaultKnob CommitFault;   // flash_update=never
    EmuNumberedFaultKnobs WordFaults;  // eerd_word_N=zero: EERD reads of word N answer 0
    EmuFaultKnob GrantFault;    // eec_grant=never: an EEPROM access request is not granted
    bool GrantDenied = false;   // the request under way took GrantFault
    uint32_t Grants = 0, GrantsRefused = 0;  // EEPROM access requests granted and refused
    // A command under way: its word, its data and the reads left before done (-1: never done).
    uint32_t EerdWord = 0, EewrWord = 0;
    uint16_t EerdData = 0;
    int32_t EerdReadsLeft = 0, EewrReadsLeft = 0;
    bool EerdBusy = false, EewrBusy = false;
    uint64_t CommitDoneNs = 0;  // UINT64_MAX: never
    // What happened.
    uint32_t EerdCommands = 0, EewrCommands = 0;
    uint32_t Unguarded = 0;  // EERD/EEWR commands issued while software did not hold the EEPROM bit
    uint32_t Commits[2] = {0, 0};  // Tovik commits into bank 0 and bank 1 (the bank written)
};

// The model's own checksums of an image (words 0 .. n-1): the older generations' (every pointer
// 0x3-0xE, sections bounded only by the image), Tovik's (pointers 0x3, 0x6-0xE, sections inside
// word_size) and the Sarvo family's (words 0-0x41, pointers 0x2, 0x3, 0x6-0xE, fixed sections at
// 0x6-0x8). A word outside the image reads 0xFFFF.
// Reads the NVM concern's knobs and, on olvan and nerit PFs, gives the adapter its SPI EEPROM (keys
// eeprom_address_bits, eeprom_page_words, eeprom_status; the first function of the adapter decides).
void DravoNvmConfigure(EmuDravoModel& f);

// Changes NVM words as a write road does: an EEPROM word is durable at once; the shadow RAM of Tovik
// and the Sarvo family changes until its commit (nothing changes while another run keeps the adapter).
void DravoNvmStoreWords(EmuDravoAdapter& adapter, const std::map<uint32_t, uint16_t>& words);
// The shadow RAM's commit: into the flash's other bank, which becomes the active one, and into the
// store; the store's code.
uint16_t DravoCommitShadowRam(EmuDravoAdapter& adapter);

uint16_t DravoNvmChecksumOlder(std::span<const uint16_t> image);
uint16_t DravoNvmChecksumTovik(std::span<const uint16_t> image, uint32_t word_size);
uint16_t DravoNvmChecksumSarvo(std::span<const uint16_t> image, uint32_t word_size);

}  // namespace emu
