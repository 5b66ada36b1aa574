// The 40G module's statistics, MAC and VLAN filters, promiscuous modes, store-bad-packet and default
// link settings, through the public API on the emulated 40G adapter; the model's filters decide
// about frames arriving at the port as the queue engine hands them over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_txrx.h"
#include "devices/brak/brakfilter.h"
#include "emuwire.h"
#include "support/brakadapter.h"

namespace brakstats_test {

namespace {

// These flags leave out KOP_INIT_TXRX, so tests opened with them check registers, firmware
// commands and the model's filter verdicts. Tests that need the queues pass KOP_INIT_TXRX
// themselves.
constexpr uint32_t kStatsTestPfFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_FIRMWARE_COMMANDS;
// Each counter is a 64-bit word, hence the factor of 8. The size is passed in bytes, and one byte
// less is refused.
constexpr uint32_t kStatsTestBytes = KOP_BRAK_STATISTICS_WORDS * 8;
const uint8_t kStatsTestOwn[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00};  // the port's address (PF 0)
const uint8_t kStatsTestOther[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kStatsTestMulticast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const uint8_t kStatsTestBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A frame of `length` bytes to `destination`, tagged with `vlan` when it is not 0.
emu::EmuWireFrame StatsTestFrame(const uint8_t* destination, uint16_t vlan = 0, size_t length = 60) {
    // The length leaves out the 4 CRC bytes, so the default 60 bytes count as a 64-byte frame in
    // the statistics. It must be at least 14, or 18 with a tag, because the header is written
    // without a bounds check. The source address is always kStatsTestOther, even when that is also
    // the destination.
    emu::EmuWireFrame frame;
    frame.Bytes.assign(length, 0x5A);
    std::memcpy(frame.Bytes.data(), destination, 6);
    std::memcpy(frame.Bytes.data() + 6, kStatsTestOther, 6);
    size_t type = 12;
    // Since 0 means untagged, this helper cannot build a frame that carries a tag with VLAN 0.
    if (vlan != 0) {
        frame.Bytes[12] = 0x81;
        frame.Bytes[13] = 0x00;
        // The tag goes out in network byte order: VLAN 200 becomes 0x00 0xC8. An id below 4096
        // leaves the priority bits above it at zero.
        frame.Bytes[14] = static_cast<uint8_t>(vlan >> 8);
        frame.Bytes[15] = static_cast<uint8_t>(vlan);
        type = 16;
    }
    // The EtherType (0x0800, IPv4) moves from offset 12 to 16 behind a tag. The tag replaces
    // filler bytes, so a tagged frame is no longer than an untagged one.
    frame.Bytes[type] = 0x08;
    frame.Bytes[type + 1] = 0x00;
    return frame;
}

class BrakStatsTest : public BrakModuleTest {
protected:
    // A failing ASSERT only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void Open(const std::string& keys = "", uint32_t flags = kStatsTestPfFlags) {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags}), KOP_SUCCESS);
    }
    // Reading has a side effect: the driver folds the current register values into its totals, so
    // each call also sets the base from which the next difference is taken.
    std::vector<uint64_t> Counters() {
        std::vector<uint64_t> out(KOP_BRAK_STATISTICS_WORDS, 0);
        EXPECT_EQ(KopGetAdapterStatistics(Handle, out.data(), kStatsTestBytes), KOP_SUCCESS);
        return out;
    }
    // A 48-bit counter is a pair of registers, low half first: 0x123456789A puts 0x3456789A at reg
    // and 0x12 at reg + 4.
    void Set48(uint32_t reg, uint64_t value) {
        Model().Poke(reg, static_cast<uint32_t>(value));
        Model().Poke(reg + 4, static_cast<uint32_t>(value >> 32));
    }
    // This is not a pure query. The model counts the frame in its port statistics too, so tests
    // that compare counters must include these calls.
    bool Accepts(const emu::EmuWireFrame& frame) { return emu::BrakFilterReceive(Model(), frame).Accept; }
    // A count of 0 makes the opcode fail until the fault is replaced; any other count limits the
    // failures to that many commands. The whole entry for the opcode is overwritten, so extra
    // fields such as Skip must be set after this call.
    void Fail(uint16_t opcode, uint16_t code, uint32_t count = 0) {
        emu::EmuBrakFault fault;
        fault.ReturnCode = code;
        fault.Forever = count == 0;
        fault.Remaining = count;
        Adapter().Faults[opcode] = fault;
    }
    // Returns a reference into the model, so every use sees the properties as the last firmware
    // command left them.
    const std::array<uint8_t, 128>& Vsi() { return Model().Filter.VsiProperties; }
    // Bytes 8 and 9 hold the default VLAN with the low byte first: 0x07 0x00 reads as 7.
    uint16_t DefaultVlan() { return static_cast<uint16_t>(Vsi()[8] | Vsi()[9] << 8); }
};

// ---- statistics ----

TEST_F(BrakStatsTest, Statistics_EachKindOfRegisterFeedsItsCounter) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // VSI registers are laid out per VSI, 8 bytes apart, so their addresses depend on the number
    // the open was given.
    const uint32_t vsi = State()->MainVsi.vsi_number;
    Set48(0x300000, 0x123456789A);            // counter 0, port, 48 bits
    Model().Poke(0x300600, 44);               // counter 4, port, 32 bits
    // The per-priority registers are 32 bytes apart and feed consecutive counters. Priority 0 is
    // counter 22, so priority 3 at 0x300180 + 96 is counter 25.
    Model().Poke(0x300180 + 32 * 3, 7);       // counter 25: priority 3
    Set48(0x358000 + 8 * vsi, 0x1000000001);  // counter 93, VSI
    Model().Poke(0x344000 + 8 * vsi, 9);      // counter 104, VSI, 32 bits
    const std::vector<uint64_t> c = Counters();
    EXPECT_EQ(c[0], 0x123456789Aull);
    EXPECT_EQ(c[4], 44u);
    EXPECT_EQ(c[25], 7u);
    // The neighbour for priority 2 must stay 0, which catches an index that is off by one.
    EXPECT_EQ(c[24], 0u);
    EXPECT_EQ(c[93], 0x1000000001ull);
    EXPECT_EQ(c[104], 9u);
    // No register feeds these indexes, so they must read 0 whatever the others hold.
    for (int unfed : {5, 11, 12, 13, 69, 80, 83, 92, 103, 105}) EXPECT_EQ(c[unfed], 0u) << unfed;
}

// Every fed counter from its own register: a distinct value in each (above 32 bits for the 48-bit
// pairs), on port 0 and the main VSI; each counter takes exactly its register's value.
TEST_F(BrakStatsTest, Statistics_EveryCounterFromItsRegister) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The index kind selects the address step: none for the port, 32 bytes per priority, 8 bytes
    // per VSI.
    enum Index { kPort, kPriority, kVsi };
    struct Row {
        // For a priority row this is the first of eight consecutive counters, so {22, ...} covers
        // 22 to 29.
        uint32_t Counter;
        uint32_t Register;
        bool Wide;
        Index By;
    };
    const Row rows[] = {
        {0, 0x300000, true, kPort},     {1, 0x3005A0, true, kPort},     {2, 0x3005C0, true, kPort},
        {3, 0x3005E0, true, kPort},     {4, 0x300600, false, kPort},    {6, 0x300680, true, kPort},
        {7, 0x3009C0, true, kPort},     {8, 0x3009E0, true, kPort},     {9, 0x300A00, true, kPort},
        {10, 0x348000, false, kPort},   {14, 0x300080, false, kPort},   {15, 0x3000E0, false, kPort},
        {16, 0x3000C0, false, kPort},   {17, 0x300020, false, kPort},   {18, 0x300040, false, kPort},
        {19, 0x3000A0, false, kPort},   {20, 0x300140, false, kPort},   {21, 0x300160, false, kPort},
        {22, 0x300180, false, kPriority}, {30, 0x300280, false, kPriority}, {38, 0x300980, false, kPort},
        {39, 0x3009A0, false, kPort},   {40, 0x300780, false, kPriority}, {48, 0x300880, false, kPriority},
        {56, 0x300380, false, kPriority}, {64, 0x300480, true, kPort},  {65, 0x3004A0, true, kPort},
        {66, 0x3004C0, true, kPort},    {67, 0x3004E0, true, kPort},    {68, 0x300500, true, kPort},
        {70, 0x300520, true, kPort},    {71, 0x300100, false, kPort},   {72, 0x300560, false, kPort},
        {73, 0x300120, false, kPort},   {74, 0x300580, false, kPort},   {75, 0x3006A0, true, kPort},
        {76, 0x3006C0, true, kPort},    {77, 0x3006E0, true, kPort},    {78, 0x300700, true, kPort},
        {79, 0x300720, true, kPort},    {81, 0x300740, true, kPort},    {82, 0x300060, false, kPort},
        {93, 0x358000, true, kVsi},     {94, 0x36C000, true, kVsi},     {95, 0x36CC00, true, kVsi},
        {96, 0x36D800, true, kVsi},     {97, 0x310000, false, kVsi},    {98, 0x36E400, false, kVsi},
        {99, 0x328000, true, kVsi},     {100, 0x33C000, true, kVsi},    {101, 0x33CC00, true, kVsi},
        {102, 0x33D800, true, kVsi},    {104, 0x344000, false, kVsi},
    };
    const uint32_t vsi = State()->MainVsi.vsi_number;
    std::vector<uint64_t> want(KOP_BRAK_STATISTICS_WORDS, 0);
    for (const Row& row : rows) {
        const uint32_t count = row.By == kPriority ? 8 : 1;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t counter = row.Counter + k;
            // Port rows run only with k at 0, so the 32 * k term leaves their address unchanged.
            const uint32_t reg = row.Register + (row.By == kVsi ? 8 * vsi : 32 * k);
            // The counter number is part of the value, so two swapped registers show up. Counter
            // 14 (narrow) gets 0x10E. Counter 6 (wide) gets 0x600000106, which also fails if the
            // upper register is ignored.
            const uint64_t value = (row.Wide ? uint64_t{counter} << 32 : 0) | (0x100 + counter);
            if (row.Wide) {
                Set48(reg, value);
            } else {
                Model().Poke(reg, static_cast<uint32_t>(value));
            }
            want[counter] = value;
        }
    }
    const std::vector<uint64_t> c = Counters();
    // The rows fill only the fed entries of want, so this loop also requires 0 from every counter
    // without a row.
    for (uint32_t i = 0; i < KOP_BRAK_STATISTICS_WORDS; ++i) EXPECT_EQ(c[i], want[i]) << "counter " << i;
}

