// The one-time-programmable memory (iNVM) of the Yelk group (MAC ids 70 to 72): its geometry for the
// access layer's OTP services, 32-bit word and lock-bit access, and the write of an image into the
// shadow RAM.
#pragma once

#include <cstdint>

#include "kop.h"

// The key that enables iNVM programming in the programming register: a fixed value of the device.
constexpr uint32_t KOP_YELK_INVM_PROGRAMMING_KEY = 0x4E564D50;

uint32_t _KopYelkInitializeOtp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopYelkIsOtpAvailable(KOP_ADAPTER_HANDLE handle, uint8_t* available);
uint32_t _KopYelkReadOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopYelkWriteOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopYelkGetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* lock);
uint32_t _KopYelkSetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t lock);
uint32_t _KopYelkGetOtpProtectionStatus(KOP_ADAPTER_HANDLE handle, uint8_t* protected_flag);
// Clears the 2,048 shadow-RAM words, then writes the image's words (little-endian byte pairs; an odd
// last byte is ignored): 0; 1 for an image above 4,097 bytes; 0xC86A2001 when a word is not done.
uint32_t _KopYelkWriteOtpToShadowRam(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
