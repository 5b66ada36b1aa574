// The gigabit module's register paths and adapter control on the emulated gigabit adapter opened
// through module 0: the window and port-I/O paths and their bounds, the oldest controller's offsets,
// the CSR window, interrupt masks, the largest packet, the path switches, the media and the link
// capabilities.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_ctl.h"
#include "../adapters/module0/tamb_i_link.h"
#include "devices/tamb/tambmodel.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambregs_test {

namespace {

// Checks the module's two ways to its registers, a memory window and port I/O, and the control
// calls built on them. Most tests write through one path and look at the emulated device directly,
// so a fault common to a write and its read cannot hide. Behaviour that depends on the controller
// is reached by changing the MAC id in the handle of an opened tula port; the emulated device
// stays the same. That id has to be put back before the module is released, which the fixture's
// Close does.
constexpr uint16_t kTulaCopper = kTambDeviceId;  // MAC id 7
constexpr uint16_t kGantuCopper = 0x0A06;  // MAC id 8
constexpr uint16_t kGantuFibre = 0x0A46;
constexpr uint16_t kGantuSerdes = 0x0A4E;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kIms = 0xD0;
constexpr uint32_t kExtendedImc = 0x1528;
constexpr uint32_t kAutoMask = 0x5B68;
// Put in a variable or register before a call that must leave it alone; finding it afterwards
// shows that nothing was written.
constexpr uint32_t kSentinel = 0x5A5A5A5A;

// The module-open fixture on a tula port of the given device ID, with or without its I/O BAR; a test
// may let the handle answer as another controller, and the open's MAC id comes back before the
// release.
class TambRegsTest : public TambModuleTest {
protected:
    // The defaults describe an ordinary open, so a test names just what it changes and Open({}) is
    // a tula with both register paths.
    struct Port {
        uint16_t Device = kTambDeviceId;
        bool IoBar = true;
        uint32_t InitFlags = 0;
    };

    // Edits the function's line for the wanted port and opens the module. It returns the status
    // instead of asserting, so the test decides what is fatal.
    uint32_t Open(const Port& port) {
        std::string line = kTambFunction;
        char device[16];
        std::snprintf(device, sizeof(device), "device=0x%04X", port.Device);
        // Both the old text and its replacement have 13 characters.
        line.replace(line.find("device=0x0A04"), 13, device);
        // Removes the 20 characters of the I/O BAR, its leading space included, so the port has
        // the memory window alone.
        if (!port.IoBar) line.erase(line.find(" bar2=io:0xE000:0x20"), 20);
        const uint32_t status = OpenModule({.InitFlags = port.InitFlags, .Function = line});
        // Close tests the handle before it restores the MAC id, so a failed open must not leave a
        // value there.
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }

    // Restores the MAC id first, because the release must run as the controller that was opened.
    // Clearing the saved id makes a second call skip the restoring.
    void Close() {
        if (Handle != nullptr && OpenedMacId != 0) Handle->MacType = OpenedMacId;
        OpenedMacId = 0;
        CloseModule();
    }
    // Also runs after tests that have already closed in their loops, so closing twice has to work.
    void TearDown() override { Close(); }

    // Makes the handle answer as another controller. The shared code's own type and the emulated
    // device are not changed.
    void ActAs(uint64_t mac_id) {
        // Saves the id on the first call alone: after 3, 8 and 1 in one test, the saved id is
        // still the opened port's 7.
        if (OpenedMacId == 0) OpenedMacId = Handle->MacType;
        Handle->MacType = mac_id;
    }

    mell_hw& Hw() { return State()->hw; }

    uint64_t OpenedMacId = 0;
};

using Reader = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, uint32_t*);
using Writer = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, uint32_t);

}  // namespace

// Writes through one path and reads through another, so both must reach the same register. The
// last case reads through the function table.
TEST_F(TambRegsTest, RegisterPaths_ValueWrittenThroughOnePath_ReadsBackThroughTheOthers) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    const struct {
        const char* Name;
        Writer Write;
        Reader Read;
    } cases[] = {
        {"window to port I/O", _KopTambWriteMacRegister32, _KopTambReadMacRegisterIo32},
        {"port I/O to window", _KopTambWriteMacRegisterIo32, _KopTambReadMacRegister32},
        {"port I/O to the table's slot", _KopTambWriteMacRegisterIo32, KopReadMacRegister32},
    };
    uint32_t offset = 0x5600;  // VLAN filter table: plain storage, one register per case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Carries the offset, as in 0xC0DE5600, so a value from a neighbouring register cannot
        // match.
        const uint32_t value = 0xC0DE0000 | offset;
        ASSERT_EQ(c.Write(Handle, offset, value), KOP_SUCCESS);
        // Looks at the device between the write and the read; otherwise two paths with the same
        // misplaced offset would agree.
        EXPECT_EQ(Model().Peek(offset), value);
        uint32_t read = 0;
        ASSERT_EQ(c.Read(Handle, offset, &read), KOP_SUCCESS);
        EXPECT_EQ(read, value);
        offset += 4;
    }
}

