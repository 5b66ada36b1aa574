// The switch PF's virtual-function resources and its handlers for the VFs' messages. Every VF
// index, VSI and VLAN run that reaches a register address is checked against its table first.
#include "sorn_pf_iov.h"

#include <cstddef>
#include <cstring>

#include "sorn_common.h"
#include "sorn_mbx.h"
#include "sorn_osdep.h"
#include "sorn_pf.h"
#include "sorn_tlv.h"

// Splits transmit and receive queues, interrupt vectors and queue-map slots among the VFs,
// restores a single VF to a clean state, and turns VF requests into calls on the PF's operations.
// The counts stored by sorn_iov_assign_resources_pf drive the geometry helpers, so it has to run
// before anything that works on one VF. Each VF's record carries its logical port, VLANs, MAC and
// a flags byte. The port operations and the port-state handler change those flags, and the
// handlers read them to decide what a VF may ask for. Message handlers receive only a mailbox
// pointer and reach the record through it.
static_assert(offsetof(sorn_vf_record, mailbox) == 0, "a VF handler finds its record at its mailbox");

namespace {

constexpr uint32_t kSornIovMsgWords = 8;
// VF vectors fill 256 to 767, which is 512 in total: 16 VFs with 32 each, 32 with 16, or 64 with
// 8.
constexpr uint32_t kSornIovFirstVfVector = 256;
constexpr uint32_t kSornIovLastVector = 767;
constexpr uint32_t kSornIovCreditReset = 0x1FFFFF;
constexpr uint32_t kSornIovCredit = 0x10000;
constexpr uint32_t kSornIovUnlimited = 0xFFFF;
// Ten polls 100 microseconds apart bound the wait for a queue to stop at about one millisecond.
constexpr uint32_t kSornIovQueueStopPolls = 10;
constexpr uint32_t kSornIovQueueStopDelayUs = 100;

// Valid only for a mailbox embedded in a sorn_vf_record. The cast relies on the mailbox sitting at
// offset 0, so a handler must never be given a free-standing mailbox.
sorn_vf_record* SornIovRecord(sorn_mailbox* mbx) { return reinterpret_cast<sorn_vf_record*>(mbx); }

// Queue-map slots of each VF: 256 while there are at most 8 VFs, else 32.
uint32_t SornIovSlots(const sorn_hw* hw) { return hw->vf_count < 9 ? 256 : 32; }

// With no VFs assigned every index fails, so the per-VF operations that use this check refuse to
// touch registers.
bool SornIovIndexValid(const sorn_hw* hw, uint32_t vf_index) { return vf_index < hw->vf_count; }

// A VF's queue as the VF owns it: owner ID 0x40 | VF index on both sides, the VLAN given.
void SornIovQueueSetup(sorn_hw* hw, uint32_t vf_index, uint32_t vid, uint32_t q) {
    // The enable bit is cleared before the ownership words below change.
    sorn_wr32(hw, sorn_queue_reg(SORN_TXDCTL, q), 0);
    // The VF index goes in twice, at bit 10 and in the owner ID. VF 3 on VLAN 5 gives 0x50000 |
    // 0xC00 | 0x43 = 0x50C43, which leaves the traffic class bits 9-7 at 0.
    sorn_wr32(hw, sorn_queue_reg(SORN_TXQCTL, q), vid << 16 | vf_index << 10 | 0x40 | vf_index);
    sorn_wr32(hw, sorn_queue_reg(SORN_PF_RX_CFG2, q), 0x201);
    sorn_wr32(hw, sorn_queue_reg(SORN_RXQCTL, q), (0x40 | vf_index) << 2);
}

// The MAC words a VF reads from its first queue (both 0 without a unicast address), and the
// throttle scale beside them.
void SornIovWriteMac(sorn_hw* hw, const uint8_t* mac, uint32_t q) {
    static constexpr uint8_t kZero[6] = {};
    uint32_t low = 0, high = 0;
    // A group address (lowest bit of the first byte set) or an all-zero one leaves both words 0,
    // so the VF sees no address instead of an unusable one.
    if ((mac[0] & 0x1) == 0 && std::memcmp(mac, kZero, sizeof(kZero)) != 0) {
        // For 02:11:22:33:44:55 the low word is 0x33445500 and the high word 0xFF021122.
        low = uint32_t{mac[3]} << 24 | uint32_t{mac[4]} << 16 | uint32_t{mac[5]} << 8;
        high = 0xFF000000 | uint32_t{mac[0]} << 16 | uint32_t{mac[1]} << 8 | mac[2];
    }
    sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_MAC_LOW, q), low);
    sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_MAC_HIGH, q), high);
    sorn_wr32(hw, sorn_queue_reg(SORN_PF_TX_DESC_LEN, q), uint32_t{hw->throttle_scale} << 9);
}

