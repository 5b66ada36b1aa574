// SarvoEM_a's NVM feature configuration through module 3 against the emulated adapter: where the
// module pointer places the module, the device's items, their preservation into an NVM image (also
// over damaged images), the firmware's configuration writes (command 0x3A) with their bounds and
// refusals, the empty read slot and single immediate fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_feature_config.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "support/dravomodule.h"

namespace dravo_feature_config_test {

namespace {

// Each test opens the emulated device, puts a known module into the device's NVM, into an image
// buffer or into both, calls a driver entry point and compares statuses and single words. A module
// is a length word followed by ID and value pairs: with the module at word p, item n (from 0) has
// its ID at p + 1 + 2n and its value at p + 2 + 2n. The offsets +2, +4 and +6 used below are
// therefore the values of the first three items. Open() has to come first, since the calls need
// Handle and the adapter of the opened model.
constexpr uint16_t kIdA = 0x0A, kIdB = 0x0B, kIdC = 0x0C;
constexpr uint32_t kPointer = 0x49;
constexpr uint32_t kFeatureAt = emu::sarvoemnvm::kFeatureAt, kImmediateAt = emu::sarvoemnvm::kImmediateAt;
constexpr uint8_t kConfigCommand = 0x3A;

// A module at `at`: its length word, then the words given.
void PlaceModule(std::vector<uint16_t>& words, uint32_t at, std::initializer_list<uint16_t> items) {
    // The length counts the ID and value words but not itself, so two items give 4. The vector is
    // not grown: it must already reach word `at` + items.size().
    words[at] = static_cast<uint16_t>(items.size());
    uint32_t w = at + 1;
    for (const uint16_t item : items) words[w++] = item;
}

// Packs items as the write calls take them, four bytes each with the high byte first: {0x0002,
// 0x0055} becomes 00 02 00 55.
std::vector<uint8_t> ItemBytes(std::initializer_list<std::pair<uint16_t, uint16_t>> items) {
    std::vector<uint8_t> bytes;
    for (const auto& [id, value] : items) {
        bytes.insert(bytes.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }
    return bytes;
}

class DravoFeatureConfigTest : public DravoModuleTest {
protected:
    // A failed ASSERT returns from this helper alone, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void Open(const std::string& keys = "", uint32_t debug_mask = 0) {
        ASSERT_EQ(OpenModule({.Device = KOP_DRAVO_DEVICE_A_KR, .Keys = keys, .DebugMask = debug_mask}), KOP_SUCCESS);
    }
    emu::EmuDravoAdapter& Adapter() { return Model().Adapter(); }
    // A device module at `at` through the model's NVM.
    void PlaceDeviceModule(uint32_t at, std::initializer_list<uint16_t> items) {
        Adapter().SetWord(at, static_cast<uint16_t>(items.size()));
        uint32_t w = at + 1;
        for (const uint16_t item : items) Adapter().SetWord(w++, item);
    }
    // The adapter model counts commands by opcode, so a test can tell a request refused before
    // sending (0) from one the firmware received.
    uint32_t ConfigCommands() { return Adapter().Sync.Commands[kConfigCommand]; }
};

}  // namespace

TEST_F(DravoFeatureConfigTest, ModulePointer_PlacesTheModuleOrNamesNone) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=0x2000"));
    const struct {
        uint16_t Pointer;
        // With bit 15 set the low bits count units of 2,048 words: 0x8002 is 2 * 2,048 = 4,096.
        // With it clear they are the word itself, so 0x0002 is word 2. 0x7FFF and 0xFFFF both name
        // no module.
        uint32_t At;  // 0: no module
    } cases[] = {{0x8002, 4096}, {0x0002, 2}, {0x7FFF, 0}, {0xFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pointer);
        // The module at word 4,096 ends at word 4,100, so the image has to be longer than 0x1000
        // words.
        std::vector<uint16_t> image(0x2000, 0xFFFF);
        image[kPointer] = c.Pointer;
        Adapter().SetWord(kPointer, c.Pointer);
        if (c.At != 0) {
            PlaceModule(image, c.At, {kIdA, 0x1111, kIdB, 0x2222});
            PlaceDeviceModule(c.At, {kIdA, 0x1111, kIdB, 0x2222});
        }
        // Asking with a null buffer is how a caller learns the item count: a module that exists
        // answers KOP_NOT_ENOUGH_SPACE and fills in the count, which the second call then passes
        // back with a buffer of that size.
        const uint32_t expected = c.At != 0 ? KOP_NOT_ENOUGH_SPACE : KOP_FEATURE_NOT_ENABLED_HW;
        uint32_t count = 0;
        EXPECT_EQ(_KopDravoReadNvmConfig(Handle, nullptr, &count), expected);
        uint32_t image_count = 0;
        EXPECT_EQ(_KopDravoReadNvmConfigFromBuffer(image.data(), 0x2000, nullptr, &image_count), expected);
        if (c.At == 0) continue;
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(image_count, 2u);
        KopDravoNvmConfigItem items[2] = {};
        ASSERT_EQ(_KopDravoReadNvmConfig(Handle, items, &count), KOP_SUCCESS);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(items[1].IdLow, kIdB);
        EXPECT_EQ(items[1].ValueHigh, 0x22);
        KopDravoNvmConfigItem image_items[2] = {};
        ASSERT_EQ(_KopDravoReadNvmConfigFromBuffer(image.data(), 0x2000, image_items, &image_count), KOP_SUCCESS);
        EXPECT_EQ(image_items[0].IdLow, kIdA);
        EXPECT_EQ(image_items[0].ValueLow, 0x11);
    }
}

