// The 40G link on the adapter opened through KopInitializeAdapter, with the table the open filled:
// the shared code's link and PHY commands (abilities retry, link information, media type, flow
// control, EEE, direct MDIO, low-power idle) and the module's link state, media, link modes,
// capabilities, link reset, FEC and the external PHY's LED, driven through the emulated 40G adapter
// and its port on the emulated wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakmdio.h"
#include "emuwire.h"
#include "support/brakadapter.h"

namespace braklink_test {

namespace {

// Start's default flags carry this bit; LinkState_RegisterRoadAndNoPartner passes its own flags
// without it in order to reach the register road.
constexpr uint32_t kLinkTestFirmwareRoad = 0x10000000;

// The adapter opened through KopInitializeAdapter and module 5 itself, on the PF rings, with the
// table and the family state the open filled; the shared code's own link steps run on that state.
class BrakLinkTest : public BrakModuleTest {
protected:
    // The firmware road (0x10000000) keeps the PF rings up between commands; without it the module's
    // link calls take the tools queue and read the link state from the registers.
    void Start(const std::string& keys = "wire=loopback",
               uint32_t flags = KOP_INIT_EEPROM | KOP_INIT_FLASH | kLinkTestFirmwareRoad) {
        // A failed ASSERT in a helper returns from the helper and not from the test, so the
        // looping tests wrap Start in ASSERT_NO_FATAL_FAILURE; without that they would go on to
        // use an adapter that did not open.
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags}), KOP_SUCCESS);
        ASSERT_NE(State(), nullptr);
        // Commands sent during the open are dropped here, so a test can compare with absolute
        // counts such as 11 or 500 sends. LastByOpcode is not cleared: Last may still hold a
        // descriptor from the open until the test sends that opcode itself.
        Adapter().CommandCounts.clear();
    }
    // A count of 0 makes the fault permanent; a count of n spoils the next n answers and then lets
    // good ones through. A second call for the same opcode replaces the first. Tests call it after
    // Start so that the open itself runs without the fault.
    void Fail(uint16_t opcode, uint16_t code, uint32_t count = 0) {
        emu::EmuBrakFault fault;
        fault.ReturnCode = code;
        fault.Forever = count == 0;
        fault.Remaining = count;
        Adapter().Faults[opcode] = fault;
    }
    // Byte, Word and Dword take offsets from the start of the descriptor, whose parameters begin
    // at 16. In a PHY configuration that puts the PHY types at 16, the speed at 20, the abilities
    // at 21, the EEE capability at 22, the EEE register value at 24, the extended PHY types at 29
    // and the FEC byte at 30.
    const emu::EmuBrakDescriptor& Last(uint16_t opcode) { return Adapter().LastByOpcode[opcode]; }
    emu::EmuWirePort& Port() { return *Model().Link.Port; }
    // Time here is the emulated host's, the same clock the tests read with Now(), so seconds of
    // polling or blinking can be checked as exact bounds.
    void Advance(uint64_t ns) { Host->host().AdvanceNanoseconds(ns); }
};

// ---- abilities, link information, media ----

