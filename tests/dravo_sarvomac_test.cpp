// The Sarvo generation's MAC features against the emulated adapter: DMA coalescing and its thresholds,
// EEE on the copper PHY and on the embedded variants' internal PHY, source-address pruning, EtherType
// anti-spoofing, malicious driver detection with its event and restore, the receive disable through
// the firmware with its direct fall-back, and the driver version with its text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_sarvo_mac.h"
#include "../src/kopdeviceids.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "support/dravoadapter.h"

namespace dravo_sarvomac_test {

namespace {

// The device ID that Open gives the emulated adapter. The EEE tests then overwrite fields of the
// record, so for the embedded kinds the model behind it still carries this ID.
constexpr uint16_t kSarvoCopper = 0x3060;
constexpr uint32_t kVmLoopback = 0x08220;
// Eight words with eight VFs in each, so VF 63 is in the word at 0x0821C. The next word, 0x08220,
// is kVmLoopback, which is where an unchecked VF 64 would land.
constexpr uint32_t kAntiSpoof = 0x08200;

// Open comes before the other helpers, because they reach into the opened adapter. It does not
// close an earlier one, so a test that loops over cases calls CloseDravo at the end of a round and
// starts the next with fresh registers and counters.
class DravoSarvoMacTest : public DravoAdapterTest {
protected:
    void Open(const std::string& keys = "") {
        OpenDravo({.Keys = keys, .DeviceId = kSarvoCopper});
        // A failed ASSERT here leaves Open but not the calling test, which carries on with a
        // record that was not filled.
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
    }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    // Stores the value in the model as it stands, past the driver. Flags that a driver write of 1
    // would clear can therefore be set up with this.
    void SetReg(uint32_t offset, uint32_t value) { Model().Poke(offset, value); }
    // The key packs 7 into the upper 16 bits and the register number into the lower 16. The setup
    // in Eee_OnAndOffByMacType has to use the same packing.
    uint16_t PhyEee() { return emu::DravoMdio(Model()).Phy->Registers[7u << 16 | DRAVO_PHY_EEE_ADVERTISE]; }
    uint32_t Commands(uint8_t command) { return Adapter().Sync.Commands[command]; }
    emu::EmuDravoSideband& Sideband() { return emu::DravoSideband(Model()); }
    // Returns a reference, so a test can both seed the register and read it back. This access does
    // not add to the sideband's transaction count.
    uint32_t& InternalPhy(uint32_t reg) { return Sideband().Registers[reg]; }  // target 0
    // The record as an embedded variant's device on LAN port `lan`, with the variants' sideband routines.
    void AsEmbedded(uint16_t device, uint32_t mac_type, uint8_t lan) {
        // Must follow Open, whose initialiser fills the record for the copper device. Only these
        // three fields and the two sideband slots change; the other slots, setup_eee among them,
        // stay as the initialiser left them.
        Hw().device_id = device;
        Hw().mac.type = mac_type;
        Hw().bus.lan_id = lan;
        Hw().mac.ops.read_vbus_sb_reg = dravo_read_vbus_sb_reg_sarvo;
        Hw().mac.ops.write_vbus_sb_reg = dravo_write_vbus_sb_reg_sarvo;
    }
};

}  // namespace

// The later tests go through the general entry points such as dravo_dmac_config, so they exercise
// the Sarvo routines only while these slots hold them.
TEST_F(DravoSarvoMacTest, Initialiser_FillsEveryFeatureSlot) {
    Open();
    const dravo_mac_ops& mac = Hw().mac.ops;
    EXPECT_EQ(mac.dmac_config, dravo_dmac_config_Sarvo);
    EXPECT_EQ(mac.dmac_config_tcs, dravo_dmac_config_tcs_Sarvo);
    EXPECT_EQ(mac.dmac_update_tcs, dravo_dmac_update_tcs_Sarvo);
    EXPECT_EQ(mac.setup_eee, dravo_setup_eee_Sarvo);
    EXPECT_EQ(mac.set_source_address_pruning, dravo_set_source_address_pruning_Sarvo);
    EXPECT_EQ(mac.set_ethertype_anti_spoofing, dravo_set_ethertype_anti_spoofing_Sarvo);
    EXPECT_EQ(mac.enable_mdd, dravo_enable_mdd_Sarvo);
    EXPECT_EQ(mac.disable_mdd, dravo_disable_mdd_Sarvo);
    EXPECT_EQ(mac.mdd_event, dravo_mdd_event_Sarvo);
    EXPECT_EQ(mac.restore_mdd_vf, dravo_restore_mdd_vf_Sarvo);
    EXPECT_EQ(mac.disable_rx, dravo_disable_rx_sarvo);
    EXPECT_EQ(mac.set_fw_drv_ver, dravo_set_fw_drv_ver_sarvo);
}

// ---- DMA coalescing ----

TEST_F(DravoSarvoMacTest, DmacConfig_WatchdogZeroLeavesItOffAndTheThresholdsAlone) {
    Open();
    // Starts enabled with 0x18 in the watchdog bits: the call has to drop the enable bit and keep
    // the rest.
    SetReg(DRAVO_DMACR, DRAVO_DMACR_DMAC_EN | 0x18);
    // A leftover value that a pass over the thresholds would replace, since num_tc is 1 below.
    SetReg(DRAVO_DMCTH(0), 0x1FF);
    Hw().mac.dmac_config = {.watchdog_timer = 0, .link_speed = DRAVO_LINK_SPEED_1GB_FULL, .num_tc = 1};
    EXPECT_EQ(dravo_dmac_config(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_DMACR), 0x18u);
    EXPECT_EQ(Reg(DRAVO_DMCTH(0)), 0x1FFu);
}

// 1,000 us: (1000 x 100) >> 12 = 24; FCoE class 3 is bit 19; bits 24-27 as they were; 28 and 31 set.
TEST_F(DravoSarvoMacTest, DmacConfig_WritesWatchdogFcoeClassAndEnable) {
    Open();
    // The low half is all ones to show that the old watchdog and class bits are replaced, not
    // merged: of these 16 bits only 0x18 is left afterwards. The 0xA in bits 24-27 has to survive.
    SetReg(DRAVO_DMACR, 0x0A00FFFF);
    Hw().mac.dmac_config = {
        .watchdog_timer = 1000, .fcoe_en = true, .link_speed = DRAVO_LINK_SPEED_10GB_FULL, .fcoe_tc = 3, .num_tc = 0};
    EXPECT_EQ(dravo_dmac_config(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_DMACR), 0x0A000000u | 0x18 | 1u << 19 | DRAVO_DMACR_EN_MNG_IND | DRAVO_DMACR_DMAC_EN);
}

// Thresholds are in kilobytes. At 100 Mb/s 16 - 1 = 15, and at 10 Gb/s 256 - 85 = 171. A 16 KB
// buffer is smaller than the 85 KB headroom, so the 2048-byte frame size gives 2. In the 1 Gb/s
// case the result equals the 9216-byte frame, 9 KB.
TEST_F(DravoSarvoMacTest, DmacThresholds_BufferLessHeadroomOrTheFrameSize) {
    const struct {
        const char* Name;
        uint32_t Speed, BufferKb, FrameBytes, Expected;
    } cases[] = {
        {"1 Gb/s, 16 KB buffer, 9 KB frames", DRAVO_LINK_SPEED_1GB_FULL, 16, 9216, 9},
        {"100 Mb/s: headroom 1", DRAVO_LINK_SPEED_100_FULL, 16, 1518, 15},
        {"10 Mb/s: headroom 1", DRAVO_LINK_SPEED_10_FULL, 40, 1518, 39},
        {"10 Gb/s: headroom 0x55", DRAVO_LINK_SPEED_10GB_FULL, 256, 1518, 256 - 0x55},
        {"buffer below the headroom: the frame size", DRAVO_LINK_SPEED_10GB_FULL, 16, 2048, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        SetReg(DRAVO_RXPBSIZE_BASE, c.BufferKb << DRAVO_RXPBSIZE_KB_SHIFT);
        // Class 1 has a buffer too, so its zero threshold follows from num_tc being 1 and not from
        // an empty buffer.
        SetReg(DRAVO_RXPBSIZE_BASE + 4, 64u << DRAVO_RXPBSIZE_KB_SHIFT);
        // The maximum frame size is held in the upper half of the register, in bytes.
        SetReg(DRAVO_MAXFRS, c.FrameBytes << 16);
        // Stale thresholds in all eight classes, so a zero found later must have been written by
        // the call.
        for (uint32_t tc = 0; tc < 8; ++tc) SetReg(DRAVO_DMCTH(tc), 0x1FF);
        Hw().mac.dmac_config = {.watchdog_timer = 100, .link_speed = c.Speed, .num_tc = 1};
        EXPECT_EQ(dravo_dmac_config(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Reg(DRAVO_DMCTH(0)), c.Expected);
        for (uint32_t tc = 1; tc < 8; ++tc) EXPECT_EQ(Reg(DRAVO_DMCTH(tc)), 0u) << tc;  // beyond the classes
        CloseDravo();
    }
}

TEST_F(DravoSarvoMacTest, DmacUpdate_ReprogramsTheThresholdsAndEnablesAgain) {
    Open();
    // The enable bit is off and the watchdog bits hold 0x18. The configured 100 us would give (100
    // x 100) >> 12 = 2 by the formula above, so finding 0x18 afterwards shows that the update
    // leaves the watchdog alone.
    SetReg(DRAVO_DMACR, 0x18);
    SetReg(DRAVO_RXPBSIZE_BASE, 16u << DRAVO_RXPBSIZE_KB_SHIFT);
    SetReg(DRAVO_MAXFRS, 9216u << 16);
    Hw().mac.dmac_config = {.watchdog_timer = 100, .link_speed = DRAVO_LINK_SPEED_1GB_FULL, .num_tc = 1};
    EXPECT_EQ(dravo_dmac_update_tcs(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_DMCTH(0)), 9u);
    EXPECT_EQ(Reg(DRAVO_DMACR), 0x18u | DRAVO_DMACR_DMAC_EN);
}

// ---- EEE ----

TEST_F(DravoSarvoMacTest, Eee_OnAndOffByMacType) {
    constexpr uint32_t kLpi = DRAVO_EEE_TX_LPI_EN | DRAVO_EEE_RX_LPI_EN;
    const struct {
        const char* Name;
        uint32_t MacType;
        bool Enable;
        // Turning EEE on adds bits 2 and 3 (0x000C) and turning it off removes them; bit 1 is
        // there to be preserved. The types differ in direction: MAC type 12 leaves the PHY alone
        // when turning on but clears its bits when turning off.
        uint16_t PhyBefore, PhyAfter;
        uint32_t EeeBefore, EeeAfter;
    } cases[] = {
        {"Sarvo on", dravo_mac_Sarvo, true, 0x0002, 0x000E, 0x1, 0x1 | kLpi},
        {"Sarvo off", dravo_mac_Sarvo, false, 0x000E, 0x0002, 0x1 | kLpi, 0x1},
        {"MAC type 12 on touches no PHY register", dravo_mac_Ruvik, true, 0x0002, 0x0002, 0, kLpi},
        {"MAC type 12 off clears the PHY bits", dravo_mac_Ruvik, false, 0x000E, 0x0002, kLpi, 0},
        {"SarvoEM_x on touches no PHY register", dravo_mac_SarvoEM_x, true, 0x0002, 0x0002, 0, kLpi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        // Set after Open because the initialiser has already filled the slots for the copper
        // device. The same setup_eee routine then has to branch on the type.
        Hw().mac.type = c.MacType;
        emu::DravoMdio(Model()).Phy->Registers[7u << 16 | DRAVO_PHY_EEE_ADVERTISE] = c.PhyBefore;
        SetReg(DRAVO_EEE_SU, c.EeeBefore);
        EXPECT_EQ(dravo_setup_eee(&Hw(), c.Enable), DRAVO_SUCCESS);
        EXPECT_EQ(PhyEee(), c.PhyAfter);
        EXPECT_EQ(Reg(DRAVO_EEE_SU), c.EeeAfter);
        CloseDravo();
    }
}

// The embedded variants' internal PHY: link control 0x420C (port 1: 0x820C) on target 0.
TEST_F(DravoSarvoMacTest, Eee_InternalPhyAbilitiesByDeviceKind) {
    // On clears kSkip and sets kKx and kKr; off does the reverse. kOther stands for unrelated bits
    // that must survive. For example, turning off from 0x25000003 leaves 0x20008003.
    constexpr uint32_t kSkip = 1u << 15, kKx = 1u << 24, kKr = 1u << 26, kOther = 0x20000003;
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t MacType;
        uint8_t Lan;
        bool Enable;
        uint32_t Before, After;
        // Two transactions are the read and the write back. Zero shows that the register was not
        // reached at all, which an unchanged value alone could not tell from a rewrite of the same
        // bits.
        uint32_t Transactions;
    } cases[] = {
        {"x-KR2 on", KOP_DRAVO_DEVICE_X_KR2, dravo_mac_SarvoEM_x, 0, true, kOther | kSkip, kOther | kKx | kKr, 2},
        {"a-KR on, port 1", KOP_DRAVO_DEVICE_A_KR, dravo_mac_SarvoEM_a, 1, true, kOther, kOther | kKx | kKr, 2},
        {"a-KR-L off", KOP_DRAVO_DEVICE_A_KR_L, dravo_mac_SarvoEM_a, 0, false, kOther | kKx | kKr, kOther | kSkip, 2},
        {"x-KR off", KOP_DRAVO_DEVICE_X_KR, dravo_mac_SarvoEM_x, 0, false, kOther | kKr, kOther | kSkip, 2},
        {"x-KR on: not its kind", KOP_DRAVO_DEVICE_X_KR, dravo_mac_SarvoEM_x, 0, true, kOther, kOther, 0},
        {"x-KX4 off: nothing", KOP_DRAVO_DEVICE_X_KX4, dravo_mac_SarvoEM_x, 0, false, kOther | kKr, kOther | kKr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        AsEmbedded(c.Device, c.MacType, c.Lan);
        const uint32_t reg = c.Lan == 0 ? 0x420C : 0x820C;
        InternalPhy(reg) = c.Before;
        EXPECT_EQ(dravo_setup_eee(&Hw(), c.Enable), DRAVO_SUCCESS);
        EXPECT_EQ(InternalPhy(reg), c.After);
        EXPECT_EQ(Sideband().Transactions, c.Transactions);
        CloseDravo();
    }
}

TEST_F(DravoSarvoMacTest, Eee_SidebandFailureIsReturnedAndLeavesTheMacAlone) {
    for (const bool enable : {true, false}) {
        SCOPED_TRACE(enable);
        Open("sb_fault=error");
        AsEmbedded(KOP_DRAVO_DEVICE_A_KR, dravo_mac_SarvoEM_a, 0);
        // The MAC register starts in the opposite state to the one asked for, so a MAC write made
        // despite the PHY failure would show. The sideband step therefore has to succeed before
        // the low-power bits may change.
        SetReg(DRAVO_EEE_SU, enable ? 0 : DRAVO_EEE_TX_LPI_EN | DRAVO_EEE_RX_LPI_EN);
        EXPECT_EQ(dravo_setup_eee(&Hw(), enable), DRAVO_ERR_PHY);
        EXPECT_EQ(Reg(DRAVO_EEE_SU), enable ? 0 : DRAVO_EEE_TX_LPI_EN | DRAVO_EEE_RX_LPI_EN);
        CloseDravo();
    }
}

// ---- pruning and anti-spoofing ----

TEST_F(DravoSarvoMacTest, SourceAddressPruning_OneBitPerPool) {
    Open();
    // Pool 0 is bit 0 of the low word and pool 63 is bit 31 of the high word. Both start set to
    // show that enabling other pools keeps them, and they are the two cleared further down.
    SetReg(DRAVO_PFFLPL, 0x1);
    SetReg(DRAVO_PFFLPH, 0x80000000);
    dravo_set_source_address_pruning(&Hw(), true, 3);
    // Pool 40 belongs to the high word: 40 - 32 = 8, which is the 0x100 expected there.
    dravo_set_source_address_pruning(&Hw(), true, 40);
    EXPECT_EQ(Reg(DRAVO_PFFLPL), 0x9u);
    EXPECT_EQ(Reg(DRAVO_PFFLPH), 0x80000100u);
    dravo_set_source_address_pruning(&Hw(), false, 63);
    dravo_set_source_address_pruning(&Hw(), false, 0);
    EXPECT_EQ(Reg(DRAVO_PFFLPL), 0x8u);
    EXPECT_EQ(Reg(DRAVO_PFFLPH), 0x100u);
    dravo_set_source_address_pruning(&Hw(), true, 64);  // no such pool
    dravo_set_source_address_pruning(&Hw(), false, 64);
    EXPECT_EQ(Reg(DRAVO_PFFLPL), 0x8u);
    EXPECT_EQ(Reg(DRAVO_PFFLPH), 0x100u);
}

TEST_F(DravoSarvoMacTest, EthertypeAntiSpoofing_BitSixteenPlusTheVfOfItsWord) {
    Open();
    SetReg(kAntiSpoof + 4, 0x00000101);  // the MAC and VLAN bits of VF 8 stay
    // VF 10 is in word 10 / 8 = 1 at bit 16 + 10 % 8 = 18, or 0x00040000. VF 63 is in word 7, at
    // offset 28, at bit 16 + 7 = 23, or 0x00800000.
    dravo_set_ethertype_anti_spoofing(&Hw(), true, 10);
    dravo_set_ethertype_anti_spoofing(&Hw(), true, 63);
    EXPECT_EQ(Reg(kAntiSpoof + 4), 0x00040101u);
    EXPECT_EQ(Reg(kAntiSpoof + 28), 0x00800000u);
    dravo_set_ethertype_anti_spoofing(&Hw(), false, 10);
    EXPECT_EQ(Reg(kAntiSpoof + 4), 0x00000101u);
}

// VF 64 would name the register after the table (VM-to-VM loopback control): nothing is written.
TEST_F(DravoSarvoMacTest, EthertypeAntiSpoofing_VfOutsideTheTableChangesNothing) {
    Open();
    SetReg(kVmLoopback, 0);
    // 64 and 71 are the lowest and highest numbers that would fall in a ninth word, as 64 / 8 and
    // 71 / 8 are both 8. The -1 covers a negative number.
    for (const int32_t vf : {64, 71, -1}) dravo_set_ethertype_anti_spoofing(&Hw(), true, vf);
    EXPECT_EQ(Reg(kVmLoopback), 0u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Reg(kAntiSpoof + 4 * i), 0u) << i;
}

// ---- malicious driver detection ----

TEST_F(DravoSarvoMacTest, Mdd_EnableAndDisableBothSides) {
    Open();
    SetReg(DRAVO_DMATXCTL, 0x1);
    SetReg(DRAVO_RDRXCTL, 0x2);
    // Transmit gains bits 5 and 6 (0x60) and receive gains bits 28 and 29 (0x30000000). The seeded
    // 0x1 and 0x2 are unrelated bits that both calls have to keep.
    dravo_enable_mdd(&Hw());
    EXPECT_EQ(Reg(DRAVO_DMATXCTL), 0x61u);
    EXPECT_EQ(Reg(DRAVO_RDRXCTL), 0x30000002u);
    dravo_disable_mdd(&Hw());
    EXPECT_EQ(Reg(DRAVO_DMATXCTL), 0x1u);
    EXPECT_EQ(Reg(DRAVO_RDRXCTL), 0x2u);
}

// A flag's queue is word x 32 + bit, and its VF is the queue divided by the queues per VF. In mode
// 10, transmit word 1 bit 4 is queue 36, VF 9, and receive word 3 bit 31 is queue 127, VF 31,
// giving 0x80000200. In mode 11, word 3 bit 2 is queue 98, VF 49, which is bit 17 of the second
// result word. Transmit and receive flags end up in the same bitmap.
TEST_F(DravoSarvoMacTest, MddEvent_FlaggedQueuesToVfsByMode) {
    const struct {
        const char* Name;
        uint32_t Mode;
        uint32_t TxWord, TxFlags, RxWord, RxFlags;
        uint32_t Vfs[2];
    } cases[] = {
        {"mode 12: queues 0-7 are VF 0, queue 8 VF 1", 12, 0, 0x00000180, 0, 0x1, {0x3, 0}},
        {"mode 10: four queues each", 10, 1, 0x00000010, 3, 0x80000000, {0x80000200, 0}},
        {"mode 11: two queues each", 11, 3, 0x00000004, 0, 0, {0, 0x20000}},
        {"another mode: two queues each", 0, 0, 0x0000000C, 2, 0x1, {0x2, 0x1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        // The extra 0x30 lies above the mode's four bits, so the routine must mask the register
        // before comparing it.
        SetReg(DRAVO_MRQC, 0x30 | c.Mode);
        SetReg(DRAVO_WQBR_TX(c.TxWord), c.TxFlags);
        SetReg(DRAVO_WQBR_RX(c.RxWord), c.RxFlags);
        uint32_t vfs[2] = {};
        dravo_mdd_event(&Hw(), vfs);
        EXPECT_EQ(vfs[0], c.Vfs[0]);
        EXPECT_EQ(vfs[1], c.Vfs[1]);
        CloseDravo();
    }
}

// Writing 1 clears a queue's flag: only the VF's own queues are cleared.
TEST_F(DravoSarvoMacTest, MddRestore_ClearsTheVfsQueueFlags) {
    const struct {
        const char* Name;
        // Word and Remaining follow from the VF's first queue. VF 9 in mode 10 starts at 9 x 4 =
        // 36, which is word 1, bits 4-7, leaving 0xFFFFFF0F. VF 63 in mode 11 starts at 126, which
        // is word 3, bits 30-31.
        uint32_t Mode, Vf, Word, Remaining;
    } cases[] = {
        {"mode 12, VF 1: queues 8-15", 12, 1, 0, 0xFFFF00FF},
        {"mode 12, VF 5: queues 40-47", 12, 5, 1, 0xFFFF00FF},
        {"mode 10, VF 9: queues 36-39", 10, 9, 1, 0xFFFFFF0F},
        {"mode 11, VF 63: queues 126-127", 11, 63, 3, 0x3FFFFFFF},
        {"another mode, VF 0: queues 0-1", 0, 0, 0, 0xFFFFFFFC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        SetReg(DRAVO_MRQC, c.Mode);
        // With all flags pending, writing back a value that was read would clear other VFs' flags
        // as well, because each 1 written clears its flag. The routine has to write just the VF's
        // own bits.
        for (uint32_t i = 0; i < DRAVO_MDD_QUEUE_WORDS; ++i) {
            SetReg(DRAVO_WQBR_TX(i), 0xFFFFFFFF);
            SetReg(DRAVO_WQBR_RX(i), 0xFFFFFFFF);
        }
        dravo_restore_mdd_vf(&Hw(), c.Vf);
        for (uint32_t i = 0; i < DRAVO_MDD_QUEUE_WORDS; ++i) {
            EXPECT_EQ(Reg(DRAVO_WQBR_TX(i)), i == c.Word ? c.Remaining : 0xFFFFFFFF) << i;
            EXPECT_EQ(Reg(DRAVO_WQBR_RX(i)), i == c.Word ? c.Remaining : 0xFFFFFFFF) << i;
        }
        CloseDravo();
    }
}

// VF 16 in mode 12 would start at queue 128: past the flags, so nothing is written.
TEST_F(DravoSarvoMacTest, MddRestore_VfBeyondTheQueuesWritesNothing) {
    Open();
    SetReg(DRAVO_MRQC, 12);
    // The mixed bit pattern would change whether a stray write of ones replaced the value or
    // cleared bits in it.
    SetReg(0x08140, 0x5A5A5A5A);  // the register after the transmit flags
    SetReg(0x02FC0, 0x5A5A5A5A);
    dravo_restore_mdd_vf(&Hw(), 16);
    EXPECT_EQ(Reg(0x08140), 0x5A5A5A5Au);
    EXPECT_EQ(Reg(0x02FC0), 0x5A5A5A5Au);
}

// ---- receive disable ----

TEST_F(DravoSarvoMacTest, DisableRx_ThroughTheFirmwareKeepingTheLoopbackToRestore) {
    for (const bool loopback : {true, false}) {
        SCOPED_TRACE(loopback);
        Open();
        Hw().bus.lan_id = 1;
        // Starts as the opposite of the expected result, so the call has to store the flag in both
        // rounds; a stale true must not survive when the loopback was already off.
        Hw().mac.restore_vm_loopback = !loopback;
        SetReg(DRAVO_RXCTRL, 0x3);
        // Bit 0 is the loopback enable, and 0x4 is another bit that must stay when the enable is
        // cleared.
        SetReg(kVmLoopback, loopback ? 0x5 : 0x4);
        dravo_disable_rx(&Hw());
        EXPECT_EQ(Commands(DRAVO_HI_CMD_DISABLE_RXEN), 1u);
        // The port sent with the command matches bus.lan_id, set to 1 above.
        EXPECT_EQ(Adapter().Sync.RxDisablePort, 1);
        EXPECT_EQ(Reg(DRAVO_RXCTRL), 0x2u);  // cleared by the firmware
        EXPECT_EQ(Reg(kVmLoopback), 0x4u);
        EXPECT_EQ(Hw().mac.restore_vm_loopback, loopback);
        CloseDravo();
    }
}

TEST_F(DravoSarvoMacTest, DisableRx_ReceiveAlreadyOffSendsNothing) {
    Open();
    SetReg(DRAVO_RXCTRL, 0x2);
    // The loopback is on, and has to stay on: with receive already off the call neither sends the
    // command nor touches this register.
    SetReg(kVmLoopback, 0x1);
    dravo_disable_rx(&Hw());
    EXPECT_EQ(Commands(DRAVO_HI_CMD_DISABLE_RXEN), 0u);
    EXPECT_EQ(Reg(kVmLoopback), 0x1u);
}

// A command that is not answered, a disabled host interface or a firmware that refuses it: receive
// is disabled directly.
TEST_F(DravoSarvoMacTest, DisableRx_FailedCommandFallsBackToTheRegister) {
    for (const char* keys : {"fault_0xDE=noanswer", "hif_enabled=0", "fault_0xDE=2"}) {
        SCOPED_TRACE(keys);
        Open(keys);
        SetReg(DRAVO_RXCTRL, 0x3);
        dravo_disable_rx(&Hw());
        // Bit 0, the receive enable, is cleared and bit 1 is kept, the same end state as when the
        // firmware does the work.
        EXPECT_EQ(Reg(DRAVO_RXCTRL), 0x2u);
        CloseDravo();
    }
}

// ---- driver version ----

TEST_F(DravoSarvoMacTest, DriverVersion_SendsTheNumbersAndTheText) {
    Open();
    // The version command takes its port from bus.func, unlike the receive disable above, which
    // uses bus.lan_id.
    Hw().bus.func = 1;
    const std::string text = "4.5.6-tarn";
    EXPECT_EQ(dravo_set_fw_drv_ver(&Hw(), 4, 5, 6, 7, static_cast<uint16_t>(text.size()), text.c_str()),
              DRAVO_SUCCESS);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_DRIVER_INFO), 1u);
    const uint8_t* version = Adapter().Sync.DriverVersion;
    // The numbers went in as 4, 5, 6, 7 and are stored in reverse order after the port byte.
    // Comparing them as strings checks all five bytes at once.
    EXPECT_EQ(std::string(version, version + 5), std::string({1, 7, 6, 5, 4}));  // port, sub, build, minor, major
    EXPECT_EQ(Adapter().Sync.DriverText, text);
}

TEST_F(DravoSarvoMacTest, DriverVersion_TextLengthBounds) {
    // Longer than the 39 characters accepted, so the cases of 1 and 39 pass a prefix with no
    // terminator behind it: the length argument decides what is sent.
    const std::string text(40, 'v');
    const struct {
        uint16_t Length;
        const char* Text;
        int32_t Expected;
        // Zero for the refused arguments: they are rejected before anything goes to the firmware.
        uint32_t Commands;
    } cases[] = {
        {0, text.c_str(), DRAVO_ERR_INVALID_ARGUMENT, 0},
        {40, text.c_str(), DRAVO_ERR_INVALID_ARGUMENT, 0},
        {5, nullptr, DRAVO_ERR_INVALID_ARGUMENT, 0},
        {1, text.c_str(), DRAVO_SUCCESS, 1},
        {39, text.c_str(), DRAVO_SUCCESS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        Open();
        EXPECT_EQ(dravo_set_fw_drv_ver(&Hw(), 1, 2, 3, 4, c.Length, c.Text), c.Expected);
        EXPECT_EQ(Commands(DRAVO_HI_CMD_DRIVER_INFO), c.Commands);
        if (c.Expected == DRAVO_SUCCESS) {
            EXPECT_EQ(Adapter().Sync.DriverText, text.substr(0, c.Length));
        }
        CloseDravo();
    }
}

// An unanswered send is repeated up to three times, four sends in all. With the first three
// unanswered the fourth succeeds; with none answered the call gives up after the fourth. A reply
// that carries a failure status counts as an answer, so it is reported after one send and not
// retried.
TEST_F(DravoSarvoMacTest, DriverVersion_RetriesFailedSendsAndChecksTheReplyStatus) {
    const struct {
        const char* Keys;
        int32_t Expected;
        uint32_t Commands;
    } cases[] = {
        {"fault_0xDD=noanswer:3", DRAVO_SUCCESS, 4},
        {"fault_0xDD=noanswer", DRAVO_ERR_HOST_INTERFACE_COMMAND, 4},
        {"fault_0xDD=2", DRAVO_ERR_HOST_INTERFACE_COMMAND, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys);
        EXPECT_EQ(dravo_set_fw_drv_ver(&Hw(), 1, 2, 3, 4, 3, "1.2"), c.Expected);
        EXPECT_EQ(Commands(DRAVO_HI_CMD_DRIVER_INFO), c.Commands);
        CloseDravo();
    }
}

}  // namespace dravo_sarvomac_test
