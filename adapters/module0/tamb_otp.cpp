// The Yelk group's iNVM as the access layer's OTP: 64 words of 4 bytes, a lock bit per 8 bytes.
#include "tamb_otp.h"

#include "kopdebug.h"
#include "kopstatus.h"

namespace {

// Reads and programs the iNVM words and their lock bits through MAC registers, and loads an image
// into shadow RAM. Initialization stores the geometry and the bit timeout in the handle; the
// lock-bit index and the programming waits are derived from them, so it has to run first. Both
// programming paths write the key, compare what the memory holds, wait for ready, write and
// compare again for up to ten attempts, and write 0 to the programming register on every exit. The
// shadow-RAM path is separate: it uses its own register and needs neither the key nor the
// geometry.
constexpr uint32_t kOtpInvmData = 0x12120;
constexpr uint32_t kOtpInvmLock = 0x12220;
constexpr uint32_t kOtpProgramming = 0x12324;
constexpr uint32_t kOtpProtection = 0x12114;
constexpr uint32_t kOtpSrwr = 0x12018;
// Ready means bit 0 set and bit 2 clear: of the two bits in the mask, the value must be exactly
// 0x1.
constexpr uint32_t kOtpReadyMask = 0x5;
constexpr uint32_t kOtpReady = 0x1;
constexpr uint32_t kOtpPollUs = 5;
constexpr uint32_t kOtpAttempts = 10;
constexpr uint8_t kOtpUnitBytes = 4;
constexpr uint16_t kOtpUnits = 64;
constexpr uint8_t kOtpUnitsPerLock = 2;
constexpr uint32_t kOtpBitTimeoutUs = 10;
constexpr uint32_t kOtpShadowWords = 2048;
// The 2048 words take 4096 bytes; one more is accepted because an odd last byte is dropped by the
// division by 2.
constexpr uint32_t kOtpShadowMaxBytes = 4097;
constexpr uint32_t kOtpSrwrPolls = 100;
constexpr uint32_t kOtpSrwrStart = 0x1, kOtpSrwrDone = 0x2;

// Polls the programming register every 5 us for at most `limit_us`: true once it reads ready.
bool OtpWaitReady(KOP_ADAPTER_HANDLE handle, uint32_t limit_us) {
    // A limit of 0 answers false without reading the register. A limit of 384 us gives 77 polls,
    // at 0, 5 and so on up to 380.
    for (uint32_t waited = 0; waited < limit_us; waited += kOtpPollUs) {
        uint32_t value = 0;
        static_cast<void>(KopReadMacRegister32(handle, kOtpProgramming, &value));
        if ((value & kOtpReadyMask) == kOtpReady) return true;
        KopDelayMicroseconds(kOtpPollUs);
    }
    return false;
}

uint32_t OtpLockGroup(KOP_ADAPTER_HANDLE handle) {
    // Bytes covered by one lock bit: 4 x 2 = 8, so offset 12 belongs to lock bit 1. The fallback
    // gives the same 8 while the geometry is still 0 and keeps the callers from dividing by zero.
    const uint32_t group = uint32_t{handle->OtpInformation.WordSize} * handle->OtpInformation.WordsPerLockBit;
    return group == 0 ? uint32_t{kOtpUnitBytes} * kOtpUnitsPerLock : group;
}

// Writes one shadow-RAM word and waits for its done bit (100 polls 5 us apart).
bool OtpShadowWrite(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t word) {
    // Data goes in bits 31:16, the word address from bit 2 up and the start bit in bit 0: address
    // 3 with word 0x1234 becomes 0x1234000D.
    static_cast<void>(KopWriteMacRegister32(handle, kOtpSrwr, uint32_t{word} << 16 | address << 2 | kOtpSrwrStart));
    for (uint32_t i = 0; i < kOtpSrwrPolls; ++i) {
        uint32_t value = 0;
        static_cast<void>(KopReadMacRegister32(handle, kOtpSrwr, &value));
        if ((value & kOtpSrwrDone) != 0) return true;
        KopDelayMicroseconds(kOtpPollUs);
    }
    return false;
}

}  // namespace

uint32_t _KopYelkInitializeOtp(KOP_ADAPTER_HANDLE handle) {
    KOP_OTP_INFORMATION& info = handle->OtpInformation;
    info.WordSize = kOtpUnitBytes;
    info.WordCount = kOtpUnits;
    info.WordsPerLockBit = kOtpUnitsPerLock;
    info.OneBitWriteTimeoutUs = kOtpBitTimeoutUs;
    KopDebugPrint(KOP_DEBUG_EEPROM,
                  "_KopYelkInitializeOtp:\n\tAccessUnitSizeInBytes\t\t= %08X\n\tAccessUnitsPerLockBit\t\t=%08X\n"
                  "\tSizeInAccessUnits\t\t= %08X\n\tOneBitWriteTimeoutUs\t\t=%08X\n\n",
                  info.WordSize, info.WordsPerLockBit, info.WordCount, info.OneBitWriteTimeoutUs);
    return KOP_SUCCESS;
}

uint32_t _KopYelkIsOtpAvailable(KOP_ADAPTER_HANDLE /*handle*/, uint8_t* available) {
    *available = 1;
    return KOP_SUCCESS;
}

uint32_t _KopYelkReadOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // The byte offset is rounded down to its 32-bit word, so offset 6 reads the word at 4.
    const uint32_t status = KopReadMacRegister32(handle, kOtpInvmData + (offset & ~3u), value);
    KopDebugPrint(KOP_DEBUG_EEPROM, "_KopYelkReadOtp32:\n\tByteOffset\t\t= %08X\n\t*Buffer\t\t=%08X\n\n", offset,
                  *value);
    return status;
}

