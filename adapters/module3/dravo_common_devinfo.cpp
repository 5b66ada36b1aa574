// Device information kept in EEPROM words: part number, SAN MAC address, WWN prefixes, FCoE boot status
// and the version words; the thermal sensors the thermal block describes.
#include "dravo_common_devinfo.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_osdep.h"
#include "dravo_tovik.h"

namespace {

// With DRAVO_PBANUM1_PTR at 0x16 this is 0x17, so an image of 23 words is the smallest that
// PbaWords and dravo_write_pba_record accept.
constexpr uint32_t kImageWordsNeeded = DRAVO_PBANUM1_PTR + 1;  // an image must hold both part-number words
// Offsets built from a 16-bit pointer are summed in 32 bits and compared with this, so 0xFFFF + 1
// shows up as 0x10000 instead of wrapping to word 0.
constexpr uint32_t kLastWord = 0xFFFF;
// Offsets of the two option ROM version words, counted from the word the option ROM pointer names.
constexpr uint16_t kOptionRomA = 0x84, kOptionRomB = 0x83;
constexpr uint16_t kOemBlockMark = 3;

// Both 0 and 0xFFFF stand for "no block". VersionWord also returns 0xFFFF for a failed read, so
// its callers cover an unreadable pointer with this same test.
bool BlockAbsent(uint16_t pointer) { return pointer == 0 || pointer == 0xFFFF; }

// Thermal sensors answer only on nerit's first LAN function.
bool ThermalFunction(dravo_hw* hw) {
    // The type is tested first, so the status register is read only on nerit.
    return hw->mac.type == dravo_mac_nerit && (dravo_rd32(hw, DRAVO_STATUS) & DRAVO_STATUS_LAN_ID_1) == 0;
}

// Only the low four bits count, so callers can pass a shifted word without masking it: 0x1234 >> 8
// is 0x12 and gives '2'. Digits above 9 come out in upper case.
char HexDigit(uint32_t value) {
    value &= 0xF;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// A word for the version record: 0xFFFF when it cannot be read.
uint16_t VersionWord(dravo_hw* hw, uint32_t offset) {
    uint16_t value = 0;
    // The range is checked before the read. A failure and a stored 0xFFFF look the same to the
    // caller, which suits the version record because it has no error status of its own.
    if (offset > kLastWord || dravo_read_eeprom(hw, offset, &value) != DRAVO_SUCCESS) return 0xFFFF;
    return value;
}

// The two part-number words from an image (which must hold them) or from the EEPROM.
int32_t PbaWords(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_words, uint16_t words[2]) {
    // A null buffer selects the EEPROM, and buffer_words is then ignored.
    if (buffer == nullptr) return dravo_read_eeprom_buffer(hw, DRAVO_PBANUM0_PTR, 2, words);
    if (buffer_words < kImageWordsNeeded) return DRAVO_ERR_PARAM;
    words[0] = buffer[DRAVO_PBANUM0_PTR];
    words[1] = buffer[DRAVO_PBANUM1_PTR];
    return DRAVO_SUCCESS;
}

// Gives the first word of this port's SAN MAC address. A failed pointer read returns its own
// status, while an absent block returns DRAVO_ERR_NO_SAN_ADDR_PTR.
int32_t ReadSanPointer(dravo_hw* hw, uint16_t* pointer) {
    const int32_t status = dravo_get_san_mac_addr_offset(hw, pointer);
    if (status != DRAVO_SUCCESS) return status;
    if (BlockAbsent(*pointer)) return DRAVO_ERR_NO_SAN_ADDR_PTR;
    // The hook is optional. It has to run before bus.func is tested, so that a function number it
    // may set is the one used below.
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    // An address takes three words, so function 0 uses words 0 to 2 of the block and any other
    // function uses words 3 to 5.
    if (hw->bus.func != 0) *pointer = static_cast<uint16_t>(*pointer + DRAVO_SAN_MAC_ADDR_PORT1_OFFSET);
    return DRAVO_SUCCESS;
}

// One word for the logged readers: a failure is logged with the word's offset.
int32_t LoggedWord(dravo_hw* hw, const char* function, uint32_t offset, uint16_t* value) {
    // An offset past the last word is turned into DRAVO_ERR_EEPROM without a read, and is then
    // logged like a failed read.
    const int32_t status = offset > kLastWord ? DRAVO_ERR_EEPROM : dravo_read_eeprom(hw, offset, value);
    if (status != DRAVO_SUCCESS) dravo_debug(function, "eeprom read at offset %d failed\n", static_cast<int>(offset));
    return status;
}

}  // namespace

// Word 0 decides the encoding: the guard value means word 1 points to a string block, anything
// else means the two words are the number itself in hexadecimal digits. The size is checked before
// the first byte is stored. A read error partway through a string block leaves only the pairs read
// so far and no closing zero, so the buffer is to be used only on success.
int32_t dravo_read_pba_string_generic(dravo_hw* hw, uint8_t* buffer, uint32_t size) {
    DRAVO_DEBUGFUNC();
    if (buffer == nullptr) {
        dravo_debug(__func__, "PBA string buffer was null\n");
        return DRAVO_ERR_INVALID_ARGUMENT;
    }
    uint16_t data = 0, pointer = 0;
    int32_t status = dravo_read_eeprom(hw, DRAVO_PBANUM0_PTR, &data);
    if (status == DRAVO_SUCCESS) status = dravo_read_eeprom(hw, DRAVO_PBANUM1_PTR, &pointer);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "NVM Read Error\n");
        return status;
    }

    // Words 0x1234 and 0x5678 become "123456-078", which is ten characters and the zero byte,
    // hence DRAVO_PBANUM_LENGTH of 11.
    if (data != DRAVO_PBANUM_PTR_GUARD) {
        dravo_debug(__func__, "NVM PBA number is not stored as string\n");
        if (size < DRAVO_PBANUM_LENGTH) {
            dravo_debug(__func__, "PBA string buffer too small\n");
            return DRAVO_ERR_NO_SPACE;
        }
        // "WWWWPP-0pp": word 0's four digits, word 1's high byte, "-0", word 1's low byte.
        const char text[DRAVO_PBANUM_LENGTH] = {HexDigit(data >> 12),   HexDigit(data >> 8),   HexDigit(data >> 4),
                                                HexDigit(data),         HexDigit(pointer >> 12), HexDigit(pointer >> 8),
                                                '-',                    '0',                   HexDigit(pointer >> 4),
                                                HexDigit(pointer),      '\0'};
        std::memcpy(buffer, text, sizeof text);
        return DRAVO_SUCCESS;
    }

    uint16_t length = 0;
    status = dravo_read_eeprom(hw, pointer, &length);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "NVM Read Error\n");
        return status;
    }
    // Zero must be refused before the size check, because 2 * length - 1 would wrap to a huge
    // unsigned value.
    if (length == 0 || length == 0xFFFF) {
        dravo_debug(__func__, "NVM PBA number section invalid length\n");
        return DRAVO_ERR_PBA_SECTION;
    }
    // The length counts its own word, so the text is 2 * (length - 1) bytes plus a zero byte. A
    // length of 6 means five text words, ten characters and 11 bytes in all.
    if (size < 2u * length - 1) {
        dravo_debug(__func__, "PBA string buffer too small\n");
        return DRAVO_ERR_NO_SPACE;
    }
    // Writing the condition as i + 1 < length skips the length word: length 6 reads five words,
    // and length 1 reads none and yields an empty string.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        // A block that runs past the last EEPROM word cannot be read (the offset would wrap to word 0).
        const uint32_t offset = static_cast<uint32_t>(pointer) + 1 + i;
        uint16_t word = 0;
        status = offset > kLastWord ? DRAVO_ERR_EEPROM : dravo_read_eeprom(hw, offset, &word);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "NVM Read Error\n");
            return status;
        }
        // Text is stored high byte first, unlike the SAN MAC address words, which hold the low
        // byte first.
        buffer[2 * i] = static_cast<uint8_t>(word >> 8);
        buffer[2 * i + 1] = static_cast<uint8_t>(word & 0xFF);
    }
    buffer[2 * (length - 1)] = '\0';
    return DRAVO_SUCCESS;
}

