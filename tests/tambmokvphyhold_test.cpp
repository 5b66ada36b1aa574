// The chipset-LAN ports' PHY as the MAC sees it, opened through module 0: CTRL's PHY reset bit
// holding the PHY in reset, and the link STATUS shows while a rux-family PHY loops inside. Every
// wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "support/tambadapter.h"

namespace tambmokvphyhold_test {

namespace {

constexpr uint32_t kOpenFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_UNLOAD_DRIVER;
constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008;
constexpr uint32_t kCtrlPhyReset = 0x80000000, kStatusLinkUp = 0x2;

// Both tests call Open first, since Handle and the register model belong to the opened module.
// LinkBecomes then polls STATUS while the virtual clock advances.
class TambMokvPhyHoldTest : public TambModuleTest {
protected:
    // A failed ASSERT here returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. With `partner` set, a second function is
    // wired to 0:3:0.0 as the far end of the link.
    void Open(uint16_t device, const std::string& keys, bool partner) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=tamb bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 "
                      "caps=msi,pm@0xC8 driver=tambg unit=0",
                      device);
        const std::string far_end =
            partner ? "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 port_speeds=0x3F wire=0:3:0.0\n" : "";
        ASSERT_EQ(OpenModule({.Keys = keys, .Extra = far_end, .InitFlags = kOpenFlags, .Function = line, .Driver = true}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }
    // Waits up to `ms` virtual milliseconds for STATUS to show the link as `up`.
    bool LinkBecomes(bool up, uint32_t ms) {
        // The bound is inclusive: 5000 allows 5001 reads, and 0 still reads STATUS once.
        for (uint32_t i = 0; i <= ms; ++i) {
            if (((Model().ReadDword(kStatus) & kStatusLinkUp) != 0) == up) return true;
            KopDelayMicroseconds(1000);
        }
        return false;
    }
};

TEST_F(TambMokvPhyHoldTest, PhyResetBitHoldsTheChipsetPhyUntilReleased) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0A13, "", true));
    ASSERT_TRUE(LinkBecomes(true, 5000));
    emu::EmuPagedPhy& phy = *Model().Phy->Phy;
    // 0x0061 lacks bits 7 and 8 of the power-on value 0x01E1, so reading 0x01E1 later proves that
    // the PHY was really reset.
    phy.Set(0, 4, 0x0061);  // an advertisement the reset takes back
    // Kept so that the release writes back the same CTRL value without the reset bit, leaving the
    // other bits as they were.
    const uint32_t ctrl = Model().ReadDword(kCtrl);
    Model().WriteDword(kCtrl, ctrl | kCtrlPhyReset);
    EXPECT_EQ(Model().ReadDword(kStatus) & kStatusLinkUp, 0u) << "no link while held";
    // A second look after two seconds tells a held reset from a momentary drop of the link.
    KopDelayMicroseconds(2'000'000);
    EXPECT_EQ(Model().ReadDword(kStatus) & kStatusLinkUp, 0u) << "still none while held";
    EXPECT_EQ(phy.Get(0, 4), 0x01E1) << "the power-on advertisement";
    Model().WriteDword(kCtrl, ctrl);
    EXPECT_TRUE(LinkBecomes(true, 5000)) << "the release renegotiates";
}

TEST_F(TambMokvPhyHoldTest, RuxLoopbackShowsTheLinkAtTheForcedSpeed) {
    struct Case {
        const char* Name;
        const char* Keys;
        uint32_t Speed;
        uint32_t StatusBits;  // STATUS bits 7:6 and 0 while looping
    } cases[] = {{"rux_3 at 100 (Asterlo waits for it)", "phy=rux phy_id=0x02A80390", 0x8, 0x41},
                 {"pov at 10", "phy=rux phy_id=0x02A80310", 0x2, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // No far end is wired in, so the link checked below has to come from the loopback itself.
        ASSERT_NO_FATAL_FAILURE(Open(0x0A13, c.Keys, false));
        const uint64_t start = Host->host().NowNanoseconds();
        const uint32_t status = TambResetLinkForced(Handle, KOP_TAMB_LOOPBACK_PHY, c.Speed);
        // Either status passes here; the recorded loopback mode and STATUS below decide the case.
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
        EXPECT_LT(Host->host().NowNanoseconds() - start, 2'000'000'000u) << "no wait for a link that is there";
        ASSERT_EQ(State()->loopback_mode, KOP_TAMB_LOOPBACK_PHY);
        const uint32_t reg = Model().ReadDword(kStatus);
        EXPECT_EQ(reg & kStatusLinkUp, kStatusLinkUp);
        // The mask 0xC1 keeps bits 7, 6 and 0: 0x41 is speed field 01 with bit 0 set, 0x01 is
        // speed field 00 with bit 0 set.
        EXPECT_EQ(reg & 0xC1u, c.StatusBits);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace

}  // namespace tambmokvphyhold_test