// Both maps get the same value, so a slot leads to the same queue number for transmit and receive.
void SornIovWriteSlot(sorn_hw* hw, uint32_t slot, uint32_t value) {
    sorn_wr32(hw, SORN_PF_TX_QMAP + slot, value);
    sorn_wr32(hw, SORN_PF_RX_QMAP + slot, value);
}

// The chain register of a vector (the previous vector in the moderator chain).
uint32_t SornIovChainReg(uint32_t vector) { return SORN_PF_ITR_CHAIN + 2 * vector; }

// Where the chain continues after VF i: the head for the last VF, else the next VF's first vector.
uint32_t SornIovChainAfter(const sorn_hw* hw, uint16_t vf_index) {
    // The addition is done in unsigned int, so the largest 16-bit index cannot wrap to 0 and pass
    // for a VF with a successor.
    if (vf_index + 1u >= hw->vf_count) return SORN_PF_ITR_CHAIN;
    return SornIovChainReg(sorn_vf_first_vector(hw, static_cast<uint16_t>(vf_index + 1)));
}

int32_t SornIovSend(sorn_hw* hw, sorn_vf_record* vf, const uint32_t* msg) {
    sorn_mailbox* mbx = &vf->mailbox;
    // This distinct status lets sorn_iov_assign_default_mac_vlan_pf tell a mailbox that cannot
    // send from a send that failed, and fall back to registers.
    if (mbx->ops.enqueue_tx == nullptr) return SORN_MBX_ERR_NO_MBX;
    return mbx->ops.enqueue_tx(hw, mbx, msg);
}

// Same test as in SornIovWriteMac. A VF that passes it is held to its assigned address by the
// MAC/VLAN handler.
bool SornIovHasUnicast(const uint8_t* mac) {
    static constexpr uint8_t kZero[6] = {};
    return (mac[0] & 0x1) == 0 && std::memcmp(mac, kZero, sizeof(kZero)) != 0;
}

// The VLAN of a one-VLAN request: 0 takes the VF's own; a VLAN the PF forces admits no other.
int32_t SornIovVfVlan(const sorn_vf_record* vf, uint32_t* vlan) {
    // With pf_vlan 100, a request for 0 becomes 100 and one for 200 is refused. With pf_vlan 0 and
    // switch_vlan 1, a request for 0 becomes 1 and one for 200 stands.
    if (*vlan == 0) *vlan = vf->pf_vlan != 0 ? vf->pf_vlan : vf->switch_vlan;
    if (vf->pf_vlan != 0 && *vlan != vf->pf_vlan) return SORN_ERR_PARAM;
    return SORN_SUCCESS;
}

// The first allowed multicast mode trying 2, 0, 1, 3 from the one asked; 4 when none is.
uint8_t SornIovChooseMode(uint8_t requested, uint8_t allowed) {
    static constexpr uint8_t kOrder[] = {2, 0, 1, 3};
    // Modes ahead of the requested one in the order are skipped, so the search never goes back.
    // Asking for 2 with modes 0 and 1 allowed gives 0; asking for 1 with only 0 allowed tries 1
    // and 3 and gives 4.
    bool started = false;
    for (uint8_t mode : kOrder) {
        started = started || mode == requested;
        if (started && (allowed & (1u << mode)) != 0) return mode;
    }
    return SORN_VF_XCAST_NONE;
}

// Keeps the earliest failure while the caller goes on with the remaining attributes of the
// message.
int32_t SornIovFirstError(int32_t first, int32_t status) { return first != SORN_SUCCESS ? first : status; }

}  // namespace

// ---- pool geometry ----

uint16_t sorn_pool_queue_count(const sorn_hw* hw) {
    // Each step keeps the VFs' total within 128 queues for up to 64 pools: 8 x 16, 16 x 8, 32 x 4,
    // 64 x 2. The size follows pool_count, not vf_count, so pools can be reserved beyond the
    // active VFs.
    if (hw->pool_count <= 8) return 16;
    if (hw->pool_count <= 16) return 8;
    if (hw->pool_count <= 32) return 4;
    return 2;
}