// Works only for the legacy encoding; a string part number returns DRAVO_NOT_IMPLEMENTED. The
// result is stored only after both words are read, so an error leaves the caller's number as it
// was.
int32_t dravo_read_pba_num_generic(dravo_hw* hw, uint32_t* number) {
    DRAVO_DEBUGFUNC();
    if (number == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    uint16_t data = 0;
    int32_t status = dravo_read_eeprom(hw, DRAVO_PBANUM0_PTR, &data);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "NVM Read Error\n");
        return status;
    }
    if (data == DRAVO_PBANUM_PTR_GUARD) {
        dravo_debug(__func__, "NVM Not supported\n");
        return DRAVO_NOT_IMPLEMENTED;
    }
    // Word 0 forms the upper half of the result: 0x1234 and 0x5678 give 0x12345678.
    uint16_t low = 0;
    status = dravo_read_eeprom(hw, DRAVO_PBANUM1_PTR, &low);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "NVM Read Error\n");
        return status;
    }
    *number = static_cast<uint32_t>(data) << 16 | low;
    return DRAVO_SUCCESS;
}

// Succeeds with size 0 for the legacy encoding, which has no block; dravo_pba_string_length relies
// on that to tell the two apart. A null size is allowed and leaves only the checks.
int32_t dravo_get_pba_block_size(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_words, uint16_t* size) {
    DRAVO_DEBUGFUNC();
    uint16_t words[2] = {};
    int32_t status = PbaWords(hw, buffer, buffer_words, words);
    if (status != DRAVO_SUCCESS) return status;
    uint16_t length = 0;
    if (words[0] == DRAVO_PBANUM_PTR_GUARD) {
        if (buffer == nullptr) {
            status = dravo_read_eeprom(hw, words[1], &length);
            if (status != DRAVO_SUCCESS) return status;
        } else {
            // The pointer comes from the image itself, so it must be checked before it is used as
            // an index.
            if (words[1] >= buffer_words) return DRAVO_ERR_PARAM;
            length = buffer[words[1]];
        }
        if (length == 0 || length == 0xFFFF) return DRAVO_ERR_PBA_SECTION;
    }
    if (size != nullptr) *size = length;
    return DRAVO_SUCCESS;
}

