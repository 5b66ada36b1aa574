// A fixture for the 40G RDMA engine's HMC backing pages and PBLE pool: the device and its control
// QP (and, on request, the CCQ) on the emulated 40G function, the own function's FPM configured
// for a QP count, and a tear-down that gives back whatever SD and PD pages a test left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../adapters/module5/brakiw_hmc.h"
#include "devices/brak/brakhmc.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"

class BrakiwHmcDeviceTest : public BrakiwDeviceTest {
protected:
    // Device, control QP (and a CCQ of `ccq_entries`), FPM buffers and the own HMC info configured
    // for `qps` QPs.
    void HmcUp(const std::string& keys = "", uint32_t qps = 128, uint32_t ccq_entries = 0) {
        ASSERT_NO_FATAL_FAILURE(BringUp(keys, 16, ccq_entries));
        const brakiw_dma_mem query = Dma(BRAKIW_FPM_BUF_SIZE), commit = Dma(BRAKIW_FPM_BUF_SIZE);
        Dev.fpm_query_buf = query.va;
        Dev.fpm_query_buf_pa = query.pa;
        Dev.fpm_commit_buf = commit.va;
        Dev.fpm_commit_buf_pa = commit.pa;
        Info.hmc_obj = Obj;
        Dev.hmc_info = &Info;
        ASSERT_EQ(brakiw_config_fpm_values(&Dev, qps), BRAKIW_SUCCESS);
    }

    brakiw_hmc_sd_entry& Sd(uint32_t index) { return Info.sd_table.sd_entry[index]; }
    brakiw_hmc_pd_entry* Pds(uint32_t sd) { return static_cast<brakiw_hmc_pd_entry*>(Sd(sd).pd_entries.va); }

    // Page-table entry `pd` (mod 512) of paged SD `sd`, as the hardware reads it.
    uint64_t PageTableEntry(uint32_t sd, uint32_t pd) {
        uint8_t raw[8] = {};
        EXPECT_TRUE(Host->host().PhysRead(Sd(sd).pd_page_table.pa + 8 * (pd % BRAKIW_HMC_PD_PER_SD), raw, 8));
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | raw[i];
        return value;
    }

    const emu::EmuBrakSegment* Segment(uint32_t index) {
        auto it = Model().Hmc.Segments.find(index);
        return it == Model().Hmc.Segments.end() ? nullptr : &it->second;
    }

    int32_t Create(uint32_t kind, uint32_t start, uint32_t count, uint32_t type = BRAKIW_SD_TYPE_PAGED) {
        brakiw_hmc_create_obj_info info{};
        info.hmc_info = &Info;
        info.rsrc_type = kind;
        info.start_idx = start;
        info.count = count;
        info.entry_type = type;
        info.is_pf = 1;
        const int32_t status = Dev.iw_hmc_ops->create_hmc_object(&Dev, &info);
        Listed = info.add_sd_cnt;
        return status;
    }

    int32_t Delete(uint32_t kind, uint32_t start, uint32_t count) {
        brakiw_hmc_del_obj_info info{};
        info.hmc_info = &Info;
        info.rsrc_type = kind;
        info.start_idx = start;
        info.count = count;
        info.is_pf = 1;
        const int32_t status = Dev.iw_hmc_ops->delete_hmc_object(&Dev, &info);
        Listed = info.del_sd_cnt;
        return status;
    }

    void TearDown() override {
        if (Handle != nullptr && Info.sd_table.sd_entry != nullptr) {
            for (uint32_t j = 0; j < Info.sd_table.sd_cnt; ++j) {
                brakiw_hmc_sd_entry& sd = Sd(j);
                if (brakiw_hmc_pd_entry* pds = Pds(j); pds != nullptr) {
                    for (uint32_t k = 0; k < BRAKIW_HMC_PD_PER_SD; ++k)
                        if (pds[k].valid && !pds[k].rsrc_pg) brakiw_free_dma_mem(&Iw, &pds[k].page);
                    brakiw_free_virt_mem(&Iw, &sd.pd_entries);
                }
                if (sd.pd_page_table.va != nullptr) brakiw_free_dma_mem(&Iw, &sd.pd_page_table);
                if (sd.bp_page.va != nullptr) brakiw_free_dma_mem(&Iw, &sd.bp_page);
            }
        }
        if (Handle != nullptr && Info.sd_table.sd_entry_mem.va != nullptr)
            brakiw_free_virt_mem(&Iw, &Info.sd_table.sd_entry_mem);
        Info = {};
        BrakiwDeviceTest::TearDown();
    }

    brakiw_hmc_obj_info Obj[BRAKIW_HMC_IW_MAX] = {};
    brakiw_hmc_info Info{};
    uint32_t Listed = 0;
};
