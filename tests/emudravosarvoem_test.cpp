// The emulated embedded Sarvo designs (emu/devices/dravo/dravosarvoem.h): NW_MNG_IF_SEL at power-on,
// the internal PHY's restarts on the sideband bus, the x-SFP design's port expander and retimer shared
// by both functions (port 1 only while its SDP bit steers the bus to it), the a-SFP external PHY, the
// a-1G-T design's firmware PHY behind host-interface command 0x05, the 10GBASE-T PHY's alarms, and the
// Cortina parts (the retimer, the a-SFP external PHY) with their EEPROM controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/emui2c.h"
#include "devices/emuphy.h"
#include "devices/emuphy_aq.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravosarvoem_test {

using namespace emu;

namespace {

constexpr uint64_t kMs = 1'000'000;

std::string Machine(uint16_t device, const std::string& keys) {
    std::string text = "machine name=bench\n";
    for (int f = 0; f < 2; ++f) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:6:0.%d vendor=0x7A4E device=0x%04X bar0=mem32:0x%X:0x40000 "
                      "bar2=mem32:0x%X:0x4000 caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo driver=dravo "
                      "unit=%d %s\n",
                      f, device, 0xD0000000u + (f << 20), 0xD0080000u + (f << 20), f, keys.c_str());
        text += line;
    }
    return text;
}

class DravoSarvoEmModelTest : public ::testing::Test {
protected:
    void Start(uint16_t device, const std::string& keys = "") {
        Host = std::make_unique<TestHost>(Machine(device, keys));
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model(uint32_t function = 0) {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 6, 0, function)->Model);
    }
    EmuI2cSlave& SlaveAt(uint32_t function, uint8_t address) { return *DravoI2c(Model(function)).Bus.Slaves[address]; }
    // A combined-protocol register read of the retimer on a function's lines; false: not acknowledged.
    bool RetimerRead(uint32_t function, uint16_t reg, uint16_t* value) {
        EmuI2cSlave& slave = SlaveAt(function, 0xBE);
        const uint8_t frame[2] = {static_cast<uint8_t>((reg >> 8) << 1 | 1), static_cast<uint8_t>(reg)};
        if (!slave.Begin(false)) return false;
        slave.Receive(frame[0]);
        slave.Receive(frame[1]);
        slave.Receive(EmuCombinedChecksum(frame, 2));
        if (!slave.Begin(true)) return false;
        const uint8_t high = slave.Send(), low = slave.Send();
        *value = static_cast<uint16_t>(high << 8 | low);
        return true;
    }
    void RetimerWrite(uint16_t reg, uint16_t value) {
        EmuI2cSlave& slave = SlaveAt(0, 0xBE);
        const uint8_t frame[4] = {static_cast<uint8_t>((reg >> 8) << 1), static_cast<uint8_t>(reg),
                                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        ASSERT_TRUE(slave.Begin(false));
        for (const uint8_t byte : frame) slave.Receive(byte);
        slave.Receive(EmuCombinedChecksum(frame, 4));
    }
    void ExpanderWrite(uint8_t reg, uint8_t value) {
        EmuI2cSlave& slave = SlaveAt(0, 0xE0);
        ASSERT_TRUE(slave.Begin(false));
        slave.Receive(reg);
        slave.Receive(value);
    }
    // The reset pin pulsed: made an output and driven low, then released.
    void PulseReset() {
        ExpanderWrite(3, 0xFD);
        ExpanderWrite(1, 0xFD);
        ExpanderWrite(1, 0xFF);
    }
    void SidebandWrite(uint32_t target, uint32_t reg, uint32_t value) {
        Model().WriteDword(0x11144, target << 28 | reg);
        Model().WriteDword(0x11148, value);
        Model().ReadDword(0x11144);
    }
    uint32_t Sideband(uint32_t target, uint32_t reg) {
        return DravoSideband(Model()).Registers[uint64_t{target} << 32 | reg];
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(DravoSarvoEmModelTest, MngIfSel_PowerOnValueByDesignAndKey) {
    struct Case {
        uint16_t device;
        std::string keys;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {0x3080, "", 0x500},        {0x3081, "", 0x500},       {0x3082, "", 0x20000001},
        {0x3083, "", 0x290020FB},   {0x3070, "", 0},           {0x3086, "mng_if_sel=0x1000022", 0x1000022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        ASSERT_NO_FATAL_FAILURE(Start(c.device, c.keys));
        EXPECT_EQ(Model().ReadDword(0x11178), c.value);
        Model().WriteDword(0x11178, 0x12345678);
        Model().WriteDword(0x0, 0x04000000);  // a software reset brings the power-on value back
        EXPECT_EQ(Model().ReadDword(0x11178), c.value);
    }
}

TEST_F(DravoSarvoEmModelTest, InternalPhy_RestartBitsAreCountedAndReadClear) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3080));
    SidebandWrite(0, 0x420C, 0xA0040000);  // port 0: auto-negotiation enabled and restarted
    EXPECT_EQ(Sideband(0, 0x420C), 0x20040000u);
    EXPECT_EQ(Sideband(0, 0x4200), 0x10000000u);
    SidebandWrite(0, 0x9054, 0xC8000000);  // port 1's PMD control
    EXPECT_EQ(Sideband(0, 0x9054), 0x48000000u);
    EXPECT_EQ(Sideband(0, 0x8200), 0u);  // no auto-negotiation restart on port 1's link control
    SidebandWrite(2, 0x4C, 0x80000000);  // other targets hold what was written
    EXPECT_EQ(Sideband(2, 0x4C), 0x80000000u);
    EXPECT_EQ(DravoSideband(Model()).Restarts, 2u);
}

