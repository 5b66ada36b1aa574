// The brindo family (MAC ids 63, 64, 66, 67 and 69) on the emulated gigabit adapter: the open and
// release by media, the shared code's semaphore, NVM checksums and blocks, media detection, PCS
// link, media swap, EEE, the thermal sensor over the bit-banged I2C bus and the PF mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_brindo.h"
#include "../adapters/module0/mell_mbx.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_i.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambbrindo_test {

namespace {

constexpr uint16_t kBrindo = 0x0A1F;  // MAC id 63, MAC type 31
constexpr uint16_t kZaltu = 0x0A20;   // 64, 32
constexpr uint16_t kHespa = 0x0A21;   // 66, 33
constexpr uint16_t kPondo = 0x0A22;   // 67, 34
constexpr uint16_t kPloda = 0x0A23;   // 69, 35
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

std::string FunctionLine(uint16_t device, bool memory_bar = true) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=tamb%s bar2=io:0xE000:0x20 caps=pm,msi driver=tambg unit=0",
                  device, memory_bar ? " bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000" : "");
    return line;
}

[[maybe_unused]] bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class TambBrindoOpenTest : public TambModuleTest {
protected:
    mell_hw& Hw() { return State()->hw; }
};

// Each port's media as the open's shared-code set-up finds it, with and without transmit and receive.
TEST_F(TambBrindoOpenTest, EachMediaOpensAndReleases) {
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        uint32_t Media;
        uint8_t Sgmii;
        uint32_t PhyAddr;  // checked with 0x80000000 only (the PHY set-up)
    };
    const Case cases[] = {
        {"copper through MDIO", kBrindo, "", mell_media_type_copper, 0, 1},
        {"SGMII over MDIO", kHespa, "link_mode=sgmii mdicnfg=0x80400000 phy_addr=2", mell_media_type_copper, 1, 2},
        {"SGMII over I2C", kBrindo, "link_mode=sgmii i2c=phy phy_addr=3", mell_media_type_copper, 1, 3},
        {"SGMII over I2C, no PHY", kZaltu, "link_mode=sgmii i2c=phy phy=none", mell_media_type_copper, 1, 0},
        {"SFP SerDes", kPondo, "link_mode=serdes sfp_compliance=0x02", mell_media_type_internal_serdes, 0, 0},
        {"SFP of unknown kind", kPondo, "link_mode=serdes sfp_compliance=0x00", mell_media_type_internal_serdes, 0, 0},
        // The SGMII PHY behind a 1000BASE-T module sits on the module's I2C, not the PHY road: no address.
        {"SFP 1000BASE-T", kPondo, "link_mode=serdes sfp_compliance=0x08", mell_media_type_copper, 1, 0},
        {"1000BASE-KX", kPloda, "link_mode=kx", mell_media_type_internal_serdes, 0, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t flags : {0u, kTxRx}) {
            SCOPED_TRACE(testing::Message() << c.Name << " flags " << std::hex << flags);
            ASSERT_EQ(OpenModule({.Keys = c.Keys, .InitFlags = flags, .Function = FunctionLine(c.Device), .Driver = true}),
                      KOP_SUCCESS);
            EXPECT_EQ(Hw().phy.media_type, c.Media);
            EXPECT_EQ(Hw().device_specific.brindo.sgmii_in_use, c.Sgmii);
            if (flags == kTxRx && c.Media == mell_media_type_copper) {
                EXPECT_EQ(Hw().phy.addr, c.PhyAddr);
            }
            CloseModule();
        }
    }
}

