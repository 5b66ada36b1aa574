// The 40G RDMA engine's virtual channel on the emulated 40G function: the PF's request handler
// (answers, VF records, work handed to the hooks and its completions, refused messages), the VF's
// response handler (only its pending request, only the expected length) and the VF's requests,
// end to end through a loopback of the two send callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "../adapters/module5/brakiw_vchnl.h"
#include "devices/brak/brakhmc.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_vchnl_test {

namespace {

struct Sent {
    uint32_t vf_id;
    std::vector<uint8_t> bytes;
    uint64_t Context() const { return Get(0, 8); }  // of an answer
    uint16_t Length() const { return static_cast<uint16_t>(Get(8, 2)); }
    int16_t Status() const { return static_cast<int16_t>(Get(10, 2)); }
    uint64_t Get(size_t at, size_t size) const {
        uint64_t value = 0;
        for (size_t i = size; i-- > 0;) value = value << 8 | bytes.at(at + i);
        return value;
    }
};

class BrakiwVchnlTest;
BrakiwVchnlTest* Current = nullptr;

class BrakiwVchnlTest : public BrakiwDeviceTest {
protected:
    void SetUp() override { Current = this; }
    void TearDown() override {
        brakiw_vchnl_pf_release(&Dev);
        BrakiwDeviceTest::TearDown();
        Current = nullptr;
    }

    // The PF's answers: recorded, and passed on to the VF device when there is one.
    static int32_t PfSend(brakiw_sc_dev*, uint32_t vf_id, uint8_t* msg, uint16_t len) {
        Current->Answers.push_back({vf_id, std::vector<uint8_t>(msg, msg + len)});
        if (Current->Loopback) {
            // An exact copy, so that the sanitizers see any read past the answer.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
            std::memcpy(copy.get(), msg, len);
            brakiw_vchnl_recv_vf(&Current->VfDev, 0, copy.get(), len);
        }
        return Current->PfSendStatus;
    }

    // The VF's requests: recorded, then handed to the PF (loopback) or to the test's responder.
    static int32_t VfSend(brakiw_sc_dev*, uint32_t vf_id, uint8_t* msg, uint16_t len) {
        Current->Requests.push_back({vf_id, std::vector<uint8_t>(msg, msg + len)});
        if (Current->VfSendStatus != BRAKIW_SUCCESS) return Current->VfSendStatus;
        if (Current->Responder) {
            Current->Responder(Current->Requests.back());
            return BRAKIW_SUCCESS;
        }
        const int32_t status = brakiw_vchnl_recv_pf(&Current->Dev, Current->VfId, msg, len);
        // Stands for the PF driver's worker: the work handed to the hook is done now.
        if (Current->RunPfWork) {
            if (brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Current->Dev, Current->VfId)) {
                brakiw_ccq_cqe_info done{};
                work->done(&Current->Dev, work, &done);
            }
        }
        return status;
    }

    void OpenPf() {
        Init.vchnl_send = PfSend;
        ASSERT_NO_FATAL_FAILURE(OpenDevice());
        ASSERT_EQ(InitStatus, BRAKIW_SUCCESS);
        ASSERT_EQ(Dev.vchnl_recv, &brakiw_vchnl_recv_pf);
    }

    // A VF device on the same function (the register window is only stored).
    int32_t InitVf() {
        VfInit = {};
        VfInit.hw = &VfIw;
        VfIw.back = Handle;
        VfInit.bar0 = Handle->RegisterWindow;
        VfInit.vchnl_send = VfSend;
        VfInit.hmc_fn_id = 99;
        Loopback = true;
        return brakiw_device_init(&VfDev, &VfInit);
    }

    // A request message of `len` bytes (an exact allocation) with `op`, context and payload words.
    static std::vector<uint8_t> Request(uint16_t op, uint16_t len, uint64_t ctx, std::vector<uint32_t> words = {}) {
        std::vector<uint8_t> msg(len, 0);
        const auto put = [&](size_t at, uint64_t value, size_t size) {
            for (size_t i = 0; i < size && at + i < msg.size(); ++i)
                msg[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        put(0, op, 2);
        put(4, len, 2);
        put(8, ctx, 8);
        for (size_t i = 0; i < words.size(); ++i) put(16 + 4 * i, words[i], 4);
        return msg;
    }

    int32_t ToPf(uint32_t vf_id, const std::vector<uint8_t>& msg) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[msg.size() + (msg.empty() ? 1 : 0)]);
        if (!msg.empty()) std::memcpy(copy.get(), msg.data(), msg.size());
        return brakiw_vchnl_recv_pf(&Dev, vf_id, copy.get(), static_cast<uint16_t>(msg.size()));
    }