TEST_F(BrakStatsTest, Statistics_AccumulateAcross32And48BitWraps) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Both registers start 16 counts below their wrap, at 32 and at 48 bits, and then restart from
    // a small value.
    Model().Poke(0x300080, 0xFFFFFFF0);
    Set48(0x300680, (uint64_t{1} << 48) - 0x10);
    const std::vector<uint64_t> first = Counters();
    Model().Poke(0x300080, 0x10);
    Set48(0x300680, 5);
    const std::vector<uint64_t> second = Counters();
    // 0xFFFFFFF0 to 0x10 is 0x10 counts up to the wrap and 0x10 after it. The wide pair gives 0x10
    // + 5 = 0x15, which needs the difference cut to 48 bits; a plain 64-bit subtraction would give
    // a huge number.
    EXPECT_EQ(second[14] - first[14], 0x20u);
    EXPECT_EQ(second[6] - first[6], 0x15u);
}

TEST_F(BrakStatsTest, Statistics_ShortBufferRefusedAndClearKeepsRawValues) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<uint64_t> buffer(KOP_BRAK_STATISTICS_WORDS, 0xEE);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, buffer.data(), kStatsTestBytes - 1), KOP_NOT_ENOUGH_SPACE);
    // The fill value is still there, so a refused call has not written to the start of the buffer.
    EXPECT_EQ(buffer[0], 0xEEu);
    Model().Poke(0x300020, 100);
    EXPECT_EQ(Counters()[17], 100u);
    EXPECT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    // The register still holds 100, yet the counter reads 0: clearing drops the total but keeps
    // the last raw value as the base. Without that base the 100 would be counted again, and the
    // later 103 would not give 3.
    EXPECT_EQ(Counters()[17], 0u);
    Model().Poke(0x300020, 103);
    EXPECT_EQ(Counters()[17], 3u);
}

