// 10G flow control on the emulated adapter: the requested mode advertised on fibre, copper and
// backplane, the mode resolved from both sides' advertisements, and the MAC's pause controls, water
// marks and pause timers programmed by the enable.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_osdep.h"
#include "devices/dravo/dravophy.h"
#include "support/dravohw.h"

namespace dravofc_test {

// The device ID picks the setup path in Open: the copper ID takes Tovik's own initialiser, the
// others the generic operations. Several tests then override the media type by hand, so an ID here
// does not fix the medium a case runs on.
constexpr uint16_t kTovikCopper = 0x3040;
constexpr uint16_t kNeritSfp = 0x3027;
constexpr uint16_t kNeritBackplane = 0x3020;
constexpr uint16_t kSarvoEmASfp = 0x3082;          // no flow-control auto-negotiation on fibre
constexpr uint16_t kSarvoEmABackplane = 0x3081;  // the backplane device without it
// Key into the emulated PHY's register map: the MDIO device number (7, auto-negotiation) in the
// upper 16 bits, the register number in the lower ones, so register 0x10 becomes 0x70010.
constexpr uint32_t kAnAdvertisement = 7u << 16 | DRAVO_MDIO_AUTO_NEG_ADVT;
constexpr uint32_t kAnPartner = 7u << 16 | DRAVO_MDIO_AUTO_NEG_LP;
constexpr uint32_t kLinksUp1G = 0x60000000;
constexpr uint32_t kLinksUp10GAnDone = 0xF0000000;

// Stand-ins for the protected auto-negotiation access, whose own operations are not built yet: they
// reach the register directly and record the lock flag they were handed.
bool g_autoc_locked_seen = false;
// Reports the lock as taken on each call. Flow-control setup has to pass that flag on to the
// write, so a setup that dropped it would show up as false in g_autoc_locked_seen.
int32_t AutocRead(dravo_hw* hw, bool* locked, uint32_t* value) {
    *locked = true;
    *value = dravo_rd32(hw, DRAVO_AUTOC);
    return DRAVO_SUCCESS;
}
// The recorded flag is a global that outlives a test case; a test that checks it has to clear it
// before the call.
int32_t AutocWrite(dravo_hw* hw, uint32_t value, bool locked) {
    g_autoc_locked_seen = locked;
    dravo_wr32(hw, DRAVO_AUTOC, value);
    return DRAVO_SUCCESS;
}

// Fixture for the flow-control tests. Each case opens a fresh adapter, seeds registers straight in
// the model, calls one flow-control function and then looks at the model or at the fc fields of
// the hardware structure.
class DravoFcTest : public DravoHwTest {
protected:
    // Tovik devices get their generation's initialiser; the others the generic operations
    // with the MAC link check and, on backplane, the stand-in AUTOC access.
    void Open(uint16_t device, const std::string& keys = "") {
        // Closing first lets a test call Open once per table row, so that no register or fc
        // setting of one row leaks into the next. The ASSERTs below only leave this helper, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        CloseDravo();
        if (device == kTovikCopper) {
            ASSERT_NO_FATAL_FAILURE(OpenDravo({.Keys = keys, .DeviceId = device}));
            ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
            // Stored by hand after the initialiser, since the flow-control code chooses its branch
            // by phy.media_type. The ASSERT stops the test if the ID no longer maps to copper, as
            // the copper rows would then exercise another branch.
            Hw().phy.media_type = dravo_get_media_type(&Hw());
            ASSERT_EQ(Hw().phy.media_type, DRAVO_MEDIA_COPPER);
        } else {
            ASSERT_NO_FATAL_FAILURE(OpenHw(device, keys));
            Hw().mac.ops.check_link = dravo_check_mac_link_generic;
            if (device == kNeritSfp) Hw().phy.media_type = DRAVO_MEDIA_FIBER;
        }
        Hw().phy.phy_semaphore_mask = DRAVO_SWFW_PHY0;
    }
    // Call this after Open, which replaces the hardware state and would drop these settings. Both
    // AUTOC operations are installed together because setup reads the register through one and
    // writes it back through the other.
    void UseBackplane() {
        Hw().phy.media_type = DRAVO_MEDIA_BACKPLANE;
        Hw().mac.ops.prot_autoc_read = AutocRead;
        Hw().mac.ops.prot_autoc_write = AutocWrite;
    }
    // Returns a reference into the emulated PHY, so a test can seed a register and read it back
    // without going through the driver's own MDIO access.
    uint16_t& PhyReg(uint32_t key) { return emu::DravoMdio(Model()).Phy->Registers[key]; }
};

// Both a backplane and a copper device are tried because their advertisements live in different
// registers. The seeds are arbitrary nonzero values; finding them all unchanged proves that the
// refusal comes before the first write, not after a partial update.
TEST_F(DravoFcTest, SetupFc_StrictIeeeRefusesReceivePauseBeforeAnythingIsWritten) {
    for (uint16_t device : {kNeritBackplane, kTovikCopper}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        if (device == kNeritBackplane) UseBackplane();
        Model().WriteDword(DRAVO_PCS1GANA, 0x20);
        Model().WriteDword(DRAVO_PCS1GLCTL, 0x40000);
        Model().WriteDword(DRAVO_AUTOC, 0x5);
        if (device == kTovikCopper) PhyReg(kAnAdvertisement) = 0x1;
        Hw().fc.strict_ieee = true;
        Hw().fc.requested_mode = DRAVO_FC_RX_PAUSE;
        EXPECT_EQ(dravo_setup_fc(&Hw()), DRAVO_ERR_INVALID_LINK_SETTINGS);
        EXPECT_EQ(Model().Peek(DRAVO_PCS1GANA), 0x20u);
        EXPECT_EQ(Model().Peek(DRAVO_PCS1GLCTL), 0x40000u);
        EXPECT_EQ(Model().Peek(DRAVO_AUTOC), 0x5u);
        if (device == kTovikCopper) {
            EXPECT_EQ(PhyReg(kAnAdvertisement), 0x1);
        }
    }
}

// Each row starts from advertisements with both pause bits set, so clearing is tested as well as
// setting. For transmit pause the PCS value 0x2A0 loses 0x180 to become 0x220 and gains 0x100 to
// give 0x320; on copper 0x0C21 loses 0xC00 and gains 0x800, giving 0x0821.
TEST_F(DravoFcTest, SetupFc_AdvertisesTheRequestedModeOnItsMedium) {
    struct Case {
        const char* Name;
        uint16_t Device;
        bool Backplane;
        uint32_t Mode;
        bool Strict;
        int32_t Result;
        uint32_t Pcs;     // PCS advertisement after the call (0x2A0 before)
        uint32_t Lctl;    // PCS link control after the call (0x40001 before)
        // The top pause bits follow the mode: 0x30000000 for full, 0x20000000 for transmit pause,
        // 0 for none. A successful backplane setup also sets bit 12, hence 0x100F in the low half;
        // the refused mode leaves the seed whole.
        uint32_t Autoc;   // AUTOC after the call (0x3000000F before)
        // Receive pause gives 0x0C21, the same as the seed, because it is advertised with both
        // pause bits, just as full is. The difference between the two is settled only when the
        // advertisements are resolved.
        uint16_t Copper;  // PHY 7.0x10 after the call (0x0C21 before)
    } cases[] = {
        // MAC type 2 writes the PCS advertisement and link control; strict IEEE clears the timeout.
        {"nerit backplane, none", kNeritBackplane, true, DRAVO_FC_NONE, false, 0, 0x220, 0x40001, 0x0000100F, 0x0C21},
        {"nerit backplane, tx pause", kNeritBackplane, true, DRAVO_FC_TX_PAUSE, false, 0, 0x320, 0x40001, 0x2000100F,
         0x0C21},
        {"nerit backplane, default is full, strict", kNeritBackplane, true, DRAVO_FC_DEFAULT, true, 0, 0x3A0, 0x00001,
         0x3000100F, 0x0C21},
        {"nerit backplane, bad mode", kNeritBackplane, true, 4, false, DRAVO_ERR_CONFIG, 0x2A0, 0x40001, 0x3000000F,
         0x0C21},
        // Tovik leaves the PCS alone; copper rewrites the PHY's advertisement.
        {"Tovik copper, tx pause", kTovikCopper, false, DRAVO_FC_TX_PAUSE, false, 0, 0x2A0, 0x40001, 0x3000000F,
         0x0821},
        {"Tovik copper, none", kTovikCopper, false, DRAVO_FC_NONE, false, 0, 0x2A0, 0x40001, 0x3000000F, 0x0021},
        {"Tovik copper, rx pause", kTovikCopper, false, DRAVO_FC_RX_PAUSE, false, 0, 0x2A0, 0x40001, 0x3000000F,
         0x0C21},
        {"nerit fibre, full", kNeritSfp, false, DRAVO_FC_FULL, false, 0, 0x3A0, 0x40001, 0x3000000F, 0x0C21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        if (c.Backplane) UseBackplane();
        Model().WriteDword(DRAVO_PCS1GANA, 0x2A0);
        Model().WriteDword(DRAVO_PCS1GLCTL, 0x40001);
        Model().WriteDword(DRAVO_AUTOC, 0x3000000F);
        if (c.Device == kTovikCopper) PhyReg(kAnAdvertisement) = 0x0C21;
        // Cleared for each row, or a true left by an earlier backplane row would satisfy the check
        // below even if this row's write lost the flag.
        g_autoc_locked_seen = false;
        Hw().fc.requested_mode = c.Mode;
        Hw().fc.strict_ieee = c.Strict;
        EXPECT_EQ(dravo_setup_fc(&Hw()), c.Result);
        EXPECT_EQ(Model().Peek(DRAVO_PCS1GANA), c.Pcs);
        EXPECT_EQ(Model().Peek(DRAVO_PCS1GLCTL), c.Lctl);
        EXPECT_EQ(Model().Peek(DRAVO_AUTOC), c.Autoc);
        if (c.Backplane && c.Result == 0) {
            EXPECT_TRUE(g_autoc_locked_seen);  // the read's lock handed on
        }
        if (c.Device == kTovikCopper) {
            EXPECT_EQ(PhyReg(kAnAdvertisement), c.Copper);
        }
        // The default mode is replaced in the structure itself, so later calls that read
        // requested_mode see full rather than the default value.
        if (c.Mode == DRAVO_FC_DEFAULT) {
            EXPECT_EQ(Hw().fc.requested_mode, DRAVO_FC_FULL);
        }
    }
}

// The seed 0x220 has no pause bits, and a full request would turn it into 0x3A0. Its survival
// shows that the AUTOC read is tried before the PCS advertisement is written, so a missing
// operation leaves no half-made setup.
TEST_F(DravoFcTest, SetupFc_BackplaneWithoutTheAutocAccessAnswersEmpty) {
    ASSERT_NO_FATAL_FAILURE(Open(kNeritBackplane));
    Hw().phy.media_type = DRAVO_MEDIA_BACKPLANE;
    Model().WriteDword(DRAVO_PCS1GANA, 0x220);
    Hw().fc.requested_mode = DRAVO_FC_FULL;
    EXPECT_EQ(dravo_setup_fc(&Hw()), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(Model().Peek(DRAVO_PCS1GANA), 0x220u);
}

// Here 0x400 is the symmetric and 0x800 the asymmetric pause bit, on both sides. Two symmetric
// bits give full only if full was requested, else receive pause. Local 0x800 against partner 0xC00
// gives transmit pause, and the reverse gives receive pause; other nonzero pairs give none. An
// advertisement of 0 on either side is an error.
TEST_F(DravoFcTest, NegotiateFc_ResolvesBothSidesAdvertisements) {
    struct Case {
        uint32_t Local, Partner, Requested;
        int32_t Result;
        uint32_t Mode;
    } cases[] = {
        {0x0C00, 0x0800, DRAVO_FC_FULL, 0, DRAVO_FC_RX_PAUSE},  // partner sends only
        {0x0C00, 0x0C00, DRAVO_FC_FULL, 0, DRAVO_FC_FULL},
        {0x0C00, 0x0400, DRAVO_FC_RX_PAUSE, 0, DRAVO_FC_RX_PAUSE},
        {0x0800, 0x0C00, DRAVO_FC_TX_PAUSE, 0, DRAVO_FC_TX_PAUSE},
        {0x0800, 0x0800, DRAVO_FC_TX_PAUSE, 0, DRAVO_FC_NONE},
        {0x0400, 0x0800, DRAVO_FC_FULL, 0, DRAVO_FC_NONE},
        {0x0000, 0x0C00, DRAVO_FC_FULL, DRAVO_ERR_FC_NOT_NEGOTIATED, 0x77},
        {0x0C00, 0x0000, DRAVO_FC_FULL, DRAVO_ERR_FC_NOT_NEGOTIATED, 0x77},
    };
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Local << " " << c.Partner << " " << c.Requested);
        Hw().fc.requested_mode = c.Requested;
        // 0x77 is no valid mode, so finding it afterwards proves that a failed negotiation leaves
        // current_mode alone.
        Hw().fc.current_mode = 0x77;
        EXPECT_EQ(dravo_negotiate_fc(&Hw(), c.Local, c.Partner, 0x400, 0x800, 0x400, 0x800), c.Result);
        EXPECT_EQ(Hw().fc.current_mode, c.Mode);
    }
}

// A row resolves only if its medium's conditions hold: link up, auto-negotiation finished and not
// timed out, and on backplane a partner that takes part (bit 6 of LINKS2). Otherwise current_mode
// takes the requested mode and autoneg_done is false. Each medium has its own bit positions: 0x180
// against 0x100 on fibre means the same as 0xC00 against 0x800 on copper.
TEST_F(DravoFcTest, FcAutoneg_ResolvesByMediumOrFallsBackToTheRequestedMode) {
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        bool Backplane;
        bool Disabled;
        uint32_t PcsStatus, PcsLocal, PcsPartner, Autoc, BackplanePartner, Links2;
        uint16_t CopperLocal, CopperPartner;
        // This is what tells a fallback from a real result. The timed-out fibre row and the
        // failing backplane rows carry advertisements that would themselves resolve to full, the
        // same mode as the fallback.
        bool Negotiated;
        uint32_t Mode;  // the requested mode is full
    } cases[] = {
        {"copper", kTovikCopper, "", false, false, 0, 0, 0, 0, 0, 0, 0x0C00, 0x0800, true, DRAVO_FC_RX_PAUSE},
        {"copper, partner silent", kTovikCopper, "", false, false, 0, 0, 0, 0, 0, 0, 0x0C00, 0, false, DRAVO_FC_FULL},
        {"copper, disabled", kTovikCopper, "", false, true, 0, 0, 0, 0, 0, 0, 0x0C00, 0x0800, false, DRAVO_FC_FULL},
        {"copper, link down", kTovikCopper, "links=0", false, false, 0, 0, 0, 0, 0, 0, 0x0C00, 0x0800, false,
         DRAVO_FC_FULL},
        {"fibre at 10 Gb/s", kNeritSfp, "", false, false, 0x10000, 0x180, 0x100, 0, 0, 0, 0, 0, false, DRAVO_FC_FULL},
        {"fibre at 1 Gb/s", kNeritSfp, "links=0x60000000", false, false, 0x10000, 0x180, 0x100, 0, 0, 0, 0, 0, true,
         DRAVO_FC_RX_PAUSE},
        {"fibre at 1 Gb/s, timed out", kNeritSfp, "links=0x60000000", false, false, 0x50000, 0x180, 0x180, 0, 0, 0, 0,
         0, false, DRAVO_FC_FULL},
        {"backplane", kNeritBackplane, "links=0xF0000000", true, false, 0, 0, 0, 0x30000000, 0x0800, 0x40, 0, 0, true,
         DRAVO_FC_RX_PAUSE},
        {"backplane, partner not in auto-negotiation", kNeritBackplane, "links=0xF0000000", true, false, 0, 0, 0,
         0x30000000, 0x0C00, 0, 0, 0, false, DRAVO_FC_FULL},
        {"backplane, auto-negotiation not complete", kNeritBackplane, "links=0x70000000", true, false, 0, 0, 0,
         0x30000000, 0x0C00, 0x40, 0, 0, false, DRAVO_FC_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        if (c.Backplane) UseBackplane();
        Model().Poke(DRAVO_PCS1GLSTA, c.PcsStatus);
        Model().WriteDword(DRAVO_PCS1GANA, c.PcsLocal);
        Model().Poke(DRAVO_PCS1GANLP, c.PcsPartner);
        Model().WriteDword(DRAVO_AUTOC, c.Autoc);
        Model().Poke(DRAVO_ANLP1, c.BackplanePartner);
        Model().Poke(DRAVO_LINKS2, c.Links2);
        if (c.Device == kTovikCopper) {
            PhyReg(kAnAdvertisement) = c.CopperLocal;
            PhyReg(kAnPartner) = c.CopperPartner;
        }
        Hw().fc.disable_fc_autoneg = c.Disabled;
        Hw().fc.requested_mode = DRAVO_FC_FULL;
        // No row expects none, so the call has to store a mode in each of them to pass.
        Hw().fc.current_mode = DRAVO_FC_NONE;
        // Starts as the opposite of the expected value, so a call that forgets to set the flag
        // fails in both directions.
        Hw().fc.autoneg_done = !c.Negotiated;
        ASSERT_NE(Hw().mac.ops.fc_autoneg, nullptr);
        Hw().mac.ops.fc_autoneg(&Hw());
        EXPECT_EQ(Hw().fc.autoneg_done, c.Negotiated);
        EXPECT_EQ(Hw().fc.current_mode, c.Mode);
    }
}

// Fibre and backplane are decided by the media type, with the device ID only able to exclude;
// copper needs a listed device. The excluded rows repeat the link state of a supported row, so
// only the ID can explain the different answer. Link speed matters on fibre alone: down or 1 Gb/s
// is supported, 10 Gb/s is not.
TEST_F(DravoFcTest, SupportsAutonegFc_FollowsTheMediumAndTheDevice) {
    struct Case {
        const char* Name;
        uint16_t Device;
        uint32_t Media;
        uint32_t Links;
        bool Supported;
    } cases[] = {
        {"fibre, link down", kNeritBackplane, DRAVO_MEDIA_FIBER, 0, true},
        {"fibre, link at 1 Gb/s", kNeritBackplane, DRAVO_MEDIA_FIBER_FIXED, kLinksUp1G, true},
        {"fibre, link at 10 Gb/s", kNeritBackplane, DRAVO_MEDIA_FIBER, 0x70000000, false},
        {"fibre, excluded device", kSarvoEmASfp, DRAVO_MEDIA_FIBER, 0, false},
        {"copper device", kTovikCopper, DRAVO_MEDIA_COPPER, 0, true},
        {"copper media on a device not listed", kNeritBackplane, DRAVO_MEDIA_COPPER, 0, false},
        {"backplane", kNeritBackplane, DRAVO_MEDIA_BACKPLANE, 0, true},
        {"backplane, excluded device", kSarvoEmABackplane, DRAVO_MEDIA_BACKPLANE, 0, false},
        {"CX4", kNeritBackplane, DRAVO_MEDIA_CX4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CloseDravo();
        // Opened directly rather than through Open, so that the Tovik device too gets the generic
        // setup and the media type comes from the row alone.
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, "links=" + std::to_string(c.Links)));
        Hw().mac.ops.check_link = dravo_check_mac_link_generic;
        Hw().phy.media_type = c.Media;
        EXPECT_EQ(dravo_device_supports_autoneg_fc(&Hw()), c.Supported);
    }
}