    // A VF the PF knows, with HMC function `fn`: its first request and the HMC function command's
    // completion.
    void KnownVf(uint32_t vf_id, uint16_t fn) {
        ASSERT_EQ(ToPf(vf_id, Request(1, 17, 0x100 + vf_id)), BRAKIW_SUCCESS);
        brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Dev, vf_id);
        ASSERT_NE(work, nullptr);
        brakiw_ccq_cqe_info done{};
        done.op_ret_val = fn;
        work->done(&Dev, work, &done);
        ASSERT_EQ(brakiw_vchnl_pf_pending_work(&Dev, vf_id), nullptr);
        Answers.clear();
    }

    // The HMC of a known VF as the PF's set-up leaves it: `count` kind-3 objects of 4 KB from 0 and
    // `count` PBLEs from 2 MB (SD 1), over four SDs.
    void VfHmcUp(brakiw_vfdev* vf, uint32_t count) {
        reinterpret_cast<brakiw_vchnl_vf_record*>(vf)->hmc_initialized = 1;
        PfVfSds.assign(4, {});
        PfVfIndexes.assign(4, 0);
        brakiw_hmc_info& info = vf->hmc_info;
        info.tag = BRAKIW_TAG_HMC_INFO;
        info.hmc_fn_id = static_cast<uint8_t>(vf->pmf_index);
        info.hmc_obj = vf->hmc_obj;
        info.sd_table.sd_cnt = 4;
        info.sd_table.sd_entry = PfVfSds.data();
        info.sd_table.sd_indexes = PfVfIndexes.data();
        vf->hmc_obj[3] = {0, count, count, 0x1000};
        vf->hmc_obj[14] = {0x200000, count, count, 8};
    }

    // The control QP the PF programs SDs with.
    void PfCqpUp() {
        ASSERT_EQ(InitCqp(8), BRAKIW_SUCCESS);
        uint16_t major = 0, minor = 0;
        ASSERT_EQ(Dev.iw_cqp_ops->cqp_create(&Cqp, false, &major, &minor), BRAKIW_SUCCESS);
        CqpCreated = true;
    }

    const emu::EmuBrakSegment* Segment(uint32_t index) {
        auto it = Model().Hmc.Segments.find(index);
        return it == Model().Hmc.Segments.end() ? nullptr : &it->second;
    }

    size_t Records() const {
        size_t count = 0;
        for (brakiw_vfdev* vf : Dev.vf_dev) count += vf != nullptr;
        return count;
    }

public:
    std::vector<Sent> Answers, Requests;
    int32_t PfSendStatus = BRAKIW_SUCCESS, VfSendStatus = BRAKIW_SUCCESS;
    bool Loopback = false, RunPfWork = false;
    std::vector<brakiw_hmc_sd_entry> PfVfSds;
    std::vector<uint16_t> PfVfIndexes;
    uint32_t VfId = 7;
    void (*Responder)(const Sent&) = nullptr;
    brakiw_hw VfIw{};
    brakiw_device_init_info VfInit{};
    brakiw_sc_dev VfDev{};
};

// ---- PF handler ----

TEST_F(BrakiwVchnlTest, GetVersion_AnsweredWithoutARecord) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_EQ(ToPf(5, Request(0, 17, 0x1122334455667788)), BRAKIW_SUCCESS);
    ASSERT_EQ(Answers.size(), 1u);
    const Sent& a = Answers[0];
    EXPECT_EQ(a.vf_id, 5u);
    ASSERT_EQ(a.bytes.size(), 20u);
    EXPECT_EQ(a.Context(), 0x1122334455667788u);
    EXPECT_EQ(a.Length(), 20u);
    EXPECT_EQ(a.Status(), 0);
    EXPECT_EQ(a.Get(16, 4), 0u);
    EXPECT_EQ(Records(), 0u);
}

