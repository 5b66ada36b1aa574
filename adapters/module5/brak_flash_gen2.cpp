// 40G second generation: the SPI flash controller in front of the serial flash (reads and writes of
// up to 64 bytes, 4 KiB sector erases, the whole-flash erase, the sector rewrite), and the flash
// size found by probing it, and the image write of programming and blank-flash mode.
#include <cstring>

#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_osdep.h"

namespace {

constexpr uint32_t kBrakGen2LogFlash = KOP_DEBUG_FLASH;

// Controller registers.
constexpr uint32_t kBrakGen2Command = 0xB70F4;
constexpr uint32_t kBrakGen2Address = 0xB70F8;
constexpr uint32_t kBrakGen2Length = 0xB70FC;
// One fixed address for a whole transfer: successive dwords are written to the same register, and
// the read side below works alike.
constexpr uint32_t kBrakGen2WriteFifo = 0xB7100;
constexpr uint32_t kBrakGen2ReadFifo = 0xB7300;
constexpr uint32_t kBrakGen2Start = BRAK_GWOP_SPI_CONTROL;
constexpr uint32_t kBrakGen2Status = 0xB7024;

constexpr uint32_t kBrakGen2CommandRead = 0x11000;
constexpr uint32_t kBrakGen2CommandWrite = 0x21000;
constexpr uint32_t kBrakGen2CommandErase = 0x41000;
constexpr uint32_t kBrakGen2StartWrite = 0xC0000003;  // writes and erases
constexpr uint32_t kBrakGen2StartRead = 0x80000003;   // | the dword count in bits 8-13
// Shifting a byte length left by 6 puts length / 4 at bit 8, and the mask keeps that field. A
// 64-byte read gives 64 << 6 = 0x1000, which is 16 dwords; a 4-byte read gives 0x100, which is 1.
constexpr uint32_t kBrakGen2StartReadCountMask = 0x3F00;
constexpr uint32_t kBrakGen2StatusError = 0x80000000;
constexpr uint32_t kBrakGen2StatusMismatch = 0x40000000;
constexpr uint32_t kBrakGen2EraseLength = 16;

constexpr uint32_t kBrakGen2MaxShortTransfer = 64;
constexpr uint32_t kBrakGen2BusyTimeoutMs = 500;
constexpr uint32_t kBrakGen2TransferIntervalMs = 1;
constexpr uint32_t kBrakGen2EraseIntervalMs = 10;
constexpr uint32_t kBrakGen2SectorPiece = 64;

constexpr uint32_t kBrakGen2ProbeFirstStep = 0x400000;
constexpr uint32_t kBrakGen2ProbeLastStep = 0x1000;

// A transfer is at most 64 bytes, or a multiple of 4.
bool BrakGen2LengthOk(uint32_t length) { return length <= kBrakGen2MaxShortTransfer || length % 4 == 0; }

// Null when the adapter has no family state. The transfer functions test this before any register
// access.
brak_hw* BrakGen2Hw(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

}  // namespace

// Runs one read: wait until idle, set command, address and length, start, wait again, check the
// status register, then drain the FIFO. The buffer is filled only after the status is known to be
// good, so a failed read leaves it unchanged. KOP_RESOURCE_UNAVAILABLE means the transfer was
// never started, KOP_FLASH_READ_FAILED that it was started and did not complete properly.
uint32_t _KopGwopReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length) {
    brak_hw* hw = BrakGen2Hw(handle);
    if (hw == nullptr || buffer == nullptr || !BrakGen2LengthOk(length)) return KOP_INVALID_PARAMETER;
    const uint32_t transfer = length & 0xFF;  // only the low 8 bits count for the data
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2TransferIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Flash is busy. Read did not succeed.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    brak_wr32(hw, kBrakGen2Command, kBrakGen2CommandRead);
    brak_wr32(hw, kBrakGen2Address, offset);
    brak_wr32(hw, kBrakGen2Length, length);
    // Has to be the last of the four writes, since it starts the transfer with whatever command,
    // address and length are then in the registers.
    brak_wr32(hw, kBrakGen2Start, kBrakGen2StartRead | ((length << 6) & kBrakGen2StartReadCountMask));
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2TransferIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Flash is busy. Read flash dword failed (Offset: 0x%X).\n", offset);
        return KOP_FLASH_READ_FAILED;
    }
    const uint32_t status = brak_rd32(hw, kBrakGen2Status);
    // Tested ahead of the general error bit so that the log names the more specific cause. The
    // returned code is the same for both.
    if (status & kBrakGen2StatusMismatch) {
        KopDebugPrint(kBrakGen2LogFlash,
                      "ERROR: Read flash dword failed, expected data size mismatch (Offset: 0x%X).\n", offset);
        return KOP_FLASH_READ_FAILED;
    }
    if (status & kBrakGen2StatusError) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Read flash dword failed (Offset: 0x%X).\n", offset);
        return KOP_FLASH_READ_FAILED;
    }
    // The last dword may carry bytes past the caller's length: only those inside it are kept.
    for (uint32_t at = 0; at < transfer; at += 4) {
        // Each read of the register delivers the next dword, so the address does not advance with
        // the loop. The lowest byte of a dword is the one at the lowest flash offset.
        const uint32_t value = brak_rd32(hw, kBrakGen2ReadFifo);
        for (uint32_t k = 0; k < 4 && at + k < transfer; ++k) buffer[at + k] = static_cast<uint8_t>(value >> (8 * k));
    }
    return KOP_SUCCESS;
}

