// An NVM image of the 40G family held in memory, as update tools hand it over (a combo image): the
// flash contents from offset 0, starting with two 64 KiB shadow-RAM banks at 0 and 0x10000. A bank
// is valid when the low byte of its first word (the NVM control word) has bits 6-7 = 01.
//
// Control word bits: 12 flat layout, 5 the second copy of module 14 is the active one. A module
// pointer word with bit 15 set counts in 4 KiB units (value AND 0x7FFF, shifted left by 12),
// otherwise in words from the image's start; 0x7FFF and 0xFFFF name no module. Size words count in
// 4 KiB units.
//
// BrakBuildNvmImage builds a whole image (the emulated adapter's flash and the files tests hand to
// an update) from a BrakImageOptions. Everything outside the valid bank and the modules' headers and
// marker bytes is erased (0xFF), so that byte-wise programming roads, which skip 0xFF, stay cheap.
//
// Structured layout (the first generation always; module sizes M = 0x122000, second generation
// 0x138000, which needs an 8 MiB image), one after the other from 0x20000, each pointer word in its
// 4 KiB form and each size word where the module has one:
//   12 metadata (0x4D, 0x20000), 21 EMP image (0x0B, M), 7 (0x05, M), 8 (second generation: 0x0C, M),
//   staging area 30 (0x40, size word 0x41, M), 31 (0x46, 0x47, 0x2000), 32 (0x44, 0x45, 0x20000),
//   the 0x2000-byte modules 1 (0x03) and 2 (0x04) on the first generation, 16 (0x04), 17 (0x54),
//   18 (0x56), 19 (0x57) on the second, then 3 (0x09), 5 (0x0E), 6 (0x0F), 11 (0x3D), 10 (0x53);
//   with Module9: 9 (0x4F, or 0x52 for the large layout; 0x20000 or 0x40000); with PreservationRules:
//   20 (0x70, 0x1000) and its staging area 35/34 (0x71, size word 0x72, 0x1000).
// Flat layout (second generation): 7 (0x44, size word 0x45, M; word 5 the same pointer), 14 the NVM bank (0x42, size word
// 0x43, Module14Bytes), then the transition firmware (M bytes, see below); the PFA at word 0x40.
//
// Signed modules (7, 8, 21, 1 and 2 on the first generation, 16-19 on the second, the transition
// firmware) carry a 660-byte header at offset 0 for module 21 and the transition firmware, at the
// module's last 660 bytes elsewhere: module size (bytes) at 24, security revision at 40, module ID
// at 60, a 260-byte key at 128, device ID at 644 (little-endian). Module 21 and the transition
// firmware hold the firmware version at byte 968, its 16-bit halves swapped (the major version in
// the low half). Every
// module (but the metadata, module 12) starts with 16 marker bytes: its number and 0xA5 ^ number,
// repeated (the transition firmware: 40).
//
// The transition firmware lies right behind module 14 (module 14's offset + its size) and carries
// kTransitionMarker at kTransitionMarkerAt; the adapter model knows it by that marker when it is
// written as module 21.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "devices/emuflashbytes.h"