// A new VF's first get-HMC-function request: a record, the HMC function command handed to the
// hook, no answer until its completion, which answers the function id.
TEST_F(BrakiwVchnlTest, HmcFunction_NewVfAnsweredByTheCompletion) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    ASSERT_EQ(ToPf(3, Request(1, 17, 0xC0FFEE)), BRAKIW_SUCCESS);
    EXPECT_TRUE(Answers.empty());
    ASSERT_NE(Dev.vf_dev[0], nullptr);
    EXPECT_EQ(Dev.vf_dev[0]->vf_id, 3u);
    EXPECT_EQ(Dev.vf_dev[0]->iw_vf_busy, 1);
    EXPECT_EQ(Dev.vf_dev[0]->pestat.tag, BRAKIW_TAG_DEVICE);

    // Busy: no answer.
    ASSERT_EQ(ToPf(3, Request(1, 17, 0xBAD)), BRAKIW_SUCCESS);
    EXPECT_TRUE(Answers.empty());
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("vf_dev ", 0), 0u);
    EXPECT_EQ(lines.back(), "VF3 already has a channel message in progress.");

    brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Dev, 3);
    ASSERT_NE(work, nullptr);
    brakiw_ccq_cqe_info done{};
    done.op_ret_val = 20;
    work->done(&Dev, work, &done);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].Context(), 0xC0FFEEu);  // the first request's
    ASSERT_EQ(Answers[0].bytes.size(), 18u);
    EXPECT_EQ(Answers[0].Get(16, 2), 20u);
    EXPECT_EQ(Dev.vf_dev[0]->pmf_index, 20);
    EXPECT_EQ(Dev.vf_dev[0]->iw_vf_busy, 0);

    // Known now: answered at once.
    ASSERT_EQ(ToPf(3, Request(1, 17, 0xD00D)), BRAKIW_SUCCESS);
    ASSERT_EQ(Answers.size(), 2u);
    EXPECT_EQ(Answers[1].Context(), 0xD00Du);
    EXPECT_EQ(Answers[1].Get(16, 2), 20u);
}

// A failed HMC function command frees the record and answers -29.
TEST_F(BrakiwVchnlTest, HmcFunction_CompletionError) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_EQ(ToPf(4, Request(1, 17, 0xAB)), BRAKIW_SUCCESS);
    brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Dev, 4);
    ASSERT_NE(work, nullptr);
    brakiw_ccq_cqe_info done{};
    done.error = 1;
    done.maj_err_code = 0x8002;
    work->done(&Dev, work, &done);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].Status(), BRAKIW_ERR_CQP_COMPL);
    EXPECT_EQ(Answers[0].bytes.size(), 17u);
    EXPECT_EQ(Answers[0].Context(), 0xABu);
    EXPECT_EQ(Records(), 0u);
}

// 32 VFs fill the table; the 33rd is answered -9.
TEST_F(BrakiwVchnlTest, HmcFunction_ThirtyThirdVf) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    for (uint32_t vf = 0; vf < BRAKIW_MAX_PE_VFS; ++vf) ASSERT_EQ(ToPf(vf, Request(1, 17, vf)), BRAKIW_SUCCESS);
    EXPECT_EQ(Records(), 32u);
    EXPECT_TRUE(Answers.empty());
    ASSERT_EQ(ToPf(40, Request(1, 17, 0x40)), BRAKIW_SUCCESS);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].vf_id, 40u);
    EXPECT_EQ(Answers[0].Status(), BRAKIW_ERR_NO_MEMORY);
}

// The VF's counters, read from the VF registers of its function and answered whole.
TEST_F(BrakiwVchnlTest, Statistics) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    Model().Poke(0x18600, 10);  // 32-bit counter 0 of the VF column (function 0 at set-up)
    ASSERT_NO_FATAL_FAILURE(KnownVf(2, 20));
    Model().Poke(0x18600, 55);
    Model().Poke(0x18200, 0x1000);  // 64-bit counter 0, low half
    ASSERT_EQ(ToPf(2, Request(4, 264, 0x44)), BRAKIW_SUCCESS);
    ASSERT_EQ(Answers.size(), 1u);
    ASSERT_EQ(Answers[0].bytes.size(), 264u);
    EXPECT_EQ(Answers[0].Status(), 0);
    EXPECT_EQ(Answers[0].Get(16, 4), 45u);  // what it moved since the set-up
    EXPECT_EQ(Answers[0].Get(16 + 40, 8), 0x1000u);
    EXPECT_EQ(Dev.vf_dev[0]->iw_vf_busy, 0);
    // An unknown VF gets nothing.
    ASSERT_EQ(ToPf(9, Request(4, 264, 0x45)), BRAKIW_SUCCESS);
    EXPECT_EQ(Answers.size(), 1u);
}

