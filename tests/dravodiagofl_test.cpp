// The 10G family's queue, filter and offload tests, run through the diagnostics library's open of an
// emulated 10G adapter with its port looped: each passes on a good adapter and fails with its status
// when the model loses frames, steers them to the wrong queue or marks them wrongly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_d_ofl.h"
#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravombx.h"
#include "devices/dravo/dravotimesync.h"
#include "devices/emuchecksum.h"
#include "emuwire.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "kopdevice.h"
#include "support/dravomodule.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace dravodiagofl_test {

namespace {

constexpr uint16_t kOlvan = 0x3010, kNerit = 0x3027, kTovik = 0x3042, kSarvo = 0x3062, kTovikVf = 0x3048;
constexpr uint32_t kFailedValidation = 0x486B701A;
constexpr uint32_t kNotReceived = 0xC86B7014;

struct DravoOflLine : DravoModuleTest {
    using DravoModuleTest::FunctionLine;
    using DravoModuleTest::ModuleOpen;
};

class DravoOflTest : public VrexFamilyNodeTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        DravoOflLine::ModuleOpen open;
        open.Device = device;
        OpenNode(DravoOflLine::FunctionLine(open), "wire=loopback " + keys, KOP_INIT_TXRX | KOP_INIT_EEPROM);
        Link = MacLoopback();
    }
    emu::EmuDravoModel& Model() { return ModelAt<emu::EmuDravoModel>(); }
    emu::EmuDravoDataState& Data() { return *Model().Data; }
    uint32_t Register(uint32_t offset) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Node->Handle, offset, &value), KOP_SUCCESS);
        return value;
    }

    KOP_LINK_SETTINGS Link{};
    int32_t Stop = 0;
};

// ---- queue steering ----

TEST_F(DravoOflTest, NeritDceArbiters_EveryClassOnItsQueue) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint64_t Steered;  // frames the traffic classes steered: the first miss ends the test
    } cases[] = {
        {"", KOP_SUCCESS, 500 * 8},
        {"dcb_queue=wrong:1@100", kFailedValidation, 101},  // one frame on the neighbouring queue
        {"rx_ring=full:1@50", kFailedValidation, 51},       // one frame lost
        // A class's transmit arbiter that loses its frames fails the first round at that class:
        // each class sends on a queue of its own (0, 32, 32 + 16j to class 3, 64 + 8j on).
        {"dcb_tx_0=lost", kFailedValidation, 0},
        {"dcb_tx_1=lost", kFailedValidation, 1},
        {"dcb_tx_2=lost", kFailedValidation, 2},
        {"dcb_tx_3=lost", kFailedValidation, 3},
        {"dcb_tx_4=lost", kFailedValidation, 4},
        {"dcb_tx_7=lost", kFailedValidation, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        EXPECT_EQ(Node->Functions.VrexFuncTestDceArbiters(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_EQ(Data().OflTest.ClassSteered, c.Steered);
        // The arbiters are off again: the priority maps are cleared.
        EXPECT_EQ(Register(0x0C800), 0u);
    }
}

TEST_F(DravoOflTest, OlvanMultipleRxQueues_PoolsTimesClasses) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"dcb_queue=wrong:1@2000", kFailedValidation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kOlvan, c.Keys);
        EXPECT_EQ(Node->Functions.VrexFuncTestMultipleRxQueues(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_EQ(Data().OflTest.ClassSteered, c.Status == KOP_SUCCESS ? 8u * 8 * 100 : 2001u);
    }
}

// Frames to each pool's address with two RSS hashes: every pool of 64 (two queues each) is met.
TEST_F(DravoOflTest, NeritMultipleRxQueues_PoolsByAddressWithRss) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kNerit, "", KOP_SUCCESS},
        {kTovik, "", KOP_SUCCESS},
        {kSarvo, "", KOP_SUCCESS},
        {kTovik, "rx_ring=full:1@40", kFailedValidation},
        {kTovik, "pool_queue=wrong:1@40", kFailedValidation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        EXPECT_EQ(Node->Functions.VrexFuncTestMultipleRxQueues(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_EQ(Register(0x051B0), 0u);  // pool classification off again
    }
}

// ---- NFS classification ----

TEST_F(DravoOflTest, Nfs_BitFollowsTheFrameKind) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint64_t Sent;  // frames on the wire: the first wrong bit ends the test
    } cases[] = {
        {"", KOP_SUCCESS, 40000},
        {"nfs_bit=wrong:1", kFailedValidation, 1},           // the first NFS frame unmarked
        {"nfs_bit=wrong:1@20000", kFailedValidation, 20001},  // the first other frame marked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        Parameters->DontResetAdapter = 1;
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x05008, 0x12345), KOP_SUCCESS);
        EXPECT_EQ(Node->Functions.VrexFuncTestNfsPacketIdentification(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_EQ(Data().FramesSent, c.Sent);
        EXPECT_EQ(Data().OflTest.NfsMarked, c.Status == KOP_SUCCESS ? 20000u : c.Sent < 20000 ? 1u : 20000u);
        EXPECT_EQ(Register(0x05008), 0x12345u);  // the classification field as it was
    }
}

