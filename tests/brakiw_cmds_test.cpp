// The 40G RDMA engine's miscellaneous control-QP commands and its request backlog against the
// emulated protocol engine: WQE layouts and parameter limits, the waits of the FPM commands, and
// requests performed now, queued or drained.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "../adapters/module5/brakiw_mr.h"
#include "../adapters/module5/brakiw_qp.h"
#include "devices/brak/brakhmc.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_cmds_test {

namespace {

// Drives the control QP's command builders through the device's operation tables and reads the
// resulting WQEs straight out of ring memory, so that a layout is checked bit by bit. A command
// called directly takes the slot at the ring's head; a request takes the same path through submit,
// which performs it at once or links it on the device's backlog until a drain builds it. With the
// post flag clear a WQE just stays in the ring, which keeps slot numbers predictable and lets a
// small ring fill up. BringUp comes first in each test, and a CCQ size of 0 leaves slot 0 to the
// test's own first command.
class BrakiwCmdsTest : public BrakiwDeviceTest {
protected:
    // The WQE in ring slot `slot`.
    const uint64_t* Slot(uint32_t slot) const {
        // The slot number is not checked or wrapped here, so it has to be below the ring size.
        return reinterpret_cast<const uint64_t*>(Cqp.sq_base + uint64_t{slot} * BRAKIW_CQP_WQE_SIZE);
    }
    // Expected qword 3 of a WQE: the valid bit at 63, the opcode from bit 32, and the caller's
    // fields, which must not overlap either. The valid bit is always set here, so full comparisons
    // are made on slots of the ring's first pass.
    uint64_t Header(uint8_t opcode, uint64_t fields) const {
        return uint64_t{1} << 63 | uint64_t{opcode} << 32 | fields;
    }
    const brakiw_cqp_misc_ops& Misc() const { return *Dev.iw_cqp_misc_ops; }
};

// Nothing is posted, so accepted commands pile up in slots 0 to 6. A refused command takes no
// slot: the push index 4096 is turned down, yet the ARP entry after it lands in slot 1. The slot
// numbers thus check the refusals too.
TEST_F(BrakiwCmdsTest, Wqes_LayoutsAndLimits) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 64, 0));
    // Slot 0 is the first command below.
    brakiw_cqp_manage_push_page_info push{4095, 0x1234, 1};
    ASSERT_EQ(Misc().manage_push_page(&Cqp, &push, 0, false), BRAKIW_SUCCESS);
    // 4095 is the highest index accepted, and the header holds its low ten bits: 4095 & 0x3FF is
    // 0x3FF. The last member of the info, 1, shows up as bit 62.
    EXPECT_EQ(Slot(0)[3], Header(0x11, 0x3FF | uint64_t{1} << 62));
    EXPECT_EQ(Slot(0)[2], 0x1234u);
    push.push_idx = 4096;
    EXPECT_EQ(Misc().manage_push_page(&Cqp, &push, 0, false), BRAKIW_ERR_INVALID_PUSH_PAGE);

    brakiw_add_arp_cache_entry_info arp{{0x00, 0xA0, 0xC9, 0x12, 0x34, 0x56}, 77, 4095, 1};
    ASSERT_EQ(Misc().add_arp_cache_entry(&Cqp, &arp, 0, false), BRAKIW_SUCCESS);  // slot 1
    EXPECT_EQ(Slot(1)[1], 77u);
    // The MAC is packed with its first byte on top of the 48 bits, so the leading 00 vanishes from
    // the number and A0 follows it.
    EXPECT_EQ(Slot(1)[2], 0x00A0C9123456u);
    // Add, delete and query share opcode 0x0F and differ in their flag bits: an add sets bit 42, a
    // delete leaves it clear, and the query below sets bit 44 with neither 42 nor 43.
    EXPECT_EQ(Slot(1)[3], Header(0x0F, 4095 | uint64_t{1} << 42 | uint64_t{1} << 43));
    arp.arp_index = 4096;
    EXPECT_EQ(Misc().add_arp_cache_entry(&Cqp, &arp, 0, false), BRAKIW_ERR_INVALID_ARP_INDEX);
    EXPECT_EQ(Misc().delete_arp_cache_entry(&Cqp, 0, 4096, false), BRAKIW_ERR_INVALID_ARP_INDEX);
    EXPECT_EQ(Misc().query_arp_cache_entry(&Cqp, 0, 4096, false), BRAKIW_ERR_INVALID_ARP_INDEX);
    ASSERT_EQ(Misc().query_arp_cache_entry(&Cqp, 0, 12, false), BRAKIW_SUCCESS);  // slot 2
    EXPECT_EQ(Slot(2)[3], Header(0x0F, 12 | uint64_t{1} << 44));

    ASSERT_EQ(Misc().delete_local_ipaddr_entry(&Cqp, 0, 0x45, 2, false), BRAKIW_SUCCESS);  // slot 3
    // The entry index is cut to six bits: 0x45 & 0x3F is 5, the same entry as in the next command.
    // The flag value 2 leaves bit 61 clear, while the value 1 there sets it beside bit 62.
    EXPECT_EQ(Slot(3)[3], Header(0x0E, 0x05 | uint64_t{1} << 62));
    ASSERT_EQ(Misc().delete_local_ipaddr_entry(&Cqp, 0, 5, 1, false), BRAKIW_SUCCESS);  // slot 4
    EXPECT_EQ(Slot(4)[3], Header(0x0E, 0x05 | uint64_t{3} << 61));

    // The highest index taken is 126, one lower than a seven-bit field could hold.
    EXPECT_EQ(Misc().manage_hmc_pm_func_table(&Cqp, 0, 127, false, false), BRAKIW_ERR_INVALID_PM_VF_INDEX);
    ASSERT_EQ(Misc().manage_hmc_pm_func_table(&Cqp, 0, 126, true, false), BRAKIW_SUCCESS);  // slot 5
    EXPECT_EQ(Slot(5)[3], Header(0x15, 126 | uint64_t{1} << 62));

    brakiw_manage_vf_pble_info pble{0xABC, 0x1FF, 0x3FF, 1, 0x123456789Fu};
    // This command comes from a different operation table but is built on the same control QP, so
    // it takes the next slot of the same ring.
    ASSERT_EQ(Dev.iw_vf_cqp_ops->manage_vf_pble_bp(&Cqp, &pble, 0, false), BRAKIW_SUCCESS);  // slot 6
    EXPECT_EQ(Slot(6)[2], 0x3FFu | uint64_t{0x1FF} << 16 | uint64_t{0xABC} << 32);
    // The low three bits of the address are dropped: 0x9F at its end becomes 0x98, a multiple of
    // eight.
    EXPECT_EQ(Slot(6)[4], 0x1234567898u);
    EXPECT_EQ(Slot(6)[3], Header(0x10, uint64_t{1} << 62));
}

