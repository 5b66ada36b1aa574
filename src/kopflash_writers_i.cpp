// Serial flash image writers: byte by byte through the mapped flash window (with or without
// flash ownership), or over the bit-banged SPI frames with the page-program or the
// auto-address-increment method of the identified chip. They do not erase.
#include <algorithm>

#include "kop.h"
#include "kopflash_i.h"

namespace {

constexpr uint32_t kChunk = 256;            // bytes per SPI program command
// The loop that uses this gives ownership up between slices, so other users of the flash are not
// shut out for a whole image.
constexpr uint32_t kWriterOwnershipSlice = 4096;  // bytes written per hold of flash ownership
constexpr uint32_t kWritersOwnershipPauseMs = 5;   // time left to the firmware between slices
constexpr uint32_t kWriteMask = KOP_DEBUG_FLASH;

// Bytes of the image that fall inside the window (flash offsets below size).
uint32_t WindowCount(uint32_t length, uint32_t offset, uint32_t size) {
    // Must come before the subtraction below, which would wrap for an offset past the size.
    if (offset >= size) return 0;
    // With a size of 0x20000, an image of 0x3000 bytes at offset 0x1E000 has 0x2000 bytes inside
    // the window.
    return static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
}

// Polls the status register up to 1,000 times, 5 microseconds apart; true when the chip is ready.
bool WaitWhileBusy(KOP_ADAPTER_HANDLE handle) {
    // The delays add up to 5 milliseconds at most; the status reads come on top.
    for (int poll = 0; poll < 1000; ++poll) {
        if ((_KopSerialFlashReadStatusRegister(handle) & KOP_SPI_STATUS_BUSY) == 0) return true;
        KopDelayMicroseconds(5);
    }
    return false;
}

// The chip size for the progress figures; 0 when none is known.
uint32_t ChipSize(KOP_ADAPTER_HANDLE handle) {
    uint32_t size = 0;
    // A failed query and a size of 0 are treated alike. Both SPI writers stop on 0, which also
    // keeps it from becoming the divisor in ChunkPercent.
    if (KopGetSerialFlashSize(handle, &size) != KOP_SUCCESS || size == 0) {
        KopDebugPrint(kWriteMask, "Failed to read flash chip size\n");
        return 0;
    }
    return size;
}

uint8_t ChunkPercent(uint32_t c, uint32_t length, uint32_t offset, uint32_t chip_size) {
    // Adds the progress within the image to the share of the chip below offset. For c 512, length
    // 1024, offset 1024 and a chip of 4096 bytes that is 25 + 25 = 50. The sum stays within 100 as
    // long as the image fits the chip, and the 64-bit products keep large offsets from
    // overflowing.
    return static_cast<uint8_t>(uint64_t{c} * 100 / (uint64_t{offset} + length) + uint64_t{offset} * 100 / chip_size);
}

// The strategy writer of the identified chip.
uint32_t StrategyWrite(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                       KOP_PROGRESS_CALLBACK progress) {
    switch (handle->FlashInformation.Strategy) {
        case KOP_FLASH_STRATEGY_AAI:
            return _KopSstSerialFlashWriteImage(handle, image, length, offset, progress);
        case KOP_FLASH_STRATEGY_PAGE:
            return _KopAtmelSerialFlashWriteImage(handle, image, length, offset, progress);
        default:
            return KOP_FLASH_ID_UNKNOWN;
    }
}

}  // namespace

