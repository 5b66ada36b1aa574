// The oket group (MAC id 1, the oldest gigabit MAC: a fibre port without a PHY, a 64-word Microwire
// EEPROM and the older register layout) on the emulated adapter, opened through module 0: the open
// and its EEPROM, both register translations, the start's reset and initialisation, the fibre link
// forced against a partner that does not negotiate, the interrupt mask, memory-write-invalidate on
// revision 2 and the packet buffer left alone; and the group's own functions on a port set up by
// hand. Every wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_oket.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_eeprom.h"
#include "../adapters/module0/tamb_i.h"
#include "emupci.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tamboket_test {

namespace {

constexpr uint16_t kOket = 0x0A01;  // MAC type 1, MAC id 1
constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kPciCommandFlag = KOP_TAMB_INIT_PCI_COMMAND;
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

// Registers at their places on the oket MAC.
constexpr uint32_t kCtrl = 0x0000;
constexpr uint32_t kIms = 0x00D0;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kPbaPowerOn = 0x00100030;
constexpr uint32_t kRarLow0 = 0x0040;   // moved
constexpr uint32_t kRarHigh0 = 0x5404;  // not moved
constexpr uint32_t kMta0 = 0x0200;
constexpr uint32_t kVfta0 = 0x0600;

// PCI command register.
constexpr uint32_t kCommand = 0x04;
constexpr uint16_t kCommandMemoryAndMaster = 0x0006;
constexpr uint16_t kCommandMwi = 0x0010;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class TambOketTest : public TambModuleTest {
protected:
    struct Port {
        uint32_t Revision = 1;
        std::string Keys;
        uint32_t InitFlags = kEeprom;
        bool Mwi = false;  // memory-write-invalidate on in the command register before the open
    };

    uint32_t Open(const Port& port) {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, "0x0A01");
        function.replace(function.find("revision=1"), 10, "revision=" + std::to_string(port.Revision));
        const bool txrx = (port.InitFlags & kTxRx) != 0;
        // Transmit and receive need the kernel support driver.
        Host = std::make_unique<TestHost>((txrx ? "machine pyx_driver=loaded\n" : "") + function + " " + port.Keys +
                                          "\n");
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET |
                                              (txrx ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS));
        if (os != KOP_SUCCESS) return os;
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        if (port.Mwi) Bus().WriteConfig(kAt, kCommand, 2, Command() | kCommandMwi | kCommandMemoryAndMaster);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, port.InitFlags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }

    mell_hw& Hw() { return State()->hw; }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
    emu::EmuPciBus& Bus() { return Host->host().Component<emu::EmuPciBus>(); }
    uint16_t Command() { return static_cast<uint16_t>(Bus().ReadConfig(kAt, kCommand, 2)); }

    static constexpr emu::EmuPciLocation kAt{0, 3, 0, 0};
};

}  // namespace