// Marks and buffer sizes are in KB and shift left by 10 into the registers. Class 0 gets 0x30 <<
// 10 with the enable bit, 0x8000C000, as its high mark and 0x80008000 as its low one.
TEST_F(DravoFcTest, FcEnable_ProgramsModeWaterMarksAndPauseTimers) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper));
    // Each class has a different buffer size, and below different marks, so a value written to the
    // wrong class's register is caught.
    for (uint32_t i = 0; i < 8; ++i) Model().WriteDword(DRAVO_RXPBSIZE_BASE + 4 * i, (0x40 + i) << 10);
    // The extra bits in this seed and the next must survive: the enable changes only the pause
    // control bits and keeps the rest of both registers.
    Model().WriteDword(DRAVO_MFLCN, 0xF001);
    Model().WriteDword(DRAVO_FCCFG, 0x21);
    dravo_fc_info& fc = Hw().fc;
    fc.requested_mode = DRAVO_FC_FULL;  // flow-control auto-negotiation is off: the requested mode stands
    fc.disable_fc_autoneg = true;
    fc.pause_time = 0x680;
    for (uint32_t i = 0; i < 8; ++i) {
        fc.high_water[i] = 0x30 + i;
        fc.low_water[i] = 0x20 + i;
    }
    fc.high_water[5] = 0;  // class 5 unused
    fc.low_water[5] = 0;

    ASSERT_EQ(dravo_fc_enable(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(fc.current_mode, DRAVO_FC_FULL);
    EXPECT_EQ(Model().Peek(DRAVO_MFLCN), 0xF001u | DRAVO_MFLCN_RFCE | DRAVO_MFLCN_DPF);
    EXPECT_EQ(Model().Peek(DRAVO_FCCFG), 0x21u | DRAVO_FCCFG_TFCE_802_3X);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // A class without a high mark sends no pause frames, so its low mark is 0 and its high
        // threshold is the buffer size less 0x6000, without the enable bit: 0x45 << 10 is 0x11400,
        // which leaves 0xB400.
        if (i == 5) {
            EXPECT_EQ(Model().Peek(DRAVO_FCRTL_BASE + 4 * i), 0u);
            EXPECT_EQ(Model().Peek(DRAVO_FCRTH_BASE + 4 * i), ((0x40u + i) << 10) - 0x6000);
        } else {
            EXPECT_EQ(Model().Peek(DRAVO_FCRTL_BASE + 4 * i), (0x20u + i) << 10 | 0x80000000u);
            EXPECT_EQ(Model().Peek(DRAVO_FCRTH_BASE + 4 * i), (0x30u + i) << 10 | 0x80000000u);
        }
    }
    // Each of the four timer registers serves two classes, so the pause time 0x680 appears in both
    // halves. The refresh value is half of it, 0x340, so that a pause is renewed before it runs
    // out.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Model().Peek(DRAVO_FCTTV_BASE + 4 * i), 0x06800680u);
    EXPECT_EQ(Model().Peek(DRAVO_FCRTV), 0x340u);
}

