// The gigabit offload checks the generic offload tests call through the test table, and the DMA
// coalescing test, through the diagnostics library's open of the emulated gigabit adapter: the
// model gives the receive descriptors their checksum verdicts and counts coalesced frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d_ofl.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambofltest.h"
#include "emupci.h"
#include "kop.h"
#include "kopdevice.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagofl_test {

constexpr uint16_t kTula = 0x0A04;   // MAC id 7
constexpr uint16_t kPondo = 0x0A22;  // MAC id 67
constexpr uint16_t kYelk = 0x0A24;   // MAC id 70
constexpr uint16_t kFrusk = 0x0A26;  // MAC id 72

class TambDiagOflTest : public TambDiagNodeTest {
protected:
    // Opens the gigabit function at 0:3:0.0 for transmit and receive, keys added to its line.
    void OpenNode(uint16_t device, const std::string& keys = "") {
        Open(device, keys, true, KOP_INIT_TXRX);
    }
};

TEST_F(TambDiagOflTest, Table_SlotsByMacId) {
    struct Case {
        uint16_t Device;
        bool Sctp, Tuple, Dmac;
    } cases[] = {
        {kTula, false, false, false},
        {kPondo, true, true, false},
        {kYelk, true, false, true},
        {kFrusk, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        OpenNode(c.Device);
        const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
        EXPECT_EQ(t.VrexFuncReceiveAndCheckIpv4Checksum, &_VrexTambReceiveAndCheckIpv4Checksum);
        EXPECT_EQ(t.VrexFuncValidateSctpTxRxOffload, c.Sctp ? &_VrexTambValidateSctpTxRxOffload : nullptr);
        EXPECT_EQ(t.VrexFuncConfigureTupleFiltersForTest, c.Tuple ? &_VrexTambConfigureTupleFiltersForTest : nullptr);
        EXPECT_EQ(t.VrexFuncTestDmac, c.Dmac ? &_VrexYelkTestDmac : nullptr);
    }
}

// The generic receive checksum test sends good and corrupted IPv4 headers; the verdict comes from
// the descriptor the model wrote. The transmit test checks, where the frames come back, the
// checksums the adapter inserted.
TEST_F(TambDiagOflTest, Ipv4Checksum_VerdictFromTheDescriptor) {
    using Test = uint32_t (*)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, int32_t*);
    struct Case {
        Test Run;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {VrexTestRxChecksumOffload, "", KOP_SUCCESS},
        // The checksum is right, but the descriptor does not say it was computed.
        {VrexTestRxChecksumOffload, "rx_csum=skip", VREX_PACKET_FAILED_VALIDATION},
        // A good header flagged as bad.
        {VrexTestRxChecksumOffload, "rx_csum=flip", VREX_PACKET_FAILED_VALIDATION},
        // The second frame (a corrupted header) reported good.
        {VrexTestRxChecksumOffload, "rx_csum=flip@1", VREX_PACKET_FAILED_VALIDATION},
        {VrexTestTxChecksumOffload, "", KOP_SUCCESS},
        // The frames leave without the checksums the descriptors asked for.
        {VrexTestTxChecksumOffload, "tx_csum=skip", VREX_PACKET_FAILED_VALIDATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Run == VrexTestRxChecksumOffload ? "receive " : "transmit ") + c.Keys);
        OpenNode(kPondo, c.Keys);
        int32_t stop = 0;
        EXPECT_EQ(c.Run(Node, nullptr, &stop), c.Status);
    }
}

TEST_F(TambDiagOflTest, Ipv4Checksum_NothingReceived) {
    OpenNode(kPondo);
    VREX_TXRX_PARAMETERS parameters{};
    uint8_t verdict = 7;
    int32_t stop = 0;
    EXPECT_EQ(_VrexTambReceiveAndCheckIpv4Checksum(Node, &parameters, &stop, &verdict), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(verdict, 7);
}

TEST_F(TambDiagOflTest, Sctp_GenericTestsPassOnTheModel) {
    for (uint16_t device : {kPondo, kFrusk}) {
        SCOPED_TRACE(device);
        OpenNode(device);
        int32_t stop = 0;
        EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
        EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
    }
    OpenNode(kPondo, "rx_csum=flip");
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, nullptr, &stop), VREX_PACKET_FAILED_VALIDATION);
    // Frames that leave without the CRC the descriptor asked for.
    OpenNode(kPondo, "tx_csum=skip");
    EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, nullptr, &stop), VREX_PACKET_FAILED_VALIDATION);
}

