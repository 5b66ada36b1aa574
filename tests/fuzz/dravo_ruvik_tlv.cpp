// The newest 10G generation's combo-image module lookups and TLV walks over input bytes: the valid
// bank, the size and pointer words of that bank and the module they give, the preserved-fields
// area read from a shadow-RAM bank and searched, and the MAC address entries found in it. Nothing is read past the image or the area (each
// lies in an allocation of exactly its size, which the sanitizers watch); a module handed out lies
// inside the image, a value found lies inside the area, and every call ends with one of its statuses.
//
// Input: the module (byte, modulo 32; also the MAC address index), the TLV type (16 bits; modulo 11
// also the MAC address type), the image length (24 bits: 0 to
// 0xFFFFFF, taken modulo 0x140000), then the first bytes of shadow-RAM bank 0 (at most 2,048) and of
// bank 1 (at most 2,048); every other image byte is 0.
#include <algorithm>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_i_ruvik_nvm.h"
#include "../../adapters/module3/dravo_ruvik_flash.h"
#include "../../adapters/module3/dravo_ruvik_mac.h"
#include "../../adapters/module3/dravo_ruvik_pfa.h"
#include "fuzz/devicerun.h"
#include "kopadapter.h"
#include "kopmemory.h"

int FuzzTarget_dravo_ruvik_tlv(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRuvikTlvFuzzSlot = KOP_MAX_ADAPTERS - 1;
constexpr uint32_t kRuvikTlvFuzzLengths = 0x140000;
constexpr uint32_t kRuvikTlvFuzzBankBytes = 2048;

bool RuvikTlvFuzzKnown(uint32_t status) {
    for (uint32_t known : {KOP_SUCCESS, KOP_INVALID_PARAMETER, KOP_FLASH_IMAGE_BAD, KOP_FLASH_INDEX_BAD_OUT_RANGE,
                           KOP_EEPROM_IMAGE_BAD, KOP_EEPROM_INDEX_BAD_OUT_RANGE, KOP_NOT_ENOUGH_SPACE,
                           KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE}) {
        if (status == known) return true;
    }
    return false;
}

// The TLV searches, the area reads and the MAC address entry of `mac_index` over `words` words of a
// bank held in an allocation of its size.
void RuvikTlvFuzzArea(KOP_ADAPTER_HANDLE handle, uint16_t type, uint32_t mac_index, const uint8_t* bank,
                      uint32_t words) {
    auto* area = static_cast<uint16_t*>(KOP_ALLOCATE(words == 0 ? 2 : 2 * words));
    for (uint32_t i = 0; i < words; ++i) area[i] = static_cast<uint16_t>(bank[2 * i] | bank[2 * i + 1] << 8);

    const auto count = static_cast<uint16_t>(words);
    uint16_t index = 0;
    uint32_t status = _KopRuvikFindPfaSubmoduleOffsetInBuffer(handle, type, area, count, &index);
    FUZZ_CHECK(RuvikTlvFuzzKnown(status));
    if (status == KOP_SUCCESS) FUZZ_CHECK(index >= 3 && uint32_t{index} + area[index - 1] <= count);
    uint16_t* value = nullptr;
    uint16_t length = 0;
    status = _KopRuvikFindPfaSubmoduleInBuffer(handle, type, area, count, &value, &length);
    FUZZ_CHECK(RuvikTlvFuzzKnown(status));
    if (status == KOP_SUCCESS) FUZZ_CHECK(value >= area && value - area + length <= count);

    uint32_t first = 0;
    uint32_t second = 0;
    status = _KopRuvikGetMacAddressOffset(handle, type % 11u, mac_index, &first, &second, area, words);
    FUZZ_CHECK(RuvikTlvFuzzKnown(status));
    if (status == KOP_SUCCESS) FUZZ_CHECK(second == first + 2 && second < words);

    uint16_t pfa_length = 0;
    status = _KopRuvikGetPfa(handle, area, words, &pfa_length, nullptr);
    FUZZ_CHECK(RuvikTlvFuzzKnown(status));
    if (status == KOP_SUCCESS) {
        FUZZ_CHECK(pfa_length != 0 && pfa_length != 0xFFFF);
        auto* pfa = static_cast<uint16_t*>(KOP_ALLOCATE(2u * pfa_length));
        uint16_t room = pfa_length;
        status = _KopRuvikGetPfa(handle, area, words, &room, pfa);
        FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_EEPROM_INDEX_BAD_OUT_RANGE);
        KOP_FREE(pfa);
        uint32_t tlvs = 0;
        status = _KopRuvikGetTlvsFromPfa(handle, area, words, &tlvs, nullptr);
        FUZZ_CHECK(RuvikTlvFuzzKnown(status));
        if (status == KOP_SUCCESS) {
            FUZZ_CHECK(tlvs <= pfa_length / 2u);
            uint32_t types[4] = {};
            uint32_t room_types = 4;
            status = _KopRuvikGetTlvsFromPfa(handle, area, words, &room_types, types);
            FUZZ_CHECK(room_types == tlvs && status == (tlvs > 4 ? KOP_NOT_ENOUGH_SPACE : KOP_SUCCESS));
        }
    }
    KOP_FREE(area);
}

}  // namespace

