// The rimba MAC group (MAC types 2 and 3, MAC ids 3 and 6) opened through adapter module 0 on the
// emulated gigabit adapter: the management frames clocked on CTRL's pins, the PHY identifiers each
// type needs, the PHY reset line, the reset through the I/O window, the register hole (with MAC
// id 1's), the fibre
// link forced when no /C/ arrives, the forced 10 Mb/s link check, the VLAN table quirk and the TBI
// statistics correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_rimba.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/tamb/tambmodel.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambrimba_test {

namespace {

constexpr const char* kOket = "0x0A01";         // MAC type 1, MAC id 1
constexpr const char* kRimbaCopper = "0x0A02";  // MAC type 2, MAC id 3
constexpr const char* kSevoCopper = "0x0A03";   // MAC type 3, MAC id 6
constexpr const char* kRimbaFibre = "0x0A42";   // MAC type 2, fibre
constexpr const char* kSevoFibre = "0x0A43";    // MAC type 3, fibre
constexpr const char* kSevoSpecial = "0x0A52";  // MAC type 3, the shared code's special set-up
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_UNLOAD_DRIVER;
constexpr uint32_t kCtrlReset = 0x04000000;
constexpr uint32_t kCtrlLinkReset = 0x8;
constexpr uint32_t kCtrlSetLinkUp = 0x40;
constexpr uint32_t kCtrlNoSignal = 0x80000;
constexpr uint32_t kIms = 0xD0;
constexpr uint32_t kRctlStoreBadPackets = 0x4;

class TambRimbaTest : public TambModuleTest {
protected:
    void Open(const char* device, const std::string& keys = "", uint32_t flags = kTxRx) {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, device);
        if ((flags & KOP_TAMB_INIT_TXRX) == 0) {
            ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags, .Function = function}), KOP_SUCCESS);
        } else {
            // Transmit and receive need the kernel support driver.
            Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + keys + "\n");
            ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, 0);
            const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
            if (status != KOP_SUCCESS) Handle = nullptr;
            ASSERT_EQ(status, KOP_SUCCESS);
        }
        const KOP_DEVICE_ID_ROW* row =
            KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, static_cast<uint16_t>(std::stoul(device, nullptr, 16)));
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(Handle->MacType, row->MacType);
    }
    mell_hw& Hw() { return State()->hw; }
    emu::EmuMdioBits& Pins() { return *Model().Rimba->Pins; }
    emu::EmuM88Phy& Phy() { return *Model().Link->Phy; }
    uint16_t PhyReg(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg(&Hw(), reg, &value), MELL_SUCCESS);
        return value;
    }
    bool Logged(DebugLogCapture& log, const std::string& text) {
        const std::vector<std::string> lines = log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

// ---- management frames on the pins (type 2) ----

TEST_F(TambRimbaTest, PhyRead_FrameOnPins_Preamble32Command14Turnaround1Data16Closing1) {
    ASSERT_NO_FATAL_FAILURE(Open(kRimbaCopper));
    EXPECT_EQ(PhyReg(2), 0x0141);
    const emu::EmuMdioBitsShape& read = Pins().Last;
    EXPECT_TRUE(read.Read);
    EXPECT_EQ(read.Preamble, 32u);
    EXPECT_EQ(read.Command, 14u);
    EXPECT_EQ(read.Turnaround, 1u);
    EXPECT_EQ(read.Data, 16u);
    EXPECT_EQ(read.Closing, 1u);
    EXPECT_EQ(read.Address, 1u);
    EXPECT_EQ(read.Register, 2u);
    EXPECT_EQ(PhyReg(3), 0x0C50);

    // A write is one 32-bit frame after its preamble, and reaches the PHY.
    const uint32_t frames = Pins().Frames;
    ASSERT_EQ(mell_write_phy_reg(&Hw(), 16, 0x0068), MELL_SUCCESS);
    EXPECT_EQ(Pins().Frames, frames + 1);
    EXPECT_FALSE(Pins().Last.Read);
    EXPECT_EQ(Pins().Last.Preamble, 32u);
    EXPECT_EQ(Pins().Last.Register, 16u);
    EXPECT_EQ(Phy().Read22(16), 0x0068);
    EXPECT_EQ(PhyReg(16), 0x0068);
    EXPECT_EQ(Pins().DroppedFrames, 0u);
}

TEST_F(TambRimbaTest, PhyAccess_Register32_RefusedBeforeAnyPinMoves) {
    ASSERT_NO_FATAL_FAILURE(Open(kRimbaCopper));
    DebugLogCapture log;
    log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    const uint32_t edges = Pins().RisingEdges;
    const uint32_t ctrl = Model().Peek(0);
    uint16_t value = 0x1234;
    EXPECT_EQ(mell_read_phy_reg_rimba(&Hw(), 32, &value), MELL_ERR_PARAM);
    EXPECT_EQ(mell_write_phy_reg_rimba(&Hw(), 32, 0), MELL_ERR_PARAM);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(Pins().RisingEdges, edges);
    EXPECT_EQ(Model().Peek(0), ctrl);
    EXPECT_TRUE(Logged(log, "PHY Address 32 is out of range"));
}

// The PHY's reset line on CTRL_EXT puts the PHY's registers back.
TEST_F(TambRimbaTest, PhyHwReset_ResetLineOnCtrlExt_ResetsThePhy) {
    ASSERT_NO_FATAL_FAILURE(Open(kRimbaCopper));
    ASSERT_EQ(mell_write_phy_reg(&Hw(), 16, 0x0068), MELL_SUCCESS);
    const uint32_t resets = Model().Rimba->PhyResetsOnPin;
    EXPECT_EQ(mell_phy_hw_reset(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Rimba->PhyResetsOnPin, resets + 1);
    EXPECT_FALSE(Phy().HeldInReset());
    EXPECT_EQ(PhyReg(16), 0);
}

// ---- PHY identifiers ----

TEST_F(TambRimbaTest, InitPhyParams_EachTypeNeedsItsIdentifier) {
    struct Case {
        const char* Device;
        const char* Keys;
        mell_result Expected;
        bool OnPins;  // type 2 reaches its PHY on the pins, type 3 through MDIC
    };
    const Case cases[] = {
        {kRimbaCopper, "", MELL_SUCCESS, true},
        {kRimbaCopper, "phy_id=0x01410C30", MELL_ERR_PHY, true},
        {kSevoCopper, "", MELL_SUCCESS, false},
        {kSevoCopper, "phy_id=0x01410C50", MELL_ERR_PHY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " " + c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        const uint32_t mdic = Model().Phy->MdicCommands;
        EXPECT_EQ(mell_init_phy_params(&Hw()), c.Expected);
        EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_m88));
        EXPECT_EQ(Model().Rimba->Pins != nullptr && Model().Rimba->Pins->Frames > 0, c.OnPins);
        EXPECT_EQ(Model().Phy->MdicCommands > mdic, !c.OnPins);
        CloseModule();
    }
}

// The special device's set-up keeps the PHY reset allowed; both open their PHY and read its
// identifier.
TEST_F(TambRimbaTest, Open_SpecialDevice_OwnSharedCodeSetUp) {
    struct Case {
        const char* Device;
        bool Special;
    };
    for (const Case& c : {Case{kSevoCopper, false}, Case{kSevoSpecial, true}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "", KOP_TAMB_INIT_TXRX));
        EXPECT_EQ(Hw().phy.id, MELL_SEVO_PHY_ID);
        EXPECT_EQ(Hw().phy.reset_disable, c.Special ? 0 : 1);
        EXPECT_EQ(PhyReg(2), 0x0141);
        CloseModule();
    }
}

