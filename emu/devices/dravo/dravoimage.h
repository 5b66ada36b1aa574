// NVM images of the older 10G generations (olvan, nerit) and of Tovik, built in memory for the
// emulated adapter and for the tests that hand images to an update: the EEPROM words (Tovik: one
// 4 KB shadow-RAM bank) or a Tovik combo image of two banks followed by the flash modules.
//
// EEPROM layout (word offsets):
//   0      control word; Tovik: bits 7:6 = 01 a valid bank, bits 10:8 = 100 a 128 KB firmware region
//   4, 5   pointers to two small sections (kSection4, kSection5: the length, then data words)
//   6      PCIe general block (kPcieBlock): word 0 its length, word 5 the port-swap word, the PCIe
//          serial-number address at block + 0x11..0x13 (nerit and Tovik)
//   9, 10  LAN core blocks of port 0 and 1 (kLanBlock): word 0 the length, words 1-3 the address
//   15     the manageability firmware module: a word offset, or with bit 15 its 4 KB sector
//   24     NVM version (Tovik); 41, 42 version words (olvan, nerit); 45, 46 the ETrack id
//   39     second SAN block (kSanSecondBlock): function 0's address at +1..3, function 1's at +4..6
//   40     SAN block (kSanBlock): six words, the two SAN addresses
//   55     alternate-address block (kAlternateBlock): function 0's address, then function 1's
//   62     Tovik: the free provisioning area (kTovikFreeArea)
//   63     the checksum (the model's own figure)
// Addresses are 00:A0:C9:BB:DD:KP (bus, device, K 0 for LAN, 1 serial, 2 SAN, 3 second SAN,
// 4 alternate; P the port or function), byte 0 in the low half of the first word.
//
// The manageability firmware module (at FirmwareAt, or at 0 of the firmware region in a combo
// image): words 0, 5, 6, 7, 8 and 10 point at its six sub-modules (absolute word offsets); word 4
// holds the version block's length L (module byte 8), and D1, D2 and R lie at module bytes 2L + 10,
// + 12 and + 14. A sub-module's first word holds its length in words in the low byte and its CRC-8
// (polynomial 0x07, from 0, over the low byte, a zero byte for the CRC's own place, then both bytes
// of every further word) in the high byte. On Tovik the sub-module named by module word 6 lies in
// the shadow-RAM bank (in a combo image: the bank, at kIndirectInBank).
//
// A combo image: bank 0 at word 0, bank 1 at word 0x800, erased words up to the firmware region at
// sector 2 (word 0x1000), the region (0x10000 words, or 0x20000 with LargeRegion) holding the
// firmware module at its start. Bank word 15 is 0x8002.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "devices/dravo/dravostate.h"

namespace emu {

namespace dravoimage {
constexpr uint32_t kBankWords = 0x800;
constexpr uint16_t kBankValid = 0x0040, kBankInvalid = 0x0080, kSmallRegion = 0x0400;
constexpr uint32_t kRegionStart = 0x1000;
constexpr uint32_t kRegionSmallWords = 0x10000, kRegionLargeWords = 0x20000;
constexpr uint32_t kWordConfig4 = 4, kWordConfig5 = 5, kWordPcie = 6, kWordLan0 = 9, kWordLan1 = 10;
constexpr uint32_t kWordFirmware = 15, kWordVersion = 24, kWordSanSecond = 39, kWordSan = 40;
constexpr uint32_t kWordVersionLow = 41, kWordVersionHigh = 42, kWordEtrackLow = 45, kWordEtrackHigh = 46;
constexpr uint32_t kWordAlternate = 55, kWordTovikFreeArea = 62, kWordChecksum = 63;
constexpr uint16_t kPcieBlock = 0x60, kLanBlock[2] = {0x80, 0x90}, kSanBlock = 0xA0, kSanSecondBlock = 0xB0,
                   kAlternateBlock = 0xC0, kTovikFreeArea = 0x8003;
constexpr uint16_t kSection4 = 0xD0, kSection5 = 0xE0;
constexpr uint32_t kSerialInBlock = 0x11, kSwapInBlock = 5;
constexpr uint32_t kSubModulePointers[6] = {0, 5, 6, 7, 8, 10};
constexpr uint32_t kIndirectPointer = 6;  // Tovik: this sub-module lies in the bank
constexpr uint16_t kIndirectInBank = 0x700;
constexpr uint32_t kVersionBlockLength = 8;  // L
}  // namespace dravoimage

struct DravoImageOptions {
    EmuDravoGeneration Generation = EmuDravoGeneration::Tovik;
    uint32_t Words = dravoimage::kBankWords;  // EEPROM words (one bank on Tovik)
    uint8_t Bus = 0, Device = 3;
    bool Firmware = true;              // word 15 names the manageability firmware module
    uint32_t FirmwareAt = 0x400;       // its word offset (a multiple of 2048 with FirmwareInSectors)
    bool FirmwareInSectors = false;    // word 15 in 4 KB units
    uint8_t SubModuleWords = 4;        // each sub-module's length
    uint16_t Version = 0x1234;         // word 24
    uint16_t VersionLow = 0x0102, VersionHigh = 0x0304;
    uint32_t Etrack = 0x8000ABCD;
    uint16_t FirmwareVersion[3] = {0x0001, 0x0002, 0x0003};  // D1, D2, R
    std::set<uint32_t> Empty;          // pointer words left 0xFFFF
    std::set<uint32_t> OutOfRange;     // pointer words naming a word past the image
    // Tovik combo image.
    bool Combo = false;
    int ValidBank = 0;                 // 0 or 1; -1: neither bank is valid
    bool LargeRegion = false;
};

// The address the layout keeps for kind K and port or function P.
std::array<uint8_t, 6> DravoImageAddress(const DravoImageOptions& options, uint8_t kind, uint8_t port);
// The image the options describe.
std::vector<uint16_t> DravoBuildImage(const DravoImageOptions& options);
// The model's own CRC-8 of the sub-module at `start` (its length from the low byte of its first word);
// words past the image count as 0xFFFF.
uint8_t DravoSubModuleCrc(std::span<const uint16_t> words, uint32_t start);

}  // namespace emu
