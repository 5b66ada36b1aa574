// The switch VF's operations and its handlers for the PF's messages.
#include "sorn_vf.h"

#include <cstring>

#include "sorn_common.h"
#include "sorn_osdep.h"
#include "sorn_tlv.h"

namespace {

// A register that reads all ones counts as not there; sorn_init_hw_vf finds the end of the VF's
// queues this way.
constexpr uint32_t kSornVfAllOnes = 0xFFFFFFFF;
// Twelve bits of VLAN, so a valid ID can't collide with bit 15, which SornVfSendMacVlan uses to
// mark a removal.
constexpr uint32_t kSornVfMaxVlan = 4095;
// A VLAN request: bits 31-28 and 15-12 must be clear (27-16 may carry a run length for the PF).
constexpr uint32_t kSornVfVlanReserved = 0xF000F000;
// Words of the largest request: header, attribute header and two MAC/VLAN words.
constexpr uint32_t kSornVfMsgWords = 8;

constexpr sorn_tlv_attr kSornVfMacVlanAttr[] = {
    {SORN_MAC_VLAN_MSG_VLAN, SORN_TLV_UNSIGNED, 4},
    {SORN_MAC_VLAN_MSG_FLAGS, SORN_TLV_BOOL, 0},
    {SORN_MAC_VLAN_MSG_MAC, SORN_TLV_MAC_VLAN, 6},
    {SORN_MAC_VLAN_MSG_DEFAULT_MAC, SORN_TLV_MAC_VLAN, 6},
    {SORN_MAC_VLAN_MSG_MULTICAST, SORN_TLV_MAC_VLAN, 6},
    {SORN_TLV_ID_END, 0, 0},
};

constexpr sorn_tlv_attr kSornVfLportStateAttr[] = {
    {SORN_LPORT_STATE_MSG_DISABLE, SORN_TLV_BOOL, 0},
    {SORN_LPORT_STATE_MSG_XCAST_MODE, SORN_TLV_UNSIGNED, 1},
    {SORN_LPORT_STATE_MSG_READY, SORN_TLV_BOOL, 0},
    {SORN_TLV_ID_END, 0, 0},
};

// The lowest bit of the first byte marks a group address, so broadcast (all 0xFF) counts as
// multicast too.
bool SornVfIsMulticast(const uint8_t* mac) { return (mac[0] & 0x1) != 0; }

bool SornVfIsZero(const uint8_t* mac) {
    static constexpr uint8_t kZero[6] = {};
    return std::memcmp(mac, kZero, sizeof(kZero)) == 0;
}

// A zero address means none has been assigned, so it must not pass as unicast: the stop and
// unicast-update paths test perm_mac_addr with this.
bool SornVfIsUnicast(const uint8_t* mac) { return !SornVfIsZero(mac) && !SornVfIsMulticast(mac); }

// Queue records of the statistics that the VF's queues fill.
uint32_t SornVfStatQueues(const sorn_hw* hw) { return hw->queue_count < SORN_PF_QUEUES ? hw->queue_count : SORN_PF_QUEUES; }

// All requests to the PF leave through here. An empty enqueue slot gives an error instead of a
// call through null.
int32_t SornVfSend(sorn_hw* hw, const uint32_t* msg) {
    sorn_mailbox* mbx = &hw->mailbox;
    if (mbx->ops.enqueue_tx == nullptr) return SORN_MBX_ERR_NO_MBX;
    return mbx->ops.enqueue_tx(hw, mbx, msg);
}

// Message 2 with one MAC/VLAN attribute; the VLAN's bit 15 asks for removal.
int32_t SornVfSendMacVlan(sorn_hw* hw, uint16_t attr_id, const uint8_t* mac, uint16_t vid, bool add) {
    uint32_t msg[kSornVfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MAC_VLAN);
    // Removing VLAN 100 (0x0064) sends 0x8064; adding it sends 0x0064.
    const auto vlan = static_cast<uint16_t>(add ? vid : vid | SORN_VLAN_CLEAR);
    const int32_t status = sorn_tlv_attr_put_mac_vlan(msg, attr_id, mac, vlan);
    if (status != SORN_SUCCESS) return status;
    return SornVfSend(hw, msg);
}

}  // namespace

