// EEPROM helpers: the CRC-8 table, EEPROM size detection, word access on an image or the adapter's
// EEPROM, the manageability and firmware checks of an EEPROM image, and the EEPROM operations of
// the device core that are no slot dispatchers.
#pragma once

#include <array>
#include <cstdint>

#include "kopadapter.h"
#include "kopstatus.h"
#include "koptypes.h"

// CRC-8 with the generator polynomial 0x07, most significant bit first: entry i is the CRC of the
// byte i from 0. One step over byte b: crc = Global_CrcTable[crc ^ b].
constexpr std::array<uint8_t, 256> KopMakeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        table[i] = crc;
    }
    return table;
}
extern const std::array<uint8_t, 256> Global_CrcTable;

// The marker the size detection writes, and the largest EEPROM it tries (words).
constexpr uint16_t KOP_EEPROM_SIZE_MARKER = 0xA5A5;
constexpr uint32_t KOP_EEPROM_LARGEST_SIZE = 0x8000;

// ---- EEPROM size and word access (an image when given, else the adapter's EEPROM) ----
void _KopGenericDetectEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopReadEepromWordFromImage(KOP_ADAPTER_HANDLE handle, uint32_t word, const uint16_t* image,
                                     uint32_t image_words, uint16_t* value);
uint32_t _KopWriteEepromWordToImage(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* image, uint32_t image_words,
                                    uint16_t value);

// ---- manageability and firmware checks; update 0 verifies, anything else stores ----
uint32_t _KopCalculateManageabilityCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                        uint32_t start_byte, uint8_t* crc);
uint32_t _KopEvaluateAsf1Crc(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t crc_word,
                             uint32_t start_byte, uint8_t update);
uint32_t _KopCalculateManageabilityChecksum16(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              uint16_t start_word, uint16_t* checksum);
uint32_t _KopEvaluateManageabilityChecksum16(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t update);
uint32_t _KopCalculateManageabilityModuleCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              uint32_t pointer_word, uint8_t* crc, uint16_t* module_start);
uint32_t _KopEvaluateManageabilityModuleCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint32_t pointer_word, uint8_t update);
uint32_t _KopCalculateManageabilityCrc8Ex(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                          uint32_t pointer_word, uint8_t* crc, uint16_t* module_start);
uint32_t _KopEvaluateManageabilityCrc8Ex(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                         uint32_t pointer_word, uint8_t update);
uint32_t _KopCalculateFirmwareCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                   uint16_t start_word, uint8_t* crc, uint16_t* end_word);
uint32_t _KopEvaluateFirmwareCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t start_word,
                                  uint8_t update);

// ---- EEPROM operations of the device core that are no slot dispatchers ----
// The manageability CRCs (when the family has the operation) and then the EEPROM checksum.
uint32_t KopUpdateManageabilityCrcsAndChecksum(KOP_ADAPTER_HANDLE handle);
// The handle's EEPROM information, or null for a bad handle.
KOP_EEPROM_INFORMATION* KopGetEepromInfoStructure(KOP_ADAPTER_HANDLE handle);
