// The queue pairs of an iWARP test connection against the emulated adapter opened through module 5:
// created and destroyed through the control QP with their memory accounted for, and the send and
// receive posts that carry a registered region from one QP to the other.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "../adapters/module5/brak_iwarp.h"
#include "../adapters/module5/brakiw_qp.h"
#include "../adapters/module5/brakiw_type.h"
#include "devices/brak/brakpe.h"
#include "devices/emufault.h"
#include "emukopdriver.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "support/brakadapter.h"

namespace brakiw_posts_test {

namespace {

constexpr uint16_t kPort = 4000;

class BrakiwPostsTest : public BrakModuleTest {
protected:
    void SetUp() override {
        ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
        ASSERT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Handle != nullptr) {
            EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
        }
        BrakModuleTest::TearDown();
    }
    emu::EmuBrakPeState& Pe() { return Model().Pe; }
    size_t DmaBlocks() { return Host->host().Component<emu::EmuKopDriver>().Blocks().size(); }

    // One end of the connection: protection domain `pd`, CQ and QP `id`, the local address `local`
    // talking to `remote`, both on kPort.
    void MakeEnd(KopBrakPeQueueResources& end, uint16_t pd, uint32_t id, uint32_t local, uint32_t remote) {
        ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, pd, &end.Pd), KOP_SUCCESS);
        ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, id, &end.Cq), KOP_SUCCESS);
        brakiw_tcp_offload_info tcp{};
        tcp.ipv4 = 1;
        tcp.src_port = kPort;
        tcp.dst_port = kPort;
        tcp.local_ipaddr[3] = local;
        tcp.dest_ip_addr[3] = remote;
        brakiw_iwarp_offload_info iw{};
        iw.pd_id = pd;
        brakiw_qp_host_ctx_info host{};
        host.tcp_info = &tcp;
        host.iwarp_info = &iw;
        host.send_cq_num = id;
        host.rcv_cq_num = id;
        host.tcp_info_valid = 1;
        host.iwarp_info_valid = 1;
        ASSERT_EQ(_KopBrakInitializePeQueuePair(Handle, &end.Pd, &host, id, &end.Qp), KOP_SUCCESS);
    }
    void FreeEnd(KopBrakPeQueueResources& end) {
        EXPECT_EQ(_KopBrakDestroyPeQueuePair(Handle, &end.Qp), KOP_SUCCESS);
        EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &end.Cq), KOP_SUCCESS);
    }
};

TEST_F(BrakiwPostsTest, QueuePair_CreateDestroy) {
    const size_t blocks = DmaBlocks();
    KopBrakPeQueueResources end{};
    ASSERT_NO_FATAL_FAILURE(MakeEnd(end, 3, 5, 0xC0A80101, 0xC0A80102));
    ASSERT_EQ(Pe().Qps.count(5), 1u);
    EXPECT_EQ(DmaBlocks(), blocks + 2 + 5);  // the CQ's two blocks and the QP's five
    EXPECT_EQ(end.Qp.qp_uk.qp_id, 5u);
    EXPECT_EQ(end.Qp.qp_uk.sq_size, 32u);
    EXPECT_EQ(end.Qp.qp_uk.rq_size, 32u);
    EXPECT_EQ(end.Qp.pd, &end.Pd);
    EXPECT_EQ(end.Qp.hw_host_ctx_pa % 128, 0u);
    EXPECT_EQ(Pe().Qps[5].HostContext, end.Qp.hw_host_ctx_pa);

    // The same id again is refused by the engine: nothing of the new QP stays.
    brakiw_sc_qp twin{};
    brakiw_qp_host_ctx_info host{};
    EXPECT_EQ(_KopBrakInitializePeQueuePair(Handle, &end.Pd, &host, 5, &twin), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(DmaBlocks(), blocks + 7);
    EXPECT_EQ(twin.dev, nullptr);

    ASSERT_EQ(_KopBrakDestroyPeQueuePair(Handle, &end.Qp), KOP_SUCCESS);
    EXPECT_TRUE(Pe().Qps.empty());
    EXPECT_EQ(DmaBlocks(), blocks + 2);
    EXPECT_EQ(end.Qp.dev, nullptr);
    // A cleared record is not destroyed twice.
    EXPECT_EQ(_KopBrakDestroyPeQueuePair(Handle, &end.Qp), 1u);
    EXPECT_EQ(_KopBrakInitializePeQueuePair(Handle, &end.Pd, &host, 6, nullptr), 1u);
    EXPECT_EQ(_KopBrakInitializePeQueuePair(Handle, nullptr, &host, 6, &twin), 1u);
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &end.Cq), KOP_SUCCESS);
    EXPECT_EQ(DmaBlocks(), blocks);
}

