// The switch PF's operations and its side of the switch-manager conversation.
#include "sorn_pf.h"

#include <cstring>

#include "sorn_common.h"
#include "sorn_mbx.h"
#include "sorn_osdep.h"
#include "sorn_tlv.h"

namespace {

constexpr uint32_t kSornPfMsgWords = 8;  // the largest message the PF builds: header, attribute, 3 words
constexpr uint32_t kSornPfVlans = 4096;
constexpr uint32_t kSornPfVectors = 256;
constexpr uint32_t kSornPfDecoders = 8;
constexpr uint32_t kSornPfResetWaitUs = 1000;
constexpr uint32_t kSornPfItrRunning = 0x400;
constexpr uint32_t kSornPfAltMacHigh = 0x00DEADFF;
constexpr uint32_t kSornPfAltMacLow = 0xFFBEEFFF;
constexpr uint32_t kSornPfAltLportMap = 0xFF007000;

// lport_map holds the mask in its upper half and the base in its lower half: 0xFF007000 gives mask
// 0xFF00 and base 0x7000, so glorts 0x7000-0x70FF are valid.
uint16_t SornPfMask(const sorn_hw* hw) { return static_cast<uint16_t>(hw->lport_map >> 16); }
uint16_t SornPfBase(const sorn_hw* hw) { return static_cast<uint16_t>(hw->lport_map); }

// Queues a message on the PF's switch-manager mailbox; a mailbox never set up is a closed one.
int32_t SornPfSend(sorn_hw* hw, const uint32_t* msg) {
    sorn_mailbox* mbx = &hw->mailbox;
    if (mbx->ops.enqueue_tx == nullptr) return SORN_MBX_ERR_NO_MBX;
    // Success means only that the message was queued. The switch manager's answer comes in through
    // sorn_pf_sm_handlers, and an error report ends up in hw->sm_error.
    return mbx->ops.enqueue_tx(hw, mbx, msg);
}

// A message with one 4-byte value attribute.
int32_t SornPfSendValue(sorn_hw* hw, uint16_t msg_id, uint16_t attr_id, uint32_t value) {
    uint32_t msg[kSornPfMsgWords] = {};
    sorn_tlv_msg_init(msg, msg_id);
    sorn_tlv_attr_put_value(msg, attr_id, value, 4);
    return SornPfSend(hw, msg);
}

bool SornPfIsMulticast(const uint8_t* mac) { return (mac[0] & 0x1) != 0; }
bool SornPfIsZero(const uint8_t* mac) {
    static constexpr uint8_t kZero[6] = {};
    return std::memcmp(mac, kZero, sizeof(kZero)) == 0;
}

// Bits first..last (0-31) of a word.
uint32_t SornPfBitRun(uint32_t first, uint32_t last) {
    // Worked out in 64 bits because a full run, 0 to 31, shifts by 32, which a 32-bit value
    // doesn't allow. Bits 5 to 7 give 7 << 5 = 0xE0.
    const uint64_t run = ((uint64_t{1} << (last - first + 1)) - 1) << first;
    return static_cast<uint32_t>(run);
}

// The global counters take bases on their first update after a rebind (base_hi carries the mark).
void SornPfUpdateGlobals(sorn_hw* hw, sorn_counters* stats) {
    for (uint32_t i = 0; i < SORN_GLOBAL_COUNTERS; ++i) {
        sorn_counter* counter = &stats->global[i];
        const uint32_t delta = sorn_read_hw_stats_32b(hw, SORN_PF_GLOBAL_STATS + i, counter);
        // Without a register base the delta is dropped, and count, base and mark stay as they
        // were.
        if (hw->reg_base == nullptr) continue;
        // An unmarked counter skips the addition but still gets its base and mark below, so
        // counting starts with the following update.
        if (counter->base_hi == SORN_STAT_OWNER_VALID) counter->count += delta;
        sorn_update_hw_base_32b(counter, delta);
        counter->base_hi = SORN_STAT_OWNER_VALID;
    }
}

uint32_t SornPfQueueStatCount(const sorn_hw* hw) {
    // Capped at SORN_PF_QUEUES, the same number of queue entries that sorn_rebind_hw_stats_pf
    // clears.
    return hw->queue_count < SORN_PF_QUEUES ? hw->queue_count : SORN_PF_QUEUES;
}

}  // namespace

