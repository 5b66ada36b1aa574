// The 100G module's image validation on the emulated 100G adapter ("model=halv"): security
// revisions of the option ROM, NVM bank and netlist against the device's floor, signed and unsigned
// netlists, the header field comparisons, the walk over a combined image, opt-in support, and the
// minimum security revisions written back into the preserved-fields area.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_flash_validate.h"
#include "devices/halv/halvnvm.h"
#include "support/halvopened.h"

namespace halvvalidate_test {

namespace {

constexpr uint32_t kValidateAllFields = 0x3D;  // revision, module ID, size, device ID, key
constexpr uint32_t kValidateOrom = HALV_FLASH_MODULE_OROM, kValidateNetlist = HALV_FLASH_MODULE_NETLIST,
                   kValidateNvm = HALV_FLASH_MODULE_NVM;

class HalvValidateTest : public HalvOpenedTest {
protected:
    void OpenWith(const std::string& keys) { ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0, keys))); }
    // Opens anew only when the keys differ from the open adapter's (cases of a table that share them).
    void OpenUnlessOpen(const std::string& keys) {
        if (Handle != nullptr && keys == OpenKeys) return;
        TearDown();
        OpenWith(keys);
        OpenKeys = keys;
    }
    std::string OpenKeys;
    void RunBankedCases(const struct HalvValidateBankedCase* cases, size_t count);
    void RunNetlistCases(const struct HalvValidateNetlistCase* cases, size_t count);
    // The active bank of a module as the adapter holds it.
    std::vector<uint8_t> Module(uint32_t module) {
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashModuleSize(Handle, module, &size), KOP_SUCCESS);
        std::vector<uint8_t> data(size);
        EXPECT_EQ(KopReadFlashModule(Handle, module, 0, data.data(), size), KOP_SUCCESS);
        return data;
    }
    // The offset of a module's security revision: in the header at its start (NVM bank) or end.
    static uint32_t RevisionAt(uint32_t module, const std::vector<uint8_t>& data) {
        return module == kValidateNvm ? 40 : static_cast<uint32_t>(data.size()) - 620;
    }
    static void Put32(std::vector<uint8_t>& data, uint32_t at, uint32_t value) { std::memcpy(&data[at], &value, 4); }
    uint32_t Validate(uint32_t module, std::vector<uint8_t>& data, uint32_t flags = kValidateAllFields) {
        return KopValidateModuleForUpdate(Handle, module, flags, data.data(), static_cast<uint32_t>(data.size()));
    }
    // What every operation gives back on every path.
    void ExpectNothingHeld() {
        EXPECT_EQ(_KopHalvGetFamilyState(Handle)->ToolsQueueReferences, 0);
        EXPECT_EQ(_KopHalvGetFamilyState(Handle)->FlashOwnershipHeld, 0);
        EXPECT_EQ(Model().Peek(emu::halvreg::kMailbox), KOP_TOOLS_Q_FREE);
    }
    const std::vector<uint16_t>& ShadowRam() { return Adapter().ShadowRam; }
    // A preserved-fields record's data words as the adapter's shadow RAM holds them.
    std::vector<uint16_t> Record(uint16_t type) {
        const auto& sr = ShadowRam();
        const uint32_t pfa = sr[0x40];
        for (uint32_t at = pfa + 1; at < pfa + sr[pfa]; at += 2u + sr[at + 1])
            if (sr[at] == type) return std::vector<uint16_t>(sr.begin() + at + 2, sr.begin() + at + 2 + sr[at + 1]);
        return {};
    }
};

// An option ROM or NVM bank image against the device's floor: the option ROM in flash has revision 2
// and the NVM bank 3; a valid minimum replaces them.
struct HalvValidateBankedCase {
    const char* Keys;
    uint32_t Module;
    uint32_t ImageRevision;
    uint32_t Status;
};

void HalvValidateTest::RunBankedCases(const HalvValidateBankedCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const HalvValidateBankedCase& c = cases[i];
        SCOPED_TRACE(std::string(c.Keys) + " module " + std::to_string(c.Module) + " revision " +
                     std::to_string(c.ImageRevision));
        OpenUnlessOpen(c.Keys);
        std::vector<uint8_t> image = Module(c.Module);
        Put32(image, RevisionAt(c.Module, image), c.ImageRevision);
        Adapter().Security.ErrorCodeQueries = 0;
        EXPECT_EQ(Validate(c.Module, image), c.Status);
        // A refused downgrade asks the firmware for its error records.
        EXPECT_EQ(Adapter().Security.ErrorCodeQueries, c.Status == KOP_LOWER_SECURITY_REVISION_IMAGE ? 1u : 0u);
        ExpectNothingHeld();
    }
}

