// A fixture for the 40G RDMA engine's control path: the emulated 40G function at 0:3:0.0 in
// kernel-support-driver mode, an RDMA device record on it and, on request, the control QP and the
// CCQ in device-visible memory from the emulated kernel support driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../adapters/module5/brakiw_type.h"
#include "emukopdriver.h"
#include "support/brakadapter.h"

class BrakiwDeviceTest : public BrakAdapterTest {
protected:
    // Opens the function with `keys` on its line and runs device init as a PF.
    void OpenDevice(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys}));
        Iw.back = Handle;
        Iw.hw_addr = Handle->RegisterWindow;
        Init.hw = &Iw;
        Init.bar0 = Handle->RegisterWindow;
        Init.is_pf = 1;
        InitStatus = brakiw_device_init(&Dev, &Init);
    }

    // Device-visible memory, freed at the end of the test.
    brakiw_dma_mem Dma(uint32_t size) {
        brakiw_dma_mem mem{};
        EXPECT_EQ(brakiw_allocate_dma_mem(&Iw, &mem, size, 256), BRAKIW_SUCCESS);
        Blocks.push_back(mem);
        return mem;
    }

    // Initialises the control QP with a ring of `size` WQEs; answers init's status.
    int32_t InitCqp(uint32_t size) {
        // A ring of a size init refuses is never touched: a small one stands for it.
        const uint32_t slots = size <= BRAKIW_CQP_MAX_SIZE ? size : BRAKIW_CQP_MIN_SIZE;
        const brakiw_dma_mem ring = Dma(slots * BRAKIW_CQP_WQE_SIZE);
        const brakiw_dma_mem ctx = Dma(BRAKIW_CQP_CTX_SIZE);
        Scratch.assign(slots, 0);
        brakiw_cqp_init_info info{};
        info.dev = &Dev;
        info.sq = ring.va;
        info.sq_pa = ring.pa;
        info.host_ctx = ctx.va;
        info.host_ctx_pa = ctx.pa;
        info.scratch_array = Scratch.data();
        info.sq_size = size;
        info.struct_ver = 1;
        info.hmc_profile = 5;
        info.enabled_vf_count = 33;
        return Dev.iw_cqp_ops->cqp_init(&Cqp, &info);
    }

    // Device, control QP (created) and, with `ccq_entries`, the CCQ (created and waited for).
    void BringUp(const std::string& keys = "", uint32_t cqp_size = 8, uint32_t ccq_entries = 16) {
        ASSERT_NO_FATAL_FAILURE(OpenDevice(keys));
        ASSERT_EQ(InitStatus, BRAKIW_SUCCESS);
        ASSERT_EQ(InitCqp(cqp_size), BRAKIW_SUCCESS);
        uint16_t major = 0, minor = 0;
        ASSERT_EQ(Dev.iw_cqp_ops->cqp_create(&Cqp, false, &major, &minor), BRAKIW_SUCCESS);
        CqpCreated = true;
        if (ccq_entries == 0) return;
        ASSERT_EQ(InitCcq(ccq_entries), BRAKIW_SUCCESS);
        ASSERT_EQ(Dev.iw_ccq_ops->ccq_create(&Ccq, 0, false, true), BRAKIW_SUCCESS);
    }

    int32_t InitCcq(uint32_t entries, uint32_t ceq_id = 0, bool ceq_valid = false) {
        const brakiw_dma_mem ring = Dma(entries * 32);
        Shadow = Dma(64);
        brakiw_ccq_init_info info{};
        info.dev = &Dev;
        info.cq_base = ring.va;
        info.cq_pa = ring.pa;
        info.shadow_area = Shadow.va;
        info.shadow_area_pa = Shadow.pa;
        info.num_elem = entries;
        info.ceq_id = ceq_id;
        info.ceq_id_valid = ceq_valid ? 1 : 0;
        return Dev.iw_ccq_ops->ccq_init(&Ccq, &info);
    }

    // Builds a WQE of `opcode` with nothing but its header and posts it (or not).
    uint64_t* Command(uint8_t opcode, uint64_t scratch, bool post = true) {
        uint64_t* wqe = Dev.iw_cqp_ops->cqp_get_next_send_wqe(&Cqp, scratch);
        if (wqe != nullptr) brakiw_cqp_finish_wqe(&Cqp, wqe, brakiw_cqp_header(&Cqp, opcode), "TEST WQE", post);
        return wqe;
    }

    void TearDown() override {
        if (Handle != nullptr) {
            if (CqpCreated) Dev.iw_cqp_ops->cqp_destroy(&Cqp);
            for (brakiw_dma_mem& mem : Blocks) brakiw_free_dma_mem(&Iw, &mem);
        }
        Blocks.clear();
        CqpCreated = false;
        CloseBrak();
    }

    emu::EmuBrakPeState& Pe() { return Model().Pe; }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }

    brakiw_hw Iw{};
    brakiw_device_init_info Init{};
    brakiw_sc_dev Dev{};
    int32_t InitStatus = 1;
    brakiw_sc_cqp Cqp{};
    bool CqpCreated = false;
    brakiw_sc_cq Ccq{};
    brakiw_dma_mem Shadow{};
    std::vector<uint64_t> Scratch;
    std::vector<brakiw_dma_mem> Blocks;
};