TEST_F(BrakStatsTest, Statistics_TransmitAndReceiveUpdatesTakeOnlyTheirGroup) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0x300600, 1);  // receive
    Model().Poke(0x348000, 2);  // transmit
    Model().Poke(0x300020, 3);  // other
    // The totals are read straight from the state because Counters() would update every group and
    // hide which one the call took.
    KopBrakFamilyState* s = State();
    // The first flag selects the transmit group and the second the receive group. Counter 17
    // belongs to neither and stays 0 through both calls.
    EXPECT_EQ(KopUpdateTxRxStatistics(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(s->Statistics[10], 2u);
    EXPECT_EQ(s->Statistics[4], 0u);
    EXPECT_EQ(KopUpdateTxRxStatistics(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(s->Statistics[4], 1u);
    EXPECT_EQ(s->Statistics[17], 0u);
}

TEST_F(BrakStatsTest, HwStatFailures_AnswersTheRegisterSinceTheLastRead) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0x300080, 2);
    // This read makes 2 the base, so the next answer is 7 - 2 = 5.
    Counters();
    Model().Poke(0x300080, 7);
    EXPECT_EQ(KopGetHwStatFailures(Handle), 5u);
    // The call also adds its difference to the total, 2 + 5 = 7, so those errors are not lost to a
    // later statistics read.
    EXPECT_EQ(State()->Statistics[14], 7u);
}

TEST_F(BrakStatsTest, Statistics_DrivenByTheModelsTraffic) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame = StatsTestFrame(kStatsTestBroadcast).Bytes;
        emu::BrakFilterTransmit(Model(), frame, false);
    }
    emu::BrakFilterReceive(Model(), StatsTestFrame(kStatsTestBroadcast, 0, 200));
    emu::BrakFilterReceive(Model(), StatsTestFrame(kStatsTestOther));  // dropped by the filters
    emu::EmuWireFrame bad = StatsTestFrame(kStatsTestBroadcast);
    bad.CrcError = true;
    emu::BrakFilterReceive(Model(), bad);
    const std::vector<uint64_t> c = Counters();
    EXPECT_EQ(c[6], 3u * 64);  // bytes sent, with the CRC
    EXPECT_EQ(c[9], 3u);       // broadcast sent
    EXPECT_EQ(c[75], 3u);      // 64-byte frames sent
    // Received bytes are counted at the port, before the filters: 200 + 4 for the broadcast and 60
    // + 4 for the unicast that is then dropped. The frame with the CRC error adds nothing here and
    // shows only in counter 14.
    EXPECT_EQ(c[0], 204u + 64);
    EXPECT_EQ(c[3], 1u);   // broadcast received
    EXPECT_EQ(c[1], 1u);   // unicast received
    EXPECT_EQ(c[66], 1u);  // 128-255 bytes
    EXPECT_EQ(c[4], 1u);   // dropped by the filters
    EXPECT_EQ(c[14], 1u);  // CRC error
}

