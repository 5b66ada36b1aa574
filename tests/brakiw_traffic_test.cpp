// iWARP traffic through the emulated protocol engine: two QPs created and connected through the
// control QP, registered buffers, a receive posted on one and a send on the other through the
// user-level queue operations; the data arrives and both CQs hold entries the poll reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_mr.h"
#include "../adapters/module5/brakiw_qp.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"

namespace brakiw_traffic_test {

namespace {

// Connect puts this domain in the PD object, MakeEnd in each QP context and Region in its STags
// unless told otherwise. A region registered under kPd + 1 = 8 therefore belongs to neither QP's
// domain.
constexpr uint16_t kPd = 7;
constexpr uint8_t kOpSend = 0x03;

// One end of the connection: its QP, CQ and their memory.
struct End {
    // The QP's address is handed to the engine as its completion context, and raw pointers into
    // SqIds and RqIds go to qp_init. An End must therefore stay in place, and its vectors must not
    // be resized, while its QP exists.
    brakiw_sc_qp Qp{};
    brakiw_sc_cq Cq{};
    std::vector<uint64_t> SqIds = std::vector<uint64_t>(64, 0);
    std::vector<uint64_t> RqIds = std::vector<uint64_t>(8, 0);
    brakiw_dma_mem Shadow{};
    uint8_t CeqValid = 0;  // the CQ names CEQ 3
};

class BrakiwTrafficTest : public BrakiwDeviceTest {
protected:
    // Engine, control QP, CCQ and the two connected ends: A (QP 1, CQ 1, 192.168.1.1) and B (QP 2,
    // CQ 2, 192.168.1.2), both on port 1234 and protection domain kPd.
    // With `ceq`, CEQ 3 is created first and B's CQ names it.
    void Connect(const std::string& keys = "", bool ceq = false) {
        // An ASSERT inside a helper only returns from that helper, so each nested call is wrapped
        // to stop the test as well.
        ASSERT_NO_FATAL_FAILURE(BringUp(keys, 16, 16));
        Pd = {BRAKIW_TAG_PD, &Dev, kPd};
        if (ceq) {
            CeqRing = Dma(8 * 8);
            brakiw_ceq_init_info info{};
            info.dev = &Dev;
            info.ceqe_base = CeqRing.va;
            info.ceqe_pa = CeqRing.pa;
            info.elem_cnt = 8;
            info.ceq_id = 3;
            ASSERT_EQ(Dev.iw_ceq_ops->ceq_init(&Ceq, &info), BRAKIW_SUCCESS);
            ASSERT_EQ(Dev.iw_ceq_ops->ceq_create(&Ceq, 0, true), BRAKIW_SUCCESS);
            ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_CEQ), BRAKIW_SUCCESS);
            // Set before MakeEnd(B) reads it. A keeps 0, so its CQ is created without a CEQ.
            B.CeqValid = 1;
        }
        // The address pairs are mirrored: each end's destination is the other's source. The ports
        // need no swapping because both sides use 1234.
        ASSERT_NO_FATAL_FAILURE(MakeEnd(A, 1, 0xC0A80101, 0xC0A80102));
        ASSERT_NO_FATAL_FAILURE(MakeEnd(B, 2, 0xC0A80102, 0xC0A80101));
    }

