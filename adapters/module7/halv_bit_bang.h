// The 100G module's bit-banged SPI flash: on a globally blank flash (programming mode 5) neither
// the firmware nor the SPI controller reaches the chip, so its lines are driven in software
// through the bit-bang register, which is reached only through the device's RDA register window.
// Layers: one window access, one byte shifted, one framed transfer, the SPI NOR commands, erase,
// program and read with 24-bit offsets, and the image operations of the function table.
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

uint32_t _KopHalvPollRdaSemaphore(KOP_ADAPTER_HANDLE handle);
// Direction: low byte non-zero writes the value, zero reads into it.
uint32_t _KopHalvAccessRda(KOP_ADAPTER_HANDLE handle, uint64_t* value, uint32_t direction);
uint32_t _KopHalvReadBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t* value);
uint32_t _KopHalvWriteBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t value);
// Direction non-zero shifts the byte out; zero shifts a byte in and stores it.
uint32_t _KopHalvShiftByte(KOP_ADAPTER_HANDLE handle, uint8_t* byte, uint32_t direction);
uint32_t _KopHalvBitBang(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in,
                         uint32_t in_count);

uint32_t _KopHalvBitBangSendCommandRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count);
uint32_t _KopHalvBitBangSendCommandWriteEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvBitBangSendCommandPageProgram(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                               uint32_t length);
uint32_t _KopHalvBitBangSendCommandSubsectorErase(KOP_ADAPTER_HANDLE handle, uint32_t offset);
uint32_t _KopHalvBitBangSendCommandBulkErase(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvBitBangSendCommandReadStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t* status);

uint32_t _KopHalvBitBangWaitWriteInProgress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvBitBangErase(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size);
uint32_t _KopHalvBitBangProgramBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length);
uint32_t _KopHalvBitBangProgramBlank(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length);
uint32_t _KopHalvBitBangRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count);

// The image operations of the function table in programming mode 5.
uint32_t _KopHalvBitBangReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                       KOP_PROGRESS_CALLBACK progress);
uint32_t _KopHalvBitBangEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvBitBangWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                        KOP_PROGRESS_CALLBACK progress);
uint32_t _KopHalvBitBangWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopHalvBitBangVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                                    uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
