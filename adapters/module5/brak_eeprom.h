// 40G shadow RAM as the adapter's EEPROM: size, word and buffer reads and writes, the software
// checksum, the NVM version text and the eTrack identifier, each over the direct road (the shared
// code's NVM layer under NVM ownership), the blank-NVM road (the shadow-RAM control register) or the
// base driver; and the shadow-RAM lookups other module files need (NVM map version, PF port).
#pragma once

#include <cstdint>

#include "brak_type.h"
#include "kop.h"

// Shadow-RAM words read here.
constexpr uint16_t BRAK_SR_NVM_CONTROL_WORD = 0x00;
constexpr uint16_t BRAK_SR_PCIE_PORT_CONFIG_PTR = 0x07;
constexpr uint16_t BRAK_SR_NVM_VERSION = 0x18;
constexpr uint16_t BRAK_SR_NVM_MAP_VERSION_MINOR = 0x21;
constexpr uint16_t BRAK_SR_NVM_MAP_VERSION_MAJOR = 0x22;
constexpr uint16_t BRAK_SR_NVM_MAP_VERSION = 0x29;
constexpr uint16_t BRAK_SR_NVM_STRUCTURE_VERSION = 0x2B;
constexpr uint16_t BRAK_SR_ETRACK_LOW = 0x2D;
constexpr uint16_t BRAK_SR_ETRACK_HIGH = 0x2E;
constexpr uint16_t BRAK_SR_ORIGINAL_ETRACK = 0x34;
constexpr uint16_t BRAK_SR_MAP_VERSION_ELSEWHERE = 0xFAFA;

uint32_t _KopBrakGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopBrakReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count, uint16_t* buffer);
uint32_t _KopBrakWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopBrakWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count, uint16_t* words);
uint32_t _KopBrakSrRegWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                             uint16_t* words);
uint32_t _KopBrakBaseDriverWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                                  uint16_t* words);
uint32_t _KopBrakUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopBrakBaseDriverReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakBaseDriverReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                              uint16_t* buffer);
uint32_t _KopBrakBaseDriverWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopBrakBaseDriverUpdateSRChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBaseDriverUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBaseDriverVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
// text: 64 bytes.
uint32_t _KopBrakGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopBrakGetEepromVersionEx(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, char* text);
uint32_t _KopBrakReadImageOrDeviceWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value,
                                       const uint16_t* image, uint32_t image_words);
uint32_t _KopBrakReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopBrakWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
uint32_t _KopBrakGetOriginalETrackIdOffset(uint32_t* offset);

// The NVM map version (major in bits 23:20, minor in bits 15:0) and the map structure version (word
// 0x2B, 0xFFFF read as 0), from the image when one is given (size in words), else from the device.
uint32_t _KopBrakGetNvmMapVersion(KOP_ADAPTER_HANDLE handle, uint32_t* version, uint32_t* structure_version,
                                  const uint16_t* image, uint32_t image_words);
// The physical port of a PF: two words of the PCIe/port configuration section.
uint32_t _KopBrakGetPfPortNumber(KOP_ADAPTER_HANDLE handle, uint32_t pf, uint32_t* port, const uint16_t* image,
                                 uint32_t image_words);

// ---- shadow-RAM word map and MAC addresses ----

// True when the shadow-RAM word is a pointer (kept from the device when an image is written).
bool _KopBrakIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE handle, uint32_t word);
// Where a MAC address of a type (0 LAN, 1 SAN, 2 manageability, 3 port, 4 PF LAN, 5 PCIe serial) and
// index lives: words P, P + 1 and P + 2, or for a port MAC P, P + 1 and S (secondary may be null).
uint32_t _KopBrakGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint32_t* primary,
                                     uint32_t* secondary, const uint16_t* image, uint32_t image_words);
// address: 6 bytes, byte 0 in the low half of the first word.
uint32_t _KopBrakReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index);
uint32_t _KopBrakWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index);
// The same for the function's own index (PF for types 0, 1, 4, physical port for type 3, else 0).
uint32_t _KopBrakReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
uint32_t _KopBrakWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
// A port MAC (3 words) into the image (size in words) or, without one, into the device.
uint32_t _KopBrakWritePortMacAddress(KOP_ADAPTER_HANDLE handle, const uint16_t* words, uint32_t port,
                                     uint16_t* image, uint32_t image_words);