// A 32-bit access must stay inside the 128 KB window on both paths; nothing reaches the device.
TEST_F(TambRegsTest, RegisterPaths_OffsetWhoseFourBytesLeaveTheWindow_InvalidMacRegister) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    const struct {
        const char* Name;
        Reader Read;
        Writer Write;
    } paths[] = {{"window", _KopTambReadMacRegister32, _KopTambWriteMacRegister32},
                 {"port I/O", _KopTambReadMacRegisterIo32, _KopTambWriteMacRegisterIo32}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.Name);
        uint32_t value = 0;
        // The last offset that fits: 0x1FFFC + 4 is exactly 0x20000, the size of the window.
        EXPECT_EQ(path.Write(Handle, 0x1FFFC, 0x11223344), KOP_SUCCESS);
        EXPECT_EQ(path.Read(Handle, 0x1FFFC, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x11223344u);
        const uint32_t io_before = Model().IoAccesses;
        // The first three start inside the window and end outside it. For 0xFFFFFFFC, adding 4
        // wraps to 0 in 32 bits, so a check on that sum would let it pass.
        for (uint32_t offset : {0x1FFFDu, 0x1FFFEu, 0x1FFFFu, 0x20000u, 0xFFFFFFFCu}) {
            SCOPED_TRACE(offset);
            // Set again for each offset, so a refused read that stored something is noticed.
            value = kSentinel;
            EXPECT_EQ(path.Read(Handle, offset, &value), KOP_INVALID_MAC_REGISTER);
            EXPECT_EQ(value, kSentinel);
            EXPECT_EQ(path.Write(Handle, offset, 0), KOP_INVALID_MAC_REGISTER);
        }
        // The refusals come before the port accesses, so the count has not moved.
        EXPECT_EQ(Model().IoAccesses, io_before);
        // The window's last dword is the packet buffer's on this part: read as software reads it.
        EXPECT_EQ(Model().ReadDword(0x1FFFC), 0x11223344u);
    }
}

