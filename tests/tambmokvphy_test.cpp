// The chipset-LAN group's PHY workarounds, link check and power management on an emulated
// chipset-LAN function: the shared code runs against the model's rulo-family PHY (pages, EMI
// registers, the line's link) and its interconnect registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mokv_phy.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/tamb_i_ctl.h"
#include "devices/emuphy_gorm.h"
#include "emupci.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambmokvphy_test {

namespace {

constexpr uint32_t PhyReg(uint32_t page, uint32_t reg) { return (page << 5) | (reg & 0x1F) | ((reg & ~0x1Fu) << 16); }

// Device IDs of the chipset-LAN rows by MAC type.
constexpr uint16_t kType19 = 0x0A13, kType22 = 0x0A16, kType23 = 0x0A17, kType24 = 0x0A18, kType25 = 0x0A19,
                   kType26 = 0x0A1A, kType27 = 0x0A1B;

constexpr uint32_t kCtrl = 0x0, kStatus = 0x8, kFextnvm = 0x28, kTipg = 0x410, kExtcnf = 0xF00, kExtcnfSize = 0xF08,
                   kPhyCtrl = 0xF10, kPba = 0x1000, kLtr = 0xF8, kObffCtrl = 0xF0, kObffThreshold = 0xF4,
                   kDmaClock = 0x5F04, kRctl = 0x100, kRxDaCrc = 0x5F50, kStrap = 0xC, kLedCtl = 0xE00;

// CTRL bits that fix the speed and duplex STATUS shows.
constexpr uint32_t kForceSpeed = 0x800, kForceDuplex = 0x1000, kFullDuplex = 0x1;
// The speed is in CTRL bits 8-9; ForceLink clears both before it sets one of these.
constexpr uint32_t kSpeed10 = 0x000, kSpeed100 = 0x100, kSpeed1000 = 0x200;

// A small NVM behind the nvm read slot: the extended configuration lives in it.
std::vector<uint16_t> gNvm;

// Takes the place of the driver's own read. The end is checked word by word, so the words before
// the failing one have already been stored when the error is returned. The sum is computed as int
// and cannot wrap at 16 bits.
mell_result NvmRead(mell_hw*, uint16_t offset, uint16_t words, uint16_t* data) {
    for (uint16_t i = 0; i < words; ++i) {
        if (offset + i >= gNvm.size()) return MELL_ERR_NVM;
        data[i] = gNvm[offset + i];
    }
    return MELL_SUCCESS;
}

uint32_t gHwResets = 0;
// Reports success without touching the PHY, so a fault planted in a PHY register survives the
// reset and the caller goes on retrying.
mell_result CountedHwReset(mell_hw*) {
    ++gHwResets;
    return MELL_SUCCESS;
}

// The usual reflected CRC-32, bit by bit: it starts from all ones, takes the low bit first and
// inverts the result. An empty input gives 0. It is computed here so that the driver's register
// value is checked against an independent result.
uint32_t Crc32(const uint8_t* bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320 : 0);
    }
    return ~crc;
}

}  // namespace