// ---- checksum checks through the library's offload tests ----

TEST_F(DravoOflTest, Ipv4Checksum_RxTestPassesAndMissingFramesAreReported) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"rx_ring=full:1@3", kNotReceived},
        {"csum_bit=wrong:1@3", kFailedValidation},      // a good header reported bad
        {"csum_bit=wrong:1@25", kFailedValidation},     // a bad header reported good
        {"csum_bit=unchecked:1@3", kFailedValidation},  // no IPCS
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        Parameters->PacketFormat = 0xFFFFFFFFFF080001ull;  // IPv4 frames
        Parameters->PacketsToSend = 20;
        EXPECT_EQ(_VrexGenericTestRxChecksumOffload(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_GT(Data().OflTest.Ipv4Checked, 0u);
    }
}

TEST_F(DravoOflTest, Ipv4Checksum_DescriptorWithoutTheComputedBitFailsValidation) {
    uint8_t descriptor[16] = {};
    uint8_t good = 7;
    EXPECT_FALSE(dravoofl::Ipv4Checked(descriptor, &good));
    descriptor[12] = 0x40;
    ASSERT_TRUE(dravoofl::Ipv4Checked(descriptor, &good));
    EXPECT_EQ(good, 1);
    descriptor[13] = 0x80;
    ASSERT_TRUE(dravoofl::Ipv4Checked(descriptor, &good));
    EXPECT_EQ(good, 0);
}

// Pass 0 sends good frames (error bit clear), pass 1 frames with a corrupted CRC (error bit set).
TEST_F(DravoOflTest, Sctp_RxCrcTestPassesOnBothPasses) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint64_t Checked;  // frames the device checked: the first wrong one ends the test
    } cases[] = {
        {"", KOP_SUCCESS, 200},
        {"rx_ring=full:1@150", kFailedValidation, 150},      // a frame of the second pass lost
        {"csum_bit=wrong:1@5", kFailedValidation, 6},        // an intact frame marked wrong
        {"csum_bit=wrong:1@150", kFailedValidation, 151},    // a corrupted frame not marked
        {"csum_bit=unchecked:1@5", kFailedValidation, 6},    // the CRC not checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        Parameters->PacketFormat = 0xFFFFFFFFFF0C0001ull;  // SCTP over IPv4
        Parameters->PacketSize = 256;
        EXPECT_EQ(_VrexGenericTestSctpRxCrcOffload(Node, Parameters, &Link, &Stop), c.Status);
        EXPECT_EQ(Data().OflTest.SctpChecked, c.Checked);
    }
}

