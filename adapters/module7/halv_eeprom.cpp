// 100G shadow RAM: word and buffer access through the firmware's NVM commands, the checksum update
// and its commit to the flash, write-activate, whole-image writes and identification reads; the
// preserved-fields area (PFA): its records on the device and in images, the factory-settings copy
// and the MAC addresses kept in its records.
#include "halv_eeprom.h"

#include <cstdio>
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

// These masks select the debug channels for KopDebugPrint. Tracing of method entry uses the two
// Entry masks, while error and progress messages go to the EEPROM or the flash channel alone, so
// entry tracing can be switched without losing errors.
constexpr uint32_t kEepromLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kEepromLogEntryEeprom = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM;
constexpr uint32_t kEepromLogEeprom = KOP_DEBUG_EEPROM;
constexpr uint32_t kEepromLogFlash = KOP_DEBUG_FLASH;

// Together with the 10 ms delay below, this bounds the wait in _KopHalvReadShadowRam16: ten busy
// answers cost about 100 ms before the read is given up.
constexpr uint32_t kEepromReadTrials = 10;
constexpr uint32_t kEepromBusyDelayMs = 10;
// The piece size is held twice, in words and in bytes, and the two must stay in step:
// _KopHalvWriteSharedShadowRamImage allocates its buffer by the byte value and fills it by the
// word value, two bytes per word (2048 * 2 = 4096).
constexpr uint32_t kEepromPieceWords = 2048;
constexpr uint32_t kEepromPieceBytes = 4096;
// Limit for the version texts. The snprintf calls pass this value plus one, so a caller's text
// buffer must hold at least 65 bytes, terminator included.
constexpr uint32_t kEepromTextSize = 64;
constexpr uint32_t kEepromKindShadowRam = 2;
// Command flags sent when write-activate is called with no update flags at all. That is the plain
// commit of the shadow RAM which _KopHalvDumpShadowRam asks for.
constexpr uint16_t kEepromWriteActivateCommit = 0x0100;
constexpr uint16_t kEepromOpcodeWriteActivate = 0x0707;

// Netlist identification block: its offset word and the bytes the version text takes.
constexpr uint32_t kEepromNetlistOffsetWord = 3;
// Keeps the low ten bits of the offset word. The remaining bits are dropped before the block
// position is worked out, so they cannot push it out of place.
constexpr uint32_t kEepromNetlistOffsetMask = 0x3FF;
constexpr uint32_t kEepromNetlistHeaderWords = 6;
// Offset within the block of the last 16-bit field that goes into the version text. The bounds
// check adds 2 to it, because the field's second byte must lie in the module too.
constexpr uint32_t kEepromNetlistLastByte = 94;

// The recovery-mode flash offsets of words 0x2D/0x2E and 0x18/0x29 in the valid bank.
constexpr uint32_t kEepromEtrackLowFlash = 2 * HALV_SR_NVM_EETRACK_LO;
constexpr uint32_t kEepromEtrackHighFlash = 2 * HALV_SR_NVM_EETRACK_HI;
constexpr uint32_t kEepromVersionFlash = 2 * HALV_SR_NVM_DEV_STARTER_VER;
constexpr uint32_t kEepromMapVersionFlash = 2 * HALV_SR_NVM_MAP_VERSION;

// Exact word numbers, not ranges: _KopHalvIsShadowRamWordAPointer compares against each entry, so
// a new pointer word has to be added here to be recognised.
constexpr uint32_t kEepromPointerWords[] = {
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x16, 0x132, 0x27, 0x28, 0x2F,
    0x30, 0x31, 0x37, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x40, 0x41, 0x42, 0x44,  0x48, 0x4D, 0x4E,
};

// ---- PFA ----

constexpr uint32_t kPfaImageWordsNeeded = HALV_SR_PFA_PTR + 1;
// Used only for the PCIe serial address under old firmware. This word points to a block, and the
// block's words 5 and 6 are added together to give the position of the address.
constexpr uint32_t kPfaOldMacPointerWord = 7;
constexpr uint32_t kPfaOldMacBaseWord = 5;
constexpr uint32_t kPfaOldMacOffsetWord = 6;
// Layout of the two factory-settings words: bit 15 of the pointer says that its other bits count
// sectors rather than words, and the low 12 bits of the size word are the size in sectors.
constexpr uint16_t kPfaFactoryInSectors = 0x8000;
constexpr uint16_t kPfaFactorySizeMask = 0xFFF;

// The MAC-address kinds: their record, index range and stride.
struct PfaMacKind {
    // Type number of the PFA record that PfaWalk searches for. Several kinds share a record and
    // then differ in how the callers choose the index.
    uint16_t Record;
    // Count of valid indexes, so the highest one accepted is this minus one. It limits the
    // request, while the record's real length is checked separately once the record is found.
    uint32_t Indexes;
    // Words from one entry to the next. An address fills three words, so a stride of 4 leaves one
    // word per entry that the code here does not touch.
    uint32_t Stride;
    // Kinds with this flag are refused with KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE unless the family
    // state says that old firmware is running.
    bool OldFirmwareOnly;
};
// The kind number is used directly as the row index, so the order of the rows must match the
// HALV_MAC_KIND_ values. The alternate-RAM row is an empty placeholder that keeps the later rows
// in their places.
constexpr PfaMacKind kPfaMacKinds[] = {
    {0x10F, 21, 4, false},  // 0 LAN
    {0x28, 8, 3, true},     // 1 old LAN
    {0x110, 32, 3, false},  // 2 management pool
    {0x10F, 21, 4, false},  // 3 port
    {0x10F, 21, 4, false},  // 4 PF
    {0x133, 1, 4, false},   // 5 PCIe serial
    {0, 0, 0, false},       // 6 alternate RAM: not in the PFA
    {0x110, 32, 3, false},  // 7 management
    {0x39, 8, 3, true},     // 8 old SAN
    {0x11E, 60, 3, false},  // 9 HLP
};
constexpr uint32_t kPfaMacKindCount = sizeof(kPfaMacKinds) / sizeof(kPfaMacKinds[0]);
// Three 16-bit words hold the six bytes of a MAC address. Buffers, loops and bounds checks for
// addresses are all derived from this value.
constexpr uint32_t kPfaMacWords = 3;
// How many indexes the image preservation in _KopHalvWriteMacAddressToImage goes through. These
// counts are separate from the ranges in kPfaMacKinds and must not exceed them: 8 of 21 for PF, 32
// of 32 for management, 20 of 60 for HLP.
constexpr uint32_t kPfaPfMacIndexes = 8;
constexpr uint32_t kPfaManagementMacIndexes = 32;
constexpr uint32_t kPfaHlpMacIndexes = 20;

// Access depends on the level the adapter was initialised with. Without this flag the size query
// reports zero words, and that in turn makes the word reads and writes refuse every offset.
bool EepromHasAccess(KOP_ADAPTER_HANDLE handle) { return (handle->InitFlags & KOP_INIT_EEPROM) != 0; }

void EepromLogNoAccess() {
    KopDebugPrint(kEepromLogEeprom,
                  "ERROR: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n");
}

uint32_t EepromShadowWords(const KopHalvFamilyState* state) { return state->Hw.nvm.shadow_words; }