TEST_F(HalvValidateTest, BankedModules_RevisionAgainstTheFlashOrAValidMinimum) {
    const HalvValidateBankedCase cases[] = {
        {"fw_version=2.1.0 minsrev=1", kValidateOrom, 2, KOP_SUCCESS},
        {"fw_version=2.1.0 minsrev=1", kValidateOrom, 3, KOP_SUCCESS},
        {"fw_version=2.1.0 minsrev=1", kValidateOrom, 1, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"fw_version=2.1.0 minsrev=1", kValidateNvm, 2, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"fw_version=2.1.0 minsrev=1 sec_rev_disabled=1", kValidateOrom, 1, KOP_SUCCESS},
        {"fw_version=2.1.0 minsrev_orom=5", kValidateOrom, 4, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"fw_version=2.1.0 minsrev_orom=5", kValidateOrom, 5, KOP_SUCCESS},
        {"fw_version=2.1.0 minsrev_nvm=1", kValidateNvm, 2, KOP_SUCCESS},  // below the flash, above the minimum
    };
    RunBankedCases(cases, std::size(cases));
}

TEST_F(HalvValidateTest, BankedModules_NeedOptInSupportAndTheMinimumRecord) {
    const HalvValidateBankedCase cases[] = {
        {"fw_version=3.0.0 minsrev=1", kValidateNvm, 3, KOP_SUCCESS},
        // No opt-in support on firmware 2.0, whatever the revision.
        {"fw_version=2.0.0 minsrev=1", kValidateNvm, 9, KOP_NVM_IMAGE_MODULE_UPDATE_FAILED},
        {"fw_version=2.0.0 minsrev=1", kValidateOrom, 9, KOP_NVM_IMAGE_MODULE_UPDATE_FAILED},
        // No minimum-revision record in the preserved fields.
        {"fw_version=2.1.0", kValidateNvm, 9, KOP_NVM_IMAGE_MODULE_UPDATE_FAILED},
    };
    RunBankedCases(cases, std::size(cases));
}

// A netlist image against the device: the flash netlist is signed with revision 1 unless the keys
// say otherwise; netlist authentication and firmware 2.1 are on.
struct HalvValidateNetlistCase {
    const char* Keys;
    bool ImageSigned;
    uint32_t ImageRevision;
    uint32_t Status;
};

void HalvValidateTest::RunNetlistCases(const HalvValidateNetlistCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const HalvValidateNetlistCase& c = cases[i];
        SCOPED_TRACE(std::string(c.Keys) + (c.ImageSigned ? " signed " : " unsigned ") + std::to_string(c.ImageRevision));
        OpenUnlessOpen(std::string("fw_version=2.1.0 netlist_auth=1 ") + c.Keys);
        std::vector<uint8_t> image = Module(kValidateNetlist);
        const uint32_t header = static_cast<uint32_t>(image.size()) - 660;
        // An image signed or not whatever the flash netlist is.
        if (!c.ImageSigned) {
            std::memset(&image[header + 128], 0, 260);
        } else if (image[header + 128] == 0) {
            std::memset(&image[header + 128], 0x3C, 260);
            std::memset(&image[header + 388], 0x5A, 256);
        }
        Put32(image, header + 40, c.ImageRevision);
        EXPECT_EQ(Validate(kValidateNetlist, image), c.Status);
        ExpectNothingHeld();
    }
}

TEST_F(HalvValidateTest, Netlist_SignedUnsignedAndOptIn) {
    const HalvValidateNetlistCase cases[] = {
        {"minsrev=1", true, 0, KOP_SUCCESS},  // not opted in
        {"minsrev=1", false, 1, KOP_SUCCESS},
        {"minsrev_netlist=1", false, 1, KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED},  // opted in, unsigned
        {"minsrev_netlist=4 srev_netlist=5", true, 3, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"minsrev_netlist=4 srev_netlist=5", true, 4, KOP_SUCCESS},  // the smaller of minimum and flash
        {"minsrev_netlist=4 srev_netlist=5 sec_rev_disabled=1", true, 0, KOP_SUCCESS},
    };
    RunNetlistCases(cases, std::size(cases));
}

