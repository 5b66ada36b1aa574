// Blank-flash programming of the first-generation 40G devices: with no firmware to take NVM
// commands, a whole image is written byte by byte through the EMP's flash registers, and the small
// changes that follow (the shadow-RAM checksum, MAC addresses, immediate fields) read a 4 KiB
// sector, patch it in memory, erase it and write it back. The shared lookups: the one valid
// shadow-RAM bank, where a shadow-RAM section lies in the flash, and a bank's checksum.
#include <cstring>
#include <new>

#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_nvm.h"
#include "brak_osdep.h"

namespace {

constexpr uint32_t kBlankLog = KOP_DEBUG_FLASH;
// Distance between the two shadow-RAM banks, which start at flash offsets 0 and 0x10000, and also
// the number of bytes one bank's checksum walks over.
constexpr uint32_t kBlankBankBytes = 0x10000;
constexpr uint32_t kBlankSectorBytes = 4096;
constexpr uint32_t kBlankSectorShift = 12;
// Byte offset of the checksum inside a bank, so word 0x3F. The checksum loop skips it and the
// update patches it.
constexpr uint32_t kBlankChecksumAt = 0x7E;
// Size of each of the two areas the checksum leaves out: 1 KiB, or 512 words.
constexpr uint32_t kBlankAreaBytes = 0x400;
// An index into kBlankSectionWords, not a word number: entry 9 is 0x2F and entry 18 below is 0x3E.
// Reordering the table would silently change which areas the checksum skips.
constexpr uint32_t kBlankSectionVpd = 9;
constexpr uint32_t kBlankSectionAlt = 18;
constexpr uint32_t kBlankSections = 37;
constexpr uint32_t kBlankImmediatePointerAt = 0x9C;  // word 0x4E
constexpr uint32_t kBlankImmediateMinimumStructure = 0x4000;
constexpr uint32_t kBlankEraseAttempts = 10;
constexpr uint32_t kBlankEraseSettleUs = 100;
constexpr uint32_t kBlankProgressStep = 10000;
constexpr uint32_t kBlankValidBytes = 10;
constexpr uint32_t kBlankEmpCommand = 0xB6120;
constexpr uint32_t kBlankEmpData = 0xB6124;
// Two bits are tested but only bit 31 may be set: a command register with bit 30 also set counts
// as not ready.
constexpr uint32_t kBlankEmpReadyMask = 0x88000000 | 0x40000000;
constexpr uint32_t kBlankEmpReady = 0x80000000;
constexpr uint32_t kBlankEmpDone = 0x80000000;
// Sits in the top byte of the command word, above the 24-bit flash offset that shares the
// register.
constexpr uint32_t kBlankEmpWriteByte = 0x05000000;
constexpr uint32_t kBlankEmpReadyPolls = 100;
constexpr uint32_t kBlankEmpReadyPollUs = 5;
constexpr uint32_t kBlankEmpDonePolls = 200;
constexpr uint32_t kBlankEmpDonePollUs = 20;
// Bits 7-6 of a bank's first word must read 01. An erased word, 0xFFFF, gives 0xC0 under the mask
// and so does not count as valid.
constexpr uint16_t kBlankValidMask = 0xC0, kBlankValidValue = 0x40;

// Section index -> the shadow-RAM word holding its pointer.
constexpr uint8_t kBlankSectionWords[kBlankSections] = {
    0x06, 0x0A, 0x0D, 0x37, 0x28, 0x27, 0x16, 0x30, 0x31, 0x2F, 0x17, 0x08, 0x38, 0x3C, 0x3B, 0x4A, 0x48, 0x07, 0x3E,
    0x03, 0x04, 0x09, 0x0E, 0x0F, 0x46, 0x05, 0x0B, 0x40, 0x42, 0x44, 0x4B, 0x4D, 0x49, 0x4E, 0x71, 0x71, 0x70};

// Returns null when the adapter has no family state. _KopBrakWriteFlashImageEx relies on that to
// reject a bad handle before it touches a register.
brak_hw* BlankHw(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

// A pointer value as a flash offset: 4 KiB units with bit 15 (and a non-zero count), else words from B.
uint32_t BlankDecodePointer(uint16_t value, uint32_t bank) {
    // For example 0x8002 becomes 2 << 12 = 0x2000, counted from the start of the flash whatever
    // the bank.
    if ((value & 0x8000) != 0 && (value & 0x7FFF) != 0) return uint32_t{value & 0x7FFFu} << kBlankSectorShift;
    // For example 0x0040 in the bank at 0x10000 becomes 0x10080. Both forms give an absolute flash
    // offset, so callers must not add the bank again.
    return bank + 2 * uint32_t{value};
}

// The 4 KiB sector buffer of one read-patch-rewrite operation.
struct BlankSector {
    uint8_t Bytes[kBlankSectorBytes] = {};
    // Means something only once Loaded is true. It is a sector index, so the sector's flash offset
    // is Number << 12.
    uint32_t Number = 0;
    bool Loaded = false;
};

// Fills the buffer through 4096 single-byte reads. A failure part way leaves Bytes partly
// overwritten while Number and Loaded keep their earlier values, so a caller must drop the buffer
// after an error and never write it back.
uint32_t BlankReadSector(KOP_ADAPTER_HANDLE handle, BlankSector& sector, uint32_t number) {
    for (uint32_t i = 0; i < kBlankSectorBytes; ++i) {
        const uint32_t status = KopReadFlash8(handle, (number << kBlankSectorShift) + i, &sector.Bytes[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "_KopBrakReadFlashSector error: flash read failed");
            return status;
        }
    }
    // Set only after the last byte has arrived, so that BlankLoad and BlankRewriteSector take the
    // number of a complete sector.
    sector.Number = number;
    sector.Loaded = true;
    return KOP_SUCCESS;
}

// Loads the sector of an offset unless it is the one buffered.
uint32_t BlankLoad(KOP_ADAPTER_HANDLE handle, BlankSector& sector, uint32_t offset) {
    const uint32_t number = offset >> kBlankSectorShift;
    // Keeps patches already made in memory: reading the same sector again would replace them with
    // the old flash contents. For the same reason a patched sector has to be written back before
    // an offset in another sector is loaded.
    if (sector.Loaded && sector.Number == number) return KOP_SUCCESS;
    const uint32_t status = BlankReadSector(handle, sector, number);
    if (status != KOP_SUCCESS) KopDebugPrint(kBlankLog, "ERROR: Failed to read Flash sector\n");
    return status;
}

// Erases the buffered sector and writes it back a byte at a time.
uint32_t BlankRewriteSector(KOP_ADAPTER_HANDLE handle, const BlankSector& sector) {
    // The erase has to come first because programming can only clear bits in flash. From here
    // until the loop ends the buffer is the only copy this code has of the sector, so it must hold
    // all 4096 bytes and not just the patched ones.
    uint32_t status = _KopBrakEraseFlashSector(handle, sector.Number);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "_KopBrakWriteFlashSector: error erasing sector: 0x%X\n", sector.Number);
        return status;
    }
    for (uint32_t i = 0; i < kBlankSectorBytes; ++i) {
        status = KopWriteFlash8(handle, (sector.Number << kBlankSectorShift) + i, sector.Bytes[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "_KopBrakWriteFlashSector: error writing sector: 0x%X, byte: 0x%X\n",
                          sector.Number, i);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// BlankRewriteSector with one more log line, for the callers that patch through BlankLoad. The
// buffer stays loaded afterwards and still matches the flash if the write succeeded.
uint32_t BlankReplaceSector(KOP_ADAPTER_HANDLE handle, const BlankSector& sector) {
    const uint32_t status = BlankRewriteSector(handle, sector);
    if (status != KOP_SUCCESS) KopDebugPrint(kBlankLog, "ERROR: Failed to replace Flash sector\n");
    return status;
}

// One byte through the EMP's flash write registers.
uint32_t BlankEmpWriteByte(brak_hw* hw, uint32_t offset, uint8_t value) {
    bool ready = false;
    // Polls up to 100 times, 5 us apart, so a register that never becomes ready costs about 500
    // us. Nothing has been written at that point.
    for (uint32_t poll = 0; poll < kBlankEmpReadyPolls && !ready; ++poll) {
        ready = (brak_rd32(hw, kBlankEmpCommand) & kBlankEmpReadyMask) == kBlankEmpReady;
        if (!ready) KopDelayMicroseconds(kBlankEmpReadyPollUs);
    }
    if (!ready) return KOP_FLASH_WRITE_FAILED;
    // The data goes in before the command, because the command write carries the offset and the
    // write opcode and sets the operation going. Offset 0x012345 gives the command 0x05012345.
    brak_wr32(hw, kBlankEmpData, value);
    brak_wr32(hw, kBlankEmpCommand, (offset & 0xFFFFFF) | kBlankEmpWriteByte);
    for (uint32_t poll = 0; poll < kBlankEmpDonePolls; ++poll) {
        // The delay precedes the first look at the done bit, so the register is not sampled
        // straight after the command. With 200 polls of 20 us a byte gets about 4 ms before it is
        // reported as failed.
        KopDelayMicroseconds(kBlankEmpDonePollUs);
        if ((brak_rd32(hw, kBlankEmpCommand) & kBlankEmpDone) != 0) return KOP_SUCCESS;
    }
    return KOP_FLASH_WRITE_FAILED;
}

}  // namespace

// Reads the first word of both banks and accepts the result only when exactly one is marked valid.
// The section lookup, the checksum and the small updates all start here, so none of them works on
// a flash whose banks are both valid or both invalid. On failure *offset is left untouched.
uint32_t _KopBrakBlankFlashGetShadowRamOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    if (offset == nullptr) {
        KopDebugPrint(kBlankLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint16_t first = 0, second = 0;
    uint32_t status = KopReadFlash16(handle, 0, &first);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Flash read failed\n");
        return status;
    }
    status = KopReadFlash16(handle, kBlankBankBytes, &second);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: flash read failed\n");
        return status;
    }
    const bool valid0 = (first & kBlankValidMask) == kBlankValidValue;
    const bool valid1 = (second & kBlankValidMask) == kBlankValidValue;
    // The two flags differ only when a single bank is valid, so valid0 alone then picks the
    // offset.
    if (valid0 != valid1) {
        *offset = valid0 ? 0 : kBlankBankBytes;
        return KOP_SUCCESS;
    }
    KopDebugPrint(kBlankLog, "ERROR: both banks marked %s\n", valid0 ? "valid" : "not valid");
    return KOP_FLASH_INDEX_BAD_OUT_RANGE;
}

// Returns a word number within the bank, not the pointer and not a byte offset: the caller doubles
// it and adds the bank. One byte is enough because the largest entry is 0x71.
uint32_t _KopBrakGetSectionPointerWord(uint32_t section, uint8_t* word) {
    if (section >= kBlankSections || word == nullptr) return KOP_INVALID_PARAMETER;
    *word = kBlankSectionWords[section];
    return KOP_SUCCESS;
}

// Finds the valid bank, looks up which word holds the section's pointer, reads that word from the
// flash and decodes it. The result is an absolute flash offset. It does not check that the pointer
// has been programmed, so the caller has to judge the value.
uint32_t _KopBrakBlankFlashGetSectionPointer(KOP_ADAPTER_HANDLE handle, uint32_t section, uint32_t* offset) {
    constexpr const char* kName = "_KopBrakBlankFlashGetSectionPointer";
    if (offset == nullptr) {
        KopDebugPrint(kBlankLog, "%s: invalid parameter\n", kName);
        return KOP_INVALID_PARAMETER;
    }
    uint32_t bank = 0;
    uint32_t status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "%s: failed to get Shadow RAM pointer\n", kName);
        return status;
    }
    uint8_t word = 0;
    if (_KopBrakGetSectionPointerWord(section, &word) != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "%s: failed to get Auto Generated Pointers module pointer\n", kName);
        return KOP_INVALID_PARAMETER;
    }
    uint16_t value = 0;
    // Section 9 maps to word 0x2F, so in the bank at 0x10000 its pointer is read from 0x10000 +
    // 0x5E = 0x1005E.
    status = KopReadFlash16(handle, bank + 2 * uint32_t{word}, &value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "%s: flash read failed\n", kName);
        return status;
    }
    *offset = BlankDecodePointer(value, bank);
    return KOP_SUCCESS;
}