// Puts the shared PHY code on an emulated PHY without running the group's own installer, so a test
// can combine any MAC type with any PHY type. Results are read back from three places: the MAC
// registers, the paged PHY registers with their EMI space, and the interconnect registers.
class TambMokvPhyTest : public TambAdapterTest {
protected:
    // Opens a chipset-LAN function on a looped-back wire and installs the group's PHY slots.
    // `speeds`: the port's speed-and-duplex bits (0x1 10 half, 0x8 100 full, 0x20 1000 full); the
    // looped-back line comes up at the best of them.
    void Open(uint16_t device, uint32_t phy_type, bool wire = true, uint32_t speeds = 0x3F, const std::string& more = "") {
        // The default gives "wire=loopback port_speeds=63 "; the trailing space separates it from
        // the extra keys. Without the wire there is no far end and no link.
        const std::string keys = (wire ? "wire=loopback port_speeds=" + std::to_string(speeds) + " " : "") + more;
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        mell_hw& hw = Hw();
        // Sets what the shared code believes the PHY to be, and with it the workarounds it picks;
        // the emulated PHY is not changed by this.
        hw.phy.type = phy_type;
        // Acquire sets the software flag, bit 5 of EXTCNF_CTRL, and release clears it. Many tests
        // check that bit at the end, since a path that leaves it set would block the next user of
        // the PHY.
        hw.phy.ops.acquire = mell_acquire_swflag_mokvlan_pyx;
        hw.phy.ops.release = mell_release_swflag_mokvlan_pyx;
        hw.phy.ops.read_reg = mell_read_phy_reg_rulo;
        hw.phy.ops.write_reg = mell_write_phy_reg_rulo;
        // The locked variants are for code that already holds the flag; the plain ones take and
        // release it themselves.
        hw.phy.ops.read_reg_locked = mell_read_phy_reg_rulo_locked;
        hw.phy.ops.write_reg_locked = mell_write_phy_reg_rulo_locked;
        hw.phy.ops.read_reg_page = mell_read_phy_reg_page_rulo;
        hw.phy.ops.write_reg_page = mell_write_phy_reg_page_rulo;
        hw.phy.ops.set_page = mell_set_page_rux;
        hw.mac.ops.get_link_up_info = mell_get_speed_and_duplex_copper_generic;
        // The latency calculation takes two frames of this size off the receive buffer, 3036
        // bytes.
        hw.mac.max_frame_size = 1518;
        hw.mac.rar_entry_count = 7;
        // These are globals and outlive both a test and one round of a case loop, so each Open
        // clears them.
        gNvm.clear();
        gHwResets = 0;
        KopDelayMilliseconds(1000);  // the line comes up
    }
    // The cast to a reference throws if the model carries another PHY, so a wrong set-up cannot go
    // unnoticed.
    emu::EmuGormPhy& Gorm() { return dynamic_cast<emu::EmuGormPhy&>(*Model().Phy->Phy); }
    emu::EmuPagedPhy& Phy() { return *Model().Phy->Phy; }
    uint16_t Zelt(uint8_t reg) { return Model().Phy->Interconnect[reg]; }
    // Goes through the device's register access, as the driver does, whereas Model().Poke places a
    // value in the model.
    uint32_t Reg(uint32_t offset) { return Model().ReadDword(offset); }
    void SetReg(uint32_t offset, uint32_t value) { Model().WriteDword(offset, value); }
    uint16_t Emi(uint16_t address) { return Gorm().Emi[address]; }
    void ForceLink(uint32_t speed, bool full) {
        // 0x1301 covers both duplex bits and the two speed bits, so nothing of an earlier setting
        // is left. For 1000 Mb/s full duplex the bits set are 0x800 + 0x1000 + 0x200 + 0x1 =
        // 0x1A01.
        SetReg(kCtrl, (Reg(kCtrl) & ~0x1301u) | kForceSpeed | kForceDuplex | speed | (full ? kFullDuplex : 0));
    }
    void StartLog() { Log.Start(Host->host(), MELL_DEBUG_MESSAGE); }
    bool Logged(const std::string& text) {
        // The lines are fetched once, at the first question. Whatever is logged after that is not
        // seen until LogLines is reset.
        if (!LogLines) LogLines = Log.Lines(Host->host());
        return std::any_of(LogLines->begin(), LogLines->end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    DebugLogCapture Log;
    // Empty until the first call of Logged(). A test that looks at the log in several rounds has
    // to reset it between them.
    std::optional<std::vector<std::string>> LogLines;
};

// ---- link check: gap, EMI and PHY settings by speed and duplex ----

TEST_F(TambMokvPhyTest, LinkCheck_GapAndEmiBySpeedAndDuplex) {
    struct Case {
        const char* Name;
        uint16_t Device;
        uint32_t Speeds;
        uint32_t Gap;
        uint16_t EmiAddress, EmiValue;
        uint16_t PllGate;  // page 772 register 28 bits 0-10 (0: not written)
        uint16_t PtrGap;   // page 776 register 20 (0: not written)
        uint32_t Fext4;    // feature register 4 bits 0-2
    };
    // The gap is 0xFF at 10 Mb/s half duplex and 0x08 otherwise, except for type 25 at 100 Mb/s,
    // which gets 0x0C. The EMI value is 0 in the 10 Mb/s half duplex rows and 1 in the others, and
    // its address changes between types 23 and 24.
    const Case cases[] = {
        // Type 23 at 10 Mb/s: the K1 beacon workaround (no 100 or 1000 bit in register 26).
        {"type 23, 10 half", kType23, 0x1, 0xFF, 0x3412, 0, 0, 0, 3},
        {"type 23, 1000 full", kType23, 0x20, 0x08, 0x3412, 1, 0, 0, 0},
        {"type 24, 100 full", kType24, 0x8, 0x08, 0xB20C, 1, 1000, 0, 7},
        {"type 25, 100 full", kType25, 0x8, 0x0C, 0xB20C, 1, 1000, 0xC023, 7},
        {"type 26, 10 half", kType26, 0x1, 0xFF, 0xB20C, 0, 1000, 0xC023, 7},
        {"type 27, 1000 full", kType27, 0x20, 0x08, 0xB20C, 1, 250, 0x18 << 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, mell_phy_merro_d, true, c.Speeds));
        // A value the driver does not use, so an EMI write that is left out cannot pass for the
        // expected 0.
        Gorm().Emi[c.EmiAddress] = 0x5555;
        // The gap in the low bits is replaced while the upper fields, 0x00602000, have to survive.
        SetReg(kTipg, 0x00602008);
        Hw().mac.link_check_pending = true;
        // With autonegotiation off the link check ends in MELL_ERR_CONFIG, but only after the
        // workarounds have run. The error is therefore the expected result, and the settings below
        // are in place all the same.
        Hw().mac.autoneg = false;
        EXPECT_EQ(mell_check_for_copper_link_mokvlan(&Hw()), MELL_ERR_CONFIG);  // autonegotiation off
        EXPECT_FALSE(Hw().mac.link_check_pending);
        EXPECT_EQ(Reg(kTipg), 0x00602000u | c.Gap);
        EXPECT_EQ(Emi(c.EmiAddress), c.EmiValue);
        EXPECT_EQ(Phy().Get(772, 28) & 0x7FF, c.PllGate);
        EXPECT_EQ(Phy().Get(776, 20), c.PtrGap);
        // Among these cases only type 27 at 1000 Mb/s has the value 250, so it serves to pick the
        // one row in which bit 9 must be set.
        EXPECT_EQ((Phy().Get(770, 17) & 0x200) != 0, c.PllGate == 250);
        EXPECT_EQ(Reg(0x24) & 0x7, c.Fext4);
        CloseTamb();
    }
}

TEST_F(TambMokvPhyTest, LinkCheck_NothingPendingOrNoLink) {
    ASSERT_NO_FATAL_FAILURE(Open(kType25, mell_phy_merro_d, false));  // no far end: no link
    SetReg(kTipg, 0x00602008);
    Hw().mac.link_check_pending = false;
    // With nothing pending the call returns success at once.
    EXPECT_EQ(mell_check_for_copper_link_mokvlan(&Hw()), MELL_SUCCESS);
    Hw().mac.link_check_pending = true;
    // A leftover from an earlier partner, to see that a check without link forgets it.
    Hw().device_specific.mokvlan.eee_partner_ability = 6;
    EXPECT_EQ(mell_check_for_copper_link_mokvlan(&Hw()), MELL_SUCCESS);
    // Still pending, so that the next call looks at the link again.
    EXPECT_TRUE(Hw().mac.link_check_pending);
    EXPECT_EQ(Hw().device_specific.mokvlan.eee_partner_ability, 0);
    EXPECT_EQ(Reg(kTipg), 0x00602008u);
    EXPECT_EQ(Reg(kLtr), 0x40000000u);  // latency reported with link down
}

// ---- K1 ----

TEST_F(TambMokvPhyTest, K1_FollowsTheNvmAndTheLinkSpeed) {
    struct Case {
        const char* Name;
        uint32_t PhyType;
        bool Nvm;
        bool Link;
        uint32_t Speeds;
        bool K1;
        uint16_t Diag;  // page 770 register 19
    };
    // K1 ends up on only if the NVM allows it and the link is not at 1000 Mb/s. In the last row
    // the wire is at 1000 Mb/s but the caller says the link is down; the speed then does not count
    // and the NVM alone decides.
    const Case cases[] = {
        {"rulo 100, allowed", mell_phy_rulo, true, true, 0x8, true, 0x0100},
        {"rulo 1000", mell_phy_rulo, true, true, 0x20, false, 0x0100},
        {"merro 1000", mell_phy_merro, true, true, 0x20, false, 0x0100},
        {"merro 100", mell_phy_merro, true, true, 0x8, true, 0x0100},
        {"not allowed", mell_phy_rulo, false, true, 0x8, false, 0x0100},
        {"link down", mell_phy_rulo, true, false, 0x20, true, 0x4100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kType22, c.PhyType, true, c.Speeds));
        // Starts from the opposite of the expected state, so a call that changes nothing fails the
        // case. Bit 1 set means K1 is on.
        Model().Phy->Interconnect[7] = c.K1 ? 0x0 : 0x2;
        Hw().device_specific.mokvlan.k1_from_nvm = c.Nvm;
        EXPECT_EQ(mell_k1_gig_workaround_rulo(&Hw(), c.Link), MELL_SUCCESS);
        EXPECT_EQ((Zelt(7) & 0x2) != 0, c.K1);
        EXPECT_EQ(Phy().Get(770, 19), c.Diag);
        EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);  // the PHY flag given back
        CloseTamb();
    }
}