// Programs one run of bytes with the same sequence as the read, except that the data is queued
// before the start. It does not erase: the target must already be blank, as
// _KopGwopWriteFlashSector and the image write arrange.
uint32_t _KopGwopWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length) {
    brak_hw* hw = BrakGen2Hw(handle);
    if (hw == nullptr || data == nullptr || !BrakGen2LengthOk(length)) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kBrakGen2LogFlash, "Write flash: offset 0x%X, size %dB.\n", offset, length);
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2TransferIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Write flash not started - flash is busy.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    brak_wr32(hw, kBrakGen2Command, kBrakGen2CommandWrite);
    brak_wr32(hw, kBrakGen2Address, offset);
    brak_wr32(hw, kBrakGen2Length, length);
    // A last partial dword is filled with 0xFF, which programs nothing.
    for (uint32_t at = 0; at < length; at += 4) {
        uint32_t value = 0;
        // With length 6 the second dword takes data[4] and data[5] in its low half and 0xFFFF in
        // its high half. The bound is checked before the access, so nothing past the caller's
        // buffer is read.
        for (uint32_t k = 0; k < 4; ++k) value |= uint32_t{at + k < length ? data[at + k] : uint8_t{0xFF}} << (8 * k);
        brak_wr32(hw, kBrakGen2WriteFifo, value);
    }
    // Started only now, when the FIFO already holds the whole transfer.
    brak_wr32(hw, kBrakGen2Start, kBrakGen2StartWrite);
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2TransferIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Write flash failed - flash is busy.\n");
        return KOP_FLASH_READ_FAILED;
    }
    const uint32_t status = brak_rd32(hw, kBrakGen2Status);
    if (status & kBrakGen2StatusMismatch) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Write flash failed - expected data size mismatch.\n");
        return KOP_FLASH_READ_FAILED;
    }
    if (status & kBrakGen2StatusError) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Write flash failed - error on SPI.\n");
        return KOP_FLASH_READ_FAILED;
    }
    return KOP_SUCCESS;
}

