// The first 10G family's open and release through module 2 on the emulated controller: the bus
// mode, configuration dword 0x39, the flash window's size, the register window's bounds, I/O-port
// register access, and opens that fail or release without leaving anything mapped (LeakSanitizer
// checks the allocations).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emupci.h"
#include "support/filltable.h"
#include "support/veskmodule.h"

namespace veskopen_test {

// Cases open the emulated adapter through Open or, where the device line or configuration space
// must be prepared first, by another route. They then compare what the library answers with the
// handle's fields, the driver's State() and the model's registers read directly by Peek. Handle
// and the host belong to the fixture and are shared by a test's passes, so Close ends one open
// before the next begins. The mapping checks compare Mappings() with the count taken before the
// open.
class VeskOpenTest : public VeskModuleTest {
protected:
    uint32_t ConfigDword39() {
        uint32_t value = 0;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 5, 0, 0);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT's
        // bare return. After a failed read the test is marked as failed and the caller gets the
        // starting 0.
        EXPECT_EQ(KopReadPciConfig32(location, 0x39, &value), KOP_SUCCESS);
        return value;
    }
};

TEST_F(VeskOpenTest, OpenSetsMacTypeAndBusModeAndReleaseUnmapsEverything) {
    struct Case {
        const char* keys;
        uint8_t pcix;
    } cases[] = {{"", 0}, {"bus_status=0x4", 1}};
    // The two lines differ in bus_status alone, and 0x4 there is what turns PciX from 0 to 1.
    for (const Case& c : cases) {
        ASSERT_EQ(Open(c.keys, kVeskOpenTxRx | KOP_INIT_FLASH), KOP_SUCCESS) << c.keys;
        EXPECT_EQ(Handle->MacType, 0x20001u);
        EXPECT_EQ(State()->Hw.mac_type, 1u);
        EXPECT_EQ(State()->PciX, c.pcix) << c.keys;
        // Opening does not start the adapter, so the hardware layer still counts as stopped here.
        EXPECT_EQ(State()->Hw.adapter_stopped, 1);
        EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x80u);
        EXPECT_EQ(Handle->LinkSettings.ForcedSpeedDuplex, 0xFFFFu);
        EXPECT_EQ(KopGetAdapterFamily(Handle), 2u);
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        // The handle is no longer valid after the release, so it is cleared before Close runs.
        Handle = nullptr;
        // Counted before Close, so the release alone has to bring the number of mappings back.
        EXPECT_EQ(Mappings(), MappingsBeforeOpen);
        Close();
    }
}

TEST_F(VeskOpenTest, BusMasterFlagSetsTheBitsOfConfigurationDword39UnlessAllAreThere) {
    struct Case {
        // The bits wanted are 0x002E0000. 0x123E4567 and 0x00FE0000 contain them and stay as they
        // are. 0x00110000 has none of them and ends as 0x002E0000, not 0x003F0000: the old bits
        // are replaced, not merged.
        uint32_t before, after;
    } cases[] = {{0x00000000, 0x002E0000}, {0x123E4567, 0x123E4567}, {0x00FE0000, 0x00FE0000}, {0x00110000, 0x002E0000}};
    for (const Case& c : cases) {
        // Open is not used here, because the dword has to be written between the start of the OS
        // layer and the open that changes it. A new host keeps one pass's value out of the next.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + Line());
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 5, 0, 0);
        ASSERT_EQ(KopWritePciConfig32(location, 0x39, c.before), KOP_SUCCESS);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_ENABLE_BUS_MASTER), KOP_SUCCESS);
        EXPECT_EQ(ConfigDword39(), c.after) << std::hex << c.before;
        Close();
    }
}

TEST_F(VeskOpenTest, FlashWindowFollowsTheSizeCodeOrIs64KWithABadChecksum) {
    struct Case {
        const char* keys;
        uint32_t size;
    } cases[] = {{"", 0x80000}, {"flash_code=0", 0x10000}, {"flash_code=1", 0x20000},
                 {"flash_code=2 eeprom_damage=checksum", 0x10000}, {"flash_id=0x1F07 flash_code=3", 0x40000}};
    // Codes 0 and 1 give 0x10000 and 0x20000. Code 2 with a damaged checksum falls back to
    // 0x10000, and code 3 with flash_id=0x1F07 gives 0x40000, half the default line's 0x80000.
    for (const Case& c : cases) {
        ASSERT_EQ(Open(c.keys, KOP_INIT_FLASH), KOP_SUCCESS) << c.keys;
        EXPECT_EQ(Handle->FlashInformation.FlashSize, c.size) << c.keys;
        void* window = nullptr;
        EXPECT_EQ(KopGetFlashAddress(Handle, &window, nullptr), KOP_SUCCESS);
        EXPECT_NE(window, nullptr);
        uint8_t byte = 0;
        // Both sides of the bound: for a 0x10000 window, offset 0xFFFF reads as erased 0xFF and
        // offset 0x10000 is refused.
        EXPECT_EQ(KopReadFlash8(Handle, c.size - 1, &byte), KOP_SUCCESS);
        EXPECT_EQ(byte, 0xFF);
        EXPECT_NE(KopReadFlash8(Handle, c.size, &byte), KOP_SUCCESS);
        Close();
    }
    // The same line as the first case but without KOP_INIT_FLASH: the device has flash, yet no
    // window is there to hand out.
    ASSERT_EQ(Open("", 0), KOP_SUCCESS);
    void* window = nullptr;
    EXPECT_EQ(KopGetFlashAddress(Handle, &window, nullptr), KOP_FLASH_DOES_NOT_EXIST);
}

