// The first 10G family's hardware initialisation and link on the emulated controller: the start's
// one initialisation, optics by device ID and vendor text, a bad EEPROM leaving the units alone,
// link resets with each loopback mode, the link reset's poll budget, flow-control types, the
// multicast hash, MAC-address checks and MDIO that stays busy.
#include <gtest/gtest.h>

#include <string>

#include "support/veskmodule.h"

namespace vesklink_test {

// Adds nothing to the base. The tests mix public calls with direct calls on State()->Hw, and check
// results in the model's registers and counters.
class VeskLinkTest : public VeskModuleTest {};

TEST_F(VeskLinkTest, StartIdentifiesTheOpticsByDeviceIdAndVendorText) {
    // Device 0x3202 appears twice because its ID alone does not decide: without a key the result
    // is vesk_phy_plm30218, and with the vendor text CORVB it is vesk_phy_k8813. The other IDs are
    // tried with no key.
    struct Case {
        uint16_t device;
        const char* keys;
        uint32_t phy_type;
    } cases[] = {{0x3200, "", vesk_phy_plm30462},       {0x3201, "", vesk_phy_unknown},
                 {0x3202, "", vesk_phy_plm30218},       {0x3202, "xpak_vendor=CORVB", vesk_phy_k8813},
                 {0x3203, "", vesk_phy_k8927}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(c.keys, kVeskOpenTxRx, c.device), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->Hw.phy_type, c.phy_type) << c.device << " " << c.keys;
        Close();
    }
}

TEST_F(VeskLinkTest, StartInitialisesOnceAndAResetAgain) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->HardwareInitialized, 1);
    EXPECT_EQ(Model().Peek(0x600), 5u);
    // Only the bits of the mask are compared, so other bits of register 0x100 may have either
    // value. Register 0x20 below must match in full.
    EXPECT_EQ(Model().Peek(0x100) & 0x04038018, 0x04038018u);
    EXPECT_EQ(Model().Peek(0x20), 0xFFFF0000u);
    // Taken after the first start, so resets made up to then do not count. A stop and second start
    // must add 0, and the explicit reset exactly 1.
    const uint32_t resets = Model().GlobalResets;
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().GlobalResets, resets);  // initialised once
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().GlobalResets, resets + 1);  // a reset initialises again
}

TEST_F(VeskLinkTest, StartAndLinkResetGiveBackTheDebugMaskTheyPushed) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const uint32_t mask = KOP_DEBUG_RESET | KOP_DEBUG_LINK_RESET;
    KopSetDebugPrintMask(mask);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopGetDebugPrintMask(), mask);
    KOP_LINK_SETTINGS settings = Handle->LinkSettings;
    // The status is dropped on purpose: without a wire key there is no link and the reset reports
    // that. The mask must be restored on this path too.
    static_cast<void>(KopResetLink(Handle, &settings, nullptr));
    EXPECT_EQ(KopGetDebugPrintMask(), mask);
    // The mask is set without a handle, so it is not tied to this adapter. Putting back 0 keeps
    // debug output from reaching later tests.
    KopSetDebugPrintMask(0);
}

TEST_F(VeskLinkTest, BadChecksumOrSignatureLeavesTheUnitsAlone) {
    for (const char* keys : {"eeprom_damage=checksum", "eeprom_damage=signature"}) {
        ASSERT_EQ(Open(keys), KOP_SUCCESS);
        // The start still returns success with a damaged EEPROM. Only HardwareInitialized at 0 and
        // the untouched registers 0x600 and 0x100 show that initialisation was given up.
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Handle->HardwareInitialized, 0) << keys;
        EXPECT_EQ(Model().Peek(0x600), 0u) << keys;
        EXPECT_EQ(Model().Peek(0x100), 0u) << keys;
        Close();
    }
    ASSERT_EQ(Open("", 0), KOP_SUCCESS);  // no transmit and receive: the start only logs
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().GlobalResets, 0u);
}