// Blocks of 32, 16 or 8 all divide 256, so every VF's first vector is a multiple of the block
// size. The chain set-up depends on that.
uint16_t sorn_pool_vector_count(const sorn_hw* hw) {
    if (hw->pool_count <= 16) return 32;
    if (hw->pool_count <= 32) return 16;
    return 8;
}

uint16_t sorn_vf_first_queue(const sorn_hw* hw, uint16_t vf_index) {
    // VF queues sit at the top of the queue space, with the last VF ending at SORN_MAX_QUEUES. The
    // start depends on vf_count: with 4 VFs of 16 queues, VF 0 begins 64 below the end, so a new
    // count moves every VF's queues.
    return static_cast<uint16_t>(SORN_MAX_QUEUES - sorn_pool_queue_count(hw) * (hw->vf_count - vf_index));
}

uint16_t sorn_vf_first_vector(const sorn_hw* hw, uint16_t vf_index) {
    // Vectors grow upwards from 256 regardless of vf_count. With 32 per VF, VF 2 starts at 320.
    return static_cast<uint16_t>(kSornIovFirstVfVector + sorn_pool_vector_count(hw) * vf_index);
}

// ---- the iov operations ----

int32_t sorn_iov_assign_resources_pf(sorn_hw* hw, uint16_t vf_count, uint16_t pool_count) {
    SORN_DEBUGFUNC();
    // Checked before anything is stored, so a refused request leaves the previous layout in force.
    if (pool_count > SORN_MBX_MAX_VFS || pool_count < vf_count || vf_count > hw->vf_capacity) return SORN_ERR_PARAM;
    // Both counts must be stored before the three helpers below are called, because they read them
    // from hw.
    hw->vf_count = vf_count;
    hw->pool_count = pool_count;
    const uint32_t queues = sorn_pool_queue_count(hw);
    const uint32_t vectors = sorn_pool_vector_count(hw);
    const uint32_t slots = SornIovSlots(hw);
    for (uint32_t i = 0; i < vf_count; ++i) {
        sorn_wr32(hw, SORN_IOV_TC_MAXCREDIT + i, 0);
        sorn_wr32(hw, SORN_IOV_TC_RATE + i, 0);
        sorn_wr32(hw, SORN_IOV_TC_CREDIT + i, kSornIovCreditReset);
    }
    // Each VF owns 16 words of mailbox memory; sorn_iov_reset_resources_pf clears the same block
    // for a single VF.
    for (uint32_t k = 0; k < 16u * vf_count; ++k) sorn_wr32(hw, SORN_PFVF_MBX_MEM + k, 0);
    // Two words carry one bit per VF, 64 in all. Here every bit is written, while a single VF's
    // reset writes only its own.
    sorn_wr32(hw, SORN_IOV_VF_RESET, 0xFFFFFFFF);
    sorn_wr32(hw, SORN_IOV_VF_RESET + 1, 0xFFFFFFFF);
    // Queues the VFs do not take go back to the PF.
    const uint32_t first_vf_queue = SORN_MAX_QUEUES - vf_count * queues;
    for (uint32_t q = SORN_PF_QUEUES; q < first_vf_queue; ++q) {
        sorn_wr32(hw, sorn_queue_reg(SORN_TXDCTL, q), 0);
        sorn_wr32(hw, sorn_queue_reg(SORN_TXQCTL, q), uint32_t{hw->default_vlan} << 16 | 0x1000003F);
        // 0xFC is 0x3F << 2, the same ID that ends the transmit word above. It lacks the 0x40 bit
        // that marks a VF's queue.
        sorn_wr32(hw, sorn_queue_reg(SORN_RXQCTL, q), 0xFC);
    }
    // Each VF's vectors chain downwards; the first of each block points at the last of the one before.
    for (uint32_t v = kSornIovFirstVfVector + 1; v <= kSornIovLastVector; ++v)
        sorn_wr32(hw, SornIovChainReg(v), v % vectors != 0 ? v - 1 : v - vectors);
    // The head enters at the last VF's first vector, and blocks are likewise joined at first
    // vectors: with 32 per VF, 288 points at 256. With no VFs the unsigned subtraction wraps and
    // the cast leaves 256 - vectors, for instance 224, which lies below the VF range.
    sorn_wr32(hw, SORN_PF_ITR_CHAIN, static_cast<uint16_t>(vectors * (vf_count - 1u) + kSornIovFirstVfVector));
    for (uint16_t j = 0; j < vf_count; ++j) {
        const uint32_t first = sorn_vf_first_queue(hw, j);
        for (uint32_t k = 0; k < queues; ++k) SornIovQueueSetup(hw, j, hw->default_vlan, first + k);
        // Slots beyond the VF's queues fall back to its first queue, so none of its slots leads to
        // another owner's queue. With 256 slots and 16 queues, VF 1 has slots 256-271 on its own
        // queues in order and 272-511 on the first.
        for (uint32_t k = 0; k < slots; ++k) SornIovWriteSlot(hw, slots * j + k, k < queues ? first + k : first);
    }
    // Slots fill the map exactly at 8 VFs (8 x 256) and at 64 (64 x 32). With other counts this
    // loop clears the tail.
    for (uint32_t slot = slots * vf_count; slot < SORN_PF_QMAP_ENTRIES; ++slot) SornIovWriteSlot(hw, slot, 0);
    return SORN_SUCCESS;
}

