// The manageability firmware CRCs of the olvan, nerit, Tovik and Sarvo-family NVM: the firmware
// module named by EEPROM word 15, its sub-modules and their CRC-8 in the high byte of each
// sub-module's first word, verified or rewritten on the EEPROM or on an image.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_DRAVO_WORD_FIRMWARE_MODULE = 0x0F;
constexpr uint32_t KOP_DRAVO_BANK_WORDS = 0x800;  // one Tovik shadow-RAM bank in a combo image

uint32_t _KopDravoEvaluateEepromManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                  uint8_t update);
uint32_t _KopDravoGetAsfEepromSupport(KOP_ADAPTER_HANDLE handle);
// Tovik's third sub-module, whose pointer may lie in the flash and whose words lie in the shadow-RAM
// bank (the EEPROM when no bank is given).
uint32_t _KopDravoEvaluateIndirectModuleCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint16_t* bank, uint32_t bank_words, uint32_t pointer_address,
                                             uint8_t update);
uint32_t _KopDravoCalculateIndirectModuleCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              const uint16_t* bank, uint32_t bank_words, uint32_t pointer_address,
                                              uint8_t* crc, uint16_t* pointer);