// Fills the two words first, and the block only for the string encoding. The caller owns pba_block
// and gives its capacity in 16-bit words, not bytes. The two words are already stored when a later
// check fails, so a failed call can still change the record.
int32_t dravo_read_pba_record(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_words, uint32_t block_capacity,
                              dravo_pba* record) {
    DRAVO_DEBUGFUNC();
    if (record == nullptr) return DRAVO_ERR_PARAM;
    int32_t status = PbaWords(hw, buffer, buffer_words, record->word);
    // A legacy number is complete here, so pba_block may be null for it and is left untouched.
    if (status != DRAVO_SUCCESS || record->word[0] != DRAVO_PBANUM_PTR_GUARD) return status;

    if (record->pba_block == nullptr) return DRAVO_ERR_PARAM;
    uint16_t length = 0;
    status = dravo_get_pba_block_size(hw, buffer, buffer_words, &length);
    if (status != DRAVO_SUCCESS) return status;
    // The length comes from stored data, so it is held against the caller's capacity before either
    // copy below can write to pba_block.
    if (length > block_capacity) return DRAVO_ERR_PARAM;
    const uint16_t pointer = record->word[1];
    if (buffer == nullptr) return dravo_read_eeprom_buffer(hw, pointer, length, record->pba_block);
    if (static_cast<uint32_t>(pointer) + length >= buffer_words) return DRAVO_ERR_PARAM;
    std::memcpy(record->pba_block, buffer + pointer, length * sizeof(uint16_t));
    return DRAVO_SUCCESS;
}