// An unknown op code is answered -46 and leaves a known VF able to send again.
TEST_F(BrakiwVchnlTest, UnknownOp_AnsweredAndNotBusy) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_NO_FATAL_FAILURE(KnownVf(6, 21));
    for (uint32_t vf : {6u, 30u}) {
        SCOPED_TRACE(vf);
        Answers.clear();
        ASSERT_EQ(ToPf(vf, Request(9, 17, 0x99)), BRAKIW_SUCCESS);
        ASSERT_EQ(Answers.size(), 1u);
        EXPECT_EQ(Answers[0].Status(), BRAKIW_ERR_OPCODE);
        EXPECT_EQ(Answers[0].Context(), 0x99u);
    }
    Answers.clear();
    ASSERT_EQ(ToPf(6, Request(1, 17, 0x9A)), BRAKIW_SUCCESS);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].Get(16, 2), 21u);
    EXPECT_EQ(Records(), 1u);  // VF 30 got no record
}

// Add and delete go to the PF's work hook with their range; the VF is busy until the work is
// done, whose status is the answer.
TEST_F(BrakiwVchnlTest, ObjectRanges_HandedToTheHook) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_NO_FATAL_FAILURE(KnownVf(1, 20));
    // An unknown VF's range is dropped.
    ASSERT_EQ(ToPf(8, Request(2, 28, 0x1, {3, 0, 4})), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_vchnl_pf_pending_work(&Dev, 8), nullptr);

    // The PF reads the low 16 bits of the kind.
    ASSERT_EQ(ToPf(1, Request(3, 28, 0x2, {0x50003, 16, 64})), BRAKIW_SUCCESS);
    EXPECT_TRUE(Answers.empty());
    brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Dev, 1);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->op_code, BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE);
    EXPECT_EQ(work->obj_type, 3u);
    EXPECT_EQ(work->start_index, 16u);
    EXPECT_EQ(work->obj_count, 64u);
    ASSERT_EQ(ToPf(1, Request(1, 17, 0x3)), BRAKIW_SUCCESS);  // busy: no answer
    EXPECT_TRUE(Answers.empty());
    // Delete before any add: nothing to delete, 0.
    brakiw_ccq_cqe_info done{};
    work->done(&Dev, work, &done);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].Status(), 0);
    EXPECT_EQ(Answers[0].Context(), 0x2u);

    // Add: the VF's HMC is set up first; its failure is the answer (the VF has no FPM buffer).
    Answers.clear();
    ASSERT_EQ(ToPf(1, Request(2, 28, 0x4, {14, 0, 8})), BRAKIW_SUCCESS);
    work = brakiw_vchnl_pf_pending_work(&Dev, 1);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->op_code, BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE);
    work->done(&Dev, work, &done);
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0].Status(), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(Dev.vf_dev[0]->hmc_obj[14].cnt, 0u);
    EXPECT_EQ(brakiw_vchnl_pf_pending_work(&Dev, 1), nullptr);
}