// Several inputs are wider than their fields on purpose, to show that the excess is cut off and
// does not spill into neighbouring fields. The second half reuses the same info record for an IPv6
// entry.
TEST_F(BrakiwCmdsTest, QuadHash_Ipv4AndIpv6) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 8, 0));
    // The handle is taken from the device, not from the info record. Bit 10 does not fit the
    // field, so 0x5A5 appears as 0x1A5 in qword 2 of both entries.
    Dev.qs_handle = 0x5A5;
    brakiw_qhash_table_info info{};
    info.manage = 2;
    info.entry_type = 1;
    info.vlan_valid = 1;
    info.ipv4_valid = 1;
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    std::copy(mac, mac + 6, info.mac_addr);
    // Cut to twelve bits, this gives 0x123 in qword 2; the QP number below is cut to eighteen,
    // from 0x7FFFF to 0x3FFFF.
    info.vlan_id = 0xF123;
    info.qp_num = 0x7FFFF;
    info.dest_ip[0] = 0x0A000001;
    info.src_ip[0] = 0x0A000002;
    info.dest_port = 80;
    info.src_port = 1024;
    ASSERT_EQ(Misc().manage_qhash_table_entry(&Cqp, &info, 0, false), BRAKIW_SUCCESS);
    const uint64_t* v4 = Slot(0);
    EXPECT_EQ(v4[0], 0x010203040506u);
    EXPECT_EQ(v4[1], 80u | uint64_t{1024} << 16 | uint64_t{0x3FFFF} << 32);
    EXPECT_EQ(v4[2], 0x1A5u | uint64_t{0x123} << 32);
    EXPECT_EQ(v4[6], 0x0A000001u);
    EXPECT_EQ(v4[4], 0x0A000002u);
    // The manage value 2 is placed from bit 61 up, so it sets bit 62 alone; the entry type starts
    // at bit 42.
    EXPECT_EQ(v4[3], Header(0x25, uint64_t{1} << 42 | uint64_t{1} << 59 | uint64_t{1} << 60 | uint64_t{2} << 61));

    // The VLAN id, source port and source address keep their values from the IPv4 entry. The
    // checks below therefore show that they are left out of the WQE because of the type and valid
    // flags, and not because they were zero.
    info.entry_type = 0;
    info.vlan_valid = 0;
    info.ipv4_valid = 0;
    const uint32_t dest[4] = {0x20010DB8, 0x1, 0x2, 0x3};
    std::copy(dest, dest + 4, info.dest_ip);
    ASSERT_EQ(Misc().manage_qhash_table_entry(&Cqp, &info, 0, false), BRAKIW_SUCCESS);
    const uint64_t* v6 = Slot(1);
    // An IPv6 address fills two qwords with the earlier word in the upper half: words 0 and 1 go
    // to qword 7, words 2 and 3 to qword 6. An IPv4 address uses qword 6 alone.
    EXPECT_EQ(v6[7], uint64_t{0x20010DB8} << 32 | 0x1);
    EXPECT_EQ(v6[6], uint64_t{0x2} << 32 | 0x3);
    EXPECT_EQ(v6[4], 0u);  // no source without entry type 1
    EXPECT_EQ(v6[1], 80u | uint64_t{0x3FFFF} << 32);
    EXPECT_EQ(v6[2], 0x1A5u);
}