// Flash ownership around one operation, unless an enclosing operation holds it.
uint32_t EepromTakeOwnership(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, bool write, bool* taken) {
    *taken = false;
    // An enclosing operation already owns the flash. Success is returned with taken left false, so
    // the matching EepromGiveOwnership call does nothing and the outer owner keeps its hold.
    if (state->FlashOwnershipHeld != 0) return KOP_SUCCESS;
    const uint32_t status = KopAcquireFlashOwnership(handle, write ? 1 : 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *taken = true;
    return KOP_SUCCESS;
}

void EepromGiveOwnership(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (!taken) return;
    KopDebugPrint(kEepromLogFlash, "Releasing FLASH ownership\n");
    KopReleaseFlashOwnership(handle);
}

// The common frame: the tools queue first, then the ownership; given back in reverse order.
struct EepromFrame {
    KOP_ADAPTER_HANDLE Handle;
    KopHalvFamilyState* State;
    // The two flags record what this frame really acquired. Leave consults them, which lets it run
    // after a partial Enter and makes a second call harmless.
    bool Tools = false;
    bool Owned = false;

    uint32_t Enter(bool write) {
        uint32_t status = _KopHalvAcquireToolsAq(Handle);
        if (status != KOP_SUCCESS) return status;
        Tools = true;
        status = EepromTakeOwnership(Handle, State, write, &Owned);
        // The tools queue was taken but the flash was not. Leaving here gives the queue back, so a
        // failed Enter holds nothing.
        if (status != KOP_SUCCESS) Leave();
        return status;
    }
    void Leave() {
        EepromGiveOwnership(Handle, Owned);
        Owned = false;
        if (Tools) _KopHalvReleaseToolsAq(Handle);
        Tools = false;
    }
};

// In blank-flash programming mode the words are fetched straight from the valid bank in the flash
// instead of through the shadow-RAM read commands. PfaLocate, PfaFill and the word reader all
// switch on this test.
bool EepromIsSpiMode(KOP_ADAPTER_HANDLE handle) { return KopGetFlashProgrammingMode(handle) == HALV_FLASH_MODE_BLANK; }

// A word of the valid shadow-RAM bank in the flash.
uint32_t EepromReadBankWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    uint32_t bank = 0;
    const uint32_t status = _KopHalvGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    // Flash reads take byte addresses while callers count 16-bit words, hence the doubling: word
    // 0x10 is read at the bank offset plus 0x20.
    return KopReadFlash16(handle, bank + 2 * word, value);
}

void EepromLogCommandFailure(KOP_ADAPTER_HANDLE handle, int32_t status) {
    KopDebugPrint(kEepromLogFlash, "Admin Queue command failed: %s (%s)\n", _KopHalvStatusToString(status),
                  _KopHalvLastFwReturnToString(handle));
}

// Result of the latest admin command. Read it straight after the failed call, because another
// command on the admin queue would replace it.
uint16_t EepromLastFwStatus(const KopHalvFamilyState* state) {
    return static_cast<uint16_t>(state->Hw.cq[HALV_CQ_ADMIN].last_fw_status);
}

// The 16-bit command flags of write-activate for a set of update flags.
uint16_t EepromActivateFlags(KopHalvFamilyState* state, uint32_t flags) {
    if (flags == 0) return kEepromWriteActivateCommit;
    uint16_t command = 0;
    if ((flags & HALV_UPDATE_FLAG_NO_PRESERVATION) != 0) {
        command = 0x00;
    } else if ((flags & HALV_UPDATE_FLAG_PRESERVE_ALL) != 0) {
        command = 0x02;
        // Only the preserve-all mode sets this. _KopHalvWriteActivate clears the field just before
        // the call, so a value of 1 afterwards belongs to the current request and not to an
        // earlier one.
        state->EmprAllowed = 1;
    } else if ((flags & HALV_UPDATE_FLAG_FACTORY_SETTINGS) != 0) {
        command = 0x04;
    } else {
        // Used when the flags are not zero but name none of the three preservation modes, for
        // example when only an activation bit is given.
        command = 0x06;
    }
    if ((flags & HALV_UPDATE_FLAG_ACTIVATE_NVM) != 0) {
        command |= 0x08;
        state->EmprEnabled = 0;
    }
    if ((flags & HALV_UPDATE_FLAG_ACTIVATE_OROM) != 0) command |= 0x10;
    if ((flags & HALV_UPDATE_FLAG_ACTIVATE_NETLIST) != 0) command |= 0x20;
    if ((flags & HALV_UPDATE_FLAG_REVERT) != 0) command |= 0x40;
    return command;
}

// ---- PFA helpers ----

bool PfaPointerSet(uint16_t pointer) { return pointer != 0 && pointer != 0x7FFF && pointer != 0xFFFF; }
bool PfaLengthSet(uint16_t length) { return length != 0 && length != 0xFFFF; }

// A word from a caller's image, or from the device by the word-source rule.
uint32_t PfaReadWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const uint16_t* image,
                     uint32_t image_words) {
    return _KopHalvReadShadowRamWord(handle, word, value, image, image_words);
}

// Walks an area held from its length word: the data offset of the first record of a type.
uint32_t PfaWalk(uint32_t type, const uint16_t* buffer, uint32_t words, uint32_t* data_offset, uint16_t* length) {
    // The smallest area that can be walked is its own length word plus the type and length words
    // of one record, three words in all.
    if (words < 3) return KOP_EEPROM_IMAGE_BAD;
    // A record's type and length word must both lie in the buffer; offsets are never cut to 16 bits,
    // so a length word near 0xFFFF cannot bring the walk back to an earlier record.
    for (uint32_t data = 3; data <= words;) {
        const uint16_t record = buffer[data - 2];
        const uint16_t size = buffer[data - 1];
        if (record == type) {
            // A matching record whose data would run past the buffer is refused outright; the
            // search does not go on to look for a second record of that type.
            if (words < data + uint32_t{size}) return KOP_EEPROM_IMAGE_BAD;
            *data_offset = data;
            *length = size;
            return KOP_SUCCESS;
        }
        // Skips this record's data and the next record's two header words. Since next - 2 is where
        // the next record's type word would lie, reaching the end of the buffer there means that
        // the list is finished.
        const uint32_t next = data + size + 2;
        if (next - 2 >= words) break;
        data = next;
    }
    return KOP_EEPROM_IMAGE_BAD;
}

// The pointer and length of the area, from an image or the device. `where` picks the messages.
enum class PfaMessages { Area, Device, List };

