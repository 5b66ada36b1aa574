// The 40G module's whole-image update and its validation against the emulated 40G adapter, opened
// through adapter module 5: signed-module checks and security revisions, the minimal security
// revisions and the security-check query.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_osdep.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakupdate_test {

namespace {

constexpr uint32_t kModule7 = 7;
constexpr uint32_t kEmpImage = 21;

// The adapter opened by module 5 (kernel-support-driver mode, the tools queue), and NVM images built
// like the adapter's own flash.
class BrakUpdateFixture : public BrakModuleTest {
protected:
    // The adapter's flash with map version 2.48, whose MAC tables the module reads.
    void Up(const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = "sr_0x29=0x2048 " + keys}), KOP_SUCCESS);
    }
    // An image of the layout the adapter's flash has (map version 2.48, structure version 0x3010).
    static emu::BrakImageOptions DeviceLike() {
        emu::BrakImageOptions options;
        options.StructureVersion = 0x3010;
        options.Checksum = false;
        return options;
    }
    // A field of a signed module's header in the image.
    static uint8_t* Header(emu::BrakImage& image, uint32_t module) {
        const emu::BrakImageModule& placed = image.Modules.at(module);
        return image.Bytes.data() + placed.Offset + emu::BrakImageHeaderAt(module, placed.Size);
    }
    uint32_t Validate(emu::BrakImage& image, uint32_t flags = 0xFFFFFFFF) {
        return KopValidateImageForUpdate(Handle, flags, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()));
    }
    bool WriteOwned() { return Handle->FlashInformation.WriteOwnershipHeld != 0; }
};

// ---- validation ----

using BrakValidateTest = BrakUpdateFixture;

TEST_F(BrakValidateTest, HeaderFieldMismatches_FlashImageBadWithNothingWritten) {
    struct Case {
        const char* Name;
        uint32_t Module, Field, Width;
        uint32_t Status;
    };
    const Case cases[] = {
        {"same image", kModule7, 0, 0, KOP_SUCCESS},
        {"module ID", kModule7, emu::brakimage::kHeaderModuleId, 4, KOP_FLASH_IMAGE_BAD},
        {"module size", kModule7, emu::brakimage::kHeaderSize, 4, KOP_FLASH_IMAGE_BAD},
        {"device ID", kModule7, emu::brakimage::kHeaderDeviceId, 2, KOP_FLASH_IMAGE_BAD},
        {"key, last byte", kModule7, emu::brakimage::kHeaderKey + emu::brakimage::kKeyBytes - 1, 1,
         KOP_FLASH_IMAGE_BAD},
        {"EMP image header at its start", kEmpImage, emu::brakimage::kHeaderModuleId, 4, KOP_FLASH_IMAGE_BAD},
    };
    ASSERT_NO_FATAL_FAILURE(Up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
        for (uint32_t i = 0; i < c.Width; ++i) Header(image, c.Module)[c.Field + i] ^= 0x5A;
        EXPECT_EQ(Validate(image), c.Status);
        EXPECT_EQ(Commands(0x0702) + Commands(0x0703), 0u);
    }
    // A check left out by the flags passes the mismatch.
    emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
    Header(image, kModule7)[emu::brakimage::kHeaderKey] ^= 1;
    EXPECT_EQ(Validate(image, 0x1F), KOP_SUCCESS);
    // The staging areas' size words in the image's shadow RAM (30: word 0x41, 31: word 0x47) must
    // equal the device's when flag 0x02 asks.
    for (uint32_t word : {0x41u, 0x47u}) {
        emu::BrakImage staged = emu::BrakBuildNvmImage(DeviceLike());
        staged.SetWord(0, word, static_cast<uint16_t>(staged.Word(0, word) + 1));
        EXPECT_EQ(Validate(staged, 0x02), KOP_FLASH_IMAGE_BAD) << word;
        EXPECT_EQ(Validate(staged, 0x3D), KOP_SUCCESS) << word;
    }
}