TEST_F(TambOketTest, Open_FibrePortWithoutPhyAndA64WordMicrowireEeprom) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 1u);
    EXPECT_EQ(Hw().mac.type, static_cast<uint32_t>(mell_oket));
    EXPECT_EQ(Hw().phy.media_type, static_cast<uint32_t>(mell_media_type_fiber));
    EXPECT_EQ(KopGetMediaType(Handle), 1u);
    EXPECT_EQ(Hw().phy.id, 0u) << "no PHY answers";

    // The EEPROM layer finds the part through the group's NVM parameters.
    uint32_t words = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &words), KOP_SUCCESS);
    EXPECT_EQ(words, 64u);
    EXPECT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_MICROWIRE);
    EXPECT_EQ(State()->eeprom.address_bits, 6);
    EXPECT_EQ(State()->eeprom.trial_detected, 0);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    std::vector<uint16_t>& nvm = Model().Adapter().NvmWords;
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 63, &value), KOP_SUCCESS);
    EXPECT_EQ(value, nvm[63]);
    ASSERT_EQ(KopWriteEeprom16(Handle, 0x20, 0x5AA5), KOP_SUCCESS);
    EXPECT_EQ(nvm[0x20], 0x5AA5);
    EXPECT_EQ(KopReadEeprom16(Handle, 64, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    uint16_t sum = 0;
    for (const uint16_t word : nvm) sum = static_cast<uint16_t>(sum + word);
    EXPECT_EQ(sum, 0xBABA);

    // Disabling interrupts keeps cause 3 enabled.
    ASSERT_EQ(KopSetInterrupts(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetInterrupts(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Peek(kIms), 0x8u);
}

TEST_F(TambOketTest, Registers_BothTranslationsReachTheOlderPlace) {
    // Kept: the bits the register implements (the others read 0).
    const struct {
        uint32_t Later;
        uint32_t Place;
        uint32_t Kept = 0xFFFFFFFF;
    } cases[] = {
        {0x5400, 0x0040}, {0x5408, 0x5408}, {0x5404, 0x5404}, {0x2160, 0x0168, 0x8000FFF8}, {0x2168, 0x0160, 0x0000FFF8},
        {0x2820, 0x0108}, {0x3800, 0x0420, 0xFFFFF000}, {0x5200, 0x0200}, {0x5600, 0x0600}, {0x2410, 0x8000},
    };
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    uint32_t value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Later);
        // The module refuses the oldest MACs' register hole, where the FIFO registers moved to: no
        // road reaches them.
        const bool reached = c.Place < 0x5800;
        const uint32_t first = (0x11110000 | c.Place) & c.Kept, second = (0x22220000 | c.Place) & c.Kept;
        mell_write_reg(&Hw(), c.Later, first);
        EXPECT_EQ(Model().ReadDword(c.Place), reached ? first : 0u) << "shared code";
        if (c.Later != c.Place) {
            EXPECT_EQ(Model().ReadDword(c.Later), 0u) << "the later offset decodes nothing";
        }
        EXPECT_EQ(mell_read_reg(&Hw(), c.Later), reached ? first : 0u);
        EXPECT_EQ(KopWriteMacRegister32(Handle, c.Later, second), reached ? KOP_SUCCESS : KOP_INVALID_MAC_REGISTER)
            << "module";
        if (!reached) continue;
        EXPECT_EQ(Model().ReadDword(c.Place), second);
        ASSERT_EQ(KopReadMacRegister32(Handle, c.Later, &value), KOP_SUCCESS);
        EXPECT_EQ(value, second);
    }
}

TEST_F(TambOketTest, Start_ResetsInitialisesAndForcesTheFibreLink) {
    // A partner that sends no configuration words: autonegotiation never completes.
    ASSERT_EQ(Open({.Keys = "wire=loopback partner_cfg=none"}), KOP_SUCCESS);
    for (uint32_t i = 0; i < 128; ++i) Model().Poke(kMta0 + 4 * i, 0xA5A5A5A5);
    for (uint32_t i = 0; i < 128; ++i) Model().Poke(kVfta0 + 4 * i, 0x5A5A5A5A);
    Model().Poke(0x5408, 0x11223344);
    Model().Poke(0x540C, 0x80005566);
    for (const uint32_t reg : {0x405Cu, 0x4070u, 0x40D8u, 0x40ECu}) Model().Poke(reg, 7);
    const uint32_t resets = Model().Resets;
    const uint32_t reloads = Model().Nvm->Reloads;
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);

    EXPECT_GT(Model().Resets, resets);
    // The MAC reset reloads the NVM, and so does the hardware reset after it.
    EXPECT_EQ(Model().Nvm->Reloads - reloads, 2u);
    const std::array<uint8_t, 6> address = Model().Adapter().MacAddress(0);
    EXPECT_TRUE(std::equal(address.begin(), address.end(), Hw().mac.permanent_addr));
    EXPECT_TRUE(std::equal(address.begin(), address.end(), Hw().mac.addr));
    EXPECT_EQ(Peek(kRarLow0),
              static_cast<uint32_t>(address[0] | address[1] << 8 | address[2] << 16) | uint32_t{address[3]} << 24);
    // The receive unit is off after the initialisation: the address is valid once it is turned on.
    EXPECT_EQ(Peek(kRarHigh0), uint32_t{address[4]} | address[5] << 8);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Peek(kRarHigh0), 0x80000000u | address[4] | address[5] << 8);
    EXPECT_EQ(Peek(0x5408), 0u);
    EXPECT_EQ(Peek(0x540C), 0u) << "an all-zero entry is left invalid";
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_EQ(Peek(kMta0 + 4 * i), 0u) << i;
        ASSERT_EQ(Peek(kVfta0 + 4 * i), 0u) << i;
    }
    for (const uint32_t reg : {0x405Cu, 0x4070u, 0x40D8u, 0x40ECu}) EXPECT_EQ(Peek(reg), 0u) << std::hex << reg;

    // The pause frame registers; the MAC sends no pause frames, so no receive thresholds.
    EXPECT_EQ(Hw().fc.current_mode, static_cast<uint32_t>(mell_fc_rx_pause));
    EXPECT_EQ(Peek(MELL_FCAL), 0x00C28001u);
    EXPECT_EQ(Peek(MELL_FCAH), 0x0100u);
    EXPECT_EQ(Peek(MELL_FCT), 0x8808u);
    EXPECT_EQ(Peek(MELL_FCTTV), Hw().fc.pause_time);

    // The link checks: the first marks autonegotiation failed, the next forces the link up.
    mell_hw& hw = Hw();
    for (int check = 0; check < 3 && (Model().ReadDword(MELL_STATUS) & MELL_STATUS_LU) == 0; ++check) {
        EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    }
    EXPECT_NE(Model().ReadDword(MELL_STATUS) & MELL_STATUS_LU, 0u);
    EXPECT_EQ(Peek(MELL_TXCW) & MELL_TXCW_ANE, 0u);
    EXPECT_EQ(Peek(kCtrl) & (MELL_CTRL_SLU | MELL_CTRL_FD), MELL_CTRL_SLU | MELL_CTRL_FD);
    uint16_t speed = 0;
    uint16_t duplex = 0;
    EXPECT_EQ(mell_get_link_up_info(&hw, &speed, &duplex), MELL_SUCCESS);
    EXPECT_EQ(speed, 1000);
}