uint32_t _KopSerialWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                   KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->FlashInformation.Identified == 0) return KOP_FLASH_ID_UNKNOWN;

    // The mapped window under flash ownership is tried first.
    uint32_t status = _KopSerialFlashUsingBarsWriteImage(handle, image, length, offset, progress);
    // Only KOP_NOT_IMPLEMENTED leads to the window writer that works without ownership; any other
    // failure goes straight to SPI.
    if (status == KOP_NOT_IMPLEMENTED) {
        status = _KopSerialFlashUsingBarsWriteImageFallback(handle, image, length, offset, progress);
    }
    if (status != KOP_SUCCESS) {
        // Starts over with the whole image, including bytes that the window writer may already
        // have programmed.
        status = StrategyWrite(handle, image, length, offset, progress);
    } else {
        // The window covers the flash below its size; the rest goes over SPI.
        uint32_t size = handle->FlashInformation.FlashSize;
        KopGetFlashSize(handle, &size);
        uint64_t end = uint64_t{offset} + length;
        // With a size of 0x20000, an offset of 0x1F000 and a length of 0x2000, end is 0x21000: the
        // window took the first 0x1000 bytes and the other 0x1000 go over SPI from 0x20000.
        if (end > size) {
            // When offset already lies past the window, the window writer wrote nothing; from is
            // then offset, and the whole image goes over SPI.
            uint32_t from = std::max(size, offset);
            status = StrategyWrite(handle, image + (from - offset), static_cast<uint32_t>(end - from), from, progress);
        }
    }
    if (status == KOP_SUCCESS && progress != nullptr) progress(100);
    return status;
}

uint32_t _KopSerialFlashUsingBarsWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                            KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    auto* window = static_cast<volatile uint8_t*>(handle->FlashInformation.FlashWindow);
    if (window == nullptr) {
        KopDebugPrint(kWriteMask, "Flash not mapped!");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kWriteMask, "KopGetFlashSize failed");
        return status;
    }
    status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kWriteMask, "KopAcquireFlashOwnership failed");
        return status;
    }
    // Bytes past the window are left out and the result is still KOP_SUCCESS, so the caller has to
    // write the rest itself.
    uint32_t count = WindowCount(length, offset, size);
    for (uint32_t i = 0; i < count; ++i) {
        if (i % 1024 == 0 && progress != nullptr) progress(_KopFlashPercent(i, length));
        // Ownership was acquired just before the loop, so index 0 is skipped. An image of 0x20000
        // bytes has 32 slices and therefore 31 pauses.
        if (i != 0 && i % kWriterOwnershipSlice == 0) {
            KopReleaseFlashOwnership(handle);
            KopDelayMilliseconds(kWritersOwnershipPauseMs);
            status = KopAcquireFlashOwnership(handle, 1);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES, "Lost flash access!\n");
                // Returns without a release, because ownership was given up above and the new
                // request failed.
                return status;
            }
        }
        volatile uint8_t* address = window + offset + i;
        bool written = false;
        for (int attempt = 0; attempt < 25 && !written; ++attempt) {
            if (attempt != 0) KopDelayMicroseconds(100);
            // Writes are enabled only around the single register write and are off again before
            // the read back.
            KopEnableFlashWrites(handle);
            KopWriteRegister8(address, image[i]);
            KopDelayMicroseconds(20);
            KopDisableFlashWrites(handle);
            written = KopReadRegister8(address) == image[i];
        }
        if (!written) {
            KopDebugPrint(kWriteMask, "_KopSerialFlashUsingBarsWriteImage: Flash write failed for offset 0x%x\n",
                          offset + i);
            // Ownership is held at this point, so the failure path has to release it as the normal
            // end does.
            KopReleaseFlashOwnership(handle);
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    KopReleaseFlashOwnership(handle);
    return KOP_SUCCESS;
}