// Erases one sector given by index, not by offset. The index is checked against the flash size
// first, so the other functions here can pass it on without a range check of their own. It makes a
// single attempt and leaves retries to the caller.
uint32_t _KopGwopEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector) {
    brak_hw* hw = BrakGen2Hw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 0;
    const uint32_t sized = KopGetFlashSize(handle, &size);
    if (sized != KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Get flash size failed.\n");
        return sized;
    }
    // The 64-bit product keeps a huge index from wrapping past the check below: with 4 KiB
    // sectors, index 0x100000 would come out as offset 0 in 32 bits and erase the first sector.
    const uint64_t offset = uint64_t{sector} * BRAK_FLASH_SECTOR_SIZE;
    if (offset >= size) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Offset out of flash size.\n");
        return KOP_INVALID_PARAMETER;
    }
    // Polls at 10 ms where the transfers use 1 ms, as a sector erase takes far longer than a
    // 64-byte transfer.
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2EraseIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Flash is busy. Erase did not succeed.\n");
        return KOP_FLASH_COULD_NOT_ERASED;
    }
    const uint32_t at = static_cast<uint32_t>(offset);
    brak_wr32(hw, kBrakGen2Command, kBrakGen2CommandErase);
    brak_wr32(hw, kBrakGen2Address, at);
    brak_wr32(hw, kBrakGen2Length, kBrakGen2EraseLength);
    brak_wr32(hw, kBrakGen2Start, kBrakGen2StartWrite);
    if (_KopBrakIsFlashBusy(handle, kBrakGen2BusyTimeoutMs, kBrakGen2EraseIntervalMs)) {
        KopDebugPrint(kBrakGen2LogFlash,
                      "ERROR: Flash is busy. Erase failed in the middle of operation (Offset: 0x%X).\n", at);
        return KOP_FLASH_COULD_NOT_ERASED;
    }
    // Only the general error bit matters here, because an erase moves no data whose size could
    // mismatch.
    if (brak_rd32(hw, kBrakGen2Status) & kBrakGen2StatusError) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Erase flash sector failed, try one more time (Offset: 0x%X).\n", at);
        return KOP_FLASH_COULD_NOT_ERASED;
    }
    return KOP_SUCCESS;
}

// Erases the flash sector by sector and stops at the first failure, so after an error the sectors
// in front of the failing one are already blank.
uint32_t _KopGwopEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Get flash size failed.\n");
        return status;
    }
    KopDebugPrint(kBrakGen2LogFlash, "Flash erase started.\n");
    const uint32_t sectors = size / BRAK_FLASH_SECTOR_SIZE;
    for (uint32_t sector = 0; sector < sectors && status == KOP_SUCCESS; ++sector)
        status = _KopGwopEraseFlashSector(handle, sector);
    KopDebugPrint(kBrakGen2LogFlash, "Flash erase done.\n");
    return status;
}

// Replaces one whole sector: erase, then program it in 64-byte pieces. Exactly one sector is
// written even if size is larger; a smaller size is refused because the loop would read past the
// data. _KopBrakBlankFlashUpdateChecksum uses it for the newer MAC types.
uint32_t _KopGwopWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* data, uint32_t size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (data == nullptr || size < BRAK_FLASH_SECTOR_SIZE) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: InvalidParameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // The product is only 32 bits wide, but the erase below rejects an index beyond the flash
    // before base is used as a write address.
    const uint32_t base = sector * BRAK_FLASH_SECTOR_SIZE;
    const uint32_t erased = _KopGwopEraseFlashSector(handle, sector);
    if (erased != KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: failed to erase sector: 0x%X\n", base);
        return erased;
    }
    // 64 bytes is the longest transfer the controller functions accept regardless of divisibility,
    // so a 4 KiB sector takes 64 writes.
    for (uint32_t piece = 0; piece < BRAK_FLASH_SECTOR_SIZE; piece += kBrakGen2SectorPiece) {
        const uint32_t written = _KopGwopWriteFlash(handle, base + piece, data + piece, kBrakGen2SectorPiece);
        if (written != KOP_SUCCESS) {
            KopDebugPrint(kBrakGen2LogFlash, "ERROR: failed to write sector: 0x%X, byte: 0x%X\n", base, piece);
            return written;
        }
    }
    return KOP_SUCCESS;
}

