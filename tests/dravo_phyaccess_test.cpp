// PHY, I2C and analog register access of the 10G module through its slots, on adapters opened
// through module 3: the PHY address, analog banks under the semaphore, the PHY-interface semaphore
// and the manageability veto on PHY resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_phy.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosync.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_phyaccess_test {

namespace {

constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3027, kTovikCopper = 0x3040;
constexpr uint32_t kMngControl = 0x042D0;
constexpr uint32_t kInitFlagsPhyResetCheck = 0x10;

class DravoPhyAccessTest : public DravoModuleTest {
protected:
    emu::EmuDravoSyncState& Sync() { return Model().Adapter().Sync; }
};

// The plain slots reach device 1 of the PHY, the extended ones the device asked for.
TEST_F(DravoPhyAccessTest, PhyRegisters_ThroughTheSlots) {
    ASSERT_EQ(OpenModule({.Device = kTovikCopper}), KOP_SUCCESS);
    std::map<uint32_t, uint16_t>& registers = emu::DravoMdio(Model()).Phy->Registers;
    uint16_t value = 0;
    EXPECT_EQ(KopReadPhyRegister16(Handle, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0154);
    EXPECT_EQ(KopWritePhyRegister16(Handle, 0x20, 0x0102), KOP_SUCCESS);
    EXPECT_EQ(registers[1u << 16 | 0x20], 0x0102);
    EXPECT_EQ(KopWritePhyRegister16Ex(Handle, 30, 0x1234, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(registers[30u << 16 | 0x1234], 0xBEEF);
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 30, 0x1234, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 30, 0x1234, nullptr), 1u);
}

// An MDIO command that never completes is a hardware failure.
TEST_F(DravoPhyAccessTest, PhyRegisters_StuckCommand_HardwareFailure) {
    ASSERT_EQ(OpenModule({.Device = kTovikCopper}), KOP_SUCCESS);
    emu::DravoMdio(Model()).Bus.Fault.Shape = 0;  // mdio_fault=stuck from now on
    uint16_t value = 0;
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 1, 2, &value), KOP_HARDWARE_FAILURE);
}

// The identifier is read from the PHY only while it is not known.
TEST_F(DravoPhyAccessTest, GetPhyId_IdentifiesOnlyAnUnknownPhy) {
    ASSERT_EQ(OpenModule({.Device = kTovikCopper}), KOP_SUCCESS);
    ASSERT_EQ(State()->hw.phy.id, 0u);
    uint32_t id = 0;
    EXPECT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x01540200u);
    EXPECT_EQ(State()->hw.phy.type, 3u);
    State()->hw.phy.id = 0x12345678;
    const uint32_t commands = emu::DravoMdio(Model()).Bus.Ports[0].Commands;
    EXPECT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x12345678u);
    EXPECT_EQ(emu::DravoMdio(Model()).Bus.Ports[0].Commands, commands);
    EXPECT_EQ(KopGetPhyId(Handle, nullptr), 1u);
}

// Module bytes through the slots; an address nobody answers fails. The combined protocol is only the
// embedded x variant's: elsewhere its slots fail without a transfer.
TEST_F(DravoPhyAccessTest, I2c_ModuleBytesThroughTheSlots_CombinedOnlyWhereTheLinkDeviceIs) {
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = "module=sfp_sr i2c_combined=0xBE"}), KOP_SUCCESS);
    uint8_t byte = 0;
    EXPECT_EQ(KopReadI2CByte(Handle, 0, 0xA0, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x03);
    EXPECT_EQ(KopReadI2CEeprom8(Handle, 3, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x10);
    EXPECT_EQ(KopReadI2CByte(Handle, 0, 0xB0, &byte), KOP_HARDWARE_FAILURE);
    uint16_t word = 0;
    EXPECT_EQ(KopWriteI2CCombined(Handle, 0x1234, 0xABCD, 0xBE), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(KopReadI2CCombined(Handle, 0x1234, &word, 0xBE), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(emu::DravoI2c(Model()).Combined->Writes + emu::DravoI2c(Model()).Combined->Reads, 0u);
}

TEST_F(DravoPhyAccessTest, SetPhyAddress_AcceptsUpTo31AndKeepsTheAddressOtherwise) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    EXPECT_EQ(KopSetPhyAddress(Handle, 31), KOP_SUCCESS);
    EXPECT_EQ(KopGetPhyAddress(Handle), 31u);
    EXPECT_EQ(KopSetPhyAddress(Handle, 32), 1u);
    EXPECT_EQ(KopGetPhyAddress(Handle), 31u);
}

// Bank 15 is refused on every generation but olvan before the semaphore is asked; olvan ignores the bank.
TEST_F(DravoPhyAccessTest, AnalogRegister_BankAboveFourteenRefusedWithoutTheSemaphoreExceptOnOlvan) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Bank;
        uint32_t Result;
        bool Semaphore;
    } cases[] = {
        {"nerit bank 15", kNerit, 15, 1, false},
        {"Tovik bank 15", kDravoTovikDevice, 15, 1, false},
        {"nerit bank 14", kNerit, 14, KOP_SUCCESS, true},
        {"olvan bank 15", kOlvan, 15, KOP_SUCCESS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device}), KOP_SUCCESS);
        const uint32_t reads_before = Sync().SyncReads;
        uint8_t value = 0xEE;
        EXPECT_EQ(KopReadAnalogReg8Ex(Handle, c.Bank, 0x24, &value), c.Result);
        EXPECT_EQ(KopWriteAnalogReg8Ex(Handle, c.Bank, 0x24, 0x5A), c.Result);
        EXPECT_EQ(Sync().SyncReads != reads_before, c.Semaphore);
        CloseModule();
    }
}

TEST_F(DravoPhyAccessTest, PhyInterface_BusySemaphoreGivesTimeoutAfterTenTries) {
    ASSERT_EQ(OpenModule({.Device = kNerit, .Keys = "smbi=held"}), KOP_SUCCESS);
    const uint64_t start = Now();
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 100'000'000u);
}

TEST_F(DravoPhyAccessTest, PhyInterface_FreeSemaphoreIsTakenAndGivenBack) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    const uint64_t start = Now();
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_LT(Now() - start, 10'000'000u);
    EXPECT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
}

// The veto register is read only when the open asked for the PHY-reset check.
TEST_F(DravoPhyAccessTest, PhyResetBlocked_OnlyWithTheInitFlagAndTheVeto) {
    ASSERT_EQ(OpenModule({.Keys = "mng_veto=1"}), KOP_SUCCESS);
    Handle->InitFlags &= ~kInitFlagsPhyResetCheck;
    EXPECT_FALSE(KopCheckIfPhyResetIsBlocked(Handle));
    Handle->InitFlags |= kInitFlagsPhyResetCheck;
    EXPECT_TRUE(KopCheckIfPhyResetIsBlocked(Handle));
    EXPECT_EQ(Model().Peek(kMngControl) & 1u, 1u);
}

TEST_F(DravoPhyAccessTest, BadHandle_ByTheSlotsResults) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    uint16_t word = 0;
    uint8_t byte = 0;
    EXPECT_EQ(_KopDravoReadPhyRegister16(nullptr, 2, &word), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoReadI2CByte(nullptr, 0, 0xA0, &byte), 1u);
    EXPECT_EQ(_KopDravoSetPhyAddress(nullptr, 1), 1u);
    EXPECT_EQ(_KopDravoReadAnalogReg8Ex(nullptr, 0, 0, &byte), 1u);
}

}  // namespace

}  // namespace dravo_phyaccess_test
