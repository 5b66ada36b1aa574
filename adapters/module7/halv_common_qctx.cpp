// 100G shared code: queue contexts, LAN transmit queues, replay and counters.
#include "halv_common.h"

#include <cstring>

#include "halv_common_internal.h"
#include "halv_controlq.h"
#include "halv_flow.h"
#include "halv_osdep.h"
#include "halv_switch.h"

// ---- queue contexts, LAN transmit queues, replay and counters ----

static_assert(offsetof(halv_rlan_ctx, base) == 8 && offsetof(halv_rlan_ctx, qlen) == 16 &&
              offsetof(halv_rlan_ctx, showiv) == 28 && offsetof(halv_rlan_ctx, rxmax) == 32 &&
              offsetof(halv_rlan_ctx, lrxqthresh) == 40 && offsetof(halv_rlan_ctx, prefena) == 42);
// The field tables below hold structure offsets as plain numbers, so these checks tie the two
// together. Moving a member such as cmpq_id away from byte 30 stops the build here instead of
// packing the wrong bytes.
static_assert(offsetof(halv_tlan_ctx, cmpq_id) == 30 && offsetof(halv_tlan_ctx, qlen) == 36 &&
              offsetof(halv_tlan_ctx, tso_qnum) == 42 && offsetof(halv_tlan_ctx, int_q_state) == 48);
static_assert(offsetof(halv_cmpltnq_ctx, cmpltn_cache) == 23 && offsetof(halv_txdrbell_q_ctx, rd_tail) == 20);

// A row gives the field's byte offset in the structure, its size there in bytes, its width in bits
// and its lowest bit in the packed image. {2, 2, 8, 13} takes the two bytes at offset 2 and places
// their low 8 bits at image bits 13 to 20. A row of width 0 ends the table, so new rows must go
// before it.
const halv_ctx_ele halv_rlan_ctx_info[] = {
    {0, 2, 13, 0},     {2, 2, 8, 13},     {8, 8, 57, 32},    {16, 2, 13, 89},   {18, 2, 7, 102},
    {20, 2, 5, 109},   {22, 1, 2, 114},   {23, 1, 1, 116},   {24, 1, 1, 117},   {25, 1, 1, 119},
    {26, 1, 4, 120},   {27, 1, 2, 124},   {28, 1, 1, 127},   {32, 4, 14, 174},  {36, 1, 1, 193},
    {37, 1, 1, 194},   {38, 1, 1, 195},   {39, 1, 1, 196},   {40, 2, 3, 198},   {42, 1, 1, 201},
    {0, 0, 0, 0},
};

// The last field is 122 bits wide but has only one byte in the structure. Both halv_set_ctx and
// halv_get_ctx pass over such a row, so int_q_state is neither packed nor unpacked.
const halv_ctx_ele halv_tlan_ctx_info[] = {
    {0, 8, 57, 0},     {8, 1, 3, 57},     {10, 2, 5, 60},    {12, 1, 3, 65},    {14, 2, 10, 68},
    {16, 1, 2, 78},    {18, 2, 10, 80},   {20, 1, 1, 90},    {21, 1, 1, 91},    {22, 1, 1, 92},
    {24, 2, 8, 93},    {26, 1, 1, 101},   {27, 1, 1, 102},   {28, 1, 1, 103},   {29, 1, 1, 104},
    {30, 2, 9, 105},   {32, 2, 14, 114},  {34, 1, 1, 128},   {35, 1, 6, 129},   {36, 4, 13, 135},
    {40, 1, 4, 148},   {41, 1, 1, 152},   {42, 2, 11, 153},  {44, 1, 1, 164},   {45, 1, 1, 165},
    {46, 1, 2, 166},   {47, 1, 3, 168},   {48, 1, 122, 171}, {0, 0, 0, 0},
};

// Image bits need not be contiguous: the field at bit 141 ends at 142 and the next begins at 160.
// The 64-byte row must stay last, because halv_set_ctx returns an error on reaching it and would
// not pack rows placed after it.
const halv_ctx_ele halv_cmpltnq_ctx_info[] = {
    {0, 8, 57, 0},   {8, 4, 18, 64},   {12, 1, 1, 96},  {13, 4, 22, 97},   {17, 1, 3, 128},
    {18, 2, 10, 131}, {20, 1, 2, 141}, {21, 1, 1, 160}, {22, 1, 8, 161},   {23, 64, 512, 192},
    {0, 0, 0, 0},
};

const halv_ctx_ele halv_txdrbell_q_ctx_info[] = {
    {0, 8, 57, 0},    {8, 2, 13, 64},   {10, 1, 3, 80},   {11, 2, 8, 84},   {13, 1, 2, 94},  {14, 1, 8, 96},
    {15, 1, 1, 104},  {16, 1, 1, 108},  {17, 1, 1, 112},  {18, 2, 13, 128}, {20, 2, 13, 144}, {0, 0, 0, 0},
};

