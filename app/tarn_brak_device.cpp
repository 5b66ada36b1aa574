// The 40G family's operations: base-driver, recovery and firmware-version checks, and the QSFP+
// link modes offered as port options: the modes the NVM's metadata describes, the current mode
// held by feature-configuration entry 0xFFF1, and the change of that entry; the family's
// descriptor and its operation filler.
#include <cstdio>
#include <cstring>

#include "kopdeviceids.h"
#include "tarn_ops.h"

// The logging macros TARN_LOG_STATUS and TARN_LOG_TEXT expand this name where they are used, so it
// has to be defined before the first of them. It is undefined again at the end of the file.
#define TARN_MODULE_NAME "tarn_brak_device"

// Minimum base-driver version for each family code, read by _TarnBrakCheckBaseDriverCapability.
// The row with family code 0 ends the walk, so it must stay last, and a family without a row has
// no minimum.
const TARN_BASE_DRIVER_PARAMS Global_BaseDriverParams[] = {
    {TARN_MAC_TYPE_BRAK, "1.4.12"},
    {0, nullptr},
};

namespace {

// The 40G family's PCI identities (the maker's vendor; subsystem fields any): the 40G ports of the
// identity table.
constexpr TARN_DEVICE_ID BRAK_DEVICE_IDS[] = {
    {KOP_MAKER_VENDOR_ID, 0x2000, 0xFFFF, 0xFFFF},
    {KOP_MAKER_VENDOR_ID, 0x2001, 0xFFFF, 0xFFFF},
    {KOP_MAKER_VENDOR_ID, 0x2002, 0xFFFF, 0xFFFF},
    {KOP_MAKER_VENDOR_ID, 0x2003, 0xFFFF, 0xFFFF},
};

// Evaluated at compile time: each descriptor identity must have a row in the identity table with
// the same vendor and device, module 5 and the Special mark clear. One identity without such a row
// makes the result false.
constexpr bool AreBrakPorts() {
    for (const auto& id : BRAK_DEVICE_IDS) {
        bool found = false;
        for (const auto& row : Global_KopDeviceIdTable) {
            found = found ||
                    (row.VendorId == id.VendorId && row.DeviceId == id.DeviceId && row.Module == 5 && !row.Special);
        }
        if (!found) return false;
    }
    return true;
}
// Stops the build when the descriptor and the identity table drift apart, for example after a
// device ID is added to BRAK_DEVICE_IDS alone.
static_assert(AreBrakPorts(), "the 40G descriptor lists 40G ports of the identity table");

// The family code 0 row ends the descriptor, because the caller of _TarnBrakGetSupportedDevices
// receives only a pointer and no row count.
constexpr TARN_SUPPORTED_DEVICES BRAK_SUPPORTED_DEVICES[] = {
    {TARN_MAC_TYPE_BRAK, BRAK_DEVICE_IDS, sizeof(BRAK_DEVICE_IDS) / sizeof(BRAK_DEVICE_IDS[0])},
    {0, nullptr, 0},
};

// Returned in place of a mode text when the current mode is unknown or refused. It contains
// neither "40" nor "10", so once copied into the description it makes _TarnBrakGetPortSpeed answer
// "N/A".
constexpr const char* kInvalidMode = "Invalid";

// Reads "a.b.c" or "a.b.c.d" (d is then 0).
bool ParseVersion(const char* text, int* version) {
    version[3] = 0;
    int fields = KopScanFormattedString(text, "%d.%d.%d.%d", &version[0], &version[1], &version[2], &version[3]);
    return fields == 3 || fields == 4;
}

// The flash size of the device's adapter, logged when it cannot be read.
uint32_t ReadFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* flash_size) {
    uint32_t status = KopGetFlashSize(handle, flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopGetFlashSize - %s\n", KopStatusTextOrUnknown(status));
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

// A word of the NVM for the parses; failures are logged and read as 3.
uint32_t ReadWord(TARN_DEVICE* device, uint32_t offset, uint16_t* value) {
    uint32_t status = _TarnBrakReadNvmWord(device, offset, value);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnBrakReadNvmWord status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

// A pointer word of the shadow RAM, converted to its word offset and checked.
uint32_t ReadPointer(TARN_DEVICE* device, uint32_t word, uint32_t flash_size, const char* name, uint32_t* offset) {
    uint16_t pointer = 0;
    uint32_t status = ReadWord(device, word, &pointer);
    if (status != TARN_SUCCESS) return status;
    *offset = _TarnBrakNvmPointerToWordOffset(pointer);
    if (!_TarnBrakIsNvmPointerValid(*offset, flash_size)) {
        TARN_LOG_TEXT(name);
        return TARN_INVALID_IMAGE;
    }
    return TARN_SUCCESS;
}

// A length word that must lie below half the flash size (the flash's size in words).
uint32_t ReadBoundedWord(TARN_DEVICE* device, uint32_t offset, uint32_t flash_size, const char* name, uint16_t* value) {
    uint32_t status = ReadWord(device, offset, value);
    if (status != TARN_SUCCESS) return status;
    if (*value >= flash_size / 2) {
        TARN_LOG_TEXT(name);
        return TARN_INVALID_IMAGE;
    }
    return TARN_SUCCESS;
}

// The check of ReadPointer for offsets that were computed rather than read, such as the metadata
// start plus a relative offset. The name is the log text that tells which structure was bad.
uint32_t CheckOffset(uint32_t offset, uint32_t flash_size, const char* name) {
    if (!_TarnBrakIsNvmPointerValid(offset, flash_size)) {
        TARN_LOG_TEXT(name);
        return TARN_INVALID_IMAGE;
    }
    return TARN_SUCCESS;
}

// Two pairs of values name the same mode, and the lookup works in both directions: 0x0103 gives
// 0x6403 and 0x6403 gives 0x0103. Values outside the pairs give 0.
uint16_t AliasOf(uint16_t value) {
    switch (value) {
        case 0x0103:
            return 0x6403;
        case 0x6403:
            return 0x0103;
        case 0x0501:
            return 0xF401;
        case 0xF401:
            return 0x0501;
        default:
            return 0;
    }
}

// Answers the first entry with this value, or null. The pointer leads into the device's own array,
// so it must not be kept across _TarnBrakFreeLinkModes or another parse, which frees that array.
const TARN_BRAK_LINK_MODE* FindModeByValue(TARN_DEVICE* device, uint16_t value) {
    for (uint32_t i = 0; i < device->LinkModeCount; ++i) {
        if (device->LinkModes[i].Value == value) return &device->LinkModes[i];
    }
    return nullptr;
}

}  // namespace

// ---- NVM words, pointers, versions ----

uint32_t _TarnBrakReadNvmWord(TARN_DEVICE* device, uint32_t offset, uint16_t* value) {
    // Offsets are in words throughout. The shadow RAM size decides which of two read paths serves
    // the word, so callers can follow a pointer without knowing whether its target lies inside the
    // shadow RAM or further out in the flash.
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr || value == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t shadow_ram_words = 0;
    uint32_t status = KopGetEepromSize(handle, &shadow_ram_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopGetEepromSize - %s\n", KopStatusTextOrUnknown(status));
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    if (offset < shadow_ram_words) {
        status = KopReadEeprom16(handle, offset, value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopReadEeprom16 - %s\n", KopStatusTextOrUnknown(status));
            return TARN_CANNOT_ACCESS_ADAPTER;
        }
    } else {
        // The flash read takes a byte offset, hence the doubling: word 0x10000 is read at byte
        // 0x20000.
        status = KopReadFlash16(handle, offset * 2, value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopReadFlash16 - %s\n", KopStatusTextOrUnknown(status));
            return TARN_CANNOT_ACCESS_ADAPTER;
        }
    }
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "[%04x] = %04x\n", offset, *value);
    return TARN_SUCCESS;
}

// Bit 15 set (0xFFFF aside): a count of 4 KiB sectors.
uint32_t _TarnBrakNvmPointerToWordOffset(uint16_t pointer) {
    // A sector of 4 KiB holds 2048 words, so pointer 0x8010 means 16 sectors, word offset 32768.
    // Without bit 15 the pointer already is a word offset. 0xFFFF passes through unchanged so that
    // _TarnBrakIsNvmPointerValid can still recognise and refuse it.
    if ((pointer & 0x8000) != 0 && pointer != 0xFFFF) return uint32_t{pointer & 0x7FFFu} * 2048;
    return pointer;
}

// The flash size is in bytes and the offset in words, so the limit is half the size: a flash of
// 0x400000 bytes accepts offsets up to 0x1FFFFF.
bool _TarnBrakIsWordOffsetInNvm(uint32_t offset, uint32_t flash_size) { return offset < flash_size / 2; }

// Takes a word offset, so a raw pointer must go through _TarnBrakNvmPointerToWordOffset first.
// Besides offsets past the end of the flash, the values 0, 0x7FFF and 0xFFFF are refused wherever
// they come from, even as the sum of a base and a relative offset.
bool _TarnBrakIsNvmPointerValid(uint32_t offset, uint32_t flash_size) {
    if (offset == 0 || offset == 0x7FFF || offset == 0xFFFF || !_TarnBrakIsWordOffsetInNvm(offset, flash_size)) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Invalid NVM pointer: %04x\n", offset);
        return false;
    }
    return true;
}

// Splits versions into three ranges: up to 0x0FFF the image counts as invalid, 0x1000 to 0x2FFF is
// a valid image without QSFP+ configuration support, and from 0x3000 on the metadata can be
// parsed. The two failures keep separate statuses because they end in different closing messages.
uint32_t _TarnBrakIsNvmStructureVersionValid(uint16_t version) {
    if (version <= 0x0FFF) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Invalid NVM structure version: %04x\n", version);
        TARN_LOG_TEXT("NvmStructureVersion invalid");
        return TARN_INVALID_IMAGE;
    }
    if (version <= 0x2FFF) {
        TARN_LOG_TEXT("NvmStructureVersion version");
        return TARN_QSFP_CONFIG_NOT_SUPPORTED;
    }
    return TARN_SUCCESS;
}