// A known VF's ranges reach its HMC on the PF: an add backs and programs the SD of its PBLEs and
// sets the VF's count of the kind, a range beyond that count is refused with its status, a kind
// whose direct 2 MB page cannot be had here is answered -9, a delete clears the SD and frees its
// page table.
TEST_F(BrakiwVchnlTest, ObjectRanges_CreatedAndDeletedInTheVfHmc) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_NO_FATAL_FAILURE(PfCqpUp());
    ASSERT_NO_FATAL_FAILURE(KnownVf(1, 20));
    brakiw_vfdev* vf = Dev.vf_dev[0];
    ASSERT_NO_FATAL_FAILURE(VfHmcUp(vf, 64));
    const size_t blocks = Kop().Blocks().size();
    const struct {
        uint16_t op;
        std::vector<uint32_t> range;
        int16_t status;
        bool sd_valid;   // the PBLEs' SD (1) on the PF
        uint32_t count;  // the VF's count of PBLEs after it
    } steps[] = {
        {2, {14, 0, 16}, 0, true, 16},
        {2, {14, 10, 8}, BRAKIW_ERR_INVALID_OBJ_COUNT, true, 16},  // beyond the 16 now there
        {2, {14, 16, 0}, BRAKIW_ERR_INVALID_OBJ_INDEX, true, 16},
        {2, {3, 0, 4}, BRAKIW_ERR_NO_MEMORY, true, 16},
        {3, {14, 0, 16}, 0, false, 16},
    };
    uint64_t ctx = 0x700;
    for (const auto& step : steps) {
        SCOPED_TRACE(ctx);
        Answers.clear();
        ASSERT_EQ(ToPf(1, Request(step.op, 28, ++ctx, step.range)), BRAKIW_SUCCESS);
        brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&Dev, 1);
        ASSERT_NE(work, nullptr);
        brakiw_ccq_cqe_info done{};
        work->done(&Dev, work, &done);
        ASSERT_EQ(Answers.size(), 1u);
        EXPECT_EQ(Answers[0].Context(), ctx);
        EXPECT_EQ(Answers[0].bytes.size(), 17u);
        EXPECT_EQ(Answers[0].Status(), step.status);
        EXPECT_EQ(PfVfSds[1].valid != 0, step.sd_valid);
        EXPECT_EQ(PfVfSds[0].entry_type, 0u);  // kind 3's SD was never set up
        EXPECT_EQ(vf->hmc_obj[14].cnt, step.count);
        EXPECT_EQ(vf->hmc_obj[3].cnt, 64u);
        const emu::EmuBrakSegment* s = Segment(1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Valid, step.sd_valid);
        EXPECT_TRUE(s->Paged);
        EXPECT_EQ(vf->iw_vf_busy, 0);
    }
    EXPECT_EQ(PfVfSds[1].pd_page_table.va, nullptr);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
}

