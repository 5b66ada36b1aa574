// The gigabit module's start, stop, reset and PHY reset on the emulated tula ports, opened through
// module 0: the first start's station address, global reset and hardware initialisation, the links
// it brings up, the packet buffer split, and the release's reset; and the tula group's own
// functions on a port set up by hand. Every wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_tula.h"
#include "../adapters/module0/tamb_i.h"
#include "emupci.h"
#include "support/loglines.h"
#include "support/testhost.h"
#include "support/tambadapter.h"

namespace tambstart_test {

namespace {

// Each test opens a port, dirties registers or driver fields by hand, makes one driver call and
// then compares the emulated registers with the driver's own structures. Poke and Peek act on the
// model directly, so a test can plant a value that the driver must replace or leave alone. Now()
// reads the host's virtual clock, which lets a wait be checked as an exact number or a narrow
// range. TambStartTest goes through the module's public calls, while TambStartSharedTest sets up a
// bare port and calls the tula functions themselves. Tests that loop over ports close one before
// opening the next.
constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;
// Nanoseconds in a millisecond, because Now() counts nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// Registers the start writes.
constexpr uint32_t kIms = 0xD0;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kTxdctl = 0x3828;
constexpr uint32_t kMta = 0x5200;
constexpr uint32_t kRar = 0x5400;
constexpr uint32_t kVfta = 0x5600;
// A sample of the counters and not the whole block. Dirty() sets each to 7, so a start that
// skipped the clearing would leave a 7 behind.
constexpr uint32_t kStatistics[] = {0x4000, 0x4010, 0x405C, 0x40D8, 0x40F8, 0x40BC};

constexpr uint16_t kTula = 0x0A04;        // MAC type 4, MAC id 7
constexpr uint16_t kTulaRev3 = 0x0A05;    // MAC type 5, MAC id 8
constexpr uint16_t kGantu = 0x0A06;       // MAC type 6, MAC id 8
constexpr uint16_t kGantuSerdes = 0x0A4E; // MAC type 6, MAC id 8, internal SerDes
constexpr uint16_t kYorl = 0x0A07;        // MAC type 7, MAC id 8
constexpr uint16_t kYorlB = 0x0A08;       // MAC type 8, MAC id 8

// Matches a whole line and not a part of one, so the expected text has to be the complete message
// as the capture returns it.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class TambStartTest : public TambModuleTest {
protected:
    // The defaults give a type 4 port with its I/O BAR, opened with the EEPROM flag alone. Tests
    // name just the fields they change in a designated initialiser, which must follow the order of
    // declaration here.
    struct Port {
        uint16_t Device = kTula;
        bool IoBar = true;
        std::string Keys;
        uint32_t InitFlags = kEeprom;
    };

    // Builds the function's description by editing the text of kTambFunction, then opens it by one
    // of two routes. The template must contain "0x0A04" and the exact bar2 text: if either is not
    // found where it is needed, replace or erase gets npos as its position and throws.
    uint32_t Open(const Port& port) {
        std::string function = kTambFunction;
        char device[8];
        std::snprintf(device, sizeof(device), "0x%04X", port.Device);
        function.replace(function.find("0x0A04"), 6, device);
        // The erased text includes the trailing space, so the keys on either side stay separated
        // by a single one.
        if (!port.IoBar) function.erase(function.find("bar2="), std::string("bar2=io:0xE000:0x20 ").size());
        // Without transmit and receive the fixture's own OpenModule does the work. The other route
        // repeats the steps here because its host text needs an extra machine line.
        if ((port.InitFlags & kTxRx) == 0) {
            return OpenModule({.Keys = port.Keys, .InitFlags = port.InitFlags, .Function = function});
        }
        // Transmit and receive need the kernel support driver.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + port.Keys + "\n");
        // A failure here is returned as it is, before any adapter open is tried, so the caller's
        // ASSERT_EQ shows the status of the step that failed.
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, port.InitFlags);
        // A failed open leaves Handle null, whatever the call stored in it.
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }

    // The shared code's structure inside the adapter state. The reference is good only while the
    // port is open, so it must be fetched again after each Open.
    mell_hw& Hw() { return State()->hw; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
    emu::EmuPciBus& Bus() { return Host->host().Component<emu::EmuPciBus>(); }

    // Something in every table the initialisation clears.
    void Dirty() {
        // 128 entries of 4 bytes fill 0x5200 to 0x53FC and end just below the receive addresses at
        // 0x5400. The next loop fills 0x5600 to 0x57FC in the same way.
        for (uint32_t i = 0; i < 128; ++i) Model().Poke(kMta + 4 * i, 0xA5A5A5A5);
        for (uint32_t i = 0; i < 128; ++i) Model().Poke(kVfta + 4 * i, 0x5A5A5A5A);
        // Receive address 1: its low word is at +8 and its high word at +12. The high word has bit
        // 31 set, so the planted entry is marked valid and must be cleared in both halves.
        Model().Poke(kRar + 8, 0x11223344);
        Model().Poke(kRar + 12, 0x80005566);
        for (const uint32_t reg : kStatistics) Model().Poke(reg, 7);
    }
};

}  // namespace

TEST_F(TambStartTest, FirstStart_ReadsTheAddressResetsAndInitialises) {
    // The start is expected to succeed in every row, even where the reset count is 0. Types 4 and
    // 7 have no way to the reset without the I/O BAR, while types 6 and 8 use register 0x4
    // instead.
    const struct {
        const char* Name;
        uint16_t Device;
        bool IoBar;
        uint32_t Resets;  // global resets the start reached
        // Kilobytes of the 64 KB buffer given to receive. Type 6 expects 48 without the I/O BAR
        // and 40 with it, so the device id alone does not settle the share.
        uint32_t RxShare;
    } cases[] = {
        {"type 4 through the I/O window", kTula, true, 1, 40},
        {"type 4 without an I/O BAR cannot reset", kTula, false, 0, 40},
        {"type 5 with an I/O BAR", kTulaRev3, true, 1, 40},
        {"type 6 through register 0x4", kGantu, false, 1, 48},
        {"type 6 with an I/O BAR", kGantu, true, 1, 40},
        {"type 7 without an I/O BAR cannot reset", kYorl, false, 0, 48},
        {"type 8 through register 0x4", kYorlB, false, 1, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.Device = c.Device, .IoBar = c.IoBar}), KOP_SUCCESS);
        // Dirtied after the open and before the start, so that the zeros checked below can only
        // come from the start.
        Dirty();
        Model().Poke(kTxdctl, 0x003F0000);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);

        // The address as the model holds it, in wire order. The registers take it low byte first:
        // 11 22 33 44 55 66 would read 0x44332211 in the low word and 0x6655 in the lower half of
        // the high word.
        const std::array<uint8_t, 6> address = Model().Adapter().MacAddress(0);
        EXPECT_TRUE(std::equal(address.begin(), address.end(), Hw().mac.permanent_addr));
        EXPECT_TRUE(std::equal(address.begin(), address.end(), Hw().mac.addr));
        EXPECT_EQ(Model().Resets, c.Resets);
        EXPECT_EQ(Handle->Stopped, 0);
        EXPECT_EQ(Handle->HardwareInitialized, 1);

        // Receive address 0 holds the station address, the others and both tables are cleared.
        EXPECT_EQ(Peek(kRar), static_cast<uint32_t>(address[0] | address[1] << 8 | address[2] << 16) |
                                  uint32_t{address[3]} << 24);
        // The initialisation ends with the receive unit off, which marks the address not valid until
        // the unit is turned on.
        EXPECT_EQ(Peek(kRar + 4), uint32_t{address[4]} | address[5] << 8);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        // Bit 31 is the valid mark above address bytes 4 and 5, so bytes 55 66 would read
        // 0x80006655.
        EXPECT_EQ(Peek(kRar + 4), 0x80000000u | address[4] | address[5] << 8);
        EXPECT_EQ(Peek(kRar + 8), 0u);
        EXPECT_EQ(Peek(kRar + 12), 0u);
        // ASSERT rather than EXPECT, so one bad table reports its first wrong entry instead of up
        // to 256 failures.
        for (uint32_t i = 0; i < 128; ++i) {
            ASSERT_EQ(Peek(kMta + 4 * i), 0u) << i;
            ASSERT_EQ(Peek(kVfta + 4 * i), 0u) << i;
        }
        for (const uint32_t reg : kStatistics) EXPECT_EQ(Peek(reg), 0u) << std::hex << reg;
        // The planted 0x003F0000 must be replaced and not merged: its six-bit field goes from 0x3F
        // to 1 and bit 24 is added.
        EXPECT_EQ(Peek(kTxdctl), 0x01010000u);
        // Receive share in the low half, the rest of the 64 KB in the high half: 40 gives
        // 0x00180028 (24 and 40), 48 gives 0x00100030 (16 and 48).
        EXPECT_EQ(Peek(kPba), c.RxShare | (64 - c.RxShare) << 16);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambStartTest, FirstStart_LowersThePcixReadByteCountOnTheFirstSteppings) {
    for (const uint16_t device : {kTula, kGantu}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(Open({.Device = device, .Keys = "bus=pcix pcix_max_read=1"}), KOP_SUCCESS);
        const emu::EmuPciLocation at{0, 3, 0, 0};
        // Written after the open, so this is the value the start finds. Bits 2 and 3 hold the byte
        // count field, here at its highest value, 3.
        Bus().WriteConfig(at, 0xE6, 2, 0x000C);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        // Type 4 brings the field down from 3 to 1, the limit given by pcix_max_read=1, and 1 << 2
        // reads as 0x4. Type 6 leaves it at 3, which reads as 0xC.
        EXPECT_EQ(Bus().ReadConfig(at, 0xE6, 2) & 0xC, device == kTula ? 0x4u : 0xCu);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambStartTest, FirstStart_AutonegotiatesAndTheLinkCheckConfiguresFlowControl) {
    // A loopback plug: the port's partner advertises what the port does.
    ASSERT_EQ(Open({.Keys = "wire=loopback"}), KOP_SUCCESS);
    // Set between the open and the start, so that the start's link set-up already works with both
    // directions requested.
    Hw().fc.requested_mode = 3;  // both pause directions
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    uint32_t status = 0;
    // Up to 200 polls of 10 ms, 2 seconds of virtual time. The loop ends as soon as bit 1 of
    // register 0x8 reports the link, and status starts at 0 so that at least one poll is made.
    for (int poll = 0; poll < 200 && (status & 0x2) == 0; ++poll) {
        KopDelayMilliseconds(10);
        ASSERT_EQ(KopReadMacRegister32(Handle, 0x8, &status), KOP_SUCCESS);
    }
    ASSERT_NE(status & 0x2, 0u) << "no link";
    // The two flow control bits of register 0 must still be off here. Otherwise the last
    // expectation could not tell the link check's work from the start's.
    EXPECT_EQ(Peek(0) & 0x18000000, 0u) << "flow control before the link check";
    // The check is requested by hand. It has to clear the flag, store the negotiated mode and set
    // both bits in register 0.
    Hw().mac.link_check_pending = 1;
    EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().mac.link_check_pending, 0);
    EXPECT_EQ(Hw().fc.current_mode, 3u);
    EXPECT_EQ(Peek(0) & 0x18000000, 0x18000000u);
}

