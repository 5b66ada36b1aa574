// The 40G adapter's NVM image: the shadow RAM in the valid one of the flash's two first banks with its software
// checksum, the feature-configuration list and the link-mode metadata.
//
// The built image is the image builder's (brakimage.h: bank 0 valid, modules, MAC tables, protected
// blocks, immediate fields) with these shadow-RAM words (word offsets):
//   0x15 0xFAFA, 0x16 the part-number block (0x0900: size 6, then "K12345-001")
//   0x17 0x0800 (OEM version at 0x0883/0x0884), 0x18 NVM version 0x6001, 0x29 map version 0x1005,
//   0x2B NVM structure version 0x3010, 0x2D/0x2E eTrack 0x80001234,
//   0x2F VPD area 0x0100, 0x3E alternate auto-load area 0x0300 (512 words each, not summed),
//   0x3F checksum: 0xBABA minus the 16-bit sum of every other shadow-RAM word outside the two areas
//   0x49 feature-configuration list 0x0600: its first word counts the WORDS of the list (2: one
//        entry of two words), then the entry 0xFFF1 and the current link mode
//   0x4D metadata 0x8020 (4 KiB sector 0x20: word 0x10000, past the shadow RAM)
//   0x4E immediate fields 0x0700
// Metadata M: M+1 super-feature offset 0x10, M+2 immediate-fields offset 0x40, M+4 one feature;
// M+0x10 one super feature: 0xFFF1 with two options at M+0x20; option texts (length word, two
// characters a word, low byte first) at M+0x30 and M+0x40 + ...:
//   0x6403 "1x40G (one port at 40 Gb/s)", 0xF401 "4x10G (four ports at 10 Gb/s)".
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace emu {

struct EmuBrakAdapter;

// The base driver's NVM writes of the shadow RAM (module 0): a write request whose range holds a
// read-only word is refused as a whole (EPERM), the next BusyWrites write requests answer busy
// (EBUSY) without effect. The firmware's 0x0703 shadow-RAM writes (module pointer 0) refuse a range
// holding a read-only word as well (return code 1).
struct EmuBrakNvmState {
    std::set<uint32_t> ReadOnlyWords;
    uint32_t BusyWrites = 0;
    // What happened: shadow-RAM write requests taken, by length (a page of 4,096 bytes, a word of 2).
    uint32_t PageWrites = 0, WordWrites = 0, RefusedWrites = 0;
};

namespace braksr {
constexpr uint32_t kStructureVersion = 0x2B;
constexpr uint32_t kVpdPointer = 0x2F;
constexpr uint32_t kAltPointer = 0x3E;
constexpr uint32_t kChecksum = 0x3F;
constexpr uint32_t kFeatureConfig = 0x49;
constexpr uint32_t kMetadata = 0x4D;
constexpr uint32_t kImmediateFields = 0x4E;
constexpr uint16_t kLinkModeFeature = 0xFFF1;
constexpr uint16_t kLinkMode40G = 0x6403;
constexpr uint16_t kLinkMode10G = 0xF401;
}  // namespace braksr

// Builds the image of a fresh adapter (the flash is sized already): link mode as given.
void BrakBuildImage(EmuBrakAdapter& adapter, uint16_t link_mode);
// The checksum word 0x3F should hold for the shadow RAM as it is.
uint16_t BrakShadowChecksum(const EmuBrakAdapter& adapter);
// The flash byte offset of a module pointer (0: the flash itself); false for a pointer word that
// names nothing.
bool BrakModuleBase(const EmuBrakAdapter& adapter, uint32_t pointer, uint32_t* base);
// The word index of the feature entry with that id in the feature-configuration list (its value
// lies one word above), or 0 when there is none.
uint32_t BrakFindFeature(const EmuBrakAdapter& adapter, uint16_t id);

}  // namespace emu
