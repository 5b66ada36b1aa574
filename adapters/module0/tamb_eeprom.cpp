// Adapter module 0's EEPROM access: detection of the NVM kind and size, word access through the
// shared code, the checksum word, the size word of SPI parts and the LAN port.
#include "tamb_eeprom.h"

#include "kop.h"
#include "kopdebug.h"
#include "kopeeprom.h"
#include "mell_api.h"
#include "mell_parv.h"
#include "tamb_flash.h"
#include "tamb_i.h"

namespace {

// Register offsets, handed unchanged to KopReadMacRegister32 and KopWriteMacRegister32.
constexpr uint32_t kEepromEecd = 0x00010;
constexpr uint32_t kEepromStatus = 0x00008;
constexpr uint32_t kEepromCtrlExt = 0x00018;
constexpr uint32_t kEepromSwSemaphore = 0x05B50;
constexpr uint32_t kEepromFwsm = 0x05B54;
constexpr uint32_t kEepromHostInterfaceControl = 0x08F00;

constexpr uint32_t kEepromEecdPresent = 0x100;        // the hardware found a valid EEPROM
constexpr uint32_t kEepromEecdSizeWordGuard = 0x2000;  // the size word is checked
constexpr uint32_t kEepromEecdAccessEnable = 0x40000;
// The SPI address width is a two-bit field in bits 15 and 16: 0x10000 means 16 address bits and
// 0x8000 means 8. The field's other two values are left alone by _KopTambUpdateEecdForEepromType.
constexpr uint32_t kEepromEecdSpiWidthMask = 0x18000;
constexpr uint32_t kEepromEecdSpiWidth16 = 0x10000;
constexpr uint32_t kEepromEecdSpiWidth8 = 0x8000;
constexpr uint32_t kEepromCtrlExtNewestNvm = 0x8;

constexpr uint32_t kEepromWordWaitUs = 100;
// Words 0x00-0x3E are summed, and this word holds what brings the 16-bit total to 0xBABA. A change
// to any word below it therefore needs a new checksum afterwards.
constexpr uint16_t kEepromChecksumWord = 0x3F;
constexpr uint16_t kEepromChecksumSum = 0xBABA;
constexpr uint16_t kEepromSizeWord = 0x12;
constexpr uint16_t kEepromSizeWordHigh = 0x0F;  // MAC ids 30 and 31
constexpr uint16_t kEepromPortSwapWord = 0x21;
constexpr uint16_t kEepromPortSwapBit = 0x1000;
constexpr uint16_t kEepromTrialPattern = 0xA5A5;
// Counted in words, like the other sizes here. It caps the size reported for SPI parts and still
// fits the uint16_t casts used for word_size.
constexpr uint32_t kEepromLargest = 0x8000;

constexpr uint32_t kEepromDebugInit = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kEepromDebugDetect = KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kEepromDebugEntry = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION;

// The firmware's size-word patch: borrowed area, pointer word and its 68 words.
constexpr uint16_t kEepromPatchArea = 0x200;
constexpr uint16_t kEepromPatchPointer = 0xF8;
// The patch fills words 0x200-0x243 (0x200 + 68 = 0x244), so a part of at least this many words
// has room for it and for the pointer at 0xF8.
constexpr uint32_t kEepromPatchMinimumWords = 0x245;
constexpr uint16_t kEepromPatch[68] = {
    0x0078, 0x00AD, 0x0040, 0x0001, 0x0811, 0x080B, 0x3006, 0x0101, 0x3E04, 0x100E, 0xFE14, 0x619F,
    0x3E80, 0x2FDC, 0x3000, 0x2FAF, 0xFFFE, 0x402D, 0xFE12, 0x601F, 0x5B80, 0x2FAF, 0xFFFC, 0x402D,
    0xFE3F, 0x601F, 0x5A00, 0x2FAF, 0x89FE, 0x080D, 0x7A10, 0x67E0, 0x89FC, 0x082D, 0x0381, 0x2000,
    0x7C00, 0x6040, 0xC3FF, 0xFFFF, 0xFC00, 0x6000, 0x3C00, 0x0000, 0x0400, 0x6800, 0x1000, 0x1820,
    0x81FC, 0x108D, 0xFE12, 0x601F, 0x6180, 0x2FAF, 0x4780, 0x2FAF, 0xFE14, 0x619F, 0x7500, 0x27DC,
    0x4E49, 0x0249, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};
// 100 polls, each followed by a 20 ms wait, give the firmware about two seconds to clear its bit.
constexpr uint32_t kEepromFwsmPolls = 100;
constexpr uint32_t kEepromFwsmPollMs = 20;

// The order matters: the family state is only looked up once the handle itself has passed.
// EepromHw and EepromState dereference that state without a test, so entry points call this first.
bool EepromHandleValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

mell_hw* EepromHw(KOP_ADAPTER_HANDLE handle) { return &_KopTambGetFamilyState(handle)->hw; }
KopTambEepromState& EepromState(KOP_ADAPTER_HANDLE handle) { return _KopTambGetFamilyState(handle)->eeprom; }

// The value is zeroed before the read because many callers drop the status and go straight on to
// test bits.
uint32_t EepromReadRegister(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    *value = 0;
    return KopReadMacRegister32(handle, offset, value);
}

// Read-modify-write. The clear mask is applied before the set mask, so a bit given in both ends up
// set. Passing 0 for set and a mask for clear only clears, as _KopTambResetNvmParameters does.
void EepromSetRegisterBits(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t set, uint32_t clear = 0) {
    uint32_t value = 0;
    static_cast<void>(EepromReadRegister(handle, offset, &value));
    static_cast<void>(KopWriteMacRegister32(handle, offset, (value & ~clear) | set));
}

// 0xBABA minus the 16-bit sum of words 0x00-0x3E (0 when the handle check fails).
uint16_t EepromExpectedChecksum(KOP_ADAPTER_HANDLE handle) {
    if (!EepromHandleValid(handle)) return 0;
    uint16_t sum = 0;
    for (uint16_t word = 0; word < kEepromChecksumWord; ++word) {
        uint16_t value = 0;
        static_cast<void>(KopReadEeprom16(handle, word, &value));
        sum = static_cast<uint16_t>(sum + value);
    }
    return static_cast<uint16_t>(kEepromChecksumSum - sum);
}

// Doubles as the test of the access settings: words read at the wrong address width are very
// unlikely to add up. It writes nothing, so it can be tried before the write trials.
bool EepromChecksumIsCorrect(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromDebugDetect, "Verifying EEPROM checksum\n");
    const uint16_t expected = EepromExpectedChecksum(handle);
    uint16_t stored = 0;
    static_cast<void>(KopReadEeprom16(handle, kEepromChecksumWord, &stored));
    const bool correct = stored == expected;
    KopDebugPrint(kEepromDebugDetect, "Checksum is %s\n", correct ? "Correct" : "Incorrect");
    return correct;
}