    // Builds the CQ before the QP because the QP context names its CQ by number. One id serves as
    // both CQ and QP number, and both addresses are in host byte order.
    void MakeEnd(End& end, uint32_t id, uint32_t local, uint32_t remote) {
        const brakiw_dma_mem ring = Dma(8 * 32), cq_shadow = Dma(64);
        brakiw_cq_init_info cq{};
        cq.dev = &Dev;
        cq.cq_base_pa = ring.pa;
        cq.shadow_area_pa = cq_shadow.pa;
        cq.cq_uk_init_info.cq_base = static_cast<uint8_t*>(ring.va);
        cq.cq_uk_init_info.shadow_area = static_cast<uint64_t*>(cq_shadow.va);
        cq.cq_uk_init_info.cq_size = 8;
        cq.cq_uk_init_info.cq_id = id;
        cq.ceq_id = end.CeqValid ? 3 : 0;
        cq.ceq_id_valid = end.CeqValid;
        ASSERT_EQ(Dev.iw_priv_cq_ops->cq_init(&end.Cq, &cq), BRAKIW_SUCCESS);
        ASSERT_EQ(Dev.iw_priv_cq_ops->cq_create(&end.Cq, 0, false, true), BRAKIW_SUCCESS);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_CQ), BRAKIW_SUCCESS);

        // Slots are 32 bytes. The send ring has 16 of them for sq_size 8, which is room for eight
        // two-fragment sends at two slots each; the receive ring has one slot per request.
        const brakiw_dma_mem sq = Dma(16 * 32), rq = Dma(8 * 32), ctx = Dma(256);
        // Kept in End rather than in a local because a test reads the engine's send position from
        // it after the traffic.
        end.Shadow = Dma(64);
        brakiw_qp_init_info info{};
        brakiw_qp_uk_init_info& uk = info.qp_uk_init_info;
        uk.sq = static_cast<uint8_t*>(sq.va);
        uk.rq = static_cast<uint8_t*>(rq.va);
        uk.shadow_area = static_cast<uint64_t*>(end.Shadow.va);
        uk.sq_wrtrk_array = end.SqIds.data();
        uk.rq_wrid_array = end.RqIds.data();
        uk.qp_id = id;
        uk.sq_size = 8;
        uk.rq_size = 8;
        uk.max_sq_frag_cnt = 2;
        uk.max_rq_frag_cnt = 1;
        info.pd = &Pd;
        info.sq_pa = sq.pa;
        info.rq_pa = rq.pa;
        info.host_ctx_pa = ctx.pa;
        info.q5_pa = end.Shadow.pa;  // the engine keeps its send-queue position there
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_init(&end.Qp, &info), BRAKIW_SUCCESS);

        brakiw_tcp_offload_info tcp{};
        tcp.ipv4 = 1;
        tcp.src_port = 1234;
        tcp.dst_port = 1234;
        // An IPv4 address goes in the last of the four address words; the other three stay zero.
        tcp.local_ipaddr[3] = local;
        tcp.dest_ip_addr[3] = remote;
        brakiw_iwarp_offload_info iw{};
        iw.pd_id = kPd;
        brakiw_qp_host_ctx_info host{};
        // The poll reports the owning QP through this handle, and the tests compare it with the
        // address of this same object.
        host.qp_compl_ctx = reinterpret_cast<uintptr_t>(&end.Qp);
        host.tcp_info = &tcp;
        host.iwarp_info = &iw;
        // Sends and receives of one QP complete into the same CQ. Traffic here runs from A to B,
        // so A's CQ collects send entries and B's collects receive entries.
        host.send_cq_num = id;
        host.rcv_cq_num = id;
        host.tcp_info_valid = 1;
        host.iwarp_info_valid = 1;
        // Writes the context into the memory whose physical address went in as host_ctx_pa, so it
        // has to come before qp_create. The tcp and iw locals need to live only as far as this
        // call.
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_setctx(&end.Qp, static_cast<uint64_t*>(ctx.va), &host), BRAKIW_SUCCESS);
        brakiw_create_qp_info create{};
        create.next_iwarp_state = 1;
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_create(&end.Qp, &create, 0, true), BRAKIW_SUCCESS);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_QP), BRAKIW_SUCCESS);
    }

    // Polls the control QP for the completion of the command just posted and returns its status.
    // The opcode must be that of the last command; the null argument means the entry's details are
    // not wanted.
    int32_t Done(uint8_t opcode) { return Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, opcode, nullptr); }

    // A registered region of `length` bytes at STag index `index` with `key`; answers its buffer.
    brakiw_dma_mem Region(uint32_t index, uint8_t key, uint32_t length, uint16_t pd = kPd) {
        // Two commands in order: the first reserves the index, the second binds the buffer and the
        // key to it. Only the second carries the key. The checks are EXPECT because ASSERT cannot
        // be used in a function that returns a value.
        const brakiw_dma_mem mem = Dma(length);
        brakiw_allocate_stag_info alloc{};
        alloc.total_len = length;
        alloc.stag_idx = index;
        alloc.pd_id = pd;
        alloc.access_rights = 0x1;
        EXPECT_EQ(Dev.iw_mr_ops->alloc_stag(&Dev, &alloc, 0, true), BRAKIW_SUCCESS);
        EXPECT_EQ(Done(BRAKIW_CQP_OP_ALLOC_STAG), BRAKIW_SUCCESS);
        brakiw_reg_ns_stag_info reg{};
        reg.reg_addr_pa = mem.pa;
        reg.va = reinterpret_cast<uintptr_t>(mem.va);
        reg.total_len = length;
        reg.page_size = 4096;
        reg.stag_idx = index;
        reg.stag_key = key;
        reg.pd_id = pd;
        reg.access_rights = 0x1;
        EXPECT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
        EXPECT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);
        return mem;
    }

    // The key fills the low 8 bits and the index sits above it: index 3 with key 0x33 gives 0x333.
    static uint32_t Stag(uint32_t index, uint8_t key) { return index << 8 | key; }

    int32_t PostReceive(End& end, uint64_t wr_id, uint32_t stag, uint32_t length) {
        // The fields are offset, length and STag. The offset counts from the start of the region,
        // not from its virtual address, so 0 means the first byte of the buffer.
        brakiw_sge sge{0, length, stag};
        brakiw_post_rq_info info{wr_id, &sge, 1};
        return brakiw_post_receive(&end.Qp.qp_uk, &info);
    }

    // The tests look at the destination buffer straight after this returns, so they rely on the
    // engine finishing the transfer within the call.
    int32_t PostSend(End& end, uint64_t wr_id, std::vector<brakiw_sge> sges) {
        brakiw_post_sq_info info{};
        info.wr_id = wr_id;
        info.op_type = kOpSend;
        // Asks for a completion entry on success too; the tests poll one for each send.
        info.signaled = 1;
        info.op.send.sg_list = sges.data();
        info.op.send.num_sges = static_cast<uint8_t>(sges.size());
        return brakiw_send(&end.Qp.qp_uk, &info, 0, true);
    }

    int32_t Poll(End& end, brakiw_cq_poll_info& info) { return brakiw_cq_poll_completion(&end.Cq.cq_uk, &info, true); }

    static void Fill(const brakiw_dma_mem& mem, uint32_t length, uint8_t seed) {
        std::vector<uint8_t> bytes(length);
        // Byte i is seed + 7i modulo 256. As 7 is odd, no value repeats within 256 bytes, so data
        // copied from a wrong offset shows up. Seed 1 gives 1, 8, 15.
        for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
        KopUtoKMemcpy(mem.va, bytes.data(), length);
    }
    static std::vector<uint8_t> Read(const brakiw_dma_mem& mem, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        KopKtoUMemcpy(bytes.data(), mem.va, length);
        return bytes;
    }

    uint64_t Counter(uint32_t offset) {
        // Joins two 32-bit registers, low half first. The cast widens the high half before the
        // shift; a 32-bit value cannot be shifted by 32.
        return Model().Peek(offset) | static_cast<uint64_t>(Model().Peek(offset + 4)) << 32;
    }

    brakiw_sc_pd Pd{};
    End A, B;
    brakiw_sc_ceq Ceq{};
    brakiw_dma_mem CeqRing{};
};