// The model's SCTP marks on the advanced write-back: the packet type, the checked bit and the error bit
// for a wrong CRC or a header the frame cuts short (AddressSanitizer watches the short frame).
TEST_F(DravoOflTest, Sctp_ModelMarksCheckedFramesAndWrongCrcs) {
    Open(kTovik);
    KOP_ADAPTER_HANDLE handle = Node->Handle;
    ASSERT_EQ(KopSetRxDescriptorType(handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(handle), KOP_SUCCESS);
    ASSERT_EQ(KopSetReceiveUnit(handle, 1), KOP_SUCCESS);
    // Ethernet, IPv4 (protocol 132) and an SCTP common header with 16 bytes of data.
    std::vector<uint8_t> good(14 + 20 + 12 + 16, 0);
    std::memcpy(good.data(), Node->MacAddress, 6);
    good[12] = 0x08;
    good[14] = 0x45;
    good[17] = 20 + 12 + 16;
    good[22] = 64;
    good[23] = 132;
    good[34] = 0x12;  // ports
    good[37] = 0x34;
    for (size_t i = 46; i < good.size(); ++i) good[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> filled = good;
    emu::EmuInsertChecksums(filled, 14, 34, true, emu::EmuL4Checksum::Sctp);
    std::vector<uint8_t> wrong = filled;
    wrong[50] ^= 1;
    const std::vector<uint8_t> cut(filled.begin(), filled.begin() + 14 + 20 + 6);  // the header ends early
    const struct {
        const std::vector<uint8_t>* Frame;
        uint32_t Errors;
    } cases[] = {
        {&filled, dravoofl::kL4Computed},
        {&wrong, dravoofl::kL4Computed | dravoofl::kL4Error},
        {&cut, dravoofl::kL4Computed | dravoofl::kL4Error},
    };
    for (const auto& c : cases) {
        emu::DravoDataReceive(Model(), emu::EmuWireFrame{*c.Frame, false});
        std::vector<uint8_t> buffer(VREX_FRAME_BUFFER_SIZE);
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t status = 0;
        uint8_t descriptor[16] = {};
        ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(handle, 0, buffer.data(), &size, &status, descriptor),
                  KOP_SUCCESS);
        uint32_t words[4];
        std::memcpy(words, descriptor, sizeof(words));
        EXPECT_EQ(words[0] & dravoofl::kSctpPacket, dravoofl::kSctpPacket) << size;
        EXPECT_EQ(words[2] & (dravoofl::kL4Computed | dravoofl::kL4Error), c.Errors) << size;
    }
    KopStopAdapter(handle);
}

TEST_F(DravoOflTest, Sctp_VerdictsOfTheDescriptorAndFrame) {
    using dravoofl::SctpVerdict;
    uint8_t frame[64] = {};
    frame[42] = 0x12;
    frame[43] = 0x34;
    frame[44] = 0x56;
    frame[45] = 0x78;
    const uint32_t sctp = dravoofl::kSctpPacket, checked = dravoofl::kL4Computed, error = dravoofl::kL4Error;
    const struct {
        uint32_t Status, Errors;
        bool TxCrc;
        uint32_t Start, Bytes, Expected;
        uint8_t Pass;
        SctpVerdict Verdict;
    } cases[] = {
        {0, checked, false, 34, 64, 0, 0, SctpVerdict::NotRecognised},
        {sctp, 0, false, 34, 64, 0, 0, SctpVerdict::NotRecognised},
        {sctp, checked, false, 34, 64, 0, 0, SctpVerdict::Pass},
        {sctp, checked | error, false, 34, 64, 0, 0, SctpVerdict::ErrorBitWrong},
        {sctp, checked | error, false, 34, 64, 0, 1, SctpVerdict::Pass},
        {sctp, checked, false, 34, 64, 0, 1, SctpVerdict::ErrorBitWrong},
        {sctp, checked, true, 34, 64, 0x12345678, 0, SctpVerdict::Pass},
        {sctp, checked, true, 34, 64, 0x12345679, 0, SctpVerdict::OffloadFailed},
        {sctp, checked | error, true, 34, 64, 0x12345678, 0, SctpVerdict::OffloadFailed},
        {sctp, checked, true, 60, 64, 0, 0, SctpVerdict::OutOfBuffer},          // past the buffer's end
        {sctp, checked, true, 0xFFFFFFF8, 64, 0, 0, SctpVerdict::OutOfBuffer},  // start + 8 wraps
    };
    for (const auto& c : cases) {
        uint32_t found = 0;
        EXPECT_EQ(dravoofl::CheckSctp(c.Status, c.Errors, c.TxCrc, c.Start, frame, c.Bytes, c.Expected, c.Pass, &found),
                  c.Verdict)
            << std::hex << c.Status << " " << c.Errors << " " << c.Start;
    }
}

TEST_F(DravoOflTest, Sctp_VirtualFunctionIsRefusedBeforeItsBits) {
    Open(kTovikVf);
    ASSERT_EQ(KopGetMacType(Node->Handle), 0x30064u);
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0);
    EXPECT_EQ(Node->Functions.VrexFuncValidateSctpTxRxOffload(Node, dravoofl::kSctpPacket, dravoofl::kL4Computed, 0,
                                                              frame.data(), 0),
              kFailedValidation);
}

