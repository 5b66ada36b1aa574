// 100G shared code: the transmit scheduler topology change. The firmware runs the default 9-layer
// tree or the 5-layer tree a package carries in its run-time configuration segment; switching asks
// the firmware which one is loaded, sends the new one under the global configuration lock and then
// resets the core so that the firmware builds the new tree.
#include "halv_flexpak.h"

#include "halv_controlq.h"
#include "halv_osdep.h"

namespace {

constexpr uint32_t kTopoRegResetStatus = 0x000B8188;  // bits 1-0: a reset is running
constexpr uint8_t kTopoGetInUse = 2;                  // byte 17 of the get command
constexpr uint32_t kTopoSectionType = 0x10;           // the topology section of the run-time segment
constexpr uint32_t kTopoAnotherPfWaits = 20;          // 100 ms steps after another PF's change
constexpr uint32_t kTopoResetDelaySteps = 10;         // 100 ms steps before the core reset

uint32_t TopoLoad32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The 5-layer topology of the image's run-time configuration segment: its data and size inside
// buffer 0, or -12 with the reason logged.
int32_t TopoFromImage(halv_hw* hw, uint8_t* image, uint32_t len, uint8_t** topo, uint16_t* size) {
    auto* pkg_hdr = reinterpret_cast<halv_pkg_hdr*>(image);
    const int32_t verified = halv_verify_pkg(pkg_hdr, len);
    if (verified != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "failed to verify pkg (err: %d)\n", verified);
        return HALV_ERR_CFG;
    }
    halv_generic_seg_hdr* seg = halv_find_seg_in_pkg(hw, HALV_SEG_TYPE_RUN_TIME, pkg_hdr);
    if (seg == nullptr) {
        halv_debug(hw, 0x2, "5 layer topology segment is missing\n");
        return HALV_ERR_CFG;
    }
    // The buffer count and buffer 0 are read only where the segment holds them (verification has
    // put the whole segment inside the image).
    uint8_t* seg_bytes = reinterpret_cast<uint8_t*>(seg);
    const uint64_t seg_size = seg->seg_size;
    constexpr uint64_t kTable = sizeof(halv_run_time_cfg_seg);
    const uint32_t count = seg_size >= kTable + sizeof(halv_buf_table) ? TopoLoad32(seg_bytes + kTable) : 0;
    if (count == 0) {
        halv_debug(hw, 0x2, "5 layer topology segment count(%d) is wrong\n", count);
        return HALV_ERR_CFG;
    }
    halv_buf_hdr* buf = nullptr;
    if (seg_size >= kTable + sizeof(halv_buf_table) + HALV_PKG_BUF_SIZE)
        buf = halv_pkg_val_buf(reinterpret_cast<halv_buf*>(seg_bytes + kTable + sizeof(halv_buf_table)));
    const halv_section_entry* section = buf != nullptr ? halv_buf_section_entry(buf, 0) : nullptr;
    if (section == nullptr || section->type != kTopoSectionType) {
        halv_debug(hw, 0x2, "5 layer topology section type is wrong\n");
        return HALV_ERR_CFG;
    }
    if (section->size < 1 || section->size > HALV_PKG_MAX_SECTION_SIZE) {
        halv_debug(hw, 0x2, "5 layer topology section size is wrong\n");
        return HALV_ERR_CFG;
    }
    if (uint32_t{section->offset} + section->size > HALV_PKG_BUF_SIZE) {
        halv_debug(hw, 0x2, "5 layer topology buffer > 4K\n");
        return HALV_ERR_CFG;
    }
    *topo = reinterpret_cast<uint8_t*>(buf) + section->offset;
    *size = section->size;
    return HALV_SUCCESS;
}

}  // namespace

int32_t halv_get_set_tx_topo(halv_hw* hw, uint8_t* buf, uint16_t buf_size, halv_send_details* cd, uint8_t* flags,
                             bool set) {
    halv_aq_desc desc;
    if (set) {
        halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_set_tx_topo);
        desc.params[0] = buf != nullptr ? HALV_TX_TOPO_SET_FROM_BUF : HALV_TX_TOPO_ISSUED;
    } else {
        halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_tx_topo);
        desc.params[1] = kTopoGetInUse;
    }
    desc.flags |= HALV_AQ_FLAG_RD;
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status != HALV_SUCCESS) return status;
    if (!set && flags != nullptr) *flags = desc.params[0];
    return HALV_SUCCESS;
}

int32_t halv_cfg_tx_topo(halv_hw* hw, uint8_t* buf, uint32_t len) {
    if (buf == nullptr || len == 0) return HALV_ERR_PARAM;
    if (hw->func_caps.common_cap.cap85_ena == 0) {
        halv_debug(hw, 0x2, "FW doesn't support compatibility mode\n");
        return HALV_ERR_NOT_SUPPORTED;
    }
    auto* current = static_cast<uint8_t*>(halv_malloc(hw, HALV_PKG_BUF_SIZE));
    if (current == nullptr) return HALV_ERR_NO_MEMORY;
    uint8_t flags = 0;
    int32_t status = halv_get_set_tx_topo(hw, current, HALV_PKG_BUF_SIZE, nullptr, &flags, false);
    halv_free(hw, current);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Get current topology is failed\n");
        return status;
    }
    const bool new_loaded = (flags & HALV_TX_TOPO_NEW) != 0;
    if (new_loaded && hw->sched_layers == HALV_TX_TOPO_5_LAYERS) {
        halv_debug(hw, 0x2, "Loaded new topology\n");
        return HALV_ERR_ALREADY_EXISTS;
    }
    if (!new_loaded && hw->sched_layers == HALV_TX_TOPO_9_LAYERS) {
        halv_debug(hw, 0x2, "Loaded default topology\n");
        return HALV_ERR_ALREADY_EXISTS;
    }
    if ((flags & HALV_TX_TOPO_ISSUED) != 0) {
        halv_debug(hw, 0x2, "Update tx topology was done by another PF\n");
        for (uint32_t step = 0; step < kTopoAnotherPfWaits; ++step) halv_msec_delay(100);
        return HALV_ERR_ALREADY_EXISTS;
    }
    uint8_t* topo = nullptr;
    uint16_t size = 0;
    if (!new_loaded && hw->sched_layers == HALV_TX_TOPO_5_LAYERS) {
        // Back to the default tree: the set command carries no topology.
        halv_debug(hw, 0x2, "Change topology from 5 to 9 layers\n");
    } else {
        status = TopoFromImage(hw, buf, len, &topo, &size);
        if (status != HALV_SUCCESS) return status;
    }
    // Once the set command is taken the lock stays held: the core reset frees it in the firmware
    // (as does a reset already running). A refused set gives it back, so that the other functions
    // need not wait for the firmware to time it out.
    status = halv_acquire_global_cfg_lock(hw, HALV_RES_WRITE);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to acquire global lock\n");
        return status;
    }
    if ((halv_rd32(hw, kTopoRegResetStatus) & 0x3) != 0) {
        halv_debug(hw, 0x2, "Reset is in progress. layer topology might be applied already\n");
        halv_check_reset(hw);
        return HALV_SUCCESS;
    }
    status = halv_get_set_tx_topo(hw, topo, size, nullptr, nullptr, true);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Set tx topology is failed\n");
        halv_release_global_cfg_lock(hw);
        return status;
    }
    for (uint32_t step = 0; step < kTopoResetDelaySteps; ++step) halv_msec_delay(100);
    halv_reset(hw, HALV_RESET_CORER);
    return HALV_SUCCESS;
}