// The SPI address width in the handle's state and in the shared record.
void EepromSetSpiWidth(KOP_ADAPTER_HANDLE handle, uint16_t address_bits, uint16_t page_size) {
    KopTambEepromState& eeprom = EepromState(handle);
    mell_hw* hw = EepromHw(handle);
    eeprom.address_bits = address_bits;
    eeprom.page_size = page_size;
    hw->nvm.address_bits = address_bits;
    hw->nvm.page_size = page_size;
}

void EepromSetMicrowire(KOP_ADAPTER_HANDLE handle, uint16_t address_bits) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Setting Microwire %d bit address EEPROM\n", static_cast<int>(address_bits));
    mell_hw* hw = EepromHw(handle);
    // The word count follows from the address width: 6 bits reach 2^6 = 64 words and 8 bits reach
    // 2^8 = 256. Microwire parts get their final size here, since the later size detection runs
    // for SPI only.
    const uint16_t words = address_bits == 6 ? 64 : 256;
    hw->nvm.type = mell_nvm_eeprom_microwire;
    hw->nvm.opcode_bits = 3;
    hw->nvm.delay_usec = 50;
    hw->nvm.address_bits = address_bits;
    hw->nvm.word_size = words;
    handle->EepromInformation.Kind = KOP_TAMB_EEPROM_MICROWIRE;
    EepromState(handle).address_bits = address_bits;
    handle->EepromInformation.Size = words;
}

void EepromSetSpi(KOP_ADAPTER_HANDLE handle, uint16_t address_bits, bool log = true) {
    if (log) KopDebugPrint(KOP_DEBUG_EEPROM, "Setting SPI %d bit address EEPROM\n", static_cast<int>(address_bits));
    mell_hw* hw = EepromHw(handle);
    hw->nvm.type = mell_nvm_eeprom_spi;
    hw->nvm.delay_usec = 1;
    hw->nvm.address_bits = address_bits;
    // Must come before _KopTambUpdateEecdForEepromType, which compares the register's width field
    // with this value.
    EepromState(handle).address_bits = address_bits;
    handle->EepromInformation.Kind = KOP_TAMB_EEPROM_SPI;
    static_cast<void>(_KopTambUpdateEecdForEepromType(handle));
    hw->nvm.opcode_bits = 8;
    if (address_bits == 16) {
        hw->nvm.page_size = 32;
        // With 0x4000 words the trial uses word 0x3FFF; with the 256 words of the 8-bit case it
        // uses word 0xFF.
        hw->nvm.word_size = 0x4000;
    } else {
        hw->nvm.page_size = 8;
        hw->nvm.word_size = 256;
    }
    EepromState(handle).page_size = hw->nvm.page_size;
}

// The 16-bit SPI trial writes its last word, 0x3FFF (byte 0x7FFE). A part with 8 address bits
// takes the address's high byte, 0x7F, for the address and the low byte for data, so the trial's
// write and its put-back land in the page holding byte 0x7F; no part has a page above 32 bytes,
// so words 0x30-0x3F hold every byte they can reach. These words are kept, read at 8 bits, before
// that trial and, when the 8-bit trial is the one that works, the ones that changed are written
// back with the settings found. Reads do not change a part at either width, and a part with 16
// address bits passes the 16-bit trial, which puts its own word back. The Microwire trials need
// no such care: at 6 address bits the write-enable and write commands are two bits short for a
// part of 8, which ignores them, and a part of 6 passes the 6-bit trial first.
constexpr uint16_t kEepromWideTrialFirst = 0x30;
// Words 0x30-0x3F are bytes 0x60-0x7F, exactly one 32-byte page.
constexpr uint16_t kEepromWideTrialWords = 16;

// kept stays false when the words could not be read, and EepromPutBackWideTrialWords then writes
// nothing, so the zeroes in words never reach the part.
struct EepromWideTrialWords {
    bool kept = false;
    uint16_t words[kEepromWideTrialWords] = {};
};

EepromWideTrialWords EepromKeepWideTrialWords(KOP_ADAPTER_HANDLE handle) {
    mell_hw* hw = EepromHw(handle);
    // The whole settings record is copied and put back after the read, so this look at 8 bits
    // leaves no trace in the shared record. The handle's own state and the EECD register are not
    // touched.
    const mell_nvm_info settings = hw->nvm;
    hw->nvm.type = mell_nvm_eeprom_spi;
    hw->nvm.opcode_bits = 8;
    hw->nvm.delay_usec = 1;
    hw->nvm.address_bits = 8;
    hw->nvm.page_size = 8;
    hw->nvm.word_size = 256;
    EepromWideTrialWords kept;
    kept.kept = mell_read_nvm(hw, kEepromWideTrialFirst, kEepromWideTrialWords, kept.words) == 0;
    hw->nvm = settings;
    return kept;
}

