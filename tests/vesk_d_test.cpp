// The first 10G family's diagnostics on the emulated controller, opened through the diagnostics
// library: the test table, the supported-test list, the register test with stuck bits inside and
// outside a row's read mask, the interrupt test's cause bits, MAC loopback, the EEPROM test and the
// statistics glue.
#include <gtest/gtest.h>

#include <string>

#include "../adapters/module2/vesk_d.h"
#include "devices/vesk/veskmodel.h"
#include "support/vrexfamilynode.h"

namespace vesk_d_test {

constexpr const char* kVeskFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x3200 model=vesk bar0=mem32:0xF0000000:0x20000 "
    "bar1=mem32:0xF1000000:0x80000";
// KOP_INIT_FLASH matters to the supported-test list: without it the list is one test shorter.
constexpr uint32_t kVeskDiagOpen = VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FLASH;

class VeskDiagTest : public VrexFamilyNodeTest {
protected:
    // Keeps the loopback tests short with 20 packets, a number their checks rely on. Callers wrap
    // this in ASSERT_NO_FATAL_FAILURE, because a fatal failure in here returns only from the
    // helper and not from the test.
    void Open(const std::string& keys = "", uint32_t flags = kVeskDiagOpen) {
        OpenNode(kVeskFunction, keys, flags);
        if (Parameters != nullptr) Parameters->PacketsToSend = 20;
    }
    // Also called by tests between two opens. The adapter is released before the base class takes
    // down what it was opened on.
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    emu::EmuVeskModel& Model() { return ModelAt<emu::EmuVeskModel>(); }
};

TEST_F(VeskDiagTest, TableHoldsTheFamilysTwentyFourSlots) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
    EXPECT_EQ(t.VrexFuncLoopback, _VrexVeskLoopback);
    EXPECT_EQ(t.VrexFuncTestMacLoopback, _VrexVeskTestMacLoopback);
    EXPECT_EQ(t.VrexFuncTestAdapterRegisters, _VrexVeskTestAdapterRegisters);
    EXPECT_EQ(t.VrexFuncTestEeprom, _VrexVeskTestEeprom);
    EXPECT_EQ(t.VrexFuncGetSupportedTests, _VrexVeskGetSupportedTests);
    EXPECT_EQ(t.VrexFuncTestPhyLoopback, nullptr);
    // Reads the table as an array of pointers to count the filled slots, which requires that it
    // holds nothing but pointers. A slot filled or emptied by a change to the family shows up in
    // the total.
    const auto* slots = reinterpret_cast<void* const*>(&t);
    uint32_t filled = 0;
    for (size_t i = 0; i < sizeof(t) / sizeof(void*); ++i) filled += slots[i] != nullptr ? 1 : 0;
    EXPECT_EQ(filled, 24u);
    EXPECT_EQ(Node->DefaultLoopbackMode, 1u);
}

TEST_F(VeskDiagTest, SupportedTestsFitTheCallersRoom) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t ids[8] = {};
    // On entry count is the room in ids, on return the number of tests the family has. With room
    // for 3 the call writes three ids, leaves ids[3] alone and still reports 7, so the caller can
    // retry with enough room.
    uint32_t count = 3;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 3u);
    EXPECT_EQ(ids[2], 4u);
    EXPECT_EQ(ids[3], 0u);
    // Set again before the call, since the previous one replaced it with 7.
    count = 8;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(ids[6], 63u);
    EXPECT_TRUE(VrexIsTestSupported(Node, 5));
    EXPECT_FALSE(VrexIsTestSupported(Node, 6));
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open("", kVeskDiagOpen & ~KOP_INIT_FLASH));
    count = 8;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
    EXPECT_EQ(count, 6u);
}

// One register test run: the machine keys, the status expected and the offset expected as failing,
// which is 0xFFFFFFFF when no register fails.
struct VeskDiagCase {
    const char* keys;
    uint32_t status, failing;
};

// Runs the register test on an adapter opened with each case's keys.
class VeskRegisterTest : public VeskDiagTest {
protected:
    // Opens and closes an adapter of its own for each case, because the stuck bits are part of the
    // machine description.
    void Run(const VeskDiagCase& c) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.keys));
        // Starts at 0, so the 0xFFFFFFFF expected on a pass must have been written by the test
        // itself.
        uint32_t failing = 0;
        int32_t stop = 0;
        EXPECT_EQ(VrexTestAdapterRegisters(Node, &failing, &stop), c.status);
        EXPECT_EQ(failing, c.failing);
        TearDown();
    }
};

