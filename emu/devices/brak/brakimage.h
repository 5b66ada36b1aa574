// An NVM image of the 40G family held in memory, as update tools hand it over (a combo image): the
// flash contents from offset 0, starting with two 64 KiB shadow-RAM banks at 0 and 0x10000. A bank
// is valid when the low byte of its first word (the NVM control word) has bits 6-7 = 01.
//
// Control word bits: 12 flat layout, 5 the second copy of module 14 is the active one. A module
// pointer word with bit 15 set counts in 4 KiB units (value AND 0x7FFF, shifted left by 12),
// otherwise in words from the image's start; 0x7FFF and 0xFFFF name no module. Size words count in
// 4 KiB units.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

namespace brakimage {
constexpr uint32_t kBankBytes = 0x10000;
constexpr uint16_t kControlValid = 0x0040;
constexpr uint16_t kControlValidMask = 0x00C0;
constexpr uint16_t kControlSecondModule14 = 0x0020;
constexpr uint16_t kControlFlat = 0x1000;
constexpr uint16_t kPointerInSectors = 0x8000;
constexpr uint32_t kSectorBytes = 0x1000;
}  // namespace brakimage

class BrakImage {
public:
    // An erased image (every byte 0xFF) of that many bytes: no bank is valid yet.
    explicit BrakImage(uint32_t size) : Bytes(size, 0xFF) {}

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

    std::vector<uint8_t> Bytes;
};

}  // namespace emu
