// The newest 10G generation's flash through the flash controller's registers (blank flash mode).
#include "dravo_ruvik_spi.h"

#include "dravo_i.h"
#include "dravo_i_ruvik.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_i_ruvik_phy.h"
#include "dravo_ruvik_flash.h"
#include "dravo_ruvik_mac.h"
#include "dravo_ruvik_pfa.h"
#include "kop.h"

namespace {

constexpr uint32_t kSpiLog = KOP_DEBUG_FLASH;
constexpr uint32_t kSpiEntry = KOP_DEBUG_SDK_FUNCTION;

// One transfer gets this many attempts. A further attempt follows an error seen in the status
// register; a timeout while waiting for idle ends the call at once.
constexpr uint32_t kTrials = 4;
// Half a second, measured as the sum of the requested delays rather than as elapsed time.
constexpr uint32_t kWaitUs = 500000;
constexpr uint32_t kDefaultStepUs = 10000;
constexpr uint32_t kReadStart = 0x80000003;
// A read's command word also carries its dword count, so the length is merged into this base and
// cut to the mask below. Writes and erases send kWriteStart unchanged and give their length
// through the length register alone.
constexpr uint32_t kReadStartMask = 0x80003F03;
constexpr uint32_t kWriteStart = 0xC0000003;
constexpr uint32_t kEraseLength = 16;

// Shadow RAM words the checksum skips, as byte offsets in the valid bank, and its areas' size.
constexpr uint32_t kSrVpdPointer = 2 * 0x2F;
constexpr uint32_t kSrAltAutoloadPointer = 2 * 0x3E;
// Word 0x3F is byte 0x7E, the upper half of the dword at 0x7C whose lower half holds the pointer
// above.
constexpr uint32_t kSrChecksum = 2 * 0x3F;
constexpr uint32_t kSrAreaBytes = 1024;
// The stored checksum is chosen so that it and the summed words add up to this value modulo
// 0x10000.
constexpr uint16_t kChecksumBase = 0xBABA;

// Bytes of the flash's start that tell an erased flash from one holding an image.
constexpr uint32_t kBlankProbeBytes = 10;
// Progress is reported at offsets divisible by this. Offsets advance in 64-byte blocks, so the
// first ones that qualify are 0, 40000 and 80000, 40000 being the least common multiple of 64 and
// 10000.
constexpr uint32_t kProgressStep = 10000;

constexpr uint8_t kPhyInterfaceFlash = 1;
constexpr uint8_t kPhyInterfaceNone = 0;

uint32_t Reg(KOP_ADAPTER_HANDLE handle, uint32_t offset) { return _KopReadMacRegister32Value(handle, offset); }

// Reduces the wait's status to yes or no, so that each caller returns an error code suited to its
// own operation.
bool Idle(KOP_ADAPTER_HANDLE handle, uint32_t step_us) {
    return _KopRuvikSpiWaitForIdle(handle, kWaitUs, step_us) == KOP_SUCCESS;
}

// A transfer of 4 to 64 bytes, a multiple of 4, inside one 64-byte block.
bool TransferFits(uint32_t offset, uint32_t length) {
    // The XOR of the first and last byte offsets has a bit at or above the block size exactly when
    // they lie in different blocks. Offset 0x38 with length 8 ends at 0x3F and passes; offset 0x3C
    // with length 8 ends at 0x43, the XOR is 0x7F, and bit 6 rejects it. Zero length is tested
    // first, as its last byte would come before its first.
    return length != 0 && length % 4 == 0 && length <= KOP_RUVIK_SPI_BLOCK &&
           ((offset ^ (offset + length - 1)) & ~(KOP_RUVIK_SPI_BLOCK - 1)) == 0;
}

// Write ownership, taken unless the caller holds it already (`taken` says whether it was taken here).
uint32_t TakeOwnershipUnlessHeld(KOP_ADAPTER_HANDLE handle, const KopDravoFamilyState* state, bool* taken) {
    // `taken` is left untouched here, so the caller must initialise it to false. Releasing only
    // when it is true keeps an outer holder's ownership in place when a nested call returns.
    if (state->flash_ownership_taken) return KOP_SUCCESS;
    const uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *taken = true;
    return KOP_SUCCESS;
}

// Sets up one transfer (a write's data too) and starts it.
void StartTransfer(KOP_ADAPTER_HANDLE handle, uint32_t operation, uint32_t offset, uint32_t length, const uint8_t* data,
                   uint32_t start) {
    KopWriteMacRegister32(handle, KOP_RUVIK_SPI_OPERATION, operation);
    KopWriteMacRegister32(handle, KOP_RUVIK_SPI_OFFSET, offset);
    KopWriteMacRegister32(handle, KOP_RUVIK_SPI_LENGTH, length);
    // The dwords all go to the same register in ascending order, so a 64-byte write makes 16
    // register writes. Reads and erases pass null and skip this step.
    if (data != nullptr) {
        for (uint32_t i = 0; i < length / 4; ++i)
            KopWriteMacRegister32(handle, KOP_RUVIK_SPI_WRITE_DATA, _KopRuvikLoadLe32(data + 4 * i));
    }
    // This write must stay last: it sets the controller going with the operation, offset, length
    // and data loaded above.
    KopWriteMacRegister32(handle, KOP_RUVIK_SPI_COMMAND, start);
}

// The 16-bit word at an even byte offset, read from its aligned dword.
uint32_t ReadWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* word) {
    return _KopRuvikSpiReadFlash16(handle, offset, word);
}