// The FPM commands check the tail register's error bit first; posted, they wait on the tail, on
// their own completion (passing over another opcode's) or not at all.
TEST_F(BrakiwCmdsTest, FpmCommands_Waits) {
    struct Case {
        const char* keys;
        bool post;
        // 0 does not wait, 1 waits on the tail and 2 on the command's completion.
        uint8_t wait_type;
        int32_t status;
        bool mismatch;
    };
    // The buffer is equally out of the engine's reach in each row. Of the posted commands, the one
    // that reads its completion reports the failure; waiting on the tail, or not at all, gives
    // success. The last row fails without posting, through the error bit already in the tail
    // register.
    const Case cases[] = {
        {"", false, 1, BRAKIW_SUCCESS, false},
        {"", true, 0, BRAKIW_SUCCESS, false},
        {"", true, 1, BRAKIW_SUCCESS, false},
        {"pe_opcode=stray", true, 2, BRAKIW_ERR_CQP_COMPL, true},  // the engine cannot reach the buffer
        {"pe_tail=error:1@1", false, 1, BRAKIW_ERR_CQP_COMPL, false},
    };
    // The records belong to the fixture and outlive a pass, so they are cleared before each
    // bring-up; otherwise ring positions and list pointers of the previous adapter would carry
    // over.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " post " << c.post << " wait " << int{c.wait_type});
        Dev = {};
        Cqp = {};
        Ccq = {};
        ASSERT_NO_FATAL_FAILURE(BringUp(c.keys, 8, 8));
        if (std::string(c.keys).rfind("pe_tail", 0) == 0) {
            // The injected error strikes at the second doorbell. Creating the CCQ rang the first,
            // so this command brings the error about before the commit looks for it.
            ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0), nullptr);
        }
        DebugLogCapture log;
        log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
        brakiw_fpm_buffer buf{nullptr, 0xABC000};
        EXPECT_EQ(Misc().commit_fpm_values(&Cqp, 0, 3, &buf, c.post, c.wait_type), c.status);
        // The slot just before the head is the command built last. These checks run for the
        // failing rows too: the WQE is filled in even when the tail's error bit makes the call
        // fail.
        const uint64_t* wqe = Slot(Cqp.head - 1);
        EXPECT_EQ(wqe[2], 3u);
        EXPECT_EQ(wqe[4], 0xABC000u);
        EXPECT_EQ((wqe[3] >> 32) & 0x3F, BRAKIW_CQP_OP_COMMIT_FPM_VALUES);
        bool logged = false;
        // The text may stand in any captured line, hence the search through all of them; 0x21 is
        // the commit's own opcode.
        for (const std::string& line : log.Lines(Host->host()))
            logged |= line.find("opcode mismatch for my op code 0x21") != std::string::npos;
        EXPECT_EQ(logged, c.mismatch);
        // Called by hand so that the next pass can open a new adapter. The test framework calls it
        // once more after the body, so it has to bear being run on a fixture already taken down.
        TearDown();
    }
}

