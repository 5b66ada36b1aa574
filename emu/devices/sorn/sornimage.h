// The switch chip's NVM image, as its SPI flash holds it and as combo image files carry it: a
// 4 KiB base configuration module at offset 0 that places every other module, the MAC address
// module (24), a third module with its own checksum (25) and the two banks, A (27) and B (26), one
// of them active.
//
// Base configuration module (module 23), byte positions:
//   1-3     big-endian offset of the active bank
//   4-7     version word (the version text is bytes 6 and 7 in hexadecimal and the low four bits of 5)
//   11      bank flag: bit 0 set means bank B is active (other bits are kept by a bank switch)
//   12/13-15  module 24's size in 4 KiB units / big-endian offset
//   16/17-19  module 25's, 20/21-23 bank A's, 24/25-27 bank B's
//   84-87   ETrack ID, little-endian
//   126-127 checksum, little-endian: byte sum of bytes 0-125 plus byte sum of the active bank,
//           minus 0x4546
// A size byte of 0 or 0xFF is a corrupted size; a pointer of 0 or 0xFFFFFF an empty module.
// Module 24: MAC records of 8 bytes per PEP number n at 8 + 8n (nine of them) and four more at 92;
// a record holds byte 0 unused, MAC bytes 3, 4, 5, then MAC bytes 0, 1, 2, then one unused byte.
// Checksum at 4094-4095: byte sum of the module (its size from the base module) without those two
// bytes, minus 0x4546. Module 25: the same rule with its checksum at 4-5. The banks carry none.
//
// SornBuildNvmImage builds an image from SornImageOptions: module contents are a pattern seeded by
// Seed (so that two images differ where the seed does), everything outside the modules' used bytes
// is erased (0xFF); each bank starts with its marker (0xA0 0x0A for A, 0xB0 0x0B for B), so that the
// two banks' byte sums differ. A damage gives the variants the family must refuse or report. The
// default layout is small (the family moves four bytes per SPI transfer): modules of 4 KiB at
// 0x1000 (24), 0x2000 (25), 0x3000 (bank A) and 0x4000 (bank B).
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

struct EmuFunctionDesc;
struct EmuSornSpi;

namespace sornimage {
constexpr uint32_t kUnit = 0x1000;
constexpr uint32_t kBaseBytes = 0x1000;
constexpr uint32_t kActiveBankAt = 1;
constexpr uint32_t kVersionAt = 4;
constexpr uint32_t kBankFlagAt = 11;
constexpr uint8_t kBankBActive = 0x01;
constexpr uint32_t kETrackAt = 84;
constexpr uint32_t kBaseChecksumAt = 126;
constexpr uint32_t kMacChecksumAt = 4094;
constexpr uint32_t kThirdChecksumAt = 4;
constexpr uint32_t kMacRecordsAt = 8;
constexpr uint32_t kMacRecords = 9;
constexpr uint32_t kExtraRecordsAt = 92;
constexpr uint32_t kExtraRecords = 4;
constexpr uint32_t kRecordBytes = 8;
constexpr uint16_t kChecksumBase = 0x4546;

// Module numbers.
constexpr uint32_t kBase = 23, kMac = 24, kThird = 25, kBankB = 26, kBankA = 27;
}  // namespace sornimage

enum class SornImageDamage {
    None,
    SizeZero,       // the damaged module's size byte is 0
    SizeFF,         // the damaged module's size byte is 0xFF
    EmptyPointer,   // the damaged module's pointer is 0
    PastImage,      // the damaged module starts inside the image and ends past it
    BadChecksum,    // the damaged module's stored checksum (module 23 for the banks) is off by one
};

struct SornImageOptions {
    // The image's length; 0: just past the last module.
    uint32_t ImageBytes = 0;
    // Sizes in 4 KiB units and offsets.
    uint8_t MacUnits = 1, ThirdUnits = 1, BankAUnits = 1, BankBUnits = 1;
    uint32_t MacAt = 0x1000, ThirdAt = 0x2000, BankAAt = 0x3000, BankBAt = 0x4000;
    uint32_t Version = 0x02010300;  // bytes 4-7, little-endian: 00 03 01 02 reads "01.02.3"
    uint32_t ETrack = 0x80000D15;
    bool BankBActive = false;
    uint8_t BankFlagOtherBits = 0;  // bits 1-7 of byte 11
    // MAC address of PEP number n: MacBase + n (48 bits, byte 0 first).
    uint64_t MacBase = 0x7A4E51AA0000ULL;
    uint8_t Seed = 0x5A;
    SornImageDamage Damage = SornImageDamage::None;
    uint32_t DamageModule = sornimage::kMac;
};

std::vector<uint8_t> SornBuildNvmImage(const SornImageOptions& options);

// The image's big-endian pointer and size (bytes) of a module by the image's own base module (23:
// offset 0, 4096 bytes); 0 for an unknown module.
uint32_t SornImageModuleOffset(const std::vector<uint8_t>& image, uint32_t module);
uint32_t SornImageModuleSize(const std::vector<uint8_t>& image, uint32_t module);
// The checksum word the rule gives for module 23, 24 or 25 of the image (module 23 with the bank the
// image's flag names); 0 when the module does not lie inside the image.
uint16_t SornImageChecksum(const std::vector<uint8_t>& image, uint32_t module);
// Stores the rule's checksums of modules 24, 25 and 23 (in that order) where they lie inside the image.
void SornRefreshImageChecksums(std::vector<uint8_t>& image);
// The 8-byte MAC record of an address (48 bits, byte 0 first).
void SornPutMacRecord(uint8_t* record, uint64_t mac);

// The chip's flash contents when no store holds them, built on first use: with the PF line's key
// nvm=image (the default) a good image with bank A active over the whole flash, the MAC record of
// PEP number n holding the line's MAC address plus n; nvm=blank leaves the flash erased. A DataFlash
// part with 528-byte pages starts erased.
void SornSpiDefaultImage(EmuSornSpi& spi, const EmuFunctionDesc& desc, uint64_t mac);

}  // namespace emu