bool AllErased(const uint8_t* chunk, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (chunk[i] != 0xFF) return false;
    return true;
}

}  // namespace

// Sets two flags in the family state. The first comes from the NVM-valid bit of the flash access
// register; the second is worked out only in blank flash mode, by trying a real read through the
// controller.
uint32_t _KopRuvikDetectBlankFlash(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto yes = [](bool flag) { return flag ? "YES" : "NO"; };
    state->blank_flash_mode = (Reg(handle, KOP_RUVIK_FLASH_ACCESS) & KOP_RUVIK_FLASH_ACCESS_NVM_VALID) == 0;
    KopDebugPrint(kSpiLog, "Blank Flash Detected         : %s\n", yes(state->blank_flash_mode));
    // Cleared on each call, so an earlier result does not survive when the flash is no longer
    // blank.
    state->global_blank_flash_mode = false;
    if (state->blank_flash_mode) {
        uint8_t dword[4];
        // Only the outcome of the read matters; the dword's contents are ignored. A read that
        // succeeds means the controller can still reach the flash, so the blank state is not
        // global.
        state->global_blank_flash_mode = _KopRuvikSpiReadFlashDwords(handle, 0, dword, sizeof(dword)) != KOP_SUCCESS;
        KopDebugPrint(kSpiLog, "Global Blank Flash Detected  : %s\n", yes(state->global_blank_flash_mode));
    }
    return KOP_SUCCESS;
}

// Polls the busy bit, sleeping between polls. Zero for either argument selects its default, which
// also guarantees that `waited` advances.
uint32_t _KopRuvikSpiWaitForIdle(KOP_ADAPTER_HANDLE handle, uint32_t timeout_us, uint32_t step_us) {
    if (timeout_us == 0) timeout_us = kWaitUs;
    if (step_us == 0) step_us = kDefaultStepUs;
    uint32_t waited = 0;
    // Busy is tested before the time limit, so the register gets one more look after the last
    // delay. With 500000 and a step of 50 that makes at most 10000 delays before giving up.
    while ((Reg(handle, KOP_RUVIK_SPI_COMMAND) & KOP_RUVIK_SPI_BUSY) != 0) {
        if (waited >= timeout_us) return KOP_RESOURCE_UNAVAILABLE;
        KopDelayMicroseconds(step_us);
        waited += step_us;
    }
    return KOP_SUCCESS;
}