// ---- parsing the NVM ----

void _TarnBrakFreeLinkModes(TARN_DEVICE* device) {
    // Relies on LinkModeCount covering exactly the entries whose text has been set, which
    // _TarnBrakParseMetadata keeps true while it fills the array. Pointer and count are reset
    // together, so a second call does nothing and a new parse starts from an empty list.
    if (device == nullptr) return;
    if (device->LinkModes != nullptr) {
        for (uint32_t i = 0; i < device->LinkModeCount; ++i) KOP_FREE(device->LinkModes[i].Text);
        KOP_FREE(device->LinkModes);
    }
    device->LinkModes = nullptr;
    device->LinkModeCount = 0;
}

// Follows the NVM from fixed shadow RAM words to the metadata, from there to the table of super
// features, then to the option array of the QSFP+ feature and finally to each option's text. Each
// offset is checked before it is followed, so a damaged image ends in TARN_INVALID_IMAGE instead
// of stray reads. The result is the device's LinkModes array; the current mode is read separately
// by _TarnBrakParseFeatureConfiguration.
uint32_t _TarnBrakParseMetadata(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    if (device == nullptr || device->ActivePort == nullptr) return TARN_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: Cannot access the device\n");
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    uint32_t flash_size = 0;
    uint32_t status = ReadFlashSize(handle, &flash_size);
    if (status != TARN_SUCCESS) return status;

    uint16_t version = 0;
    if ((status = ReadWord(device, TARN_BRAK_SR_NVM_STRUCTURE_VERSION, &version)) != TARN_SUCCESS) return status;
    // The version comes before the pointers because the layout walked below is accepted only from
    // 0x3000 on.
    if ((status = _TarnBrakIsNvmStructureVersionValid(version)) != TARN_SUCCESS) return status;

    uint32_t feature_config = 0;
    uint32_t metadata = 0;
    uint32_t immediate_fields = 0;
    // The conditions run left to right and stop at the first failure, so status holds the result
    // of the read that failed. The immediate fields pointer is only checked here; its target is
    // not read.
    if ((status = ReadPointer(device, TARN_BRAK_SR_FEATURE_CONFIG_POINTER, flash_size,
                              "FeatureConfigurationPointer invalid", &feature_config)) != TARN_SUCCESS ||
        (status = ReadPointer(device, TARN_BRAK_SR_METADATA_POINTER, flash_size, "MetadataPointer invalid",
                              &metadata)) != TARN_SUCCESS ||
        (status = ReadPointer(device, TARN_BRAK_SR_IMMEDIATE_FIELDS_POINTER, flash_size,
                              "ImmediateFieldsPointer invalid", &immediate_fields)) != TARN_SUCCESS) {
        return status;
    }

    uint16_t value = 0;
    // Only the bound matters here; the length itself is dropped, and value is reused for later
    // checks of the same kind.
    if ((status = ReadBoundedWord(device, feature_config, flash_size, "FeatureConfigurationLength invalid", &value)) !=
        TARN_SUCCESS) {
        return status;
    }
    uint16_t super_offset = 0;
    uint16_t immediate_offset = 0;
    if ((status = ReadWord(device, metadata + 1, &super_offset)) != TARN_SUCCESS ||
        (status = ReadWord(device, metadata + 2, &immediate_offset)) != TARN_SUCCESS) {
        return status;
    }
    // Both offsets count from the start of the metadata, not from the word that holds them. With
    // metadata at 0x4000 and 0x0120 in its second word, the super feature table starts at 0x4120.
    // The sum is 32 bits wide, so it cannot wrap as a 16-bit one would.
    const uint32_t super_module = metadata + super_offset;
    const uint32_t immediate_module = metadata + immediate_offset;
    uint16_t super_count = 0;
    // The computed module offsets are checked before their first words are read, and the order of
    // the conditions ensures that. Of the counts read here only super_count is used afterwards;
    // the others just have to be plausible.
    if ((status = CheckOffset(super_module, flash_size, "MetadataPointer + SuperFeatureModuleOffset invalid")) !=
            TARN_SUCCESS ||
        (status = CheckOffset(immediate_module, flash_size, "MetadataPointer + ImmediateFieldsModuleOffset invalid")) !=
            TARN_SUCCESS ||
        (status = ReadBoundedWord(device, metadata + 4, flash_size, "NumberOfFeatures invalid", &value)) !=
            TARN_SUCCESS ||
        (status = ReadBoundedWord(device, super_module, flash_size, "NumberOfSuperFeatures invalid", &super_count)) !=
            TARN_SUCCESS ||
        (status = ReadBoundedWord(device, immediate_module, flash_size, "ImmediateFieldsModuleLength invalid",
                                  &value)) != TARN_SUCCESS) {
        return status;
    }

    // The super feature of the QSFP+ link mode.
    uint32_t entry = 0;
    bool found = false;
    // Super features follow the count word as records of six words, so record 0 starts at
    // super_module + 1 and record 2 at super_module + 13. The loop condition stops on a match
    // before k moves on, which leaves entry at the matching record for the reads below.
    for (uint32_t k = 0; k < super_count && !found; ++k) {
        entry = super_module + 1 + 6 * k;
        uint16_t feature_id = 0;
        if ((status = ReadWord(device, entry, &feature_id)) != TARN_SUCCESS) return status;
        found = feature_id == TARN_BRAK_QSFP_FEATURE_ID;
    }
    // A table with no records ends here too, as the loop then never runs.
    if (!found) {
        TARN_LOG_STATUS("QsfpSuperFeatureEntryFound status", TARN_INVALID_IMAGE);
        return TARN_INVALID_IMAGE;
    }
    // Word 3 of the record holds the number of options and word 5 the offset of their array, again
    // relative to the start of the metadata.
    uint16_t option_count = 0;
    uint16_t array_offset = 0;
    if ((status = ReadWord(device, entry + 3, &option_count)) != TARN_SUCCESS ||
        (status = ReadWord(device, entry + 5, &array_offset)) != TARN_SUCCESS) {
        return status;
    }
    const uint32_t options = metadata + array_offset;
    if ((status = CheckOffset(options, flash_size, "MetadataPointer + SuperFeature.OptionsArrayPtr invalid")) !=
        TARN_SUCCESS) {
        return status;
    }

    // The earlier list is dropped only now, when the tables leading to the options have passed
    // their checks. A failure before this point leaves the device with the modes of its last
    // parse. From here on, text pointers taken from the old list are dead.
    _TarnBrakFreeLinkModes(device);
    // A feature without options is a success with an empty list, not an error.
    if (option_count == 0) return TARN_SUCCESS;
    // The array belongs to the device at once, while LinkModeCount is still 0. The early returns
    // in the loop below therefore need no cleanup of the array: _TarnBrakFreeLinkModes releases it
    // together with the entries counted so far.
    device->LinkModes =
        static_cast<TARN_BRAK_LINK_MODE*>(KOP_ALLOCATE(uint32_t{option_count} * sizeof(TARN_BRAK_LINK_MODE)));
    if (device->LinkModes == nullptr) {
        TARN_LOG_TEXT("KopAllocateMemory returns NULL");
        return TARN_OUT_OF_MEMORY;
    }
    // Options are records of three words: the mode value, the offset of its description, and a
    // third word that is not read. Option 2 is found at options + 6 and options + 7.
    for (uint32_t j = 0; j < option_count; ++j) {
        uint16_t mode_value = 0;
        uint16_t description_offset = 0;
        if ((status = ReadWord(device, options + 3 * j, &mode_value)) != TARN_SUCCESS ||
            (status = ReadWord(device, options + 3 * j + 1, &description_offset)) != TARN_SUCCESS) {
            return status;
        }
        const uint32_t description = metadata + description_offset;
        if ((status = CheckOffset(description, flash_size,
                                  "MetadataPointer + SuperFeatureOption.DescriptionPtr invalid")) != TARN_SUCCESS) {
            return status;
        }
        uint16_t length = 0;
        if ((status = ReadWord(device, description, &length)) != TARN_SUCCESS) return status;
        // The description is a length word followed by that many words of text, so its last word
        // lies at description + length and must be inside the flash. The sum is taken in 64 bits
        // so that the doubling cannot overflow.
        if ((uint64_t{description} + length) * 2 >= flash_size) {
            TARN_LOG_TEXT("DescriptionEndOffset invalid");
            return TARN_INVALID_IMAGE;
        }
        // Two characters for each word, and one byte for the terminator.
        auto* text = static_cast<char*>(KOP_ALLOCATE(uint32_t{length} * 2 + 1));
        if (text == nullptr) {
            TARN_LOG_TEXT("KopAllocateMemory returns NULL");
            return TARN_OUT_OF_MEMORY;
        }
        for (uint32_t w = 0; w < length; ++w) {
            uint16_t characters = 0;
            if ((status = ReadWord(device, description + 1 + w, &characters)) != TARN_SUCCESS) {
                // This text is not yet in the array, so _TarnBrakFreeLinkModes would not find it;
                // it has to be freed here.
                KOP_FREE(text);
                return status;
            }
            // The low byte is the first character: the word 0x3034 becomes '4' (0x34) and then '0'
            // (0x30), which reads "40".
            text[2 * w] = static_cast<char>(characters & 0xFF);
            text[2 * w + 1] = static_cast<char>(characters >> 8);
        }
        text[2 * length] = '\0';
        // A text with an odd number of characters can fill its last byte with 0xFF; that byte is
        // turned into an earlier terminator. The length test keeps the index from falling before
        // the buffer when the description is empty.
        if (length != 0 && static_cast<uint8_t>(text[2 * length - 1]) == 0xFF) text[2 * length - 1] = '\0';
        device->LinkModes[j] = {mode_value, length, text};
        // Raised only after the entry is complete, so the count never includes an entry whose text
        // pointer is unset.
        device->LinkModeCount = static_cast<uint16_t>(j + 1);
    }
    return TARN_SUCCESS;
}