TEST_F(TambMokvPhyTest, K1_OtherTypesAreLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    Model().Phy->Interconnect[7] = 0x2;
    EXPECT_EQ(mell_k1_gig_workaround_rulo(&Hw(), true), MELL_SUCCESS);
    EXPECT_EQ(Zelt(7), 0x2);
    // Register 7 could also keep its value by being rewritten; the zero command count shows that
    // the PHY was not touched at all.
    EXPECT_EQ(Model().Phy->MdicCommands, 0u);
}

// ---- EEE ----

TEST_F(TambMokvPhyTest, Eee_LpiByAbilityAndAdvertisement) {
    struct Case {
        const char* Name;
        uint32_t PhyType;
        uint16_t Partner, Advertised, Reg5;
        uint16_t Lpi;      // page 772 register 20 bits 13-14
        uint16_t Ability;  // eee_partner_ability after
    };
    // Bit 1 stands for 100 Mb/s and bit 2 for 1000 Mb/s. A speed is enabled when both sides have
    // it: 0x6 and 0x6 give 0x6000, 0x4 and 0x6 give 0x4000, 0x2 and 0x4 share nothing and give 0.
    // In the second row the partner lacks 0x100 in register 5, so its 100 Mb/s ability is dropped
    // and 0x6 becomes 0x4.
    const Case cases[] = {
        {"merro_c both speeds", mell_phy_merro_c, 0x6, 0x6, 0x100, 0x6000, 0x6},
        {"merro_c 100 without partner pause bit", mell_phy_merro_c, 0x6, 0x6, 0x000, 0x4000, 0x4},
        {"merro_b 1000 only", mell_phy_merro_b, 0x4, 0x6, 0x100, 0x4000, 0x4},
        {"merro_b nothing shared", mell_phy_merro_b, 0x2, 0x4, 0x100, 0x0000, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kType24, c.PhyType));
        // merro_b keeps the partner's abilities and its own advertisement at other EMI addresses
        // than merro_c.
        const bool b = c.PhyType == mell_phy_merro_b;
        Gorm().Emi[b ? 0x040F : 0x8002] = c.Partner;
        Gorm().Emi[b ? 0x040E : 0x8001] = c.Advertised;
        // All three low bits are set, so that the clearing of bit 2, done for merro_b alone, can
        // be seen: 0x7 becomes 0x3.
        Gorm().Emi[0x4412] = 0x7;
        // Register 5 shows the partner: on the looped-back wire the port's own advertisement, with
        // 100 Mb/s full duplex (0x100) or without.
        Phy().Set(0, 4, c.Reg5 != 0 ? 0x01E1 : 0x00E1);
        // WriteAt acts like a write by the driver and starts the negotiation, which Set on
        // register 4 does not do.
        Gorm().WriteAt(2, 0, 0x1340);  // restart autonegotiation
        KopDelayMilliseconds(1000);
        // Checks the precondition: if the line did not come up with the intended partner bits, the
        // results below would say nothing about EEE.
        ASSERT_EQ(Gorm().ReadAt(2, 5) & 0x100, c.Reg5);
        // Both enable bits start set, so they have to be worked out afresh and not just added to.
        // Bit 0 does not belong to them and must stay.
        Phy().Set(772, 20, 0x6001);
        EXPECT_EQ(mell_set_eee_gormlan(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Phy().Get(772, 20), 0x0001 | c.Lpi);
        EXPECT_EQ(Hw().device_specific.mokvlan.eee_partner_ability, c.Ability);
        EXPECT_EQ(Emi(0x4412), b ? 0x3 : 0x7);
        CloseTamb();
    }
}

