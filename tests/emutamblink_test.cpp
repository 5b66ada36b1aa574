// The emulated gigabit adapter's link (emu/devices/tamb/tamblink.h): the M88 and the chipset-LAN
// PHYs on the wire, autonegotiation against the far end with its speeds and pause, forced modes,
// the PHY reset of CTRL bit 31, the PHY's loopback, and the fibre ports' signal and configuration
// words. Registers are reached as software reaches them; the PHY through MDIC; time is the virtual
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "support/testhost.h"

namespace emutamblink_test {

using namespace emu;

namespace {

// Puts two emulated ports on a virtual cable, or one port on a loopback plug, and checks that PHY
// registers, STATUS and the fibre words follow the link at the right virtual time. LinkMachine
// writes the machine text, Start builds the host from it, and the fixture's helpers then reach a
// port by function number: 0, the default, is the near end and 1 the far end. A negotiated result
// needs a Wait of kAnUs after the change that starts it, while loopback and loss of link are
// mostly checked at once.
constexpr uint64_t kAnUs = 300'000;  // the default autonegotiation time
constexpr uint32_t kTxcw = 0x0178, kRxcw = 0x0180;
// Bits 7:6 are the speed, bit 1 link up and bit 0 full duplex, so 0x83 is 1000 full, 0x43 is 100
// full, 0x42 is 100 half and 0x03 is 10 full.
constexpr uint32_t kStatusLinkBits = 0xC3;  // speed, link up, full duplex
constexpr uint32_t kCtrlPhyReset = 0x80000000u;

// Functions 0:7:0.F of a tula port (device 0x0A04 copper, 0x0A44 fibre), each with its own keys.
std::string LinkMachine(const std::string& first, const std::string& second = "", bool fibre = false, bool two = true) {
    std::string text;
    // With two false the second key string is ignored, so a key such as wire=0:7:0.1, which names
    // function 1, needs both functions.
    for (int f = 0; f < (two ? 2 : 1); ++f) {
        text += "function 0:7:0." + std::to_string(f) + " vendor=0x7A4E device=" + (fibre ? "0x0A44" : "0x0A04") +
                " bar0=mem32:0xC" + std::to_string(f) + "000000:0x20000 model=tamb " + (f == 0 ? first : second) + "\n";
    }
    return text;
}

class EmuTambLinkTest : public ::testing::Test {
protected:
    void Start(const std::string& machine) {
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuWire& Wire() { return H().Component<EmuWire>(); }
    EmuTambModel& Model(uint32_t f = 0) {
        return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, f)->Model);
    }
    // The cast is unchecked, so this suits only a port whose PHY object is an EmuM88Phy.
    EmuM88Phy& Phy(uint32_t f = 0) { return static_cast<EmuM88Phy&>(*Model(f).Phy->Phy); }
    uint16_t PhyRead(uint32_t reg, uint32_t f = 0) {
        // Addresses the PHY at 1, in bits 25:21. Reading is not free of effects: register 1 holds
        // a latched link loss that a read uses up.
        Model(f).WriteDword(tambreg::kMdic, reg << 16 | 1u << 21 | 0x08000000u);
        return static_cast<uint16_t>(Model(f).ReadDword(tambreg::kMdic));
    }
    void PhyWrite(uint32_t reg, uint16_t value, uint32_t f = 0) {
        Model(f).WriteDword(tambreg::kMdic, reg << 16 | 1u << 21 | 0x04000000u | value);
    }
    uint32_t LinkBits(uint32_t f = 0) { return Model(f).ReadDword(tambreg::kStatus) & kStatusLinkBits; }
    void Wait(uint64_t us) { H().SleepMicroseconds(us); }

