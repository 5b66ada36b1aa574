// The 40G module's flash-module answers against the emulated 40G adapter: modules found inside an
// NVM image held in memory (banks, pointer forms, second copies, images too short for a module),
// signed modules, staging-area sizes from a given shadow RAM and the module-pointer test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_nvm.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"

namespace brakmodules_test {

namespace {

constexpr uint32_t kFourMiB = 0x400000;
constexpr uint32_t kFirst = 0x50001;
constexpr uint32_t kSecond = 0x50003;

// The adapter at 0:3:0.0 opened through KopInitializeAdapter and module 5 on the tools queue, with
// the table the open filled: a first-generation port, or a second-generation one.
class BrakModulesFixture : public BrakModuleTest {
protected:
    void Up(const std::string& keys, uint32_t mac_type) {
        const std::string device = mac_type == kSecond ? " device=0x2038 flash_size=0x200000" : "";
        ASSERT_EQ(OpenModule({.Keys = keys + device}), KOP_SUCCESS);
        ASSERT_EQ(Handle->MacType, mac_type);
    }
    uint16_t Word(uint32_t index) { return Adapter().Word(index); }
    bool NvmFree() { return Adapter().NvmResource.Owner == emu::EmuBrakResource::kFree; }
    // The module's offset in the image, or the status of the lookup.
    uint32_t Find(emu::BrakImage& image, uint32_t module, uint32_t* offset, uint32_t* size) {
        uint8_t* data = nullptr;
        const uint32_t status = KopGetModuleFromComboImage(Handle, module, image.Bytes.data(),
                                                           static_cast<uint32_t>(image.Bytes.size()), &data, size);
        if (status == KOP_SUCCESS) *offset = static_cast<uint32_t>(data - image.Bytes.data());
        return status;
    }
};

using BrakComboImageTest = BrakModulesFixture;

// First generation, structured layout: module 3 behind word 0x09 (0x2000 bytes).
TEST_F(BrakComboImageTest, FirstGeneration_BanksPointerFormsAndImageEnd) {
    ASSERT_NO_FATAL_FAILURE(Up("", kFirst));
    struct Case {
        const char* Name;
        uint32_t ImageSize;
        bool Bank0, Bank1;
        uint32_t Module;
        uint16_t Pointer;  // word 0x09 of the valid bank
        uint32_t Status, Offset, Size;
    };
    const Case cases[] = {
        {"bank 0", kFourMiB, true, true, 0, 0, KOP_SUCCESS, 0, 0x10000},
        {"bank 1 only", kFourMiB, false, true, 0, 0, KOP_SUCCESS, 0x10000, 0x10000},
        {"no valid bank", kFourMiB, false, false, 0, 0, KOP_FLASH_IMAGE_BAD, 0, 0},
        {"no valid bank, module 3", kFourMiB, false, false, 3, 0x8123, KOP_FLASH_IMAGE_BAD, 0, 0},
        {"sector pointer", kFourMiB, true, false, 3, 0x8123, KOP_SUCCESS, 0x123000, 0x2000},
        {"word pointer", kFourMiB, true, false, 3, 0x0123, KOP_SUCCESS, 0x246, 0x2000},
        {"bank 1 pointer", kFourMiB, false, true, 3, 0x8200, KOP_SUCCESS, 0x200000, 0x2000},
        {"unset 0x7FFF", kFourMiB, true, false, 3, 0x7FFF, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, 0},
        {"unset 0xFFFF", kFourMiB, true, false, 3, 0xFFFF, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, 0},
        {"last sectors", kFourMiB, true, false, 3, 0x83FE, KOP_SUCCESS, 0x3FE000, 0x2000},
        {"ends past the image", kFourMiB, true, false, 3, 0x83FF, KOP_INVALID_PARAMETER, 0, 0},
        {"starts at the image end", kFourMiB, true, false, 3, 0x8400, KOP_INVALID_PARAMETER, 0, 0},
        {"starts past the image", kFourMiB, true, false, 3, 0x8401, KOP_INVALID_PARAMETER, 0, 0},
        {"one byte short, fits", kFourMiB - 1, true, false, 3, 0x83FD, KOP_SUCCESS, 0x3FD000, 0x2000},
        {"one byte short, last byte missing", kFourMiB - 1, true, false, 3, 0x83FE, KOP_INVALID_PARAMETER, 0, 0},
        {"bank 0 shorter than a bank", 0x8000, true, false, 0, 0, KOP_INVALID_PARAMETER, 0, 0},
        {"pointer word outside a tiny image", 4, true, false, 3, 0, KOP_FLASH_IMAGE_BAD, 0, 0},
        {"not on this generation", kFourMiB, true, false, 8, 0, KOP_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        emu::BrakImage image(c.ImageSize);
        image.SetBank(0, c.Bank0);
        image.SetBank(1, c.Bank1);
        if (c.Pointer != 0) image.SetWord(c.Bank0 ? 0 : 1, 0x09, c.Pointer);
        uint32_t offset = 0xDEAD, size = 0xDEAD;
        EXPECT_EQ(Find(image, c.Module, &offset, &size), c.Status) << c.Name;
        if (c.Status != KOP_SUCCESS) continue;
        EXPECT_EQ(offset, c.Offset) << c.Name;
        EXPECT_EQ(size, c.Size) << c.Name;
    }
}

// Second generation, flat layout on the device: module 14 behind word 0x42 (size word 0x43), module 7
// behind word 0x44 (size word 0x45); sizes come from the device, positions from the image.
TEST_F(BrakComboImageTest, SecondGenerationFlat_SecondCopiesFollowTheFirst) {
    ASSERT_NO_FATAL_FAILURE(Up("sr_0x00=0x1040 sr_0x43=0x10 sr_0x45=0x20", kSecond));
    struct Case {
        const char* Name;
        uint16_t Control;  // image control word bits besides the valid marker
        uint32_t Module;
        uint16_t Word5;  // image word 5 (the structured module-7 pointer)
        uint32_t Offset;
    };
    const Case cases[] = {
        {"module 14, first copy", emu::brakimage::kControlFlat, 14, 0x8100, 0x100000},
        {"module 14, second copy", emu::brakimage::kControlFlat | emu::brakimage::kControlSecondModule14, 14, 0x8100,
         0x110000},
        {"module 7, word 5 agrees", emu::brakimage::kControlFlat, 7, 0x8200, 0x200000},
        {"module 7, word 5 differs", emu::brakimage::kControlFlat, 7, 0x8300, 0x220000},
        {"module 7, structured image", 0, 7, 0x8300, 0x200000},
    };
    for (const Case& c : cases) {
        emu::BrakImage image(kFourMiB);
        image.SetBank(0, true, c.Control);
        image.SetModule(0, 0x42, 0x100000);
        image.SetModule(0, 0x44, 0x200000);
        image.SetWord(0, 0x05, c.Word5);
        uint32_t offset = 0, size = 0;
        ASSERT_EQ(Find(image, c.Module, &offset, &size), KOP_SUCCESS) << c.Name;
        EXPECT_EQ(offset, c.Offset) << c.Name;
        EXPECT_EQ(size, c.Module == 14 ? 0x10000u : 0x20000u) << c.Name;
    }
    // A second copy that would end past the image is refused.
    emu::BrakImage image(0x11FFFF);
    image.SetBank(0, true, emu::brakimage::kControlFlat | emu::brakimage::kControlSecondModule14);
    image.SetModule(0, 0x42, 0x100000);
    uint32_t offset = 0, size = 0;
    EXPECT_EQ(Find(image, 14, &offset, &size), KOP_INVALID_PARAMETER);
    // Module 3 does not exist in the flat layout.
    EXPECT_EQ(Find(image, 3, &offset, &size), KOP_INVALID_PARAMETER);
}

using BrakModuleLookupTest = BrakModulesFixture;

TEST_F(BrakModuleLookupTest, Signed_ByModuleAndGeneration) {
    struct Case {
        uint32_t MacType;
        uint32_t Module;
        bool Signed;
    };
    const Case cases[] = {
        {kFirst, 1, true},   {kFirst, 2, true},   {kFirst, 3, false},  {kFirst, 7, true},    {kFirst, 8, false},
        {kFirst, 21, true},  {kFirst, 16, false}, {kFirst, 30, false}, {kSecond, 1, false},  {kSecond, 8, true},
        {kSecond, 16, true}, {kSecond, 19, true}, {kSecond, 21, true}, {kSecond, 10, false}, {kSecond, 40, false},
    };
    for (const uint32_t mac_type : {kFirst, kSecond}) {
        // Map 1.0x88: modules 16-19 exist on the second generation.
        ASSERT_NO_FATAL_FAILURE(Up("sr_0x29=0x1088", mac_type));
        for (const Case& c : cases) {
            if (c.MacType != mac_type) continue;
            EXPECT_EQ(KopIsFlashModuleSigned(Handle, c.Module), c.Signed) << std::hex << mac_type << " " << c.Module;
        }
        CloseModule();
    }
}

TEST_F(BrakModuleLookupTest, SizeFromBuffer_StagingSizesFromTheBufferWithinItsLength) {
    ASSERT_NO_FATAL_FAILURE(Up("", kFirst));
    std::vector<uint8_t> buffer(0x100, 0);
    buffer[0x41 * 2] = 0x20;      // module 30: 0x20 sectors
    buffer[0x43 * 2 + 1] = 0x01;  // module 14 and 33: 0x100 sectors
    buffer[0x51 * 2] = 0x03;      // module 34 on the first generation
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 30, buffer.data(), 0x84, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x20000u);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 14, buffer.data(), 0x100, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 34, buffer.data(), 0x100, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x3000u);
    // The size word's last byte outside the buffer: refused, size untouched.
    size = 7;
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 30, buffer.data(), 0x83, &size), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 30, buffer.data(), 0x82, &size), KOP_INVALID_PARAMETER);
    EXPECT_EQ(size, 7u);
    // Other modules: the device's answer.
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 3, buffer.data(), 0x100, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x2000u);
}

