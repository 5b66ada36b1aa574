// Adapter module 0's work on the contents of the EEPROM: image writes, the erase, the manageability
// CRCs, the MAC addresses of the LAN ports, the version texts and the ETrack id.
#include "tamb_eeprom_image.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "kop.h"
#include "kopdebug.h"
#include "kopeeprom.h"
#include "kopmemory.h"
#include "mell_api.h"
#include "mell_nvm.h"
#include "mell_yelk.h"
#include "tamb_eeprom.h"
#include "tamb_flash.h"
#include "tamb_i.h"

namespace {

constexpr uint32_t kTambImageEecd = 0x00010;
constexpr uint32_t kTambImageEecdPresent = 0x100;  // the hardware found a valid EEPROM
// Read only for id 70 in _KopHespaWriteMacAddressToEeprom: a clear bit 0x40 sends the address to
// flash bytes, a set bit to EEPROM words.
constexpr uint32_t kTambImageHespaNvmControl = 0x12010;
constexpr uint32_t kTambImageHespaNvmInEeprom = 0x40;

// On id 20 this word is not written like the others: both the image write and the erase hand it to
// _KopTambWriteSizeWordWithFwPatch.
constexpr uint16_t kTambImageSizeWord = 0x12;
// Ids 30 and 31 with the NVM in flash: the words that describe the flash chip, and EECD's bit of
// the EEPROM emulated in flash.
constexpr uint16_t kTambImageFlashSizeWord = 0x0F;
constexpr uint16_t kTambImageEraseOpcodeWord = 0x11;
constexpr uint16_t kTambImageChipEraseWord = 0x4A;
constexpr uint32_t kTambImageEecdFlashEmulated = 0x100000;
// What the erase of id 20 leaves in word 0x12. It differs from the erased pattern 0xFFFF in bit 4
// alone, which stays clear.
constexpr uint16_t kTambImageErasedSizeWord = 0xFFEF;
constexpr uint16_t kTambImageAlternatePointer = 0x37;
constexpr uint16_t kTambImageVersionFormat = 0x03;
constexpr uint16_t kTambImageVersion = 0x05;
constexpr uint16_t kTambImageVersionHigh = 0x08;
constexpr uint16_t kTambImageVersionLow = 0x09;
constexpr uint16_t kTambImageETrackLow = 0x42;
constexpr uint16_t kTambImageETrackHigh = 0x43;
constexpr uint16_t kTambImageNone = 0x0000;
constexpr uint16_t kTambImageErased = 0xFFFF;
constexpr uint32_t kTambImageAddressWords = 3;
// The length given to every formatted version text. The version getters take no buffer size, so
// the caller's buffer has to hold 64 characters.
constexpr uint32_t kTambImageVersionText = 64;
// The first word of each port's LAN address.
constexpr uint16_t kTambImagePortTable[4] = {0x000, 0x080, 0x0C0, 0x100};

// The ASF area: 367 bytes from word 0x40, the CRC in the high byte of word 0xF7.
constexpr uint32_t kTambImageAsfWord = 0x40;
// Counted from the first word of the area, so it also serves an area placed elsewhere: 0x40 + 0xB7
// = 0xF7, and an area at 0x80 has its CRC in word 0x137.
constexpr uint32_t kTambImageAsfCrcOffset = 0xB7;

// Both halves matter: TambImageHw dereferences the family state without a check, so a handle that
// is valid but has no state must be turned away here.
bool TambImageHandleValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

// Call only after TambImageHandleValid has passed; a null family state is not caught here.
mell_hw* TambImageHw(KOP_ADAPTER_HANDLE handle) { return &_KopTambGetFamilyState(handle)->hw; }

// The output is cleared first so that callers such as TambImageModeTwo, which compute from the
// value before the status is looked at, work on a defined number.
uint32_t TambImageWord(KOP_ADAPTER_HANDLE handle, uint32_t index, const uint16_t* image, uint32_t image_words,
                       uint16_t* value) {
    *value = 0;
    return _KopReadEepromWordFromImage(handle, index, image, image_words, value);
}

// An unreadable register answers 0, so a test for the present bit then fails and
// _KopTambWriteEepromImage takes the plain word write for word 0x12.
uint32_t TambImageEecd(KOP_ADAPTER_HANDLE handle) {
    uint32_t eecd = 0;
    if (KopReadMacRegister32(handle, kTambImageEecd, &eecd) != KOP_SUCCESS) return 0;
    return eecd;
}

// One LAN port on the single-port ids, two on id 20, four on the others.
uint32_t TambImagePortCount(uint64_t id) {
    // The answer must not exceed 4, because _KopTambKeepMacAddressesInImage uses it as the bound
    // for indexing kTambImagePortTable.
    if (id == 31 || (id >= 50 && id <= 55) || (id >= 57 && id <= 64) || (id >= 70 && id <= 72)) return 1;
    if (id == 20) return 2;
    return 4;
}

// Reads three words; the buffer is written only when all three were read.
uint32_t TambImageReadAddress(KOP_ADAPTER_HANDLE handle, uint32_t first, uint8_t* address) {
    // The words are collected here first, so a failure at the second or third one returns before
    // the caller's six bytes are touched.
    uint16_t words[kTambImageAddressWords] = {};
    for (uint32_t i = 0; i < kTambImageAddressWords; ++i) {
        const uint32_t status = KopReadEeprom16(handle, first + i, &words[i]);
        if (status != KOP_SUCCESS) return status;
    }
    for (uint32_t i = 0; i < kTambImageAddressWords; ++i) {
        // The low byte of a word is the earlier address byte: words 0x1100, 0x3322, 0x5544 give
        // the bytes 00 11 22 33 44 55.
        address[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        address[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return KOP_SUCCESS;
}

// Writes three words; the first failure ends the write and is the result.
uint32_t TambImageWriteAddress(KOP_ADAPTER_HANDLE handle, uint32_t first, const uint8_t* address) {
    for (uint32_t i = 0; i < kTambImageAddressWords; ++i) {
        // The inverse of TambImageReadAddress: bytes 00 11 become the word 0x1100. Words written
        // before a failure stay written, so a failed call can leave a mix of the old and the new
        // address.
        const auto value = static_cast<uint16_t>(address[2 * i + 1] << 8 | address[2 * i]);
        const uint32_t status = KopWriteEeprom16(handle, first + i, value);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// The first word of address kind 2 on the ids that have one.
bool TambImageSecondAddressWord(KOP_ADAPTER_HANDLE handle, uint32_t* first) {
    // The port matters on ids 20, 40 and 64 only; ids 11 and 30 have one fixed place. For any
    // other id the answer is false and *first is left alone, which the read and write functions
    // turn into their own error codes.
    const uint64_t id = handle->MacType;
    const uint32_t port = _KopTambGetLanPort(handle);
    if (id == 11) {
        *first = 0x9B;
    } else if (id == 20 || id == 40) {
        *first = port == 1 ? 0x52 : 0x42;
    } else if (id == 30) {
        *first = 0x80;
    } else if (id == 64) {
        // Id 64 finds the address through a pointer word, 0x59 for port 1 and 0x56 otherwise, and
        // the address begins nine words past its target: a pointer of 0x200 gives word 0x209.
        uint16_t pointer = 0;
        static_cast<void>(KopReadEeprom16(handle, port == 1 ? 0x59 : 0x56, &pointer));
        *first = uint32_t{pointer} + 9;
    } else {
        return false;
    }
    return true;
}

// The word loop of the image writes: words already holding the image's value (when the caller
// gives the current contents) and the skipped ones are not written; the first failure ends it.
template <typename Skip>
uint32_t TambImageWriteWords(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t first, uint32_t end,
                             const uint16_t* current, Skip skip) {
    // The range is half open, and both image and current (when given) must hold at least end
    // words.
    for (uint32_t i = first; i < end; ++i) {
        // The comparison trusts the caller's copy, not the part itself. If current is out of date,
        // a word that needs writing can be left out; pass null to have every word written that
        // skip does not exclude.
        if (current != nullptr && current[i] == image[i]) continue;
        if (skip(i)) continue;
        const uint32_t status = _KopTambWriteEeprom16(handle, i, image[i]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// The end of an image write: SPI parts reload the NVM.
uint32_t TambImageFinish(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    // Neither this read nor the reload changes the result: the caller gets back the status it
    // passed in, so a write failure is not hidden by what happens afterwards.
    uint16_t first = 0;
    static_cast<void>(KopReadEeprom16(handle, 0, &first));
    if (handle->EepromInformation.Kind == KOP_TAMB_EEPROM_SPI) static_cast<void>(_KopTambReloadEeprom(handle));
    return status;
}

// The protected blocks of an image (or of the NVM when it is null) in a list this code allocates.
uint32_t TambImageGetBlocks(KOP_ADAPTER_HANDLE handle, uint32_t kind_mask, uint16_t* image, uint32_t image_words,
                            const char* failure, mell_protected_block** list, uint16_t* count) {
    mell_hw* hw = TambImageHw(handle);
    *list = nullptr;
    *count = 0;
    // The shared code is asked twice: with a null list it only gives the count, which sizes the
    // allocation, and the second call fills the records. A failure of the counting call is
    // answered as not implemented, with nothing allocated.
    if (mell_get_protected_blocks(hw, nullptr, count, kind_mask, image, image_words) != MELL_SUCCESS) {
        return KOP_NOT_IMPLEMENTED;
    }
    // With no blocks there is still room for one record, so a null answer from the allocation can
    // be read as lack of memory.
    const uint32_t records = *count == 0 ? 1 : *count;
    *list = static_cast<mell_protected_block*>(KOP_ALLOCATE(records * sizeof(mell_protected_block)));
    if (*list == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // On this failure the list stays allocated and is still handed back through *list. The caller
    // owns it and must free it whatever the status, as both callers here do.
    if (mell_get_protected_blocks(hw, *list, count, kind_mask, image, image_words) != MELL_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s", failure);
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    return KOP_SUCCESS;
}

// The top four bits, used as the major number of a version word: 0x1234 gives 1.
uint16_t TambImageUpper(uint16_t word) { return static_cast<uint16_t>(word >> 12); }

// The version text of the newer ids from word 0x05.
uint32_t TambImageVersionFromWord5(char* text, uint16_t word, const char* format, uint16_t major, uint16_t minor) {
    // An erased word holds no version; the text is then left untouched.
    if (word == kTambImageErased) return KOP_NOT_IMPLEMENTED;
    KopPrintStringFormatted(text, kTambImageVersionText, format, major, minor);
    return KOP_SUCCESS;
}

// The CRC's place is passed as a word index but the start of the area is doubled into a byte
// offset: an area at word 0x40 gives CRC word 0xF7 and start 0x80.
uint32_t TambImageAsf(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t first_word,
                      uint8_t mode) {
    return _KopEvaluateAsf1Crc(handle, image, image_words, first_word + kTambImageAsfCrcOffset, first_word * 2, mode);
}

// The module CRC8 of each pointer word in turn; the first failure ends the run.
uint32_t TambImageModules(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint8_t mode,
                          std::initializer_list<uint32_t> pointers) {
    for (const uint32_t pointer : pointers) {
        const uint32_t status = _KopEvaluateManageabilityModuleCrc8(handle, image, image_words, pointer, mode);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Bits 10:8 of a word equal to 2 (the mode that adds modules to the CRC set).
uint32_t TambImageModeTwo(KOP_ADAPTER_HANDLE handle, uint32_t index, const uint16_t* image, uint32_t image_words,
                          bool* two) {
    // Only the three bits under 0x0700 count: 0x1234 gives 0x0200 and is mode 2, while 0x1634
    // gives 0x0600 and is not. Check the status before using *two.
    uint16_t word = 0;
    const uint32_t status = TambImageWord(handle, index, image, image_words, &word);
    *two = (word & 0x0700) == 0x0200;
    return status;
}

// The mode word and the ASF pointer word of a group.
struct TambImageCrcWords {
    uint32_t Mode;
    uint32_t AsfPointer;
};

// Outside mode 2 the ASF area the pointer word names (none when it is 0); then the modules of every
// mode, and in mode 2 those of mode 2.
uint32_t TambImagePointedAsfAndModules(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint8_t mode,
                                       TambImageCrcWords words, std::initializer_list<uint32_t> modules,
                                       std::initializer_list<uint32_t> mode_two_modules) {
    // Each step runs only while the status is still success, so the first failure is the result
    // and later areas are not evaluated. The mode is read first because it decides both whether
    // the ASF pointer is followed and whether the second module list applies.
    bool two = false;
    uint32_t status = TambImageModeTwo(handle, words.Mode, image, image_words, &two);
    if (status == KOP_SUCCESS && !two) {
        uint16_t asf = 0;
        status = TambImageWord(handle, words.AsfPointer, image, image_words, &asf);
        // A pointer of 0 means that there is no ASF area. Without this test the evaluation would
        // run on an area starting at word 0, where the first port's address lies.
        if (status == KOP_SUCCESS && asf != 0) status = TambImageAsf(handle, image, image_words, asf, mode);
    }
    if (status == KOP_SUCCESS) status = TambImageModules(handle, image, image_words, mode, modules);
    if (status == KOP_SUCCESS && two) status = TambImageModules(handle, image, image_words, mode, mode_two_modules);
    return status;
}

}  // namespace

// ---- image writes ----

void _KopTambKeepMacAddressesInImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    // Works in place on the caller's image, which therefore differs from what was passed in.
    // Addresses come from the EEPROM of the handle, even when the image is meant for a buffer.
    const uint64_t id = handle->MacType;
    const uint32_t ports = TambImagePortCount(id);
    for (uint32_t port = 0; port < ports; ++port) {
        for (uint32_t i = 0; i < kTambImageAddressWords; ++i) {
            const uint32_t index = kTambImagePortTable[port] + i;
            uint16_t value = 0;
            // A word the EEPROM does not hold leaves the image's.
            if (index < image_words && KopReadEeprom16(handle, index, &value) == KOP_SUCCESS) image[index] = value;
        }
    }
    // From id 67 on, word 0x37 of the image can point to a block of alternate addresses, three
    // words for each port. The image must hold at least 0x38 words for that pointer to exist.
    if (id < 67 || image_words < kTambImageAlternatePointer + 1u) return;
    const uint16_t pointer = image[kTambImageAlternatePointer];
    if (pointer == kTambImageNone || pointer == kTambImageErased) return;
    // The block is blanked in the image rather than kept: pointer 0x200 with four ports sets words
    // 0x200 to 0x20B to 0xFFFF. The 32-bit index lets a block near 0xFFFF run past that value
    // instead of wrapping round to word 0, and the inner test drops what lies outside the image.
    for (uint32_t index = pointer; index < uint32_t{pointer} + kTambImageAddressWords * ports; ++index) {
        if (index < image_words) image[index] = kTambImageErased;
    }
}

namespace {

// Ids 30 and 31 with the NVM in flash: the image's flash words follow the identified chip (its
// sector-erase opcode and sector size, on id 31 its size, and its chip-erase opcode).
void TambImageFromFlashInformation(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t n) {
    // The handle's flash information must be up to date, so _KopTambWriteEepromImage identifies
    // the chip just before this call. Every word is guarded by n, so a short image has only the
    // words it contains adjusted.
    const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const bool varnoth = handle->MacType == 31;
    // Only the high byte is replaced: opcode 0x20 over an image word of 0xD834 gives 0x2034.
    if (n > kTambImageEraseOpcodeWord)
        image[kTambImageEraseOpcodeWord] = static_cast<uint16_t>((image[kTambImageEraseOpcodeWord] & 0x00FF) |
                                                                  (uint16_t{flash.SmallSectorEraseOpcode} << 8));
    if (n > kTambImageSizeWord) {
        // Four bits of the image's word survive (mask 0x0053), the rest is rebuilt. An image word
        // of 0x00FF becomes 0x7E53, with 4096-byte sectors 0x7E57, and on id 31 then 0x7ED7.
        uint16_t word = static_cast<uint16_t>(0x7E00 | (image[kTambImageSizeWord] & 0x0053));
        if (flash.SmallSectorSize == 4096) word |= 0x0004;
        if (varnoth) word |= 0x0090;
        image[kTambImageSizeWord] = word;
    }
    if (varnoth && n >= 16) {
        // k: the lowest set bit of the size above bit 7, counted from bit 8 as 1 (0 when bit 7 is set).
        uint32_t k = 0;
        // The result goes into bits 11:8 of word 0x0F. A size of 0x20000 has bit 17 as its lowest
        // set bit, so k is 10 and the field becomes 0xA.
        if ((flash.FlashSize & 0x80) == 0) {
            for (k = 1; k < 32 && (flash.FlashSize & (1u << (7 + k))) == 0; ++k) {
            }
        }
        image[kTambImageFlashSizeWord] =
            static_cast<uint16_t>((image[kTambImageFlashSizeWord] & 0xF0FF) | ((k << 8) & 0x0F00));
    }
    // Word 0x4A is index 74, hence at least 75 words. Unlike word 0x11 the whole word is replaced:
    // opcode 0xC7 gives 0xC700 and the image's low byte is lost.
    if (n >= 75 && (!varnoth || n >= 16))
        image[kTambImageChipEraseWord] = static_cast<uint16_t>(uint16_t{flash.ChipEraseOpcode} << 8);
}

}  // namespace

// The image is first adjusted in memory (port addresses, then the size or flash words), then
// written word by word, and the CRCs and the checksum follow last because they cover the words
// just written. The caller's image keeps these adjustments.
uint32_t _KopTambWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                  uint8_t overwrite_mac, uint16_t* current) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    const uint64_t id = handle->MacType;
    uint32_t words = 0;
    uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    if (overwrite_mac == 0) _KopTambKeepMacAddressesInImage(handle, image, image_words);
    // The smaller of the two sizes bounds everything that follows, so neither the part nor the
    // image is overrun when they differ in length.
    const uint32_t n = words < image_words ? words : image_words;

    // With the NVM in flash, word 0x12 and its neighbours have to describe the identified flash
    // chip; otherwise the shared size-word update adjusts word 0x12 for the EEPROM.
    if ((id == 30 || id == 31) && _KopTambIsNvmInFlash(handle)) {
        static_cast<void>(_KopTambMapAndIdFlash(handle));
        TambImageFromFlashInformation(handle, image, n);
    } else {
        static_cast<void>(_KopTambUpdateEepromSizeWord(handle, image, n, nullptr));
    }
    // EECD's emulation bit is cleared before the first word is written. The other bits are written
    // back as read, which is why the register is left alone when it cannot be read.
    if ((id == 30 || id == 31) && handle->EepromInformation.Kind == KOP_TAMB_EEPROM_FLASH) {
        uint32_t eecd = 0;
        if (KopReadMacRegister32(handle, kTambImageEecd, &eecd) == KOP_SUCCESS)
            static_cast<void>(KopWriteMacRegister32(handle, kTambImageEecd, eecd & ~kTambImageEecdFlashEmulated));
    }
    bool size_word_patched = false;
    uint16_t stored = 0;
    // The firmware patch is used only when word 0x12 can be read, differs from the image, is not
    // erased, and the hardware reports a valid EEPROM. In every other case the loop below treats
    // word 0x12 like any other word.
    if (id == 20 && n > kTambImageSizeWord && KopReadEeprom16(handle, kTambImageSizeWord, &stored) == KOP_SUCCESS &&
        stored != image[kTambImageSizeWord] && (TambImageEecd(handle) & kTambImageEecdPresent) != 0 &&
        stored != kTambImageErased) {
        static_cast<void>(_KopTambWriteSizeWordWithFwPatch(handle, image[kTambImageSizeWord], words));
        // Tells the loop below to pass over word 0x12, which would otherwise be written a second
        // time by the ordinary route.
        size_word_patched = true;
    }
    status = TambImageWriteWords(handle, image, 0, n, current,
                                 [&](uint32_t i) { return size_word_patched && i == kTambImageSizeWord; });
    // A failed word leaves the CRCs and the checksum alone; the part is read and reloaded either way.
    if (status == KOP_SUCCESS) status = KopUpdateManageabilityCrcsAndChecksum(handle);
    return TambImageFinish(handle, status);
}

uint32_t _KopVrallWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t overwrite_mac, uint16_t* current) {
    // The image is tested before the handle here, so with both bad the answer is
    // KOP_EEPROM_IMAGE_BAD, where _KopTambWriteEepromImage answers KOP_ADAPTER_HANDLE_INVALID.
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t words = 0;
    uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    uint32_t first = 0;
    if (overwrite_mac == 0) {
        _KopTambKeepMacAddressesInImage(handle, image, image_words);
        // With the addresses kept, words 0 to 2 are not written at all. The other ports' address
        // words lie inside the loop's range, but the image now holds the values just read from the
        // EEPROM for them.
        first = kTambImageAddressWords;
    }
    const uint32_t n = words < image_words ? words : image_words;
    static_cast<void>(_KopTambUpdateEepromSizeWord(handle, image, n, nullptr));
    // On id 72 the loop leaves these five words of the part as they are, even where the image
    // differs.
    const bool frusk = handle->MacType == 72;
    status = TambImageWriteWords(handle, image, first, n, current, [frusk](uint32_t i) {
        return frusk && (i == 0x10 || i == 0x40 || i == 0x4A || i == 0x7F0 || i == 0x7F1);
    });
    if (status == KOP_SUCCESS) status = KopUpdateManageabilityCrcsAndChecksum(handle);
    // The reload also runs after a failed write, and its own answer does not replace the status.
    if (handle->EepromInformation.Kind == KOP_TAMB_EEPROM_SPI) static_cast<void>(_KopTambReloadEeprom(handle));
    return status;
}

uint32_t _KopTambWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                          uint8_t overwrite_mac, uint16_t* destination, uint32_t destination_words) {
    // Nothing is written to the part here, so only a null handle is refused; the handle is still
    // used to read the port addresses when they are kept.
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (image == nullptr || destination == nullptr) return KOP_EEPROM_IMAGE_BAD;
    const bool keep = overwrite_mac == 0;
    if (keep) _KopTambKeepMacAddressesInImage(handle, image, image_words);
    const uint32_t n = destination_words < image_words ? destination_words : image_words;
    // Must come before the copy, so that the destination receives the adjusted size word rather
    // than the one the image came with.
    static_cast<void>(KopUpdateEepromSizeWord(handle, image, n, nullptr));
    // When addresses are kept, the copy begins at word 3 and jumps over the three other port
    // ranges, whatever the id's port count. The destination's contents there count, not those
    // placed in the image above.
    for (uint32_t i = keep ? kTambImageAddressWords : 0; i < n; ++i) {
        // The destination keeps its own port addresses.
        const bool port_address = (i >= 0x80 && i <= 0x82) || (i >= 0xC0 && i <= 0xC2) || (i >= 0x100 && i <= 0x102);
        if (keep && port_address) continue;
        destination[i] = image[i];
    }
    return KOP_SUCCESS;
}

// Cuts the caller's list down to the blocks that the new image also has. Size differences end the
// merge with an error, and by then earlier entries may already have been removed from the list.
uint32_t _KopTambMergeProtectedBlocks(KOP_ADAPTER_HANDLE handle, mell_protected_block* blocks, uint16_t* count,
                                      uint16_t* image, uint32_t image_words) {
    mell_protected_block* fresh = nullptr;
    uint16_t fresh_count = 0;
    uint32_t status = TambImageGetBlocks(handle, 0xFFFFFFFF, image, image_words,
                                         "Error: Cannot read new EEPROM blocks!\n", &fresh, &fresh_count);
    // The index moves on only when an entry stays. After a removal the next entry has slid into
    // position i and must be examined there: with three entries, removing entry 1 moves one record
    // and leaves a count of 2.
    for (uint16_t i = 0; status == KOP_SUCCESS && i < *count;) {
        const mell_protected_block* match = nullptr;
        for (uint16_t j = 0; j < fresh_count && match == nullptr; ++j) {
            // Blocks are matched by their first word alone, so a block that the new image places
            // at another word counts as missing.
            if (fresh[j].word == blocks[i].word) match = &fresh[j];
        }
        if (match == nullptr) {
            // The new image has no such block: it is not carried over.
            std::memmove(&blocks[i], &blocks[i + 1], (*count - i - 1) * sizeof(mell_protected_block));
            --*count;
        } else if (match->size != blocks[i].size) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "Cannot merge config data with new EEPROM image!\n");
            status = KOP_CANNOT_MERGE_EEPROM_IMAGES;
        } else {
            ++i;
        }
    }
    // The new image's list belongs to this function and is released on every path, including the
    // one where filling it failed.
    KOP_FREE(fresh);
    return status;
}

uint32_t _KopTambWriteEepromImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t write, uint16_t* current, uint32_t block_type_mask, void* blocks,
                                            uint16_t block_count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopTambWriteEepromImageKeepConfig\n");
    // This function takes ownership of the list passed as blocks and frees it on every path, the
    // early error returns included. It must come from the matching allocator, and the caller must
    // not use it afterwards.
    auto* list = static_cast<mell_protected_block*>(blocks);
    if (!TambImageHandleValid(handle)) {
        KOP_FREE(list);
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (image == nullptr) {
        KOP_FREE(list);
        return KOP_EEPROM_IMAGE_BAD;
    }
    mell_hw* hw = TambImageHw(handle);
    uint16_t count = block_count;
    uint32_t status = KOP_SUCCESS;
    // Without a list, the current contents supply the blocks chosen by the mask, and they are
    // merged against the new image. A list from the caller is used as it stands, without that
    // merge.
    if (list == nullptr) {
        status = TambImageGetBlocks(handle, block_type_mask, current, image_words,
                                    "Error: Cannot read current EEPROM blocks!\n", &list, &count);
        if (status == KOP_SUCCESS) {
            status = _KopTambMergeProtectedBlocks(handle, list, &count, image, image_words);
            if (status != KOP_SUCCESS)
                KopDebugPrint(KOP_DEBUG_EEPROM, "Cannot merge config data with new EEPROM image!\n");
        }
    } else if (count == 0) {
        // Clearing list before freeing keeps the KOP_FREE at the end from releasing the same
        // memory twice.
        list = nullptr;
        KOP_FREE(blocks);
    }
    // Every block's data buffer; a block larger than the images cannot be carried.
    uint16_t buffered = 0;
    // The counter buffered marks how many entries have had their buffer field set by this loop.
    // The cleanup stops there, since in later entries the pointer may be something this function
    // never allocated.
    for (; status == KOP_SUCCESS && buffered < count; ++buffered) {
        mell_protected_block& block = list[buffered];
        block.buffer = nullptr;
        if (block.size > image_words) {
            status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
            break;
        }
        // Sizes are in words, so 6 words need 12 bytes. An empty block still gets one word, which
        // lets a null answer mean lack of memory.
        block.buffer = static_cast<uint16_t*>(KOP_ALLOCATE((block.size == 0 ? 1 : block.size) * 2));
        if (block.buffer == nullptr) status = KOP_NOT_ENOUGH_SPACE;
    }
    // The order is fixed: block data goes from the current contents into the buffers, from there
    // into the new image, and only then is that image written to the part.
    if (status == KOP_SUCCESS && mell_read_protected_blocks(hw, list, count, current, image_words) != MELL_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Error: Cannot read current EEPROM blocks content!\n");
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    if (status == KOP_SUCCESS && mell_write_protected_blocks(hw, list, count, image, image_words) != MELL_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Error: Cannot write current EEPROM blocks content!\n");
        status = KOP_EEPROM_WRITE_FAILURE;
    }
    // The 1 takes the place of overwrite_mac, so the write does not copy the port addresses in
    // again. With write at 0 the part is untouched and the merged result is only in the caller's
    // image.
    if (status == KOP_SUCCESS && write != 0) status = KopWriteEepromImage(handle, image, image_words, 1, current);
    for (uint16_t i = 0; i < buffered; ++i) {
        KOP_FREE(list[i].buffer);
        list[i].buffer = nullptr;
    }
    KOP_FREE(list);
    return status;
}

uint32_t _KopDromiEraseEepromImage(KOP_ADAPTER_HANDLE handle) {
    uint32_t words = 0;
    // A part without words is answered like a bad handle, so KOP_SUCCESS is not returned when
    // there was nothing to erase.
    if (KopGetEepromSize(handle, &words) != KOP_SUCCESS || words == 0) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_EEPROM, "Erasing Kelbo EEPROM image\n");
    // Every word is tried; the first failure is the result.
    uint32_t result = KOP_SUCCESS;
    for (uint32_t i = 0; i < words; ++i) {
        // Word 0x12 takes the firmware's route here as well, and is set to 0xFFEF while all the
        // others become 0xFFFF.
        const uint32_t status = i == kTambImageSizeWord
                                    ? _KopTambWriteSizeWordWithFwPatch(handle, kTambImageErasedSizeWord, words)
                                    : KopWriteEeprom16(handle, i, kTambImageErased);
        if (result == KOP_SUCCESS) result = status;
    }
    // Runs once after the last word, and also when some words failed, so the result still
    // describes the writes and not the reload.
    static_cast<void>(_KopTambReloadEeprom(handle));
    return result;
}

// ---- manageability CRCs ----

uint32_t _KopDromiEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode) {
    // The mode is read before any CRC is evaluated, so an unreadable mode word ends the run with
    // nothing done. The ASF area is at a fixed word here and is evaluated in every mode, unlike in
    // TambImagePointedAsfAndModules.
    bool two = false;
    uint32_t status = TambImageModeTwo(handle, 0x13, image, image_words, &two);
    if (status == KOP_SUCCESS) status = TambImageAsf(handle, image, image_words, kTambImageAsfWord, mode);
    if (status == KOP_SUCCESS) status = TambImageModules(handle, image, image_words, mode, {0xFA, 0xFB});
    if (status == KOP_SUCCESS && two) status = TambImageModules(handle, image, image_words, mode, {0xFC, 0xFD});
    return status;
}

uint32_t _KopTovremlanEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                uint8_t mode) {
    // Word 0x44 appears twice on purpose of the mode: outside mode 2 it points to the ASF area, in
    // mode 2 it is the pointer of a module and gets the module CRC instead.
    return TambImagePointedAsfAndModules(handle, image, image_words, mode, {0x13, 0x44}, {0x45},
                                         {0x48, 0x44, 0x40, 0x46, 0x47});
}

uint32_t _KopBrindoEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t mode) {
    // Word 0x56 changes its role with the mode in the same way as word 0x44 does in the function
    // above.
    return TambImagePointedAsfAndModules(handle, image, image_words, mode, {0x54, 0x56}, {0x50, 0x57},
                                         {0x56, 0x58, 0x59, 0x5B});
}

uint32_t _KopHespaEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode) {
    bool two = false;
    uint32_t status = TambImageModeTwo(handle, 0x54, image, image_words, &two);
    // Outside mode 2 there is no CRC to evaluate, which counts as success.
    if (status != KOP_SUCCESS || !two) return status;
    // The last four pointers are word 0x11 repeated at the port offsets 0, 0x80, 0xC0 and 0x100 of
    // kTambImagePortTable.
    for (const uint32_t pointer : {0x57u, 0x11u, 0x91u, 0xD1u, 0x111u}) {
        status = _KopEvaluateManageabilityCrc8Ex(handle, image, image_words, pointer, mode);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopPondoEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode) {
    auto module = [&](uint32_t pointer) {
        return _KopEvaluateManageabilityModuleCrc8(handle, image, image_words, pointer, mode);
    };
    uint16_t base = 0;
    // Word 0x51 names the base P of all the pointers below. If it is erased or cannot be read,
    // there are no modules and the answer is success.
    if (TambImageWord(handle, 0x51, image, image_words, &base) != KOP_SUCCESS || base == kTambImageErased)
        return KOP_SUCCESS;
    const uint32_t p = base;
    // All three modules are evaluated even if an earlier one fails. A later failure replaces an
    // earlier one, except that an image read failure of the second module is ignored.
    const uint32_t first = module(p + 3);
    const uint32_t second = module(p + 7);
    const uint32_t third = module(p + 11);
    uint32_t result = first;
    if (second != KOP_SUCCESS && second != KOP_FAILED_READ_EEPROM_EEPROM_IMAGE) result = second;
    if (third != KOP_SUCCESS) result = third;
    // The option-module chain: up to three pointer words from the one word P + 12 names, that word
    // read again before each.
    uint16_t chain = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        uint16_t again = 0;
        const uint32_t read = TambImageWord(handle, p + 12, image, image_words, &again);
        if (read != KOP_SUCCESS) {
            result = read;
            break;
        }
        if (again == kTambImageErased) break;
        // The start of the chain is fixed in the first round; later reads of the word can only end
        // the run, by failing or by being erased. With P = 0x100 and word 0x10C holding 0x300, the
        // pointers are words 0x300, 0x301 and 0x302.
        if (k == 0) chain = again;
        const uint32_t status = module(uint32_t{chain} + k);
        if (status != KOP_SUCCESS) {
            result = status;
            break;
        }
    }
    // The word at P + 15 goes through the other CRC8 evaluator, and as with the second module an
    // image read failure here does not count.
    const uint32_t kept = _KopEvaluateManageabilityCrc8Ex(handle, image, image_words, p + 15, mode);
    if (kept != KOP_SUCCESS && kept != KOP_FAILED_READ_EEPROM_EEPROM_IMAGE) result = kept;
    uint16_t r = 0;
    // The mode word is reached indirectly, one word past where P + 3 points: if word 0x103 holds
    // 0x400, the mode is in word 0x401. A failure on this way is returned at once in place of the
    // result gathered so far.
    uint32_t status = TambImageWord(handle, p + 3, image, image_words, &r);
    bool two = false;
    if (status == KOP_SUCCESS) status = TambImageModeTwo(handle, uint32_t{r} + 1, image, image_words, &two);
    if (status != KOP_SUCCESS) return status;
    if (two) {
        // In mode 2 five more modules follow. Each is evaluated whatever the others answer, and
        // the last failure is the one reported.
        for (const uint32_t offset : {6u, 5u, 8u, 13u, 14u}) {
            const uint32_t each = module(p + offset);
            if (each != KOP_SUCCESS) result = each;
        }
    }
    return result;
}

uint32_t _KopTambEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t mode) {
    // The evaluators for the single ids do not check the handle themselves; on this path they rely
    // on this test.
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    switch (id) {
        case 7:
        case 8:
            return TambImageAsf(handle, image, image_words, kTambImageAsfWord, mode);
        case 11:
        case 13: {
            // The checksum is evaluated only after the ASF CRC has succeeded.
            const uint32_t status = TambImageAsf(handle, image, image_words, kTambImageAsfWord, mode);
            if (status != KOP_SUCCESS) return status;
            return _KopEvaluateManageabilityChecksum16(handle, image, image_words, mode);
        }
        case 20:
            return _KopDromiEvaluateManageabilityCrcs(handle, image, image_words, mode);
        case 30: {
            // Bit 0 of word 0x10 tells which of two places holds the ASF area: set means word 0x80
            // with its CRC in word 0x137, clear means word 0x40 with its CRC in word 0xF7.
            uint16_t layout = 0;
            const uint32_t status = TambImageWord(handle, 0x10, image, image_words, &layout);
            if (status != KOP_SUCCESS) return status;
            return TambImageAsf(handle, image, image_words, (layout & 0x1) != 0 ? 0x80 : kTambImageAsfWord, mode);
        }
        case 40:
            return _KopTovremlanEvaluateManageabilityCrcs(handle, image, image_words, mode);
        case 63:
        case 64:
        case 65:
            return _KopBrindoEvaluateManageabilityCrcs(handle, image, image_words, mode);
        case 66:
            return _KopHespaEvaluateManageabilityCrcs(handle, image, image_words, mode);
        case 67:
        case 69:
        case 70:
        case 72:
            return _KopPondoEvaluateManageabilityCrcs(handle, image, image_words, mode);
        // Ids without CRCs succeed with nothing done, so a caller need not know which ids have
        // them.
        default:
            return KOP_SUCCESS;
    }
}

