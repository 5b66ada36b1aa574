// The older generations' NVM addresses, LAN port, EEPROM version and ETrack id. Every word goes
// through the EEPROM slots, so the checks and status words of the word access apply.
#include "dravo_nvm_info.h"

#include "dravo_api.h"
#include "dravo_common_devinfo.h"
#include "dravo_i.h"
#include "kopdeviceids.h"

namespace {

// Reads and writes the MAC addresses, version text and ETrack id that each family keeps at its own
// place in the EEPROM. Addresses are mostly found in two steps: a fixed word holds a pointer to a
// block, and the family, PCI function or LAN port gives the offset in it. The LAN port comes from
// the PCI function and the port-swap bit, and the LAN address paths depend on it. Reading and
// writing the serial-number address share one locator and one word order, so that a written
// address reads back unchanged.
constexpr uint32_t kDravoSerialBehindNerit = 0x11;  // nerit and Tovik: block word 0x11
constexpr uint32_t kDravoSerialBehindSarvo = 4;     // Sarvo: block word 4
// Each mask belongs to a different word, so InfoPortSwapBit and InfoPortSwapWord must agree on the
// family.
constexpr uint16_t kDravoSwapOlvan = 0x400, kDravoSwapNerit = 0x8, kDravoSwapSarvo = 0x8000;
// This size is handed to the formatter, so the text buffer given to _KopDravoGetEepromVersion must
// hold at least 64 characters.
constexpr uint32_t kDravoVersionText = 64;

// Drops everything above the low 32 bits of MacType. Several functions compare the result with >=
// or <=, so the numeric order of the family constants matters.
uint32_t InfoFamily(KOP_ADAPTER_HANDLE handle) { return static_cast<uint32_t>(handle->MacType & 0xFFFFFFFFu); }
uint32_t InfoPciFunction(KOP_ADAPTER_HANDLE handle) { return KopLocationFunction(handle->Location.Packed); }

// A word of the EEPROM; a failed read leaves 0.
uint16_t InfoWordOrZero(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    uint16_t value = 0;
    // The caller cannot tell a failed read from a word that really holds 0.
    if (KopReadEeprom16(handle, word, &value) != KOP_SUCCESS) value = 0;
    return value;
}

// The byte at the even index is the low half: address bytes 0x00 0x1B make the word 0x1B00.
// InfoStoreAddressWord is the exact inverse, and the two have to change together.
uint16_t InfoAddressWord(const uint8_t* address, uint32_t i) {
    return static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8);
}
void InfoStoreAddressWord(uint8_t* address, uint32_t i, uint16_t word) {
    address[2 * i] = static_cast<uint8_t>(word & 0xFF);
    address[2 * i + 1] = static_cast<uint8_t>(word >> 8);
}

// Reads the three words of an address from `first` on; the first failing read is answered.
uint32_t InfoReadAddressAt(KOP_ADAPTER_HANDLE handle, uint32_t first, uint8_t* address) {
    for (uint32_t i = 0; i < 3; ++i) {
        uint16_t word = 0;
        const uint32_t status = KopReadEeprom16(handle, first + i, &word);
        // Words read before the failure are already stored, so the address is usable only after
        // success.
        if (status != KOP_SUCCESS) return status;
        InfoStoreAddressWord(address, i, word);
    }
    return KOP_SUCCESS;
}

// Writes the three words of an address from `first` on, all three whatever one of them answers;
// the first failing write is answered, so that a half-written address never reports success.
uint32_t InfoWriteAddressAt(KOP_ADAPTER_HANDLE handle, uint32_t first, const uint8_t* address) {
    uint32_t result = KOP_SUCCESS;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t status = KopWriteEeprom16(handle, first + i, InfoAddressWord(address, i));
        if (result == KOP_SUCCESS) result = status;
    }
    return result;
}

// The port-swap word and the generation's bit in it.
uint16_t InfoPortSwapWord(KOP_ADAPTER_HANDLE handle) {
    // From Sarvo on the swap word has a fixed place; earlier families reach it through the pointer
    // in the PCIe general word.
    if (InfoFamily(handle) >= KOP_DRAVO_FAMILY_SARVO) return InfoWordOrZero(handle, KOP_DRAVO_WORD_PORT_SWAP_SARVO);
    const uint16_t block = InfoWordOrZero(handle, KOP_DRAVO_WORD_PCIE_GENERAL);
    return InfoWordOrZero(handle, uint32_t{block} + KOP_DRAVO_PORT_SWAP_IN_BLOCK);
}
uint16_t InfoPortSwapBit(KOP_ADAPTER_HANDLE handle) {
    const uint32_t family = InfoFamily(handle);
    if (family == KOP_DRAVO_FAMILY_OLVAN) return kDravoSwapOlvan;
    return family >= KOP_DRAVO_FAMILY_SARVO ? kDravoSwapSarvo : kDravoSwapNerit;
}

