// Images of the Sarvo family's flash for the model and the tests: two 16 KB shadow-RAM banks with the
// module pointer words (4 PHY firmware, 5 option ROM, 58 manageability firmware, 64 free provisioning
// area, 77 module 12), word 65 (the free area's size in 4 KB), words 70-75 (the minimum security
// revisions of modules 9, 7 and 21, low half first) and word 16 bit 11 (no option ROM); signed modules
// whose header sits at their start (the option ROM's 660 bytes before its end) with the size at +24,
// the security revision at +40, the module id at +60, 260 key bytes at +128 and the device ID at
// +644; the manageability firmware's version word at +656. Outside the modules the image is erased.
//
// Word 15 names the manageability firmware's sub-module table (a word offset in the bank, or with bit 15
// its 4 KB sector): the module's words 1 to n - 1 (n = 8 on Sarvo, 9 on SarvoEM_x and SarvoEM_a) hold
// offsets, entry k lying at k + word k from the module's start (absent when the word is 0 or 0xFFFF),
// entry 0 at the module itself. Each entry is a block: its length L in words at its first word, the
// CRC-8 of words 0 to L - 1 (polynomial 0x07, from 0, low byte first) in the high byte of word L (low
// byte 0). The built table: the module's own block of n words, entry k's block of 3 words at 0x10 x k.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "devices/dravo/dravostate.h"

namespace emu {

struct EmuDravoAdapter;

namespace sarvoimage {
constexpr uint32_t kSarvoBankBytes = 16 * 1024;
constexpr uint32_t kSarvoBankWords = kSarvoBankBytes / 2;
constexpr uint32_t kOptionRomHeaderFromEnd = 660;
constexpr uint32_t kHeaderSize = 24, kHeaderRevision = 40, kHeaderId = 60, kHeaderKey = 128, kHeaderDeviceId = 644;
constexpr uint32_t kKeyBytes = 260;
constexpr uint32_t kFirmwareVersion = 656;
constexpr uint32_t kPhyPointer = 4, kOptionRomPointer = 5, kFirmwarePointer = 58, kFpaPointer = 64, kFpaSize = 65;
constexpr uint32_t kModule12Pointer = 77, kRevisionWords = 70, kNoOptionRomWord = 16;
constexpr uint16_t kNoOptionRomBit = 0x0800;
constexpr uint16_t kBankValid = 0x0040;  // bits 7:6 of the bank's first byte read 01
constexpr uint32_t kSubModuleTableWord = 15, kSubModuleBlockStep = 0x10, kSubModuleBlockWords = 3;
}  // namespace sarvoimage

// One signed module of the image.
struct EmuSarvoModule {
    uint32_t At = 0;     // flash byte offset (a multiple of 4 KB: its pointer word counts 4 KB units)
    uint32_t Bytes = 0;  // 0: the image has no such module (pointer word 0xFFFF)
    uint32_t Revision = 1;
    uint32_t Id = 0;
    uint8_t KeySeed = 0;  // key byte i is KeySeed + i
    uint16_t DeviceId = 0;
};

struct EmuSarvoImage {
    uint32_t FlashBytes = 2 * 1024 * 1024;
    uint16_t DeviceId = 0x3062;
    bool FirstBankValid = true;  // else only the second bank is valid
    EmuSarvoModule Phy{0x20000, 0x8000, 1, 0x09, 0x10, 0};
    EmuSarvoModule OptionRom{0x40000, 0x10000, 1, 0x07, 0x20, 0};
    EmuSarvoModule Firmware{0x60000, 0x10000, 1, 0x15, 0x30, 0};
    uint32_t FpaAt = 0x100000;
    uint16_t FpaSize4K = 0x20;  // word 65
    uint16_t FirmwareVersion = 0x0100;
    uint32_t MinimalRevision[3] = {0, 0, 0};  // modules 9, 7 and 21 (words 70-75)
    // The generation (the sub-module table's entries) and the word offset of word 15's module (0: none,
    // word 15 erased).
    EmuDravoGeneration Generation = EmuDravoGeneration::Sarvo;
    uint16_t SubModulesAt = 0x600;
};

// The whole flash of the image.
std::vector<uint8_t> DravoBuildSarvoImage(const EmuSarvoImage& image);
// The shadow-RAM words of the image's valid bank.
std::vector<uint16_t> DravoSarvoImageWords(const std::vector<uint8_t>& flash);
// Puts the image into the adapter: its flash, with the image's valid bank holding the adapter's shadow
// RAM, into which the image's module words and sub-module table come; that bank becomes the active one.
void DravoPlaceSarvoImage(EmuDravoAdapter& adapter, const EmuSarvoImage& image);

// The entries of the sub-module table of word 15's module in the words (past their end words read
// 0xFFFF): each present entry's word offset (entry 0 first), as 16 bits; empty without a module.
std::vector<uint32_t> DravoSarvoSubModuleTable(std::span<const uint16_t> words, EmuDravoGeneration generation);
// The model's CRC-8 of the block at `block` (its length from its first word).
uint8_t DravoSarvoBlockCrc(std::span<const uint16_t> words, uint32_t block);

}  // namespace emu
