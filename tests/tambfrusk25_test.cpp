// The Frusk part (MAC id 72) in PHY loopback end to end, opened through module 0 for transmit and
// receive: the link reset's loopback script on the wyt PHY at each speed, 2.5 Gb/s included (the
// control word, the internal port's loopback words through MDIO address 31 while MDICNFG names it,
// MDICNFG given back), the link the MAC then shows, frames coming back, and the way back onto the
// wire. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambphy.h"
#include "support/tambadapter.h"

namespace tambfrusk25_test {

namespace {

constexpr uint16_t kFrusk = 0x0A26;
constexpr uint32_t kOpenFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_UNLOAD_DRIVER;
constexpr uint32_t kStatus = 0x0008, kMdicnfg = 0x0E04;
constexpr uint32_t kStatusLinkUp = 0x2, kStatusSpeedShift = 6, kStatus2500 = 1u << 22;
constexpr uint16_t kLoopWordsPage = 0xB001;

class TambFrusk25Test : public TambModuleTest {
protected:
    void SetUp() override {
        ASSERT_EQ(OpenModule({.InitFlags = kOpenFlags, .Function = TambFunctionOf(kFrusk), .Driver = true}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    }
    // Asks the link reset for a loopback mode at a forced speed (speed-and-duplex bit).
    void Loop(uint32_t mode, uint32_t speed) {
        const uint32_t status = TambResetLinkForced(Handle, mode, speed);
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
    }
    // Sends a broadcast frame; true when it comes back equal within 5 ms (a long frame takes 1.2 ms
    // at 10 Mb/s).
    bool FrameComesBack(uint32_t size) {
        std::vector<uint8_t> frame(size);
        for (uint32_t i = 0; i < size; ++i) frame[i] = i < 6 ? 0xFF : static_cast<uint8_t>(i * 11 + 5);
        if (KopTransmitDataOnQueue(Handle, 0, frame.data(), size, nullptr) != KOP_SUCCESS) return false;
        std::vector<uint8_t> got(2048);
        for (int attempt = 0; attempt < 500; ++attempt) {
            uint32_t length = static_cast<uint32_t>(got.size());
            uint32_t info = 0;
            if (KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &info) == KOP_SUCCESS)
                return length == size && std::equal(frame.begin(), frame.end(), got.begin());
            KopDelayMicroseconds(10);
        }
        return false;
    }
    emu::EmuWytPhy& Wyt() { return dynamic_cast<emu::EmuWytPhy&>(*Model().Phy->Phy); }
    uint32_t Status() { return Model().ReadDword(kStatus); }
};

// The Frusk part on the wire: a loopback plug (wire=loopback) or a partner at 0:4:0.0 that offers
// 10 to 1000 Mb/s.
class TambFruskWireTest : public TambModuleTest {
protected:
    void Open(const std::string& keys, const std::string& extra = "") {
        ASSERT_EQ(OpenModule({.Keys = keys,
                              .Extra = extra,
                              .InitFlags = kOpenFlags,
                              .Function = TambFunctionOf(kFrusk),
                              .Driver = true}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }
    // The link state once the link is up (or after a second of virtual time without it).
    KOP_LINK_STATE LinkOnceUp() {
        KOP_LINK_STATE state{};
        for (int wait = 0; wait < 100; ++wait) {
            state = {};
            state.Size = sizeof(state);
            EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
            if (state.LinkEstablished != 0) break;
            KopDelayMilliseconds(10);
        }
        return state;
    }
};

}  // namespace

// Through a loopback plug the external loopback links at the speed asked: the wyt offers what its
// advertisement registers hold.
TEST_F(TambFruskWireTest, ExternalLoopbackLinksAtTheSpeedAsked) {
    for (const uint32_t speed : {0x2u, 0x8u, 0x20u, 0x400u}) {
        SCOPED_TRACE(speed);
        ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
        Model().Poke(0x0E30, Model().Peek(0x0E30) | 1u << 28);
        const uint32_t status = TambResetLinkForced(Handle, KOP_TAMB_LOOPBACK_EXTERNAL, speed);
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
        EXPECT_EQ(Model().Peek(0x0E30) & 1u << 28, 0u) << "EEE parameter 5 turned off";
        const KOP_LINK_STATE state = LinkOnceUp();
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, speed);
        CloseModule();
    }
}

// A speed forced in the wyt's control word (autonegotiation off) is the speed the link runs at
// against a partner; a restarted autonegotiation goes back to the best common speed.
TEST_F(TambFruskWireTest, ForcedSpeedIsTheSpeedOnTheWire) {
    ASSERT_NO_FATAL_FAILURE(Open(
        "wire=0:4:0.0", "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 wire=0:3:0.0 port_speeds=0x3F\n"));
    const struct {
        const char* Name;
        uint16_t Control;
        uint32_t Speed;
    } cases[] = {
        {"forced 100 full", 0x2100, 0x8},
        {"forced 10 full", 0x0100, 0x2},
        {"forced 1000 full", 0x0140, 0x20},
        {"autonegotiation restarted", 0x1200, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(KopWritePhyRegister16(Handle, 0, c.Control), KOP_SUCCESS);
        const KOP_LINK_STATE state = LinkOnceUp();
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Speed);
    }
}

TEST_F(TambFrusk25Test, PhyLoopbackBringsFramesBackAtEachSpeed) {
    const struct {
        const char* Name;
        uint32_t Speed;
        uint16_t Control;
        uint16_t LoopWord;    // the second loopback word on the internal port
        uint32_t SpeedCode;   // STATUS bits 7:6
        bool TwoAndAHalf;     // STATUS bit 22
    } cases[] = {
        {"2500", 0x400, 0x6140, 0x1BC, 2, true},
        {"1000", 0x20, 0x4140, 0xBC, 2, false},
        {"100", 0x8, 0x6100, 0x7C, 1, false},
        {"10", 0x2, 0x4100, 0x3C, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_PHY, c.Speed));
        EXPECT_EQ(State()->loopback_mode, KOP_TAMB_LOOPBACK_PHY);
        EXPECT_EQ(Wyt().Get(0, 0), c.Control) << "the internal port's words did not reach the control word";
        EXPECT_EQ(Model().Phy->WytPort->Get(kLoopWordsPage, 0), c.LoopWord);
        EXPECT_EQ(Model().Peek(kMdicnfg), 0u);
        const uint32_t status = Status();
        EXPECT_NE(status & kStatusLinkUp, 0u);
        EXPECT_EQ((status >> kStatusSpeedShift) & 3, c.SpeedCode);
        EXPECT_EQ((status & kStatus2500) != 0, c.TwoAndAHalf);
        EXPECT_TRUE(FrameComesBack(64));
        EXPECT_TRUE(FrameComesBack(1514));
    }
}

// A request without a speed loops at 2.5 Gb/s on this part; turning loopback off leaves the PHY's
// loop, and without a partner on the wire the frame is lost.
TEST_F(TambFrusk25Test, UnnamedSpeedLoopsAtTwoAndAHalfAndModeZeroEndsTheLoop) {
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_PHY, 0x1));
    EXPECT_NE(Status() & kStatus2500, 0u);
    EXPECT_TRUE(FrameComesBack(128));
    ASSERT_NO_FATAL_FAILURE(Loop(0, 0x400));
    EXPECT_EQ(State()->loopback_mode, 0u);
    EXPECT_EQ(Wyt().Get(0, 0) & 0x4000, 0);
    EXPECT_EQ(Status() & kStatusLinkUp, 0u);
    EXPECT_FALSE(FrameComesBack(128));
}

}  // namespace tambfrusk25_test