// A VF device's object ranges go to its PF through the channel, with the range asked for, and
// the PF's answer is the result; a VF's own PBLE pages are released even when the PF refuses,
// and the refusal is still the answer.
TEST_F(BrakiwVchnlTest, VfObjects_ThroughThePf) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_NO_FATAL_FAILURE(PfCqpUp());
    VfId = 7;
    ASSERT_NO_FATAL_FAILURE(KnownVf(7, 33));
    ASSERT_EQ(InitVf(), BRAKIW_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(VfHmcUp(Dev.vf_dev[0], 64));
    RunPfWork = true;

    // The VF's own view of its HMC: the same kinds, one SD.
    brakiw_hmc_obj_info obj[BRAKIW_HMC_IW_MAX] = {};
    obj[3] = {0, 64, 64, 0x1000};
    obj[14] = {0, 512, 512, 8};
    brakiw_hmc_sd_entry sds[1] = {};
    uint16_t indexes[1] = {};
    brakiw_hmc_info own{};
    own.tag = BRAKIW_TAG_HMC_INFO;
    own.hmc_fn_id = 33;
    own.hmc_obj = obj;
    own.sd_table = {1, 0, sds, indexes, {}};

    brakiw_hmc_create_obj_info create{};
    create.hmc_info = &own;
    create.rsrc_type = BRAKIW_HMC_IW_PBLE;
    create.start_idx = 4;
    create.count = 8;
    create.entry_type = BRAKIW_SD_TYPE_PAGED;
    EXPECT_EQ(VfDev.iw_hmc_ops->create_hmc_object(&VfDev, &create), BRAKIW_SUCCESS);
    ASSERT_EQ(Requests.back().bytes.size(), 28u);
    EXPECT_EQ(Requests.back().Get(0, 2), BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE);
    EXPECT_EQ(Requests.back().Get(16, 4), uint32_t{BRAKIW_HMC_IW_PBLE});
    EXPECT_EQ(Requests.back().Get(20, 4), 4u);
    EXPECT_EQ(Requests.back().Get(24, 4), 8u);
    EXPECT_TRUE(PfVfSds[1].valid);  // on the PF
    EXPECT_EQ(Dev.vf_dev[0]->hmc_obj[BRAKIW_HMC_IW_PBLE].cnt, 12u);
    EXPECT_EQ(sds[0].entry_type, 0u);  // nothing of the VF's own
    // The PF refuses a range beyond what it gave the VF; the VF's own check passes it.
    create.start_idx = 60;
    create.count = 4;
    EXPECT_EQ(VfDev.iw_hmc_ops->create_hmc_object(&VfDev, &create), BRAKIW_ERR_INVALID_OBJ_INDEX);
    create.rsrc_type = 3;
    create.start_idx = 0;
    EXPECT_EQ(VfDev.iw_hmc_ops->create_hmc_object(&VfDev, &create), BRAKIW_ERR_NO_MEMORY);

    brakiw_hmc_del_obj_info del{};
    del.hmc_info = &own;
    del.rsrc_type = BRAKIW_HMC_IW_PBLE;
    del.start_idx = 4;
    del.count = 8;
    EXPECT_EQ(VfDev.iw_hmc_ops->delete_hmc_object(&VfDev, &del), BRAKIW_SUCCESS);
    EXPECT_EQ(Requests.back().Get(0, 2), BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE);
    EXPECT_EQ(Requests.back().Get(20, 4), 4u);
    EXPECT_EQ(Requests.back().Get(24, 4), 8u);
    EXPECT_FALSE(PfVfSds[1].valid);

    // A page of the VF's own, released although the PF refuses the range.
    ASSERT_EQ(brakiw_add_sd_table_entry(&VfIw, &own, 0, BRAKIW_SD_TYPE_PAGED, BRAKIW_HMC_DIRECT_BP_SIZE),
              BRAKIW_SUCCESS);
    sds[0].valid = 1;
    ASSERT_EQ(brakiw_add_pd_table_entry(&VfIw, &own, 0, nullptr), BRAKIW_SUCCESS);
    del.start_idx = 0;
    del.count = 512;
    EXPECT_EQ(VfDev.iw_hmc_ops->delete_hmc_object(&VfDev, &del), BRAKIW_ERR_INVALID_OBJ_COUNT);
    EXPECT_FALSE(sds[0].valid);
    EXPECT_EQ(sds[0].pd_page_table.va, nullptr);
    EXPECT_EQ(sds[0].pd_entries.va, nullptr);
    // Other kinds are the PF's alone: its answer is the result.
    del.rsrc_type = 3;
    del.start_idx = 70;
    EXPECT_EQ(VfDev.iw_hmc_ops->delete_hmc_object(&VfDev, &del), BRAKIW_ERR_INVALID_OBJ_INDEX);  // the VF's own check
    del.start_idx = 0;
    del.count = 4;
    EXPECT_EQ(VfDev.iw_hmc_ops->delete_hmc_object(&VfDev, &del), BRAKIW_SUCCESS);
    EXPECT_EQ(Requests.back().Get(16, 4), 3u);

    // Nothing answers: the request's failure is the result.
    RunPfWork = false;
    create.rsrc_type = BRAKIW_HMC_IW_PBLE;
    EXPECT_EQ(VfDev.iw_hmc_ops->create_hmc_object(&VfDev, &create), BRAKIW_ERR_TIMEOUT);
}

// Messages the PF cannot take: nothing is read past their end (exact allocations).
TEST_F(BrakiwVchnlTest, Malformed_RefusedWithoutReadingPast) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    EXPECT_EQ(brakiw_vchnl_recv_pf(&Dev, 1, nullptr, 17), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_vchnl_recv_pf(nullptr, 1, Request(0, 17, 0).data(), 17), BRAKIW_ERR_PARAM);
    EXPECT_EQ(ToPf(1, {}), BRAKIW_ERR_PARAM);
    EXPECT_EQ(ToPf(1, Request(0, 15, 0)), BRAKIW_ERR_PARAM);  // shorter than the header
    EXPECT_TRUE(Answers.empty());

    ASSERT_NO_FATAL_FAILURE(KnownVf(1, 20));
    const struct {
        std::vector<uint8_t> msg;
        int16_t status;
        size_t size;
    } cases[] = {
        {Request(2, 27, 0x10, {3, 0, 4}), BRAKIW_ERR_PARAM, 17},  // the range does not fit
        {Request(3, 16, 0x11), BRAKIW_ERR_PARAM, 17},
        {Request(2, 28, 0x12, {15, 0, 4}), BRAKIW_ERR_PARAM, 17},  // no such kind
        {Request(2, 28, 0x13, {0xFFFF, 0, 4}), BRAKIW_ERR_PARAM, 17},
        {Request(4, 16, 0x14), 0, 264},  // statistics need no payload
        {Request(0, 16, 0x15), 0, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.size());
        Answers.clear();
        ASSERT_EQ(ToPf(1, c.msg), BRAKIW_SUCCESS);
        ASSERT_EQ(Answers.size(), 1u);
        EXPECT_EQ(Answers[0].Status(), c.status);
        EXPECT_EQ(Answers[0].bytes.size(), c.size);
        EXPECT_EQ(Dev.vf_dev[0]->iw_vf_busy, 0);  // the VF can send again
    }

    // No send callback: -48.
    Dev.vchnl_send = nullptr;
    EXPECT_EQ(ToPf(1, Request(0, 17, 0)), BRAKIW_ERR_NOT_READY);
}