// Answers a number from 0 to 2, not a status word. The handle is used unchecked and must not be
// null.
uint32_t _KopTambGetAsfEepromSupport(KOP_ADAPTER_HANDLE handle) {
    switch (handle->MacType) {
        case 11:
        case 13:
        case 20:
        case 40:
        case 63:
        case 64:
            return 2;
        case 7:
        case 8:
        case 30:
        case 31:
            return 1;
        default:
            return 0;
    }
}

// ---- MAC addresses ----

uint32_t _KopTambReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t first = 0;
    if (kind == 2) {
        // Kind 2 leaves without the port 1 flip further down, as its address has words of its own.
        if (!TambImageSecondAddressWord(handle, &first)) return KOP_INVALID_PARAMETER;
        return TambImageReadAddress(handle, first, address);
    }
    // Kinds 0 and 6 share the rest: kind 0 starts at word 0, kind 6 where word 0x37 points.
    if (kind != 0 && kind != 6) return KOP_INVALID_PARAMETER;
    if (kind == 6) {
        uint16_t pointer = 0;
        // Without the pointer there is no block to read.
        const uint32_t status = KopReadEeprom16(handle, kTambImageAlternatePointer, &pointer);
        if (status != KOP_SUCCESS) return status;
        first = pointer;
    }
    const uint32_t status = TambImageReadAddress(handle, first, address);
    if (status != KOP_SUCCESS) return status;
    // Port 1 shares the address with the low bit of the last byte flipped.
    if (_KopTambGetLanPort(handle) == 1) address[5] ^= 0x01;
    return KOP_SUCCESS;
}

