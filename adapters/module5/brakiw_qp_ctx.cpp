// The 40G RDMA engine's QP host context: the 248 bytes the adapter reads a QP's connection and
// protocol state from, built from the QP record and the host-context information.
#include "brakiw_qp.h"

namespace {

// Bits above the width are dropped without an error, so an oversized value cannot spill into the
// neighbouring field: 0x12345 with width 14 and lsb 16 keeps 0x2345 and gives 0x23450000. The
// width has to stay below 64, since the mask is built by a 64-bit shift.
uint64_t IwCtxBits(uint64_t value, unsigned width, unsigned lsb) { return (value & ((uint64_t{1} << width) - 1)) << lsb; }

// A nonzero flag, be it 1 or 0xFF, sets exactly one bit.
uint64_t IwCtxFlag(uint8_t flag, unsigned bit) { return uint64_t{flag ? 1u : 0u} << bit; }

uint64_t IwCtxPair(uint32_t low, uint32_t high) { return uint64_t{low} | uint64_t{high} << 32; }

}  // namespace

// Every qword goes out in one 64-bit store; qwords the information does not cover stay as they are.
int32_t brakiw_sc_qp_setctx(brakiw_sc_qp* qp, uint64_t* qp_ctx, brakiw_qp_host_ctx_info* info) {
    // The caller passes valid qp, qp_ctx and info; just the two nested pointers in info are
    // tested, further down. The qwords from here to 22 are written on each call, whichever
    // sections are valid.
    brakiw_set_wqe_qword(qp_ctx, 1, qp->sq_pa);
    brakiw_set_wqe_qword(qp_ctx, 2, qp->rq_pa);
    brakiw_set_wqe_qword(qp_ctx, 17, IwCtxBits(info->send_cq_num, 17, 0) | IwCtxBits(info->rcv_cq_num, 17, 32));
    brakiw_set_wqe_qword(qp_ctx, 21, info->qp_compl_ctx);
    brakiw_set_wqe_qword(qp_ctx, 22,
                         uint64_t{qp->ctx_value[0]} | uint64_t{qp->ctx_value[1]} << 8 |
                             IwCtxBits(qp->qs_handle, 10, 16) | IwCtxBits(qp->exception_lan_queue, 12, 32));

    // Qwords 0, 3 and 7 mix bits from several sources, so they are gathered in locals and stored
    // once at the end. The record's flags do not sit in index order: flags[2] and flags[3] take
    // bits 28 and 29, flags[1] bit 30 and flags[0] bit 31.
    uint64_t q0 = IwCtxBits(qp->qp_uk.rq_wqe_size, 2, 8) | IwCtxFlag(qp->flags[2], 28) | IwCtxFlag(qp->flags[3], 29) |
                  IwCtxFlag(qp->flags[1], 30) | IwCtxFlag(qp->flags[0], 31) | IwCtxBits(info->err_rq_idx, 10, 32) |
                  IwCtxFlag(info->err_rq_idx_valid, 47);
    uint64_t q3 = IwCtxBits(qp->hw_rq_size, 4, 8) | IwCtxBits(qp->hw_sq_size, 4, 12);
    uint64_t q7 = 0;

    // When this section is skipped, qwords 18 to 20 keep their old contents, but its bits in
    // qwords 0 and 7 go out as zero.
    if (info->iwarp_info_valid && info->iwarp_info != nullptr) {
        const brakiw_iwarp_offload_info* iw = info->iwarp_info;
        q0 |= IwCtxBits(iw->ddp_ver, 2, 0) | IwCtxBits(iw->rdmap_ver, 2, 62);
        q7 |= IwCtxBits(iw->pd_id, 15, 48);
        brakiw_set_wqe_qword(qp_ctx, 18, qp->q18_pa);
        brakiw_set_wqe_qword(qp_ctx, 19, iw->last_byte_sent);
        // iwarp_mode is masked, not tested like the flags around it: a value of 2 gives 0 here.
        brakiw_set_wqe_qword(
            qp_ctx, 20,
            IwCtxBits(iw->ord_size, 7, 0) | IwCtxBits(iw->ird_size, 2, 16) | IwCtxFlag(iw->wr_rdresp_en, 20) |
                IwCtxFlag(iw->rd_enable, 21) | IwCtxFlag(iw->snd_mark_en, 22) | IwCtxFlag(iw->bind_en, 23) |
                IwCtxFlag(iw->fast_reg_en, 24) | IwCtxFlag(iw->priv_mode_en, 25) | IwCtxBits(iw->iwarp_mode, 1, 28) |
                IwCtxFlag(iw->rcv_mark_en, 29) | IwCtxFlag(iw->align_hdrs, 30) | IwCtxFlag(iw->rcv_no_mpa_crc, 31) |
                IwCtxBits(iw->rcv_mark_offset, 9, 33) | IwCtxBits(iw->snd_mark_offset, 9, 48));
    }
    if (info->tcp_info_valid && info->tcp_info != nullptr) {
        const brakiw_tcp_offload_info* tcp = info->tcp_info;
        q0 |= IwCtxFlag(tcp->ipv4, 3) | IwCtxFlag(tcp->no_nagle, 4) | IwCtxFlag(tcp->insert_vlan_tag, 5) |
              IwCtxFlag(tcp->time_stamp, 7) | IwCtxBits(tcp->cwnd_inc_limit, 2, 12) | IwCtxFlag(tcp->drop_ooo_seg, 15) |
              IwCtxBits(tcp->dup_ack_thresh, 8, 16);
        q3 |= IwCtxBits(tcp->ttl, 8, 0) | IwCtxBits(tcp->src_mac_addr_idx, 7, 16) |
              IwCtxFlag(tcp->avoid_stretch_ack, 23) | IwCtxBits(tcp->tos, 8, 24) | IwCtxBits(tcp->src_port, 16, 32) |
              IwCtxBits(tcp->dst_port, 16, 48);
        // wscale only switches bit 20 on; the two scale values travel separately, each cut to 4
        // bits.
        q7 |= IwCtxBits(tcp->flow_label, 20, 0) | IwCtxFlag(tcp->wscale, 20) | IwCtxFlag(tcp->ignore_tcp_opt, 22) |
              IwCtxFlag(tcp->ignore_tcp_uns_opt, 23) | IwCtxBits(tcp->tcp_state, 4, 28) |
              IwCtxBits(tcp->rcv_wscale, 4, 32) | IwCtxBits(tcp->snd_wscale, 4, 40);
        // Address words go in backwards: word 3 fills the low half of qword 4 and word 0 the high
        // half of qword 5. The local address below follows the same order.
        brakiw_set_wqe_qword(qp_ctx, 4, IwCtxPair(tcp->dest_ip_addr[3], tcp->dest_ip_addr[2]));
        brakiw_set_wqe_qword(qp_ctx, 5, IwCtxPair(tcp->dest_ip_addr[1], tcp->dest_ip_addr[0]));
        brakiw_set_wqe_qword(qp_ctx, 6,
                             IwCtxBits(tcp->snd_mss, 14, 16) | IwCtxBits(tcp->vlan_tag, 16, 32) |
                                 IwCtxBits(tcp->arp_idx, 12, 48));
        // Row i lands in qword 9 + i, low half first, so the row order is the layout: snd_nxt is
        // the low half of qword 10.
        const uint32_t pairs[7][2] = {{tcp->time_stamp_recent, tcp->time_stamp_age}, {tcp->snd_nxt, tcp->snd_wnd},
                                      {tcp->rcv_nxt, tcp->rcv_wnd},                   {tcp->snd_max, tcp->snd_una},
                                      {tcp->srtt, tcp->rtt_var},                      {tcp->ss_thresh, tcp->cwnd},
                                      {tcp->snd_wl1, tcp->snd_wl2}};
        for (uint32_t i = 0; i < 7; ++i) brakiw_set_wqe_qword(qp_ctx, 9 + i, IwCtxPair(pairs[i][0], pairs[i][1]));
        brakiw_set_wqe_qword(qp_ctx, 16, uint64_t{tcp->max_snd_window} | IwCtxBits(tcp->rexmit_thresh, 6, 48));
        brakiw_set_wqe_qword(qp_ctx, 23, IwCtxPair(tcp->local_ipaddr[3], tcp->local_ipaddr[2]));
        brakiw_set_wqe_qword(qp_ctx, 24, IwCtxPair(tcp->local_ipaddr[1], tcp->local_ipaddr[0]));
    }
    // These three are replaced whole even if both sections were skipped. Qwords 8 and 25 to 30 are
    // never written here.
    brakiw_set_wqe_qword(qp_ctx, 0, q0);
    brakiw_set_wqe_qword(qp_ctx, 3, q3);
    brakiw_set_wqe_qword(qp_ctx, 7, q7);
    return BRAKIW_SUCCESS;
}
