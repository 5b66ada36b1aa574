/*
 * Writes, updates and verifies flash images for two adapter families, told apart by a `frusk` flag
 * in the common helpers. A protected update picks a place clear of the running firmware, points
 * the free area at it, lets the controller authenticate the new firmware there, then records which
 * area is now unused. A shared update does this first and then writes the image's shadow RAM
 * around the two free-area words just stored, so the order matters. Shadow-RAM words 0x40 and 0x41
 * carry the state between these steps. Verification compares the shadow RAM first, then the
 * modules, through one caching reader.
 */
#include "tamb_flash_update.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopeeprom.h"
#include "kopflashdisp.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "koptime.h"
#include "tamb_flash_modules.h"

namespace {

constexpr const char* kFlashUpdFile = "adapters/module0/tamb_flash_update";

// Debug categories for the whole-image write and for the EEPROM part of a shared image; the rest
// of the code logs under the KOP_DEBUG categories.
constexpr uint32_t kFlashUpdCategoryWrite = 0x880000;
constexpr uint32_t kFlashUpdCategoryShared = 0xC0000;

// Registers.
constexpr uint32_t kFlashUpdEecd = 0x10;
// Must be set before a firmware write begins; FlashUpdFirmwareWrite gives up while it is clear.
constexpr uint32_t kFlashUpdEecdDumpDone = 1u << 26;
constexpr uint32_t kFlashUpdFwUpdate = 0x12108;
// The driver sets the start bit and then polls for done. The bad bit counts only once done is set,
// and it is taken from the same register read.
constexpr uint32_t kFlashUpdFwStart = 1u << 31, kFlashUpdFwBad = 1u << 30, kFlashUpdFwDone = 1u << 29;
constexpr uint32_t kFlashUpdAuthPauseMs = 200;
// With one pause before the first poll and one after each unfinished poll, the wait lasts at most
// 200 + 25 * 200 = 5200 ms.
constexpr uint32_t kFlashUpdAuthPolls = 25;

// Shadow-RAM words and image bytes.
constexpr uint16_t kFlashUpdWordFirmware = 0x10;
// Word 0x40 holds the free-area pointer and word 0x41 its size in 4 KB units. FlashUpdMoveFirmware
// rewrites both, and FlashUpdShared must carry them over into the image it writes.
constexpr uint16_t kFlashUpdWordFreeArea = 0x40;
constexpr uint16_t kFlashUpdWordFreeAreaSize = 0x41;
// The values of this word and the next are themselves word addresses inside the shadow RAM, so
// they are doubled to get bytes. They mark regions that the verification leaves out.
constexpr uint16_t kFlashUpdWordP = 0x2F;
constexpr uint16_t kFlashUpdWordQ = 0x37;
constexpr uint16_t kFlashUpdBlank = 0xFFFF;
// Byte offset of word 0x12, whose top two bits tell which shadow-RAM bank is in use.
constexpr uint32_t kFlashUpdBankWordByte = 0x24;
// Byte offset of word 0x10, the firmware pointer, as it lies in an image.
constexpr uint32_t kFlashUpdImageFirmwareByte = 0x20;
// Offset into the new firmware's own data, not into the shadow RAM or the whole image.
constexpr uint32_t kFlashUpdReserveByte = 0x52;
constexpr uint32_t kFlashUpdBankBytes = 0x1000;
constexpr uint32_t kFlashUpdOptionRomStart = 0x2000;
constexpr uint32_t kFlashUpdUnit = 4096;
constexpr uint32_t kFlashUpdProgressStep = 1000;

constexpr uint32_t kFlashUpdNotSupported = 1;
// Has the same value as kFlashUpdNotSupported, so a caller cannot tell the two answers apart by
// number.
constexpr uint32_t kFlashUpdDifferent = 1;

// A range of shadow-RAM words with both ends included; a single word has First equal to Last.
struct FlashUpdWords {
    uint16_t First, Last;
};
// Words that may rightly differ between adapter and image. Among them are the firmware pointer
// (0x10), the bank word (0x12) and the free-area words (0x40, 0x41), which change when firmware
// moves.
constexpr FlashUpdWords kFlashUpdYelkSkipped[] = {{0x00, 0x02}, {0x0A, 0x0A}, {0x10, 0x12},
                                                  {0x30, 0x31}, {0x37, 0x37}, {0x3F, 0x41}};
// The Frusk list also covers word 0x2F itself; on Yelk that word is compared, and just the region
// it points to is left out.
constexpr FlashUpdWords kFlashUpdFruskSkipped[] = {
    {0x00, 0x03}, {0x08, 0x09}, {0x0D, 0x0E}, {0x10, 0x12}, {0x17, 0x17}, {0x20, 0x20}, {0x22, 0x28},
    {0x2A, 0x2D}, {0x2F, 0x31}, {0x34, 0x35}, {0x37, 0x3A}, {0x3C, 0x3D}, {0x3F, 0x41}, {0x44, 0x48},
    {0x4A, 0x4A}, {0x50, 0x51}};

// A failed read answers 0. For the done bits tested in the firmware handshake this reads as "not
// done", so an unreadable register stops the update or keeps the poll waiting.
uint32_t FlashUpdRegister(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

// Accepts a null callback. The cap at 100 is needed because FlashUpdCompare derives its percentage
// from a flash offset, which can lie beyond the image's length.
void FlashUpdProgress(KOP_PROGRESS_CALLBACK progress, uint32_t percent) {
    if (progress != nullptr) progress(static_cast<uint8_t>(std::min<uint32_t>(percent, 100)));
}

bool FlashUpdImageWord(const uint8_t* image, uint32_t length, uint32_t at, uint16_t* word) {
    // The sum is taken in 64 bits so that an offset near the 32-bit limit cannot wrap past the
    // check. An image of 0x25 bytes has no word at 0x24, as 0x26 > 0x25.
    if (image == nullptr || static_cast<uint64_t>(at) + 2 > length) return false;
    *word = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
    // Words are stored low byte first: bytes 0x34, 0x12 give 0x1234.
    return true;
}

// Flash bytes for a comparison. Behind the FLSW interface a 4 KB block is read in bursts and kept
// (one command per block instead of one per dword); otherwise a dword at a time.
class FlashUpdReader {
public:
    // Block reads need both the FLSW interface and a known flash size. If either is lacking,
    // flash_size_ stays 0 and Fill takes the dword path for every offset. The size is rounded down
    // to a multiple of 4 because the burst fills whole dwords.
    explicit FlashUpdReader(KOP_ADAPTER_HANDLE handle) : handle_(handle) {
        uint32_t size = 0;
        if (handle->FlashInformation.RegisterInterfaceControl != 0 && KopGetFlashSize(handle, &size) == KOP_SUCCESS)
            flash_size_ = size & ~3u;
    }
    // Serves the byte from the kept window and refills when the offset falls outside it. A
    // sequential pass over 0x2000 to 0x2FFF therefore costs one block read behind FLSW, or 1024
    // dword reads without it.
    uint32_t Byte(uint32_t offset, uint8_t* value) {
        // Testing offset < base_ first keeps the unsigned subtraction from wrapping.
        if (!cached_ || offset < base_ || offset - base_ >= length_) {
            const uint32_t status = Fill(offset);
            if (status != KOP_SUCCESS) {
                // Fill moves base_ and length_ before it reads, so after a failure they describe
                // bytes that were not loaded. Dropping the window makes the next call read again
                // instead of returning stale data.
                cached_ = false;
                return status;
            }
        }
        *value = block_[offset - base_];
        return KOP_SUCCESS;
    }

private:
    // Loads the window that contains the offset. With flash_size_ 0x400000, offset 0x2345 gives
    // base_ 0x2000 and length_ 0x1000; on the dword path the same offset gives base_ 0x2344 and
    // length_ 4.
    uint32_t Fill(uint32_t offset) {
        if (offset < flash_size_) {
            base_ = offset & ~(kBlockBytes - 1);
            // Shortens the last block when the flash size is not a multiple of 4 KB. The
            // difference cannot wrap, since base_ <= offset < flash_size_.
            length_ = std::min(kBlockBytes, flash_size_ - base_);
            // The burst delivers dwords, so they land in a dword array and are then copied to
            // bytes. This takes 4 KB of stack on top of the reader's own block_, which also lives
            // on the stack of FlashUpdVerify.
            uint32_t words[kBlockBytes / 4];
            const uint32_t status = _KopFlswReadFlashData(handle_, base_, length_, words, nullptr);
            if (status != KOP_SUCCESS) return status;
            std::memcpy(block_, words, length_);
        } else {
            // Also reached behind FLSW for offsets at or past flash_size_, which the block reads
            // may not cover.
            base_ = offset & ~3u;
            length_ = 4;
            uint32_t dword = 0;
            const uint32_t status = KopReadFlash32(handle_, base_, &dword);
            if (status != KOP_SUCCESS) return status;
            std::memcpy(block_, &dword, 4);
        }
        // Set last, once base_, length_ and block_ agree with each other.
        cached_ = true;
        return KOP_SUCCESS;
    }

    static constexpr uint32_t kBlockBytes = 4096;
    KOP_ADAPTER_HANDLE handle_;
    uint32_t flash_size_ = 0;  // bytes the block reads may cover; 0: no FLSW
    bool cached_ = false;
    // The window is [base_, base_ + length_) in flash offsets and means something only while
    // cached_ is true.
    uint32_t base_ = 0, length_ = 0;
    uint8_t block_[kBlockBytes] = {};
};

// One flash byte against what the image holds; a read failure or a difference stores its offset.
uint32_t FlashUpdCompareByte(FlashUpdReader& reader, uint32_t at, uint8_t expected, uint32_t* failed,
                             uint32_t different) {
    uint8_t value = 0;
    // The reader's own status is dropped; callers see KOP_FLASH_READ_FAILED for every kind of read
    // failure.
    if (reader.Byte(at, &value) != KOP_SUCCESS) {
        *failed = at;
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash read error at offset 0x%x\n", at);
        return KOP_FLASH_READ_FAILED;
    }
    if (value != expected) {
        *failed = at;
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash verify error at offset 0x%x\n", at);
        // The shadow-RAM comparison passes KOP_FLASH_READ_FAILED here and the module comparisons
        // pass kFlashUpdDifferent, so the same mismatch answers differently depending on where it
        // was found.
        return different;
    }
    return KOP_SUCCESS;
}

// Compares `length` flash bytes from `flash` with image bytes from `from`; the first differing or
// unreadable offset goes to *failed. A difference answers `different`.
uint32_t FlashUpdCompare(FlashUpdReader& reader, uint32_t flash, const uint8_t* image, uint32_t from,
                         uint32_t length, uint32_t image_length, uint32_t* failed, uint32_t different,
                         KOP_PROGRESS_CALLBACK progress) {
    // The caller must already have checked that from + length lies inside the image, because
    // image[] is indexed here without a test. A length of 0 compares nothing and succeeds, which
    // is how an image without an option ROM passes.
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t status = FlashUpdCompareByte(reader, flash + i, image[from + i], failed, different);
        if (status != KOP_SUCCESS) return status;
        // Progress follows the position in the flash, not the bytes compared so far: at offset
        // 524000 with a 1048576-byte image it reports 49. The product is 64-bit because 100 times
        // an offset above about 42.9 MB no longer fits in 32 bits.
        if ((flash + i) % kFlashUpdProgressStep == 0)
            FlashUpdProgress(progress, static_cast<uint32_t>(100ull * (flash + i) / image_length));
    }
    return KOP_SUCCESS;
}

// Tells whether a byte offset within the bank is left out of the comparison. `p` and `q` are word
// addresses, and 0xFFFF means there is no such region. For example p = 0x200 leaves out bytes
// 0x400 to 0x7FF, and q = 0x100 leaves out bytes 0x200 to 0x205.
bool FlashUpdSkipped(bool frusk, uint32_t byte, uint16_t p, uint16_t q) {
    // Both halves of a listed word are skipped: bytes 0x20 and 0x21 both give word 0x10.
    const uint32_t word = byte / 2;
    for (const FlashUpdWords& r : frusk ? std::span<const FlashUpdWords>(kFlashUpdFruskSkipped)
                                        : std::span<const FlashUpdWords>(kFlashUpdYelkSkipped))
        if (word >= r.First && word <= r.Last) return true;
    if (p != kFlashUpdBlank && byte >= 2u * p && byte <= 2u * p + 0x3FF) return true;
    if (q != kFlashUpdBlank && byte >= 2u * q && byte <= 2u * q + 5) return true;
    // Two single bytes, Yelk only: the high byte of word 249 and the low byte of word 252. They
    // cannot go into the word table, because the other half of each word is still compared.
    return !frusk && (byte == 499 || byte == 504);
}

// The shadow-RAM bank of the flash and of the image, then their comparison.
uint32_t FlashUpdVerifyShadowRam(KOP_ADAPTER_HANDLE handle, bool frusk, FlashUpdReader& reader, const uint8_t* image,
                                 uint32_t length, uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    uint16_t p = 0;
    uint16_t q = 0;
    // Both words come from the adapter, not from the image, and are needed before the first byte
    // can be compared. On failure *failed receives the word number, whereas a mismatch stores a
    // flash byte offset.
    for (const auto& [word, value] : {std::pair{kFlashUpdWordP, &p}, std::pair{kFlashUpdWordQ, &q}}) {
        if (KopReadEeprom16(handle, word, value) != KOP_SUCCESS) {
            *failed = word;
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash read error at offset 0x%x\n", word);
            return KOP_FLASH_READ_FAILED;
        }
    }
    uint32_t module_size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_SHADOW_RAM, &module_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, frusk ? "Error reading flash Shadow Ram module siz\n"
                                             : "Error reading flash Shadow Ram module size\n");
        return status;
    }
    uint16_t bank_word = 0;
    if (KopReadFlash16(handle, kFlashUpdBankWordByte, &bank_word) != KOP_SUCCESS) {
        *failed = kFlashUpdBankWordByte;
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash read error at offset 0x%x\n", kFlashUpdBankWordByte);
        return KOP_FLASH_READ_FAILED;
    }
    // Top bits 01 select bank 0; every other pattern, a blank word included, selects bank 1. So
    // 0x4000 gives offset 0, while 0x8000 and 0xFFFF give 0x1000.
    const uint32_t flash_bank = (bank_word >> 14) == 0x1 ? 0 : kFlashUpdBankBytes;
    uint16_t image_word = 0;
    if (!FlashUpdImageWord(image, length, kFlashUpdBankWordByte, &image_word)) return KOP_FLASH_IMAGE_BAD;
    // The image's bank is chosen on its own, so a flash running from bank 1 can be checked against
    // an image whose bank 0 is in use.
    const uint32_t image_bank = (image_word >> 14) == 0x1 ? 0 : kFlashUpdBankBytes;
    // Covers every image index of the loop below, which does no check of its own.
    if (static_cast<uint64_t>(image_bank) + kFlashUpdBankBytes > length) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Given image is too small!\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    for (uint32_t i = 0; i < kFlashUpdBankBytes; ++i) {
        // Comes before the skip test, so a multiple of 1000 that falls in a skipped range is still
        // reported.
        if (i % kFlashUpdProgressStep == 0) FlashUpdProgress(progress, static_cast<uint32_t>(100ull * i / length));
        if (FlashUpdSkipped(frusk, i, p, q)) continue;
        const uint32_t result =
            FlashUpdCompareByte(reader, flash_bank + i, image[image_bank + i], failed, KOP_FLASH_READ_FAILED);
        if (result != KOP_SUCCESS) return result;
    }
    return KOP_SUCCESS;
}

