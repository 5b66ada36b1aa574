// The 40G family's register, EEPROM and shadow-RAM tests run through the
// diagnostics test table on the emulated 40G adapter (kernel-support-driver
// mode), each verdict under its knob, and the adapter as the test found it
// afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module5/brak_d.h"
#include "../adapters/module5/brak_d_regs.h"
#include "../adapters/module5/brak_i.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakrecords.h"
#include "devices/emuphy_aq.h"
#include "emupci.h"
#include "kop.h"
#include "kopstatus.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexops.h"

namespace brak_d_regs_test {

namespace {

constexpr uint32_t kOpenFlags =
    VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM | KOP_INIT_FLASH | 0x01000000;
constexpr uint64_t kTestEeprom = 1, kTestRegister = 3, kTestShadowRam = 49;
constexpr uint16_t kPlainDevice = 0x2000;
constexpr uint16_t kOpWriteRegister = 0xFF04;
constexpr uint16_t kOpSetPhyRegister = 0x0628, kOpGetPhyRegister = 0x0629;

std::string FunctionLine(uint16_t device, uint32_t function) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4E device=0x%04X "
                  "subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=brak bar0=mem64p:0xF0000000:0x800000 "
                  "bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie "
                  "driver=brakd unit=0",
                  function, device);
    return line;
}

class BrakRegsTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kPlainDevice, uint32_t function = 0) {
        Function = function;
        OpenNode(FunctionLine(device, function), keys, kOpenFlags);
    }
    emu::EmuBrakModel& Model() {
        return static_cast<emu::EmuBrakModel&>(
            *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, Function)->Model);
    }
    emu::EmuBrakAdapter& Adapter() { return Model().Adapter(); }
    KopBrakFamilyState& State() { return *_KopBrakState(Node->Handle); }
    uint32_t Run(uint64_t id) { return VrexPerformDiagnosticTest(Node, nullptr, 0, id, nullptr, nullptr, 0); }
    // The tools queue, the flash ownership and the PHY interface are given back.
    void ExpectReleased() {
        EXPECT_EQ(State().ToolsNesting, 0);
        EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
        EXPECT_EQ(Node->Handle->PhyInterfaceHeld, 0);
        EXPECT_EQ(Model().PhyDebug, 0);
    }
    uint32_t Function = 0;
};

// ---- register test ----

// PF 2 tests 0x38008, 0x38088 and 0x38108 through the firmware, which are its
// 0x38000, 0x38080 and 0x38100: their values are kept through the register
// window and written back.
TEST_F(BrakRegsTest, Registers_Pf2_FirmwareRoadOnItsOwnRegisters_RestoredThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(Open("", kPlainDevice, 2));
    ASSERT_EQ(Node->Functions.VrexFuncTestAdapterRegisters, _VrexBrakTestAdapterRegisters);
    ASSERT_NE(State().QueueRunning, 0);
    EXPECT_EQ(Run(kTestRegister), KOP_SUCCESS);
    const uint32_t kept[] = {0x123, 0x456, 0x789};
    for (uint32_t i = 0; i < 3; ++i) Model().Poke(0x38000 + 0x80 * i, kept[i]);
    const uint32_t writes = Adapter().CommandCounts[kOpWriteRegister];
    uint32_t last = 0;
    EXPECT_EQ(_VrexBrakTestAdapterRegisters(Node, &last, nullptr), KOP_SUCCESS);
    EXPECT_EQ(last, 0xFFFFFFFFu);
    EXPECT_EQ(Adapter().CommandCounts[kOpWriteRegister] - writes,
              12u);  // four patterns, three registers
    const auto written = emu::BrakParamsAs<emu::EmuBrakRegisterParams>(Adapter().LastByOpcode[kOpWriteRegister]);
    EXPECT_EQ(written.Address, 0x38108u);
    EXPECT_EQ(written.ValueLow, 0xFFFu);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Model().Peek(0x38000 + 0x80 * i), kept[i]) << i;
    EXPECT_EQ(Model().Peek(0x38108),
              0u);  // the firmware wrote PF 2's 0x38100, not a register of its own
    ExpectReleased();
}