    std::unique_ptr<TestHost> Host;
};

// ---- autonegotiation ----

TEST_F(EmuTambLinkTest, Autoneg_LinkAfterTheDelayAtTheBestSpeedBothAdvertise) {
    struct Case {
        // The near end keeps its power-on offer, 0x01E1 and 0x0300, so the far end decides the
        // outcome. A far 0x0081 leaves 100 half as the one common mode, hence STATUS 0x42; 0x0001
        // offers no speed, so no link comes up.
        uint16_t Advert, Gig;  // the far end's registers 4 and 9
        uint16_t SpecStatus;   // register 17 bits 15:10 near; 0: no link
        uint32_t Status;       // STATUS link bits
    };
    for (const Case c :
         {Case{0x01E1, 0x0300, 0xBC00, 0x83}, Case{0x01E1, 0x0000, 0x7C00, 0x43}, Case{0x0081, 0x0000, 0x5C00, 0x42},
          Case{0x0041, 0x0000, 0x3C00, 0x03}, Case{0x0001, 0x0000, 0, 0}}) {
        Start(LinkMachine("wire=0:7:0.1"));
        PhyWrite(4, c.Advert, 1);
        PhyWrite(9, c.Gig, 1);
        PhyWrite(0, 0x1340, 1);  // restart: the advertisement counts from now
        Wait(kAnUs - 1000);
        EXPECT_EQ(PhyRead(1) & 0x0024, 0) << "not yet";
        EXPECT_EQ(LinkBits(), 0u);
        Wait(1000);
        const bool up = c.SpecStatus != 0;
        PhyRead(1);  // the latch of the restart's loss
        // The two values differ by 0x24: bit 5, negotiation complete, and bit 2, link.
        EXPECT_EQ(PhyRead(1), up ? 0x796D : 0x7949) << std::hex << c.Advert;
        EXPECT_EQ(PhyRead(17) & 0xFC00, c.SpecStatus) << std::hex << c.Advert;
        EXPECT_EQ(PhyRead(17, 1) & 0xFC00, c.SpecStatus) << "the far end agrees";
        EXPECT_EQ(LinkBits(), c.Status) << std::hex << c.Advert;
        EXPECT_EQ(PhyRead(10) & 0x3C00, c.Gig == 0x0300 ? 0x3C00 : 0) << std::hex << c.Advert;
    }
}

TEST_F(EmuTambLinkTest, Autoneg_PartnerPauseShowsInRegister5) {
    struct Case {
        const char* FarKeys;
        uint16_t NearAdvert;   // near register 4 before the restart
        uint16_t NearPartner;  // near register 5
        uint16_t FarPartner;   // far register 5
    };
    // Register 5 shows the other end's register 4 with the acknowledge bit 0x4000 added, so a near
    // 0x0DE1 is read at the far end as 0x4DE1. Bit 10 is symmetric pause and bit 11 asymmetric;
    // pause=symmetric therefore gives the near end 0x45E1.
    for (const Case c :
         {Case{"", 0x01E1, 0x41E1, 0x41E1}, Case{"", 0x0DE1, 0x41E1, 0x4DE1},
          Case{"pause=symmetric", 0x09E1, 0x45E1, 0x49E1}, Case{"pause=asymmetric", 0x05E1, 0x49E1, 0x45E1},
          Case{"pause=both", 0x01E1, 0x4DE1, 0x41E1}}) {
        Start(LinkMachine("wire=0:7:0.1", c.FarKeys));
        PhyWrite(4, c.NearAdvert);
        // 0x9140 is the reset bit 15 on top of 0x1140. The reset keeps register 4, so the
        // advertisement just written is the one negotiated.
        PhyWrite(0, 0x9140);  // commit with a reset
        EXPECT_EQ(PhyRead(5), 0) << "nothing before the negotiation ends";
        Wait(kAnUs);
        EXPECT_EQ(PhyRead(5), c.NearPartner) << c.FarKeys << " " << std::hex << c.NearAdvert;
        EXPECT_EQ(PhyRead(5, 1), c.FarPartner) << c.FarKeys << " " << std::hex << c.NearAdvert;
    }
}

TEST_F(EmuTambLinkTest, Autoneg_AdvertisementWaitsForTheNextNegotiation) {
    Start(LinkMachine("wire=loopback", "", false, false));
    Wait(kAnUs);
    PhyWrite(4, 0x0DE1);
    EXPECT_EQ(PhyRead(5), 0x41E1);
    EXPECT_EQ(PhyRead(1) & 0x0004, 0x0004) << "writing the advertisement leaves the link alone";
    PhyWrite(0, 0x1340);
    Wait(kAnUs);
    EXPECT_EQ(PhyRead(5), 0x4DE1) << "a loopback plug shows the port its own advertisement";
}

TEST_F(EmuTambLinkTest, LinkBit_LatchedLowReadsZeroOnceAfterALoss) {
    Start(LinkMachine("wire=loopback", "", false, false));
    Wait(kAnUs);
    // A single read shows the link here, so the time before the first link-up does not count as a
    // latched loss.
    EXPECT_EQ(PhyRead(1) & 0x0004, 0x0004);
    EmuWirePort& port = *Wire().FindPort(Model().Pci().Location.Packed());
    Wire().Unplug(port);
    Wire().PlugLoopback(port);
    Wait(kAnUs);
    // Register 17 is read first because reading register 1 would use up the latch that the next
    // check needs.
    EXPECT_EQ(PhyRead(17) & 0x0400, 0x0400) << "register 17 shows the link as it is";
    EXPECT_EQ(PhyRead(1) & 0x0004, 0) << "the loss, once";
    EXPECT_EQ(PhyRead(1) & 0x0004, 0x0004);
}

// ---- forced modes ----

TEST_F(EmuTambLinkTest, Forced_PhyControlSpeedAndTheMacForceBits) {
    struct Case {
        uint16_t Control;  // near register 0, autonegotiation off
        uint32_t Ctrl;     // near CTRL
        uint16_t SpecStatus;
        uint32_t Status;
    };
    // Control 0x2100 is 100 full, 0x0000 is 10 half and 0x0140 is 1000 full. In the last case CTRL
    // 0x1940 sets force duplex (0x1000), force speed (0x0800) and speed 100 (0x0100) with the
    // full-duplex bit clear, so STATUS turns to 0x42 while register 17 still reports the PHY's own
    // 1000 full.
    for (const Case c :
         {Case{0x2100, 0x0040, 0x6C00, 0x43}, Case{0x0000, 0x0040, 0x0C00, 0x02}, Case{0x0140, 0x0040, 0xAC00, 0x83},
          // CTRL force speed 100 and force half duplex over the PHY's 1000 full.
          Case{0x0140, 0x1940, 0xAC00, 0x42}}) {
        Start(LinkMachine("wire=0:7:0.1"));
        Model().WriteDword(tambreg::kCtrl, c.Ctrl);
        PhyWrite(0, c.Control);
        Wait(kAnUs);
        PhyRead(1);
        EXPECT_EQ(PhyRead(1), 0x794D) << "link, no autonegotiation " << std::hex << c.Control;
        EXPECT_EQ(PhyRead(17) & 0xFC00, c.SpecStatus) << std::hex << c.Control;
        EXPECT_EQ(LinkBits(), c.Status) << std::hex << c.Control << " " << c.Ctrl;
        EXPECT_EQ(PhyRead(5), 0) << "no pages from a forced end";
        EXPECT_EQ(PhyRead(5, 1), 0) << "nor to it";
    }
}

TEST_F(EmuTambLinkTest, Forced_PowerDownDropsBothEnds) {
    Start(LinkMachine("wire=0:7:0.1"));
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(1), 0x83u);
    PhyWrite(0, 0x1940);
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(0), 0u);
    EXPECT_EQ(LinkBits(1), 0u);
    // Clearing power-down bit 11 is enough to negotiate again; the restart bit 0x0200 is not set.
    PhyWrite(0, 0x1140);
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(1), 0x83u);
}