// Two sends, the first of two fragments, fill two posted receives in order; each side's CQ
// reports its work request, the statistics count both and the engine publishes its position.
TEST_F(BrakiwTrafficTest, SendFillsPostedReceive) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const brakiw_dma_mem head = Region(1, 0x11, 256), tail = Region(2, 0x22, 256);
    const brakiw_dma_mem in0 = Region(3, 0x33, 1024), in1 = Region(4, 0x44, 1024);
    Fill(head, 256, 1);
    Fill(tail, 256, 90);
    // Both receives are larger than the messages, so the byte counts polled later must come from
    // the data sent (300 and 50) and not from the posted length.
    ASSERT_EQ(PostReceive(B, 100, Stag(3, 0x33), 1024), BRAKIW_SUCCESS);
    ASSERT_EQ(PostReceive(B, 101, Stag(4, 0x44), 1024), BRAKIW_SUCCESS);

    // Gathers 200 bytes from the start of head and 100 from offset 16 of tail into one message of
    // 300 bytes.
    ASSERT_EQ(PostSend(A, 7, {{0, 200, Stag(1, 0x11)}, {16, 100, Stag(2, 0x22)}}), BRAKIW_SUCCESS);
    ASSERT_EQ(PostSend(A, 8, {{100, 50, Stag(1, 0x11)}}), BRAKIW_SUCCESS);

    std::vector<uint8_t> expected = Read(head, 200);
    const std::vector<uint8_t> second = Read(tail, 256);
    expected.insert(expected.end(), second.begin() + 16, second.begin() + 116);
    EXPECT_EQ(Read(in0, 300), expected);
    const std::vector<uint8_t> head_bytes = Read(head, 256);
    EXPECT_EQ(Read(in1, 50), std::vector<uint8_t>(head_bytes.begin() + 100, head_bytes.begin() + 150));

    struct Want {
        End* end;
        uint64_t wr_id;
        uint8_t op;
        uint32_t bytes;
        uint32_t qp_id;
    };
    // Within each end the rows follow posting order, since every successful poll takes the oldest
    // entry off that CQ.
    const Want wants[] = {{&A, 7, kOpSend, 300, 1},
                          {&A, 8, kOpSend, 50, 1},
                          {&B, 100, BRAKIWQP_OP_RECEIVE, 300, 2},
                          {&B, 101, BRAKIWQP_OP_RECEIVE, 50, 2}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.wr_id);
        brakiw_cq_poll_info info{};
        ASSERT_EQ(Poll(*w.end, info), BRAKIW_SUCCESS);
        EXPECT_EQ(info.wr_id, w.wr_id);
        EXPECT_EQ(info.op_type, w.op);
        EXPECT_EQ(info.bytes_xfered, w.bytes);
        EXPECT_EQ(info.qp_id, w.qp_id);
        EXPECT_EQ(info.qp_handle, &w.end->Qp.qp_uk);
        EXPECT_EQ(info.comp_status, 0u);
    }
    brakiw_cq_poll_info none{};
    EXPECT_EQ(Poll(A, none), BRAKIW_ERR_QUEUE_EMPTY);
    EXPECT_EQ(Poll(B, none), BRAKIW_ERR_QUEUE_EMPTY);

    // 300 + 50 octets in two messages, counted once on the sending side and once on the receiving
    // side.
    EXPECT_EQ(Counter(0x13000), 350u);  // octets sent
    EXPECT_EQ(Counter(0x13400), 2u);    // messages sent
    EXPECT_EQ(Counter(0x10200), 350u);  // octets received
    EXPECT_EQ(Counter(0x10400), 2u);
    EXPECT_EQ(Pe().Sends, 2u);
    // The two-fragment send took slots 1-2, the next slot 3.
    EXPECT_EQ(brakiw_get_qword(static_cast<uint8_t*>(A.Shadow.va)) & 0x3FFF, 4u);
}