// The water marks are checked only when the mode sends pause frames: receive pause accepts a low
// mark of 0x40 above the high mark of 0x30, while transmit pause refuses even equal marks. Seeding
// the control registers with all low bits set shows which ones a mode clears: with none, MFLCN
// goes from 0xFFFF to 0xF003 and FCCFG from 0x1F to 0x07.
TEST_F(DravoFcTest, FcEnable_ModesAndRefusals) {
    struct Case {
        const char* Name;
        uint32_t Mode;
        uint16_t PauseTime;
        uint32_t Low0;  // class 0's low mark (high mark 0x30)
        int32_t Result;
        uint32_t Mflcn, Fccfg;  // 0xFFFF and 0x1F before; unchanged when refused
        bool Thresholds;        // class 0 gets the marks
    } cases[] = {
        {"none", DRAVO_FC_NONE, 0x100, 0x20, 0, 0xF003, 0x07, false},
        {"receive pause: marks not checked nor used", DRAVO_FC_RX_PAUSE, 0x100, 0x40, 0, 0xF00B, 0x07, false},
        {"transmit pause", DRAVO_FC_TX_PAUSE, 0x100, 0x20, 0, 0xF003, 0x0F, true},
        {"pause time 0", DRAVO_FC_FULL, 0, 0x20, DRAVO_ERR_INVALID_LINK_SETTINGS, 0xFFFF, 0x1F, false},
        {"low mark not below high", DRAVO_FC_TX_PAUSE, 0x100, 0x30, DRAVO_ERR_INVALID_LINK_SETTINGS, 0xFFFF, 0x1F,
         false},
        {"low mark 0", DRAVO_FC_FULL, 0x100, 0, DRAVO_ERR_INVALID_LINK_SETTINGS, 0xFFFF, 0x1F, false},
        {"bad mode", 5, 0x100, 0x20, DRAVO_ERR_CONFIG, 0xFFFF, 0x1F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper));
        Model().WriteDword(DRAVO_RXPBSIZE_BASE, 0x80 << 10);
        Model().WriteDword(DRAVO_MFLCN, 0xFFFF);
        Model().WriteDword(DRAVO_FCCFG, 0x1F);
        // A marker that none of the valid outcomes produces, so a refused call that had already
        // touched the thresholds would be noticed.
        Model().WriteDword(DRAVO_FCRTH_BASE, 0x1234);
        Hw().fc.requested_mode = c.Mode;
        // Both modes start equal, so a row's outcome does not depend on which of the two a check
        // reads before the mode is settled.
        Hw().fc.current_mode = c.Mode;
        Hw().fc.disable_fc_autoneg = true;
        Hw().fc.pause_time = c.PauseTime;
        Hw().fc.high_water[0] = 0x30;
        Hw().fc.low_water[0] = c.Low0;
        EXPECT_EQ(dravo_fc_enable(&Hw()), c.Result);
        EXPECT_EQ(Model().Peek(DRAVO_MFLCN), c.Mflcn);
        EXPECT_EQ(Model().Peek(DRAVO_FCCFG), c.Fccfg);
        // Three outcomes for class 0: the marker after a refusal, 0x8000C000 when pause frames are
        // sent, and otherwise the buffer size less 0x6000, here 0x20000 - 0x6000 = 0x1A000.
        const uint32_t high = c.Result != 0 ? 0x1234u : c.Thresholds ? 0x30u << 10 | 0x80000000u : (0x80u << 10) - 0x6000;
        EXPECT_EQ(Model().Peek(DRAVO_FCRTH_BASE), high);
    }
}

}  // namespace dravofc_test
