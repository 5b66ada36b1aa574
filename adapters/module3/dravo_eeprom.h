// The 10G module's EEPROM slots of every generation before the newest: word and buffer access, the
// checksum, the size kept in the handle (with the trial-and-error detection of the addressing mode on
// the older generations), the size word in EEPROM word 0, and two small services (pointer words, a word
// from an image or the NVM).
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopDravoCalculateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word);
uint32_t _KopDravoCalculateSizeWordFromImage(KOP_ADAPTER_HANDLE handle, uint16_t* size_word, const uint16_t* image,
                                             uint8_t image_given);
uint32_t _KopDravoUpdateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                       uint8_t* changed);
uint32_t _KopDravoVerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopDravoReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                     uint16_t* buffer);
uint32_t _KopDravoWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopDravoWriteEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                      uint16_t* buffer);
uint32_t _KopDravoUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoValidateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
bool _KopDravoIsEepromChecksumValid(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoManuallyDetectEeprom(KOP_ADAPTER_HANDLE handle);
bool _KopDravoIsEepromWordPointer(KOP_ADAPTER_HANDLE handle, uint32_t word);
uint32_t _KopDravoReadWordFromImageOrNvm(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value,
                                         const uint16_t* image, uint32_t image_words);

// The size word for an EEPROM of `size` words over word 0 (bits 8-11 the size code).
uint16_t _KopDravoSizeWord(uint32_t size, uint16_t word0);