// The steps build on each other, since each reset leaves its bits in register 0 for the next. Flow
// control 3 sets both bits of 0x18000000, and 1 sets 0x08000000 alone, which also shows that the
// other bit is cleared again.
TEST_F(VeskLinkTest, ResetLinkAppliesEachLoopbackMode) {
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    settings.AutoNegAdvertisedFlowControl = 3;
    KOP_LINK_STATE state{};
    settings.LoopbackMode = 1;
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, 1u);
    EXPECT_EQ(Model().Peek(0x4050) & 0x400, 0x400u);
    EXPECT_EQ(Model().Peek(0) & 0x18000000, 0u);  // flow control untouched
    settings.LoopbackMode = 0;
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, 0u);
    EXPECT_EQ(Model().Peek(0) & 0x18000000, 0x18000000u);
    settings.AutoNegAdvertisedFlowControl = 1;
    // 255 is accepted and applies flow control just as mode 0 does, while mode 1 above left those
    // bits alone.
    settings.LoopbackMode = 255;
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0) & 0x18000000, 0x08000000u);
    settings.LoopbackMode = 2;
    // Mode 2 is refused, and the status for this is KOP_ADAPTER_HANDLE_INVALID although the handle
    // is good. Callers that compare statuses see this value.
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HANDLE_INVALID);
    KOP_LINK_SETTINGS read{};
    ASSERT_EQ(KopGetLinkSettings(Handle, &read), KOP_SUCCESS);
    EXPECT_EQ(read.AutoNegAdvertisedFlowControl, 1u);
    // The settings passed in had 0 here, yet 0x80 is read back: the advertised speed does not
    // follow the caller's value.
    EXPECT_EQ(read.AutoNegAdvertisedSpeedDuplex, 0x80u);
    EXPECT_EQ(KopResetLink(Handle, nullptr, nullptr), KOP_SUCCESS);
}

TEST_F(VeskLinkTest, LinkResetWithoutLinkPollsItsWholeBudget) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // Reads made by the open are subtracted. The rest must be exactly 1 + 8 + 1792 + 1 = 1802, so
    // a change to the polling loop or an extra status read shows up here.
    const uint32_t reads = Model().StatusReads;
    KOP_LINK_STATE state{};
    // A missing link is a valid state for this call, so it succeeds and reports 0xFFFF as the
    // speed. KopResetLink below turns the same situation into an error.
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(state.LinkSpeedDuplex, 0xFFFFu);
    EXPECT_EQ(Model().LinkRestarts, 8u);
    // The check's read, 8 + 7 x 256 polls, and the state's own read.
    EXPECT_EQ(Model().StatusReads - reads, 1u + 8 + 7 * 256 + 1);
    EXPECT_EQ(State()->Hw.link_up, 0);
    EXPECT_EQ(KopResetLink(Handle, nullptr, nullptr), KOP_ADAPTER_HAS_NO_LINK);
}

TEST_F(VeskLinkTest, LinkChangeIsReportedOnce) {
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    // The first call takes up whatever the open left to report, so its answer is dropped. From
    // then on only a real change, such as the unplugged wire, may give true, and only once.
    static_cast<void>(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    emu::EmuWire& wire = Host->host().Component<emu::EmuWire>();
    wire.Unplug(*Model().Port);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
}

TEST_F(VeskLinkTest, UnalignedLanesKeepTheLinkDownWhileStatusShowsIt) {
    ASSERT_EQ(Open("wire=loopback xpcss_fault=unaligned"), KOP_SUCCESS);
    vesk_check_for_link(&State()->Hw);
    EXPECT_EQ(State()->Hw.link_up, 0);
    Close();
    // The counter-check: the same call without the fault brings the link up, so the 0 above comes
    // from the unaligned lanes and not from the setup.
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    vesk_check_for_link(&State()->Hw);
    EXPECT_EQ(State()->Hw.link_up, 1);
}

TEST_F(VeskLinkTest, FlowControlTypesProgramPauseBitsAndWaterMarks) {
    struct Case {
        uint32_t type, ctrl_bits, low, high, pause;
    } cases[] = {{0, 0x80, 0, 0, 0},
                 {1, 0x08000000, 0, 0, 0},
                 {2, 0x10000000, 0x80001000, 0x2000, 0x100},
                 {3, 0x18000000, 0x80001000, 0x2000, 0x100},
                 {5, 0, 0, 0, 0}};
    ASSERT_EQ(Open(), KOP_SUCCESS);
    vesk_hw* hw = &State()->Hw;
    // The adapter is open but not started, so the test fills in these fields by hand before
    // calling vesk_setup_fc directly.
    hw->adapter_stopped = 0;
    hw->fc_low_water = 0x1000;
    hw->fc_high_water = 0x2000;
    hw->fc_send_xon = 1;
    ASSERT_EQ(KopSetFlowControlPauseTime(Handle, 0x100), KOP_SUCCESS);
    for (const Case& c : cases) {
        // Wiped for each case so that results come from this pass. Register 0x108 starts at a
        // non-zero value, so an expected 0 proves that it was written. Register 0x110 is not
        // wiped: case 5 must bring it back from 0x2000 to 0.
        Model().Poke(0, 0);
        Model().Poke(0x640, 0);
        Model().Poke(0x108, 0xFFF8);
        hw->fc = c.type;
        EXPECT_TRUE(vesk_setup_fc(hw));
        EXPECT_EQ(Model().Peek(0) & 0x18000080, c.ctrl_bits) << c.type;
        // For types 2 and 3 the low mark 0x1000 appears as 0x80001000, with bit 31 set while
        // fc_send_xon is 1. The other types write 0.
        EXPECT_EQ(Model().Peek(0x108), c.low) << c.type;
        EXPECT_EQ(Model().Peek(0x110), c.high) << c.type;
        uint32_t pause = 0;
        ASSERT_EQ(KopGetFlowControlPauseTime(Handle, &pause), KOP_SUCCESS);
        EXPECT_EQ(pause, c.pause) << c.type;
    }
}

TEST_F(VeskLinkTest, MulticastListFillsTwoAddressesThenHashesIntoTheMta) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const uint8_t list[3][6] = {{0x01, 0, 0x5E, 0, 0, 1}, {0x01, 0, 0x5E, 0, 0, 2}, {0x01, 0, 0x5E, 0, 0x12, 0x34}};
    vesk_mc_addr_list_update(&State()->Hw, &list[0][0], 3, 0);
    // Address bytes are packed low byte first: 01 00 5E 00 becomes 0x005E0001. The last two, 00
    // 01, become 0x0100 in the next register, with bit 31 set as well. The second address follows
    // 8 bytes further on.
    EXPECT_EQ(Model().Peek(0x188), 0x005E0001u);
    EXPECT_EQ(Model().Peek(0x18C), 0x80000100u);
    EXPECT_EQ(Model().Peek(0x194), 0x80000200u);
    // The hash joins the high four bits of byte 4 with byte 5 moved up by four: 0x12 gives 1, 0x34
    // gives 0x340, together 0x341. Divided by 32 that is register 0x1A with remainder 1, so bit 1,
    // value 0x2, is set there.
    EXPECT_EQ(vesk_hash_mc_addr(&State()->Hw, list[2]), 0x341u);
    EXPECT_EQ(Model().Peek(0x200 + 4 * 0x1A), 0x2u);
}