uint32_t _KopTambWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    // The flip below works on a copy, so the caller's address stays as it was passed in.
    uint8_t copy[6];
    std::memcpy(copy, address, sizeof(copy));
    uint32_t first = 0;
    if (kind == 0) {
        // Undoes in advance the flip that reading on port 1 applies: an address ending in 0x11 is
        // stored ending in 0x10 and reads back as 0x11. Port 0 uses the same words, so its address
        // changes too.
        if (_KopTambGetLanPort(handle) == 1) copy[5] ^= 0x01;
    } else if (kind != 2 || !TambImageSecondAddressWord(handle, &first)) {
        return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
    return TambImageWriteAddress(handle, first, copy);
}

uint32_t _KopHespaReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t port = _KopTambGetLanPort(handle);
    // Here each port has an address of its own and no bit is flipped. Any port number outside 1 to
    // 3 is treated as port 0.
    const bool other_port = port >= 1 && port <= 3;
    uint32_t first = 0;
    if (kind == 0) {
        // Gives the same words as kTambImagePortTable: port 1 starts at 0x80, port 2 at 0xC0 and
        // port 3 at 0x100.
        first = other_port ? 0x40 + 0x40 * port : 0;
    } else if (kind == 6) {
        uint16_t pointer = 0;
        const uint32_t status = KopReadEeprom16(handle, kTambImageAlternatePointer, &pointer);
        if (status != KOP_SUCCESS) return status;
        // The alternate addresses lie one after another, three words each: pointer 0x200 and port
        // 2 give word 0x206.
        first = uint32_t{pointer} + (other_port ? kTambImageAddressWords * port : 0);
    } else {
        return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
    return TambImageReadAddress(handle, first, address);
}