TEST_F(BrakValidateTest, ModuleOfAnotherSize_RefusedBeforeAnyRead) {
    ASSERT_NO_FATAL_FAILURE(Up());
    emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
    const emu::BrakImageModule& placed = image.Modules.at(kModule7);
    const uint32_t reads = Commands(0x0701);
    EXPECT_EQ(KopValidateModuleForUpdate(Handle, kModule7, 0xFF, image.Bytes.data() + placed.Offset, placed.Size - 1),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Commands(0x0701), reads);
    EXPECT_EQ(KopValidateModuleForUpdate(Handle, 4, 0xFF, image.Bytes.data(), placed.Size), KOP_INVALID_PARAMETER);
}

// The floor: the module's revision in flash without the opt-in (API 1.9), the minimal revision of
// the shadow RAM with it (API 1.11, word 0x64 for module 7); a firmware with the check off lets a
// lower revision pass.
TEST_F(BrakValidateTest, SecurityRevisionFloor_OptInAndCheckOff) {
    struct Case {
        const char* Keys;
        uint32_t ImageRevision;
        bool CheckOff;
        uint32_t Status;
    };
    const Case cases[] = {
        {"api_version=1.9", 0, false, KOP_LOWER_SECURITY_REVISION_IMAGE},  // below the flash's 1
        {"api_version=1.9", 1, false, KOP_SUCCESS},
        {"api_version=1.9", 0, true, KOP_SUCCESS},
        {"", 0, false, KOP_SUCCESS},                           // minimal revision 0
        {"sr_0x64=5", 4, false, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"sr_0x64=5", 5, false, KOP_SUCCESS},
        {"sr_0x64=0 sr_0x65=1", 0xFFFF, false, KOP_LOWER_SECURITY_REVISION_IMAGE},  // the high word counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " revision " + std::to_string(c.ImageRevision));
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys));
        Adapter().Update.SecurityCheckDisabled = c.CheckOff;
        emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
        uint8_t* revision = Header(image, kModule7) + emu::brakimage::kHeaderRevision;
        for (int i = 0; i < 4; ++i) revision[i] = static_cast<uint8_t>(c.ImageRevision >> (8 * i));
        const emu::BrakImageModule& placed = image.Modules.at(kModule7);
        EXPECT_EQ(KopValidateModuleForUpdate(Handle, kModule7, 0x01, image.Bytes.data() + placed.Offset, placed.Size),
                  c.Status);
        CloseModule();
    }
}

TEST_F(BrakValidateTest, OptIn_ByGenerationAndApiVersion) {
    const struct {
        const char* Keys;
        bool Supported;
    } cases[] = {
        {"api_version=1.9", false}, {"api_version=1.10", true},
        {"device=0x2038 api_version=1.10", false}, {"device=0x2038 api_version=1.11", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys));
        EXPECT_EQ(KopIsOptInSupported(Handle), c.Supported);
        CloseModule();
    }
}

// ---- minimal security revisions ----

TEST_F(BrakValidateTest, MinimalRevisions_WholeSetRaisedPartsRefused) {
    ASSERT_NO_FATAL_FAILURE(Up());
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x80), KOP_NOT_IMPLEMENTED);       // module 7 alone
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x100), KOP_INVALID_PARAMETER);    // module 8: not here
    EXPECT_EQ(Commands(0x0707), 0u);
    ASSERT_EQ(Adapter().Word(0x64), 0u);
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x200086), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0707), 1u);
    // Modules 1, 2, 7 and 21 run revision 1: their minimal revisions are 1 now, with a valid checksum.
    for (uint32_t word : {0x60u, 0x62u, 0x64u, 0x66u}) {
        EXPECT_EQ(Adapter().Word(word), 1u) << word;
        EXPECT_EQ(Adapter().Word(word + 1), 0u) << word;
    }
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_FALSE(WriteOwned());
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
}

TEST_F(BrakValidateTest, MinimalRevisions_FirmwareRefuses_AdminQueueFailure) {
    ASSERT_NO_FATAL_FAILURE(Up("fault_0x0707=14"));
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x200086), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_FALSE(WriteOwned());
}