// A send failure of an answer is logged and does not change the handler's result.
TEST_F(BrakiwVchnlTest, AnswerSendFailure_Logged) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    PfSendStatus = BRAKIW_ERR_PARAM;
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    EXPECT_EQ(ToPf(1, Request(0, 17, 0)), BRAKIW_SUCCESS);
    EXPECT_EQ(ToPf(1, Request(9, 17, 0)), BRAKIW_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "vchnl_pf_send_get_ver_resp: vchnl_pf_send_get_ver_resp: virt channel send failed 0xfffffffb");
    EXPECT_EQ(lines[1], "brakiw_vchnl_recv_pf: brakiw_vchnl_recv_pf: Invalid OpCode 0x9");
    EXPECT_EQ(lines[2], "vchnl_pf_send_error_resp: virt channel send failed 0xfffffffb");
}

// ---- VF side ----

// VF device init asks the PF for its version and HMC function through the channel.
TEST_F(BrakiwVchnlTest, VfDeviceInit_EndToEnd) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    VfId = 7;
    ASSERT_NO_FATAL_FAILURE(KnownVf(7, 33));
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    EXPECT_EQ(InitVf(), BRAKIW_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(VfDev.vchnl_recv, &brakiw_vchnl_recv_vf);
    EXPECT_EQ(VfDev.hmc_fn_id, 33);
    EXPECT_EQ(VfDev.vchnl_pending, nullptr);
    ASSERT_EQ(Requests.size(), 2u);
    EXPECT_EQ(Requests[0].bytes.size(), 17u);
    EXPECT_EQ(Requests[0].vf_id, 0u);
    EXPECT_EQ(Requests[1].Get(0, 2), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "brakiw_device_init: Get Channel version rc = 0x0, version is 0"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "brakiw_device_init Get HMC function rc = 0x0, hmc fcn is 33"),
              lines.end());

    // Statistics through the channel.
    Model().Poke(0x18600, 12);
    brakiw_dev_hw_stats stats{};
    EXPECT_EQ(brakiw_vchnl_vf_get_pe_stats(&VfDev, &stats), BRAKIW_SUCCESS);
    EXPECT_EQ(Requests.back().bytes.size(), 264u);
    EXPECT_EQ(stats.stat_value_32[0], 12u);

    // A range goes to the PF's hook: in this system nothing answers it.
    EXPECT_EQ(brakiw_vchnl_vf_add_hmc_objs(&VfDev, 1, 0, 16), BRAKIW_ERR_TIMEOUT);
    EXPECT_EQ(Requests.back().bytes.size(), 28u);
    EXPECT_EQ(Requests.back().Get(16, 4), 1u);
    EXPECT_EQ(Requests.back().Get(24, 4), 16u);
    EXPECT_NE(brakiw_vchnl_pf_pending_work(&Dev, 7), nullptr);
}

// A new VF's HMC function is never answered here (the PF's hooks do nothing): init fails with a
// timeout rather than taking function 0.
TEST_F(BrakiwVchnlTest, VfDeviceInit_UnansweredHmcFunction) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    EXPECT_EQ(InitVf(), BRAKIW_ERR_TIMEOUT);
    EXPECT_EQ(VfDev.hmc_fn_id, 99);  // the init information's, not an id nobody sent
    EXPECT_EQ(Requests.size(), 2u);
    EXPECT_EQ(Records(), 1u);
}

