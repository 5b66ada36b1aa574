// Adapter module 3: the newest 10G generation's MAC addresses in the preserved-fields area, in the
// alternate RAM and in update images.
#include "dravo_ruvik_mac.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_fwlog.h"
#include "dravo_ruvik_nvm.h"
#include "dravo_ruvik_pfa.h"
#include "dravo_ruvik_spi.h"
#include "kop.h"

namespace {

constexpr uint32_t kMacLog = KOP_DEBUG_FLASH;
constexpr uint32_t kMacCheckLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM | KOP_DEBUG_FLASH;
constexpr uint32_t kAltRamLog = KOP_DEBUG_EEPROM;
constexpr uint32_t kAltRamFailure = KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_EEPROM;

// An address fills three words, so the fourth word of each entry is neither read nor written here.
// Entry 2 starts 2 * 4 = 8 words into the value.
constexpr uint32_t kMacTableStride = 4;    // value words per table entry
constexpr uint32_t kAltRamPortStride = 64;  // alternate-RAM dwords per PCI function
// Tested in the second dword, whose low 16 bits carry the last two address bytes, so the flag and
// the address do not overlap.
constexpr uint32_t kAltRamMacValid = 0x80000000;
constexpr uint32_t kLastMacType = 9;

// Table and Serial are the two places the NVM lookup can resolve. The other three values exist to
// pick the right refusal: AltRam and Unsupported mean a known type without an NVM entry, Invalid a
// type number out of range.
enum class MacPlace { Table, Serial, AltRam, Unsupported, Invalid };

// Types up to 9 that have no case of their own are Unsupported, higher ones Invalid: type 12 gives
// Invalid. A new type above 9 needs kLastMacType raised as well, or a caller sees a bad parameter
// instead of an unsupported feature.
MacPlace MacPlaceOf(uint32_t type) {
    switch (type) {
        case 0:
        case 3:
        case KOP_RUVIK_MAC_TYPE_PORT: return MacPlace::Table;
        case KOP_RUVIK_MAC_TYPE_SERIAL: return MacPlace::Serial;
        case KOP_RUVIK_MAC_TYPE_ALT_RAM: return MacPlace::AltRam;
        default: return type > kLastMacType ? MacPlace::Invalid : MacPlace::Unsupported;
    }
}

// 0, 0x7FFF and 0xFFFF all count as unset. The lookup relies on this before it uses the pointer as
// a word index.
bool MacPointerSet(uint16_t pointer) { return pointer != 0 && pointer != 0x7FFF && pointer != 0xFFFF; }

// The six bytes as the NVM keeps them in three words.
void MacBytesToWords(uint32_t type, const uint8_t* address, uint16_t* words) {
    // The serial address is stored back to front, the others in order. For 00:11:22:33:44:55 the
    // serial words are 0x4455, 0x2233, 0x0011, the others 0x1100, 0x3322, 0x5544.
    for (uint32_t i = 0; i < 3; ++i) {
        words[i] = type == KOP_RUVIK_MAC_TYPE_SERIAL
                       ? static_cast<uint16_t>(address[5 - 2 * i] | address[4 - 2 * i] << 8)
                       : static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8);
    }
}

// Exact inverse of MacBytesToWords for the same type. Change both together, or an address written
// by one no longer reads back through the other.
void MacWordsToBytes(uint32_t type, const uint16_t* words, uint8_t* address) {
    for (uint32_t i = 0; i < 3; ++i) {
        const auto low = static_cast<uint8_t>(words[i]);
        const auto high = static_cast<uint8_t>(words[i] >> 8);
        if (type == KOP_RUVIK_MAC_TYPE_SERIAL) {
            address[5 - 2 * i] = low;
            address[4 - 2 * i] = high;
        } else {
            address[2 * i] = low;
            address[2 * i + 1] = high;
        }
    }
}

