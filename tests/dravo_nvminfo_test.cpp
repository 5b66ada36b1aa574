// The older generations' NVM addresses, LAN port, EEPROM version and ETrack id through the module
// open, on images from the 10G image builder: the port-swap bits per generation, the address kinds
// with their blocks and word orders, the writes that keep copies of an address, and the version text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_nvm_info.h"
#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravomodel.h"
#include "kopeeprom.h"
#include "support/dravomodule.h"

namespace dravonvminfo_test {

using emu::DravoImageOptions;
using emu::EmuDravoGeneration;
namespace layout = emu::dravoimage;
using Address = std::array<uint8_t, 6>;

// Olvan has two ids here because the port-swap bit counts on the first and is ignored on the
// second, whose port is its function.
constexpr uint16_t kOlvanDevice = 0x3014, kOlvanPortIsFunction = 0x3018, kNeritDevice = 0x3027;

// An id not listed falls through to Tovik, so a new device needs its own line here; otherwise its
// image is built in the wrong generation's layout.
EmuDravoGeneration GenerationOf(uint16_t device) {
    if (device == kOlvanDevice || device == kOlvanPortIsFunction) return EmuDravoGeneration::Olvan;
    if (device == kNeritDevice) return EmuDravoGeneration::Nerit;
    return device == kDravoSarvoDevice ? EmuDravoGeneration::Sarvo : EmuDravoGeneration::Tovik;
}

// Each case runs in the same order: OpenWith puts a freshly built image into the model, the test
// changes single words and picks a function, the Kop call runs on the open handle, and CloseWith
// puts the location back before closing. Expected addresses come either from Built, which asks the
// image builder, or from At, which reads the words as they stand now.
class DravoNvmInfoTest : public DravoModuleTest {
protected:
    void OpenWith(uint16_t device, const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys}), KOP_SUCCESS);
        // The word count is taken from the model's present NVM before that is replaced, so the
        // built image keeps the device's size. The module has to be open by then, as the model is
        // reached through it.
        Options = {.Generation = GenerationOf(device), .Words = static_cast<uint32_t>(Words().size())};
        Words() = emu::DravoBuildImage(Options);
        // The location as opened, from which AsFunction derives every other function and which
        // CloseWith restores.
        Function = Handle->Location.Packed;
    }
    // The function number sits in bits 15:13 of the packed location: the mask clears 0xE000 and
    // function 2 puts in 0x4000. Starting from the saved value rather than the current one keeps
    // repeated calls from mixing their bits. It changes only the handle; the module isn't opened
    // again.
    void AsFunction(uint32_t function) { Handle->Location.Packed = (Function & ~(7u << 13)) | function << 13; }
    void CloseWith() {
        // The module must close under the location it was opened with, not the function a case
        // pretended to be. The null check covers an open that gave no handle.
        if (Handle != nullptr) Handle->Location.Packed = Function;
        CloseModule();
    }
    // A reference to the model's own vector, so an assignment through it changes the NVM that the
    // next call reads.
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    // Reads three words as an address, low byte first: the word 0x1102 gives the bytes 02, 11.
    // `order` holds offsets from `word` for each byte pair in turn, so {3, 0, 1} takes the first
    // two bytes from word + 3 and leaves word + 2 out; null means three consecutive words.
    Address At(uint32_t word, const uint32_t order[3] = nullptr) {
        static constexpr uint32_t kPlain[3] = {0, 1, 2};
        if (order == nullptr) order = kPlain;
        Address address{};
        for (uint32_t i = 0; i < 3; ++i) {
            const uint16_t value = Words()[word + order[i]];
            address[2 * i] = static_cast<uint8_t>(value);
            address[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        return address;
    }
    // The tests use kind 0 for the LAN address, 1 for the serial number, 3 for SAN and 4 for the
    // alternate address.
    Address Built(uint8_t kind, uint8_t port) { return emu::DravoImageAddress(Options, kind, port); }

    // Kept after the build because Built must use the same options as the image to arrive at the
    // same addresses.
    DravoImageOptions Options;
    uint32_t Function = 0;
};

TEST_F(DravoNvmInfoTest, LanPort_SwapBitPerGeneration) {
    constexpr uint32_t kSwapWord = layout::kPcieBlock + layout::kSwapInBlock;
    // The same 0x400 moves the port on olvan and leaves it alone on nerit, where the bit is 0x8.
    // Sarvo's function 2 expects port 0 when swapped, so the swap isn't a plain exclusive-or with
    // the function number, which would give 3.
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Word;
        uint16_t Value;
        uint32_t Function;
        uint32_t Port;
    } cases[] = {
        {"olvan swapped, function 0", kOlvanDevice, kSwapWord, 0x400, 0, 1},
        {"olvan swapped, function 1", kOlvanDevice, kSwapWord, 0x400, 1, 0},
        {"olvan device whose port is its function", kOlvanPortIsFunction, kSwapWord, 0x400, 0, 0},
        {"nerit swapped", kNeritDevice, kSwapWord, 0x8, 0, 1},
        {"nerit with olvan's bit", kNeritDevice, kSwapWord, 0x400, 0, 0},
        {"Tovik not swapped, function 1", kDravoTovikDevice, kSwapWord, 0, 1, 1},
        {"Sarvo swapped in word 1", kDravoSarvoDevice, 1, 0x8000, 0, 1},
        {"Sarvo swapped, function 2", kDravoSarvoDevice, 1, 0x8000, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenWith(c.Device);
        // The whole word is replaced, so the bit under test is the only one set in it.
        Words()[c.Word] = c.Value;
        AsFunction(c.Function);
        EXPECT_EQ(KopGetLanPort(Handle), c.Port);
        CloseWith();
    }
}

TEST_F(DravoNvmInfoTest, ReadAddresses_ByKind) {
    const uint32_t sarvo_order[3] = {3, 0, 1};
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Function;
        bool Swapped;
        uint32_t Type;
        uint32_t Status;
        int Kind;  // the built address of this kind and `Port`; -1: the words at `Word` in the order given
        uint8_t Port;
        uint32_t Word;
        bool SarvoOrder;
    } cases[] = {
        {"olvan swapped: port 1's", kOlvanDevice, 0, true, KOP_DRAVO_MAC_LAN, KOP_SUCCESS, 0, 1, 0, false},
        {"nerit port 0", kNeritDevice, 0, false, KOP_DRAVO_MAC_LAN, KOP_SUCCESS, 0, 0, 0, false},
        {"alternate, function 2", kNeritDevice, 2, false, KOP_DRAVO_MAC_ALTERNATE, KOP_SUCCESS, 4, 1, 0, false},
        {"alternate, function 0", kNeritDevice, 0, true, KOP_DRAVO_MAC_ALTERNATE, KOP_SUCCESS, 4, 0, 0, false},
        {"serial, nerit", kNeritDevice, 0, false, KOP_DRAVO_MAC_SERIAL, KOP_SUCCESS, 1, 0, 0, false},
        {"serial, Tovik", kDravoTovikDevice, 0, false, KOP_DRAVO_MAC_SERIAL, KOP_SUCCESS, 1, 0, 0, false},
        {"serial, Sarvo's order", kDravoSarvoDevice, 0, false, KOP_DRAVO_MAC_SERIAL, KOP_SUCCESS, -1, 0,
         layout::kPcieBlock + 4, true},
        {"serial, olvan has none", kOlvanDevice, 0, false, KOP_DRAVO_MAC_SERIAL, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE,
         -2, 0, 0, false},
        {"unknown kind", kNeritDevice, 0, false, 3, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, -2, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenWith(c.Device);
        // This is olvan's swap bit, so its row on function 0 expects the address built for port 1.
        if (c.Swapped) Words()[layout::kPcieBlock + layout::kSwapInBlock] = 0x400;
        // Function 2 expects the second alternate address, port 1's, not a third one.
        AsFunction(c.Function);
        Address address{};
        EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, c.Type, address.data()), c.Status);
        // Kind -2 enters neither branch: those rows expect a refusal and check the status alone.
        if (c.Kind >= 0) {
            EXPECT_EQ(address, Built(static_cast<uint8_t>(c.Kind), c.Port));
        } else if (c.Kind == -1) {
            EXPECT_EQ(address, At(c.Word, c.SarvoOrder ? sarvo_order : nullptr));
        }
        CloseWith();
    }
}