// MAC ids up to 5 decode nothing in 0x5800-0xFFFF; MAC id 1 keeps several registers elsewhere.
TEST_F(TambRegsTest, WindowPath_OldestControllers_HoleRefusedAndOffsetsTranslated) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ActAs(3);
    uint32_t value = 0;
    // The accesses for MAC id 3 sit at the edges of the hole: 0x57FC is the last dword below it,
    // 0xFFFC the last inside and 0x10000 the first above.
    EXPECT_EQ(_KopTambReadMacRegister32(Handle, 0x57FC, &value), KOP_SUCCESS);
    EXPECT_EQ(_KopTambReadMacRegister32(Handle, 0x5800, &value), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(_KopTambWriteMacRegister32(Handle, 0xFFFC, 1), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(_KopTambReadMacRegister32(Handle, 0x10000, &value), KOP_SUCCESS);
    // The offset refused for MAC id 3 is open to MAC id 8.
    ActAs(8);
    EXPECT_EQ(_KopTambReadMacRegister32(Handle, 0x5800, &value), KOP_SUCCESS);

    ActAs(1);
    Model().Poke(0x5408, 0);
    ASSERT_EQ(_KopTambWriteMacRegister32(Handle, 0x5600, 0xAB), KOP_SUCCESS);
    ASSERT_EQ(_KopTambWriteMacRegister32(Handle, 0x5608, 0xCD), KOP_SUCCESS);
    // For MAC id 1 the register at 0x5600 lives at 0x0600, while 0x5608 stays where it is; the
    // translation goes by single offsets, not by whole ranges.
    EXPECT_EQ(Model().Peek(0x0600), 0xABu);
    EXPECT_EQ(Model().Peek(0x5608), 0xCDu);
    ASSERT_EQ(_KopTambReadMacRegister32(Handle, 0x5600, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xABu);
}

// Walks each byte offset of the window and counts those that change, so an extra or a lost entry
// is caught even where no single check looks.
TEST_F(TambRegsTest, TranslateRegisterOket_MovesExactlyTheTwentySixOffsets) {
    uint32_t moved = 0;
    for (uint32_t offset = 0; offset < KOP_TAMB_REGISTER_WINDOW_SIZE; ++offset) {
        if (_KopTambTranslateRegisterOket(offset) != offset) ++moved;
    }
    EXPECT_EQ(moved, 26u);
    // Not a constant shift: 0x2160 goes to 0x168 while the later 0x2168 goes to the earlier 0x160.
    EXPECT_EQ(_KopTambTranslateRegisterOket(0x2160), 0x168u);
    EXPECT_EQ(_KopTambTranslateRegisterOket(0x2168), 0x160u);
    EXPECT_EQ(_KopTambTranslateRegisterOket(0x5400), 0x40u);
    // The neighbour of a moved register keeps its offset.
    EXPECT_EQ(_KopTambTranslateRegisterOket(0x5404), 0x5404u);
}

// Without the I/O BAR the port path fails and does not fall back to the window, which still works.
TEST_F(TambRegsTest, PortIoPath_WithoutIoBar_IoFailure) {
    ASSERT_EQ(Open({.IoBar = false}), KOP_SUCCESS);
    uint32_t value = kSentinel;
    EXPECT_EQ(_KopTambReadMacRegisterIo32(Handle, 0x8, &value), KOP_IO_FAILURE);
    EXPECT_EQ(value, kSentinel);
    EXPECT_EQ(_KopTambWriteMacRegisterIo32(Handle, 0x5600, 1), KOP_IO_FAILURE);
    // Still 0, so the failed write did not reach the register by the other path.
    EXPECT_EQ(Model().Peek(0x5600), 0u);
}

TEST_F(TambRegsTest, CsrWindow_TulaIds_RefusedAndNotOffered) {
    for (uint16_t device : {kTulaCopper, kGantuCopper}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(Open({.Device = device}), KOP_SUCCESS);
        // Both ids are refused, and the handle's window record keeps index 0, which marks that
        // none was set up.
        EXPECT_EQ(_KopTambConfigurePciCsrWindow(Handle), KOP_RESOURCE_UNAVAILABLE);
        EXPECT_EQ(Handle->ConfigRegisterWindow.AddressIndex, 0u);
        EXPECT_FALSE(_KopTambIsPciCsrSupported(Handle));
        EXPECT_FALSE(KopIsPciCsrSupported(Handle));
        Close();
    }
}

// On a controller with the CSR window, STATUS must read as neither 0 nor all ones through the
// register slot.
TEST_F(TambRegsTest, IsPciCsrSupported_StatusThroughTheSlot_DecidesTheAnswer) {
    for (const bool all_ones : {false, true}) {
        SCOPED_TRACE(all_ones);
        ASSERT_EQ(Open({}), KOP_SUCCESS);
        ActAs(66);
        // Put in after the open, so the open itself still finds working registers. The faulted
        // STATUS read then gives all ones.
        if (all_ones) Model().WindowFault = emu::EmuFaultAlways();
        EXPECT_EQ(_KopTambIsPciCsrSupported(Handle), !all_ones);
        // The window record is filled in both rounds, even when the answer is no: finding the
        // window and trusting the device behind it are separate steps.
        EXPECT_EQ(Handle->ConfigRegisterWindow.AddressIndex, 0x26u);
        EXPECT_EQ(Handle->ConfigRegisterWindow.DataIndex, 0x27u);
        EXPECT_EQ(Handle->ConfigRegisterWindow.Enable, 0x80000000u);
        Close();
    }
}

// Disabling goes further on newer controllers. A sentinel in a row means that the register must
// not be touched for that MAC id, and the other values are the masks that must be written.
TEST_F(TambRegsTest, SetInterrupts_DisableMasksByMacId) {
    const struct {
        uint64_t MacId;
        uint32_t Ims;  // the mask left after the disable
        uint32_t ExtendedImc, AutoMask;
    } cases[] = {
        {7, 0, kSentinel, kSentinel},
        {1, 0x8, kSentinel, kSentinel},  // interrupt cause 3 stays enabled
        {31, 0, kSentinel, 0x1F},
        {63, 0, 0xFFFFFFFF, 0x3FF},
        {64, 0, 0xFFFFFFFF, 0x1FFFFFF},
        {72, 0, 0xFFFFFFFF, 0x1FFFFFF},
    };
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        ActAs(c.MacId);
        // Planted again for each id, because an earlier row may have changed the register.
        Model().Poke(kExtendedImc, kSentinel);
        Model().Poke(kAutoMask, kSentinel);
        // Enables everything first, so the mask left after the disable shows exactly which causes
        // it cleared.
        ASSERT_EQ(KopSetInterrupts(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kIms), 0xFFFFFFFFu);
        ASSERT_EQ(KopSetInterrupts(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kIms), c.Ims);
        EXPECT_EQ(Model().Peek(kExtendedImc), c.ExtendedImc);
        EXPECT_EQ(Model().Peek(kAutoMask), c.AutoMask);
    }
}

// The answer stays min(largest DMA block, 16,367); the handle's largest packet (and the shared
// code's largest frame) follows the packet buffer.
TEST_F(TambRegsTest, CalculateMaxPacketSize_PacketBufferSharesBoundThePacket) {
    constexpr uint32_t kEarlyReceive = 0x2008;
    // The bound is the smaller share in bytes less 17: 8 KiB gives 8192 - 17 = 8175, and 16 KiB
    // gives 16367. For MAC id 52 early receive puts the 16 KiB transmit share in place of the
    // receive share, and the id's own limit of 9216 then decides. The 1500 of the 10/100 PHY and
    // the 9216 of MAC id 66 do not come from the shares.
    const struct {
        const char* Name;
        uint64_t MacId;
        uint32_t Pba;           // transmit KB in bits 21:16, receive KB in bits 5:0
        uint32_t EarlyReceive;  // register 0x2008
        uint32_t PhyType;
        uint32_t Expected;
    } cases[] = {
        {"16 KiB shares", 7, 0x00100010, 0, mell_phy_m88, 16367},
        {"8 KiB receive share", 7, 0x00100008, 0, mell_phy_m88, 8175},
        {"8 KiB transmit share", 8, 0x00080010, 0, mell_phy_m88, 8175},
        {"chipset LAN, early receive takes the transmit share", 52, 0x00100008, 0x100, mell_phy_m88, 9216},
        {"chipset LAN without early receive", 52, 0x00100008, 0, mell_phy_m88, 8175},
        {"chipset LAN with a 10/100 PHY", 52, 0x00100010, 0, mell_phy_pov, 1500},
        {"no packet-buffer bound above MAC id 63", 66, 0x00010001, 0, mell_phy_m88, 9216},
    };
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    // The rows overwrite the PHY type, so the real one is kept and put back before the port is
    // released.
    const uint32_t phy_type = Hw().phy.type;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ActAs(c.MacId);
        Hw().phy.type = c.PhyType;
        ASSERT_EQ(KopWriteMacRegister32(Handle, kPba, c.Pba), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, kEarlyReceive, c.EarlyReceive), KOP_SUCCESS);
        EXPECT_EQ(_KopTambCalculateMaxPacketSize(Handle), 16367u);
        // The handle and the shared code hold the limit separately, and both must follow the same
        // bound.
        EXPECT_EQ(Handle->MaxPacketSize, c.Expected);
        EXPECT_EQ(Hw().mac.max_frame_size, c.Expected);
    }
    Hw().phy.type = phy_type;
}