// ---- resets and loopback ----

TEST_F(EmuTambLinkTest, PhyReset_CtrlBit31HoldsThePhyAtPowerOnValuesWithTheLinkDown) {
    Start(LinkMachine("wire=loopback", "", false, false));
    // Placed directly in the PHY, not through MDIC: 0x0282 has 5 in bits 9:7 and bit 1 set. The
    // check after the reset looks at these low ten bits alone.
    Phy().Set(0, 17, 0x0282);  // cable length 5, polarity reversed
    PhyWrite(4, 0x0DE1);
    PhyWrite(9, 0x0200);
    PhyWrite(16, 0x0808);
    PhyWrite(0, 0x0100);
    Wait(kAnUs);
    ASSERT_EQ(LinkBits(), 0x03u);
    Model().WriteDword(tambreg::kCtrl, kCtrlPhyReset);
    EXPECT_EQ(LinkBits(), 0u);
    // Twice the negotiation time passes, so a link still down shows that the bit acts as a level
    // and not as a pulse.
    Wait(2 * kAnUs);
    EXPECT_EQ(LinkBits(), 0u) << "held";
    Model().WriteDword(tambreg::kCtrl, 0);
    for (const auto& [reg, value] : {std::pair{0, 0x1140}, {4, 0x01E1}, {9, 0x0300}, {16, 0}})
        EXPECT_EQ(PhyRead(reg), value) << reg;
    EXPECT_EQ(PhyRead(17) & 0x03FF, 0x0282) << "what the cable gives stays";
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(), 0x83u);
    // The PHY's own reset renegotiates and keeps the registers.
    PhyWrite(4, 0x0DE1);
    // Unlike CTRL bit 31, this reset leaves register 4 at 0x0DE1. Bit 15 clears itself, so
    // register 0 reads 0x1140, and the count of 1 shows that the earlier reset through CTRL left
    // none behind.
    PhyWrite(0, 0x9140);
    EXPECT_EQ(Phy().Resets, 1u);
    EXPECT_EQ(PhyRead(0), 0x1140);
    EXPECT_EQ(LinkBits(), 0u);
    Wait(kAnUs);
    EXPECT_EQ(PhyRead(4), 0x0DE1);
    EXPECT_EQ(PhyRead(5) & 0x0C00, 0x0C00);
}