// Word 6 erased: no serial-number location; the read takes words 0-2, the write writes nothing.
TEST_F(DravoNvmInfoTest, SerialAddress_ErasedPointer) {
    OpenWith(kNeritDevice);
    // Erased after the open, on the image already in place, so the calls below meet the missing
    // pointer.
    Words()[layout::kWordPcie] = 0xFFFF;
    Address address{};
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, KOP_DRAVO_MAC_SERIAL, address.data()), KOP_SUCCESS);
    EXPECT_EQ(address, At(0));
    // A copy of the whole NVM, so the comparison catches a write to any word, not just to the
    // address places.
    const std::vector<uint16_t> before = Words();
    Address fresh = {2, 4, 6, 8, 10, 12};
    EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, KOP_DRAVO_MAC_SERIAL, fresh.data()), KOP_SUCCESS);
    EXPECT_EQ(Words(), before);
    EXPECT_EQ(KopReadMacAddressByIndex(Handle, KOP_DRAVO_MAC_LAN, address.data(), 0),
              KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
}

// A port's address is written to its LAN block; nerit's port 0 also to the serial-number place; nerit
// and later also to this function's alternate address.
TEST_F(DravoNvmInfoTest, WriteLanAddress_CopiesPerGeneration) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Function;
        bool Serial, Alternate;
    } cases[] = {
        {"olvan", kOlvanDevice, 0, false, false},
        {"nerit port 0", kNeritDevice, 0, true, true},
        {"nerit port 1", kNeritDevice, 1, false, true},
        {"Tovik", kDravoTovikDevice, 0, false, true},
    };
    const Address fresh = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenWith(c.Device);
        AsFunction(c.Function);
        Address address = fresh;
        EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, KOP_DRAVO_MAC_LAN, address.data()), KOP_SUCCESS);
        EXPECT_EQ(At(layout::kLanBlock[c.Function] + 1), fresh);
        // The other port's address must survive. `1 - c.Function` works because the rows use
        // functions 0 and 1 only.
        EXPECT_EQ(At(layout::kLanBlock[1 - c.Function] + 1), Built(0, static_cast<uint8_t>(1 - c.Function)));
        // Comparing the match with the flag tests both directions: a missing copy fails, and so
        // does a copy on a generation that shouldn't make one.
        EXPECT_EQ(At(layout::kPcieBlock + layout::kSerialInBlock) == fresh, c.Serial);
        EXPECT_EQ(At(layout::kAlternateBlock + 3 * c.Function) == fresh, c.Alternate);
        // Alternate addresses lie three words apart, one per function, so a write at the wrong
        // offset would show up here.
        EXPECT_EQ(At(layout::kAlternateBlock + 3 * (1 - c.Function)), Built(4, static_cast<uint8_t>(1 - c.Function)));
        CloseWith();
    }
}