TEST_F(TambStartTest, FirstStart_BringsUpFibreAndSerdesLinks) {
    const struct {
        const char* Name;
        uint16_t Device;
        bool LaterStepping;  // the VCO speed is set
    } cases[] = {{"tula fibre", 0x0A44, false}, {"gantu SerDes", kGantuSerdes, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.Device = c.Device, .Keys = "wire=loopback"}), KOP_SUCCESS);
        // No polling loop follows, unlike in the copper test, because the link must already be up
        // when the start returns.
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        // The set-up polled the link until autonegotiation completed.
        EXPECT_NE(Model().ReadDword(0x8) & 0x2, 0u);
        if (c.LaterStepping) {
            // The cast is unchecked and relies on this port being modelled with an M88 PHY. It is
            // reached for the gantu row alone.
            auto* phy = static_cast<emu::EmuM88Phy*>(Model().Phy->Phy.get());
            EXPECT_NE(phy->Debug[4] & 0x0800, 0) << "VCO speed";
            // Cleared first, so that the 1 expected below has to come from the link check and not
            // from the start.
            Hw().mac.serdes_has_link = 0;
            EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
            EXPECT_EQ(Hw().mac.serdes_has_link, 1);
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambStartTest, SecondStart_LogsAndWritesNothing) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // Dirties the tables of a port that already runs. A second start that initialised again would
    // wipe them, and the multicast table is then checked for its planted value.
    Dirty();
    const uint64_t before = Now();
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // Waits advance the virtual clock, so an unchanged time shows that the second start did not
    // pass through a stop or reset delay.
    EXPECT_EQ(Now(), before) << "no stop, no reset";
    EXPECT_EQ(Model().Resets, 1u);
    EXPECT_EQ(Peek(kMta), 0xA5A5A5A5u);
    DebugLogCapture log;
    // Capturing begins just before the third start, so the message must come from that call.
    log.Start(Host->host(), 0x800);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Contains(log.Lines(Host->host()), "Adapter is already started, exiting _KopTambStartAdapter"));
}