// Stage 1 only advises; a bit that does not hold a pattern fails the test
// through the firmware.
TEST_F(BrakRegsTest, Registers_StuckBits_VerdictByStage) {
    const struct {
        const char* Keys;
        uint32_t Function;
        uint32_t Register;
        uint32_t Status;
        uint32_t Left;  // what the register holds afterwards: 5 as a read with the
                        // stuck bit shows it
    } cases[] = {
        {"", 0, 0x104000, KOP_SUCCESS, 0x5},
        // A transmit-queue register fails the window's patterns only.
        {"reg_stuck_0x104000=high reg_stuck_bits_0x104000=0x8", 0, 0x104000, KOP_SUCCESS, 0xD},
        // PF 2's 0x38080 is its firmware address 0x38088.
        {"reg_stuck_0x38080=low reg_stuck_bits_0x38080=0x1", 2, 0x38080, VREX_REGISTER_TEST_FAILED, 0x4},
        // Its first read through the window passes; the firmware road sees it
        // from then on.
        {"reg_stuck_0x38000=high@1 reg_stuck_bits_0x38000=0x800", 0, 0x38000, VREX_REGISTER_TEST_FAILED, 0x805},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys, kPlainDevice, c.Function));
        Model().Poke(c.Register, 0x5);
        uint32_t last = 0;
        int32_t stop = 0;
        EXPECT_EQ(_VrexBrakTestAdapterRegisters(Node, &last, &stop), c.Status);
        EXPECT_EQ(last, c.Status == KOP_SUCCESS ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(Model().Peek(c.Register), c.Left);
        ExpectReleased();
        TearDown();
    }
}

// Without the admin queue there is no firmware road: the stuck bit only fails
// the advisory stage.
TEST_F(BrakRegsTest, Registers_AdminQueueDown_FirmwareStageSkipped) {
    ASSERT_NO_FATAL_FAILURE(Open("reg_stuck_0x38080=low reg_stuck_bits_0x38080=0x1"));
    State().QueueRunning = 0;
    const uint32_t writes = Adapter().CommandCounts[kOpWriteRegister];
    uint32_t last = 0;
    EXPECT_EQ(_VrexBrakTestAdapterRegisters(Node, &last, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Adapter().CommandCounts[kOpWriteRegister], writes);
    State().QueueRunning = 1;  // the release takes the queue down
}

// The PHY matrix: the 10GBASE-T devices write, compare and restore eight rows;
// the 25G devices read the identifier; other devices leave the PHY alone.
TEST_F(BrakRegsTest, Registers_PhyMatrixByDevice) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
        uint32_t Writes;  // PHY register writes
    } cases[] = {
        {VREX_BRAK_COPPER_LOWER, "", KOP_SUCCESS, 16},
        {VREX_BRAK_PHY_TEST_BASE_T, "", KOP_SUCCESS, 16},
        {VREX_BRAK_COPPER_UPPER, "phy_stuck_0x1E0105=low phy_stuck_bits_0x1E0105=0x8000", VREX_REGISTER_TEST_FAILED,
         16},
        // A bit outside the compare mask does not fail the row.
        {VREX_BRAK_COPPER_LOWER, "phy_stuck_0x10009=high phy_stuck_bits_0x10009=0x20", KOP_SUCCESS, 16},
        {VREX_BRAK_COPPER_LOWER, "phy_stuck_0x4D401=high phy_stuck_bits_0x4D401=0x1", VREX_REGISTER_TEST_FAILED, 16},
        {VREX_BRAK_25G_PAIR, "", KOP_SUCCESS, 0},
        {VREX_BRAK_25G_PAIR | 1, "phy_stuck_0x10002=high phy_stuck_bits_0x10002=0x100", VREX_REGISTER_TEST_FAILED, 0},
        {kPlainDevice, "", KOP_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys, c.Device));
        const uint32_t writes = Adapter().CommandCounts[kOpSetPhyRegister];
        const uint32_t reads = Adapter().CommandCounts[kOpGetPhyRegister];
        emu::EmuAquantiaPhy* aq = dynamic_cast<emu::EmuAquantiaPhy*>(Model().PhyBus.PortPhy.get());
        if (aq != nullptr) {
            aq->Registers[0x10009] = 0x0003;
            aq->Registers[0x4D401] = 0x1234;
            aq->Registers[0x1E0103] = 0xBEEF;
        }
        int32_t stop = 0;
        EXPECT_EQ(_VrexBrakTestPhyRegisters(Node, &stop), c.Status);
        EXPECT_EQ(Adapter().CommandCounts[kOpSetPhyRegister] - writes, c.Writes);
        if (c.Device == kPlainDevice) {
            EXPECT_EQ(Adapter().CommandCounts[kOpGetPhyRegister], reads);
        }
        if (aq != nullptr) {
            EXPECT_EQ(aq->Registers[0x10009], 0x0003);
            EXPECT_EQ(aq->Registers[0x4D401], 0x1234);
            EXPECT_EQ(aq->Registers[0x1E0103], 0xBEEF);
        }
        ExpectReleased();
        TearDown();
    }
}