// One shadow-RAM word from the image (0xC86A200A outside it) or by the NVM word read rule.
uint32_t MacSourceWord(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words, uint32_t index,
                       uint16_t* value) {
    // A null image selects the device, and image_words is then ignored. The handle matters only on
    // this path.
    if (image == nullptr) return _KopRuvikReadNvmWord(handle, index, value);
    if (index >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    *value = image[index];
    return KOP_SUCCESS;
}

// The PFA's L words from shadow-RAM word P through the firmware: the tools path, then read ownership
// unless held.
uint32_t ReadPfaThroughFirmware(KOP_ADAPTER_HANDLE handle, uint32_t pointer, uint32_t length, uint16_t* words) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopRuvikNvmBracket bracket(handle);
    const uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) return status;
    // Firmware reads count bytes while the PFA counts words. The length is at most 0xFFFF, so
    // doubling it cannot overflow.
    uint32_t bytes = 2 * length;
    auto* data = reinterpret_cast<uint8_t*>(words);
    if (dravo_read_flat_nvm(&state->hw, 2 * pointer, &bytes, data, true) != DRAVO_SUCCESS) {
        return KOP_FLASH_READ_FAILED;
    }
    // The bytes were read into the word buffer itself. Each word is built from its own two bytes
    // before it is overwritten, low byte first, so bytes 34 12 become 0x1234 whatever the host's
    // byte order, and later words are not disturbed.
    for (uint32_t i = 0; i < length; ++i) words[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return KOP_SUCCESS;
}

// The PFA's words into `words` (L of them).
uint32_t MacReadPfaWords(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words, uint32_t pointer,
                      uint32_t length, uint16_t* words) {
    if (image != nullptr) {
        // The whole area must lie inside the image.
        if (uint64_t{pointer} + length > image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        // The bounds test above adds in 64 bits, so a large pointer cannot wrap past it. Pointer
        // and length are in words, hence the doubling for the copy.
        std::memcpy(words, image + pointer, 2u * length);
        return KOP_SUCCESS;
    }
    // In blank mode the area is fetched one word at a time by the word read rule and the firmware
    // read is not used. A failure midway leaves the buffer partly filled, so callers must drop it
    // on any error.
    if (KopGetFlashProgrammingMode(handle) == KOP_RUVIK_FLASH_MODE_BLANK) {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t status = _KopRuvikReadNvmWord(handle, pointer + i, &words[i]);
            if (status != KOP_SUCCESS) return status;
        }
        return KOP_SUCCESS;
    }
    return ReadPfaThroughFirmware(handle, pointer, length, words);
}

// Finds the entry of `index` in the TLV of `tlv` of the PFA at `pointer`.
uint32_t FindMacEntry(KOP_ADAPTER_HANDLE handle, uint16_t tlv, uint32_t index, const uint16_t* image,
                      uint32_t image_words, uint16_t pointer, uint16_t length, uint32_t* first) {
    // Sized by the PFA's own length word, which the caller has already checked against 0 and
    // 0xFFFF.
    KopRuvikWords pfa(length);
    if (pfa.get() == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The copy starts at the PFA's first word, the length itself, so a buffer index plus the PFA
    // pointer is a shadow-RAM word index. The final sum below depends on that.
    uint32_t status = MacReadPfaWords(handle, image, image_words, pointer, length, pfa.get());
    if (status != KOP_SUCCESS) return status;
    uint16_t value = 0;
    if (_KopRuvikFindPfaSubmoduleOffsetInBuffer(handle, tlv, pfa.get(), length, &value) != KOP_SUCCESS) {
        KopDebugPrint(kMacLog, "PFA has no submodule 0x%X.", tlv);
        return KOP_EEPROM_IMAGE_BAD;
    }
    // The TLV's length word precedes its value.
    if (pfa.get()[value - 1] < kMacTableStride * index + kMacTableStride) {
        // The whole four-word entry must fit: index 1 needs 4 * 1 + 4 = 8 words, so a value of 7
        // words is refused even though the three address words would fit.
        KopDebugPrint(kMacLog, "%s Offset not inside submodule.", "_KopRuvikGetMacAddressOffset");
        return KOP_EEPROM_IMAGE_BAD;
    }
    *first = uint32_t{pointer} + value + kMacTableStride * index;
    // With the PFA at word 0x1000, the value at buffer index 0x20 and index 1, the result is
    // 0x1000 + 0x20 + 4 = 0x1024.
    return KOP_SUCCESS;
}

// The port's PCI function number.
uint32_t MacPortFunction(KOP_ADAPTER_HANDLE handle) { return _KopDravoGetFamilyState(handle)->hw.bus.func; }

}  // namespace