// Finds the size by testing where reads stop working. A probe that fails for whatever reason, a
// busy controller included, counts as beyond the end. The largest size it can report is 8 MiB,
// when all eleven probes succeed: 0x7FF000 + 0x1000.
uint32_t _KopGwopDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    // Bisection from 4 MiB down to 4 KiB steps: up after a readable probe, down after a failed one.
    uint32_t at = 0;
    bool readable = true;
    for (uint32_t step = kBrakGen2ProbeFirstStep;; step /= 2) {
        // For a 4 MiB flash the probe at 0x400000 fails, 0x200000 and 0x300000 succeed, and the
        // halving steps climb to 0x3FF000. That last probe is readable, so one more step gives
        // 0x400000.
        at = readable ? at + step : at - step;
        uint8_t probe[4] = {};
        readable = _KopGwopReadFlash(handle, at, probe, sizeof(probe)) == KOP_SUCCESS;
        if (step == kBrakGen2ProbeLastStep) break;
    }
    // A readable last probe is the start of the final 4 KiB, so its length is added. After a
    // failed one, at is already the first offset that could not be read, which is the size: with
    // 12 KiB the last probe fails at 0x3000.
    if (readable) {
        at += kBrakGen2ProbeLastStep;
    } else if (at == kBrakGen2ProbeLastStep) {
        // If each probe fails, the steps down from 0x400000 end at 0x1000. That is taken to mean
        // no readable flash and not a size of 4 KiB.
        at = 0;
    }
    *size = at;
    return KOP_SUCCESS;
}

// Reports the recorded flash size. On the first call in flash mode it first probes the real size,
// stores it and maps the flash window again to match. The sector erase needs this size for its
// range check.
uint32_t _KopGwopGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // FlashBookkeeping makes the probing and remapping happen once per family state; later calls
    // return the stored size.
    if (state->FlashMode != 0 && state->FlashBookkeeping == 0) {
        _KopGwopDiscoverFlashSize(handle, &info.SerialFlashSize);
        KopDebugPrint(kBrakGen2LogFlash, "Flash size updated to: 0x%X (debug mode ON).\n", info.SerialFlashSize);
        state->FlashBookkeeping = 1;
        if (info.FlashWindow != nullptr) {
            // Must run while FlashSize still holds the old value, because the window was mapped
            // with that length.
            KopUnmapAddress(info.FlashWindow, info.FlashWindowPhysical, info.FlashSize);
            info.FlashWindow = nullptr;
        }
        info.FlashSize = info.SerialFlashSize;
        if (info.FlashWindowPhysical != 0 && !KopIsDriverlessMode()) {
            void* window = nullptr;
            // If the mapping fails, FlashWindow stays null from the step above and does not point
            // at the released window. The size is still returned.
            if (KopMmapAddress(&window, info.FlashWindowPhysical, info.FlashSize) == KOP_SUCCESS)
                info.FlashWindow = window;
        }
        KopDebugPrint(kBrakGen2LogFlash, "%s: Flash was re-mapped.\n", __func__);
    }
    *size = info.FlashSize;
    return KOP_SUCCESS;
}

// ---- image write ----

namespace {

constexpr uint32_t kBrakGen2ImageProbeBytes = 10;
// Tells the writer that the flash is blank already. Skipping erased dwords below relies on that.
constexpr uint32_t kBrakGen2ImageNoErase = 0x1;
// With this bit set the addresses in the caller's image are written as they stand. Without it,
// those of a device that already holds an image are patched in.
constexpr uint32_t kBrakGen2ImageKeepMacs = 0x2;
constexpr uint32_t kBrakGen2ImageProgressStep = 10000;
constexpr uint32_t kBrakGen2ImageTries = 4;
constexpr uint32_t kBrakGen2ImageErased = 0xFFFFFFFF;

}  // namespace

uint32_t _KopGwopWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size,
                                 KOP_PROGRESS_CALLBACK progress) {
    return _KopGwopWriteFlashImageEx(handle, image, size, 0, progress);
}

