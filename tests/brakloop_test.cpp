// Loopback modes of the 40G ports: MAC loopback by the firmware's command or by the switch and MAC
// registers, PHY and external loopback on the Sintrel, clause-22 and Bcm devices, switch loopback
// through a VEB, the FPGA platform's register, the line loopback and the removal of the default
// MAC filter, on emulated adapters opened through module 5, with frames looping on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_osdep.h"
#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakphydev.h"
#include "emupci.h"
#include "emuwire.h"
#include "support/brakadapter.h"
#include "support/testhost.h"

namespace brakloop_test {

namespace {

// Function `number` of the adapter, with its own BARs and unit.
std::string LoopFunction(const char* device, int number = 0) {
    const std::string n = std::to_string(number);
    return "function 0:3:0." + n + " vendor=0x7A4E device=" + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF" + n +
           "000000:0x800000 bar3=mem64p:0xE" + n + "000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=" + n;
}

class BrakLoopTest : public BrakModuleTest {
protected:
    // Opens function PF of the adapter (port PF & 3); the keys go on function 0's line.
    void Open(const char* device = "0x2000", const std::string& keys = "", uint8_t pf = 0) {
        ModuleOpen open;
        open.Keys = keys;
        open.Function = LoopFunction(device);
        if (pf != 0) open.Extra = LoopFunction(device, pf) + "\n";
        open.FunctionNumber = pf;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        // The firmware module carries the running firmware's version (major, minor: little-endian
        // words at 0x3C8 of module pointer 0x0B).
        emu::EmuBrakAdapter& a = Model().Adapter();
        uint32_t base = 0;
        ASSERT_TRUE(emu::BrakModuleBase(a, 0x0B, &base));
        a.Flash.Write(base + 0x3C8, static_cast<uint8_t>(a.FwMajor));
        a.Flash.Write(base + 0x3C9, static_cast<uint8_t>(a.FwMajor >> 8));
        a.Flash.Write(base + 0x3CA, static_cast<uint8_t>(a.FwMinor));
        a.Flash.Write(base + 0x3CB, static_cast<uint8_t>(a.FwMinor >> 8));
        // The caller's admin queue: the tools queue, held through the test.
        ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Handle != nullptr) _KopBrakReleaseToolsAq(Handle);
        CloseModule();
    }
    KopBrakFamilyState& State() { return *_KopBrakState(Handle); }
    const emu::EmuBrakDescriptor& Last(uint16_t opcode) { return Model().Adapter().LastByOpcode[opcode]; }
    uint32_t Mode() {
        uint32_t mode = 0xFF;
        EXPECT_EQ(_KopBrakGetLoopbackMode(Handle, &mode), KOP_SUCCESS);
        return mode;
    }
    uint32_t PortLoop() { return Model().Link.Port->LoopbackMode; }
    // A frame sent from the port comes back to it.
    bool FrameLoops() {
        emu::EmuWire& wire = *Model().Link.Wire;
        emu::EmuWirePort& port = *Model().Link.Port;
        const uint64_t before = port.FramesArrived;
        if (!wire.Transmit(port, std::vector<uint8_t>(64, 0x5A))) return false;
        wire.Charge(1'000'000);
        wire.DeliverDue();
        return port.FramesArrived > before;
    }

};

// ---- MAC loopback ----

TEST_F(BrakLoopTest, Mac_Firmware6_ByCommandAndReadBack) {
    Open();
    EXPECT_FALSE(FrameLoops());
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
    EXPECT_EQ(Last(0x0618).Byte(16), 1);
    EXPECT_EQ(Last(0x0618).Byte(17), 0);
    EXPECT_EQ(Last(0x0618).Byte(18), 0);
    EXPECT_EQ(Mode(), 1u);
    EXPECT_TRUE(FrameLoops());
    // Asking for the current mode does nothing.
    const uint32_t sent = Commands(0x0618);
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
    EXPECT_EQ(Commands(0x0618), sent);
    EXPECT_EQ(Commands(0x0211), 0u);  // no switch method

    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(Last(0x0618).Byte(16), 0);
    EXPECT_EQ(Mode(), 0u);
    EXPECT_EQ(PortLoop(), 0u);
}

TEST_F(BrakLoopTest, Mac_FirmwareRefuses_False) {
    Open("0x2000", "fault_0x0618=5");
    EXPECT_FALSE(_KopBrakSetLoopbackMode(Handle, 1));
    EXPECT_EQ(PortLoop(), 0u);
}

// Below firmware 6 the switch allows loopback and the MAC registers loop the port; the disable
// restores the set-up word's saved bits.
TEST_F(BrakLoopTest, Mac_Firmware5_SwitchAndRegisterMethod) {
    Open("0x2000", "fw_version=5.2");
    Model().Poke(0x8C260, 0x20800700);
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
    EXPECT_EQ(Commands(0x0618), 0u);
    EXPECT_EQ(Commands(0x0230), 0u);  // no VEB for MAC loopback on the first generation
    ASSERT_EQ(Commands(0x0211), 1u);
    const bool wide = State().Port40G != 0;
    EXPECT_EQ(Model().Peek(wide ? 0x1E3050 : 0x1E2000) & (wide ? 0x1u : 0x8000u), wide ? 0x1u : 0x8000u);
    EXPECT_EQ(Model().Peek(0x8C260), 0x40000000u | (wide ? 0x500u : 0x400u));
    EXPECT_EQ(Model().Peek(0x8E040), 7u);
    EXPECT_EQ(Mode(), 1u);
    EXPECT_TRUE(FrameLoops());

    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(Model().Peek(0x1E3050) & 1u, 0u);
    EXPECT_EQ(Model().Peek(0x1E2000) & 0x8000u, 0u);
    EXPECT_EQ(Model().Peek(0x8C260), 0x20000700u);
    EXPECT_EQ(Model().Peek(0x8E040), 1u);
    EXPECT_EQ(Mode(), 0u);
    EXPECT_FALSE(FrameLoops());
}

// The register method's port loopback words travel as the set-up word does: through the firmware
// while the flash programming mode is 0, directly in programming mode; they are one register per
// port, so the firmware road does not shift them by the port.
TEST_F(BrakLoopTest, Mac_RegisterMethod_PortWordsTakeTheRoutedRoad) {
    struct Row {
        uint8_t Pf;
        bool Programming;
        uint32_t Register;  // the register the port's last write names
        uint32_t On, Off;   // its value after the enable and after the disable
    };
    constexpr uint32_t kLaneWindow = 0xF0009038;
    const Row rows[] = {
        {0, false, 0x8E040, 7, 1},      {1, false, 0x8E044, 7, 1},
        {2, false, 0xA403C, 0x6, 0},    {3, false, 0xA403C, 0x30, 0},
        {0, true, 0x8E040, 7, 1},       {2, true, 0xA403C, 0x6, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "PF " << int{row.Pf} << (row.Programming ? ", programming mode" : ""));
        Open("0x2000", row.Programming ? "fw_version=5.2 programming_mode=1" : "fw_version=5.2", row.Pf);
        if (HasFatalFailure()) return;
        const bool lane = row.Register == 0xA403C;
        const auto word = [&] {
            if (!lane) return Model().Peek(row.Register);
            const auto it = Model().Ieee.Window.find(kLaneWindow);
            return it == Model().Ieee.Window.end() ? 0u : it->second;
        };
        const uint32_t writes = Commands(0xFF04);
        ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
        EXPECT_EQ(word(), row.On);
        if (row.Programming) {
            EXPECT_EQ(Commands(0xFF04), writes);
        } else {
            EXPECT_EQ(Last(0xFF04).Dword(20), row.Register);
            EXPECT_EQ(Last(0xFF04).Dword(28), row.On);
            if (lane) {
                EXPECT_EQ(Last(0xFF03).Dword(20), row.Register);
            }
        }
        ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
        EXPECT_EQ(word(), row.Off);
        if (!row.Programming) {
            EXPECT_EQ(Last(0xFF04).Dword(20), row.Register);
            EXPECT_EQ(Last(0xFF04).Dword(28), row.Off);
        }
        _KopBrakReleaseToolsAq(Handle);
        CloseModule();
    }
}

// ---- switch loopback ----

TEST_F(BrakLoopTest, Switch_ThroughAVebAndBack) {
    Open();
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 6));
    EXPECT_EQ(Commands(0x0230), 1u);
    EXPECT_NE(State().VebSeid, 0);
    EXPECT_EQ(State().SwitchLoopback, 1);
    EXPECT_EQ(Mode(), 6u);
    EXPECT_TRUE(FrameLoops());

    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(Commands(0x0243), 1u);
    EXPECT_EQ(State().VebSeid, 0);
    EXPECT_EQ(State().SwitchLoopback, 0);
    EXPECT_TRUE(Model().PhyBus.Vebs.empty());
    EXPECT_EQ(Mode(), 0u);
    EXPECT_FALSE(FrameLoops());
}

