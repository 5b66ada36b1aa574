// The tovremlan group (MAC type 18, MAC id 40) on the emulated ports: the SW_FW_SYNC resources held
// by the firmware, the NVM write's forced bits, the vorp's page read-back, forced speed, the
// configuration-done wait, the reset, and the open, start, release and loopback reset through
// module 0. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_manage.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_tovremlan.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambtovrem_test {

namespace {

constexpr uint16_t kTovrem = 0x0A12;        // MAC type 18, MAC id 40, copper
constexpr uint16_t kTovremSerdes = 0x0A6C;  // the SerDes variant
constexpr uint32_t kSwFwSync = 0x5B5C;

class TambTovremTest : public TambAdapterTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kTovrem) {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    emu::EmuM88Phy& Vorp() { return static_cast<emu::EmuM88Phy&>(*Model().Phy->Phy); }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    // The resources the firmware holds (SW_FW_SYNC bits 31:16).
    uint32_t& Firmware() { return Model().Adapter().Sync->FirmwareHeld; }
};

TEST_F(TambTovremTest, SetUpFindsTheVorp) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_vorp));
    EXPECT_EQ(Hw().phy.id, MELL_VORP_PHY_ID);
    EXPECT_EQ(Hw().nvm.type, static_cast<uint32_t>(mell_nvm_eeprom_spi));
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u) << "every resource given back";
}

// The management firmware's subsystem counts as there when FWSM shows a mode: only then does a
// host-interface command go further than the first check (here to the disabled interface).
TEST_F(TambTovremTest, HostCommandNeedsAFirmwareModeInFwsm) {
    struct Case {
        const char* Keys;
        mell_result Status;
    };
    for (const Case c : {Case{"fwsm=0", MELL_ERR_NOT_SUPPORTED}, Case{"fwsm=0x2", MELL_ERR_HOST_INTERFACE_COMMAND},
                         Case{"fwsm=0x8", MELL_ERR_HOST_INTERFACE_COMMAND}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        uint32_t command[4] = {0x2F, 0, 0, 0};
        EXPECT_EQ(mell_host_interface_command(&Hw(), command, sizeof(command)), c.Status);
        CloseTamb();
    }
}

TEST_F(TambTovremTest, FirmwareHeldPhyBitFailsEveryAccessAfterFiftyTries) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const uint16_t func : {0, 1}) {
        SCOPED_TRACE(func);
        Hw().bus.func = func;
        const uint32_t firmware_bit = func == 0 ? MELL_SWFW_PHY0 : MELL_SWFW_PHY1;
        Firmware() = firmware_bit;
        const uint64_t before = Now();
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg(&Hw(), 2, &value), MELL_ERR_SWFW_SYNC);
        EXPECT_GE(Now() - before, 50 * 5'000'000u);
        EXPECT_EQ(Model().ReadDword(kSwFwSync), firmware_bit << 16) << "nothing taken";
        // The other port's bit does not stand in the way.
        Firmware() = func == 0 ? MELL_SWFW_PHY1 : MELL_SWFW_PHY0;
        EXPECT_EQ(mell_read_phy_reg(&Hw(), 2, &value), MELL_SUCCESS);
        EXPECT_EQ(value, MELL_VORP_PHY_ID >> 16);
    }
}

TEST_F(TambTovremTest, NvmWriteForcesWords19And1BOnACopy) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint16_t data[] = {0x1111, 0x0000, 0x2222, 0xFFFF, 0x3333};  // words 0x18-0x1C
    ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x18, 5, data), MELL_SUCCESS);
    const uint16_t stored[] = {0x1111, 0x1000, 0x2222, 0xFC3F, 0x3333};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Words()[0x18 + i], stored[i]) << i;
    EXPECT_EQ(data[1], 0x0000) << "the caller's words stay";
    EXPECT_EQ(data[3], 0xFFFF);
    uint16_t only = 0xFFFF;
    ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x1A, 1, &only), MELL_SUCCESS);
    EXPECT_EQ(Words()[0x1A], 0xFFFF) << "word 0x1A alone is written as it is";
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u);
}