TEST_F(BrakLinkTest, Abilities_RetryCodesAndTheirLimits) {
    // Code 8 is retried 1 ms apart: ten bad answers and a good one make 11 sends and 10 waits, or
    // 10 ms. If it persists, the call gives up after 500 sends with 499 waits between them. Code 5
    // is final at the first answer and becomes the unknown-PHY status.
    const struct {
        uint16_t Code;
        uint32_t Count;  // answers with the code before a good one (0: every answer)
        int32_t Status;
        uint32_t Sends;
        uint64_t WaitNs;
    } cases[] = {
        {8, 10, BRAK_SUCCESS, 11, 10'000'000},
        {8, 0, BRAK_ERR_TIMEOUT, 500, 499'000'000},
        {5, 0, BRAK_ERR_UNKNOWN_PHY, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        ASSERT_NO_FATAL_FAILURE(Start());
        Fail(brak_aqc_opc_get_phy_abilities, c.Code, c.Count);
        uint8_t abilities[BRAK_PHY_ABILITIES_SIZE] = {};
        const uint64_t start = Now();
        EXPECT_EQ(brak_aq_get_phy_capabilities(&Hw(), false, false, abilities, nullptr), c.Status);
        EXPECT_EQ(Commands(brak_aqc_opc_get_phy_abilities), c.Sends);
        // The lower bound counts the waits between sends; the 50 ms above it leave room for the
        // commands themselves. In the code 5 row the lower bound is trivially met and the upper
        // one shows that no retry loop ran.
        EXPECT_GE(Now() - start, c.WaitNs);
        EXPECT_LT(Now() - start, c.WaitNs + 50'000'000);
        CloseModule();
    }
}

// The version is compared as major and minor together: 3.99 is below 4.40 although its minor
// number is larger. The replacement must show both in the shared state and in the caller's copy,
// or the two would disagree about the same link.
TEST_F(BrakLinkTest, LinkInfo_PhyType0x0EStoredAs0x16BelowFirmware4_40) {
    const struct {
        const char* Version;
        uint32_t Stored;
    } cases[] = {{"4.39", 0x16}, {"4.40", 0x0E}, {"3.99", 0x16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version);
        ASSERT_NO_FATAL_FAILURE(Start(std::string("wire=loopback phy_type=14 fw_version=") + c.Version));
        brak_link_status copy{};
        ASSERT_EQ(brak_aq_get_link_info(&Hw(), true, &copy, nullptr), BRAK_SUCCESS);
        EXPECT_EQ(Hw().link_info.phy_type, c.Stored);
        EXPECT_EQ(copy.phy_type, c.Stored);
        // A successful refresh leaves the flag at 0, and it does so whether or not the PHY type
        // was replaced.
        EXPECT_EQ(Hw().get_link_info, 0);
        EXPECT_EQ(Last(brak_aqc_opc_get_link_status).Word(16), 3);  // events enabled, bit 1 always
        CloseModule();
    }
}

TEST_F(BrakLinkTest, MediaType_TableFirstThenBitmapGroups) {
    Start();
    // Type 0x05 has no table entry, so its rows fall through to the bitmap. Bits 20 and 25 belong
    // to one group and give 1; bits 20 and 1 belong to two groups, which is ambiguous and gives 0,
    // the same answer as an empty bitmap. Types 0x18 and 0x30 are answered by the table with no
    // bitmap at all.
    const struct {
        uint32_t PhyType;
        uint64_t Bitmap;
        uint32_t Media;
    } cases[] = {
        {0x21, uint64_t{1} << 17, 1},              // the table decides over the bitmap
        {0x05, (uint64_t{1} << 20) | 0x2, 0},      // bits of two groups
        {0x05, (uint64_t{1} << 20) | (uint64_t{1} << 25), 1},
        {0x05, uint64_t{1} << 38, 2},
        {0x05, uint64_t{1} << 36, 5},
        {0x05, 0, 0},
        {0x18, 0, 5},
        {0x30, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.PhyType);
        // Both inputs are planted straight into the hardware state, so a single open serves the
        // whole table. Rows with type 0x05 share one trace label; the bitmap tells them apart.
        Hw().link_info.phy_type = c.PhyType;
        Hw().phy_types = c.Bitmap;
        EXPECT_EQ(brak_get_media_type(&Hw()), c.Media);
    }
}

// ---- flow control and EEE ----

TEST_F(BrakLinkTest, SetFc_PauseBitsAndFailureBits) {
    // The expected abilities byte is 0x08 for link enable plus the pause bits: mode 2 gives 0x08 |
    // 0x01 = 0x09 and mode 1 gives 0x08 | 0x02 = 0x0A. A refused configuration still returns
    // success and is reported in failure bit 0x02 alone, so a caller has to look at both results;
    // a refused abilities read sets 0x01 and fails the call.
    const struct {
        uint32_t Mode;
        uint16_t FailOpcode;  // 0: none
        int32_t Status;
        uint8_t Failures;
        int Abilities;  // the configuration's abilities byte, -1: none sent
    } cases[] = {
        {2, 0, BRAK_SUCCESS, 0, 0x09},  // transmit pause: 0x01, no 0x02; autoneg bit cleared on firmware 8
        {1, 0, BRAK_SUCCESS, 0, 0x0A},
        {3, 0, BRAK_SUCCESS, 0, -1},  // what the PHY already has: nothing sent
        {2, brak_aqc_opc_set_phy_config, BRAK_SUCCESS, 0x02, 0x09},
        {2, brak_aqc_opc_get_phy_abilities, BRAK_ERR_ADMIN_QUEUE_ERROR, 0x01, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_NO_FATAL_FAILURE(Start());
        Hw().fc_requested_mode = c.Mode;
        if (c.FailOpcode != 0) Fail(c.FailOpcode, 14);
        // Starting from 0xFF shows that the call writes the byte itself, including the 0 of a run
        // without failures.
        uint8_t failures = 0xFF;
        EXPECT_EQ(brak_set_fc(&Hw(), &failures, false), c.Status);
        EXPECT_EQ(failures, c.Failures);
        // A refused command counts as sent, which is why the row with the failing configuration
        // expects one send while the row with the failing abilities read expects none.
        EXPECT_EQ(Commands(brak_aqc_opc_set_phy_config), c.Abilities < 0 ? 0u : 1u);
        if (c.Abilities >= 0) {
            EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Byte(21), c.Abilities);
        }
        CloseModule();
    }
}

TEST_F(BrakLinkTest, Eee_EnabledOnCopperRefusedWithoutCapability) {
    Start("wire=loopback media=copper");
    // The current configuration must exist for the capability: set one first.
    brak_phy_config config{.phy_type = 1u << 18, .link_speed = 0x08, .abilities = 0x18, .eee_capability = 0x6};
    ASSERT_EQ(brak_aq_set_phy_config(&Hw(), &config, nullptr), BRAK_SUCCESS);
    ASSERT_EQ(brak_set_eee(&Hw(), true), BRAK_SUCCESS);
    // Enabling sets bit 16 of the EEE register value, repeats the capability and sets the apply
    // bit 0x20 in the abilities. Disabling has to clear both the register bit and the capability
    // word.
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Dword(24) & 0x10000, 0x10000u);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Word(22), 0x6);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Byte(21) & 0x20, 0x20);
    ASSERT_EQ(brak_set_eee(&Hw(), false), BRAK_SUCCESS);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Dword(24) & 0x10000, 0u);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Word(22), 0);

    // With a current configuration that lists no EEE capability, enabling is refused as a
    // configuration error.
    config.eee_capability = 0;
    ASSERT_EQ(brak_aq_set_phy_config(&Hw(), &config, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(brak_set_eee(&Hw(), true), BRAK_ERR_CONFIG);
}

// ---- direct MDIO ----

// A PHY that records the register writes it sees.
class LinkTestPhy : public emu::EmuRegisterPhy {
public:
    // Each write is kept in order under device << 16 | register, so device 30, register 0xC431 is
    // recorded as 0x1EC431. It is then passed on to the base class, without which later reads
    // would not see the value. Values placed directly in Registers are not recorded.
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override {
        Writes.emplace_back(device << 16 | reg, value);
        EmuRegisterPhy::Write45(device, reg, value);
    }
    std::vector<std::pair<uint32_t, uint16_t>> Writes;
};

TEST_F(BrakLinkTest, Mdio_CommandWordsAndBusyPolling) {
    Start("wire=loopback device=0x2046 mdio_busy_us=30");  // clause 45
    auto phy = std::make_shared<LinkTestPhy>();
    Adapter().Mdio.Plug(0, 5, phy);
    const emu::EmuMdioPort* port = &Adapter().Mdio.Ports[0];
    // The port may already have carried MDIO commands during the open, so the cycles are counted
    // as a difference from here.
    const uint32_t opened = port->Commands;
    const uint64_t start = Now();
    ASSERT_EQ(brak_write_phy_register(&Hw(), 7, 0x8014, 5, 0x1234), BRAK_SUCCESS);
    // The word holds the device at bit 16 and the PHY address at bit 21: 7 << 16 | 5 << 21 |
    // 0xC4000000 is 0xC4A70000. Bit 30 starts the cycle and is clear again once it has completed,
    // so 0x84A70000 remains. A clause 45 access takes an address cycle first; the word seen here
    // belongs to the second cycle, the write.
    EXPECT_EQ(port->Command, (7u << 16 | 5u << 21 | 0xC4000000u) & ~0x40000000u);
    EXPECT_EQ(phy->Read45(7, 0x8014), 0x1234);
    EXPECT_GE(Now() - start, 60'000u);  // two cycles of 30 us, each polled out
    uint16_t value = 0;
    ASSERT_EQ(brak_read_phy_register(&Hw(), 7, 0x8014, 5, &value), BRAK_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(port->Command, (7u << 16 | 5u << 21 | 0xCC000000u) & ~0x40000000u);
    EXPECT_EQ(port->Commands - opened, 4u);  // address, write, address, read

    CloseModule();
    // The same PHY object moves to the newly opened adapter, so it has to be plugged in again and
    // the port pointer taken afresh.
    Start("wire=loopback device=0x2048 mdio_busy_us=30");  // clause 22: the device argument is ignored
    Adapter().Mdio.Plug(0, 5, phy);
    port = &Adapter().Mdio.Ports[0];
    ASSERT_EQ(brak_write_phy_register(&Hw(), 9, 18, 5, 0xBEEF), BRAK_SUCCESS);
    // Clause 22 has no device field: the register number takes its place at bit 16 and no address
    // cycle is needed. Register 18 at PHY 5 gives 0x54B20000, and 0x14B20000 after bit 30 has
    // cleared. The write passes device 9 and the read below device 1, yet both reach the same
    // register.
    EXPECT_EQ(port->Command, (18u << 16 | 5u << 21 | 0x54000000u) & ~0x40000000u);
    EXPECT_EQ(phy->Read22(18), 0xBEEF);
    value = 0;
    ASSERT_EQ(brak_read_phy_register(&Hw(), 1, 18, 5, &value), BRAK_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(port->Command, (18u << 16 | 5u << 21 | 0x58000000u) & ~0x40000000u);

    CloseModule();
    Start();  // in neither group
    EXPECT_EQ(brak_read_phy_register(&Hw(), 1, 2, 5, &value), BRAK_ERR_UNKNOWN_PHY);
}

// A cycle that stays busy is given up after a bounded number of polls. The read must stop at its
// failed address cycle; going on to the data cycle would add a second command to the port's count.
TEST_F(BrakLinkTest, Mdio_BusyThatNeverClears_TimesOutAfterAThousandPolls) {
    Start("wire=loopback device=0x2046 mdio_fault=stuck");
    uint16_t value = 0;
    const uint32_t opened = Adapter().Mdio.Ports[0].Commands;
    const uint64_t start = Now();
    EXPECT_EQ(brak_read_phy_register(&Hw(), 1, 2, 0, &value), BRAK_ERR_TIMEOUT);
    EXPECT_GE(Now() - start, 10'000'000u);  // 1,000 polls 10 us apart
    EXPECT_EQ(Adapter().Mdio.Ports[0].Commands - opened, 1u);  // the address cycle never completed
    EXPECT_EQ(brak_write_phy_register_clause22(&Hw(), 1, 0, 5), BRAK_ERR_TIMEOUT);
}

TEST_F(BrakLinkTest, PhyRegisterMdioRoad_ReachesThePhyAtTheAddressedIndex) {
    Start("wire=loopback device=0x2046 api_version=1.8 fw_version=5.0");
    // Each PHY address takes five bits, the first at bit 5 and the next at bit 10, so addresses 5
    // and 9 make 0xA0 | 0x2400 = 0x24A0. The public call reports the first one until
    // KopSetPhyAddress selects another.
    Model().Poke(0x881C0, 5u << 5 | 9u << 10);  // MDIO port 0: PHYs at addresses 5 and 9
    EXPECT_EQ(KopGetPhyAddress(Handle), 5u);
    ASSERT_EQ(KopSetPhyAddress(Handle, 9), KOP_SUCCESS);
    ASSERT_EQ(KopWritePhyRegister16Ex(Handle, 1, 0xC000, 0x55AA), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Mdio.Phy(0, 9)->Read45(1, 0xC000), 0x55AA);
    uint16_t value = 0;
    ASSERT_EQ(KopReadPhyRegister16Ex(Handle, 1, 0xC000, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x55AA);
    // No firmware PHY-register command may appear: this access has to go over MDIO, and a
    // fall-back to the admin queue would otherwise go unnoticed.
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), 0u);
}

// ---- the external PHY's LED ----

TEST_F(BrakLinkTest, LedBlink_TogglesEveryIntervalThenRestores) {
    // The kept value 0x0030 lies within mode bits 7:4, which marks its register as provisioned and
    // therefore as the one to blink. It must also be the last value written, or the LED would lose
    // its configured behaviour after the blink.
    const struct {
        uint16_t Provisioned;  // the register with mode bits 7:4 set (0: none)
        uint32_t Toggled;      // the register blinked
        uint16_t Kept;
    } cases[] = {
        {0xC431, 0xC431, 0x0030},
        {0xC430, 0xC430, 0x0030},
        {0, 0xC433, 0x0000},  // none provisioned: the register after the last one probed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Provisioned);
        ASSERT_NO_FATAL_FAILURE(Start("wire=loopback device=0x2042 flash_size=0x200000"));  // Aquantia PHY LED
        Model().Poke(0x881C0, 3u << 5);  // port 0's PHY at address 3
        auto phy = std::make_shared<LinkTestPhy>();
        // Planted directly in the register map and not through Write45, so it does not show up
        // among the recorded writes.
        if (c.Provisioned != 0) phy->Registers[30u << 16 | c.Provisioned] = c.Kept;
        Adapter().Mdio.Plug(0, 3, phy);
        const uint64_t start = Now();
        ASSERT_EQ(KopBlinkAdapterLed(Handle, 2, 500), KOP_SUCCESS);
        EXPECT_GE(Now() - start, 2'000'000'000u);
        // Two seconds at 500 ms make four toggles: after an initial 0 the register goes 0x100, 0,
        // 0x100, 0, and a sixth write restores the kept value. The comparison is exact, so a
        // missing restore or a stray write to another register fails it.
        const std::vector<std::pair<uint32_t, uint16_t>> expected = {
            {30u << 16 | c.Toggled, 0},      {30u << 16 | c.Toggled, 0x100}, {30u << 16 | c.Toggled, 0},
            {30u << 16 | c.Toggled, 0x100},  {30u << 16 | c.Toggled, 0},     {30u << 16 | c.Toggled, c.Kept},
        };
        EXPECT_EQ(phy->Writes, expected);
        CloseModule();
    }
}

// ---- low-power idle ----

TEST_F(BrakLinkTest, Lpi_StatusCountersAndDurationByDevice) {
    Start("wire=loopback media=copper");
    // Bit 16 of the EEE register value turns low-power idle on in the emulated PHY; the 5 ms
    // advanced afterwards are what the counters below have to show.
    brak_phy_config config{.phy_type = 1u << 18, .link_speed = 0x08, .abilities = 0x18, .eee_capability = 0x6,
                           .eeer = 0x10000};
    ASSERT_EQ(brak_aq_set_phy_config(&Hw(), &config, nullptr), BRAK_SUCCESS);
    Advance(5'000'000);  // 5 ms in low-power idle

    brak_lpi_stats stats{};
    ASSERT_EQ(brak_get_lpi_status(&Hw(), &stats), BRAK_SUCCESS);
    EXPECT_EQ(stats.tx_lpi_status, 1u);
    EXPECT_EQ(stats.rx_lpi_status, 1u);
    uint32_t first = 0, second = 0;
    bool from_registers = false;
    // This device reads its counters from registers and counts in milliseconds, so 5 ms read as 5.
    // It has no duration to offer, and the duration call says so with its not-implemented status.
    ASSERT_EQ(brak_get_lpi_counters(&Hw(), &first, &second, &from_registers), BRAK_SUCCESS);
    EXPECT_TRUE(from_registers);
    EXPECT_EQ(first, 5u);
    uint64_t a = 0, b = 0;
    EXPECT_EQ(brak_get_lpi_duration(&Hw(), &stats, &a, &b), BRAK_NOT_IMPLEMENTED);

    CloseModule();
    Start("wire=loopback media=copper device=0x2046");  // counters and durations through the firmware
    ASSERT_EQ(brak_aq_set_phy_config(&Hw(), &config, nullptr), BRAK_SUCCESS);
    Advance(5'000'000);
    // The stored link information is refreshed after the new configuration, so that link_speed
    // holds the 10 Gb/s value 0x08 before the counters and the duration are asked for.
    ASSERT_EQ(brak_aq_get_link_info(&Hw(), true, nullptr, nullptr), BRAK_SUCCESS);
    ASSERT_EQ(Hw().link_info.link_speed, 0x08);
    ASSERT_EQ(brak_get_lpi_counters(&Hw(), &first, &second, &from_registers), BRAK_SUCCESS);
    EXPECT_FALSE(from_registers);
    EXPECT_GE(first, 5u);
    EXPECT_EQ(Last(brak_aqc_opc_run_phy_activity).Dword(20), 0x801Bu);
    // The pointer for the first counter is required; null is answered as a parameter error.
    EXPECT_EQ(brak_get_lpi_counters(&Hw(), nullptr, &second, &from_registers), BRAK_ERR_PARAM);
    ASSERT_EQ(brak_get_lpi_duration(&Hw(), &stats, &a, &b), BRAK_SUCCESS);
    EXPECT_GE(a, 5u);

    // The refusal reaches the caller as an admin-queue error, so this device does not quietly fall
    // back to the registers.
    Fail(brak_aqc_opc_run_phy_activity, 14);
    EXPECT_EQ(brak_get_lpi_counters(&Hw(), &first, &second, &from_registers), BRAK_ERR_ADMIN_QUEUE_ERROR);
}

// ---- link state ----

TEST_F(BrakLinkTest, LinkState_FirmwareRoadByMedia) {
    // The public media codes are fixed values that callers see: 1 fiber, 0 copper, 6 direct attach
    // and 7 backplane. The nesting count checked below must be back at 0, since a tools queue left
    // taken would outlast the call.
    const struct {
        const char* Media;
        uint32_t MediaType;
    } cases[] = {{"fiber", 1}, {"copper", 0}, {"da", 6}, {"backplane", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Media);
        ASSERT_NO_FATAL_FAILURE(Start(std::string("wire=loopback media=") + c.Media));
        KOP_LINK_STATE state{};
        ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.Size, 36u);
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.MediaPresent, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, 0x200u);  // 40 Gb/s on a 1x40G adapter
        EXPECT_EQ(state.MediaType, c.MediaType);
        EXPECT_EQ(State()->ToolsNesting, 0);
        CloseModule();
    }
}

TEST_F(BrakLinkTest, LinkState_RegisterRoadAndNoPartner) {
    // On the register road the structure's Size stays 0, whereas the firmware road sets it to 36;
    // the link itself is still reported.
    Start("wire=loopback link_mode=0xF401", KOP_INIT_EEPROM | KOP_INIT_FLASH);  // 4x10G: 10 Gb/s ports
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.Size, 0u);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
    // The shift keeps bits 30:27 of the link register: 0x8 is bit 30, link up, and the low three
    // bits hold the speed code, 2 for 10 Gb/s.
    EXPECT_EQ(Model().ReadDword(0x1E2420) >> 27 & 0xF, 0x8u | 2u);

    CloseModule();
    Start("wire=loopback link_mode=0xF401");
    Port().Enabled = false;
    Model().Link.Wire->Unplug(Port());
    // state still holds the established 10 Gb/s link from the first half, so the zeros below prove
    // that the call overwrites the fields when the link is gone.
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(state.MediaPresent, 0);
    EXPECT_EQ(state.LinkSpeedDuplex, 0u);
}

// Ten link-status commands spread over about a second mean a poll roughly every 100 ms. The older
// API version matters: with the PHY-type bitmap available the media could be settled from it, as
// in MediaType_TableFirstThenBitmapGroups.
TEST_F(BrakLinkTest, MediaType_UnknownWithMediaPresentPollsAboutOneSecond) {
    Start("wire=loopback phy_type=5 api_version=1.6");  // no PHY-type bitmap to fall back on
    ASSERT_EQ(Hw().flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE, 0u);
    const uint64_t start = Now();
    EXPECT_EQ(KopGetMediaType(Handle), 0xFFFFu);
    EXPECT_GE(Now() - start, 900'000'000u);
    EXPECT_LT(Now() - start, 1'100'000'000u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_link_status), 10u);
}

TEST_F(BrakLinkTest, HasLinkChanged_TrueAfterALinkEvent) {
    Start();
    // Link events have to be enabled first; the unplug below would otherwise raise nothing for the
    // module to notice. Asking for the change also consumes it, so the second question after the
    // same event answers false.
    ASSERT_EQ(brak_aq_get_link_info(&Hw(), true, nullptr, nullptr), BRAK_SUCCESS);  // events on
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    Model().Link.Wire->Unplug(Port());
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    EXPECT_EQ(Model().Link.LinkEvents, 1u);
}

// ---- link modes, capabilities, physical layers ----

TEST_F(BrakLinkTest, LinkMode_ByPhyTypeWithItsName) {
    const struct {
        const char* Keys;
        uint32_t Code;
        const char* Name;
    } cases[] = {
        {"wire=loopback", 36, "SR4 40gb"},
        {"wire=loopback media=backplane", 28, "KR4 40gb Serial No Backplane AN"},
        {"wire=loopback phy_type=23", 31, "CR1 10gb"},
        {"wire=loopback phy_type=49", 2, "Copper"},
        // No mode for PHY type 15 (10GBASE-LR): the public call names the media's, fiber.
        {"wire=loopback phy_type=15", 1, "Fiber"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        EXPECT_EQ(KopGetLinkMode(Handle), c.Code);
        ASSERT_NE(KopFindLinkModeName(c.Code), nullptr);
        EXPECT_STREQ(KopFindLinkModeName(c.Code), c.Name);
        CloseModule();
    }
    // With the link status refused, the mode is 0, a value that none of the rows above use.
    ASSERT_NO_FATAL_FAILURE(Start());
    Fail(brak_aqc_opc_get_link_status, 14);
    EXPECT_EQ(KopGetLinkMode(Handle), 0u);
}

TEST_F(BrakLinkTest, SupportedLinkModes_CopperListedOnce) {
    Start("wire=loopback media=copper port_speeds=0xA8");
    // Room for 22 modes, as many as the rows of the table in
    // SetLinkMode_TableRowsFlex10AndUnknownCode.
    uint32_t modes[22] = {};
    uint32_t count = 0;
    // The caller asks for the count first, then for that many modes.
    ASSERT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_NOT_ENOUGH_SPACE);
    ASSERT_EQ(count, 1u);  // PHY types 17, 18 and 19 all read "Copper"
    ASSERT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_SUCCESS);
    EXPECT_EQ(modes[0], 2u);

    CloseModule();
    Start("wire=loopback media=da");
    count = 2;
    ASSERT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(modes[0], 32u);  // CR4 40 Gb/s
    EXPECT_EQ(modes[1], 31u);  // CR1 10 Gb/s
    uint64_t layers = 0;
    ASSERT_EQ(KopGetSupportedPhysicalLayerType(Handle, &layers), KOP_SUCCESS);
    EXPECT_EQ(layers, (uint64_t{1} << 3) | (uint64_t{1} << 15));  // types 22 and 24
}

TEST_F(BrakLinkTest, LinkCapabilities_FiveReadsOnCode5ThenFailure) {
    Start();
    // Code 5 ends brak_aq_get_phy_capabilities after one send, so the five sends here are the
    // module's own retries around it, with growing pauses between them.
    Fail(brak_aqc_opc_get_phy_abilities, 5);
    const uint64_t start = Now();
    uint32_t capabilities = 0;
    EXPECT_EQ(KopGetLinkCapabilities(Handle, &capabilities), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_abilities), 5u);
    EXPECT_GE(Now() - start, 1'510'000'000u);  // 10 + 100 + 200 + 400 + 800 ms
    EXPECT_EQ(State()->ToolsNesting, 0);

    Adapter().Faults.clear();
    ASSERT_EQ(KopGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
    // 0x280 is 0x200 | 0x80: 40 Gb/s and 10 Gb/s. It also shows that the failed run left nothing
    // behind that blocks the next call.
    EXPECT_EQ(capabilities, 0x280u);
}

TEST_F(BrakLinkTest, SetLinkMode_TableRowsFlex10AndUnknownCode) {
    Start();
    // Each link-mode code selects its PHY types and extended PHY types.
    const struct {
        uint32_t Code;
        uint32_t Mask;
        uint8_t Extended;
    } rows[] = {
        {3, 0x1, 0},        {13, 0x2, 0},       {12, 0x4, 0},        {17, 0x8, 0},      {28, 0x10, 0},
        {6, 0x20, 0},       {18, 0x40, 0},      {16, 0x80, 0},       {29, 0x100, 0},    {30, 0x200, 0},
        {32, 0x1000400, 0}, {31, 0xC00800, 0},  {2, 0xE0000, 0xC0},  {35, 0x100000, 0}, {33, 0x200000, 0},
        {36, 0x2000000, 0}, {34, 0x4000000, 0}, {27, 0x40000000, 0}, {37, 0, 0x01},     {38, 0, 0x02},
        {39, 0, 0x04},      {40, 0, 0x08},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Code);
        // Called through the slot because the public call refuses modes that this PHY does not
        // list, which would leave part of the table unreached.
        ASSERT_EQ(Handle->Functions.SetLinkMode(Handle, row.Code, 0), KOP_SUCCESS);
        EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Dword(16), row.Mask);
        EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Byte(29), row.Extended);
    }
    ASSERT_EQ(Handle->Functions.SetLinkMode(Handle, 36, 0), KOP_SUCCESS);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Dword(16), 0x2000000u);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Byte(30), 0);
    ASSERT_EQ(Handle->Functions.SetLinkMode(Handle, 99, 0), KOP_SUCCESS);  // no row: no PHY type, the link goes down
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Dword(16), 0u);
    // The wire needs a moment of emulated time to act on the new configuration before its link is
    // looked at.
    Advance(1'000'000);
    EXPECT_FALSE(Model().Link.Wire->LinkUp(Port()));

    // The flex10 check comes before the first command: the unchanged count shows that the refusal
    // does not even read the PHY's abilities.
    const uint32_t before = Commands(brak_aqc_opc_get_phy_abilities);
    Hw().func_caps.flex10_enable = 1;
    EXPECT_EQ(Handle->Functions.SetLinkMode(Handle, 36, 0), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_abilities), before);
}

