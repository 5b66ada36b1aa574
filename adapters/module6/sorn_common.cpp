// The functions the switch PF and VF share.
#include "sorn_common.h"

#include "sorn_osdep.h"

namespace {

// PCI configuration words of the PCI Express capability, where the chip has it.
constexpr uint32_t kSornCfgDeviceCaps = 0x74;
// These are byte offsets. They fit the standard PCI Express capability layout from a base of 0x70:
// device control at +0x08, link capabilities at +0x0C and link status at +0x12.
constexpr uint32_t kSornCfgDeviceControl = 0x78;
constexpr uint32_t kSornCfgLinkCaps = 0x7C;
constexpr uint32_t kSornCfgLinkStatus = 0x82;
// This word belongs to the MSI-X capability, not to the PCI Express one.
constexpr uint32_t kSornCfgMsixControl = 0xB2;

constexpr uint32_t kSornMaxMsixVectors = 256;
constexpr uint64_t kSornMask48 = 0xFFFFFFFFFFFFULL;

// Width (bits 9-4) and speed (bits 3-0) of a link capabilities or link status word.
void SornDecodeLink(uint16_t word, sorn_pcie_link* link) {
    // The word 0x0043 gives width 4 and speed code 3, hence 8000 megatransfers per second. Widths
    // other than 1, 2, 4 and 8 and unlisted speed codes decode to 0, which means unknown.
    const uint32_t width = (word >> 4) & 0x3F;
    link->width = width == 1 || width == 2 || width == 4 || width == 8 ? width : 0;
    switch (word & 0xF) {
        case 1: link->speed = 2500; break;
        case 2: link->speed = 5000; break;
        case 3: link->speed = 8000; break;
        default: link->speed = 0; break;
    }
}

bool SornQueueStopped(sorn_hw* hw, uint32_t queue) {
    const uint32_t tx = sorn_rd32(hw, sorn_queue_reg(SORN_TXDCTL, queue));
    const uint32_t rx = sorn_rd32(hw, sorn_queue_reg(SORN_RXQCTL, queue));
    // All ones is what a read returns when the device no longer answers. It counts as stopped,
    // since the enable bit would otherwise read as set and the caller would wait out its whole
    // budget.
    const bool tx_stopped = tx == 0xFFFFFFFF || (tx & SORN_TXDCTL_ENABLE) == 0;
    const bool rx_stopped = rx == 0xFFFFFFFF || (rx & SORN_RXQCTL_ENABLE) == 0;
    return tx_stopped && rx_stopped;
}

}  // namespace

int32_t sorn_init_ops_generic(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    hw->mac_ops.get_bus_info = sorn_get_bus_info_generic;
    // Forgetting the map makes the host-state step ask for it again, where a request operation
    // exists.
    hw->lport_map = SORN_LPORT_MAP_NONE;
    return SORN_SUCCESS;
}

int32_t sorn_get_bus_info_generic(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    SornDecodeLink(sorn_read_pci_cfg_word(hw, kSornCfgLinkCaps), &hw->link_caps);
    const uint32_t payload_caps = sorn_read_pci_cfg_word(hw, kSornCfgDeviceCaps) & 0x7;
    // PCI Express encodes the payload as 0 for 128, 1 for 256 and 2 for 512 bytes. Adding one
    // frees 0 to stand for any larger code, so 256 bytes is stored as 2.
    hw->link_caps.payload = payload_caps <= 2 ? payload_caps + 1 : 0;
    SornDecodeLink(sorn_read_pci_cfg_word(hw, kSornCfgLinkStatus), &hw->link);
    // The payload in force sits in bits 7-5 of device control, not in bits 2-0 as in the
    // capabilities word: 0x0020 gives code 1, stored as 2.
    const uint32_t payload = (sorn_read_pci_cfg_word(hw, kSornCfgDeviceControl) >> 5) & 0x7;
    hw->link.payload = payload <= 2 ? payload + 1 : 0;
    return SORN_SUCCESS;
}

uint16_t sorn_get_pcie_msix_count_generic(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // The field holds the table size minus one, so 0x0FF means 256 vectors. The cap also covers an
    // all-ones reading, which would otherwise give 2048.
    uint32_t count = (sorn_read_pci_cfg_word(hw, kSornCfgMsixControl) & 0x7FF) + 1;
    if (count > kSornMaxMsixVectors) count = kSornMaxMsixVectors;
    return static_cast<uint16_t>(count);
}

int32_t sorn_start_hw_generic(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    hw->started = 1;
    return SORN_SUCCESS;
}