// Each attempt waits for idle, starts the transfer, waits again and checks the status register.
// The other reads of a dword, word or byte in this namespace go through here, so they share its
// limits and retries.
uint32_t _KopRuvikSpiReadFlashDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || !TransferFits(offset, length)) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_FLASH_READ_FAILED;
    for (uint32_t trial = 1; trial <= kTrials; ++trial) {
        if (!Idle(handle, 50)) {
            KopDebugPrint(kSpiLog, "ERROR: Flash is busy. Read did not succeed.\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        // A length of 4 gives 0x80000103 and a length of 64 gives 0x80001003, that is 1 and 16
        // dwords.
        const uint32_t start = (length << 6 | kReadStart) & kReadStartMask;  // the dword count in bits 13:8
        StartTransfer(handle, KOP_RUVIK_SPI_OP_READ, offset, length, nullptr, start);
        if (!Idle(handle, 100)) {
            KopDebugPrint(kSpiLog, "ERROR: Flash is busy. Read flash dword failed (Offset: 0x%X).\n", offset);
            return KOP_FLASH_READ_FAILED;
        }
        const uint32_t result = Reg(handle, KOP_RUVIK_SPI_STATUS);
        // Both error bits are examined so that each is logged; either one turns this back into a
        // failure and leads to another attempt.
        status = KOP_SUCCESS;
        if ((result & KOP_RUVIK_SPI_SIZE_MISMATCH) != 0) {
            KopDebugPrint(kSpiLog, "ERROR: Read flash dword failed, expected data size mismatch (Offset: 0x%X).\n",
                          offset);
            status = KOP_FLASH_READ_FAILED;
        }
        if ((result & KOP_RUVIK_SPI_ERROR) != 0) {
            KopDebugPrint(kSpiLog, "ERROR: Read flash dword failed (Offset: 0x%X).\n", offset);
            status = KOP_FLASH_READ_FAILED;
        }
        if (status == KOP_SUCCESS) break;
        if (trial == kTrials) KopDebugPrint(kSpiLog, "Maximum read trials achieved\n");
    }
    if (status != KOP_SUCCESS) return status;
    // Data is taken from the register only after an attempt without errors, one dword per register
    // read, so a failed call leaves the caller's buffer unchanged.
    for (uint32_t i = 0; i < length / 4; ++i)
        _KopRuvikStoreLe32(buffer + 4 * i, Reg(handle, KOP_RUVIK_SPI_READ_DATA));
    return KOP_SUCCESS;
}

// Programs up to one block and does not erase first; callers replacing old contents must have
// erased the sector. The data is loaded again on each attempt, because StartTransfer writes it
// along with the other registers.
uint32_t _KopRuvikSpiWriteFlashDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                      uint32_t length) {
    if (data == nullptr || !TransferFits(offset, length)) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_FLASH_WRITE_FAILED;
    for (uint32_t trial = 1; trial <= kTrials; ++trial) {
        KopDebugPrint(kSpiLog, "Write flash: offset 0x%X, size %dB.\n", offset, length);
        if (!Idle(handle, 100)) {
            KopDebugPrint(kSpiLog, "ERROR: Write flash not started - flash is busy.\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        StartTransfer(handle, KOP_RUVIK_SPI_OP_WRITE, offset, length, data, kWriteStart);
        if (!Idle(handle, 50)) {
            KopDebugPrint(kSpiLog, "ERROR: Write flash failed - flash is busy. Index = %u\n", trial);
            return KOP_FLASH_WRITE_FAILED;
        }
        const uint32_t result = Reg(handle, KOP_RUVIK_SPI_STATUS);
        // Unlike in the read path, a size mismatch ends the call without another attempt; only the
        // error bit is retried.
        if ((result & KOP_RUVIK_SPI_SIZE_MISMATCH) != 0) {
            KopDebugPrint(kSpiLog, "ERROR: Write flash failed - expected data size mismatch. Index = %u\n", trial);
            return KOP_FLASH_WRITE_FAILED;
        }
        status = KOP_SUCCESS;
        if ((result & KOP_RUVIK_SPI_ERROR) != 0) {
            KopDebugPrint(kSpiLog, "ERROR: Write flash failed - error on SPI. Index = %u\n", trial);
            status = KOP_FLASH_WRITE_FAILED;
        }
        if (status == KOP_SUCCESS) break;
        if (trial == kTrials) KopDebugPrint(kSpiLog, "Maximum write trials achieved\n");
    }
    return status;
}

uint32_t _KopRuvikSpiWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint32_t* data) {
    if (data == nullptr) {
        KopDebugPrint(kSpiLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t bytes[4];
    _KopRuvikStoreLe32(bytes, *data);
    return _KopRuvikSpiWriteFlashDwords(handle, offset, bytes, sizeof(bytes));
}

// Erases one sector, given by index rather than by byte offset. It takes no flash ownership
// itself, whereas the whole-image functions do.
uint32_t _KopRuvikSpiEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector) {
    KopDebugPrint(kSpiEntry, "Entering %s\n", __func__);
    uint32_t size = 0;
    const uint32_t sized = _KopRuvikSpiGetFlashSize(handle, &size);
    if (sized != KOP_SUCCESS) return sized;
    // Computed in 64 bits so that a large index cannot wrap round to a low offset and pass the
    // range check. Once `start` is below the 32-bit size, narrowing it loses nothing.
    const uint64_t start = uint64_t{sector} * KOP_RUVIK_SPI_SECTOR;
    if (start >= size) {
        KopDebugPrint(kSpiLog, "ERROR: Offset out of flash size.\n");
        return KOP_INVALID_PARAMETER;
    }
    const auto offset = static_cast<uint32_t>(start);
    uint32_t status = KOP_FLASH_COULD_NOT_ERASED;
    for (uint32_t trial = 1; trial <= kTrials; ++trial) {
        if (!Idle(handle, 50)) {
            KopDebugPrint(kSpiLog, "ERROR: Flash is busy. Erase did not succeed.\n");
            return KOP_FLASH_COULD_NOT_ERASED;
        }
        // An erase uses the same start word as a write; the operation register is what tells them
        // apart, and no data is loaded.
        StartTransfer(handle, KOP_RUVIK_SPI_OP_ERASE, offset, kEraseLength, nullptr, kWriteStart);
        if (!Idle(handle, 50)) {
            KopDebugPrint(kSpiLog, "ERROR: Flash is busy. Erase failed in the middle of operation (Offset: 0x%X).\n",
                          offset);
            return KOP_FLASH_COULD_NOT_ERASED;
        }
        status = KOP_SUCCESS;
        if ((Reg(handle, KOP_RUVIK_SPI_STATUS) & KOP_RUVIK_SPI_ERROR) != 0) {
            KopDebugPrint(kSpiLog, "ERROR: Erase flash sector failed, try one more time (Offset: 0x%X).\n", offset);
            status = KOP_FLASH_COULD_NOT_ERASED;
        }
        if (status == KOP_SUCCESS) break;
        if (trial == kTrials) KopDebugPrint(kSpiLog, "Maximum erase trials achieved\n");
    }
    return status;
}

// The offset must be dword-aligned. On failure `*value` keeps its old contents, as it does in the
// two narrower reads below.
uint32_t _KopRuvikSpiReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr || offset % 4 != 0) return KOP_INVALID_PARAMETER;
    uint8_t bytes[4];
    const uint32_t status = _KopRuvikSpiReadFlashDwords(handle, offset, bytes, sizeof(bytes));
    if (status == KOP_SUCCESS) *value = _KopRuvikLoadLe32(bytes);
    return status;
}