TEST_F(EmuTambLinkTest, PhyLoopback_LinkUpAtTheForcedSpeedAndTheLineDropped) {
    Start(LinkMachine("wire=0:7:0.1"));
    Wait(kAnUs);
    // 0x6100 is loopback (0x4000), speed 100 (0x2000) and full duplex (0x0100). No Wait follows,
    // since this mode does not negotiate.
    PhyWrite(0, 0x6100);
    EXPECT_EQ(LinkBits(0), 0x43u) << "up at once at 100 full";
    EXPECT_EQ(PhyRead(1) & 0x0020, 0) << "nothing negotiated";
    EXPECT_EQ(LinkBits(1), 0u) << "the far end lost the line";
    EXPECT_EQ(Wire().FindPort(Model().Pci().Location.Packed())->LoopbackMode, 2u);
    PhyWrite(0, 0x1140);
    EXPECT_EQ(Wire().FindPort(Model().Pci().Location.Packed())->LoopbackMode, 0u);
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(1), 0x83u);
}

TEST_F(EmuTambLinkTest, OtherPhyFamilies_StatusFollowsTheWireAndThePhyStaysStorage) {
    Start(LinkMachine("phy=rux wire=loopback", "", false, false));
    EXPECT_EQ(LinkBits(), 0x83u);
    // On an M88 this power-down bit would drop the link; here the value is merely stored and
    // STATUS keeps following the wire.
    PhyWrite(0, 0x0800);
    EXPECT_EQ(LinkBits(), 0x83u);
    EXPECT_EQ(PhyRead(1), 0) << "nothing computed";
}

// The chipset-LAN PHYs (vuz, rulo, merro) on a cable to a tula port: negotiated as the M88, page 0's
// register 17 and STATUS show the result, power-down drops both ends, loopback is up at once.
TEST_F(EmuTambLinkTest, ChipsetLanPhys_NegotiatePowerDownAndLoopBack) {
    for (const char* device : {"0x0A13", "0x0A16", "0x0A17"}) {
        SCOPED_TRACE(device);
        Start(std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
              " bar0=mem32:0xC0000000:0x20000 model=tamb wire=0:7:0.1\n"
              "function 0:7:0.1 vendor=0x7A4E device=0x0A04 bar0=mem32:0xC1000000:0x20000 model=tamb\n");
        auto read = [&](uint32_t reg) {
            // These PHYs answer at address 2, so the fixture's PhyRead and PhyWrite, fixed to
            // address 1, cannot be used for the near end.
            Model().WriteDword(tambreg::kMdic, reg << 16 | 2u << 21 | 0x08000000u);
            return static_cast<uint16_t>(Model().ReadDword(tambreg::kMdic));
        };
        auto write = [&](uint32_t reg, uint16_t value) {
            Model().WriteDword(tambreg::kMdic, reg << 16 | 2u << 21 | 0x04000000u | value);
        };
        Wait(kAnUs);
        EXPECT_EQ(read(1) & 0x0024, 0x0024);
        EXPECT_EQ(read(17) & 0xFC00, 0xBC00);
        EXPECT_EQ(LinkBits(), 0x83u);
        write(0, 0x1940);  // power down
        EXPECT_EQ(LinkBits(), 0u);
        EXPECT_EQ(LinkBits(1), 0u);
        write(0, 0x6100);  // loopback at 100 Mb/s full duplex
        EXPECT_EQ(LinkBits(), 0x43u);
        EXPECT_EQ(Wire().FindPort(Model().Pci().Location.Packed())->LoopbackMode, 2u);
        write(0, 0x1340);  // back to negotiating
        Wait(kAnUs);
        EXPECT_EQ(LinkBits(1), 0x83u);
        EXPECT_EQ(LinkBits(), 0x83u);
    }
}