// With the 8-bit settings in place: the kept words that now differ go back, one write per write
// page from its first changed word to its last, so that the part is waited for once a page.
void EepromPutBackWideTrialWords(KOP_ADAPTER_HANDLE handle, EepromWideTrialWords& kept) {
    mell_hw* hw = EepromHw(handle);
    uint16_t now[kEepromWideTrialWords] = {};
    // The words are compared with what the part holds now, so both copies are needed: without the
    // earlier one there is nothing to restore, and without a fresh read there is no telling what
    // changed.
    if (!kept.kept || mell_read_nvm(hw, kEepromWideTrialFirst, kEepromWideTrialWords, now) != 0) return;
    // The page size is in bytes and a word is two of them. A size below 2 counts as one word per
    // page, which also keeps the divisions below away from zero.
    const uint32_t page_words = hw->nvm.page_size >= 2 ? hw->nvm.page_size / 2u : 1u;
    uint16_t i = 0;
    while (i < kEepromWideTrialWords) {
        if (now[i] == kept.words[i]) {
            ++i;
            continue;
        }
        // Pages are numbered from word 0 of the part, not from the first kept word, so that runs
        // break where the part's own pages do.
        const uint32_t page = (kEepromWideTrialFirst + i) / page_words;
        uint16_t last = i;
        for (uint16_t j = i; j < kEepromWideTrialWords && (kEepromWideTrialFirst + j) / page_words == page; ++j) {
            if (now[j] != kept.words[j]) last = j;
        }
        static_cast<void>(mell_write_nvm(hw, static_cast<uint16_t>(kEepromWideTrialFirst + i),
                                         static_cast<uint16_t>(last - i + 1), &kept.words[i]));
        i = static_cast<uint16_t>(last + 1);
    }
}

// After the switch to the other address width: the word count the stored settings gave was
// derived at the width that failed, so it is derived again at this one as the shared code does.
// Answers false where that cannot be done, leaving the part to the trial detection.
bool EepromDeriveWordCount(KOP_ADAPTER_HANDLE handle) {
    mell_hw* hw = EepromHw(handle);
    const uint16_t bits = EepromState(handle).address_bits;
    // Microwire counts come from the width alone, the same way as in EepromSetMicrowire. Any width
    // but 6 or 8 is refused, such as the 16 that the switch sets after a failure at 8.
    if (hw->nvm.type == mell_nvm_eeprom_microwire) {
        if (bits != 6 && bits != 8) return false;
        hw->nvm.word_size = bits == 6 ? 64 : 256;
    } else if (handle->MacType == 11 || handle->MacType == 13) {
        if (mell_read_nvm_size_parv(hw) != 0) return false;
    } else {
        return false;
    }
    handle->EepromInformation.Size = hw->nvm.word_size;
    return true;
}

// The word an image gives (index below its count), else the EEPROM's.
uint32_t EepromCurrentWord(KOP_ADAPTER_HANDLE handle, uint16_t index, const uint16_t* image, uint32_t image_words,
                           uint16_t* value, bool* from_image) {
    *from_image = image != nullptr && index < image_words;
    if (*from_image) {
        *value = image[index];
        return KOP_SUCCESS;
    }
    return KopReadEeprom16(handle, index, value);
}

// Ids 30 and 31 keep the size field in word 0x0F, bits 8-11; the others keep it in word 0x12 from
// bit 10 up.
uint16_t EepromSizeWordIndex(uint64_t id) { return id == 30 || id == 31 ? kEepromSizeWordHigh : kEepromSizeWord; }

// The size-word functions act on SPI EEPROMs only.
bool EepromHasSizeWord(KOP_ADAPTER_HANDLE handle) {
    uint32_t words = 0;
    // Asked for its side effect: the first size query runs the detection that fills in Kind. The
    // count itself is not needed here.
    static_cast<void>(KopGetEepromSize(handle, &words));
    return handle->EepromInformation.Kind == KOP_TAMB_EEPROM_SPI;
}

}  // namespace

// ---- detection ----

void _KopTambResetNvmParameters(KOP_ADAPTER_HANDLE handle) {
    mell_hw* hw = EepromHw(handle);
    static_cast<void>(mell_init_nvm_params(hw));
    if (handle->MacType >= 57) EepromSetRegisterBits(handle, kEepromCtrlExt, 0, kEepromCtrlExtNewestNvm);
    // _KopTambDetectAndIdEeprom raises this to 10 when it accepts the stored settings; on its
    // other path the trials run with 0.
    hw->nvm.write_delay_ms = 0;
}

// Detection is lazy: the first call on an adapter with KOP_TAMB_INIT_EEPROM set runs it, and later
// calls answer from EepromInformation. Without that flag the size is 0 with success, so word
// accesses bounded by it are refused as out of range.
uint32_t _KopTambGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size_words == nullptr) return KOP_INVALID_PARAMETER;
    if ((handle->InitFlags & KOP_TAMB_INIT_EEPROM) == 0) {
        *size_words = 0;
        return KOP_SUCCESS;
    }
    // _KopTambDetectAndIdEeprom sets this flag before it touches any words, so a size query made
    // during detection returns the current Size instead of starting over.
    if (EepromState(handle).detected == 0) {
        // The chipset generations keep their NVM in the platform flash: its controller is mapped
        // first (a refusal leaves the shared code without flash registers, which it reports).
        if (KopTambIsChipsetLan(handle->MacType)) static_cast<void>(_KopTambMapAndIdFlash(handle));
        uint32_t mask_index = 0;
        KopPushDebugPrintMaskIfSet(KOP_DEBUG_EEPROM, KOP_DEBUG_INITIALIZATION, &mask_index, true);
        _KopTambDetectAndIdEeprom(handle, false);
        KopPopDebugPrintMaskIfSet(KOP_DEBUG_EEPROM, mask_index);
    }
    *size_words = handle->EepromInformation.Size;
    return KOP_SUCCESS;
}

