// I2C behind the 40G ports: module EEPROM bytes through the firmware and through the I2C command
// register, words by port, the bit-banged combined protocol with its checksum byte, retries and
// bus clears, and the second generation's sideband registers, on emulated adapters opened through
// module 5.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"
#include "support/loglines.h"
#include "support/brakadapter.h"
#include "support/testhost.h"

namespace braki2c_test {

namespace {

constexpr const char* kI2cFirstGen =
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
constexpr const char* kI2cSecondGen =
    "function 0:3:0.0 vendor=0x7A4E device=0x2038 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";

class BrakI2cTest : public BrakModuleTest {
protected:
    // Opens the adapter through module 5 on the rings, with the keys added to its line.
    void Open(const std::string& keys = "", const char* function = kI2cFirstGen) {
        ModuleOpen open;
        open.Keys = keys;
        open.Function = function;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
    }
    emu::EmuBrakPhyBusState& Bus() { return Model().PhyBus; }
    KopBrakFamilyState& State() { return *_KopBrakState(Handle); }
    const emu::EmuBrakDescriptor& Last(uint16_t opcode) { return Model().Adapter().LastByOpcode[opcode]; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
};

// ---- bytes through the firmware ----

TEST_F(BrakI2cTest, ModuleByte_FirmwareRoad_ReadAndWrite) {
    Open();
    Bus().ModuleEeprom[0][5] = 0x5A;
    const uint32_t interface = Commands(0x0622);
    uint8_t value = 0;
    ASSERT_EQ(KopReadI2CEeprom8(Handle, 5, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(Last(brak_aqc_opc_get_phy_register).Byte(16), 2);  // the I2C device
    EXPECT_EQ(Last(brak_aqc_opc_get_phy_register).Byte(17), 0xA0);
    EXPECT_EQ(Last(brak_aqc_opc_get_phy_register).Dword(20), 5u);

    ASSERT_EQ(KopWriteI2CEeprom8(Handle, 6, 0x77), KOP_SUCCESS);
    EXPECT_EQ(Bus().ModuleEeprom[0][6], 0x77);
    EXPECT_EQ(Bus().ModuleEeprom[0][7], 0x00);  // the neighbour is not touched
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_register).Byte(16), 2);
    EXPECT_EQ(Commands(0x0622), interface);  // the firmware road takes no PHY interface
    EXPECT_EQ(Bus().CommandWrites, 0u);
    EXPECT_EQ(State().ToolsNesting, 0);
}

// Above offset 0x7F with API 1.15 a QSFP-family module's upper page is asked for at device 0.
TEST_F(BrakI2cTest, ModuleByte_UpperPageDeviceByApiAndIdentifier) {
    const struct {
        const char* Api;
        uint8_t Identifier;
        uint8_t Offset;
        uint8_t Device;
        uint32_t Reads;  // firmware reads, the identifier's included
    } cases[] = {
        {"1.15", 0x0D, 0x80, 0x00, 2}, {"1.15", 0x11, 0xFF, 0x00, 2}, {"1.15", 0x03, 0x80, 0xA0, 2},
        {"1.14", 0x0D, 0x80, 0xA0, 1}, {"1.15", 0x0D, 0x7F, 0xA0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Api) + " offset " + std::to_string(c.Offset));
        ASSERT_NO_FATAL_FAILURE(Open(std::string("api_version=") + c.Api));
        Bus().ModuleEeprom[0][0] = c.Identifier;
        Bus().ModuleEeprom[0][c.Offset] = 0x11;
        Bus().ModuleUpperPage[c.Offset] = 0x22;
        const uint32_t before = Commands(brak_aqc_opc_get_phy_register);
        uint8_t value = 0;
        ASSERT_EQ(KopReadI2CEeprom8(Handle, c.Offset, &value), KOP_SUCCESS);
        EXPECT_EQ(value, c.Device == 0 ? 0x22 : 0x11);
        EXPECT_EQ(Last(brak_aqc_opc_get_phy_register).Byte(17), c.Device);
        EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register) - before, c.Reads);
        EXPECT_EQ(State().ToolsNesting, 0);
        TearDown();
    }
}

TEST_F(BrakI2cTest, ModuleByte_FirmwareFails_InvalidPhyRegisterAndQueueGivenBack) {
    Open("fault_0x0629=5 fault_0x0628=5");
    uint8_t value = 0x33;
    EXPECT_EQ(KopReadI2CByte(Handle, 1, 0xA0, &value), KOP_INVALID_PHY_REGISTER);
    EXPECT_EQ(value, 0x33);
    EXPECT_EQ(KopWriteI2CByte(Handle, 1, 0xA0, 9), KOP_INVALID_PHY_REGISTER);
    EXPECT_EQ(State().ToolsNesting, 0);
}

