// 100G shared code: the hardware record's bring-up and tear-down.
#include "halv_common.h"

#include <cstring>

#include "halv_common_internal.h"
#include "halv_controlq.h"
#include "halv_flexpak.h"
#include "halv_fwlog.h"
#include "halv_nvm.h"
#include "halv_switch.h"
#include "kopdeviceids.h"

// ---- hardware record and bring-up ----

namespace {

constexpr uint32_t kRegPfNumber = 0x0009E880;
constexpr uint32_t kRegPlatform = 0x0009DDC4;
constexpr uint32_t kRegGranularity = 0x000B820C;
constexpr uint32_t kGranularityBits = 0xC0000000;
constexpr uint16_t kNoVsi = 255;
// The port record every bring-up adds to ena_lports, beside the firmware's logical ports.
constexpr uint32_t kExtraPortBit = 1u << 20;
constexpr uint16_t kMacReadBuffer = 16;
constexpr uint16_t kMacReadBufferMultiPort = 176;
constexpr uint16_t kMaxFrameSize = 9728;
constexpr uint32_t kPsmClock446 = 446428571;
constexpr uint32_t kPsmClock367 = 367647059;
// These follow the link_speed encoding of kSpeedBits in halv_common_phy.cpp, where 0x0400 covers
// the 100G types and 0x0200 the 50G ones.
constexpr uint16_t kInternalSpeed446 = 0x400;
constexpr uint16_t kInternalSpeed367 = 0x200;
constexpr uint8_t kLinkUpBit = 0x01;
// The default device's own ID takes its MAC address from the PF number rather than the firmware.
constexpr uint16_t kFixedMacDeviceId = 0x1008;
constexpr uint8_t kFixedMacPrefix[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};

constexpr uint16_t kOpcClearPxe = 0x0110;
constexpr uint16_t kOpc02A4 = 0x02A4;

constexpr auto kHalvIdentityRows = KopDeviceIdsOfModule<7>();

const KOP_DEVICE_ID_ROW* IdentityRow(uint16_t device_id) {
    for (const KOP_DEVICE_ID_ROW& row : kHalvIdentityRows) {
        if (row.VendorId == KOP_MAKER_VENDOR_ID && row.DeviceId == device_id) return &row;
    }
    return nullptr;
}

// The first part that differs decides, from major down to patch, and equality passes. Firmware
// 1.6.9 against 1.7.1 stops at the minor number, where 6 > 7 is false, and the patch is not looked
// at; 2.0.0 passes on its major alone.
bool ApiAtLeast(const halv_hw* hw, uint8_t major, uint8_t minor, uint8_t patch) {
    if (hw->api_maj_ver != major) return hw->api_maj_ver > major;
    if (hw->api_min_ver != minor) return hw->api_min_ver > minor;
    return hw->api_patch >= patch;
}

// The bound is tested first, so the shift is not reached with an index of HALV_MAX_PORTS or more.
// The shift binds tighter than the mask: with ena_lports 0x10000F, index 20 leaves 1 and is in
// use, while index 4 leaves 0x10000, whose low bit is clear.
bool PortInUse(const halv_hw* hw, uint32_t index) {
    return index < HALV_MAX_PORTS && (hw->ena_lports >> index & 1) != 0;
}

void SetFixedMac(halv_port_info* port, uint8_t last) {
    std::memcpy(port->lan_addr, kFixedMacPrefix, sizeof(kFixedMacPrefix));
    port->lan_addr[5] = last;
    std::memcpy(port->perm_addr, port->lan_addr, sizeof(port->perm_addr));
}

void FreePortRecords(halv_hw* hw) {
    halv_free(hw, hw->port_info);
    hw->port_info = nullptr;
}

// The port records, one or 21 on a multi-port function.
int32_t AllocatePortRecords(halv_hw* hw) {
    // Only a multi-port function takes its port counts from the capabilities, so halv_get_caps
    // must have run first; a count of zero there ends bring-up as a configuration error.
    if (hw->is_multi_port != 0) {
        hw->num_lports = hw->dev_caps.num_lports;
        hw->ena_lports = hw->dev_caps.ena_lports;
        hw->lport_groups = hw->dev_caps.lport_groups;
        if (hw->num_lports == 0) {
            halv_debug(hw, 0x2, "did not get number of ports from firmware\n");
            return HALV_ERR_CFG;
        }
    }
    // The extra port is counted here and marked in ena_lports on the next line. With 4 firmware
    // ports and a mask of 0xF, num_ports becomes 5 and the mask 0x10000F.
    hw->num_ports = static_cast<uint8_t>(hw->num_lports + 1);
    hw->ena_lports |= kExtraPortBit;
    // The array is indexed by port number and not packed, so a multi-port function needs every
    // slot even when few ports are in use; the extra port takes the last one, index 20.
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    hw->port_info = static_cast<halv_port_info*>(halv_calloc(hw, records, sizeof(halv_port_info)));
    if (hw->port_info == nullptr) return HALV_ERR_NO_MEMORY;
    if (hw->is_multi_port == 0) {
        hw->port_info[0].hw = hw;
        return HALV_SUCCESS;
    }
    // Slots of ports not in use keep a null hw, so code that walks the array has to test PortInUse
    // before it follows that pointer.
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (PortInUse(hw, i)) hw->port_info[i].hw = hw;
    }
    return HALV_SUCCESS;
}