// Runs detection again even if it has already been done. An invalid handle is passed over and
// still answers success.
uint32_t _KopTambManuallyDetectEeprom(KOP_ADAPTER_HANDLE handle) {
    if (EepromHandleValid(handle)) _KopTambDetectAndIdEeprom(handle, true);
    return KOP_SUCCESS;
}

// Resets the shared record, then sorts by the NVM type found there. Flash and absent NVM are
// settled from the record alone; an EEPROM is taken at its stored settings if these prove
// workable, otherwise its type is worked out and, for SPI, its size searched for.
void _KopTambDetectAndIdEeprom(KOP_ADAPTER_HANDLE handle, bool force) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopTambDetectAndIdEeprom\n");
    if (!EepromHandleValid(handle)) return;
    uint32_t mask_index = 0;
    // Paired with the pop at the end. There is no return between the two, and a new one would have
    // to pop the mask first.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_INITIALIZATION, KOP_DEBUG_EEPROM | KOP_DEBUG_SHARED_CODE, &mask_index, true);
    mell_hw* hw = EepromHw(handle);
    KOP_EEPROM_INFORMATION& info = handle->EepromInformation;
    KopTambEepromState& eeprom = EepromState(handle);
    _KopTambResetNvmParameters(handle);
    if (hw->nvm.type == mell_nvm_flash_hw || hw->nvm.type == mell_nvm_flash_sw) {
        info.Kind = KOP_TAMB_EEPROM_FLASH;
        info.Size = hw->nvm.word_size;
        eeprom.present = 1;
        eeprom.detected = 1;
        // The result is dropped: a bad checksum does not change the kind or the size of
        // flash-backed NVM.
        static_cast<void>(mell_validate_nvm_checksum(hw));
        KopDebugPrint(kEepromDebugDetect, "Detected emulated eeprom type.\n");
    } else if (hw->nvm.type == mell_nvm_none) {
        eeprom.present = 0;
        info.Size = 0;
        info.Kind = KOP_TAMB_EEPROM_NONE;
        eeprom.detected = 1;
    } else {
        // Set first: the trial's word accesses ask the size and must not start a second detection.
        eeprom.present = 1;
        eeprom.detected = 1;
        // force skips only this first check. _KopTambDetermineEepromType checks the stored
        // settings again itself, so a forced run still reaches the write trials only if that check
        // fails.
        if (!force && _KopTambAreStoredSettingsWorkable(handle)) {
            hw->nvm.write_delay_ms = 10;
        } else {
            _KopTambDetermineEepromType(handle);
            if (info.Kind == KOP_TAMB_EEPROM_SPI) {
                KopDebugPrint(kEepromDebugDetect, "SPI EEPROM Detected\n");
                _KopTambDetectSpiEepromSize(handle);
            } else {
                KopDebugPrint(kEepromDebugDetect, "Non-SPI EEPROM Detected. Skipping size detection.\n");
            }
        }
        KopDebugPrint(kEepromDebugInit, "EepromSize: %d\n", static_cast<int>(info.Size));
        eeprom.present = 1;
    }
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_INITIALIZATION, mask_index);
}

// Copies the shared code's settings into the handle and proves them by the checksum, first at the
// stored width and then at the other one. A false answer can leave the switched width in both
// copies, so the caller must go on to set or test the settings again.
bool _KopTambAreStoredSettingsWorkable(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromDebugEntry, "Entering _KopTambAreStoredSettingsWorkable\n");
    const uint64_t id = handle->MacType;
    // From id 20 on, except 52, the hardware reports whether it found a valid EEPROM. If it did
    // not, the answer is false before the handle's settings are changed.
    if (id >= 20 && id != 52) {
        uint32_t eecd = 0;
        static_cast<void>(EepromReadRegister(handle, kEepromEecd, &eecd));
        if ((eecd & kEepromEecdPresent) == 0) {
            KopDebugPrint(kEepromDebugDetect,
                          "HW does not believe EEPROM is present and valid. Flagging settings as unworkable.\n");
            return false;
        }
    }
    mell_hw* hw = EepromHw(handle);
    KopTambEepromState& eeprom = EepromState(handle);
    const uint32_t type = hw->nvm.type;
    handle->EepromInformation.Kind = type == mell_nvm_eeprom_microwire ? KOP_TAMB_EEPROM_MICROWIRE
                                     : type == mell_nvm_flash_hw       ? KOP_TAMB_EEPROM_FLASH
                                                                       : KOP_TAMB_EEPROM_SPI;
    eeprom.address_bits = hw->nvm.address_bits;
    eeprom.page_size = hw->nvm.page_size;
    // Filled in before the checksum is read, because _KopTambReadEeprom16 refuses words at or
    // beyond the known size.
    handle->EepromInformation.Size = hw->nvm.word_size;
    // Ids below 11 are accepted as they stand, without a checksum test.
    if (id < 11) return true;
    if (EepromChecksumIsCorrect(handle)) return true;
    // A failed checksum may be the other SPI address width.
    if (eeprom.address_bits == 8) {
        EepromSetSpiWidth(handle, 16, 32);
    } else {
        EepromSetSpiWidth(handle, 8, 8);
    }
    // The order matters: the word count is derived only after the checksum shows that the new
    // width reads properly. Both must succeed, since a right width with a count taken at the wrong
    // one would give a wrong size.
    return EepromChecksumIsCorrect(handle) && EepromDeriveWordCount(handle);
}