// Follows the chain from the PFA pointer word to the PFA, then to the type's TLV and the entry in
// it, either on the device (null image) or wholly inside the image. Results are shadow-RAM word
// offsets, not bytes, and are stored only on success. The handle must be valid even when an image
// is given.
uint32_t _KopRuvikGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint32_t* first,
                                      uint32_t* second, const uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s Type %X Index %X.", __func__, type, index);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (first == nullptr) return KOP_INVALID_PARAMETER;
    const MacPlace place = MacPlaceOf(type);
    if (place == MacPlace::Invalid) {
        KopDebugPrint(kMacCheckLog, "ERROR: Invalid MAC address type");
        return KOP_INVALID_PARAMETER;
    }
    // The alternate RAM's address has no place in the NVM.
    if (place != MacPlace::Table && place != MacPlace::Serial) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    // The serial address is a single one, so it accepts index 0 alone; table types are limited by
    // the table's size.
    if ((place == MacPlace::Table && index >= KOP_RUVIK_MAC_TABLE_ENTRIES) ||
        (place == MacPlace::Serial && index != 0)) {
        KopDebugPrint(kMacCheckLog, "ERROR: Invalid MAC address index");
        return KOP_INVALID_PARAMETER;
    }
    uint16_t pointer = 0;
    uint16_t length = 0;
    // An image too short to contain the pointer word is refused before anything is read from it.
    uint32_t status = image != nullptr && image_words <= KOP_RUVIK_SR_PFA_POINTER
                          ? KOP_EEPROM_INDEX_BAD_OUT_RANGE
                          : MacSourceWord(handle, image, image_words, KOP_RUVIK_SR_PFA_POINTER, &pointer);
    // The PFA's first word is its length. An unset pointer skips this read and leaves the status
    // at success, so that it is reported below as a bad image rather than as a failed read.
    if (status == KOP_SUCCESS && MacPointerSet(pointer)) status = MacSourceWord(handle, image, image_words, pointer, &length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kMacLog, "Can't read PFA offset from device.");
        return status;
    }
    if (!MacPointerSet(pointer)) {
        KopDebugPrint(kMacLog, "ERROR: PFA pointer is not set");
        return KOP_EEPROM_IMAGE_BAD;
    }
    // Either value would make a meaningless buffer size, so it is stopped before the allocation.
    if (length == 0 || length == 0xFFFF) return KOP_EEPROM_IMAGE_BAD;
    const uint16_t tlv = place == MacPlace::Table ? KOP_RUVIK_TLV_MAC_TABLE : KOP_RUVIK_TLV_SERIAL_MAC;
    status = FindMacEntry(handle, tlv, index, image, image_words, pointer, length, first);
    // The second offset is that of the address's third and last word. Callers that need only the
    // start pass null.
    if (status == KOP_SUCCESS && second != nullptr) *second = *first + 2;
    return status;
}

// Reads the calling port's slot, chosen by its PCI function. The output bytes are filled whether
// or not the valid bit is set, so the caller has to look at the status to tell the two cases
// apart; on a failed read they are left alone.
uint32_t _KopRuvikReadAltRamMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || address == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    if (KopGetAltRamSize(handle, &size) != KOP_SUCCESS) {
        KopDebugPrint(kAltRamLog, "Failed to get AltRam size");
        return KOP_ALTRAM_READ_FAILED;
    }
    // Function 2 has its slot at dword 2 * 64 = 128: the low dword there and the high one at 129.
    const uint32_t at = kAltRamPortStride * state->hw.bus.func;
    if (at >= size) {
        KopDebugPrint(kAltRamLog, "_KopRuvikReadAltRamMacAddress: address: %x is beyond AltRAM size", at);
        return KOP_ALTRAM_READ_FAILED;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    if (dravo_aci_alternate_read(&state->hw, at, &low, at + 1, &high) != DRAVO_SUCCESS) {
        KopDebugPrint(kAltRamFailure, "_KopRuvikReadAltRamMacAddress: Failed to read alternate MAC address at address: %x",
                      at);
        return KOP_ALTRAM_READ_FAILED;
    }
    // Low byte first: low 0x33221100 and high 0x80005544 give 00:11:22:33:44:55 with the valid bit
    // set.
    for (uint32_t i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
    address[4] = static_cast<uint8_t>(high);
    address[5] = static_cast<uint8_t>(high >> 8);
    return (high & kAltRamMacValid) != 0 ? KOP_SUCCESS : KOP_MAC_ADDRESS_READ_FROM_ALTERNATE;
}

uint32_t _KopRuvikReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    // Opened before the lookup so that the pointer walk and the word reads share one bracket.
    // Outside blank mode the lookup opens a second bracket inside this one, so nested opening has
    // to keep working.
    KopRuvikNvmBracket bracket(handle);
    uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) return status;
    // The alternate RAM is handled before the lookup, which would refuse this type. The index has
    // no effect here.
    if (type == KOP_RUVIK_MAC_TYPE_ALT_RAM) return _KopRuvikReadAltRamMacAddress(handle, address);
    uint32_t first = 0;
    status = _KopRuvikGetMacAddressOffset(handle, type, index, &first, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    uint16_t words[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        status = _KopRuvikReadNvmWord(handle, first + i, &words[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kMacLog, "Failed to read Shadow RAM");
            return status;
        }
    }
    // Converted only after all three words have arrived, so a failed read leaves the caller's
    // buffer unchanged.
    MacWordsToBytes(type, words, address);
    return KOP_SUCCESS;
}