TEST_F(BrakValidateTest, SecurityCheckQuery_AnswersFlagAndKeepsWriteOwnership) {
    for (bool off : {false, true}) {
        SCOPED_TRACE(off);
        ASSERT_NO_FATAL_FAILURE(Up());
        Adapter().Update.SecurityCheckDisabled = off;
        uint8_t disabled = 7;
        EXPECT_EQ(KopIsSecurityCheckDisabled(Handle, &disabled), off ? 1u : KOP_SUCCESS);
        EXPECT_EQ(disabled, off ? 1 : 0);
        EXPECT_TRUE(WriteOwned());
        // Already owning: given back and taken again.
        EXPECT_EQ(KopIsSecurityCheckDisabled(Handle, &disabled), off ? 1u : KOP_SUCCESS);
        EXPECT_TRUE(WriteOwned());
        EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
        CloseModule();
    }
}

// ---- whole-image update ----

// What the progress callback saw: the percentages and register 0xB8180 at each call.
std::vector<uint8_t> g_percents;
std::vector<uint32_t> g_reset_delays;
emu::EmuBrakModel* g_model = nullptr;
void RecordProgress(uint8_t percent) {
    g_percents.push_back(percent);
    if (g_model != nullptr) g_reset_delays.push_back(g_model->Peek(0xB8180));
}

class BrakUpdateTest : public BrakUpdateFixture {
protected:
    void SetUp() override {
        g_percents.clear();
        g_reset_delays.clear();
    }
    void TearDown() override {
        g_model = nullptr;
        BrakUpdateFixture::TearDown();
    }
    uint32_t Write(emu::BrakImage& image, uint32_t flags = 0) {
        g_model = &Model();
        return KopWriteSharedFlashImageEx(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()),
                                          flags, RecordProgress);
    }
    std::vector<uint8_t> FlashModule(uint32_t module, uint32_t size) {
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(KopReadFlashModule(Handle, module, 0, bytes.data(), size), KOP_SUCCESS);
        return bytes;
    }
    static std::vector<uint8_t> ImageModule(const emu::BrakImage& image, uint32_t module) {
        const emu::BrakImageModule& placed = image.Modules.at(module);
        return {image.Bytes.begin() + placed.Offset, image.Bytes.begin() + placed.Offset + placed.Size};
    }
    uint32_t DeviceEtrack() { return Adapter().Word(0x2D) | uint32_t{Adapter().Word(0x2E)} << 16; }
};

// A first-generation adapter: the image is validated, its modules are staged and take effect, the
// shadow RAM comes from the image with the device's MAC addresses and a valid checksum, the OEM
// post-update step runs; 0xB8180 reads 31 while the write runs.
TEST_F(BrakUpdateTest, Structured_ModulesWrittenDeviceFieldsKept) {
    ASSERT_NO_FATAL_FAILURE(Up());
    Adapter().Update.HasPostUpdateStep = true;
    const uint32_t delay = Model().Peek(0xB8180);
    uint8_t lan_before[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_before, 0), KOP_SUCCESS);
    emu::BrakImageOptions options = DeviceLike();
    options.ETrack = 0x80005678;
    options.MacSeed = 0x77;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    const emu::BrakImageModule& module3 = image.Modules.at(3);
    image.Fill(module3.Offset, 16, 0x33);
    image.Fill(image.Modules.at(kEmpImage).Offset + 0x1000, 16, 0x21);
    ASSERT_EQ(Write(image), KOP_SUCCESS);
    EXPECT_EQ(FlashModule(3, module3.Size), ImageModule(image, 3));
    EXPECT_EQ(DeviceEtrack(), 0x80005678u);
    uint8_t lan_after[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_after, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(lan_before, lan_after, 6), 0);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Update.PostUpdateSteps, 1u);
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.back(), 100);
    // Until the EMP image's restart resets the registers.
    ASSERT_FALSE(g_reset_delays.empty());
    EXPECT_EQ(g_reset_delays.front(), 31u);
    EXPECT_EQ(Model().Peek(0xB8180), delay);
    EXPECT_EQ(State()->ToolsNesting, 0);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
    // The new EMP image restarted the (regular) firmware, and the queue answers again.
    EXPECT_EQ(FlashModule(kEmpImage, image.Modules.at(kEmpImage).Size), ImageModule(image, kEmpImage));
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 1u);
    EXPECT_FALSE(Adapter().Update.TransitionFirmware);
    EXPECT_FALSE(_KopBrakIsTransitionFwLoaded(Handle));
}