// A pointer word of the shadow RAM as a byte offset; unreadable or blank answers 0xC86A2052.
uint32_t FlashUpdVerifyPointer(KOP_ADAPTER_HANDLE handle, uint16_t word, uint32_t* offset, uint32_t* failed) {
    uint16_t value = 0;
    if (KopReadEeprom16(handle, word, &value) != KOP_SUCCESS) {
        *failed = word;
        KopDebugPrint(KOP_DEBUG_FLASH, "Eeprom read error at offset 0x%x\n", word);
        return KOP_FLASH_READ_FAILED;
    }
    // Followed as a pointer, 0xFFFF would decode to 0x7FFF * 4096 = 0x7FFF000, so a blank word has
    // to be caught before decoding.
    if (value == kFlashUpdBlank) {
        *failed = word;
        KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FW pointer corrupted!\n");
        return KOP_FLASH_READ_FAILED;
    }
    *offset = _KopTambDecodeFlashPointer(value);
    return KOP_SUCCESS;
}

// An image range that does not lie inside the image cannot be compared.
bool FlashUpdInImage(uint32_t from, uint32_t size, uint32_t length) {
    // The 64-bit sum matters for corrupted pointers: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in
    // 32 bits and pass. An empty range that starts exactly at the end of the image is accepted.
    return static_cast<uint64_t>(from) + size <= length;
}