// ---- the command register ----

// Below firmware 6 and on the second generation every byte goes through the port's command register.
TEST_F(BrakI2cTest, ModuleByte_CommandRegisterRoad_ReadAndWriteKeepsTheNeighbour) {
    for (const char* function : {kI2cFirstGen, kI2cSecondGen}) {
        SCOPED_TRACE(function == kI2cFirstGen ? "first generation, firmware 5.2" : "second generation");
        ASSERT_NO_FATAL_FAILURE(Open(function == kI2cFirstGen ? "fw_version=5.2" : "", function));
        State().Hw.dev_caps.mdio_port_num = 2;
        Bus().ModuleEeprom[2][0x10] = 0x34;
        Bus().ModuleEeprom[2][0x11] = 0x12;
        Model().Poke(0x881AC + 8, 0x100);  // left in bit-bang mode
        uint8_t value = 0;
        ASSERT_EQ(KopReadI2CEeprom8(Handle, 0x10, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x34);
        EXPECT_EQ(Model().Peek(0x881AC + 8) & 0x100, 0u);  // handed to the command register
        EXPECT_EQ(Model().Peek(0x881E0 + 8) & 0x0FFF0000u, 0x08100000u);  // read, device 0, offset 0x10

        const uint32_t interface = Commands(0x0622);
        const uint32_t firmware_reads = Commands(brak_aqc_opc_get_phy_register);
        ASSERT_EQ(KopWriteI2CEeprom8(Handle, 0x10, 0x99), KOP_SUCCESS);
        EXPECT_EQ(Bus().ModuleEeprom[2][0x10], 0x99);
        EXPECT_EQ(Bus().ModuleEeprom[2][0x11], 0x12);
        EXPECT_EQ(Model().Peek(0x881E0 + 8) & 0x0FFFFFFFu, 0x00101299u);
        EXPECT_EQ(Commands(0x0622) - interface, 2u);  // the PHY interface taken and given back
        EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
        EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), firmware_reads);
        TearDown();
    }
}