TEST_F(BrakModuleLookupTest, ModulePointerWords_ByGenerationAndFirmware) {
    struct Case {
        uint32_t MacType;
        uint32_t Firmware;
        uint32_t Word;
        bool Pointer;
    };
    const Case cases[] = {
        {kFirst, 0x80005, 0x03, true},  {kSecond, 0x80005, 0x03, false}, {kSecond, 0x80005, 0x3D, true},
        {kFirst, 0x40016, 0x44, false}, {kFirst, 0x40017, 0x44, true},   {kFirst, 0x40016, 0x4D, false},
        {kSecond, 0x40016, 0x44, true}, {kFirst, 0x80005, 0x07, false},  {kSecond, 0x80005, 0x49, false},
        {kFirst, 0x80005, 0x0B, true},
    };
    for (const uint32_t mac_type : {kFirst, kSecond}) {
        ASSERT_NO_FATAL_FAILURE(Up("", mac_type));
        for (const Case& c : cases) {
            if (c.MacType != mac_type) continue;
            EXPECT_EQ(_KopBrakIsFlashModulePointer(Handle, c.Firmware, c.Word), c.Pointer)
                << std::hex << mac_type << " " << c.Word;
        }
        CloseModule();
    }
}

// ---- MAC address locations ----

// A first-generation map 1.0x16 with every table placed: the section at word 0x48 (0x0A00; LAN table
// header at 0x0A18 = 0x10, manageability header at 0x0A17 = 0x20), the SAN table at 0x0B00, the P7
// section at 0x0C00 (serial MAC 0x0C00 + 0x40, port MAC words 0-1 at 0x0C00 + 0x50, word 2 at
// 0x0C00 + 0x60) and the older port base at word 0x3B (0x0D00).
constexpr const char* kMacMap =
    "sr_0x29=0x1016 sr_0x2B=0x3010 sr_0x48=0x0A00 sr_0xA18=0x10 sr_0xA17=0x20 sr_0x28=0x0B00 sr_0x07=0x0C00 "
    "sr_0xC07=0x0C00 sr_0xC08=0x40 sr_0xC0B=0x0C00 sr_0xC0C=0x50 sr_0xC0D=0x0C00 sr_0xC0E=0x60 sr_0x3B=0x0D00";