TEST_F(TambMokvPhyTest, Eee_OtherPhysAreLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_d));
    EXPECT_EQ(mell_set_eee_gormlan(&Hw()), MELL_SUCCESS);
    // merro_d is not one of the two PHY types handled, so success comes back without a single PHY
    // access.
    EXPECT_EQ(Model().Phy->MdicCommands, 0u);
}

// ---- latency tolerance and OBFF ----

TEST_F(TambMokvPhyTest, Ltr_LatencyAndHighWaterMark) {
    struct Case {
        const char* Name;
        uint32_t Pba;
        uint32_t Speed;
        uint16_t MaxSnoop;
        mell_result Result;
        uint32_t Ltr;
        uint32_t Hwm;
        // Left at zero in most rows, which makes the snoop limit the larger one there.
        uint16_t MaxNoSnoop = 0;
    };
    // 63 KB at 1000 Mb/s: (64512 - 3036) x 8 = 491,808 ns; two divisions by 32 round up to 481 at
    // scale 2 (492,544 ns); the mark is 63 - 491,808 x 10^6 / 8 x 10^9 = 63 - 61 = 2.
    const Case cases[] = {
        {"platform allows more", 63, kSpeed1000, 0x13FF, MELL_SUCCESS, 0xC9E189E1u, 2},
        // The platform's 300 x 1024 ns: the mark is 63 - 38 = 25.
        {"capped by the platform", 63, kSpeed1000, 0x092C, MELL_SUCCESS, 0xC92C892Cu, 25},
        {"below two frames", 2, kSpeed1000, 0x13FF, MELL_SUCCESS, 0xC0008000u, 0},
        // The larger of the two platform limits counts, here the no-snoop one.
        {"no-snoop limit the larger", 63, kSpeed1000, 0x092C, MELL_SUCCESS, 0xC9E189E1u, 2, 0x13FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c));
        // Fixes the speed that the calculation reads from the MAC, whatever the looped-back line
        // negotiated.
        ForceLink(c.Speed, true);
        SetReg(kPba, c.Pba);
        emu::EmuPciBus::Poke(Model().Pci(), 0xA8, 2, c.MaxSnoop);  // the platform's largest latencies
        emu::EmuPciBus::Poke(Model().Pci(), 0xAA, 2, c.MaxNoSnoop);
        // The low five bits start at zero and take the mark; the ones above them have to be kept.
        SetReg(kObffThreshold, 0xFFFFFFE0);
        EXPECT_EQ(mell_platform_pm_gorm_wob(&Hw(), true), c.Result);
        // In the first row each half is 0x8000 plus 0x09E1, that is scale 2 and value 0x1E1 = 481,
        // and bit 30 comes on top: 0xC9E189E1. With 2 KB the buffer is smaller than two frames,
        // 2048 against 3036 bytes, so the latency is 0 and only the flag bits remain.
        EXPECT_EQ(Reg(kLtr), c.Ltr);
        EXPECT_EQ(Reg(kObffThreshold), 0xFFFFFFE0u | c.Hwm);
        EXPECT_EQ(Reg(kObffCtrl) & 0x1001, 0x1001u);
        CloseTamb();
    }
}