// Twenty messages one by one: the send ring (16 slots), the receive ring (8) and both CQs (8)
// wrap, and every pass's valid bit is followed on both sides.
TEST_F(BrakiwTrafficTest, RingsWrap) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const brakiw_dma_mem out = Region(1, 0x11, 64), in = Region(3, 0x33, 64);
    // Twenty entries pass through each 8-entry CQ as 8 + 8 + 4, so the valid bit changes sense
    // twice. The sends start at slot 1 and take one slot each, so k = 15 is the first to land back
    // in slot 0.
    for (uint32_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        Fill(out, 64, static_cast<uint8_t>(k));
        // One receive per message, posted before its send; the receive ring could not hold all
        // twenty at once.
        ASSERT_EQ(PostReceive(B, 1000 + k, Stag(3, 0x33), 64), BRAKIW_SUCCESS);
        // The length grows from 32 to 51 bytes and the fill seed changes with k, so a stale entry
        // or old data from an earlier pass would not match.
        ASSERT_EQ(PostSend(A, k, {{0, 32 + k, Stag(1, 0x11)}}), BRAKIW_SUCCESS);
        EXPECT_EQ(Read(in, 32 + k), Read(out, 32 + k));
        brakiw_cq_poll_info sent{}, received{};
        // Both CQs are emptied in every pass; with 8 entries each they could not hold the
        // completions of the whole loop.
        ASSERT_EQ(Poll(A, sent), BRAKIW_SUCCESS);
        EXPECT_EQ(sent.wr_id, k);
        EXPECT_EQ(sent.minor_err, 0u);
        ASSERT_EQ(Poll(B, received), BRAKIW_SUCCESS);
        EXPECT_EQ(received.wr_id, 1000 + k);
        EXPECT_EQ(received.bytes_xfered, 32 + k);
    }
    EXPECT_EQ(Pe().Sends, 20u);
}