// Finds the QSFP+ entry in the feature configuration and stores its value as the current link
// mode, together with the entry's index. Both fields keep their earlier contents when the read
// fails or the entry is absent.
uint32_t _TarnBrakParseFeatureConfiguration(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: VrexGetAdapterHandle\n");
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    uint32_t flash_size = 0;
    uint32_t status = ReadFlashSize(handle, &flash_size);
    if (status != TARN_SUCCESS) return status;
    uint32_t feature_config = 0;
    if ((status = ReadPointer(device, TARN_BRAK_SR_FEATURE_CONFIG_POINTER, flash_size,
                              "FeatureConfigurationPointer invalid", &feature_config)) != TARN_SUCCESS) {
        return status;
    }
    uint16_t count = 0;
    if ((status = ReadBoundedWord(device, feature_config, flash_size, "FeatureConfigurationLength invalid", &count)) !=
        TARN_SUCCESS) {
        return status;
    }
    // An empty configuration gives the same status as one that lacks the entry, but without a log
    // line.
    if (count == 0) return TARN_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t feature_id = 0;
        // The entries follow the length word as pairs of feature ID and value. Entry 3 has its ID
        // at feature_config + 7 and its value at feature_config + 8. The first entry with the
        // QSFP+ ID ends the search.
        if ((status = ReadWord(device, feature_config + 1 + 2 * i, &feature_id)) != TARN_SUCCESS) return status;
        if (feature_id != TARN_BRAK_QSFP_FEATURE_ID) continue;
        uint16_t value = 0;
        if ((status = ReadWord(device, feature_config + 2 + 2 * i, &value)) != TARN_SUCCESS) return status;
        device->CurrentLinkMode = value;
        device->LinkModeEntryIndex = static_cast<uint16_t>(i);
        return TARN_SUCCESS;
    }
    TARN_LOG_TEXT("QSFP+ feature configuration entry not found");
    return TARN_INVALID_PARAMETER;
}

