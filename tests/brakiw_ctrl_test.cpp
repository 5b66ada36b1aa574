// The 40G RDMA engine's device record and control QP against the emulated protocol engine: device
// init and the PE doorbell, ring sizes, the host context and the status polls, WQE slots with the
// valid bit across a wrap, the tail-register wait and the completion poll.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "../adapters/module5/brakiw_mr.h"
#include "../adapters/module5/brakiw_qp.h"
#include "../adapters/module5/brakiw_vchnl.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_ctrl_test {

namespace {

constexpr uint64_t kPollNs = uint64_t{BRAKIW_POLL_TRIES} * BRAKIW_POLL_DELAY_US * 1000;

uint64_t Qword(const void* base, uint32_t index) {
    uint64_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + 8 * index, sizeof(value));
    return value;
}

class BrakiwCtrlTest : public BrakiwDeviceTest {};

TEST_F(BrakiwCtrlTest, DeviceInit_NeedsThePeDoorbell) {
    struct Case {
        uint32_t size;
        int32_t status;
    };
    for (const Case c : {Case{0, BRAKIW_ERR_PE_DB_DISABLED}, Case{1, BRAKIW_SUCCESS}, Case{2, BRAKIW_SUCCESS},
                         Case{3, BRAKIW_ERR_PE_DB_DISABLED}}) {
        SCOPED_TRACE(c.size);
        Dev = {};
        ASSERT_NO_FATAL_FAILURE(OpenDevice("pe_doorbell_size=" + std::to_string(c.size)));
        EXPECT_EQ(InitStatus, c.status);
        EXPECT_EQ(Dev.tag, BRAKIW_TAG_DEVICE);
        EXPECT_EQ(Dev.hw_stats.tag, BRAKIW_TAG_DEVICE);
        EXPECT_EQ(Dev.cqp_cmd_head.next, &Dev.cqp_cmd_head);
        EXPECT_EQ(Dev.dev_uk.tag, BRAKIW_TAG_DEVICE);
        if (c.status == BRAKIW_SUCCESS) {
            EXPECT_EQ(Dev.db_addr, Handle->RegisterWindow + 0x3F0000);
            EXPECT_EQ(Dev.iw_cqp_ops, &iw_cqp_ops);
            EXPECT_EQ(Dev.iw_aeq_ops, &iw_aeq_ops);
            EXPECT_EQ(Dev.iw_cqp_misc_ops, &iw_cqp_misc_ops);
            EXPECT_EQ(Dev.iw_vf_cqp_ops, &iw_vf_cqp_ops);
            EXPECT_EQ(Dev.iw_priv_qp_ops, &iw_priv_qp_ops);
            EXPECT_EQ(Dev.iw_priv_cq_ops, &iw_priv_cq_ops);
            EXPECT_EQ(Dev.iw_mr_ops, &iw_mr_ops);
            EXPECT_EQ(Dev.iw_pd_ops, &iw_pd_ops);
        } else {
            // The early return leaves the operation tables unset.
            EXPECT_EQ(Dev.iw_cqp_ops, nullptr);
        }
        CloseBrak();
    }
}

TEST_F(BrakiwCtrlTest, DeviceInit_DoorbellMessage) {
    OpenBrak({.Keys = "pe_doorbell_size=3"});
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    Iw.back = Handle;
    Init.hw = &Iw;
    Init.bar0 = Handle->RegisterWindow;
    Init.is_pf = 1;
    EXPECT_EQ(brakiw_device_init(&Dev, &Init), BRAKIW_ERR_PE_DB_DISABLED);
    char value[16];
    std::snprintf(value, sizeof(value), "%x", Model().Peek(BRAKIW_PCI_BAR_CONTROL));
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("brakiw_device_init: PE doorbell is not enabled in CSR val 0x") + value);
}