// ---- MAC address, promiscuous modes ----

TEST_F(BrakStatsTest, SetMacAddress_AddsAnAnyVlanFilter) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The address must be refused first; otherwise the acceptance below would prove nothing about
    // the new filter.
    EXPECT_FALSE(Accepts(StatsTestFrame(kStatsTestOther)));
    uint8_t address[6];
    std::memcpy(address, kStatsTestOther, 6);
    EXPECT_EQ(KopSetMacAddress(Handle, 0, address), KOP_SUCCESS);
    EXPECT_TRUE(Accepts(StatsTestFrame(kStatsTestOther)));
    EXPECT_TRUE(Accepts(StatsTestFrame(kStatsTestOther, 42)));
    // With no count given, the add command now fails every time, and the error must reach the
    // caller.
    Fail(brak_aqc_opc_add_macvlan, 16);
    EXPECT_EQ(KopSetMacAddress(Handle, 0, address), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(BrakStatsTest, PromiscuousModes_DecideWhatThePortTakes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The mode is a bit mask: 1 for unicast, 2 for multicast, 4 for broadcast. Each row runs on
    // top of the one before it, so a mode must also switch off what the previous one allowed.
    const struct {
        uint32_t Mode;
        bool Unicast, Multicast, Broadcast;
    } cases[] = {{0, false, false, false}, {1, true, false, false}, {2, false, true, false},
                 {4, false, false, true},  {7, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_EQ(KopSetPromiscuousMode(Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Accepts(StatsTestFrame(kStatsTestOther)), c.Unicast);
        EXPECT_EQ(Accepts(StatsTestFrame(kStatsTestMulticast)), c.Multicast);
        EXPECT_EQ(Accepts(StatsTestFrame(kStatsTestBroadcast)), c.Broadcast);
    }
}

TEST_F(BrakStatsTest, PromiscuousModes_FailedBroadcastLeavesTheOthers) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 3), KOP_SUCCESS);
    // The open and the mode change above may already have sent this opcode, so only the increase
    // from here on counts.
    const uint32_t sent = Commands(brak_aqc_opc_set_vsi_promiscuous_modes);
    Fail(brak_aqc_opc_set_vsi_promiscuous_modes, 14, 1);
    EXPECT_EQ(KopSetPromiscuousMode(Handle, 4), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // Exactly one more command: the broadcast setting goes first, and its failure ends the call
    // before unicast and multicast are sent.
    EXPECT_EQ(Commands(brak_aqc_opc_set_vsi_promiscuous_modes), sent + 1);
    EXPECT_EQ(Model().Filter.Promiscuous & 0x7, 0x3);
    // A later failure stops there too: broadcast set, unicast refused, multicast untouched.
    Fail(brak_aqc_opc_set_vsi_promiscuous_modes, 14, 1);
    // Set after Fail, which replaces the entry. The first command (broadcast) passes and the
    // second (unicast) is refused.
    Adapter().Faults[brak_aqc_opc_set_vsi_promiscuous_modes].Skip = 1;
    EXPECT_EQ(KopSetPromiscuousMode(Handle, 4), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The earlier 3 plus the broadcast bit gives 7. Settings made before the failure are not
    // rolled back, and the unicast bit is still set although mode 4 asked to clear it.
    EXPECT_EQ(Model().Filter.Promiscuous & 0x7, 0x7);
}

// The per-VLAN forms of the promiscuous command: each kind of address is taken on that VLAN only,
// and clearing it ends that.
TEST_F(BrakStatsTest, PromiscuousOnVlan_TakesThatKindOnThatVlanOnly) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // All port-wide modes are switched off first, since a broadcast frame taken for the whole port
    // would hide the effect of the per-VLAN setting.
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 0), KOP_SUCCESS);
    brak_hw* hw = &State()->Hw;
    const uint16_t seid = static_cast<uint16_t>(State()->MainVsiSeid);
    using Setter = int32_t (*)(brak_hw*, uint16_t, bool, uint16_t, brak_aq_send_options*);
    const struct {
        const char* Name;
        Setter Set;
        const uint8_t* Taken;
    } cases[] = {
        {"unicast", brak_aq_set_vsi_uc_promisc_on_vlan, kStatsTestOther},
        {"multicast", brak_aq_set_vsi_mc_promisc_on_vlan, kStatsTestMulticast},
        {"broadcast", brak_aq_set_vsi_bc_promisc_on_vlan, kStatsTestBroadcast},
    };
    const uint8_t* kinds[] = {kStatsTestOther, kStatsTestMulticast, kStatsTestBroadcast};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(c.Set(hw, seid, true, 5, nullptr), BRAK_SUCCESS);
        // The command carries VLAN 5 with bit 15 set beside it.
        EXPECT_EQ(Adapter().LastByOpcode[0x0254].Word(22), 0x8005);
        // This compares pointers, not address bytes. It works because both tables point to the
        // same constants.
        for (const uint8_t* kind : kinds) EXPECT_EQ(Accepts(StatsTestFrame(kind, 5)), kind == c.Taken);
        // Neither another VLAN nor an untagged frame may profit from the setting for VLAN 5.
        EXPECT_FALSE(Accepts(StatsTestFrame(c.Taken, 6)));
        EXPECT_FALSE(Accepts(StatsTestFrame(c.Taken)));
        ASSERT_EQ(c.Set(hw, seid, false, 5, nullptr), BRAK_SUCCESS);
        EXPECT_FALSE(Accepts(StatsTestFrame(c.Taken, 5)));
    }
    // The port-wide setting is not touched by the per-VLAN ones.
    EXPECT_EQ(Model().Filter.Promiscuous & 0x7, 0);
}