// ---- reset ----

TEST_F(TambRimbaTest, ResetHw_Type3ResetsOnlyThroughTheIoWindow) {
    struct Case {
        const char* Device;
        bool ThroughIo;
    };
    for (const Case& c : {Case{kRimbaCopper, false}, Case{kSevoCopper, true}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        const uint32_t resets = Model().Resets;
        const uint32_t io = Model().IoAccesses;
        EXPECT_EQ(mell_reset_hw(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Model().IoAccesses > io, c.ThroughIo);
        EXPECT_EQ(Model().Rimba->WindowResetsLost, 0u);

        // The register window's road loses type 3's reset.
        uint32_t ctrl = 0;
        ASSERT_EQ(KopReadMacRegister32(Handle, 0, &ctrl), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, 0, ctrl | kCtrlReset), KOP_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + (c.ThroughIo ? 1 : 2));
        CloseModule();
    }
}

// The start resets through the type's road, initialises the tables and, on type 2, takes the
// software pin directions from the NVM.
TEST_F(TambRimbaTest, StartAdapter_EachType_ResetsClearsTablesAndTakesPinDirections) {
    for (const char* device : {kRimbaCopper, kSevoCopper}) {
        SCOPED_TRACE(device);
        // Opened for the EEPROM only: the queue code the transmit and receive start needs is not built.
        ASSERT_NO_FATAL_FAILURE(Open(device, "", KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_UNLOAD_DRIVER));
        for (uint32_t i = 0; i < 128; ++i) {
            Model().Poke(MELL_MTA + 4 * i, 0xA5A5A5A5);
            Model().Poke(MELL_VFTA + 4 * i, 0x5A5A5A5A);
        }
        Model().Poke(0x0038, 0x8100);  // the VLAN EtherType, cleared by the initialisation
        // NVM word 0x0F bits 6:5: software pins 5 and 6 as outputs (type 2 takes the directions).
        Model().Adapter().NvmWords[0x0F] |= 0x0060;
        const uint32_t resets = Model().Resets;
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Model().Rimba->WindowResetsLost, 0u);
        EXPECT_EQ(Model().Peek(0x0038), 0u);
        EXPECT_EQ(Model().Peek(MELL_CTRL_EXT) & 0x0600, std::string(device) == kRimbaCopper ? 0x0600u : 0u);
        for (uint32_t i = 0; i < 128; ++i) {
            ASSERT_EQ(Model().Peek(MELL_MTA + 4 * i), 0u) << i;
            ASSERT_EQ(Model().Peek(MELL_VFTA + 4 * i), 0u) << i;
        }
        CloseModule();
    }
}