// Writes through the firmware. The alternate-RAM type is refused by the lookup, so unlike the read
// this has no branch for it.
uint32_t _KopRuvikWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikNvmBracket bracket(handle);
    uint32_t status = bracket.Open(1);
    if (status != KOP_SUCCESS) return status;
    uint32_t first = 0;
    status = _KopRuvikGetMacAddressOffset(handle, type, index, &first, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    uint16_t words[3] = {};
    MacBytesToWords(type, address, words);
    uint8_t bytes[KOP_RUVIK_MAC_BYTES] = {};
    // Laid out low byte first regardless of the host. For 00:11:22:33:44:55 a table type sends the
    // bytes in that order, the serial type sends 55 44 33 22 11 00.
    for (uint32_t i = 0; i < 3; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    // The offset is in bytes, hence twice the word offset. Just the six address bytes are sent, so
    // the entry's fourth word keeps its content.
    if (dravo_aci_update_nvm(&state->hw, 0, 2 * first, sizeof bytes, bytes, false, 0) != DRAVO_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Patches the flash sectors directly instead of sending a firmware update, in the same byte order
// as _KopRuvikWriteMacAddressByIndex, so both writers suit the same reader.
uint32_t _KopRuvikSpiWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address,
                                            uint32_t index) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s (MAC Address type: %d)", __func__, type);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Known types without a place end here as a bad parameter. The alternate-RAM type passes this
    // test and is turned away by the lookup as an unsupported feature.
    if (address == nullptr || MacPlaceOf(type) == MacPlace::Unsupported) return KOP_INVALID_PARAMETER;
    uint32_t first = 0;
    uint32_t status = _KopRuvikGetMacAddressOffset(handle, type, index, &first, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kMacLog, "ERROR: Failed to get MAC address offset");
        return status;
    }
    uint32_t bank = 0;
    // The lookup's offset is relative to the shadow RAM, so the position of the valid bank is
    // needed to reach it in flash.
    status = _KopRuvikGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    // The bytes as the NVM keeps them, so that the reader gives back what was written.
    uint16_t words[3] = {};
    MacBytesToWords(type, address, words);
    // The bank offset is in bytes, the entry offset in words: bank 0x2000 and word 0x1024 give
    // 0x2000 + 0x2048 = 0x4048, which lies in sector 4.
    const uint32_t at = bank + 2 * first;
    // Each byte goes into a copy of its 4 KB sector; a copy is written back before the next sector is
    // read and after the last byte.
    uint8_t copy[KOP_RUVIK_SPI_SECTOR];
    // Tells whether the copy holds a sector yet. Without it an address in sector 0 would match the
    // initial sector number and the uninitialised copy would be patched and written.
    bool held = false;
    uint32_t sector = 0;
    for (uint32_t i = 0; i < KOP_RUVIK_MAC_BYTES; ++i) {
        const uint32_t byte_at = at + i;
        // With the address at 0x4FFE, two bytes go into sector 4; the third falls at 0x5000, so
        // sector 4 is written back and sector 5 read. Six bytes touch two sectors at most.
        if (!held || byte_at / KOP_RUVIK_SPI_SECTOR != sector) {
            if (held) {
                status = _KopRuvikSpiWriteFlashSector(handle, sector, copy, KOP_RUVIK_SPI_SECTOR);
                if (status != KOP_SUCCESS) {
                    KopDebugPrint(kMacLog, "ERROR: Failed to replace Flash sector");
                    return status;
                }
            }
            sector = byte_at / KOP_RUVIK_SPI_SECTOR;
            // Set afresh for each read because the call receives it by pointer.
            uint32_t size = KOP_RUVIK_SPI_SECTOR;
            status = _KopRuvikSpiReadFlashSector(handle, sector, copy, &size);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kMacLog, "ERROR: Failed to read Flash sector");
                return status;
            }
            held = true;
        }
        // Even i takes the low byte of a word, odd i the high one: i = 3 is the high byte of
        // words[1].
        copy[byte_at % KOP_RUVIK_SPI_SECTOR] = static_cast<uint8_t>(words[i / 2] >> (8 * (i % 2)));
    }
    // The loop writes a sector only when it moves on to another, so the last one, usually the sole
    // one, is still pending here.
    status = _KopRuvikSpiWriteFlashSector(handle, sector, copy, KOP_RUVIK_SPI_SECTOR);
    if (status != KOP_SUCCESS) KopDebugPrint(kMacLog, "ERROR: Failed to replace Flash sector");
    return status;
}