using BrakMacAddressTest = BrakModulesFixture;

TEST_F(BrakMacAddressTest, Locations_ByTypeMapVersionAndGeneration) {
    struct Case {
        const char* Name;
        uint32_t MacType;
        std::string Extra;  // keys over kMacMap
        uint32_t Type, Index;
        uint32_t Status, Primary, Secondary;
    };
    const Case cases[] = {
        {"LAN 0", kFirst, "", 0, 0, KOP_SUCCESS, 0xA29, 0},
        {"PF LAN 15", kFirst, "", 4, 15, KOP_SUCCESS, 0xA29 + 60, 0},
        {"manageability 2", kFirst, "", 2, 2, KOP_SUCCESS, 0xA38 + 6, 0},
        {"small structure: tables 8 lower", kFirst, "sr_0x2B=0x2000 sr_0xA10=0x10", 0, 1, KOP_SUCCESS, 0xA25, 0},
        {"SAN 3", kFirst, "", 1, 3, KOP_SUCCESS, 0xB0A, 0},
        {"serial", kFirst, "", 5, 0, KOP_SUCCESS, 0xC40, 0},
        {"port 3, P7 tables", kFirst, "", 3, 3, KOP_SUCCESS, 0xC56, 0xC66},
        {"port 1, older map", kFirst, "sr_0x29=0x1005", 3, 1, KOP_SUCCESS, 0xD45, 0xD50},
        {"port 0, map 1.0x95", kFirst, "sr_0x29=0x1095", 3, 0, KOP_SUCCESS, 0xD58, 0xD63},
        {"port 0, map 1.0x91", kFirst, "sr_0x29=0x1091", 3, 0, KOP_SUCCESS, 0xC50, 0xC60},
        {"LAN, older map", kFirst, "sr_0x29=0x1005", 0, 0, KOP_EEPROM_IMAGE_BAD, 0, 0},
        {"LAN, map 2.0x10", kFirst, "sr_0x29=0x2010", 0, 0, KOP_EEPROM_IMAGE_BAD, 0, 0},
        {"LAN, map 2.0x11", kFirst, "sr_0x29=0x2011", 0, 0, KOP_SUCCESS, 0xA29, 0},
        {"LAN, second generation, older map", kSecond, "sr_0x29=0x1005 sr_0x2B=0x1000", 0, 0, KOP_SUCCESS, 0xA29, 0},
        {"port, second generation, older map", kSecond, "sr_0x29=0x1005", 3, 0, KOP_SUCCESS, 0xC50, 0xC60},
        {"map word unset: LAN", kFirst, "sr_0x29=0xFFFF", 0, 0, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, 0},
        {"map word unset: port", kFirst, "sr_0x29=0xFFFF", 3, 0, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, 0},
        {"type 6", kFirst, "", 6, 0, KOP_INVALID_PARAMETER, 0, 0},
        {"LAN 16", kFirst, "", 0, 16, KOP_INVALID_PARAMETER, 0, 0},
        {"SAN 16", kFirst, "", 1, 16, KOP_INVALID_PARAMETER, 0, 0},
        {"port 4", kFirst, "", 3, 4, KOP_INVALID_PARAMETER, 0, 0},
        {"serial 1", kFirst, "", 5, 1, KOP_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Up(std::string(kMacMap) + " " + c.Extra, c.MacType));
        const uint32_t reads = Commands(brak_aqc_opc_nvm_read);
        uint32_t primary = 0, secondary = 0;
        EXPECT_EQ(_KopBrakGetMacAddressOffset(Handle, c.Type, c.Index, &primary, &secondary, nullptr, 0), c.Status)
            << c.Name;
        if (c.Status == KOP_INVALID_PARAMETER) {
            EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), reads) << c.Name;
        }
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(primary, c.Primary) << c.Name;
            if (c.Type == 3) {
                EXPECT_EQ(secondary, c.Secondary) << c.Name;
            }
        }
        CloseModule();
    }
}