namespace {

constexpr uint64_t kQctxDebug = 0x40;
constexpr uint64_t kQctxAqDebug = 0x1;
constexpr uint64_t kQctxErrorDebug = 0x4000;
// Word n of queue q lies at base + 4q + stride * n, so word 2 of queue 3 is at 0x280000 + 12 +
// 0x4000 = 0x28400C. One stride of 0x2000 has room for 2,048 queues; a larger index would land on
// another queue's next word, which is why the callers check the index first.
constexpr uint32_t kQctxRxqBase = 0x00280000, kQctxRxqStride = 0x2000;
constexpr uint32_t kQctxCmpltnqBase = 0x000F0800, kQctxCmpltnqStride = 0x800;
constexpr uint32_t kQctxDrbellBase = 0x002D0000, kQctxDrbellStride = 0x400;
constexpr uint32_t kQctxVsiDropsBase = 0x00295804;
// Both group checks use >=, so 127 groups is the largest count accepted.
constexpr uint8_t kQctxMaxGroups = 128;
constexpr uint8_t kQctxLanOwner = 0;
constexpr uint8_t kQctxPortReady = 1;
// With one switch per port, handles 0 to 19 count as main VSIs in halv_replay_vsi; otherwise only
// handle 0 does.
constexpr uint32_t kQctxMainVsiPerPort = 20;

// Builds the number from bytes, lowest first, so the result does not depend on the host's byte
// order or on alignment: bytes 34 12 (hex) give 0x1234. The size must not exceed 8, since a shift
// of 64 or more is undefined.
uint64_t QctxLoad(const uint8_t* bytes, uint32_t size) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// The inverse of QctxLoad. Value bits above size * 8 are dropped, and the same limit of 8 bytes
// applies.
void QctxStore(uint8_t* bytes, uint32_t size, uint64_t value) {
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// 64 bits and more are handled apart because shifting a 64-bit value by 64 is undefined. A width
// of 13 gives 0x1FFF.
uint64_t QctxMask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// A port is ready for queue operations once its scheduler tree is built (the scheduler's bring-up
// marks it in sched_ready; port_state 1 says the same where it is set).
bool QctxPortReady(const halv_port_info* pi) {
    return pi != nullptr && (pi->port_state == kQctxPortReady || pi->sched_ready == 1);
}

// These are the sizes QctxLoad and QctxStore are used with for fields. The test keeps the 64-byte
// cache field away from their shifts.
bool QctxSizeKnown(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The image as registers base + 4 index + stride n.
void QctxWriteRegs(halv_hw* hw, const uint8_t* image, uint32_t count, uint32_t base, uint32_t stride,
                   uint32_t index, const char* name) {
    // The image must hold at least 4 * count bytes. Each group of four is read lowest byte first,
    // so image bit 32 becomes bit 0 of word 1 on any host.
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t value = static_cast<uint32_t>(QctxLoad(image + 4 * n, 4));
        halv_wr32(hw, base + 4 * index + stride * n, value);
        halv_debug(hw, kQctxDebug, "%s[%d]: %08X\n", name, n, value);
    }
}

// Must use the same base, stride and count as the matching QctxWriteRegs call, or part of the old
// context stays in the registers.
void QctxClearRegs(halv_hw* hw, uint32_t count, uint32_t base, uint32_t stride, uint32_t index) {
    for (uint32_t n = 0; n < count; ++n) halv_wr32(hw, base + 4 * index + stride * n, 0);
}

// The byte length of the queue disable group at the list's start, or 0 when it does not fit.
uint32_t QctxDisGroupSize(const uint8_t* group, uint32_t room) {
    // Six bytes come before the queue ids, with the id count in byte 4, so nothing may be read
    // until that many are known to be there.
    if (room < 6) return 0;
    const uint32_t count = group[4];
    // Ids take 2 bytes each, and an even count gets 2 bytes of padding so that the group ends on a
    // multiple of 4. One queue gives 6 + 2 = 8 bytes, two give 6 + 4 + 2 = 12, and three give 12
    // without padding.
    uint32_t size = 6 + 2 * count;
    if (count % 2 == 0) size += 2;
    return size <= room ? size : 0;
}

// Sums the sizes of count groups within the buffer; false when they run past it or do not fill it.
bool QctxGroupsFill(const uint8_t* list, uint8_t count, uint16_t buf_size, bool add) {
    uint32_t at = 0;
    for (uint8_t i = 0; i < count; ++i) {
        // Cannot wrap below zero: a group is accepted only if it fits the room left, so at never
        // passes buf_size.
        const uint32_t room = buf_size - at;
        uint32_t size = 0;
        if (add) {
            // An add group is 8 bytes plus 48 for each queue, with the queue count in byte 4; one
            // queue makes 56 bytes and two make 104. If fewer than 8 bytes remain, size stays 0
            // and the list is refused.
            if (room >= 8) size = 8 + 48u * list[at + 4];
            if (size > room) size = 0;
        } else {
            size = QctxDisGroupSize(list + at, room);
        }
        if (size == 0) return false;
        at += size;
    }
    // Bytes left over after the last group are refused too, so the group count and the buffer
    // length must agree. With count 0 only a length of 0 passes.
    return at == buf_size;
}

const char* QctxElemTypeName(uint8_t type) {
    switch (type) {
        case 0:
            return "undefined";
        case 1:
            return "root port";
        case 2:
            return "tc";
        case 3:
            return "se generic";
        case 4:
            return "sw entry point se";
        case 5:
            return "leaf";
        case 6:
            return "se padded";
        default:
            return "unknown";
    }
}

// The valid_sections bits decide which bandwidth lines appear, while the generic byte is decoded
// whatever they say. In that byte bit 0 is the mode, bits 1 to 3 the priority and bits 5 to 6 the
// adjustment: 0x2B prints pss, priority 5 and adjustment 1.
void QctxPrintElem(halv_hw* hw, uint32_t index, const halv_aqc_txsched_elem_data* e) {
    halv_info(hw, "\t\telement %d\n", index);
    halv_info(hw, "\t\t\tparent TEID %d\n", e->parent_teid);
    halv_info(hw, "\t\t\tnode TEID %d\n", e->node_teid);
    halv_info(hw, "\t\t\telement type %s\n", QctxElemTypeName(e->data.elem_type));
    halv_info(hw, "\t\t\tvalid sections\n");
    const uint8_t valid = e->data.valid_sections;
    if (valid & 0x1) halv_info(hw, "\t\t\t\t%s\n", "generic section");
    if (valid & 0x2)
        halv_info(hw, "\t\t\t\tcir bw:profile id %d, weight %d\n", e->data.cir_bw_profile_id, e->data.cir_bw_weight);
    if (valid & 0x4)
        halv_info(hw, "\t\t\t\teir bw:profile id %d, weight %d\n", e->data.eir_bw_profile_id, e->data.eir_bw_weight);
    if (valid & 0x8) halv_info(hw, "\t\t\t\tshared bw: rl profile id %d\n", e->data.srl_id);
    halv_info(hw, "\t\t\tgeneric\n");
    halv_info(hw, "\t\t\t\tscheduling mode %s\n", (e->data.generic & 0x1) != 0 ? "pss" : "bps");
    halv_info(hw, "\t\t\t\tpriority %d\n", (e->data.generic >> 1) & 0x7);
    halv_info(hw, "\t\t\t\tadjustment value %d\n", (e->data.generic >> 5) & 0x3);
}

// Prints the children before the node itself, so the root comes last. The caller must hold
// sched_lock, as halv_print_sched_tree does, because the walk follows live child pointers.
void QctxPrintTreeNode(halv_port_info* pi, halv_sched_node* node) {
    halv_hw* hw = pi->hw;
    for (uint8_t i = 0; i < node->num_children; ++i) QctxPrintTreeNode(pi, node->children[i]);
    halv_info(hw, "Node Layer: 0x%x Node TEID: 0x%x Parent TEID: 0x%x num_children: %d tc_num :0x%x\n",
              node->tx_sched_layer, node->info.node_teid, node->info.parent_teid, node->num_children, node->tc_num);
    halv_aqc_txsched_elem_data e{};
    // A failed query shortens the output for this node only; its children are already printed and
    // the parent's loop carries on.
    if (halv_sched_query_elem(hw, node->info.node_teid, &e) != HALV_SUCCESS) return;
    halv_info(hw, "elem type 0x%x valid sec 0x%x\n", e.data.elem_type, e.data.valid_sections);
    halv_info(hw, "generic 0x%x Flags 0x%x\n", e.data.generic, e.data.flags);
    halv_info(hw, "BW Profile: CIR id 0x%x alloc 0x%x EIR id 0x%x alloc 0x%x SRL id alloc 0x%x\n",
              e.data.cir_bw_profile_id, e.data.cir_bw_weight, e.data.eir_bw_profile_id, e.data.eir_bw_weight,
              e.data.srl_id);
}

// The counter's growth from prev to value in a counter of the given width.
void QctxGrow(uint64_t value, uint32_t bits, bool prev_stat_loaded, uint64_t* prev_stat, uint64_t* cur_stat) {
    // The first reading has nothing to compare with, so it only records the starting point and
    // leaves cur_stat alone.
    if (prev_stat_loaded) {
        // A smaller value than before is taken as one wrap of the counter. With 32 bits, going
        // from 0xFFFFFFF0 to 0x10 adds 0x10 + 0x100000000 - 0xFFFFFFF0 = 0x20. Readings must be
        // frequent enough that the counter cannot wrap twice in between, as the extra turn would
        // go uncounted.
        if (value >= *prev_stat) {
            *cur_stat += value - *prev_stat;
        } else {
            *cur_stat += value + (uint64_t{1} << bits) - *prev_stat;
        }
    }
    *prev_stat = value;
}

}  // namespace

// Packs a structure into a bit image, one table row at a time, by reading the bytes around the
// field, replacing its bits and writing them back. Neighbouring fields sharing a byte therefore
// survive, in whatever order the rows come. Bits no row covers keep their earlier value, so
// callers start from a zeroed image. On an error the rows before the failing one stay packed.
int32_t halv_set_ctx(halv_hw* hw, const void* src, uint8_t* image, const halv_ctx_ele* table) {
    const auto* record = static_cast<const uint8_t*>(src);
    for (uint32_t f = 0; table[f].width != 0; ++f) {
        const halv_ctx_ele& e = table[f];
        // A row too wide for its bytes is skipped and packing goes on, whereas an unsupported size
        // below ends the whole call. The 64-byte cache row passes this test, as 64 * 8 is not less
        // than 512, and is stopped by the next one.
        if (e.size_of * 8u < e.width) {
            halv_debug(hw, kQctxDebug,
                       "Field %d width of %d bits larger than size of %d byte(s) ... skipping write\n", f, e.width,
                       e.size_of);
            continue;
        }
        if (!QctxSizeKnown(e.size_of)) return HALV_ERR_INVAL_SIZE;
        const uint32_t shift = e.lsb % 8;
        // Bits of the value above the field's width are cut off without an error, so a caller's
        // oversized number cannot spill into the next field.
        const uint64_t field = QctxLoad(record + e.offset, e.size_of) & QctxMask(e.width);
        const uint64_t mask = QctxMask(e.width) << shift;
        uint8_t* at = image + e.lsb / 8;
        // The access covers size_of bytes from the field's first image byte, even when the field
        // is narrower, so the image needs room for them. For {2, 2, 8, 13} it covers bytes 1 and 2
        // with shift 5 and mask 0x1FE0; the value 0x80 becomes 0x1000, leaving 0x10 in byte 2.
        uint64_t current = QctxLoad(at, e.size_of);
        current = (current & ~mask) | ((field << shift) & mask);
        QctxStore(at, e.size_of, current);
    }
    return HALV_SUCCESS;
}

// Reverses halv_set_ctx, except that a row with an unsupported size is passed over instead of
// ending the call, so the result is success in each case. Structure members of skipped rows keep
// what they held before.
int32_t halv_get_ctx(const uint8_t* image, void* dest, const halv_ctx_ele* table) {
    auto* record = static_cast<uint8_t*>(dest);
    for (uint32_t f = 0; table[f].width != 0; ++f) {
        const halv_ctx_ele& e = table[f];
        // A field wider than its size was never packed either (the transmit table's last one).
        if (!QctxSizeKnown(e.size_of) || e.size_of * 8u < e.width) continue;
        const uint64_t value = QctxLoad(image + e.lsb / 8, e.size_of) >> (e.lsb % 8);
        QctxStore(record + e.offset, e.size_of, value & QctxMask(e.width));
    }
    return HALV_SUCCESS;
}

// Sets prefena in the caller's own structure, whatever it held, so the change is visible after the
// call. The index is tested after packing but before the first register write: a bad index leaves
// the registers alone, though prefena is already 1.
int32_t halv_write_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    ctx->prefena = 1;
    uint8_t image[HALV_RXQ_CTX_SIZE] = {};
    halv_set_ctx(hw, ctx, image, halv_rlan_ctx_info);
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    QctxWriteRegs(hw, image, HALV_RXQ_CTX_REGS, kQctxRxqBase, kQctxRxqStride, rxq_index, "qrxdata");
    return HALV_SUCCESS;
}

