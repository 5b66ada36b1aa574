// PHY, I2C and analog register access of the 10G module through its slots, on adapters opened
// through module 3: the PHY address, analog banks under the semaphore, the PHY-interface semaphore
// and the manageability veto on PHY resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_phy.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosync.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_phyaccess_test {

namespace {

constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3027;
constexpr uint32_t kMngControl = 0x042D0;
constexpr uint32_t kInitFlagsPhyResetCheck = 0x10;

class DravoPhyAccessTest : public DravoModuleTest {
protected:
    emu::EmuDravoSyncState& Sync() { return Model().Adapter().Sync; }
};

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