// The EMP image's pages are refused: the write stops with its module's status and the previous EMP
// image stays.
TEST_F(BrakUpdateTest, Structured_FailedModule_PreviousModuleStays) {
    ASSERT_NO_FATAL_FAILURE(Up());
    emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
    const emu::BrakImageModule& emp = image.Modules.at(kEmpImage);
    image.Fill(emp.Offset + 0x1000, 16, 0x21);
    const std::vector<uint8_t> before = FlashModule(kEmpImage, emp.Size);
    Adapter().Update.RefusedPointer = 0x0B;
    EXPECT_EQ(Write(image), 0xC86A2F15u);
    EXPECT_EQ(FlashModule(kEmpImage, emp.Size), before);
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 0u);
    EXPECT_EQ(State()->ToolsNesting, 0);
}

// Module 20 (preservation rules) supported on the device, an image without it: an image whose map
// structure version does not call for the module gets module 20 zeroed before the other modules;
// one whose version does is refused with module 20's status and module 20 stays.
TEST_F(BrakUpdateTest, Structured_ImageWithoutModule20_ZeroedOrRefusedByStructureVersion) {
    const struct {
        uint16_t ImageStructure;
        uint32_t Status;
        bool Zeroed;
    } cases[] = {{0x4000, KOP_SUCCESS, true}, {0x4010, 0xC86A2F14u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ImageStructure);
        ASSERT_NO_FATAL_FAILURE(Up("sr_0x2B=0x4010"));
        uint32_t base = 0;
        ASSERT_TRUE(emu::BrakModuleBase(Adapter(), 0x70, &base));
        const std::vector<uint8_t> before(Adapter().Flash.begin() + base, Adapter().Flash.begin() + base + 0x1000);
        ASSERT_NE(before, std::vector<uint8_t>(0x1000, 0));
        emu::BrakImageOptions options = DeviceLike();
        options.StructureVersion = c.ImageStructure;
        emu::BrakImage image = emu::BrakBuildNvmImage(options);
        ASSERT_EQ(image.Modules.count(20), 0u);
        EXPECT_EQ(Write(image), c.Status);
        const std::vector<uint8_t> after(Adapter().Flash.begin() + base, Adapter().Flash.begin() + base + 0x1000);
        EXPECT_EQ(after, c.Zeroed ? std::vector<uint8_t>(0x1000, 0) : before);
        EXPECT_EQ(State()->ToolsNesting, 0);
        EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
        CloseModule();
    }
}

// A structured write that makes module 20 appear (the device had no module 20 pointer): 10,000 ms
// of virtual time after the write, module 20 is written from the image.
TEST_F(BrakUpdateTest, Structured_Module20Appears_InitialUpdateAfterTheWait) {
    ASSERT_NO_FATAL_FAILURE(Up("sr_0x70=0xFFFF"));
    emu::BrakImageOptions options = DeviceLike();
    options.StructureVersion = 0x4010;
    options.PreservationRules = true;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    image.Fill(image.Modules.at(20).Offset + 0x100, 16, 0x20);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    const uint64_t start = Host->host().NowNanoseconds();
    ASSERT_EQ(Write(image), KOP_SUCCESS);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 10'000'000'000ull);
    const std::vector<std::string> lines = log.Lines(Host->host());
    const auto waiting = std::find(lines.begin(), lines.end(), "Waiting after EMPR.");
    const auto starting =
        std::find(lines.begin(), lines.end(), "Starting initial update of module 20 (Preservation Rules module).");
    ASSERT_NE(waiting, lines.end());
    ASSERT_NE(starting, lines.end());
    EXPECT_LT(waiting, starting);
    EXPECT_EQ(FlashModule(20, 0x1000), ImageModule(image, 20));
    EXPECT_EQ(State()->ToolsNesting, 0);
}