// Metadata, then the texts cut before "(" and trimmed, then the current mode.
uint32_t _TarnBrakParseAnvm(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    uint32_t status = _TarnBrakParseMetadata(device);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnBrakParseMetadata status", status);
        return status;
    }
    // The cut text is what the user sees and has to type: "4x10 (note)" becomes "4x10 " at the
    // bracket and "4x10" after the trim. It is shortened in place, so DescriptionLength still
    // gives the word count read from the NVM.
    for (uint32_t i = 0; i < device->LinkModeCount; ++i) {
        char* text = device->LinkModes[i].Text;
        char* bracket = std::strchr(text, '(');
        if (bracket != nullptr) *bracket = '\0';
        TarnTrimRight(text);
    }
    status = _TarnBrakParseFeatureConfiguration(device);
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("_TarnBrakParseFeatureConfiguration status", status);
    return status;
}

// ---- modes ----

uint32_t _TarnBrakIsOptionSupported(TARN_DEVICE* device, const char* mode) {
    // Judges a mode by its text alone, without looking it up in the device's list. The
    // controller's revision is asked for on each call, so callers that loop over the modes repeat
    // that query and can also get an access failure as the answer.
    if (device == nullptr || mode == nullptr || device->ActivePort == nullptr) return TARN_INVALID_PARAMETER;
    KOP_DEVICE_LOCATION location{};
    uint32_t status = TarnGetPciLocation(device, &location);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return status;
    }
    KOP_DEVICE information{};
    status = KopGetDeviceInformation(location, &information);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetDeviceInformation error", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    // Controllers of revision 1 refuse each mode whose text contains "40": there "1x40" is turned
    // down and "4x10" passes. On other revisions the text does not matter.
    if (information.RevisionId == 1 && std::strstr(mode, "40") != nullptr)
        return TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED;
    return TARN_SUCCESS;
}