// Compares the option ROM and then the firmware. The option ROM lies at 0x2000 on both sides and
// takes its length from the image; the firmware is found through each side's own pointer and takes
// its length from the flash.
uint32_t FlashUpdVerifyYelkModules(KOP_ADAPTER_HANDLE handle, FlashUpdReader& reader, uint8_t* image,
                                   uint32_t length, uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    uint32_t area = 0;
    uint32_t firmware = 0;
    uint32_t status = FlashUpdVerifyPointer(handle, kFlashUpdWordFreeArea, &area, failed);
    if (status == KOP_SUCCESS) status = FlashUpdVerifyPointer(handle, kFlashUpdWordFirmware, &firmware, failed);
    if (status != KOP_SUCCESS) return status;
    // When the firmware or the free area begins at 0x2000 (pointer word 0x8002, that is 2 * 4096),
    // no space is left there for an option ROM. Only that comparison is dropped; the firmware is
    // still checked.
    if (area == kFlashUpdOptionRomStart || firmware == kFlashUpdOptionRomStart) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Option ROM not present in Flash ");
    } else {
        uint32_t flash_size = 0;
        uint32_t image_size = 0;
        status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_OPTION_ROM, &flash_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error reading flash module size!\n");
            return status;
        }
        status = KopGetFlashModuleSizeFromBuffer(handle, KOP_TAMB_MODULE_OPTION_ROM, image, length, &image_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error reading flash module size from buffer!\n");
            return status;
        }
        // A size of 0 means the image brings no option ROM, which is not counted as a difference.
        if (image_size != 0 && image_size != flash_size) {
            *failed = kFlashUpdOptionRomStart;
            KopDebugPrint(KOP_DEBUG_FLASH, "Option ROM in file has different size than Option ROM in NVM!\n");
            return kFlashUpdDifferent;
        }
        if (!FlashUpdInImage(kFlashUpdOptionRomStart, image_size, length)) return KOP_FLASH_IMAGE_BAD;
        status = FlashUpdCompare(reader, kFlashUpdOptionRomStart, image, kFlashUpdOptionRomStart, image_size, length,
                                 failed, kFlashUpdDifferent, progress);
        if (status != KOP_SUCCESS) return status;
    }
    uint16_t image_word = 0;
    if (!FlashUpdImageWord(image, length, kFlashUpdImageFirmwareByte, &image_word)) return KOP_FLASH_IMAGE_BAD;
    // The image's offset may differ from the flash's, since an update moves the firmware to
    // another place. The comparison therefore takes two separate start offsets.
    const uint32_t image_firmware = _KopTambDecodeFlashPointer(image_word);
    uint32_t firmware_size = 0;
    status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_FIRMWARE, &firmware_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH FW module size");
        return status;
    }
    // The length comes from the adapter, so it has to be checked against the image before it is
    // used to index it.
    if (!FlashUpdInImage(image_firmware, firmware_size, length)) return KOP_FLASH_IMAGE_BAD;
    return FlashUpdCompare(reader, firmware, image, image_firmware, firmware_size, length, failed,
                           kFlashUpdDifferent, progress);
}