bool sorn_glort_valid_pf(const sorn_hw* hw, uint16_t glort) { return (glort & SornPfMask(hw)) == SornPfBase(hw); }

// Clears the moderation and queue map registers and disables the queues before it asks for the
// reset. An error return before the DMA_CTRL write leaves the device quieted but not reset.
int32_t sorn_reset_hw_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    sorn_wr32(hw, SORN_PF_EIMR, 0x55555555);
    sorn_wr32(hw, SORN_PF_ITR_CHAIN, 0);
    sorn_wr32(hw, SORN_PF_ITR_CTRL, 0);
    for (uint32_t i = 0; i < SORN_PF_QMAP_ENTRIES; ++i) sorn_wr32(hw, SORN_PF_TX_QMAP + i, 0);
    for (uint32_t i = 0; i < SORN_PF_QMAP_ENTRIES; ++i) sorn_wr32(hw, SORN_PF_RX_QMAP + i, 0);
    const int32_t stopped = sorn_disable_queues_generic(hw, SORN_MAX_QUEUES);
    // Requests still pending don't prevent the reset. They are counted, and the DMA busy test is
    // skipped because it belongs to the branch for queues that stopped normally.
    if (stopped == SORN_ERR_REQUESTS_PENDING) {
        ++hw->busy_reset_count;
    } else if (stopped != SORN_SUCCESS) {
        return stopped;
    } else if ((sorn_rd32(hw, SORN_PF_DMA_CTRL) & SORN_PF_DMA_BUSY) != 0) {
        return SORN_ERR_DMA_PENDING;
    }
    sorn_wr32(hw, SORN_PF_DMA_CTRL, SORN_PF_DMA_RESET);
    // The value is not needed: the read pushes the posted reset write out to the device, so the
    // delay starts after the reset has been requested.
    static_cast<void>(sorn_rd32(hw, SORN_CTRL));
    sorn_usec_delay(kSornPfResetWaitUs);
    // A failed register read gives 0, so it is reported as a failed reset too.
    if ((sorn_rd32(hw, SORN_PF_RESET_STATUS) & SORN_PF_RESET_DONE) == 0) return SORN_ERR_RESET_FAILED;
    return SORN_SUCCESS;
}

// Sets up decoders, interrupt moderation, queues and DMA, then records the queue count and VF
// capacity that other code takes from hw. Nothing here returns an error.
int32_t sorn_init_hw_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    sorn_wr32(hw, SORN_PF_DGLORTDEC, 0);
    sorn_wr32(hw, SORN_PF_DGLORTMAP, 0);
    // In the layout sorn_configure_dglort_map_pf uses, mask above and glort below, 0xFFFF is an
    // empty mask with glort 0xFFFF. Entry 0 has zero in both halves.
    for (uint32_t i = 1; i < kSornPfDecoders; ++i) sorn_wr32(hw, SORN_PF_DGLORTMAP + i, 0xFFFF);
    sorn_wr32(hw, SORN_PF_ITR_CHAIN, 0);
    sorn_wr32(hw, SORN_PF_ITR_LAST, 0);
    // Links each vector to the one below it: vector 5 writes 4 at SORN_PF_ITR_CHAIN + 10. Vector
    // 0, written above, points to itself.
    for (uint32_t v = 1; v < kSornPfVectors; ++v) sorn_wr32(hw, SORN_PF_ITR_CHAIN + 2 * v, v - 1);
    // Started only after the whole chain is written.
    sorn_wr32(hw, SORN_PF_ITR_CTRL, kSornPfItrRunning);
    for (uint32_t q = 0; q < SORN_MAX_QUEUES; ++q) {
        // Each queue gets its own multiple of 8 in the low bits: queue 3 writes 0x50018.
        sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_ID, q), 8 * q | 0x50000);
        // VLAN 5 gives 0x1005003F. sorn_msg_update_pvid_pf lets through at most 12 VLAN bits,
        // which keeps the VLAN clear of bit 28.
        sorn_wr32(hw, sorn_queue_reg(SORN_TXQCTL, q), uint32_t{hw->default_vlan} << 16 | 0x1000003F);
        sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_CFG, q), 0x2A20);
        sorn_wr32(hw, sorn_queue_reg(SORN_PF_RX_CFG, q), 0xA220);
    }
    uint32_t dma_ctrl = 0x00008111;
    hw->throttle_scale = 0;
    // A speed not listed keeps the starting dma_ctrl word and a scale of 0. 8000 also has scale 0
    // but its own word.
    switch (hw->link.speed) {
        case 2500: hw->throttle_scale = 2; dma_ctrl = 0x03808111; break;
        case 5000: hw->throttle_scale = 1; dma_ctrl = 0x04008111; break;
        case 8000: dma_ctrl = 0x04808111; break;
        default: break;
    }
    sorn_wr32(hw, SORN_PF_DMA_CTRL3, 0x00300FF6);
    sorn_wr32(hw, SORN_PF_DMA_CTRL4, 0x39);
    sorn_wr32(hw, SORN_PF_DMA_CTRL, dma_ctrl);
    hw->queue_count = SORN_PF_QUEUES;
    // Without ARI a PCI device has eight function numbers, which leaves 7 beside the PF. A failed
    // configuration read returns 0 and so also gives 7.
    hw->vf_capacity = sorn_is_ari_hierarchy_pf(hw) ? 64 : 7;
    return SORN_SUCCESS;
}