TEST_F(DravoFeatureConfigTest, Preserve_DeviceModuleOfLengthOneIsNoPreservation) {
    ASSERT_NO_FATAL_FAILURE(Open("", KOP_DEBUG_FLASH));
    // One word after the length cannot hold an ID and its value, so this module has no complete
    // item.
    Adapter().SetWord(kFeatureAt, 1);
    std::vector<uint16_t> image(0x800, 0xFFFF);
    image[kPointer] = 0x100;
    // The image's own module is well formed, so the refusal below can come just from the device's
    // side.
    PlaceModule(image, 0x100, {kIdA, 1});
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(_KopDravoPreserveFeatureConfig(Handle, image.data(), 0x800), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_NE(DebugLog().find("No preservation of Feature Configuration on device.\n"), std::string::npos);
    EXPECT_EQ(image, before);
}

TEST_F(DravoFeatureConfigTest, Preserve_DeviceValuesGoToTheImageItemsOfTheirId) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // ID B is in both modules, C on the device alone and A in the image alone. The merge may
    // change B's value but must neither add C nor touch A.
    PlaceDeviceModule(kFeatureAt, {kIdB, 7, kIdC, 9});
    std::vector<uint16_t> image(0x2000, 0xFFFF);
    image[kPointer] = 0x8001;  // word 2,048
    PlaceModule(image, 2048, {kIdA, 1, kIdB, 2});
    std::vector<uint16_t> expected = image;
    // Length at 2048, A at 2049 and 2050, B at 2051 and 2052: word 2052 goes from 2 to the
    // device's 7, and the rest of the image must compare equal.
    expected[2048 + 4] = 7;
    ASSERT_EQ(KopPreserveFeatureConfig(Handle, image.data(), 0x2000), KOP_SUCCESS);
    EXPECT_EQ(image, expected);
}