// The controller with the mPHY: PHY mode 1 is refused; modes 2 and 3 take fibre or copper from page 1.
TEST_F(TambBrindoOpenTest, PlodaPhyModeChoosesTheMedia) {
    struct Case {
        uint16_t Mode;
        uint32_t Reg;
        uint16_t Value;
        uint32_t Status;
        uint32_t Media;
    };
    const Case cases[] = {
        {1, 0, 0, KOP_CURRENT_PHY_MODE_NOT_SUPPORTED, 0},
        {2, 5, 0x8000, KOP_SUCCESS, mell_media_type_fiber},
        {2, 5, 0x0000, KOP_SUCCESS, mell_media_type_copper},
        {3, 17, 0x0400, KOP_SUCCESS, mell_media_type_fiber},
        {3, 17, 0x0000, KOP_SUCCESS, mell_media_type_copper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.Mode << " value " << std::hex << c.Value);
        ASSERT_EQ(OpenModule({.Keys = "phy_id=0x01410C90", .Function = FunctionLine(kPloda), .Driver = true}), KOP_SUCCESS);
        EXPECT_EQ(Handle->IntegratedDevice, 1);
        Model().Phy->Phy->Set(2, 16, static_cast<uint16_t>(c.Mode << 7));
        if (c.Reg != 0) Model().Phy->Phy->Set(1, c.Reg, c.Value);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        Handle = nullptr;
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, kTxRx);
        EXPECT_EQ(status, c.Status);
        if (status == KOP_SUCCESS) {
            EXPECT_EQ(Hw().phy.media_type, c.Media);
        } else {
            Handle = nullptr;
        }
        CloseModule();
    }
}

// Without a memory BAR the hespa port is reached through the PCI-configuration CSR window; its
// operations are the family's either way (the generic fillers do not undo the installer).
TEST_F(TambBrindoOpenTest, HespaWithoutMemoryBarOpensThroughTheCsrWindow) {
    for (uint32_t flags : {0u, kTxRx}) {
        SCOPED_TRACE(testing::Message() << std::hex << flags);
        ASSERT_EQ(OpenModule({.InitFlags = flags, .Function = FunctionLine(kHespa, false), .Driver = true}), KOP_SUCCESS);
        EXPECT_NE(Handle->InitFlags & KOP_TAMB_INIT_CSR_WINDOW, 0u);
        EXPECT_EQ(Hw().mac.ops.reset_hw, mell_reset_hw_hespa);
        EXPECT_EQ(Hw().mac.ops.acquire_swfw_sync, mell_acquire_swfw_sync_brindo);
        EXPECT_EQ(Hw().phy.ops.read_reg, mell_read_phy_reg_hespa);
        if (flags == kTxRx) {
            EXPECT_EQ(Hw().nvm.ops.acquire, mell_acquire_nvm_brindo);
            EXPECT_EQ(Hw().phy.id, 0x01410DD0u);
        }
        uint32_t status = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x8, &status), KOP_SUCCESS);
        EXPECT_EQ(status, Model().ReadDword(0x8));
        CloseModule();
    }
}

class TambBrindoSharedTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        OpenTamb({.Keys = keys, .DeviceId = device});
        Log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    }
    std::vector<std::string> Lines() { return Log.Lines(Host->host()); }
    DebugLogCapture Log;
};

TEST_F(TambBrindoSharedTest, AFirmwareHeldResourceIsWaitedFor200Times5Ms) {
    Open(kPondo, "swfw_firmware=0x2");
    const uint64_t start = Now();
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x2), MELL_ERR_SWFW_SYNC);
    EXPECT_GE(Now() - start, 200 * 5'000'000ull);
    EXPECT_LT(Now() - start, 210 * 5'000'000ull);  // each try's semaphore register accesses add a little
    EXPECT_TRUE(HasLine(Lines(), "mell_acquire_swfw_sync_brindo: Driver can't access resource, SW_FW_SYNC timeout."));
    // The hardware semaphore was given back each time.
    EXPECT_EQ(Model().Adapter().Swsm & 0x3, 0u);
}

TEST_F(TambBrindoSharedTest, AFreeResourceIsTakenAndReleasedAlone) {
    Open(kPondo, "swfw_firmware=0x2");
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_SUCCESS);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020001u);
    // Held by software: a second acquire waits it out.
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_ERR_SWFW_SYNC);
    mell_release_swfw_sync_brindo(&Hw(), 0x1);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020000u);
}

TEST_F(TambBrindoSharedTest, AReleaseWithoutTheHardwareSemaphoreStillClearsItsBits) {
    Open(kPondo);
    ASSERT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x4), MELL_SUCCESS);
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    mell_release_swfw_sync_brindo(&Hw(), 0x4);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
    EXPECT_TRUE(HasLine(Lines(), "mell_release_swfw_sync_brindo: Failed to release SW_FW_SYNC."));
}

}  // namespace

}  // namespace tambbrindo_test