// The counterpart of dravo_read_pba_record. For the string encoding the number of words to write
// is taken from the block's own first word, so the caller must have set it to the full length,
// itself included.
int32_t dravo_write_pba_record(dravo_hw* hw, uint16_t* buffer, uint32_t buffer_words, const dravo_pba* record) {
    DRAVO_DEBUGFUNC();
    if (record == nullptr) return DRAVO_ERR_PARAM;
    const bool string = record->word[0] == DRAVO_PBANUM_PTR_GUARD;
    if (string && record->pba_block == nullptr) return DRAVO_ERR_PARAM;
    const uint16_t pointer = record->word[1];
    const uint16_t length = string ? record->pba_block[0] : 0;
    if (buffer != nullptr) {
        if (buffer_words < kImageWordsNeeded) return DRAVO_ERR_PARAM;
        // All checks come before the first store, so a refused record leaves the image unchanged.
        if (string && static_cast<uint32_t>(pointer) + length >= buffer_words) return DRAVO_ERR_PARAM;
        buffer[DRAVO_PBANUM0_PTR] = record->word[0];
        buffer[DRAVO_PBANUM1_PTR] = record->word[1];
        if (string) std::memcpy(buffer + pointer, record->pba_block, length * sizeof(uint16_t));
        return DRAVO_SUCCESS;
    }
    uint16_t words[2] = {record->word[0], record->word[1]};
    int32_t status = dravo_write_eeprom_buffer(hw, DRAVO_PBANUM0_PTR, 2, words);
    // The block is written only after the two words went in; a legacy number ends here.
    if (status != DRAVO_SUCCESS || !string) return status;
    return dravo_write_eeprom_buffer(hw, pointer, length, record->pba_block);
}

uint32_t dravo_pba_string_length(dravo_hw* hw) {
    uint16_t length = 0;
    if (dravo_get_pba_block_size(hw, nullptr, 0, &length) != DRAVO_SUCCESS || length == 0) return DRAVO_PBANUM_LENGTH;
    // The same formula as the size check in dravo_read_pba_string_generic, so a buffer of this
    // many bytes passes it while the EEPROM stays the same.
    return 2u * length - 1;
}

int32_t dravo_get_san_mac_addr_offset(dravo_hw* hw, uint16_t* offset) {
    const int32_t status = dravo_read_eeprom(hw, DRAVO_SAN_MAC_ADDR_PTR, offset);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "eeprom at offset %d failed\n", static_cast<int>(DRAVO_SAN_MAC_ADDR_PTR));
    }
    return status;
}

// Returns success in every case. When the pointer or one of the three words cannot be had, the
// address is six 0xFF bytes, so a caller has to look at the bytes to learn that there is none.
int32_t dravo_get_san_mac_addr_generic(dravo_hw* hw, uint8_t* addr) {
    DRAVO_DEBUGFUNC();
    uint16_t pointer = 0;
    if (ReadSanPointer(hw, &pointer) == DRAVO_SUCCESS) {
        // The words are gathered here first, so addr receives either a whole address or the 0xFF
        // filler, never a mixture.
        uint8_t read[6] = {};
        bool complete = true;
        for (uint32_t i = 0; i < 3 && complete; ++i) {
            uint16_t word = 0;
            complete = LoggedWord(hw, __func__, static_cast<uint32_t>(pointer) + i, &word) == DRAVO_SUCCESS;
            // The low byte comes first: a word of 0x1100 gives the bytes 0x00, 0x11.
            read[2 * i] = static_cast<uint8_t>(word & 0xFF);
            read[2 * i + 1] = static_cast<uint8_t>(word >> 8);
        }
        if (complete) {
            std::memcpy(addr, read, sizeof read);
            return DRAVO_SUCCESS;
        }
    }
    std::memset(addr, 0xFF, 6);
    return DRAVO_SUCCESS;
}