// The SCTP frames go out tagged as SCTP, so the device fills in their CRC, which the validator
// compares with the one the library computed.
TEST_F(DravoOflTest, SctpTxCrc_DeviceInsertsTheCrc) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kNerit, "", KOP_SUCCESS},
        {kTovik, "", KOP_SUCCESS},
        {kTovik, "rx_ring=full:1@50", kFailedValidation},
        {kTovik, "csum_bit=wrong:1@5", kFailedValidation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, &Link, &Stop), c.Status);
        EXPECT_GT(Data().OflTest.SctpChecked, 0u);
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
    }
}

// ---- time sync ----

// Every PTP frame is stamped on its way out and in; without the time-sync offload no stamp is taken
// and the test fails.
TEST_F(DravoOflTest, TimeSync_EveryFrameStampedBothWays) {
    const struct {
        uint16_t Device;
        bool Offload;
        const char* Keys;
        uint32_t Status;
        uint32_t TxStamps, RxStamps;
    } cases[] = {
        {kTovik, true, "", KOP_SUCCESS, 256, 256},
        {kSarvo, true, "", KOP_SUCCESS, 256, 256},
        {kTovik, false, "", 0xC86B8017, 0, 0},
        // The eleventh frame the clock would stamp goes unstamped.
        {kTovik, true, "ts_stamp=missing:1@10", 0xC86B8017, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + (c.Offload ? " offload " : " none ") + c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        uint32_t status = 0;
        if (c.Offload) {
            status = VrexTestTimeSyncSupportinHw(Node, &Link, &Stop);
        } else {
            Parameters->EnableOffloads = 0;
            status = Node->Functions.VrexFuncTestTimeSyncSupportinHw(Node, Parameters, &Link, &Stop);
        }
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(Model().Timesync->TxStamps, c.TxStamps);
        EXPECT_EQ(Model().Timesync->RxStamps, c.RxStamps);
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
    }
}

// ---- FCoE CRC insertion ----

TEST_F(DravoOflTest, FcoeTxCrc_BothVariantsCarryTheFcCrc) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint64_t Inserted;
    } cases[] = {
        {"", KOP_SUCCESS, 2000},
        {"fc_crc=wrong:1@1500", kFailedValidation, 1501},  // a frame of the second variant
        {"rx_ring=full:1@10", kFailedValidation, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        EXPECT_EQ(Node->Functions.VrexFuncTestFcoeTxCrcOffload(Node), c.Status);
        EXPECT_EQ(Data().OflTest.FcCrcInserted, c.Inserted);
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
    }
}