// Needs a parsed device. The mode is looked up by its exact value first and by its alias second,
// so a current value of 0x6403 still finds a list entry of 0x0103. The text belongs to the device
// and dies with the next parse.
const char* _TarnBrakGetCurrentLinkModeString(TARN_DEVICE* device) {
    if (device == nullptr || device->ActivePort == nullptr) return kInvalidMode;
    const TARN_BRAK_LINK_MODE* mode = FindModeByValue(device, device->CurrentLinkMode);
    if (mode == nullptr) mode = FindModeByValue(device, AliasOf(device->CurrentLinkMode));
    if (mode == nullptr) return kInvalidMode;
    // Only a definite refusal hides the mode. When the revision cannot be read, the text found in
    // the NVM is still returned.
    if (_TarnBrakIsOptionSupported(device, mode->Text) == TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED) return kInvalidMode;
    return mode->Text;
}

void _TarnBrakDisplaySupportedLinkModes(TARN_DEVICE* device) {
    if (device == nullptr) return;
    const char* current = _TarnBrakGetCurrentLinkModeString(device);
    if (std::strstr(current, kInvalidMode) != nullptr) current = kInvalidMode;
    std::printf("%s\n", "\nAdapter supports QSFP+ Configuration modification.");
    std::printf("Current Configuration: %s\n\n", current);
    std::printf("Supported Configurations: ");
    for (uint32_t i = 0; i < device->LinkModeCount; ++i) {
        // Stricter than the line for the current mode: a mode is listed only when the check
        // succeeds, so a failed revision query leaves it out.
        if (_TarnBrakIsOptionSupported(device, device->LinkModes[i].Text) == TARN_SUCCESS) {
            std::printf(" %s\n", device->LinkModes[i].Text);
        }
    }
}

