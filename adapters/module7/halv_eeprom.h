// 100G shadow RAM (the access layer's EEPROM on this family): word and buffer access, the
// checksum update with its commit to the flash, write-activate, identification reads; and the
// preserved-fields area (PFA) with its records and the MAC addresses kept in them.
#pragma once

#include <cstdint>

#include "koptypes.h"

// Shadow-RAM words read here.
constexpr uint32_t HALV_SR_NVM_MAP_VERSION = 0x29;
constexpr uint32_t HALV_SR_FACTORY_SETTINGS_PTR = 0x61;
constexpr uint32_t HALV_SR_FACTORY_SETTINGS_SIZE = 0x62;

// NVM update flags read by write-activate.
constexpr uint32_t HALV_UPDATE_FLAG_PRESERVE_ALL = 0x80;
constexpr uint32_t HALV_UPDATE_FLAG_NO_PRESERVATION = 0x200;
constexpr uint32_t HALV_UPDATE_FLAG_FACTORY_SETTINGS = 0x400;
constexpr uint32_t HALV_UPDATE_FLAG_ACTIVATE_NVM = 0x1000;
constexpr uint32_t HALV_UPDATE_FLAG_ACTIVATE_OROM = 0x2000;
constexpr uint32_t HALV_UPDATE_FLAG_ACTIVATE_NETLIST = 0x4000;
constexpr uint32_t HALV_UPDATE_FLAG_SKIP_ACTIVATION = 0x8000;
constexpr uint32_t HALV_UPDATE_FLAG_REVERT = 0x10000;

// PFA records and MAC-address kinds.
constexpr uint16_t HALV_PFA_MAC_RECORD = 0x10F;
constexpr uint32_t HALV_MAC_KIND_LAN = 0;
constexpr uint32_t HALV_MAC_KIND_OLD_LAN = 1;
constexpr uint32_t HALV_MAC_KIND_MANAGEMENT_POOL = 2;
constexpr uint32_t HALV_MAC_KIND_PORT = 3;
constexpr uint32_t HALV_MAC_KIND_PF = 4;
constexpr uint32_t HALV_MAC_KIND_PCIE_SERIAL = 5;
constexpr uint32_t HALV_MAC_KIND_ALT_RAM = 6;
constexpr uint32_t HALV_MAC_KIND_MANAGEMENT = 7;
constexpr uint32_t HALV_MAC_KIND_OLD_SAN = 8;
constexpr uint32_t HALV_MAC_KIND_HLP = 9;

// ---- shadow RAM ----

uint32_t _KopHalvGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopHalvReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopHalvReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                       uint16_t* buffer);
uint32_t _KopHalvWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
// Recomputes the checksum in the firmware and commits the shadow RAM to the flash.
uint32_t _KopHalvUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
// Commits the shadow RAM to the flash (write-activate, or a one-word rewrite when refused).
uint32_t _KopHalvDumpShadowRam(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopHalvVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                     uint8_t skip_mac_preservation, uint16_t* old_image);
uint32_t _KopHalvWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t skip_mac_preservation, uint8_t unused, uint16_t* old_image);
uint32_t _KopHalvWriteActivate(KOP_ADAPTER_HANDLE handle, uint32_t update_flags);
uint32_t _KopHalvSaveFactorySettings(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopHalvWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
// "%.1X.%02X MAP%.1X.%02X" into a text of at most 64 characters.
uint32_t _KopHalvGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopHalvGetEepromVersionEx(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, char* text);
uint32_t _KopHalvGetNetlistVersion(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_size, char* text);
uint32_t _KopHalvReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);
bool _KopHalvIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE handle, uint32_t word);
// A shadow-RAM word from a caller's image (when given), from the flash's valid bank in SPI mode,
// else from the shadow RAM.
uint32_t _KopHalvReadShadowRamWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const uint16_t* image,
                                   uint32_t image_words);

// ---- preserved-fields area and MAC addresses ----

uint32_t _KopHalvGetPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t* length,
                        uint16_t* buffer);
uint32_t _KopHalvGetTlvsFromPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t* count,
                                uint32_t* types);
uint32_t _KopHalvGetTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                              uint32_t* offset);
uint32_t _KopHalvGetTlvSize(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                            uint16_t* size);
uint32_t _KopHalvFindPfaSubmoduleInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                          uint16_t buffer_words, uint16_t** value, uint16_t* length);
uint32_t _KopHalvFindPfaSubmoduleOffsetInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                                uint16_t buffer_words, uint16_t* offset);
// Absolute word offset of a record's data in the factory-settings copy of the area.
uint32_t _KopHalvGetFactoryTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* offset);
uint32_t _KopHalvGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t index, uint32_t* offset,
                                     uint32_t* end_offset, const uint16_t* image, uint32_t image_words);
uint32_t _KopHalvReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address, uint32_t index);
uint32_t _KopHalvWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address, uint32_t index);
uint32_t _KopHalvReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
uint32_t _KopHalvWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
uint32_t _KopHalvWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t index,
                                               uint16_t* image, uint32_t image_words);
// Copies the device's MAC addresses into a shadow-RAM image before it is written.
uint32_t _KopHalvWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