uint32_t _KopSerialFlashUsingBarsWriteImageFallback(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                    uint32_t offset, KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kWriteMask, "KopGetFlashSize failed");
        return status;
    }
    uint32_t count = WindowCount(length, offset, size);
    for (uint32_t i = 0; i < count; ++i) {
        if (i % 1024 == 0 && progress != nullptr) progress(_KopFlashPercent(i, length));
        bool written = false;
        for (int attempt = 0; attempt < 25 && !written; ++attempt) {
            if (attempt != 0) KopDelayMicroseconds(100);
            KopEnableFlashWrites(handle);
            // Goes through the flash accessors of the handle instead of the window pointer, and
            // takes no ownership around them.
            KopWriteFlash8(handle, offset + i, image[i]);
            KopDelayMicroseconds(15);
            KopDisableFlashWrites(handle);
            uint8_t value = 0;
            // A failed read counts as a mismatch and leads to another attempt.
            written = KopReadFlash8(handle, offset + i, &value) == KOP_SUCCESS && value == image[i];
        }
        if (!written) {
            KopDebugPrint(kWriteMask, "_KopSerialFlashUsingBarsWriteImage: Flash write failed for offset 0x%x\n",
                          offset + i);
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopAtmelSerialFlashWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                        KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t chip_size = ChipSize(handle);
    if (chip_size == 0) return KOP_FLASH_DOES_NOT_EXIST;
    // From here on, each return has to run the after hook first; the checks that can fail early
    // come before this line for that reason.
    _KopFlashRunBeforeHook(handle);
    // A program command stays inside one 256-byte page of the chip (it would wrap to the page's
    // start), so the chunks end at page boundaries of the flash address.
    uint32_t c = 0;
    while (c < length) {
        uint32_t address = offset + c;
        // The first chunk may be short so that later ones start on a page boundary. For offset
        // 0x1F0 and length 0x200 the chunks are 0x10, 0x100 and 0xF0 bytes.
        uint32_t chunk = std::min(kChunk - (address % kChunk), length - c);
        if ((c & 0x300) == 0 && progress != nullptr) progress(ChunkPercent(c, length, offset, chip_size));
        // Repeated for every chunk, because a serial flash clears its write enable when a program
        // command finishes.
        _KopSerialFlashWriteEnable(handle);
        _KopSerialFlashSetChipSelect(handle, 0);
        // Sends the address along with the first byte; the remaining bytes follow in the same
        // frame, so chip select has to stay low until the last one.
        _KopSerialFlashProgramByte(handle, address, image[c]);
        for (uint32_t j = 1; j < chunk; ++j) _KopSerialFlashShiftOutByte(handle, image[c + j]);
        _KopSerialFlashSetChipSelect(handle, 1);
        // The chip must be ready before the next command. Nothing is read back, so success means
        // that every chunk finished in time, not that the contents were compared.
        if (!WaitWhileBusy(handle)) {
            KopDebugPrint(kWriteMask, "_KopAtmelSerialFlashWriteImage: Flash write failed for offset 0x%x\n", c);
            _KopFlashRunAfterHook(handle);
            return KOP_FLASH_WRITE_FAILED;
        }
        c += chunk;
    }
    _KopFlashRunAfterHook(handle);
    return KOP_SUCCESS;
}

uint32_t _KopSstSerialFlashWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                      KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t chip_size = ChipSize(handle);
    if (chip_size == 0) return KOP_FLASH_DOES_NOT_EXIST;
    // The word at j; past the image's last byte the erased value 0xFF, which programs nothing.
    auto word_at = [image, length](uint32_t j) {
        // Guards the last word of an odd length: with length 5 and j 4 the high byte becomes 0xFF
        // instead of a read past the image.
        uint8_t high = j + 1 < length ? image[j + 1] : 0xFF;
        // The lower address goes into the low byte: 0x12 followed by 0x34 gives 0x3412.
        return static_cast<uint16_t>(image[j] | high << 8);
    };
    _KopFlashRunBeforeHook(handle);
    // The 64-bit counter cannot wrap when the chunk size is added near the 32-bit limit.
    for (uint64_t start = 0; start < length; start += kChunk) {
        auto c = static_cast<uint32_t>(start);
        uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(start + kChunk, length));
        if ((c & 0x300) == 0 && progress != nullptr) progress(ChunkPercent(c, length, offset, chip_size));
        _KopSerialFlashWriteEnable(handle);
        // Only this first command carries an address; the chip advances it by itself for the words
        // that follow. A full chunk is one start and 127 next commands.
        _KopSerialFlashAaiProgramStart(handle, offset + c, word_at(c));
        for (uint32_t j = c + 2; j < end; j += 2) _KopSerialFlashAaiProgramNext(handle, word_at(j));
        // Write disable ends the auto-increment mode, so it has to come before the status polling
        // and before the next chunk's start command.
        _KopSerialFlashWriteDisable(handle);
        if (!WaitWhileBusy(handle)) {
            KopDebugPrint(kWriteMask, "_KopSstSerialFlashWriteImage: Flash write failed for offset 0x%x\n", offset + c);
            _KopFlashRunAfterHook(handle);
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    _KopFlashRunAfterHook(handle);
    return KOP_SUCCESS;
}