// The media-mode capabilities (failures only logged) and the link information of a port that is
// not internal; the link failure ends bring-up.
int32_t QueryPortLink(halv_hw* hw, halv_port_info* port, uint32_t index) {
    auto* caps = static_cast<uint8_t*>(halv_malloc(hw, HALV_PHY_CAPS_SIZE));
    if (caps == nullptr) return HALV_ERR_NO_MEMORY;
    const int32_t caps_status = halv_aq_get_phy_caps(port, false, HALV_REPORT_TOPO_CAP_MEDIA, caps, nullptr);
    // The buffer can go at once, because on success halv_aq_get_phy_caps has already stored the
    // PHY type masks and the module type in the port.
    halv_free(hw, caps);
    if (caps_status != HALV_SUCCESS) {
        if (hw->is_multi_port != 0) {
            halv_warn(hw, "Get PHY capabilities failed for port %d status = %d, continuing anyway\n",
                      static_cast<int>(index), caps_status);
        } else {
            halv_warn(hw, "Get PHY capabilities failed status = %d, continuing anyway\n", caps_status);
        }
    }
    // ena_lse follows tools_q_in_csr, so a bring-up over the control queues passes false here,
    // whereas halv_update_link_info passes true.
    return halv_aq_get_link_info(port, hw->tools_q_in_csr != 0, nullptr, nullptr);
}

// Speed of an internal port, from the scheduler's clock.
void SetInternalPortLink(halv_hw* hw, halv_port_info* port) {
    // The link is marked up before the clock is checked, so an unsupported clock leaves link_speed
    // unchanged. psm_clk_freq must be known by now; a full bring-up reads it just before
    // SetUpPorts.
    port->link_info.link_info |= kLinkUpBit;
    if (hw->psm_clk_freq == kPsmClock446) {
        port->link_info.link_speed = kInternalSpeed446;
    } else if (hw->psm_clk_freq == kPsmClock367) {
        port->link_info.link_speed = kInternalSpeed367;
    } else {
        halv_debug(hw, 0x2, "Internal port speed not supported\n");
        halv_debug(hw, 0x2, "Internal port setup failed\n");
    }
}

}  // namespace