// Goes from harmless to intrusive: stored settings first, then write trials for Microwire at 6 and
// 8 bits (ids up to 19), then SPI at 16 and 8 bits. If no trial works, the 8-bit SPI settings
// remain in place.
void _KopTambDetermineEepromType(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromDebugEntry,
                  "Entering _KopTambDetermineEepromType - current EEPROM settings were not workable\n");
    const uint64_t id = handle->MacType;
    // These ids start from the 16-bit SPI settings.
    if (id == 30 || id == 31) EepromSetSpi(handle, 16, false);
    if (_KopTambAreStoredSettingsWorkable(handle)) return;
    bool found = false;
    if (id <= 19) {
        for (const uint16_t bits : {uint16_t{6}, uint16_t{8}}) {
            EepromSetMicrowire(handle, bits);
            if (_KopTambDoesEepromAccessWork(handle)) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        // Must run before EepromSetSpi and the 16-bit trial, whose write may already damage these
        // words on a part with 8 address bits.
        EepromWideTrialWords kept = EepromKeepWideTrialWords(handle);
        EepromSetSpi(handle, 16);
        if (!_KopTambDoesEepromAccessWork(handle)) {
            EepromSetSpi(handle, 8);
            // Put back only when the 8-bit trial passed, since only then are the settings in the
            // record known to write to the right place.
            if (_KopTambDoesEepromAccessWork(handle)) EepromPutBackWideTrialWords(handle, kept);
        }
    }
    // Reached only through the trials; the return after the stored-settings check leaves the flag
    // as it was.
    EepromState(handle).trial_detected = 1;
}

// Saves the last word the current settings allow, writes a pattern, reads it back and restores the
// word. The caller must have set up the shared record first. It goes straight to mell_read_nvm and
// mell_write_nvm, so the handle's Size, which may be stale during the trials, does not limit it.
bool _KopTambDoesEepromAccessWork(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromDebugEntry,
                  "Entering _KopTambDoesEepromAccessWork to test EEPROM settings by trial and error\n");
    mell_hw* hw = EepromHw(handle);
    // The last word is 0x3F for 64 words, 0xFF for 256 and 0x3FFF for 0x4000. Reaching it uses the
    // full address width under test.
    auto word = static_cast<uint16_t>(hw->nvm.word_size - 1);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Reading word 0x%x from EEPROM to save it off.\n", word);
    uint16_t kept = 0;
    static_cast<void>(mell_read_nvm(hw, word, 1, &kept));
    // A word that already holds the pattern must not pass a write that did nothing.
    uint16_t pattern = kept == kEepromTrialPattern ? kEepromTrialPattern - 1 : kEepromTrialPattern;
    KopDebugPrint(KOP_DEBUG_EEPROM, "Writing 0x%x to word 0x%x in EEPROM\n", pattern, word);
    static_cast<void>(mell_write_nvm(hw, word, 1, &pattern));
    uint16_t back = 0;
    static_cast<void>(mell_read_nvm(hw, word, 1, &back));
    KopDebugPrint(KOP_DEBUG_EEPROM, "Read 0x%x from word 0x%x in EEPROM\n", back, word);
    const bool works = back == pattern;
    if (works) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Current settings work. EEPROM detection succeeded\n");
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Current settings do not work. EEPROM detection not yet complete.\n");
    }
    // The word is put back either way: a failed trial may still have changed it.
    static_cast<void>(mell_write_nvm(hw, word, 1, &kept));
    return works;
}

// Brings the width field of EECD into line with the handle's address_bits, for ids 30-40 and above
// 62. With 0x10000 in the field and 8 address bits, the field becomes 0x8000; the rest of the
// register is written back as read. Other ids answer success untouched.
uint32_t _KopTambUpdateEecdForEepromType(KOP_ADAPTER_HANDLE handle) {
    const uint64_t id = handle->MacType;
    if (!((id >= 30 && id <= 40) || id > 62) || !EepromHandleValid(handle)) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_RESET, "Updating the EECD register for EEPROM type\n");
    uint32_t eecd = 0;
    static_cast<void>(EepromReadRegister(handle, kEepromEecd, &eecd));
    const uint16_t bits = EepromState(handle).address_bits;
    const uint32_t width = eecd & kEepromEecdSpiWidthMask;
    if (width == kEepromEecdSpiWidth16 && bits != 16) {
        static_cast<void>(
            KopWriteMacRegister32(handle, kEepromEecd, (eecd & ~kEepromEecdSpiWidthMask) | kEepromEecdSpiWidth8));
    } else if (width == kEepromEecdSpiWidth8 && bits != 8) {
        static_cast<void>(
            KopWriteMacRegister32(handle, kEepromEecd, (eecd & ~kEepromEecdSpiWidthMask) | kEepromEecdSpiWidth16));
    }
    return KOP_SUCCESS;
}

// Takes the size from word 0x12 when its marker bits show it to be filled in, otherwise searches
// for it by way of the generic detection. Needs a working width, because word 0x12 is read with
// the current settings.
void _KopTambDetectSpiEepromSize(KOP_ADAPTER_HANDLE handle) {
    mell_hw* hw = EepromHw(handle);
    KOP_EEPROM_INFORMATION& info = handle->EepromInformation;
    const uint64_t id = handle->MacType;
    uint16_t word = 0;
    static_cast<void>(mell_read_nvm(hw, kEepromSizeWord, 1, &word));
    const bool field_set = (word & 0xF) != 0;
    // Bits 14-15 must read 01 and the low four bits must not be 0. This keeps an erased word,
    // 0xFFFF, or an all-zero one from being taken for a size. The newer ids also need bit 4 set.
    const bool id20_valid = id == 20 && (word & 0xC000) == 0x4000 && field_set;
    const bool newer_valid = (id == 40 || id == 63 || id == 64 || id >= 66) && (word & 0xC010) == 0x4010 && field_set;
    if (id20_valid || newer_valid) {
        // Bits 10-13 hold log2 of the word count minus 6. Word 0x5011 gives a field of 4, so 1 <<
        // 10 = 1024 words. A field of 9 gives 0x8000, and larger ones are cut to that at the end.
        info.Size = 1u << (((word >> 10) & 0xF) + 6);
        KopDebugPrint(kEepromDebugDetect, "HEPSize different than 0000, took the EEPROM size from word 0x12\n");
    } else {
        // During the search the shared record claims the largest size. Afterwards it holds the
        // size found, under the same limit.
        hw->nvm.word_size = static_cast<uint16_t>(kEepromLargest);
        uint32_t found = 0;
        _KopGenericDetectEepromSize(handle, &found);
        hw->nvm.word_size = static_cast<uint16_t>(found > kEepromLargest ? kEepromLargest : found);
    }
    if (info.Size > kEepromLargest) info.Size = kEepromLargest;
}

