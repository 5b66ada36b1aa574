// The gigabit module's PHY, SFP and LED operations on emulated ports opened through module 0, reached
// through the device core's dispatchers: lazy PHY identification, plain and paged registers, the
// page a page-select write chooses, the SFP module's bytes, LED toggle and blink, the loopback state
// and the firmware command. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_phy.h"
#include "devices/emufault.h"
#include "devices/emuphy_paged.h"
#include "support/tambadapter.h"

namespace tambphyled_test {

namespace {

// Now() and the LED write times count nanoseconds, so 250 * kMs is a blink interval of 250 ms.
constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kLedControl = 0xE00;
constexpr uint32_t kRctl = 0x100;
constexpr uint32_t kHicr = 0x8F00;
constexpr uint32_t kHostRam = 0x8800;
constexpr int kMdicError = 1;  // the mdic_fault shape "error"

constexpr uint16_t kTula = 0x0A04;   // MAC id 7
constexpr uint16_t kGantu = 0x0A06;  // MAC id 8

class TambPhyLedTest : public TambModuleTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kTula) {
        std::string function = kTambFunction;
        char id[8];
        std::snprintf(id, sizeof(id), "0x%04X", device);
        // The function text must contain 0x0A04, since replace throws when find comes back without
        // a position. The new identifier is six characters long as well, and with its terminator
        // it fits the eight bytes of id.
        function.replace(function.find("0x0A04"), 6, id);
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = KOP_TAMB_INIT_EEPROM, .Function = function}), KOP_SUCCESS);
        ASSERT_NE(Handle, nullptr);
    }
    mell_hw& Hw() { return State()->hw; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    emu::EmuTambPhyState& Phy() { return *Model().Phy; }
    // A port opened with another kind of PHY makes this cast throw std::bad_cast, so a wrong set
    // of keys ends the test at once.
    emu::EmuM88Phy& M88() { return dynamic_cast<emu::EmuM88Phy&>(*Phy().Phy); }
    // A tula port whose M88 the shared code knows, taken for one of the identifiers that page
    // registers 29 to 31 through register 29 (the port's group does not carry those).
    void OpenListedM88() {
        ASSERT_NO_FATAL_FAILURE(Open());
        uint32_t id = 0;
        ASSERT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
        ASSERT_EQ(Hw().phy.type, uint32_t{mell_phy_m88});
        // The identifier is replaced after KopGetPhyId has run, as identification would write the
        // port's own value over it. The type is set by then, so later accesses find a known PHY
        // and keep the value given here.
        Hw().phy.id = 0x01410C90;
    }
    // Zeroing both fields makes the next dispatcher call identify again. The emulated PHY itself
    // is not touched.
    void ForgetPhy() {
        Hw().phy.id = 0;
        Hw().phy.type = 0;
    }
};

// ---- identification and plain access ----

TEST_F(TambPhyLedTest, IdentifiesThePhyWhenFirstAsked) {
    ASSERT_NO_FATAL_FAILURE(Open("phy_id=0x01410C20"));
    ForgetPhy();
    uint32_t id = 0;
    ASSERT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x01410C20u);
    EXPECT_EQ(Hw().phy.type, uint32_t{mell_phy_m88});

    // Without forgetting again, the address query would pass on what the call before it had found.
    // Each of the three entry points has to start the identification itself.
    ForgetPhy();
    EXPECT_EQ(KopGetPhyAddress(Handle), 1u);
    EXPECT_EQ(Hw().phy.id, 0x01410C20u);

    ForgetPhy();
    uint16_t value = 0;
    ASSERT_EQ(KopReadPhyRegister16(Handle, 3, &value), KOP_SUCCESS);
    // Register 3 is the low word of the identifier 0x01410C20.
    EXPECT_EQ(value, 0x0C20);
    EXPECT_EQ(Hw().phy.type, uint32_t{mell_phy_m88});
}

TEST_F(TambPhyLedTest, PhyThatCannotBeIdentifiedHasNoAddress) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ForgetPhy();
    // The fault goes in after the open and stays on, so a repeated attempt fails too.
    Phy().MdicFault = emu::EmuFaultAlways(kMdicError);
    // The two queries report the same failure differently: the address query returns all ones,
    // while the identifier query succeeds and stores 0 over the preset 0xAAAA.
    EXPECT_EQ(KopGetPhyAddress(Handle), 0xFFFFFFFFu);
    uint32_t id = 0xAAAA;
    EXPECT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0u);
}