// ---- VLAN filtering, default VLAN ----

TEST_F(BrakStatsTest, VlanFiltering_127VlansOnTheAdaptersAddress) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(State()->VlanFiltersInstalled, 1);
    EXPECT_EQ(Vsi()[12], 3);
    EXPECT_EQ(Vsi()[6] & 0x06, 0x06);
    // 1 and 127 are the two ends of the installed range, and 128 is the first id outside it.
    EXPECT_TRUE(Accepts(StatsTestFrame(kStatsTestOwn, 1)));
    EXPECT_TRUE(Accepts(StatsTestFrame(kStatsTestOwn, 127)));
    EXPECT_FALSE(Accepts(StatsTestFrame(kStatsTestOwn, 128)));
    EXPECT_TRUE(KopIsVlanIdEnabled(Handle, 127));
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 128));

    EXPECT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->VlanFiltersInstalled, 0);
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 5));
    EXPECT_FALSE(Accepts(StatsTestFrame(kStatsTestOwn, 5)));
    // Nothing installed and disabling: no command at all.
    const uint32_t removes = Commands(0x0251);
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0251), removes);
}

TEST_F(BrakStatsTest, VlanFiltering_FailedRemovalReportedFailedAddNot) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The refused add command does not show in the return value; VlanFiltersInstalled staying 0 is
    // what tells the caller's side that no filters are in place.
    Fail(0x0250, 16, 1);
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(State()->VlanFiltersInstalled, 0);
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(State()->VlanFiltersInstalled, 1);
    Fail(0x0251, 14, 1);
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The installed mark is cleared even though the removal was refused.
    EXPECT_EQ(State()->VlanFiltersInstalled, 0);
}