// A VEB that has gone is forgotten with a warning; the VSI still loses its VEB bit.
TEST_F(BrakLoopTest, Switch_VebGone_ForgottenAndDisabled) {
    Open();
    ASSERT_EQ(_KopBrakSetLoopbackOnSwitch(Handle, 6, true), KOP_SUCCESS);
    Model().PhyBus.Vebs.clear();
    EXPECT_EQ(_KopBrakSetLoopbackOnSwitch(Handle, 6, false), KOP_SUCCESS);
    EXPECT_EQ(State().VebSeid, 0);
    EXPECT_EQ(Commands(0x0243), 0u);
    EXPECT_EQ(State().MainVsi.info[3] & 0x60, 0x40);  // loopback allowed, no VEB
}

TEST_F(BrakLoopTest, Switch_VsiReadFails_ConfigurationFailed) {
    Open("0x2000", "fault_0x0212=5");
    EXPECT_EQ(_KopBrakSetLoopbackOnSwitch(Handle, 6, true), KOP_CONFIGURATION_FAILED);
    EXPECT_EQ(Commands(0x0230), 0u);
}

// ---- the Sintrel PHY ----

TEST_F(BrakLoopTest, Sintrel_PhyAndExternalLoopback) {
    Open("0x2049", "wire=loopback");
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 2));
    EXPECT_EQ(Model().Adapter().Mdio.Phy(0, emu::BrakMdioPortAddress(Model()))->Read45(4, 0xC444), 0x0803);
    EXPECT_EQ(Model().Peek(0x8C260), 0x80000404u);
    EXPECT_EQ(Last(0x0622).Byte(16), 0x30);
    EXPECT_EQ(Mode(), 2u);
    EXPECT_EQ(PortLoop(), 2u);

    // From PHY to external: the PHY loopback goes off first.
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 4));
    emu::EmuPhyDevice* phy = Model().Adapter().Mdio.Phy(0, emu::BrakMdioPortAddress(Model()));
    EXPECT_EQ(phy->Read45(4, 0xC444), 0);
    EXPECT_EQ(phy->Read45(1, 0xE400) & 0x8000, 0x8000);
    EXPECT_EQ(Mode(), 4u);

    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(phy->Read45(1, 0xE400) & 0x8000, 0);
    EXPECT_EQ(Last(0x0622).Byte(16), 0);
    EXPECT_EQ(Mode(), 0u);
}