TEST_F(DravoNvmInfoTest, WriteSanAddress_SecondBlockOfFunctionOne) {
    OpenWith(kNeritDevice);
    AsFunction(1);
    Address address = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    KopWriteMacAddressToEeprom(Handle, KOP_DRAVO_MAC_SAN, address.data());
    // Function 1's address starts at word 4 of the block, three words after function 0's at word
    // 1, which the next check expects unchanged.
    EXPECT_EQ(At(layout::kSanSecondBlock + 4), address);
    EXPECT_EQ(At(layout::kSanSecondBlock + 1), Built(3, 0));
}

TEST_F(DravoNvmInfoTest, VersionText_PerGeneration) {
    const struct {
        uint16_t Device;
        const char* Text;
    } cases[] = {{kDravoTovikDevice, "1.23.4"}, {kDravoSarvoDevice, "1.34"}, {kNeritDevice, "0102.0304"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        OpenWith(c.Device);
        // With 0x1234, Tovik splits the digits as 1, 23 and 4, while Sarvo shows the first digit
        // and the low byte, leaving the 2 out.
        Words()[layout::kWordVersion] = 0x1234;
        char text[64] = {};
        EXPECT_EQ(KopGetEepromVersion(Handle, text), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Text);
        CloseWith();
    }
}

TEST_F(DravoNvmInfoTest, ETrackId_WrittenLowWordFirst) {
    OpenWith(kDravoTovikDevice);
    EXPECT_EQ(KopWriteETrackId(Handle, 0x80012345), KOP_SUCCESS);
    // The id 0x80012345 is split into 0x2345 and 0x8001; the set top bit shows that the halves are
    // joined again without loss.
    EXPECT_EQ(Words()[layout::kWordEtrackLow], 0x2345);
    EXPECT_EQ(Words()[layout::kWordEtrackHigh], 0x8001);
    uint32_t id = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x80012345u);
    CloseWith();

    OpenWith(kDravoTovikDevice, "eewr_fault=never");
    EXPECT_EQ(KopWriteETrackId(Handle, 0x12345678), KOP_EEPROM_WRITE_FAILURE);
    // The write fails under this key, and the high word still holds the upper half of the built
    // id.
    EXPECT_EQ(Words()[layout::kWordEtrackHigh], Options.Etrack >> 16);
}

// The model's own NVM in the builder's layout (nvm_image=1) answers as the built words do.
TEST_F(DravoNvmInfoTest, ModelImageKey_BuilderLayoutOnTheDevice) {
    // Opened directly, because OpenWith would overwrite the model's own image with a built one and
    // the test would prove nothing about the key.
    ASSERT_EQ(OpenModule({.Keys = "nvm_image=1"}), KOP_SUCCESS);
    uint32_t id = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, DravoImageOptions{}.Etrack);
    Address address{};
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, KOP_DRAVO_MAC_SERIAL, address.data()), KOP_SUCCESS);
    EXPECT_EQ(address, emu::DravoImageAddress({.Bus = 3, .Device = 0}, 1, 0));  // the function 0:3:0.0
}

}  // namespace dravonvminfo_test
