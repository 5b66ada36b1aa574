// Adapter module 0's EEPROM access: which NVM holds the adapter's word image (Microwire or SPI
// EEPROM, EEPROM emulated in flash, or none), its size and addressing; word and word-run access
// through the shared code; the checksum word (words 0x00-0x3F add up to 0xBABA) and the size word
// of SPI parts; the LAN port of a handle.
//
// The handle's EEPROM information holds the word count and the kind; the address bits, page size and
// the present, detected and trial-detected flags live in the family state (`KopTambEepromState`).
#pragma once

#include <cstdint>

#include "kop.h"

// Kinds of the handle's EEPROM information.
constexpr uint32_t KOP_TAMB_EEPROM_MICROWIRE = 0;
constexpr uint32_t KOP_TAMB_EEPROM_SPI = 1;
constexpr uint32_t KOP_TAMB_EEPROM_FLASH = 2;
constexpr uint32_t KOP_TAMB_EEPROM_NONE = 3;

// ---- slots ----
uint32_t _KopTambGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words);
uint32_t _KopTambManuallyDetectEeprom(KOP_ADAPTER_HANDLE handle);
// The shared code's failures answer 0xC86A2029 (a status word, never its negative number).
uint32_t _KopTambReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopTambReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count, uint16_t* buffer);
uint32_t _KopTambWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopTambCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopTambUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambValidateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambCalculateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word);
uint32_t _KopTambUpdateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                      uint8_t* changed);
uint32_t _KopTambVerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle);
bool _KopTambIsEepromSizeWordReadOnly(KOP_ADAPTER_HANDLE handle);
// The size-word slots of MAC ids without a size word: nothing to do.
uint32_t _KopTambGenericCalculateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word);
uint32_t _KopTambGenericUpdateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t* changed);
uint32_t _KopTambGenericVerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle);
// The port number (not a status word).
uint32_t _KopTambGetLanPort(KOP_ADAPTER_HANDLE handle);

// ---- module-internal ----
void _KopTambDetectAndIdEeprom(KOP_ADAPTER_HANDLE handle, bool force);
// A checksum that passes only at the other SPI address width switches to it and derives the word
// count again at that width.
bool _KopTambAreStoredSettingsWorkable(KOP_ADAPTER_HANDLE handle);
// A trial write of the last word; the word is put back whatever the answer.
bool _KopTambDoesEepromAccessWork(KOP_ADAPTER_HANDLE handle);
// Trial writes until settings work; every word of the part is left as it was.
void _KopTambDetermineEepromType(KOP_ADAPTER_HANDLE handle);
void _KopTambDetectSpiEepromSize(KOP_ADAPTER_HANDLE handle);
// The shared code's NVM parameters afresh (the open and every detection).
void _KopTambResetNvmParameters(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambComputeEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word, const uint16_t* image,
                                       uint32_t image_words);
// MAC id 20, whose firmware guards word 0x12: the firmware's patch writes it. On every path the
// borrowed words are put back and the checksum word is made valid again.
uint32_t _KopTambWriteSizeWordWithFwPatch(KOP_ADAPTER_HANDLE handle, uint16_t value, uint32_t eeprom_words);