TEST_F(TambMokvPhyTest, Ltr_Refusals) {
    struct Case {
        const char* Name;
        uint32_t MaxFrame;
        bool NoSpeed;
        uint32_t Pba;
        const char* Log;
    };
    // In the last row 65,535 KB less two frames takes 53,683,843,200 ns at 10 Mb/s. Dividing by 32
    // until the value fits in ten bits takes six steps, ending at 50, and scale 6 is more than the
    // register allows.
    const Case cases[] = {
        {"no frame size", 0, false, 63, "max_frame_size not set."},
        {"no speed", 1518, true, 63, "Speed not set."},
        {"scale 6", 1518, false, 0xFFFF, "Invalid LTR latency scale 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c));
        ForceLink(kSpeed10, true);
        Model().Poke(kPba, c.Pba);
        Hw().mac.max_frame_size = c.MaxFrame;
        // Without this slot the calculation gets no speed and has to stop instead of dividing by
        // zero.
        if (c.NoSpeed) Hw().mac.ops.get_link_up_info = nullptr;
        // A marker that must still be there afterwards: a refused calculation does not write the
        // latency register.
        SetReg(kLtr, 0x1234);
        StartLog();
        EXPECT_EQ(mell_platform_pm_gorm_wob(&Hw(), true), MELL_ERR_CONFIG);
        EXPECT_TRUE(Logged(c.Log));
        EXPECT_EQ(Reg(kLtr), 0x1234u);
        // Without this the next case would search the lines cached from the case before.
        LogLines.reset();
        CloseTamb();
    }
}

TEST(TambMokvPhyLtrTest, DecodesValueAndScale) {
    EXPECT_EQ(mell_ltr_to_ns(0x0000), 0u);
    EXPECT_EQ(mell_ltr_to_ns(0x03FF), 1023u);
    // Bits 0-9 are the value and bits 10-12 the scale, each scale step being a factor of 32.
    // 0x0801 is value 1 at scale 2, so 1 x 32 x 32 = 1024 ns.
    EXPECT_EQ(mell_ltr_to_ns(0x0801), 1024u);
    // Scale 7 shifts by 35 bits, so the result needs 64 bits.
    EXPECT_EQ(mell_ltr_to_ns(0x1FFF), 1023ull << 35);
}

TEST_F(TambMokvPhyTest, ObffTimer_KeepsTheLowHalf) {
    ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c));
    SetReg(kObffCtrl, 0xABCD1001);
    EXPECT_EQ(mell_set_obff_timer_gorm_wob(&Hw(), 0x1003E8), MELL_SUCCESS);  // 1000 in the low 20 bits
    // The old timer 0xABCD in the upper half is replaced by 0x0100, and 0x1001 below it is kept.
    EXPECT_EQ(Reg(kObffCtrl), 0x01001001u);
}

// ---- jumbo frames ----

TEST_F(TambMokvPhyTest, Jumbo_OnAndOff) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    // The receive path is switched off through this register while the others are changed. The
    // value has to come back exactly, after both the on and the off sequence.
    Phy().Set(769, 20, 0x0123);
    Phy().Set(769, 16, 0x0400);
    // 0x8003 has bits on both sides of the field that starts at bit 2, so a write that is too wide
    // shows.
    Phy().Set(776, 20, 0x8003);
    Model().Phy->Interconnect[16] = 0x0301;
    SetReg(kDmaClock, 0x4000);
    const uint32_t low = Reg(0x5400), high = Reg(0x5404);
    // Bit 31 marks the receive address as in use. The checksum expected below is worked out for
    // that address, so it has to be valid.
    ASSERT_NE(high & 0x80000000, 0u);
    EXPECT_EQ(mell_xuv_jumbo_workaround_mokvlan(&Hw(), true), MELL_SUCCESS);
    // The low register holds the first four address bytes, lowest byte first, and the high
    // register the last two.
    const uint8_t address[6] = {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8),
                                static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24),
                                static_cast<uint8_t>(high),      static_cast<uint8_t>(high >> 8)};
    EXPECT_EQ(Reg(kRxDaCrc), Crc32(address, 6));
    // Bits 15-17 are set and bit 14, which was planted above, is cleared: 7 << 15 = 0x38000.
    EXPECT_EQ(Reg(kDmaClock), 0x38000u);
    EXPECT_NE(Reg(kRctl) & 0x04000000, 0u);
    EXPECT_EQ(Zelt(1) & 0x1, 0x1);
    // Only bits 8-11 change, from 3 to 0xB. Switching off leaves the same value, so this register
    // does not tell the two states apart.
    EXPECT_EQ(Zelt(16), 0x0B01);
    EXPECT_EQ(Phy().Get(769, 23) & 0xFE0, 0x37 << 5);
    EXPECT_EQ(Phy().Get(769, 16), 0x0400);
    // The field becomes 0x1F, giving 0x807F; with jumbo frames off it is 0x8, giving 0x8023.
    EXPECT_EQ(Phy().Get(776, 20), 0x8003 | (0x1F << 2));
    EXPECT_EQ(Phy().Get(776, 23), 0xF100);
    EXPECT_NE(Phy().Get(770, 17) & 0x400, 0);
    EXPECT_EQ(Phy().Get(769, 20), 0x0123);  // the receive path back on

    // Runs on the state the first call left, so it has to undo those settings and not merely find
    // them unset.
    EXPECT_EQ(mell_xuv_jumbo_workaround_mokvlan(&Hw(), false), MELL_SUCCESS);
    EXPECT_EQ(Reg(kDmaClock), 0u);
    EXPECT_EQ(Reg(kRctl) & 0x04000000, 0u);
    EXPECT_EQ(Zelt(1) & 0x1, 0);
    EXPECT_EQ(Zelt(16), 0x0B01);
    EXPECT_EQ(Phy().Get(769, 23) & 0xFE0, 0);
    // Bit 13 is set when jumbo frames are off and clear when they are on; bit 10 is kept in both
    // cases.
    EXPECT_EQ(Phy().Get(769, 16), 0x2400);
    EXPECT_EQ(Phy().Get(776, 20), 0x8003 | (0x8 << 2));
    EXPECT_EQ(Phy().Get(776, 23), 0x7E00);
    EXPECT_EQ(Phy().Get(770, 17) & 0x400, 0);
    EXPECT_EQ(Phy().Get(769, 20), 0x0123);
}