TEST_F(DravoOflTest, FcoeTxCrc_CrcBytesOutsideTheFrameDoNotMatch) {
    const uint8_t frame[8] = {0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_TRUE(dravoofl::FcCrcMatches(frame, 8, 8, 4, 0xDEADBEEF));
    EXPECT_FALSE(dravoofl::FcCrcMatches(frame, 8, 8, 4, 0xDEADBEEE));
    EXPECT_FALSE(dravoofl::FcCrcMatches(frame, 7, 8, 4, 0xDEADBEEF));           // the frame ended before
    EXPECT_FALSE(dravoofl::FcCrcMatches(frame, 0xFFFFFFFF, 8, 5, 0xADBEEF00));  // past the buffer
    EXPECT_FALSE(dravoofl::FcCrcMatches(frame, 8, 8, 0xFFFFFFFE, 0));
}

// ---- filter set-ups ----

TEST_F(DravoOflTest, TupleFilters_EntriesReachTheModel) {
    Open(kTovik);
    const uint32_t filters = KopGetFilterCount(Node->Handle, KOP_FILTER_COUNT_TUPLE);
    const uint32_t queues = KopGetRxQueueCount(Node->Handle);
    ASSERT_GT(filters, 8u);
    ASSERT_NE(queues, 0u);
    std::vector<KOP_TUPLE_FILTER_ENTRY> entries(filters);
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries.data();
    ASSERT_EQ(_VrexDravoConfigureTupleFiltersForTest(Node, &configuration), KOP_SUCCESS);
    EXPECT_EQ(configuration.Mode, 7u);
    const struct {
        uint32_t Index;
        uint8_t Kind, Mask, Priority;
    } cases[] = {
        {0, 0, 16, 1}, {1, 2, 15, 2}, {2, 2, 13, 3}, {3, 0, 14, 4}, {5, 2, 4, 6}, {6, 0, 0, 7}, {8, 1, 15, 2},
    };
    for (const auto& c : cases) {
        const KOP_TUPLE_FILTER_ENTRY& e = entries[c.Index];
        SCOPED_TRACE(c.Index);
        EXPECT_EQ(e.SourceAddress, c.Index + 1);
        EXPECT_EQ(e.DestinationAddress, c.Index + 257);
        EXPECT_EQ(e.SourcePort, c.Index + 257);
        EXPECT_EQ(e.DestinationPort, c.Index + 1);
        EXPECT_EQ(e.Kind, c.Kind);
        EXPECT_EQ(e.Queue, c.Index % queues);
        EXPECT_EQ(e.Mask, c.Mask);
        EXPECT_EQ(e.Priority, c.Priority);
    }
    // The first entry of selectors 2 and 1 with index mod 7 = 1: 1 and 8.
    EXPECT_EQ(configuration.QueueByKind[2], 1 % queues);
    EXPECT_EQ(configuration.QueueByKind[1], 8 % queues);
    // Filter 1 in the model once the 5-tuple offload is on: selector 2, priority 2, the addresses and
    // ports not compared, enabled.
    ASSERT_EQ(KopSetOffloadMode(Node->Handle, 0x40000), KOP_SUCCESS);
    EXPECT_EQ(Register(0x0E604), 2u | 2u << 2 | 15u << 25 | 1u << 30 | 1u << 31);
    EXPECT_EQ(Register(0x0E804) >> 21 & 0x7F, 1 % queues);
}

TEST_F(DravoOflTest, TunnelFilters_FirstEntryAddsTheRestRemove) {
    Open(kSarvo);
    ASSERT_EQ(_VrexSarvoConfigureFiltersForTunneledPackets(Node, 5, Parameters), 0u);
    EXPECT_EQ(Parameters->EnableOffloads, 0x2000000);
    const KOP_STEERPLAN_FILTER_CONFIGURATION& stored = Node->Handle->SteerplanFilterConfiguration;
    ASSERT_NE(stored.Entries, nullptr);
    EXPECT_EQ(stored.PerfectMatch, 1);
    const auto* first = reinterpret_cast<const uint8_t*>(&stored.Entries[0]);
    EXPECT_EQ(first[43], 13);
    EXPECT_EQ(first[56], 5);
    EXPECT_EQ(first[57], 1);
    EXPECT_EQ(first[58], 0);
    EXPECT_EQ(first[62], 0x40);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&stored.Entries[1])[58], 1);
}

// ---- DMA coalescing and the mailbox ----

// 100 frames paced by the coalescing register's low bits (0x123 << 6 = 18,624 us apart); the
// register is as it was afterwards.
TEST_F(DravoOflTest, Dmac_TransmitsPacedAndPutsCoalescingBack) {
    Open(kSarvo);
    ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x02400, 0x00000123), KOP_SUCCESS);
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(Node->Functions.VrexFuncTestDmac(Node), KOP_SUCCESS);
    EXPECT_GE(Data().FramesSent, 100u);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 99 * (0x123ull << 6) * 1000);
    EXPECT_EQ(Register(0x02400), 0x00000123u);
}

TEST_F(DravoOflTest, IovMailbox_WordReachesVfZero) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        TearDown();
        Open(kTovik);
        // The VF's driver acknowledges at once, or holds the buffer so that the PF cannot write.
        emu::DravoMbx(Model()).Vfs[0].AutoAcknowledge = true;
        emu::DravoMbx(Model()).Vfs[0].VfHoldsBuffer = held;
        EXPECT_EQ(Node->Functions.VrexFuncTestIovMailbox(Node, nullptr, &Stop, nullptr, nullptr, nullptr),
                  held ? kNotReceived : KOP_SUCCESS);
    }
}

}  // namespace

}  // namespace dravodiagofl_test