TEST_F(DravoFeatureConfigTest, Preserve_DamagedImagesAreLeftAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(Open());
    PlaceDeviceModule(kFeatureAt, {kIdB, 7});
    // Pointer 0x8001 means word 2,048, the first one past a 0x800-word image. With 0x102 words the
    // length at 0x100 fits but its four item words would run to 0x104. With 0x40 words not even
    // pointer word 0x49 is inside. These are bad images, while a missing module or a length of 1
    // counts as a feature that is not enabled.
    const struct {
        const char* Name;
        uint32_t Words;
        uint16_t Pointer;
        uint16_t Length;  // at word 0x100
        uint32_t Status;
    } cases[] = {
        {"no module", 0x800, 0xFFFF, 4, KOP_FEATURE_NOT_ENABLED_HW},
        {"module past the end", 0x800, 0x8001, 4, KOP_FLASH_IMAGE_BAD},
        {"items past the end", 0x102, 0x100, 4, KOP_FLASH_IMAGE_BAD},
        {"no items", 0x800, 0x100, 1, KOP_FEATURE_NOT_ENABLED_HW},
        {"pointer word past the end", 0x40, 0x100, 4, KOP_FLASH_IMAGE_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint16_t> image(c.Words, 0xFFFF);
        // The size checks here and in the next two lines keep the test's own writes inside the
        // short images.
        if (c.Words > kPointer) image[kPointer] = c.Pointer;
        if (c.Words > 0x100) image[0x100] = c.Length;
        // Word 0x101 gets ID B, which the device holds with value 7, so a merge that went ahead by
        // mistake would show as a changed word 0x102.
        for (uint32_t w = 0x101; w < c.Words && w < 0x105; ++w) image[w] = w == 0x101 ? kIdB : 2;
        const std::vector<uint16_t> before = image;
        EXPECT_EQ(_KopDravoPreserveFeatureConfig(Handle, image.data(), c.Words), c.Status);
        EXPECT_EQ(image, before);
    }
    // An ID of 0xFFFF ends the image's list: the items after it keep their values.
    std::vector<uint16_t> image(0x800, 0xFFFF);
    image[kPointer] = 0x100;
    // B follows the end mark and has a device value of 7. If the walk went on past 0xFFFF, its 2
    // would be overwritten; stopping there still counts as success.
    PlaceModule(image, 0x100, {kIdA, 1, 0xFFFF, 0, kIdB, 2});
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(_KopDravoPreserveFeatureConfig(Handle, image.data(), 0x800), KOP_SUCCESS);
    EXPECT_EQ(image, before);
}

TEST_F(DravoFeatureConfigTest, Write_ItemsReachTheirModuleThroughTheFirmware) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Registers behind the data: the buffer's next word and one past the buffer's end.
    Model().Poke(0x15814, 0x5A5A5A5A);
    Model().Poke(0x15F40, 0xA5A5A5A5);
    // The factory module is expected to hold IDs 1, 2 and 3 in this order, so IDs 2 and 3 land at
    // offsets +4 and +6.
    std::vector<uint8_t> features = ItemBytes({{0x0002, 0x0055}, {0x0003, 0x0066}});
    ASSERT_EQ(KopWriteNvmFeatureConfig(Handle, features.data(), 8, 2), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(kFeatureAt + 4), 0x55);
    EXPECT_EQ(Adapter().Word(kFeatureAt + 6), 0x66);
    EXPECT_EQ(Adapter().Word(kFeatureAt + 2), 0x0000);  // ID 1 was not written
    EXPECT_EQ(Model().Peek(0x15814), 0x5A5A5A5Au);
    EXPECT_EQ(Model().Peek(0x15F40), 0xA5A5A5A5u);

    std::vector<uint8_t> immediate = ItemBytes({{0x0011, 0x0077}});
    ASSERT_EQ(KopWriteNvmImmediateFields(Handle, immediate.data(), 4, 1), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(kImmediateAt + 4), 0x77);
    // The immediate write goes to its own module and must leave the feature value written before
    // it alone.
    EXPECT_EQ(Adapter().Word(kFeatureAt + 4), 0x55);
    // One command for each call, not for each item: the first call carried two items.
    EXPECT_EQ(ConfigCommands(), 2u);
}