// A four-slot ring holds three commands, since one slot stays free to tell full from empty.
// Requests 0 to 2 fill it, request 3 has no room, and request 4 finds room but must not overtake
// request 3.
TEST_F(BrakiwCmdsTest, Backlog_NowQueuedAndDrained) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 0));
    // The backlog links the list node inside the request itself. The vector is sized once and not
    // changed afterwards, as moving its elements would break a queued request's links.
    std::vector<brakiw_cqp_request> requests(5);
    for (size_t i = 0; i < requests.size(); ++i) {
        requests[i].cqp_cmd = BRAKIW_OP_MANAGE_APBVT_ENTRY;
        // Unposted, the commands stay with the driver and the ring really fills up.
        requests[i].post_sq = 0;
        requests[i].in.apbvt.cqp = &Cqp;
        requests[i].in.apbvt.info.port = static_cast<uint16_t>(1000 + i);
        requests[i].in.apbvt.scratch = i;
    }
    // Room and an empty backlog: done now. The ring holds three.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &requests[i]), BRAKIW_SUCCESS);
    // The counter follows commands performed, not requests submitted: it stays at 3 while requests
    // 3 and 4 wait, and reaches 5 after the drain.
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_MANAGE_APBVT_ENTRY], 3u);
    EXPECT_TRUE(brakiw_list_empty(&Dev.cqp_cmd_head));
    // Full: queued.
    ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &requests[3]), BRAKIW_SUCCESS);
    EXPECT_FALSE(brakiw_list_empty(&Dev.cqp_cmd_head));
    // Let the engine take the three, then submit again: the backlog is not empty, so it queues.
    const uint32_t tail = brakiw_cqp_read_tail(&Cqp);
    // One doorbell hands over all three WQEs built so far. The waits that follow are made once for
    // each of them, all measured from the tail read before the doorbell.
    Dev.iw_cqp_ops->cqp_post_sq(&Cqp);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, tail, 10), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &requests[4]), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_MANAGE_APBVT_ENTRY], 3u);

    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);
    EXPECT_TRUE(brakiw_list_empty(&Dev.cqp_cmd_head));
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_MANAGE_APBVT_ENTRY], 5u);
    // The first three commands took slots 0 to 2, so request 3 goes to slot 3 and request 4 wraps
    // round to slot 0, where its port 1000 + 4 is found below.
    EXPECT_EQ(Scratch[3], 3u);  // ring order: request 3, then 4
    EXPECT_EQ(Scratch[0], 4u);
    EXPECT_EQ(Slot(0)[2], 1004u);
    // A drained request is fully unlinked, its next pointer cleared.
    EXPECT_EQ(requests[3].list.next, nullptr);
}

