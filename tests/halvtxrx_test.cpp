// The 100G transmit and receive queues through the public API against the emulated 100G adapter
// ("model=halv" with its data path, halvdata.h): the open for transmit and receive and its queue
// start, loopback frames, the receive ring, statistics, the transmit resource methods with the
// completion queue, packet loads, and stop and release. The binary runs under LeakSanitizer: a
// released adapter holds no memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_switch.h"
#include "../adapters/module7/halv_txrx.h"
#include "devices/halv/halvmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace halvtxrx_test {

namespace {

constexpr uint32_t kTxRx = 0x80000000;

std::string TxRxFunction(uint32_t function, const std::string& keys) {
    return "function 0:3:0." + std::to_string(function) +
           " vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
           "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=" +
           std::to_string(function) + " " + keys + "\n";
}

// A frame of `length` bytes to a unicast address, its payload counting up from `seed`.
std::vector<uint8_t> Frame(uint32_t length, uint8_t seed = 0) {
    std::vector<uint8_t> f(length);
    const uint8_t header[14] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x02, 0x00, 0x1B, 0x21, 0x00, 0x00, 0x01, 0x08, 0x00};
    std::memcpy(f.data(), header, sizeof(header));
    for (uint32_t i = 14; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i);
    return f;
}

class HalvTxRxTest : public ::testing::Test {
protected:
    // Opens 0:3:0.0 for transmit and receive with the kernel support driver (the admin queue on
    // rings); the status of the open.
    uint32_t Open(const std::string& keys = "", uint32_t flags = kTxRx, const char* revision = "1") {
        std::string line = TxRxFunction(0, keys);
        line.replace(line.find("revision=1"), 10, std::string("revision=") + revision);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + line);
        EXPECT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        Model = static_cast<emu::EmuHalvModel*>(Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        Log.Start(Host->host(), KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_FLASH);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        Lines = Log.Lines(Host->host());
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    void TearDown() override {
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        KopExitOs();
        _KopResetDebugState();
    }
    halv_hw& Hw() { return _KopHalvGetFamilyState(Handle)->Hw; }
    KopHalvFamilyState& State() { return *_KopHalvGetFamilyState(Handle); }
    bool Logged(const std::string& line) { return std::count(Lines.begin(), Lines.end(), line) != 0; }
    uint32_t RxContext(uint32_t queue, uint32_t n) { return Model->Peek(0x280000 + 0x2000 * n + 4 * queue); }
    void Loopback(bool on) { ASSERT_EQ(halv_aq_set_mac_loopback(&Hw(), on, nullptr), HALV_SUCCESS); }
    uint32_t Send(std::vector<uint8_t> frame, uint32_t queue = 0) {
        return KopTransmitDataOnQueue(Handle, queue, frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
    }
    uint32_t Receive(std::vector<uint8_t>* data, uint32_t* status, uint32_t capacity = 9728) {
        data->assign(capacity, 0);
        uint32_t size = capacity;
        const uint32_t result = KopReceiveDataAndDescriptorOnQueue(Handle, 0, data->data(), &size, status, nullptr);
        data->resize(result == KOP_SUCCESS ? size : 0);
        return result;
    }
    KopHalvRxControl Rx(uint32_t queue = 0) {
        KopHalvRxControl rx{};
        EXPECT_EQ(KopGetRxControlStructureForQueue(Handle, queue, &rx), KOP_SUCCESS);
        return rx;
    }
    KopHalvTxControl Tx(uint32_t queue = 0) {
        KopHalvTxControl tx{};
        EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, queue, &tx), KOP_SUCCESS);
        return tx;
    }
    // Gives Tx queue 0 a ring of `count` descriptors, set up again.
    void NewTxRing(uint32_t count) {
        ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopAllocateTransmitResources(Handle, count, 0), KOP_SUCCESS);
        ASSERT_EQ(_KopHalvSetupTransmitStructuresPerQueue(Handle, 0), KOP_SUCCESS);
    }

    std::unique_ptr<TestHost> Host;
    emu::EmuHalvModel* Model = nullptr;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    DebugLogCapture Log;
    std::vector<std::string> Lines;
};

// ---- open, start and release ----