// A VF has no virtual channel to learn its version from: init says so instead of succeeding.
TEST_F(BrakiwCtrlTest, DeviceInit_VfWithoutChannel) {
    OpenBrak({});
    Iw.back = Handle;
    Init.hw = &Iw;
    Init.bar0 = 0x1000000;
    Init.is_pf = 0;
    // Without a send callback the VF cannot ask its PF for the channel version.
    EXPECT_EQ(brakiw_device_init(&Dev, &Init), BRAKIW_ERR_NOT_READY);
    EXPECT_EQ(Dev.db_addr, 0x1010000u);
    EXPECT_EQ(Dev.vchnl_recv, &brakiw_vchnl_recv_vf);
}

TEST_F(BrakiwCtrlTest, CqpInit_RingSizes) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    struct Case {
        uint32_t size;
        int32_t status;
        uint8_t code;
    };
    for (const Case c : {Case{2, BRAKIW_ERR_INVALID_SIZE, 0}, Case{3, BRAKIW_ERR_INVALID_SIZE, 0},
                         Case{6, BRAKIW_ERR_INVALID_SIZE, 0}, Case{3000, BRAKIW_ERR_INVALID_SIZE, 0},
                         Case{4096, BRAKIW_ERR_INVALID_SIZE, 0}, Case{4, BRAKIW_SUCCESS, 1},
                         Case{64, BRAKIW_SUCCESS, 5}, Case{2048, BRAKIW_SUCCESS, 10}}) {
        SCOPED_TRACE(c.size);
        Cqp = {};
        ASSERT_EQ(InitCqp(c.size), c.status);
        if (c.status != BRAKIW_SUCCESS) continue;
        EXPECT_EQ(Cqp.hw_sq_size, c.code);
        EXPECT_EQ(brakiw_encode_wq_size(c.size, true), c.code);
        EXPECT_EQ(Cqp.tag, BRAKIW_TAG_QP);
        EXPECT_EQ(Cqp.polarity, 0);
        EXPECT_EQ(Dev.cqp, &Cqp);
    }
}

TEST_F(BrakiwCtrlTest, CqpCreate_HostContextThenDestroy) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    ASSERT_EQ(InitCqp(16), BRAKIW_SUCCESS);
    const size_t blocks = Kop().Blocks().size();
    // A block that held something before: create clears what it does not fill.
    const std::vector<uint8_t> old(BRAKIW_CQP_CTX_SIZE, 0xA5);
    KopUtoKMemcpy(Cqp.host_ctx, old.data(), old.size());
    ASSERT_EQ(Dev.iw_cqp_ops->cqp_create(&Cqp, true, nullptr, nullptr), BRAKIW_SUCCESS);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 1);  // the SD buffer
    EXPECT_EQ(Cqp.process_cqp_sds, brakiw_update_sds_noccq);

    uint64_t ctx[8] = {};
    ASSERT_TRUE(Host->host().PhysRead(Cqp.host_ctx_pa, ctx, sizeof(ctx)));
    EXPECT_EQ(ctx[0], uint64_t{1} << 1 | uint64_t{3} << 8 | uint64_t{1} << 24);
    EXPECT_EQ(ctx[1], Cqp.sq_pa);
    EXPECT_EQ(ctx[2], uint64_t{5} | uint64_t{33} << 32);
    EXPECT_EQ(ctx[3], reinterpret_cast<uintptr_t>(&Cqp));
    for (int q = 4; q < 8; ++q) EXPECT_EQ(ctx[q], 0u) << "qword " << q;
    EXPECT_EQ(Model().Peek(BRAKIW_PF_CQP_ADDR_HIGH), static_cast<uint32_t>(Cqp.host_ctx_pa >> 32));
    EXPECT_EQ(Model().Peek(BRAKIW_PF_CQP_ADDR_LOW), static_cast<uint32_t>(Cqp.host_ctx_pa));
    EXPECT_TRUE(Pe().Up);
    EXPECT_EQ(Pe().Size, 16u);

    EXPECT_EQ(Dev.iw_cqp_ops->cqp_destroy(&Cqp), BRAKIW_SUCCESS);
    EXPECT_FALSE(Pe().Up);
    EXPECT_EQ(Model().Peek(BRAKIW_PF_CQP_STATUS), 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
}