// The header's extern declaration gives this const table external linkage, so the header must stay
// included here.
const sorn_msg_data sorn_vf_mbx_handlers[] = {
    {SORN_TLV_MSG_ID_TEST, sorn_tlv_msg_test_attr, sorn_tlv_msg_test},
    {SORN_VF_MSG_ID_MAC_VLAN, kSornVfMacVlanAttr, sorn_msg_mac_vlan_vf},
    {SORN_VF_MSG_ID_LPORT_STATE, kSornVfLportStateAttr, sorn_msg_lport_state_vf},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

int32_t sorn_stop_hw_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    const int32_t status = sorn_stop_hw_generic(hw);
    // Queues that are still busy don't end the stop: the registers below are written anyway, and
    // the pending status goes back to the caller.
    if (status != SORN_SUCCESS && status != SORN_ERR_REQUESTS_PENDING) return status;
    // Give the queues back with the permanent address, as the PF placed it.
    const uint8_t* m = hw->perm_mac_addr;
    // For 02:11:22:33:44:55 low becomes 0x33445500 and high 0xFF021122. Without a unicast
    // permanent address both stay 0, and sorn_read_mac_addr_vf then rejects them because the top
    // byte isn't 0xFF.
    uint32_t low = 0, high = 0;
    if (SornVfIsUnicast(m)) {
        low = uint32_t{m[3]} << 24 | uint32_t{m[4]} << 16 | uint32_t{m[5]} << 8;
        high = 0xFF000000u | uint32_t{m[0]} << 16 | uint32_t{m[1]} << 8 | m[2];
    }
    // Covers the queues found by the last successful sorn_init_hw_vf; with a count of 0 nothing is
    // written.
    for (uint32_t i = 0; i < hw->queue_count; ++i) {
        sorn_wr32(hw, sorn_queue_reg(SORN_VF_TX_MAC_LOW, i), low);
        sorn_wr32(hw, sorn_queue_reg(SORN_VF_TX_MAC_HIGH, i), high);
        sorn_wr32(hw, sorn_queue_reg(SORN_VF_RX_MAC_LOW, i), low);
        sorn_wr32(hw, sorn_queue_reg(SORN_VF_RX_MAC_HIGH, i), high);
        // Keeps the throttle scale in the register so that the next sorn_init_hw_vf can read it
        // back; a scale of 2 is written as 0x400.
        sorn_wr32(hw, sorn_queue_reg(SORN_VF_TDLEN, i), uint32_t{hw->throttle_scale} << SORN_VF_TDLEN_THROTTLE_SHIFT);
    }
    return status;
}

int32_t sorn_reset_hw_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    const int32_t stopped = sorn_stop_hw_vf(hw);
    // Pending requests are only counted, since the reset follows anyway; any other stop error ends
    // the call before the reset bit is touched.
    if (stopped == SORN_ERR_REQUESTS_PENDING) {
        ++hw->busy_reset_count;
    } else if (stopped != SORN_SUCCESS) {
        return stopped;
    }
    sorn_wr32(hw, SORN_VFCTRL, SORN_VFCTRL_RESET);
    // Reading back pushes the posted write out to the device, so the delay starts with the reset
    // bit already set.
    static_cast<void>(sorn_rd32(hw, SORN_VFCTRL));
    sorn_usec_delay(SORN_VF_RESET_DELAY_US);
    sorn_wr32(hw, SORN_VFCTRL, 0);
    // A read of all ones has the reset bit set as well, so it is reported as a failed reset.
    return (sorn_rd32(hw, SORN_VFCTRL) & SORN_VFCTRL_RESET) != 0 ? SORN_ERR_RESET_FAILED : SORN_SUCCESS;
}