uint32_t _KopHespaWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    if (kind != 0) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    const uint64_t id = handle->MacType;
    uint32_t control = 0;
    uint32_t status = KOP_SUCCESS;
    // Id 70 with the NVM outside the EEPROM takes the address as six single bytes at flash offsets
    // 0 to 5, stopping at the first failure. If the control register cannot be read, the EEPROM
    // words are used.
    if (id == 70 && KopReadMacRegister32(handle, kTambImageHespaNvmControl, &control) == KOP_SUCCESS &&
        (control & kTambImageHespaNvmInEeprom) == 0) {
        for (uint32_t i = 0; i < 6 && status == KOP_SUCCESS; ++i) status = KopWriteFlash8(handle, i, address[i]);
    } else {
        const uint32_t port = _KopTambGetLanPort(handle);
        status = TambImageWriteAddress(handle, port >= 1 && port <= 3 ? 0x40 + 0x40 * port : 0, address);
        // Ids below 67 have no second copy to keep in step; the others go on to the alternate
        // address block.
        if (id < 67) return status;
    }
    uint16_t pointer = 0;
    if (KopReadEeprom16(handle, kTambImageAlternatePointer, &pointer) == KOP_SUCCESS && pointer != kTambImageNone &&
        pointer != kTambImageErased) {
        // The slot in the alternate block is chosen by the function number of the adapter's
        // location, not by the LAN port used above: function 2 and pointer 0x200 give word 0x206.
        // The outcome of this copy does not enter the status.
        const uint32_t function = KopLocationFunction(handle->Location.Packed);
        const uint32_t f = function >= 1 && function <= 3 ? function : 0;
        static_cast<void>(TambImageWriteAddress(handle, pointer + kTambImageAddressWords * f, address));
    }
    return status;
}