TEST_F(HalvValidateTest, Netlist_UnsignedInFlashTakesTheFactoryMinimum) {
    const HalvValidateNetlistCase cases[] = {
        {"minsrev_netlist=4 netlist_signed=0 factory_minsrev_netlist=6", true, 3, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"minsrev_netlist=4 netlist_signed=0 factory_minsrev_netlist=2", true, 1, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"minsrev_netlist=4 netlist_signed=0 factory_minsrev_netlist=2", true, 2, KOP_SUCCESS},
        {"minsrev_netlist=4 netlist_signed=0", true, 0, KOP_SUCCESS},  // no factory record: skipped
    };
    RunNetlistCases(cases, std::size(cases));
}

TEST_F(HalvValidateTest, Netlist_AcceptedAtOnceWithoutAuthenticationOrInRecovery) {
    for (const char* keys :
         {"fw_version=2.1.0 minsrev_netlist=1", "fw_version=2.1.0 minsrev_netlist=1 netlist_auth=1 recovery=6"}) {
        SCOPED_TRACE(keys);
        OpenWith(keys);
        std::vector<uint8_t> image = Module(kValidateNetlist);
        const uint32_t header = static_cast<uint32_t>(image.size()) - 660;
        std::memset(&image[header + 128], 0, 260);  // unsigned, on a device opted in
        EXPECT_EQ(Validate(kValidateNetlist, image), KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(HalvValidateTest, HeaderFields_ComparedAsTheFlagsAsk) {
    const struct {
        uint32_t Module;
        uint32_t Flag;
        uint32_t Field;  // offset within the header
    } cases[] = {
        {kValidateOrom, 0x04, 60},  {kValidateOrom, 0x08, 24},  {kValidateOrom, 0x10, 644},
        {kValidateOrom, 0x20, 128}, {kValidateOrom, 0x20, 387},  // the key's last byte
        {kValidateNvm, 0x04, 60},   {kValidateNvm, 0x10, 644},  {kValidateNetlist, 0x20, 200},
    };
    OpenWith("fw_version=2.1.0 minsrev=1 netlist_auth=1");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Module) + " flag " + std::to_string(c.Flag) + " at " + std::to_string(c.Field));
        std::vector<uint8_t> image = Module(c.Module);
        EXPECT_EQ(Validate(c.Module, image), KOP_SUCCESS);
        const uint32_t header = c.Module == kValidateNvm ? 0 : static_cast<uint32_t>(image.size()) - 660;
        image[header + c.Field] ^= 0x01;
        EXPECT_EQ(Validate(c.Module, image, c.Flag), KOP_FLASH_IMAGE_BAD);
        EXPECT_EQ(Validate(c.Module, image, kValidateAllFields & ~c.Flag), KOP_SUCCESS);
        ExpectNothingHeld();
    }
    std::vector<uint8_t> image = Module(kValidateOrom);
    image.pop_back();
    EXPECT_EQ(Validate(kValidateOrom, image, 0), KOP_FLASH_IMAGE_BAD);  // not the module's size
    EXPECT_EQ(KopValidateModuleForUpdate(Handle, 5, 0, image.data(), 16), KOP_INVALID_PARAMETER);
    ExpectNothingHeld();
}

