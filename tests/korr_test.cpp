// Fast Ethernet (module 1): open, release, register access and the per-board answers, against the
// emulated controller.
#include <gtest/gtest.h>

#include "emukopdriver.h"
#include "emupci.h"
#include "support/korrmodule.h"

namespace korr_test {

// Adds nothing to the base fixture, which supplies the emulated host, the adapter handle and the
// open and close helpers; the subclass just gives these tests their own suite name.
class KorrOpenTest : public KorrModuleTest {};

TEST_F(KorrOpenTest, StandaloneControllerOpensWithEepromAndFlash) {
    KorrBoard board;
    board.Revision = 12;
    ASSERT_EQ(Open(board, KOP_INIT_FLASH), KOP_SUCCESS);
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(Handle);
    // Revision 12 is 0xC, which appears as the last digit of the MAC type here. The integrated
    // controller does not follow that pattern: revision 3 gives 0x10011.
    EXPECT_EQ(a->MacType, 0x1000Cu);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 1u);
    // A flash request sizes the EEPROM too.
    EXPECT_EQ(State()->EepromSize, 64);
    // The 128 KB chip is mapped through a 64 KB window and reported as 64 KB.
    EXPECT_EQ(a->FlashInformation.FlashSize, 0x10000u);
    EXPECT_EQ(a->FlashInformation.ChipSize, 0x20000u);
    EXPECT_EQ(a->FlashInformation.FlashWindowPhysical, kKorrFlashBase);
    // Without the transmit/receive flag: no rings, no dump memory, auto-negotiation off.
    EXPECT_EQ(State()->CommandRing, nullptr);
    EXPECT_EQ(State()->ReceiveRing, nullptr);
    EXPECT_EQ(State()->DumpMemory, nullptr);
    EXPECT_EQ(a->LinkSettings.AutoNegEnabled, 0);
    EXPECT_EQ(a->LinkSettings.ForcedSpeedDuplex, 0xFFFFu);
}

TEST_F(KorrOpenTest, IntegratedControllerAndRingsWithTxRx) {
    KorrBoard board;
    board.Device = kKorrIntegrated;
    board.Revision = 3;
    ASSERT_EQ(Open(board, KOP_INIT_TXRX), KOP_SUCCESS);
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(Handle);
    EXPECT_EQ(a->MacType, 0x10011u);
    EXPECT_NE(State()->CommandRing, nullptr);
    EXPECT_EQ(State()->CommandCount, 64u);
    EXPECT_EQ(State()->ReceiveCount, 256u);
    EXPECT_NE(State()->DumpMemory, nullptr);
    // The 184-byte dump area must end at or below 4 GB, so its highest allowed start is
    // 0xFFFFFF48. Checking the start alone would miss a block that crosses the limit.
    EXPECT_LE(State()->DumpPhysical + 184, 0x100000000ull);
    EXPECT_EQ(a->LinkSettings.AutoNegEnabled, 1);
    EXPECT_EQ(a->MaxPacketSize, 1518u);
}

// A part that never sends the dummy zero is sized at 256 words, the same as a real 256-word part,
// so the probe has an upper end and does not fail the open.
TEST_F(KorrOpenTest, EepromSizeFollowsTheDummyZero) {
    struct Case {
        const char* Keys;
        uint16_t Words;
    } cases[] = {{"", 64}, {"eeprom_words=256", 256}, {"eeprom_dummy=never", 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenKeys(c.Keys, KOP_INIT_EEPROM), KOP_SUCCESS);
        EXPECT_EQ(State()->EepromSize, c.Words);
        // The fixture holds one handle and one host, so each board must be closed before the next
        // is opened.
        Close();
    }
}

TEST_F(KorrOpenTest, RefusedWindowFailsTheOpenAndLeavesNothing) {
    KorrBoard board;
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded dma_below_4g=1\n" + Line(board));
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    // The refusal has to be planted after the host exists and before the adapter is opened, which
    // is why the host, OS layer and adapter are brought up step by step here.
    Host->host().RefusedMappings.insert(kKorrRegisterBase);
    // Taken after the OS layer is up, so mappings made by that step belong to the baseline and are
    // not mistaken for ones left by the failed open.
    MappingsBeforeOpen = Mappings();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 5, 0, 0);
    EXPECT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_TXRX), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Handle, nullptr);
}

TEST_F(KorrOpenTest, DmaAboveFourGigabytesFailsTheOpenAndFreesTheRings) {
    KorrBoard board;
    // Without dma_below_4g=1 in the machine line, DMA memory lies above 4 GB, where the
    // controller's 32-bit addresses cannot reach. The open then reports an allocation failure, not
    // the general initialization failure of a refused window.
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + Line(board));
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    MappingsBeforeOpen = Mappings();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 5, 0, 0);
    EXPECT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_TXRX), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(Handle, nullptr);
    // The blocks were allocated before their addresses could be judged, so the failure path has to
    // give them back to the driver.
    EXPECT_TRUE(Host->host().Component<emu::EmuKopDriver>().Blocks().empty());
}