// The open brings the queues up: counts from the allocation registers, LLDP stopped, link events
// off, the MAC configuration, promiscuous mask 0x3F, Rx queue 0's context and Tx queue 0's.
TEST_F(HalvTxRxTest, Open_StartsOneQueuePair) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    EXPECT_TRUE(Logged("Queue Counts: Tx = 1, Rx = 1"));
    EXPECT_EQ(Model->Adapter().CommandCounts[0x0A05], 1u);
    EXPECT_EQ(Model->Data.EventMask, 0);
    EXPECT_EQ(Model->Data.MaxFrame, 9728);
    uint8_t mask = 0;
    uint16_t vlan = 0;
    ASSERT_EQ(halv_get_vsi_promisc(&Hw(), Hw().fw_vsi_num, &mask, &vlan), HALV_SUCCESS);
    EXPECT_EQ(mask, 0x3F);

    const KopHalvRxControl rx = Rx();
    EXPECT_EQ(rx.DescriptorCount, 64u);
    halv_rlan_ctx ctx{};
    ASSERT_EQ(halv_read_rxq_ctx(&Hw(), &ctx, 0), HALV_SUCCESS);
    EXPECT_EQ(ctx.base, rx.RingPhysical >> 7);
    EXPECT_EQ(ctx.qlen, 64);
    EXPECT_EQ(ctx.dbuf, 76);
    EXPECT_EQ(ctx.rxmax, 9728u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));

    const KopHalvTxControl tx = Tx();
    ASSERT_EQ(Model->Data.TxQueues.count(0), 1u);
    halv_tlan_ctx t{};
    uint8_t image[22];
    std::memcpy(image, Model->Data.TxQueues.at(0).Context.data(), sizeof(image));
    halv_get_ctx(image, &t, halv_tlan_ctx_info);
    EXPECT_EQ(t.base, tx.RingPhysical >> 7);
    EXPECT_EQ(t.port_num, Hw().port_info->lport);
    EXPECT_EQ(t.pf_num, 0);
    EXPECT_EQ(t.src_vsi, Hw().fw_vsi_num);
    EXPECT_EQ(t.qlen, 128u);
    EXPECT_EQ(tx.QueueTeid, Model->Data.TxQueues.at(0).Teid);

    // The PF's VSI as the start updated it, and its port parameters (flags 0x1 and 0x2).
    const std::array<uint8_t, 128>& info = Model->Adapter().Switch.Vsis.at(Hw().fw_vsi_num).Info;
    EXPECT_EQ(info[0] & 0x05, 0x05);
    EXPECT_EQ(info[2], Hw().port_info->sw_id);
    EXPECT_EQ(info[3], 0xE0);
    EXPECT_EQ(info[4], 0x10);
    EXPECT_EQ(info[12], 0x1B);
    EXPECT_EQ(Model->Adapter().Pipeline.PortParamFlags, (std::vector<uint16_t>{0x3}));
}

// With the NVM flags as well the open works in tools mode: the start's commands hold the tools
// queue (here on its rings) while they run.
TEST_F(HalvTxRxTest, Open_ToolsMode_StartHoldsTheToolsQueue) {
    ASSERT_EQ(Open("", kTxRx | KOP_INIT_EEPROM | KOP_INIT_FLASH, "0"), KOP_SUCCESS);
    EXPECT_EQ(Hw().tools_mode, 1);
    EXPECT_EQ(Model->Data.TxQueues.size(), 1u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));
}

// Several queue pairs: the start sets up Rx queue 0 only; another Rx queue gets its ring when it
// is selected. Each queue has its own registers.
TEST_F(HalvTxRxTest, Open_SeveralQueuePairs_OtherRxQueuesWhenSelected) {
    ASSERT_EQ(Open("queues=8"), KOP_SUCCESS);
    EXPECT_TRUE(Logged("Queue Counts: Tx = 8, Rx = 8"));
    EXPECT_EQ(KopGetTxQueueCount(Handle), 8u);
    EXPECT_EQ(Model->Data.TxQueues.size(), 8u);
    EXPECT_EQ(Rx(5).Ring, nullptr);
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 5, 0));
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 5), KOP_SUCCESS);
    EXPECT_EQ(Rx(5).DescriptorCount, 64u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 5, 0));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 6, 0));
    EXPECT_EQ(KopSetCurrentRxQueue(Handle, 8), KOP_INVALID_PARAMETER);
    // Under the head method Tx queue 5 counts from its own head register: 20 free, ten held back.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    Model->Poke(0xE0000 + 4 * 5, 20);
    uint32_t count = 0;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 5, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 10u);
}

