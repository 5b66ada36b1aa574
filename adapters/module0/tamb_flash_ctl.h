// Adapter module 0's chipset-LAN flash (MAC ids 50 to 62): the NVM region's bytes, words and banks
// through the shared code's hardware-sequenced cycles, and the chipset flash controller's
// software-sequenced cycles (an eight-entry opcode menu, prefix opcodes for write enable, the data
// byte count) for byte access, erases, the chip's id, its identification and the sizing from the
// chipset's flash descriptor.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- the NVM region through the shared code (byte offsets inside the region) ----

// Failed reads answer 0xC86A2052, failed writes and erases 0xC86A2051; a bad handle or a null
// output 1.
uint32_t _KopMokvReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopMokvReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopMokvReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopMokvWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopMokvWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopMokvWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// Erases both NVM banks.
uint32_t _KopMokvEraseFlashImage(KOP_ADAPTER_HANDLE handle);
// Erases the NVM banks the region touches; 1 when the 4 KB-rounded region passes the flash's end.
uint32_t _KopMokvEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);

// ---- software sequencing ----

// Waits out a cycle in progress (4,999 polls 1 us apart) and clears done and error.
uint32_t _KopMokFlashControlSSWaitIdle(KOP_ADAPTER_HANDLE handle);
// Starts the prepared cycle and polls for done (0), error (0xC86A2019) or nothing (0xC86A0004).
uint32_t _KopMokFlashControlSSRunCycle(KOP_ADAPTER_HANDLE handle, uint32_t polls);
uint32_t _KopMokFlashControlSSReadData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopMokFlashControlSSWriteData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
// Erases the chip block by block; a chip row without a block size is refused (1).
uint32_t _KopMokFlashControlSSEraseFlash(KOP_ADAPTER_HANDLE handle);
// Erases the 4 KB sectors from the start offset to its end; an empty region erases nothing (0).
uint32_t _KopMokFlashControlSSEraseRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length);
uint32_t _KopMokFlashControlWriteEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopMokFlashControlWriteDisable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopMokFlashControlWriteStatusRegister(KOP_ADAPTER_HANDLE handle);
// The chip's id from menu entry 5 (first byte high); kept on a failure; two equal bytes give
// 0xEF00 with that byte, but for 0xFFFF (no answer).
uint32_t _KopMokFlashControlReadFlashId(KOP_ADAPTER_HANDLE handle, uint16_t* id);
// Tries the read-id opcodes 0x90, 0xAB, 0x15 and 0x9F and applies the first known chip.
uint32_t _KopMokFlashControlIdentifyFlash(KOP_ADAPTER_HANDLE handle);
// Sizes the flash from the descriptor's first component (0xC86A2010 without the signature).
uint32_t _KopMokFlashControlInitFromDescriptor(KOP_ADAPTER_HANDLE handle);
void _KopMokFlashControlInstallSoftwareSequencing(KOP_ADAPTER_HANDLE handle);

// ---- raw registers ----

uint32_t _KopMokFlashControlReadSSStatus(KOP_ADAPTER_HANDLE handle, uint8_t* status);
uint32_t _KopMokFlashControlWriteSSStatus(KOP_ADAPTER_HANDLE handle, uint8_t status);
uint32_t _KopMokFlashControlReadSSControl(KOP_ADAPTER_HANDLE handle, uint32_t* control);
uint32_t _KopMokFlashControlWriteSSControl(KOP_ADAPTER_HANDLE handle, uint32_t control);
uint32_t _KopMokFlashControlWriteOpcodeType(KOP_ADAPTER_HANDLE handle, uint16_t types);
// Entries 0-3 in the low dword (0x98), 4-7 in the high one (0x9C), entry 0 in the lowest byte.
uint32_t _KopMokFlashControlWriteOpcodeMenu(KOP_ADAPTER_HANDLE handle, uint64_t menu);
