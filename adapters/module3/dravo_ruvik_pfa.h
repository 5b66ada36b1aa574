// Adapter module 3: the newest 10G generation's (Ruvik) preserved-fields area (PFA) and factory-settings
// area: their type-length-value records (TLVs) on the adapter or in a shadow-RAM bank held in memory,
// and the PFA checksum of an update image.
//
// An area starts with its length word L (the words of the area, the length word included); the TLVs
// follow, each a type word, a length word N and N value words.
#pragma once

#include <cstdint>

#include "kop.h"

// Shadow-RAM words of the areas.
constexpr uint32_t KOP_RUVIK_SR_PFA_POINTER = 0x40;
constexpr uint32_t KOP_RUVIK_SR_FACTORY_POINTER = 0x61;
constexpr uint32_t KOP_RUVIK_SR_FACTORY_SECTORS = 0x62;  // bits 11:0: the area's size in 4 KB sectors

// TLV types.
constexpr uint16_t KOP_RUVIK_TLV_PFA_CHECKSUM = 0x3F;
constexpr uint16_t KOP_RUVIK_TLV_MAC_TABLE = 0x10F;
constexpr uint16_t KOP_RUVIK_TLV_MIN_SREV = 0x130;
constexpr uint16_t KOP_RUVIK_TLV_SERIAL_MAC = 0x133;
constexpr uint16_t KOP_RUVIK_TLV_NETLIST_MIN_SREV = 0x146;

// The PFA's checksum: the PFA's words (the checksum word aside) and the checksum sum to this.
constexpr uint16_t KOP_RUVIK_PFA_CHECKSUM_BASE = 0xBABA;

// A buffer of words from KopAllocateMemory (null when none is available), freed by the destructor.
class KopRuvikWords {
public:
    explicit KopRuvikWords(uint32_t count)
        : words_(static_cast<uint16_t*>(KopAllocateMemory(count * sizeof(uint16_t), __FILE__, __LINE__))) {}
    ~KopRuvikWords() { KopFreeMemory(words_, __FILE__, __LINE__); }
    KopRuvikWords(const KopRuvikWords&) = delete;
    KopRuvikWords& operator=(const KopRuvikWords&) = delete;
    uint16_t* get() const { return words_; }

private:
    uint16_t* words_;
};

// Walks the TLVs of `words` words of an area (index 0 its length word) and calls `visit` with each
// TLV's type index; the walk goes on while `visit` answers true and the next TLV's length word lies
// inside the buffer. Every word read lies inside the buffer.
template <class Visit>
void _KopRuvikWalkTlvs(const uint16_t* buffer, uint32_t words, Visit visit) {
    if (buffer == nullptr || words <= 2) return;
    for (uint64_t i = 1;;) {
        const uint64_t length = buffer[i + 1];
        if (!visit(static_cast<uint32_t>(i))) return;
        if (i + length + 3 >= words) return;
        i += length + 2;
    }
}

// The PFA's length into `length`, and with `buffer` its L words. Without an image the words come from
// the adapter. With a buffer, `length` on entry is the buffer's room in words: a longer PFA stores its
// length and gives 0xC86A0002 without copying.
uint32_t _KopRuvikGetPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t* length,
                         uint16_t* buffer);
// The word offset (in the shadow RAM or the image) of the value of the first TLV of `type`.
uint32_t _KopRuvikGetTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                               uint32_t* offset);
uint32_t _KopRuvikGetTlvSize(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                             uint16_t* size);
// The number of TLVs of the PFA, and with `types` their types. With `types`, `count` on entry is the
// array's room: more TLVs than that store the first ones, the whole count and give 0xC86A0002.
uint32_t _KopRuvikGetTlvsFromPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t* count,
                                 uint32_t* types);
uint32_t _KopRuvikFindPfaSubmoduleInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                           uint16_t words, uint16_t** value, uint16_t* length);
uint32_t _KopRuvikFindPfaSubmoduleOffsetInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                                 uint16_t words, uint16_t* index);
// The shadow-RAM word offset of the value of the first TLV of `type` in the factory-settings area.
uint32_t _KopRuvikGetFactorySettingsTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* offset);
// Recomputes the PFA checksum (TLV 0x3F) inside the valid shadow-RAM bank of a combo image.
uint32_t _KopRuvikUpdateChecksumInBuffer(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