// The image's secured-module size follows its option-ROM word; module 30 must exist.
uint32_t FlashUpdFruskImageSecuredSize(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* size) {
    if (!KopIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not read correct FW pointer!\n");
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get secured module size from buffer.\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    return _KopFruskGetFlashModuleSizeFromBuffer(handle, KOP_TAMB_MODULE_SECURED, image, length, size);
}

// Finds the secured module on each side through that side's own pointer and compares bytes only
// when the two sizes are equal.
uint32_t FlashUpdVerifyFruskSecured(KOP_ADAPTER_HANDLE handle, FlashUpdReader& reader, uint8_t* image,
                                    uint32_t length, uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    uint32_t flash_offset = 0;
    uint32_t status = KopGetFlashModuleOffset(handle, KOP_TAMB_MODULE_SECURED, &flash_offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module offset from NVM on platform.\n");
        return status;
    }
    if (!KopIsFlashModuleSupported(handle, KOP_TAMB_MODULE_SECURED)) return kFlashUpdNotSupported;
    uint32_t image_offset = 0;
    status = _KopFruskGetModuleOffsetFromBuffer(handle, KOP_TAMB_MODULE_SECURED, image, length, &image_offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get secured module offset from buffer.\n");
        return status;
    }
    uint32_t flash_size = 0;
    status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_SECURED, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH secured module size");
        return status;
    }
    uint32_t image_size = 0;
    status = FlashUpdFruskImageSecuredSize(handle, image, length, &image_size);
    if (status != KOP_SUCCESS) return status;
    if (image_size != flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Secured module in Platform NVM is defferent from the NVM on the file.\n");
        return KOP_SUCCESS;
    }
    if (!FlashUpdInImage(image_offset, image_size, length)) return KOP_FLASH_IMAGE_BAD;
    return FlashUpdCompare(reader, flash_offset, image, image_offset, image_size, length, failed,
                           kFlashUpdDifferent, progress);
}

// Runs the shadow-RAM check first and stops at the first status that is not success. One reader
// serves both parts, so its window carries over. *failed is written where a read, a pointer or a
// comparison fails; a status such as KOP_FLASH_IMAGE_BAD leaves it as the caller set it.
uint32_t FlashUpdVerify(KOP_ADAPTER_HANDLE handle, bool frusk, uint8_t* image, uint32_t length, uint32_t* failed,
                        KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr || length == 0 || failed == nullptr) return KOP_INVALID_PARAMETER;
    FlashUpdReader reader(handle);
    uint32_t status = FlashUpdVerifyShadowRam(handle, frusk, reader, image, length, failed, progress);
    if (status != KOP_SUCCESS) return status;
    status = frusk ? FlashUpdVerifyFruskSecured(handle, reader, image, length, failed, progress)
                   : FlashUpdVerifyYelkModules(handle, reader, image, length, failed, progress);
    if (status != KOP_SUCCESS) return status;
    FlashUpdProgress(progress, 100);
    return KOP_SUCCESS;
}

// ---- firmware update handshake ----

uint32_t FlashUpdFirmwareWrite(KOP_ADAPTER_HANDLE handle, uint32_t flash_offset, uint8_t* buffer, uint32_t size) {
    // The sequence is: check the last update and the EEPROM dump, save the MAC address, write the
    // image, trigger, wait for the verdict, put the MAC address back, renew the checksums. A
    // return before the region write leaves the flash as it was.
    KopDebugPrint(KOP_DEBUG_FLASH, "Upgrading EMP Image - redirecting writes to 1st free area\n");
    if ((FlashUpdRegister(handle, kFlashUpdFwUpdate) & kFlashUpdFwDone) == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Previous FW update not succeeded.\n");
        return KOP_CURRENT_FIRMWARE_AUTHENTICATION_FAILED_TRY;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Previous FW update succeeded.\n");
    // Without the previous EEPROM dump the controller would not take the new firmware; the
    // caller is told rather than handed a success that wrote nothing.
    if ((FlashUpdRegister(handle, kFlashUpdEecd) & kFlashUpdEecdDumpDone) == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Previous EEPROM dump not succeeded.\n");
        return KOP_CURRENT_FIRMWARE_AUTHENTICATION_FAILED_TRY;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Previous EEPROM dump succeeded.\n");
    KopDebugPrint(KOP_DEBUG_FLASH, "Storing current MAC address.\n");
    uint8_t mac[6] = {};
    // Read before anything is written, so that the address put back at the end is the one the
    // adapter had before the update.
    uint32_t status = KopReadMacAddressFromEeprom(handle, 0, mac);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Cannot read MAC address!\n");
        return status;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Writing new image to free area\n");
    status = KopWriteFlashRegion(handle, buffer, size, flash_offset, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Writing flash region failed.\n");
        return status;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Triggering the update\n");
    // The done bit is known to be set from the previous update, so it is masked out of the written
    // value lest the poll take it for the new result. A register value of 0x20000000 is thus
    // written back as 0x80000000.
    const uint32_t update = FlashUpdRegister(handle, kFlashUpdFwUpdate) & ~(kFlashUpdFwDone | kFlashUpdFwStart);
    static_cast<void>(KopWriteMacRegister32(handle, kFlashUpdFwUpdate, update | kFlashUpdFwStart));
    KopDelayMilliseconds(kFlashUpdAuthPauseMs);
    KopDebugPrint(KOP_DEBUG_FLASH, "Waiting for authentication\n");
    uint32_t value = 0;
    bool done = false;
    // The loop ends on the done bit or after 25 reads, and `value` keeps the last read for the
    // verdict below.
    for (uint32_t poll = 0; poll < kFlashUpdAuthPolls && !done; ++poll) {
        value = FlashUpdRegister(handle, kFlashUpdFwUpdate);
        done = (value & kFlashUpdFwDone) != 0;
        if (!done) KopDelayMilliseconds(kFlashUpdAuthPauseMs);
    }
    if (!done) {
        KopDebugPrint(KOP_DEBUG_FLASH, "FW authentication timeout.\n");
        return KOP_FIRMWARE_AUTHENTICATION_TIMEOUT;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "FW Image authentication finished.\n");
    // Done says only that the controller has finished; this bit of the same read says whether it
    // refused the image. A refusal returns before the MAC address is put back.
    if ((value & kFlashUpdFwBad) != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Bad FW image!\n");
        return KOP_FLASHIMAGE_AUTHENTICATION_FAILED;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "FW image authenticated.\n");
    KopDebugPrint(KOP_DEBUG_FLASH, "Reverting MAC Address\n");
    status = KopWriteMacAddressToEeprom(handle, 0, mac);
    if (status != KOP_SUCCESS) return status;
    // Has to come after the MAC write, which changes EEPROM content that the sums are meant to
    // match.
    return KopUpdateManageabilityCrcsAndChecksum(handle);
}

// Where an updated module goes: firmware into the free area, anything else onto itself.
uint32_t FlashUpdTarget(KOP_ADAPTER_HANDLE handle, bool frusk, uint32_t module, uint32_t* offset) {
    // Firmware is not written over the running copy. FlashUpdMoveFirmware stores the chosen place
    // in word 0x40 before it starts the update, and this lookup is how that place reaches the
    // write.
    uint32_t status = KOP_SUCCESS;
    if (!frusk && module == KOP_TAMB_MODULE_FIRMWARE) {
        if (!KopIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA)) return kFlashUpdNotSupported;
        uint16_t word = 0;
        status = KopReadEeprom16(handle, kFlashUpdWordFreeArea, &word);
        // A blank pointer is refused here because it would otherwise decode to an offset far up
        // the flash and be used as a write target.
        if (status == KOP_SUCCESS && word == kFlashUpdBlank) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA pointer corrupted!\n");
            status = KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
        }
        if (status == KOP_SUCCESS) *offset = _KopTambDecodeFlashPointer(word);
    } else if (frusk && (module == KOP_TAMB_MODULE_FIRMWARE || module == KOP_TAMB_MODULE_SECURED)) {
        // On Frusk both module 21 and module 37 go to the free area, and the pointer is resolved
        // by the module-offset lookup instead of a direct read of word 0x40.
        status = KopGetFlashModuleOffset(handle, KOP_TAMB_MODULE_FREE_AREA, offset);
    } else {
        status = KopGetFlashModuleOffset(handle, module, offset);
    }
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module offset.\n");
    return status;
}

// With offset 0 the data is written as it stands, exactly `size` bytes. With any other offset the
// current module is read, patched in memory and written back whole. Either way the work is done on
// a private copy, and the caller's data is not changed.
uint32_t FlashUpdUpdateModule(KOP_ADAPTER_HANDLE handle, bool frusk, uint32_t module, uint32_t offset,
                              uint8_t* data, uint32_t size) {
    if (data == nullptr || size == 0 || !KopIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Flash module not supported.\n");
        return kFlashUpdNotSupported;
    }
    uint32_t length = size;
    uint32_t buffer_size = size;
    uint32_t module_size = 0;
    // Offset 0 means a full replacement, so the module's present size is not looked up.
    if (offset != 0) {
        uint32_t status = KopGetFlashModuleSize(handle, module, &module_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error reading module size.\n");
            return status;
        }
        // The data of a partial update must reach past the offset it is placed at.
        if (size <= offset) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error: Requested Offset is bigger than BufferSize.\n");
            return kFlashUpdNotSupported;
        }
        // Offset 0x100 with 0x300 bytes ends at 0x400. In a module of 0x2000 bytes the buffer
        // stays 0x2000 long; in one of 0x200 bytes it grows to 0x400.
        const uint64_t end = static_cast<uint64_t>(offset) + size;
        if (end > UINT32_MAX) return KOP_INVALID_PARAMETER;
        // The region write erases whole sectors: the whole patched module goes back, or the
        // module's bytes behind the data would be lost.
        buffer_size = std::max(module_size, static_cast<uint32_t>(end));
        length = buffer_size;
    }
    auto* buffer = static_cast<uint8_t*>(KopAllocateMemory(buffer_size, kFlashUpdFile, __LINE__));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = KOP_SUCCESS;
    if (offset == 0) {
        std::memcpy(buffer, data, size);
    } else {
        // Data may start behind the module's end, leaving a gap that neither copy fills. With a
        // module of 0x200 bytes, offset 0x280 and size 0x300, bytes 0x200 to 0x27F stay 0xFF, the
        // value of erased flash.
        std::memset(buffer, 0xFF, buffer_size);
        // Fits the buffer, which was sized to at least module_size. If it fails, the patch and the
        // write are both skipped, so a half-read module does not reach the flash.
        status = KopReadFlashModule(handle, module, 0, buffer, module_size);
        if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Error reading module %d.\n", module);
        else std::memcpy(buffer + offset, data, size);
    }
    uint32_t target = 0;
    if (status == KOP_SUCCESS) status = FlashUpdTarget(handle, frusk, module, &target);
    if (status == KOP_SUCCESS) {
        // Both families share this write; for modules 21 and 37 it runs the firmware handshake,
        // for others a plain region write.
        status = _KopYelkWriteFlashModule(handle, module, target, buffer, &length);
        if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Error writing module %d.\n", module);
    }
    // Every path after the allocation reaches this point, which is why the steps above chain on
    // `status` instead of returning.
    KopFreeMemory(buffer, kFlashUpdFile, __LINE__);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH,
                      frusk ? "Error: _KopFruskUpdateFlashModule returned %x\n"
                            : "Error: _KopYelkUpdateFlashModule returned %x\n",
                      status);
    return status;
}


