// The emulated gigabit adapter's chipset-LAN ports (emu/devices/tamb/tambmokv.h): whether the PHY
// answers on MDIO after the LANPHYPC toggle and with SMBus forced, the STATUS bits of resets, the
// indirect register access, the FWSM lock of the shared receive addresses and the power state in
// configuration space. Registers are reached as software reaches them; virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambmokv_test {

using namespace emu;

namespace {

constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008, kCtrlExt = 0x0018;
constexpr uint32_t kLanphypcOverride = 0x10000, kCtrlPhyReset = 0x80000000u, kCtrlReset = 0x04000000u;
constexpr uint32_t kLanphypcDone = 0x4, kForceSmbus = 0x800;
constexpr uint32_t kLanInitDone = 0x200, kPhyResetAsserted = 0x400;
constexpr uint32_t kIndirectCommand = 0x5B60, kIndirectAddress = 0x5B64, kIndirectRead = 0x5B68,
                   kIndirectWrite = 0x5B6C;

std::string MokvMachine(const char* device, const std::string& keys) {
    return std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
           " bar0=mem32:0xC0000000:0x20000 caps=pm@0xC8 model=tamb " + keys + "\n";
}

bool Refused(const char* device, const std::string& keys) {
    TestHost dir;
    EmuHostOptions options;
    options.Root = dir.Directory() / "root";
    options.WorkingDirectory = dir.Directory() / "work";
    options.MachineText = MokvMachine(device, keys);
    std::string error;
    return EmuHost::Create(options, &error) == nullptr;
}

class EmuTambMokvTest : public ::testing::Test {
protected:
    void Start(const char* device, const std::string& keys = "") {
        Host = std::make_unique<TestHost>(MokvMachine(device, keys));
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuPciFunction& Pci() { return *H().Component<EmuPciBus>().Find(0, 7, 0, 0); }
    EmuTambModel& Model() { return static_cast<EmuTambModel&>(*Pci().Model); }
    // PHY identifier register 2 at MDIO address 1.
    uint16_t PhyId() {
        Model().WriteDword(tambreg::kMdic, 2u << 16 | 1u << 21 | 0x08000000u);
        return static_cast<uint16_t>(Model().ReadDword(tambreg::kMdic));
    }
    void Toggle() {
        Model().WriteDword(kCtrl, kLanphypcOverride);
        Model().WriteDword(kCtrl, 0);
    }
    void SetCtrlExt(uint32_t bits, bool on) {
        const uint32_t value = Model().ReadDword(kCtrlExt);
        Model().WriteDword(kCtrlExt, on ? value | bits : value & ~bits);
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

// Each access mode: does the PHY answer at once, after a toggle with SMBus forced, and once SMBus is
// no longer forced.
TEST_F(EmuTambMokvTest, PhyAnswers_ByAccessMode) {
    const struct {
        const char* Mode;
        bool AtOnce, AfterToggle, SmbusCleared;
    } cases[] = {
        {"ready", true, true, true},
        {"toggle", false, true, true},
        {"smbus", false, false, true},
        {"never", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_NO_FATAL_FAILURE(Start("0x0A18", std::string("phy_access=") + c.Mode));
        const uint16_t absent = 0xFFFF;
        EXPECT_EQ(PhyId() != absent, c.AtOnce);
        SetCtrlExt(kForceSmbus, true);
        EXPECT_EQ(Model().ReadDword(kCtrlExt) & kLanphypcDone, 0u);
        Toggle();
        EXPECT_NE(Model().ReadDword(kCtrlExt) & kLanphypcDone, 0u);
        EXPECT_EQ(PhyId() != absent, c.AfterToggle);
        SetCtrlExt(kForceSmbus, false);
        EXPECT_EQ(PhyId() != absent, c.SmbusCleared);
        EXPECT_EQ(Model().Mokv->Toggles, 1u);
    }
}

// An override that drives the value high is no toggle; a power-off forgets a toggle.
TEST_F(EmuTambMokvTest, PhyAnswers_OnlyAfterARealToggleUntilPowerOff) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A16", "phy_access=toggle"));
    Model().WriteDword(kCtrl, kLanphypcOverride | 0x20000);
    Model().WriteDword(kCtrl, 0);
    EXPECT_EQ(PhyId(), 0xFFFF);
    Toggle();
    EXPECT_NE(PhyId(), 0xFFFF);
    Model().PowerReset();
    EXPECT_EQ(PhyId(), 0xFFFF);
}

TEST_F(EmuTambMokvTest, Status_ResetBitsSetByTheHardwareClearedBySoftware) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A13"));
    EXPECT_EQ(Model().ReadDword(kStatus) & (kLanInitDone | 0x80000000u), kLanInitDone | 0x80000000u);
    EXPECT_EQ(Model().ReadDword(kStatus) & kPhyResetAsserted, 0u);
    // Software clears the bits it writes as 0; the others stay.
    Model().WriteDword(kStatus, Model().ReadDword(kStatus) & ~kLanInitDone);
    EXPECT_EQ(Model().ReadDword(kStatus) & (kLanInitDone | 0x80000000u), 0x80000000u);
    // A PHY reset pulse.
    Model().WriteDword(kCtrl, kCtrlPhyReset);
    EXPECT_EQ(Model().ReadDword(kStatus) & kPhyResetAsserted, 0u);
    Model().WriteDword(kCtrl, 0);
    EXPECT_NE(Model().ReadDword(kStatus) & kPhyResetAsserted, 0u);
    Model().WriteDword(kStatus, 0);
    EXPECT_EQ(Model().ReadDword(kStatus) & (kLanInitDone | kPhyResetAsserted), 0u);
    // A global reset with the PHY reset: both again.
    Model().WriteDword(kCtrl, kCtrlReset | kCtrlPhyReset);
    EXPECT_EQ(Model().ReadDword(kStatus) & (kLanInitDone | kPhyResetAsserted), kLanInitDone | kPhyResetAsserted);
}

TEST_F(EmuTambMokvTest, Indirect_CompletesAfterItsDelayOrNever) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A19", "indirect_us=10"));
    Model().WriteDword(0x5408, 0x12345678);
    Model().WriteDword(kIndirectAddress, 0x5408);
    Model().WriteDword(kIndirectCommand, 1);
    EXPECT_EQ(Model().ReadDword(kIndirectCommand) & 0x4, 0u);
    H().AdvanceNanoseconds(10'000);
    EXPECT_NE(Model().ReadDword(kIndirectCommand) & 0x4, 0u);
    EXPECT_EQ(Model().ReadDword(kIndirectRead), 0x12345678u);
    // A write reaches the register once done.
    Model().WriteDword(kIndirectAddress, 0x5410);
    Model().WriteDword(kIndirectWrite, 0xCAFE);
    Model().WriteDword(kIndirectCommand, 3);
    H().AdvanceNanoseconds(10'000);
    EXPECT_NE(Model().ReadDword(kIndirectCommand) & 0x4, 0u);
    EXPECT_EQ(Model().Peek(0x5410), 0xCAFEu);

    ASSERT_NO_FATAL_FAILURE(Start("0x0A19", "indirect=never"));
    Model().WriteDword(kIndirectAddress, 0x5410);
    Model().WriteDword(kIndirectWrite, 0xCAFE);
    Model().WriteDword(kIndirectCommand, 3);
    H().AdvanceNanoseconds(1'000'000);
    EXPECT_EQ(Model().ReadDword(kIndirectCommand) & 0x4, 0u);
    EXPECT_EQ(Model().Peek(0x5410), 0u);
}

// The FWSM lock (bits 9:7) on the shared entries: 1 all, L > 1 those above L; entry 0 never.
TEST_F(EmuTambMokvTest, SharedAddresses_FwsmLockLosesWrites) {
    const struct {
        const char* Device;
        uint32_t Lock, Offset;
        bool Kept;
    } cases[] = {
        {"0x0A18", 0, 0x5458, true},   {"0x0A18", 1, 0x5408, false}, {"0x0A18", 3, 0x5418, true},
        {"0x0A18", 3, 0x5420, false},  {"0x0A18", 1, 0x5400, true},  {"0x0A17", 1, 0x5438, false},
        {"0x0A17", 1, 0x5408, true},   {"0x0A16", 1, 0x5408, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " lock " + std::to_string(c.Lock) + " at " + std::to_string(c.Offset));
        ASSERT_NO_FATAL_FAILURE(Start(c.Device, "fwsm=" + std::to_string(0x40 | c.Lock << 7)));
        Model().WriteDword(c.Offset + 4, 0x80001234);
        EXPECT_EQ(Model().ReadDword(c.Offset + 4) == 0x80001234u, c.Kept);
    }
}

TEST_F(EmuTambMokvTest, PowerState_FromTheLineWritableUnlessStuck) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A18", "pm_state=3"));
    EXPECT_EQ(Pci().Read(0xCC, 4) & 0x3, 3u);
    H().Component<EmuPciBus>().WriteConfig(Pci().Location, 0xCC, 4, 0);
    EXPECT_EQ(Pci().Read(0xCC, 4) & 0x3, 0u);
    ASSERT_NO_FATAL_FAILURE(Start("0x0A19", "pm_state=3 pm_stuck=1"));
    H().Component<EmuPciBus>().WriteConfig(Pci().Location, 0xCC, 4, 0);
    EXPECT_EQ(Pci().Read(0xCC, 4) & 0x3, 3u);
    // FWSM powers on with the PHY reset allowed.
    EXPECT_EQ(Model().ReadDword(0x5B54), 0x40u);
}

TEST(EmuTambMokvKeys, RefusedOutsideTheGroupOrMalformed) {
    EXPECT_FALSE(Refused("0x0A18", "phy_access=smbus swflag_busy=busy:3 extcnf=0x10000080"));
    EXPECT_TRUE(Refused("0x0A04", "phy_access=toggle"));
    EXPECT_TRUE(Refused("0x0A04", "swflag_lost=lost"));
    EXPECT_TRUE(Refused("0x0A18", "phy_access=sometimes"));
    EXPECT_TRUE(Refused("0x0A18", "pm_state=4"));
}

}  // namespace emutambmokv_test