// ---- link reset ----

// The link reset through the public API.
class BrakLinkResetTest : public BrakLinkTest {};

TEST_F(BrakLinkResetTest, NativeSpeedFecAndPause) {
    // Speed request 0x8000 stands for the adapter's native speed, so the byte sent depends on the
    // port and the device: 0x10 on a 40G port, 0x08 otherwise and 0x40 on the Dox device. FEC
    // modes 2 and 12 both end in byte 0x13. Flow control 2 sends pause bit 0x01 and 1 sends 0x02;
    // 3 sends both.
    const struct {
        uint16_t DeviceId;
        uint8_t Port40G;
        uint8_t Autoneg;
        uint32_t Fec;
        uint32_t FlowControl;
        uint8_t Speed;
        uint8_t FecByte;
        uint8_t PauseBits;
    } cases[] = {
        {kBrakDeviceId, 1, 1, 2, 3, 0x10, 0x13, 0x03},
        {kBrakDeviceId, 0, 0, 4, 2, 0x08, 0x07, 0x01},
        {0x2006, 0, 1, 8, 1, 0x40, 0x0B, 0x02},  // a Dox device
        {kBrakDeviceId, 1, 0, 12, 0, 0x10, 0x13, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DeviceId);
        ASSERT_NO_FATAL_FAILURE(Start());
        // The device id and the port kind are changed after the open, so the emulated adapter
        // stays the default one while the module's reset takes the other branches.
        Handle->Ids.DeviceId = c.DeviceId;
        State()->Port40G = c.Port40G;
        // Planted so that the result can be told apart: flow control 0 must clear the register,
        // modes 1 and 3 must turn it into 0x8, and transmit pause alone must end with 0x4.
        Model().Poke(0x1E2400, 0x4);
        KOP_LINK_SETTINGS settings{};
        settings.AutoNegEnabled = c.Autoneg;
        settings.AutoNegAdvertisedSpeedDuplex = 0x8000;
        settings.ForcedSpeedDuplex = 0x8000;
        settings.AutoNegAdvertisedFlowControl = c.FlowControl;
        settings.FecMode = c.Fec;
        KOP_LINK_STATE state{};
        ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
        const emu::EmuBrakDescriptor& d = Last(brak_aqc_opc_set_phy_config);
        EXPECT_EQ(d.Byte(20), c.Speed);
        EXPECT_EQ(d.Byte(30), c.FecByte);
        EXPECT_EQ(d.Byte(21) & 0x03, c.PauseBits);
        // The mask covers bits 5:3. Apply (0x20) and link enable (0x08) make 0x28, and the autoneg
        // bit 0x10 stays clear even in the rows that ask for autonegotiation.
        EXPECT_EQ(d.Byte(21) & 0x38, 0x28);  // applied, link enabled; autoneg bit cleared on firmware 8
        // Bits 4:3 of this register read 01 exactly when transmit pause is part of the request,
        // that is in modes 2 and 3.
        EXPECT_EQ((Model().Peek(0x1E4640) & 0x18) == 0x08, c.FlowControl >= 2);
        EXPECT_EQ(Model().Peek(0x1E2400), c.FlowControl == 0 ? 0u : (c.FlowControl & 1) != 0 ? 0x8u : 0x4u);
        EXPECT_EQ(std::memcmp(&Handle->LinkSettings, &settings, sizeof(settings)), 0);
        EXPECT_EQ(state.Size, 36u);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Speed == 0x10 ? 0x200u : c.Speed == 0x08 ? 0x80u : 0u);
        CloseModule();
    }
}