int32_t sorn_iov_configure_tc_pf(sorn_hw* hw, uint16_t vf_index, uint32_t rate) {
    SORN_DEBUGFUNC();
    if (!SornIovIndexValid(hw, vf_index) || rate > SORN_IOV_MAX_RATE) return SORN_ERR_PARAM;
    // The base interval follows the link speed: 2500 takes a quarter of the default and 5000 takes
    // half.
    uint32_t interval = 0x80000;
    if (hw->link.speed == 2500) interval = 0x20000;
    if (hw->link.speed == 5000) interval = 0x40000;
    // A rate of 0 means no limit and is written without any interval bits.
    uint32_t value = kSornIovUnlimited;
    if (rate != 0) {
        // Scales by 1.024 in integer arithmetic: 1000 becomes 1024 and 4000 becomes 4096.
        uint32_t x = rate * 128 / 125;
        if (rate >= 4000) {
            // From 4000 up the amount is halved and the interval kept, so 4000 gives 2048 per
            // interval. Smaller rates keep the amount and double the interval, which is the same
            // ratio before any further scaling.
            x /= 2;
        } else {
            interval *= 2;
            if (hw->alt_platform) x *= 5;
        }
        value = x | interval;
    }
    sorn_wr32(hw, SORN_IOV_TC_RATE + vf_index, value);
    sorn_wr32(hw, SORN_IOV_TC_MAXCREDIT + vf_index, kSornIovCredit);
    sorn_wr32(hw, SORN_IOV_TC_CREDIT + vf_index, kSornIovCredit);
    return SORN_SUCCESS;
}

int32_t sorn_iov_assign_int_moderator_pf(sorn_hw* hw, uint16_t vf_index) {
    SORN_DEBUGFUNC();
    if (!SornIovIndexValid(hw, vf_index)) return SORN_ERR_PARAM;
    const uint32_t first = sorn_vf_first_vector(hw, vf_index);
    // The first vector is the fallback when none of the higher ones reads 0, so the VF's block
    // always keeps at least one vector in the chain.
    uint32_t chosen = first;
    // Searches from the top of the block, so the highest vector whose word reads 0 wins.
    for (uint32_t v = first + sorn_pool_vector_count(hw) - 1; v > first; --v) {
        if (sorn_rd32(hw, SORN_PF_ITR_WORD + 4 * v) == 0) {
            chosen = v;
            break;
        }
    }
    // Only the link into this block changes. The links inside it already run from each vector to
    // the one below, so entering at the chosen vector skips those above it. With 32 per VF,
    // choosing 260 for VF 0 of two writes 260 to the register of vector 288.
    sorn_wr32(hw, SornIovChainAfter(hw, vf_index), chosen);
    return SORN_SUCCESS;
}