TEST_F(HalvTxRxTest, Open_PfWithoutQueues_FailsLeavingNothing) {
    EXPECT_EQ(Open("no_queues=1"), KOP_CONFIGURATION_FAILED);
    EXPECT_TRUE(Logged("ERROR: Queues were not allocated for this PF, disable Tx/Rx init"));
    EXPECT_TRUE(Model->Data.TxQueues.empty());
}

// Stop and release leave no transmit queue in the firmware (disabled with an 8-byte group), the
// receive queue disabled with a zero context, and no completion queue.
TEST_F(HalvTxRxTest, Release_QueuesDisabledAndContextsCleared) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 8, 1), KOP_SUCCESS);
    EXPECT_NE(Model->Peek(0xF0800), 0u);
    // An Rx queue still enabled is not freed.
    EXPECT_EQ(KopFreeReceiveResourcesPerQueue(Handle, 0), KOP_FAILED_DISABLE_QUEUE);
    EXPECT_NE(Rx().Ring, nullptr);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_TRUE(Model->Data.TxQueues.empty());
    ASSERT_FALSE(Model->Data.TxDisables.empty());
    EXPECT_EQ(Model->Data.TxDisables.back().Length, 8u);
    EXPECT_EQ(Model->Peek(0x120000) & 4, 0u);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(RxContext(0, n), 0u);
    EXPECT_EQ(Model->Peek(0xF0800), 0u);
    EXPECT_EQ(Model->Peek(0xF1800), 0u);
}

// The PF reset stops the queues, restarts the admin queue and control queue 4 on fresh rings
// and starts queue pair 0 again; frames loop back after it, and the release gives every block
// back to the kernel support driver.
TEST_F(HalvTxRxTest, ResetEx_RestartsQueuesAndReleaseLeavesNothing) {
    ASSERT_EQ(Open("queues=2"), KOP_SUCCESS);
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(State().CurrentRxQueue, 1u);
    ASSERT_EQ(KopResetAdapterEx(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(Hw().cq[HALV_CQ_SB].send.count, 32u);  // control queue 4 restarted on its own rings
    EXPECT_EQ(State().CurrentTxQueue, 0u);
    EXPECT_EQ(State().CurrentRxQueue, 0u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));
    Loopback(true);
    const std::vector<uint8_t> frame = Frame(128, 3);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_TRUE(Host->host().Component<emu::EmuKopDriver>().Blocks().empty());
}

// The reset that activates new firmware (type 9) runs the EMP reset, builds the port's scheduler
// records again from the firmware's default tree and restarts the queues; frames loop after it.
TEST_F(HalvTxRxTest, ResetEx_ActivationRebuildsSchedulerAndRestarts) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const halv_sched_node* old_root = Hw().port_info->root;
    ASSERT_NE(old_root, nullptr);
    const uint32_t topology_reads = Model->Adapter().CommandCounts[0x0400];
    // As a write-activate whose answer allows the EMP reset leaves it.
    State().EmprEnabled = 1;
    ASSERT_EQ(KopResetAdapterEx(Handle, 9), KOP_SUCCESS);
    EXPECT_EQ(Model->EmpResets, 1u);
    EXPECT_EQ(Model->Adapter().CommandCounts[0x0400], topology_reads + 1);
    ASSERT_NE(Hw().port_info->root, nullptr);
    EXPECT_EQ(Hw().port_info->sched_ready, 1);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));
    Loopback(true);
    const std::vector<uint8_t> frame = Frame(200, 5);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
}

// ---- frames ----

// With MAC loopback a frame comes back byte for byte with status bit 0; an empty queue answers
// "Resource is unavailable" and keeps its next descriptor.
TEST_F(HalvTxRxTest, Loopback_FrameComesBack) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    EXPECT_EQ(Receive(&data, &status), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Rx().NextDescriptor, 0u);
    Loopback(true);
    const std::vector<uint8_t> frame = Frame(1514, 7);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
    EXPECT_EQ(status & 1, 1u);
    EXPECT_EQ(Rx().NextDescriptor, 1u);
    EXPECT_EQ(Receive(&data, &status), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Rx().NextDescriptor, 1u);

    // A caller length of 100 takes 100 bytes of the frame.
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    ASSERT_EQ(Receive(&data, &status, 100), KOP_SUCCESS);
    ASSERT_EQ(data.size(), 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin()));

    // A caller length of 0 copies nothing and still hands the descriptor back.
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    uint8_t untouched = 0xEE;
    uint32_t size = 0;
    ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, &untouched, &size, &status, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(untouched, 0xEE);
    EXPECT_EQ(Rx().NextDescriptor, 3u);
    EXPECT_EQ(Model->Peek(0x290000), 2u);  // the tail names the descriptor handed back
}