// Odd offsets are refused, so the word lies within one aligned dword and a single transfer is
// enough.
uint32_t _KopRuvikSpiReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr || offset % 2 != 0) return KOP_INVALID_PARAMETER;
    uint8_t bytes[4];
    const uint32_t status = _KopRuvikSpiReadFlashDwords(handle, offset & ~3u, bytes, sizeof(bytes));
    // The low byte comes first. Offset 0x7E reads the dword at 0x7C and combines bytes 2 and 3,
    // byte 3 becoming the high half.
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(bytes[offset & 3] | bytes[(offset & 3) + 1] << 8);
    return status;
}

// Any offset is accepted: 0x1003 reads the dword at 0x1000 and returns its byte 3.
uint32_t _KopRuvikSpiReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t bytes[4];
    const uint32_t status = _KopRuvikSpiReadFlashDwords(handle, offset & ~3u, bytes, sizeof(bytes));
    if (status == KOP_SUCCESS) *value = bytes[offset & 3];
    return status;
}

// Takes the size recorded in the adapter handle and makes no flash transfer. The sector erase
// depends on this field: while it is 0, every sector index counts as out of range.
uint32_t _KopRuvikSpiGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr) {
        KopDebugPrint(kSpiLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    *size = handle->FlashInformation.FlashSize;
    KopDebugPrint(kSpiLog, "Usable flash size: 0x%X\n", *size);
    return KOP_SUCCESS;
}

// `*size` is the buffer's capacity on entry and the number of bytes read on success. On failure it
// stays as it was, though part of the buffer may already be filled.
uint32_t _KopRuvikSpiReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kSpiLog, "ERROR: Invalid argument\n");
        return KOP_INVALID_PARAMETER;
    }
    if (*size < KOP_RUVIK_SPI_SECTOR) {
        KopDebugPrint(kSpiLog, "ERROR: buf too small\n");
        return KOP_FLASH_READ_FAILED;
    }
    const uint64_t base = uint64_t{sector} * KOP_RUVIK_SPI_SECTOR;
    // The whole sector must lie below 4 GiB, so that `base + i` fits the 32-bit offset used in the
    // loop.
    if (base + KOP_RUVIK_SPI_SECTOR > 0x100000000ull) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < KOP_RUVIK_SPI_SECTOR; ++i) {
        const uint32_t status = KopReadFlash8(handle, static_cast<uint32_t>(base + i), &buffer[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiLog, "ERROR: flash read failed\n");
            return status;
        }
    }
    *size = KOP_RUVIK_SPI_SECTOR;
    return KOP_SUCCESS;
}