int32_t sorn_iov_assign_default_mac_vlan_pf(sorn_hw* hw, sorn_vf_record* vf) {
    SORN_DEBUGFUNC();
    if (vf == nullptr || !SornIovIndexValid(hw, vf->vf_index)) return SORN_ERR_PARAM;
    const uint32_t i = vf->vf_index;
    // A VLAN forced by the PF is sent with the SORN_IOV_VLAN_REMOVE bit; the switch's own VLAN is
    // sent plain.
    const uint16_t vid = vf->pf_vlan != 0 ? static_cast<uint16_t>(vf->pf_vlan | SORN_IOV_VLAN_REMOVE) : vf->switch_vlan;
    uint32_t msg[kSornIovMsgWords] = {};
    sorn_tlv_msg_init(msg, SORN_IOV_MSG_MAC_VLAN);
    sorn_tlv_attr_put_mac_vlan(msg, SORN_IOV_ATTR_DEFAULT_MAC, vf->mac, vid);
    const uint32_t first = sorn_vf_first_queue(hw, vf->vf_index);
    // Every queue of the VF gets the VLAN, not just the first. The mask keeps the 12 VLAN bits,
    // and i * 1025 equals i << 10 | i, so the word has the same layout as in SornIovQueueSetup.
    for (uint32_t k = 0; k < sorn_pool_queue_count(hw); ++k)
        sorn_wr32(hw, sorn_queue_reg(SORN_TXQCTL, first + k), ((uint32_t{vid} << 16) & 0x0FFF0000) | i * 1025 | 0x40);
    const int32_t status = SornIovSend(hw, vf, msg);
    // Success and real send failures both end here. Only the missing-mailbox status goes on to the
    // register path.
    if (status != SORN_MBX_ERR_NO_MBX) return status;
    // The mailbox is closed: the VF finds its MAC in its first queue, written while that queue is
    // out of the map and stopped.
    const uint32_t slot = (SornIovSlots(hw) * i) & ~31u;
    sorn_wr32(hw, SORN_PF_TX_QMAP + slot, 0);
    const uint32_t txdctl = sorn_queue_reg(SORN_TXDCTL, first);
    sorn_wr32(hw, txdctl, 0);
    bool stopped = false;
    for (uint32_t poll = 0; poll < kSornIovQueueStopPolls && !stopped; ++poll) {
        stopped = (sorn_rd32(hw, txdctl) & SORN_TXDCTL_ENABLE) == 0;
        if (!stopped) sorn_usec_delay(kSornIovQueueStopDelayUs);
    }
    if (!stopped) {
        // On a timeout the slot is mapped back and the MAC words stay unwritten, since they may be
        // set only on an idle queue.
        sorn_wr32(hw, SORN_PF_TX_QMAP + slot, first);
        return SORN_ERR_DMA_PENDING;
    }
    // Written before the slot is mapped again, while the stopped queue's registers can still carry
    // the address.
    SornIovWriteMac(hw, vf->mac, first);
    sorn_wr32(hw, SORN_PF_TX_QMAP + slot, first);
    return SORN_SUCCESS;
}

int32_t sorn_iov_reset_resources_pf(sorn_hw* hw, sorn_vf_record* vf) {
    SORN_DEBUGFUNC();
    // The VSI addresses the VSI's tables below: one past the last would reach other registers.
    if (vf == nullptr || !SornIovIndexValid(hw, vf->vf_index) || vf->vsi > SORN_PF_MAX_VSI) return SORN_ERR_PARAM;
    const uint16_t i = vf->vf_index;
    // VF 35 uses word 1, bit 3, so the value written is 8.
    sorn_wr32(hw, SORN_IOV_VF_RESET + i / 32, 1u << (i & 31));
    vf->mailbox.tx_retry_budget = 0;
    if (vf->mailbox.ops.disconnect != nullptr) vf->mailbox.ops.disconnect(hw, &vf->mailbox);
    const uint32_t slots = SornIovSlots(hw);
    const uint32_t queues = sorn_pool_queue_count(hw);
    const uint32_t first = sorn_vf_first_queue(hw, i);
    // All of the VF's slots are taken out of the map before its queues are reprogrammed. They come
    // back only at the end, once the queues, vectors, tables and MAC words are set.
    for (uint32_t k = 0; k < slots; ++k) SornIovWriteSlot(hw, slots * i + k, 0);
    const uint32_t vid = vf->pf_vlan != 0 ? vf->pf_vlan : vf->switch_vlan;
    for (uint32_t k = 0; k < queues; ++k) SornIovQueueSetup(hw, i, vid, first + k);
    // The VF's rate stays cleared after a reset. It is programmed again from vf->rate when the VF
    // enables its port.
    sorn_wr32(hw, SORN_IOV_TC_MAXCREDIT + i, 0);
    sorn_wr32(hw, SORN_IOV_TC_RATE + i, 0);
    sorn_wr32(hw, SORN_IOV_TC_CREDIT + i, kSornIovCreditReset);
    // The chain up to this VF, this VF's own vectors, and the entry after it.
    if (i == 0) {
        // VF 0 has no VF before it. The chain register of its first vector, 0x12800 + 2 x 256, is
        // SORN_PF_ITR_LAST, so the PF's own moderator update supplies that link.
        sorn_update_int_moderator_pf(hw);
    } else {
        // Writes the link held in this VF's first vector, which leads into the previous VF's
        // block. The index check cannot fail, since i is valid and above 0, so the status carries
        // nothing.
        static_cast<void>(sorn_iov_assign_int_moderator_pf(hw, static_cast<uint16_t>(i - 1)));
    }
    const uint32_t first_vector = sorn_vf_first_vector(hw, i);
    // The following block, or the chain head for the last VF, goes back to this VF's first vector
    // until the VF asks for its vectors to be reassigned.
    sorn_wr32(hw, SornIovChainAfter(hw, i), first_vector);
    for (uint32_t v = first_vector + 1; v < first_vector + sorn_pool_vector_count(hw); ++v)
        sorn_wr32(hw, SornIovChainReg(v), v - 1);
    for (uint32_t k = 0; k < 16; ++k) sorn_wr32(hw, SORN_PFVF_MBX_MEM + 16u * i + k, 0);
    for (uint32_t k = 0; k < SORN_PF_VLAN_TABLE_WORDS; ++k)
        sorn_wr32(hw, SORN_PF_VLAN_TABLE + SORN_PF_VLAN_TABLE_WORDS * vf->vsi + k, 0);
    for (uint32_t k = 0; k < 32; ++k) sorn_wr32(hw, SORN_IOV_VSI_FILTER + 32u * vf->vsi + k, 0);
    for (uint32_t k = 0; k < 10; ++k) sorn_wr32(hw, SORN_IOV_VSI_RSS + 16u * vf->vsi + k, 0);
    sorn_wr32(hw, SORN_IOV_VSI_CFG + vf->vsi, 0);
    // Counts down to 0 without unsigned wrap-around. Each queue receives its MAC words before the
    // slot that leads to it is mapped.
    for (uint32_t k = queues; k-- > 0;) {
        SornIovWriteMac(hw, vf->mac, first + k);
        SornIovWriteSlot(hw, slots * i + k, first + k);
    }
    for (uint32_t k = queues; k < slots; ++k) SornIovWriteSlot(hw, slots * i + k, first);
    return SORN_SUCCESS;
}