// A thousand frames round the 64-descriptor ring, each handed back as it is read.
TEST_F(HalvTxRxTest, Loopback_ThousandFrames) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    Loopback(true);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        const std::vector<uint8_t> frame = Frame(60 + i % 200, static_cast<uint8_t>(i));
        ASSERT_EQ(Send(frame), KOP_SUCCESS) << i;
        ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS) << i;
        ASSERT_EQ(data, frame) << i;
    }
    EXPECT_EQ(Model->Data.RxDropped, 0u);
}

// A frame from the far end of a cable arrives the same way, its VLAN tag in the status word.
TEST_F(HalvTxRxTest, WireInject_ArrivesWithVlanTag) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> frame = Frame(80);
    const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x64};
    frame.insert(frame.begin() + 12, tag, tag + 4);
    Model->Data.Wire->Inject(*Model->Data.Port, frame);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
    EXPECT_EQ(status, 1u | 0x64u << 16);
}

// The device's receive status bits 19-24 reach the caller's status word: 19-21 as bits 20-22, 22
// as bit 6, 23 as bit 5, 24 as bit 24, while the descriptor's status-valid bit is set.
TEST_F(HalvTxRxTest, ReceiveStatusBits_MappedIntoStatusWord) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const struct {
        uint8_t Bits;  // quadword 1 bits 19-24
        uint32_t Word;
    } cases[] = {{0x01, 1u << 20}, {0x02, 1u << 21}, {0x04, 1u << 22}, {0x08, 1u << 6},
                 {0x10, 1u << 5},  {0x20, 1u << 24}, {0x3F, 0x7u << 20 | 1u << 6 | 1u << 5 | 1u << 24}};
    std::vector<uint8_t> data;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Bits));
        Model->Data.RxStatusSet = emu::EmuFaultAlways();
        Model->Data.RxStatusBits = c.Bits;
        Model->Data.Wire->Inject(*Model->Data.Port, Frame(64));
        uint32_t status = 0;
        ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
        EXPECT_EQ(status, 1u | c.Word);
    }
    // Written back without its status-valid bit, a descriptor reports status word 0 whatever
    // status bits and VLAN tag it carries; the data still arrives.
    Model->Data.RxStatusValidClear = emu::EmuFaultAlways();
    std::vector<uint8_t> frame = Frame(80);
    const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x64};
    frame.insert(frame.begin() + 12, tag, tag + 4);
    Model->Data.Wire->Inject(*Model->Data.Port, frame);
    uint32_t status = 0xFFFFFFFF;
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
    EXPECT_EQ(status, 0u);
}

// The data path's fault knobs on the machine line count their occasions: the status bits go into the
// first write-back only, the status-valid bit is cleared from the third on, and the first doorbell
// walk's write-back is withheld while the next one's comes.
TEST_F(HalvTxRxTest, DataPathFaultKnobs_TakeTheirOccasions) {
    ASSERT_EQ(Open("rx_status=set:1 rx_status_bits=0x20 rx_status_valid=clear@2 tx_writeback=withheld:1"), KOP_SUCCESS);
    std::vector<uint8_t> data;
    for (uint32_t expected : {1u | 1u << 24, 1u, 0u}) {
        Model->Data.Wire->Inject(*Model->Data.Port, Frame(64));
        uint32_t status = 0xFFFFFFFF;
        ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
        EXPECT_EQ(status, expected);
    }
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 1, 1), KOP_SUCCESS);
    std::vector<uint8_t> frame = Frame(64);
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 10, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 10, nullptr), KOP_SUCCESS);
}