// ---- PHY loopback ----

// A started copper port of MAC id 3 whose link was set up (its M88 at revision 0: the set-up leaves
// 0x0170 in PHY register 20) loops at the PHY; a fibre port of MAC id 6 has no PHY to loop in and
// is refused.
TEST_F(TambRimbaTest, PhyLoopback_StartedCopperLoops_FibreOfMacId6Refused) {
    struct Case {
        const char* Device;
        uint32_t Mode;
        bool Loops;
        uint16_t PhyReg20;  // the rimba workaround's, or the M88 script's at 100 Mb/s
    };
    // MAC id 6 takes a transceiver loopback as a PHY loopback, through the M88 script.
    for (const Case& c : {Case{kRimbaCopper, KOP_TAMB_LOOPBACK_PHY, true, 0x0170},
                          Case{kSevoFibre, KOP_TAMB_LOOPBACK_PHY, false, 0},
                          Case{kSevoCopper, KOP_TAMB_LOOPBACK_PHY + 1, true, 0x0C14}}) {
        SCOPED_TRACE(testing::Message() << c.Device << " mode " << c.Mode);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        static_cast<void>(KopResetLink(Handle, nullptr, &state));  // the link set-up of the port's settings
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_LINK_RESET);
        const uint32_t status = TambResetLinkForced(Handle, c.Mode, 0x8);
        EXPECT_EQ(Logged(log, "non-supported adapter"), !c.Loops);
        if (c.Loops) {
            EXPECT_EQ(Hw().phy.revision, 0u);
            EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
            EXPECT_EQ(State()->loopback_mode, KOP_TAMB_LOOPBACK_PHY);
            EXPECT_EQ(PhyReg(20), c.PhyReg20);
        } else {
            EXPECT_EQ(status, KOP_ADAPTER_HAS_NO_LINK) << "no link wins over the refused loopback";
            EXPECT_EQ(State()->loopback_mode, 0u);
        }
        CloseModule();
    }
}

// ---- register paths ----

// MAC ids 1 (oket) and 3 decode nothing from 0x5800 to 0xFFFF.
TEST_F(TambRimbaTest, MacRegisters_HoleOfTheOldestLayout_InvalidMacRegister) {
    struct Case {
        uint32_t Offset;
        uint32_t Expected;
    };
    const Case cases[] = {
        {0x57FC, KOP_SUCCESS},
        {0x5800, KOP_INVALID_MAC_REGISTER},
        {0xFFFC, KOP_INVALID_MAC_REGISTER},
        {0x10000, KOP_SUCCESS},
    };
    for (const char* device : {kOket, kRimbaCopper}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, "", KOP_TAMB_INIT_UNLOAD_DRIVER));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Offset);
            uint32_t value = 0;
            EXPECT_EQ(KopReadMacRegister32(Handle, c.Offset, &value), c.Expected);
            EXPECT_EQ(KopWriteMacRegister32(Handle, c.Offset, 0), c.Expected);
        }
        CloseModule();
    }
}

// ---- fibre ----