// Rebuilds the image from the registers in the same byte order that halv_write_rxq_ctx uses, then
// unpacks it. Only members named in the receive table are filled in; the others stay as the caller
// left them.
int32_t halv_read_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    uint8_t image[HALV_RXQ_CTX_SIZE] = {};
    for (uint32_t n = 0; n < HALV_RXQ_CTX_REGS; ++n) {
        const uint32_t value = halv_rd32(hw, kQctxRxqBase + 4 * rxq_index + kQctxRxqStride * n);
        QctxStore(image + 4 * n, 4, value);
        halv_debug(hw, kQctxDebug, "qrxdata[%d]: %08X\n", n, value);
    }
    return halv_get_ctx(image, ctx, halv_rlan_ctx_info);
}

int32_t halv_clear_rxq_ctx(halv_hw* hw, uint32_t rxq_index) {
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_RXQ_CTX_REGS, kQctxRxqBase, kQctxRxqStride, rxq_index);
    return HALV_SUCCESS;
}

int32_t halv_write_cmpltnq_ctx(halv_hw* hw, const halv_cmpltnq_ctx* ctx, uint32_t index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (index >= HALV_MAX_CMPLTNQ) return HALV_ERR_PARAM;
    uint8_t image[HALV_CMPLTNQ_CTX_REGS * 4] = {};
    // The cache field (64 bytes) stops the packing; the registers get what the image holds.
    halv_set_ctx(hw, ctx, image, halv_cmpltnq_ctx_info);
    // The cache would start at image bit 192, so the image is still zero from byte 24 on. The
    // error from halv_set_ctx is expected with this table and is not passed on.
    QctxWriteRegs(hw, image, HALV_CMPLTNQ_CTX_REGS, kQctxCmpltnqBase, kQctxCmpltnqStride, index, "cmpltnqdata");
    return HALV_SUCCESS;
}