// ---- words ----

uint32_t _KopTambReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    if (id >= 67 && id <= 69) EepromSetRegisterBits(handle, kEepromEecd, kEepromEecdAccessEnable);
    uint32_t words = 0;
    static_cast<void>(KopGetEepromSize(handle, &words));
    uint32_t status = KOP_INVALID_PARAMETER;
    if (value != nullptr && word < words) {
        status = mell_read_nvm(EepromHw(handle), static_cast<uint16_t>(word), 1, value) == 0
                     ? KOP_SUCCESS
                     : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    } else if (value != nullptr) {
        status = KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    KopDelayMicroseconds(kEepromWordWaitUs);
    return status;
}

// Writes one word, with the same bound on the index as the read. The checksum is not touched, so a
// caller that changes words 0x00-0x3E has to update it afterwards.
uint32_t _KopTambWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->MacType == 67) EepromSetRegisterBits(handle, kEepromEecd, kEepromEecdAccessEnable);
    uint32_t words = 0;
    static_cast<void>(KopGetEepromSize(handle, &words));
    if (word >= words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    mell_hw* hw = EepromHw(handle);
    const auto index = static_cast<uint16_t>(word);
    const mell_result written = mell_write_nvm(hw, index, 1, &value);
    uint16_t back = 0;
    static_cast<void>(mell_read_nvm(hw, index, 1, &back));
    KopDelayMicroseconds(kEepromWordWaitUs);
    return written != 0 ? KOP_EEPROM_WRITE_FAILURE : KOP_SUCCESS;
}

// Reads word by word and stops at the first failure, leaving the words before it in the buffer.
// The caller cannot tell from the status that the range was cut short.
uint32_t _KopTambReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count, uint16_t* buffer) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t words = 0;
    const uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    if (first_word >= words) return KOP_INVALID_PARAMETER;
    // Words past the end are neither read nor reported.
    const uint32_t end = count < words - first_word ? first_word + count : words;
    for (uint32_t word = first_word; word < end; ++word) {
        const uint32_t read = _KopTambReadEeprom16(handle, word, &buffer[word - first_word]);
        if (read != KOP_SUCCESS) return read;
    }
    return KOP_SUCCESS;
}

// ---- checksum ----

uint32_t _KopTambCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    *checksum = EepromExpectedChecksum(handle);
    return KOP_SUCCESS;
}

uint32_t _KopTambValidateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return mell_validate_nvm_checksum(EepromHw(handle)) != 0 ? KOP_FAILED_READ_EEPROM_EEPROM_IMAGE : KOP_SUCCESS;
}

// First corrects words that lie inside the summed range, then has the shared code write the
// checksum. The corrections must stay ahead of mell_update_nvm_checksum, or the stored checksum
// would not cover them.
uint32_t _KopTambUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    if (KopTambIsChipsetLan(id)) {
        // The checksum-valid flag, set before every update.
        const uint16_t word = id >= 55 ? 0x03 : 0x19;
        const uint16_t bit = id >= 55 ? 0x0001 : 0x0040;
        uint16_t value = 0;
        static_cast<void>(KopReadEeprom16(handle, word, &value));
        static_cast<void>(KopWriteEeprom16(handle, word, static_cast<uint16_t>(value | bit)));
    }
    if (id == 31) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Checking and updating Kesso flash OpCodes\n");
        const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
        if (handle->EepromInformation.Kind == KOP_TAMB_EEPROM_FLASH) {
            uint16_t value = 0;
            static_cast<void>(KopReadEeprom16(handle, 0x11, &value));
            // The high byte of word 0x11 must match the erase opcode of the flash that was
            // identified. Only that byte is replaced, and only when it differs, which spares a
            // needless write.
            if ((value >> 8) != flash.SmallSectorEraseOpcode) {
                KopDebugPrint(KOP_DEBUG_EEPROM, "  Fixing word 11h, was incorrect sector erase opcode.\n");
                value = static_cast<uint16_t>((value & 0x00FF) | (flash.SmallSectorEraseOpcode << 8));
                static_cast<void>(KopWriteEeprom16(handle, 0x11, value));
            }
            static_cast<void>(KopReadEeprom16(handle, kEepromSizeWord, &value));
            // Bits 2-3 give the sector size: 0x4 for 4096 bytes and 0 for 256. With any other
            // SmallSectorSize, wanted keeps the current bits and nothing is written.
            const uint16_t sector_bits = value & 0xC;
            uint16_t wanted = sector_bits;
            if (flash.SmallSectorSize == 4096) wanted = 0x4;
            if (flash.SmallSectorSize == 256) wanted = 0x0;
            if (wanted != sector_bits) {
                KopDebugPrint(KOP_DEBUG_EEPROM, "  Fixing word 12h, was incorrect sector erase size.\n");
                value = static_cast<uint16_t>((value & ~0xC) | wanted);
                static_cast<void>(KopWriteEeprom16(handle, kEepromSizeWord, value));
            }
            // value already includes the sector-size correction above, so this second write of
            // word 0x12 does not undo the first.
            if ((value & 0x80) == 0) {
                KopDebugPrint(KOP_DEBUG_EEPROM, "  Fixing word 12h, setting FLOP loaded from NVM.\n");
                static_cast<void>(KopWriteEeprom16(handle, kEepromSizeWord, static_cast<uint16_t>(value | 0x80)));
            }
            static_cast<void>(KopReadEeprom16(handle, 0x15, &value));
            if ((value & 0x80) != 0) {
                KopDebugPrint(KOP_DEBUG_EEPROM, "  Fixing word 15h, disabling HW NVM ID.\n");
                static_cast<void>(KopWriteEeprom16(handle, 0x15, static_cast<uint16_t>(value & ~0x80)));
            }
        }
    }
    mell_hw* hw = EepromHw(handle);
    const mell_result updated = mell_update_nvm_checksum(hw);
    uint16_t first = 0;
    static_cast<void>(mell_read_nvm(hw, 0, 1, &first));
    return updated != 0 ? KOP_EEPROM_WRITE_FAILURE : KOP_SUCCESS;
}