// 32-byte descriptors: 64 slots make 32 descriptors with tail 31, every other buffer is used, and
// the second VLAN tag replaces the first in the status word.
TEST_F(HalvTxRxTest, LargeDescriptors_EveryOtherBufferAndSecondTag) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopGetRxDescriptorType(Handle), 1u);
    KopHalvRxControl rx = Rx();
    EXPECT_EQ(rx.Tail, 31u);
    EXPECT_EQ(Model->Peek(0x290000), 31u);
    halv_rlan_ctx ctx{};
    ASSERT_EQ(halv_read_rxq_ctx(&Hw(), &ctx, 0), HALV_SUCCESS);
    EXPECT_EQ(ctx.qlen, 32);
    EXPECT_EQ(ctx.dsize, 1);
    Loopback(true);
    std::vector<uint8_t> frame = Frame(100);
    const uint8_t tags[8] = {0x88, 0xA8, 0x00, 0x05, 0x81, 0x00, 0x00, 0x07};
    frame.insert(frame.begin() + 12, tags, tags + 8);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    ASSERT_EQ(Send(Frame(90)), KOP_SUCCESS);
    std::vector<uint8_t> data;
    uint32_t status = 0;
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, frame);
    EXPECT_EQ(status, 1u | 0x7u << 16);
    ASSERT_EQ(Receive(&data, &status), KOP_SUCCESS);
    EXPECT_EQ(data, Frame(90));
    rx = Rx();
    EXPECT_EQ(rx.NextDescriptor, 2u);
    // The second frame landed in the buffer of slot 2.
    EXPECT_EQ(std::memcmp(rx.Buffers[2], Frame(90).data(), 90), 0);
}

// ---- statistics ----

TEST_F(HalvTxRxTest, Statistics_CountFramesAndClear) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    KopHalvStatistics stats{};
    EXPECT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats) - 1), KOP_NOT_ENOUGH_SPACE);
    Loopback(true);
    std::vector<uint8_t> broadcast = Frame(64);
    std::fill_n(broadcast.begin(), 6, 0xFF);
    ASSERT_EQ(Send(Frame(64)), KOP_SUCCESS);
    ASSERT_EQ(Send(broadcast), KOP_SUCCESS);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
    auto sum = [&](uint32_t first) {
        return stats.Counters[first] + stats.Counters[first + 1] + stats.Counters[first + 2];
    };
    EXPECT_EQ(sum(1), 2u);
    EXPECT_EQ(stats.Counters[3], 1u);  // broadcast sent
    EXPECT_EQ(sum(7), 2u);
    EXPECT_EQ(sum(88), 2u);
    EXPECT_EQ(sum(94), 2u);
    EXPECT_EQ(stats.Counters[0], 128u);
    EXPECT_EQ(stats.Counters[15] + stats.Counters[17] + stats.Counters[91], 0u);
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    ASSERT_EQ(Send(Frame(64)), KOP_SUCCESS);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
    EXPECT_EQ(sum(1), 1u);
    EXPECT_EQ(stats.Counters[3], 0u);
}

// The refresh's first flag takes the receive group of counters, the second the transmit group:
// three frames in loopback count in 7-9 and 94-96 (received) and in 1-3 and 88-90 (sent).
TEST_F(HalvTxRxTest, UpdateTxRxStatistics_FirstFlagReceiveSecondTransmit) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    Loopback(true);
    const struct {
        uint8_t First, Second;
        uint64_t Received, Sent;
    } cases[] = {{1, 0, 3, 0}, {0, 1, 0, 3}, {1, 1, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.First) + "," + std::to_string(c.Second));
        ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(Frame(64)), KOP_SUCCESS);
        ASSERT_EQ(KopUpdateTxRxStatistics(Handle, c.First, c.Second), KOP_SUCCESS);
        const uint64_t* counters = State().Statistics.Counters;
        auto sum = [&](uint32_t first) { return counters[first] + counters[first + 1] + counters[first + 2]; };
        EXPECT_EQ(sum(7), c.Received);
        EXPECT_EQ(sum(94), c.Received);
        EXPECT_EQ(sum(1), c.Sent);
        EXPECT_EQ(sum(88), c.Sent);
    }
}