// Works on the raw pointer word and reads nothing from the device. The result is not a plain yes
// or no: it is the 4 KiB sector number when bit 15 is set, and 0 otherwise. So 0x8003 gives 3,
// while 0x0123 and 0x8000 both give 0.
uint32_t _KopBrakBlankFlashIsSectionInShadowRam(KOP_ADAPTER_HANDLE /*handle*/, uint32_t pointer, uint32_t* value) {
    if (value == nullptr) {
        KopDebugPrint(kBlankLog, "%s: invalid parameter\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    *value = (pointer & 0x8000) != 0 ? (pointer & 0x7FFF) : 0;
    return KOP_SUCCESS;
}

// Sums the 16-bit words of the valid bank as they stand in the flash, leaving out the checksum
// word and two 1 KiB areas, and returns the value that brings the sum up to
// BRAK_SR_SW_CHECKSUM_BASE modulo 65536. Since it reads the flash and not an image in memory, it
// must run after the new contents are written.
uint32_t _KopBrakBlankFlashCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t bank = 0, vpd = 0, alt = 0;
    uint32_t status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "Failed to get Shadow RAM pointer\n");
        return status;
    }
    status = _KopBrakBlankFlashGetSectionPointer(handle, kBlankSectionVpd, &vpd);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "Failed to get VPD pointer\n");
        return status;
    }
    status = _KopBrakBlankFlashGetSectionPointer(handle, kBlankSectionAlt, &alt);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "Failed to get PCIe ALT Auto-Load pointer\n");
        return status;
    }
    uint16_t sum = 0;
    const uint64_t end = uint64_t{bank} + kBlankBankBytes;
    for (uint64_t o = bank; o < end;) {
        // The stored checksum cannot be part of its own sum. In the bank at 0x10000 the skipped
        // word is at 0x1007E.
        if (o == uint64_t{bank} + kBlankChecksumAt) {
            o += 2;
            continue;
        }
        // Both pointers are absolute, as is o, so they compare directly. They are also even, like
        // each o, so an area that starts inside the bank is met exactly at its first word. A
        // pointer outside the bank matches nothing and leaves nothing out.
        if (o == vpd || o == alt) {
            o += kBlankAreaBytes;
            continue;
        }
        uint16_t word = 0;
        status = KopReadFlash16(handle, static_cast<uint32_t>(o), &word);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "Failed to read flash at offset: %x\n", static_cast<uint32_t>(o));
            // Leaves the loop with the error in status. The output is still assigned below from a
            // partial sum, so a caller must check the status before using the checksum.
            break;
        }
        // The cast keeps the sum modulo 65536: 0xFFFF + 2 wraps to 1.
        sum = static_cast<uint16_t>(sum + word);
        o += 2;
    }
    *checksum = static_cast<uint16_t>(BRAK_SR_SW_CHECKSUM_BASE - sum);
    return status;
}