int32_t sorn_iov_set_lport_pf(sorn_hw* hw, sorn_vf_record* vf, uint16_t lport_index, uint8_t flags) {
    SORN_DEBUGFUNC();
    if (vf == nullptr) return SORN_ERR_PARAM;
    // The index counts from the base in the low half of lport_map: base 0x4000 and index 3 give
    // 0x4003. The sum is cut to 16 bits and then checked against the PF's range, and the record
    // changes only if it passes.
    const auto glort = static_cast<uint16_t>((hw->lport_map & 0xFFFF) + lport_index);
    if (!sorn_glort_valid_pf(hw, glort)) return SORN_ERR_PARAM;
    vf->lport = glort;
    vf->flags = static_cast<uint8_t>(flags | SORN_VF_FLAG_LPORT);
    return SORN_SUCCESS;
}

int32_t sorn_iov_reset_lport_pf(sorn_hw* hw, sorn_vf_record* vf) {
    SORN_DEBUGFUNC();
    if (vf == nullptr) return SORN_ERR_PARAM;
    int32_t status = SORN_SUCCESS;
    // Only an enabled port has to be deleted at the switch manager and announced to the VF.
    if ((vf->flags & SORN_VF_FLAG_STATE) != 0) {
        status = sorn_update_lport_state_pf(hw, vf->lport, 1, false);
        uint32_t msg[kSornIovMsgWords] = {};
        sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
        // The message carries no ready attribute, unlike the one sent on enabling. Its status is
        // dropped because the port is taken away whether or not the VF can be told.
        static_cast<void>(SornIovSend(hw, vf, msg));
    }
    // Cleared even if the delete request failed; the caller learns of that from the status. With
    // no flags set, the VF's MAC/VLAN and port-state requests are refused until
    // sorn_iov_set_lport_pf runs again.
    vf->flags = 0;
    vf->lport = 0;
    return status;
}

void sorn_iov_update_stats_pf(sorn_hw* hw, sorn_queue_counters* q, uint16_t vf_index) {
    SORN_DEBUGFUNC();
    // There is no status to return, so a bad index or a null pointer leaves the counters
    // untouched.
    if (q == nullptr || !SornIovIndexValid(hw, vf_index)) return;
    sorn_update_hw_stats_q(hw, q, sorn_vf_first_queue(hw, vf_index), sorn_pool_queue_count(hw));
}

// ---- the VFs' messages ----