// ---- protected and shared images ----

using FlashUpdComboFn = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, uint8_t*, uint32_t, uint8_t**, uint32_t*);
using FlashUpdUpdateFn = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, uint32_t, uint8_t*, uint32_t);
using FlashUpdBufferOffsetFn = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, const uint8_t*, uint32_t, uint32_t*);

// Keeps the low 16 bits of `value`. `failure` must be a complete message with its own newline.
uint32_t FlashUpdWriteWord(KOP_ADAPTER_HANDLE handle, uint16_t word, uint32_t value, const char* failure) {
    const uint32_t status = KopWriteEeprom16(handle, word, static_cast<uint16_t>(value));
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "%s", failure);
    return status;
}

// The free start: the lower of the image's pointers to the module and to the free area.
uint32_t FlashUpdFreeStart(KOP_ADAPTER_HANDLE handle, FlashUpdBufferOffsetFn offset_of, uint32_t module,
                           const uint8_t* image, uint32_t length, uint32_t* start) {
    // These are the image's pointers, not the flash's. With the module at 0x80000 and the free
    // area at 0x40000 the start is 0x40000, and it is the same if the two are swapped, so it does
    // not depend on which half the image uses.
    uint32_t module_at = 0;
    uint32_t area_at = 0;
    uint32_t status = offset_of(handle, module, image, length, &module_at);
    if (status == KOP_SUCCESS) status = offset_of(handle, KOP_TAMB_MODULE_FREE_AREA, image, length, &area_at);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module offset from buffer.\n");
        return status;
    }
    *start = std::min(module_at, area_at);
    return KOP_SUCCESS;
}

// Where the new firmware goes: the free start when it fits below the running one, else behind
// both the running firmware's area and the new firmware's, provided the flash holds it and the
// reserve the new firmware asks for.
uint32_t FlashUpdNewPlace(KOP_ADAPTER_HANDLE handle, uint32_t current, uint32_t current_area, uint32_t start,
                          const uint8_t* data, uint32_t size, uint32_t* place) {
    // Testing current >= start first keeps the subtraction from wrapping. With start 0x40000,
    // running firmware at 0x80000 and a new size of 0x40000, the gap is just large enough and the
    // new firmware goes to 0x40000.
    if (current >= start && current - start >= size) {
        *place = start;
        return KOP_SUCCESS;
    }
    // With the running firmware at 0x40000, its area 0x40000 and a new size of 0x50000, this is
    // max(0x80000, 0x90000) = 0x90000. Counting the new size keeps 0x40000 to 0x8FFFF free for a
    // later firmware equally large.
    const uint64_t behind =
        std::max(static_cast<uint64_t>(current) + current_area, static_cast<uint64_t>(start) + size);
    uint32_t flash_size = 0;
    const uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get correct flash size\n");
        return status;
    }
    uint16_t reserve = 0;
    // A missing, zero or blank word is logged and counted as no reserve; it does not stop the
    // update. The word matters only on this path, not when the firmware fits below the running
    // one.
    if (!FlashUpdImageWord(data, size, kFlashUpdReserveByte, &reserve) || reserve == 0 || reserve == kFlashUpdBlank) {
        KopDebugPrint(KOP_DEBUG_FLASH, "mDNS size is incorrect\n");
        reserve = 0;
    }
    // `behind` is 64-bit, so the whole sum is too and cannot wrap. Passing this check also makes
    // the narrowing cast below lossless.
    if (behind + reserve + size > flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash device too small\n");
        return KOP_FLASH_DEVICE_TOO_SMALL_IMAGE;
    }
    *place = static_cast<uint32_t>(behind);
    return KOP_SUCCESS;
}