TEST_F(HalvValidateTest, NetlistSigned_ByHeaderDeviceIdModuleIdKeyAndHash) {
    const struct {
        const char* Keys;
        bool Signed;
    } cases[] = {
        {"", true},
        {"netlist_device_id=0x1234", false},  // not the device ID register 0xB611C assigns
        {"netlist_signed=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenWith(c.Keys);
        EXPECT_EQ(KopIsFlashModuleSigned(Handle, kValidateNetlist), c.Signed);
        EXPECT_TRUE(KopIsFlashModuleSigned(Handle, kValidateOrom));
        EXPECT_TRUE(KopIsFlashModuleSigned(Handle, kValidateNvm));
        EXPECT_FALSE(KopIsFlashModuleSigned(Handle, 0));
        EXPECT_FALSE(KopIsFlashModuleSigned(Handle, 5));
        ExpectNothingHeld();
        TearDown();
    }
    // An image's netlist: module ID 8, nonzero key and hash; too short to hold a header is unsigned.
    OpenWith("");
    std::vector<uint8_t> image = Module(kValidateNetlist);
    const uint32_t header = static_cast<uint32_t>(image.size()) - 660;
    uint8_t is_signed = 0;
    ASSERT_EQ(_KopHalvIsNetlistSigned(Handle, image.data(), static_cast<uint32_t>(image.size()), &is_signed), KOP_SUCCESS);
    EXPECT_EQ(is_signed, 1);
    for (uint32_t at : {header + 60, header + 388}) {
        std::vector<uint8_t> changed = image;
        if (at == header + 60) changed[at] = 9;
        else std::memset(&changed[at], 0, 256);
        ASSERT_EQ(_KopHalvIsNetlistSigned(Handle, changed.data(), static_cast<uint32_t>(changed.size()), &is_signed),
                  KOP_SUCCESS);
        EXPECT_EQ(is_signed, 0) << at - header;
    }
    EXPECT_EQ(_KopHalvIsNetlistSigned(Handle, image.data(), 659, &is_signed), KOP_SUCCESS);
    EXPECT_EQ(is_signed, 0);
    EXPECT_EQ(_KopHalvIsNetlistSigned(Handle, image.data(), 0, &is_signed), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvIsNetlistSigned(Handle, nullptr, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(HalvValidateTest, CombinedImage_EveryModuleAndTheOptionRomOnlyWithItsFlag) {
    OpenWith("fw_version=2.1.0 minsrev=1 netlist_auth=1");
    // The adapter's own flash is a combined image of its active banks.
    std::vector<uint8_t> image = Adapter().Flash.Bytes();
    const uint32_t length = static_cast<uint32_t>(image.size());
    EXPECT_EQ(KopValidateImageForUpdate(Handle, 0xFFFFFFFF, image.data(), length), KOP_SUCCESS);
    // A lower option-ROM revision matters only with flag 0x40.
    const auto& sr = ShadowRam();
    const uint32_t orom_end = (sr[0x44] & 0x7FFFu) * 4096 + sr[0x45] * 4096u;
    Put32(image, orom_end - 620, 1);
    EXPECT_EQ(KopValidateImageForUpdate(Handle, 0xFFFFFFFF, image.data(), length), KOP_LOWER_SECURITY_REVISION_IMAGE);
    EXPECT_EQ(KopValidateImageForUpdate(Handle, 0xFFFFFFBF, image.data(), length), KOP_SUCCESS);
    // An NVM bank of a lower revision is refused either way.
    const uint32_t nvm = (sr[0x42] & 0x7FFFu) * 4096;
    Put32(image, nvm + 40, 2);
    EXPECT_EQ(KopValidateImageForUpdate(Handle, 0xFFFFFFBF, image.data(), length), KOP_LOWER_SECURITY_REVISION_IMAGE);
    // Even without 0x40 the option ROM must be in the image.
    image = Adapter().Flash.Bytes();
    image[0x44 * 2 + 1] = 0xFF;  // the image's option-ROM pointer far past its end
    EXPECT_NE(KopValidateImageForUpdate(Handle, 0xFFFFFFBF, image.data(), length), KOP_SUCCESS);
    ExpectNothingHeld();
}

TEST_F(HalvValidateTest, PrepareUpdate_ChecksTheImageWhenAsked) {
    OpenWith("fw_version=2.1.0 minsrev=1 flash_size=0x800000");
    std::vector<uint8_t> image = Adapter().Flash.Bytes();
    const auto& sr = ShadowRam();
    Put32(image, (sr[0x42] & 0x7FFFu) * 4096 + 40, 1);
    KopHalvUpdatePackage package{};
    EXPECT_EQ(KopPrepareUpdate(Handle, &package, sizeof(package), image.data(), static_cast<uint32_t>(image.size()), 1,
                               0),
              KOP_LOWER_SECURITY_REVISION_IMAGE);
    EXPECT_EQ(Adapter().Security.ErrorCodeQueries, 1u);
    ExpectNothingHeld();
}

TEST_F(HalvValidateTest, OptIn_FromFirmware21OrOnIntegratedMultiPortControllers) {
    const struct {
        const char* Version;
        const char* Device;
        bool Supported;
    } cases[] = {
        {"1.17.2", "0x1000", false}, {"2.0.0", "0x1000", false}, {"2.1.0", "0x1000", true},
        {"3.0.0", "0x1000", true},   {"2.0.0", "0x1006", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Version) + " " + c.Device);
        std::string line = HalvOpenedFunction(0, std::string("fw_version=") + c.Version);
        line.replace(line.find("device=0x1000"), 13, std::string("device=") + c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, line));
        EXPECT_EQ(KopIsOptInSupported(Handle), c.Supported);
        ExpectNothingHeld();
        TearDown();
    }
}

TEST_F(HalvValidateTest, SecurityCheckDisabled_LeavesTheOwnershipHeld) {
    for (bool disabled : {false, true}) {
        OpenWith(disabled ? "sec_rev_disabled=1" : "");
        // Meant for a caller that holds the ownership: it is held again afterwards.
        ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
        uint8_t answer = 7;
        ASSERT_EQ(KopIsSecurityCheckDisabled(Handle, &answer), KOP_SUCCESS);
        EXPECT_EQ(answer, disabled ? 1 : 0);
        EXPECT_EQ(_KopHalvGetFamilyState(Handle)->FlashOwnershipHeld, 1);
        EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
        ExpectNothingHeld();
        TearDown();
    }
}

TEST_F(HalvValidateTest, MinimalSecurityRevision_WrittenWithAValidChecksum) {
    OpenWith("fw_version=2.1.0 minsrev=1 netlist_auth=1 srev_netlist=7");
    Adapter().Update.Pages.clear();
    ASSERT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x6080), KOP_SUCCESS);
    EXPECT_EQ(Record(0x130), (std::vector<uint16_t>{3, 3, 0, 2, 0}));
    EXPECT_EQ(Record(0x146), (std::vector<uint16_t>{1, 7, 0}));
    const auto& pages = Adapter().Update.Pages;
    ASSERT_EQ(pages.size(), 2u);  // the netlist's record first
    EXPECT_EQ(pages[0].Module, 0x146);
    EXPECT_EQ(pages[0].Length, 6);
    EXPECT_EQ(pages[1].Module, 0x130);
    EXPECT_EQ(pages[1].Length, 10);
    for (const auto& p : pages) {
        EXPECT_EQ(p.Offset, 2u);
        EXPECT_EQ(p.Flags, 0x40);  // not the last chunk
    }
    EXPECT_EQ(ShadowRam()[emu::halvsr::kChecksum], emu::HalvShadowChecksum(ShadowRam()));
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    ExpectNothingHeld();
    // Now the device is opted in: a lower NVM bank is refused.
    std::vector<uint8_t> image = Module(kValidateNvm);
    Put32(image, 40, 2);
    EXPECT_EQ(Validate(kValidateNvm, image), KOP_LOWER_SECURITY_REVISION_IMAGE);
}