// The device's MAC of a type (not 3) and index copied into its place in the image.
uint32_t _KopBrakWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index,
                                               uint16_t* image, uint32_t image_words);
// The immediate-field module behind word 0x4E: the value of one identity, in the image or the device.
uint32_t _KopBrakWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint32_t identity, uint16_t value, uint16_t* image,
                                     uint32_t image_words);
uint32_t _KopBrakWriteMacAddressToImmediateField(KOP_ADAPTER_HANDLE handle, uint32_t type, const uint16_t* words,
                                                 uint16_t* image, uint32_t image_words);
// 60 for port MACs, 70 for the PCIe serial MAC; 1 for other types.
uint32_t _KopBrakGetMacImmediateFieldBase(uint32_t type, uint32_t* base);
// The port MAC table's header word (the word before port 0's primary location) shifted right by 5.
uint32_t _KopBrakGetPortMacCount(KOP_ADAPTER_HANDLE handle, uint32_t* count);

// ---- shadow-RAM image writes with preservation (brak_eeprom_image.cpp) ----
// Images are shadow-RAM words with their count; every position read from an image is checked against it.

uint32_t _KopBrakWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                     uint8_t keep_image_macs, uint16_t* reference);
uint32_t _KopBrakWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t keep_image_macs, uint8_t keep_image_pointers, uint16_t* reference);
uint32_t _KopBrakBaseDriverWriteSharedEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                  uint8_t keep_image_macs, uint8_t keep_image_pointers,
                                                  uint16_t* reference);
uint32_t _KopBrakWriteShadowRamImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t keep_image_macs, uint16_t* destination,
                                             uint32_t destination_words);
// blocks: brak_protected_block records (brak_osdep.h) or null.
uint32_t _KopBrakWriteShadowRamImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                               uint8_t write_after, uint16_t* current, uint32_t flags, void* blocks,
                                               uint16_t block_count);
void _KopBrakWritePointersToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
uint32_t _KopBrakWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
uint32_t _KopBrakPreserve40GbMacAddresses(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
// One 40Gb MAC section (section word 47, 49, 51 or 53 of the P7 section) from the device into the image,
// and into the buffer as well when it holds the section.
uint32_t _KopBrakCopyMacSectionToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                       uint32_t section_word, uint16_t* buffer, uint32_t buffer_words);
uint32_t _KopBrakBlankFlashCopyMacSectionToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                 uint32_t section_word, uint16_t* buffer, uint32_t buffer_words);
// image_bytes: the caller's image file; must not be null.
uint32_t _KopBrakPreserveMfpConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t* image_bytes);
uint32_t _KopBrakPreserveFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
// flags: 0x02 keep the image's MACs, 0x08 keep the image's feature configuration, 0x40 preserve the PXE
// version and QNB capabilities.
uint32_t _KopBrakKeepConfigInTransitionToFlat(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                              const uint16_t* current, uint32_t flags);
uint32_t _KopBrakPreserveFieldsInTransitionToFlat(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint16_t* image,
                                                  uint32_t image_words);
uint32_t _KopBrakPreserveFieldsInTransitionToStructured(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint16_t* image,
                                                        uint32_t image_words);
// The preserved-fields area (pfa: its first word the length in words).
uint32_t _KopBrakFindPfaRecord(const uint16_t* pfa, uint32_t length, uint16_t type, uint32_t* position,
                               uint32_t* record_length);
uint32_t _KopBrakSetPfaImmediateField(uint16_t* pfa, uint32_t length, uint16_t identity, uint16_t value);
uint32_t _KopBrakCopyMacToPfa(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint16_t* pfa,
                              uint32_t length);
uint32_t _KopBrakCopyMacTableToPfa(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* pfa, uint32_t length);
uint32_t _KopBrakCopyFeatureConfigFromDeviceToPfaBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* pfa, uint32_t length);
// Offered; nothing in the module calls it.
uint32_t _KopBrakCopyMfpConfigFromDeviceToPfaBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* pfa, uint32_t length);
