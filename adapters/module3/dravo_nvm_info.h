// The 10G module's NVM address and version slots for every generation before the newest: the MAC
// addresses kept in the EEPROM (LAN, SAN, PCIe serial-number and alternate addresses), the LAN port
// of a PCI function, the EEPROM version text and the ETrack id.
#pragma once

#include <cstdint>

#include "kop.h"

// EEPROM words of the address and version layout.
constexpr uint32_t KOP_DRAVO_WORD_PORT_SWAP_SARVO = 0x01;
constexpr uint32_t KOP_DRAVO_WORD_PCIE_GENERAL = 0x06;
constexpr uint32_t KOP_DRAVO_WORD_LAN_CORE0 = 0x09;
constexpr uint32_t KOP_DRAVO_WORD_LAN_CORE1 = 0x0A;
constexpr uint32_t KOP_DRAVO_WORD_NVM_VERSION = 0x18;
constexpr uint32_t KOP_DRAVO_WORD_SAN_SECOND = 0x27;
constexpr uint32_t KOP_DRAVO_WORD_SAN = 0x28;
constexpr uint32_t KOP_DRAVO_WORD_VERSION_LOW = 0x29;
constexpr uint32_t KOP_DRAVO_WORD_VERSION_HIGH = 0x2A;
constexpr uint32_t KOP_DRAVO_WORD_ETRACK_LOW = 0x2D;
constexpr uint32_t KOP_DRAVO_WORD_ETRACK_HIGH = 0x2E;
constexpr uint32_t KOP_DRAVO_WORD_ALTERNATE = 0x37;
constexpr uint32_t KOP_DRAVO_PORT_SWAP_IN_BLOCK = 5;  // the port-swap word in the PCIe general block

// MAC address kinds of the address slots.
constexpr uint32_t KOP_DRAVO_MAC_LAN = 0;
constexpr uint32_t KOP_DRAVO_MAC_SAN = 1;
constexpr uint32_t KOP_DRAVO_MAC_SERIAL = 5;
constexpr uint32_t KOP_DRAVO_MAC_ALTERNATE = 6;

// True for a section pointer that names a section (neither 0 nor 0xFFFF).
constexpr bool _KopDravoIsPointerValid(uint16_t pointer) { return pointer != 0 && pointer != 0xFFFF; }

uint32_t _KopDravoReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
uint32_t _KopDravoWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address);
uint32_t _KopIDravoReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index);
uint32_t _KopDravoGetLanPort(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopDravoReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopDravoWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
uint32_t _KopDravoGetOriginalETrackIdOffset(uint32_t* offset);

// Whether the port-swap bit of the generation is set (read failures count as a clear bit).
bool _KopDravoAreLanPortsSwapped(KOP_ADAPTER_HANDLE handle);
// Where the PCIe serial-number address starts, in an image when one is given, else in the EEPROM.
// An empty or out-of-range pointer leaves `offset` as it was and answers 0.
uint32_t _KopDravoGetSerialMacAddressOffset(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                            uint16_t* offset);
uint32_t _KopDravoReadSerialMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
// Stores the serial-number address into the image, or writes it to the EEPROM without one; nothing
// when the adapter has no place for it.
uint32_t _KopDravoWriteSerialMacAddress(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                        const uint8_t* address);
// The EEPROM words (0-2) of the serial-number address, in the generation's order from its first word.
void _KopDravoSerialMacAddressWordOrder(KOP_ADAPTER_HANDLE handle, uint32_t order[3]);