int32_t halv_clear_cmpltnq_ctx(halv_hw* hw, uint32_t index) {
    if (index >= HALV_MAX_CMPLTNQ) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_CMPLTNQ_CTX_REGS, kQctxCmpltnqBase, kQctxCmpltnqStride, index);
    return HALV_SUCCESS;
}

int32_t halv_write_txdrbell_q_ctx(halv_hw* hw, const halv_txdrbell_q_ctx* ctx, uint32_t index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (index >= HALV_MAX_TXDRBELL_Q) return HALV_ERR_PARAM;
    uint8_t image[HALV_TXDRBELL_CTX_REGS * 4] = {};
    // All the sizes in this table are 1, 2 or 8 and wide enough for their fields, so the packing
    // runs through to the last row.
    halv_set_ctx(hw, ctx, image, halv_txdrbell_q_ctx_info);
    QctxWriteRegs(hw, image, HALV_TXDRBELL_CTX_REGS, kQctxDrbellBase, kQctxDrbellStride, index, "tx_drbell_qdata");
    return HALV_SUCCESS;
}

int32_t halv_clear_txdrbell_q_ctx(halv_hw* hw, uint32_t index) {
    if (index >= HALV_MAX_TXDRBELL_Q) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_TXDRBELL_CTX_REGS, kQctxDrbellBase, kQctxDrbellStride, index);
    return HALV_SUCCESS;
}