// Goes by the LAN port after the swap, not by the PCI function. Any port other than 0 uses the
// pointer of core 1.
uint32_t InfoLanCorePointerWord(KOP_ADAPTER_HANDLE handle) {
    return _KopDravoGetLanPort(handle) != 0 ? KOP_DRAVO_WORD_LAN_CORE1 : KOP_DRAVO_WORD_LAN_CORE0;
}

}  // namespace

// order[i] is the distance of address word i from the serial-number location. On Sarvo the address
// words lie at 3, 0 and 1, so the word at distance 2 is not part of the address.
void _KopDravoSerialMacAddressWordOrder(KOP_ADAPTER_HANDLE handle, uint32_t order[3]) {
    const bool sarvo = InfoFamily(handle) == KOP_DRAVO_FAMILY_SARVO;
    order[0] = sarvo ? 3 : 0;
    order[1] = sarvo ? 0 : 1;
    order[2] = sarvo ? 1 : 2;
}

// A swap word that cannot be read counts as 0, which means not swapped.
bool _KopDravoAreLanPortsSwapped(KOP_ADAPTER_HANDLE handle) {
    return (InfoPortSwapWord(handle) & InfoPortSwapBit(handle)) != 0;
}

uint32_t _KopDravoGetLanPort(KOP_ADAPTER_HANDLE handle) {
    const uint32_t function = InfoPciFunction(handle);
    const bool swapped = _KopDravoAreLanPortsSwapped(handle);
    // For devices with this role the port is the PCI function, whatever the swap bit says.
    if (_KopDravoDeviceHasRole(handle->Ids.DeviceId, KOP_DRAVO_ROLE_LAN_PORT_IS_FUNCTION)) return function;
    if (!swapped) return function;
    // With the swap, function 0 is port 1 and every other function is port 0.
    return function == 0 ? 1 : 0;
}

// Looks the pointer up in the image if one is given, otherwise in the EEPROM, and checks it
// against the size of the same source.
uint32_t _KopDravoGetSerialMacAddressOffset(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                            uint16_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    // The image must at least contain the pointer word, or the read below would run past its end.
    if (image != nullptr && image_words <= KOP_DRAVO_WORD_PCIE_GENERAL) return KOP_CONFIGURATION_FAILED;
    uint16_t pointer = 0;
    uint32_t limit = image_words;
    if (image != nullptr) {
        pointer = image[KOP_DRAVO_WORD_PCIE_GENERAL];
    } else {
        uint32_t status = KopGetEepromSize(handle, &limit);
        if (status != KOP_SUCCESS) return status;
        status = KopReadEeprom16(handle, KOP_DRAVO_WORD_PCIE_GENERAL, &pointer);
        if (status != KOP_SUCCESS) return status;
    }
    // An unusable pointer is a success that leaves *offset untouched. Callers must preset it to a
    // value they recognise as no location.
    if (!_KopDravoIsPointerValid(pointer) || pointer >= limit) return KOP_SUCCESS;
    // A pointer of 0x40 gives 0x51 on nerit and Tovik and 0x44 on Sarvo. Other families get the
    // bare pointer together with the not-supported status.
    switch (InfoFamily(handle)) {
        case KOP_DRAVO_FAMILY_NERIT:
        case KOP_DRAVO_FAMILY_TOVIK:
            *offset = static_cast<uint16_t>(pointer + kDravoSerialBehindNerit);
            return KOP_SUCCESS;
        case KOP_DRAVO_FAMILY_SARVO:
            *offset = static_cast<uint16_t>(pointer + kDravoSerialBehindSarvo);
            return KOP_SUCCESS;
        default:
            *offset = pointer;
            return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
}

uint32_t _KopDravoReadSerialMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    uint16_t pointer = 0;
    status = KopReadEeprom16(handle, KOP_DRAVO_WORD_PCIE_GENERAL, &pointer);
    if (status != KOP_SUCCESS) return status;
    uint16_t location = 0;
    // Without a usable pointer the locator is not asked and the location stays 0, so the words are
    // taken from the start of the EEPROM.
    if (_KopDravoIsPointerValid(pointer) && pointer < size) {
        status = _KopDravoGetSerialMacAddressOffset(handle, nullptr, 0, &location);
        if (status != KOP_SUCCESS) return status;
    }
    uint32_t order[3];
    _KopDravoSerialMacAddressWordOrder(handle, order);
    for (uint32_t i = 0; i < 3; ++i) {
        uint16_t word = 0;
        // With location 0x44 on Sarvo, words 0x47, 0x44 and 0x45 fill address bytes 0-1, 2-3 and
        // 4-5.
        status = KopReadEeprom16(handle, uint32_t{location} + order[i], &word);
        if (status != KOP_SUCCESS) return status;
        InfoStoreAddressWord(address, i, word);
    }
    return KOP_SUCCESS;
}