TEST_F(TambRegsTest, MediaAndLinkCapabilities_ByTulaPortMedia) {
    // Copper offers all of 0x2F, while fibre and SerDes offer 0x20 alone, which is 1 Gb/s.
    const struct {
        uint16_t Device;
        uint32_t Media, Capabilities;
    } cases[] = {
        {kGantuCopper, 0, 0x2F},
        {kGantuFibre, 1, 0x20},
        {kGantuSerdes, 3, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open({.Device = c.Device}), KOP_SUCCESS);
        EXPECT_EQ(KopGetMediaType(Handle), c.Media);
        uint32_t capabilities = 0;
        EXPECT_EQ(KopGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
        EXPECT_EQ(capabilities, c.Capabilities);
        Close();
    }
}

// SGMII ports and 100BASE-FX modules (MAC ids 66 and above), 2.5 Gb/s on MAC id 72, and a 10/100 PHY.
TEST_F(TambRegsTest, LinkCapabilities_PortKindRules) {
    // Each rule changes a starting mask. Copper starts at 0x2F, a 10/100 PHY removes 0x20 and
    // leaves 0xF, and MAC id 72 adds 0x400, giving 0x42F or 0x40F. Fibre starts at 0x20, so the
    // same PHY leaves it nothing. From MAC id 66 an SGMII port gets the copper mask, or just 0x8
    // with a 100BASE-FX module.
    const struct {
        uint64_t MacId;
        uint32_t MediaType, PhyType;
        uint8_t Sgmii, SfpCompliance;
        uint32_t Expected;
    } cases[] = {
        {8, mell_media_type_copper, mell_phy_pov, 0, 0, 0xF},
        {8, mell_media_type_fiber, mell_phy_pov, 0, 0, 0},
        {72, mell_media_type_copper, mell_phy_m88, 0, 0, 0x42F},
        {72, mell_media_type_copper, mell_phy_pov, 0, 0, 0x40F},
        {66, mell_media_type_internal_serdes, mell_phy_m88, 1, 0, 0x2F},
        {66, mell_media_type_internal_serdes, mell_phy_m88, 1, 0x20, 0x8},
        {64, mell_media_type_internal_serdes, mell_phy_m88, 1, 0x20, 0x20},  // below 66: no SGMII rule
    };
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.MacId << " " << c.MediaType << " " << c.PhyType);
        ActAs(c.MacId);
        Hw().phy.media_type = c.MediaType;
        Hw().phy.type = c.PhyType;
        // Both fields are written in every row, so an SGMII setting does not carry over to the
        // next one.
        Hw().device_specific.brindo.sgmii_in_use = c.Sgmii;
        Hw().device_specific.brindo.sfp_eth_compliance = c.SfpCompliance;
        uint32_t capabilities = 0;
        EXPECT_EQ(_KopTambGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
        EXPECT_EQ(capabilities, c.Expected);
    }
    // Clears the borrowed port settings before the module is released.
    Hw().device_specific.brindo = {};
}