// A destroy the engine fails keeps the QP's memory: the engine may still use its rings.
TEST_F(BrakiwPostsTest, QueuePair_FailedDestroyKeepsTheRings) {
    KopBrakPeQueueResources end{};
    ASSERT_NO_FATAL_FAILURE(MakeEnd(end, 3, 5, 0xC0A80101, 0xC0A80102));
    const size_t blocks = DmaBlocks();
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakDestroyPeQueuePair(Handle, &end.Qp), KOP_INITIALIZATION_FAILED);
    EXPECT_NE(end.Qp.dev, nullptr);
    EXPECT_EQ(DmaBlocks(), blocks);
    ASSERT_NO_FATAL_FAILURE(FreeEnd(end));
    EXPECT_TRUE(Pe().Qps.empty());
}

// A receive posted on B and a send on A: the region's bytes arrive in B's region and each CQ reports
// its work request, read through the completion operation.
TEST_F(BrakiwPostsTest, SendFillsPostedReceive) {
    KopBrakPeQueueResources a{}, b{};
    ASSERT_NO_FATAL_FAILURE(MakeEnd(a, 7, 1, 0xC0A80101, 0xC0A80102));
    ASSERT_NO_FATAL_FAILURE(MakeEnd(b, 7, 2, 0xC0A80102, 0xC0A80101));
    KopBrakPeSteeringTag out{}, in{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &a.Pd, 0x10, 256, 0x3, &out), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &b.Pd, 0x20, 256, 0x3, &in), KOP_SUCCESS);
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 1);
    KopUtoKMemcpy(out.BufferVa, bytes.data(), bytes.size());

    ASSERT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&in, &b, 200), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(&out, &a, 100), KOP_SUCCESS);
    std::vector<uint8_t> got(256);
    KopKtoUMemcpy(got.data(), in.BufferVa, got.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(Pe().Sends, 1u);

    brakiw_cq_poll_info sent{}, received{};
    ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&a, &sent), KOP_SUCCESS);
    EXPECT_EQ(sent.wr_id, 100u);
    EXPECT_EQ(sent.qp_handle, &a.Qp.qp_uk);
    EXPECT_EQ(sent.bytes_xfered, 256u);
    EXPECT_EQ(sent.comp_status, 0u);
    ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&b, &received), KOP_SUCCESS);
    EXPECT_EQ(received.wr_id, 200u);
    EXPECT_EQ(received.qp_handle, &b.Qp.qp_uk);
    EXPECT_EQ(received.bytes_xfered, 256u);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&a, &sent), KOP_INITIALIZATION_FAILED);

    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &in), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(FreeEnd(a));
    ASSERT_NO_FATAL_FAILURE(FreeEnd(b));
}

// Forty messages one by one: the send queue's ids are kept per 32-byte slot of its ring, so sends
// past the thirty-second slot still report their own work requests.
TEST_F(BrakiwPostsTest, SendsPastTheThirtySecondSlot) {
    KopBrakPeQueueResources a{}, b{};
    ASSERT_NO_FATAL_FAILURE(MakeEnd(a, 7, 1, 0xC0A80101, 0xC0A80102));
    ASSERT_NO_FATAL_FAILURE(MakeEnd(b, 7, 2, 0xC0A80102, 0xC0A80101));
    KopBrakPeSteeringTag out{}, in{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &a.Pd, 0x10, 64, 0x3, &out), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &b.Pd, 0x20, 64, 0x3, &in), KOP_SUCCESS);
    for (uint64_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&in, &b, 1000 + k), KOP_SUCCESS);
        ASSERT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(&out, &a, k), KOP_SUCCESS);
        brakiw_cq_poll_info sent{}, received{};
        ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&a, &sent), KOP_SUCCESS);
        EXPECT_EQ(sent.wr_id, k);
        ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&b, &received), KOP_SUCCESS);
        EXPECT_EQ(received.wr_id, 1000 + k);
    }
    EXPECT_EQ(Pe().Sends, 40u);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &in), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(FreeEnd(a));
    ASSERT_NO_FATAL_FAILURE(FreeEnd(b));
}