// Common entry to the area for every PFA reader. It yields a pointer and length only after
// checking that both are set and that the area fits its holder. The length counts the length word
// itself, so the area is the words from pointer to pointer + length - 1. Callers must have checked
// the family state beforehand, as it is used here without a test.
uint32_t PfaLocate(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words, PfaMessages messages,
                   uint16_t* pointer, uint16_t* length) {
    // The pointer word itself must be inside the image. This is tested up front so that a
    // too-short image gets its own message and status before anything is read.
    if (image != nullptr && image_words < kPfaImageWordsNeeded) {
        KopDebugPrint(kEepromLogEeprom, "Can't read PFA offset\n");
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    uint32_t status = PfaReadWord(handle, HALV_SR_PFA_PTR, pointer, image, image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogEeprom, messages == PfaMessages::Area ? "Can't read PFA offset\n"
                                        : messages == PfaMessages::Device
                                            ? "Can't read PFA offset from device.\n"
                                            : "ERROR: Can't read PFA offset from device\n");
        return status;
    }
    if (!PfaPointerSet(*pointer)) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA pointer is not set\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    status = PfaReadWord(handle, *pointer, length, image, image_words);
    if (status != KOP_SUCCESS) {
        if (messages == PfaMessages::List) KopDebugPrint(kEepromLogEeprom, "ERROR: Can't read PFA size from device\n");
        return status;
    }
    if (!PfaLengthSet(*length)) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA size is not set\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    // The area must lie within what holds it: a damaged length is refused here rather than read
    // past the image or the shadow RAM.
    const uint32_t end = uint32_t{*pointer} + *length;
    // An area that ends exactly at the last word is accepted: pointer 100 with length 50 needs an
    // image of at least 150 words. The sum is done in 32 bits, so two large 16-bit values cannot
    // wrap to a small one.
    if (image != nullptr && end > image_words) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA runs past the image\n");
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    // The device limit depends on where the words come from. In SPI mode it is one flash bank,
    // given in bytes and halved to words; otherwise it is the shadow RAM size.
    const uint32_t device_words = EepromIsSpiMode(handle) ? HALV_SR_BANK_SIZE / 2 : EepromShadowWords(state);
    if (image == nullptr && end > device_words) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA runs past the Shadow RAM\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// Fills `area` with the area's words: from the image, word by word in SPI mode, else with one
// buffer read of the shadow RAM.
uint32_t PfaFill(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words, uint16_t pointer,
                 uint16_t length, uint16_t* area) {
    // The area buffer must already hold length words. An image is copied in one go, as its words
    // are already in memory in the form the walk needs.
    if (image != nullptr) {
        // The area was found within the image when it was located.
        if (uint32_t{pointer} + length > image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        std::memcpy(area, image + pointer, sizeof(uint16_t) * length);
        return KOP_SUCCESS;
    }
    // No buffer read is used in this mode: each word goes through PfaReadWord, which finds it in
    // the valid flash bank. The first failure stops the fill and leaves the rest of the area
    // unwritten.
    if (EepromIsSpiMode(handle)) {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t status = PfaReadWord(handle, pointer + i, &area[i], nullptr, 0);
            if (status != KOP_SUCCESS) return status;
        }
        return KOP_SUCCESS;
    }
    return KopReadEepromBuffer16(handle, pointer, length, area);
}

// Fills the area for the MAC-address lookup: NVM reads of the shadow RAM in pieces that stay
// within 4 KB, under the tools queue and read ownership.
uint32_t PfaFillByNvmReads(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint16_t pointer, uint16_t length,
                           uint16_t* area) {
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(area);
    const uint32_t start = 2u * pointer;
    const uint32_t total = 2u * length;
    // No piece may cross a 4 KB boundary, so the first is cut to reach the next boundary and later
    // ones start on it. For pointer 0x7FE and 10 words, the bytes start at 0xFFC: the first piece
    // is 4 bytes, up to 0x1000, and the second is the remaining 16.
    for (uint32_t done = 0; done < total;) {
        const uint32_t to_boundary = kEepromPieceBytes - (start + done) % kEepromPieceBytes;
        const uint32_t piece = total - done < to_boundary ? total - done : to_boundary;
        // The last-command flag is set only on the piece that completes the total, so the firmware
        // sees the pieces as one sequence.
        const bool last = done + piece == total;
        if (halv_aq_read_nvm(&state->Hw, 0, start + done, static_cast<uint16_t>(piece), bytes + done, last, true,
                             nullptr) != HALV_SUCCESS) {
            status = KOP_FLASH_READ_FAILED;
            break;
        }
        done += piece;
    }
    frame.Leave();
    if (status != KOP_SUCCESS) return status;
    // The bytes arrive low byte first. Each word is rebuilt in place from its own two bytes, which
    // gives the right value whatever the byte order of the host and needs no second buffer.
    for (uint32_t i = 0; i < length; ++i) area[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return KOP_SUCCESS;
}

// Word offset of the old firmware's PCIe serial address, through the block word 7 points to.
uint32_t PfaOldSerialOffset(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, const uint16_t* image,
                            uint32_t image_words, uint32_t* offset) {
    uint16_t block = 0;
    uint32_t status = PfaReadWord(handle, kPfaOldMacPointerWord, &block, image, image_words);
    if (status != KOP_SUCCESS) return status;
    if (block == 0 || block == 0x7FFF || block > 0xFFFE) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PCI serial MAC address pointer is not set\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    uint16_t base = 0;
    uint16_t within = 0;
    status = PfaReadWord(handle, block + kPfaOldMacBaseWord, &base, image, image_words);
    if (status == KOP_SUCCESS) status = PfaReadWord(handle, block + kPfaOldMacOffsetWord, &within, image, image_words);
    if (status != KOP_SUCCESS) return status;
    const uint32_t at = uint32_t{base} + within;
    const uint32_t limit = image != nullptr ? image_words : EepromShadowWords(state);
    // All three address words must fit, not just the first. The limit is the image when one was
    // given, otherwise the shadow RAM.
    if (at + kPfaMacWords > limit) return KOP_EEPROM_IMAGE_BAD;
    *offset = at;
    return KOP_SUCCESS;
}

// The six bytes of an address from its three words, and back.
void PfaWordsToAddress(uint32_t kind, const uint16_t* words, uint8_t* address) {
    // Words 0x0201, 0x0403, 0x0605 become 01 02 03 04 05 06 for the ordinary kinds and 06 05 04 03
    // 02 01 for the PCIe serial kind. _KopHalvWriteMacAddressByIndex applies the same reversal
    // when writing, so the two must be changed together.
    for (uint32_t i = 0; i < kPfaMacWords; ++i) {
        if (kind == HALV_MAC_KIND_PCIE_SERIAL) {
            // Kept reversed: byte 5 first, so the words read back big-endian in reverse order.
            address[4 - 2 * i] = static_cast<uint8_t>(words[i] >> 8);
            address[5 - 2 * i] = static_cast<uint8_t>(words[i]);
        } else {
            address[2 * i] = static_cast<uint8_t>(words[i]);
            address[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
}

// Port number used as the index for the port kind. Without port information it falls back to 0,
// the first entry.
uint32_t PfaLogicalPort(const KopHalvFamilyState* state) {
    return state->Hw.port_info != nullptr ? state->Hw.port_info->lport : 0;
}

}  // namespace

// ---- shadow RAM ----

uint32_t _KopHalvGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    // Missing access is not an error here: the call succeeds with a size of 0. A caller that needs
    // real access has to check the size or test for access itself.
    if (!EepromHasAccess(handle)) {
        EepromLogNoAccess();
        *size = 0;
        return KOP_SUCCESS;
    }
    *size = EepromShadowWords(state);
    // The size is cached in the adapter handle as well, together with the kind. Any successful
    // call with access refreshes it, including those made by the word read and write below.
    handle->EepromInformation.Size = *size;
    handle->EepromInformation.Kind = kEepromKindShadowRam;
    return KOP_SUCCESS;
}

// Reads one word under the tools queue and read ownership, retrying while the firmware answers
// busy. The limit check comes first, so a bad offset never reaches the firmware or takes the
// queue.
uint32_t _KopHalvReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    _KopHalvGetShadowRamSize(handle, &size);
    if (!EepromHasAccess(handle) || word >= size) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Offset is beyond Shadow RAM limit.\n");
        return KOP_INVALID_PARAMETER;
    }
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    // Failure is assumed before the loop and replaced only by a successful trial, so running out
    // of trials and stopping early both report a failed read.
    status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    for (uint32_t trial = 0; trial < kEepromReadTrials; ++trial) {
        if (halv_read_sr_word_aq(&state->Hw, word, value) == HALV_SUCCESS) {
            status = KOP_SUCCESS;
            break;
        }
        // Only a busy answer is worth repeating. Any other firmware status ends the loop at once
        // instead of spending the remaining trials on it.
        if (EepromLastFwStatus(state) != HALV_AQ_RC_EBUSY) break;
        halv_msec_delay(kEepromBusyDelayMs);
        KopDebugPrint(kEepromLogEeprom, "Device is busy let's try another again (%d trials left)\n",
                      static_cast<int>(kEepromReadTrials - 1 - trial));
    }
    if (status != KOP_SUCCESS)
        KopDebugPrint(kEepromLogEeprom, "ERROR: Failed to read the Shadow RAM word 0x%x\n", word);
    frame.Leave();
    return status;
}

uint32_t _KopHalvReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                       uint16_t* buffer) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || count == 0 || buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    // The range is tested by its last word in 64 bits, so a large start or count cannot wrap past
    // the check. With a size of 0x8000, start 0x7FF0 and count 0x10 end at 0x7FFF and pass, while
    // count 0x11 is refused.
    if (first_word >= size || count > size || uint64_t{first_word} + count - 1 >= size) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    uint16_t words = static_cast<uint16_t>(count);
    const int32_t shared = halv_read_sr_buf_aq(&state->Hw, first_word, &words, buffer);
    frame.Leave();
    if (shared == HALV_SUCCESS) return KOP_SUCCESS;
    return shared == HALV_ERR_NOT_IMPL ? KOP_NOT_IMPLEMENTED : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