namespace emu {

namespace brakimage {
constexpr uint32_t kBankBytes = 0x10000;
constexpr uint16_t kControlValid = 0x0040;
constexpr uint16_t kControlValidMask = 0x00C0;
constexpr uint16_t kControlSecondModule14 = 0x0020;
constexpr uint16_t kControlFlat = 0x1000;
constexpr uint16_t kPointerInSectors = 0x8000;
constexpr uint32_t kSectorBytes = 0x1000;

// Module sizes.
constexpr uint32_t kFirstGenFirmwareBytes = 0x122000;
constexpr uint32_t kSecondGenFirmwareBytes = 0x138000;
constexpr uint32_t kSmallModuleBytes = 0x2000;
constexpr uint32_t kMetadataBytes = 0x20000;

// Signed-module header.
constexpr uint32_t kHeaderBytes = 660;
constexpr uint32_t kHeaderSize = 24, kHeaderRevision = 40, kHeaderModuleId = 60, kHeaderKey = 128,
                   kHeaderDeviceId = 644;
constexpr uint32_t kKeyBytes = 260;
constexpr uint32_t kFirmwareVersionAt = 968;  // in module 21 and the transition firmware
constexpr uint32_t kTransitionMarkerAt = 0x400;
constexpr std::array<uint8_t, 8> kTransitionMarker = {'T', 'R', 'A', 'N', 'S', 'F', 'W', '1'};

// Shadow-RAM words of the built image (word offsets in the bank).
constexpr uint32_t kWordP7 = 0x07;            // the PCIe/port configuration section
constexpr uint32_t kWordSanTable = 0x28;      // SAN MAC table
constexpr uint32_t kWordPfa = 0x40;           // flat layout: the preserved-fields area
constexpr uint32_t kWordMacSection = 0x48;    // LAN / manageability MAC tables, PF allocation, OEM word
constexpr uint32_t kWordImmediate = 0x4E;     // immediate-field module
constexpr uint32_t kWordMinRevision = 0x60;   // minimal security revisions 0x60-0x6F
// Where the built image puts the sections (word offsets in the bank).
constexpr uint32_t kSectionP7 = 0x0A00;
constexpr uint32_t kSectionSan = 0x0B00;
constexpr uint32_t kSectionMac = 0x0C00;
constexpr uint32_t kSectionPfa = 0x0E00;
constexpr uint32_t kSectionImmediate = 0x0700;
constexpr uint32_t kSectionFeatures = 0x0600;
constexpr uint32_t kSectionOem = 0x0800;       // protected block of word 0x17 (byte length at +1)
constexpr uint32_t kSectionBlock30 = 0x0D00;   // protected blocks of words 0x30, 0x31, 0x37:
constexpr uint32_t kSectionBlock31 = 0x0D40;   // a length word and that many data words
constexpr uint32_t kSectionBlock37 = 0x0D80;
constexpr uint32_t kSection40GbMacs = 0x0F00;  // four 40Gb MAC sections of two entries (4 words)
// Auto-load modules: the pointer words of the global-reset (0x3B) and core-reset (0x3C) modules and
// where the built image puts them (BrakImageAutoLoadModule gives their words).
constexpr uint32_t kWordAutoLoadGlobal = 0x3B;
constexpr uint32_t kWordAutoLoadCore = 0x3C;
constexpr uint32_t kSectionAutoLoadGlobal = 0x0500;
constexpr uint32_t kSectionAutoLoadCore = 0x05C0;
}  // namespace brakimage

// What to build. Defaults: a first-generation structured 4 MiB image, map version 2.48.
struct BrakImageOptions {
    uint32_t Size = 0x400000;
    bool SecondGeneration = false;
    bool Flat = false;
    uint32_t Bank = 0;               // the valid bank (0 or 1); the other is erased
    uint16_t ExtraControl = 0;       // further control-word bits (e.g. kControlSecondModule14)
    uint16_t MapVersion = 0x2048;    // word 0x29 (0xFAFA: words 0x21/0x22 carry MapMinor/MapMajor)
    uint16_t MapMinor = 0x48, MapMajor = 2;
    uint16_t StructureVersion = 0x4010;  // word 0x2B
    uint32_t ETrack = 0x80001234;
    uint16_t NvmVersion = 0x6001;    // word 0x18
    uint32_t FirmwareVersion = 0x00080005;  // major << 16 | minor, at byte 968 of module 21
    uint16_t DeviceId = 0x2000;      // in every signed module's header
    uint32_t SecurityRevision = 1;   // in every signed module's header
    uint32_t MinimalRevision = 0;    // words 0x60-0x6F: every module's minimal revision
    uint8_t KeySeed = 0x11;          // the signing key's bytes: seed + i
    uint8_t MacSeed = 0x10;          // MAC addresses: 02:A0:C9:seed:kind:index
    uint16_t OemWord = 0x0C0E;       // the OEM technology word (section 0x48 + 4)
    uint16_t PfAllocation = 0x0100;  // PF allocation words: PfAllocation + i
    uint16_t Filler = 0x0000;        // shadow-RAM words the image does not name
    bool Module9 = false, LargeLayout = false;
    bool PreservationRules = false;  // module 20 and its staging area (words 0x70-0x72)
    uint32_t Module14Bytes = 0x100000;
    // Feature-configuration list at word 0x49 (id, value); counted in words.
    std::vector<std::pair<uint16_t, uint16_t>> Features = {{0xFFF1, 0x6403}};
    // Immediate fields at word 0x4E (id, value). Empty: the port-0 and serial MAC identities, PXE
    // version 0x4846, QNB capabilities 0x5246 and the OEM technology word 0x2C00.
    std::vector<std::pair<uint16_t, uint16_t>> ImmediateFields;
    // Protected blocks of words 0x30, 0x31, 0x37: their data words (length word added).
    std::vector<uint16_t> Block30 = {0x3001, 0x3002}, Block31 = {0x3101}, Block37 = {0x3701, 0x3702, 0x3703};
    uint16_t Word33 = 0x0033;        // the direct protected block (QNB capabilities)
    uint16_t Word32 = 0x0032;        // PXE version
    bool Checksum = true;            // word 0x3F made to match
};

// Where a module of a built image lies.
struct BrakImageModule {
    uint32_t Offset = 0;
    uint32_t Size = 0;
};

class BrakImage {
public:
    // An erased image (every byte 0xFF) of that many bytes: no bank is valid yet.
    explicit BrakImage(uint32_t size) : Bytes(size, 0xFF) {}
    // An image built straight into a flash (its size is the image's): Bytes stays empty and every
    // byte goes to the flash, whose erased pages stay unheld.
    explicit BrakImage(EmuFlashBytes& flash) : Flash_(&flash) {}