// Only a foreign vendor ID is refused. A device ID without a row still succeeds, with mac_type 0
// and every flag cleared, so bring-up treats it as a single-port, non-default device. The flags
// set here choose the reset type, the record counts and the source of the MAC address further on
// in halv_init_hw.
int32_t halv_set_mac_type(halv_hw* hw) {
    halv_debug(hw, 0x1, "%s\n", "halv_set_mac_type");
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return HALV_ERR_DEVICE_NOT_SUPPORTED;
    const KOP_DEVICE_ID_ROW* row = IdentityRow(hw->device_id);
    const uint8_t flags = row != nullptr ? row->HalvFlags : 0;
    hw->mac_type = row != nullptr ? row->HalvMacType : 0;
    hw->is_multi_port = (flags & KOP_HALV_ID_MULTI_PORT) != 0 ? 1 : 0;
    hw->per_port_switch = (flags & KOP_HALV_ID_PER_PORT_SWITCH) != 0 ? 1 : 0;
    hw->is_default_device = (flags & KOP_HALV_ID_DEFAULT_DEVICE) != 0 ? 1 : 0;
    hw->mac_type3_flag = hw->mac_type == 3 ? 1 : 0;
    halv_debug(hw, 0x2, "mac_type: %d\n", hw->mac_type);
    return HALV_SUCCESS;
}

bool halv_is_mac_type2(const halv_hw* hw) { return hw->mac_type == 2; }

// The same check guards halv_aq_get_phy_caps, which refuses HALV_REPORT_DFLT_CFG when it is false,
// so callers can ask here before requesting that report.
bool halv_fw_supports_report_dflt_cfg(const halv_hw* hw) { return halv_api_above_1_7_2(hw); }

bool halv_fw_api_min_above_3(const halv_hw* hw) { return hw->api_maj_ver != 0 && hw->api_min_ver > 3; }

bool halv_fw_supports_link_override(const halv_hw* hw) { return ApiAtLeast(hw, 1, 5, 2); }

bool halv_is_api_1_7_1_type_2_4(const halv_hw* hw) {
    return (hw->mac_type == 2 || hw->mac_type == 4) && ApiAtLeast(hw, 1, 7, 1);
}

bool halv_fw_ver_above_1_7_0_4(const halv_hw* hw) {
    const uint8_t have[4] = {hw->fw_branch, hw->fw_maj_ver, hw->fw_min_ver, hw->fw_patch};
    const uint8_t bound[4] = {1, 7, 0, 4};
    for (uint32_t i = 0; i < 4; ++i) {
        if (have[i] != bound[i]) return have[i] > bound[i];
    }
    return false;
}

// Devices without a sideband queue use the admin queue's send lock. halv_sbq_unlock repeats the
// same choice, so the answer of halv_has_sideband_queue must not change while the lock is held, or
// a different lock would be released.
void halv_sbq_lock(halv_hw* hw) {
    halv_acquire_lock(&hw->cq[halv_has_sideband_queue(hw) ? HALV_CQ_SB : HALV_CQ_ADMIN].send_lock);
}

void halv_sbq_unlock(halv_hw* hw) {
    halv_release_lock(&hw->cq[halv_has_sideband_queue(hw) ? HALV_CQ_SB : HALV_CQ_ADMIN].send_lock);
}

// Does nothing while the admin send ring is disabled, and drops the status of the command, so
// callers cannot tell whether it took effect.
void halv_clear_pxe_mode(halv_hw* hw) {
    if (!halv_send_ring_enabled(hw, &hw->cq[HALV_CQ_ADMIN])) return;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcClearPxe);
    desc.params[0] = 2;
    halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_send_02a4(halv_hw* hw) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpc02A4);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

void halv_set_sw_cfg_flag(halv_hw* hw) { hw->sw_cfg_flag = 1; }

uint8_t halv_get_platform_type(halv_hw* hw) {
    const uint8_t code = static_cast<uint8_t>(halv_rd32(hw, kRegPlatform));
    const char* name = "n/a";
    switch (code) {
        case 0:
            name = "undefined";
            break;
        case 1:
            name = "silicon";
            break;
        case 2:
            name = "simulation";
            break;
        case 3:
            name = "fpga";
            break;
        case 4:
            name = "emulation";
            break;
        case 5:
            name = "simulation with firmware";
            break;
        case 6:
            name = "emulation with firmware";
            break;
        default:
            break;
    }
    halv_info(hw, "Recognized platform type: %s\n", name);
    return code;
}