// Writes one word and waits until the firmware reports the update done. It changes the shadow RAM
// only: recalculating the checksum and committing to the flash are left to
// _KopHalvUpdateShadowRamSwChecksum, so several words can be written before one commit.
uint32_t _KopHalvWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    _KopHalvGetShadowRamSize(handle, &size);
    if (!EepromHasAccess(handle) || word >= size) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Incorect word offset \n");
        _KopHalvReleaseToolsAq(handle);
        return KOP_INVALID_PARAMETER;
    }
    KopDebugPrint(kEepromLogEeprom, "Working in the normal NVM programming mode\n");
    bool owned = false;
    status = EepromTakeOwnership(handle, state, true, &owned);
    if (status != KOP_SUCCESS) {
        _KopHalvReleaseToolsAq(handle);
        return status;
    }
    const int32_t shared = __halv_write_sr_word(&state->Hw, word, &value);
    if (shared == HALV_SUCCESS) {
        // The write command returning is not the end of the update. The wait is given the same
        // place in bytes, two bytes at twice the word number, and its result becomes the result of
        // the write.
        status = _KopHalvWaitForNvmUpdateCompletion(handle, 0, 2 * word, 2, false);
    } else if (EepromLastFwStatus(state) == HALV_AQ_RC_EPERM) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Failed to write the Shadow RAM RO word 0x%x\n", word);
        status = KOP_ATTEMPT_WRITE_RO_WORD_FAILED;
    } else {
        // Any other refusal is the command's failure as the module maps it.
        KopDebugPrint(kEepromLogFlash, "ERROR: Failed to write the Shadow RAM word 0x%x\n", word);
        status = _KopHalvMapSharedStatus(shared);
    }
    EepromGiveOwnership(handle, owned);
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Two steps under one frame: the firmware recalculates the checksum, then the shadow RAM is
// committed to the flash. The commit runs only if the recalculation succeeded.
uint32_t _KopHalvUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(true);
    if (status != KOP_SUCCESS) return status;
    const int32_t shared = halv_nvm_recalculate_checksum(&state->Hw);
    if (shared == HALV_SUCCESS) {
        status = _KopHalvDumpShadowRam(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "ERROR: Failed to commit SR content fo flash\n");
    } else if (shared == HALV_ERR_NVM_CHECKSUM) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Failed to update checksum\n");
        status = KOP_FIRMWARE_CHECKSUM_VALIDATION_FAILED;
    } else {
        KopDebugPrint(kEepromLogEeprom, "ERROR: AdminQ command failed\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    frame.Leave();
    return status;
}

uint32_t _KopHalvDumpShadowRam(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool owned = false;
    uint32_t status = EepromTakeOwnership(handle, state, true, &owned);
    if (status != KOP_SUCCESS) return status;
    // Zero flags select the plain commit. They also matter for the result: with no flags,
    // _KopHalvWriteActivate passes on an unsupported command as a failure instead of hiding it,
    // and that is what leads to the fallback below.
    status = _KopHalvWriteActivate(handle, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogEeprom, "AQ 0x707 failed, trying to read and write Shadow RAM word\n");
        // Rewriting one word as the last command makes the firmware commit the shadow RAM. The
        // word is written back with the value the shadow RAM holds, so that an uncommitted change
        // of it is committed rather than undone by the flash's older copy.
        uint32_t offset = 0;
        uint16_t value = 0;
        // The word to rewrite is the first data word of the MAC record. Its position is looked up
        // through the PFA because it is not a fixed offset; if the record is missing, the fallback
        // ends with that lookup's status.
        status = KopGetTlvOffset(handle, HALV_PFA_MAC_RECORD, nullptr, 0, &offset);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "ERROR 0x%X: Cannot get TLV offset\n", status);
        } else {
            status = KopReadEeprom16(handle, offset, &value);
        }
        if (status == KOP_SUCCESS) {
            // The update command takes bytes, so the word is split low byte first and its offset
            // doubled. Passing true marks this as the last command, which is what triggers the
            // commit.
            uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
            const int32_t shared =
                halv_aq_update_nvm(&state->Hw, 0, 2 * offset, sizeof(bytes), bytes, true, 0, nullptr);
            if (shared != HALV_SUCCESS) {
                KopDebugPrint(kEepromLogFlash, "%s:%d: ", __func__, __LINE__);
                EepromLogCommandFailure(handle, shared);
                status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
            }
        }
    }
    EepromGiveOwnership(handle, owned);
    return status;
}

// Sends write-activate with the flags from EepromActivateFlags and waits for its completion event.
// Zero flags mean a commit of the shadow RAM; other flags activate updated modules. An unsupported
// command counts as success for the second use but not for the first.
uint32_t _KopHalvWriteActivate(KOP_ADAPTER_HANDLE handle, uint32_t update_flags) {
    KopDebugPrint(kEepromLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Returns before anything is acquired, so neither the EMPR fields nor the firmware see a
    // skipped activation.
    if ((update_flags & HALV_UPDATE_FLAG_SKIP_ACTIVATION) != 0) {
        KopDebugPrint(kEepromLogFlash, "Activation intentionally skipped");
        return KOP_SUCCESS;
    }
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(true);
    if (status != KOP_SUCCESS) return status;
    // Cleared for each request because the flag conversion only ever sets it. Without this, a
    // value from an earlier preserve-all request would remain.
    state->EmprAllowed = 0;
    const uint16_t command = EepromActivateFlags(state, update_flags);
    const int32_t shared = halv_nvm_write_activate(&state->Hw, command, nullptr);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kEepromLogFlash, "%s:%d: ", __func__, __LINE__);
        EepromLogCommandFailure(handle, shared);
        const uint16_t code = EepromLastFwStatus(state);
        // An unknown opcode or an unimplemented function means that this firmware lacks the
        // command. That is separated from a real failure, because the code after the frame treats
        // the two differently.
        status = code == HALV_AQ_RC_EBADOPCODE || code == HALV_AQ_RC_ENOSYS ? KOP_NOT_IMPLEMENTED
                                                                            : KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Completion arrives as an event carrying the command's own opcode. The frame is still
        // held during the wait, so the queue and the flash are not given up while the activation
        // is running.
        status = _KopHalvWaitForEventCompletion(handle, kEepromOpcodeWriteActivate);
    }
    frame.Leave();
    if (status == KOP_SUCCESS) return KOP_SUCCESS;
    // With update flags set, firmware without the command is reported as success after a message.
    // With zero flags the status passes through, since _KopHalvDumpShadowRam needs it to start its
    // own way of committing.
    if (status == KOP_NOT_IMPLEMENTED && update_flags != 0) {
        KopDebugPrint(kEepromLogFlash, "Write and activate function not supported\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kEepromLogFlash, "ERROR: Activation failed\n");
    return status;
}

// Works out the checksum from the current contents and returns it without storing it. Read
// ownership is enough for that, unlike the update above.
uint32_t _KopHalvCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    const uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    const int32_t shared = halv_calc_sr_checksum(&state->Hw, checksum);
    frame.Leave();
    return shared == HALV_SUCCESS ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
}

uint32_t _KopHalvVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEepromLogEntryEeprom, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    EepromFrame frame{handle, state};
    const uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    const int32_t shared = halv_nvm_validate_checksum(&state->Hw);
    frame.Leave();
    if (shared == HALV_SUCCESS) return KOP_SUCCESS;
    // A checksum that does not match and a command that could not be carried out are different
    // results; only the first says anything about the contents.
    return shared == HALV_ERR_NVM_CHECKSUM ? KOP_FIRMWARE_CHECKSUM_VALIDATION_FAILED : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