namespace {

// Writes the QSFP+ feature entry {0xFFF1, flags 0, value} into the shadow RAM.
uint32_t BrakWriteLinkModeEntry(KOP_ADAPTER_HANDLE handle, uint16_t value) {
    // Fields are stored low byte first, whatever the host's byte order. For the value 0x6403 the
    // record starts F1 FF 00 00 03 64.
    uint8_t record[TARN_NVM_FEATURE_RECORD_SIZE] = {
        static_cast<uint8_t>(TARN_BRAK_QSFP_FEATURE_ID & 0xFF),
        static_cast<uint8_t>(TARN_BRAK_QSFP_FEATURE_ID >> 8),
        0,
        0,
        static_cast<uint8_t>(value & 0xFF),
        static_cast<uint8_t>(value >> 8),
    };
    return KopWriteNvmFeatureConfig(handle, record, sizeof(record), 1);
}

// After a failed checksum update the shadow RAM holds the new entry with a stale checksum: the
// earlier value goes back (the checksum then holds again) and the checksum update runs once more.
// When the earlier value cannot be written back (a command left unanswered keeps every later one
// from the firmware), the user is told that the adapter may still show the new mode.
void BrakRestoreLinkModeEntry(KOP_ADAPTER_HANDLE handle, uint16_t earlier) {
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Restore the earlier feature configuration.\n");
    uint32_t status = BrakWriteLinkModeEntry(handle, earlier);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopWriteNvmFeatureConfig - %s\n", KopStatusTextOrUnknown(status));
        std::printf("\nThe link mode change could not be undone and may show until the next restart.");
        return;
    }
    status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopUpdateEepromChecksum - %s\n", KopStatusTextOrUnknown(status));
    }
}

}  // namespace

// Changes the mode in three steps under flash ownership: write the entry, update the checksum,
// release. It works on the list and current value of the last parse, so _TarnBrakParseAnvm must
// run first. Whichever step fails, the ownership release is still attempted before the return.
uint32_t _TarnBrakSetLinkMode(TARN_DEVICE* device, const char* mode) {
    TARN_LOG_ENTRY();
    if (device == nullptr || mode == nullptr || device->ActivePort == nullptr) return TARN_INVALID_PARAMETER;
    const TARN_BRAK_LINK_MODE* wanted = nullptr;
    for (uint32_t i = 0; i < device->LinkModeCount && wanted == nullptr; ++i) {
        // The user's word must match the whole cut text, though not its case. The first match
        // wins.
        if (WemStringCompareNoCase(device->LinkModes[i].Text, mode) == 0) wanted = &device->LinkModes[i];
    }
    if (wanted == nullptr) return TARN_PORT_CONFIG_NOT_SUPPORTED;
    // Decided before ownership is taken, so asking for the mode already set writes nothing to the
    // NVM.
    if (wanted->Value == device->CurrentLinkMode) return TARN_SAME_PORT_OPTION;

    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: VrexGetAdapterHandle\n");
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopAcquireFlashOwnership - %s\n", KopStatusTextOrUnknown(status));
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    std::printf("\nChanging the configuration...");
    // The progress text has no newline, so a line-buffered stdout would hold it back until the
    // change is over.
    std::fflush(stdout);
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Begin QSFP+ link mode change from %s to %s\n",
                  _TarnBrakGetCurrentLinkModeString(device), mode);
    KopDelayMilliseconds(100);
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Write the new feature configuration to Shadow RAM.\n");

    status = BrakWriteLinkModeEntry(handle, wanted->Value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopWriteNvmFeatureConfig - %s\n", KopStatusTextOrUnknown(status));
        // Nothing is restored here, since the write itself was refused; only the ownership has to
        // be given back.
        KopReleaseFlashOwnership(handle);
        return TARN_PORT_CONFIG_NOT_SUPPORTED;
    }
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Update the Shadow RAM checksum (4 bytes)\n");
    // Must follow the write, because the new entry makes the stored checksum stale.
    status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopUpdateEepromChecksum - %s\n", KopStatusTextOrUnknown(status));
        // CurrentLinkMode still holds the earlier value at this point, and the restore has to come
        // before the release because it writes to the shadow RAM as well.
        BrakRestoreLinkModeEntry(handle, device->CurrentLinkMode);
        KopReleaseFlashOwnership(handle);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    status = KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Error: KopReleaseFlashOwnership - %s\n", KopStatusTextOrUnknown(status));
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    // Updated last, when write, checksum and release have all succeeded. An earlier update would
    // hand the new value to BrakRestoreLinkModeEntry and make the restore pointless.
    device->CurrentLinkMode = wanted->Value;
    std::printf("Done.\n");
    return TARN_SUCCESS;
}