TEST_F(BrakMacAddressTest, WriteThenRead_EachTypeLandsInItsWordsOwnershipGivenBack) {
    ASSERT_NO_FATAL_FAILURE(Up(kMacMap, kFirst));
    struct Case {
        uint32_t Type, Index;
        uint32_t Words[3];
    };
    const Case cases[] = {
        {0, 1, {0xA2D, 0xA2E, 0xA2F}},  {4, 0, {0xA29, 0xA2A, 0xA2B}}, {2, 0, {0xA38, 0xA39, 0xA3A}},
        {1, 15, {0xB2E, 0xB2F, 0xB30}}, {5, 0, {0xC40, 0xC41, 0xC42}}, {3, 2, {0xC54, 0xC55, 0xC64}},
    };
    for (const Case& c : cases) {
        uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x50 + c.Type)};
        ASSERT_EQ(KopWriteMacAddressByIndex(Handle, c.Type, mac, c.Index), KOP_SUCCESS) << c.Type;
        EXPECT_EQ(Word(c.Words[0]), 0x1102) << c.Type;
        EXPECT_EQ(Word(c.Words[1]), 0x3322) << c.Type;
        EXPECT_EQ(Word(c.Words[2]), 0x5044 + (c.Type << 8)) << c.Type;
        uint8_t back[6] = {};
        ASSERT_EQ(KopReadMacAddressByIndex(Handle, c.Type, back, c.Index), KOP_SUCCESS) << c.Type;
        EXPECT_EQ(std::memcmp(back, mac, 6), 0) << c.Type;
        EXPECT_TRUE(NvmFree()) << c.Type;
    }
    // The function's own index: PF 0 for LAN, the physical port for port MACs.
    Hw().port = 2;
    uint8_t own[6] = {};
    ASSERT_EQ(KopReadMacAddressFromEeprom(Handle, 3, own), KOP_SUCCESS);
    EXPECT_EQ(own[5], 0x53);
    ASSERT_EQ(KopReadMacAddressFromEeprom(Handle, 4, own), KOP_SUCCESS);
    EXPECT_EQ(own[5], 0x54);
    // A refused index writes nothing.
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 3, mac, 4), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(NvmFree());
}