TEST_F(DravoFeatureConfigTest, Write_DataPastTheBufferIsRefusedUnsent) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Four bytes, one item's size, above the limit. The item count passed is just 1, so it is the
    // byte size that gets refused.
    std::vector<uint8_t> data(KOP_DRAVO_NVM_CONFIG_MAX_DATA + 4, 0);
    EXPECT_EQ(KopWriteNvmFeatureConfig(Handle, data.data(), static_cast<uint32_t>(data.size()), 1),
              KOP_INVALID_PARAMETER);
    EXPECT_EQ(ConfigCommands(), 0u);
}

TEST_F(DravoFeatureConfigTest, Write_RefusedByTheFirmware) {
    std::vector<uint8_t> features = ItemBytes({{0x0002, 0x0055}});
    {
        SCOPED_TRACE("fault_0x3A");
        // The key makes the emulated firmware fail command 0x3A, and the stored value must keep
        // its initial 1.
        ASSERT_NO_FATAL_FAILURE(Open("fault_0x3A=2"));
        EXPECT_EQ(KopWriteNvmFeatureConfig(Handle, features.data(), 4, 1), KOP_FLASH_WRITE_FAILED);
        EXPECT_EQ(Adapter().Word(kFeatureAt + 4), 0x0001);
        // The second half opens the module again with other keys, so this one has to be closed
        // first.
        CloseModule();
    }
    SCOPED_TRACE("an ID the module does not have");
    ASSERT_NO_FATAL_FAILURE(Open());
    // The first item is valid and the second is not. The value of ID 2 must still be 1 afterwards:
    // the firmware applies none of the items when one is unknown.
    std::vector<uint8_t> unknown = ItemBytes({{0x0002, 0x0055}, {0x0099, 1}});
    EXPECT_EQ(KopWriteNvmFeatureConfig(Handle, unknown.data(), 8, 2), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(Adapter().Word(kFeatureAt + 4), 0x0001);
}

TEST_F(DravoFeatureConfigTest, ReadSlot_IsNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint8_t buffer[8] = {};
    // Room and count both fit two items, so the status does not stem from a short buffer.
    uint16_t count = 2;
    EXPECT_EQ(KopReadNvmFeatureConfig(Handle, 1, buffer, sizeof buffer, &count), KOP_NOT_IMPLEMENTED);
}

TEST_F(DravoFeatureConfigTest, ImmediateField_InTheNvmOrInAnImage) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // A null buffer selects the device's NVM; a buffer with its length in words selects that image
    // and leaves the NVM out.
    EXPECT_EQ(_KopDravoWriteImmediateField(Handle, 0x0011, 0x1234, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(kImmediateAt + 4), 0x1234);

    // The image is all zeros, without any ID or pointer to follow, yet the value must land at the
    // word where the device's NVM keeps ID 0x10.
    std::vector<uint16_t> image(0x800, 0);
    EXPECT_EQ(_KopDravoWriteImmediateField(Handle, 0x0010, 0x4321, image.data(), 0x800), KOP_SUCCESS);
    EXPECT_EQ(image[kImmediateAt + 2], 0x4321);
    // With kImmediateAt + 2 words the last valid index is kImmediateAt + 1, so the value word is
    // the first one outside.
    EXPECT_EQ(_KopDravoWriteImmediateField(Handle, 0x0010, 0x4321, image.data(), kImmediateAt + 2),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopDravoWriteImmediateField(Handle, 0x0099, 1, nullptr, 0), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    // ID 0x10 was accepted above. With 0xFFFF in word 0x4E the immediate fields can no longer be
    // found, and the same ID is refused.
    Adapter().SetWord(0x4E, 0xFFFF);
    EXPECT_EQ(_KopDravoWriteImmediateField(Handle, 0x0010, 1, nullptr, 0), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
}

}  // namespace dravo_feature_config_test