// Driverless: the same structured write through the base driver (module pages, the EMP image's
// restart, the shadow RAM with the device's MACs), no write transaction left open.
TEST_F(BrakUpdateTest, Structured_DriverlessRoad_ModulesThroughTheBaseDriver) {
    ASSERT_EQ(OpenModule({.Keys = "sr_0x29=0x2048", .Rings = false}), KOP_SUCCESS);
    const uint32_t delay = Model().Peek(0xB8180);
    uint8_t lan_before[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_before, 0), KOP_SUCCESS);
    emu::BrakImageOptions options = DeviceLike();
    options.ETrack = 0x80005678;
    options.MacSeed = 0x77;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    const emu::BrakImageModule& module3 = image.Modules.at(3);
    image.Fill(module3.Offset, 16, 0x33);
    image.Fill(image.Modules.at(kEmpImage).Offset + 0x1000, 16, 0x21);
    ASSERT_EQ(Write(image), KOP_SUCCESS);
    EXPECT_EQ(FlashModule(3, module3.Size), ImageModule(image, 3));
    EXPECT_EQ(FlashModule(kEmpImage, image.Modules.at(kEmpImage).Size), ImageModule(image, kEmpImage));
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 1u);
    EXPECT_EQ(DeviceEtrack(), 0x80005678u);
    uint8_t lan_after[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_after, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(lan_before, lan_after, 6), 0);
    EXPECT_EQ(Adapter().Word(0x3F), emu::BrakShadowChecksum(Adapter()));
    EXPECT_EQ(Model().Peek(0xB8180), delay);
    EXPECT_FALSE(Adapter().TransactionOpen);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.back(), 100);
}

TEST_F(BrakUpdateTest, ImageOneByteShortOfFourMiB_Refused) {
    ASSERT_NO_FATAL_FAILURE(Up());
    emu::BrakImage image = emu::BrakBuildNvmImage(DeviceLike());
    image.Bytes.resize(0x3FFFFF);
    EXPECT_EQ(Write(image), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Commands(0x0703), 0u);
}

// ---- verification and the OEM post-update step ----

TEST_F(BrakUpdateTest, VerifyNvm_FirstDifferingModuleAndOffset) {
    ASSERT_NO_FATAL_FAILURE(Up());
    emu::BrakImage image(static_cast<uint32_t>(Adapter().Flash.size()));
    image.Bytes = Adapter().Flash.Bytes();
    uint32_t failed = 0, detail = 0;
    EXPECT_EQ(KopVerifyNvm(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), &failed, &detail,
                           nullptr),
              KOP_SUCCESS);
    // Module 3 (behind word 0x09) differs 0x123 bytes in.
    const uint16_t pointer = Adapter().Word(0x09);
    const uint32_t base = (pointer & 0x7FFFu) << 12;
    image.Bytes[base + 0x123] ^= 0xFF;
    EXPECT_NE(KopVerifyNvm(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), &failed, &detail,
                           nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(detail, 0x123u);
}