// ---- fibre ----

TEST_F(EmuTambLinkTest, Fibre_SignalConfigWordsAndLink) {
    struct Case {
        const char* Keys;
        // Bit 30 is synchronisation, bit 29 configuration words arriving and bit 27 an invalid
        // one. So 0x60000000 is a good partner, 0x40000000 a signal without configuration words,
        // and 0x68000000 words that are flagged invalid; the last two never negotiate a link.
        uint32_t Rxcw;     // bits 31:27 of RXCW
        bool Signal;       // CTRL bit 19
        bool AutonegLink;  // STATUS link with TXCW bit 31
    };
    for (const Case c :
         {Case{"wire=loopback", 0x60000000u, true, true},
          Case{"wire=loopback partner_cfg=none", 0x40000000u, true, false},
          Case{"wire=loopback partner_cfg=invalid", 0x68000000u, true, false}, Case{"", 0, false, false}}) {
        Start(LinkMachine(c.Keys, "", true, false));
        Model().WriteDword(kTxcw, 0x800001A0u);
        Model().WriteDword(tambreg::kCtrl, 0);
        EXPECT_EQ(Model().ReadDword(tambreg::kCtrl) >> 19 & 1, c.Signal ? 1u : 0u) << c.Keys;
        EXPECT_EQ(Model().ReadDword(kRxcw) & 0xF8000000u, c.Rxcw) << c.Keys;
        Wait(kAnUs);
        EXPECT_EQ(LinkBits(), c.AutonegLink ? 0x83u : 0u) << c.Keys;
        if (c.AutonegLink) {
            // The plug returns the sent 0x01A0, and the acknowledge bit 0x4000 makes it 0x41A0.
            EXPECT_EQ(Model().ReadDword(kRxcw) & 0xFFFF, 0x41A0u) << "its own word, acknowledged";
        }
        // Forced: autonegotiation off and set link up; link wherever a signal arrives.
        Model().WriteDword(kTxcw, 0x000001A0u);
        // 0x41 is set link up (0x40) with full duplex (0x01). The link is checked without a Wait
        // because a forced end does not negotiate.
        Model().WriteDword(tambreg::kCtrl, 0x41);
        EXPECT_EQ(LinkBits(), c.Signal ? 0x83u : 0u) << c.Keys;
        if (c.Signal) {
            EXPECT_EQ(Model().ReadDword(kRxcw) >> 29 & 1, 0u) << "a forced end sends no /C/";
        }
    }
}

TEST_F(EmuTambLinkTest, Fibre_LinkResetHoldsTheLinkDownUntilCleared) {
    Start(LinkMachine("wire=0:7:0.1", "", true));
    for (uint32_t f = 0; f < 2; ++f) Model(f).WriteDword(kTxcw, 0x800001A0u);
    Wait(kAnUs);
    EXPECT_EQ(LinkBits(), 0x83u);
    Model(1).WriteDword(tambreg::kCtrl, 0x08);
    EXPECT_EQ(Model().ReadDword(tambreg::kCtrl) >> 19 & 1, 0u) << "no signal from a far end in link reset";
    EXPECT_EQ(LinkBits(), 0u);
    Model(1).WriteDword(tambreg::kCtrl, 0);
    // The full negotiation time counts from the release of the link reset: still down after
    // 299,000 us, up at 300,000.
    Wait(kAnUs - 1000);
    EXPECT_EQ(LinkBits(), 0u);
    Wait(1000);
    EXPECT_EQ(LinkBits(), 0x83u);
}

}  // namespace

}  // namespace emutamblink_test