// Every counter of the statistics record from its own register: each register is raised by its
// counter's index + 1 after a clear, on port 2 (the port register's bits 2-0); the counters no
// register feeds stay 0.
TEST_F(HalvTxRxTest, Statistics_EveryCounterFromItsRegister) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    enum Scope { kPort, kVsi };
    const struct {
        uint32_t First, Count, Base, Step;
        Scope In;
        uint32_t Bits;
    } rows[] = {
        {0, 1, 0x380000, 0, kPort, 40},      {1, 3, 0x381300, 0x40, kPort, 40},   {6, 1, 0x380B40, 0, kPort, 40},
        {7, 3, 0x3811C0, 0x40, kPort, 40},   {15, 1, 0x380100, 0, kPort, 32},     {16, 1, 0x3801C0, 0, kPort, 32},
        {17, 1, 0x380180, 0, kPort, 32},     {18, 1, 0x380040, 0, kPort, 32},     {19, 1, 0x380080, 0, kPort, 32},
        {20, 1, 0x380140, 0, kPort, 32},     {21, 1, 0x380280, 0, kPort, 32},     {22, 1, 0x3802C0, 0, kPort, 32},
        {23, 1, 0x381140, 0, kPort, 32},     {24, 1, 0x381180, 0, kPort, 32},     {25, 8, 0x380300, 0x40, kPort, 32},
        {33, 8, 0x380500, 0x40, kPort, 32},  {41, 8, 0x380D40, 0x40, kPort, 32},  {49, 8, 0x380F40, 0x40, kPort, 32},
        {57, 8, 0x380700, 0x40, kPort, 32},  {65, 7, 0x380900, 0x40, kPort, 40},  {72, 1, 0x380200, 0, kPort, 32},
        {73, 1, 0x380AC0, 0, kPort, 32},     {74, 1, 0x380240, 0, kPort, 32},     {75, 1, 0x380B00, 0, kPort, 32},
        {76, 7, 0x380B80, 0x40, kPort, 40},  {83, 1, 0x3800C0, 0, kPort, 32},     {87, 4, 0x3B0000, 0x2000, kVsi, 40},
        {91, 1, 0x294C04, 0, kVsi, 32},      {93, 1, 0x300000, 0, kVsi, 40},      {94, 3, 0x30A000, 0x2000, kVsi, 40},
        {98, 1, 0x312000, 0, kVsi, 32},
    };
    Model->Poke(0x1D2400 + 4 * Hw().pf_id, 0xFA);  // port 2
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    uint64_t want[101] = {};
    const uint32_t vsi = Hw().fw_vsi_num;
    for (const auto& r : rows) {
        for (uint32_t k = 0; k < r.Count; ++k) {
            const uint32_t index = r.First + k;
            const uint32_t at = r.In == kPort ? 8 * 2 : (r.Bits == 40 ? 8 : 4) * vsi;
            const uint32_t reg = r.Base + r.Step * k + at;
            Model->Poke(reg, Model->Peek(reg) + index + 1);
            want[index] = index + 1;
        }
    }
    KopHalvStatistics stats{};
    ASSERT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
    for (uint32_t i = 0; i < 101; ++i) EXPECT_EQ(stats.Counters[i], want[i]) << "counter " << i;
}

// A 40-bit counter that wrapped from 0xFFFFFFFFF0 to 0x10 adds 0x20.
TEST_F(HalvTxRxTest, Statistics_FortyBitWrap) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    KopHalvStatistics stats{};
    Model->Poke(0x381300, 0xFFFFFFF0);
    Model->Poke(0x381304, 0xFF);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    Model->Poke(0x381300, 0x10);
    Model->Poke(0x381304, 0);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
    EXPECT_EQ(stats.Counters[1], 0x20u);
}

// ---- promiscuous mode ----

// Each mode bit stands for two bits of the VSI's promiscuous mask; bits no longer wanted are
// cleared.
TEST_F(HalvTxRxTest, PromiscuousMode_MaskByModeBits) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const struct {
        uint32_t Mode;
        uint8_t Mask;
    } cases[] = {{1, 0x03}, {2, 0x0C}, {4, 0x30}, {6, 0x3C}, {0, 0x00}, {7, 0x3F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_EQ(KopSetPromiscuousMode(Handle, c.Mode), KOP_SUCCESS);
        uint8_t mask = 0xFF;
        uint16_t vlan = 0;
        ASSERT_EQ(halv_get_vsi_promisc(&Hw(), Hw().fw_vsi_num, &mask, &vlan), HALV_SUCCESS);
        EXPECT_EQ(mask, c.Mask);
    }
}

// ---- queue resources ----