TEST_F(BrakLinkResetTest, SfpType_FixedByPhyTypeElseTheModuleIdentifier) {
    // Identifier 0x03 gives three different answers: 1 for SR4, 0 for direct attach and 3 for type
    // 5. The module's identifier counts only where the PHY type does not settle the matter. The 2
    // for identifier 0x11 is also what the getter answers when the firmware refuses the link
    // status.
    const struct {
        const char* Keys;
        uint8_t Identifier;
        uint32_t Sfp;
    } cases[] = {
        {"wire=loopback", 0x03, 1},                // SR4: optical
        {"wire=loopback media=da", 0x03, 0},       // CR4: direct attach
        {"wire=loopback phy_type=5", 0x0D, 3},     // no fixed answer: a QSFP-family module
        {"wire=loopback phy_type=5", 0x03, 3},
        {"wire=loopback phy_type=5", 0x11, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Model().PhyBus.ModuleEeprom[0][0] = c.Identifier;
        EXPECT_EQ(KopGetSfpType(Handle), c.Sfp);
        CloseModule();
    }
}

TEST_F(BrakLinkResetTest, NparSendsNothingFlex10Refuses) {
    Start();
    KOP_LINK_SETTINGS settings{};
    settings.AutoNegEnabled = 1;
    KOP_LINK_STATE state{};
    // Under NPAR the reset reports success without doing anything to the port, so a caller cannot
    // tell from the status that its settings were dropped; the unchanged command count and the
    // unstored settings show it.
    State()->Hw.func_caps.npar_enable = 1;
    const uint32_t configs = Commands(brak_aqc_opc_set_phy_config);
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_set_phy_config), configs);
    EXPECT_EQ(Handle->LinkSettings.AutoNegEnabled, 0);  // not even stored
    EXPECT_EQ(state.Size, 36u);  // the state is still filled
    EXPECT_EQ(state.LinkEstablished, 1);

    State()->Hw.func_caps.npar_enable = 0;
    State()->Hw.func_caps.flex10_enable = 1;
    // Cleared so that the link reported below must come from this call: the state is filled even
    // though the reset is refused.
    state = {};
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_EQ(Commands(brak_aqc_opc_set_phy_config), configs);
    EXPECT_EQ(state.LinkEstablished, 1);
}

