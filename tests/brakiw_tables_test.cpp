// The engine's tables of one iWARP test connection against the emulated adapter opened through
// module 5: the local MAC/IP table, the accelerated port bit vector, the protection domain and the
// completion queue. Bad requests post nothing; a failed add gives back the entry it allocated; a CQ
// the engine refuses leaves no memory behind.
#include <gtest/gtest.h>

#include <set>

#include "../adapters/module5/brak_iwarp.h"
#include "../adapters/module5/brakiw_qp.h"
#include "../adapters/module5/brakiw_status.h"
#include "../adapters/module5/brakiw_type.h"
#include "devices/brak/brakpe.h"
#include "devices/emufault.h"
#include "emukopdriver.h"
#include "kopstatus.h"
#include "support/brakadapter.h"

namespace brakiw_tables_test {

namespace {

constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
constexpr uint64_t kMacWord = 0x001B210A0B0Cull;
constexpr uint32_t kIp = 0xC0A80001;

class BrakiwTablesTest : public BrakModuleTest {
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
};

TEST_F(BrakiwTablesTest, LocalMacTable_AllocateAddDelete) {
    uint8_t first = 0xFF;
    ASSERT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &first), KOP_SUCCESS);
    EXPECT_EQ(first, 0);
    uint8_t index = 0xFF;
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_SUCCESS);
    EXPECT_EQ(index, 1);  // the engine's next free entry
    ASSERT_EQ(Pe().LocalMacs.count(1), 1u);
    EXPECT_EQ(Pe().LocalMacs[1], kMacWord);
    // Without an IPv4 address an address buffer stands in; its contents do not enter the command.
    const uint8_t ipv6[16] = {0xFE, 0x80};
    uint8_t second = 0xFF;
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, kMac, 0, ipv6, sizeof(ipv6), 1, &second), KOP_SUCCESS);
    EXPECT_EQ(second, 2);
    // Type 0 is the allocate operation.
    uint8_t third = 0xFF;
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 0, &third), KOP_SUCCESS);
    EXPECT_EQ(third, 3);

    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 2, &index), KOP_SUCCESS);
    EXPECT_EQ(Pe().LocalMacs.count(1), 0u);
    // The engine refuses to delete an entry it does not hold.
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 2, &index), KOP_INITIALIZATION_FAILED);
    // The freed entry is handed out again.
    ASSERT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &index), KOP_SUCCESS);
    EXPECT_EQ(index, 1);
}

TEST_F(BrakiwTablesTest, LocalMacTable_BadRequestsPostNothing) {
    const uint8_t buffer[4] = {};
    struct Case {
        const char* name;
        const uint8_t* mac;
        uint32_t ipv4;
        const void* addresses;
        uint32_t length;
        uint32_t type;
        uint8_t index;
        uint32_t status;
    };
    const Case cases[] = {
        {"delete index 64", nullptr, 0, nullptr, 0, 2, 64, KOP_INITIALIZATION_FAILED},
        {"delete index 255", nullptr, 0, nullptr, 0, 2, 255, KOP_INITIALIZATION_FAILED},
        {"unknown type", kMac, kIp, nullptr, 0, 3, 0, KOP_INITIALIZATION_FAILED},
        {"add without a MAC", nullptr, kIp, nullptr, 0, 1, 0, KOP_INITIALIZATION_FAILED},
        {"add without addresses", kMac, 0, nullptr, 4, 1, 0, KOP_INITIALIZATION_FAILED},
        {"add with an empty buffer", kMac, 0, buffer, 0, 1, 0, KOP_INITIALIZATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t doorbells = Pe().Doorbells;
        uint8_t index = c.index;
        EXPECT_EQ(_KopBrakManagePeIpTable(Handle, c.mac, c.ipv4, c.addresses, c.length, c.type, &index), c.status);
        EXPECT_EQ(Pe().Doorbells, doorbells);
        EXPECT_TRUE(Pe().LocalMacs.empty());
    }
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, nullptr), 1u);
    EXPECT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, nullptr), 1u);
    EXPECT_TRUE(Pe().LocalMacs.empty());
}

// The add completes in error: the entry allocated for it is deleted again.
TEST_F(BrakiwTablesTest, LocalMacTable_FailedAddGivesBackItsEntry) {
    Pe().Completion = emu::EmuFaultOnce(2);  // the allocate's completion is the first, the add's the second
    uint8_t index = 7;
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(index, 7);
    EXPECT_TRUE(Pe().LocalMacs.empty());
    // A failed allocate leaves nothing either.
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_INITIALIZATION_FAILED);
    EXPECT_TRUE(Pe().LocalMacs.empty());
    EXPECT_EQ(index, 7);
}

TEST_F(BrakiwTablesTest, PortBitVector_AddRemove) {
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, true), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 0xFFFF, true), KOP_SUCCESS);
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{5001, 0xFFFF}));
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, false), KOP_SUCCESS);
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{0xFFFF}));
    // A port not in the vector is refused by the engine.
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, false), KOP_INITIALIZATION_FAILED);
    // A completion in error is a failure.
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 80, true), KOP_INITIALIZATION_FAILED);
}

