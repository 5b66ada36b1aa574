// 40G shadow-RAM word map: which words are pointers, where the adapter's MAC addresses live (LAN,
// SAN, manageability, port and PCIe serial MACs, by map version and generation), and reading and
// writing them in the device's shadow RAM or an image of it, including the image's immediate-field
// module.
#include <cstring>

#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"

namespace {

constexpr uint32_t kBrakMapLog = KOP_DEBUG_EEPROM;
constexpr uint32_t kBrakMapLastType = 5;
constexpr uint32_t kBrakMapTypeLan = 0;
constexpr uint32_t kBrakMapTypeSan = 1;
constexpr uint32_t kBrakMapTypeBmc = 2;
constexpr uint32_t kBrakMapTypePort = 3;
constexpr uint32_t kBrakMapTypePf = 4;
constexpr uint32_t kBrakMapTypeSerial = 5;
constexpr uint32_t kBrakMapTableEntries = 16;
constexpr uint32_t kBrakMapPortEntries = 4;

constexpr uint32_t kBrakMapSanPointer = 0x28;
constexpr uint32_t kBrakMapOldPortBase = 0x3B;
constexpr uint32_t kBrakMapMacSection = 0x48;
constexpr uint32_t kBrakMapImmediateFields = 0x4E;
constexpr uint32_t kBrakMapRulesWord = 0x70;
constexpr uint32_t kBrakMapRulesFpaWord = 0x71;
// Doubles as the mask of the low 15 bits. A pointer is masked before it is compared, so 0x7FFF and
// 0xFFFF both count as unset.
constexpr uint16_t kBrakMapPointerUnset = 0x7FFF;
constexpr uint16_t kBrakMapPointerInSectors = 0x8000;

constexpr uint32_t kBrakMapLanMaps = 0x100016;           // the one older first-generation map with today's tables
constexpr uint32_t kBrakMapLanMapsFrom = 0x200010;       // first-generation maps above this have them too
constexpr uint32_t kBrakMapOldPortMapsTo = 0x100090;     // older first-generation port-MAC layout
constexpr uint32_t kBrakMapSmallStructure = 0x2000;      // first-generation structures up to this: tables 8 words lower
constexpr uint32_t kBrakMapImmediateStructure = 0x4000;  // immediate fields from this structure version on
// These versions are matched one by one, not as a range: 0x100096 takes the newer lookup through
// the PCIe port configuration section. All three lie above kBrakMapOldPortMapsTo, so the test for
// the older layout has already let them pass.
constexpr uint32_t kBrakMapMidPortMaps[] = {0x100095, 0x100099, 0x200003};

constexpr uint32_t kBrakMapImmediatePortBase = 60;
constexpr uint32_t kBrakMapImmediateSerialBase = 70;
// Distance between the identities of a MAC's three words in the image's immediate-field module:
// 60, 76, 92 for a port MAC and 70, 86, 102 for the serial MAC. The firmware's configuration
// fields share the two bases but are numbered differently, see BrakMapFieldId.
constexpr uint32_t kBrakMapImmediateStep = 16;

// Pointer words of the second generation; every other MAC type has word 0x03 as well.
constexpr uint8_t kBrakMapPointerWords[] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                            0x0F, 0x16, 0x17, 0x27, 0x28, 0x2F, 0x30, 0x31, 0x37, 0x38, 0x3A,
                                            0x3B, 0x3C, 0x40, 0x42, 0x44, 0x46, 0x48, 0x49, 0x4D, 0x4E};

uint32_t BrakMapWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const uint16_t* image,
                     uint32_t image_words) {
    return _KopBrakReadImageOrDeviceWord(handle, word, value, image, image_words);
}

// The sum of two words of the image or device.
uint32_t BrakMapWordSum(KOP_ADAPTER_HANDLE handle, uint32_t first, uint32_t second, uint32_t* sum,
                        const uint16_t* image, uint32_t image_words) {
    // The second read is skipped when the first fails, and *sum is written only after both
    // succeed, so a caller's output keeps its old value on failure. The addition is done in 32
    // bits: 0xFFFF + 0xFFFF gives 0x1FFFE instead of wrapping to 0xFFFE.
    uint16_t a = 0, b = 0;
    uint32_t status = BrakMapWord(handle, first, &a, image, image_words);
    if (status == KOP_SUCCESS) status = BrakMapWord(handle, second, &b, image, image_words);
    if (status == KOP_SUCCESS) *sum = uint32_t{a} + b;
    return status;
}

