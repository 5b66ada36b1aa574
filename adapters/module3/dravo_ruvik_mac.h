// Adapter module 3: the newest 10G generation's (Ruvik) MAC addresses: where an address of a type and
// index lives in the preserved-fields area (PFA) of the shadow RAM or of an update image, reading and
// writing it on the adapter through the firmware, the port's own address in the alternate RAM, and
// copying the adapter's addresses into an update image so that an image write keeps them.
//
// Address types (the access layer's numbers):
//   0, 3, 4        the MAC table (TLV 0x10F), indexes 0 to 20; index i in value words 4i to 4i + 2,
//                  the six bytes in order, two per word, low byte first
//   5              the PCIe serial address (TLV 0x133), index 0; kept reversed: word p holds bytes 5
//                  (low) and 4, word p + 1 bytes 3 and 2, word p + 2 bytes 1 and 0
//   6              the port's address in the alternate RAM, read only; the index is ignored
//   1, 2, 7, 8, 9  not supported (0xC86A2026); above 9 invalid (1)
// Every store of a type-5 address into the NVM or an image keeps the reversed order, so that the
// reader gives back what was stored.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_RUVIK_MAC_TYPE_LAN = 0;
constexpr uint32_t KOP_RUVIK_MAC_TYPE_PORT = 4;  // the port, PF and LAN address
constexpr uint32_t KOP_RUVIK_MAC_TYPE_SERIAL = 5;
constexpr uint32_t KOP_RUVIK_MAC_TYPE_ALT_RAM = 6;
constexpr uint32_t KOP_RUVIK_MAC_TABLE_ENTRIES = 21;
constexpr uint32_t KOP_RUVIK_MAC_BYTES = 6;

// The address's first word p in the shadow RAM (image none) or in the shadow-RAM bank `image` of
// `image_words` words; with `second` the word p + 2. 1 for an invalid type or index, 0xC86A2026 for a
// type without a place in the NVM, 0xC86A200B when the PFA or its record does not hold the entry.
uint32_t _KopRuvikGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint32_t* first,
                                      uint32_t* second, const uint16_t* image, uint32_t image_words);

uint32_t _KopRuvikReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index);
// Through the firmware's NVM update command into the shadow RAM; no checksum is updated.
uint32_t _KopRuvikWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index);
// The port's address: index = the port's PCI function number for the table types, else 0.
// Blank flash mode: straight into the valid shadow-RAM bank on the flash, each touched 4 KB sector
// read, changed and written back; no checksum is updated.
uint32_t _KopRuvikSpiWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address,
                                            uint32_t index);
uint32_t _KopRuvikReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
uint32_t _KopRuvikWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
// The port's address at alternate-RAM dword 64 x its PCI function number; the bytes are stored also
// when the address is not marked valid (0x886A205C).
uint32_t _KopRuvikReadAltRamMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);

// Copies the adapter's address of a type and index into the image's shadow-RAM bank; an image without
// a place for it is left alone (0).
uint32_t _KopRuvikWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index,
                                                uint16_t* image, uint32_t image_words);
// The serial address and the first two port addresses into the image's shadow-RAM bank.
uint32_t _KopRuvikWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);

// The adapter's address slots: type 0 through the port's address.
uint32_t _KopRuvikReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopRuvikSetAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