TEST_F(TambPhyLedTest, FailingSharedCodeAccessIsAHardwareFailure) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Phy().MdicFault = emu::EmuFaultAlways(kMdicError);
    uint16_t value = 0;
    EXPECT_EQ(KopReadPhyRegister16(Handle, 2, &value), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(KopWritePhyRegister16(Handle, 4, 0x1E1), KOP_HARDWARE_FAILURE);
    // Once the fault is gone the same handle works again, so a failed access leaves no lasting
    // error state behind.
    Phy().MdicFault = emu::EmuFaultOff();
    EXPECT_EQ(KopReadPhyRegister16(Handle, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0141);
}

// After is the address expected in the hw structure when the call returns, which for a refused
// address is the one set before.
struct AddressCase {
    uint32_t Address;
    uint32_t Status;
    uint32_t After;
};

TEST_F(TambPhyLedTest, SetPhyAddressTakesOnlyMdioAddresses) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The rows share one port and build on each other: 32 is refused and leaves 31 in place, and
    // the all-ones value must leave the 0 that the third row set.
    const AddressCase cases[] = {{31, KOP_SUCCESS, 31}, {32, 1, 31}, {0, KOP_SUCCESS, 0}, {0xFFFFFFFF, 1, 0}};
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(KopSetPhyAddress(Handle, c.Address), c.Status);
        EXPECT_EQ(Hw().phy.addr, c.After);
    }
}

// ---- paged access ----

TEST_F(TambPhyLedTest, ListedM88PagesRegisters29To31ThroughRegister29) {
    ASSERT_NO_FATAL_FAILURE(OpenListedM88());
    // The 7 stands for a selection made earlier by other code, which a paged access has to put
    // back after its own.
    M88().DebugAddress = 7;
    // Page 0x45 selects 5 under the mask 0x3F; the old selection comes back.
    ASSERT_EQ(KopWritePhyRegister16Ex(Handle, 0x45, 30, 0xABCD), KOP_SUCCESS);
    EXPECT_EQ(M88().Debug[5], 0xABCD);
    EXPECT_EQ(M88().DebugAddress, 7);
    uint16_t value = 0;
    ASSERT_EQ(KopReadPhyRegister16Ex(Handle, 5, 30, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xABCD);
    EXPECT_EQ(M88().DebugAddress, 7);
}

TEST_F(TambPhyLedTest, ListedM88PagesLowRegistersThroughRegister22AndRefuses32) {
    ASSERT_NO_FATAL_FAILURE(OpenListedM88());
    uint16_t page = 0;
    ASSERT_EQ(KopReadPhyRegister16(Handle, 22, &page), KOP_SUCCESS);
    uint16_t value = 0;
    // 0x100 is page 0 under the mask 0xFF: the identifier's high word.
    ASSERT_EQ(KopReadPhyRegister16Ex(Handle, 0x100, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0141);
    uint16_t after = 0xFFFF;
    ASSERT_EQ(KopReadPhyRegister16(Handle, 22, &after), KOP_SUCCESS);
    // The access selected its page through register 22, so this register must read as it did
    // before.
    EXPECT_EQ(after, page);

    // Register 32 does not exist on MDIO. Both directions return 1, and the unchanged count shows
    // that not even a page select went out.
    const uint32_t commands = Phy().MdicCommands;
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 0, 32, &value), 1u);
    EXPECT_EQ(KopWritePhyRegister16Ex(Handle, 0, 32, 0), 1u);
    EXPECT_EQ(Phy().MdicCommands, commands);
}