// Port and serial MACs of a flat layout live in the firmware's configuration fields (0x0704/0x0705,
// one field per command, word 0 first); the emulated firmware keeps them in the P7 MAC words.
TEST_F(BrakMacAddressTest, FlatLayout_PortAndSerialThroughFirmwareFields) {
    ASSERT_NO_FATAL_FAILURE(Up(std::string(kMacMap) + " sr_0x00=0x1040", kSecond));
    struct Case {
        uint32_t Type, Index;
        uint32_t Words[3];
        uint16_t LastId;  // identity of word 2
    };
    const Case cases[] = {{3, 2, {0xC54, 0xC55, 0xC64}, 60 + 0xA00 * 2},
                          {3, 0, {0xC50, 0xC51, 0xC60}, 60},
                          {5, 0, {0xC40, 0xC41, 0xC42}, 70}};
    for (const Case& c : cases) {
        uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x50 + c.Index)};
        const uint32_t writes = Commands(brak_aqc_opc_nvm_config_write);
        ASSERT_EQ(KopWriteMacAddressByIndex(Handle, c.Type, mac, c.Index), KOP_SUCCESS) << c.Type;
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_config_write), writes + 3) << c.Type;
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_config_write].Word(16), 0x2) << c.Type;
        EXPECT_EQ(Word(c.Words[0]), 0x1102) << c.Type;
        EXPECT_EQ(Word(c.Words[1]), 0x3322) << c.Type;
        EXPECT_EQ(Word(c.Words[2]), 0x5044 + (c.Index << 8)) << c.Type;
        EXPECT_EQ(Word(0x3F), emu::BrakShadowChecksum(Adapter())) << c.Type;
        uint8_t back[6] = {};
        ASSERT_EQ(KopReadMacAddressByIndex(Handle, c.Type, back, c.Index), KOP_SUCCESS) << c.Type;
        EXPECT_EQ(std::memcmp(back, mac, 6), 0) << c.Type;
        const emu::EmuBrakDescriptor& read = Adapter().LastByOpcode[brak_aqc_opc_nvm_config_read];
        EXPECT_EQ(read.Word(16), 0x2) << c.Type;
        EXPECT_EQ(read.Word(20), c.LastId) << c.Type;
        EXPECT_TRUE(NvmFree()) << c.Type;
        EXPECT_EQ(State()->ToolsNesting, 0) << c.Type;  // every tools-queue claim given back
    }
    // Refused indexes send nothing; firmware refusals answer the admin-queue failure.
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t reads = Commands(brak_aqc_opc_nvm_config_read);
    EXPECT_EQ(KopReadMacAddressByIndex(Handle, 3, mac, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 5, mac, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_config_read), reads);
    CloseModule();
    ASSERT_NO_FATAL_FAILURE(Up(std::string(kMacMap) + " sr_0x00=0x1040 fault_0x0704=5 fault_0x0705=5", kSecond));
    EXPECT_EQ(KopReadMacAddressByIndex(Handle, 5, mac, 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 3, mac, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_NE(Word(0xC52), 0x0201);
    EXPECT_TRUE(NvmFree());
    // Other types stay in the shadow RAM; so do port MACs while a transition is under way, and reads
    // while the transition firmware runs.
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 1, mac, 0), KOP_SUCCESS);
    EXPECT_EQ(Word(0xB01), 0x0201);
    State()->NvmTransition = 1;
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 3, mac, 0), KOP_SUCCESS);
    EXPECT_EQ(Word(0xC60), 0x0605);
    State()->NvmTransition = 0;
    Adapter().Update.TransitionFirmware = true;
    uint8_t back[6] = {};
    EXPECT_EQ(KopReadMacAddressByIndex(Handle, 3, back, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(back, mac, 6), 0);
}