// ---- versions and the ETrack id ----

uint32_t _KopTambGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (handle == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t format = 0, high = 0, low = 0, version = 0;
    for (const auto& [index, value] : {std::pair<uint16_t, uint16_t*>{kTambImageVersionFormat, &format},
                                       {kTambImageVersionHigh, &high},
                                       {kTambImageVersionLow, &low},
                                       {kTambImageVersion, &version}}) {
        // All four words must be readable before any id is looked at, even though most branches
        // use only some of them.
        const uint32_t status = KopReadEeprom16(handle, index, value);
        if (status != KOP_SUCCESS) return status;
    }
    const uint64_t id = handle->MacType;
    // The same word reads differently by id: 0x1234 is "1.234" on id 72, with a 12-bit minor, and
    // "1.34" on ids 67 to 71, with an 8-bit one.
    if (id == 72) return TambImageVersionFromWord5(text, version, "%X.%X", TambImageUpper(version), version & 0xFFF);
    if (id >= 67 && id <= 71)
        return TambImageVersionFromWord5(text, version, "%X.%X", TambImageUpper(version), version & 0xFF);
    // The older reading takes the minor from bits 11:4 in decimal and drops bits 3:0: 0x1234 gives
    // "1.35", since 0x23 is 35. Of the major nibble only the low three bits count.
    const auto decimal_minor = static_cast<uint16_t>((version >> 4) & 0xFF);
    const auto decimal_major = static_cast<uint16_t>(TambImageUpper(version) & 0x7);
    if (id >= 50 && id <= 66) return TambImageVersionFromWord5(text, version, "%d.%d", decimal_major, decimal_minor);
    // Ids 50 to 72 have been answered above, so what remains for the format word is 11 to 49.
    if (id < 11 || id > 49) return KOP_NOT_IMPLEMENTED;
    // With bit 0x0800 of the format word clear, the two version words are shown as eight hex
    // digits: 0x8000 and 0x0123 give "80000123".
    if ((format & 0x0800) == 0) {
        KopPrintStringFormatted(text, kTambImageVersionText, "%04X%04X", high, low);
        return KOP_SUCCESS;
    }
    // The AND is 0xFFFF only if both words are erased; the version then comes from word 0x05.
    if ((high & low) == kTambImageErased)
        return TambImageVersionFromWord5(text, version, "%d.%d", decimal_major, decimal_minor);
    // Three decimal parts from the high word alone: 0x3127 gives "3.18.7".
    KopPrintStringFormatted(text, kTambImageVersionText, "%d.%d.%d", TambImageUpper(high), (high >> 4) & 0xFF,
                            high & 0xF);
    return KOP_SUCCESS;
}