TEST_F(BrakUpdateTest, OemPostUpdate_MissingStepCountsAsDone) {
    ASSERT_NO_FATAL_FAILURE(Up());
    EXPECT_EQ(KopRunOemPostUpdate(Handle), KOP_SUCCESS);  // return code 3: no such step
    Adapter().Update.HasPostUpdateStep = true;
    EXPECT_EQ(KopRunOemPostUpdate(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Update.PostUpdateSteps, 1u);
    CloseModule();
    ASSERT_NO_FATAL_FAILURE(Up("fault_0x0720=14"));
    EXPECT_EQ(KopRunOemPostUpdate(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(State()->ToolsNesting, 0);
}

// ---- second generation ----

// A second-generation adapter in programming mode writes an image over its flash controller: erased
// first, erased dwords skipped, the device's MAC addresses kept and the checksum made valid.
TEST_F(BrakUpdateTest, SecondGeneration_ImageOverController) {
    ASSERT_NO_FATAL_FAILURE(Up("device=0x2038 programming_mode=1 flash_size=0x200000"));
    uint8_t lan_before[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_before, 0), KOP_SUCCESS);
    emu::BrakImageOptions options = DeviceLike();
    options.Size = 0x200000;
    options.SecondGeneration = true;
    options.DeviceId = 0x2038;
    options.MacSeed = 0x77;
    options.ETrack = 0x80009999;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    image.Bytes.resize(image.Bytes.size() - 2);  // not a multiple of 4: the last dword is completed
    emu::EmuSpiController& spi = *Model().Spi();
    g_model = &Model();
    ASSERT_EQ(KopWriteFlashImage(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), RecordProgress),
              KOP_SUCCESS);
    EXPECT_EQ(spi.Erases, 0x200000u / 4096 + 1);  // every sector, then the checksum's sector rewrite
    EXPECT_EQ(DeviceEtrack(), 0x80009999u);
    const emu::BrakImageModule& module3 = image.Modules.at(3);
    EXPECT_TRUE(std::equal(image.Bytes.begin() + module3.Offset, image.Bytes.begin() + module3.Offset + 16,
                           Adapter().Flash.begin() + module3.Offset));
    uint8_t lan_after[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, 0, lan_after, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(lan_before, lan_after, 6), 0);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(g_percents.front(), 0);
    EXPECT_EQ(g_percents.back(), 100);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    // Flags bit 0: no erase, only the checksum's sector rewrite.
    const uint32_t erases = spi.Erases;
    ASSERT_EQ(KopWriteFlashImageEx(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), 1, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(spi.Erases, erases + 1);
}

// The second-generation adapter (4 MiB) whose flash is replaced by a built image of either layout.
class BrakLayoutTest : public BrakUpdateTest {
protected:
    static constexpr const char* kKeys = "device=0x2038";
    static emu::BrakImageOptions Gen2(bool flat) {
        emu::BrakImageOptions options = DeviceLike();
        options.SecondGeneration = true;
        options.DeviceId = 0x2038;
        options.Flat = flat;
        return options;
    }
    // The adapter's NVM becomes the image's.
    void Load(const emu::BrakImage& image) {
        Adapter().Flash.WriteRange(0, image.Bytes);
        Adapter().Dirty = true;
    }
    // The image's NVM bank carries its shadow RAM, which the firmware then takes over.
    static void BankCarriesShadowRam(emu::BrakImage& image) {
        const emu::BrakImageModule& bank = image.Modules.at(14);
        std::copy_n(image.Bytes.begin(), 0x10000, image.Bytes.begin() + bank.Offset);
    }
};

// Update type by device layout, image layout, a running transition firmware and image word 0x10
// bit 15.
TEST_F(BrakLayoutTest, UpdateType_TableCaseByCase) {
    struct Case {
        bool DeviceFlat, ImageFlat, Tfw, Switch;
        uint32_t Status, Type;
    };
    const Case cases[] = {
        {false, true, false, false, KOP_SUCCESS, 3},  {false, true, true, true, KOP_SUCCESS, 3},
        {true, false, false, false, KOP_SUCCESS, 4},  {true, false, true, true, KOP_SUCCESS, 4},
        {true, true, false, true, KOP_SUCCESS, 1},    {true, true, true, true, KOP_FLASH_IMAGE_BAD, 0},
        {true, true, true, false, KOP_SUCCESS, 3},    {false, false, true, false, KOP_SUCCESS, 4},
        {false, false, false, true, KOP_SUCCESS, 2},
    };
    ASSERT_NO_FATAL_FAILURE(Up(kKeys));
    const uint16_t control = Adapter().Word(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.DeviceFlat << c.ImageFlat << c.Tfw << c.Switch);
        Adapter().SetWord(0, c.DeviceFlat ? control | emu::brakimage::kControlFlat : control);
        Adapter().Update.TransitionFirmware = c.Tfw;
        emu::BrakImage image = emu::BrakBuildNvmImage(Gen2(c.ImageFlat));
        if (c.Switch) image.SetWord(0, 0x10, 0x8000);
        uint32_t type = 0;
        // As the shared image write asks: with the tools queue.
        ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
        EXPECT_EQ(_KopBrakGetUpdateType(Handle, &type, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size())),
                  c.Status);
        _KopBrakReleaseToolsAq(Handle);
        EXPECT_EQ(type, c.Type);
    }
}