// Points the free area at the new place, updates the module (the controller authenticates it
// there), then points the free area behind whatever is now unused.
uint32_t FlashUpdMoveFirmware(KOP_ADAPTER_HANDLE handle, FlashUpdUpdateFn update, uint32_t module, uint8_t* data,
                              uint32_t size, uint32_t place, uint32_t start) {
    // `place` must be one of the two results of FlashUpdNewPlace for the same `start`, because the
    // final free area is worked out from that. `update` must send `module` to the free area,
    // otherwise the first pointer write has no effect on where the data lands.
    KopDebugPrint(KOP_DEBUG_FLASH, "New FW pointer: %x\n", place);
    // Stored in 4 KB units with bit 15 set: 0x80000 becomes 0x8080. The low 12 bits do not
    // survive, so the place has to be a multiple of 4096.
    uint32_t status = FlashUpdWriteWord(handle, kFlashUpdWordFreeArea, (place >> 12) | 0x8000,
                                        "New FPA pointer write failed.\n");
    if (status != KOP_SUCCESS) return status;
    status = update(handle, module, 0, data, size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem updating module %x\n", module);
        return status;
    }
    // If the firmware went to the start, the free area begins behind it, otherwise it is the start
    // itself. With start 0x40000 and size 0x40000, place 0x40000 gives area 0x80000, and place
    // 0x80000 gives area 0x40000.
    const uint32_t area = place == start ? start + size : start;
    KopDebugPrint(KOP_DEBUG_FLASH, "New FPA pointer: %x\n", area);
    status = FlashUpdWriteWord(handle, kFlashUpdWordFreeArea, (area >> 12) | 0x8000, "Writing FPA pointer failed.\n");
    if (status != KOP_SUCCESS) return status;
    // The new firmware's size becomes the free-area size: 0x40000 is stored as 0x40.
    // FlashUpdYelkProtected reads this word back at the next update.
    return FlashUpdWriteWord(handle, kFlashUpdWordFreeAreaSize, size >> 12, "Writing new FPA size failed.\n");
}

// An empty module pointer is logged as a warning and passed on unchanged, because the callers
// judge it differently: a missing option ROM is no error on Yelk, while a missing secured module
// fails the Frusk update.
uint32_t FlashUpdComboModule(KOP_ADAPTER_HANDLE handle, FlashUpdComboFn combo, uint32_t module, uint8_t* image,
                             uint32_t length, uint8_t** data, uint32_t* size) {
    const uint32_t status = combo(handle, module, image, length, data, size);
    if (status == KOP_FLASH_REGION_EMPTY) KopDebugPrint(KOP_DEBUG_FLASH, "Warning: Empty module pointer %x\n", module);
    else if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem getting module %x from combo image\n", module);
    return status;
}

uint32_t FlashUpdUpdateRom(KOP_ADAPTER_HANDLE handle, uint8_t* rom, uint32_t size) {
    const uint32_t status = _KopYelkUpdateFlashModule(handle, KOP_TAMB_MODULE_OPTION_ROM, 0, rom, size);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem updating module %x\n", KOP_TAMB_MODULE_OPTION_ROM);
    return status;
}

// Writes the option ROM and the firmware, normally in that order. An option ROM that has outgrown
// its present space is held back until the firmware has moved.
uint32_t FlashUpdYelkProtected(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                               KOP_PROGRESS_CALLBACK progress) {
    FlashUpdProgress(progress, 0);
    bool rom_done = true;
    uint8_t* rom = nullptr;
    uint32_t rom_size = 0;
    // The caller can ask to keep the present option ROM. In that case, or when the adapter has
    // none, rom_done stays true and nothing is written later.
    if ((flags & KOP_TAMB_IMAGE_KEEP_OPTION_ROM) == 0 &&
        KopIsFlashModuleSupported(handle, KOP_TAMB_MODULE_OPTION_ROM)) {
        uint32_t status = FlashUpdComboModule(handle, _KopYelkGetModuleFromComboImage, KOP_TAMB_MODULE_OPTION_ROM,
                                              image, length, &rom, &rom_size);
        if (status == KOP_SUCCESS) {
            uint32_t flash_rom = 0;
            status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_OPTION_ROM, &flash_rom);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH, "Error: Could not get module size: %x\n", status);
                return status;
            }
            // A larger option ROM would overlap the running firmware: it goes last.
            if (rom_size > flash_rom) rom_done = false;
            else if ((status = FlashUpdUpdateRom(handle, rom, rom_size)) != KOP_SUCCESS) return status;
        } else if (status != KOP_FLASH_REGION_EMPTY) {
            return status;
        }
        // Held back for a deferred option ROM. The steps are 0, 30, 70 when it goes first and 0,
        // 40, 70 when it goes last; 100 is left to FlashUpdShared.
        if (rom_done) FlashUpdProgress(progress, 30);
    }
    uint8_t* firmware = nullptr;
    uint32_t size = 0;
    uint32_t status = FlashUpdComboModule(handle, _KopYelkGetModuleFromComboImage, KOP_TAMB_MODULE_FIRMWARE, image,
                                          length, &firmware, &size);
    if (status == KOP_FLASH_REGION_EMPTY) return KOP_SUCCESS;
    if (status != KOP_SUCCESS) return status;
    if (!KopIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE)) return kFlashUpdNotSupported;
    uint16_t word = 0;
    status = KopReadEeprom16(handle, kFlashUpdWordFirmware, &word);
    if (status == KOP_SUCCESS && word == kFlashUpdBlank) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA pointer corrupted!\n");
        status = KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module offset.\n");
        return status;
    }
    const uint32_t current = _KopTambDecodeFlashPointer(word);
    uint32_t start = 0;
    status = FlashUpdFreeStart(handle, _KopYelkGetModuleOffsetFromBuffer, KOP_TAMB_MODULE_FIRMWARE, image, length,
                               &start);
    if (status != KOP_SUCCESS) return status;
    uint32_t area = 0;
    // The same test as in FlashUpdNewPlace. When the firmware fits below the running one, the size
    // word is not needed, so a corrupt one does not block the update.
    if (!(current >= start && current - start >= size)) {
        uint16_t units = 0;
        status = KopReadEeprom16(handle, kFlashUpdWordFreeAreaSize, &units);
        if (status == KOP_SUCCESS && (units == 0 || units == kFlashUpdBlank)) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA size corrupted!\n");
            status = KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
        }
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module size.\n");
            return status;
        }
        // FlashUpdMoveFirmware stored here the size of the firmware it placed, so the value serves
        // as the length of the running firmware's area: 0x40 units are 0x40 * 4096 = 0x40000
        // bytes.
        area = uint32_t{units} * kFlashUpdUnit;
    }
    uint32_t place = 0;
    status = FlashUpdNewPlace(handle, current, area, start, firmware, size, &place);
    if (status == KOP_SUCCESS)
        status = FlashUpdMoveFirmware(handle, _KopYelkUpdateFlashModule, KOP_TAMB_MODULE_FIRMWARE, firmware, size,
                                      place, start);
    if (status != KOP_SUCCESS) return status;
    FlashUpdProgress(progress, rom_done ? 70 : 40);
    if (!rom_done) {
        status = FlashUpdUpdateRom(handle, rom, rom_size);
        if (status != KOP_SUCCESS) return status;
        FlashUpdProgress(progress, 70);
    }
    return KOP_SUCCESS;
}