bool sorn_is_ari_hierarchy_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    return (sorn_read_pci_cfg_word(hw, SORN_PF_CFG_ARI) & 0x10) != 0;
}

bool sorn_is_slot_appropriate_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // Both must match exactly; a link at full speed but reduced width gives false.
    return hw->link.speed == hw->link_caps.speed && hw->link.width == hw->link_caps.width;
}

// A run that would go past VLAN 4095 is refused: it would reach into the next VSI's table.
int32_t sorn_update_vlan_pf(sorn_hw* hw, uint32_t vid, uint8_t vsi, bool set) {
    SORN_DEBUGFUNC();
    // vid packs the first VLAN in bits 0-11 and the number of further VLANs in bits 16-27. Bits
    // 12-14 and 28-31 must be clear, while bit 15 is ignored.
    if (vsi > SORN_PF_MAX_VSI || vid > 0x0FFFFFFF || (vid & 0x7FFF) >= kSornPfVlans) return SORN_ERR_PARAM;
    const uint32_t first = vid & 0xFFF;
    const uint32_t last = first + ((vid >> 16) & 0xFFF);
    if (last >= kSornPfVlans) return SORN_ERR_PARAM;
    const uint32_t table = SORN_PF_VLAN_TABLE + SORN_PF_VLAN_TABLE_WORDS * vsi;
    // Goes through the run one 32-VLAN word at a time. A vid of 0x0003001E covers VLANs 30 to 33:
    // bits 30-31 of word 0, then bits 0-1 of word 1.
    for (uint32_t word = first >> 5; word <= last >> 5; ++word) {
        const uint32_t low = word == first >> 5 ? first & 31 : 0;
        const uint32_t high = word == last >> 5 ? last & 31 : 31;
        const uint32_t run = SornPfBitRun(low, high);
        const uint32_t value = sorn_rd32(hw, table + word);
        // Finds the bits of the run that are not yet as wanted. With value 0x5 and run 0xF,
        // setting changes 0xA and writes 0xF; clearing changes 0x5 and writes 0. Bits outside the
        // run are kept, and a word already right is not written.
        const uint32_t change = (value ^ (set ? run : 0)) & run;
        if (change != 0) sorn_wr32(hw, table + word, value ^ change);
    }
    return SORN_SUCCESS;
}

int32_t sorn_read_mac_addr_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // This platform gets its address registers filled first, with constants that carry the 0xFF
    // marker bytes, so the common path below accepts them.
    if (hw->alt_platform) {
        sorn_wr32(hw, SORN_PF_MAC_HIGH, kSornPfAltMacHigh);
        sorn_wr32(hw, SORN_PF_MAC_LOW, kSornPfAltMacLow);
    }
    const uint32_t high = sorn_rd32(hw, SORN_PF_MAC_HIGH);
    const uint32_t low = sorn_rd32(hw, SORN_PF_MAC_LOW);
    // The high register holds bytes 0-2 above a 0xFF marker, the low one a 0xFF marker above bytes
    // 3-5. A failed read gives 0 and is refused here, before either stored address changes.
    if ((high & 0xFF) != 0xFF || (low >> 24) != 0xFF) return SORN_ERR_INVALID_MAC_ADDR;
    const uint8_t mac[6] = {static_cast<uint8_t>(high >> 24), static_cast<uint8_t>(high >> 16),
                            static_cast<uint8_t>(high >> 8),  static_cast<uint8_t>(low >> 16),
                            static_cast<uint8_t>(low >> 8),   static_cast<uint8_t>(low)};
    std::memcpy(hw->perm_mac_addr, mac, sizeof(mac));
    // The current address is replaced as well, so one set earlier in mac_addr is lost.
    std::memcpy(hw->mac_addr, mac, sizeof(mac));
    return SORN_SUCCESS;
}