// Recomputes the valid bank's checksum and stores it by rewriting the 4 KiB sector that holds it.
// Both image writers call it last when they have patched the image. The calculation comes before
// the sector is erased because it reads that same sector from the flash.
uint32_t _KopBrakBlankFlashUpdateChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint32_t bank = 0;
    uint32_t status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed to get ShadowRam pointer\n");
        return status;
    }
    uint16_t checksum = 0;
    status = _KopBrakBlankFlashCalculateChecksum(handle, &checksum);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed calculate checksum\n");
        return status;
    }
    // For the bank at 0x10000 this is 0x1007E, which lies in sector 0x10 at byte 0x7E.
    const uint32_t at = bank + kBlankChecksumAt;
    auto* sector = new (std::nothrow) BlankSector;
    if (sector == nullptr) return KOP_NOT_ENOUGH_SPACE;
    status = BlankReadSector(handle, *sector, at >> kBlankSectorShift);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed to read flash sector\n");
        delete sector;
        return status;
    }
    // Low byte first, matching the order in which the flash words are stored. The mask 0xFFE
    // yields an even index of at most 4094, so the high byte at the next index stays inside the
    // buffer.
    sector->Bytes[at & 0xFFE] = static_cast<uint8_t>(checksum);
    sector->Bytes[(at & 0xFFE) + 1] = static_cast<uint8_t>(checksum >> 8);
    // MAC types above the first-generation value go through the SPI controller, which writes
    // 64-byte pieces; the others use byte writes. Either path erases the sector before programming
    // it.
    if (handle->MacType > KOP_BRAK_MAC_FIRST_PF)
        status = _KopGwopWriteFlashSector(handle, sector->Number, sector->Bytes, kBlankSectorBytes);
    else
        status = BlankRewriteSector(handle, *sector);
    delete sector;
    if (status != KOP_SUCCESS) KopDebugPrint(kBlankLog, "ERROR: Failed to write new checksum\n");
    return status;
}