uint32_t _KopYelkWriteOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    // With the 10 us bit timeout this is 3840 us, and each wait below gets a tenth of it, 384 us.
    // A timeout of 0 ends the loop before anything is written.
    const uint32_t total_us = handle->OtpInformation.OneBitWriteTimeoutUs * 384;
    const uint32_t wait_us = total_us / 10;
    static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, KOP_YELK_INVM_PROGRAMMING_KEY));
    uint32_t read_back = 0;
    for (uint32_t attempt = 0; attempt < kOtpAttempts; ++attempt) {
        // Reading before writing means that a word which already holds the value is not programmed
        // again. The same read checks the write made by the previous attempt.
        static_cast<void>(KopReadOtp32(handle, offset, &read_back));
        if (read_back == value) {
            static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, 0));
            return KOP_SUCCESS;
        }
        if (total_us == 0 || !OtpWaitReady(handle, wait_us)) break;
        static_cast<void>(KopWriteMacRegister32(handle, kOtpInvmData + (offset & ~3u), value));
        // The result can be dropped, since the comparison at the top of the next attempt decides
        // whether the write took.
        static_cast<void>(OtpWaitReady(handle, wait_us));
    }
    static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, 0));
    KopDebugPrint(KOP_DEBUG_EEPROM,
                  "_KopYelkWriteOtp32:\t%s\n\tByteOffset\t\t= %08X\n\tBuffer\t\t=%08X\n\t\tReg32Value\t\t=%08X\n\n",
                  KopStatusTextOrUnknown(KOP_OTP_ACCESS_FAILED), offset, value, read_back);
    return KOP_OTP_ACCESS_FAILED;
}

uint32_t _KopYelkGetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* lock) {
    const uint32_t index = offset / OtpLockGroup(handle);
    uint32_t value = 0;
    // Each lock bit has a 32-bit register of its own, and only bit 0 of it is used.
    static_cast<void>(KopReadMacRegister32(handle, kOtpInvmLock + 4 * index, &value));
    *lock = static_cast<uint8_t>(value & 1);
    KopDebugPrint(KOP_DEBUG_EEPROM, "_KopYelkGetOtpLockBit:\n\tLockBitIndex\t\t= %08X\n\t*LockBit\t\t=%08X\n", index,
                  *lock);
    return KOP_SUCCESS;
}

uint32_t _KopYelkSetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t lock) {
    const uint32_t index = offset / OtpLockGroup(handle);
    // A bit timeout of 10 us gives 12 us for the wait after the write and 12 x 32 = 384 us for the
    // wait before it.
    const uint32_t second_us = 12 * handle->OtpInformation.OneBitWriteTimeoutUs / 10;
    const uint32_t first_us = second_us * 32;
    static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, KOP_YELK_INVM_PROGRAMMING_KEY));
    for (uint32_t attempt = 0; attempt < kOtpAttempts; ++attempt) {
        uint8_t current = 0;
        static_cast<void>(KopGetOtpLockBit(handle, offset, &current));
        // The value read back is masked to 0 or 1, so `lock` must be one of these two to compare
        // equal.
        if (current == lock) {
            static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, 0));
            return KOP_SUCCESS;
        }
        if (first_us == 0 || !OtpWaitReady(handle, first_us)) break;
        static_cast<void>(KopWriteMacRegister32(handle, kOtpInvmLock + 4 * index, lock));
        if (second_us != 0) static_cast<void>(OtpWaitReady(handle, second_us));
    }
    static_cast<void>(KopWriteMacRegister32(handle, kOtpProgramming, 0));
    KopDebugPrint(KOP_DEBUG_EEPROM,
                  "_KopYelkSetOtpLockBit:\t%s\n\tLockBitIndex\t\t= %08X\n\tLockBit\t\t=%08X\n\t\tReg32Value\t\t=%08X\n\n",
                  KopStatusTextOrUnknown(KOP_OTP_ACCESS_FAILED), index, lock, 0u);
    return KOP_OTP_ACCESS_FAILED;
}

uint32_t _KopYelkGetOtpProtectionStatus(KOP_ADAPTER_HANDLE handle, uint8_t* protected_flag) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, kOtpProtection, &value));
    *protected_flag = static_cast<uint8_t>(value & 1);
    KopDebugPrint(KOP_DEBUG_EEPROM, "_KopYelkGetOtpProtectionStatus:\n\tProtectingEnabled\t\t= %08X\n",
                  *protected_flag);
    return KOP_SUCCESS;
}

uint32_t _KopYelkWriteOtpToShadowRam(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    // A null image passes only with a length of 0 or 1, where no image word is read and the call
    // just clears the shadow RAM.
    if (length > kOtpShadowMaxBytes || (image == nullptr && length > 1)) return KOP_INVALID_PARAMETER;
    // Clearing every word first leaves zeros behind an image shorter than the shadow RAM. The
    // first word that times out ends the call, with the earlier words already changed.
    for (uint32_t address = 0; address < kOtpShadowWords; ++address) {
        if (!OtpShadowWrite(handle, address, 0)) return KOP_ADAPTER_HANDLE_INVALID;
    }
    for (uint32_t i = 0; i < length / 2; ++i) {
        const uint16_t word = static_cast<uint16_t>(image[2 * i] | image[2 * i + 1] << 8);
        if (!OtpShadowWrite(handle, i, word)) return KOP_ADAPTER_HANDLE_INVALID;
    }
    return KOP_SUCCESS;
}
