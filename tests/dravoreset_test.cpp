// The 10G module's reset and address operations on an opened Tovik function: the reset brings
// receive address 0 back from the NVM and clears the other entries; the adapter's MAC address and
// its receive-address entries through the public calls.
#include <gtest/gtest.h>

#include <cstdint>

#include "kop.h"
#include "support/dravomodule.h"

namespace dravoreset_test {

constexpr uint32_t kRarLow0 = 0x05400, kRarHigh0 = 0x05404, kRarValid = 0x80000000;
// The NVM's MAC address of LAN port 0 of the function at 0:3:0.0 (bus 3, device 0).
constexpr uint8_t kNvmAddress[6] = {0x00, 0xA0, 0xC9, 0x03, 0x00, 0x00};

uint32_t RarLow(uint32_t i) { return kRarLow0 + 8 * i; }
uint32_t RarHigh(uint32_t i) { return kRarHigh0 + 8 * i; }
uint32_t Low(const uint8_t* a) { return a[0] | a[1] << 8 | a[2] << 16 | uint32_t{a[3]} << 24; }
uint32_t High(const uint8_t* a) { return a[4] | a[5] << 8; }

class DravoResetTest : public DravoModuleTest {};

TEST_F(DravoResetTest, Reset_LoadsReceiveAddress0FromTheNvmAndClearsTheOthers) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    Model().Poke(RarLow(0), 0x11223344);
    Model().Poke(RarHigh(0), kRarValid | 0x5566);
    Model().Poke(RarLow(5), 0x01020304);
    Model().Poke(RarHigh(5), kRarValid | 0x0506);
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(RarLow(0)), Low(kNvmAddress));
    EXPECT_EQ(Model().Peek(RarHigh(0)), kRarValid | High(kNvmAddress));
    EXPECT_EQ(Model().Peek(RarHigh(5)) & kRarValid, 0u);
}

TEST_F(DravoResetTest, MacAddress_IsReceiveAddress0) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    uint8_t address[6] = {};
    EXPECT_EQ(KopReadAdapterMacAddress(Handle, address), KOP_SUCCESS);
    EXPECT_EQ(Low(address), Low(kNvmAddress));
    EXPECT_EQ(High(address), High(kNvmAddress));
}

TEST_F(DravoResetTest, SetMacAddress_WritesAnEntryBelowTheCountAndRefusesTheCount) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    const uint32_t count = KopGetNumberOfRarEntries(Handle);
    ASSERT_GT(count, 1u);
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(KopSetMacAddress(Handle, 1, address), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(RarLow(1)), Low(address));
    EXPECT_EQ(Model().Peek(RarHigh(1)) & 0xFFFF, High(address));
    EXPECT_NE(Model().Peek(RarHigh(1)) & kRarValid, 0u);

    const uint32_t low0 = Model().Peek(RarLow(0));
    EXPECT_EQ(KopSetMacAddress(Handle, count, address), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Model().Peek(RarLow(0)), low0);
}

}  // namespace dravoreset_test