// ---- slots ----

uint32_t _TarnBrakGetPortOptions(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    uint32_t status = _TarnBrakParseAnvm(device);
    if (status != TARN_SUCCESS) return status;
    std::snprintf(device->Description, sizeof(device->Description), "%s", _TarnBrakGetCurrentLinkModeString(device));
    return TARN_SUCCESS;
}

// Parses first, because _TarnBrakSetLinkMode compares the request with the device's list and
// current value. When the requested mode does not pass the support check, for whatever reason, the
// user is shown the modes that do.
uint32_t _TarnBrakSetPortOption(TARN_DEVICE* device, const char* option) {
    TARN_LOG_ENTRY();
    uint32_t status = _TarnBrakParseAnvm(device);
    if (status != TARN_SUCCESS && status != TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED) return status;
    if (_TarnBrakIsOptionSupported(device, option) == TARN_SUCCESS) {
        status = _TarnBrakSetLinkMode(device, option);
        if (status != TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED) return status;
    }
    _TarnBrakDisplaySupportedLinkModes(device);
    return TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED;
}

// Prints the list of the last parse and reads no NVM words itself, so the options must have been
// fetched before.
uint32_t _TarnBrakPrintPortOptions(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    static constexpr const char* kHeader[] = {
        "Available Port Options:",
        "======================================",
        " Active  Port                         ",
        " Option  Option (Gbps)                ",
        "======== =============================",
    };
    for (const char* line : kHeader) std::printf("%s\n", line);
    const char* current = _TarnBrakGetCurrentLinkModeString(device);
    uint32_t result = TARN_SUCCESS;
    for (uint32_t i = 0; i < device->LinkModeCount; ++i) {
        const char* text = device->LinkModes[i].Text;
        result = _TarnBrakIsOptionSupported(device, text);
        // Modes that fail the check get no row.
        if (result != TARN_SUCCESS) continue;
        // The active row is found by text rather than by value, so a current value known only
        // through its alias is marked too. The mark is padded to the eight characters of its
        // column.
        TarnPrintColumns("%8s %#29s\n", std::strcmp(text, current) == 0 ? "    X   " : " ", text);
    }
    return result;
}

// The ports of this family share one answer; the port number only has to be within the device's
// list.
const char* _TarnBrakGetConnectorType(TARN_DEVICE* device, uint32_t port) {
    return device != nullptr && port < TarnDevicePortCount(device) ? "QSFP" : "N/A";
}

// Works from the description that _TarnBrakGetPortOptions stored and gives "N/A" before that has
// run. "40" is tried before "10", so a text that contains both is reported as 40.
const char* _TarnBrakGetPortSpeed(TARN_DEVICE* device, uint32_t port) {
    if (device == nullptr || port >= TarnDevicePortCount(device)) return "N/A";
    if (std::strstr(device->Description, "40") != nullptr) return "40";
    if (std::strstr(device->Description, "10") != nullptr) return "10";
    return "N/A";
}

// A dash keeps the column filled for a value this family does not report.
const char* _TarnBrakGetQuadsCount(TARN_DEVICE* /*device*/) { return "-"; }

const char* _TarnBrakGetLanesPerPfCount(TARN_DEVICE* /*device*/, uint32_t /*port*/) { return "-"; }

// ---- base driver, recovery, firmware version ----