int32_t sorn_update_xc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t flags) {
    SORN_DEBUGFUNC();
    // Bit 15 of vid is left out of the range check and goes into the message as given.
    if (mac == nullptr || (vid & 0x7FFF) >= kSornPfVlans || !sorn_glort_valid_pf(hw, glort)) return SORN_ERR_PARAM;
    // The update structure: MAC bytes 2-5 (byte 2 highest), bytes 0-1 (byte 0 high), VLAN,
    // logical port, flags and the action (0 add, 1 delete).
    const uint32_t update[3] = {
        uint32_t{mac[2]} << 24 | uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | mac[5],
        (uint32_t{mac[0]} << 8 | mac[1]) | uint32_t{vid} << 16,
        uint32_t{glort} | uint32_t{flags} << 16 | uint32_t{add ? 0u : 1u} << 24,
    };
    uint32_t msg[kSornPfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_PF_MSG_MAC_VLAN);
    sorn_tlv_attr_put_le_struct(msg, SORN_PF_ATTR_MAC_VLAN, update, sizeof(update));
    return SornPfSend(hw, msg);
}

int32_t sorn_update_uc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t flags) {
    SORN_DEBUGFUNC();
    // The null test must come first, since the other two read the bytes. Zero needs its own test
    // because its multicast bit is clear.
    if (mac == nullptr || SornPfIsMulticast(mac) || SornPfIsZero(mac)) return SORN_ERR_PARAM;
    return sorn_update_xc_addr_pf(hw, glort, mac, vid, add, flags);
}

int32_t sorn_update_mc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add) {
    SORN_DEBUGFUNC();
    // The broadcast address has the multicast bit set, so it is accepted here and refused by the
    // unicast call.
    if (mac == nullptr || !SornPfIsMulticast(mac)) return SORN_ERR_PARAM;
    return sorn_update_xc_addr_pf(hw, glort, mac, vid, add, 0);
}

int32_t sorn_update_xcast_mode_pf(sorn_hw* hw, uint16_t glort, uint8_t mode) {
    SORN_DEBUGFUNC();
    // The comparison relies on SORN_XCAST_MODE_NONE being the highest mode value.
    if (mode > SORN_XCAST_MODE_NONE || !sorn_glort_valid_pf(hw, glort)) return SORN_ERR_PARAM;
    return SornPfSendValue(hw, SORN_PF_MSG_XCAST_MODES, SORN_PF_ATTR_XCAST_MODE, uint32_t{glort} | uint32_t{mode} << 16);
}

void sorn_update_int_moderator_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // Moderation is stopped while the end of the chain changes, and started again as the last
    // step.
    sorn_wr32(hw, SORN_PF_ITR_CTRL, 0);
    uint32_t last = 0;
    // Searches down from vector 255 for the highest one whose word reads 0. If 255 to 40 are
    // nonzero and 39 is zero, last is 39; if none is zero, last stays 0.
    for (uint32_t v = kSornPfVectors - 1; v >= 1; --v) {
        if (sorn_rd32(hw, SORN_PF_ITR_WORD + 4 * v) == 0) {
            last = v;
            break;
        }
    }
    sorn_wr32(hw, SORN_PF_ITR_LAST, last);
    // With VFs present, vector 0's chain entry is left as it was.
    if (hw->vf_count == 0) sorn_wr32(hw, SORN_PF_ITR_CHAIN, last);
    sorn_wr32(hw, SORN_PF_ITR_CTRL, kSornPfItrRunning);
}

int32_t sorn_update_lport_state_pf(sorn_hw* hw, uint16_t glort, uint16_t count, bool enable) {
    SORN_DEBUGFUNC();
    // An empty range succeeds without a message, even when the glort is not valid.
    if (count == 0) return SORN_SUCCESS;
    if (!sorn_glort_valid_pf(hw, glort)) return SORN_ERR_PARAM;
    // Sent ahead of the delete, while the ports still exist. Its result is dropped so that a
    // failure here doesn't hold back the delete.
    if (!enable) static_cast<void>(sorn_update_xcast_mode_pf(hw, glort, SORN_XCAST_MODE_NONE));
    const uint16_t msg_id = enable ? SORN_PF_MSG_LPORT_CREATE : SORN_PF_MSG_LPORT_DELETE;
    // The count goes above the first glort: 4 ports from 0x7010 give 0x00047010.
    return SornPfSendValue(hw, msg_id, SORN_PF_ATTR_LPORT_INFO, uint32_t{count} << 16 | glort);
}