// Faults of a send: the sender's entry carries the error and names its work request; a receive
// the engine took fails with it; nothing is copied.
TEST_F(BrakiwTrafficTest, SendErrors) {
    struct Case {
        const char* name;
        bool post_receive;
        uint32_t send_stag_index;
        uint8_t send_key;
        uint32_t send_length;
        uint32_t receive_length;
        uint32_t error;
        bool receive_fails;
    };
    // Each row breaks one condition. In "past the region" the send asks for 300 bytes of a
    // 256-byte region while the receive offers 512, so only the source check can fail. Source
    // faults leave the posted receive untouched; only the 128-byte message for a 64-byte receive
    // uses it up.
    const Case cases[] = {
        {"no receive posted", false, 1, 0x11, 64, 64, emu::kBrakPeNoReceive, false},
        {"wrong key", true, 1, 0x12, 64, 64, emu::kBrakPeStagFault, false},
        {"unregistered index", true, 9, 0x11, 64, 64, emu::kBrakPeStagFault, false},
        {"past the region", true, 1, 0x11, 300, 512, emu::kBrakPeStagFault, false},
        {"other domain", true, 5, 0x55, 64, 64, emu::kBrakPeStagFault, false},
        {"receive too small", true, 1, 0x11, 128, 64, emu::kBrakPeRecvTooSmall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh device and connection, so neither a failed QP nor a receive left
        // posted carries over into the next.
        ASSERT_NO_FATAL_FAILURE(Connect());
        const brakiw_dma_mem out = Region(1, 0x11, 256);
        const brakiw_dma_mem in = Region(3, 0x33, 512);
        // Only the STag matters here: index 5 is valid, but in a domain other than the sender's.
        Region(5, 0x55, 256, kPd + 1);
        Fill(out, 256, 3);
        if (c.post_receive) {
            ASSERT_EQ(PostReceive(B, 40, Stag(3, 0x33), c.receive_length), BRAKIW_SUCCESS);
        }
        ASSERT_EQ(PostSend(A, 9, {{0, c.send_length, Stag(c.send_stag_index, c.send_key)}}), BRAKIW_SUCCESS);

        brakiw_cq_poll_info info{};
        ASSERT_EQ(Poll(A, info), BRAKIW_SUCCESS);
        EXPECT_EQ(info.wr_id, 9u);
        EXPECT_EQ(info.comp_status, 1u);
        // The entry carries only the low 16 bits of the engine's error code.
        EXPECT_EQ(info.minor_err, c.error & 0xFFFF);
        EXPECT_EQ(info.op_type, kOpSend);
        brakiw_cq_poll_info received{};
        if (c.receive_fails) {
            ASSERT_EQ(Poll(B, received), BRAKIW_SUCCESS);
            EXPECT_EQ(received.wr_id, 40u);
            EXPECT_EQ(received.comp_status, 1u);
        } else {
            EXPECT_EQ(Poll(B, received), BRAKIW_ERR_QUEUE_EMPTY);
        }
        // The receive buffer is never filled by the test, so zeros show that nothing was written
        // to it.
        EXPECT_EQ(Read(in, 64), std::vector<uint8_t>(64, 0));
        EXPECT_EQ(Counter(0x13400), 0u);
        // Done by hand to end this pass; gtest calls TearDown again after the test body. The ends
        // are reset only after the device is down, because it was given addresses inside them.
        TearDown();
        A = {};
        B = {};
    }
}

// The entry knobs: an entry without a completion context or with an index past the ring is
// refused by the poll on both sides, while the data still arrives.
TEST_F(BrakiwTrafficTest, DamagedEntriesAreRefused) {
    for (const char* shape : {"address", "index"}) {
        SCOPED_TRACE(shape);
        ASSERT_NO_FATAL_FAILURE(Connect(std::string("pe_cqe=") + shape));
        const brakiw_dma_mem out = Region(1, 0x11, 64), in = Region(3, 0x33, 64);
        Fill(out, 64, 5);
        ASSERT_EQ(PostReceive(B, 1, Stag(3, 0x33), 64), BRAKIW_SUCCESS);
        ASSERT_EQ(PostSend(A, 2, {{0, 64, Stag(1, 0x11)}}), BRAKIW_SUCCESS);
        // The copy is checked first, which pins the refusals below on the completion entries and
        // not on the transfer.
        EXPECT_EQ(Read(in, 64), Read(out, 64));
        brakiw_cq_poll_info info{};
        EXPECT_EQ(Poll(A, info), BRAKIW_ERR_UNKNOWN_CONTEXT);
        EXPECT_EQ(Poll(B, info), BRAKIW_ERR_UNKNOWN_CONTEXT);
        TearDown();
        A = {};
        B = {};
    }
}

// An armed CQ posts one CEQ entry naming its record on its next completion, then is disarmed.
TEST_F(BrakiwTrafficTest, ArmedCqPostsCeqEntry) {
    ASSERT_NO_FATAL_FAILURE(Connect("", true));
    const brakiw_dma_mem out = Region(1, 0x11, 64);
    Region(3, 0x33, 64);
    Fill(out, 64, 9);
    // Arming comes before any traffic, so the first receive completion is the one that triggers
    // the entry.
    ASSERT_EQ(brakiw_cq_request_notification(&B.Cq.cq_uk, BRAKIW_CQ_COMPL_EVENT), BRAKIW_SUCCESS);
    // Two messages are needed: the first completion uses up the arming, and the second shows that
    // a disarmed CQ stays quiet.
    ASSERT_EQ(PostReceive(B, 1, Stag(3, 0x33), 64), BRAKIW_SUCCESS);
    ASSERT_EQ(PostReceive(B, 2, Stag(3, 0x33), 64), BRAKIW_SUCCESS);
    ASSERT_EQ(PostSend(A, 3, {{0, 64, Stag(1, 0x11)}}), BRAKIW_SUCCESS);
    ASSERT_EQ(PostSend(A, 4, {{0, 64, Stag(1, 0x11)}}), BRAKIW_SUCCESS);
    const auto* ring = static_cast<const uint8_t*>(CeqRing.va);
    // The entry is the CQ object's address shifted right by one, with bit 63 as the valid bit. An
    // address of 0x1000 would give 0x800 plus the top bit; the bit shifted out is zero because the
    // object is aligned.
    EXPECT_EQ(brakiw_get_qword(ring), (reinterpret_cast<uintptr_t>(&B.Cq) >> 1) | uint64_t{1} << 63);
    // Entries are 8 bytes, so this is the second one; it must still be zero after the second
    // completion.
    EXPECT_EQ(brakiw_get_qword(ring + 8), 0u);
}

}  // namespace

}  // namespace brakiw_traffic_test