TEST_F(BrakRegsTest, Registers_PhyInterfaceRefused_Fails) {
    ASSERT_NO_FATAL_FAILURE(Open("fault_0x0622=12", VREX_BRAK_COPPER_LOWER));
    uint32_t last = 0;
    EXPECT_EQ(_VrexBrakTestAdapterRegisters(Node, &last, nullptr), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(Adapter().CommandCounts[kOpSetPhyRegister], 0u);
}

TEST_F(BrakRegsTest, BuildRegisterTestEntry_AddressAndFields) {
    VREX_REGISTER_TEST_ENTRY entry{};
    entry.ResultFlag = 1;
    EXPECT_EQ(_VrexBrakBuildRegisterTestEntry(30, 0x0103, 0x2AAA, 0x2FFF, 0xAAAA, 1, &entry), &entry);
    EXPECT_EQ(entry.Offset, 0x1E0103u);
    EXPECT_EQ(entry.CompareMask, 0x2FFFu);
    EXPECT_EQ(entry.ExpectedValue, 0x2AAAu);
    EXPECT_EQ(entry.WriteMask, 0xAAAAu);
    EXPECT_EQ(entry.WriteFlag, 1);
    EXPECT_EQ(entry.ResultFlag, 0);
    EXPECT_EQ(_VrexBrakBuildRegisterTestEntry(1, 2, 0, 0, 0, 0, nullptr), nullptr);
}

// ---- EEPROM test ----

TEST_F(BrakRegsTest, Eeprom_VerdictUnderEachKnob) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"sr_0x3F=0x1234", VREX_EEPROM_TEST_FAILED},   // checksum
        {"sr_0x0=0x00C0", VREX_EEPROM_TEST_FAILED},    // word 0 names no valid bank
        {"fault_0x0008=14", VREX_EEPROM_TEST_FAILED},  // no flash ownership
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        ASSERT_EQ(Node->Functions.VrexFuncTestEeprom, _VrexBrakTestEeprom);
        EXPECT_EQ(Run(kTestEeprom), c.Status);
        ExpectReleased();
        TearDown();
    }
}

// ---- shadow-RAM test ----

// Two commits: the first writes the shadow RAM to the second bank and makes it
// the valid one, the second brings it back to the first bank.
TEST_F(BrakRegsTest, ShadowRam_TwoCommits_BackInTheFirstBank) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Node->Functions.VrexFuncTestShadowRam, _VrexBrakTestShadowRam);
    const uint16_t word = Adapter().Word(0x2B);
    EXPECT_EQ(Run(kTestShadowRam), KOP_SUCCESS);
    emu::EmuBrakAdapter& a = Adapter();
    EXPECT_EQ(a.ShadowBank, 0u);
    EXPECT_EQ(a.Flash[0] & emu::brakimage::kControlValidMask, emu::brakimage::kControlValid);
    EXPECT_EQ(a.Flash[emu::brakimage::kBankBytes] & emu::brakimage::kControlValidMask, 0);
    EXPECT_EQ(a.Word(0x2B), word);
    EXPECT_EQ(a.Word(emu::braksr::kChecksum), emu::BrakShadowChecksum(a));
    ExpectReleased();
    // The shadow RAM is intact for the EEPROM test.
    EXPECT_EQ(Run(kTestEeprom), KOP_SUCCESS);
}

TEST_F(BrakRegsTest, ShadowRam_FailsUnderEachKnob) {
    const struct {
        const char* Keys;
        uint32_t Bank;  // the valid bank afterwards
    } cases[] = {
        {"bank_commit=stuck", 0},    // the first commit leaves the bank
        {"bank_commit=stuck@1", 1},  // the second does
        {"fault_0x0703=14", 0},      // the checksum is not written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        EXPECT_EQ(Run(kTestShadowRam), VREX_FLASH_TEST_FAILED);
        EXPECT_EQ(Adapter().ShadowBank, c.Bank);
        ExpectReleased();
        TearDown();
    }
}

}  // namespace

}  // namespace brak_d_regs_test