// A flat adapter and a flat image: module 14 written with the preservation mode of the flags (module
// 7 left out by flag 0x4).
TEST_F(BrakLayoutTest, FlatUpdate_PreservationModeFromFlags) {
    const struct {
        uint32_t Flags;
        uint8_t Bits;  // preservation bits of the 0x0703 flags
    } cases[] = {{0x4, 0x02}, {0x6, 0x06}, {0x8000000E, 0x00}};
    ASSERT_NO_FATAL_FAILURE(Up(kKeys));
    ASSERT_NO_FATAL_FAILURE(Load(emu::BrakBuildNvmImage(Gen2(true))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        emu::BrakImage image = emu::BrakBuildNvmImage(Gen2(true));
        image.Fill(image.Modules.at(14).Offset + 0x100, 16, static_cast<uint8_t>(c.Flags));
        const uint32_t pages = Commands(0x0703);
        ASSERT_EQ(Write(image, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(Commands(0x0703) - pages, 0x100000u / 4096);  // module 14 only
        EXPECT_EQ(Adapter().LastByOpcode[0x0703].Byte(16) & 0x06, c.Bits);
        EXPECT_EQ(FlashModule(14, 0x100000), ImageModule(image, 14));
    }
}

// Image word 0x10 bit 15 with the second copy of the NVM bank active: the bank is rewritten first,
// which switches the copies back; then modules 7 and 14.
TEST_F(BrakLayoutTest, FlatUpdate_BankSwitchFirst) {
    ASSERT_NO_FATAL_FAILURE(Up(kKeys));
    emu::BrakImageOptions device = Gen2(true);
    device.ExtraControl = emu::brakimage::kControlSecondModule14;
    ASSERT_NO_FATAL_FAILURE(Load(emu::BrakBuildNvmImage(device)));
    emu::BrakImage image = emu::BrakBuildNvmImage(Gen2(true));
    image.SetWord(0, 0x10, 0x8000);
    image.Fill(image.Modules.at(7).Offset + 0x100, 16, 0x77);
    ASSERT_EQ(Write(image), KOP_SUCCESS);
    ASSERT_GE(g_percents.size(), 3u);
    EXPECT_EQ(g_percents[0], 5);
    EXPECT_EQ(g_percents[1], 50);
    EXPECT_EQ(FlashModule(7, image.Modules.at(7).Size), ImageModule(image, 7));
    // Switched back by the bank rewrite, then over again by the update's own NVM bank.
    EXPECT_NE(Adapter().Word(0) & emu::brakimage::kControlSecondModule14, 0);
}

// Structured to flat: the transition firmware is written as the EMP image and restarts the
// firmware, rearranges the flash with progress, and the flat image is written; its eTrack must be
// the device's afterwards.
TEST_F(BrakLayoutTest, TransitionToFlat_FirmwareRearrangementFlatWrite) {
    // The staging area of the EMP image shares module 8's place (a 4 MiB flash holds no more).
    ASSERT_NO_FATAL_FAILURE(Up(std::string(kKeys) + " sr_0x40=0x82B0 sr_0x41=0x138"));
    emu::BrakImageOptions options = Gen2(true);
    options.ETrack = 0x80004321;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    BankCarriesShadowRam(image);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES);
    const uint32_t status = Write(image);
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_EQ(status, KOP_SUCCESS);
    EXPECT_TRUE(Adapter().Update.TransitionFirmware);
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 1u);
    EXPECT_EQ(Adapter().Update.Rearrangements, 1u);
    EXPECT_NE(Adapter().Word(0) & emu::brakimage::kControlFlat, 0);
    EXPECT_EQ(DeviceEtrack(), 0x80004321u);
    const auto progress_line = [](const std::string& line) {
        return line.rfind("Flash rearrangemet progress: ", 0) == 0;
    };
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), progress_line), 5);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Flash rearrangement finished successfully."), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Flash rearrangement failed, 2 attempts left."), lines.end());
    EXPECT_EQ(State()->NvmTransition, 0);
    EXPECT_EQ(State()->ToolsNesting, 0);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
}

