// SarvoEM_a's feature-configuration preservation over damaged images: the device's items (count and
// bytes from the input) are merged into an image whose words all come from the input. The image is
// read only within its length (no image at all is refused as a bad parameter), is left as it was on
// any failure, and on success changes only the values of the first image item of each ID a device
// item carries (the last device item of an ID wins).
//
// Input: the device item count (1 byte, at most 16), that many 4-byte items (ID then value, most
// significant byte first), then the image's words (little-endian, as many as the input holds).
#include <cstdint>
#include <vector>

#include "../../adapters/module3/dravo_feature_config.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_feature_config(const uint8_t* data, size_t size);

int FuzzTarget_dravo_feature_config(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, 2054);
    const uint32_t device_count = input.Byte() % 17;
    std::vector<KopDravoNvmConfigItem> device(device_count);
    for (KopDravoNvmConfigItem& item : device) item = {input.Byte(), input.Byte(), input.Byte(), input.Byte()};
    std::vector<uint16_t> image;
    while (input.More()) image.push_back(input.Word());
    const std::vector<uint16_t> before = image;
    const auto words = static_cast<uint32_t>(image.size());

    const uint32_t status = _KopDravoMergeNvmConfigIntoBuffer(image.data(), words, device.data(), device_count);
    FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_FEATURE_NOT_ENABLED_HW || status == KOP_FLASH_IMAGE_BAD ||
               (image.data() == nullptr && status == KOP_INVALID_PARAMETER));
    if (status != KOP_SUCCESS) {
        FUZZ_CHECK(image == before);
        return 0;
    }
    // Success: the pointer word and the whole item list lie inside the image.
    FUZZ_CHECK(words > KOP_DRAVO_FEATURE_CONFIG_POINTER);
    const uint16_t pointer = before[KOP_DRAVO_FEATURE_CONFIG_POINTER];
    const uint32_t start = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 2048 : pointer;
    FUZZ_CHECK(start < words);
    const uint32_t pairs = before[start] / 2u;
    FUZZ_CHECK(pairs >= 1 && uint64_t{start} + 2 * pairs + 1 <= words);
    for (uint32_t w = 0; w < words; ++w) {
        if (image[w] == before[w]) continue;
        // A changed word is the value of an item before the list's end mark.
        FUZZ_CHECK(w > start && (w - start) % 2 == 0 && (w - start) / 2 <= pairs);
        const uint16_t id = before[w - 1];
        FUZZ_CHECK(id != 0xFFFF);
        for (uint32_t k = start + 1; k < w - 1; k += 2) FUZZ_CHECK(before[k] != 0xFFFF && before[k] != id);
        bool found = false;
        uint16_t value = 0;
        for (const KopDravoNvmConfigItem& item : device) {
            if (static_cast<uint16_t>(item.IdHigh << 8 | item.IdLow) != id) continue;
            value = static_cast<uint16_t>(item.ValueHigh << 8 | item.ValueLow);
            found = true;
        }
        FUZZ_CHECK(found && image[w] == value);
    }
    return 0;
}

TARN_FUZZ_TARGET(dravo_feature_config)