// Replaces the secured module as a whole, with no separate option-ROM step and no flags. The sizes
// are compared before anything is written.
uint32_t FlashUpdFruskProtected(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                KOP_PROGRESS_CALLBACK progress) {
    FlashUpdProgress(progress, 0);
    uint32_t image_size = 0;
    uint32_t status = FlashUpdFruskImageSecuredSize(handle, image, length, &image_size);
    if (status != KOP_SUCCESS) return status;
    uint32_t flash_size = 0;
    status = KopGetFlashModuleSize(handle, KOP_TAMB_MODULE_SECURED, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Could not get module size: %x\n", status);
        return status;
    }
    // The sizes must be equal; a smaller module is refused just like a larger one.
    if (image_size != flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Error: Secured module size from buffer does not match Current secured module size\n");
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    FlashUpdProgress(progress, 30);
    uint8_t* secured = nullptr;
    uint32_t size = 0;
    status = FlashUpdComboModule(handle, _KopFruskGetModuleFromComboImage, KOP_TAMB_MODULE_SECURED, image, length,
                                 &secured, &size);
    // The secured module is all this update writes, so an image without it is reported as a failed
    // update.
    if (status == KOP_FLASH_REGION_EMPTY) return KOP_NVM_IMAGE_MODULE_UPDATE_FAILED;
    if (status != KOP_SUCCESS) return status;
    uint32_t current = 0;
    status = KopGetFlashModuleOffset(handle, KOP_TAMB_MODULE_SECURED, &current);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not get flash module offset.\n");
        return status;
    }
    uint32_t start = 0;
    status = FlashUpdFreeStart(handle, _KopFruskGetModuleOffsetFromBuffer, KOP_TAMB_MODULE_SECURED, image, length,
                               &start);
    if (status != KOP_SUCCESS) return status;
    uint32_t area = 0;
    // As on Yelk, the area is needed only when the new module does not fit below the running one.
    // Here it is the module's present size, not the free-area size word.
    if (!(current >= start && current - start >= size)) {
        status = _KopFruskGetFlashModuleSize(handle, KOP_TAMB_MODULE_SECURED, &area);
        if (status != KOP_SUCCESS) return status;
    }
    uint32_t place = 0;
    status = FlashUpdNewPlace(handle, current, area, start, secured, size, &place);
    if (status == KOP_SUCCESS)
        status = FlashUpdMoveFirmware(handle, _KopFruskUpdateFlashModule, KOP_TAMB_MODULE_SECURED, secured, size,
                                      place, start);
    if (status != KOP_SUCCESS) return status;
    FlashUpdProgress(progress, 70);
    return KOP_SUCCESS;
}

// The protected modules, then the image's shadow RAM as an EEPROM image that keeps the free-area
// words the protected part has just written.
uint32_t FlashUpdShared(KOP_ADAPTER_HANDLE handle, bool frusk, uint8_t* image, uint32_t length, uint32_t flags,
                        KOP_PROGRESS_CALLBACK progress) {
    if (handle == nullptr || image == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Invalid input\n");
        return kFlashUpdNotSupported;
    }
    // Has to be complete before the shadow RAM is built below, since words 0x40 and 0x41 are read
    // back from the adapter afterwards. A failure here leaves the shadow RAM of the image
    // unwritten.
    uint32_t status = frusk ? FlashUpdFruskProtected(handle, image, length, progress)
                            : FlashUpdYelkProtected(handle, image, length, flags, progress);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      frusk ? "_KopFruskWriteProtectedFlashImageEx failed - %08X\n"
                            : "_KopYelkWriteProtectedFlashImageEx failed - %08X\n",
                      status);
        return status;
    }
    uint8_t* module = nullptr;
    uint32_t size = 0;
    status = (frusk ? _KopFruskGetModuleFromComboImage : _KopYelkGetModuleFromComboImage)(
        handle, KOP_TAMB_MODULE_SHADOW_RAM, image, length, &module, &size);
    if (status != KOP_SUCCESS) {
        if (status == KOP_FLASH_REGION_EMPTY)
            KopDebugPrint(KOP_DEBUG_FLASH, "Warning: Empty module pointer %x\n", KOP_TAMB_MODULE_SHADOW_RAM);
        else KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem updating module %x\n", KOP_TAMB_MODULE_SHADOW_RAM);
        return status;
    }
    const uint32_t words = size / 2;
    // The buffer is indexed at word 0x41 below, so it needs at least 0x42 words. A module of 130
    // bytes has 65 words and is refused; 132 bytes are enough.
    if (words <= kFlashUpdWordFreeAreaSize) return KOP_FLASH_IMAGE_BAD;
    auto* buffer = static_cast<uint16_t*>(KopAllocateMemory(words * 2, kFlashUpdFile, __LINE__));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Assembled from bytes, low byte first, so the result does not depend on the host's byte order
    // or on the alignment of `module`.
    for (uint32_t i = 0; i < words; ++i) buffer[i] = static_cast<uint16_t>(module[2 * i] | module[2 * i + 1] << 8);
    // The adapter's own value replaces the image's. The image's pointer knows nothing of where the
    // firmware was just placed, and could send the next update onto the running copy.
    status = KopReadEeprom16(handle, kFlashUpdWordFreeArea, &buffer[kFlashUpdWordFreeArea]);
    if (status == KOP_SUCCESS)
        status = KopReadEeprom16(handle, kFlashUpdWordFreeAreaSize, &buffer[kFlashUpdWordFreeAreaSize]);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kFlashUpdCategoryShared, "Writing EEPROM portion of shared flash image.\n");
        // Without the overwrite flag 0 is passed. Unlike _KopYelkWriteFlashImageEx, this path
        // accepts a request without that flag.
        status = KopWriteEepromImage(handle, buffer, words, (flags & KOP_TAMB_IMAGE_OVERWRITE_MACS) != 0 ? 1 : 0,
                                     nullptr);
        if (status != KOP_SUCCESS) {
            if (frusk)
                KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem updating module %x\n", KOP_TAMB_MODULE_SHADOW_RAM);
            else
                KopDebugPrint(KOP_DEBUG_FLASH, "Error: Problem updating module %x Status %08X\n",
                              KOP_TAMB_MODULE_SHADOW_RAM, status);
        }
    }
    KopFreeMemory(buffer, kFlashUpdFile, __LINE__);
    if (status == KOP_SUCCESS) FlashUpdProgress(progress, 100);
    return status;
}

}  // namespace