// The list is measured before anything is sent: one group with one queue must come with buf_size
// 56. The same buffer carries results back, and halv_ena_vsi_txq reads the new queue's q_teid from
// it after a successful call.
int32_t halv_aq_add_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_add_tx_qgrp* qg_list, uint16_t buf_size,
                            halv_send_details* cd) {
    halv_debug(hw, kQctxAqDebug, "%s\n", "halv_aq_add_lan_txq");
    if (qg_list == nullptr || num_qgrps >= kQctxMaxGroups) return HALV_ERR_PARAM;
    if (!QctxGroupsFill(reinterpret_cast<const uint8_t*>(qg_list), num_qgrps, buf_size, true)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C30);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = num_qgrps;
    return halv_aq_send_cmd(hw, &desc, qg_list, buf_size, cd);
}

// A null list is accepted only together with a reset source; the command then goes out with no
// buffer. With a list, the groups must fill buf_size exactly, or the call returns before sending.
int32_t halv_aq_dis_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_dis_txq_item* qg_list, uint16_t buf_size,
                            uint32_t rst_src, uint16_t vmvf_num, halv_send_details* cd) {
    halv_debug(hw, kQctxAqDebug, "%s\n", "halv_aq_dis_lan_txq");
    if ((qg_list == nullptr && rst_src == HALV_NO_RESET) || num_qgrps >= kQctxMaxGroups) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C31);
    desc.params[0] = rst_src == HALV_VM_RESET ? 9 : 8;
    desc.params[1] = num_qgrps;
    // Only a VM reset puts the number into the word, cut to its low 10 bits: vmvf_num 5 gives
    // 0x1405. For other sources vmvf_num is not sent.
    uint16_t word = 0x1400;
    if (rst_src == HALV_VM_RESET) word |= vmvf_num & 0x3FF;
    halv_store_le16(desc.params + 2, word);
    int32_t status;
    if (qg_list != nullptr) {
        if (!QctxGroupsFill(reinterpret_cast<const uint8_t*>(qg_list), num_qgrps, buf_size, false))
            return HALV_ERR_PARAM;
        desc.flags |= HALV_AQ_FLAG_RD;
        status = halv_aq_send_cmd(hw, &desc, qg_list, buf_size, cd);
    } else {
        status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    }
    if (status != HALV_SUCCESS) {
        const uint32_t fw = hw->cq[HALV_CQ_ADMIN].last_fw_status;
        if (qg_list != nullptr) {
            halv_debug(hw, kQctxErrorDebug, "disable queue %d failed %d\n", qg_list->q_id[0], fw);
        } else {
            halv_debug(hw, kQctxErrorDebug, "VM%d disable failed %d\n", vmvf_num, fw);
        }
    }
    return status;
}

int32_t halv_aq_move_recfg_lan_txq(halv_hw* hw, uint8_t num_qs, bool is_move, bool is_tc_change, bool subseq_call,
                                   bool flush_pipe, uint8_t timeout, uint32_t* blocked_cgds, void* buf,
                                   uint16_t buf_size, uint8_t* txqs_moved, halv_send_details* cd) {
    // At least one of move and traffic class change must be asked for. A class change without a
    // pipe flush also needs blocked_cgds, because the failure branch below writes through it
    // without another test.
    if (timeout > 50 || (!is_move && !is_tc_change) || (is_tc_change && !flush_pipe && blocked_cgds == nullptr))
        return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C32);
    desc.flags |= HALV_AQ_FLAG_RD;
    uint8_t flags = 0;
    if (is_move) flags |= 0x1;
    if (is_tc_change) flags |= 0x2;
    if (subseq_call) flags |= 0x4;
    if (flush_pipe) flags |= 0x8;
    desc.params[0] = flags;
    desc.params[1] = num_qs;
    // The limit of 50 checked above keeps the product within one byte: 50 * 4 = 200.
    desc.params[3] = static_cast<uint8_t>(timeout * 4);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // The descriptor is read again after the send, since it now holds the reply: params[1] went
    // out as the number of queues and comes back as the number moved. blocked_cgds is written only
    // for a class change without flush that fails with firmware status 8, so on other failures the
    // caller must not rely on it.
    if (status == HALV_SUCCESS) {
        if (txqs_moved != nullptr) *txqs_moved = desc.params[1];
    } else if (is_tc_change && !flush_pipe && hw->cq[HALV_CQ_ADMIN].last_fw_status == 8) {
        *blocked_cgds = static_cast<uint32_t>(QctxLoad(desc.params + 4, 4));
    }
    return status;
}