int32_t sorn_iov_msg_msix_pf(sorn_hw* hw, uint32_t** /*results*/, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    return sorn_iov_assign_int_moderator_pf(hw, SornIovRecord(mbx)->vf_index);
}

int32_t sorn_iov_msg_mac_vlan_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    sorn_vf_record* vf = SornIovRecord(mbx);
    // Filters are accepted only while the VF's port is enabled, meaning that one of the state bits
    // is set.
    if ((vf->flags & SORN_VF_FLAG_STATE) == 0) return SORN_ERR_PARAM;
    int32_t first_error = SORN_SUCCESS;
    if (results[SORN_IOV_ATTR_VLAN] != nullptr) {
        // The low half holds the VLAN and the remove bit; a non-zero upper half marks a run of
        // VLANs.
        uint32_t request = 0;
        int32_t status = sorn_tlv_attr_get_value(results[SORN_IOV_ATTR_VLAN], &request, 4);
        uint32_t vlan = request & ~uint32_t{SORN_IOV_VLAN_REMOVE};
        if (status == SORN_SUCCESS) {
            // One VLAN is checked against the VF's; a run is refused while the PF forces one.
            if ((request >> 16) == 0) {
                // May replace a VLAN of 0 with the VF's own, so the update below uses vlan and not
                // the raw request.
                status = SornIovVfVlan(vf, &vlan);
            } else if (vf->pf_vlan != 0) {
                status = SORN_ERR_PARAM;
            }
        }
        if (status == SORN_SUCCESS)
            status = sorn_update_vlan_pf(hw, vlan, vf->vsi, (request & SORN_IOV_VLAN_REMOVE) == 0);
        first_error = SornIovFirstError(first_error, status);
    }
    const uint16_t addresses[] = {SORN_IOV_ATTR_MAC, SORN_IOV_ATTR_MULTICAST};
    for (uint16_t id : addresses) {
        if (results[id] == nullptr) continue;
        uint8_t mac[6] = {};
        uint16_t request = 0;
        int32_t status = sorn_tlv_attr_get_mac_vlan(results[id], mac, &request);
        uint32_t vlan = request & ~uint32_t{SORN_IOV_VLAN_REMOVE};
        const bool add = (request & SORN_IOV_VLAN_REMOVE) == 0;
        // Once the VF has an assigned unicast address it may add or remove only that one. Without
        // one, any address passes this test.
        if (status == SORN_SUCCESS && id == SORN_IOV_ATTR_MAC && SornIovHasUnicast(vf->mac) &&
            std::memcmp(mac, vf->mac, sizeof(mac)) != 0)
            status = SORN_ERR_PARAM;
        // Multicast entries need at least one of the multicast mode flags granted to the VF.
        if (status == SORN_SUCCESS && id == SORN_IOV_ATTR_MULTICAST && (vf->flags & SORN_VF_FLAG_MC_MODES) == 0)
            status = SORN_ERR_PARAM;
        if (status == SORN_SUCCESS) status = SornIovVfVlan(vf, &vlan);
        if (status == SORN_SUCCESS) {
            const auto vid = static_cast<uint16_t>(vlan);
            status = id == SORN_IOV_ATTR_MAC ? sorn_update_uc_addr_pf(hw, vf->lport, mac, vid, add, 0)
                                              : sorn_update_mc_addr_pf(hw, vf->lport, mac, vid, add);
        }
        // A refused unicast entry does not stop the multicast one in the same message; the VF gets
        // the first error of all its parts.
        first_error = SornIovFirstError(first_error, status);
    }
    return first_error;
}