int32_t dravo_set_san_mac_addr_generic(dravo_hw* hw, uint8_t* addr) {
    DRAVO_DEBUGFUNC();
    uint16_t pointer = 0;
    // Whatever went wrong with the pointer, the caller sees the one error code.
    if (ReadSanPointer(hw, &pointer) != DRAVO_SUCCESS) return DRAVO_ERR_NO_SAN_ADDR_PTR;
    for (uint32_t i = 0; i < 3; ++i) {
        // Packs the bytes in the order the reader unpacks them: 0x00, 0x11 become 0x1100.
        const uint32_t word = addr[2 * i] | static_cast<uint32_t>(addr[2 * i + 1]) << 8;
        static_cast<void>(dravo_write_eeprom(hw, static_cast<uint32_t>(pointer) + i, word));
    }
    return DRAVO_SUCCESS;
}

// Both prefixes are preset to 0xFFFF, and every path returns success, so a missing block, a failed
// read or a clear capability bit is not reported as an error.
int32_t dravo_get_wwn_prefix_generic(dravo_hw* hw, uint16_t* wwnn, uint16_t* wwpn) {
    DRAVO_DEBUGFUNC();
    *wwnn = 0xFFFF;
    *wwpn = 0xFFFF;
    uint16_t pointer = 0, caps = 0;
    if (LoggedWord(hw, __func__, DRAVO_ALT_SAN_MAC_ADDR_PTR, &pointer) != DRAVO_SUCCESS || BlockAbsent(pointer)) {
        return DRAVO_SUCCESS;
    }
    // The block's first word holds its capabilities; the prefixes at offsets 7 and 8 count only
    // when the ALTWWN bit is set.
    if (LoggedWord(hw, __func__, pointer, &caps) != DRAVO_SUCCESS) return DRAVO_SUCCESS;
    if ((caps & DRAVO_ALT_SAN_MAC_ADDR_CAPS_ALTWWN) == 0) return DRAVO_SUCCESS;
    if (LoggedWord(hw, __func__, static_cast<uint32_t>(pointer) + DRAVO_ALT_SAN_MAC_ADDR_WWNN_OFFSET, wwnn) !=
        DRAVO_SUCCESS) {
        return DRAVO_SUCCESS;
    }
    static_cast<void>(LoggedWord(hw, __func__, static_cast<uint32_t>(pointer) + DRAVO_ALT_SAN_MAC_ADDR_WWPN_OFFSET, wwpn));
    return DRAVO_SUCCESS;
}

// The status starts as unavailable and is replaced only when the whole chain of capability word,
// block pointer and flags word can be followed. Success with 0xFFFF therefore means that the
// adapter has no such setting, while a failed read returns its own error.
int32_t dravo_get_fcoe_boot_status_generic(dravo_hw* hw, uint16_t* status) {
    DRAVO_DEBUGFUNC();
    *status = DRAVO_FCOE_BOOT_STATUS_UNAVAILABLE;
    uint16_t caps = 0, pointer = 0, flags = 0;
    int32_t result = dravo_read_eeprom(hw, DRAVO_FCOE_CAPS, &caps);
    // This one return serves two cases: a read error is passed on, and a clear FCoE bit gives
    // success with the status still unavailable.
    if (result != DRAVO_SUCCESS || (caps & DRAVO_FCOE_CAPS_FCOE) == 0) return result;
    result = dravo_read_eeprom(hw, DRAVO_OPTION_ROM_PTR, &pointer);
    if (result != DRAVO_SUCCESS || BlockAbsent(pointer)) return result;
    result = dravo_read_eeprom(hw, pointer, &flags);
    if (result != DRAVO_SUCCESS) return result;
    *status = flags & DRAVO_FCOE_FLAGS_ENABLE;
    return DRAVO_SUCCESS;
}

