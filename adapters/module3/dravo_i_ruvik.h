// Adapter module 3: the newest 10G generation's (Ruvik) own module functions: the firmware's recovery
// state as the open and the NVM operations see it, the firmware version text and the raw firmware
// command of the SendAdminQCmd slot.
#pragma once

#include <cstdint>

#include "kop.h"

// A little-endian u32 from and into four bytes (command descriptors, buffers, image headers).
inline uint32_t _KopRuvikLoadLe32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
inline void _KopRuvikStoreLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// True when the firmware reports a recovery mode other than 0 (none) and 5.
bool _KopRuvikIsFirmwareInRecoveryMode(KOP_ADAPTER_HANDLE handle);

// The firmware version as "FW:%d.%d API:%d.%d.%d" into text (64 bytes); the versions stay in the
// hardware record for the open's API check. 0xC86A0A02 (and an empty text) when the firmware does
// not answer.
constexpr uint32_t KOP_RUVIK_FIRMWARE_VERSION_TEXT = 64;
uint32_t _KopRuvikGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);

// Sends a 32-byte command descriptor with its buffer on the command path the open chose; the
// completed descriptor and buffer are left in the caller's memory. The last argument is not used.
uint32_t _KopDravoSendAdminCommand(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                   uint32_t buffer_size, uint8_t postpone);
