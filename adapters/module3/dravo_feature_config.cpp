// Adapter module 3: SarvoEM_a's feature configuration and immediate fields in the NVM, their writes
// through the firmware and the preservation of the device's feature values across an NVM update.
#include "dravo_feature_config.h"

#include <cstring>

#include "dravo_common_swfw.h"
#include "dravo_i.h"
#include "dravo_osdep.h"
#include "kop.h"

namespace {

// Moves ID/value pairs between the device's NVM, a new image in memory and the firmware's
// host-interface buffer. The NVM and the image hold a pair as two 16-bit words behind a length
// word, while callers and the firmware use four bytes, so the readers and writers convert between
// the two forms. Reading takes two calls: one without a buffer returns the pair count, the next
// fills a buffer of that size. Preservation builds on this: it reads the device's items, merges
// their values into the image's items by ID and writes the image's list back. Writes through the
// firmware bypass the conversion and send the caller's bytes behind a command block.
constexpr const char* kFile = "adapters/module3/dravo_feature_config";
constexpr uint32_t kLog = KOP_DEBUG_FLASH;
constexpr uint16_t kEndOfItems = 0xFFFF;
constexpr uint32_t kDataRegister = DRAVO_HI_BUFFER + KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES;

void Enter(const char* name) { KopDebugPrint(kLog, "Entering %s\n", name); }

// A module pointer whose bits 14:0 are all ones names no module.
bool Absent(uint16_t pointer) { return (pointer & 0x7FFF) == 0x7FFF; }
// The feature module's first word: with bit 15 the pointer counts 4 KB units.
uint32_t FeatureModuleStart(uint16_t pointer) {
    // Offsets in this code count 16-bit words, so a 4 KB unit is 2048 of them. A pointer of 0x8003
    // gives 3 * 2048 = 0x1800, while 0x0123 is taken as the offset itself.
    return (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 2048 : pointer;
}

// Splits by shifting, so the byte order does not depend on the host: ID 0x0102 with value 0xA0B0
// becomes the bytes 01 02 A0 B0. ItemId and ItemValue reverse it.
KopDravoNvmConfigItem MakeItem(uint16_t id, uint16_t value) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}
uint16_t ItemId(const KopDravoNvmConfigItem& item) { return static_cast<uint16_t>(item.IdHigh << 8 | item.IdLow); }
uint16_t ItemValue(const KopDravoNvmConfigItem& item) {
    return static_cast<uint16_t>(item.ValueHigh << 8 | item.ValueLow);
}

// Converts up to `pairs` ID/value pairs of `words` into items, stopping at an ID of 0xFFFF; the count.
uint32_t ConvertItems(const uint16_t* words, uint32_t pairs, KopDravoNvmConfigItem* items) {
    // The ID is tested before the pair is stored, so the end marker does not become an item. A
    // module with room for 8 pairs and 0xFFFF as its fourth ID yields 3.
    uint32_t k = 0;
    for (; k < pairs && words[2 * k] != kEndOfItems; ++k) items[k] = MakeItem(words[2 * k], words[2 * k + 1]);
    return k;
}

// The image's module: its first word and its length word, within the image.
uint32_t LocateInImage(const uint16_t* image, uint32_t image_words, uint32_t* start, uint16_t* length) {
    // A pointer word past the image's end is a module outside it.
    if (image_words <= KOP_DRAVO_FEATURE_CONFIG_POINTER) return KOP_FLASH_IMAGE_BAD;
    const uint16_t pointer = image[KOP_DRAVO_FEATURE_CONFIG_POINTER];
    if (Absent(pointer)) return KOP_FEATURE_NOT_ENABLED_HW;
    *start = FeatureModuleStart(pointer);
    // Only the length word is known to lie inside the image after this check. Callers that touch
    // the pairs behind it must compare the module's end with image_words themselves.
    if (*start >= image_words) return KOP_FLASH_IMAGE_BAD;
    *length = image[*start];
    return KOP_SUCCESS;
}

// Frees on every path.
struct ItemBuffer {
    KopDravoNvmConfigItem* Items = nullptr;
    // Items is null until Allocate succeeds, so an early return after a failed allocation hands
    // that null to KopFreeMemory.
    ~ItemBuffer() { KopFreeMemory(Items, kFile, __LINE__); }
    // Call it once per object: it overwrites Items without freeing an earlier block.
    bool Allocate(uint32_t count) {
        // The product is formed in 64 bits so that a large count cannot wrap to a small
        // allocation.
        Items = static_cast<KopDravoNvmConfigItem*>(
            KopAllocateMemory(uint64_t{count} * sizeof(KopDravoNvmConfigItem), kFile, __LINE__));
        return Items != nullptr;
    }
};

}  // namespace