TEST_F(BrakiwTablesTest, ProtectionDomain) {
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 0x1234, &pd), KOP_SUCCESS);
    EXPECT_EQ(pd.tag, BRAKIW_TAG_PD);
    EXPECT_EQ(pd.pd_id, 0x1234u);
    EXPECT_NE(pd.dev, nullptr);
    EXPECT_EQ(_KopBrakCreateProtectionDomain(Handle, 1, nullptr), 1u);
}

TEST_F(BrakiwTablesTest, CompletionQueue_CreateDestroy) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_cq cq{};
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 9, &cq), KOP_SUCCESS);
    ASSERT_EQ(Pe().Cqs.count(9), 1u);
    EXPECT_EQ(Pe().Cqs[9].Entries, 32u);
    EXPECT_EQ(DmaBlocks(), blocks + 2);  // ring and shadow area
    EXPECT_EQ(cq.cq_uk.cq_id, 9u);
    EXPECT_EQ(cq.cq_uk.cq_size, 32u);
    EXPECT_EQ(cq.cq_pa % 128, 0u);
    EXPECT_EQ(cq.shadow_area_pa % 128, 0u);
    EXPECT_EQ(Pe().Cqs[9].Address, cq.cq_pa);
    EXPECT_EQ(Pe().Cqs[9].Shadow, cq.shadow_area_pa);

    // The same id again is refused by the engine: the new record's memory goes back.
    brakiw_sc_cq twin{};
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 9, &twin), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(DmaBlocks(), blocks + 2);
    EXPECT_EQ(twin.dev, nullptr);

    ASSERT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_SUCCESS);
    EXPECT_TRUE(Pe().Cqs.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(cq.cq_uk.cq_base, nullptr);
    // A cleared record is not destroyed twice.
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), 1u);
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 1, nullptr), 1u);
}

// A destroy the engine fails keeps the CQ's memory: the engine may still write into it.
TEST_F(BrakiwTablesTest, CompletionQueue_FailedDestroyKeepsTheRing) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_cq cq{};
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 3, &cq), KOP_SUCCESS);
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_INITIALIZATION_FAILED);
    EXPECT_NE(cq.cq_uk.cq_base, nullptr);
    EXPECT_EQ(DmaBlocks(), blocks + 2);
    ASSERT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_SUCCESS);
    EXPECT_EQ(DmaBlocks(), blocks);
}

TEST_F(BrakiwTablesTest, SteeringTag_RegisterFree) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 5, &pd), KOP_SUCCESS);
    KopBrakPeSteeringTag stag{};
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 0x100, 1500, 0x3, &stag), KOP_SUCCESS);
    ASSERT_EQ(Pe().Stags.count(0x100), 1u);
    const emu::EmuBrakPeStag& region = Pe().Stags[0x100];
    EXPECT_TRUE(region.Registered);
    EXPECT_EQ(region.PdId, 5u);
    EXPECT_EQ(region.Length, 1500u);
    EXPECT_EQ(region.Physical, stag.BufferPa);
    EXPECT_EQ(DmaBlocks(), blocks + 1);
    EXPECT_NE(stag.BufferVa, nullptr);
    EXPECT_EQ(stag.Length, 1500u);
    EXPECT_EQ(stag.Pd, &pd);
    EXPECT_EQ(stag.StagIndex, 0x100u);

    // An index in use is refused: nothing of the second registration stays.
    KopBrakPeSteeringTag twin{};
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 0x100, 64, 0, &twin), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(DmaBlocks(), blocks + 1);
    EXPECT_EQ(twin.BufferVa, nullptr);

    ASSERT_EQ(_KopBrakFreePeSteeringTag(Handle, &stag), KOP_SUCCESS);
    EXPECT_TRUE(Pe().Stags.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(stag.BufferVa, nullptr);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, nullptr), 1u);
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, nullptr, 1, 64, 0, &stag), 1u);
}

// The registration fails after the STag was allocated: the STag and the buffer go back.
TEST_F(BrakiwTablesTest, SteeringTag_FailedRegistrationGivesBackTheStag) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 2, &pd), KOP_SUCCESS);
    Pe().Completion = emu::EmuFaultOnce(2);  // the allocate's completion is the first
    KopBrakPeSteeringTag stag{};
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 7, 256, 0, &stag), KOP_INITIALIZATION_FAILED);
    EXPECT_TRUE(Pe().Stags.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(stag.BufferVa, nullptr);
}

TEST_F(BrakiwTablesTest, Completion_EmptyOrMissingCq) {
    KopBrakPeQueueResources resources{};
    brakiw_cq_poll_info completion{};
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(nullptr, &completion), 1u);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, nullptr), 1u);
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 4, &resources.Cq), KOP_SUCCESS);
    // Nothing completed yet: an empty CQ is a failure.
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &resources.Cq), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_FEATURE_NOT_ENABLED_HW);
}

// Without a control QP (engine released) every operation refuses with 0xC86A1005 and posts nothing.
TEST_F(BrakiwTablesTest, WithoutControlQueuePair) {
    ASSERT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
    const uint64_t doorbells = Pe().Doorbells;
    uint8_t index = 0;
    brakiw_sc_pd pd{};
    EXPECT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &index), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 1, true), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakCreateProtectionDomain(Handle, 1, &pd), KOP_FAILED_ENABLE_QUEUE);
    brakiw_sc_cq cq{};
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 1, &cq), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(pd.tag, 0u);
    EXPECT_EQ(Pe().Doorbells, doorbells);
}

}  // namespace

}  // namespace brakiw_tables_test