    // Marks a bank (0 or 1) valid with the given further control-word bits, or invalid (first byte 0xFF).
    void SetBank(uint32_t bank, bool valid, uint16_t control = 0);
    // A shadow-RAM word of a bank, little-endian; words outside the image are ignored or read 0xFFFF.
    void SetWord(uint32_t bank, uint32_t word, uint16_t value);
    uint16_t Word(uint32_t bank, uint32_t word) const;
    // Points a pointer word at a 4 KiB-aligned flash offset (bit 15 form), and optionally sets its
    // size word (bytes, in 4 KiB units).
    void SetModule(uint32_t bank, uint32_t pointer_word, uint32_t offset);
    void SetSize(uint32_t bank, uint32_t size_word, uint32_t bytes);
    // Fills a byte range (clipped to the image) with a value, to tell modules apart.
    void Fill(uint32_t offset, uint32_t length, uint8_t value);
    // Little-endian fields at a byte offset (clipped to the image).
    void SetDword(uint32_t offset, uint32_t value);
    uint32_t Dword(uint32_t offset) const;
    // The 16-bit checksum word 0x3F of a bank should hold: 0xBABA minus the sum of every other word
    // of the bank outside the 512-word VPD (word 0x2F) and alternate auto-load (word 0x3E) areas.
    uint16_t Checksum(uint32_t bank) const;
    // The bank's shadow RAM as words (32,768).
    std::vector<uint16_t> BankWords(uint32_t bank) const;
    // Every word of a bank set to one value.
    void FillBankWords(uint32_t bank, uint16_t value);

    // The image's size and its bytes one at a time, wherever they are held.
    uint64_t Size() const { return Flash_ != nullptr ? Flash_->size() : Bytes.size(); }
    void Put(uint64_t at, uint8_t value) {
        if (Flash_ != nullptr)
            Flash_->Write(at, value);
        else
            Bytes[at] = value;
    }
    uint8_t Get(uint64_t at) const { return Flash_ != nullptr ? Flash_->Read(at) : Bytes[at]; }

    std::vector<uint8_t> Bytes;
    // The modules a builder placed, by module number (14: the first copy; 40: the transition
    // firmware), and the valid bank's number.
    std::map<uint32_t, BrakImageModule> Modules;
    uint32_t ValidBank = 0;

private:
    EmuFlashBytes* Flash_ = nullptr;
};

// The module number under which BrakImage::Modules lists the transition firmware.
constexpr uint32_t kBrakImageTransitionFw = 40;

// The header offset of a signed module of that number and size (0 for 21 and the transition firmware).
uint32_t BrakImageHeaderAt(uint32_t module, uint32_t size);
// MAC address bytes the builder writes: kind 0 LAN (PF index), 1 SAN, 2 manageability, 3 port,
// 5 PCIe serial; byte 0 first.
std::array<uint8_t, 6> BrakImageMac(uint8_t seed, uint32_t kind, uint32_t index);

// The words of the auto-load module a built image names in pointer word 0x3B or 0x3C (empty for any
// other word): the module length L, then entries of two words ((second << 16 | first) >> 4 the
// register, first & 0xF the type): type 1 one value (low, high); type 2 a count word c and c / 32
// values for registers a stride of {4, 32, 128, 0}[(c >> 3) & 3] bytes apart; types 3 and 4 a count
// word c and data the hardware skips ((c / 32) x s x 2 words, type 4 (c / 32) x (s x 2 + 4), s =
// the same table's entry c & 7); other types nothing. The global module loads 42 registers at
// 0x26A000-0x26C0E0, the core module 5 at 0x26D000-0x26E180.
std::vector<uint16_t> BrakImageAutoLoadModule(uint32_t pointer_word);

BrakImage BrakBuildNvmImage(const BrakImageOptions& options);
// The same, built in the flash given (its size is the image's; options.Size is not used): only the
// bytes the image names are written, over what the flash holds.
void BrakBuildNvmImage(const BrakImageOptions& options, EmuFlashBytes& flash);

}  // namespace emu