// With an image the address goes into the caller's buffer and the EEPROM is left alone; with a
// null image it is written to the EEPROM.
uint32_t _KopDravoWriteSerialMacAddress(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                        const uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    constexpr uint16_t kDravoNoLocation = 0;  // every location lies behind a pointer that is not 0
    uint16_t location = kDravoNoLocation;
    const uint32_t status = _KopDravoGetSerialMacAddressOffset(handle, image, image_words, &location);
    if (status != KOP_SUCCESS) return status;
    // The locator succeeded but found no block, so there is nothing to write, and this is no
    // error.
    if (location == kDravoNoLocation) return KOP_SUCCESS;
    uint32_t order[3];
    _KopDravoSerialMacAddressWordOrder(handle, order);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t word = uint32_t{location} + order[i];
        if (image != nullptr) {
            // The pointer was checked, but not the words behind it; this test keeps the store
            // inside the image.
            if (word < image_words) image[word] = InfoAddressWord(address, i);
            continue;
        }
        const uint32_t written = KopWriteEeprom16(handle, word, InfoAddressWord(address, i));
        // Stops at the first failing write, unlike InfoWriteAddressAt, so earlier words may
        // already be replaced.
        if (written != KOP_SUCCESS) return written;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    switch (type) {
        case KOP_DRAVO_MAC_LAN: {
            // The address begins one word behind the pointer's target: a pointer of 0x100 gives
            // words 0x101 to 0x103.
            const uint16_t pointer = InfoWordOrZero(handle, InfoLanCorePointerWord(handle));
            return InfoReadAddressAt(handle, uint32_t{pointer} + 1, address);
        }
        case KOP_DRAVO_MAC_SAN:
            // The cause of a failure is not passed on: every error of the SAN read becomes not
            // supported.
            return dravo_get_san_mac_addr(&_KopDravoGetFamilyState(handle)->hw, address) == DRAVO_SUCCESS
                       ? KOP_SUCCESS
                       : KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        case KOP_DRAVO_MAC_SERIAL:
            return _KopDravoReadSerialMacAddress(handle, address);
        case KOP_DRAVO_MAC_ALTERNATE: {
            uint16_t pointer = 0;
            const uint32_t status = KopReadEeprom16(handle, KOP_DRAVO_WORD_ALTERNATE, &pointer);
            if (status != KOP_SUCCESS) return status;
            // Two addresses of three words lie back to back: function 0 reads from the pointer on,
            // any other function from three words further.
            return InfoReadAddressAt(handle, uint32_t{pointer} + (InfoPciFunction(handle) == 0 ? 0 : 3), address);
        }
        default:
            return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
}

// One call can update several copies of an address. Later copies may be written after an earlier
// failure, and the first failure is the one answered.
uint32_t _KopDravoWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t family = InfoFamily(handle);
    if (type == KOP_DRAVO_MAC_SERIAL) return _KopDravoWriteSerialMacAddress(handle, nullptr, 0, address);
    if (type == KOP_DRAVO_MAC_SAN) {
        uint32_t result = KOP_SUCCESS;
        if (dravo_set_san_mac_addr(&_KopDravoGetFamilyState(handle)->hw, address) != DRAVO_SUCCESS)
            result = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        // The second SAN block is written whatever the first answered.
        const uint16_t pointer = InfoWordOrZero(handle, KOP_DRAVO_WORD_SAN_SECOND);
        if (!_KopDravoIsPointerValid(pointer)) return result;
        // Function 1 uses the second address of the block: a pointer of 0x200 gives words 0x204 to
        // 0x206, other functions use 0x201 to 0x203.
        const uint32_t base = InfoPciFunction(handle) == 1 ? 3 : 0;
        const uint32_t status = InfoWriteAddressAt(handle, uint32_t{pointer} + base + 1, address);
        return result == KOP_SUCCESS ? status : result;
    }
    if (type != KOP_DRAVO_MAC_LAN) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;

    const uint16_t pointer = InfoWordOrZero(handle, InfoLanCorePointerWord(handle));
    uint32_t result = InfoWriteAddressAt(handle, uint32_t{pointer} + 1, address);
    // Olvan has only the LAN block written; the serial-number and alternate copies concern the
    // other families.
    if (family == KOP_DRAVO_FAMILY_OLVAN) return result;
    const uint32_t port = _KopDravoGetLanPort(handle);
    // nerit keeps port 0's address a second time as the serial-number address.
    if (family == KOP_DRAVO_FAMILY_NERIT && result == KOP_SUCCESS && port == 0)
        result = _KopDravoWriteSerialMacAddress(handle, nullptr, 0, address);
    // This copy is written even when the LAN or serial-number write failed, and a missing block
    // leaves the earlier result standing.
    const uint16_t alternate = InfoWordOrZero(handle, KOP_DRAVO_WORD_ALTERNATE);
    if (!_KopDravoIsPointerValid(alternate)) return result;
    const bool swapped = _KopDravoAreLanPortsSwapped(handle);
    // Unswapped, port 0 starts at 0 and port 1 at 3; swapped, port 0 starts at 3 and port 1 at 0.
    const uint32_t base = 3 * (swapped ? (port != 1 ? 1u : 0u) : port);
    const uint32_t status = InfoWriteAddressAt(handle, uint32_t{alternate} + base, address);
    return result == KOP_SUCCESS ? status : result;
}