TEST_F(TambOketTest, Mwi_ClearedAndRestoredOnlyOnRevision2WithTheFlag) {
    const struct {
        const char* Name;
        uint32_t Revision;
        uint32_t InitFlags;
        bool Mwi;
        std::vector<bool> MwiWritten;  // the MWI bit of each command write the start made
    } cases[] = {
        {"revision 2, MWI on", 2, kEeprom | kPciCommandFlag, true, {false, true, false, true}},
        {"revision 2, MWI off", 2, kEeprom | kPciCommandFlag, false, {false, false}},
        {"revision 2 without the flag", 2, kEeprom, true, {}},
        {"revision 1", 1, kEeprom | kPciCommandFlag, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.Revision = c.Revision, .InitFlags = c.InitFlags, .Mwi = c.Mwi}), KOP_SUCCESS);
        const uint16_t before = Command();
        Model().CommandWords.clear();
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        std::vector<bool> written;
        for (const uint16_t word : Model().CommandWords) {
            written.push_back((word & kCommandMwi) != 0);
            // Only the MWI bit changes: memory decoding and bus mastering stay on.
            EXPECT_EQ(word & ~kCommandMwi, before & ~kCommandMwi);
        }
        EXPECT_EQ(written, c.MwiWritten);
        EXPECT_EQ(Command(), before);
        CloseModule();
    }
}

TEST_F(TambOketTest, TransmitAndReceive_LeaveThePacketBufferAtItsDefault) {
    ASSERT_EQ(Open({.InitFlags = kTxRx}), KOP_SUCCESS);
    EXPECT_EQ(Peek(kPba), kPbaPowerOn);
    EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_none));
    EXPECT_EQ(Handle->OffloadCapabilities, 0u);
    DebugLogCapture log;
    log.Start(Host->host(), 0x200);
    ASSERT_EQ(_KopTambSetPacketBufferAllocation(Handle, 0), KOP_SUCCESS);
    EXPECT_TRUE(Contains(log.Lines(Host->host()), "PBA no match for mactype, leaving at default."));
    EXPECT_EQ(Peek(kPba), kPbaPowerOn);
}

// ---- the group's functions on a port set up by hand ----

class TambOketSharedTest : public TambAdapterTest {
protected:
    void OpenOket() {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.DeviceId = kOket}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
};

TEST_F(TambOketSharedTest, ReceiveAddress_EntryPlacesAndTheValidBit) {
    const struct {
        uint32_t Entry;
        std::array<uint8_t, 6> Address;
        uint32_t LowAt, Low, HighAt, High;
    } cases[] = {
        {0, {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}, 0x0040, 0x11C9A000, 0x5404, 0x80003322},
        {1, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x5408, 0x00000002, 0x540C, 0x80000100},
        {2, {0, 0, 0, 0, 0, 0}, 0x5410, 0, 0x5414, 0},
    };
    ASSERT_NO_FATAL_FAILURE(OpenOket());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Entry);
        Model().Poke(c.HighAt, 0xFFFFFFFF);
        std::array<uint8_t, 6> address = c.Address;
        EXPECT_EQ(mell_rar_set(&Hw(), address.data(), c.Entry), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(c.LowAt), c.Low);
        EXPECT_EQ(Model().Peek(c.HighAt), c.High);
    }
}

TEST_F(TambOketSharedTest, Leds_DriveSoftwarePin0) {
    ASSERT_NO_FATAL_FAILURE(OpenOket());
    Model().Poke(kCtrl, 0x1);
    EXPECT_EQ(mell_led_on(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(kCtrl) & 0x00440001, 0x00440001u);
    EXPECT_EQ(mell_led_off(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(kCtrl) & 0x00440001, 0x00400001u);
}

TEST_F(TambOketSharedTest, StationAddress_AnUnreadableNvmIsReported) {
    ASSERT_NO_FATAL_FAILURE(OpenOket());
    ASSERT_EQ(mell_read_mac_addr(&Hw()), MELL_SUCCESS);
    const std::array<uint8_t, 6> nvm = Model().Adapter().MacAddress(0);
    EXPECT_TRUE(std::equal(nvm.begin(), nvm.end(), Hw().mac.addr));
    // Beyond the part's 64 words the read is refused, and the error is the answer.
    Hw().nvm.word_size = 2;
    EXPECT_NE(mell_read_mac_addr(&Hw()), MELL_SUCCESS);
}

}  // namespace tamboket_test