int32_t sorn_disable_queues_generic(sorn_hw* hw, uint16_t count) {
    SORN_DEBUGFUNC();
    // Cleared before any queue is disabled, because the host-state step takes a disabled queue on
    // a started device as a reason to request a reset.
    hw->started = 0;
    if (hw->reg_base == nullptr) return SORN_SUCCESS;
    // The first pass clears every enable bit and the second waits, so the queues drain side by
    // side. The read-modify-write keeps the other bits of each control register.
    for (uint32_t q = 0; q < count; ++q) {
        const uint32_t tx = sorn_queue_reg(SORN_TXDCTL, q);
        const uint32_t rx = sorn_queue_reg(SORN_RXQCTL, q);
        sorn_wr32(hw, tx, sorn_rd32(hw, tx) & ~SORN_TXDCTL_ENABLE);
        sorn_wr32(hw, rx, sorn_rd32(hw, rx) & ~SORN_RXQCTL_ENABLE);
    }
    // Without this read the disabling writes might still be on their way when polling starts.
    static_cast<void>(sorn_rd32(hw, SORN_CTRL));
    sorn_usec_delay(1);
    uint32_t budget = SORN_QUEUE_STOP_POLLS;
    for (uint32_t q = 0; q < count; ++q) {
        while (!SornQueueStopped(hw, q)) {
            // The shared budget bounds the delay to about 1 ms for the whole call, however many
            // queues there are. On this return the remaining queues have been told to stop but
            // were not checked.
            if (budget == 0) return SORN_ERR_REQUESTS_PENDING;
            --budget;
            sorn_usec_delay(1);
        }
    }
    return SORN_SUCCESS;
}

int32_t sorn_stop_hw_generic(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    return sorn_disable_queues_generic(hw, hw->queue_count);
}

int32_t sorn_get_host_state_generic(sorn_hw* hw, bool* host_ready) {
    SORN_DEBUGFUNC();
    sorn_mailbox* mbx = &hw->mailbox;
    // Transmit queue 0 stands in for the whole device here: all ones means absent, and a clear
    // enable bit means the device is not running.
    const uint32_t txdctl = sorn_rd32(hw, SORN_TXDCTL);
    // The mailbox's step; a mailbox not set up has no process operation.
    if (mbx->ops.process != nullptr) static_cast<void>(mbx->ops.process(hw, mbx));
    const bool absent = txdctl == 0xFFFFFFFF;
    const bool disabled = (txdctl & SORN_TXDCTL_ENABLE) == 0;
    // The flag stays set across calls until the port map is seen on an open mailbox, so one
    // disabled reading forces the full check again.
    if (absent || disabled) hw->host_state_stale = 1;
    // Two cases end here: an absent device, reported as not ready but without an error, and a
    // running device with nothing stale, reported as ready.
    if (absent || hw->host_state_stale == 0) {
        *host_ready = hw->host_state_stale == 0;
        return SORN_SUCCESS;
    }
    if ((disabled && hw->started != 0) || mbx->tx_retry_budget == 0) {
        *host_ready = false;
        return SORN_ERR_RESET_REQUESTED;
    }
    if (mbx->state != SORN_STATE_OPEN) {
        *host_ready = false;
        return SORN_SUCCESS;
    }
    if (hw->lport_map != SORN_LPORT_MAP_NONE) {
        hw->host_state_stale = 0;
        *host_ready = true;
        return SORN_SUCCESS;
    }
    if (hw->mac_ops.request_lport_map == nullptr) {
        *host_ready = false;
        return SORN_SUCCESS;
    }
    // The stale flag is still set at this point, so the host counts as ready only if the request
    // operation clears it. Otherwise a later call finishes the job once lport_map has been filled.
    const int32_t status = hw->mac_ops.request_lport_map(hw);
    *host_ready = hw->host_state_stale == 0;
    return status;
}

// ---- counters ----

uint32_t sorn_read_hw_stats_32b(sorn_hw* hw, uint32_t reg, sorn_counter* stat) {
    if (hw->reg_base == nullptr) {
        // Clearing base_hi drops the owner mark, so the first reading after the registers return
        // only sets a new base.
        stat->base_hi = 0;
        return 0;
    }
    // Unsigned subtraction survives one wrap of the register: base 0xFFFFFFF0 and reading 0x10
    // give 0x20.
    return sorn_rd32(hw, reg) - stat->base_lo;
}

uint64_t sorn_read_hw_stats_48b(sorn_hw* hw, uint32_t reg, sorn_counter* stat) {
    if (hw->reg_base == nullptr) return 0;
    uint32_t high = sorn_rd32(hw, reg + 1);
    uint32_t low = 0;
    // The two halves cannot be read at once. If the high word changed around the low read, the low
    // word may belong to either value, so it is read again against the newer high word.
    for (uint32_t tries = 0; tries < SORN_COUNTER_READ_TRIES; ++tries) {
        low = sorn_rd32(hw, reg);
        const uint32_t again = sorn_rd32(hw, reg + 1);
        if (again == high) break;
        high = again;
    }
    // The mask makes the subtraction wrap at 48 bits: a base of 0xFFFFFFFFFFF0 and a reading of
    // 0x10 give 0x20.
    const uint64_t difference =
        (static_cast<uint64_t>(high - stat->base_hi) << 32) + low - static_cast<uint64_t>(stat->base_lo);
    return difference & kSornMask48;
}

void sorn_update_hw_base_32b(sorn_counter* stat, uint32_t delta) { stat->base_lo += delta; }