uint32_t _KopRuvikReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Table types hold one entry per PCI function, so function 1 uses entry 1. Other types get
    // index 0, the one index the serial address accepts.
    const uint32_t index = MacPlaceOf(type) == MacPlace::Table ? MacPortFunction(handle) : 0;
    return KopReadMacAddressByIndex(handle, type, address, index);
}

uint32_t _KopRuvikWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The same entry the read takes: the port's own, for the port address (type 4) too.
    const uint32_t index = MacPlaceOf(type) == MacPlace::Table ? MacPortFunction(handle) : 0;
    return KopWriteMacAddressByIndex(handle, type, address, index);
}

// Carries the adapter's present address over into an update image: the place comes from the
// image's own PFA, the bytes from the device, so the two layouts may differ. The image changes
// only in the last step, after both have succeeded.
uint32_t _KopRuvikWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index,
                                                uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.", __func__);
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t first = 0;
    // An image whose PFA lacks the TLV, or has it too short, fails here with an error; it is not
    // passed over silently.
    uint32_t status = _KopRuvikGetMacAddressOffset(handle, type, index, &first, nullptr, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // An image without a place for the address is left as it is.
    if (first == 0 || first == 0x7FFF || first == 0xFFFF) return KOP_SUCCESS;
    uint8_t address[KOP_RUVIK_MAC_BYTES] = {};
    status = KopReadMacAddressByIndex(handle, type, address, index);
    if (status != KOP_SUCCESS) return status;
    // The image keeps the address as the NVM does, so that it reads back as it was.
    MacBytesToWords(type, address, image + first);
    return KOP_SUCCESS;
}

// Preserves the serial address first, then the port addresses, and stops at the first failure.
// Addresses already copied stay in the image, so after an error it may be partly updated.
uint32_t _KopRuvikWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.", __func__);
    uint32_t status =
        _KopRuvikWriteMacAddressToImageByIndex(handle, KOP_RUVIK_MAC_TYPE_SERIAL, 0, image, image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kMacLog, "Error: Failed to preserve PCIe Serial MAC Address.");
        return status;
    }
    // Port entries 0 and 1 are both copied, whichever port the handle belongs to.
    for (uint32_t index = 0; index < 2; ++index) {
        status = _KopRuvikWriteMacAddressToImageByIndex(handle, KOP_RUVIK_MAC_TYPE_PORT, index, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kMacLog, "Error: Failed to preserve Port/PF/LAN MAC Address.");
            return status;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return KopReadMacAddressFromEeprom(handle, KOP_RUVIK_MAC_TYPE_LAN, address);
}

// The unnamed second argument is ignored; the write takes its entry from the type and the port, as
// the matching read does.
uint32_t _KopRuvikSetAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t, uint8_t* address) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return KopWriteMacAddressToEeprom(handle, KOP_RUVIK_MAC_TYPE_LAN, address);
}
