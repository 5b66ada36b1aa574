// Adapter module 0's flash: where the flash is (the flash BAR, or a window behind the first BAR on
// the new family), its identification (parallel id in the window, bit-banged JEDEC id on the serial
// parts, the NVM-configured and trial-and-error detection of the flash-NVM parts), the size limit the
// NVM configures, the FLOP erase opcodes, the bit-banged interface description and its hooks, the
// flash information queries, and the family's own flash primitives: write control through EECD,
// erases through FLA, access through the I/O BAR, the image read through the window, the image write
// that keeps the first 8 KB, and the checksum of an image in memory.
//
// The before-access hook asks for the flash pins through FLA's request bit and waits for the grant;
// when the grant never comes the access goes on, and the family state's `flash_grant_missing` flag
// records it. The family's serial erases clear the flag, run the device core's erase and answer
// 0xC86A0004 when the flag was set meanwhile: nothing reached the chip.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- identification ----

uint32_t _KopTambStoreFlashAddress(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device);
uint32_t _KopTambMapAndIdFlash(KOP_ADAPTER_HANDLE handle);
void _KopTambInitSerialFlashInterface(KOP_ADAPTER_HANDLE handle);
void _KopTambSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle);
void _KopTambSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle);
void _KopTambInitFlswRegisters(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address);
uint32_t _KopTambGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopTambGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id);
uint32_t _KopTambGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info);
// Bytes (not a status word).
uint32_t _KopTambGetEepromFlashSize(KOP_ADAPTER_HANDLE handle);
bool _KopTambIsNvmInFlash(KOP_ADAPTER_HANDLE handle);
bool _KopTambIsEepromValid(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetFlashOpcodesInRegisterSet(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetConfiguredPilsaFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id);
uint32_t _KopTambGetPilsaFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id);
uint32_t _KopTambFillAndCommitShadowRam(KOP_ADAPTER_HANDLE handle, uint8_t chip_erase_opcode,
                                        uint8_t sector_erase_opcode, uint32_t sector_size, uint8_t flag);
uint32_t _KopTambGetProtectedFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id);
uint32_t _KopTambGetFlashIdFromRegisterSet(KOP_ADAPTER_HANDLE handle);

// ---- access, erase and image writes ----

uint32_t _KopTambEnableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambDisableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambRegisterSetEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambPilsaEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVarnothEraseFlashImage(KOP_ADAPTER_HANDLE handle);
// The device core's bit-banged erases, failing with 0xC86A0004 when the pins were not granted.
uint32_t _KopTambSerialEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSerialEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
uint32_t _KopTambReadFlashIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTambReadFlashIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopTambReadFlashIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopTambWriteFlashIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopTambWriteFlashIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopTambWriteFlashIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopPondoReadFlashImageMemoryMappedIo(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                               KOP_PROGRESS_CALLBACK progress);
uint32_t _KopTambVarnothWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                        KOP_PROGRESS_CALLBACK progress);
// Words 0x00-0x3F of the image (at least 128 bytes) leave summing to 0xBABA.
uint32_t _KopTambUpdateChecksumInImage(uint8_t* image);
uint32_t _KopTambGetFlashVerifyStartOffset(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                           uint32_t* start_offset);