int32_t sorn_init_hw_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    const uint32_t first_id = sorn_rd32(hw, SORN_VF_TQID);
    const uint32_t txqctl = sorn_rd32(hw, SORN_TXQCTL);
    // Queue 0 must exist in both directions. On failure the count is 0, which keeps the per-queue
    // loops from touching registers.
    if (txqctl == kSornVfAllOnes || sorn_rd32(hw, SORN_RXQCTL) == kSornVfAllOnes) {
        hw->queue_count = 0;
        return SORN_ERR_NO_RESOURCES;
    }
    // Queue 0 is checked above, so the walk starts at 1 and stops at the first gap or at
    // SORN_VF_MAX_QUEUES.
    uint16_t count = 1;
    while (count < SORN_VF_MAX_QUEUES) {
        const uint32_t id = sorn_rd32(hw, sorn_queue_reg(SORN_VF_TQID, count));
        // Meeting queue 0's identity again means the walk has come round to the first queue, so
        // the index is not a further one.
        if (id == kSornVfAllOnes || id == first_id) break;
        if (sorn_rd32(hw, sorn_queue_reg(SORN_TXQCTL, count)) == kSornVfAllOnes) break;
        if (sorn_rd32(hw, sorn_queue_reg(SORN_RXQCTL, count)) == kSornVfAllOnes) break;
        ++count;
    }
    // The count is published only once the queues are disabled; a failure leaves it at 0.
    const int32_t disabled = sorn_disable_queues_generic(hw, count);
    if (disabled != SORN_SUCCESS) {
        hw->queue_count = 0;
        return disabled;
    }
    hw->queue_count = count;
    // Bits 27-16 of queue 0's control word hold the default VLAN: 0x00640000 gives 100.
    hw->default_vlan = static_cast<uint16_t>((txqctl >> 16) & 0xFFF);
    hw->throttle_scale = static_cast<uint8_t>((sorn_rd32(hw, SORN_VF_TDLEN) >> SORN_VF_TDLEN_THROTTLE_SHIFT) & 0x7);
    return SORN_SUCCESS;
}

bool sorn_is_slot_appropriate_vf(sorn_hw* /*hw*/) {
    SORN_DEBUGFUNC();
    return true;
}

int32_t sorn_update_vlan_vf(sorn_hw* hw, uint32_t vid, uint8_t vsi, bool set) {
    SORN_DEBUGFUNC();
    // Bit 15 is refused from the caller, as it is the removal mark added below. 0x00030064 passes,
    // and its removal goes out as 0x00038064.
    if (vsi != 0 || (vid & kSornVfVlanReserved) != 0) return SORN_ERR_PARAM;
    uint32_t msg[kSornVfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MAC_VLAN);
    sorn_tlv_attr_put_value(msg, SORN_MAC_VLAN_MSG_VLAN, set ? vid : vid | SORN_VLAN_CLEAR, 4);
    return SornVfSend(hw, msg);
}

// Reverses the layout sorn_stop_hw_vf writes, from queue 0 alone. Both address fields change only
// after the marker bytes check out.
int32_t sorn_read_mac_addr_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    const uint32_t low = sorn_rd32(hw, SORN_VF_TX_MAC_LOW);
    const uint32_t high = sorn_rd32(hw, SORN_VF_TX_MAC_HIGH);
    if ((low & 0xFF) != 0 || (high >> 24) != 0xFF) return SORN_ERR_INVALID_MAC_ADDR;
    const uint8_t mac[6] = {static_cast<uint8_t>(high >> 16), static_cast<uint8_t>(high >> 8),
                            static_cast<uint8_t>(high),       static_cast<uint8_t>(low >> 24),
                            static_cast<uint8_t>(low >> 16),  static_cast<uint8_t>(low >> 8)};
    std::memcpy(hw->perm_mac_addr, mac, sizeof(mac));
    std::memcpy(hw->mac_addr, mac, sizeof(mac));
    return SORN_SUCCESS;
}

int32_t sorn_update_uc_addr_vf(sorn_hw* hw, uint16_t /*glort*/, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t /*flags*/) {
    SORN_DEBUGFUNC();
    if (mac == nullptr || vid > kSornVfMaxVlan || !SornVfIsUnicast(mac)) return SORN_ERR_PARAM;
    // Once a permanent address is known, it is the only unicast address that can be requested;
    // until then any unicast address may be.
    if (SornVfIsUnicast(hw->perm_mac_addr) && std::memcmp(mac, hw->perm_mac_addr, 6) != 0) return SORN_ERR_PARAM;
    return SornVfSendMacVlan(hw, SORN_MAC_VLAN_MSG_MAC, mac, vid, add);
}