uint32_t _TarnBrakCheckBaseDriverCapability(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_DEVICE_LOCATION location{};
    uint32_t status = TarnGetPciLocation(device, &location);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return status;
    }
    const KOP_MAC_TYPE family = static_cast<KOP_MAC_TYPE>(_KopGetDeviceMacType(&location));
    const char* minimum_text = nullptr;
    // Leaves minimum_text null when no row fits, which the next test takes as nothing to check.
    for (const TARN_BASE_DRIVER_PARAMS* row = Global_BaseDriverParams; row->FamilyCode != 0; ++row) {
        if (row->FamilyCode == family) minimum_text = row->MinimumVersion;
    }
    if (minimum_text == nullptr) return TARN_SUCCESS;
    int minimum[4] = {};
    if (!ParseVersion(minimum_text, minimum)) {
        TARN_LOG_TEXT("KopScanFormattedString error");
        device->DeviceStatus = TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED;
        return TARN_BASE_DRIVER_NOT_SUPPORTED;
    }
    char installed_text[32] = {};
    status = KopGetBaseDriverVersionByLocation(&location, installed_text, sizeof(installed_text));
    // Three outcomes are kept apart: no driver at all, a platform that cannot tell (accepted,
    // since nothing can be compared), and other errors, which count as an unsupported driver.
    if (status == KOP_BASE_DRIVER_NOT_FOUND) {
        TARN_LOG_STATUS("KopGetBaseDriverVersionByLocation status", status);
        device->DeviceStatus = TARN_DEVICE_NO_BASE_DRIVER;
        return TARN_BASE_DRIVER_NOT_AVAILABLE;
    }
    if (status == KOP_NOT_IMPLEMENTED) {
        TARN_LOG_STATUS("KopGetBaseDriverVersionByLocation status", status);
        return TARN_SUCCESS;
    }
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetBaseDriverVersionByLocation error", status);
        device->DeviceStatus = TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED;
        return TARN_BASE_DRIVER_NOT_SUPPORTED;
    }
    int installed[4] = {};
    if (!ParseVersion(installed_text, installed)) {
        TARN_LOG_TEXT("KopScanFormattedString error");
        device->DeviceStatus = TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED;
        return TARN_BASE_DRIVER_NOT_SUPPORTED;
    }
    // The first field that differs decides, and fields compare as numbers. Against 1.4.12, version
    // 1.10.0 passes because 10 is above 4, and 1.4.9 fails because 9 is below 12. Equal versions
    // run through the loop and pass.
    for (int i = 0; i < 4; ++i) {
        if (installed[i] > minimum[i]) return TARN_SUCCESS;
        if (installed[i] < minimum[i]) {
            TARN_LOG_TEXT("Base driver version below the minimum");
            device->DeviceStatus = TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED;
            return TARN_BASE_DRIVER_NOT_SUPPORTED;
        }
    }
    return TARN_SUCCESS;
}

// Treats modes 1, 2 and 4 as recovery and lets other values through as success. A failed query is
// reported as an access error, so it is not mistaken for either answer.
uint32_t _TarnBrakCheckFwRecoveryMode(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t mode = 0;
    uint32_t status = KopGetFirmwareRecoveryMode(handle, &mode);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetFirmwareRecoveryMode status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return mode == 1 || mode == 2 || mode == 4 ? TARN_RECOVERY_MODE : TARN_SUCCESS;
}

// The family writes "FW:%d.%d API:%d.%d %s" into a 64-byte text, which is what it is given.
uint32_t _TarnBrakGetFirmwareVersion(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_INVALID_PARAMETER;
    char text[64] = {};
    uint32_t status = KopGetFirmwareVersion(handle, text);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetFirmwareVersion status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    // Guarantees an end for the scan below even if the text fills the whole buffer.
    text[sizeof(text) - 1] = '\0';
    uint16_t fw_major = 0;
    uint16_t fw_minor = 0;
    uint16_t api_major = 0;
    uint16_t api_minor = 0;
    // Text after the API version is ignored: "FW:7.10 API:1.8 abc" gives 7, 10, 1 and 8.
    int fields = KopScanFormattedString(text, "FW:%hu.%hu API:%hu.%hu", &fw_major, &fw_minor, &api_major, &api_minor);
    // The numbers go into locals first, so a text that does not yield all four leaves the device's
    // versions untouched.
    if (fields < 4) {
        TARN_LOG_STATUS("KopScanFormattedString status", static_cast<uint32_t>(fields));
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    device->FwMajor = fw_major;
    device->FwMinor = fw_minor;
    device->ApiMajor = api_major;
    device->ApiMinor = api_minor;
    const KOP_DEVICE_LOCATION& location = handle->Location;
    TarnDebugLog(TARN_DEBUG_FLOW, "[%02u:%03u:%03u:%02u] FW: %d.%d API: %d.%d.%d\n", TarnLocationSegment(location),
                 TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location),
                 device->FwMajor, device->FwMinor, device->ApiMajor, device->ApiMinor, device->ApiPatch);
    return TARN_SUCCESS;
}

const TARN_SUPPORTED_DEVICES* _TarnBrakGetSupportedDevices() { return BRAK_SUPPORTED_DEVICES; }

// Fills ten of the fourteen slots. Those for TX balancing and S-IOV are not touched, so they must
// already be null for the wrappers to answer TARN_NOT_IMPLEMENTED.
uint32_t _TarnBrakInitializeTdiFunctions(TARN_DEVICE* device) {
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    TARN_TDI_FUNCTIONS& f = device->Operations;
    f.CheckDriverCapability = _TarnBrakCheckBaseDriverCapability;
    f.CheckFwRecoveryMode = _TarnBrakCheckFwRecoveryMode;
    f.GetOptions = _TarnBrakGetPortOptions;
    f.SetPortOption = _TarnBrakSetPortOption;
    f.PrintPortOptions = _TarnBrakPrintPortOptions;
    f.GetFirmwareVersion = _TarnBrakGetFirmwareVersion;
    f.GetConnectorType = _TarnBrakGetConnectorType;
    f.GetPortSpeed = _TarnBrakGetPortSpeed;
    f.GetQuadsCount = _TarnBrakGetQuadsCount;
    f.GetLanesPerPfCount = _TarnBrakGetLanesPerPfCount;
    return TARN_SUCCESS;
}

#undef TARN_MODULE_NAME