// CTRL bit 19 set means no light. With light but no /C/ from the far end the check waits one round,
// then forces the link; without light it never forces.
TEST_F(TambRimbaTest, FibreLinkCheck_NoConfigSets_ForcesOnTheSecondCheckOnlyWithSignal) {
    struct Case {
        const char* Keys;
        bool Signal;
    };
    for (const Case& c : {Case{"wire=loopback partner_cfg=none", true}, Case{"", false}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kRimbaFibre, c.Keys));
        ASSERT_EQ(Hw().phy.media_type, static_cast<uint32_t>(mell_media_type_fiber));
        // The link as the fibre set-up leaves it before its poll: out of link reset, negotiating.
        uint32_t ctrl = 0;
        ASSERT_EQ(KopReadMacRegister32(Handle, 0, &ctrl), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, 0, ctrl & ~kCtrlLinkReset), KOP_SUCCESS);
        ASSERT_EQ(mell_commit_fc_settings_generic(&Hw()), MELL_SUCCESS);
        ASSERT_NE(Hw().mac.tx_config_word & MELL_TXCW_ANE, 0u);
        KopDelayMilliseconds(1000);
        EXPECT_EQ((Model().ReadDword(0) & kCtrlNoSignal) == 0, c.Signal);

        EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(0) & kCtrlSetLinkUp, 0u);
        EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
        EXPECT_EQ((Model().Peek(0) & kCtrlSetLinkUp) != 0, c.Signal);
        EXPECT_EQ((Model().Peek(MELL_TXCW) & MELL_TXCW_ANE) == 0, c.Signal);
        CloseModule();
    }
}

// ---- copper link check ----

// With autonegotiation off the check always answers -3; at 10 Mb/s it first runs the
// polarity-reversal fix (the PHY's transmitter off and stepped back on through registers 29/30)
// and unmasks the interrupts again.
TEST_F(TambRimbaTest, CopperLinkCheck_ForcedSpeed_AnswersConfigErrorAfterTheFixAt10) {
    struct Case {
        uint8_t Forced;
        bool Fix;
    };
    for (const Case& c : {Case{MELL_ADVERTISE_10_FULL, true}, Case{MELL_ADVERTISE_100_FULL, false}}) {
        SCOPED_TRACE(c.Forced);
        ASSERT_NO_FATAL_FAILURE(Open(kSevoCopper, "wire=loopback"));
        Hw().mac.autoneg = 0;
        Hw().mac.forced_speed_duplex = c.Forced;
        static_cast<void>(mell_setup_link(&Hw()));
        KopDelayMilliseconds(2000);
        Phy().Debug[0x19] = 0x1234;
        KopWriteMacRegister32(Handle, 0xD8, 0xFFFFFFFF);
        Hw().mac.link_check_pending = 1;
        EXPECT_EQ(mell_check_for_link(&Hw()), MELL_ERR_CONFIG);
        EXPECT_EQ(Hw().mac.link_check_pending, 0);
        EXPECT_EQ(Phy().Debug[0x19], c.Fix ? 0 : 0x1234);
        EXPECT_EQ(Model().Peek(kIms), c.Fix ? 0x9Du : 0u);
        CloseModule();
    }
}

// With TBI compatibility on, a link at 1000 Mb/s turns store-bad-packets on, in the flags and RCTL.
TEST_F(TambRimbaTest, CopperLinkCheck_TbiCompatibility_StoresBadPacketsAt1000) {
    for (const bool compat : {true, false}) {
        SCOPED_TRACE(compat);
        ASSERT_NO_FATAL_FAILURE(Open(kRimbaCopper, "wire=loopback"));
        mell_set_tbi_compatibility_rimba(&Hw(), compat);
        static_cast<void>(mell_setup_link(&Hw()));
        KopDelayMilliseconds(2000);
        Hw().mac.link_check_pending = 1;
        EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
        uint16_t speed = 0;
        uint16_t duplex = 0;
        ASSERT_EQ(mell_get_link_up_info(&Hw(), &speed, &duplex), MELL_SUCCESS);
        ASSERT_EQ(speed, 1000);
        EXPECT_EQ(mell_tbi_sbp_enabled_rimba(&Hw()), compat);
        EXPECT_EQ((Model().Peek(MELL_RCTL) & kRctlStoreBadPackets) != 0, compat);
        CloseModule();
    }
}

// ---- VLAN filter ----