int32_t sorn_configure_dglort_map_pf(sorn_hw* hw, const sorn_dglort_config* c) {
    SORN_DEBUGFUNC();
    // All limits are tested before the first write, so a refused configuration leaves the
    // registers untouched.
    if (c == nullptr || c->queue_base >= SORN_MAX_QUEUES || c->vsi_base > SORN_PF_MAX_VSI || c->map_index > 7 ||
        c->rss_bits > 7 || c->tc_bits > 3 || c->vsi_bits > 6 || c->queue_bits > 8)
        return SORN_ERR_PARAM;
    // Port k takes the next P queues from queue_base; queues past the last are not there.
    const uint32_t per_port = 1u << (c->rss_bits + c->tc_bits);
    const uint32_t ports = 1u << (c->vsi_bits + c->queue_bits);
    for (uint32_t q = c->queue_base; q < SORN_MAX_QUEUES; ++q) {
        // With queue_base 16, rss_bits 2 and tc_bits 1, a port has 8 queues, so queue 27 belongs
        // to port 1 and gets glort_base + 1.
        const uint32_t k = (q - c->queue_base) / per_port;
        if (k >= ports) break;
        const uint32_t glort = static_cast<uint16_t>(c->glort_base + k);
        sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_GLORT, q), glort);
        sorn_wr32(hw, sorn_queue_reg(SORN_PF_RX_GLORT, q), glort);
    }
    // Class t takes every T-th queue from queue_base + t.
    const uint32_t classes = 1u << c->tc_bits;
    const uint32_t per_class = 1u << (c->rss_bits + c->queue_bits + c->vsi_bits);
    for (uint32_t t = 0; t < classes; ++t) {
        for (uint32_t j = 0; j < per_class; ++j) {
            // With two classes and queue_base 16, class 0 takes 16, 18, 20 and class 1 takes 17,
            // 19, 21. Together the classes cover the same queues as the ports above.
            const uint32_t q = c->queue_base + t + j * classes;
            if (q >= SORN_MAX_QUEUES) break;
            const uint32_t reg = sorn_queue_reg(SORN_TXQCTL, q);
            // Only the class bits are replaced; the default VLAN and the other bits from
            // sorn_init_hw_pf stay.
            const uint32_t value = sorn_rd32(hw, reg) & ~SORN_PF_TXQCTL_TC_MASK;
            sorn_wr32(hw, reg, value | t << SORN_PF_TXQCTL_TC_SHIFT);
        }
    }
    // rss_bits 2, queue_base 16 and tc_bits 1, with the rest 0, give 0x02104000. The limit of 7 on
    // rss_bits keeps it below bit 27, the inner_rss flag.
    uint32_t decoder = uint32_t{c->rss_bits} << 24 | uint32_t{c->queue_base} << 16 | uint32_t{c->tc_bits} << 14 |
                       uint32_t{c->vsi_base} << 7 | uint32_t{c->vsi_bits} << 4 | c->queue_bits;
    if (c->inner_rss != 0) decoder |= 0x08000000;
    sorn_wr32(hw, SORN_PF_DGLORTDEC + c->map_index, decoder);
    // Shifted past 32 bits the mask is empty.
    const uint32_t shift = uint32_t{c->queue_bits} + c->vsi_bits + c->shared_bits;
    // A shift of 3 gives 0xFFF80000, a mask that ignores the low three glort bits, so eight glorts
    // share the entry. shared_bits has no limit above, hence the test for 32. Entry 0 always gets
    // an empty mask.
    const uint32_t mask = c->map_index == 0 || shift >= 32 ? 0 : static_cast<uint32_t>(uint64_t{0xFFFF0000} << shift);
    sorn_wr32(hw, SORN_PF_DGLORTMAP + c->map_index, mask | c->glort_base);
    return SORN_SUCCESS;
}

