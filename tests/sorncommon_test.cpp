// The switch shared code's common functions on an opened emulated PF: bus information, the MSI-X
// vector count, queue stop, and the queue counters across wraps, moving high words, owner changes
// and rebinding.
#include <gtest/gtest.h>

#include "../adapters/module6/sorn_api.h"
#include "../adapters/module6/sorn_common.h"
#include "emupci.h"
#include "support/sornmodule.h"

namespace sorncommon_test {

class SornCommonTest : public SornModuleTest {
protected:
    sorn_hw* Hw() { return &State()->Hw; }
    void SetReg(uint32_t word, uint32_t value) { Model().Poke(word * 4, value); }
    void PokeConfig(uint32_t offset, uint16_t value) {
        emu::EmuPciBus::Poke(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0), offset, 2, value);
    }
    // Sets queue 0's transmit byte counter (a 48-bit value in two words).
    void SetTxBytes(uint64_t value) {
        SetReg(SORN_TQBC_L, static_cast<uint32_t>(value));
        SetReg(SORN_TQBC_L + 1, static_cast<uint32_t>(value >> 32));
    }
};

TEST_F(SornCommonTest, BusInformationAndMsixCount) {
    ASSERT_EQ(OpenPf("link_speed=3 link_width=8 max_payload=256 max_payload_supported=512 msix_vectors=2048"),
              KOP_SUCCESS);
    EXPECT_EQ(Hw()->link.speed, 8000u);
    EXPECT_EQ(Hw()->link.width, 8u);
    EXPECT_EQ(Hw()->link.payload, 2u);
    EXPECT_EQ(Hw()->link_caps.payload, 3u);
    EXPECT_EQ(Hw()->msix_vectors, 256);  // table size 0x7FF: 2048 capped at 256
    struct Case {
        uint16_t LinkCaps;
        uint32_t Width, Speed;
    };
    const Case cases[] = {{0x0031, 0, 2500}, {0x0044, 4, 0}, {0x0012, 1, 5000}, {0x0080, 8, 0}};
    for (const Case& c : cases) {
        PokeConfig(0x7C, c.LinkCaps);
        EXPECT_EQ(sorn_get_bus_info_generic(Hw()), SORN_SUCCESS);
        EXPECT_EQ(Hw()->link_caps.width, c.Width) << c.LinkCaps;
        EXPECT_EQ(Hw()->link_caps.speed, c.Speed) << c.LinkCaps;
    }
    PokeConfig(0xB2, 0x003F);
    EXPECT_EQ(sorn_get_pcie_msix_count_generic(Hw()), 64);
}

TEST_F(SornCommonTest, DisablingQueuesClearsEnablesAndGivesUpOnAStuckQueue) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    Hw()->started = 1;
    for (uint32_t q = 0; q < 2; ++q) {
        SetReg(sorn_queue_reg(SORN_TXDCTL, q), 0x4000 | 0x7);
        SetReg(sorn_queue_reg(SORN_RXQCTL, q), 0x1 | 0x30);
    }
    // Queue 2's transmit register reads all ones whatever is written: it counts as stopped.
    Model().AfterWindowRead = [](emu::EmuSornModel& m, uint32_t offset) {
        if (offset == sorn_queue_reg(SORN_TXDCTL, 2) * 4) m.Poke(offset, 0xFFFFFFFF);
    };
    SetReg(sorn_queue_reg(SORN_TXDCTL, 2), 0xFFFFFFFF);
    SetReg(sorn_queue_reg(SORN_RXQCTL, 2), 0);
    EXPECT_EQ(sorn_disable_queues_generic(Hw(), 3), SORN_SUCCESS);
    EXPECT_EQ(Hw()->started, 0);
    EXPECT_EQ(Model().Peek(sorn_queue_reg(SORN_TXDCTL, 1) * 4), 0x7u);
    EXPECT_EQ(Model().Peek(sorn_queue_reg(SORN_RXQCTL, 1) * 4), 0x30u);
    EXPECT_EQ(sorn_disable_queues_generic(Hw(), 0), SORN_SUCCESS);

    // A receive queue whose enable bit comes back (set again whenever its transmit register, read
    // first, is read): the shared budget runs out.
    Model().AfterWindowRead = [](emu::EmuSornModel& m, uint32_t offset) {
        if (offset == sorn_queue_reg(SORN_TXDCTL, 1) * 4) m.Poke(sorn_queue_reg(SORN_RXQCTL, 1) * 4, 0x1);
    };
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(sorn_disable_queues_generic(Hw(), 2), SORN_ERR_REQUESTS_PENDING);
    EXPECT_GE(Host->host().NowNanoseconds() - start, uint64_t{SORN_QUEUE_STOP_POLLS} * 1000);
    EXPECT_EQ(sorn_stop_hw(Hw()), SORN_ERR_REQUESTS_PENDING);
}