int32_t sorn_iov_msg_lport_state_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    sorn_vf_record* vf = SornIovRecord(mbx);
    // Without an assigned logical port there is nothing to enable or disable.
    if ((vf->flags & SORN_VF_FLAG_LPORT) == 0) return SORN_ERR_PARAM;
    const auto allowed = static_cast<uint8_t>(vf->flags & SORN_VF_FLAG_ALLOWED);
    auto state = static_cast<uint8_t>(vf->flags & SORN_VF_FLAG_STATE);
    // Stays 0, meaning disabled, when the message has the disable attribute and no mode. A mode
    // attribute takes precedence over the disable attribute.
    uint8_t next = 0;
    if (results[SORN_IOV_ATTR_MODE] != nullptr) {
        uint8_t requested = 0;
        const int32_t status = sorn_tlv_attr_get_value(results[SORN_IOV_ATTR_MODE], &requested, 1);
        if (status != SORN_SUCCESS) return status;
        // A mode above 3, or one with no allowed fallback, gives SORN_VF_XCAST_NONE. That leaves
        // next at 0, so an enabled port is shut down.
        const uint8_t mode = requested > 3 ? SORN_VF_XCAST_NONE : SornIovChooseMode(requested, allowed);
        // The state is one bit in the upper half of the flags byte: mode 0 is 16, mode 1 is 32,
        // mode 2 is 64 and mode 3 is 128.
        next = mode < SORN_VF_XCAST_NONE ? static_cast<uint8_t>(16u << mode) : 0;
        // Asking for the mode already in force sends nothing to the switch manager.
        if (mode < SORN_VF_XCAST_NONE && next != state) {
            const int32_t sent = sorn_update_xcast_mode_pf(hw, vf->lport, mode);
            if (sent != SORN_SUCCESS) return sent;
        }
    } else if (results[SORN_IOV_ATTR_DISABLE] == nullptr) {
        // Enabling starts the port afresh: an enabled one is disabled first.
        if (state != 0) {
            const int32_t disabled = sorn_update_lport_state_pf(hw, vf->lport, 1, false);
            if (disabled != SORN_SUCCESS) return disabled;
            // Makes the comparison further down see a disabled port, so the create request is
            // sent.
            state = 0;
        }
        // Programs the VF's rate, which a reset leaves at 0.
        static_cast<void>(sorn_iov_configure_tc_pf(hw, vf->vf_index, vf->rate));
        uint32_t msg[kSornIovMsgWords] = {};
        sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
        sorn_tlv_attr_put_bool(msg, SORN_IOV_ATTR_READY);
        static_cast<void>(SornIovSend(hw, vf, msg));
        // A port enabled without a mode starts in mode 3. Its bit, 128, still differs from 0, so
        // the port counts as enabled.
        next = static_cast<uint8_t>(16u << SORN_XCAST_MODE_NONE);
    }
    // Creates or deletes the port only when it passes between enabled and disabled; a change of
    // mode alone needs neither.
    if ((state != 0) != (next != 0)) {
        const int32_t changed = sorn_update_lport_state_pf(hw, vf->lport, 1, next != 0);
        if (changed != SORN_SUCCESS) return changed;
    }
    // Stored only after the requests succeeded; a failed one returns earlier with the flags as
    // they were. The allowed modes carry over, so later requests are judged by the same grant.
    vf->flags = static_cast<uint8_t>(allowed | next);
    return SORN_SUCCESS;
}

namespace {

// The sizes must match what sorn_iov_msg_mac_vlan_pf reads: 4 bytes for the VLAN request and
// MAC/VLAN attributes for the addresses. The end entry closes the list.
const sorn_tlv_attr kSornIovMacVlanAttr[] = {
    {SORN_IOV_ATTR_VLAN, SORN_TLV_UNSIGNED, 4},  {SORN_IOV_ATTR_FLAGS, SORN_TLV_BOOL, 0},
    {SORN_IOV_ATTR_MAC, SORN_TLV_MAC_VLAN, 6},   {SORN_IOV_ATTR_DEFAULT_MAC, SORN_TLV_MAC_VLAN, 6},
    {SORN_IOV_ATTR_MULTICAST, SORN_TLV_MAC_VLAN, 6}, {SORN_TLV_ID_END, 0, 0},
};
// The mode is a single byte, as the handler reads it; for the disable attribute the handler looks
// only at presence.
const sorn_tlv_attr kSornIovLportStateAttr[] = {
    {SORN_IOV_ATTR_DISABLE, SORN_TLV_BOOL, 0},
    {SORN_IOV_ATTR_MODE, SORN_TLV_UNSIGNED, 1},
    {SORN_IOV_ATTR_READY, SORN_TLV_BOOL, 0},
    {SORN_TLV_ID_END, 0, 0},
};

}  // namespace

// The vector request has no attribute list, and its handler ignores the results. The closing entry
// names the error handler, so it must stay last.
const sorn_msg_data sorn_pf_vf_handlers[] = {
    {SORN_TLV_MSG_ID_TEST, sorn_tlv_msg_test_attr, sorn_tlv_msg_test},
    {SORN_IOV_MSG_MSIX, nullptr, sorn_iov_msg_msix_pf},
    {SORN_IOV_MSG_MAC_VLAN, kSornIovMacVlanAttr, sorn_iov_msg_mac_vlan_pf},
    {SORN_IOV_MSG_LPORT_STATE, kSornIovLportStateAttr, sorn_iov_msg_lport_state_pf},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};