// The data goes into the buffer first and the command block is sent last, because the block is
// what makes the firmware act on the data already lying behind it.
uint32_t _KopDravoWriteNvmConfiguration(KOP_ADAPTER_HANDLE handle, const void* data, uint32_t length, uint8_t module) {
    KopDebugPrint(kLog, "Entering _KopDravoWriteNvmConfiguration\n");
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The data goes behind the command block and must end inside the host-interface buffer: the
    // registers after it are the interface's control, the firmware's status and others.
    if ((data == nullptr && length != 0) || length > KOP_DRAVO_NVM_CONFIG_MAX_DATA) return KOP_INVALID_PARAMETER;
    dravo_hw* hw = &state->hw;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t at = 0; at < length; at += 4) {
        // The last dword is padded with zeros instead of reading past the caller's data. A length
        // of 6 gives two dwords, the second with two data bytes and two zeros.
        uint8_t dword[4] = {0, 0, 0, 0};
        std::memcpy(dword, bytes + at, length - at < 4 ? length - at : 4);
        uint32_t word = 0;
        // Copying through memcpy puts no alignment demand on the caller's byte buffer.
        std::memcpy(&word, dword, sizeof word);
        dravo_wr32(hw, kDataRegister + at, word);
    }

    // The total includes the block itself: two items are 8 data bytes, so the length field holds 8
    // and the total 20.
    const uint32_t total = length + KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES;
    KopDravoNvmConfigBlock block{};
    block.Command = KOP_DRAVO_HI_CMD_NVM_CONFIG;
    block.TotalHigh = static_cast<uint8_t>(total >> 8);
    block.TotalLow = static_cast<uint8_t>(total);
    block.Checksum = 0xFF;
    block.Module = module;
    block.LengthHigh = static_cast<uint8_t>(length >> 8);
    block.LengthLow = static_cast<uint8_t>(length);
    uint32_t words[KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES / 4];
    std::memcpy(words, &block, sizeof words);
    const int32_t sent = dravo_host_interface_command(hw, words, sizeof words, DRAVO_HI_COMMAND_TIMEOUT, false);
    uint8_t firmware_status = 0;
    // The status is fetched even after a failed send, and both calls must succeed. Either failure
    // is reported as the same KOP_FLASH_WRITE_FAILED.
    const int32_t answered = dravo_get_hi_status(hw, &firmware_status);
    if (sent == DRAVO_SUCCESS && answered == DRAVO_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kLog, "Failed to write byte 0x%X, breaking!\n", 0u);
    return KOP_FLASH_WRITE_FAILED;
}