// A requested descriptor count is rounded up to a multiple of 8; 0 and 0xFFFFFFFF ask for the
// default, 128 transmit and 64 receive descriptors.
TEST_F(HalvTxRxTest, RequestedDescriptorCounts_RoundedUpOrTheDefault) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    const struct {
        uint32_t Requested, Tx, Rx;
    } cases[] = {{100, 104, 104}, {8, 8, 8}, {0, 128, 64}, {0xFFFFFFFF, 128, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Requested);
        ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopAllocateTransmitResources(Handle, c.Requested, 0), KOP_SUCCESS);
        EXPECT_EQ(Tx().DescriptorCount, c.Tx);
        ASSERT_EQ(KopFreeReceiveResources(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopAllocateReceiveResources(Handle, c.Requested, 0), KOP_SUCCESS);
        EXPECT_EQ(Rx().DescriptorCount, c.Rx);
        EXPECT_EQ(Rx().BufferCount, c.Rx);
    }
}

// ---- transmit offloads ----

// The data descriptor's offload fields and the context descriptor queued before it, by offload
// mode and packet context (MAC header 14, IP header 20 and L4 header 20 bytes): segmentation, a
// tunnel, checksums of each IP and L4 kind, and none without an offload mode.
TEST_F(HalvTxRxTest, Offloads_DataFieldsAndContextDescriptor) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    constexpr uint64_t kLengths = uint64_t{7} << 16 | uint64_t{5} << 23 | uint64_t{5} << 30;
    constexpr uint64_t kSize = uint64_t{128} << 34;
    const struct {
        const char* Name;
        uint32_t Mode;
        uint16_t Flags, IpKind, L4Kind;
        bool Context;
        uint64_t ContextQw0, ContextQw1;
        uint64_t DataQw1;  // without the type bits the device writes back
        uint32_t ModeAfter;
    } cases[] = {
        {"segmentation", 0x2000, 0x10, 1, 1, true, 0, 0x11 | uint64_t{1000} << 30 | uint64_t{500} << 50,
         0x30 | 0x1000 | kLengths | kSize, 0x2005},
        {"tunnel", 0x1, 0x0803, 1, 5, true, (0x17 + 0x400) | 4 << 12, 1, 0x30 | 0x600 | kLengths | kSize, 0x1},
        {"IP kind 0, L4 kind 0", 0x9, 0x23, 0, 0, false, 0, 0, 0x30 | 0x200 | 0x3000 | kLengths | kSize, 0x9},
        {"other IP kind, L4 kind 2", 0x200001, 0x13, 2, 2, false, 0, 0, 0x30 | 0x400 | 0x2000 | kLengths | kSize,
         0x200001},
        {"L4 checksum asked without its mode bit", 0x1, 0x23, 0, 0, false, 0, 0, 0x30 | 0x200 | kLengths | kSize, 0x1},
        {"no offload mode", 0, 0x13, 1, 1, false, 0, 0, 0x30 | kSize, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KOP_TX_OFFLOAD_CONTEXT context{};
        context.HeaderFlags = c.Flags;
        context.L2Length = 14;
        context.L3Length = 20;
        context.L4Length = 20;
        context.IsIpv4 = c.IpKind;
        context.L4Kind = c.L4Kind;
        context.TcpSegmentSize = 500;
        context.PayloadLength = 1000;
        context.FirstIpv4Length = 0x14;
        context.TunnelLength = 8;
        ASSERT_EQ(KopSetOffloadMode(Handle, c.Mode), KOP_SUCCESS);
        ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
        const KopHalvTxControl before = Tx();
        ASSERT_EQ(Send(Frame(128)), KOP_SUCCESS);
        EXPECT_EQ(Tx().Tail, before.Tail + (c.Context ? 2u : 1u));
        uint64_t ring[4] = {};
        ASSERT_TRUE(Host->host().PhysRead(before.RingPhysical + 16 * uint64_t{before.Tail}, ring, sizeof(ring)));
        const uint64_t* data = ring;
        if (c.Context) {
            EXPECT_EQ(ring[0], c.ContextQw0);
            EXPECT_EQ(ring[1], c.ContextQw1);
            data = ring + 2;
        }
        EXPECT_EQ(data[1] & ~uint64_t{0xF}, c.DataQw1);
        EXPECT_EQ(KopGetOffloadMode(Handle), c.ModeAfter);
    }
}

// ---- transmit resource methods ----