// The port MAC count: the header word before port 0's words, shifted right by 5.
TEST_F(BrakMacAddressTest, PortMacCount_HeaderWordBeforePortZero) {
    ASSERT_NO_FATAL_FAILURE(Up(std::string(kMacMap) + " sr_0xC4F=0x0080", kFirst));
    uint32_t count = 0;
    ASSERT_EQ(_KopBrakGetPortMacCount(Handle, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(_KopBrakGetPortMacCount(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// An image of the shadow RAM (second generation, structure 0x4000: immediate fields) with the port
// tables of kMacMap and an immediate-field module at word 0x0E00 holding identities 60, 76, 92, 70.
class BrakMacImageTest : public BrakModulesFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Up(std::string(kMacMap) + " sr_0x2B=0x4000", kSecond));
        Image.assign(0xC70, 0xFFFF);
        const std::pair<uint32_t, uint16_t> words[] = {{0x29, 0x1016}, {0x2B, 0x4000},  {0x07, 0x0C00}, {0xC07, 0x0C00},
                                                       {0xC08, 0x40},  {0xC0B, 0x0C00}, {0xC0C, 0x50},  {0xC0D, 0x0C00},
                                                       {0xC0E, 0x60},  {0x4E, 0x0E00},  {0x28, 0x0B00}};
        for (const auto& [at, value] : words) Image[at] = value;
        Image.resize(0xE10, 0xFFFF);
        const uint16_t fields[] = {8, 60, 0, 76, 0, 92, 0, 70, 0};
        for (size_t i = 0; i < std::size(fields); ++i) Image[0xE00 + i] = fields[i];
    }
    uint32_t Words() const { return static_cast<uint32_t>(Image.size()); }
    std::vector<uint16_t> Image;
};

TEST_F(BrakMacImageTest, PortMacIntoImage_TablesAndImmediateFields) {
    const uint16_t mac[3] = {0x1102, 0x3322, 0x5544};
    ASSERT_EQ(_KopBrakWritePortMacAddress(Handle, mac, 1, Image.data(), Words()), KOP_SUCCESS);
    EXPECT_EQ(Image[0xC52], 0x1102);
    EXPECT_EQ(Image[0xC53], 0x3322);
    EXPECT_EQ(Image[0xC62], 0x5544);
    EXPECT_EQ(Image[0xE02], 0x1102);  // identity 60
    EXPECT_EQ(Image[0xE04], 0x3322);  // identity 76
    EXPECT_EQ(Image[0xE06], 0x5544);  // identity 92
    EXPECT_NE(Word(0xC52), 0x1102);   // the device is untouched
    EXPECT_TRUE(NvmFree());
    // A missing identity is reported by the field write, but not by the port MAC write.
    EXPECT_EQ(_KopBrakWriteImmediateField(Handle, 86, 1, Image.data(), Words()),
              KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    Image[0xE00] = 0;
    EXPECT_EQ(_KopBrakWritePortMacAddress(Handle, mac, 0, Image.data(), Words()), KOP_SUCCESS);
    Image[0x4E] = 0x7FFF;
    EXPECT_EQ(_KopBrakWriteImmediateField(Handle, 60, 1, Image.data(), Words()),
              KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
}

TEST_F(BrakMacImageTest, PortMacIntoImage_WordTwoPastTheEnd_RefusedAfterWordsZeroAndOne) {
    Image.resize(0xE10);
    Image[0xC0E] = 0xE10 - 0x0C00;  // S = the image's last word + 1
    const uint16_t mac[3] = {0x1102, 0x3322, 0x5544};
    EXPECT_EQ(_KopBrakWritePortMacAddress(Handle, mac, 0, Image.data(), Words()),
              KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    EXPECT_EQ(Image[0xC50], 0x1102);
    EXPECT_EQ(Image[0xC51], 0x3322);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakMacImageTest, DeviceMacIntoImage_CopiedWithSerialImmediateFields) {
    uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, 1, mac, 2), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakWriteMacAddressToImageByIndex(Handle, 1, 2, Image.data(), Words()), KOP_SUCCESS);
    EXPECT_EQ(Image[0xB07], 0xAA02);
    EXPECT_EQ(Image[0xB09], 0xEEDD);
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, 5, mac, 0), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakWriteMacAddressToImageByIndex(Handle, 5, 0, Image.data(), Words()), KOP_SUCCESS);
    EXPECT_EQ(Image[0xC40], 0xAA02);
    EXPECT_EQ(Image[0xE08], 0xAA02);  // identity 70; 86 and 102 are absent, which is no error
    EXPECT_EQ(_KopBrakWriteMacAddressToImageByIndex(Handle, 3, 0, Image.data(), Words()), KOP_INVALID_PARAMETER);
    // A table ending past the image.
    Image.resize(0xB09);
    EXPECT_EQ(_KopBrakWriteMacAddressToImageByIndex(Handle, 1, 2, Image.data(), Words()),
              KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

TEST_F(BrakMacAddressTest, PointerWords_ByGeneration) {
    struct Case {
        uint32_t MacType;
        uint32_t Word;
        bool Pointer;
    };
    const Case cases[] = {
        {kFirst, 0x03, true},   {kSecond, 0x03, false}, {kSecond, 0x04, true},  {kSecond, 0x0F, true},
        {kSecond, 0x10, false}, {kFirst, 0x17, true},   {kSecond, 0x18, false}, {kFirst, 0x4E, true},
        {kSecond, 0x4F, false}, {kFirst, 0x3B, true},   {kSecond, 0x29, false},
    };
    for (const uint32_t mac_type : {kFirst, kSecond}) {
        ASSERT_NO_FATAL_FAILURE(Up("", mac_type));
        for (const Case& c : cases) {
            if (c.MacType != mac_type) continue;
            EXPECT_EQ(KopIsShadowRamWordAPointer(Handle, c.Word), c.Pointer) << std::hex << mac_type << " " << c.Word;
        }
        CloseModule();
    }
}

// The 40G module's own open fills the slots: the answers come from the family, not from an empty slot.
using BrakModuleSlotsTest = BrakModuleTest;

TEST_F(BrakModuleSlotsTest, Open_ModuleAndMacSlotsAnswer) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    EXPECT_TRUE(KopIsFlashModuleSigned(Handle, 21));
    EXPECT_TRUE(KopIsShadowRamWordAPointer(Handle, 0x17));
    emu::BrakImage image(kFourMiB);
    image.SetBank(0, false);
    image.SetBank(1, true);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(KopGetModuleFromComboImage(Handle, 0, image.Bytes.data(), kFourMiB, &data, &size), KOP_SUCCESS);
    EXPECT_EQ(data, image.Bytes.data() + 0x10000);
    std::vector<uint8_t> buffer(0x100, 0);
    buffer[0x41 * 2] = 2;
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 30, buffer.data(), 0x100, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x2000u);
    uint8_t mac[6] = {};
    EXPECT_NE(KopReadMacAddressByIndex(Handle, 3, mac, 4), KOP_NOT_IMPLEMENTED);
    EXPECT_NE(KopWriteMacAddressByIndex(Handle, 3, mac, 4), KOP_NOT_IMPLEMENTED);
}

}  // namespace

}  // namespace brakmodules_test