TEST_F(TambMokvPhyTest, Jumbo_AFailedWriteStillTurnsTheReceivePathBackOn) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    Phy().Set(769, 20, 0x0123);
    // All bits of the field are set, where a successful write would clear them, so an unchanged
    // value proves that the write did not happen.
    Phy().Set(769, 23, 0x0FE0);
    // MDIC commands: page and read of 769/20, page and write of it, page and read of 769/23, then
    // the page select of its write fails.
    Model().Phy->MdicFault = emu::EmuFaultKnob{1, 6, 1, false};
    // The error of the failed write is returned, although turning the receive path back on
    // succeeds afterwards.
    EXPECT_EQ(mell_xuv_jumbo_workaround_mokvlan(&Hw(), false), MELL_ERR_PHY);
    EXPECT_EQ(Phy().Get(769, 23), 0x0FE0);  // the failed write and the rest are not done
    // Written after the failing step when all goes well, so zero shows that the sequence stopped
    // there.
    EXPECT_EQ(Phy().Get(776, 23), 0);
    EXPECT_EQ(Phy().Get(769, 20), 0x0123);
}

TEST_F(TambMokvPhyTest, Jumbo_EarlierTypesAreUntouched) {
    for (const uint16_t device : {kType19, kType22}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, device == kType19 ? mell_phy_vuz : mell_phy_rulo));
        SetReg(kRctl, 0);
        EXPECT_EQ(mell_xuv_jumbo_workaround_mokvlan(&Hw(), true), MELL_SUCCESS);
        EXPECT_EQ(Model().Phy->MdicCommands, 0u);
        // Read straight from the model and not through Zelt(), as the question is whether anything
        // was ever stored there.
        EXPECT_TRUE(Model().Phy->Interconnect.empty());
        EXPECT_EQ(Reg(kRctl), 0u);
        CloseTamb();
    }
}

// ---- interconnect lock loss (first generation) ----

TEST_F(TambMokvPhyTest, LockLoss_TenRoundsThenGigabitOff) {
    ASSERT_NO_FATAL_FAILURE(Open(kType19, mell_phy_vuz));
    // The vuz PHY is reached through its own access functions, so the rulo ones installed by Open
    // are replaced.
    Hw().phy.ops.read_reg = mell_read_phy_reg_vuz;
    Hw().phy.ops.write_reg = mell_write_phy_reg_vuz;
    Hw().phy.ops.hw_reset = CountedHwReset;
    // Bit 2 of register 1 is the link status, which the workaround looks at first: it has work to
    // do only while the link is up.
    Phy().Set(0, 1, 0x0004);
    // Reports the lock as lost. As CountedHwReset does not clear it, each round finds the same
    // fault until the attempts run out.
    Phy().Set(770, 19, 0x0002);
    mell_set_zelt_lock_loss_workaround_mokvlan(&Hw(), true);
    ASSERT_TRUE(mell_get_zelt_lock_loss_workaround_mokvlan(&Hw()));
    EXPECT_EQ(mell_zelt_lock_loss_workaround_mokvlan(&Hw()), MELL_ERR_PHY);
    // One reset for each of the ten rounds; only then is gigabit switched off through PHY_CTRL.
    EXPECT_EQ(gHwResets, 10u);
    EXPECT_EQ(Reg(kPhyCtrl) & 0x48, 0x48u);
    EXPECT_EQ(Zelt(3) & 0x1000, 0);  // the downshift toggle ends cleared

    // With the lock present the first look is enough, and no reset is made.
    Phy().Set(770, 19, 0x0000);
    gHwResets = 0;
    EXPECT_EQ(mell_zelt_lock_loss_workaround_mokvlan(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(gHwResets, 0u);
}

TEST_F(TambMokvPhyTest, LockLoss_OnlyOnTheFirstGeneration) {
    ASSERT_NO_FATAL_FAILURE(Open(kType22, mell_phy_rulo));
    StartLog();
    mell_set_zelt_lock_loss_workaround_mokvlan(&Hw(), true);
    // The setter refuses on other types instead of storing a flag that nothing would act on.
    EXPECT_FALSE(Hw().device_specific.mokvlan.zelt_lock_loss_workaround);
    EXPECT_FALSE(mell_get_zelt_lock_loss_workaround_mokvlan(&Hw()));
    EXPECT_TRUE(Logged("Workaround applies to MOKV only."));
}

// ---- first use: reaching the PHY ----

TEST_F(TambMokvPhyTest, FirstUse_TogglesUntilThePhyAnswers) {
    struct Case {
        const char* Name;
        const char* Access;
        mell_result Result;
        bool Toggled;
    };
    // The last row shows that the toggle is tried a single time and that a PHY which stays silent
    // is reported as an error.
    const Case cases[] = {
        {"answers at once", "phy_access=ready", MELL_SUCCESS, false},
        {"after a toggle", "phy_access=toggle", MELL_SUCCESS, true},
        {"after a toggle, SMBus released", "phy_access=smbus", MELL_SUCCESS, true},
        {"never", "phy_access=never", MELL_ERR_PHY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c, true, 0x3F, c.Access));
        Hw().phy.id = 0x01540050;
        EXPECT_EQ(mell_init_phy_workarounds_gormlan(&Hw()), c.Result);
        EXPECT_EQ(Model().Mokv->Toggles, c.Toggled ? 1u : 0u);
        EXPECT_EQ(Reg(0x18) & 0x800, 0u);                    // SMBus not left forced
        // The software flag has to be free in the failing case too, or the next PHY access would
        // wait for it in vain.
        EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);
        CloseTamb();
    }
}

// ---- post-reset sequences and the extended configuration ----