void halv_default_device_setup(halv_hw* hw) {
    if (hw->is_default_device != 0 && hw->full_init != 0) {
        halv_wr32(hw, 0x000994E0, 0x101);
        halv_wr32(hw, 0x000994E4, 0x101);
    }
    if (hw->full_init != 0) {
        // The register address depends on the MAC type, but the edit is the same: bits 7 to 13 are
        // replaced by 0x3F and the rest kept. Reading 0xFFFFFFFF, for instance, writes back
        // 0xFFFFDFFF, with only bit 13 cleared.
        const uint32_t reg = hw->mac_type == 3 ? 0x000FCCBC : 0x000FC0B8;
        halv_wr32(hw, reg, (halv_rd32(hw, reg) & ~(0x7Fu << 7)) | 0x3Fu << 7);
        halv_wr32(hw, 0x002D2D68, 0x10200400);
        halv_wr32(hw, 0x002D2DA8, 8);
    }
    if (hw->tools_mode == 0 && hw->is_multi_port != 0) {
        halv_wr32(hw, 0x002300F8, 0x80000001);
        halv_wr32(hw, 0x002300FC, 0x80000002);
    }
}

namespace {

// Steps back from the embedded link to the start of its block: a link at 0x1010 with offset 0x10
// gives an entry at 0x1000. The offset must be that of the link member in T, otherwise halv_free
// would get a pointer that was not allocated.
template <typename T>
T* ListEntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// Unlinks and frees every entry of a list whose entries are blocks of type T linked at offset;
// free_parts frees what an entry owns. A head never set up (zeroed) counts as empty.
template <typename T>
void FreeListEntries(halv_hw* hw, halv_list_entry* head, size_t offset, void (*free_parts)(halv_hw*, T*) = nullptr) {
    if (head->next == nullptr) return;
    while (!halv_list_empty(head)) {
        halv_list_entry* link = head->next;
        // Unlinking comes before the free because the link lives inside the block; it also moves
        // head->next on, which is what ends the loop.
        halv_list_del(link);
        T* entry = ListEntryOf<T>(link, offset);
        if (free_parts != nullptr) free_parts(hw, entry);
        halv_free(hw, entry);
    }
}

// An advanced rule owns a separate lookup array, which has to be released while the entry that
// points to it still exists.
void FreeAdvancedRuleParts(halv_hw* hw, halv_adv_fltr_mgmt_list_entry* entry) {
    halv_free(hw, entry->lkups);
    entry->lkups = nullptr;
}

// Empties one switch record: its VSI-list map, then per recipe its group list, lock, rules and root
// buffer, then the stored replay rules; the recipe array is freed.
void EmptySwitchRecord(halv_hw* hw, halv_switch_info* sw) {
    FreeListEntries<halv_vsi_list_map_info>(hw, &sw->vsi_list_map_head, offsetof(halv_vsi_list_map_info, list_entry));
    if (sw->recp_list == nullptr) return;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &sw->recp_list[i];
        recp->root_rid = static_cast<uint8_t>(i);
        FreeListEntries<halv_recipe_group>(hw, &recp->rg_list, offsetof(halv_recipe_group, l_entry));
        halv_destroy_lock(&recp->filt_rule_lock);
        // adv_rule picks the entry type. The two types may keep their link at different offsets,
        // and only the advanced one has its lookups freed, so walking a list as the wrong type
        // could free a wrong address or leak the lookups.
        if (recp->adv_rule != 0) {
            FreeListEntries<halv_adv_fltr_mgmt_list_entry>(hw, &recp->filt_rules,
                                                           offsetof(halv_adv_fltr_mgmt_list_entry, list_entry),
                                                           FreeAdvancedRuleParts);
        } else {
            FreeListEntries<halv_fltr_mgmt_list_entry>(hw, &recp->filt_rules,
                                                       offsetof(halv_fltr_mgmt_list_entry, list_entry));
        }
        halv_free(hw, recp->root_buf);
        recp->root_buf = nullptr;
    }
    halv_rm_sw_replay_rule_info(sw);
    halv_free(hw, sw->recp_list);
    sw->recp_list = nullptr;
}