uint32_t _KopDravoReadNvmConfig(KOP_ADAPTER_HANDLE handle, KopDravoNvmConfigItem* items, uint32_t* count) {
    KopDebugPrint(kLog, "Entering _KopDravoReadNvmConfig\n");
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, KOP_DRAVO_FEATURE_CONFIG_POINTER, &pointer);
    if (status != KOP_SUCCESS) return status;
    if (Absent(pointer)) return KOP_FEATURE_NOT_ENABLED_HW;
    const uint32_t start = FeatureModuleStart(pointer);
    uint16_t length = 0;
    status = KopReadEeprom16(handle, start, &length);
    if (status != KOP_SUCCESS) return status;
    // The length word counts words, not pairs, so anything below 2 cannot hold a single item.
    if (length < 2) {
        KopDebugPrint(kLog, "No preservation of Feature Configuration on device.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    // An odd trailing word is ignored: a length of 7 gives 3 pairs.
    const uint32_t pairs = length / 2u;
    // On entry *count is the capacity in items and is looked at only when a buffer is given. It
    // must cover the whole module, even if an end marker later makes the result shorter.
    if (items == nullptr || *count < pairs) {
        *count = pairs;
        return KOP_NOT_ENOUGH_SPACE;
    }
    auto* words = static_cast<uint16_t*>(KopAllocateMemory(uint64_t{length} * 2, kFile, __LINE__));
    if (words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    status = KopReadEepromBuffer16(handle, start + 1, length, words);
    // A failed read leaves *count as the caller set it. On success it drops to the number of items
    // in front of the end marker.
    if (status == KOP_SUCCESS) *count = ConvertItems(words, pairs, items);
    KopFreeMemory(words, kFile, __LINE__);
    return status;
}

uint32_t _KopDravoReadNvmConfigFromBuffer(const uint16_t* image, uint32_t image_words, KopDravoNvmConfigItem* items,
                                          uint32_t* count) {
    KopDebugPrint(kLog, "Entering _KopDravoReadNvmConfigFromBuffer\n");
    if (image == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t start = 0;
    uint16_t length = 0;
    const uint32_t status = LocateInImage(image, image_words, &start, &length);
    if (status != KOP_SUCCESS) return status;
    if (length < 2) {
        KopDebugPrint(kLog, "No preservation of Feature Configuration in the image.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    const uint32_t pairs = length / 2u;
    if (items == nullptr || *count < pairs) {
        *count = pairs;
        return KOP_NOT_ENOUGH_SPACE;
    }
    // The last value word sits at start + 2 * pairs, so the image needs one word more than that:
    // start 0x100 with 3 pairs ends at 0x106 and needs 0x107 words. The count query returns
    // earlier, so a truncated module shows up only in the call that brings a buffer.
    if (uint64_t{image_words} < uint64_t{start} + 2 * pairs + 1) return KOP_FLASH_IMAGE_BAD;
    *count = ConvertItems(image + start + 1, pairs, items);
    return KOP_SUCCESS;
}

uint32_t _KopDravoWriteNvmConfigToBuffer(uint16_t* image, uint32_t image_words, const KopDravoNvmConfigItem* items,
                                         uint32_t count) {
    KopDebugPrint(kLog, "Entering _KopDravoWriteNvmConfigToBuffer\n");
    if (image == nullptr || (items == nullptr && count != 0)) return KOP_INVALID_PARAMETER;
    uint32_t start = 0;
    uint16_t length = 0;
    const uint32_t status = LocateInImage(image, image_words, &start, &length);
    if (status != KOP_SUCCESS) return status;
    const uint32_t pairs = length / 2u;
    // Both conditions are checked before the first store, so a refused call leaves the image
    // unchanged.
    if (uint64_t{image_words} < uint64_t{start} + 2 * pairs + 1 || count > pairs) return KOP_FLASH_IMAGE_BAD;
    for (uint32_t k = 0; k < count; ++k) {
        // Item k has its ID at start + 1 + 2k and its value one word later; item 2 fills start + 5
        // and start + 6. The length word and the pairs beyond count keep their contents.
        image[start + 1 + 2 * k] = ItemId(items[k]);
        image[start + 2 + 2 * k] = ItemValue(items[k]);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoMergeNvmConfigIntoBuffer(uint16_t* image, uint32_t image_words,
                                           const KopDravoNvmConfigItem* device_items, uint32_t device_count) {
    if (image == nullptr || (device_items == nullptr && device_count != 0)) return KOP_INVALID_PARAMETER;
    uint32_t image_count = 0;
    uint32_t status = _KopDravoReadNvmConfigFromBuffer(image, image_words, nullptr, &image_count);
    // Without a buffer the reader cannot return success, so any other status is a real result,
    // such as an image that has no feature module.
    if (status != KOP_NOT_ENOUGH_SPACE) return status;
    ItemBuffer image_items;
    if (!image_items.Allocate(image_count)) return KOP_RESOURCE_ALLOCATION_FAILED;
    status = _KopDravoReadNvmConfigFromBuffer(image, image_words, image_items.Items, &image_count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Error: Cannot read ANVM Feature Configuration from image.\n");
        return status;
    }
    // The image decides which items exist. With device items 0x10=5 and 0x20=7 and image items
    // 0x20=1 and 0x30=2, the image ends with 0x20=7 and 0x30=2; 0x10 is dropped. If the device
    // lists an ID twice, the later value stays.
    for (uint32_t d = 0; d < device_count; ++d) {
        for (uint32_t i = 0; i < image_count; ++i) {
            if (ItemId(image_items.Items[i]) != ItemId(device_items[d])) continue;
            image_items.Items[i].ValueHigh = device_items[d].ValueHigh;
            image_items.Items[i].ValueLow = device_items[d].ValueLow;
            break;
        }
    }
    status = _KopDravoWriteNvmConfigToBuffer(image, image_words, image_items.Items, image_count);
    if (status != KOP_SUCCESS) KopDebugPrint(kLog, "Error: Feature Configuration preservation failed.\n");
    return status;
}

uint32_t _KopDravoPreserveFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(kLog, "Entering _KopDravoPreserveFeatureConfig\n");
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t device_count = 0;
    uint32_t status = _KopDravoReadNvmConfig(handle, nullptr, &device_count);
    // A device without feature items ends here with the reader's status, before the image is
    // touched.
    if (status != KOP_NOT_ENOUGH_SPACE) return status;
    ItemBuffer device_items;
    if (!device_items.Allocate(device_count)) return KOP_RESOURCE_ALLOCATION_FAILED;
    status = _KopDravoReadNvmConfig(handle, device_items.Items, &device_count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Error: Cannot read ANVM Feature Configuration from device.\n");
        return status;
    }
    return _KopDravoMergeNvmConfigIntoBuffer(image, image_words, device_items.Items, device_count);
}

uint32_t _KopDravoReadNvmFeatureConfig(KOP_ADAPTER_HANDLE /*handle*/, uint16_t /*field_id*/, void* /*buffer*/,
                                       uint32_t /*size*/, uint16_t* /*count*/) {
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopDravoWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* data, uint32_t length, uint16_t /*count*/) {
    return _KopDravoWriteNvmConfiguration(handle, data, length, KOP_DRAVO_NVM_CONFIG_FEATURES);
}

uint32_t _KopDravoWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* data, uint32_t length, uint16_t /*count*/) {
    return _KopDravoWriteNvmConfiguration(handle, data, length, KOP_DRAVO_NVM_CONFIG_IMMEDIATE);
}

// The field's position is looked up in the device's NVM even when an image is given. The image
// then receives the value at that same word offset; its own pointer word is not consulted.
uint32_t _KopDravoWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint16_t id, uint16_t value, uint16_t* image,
                                      uint32_t image_words) {
    Enter(__func__);
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, KOP_DRAVO_IMMEDIATE_FIELDS_POINTER, &pointer);
    if (status != KOP_SUCCESS) return status;
    if (Absent(pointer)) {
        KopDebugPrint(kLog, "ERROR: Invalid Immediate Field module pointer\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    uint16_t length = 0;
    status = KopReadEeprom16(handle, pointer, &length);
    if (status != KOP_SUCCESS) return status;
    for (uint32_t k = 0; k < length / 2u; ++k) {
        // The length word is at the pointer, so the first ID is one word after it and the first
        // value two words after it.
        const uint32_t id_word = uint32_t{pointer} + 1 + 2 * k;
        uint16_t found = 0;
        status = KopReadEeprom16(handle, id_word, &found);
        if (status != KOP_SUCCESS) return status;
        if (found != id) continue;
        // The first matching ID ends the search, and only the value word is written.
        if (image == nullptr) return KopWriteEeprom16(handle, id_word + 1, value);
        if (id_word + 1 >= image_words) return KOP_FLASH_IMAGE_BAD;
        image[id_word + 1] = value;
        return KOP_SUCCESS;
    }
    KopDebugPrint(kLog, "ERROR: Did not found requested Immediate Field ID (0x%X)\n", static_cast<uint32_t>(id));
    return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
}