TEST_F(SornCommonTest, ThirtyTwoAndFortyEightBitCountersAcrossTheirWraps) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_queue_counters q{};
    SetReg(SORN_TXQCTL, 5);
    SetReg(SORN_TQPC, 0xFFFFFFF0);
    SetTxBytes(0xFFFFFFFFFFF0ULL);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);  // first update: bases only
    EXPECT_EQ(q.tx_packets.count, 0u);
    EXPECT_EQ(q.tx_bytes.count, 0u);
    SetReg(SORN_TQPC, 0x10);
    SetTxBytes(0x10);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.tx_packets.count, 0x20u);
    EXPECT_EQ(q.tx_bytes.count, 0x20u);
    SetReg(SORN_TQPC, 0x11);
    SetTxBytes(0x1000000010ULL);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.tx_packets.count, 0x21u);
    EXPECT_EQ(q.tx_bytes.count, 0x1000000020u);
}

TEST_F(SornCommonTest, HighWordMovingBetweenReadsIsReadAgain) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_queue_counters q{};
    SetReg(SORN_TQPC, 1);
    SetTxBytes(0x1FFFFFFF0ULL);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    SetReg(SORN_TQPC, 2);
    // After the first read of the high word the counter carries into it.
    int high_reads = 0;
    Model().AfterWindowRead = [&](emu::EmuSornModel& m, uint32_t offset) {
        if (offset != (SORN_TQBC_L + 1) * 4 || ++high_reads != 1) return;
        m.Poke(SORN_TQBC_L * 4, 0x10);
        m.Poke((SORN_TQBC_L + 1) * 4, 2);
    };
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.tx_bytes.count, 0x20u);
    EXPECT_GE(high_reads, 3);

    // A high word that never settles ends the reading after a bounded number of tries.
    uint32_t moving = 3;
    int reads = 0;
    Model().AfterWindowRead = [&](emu::EmuSornModel& m, uint32_t offset) {
        if (offset == (SORN_TQBC_L + 1) * 4) m.Poke(offset, ++moving), ++reads;
    };
    SetReg(SORN_TQPC, 3);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_LE(reads, static_cast<int>(2 * SORN_COUNTER_READ_TRIES + 2));
}

TEST_F(SornCommonTest, OwnerChangeDuringTheReadingAndRebindingTakeBasesOnly) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_queue_counters q{};
    const uint32_t owner_reg = SORN_RXQCTL * 4;
    SetReg(SORN_RXQCTL, 7 << 2);
    SetReg(SORN_RQPC, 100);
    SetReg(SORN_RQPD, 1);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    SetReg(SORN_RQPC, 110);
    SetReg(SORN_RQPD, 2);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.rx_packets.count, 10u);
    EXPECT_EQ(q.rx_drops.count, 1u);

    // The queue changes hands between the first owner read and the second: the reading is done
    // again under the new owner, and only bases are taken.
    int owner_reads = 0;
    Model().AfterWindowRead = [&](emu::EmuSornModel& m, uint32_t offset) {
        if (offset != owner_reg || ++owner_reads != 1) return;
        m.Poke(owner_reg, 9 << 2);
        m.Poke(SORN_RQPC * 4, 500);
    };
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_GE(owner_reads, 3);
    EXPECT_EQ(q.rx_packets.count, 10u);
    EXPECT_EQ(q.rx_packets.base_lo, 500u);
    Model().AfterWindowRead = nullptr;
    SetReg(SORN_RQPC, 505);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.rx_packets.count, 15u);

    // After rebinding the first update takes bases, the second counts.
    sorn_clear_queue_stat_owners(&q, 1);
    SetReg(SORN_RQPC, 600);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.rx_packets.count, 15u);
    SetReg(SORN_RQPC, 601);
    sorn_update_hw_stats_q(Hw(), &q, 0, 1);
    EXPECT_EQ(q.rx_packets.count, 16u);
}

TEST_F(SornCommonTest, EmptySlotsAnswerNotImplementedAndTheVfLeavesPfOnlySlotsEmpty) {
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    EXPECT_EQ(sorn_get_fault(Hw(), 0, nullptr), SORN_NOT_IMPLEMENTED);
    EXPECT_EQ(Hw()->mac_ops.request_lport_map, nullptr);
    EXPECT_TRUE(sorn_is_slot_appropriate(Hw()));
    sorn_set_dma_mask(Hw(), ~0ULL);  // nothing happens
    EXPECT_EQ(Hw()->lport_map, SORN_LPORT_MAP_NONE);
    EXPECT_EQ(Hw()->iov_ops.assign_resources, nullptr);
    EXPECT_EQ(sorn_start_hw(Hw()), SORN_SUCCESS);
    EXPECT_EQ(Hw()->started, 1);
}

}  // namespace sorncommon_test
