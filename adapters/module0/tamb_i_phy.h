// Adapter module 0 (the gigabit family): the PHY of a port (address, identifier, plain and paged
// registers, the page a page-select write chooses), the SFP module's bytes, the mPHY registers and
// modes of MAC id 69, the LEDs (toggle, blink, the four-LED pattern), and the small helpers the
// link state and the diagnostics use: the loopback part of the link state, one-byte firmware
// commands, the PHY's wake-up register pages 800 and 801, SFP presence and packet-buffer sizes.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- helpers of the link state and the diagnostics ----

// 0 none, 1 MAC, 2 PHY, 3 transceiver; the family state's mode when the hardware shows none.
// With `older_phy` MAC ids below 8 never read the PHY. Answers 0.
uint32_t _KopTambGetLoopbackState(KOP_ADAPTER_HANDLE handle, uint32_t* mode, bool older_phy);
// One command byte to the manageability firmware in a 256-byte host-interface buffer.
uint32_t _KopTambSendFirmwareCommand(KOP_ADAPTER_HANDLE handle, uint8_t command);
// The byte that makes the first `length` bytes sum to zero modulo 256.
uint8_t _KopTambHostInterfaceChecksum(const uint8_t* buffer, uint32_t length);
// An all-zero command, then command 0x2F when it went through; results are not reported.
void _KopTambSendFirmwareCommandPair(KOP_ADAPTER_HANDLE handle);
// A register of the PHY's wake-up page 800 (801 with `second_page`) through page 769's
// host-access bit; the shared code's result.
int32_t _KopTambAccessPhyPage800(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value, bool read,
                                 bool second_page);
bool _KopTambIsSfpModulePlugged(KOP_ADAPTER_HANDLE handle);

// Packet-buffer sizes in bytes. Size codes above 10 count 0.
uint32_t _KopHespaGetTotalRxBufferSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetRxBufferSizeLow(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetRxBufferSizeHigh(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetTxBufferSizeTotal(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetTxBufferSizeTop(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetRxBufferSizeByCode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetTxBufferSizeByCode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetPortRxBufferSize(KOP_ADAPTER_HANDLE handle, uint32_t port);
// Transmit arbitration of MAC ids 20 to 62; nothing on the others.
void _KopTambSetTransmitArbitration(KOP_ADAPTER_HANDLE handle);

// ---- PHY ----

// 0xFFFFFFFF for an invalid handle or a PHY that cannot be identified.
uint32_t _KopTambGetPhyAddress(KOP_ADAPTER_HANDLE handle);
// Addresses 0 to 31; anything else answers 1 and changes nothing.
uint32_t _KopTambSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address);
uint32_t _KopTambGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
uint32_t _KopTambReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopTambWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopTambReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value);
uint32_t _KopTambWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value);
// Whether writing `value` to `reg` selects a page; `value` becomes the page.
bool _KopTambExtractPhyPage(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value);

// ---- SFP module bytes ----

uint32_t _KopTambReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value);
uint32_t _KopTambWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value);

// ---- mPHY (MAC id 69) ----

uint32_t _KopTambReadMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value);
uint32_t _KopTambWriteMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value,
                                     uint8_t function_override);
// Applies the NVM's mPHY initialisation section.
uint32_t _KopTambSetMphyGbeMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetMphyWendroMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetMphyLoopbackInWendroMode(KOP_ADAPTER_HANDLE handle);

// ---- LEDs ----

uint32_t _KopTambToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on);
// 1 when seconds or the interval is 0 (nothing blinks), else 0 after the blinking.
uint32_t _KopTambBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms);
// Counts in binary on the four LEDs (MAC id 69: blinks them together) for the given time.
uint32_t _KopPondoBlinkAdapterLeds(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t speed);