// Checks what a failed request leaves behind: whether it was counted, whether it used a ring slot,
// and what becomes of the requests queued after it.
TEST_F(BrakiwCmdsTest, Backlog_CodesAndFailures) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 0));
    brakiw_cqp_request unknown{};
    // The statistics array has a place for 31 but no command carries that code; it is refused
    // before anything is counted.
    unknown.cqp_cmd = 31;
    EXPECT_EQ(brakiw_exec_cqp_request(&Dev, &unknown), BRAKIW_ERR_CQP_OPCODE);
    EXPECT_EQ(Dev.cqp_cmd_stats[31], 0u);
    // An SD update without its device or its entries is refused, counted, and posts nothing.
    brakiw_cqp_request sds{};
    sds.cqp_cmd = BRAKIW_OP_UPDATE_PE_SDS;
    const uint32_t head = Cqp.head;
    // Fails on the missing device; the next two calls fail on a missing info record and on an
    // entry count of 0. A known code is counted before its command runs, so all three failures
    // show in the statistics.
    EXPECT_EQ(brakiw_exec_cqp_request(&Dev, &sds), BRAKIW_ERR_PARAM);
    sds.in.update_sds.dev = &Dev;
    EXPECT_EQ(brakiw_exec_cqp_request(&Dev, &sds), BRAKIW_ERR_PARAM);
    brakiw_update_sds_info empty{};
    sds.in.update_sds.info = &empty;  // no entries
    EXPECT_EQ(brakiw_exec_cqp_request(&Dev, &sds), BRAKIW_ERR_PARAM);
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_UPDATE_PE_SDS], 3u);
    EXPECT_EQ(Cqp.head, head);

    // A failing request stops the drain and is not put back; the one behind it waits.
    brakiw_cqp_request bad_arp{};
    bad_arp.cqp_cmd = BRAKIW_OP_DELETE_ARP_CACHE_ENTRY;
    bad_arp.in.del_arp.cqp = &Cqp;
    bad_arp.in.del_arp.arp_index = 4096;
    brakiw_cqp_request nop_like{};
    nop_like.cqp_cmd = BRAKIW_OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY;
    nop_like.in.alloc_local_mac_entry.cqp = &Cqp;
    // Linked by hand, because submit would perform the request at once while the ring has room and
    // the backlog is empty.
    brakiw_list_add_tail(&bad_arp.list, &Dev.cqp_cmd_head);
    brakiw_list_add_tail(&nop_like.list, &Dev.cqp_cmd_head);
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_ERR_INVALID_ARP_INDEX);
    // The drain takes a request off the list before performing it, so the failed one is gone and
    // its successor is now first. A further drain carries on from there.
    EXPECT_EQ(Dev.cqp_cmd_head.next, &nop_like.list);
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);
    EXPECT_TRUE(brakiw_list_empty(&Dev.cqp_cmd_head));
    // Still slot 0: none of the refused requests above used up a place in the ring.
    EXPECT_EQ(Slot(0)[3], Header(0x14, 0));
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);  // nothing to do
}

