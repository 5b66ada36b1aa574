// The manageability CRC walks of the olvan, nerit, Tovik and Sarvo-family NVM over words from the
// input: the firmware module named by word 15, the sub-module pointers and lengths, Tovik's combo
// images with their banks and the indirect sub-module whose pointer may lie in the flash, and the
// Sarvo family's sub-module table. The EEPROM and the flash hold the same words; nothing may be read
// past them or past an image (the sanitizers watch), and every walk ends with one of its statuses.
//
// Input: the generation (byte: olvan, nerit, Tovik, Sarvo, SarvoEM_x by value modulo 5), flags
// (byte: bit 0 an image is given, bit 1 update), the EEPROM size in words (16 bits), then the words
// (little-endian); at most 4,096 words.
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_mng_crc.h"
#include "fuzz/devicerun.h"
#include "kopadapter.h"
#include "kopmemory.h"

int FuzzTarget_dravo_mng_crc(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoMngCrcFuzzMaxInput = 4 + 2 * 4096;
constexpr size_t kDravoMngCrcFuzzSlot = KOP_MAX_ADAPTERS - 1;

struct DravoMngCrcFuzzState {
    std::vector<uint16_t> Words;
    uint32_t EepromWords = 0;
};
DravoMngCrcFuzzState* g_mng_crc = nullptr;

uint32_t DravoMngCrcFuzzSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    *size = g_mng_crc->EepromWords;
    return KOP_SUCCESS;
}
uint32_t DravoMngCrcFuzzRead(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t* value) {
    if (word >= g_mng_crc->EepromWords || word >= g_mng_crc->Words.size()) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    *value = g_mng_crc->Words[word];
    return KOP_SUCCESS;
}
uint32_t DravoMngCrcFuzzWrite(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t value) {
    if (word >= g_mng_crc->EepromWords || word >= g_mng_crc->Words.size()) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    g_mng_crc->Words[word] = value;
    return KOP_SUCCESS;
}
uint32_t DravoMngCrcFuzzFlashSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    *size = static_cast<uint32_t>(2 * g_mng_crc->Words.size());
    return KOP_SUCCESS;
}
uint32_t DravoMngCrcFuzzReadFlash16(KOP_ADAPTER_HANDLE, uint32_t offset, uint16_t* value) {
    if (offset / 2 >= g_mng_crc->Words.size()) return KOP_FLASH_IMAGE_BAD;
    *value = g_mng_crc->Words[offset / 2];
    return KOP_SUCCESS;
}

bool DravoMngCrcFuzzKnown(uint32_t status) {
    for (uint32_t known : {KOP_SUCCESS, KOP_INVALID_PARAMETER, KOP_EEPROM_IMAGE_BAD, KOP_FLASH_IMAGE_BAD,
                           KOP_EEPROM_INDEX_BAD_OUT_RANGE, KOP_EEPROM_WRITE_FAILURE,
                           KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, KOP_FAILED_CALCULATE_MANAGEABILITY_CRC,
                           KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM, KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM}) {
        if (status == known) return true;
    }
    return false;
}

}  // namespace

int FuzzTarget_dravo_mng_crc(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kDravoMngCrcFuzzMaxInput);
    static constexpr KOP_MAC_TYPE kFamilies[] = {KOP_DRAVO_FAMILY_OLVAN, KOP_DRAVO_FAMILY_NERIT,
                                                 KOP_DRAVO_FAMILY_TOVIK, KOP_DRAVO_FAMILY_SARVO,
                                                 KOP_DRAVO_FAMILY_SARVOEM_X};
    const KOP_MAC_TYPE family = kFamilies[input.Byte() % 5];
    const uint8_t flags = input.Byte();
    DravoMngCrcFuzzState state;
    state.EepromWords = input.Word();
    while (input.More()) state.Words.push_back(input.Word());
    g_mng_crc = &state;

    auto* handle = static_cast<KOP_ADAPTER_STRUCTURE*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_STRUCTURE)));
    handle->Signature = _KopMakeAdapterHandleSignature(handle);
    handle->MacType = family;
    handle->Functions.GetEepromSize = DravoMngCrcFuzzSize;
    handle->Functions.ReadEeprom16 = DravoMngCrcFuzzRead;
    handle->Functions.WriteEeprom16 = DravoMngCrcFuzzWrite;
    handle->Functions.GetFlashSize = DravoMngCrcFuzzFlashSize;
    handle->Functions.ReadFlash16 = DravoMngCrcFuzzReadFlash16;
    KOP_ADAPTER_HANDLE saved = Global_KopAdapters[kDravoMngCrcFuzzSlot];
    Global_KopAdapters[kDravoMngCrcFuzzSlot] = handle;

    // An image of exactly its words, so that a read past it is seen.
    const bool with_image = (flags & 1) != 0;
    std::vector<uint16_t> image = state.Words;
    uint16_t* words = with_image && !image.empty() ? image.data() : nullptr;
    const auto count = static_cast<uint32_t>(image.size());
    const uint8_t update = (flags & 2) != 0 ? 1 : 0;
    const uint32_t status = _KopDravoEvaluateEepromManageabilityCrcs(handle, words, count, update);
    FUZZ_CHECK(DravoMngCrcFuzzKnown(status));

    Global_KopAdapters[kDravoMngCrcFuzzSlot] = saved;
    KOP_FREE(handle);
    g_mng_crc = nullptr;
    return 0;
}

TARN_FUZZ_TARGET(dravo_mng_crc)