// The switch records, 21 with per-port switches (one per possible port) or one, each in use with
// an empty VSI-list map and its recipes. A failure frees them all.
int32_t CreateSwitchRecords(halv_hw* hw) {
    const bool per_port = hw->per_port_switch != 0;
    const uint32_t records = per_port ? HALV_MAX_PORTS : 1;
    hw->switch_info = static_cast<halv_switch_info*>(halv_calloc(hw, records, sizeof(halv_switch_info)));
    if (hw->switch_info == nullptr) return HALV_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < records; ++i) {
        // Skipped records stay zeroed, which halv_cleanup_fltr_mgmt_struct takes as empty.
        if (per_port && !PortInUse(hw, i)) continue;
        halv_switch_info* sw = &hw->switch_info[i];
        halv_list_init_head(&sw->vsi_list_map_head);
        sw->prof_res_bm_init = 0;
        const int32_t status = halv_init_def_sw_recp(hw, &sw->recp_list);
        if (status != HALV_SUCCESS) {
            // This empties all records, including the ones built before the failure, and clears
            // switch_info, which is why halv_init_hw unwinds this failure from Undo::Scheduler and
            // not from Undo::Switch.
            halv_cleanup_fltr_mgmt_struct(hw);
            return status;
        }
    }
    return HALV_SUCCESS;
}

// The scheduler of every port in use, then PHY capabilities and link.
int32_t SetUpPorts(halv_hw* hw) {
    if (hw->is_multi_port == 0) {
        halv_port_info* port = &hw->port_info[0];
        const int32_t status = halv_sched_init_port(port);
        if (status != HALV_SUCCESS || hw->is_default_device != 0) return status;
        return QueryPortLink(hw, port, 0);
    }
    const bool per_port = hw->per_port_switch != 0;
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (!PortInUse(hw, i)) continue;
        halv_port_info* port = &hw->port_info[i];
        int32_t status = halv_sched_init_port(port);
        if (status != HALV_SUCCESS) return status;
        const bool internal = (port->port_flags & HALV_PORT_FLAG_INTERNAL) != 0;
        // Without per-port switches an internal port needs only its scheduler, so it gets neither
        // link data nor a port_ready mark.
        if (!per_port && internal) continue;
        if (internal) {
            SetInternalPortLink(hw, port);
        } else if (hw->is_default_device == 0) {
            status = QueryPortLink(hw, port, i);
            if (status != HALV_SUCCESS) return status;
        }
        if (per_port) hw->port_ready[i] = 1;
    }
    return HALV_SUCCESS;
}

// Per-port switches opened for transmit and receive: TC nodes 1-3 and the TC port map of every port
// that is not internal, then the traffic-class register defaults.
int32_t SetUpTcNodes(halv_hw* hw) {
    if (hw->is_multi_port == 0 || hw->per_port_switch == 0 || hw->full_init == 0) return HALV_SUCCESS;
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (!PortInUse(hw, i)) continue;
        halv_port_info* port = &hw->port_info[i];
        if ((port->port_flags & HALV_PORT_FLAG_INTERNAL) != 0) continue;
        int32_t status = halv_sched_add_tc_nodes(port);
        if (status == HALV_SUCCESS) status = halv_sched_set_tc_node_port_map(port);
        if (status != HALV_SUCCESS) return status;
    }
    halv_set_tc_register_defaults(hw);
    return HALV_SUCCESS;
}

// The MAC addresses; the default device gets fixed ones.
int32_t SetMacAddresses(halv_hw* hw) {
    const bool multi = hw->is_multi_port != 0;
    if (hw->is_default_device != 0) {
        halv_default_device_setup(hw);
        if (multi) {
            for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
                if (PortInUse(hw, i)) SetFixedMac(&hw->port_info[i], static_cast<uint8_t>(i + 1));
            }
            return HALV_SUCCESS;
        }
        // A single-port default device gets the fixed address only with this exact ID; any other
        // falls through to the firmware read. pf_id is masked to 0 to 7, so the last byte runs
        // from 1 to 8.
        if (hw->device_id == kFixedMacDeviceId) {
            SetFixedMac(&hw->port_info[0], static_cast<uint8_t>(hw->pf_id + 1));
            return HALV_SUCCESS;
        }
    }
    const uint16_t size = multi ? kMacReadBufferMultiPort : kMacReadBuffer;
    void* buf = halv_malloc(hw, size);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    const int32_t status = halv_aq_manage_mac_read(hw, buf, size, nullptr);
    halv_free(hw, buf);
    return status;
}