// Enables a transmit queue in three steps under sched_lock: find a free parent in the scheduler
// tree, have the firmware create the queue there, then add the matching leaf to the driver's tree.
// The lock spans them all so that the chosen parent cannot be taken or removed in between.
int32_t halv_ena_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle, uint8_t num_qgrps,
                         halv_aqc_add_tx_qgrp* buf, uint16_t buf_size, halv_send_details* cd) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    if (buf == nullptr) return HALV_ERR_PARAM;
    // More than one queue is refused because the code below fills in and records txqs[0] alone.
    if (num_qgrps > 1 || buf->num_txqs > 1) return HALV_ERR_MAX_LIMIT;
    halv_hw* hw = pi->hw;
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    // This is the result if the queue handle has no context or no parent node is free; both cases
    // skip the block below and still reach the single unlock at the end.
    int32_t status = HALV_ERR_PARAM;
    halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, vsi_handle, tc, q_handle);
    halv_sched_node* parent = nullptr;
    if (q_ctx == nullptr) {
        halv_debug(hw, kQctxErrorDebug, "Enaq: invalid queue handle %d\n", q_handle);
    } else {
        parent = halv_sched_get_free_qparent(pi, vsi_handle, tc, kQctxLanOwner);
    }
    if (parent != nullptr) {
        buf->parent_teid = parent->info.node_teid;
        // The queue starts with bandwidth profile 0 and weight 4 for both the committed and the
        // excess rate. Bandwidth settings kept for the queue are put back by
        // halv_sched_replay_q_bw at the end.
        halv_aqc_txsched_elem elem{};
        elem.valid_sections = HALV_AQC_ELEM_VALID_GENERIC | HALV_AQC_ELEM_VALID_CIR | HALV_AQC_ELEM_VALID_EIR;
        elem.generic = 0;
        elem.cir_bw_profile_id = 0;
        elem.cir_bw_weight = 4;
        elem.eir_bw_profile_id = 0;
        elem.eir_bw_weight = 4;
        std::memcpy(buf->txqs[0].info, &elem, sizeof(elem));
        status = halv_aq_add_lan_txq(hw, num_qgrps, buf, buf_size, cd);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kQctxErrorDebug, "enable queue %d failed %d\n", buf->txqs[0].txq_id,
                       hw->cq[HALV_CQ_ADMIN].last_fw_status);
        } else {
            q_ctx->q_handle = q_handle;
            // The firmware has just assigned this id. It is stored in the context, and also in the
            // new leaf, where halv_dis_vsi_txq later looks the queue up by it.
            q_ctx->q_teid = buf->txqs[0].q_teid;
            halv_aqc_txsched_elem_data node{};
            node.parent_teid = parent->info.node_teid;
            node.node_teid = buf->txqs[0].q_teid;
            node.data = elem;
            // The leaf type is set only in this local copy; the settings sent to the firmware left
            // elem_type at 0.
            node.data.elem_type = HALV_AQC_ELEM_TYPE_LEAF;
            // Leaves sit in the bottom layer, so 9 layers give index 8. The test for 0 avoids
            // wrapping to 255.
            const uint8_t layer = static_cast<uint8_t>(hw->sched_layers > 0 ? hw->sched_layers - 1 : 0);
            status = halv_sched_add_node(pi, layer, &node);
            if (status == HALV_SUCCESS) status = halv_sched_replay_q_bw(pi, q_ctx);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Disables queues one by one, with q_handles, q_ids and q_teids read in parallel, so each must
// hold num_queues entries. Queues that cannot be matched are skipped, but a firmware failure ends
// the loop; those disabled before it stay disabled and the error is returned.
int32_t halv_dis_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t num_queues,
                         const uint16_t* q_handles, const uint16_t* q_ids, const uint32_t* q_teids, uint32_t rst_src,
                         uint16_t vmvf_num, halv_send_details* cd) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    halv_hw* hw = pi->hw;
    // Without queues, only a reset has anything to send; the arrays may then be null, which is why
    // they are tested after this.
    if (num_queues == 0) {
        if (rst_src != HALV_NO_RESET) return halv_aq_dis_lan_txq(hw, 0, nullptr, 0, rst_src, vmvf_num, cd);
        return HALV_ERR_CFG;
    }
    if (q_handles == nullptr || q_ids == nullptr || q_teids == nullptr) return HALV_ERR_PARAM;
    auto* group = static_cast<halv_aqc_dis_txq_item*>(halv_malloc(hw, sizeof(halv_aqc_dis_txq_item)));
    if (group == nullptr) return HALV_ERR_NO_MEMORY;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    uint32_t disabled = 0;
    for (uint8_t i = 0; i < num_queues; ++i) {
        halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, q_teids[i]);
        if (node == nullptr) continue;
        halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, vsi_handle, tc, q_handles[i]);
        if (q_ctx == nullptr) {
            halv_debug(hw, kQctxErrorDebug, "invalid queue handle%d\n", q_handles[i]);
            continue;
        }
        // Guards against a context that belongs to another queue or was already released: a
        // successful disable stores HALV_INVAL_Q_HANDLE there.
        if (q_ctx->q_handle != q_handles[i]) {
            halv_debug(hw, kQctxErrorDebug, "Err:handles %d %d\n", q_ctx->q_handle, q_handles[i]);
            continue;
        }
        // The one allocated group is refilled for each queue. The parent comes from the tree node,
        // so it must be read before the node is freed below.
        group->parent_teid = node->info.parent_teid;
        group->num_qs = 1;
        group->q_id[0] = q_ids[i];
        status = halv_aq_dis_lan_txq(hw, 1, group, sizeof(*group), rst_src, vmvf_num, cd);
        if (status != HALV_SUCCESS) break;
        // The node and the context are given up only after the firmware has accepted the command,
        // so on failure the driver still describes the queue as present.
        halv_free_sched_node(pi, node);
        q_ctx->q_handle = HALV_INVAL_Q_HANDLE;
        ++disabled;
    }
    halv_release_lock(&pi->sched_lock);
    halv_free(hw, group);
    // If all the queues were skipped, status is still success, so the count is what tells the
    // caller that nothing was done.
    if (status == HALV_SUCCESS && disabled == 0) return HALV_ERR_DOES_NOT_EXIST;
    return status;
}

