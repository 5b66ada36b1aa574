// Adapter module 3: the newest 10G generation's (Ruvik) flash in global blank flash mode, reached by
// toggling the serial flash chip's lines through the bit-bang register behind the RDA window: the
// window access, one SPI transaction, the chip's commands, and the whole-flash erase, write, read and
// verification the function table takes in that mode.
#pragma once

#include <cstdint>

#include "kop.h"

// The RDA window: wait for it to be idle, and read or write (write != 0) the 64-bit bit-bang register.
uint32_t _KopRuvikPollRdaSemaphore(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikAccessRda(KOP_ADAPTER_HANDLE handle, uint64_t* value, uint32_t write);
uint32_t _KopRuvikReadBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t* value);
uint32_t _KopRuvikWriteBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t value);

// One byte, most significant bit first: sent when `send` is non-zero, else received into *byte.
uint32_t _KopRuvikShiftByte(KOP_ADAPTER_HANDLE handle, uint8_t* byte, uint32_t send);
// One transaction: the chip selected, out_count bytes sent, in_count bytes received, deselected.
uint32_t _KopRuvikBitBang(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in,
                          uint32_t in_count);

// The chip's commands (24-bit addresses, most significant byte first).
uint32_t _KopRuvikBitBangSendCommandRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count);
uint32_t _KopRuvikBitBangSendCommandReadStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t* status);
uint32_t _KopRuvikBitBangSendCommandWriteEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikBitBangSendCommandPageProgram(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                                uint32_t length);
uint32_t _KopRuvikBitBangSendCommandSubsectorErase(KOP_ADAPTER_HANDLE handle, uint32_t offset);
uint32_t _KopRuvikBitBangSendCommandBulkErase(KOP_ADAPTER_HANDLE handle);

// Reads below 16 MB; waits out the chip's write in progress (at most 228 s).
uint32_t _KopRuvikBitBangRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count);
uint32_t _KopRuvikBitBangWaitWriteInProgress(KOP_ADAPTER_HANDLE handle);
// Programs the runs of non-blank bytes of 1 to 256 bytes inside one 256-byte page.
uint32_t _KopRuvikBitBangProgramBlank(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                      uint32_t length);
uint32_t _KopRuvikBitBangProgramBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                       uint32_t length);
// Erases the 4 KB at a 4 KB-aligned offset (size up to 4,096) or the whole flash (size = flash size).
uint32_t _KopRuvikBitBangErase(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size);

// Slots of global blank flash mode; outside it each gives 0xC86A0005.
uint32_t _KopRuvikBitBangEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikBitBangWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikBitBangWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                 uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikBitBangReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                        KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikBitBangVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                                     uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