void sorn_update_hw_stats_pf(sorn_hw* hw, sorn_counters* stats) {
    SORN_DEBUGFUNC();
    if (stats == nullptr) return;
    SornPfUpdateGlobals(hw, stats);
    sorn_update_hw_stats_q(hw, stats->q, 0, SornPfQueueStatCount(hw));
}

// Only the marks and owners are cleared; the global counts collected so far are kept.
void sorn_rebind_hw_stats_pf(sorn_hw* /*hw*/, sorn_counters* stats) {
    SORN_DEBUGFUNC();
    if (stats == nullptr) return;
    // The next update only takes bases.
    for (sorn_counter& counter : stats->global) counter.base_hi = 0;
    // Covers all SORN_PF_QUEUES entries, including those past queue_count, so a queue that comes
    // into use later has no old owner.
    sorn_clear_queue_stat_owners(stats->q, SORN_PF_QUEUES);
}

void sorn_set_dma_mask_pf(sorn_hw* hw, uint64_t mask) {
    SORN_DEBUGFUNC();
    // Only the upper half is written: a 40-bit mask writes 0xFF.
    sorn_wr32(hw, SORN_PF_DMA_MASK_HIGH, static_cast<uint32_t>(mask >> 32));
}

// unit is the first of four registers: address low, address high, detail and status.
int32_t sorn_get_fault_pf(sorn_hw* hw, uint32_t unit, sorn_fault* fault) {
    SORN_DEBUGFUNC();
    bool known = false;
    for (uint32_t u : SORN_PF_FAULT_UNITS) known = known || u == unit;
    if (!known || fault == nullptr) return SORN_ERR_PARAM;
    const uint32_t status = sorn_rd32(hw, unit + 3);
    // No recorded fault returns the same error as a bad argument, and *fault is left unchanged.
    if ((status & SORN_PF_FAULT_VALID) == 0) return SORN_ERR_PARAM;
    fault->address = uint64_t{sorn_rd32(hw, unit + 1)} << 32 | sorn_rd32(hw, unit);
    fault->detail = sorn_rd32(hw, unit + 2);
    // Acknowledged only after address and detail have been read; the fields below come from the
    // saved status.
    sorn_wr32(hw, unit + 3, SORN_PF_FAULT_VALID);
    // Source 0 is the PF. VFs are numbered from 1, so a 4 in bits 8-13 becomes 5.
    fault->source_function =
        (status & SORN_PF_FAULT_PF) != 0 ? 0 : static_cast<uint8_t>(((status >> 8) & 0x3F) + 1);
    fault->code = static_cast<uint8_t>(status);
    return SORN_SUCCESS;
}

int32_t sorn_request_lport_map_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    if (hw->alt_platform) {
        // No switch manager answers here: its answer is placed in its ring before we ask, in the
        // three positions that follow its tail (1), where our receive side reads them.
        const uint32_t sm_header = SORN_SM_MBX_MEM ^ SORN_SM_HALF_WORDS;
        const uint32_t header = sorn_rd32(hw, sm_header);
        const uint32_t tail = header & 0xFFF;
        // Only a tail still at 1 gets the answer. The write below moves it to 4, so a repeated
        // call doesn't add a second one.
        if (tail == 1) {
            uint32_t answer[kSornPfMsgWords] = {};
            sorn_tlv_msg_init(answer, SORN_PF_MSG_LPORT_MAP);
            sorn_tlv_attr_put_value(answer, SORN_PF_ATTR_LPORT_MAP, kSornPfAltLportMap, 4);
            // The three words are the message header, the attribute header and the value.
            for (uint32_t k = 0; k < 3; ++k) sorn_wr32(hw, sm_header + tail + 1 + k, answer[k]);
            // The tail moves last, once the whole answer is in the ring.
            sorn_wr32(hw, sm_header, header + 3);
        }
    }
    uint32_t msg[kSornPfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_PF_MSG_LPORT_MAP);
    // The request carries no attributes; the answer has the same message id and is handled by
    // sorn_msg_lport_map_pf.
    return SornPfSend(hw, msg);
}

int32_t sorn_get_host_state_pf(sorn_hw* hw, bool* host_ready) {
    SORN_DEBUGFUNC();
    // Success is returned here without writing *host_ready, so the caller must give it a value
    // beforehand.
    if ((sorn_rd32(hw, SORN_PF_DMA_CTRL2) & SORN_PF_DMA_CTRL2_HOST) == 0) return SORN_SUCCESS;
    return sorn_get_host_state_generic(hw, host_ready);
}

