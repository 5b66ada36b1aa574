#include "devices/brak/brakimage.h"

#include <algorithm>

namespace emu {

namespace {

uint64_t BrakImageWordAt(uint32_t bank, uint32_t word) { return uint64_t{bank} * brakimage::kBankBytes + 2ull * word; }

}  // namespace

void BrakImage::SetBank(uint32_t bank, bool valid, uint16_t control) {
    const uint16_t word =
        valid ? static_cast<uint16_t>((control & ~brakimage::kControlValidMask) | brakimage::kControlValid) : 0xFFFF;
    SetWord(bank, 0, word);
}

void BrakImage::SetWord(uint32_t bank, uint32_t word, uint16_t value) {
    const uint64_t at = BrakImageWordAt(bank, word);
    if (at + 2 > Bytes.size()) return;
    Bytes[at] = static_cast<uint8_t>(value);
    Bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t BrakImage::Word(uint32_t bank, uint32_t word) const {
    const uint64_t at = BrakImageWordAt(bank, word);
    if (at + 2 > Bytes.size()) return 0xFFFF;
    return static_cast<uint16_t>(Bytes[at] | Bytes[at + 1] << 8);
}

void BrakImage::SetModule(uint32_t bank, uint32_t pointer_word, uint32_t offset) {
    SetWord(bank, pointer_word,
            static_cast<uint16_t>(brakimage::kPointerInSectors | (offset / brakimage::kSectorBytes)));
}

void BrakImage::SetSize(uint32_t bank, uint32_t size_word, uint32_t bytes) {
    SetWord(bank, size_word, static_cast<uint16_t>(bytes / brakimage::kSectorBytes));
}

void BrakImage::Fill(uint32_t offset, uint32_t length, uint8_t value) {
    if (offset >= Bytes.size()) return;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{offset} + length, Bytes.size()));
    std::fill(Bytes.begin() + offset, Bytes.begin() + end, value);
}

}  // namespace emu
