// The functions the switch PF and VF share: the generic operations, bus information, the MSI-X
// vector count, queue stop, host state and the statistics counters.
#pragma once

#include <cstdint>

#include "sorn_type.h"

// Registers (word indices) of these functions; per-queue copies are SORN_QUEUE_STRIDE apart.
constexpr uint32_t SORN_CTRL = 0x0000;              // read to flush posted writes
constexpr uint32_t SORN_TXDCTL = 0x8006;            // bit 14 enable
constexpr uint32_t SORN_TXDCTL_ENABLE = 0x4000;
constexpr uint32_t SORN_TXQCTL = 0x8007;            // bits 6-0 owner ID
constexpr uint32_t SORN_TXQCTL_OWNER_MASK = 0x7F;
constexpr uint32_t SORN_TQPC = 0x8009;              // transmit packets
constexpr uint32_t SORN_TQBC_L = 0x800A;            // transmit bytes, low word; high at + 1
constexpr uint32_t SORN_RXQCTL = 0x4006;            // bit 0 enable, bits 8-2 owner ID
constexpr uint32_t SORN_RXQCTL_ENABLE = 0x1;
constexpr uint32_t SORN_RXQCTL_OWNER_SHIFT = 2;
constexpr uint32_t SORN_RXQCTL_OWNER_MASK = 0x7F;
constexpr uint32_t SORN_RQPC = 0x400A;              // receive packets
constexpr uint32_t SORN_RQPD = 0x400B;              // receive drops
constexpr uint32_t SORN_RQBC_L = 0x400C;            // receive bytes, low word; high at + 1

constexpr uint32_t sorn_queue_reg(uint32_t reg, uint32_t queue) { return reg + SORN_QUEUE_STRIDE * queue; }

// Polls of the queue stop (one budget for all queues, 1 microsecond apart).
constexpr uint32_t SORN_QUEUE_STOP_POLLS = 1000;
// Readings of a 48-bit counter until its high word reads the same twice, and repetitions of a
// queue's reading while its owner changes: a device that never settles ends the reading there.
constexpr uint32_t SORN_COUNTER_READ_TRIES = 16;
// The owner mark kept in a 32-bit counter's base_hi.
constexpr uint32_t SORN_STAT_OWNER_VALID = 0x80000000;

int32_t sorn_init_ops_generic(sorn_hw* hw);
int32_t sorn_get_bus_info_generic(sorn_hw* hw);
uint16_t sorn_get_pcie_msix_count_generic(sorn_hw* hw);
int32_t sorn_start_hw_generic(sorn_hw* hw);
int32_t sorn_disable_queues_generic(sorn_hw* hw, uint16_t count);
int32_t sorn_stop_hw_generic(sorn_hw* hw);
int32_t sorn_get_host_state_generic(sorn_hw* hw, bool* host_ready);

// Counters.
uint32_t sorn_read_hw_stats_32b(sorn_hw* hw, uint32_t reg, sorn_counter* stat);
uint64_t sorn_read_hw_stats_48b(sorn_hw* hw, uint32_t reg, sorn_counter* stat);
void sorn_update_hw_base_32b(sorn_counter* stat, uint32_t delta);
void sorn_update_hw_base_48b(sorn_counter* stat, uint64_t delta);
void sorn_update_hw_stats_tx_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx);
void sorn_update_hw_stats_rx_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx);
void sorn_update_hw_stats_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx, uint32_t count);
void sorn_clear_queue_stat_owners(sorn_queue_counters* q, uint32_t count);