// The byte write keeps two bits of the device address (0xA8 reaches device 0); the word
// functions keep three (0xA8 is the identification NVM on port 1 of the second generation).
TEST_F(BrakI2cTest, DeviceAddressBits_ByteWriteTwoWordsThree) {
    Open("", kI2cSecondGen);
    State().Hw.dev_caps.mdio_port_num = 1;
    Bus().PhyIdNvm[4] = 0xAB;
    Bus().PhyIdNvm[5] = 0xCD;
    uint16_t word = 0;
    ASSERT_EQ(_KopBrakReadI2CWordByMdioPort(Handle, 4, 0xA8, 1, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xCDAB);
    ASSERT_EQ(KopWriteI2CByte(Handle, 4, 0xA8, 0x66), KOP_SUCCESS);
    EXPECT_EQ(Bus().PhyIdNvm[4], 0xAB);
    EXPECT_EQ(Bus().ModuleEeprom[1][4], 0x66);
    // Port 0 has no identification NVM: the error bit.
    EXPECT_EQ(_KopBrakReadI2CWordByMdioPort(Handle, 4, 0xA8, 0, &word), KOP_IO_FAILURE);
    EXPECT_EQ(_KopBrakWriteI2CWordByMdioPort(Handle, 4, 0xA8, 0, 1), KOP_IO_FAILURE);
}

TEST_F(BrakI2cTest, ByteByMdioPort_OddRegisterReplacesTheHighByteOfTheEvenWord) {
    Open();
    Bus().ModuleEeprom[3][0x40] = 0x11;
    Bus().ModuleEeprom[3][0x41] = 0x22;
    ASSERT_EQ(_KopBrakWriteI2CByteByMdioPort(Handle, 0x41, 0xA0, 3, 0x55), KOP_SUCCESS);
    EXPECT_EQ(Bus().ModuleEeprom[3][0x40], 0x11);
    EXPECT_EQ(Bus().ModuleEeprom[3][0x41], 0x55);
    EXPECT_EQ((Model().Peek(0x881E0 + 12) >> 16) & 0xFF, 0x40u);
    ASSERT_EQ(_KopBrakWriteI2CByteByMdioPort(Handle, 0x40, 0xA0, 3, 0x66), KOP_SUCCESS);
    EXPECT_EQ(Bus().ModuleEeprom[3][0x40], 0x66);
    EXPECT_EQ(Bus().ModuleEeprom[3][0x41], 0x55);
    uint8_t value = 0;
    ASSERT_EQ(KopReadI2CByteByMdioPort(Handle, 0x41, 0xA0, 3, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x55);
}

TEST_F(BrakI2cTest, WordByPort_PortAboveThree_RefusedWithoutTouchingAnything) {
    Open();
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_PHY_READS);
    const uint32_t interface = Commands(0x0622);
    uint16_t word = 0;
    EXPECT_EQ(_KopBrakReadI2CWordByMdioPort(Handle, 0, 0xA0, 4, &word), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakWriteI2CWordByMdioPort(Handle, 0, 0xA0, 4, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Bus().CommandWrites, 0u);
    EXPECT_EQ(Commands(0x0622), interface);
    const auto lines = log.Lines(Host->host());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid port number"), 2);
}

TEST_F(BrakI2cTest, CommandRegister_NeverReady_TimeoutAfterAHundredPolls) {
    Open("fw_version=5.2");
    Bus().CommandNeverReady = true;
    const uint64_t start = Now();
    uint8_t value = 0;
    EXPECT_EQ(KopReadI2CEeprom8(Handle, 0, &value), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 99 * 100'000u);
    EXPECT_EQ(KopWriteI2CEeprom8(Handle, 0, 1), KOP_TIMEOUT_ERROR);  // at the read of the neighbour
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

// ---- the combined protocol ----

TEST_F(BrakI2cTest, Combined_ReadAndWriteFramesAreBitExact) {
    Open();
    State().I2cBitBangPort = 2;
    Bus().CombinedPort = 2;
    Bus().CombinedRegisters[0x1234] = 0x5678;
    const uint32_t interface = Commands(0x0622);
    uint16_t value = 0;
    ASSERT_EQ(KopReadI2CCombined(Handle, 0x1234, &value, 0x80), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5678);
    EXPECT_EQ(Bus().Lines[2].Received, (std::vector<uint8_t>{0x25, 0x34, 0xA6}));
    EXPECT_EQ(Bus().StartConditions, 2u);  // start and repeated start, no bus clear
    EXPECT_EQ(Model().Peek(0x881AC + 8) & 0x100, 0u);  // the lines handed back
    EXPECT_GT(Bus().FlushReads, 0u);

    ASSERT_EQ(KopWriteI2CCombined(Handle, 0x1234, 0xABCD, 0x80), KOP_SUCCESS);
    EXPECT_EQ(Bus().Lines[2].Received, (std::vector<uint8_t>{0x24, 0x34, 0xAB, 0xCD, 0x2E}));
    EXPECT_EQ(Bus().CombinedRegisters[0x1234], 0xABCD);
    ASSERT_EQ(KopReadI2CCombined(Handle, 0, &value, 0x80), KOP_SUCCESS);
    EXPECT_EQ(value, 0);  // unset: no serial PHY behind this port
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(Commands(0x0622) - interface, 6u);  // each transfer under the PHY interface
}

TEST_F(BrakI2cTest, Combined_CallerHoldsThePhyInterface_NoClaimOfItsOwn) {
    Open();
    ASSERT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    const uint32_t interface = Commands(0x0622);
    uint16_t value = 0;
    ASSERT_EQ(KopReadI2CCombined(Handle, 0, &value, 0x80), KOP_SUCCESS);
    ASSERT_EQ(KopWriteI2CCombined(Handle, 7, 1, 0x80), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0622), interface);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 1);
    ASSERT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
}

// A bad-checksum report (0xBADA with checksum 0xBD) is retried after a bus clear, at most three
// attempts; 0xBADA with another checksum is data.
TEST_F(BrakI2cTest, Combined_BadChecksumRetriedWithBusClears) {
    const struct {
        uint32_t BadAnswers;
        bool Write;
        uint32_t Status;
        uint32_t Starts;  // two a transfer attempt, two a bus clear
    } cases[] = {
        {2, false, KOP_SUCCESS, 2 * 3 + 2 * 2}, {3, false, KOP_IO_FAILURE, 2 * 3 + 2 * 2},
        {1, true, KOP_SUCCESS, 2 * 2 + 2},      {3, true, KOP_IO_FAILURE, 2 * 3 + 2 * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.BadAnswers) + (c.Write ? " write" : " read"));
        ASSERT_NO_FATAL_FAILURE(Open());
        Bus().CombinedRegisters[0x10] = 0x4242;
        Bus().BadChecksumAnswers = c.BadAnswers;
        uint16_t value = 0;
        const uint32_t status = c.Write ? KopWriteI2CCombined(Handle, 0x10, 0x1111, 0x80)
                                        : KopReadI2CCombined(Handle, 0x10, &value, 0x80);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(Bus().StartConditions, c.Starts);
        if (!c.Write) {
            EXPECT_EQ(value, c.Status == KOP_SUCCESS ? 0x4242 : 0);
        } else {
            EXPECT_EQ(Bus().CombinedRegisters[0x10], c.Status == KOP_SUCCESS ? 0x1111 : 0x4242);
        }
        TearDown();
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    Bus().CombinedRegisters[0x10] = 0xBADA;  // sent with its own checksum, not 0xBD
    uint16_t value = 0;
    EXPECT_EQ(_KopBrakReadI2CCombinedUnlocked(Handle, 0x10, &value, 0x80), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBADA);
}

// Faults of the lines: no acknowledge, a data line that does not follow, a clock held low; and a
// device address nobody answers. Each ends in an I/O failure after three attempts, in bounded time.
TEST_F(BrakI2cTest, Combined_LineFaultsFailAfterThreeAttempts) {
    const struct {
        const char* Name;
        bool NoAck, StuckData, StuckClock;
        uint8_t Device;
        const char* Message;
    } cases[] = {
        {"no acknowledge", true, false, false, 0x80, "ERROR I2C read: clock out device address failed"},
        {"data stuck", false, true, false, 0x80, "ERROR: I2C data was not set to 1"},
        {"clock stuck", false, false, true, 0x80, "ERROR I2C read: clock out device address failed"},
        {"nobody there", false, false, false, 0x82, "ERROR: I2C ACK was not received."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open());
        Bus().NoAcknowledge = c.NoAck;
        Bus().StuckData = c.StuckData;
        Bus().StuckClock = c.StuckClock;
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
        const uint64_t start = Now();
        uint16_t value = 0x1234;
        EXPECT_EQ(_KopBrakReadI2CCombinedUnlocked(Handle, 0, &value, c.Device), KOP_IO_FAILURE);
        EXPECT_EQ(value, 0x1234);
        EXPECT_LT(Now() - start, 2'000'000'000u);
        const auto lines = log.Lines(Host->host());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.Message), lines.end());
        EXPECT_EQ(Bus().CombinedReads, 0u);
        TearDown();
    }
}

// ---- sideband ----

TEST_F(BrakI2cTest, Sideband_WriteThenReadOnTheSecondGeneration) {
    Open("", kI2cSecondGen);
    ASSERT_EQ(KopWriteSBVbusRegister32(Handle, 0x1234, 5, 0xCAFEF00D), KOP_SUCCESS);
    EXPECT_EQ(Bus().Sideband[5u << 16 | 0x1234], 0xCAFEF00Du);
    EXPECT_EQ(Model().Peek(0xBE708) & 0x7001FFFFu, 0x50001234u);
    uint32_t value = 0;
    ASSERT_EQ(KopReadSBVbusRegister32(Handle, 0x1234, 5, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xCAFEF00Du);
    ASSERT_EQ(KopReadSBVbusRegister32(Handle, 0x1234, 4, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0u);  // another destination
}

TEST_F(BrakI2cTest, Sideband_ArgumentsBusyAndErrors) {
    Open("", kI2cSecondGen);
    Model().Poke(0xBE708, 0x12);
    uint32_t value = 7;
    EXPECT_EQ(_KopBrakReadSBVbusRegister32(Handle, 0, 8, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakReadSBVbusRegister32(Handle, 0x10000, 0, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakReadSBVbusRegister32(Handle, 0, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakWriteSBVbusRegister32(Handle, 0, 8, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Model().Peek(0xBE708), 0x12u);  // nothing written

    Bus().SidebandError = true;
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 1, 1, &value), KOP_VBUS_ACCESS_FAILED);
    EXPECT_EQ(KopWriteSBVbusRegister32(Handle, 1, 1, 2), KOP_VBUS_ACCESS_FAILED);
    Bus().SidebandError = false;

    Model().Poke(0xBE708, 0x80000000u);  // busy before the command
    const uint64_t start = Now();
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 1, 1, &value), KOP_VBUS_ACCESS_FAILED);
    EXPECT_GE(Now() - start, 999 * 10'000u);
    EXPECT_EQ(Model().Peek(0xBE708), 0x80000000u);  // no command written

    // Busy after the command: the data register is still read, and the timeout is the answer.
    Model().Poke(0xBE708, 0);
    Bus().SidebandStuckBusy = true;
    Bus().Sideband[1u << 16 | 1] = 0x77;
    value = 0;
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 1, 1, &value), KOP_VBUS_ACCESS_FAILED);
    EXPECT_EQ(value, 0x77u);
}

TEST_F(BrakI2cTest, Sideband_OnlyOnTheSecondGeneration) {
    Open();
    EXPECT_EQ(Handle->Functions.ReadSBVbusRegister32, nullptr);
    EXPECT_EQ(Handle->Functions.WriteSBVbusRegister32, nullptr);
    EXPECT_NE(Handle->Functions.ReadI2CCombined, nullptr);
}

}  // namespace

}  // namespace braki2c_test