int32_t sorn_update_mc_addr_vf(sorn_hw* hw, uint16_t /*glort*/, const uint8_t* mac, uint16_t vid, bool add) {
    SORN_DEBUGFUNC();
    if (mac == nullptr || vid > kSornVfMaxVlan || !SornVfIsMulticast(mac)) return SORN_ERR_PARAM;
    return SornVfSendMacVlan(hw, SORN_MAC_VLAN_MSG_MULTICAST, mac, vid, add);
}

int32_t sorn_update_xcast_mode_vf(sorn_hw* hw, uint16_t /*glort*/, uint8_t mode) {
    SORN_DEBUGFUNC();
    if (mode > SORN_XCAST_MODE_MAX) return SORN_ERR_PARAM;
    uint32_t msg[kSornVfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_LPORT_STATE);
    sorn_tlv_attr_put_value(msg, SORN_LPORT_STATE_MSG_XCAST_MODE, mode, 1);
    return SornVfSend(hw, msg);
}

// The message ID is the whole request, with no attributes. The slot returns void, so a failed send
// is not reported.
void sorn_update_int_moderator_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    uint32_t msg[kSornVfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MSIX);
    static_cast<void>(SornVfSend(hw, msg));
}

int32_t sorn_update_lport_state_vf(sorn_hw* hw, uint16_t /*glort*/, uint16_t /*count*/, bool enable) {
    SORN_DEBUGFUNC();
    // Forget the map before sending, for enable and disable alike. It stays unset, even if the
    // send fails, until sorn_msg_lport_state_vf sees the ready attribute.
    hw->lport_map = SORN_LPORT_MAP_NONE;
    uint32_t msg[kSornVfMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_LPORT_STATE);
    // Enabling has no attribute of its own: a message without the disable flag is the enable
    // request.
    if (!enable) sorn_tlv_attr_put_bool(msg, SORN_LPORT_STATE_MSG_DISABLE);
    return SornVfSend(hw, msg);
}

void sorn_update_hw_stats_vf(sorn_hw* hw, sorn_counters* stats) {
    SORN_DEBUGFUNC();
    if (stats == nullptr) return;
    sorn_update_hw_stats_q(hw, stats->q, 0, SornVfStatQueues(hw));
}

void sorn_rebind_hw_stats_vf(sorn_hw* hw, sorn_counters* stats) {
    SORN_DEBUGFUNC();
    if (stats == nullptr) return;
    // The owner marks must be cleared before the update, so that it meets records without an
    // owner.
    sorn_clear_queue_stat_owners(stats->q, SornVfStatQueues(hw));
    sorn_update_hw_stats_vf(hw, stats);
}

// Nothing is programmed for a VF; only the argument is checked.
int32_t sorn_configure_dglort_map_vf(sorn_hw* /*hw*/, const sorn_dglort_config* config) {
    SORN_DEBUGFUNC();
    return config == nullptr ? SORN_ERR_PARAM : SORN_SUCCESS;
}

// Parses into locals first, so a malformed attribute leaves the record unchanged. A VLAN word of
// 0x8064 gives default VLAN 100 with vlan_forced 1. The new permanent address also changes what
// sorn_update_uc_addr_vf accepts.
int32_t sorn_msg_mac_vlan_vf(sorn_hw* hw, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    uint8_t mac[6] = {};
    uint16_t vlan = 0;
    const int32_t status = sorn_tlv_attr_get_mac_vlan(results[SORN_MAC_VLAN_MSG_DEFAULT_MAC], mac, &vlan);
    if (status != SORN_SUCCESS) return status;
    std::memcpy(hw->perm_mac_addr, mac, sizeof(mac));
    hw->default_vlan = vlan & 0xFFF;
    hw->vlan_forced = (vlan & SORN_VLAN_CLEAR) != 0 ? 1 : 0;
    return SORN_SUCCESS;
}

int32_t sorn_msg_lport_state_vf(sorn_hw* hw, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    // Only the presence of the ready attribute counts. A message without it withdraws the map,
    // undoing an earlier ready.
    hw->lport_map = results[SORN_LPORT_STATE_MSG_READY] != nullptr ? SORN_VF_LPORT_READY : SORN_LPORT_MAP_NONE;
    return SORN_SUCCESS;
}