// Each command code performs its own command with the request's object and parameters: the WQE it
// builds carries the command's opcode and the fields the request gave; codes 24, 25, 28, 29 and
// 30 post whatever the request's post flag says, the others (post flag clear here) do not.
TEST_F(BrakiwCmdsTest, Backlog_EachCodeBuildsItsCommand) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 64, 0));
    // The FPM buffer is real device memory because the query and commit rows are posted and the
    // engine may act on them. The ring has room for all thirty rows, as nothing here waits for
    // slots to be freed.
    const brakiw_dma_mem ceq_ring = Dma(4 * 8), aeq_ring = Dma(4 * 16), fpm = Dma(BRAKIW_FPM_BUF_SIZE);
    brakiw_sc_ceq ceq{};
    brakiw_ceq_init_info ceq_info{};
    ceq_info.ceqe_base = ceq_ring.va;
    ceq_info.ceqe_pa = ceq_ring.pa;
    ceq_info.dev = &Dev;
    ceq_info.elem_cnt = 4;
    ceq_info.ceq_id = 6;
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_init(&ceq, &ceq_info), BRAKIW_SUCCESS);
    brakiw_sc_aeq aeq{};
    brakiw_aeq_init_info aeq_info{};
    aeq_info.aeqe_base = aeq_ring.va;
    aeq_info.aeq_elem_pa = aeq_ring.pa;
    aeq_info.dev = &Dev;
    aeq_info.elem_cnt = 4;
    ASSERT_EQ(Dev.iw_aeq_ops->aeq_init(&aeq, &aeq_info), BRAKIW_SUCCESS);
    // The QP and CQ are filled in by hand, with just a device and an id; the ids 9 and 12 are what
    // the rows look for in the headers.
    brakiw_sc_qp qp{};
    qp.dev = &Dev;
    qp.qp_uk.qp_id = 9;
    brakiw_sc_cq cq{};
    cq.dev = &Dev;
    cq.cq_uk.cq_id = 12;
    brakiw_create_qp_info create{};
    brakiw_modify_qp_info modify{};
    brakiw_qp_flush_info flush{};
    flush.sq = 1;
    brakiw_upload_context_info upload{};
    upload.qp_id = 9;
    brakiw_allocate_stag_info alloc{};
    alloc.stag_idx = 2;
    brakiw_reg_ns_stag_info reg{};
    reg.stag_idx = 2;
    brakiw_dealloc_stag_info dealloc{2, 0, 1};
    brakiw_update_sds_info sds{};
    sds.cnt = 1;
    sds.entry[0] = {BRAKIW_HMC_SD_CMD, 0};

    constexpr uint64_t kBit43 = uint64_t{1} << 43, kBit62 = uint64_t{1} << 62;
    struct Row {
        uint8_t code;
        std::function<void(brakiw_cqp_request&)> fill;
        uint8_t opcode;
        // A bit in the mask but not in the fields must be clear; a bit outside the mask is not
        // compared. QP destroy, for instance, masks bits 54 and 55 and expects 55 alone. A mask of
        // 0 leaves the opcode as the only header check.
        uint64_t mask, fields;  // header bits besides opcode and valid
        bool posts;
    };
    // Two codes may share an opcode, and then the fields tell them apart: ALLOC_STAG and MW_ALLOC
    // both build 0x09, with bit 43 set for the first and clear for the second.
    const Row rows[] = {
        {BRAKIW_OP_DELETE_LOCAL_MAC_IPADDR_ENTRY,
         [&](brakiw_cqp_request& r) { r.in.del_local_mac_entry = {&Cqp, 0, 5, 1}; }, 0x0E, 0x3F | 3ull << 61,
         5 | 3ull << 61, false},
        {BRAKIW_OP_CEQ_DESTROY, [&](brakiw_cqp_request& r) { r.in.ceq = {&ceq, 0}; }, 0x18, 0xFF, 6, false},
        {BRAKIW_OP_AEQ_DESTROY, [&](brakiw_cqp_request& r) { r.in.aeq = {&aeq, 0}; }, 0x1B, 0, 0, false},
        {BRAKIW_OP_DELETE_ARP_CACHE_ENTRY, [&](brakiw_cqp_request& r) { r.in.del_arp = {&Cqp, 0, 7}; }, 0x0F,
         0xFFFF | kBit43 >> 1, 7, false},
        {BRAKIW_OP_MANAGE_APBVT_ENTRY, [&](brakiw_cqp_request& r) { r.in.apbvt = {&Cqp, {80, 1}, 0}; }, 0x23, kBit62,
         kBit62, false},
        {BRAKIW_OP_CEQ_CREATE, [&](brakiw_cqp_request& r) { r.in.ceq = {&ceq, 0}; }, 0x16, 0xFF, 6, false},
        {BRAKIW_OP_AEQ_CREATE, [&](brakiw_cqp_request& r) { r.in.aeq = {&aeq, 0}; }, 0x19, 0, 0, false},
        {BRAKIW_OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY, [&](brakiw_cqp_request& r) { r.in.alloc_local_mac_entry = {&Cqp, 0}; },
         0x14, 0, 0, false},
        {BRAKIW_OP_ADD_LOCAL_MAC_IPADDR_ENTRY,
         [&](brakiw_cqp_request& r) { r.in.add_local_mac_entry = {&Cqp, {{2, 0, 0, 0, 0, 1}, 3}, 0}; }, 0x0E,
         0x3F | kBit62, 3, false},
        {BRAKIW_OP_MANAGE_QHASH_TABLE_ENTRY,
         [&](brakiw_cqp_request& r) {
             r.in.qhash = {};
             r.in.qhash.cqp = &Cqp;
             r.in.qhash.info.entry_type = 1;
         },
         0x25, 7ull << 42, 1ull << 42, false},
        {BRAKIW_OP_QP_MODIFY, [&](brakiw_cqp_request& r) { r.in.qp_modify = {&qp, &modify, 0}; }, 0x01, 0x3FFFF, 9,
         false},
        {BRAKIW_OP_QP_UPLOAD_CONTEXT, [&](brakiw_cqp_request& r) { r.in.qp_upload = {&Dev, &upload, 0}; }, 0x13,
         0x3FFFF, 9, false},
        {BRAKIW_OP_CQ_CREATE, [&](brakiw_cqp_request& r) { r.in.cq = {&cq, 0, 1}; }, 0x03, 0x1FFFF | 1ull << 46,
         12 | 1ull << 46, false},
        {BRAKIW_OP_CQ_DESTROY, [&](brakiw_cqp_request& r) { r.in.cq = {&cq, 0, 0}; }, 0x05, 0x1FFFF, 12, false},
        {BRAKIW_OP_QP_CREATE, [&](brakiw_cqp_request& r) { r.in.qp_create = {&qp, &create, 0}; }, 0x00, 0x3FFFF, 9,
         false},
        {BRAKIW_OP_QP_DESTROY, [&](brakiw_cqp_request& r) { r.in.qp_destroy = {&qp, 0, 1, 0}; }, 0x02,
         0x3FFFF | 3ull << 54, 9 | 1ull << 55, false},
        {BRAKIW_OP_ALLOC_STAG, [&](brakiw_cqp_request& r) { r.in.alloc_stag = {&Dev, &alloc, 0}; }, 0x09, kBit43,
         kBit43, false},
        {BRAKIW_OP_MR_REG_NON_SHARED, [&](brakiw_cqp_request& r) { r.in.mr_reg_non_shared = {&Dev, &reg, 0}; }, 0x0A,
         kBit43, kBit43, false},
        {BRAKIW_OP_DEALLOC_STAG, [&](brakiw_cqp_request& r) { r.in.dealloc_stag = {&Dev, &dealloc, 0}; }, 0x0D,
         kBit43, kBit43, false},
        {BRAKIW_OP_MW_ALLOC, [&](brakiw_cqp_request& r) { r.in.mw_alloc = {&Dev, 0, 3, 1}; }, 0x09, kBit43, 0, false},
        {BRAKIW_OP_QP_FLUSH_WQES, [&](brakiw_cqp_request& r) { r.in.qp_flush = {&qp, &flush, 0}; }, 0x22,
         3ull << 61, 1ull << 61, false},
        {BRAKIW_OP_ADD_ARP_CACHE_ENTRY,
         [&](brakiw_cqp_request& r) { r.in.add_arp = {&Cqp, {{2, 0, 0, 0, 0, 1}, 1, 8, 0}, 0}; }, 0x0F,
         0xFFFF | 1ull << 42, 8 | 1ull << 42, false},
        {BRAKIW_OP_MANAGE_PUSH_PAGE, [&](brakiw_cqp_request& r) { r.in.push_page = {&Cqp, {5, 0, 0}, 0}; }, 0x11,
         0x3FF, 5, false},
        {BRAKIW_OP_UPDATE_PE_SDS, [&](brakiw_cqp_request& r) { r.in.update_sds = {&Dev, &sds, 0}; }, 0x1F, 0xF, 0,
         true},
        {BRAKIW_OP_MANAGE_HMC_PM_FUNC_TABLE, [&](brakiw_cqp_request& r) { r.in.pm_func_table = {&Cqp, 3, 1, 0}; },
         0x15, 0x7F | kBit62, 3 | kBit62, true},
        {BRAKIW_OP_SUSPEND, [&](brakiw_cqp_request& r) { r.in.suspend_resume = {&Cqp, &qp, 0}; }, 0x29, 0x3FFFF, 9,
         true},
        {BRAKIW_OP_RESUME, [&](brakiw_cqp_request& r) { r.in.suspend_resume = {&Cqp, &qp, 0}; }, 0x2A, 0x3FFFF, 9,
         true},
        {BRAKIW_OP_MANAGE_VF_PBLE_BP,
         [&](brakiw_cqp_request& r) { r.in.vf_pble = {&Cqp, {1, 0, 1, 1, 0x2000}, 0}; }, 0x10, kBit62, kBit62, true},
        {BRAKIW_OP_QUERY_FPM_VALUES,
         [&](brakiw_cqp_request& r) { r.in.fpm = {&Cqp, Dev.hmc_fn_id, {fpm.va, fpm.pa}, 0}; }, 0x20, 0, 0, true},
        {BRAKIW_OP_COMMIT_FPM_VALUES,
         [&](brakiw_cqp_request& r) { r.in.fpm = {&Cqp, Dev.hmc_fn_id, {fpm.va, fpm.pa}, 0}; }, 0x21, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << int{row.code});
        brakiw_cqp_request request{};
        request.cqp_cmd = row.code;
        request.post_sq = 0;
        row.fill(request);
        // Taken before the call, since building the command moves the head on to the next slot.
        const uint32_t slot = Cqp.head;
        const uint64_t doorbells = Pe().Doorbells, counted = Dev.cqp_cmd_stats[row.code];
        ASSERT_EQ(brakiw_exec_cqp_request(&Dev, &request), BRAKIW_SUCCESS);
        EXPECT_EQ(Dev.cqp_cmd_stats[row.code], counted + 1);
        EXPECT_EQ(Cqp.head, (slot + 1) % Cqp.size);
        const uint64_t header = Slot(slot)[3];
        EXPECT_EQ(header >> 32 & 0x3F, row.opcode);
        EXPECT_EQ(header & row.mask, row.fields);
        // Doorbells are compared as a difference because bring-up may have rung some already. They
        // count rings and not commands: one ring can cover unposted WQEs of earlier rows.
        EXPECT_EQ(Pe().Doorbells - doorbells, row.posts ? 1u : 0u);
    }
}