TEST_F(TambMokvPhyTest, PostReset_FifthGeneration) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    SetReg(kExtcnf, 0x80);  // gated by the reset
    EXPECT_EQ(mell_post_phy_reset_mokvlan(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Emi(0x084F), 0x0034);
    EXPECT_EQ(Emi(0x2411), 0x0005);
    EXPECT_EQ(Emi(0x4805), 0x1387);
    EXPECT_NE(Phy().Get(769, 16) & 0x400, 0);  // MDIO slow mode
    EXPECT_EQ(Reg(kExtcnf), 0u);               // ungated, flag given back
}

TEST_F(TambMokvPhyTest, PostReset_FourthGenerationWithTuning) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0A62, mell_phy_rulo));  // the device of the tuning writes
    Hw().phy.revision = 2;
    Hw().revision_id = 3;
    Hw().device_specific.mokvlan.k1_from_nvm = true;
    // 0x1F3C loses its upper byte and bit 4: 0x3C becomes 0x2C, so the expected result is 0x002C.
    Phy().Set(769, 17, 0x1F3C);
    // K1 starts on, so that the final check sees it being switched off.
    Model().Phy->Interconnect[7] = 0x2;
    EXPECT_EQ(mell_post_phy_reset_mokvlan(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Phy().Get(769, 25), 0x4431);
    EXPECT_EQ(Phy().Get(770, 16), 0xA204);
    EXPECT_EQ(Emi(0x0887), 0x0034);
    EXPECT_EQ(Phy().Get(769, 17), 0x002C);  // low byte kept, host wake-up cleared
    EXPECT_EQ(Phy().Get(770, 19), 0x0100);
    EXPECT_EQ(Zelt(7) & 0x2, 0);  // up at 1000 Mb/s: K1 off whatever the NVM allows
}

TEST_F(TambMokvPhyTest, ExtendedConfiguration_LoadedIntoThePhy) {
    struct Case {
        const char* Name;
        uint16_t Device;
        uint32_t PhyType;
        uint32_t Feature;  // the feature register
        uint32_t Extcnf;   // EXTCNF_CTRL bits besides the pointer
        bool Loaded;
        bool Smbus;  // SMBus address and LED configuration written
    };
    // Types 22 and 24 need feature bit 27, type 19 needs bit 0. On type 22, bit 0 of EXTCNF_CTRL
    // means the hardware does the loading, so the software keeps out of it.
    const Case cases[] = {
        {"sixth generation", kType24, mell_phy_merro_c, 0x08000000, 0, true, true},
        {"sixth generation, not enabled", kType24, mell_phy_merro_c, 0x1, 0, false, false},
        {"fourth generation, OEM bits by the NVM", kType22, mell_phy_rulo, 0x08000000, 0x8, true, false},
        {"fourth generation, LCD written by hardware", kType22, mell_phy_rulo, 0x08000000, 0x1, false, false},
        {"first generation, feature bit 0", kType19, mell_phy_rux_3, 0x1, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.PhyType));
        // Replaces the real NVM read with the small table, so the test decides each word that the
        // loader sees.
        Hw().nvm.ops.read = NvmRead;
        gNvm.assign(0x100, 0xFFFF);
        // Pointer 0x20 dwords: words 0x40 on. Page 769, register 25; page 772, register 29.
        const uint16_t entries[] = {769 << 5, 0x1F, 0x1234, 25, 772 << 5, 0x1F, 0x0BEE, 29};
        // The table is made of pairs, a data word followed by its register. Register 0x1F selects
        // the page for the pairs after it, so their order matters.
        std::copy(std::begin(entries), std::end(entries), gNvm.begin() + 0x40);
        SetReg(kFextnvm, c.Feature);
        SetReg(kExtcnf, 0x0020 << 16 | c.Extcnf);
        // The length is in the upper half and counts dwords, one per pair, so 4 covers the two
        // page selects and the two values.
        SetReg(kExtcnfSize, 4 << 16);
        // Places the SMBus address 0x49 at bit 17 and the frequency 2 at bit 12; both end up in
        // register 26 below.
        SetReg(kStrap, (0x49u << 17) | (2u << 12));
        SetReg(kLedCtl, 0x00078405);
        Phy().Set(0, 26, 0xFFFF);
        EXPECT_EQ(mell_sw_lcd_config_mokvlan(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Phy().Get(769, 25), c.Loaded ? 0x1234 : 0);
        EXPECT_EQ(Phy().Get(772, 29), c.Loaded ? 0x0BEE : 0);
        // Page 768 is reached as page 0 at address 1. Bits 8 and 10-15 kept, the address, valid and
        // PEC, then the frequency 2 - 1 = 01b.
        EXPECT_EQ(Phy().Get(0, 30), c.Smbus ? 0x8405 : 0);
        // Adds up to 0xEFC9: 0xEC00 is kept, and 0x0100, 0x0200, 0x80 and 0x49 are put in. Where
        // nothing is written the 0xFFFF from above remains.
        EXPECT_EQ(Phy().Get(0, 26), c.Smbus ? (0xFD00 & ~0x1100) | 0x0100 | 0x49 | 0x80 | 0x200 : 0xFFFF);
        EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);
        CloseTamb();
    }
}