TEST_F(BrakStatsTest, VlanFiltering_SingleVlanAndItsDisableKeepsTheDefaultVlan) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Here the arguments are enable, the single-VLAN form, and its id 7. Unlike the 127-VLAN form,
    // this one also makes the id the default VLAN and leaves the 0x06 bits of byte 6 clear.
    EXPECT_EQ(_KopBrakSetupVlanFilteringEx(Handle, 1, 1, 7), KOP_SUCCESS);
    EXPECT_EQ(Vsi()[12], 0x1F);
    EXPECT_EQ(DefaultVlan(), 7);
    EXPECT_EQ(Vsi()[6] & 0x06, 0);
    // Untagged frames belong to the default VLAN.
    const emu::EmuBrakRxVerdict untagged = emu::BrakFilterReceive(Model(), StatsTestFrame(kStatsTestOwn));
    EXPECT_TRUE(untagged.Accept);
    EXPECT_TRUE(untagged.VlanPresent);
    EXPECT_EQ(untagged.VlanTag, 7);
    EXPECT_FALSE(Accepts(StatsTestFrame(kStatsTestOwn, 8)));

    EXPECT_EQ(_KopBrakSetupVlanFilteringEx(Handle, 0, 1, 7), KOP_SUCCESS);
    // Disabling puts byte 12 back to 3 but does not touch the default VLAN, which stays 7.
    EXPECT_EQ(Vsi()[12], 3);
    EXPECT_EQ(DefaultVlan(), 7);
    EXPECT_EQ(State()->VlanFiltersInstalled, 0);
}

TEST_F(BrakStatsTest, VlanFiltering_FailedVsiUpdateAnswersAdminQueueFailure) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Fail(0x0211, 14);
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The VSI update comes before the filters, so its failure means that no add command is sent.
    EXPECT_EQ(Commands(0x0250), 0u);
}

TEST_F(BrakStatsTest, ChangeVlanTag_UntaggedFramesReportTheDefaultVlan) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Broadcast is enabled explicitly so that the frames below are taken whatever their VLAN,
    // leaving only the reported tag to check.
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 4), KOP_SUCCESS);
    EXPECT_FALSE(emu::BrakFilterReceive(Model(), StatsTestFrame(kStatsTestBroadcast)).VlanPresent);
    EXPECT_EQ(_KopBrakChangeVlanTag(Handle, 9), KOP_SUCCESS);
    EXPECT_EQ(DefaultVlan(), 9);
    const emu::EmuBrakRxVerdict v = emu::BrakFilterReceive(Model(), StatsTestFrame(kStatsTestBroadcast));
    EXPECT_TRUE(v.VlanPresent);
    EXPECT_EQ(v.VlanTag, 9);
    // The tag change needs both commands, so each is made to fail once on its own. In both cases
    // the call reports it and the default VLAN stays 9, not 10.
    for (uint16_t opcode : {uint16_t{0x0212}, uint16_t{0x0211}}) {
        SCOPED_TRACE(opcode);
        Fail(opcode, 14, 1);
        EXPECT_EQ(_KopBrakChangeVlanTag(Handle, 10), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    }
    EXPECT_EQ(DefaultVlan(), 9);
}

// ---- store-bad-packet ----

TEST_F(BrakStatsTest, StoreBadPacket_RegisterAndDelivery) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 4), KOP_SUCCESS);
    emu::EmuWireFrame bad = StatsTestFrame(kStatsTestBroadcast);
    bad.CrcError = true;
    EXPECT_FALSE(Accepts(bad));
    // An arbitrary pattern shows which bits the call keeps.
    Model().Poke(0x256BE0, 0x1234ABCD);
    EXPECT_EQ(KopSetStoreBadPacket(Handle, 1), KOP_SUCCESS);
    // Bit 31 is the switch, the low nine bits are cleared and the rest is kept: 0x1234ABCD becomes
    // 0x9234AA00. Switching off clears only bit 31, giving 0x1234AA00, so the low bits do not come
    // back.
    EXPECT_EQ(Model().Peek(0x256BE0), (0x1234ABCDu & 0x7FFFFE00u) | 0x80000000u);
    const emu::EmuBrakRxVerdict v = emu::BrakFilterReceive(Model(), bad);
    EXPECT_TRUE(v.Accept);
    EXPECT_EQ(v.ErrorBits, 1u);
    EXPECT_EQ(KopSetStoreBadPacket(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x256BE0), 0x1234AA00u);
    EXPECT_FALSE(Accepts(bad));
}