TEST_F(BrakiwPostsTest, PostsRefused) {
    KopBrakPeQueueResources a{};
    ASSERT_NO_FATAL_FAILURE(MakeEnd(a, 7, 1, 0xC0A80101, 0xC0A80102));
    brakiw_sc_pd other{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 8, &other), KOP_SUCCESS);
    KopBrakPeSteeringTag foreign{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &other, 0x30, 64, 0x3, &foreign), KOP_SUCCESS);
    KopBrakPeQueueResources empty{};
    const uint64_t doorbells = Pe().Doorbells;
    // A region of another protection domain, a queue without a QP or CQ, null arguments.
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(&foreign, &a, 1), KOP_PROTECTION_DOMAIN_MISMATCH);
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&foreign, &a, 1), KOP_PROTECTION_DOMAIN_MISMATCH);
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(&foreign, &empty, 1), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&foreign, &empty, 1), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(nullptr, &a, 1), 1u);
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&foreign, nullptr, 1), 1u);
    EXPECT_EQ(Pe().Doorbells, doorbells);
    EXPECT_EQ(Pe().Sends, 0u);

    // A full receive queue refuses the next post, and that is reported as a failure.
    KopBrakPeSteeringTag own{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &a.Pd, 0x31, 64, 0x3, &own), KOP_SUCCESS);
    uint64_t posted = 0;
    while (posted < 40 && _KopBrakPostWorkRequestToIwarpReceiveQueue(&own, &a, posted) == KOP_SUCCESS) ++posted;
    EXPECT_EQ(posted, 31u);  // one slot of the 32 stays free
    EXPECT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&own, &a, posted), KOP_INITIALIZATION_FAILED);

    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &own), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &foreign), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(FreeEnd(a));
}

constexpr uint8_t kMacA[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x01};
constexpr uint8_t kMacB[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x02};

KopBrakPeQueueConfig QueueConfig(const uint8_t* mac, uint32_t arp, uint32_t local, uint32_t remote, uint32_t id) {
    KopBrakPeQueueConfig config{};
    config.Mac = mac;
    config.ArpIndex = arp;
    config.LocalIpv4 = local;
    config.RemoteIpv4 = remote;
    config.LocalPort = static_cast<uint16_t>(kPort + id);
    config.RemotePort = static_cast<uint16_t>(kPort + 3 - id);
    config.PdId = 9;
    config.QpId = id;
    config.CqId = id;
    return config;
}