int FuzzTarget_dravo_ruvik_tlv(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, 6 + 2 * kRuvikTlvFuzzBankBytes);
    const uint32_t module = input.Byte() % 32;
    const uint16_t type = input.Word();
    uint32_t length = input.Byte();
    length |= uint32_t{input.Byte()} << 8 | uint32_t{input.Byte()} << 16;
    length %= kRuvikTlvFuzzLengths;

    auto* handle = static_cast<KOP_ADAPTER_STRUCTURE*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_STRUCTURE)));
    handle->Signature = _KopMakeAdapterHandleSignature(handle);
    handle->MacType = KOP_DRAVO_FAMILY_RUVIK;
    handle->Functions.IsFlashModuleSupported = _KopRuvikIsFlashModuleSupported;
    handle->Functions.GetFlashModuleSizeFromBuffer = _KopRuvikGetFlashModuleSizeFromBuffer;
    handle->Functions.GetModuleFromComboImage = _KopRuvikGetModuleFromComboImage;
    KOP_ADAPTER_HANDLE saved = Global_KopAdapters[kRuvikTlvFuzzSlot];
    Global_KopAdapters[kRuvikTlvFuzzSlot] = handle;

    // An allocation of exactly the image, so that a read past it is seen.
    auto* image = static_cast<uint8_t*>(KOP_ALLOCATE(length == 0 ? 1 : length));
    for (uint32_t bank : {KOP_RUVIK_SR_BANK_0, KOP_RUVIK_SR_BANK_1}) {
        for (uint32_t i = 0; i < kRuvikTlvFuzzBankBytes && input.More(); ++i) {
            const uint8_t byte = input.Byte();
            if (bank + i < length) image[bank + i] = byte;
        }
    }

    uint8_t* found = nullptr;
    uint32_t found_size = 0;
    uint32_t status = KopGetModuleFromComboImage(handle, module, image, length, &found, &found_size);
    FUZZ_CHECK(RuvikTlvFuzzKnown(status));
    if (status == KOP_SUCCESS) {
        FUZZ_CHECK(found >= image && found <= image + length);
        FUZZ_CHECK(uint64_t(found - image) + found_size <= length);
    }
    uint32_t module_size = 0;
    FUZZ_CHECK(RuvikTlvFuzzKnown(KopGetFlashModuleSizeFromBuffer(handle, module, image, length, &module_size)));
    uint32_t offset = 0;
    FUZZ_CHECK(RuvikTlvFuzzKnown(_KopRuvikGetFlashModuleOffsetFromImage(handle, image, length, module, &offset)));

    // The valid bank's first words (or bank 0's when none is valid) as a shadow RAM held in memory.
    uint32_t bank = 0;
    if (_KopRuvikGetShadowRamValidBankOffsetFromImage(handle, image, length, &bank) != KOP_SUCCESS) bank = 0;
    const uint32_t bank_bytes = bank < length ? std::min(length - bank, 2 * kRuvikTlvFuzzBankBytes) : 0;
    RuvikTlvFuzzArea(handle, type, module, image + bank, bank_bytes / 2);

    KOP_FREE(image);
    Global_KopAdapters[kRuvikTlvFuzzSlot] = saved;
    KOP_FREE(handle);
    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_tlv)