TEST_F(TambPhyLedTest, OtherPhysTakeTheGenericPagedAccess) {
    ASSERT_NO_FATAL_FAILURE(Open("phy_id=0x01410C20"));
    uint16_t value = 0;
    ASSERT_EQ(KopReadPhyRegister16Ex(Handle, 0, 3, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0C20);
    // Page 801 of a PHY that is not of the wake-up kind is an ordinary paged access: no page 769.
    const uint32_t addr = Hw().phy.addr;
    // The result is dropped on purpose, as the address is what matters: the wake-up path would set
    // it to 1, as the next test shows.
    static_cast<void>(KopReadPhyRegister16Ex(Handle, 801, 2, &value));
    EXPECT_EQ(Hw().phy.addr, addr);
    // The register-29 rule of the listed identifiers does not apply.
    M88().DebugAddress = 7;
    // On a listed identifier this write would land in Debug[5]; here no such entry may appear.
    static_cast<void>(KopWritePhyRegister16Ex(Handle, 5, 30, 0xABCD));
    EXPECT_EQ(M88().Debug.count(5), 0u);
}

// The wake-up pages of a vuz PHY, here played by the port's M88 at address 1: page 769's host
// access around the page-800 register 18.
TEST_F(TambPhyLedTest, WakeUpPagesGoThroughPage769) {
    ASSERT_NO_FATAL_FAILURE(OpenListedM88());
    Hw().phy.type = mell_phy_vuz;
    // Address 5 is wrong for these pages on purpose, so the access has to move to address 1
    // itself. It is not put back afterwards.
    Hw().phy.addr = 5;
    ASSERT_EQ(KopWritePhyRegister16Ex(Handle, 800, 0x1A, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(Hw().phy.addr, 1u);
    // The requested register 0x1A is not where the word lands; data passes through register 18.
    // The M88 does not page through register 31, so all of it shows on page 0.
    EXPECT_EQ(M88().Get(0, 18), 0xBEEF);
    // Register 31 takes the page shifted left by five: 769 << 5 is 0x6020, and 800 << 5 is the
    // 0x6400 seen further down.
    EXPECT_EQ(M88().Get(0, 31), 0x6020);  // page 769 again at the end
    uint16_t value = 0;
    // Pages 800 and 801 share the M88's single register 18, which is why the word written on 800
    // comes back here.
    ASSERT_EQ(KopReadPhyRegister16Ex(Handle, 801, 0x1A, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);

    // A failing data step skips the rest: page 800 stays selected, and the next access goes through.
    Phy().MdicFault = emu::EmuFaultOnce(7, kMdicError);
    EXPECT_NE(KopWritePhyRegister16Ex(Handle, 800, 0x1A, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(M88().Get(0, 31), 0x6400);
    EXPECT_EQ(KopWritePhyRegister16Ex(Handle, 800, 0x1A, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(M88().Get(0, 18), 0x1234);
}

// Page is the value expected after the call; where the register selects no page it is the
// unchanged 0x1234.
struct ExtractCase {
    uint32_t Type;
    uint16_t Reg;
    bool Selects;
    uint16_t Page;  // from the value 0x1234
};

TEST_F(TambPhyLedTest, ExtractPhyPageFollowsThePhyType) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The type decides both the selecting register and how the page is cut out: m88_int keeps the
    // whole word, m88 keeps the low byte 0x34, and vuz and rux shift by five, which turns 0x1234
    // into 0x91.
    const ExtractCase cases[] = {
        {mell_phy_m88_int, 22, true, 0x1234}, {mell_phy_m88_int, 31, false, 0x1234},
        {mell_phy_m88, 29, true, 0x34},       {mell_phy_m88, 22, true, 0x34},
        {mell_phy_m88, 31, false, 0x1234},    {mell_phy_vuz, 31, true, 0x1234 >> 5},
        {mell_phy_vuz, 22, false, 0x1234},    {mell_phy_rux, 31, true, 0x1234 >> 5},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.Type << " register " << c.Reg);
        Hw().phy.type = c.Type;
        uint16_t value = 0x1234;
        EXPECT_EQ(KopExtractPhyPage(Handle, c.Reg, &value), c.Selects);
        EXPECT_EQ(value, c.Page);
    }
}

// ---- SFP module bytes ----

TEST_F(TambPhyLedTest, SfpBytesAreReadAndWritten) {
    ASSERT_NO_FATAL_FAILURE(Open("sfp_id=0x42"));
    uint8_t byte = 0;
    ASSERT_EQ(KopReadI2CEeprom8(Handle, 0, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x42);
    ASSERT_EQ(KopWriteI2CEeprom8(Handle, 9, 0x5A), KOP_SUCCESS);
    ASSERT_EQ(KopReadI2CEeprom8(Handle, 9, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(Phy().Sfp[8], 0);  // the other byte of the pair stays
}

TEST_F(TambPhyLedTest, EmptyCageFailsSfpAccess) {
    ASSERT_NO_FATAL_FAILURE(Open("sfp=absent"));
    uint8_t byte = 0;
    EXPECT_EQ(KopReadI2CEeprom8(Handle, 0, &byte), KOP_SFP_EEPROM_ACCESS_FAILED);
    EXPECT_EQ(KopWriteI2CEeprom8(Handle, 9, 0x5A), KOP_SFP_EEPROM_ACCESS_FAILED);
    EXPECT_FALSE(_KopTambIsSfpModulePlugged(Handle));  // below MAC id 63 there is no cage to ask
}

// ---- LEDs ----

TEST_F(TambPhyLedTest, ToggleWritesTheOnAndOffModes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Two different patterns set by hand tell the modes apart: switching on writes mode2,
    // switching off writes mode1.
    Hw().mac.led_control_mode1 = 0x0F0F0F0F;
    Hw().mac.led_control_mode2 = 0x0E0E0E0E;
    ASSERT_EQ(KopToggleAdapterLed(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kLedControl), 0x0E0E0E0Eu);
    ASSERT_EQ(KopToggleAdapterLed(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kLedControl), 0x0F0F0F0Fu);
}

TEST_F(TambPhyLedTest, BlinksInSoftwareAndRestoresTheLeds) {
    ASSERT_NO_FATAL_FAILURE(Open("leds=0x07068302"));
    const uint32_t before = Model().Peek(kLedControl);
    // The log is emptied so that LED writes made while the port was opened are not counted.
    Phy().LedWrites.clear();
    const uint64_t start = Now();
    ASSERT_EQ(KopBlinkAdapterLed(Handle, 1, 250), KOP_SUCCESS);
    // One second at 250 ms per step is four steps. Other virtual waits may add to it, hence a
    // lower bound.
    EXPECT_GE(Now() - start, 1000 * kMs);
    EXPECT_EQ(Model().Peek(kLedControl), before);

    // Off, on, off, on, 250 ms apart, then the kept value.
    const std::vector<emu::EmuTambPhyState::LedWrite>& writes = Phy().LedWrites;
    // The blink is taken as the last five writes, so writes ahead of it are tolerated. The
    // assertion must come first, as size() - 5 would wrap around on a shorter log.
    ASSERT_GE(writes.size(), 5u);
    const size_t first = writes.size() - 5;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[first + i].Value, i % 2 == 0 ? Hw().mac.led_control_mode1 : Hw().mac.led_control_mode2);
        if (i > 0) {
            EXPECT_EQ(writes[first + i].AtNs - writes[first + i - 1].AtNs, 250 * kMs);
        }
    }
    // If both modes were equal, the alternation checked above would prove nothing.
    EXPECT_NE(Hw().mac.led_control_mode1, Hw().mac.led_control_mode2);
    EXPECT_EQ(writes.back().Value, before);
}

TEST_F(TambPhyLedTest, BlinkWithoutTimeOrIntervalLeavesTheLeds) {
    ASSERT_NO_FATAL_FAILURE(Open("leds=0x07068302"));
    const uint32_t before = Model().Peek(kLedControl);
    // A zero in either place is refused with 1: an interval of 0 in the first pair, a duration of
    // 0 in the second.
    for (const auto& [seconds, interval] : {std::pair{1u, 0u}, std::pair{0u, 250u}}) {
        const uint64_t start = Now();
        EXPECT_EQ(KopBlinkAdapterLed(Handle, seconds, interval), 1u);
        EXPECT_LT(Now() - start, 250 * kMs);  // no blink step waited
        EXPECT_EQ(Model().Peek(kLedControl), before);
    }
}

// ---- loopback state ----

struct LoopbackCase {
    const char* Name;
    uint16_t Device;
    uint32_t Rctl;
    // Passed on as the last argument of the query. It rules out the PHY read on kTula but has no
    // effect on kGantu.
    bool OlderPhy;
    bool PhyLoopback;
    uint32_t FamilyMode;
    uint32_t Mode;
    // Whether the query itself may issue MDIC commands, judged by the command count around it.
    bool ReadsPhy;
};

TEST_F(TambPhyLedTest, LoopbackStateFromRctlThePhyOrTheFamilyState) {
    // The sources are asked in order: RCTL 0xC0 gives 3 and 0x40 gives 1 even with the PHY bit and
    // a family mode set. For 0x00 and 0x80 the PHY decides and gives 2 if its loopback bit is on;
    // otherwise the family mode is returned.
    const LoopbackCase cases[] = {
        {"transceiver", kTula, 0xC0, false, true, 4, 3, false},
        {"MAC", kTula, 0x40, false, true, 4, 1, false},
        {"PHY", kTula, 0x00, false, true, 4, 2, true},
        {"none read, none kept", kTula, 0x00, false, false, 0, 0, true},
        {"none read, family's mode", kTula, 0x80, false, false, 4, 4, true},
        {"older PHY never read", kTula, 0x80, true, true, 4, 4, false},
        {"older PHY flag below id 8 only", kGantu, 0x00, true, true, 4, 2, true},
    };
    for (const LoopbackCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open("", c.Device));
        uint16_t control = 0;
        ASSERT_EQ(KopReadPhyRegister16(Handle, 0, &control), KOP_SUCCESS);
        // 0x4000 is the loopback bit of the standard control register 0. The other bits are kept
        // as the port had them.
        control = c.PhyLoopback ? control | 0x4000 : control & ~0x4000;
        ASSERT_EQ(KopWritePhyRegister16(Handle, 0, control), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, kRctl, c.Rctl), KOP_SUCCESS);
        State()->loopback_mode = c.FamilyMode;
        // The count is taken after the set-up, which uses the PHY registers itself, so just the
        // commands of the query remain.
        const uint32_t commands = Phy().MdicCommands;
        uint32_t mode = 0xAA;
        EXPECT_EQ(_KopTambGetLoopbackState(Handle, &mode, c.OlderPhy), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
        EXPECT_EQ(Phy().MdicCommands != commands, c.ReadsPhy);
        CloseModule();
    }
}

// ---- firmware command ----

TEST_F(TambPhyLedTest, FirmwareCommandWithoutManageabilityTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("hicr=0x1"));
    Hw().mac.mng_firmware_present = 0;
    // The subsystem flag and hicr=0x1 are set as for a working command, which leaves the firmware
    // flag as the one reason to fail.
    Hw().mac.arc_subsystem_valid = 1;
    const uint32_t hicr = Model().Peek(kHicr);
    const uint32_t ram = Model().Peek(kHostRam);
    EXPECT_EQ(_KopTambSendFirmwareCommand(Handle, 0x2F), KOP_HOST_INTERFACE_COMMAND_FAILURE);
    EXPECT_EQ(Model().Peek(kHicr), hicr);
    EXPECT_EQ(Model().Peek(kHostRam), ram);
}

struct FirmwareCase {
    const char* Keys;
    uint32_t Status;
};

TEST_F(TambPhyLedTest, FirmwareCommandTravelsWithItsChecksum) {
    // The firmware flags are the same in all three rows, so the host interface state alone
    // separates success from failure.
    const FirmwareCase cases[] = {
        {"hicr=0x1", KOP_SUCCESS},
        {"hicr=0x1 host_if_fault=invalid", KOP_HOST_INTERFACE_COMMAND_FAILURE},
        {"hicr=0x0", KOP_HOST_INTERFACE_COMMAND_FAILURE},
    };
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.mng_firmware_present = 1;
        Hw().mac.arc_subsystem_valid = 1;
        EXPECT_EQ(_KopTambSendFirmwareCommand(Handle, 0x2F), c.Status);
        if (c.Status == KOP_SUCCESS) {
            // The firmware's status byte 1: bytes 0 to 3 summed to zero.
            EXPECT_EQ(Model().Peek(kHostRam) & 0xFF00FF, 0x01002Fu);
        }
        CloseModule();
    }
}

}  // namespace

}  // namespace tambphyled_test