TEST_F(TambTovremTest, PageThatReadsBackAnotherPageFailsWithoutTouchingTheRegister) {
    constexpr uint32_t kOffset = 2 << 5 | 16;  // page 2, register 16
    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault);
        ASSERT_NO_FATAL_FAILURE(Open(fault ? "vorp_page_fault=other" : ""));
        Hw().device_specific.tovremlan.mdic_workaround = 1;
        EXPECT_EQ(mell_write_phy_reg(&Hw(), kOffset, 0x1234), fault ? MELL_ERR_PHY : MELL_SUCCESS);
        EXPECT_EQ(Vorp().Get(2, 16), fault ? 0 : 0x1234);
        EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u) << "the PHY bit given back";
        CloseTamb();
    }
    // Registers 30 and 31 take their page from register 29.
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(mell_write_phy_reg(&Hw(), 5 << 5 | 30, 0xBEEF), MELL_SUCCESS);
    EXPECT_EQ(Vorp().Read22(29), 5);
    EXPECT_EQ(Vorp().Read22(22), 0) << "the page of the other registers left alone";
}

TEST_F(TambTovremTest, ForcedSpeedSetsRegister85) {
    struct Case {
        uint8_t Forced;
        uint16_t Bits;
    } cases[] = {{0x1, 0x0014}, {0x2, 0x0014}, {0x4, 0x0015}, {0x8, 0x0015}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Forced);
        ASSERT_NO_FATAL_FAILURE(Open());
        Vorp().Set(2, 21, 0xFFE8);  // register 85: page 2, register 21
        Hw().mac.forced_speed_duplex = c.Forced;
        EXPECT_EQ(Hw().phy.ops.force_speed_duplex(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Vorp().Get(2, 21), 0xFFE8 | c.Bits);
        CloseTamb();
    }
}

// The cable length from the DSP distance in register 186 (page 5, register 26): bits 2:0 pick the
// range, the estimate is its middle; a code above 5 is an error.
TEST_F(TambTovremTest, CableLengthFromTheDspDistance) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const struct {
        uint16_t Register;
        mell_result Result;
        uint16_t Min, Max, Length;
    } cases[] = {{0x0000, MELL_SUCCESS, 0, 60, 30},
                 {0xFFF3, MELL_SUCCESS, 150, 180, 165},
                 {0x0005, MELL_SUCCESS, 60, 255, 157},
                 {0x0006, MELL_ERR_PHY, 60, 255, 157}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Register);
        Vorp().Set(5, 26, c.Register);
        EXPECT_EQ(Hw().phy.ops.get_cable_length(&Hw()), c.Result);
        EXPECT_EQ(Hw().phy.min_cable_length, c.Min);
        EXPECT_EQ(Hw().phy.max_cable_length, c.Max);
        EXPECT_EQ(Hw().phy.cable_length, c.Length);
    }
}