// The verdict on one received SCTP frame, from its descriptor words (packet type in the first,
// status in the second) and the CRC at byte 42.
TEST_F(TambDiagOflTest, Sctp_ValidateDescriptorAndCrc) {
    constexpr uint64_t kSctp = 0x400, kChecked = 1u << 5, kError = 1u << 29;
    constexpr uint32_t kCrc = 0x12345678;
    uint8_t frame[64] = {};
    frame[42] = 0x12, frame[43] = 0x34, frame[44] = 0x56, frame[45] = 0x78;
    struct Case {
        const char* Name;
        uint32_t Mode;  // the offload mode: 0x200000 the transmit check
        uint64_t Low, High;
        uint32_t Expected;
        uint8_t Pass;
        uint32_t Status;
    } cases[] = {
        {"not SCTP", 0, 0x10, kChecked, 0, 0, VREX_PACKET_FAILED_VALIDATION},
        {"tx crc right", 0x200000, kSctp, 0, kCrc, 0, KOP_SUCCESS},
        {"tx crc wrong", 0x200000, kSctp, 0, kCrc + 1, 0, VREX_PACKET_FAILED_VALIDATION},
        {"tx error bit", 0x200000, kSctp, kError, kCrc, 0, VREX_PACKET_FAILED_VALIDATION},
        {"rx not computed", 0, kSctp, 0, 0, 0, VREX_PACKET_FAILED_VALIDATION},
        {"rx good, no error", 0, kSctp, kChecked, 0, 0, KOP_SUCCESS},
        {"rx good, error", 0, kSctp, kChecked | kError, 0, 0, VREX_PACKET_FAILED_VALIDATION},
        {"rx corrupted, error", 0, kSctp, kChecked | kError, 0, 1, KOP_SUCCESS},
        {"rx corrupted, no error", 0, kSctp, kChecked, 0, 1, VREX_PACKET_FAILED_VALIDATION},
    };
    OpenNode(kPondo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(KopSetOffloadMode(Node->Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(_VrexTambValidateSctpTxRxOffload(Node, c.Low, c.High, c.Expected, frame, c.Pass), c.Status);
    }
    KopSetOffloadMode(Node->Handle, 0);
    // Below MAC id 66 nothing is an SCTP frame.
    OpenNode(kTula);
    EXPECT_EQ(_VrexTambValidateSctpTxRxOffload(Node, kSctp, kChecked, 0, frame, 0), VREX_PACKET_FAILED_VALIDATION);
}

TEST_F(TambDiagOflTest, Tuple_EveryFilterFilledAndApplied) {
    OpenNode(kPondo);
    const uint32_t filters = KopGetFilterCount(Node->Handle, KOP_FILTER_COUNT_TUPLE);
    ASSERT_GE(filters, 8u);
    const uint32_t queues = KopGetRxQueueCount(Node->Handle);
    const uint32_t q = queues == 0 ? 1 : queues;
    std::unique_ptr<KOP_TUPLE_FILTER_ENTRY[]> entries(new KOP_TUPLE_FILTER_ENTRY[filters]);
    KOP_TUPLE_FILTER_CONFIGURATION record{};
    record.Entries = entries.get();
    ASSERT_EQ(_VrexTambConfigureTupleFiltersForTest(Node, &record), KOP_SUCCESS);
    EXPECT_EQ(record.EnabledKinds, 7);
    // (kind, mask) by filter number mod 7.
    const uint8_t kinds[7] = {0, 1, 2, 3 % 3, 4 % 3, 1, 6 % 3};
    const uint8_t masks[7] = {16, 8, 8, 16, 16, 16, 0};
    for (uint32_t i = 0; i < filters; ++i) {
        SCOPED_TRACE(i);
        const KOP_TUPLE_FILTER_ENTRY& e = entries[i];
        EXPECT_EQ(e.SourceAddress, i + 1);
        EXPECT_EQ(e.DestinationAddress, i + 257);
        EXPECT_EQ(e.DestinationPort, i + 1);
        EXPECT_EQ(e.Queue, i % q);
        EXPECT_EQ(e.Priority, i % 7 + 1);
        EXPECT_EQ(e.Enable, 1);
        EXPECT_EQ(e.Mask, masks[i % 7]);
        EXPECT_EQ(e.Kind, i % 7 == 3 || i % 7 == 4 || i % 7 == 6 ? i % 3 : kinds[i % 7]);
    }
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(record.QueueByKind[k], entries[k].Queue);
    // The handle holds the table the offload switch programs.
    std::unique_ptr<KOP_TUPLE_FILTER_ENTRY[]> copies(new KOP_TUPLE_FILTER_ENTRY[filters]);
    KOP_TUPLE_FILTER_CONFIGURATION held{};
    held.Entries = copies.get();
    ASSERT_EQ(KopGetTupleFilterConfiguration(Node->Handle, &held), KOP_SUCCESS);
    EXPECT_EQ(held.Entries[filters - 1].DestinationAddress, filters + 256);
}

// The generic 5-tuple test sends each filter's own flow, which the model's filters steer to the
// filter's queue, and a flow no filter takes, which stays on queue 0.
TEST_F(TambDiagOflTest, Tuple_GenericTestFollowsTheSteering) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        // The first filter's frame lands on queue 1 instead of 0.
        {"tuple_queue=wrong", VREX_EXPECTED_PACKET_NOT_RECEIVED},
        // Only the sixth filter's frame goes astray.
        {"tuple_queue=wrong:1@5", VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(kPondo, c.Keys);
        int32_t stop = 0;
        EXPECT_EQ(VrexTestTupleOffload(Node, nullptr, &stop), c.Status);
        if (c.Status != KOP_SUCCESS) continue;
        // Every filter's frame was steered, to the queue its number names.
        const uint32_t filters = KopGetFilterCount(Node->Handle, KOP_FILTER_COUNT_TUPLE);
        const uint32_t queues = KopGetRxQueueCount(Node->Handle);
        ASSERT_GE(queues, 2u);
        const std::map<uint32_t, uint64_t>& steered = Model().OflTest->TupleSteered;
        uint64_t total = 0;
        for (const auto& [queue, frames] : steered) {
            EXPECT_LT(queue, queues);
            total += frames;
        }
        EXPECT_EQ(total, filters);
        EXPECT_EQ(steered.size(), std::min(filters, queues));
    }
}

// An IPv4 frame of that L4 protocol to that destination port.
std::vector<uint8_t> TupleFrame(uint8_t protocol, uint16_t port) {
    std::vector<uint8_t> frame(64, 0);
    frame[12] = 0x08;
    frame[14] = 0x45;
    frame[17] = 46;  // total length
    frame[22] = 64;
    frame[23] = protocol;
    frame[34] = 0x04, frame[35] = 0xD2;  // source port 1234
    frame[36] = static_cast<uint8_t>(port >> 8), frame[37] = static_cast<uint8_t>(port);
    return frame;
}

// Which armed filter takes a frame, as the family's tuple-filter code programs the filters (flags
// bit 4: any protocol; bit 3: any port).
TEST_F(TambDiagOflTest, Tuple_ModelMatchesProtocolPortAndPriority) {
    constexpr uint8_t kTcp = 6, kUdp = 17;
    struct Filter {
        uint8_t Kind;
        uint16_t Port;
        uint8_t Queue, Priority, Enable;
    };
    struct Case {
        const char* Name;
        Filter First, Second;  // a second filter with port 0 is left out
        uint8_t Protocol;
        uint16_t Port;
        int Queue;  // -1: no filter steers
    } cases[] = {
        {"match", {KOP_FILTER_KIND_TCP, 80, 3, 1, 1}, {}, kTcp, 80, 3},
        {"other protocol", {KOP_FILTER_KIND_TCP, 80, 3, 1, 1}, {}, kUdp, 80, -1},
        {"other port", {KOP_FILTER_KIND_TCP, 80, 3, 1, 1}, {}, kTcp, 81, -1},
        {"port bytes swapped", {KOP_FILTER_KIND_TCP, 0x1234, 3, 1, 1}, {}, kTcp, 0x3412, -1},
        {"udp", {KOP_FILTER_KIND_UDP, 53, 2, 1, 1}, {}, kUdp, 53, 2},
        {"any protocol", {KOP_FILTER_KIND_TCP, 80, 3, 1, 0x11}, {}, kUdp, 80, 3},
        {"any port", {KOP_FILTER_KIND_TCP, 80, 3, 1, 0x09}, {}, kTcp, 81, 3},
        {"higher priority wins", {KOP_FILTER_KIND_TCP, 80, 1, 2, 1}, {KOP_FILTER_KIND_TCP, 80, 2, 5, 1}, kTcp, 80, 2},
        {"equal priority: first", {KOP_FILTER_KIND_TCP, 80, 1, 4, 1}, {KOP_FILTER_KIND_TCP, 80, 2, 4, 1}, kTcp, 80, 1},
        {"queue above 3", {KOP_FILTER_KIND_TCP, 80, 5, 1, 1}, {}, kTcp, 80, 5},
    };
    OpenNode(kPondo);
    const uint32_t filters = KopGetFilterCount(Node->Handle, KOP_FILTER_COUNT_TUPLE);
    ASSERT_GE(filters, 2u);
    std::vector<KOP_TUPLE_FILTER_ENTRY> entries(filters);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::fill(entries.begin(), entries.end(), KOP_TUPLE_FILTER_ENTRY{});
        int n = 0;
        for (const Filter& f : {c.First, c.Second}) {
            if (f.Port == 0) continue;
            KOP_TUPLE_FILTER_ENTRY& e = entries[n++];
            e.DestinationPort = f.Port;
            e.Kind = f.Kind;
            e.Queue = f.Queue;
            e.Priority = f.Priority;
            e.Enable = f.Enable;
        }
        KOP_TUPLE_FILTER_CONFIGURATION record{};
        record.Entries = entries.data();
        record.ClearFirst = 1;
        ASSERT_EQ(KopSetOffloadMode(Node->Handle, 0), KOP_SUCCESS);
        ASSERT_EQ(KopSetTupleFilterConfiguration(Node->Handle, &record, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetOffloadMode(Node->Handle, 0x4000000), KOP_SUCCESS);
        uint32_t block = 0;
        const bool steered = emu::TambOflTestTupleRxBlock(Model(), TupleFrame(c.Protocol, c.Port), block);
        EXPECT_EQ(steered, c.Queue >= 0);
        if (c.Queue >= 0) {
            const auto q = static_cast<uint32_t>(c.Queue);
            EXPECT_EQ(block, q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q);
        }
    }
    // The offload switched off clears the filters: nothing is steered any more.
    ASSERT_EQ(KopSetOffloadMode(Node->Handle, 0), KOP_SUCCESS);
    uint32_t block = 0;
    EXPECT_FALSE(emu::TambOflTestTupleRxBlock(Model(), TupleFrame(kTcp, 80), block));
}

TEST_F(TambDiagOflTest, Dmac_TransmitsCoalescedAndPutsTheControlBack) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        bool Counted;
    } cases[] = {
        {"", KOP_SUCCESS, true},
        {"dmac_hang=hang", VREX_TRANSMIT_FAILURE, false},
    };
    for (uint16_t device : {kYelk, kFrusk}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(device) + " " + c.Keys);
            OpenNode(device, c.Keys);
            // A control value with a watchdog time: the frames are paced by it.
            constexpr uint32_t kControl = 0x00000005;
            ASSERT_EQ(KopResetAdapter(Node->Handle), KOP_SUCCESS);
            KopWriteMacRegister32(Node->Handle, 0x2508, kControl);
            EXPECT_EQ(_VrexYelkTestDmac(Node), c.Status);
            EXPECT_EQ(Model().Peek(0x2508), kControl);
            if (c.Counted) {
                EXPECT_GE(Model().OflTest->CoalescedFrames, 100u);
            }
        }
    }
    OpenNode(kYelk);
    EXPECT_EQ(VrexTestDmac(Node), KOP_SUCCESS);
}

}  // namespace tambdiagofl_test