uint32_t _KopBrakWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size,
                                 KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // With flags 0 the flash is erased first, and the MAC addresses are carried over if the flash
    // already holds an image.
    return _KopBrakWriteFlashImageEx(handle, image, size, 0, progress);
}

// Decides whether MAC addresses are to be preserved, patches them into the image, erases the
// flash, programs the bytes and finally fixes the checksum. The caller's image is modified in
// place when addresses are preserved, so it must be writable and may differ afterwards from what
// was passed in.
uint32_t _KopBrakWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    brak_hw* hw = BlankHw(handle);
    if (hw == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    // The flash holds a valid image when its first ten bytes are not all erased.
    uint8_t all = 0xFF;
    for (uint32_t i = 0; i < kBlankValidBytes; ++i) {
        uint8_t byte = 0xFF;
        KopReadFlash8(handle, i, &byte);
        // The AND stays 0xFF only while each byte is 0xFF, so a single programmed bit in the first
        // ten bytes is enough to find an image.
        all &= byte;
    }
    // Covers more than its name says: it also stands for "preserve". With
    // BRAK_FLASH_IMAGE_NO_PRESERVATION set, neither the MAC patch nor the checksum update at the
    // end takes place.
    const bool valid = all != 0xFF && (flags & BRAK_FLASH_IMAGE_NO_PRESERVATION) == 0;
    uint32_t status = KOP_SUCCESS;
    // Each failure in this block returns before the erase, so an image that cannot be patched
    // leaves the old flash contents in place.
    if (valid) {
        uint8_t* bank = nullptr;
        uint32_t bank_size = 0;
        status = KopGetModuleFromComboImage(handle, 0, image, size, &bank, &bank_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "ERROR: Problem geting SR module pointer\n");
            return status;
        }
        // The bank must lie inside the caller's image before it is patched in place.
        if (bank < image || static_cast<uint64_t>(bank - image) + bank_size > size) return KOP_FLASH_IMAGE_BAD;
        // The count is in 16-bit words while bank_size is in bytes, hence the halving.
        status = _KopBrakWriteMacAddressToImage(handle, reinterpret_cast<uint16_t*>(bank), bank_size / 2);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "ERROR: Can not update image to write");
            return status;
        }
    }
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF) _KopBrakUnprotectFlash(handle);
    // A caller that sets BRAK_FLASH_IMAGE_ERASED vouches that the flash is already blank. The
    // write loop depends on it, since it skips 0xFF bytes.
    if ((flags & BRAK_FLASH_IMAGE_ERASED) == 0) {
        // Up to ten whole-flash erases. The first success ends the loop, and only the status of
        // the last attempt is reported.
        for (uint32_t attempt = 1; attempt <= kBlankEraseAttempts; ++attempt) {
            status = KopEraseFlashImage(handle);
            if (status == KOP_SUCCESS) break;
        }
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBlankLog, "ERROR: Flash erase failed\n");
            return status;
        }
        KopDelayMicroseconds(kBlankEraseSettleUs);
    }
    uint8_t first = 0;
    KopReadFlash8(handle, 0, &first);
    KopEnableFlashWrites(handle);
    // A failed byte ends the loop through its condition and not through a return, so
    // KopDisableFlashWrites below is reached on failure as well.
    for (uint32_t j = 0; j < size && status == KOP_SUCCESS; ++j) {
        if (progress != nullptr && j % kBlankProgressStep == 0) progress(static_cast<uint8_t>(j * 100 / size));
        // An erased byte already reads 0xFF, so leaving it out saves a full ready-and-done cycle
        // on the registers. This holds only on a blank flash: over old data the skipped byte would
        // keep its former value.
        if (image[j] == 0xFF) continue;
        status = BlankEmpWriteByte(hw, j, image[j]);
    }
    KopDisableFlashWrites(handle);
    if (status != KOP_SUCCESS) return status;
    // The patched addresses changed the bank, so the checksum that came with the image no longer
    // fits. Without preservation the image goes in unchanged and keeps its own.
    if (valid) {
        status = _KopBrakBlankFlashUpdateChecksum(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(kBlankLog, "ERROR: Failed to update checksum\n");
    }
    return status;
}