// Passes the overwrite flag because the Ex form refuses to run without it. The no-erase flag is
// not set, so the whole flash is erased first.
uint32_t _KopYelkWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress) {
    return _KopYelkWriteFlashImageEx(handle, image, length, KOP_TAMB_IMAGE_OVERWRITE_MACS, progress);
}

// Writes the image as raw bytes from flash offset 0, without the module handling or the
// authentication handshake of the protected path. All checks come before the erase, so a refused
// call leaves the flash as it was.
uint32_t _KopYelkWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopYelkWriteFlashImage\n");
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFlashUpdCategoryWrite, "Flash size cannot be defined\n");
        return status;
    }
    // An image smaller than the flash is accepted; one equal in size just fits.
    if (image == nullptr || length == 0 || length > flash_size) {
        KopDebugPrint(kFlashUpdCategoryWrite, "Flash image doesn't fit flash device\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    if ((flags & KOP_TAMB_IMAGE_OVERWRITE_MACS) == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "MAC address preservation not supported.\n");
        return KOP_NOT_IMPLEMENTED;
    }
    // With the no-erase flag the image is written over whatever the flash holds at that moment.
    if ((flags & KOP_TAMB_IMAGE_NO_ERASE) == 0) {
        status = KopEraseFlashImage(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFlashUpdCategoryWrite, "Flash region cannot be erased\n");
            return status;
        }
    }
    status = _KopFlswWriteFlashData(handle, 0, length, image, progress);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFlashUpdCategoryWrite, "Flash region cannot be written\n");
        return status;
    }
    return KOP_SUCCESS;
}

// Writes to the flash_offset it is given and does not look up where the module lies, so choosing
// the target is the caller's task. FlashUpdUpdateModule does that through FlashUpdTarget.
uint32_t _KopYelkWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flash_offset,
                                  uint8_t* buffer, const uint32_t* size) {
    uint32_t status = KOP_SUCCESS;
    if (buffer == nullptr || size == nullptr || !KopIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash module not supported.\n");
        status = kFlashUpdNotSupported;
    } else if (module != KOP_TAMB_MODULE_FIRMWARE && module != KOP_TAMB_MODULE_SECURED) {
        status = KopWriteFlashRegion(handle, buffer, *size, flash_offset, nullptr);
        if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Writing flash region failed.\n");
    } else {
        // Modules 21 and 37 run code on the controller's side and must be authenticated, so a
        // plain region write is not enough for them.
        status = FlashUpdFirmwareWrite(handle, flash_offset, buffer, *size);
    }
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopYelkWriteFlashModule returned %x\n", status);
    return status;
}

// Matches FlashUpdUpdateFn, so FlashUpdMoveFirmware can call this or its Frusk counterpart through
// a pointer.
uint32_t _KopYelkUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t size) {
    return FlashUpdUpdateModule(handle, false, module, offset, data, size);
}

uint32_t _KopFruskUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t size) {
    return FlashUpdUpdateModule(handle, true, module, offset, data, size);
}

// The ignored argument keeps the signature expected by callers; the whole image is verified
// whatever is passed.
uint32_t _KopVerifyFlashYelk(KOP_ADAPTER_HANDLE handle, uint32_t /*ignored*/, uint8_t* image, uint32_t length,
                             uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdVerify(handle, false, image, length, failed, progress);
}

uint32_t _KopVerifyFlashFrusk(KOP_ADAPTER_HANDLE handle, uint32_t /*ignored*/, uint8_t* image, uint32_t length,
                              uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdVerify(handle, true, image, length, failed, progress);
}

// Does the same work as _KopVerifyFlashYelk; just the place and type of the ignored argument
// differ.
uint32_t _KopVerifyNvmYelk(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* /*ignored*/,
                           uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdVerify(handle, false, image, length, failed, progress);
}

uint32_t _KopVerifyNvmFrusk(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* /*ignored*/,
                            uint32_t* failed, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdVerify(handle, true, image, length, failed, progress);
}

// Reads the address from the EEPROM in any case, so with save 0 or a null destination it serves as
// a test that the address can be read. The destination must have room for 6 bytes.
uint32_t _KopYelkSaveMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* destination, uint8_t save) {
    uint8_t mac[6] = {};
    const uint32_t status = KopReadMacAddressFromEeprom(handle, 0, mac);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFlashUpdCategoryWrite, "MAC Address cannot be saved\n");
        return status;
    }
    if (save == 0 || destination == nullptr) return KOP_SUCCESS;
    const bool ones = std::all_of(mac, mac + 5, [](uint8_t b) { return b == 0xFF; });
    const bool zeros = std::all_of(mac, mac + 5, [](uint8_t b) { return b == 0x00; });
    // Only an address with all six bytes FF or all six 00 is blank; FF FF FF FF FF FE is copied.
    const bool blank = (ones && mac[5] == 0xFF) || (zeros && mac[5] == 0x00);
    // A blank address still answers success and leaves the destination unchanged, so a caller who
    // needs to know should fill it beforehand.
    if (!blank) std::memcpy(destination, mac, sizeof(mac));
    return KOP_SUCCESS;
}

// Updates the modules alone; the image's shadow RAM is written only by the shared form.
uint32_t _KopYelkWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                            uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdYelkProtected(handle, image, length, flags, progress);
}

// The flags are accepted for a signature like Yelk's and have no effect, as the secured module
// cannot be split by an option-ROM choice.
uint32_t _KopFruskWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t /*flags*/, KOP_PROGRESS_CALLBACK progress) {
    return FlashUpdFruskProtected(handle, image, length, progress);
}

// Adds just the closing log line; the status of FlashUpdShared is returned unchanged.
uint32_t _KopYelkWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress) {
    const uint32_t status = FlashUpdShared(handle, false, image, length, flags, progress);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopYelkWriteSharedFlashImageEx returned %x\n", status);
    return status;
}

uint32_t _KopFruskWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress) {
    const uint32_t status = FlashUpdShared(handle, true, image, length, flags, progress);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopFruskWriteSharedFlashImageEx returned %x\n", status);
    return status;
}