// The register window is 32 bytes, and offset plus access width must not exceed it. 28 + 4, 30 + 2
// and 31 + 1 all end exactly at 32 and pass; 29 + 4 makes 33 and is refused, as is a single byte
// at 32.
TEST_F(KorrOpenTest, RegisterOffsetsMustFitTheWindow) {
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    EXPECT_EQ(KopReadMacRegister32(Handle, 28, &v32), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 29, &v32), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(KopReadMacRegister32(Handle, 32, &v32), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(KopReadMacRegister16(Handle, 30, &v16), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister8(Handle, 31, &v8), KOP_SUCCESS);
    EXPECT_EQ(KopWriteMacRegister8(Handle, 32, 0), KOP_INVALID_MAC_REGISTER);
}

TEST_F(KorrOpenTest, SetIoModeSwitchesAllSixAccessors) {
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(Handle);
    EXPECT_EQ(a->IoBase, kKorrIoBase);
    // Mode 1 selects the port accessors and mode 2, below, the memory ones. The function pointers
    // are compared directly because both sets reach the same registers and would return the same
    // values.
    ASSERT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(a->Functions.ReadMacRegister8, &_KopKorrReadMacRegisterIo8);
    EXPECT_EQ(a->Functions.WriteMacRegister32, &_KopKorrWriteMacRegisterIo32);
    // Through the ports: the general pointer written by port reads back through the window.
    ASSERT_EQ(KopWriteMacRegister32(Handle, KORR_SCB_GENERAL_POINTER, 0x12345678), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(KORR_SCB_GENERAL_POINTER), 0x12345678u);
    uint16_t v16 = 0;
    EXPECT_EQ(KopReadMacRegister16(Handle, KORR_SCB_GENERAL_POINTER + 2, &v16), KOP_SUCCESS);
    // Registers are little-endian, so offset 2 holds the upper half of 0x12345678, which is
    // 0x1234.
    EXPECT_EQ(v16, 0x1234);
    ASSERT_EQ(KopSetIoMode(Handle, 2, 0), KOP_SUCCESS);
    EXPECT_EQ(a->Functions.ReadMacRegister8, &_KopKorrReadMacRegister8);
    EXPECT_EQ(a->Functions.WriteMacRegister16, &_KopKorrWriteMacRegister16);
}

TEST_F(KorrOpenTest, MiniPciExpansionRomIsEnabledForTheOpenOnly) {
    KorrBoard board;
    board.SubsystemId = 0x3A21;
    ASSERT_EQ(Open(board, KOP_INIT_FLASH | KOP_INIT_ENABLE_BUS_MASTER), KOP_SUCCESS);
    auto& bus = Host->host().Component<emu::EmuPciBus>();
    const emu::EmuPciLocation at{0, 5, 0, 0};
    // Offset 0x30 in PCI configuration space is the expansion ROM base address register, and its
    // bit 0 enables decoding of the ROM.
    EXPECT_EQ(bus.ReadConfig(at, 0x30, 4) & 1, 1u);
    EXPECT_EQ(State()->ExpansionRomEnabled, 1);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    // Cleared by hand so that nothing later uses the adapter just released. The bus belongs to the
    // host, not the adapter, so it can still be read below.
    Handle = nullptr;
    EXPECT_EQ(bus.ReadConfig(at, 0x30, 4) & 1, 0u);
}

TEST_F(KorrOpenTest, FiberBoardAnswers) {
    KorrBoard board;
    // The subsystem ID is the only change from the default board, so the PHY address, media type,
    // capabilities and PHY ID below all follow from it.
    board.SubsystemId = KOP_KORR_FIBER_SUBSYSTEM_ID;
    ASSERT_EQ(Open(board), KOP_SUCCESS);
    EXPECT_EQ(KopGetPhyAddress(Handle), 0u);
    EXPECT_EQ(KopGetMediaType(Handle), 1u);
    uint32_t caps = 0;
    EXPECT_EQ(KopGetLinkCapabilities(Handle, &caps), KOP_SUCCESS);
    EXPECT_EQ(caps, 8u);
    uint32_t phy_id = 0;
    EXPECT_EQ(KopGetPhyId(Handle, &phy_id), KOP_SUCCESS);
    EXPECT_EQ(phy_id, KOP_KORR_PHY_STANDARD);
}

// The MAC type is refined by the PHY found during the open: b0, b1 and b2 give three consecutive
// values from 0x1000E to 0x10010, while a standard PHY leaves 0x1000C.
TEST_F(KorrOpenTest, PhyOfKindBRefinesTheMacType) {
    struct Case {
        const char* Keys;
        uint64_t MacType;
    } cases[] = {{"phy=b0", 0x1000E}, {"phy=b1", 0x1000F}, {"phy=b2", 0x10010}, {"phy=standard", 0x1000C}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenKeys(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(KopGetAdapterStructure(Handle)->MacType, c.MacType);
        Close();
    }
}

// The PHY kind decides which register drives the LED: the a2 part is written at register 25 and
// the standard one at register 27. The board is reopened in between because its PHY is set when it
// is created.
TEST_F(KorrOpenTest, LedUsesThePhyOfTheBoard) {
    ASSERT_EQ(OpenKeys("phy=a2"), KOP_SUCCESS);
    EXPECT_EQ(KopToggleAdapterLed(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Phy->Registers[25], 0x55);
    Close();
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    EXPECT_EQ(KopToggleAdapterLed(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Phy->Registers[27], 5);  // MAC type 0x1000C
}

}  // namespace korr_test