TEST_F(VeskLinkTest, MacAddressChecks) {
    // The first two addresses have the lowest bit of byte 0 set, which marks a group address, and
    // the third is all zero. None of these can be a station's own address.
    const struct {
        uint8_t a[6];
        bool valid;
    } cases[] = {{{0xFF, 0xFF, 0, 0, 0, 1}, false},
                 {{0x01, 0, 0, 0, 0, 0}, false},
                 {{0, 0, 0, 0, 0, 0}, false},
                 {{0x00, 0x1B, 0x21, 0, 0, 1}, true}};
    for (const auto& c : cases) EXPECT_EQ(mac_addr_valid(c.a), c.valid);
}

TEST_F(VeskLinkTest, PhyRegistersThroughMdioAndABusyCommandGoesOn) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopSetPhyDevice(Handle, 1), KOP_SUCCESS);
    uint16_t value = 0;
    ASSERT_EQ(KopReadPhyRegister16(Handle, 0x803A, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 'C');
    ASSERT_EQ(KopWritePhyRegister16(Handle, 0x20, 0x1234), KOP_SUCCESS);
    ASSERT_EQ(KopReadPhyRegister16(Handle, 0x20, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    // 0x10000 is one past the largest 16-bit register number and is refused, while 0x803A above is
    // accepted.
    EXPECT_EQ(KopReadPhyRegister16(Handle, 0x10000, &value), KOP_INVALID_PARAMETER);
    Close();

    ASSERT_EQ(Open("mdio_fault=busy"), KOP_SUCCESS);
    ASSERT_EQ(KopSetPhyDevice(Handle, 1), KOP_SUCCESS);
    // The shared code goes on with whatever the data register holds; the slot reports the timeout.
    Model().Poke(0x760, 0xABCD0000);
    // The data sits in the upper half of register 0x760, so 0xABCD0000 is returned as 0xABCD. This
    // function has no way to tell the caller that the value is stale.
    EXPECT_EQ(vesk_read_phy_reg(&State()->Hw, 0x803A, 0, 1), 0xABCD);
    EXPECT_EQ(KopReadPhyRegister16(Handle, 0x803A, &value), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(KopWritePhyRegister16(Handle, 0x20, 1), KOP_TIMEOUT_ERROR);
    // Identification goes on too: the optics are not recognised.
    Close();
    ASSERT_EQ(Open("mdio_fault=busy", kVeskOpenTxRx, 0x3202), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // With MDIO working and no vendor key the same device gives vesk_phy_plm30218. Here the start
    // still succeeds, but ends with vesk_phy_k8813.
    EXPECT_EQ(State()->Hw.phy_type, vesk_phy_k8813);
}

}  // namespace vesklink_test
