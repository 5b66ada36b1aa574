// The 10G model's receive steering through an opened function's registers: 5-tuple filters by their
// fields, masks and priorities steering looped-back frames, their precedence over Steerplan and RSS,
// and the Steerplan engine's command register (busy reads, the query's answer, the table clear),
// control and clear-on-read statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "support/dravomodule.h"
#include "support/dravosteer.h"

namespace emudravosteer_test {

constexpr uint32_t kSource = 0x0E000, kDestination = 0x0E200, kPorts = 0x0E400, kControl = 0x0E600, kQueue = 0x0E800;
constexpr uint32_t kEnable = 1u << 31, kPoolIgnored = 1u << 30;
constexpr uint32_t kStplControl = 0x0EE00, kStplCommand = 0x0EE2C, kStplHash = 0x0EE28;
constexpr uint32_t kStplAdded = 0x0EE50, kStplMatched = 0x0EE58, kStplMissed = 0x0EE5C;
constexpr uint32_t kAddress1 = 0xC0A80001, kAddress2 = 0xC0A80002;

uint32_t Swap32(uint32_t value) { return __builtin_bswap32(value); }
uint32_t Swap16(uint32_t value) { return __builtin_bswap16(static_cast<uint16_t>(value)); }

class EmuDravoSteerTest : public DravoSteerTest {
protected:
    void Write(uint32_t reg, uint32_t value) { KopWriteMacRegister32(Handle, reg, value); }
    // Filter i for source:port -> destination:port of a protocol (0 TCP, 1 UDP, 2 SCTP, 3 any).
    void Tuple(uint32_t i, uint32_t protocol, uint16_t source_port, uint16_t destination_port, uint32_t queue,
               uint32_t priority = 0, uint32_t ignore = 0) {
        Write(kSource + 4 * i, Swap32(kAddress1));
        Write(kDestination + 4 * i, Swap32(kAddress2));
        Write(kPorts + 4 * i, Swap16(destination_port) << 16 | Swap16(source_port));
        Write(kControl + 4 * i, protocol | priority << 2 | ignore << 25 | kPoolIgnored | kEnable);
        Write(kQueue + 4 * i, queue << 21);
    }
    int LoopFlow(uint8_t protocol, uint16_t source_port, uint16_t destination_port, uint32_t source = kAddress1) {
        return Loop(DravoFlowFrame(DravoIpv4Flow(source, kAddress2, protocol, source_port, destination_port)));
    }
};

TEST_F(EmuDravoSteerTest, TupleFilters_SteerByFieldsMasksAndPriority) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 8));
    Tuple(0, 0, 20, 21, 1);
    Tuple(1, 1, 20, 21, 2);
    Tuple(5, 2, 7, 9, 3, 0, 0x4);       // SCTP, the source port not compared
    Tuple(6, 3, 100, 200, 4, 1);        // any protocol
    Tuple(7, 0, 100, 200, 5, 3);        // TCP, higher priority
    const struct {
        const char* Name;
        uint8_t Protocol;
        uint16_t SourcePort, DestinationPort;
        uint32_t Source;
        int Queue;
    } cases[] = {
        {"TCP", kDravoTcp, 20, 21, kAddress1, 1},
        {"UDP", kDravoUdp, 20, 21, kAddress1, 2},
        {"ports swapped", kDravoTcp, 21, 20, kAddress1, 0},
        {"other source", kDravoTcp, 20, 21, kAddress2, 0},
        {"SCTP any source port", kDravoSctp, 1234, 9, kAddress1, 3},
        {"priority wins", kDravoTcp, 100, 200, kAddress1, 5},
        {"any protocol", kDravoUdp, 100, 200, kAddress1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(LoopFlow(c.Protocol, c.SourcePort, c.DestinationPort, c.Source), c.Queue);
    }
    // A disabled filter steers nothing.
    Write(kControl, 0);
    EXPECT_EQ(LoopFlow(kDravoTcp, 20, 21), 0);
    EXPECT_EQ(Model().Data->Steer.TupleSteered, 5u);
}

TEST_F(EmuDravoSteerTest, TupleFilters_GoBeforeSteerplanAndRss) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 4));
    KOP_MULTIPLE_RX_QUEUE_CONFIGURATION config{};
    config.Enable = 1;
    config.RssQueueCount = 4;
    ASSERT_EQ(KopSetMultipleRxQueueConfiguration(Handle, &config), KOP_SUCCESS);
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    // A perfect Steerplan filter for TCP on queue 2, every field but the L4 type ignored.
    Write(kStplControl, 0x4A067F33);
    Write(0x0EE70, 0x37);
    for (const uint32_t mask : {0x0EE3Cu, 0x0EE40u, 0x0EE44u}) Write(mask, 0xFFFFFFFF);
    Write(kStplHash, 1u << 16);
    Write(kStplCommand, 0x8809 | 2u << 5 | 2u << 16);
    EXPECT_EQ(LoopFlow(kDravoTcp, 20, 21), 2);
    Tuple(0, 0, 20, 21, 3);
    EXPECT_EQ(LoopFlow(kDravoTcp, 20, 21), 3);
    // UDP meets neither filter: RSS spreads it (its hash and type reported).
    uint32_t status = 0;
    EXPECT_NE(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoUdp, 1, 1)), &status), kNone);
    EXPECT_EQ(status >> 23 & 0xF, 2u);
}

TEST_F(EmuDravoSteerTest, SteerplanCommand_BusyForAReadThenAnswered) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 1));
    Write(kStplControl, 0x4A067F33);
    EXPECT_EQ(Read(kStplControl), 0x4A067F3Bu);
    Write(kStplHash, 7u << 16 | 0x123);
    Write(kStplCommand, 0x8809);
    EXPECT_EQ(Read(kStplCommand) & 3, 1u);
    EXPECT_EQ(Read(kStplCommand) & 3, 0u);
    // The query answers bit 2 for the software index held, not for another.
    Write(kStplCommand, 3);
    Read(kStplCommand);
    EXPECT_EQ(Read(kStplCommand), 4u);
    Write(kStplHash, 8u << 16 | 0x123);
    Write(kStplCommand, 3);
    Read(kStplCommand);
    EXPECT_EQ(Read(kStplCommand), 0u);
    // Statistics clear on read.
    EXPECT_EQ(Read(kStplAdded), 1u);
    EXPECT_EQ(Read(kStplAdded), 0u);
    // The table clear empties it.
    Write(kStplCommand, 0x100);
    EXPECT_TRUE(Model().Data->Steer.Steerplan.empty());
}

TEST_F(EmuDravoSteerTest, Steerplan_CountsMatchedAndMissedFrames) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 4));
    Write(kStplControl, 0x4A067F33);
    Write(0x0EE70, 0x37);
    for (const uint32_t mask : {0x0EE3Cu, 0x0EE40u, 0x0EE48u}) Write(mask, 0xFFFFFFFF);
    Write(kStplHash, 1u << 16);
    Write(kStplCommand, 0x8809 | 1u << 5 | 3u << 16);  // any UDP flow to queue 3
    EXPECT_EQ(LoopFlow(kDravoUdp, 5, 6), 3);
    EXPECT_EQ(LoopFlow(kDravoTcp, 5, 6), 0);
    EXPECT_EQ(Read(kStplMatched), 1u);
    EXPECT_EQ(Read(kStplMissed), 1u);
    // Switched off (no table size), it steers nothing.
    Write(kStplControl, 0);
    EXPECT_EQ(LoopFlow(kDravoUdp, 5, 6), 0);
}

}  // namespace emudravosteer_test