TEST_F(TambRimbaTest, WriteVfta_Type3OddEntry_KeepsTheEntryBelow) {
    ASSERT_NO_FATAL_FAILURE(Open(kSevoCopper));
    mell_write_vfta(&Hw(), 0, 0x5555);
    mell_write_vfta(&Hw(), 1, 0xAAAA);
    EXPECT_EQ(Model().Peek(MELL_VFTA), 0x5555u);
    EXPECT_EQ(Model().Peek(MELL_VFTA + 4), 0xAAAAu);
    // The plain write lets the part clobber it.
    mell_write_vfta_generic(&Hw(), 3, 0x7777);
    EXPECT_EQ(Model().Peek(MELL_VFTA + 8), 0x7777u);
}

// ---- TBI statistics correction ----

TEST_F(TambRimbaTest, TbiFixRxStats_MovesTheFrameToTheBinOfItsLengthLessOne) {
    ASSERT_NO_FATAL_FAILURE(Open(kRimbaCopper, "", KOP_TAMB_INIT_UNLOAD_DRIVER));
    struct Case {
        uint32_t Length;
        uint64_t mell_hw_stats::*Up;    // the bin that gains the frame
        uint64_t mell_hw_stats::*Down;  // the bin it had been counted in, or null
    };
    const Case cases[] = {
        {65, &mell_hw_stats::prc64, &mell_hw_stats::prc127},
        {128, &mell_hw_stats::prc127, &mell_hw_stats::prc255},
        {1024, &mell_hw_stats::prc1023, &mell_hw_stats::prc1522},
        {1523, &mell_hw_stats::prc1522, nullptr},
        {100, nullptr, nullptr},
    };
    const uint8_t unicast[6] = {0x00, 0xA0, 0xC9, 0, 0, 1};
    mell_set_tbi_compatibility_rimba(&Hw(), true);
    mell_set_tbi_sbp_rimba(&Hw(), true);
    ASSERT_TRUE(mell_tbi_sbp_enabled_rimba(&Hw()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        mell_hw_stats stats{};
        for (uint64_t mell_hw_stats::*bin :
             {&mell_hw_stats::crcerrs, &mell_hw_stats::prc64, &mell_hw_stats::prc127, &mell_hw_stats::prc255,
              &mell_hw_stats::prc511, &mell_hw_stats::prc1023, &mell_hw_stats::prc1522})
            stats.*bin = 10;
        mell_hw_stats expected = stats;
        expected.crcerrs = 9;
        expected.gprc = 1;
        expected.gorc = c.Length - 1;
        if (c.Up != nullptr) expected.*(c.Up) = 11;
        if (c.Down != nullptr) expected.*(c.Down) = 9;
        mell_tbi_fix_rx_stats_rimba(&Hw(), &stats, c.Length, unicast, 1518);
        EXPECT_EQ(std::memcmp(&stats, &expected, sizeof(stats)), 0);
    }

    // Broadcast and multicast destinations; without SBP nothing changes.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
    mell_hw_stats stats{.crcerrs = 2};
    mell_tbi_fix_rx_stats_rimba(&Hw(), &stats, 100, broadcast, 1518);
    mell_tbi_fix_rx_stats_rimba(&Hw(), &stats, 100, multicast, 1518);
    EXPECT_EQ(stats.bprc, 1u);
    EXPECT_EQ(stats.mprc, 1u);
    mell_set_tbi_sbp_rimba(&Hw(), false);
    mell_tbi_fix_rx_stats_rimba(&Hw(), &stats, 100, broadcast, 1518);
    EXPECT_EQ(stats.crcerrs, 0u);
    EXPECT_EQ(stats.gprc, 2u);
}

// Store-bad-packets follows the link speed while TBI compatibility is on; type 3 never keeps it.
TEST_F(TambRimbaTest, TbiFlags_OnlyType2KeepsThem) {
    for (const char* device : {kRimbaCopper, kSevoCopper}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, "", KOP_TAMB_INIT_UNLOAD_DRIVER));
        const bool type2 = std::string(device) == kRimbaCopper;
        mell_set_tbi_compatibility_rimba(&Hw(), true);
        mell_set_tbi_sbp_rimba(&Hw(), true);
        EXPECT_EQ(mell_tbi_compatibility_enabled_rimba(&Hw()), type2);
        EXPECT_EQ(mell_tbi_sbp_enabled_rimba(&Hw()), type2);
        mell_set_tbi_compatibility_rimba(&Hw(), false);
        mell_set_tbi_sbp_rimba(&Hw(), true);
        EXPECT_FALSE(mell_tbi_sbp_enabled_rimba(&Hw()));
        CloseModule();
    }
}

}  // namespace

}  // namespace tambrimba_test