// ---- size word ----

uint32_t _KopTambComputeEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word, const uint16_t* image,
                                       uint32_t image_words) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size_word == nullptr) return KOP_INVALID_PARAMETER;
    // Forced, so that the size comes from a fresh detection. This may run the write trials, so
    // even a pure calculation can access the part for writing.
    _KopTambDetectAndIdEeprom(handle, true);
    uint32_t words = 0;
    uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    uint32_t log2 = 0;
    // Rounds down to a power of two: 16384 words give 14.
    for (uint32_t n = words; n > 1; n /= 2) ++log2;
    const uint64_t id = handle->MacType;
    // From id 20 on the field is log2 - 6, so 16384 words give 8. Earlier ids use log2 - 7, so 256
    // words give 1, with 64 words handled apart as 0 because 6 - 7 would go below zero.
    const uint32_t field = (id >= 20 || log2 == 6) ? log2 - 6 : log2 - 7;
    uint16_t current = 0;
    bool from_image = false;
    status = EepromCurrentWord(handle, EepromSizeWordIndex(id), image, image_words, &current, &from_image);
    if (status != KOP_SUCCESS) return status;
    uint32_t value = 0;
    // The layouts differ by id: four bits at 8-11 for ids 30 and 31, four at 10-13 from id 20,
    // three at 10-12 below that. For id 20 with 16384 words, a current word of 0x4011 becomes
    // 0x6011, which _KopTambDetectSpiEepromSize reads back as 16384.
    if (id == 30 || id == 31) {
        value = (current & 0xF0FFu) | ((field & 0xF) << 8);
    } else if (id >= 20) {
        value = (current & 0xC3FFu) | ((field & 0xF) << 10);
    } else {
        value = (current & 0xE3FFu) | ((field & 0x7) << 10);
        // Below id 20, bit 9 records the address width: set for 16 address bits, clear otherwise.
        value = EepromState(handle).address_bits == 16 ? (value | 0x200u) : (value & ~0x200u);
    }
    *size_word = static_cast<uint16_t>(value);
    return KOP_SUCCESS;
}

// For anything but SPI this answers success and leaves size_word as it was, so the caller should
// give it a value beforehand.
uint32_t _KopTambCalculateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!EepromHasSizeWord(handle)) return KOP_SUCCESS;
    return _KopTambComputeEepromSizeWord(handle, size_word, nullptr, 0);
}

// Writes the size word only when it differs from the computed one. If the image covers the word,
// the correction goes into the image and the EEPROM is left alone. Neither path here recalculates
// a checksum, except the patch route for id 20, which does so itself.
uint32_t _KopTambUpdateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                      uint8_t* changed) {
    // Cleared before the first check, so it is meaningful on every return.
    if (changed != nullptr) *changed = 0;
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!EepromHasSizeWord(handle)) return KOP_SUCCESS;
    uint16_t computed = 0;
    uint32_t status = _KopTambComputeEepromSizeWord(handle, &computed, image, image_words);
    if (status != KOP_SUCCESS) return status;
    const uint64_t id = handle->MacType;
    const uint16_t index = EepromSizeWordIndex(id);
    uint16_t current = 0;
    bool from_image = false;
    if (EepromCurrentWord(handle, index, image, image_words, &current, &from_image) != KOP_SUCCESS) return status;
    if (current == computed) return status;
    KopDebugPrint(KOP_DEBUG_EEPROM, index == kEepromSizeWord ? "Word 12h = 0x%04x. Need to write 0x%04x\n"
                                                             : "Word 0Fh = 0x%04x. Need to write 0x%04x\n",
                  current, computed);
    if (from_image) {
        image[index] = computed;
    } else if (id == 20) {
        // On id 20 the word may be locked against ordinary writes; this route finds out and uses
        // the firmware only if it has to.
        status = _KopTambWriteSizeWordWithFwPatch(handle, computed, handle->EepromInformation.Size);
    } else {
        status = KopWriteEeprom16(handle, index, computed);
    }
    if (changed != nullptr && status == KOP_SUCCESS) *changed = 1;
    return status;
}