uint32_t _KopHalvWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                     uint8_t skip_mac_preservation, uint16_t* old_image) {
    return KopWriteSharedEepromImage(handle, image, image_words, skip_mac_preservation, 0, old_image);
}

// Writes an image into the shadow RAM in pieces of 2048 words, then updates the checksum. Unless
// told to skip it, the image is first changed in place so that it carries the adapter's own MAC
// addresses. A refused piece is written again word by word.
uint32_t _KopHalvWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t skip_mac_preservation, uint8_t /*unused*/, uint16_t* old_image) {
    KopDebugPrint(kEepromLogEntry, "Entering %s.\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    auto* piece = static_cast<uint8_t*>(KopAllocateMemory(kEepromPieceBytes, __FILE__, __LINE__));
    if (piece == nullptr) return KOP_NOT_ENOUGH_SPACE;
    if (!EepromHasAccess(handle)) {
        EepromLogNoAccess();
        KopFreeMemory(piece, __FILE__, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    uint32_t status = KOP_SUCCESS;
    if (skip_mac_preservation == 0) {
        status = _KopHalvWriteMacAddressToImage(handle, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "ERROR: Can not update image to write");
            KopFreeMemory(piece, __FILE__, __LINE__);
            return status;
        }
    }
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    // The shorter of device and image decides, so words beyond either one are neither read nor
    // written.
    const uint32_t words = size < image_words ? size : image_words;
    status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopFreeMemory(piece, __FILE__, __LINE__);
        return status;
    }
    bool owned = false;
    // For 5000 words the pieces start at 0, 2048 and 4096, and the last one holds 904 words, or
    // 1808 bytes. Each is converted to low-byte-first form before it is sent.
    for (uint32_t first = 0; first < words; first += kEepromPieceWords) {
        const uint32_t count = words - first < kEepromPieceWords ? words - first : kEepromPieceWords;
        for (uint32_t i = 0; i < count; ++i) {
            piece[2 * i] = static_cast<uint8_t>(image[first + i]);
            piece[2 * i + 1] = static_cast<uint8_t>(image[first + i] >> 8);
        }
        // Ownership is taken inside the loop because the word-by-word path gives it up. After such
        // a piece the next one takes it again; otherwise it is kept from piece to piece.
        if (!owned && state->FlashOwnershipHeld == 0) {
            if (KopAcquireFlashOwnership(handle, 1) != KOP_SUCCESS) {
                KopDebugPrint(kEepromLogFlash, "ERROR: Failed to acquire flash ownership\n");
                break;
            }
            owned = true;
        }
        const int32_t shared =
            halv_aq_update_nvm(&state->Hw, 0, 2 * first, static_cast<uint16_t>(2 * count), piece, false, 0, nullptr);
        if (shared == HALV_SUCCESS) {
            if (_KopHalvWaitForNvmUpdateCompletion(handle, 0, 2 * first, kEepromPieceBytes, false) != KOP_SUCCESS) {
                break;
            }
            continue;
        }
        // The firmware refused the piece: write it word by word, leaving out the words the old
        // image already holds.
        EepromGiveOwnership(handle, owned);
        // Each call of _KopHalvWriteShadowRam16 takes and returns ownership itself, so this method
        // lets go first and records that it no longer holds it. The flag also keeps the final
        // release from giving back something it does not own.
        owned = false;
        bool stop = false;
        for (uint32_t i = 0; i < count && !stop; ++i) {
            const uint32_t word = first + i;
            // The old image is indexed with the same word numbers as the new one, so when given it
            // must be at least as long as the part being written. Without it, every word of the
            // piece is written.
            if (old_image != nullptr && old_image[word] == image[word]) continue;
            const uint32_t written = _KopHalvWriteShadowRam16(handle, word, image[word]);
            // Read-only words are expected in a full image and are passed over. Any other failure
            // ends this loop, and the test after it ends the whole write.
            stop = written != KOP_SUCCESS && written != KOP_ATTEMPT_WRITE_RO_WORD_FAILED;
        }
        if (stop) break;
    }
    status = KopUpdateEepromChecksum(handle);
    KopFreeMemory(piece, __FILE__, __LINE__);
    EepromGiveOwnership(handle, owned);
    _KopHalvReleaseToolsAq(handle);
    return status;
}

uint32_t _KopHalvSaveFactorySettings(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Failed to acquire flash ownership\n");
        _KopHalvReleaseToolsAq(handle);
        return status;
    }
    const int32_t shared = halv_nvm_save_factory_settings(&state->Hw);
    KopDebugPrint(kEepromLogFlash, "Releasing FLASH ownership\n");
    KopReleaseFlashOwnership(handle);
    _KopHalvReleaseToolsAq(handle);
    return shared == HALV_SUCCESS ? KOP_SUCCESS : KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- identification reads ----

uint32_t _KopHalvReadShadowRamWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const uint16_t* image,
                                   uint32_t image_words) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (image != nullptr) {
        if (word >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        *value = image[word];
        return KOP_SUCCESS;
    }
    if (EepromIsSpiMode(handle)) return EepromReadBankWord(handle, word, value);
    return KopReadEeprom16(handle, word, value);
}

uint32_t _KopHalvReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t low = 0;
    uint16_t high = 0;
    uint32_t status = KOP_SUCCESS;
    // In recovery mode the two words are read directly from the valid bank in the flash, with byte
    // offsets, instead of through the EEPROM read used in normal operation.
    if (_KopHalvIsInRecoveryMode(handle)) {
        uint32_t bank = 0;
        status = _KopHalvGetShadowRamValidBankOffset(handle, &bank);
        if (status == KOP_SUCCESS) status = _KopHalvReadFlash16(handle, bank + kEepromEtrackLowFlash, &low);
        if (status == KOP_SUCCESS) status = _KopHalvReadFlash16(handle, bank + kEepromEtrackHighFlash, &high);
        if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "ERROR: Read of ETrack from FLASH failed.\n");
    } else {
        status = KopReadEeprom16(handle, HALV_SR_NVM_EETRACK_LO, &low);
        if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, HALV_SR_NVM_EETRACK_HI, &high);
        if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "ERROR: Read of ETrack from EEPROM failed.\n");
    }
    // The result is written only when both halves were read, so a failure leaves the caller's
    // variable alone. A high word of 0x8000 and a low word of 0x1234 give 0x80001234.
    if (status == KOP_SUCCESS) *etrack_id = uint32_t{high} << 16 | low;
    return status;
}

uint32_t _KopHalvWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    uint32_t status = KopWriteEeprom16(handle, HALV_SR_NVM_EETRACK_LO, static_cast<uint16_t>(etrack_id));
    // Each step depends on the one before. If the high half fails, the low half has already been
    // written, and the checksum is not updated.
    if (status == KOP_SUCCESS) {
        status = KopWriteEeprom16(handle, HALV_SR_NVM_EETRACK_HI, static_cast<uint16_t>(etrack_id >> 16));
    }
    if (status == KOP_SUCCESS) status = KopUpdateEepromChecksum(handle);
    return status;
}