// How far a failed bring-up has to undo: each stage includes the ones after it.
enum class Undo { ControlQueues, Ports, Scheduler, Switch };

// The order of the enumerators matters, as the stages are compared with >=. Undo::Scheduler, for
// example, cleans the scheduler, frees the ports and tears the queues down, but leaves switch
// records alone. The status passed in comes back unchanged, so callers can unwind and return in
// one statement. With tools_q_in_csr set, StartControlPath created no control queues, so none are
// torn down.
int32_t Unwind(halv_hw* hw, int32_t status, Undo from) {
    if (from >= Undo::Switch) halv_cleanup_fltr_mgmt_struct(hw);
    if (from >= Undo::Scheduler) halv_sched_cleanup_all(hw);
    if (from >= Undo::Ports) FreePortRecords(hw);
    if (hw->tools_q_in_csr == 0) halv_teardown_all_ctrlq(hw);
    return status;
}

// The firmware log; its failures are only logged.
void SetUpFirmwareLog(halv_hw* hw) {
    halv_fwlog_probe_support(hw);
    int32_t status = halv_fwlog_set(hw, &hw->fwlog_cfg);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to enable FW logging, status %d.\n", status);
        return;
    }
    if ((hw->fwlog_cfg.options & HALV_FWLOG_OPTION_REGISTER_ON_INIT) != 0) {
        status = halv_fwlog_register(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x2, "Failed to register for FW logging events, status %d.\n", status);
        }
    } else {
        status = halv_fwlog_unregister(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x2, "Failed to unregister for FW logging events, status %d.\n", status);
        }
    }
}

// The firmware version through the mailbox (tried first on the default device), or the control
// queues, which a failure tears down.
int32_t StartControlPath(halv_hw* hw) {
    if (hw->is_default_device != 0 && hw->tools_q_in_csr == 0 && hw->full_init == 0) {
        halv_debug(hw, 0x2, "Default Device ID detected, Tools AQ in CSR will be tried\n");
        // The flag has to be set before the trial command, since it selects the access method, and
        // it is taken back if that command fails. After a successful trial the version is
        // requested again below, and that second status is the one returned.
        hw->tools_q_in_csr = 1;
        if (halv_aq_get_fw_ver(hw, nullptr) != HALV_SUCCESS) {
            hw->tools_q_in_csr = 0;
            halv_debug(hw, 0x2, "Tools Q in CSR has failed, changing access method to DMA\n");
        }
    }
    if (hw->tools_q_in_csr != 0) {
        const int32_t status = halv_aq_get_fw_ver(hw, nullptr);
        if (status != HALV_SUCCESS) halv_debug(hw, 0x2, "Tools Q in CSR has failed\n");
        return status;
    }
    const int32_t status = halv_init_all_ctrlq(hw);
    // halv_init_hw returns at once when this function fails, without calling Unwind, so the queues
    // have to be torn down here.
    if (status != HALV_SUCCESS) halv_teardown_all_ctrlq(hw);
    return status;
}

}  // namespace