void sorn_update_hw_base_48b(sorn_counter* stat, uint64_t delta) {
    if (delta == 0) return;
    // The 64-bit sum carries into the high half: base_lo 0xFFFFFFFF plus 2 leaves 1 and raises
    // base_hi by one. base_hi may grow past 16 bits, which the 48-bit mask of the reader cancels.
    const uint64_t sum = stat->base_lo + delta;
    stat->base_lo = static_cast<uint32_t>(sum);
    stat->base_hi += static_cast<uint32_t>(sum >> 32);
}

void sorn_update_hw_stats_tx_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx) {
    const uint32_t owner_reg = sorn_queue_reg(SORN_TXQCTL, idx);
    uint32_t owner = 0, packets = 0;
    uint64_t bytes = 0;
    // The owner is read before and after the counters, and a change in between repeats the
    // reading, so that one owner's traffic is not credited to another.
    for (uint32_t tries = 0; tries < SORN_COUNTER_READ_TRIES; ++tries) {
        owner = hw->reg_base == nullptr ? 0 : sorn_rd32(hw, owner_reg) & SORN_TXQCTL_OWNER_MASK;
        packets = sorn_read_hw_stats_32b(hw, sorn_queue_reg(SORN_TQPC, idx), &q->tx_packets);
        bytes = packets != 0 ? sorn_read_hw_stats_48b(hw, sorn_queue_reg(SORN_TQBC_L, idx), &q->tx_bytes) : 0;
        if (hw->reg_base == nullptr || (sorn_rd32(hw, owner_reg) & SORN_TXQCTL_OWNER_MASK) == owner) break;
    }
    const uint32_t mark = owner | SORN_STAT_OWNER_VALID;
    // The difference is added only if the queue had this same owner at the previous update. A
    // first reading, or one after a change of owner, just moves the bases below.
    if (hw->reg_base != nullptr && q->tx_packets.base_hi == mark) {
        q->tx_packets.count += packets;
        q->tx_bytes.count += bytes;
    }
    sorn_update_hw_base_32b(&q->tx_packets, packets);
    sorn_update_hw_base_48b(&q->tx_bytes, bytes);
    q->tx_packets.base_hi = hw->reg_base == nullptr ? 0 : mark;
}

void sorn_update_hw_stats_rx_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx) {
    const uint32_t owner_reg = sorn_queue_reg(SORN_RXQCTL, idx);
    // For example, the register value 0x15 is enabled and has owner 5.
    const auto owner_of = [](uint32_t value) { return (value >> SORN_RXQCTL_OWNER_SHIFT) & SORN_RXQCTL_OWNER_MASK; };
    uint32_t owner = 0, drops = 0, packets = 0;
    uint64_t bytes = 0;
    for (uint32_t tries = 0; tries < SORN_COUNTER_READ_TRIES; ++tries) {
        owner = hw->reg_base == nullptr ? 0 : owner_of(sorn_rd32(hw, owner_reg));
        drops = sorn_read_hw_stats_32b(hw, sorn_queue_reg(SORN_RQPD, idx), &q->rx_drops);
        packets = sorn_read_hw_stats_32b(hw, sorn_queue_reg(SORN_RQPC, idx), &q->rx_packets);
        bytes = packets != 0 ? sorn_read_hw_stats_48b(hw, sorn_queue_reg(SORN_RQBC_L, idx), &q->rx_bytes) : 0;
        if (hw->reg_base == nullptr || owner_of(sorn_rd32(hw, owner_reg)) == owner) break;
    }
    const uint32_t mark = owner | SORN_STAT_OWNER_VALID;
    // The mark in rx_packets.base_hi vouches for all three receive counters; drops and bytes carry
    // none of their own.
    if (hw->reg_base != nullptr && q->rx_packets.base_hi == mark) {
        q->rx_drops.count += drops;
        q->rx_packets.count += packets;
        q->rx_bytes.count += bytes;
    }
    sorn_update_hw_base_32b(&q->rx_drops, drops);
    sorn_update_hw_base_32b(&q->rx_packets, packets);
    sorn_update_hw_base_48b(&q->rx_bytes, bytes);
    q->rx_packets.base_hi = hw->reg_base == nullptr ? 0 : mark;
}

void sorn_update_hw_stats_q(sorn_hw* hw, sorn_queue_counters* q, uint32_t idx, uint32_t count) {
    SORN_DEBUGFUNC();
    for (uint32_t i = 0; i < count; ++i) {
        // idx offsets only the hardware queue, not the array: with idx 8, q[0] receives the
        // counters of queue 8.
        sorn_update_hw_stats_tx_q(hw, &q[i], idx + i);
        sorn_update_hw_stats_rx_q(hw, &q[i], idx + i);
    }
}

void sorn_clear_queue_stat_owners(sorn_queue_counters* q, uint32_t count) {
    SORN_DEBUGFUNC();
    for (uint32_t i = 0; i < count; ++i) {
        // Removing the marks keeps the accumulated counts but makes the next update rebase without
        // adding, so traffic in between is left out.
        q[i].tx_packets.base_hi = 0;
        q[i].rx_packets.base_hi = 0;
    }
}