TEST_F(VeskRegisterTest, PassesAlsoWithABitStuckOutsideTheReadMask) {
    Run({"", KOP_SUCCESS, 0xFFFFFFFF});
    // 0x10000 is bit 16 of register 0x128. It lies outside the row's read mask, so the wrong value
    // read there is not compared.
    Run({"reg_stuck_0x128=low reg_stuck_bits_0x128=0x10000", KOP_SUCCESS, 0xFFFFFFFF});
}

TEST_F(VeskRegisterTest, NamesTheFirstFailingRow) {
    Run({"reg_stuck_0x120=high reg_stuck_bits_0x120=0x80", VREX_REGISTER_TEST_FAILED, 0x120});
    // Two registers are damaged, and the one whose row is tested first, 0x610, is reported.
    Run({"reg_stuck_0x610=low reg_stuck_bits_0x610=0x100 reg_stuck_0x640=low", VREX_REGISTER_TEST_FAILED, 0x610});
}

// Runs the interrupt test on an adapter opened with the keys.
class VeskInterruptTest : public VeskDiagTest {
protected:
    // Each run needs its own open, since the causes that fail to latch are fixed by the keys.
    void Run(const char* keys, uint32_t status) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Open(keys));
        EXPECT_EQ(VrexTestAdapterInterrupt(Node), status);
        TearDown();
    }
};

TEST_F(VeskInterruptTest, PassesWhenEveryTestedCauseLatches) {
    Run("", KOP_SUCCESS);
    Run("ics_lost_5=lost ics_lost_8=lost ics_lost_10=lost", KOP_SUCCESS);  // bits it never tests
}

TEST_F(VeskInterruptTest, FailsOnATestedCauseThatDoesNotLatch) {
    // One lost cause is enough to fail the test, whether it is bit 9 or the lowest bit, 0.
    Run("ics_lost_9=lost", VREX_INTERRUPT_TEST_FAILED);
    Run("ics_lost_0=lost", VREX_INTERRUPT_TEST_FAILED);
}

TEST_F(VeskDiagTest, MacLoopbackPassesAndFailsWhenFramesAreLostOrDamaged) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    // Null settings let the test choose its own link settings; the run further down passes some
    // in.
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsSent, 20u);
    EXPECT_EQ(Model().FramesReceived, 20u);
    EXPECT_EQ(Model().Peek(0) & 0x20, 0u);  // out of loopback again
    // 42 counters of 8 bytes. The byte total from the diagnostics call must be the same as counter
    // 25 of this array.
    uint64_t stats[42] = {};
    ASSERT_EQ(KopGetAdapterStatistics(Node->Handle, stats, sizeof(stats)), KOP_SUCCESS);
    uint64_t bytes = 0;
    EXPECT_EQ(Node->Functions.VrexFuncGetTotalBytesTransmitted(Node, &bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes, stats[25]);
    // 20 frames of at least 60 bytes each make 1,200 bytes or more.
    EXPECT_GE(bytes, 20u * 60);
    KOP_LINK_SETTINGS settings{};
    ASSERT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
    settings.Size = sizeof(settings);
    EXPECT_EQ(VrexTestMacLoopback(Node, &settings, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    // The caller's settings must not come back with a loopback mode left in them.
    EXPECT_EQ(settings.LoopbackMode, 0u);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Open("wire_drop=lost"));
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    TearDown();

    // A frame damaged on the way fails the data check.
    ASSERT_NO_FATAL_FAILURE(Open("wire_corrupt=byte:1@5 wire_corrupt_byte=60"));
    // Data checking is turned on for 100 percent of the packets, so the single damaged frame
    // cannot slip through a sample.
    Parameters->VerifyReceiveData = 1;
    Parameters->PacketVerifyPercentage = 100;
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), VREX_PACKET_FAILED_VALIDATION);
}

TEST_F(VeskDiagTest, EepromTestChecksTheChecksumWord) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(VrexTestEeprom(Node), KOP_SUCCESS);
    TearDown();
    // The damage belongs to the emulated device, so it takes a new open.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_damage=checksum"));
    EXPECT_EQ(VrexTestEeprom(Node), 0xC86B8006u);
}

TEST_F(VeskDiagTest, IeeeStatisticsTakeThreeFamilyCounters) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Three different values, so that a counter delivered in the wrong place would be noticed:
    // 0x2008 goes to entry 0, 0x2068 to entry 1 and 0x2080 to entry 2.
    Model().Poke(0x2008, 7);
    Model().Poke(0x2068, 3);
    Model().Poke(0x2080, 5);
    uint64_t ieee[6] = {};
    ASSERT_EQ(Node->Functions.VrexFuncGetIeeeStats(Node, ieee), KOP_SUCCESS);
    EXPECT_EQ(ieee[0], 7u);
    EXPECT_EQ(ieee[1], 3u);
    EXPECT_EQ(ieee[2], 5u);
}

}  // namespace vesk_d_test