// Free descriptors by write-back: 256 descriptors with head = tail = 10 give 246; head 11 and
// tail 10 give 0 (ten are held back); a head read beyond the ring gives 0.
TEST_F(HalvTxRxTest, WritebackCount_TenHeldBack) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(NewTxRing(256));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(Frame(64)), KOP_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 246u);
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    Model->Poke(0xE0000, 11);
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 0u);
    // A head beyond the ring frees nothing.
    Model->Poke(0xE0000, 256);
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// Confirmation under methods 1, 4 and 8: 0 after the write-back or completion entry, "Transmit
// packet timed out" when the device withholds it.
TEST_F(HalvTxRxTest, Confirm_ByMethod) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> frame = Frame(64);
    for (uint32_t method : {1u, 4u, 8u}) {
        SCOPED_TRACE(method);
        ASSERT_EQ(KopSetResourceCalculationMethod(Handle, method, 1), KOP_SUCCESS);
        if (method == 8) {
            ASSERT_NO_FATAL_FAILURE(NewTxRing(128));  // the queue's context names the CQ
        }
        Model->Data.TxWritebackWithheld = emu::EmuFaultOff();
        EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 10, nullptr), KOP_SUCCESS);
        Model->Data.TxWritebackWithheld = emu::EmuFaultAlways();
        EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 10, nullptr),
                  KOP_TRANSMIT_PACKET_TIMED_OUT);
    }
}

// Method 8 takes the first completion queue whose base reads 0 and ties it to the PF; the count
// then comes from the device's progress as under the other methods.
TEST_F(HalvTxRxTest, CompletionQueue_FirstFreeNumberAndCount) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    Model->Poke(0xF0800, 0x1000);  // queue 0 is another function's
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 8, 1), KOP_SUCCESS);
    EXPECT_EQ(State().CqNumber, 1u);
    EXPECT_EQ(Model->Peek(0xF2800 + 4), 0x4000u);
    EXPECT_EQ(Model->Peek(0xF1800 + 4), 32u);
    EXPECT_EQ(KopGetResourceCalculationMethod(Handle, true), 8u);
    ASSERT_NO_FATAL_FAILURE(NewTxRing(256));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(Frame(64)), KOP_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 246u);
    std::vector<uint8_t> frames(64 * 4);
    uint32_t n = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, frames.data(), static_cast<uint32_t>(frames.size()), 64, &n), KOP_SUCCESS);
    EXPECT_GT(n, 0u);
    // Receive has no completion-queue method.
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 8, 0), KOP_INVALID_PARAMETER);
}

// Loading 0xFFFFFFFF packets fills the whole ring and the transmit sends two fewer; a context
// descriptor alone rings no doorbell.
TEST_F(HalvTxRxTest, TransmitPackets_FullRingLessTwo_ContextAloneNoDoorbell) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> packets;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> f = Frame(128, static_cast<uint8_t>(i));
        packets.insert(packets.end(), f.begin(), f.end());
    }
    const uint64_t sent = Model->Data.FramesSent;
    uint32_t n = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, packets.data(), static_cast<uint32_t>(packets.size()), 128, &n),
              KOP_SUCCESS);
    EXPECT_EQ(n, 126u);
    EXPECT_EQ(Model->Data.FramesSent - sent, 126u);
    EXPECT_EQ(Tx().Tail, 126u);
    // Packet sizes that no buffer holds are refused.
    n = 1;
    EXPECT_EQ(KopTransmitPackets(Handle, 0, packets.data(), 384, 0, &n), KOP_INVALID_PARAMETER);

    const uint32_t doorbell = Model->Peek(0x2C0000);
    uint8_t context[16] = {};
    context[8] = 1;
    ASSERT_EQ(KopTransmitDescriptorOnQueue(Handle, 0, context), KOP_SUCCESS);
    EXPECT_EQ(Model->Peek(0x2C0000), doorbell);
}

// The doorbell gets the tail one lower when it would reach the descriptor before the head.
TEST_F(HalvTxRxTest, TransmitPackets_TailStopsBeforeTheHead) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    Model->Poke(0xE0000, 127);  // the device's head: the full ring less two would end at 126
    std::vector<uint8_t> packet = Frame(64);
    uint32_t n = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, packet.data(), 64, 64, &n), KOP_SUCCESS);
    EXPECT_EQ(n, 126u);
    EXPECT_EQ(Model->Peek(0x2C0000), 125u);
    EXPECT_EQ(Tx().Tail, 125u);
}

// A packet longer than a transmit buffer is refused instead of overrunning it.
TEST_F(HalvTxRxTest, Transmit_OversizedPacketRefused) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> big(9729, 0x55);
    EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, big.data(), 9729, nullptr), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace halvtxrx_test