// ---- default link settings ----

TEST_F(BrakStatsTest, DefaultLinkSettings_FilledByTheOpen) {
    ASSERT_NO_FATAL_FAILURE(Open("", KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS));
    const KOP_LINK_SETTINGS& s = Handle->LinkSettings;
    uint32_t capabilities = 0;
    // The expected speeds come from the capabilities query, because both speed fields are filled
    // with everything the port can do.
    ASSERT_EQ(KopGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
    EXPECT_EQ(s.Size, 36u);
    EXPECT_EQ(s.AutoNegEnabled, 1);
    EXPECT_EQ(s.AutoNegAdvertisedSpeedDuplex, capabilities);
    EXPECT_EQ(s.ForcedSpeedDuplex, capabilities);
    EXPECT_EQ(s.AutoNegAdvertisedFlowControl, 0u);
    EXPECT_EQ(s.LoopbackMode, 0u);
    EXPECT_EQ(s.FamilyFlag, 1);
    EXPECT_EQ(s.FecMode, 1u);
    EXPECT_EQ(State()->Port40G, 1);
}

TEST_F(BrakStatsTest, DefaultLinkSettings_FecPairAutonegAbilityAndFailures) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS s{};
    const uint16_t own = Handle->Ids.DeviceId;
    // 0x2006 and 0x2007 form the pair with FEC mode 10. The ids on either side are tried too, so a
    // range that is too wide is noticed.
    for (uint16_t id : {uint16_t{0x2005}, uint16_t{0x2006}, uint16_t{0x2007}, uint16_t{0x2008}}) {
        Handle->Ids.DeviceId = id;
        EXPECT_EQ(_KopBrakSetDefaultLinkSettings(Handle, &s), KOP_SUCCESS);
        EXPECT_EQ(s.FecMode, id == 0x2006 || id == 0x2007 ? 10u : 1u) << std::hex << id;
    }
    // The real id is restored so that the remaining checks run as the adapter that was opened.
    Handle->Ids.DeviceId = own;
    // PHY abilities without autonegotiation (a forced port: on this firmware the abilities report
    // the port's negotiation).
    Model().Link.Config.Set = true;
    Model().Link.Config.Abilities = 0x0B;
    Model().Link.Port->Forced = true;
    EXPECT_EQ(_KopBrakSetDefaultLinkSettings(Handle, &s), KOP_SUCCESS);
    EXPECT_EQ(s.AutoNegEnabled, 0);
    Fail(0x0600, 14);
    EXPECT_EQ(_KopBrakSetDefaultLinkSettings(Handle, &s), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The previous call left 0 here, so the 1 was written by this failing call: the defaults are
    // filled in even when the firmware query fails.
    EXPECT_EQ(s.AutoNegEnabled, 1);
    // The delayed doorbell asks the firmware nothing.
    State()->DelayedDoorbell = 1;
    // The fault on 0x0600 is still active, so the success below already shows that the query is
    // skipped. The speeds are then fixed values instead of the port's capabilities.
    const uint32_t asked = Commands(0x0600);
    EXPECT_EQ(_KopBrakSetDefaultLinkSettings(Handle, &s), KOP_SUCCESS);
    EXPECT_EQ(s.AutoNegAdvertisedSpeedDuplex, 0x20u);
    EXPECT_EQ(s.ForcedSpeedDuplex, 0x80u);
    EXPECT_EQ(Commands(0x0600), asked);
}

// ---- what the port delivers on its queues (MAC loopback through the queue engine) ----

class BrakStatsTrafficTest : public BrakStatsTest {
protected:
    void Start(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(keys, KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS));
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        // With the loopback on, every frame the port sends arrives at the same port again and
        // passes through its receive filters.
        emu::BrakLinkSetLoopback(Model(), emu::EmuBrakLoopSource::Firmware, 1);
    }
    // Sends a frame on queue 0 and answers whether it came back on receive queue 0 (and its status).
    bool RoundTrip(const emu::EmuWireFrame& frame, uint32_t* status = nullptr, size_t* length = nullptr) {
        std::vector<uint8_t> bytes = frame.Bytes;
        EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), 10,
                                                   nullptr),
                  KOP_SUCCESS);
        std::vector<uint8_t> got(emu::kEmuWireMaxFrame, 0);
        uint32_t s = 0;
        // A frame dropped by the filters gives no signal, so "not received" means 20 empty polls
        // with 10 microseconds between them. A false answer therefore always costs the full wait.
        for (int tries = 0; tries < 20; ++tries) {
            // The length is buffer size on the way in and frame size on the way out, so it is set
            // again for each try.
            uint32_t l = static_cast<uint32_t>(got.size());
            if (KopReceiveDataOnQueue(Handle, 0, got.data(), &l, &s) == KOP_SUCCESS) {
                if (status != nullptr) *status = s;
                if (length != nullptr) *length = l;
                return true;
            }
            KopDelayMicroseconds(10);
        }
        return false;
    }
};