uint32_t _KopHalvGetEepromVersionEx(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, char* text) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t version = 0;
    uint16_t map = 0;
    uint32_t status = KOP_SUCCESS;
    if (image != nullptr) {
        // Both words must lie inside the image, and both are tested before either is read.
        if (image_words <= HALV_SR_NVM_DEV_STARTER_VER || image_words <= HALV_SR_NVM_MAP_VERSION) {
            return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        }
        version = image[HALV_SR_NVM_DEV_STARTER_VER];
        map = image[HALV_SR_NVM_MAP_VERSION];
    } else if (_KopHalvIsInRecoveryMode(handle)) {
        uint32_t bank = 0;
        status = _KopHalvGetShadowRamValidBankOffset(handle, &bank);
        if (status == KOP_SUCCESS) status = _KopHalvReadFlash16(handle, bank + kEepromVersionFlash, &version);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "ERROR: Read of NVM version from FLASH failed.\n");
            return status;
        }
        status = _KopHalvReadFlash16(handle, bank + kEepromMapVersionFlash, &map);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "ERROR: Read of NVM Map version from FLASH failed.\n");
            return status;
        }
    } else {
        status = _KopHalvReadShadowRamWord(handle, HALV_SR_NVM_DEV_STARTER_VER, &version, nullptr, 0);
        if (status == KOP_SUCCESS)
            status = _KopHalvReadShadowRamWord(handle, HALV_SR_NVM_MAP_VERSION, &map, nullptr, 0);
        if (status != KOP_SUCCESS) return status;
    }
    // The top four bits form the major number and the low eight bits the minor one; bits 8 to 11
    // are not shown. A version word of 0x4030 and a map word of 0x2017 give "4.30 MAP2.17".
    std::snprintf(text, kEepromTextSize + 1, "%.1X.%02X MAP%.1X.%02X", version >> 12, version & 0xFF, map >> 12,
                  map & 0xFF);
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The tools queue is held over the whole call, so the version word and the map word are read
    // under one hold of it.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopHalvGetEepromVersionEx(handle, nullptr, 0, text);
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Formats the version of the netlist module, taken from a combined image or read whole from the
// flash. The version block has no fixed place: a word near the start of the module says where it
// begins, so the size is checked once for that word and again for the block.
uint32_t _KopHalvGetNetlistVersion(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_size, char* text) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    if (state->OldFirmware != 0) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    uint8_t* module = nullptr;
    uint32_t module_size = 0;
    // Set only when this method allocated the module buffer. A module found in the caller's image
    // is reached through the other pointer and is not freed here.
    uint8_t* owned = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (image != nullptr) {
        status = _KopHalvGetModuleFromComboImage(handle, HALV_FLASH_MODULE_NETLIST, image, image_size, &module,
                                                 &module_size);
    } else {
        status = _KopHalvGetFlashModuleSize(handle, HALV_FLASH_MODULE_NETLIST, &module_size);
        if (status == KOP_SUCCESS) {
            // A zero size still asks for one byte, so a null result can only mean that memory ran
            // out. The size check further down then rejects the empty module.
            owned = static_cast<uint8_t*>(KopAllocateMemory(module_size == 0 ? 1 : module_size, __FILE__, __LINE__));
            if (owned == nullptr) return KOP_NOT_ENOUGH_SPACE;
            status = _KopHalvReadFlashModule(handle, HALV_FLASH_MODULE_NETLIST, 0, owned, module_size);
            module = owned;
        }
    }
    if (status == KOP_SUCCESS) {
        // These readers build values from single bytes, low byte first. They need no alignment and
        // do not depend on the host's byte order: bytes 34 12 read as 0x1234. They check no
        // bounds, so the tests below must come before the fields are read.
        const auto byte_at = [&](uint64_t at) { return uint32_t{module[at]}; };
        const auto u16_at = [&](uint64_t at) { return byte_at(at) | byte_at(at + 1) << 8; };
        const auto u32_at = [&](uint64_t at) { return u16_at(at) | u16_at(at + 2) << 16; };
        uint64_t block = 0;
        // The offset word takes bytes 6 and 7, so at least 8 bytes are needed before it may be
        // read. An offset value of 5 puts the block at 2 * (2 * 5 + 6) = byte 32.
        if (module_size >= 2 * (kEepromNetlistOffsetWord + 1)) {
            block = 2 * (2 * uint64_t{u16_at(2 * kEepromNetlistOffsetWord) & kEepromNetlistOffsetMask} +
                         kEepromNetlistHeaderWords);
        }
        // The furthest field read is the 16-bit one at block + 94, so block + 96 bytes must exist.
        // For a block at byte 32 the module needs at least 128 bytes; a shorter one gives an error
        // and leaves the text untouched.
        if (module_size < 2 * (kEepromNetlistOffsetWord + 1) || block + kEepromNetlistLastByte + 2 > module_size) {
            status = KOP_FLASH_INDEX_BAD_OUT_RANGE;
        } else {
            std::snprintf(text, kEepromTextSize + 1, "%X.%X.%X-%X.%X.%X.%X", u32_at(block + 4), u32_at(block + 8),
                          u16_at(block + 14), u16_at(block + 12), u32_at(block + 16), u16_at(block + 94),
                          u32_at(block + 48));
        }
    }
    KopFreeMemory(owned, __FILE__, __LINE__);
    return status;
}

uint32_t _KopHalvReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    // The length is passed in as the size of the caller's buffer and is not changed, so it does
    // not tell the caller how long the string turned out to be.
    if (halv_read_pba_string(&state->Hw, reinterpret_cast<uint8_t*>(text), *length) != HALV_SUCCESS) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Failed to read Part Number string.\n");
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

bool _KopHalvIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t word) {
    for (uint32_t pointer : kEepromPointerWords)
        if (pointer == word) return true;
    return false;
}

// ---- preserved-fields area ----

uint32_t _KopHalvGetPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t* length,
                        uint16_t* buffer) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    uint16_t size = 0;
    uint32_t status = PfaLocate(handle, image, image_words, PfaMessages::Area, &pointer, &size);
    if (status != KOP_SUCCESS) return status;
    *length = size;
    // With no buffer the call returns just the length, so a caller can ask for the size first,
    // allocate that many words and call again. The first word copied is the area's own length
    // word, the form that the buffer searches below expect.
    if (buffer == nullptr) return KOP_SUCCESS;
    for (uint32_t i = 0; i < size && status == KOP_SUCCESS; ++i) {
        status = PfaReadWord(handle, pointer + i, &buffer[i], image, image_words);
    }
    return status;
}

uint32_t _KopHalvGetTlvsFromPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t* count,
                                uint32_t* types) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    uint16_t length = 0;
    uint32_t status = PfaLocate(handle, image, image_words, PfaMessages::List, &pointer, &length);
    if (status != KOP_SUCCESS) return status;
    auto* area = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * length, __FILE__, __LINE__));
    if (area == nullptr) return KOP_NOT_ENOUGH_SPACE;
    for (uint32_t i = 0; i < length && status == KOP_SUCCESS; ++i) {
        status = PfaReadWord(handle, pointer + i, &area[i], image, image_words);
    }
    if (status == KOP_SUCCESS) {
        uint32_t found = 0;
        // Starts after the length word and steps from type word to type word. For the words {8,
        // 0x10, 2, a, b, 0x20, 1, c} the positions are 1 and 5, the next step reaches 8, and the
        // count is 2.
        for (uint32_t at = 1; at < length;) {
            // No capacity is passed in, so the array must have room for every record. Calling
            // first with a null array gives the count needed.
            if (types != nullptr) types[found] = area[at];
            ++found;
            if (at + 1 >= length) break;
            at += uint32_t{area[at + 1]} + 2;
        }
        *count = found;
    }
    KopFreeMemory(area, __FILE__, __LINE__);
    return status;
}

uint32_t _KopHalvFindPfaSubmoduleOffsetInBuffer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t type, uint16_t* buffer,
                                                uint16_t buffer_words, uint16_t* offset) {
    KopDebugPrint(kEepromLogEntry, "Entering %s SubmoduleId %X.\n", "_KopHalvFindPfaSubmoduleOffsetInBuffer", type);
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = 0;
    if (buffer == nullptr || buffer_words == 0) return KOP_INVALID_PARAMETER;
    uint32_t data = 0;
    uint16_t length = 0;
    const uint32_t status = PfaWalk(type, buffer, buffer_words, &data, &length);
    // The cast loses nothing: the walk accepts a record only if its data ends within the buffer,
    // and the buffer's length is itself a 16-bit number.
    if (status == KOP_SUCCESS) *offset = static_cast<uint16_t>(data);
    return status;
}

