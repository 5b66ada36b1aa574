// The newest 10G generation's PHY, link and topology commands and its operation set, driven against a
// Ruvik function of the emulated 10G adapter ("model=dravo") on its direct register set: media types
// from link information and PHY capabilities, link state and speed, PHY set-up, flow control, module
// EEPROM reads, and the module's PHY-interface claim through an adapter opened by module 3.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_phy.h"
#include "../adapters/module3/dravo_ruvik.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_phy.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvfw_link.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/dravoruvik.h"

namespace dravo_ruvik_phy_test {

namespace {

// The tests compare differences of Now(), which counts nanoseconds, so a wait of 20 ms is written
// as 20 * kMs.
constexpr uint64_t kMs = 1'000'000;
// The fields are split by colons. As the part-number test further down shows, the first is the
// node type searched for, the third the part number and the fourth the handle. Here part 0x01
// answers with handle 0x10.
constexpr const char* kAuiNode = "topo_node=0x26:0:0x01:0x10";

// Gives the tests both ends of a command: the driver's record through Rec(), and what the emulated
// firmware received through Port(). Checking the second catches a routine that updates its record
// but sends something else.
class RuvikPhyTest : public RuvikRecordTest {
protected:
    emu::EmuHalvPortLink& Port() { return Firmware().Link.Port(0); }
    // Holds the 24-byte configurations the port has received, oldest first. The tests below read
    // the low PHY types from bytes 0 to 7, the pause and power bits from byte 16, the low-power
    // link bit from byte 17 and the EEE bits from byte 20.
    const std::vector<std::array<uint8_t, 24>>& Configs() { return Port().Configs; }
    // Joins the first eight bytes with the lowest first, so bytes 0x85, 0x14 and six zeros give
    // 0x1485. The widening to 64 bits has to come before the shift, because the last byte moves up
    // by 56 bits, more than an int can hold.
    uint64_t ConfigTypesLow(const std::array<uint8_t, 24>& config) {
        uint64_t low = 0;
        for (int i = 0; i < 8; ++i) low |= uint64_t{config[i]} << (8 * i);
        return low;
    }
    // The record initialised as the open does: the shared code's entry, then the PHY.
    void InitOps() {
        // The order is fixed: the shared code's entry fills phy.ops.init, which the last step then
        // calls, so the pointer is checked in between. A failed ASSERT leaves this helper but not
        // the test that called it.
        ASSERT_EQ(dravo_init_shared_code(Rec()), 0);
        ASSERT_NE(Rec()->phy.ops.init, nullptr);
        ASSERT_EQ(Rec()->phy.ops.init(Rec()), 0);
    }
};

// ---- media type ----

TEST_F(RuvikPhyTest, MediaType_FromLinkInfoPhyTypes) {
    // A type counts when a single bit is set across both words together. Two bits in the low word,
    // or one bit in each word, give an unknown medium even though bit 12 alone means copper.
    const struct {
        const char* Name;
        const char* Keys;
        uint64_t Low, High;
        // Goes into module_type[1], which settles the medium where the PHY type alone cannot: with
        // the same low bit 6, a value of 1 gives DA and 4 gives unknown.
        uint8_t Module1;
        uint32_t Media;
        uint32_t Queries;  // 0x06E0 sent
    } cases[] = {
        {"10GBASE-T", "", 1ULL << 12, 0, 0, DRAVO_MEDIA_COPPER, 0},
        {"two bits", "", (1ULL << 12) | (1ULL << 14), 0, 0, DRAVO_MEDIA_UNKNOWN, 0},
        {"both words", "", 1ULL << 12, 0x1, 0, DRAVO_MEDIA_UNKNOWN, 0},
        {"high bit 1", "", 0, 0x2, 0, DRAVO_MEDIA_FIBER, 0},
        {"high bit 5: beyond the table", "", 0, 0x20, 0, DRAVO_MEDIA_UNKNOWN, 0},
        {"1G SGMII, module 1", "", 1ULL << 6, 0, 1, DRAVO_MEDIA_DA, 0},
        {"1G SGMII, module 4", "", 1ULL << 6, 0, 4, DRAVO_MEDIA_UNKNOWN, 0},
        {"25G AUI C2C, node found", kAuiNode, 1ULL << 29, 0, 0, DRAVO_MEDIA_BACKPLANE, 1},
        {"25G AUI C2C, no node", "", 1ULL << 29, 0, 0, DRAVO_MEDIA_AUI, 1},
        {"100G AUI2 (high 4), node found", kAuiNode, 0, 0x10, 0, DRAVO_MEDIA_BACKPLANE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new start for each row also restarts the command counts. The last three rows each
        // expect one topology query, which a running total would turn into 1, 2 and 3.
        Start(c.Keys);
        // The link information is written straight into the record, so the lookup works on exactly
        // the bits of the row and not on what the emulated link would report.
        Rec()->link.link_info.phy_type_low = c.Low;
        Rec()->link.link_info.phy_type_high = c.High;
        Rec()->link.link_info.module_type[1] = c.Module1;
        EXPECT_EQ(dravo_get_media_type_from_phy_type(Rec()), c.Media);
        EXPECT_EQ(Commands(0x06E0), c.Queries);
        // Rows without a topology query have no such command to inspect, so the node type in byte
        // 18 is checked just for the AUI types that look for a node.
        if (c.Queries != 0) {
            EXPECT_EQ(LastCommand().Byte(18), DRAVO_TOPO_NODE_PORT_AUI);
        }
        Stop();
    }
}

TEST_F(RuvikPhyTest, MediaType_NoLink_FromStrongestMediaCapability) {
    // Media but no partner: the link names no PHY type, so the media capabilities' highest type decides.
    const struct {
        // The highest set bit decides. 0x20001000 has bits 12 and 29, and 29 is the AUI type whose
        // medium depends on a node being found. 0x6000 has bits 13 and 14, and 14 gives fiber.
        const char* Keys;
        uint32_t Media;
    } cases[] = {
        {"partner=0 phy_types=0x20001000", DRAVO_MEDIA_AUI},
        {"partner=0 phy_types=0x20001000 topo_node=0x26:0:0x01:0x10", DRAVO_MEDIA_BACKPLANE},
        {"partner=0 phy_types=0x1000/0x1", DRAVO_MEDIA_BACKPLANE},  // the high word first
        {"partner=0 phy_types=0x6000", DRAVO_MEDIA_FIBER},
        {"phy_types=0x4000", DRAVO_MEDIA_FIBER},  // link up: the link's own type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        // The medium is both returned and stored in phy.media_type, and the two must agree.
        EXPECT_EQ(dravo_get_media_type_Ruvik(Rec()), c.Media);
        EXPECT_EQ(Rec()->phy.media_type, c.Media);
        Stop();
    }
}

TEST_F(RuvikPhyTest, MediaType_BusyTopologyQuery_RetriedTenMsApart) {
    // The fault makes the first two topology queries fail with status 12 and lets the third
    // through. Three commands with two waits of 10 ms between them take at least 20 ms, and the
    // upper bound of 25 ms rules out another wait after the success.
    Start(std::string(kAuiNode) + " fault_0x06E0=12:2");
    Rec()->link.link_info.phy_type_low = DRAVO_PHY_TYPE_LOW_25G_AUI_C2C;
    const uint64_t before = Now();
    EXPECT_EQ(dravo_get_media_type_from_phy_type(Rec()), DRAVO_MEDIA_BACKPLANE);
    const uint64_t elapsed = Now() - before;
    EXPECT_EQ(Commands(0x06E0), 3u);
    EXPECT_GE(elapsed, 20 * kMs);
    EXPECT_LT(elapsed, 25 * kMs);
}

// ---- link information ----

TEST_F(RuvikPhyTest, LinkInfo_StoredWithFlowControlAndEvents) {
    const struct {
        uint8_t AnInfo;
        // Bit 0x40 of the autonegotiation byte contributes 1 to the flow control mode and bit 0x20
        // contributes 2, so 0x60 gives 3 and neither bit gives 0.
        uint32_t Mode;
    } cases[] = {{0x60, 3}, {0x20, 2}, {0x40, 1}, {0x00, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.AnInfo));
        // The key is written in decimal: 0x60 is passed as "an_info=96".
        Start("an_info=" + std::to_string(c.AnInfo));
        Rec()->link.link_info.link_speed = 0x1234;  // becomes the previous copy
        // Marks the stored information as stale. A successful read has to clear the flag, which is
        // checked below, and a failed one has to leave it set, which the next test checks.
        Rec()->link.get_link_info = true;
        dravo_link_status copy{};
        ASSERT_EQ(dravo_aci_get_link_info(Rec(), true, &copy), 0);
        EXPECT_EQ(LastCommand().Word(18), 3);  // events asked for
        EXPECT_TRUE(Port().EventsOn);
        const dravo_link_status& li = Rec()->link.link_info;
        EXPECT_EQ(li.link_info, DRAVO_ACI_LINK_UP | DRAVO_ACI_MEDIA_AVAILABLE);
        EXPECT_EQ(li.link_speed, DRAVO_ACI_LINK_SPEED_10GB);
        EXPECT_EQ(li.phy_type_low, 1ULL << 12);
        EXPECT_EQ(li.max_frame_size, 9728);
        EXPECT_EQ(li.lse_ena, 1);
        EXPECT_EQ(Rec()->link.link_info_old.link_speed, 0x1234);
        EXPECT_EQ(Rec()->phy.media_type, DRAVO_MEDIA_COPPER);
        EXPECT_EQ(Rec()->fc.current_mode, c.Mode);
        EXPECT_FALSE(Rec()->link.get_link_info);
        EXPECT_EQ(copy.link_speed, li.link_speed);
        // The second call turns the events off again and passes no copy, so it shows that the
        // caller's copy is optional. The command word drops from 3 to 2, which leaves the lowest
        // bit as the one that enables events.
        ASSERT_EQ(dravo_aci_get_link_info(Rec(), false, nullptr), 0);
        EXPECT_EQ(LastCommand().Word(18), 2);
        EXPECT_FALSE(Port().EventsOn);
        EXPECT_EQ(Rec()->link.link_info.lse_ena, 0);
        Stop();
    }
}

TEST_F(RuvikPhyTest, LinkInfo_FailedCommandChangesNothing) {
    // The command fails with firmware status 14. The marker speed 0x1234 must survive and the
    // stale flag must stay set, so that a failed read is not taken for fresh link information.
    Start("fault_0x0607=14");
    Rec()->link.get_link_info = true;
    Rec()->link.link_info.link_speed = 0x1234;
    EXPECT_EQ(dravo_aci_get_link_info(Rec(), true, nullptr), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Rec()->link.link_info.link_speed, 0x1234);
    EXPECT_TRUE(Rec()->link.get_link_info);
}

TEST_F(RuvikPhyTest, LinkInfo_FpgaSendsNothing) {
    Start();
    // On an FPGA device the link information is filled in without asking the firmware: a fixed PHY
    // type and autonegotiation byte are stored. The speed is not among them, so the 0x20 set below
    // is still there afterwards.
    Rec()->mac.fpga_device = true;
    Rec()->link.get_link_info = true;
    Rec()->link.link_info.link_speed = 0x20;
    ASSERT_EQ(dravo_aci_get_link_info(Rec(), true, nullptr), 0);
    EXPECT_EQ(Commands(0x0607), 0u);
    EXPECT_EQ(Rec()->link.link_info.phy_type_low, DRAVO_PHY_TYPE_LOW_1000BASE_T);
    EXPECT_EQ(Rec()->link.link_info.an_info, 0x80);
    EXPECT_EQ(Rec()->link.link_info.link_speed, 0x20);
    EXPECT_EQ(Rec()->phy.media_type, DRAVO_MEDIA_COPPER);
    EXPECT_FALSE(Rec()->link.get_link_info);
}

TEST_F(RuvikPhyTest, CheckLink_SpeedAndState) {
    const struct {
        const char* Keys;
        bool Wait;
        bool Up;
        // Speed and state are separate results. A reported speed of 0x40 has no match among the
        // driver's speeds and gives an unknown speed, while the link still counts as up.
        uint32_t Speed;
        uint32_t Reads;  // 0x0607 sent
    } cases[] = {
        {"", false, true, DRAVO_LINK_SPEED_10GB_FULL, 1},
        {"reported_speed=0x04", false, true, DRAVO_LINK_SPEED_1GB_FULL, 1},
        {"reported_speed=0x08", false, true, DRAVO_LINK_SPEED_2_5GB_FULL, 1},
        {"reported_speed=0x40", false, true, DRAVO_LINK_SPEED_UNKNOWN, 1},
        {"partner=0", false, false, DRAVO_LINK_SPEED_UNKNOWN, 1},
        {"partner=0", true, false, DRAVO_LINK_SPEED_UNKNOWN, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Wait ? " wait" : ""));
        Start(c.Keys);
        // Limits the waiting case: one first read and three more, 100 ms apart, make the 4 reads
        // and at least 300 ms expected when no partner appears. Without waiting a single read is
        // made and the time bound is zero.
        Rec()->mac.max_link_up_time = 3;
        // Both outputs start with wrong values, the state as the opposite of the expected one, so
        // a routine that returns success without writing them fails the test.
        uint32_t speed = 0xDEAD;
        bool up = !c.Up;
        const uint64_t before = Now();
        EXPECT_EQ(dravo_check_link_Ruvik(Rec(), &speed, &up, c.Wait), 0);
        EXPECT_EQ(up, c.Up);
        EXPECT_EQ(speed, c.Speed);
        EXPECT_EQ(Commands(0x0607), c.Reads);
        EXPECT_GE(Now() - before, (c.Reads - 1) * 100 * kMs);
        Stop();
    }
}

TEST_F(RuvikPhyTest, LinkStatus_RefreshReadsModuleTypeOnlyWithMedia) {
    const struct {
        const char* Keys;
        uint32_t CapsReads;
        uint8_t Module1;
    } cases[] = {{"module_type=0x10", 1, 0x10}, {"module_type=0x10 media=0", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        // With the flag set, the status call refreshes the link information first. The module type
        // comes from a second command, the PHY capabilities, which is skipped without media, so
        // module_type[1] stays 0 although the key sets 0x10.
        Rec()->link.get_link_info = true;
        bool up = false;
        ASSERT_EQ(dravo_get_link_status(Rec(), &up), 0);
        EXPECT_EQ(Commands(0x0600), c.CapsReads);
        EXPECT_EQ(Rec()->link.link_info.module_type[1], c.Module1);
        Stop();
    }
}

// ---- PHY capabilities and configuration ----

TEST_F(RuvikPhyTest, PhyCaps_InvalidReportMode_RefusedBeforeSending) {
    Start();
    dravo_aci_get_phy_caps_data caps{};
    // Bit 0 of the command word is the qualified-modules bit, as the last check shows with 8
    // becoming 9. A mode with that bit already set, such as 3, would look like mode 2 with
    // qualified modules, so it must be refused.
    for (uint8_t mode : {3, 16, 0x81}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(dravo_aci_get_phy_caps(Rec(), false, mode, &caps), DRAVO_ERR_PARAM);
    }
    // Mode 2 is valid, so the missing buffer alone causes this refusal.
    EXPECT_EQ(dravo_aci_get_phy_caps(Rec(), false, 2, nullptr), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x0600), 0u);
    ASSERT_EQ(dravo_aci_get_phy_caps(Rec(), true, 8, &caps), 0);
    EXPECT_EQ(LastCommand().Word(18), 9);  // the qualified-modules bit rides on the mode
}

TEST_F(RuvikPhyTest, PhyCaps_MediaModeKeepsTypesAndModule) {
    // The suffix of a phy_types key is the report mode it answers, and the slash separates the low
    // word from the high word.
    Start("phy_types_2=0x4000/0x3 module_type=0x20 phy_id=0x12345678");
    dravo_aci_get_phy_caps_data caps{};
    // Mode 4 fills the caller's buffer but leaves the record's PHY types alone. The media report,
    // mode 2, also copies the types and the module type into the record.
    ASSERT_EQ(dravo_aci_get_phy_caps(Rec(), false, 4, &caps), 0);
    EXPECT_EQ(Rec()->phy.phy_type_low, 0u);
    ASSERT_EQ(dravo_aci_get_phy_caps(Rec(), false, 2, &caps), 0);
    EXPECT_EQ(Rec()->phy.phy_type_low, 0x4000u);
    EXPECT_EQ(Rec()->phy.phy_type_high, 0x3u);
    EXPECT_EQ(Rec()->link.link_info.module_type[1], 0x20);
    // The identifier is laid out lowest byte first: 0x12345678 starts with 0x78 and ends with
    // 0x12.
    EXPECT_EQ(caps.phy_id_oui[0], 0x78);
    EXPECT_EQ(caps.phy_id_oui[3], 0x12);
}

TEST_F(RuvikPhyTest, SetPhyCfg_ClearsTheInvalidBitAndKeepsTheConfiguration) {
    Start();
    dravo_aci_set_phy_cfg_data cfg{};
    cfg.phy_type_low = 0x7C;
    // 0x13 is the invalid bit 0x10 plus the two pause bits 0x03. The bit is cleared before
    // sending, so both the firmware and the configuration kept in curr_user_phy_cfg see 0x03.
    cfg.caps = 0x13;
    cfg.eeer_value = 0x3;
    ASSERT_EQ(dravo_aci_set_phy_cfg(Rec(), &cfg), 0);
    ASSERT_EQ(Configs().size(), 1u);
    EXPECT_EQ(Configs()[0][16], 0x03);
    EXPECT_EQ(Configs()[0][20], 0x03);
    EXPECT_EQ(ConfigTypesLow(Configs()[0]), 0x7Cu);
    EXPECT_EQ(Rec()->phy.curr_user_phy_cfg[16], 0x03);
    EXPECT_EQ(dravo_aci_set_phy_cfg(Rec(), nullptr), DRAVO_ERR_PARAM);
    // An FPGA device reports success without sending, so the count of configuration commands stays
    // at the one from the first call.
    Rec()->mac.fpga_device = true;
    EXPECT_EQ(dravo_aci_set_phy_cfg(Rec(), &cfg), 0);
    EXPECT_EQ(Commands(0x0601), 1u);
}

TEST_F(RuvikPhyTest, UpdatePhyType_BySpeedClass) {
    // The high word starts at 5 to show that types are added and nothing is cleared. Both speeds
    // add to the low word: 0x7C is bits 2 to 6 for 1G, and 0x3FF80000 is bits 19 to 29 for 25G.
    uint64_t low = 0, high = 5;
    dravo_update_phy_type(&low, &high, DRAVO_ACI_LINK_SPEED_1000MB | DRAVO_ACI_LINK_SPEED_25GB);
    EXPECT_EQ(low, 0x7CULL | 0x3FF80000ULL);
    EXPECT_EQ(high, 5u);
}

TEST_F(RuvikPhyTest, SetupPhyLink_AdvertisedSpeedsPickTheDefaultTypes) {
    const struct {
        const char* Keys;
        uint32_t Advertised;
        // The advertised speeds choose among the default types that report mode 8 offers, here
        // bits 0 to 12. For 10G with 100M the result is 0x1003, which is bits 0, 1 and 12.
        uint64_t Types;  // 0: nothing configured
    } cases[] = {
        {"phy_types_8=0x1FFF", DRAVO_LINK_SPEED_1GB_FULL, 0x7C},
        {"phy_types_8=0x1FFF", DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_100_FULL, 0x1003},
        {"phy_types_8=0x1FFF media=0", DRAVO_LINK_SPEED_1GB_FULL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        Rec()->phy.autoneg_advertised = c.Advertised;
        ASSERT_EQ(dravo_setup_phy_link_Ruvik(Rec()), 0);
        ASSERT_EQ(Configs().size(), c.Types != 0 ? 1u : 0u);
        EXPECT_EQ(Port().Restarts, c.Types != 0 ? 1u : 0u);
        if (c.Types != 0) {
            EXPECT_EQ(ConfigTypesLow(Configs()[0]), c.Types);
            // The pause bits 0x03 stay and 0x28 is added, so the byte sent is 0x2B.
            EXPECT_EQ(Configs()[0][16], 0x03 | 0x28);
            // The restart command comes last, after the configuration has been sent, so the link
            // comes up again with the new types.
            EXPECT_EQ(LastCommand().Opcode, 0x0605);
            EXPECT_EQ(LastCommand().Byte(18), 6);
        }
        Stop();
    }
}

TEST_F(RuvikPhyTest, SetupFc_SendsOnlyWhenThePauseBitsChange) {
    const struct {
        const char* Keys;
        uint32_t Requested;
        // Bits 0x01 and 0x02 are the pause bits, and a configuration is sent when they differ from
        // the current ones of report mode 4. Other bits survive: 0x07 with no flow control becomes
        // 0x04. In automatic mode the pause bits come from the media report, mode 2, here 0x02.
        int Caps;  // -1: nothing sent
    } cases[] = {
        {"phy_caps_4=0x03", DRAVO_FC_FULL, -1},
        {"phy_caps_4=0x00", DRAVO_FC_NONE, -1},
        {"phy_caps_4=0x03", DRAVO_FC_RX_PAUSE, 0x02},
        {"phy_caps_4=0x03", DRAVO_FC_TX_PAUSE, 0x01},
        {"phy_caps_4=0x07", DRAVO_FC_NONE, 0x04},
        {"phy_caps_4=0x00 phy_caps_2=0x02", DRAVO_FC_AUTO, 0x02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " mode " + std::to_string(c.Requested));
        Start(c.Keys);
        Rec()->fc.requested_mode = c.Requested;
        ASSERT_EQ(dravo_setup_fc_Ruvik(Rec()), 0);
        ASSERT_EQ(Configs().size(), c.Caps < 0 ? 0u : 1u);
        if (c.Caps >= 0) {
            EXPECT_EQ(Configs()[0][16], c.Caps);
        }
        Stop();
    }
}

// ---- module EEPROM ----

TEST_F(RuvikPhyTest, ModuleEeprom_ReadsAndWritesThroughTheFirmware) {
    // The entries are offset and value pairs for two bus addresses, 0x50 for the module EEPROM and
    // 0x51 for the diagnostics page. The driver must send the right one in word 18.
    Start("sff_0x50=0:0x03/3:0x10 sff_0x51=0x60:0x2A");
    uint8_t byte = 0;
    ASSERT_EQ(dravo_read_i2c_eeprom_Ruvik(Rec(), 3, &byte), 0);
    EXPECT_EQ(byte, 0x10);
    EXPECT_EQ(LastCommand().Word(18), 0x0050);
    EXPECT_EQ(LastCommand().Flags & DRAVO_ACI_FLAG_SI, 0);
    ASSERT_EQ(dravo_read_i2c_sff8472_Ruvik(Rec(), 0x60, &byte), 0);
    EXPECT_EQ(byte, 0x2A);
    EXPECT_EQ(LastCommand().Word(18), 0x0051);
    EXPECT_EQ(LastCommand().Word(20), 0x60);
    ASSERT_EQ(dravo_write_i2c_eeprom_Ruvik(Rec(), 0x7F, 0x5A), 0);
    // The top bit marks a write: 0x8000 with address 0x50 gives 0x8050. Reading the byte back
    // afterwards shows that the firmware really stored it.
    EXPECT_EQ(LastCommand().Word(18), 0x8050);
    ASSERT_EQ(dravo_read_i2c_eeprom_Ruvik(Rec(), 0x7F, &byte), 0);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(RuvikPhyTest, ModuleEeprom_Refusals) {
    Start("media=0");
    uint8_t data[2] = {};
    // An offset of 256 does not fit in one byte and is refused before anything is sent, as are the
    // missing buffers below.
    EXPECT_EQ(dravo_aci_sff_eeprom(Rec(), 0, 0xA0, 256, 0, 0, data, 1, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_aci_sff_eeprom(Rec(), 0, 0xA0, 0, 0, 0, nullptr, 1, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_read_i2c_eeprom_Ruvik(Rec(), 0, nullptr), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x06EE), 0u);
    // These arguments are valid, so the command goes out and the firmware refuses it for lack of a
    // module. The fields can still be checked: port 0x1FF splits into 0xFF and 0x01, and address
    // 0xA2 is halved to 0x51, with the 2 placed above it as 0x1000.
    EXPECT_EQ(dravo_aci_sff_eeprom(Rec(), 0x1FF, 0xA2, 0xFF, 3, 2, data, 1, false), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Rec()->ruvik.aci_last_status, 2);  // no module
    EXPECT_EQ(LastCommand().Byte(16), 0xFF);
    EXPECT_EQ(LastCommand().Byte(17), 0x01);
    EXPECT_EQ(LastCommand().Word(18), 0x1051);  // bank 2
    EXPECT_EQ(LastCommand().Byte(23), 3);
}

// ---- topology devices ----

TEST_F(RuvikPhyTest, Mdio_BusAddressAndSelector) {
    Start();
    const dravo_aci_topo_addr topo{0x11223344, 0x5566};
    uint16_t value = 0;
    // The bus address has five bits, so 31 is the largest. A value of 32 would run into the
    // selector bits that share the same byte.
    EXPECT_EQ(dravo_aci_read_mdio(Rec(), topo, 32, 0, 1, &value), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_aci_read_mdio(Rec(), topo, 1, 0, 1, nullptr), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x06E4), 0u);
    ASSERT_EQ(dravo_aci_write_mdio(Rec(), topo, 3, 1, 0x10, 0xBEEF), 0);
    // The argument after the bus address picks the selector: 1 adds 64 to address 3 and gives 67,
    // while 0 in the read below adds 32 and gives 35.
    EXPECT_EQ(LastCommand().Byte(22), 3 + 64);
    EXPECT_EQ(LastCommand().Dword(16), 0x11223344u);
    EXPECT_EQ(LastCommand().Word(20), 0x5566);
    ASSERT_EQ(dravo_aci_read_mdio(Rec(), topo, 3, 0, 0x10, &value), 0);
    EXPECT_EQ(LastCommand().Byte(22), 3 + 32);
    EXPECT_EQ(LastCommand().Word(24), 0x10);
}

TEST_F(RuvikPhyTest, TopologyNode_FoundByPartNumber) {
    Start("topo_node=0x26:0:0x01:0x10/0x26:1:0x07:0x20");
    uint16_t handle = 0;
    ASSERT_EQ(dravo_find_link_topo_node(Rec(), 0x26, 0x07, &handle), 0);
    EXPECT_EQ(handle, 0x20);
    // Nodes are asked for one by one. The first has part 0x01 and does not match, so a second
    // query is needed to reach part 0x07. An unknown part runs past the last node and ends as not
    // supported.
    EXPECT_EQ(Commands(0x06E0), 2u);
    EXPECT_EQ(dravo_find_link_topo_node(Rec(), 0x26, 0x09, &handle), DRAVO_ERR_NOT_SUPPORTED);
}

TEST_F(RuvikPhyTest, SmallCommands_RecordedByTheFirmware) {
    Start();
    ASSERT_EQ(dravo_aci_set_event_mask(Rec(), 2, 0x1234), 0);
    EXPECT_EQ(Ruvik().Link.EventPort, 2);
    EXPECT_EQ(Ruvik().Link.EventMask, 0x1234);
    ASSERT_EQ(dravo_aci_set_mac_loopback(Rec(), true), 0);
    EXPECT_TRUE(Ruvik().Link.MacLoopback);
    ASSERT_EQ(dravo_aci_set_mac_loopback(Rec(), false), 0);
    EXPECT_FALSE(Ruvik().Link.MacLoopback);
    // The reset command takes its port number from the bus function, so the first byte recorded
    // must be 1.
    Rec()->bus.func = 1;
    ASSERT_EQ(dravo_reset_phy_Ruvik(Rec()), 0);
    ASSERT_EQ(Ruvik().Link.PhyCommands.size(), 1u);
    EXPECT_EQ(Ruvik().Link.PhyCommands[0], (std::array<uint8_t, 3>{1, 0, 0x02}));
    // A zero second argument is refused before the command is sent.
    EXPECT_EQ(dravo_aci_set_mac_cfg(Rec(), 0, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x0603), 0u);
}

// ---- the operation set ----

TEST_F(RuvikPhyTest, OperationSet_FilledAndPhyIdentified) {
    Start("phy_id=0xA1B2C3D4");
    InitOps();
    const dravo_hw& hw = *Rec();
    EXPECT_EQ(hw.mac.type, dravo_mac_Ruvik);
    EXPECT_EQ(hw.mac.ops.check_link, dravo_check_link_Ruvik);
    // Operations this generation lacks stay null in the set, so a caller has to test such a slot
    // before using it.
    EXPECT_EQ(hw.mac.ops.get_san_mac_addr, nullptr);
    EXPECT_EQ(hw.eeprom.ops.read, dravo_read_ee_aci_Ruvik);
    EXPECT_EQ(hw.phy.ops.read_reg, nullptr);
    EXPECT_EQ(hw.phy.ops.set_phy_power, dravo_set_phy_power_Ruvik);  // copper
    EXPECT_EQ(hw.phy.type, 28u);
    // 100BASE-TX, 1000BASE-T, 2500BASE-T, 5GBASE-T and 10GBASE-T.
    EXPECT_EQ(hw.phy.speeds_supported, 0x8u | 0x20 | 0x400 | 0x800 | 0x80);
    EXPECT_EQ(hw.phy.autoneg_advertised, hw.phy.speeds_supported);
    // The identifier is put back together in the same byte order in which the capabilities report
    // it, so the record holds the number given in the key.
    EXPECT_EQ(hw.phy.id, 0xA1B2C3D4u);
    EXPECT_FALSE(hw.mac.fpga_device);
}

TEST_F(RuvikPhyTest, OperationSet_FiberHasNoPowerSlot_NoComplianceReadsWithoutMedia) {
    // Bit 14 in the media report means fiber, which leaves the power slot empty. The report
    // without media offers bits 14 and 15, and together they give the single speed 10G.
    Start("phy_types_2=0x4000 phy_types_4=0x4000 phy_types_0=0xC000 phy_compliance=0");
    InitOps();
    EXPECT_EQ(Rec()->phy.ops.set_phy_power, nullptr);
    EXPECT_EQ(Port().CapsModes.back(), 0);  // compliance not enforced: the types without media count
    EXPECT_EQ(Rec()->phy.speeds_supported, DRAVO_LINK_SPEED_10GB_FULL);
}

TEST_F(RuvikPhyTest, IdentifyModule_ByModuleType) {
    const struct {
        const char* Keys;
        int32_t Status;
        // A present module of a kind that is not recognised still succeeds, with type 0xFFFF. A
        // missing one is an error and stores 0xFFFE, so the two cases can be told apart.
        uint32_t SfpType;
    } cases[] = {
        {"module_type=0x11", 0, 0},     {"module_type=0x10", 0, 1},     {"module_type=0x40", 0, 2},
        {"module_type=0x80", 0, 15},    {"module_type=0x08", 0, 0xFFFF},
        {"module_type=0x11 media=0", DRAVO_ERR_SFP_NOT_PRESENT, 0xFFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(dravo_identify_module_Ruvik(Rec()), c.Status);
        EXPECT_EQ(Rec()->phy.sfp_type, c.SfpType);
        Stop();
    }
}

TEST_F(RuvikPhyTest, Overtemp_FromExtInfoWithoutTouchingTheLinkInfo) {
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {{"ext_info=1", DRAVO_ERR_OVERTEMP}, {"ext_info=2", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(dravo_check_overtemp_Ruvik(Rec()), c.Status);
        // The command word is 0, neither the 3 nor the 2 that the link information test sees when
        // events are switched on or off. The answer is read apart from the record, whose ext_info
        // must stay 0.
        EXPECT_EQ(LastCommand().Word(18), 0);
        EXPECT_EQ(Rec()->link.link_info.ext_info, 0);
        Stop();
    }
}

TEST_F(RuvikPhyTest, Eee_AndLowPower_ChangeOnlyTheirBits) {
    Start();
    ASSERT_EQ(dravo_setup_eee_Ruvik(Rec(), true), 0);
    // Each of the three calls sends a full configuration, so the checks below can show that one
    // call leaves the other fields alone. Power off adds 0x04 to the pause bits 0x03, and the
    // low-power link keeps the PHY types at 0x1485.
    ASSERT_EQ(dravo_set_phy_power_Ruvik(Rec(), false), 0);
    ASSERT_EQ(dravo_enter_lplu_Ruvik(Rec()), 0);
    ASSERT_EQ(Configs().size(), 3u);
    EXPECT_EQ(Configs()[0][20] & 0x3, 0x3);
    EXPECT_EQ(Configs()[1][16], 0x03 | 0x04);
    EXPECT_EQ(Configs()[2][17] & 0x1, 0x1);
    EXPECT_EQ(ConfigTypesLow(Configs()[2]), 0x1485u);
}

TEST_F(RuvikPhyTest, EepromParams_ShadowRamSizeFromTheRegister) {
    Start();
    Rec()->eeprom.type = DRAVO_EEPROM_UNINITIALIZED;
    // The size field starts at bit 5 and holds a power of two in KB: 5 means 32 KB, which is 16384
    // words of 16 bits.
    Model().Poke(DRAVO_RUVIK_GLNVM_GENS, 5u << 5);
    ASSERT_EQ(dravo_init_eeprom_params_Ruvik(Rec()), 0);
    EXPECT_EQ(Rec()->eeprom.type, DRAVO_EEPROM_FLASH);
    EXPECT_EQ(Rec()->eeprom.word_size, 16384);
}

TEST_F(RuvikPhyTest, EepromChecksum_AgreesWithTheFirmware) {
    Start();
    InitOps();
    // The firmware recalculates and stores the checksum, validation hands back the stored value,
    // and the driver's own calculation must come to the same number.
    ASSERT_EQ(dravo_update_eeprom_checksum_Ruvik(Rec()), 0);
    uint16_t stored = 0;
    ASSERT_EQ(dravo_validate_eeprom_checksum_Ruvik(Rec(), &stored), 0);
    EXPECT_EQ(dravo_calc_eeprom_checksum_Ruvik(Rec()), stored);
}

// ---- the PHY-interface claim through an opened adapter ----

class RuvikPhyInterfaceTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys = "") {
        return OpenModule({.Device = kDravoRuvikDeviceId, .Keys = keys});
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
};

TEST_F(RuvikPhyInterfaceTest, ClaimAndRelease_ThroughThePhyCommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Handle->PhyAddress = 5;
    Handle->PhyAddressValid = 1;
    ASSERT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
    // A reference, not a copy, so sent.back() at the end sees the third command as well.
    const auto& sent = Ruvik().Link.PhyCommands;
    ASSERT_EQ(sent.size(), 2u);
    const auto port = static_cast<uint8_t>(KopGetLanPort(Handle));
    EXPECT_EQ(sent[0], (std::array<uint8_t, 3>{port, 5, 0x10}));
    EXPECT_EQ(sent[1], (std::array<uint8_t, 3>{port, 5, 0x00}));
    // Claim and release each take the tools path for their own command and give it back, so no
    // level is left open.
    EXPECT_EQ(State()->tools_aci_nesting, 0);
    // PhyAddress still holds 5, but without the valid mark it must not be sent: the address byte
    // is 0.
    Handle->PhyAddressValid = 0;
    ASSERT_EQ(_KopRuvikSetPhyInterface(Handle, 1, true), KOP_SUCCESS);
    EXPECT_EQ(sent.back(), (std::array<uint8_t, 3>{port, 0, 0x18}));
}

TEST_F(RuvikPhyInterfaceTest, RefusedCommand_Mapped) {
    ASSERT_EQ(OpenRuvik("fault_0x0622=14"), KOP_SUCCESS);
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // A refused claim must leave nothing behind. The handle is not marked as holding the
    // interface, and the tools path is released on the error path too.
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(State()->tools_aci_nesting, 0);
    EXPECT_EQ(_KopRuvikSetPhyInterface(nullptr, 0, true), 1u);
}

}  // namespace

}  // namespace dravo_ruvik_phy_test