// The VF handler takes only the answer to its pending request, and its payload only at the
// expected length.
TEST_F(BrakiwVchnlTest, VfResponses_OnlyThePendingOneAtItsLength) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_EQ(InitVf(), BRAKIW_ERR_TIMEOUT);  // no VF record answered; the device is set up
    static const struct Case {
        const char* name;
        int ctx_shift;  // 0: the request's own context
        uint16_t len;
        int16_t status;
        int32_t result;
        uint32_t version;
    } cases[] = {
        {"right", 0, 20, 0, BRAKIW_SUCCESS, 0x5A5A},
        {"other context", 8, 20, 0, BRAKIW_ERR_TIMEOUT, 0},
        {"short", 0, 18, 0, BRAKIW_ERR_INVALID_SIZE, 0},
        {"long", 0, 24, 0, BRAKIW_ERR_INVALID_SIZE, 0},
        {"header only", 0, 16, 0, BRAKIW_ERR_INVALID_SIZE, 0},
        {"error status", 0, 17, -9, BRAKIW_ERR_NO_MEMORY, 0},
        {"too short to read", 0, 15, 0, BRAKIW_ERR_TIMEOUT, 0},
    };
    static const Case* now = nullptr;
    Responder = [](const Sent& request) {
        std::vector<uint8_t> msg(now->len, 0);
        const uint64_t ctx = request.Get(8, 8) + now->ctx_shift;  // a request's context
        for (size_t i = 0; i < msg.size() && i < 8; ++i) msg[i] = static_cast<uint8_t>(ctx >> (8 * i));
        if (msg.size() >= 12) {
            msg[8] = static_cast<uint8_t>(now->len);
            msg[10] = static_cast<uint8_t>(now->status);
            msg[11] = static_cast<uint8_t>(static_cast<uint16_t>(now->status) >> 8);
        }
        if (msg.size() >= 20) msg[16] = msg[17] = 0x5A;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[msg.size()]);
        std::memcpy(exact.get(), msg.data(), msg.size());
        brakiw_vchnl_recv_vf(&Current->VfDev, 0, exact.get(), now->len);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = &c;
        uint32_t version = 0;
        EXPECT_EQ(brakiw_vchnl_vf_get_ver(&VfDev, &version), c.result);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(VfDev.vchnl_pending, nullptr);
    }

    // An answer arriving when nothing waits is dropped.
    std::vector<uint8_t> late = Request(0, 20, 0);
    EXPECT_EQ(brakiw_vchnl_recv_vf(&VfDev, 0, late.data(), 20), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_vchnl_recv_vf(&VfDev, 0, nullptr, 20), BRAKIW_SUCCESS);
}

// A request the callback cannot send: its status comes back, with the two log lines.
TEST_F(BrakiwVchnlTest, VfSendFailure) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    ASSERT_EQ(InitVf(), BRAKIW_ERR_TIMEOUT);
    VfSendStatus = BRAKIW_ERR_PARAM;
    const struct {
        int32_t (*call)(brakiw_sc_dev*);
        const char* step;
        const char* name;
    } cases[] = {
        {[](brakiw_sc_dev* d) { return brakiw_vchnl_vf_get_ver(d, nullptr); }, "vchnl_vf_send_get_ver_req",
         "brakiw_vchnl_vf_get_ver"},
        {[](brakiw_sc_dev* d) { return brakiw_vchnl_vf_get_hmc_fcn(d, nullptr); }, "vchnl_vf_send_get_hmc_fcn_req",
         "brakiw_vchnl_vf_get_hmc_fcn"},
        {[](brakiw_sc_dev* d) { return brakiw_vchnl_vf_add_hmc_objs(d, 0, 0, 1); }, "vchnl_vf_send_add_hmc_objs_req",
         "brakiw_vchnl_vf_add_hmc_objs"},
        {[](brakiw_sc_dev* d) { return brakiw_vchnl_vf_del_hmc_obj(d, 0, 0, 1); }, "vchnl_vf_send_del_hmc_objs_req",
         "brakiw_vchnl_vf_del_hmc_obj"},
        {[](brakiw_sc_dev* d) { return brakiw_vchnl_vf_get_pe_stats(d, nullptr); }, "vchnl_vf_send_get_pe_stats_req",
         "brakiw_vchnl_vf_get_pe_stats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogCapture log;
        log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
        EXPECT_EQ(c.call(&VfDev), BRAKIW_ERR_PARAM);
        const std::vector<std::string> lines = log.Lines(Host->host());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string(c.step) + ": virt channel send failed 0xfffffffb");
        EXPECT_EQ(lines[1], std::string(c.name) + " Send message failed 0xfffffffb");
    }
}

}  // namespace

}  // namespace brakiw_vchnl_test