// Returns early without touching the record when there is nothing to report, so the caller must
// clear it beforehand, as dravo_get_nvm_version does, for or_valid to mean anything.
void dravo_get_option_rom_version(dravo_hw* hw, dravo_nvm_version* record) {
    const uint16_t pointer = VersionWord(hw, DRAVO_OPTION_ROM_PTR);
    if (BlockAbsent(pointer)) return;
    const uint16_t a = VersionWord(hw, static_cast<uint32_t>(pointer) + kOptionRomA);
    const uint16_t b = VersionWord(hw, static_cast<uint32_t>(pointer) + kOptionRomB);
    // Either word at 0xFFFF, or both at zero, means no version; a single zero word is still
    // accepted.
    if (a == 0xFFFF || b == 0xFFFF || (a == 0 && b == 0)) return;
    record->or_valid = 1;
    record->or_major = static_cast<uint8_t>(b >> 8);
    // The build number straddles the two words: b = 0x1234 and a = 0x5678 give major 0x12, build
    // 0x3456 and patch 0x78.
    record->or_build = static_cast<uint16_t>((b & 0xFF) << 8 | a >> 8);
    record->or_patch = static_cast<uint8_t>(a & 0xFF);
}

void dravo_get_oem_version(dravo_hw* hw, dravo_nvm_version* record) {
    const uint16_t pointer = VersionWord(hw, DRAVO_OEM_VERSION_PTR);
    if (BlockAbsent(pointer)) return;
    // The block counts only if its first word is the mark and the low four bits of the next are
    // zero. An unreadable word arrives as 0xFFFF and fails either test.
    if (VersionWord(hw, pointer) != kOemBlockMark || (VersionWord(hw, pointer + 1u) & 0xF) != 0) return;
    const uint16_t c = VersionWord(hw, pointer + 2u);
    const uint16_t d = VersionWord(hw, pointer + 3u);
    if (c == 0xFFFF || d == 0xFFFF || (c == 0 && d == 0)) return;
    record->oem_valid = 1;
    record->oem_major = static_cast<uint8_t>(c >> 8);
    record->oem_minor = static_cast<uint8_t>(c & 0xFF);
    record->oem_release = d;
}

// Bit 15 of the word at DRAVO_ETRACK_HIGH tells which word is the upper half. With 0x8001 there
// and 0x1234 in the other, the result is 0x80011234; with 0x0001 it is 0x12340001. If neither word
// can be read, the result is 0xFFFFFFFF.
void dravo_get_etrack_id(dravo_hw* hw, uint32_t* etrack) {
    const uint16_t low = VersionWord(hw, DRAVO_ETRACK_LOW);
    const uint16_t high = VersionWord(hw, DRAVO_ETRACK_HIGH);
    *etrack = (high & 0x8000) != 0 ? static_cast<uint32_t>(high) << 16 | low : static_cast<uint32_t>(low) << 16 | high;
}