// The block is honoured only if the caller opened with the flag; without it, the same register
// value is ignored.
TEST_F(TambRegsTest, CheckIfPhyResetIsBlocked_OnlyWithInitFlag0x10) {
    constexpr uint32_t kManageability = 0x5820;
    for (const uint32_t flags : {0u, 0x10u}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(Open({.InitFlags = flags}), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, kManageability, 0x40000), KOP_SUCCESS);
        EXPECT_EQ(_KopTambCheckIfPhyResetIsBlocked(Handle), flags != 0);
        // The reverse pattern, with every bit but 0x40000 set, shows that the answer depends on
        // that single bit.
        ASSERT_EQ(KopWriteMacRegister32(Handle, kManageability, ~0x40000u), KOP_SUCCESS);
        EXPECT_FALSE(_KopTambCheckIfPhyResetIsBlocked(Handle));
        Close();
    }
}

// Access kind 1 moves the register slots to port I/O, kind 2 back to the window.
TEST_F(TambRegsTest, SetIoMode_RefillsTheRegisterSlots) {
    // The change is made in the function table, so callers of the Kop register calls move to the
    // other path without knowing it.
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ASSERT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopTambReadMacRegisterIo32);
    const uint32_t io_before = Model().IoAccesses;
    ASSERT_EQ(KopWriteMacRegister32(Handle, 0x5600, 0x77), KOP_SUCCESS);
    // The register would hold the value by either path; the grown count shows that port I/O
    // carried it.
    EXPECT_GT(Model().IoAccesses, io_before);
    EXPECT_EQ(Model().Peek(0x5600), 0x77u);
    ASSERT_EQ(KopSetIoMode(Handle, 2, 0), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopTambReadMacRegister32);
    EXPECT_EQ(Handle->Functions.WriteMacRegister32, _KopTambWriteMacRegister32);
}

// Opened without the flash init flag there is no flash to identify: the switch answers so and
// leaves the function table as it was.
TEST_F(TambRegsTest, ForceAccessToFlashByRegisters_NoFlashInitAndTableUnchanged) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    // Kept to show that a failed switch does not move the register window.
    const uint64_t window = Handle->RegisterWindow;
    EXPECT_EQ(KopForceAccessToFlashByRegisters(Handle, 0), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(Handle->RegisterWindow, window);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopTambReadMacRegister32);
}

// The register calls refuse a null handle, but the media and capability calls have no error for it
// and answer as for a port of unknown media.
TEST_F(TambRegsTest, BadHandleOrOutput_Refused) {
    uint32_t value = kSentinel;
    EXPECT_EQ(_KopTambReadMacRegister32(nullptr, 0x8, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopTambWriteMacRegisterIo32(nullptr, 0x8, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopTambGetMediaType(nullptr), 0xFFFFu);
    EXPECT_EQ(_KopTambGetLinkCapabilities(nullptr, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x20u);  // not copper, not on SGMII
    EXPECT_EQ(_KopTambGetRegisterSetAddress(nullptr, nullptr), nullptr);
    // The null output checks need a valid handle, or the handle could be what is refused.
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    EXPECT_EQ(_KopTambReadMacRegister32(Handle, 0x8, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopTambGetLinkCapabilities(Handle, nullptr), KOP_INVALID_PARAMETER);
}

}  // namespace tambregs_test