// The index has no effect: each one answers the same serial-number address.
uint32_t _KopIDravoReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address,
                                         uint32_t /*index*/) {
    if (type != KOP_DRAVO_MAC_SERIAL) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    return _KopDravoReadSerialMacAddress(handle, address);
}

uint32_t _KopDravoGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (handle == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t low = 0, high = 0;
    uint32_t status = KopReadEeprom16(handle, KOP_DRAVO_WORD_VERSION_LOW, &low);
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, KOP_DRAVO_WORD_VERSION_HIGH, &high);
    if (status != KOP_SUCCESS) return status;
    const uint32_t family = InfoFamily(handle);
    // Families up to nerit print both version words in full, low word first: 0x8000 and 0x0123
    // give "8000.0123". Later families also need both reads to succeed, although their text comes
    // from a third word.
    if (family <= KOP_DRAVO_FAMILY_NERIT) {
        KopPrintStringFormatted(text, kDravoVersionText, "%04X.%04X", low, high);
        return KOP_SUCCESS;
    }
    uint16_t version = 0;
    status = KopReadEeprom16(handle, KOP_DRAVO_WORD_NVM_VERSION, &version);
    if (status != KOP_SUCCESS) return status;
    // A word of 0x1234 prints as "1.23.4" on Tovik; the other later families show the top digit
    // and the low byte, so 0x1034 gives "1.34".
    if (family == KOP_DRAVO_FAMILY_TOVIK)
        KopPrintStringFormatted(text, kDravoVersionText, "%.1X.%02X.%.1X", version >> 12, (version >> 4) & 0xFF,
                                version & 0xF);
    else
        KopPrintStringFormatted(text, kDravoVersionText, "%.1X.%02X", version >> 12, version & 0xFF);
    return KOP_SUCCESS;
}

uint32_t _KopDravoReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    // Starts zeroed, so the id is 0 if the lookup fills nothing in.
    dravo_nvm_version version{};
    dravo_get_nvm_version(&_KopDravoGetFamilyState(handle)->hw, &version);
    *etrack_id = version.etk_id;
    return KOP_SUCCESS;
}

// Splits the id into two words, low one first: 0x80001234 stores 0x1234 and then 0x8000. If the
// second write fails, the low word is already new while the high word may still be the old one.
uint32_t _KopDravoWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    const uint32_t status = KopWriteEeprom16(handle, KOP_DRAVO_WORD_ETRACK_LOW, static_cast<uint16_t>(etrack_id));
    if (status != KOP_SUCCESS) return status;
    return KopWriteEeprom16(handle, KOP_DRAVO_WORD_ETRACK_HIGH, static_cast<uint16_t>(etrack_id >> 16));
}

// The answer is a constant 0 that depends on no adapter; the one possible error is a null pointer.
uint32_t _KopDravoGetOriginalETrackIdOffset(uint32_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = 0;
    return KOP_SUCCESS;
}