// Looks up an identity in the immediate-fields module and overwrites the value word behind it, one
// sector rewrite at a time. The module is a count word followed by pairs of identity and value
// words. A device or NVM without the module, and an identity that is not listed, both give
// KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE, which the MAC address writer tolerates.
uint32_t _KopBrakBlankFlashWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint16_t identity, uint16_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint32_t structure = 0;
    uint32_t status = _KopBrakGetNvmMapVersion(handle, nullptr, &structure, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    if (structure < kBlankImmediateMinimumStructure || handle->MacType != KOP_BRAK_MAC_SECOND_PF)
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    uint32_t bank = 0;
    status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    uint16_t pointer = 0;
    status = KopReadFlash16(handle, bank + kBlankImmediatePointerAt, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed to get Immediate Fields module offset\n");
        return status;
    }
    // Bit 15 is ignored here, so 0x7FFF and the erased word 0xFFFF both count as no module.
    if ((pointer & 0x7FFF) == 0x7FFF) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Invalid Immediate Fields module pointer\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    const uint32_t module = BlankDecodePointer(pointer, bank);
    uint16_t count = 0;
    status = KopReadFlash16(handle, module, &count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed to get Immediate Fields module size\n");
        return status;
    }
    auto* sector = new (std::nothrow) BlankSector;
    if (sector == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint32_t value_at = 0;
    bool found = false;
    // The count is in words and a pair needs two of them. A count of 6 visits pairs 0 to 2, a
    // count of 5 only pairs 0 and 1, and 0 or 1 visits none.
    for (uint32_t pair = 0; 2 * pair + 1 < count && status == KOP_SUCCESS; ++pair) {
        // Skips the count word, then steps 4 bytes per pair. With the module at 0x5000, pair 1 has
        // its identity at 0x5006 and its value at 0x5008.
        const uint32_t at = module + 2 + 4 * pair;
        status = BlankLoad(handle, *sector, at);
        if (status != KOP_SUCCESS) break;
        // An identity that straddles sectors reads its second byte from the next one.
        uint8_t low = sector->Bytes[at & 0xFFF], high = 0;
        if (((at + 1) >> kBlankSectorShift) == sector->Number) {
            high = sector->Bytes[(at + 1) & 0xFFF];
        } else {
            // Reads the byte directly and leaves the buffered sector alone.
            status = KopReadFlash8(handle, at + 1, &high);
        }
        if (status == KOP_SUCCESS && static_cast<uint16_t>(low | high << 8) == identity) {
            // The first match wins, and the value word directly follows the identity.
            value_at = at + 2;
            found = true;
            break;
        }
    }
    if (status == KOP_SUCCESS && !found) status = KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    for (uint32_t i = 0; status == KOP_SUCCESS && i < 2; ++i) {
        const uint32_t at = value_at + i;
        // Usually the sector is still buffered from the search. If the identity was the last word
        // of its sector, at 0x5FFE for example, the value starts at 0x6000 and sector 6 is loaded
        // here.
        status = BlankLoad(handle, *sector, at);
        if (status != KOP_SUCCESS) break;
        // Low byte first: a value of 0x1234 stores 0x34 at value_at and 0x12 at the next offset.
        sector->Bytes[at & 0xFFF] = static_cast<uint8_t>(value >> (8 * i));
        // The value word is whole inside one sector (word offsets are even); a split one is written per sector.
        if (i == 1 || ((at + 1) >> kBlankSectorShift) != sector->Number) status = BlankReplaceSector(handle, *sector);
    }
    delete sector;
    return status;
}

// Writes one MAC address, given as six bytes in flash order, to the places the device keeps it.
// Types 3 and 5 are first written as immediate fields, then each type is written to the shadow-RAM
// bank at the offsets that _KopBrakGetMacAddressOffset supplies.
uint32_t _KopBrakBlankFlashWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* words,
                                                  uint32_t index) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s (MAC Address type: %d)\n", __func__, static_cast<int>(type));
    if (words == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t mac[3] = {};
    // Pairs the bytes low first, as a flash word is stored: bytes 0x00, 0x1B give the word 0x1B00.
    // Only the immediate fields use these words; the bank gets the bytes themselves.
    for (uint32_t w = 0; w < 3; ++w) mac[w] = static_cast<uint16_t>(words[2 * w] | words[2 * w + 1] << 8);
    if (type == 3 || type == 5) {
        uint32_t base = 0;
        const uint32_t status = _KopBrakGetMacImmediateFieldBase(type, &base);
        if (status != KOP_SUCCESS) return status;
        // The identities the images hold for the three words: base, base + 16, base + 32.
        for (uint32_t w = 0; w < 3; ++w) {
            const uint32_t field = _KopBrakBlankFlashWriteImmediateField(handle, static_cast<uint16_t>(base + 16 * w), mac[w]);
            // A device or image without these fields is normal, so the unsupported status lets the
            // loop go on to the next word.
            if (field != KOP_SUCCESS && field != KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE) break;
        }
    }
    uint32_t primary = 0, secondary = 0;
    uint32_t status = _KopBrakGetMacAddressOffset(handle, type, index, &primary, &secondary, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBlankLog, "ERROR: Failed to get MAC address offset\n");
        return status;
    }
    uint32_t bank = 0;
    status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    uint32_t offsets[6];
    // primary is a word offset inside the bank, hence the doubling. By default the six bytes are
    // contiguous.
    for (uint32_t i = 0; i < 6; ++i) offsets[i] = bank + 2 * primary + i;
    // For this type the third word lives apart from the first two, at its own word offset, so
    // bytes 4 and 5 are redirected there.
    if (type == 3) {
        offsets[4] = bank + 2 * secondary;
        offsets[5] = bank + 2 * secondary + 1;
    }
    auto* sector = new (std::nothrow) BlankSector;
    if (sector == nullptr) return KOP_NOT_ENOUGH_SPACE;
    for (uint32_t i = 0; i < 6 && status == KOP_SUCCESS; ++i) {
        status = BlankLoad(handle, *sector, offsets[i]);
        if (status != KOP_SUCCESS) break;
        sector->Bytes[offsets[i] & 0xFFF] = words[i];
        // Writes the sector back only when the next byte belongs to another one, so bytes that
        // share a sector cost a single erase. Bytes at 0xFFC to 0x1001 rewrite sector 0 after i =
        // 3 and sector 1 after i = 5. Testing i == 5 first also keeps offsets[i + 1] inside the
        // array.
        if (i == 5 || (offsets[i + 1] >> kBlankSectorShift) != sector->Number)
            status = BlankReplaceSector(handle, *sector);
    }
    delete sector;
    return status;
}
