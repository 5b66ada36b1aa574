// Registers and flash through the base driver: register reads and writes with a retry while the
// driver answers busy, the flash read and written at its place in the register space, a dword-wise
// image read under flash ownership and a byte-wise verify against an image. Every transfer is a
// register transaction (type 9, module 0) of the base-driver channel.
#include <cstring>

#include "kopadapter.h"
#include "kopbasedriver.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

constexpr uint32_t kBaseDriverFlashErrors = 0x880000;
constexpr uint32_t kOwnershipUnits = 4096;  // bytes or words between two ownership pauses
constexpr uint32_t kBaseDriverOwnershipPauseMs = 5;
constexpr uint32_t kBaseDriverVerifyProgressStep = 1000;

// __FILE__ and __LINE__ expand here, so the handle check is given this place and not that of the
// caller.
bool BaseDriverIsHandleValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// Flash ownership for reading, given back for a pause every 4,096 units. A family without
// ownership answers 0xC86A0003: no ownership is needed then, and none is given back.
class ReadOwnership {
public:
    // Construction does not take ownership: the user calls Acquire and checks its status before
    // touching the flash.
    explicit ReadOwnership(KOP_ADAPTER_HANDLE handle) : Handle_(handle) {}
    // Covers the early returns of the read and verify loops, so none of them has to release by
    // hand.
    ~ReadOwnership() { Release(); }
    // A copy would carry Held_ along and give the same ownership back a second time.
    ReadOwnership(const ReadOwnership&) = delete;
    ReadOwnership& operator=(const ReadOwnership&) = delete;

    uint32_t Acquire() {
        const uint32_t status = KopAcquireFlashOwnership(Handle_, 0);
        // Held_ follows the real answer, not the returned one: KOP_NOT_IMPLEMENTED becomes success
        // for the caller but leaves Held_ false, so Release does nothing later.
        Held_ = status == KOP_SUCCESS;
        return status == KOP_NOT_IMPLEMENTED ? KOP_SUCCESS : status;
    }
    void Release() {
        if (Held_) KopReleaseFlashOwnership(Handle_);
        // Clearing the flag makes a repeated Release harmless, such as the destructor running
        // after a Pause that could not get ownership back.
        Held_ = false;
    }
    // Gives ownership back for a while so that the firmware and the base driver reach the flash.
    uint32_t Pause() {
        // After a failed Pause nothing is held, so the caller has to stop reading. The error from
        // Acquire is passed on unchanged.
        Release();
        KopDelayMilliseconds(kBaseDriverOwnershipPauseMs);
        const uint32_t status = Acquire();
        if (status != KOP_SUCCESS) KopDebugPrint(kBaseDriverFlashErrors, "Lost flash access!\n");
        return status;
    }

private:
    KOP_ADAPTER_HANDLE Handle_;
    bool Held_ = false;
};

// The checks of a flash access of width bytes at offset, and its place in the register space.
uint32_t FlashAccessAddress(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t width, uint32_t* address) {
    if (!BaseDriverIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // The sum is made in 64 bits: offset 0xFFFFFFFF with width 4 would wrap to 3 in 32 bits and
    // pass. An access that ends exactly at flash_size is accepted.
    if (uint64_t{offset} + width > flash_size) return KOP_INVALID_PARAMETER;
    // An access must stay inside one dword. A 16-bit access at offset 0x09 covers bytes 1 and 2 of
    // its dword and passes; at 0x0B it would cross into the next dword and is refused. A 32-bit
    // access needs an offset divisible by four, and single bytes have no such limit.
    if ((width == 2 && (offset & 3) == 3) || (width == 4 && (offset & 3) != 0)) return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    uint32_t flash_offset = 0;
    status = KopGetFlashOffset(handle, &flash_offset);
    if (status != KOP_SUCCESS) return status;
    *address = flash_offset + offset;
    return KOP_SUCCESS;
}

template <typename T>
uint32_t ReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    uint32_t address = 0;
    const uint32_t status = FlashAccessAddress(handle, offset, sizeof(T), &address);
    if (status != KOP_SUCCESS) return status;
    // Tested after the address checks, so a bad offset is reported first even when value is null
    // as well.
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return _KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_REGISTER, 0, address, value, sizeof(T));
}

template <typename T>
uint32_t WriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, T value) {
    uint32_t address = 0;
    const uint32_t status = FlashAccessAddress(handle, offset, sizeof(T), &address);
    if (status != KOP_SUCCESS) return status;
    return _KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_REGISTER, 0, 0, address, &value, sizeof(T));
}

}  // namespace

// ---- registers ----

// Register transactions are sent again while the base driver answers busy.
uint32_t _KopBaseDriverReadRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return _KopOsSpecBaseDriverReadRegister32(handle, offset, value);
}

uint32_t _KopBaseDriverWriteRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return _KopOsSpecBaseDriverWriteRegister32(handle, offset, value);
}

// ---- flash accessors ----

uint32_t _KopBaseDriverReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    // The pointer type selects T, and sizeof(T) then sets both the checks and the transfer size;
    // the 16-bit and 32-bit forms work the same way.
    return ReadFlash(handle, offset, value);
}

uint32_t _KopBaseDriverReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return ReadFlash(handle, offset, value);
}

uint32_t _KopBaseDriverReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return ReadFlash(handle, offset, value);
}

uint32_t _KopBaseDriverWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return WriteFlash(handle, offset, value);
}