// The SD update (code 24) is built and posted even when the request's post flag is clear, and
// the engine programs its entries; queued behind a full ring, it is built when the backlog drains.
TEST_F(BrakiwCmdsTest, Backlog_UpdateSdsBuiltAndPosted) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 0));
    // A request holds a pointer to its info record and the WQE is built when the request is
    // performed. The record of a queued request must therefore live, unchanged, until the drain.
    std::vector<brakiw_update_sds_info> infos(4);
    std::vector<brakiw_cqp_request> requests(4);
    for (uint32_t i = 0; i < 4; ++i) {
        infos[i].cnt = 2;
        for (uint32_t e = 0; e < 2; ++e) {
            infos[i].entry[e].cmd = (10 * i + e) | BRAKIW_HMC_SD_CMD;
            // Each entry gets its own address, so a mix-up would show: request 3, entry 1 names
            // segment 31 and 8 * 0x40000 = 0x200000. Multiples of 0x40000 leave the low bits free
            // for the flags.
            infos[i].entry[e].data = 0x40000ull * (2 * i + e + 1) | BRAKIW_HMC_SD_VALID | BRAKIW_HMC_SD_DIRECT;
        }
        requests[i].cqp_cmd = BRAKIW_OP_UPDATE_PE_SDS;
        requests[i].post_sq = 0;
        requests[i].in.update_sds = {&Dev, &infos[i], 0x500 + i};
    }
    // The ring holds three: done now, each posted.
    const uint32_t first_tail = brakiw_cqp_read_tail(&Cqp);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &requests[i]), BRAKIW_SUCCESS);
        EXPECT_EQ((Slot(i)[3] >> 32) & 0x3F, BRAKIW_CQP_OP_UPDATE_PE_SDS);
        EXPECT_EQ(Scratch[i], 0x500u + i);
    }
    // The engine has already carried out all three, but the driver has not waited for any of them,
    // so its own ring still counts as full and the next request is queued.
    EXPECT_EQ(Pe().SdUpdates, 3u);
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_UPDATE_PE_SDS], 3u);
    // Full: queued, then built and posted by the drain once the engine took the three.
    ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &requests[3]), BRAKIW_SUCCESS);
    EXPECT_FALSE(brakiw_list_empty(&Dev.cqp_cmd_head));
    // A queued request has no effect on the engine yet.
    EXPECT_EQ(Pe().SdUpdates, 3u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, first_tail, 10), BRAKIW_SUCCESS);
    // Read afresh before the drain, so that the wait after it is for the drained command and not
    // satisfied by the three before it.
    const uint32_t tail = brakiw_cqp_read_tail(&Cqp);
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, tail, 10), BRAKIW_SUCCESS);
    EXPECT_TRUE(brakiw_list_empty(&Dev.cqp_cmd_head));
    EXPECT_EQ(Pe().SdUpdates, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t e = 0; e < 2; ++e) {
            SCOPED_TRACE(10 * i + e);
            auto it = Model().Hmc.Segments.find(10 * i + e);
            ASSERT_NE(it, Model().Hmc.Segments.end());
            // The direct flag must arrive as a segment that is not paged, and the address is
            // compared without the flag bits it was sent with.
            EXPECT_TRUE(it->second.Valid && !it->second.Paged);
            EXPECT_EQ(it->second.Page, 0x40000ull * (2 * i + e + 1));
        }
    }
}

}  // namespace

}  // namespace brakiw_cmds_test