// A create the engine never acknowledges times out after the full poll, frees the SD buffer and
// reports the engine's error codes; a destroy likewise times out but still frees the buffer.
TEST_F(BrakiwCtrlTest, CqpStatus_NeverComes) {
    struct Case {
        const char* keys;
        bool create_fails;
    };
    for (const Case c : {Case{"pe_status=never:1", true}, Case{"pe_status=never:1@1", false}}) {
        SCOPED_TRACE(c.keys);
        Dev = {};
        Cqp = {};
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.keys));
        ASSERT_EQ(InitCqp(4), BRAKIW_SUCCESS);
        const size_t blocks = Kop().Blocks().size();
        const uint64_t start = Now();
        Host->host().ScheduleAt(start + 50'000, [this] { Model().Poke(BRAKIW_PF_CQP_ERRCODES, 0x00120034); });
        uint16_t major = 0, minor = 0;
        const int32_t created = Dev.iw_cqp_ops->cqp_create(&Cqp, false, &major, &minor);
        if (c.create_fails) {
            EXPECT_EQ(created, BRAKIW_ERR_TIMEOUT);
            EXPECT_GE(Now() - start, kPollNs);
            EXPECT_EQ(major, 0x12);
            EXPECT_EQ(minor, 0x34);
            EXPECT_EQ(Kop().Blocks().size(), blocks);
        } else {
            ASSERT_EQ(created, BRAKIW_SUCCESS);
            EXPECT_EQ(Dev.iw_cqp_ops->cqp_destroy(&Cqp), BRAKIW_ERR_TIMEOUT);
            EXPECT_EQ(Kop().Blocks().size(), blocks);
        }
        TearDown();
    }
}

// Size 4 holds three outstanding WQEs. The valid bit is 1 in the first pass and 0 in the second,
// and the engine follows it across the wrap.
TEST_F(BrakiwCtrlTest, NextWqe_RingFullAndPolarityAcrossTheWrap) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 0));
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 100 + i, false), nullptr);
    EXPECT_TRUE(brakiw_cqp_ring_is_full(&Cqp));
    EXPECT_EQ(Command(BRAKIW_CQP_OP_NOP, 0, false), nullptr);
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "brakiw_sc_cqp_get_next_send_wqe: ring is full head 3 tail 0 size 4");
    EXPECT_EQ(Scratch[2], 102u);

    // Post them: the engine consumes all three, and the tail wait sees each one go.
    const uint32_t before = brakiw_cqp_read_tail(&Cqp);
    ASSERT_EQ(Dev.iw_cqp_ops->cqp_post_sq(&Cqp), BRAKIW_SUCCESS);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, before, 10), BRAKIW_SUCCESS);
    // Once more round the ring.
    std::vector<uint64_t> headers;
    for (int i = 0; i < 3; ++i) {
        const uint32_t tail = brakiw_cqp_read_tail(&Cqp);
        uint64_t* wqe = Command(BRAKIW_CQP_OP_NOP, 200 + i);
        ASSERT_NE(wqe, nullptr);
        headers.push_back(Qword(wqe, 3));
        ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, tail, 10), BRAKIW_SUCCESS);
    }
    EXPECT_EQ(headers[0] >> 63, 1u);  // slot 3, first pass
    EXPECT_EQ(headers[1] >> 63, 0u);  // slot 0, second pass
    EXPECT_EQ(headers[2] >> 63, 0u);
    EXPECT_EQ((headers[1] >> 32) & 0x3F, BRAKIW_CQP_OP_NOP);
    EXPECT_EQ(Pe().WqesDone, 6u);
    EXPECT_EQ(Model().Peek(BRAKIW_PF_CQP_DB), 2u);
}