// The integrated memory's version: major as two digits, minor and image type. The shared code's
// answer (its negative error numbers included) is passed on unchanged.
uint32_t _KopTambGetOtpVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (handle == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_nvm_version version{};
    const mell_result result = mell_read_invm_version(TambImageHw(handle), &version);
    // On a failure the text is not written, so the caller must test the result before using it. A
    // major of 0x12 is printed nibble by nibble as "12".
    if (result == MELL_SUCCESS) {
        KopPrintStringFormatted(text, kTambImageVersionText, "%d%d.%d-%d", version.invm_major >> 4,
                                version.invm_major & 0xF, version.invm_minor, version.invm_image_type);
    }
    return static_cast<uint32_t>(result);
}

uint32_t _KopTambReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    // Starts zeroed, and the shared call's outcome is not examined: KOP_SUCCESS says that the
    // arguments were usable, and an id the shared code does not fill in comes back as 0.
    mell_nvm_version version{};
    mell_read_nvm_version_info(TambImageHw(handle), &version);
    *etrack_id = version.etrack_id;
    return KOP_SUCCESS;
}

uint32_t _KopTambWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    if (!TambImageHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The low half goes first: 0x8000ABCD puts 0xABCD in word 0x42 and 0x8000 in word 0x43. If the
    // second write fails, the new low half is already stored.
    const uint32_t status = KopWriteEeprom16(handle, kTambImageETrackLow, static_cast<uint16_t>(etrack_id));
    if (status != KOP_SUCCESS) return status;
    return KopWriteEeprom16(handle, kTambImageETrackHigh, static_cast<uint16_t>(etrack_id >> 16));
}

// Reports offset 0 for every adapter, which is why no handle is needed; a null pointer is the only
// failure.
uint32_t _KopTambGetOriginalETrackIdOffset(uint32_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = 0;
    return KOP_SUCCESS;
}
