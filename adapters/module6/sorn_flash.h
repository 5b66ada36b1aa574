// Adapter module 6: the switch chip's SPI flash, reached only through the chip's SPI engine in the
// global window (BAR4): flash ownership, identification, byte and stream reads, single writes, chip,
// block and sector erase, page-by-page programming (DataFlash parts, manufacturer 0x1F) and
// continuous programming (the others), the status-register write.
//
// Global registers of the engine: 0x80000800 ownership (bit 0), 0x80000442 and 0x80000443 (saved,
// set to all ones while the family owns the flash, restored on release), 0x80000C26 transmit data,
// 0x80000C27 receive data (the first byte in the most significant used byte, as in transmit data),
// 0x80000C28 header (opcode in bits 31-24, address or following bytes in bits 23-0) and 0x80000C29
// control: bits 0-9 kept, bit 10 enable, bits 11-14 the command (11 header, 13 data phase, 14 end of
// frame), bits 15-16 the header length and bits 17-18 the data length (0: four bytes), bit 21 busy.
//
// A DataFlash part whose pages hold 528 bytes is read with its addresses converted (page x 1024 +
// offset); erases and programming are refused on it (0xC86A2053) until it reports 512-byte pages.
// Identification never changes the part's page size: that setting is one-time and needs a power
// cycle.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- engine registers and control words ----

constexpr uint32_t KOP_SORN_FLASH_OWNER = 0x80000800;
constexpr uint32_t KOP_SORN_FLASH_SAVED0 = 0x80000442;
constexpr uint32_t KOP_SORN_FLASH_SAVED1 = 0x80000443;
constexpr uint32_t KOP_SORN_SPI_TRANSMIT = 0x80000C26;
constexpr uint32_t KOP_SORN_SPI_RECEIVE = 0x80000C27;
constexpr uint32_t KOP_SORN_SPI_HEADER = 0x80000C28;
constexpr uint32_t KOP_SORN_SPI_CONTROL = 0x80000C29;
constexpr uint32_t KOP_SORN_SPI_ENABLE = 0x400;
constexpr uint32_t KOP_SORN_SPI_BUSY = 1u << 21;
constexpr uint32_t KOP_SORN_SPI_COMMAND = 0xFu << 11;

// Flash facts.
constexpr uint8_t KOP_SORN_DATAFLASH_MAKER = 0x1F;
constexpr uint32_t KOP_SORN_GENERIC_FLASH_SIZE = 0x100000;
constexpr uint32_t KOP_SORN_FLASH_SECTOR = 0x1000;
constexpr uint32_t KOP_SORN_FLASH_WINDOW = 0x4000000;  // the largest flash the engine's addresses reach
constexpr uint32_t KOP_SORN_DATAFLASH_PAGE_SIZE_COMMAND = 0x3D2A80A6;

// ---- function-table slots ----

uint32_t _KopSornGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id);
uint32_t _KopSornGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopSornGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info);
uint32_t _KopSornAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopSornReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornFlashWriteEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornFlashWriteDisable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t _KopSornReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value);
uint32_t _KopSornReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value);
uint32_t _KopSornWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t _KopSornWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value);
uint32_t _KopSornWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value);
// size in: the buffer's bytes; a missing or short buffer gets the flash size and 0xC86A0002.
uint32_t _KopSornReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size);
uint32_t _KopSornWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress);
// flags bit 0: the region is erased already.
uint32_t _KopSornWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t offset,
                                    uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornWriteStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t unprotect);

// ---- internal ----

// Identifies the flash chip once (a known flash ID is kept) and fills the flash description.
uint32_t _KopSornGetFlashInformation(KOP_ADAPTER_HANDLE handle);
// Runs one control word: write, then poll busy (bit 21); 0xC86A0004 when it stays busy.
uint32_t _KopSornSetSpiControlRegister(KOP_ADAPTER_HANDLE handle, uint32_t control);
// Polls the chip's status until it is ready (10 ms apart, at most 100,000 waits): true while still busy.
bool _KopSornIsFlashBusy(KOP_ADAPTER_HANDLE handle);
// width 0 byte, 1 word, 2 dword; the value as the flash's little-endian bytes.
uint32_t _KopSornReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value, uint32_t width);
// size in/out as _KopSornReadFlashImage's.
uint32_t _KopSornReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t* size,
                               KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value, uint32_t width);
uint32_t _KopSornEraseFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornEraseFlashAtmel(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornWriteFlashAtmel(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t offset,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornWriteWholeFlash(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t offset,
                                 KOP_PROGRESS_CALLBACK progress);

// Engine steps the operations share (sorn_flash_spi.cpp).
// Reads the control register, keeps the bits of `kept`, ORs in `value` and runs it.
uint32_t _KopSornSpiControl(KOP_ADAPTER_HANDLE handle, uint32_t kept, uint32_t value);
uint32_t _KopSornSpiEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSpiDisable(KOP_ADAPTER_HANDLE handle);
// Releases chip select (ends a frame left open).
uint32_t _KopSornSpiEndFrame(KOP_ADAPTER_HANDLE handle);
// A one-byte command (write enable, write disable, chip erase, status-register enable).
uint32_t _KopSornSpiCommand(KOP_ADAPTER_HANDLE handle, uint8_t opcode);
// An opcode and a 24-bit address, no data.
uint32_t _KopSornSpiAddressCommand(KOP_ADAPTER_HANDLE handle, uint8_t opcode, uint32_t address);
// Takes flash ownership unless the caller holds it (reads: either kind; writes: write ownership);
// *taken says whether it must be given back.
uint32_t _KopSornTakeFlash(KOP_ADAPTER_HANDLE handle, bool write, bool* taken);
void _KopSornGiveFlash(KOP_ADAPTER_HANDLE handle, bool taken);
// The chip's address of a flash byte: DataFlash with 528-byte pages counts pages of 1024.
uint32_t _KopSornFlashChipAddress(KOP_ADAPTER_HANDLE handle, uint32_t address);
// The control word's data-length field for n bytes (1 to 4).
constexpr uint32_t _KopSornSpiDataLength(uint32_t n) { return (n & 3) << 17; }