// ---- the switch manager's messages ----

int32_t sorn_msg_lport_map_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    uint32_t map = 0;
    const int32_t status = sorn_tlv_attr_get_value(results[SORN_PF_ATTR_LPORT_MAP], &map, 4);
    if (status != SORN_SUCCESS) return status;
    const auto mask = static_cast<uint16_t>(map >> 16);
    const auto base = static_cast<uint16_t>(map);
    // The mask must be contiguous high bits (its complement plus one a power of two).
    const auto below = static_cast<uint16_t>(~mask + 1);
    // Mask 0xFF00 gives below 0x0100 and passes; 0xF0F0 gives 0x0F10 and is refused. A zero mask
    // would pass the power-of-two test, so it is tested separately. A base with bits outside the
    // mask could never match in sorn_glort_valid_pf.
    if (mask == 0 || (below & (below - 1)) != 0 || (base & ~mask) != 0) return SORN_ERR_PARAM;
    // Stored only after every check, so a bad message leaves the old range in force.
    hw->lport_map = map;
    return SORN_SUCCESS;
}

int32_t sorn_msg_err_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    uint32_t report[SORN_SM_ERROR_WORDS] = {};
    const int32_t status = sorn_tlv_attr_get_le_struct(results[SORN_PF_ATTR_ERR], report, sizeof(report));
    if (status != SORN_SUCCESS) return status;
    // Copied from a local buffer, so a report that can't be decoded leaves the previous one in
    // place.
    std::memcpy(hw->sm_error, report, sizeof(report));
    return SORN_SUCCESS;
}

int32_t sorn_msg_update_pvid_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    uint32_t value = 0;
    const int32_t status = sorn_tlv_attr_get_value(results[SORN_PF_ATTR_PVID], &value, 4);
    if (status != SORN_SUCCESS) return status;
    // The glort is in the low half and the VLAN in bits 16-27: 0x00057001 means VLAN 5 for glort
    // 0x7001. Bits 28-31 must be clear.
    if (value > 0x0FFFFFFF || !sorn_glort_valid_pf(hw, static_cast<uint16_t>(value))) return SORN_ERR_PARAM;
    // Only stored here; sorn_init_hw_pf writes it to the queues.
    hw->default_vlan = static_cast<uint16_t>(value >> 16);
    return SORN_SUCCESS;
}

namespace {

const sorn_tlv_attr kSornPfErrAttr[] = {
    {SORN_PF_ATTR_ERR, SORN_TLV_LE_STRUCT, SORN_PF_ERR_REPORT_BYTES},
    {SORN_TLV_ID_END, 0, 0},
};
// The answer may carry an error report as well, but its handler reads only the map.
const sorn_tlv_attr kSornPfLportMapAttr[] = {
    {SORN_PF_ATTR_ERR, SORN_TLV_LE_STRUCT, SORN_PF_ERR_REPORT_BYTES},
    {SORN_PF_ATTR_LPORT_MAP, SORN_TLV_UNSIGNED, 4},
    {SORN_TLV_ID_END, 0, 0},
};
const sorn_tlv_attr kSornPfPvidAttr[] = {
    {SORN_PF_ATTR_PVID, SORN_TLV_UNSIGNED, 4},
    {SORN_TLV_ID_END, 0, 0},
};

}  // namespace

// Ties each message id to the attributes it may carry and to its handler. Four message types share
// sorn_msg_err_pf, so a newer report overwrites the last one whatever it answered. The
// SORN_TLV_ID_END entry closes the table and must stay last.
const sorn_msg_data sorn_pf_sm_handlers[] = {
    {SORN_PF_MSG_XCAST_MODES, kSornPfErrAttr, sorn_msg_err_pf},
    {SORN_PF_MSG_MAC_VLAN, kSornPfErrAttr, sorn_msg_err_pf},
    {SORN_PF_MSG_LPORT_MAP, kSornPfLportMapAttr, sorn_msg_lport_map_pf},
    {SORN_PF_MSG_LPORT_CREATE, kSornPfErrAttr, sorn_msg_err_pf},
    {SORN_PF_MSG_LPORT_DELETE, kSornPfErrAttr, sorn_msg_err_pf},
    {SORN_PF_MSG_UPDATE_PVID, kSornPfPvidAttr, sorn_msg_update_pvid_pf},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};