uint32_t _KopBaseDriverWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return WriteFlash(handle, offset, value);
}

uint32_t _KopBaseDriverWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return WriteFlash(handle, offset, value);
}

// ---- image read ----

uint32_t _KopBaseDriverReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                      KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopDravoBaseDriverReadFlashImage\n");
    // The handle is checked before its serial flash size is read.
    if (!BaseDriverIsHandleValid(handle) || buffer == nullptr || length == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Invalid adapter handle!");
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t serial_size = handle->FlashInformation.SerialFlashSize;
    // The length must lie between the flash size and the serial flash size. With a flash size of
    // 0x100000 and a serial size of 0x200000, a length of 0x300000 is refused and set to 0x200000,
    // while 0x80000 is refused and set to 0x100000. The two cases differ in their status code.
    if (*length > serial_size) {
        *length = serial_size;
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    const uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    if (*length < flash_size) {
        *length = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    return _KopDravoBaseDriverReadFlashData(handle, 0, *length, reinterpret_cast<uint32_t*>(buffer), progress);
}

uint32_t _KopDravoBaseDriverReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint32_t* words,
                                          KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopDravoBaseDriverReadFlashData\n");
    if (!BaseDriverIsHandleValid(handle)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Invalid adapter handle!");
        return KOP_INVALID_PARAMETER;
    }
    // Widened before adding, so that a large offset plus length cannot wrap around and slip under
    // the size checks.
    const uint64_t requested_end = uint64_t{offset} + length;
    if (words == nullptr || requested_end > handle->FlashInformation.SerialFlashSize) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Trying to read beyond flash size!");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    uint64_t end = requested_end;
    // Passing the serial flash size is an error, but passing the flash size merely shortens the
    // read. With a flash size of 0x100000, offset 0xFF000 and length 0x2000 the end drops from
    // 0x101000 to 0x100000, and the call still answers success after 0x1000 bytes.
    if (requested_end > flash_size) {
        if (offset >= flash_size) {
            KopDebugPrint(KOP_DEBUG_FLASH, "FlashSize lower then offset");
            return KOP_FLASH_INDEX_BAD_OUT_RANGE;
        }
        KopDebugPrint(KOP_DEBUG_FLASH, "FlashSize %x", flash_size);
        end = flash_size;
    }

    ReadOwnership ownership(handle);
    status = ownership.Acquire();
    if (status != KOP_SUCCESS) return status;
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    for (uint64_t i = 0; offset + 4 * i < end; ++i) {
        // The index counts dwords here, so a pause comes after 16,384 bytes. A length of 0x10000
        // reports 25, 50 and 75 percent; 100 is not reported. The percentage refers to the
        // requested length, even when the read was shortened.
        if (i != 0 && i % kOwnershipUnits == 0) {
            if (progress != nullptr) progress(static_cast<uint8_t>(4 * i * 100 / length));
            status = ownership.Pause();
            if (status != KOP_SUCCESS) return status;
        }
        uint32_t value = 0;
        status = KopReadFlash32(handle, static_cast<uint32_t>(offset + 4 * i), &value);
        if (status != KOP_SUCCESS) return status;
        // Copying bytes avoids a dword store, so the caller's buffer, which may have started as a
        // uint8_t pointer, need not be aligned.
        std::memcpy(bytes + 4 * i, &value, 4);
    }
    return KOP_SUCCESS;
}

// ---- verify ----

uint32_t _KopBaseDriverVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t /*ignored*/, uint8_t* image, uint32_t length,
                                   uint32_t* first_bad_offset, KOP_PROGRESS_CALLBACK progress) {
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    uint32_t chip_size = 0;
    status = KopGetSerialFlashSize(handle, &chip_size);
    if (status != KOP_SUCCESS) return status;
    // The image has to cover the whole flash exactly; a shorter image is not compared as a prefix.
    if (length != flash_size) {
        KopDebugPrint(kBaseDriverFlashErrors, "There is a mismatch between flash and file sizes\n");
        return KOP_INVALID_PARAMETER;
    }
    if (image == nullptr) return KOP_INVALID_PARAMETER;

    ReadOwnership ownership(handle);
    status = ownership.Acquire();
    if (status != KOP_SUCCESS) return status;
    for (uint32_t i = 0; i < length; ++i) {
        // Here the index counts bytes, so ownership is given back four times as often per byte as
        // in the dword read above.
        if (i != 0 && i % kOwnershipUnits == 0) {
            status = ownership.Pause();
            if (status != KOP_SUCCESS) return status;
        }
        if (i % kBaseDriverVerifyProgressStep == 0 && progress != nullptr) {
            // The product is made in 64 bits because i * 100 would overflow 32 bits from offset
            // 42,949,673 on. At i = 524,000 of 1,048,576 bytes the callback gets 49.
            progress(static_cast<uint8_t>(uint64_t{i} * 100 / length));
        }
        uint8_t byte = 0;
        status = KopReadFlash8(handle, i, &byte);
        // A failed read and a differing byte both stop the loop and store the offset; the status
        // tells them apart. The original read error is replaced by KOP_FLASH_READ_FAILED. A lost
        // ownership returns earlier and leaves first_bad_offset untouched.
        if (status != KOP_SUCCESS || byte != image[i]) {
            if (first_bad_offset != nullptr) *first_bad_offset = i;
            return status != KOP_SUCCESS ? KOP_FLASH_READ_FAILED : KOP_FLASH_IMAGE_BAD;
        }
    }
    return KOP_SUCCESS;
}