// At link up the interconnect follows the speed: 1000 Mb/s mode 0 and gap 8; 10/100 mode 4 and gap
// 9, the vorp's interconnect register 6192 (page 193, register 16) taking bit 11 for half duplex.
TEST_F(TambTovremTest, LinkUpConfiguresTheInterconnectBySpeedAndDuplex) {
    ASSERT_NO_FATAL_FAILURE(Open());
    constexpr uint32_t kTipg = 0x0410;
    const struct {
        const char* Name;
        int Duplex;  // -1: 1000 Mb/s; else the 10/100 duplex
        uint16_t Mode;
        uint32_t Gap;
        uint16_t Register;
    } cases[] = {{"1000", -1, 0x0000, 8, 0x1000}, {"half", MELL_HALF_DUPLEX, 0x0004, 9, 0x1800},
                 {"full", MELL_FULL_DUPLEX, 0x0004, 9, 0x1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Vorp().Set(193, 16, 0x1800 ^ (c.Register & 0x0800));
        mell_write_reg(&Hw(), kTipg, 0x00602000);
        Model().Phy->Interconnect[0x10] = 0x1234;
        const mell_result result = c.Duplex < 0 ? mell_cfg_zelt_1000_tovremlan(&Hw())
                                                : mell_cfg_zelt_10_100_tovremlan(&Hw(), static_cast<uint16_t>(c.Duplex));
        EXPECT_EQ(result, MELL_SUCCESS);
        EXPECT_EQ(Model().Phy->Interconnect[0x10], c.Mode);
        EXPECT_EQ(Model().Peek(kTipg), 0x00602000u | c.Gap);
        EXPECT_EQ(Vorp().Get(193, 16), c.Register);
    }
    // Without link STATUS shows 10 Mb/s half duplex: the link-up set-up takes the 10/100 road.
    ASSERT_EQ(Model().Peek(MELL_STATUS) & 0x3, 0u);
    EXPECT_EQ(Hw().phy.ops.cfg_on_link_up(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Phy->Interconnect[0x10], 0x0004);
    EXPECT_EQ(Vorp().Get(193, 16), 0x1800);
}

TEST_F(TambTovremTest, ConfigurationDoneMissingIsAnError) {
    for (const bool done : {true, false}) {
        SCOPED_TRACE(done);
        ASSERT_NO_FATAL_FAILURE(Open(done ? "" : "cfg_done=never"));
        const uint64_t before = Now();
        EXPECT_EQ(Hw().phy.ops.get_cfg_done(&Hw()), done ? MELL_SUCCESS : MELL_ERR_RESET);
        if (!done) {
            EXPECT_GE(Now() - before, 100 * 1'000'000u);
        }
        CloseTamb();
    }
}

TEST_F(TambTovremTest, ResetIsIssuedUnderThePortsPhyBit) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const uint32_t resets = Model().Resets;
    EXPECT_EQ(Hw().mac.ops.reset_hw(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Resets, resets + 1);
    EXPECT_EQ(Model().Phy->Interconnect[9] & 0x0200, 0x0200) << "far-end loopback off";
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u) << "the PHY and CSR bits given back";
    // The firmware holding the PHY bit keeps the reset from being issued.
    Firmware() = MELL_SWFW_PHY0;
    EXPECT_EQ(Hw().mac.ops.reset_hw(&Hw()), MELL_ERR_SWFW_SYNC);
    EXPECT_EQ(Model().Resets, resets + 1);
}

// ---- through module 0 ----

class TambTovremModuleTest : public TambModuleTest {
protected:
    // Opens 0:3:0.0 as `device` for transmit and receive (with the kernel support driver).
    uint32_t Open(uint16_t device) {
        std::string function = kTambFunction;
        char text[8];
        std::snprintf(text, sizeof(text), "0x%04X", device);
        function.replace(function.find("0x0A04"), 6, text);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + "\n");
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status =
            KopInitializeAdapter(location, nullptr, &Handle, KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
};

TEST_F(TambTovremModuleTest, PortOpensStartsAndReleases) {
    ASSERT_EQ(Open(kTovrem), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 40u);
    EXPECT_EQ(State()->hw.phy.id, MELL_VORP_PHY_ID);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->HardwareInitialized, 1);
}

TEST_F(TambTovremModuleTest, LoopbackResetRestoresTheSavedCtrlExt) {
    ASSERT_EQ(Open(kTovremSerdes), KOP_SUCCESS);
    ASSERT_NE(State()->saved_ctrl_ext, nullptr);
    const uint32_t saved = *State()->saved_ctrl_ext;
    EXPECT_EQ(saved, Model().ReadDword(MELL_CTRL_EXT));
    Model().WriteDword(MELL_CTRL_EXT, saved ^ 0x00C00000);
    KOP_LINK_SETTINGS settings{};
    settings.Size = 36;
    settings.LoopbackMode = 0;
    settings.ForcedSpeedDuplex = 0x20;
    EXPECT_TRUE(_KopTambSetLoopbackMode(Handle, &settings));
    EXPECT_EQ(Model().ReadDword(MELL_CTRL_EXT), saved);
}

}  // namespace

}  // namespace tambtovrem_test