TEST_F(TambStartTest, Stop_MasksInterruptsAndWaitsHalfASecond) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // Plants enabled interrupts, so that the 0 read after the stop proves a write by the stop.
    Model().Poke(kIms, 0xFFFF);
    const uint64_t before = Now();
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    // An exact comparison, not a lower bound: adding or removing a wait anywhere in the stop
    // changes this result.
    EXPECT_EQ(Now() - before, 500 * kMs);
    EXPECT_EQ(Peek(kIms), 0u);
    EXPECT_EQ(Handle->Stopped, 1);
}

TEST_F(TambStartTest, Reset_RestoresTheDefaultLinkSettingsAndStartsAgain) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // Every setting from here to OffloadMode is moved away from its default, both in the module's
    // LinkSettings and in the shared code's copies. The reset has to restore the two sets
    // together, or they would disagree about the link.
    Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex = 0x8;
    Handle->LinkSettings.AutoNegEnabled = 0;
    Hw().phy.autoneg_advertised = 0x8;
    Hw().mac.autoneg = 0;
    State()->loopback_mode = 2;
    Handle->OffloadMode = 0;
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x2Fu);
    EXPECT_EQ(Handle->LinkSettings.AutoNegEnabled, 1);
    // Not changed above, so this checks the value present after the reset and not a recovery from
    // a planted one. The same holds for forced_speed_duplex.
    EXPECT_EQ(Handle->LinkSettings.LoopbackMode, 0xFFFFu);
    EXPECT_EQ(Hw().phy.autoneg_advertised, 0x2F);
    EXPECT_EQ(Hw().mac.autoneg, 1);
    EXPECT_EQ(Hw().mac.forced_speed_duplex, 0xFF);
    EXPECT_EQ(State()->loopback_mode, 0u);
    EXPECT_EQ(Handle->OffloadMode, 0x50u);
    // The start initialised the hardware again.
    EXPECT_EQ(Model().Resets, 2u);
    EXPECT_EQ(Handle->Stopped, 0);
    EXPECT_EQ(Handle->HardwareInitialized, 1);
}

namespace {
mell_result PhyResetAnswers0(mell_hw*) { return MELL_SUCCESS; }
mell_result PhyResetAnswers14(mell_hw*) { return MELL_NOT_IMPLEMENTED; }
mell_result PhyResetAnswersPhyError(mell_hw*) { return MELL_ERR_PHY; }
}  // namespace

TEST_F(TambStartTest, ResetPhy_MapsTheSharedCodeResult) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    // With an id of 0 the call is refused with a handle error. The id must be set again before the
    // table below can be tried.
    Hw().phy.id = 0;
    EXPECT_EQ(KopResetPhy(Handle), KOP_ADAPTER_HANDLE_INVALID) << "no PHY identified";
    Hw().phy.id = MELL_TULA_PHY_ID;
    const struct {
        mell_result (*Reset)(mell_hw*);
        uint32_t Status;
    } cases[] = {
        {PhyResetAnswers0, KOP_SUCCESS},
        {PhyResetAnswers14, KOP_NOT_IMPLEMENTED},
        {PhyResetAnswersPhyError, KOP_ADAPTER_RESET_FAILED},
    };
    for (const auto& c : cases) {
        // The entry is replaced on the same open port, with no reopening between rows.
        Hw().phy.ops.hw_reset = c.Reset;
        EXPECT_EQ(KopResetPhy(Handle), c.Status);
    }
}