// A PHY that never shows the loopback: five checks a second apart, then the loopback is undone.
TEST_F(BrakLoopTest, Sintrel_LoopbackNeverShows_UndoneAfterFiveSeconds) {
    Open("0x2049", "wire=loopback");
    auto* phy = dynamic_cast<emu::EmuSintrelPhy*>(emu::BrakPortPhy(Model()));
    ASSERT_NE(phy, nullptr);
    phy->NeverLoops = true;
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_FALSE(_KopBrakSetLoopbackMode(Handle, 2));
    EXPECT_GE(Host->host().NowNanoseconds() - start, 5'000'000'000u);
    EXPECT_EQ(phy->Read45(4, 0xC444), 0);
}

// ---- external loopback by command and the Bcm devices ----

TEST_F(BrakLoopTest, ExternalByCommand_Clause22AndSecondGenerationSintrel) {
    const struct {
        const char* Device;
        const char* Keys;
    } cases[] = {{"0x2048", "fw_version=5.2"}, {"0x204A", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 4));
        EXPECT_EQ(Last(0x0618).Byte(16), 8);
        EXPECT_EQ(Mode(), 4u);
        EXPECT_EQ(PortLoop(), 4u);
        ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
        EXPECT_EQ(Last(0x0618).Byte(16), 0x10);
        EXPECT_EQ(Mode(), 0u);
        EXPECT_FALSE(_KopBrakSetLoopbackMode(Handle, 2));  // no PHY loopback on these devices
        TearDown();
    }
}