// The transition firmware already runs on a flat adapter (an interrupted transition): no firmware
// write, no rearrangement; an NVM bank without the image's shadow RAM leaves the old eTrack.
TEST_F(BrakLayoutTest, TransitionToFlat_ResumedEtrackMismatch) {
    ASSERT_NO_FATAL_FAILURE(Up(kKeys));
    ASSERT_NO_FATAL_FAILURE(Load(emu::BrakBuildNvmImage(Gen2(true))));
    Adapter().Update.TransitionFirmware = true;
    emu::BrakImageOptions options = Gen2(true);
    options.ETrack = 0x80004321;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    EXPECT_EQ(Write(image, 0x4), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 0u);
    EXPECT_EQ(Adapter().Update.Rearrangements, 0u);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(State()->NvmTransition, 0);
}

// Flat to structured on an 8 MiB second-generation adapter whose transition firmware runs: the
// flash is rearranged to the structured layout, then the structured image is written (the EMP image
// brings the regular firmware back).
TEST_F(BrakLayoutTest, TransitionToStructured_RearrangementThenStructuredWrite) {
    // BAR 0 large enough for the 8 MiB flash window at 4 MiB.
    ASSERT_NO_FATAL_FAILURE(Up(std::string(kKeys) + " flash_size=0x800000 bar0=mem64p:0xF0000000:0x1000000"));
    emu::BrakImageOptions device = Gen2(true);
    device.Size = 0x800000;
    ASSERT_NO_FATAL_FAILURE(Load(emu::BrakBuildNvmImage(device)));
    Adapter().Update.TransitionFirmware = true;
    emu::BrakImageOptions options = Gen2(false);
    options.Size = 0x800000;
    options.ETrack = 0x80004444;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    // Module 7 left out (flag 0x4) to keep the write short; module 8 shows the structured write.
    image.Fill(image.Modules.at(8).Offset + 0x100, 16, 0x88);
    ASSERT_EQ(Write(image, 0x4), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Update.Rearrangements, 1u);
    EXPECT_EQ(Adapter().Word(0) & emu::brakimage::kControlFlat, 0);
    EXPECT_EQ(FlashModule(8, image.Modules.at(8).Size), ImageModule(image, 8));
    EXPECT_EQ(DeviceEtrack(), 0x80004444u);
    EXPECT_EQ(Adapter().Update.FirmwareRestarts, 1u);
    EXPECT_FALSE(Adapter().Update.TransitionFirmware);
    EXPECT_EQ(State()->NvmTransition, 0);
    EXPECT_EQ(State()->ToolsNesting, 0);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.back(), 100);
}

// A rearrangement that never finishes: three attempts, each within its budget, then the failure.
TEST_F(BrakLayoutTest, Rearrangement_ThreeAttemptsThenFailure) {
    ASSERT_NO_FATAL_FAILURE(Up(kKeys));
    Adapter().Update.TransitionFirmware = true;
    Adapter().Update.RearrangeStalls = true;
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopBrakRearrangeFlash(Handle, 0x20), KOP_NO_RECEIVE_PENDING);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_GE(Host->host().NowNanoseconds() - start, 3 * 180'000'000'000ull);
    for (const char* line : {"Flash rearrangement failed, 2 attempts left.",
                             "Flash rearrangement failed, 1 attempts left.",
                             "Flash rearrangement failed, 0 attempts left."}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
}

}  // namespace

}  // namespace brakupdate_test