TEST_F(TambStartTest, PacketBuffer_MinimumAndMaximumModes) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    ASSERT_EQ(_KopTambSetPacketBufferAllocation(Handle, 1), KOP_SUCCESS);
    // Mode 1 gives receive the minimum: 8 KB in the low half and 0x38, or 56 KB, in the high half,
    // 64 KB together.
    EXPECT_EQ(Peek(kPba), 0x00380008u);
    // 8 * 1024 - 17 = 8175 bytes. The 8 KB is the smaller of the two shares, and mode 2 gives the
    // same figure with the shares swapped.
    EXPECT_EQ(Handle->MaxPacketSize, 8 * 1024 - 17u);

    // The largest receive share leaves 8 KB of the 64 KB buffer to transmit; the largest packet is
    // computed again.
    Handle->MaxPacketSize = 0;
    DebugLogCapture log;
    log.Start(Host->host(), 0x200);
    ASSERT_EQ(_KopTambSetPacketBufferAllocation(Handle, 2), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // 0x00010000 is 65536 bytes, the sum of the 8 KB and 56 KB that mode 1 left in the register.
    EXPECT_TRUE(Contains(lines, "Part has a 0x00010000 sized FIFO"));
    EXPECT_TRUE(Contains(lines, "Setting PBA to 0x00000038 RX Max"));
    // The split of mode 1 turned round: 0x38, or 56 KB, for receive and 8 KB for transmit.
    EXPECT_EQ(Peek(kPba), 0x00080038u);
    EXPECT_EQ(Handle->MaxPacketSize, 8 * 1024 - 17u);

    // A buffer whose size reads 0: the split stays.
    Model().Poke(kPba, 0);
    log.Start(Host->host(), 0x200);
    // Still a success: a size of 0 is reported in the log and not through the status, so a caller
    // cannot learn from the result that nothing changed.
    ASSERT_EQ(_KopTambSetPacketBufferAllocation(Handle, 2), KOP_SUCCESS);
    EXPECT_TRUE(
        Contains(log.Lines(Host->host()), "ERROR: FIFO Size not set in _KopTambGetFifoSize, not changing PBA"));
    EXPECT_EQ(Peek(kPba), 0u);
}

TEST_F(TambStartTest, StationAddress_AnEmptyEntryIsReloadedFromTheEeprom) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    // Both words of entry 0 are emptied on a port that was opened but never started, so the
    // address can only return through the read call below.
    Model().Poke(kRar, 0);
    Model().Poke(kRar + 4, 0);
    uint8_t address[6] = {};
    const uint64_t before = Now();
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, address), KOP_SUCCESS);
    // A lower bound, since the reload has to wait at least 100 ms. A call that merely handed back
    // a remembered address would fail here.
    EXPECT_GE(Now() - before, 100 * kMs);
    const std::array<uint8_t, 6> nvm = Model().Adapter().MacAddress(0);
    EXPECT_TRUE(std::equal(nvm.begin(), nvm.end(), address));
    EXPECT_TRUE(std::equal(nvm.begin(), nvm.end(), Hw().mac.permanent_addr));
}

TEST_F(TambStartTest, TransmitAndReceive_StartSetsUpTheQueues) {
    ASSERT_EQ(Open({.InitFlags = kTxRx}), KOP_SUCCESS);
    // The open already split the packet buffer.
    EXPECT_EQ(Peek(kPba) & 0x3F, 40u);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->Stopped, 0);
    EXPECT_EQ(Handle->HardwareInitialized, 1);
    // The transmit queue's buffers must exist once the start has returned.
    EXPECT_NE(Handle->TransmitBuffers, nullptr);
}

