// The tovremlan group's link side on the emulated port: the cable length from the vorp's DSP
// distance, and the speed-dependent interconnect settings made when the module reads a link that
// came up. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_tovremlan.h"
#include "devices/tamb/tambmodel.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambtovremlink_test {

namespace {

// Checks two results that depend on the PHY: the cable length, read through the mell layer on an
// adapter opened directly, and the link-up settings, reached through module 0 with a second port
// wired to the first. Both tests are table-driven and first fill the outputs with values that
// differ from most expected results, so a match shows a real write and an untouched value shows
// that none was made. The module test depends on its order: bring the link up, overwrite the
// registers, then read the link state.
constexpr uint16_t kTovrem = 0x0A12;  // MAC type 18, MAC id 40, copper
constexpr uint32_t kTipg = 0x0410;

// The search text must occur in kTambFunction: if find returned npos, replace would throw
// std::out_of_range.
std::string TovremFunction() {
    std::string function = kTambFunction;
    function.replace(function.find("0x0A04"), 6, "0x0A12");
    return function;
}

class TambTovremLinkTest : public TambAdapterTest {
protected:
    emu::EmuPagedPhy& Vorp() { return *Model().Phy->Phy; }
};

TEST_F(TambTovremLinkTest, CableLengthFromTheDspDistance) {
    // Only bits 2:0 select the range, so 0xFFF5 counts as code 5. The length is the midpoint
    // rounded down: (115 + 150) / 2 gives 132.
    struct Case {
        uint16_t Distance;  // page 5 register 26
        mell_result Result;
        uint16_t Min, Max, Length;
    } cases[] = {{0x0000, MELL_SUCCESS, 0, 60, 30},   {0x0002, MELL_SUCCESS, 115, 150, 132},
                 {0xFFF5, MELL_SUCCESS, 60, 255, 157}, {0x0006, MELL_ERR_PHY, 7, 7, 7},
                 {0x0007, MELL_ERR_PHY, 7, 7, 7}};
    ASSERT_NO_FATAL_FAILURE(OpenTamb({.DeviceId = kTovrem}));
    ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    ASSERT_EQ(Hw().phy.ops.get_cable_length, mell_get_cable_length_tovremlan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Distance);
        Vorp().Set(5, 26, c.Distance);
        // No successful row expects 7, so the rows for codes 6 and 7 prove that an error leaves
        // all three fields unchanged.
        Hw().phy.min_cable_length = Hw().phy.max_cable_length = Hw().phy.cable_length = 7;
        EXPECT_EQ(mell_get_cable_length(&Hw()), c.Result);
        EXPECT_EQ(Hw().phy.min_cable_length, c.Min);
        EXPECT_EQ(Hw().phy.max_cable_length, c.Max);
        EXPECT_EQ(Hw().phy.cable_length, c.Length);
    }
}

class TambTovremLinkModuleTest : public TambModuleTest {};

TEST_F(TambTovremLinkModuleTest, LinkUpSetsTheInterconnectBySpeedAndDuplex) {
    struct Case {
        uint32_t Advertised;  // speed-and-duplex bits both ends share
        uint32_t SpeedDuplex;
        uint16_t Mode;        // interconnect register 0x10
        uint32_t Gap;         // inter-packet gap bits 9:0
        // Bit 11 is cleared at 1000 Mb/s and at full duplex but stays for half duplex; bit 0 must
        // survive in every row.
        uint16_t Vorp6192;    // from 0x0801
    } cases[] = {{0x20, 0x20, 0x0000, 8, 0x0001}, {0x08, 0x08, 0x0004, 9, 0x0001}, {0x04, 0x04, 0x0004, 9, 0x0801},
                 {0x01, 0x01, 0x0004, 9, 0x0801}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Advertised);
        // The partner's 0x2F includes every mode in the table, so the advertised bit alone decides
        // the negotiated speed.
        const std::string partner =
            "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 port_speeds=0x2F wire=0:3:0.0\n";
        ASSERT_EQ(OpenModule({.Extra = partner, .InitFlags = KOP_TAMB_INIT_UNLOAD_DRIVER, .Function = TovremFunction()}),
                  KOP_SUCCESS);
        ASSERT_EQ(mell_setup_init_funcs(&State()->hw, true), MELL_SUCCESS);
        KOP_LINK_SETTINGS settings{};
        settings.Size = 36;
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = c.Advertised;
        settings.AutoNegAdvertisedFlowControl = 3;
        settings.ForcedSpeedDuplex = 0xFFFF;
        settings.LoopbackMode = 0xFFFF;
        settings.FamilyFlag = 1;
        KOP_LINK_STATE state{};
        state.Size = 36;
        ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
        // What the link-up settings change, put elsewhere.
        Model().Phy->Interconnect[0x10] = 0xFFFF;
        Model().Poke(kTipg, 0x00A02C0F);
        Model().Phy->Phy->Set(193, 16, 0x0801);
        // Cleared so that the values checked below come from this read and not from the reset,
        // which was given the same record.
        state = {};
        state.Size = 36;
        ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, c.SpeedDuplex);
        EXPECT_EQ(Model().Phy->Interconnect[0x10], c.Mode);
        // Only bits 9:0 may change: 0x00A02C0F becomes 0x00A02C08 at 1000 Mb/s and 0x00A02C09 at
        // 10/100.
        EXPECT_EQ(Model().Peek(kTipg), 0x00A02C00u | c.Gap);
        EXPECT_EQ(Model().Phy->Phy->Get(193, 16), c.Vorp6192);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace

}  // namespace tambtovremlink_test