TEST_F(DravoSarvoEmModelTest, Retimer_ResetPulseThenReadyAfterTheDelay) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3074, "retimer_scratch=0x1357 retimer_ready_ms=50"));
    uint16_t value = 0;
    ASSERT_TRUE(RetimerRead(0, 0x2, &value));
    EXPECT_EQ(value, 0x1357);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 1);
    // Held in reset it does not answer.
    ExpanderWrite(3, 0xFD);
    ExpanderWrite(1, 0xFD);
    EXPECT_FALSE(RetimerRead(0, 0x181, &value));
    ExpanderWrite(1, 0xFF);
    EmuDravoRetimer& retimer = *DravoSarvoEm(Model())->Retimer;
    EXPECT_EQ(retimer.Resets, 1u);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 0);
    H().AdvanceNanoseconds(49 * kMs);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 0);
    H().AdvanceNanoseconds(1 * kMs);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(RetimerRead(0, 0x2, &value));
    EXPECT_EQ(value, 0);  // the reset cleared the scratch marker
    ASSERT_TRUE(RetimerRead(0, 0x5001, &value));
    EXPECT_EQ(value, 1);
}

TEST_F(DravoSarvoEmModelTest, Retimer_Knobs) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3074, "retimer_reset=never:1 retimer_eeprom=unloaded:1"));
    uint16_t value = 0;
    PulseReset();
    H().AdvanceNanoseconds(1000 * kMs);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(RetimerRead(0, 0x5001, &value));
    EXPECT_EQ(value, 0);
    PulseReset();  // the knobs took their one occasion
    H().AdvanceNanoseconds(1000 * kMs);
    ASSERT_TRUE(RetimerRead(0, 0x181, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(RetimerRead(0, 0x5001, &value));
    EXPECT_EQ(value, 1);
}

TEST_F(DravoSarvoEmModelTest, Retimer_SharedByBothFunctionsPortOneOnlyWhenSteered) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3074, "retimer_scratch=0x5AA5"));
    uint16_t value = 0;
    EXPECT_FALSE(RetimerRead(1, 0x2, &value));
    EXPECT_FALSE(SlaveAt(1, 0xE0).Begin(false));
    Model(1).WriteDword(0x20, 0x2);
    ASSERT_TRUE(RetimerRead(1, 0x2, &value));
    EXPECT_EQ(value, 0x5AA5);
    EXPECT_TRUE(SlaveAt(1, 0xE0).Begin(false));
    EXPECT_EQ(DravoSarvoEm(Model(0)), DravoSarvoEm(Model(1)));
    // Other designs carry no retimer or expander.
    ASSERT_NO_FATAL_FAILURE(Start(0x3070));
    EXPECT_EQ(DravoSarvoEm(Model()), nullptr);
    EXPECT_EQ(DravoI2c(Model()).Bus.Slaves.count(0xBE), 0u);
}

TEST_F(DravoSarvoEmModelTest, ExternalPhy_OnTheASfpDesignAtAddress31) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3083, "ext_phy_part=0x10"));
    EmuDravoMdio& mdio = DravoMdio(Model());
    ASSERT_NE(mdio.SfpExtPhy, nullptr);
    EXPECT_EQ(mdio.PhyAddress, 31u);
    EXPECT_EQ(mdio.SfpExtPhy->Read45(0, 0x19F), 0x10);
    mdio.SfpExtPhy->Write45(0, 0x19F, 0x77);  // the part identifier is read-only
    EXPECT_EQ(mdio.SfpExtPhy->Read45(0, 0x19F), 0x10);
    mdio.SfpExtPhy->Write45(0, 0x22B0, 0x9);
    EXPECT_EQ(mdio.SfpExtPhy->Read45(0, 0x22B0), 0x9);
}