TEST_F(BrakLoopTest, Bcm_LoopTypesByDevice) {
    const struct {
        const char* Device;
        uint32_t Mode;
        bool Accepted;
        uint8_t Type;
        uint32_t ReadBack;
    } cases[] = {
        {"0x2008", 7, true, 5, 7}, {"0x2009", 4, true, 6, 4}, {"0x2008", 4, false, 0, 0},
        {"0x2008", 2, true, 5, 7},  // the PHY and PCS loops share one type and read back as PCS
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " mode " + std::to_string(c.Mode));
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        EXPECT_EQ(_KopBrakSetLoopbackMode(Handle, c.Mode), c.Accepted);
        EXPECT_EQ(Commands(0x0618), c.Accepted ? 1u : 0u);
        if (c.Accepted) {
            EXPECT_EQ(Last(0x0618).Byte(16), c.Type);
        }
        EXPECT_EQ(Mode(), c.ReadBack);
        if (c.Accepted) {
            ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
            EXPECT_EQ(Last(0x0618).Byte(16), 0);
        }
        TearDown();
    }
}

// Modes 3, 5 and above 7 exist nowhere.
TEST_F(BrakLoopTest, UnknownModes_False) {
    Open();
    for (uint32_t mode : {3u, 5u, 8u}) EXPECT_FALSE(_KopBrakSetLoopbackMode(Handle, mode)) << mode;
    EXPECT_EQ(Commands(0x0618), 0u);
}

// ---- the FPGA platform ----

TEST_F(BrakLoopTest, Fpga_OnlyMacLoopback) {
    Open("0x2020");
    ASSERT_NE(State().Hw.is_fpga, 0);
    for (uint32_t mode : {2u, 4u, 6u, 7u}) EXPECT_FALSE(_KopBrakSetLoopbackMode(Handle, mode)) << mode;
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
    EXPECT_EQ(Model().Peek(0x1E2000) & 0x8000u, 0x8000u);
    EXPECT_EQ(Mode(), 1u);
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(Model().Peek(0x1E2000) & 0x8000u, 0u);
    EXPECT_EQ(Commands(0x0618), 0u);
}

// ---- line loopback and the default filter ----

TEST_F(BrakLoopTest, LineLoopback_BothRegisters) {
    Open();
    Model().Poke(0x1E24E0, 0x10);
    ASSERT_EQ(KopSetLineLoopback(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x1E24E0), 0x12u);
    EXPECT_EQ(Model().Peek(0x1E3550) & 1u, 1u);
    ASSERT_EQ(KopSetLineLoopback(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x1E24E0), 0x10u);
    EXPECT_EQ(Model().Peek(0x1E3550) & 1u, 0u);
}

TEST_F(BrakLoopTest, RemoveMacSaDaFilter_TheAdaptersAddressVlan0) {
    Open();
    _KopBrakRemoveMacSaDaFilter(Handle);
    ASSERT_EQ(Model().PhyBus.RemovedMacVlans.size(), 1u);
    const std::vector<uint8_t>& element = Model().PhyBus.RemovedMacVlans[0];
    EXPECT_EQ(std::vector<uint8_t>(element.begin(), element.begin() + 6),
              (std::vector<uint8_t>{0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00}));
    EXPECT_EQ(element[6], 0);
    EXPECT_EQ(element[7], 0);
    EXPECT_EQ(element[8], 1);
}

}  // namespace

}  // namespace brakloop_test