// Erases and then programs a whole sector. `length` must cover at least one sector, and anything
// beyond that is ignored. A failure partway leaves the sector erased or partly written, so the
// caller has to keep its data for another try.
uint32_t _KopRuvikSpiWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* data,
                                      uint32_t length) {
    if (data == nullptr || length < KOP_RUVIK_SPI_SECTOR) {
        KopDebugPrint(kSpiLog, "ERROR: InvalidParameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // An index too large for 32 bits can wrap here, but the erase below repeats the calculation in
    // 64 bits and refuses it, so the wrapped value reaches no write.
    const auto base = static_cast<uint32_t>(uint64_t{sector} * KOP_RUVIK_SPI_SECTOR);
    uint32_t status = _KopRuvikSpiEraseFlashSector(handle, sector);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: failed to erase sector: 0x%X\n", base);
        return status;
    }
    // Steps of one block from the sector's start keep each transfer inside a single block, as
    // TransferFits demands.
    for (uint32_t at = 0; at < KOP_RUVIK_SPI_SECTOR; at += KOP_RUVIK_SPI_BLOCK) {
        status = _KopRuvikSpiWriteFlashDwords(handle, base + at, data + at, KOP_RUVIK_SPI_BLOCK);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiLog, "ERROR: failed to write sector: 0x%X, byte: 0x%X\n", base, at);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Erases sector by sector and stops at the first failure, leaving the earlier sectors erased.
// Ownership is obtained before the size is asked for, and both outcomes pass through the release
// at the end.
uint32_t _KopRuvikSpiEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSpiEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool taken = false;
    const uint32_t owned = TakeOwnershipUnlessHeld(handle, state, &taken);
    if (owned != KOP_SUCCESS) return owned;
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Get flash size failed.\n");
    } else {
        KopDebugPrint(kSpiLog, "Flash erase started.\n");
        // The division rounds down, so a tail smaller than a sector is not touched.
        for (uint32_t sector = 0; sector < size / KOP_RUVIK_SPI_SECTOR; ++sector) {
            status = _KopRuvikSpiEraseFlashSector(handle, sector);
            if (status != KOP_SUCCESS) break;
        }
        KopDebugPrint(kSpiLog, "Flash erase done.\n");
    }
    if (taken) KopReleaseFlashOwnership(handle);
    return status;
}