// Types 3 and 5 go through the firmware's configuration fields on a flat layout when no transition
// is in progress (for reads also only while no transition firmware runs).
uint32_t BrakMapFirmwareFields(KOP_ADAPTER_HANDLE handle, uint32_t type, bool reading, bool* fields) {
    *fields = false;
    // Success with *fields false sends the caller down the shadow-RAM road. The first generation
    // ends there for types 3 and 5 as well, because _KopBrakIsFlatNvm reports 0 for it without
    // reading the device.
    if (type != kBrakMapTypePort && type != kBrakMapTypeSerial) return KOP_SUCCESS;
    uint8_t flat = 0;
    const uint32_t status = _KopBrakIsFlatNvm(handle, &flat, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    *fields = flat != 0 && _KopBrakState(handle)->NvmTransition == 0;
    if (*fields && reading) *fields = !_KopBrakIsTransitionFwLoaded(handle);
    return KOP_SUCCESS;
}

// The firmware's configuration-field identity of word w of a port MAC (port n) or the serial MAC.
constexpr uint32_t kBrakMapFieldPortStep = 0xA00;
constexpr uint32_t kBrakMapFieldWordStep = 0x100;
uint32_t BrakMapFieldId(uint32_t type, uint32_t index, uint32_t w) {
    // The highest identity belongs to word 0. Port 0 has 572, 316 and 60 for words 0, 1 and 2;
    // port 1 starts at 60 + 0xA00 + 0x200 = 0xC3C; the serial MAC has 582, 326 and 70. The
    // expression needs w in 0 to 2, since 2 - w would wrap above that.
    const uint32_t word_part = kBrakMapFieldWordStep * (2 - w);
    if (type == kBrakMapTypePort) return kBrakMapImmediatePortBase + kBrakMapFieldPortStep * index + word_part;
    return kBrakMapImmediateSerialBase + word_part;
}

// Configuration-field records: {identity, flags, value}, 16 bits each, little-endian.
constexpr uint16_t kBrakMapFieldRecordBytes = 6;
constexpr uint16_t kBrakMapFieldFlagsImmediate = 0x2;

// Keeps a critical admin-queue error apart from other failures. BrakMapFieldsAccess uses it for
// reads; a failed write is reported as KOP_ADMIN_QUEUE_COMMAND_FAILED whatever the cause.
uint32_t BrakMapFieldStatus(int32_t status) {
    return status == BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR ? KOP_ADMIN_QUEUE_CRITICAL_ERROR
                                                         : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Port (type 3, index n) and serial (type 5) MACs of a flat layout: three configuration fields of the
// firmware, word 0 first, under the tools queue and flash ownership.
uint32_t BrakMapFieldsAccess(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint16_t* words, bool write) {
    // The tools queue is taken first and flash ownership second, and they are given back in the
    // opposite order. If ownership is refused, the queue must be released here, because the caller
    // gets only an error and has nothing to release.
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    status = KopAcquireFlashOwnership(handle, write ? 1 : 0);
    if (status != KOP_SUCCESS) {
        _KopBrakReleaseToolsAq(handle);
        return status;
    }
    brak_hw* hw = &_KopBrakState(handle)->Hw;
    // The loop stops at the first failing field. On a write, the words before it have already been
    // sent to the firmware, so an error can leave the MAC partly changed.
    for (uint32_t w = 0; w < 3 && status == KOP_SUCCESS; ++w) {
        const uint32_t id = BrakMapFieldId(type, index, w);
        uint8_t record[kBrakMapFieldRecordBytes] = {};
        int32_t result = BRAK_SUCCESS;
        if (write) {
            // Identity 0xC3C goes out as bytes 0x3C, 0x0C. Bytes 2 and 3, the record's flags, stay
            // zero from the initialisation, and the value fills bytes 4 and 5, low byte first.
            record[0] = static_cast<uint8_t>(id);
            record[1] = static_cast<uint8_t>(id >> 8);
            record[4] = static_cast<uint8_t>(words[w]);
            record[5] = static_cast<uint8_t>(words[w] >> 8);
            result = brak_aq_write_nvm_config(hw, kBrakMapFieldFlagsImmediate, record, sizeof(record), 1, nullptr);
        } else {
            uint16_t count = 0;
            result =
                brak_aq_read_nvm_config(hw, kBrakMapFieldFlagsImmediate, id, record, sizeof(record), &count, nullptr);
            // Stored before the result is checked, so after a failed read words[w] need not be a
            // real value. The reader copies the words to its caller only when the whole access
            // succeeded.
            words[w] = static_cast<uint16_t>(record[4] | record[5] << 8);
        }
        if (result != BRAK_SUCCESS) status = write ? KOP_ADMIN_QUEUE_COMMAND_FAILED : BrakMapFieldStatus(result);
    }
    KopReleaseFlashOwnership(handle);
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// The index refusals of the firmware-field road (the shadow-RAM road has them in the location lookup).
bool BrakMapFieldIndexBad(uint32_t type, uint32_t index) {
    if (type == kBrakMapTypePort && index >= kBrakMapPortEntries) {
        KopDebugPrint(kBrakMapLog, "ERROR: Invalid Port MAC address index\n");
        return true;
    }
    if (type == kBrakMapTypeSerial && index != 0) {
        KopDebugPrint(kBrakMapLog, "ERROR: Invalid PCIe Serial address index\n");
        return true;
    }
    return false;
}

// The lower address goes into the low byte: bytes 0x12, 0x34 become word 0x3412. The read road
// splits words the same way, so a MAC that is read and written back keeps its byte order.
void BrakMapWordsFromBytes(const uint8_t* bytes, uint16_t* words) {
    for (int i = 0; i < 3; ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

// The function's own index for a type: the PF for LAN, SAN and PF MACs, the physical port for port
// MACs, else 0.
uint32_t BrakMapOwnIndex(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    const brak_hw& hw = _KopBrakState(handle)->Hw;
    if (type == kBrakMapTypeLan || type == kBrakMapTypeSan || type == kBrakMapTypePf) return hw.pf_id;
    if (type == kBrakMapTypePort) return hw.port;
    return 0;
}

}  // namespace

// Words 0x70 and 0x71 are pointers only on the first and second PF types, and only while the
// preservation-rules module is supported. A failed support query counts as no. On another MAC type
// these two words reach the table, which does not hold them, and also give false. Word 0x03 is
// decided before the table because the answer depends on the generation.
bool _KopBrakIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    if (_KopBrakState(handle) == nullptr) return false;
    const bool second = handle->MacType == KOP_BRAK_MAC_SECOND_PF;
    if ((handle->MacType == KOP_BRAK_MAC_FIRST_PF || second) &&
        (word == kBrakMapRulesWord || word == kBrakMapRulesFpaWord)) {
        bool supported = false;
        return _KopBrakIsPreservationRulesModuleSupported(handle, &supported) == KOP_SUCCESS && supported;
    }
    if (word == 0x03) return !second;
    for (const uint8_t pointer : kBrakMapPointerWords) {
        if (pointer == word) return true;
    }
    return false;
}

// Only port and serial MACs have immediate fields. For another type *base is left as it was and
// the call is refused, which _KopBrakWriteMacAddressToImmediateField passes on as an invalid
// parameter.
uint32_t _KopBrakGetMacImmediateFieldBase(uint32_t type, uint32_t* base) {
    if (base == nullptr) return KOP_INVALID_PARAMETER;
    if (type == kBrakMapTypePort) {
        *base = kBrakMapImmediatePortBase;
    } else if (type == kBrakMapTypeSerial) {
        *base = kBrakMapImmediateSerialBase;
    } else {
        return KOP_INVALID_PARAMETER;
    }
    return KOP_SUCCESS;
}

// Finds the word offset of a MAC by following pointers in the image, or in the device when the
// callers pass a null image. LAN, SAN, manageability, PF and serial MACs occupy three words from
// *primary. A port MAC has two words at *primary and its third at *secondary, so a caller asking
// for type 3 should pass secondary. Both outputs are written only on success.
uint32_t _KopBrakGetMacAddressOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint32_t* primary,
                                     uint32_t* secondary, const uint16_t* image, uint32_t image_words) {
    if (primary == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    if (type > kBrakMapLastType) {
        KopDebugPrint(kBrakMapLog, "ERROR: Invalid mac address type\n");
        return KOP_INVALID_PARAMETER;
    }
    // The index is checked before the device or image is read, since the offsets below are
    // computed from it with no further bound: 16 entries for LAN, SAN, manageability and PF, 4 for
    // ports, and only index 0 for the serial MAC.
    const char* refusal = nullptr;
    if ((type == kBrakMapTypeLan || type == kBrakMapTypeBmc || type == kBrakMapTypePf) &&
        index >= kBrakMapTableEntries) {
        refusal = "ERROR: Invalid PF MAC address index\n";
    } else if (type == kBrakMapTypeSan && index >= kBrakMapTableEntries) {
        refusal = "ERROR: Invalid SAN MAC address index\n";
    } else if (type == kBrakMapTypePort && index >= kBrakMapPortEntries) {
        refusal = "ERROR: Invalid Port MAC address index\n";
    } else if (type == kBrakMapTypeSerial && index != 0) {
        refusal = "ERROR: Invalid PCIe Serial address index\n";
    }
    if (refusal != nullptr) {
        KopDebugPrint(kBrakMapLog, "%s", refusal);
        return KOP_INVALID_PARAMETER;
    }
    const bool first = handle->MacType == KOP_BRAK_MAC_FIRST_PF;
    uint16_t word = 0;
    uint32_t status = KOP_SUCCESS;
    switch (type) {
        case kBrakMapTypeLan:
        case kBrakMapTypePf:
        case kBrakMapTypeBmc: {
            uint32_t version = 0, structure = 0;
            status = _KopBrakGetNvmMapVersion(handle, &version, &structure, image, image_words);
            if (status != KOP_SUCCESS) return status;
            // On the first generation, map 0x100016 and those above 0x200010 have the tables read
            // below. Version 0x200010 itself is refused, as is 0x100017.
            if (first && version != kBrakMapLanMaps && version <= kBrakMapLanMapsFrom) {
                KopDebugPrint(kBrakMapLog, "ERROR: Not supported NVM map version\n");
                return KOP_EEPROM_IMAGE_BAD;
            }
            status = BrakMapWord(handle, kBrakMapMacSection, &word, image, image_words);
            if (status != KOP_SUCCESS) return status;
            // The table is reached through a second pointer, stored in the MAC section at word 24
            // (23 for manageability MACs) and relative to its own position. With word 0x48 holding
            // 0x1000 and word 0x1018 holding 0x20, LAN index 2 lies at 0x1018 + 0x20 + 1 + 2 * 4 =
            // 0x1041. LAN and PF entries are 4 words apart, manageability entries 3.
            uint32_t base = uint32_t{word} + (type == kBrakMapTypeBmc ? 23 : 24);
            if (first && structure <= kBrakMapSmallStructure) base -= 8;
            status = BrakMapWord(handle, base, &word, image, image_words);
            if (status != KOP_SUCCESS) return status;
            *primary = base + word + 1 + index * (type == kBrakMapTypeBmc ? 3 : 4);
            return KOP_SUCCESS;
        }
        case kBrakMapTypeSan:
            // The SAN pointer leads to one leading word followed by entries of three words. A
            // pointer of 0x900 with index 2 gives 0x900 + 6 + 1 = 0x907.
            status = BrakMapWord(handle, kBrakMapSanPointer, &word, image, image_words);
            if (status == KOP_SUCCESS) *primary = uint32_t{word} + 3 * index + 1;
            return status;
        case kBrakMapTypeSerial: {
            status = BrakMapWord(handle, BRAK_SR_PCIE_PORT_CONFIG_PTR, &word, image, image_words);
            if (status != KOP_SUCCESS) return status;
            // The position is not stored as one value: it is the sum of words 7 and 8 of the PCIe
            // port configuration section. BrakMapWordSum writes straight into *primary, and only
            // when both words could be read.
            return BrakMapWordSum(handle, uint32_t{word} + 7, uint32_t{word} + 8, primary, image, image_words);
        }
        default:
            break;
    }
    // Port MACs: words 0 and 1 at P and P + 1, word 2 at S.
    uint32_t version = 0;
    status = _KopBrakGetNvmMapVersion(handle, &version, nullptr, image, image_words);
    if (status != KOP_SUCCESS) return status;
    status = BrakMapWord(handle, kBrakMapOldPortBase, &word, image, image_words);
    if (status != KOP_SUCCESS) return status;
    const uint32_t base = word;
    bool mid = false;
    for (const uint32_t map : kBrakMapMidPortMaps) mid = mid || map == version;
    uint32_t p = 0, s = 0;
    // Map 0x100016 is below the limit but is excluded, because it already has the newer tables.
    // With a base of 1000, port 1 has words 0 and 1 at 1069 and 1070 and word 2 at 1080. The mid
    // maps work the same way with 88 and 99 in place of 67 and 78.
    if (first && version != kBrakMapLanMaps && version <= kBrakMapOldPortMapsTo) {
        p = base + 2 * index + 67;
        s = base + 2 * index + 78;
    } else if (first && mid) {
        p = base + 2 * index + 88;
        s = base + 2 * index + 99;
    } else {
        // Both positions are sums of two section words: 11 and 12 for the first part, 13 and 14
        // for the last word. The variable word still holds the section pointer for the second sum,
        // because BrakMapWordSum reads into its own locals. Each further port moves both positions
        // on by 2.
        status = BrakMapWord(handle, BRAK_SR_PCIE_PORT_CONFIG_PTR, &word, image, image_words);
        if (status == KOP_SUCCESS)
            status = BrakMapWordSum(handle, uint32_t{word} + 11, uint32_t{word} + 12, &p, image, image_words);
        if (status == KOP_SUCCESS)
            status = BrakMapWordSum(handle, uint32_t{word} + 13, uint32_t{word} + 14, &s, image, image_words);
        if (status != KOP_SUCCESS) return status;
        p += 2 * index;
        s += 2 * index;
    }
    *primary = p;
    if (secondary != nullptr) *secondary = s;
    return KOP_SUCCESS;
}

// Reads six address bytes either from the firmware's configuration fields or from shadow RAM;
// BrakMapFirmwareFields chooses. The field road fills address only after all three words arrived.
// The shadow-RAM road fills it word by word, so address is meaningful only when the status is
// success.
uint32_t _KopBrakReadMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index) {
    if (address == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    bool fields = false;
    uint32_t status = BrakMapFirmwareFields(handle, type, true, &fields);
    if (status != KOP_SUCCESS) return status;
    if (fields) {
        if (BrakMapFieldIndexBad(type, index)) return KOP_INVALID_PARAMETER;
        uint16_t words[3] = {};
        status = BrakMapFieldsAccess(handle, type, index, words, false);
        if (status == KOP_SUCCESS) {
            for (int i = 0; i < 3; ++i) {
                address[2 * i] = static_cast<uint8_t>(words[i]);
                address[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
            }
        }
        return status;
    }
    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    uint32_t p = 0, s = 0;
    status = _KopBrakGetMacAddressOffset(handle, type, index, &p, &s, nullptr, 0);
    if (status == KOP_SUCCESS) {
        // Only a port MAC has its third word apart from the other two. For the remaining types s
        // was never set by the lookup and stays 0, so it must not be used for them.
        const uint32_t at[3] = {p, p + 1, type == kBrakMapTypePort ? s : p + 2};
        for (int i = 0; i < 3 && status == KOP_SUCCESS; ++i) {
            uint16_t word = 0;
            status = BrakMapWord(handle, at[i], &word, nullptr, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakMapLog, "Failed to read Shadow RAM\n");
                break;
            }
            address[2 * i] = static_cast<uint8_t>(word);
            address[2 * i + 1] = static_cast<uint8_t>(word >> 8);
        }
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

// Writes a port MAC into an image, or into the device when image is null. For an image, the
// immediate fields are updated first and then the three words at the positions the image's own
// pointers give. The device path writes with KopWriteEeprom16 and does not touch immediate fields.
uint32_t _KopBrakWritePortMacAddress(KOP_ADAPTER_HANDLE handle, const uint16_t* words, uint32_t port, uint16_t* image,
                                     uint32_t image_words) {
    if (words == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    if (image != nullptr) {
        status = _KopBrakWriteMacAddressToImmediateField(handle, kBrakMapTypePort, words, image, image_words);
        if (status == KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE) status = KOP_SUCCESS;  // no such field: fine
    }
    uint32_t p = 0, s = 0;
    if (status == KOP_SUCCESS)
        status = _KopBrakGetMacAddressOffset(handle, kBrakMapTypePort, port, &p, &s, image, image_words);
    const uint32_t at[3] = {p, p + 1, s};
    for (int i = 0; i < 3 && status == KOP_SUCCESS; ++i) {
        if (image != nullptr) {
            // The position comes from pointers inside the image, so it can point beyond the
            // buffer. Each word is checked just before it is stored; words stored before a bad
            // position stay in the image.
            if (at[i] >= image_words) {
                KopDebugPrint(kBrakMapLog, "Failed to write Port MAC Address\n");
                status = KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
                break;
            }
            image[at[i]] = words[i];
        } else {
            status = KopWriteEeprom16(handle, at[i], words[i]);
            if (status != KOP_SUCCESS) KopDebugPrint(kBrakMapLog, "Failed to write Port MAC Address\n");
        }
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

// Counterpart of _KopBrakReadMacAddressByIndex, with the same choice of road except that a running
// transition firmware does not rule out the fields for a write. Types other than port are written
// as three consecutive words, and a failure part way leaves the earlier words written.
uint32_t _KopBrakWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address, uint32_t index) {
    if (address == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    bool fields = false;
    uint32_t status = BrakMapFirmwareFields(handle, type, false, &fields);
    if (status != KOP_SUCCESS) return status;
    uint16_t words[3] = {};
    BrakMapWordsFromBytes(address, words);
    if (fields) {
        if (BrakMapFieldIndexBad(type, index)) return KOP_INVALID_PARAMETER;
        return BrakMapFieldsAccess(handle, type, index, words, true);
    }
    // Must come before ownership is taken below: _KopBrakWritePortMacAddress acquires and releases
    // it itself, and it knows that the third word lies elsewhere.
    if (type == kBrakMapTypePort) return _KopBrakWritePortMacAddress(handle, words, index, nullptr, 0);
    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    uint32_t p = 0;
    status = _KopBrakGetMacAddressOffset(handle, type, index, &p, nullptr, nullptr, 0);
    for (uint32_t i = 0; i < 3 && status == KOP_SUCCESS; ++i) {
        status = KopWriteEeprom16(handle, p + i, words[i]);
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakMapLog, "Failed to write Port MAC Address\n");
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

// Reads the MAC that belongs to this function, using the index from BrakMapOwnIndex: the PF
// number, the port number or 0. The work goes through KopReadMacAddressByIndex, not directly to
// the function above.
uint32_t _KopBrakReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (_KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    return KopReadMacAddressByIndex(handle, type, address, BrakMapOwnIndex(handle, type));
}

uint32_t _KopBrakWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (_KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    return KopWriteMacAddressByIndex(handle, type, address, BrakMapOwnIndex(handle, type));
}

// Looks up one identity in the immediate-field module and overwrites its value, in the image or,
// with a null image, in the device. Entries are never added: an identity that is not present gives
// KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE, which the MAC writers that work on an image treat as
// success.
uint32_t _KopBrakWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint32_t identity, uint16_t value, uint16_t* image,
                                     uint32_t image_words) {
    if (_KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t structure = 0;
    uint32_t status = _KopBrakGetNvmMapVersion(handle, nullptr, &structure, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // A map structure before 0x4000, or an adapter other than the second generation, needs no
    // immediate fields, so there is nothing to write and that is a success.
    if (structure < kBrakMapImmediateStructure || handle->MacType != KOP_BRAK_MAC_SECOND_PF) return KOP_SUCCESS;
    uint16_t pointer = 0;
    status = BrakMapWord(handle, kBrakMapImmediateFields, &pointer, image, image_words);
    if (status != KOP_SUCCESS) return status;
    if ((pointer & kBrakMapPointerUnset) == kBrakMapPointerUnset) {
        KopDebugPrint(kBrakMapLog, "ERROR: Invalid Immediate Field module pointer\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    const uint32_t start = (pointer & kBrakMapPointerInSectors) != 0
                               ? static_cast<uint32_t>(pointer & kBrakMapPointerUnset) << 12
                               : pointer;
    uint16_t count = 0;
    status = BrakMapWord(handle, start, &count, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // The first word of the module counts the words after it, and these form pairs of identity and
    // value. With start 0x100 and count 4 the pairs are 0x101/0x102 and 0x103/0x104. The condition
    // asks for both words of a pair, so an odd word at the end is ignored and a count of 0 skips
    // the loop.
    for (uint32_t at = start + 1; at + 1 <= start + count; at += 2) {
        uint16_t id = 0;
        status = BrakMapWord(handle, at, &id, image, image_words);
        if (status != KOP_SUCCESS) return status;
        if (id != identity) continue;
        if (image == nullptr) return KopWriteEeprom16(handle, at + 1, value);
        // The identity was read through the bounds-aware reader, but the value is stored directly
        // into the buffer, so its own index needs this check.
        if (at + 1 >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        image[at + 1] = value;
        return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakMapLog, "ERROR: Did not found requested Immediate Field ID (0x%X)\n", identity);
    return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
}

// Spreads a MAC over three immediate fields, word 0 at the base identity and each next word 16
// higher. It stops at the first failure, so a missing field also leaves the later ones unwritten.
uint32_t _KopBrakWriteMacAddressToImmediateField(KOP_ADAPTER_HANDLE handle, uint32_t type, const uint16_t* words,
                                                 uint16_t* image, uint32_t image_words) {
    uint32_t base = 0;
    uint32_t status = _KopBrakGetMacImmediateFieldBase(type, &base);
    if (status != KOP_SUCCESS || words == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < 3 && status == KOP_SUCCESS; ++i)
        status = _KopBrakWriteImmediateField(handle, base + kBrakMapImmediateStep * i, words[i], image, image_words);
    return status;
}

// Carries the MAC now in the device over into an image: the position comes from the image's
// pointers, the address from the device. The image is first changed after both the position check
// and the read have succeeded.
uint32_t _KopBrakWriteMacAddressToImageByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index,
                                               uint16_t* image, uint32_t image_words) {
    // Port MACs are refused because this function writes three consecutive words and their third
    // word is stored elsewhere; _KopBrakWritePortMacAddress handles them.
    if (image == nullptr || type == kBrakMapTypePort || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t p = 0;
    uint32_t status = _KopBrakGetMacAddressOffset(handle, type, index, &p, nullptr, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // Computed in 64 bits because p comes from image content, and p + 3 could wrap to a small
    // number in 32 bits and pass the check.
    if (uint64_t{p} + 3 >= image_words) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    uint8_t address[6] = {};
    status = KopReadMacAddressByIndex(handle, type, address, index);
    if (status != KOP_SUCCESS) return status;
    uint16_t words[3] = {};
    BrakMapWordsFromBytes(address, words);
    for (uint32_t i = 0; i < 3; ++i) image[p + i] = words[i];
    // The serial MAC is also held in immediate fields, so both copies in the image must be updated
    // together. A port MAC written to an image gets the same treatment in its own function.
    if (type == kBrakMapTypeSerial) {
        status = _KopBrakWriteMacAddressToImmediateField(handle, type, words, image, image_words);
        if (status == KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE) status = KOP_SUCCESS;  // no such field: fine
    }
    return status;
}

// The word just before the first port MAC is a header whose upper 11 bits hold the count: 0x0080
// >> 5 gives 4. *count is written only on success.
uint32_t _KopBrakGetPortMacCount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (count == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t p = 0;
    uint32_t status = _KopBrakGetMacAddressOffset(handle, kBrakMapTypePort, 0, &p, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    // Position 0 has no word before it; p - 1 would wrap to 0xFFFFFFFF.
    if (p == 0) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    uint16_t header = 0;
    status = BrakMapWord(handle, p - 1, &header, nullptr, 0);
    if (status == KOP_SUCCESS) *count = header >> 5;
    return status;
}