TEST_F(HalvValidateTest, MinimalSecurityRevision_NothingToRaiseOrRefused) {
    const struct {
        const char* Keys;
        uint64_t Modules;
        uint32_t Status;
        bool NoOromSize = false;  // the option ROM's size word (0x45) reads 0
    } cases[] = {
        {"minsrev_nvm=9 minsrev_orom=9", 0x4080, KOP_MINSECREV_WONT_UPDATED_ANY_MODULE},
        {"minsrev_netlist=9 netlist_auth=1", 0x2000, KOP_MINSECREV_WONT_UPDATED_ANY_MODULE},
        {"minsrev=1", 0x2000, KOP_MINSECREV_WONT_UPDATED_ANY_MODULE},  // no netlist authentication
        {"minsrev=1", 0, KOP_INVALID_PARAMETER},
        {"minsrev=1", 0x6081, KOP_INVALID_PARAMETER},
        // An option ROM too small to hold its header has no revision to raise the minimum to.
        {"minsrev=1", 0x80, KOP_FLASH_IMAGE_BAD, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " modules " + std::to_string(c.Modules));
        OpenWith(std::string("fw_version=2.1.0 ") + c.Keys);
        if (c.NoOromSize) Adapter().ShadowRam[0x45] = 0;
        const std::vector<uint16_t> before = ShadowRam();
        Adapter().Update.Pages.clear();
        EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, c.Modules), c.Status);
        EXPECT_TRUE(Adapter().Update.Pages.empty());
        EXPECT_EQ(ShadowRam(), before);
        ExpectNothingHeld();
        TearDown();
    }
}

}  // namespace

}  // namespace halvvalidate_test