TEST_F(BrakiwCtrlTest, TailWait) {
    struct Case {
        const char* keys;
        uint32_t tries;
        bool post;
        int32_t status;
    };
    // Bits 11-30 of the register are not the index: only bits 0-10 are compared.
    for (const Case c : {Case{"", 0, true, BRAKIW_ERR_TIMEOUT}, Case{"", 5, false, BRAKIW_ERR_TIMEOUT},
                         Case{"", 5, true, BRAKIW_SUCCESS}, Case{"pe_tail=error", 5, true, BRAKIW_ERR_CQP_COMPL},
                         Case{"pe_tail=high", 5, false, BRAKIW_ERR_TIMEOUT},
                         Case{"pe_tail=high", 5, true, BRAKIW_SUCCESS}}) {
        SCOPED_TRACE(testing::Message() << c.keys << " tries " << c.tries << " post " << c.post);
        Dev = {};
        Cqp = {};
        ASSERT_NO_FATAL_FAILURE(BringUp(c.keys, 4, 0));
        const uint32_t tail = brakiw_cqp_read_tail(&Cqp);
        ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 1, c.post), nullptr);
        const uint64_t start = Now();
        EXPECT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, tail, c.tries), c.status);
        EXPECT_EQ(Cqp.tail, c.status == BRAKIW_SUCCESS ? 1u : 0u);
        if (c.status == BRAKIW_ERR_TIMEOUT) {
            EXPECT_EQ(Now() - start, uint64_t{c.tries} * 10'000);
        }
        TearDown();
    }
}

TEST_F(BrakiwCtrlTest, DonePoll_CompletionCarriesScratchAndOpcode) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0xABCD), nullptr);
    brakiw_ccq_cqe_info info{};
    ASSERT_EQ(Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, BRAKIW_CQP_OP_NOP, &info), BRAKIW_SUCCESS);
    EXPECT_EQ(info.cqp, &Cqp);
    EXPECT_EQ(info.scratch, 0xABCDu);
    EXPECT_EQ(info.op_code, BRAKIW_CQP_OP_NOP);
    EXPECT_EQ(info.error, 0);
    EXPECT_EQ(Cqp.tail, Cqp.head);
}

// Error entries are copied out and fail the poll; another opcode's entry is logged and passed over.
TEST_F(BrakiwCtrlTest, DonePoll_ErrorsMismatchAndTimeout) {
    struct Case {
        const char* keys;
        uint8_t opcode;
        bool post;
        int32_t status;
        uint16_t major, minor;
        bool mismatch;
        uint8_t polled = 0xFF;  // the opcode waited for, when not the command's own
    };
    const Case cases[] = {
        {"pe_completion=error", BRAKIW_CQP_OP_NOP, true, BRAKIW_ERR_CQP_COMPL, 0x8003, 0x0001, false},
        {"", 0x3E, true, BRAKIW_ERR_CQP_COMPL, 0x8001, 0x3E, false},
        {"pe_opcode=stray", BRAKIW_CQP_OP_NOP, true, BRAKIW_SUCCESS, 0, 0, true},
        {"pe_opcode=wrong", BRAKIW_CQP_OP_NOP, true, BRAKIW_ERR_TIMEOUT, 0, 0, true},
        {"", BRAKIW_CQP_OP_NOP, false, BRAKIW_ERR_TIMEOUT, 0, 0, false},
        // An error completion of another opcode fails the poll too: it is not passed over.
        {"", 0x3E, true, BRAKIW_ERR_CQP_COMPL, 0x8001, 0x3E, false, BRAKIW_CQP_OP_NOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " opcode " << int{c.opcode});
        Dev = {};
        Cqp = {};
        Ccq = {};
        ASSERT_NO_FATAL_FAILURE(BringUp(c.keys));
        DebugLogCapture log;
        log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
        ASSERT_NE(Command(c.opcode, 7, c.post), nullptr);
        brakiw_ccq_cqe_info info{};
        const uint8_t polled = c.polled != 0xFF ? c.polled : c.opcode;
        EXPECT_EQ(Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, polled, &info), c.status);
        if (c.status == BRAKIW_ERR_CQP_COMPL) {
            EXPECT_EQ(info.error, 1);
            EXPECT_EQ(info.maj_err_code, c.major);
            EXPECT_EQ(info.min_err_code, c.minor);
            EXPECT_EQ(info.scratch, 7u);
        }
        const std::vector<std::string> lines = log.Lines(Host->host());
        bool logged = false;
        for (const std::string& line : lines)
            logged |= line.rfind("brakiw_sc_poll_for_cqp_op_done: opcode mismatch for my op code 0x24, returned", 0) == 0;
        EXPECT_EQ(logged, c.mismatch);
        TearDown();
    }
}

}  // namespace

}  // namespace brakiw_ctrl_test
