// The newest 10G generation's (Ruvik) checks before an update, through module 3 on the emulated
// adapter: module images copied from the emulated flash and altered where a case needs it, checked
// for size, identity, signing key and device; signed netlists; the anti-rollback check against the
// preserved-fields area's minimum revisions and the modules on the flash; the raise of those minimum
// revisions; the end-of-manufacturing check.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_pfa.h"
#include "../adapters/module3/dravo_ruvik_validate.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_validate_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kLog = KOP_DEBUG_FLASH;
constexpr uint32_t kNvmBank = 0x20000, kOromBank = 0x60000, kNetlistBank = 0xA0000, kModuleBytes = 0x20000;
constexpr uint32_t kHeader = 1684;
constexpr uint32_t kAll = 0xFFFFFFFF, kAllButOrom = 0xFFFFFFBF;

class RuvikValidateTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys = "") {
        const uint32_t status = OpenModule({.Device = kRuvikDevice, .Keys = keys, .DebugMask = kLog});
        if (status == KOP_SUCCESS) Model().Ruvik->ToolsTrail.clear();
        return status;
    }
    emu::EmuHalvAdapter& Firmware() { return Model().Ruvik->Adapter(); }
    std::vector<uint8_t> Flash(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        Firmware().Flash.ReadRange(offset, bytes.data(), length);
        return bytes;
    }
    // The commands of one opcode since the open, and the module reads of one type ID.
    uint32_t Sent(uint16_t opcode, int type_id = -1) {
        uint32_t count = 0;
        for (const auto& step : Model().Ruvik->ToolsTrail) {
            if (step.ClaimFreed || step.Command.Opcode != opcode) continue;
            if (type_id < 0 || step.Command.Word(20) == type_id) ++count;
        }
        return count;
    }
    void ExpectNothingHeld() {
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
        EXPECT_EQ(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    }
    static void Put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value) {
        for (uint32_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    // A shadow-RAM word of the adapter.
    uint16_t Sr(uint32_t word) { return Firmware().ShadowRam.at(word); }
};

// ---- module and image validation ----

TEST_F(RuvikValidateTest, Module_CopiesOfTheFlashPass_EachFieldChecked) {
    ASSERT_EQ(OpenRuvik("netlist_auth=1"), KOP_SUCCESS);
    const struct {
        const char* Name;
        uint32_t Module;
        uint32_t Bank;
        uint32_t Header;  // in the module
        uint32_t Changed;  // header offset altered in the image (0: none)
        uint32_t Flags;
        uint32_t Status;
    } cases[] = {
        {"NVM", 14, kNvmBank, 0, 0, kAll, KOP_SUCCESS},
        {"option ROM", 7, kOromBank, kModuleBytes - kHeader, 0, kAll, KOP_SUCCESS},
        {"netlist", 13, kNetlistBank, kModuleBytes - kHeader, 0, kAll, KOP_SUCCESS},
        {"module ID", 14, kNvmBank, 0, 60, KOP_RUVIK_VALIDATE_MODULE_ID, KOP_FLASH_IMAGE_BAD},
        {"module size", 7, kOromBank, kModuleBytes - kHeader, 24, KOP_RUVIK_VALIDATE_MODULE_SIZE, KOP_FLASH_IMAGE_BAD},
        {"device ID", 14, kNvmBank, 0, 1668, KOP_RUVIK_VALIDATE_DEVICE_ID, KOP_FLASH_IMAGE_BAD},
        {"last key byte", 7, kOromBank, kModuleBytes - kHeader, 128 + 1155, KOP_RUVIK_VALIDATE_SIGNING_KEY,
         KOP_FLASH_IMAGE_BAD},
        {"device ID unchecked", 14, kNvmBank, 0, 1668, kAll & ~KOP_RUVIK_VALIDATE_DEVICE_ID, KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = Flash(c.Bank, kModuleBytes);
        if (c.Changed != 0) image[c.Header + c.Changed] ^= 0x01;
        EXPECT_EQ(KopValidateModuleForUpdate(Handle, c.Module, c.Flags, image.data(), kModuleBytes), c.Status);
        ExpectNothingHeld();
    }
    const std::string log = DebugLog();
    for (const char* line : {"LAD ModuleID for module 14 do not match", "Module Size for module 7 do not match",
                             "Device ID for module 14 do not match", "RSA Private Key for module 7 do not match"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(RuvikValidateTest, Module_WrongLength_RefusedBeforeAnyComparison) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Flash(kNvmBank, kModuleBytes);
    EXPECT_EQ(KopValidateModuleForUpdate(Handle, 14, kAll, image.data(), kModuleBytes - 4096), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Sent(0x0701, 0x42), 0u);  // nothing of the module read
    EXPECT_NE(DebugLog().find("Incorrect buffer size"), std::string::npos);
    ExpectNothingHeld();
}

TEST_F(RuvikValidateTest, Netlist_SkippedInRecoveryOrWithoutAuthentication) {
    const struct {
        const char* Keys;
        const char* Line;
    } cases[] = {{"recovery=1", "Skip security checks for Netlist as FW is in recovery mode."},
                 {"", "Skip security checks for Netlist as Netlist authentication is not supported"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> image(100, 0xA5);  // no netlist at all
        EXPECT_EQ(_KopRuvikValidateModuleForUpdate(Handle, 13, kAll, image.data(), 100), KOP_SUCCESS);
        EXPECT_EQ(Sent(0x0701, 0x46), 0u);
        EXPECT_NE(DebugLog().find(c.Line), std::string::npos);
        CloseModule();
    }
}

TEST_F(RuvikValidateTest, WholeImage_OptionRomOnlyWithItsFlag) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Flash(0, 0xE0000);
    image[kOromBank + kModuleBytes - kHeader + 1668] ^= 0x01;  // the option ROM's device ID
    EXPECT_EQ(KopValidateImageForUpdate(Handle, kAllButOrom, image.data(), 0xE0000), KOP_SUCCESS);
    EXPECT_EQ(KopValidateImageForUpdate(Handle, kAll, image.data(), 0xE0000), KOP_FLASH_IMAGE_BAD);
    EXPECT_NE(DebugLog().find("Module 7 cannot be updated"), std::string::npos);
    // An image that ends before its option ROM.
    EXPECT_EQ(KopValidateImageForUpdate(Handle, kAllButOrom, image.data(), 0x50000), KOP_INVALID_PARAMETER);
    ExpectNothingHeld();
}

// ---- signed netlists ----

TEST_F(RuvikValidateTest, NetlistSigned_ByHeader) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const uint32_t header = kModuleBytes - kHeader;
    const struct {
        const char* Name;
        uint32_t Length;
        uint32_t ZeroFrom, ZeroBytes;  // bytes of the header cleared
        uint32_t ModuleId;             // 0: as built (8)
        bool Signed;
    } cases[] = {
        {"as built", kModuleBytes, 0, 0, 0, true},
        {"too short for a header", kHeader - 1, 0, 0, 0, false},
        {"another device", kModuleBytes, 1668, 2, 0, false},
        {"module ID 7", kModuleBytes, 0, 0, 7, false},
        {"no key", kModuleBytes, 128, 1156, 0, false},
        {"no signature", kModuleBytes, 1284, 384, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = Flash(kNetlistBank, kModuleBytes);
        for (uint32_t i = 0; i < c.ZeroBytes; ++i) image[header + c.ZeroFrom + i] = 0;
        if (c.ModuleId != 0) Put32(image, header + 60, c.ModuleId);
        // A short image is the netlist's last bytes.
        const uint8_t* start = image.data() + kModuleBytes - c.Length;
        bool is_signed = !c.Signed;
        EXPECT_EQ(_KopRuvikIsNetlistSigned(Handle, start, c.Length, &is_signed), KOP_SUCCESS);
        EXPECT_EQ(is_signed, c.Signed);
    }
    const std::string log = DebugLog();
    for (const char* line : {"Netlist module is signed", "NVM Blank Device ID is different than Assigned Device ID",
                             "lad_module_id is different than 8", "RSA Key is zero", "Hash is zero"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    bool is_signed = false;
    EXPECT_EQ(_KopRuvikIsNetlistSigned(Handle, nullptr, 5, &is_signed), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikIsNetlistSigned(Handle, nullptr, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(RuvikValidateTest, SignedModules) {
    for (const char* keys : {"", "netlist_signed=0"}) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(OpenRuvik(keys), KOP_SUCCESS);
        EXPECT_TRUE(KopIsFlashModuleSigned(Handle, 7));
        EXPECT_TRUE(KopIsFlashModuleSigned(Handle, 14));
        EXPECT_EQ(KopIsFlashModuleSigned(Handle, 13), std::string(keys).empty());
        EXPECT_FALSE(KopIsFlashModuleSigned(Handle, 0));
        EXPECT_FALSE(KopIsFlashModuleSigned(Handle, 9));
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- security revisions ----

TEST_F(RuvikValidateTest, Revision_NvmAndOptionRom) {
    // The flash's NVM module carries revision 3, the option ROM 2 (srev_ keys).
    const struct {
        const char* Keys;
        uint32_t Module;
        uint32_t Revision;  // of the image
        uint32_t Status;
    } cases[] = {
        {"", 14, 3, KOP_SUCCESS},
        {"", 14, 4, KOP_SUCCESS},
        {"", 14, 2, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"sec_rev_disabled=1", 14, 2, KOP_SUCCESS},
        {"minsrev_nvm=5", 14, 4, KOP_LOWER_SECURITY_REVISION_IMAGE},  // the valid minimum wins
        {"minsrev_nvm=1", 14, 2, KOP_SUCCESS},
        {"", 7, 1, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"minsrev_orom=1", 7, 1, KOP_SUCCESS},
        {"recovery=1", 14, 2, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"recovery=1 sec_rev_disabled=1", 14, 2, KOP_LOWER_SECURITY_REVISION_IMAGE},  // no capabilities then
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " module " + std::to_string(c.Module) + " rev " +
                     std::to_string(c.Revision));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        const bool nvm = c.Module == 14;
        std::vector<uint8_t> image = Flash(nvm ? kNvmBank : kOromBank, kModuleBytes);
        Put32(image, nvm ? 40 : kModuleBytes - 1644, c.Revision);
        EXPECT_EQ(_KopRuvikCheckSecurityRevision(Handle, c.Module, image.data(), kModuleBytes), c.Status);
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikValidateTest, Revision_Netlist) {
    // The flash's netlist carries revision 1 and is signed; opted in means the PFA's netlist minimum
    // is valid.
    const struct {
        const char* Keys;
        uint32_t ModuleId;  // of the image: 8 signed, 7 not
        uint32_t Revision;
        uint32_t Status;
    } cases[] = {
        {"", 7, 0, KOP_SUCCESS},                                             // unsigned, not opted in
        {"minsrev_netlist=1", 7, 5, KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED},  // unsigned, opted in
        {"", 8, 0, KOP_SUCCESS},                                             // signed, not opted in
        {"minsrev_netlist=1", 8, 1, KOP_SUCCESS},
        {"minsrev_netlist=1", 8, 0, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"minsrev_netlist=1 sec_rev_disabled=1", 8, 0, KOP_SUCCESS},
        // The flash's netlist unsigned: the factory minimum stands in for its revision.
        {"minsrev_netlist=4 netlist_signed=0 factory_minsrev_netlist=2", 8, 2, KOP_SUCCESS},
        {"minsrev_netlist=4 netlist_signed=0 factory_minsrev_netlist=2", 8, 1, KOP_LOWER_SECURITY_REVISION_IMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " id " + std::to_string(c.ModuleId) + " rev " + std::to_string(c.Revision));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> image = Flash(kNetlistBank, kModuleBytes);
        Put32(image, kModuleBytes - kHeader + 60, c.ModuleId);
        Put32(image, kModuleBytes - 1644, c.Revision);
        // A key and a signature of the image's own, whatever the flash's netlist carries.
        image[kModuleBytes - kHeader + 128] = 0x5A;
        image[kModuleBytes - kHeader + 1284] = 0x5A;
        EXPECT_EQ(_KopRuvikCheckSecurityRevision(Handle, 13, image.data(), kModuleBytes), c.Status);
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikValidateTest, Revision_OptedInUnsignedRefusedThroughTheModuleCheck) {
    ASSERT_EQ(OpenRuvik("netlist_auth=1 minsrev_netlist=1"), KOP_SUCCESS);
    std::vector<uint8_t> image = Flash(kNetlistBank, kModuleBytes);
    Put32(image, kModuleBytes - kHeader + 60, 7);
    EXPECT_EQ(KopValidateModuleForUpdate(Handle, 13, KOP_RUVIK_VALIDATE_SECURITY_REVISION, image.data(), kModuleBytes),
              KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED);
    EXPECT_NE(DebugLog().find("ERROR: Reject update, opted but unsigned"), std::string::npos);
    ExpectNothingHeld();
}

TEST_F(RuvikValidateTest, Revision_RecordMissing) {
    // A PFA without the records: the option ROM and NVM cannot be checked, the netlist goes on.
    ASSERT_EQ(OpenRuvik("sr_0x600=0x57"), KOP_SUCCESS);  // the area ends after the address record
    std::vector<uint8_t> nvm = Flash(kNvmBank, kModuleBytes);
    EXPECT_EQ(_KopRuvikCheckSecurityRevision(Handle, 14, nvm.data(), kModuleBytes), KOP_NVM_IMAGE_MODULE_UPDATE_FAILED);
    std::vector<uint8_t> netlist = Flash(kNetlistBank, kModuleBytes);
    EXPECT_EQ(_KopRuvikCheckSecurityRevision(Handle, 13, netlist.data(), kModuleBytes), KOP_SUCCESS);
    ExpectNothingHeld();
}

TEST_F(RuvikValidateTest, RaiseMinimum_Masks) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x4000 | 0x8), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikUpdateMinimalSecurityRevision(Handle, 0), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Model().Ruvik->ToolsTrail.empty());
}

TEST_F(RuvikValidateTest, RaiseMinimum_NvmAndOptionRom_RewritesTheRecord) {
    // The NVM minimum already equals the flash's revision: the record is rewritten all the same; the
    // option ROM's minimum (5) is above the flash's (2) and stays.
    ASSERT_EQ(OpenRuvik("minsrev_nvm=3 minsrev_orom=5"), KOP_SUCCESS);
    uint32_t value = 0;
    ASSERT_EQ(KopGetTlvOffset(Handle, 0x130, nullptr, 0, &value), KOP_SUCCESS);
    ASSERT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x4000 | 0x80), KOP_SUCCESS);
    EXPECT_EQ(Sent(0x0703, 0x130), 1u);
    EXPECT_EQ(Sent(0x0706), 1u);  // the checksum
    EXPECT_EQ(Sr(value), 0x3);    // both valid as before
    EXPECT_EQ(Sr(value + 1), 3);
    EXPECT_EQ(Sr(value + 3), 5);
    ExpectNothingHeld();
}

TEST_F(RuvikValidateTest, RaiseMinimum_Netlist) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t Writes;  // of record 0x146
    } cases[] = {{"", KOP_MINSECREV_WONT_UPDATED_ANY_MODULE, 0},  // no netlist authentication
                 {"netlist_auth=1", KOP_SUCCESS, 1},
                 {"netlist_auth=1 minsrev_netlist=2", KOP_MINSECREV_WONT_UPDATED_ANY_MODULE, 0}};  // flash has 1
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, 0x2000), c.Status);
        EXPECT_EQ(Sent(0x0703, 0x146), c.Writes);
        if (c.Writes != 0) {
            uint32_t offset = 0;
            ASSERT_EQ(KopGetTlvOffset(Handle, 0x146, nullptr, 0, &offset), KOP_SUCCESS);
            EXPECT_EQ(Sr(offset), 1);      // valid
            EXPECT_EQ(Sr(offset + 1), 1);  // the flash's revision
        }
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- end of manufacturing and opt-in ----

TEST_F(RuvikValidateTest, EndOfManufacturing) {
    const struct {
        const char* Keys;
        uint8_t Done;
    } cases[] = {{"", 1}, {"eom=0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        uint8_t done = 0xAA;
        EXPECT_EQ(KopIsEomDone(Handle, &done), KOP_SUCCESS);
        EXPECT_EQ(done, c.Done);
        ExpectNothingHeld();
        CloseModule();
    }
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    EXPECT_EQ(_KopRuvikIsEomDone(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(KopIsOptInSupported(Handle));
}

}  // namespace

}  // namespace dravo_ruvik_validate_test