uint32_t _KopHalvFindPfaSubmoduleInBuffer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t type, uint16_t* buffer,
                                          uint16_t buffer_words, uint16_t** value, uint16_t* length) {
    KopDebugPrint(kEepromLogEntry, "Entering %s.\n", __func__);
    if (type == 0xFFFF) {
        KopDebugPrint(kEepromLogEeprom, "Invalid argument\n");
        return KOP_INVALID_PARAMETER;
    }
    if (buffer == nullptr || buffer_words == 0) {
        KopDebugPrint(kEepromLogEeprom, "PFA buffer not provided\n");
        return KOP_INVALID_PARAMETER;
    }
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kEepromLogEntry, "Entering %s SubmoduleId %X.\n", "_KopHalvFindPfaSubmoduleOffsetInBuffer", type);
    uint32_t data = 0;
    uint16_t size = 0;
    const uint32_t status = PfaWalk(type, buffer, buffer_words, &data, &size);
    if (status != KOP_SUCCESS) return status;
    // Points into the caller's buffer, with no copy made. It stays usable only as long as that
    // buffer does, and writing through it changes the area.
    if (value != nullptr) *value = buffer + data;
    *length = size;
    return KOP_SUCCESS;
}

// Finds a record by copying the whole area into memory and searching there. The result is the word
// offset of the record's data in the device or image, not in the copy: an area at 0x2000 with the
// data at 7 gives 0x2007. The record's length word is one word before that, its type word two.
uint32_t _KopHalvGetTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                              uint32_t* offset) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    uint16_t pointer = 0;
    uint16_t length = 0;
    uint16_t* area = nullptr;
    status = PfaLocate(handle, image, image_words, PfaMessages::Device, &pointer, &length);
    if (status == KOP_SUCCESS) {
        area = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * length, __FILE__, __LINE__));
        if (area == nullptr) status = KOP_NOT_ENOUGH_SPACE;
    }
    // Each step runs only if the one before succeeded, and all paths meet at the end, where the
    // area is freed before the frame is left.
    if (status == KOP_SUCCESS) status = PfaFill(handle, image, image_words, pointer, length, area);
    if (status == KOP_SUCCESS) {
        uint16_t data = 0;
        status = KopFindPfaSubmoduleOffsetInBuffer(handle, type, area, length, &data);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "There is no such section in PFA. \n");
        } else {
            *offset = uint32_t{pointer} + data;
        }
    }
    KopFreeMemory(area, __FILE__, __LINE__);
    frame.Leave();
    KopDebugPrint(kEepromLogFlash, "Releasing Tools Q\n");
    return status;
}

uint32_t _KopHalvGetTlvSize(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                            uint16_t* size) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t offset = 0;
    const uint32_t status = _KopHalvGetTlvOffset(handle, type, image, image_words, &offset);
    if (status != KOP_SUCCESS) return status;
    // The length word stands just before the data. The data begins at least three words after the
    // area pointer, so subtracting one cannot go below the area.
    return PfaReadWord(handle, offset - 1, size, image, image_words);
}

// Same search as _KopHalvGetTlvOffset, but in the factory-settings copy. That copy is found
// through its own pointer and size words, and its size is in sectors. No image can be given: the
// copy is read from the device.
uint32_t _KopHalvGetFactoryTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* offset) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogFlash, "ERROR: Could not acquire Tools Q\n");
        return status;
    }
    uint16_t pointer = 0;
    uint16_t size = 0;
    uint16_t* area = nullptr;
    status = KopReadEeprom16(handle, HALV_SR_FACTORY_SETTINGS_PTR, &pointer);
    if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "Can't read PFA offset for factory settings.\n");
    if (status == KOP_SUCCESS && !PfaPointerSet(pointer)) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA pointer is not set\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    if (status == KOP_SUCCESS) {
        status = KopReadEeprom16(handle, HALV_SR_FACTORY_SETTINGS_SIZE, &size);
        if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "Can't read PFA size for factory settings.\n");
        size &= kPfaFactorySizeMask;
    }
    // After the mask, zero and all twelve bits set both mean that the size was never filled in.
    if (status == KOP_SUCCESS && (size == 0 || size == kPfaFactorySizeMask)) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: PFA size is not set\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    // A pointer of 0x8010 means sector 0x10, which is multiplied by the words per sector; a
    // pointer without the top bit is already a word offset. Both values are worked out even after
    // a failure, but are used only while the status is still success.
    const uint32_t start =
        (pointer & kPfaFactoryInSectors) != 0 ? (pointer & 0x7FFFu) * HALV_SR_SECTOR_SIZE_IN_WORDS : pointer;
    const uint32_t words = uint32_t{size} * HALV_SR_SECTOR_SIZE_IN_WORDS;
    // The copy is read from the shadow RAM: an area that would run past it is damaged, and is
    // refused before anything of its size is allocated.
    if (status == KOP_SUCCESS && uint64_t{start} + words > EepromShadowWords(state)) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Factory settings run past the Shadow RAM\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    if (status == KOP_SUCCESS) {
        area = static_cast<uint16_t*>(KopAllocateMemory(uint32_t{size} * HALV_FLASH_SECTOR_SIZE, __FILE__, __LINE__));
        if (area == nullptr) status = KOP_NOT_ENOUGH_SPACE;
    }
    if (status == KOP_SUCCESS) status = KopReadEepromBuffer16(handle, start, words, area);
    if (status == KOP_SUCCESS) {
        uint16_t data = 0;
        status = KopFindPfaSubmoduleOffsetInBuffer(handle, type, area, static_cast<uint16_t>(words), &data);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "ERROR: In factory settings there is no TLV with id: 0x%X.\n", type);
        } else {
            *offset = start + data;
        }
    }
    KopFreeMemory(area, __FILE__, __LINE__);
    frame.Leave();
    return status;
}

// ---- MAC addresses ----

uint32_t _KopHalvGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t index, uint32_t* offset,
                                     uint32_t* end_offset, const uint16_t* image, uint32_t image_words) {
    KopDebugPrint(kEepromLogEntry, "Entering %s Type %X Index %X.\n", __func__, kind, index);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    if (kind >= kPfaMacKindCount || kind == HALV_MAC_KIND_ALT_RAM) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Invalid MAC address type\n");
        return KOP_INVALID_PARAMETER;
    }
    const PfaMacKind& entry = kPfaMacKinds[kind];
    if (index >= entry.Indexes) {
        KopDebugPrint(kEepromLogEeprom, "ERROR: Invalid MAC address index\n");
        return KOP_INVALID_PARAMETER;
    }
    if (entry.OldFirmwareOnly && state->OldFirmware == 0) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    uint32_t status = KOP_SUCCESS;
    if (kind == HALV_MAC_KIND_PCIE_SERIAL && state->OldFirmware != 0) {
        status = PfaOldSerialOffset(handle, state, image, image_words, offset);
        // The end offset is that of the last word of the address, not one past it: an address at
        // 0x1020 ends at 0x1022.
        if (status == KOP_SUCCESS && end_offset != nullptr) *end_offset = *offset + 2;
        return status;
    }
    uint16_t pointer = 0;
    uint16_t length = 0;
    status = PfaLocate(handle, image, image_words, PfaMessages::Device, &pointer, &length);
    if (status != KOP_SUCCESS) return status;
    auto* area = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * length, __FILE__, __LINE__));
    if (area == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // Images and SPI mode share PfaFill with the record lookup. In normal mode the area is read by
    // NVM commands in pieces that stay inside 4 KB.
    if (image != nullptr || EepromIsSpiMode(handle)) {
        status = PfaFill(handle, image, image_words, pointer, length, area);
    } else {
        status = PfaFillByNvmReads(handle, state, pointer, length, area);
    }
    uint32_t data = 0;
    uint16_t size = 0;
    if (status == KOP_SUCCESS) {
        status = PfaWalk(entry.Record, area, length, &data, &size);
        if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "PFA has no submodule 0x%X.\n", entry.Record);
    }
    // The record must be long enough for the whole entry, stride included. Index 2 with a stride
    // of 4 needs 12 words of data and then starts at word 8. The table's index range alone does
    // not guarantee that the record on this device is that long.
    if (status == KOP_SUCCESS && uint32_t{size} < (index + 1) * entry.Stride) {
        KopDebugPrint(kEepromLogEeprom, "%s Offset not inside submodule.\n", __func__);
        status = KOP_EEPROM_IMAGE_BAD;
    }
    if (status == KOP_SUCCESS) {
        *offset = uint32_t{pointer} + data + entry.Stride * index;
        if (end_offset != nullptr) *end_offset = *offset + 2;
    }
    KopFreeMemory(area, __FILE__, __LINE__);
    return status;
}