int32_t halv_init_hw(halv_hw* hw) {
    halv_debug(hw, 0x1, "%s\n", "halv_init_hw");
    if (hw->per_port_switch != 0) {
        hw->link_info_off = 1;
    } else if (hw->is_multi_port != 0) {
        hw->link_info_off = 0;
    }
    int32_t status = halv_set_mac_type(hw);
    if (status != HALV_SUCCESS) return status;
    hw->pf_id = static_cast<uint8_t>(halv_rd32(hw, kRegPfNumber) & 0x7);
    if (hw->skip_reset == 0) {
        status = halv_reset(hw, hw->is_multi_port != 0 ? HALV_RESET_CORER : HALV_RESET_PFR);
        if (status != HALV_SUCCESS) return status;
    }
    if (hw->tools_mode == 0) {
        // Both top bits must be set: a register value of 0x80000000 leaves fine false and gives 2
        // and 4, while 0xC0000000 gives 4 and 8.
        const bool fine = (halv_rd32(hw, kRegGranularity) & kGranularityBits) == kGranularityBits;
        hw->itr_gran = fine ? 4 : 2;
        hw->intrl_gran = fine ? 8 : 4;
    }
    hw->fw_vsi_num = kNoVsi;
    status = StartControlPath(hw);
    if (status != HALV_SUCCESS) return status;
    SetUpFirmwareLog(hw);

    status = halv_init_nvm(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::ControlQueues);
    // In recovery mode bring-up ends successfully with the control path up but without building
    // port, scheduler or switch records, so callers must check recovery_mode before they use any.
    if (hw->recovery_mode != 0) return HALV_SUCCESS;
    status = halv_get_caps(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::ControlQueues);

    status = AllocatePortRecords(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Ports);
    if (hw->full_init != 0) {
        status = halv_get_initial_sw_cfg(hw);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Ports);
    }
    // One switch serves the device here, so entry 0 stands for it; with per-port switches
    // SetUpPorts marks the ports one by one.
    if (hw->per_port_switch == 0) hw->port_ready[0] = 1;
    if (hw->full_init != 0) {
        status = halv_sched_query_res_alloc(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x4000, "Failed to get scheduler allocated resources\n");
            return Unwind(hw, status, Undo::Scheduler);
        }
        halv_sched_get_psm_clk_freq(hw);
    }

    status = SetUpPorts(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    status = SetUpTcNodes(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    if (hw->full_init != 0 && hw->sw_entry_point_layer == 0) {
        halv_debug(hw, 0x4000, "invalid sw entry point\n");
        return Unwind(hw, HALV_ERR_CFG, Undo::Scheduler);
    }
    halv_list_init_head(&hw->agg_list);
    if (hw->max_burst_size == 0) {
        status = halv_cfg_rl_burst_size(hw, HALV_SCHED_DFLT_BURST_SIZE);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    }
    status = CreateSwitchRecords(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);

    status = SetMacAddresses(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    if (hw->is_multi_port != 0 && hw->full_init != 0) {
        status = halv_aq_set_mac_cfg(hw, kMaxFrameSize, false, nullptr);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    }
    status = halv_init_hw_tbls(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    // Being last, this leaves no lock behind on the failure paths above; Unwind does not touch
    // hw_lock.
    halv_init_lock(&hw->hw_lock);
    return HALV_SUCCESS;
}

// A null switch_info returns at once and the pointer is cleared at the end, so a second call is a
// no-op. That lets CreateSwitchRecords, Unwind and halv_free_hw_records call it without knowing
// what has already been released.
void halv_cleanup_fltr_mgmt_struct(halv_hw* hw) {
    if (hw->switch_info == nullptr) return;
    // Records of ports not in use were never set up and empty at once, so every record is visited:
    // none is missed should ena_lports have changed since bring-up.
    const uint32_t records = hw->per_port_switch != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t i = 0; i < records; ++i) EmptySwitchRecord(hw, &hw->switch_info[i]);
    halv_free(hw, hw->switch_info);
    hw->switch_info = nullptr;
}

// The port records go after the scheduler cleanup, as in Unwind, because halv_sched_init_port was
// given those records to work on.
void halv_free_hw_records(halv_hw* hw) {
    halv_cleanup_fltr_mgmt_struct(hw);
    halv_sched_cleanup_all(hw);
    halv_sched_clear_agg(hw);
    halv_free_seg(hw);
    halv_free_hw_tbls(hw);
    halv_destroy_lock(&hw->hw_lock);
    FreePortRecords(hw);
    halv_clear_all_vsi_ctx(hw);
}

void halv_deinit_hw(halv_hw* hw) {
    halv_free_hw_records(hw);
    halv_teardown_all_ctrlq(hw);
}