// Both queues of a connection from their configurations with the default TCP and iWARP
// information: a message goes from one to the other, and freeing them empties every table.
TEST_F(BrakiwPostsTest, Resources_ConnectionWithDefaults) {
    const size_t blocks = DmaBlocks();
    const KopBrakPeQueueConfig ca = QueueConfig(kMacA, 1, 0xC0A80101, 0xC0A80102, 1);
    const KopBrakPeQueueConfig cb = QueueConfig(kMacB, 2, 0xC0A80102, 0xC0A80101, 2);
    KopBrakPeQueueResources a{}, b{};
    ASSERT_EQ(_KopBrakInitializeIwarpResources(Handle, &ca, &a), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakInitializeIwarpResources(Handle, &cb, &b), KOP_SUCCESS);
    EXPECT_EQ(Pe().Arp.size(), 2u);
    EXPECT_EQ(Pe().LocalMacs.size(), 2u);
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{kPort + 1, kPort + 2}));
    EXPECT_EQ(Pe().Qps.size(), 2u);
    EXPECT_EQ(a.ArpIndex, 1u);
    EXPECT_EQ(a.LocalPort, kPort + 1);
    EXPECT_EQ(a.RemotePort, kPort + 2);
    EXPECT_EQ(a.Pd.pd_id, 9u);

    KopBrakPeSteeringTag out{}, in{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &a.Pd, 0x10, 128, 0x3, &out), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &b.Pd, 0x20, 128, 0x3, &in), KOP_SUCCESS);
    std::vector<uint8_t> bytes(128, 0x5A);
    KopUtoKMemcpy(out.BufferVa, bytes.data(), bytes.size());
    ASSERT_EQ(_KopBrakPostWorkRequestToIwarpReceiveQueue(&in, &b, 2), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakPostWorkRequestToIwarpSendQueue(&out, &a, 1), KOP_SUCCESS);
    brakiw_cq_poll_info sent{}, received{};
    ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&a, &sent), KOP_SUCCESS);
    EXPECT_EQ(sent.comp_status, 0u);
    ASSERT_EQ(_KopBrakGetWorkQueueCompletion(&b, &received), KOP_SUCCESS);
    EXPECT_EQ(received.wr_id, 2u);
    std::vector<uint8_t> got(128);
    KopKtoUMemcpy(got.data(), in.BufferVa, got.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, &in), KOP_SUCCESS);

    ASSERT_EQ(_KopBrakFreeIwarpResources(Handle, &b), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakFreeIwarpResources(Handle, &a), KOP_SUCCESS);
    EXPECT_TRUE(Pe().Arp.empty());
    EXPECT_TRUE(Pe().LocalMacs.empty());
    EXPECT_TRUE(Pe().Apbvt.empty());
    EXPECT_TRUE(Pe().Qps.empty());
    EXPECT_TRUE(Pe().Cqs.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(a.LocalPort, 0u);
    EXPECT_EQ(a.LocalIpv4, 0u);
    EXPECT_EQ(_KopBrakFreeIwarpResources(Handle, nullptr), 1u);
    EXPECT_EQ(_KopBrakInitializeIwarpResources(Handle, nullptr, &a), 1u);
    // Without a MAC address nothing is created (the ARP step would otherwise delete an entry).
    KopBrakPeQueueConfig no_mac = ca;
    no_mac.Mac = nullptr;
    const uint64_t doorbells = Pe().Doorbells;
    EXPECT_EQ(_KopBrakInitializeIwarpResources(Handle, &no_mac, &a), 1u);
    EXPECT_EQ(Pe().Doorbells, doorbells);
}

// The QP is refused (its id is taken): what was created stays recorded, and the free skips the
// missing QP and removes the rest.
TEST_F(BrakiwPostsTest, Resources_FailedQueuePairIsFreedWithoutIt) {
    const size_t blocks = DmaBlocks();
    KopBrakPeQueueResources first{}, second{};
    const KopBrakPeQueueConfig config = QueueConfig(kMacA, 1, 0xC0A80101, 0xC0A80102, 1);
    ASSERT_EQ(_KopBrakInitializeIwarpResources(Handle, &config, &first), KOP_SUCCESS);
    KopBrakPeQueueConfig clash = QueueConfig(kMacB, 2, 0xC0A80102, 0xC0A80101, 2);
    clash.QpId = 1;
    EXPECT_EQ(_KopBrakInitializeIwarpResources(Handle, &clash, &second), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(second.Qp.dev, nullptr);
    EXPECT_NE(second.Cq.dev, nullptr);
    EXPECT_EQ(Pe().Arp.size(), 2u);
    ASSERT_EQ(_KopBrakFreeIwarpResources(Handle, &second), KOP_SUCCESS);
    EXPECT_EQ(Pe().Arp.size(), 1u);
    EXPECT_EQ(Pe().LocalMacs.size(), 1u);
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{kPort + 1}));
    EXPECT_EQ(Pe().Qps.size(), 1u);
    ASSERT_EQ(_KopBrakFreeIwarpResources(Handle, &first), KOP_SUCCESS);
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_TRUE(Pe().Arp.empty());
}

}  // namespace

}  // namespace brakiw_posts_test