// Fills the record as far as it can and reports no errors. The clearing must come first: fields
// that do not apply to the MAC type stay zero, and the option ROM and OEM readers leave their part
// alone when they find nothing. Unreadable words are decoded as 0xFFFF, so a major number of 15
// may just mean a failed read.
void dravo_get_nvm_version(dravo_hw* hw, dravo_nvm_version* record) {
    std::memset(record, 0, sizeof *record);
    const uint32_t type = hw->mac.type;
    const bool sarvo_family = type == dravo_mac_Sarvo || type == dravo_mac_SarvoEM_x || type == dravo_mac_SarvoEM_a ||
                              type == dravo_mac_Ruvik;
    if (type == dravo_mac_olvan || type == dravo_mac_Tovik) {
        // The two types share a layout but not a word. 0x1234 is major 1, minor 0x23, id 4.
        const uint16_t word = VersionWord(hw, type == dravo_mac_olvan ? DRAVO_OLVAN_NVM_VERSION_WORD : DRAVO_NVM_VERSION_WORD);
        record->nvm_major = static_cast<uint8_t>(word >> 12);
        record->nvm_minor = static_cast<uint16_t>((word >> 4) & 0xFF);
        record->nvm_id = static_cast<uint8_t>(word & 0xF);
    } else if (sarvo_family) {
        // Here the minor number is the low byte and bits 11:8 are dropped: 0x1234 is major 1,
        // minor 0x34, and the id stays zero.
        const uint16_t word = VersionWord(hw, DRAVO_NVM_VERSION_WORD);
        record->nvm_major = static_cast<uint8_t>(word >> 12);
        record->nvm_minor = static_cast<uint16_t>(word & 0xFF);
    }
    // Olvan is left out here, so its second version stays zero.
    if (type == dravo_mac_Tovik || sarvo_family) {
        const uint16_t word = VersionWord(hw, DRAVO_SECOND_VERSION_WORD);
        record->second_major = static_cast<uint8_t>(word >> 12);
        record->second_minor = static_cast<uint16_t>((word >> 4) & 0xFF);
        record->second_release = static_cast<uint8_t>(word & 0xF);
    }
    dravo_get_etrack_id(hw, &record->etk_id);
    // Only the top and bottom four bits are kept: 0x1234 is major 1, minor 4.
    const uint16_t third = VersionWord(hw, DRAVO_THIRD_VERSION_WORD);
    record->third_major = static_cast<uint8_t>(third >> 12);
    record->third_minor = static_cast<uint8_t>(third & 0xF);
    // Kept undecoded for every MAC type; on olvan it is the same word that gave the version above.
    record->raw_2a = VersionWord(hw, DRAVO_OLVAN_NVM_VERSION_WORD);
    uint16_t phy = 0;
    // A failed query shows as 0xFF in both PHY version bytes.
    if (dravo_get_phy_firmware_version(hw, &phy) != DRAVO_SUCCESS) phy = 0xFFFF;
    record->phy_fw_maj = static_cast<uint8_t>(phy >> 8);
    record->phy_fw_min = static_cast<uint8_t>(phy & 0xFF);
    dravo_get_option_rom_version(hw, record);
    dravo_get_oem_version(hw, record);
}

// Refreshes the temperatures in hw->mac.thermal_sensor_data, using the EEPROM block afresh on each
// call. The first failed sensor read ends the call, so entries before it are new and those after
// it keep their old values.
int32_t dravo_get_thermal_sensor_data_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!ThermalFunction(hw)) return DRAVO_NOT_IMPLEMENTED;
    uint16_t block = 0;
    if (dravo_read_eeprom(hw, DRAVO_ETS_CFG, &block) != DRAVO_SUCCESS || BlockAbsent(block))
        return DRAVO_NOT_IMPLEMENTED;
    uint16_t config = 0;
    int32_t status = dravo_read_eeprom(hw, block, &config);
    if (status != DRAVO_SUCCESS) return status;
    // The configuration word holds the sensor count in bits 2:0, the type in bits 5:3 and the
    // threshold delta in bits 10:6.
    if (((config >> DRAVO_ETS_TYPE_SHIFT) & DRAVO_ETS_TYPE_MASK) != DRAVO_ETS_TYPE_EMC) return DRAVO_NOT_IMPLEMENTED;

    uint32_t count = config & DRAVO_ETS_NUM_SENSORS_MASK;
    // The count field can reach 7, so it is limited to the size used for the sensor table.
    if (count > DRAVO_MAX_SENSORS) count = DRAVO_MAX_SENSORS;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t sensor = 0;
        status = dravo_read_eeprom(hw, uint32_t{block} + 1 + i, &sensor);
        if (status != DRAVO_SUCCESS) return status;
        const uint32_t index = (sensor >> DRAVO_ETS_DATA_INDEX_SHIFT) & DRAVO_ETS_DATA_INDEX_MASK;
        const uint32_t location = (sensor >> DRAVO_ETS_DATA_LOC_SHIFT) & DRAVO_ETS_DATA_LOC_MASK;
        // Location 0 marks an unused slot. It is skipped but keeps its place, so entry i still
        // belongs to the i-th sensor word.
        if (location == 0) continue;
        uint8_t temp = 0;
        // The two-bit index picks the register: index 2 reads 0x23.
        status = dravo_read_i2c_byte(hw, dravo_emc_temp_data[index], DRAVO_I2C_THERMAL_SENSOR_ADDR, &temp);
        if (status != DRAVO_SUCCESS) return status;
        // The register byte is taken as signed, so 0xFF is stored as -1.
        hw->mac.thermal_sensor_data[i].temp = static_cast<int8_t>(temp);
    }
    return DRAVO_SUCCESS;
}