TEST_F(BrakLinkResetTest, ForcedSpeedTakesEffectOnTheWire) {
    Start("wire=loopback port_speeds=0x2A0");
    KOP_LINK_SETTINGS settings{};
    // AutoNegEnabled stays 0 in the zeroed settings, so the forced speed is the one that applies.
    // 0x80 lies within the port's speeds (0x2A0 is 0x200 | 0x80 | 0x20) and becomes 0x08 in the
    // command.
    settings.ForcedSpeedDuplex = 0x80;  // 10 Gb/s
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(Last(brak_aqc_opc_set_phy_config).Byte(20), 0x08);
    EXPECT_TRUE(Model().Link.Port->Forced);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
}

// Each link call through the public API on the adapter module 5 opened: it answers from the
// firmware, and with the firmware refusing its command it answers its failure (a status, or the
// in-band value of a getter). The FEC calls on a Dox device. The link mode is set through the slot
// the open filled: the public call refuses a mode the PHY does not list before the family sees it.
TEST_F(BrakLinkResetTest, FirmwareRefusal_EachLinkCallAnswersItsFailure) {
    struct Case {
        const char* Name;
        uint16_t DeviceId;
        uint16_t Opcode;  // the command refused
        // A plain function pointer is enough because the lambdas capture nothing; each declares
        // its own result variables.
        uint32_t (*Call)(KOP_ADAPTER_HANDLE);
        uint32_t Failure;
    };
    static const Case cases[] = {
        {"GetMediaType", kBrakDeviceId, brak_aqc_opc_get_link_status,
         [](KOP_ADAPTER_HANDLE h) { return KopGetMediaType(h); }, 0xFFFF},
        {"GetLinkMode", kBrakDeviceId, brak_aqc_opc_get_link_status,
         [](KOP_ADAPTER_HANDLE h) { return KopGetLinkMode(h); }, 0},
        {"GetSfpType", kBrakDeviceId, brak_aqc_opc_get_link_status,
         [](KOP_ADAPTER_HANDLE h) { return KopGetSfpType(h); }, 2},
        {"GetSupportedLinkMode", kBrakDeviceId, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) {
             // The count of 0 makes even the healthy call answer KOP_NOT_ENOUGH_SPACE. That
             // suffices here, since the first call only has to differ from the failure of the row.
             uint32_t modes[22] = {}, count = 0;
             return KopGetSupportedLinkMode(h, modes, &count);
         },
         KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"GetLinkCapabilities", kBrakDeviceId, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t capabilities = 0;
             return KopGetLinkCapabilities(h, &capabilities);
         },
         KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"GetSupportedPhysicalLayerType", kBrakDeviceId, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) {
             uint64_t layers = 0;
             return KopGetSupportedPhysicalLayerType(h, &layers);
         },
         KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"SetLinkMode, abilities", kBrakDeviceId, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) { return h->Functions.SetLinkMode(h, 32, 0); }, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"SetLinkMode, configuration", kBrakDeviceId, brak_aqc_opc_set_phy_config,
         [](KOP_ADAPTER_HANDLE h) { return h->Functions.SetLinkMode(h, 32, 0); }, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"ResetLink, capabilities", kBrakDeviceId, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) {
             KOP_LINK_SETTINGS settings{};
             settings.ForcedSpeedDuplex = 0x80;
             return KopResetLink(h, &settings, nullptr);
         },
         KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"ResetLink, configuration", kBrakDeviceId, brak_aqc_opc_set_phy_config,
         [](KOP_ADAPTER_HANDLE h) {
             // The same call as in the row before, refused one step later: a failing abilities
             // read is reported as a failed admin command, a failing configuration as a failed
             // adapter reset.
             KOP_LINK_SETTINGS settings{};
             settings.ForcedSpeedDuplex = 0x80;
             return KopResetLink(h, &settings, nullptr);
         },
         KOP_ADAPTER_RESET_FAILED},
        {"GetFecMode", 0x2006, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t mode = 0;
             return KopGetFecMode(h, &mode);
         },
         KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"SetFecMode, abilities", 0x2006, brak_aqc_opc_get_phy_abilities,
         [](KOP_ADAPTER_HANDLE h) { return KopSetFecMode(h, 2); }, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"SetFecMode, configuration", 0x2006, brak_aqc_opc_set_phy_config,
         [](KOP_ADAPTER_HANDLE h) { return KopSetFecMode(h, 2); }, KOP_ADMIN_QUEUE_COMMAND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        char device[32];
        std::snprintf(device, sizeof(device), "device=0x%04X", c.DeviceId);
        ASSERT_NO_FATAL_FAILURE(Start(std::string("wire=loopback ") + device));
        // The healthy call comes first to prove that the failure value is not simply the getter's
        // normal answer on this adapter, which matters for in-band values such as 0 or 2.
        EXPECT_NE(c.Call(Handle), c.Failure);
        emu::EmuBrakFault fault;
        fault.ReturnCode = 14;
        fault.Forever = true;
        Adapter().Faults[c.Opcode] = fault;
        EXPECT_EQ(c.Call(Handle), c.Failure);
        CloseModule();
    }
}