namespace {

// Carries the adapter's MAC addresses and a fresh PFA checksum into an image bound for a flash that
// holds an image already.
uint32_t KeepAdapterAddresses(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    // The bank pointer obtained below points into `image`, so the caller's buffer itself is
    // changed and stays changed even if a later erase or write fails.
    KopDebugPrint(kSpiLog, "Valid image found in flash - preserve MAC addresses\n");
    uint8_t* bank = nullptr;
    uint32_t bank_size = 0;
    uint32_t status =
        _KopRuvikGetModuleFromComboImage(handle, KOP_RUVIK_MODULE_SHADOW_RAM, image, length, &bank, &bank_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Problem getting SR module pointer\n");
        return status;
    }
    // The bank as words of its own: the image's bytes need not be aligned for 16-bit access.
    const uint32_t words = bank_size / 2;
    // An empty bank still asks for one word, so that a null result means only that memory ran out.
    auto* copy = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * (words == 0 ? 1 : words), __FILE__,
                                                          __LINE__));
    if (copy == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t i = 0; i < words; ++i) copy[i] = static_cast<uint16_t>(bank[2 * i] | bank[2 * i + 1] << 8);
    status = _KopRuvikWriteMacAddressToImage(handle, copy, words);
    // The words go back into the image only on success; after a failure the bank's bytes are as
    // they were.
    if (status == KOP_SUCCESS) {
        for (uint32_t i = 0; i < words; ++i) {
            bank[2 * i] = static_cast<uint8_t>(copy[i]);
            bank[2 * i + 1] = static_cast<uint8_t>(copy[i] >> 8);
        }
    }
    KopFreeMemory(copy, __FILE__, __LINE__);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Can not update image to write\n");
        return status;
    }
    // Done after the addresses are in place, so that the checksum is worked out over the image as
    // it will be written.
    status = _KopRuvikUpdateChecksumInBuffer(handle, image, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kSpiLog, "ERROR: Can not update checksum in image\n");
    return status;
}

// Writes the image from flash offset 0, one block at a time. A zero length enters no loop, so the
// percentage never divides by zero, and the callback still gets 100.
uint32_t WriteImageChunks(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                          KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kSpiLog, "Flash write started.\n");
    for (uint32_t offset = 0; offset < length; offset += KOP_RUVIK_SPI_BLOCK) {
        if (progress != nullptr && offset % kProgressStep == 0)
            progress(static_cast<uint8_t>(uint64_t{offset} * 100 / length));
        // A last chunk shorter than a block is padded with the erased value.
        uint8_t chunk[KOP_RUVIK_SPI_BLOCK];
        // For a length of 100 the second chunk starts at 64 with a count of 36, and its other 28
        // bytes become 0xFF.
        const uint32_t count = length - offset < KOP_RUVIK_SPI_BLOCK ? length - offset : KOP_RUVIK_SPI_BLOCK;
        for (uint32_t i = 0; i < KOP_RUVIK_SPI_BLOCK; ++i) chunk[i] = i < count ? image[offset + i] : 0xFF;
        // Skipping these chunks saves transfers. Their place keeps what the flash already holds,
        // which is 0xFF after an erase.
        if (AllErased(chunk, KOP_RUVIK_SPI_BLOCK)) continue;
        const uint32_t status = _KopRuvikSpiWriteFlashDwords(handle, offset, chunk, KOP_RUVIK_SPI_BLOCK);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiLog, "ERROR: Flash write failed on offset 0x%X (Status: 0x%X).\n", offset, status);
            return status;
        }
    }
    KopDebugPrint(kSpiLog, "Flash write done.\n");
    if (progress != nullptr) progress(100);
    return KOP_SUCCESS;
}

}  // namespace