uint32_t _KopHalvReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address, uint32_t index) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(false);
    if (status != KOP_SUCCESS) return status;
    // Alternate RAM is not part of the PFA, so it has its own reader, which runs under the same
    // frame. The index is not used for this kind.
    if (kind == HALV_MAC_KIND_ALT_RAM) {
        status = _KopHalvReadAltRamMacAddress(handle, address);
    } else {
        uint32_t offset = 0;
        status = _KopHalvGetMacAddressOffset(handle, kind, index, &offset, nullptr, nullptr, 0);
        uint16_t words[kPfaMacWords] = {};
        for (uint32_t i = 0; i < kPfaMacWords && status == KOP_SUCCESS; ++i) {
            status = _KopHalvReadShadowRamWord(handle, offset + i, &words[i], nullptr, 0);
            if (status != KOP_SUCCESS) KopDebugPrint(kEepromLogEeprom, "Failed to read Shadow RAM\n");
        }
        // The words are collected first and converted only when all three were read, so a failed
        // read leaves the caller's address unchanged.
        if (status == KOP_SUCCESS) PfaWordsToAddress(kind, words, address);
    }
    frame.Leave();
    return status;
}

// Writes the six bytes at the place the offset lookup finds, then waits for the update. The
// alternate-RAM kind is refused by that lookup. The checksum is not recalculated here and the
// command is not marked as the last one, so a commit is a separate step.
uint32_t _KopHalvWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address, uint32_t index) {
    KopDebugPrint(kEepromLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    EepromFrame frame{handle, state};
    uint32_t status = frame.Enter(true);
    if (status != KOP_SUCCESS) return status;
    uint32_t offset = 0;
    status = _KopHalvGetMacAddressOffset(handle, kind, index, &offset, nullptr, nullptr, 0);
    if (status == KOP_SUCCESS) {
        uint8_t bytes[2 * kPfaMacWords];
        for (uint32_t i = 0; i < sizeof(bytes); ++i) {
            // The serial address is stored last byte first, so bytes 01 to 06 are sent as 06 to
            // 01. This is the counterpart of the reversal in PfaWordsToAddress.
            bytes[i] = kind == HALV_MAC_KIND_PCIE_SERIAL ? address[sizeof(bytes) - 1 - i] : address[i];
        }
        if (halv_aq_update_nvm(&state->Hw, 0, 2 * offset, sizeof(bytes), bytes, false, 0, nullptr) != HALV_SUCCESS) {
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            status = _KopHalvWaitForNvmUpdateCompletion(handle, 0, 2 * offset, sizeof(bytes), false);
        }
    }
    frame.Leave();
    return status;
}

uint32_t _KopHalvReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t index = 0;
    // These kinds have one entry per PF, so the adapter's own PF number picks the entry. The port
    // kind uses the logical port, and the rest use entry 0.
    if (kind == HALV_MAC_KIND_LAN || kind == HALV_MAC_KIND_OLD_LAN || kind == HALV_MAC_KIND_PF) {
        index = state->Hw.pf_id;
    } else if (kind == HALV_MAC_KIND_PORT) {
        index = PfaLogicalPort(state);
    }
    return _KopHalvReadMacAddressByIndex(handle, kind, address, index);
}

uint32_t _KopHalvWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t index = 0;
    if (kind == HALV_MAC_KIND_LAN || kind == HALV_MAC_KIND_OLD_LAN) {
        index = state->Hw.pf_id;
    } else if (kind == HALV_MAC_KIND_PORT) {
        index = PfaLogicalPort(state);
    }
    return KopWriteMacAddressByIndex(handle, kind, address, index);
}

uint32_t _KopHalvWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t index,
                                               uint16_t* image, uint32_t image_words) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t located = index;
    if (kind == HALV_MAC_KIND_PORT) {
        if (index > 7) return KOP_SUCCESS;
        located = index - 1;
    }
    uint8_t address[2 * kPfaMacWords] = {};
    // The address comes from the adapter, while the offset below is looked up in the image. The
    // two are kept apart because the new image may have its preserved area, or the record within
    // it, at a different place.
    uint32_t status = KopReadMacAddressByIndex(handle, kind, address, index);
    if (status != KOP_SUCCESS) return status;
    uint32_t offset = 0;
    status = _KopHalvGetMacAddressOffset(handle, kind, located, &offset, nullptr, image, image_words);
    if (status != KOP_SUCCESS) return status;
    if (offset == 0 || offset == 0x7FFF || offset == 0xFFFF) return KOP_SUCCESS;
    // A last check before the write: all three words must fit in the image, whichever path the
    // offset came from.
    if (offset + kPfaMacWords > image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    // The words go to the image as the read returned the address.
    for (uint32_t i = 0; i < kPfaMacWords; ++i) {
        image[offset + i] = static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8);
    }
    return KOP_SUCCESS;
}

// Copies the adapter's addresses into an image before it is written. The groups differ in how
// strict they are: a failure for the serial address or an HLP address stops the call with an
// error, while failures for PF and management addresses are only logged.
uint32_t _KopHalvWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(kEepromLogEntry, "Entering %s.\n", __func__);
    uint32_t status = _KopHalvWriteMacAddressToImageByIndex(handle, HALV_MAC_KIND_PCIE_SERIAL, 0, image, image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEepromLogEeprom, "Error: Failed to preserve PCIe Serial MAC Address.\n");
        return status;
    }
    // A PF entry that cannot be preserved is logged and the loop goes on, so the other entries
    // still get their turn.
    for (uint32_t index = 0; index < kPfaPfMacIndexes; ++index) {
        if (_KopHalvWriteMacAddressToImageByIndex(handle, HALV_MAC_KIND_PF, index, image, image_words) != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "Error: Failed to preserve Port/PF/LAN MAC Address.\n");
        }
    }
    for (uint32_t index = 0; index < kPfaManagementMacIndexes; ++index) {
        if (_KopHalvWriteMacAddressToImageByIndex(handle, HALV_MAC_KIND_MANAGEMENT, index, image, image_words) !=
            KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "Error: Failed to preserve MNG MAC Address.\n");
            // The first management failure ends this group, but the call goes on to the HLP
            // addresses and can still succeed.
            break;
        }
    }
    // Strict again: the first HLP failure is returned to the caller, and
    // _KopHalvWriteSharedShadowRamImage then stops before any of the image is written.
    for (uint32_t index = 0; index < kPfaHlpMacIndexes; ++index) {
        status = _KopHalvWriteMacAddressToImageByIndex(handle, HALV_MAC_KIND_HLP, index, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEepromLogEeprom, "Error: Failed to preserve HLP MAC Address.\n");
            return status;
        }
    }
    return KOP_SUCCESS;
}