// Goes through all traffic classes, not just those in the bitmap: a class whose bit is clear is
// configured as disabled. Bitmap 0x5 enables classes 0 and 2. max_lanqs is indexed by class
// number, so it needs an entry for each class and not only for the enabled ones. The first error
// stops the loop and leaves earlier classes configured.
int32_t halv_cfg_vsi_lan(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc_bitmap, const uint16_t* max_lanqs) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    if (max_lanqs == nullptr || !halv_is_vsi_valid(pi->hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS && status == HALV_SUCCESS; ++tc) {
        // A class without a node in this port's tree has nothing to configure and is not an error.
        if (halv_sched_get_tc_node(pi, tc) == nullptr) continue;
        status = halv_sched_cfg_vsi(pi, vsi_handle, tc, max_lanqs[tc], kQctxLanOwner, (tc_bitmap >> tc & 1) != 0);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_print_sched_topology(halv_port_info* pi) {
    halv_hw* hw = pi->hw;
    auto* buf = static_cast<halv_aqc_get_topo_elem*>(halv_malloc(hw, 4096));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    uint8_t branches = 0;
    if (halv_aq_get_dflt_topo(hw, pi->lport, buf, 4096, &branches, nullptr) != HALV_SUCCESS) {
        halv_free(hw, buf);
        return HALV_ERR_CFG;
    }
    // An unexpected count is only reported; printing goes on with the limits below.
    if (branches < 2 || branches > 8) halv_info(hw, "CHECK: num_branches unexpected %d\n", branches);
    halv_info(hw, "scheduler tree topology for port %d\n", pi->lport);
    // The buffer holds at most 4,096 / 224 branches.
    const uint32_t shown = branches < 4096 / sizeof(halv_aqc_get_topo_elem) ? branches : 4096 / sizeof(halv_aqc_get_topo_elem);
    for (uint32_t b = 0; b < shown; ++b) {
        halv_info(hw, "\tbranch %d\n", b);
        const uint16_t elems = buf[b].hdr.num_elems;
        if (elems < 2 || elems > 9) halv_info(hw, "CHECK: num_elems unexpected %d\n", elems);
        // The element count comes from the device, so the loop is also held to the length of the
        // generic array.
        for (uint32_t e = 0; e < elems && e < HALV_TXSCHED_MAX_LAYERS; ++e) QctxPrintElem(hw, e, &buf[b].generic[e]);
    }
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

// The lock is held for the whole walk, which sends a query for each node, so other scheduler work
// on the port waits until the printing ends.
void halv_print_sched_tree(halv_port_info* pi) {
    if (!QctxPortReady(pi) || pi->root == nullptr) return;
    halv_acquire_lock(&pi->sched_lock);
    QctxPrintTreeNode(pi, pi->root);
    halv_release_lock(&pi->sched_lock);
}

// Prepares a replay after a reset by clearing old replay rules, moving each recipe's current rules
// to its replay list, and restoring bandwidth on the root and traffic class nodes. The move leaves
// filt_rules empty, so rules added again during the replay do not mix with the saved ones.
int32_t halv_prepare_replay(halv_hw* hw, halv_switch_info* sw) {
    halv_rm_sw_replay_rule_info(sw);
    if (sw != nullptr && sw->recp_list != nullptr) {
        for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
            halv_sw_recipe* recp = &sw->recp_list[i];
            // Moving an empty list would leave the replay head pointing at the old one.
            if (halv_list_empty(&recp->filt_rules)) {
                halv_list_init_head(&recp->filt_replay_rules);
            } else {
                halv_list_replace_init(&recp->filt_rules, &recp->filt_replay_rules);
            }
        }
    }
    halv_sched_reset_agg_replay_flags(hw);
    // The rules have already been moved when this test fails. halv_replay_vsi checks port_info
    // before calling, so it does not get here with null.
    if (hw->port_info == nullptr) return HALV_ERR_PARAM;
    if (hw->per_port_switch == 0) {
        int32_t status = halv_sched_replay_root_node_bw(&hw->port_info[0]);
        if (status == HALV_SUCCESS) status = halv_sched_replay_tc_node_bw(&hw->port_info[0]);
        return status;
    }
    // Ports are chosen by their bit in ena_lports, so 0x5 means ports 0 and 2, and internal ports
    // are left out. The first failure ends the loop, leaving later ports without their bandwidth
    // restored.
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index) {
        if ((hw->ena_lports >> index & 1) == 0) continue;
        halv_port_info* port = &hw->port_info[index];
        if ((port->port_flags & HALV_PORT_FLAG_INTERNAL) != 0) continue;
        int32_t status = halv_sched_replay_root_node_bw(port);
        if (status == HALV_SUCCESS) status = halv_sched_replay_tc_node_bw(port);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Restores one VSI in a fixed order: RSS, then filters, then its aggregator, stopping at the first
// error. A main VSI must be replayed before the others of its switch, because only its call runs
// halv_prepare_replay, which moves the saved rules to the replay lists.
int32_t halv_replay_vsi(halv_hw* hw, uint16_t vsi_handle, uint8_t lport) {
    if (hw->switch_info == nullptr || hw->port_info == nullptr) return HALV_ERR_PARAM;
    halv_switch_info* sw = &hw->switch_info[0];
    halv_port_info* pi = &hw->port_info[0];
    if (hw->per_port_switch != 0) {
        const uint8_t index = halv_lport_to_port_index(hw, lport);
        if (index == HALV_INVALID_PORT_INDEX) return HALV_ERR_PARAM;
        sw = &hw->switch_info[index];
        pi = &hw->port_info[index];
    }
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    const bool main_vsi = hw->per_port_switch != 0 ? vsi_handle < kQctxMainVsiPerPort : vsi_handle == 0;
    int32_t status = HALV_SUCCESS;
    if (main_vsi) status = halv_prepare_replay(hw, sw);
    if (status == HALV_SUCCESS) status = halv_replay_rss_cfg(hw, vsi_handle);
    if (status == HALV_SUCCESS) status = halv_replay_vsi_all_fltr(hw, pi, vsi_handle);
    if (status == HALV_SUCCESS) status = halv_sched_replay_vsi_agg(hw, vsi_handle);
    return status;
}

// Belongs at the end of a replay, once the VSIs have been through halv_replay_vsi, since it
// removes the saved replay rules.
void halv_replay_post(halv_hw* hw) {
    halv_rm_all_sw_replay_rule_info(hw);
    halv_sched_replay_agg(hw);
}

// The low 32 bits are in reg and the upper 8 in the low byte of reg + 4; high 0x12 and low 0x34
// give 0x1200000034. The return value is the raw reading, while the growth goes to cur_stat.
uint64_t halv_stat_update40(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat) {
    const uint64_t low = halv_rd32(hw, reg);
    const uint64_t high = halv_rd32(hw, reg + 4);
    const uint64_t value = (high << 32 | low) & QctxMask(40);
    QctxGrow(value, 40, prev_stat_loaded, prev_stat, cur_stat);
    return value;
}

uint64_t halv_stat_update32(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat) {
    const uint64_t value = halv_rd32(hw, reg);
    QctxGrow(value, 32, prev_stat_loaded, prev_stat, cur_stat);
    return value;
}

// Works without a previous value because the register is set to zero after each reading, so what
// is read is already the growth. The first call only clears it and leaves both counters unchanged.
// One register holds two 16-bit counts: 0x00030005 adds 5 to rx_err_cnt and 3 to rx_no_desc_cnt.
void halv_stat_update_vsi_drops(halv_hw* hw, uint16_t vsi_handle, bool prev_stat_loaded, uint64_t* rx_err_cnt,
                                uint64_t* rx_no_desc_cnt) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return;
    // The register is chosen by the hardware's VSI number, not the driver's handle, so the handle
    // must be valid before it is translated.
    const uint32_t reg = kQctxVsiDropsBase + 4u * halv_get_hw_vsi_num(hw, vsi_handle);
    if (!prev_stat_loaded) {
        halv_wr32(hw, reg, 0);
        return;
    }
    const uint32_t value = halv_rd32(hw, reg);
    halv_wr32(hw, reg, 0);
    *rx_err_cnt += value & 0xFFFF;
    *rx_no_desc_cnt += value >> 16;
}