// Writes a whole image in dwords: patch the MAC addresses, take flash ownership, erase, program,
// refresh the checksum, release. The caller's image is changed in place when addresses are
// preserved. Once ownership is taken no path returns early, so the release at the end is always
// reached.
uint32_t _KopGwopWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (BrakGen2Hw(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t all = 0xFF;
    for (uint32_t i = 0; i < kBrakGen2ImageProbeBytes; ++i) {
        uint8_t value = 0xFF;
        KopReadFlash8(handle, i, &value);
        // Ends as 0xFF only if all ten bytes are 0xFF, which is read as a blank flash with no
        // addresses to keep.
        all &= value;
    }
    const bool valid = all != 0xFF && (flags & kBrakGen2ImageKeepMacs) == 0;
    if (valid) {
        KopDebugPrint(kBrakGen2LogFlash, "Valid image found in flash - preserve MAC addresses\n");
        uint8_t* bank = nullptr;
        uint32_t bank_size = 0;
        // Done before ownership is taken and before the erase, so a failure can return directly
        // with the flash unchanged and nothing to release.
        uint32_t status = KopGetModuleFromComboImage(handle, 0, image, size, &bank, &bank_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakGen2LogFlash, "ERROR: Problem getting SR module pointer\n");
            return status;
        }
        // The bank lies inside the caller's image at an even offset: its words are the image's bytes.
        status = _KopBrakWriteMacAddressToImage(handle, reinterpret_cast<uint16_t*>(bank), bank_size / 2);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakGen2LogFlash, "ERROR: Can not update image to write");
            return status;
        }
    }
    // A caller may already hold ownership. It is then neither acquired again nor released here, so
    // the caller still has it afterwards.
    const bool take = handle->FlashInformation.WriteOwnershipHeld == 0;
    uint32_t status = KOP_SUCCESS;
    if (take && (status = KopAcquireFlashOwnership(handle, 1)) != KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    // A failed erase must not return from here, as ownership may be held. The status makes the
    // write and checksum blocks fall through to the release.
    if ((flags & kBrakGen2ImageNoErase) == 0 && (status = KopEraseFlashImage(handle)) != KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "ERROR: Flash erase failed\n");
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "Flash write started.\n");
        for (uint32_t offset = 0; offset < size && status == KOP_SUCCESS; offset += 4) {
            // The step is a multiple of 4, so offset, which advances by 4, hits each of its
            // multiples exactly.
            if (offset % kBrakGen2ImageProgressStep == 0 && progress != nullptr) {
                // The multiplication is done in 64 bits because offset * 100 no longer fits in 32
                // bits once offset passes about 43 million.
                progress(static_cast<uint8_t>(uint64_t{offset} * 100 / size));
            }
            // The last dword of an image whose size is not a multiple of 4 is completed with erased bytes.
            uint8_t dword[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            // Copies at most what is left of the image: with size 10 the dword at offset 8 takes 2
            // bytes and keeps 0xFF in the other two.
            std::memcpy(dword, image + offset, size - offset < 4 ? size - offset : 4);
            uint32_t value = 0;
            std::memcpy(&value, dword, 4);
            // Blank flash already reads as this value, so the transfer is saved. The loop still
            // advances by 4.
            if (value == kBrakGen2ImageErased) continue;
            // Each dword gets up to four tries, and each try repeats the whole controller
            // sequence. When the last one fails, the status ends the outer loop and the rest of
            // the image is not written.
            for (uint32_t attempt = 0; attempt < kBrakGen2ImageTries; ++attempt) {
                status = _KopGwopWriteFlash(handle, offset, dword, 4);
                if (status == KOP_SUCCESS) break;
            }
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakGen2LogFlash, "ERROR: Flash write failed on offset 0x%X (Status: 0x%X).\n", offset,
                              status);
            }
        }
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kBrakGen2LogFlash, "Flash write done.\n");
        // The checksum is computed from the flash, so it has to follow the last write. It also
        // rewrites a sector, which is why it runs before ownership is released.
        if (valid && (status = _KopBrakBlankFlashUpdateChecksum(handle)) != KOP_SUCCESS) {
            KopDebugPrint(kBrakGen2LogFlash, "ERROR: Failed to update checksum\n");
        }
        if (progress != nullptr) progress(100);
    }
    if (take) KopReleaseFlashOwnership(handle);
    return status;
}