// Programs the sensor's limit registers and fills in locations and thresholds. The table is
// cleared before any check, so after an early return it holds zeros, and a later call also wipes
// the temperatures. Unlike the temperature reader, it goes on past a sensor word that cannot be
// read.
int32_t dravo_init_thermal_sensor_thresh_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    std::memset(hw->mac.thermal_sensor_data, 0, sizeof(hw->mac.thermal_sensor_data));
    if (!ThermalFunction(hw)) return DRAVO_NOT_IMPLEMENTED;
    uint16_t block = 0;
    if (dravo_read_eeprom(hw, DRAVO_ETS_CFG, &block) != DRAVO_SUCCESS) {
        dravo_debug(__func__, "eeprom read at offset %d failed\n", DRAVO_ETS_CFG);
        return DRAVO_NOT_IMPLEMENTED;
    }
    if (BlockAbsent(block)) return DRAVO_NOT_IMPLEMENTED;
    uint16_t config = 0;
    if (dravo_read_eeprom(hw, block, &config) != DRAVO_SUCCESS) {
        dravo_debug(__func__, "eeprom read at offset %d failed\n", block);
        return DRAVO_NOT_IMPLEMENTED;
    }
    if (((config >> DRAVO_ETS_TYPE_SHIFT) & DRAVO_ETS_TYPE_MASK) != DRAVO_ETS_TYPE_EMC) return DRAVO_NOT_IMPLEMENTED;

    // Not limited to the table size: limits are written for each sensor the block lists, while the
    // table takes only those that fit.
    const uint32_t count = config & DRAVO_ETS_NUM_SENSORS_MASK;
    const uint32_t delta = (config >> DRAVO_ETS_LTHRES_DELTA_SHIFT) & DRAVO_ETS_LTHRES_DELTA_MASK;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = uint32_t{block} + 1 + i;
        uint16_t sensor = 0;
        if (dravo_read_eeprom(hw, at, &sensor) != DRAVO_SUCCESS) {
            dravo_debug(__func__, "eeprom read at offset %d failed\n", static_cast<int>(at));
            continue;
        }
        const uint32_t index = (sensor >> DRAVO_ETS_DATA_INDEX_SHIFT) & DRAVO_ETS_DATA_INDEX_MASK;
        const uint32_t location = (sensor >> DRAVO_ETS_DATA_LOC_SHIFT) & DRAVO_ETS_DATA_LOC_MASK;
        const uint8_t high = static_cast<uint8_t>(sensor & DRAVO_ETS_DATA_HTHRESH_MASK);
        // This comes before the location test, so the limit is set even for a sensor that gets no
        // table entry. A failed write does not stop the loop.
        static_cast<void>(dravo_write_i2c_byte(hw, dravo_emc_therm_limit[index], DRAVO_I2C_THERMAL_SENSOR_ADDR, high));
        if (location == 0 || i >= DRAVO_MAX_SENSORS) continue;
        dravo_thermal_sensor_entry& entry = hw->mac.thermal_sensor_data[i];
        entry.location = static_cast<uint8_t>(location);
        entry.caution_thresh = high;
        // With configuration word 0x0142 the delta is 5. Sensor word 0x0564 then means index 1,
        // location 1 and a limit of 100, so register 0x19 gets 100, the caution threshold is 100
        // and this one is 95.
        entry.max_op_thresh = static_cast<uint8_t>(high - delta);
    }
    return DRAVO_SUCCESS;
}