uint32_t _KopTambVerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle) {
    if (!EepromHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!EepromHasSizeWord(handle)) return KOP_SUCCESS;
    uint32_t eecd = 0;
    uint32_t status = EepromReadRegister(handle, kEepromEecd, &eecd);
    if (status != KOP_SUCCESS) return status;
    // With this bit clear the size word is not checked by the hardware, so it counts as correct
    // whatever it holds.
    if ((eecd & kEepromEecdSizeWordGuard) == 0) return KOP_SUCCESS;
    uint16_t computed = 0;
    status = _KopTambComputeEepromSizeWord(handle, &computed, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    uint16_t stored = 0;
    status = KopReadEeprom16(handle, kEepromSizeWord, &stored);
    return stored == computed ? status : KOP_EEPROM_SIZE_INCORRECT;
}

// True only on id 20 with a valid EEPROM present, the same condition under which
// _KopTambWriteSizeWordWithFwPatch turns to the firmware.
bool _KopTambIsEepromSizeWordReadOnly(KOP_ADAPTER_HANDLE handle) {
    if (!EepromHandleValid(handle) || handle->MacType != 20) return false;
    uint32_t eecd = 0;
    static_cast<void>(EepromReadRegister(handle, kEepromEecd, &eecd));
    return (eecd & kEepromEecdPresent) != 0;
}

uint32_t _KopTambGenericCalculateEepromSizeWord(KOP_ADAPTER_HANDLE /*handle*/, uint16_t* /*size_word*/) {
    return KOP_SUCCESS;
}
// Succeeds without doing anything. Unlike _KopTambUpdateEepromSizeWord it does not clear changed,
// so the caller must set it beforehand.
uint32_t _KopTambGenericUpdateEepromSizeWord(KOP_ADAPTER_HANDLE /*handle*/, uint16_t* /*image*/,
                                             uint32_t /*image_words*/, uint8_t* /*changed*/) {
    return KOP_SUCCESS;
}
uint32_t _KopTambGenericVerifyEepromSizeWord(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

// Has the firmware write the locked word 0x12: lends it a patch area, points it there, passes the
// value through the checksum word, starts it and waits. Everything borrowed is then restored. No
// patch is used when the word is already right or is not locked.
uint32_t _KopTambWriteSizeWordWithFwPatch(KOP_ADAPTER_HANDLE handle, uint16_t value, uint32_t eeprom_words) {
    uint16_t current = 0;
    static_cast<void>(KopReadEeprom16(handle, kEepromSizeWord, &current));
    if (current == value) return KOP_SUCCESS;
    uint32_t eecd = 0;
    static_cast<void>(EepromReadRegister(handle, kEepromEecd, &eecd));
    if ((eecd & kEepromEecdPresent) == 0) return KopWriteEeprom16(handle, kEepromSizeWord, value);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Word 12h is locked, must unlock\n");
    // Checked before anything is written, so a part that is too small stays untouched.
    if (eeprom_words < kEepromPatchMinimumWords) {
        KopDebugPrint(KOP_DEBUG_EEPROM,
                      "Cannot update word 12h with FW patch because EEPROM is not large enough to write patch "
                      "data. Size = %d words\n",
                      static_cast<int>(eeprom_words));
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    constexpr uint32_t patch_words = sizeof(kEepromPatch) / sizeof(kEepromPatch[0]);
    uint16_t borrowed[patch_words] = {};
    // Each word is saved before the patch replaces it. From here until the words are put back the
    // EEPROM holds borrowed contents, so no early return may be added in between.
    for (uint32_t i = 0; i < patch_words; ++i) {
        static_cast<void>(KopReadEeprom16(handle, kEepromPatchArea + i, &borrowed[i]));
        static_cast<void>(KopWriteEeprom16(handle, kEepromPatchArea + i, kEepromPatch[i]));
    }
    uint16_t pointer = 0;
    static_cast<void>(KopReadEeprom16(handle, kEepromPatchPointer, &pointer));
    // The pointer is changed only after the whole patch is in place, so it never leads to a
    // half-written area.
    static_cast<void>(KopWriteEeprom16(handle, kEepromPatchPointer, kEepromPatchArea));
    // The patch takes the value from the checksum word.
    uint16_t checksum = 0;
    static_cast<void>(KopReadEeprom16(handle, kEepromChecksumWord, &checksum));
    static_cast<void>(KopWriteEeprom16(handle, kEepromChecksumWord, value));
    // The steps from here start the firmware, so the patch, its pointer and the value must all be
    // in the EEPROM by now.
    EepromSetRegisterBits(handle, kEepromSwSemaphore, 0x4);
    static_cast<void>(KopWriteMacRegister32(handle, kEepromHostInterfaceControl, 0xC0));
    KopDelayMicroseconds(500);
    bool released = false;
    for (uint32_t poll = 0; poll < kEepromFwsmPolls && !released; ++poll) {
        uint32_t fwsm = 0;
        static_cast<void>(EepromReadRegister(handle, kEepromFwsm, &fwsm));
        // Bit 0 clear means the firmware is done. The loop ends at once then, without the 20 ms
        // wait.
        released = (fwsm & 0x1) == 0;
        if (!released) KopDelayMilliseconds(kEepromFwsmPollMs);
    }
    // The borrowed words go back whatever the firmware did, and the checksum word is made valid
    // for what words 0x00-0x3E now hold (the size word may have changed).
    static_cast<void>(KopWriteEeprom16(handle, kEepromPatchPointer, pointer));
    for (uint32_t i = 0; i < patch_words; ++i) {
        static_cast<void>(KopWriteEeprom16(handle, kEepromPatchArea + i, borrowed[i]));
    }
    static_cast<void>(KopWriteEeprom16(handle, kEepromChecksumWord, checksum));
    // Putting back the old checksum is not enough: word 0x12 is part of the sum, so a new size
    // word calls for a new checksum.
    static_cast<void>(KopUpdateEepromChecksum(handle));
    // Tested only after the restoring is finished, so a timeout reports failure but still leaves
    // the borrowed words back in place.
    if (!released) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "FW did not release semaphore!\n");
        return KOP_WRITING_EEPROM_SIZE_FAILED;
    }
    return KOP_SUCCESS;
}

// ---- LAN port ----

uint32_t _KopTambGetLanPort(KOP_ADAPTER_HANDLE handle) {
    const uint64_t id = handle->MacType;
    uint32_t port = 0;
    if (id >= 66) {
        uint32_t status = 0;
        static_cast<void>(EepromReadRegister(handle, kEepromStatus, &status));
        port = (status >> 2) & 0x3;
    } else if (id >= 53 && id <= 62) {
        port = 0;
    } else {
        port = KopLocationFunction(handle->Location.Packed);
    }
    // On these ids bit 12 of word 0x21 says the two ports are swapped: 0 becomes 1, and any other
    // number becomes 0. If the word cannot be read, the number stays unswapped.
    if (id == 20 || (id >= 63 && id <= 65)) {
        uint16_t word = 0;
        if (KopReadEeprom16(handle, kEepromPortSwapWord, &word) == KOP_SUCCESS && (word & kEepromPortSwapBit) != 0) {
            port = port == 0 ? 1 : 0;
        }
    }
    return port;
}