TEST_F(TambStartTest, Release_WithTransmitAndReceiveStopsAndResetsWithTheReload) {
    // An open without transmit and receive leaves the port running as it found it.
    for (const uint32_t flags : {kTxRx, kEeprom}) {
        SCOPED_TRACE(flags);
        const bool txrx = flags == kTxRx;
        ASSERT_EQ(Open({.InitFlags = flags}), KOP_SUCCESS);
        if (txrx) {
            // The release resets the PHY, and KopResetPhy refuses a PHY whose id is 0, so the id
            // is confirmed first.
            ASSERT_NE(Hw().phy.id, 0u);
        }
        // Counted after the open, so that resets made while opening do not enter the comparison.
        const uint32_t resets = Model().Resets;
        const uint64_t before = Now();
        DebugLogCapture log;
        log.Start(Host->host(), 0x400 | 0x800);
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        // The adapter is gone after the release, so the fixture must not keep its handle for
        // CloseModule. The model belongs to the host and can still be read.
        Handle = nullptr;
        const std::vector<std::string> lines = log.Lines(Host->host());
        for (const char* text : {"Stopping the transmit unit, receive unit, and masking off interrupts",
                                 "Resetting the PHY", "Resetting the hardware",
                                 "Performing EEPROM reload using extended ctrl register"}) {
            // One check for both directions: the four messages must appear with transmit and
            // receive and must be absent without them.
            EXPECT_EQ(Contains(lines, text), txrx) << text;
        }
        EXPECT_EQ(Model().Resets, resets + (txrx ? 1 : 0));
        if (txrx) {
            // The stop takes 500 ms by itself, as the stop test shows, which leaves at least 10 ms
            // for the two resets.
            EXPECT_GE(Now() - before, 510 * kMs);
        }
        CloseModule();
    }
}

// Runs the tula functions below the module's public calls, so no start has touched the port before
// a test changes it.
class TambStartSharedTest : public TambAdapterTest {
protected:
    // The tula group set up in full on the port, as an open for transmit and receive does.
    void OpenTula(uint16_t device) {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.DeviceId = device}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    // A failed read is recorded but does not end the test, and the caller then gets 0.
    uint16_t Phy(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(Hw().phy.ops.read_reg(&Hw(), reg, &value), MELL_SUCCESS);
        return value;
    }
    // A paged M88 register: page select 29, data 30.
    uint16_t PagedPhy(uint16_t page) {
        EXPECT_EQ(Hw().phy.ops.write_reg(&Hw(), 29, page), MELL_SUCCESS);
        return Phy(30);
    }
};

TEST_F(TambStartSharedTest, Tula_StationAddressOfEachPort) {
    for (const uint16_t func : {0, 1}) {
        SCOPED_TRACE(func);
        ASSERT_NO_FATAL_FAILURE(OpenTula(kTula));
        Hw().bus.func = func;
        ASSERT_EQ(mell_read_mac_addr_tula(&Hw()), MELL_SUCCESS);
        std::array<uint8_t, 6> nvm = Model().Adapter().MacAddress(0);
        // The second port's address differs in the last bit of the last byte: 0x56 becomes 0x57
        // and 0x57 becomes 0x56. For function 0 the XOR changes nothing.
        nvm[5] = static_cast<uint8_t>(nvm[5] ^ func);
        EXPECT_TRUE(std::equal(nvm.begin(), nvm.end(), Hw().mac.permanent_addr));
        EXPECT_TRUE(std::equal(nvm.begin(), nvm.end(), Hw().mac.addr));
        CloseTamb();
    }
}

TEST_F(TambStartSharedTest, Tula_ClearingTheCountersReadsThemAway) {
    ASSERT_NO_FATAL_FAILURE(OpenTula(kTula));
    // Plants a 3 in all 64 registers from 0x4000 to 0x40FC. The function returns nothing, so the
    // zeros left behind are the evidence that it ran.
    for (uint32_t reg = 0x4000; reg <= 0x40FC; reg += 4) Model().Poke(reg, 3);
    mell_clear_hw_cntrs_tula(&Hw());
    for (const uint32_t reg : {0x4000u, 0x4004u, 0x400Cu, 0x405Cu, 0x4070u, 0x40D8u, 0x40ECu, 0x40F8u, 0x40FCu, 0x40BCu}) {
        EXPECT_EQ(Model().Peek(reg), 0u) << std::hex << reg;
    }
}