// Runs in a fixed order: ownership, PHY interface if needed, a look at the current flash contents,
// changes to the image, erase, write. Each step runs only while `status` is success, and every
// path after the ownership step reaches the cleanup at the end.
uint32_t _KopRuvikSpiWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                       KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kSpiEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    bool taken = false;
    const uint32_t owned = TakeOwnershipUnlessHeld(handle, state, &taken);
    if (owned != KOP_SUCCESS) return owned;
    // Set only after the claim succeeds, so the cleanup does not give back an interface that was
    // not obtained here.
    bool phy_claimed = false;
    uint32_t firmware = 0;
    uint32_t status = KopGetFirmwareStatus(handle, &firmware);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Cannot read FW status\n");
    } else if (firmware == 0) {
        // The interface is claimed only when the firmware status reads 0; any other value goes
        // straight on to the flash.
        status = _KopRuvikSetPhyInterface(handle, kPhyInterfaceFlash, true);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiLog, "ERROR: Cannot read FW status\n");
        } else {
            phy_claimed = true;
        }
    }
    if (status == KOP_SUCCESS) {
        uint8_t start[kBlankProbeBytes];
        // One byte other than 0xFF among the first ten is enough to treat the flash as holding an
        // image. This has to be read before the erase, which would remove the evidence.
        bool erased = true;
        for (uint32_t i = 0; i < kBlankProbeBytes && status == KOP_SUCCESS; ++i) {
            status = KopReadFlash8(handle, i, &start[i]);
            if (status == KOP_SUCCESS && start[i] != 0xFF) erased = false;
        }
        // Address handling comes before the erase, so an image that cannot be updated is turned
        // down while the old flash contents are still there. The keep flag leaves the image's own
        // addresses as supplied.
        if (status == KOP_SUCCESS && !erased && (flags & KOP_RUVIK_SPI_WRITE_KEEP_IMAGE_MACS) == 0)
            status = KeepAdapterAddresses(handle, image, length);
    }
    // With the no-erase flag the old contents remain, and image chunks that are all 0xFF are not
    // written over them.
    if (status == KOP_SUCCESS && (flags & KOP_RUVIK_SPI_WRITE_NO_ERASE) == 0) {
        status = KopEraseFlashImage(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(kSpiLog, "ERROR: Flash erase failed\n");
    }
    if (status == KOP_SUCCESS) status = WriteImageChunks(handle, image, length, progress);
    if (taken) KopReleaseFlashOwnership(handle);
    // The result of giving the interface back is not looked at, so the caller receives the status
    // of the image write.
    if (phy_claimed) _KopRuvikSetPhyInterface(handle, kPhyInterfaceFlash, false);
    return status;
}

uint32_t _KopRuvikSpiWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                     KOP_PROGRESS_CALLBACK progress) {
    return _KopRuvikSpiWriteFlashImageEx(handle, image, length, 0, progress);
}

// Reads the first dword of both banks, at 0 and at KOP_RUVIK_SR_BANK_BYTES. Only the first byte of
// each is judged for its valid mark, and a failed read of either bank ends the search.
uint32_t _KopRuvikSpiGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    if (offset == nullptr) {
        KopDebugPrint(kSpiLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t first[4];
    uint8_t second[4];
    uint32_t status = _KopRuvikSpiReadFlashDwords(handle, 0, first, sizeof(first));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Flash read failed\n");
        return status;
    }
    status = _KopRuvikSpiReadFlashDwords(handle, KOP_RUVIK_SR_BANK_BYTES, second, sizeof(second));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: flash read failed\n");
        return status;
    }
    return _KopRuvikChooseValidBank(_KopRuvikIsBankMarkedValid(first[0]), _KopRuvikIsBankMarkedValid(second[0]),
                                    "ERROR: both banks marked %s\n", offset);
}

