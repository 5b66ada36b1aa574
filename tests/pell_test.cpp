// Module 4's open, register access, MAC address, statistics and release on the emulated controller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/pellmodule.h"

namespace pell_test {

// Opens the emulated controller through the public calls, works its registers and counters, and
// releases it again, comparing each result with what the model itself recorded. Each test makes
// its own open, with a key string that shapes the emulated device. Handle is the adapter under
// test and Second the other port. State gives the driver's private data and Model the emulated
// hardware, so a test can check both sides of a call.
class PellOpenTest : public PellModuleTest {};

TEST_F(PellOpenTest, BothPortsOpenWithTheStoredMacAndPort1PlusOneWithoutCarry) {
    ASSERT_EQ(Open("mac=0x7A4F5E0102FF"), KOP_SUCCESS);
    ASSERT_EQ(OpenSecond(1), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 0x40001u);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 4u);
    uint8_t mac0[6] = {}, mac1[6] = {};
    EXPECT_EQ(KopReadAdapterMacAddress(Handle, mac0), KOP_SUCCESS);
    EXPECT_EQ(KopReadAdapterMacAddress(Second, mac1), KOP_SUCCESS);
    const uint8_t want0[6] = {0x7A, 0x4F, 0x5E, 0x01, 0x02, 0xFF};
    // Only the last byte is raised for port 1: 0xFF + 1 wraps to 0x00 and the byte before it stays
    // 0x02. A carry would have given 0x03, 0x00.
    const uint8_t want1[6] = {0x7A, 0x4F, 0x5E, 0x01, 0x02, 0x00};
    EXPECT_EQ(std::memcmp(mac0, want0, 6), 0);
    EXPECT_EQ(std::memcmp(mac1, want1, 6), 0);
    EXPECT_EQ(State(Second)->Port, 1);
    EXPECT_NE(Handle->InitFlags & KOP_INIT_TXRX, 0u);
}

TEST_F(PellOpenTest, MacRegisterAccessMustFitTheWindow) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(KopWriteMacRegister32(Handle, 4092, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 4092, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    // A 32-bit access needs offset + 4 <= 4096, so 4092 is the last one that fits. 4093 and 4095
    // start inside the window but end past it.
    for (uint32_t offset : {4093u, 4095u, 4096u}) {
        EXPECT_EQ(KopReadMacRegister32(Handle, offset, &value), KOP_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(KopWriteMacRegister32(Handle, offset, 1), KOP_INVALID_MAC_REGISTER) << offset;
    }
}

TEST_F(PellOpenTest, IndexedRegistersUseThePortsPairButThePhyRegisterPort0s) {
    ASSERT_EQ(Open("", 1), KOP_SUCCESS);
    emu::EmuPellModel& model = Model(1);
    // Counts are taken after the open, so only accesses made from here on are compared.
    const uint32_t pair0 = model.IndexedAccesses[0], pair1 = model.IndexedAccesses[1];
    EXPECT_EQ(KopWriteIndexedMacRegister32(Handle, 0x2008 + 0x200, 0x55), KOP_SUCCESS);
    EXPECT_EQ(model.IndexedAccesses[1], pair1 + 1);
    EXPECT_EQ(model.IndexedAccesses[0], pair0);
    uint32_t value = 0;
    EXPECT_EQ(KopReadIndexedMacRegister32(Handle, 0x2208, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x55u);
    // This index goes through pair 0 although the handle is on port 1. Pair 1 therefore stays at
    // +2, from the write and the read of 0x2208.
    EXPECT_EQ(KopReadIndexedMacRegister32(Handle, 0x2084, &value), KOP_SUCCESS);
    EXPECT_EQ(model.IndexedAccesses[0], pair0 + 1);
    EXPECT_EQ(model.IndexedAccesses[1], pair1 + 2);
}

TEST_F(PellOpenTest, StatisticsNeed152BytesAndAccumulateClearOnReadCounters) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint64_t block[19] = {};
    // The block is 19 counters of 8 bytes, 152 in all, so 151 is one byte short.
    EXPECT_EQ(KopGetAdapterStatistics(Handle, block, 151), KOP_NOT_ENOUGH_SPACE);
    emu::EmuPellModel& model = Model(0);
    // A value above 32 bits shows that the counter's high half reaches the block too.
    model.Count(0x2100, 0x100000000ULL + 7, true);  // transmitted bytes
    model.Count(0x2108, 3, true);                   // transmitted frames
    model.Count(0x2144, 2, true);                   // received frames
    ASSERT_EQ(KopGetAdapterStatistics(Handle, block, 152), KOP_SUCCESS);
    EXPECT_EQ(block[13], 0x100000007ULL);
    EXPECT_EQ(block[14], 3u);
    EXPECT_EQ(block[12], 3u);
    EXPECT_EQ(block[2], 2u);
    EXPECT_EQ(block[11], 2u);
    model.Count(0x2108, 1, true);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, block, 152), KOP_SUCCESS);
    EXPECT_EQ(block[14], 4u);  // accumulated; the hardware counter was cleared by the read
    // These 5 frames are still in the hardware when the clear runs. The clear has to discard them
    // as well as the driver's totals, or the next read would return 5 instead of 0.
    model.Count(0x2108, 5, true);
    EXPECT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, block, 152), KOP_SUCCESS);
    EXPECT_EQ(block[14], 0u);
}

TEST_F(PellOpenTest, ABlankNvmOpensWithTransmitAndReceiveOffAndStartBuildsNoQueues) {
    for (const char* keys : {"eeprom_blank=1", "flash_blank=1"}) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(Open(keys), KOP_SUCCESS);
        EXPECT_EQ(Handle->InitFlags & KOP_INIT_TXRX, 0u);
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->QueuePairs, nullptr);
        EXPECT_EQ(Model(0).Engine().ControlWqes, 0u);
        // The second blank key needs an open of its own, so the adapter is closed inside the loop.
        Close();
    }
}

TEST_F(PellOpenTest, AReleaseAfterStartLeavesNothingMapped) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    // The released handle must not be used again, so the pointer is dropped at once.
    Handle = nullptr;
    EXPECT_EQ(Host->host().MappingCount(), MappingsBeforeOpen);
}

TEST_F(PellOpenTest, AnOpenWithoutARegisterWindowFailsAndLeavesNothingBehind) {
    // The function line names no bar0, so the adapter has no register window to map.
    Host = std::make_unique<TestHost>(
        "machine pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell\n");
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    // Counted after the library's own setup, so a difference can only come from the failed open.
    const int mappings = Host->host().MappingCount();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    EXPECT_EQ(KopInitializeAdapter(location, nullptr, &Handle, kPellOpenFlags), KOP_ADAPTER_INITIALIZATION_FAILED);
    Handle = nullptr;
    EXPECT_EQ(Host->host().MappingCount(), mappings);  // the family state goes too (the leak check)
}

}  // namespace pell_test