TEST_F(BrakStatsTrafficTest, Filters_ChangeWhatTheQueuesReceive) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // After the start: broadcast taken, the adapter's own address no longer (its filter is removed).
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestBroadcast)));
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestOwn)));
    uint8_t own[6];
    std::memcpy(own, kStatsTestOwn, 6);
    ASSERT_EQ(KopSetMacAddress(Handle, 0, own), KOP_SUCCESS);
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestOwn)));
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestOther)));
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 1), KOP_SUCCESS);
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestOther)));
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestBroadcast)));

    const std::vector<uint64_t> c = Counters();
    EXPECT_EQ(c[9], 2u);  // broadcast sent
    EXPECT_EQ(c[3], 2u);  // broadcast received at the port
    // The three are the own address before its filter was added, the foreign address before
    // promiscuous mode, and the last broadcast, which mode 1 no longer takes.
    EXPECT_EQ(c[4], 3u);  // dropped by the filters
}

TEST_F(BrakStatsTrafficTest, VlanFilteringAndDefaultVlan_DecideAndTagWhatArrives) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    uint32_t status = 0;
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestOwn, 5), &status));
    // The upper 16 bits of the receive status carry the VLAN tag of the frame.
    EXPECT_EQ(status >> 16, 5u);
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestOwn, 200)));
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestOwn, 5)));

    // One VLAN: untagged frames leave tagged with it and come back.
    ASSERT_EQ(_KopBrakSetupVlanFilteringEx(Handle, 1, 1, 7), KOP_SUCCESS);
    size_t length = 0;
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestOwn), &status, &length));
    EXPECT_EQ(status >> 16, 7u);
    EXPECT_EQ(length, 64u);
    EXPECT_FALSE(RoundTrip(StatsTestFrame(kStatsTestOwn, 8)));
    // The single VLAN is removed before the tag change, so the 9 below comes from the new default
    // VLAN and not from a VLAN filter.
    ASSERT_EQ(_KopBrakSetupVlanFilteringEx(Handle, 0, 1, 7), KOP_SUCCESS);

    ASSERT_EQ(_KopBrakChangeVlanTag(Handle, 9), KOP_SUCCESS);
    EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestBroadcast), &status));
    EXPECT_EQ(status >> 16, 9u);
}

TEST_F(BrakStatsTrafficTest, StoreBadPacket_DeliversFramesWithACrcError) {
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store);
        // The keys make the wire damage the CRC of one frame. The module is opened again in each
        // pass so that the fault and the counters start afresh.
        ASSERT_NO_FATAL_FAILURE(Start("wire_corrupt=crc:1 wire_corrupt_byte=20"));
        ASSERT_EQ(KopSetStoreBadPacket(Handle, store ? 1 : 0), KOP_SUCCESS);
        uint32_t status = 0;
        EXPECT_EQ(RoundTrip(StatsTestFrame(kStatsTestBroadcast), &status), store);
        if (store) {
            EXPECT_NE(status & 0x00100000u, 0u);  // the receive error
        }
        // The port counts the CRC error in both passes, whether or not the frame is delivered.
        EXPECT_EQ(Counters()[14], 1u);
        // The second frame is undamaged and must arrive without the error bit, so the setting does
        // not mark good frames.
        EXPECT_TRUE(RoundTrip(StatsTestFrame(kStatsTestBroadcast), &status));
        EXPECT_EQ(status & 0x00100000u, 0u);
        // Closes the module so that the next pass can open it with the other setting.
        CloseModule();
    }
}

}  // namespace

}  // namespace brakstats_test