// Sums the valid bank's 16-bit words straight from flash, leaving out words as it goes, and
// derives the checksum from the total. Nothing is written to flash. Each word costs a transfer of
// its own, so this is slow compared with a block read.
uint32_t _KopRuvikSpiCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    if (checksum == nullptr) {
        KopDebugPrint(kSpiLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t words = 0;
    uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    // The EEPROM size is counted in words, while the offsets here are in bytes.
    const uint32_t size = 2 * words;
    uint32_t bank = 0;
    status = _KopRuvikSpiGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "Failed to get Shadow RAM pointer\n");
        return status;
    }
    uint16_t vpd = 0;
    status = ReadWord(handle, bank + kSrVpdPointer, &vpd);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "Failed to get VPD pointer\n");
        return status;
    }
    uint16_t alt = 0;
    status = ReadWord(handle, bank + kSrAltAutoloadPointer, &alt);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "Failed to get PCIe ALT Auto-Load pointer\n");
        return status;
    }
    // The pointers are word offsets within the bank: 0x0100 stands for byte 0x200.
    const auto vpd_at = static_cast<uint16_t>(2 * vpd);
    const auto alt_at = static_cast<uint16_t>(2 * alt);
    // Requires both areas to end before the bank does. With a size of 0x10000, a pointer of 0x7E00
    // gives byte 0xFC00, and adding 0x400 reaches 0x10000, which is refused.
    if (uint32_t{alt_at} + kSrAreaBytes >= size || uint32_t{vpd_at} + kSrAreaBytes >= size)
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    // Sixteen-bit wraparound is intended. A sum of 0x1234 gives 0xBABA - 0x1234 = 0xA886, and a
    // sum of 0xC000 wraps to 0xFABA. After a failed read the value stored below covers only part
    // of the bank, so callers must check the status before using it.
    uint16_t sum = 0;
    for (uint32_t o = bank; o < bank + size; o += 2) {
        // The stored checksum must stay out of the sum, or the result would depend on the old
        // value.
        if (o == bank + kSrChecksum) o += 2;
        if (o == bank + vpd_at) o += kSrAreaBytes;
        if (o == bank + alt_at) o += kSrAreaBytes;
        if (o >= bank + size) break;
        uint16_t word = 0;
        status = ReadWord(handle, o, &word);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiLog, "Failed to read flash at offset: %x\n", o);
            break;
        }
        sum = static_cast<uint16_t>(sum + word);
    }
    *checksum = static_cast<uint16_t>(kChecksumBase - sum);
    return status;
}

// Replaces two bytes in flash by reading their whole sector, patching the copy and writing it
// back, because the erase works on whole sectors. The new value is calculated before anything is
// changed, so a failure up to that point leaves the flash as it was.
uint32_t _KopRuvikSpiUpdateChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSpiEntry, "Entering %s\n", __func__);
    uint32_t bank = 0;
    uint32_t status = _KopRuvikSpiGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Failed to get ShadowRam pointer\n");
        return status;
    }
    uint16_t checksum = 0;
    status = _KopRuvikSpiCalculateChecksum(handle, &checksum);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Failed calculate checksum\n");
        return status;
    }
    const uint32_t at = bank + kSrChecksum;
    const uint32_t sector = at / KOP_RUVIK_SPI_SECTOR;
    auto* copy = static_cast<uint8_t*>(KopAllocateMemory(KOP_RUVIK_SPI_SECTOR, __FILE__, __LINE__));
    if (copy == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t size = KOP_RUVIK_SPI_SECTOR;
    status = _KopRuvikSpiReadFlashSector(handle, sector, copy, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiLog, "ERROR: Failed to read flash sector\n");
    } else {
        // The low byte goes first, matching how the 16-bit read joins the bytes. For a bank at 0
        // these are bytes 0x7E and 0x7F of sector 0; the rest of the copy returns unchanged.
        const uint32_t in_sector = at % KOP_RUVIK_SPI_SECTOR;
        copy[in_sector] = static_cast<uint8_t>(checksum);
        copy[in_sector + 1] = static_cast<uint8_t>(checksum >> 8);
        status = _KopRuvikSpiWriteFlashSector(handle, sector, copy, KOP_RUVIK_SPI_SECTOR);
        if (status != KOP_SUCCESS) KopDebugPrint(kSpiLog, "ERROR: Failed to write new checksum\n");
    }
    KopFreeMemory(copy, __FILE__, __LINE__);
    return status;
}