TEST_F(TambMokvPhyTest, ExtendedConfiguration_StopsWhereTheNvmEnds) {
    ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c));
    Hw().nvm.ops.read = NvmRead;
    // The table ends at word 0x42: one complete pair, then a data word without its register.
    gNvm.assign(0x43, 0);
    gNvm[0x40] = 0x5678;
    gNvm[0x41] = 21;
    gNvm[0x42] = 0x9999;  // its register word is past the end
    SetReg(kFextnvm, 0x08000000);
    SetReg(kExtcnf, 0x0020 << 16);
    // Claims 255 entries, far more than there are, so only the failing read can end the loop.
    SetReg(kExtcnfSize, 0xFF << 16);
    EXPECT_EQ(mell_sw_lcd_config_mokvlan(&Hw()), MELL_ERR_NVM);
    // What was loaded before the error stays in the PHY; there is no rollback.
    EXPECT_EQ(Phy().Get(0, 21), 0x5678);
    EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);
}

// ---- sleep and wake ----

TEST_F(TambMokvPhyTest, SuspendAndResume_SixthGeneration) {
    ASSERT_NO_FATAL_FAILURE(Open(kType24, mell_phy_merro_c));
    Hw().phy.id = 0x01540050;
    Hw().phy.autoneg_advertised = 0x2F;
    // EEE at 100 Mb/s counts only when the partner has it, this side offers it and 100 Mb/s full
    // duplex is advertised. The three settings here provide all of that.
    Hw().device_specific.mokvlan.eee_partner_ability = 0x2;
    Gorm().Emi[0x8001] = 0x2;  // 100 Mb/s EEE advertised
    // Bits 1 and 2 are the low-power link-up settings. Suspend clears both and sets bit 6, so 0x6
    // becomes 0x40.
    SetReg(kPhyCtrl, 0x6);
    // Suspend clears this bit and resume sets it, the reverse of the others, so it has to start
    // set.
    Phy().Set(772, 26, 0x0010);
    mell_suspend_workarounds_mokvlan(&Hw());
    EXPECT_EQ(Reg(kPhyCtrl), 0x40u);  // gigabit off, no low-power link-up with EEE at 100 Mb/s
    EXPECT_NE(Phy().Get(772, 18) & 0x800, 0);
    EXPECT_NE(Gorm().Wakeup[70] & 0x80, 0);
    EXPECT_NE(Phy().Get(769, 28) & 0x1000, 0);
    EXPECT_EQ(Phy().Get(772, 26) & 0x10, 0);
    EXPECT_NE(Phy().Get(772, 29) & 0x2, 0);
    EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);

    // Relies on the state suspend left behind and takes back its PHY settings one by one.
    EXPECT_EQ(mell_resume_workarounds_gormlan(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Phy().Get(772, 18) & 0x800, 0);
    EXPECT_EQ(Gorm().Wakeup[70], 0);
    EXPECT_NE(Phy().Get(772, 26) & 0x10, 0);
    EXPECT_EQ(Phy().Get(772, 29) & 0x2, 0);
    EXPECT_EQ(Reg(kExtcnf) & 0x20, 0u);
}

// ---- the module's chipset-LAN operations ----

TEST_F(TambMokvPhyTest, Module_K1EccAndJumbo) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    Model().Phy->Interconnect[7] = 0x0;
    EXPECT_EQ(_KopTambConfigureK1(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Zelt(7), 0x2);
    EXPECT_EQ(_KopTambConfigureK1(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Zelt(7), 0x0);

    // The low bits are planted so that switching ECC is seen to change bit 16 alone: 0x00A5 to
    // 0x100A5 and back.
    SetReg(0x100C, 0x00A5);
    EXPECT_EQ(_KopGormConfigureEcc(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x100C), 0x100A5u);
    EXPECT_EQ(_KopGormConfigureEcc(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x100C), 0x00A5u);

    EXPECT_EQ(_KopGormbConfigureJumboFrames(Handle, 1), KOP_SUCCESS);
    // The module call sets bit 12 of this register in addition to the workaround's own changes,
    // and both have to go away when it is switched off.
    EXPECT_NE(Reg(0x18) & 0x1000, 0u);
    EXPECT_NE(Reg(kRctl) & 0x04000000, 0u);
    EXPECT_EQ(_KopGormbConfigureJumboFrames(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x18) & 0x1000, 0u);
    EXPECT_EQ(Reg(kRctl) & 0x04000000, 0u);
}

TEST_F(TambMokvPhyTest, Module_FailuresAreConfigurationFailures) {
    ASSERT_NO_FATAL_FAILURE(Open(kType23, mell_phy_rulo));
    Model().Phy->MdicFault = emu::EmuFaultKnob{1, 0, 0, true};  // every PHY access fails
    EXPECT_EQ(_KopGormbConfigureJumboFrames(Handle, 1), KOP_CONFIGURATION_FAILED);
    // The bit is not left set when the PHY part fails, so the device does not look half
    // configured.
    EXPECT_EQ(Reg(0x18) & 0x1000, 0u);
    // As the flag is never given back, taking it fails and K1 cannot be set.
    SetReg(kExtcnf, 0x20);  // another agent holds the software flag
    EXPECT_EQ(_KopTambConfigureK1(Handle, 1), KOP_ADAPTER_HANDLE_INVALID) << "the K1 set-up's own failure word";
    // A null handle gives the same code as the failure above, so a caller cannot tell the two
    // apart by the result.
    EXPECT_EQ(_KopTambConfigureK1(nullptr, 1), KOP_ADAPTER_HANDLE_INVALID);
}

}  // namespace tambmokvphy_test