// ---- FEC ----

// The FEC calls are offered on the Dox PHY devices.
TEST_F(BrakLinkTest, Fec_ModeAndCapabilitiesRoundTrip) {
    Start("wire=loopback device=0x2006");
    uint32_t value = 0;
    ASSERT_EQ(KopGetFecCapabilities(Handle, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 1u | 4u | 8u);
    // Mode 12 combines 4 and 8 and reads back as 2, in line with NativeSpeedFecAndPause, where 2
    // and 12 send the same FEC byte. The stored setting keeps the 12 that was asked for, so the
    // two can differ.
    const struct {
        uint32_t Mode;
        uint32_t Read;
    } cases[] = {{2, 2}, {4, 4}, {8, 8}, {12, 2}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_EQ(KopSetFecMode(Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Handle->LinkSettings.FecMode, c.Mode);
        ASSERT_EQ(KopGetFecMode(Handle, &value), KOP_SUCCESS);
        EXPECT_EQ(value, c.Read);
    }
    Fail(brak_aqc_opc_get_phy_abilities, 14);
    EXPECT_EQ(KopGetFecMode(Handle, &value), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- the port on the wire ----

TEST_F(BrakLinkTest, Wire_LoopbackSourcesReturnFrames) {
    Start("wire=none");
    emu::EmuWire& wire = *Model().Link.Wire;
    std::vector<uint8_t> frame(64, 0xA5);
    EXPECT_FALSE(wire.Transmit(Port(), frame));  // no partner, no link

    // Loopback at the MAC gives the port a link without a partner. The frame then arrives once
    // emulated time has passed and DeliverDue has run; Transmit returning true only means it was
    // accepted.
    emu::BrakLinkSetLoopback(Model(), emu::EmuBrakLoopSource::MacRegisters, 1);
    ASSERT_TRUE(wire.Transmit(Port(), frame));
    Advance(1'000'000);
    wire.DeliverDue();
    ASSERT_EQ(Model().Link.Received.size(), 1u);
    EXPECT_EQ(Model().Link.Received.front().Bytes, frame);

    // A PHY loopback follows the PHY's registers after an MDIO write.
    class LoopPhy : public emu::EmuRegisterPhy {
    public:
        // The mere presence of device 1, register 0 (key 1 << 16) counts as loopback, whatever its
        // value, so any write to it switches the mode to 2.
        uint32_t LoopbackMode() const override { return Registers.count(1u << 16) != 0 ? 2u : 0u; }
    };
    // MAC loopback is switched off first so that the mode 2 seen below can come from the PHY
    // alone.
    emu::BrakLinkSetLoopback(Model(), emu::EmuBrakLoopSource::MacRegisters, 0);
    EXPECT_EQ(Port().LoopbackMode, 0u);
    Adapter().Mdio.Plug(0, 0, std::make_shared<LoopPhy>());
    emu::BrakMdioWrite45(Model(), 0, 0, 1, 0, 0x1);
    EXPECT_EQ(Port().LoopbackMode, 2u);
}

TEST_F(BrakLinkTest, Wire_LinkComesUpAfterTheDelayAndEventsFollow) {
    Start("wire=loopback link_up_delay_us=2000");
    ASSERT_EQ(brak_aq_get_link_info(&Hw(), true, nullptr, nullptr), BRAK_SUCCESS);
    // Bit 6 is media present and bit 0 link up. With the link due after 2 ms the first read shows
    // 0x40; after 3 ms both bits are set, and bit 30 of the link register agrees with the
    // firmware's answer.
    EXPECT_EQ(Hw().link_info.link_info & 0x41, 0x40);  // media present, link down
    Advance(3'000'000);
    ASSERT_EQ(brak_aq_get_link_info(&Hw(), true, nullptr, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Hw().link_info.link_info & 0x41, 0x41);
    EXPECT_EQ(Hw().link_info.link_speed, 0x10u);
    EXPECT_EQ(Model().ReadDword(0x1E2420) & 0x40000000u, 0x40000000u);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
}

}  // namespace

}  // namespace braklink_test