TEST_F(TambStartSharedTest, Tula_PhyModeOfNvmWord7OnType6) {
    const struct {
        uint16_t Word;
        // Bit 15 of the word selects class A, as 0x8000 shows and 0x7FFF does not. 0xFFFF also has
        // the bit set but counts as a word without a setting.
        bool ClassA;
    } cases[] = {{0xFFFF, false}, {0x7FFF, false}, {0x8000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        ASSERT_NO_FATAL_FAILURE(OpenTula(kGantu));
        Model().Adapter().NvmWords[7] = c.Word;
        // Preset to 1, so that the class A row shows the function clearing it and the other rows
        // show it left alone.
        Hw().phy.reset_disable = 1;
        EXPECT_EQ(mell_set_phy_mode_tula(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Hw().phy.reset_disable, c.ClassA ? 0 : 1);
        if (c.ClassA) {
            EXPECT_EQ(PagedPhy(0x000B), 0x8104);
        }
        CloseTamb();
    }
}

TEST_F(TambStartSharedTest, Tula_SerdesAmplitudeAndVcoSpeed) {
    for (const uint16_t word : {0xFFFF, 0x0005}) {
        SCOPED_TRACE(word);
        ASSERT_NO_FATAL_FAILURE(OpenTula(kGantuSerdes));
        Model().Adapter().NvmWords[6] = word;
        // A known starting value: a word of 0xFFFF must leave it in place, and 0x0005 must replace
        // it.
        ASSERT_EQ(Hw().phy.ops.write_reg(&Hw(), 26, 0x000A), MELL_SUCCESS);
        EXPECT_EQ(mell_adjust_serdes_amplitude_tula(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Phy(26), word == 0xFFFF ? 0x000A : 0x0005);
        CloseTamb();
    }
    ASSERT_NO_FATAL_FAILURE(OpenTula(kGantuSerdes));
    const uint16_t page5 = PagedPhy(5);
    const uint16_t page4 = PagedPhy(4);
    // PagedPhy left the page select at 4. A value that neither the test nor the function uses as a
    // page makes a missing restore visible.
    ASSERT_EQ(Hw().phy.ops.write_reg(&Hw(), 29, 0x0012), MELL_SUCCESS);
    EXPECT_EQ(mell_set_vco_speed_tula(&Hw()), MELL_SUCCESS);
    // This has to come before the next two checks, because PagedPhy writes register 29 itself.
    EXPECT_EQ(Phy(29), 0x0012) << "page select restored";
    // Page 5 loses bit 8 and page 4 gains bit 11. Comparing with the values read earlier also
    // shows that the other bits stay as they were.
    EXPECT_EQ(PagedPhy(5), page5 & ~0x0100);
    EXPECT_EQ(PagedPhy(4), page4 | 0x0800);
}

// The PHY detection of the chipset-LAN ids gives up after 1,000 tries of 1 ms of virtual time.
TEST_F(TambStartSharedTest, HardwareReset_PhyDetectionGivesUpAfterAThousandTries) {
    ASSERT_NO_FATAL_FAILURE(OpenTamb({}));
    const uint64_t mac_id = Handle->MacType;
    Handle->MacType = 55;
    const uint64_t before = Now();
    EXPECT_EQ(_KopTambPerformHardwareReset(Handle, false), KOP_SUCCESS);
    // The borrowed MAC id is put back before the fixture closes the port with this adapter.
    Handle->MacType = mac_id;
    // The reset returns success although no PHY was found, so the type of 0 is what tells the
    // caller.
    EXPECT_EQ(Hw().phy.type, 0u);
    EXPECT_GE(Now() - before, 1000 * kMs);
    // The upper bound leaves less than 100 ms for everything besides the thousand tries, so a
    // second round of detection would fail here.
    EXPECT_LT(Now() - before, 1100 * kMs);
}

}  // namespace tambstart_test