TEST_F(VeskOpenTest, RegisterAccessStaysInsideTheWindowThroughMemoryAndIoPorts) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t value = 0;
    // The last dword that fits: 0x1FFFC + 4 is 0x20000, the end of the window.
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x1FFFC, 0x12345678), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x1FFFC, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    // A 32-bit access at 0x1FFFD..0x1FFFF would run past the mapping.
    for (uint32_t offset : {0x1FFFDu, 0x1FFFFu, 0x20000u}) {
        EXPECT_EQ(KopReadMacRegister32(Handle, offset, &value), KOP_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(KopWriteMacRegister32(Handle, offset, 0), KOP_INVALID_MAC_REGISTER) << offset;
    }
    EXPECT_EQ(KopGetRegisterSetIoAddress(Handle), kVeskIoBase);
    // From here registers go through I/O ports. The value written through memory must read back,
    // which shows that both ways reach the same registers.
    ASSERT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x1FFFC, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x640, 0x55), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x640), 0x55u);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x20000, &value), KOP_INVALID_MAC_REGISTER);
    ASSERT_EQ(KopSetIoMode(Handle, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x640, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x55u);
    Close();

    ASSERT_EQ(Open("", kVeskOpenTxRx, 0x3200, false), KOP_SUCCESS);
    EXPECT_EQ(KopGetRegisterSetIoAddress(Handle), 0);
    // The switch succeeds without an I/O address. It is the access that fails, even at offset 0,
    // which is inside the window.
    ASSERT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0, &value), KOP_IO_FAILURE);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0, 0), KOP_IO_FAILURE);
}

TEST_F(VeskOpenTest, OpenWithoutARegisterWindowFailsAndLeavesNothingBehind) {
    // The line describes one I/O range in bar2 and no memory window for the registers.
    ASSERT_EQ(OpenLines("function 0:5:0.0 vendor=0x7A4E device=0x3201 model=vesk bar2=io:0xE000:0x20\n", 0),
              KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Handle, nullptr);
    EXPECT_EQ(Mappings(), MappingsBeforeOpen);
}

TEST_F(VeskOpenTest, SmallSlotsAnswerAsTheFamilyDoes) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    for (uint32_t device : {1u, 3u, 4u}) EXPECT_EQ(KopSetPhyDevice(Handle, device), KOP_SUCCESS) << device;
    for (uint32_t device : {0u, 2u, 5u, 31u}) EXPECT_EQ(KopSetPhyDevice(Handle, device), KOP_INVALID_PARAMETER) << device;
    EXPECT_EQ(KopGetPhyAddress(Handle), 4u);
    // Starts at 7 so that the 0 below must have come from the call.
    uint32_t phy_id = 7;
    EXPECT_EQ(KopGetPhyId(Handle, &phy_id), KOP_SUCCESS);
    EXPECT_EQ(phy_id, 0u);
    EXPECT_EQ(KopGetMediaType(Handle), 1u);
    // The bit runs opposite to the argument: 0 sets 0x40000 in register 0 and 1 clears it.
    ASSERT_EQ(KopToggleAdapterLed(Handle, 0), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0) & 0x40000, 0u);
    ASSERT_EQ(KopToggleAdapterLed(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0) & 0x40000, 0u);
    EXPECT_EQ(State()->Hw.adapter_stopped, 1);
    KopSetStoreBadPacket(Handle, 1);
    EXPECT_EQ(Model().Peek(0x100) & 0x4, 0x4u);
    KopSetStoreBadPacket(Handle, 0);
    EXPECT_EQ(Model().Peek(0x100) & 0x4, 0u);
}

TEST_F(VeskOpenTest, FillerStoresSeventyEightSlotsAndSwitchesRegisterAccessByTheIoFlag) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t filled = 0;
    for (const FillTableSlot& slot : kFillTableSlots) {
        void (*function)() = nullptr;
        // The slots have different function types, so the pointer's bytes are copied from the
        // slot's offset into one plain function pointer, which is only compared with null.
        std::memcpy(&function, reinterpret_cast<const char*>(&Handle->Functions) + slot.Offset, sizeof(function));
        filled += function != nullptr ? 1 : 0;
    }
    EXPECT_EQ(filled, 78u);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopVeskReadMacRegister32);
    EXPECT_EQ(Handle->Functions.ReadMacRegister16, nullptr);
    EXPECT_EQ(Handle->Functions.GetFlashSize, nullptr);
    // Running the filler again on an open handle replaces the access slots, so the flag decides at
    // that moment which functions later calls use.
    ASSERT_EQ(_KopVeskInitAdapterFunctions(Handle, 0x4), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopVeskReadMacRegisterIo32);
    EXPECT_EQ(Handle->Functions.WriteMacRegister32, _KopVeskWriteMacRegisterIo32);
    ASSERT_EQ(KopSetIoMode(Handle, 2, 1), KOP_SUCCESS);  // flags 0x201: memory access
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopVeskReadMacRegister32);
}

}  // namespace veskopen_test