// Both designs' Cortina parts: the identifier in register 0 (kept over a retimer reset, read-only over
// MDIO) and the EEPROM controller answering on the registers of either face.
TEST_F(DravoSarvoEmModelTest, Cortina_IdentifierAndEepromControllerOnBothFaces) {
    ASSERT_NO_FATAL_FAILURE(Start(0x3074));
    uint16_t value = 0;
    ASSERT_TRUE(RetimerRead(0, 0x0, &value));
    EXPECT_EQ(value, 0x03E5);
    PulseReset();
    H().AdvanceNanoseconds(1000 * kMs);
    ASSERT_TRUE(RetimerRead(0, 0x0, &value));
    EXPECT_EQ(value, 0x03E5);
    EmuCortinaEeprom& retimer_eeprom = *DravoSarvoEm(Model())->Cortina;
    retimer_eeprom.Eeprom[0x20] = 0x9C;
    ASSERT_NO_FATAL_FAILURE(RetimerWrite(0x5007, 0x20));
    ASSERT_NO_FATAL_FAILURE(RetimerWrite(0x5005, 1));
    ASSERT_TRUE(RetimerRead(0, 0x5006, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(RetimerRead(0, 0x5008, &value));
    EXPECT_EQ(value, 0x9C);

    ASSERT_NO_FATAL_FAILURE(Start(0x3083));
    auto& phy = dynamic_cast<EmuDravoSfpExtPhy&>(*DravoMdio(Model()).SfpExtPhy);
    EXPECT_EQ(phy.Read45(0, 0x0), 0x03E5);
    phy.Write45(0, 0x0, 0x1234);
    EXPECT_EQ(phy.Read45(0, 0x0), 0x03E5);
    phy.Write45(0, 0x5007, 0x10);
    phy.Write45(0, 0x5009, 0xAB);
    phy.Write45(0, 0x5005, 2);
    EXPECT_EQ(phy.Read45(0, 0x5006), 1);
    EXPECT_EQ(phy.Cortina->Eeprom[0x10], 0xAB);
    phy.Write45(1, 0x5005, 1);  // another device: a plain register
    EXPECT_EQ(phy.Cortina->ByteWrites, 1u);
    EXPECT_EQ(phy.Read45(1, 0x5005), 1);
}

// The firmware PHY's activity command: big-endian data words both ways; a block for another port, of
// another length or with an unknown activity is refused with status 0.
TEST_F(DravoSarvoEmModelTest, FirmwarePhy_ActivityCommandAnswers) {
    struct Case {
        const char* name;
        uint8_t length;
        uint8_t port;
        uint16_t activity;
        uint8_t status;
    };
    const std::vector<Case> cases = {
        {"PHY information", 0x14, 0, 7, 1},
        {"another port", 0x14, 1, 7, 0},
        {"another length", 0x10, 0, 7, 0},
        {"unknown activity", 0x14, 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(0x3089, "hif_answer_us=0 fw_phy_id=0x01410DA2 fw_phy_speeds=0x7"));
        const uint32_t block[6] = {0xFFu << 24 | uint32_t{c.length} << 8 | 0x05,
                                   uint32_t{c.activity} << 16 | c.port, 0, 0, 0, 0};
        for (uint32_t i = 0; i < 6; ++i) Model().WriteDword(0x15800 + 4 * i, block[i]);
        Model().WriteDword(0x15F00, Model().ReadDword(0x15F00) | 0x2);
        ASSERT_EQ(Model().ReadDword(0x15F00) & 0x6, 0x4u);
        const uint32_t header = Model().ReadDword(0x15800);
        EXPECT_EQ((header >> 16) & 0xFF, c.status);
        if (c.status != 1) continue;
        EXPECT_EQ((header >> 8) & 0xFF, 16u);
        // Word 0 = 0x01410007 and word 1 = 0x0DA2 as big-endian bytes in little-endian dwords.
        EXPECT_EQ(Model().ReadDword(0x15804), 0x07004101u);
        EXPECT_EQ(Model().ReadDword(0x15808), 0xA20D0000u);
        EXPECT_EQ(DravoFwPhy(Model()).Activities[7], 1u);
    }
}

// The 10GBASE-T alarms latch and read clear; the interrupt flags follow what is latched; a PHY XS
// reset latches the start alarm.
TEST(DravoAquantiaAlarms, LatchedAlarmsAndTheirFlags) {
    EmuAquantiaPhy phy;
    EXPECT_EQ(phy.Read45(30, 0xFC00), 0);
    phy.SetOverTemperature();
    EXPECT_EQ(phy.Read45(30, 0xFC00), 0x0001);
    EXPECT_EQ(phy.Read45(30, 0xFC01), 0x0004);
    EXPECT_EQ(phy.Read45(7, 0xFC00), 0);
    EXPECT_EQ(phy.Read45(30, 0xCC00), 0x4000);
    EXPECT_EQ(phy.Read45(30, 0xCC00), 0);
    EXPECT_EQ(phy.Read45(30, 0xFC00), 0);
    phy.Write45(7, 0xCC01, 0x0001);
    EXPECT_EQ(phy.Read45(30, 0xFC01), 0x1000);
    EXPECT_EQ(phy.Read45(7, 0xFC00), 0x0200);
    EXPECT_EQ(phy.Read45(7, 0xCC01), 0x0001);
    EXPECT_EQ(phy.Read45(7, 0xFC00), 0);
    phy.Write45(4, 0, 0x8000);
    EXPECT_EQ(phy.XsResets, 1u);
    EXPECT_EQ(phy.Read45(4, 0), 0);
    EXPECT_EQ(phy.Read45(1, 0xCC02), 0x0003);
    EXPECT_EQ(phy.Read45(1, 0xCC02), 0);
}

}  // namespace emudravosarvoem_test
