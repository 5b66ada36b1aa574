// The switch shared code's entry and its call layer.
#include "sorn_api.h"

#include "kopdeviceids.h"
#include "sorn_common.h"
#include "sorn_mbx.h"
#include "sorn_osdep.h"
#include "sorn_vf.h"
#include "sorn_pf.h"
#include "sorn_pf_iov.h"

namespace {

// Classifies a switch device as PF or VF and fills its operation tables accordingly, then offers
// thin wrappers that call through those tables. sorn_init_shared_code is the entry: it classifies,
// picks one of the two fillers, and the filler ends by setting up the mailbox. All state lives in
// the sorn_hw the caller passes. vendor_id and device_id must be set before classification, and
// registers must be readable, since initialisation reads one first. The wrappers find their slots
// filled only after that initialisation has run.
constexpr auto kSornDeviceRows = KopDeviceIdsOfModule<6>();
constexpr KOP_MAC_TYPE kSornPfCode = 0x60001;
constexpr KOP_MAC_TYPE kSornVfCode = 0x60002;

// The shared-code MAC type of a device ID of the maker: PF, VF or unknown.
uint32_t SornMacTypeOfDevice(uint16_t device_id) {
    // Walks the rows of module 6 and translates the row's MacType to the shared code's own value.
    // A matching row with any other MacType does not end the search, so the loop runs on and may
    // finish at SORN_MAC_UNKNOWN, the same answer as for an ID that is not listed.
    for (const KOP_DEVICE_ID_ROW& row : kSornDeviceRows) {
        if (row.DeviceId != device_id) continue;
        if (row.MacType == kSornPfCode) return SORN_MAC_PF;
        if (row.MacType == kSornVfCode) return SORN_MAC_VF;
    }
    return SORN_MAC_UNKNOWN;
}

}  // namespace

int32_t sorn_set_mac_type(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // Device IDs are unique only within a vendor, so the vendor is checked before the ID is looked
    // up.
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) {
        sorn_debug("%s: Unsupported vendor id: %x\n\n", __func__, hw->vendor_id);
        return SORN_ERR_GENERIC;
    }
    const uint32_t type = SornMacTypeOfDevice(hw->device_id);
    if (type == SORN_MAC_UNKNOWN) {
        sorn_debug("%s: Unsupported device id: %x\n\n", __func__, hw->device_id);
        // On both failure paths hw->mac_type keeps its earlier value, and this message prints that
        // value, not SORN_MAC_UNKNOWN.
        sorn_debug("%s: sorn_set_mac_type found mac: %d, returns: %d\n", __func__, static_cast<int>(hw->mac_type),
                   SORN_ERR_GENERIC);
        return SORN_ERR_GENERIC;
    }
    hw->mac_type = type;
    sorn_debug("%s: sorn_set_mac_type found mac: %d, returns: %d\n", __func__, static_cast<int>(hw->mac_type),
               SORN_SUCCESS);
    return SORN_SUCCESS;
}

int32_t sorn_init_shared_code(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // The flag is only ever raised here; a register reading of zero leaves alt_platform as it was.
    if (sorn_rd32(hw, SORN_ALT_PLATFORM_REG) != 0) hw->alt_platform = 1;
    // The status can be dropped because the branches below decide on hw->mac_type itself. A value
    // that is neither VF nor PF ends in SORN_ERR_GENERIC with no operations filled in.
    static_cast<void>(sorn_set_mac_type(hw));
    if (hw->mac_type == SORN_MAC_VF) return sorn_init_ops_vf(hw);
    if (hw->mac_type == SORN_MAC_PF) return sorn_init_ops_pf(hw);
    return SORN_ERR_GENERIC;
}

// The PF's operations, its VF resources and its handlers of the switch manager's messages.
int32_t sorn_init_ops_pf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    // The generic step comes first: it supplies get_bus_info, which this function does not set,
    // and marks the logical port map as not yet known. Slots that neither function assigns keep
    // what they held before the call.
    static_cast<void>(sorn_init_ops_generic(hw));
    sorn_mac_ops& mac = hw->mac_ops;
    mac.reset_hw = sorn_reset_hw_pf;
    mac.init_hw = sorn_init_hw_pf;
    mac.start_hw = sorn_start_hw_generic;
    mac.stop_hw = sorn_stop_hw_generic;
    mac.get_host_state = sorn_get_host_state_pf;
    mac.request_lport_map = sorn_request_lport_map_pf;
    mac.is_slot_appropriate = sorn_is_slot_appropriate_pf;
    mac.update_vlan = sorn_update_vlan_pf;
    mac.read_mac_addr = sorn_read_mac_addr_pf;
    mac.update_uc_addr = sorn_update_uc_addr_pf;
    mac.update_mc_addr = sorn_update_mc_addr_pf;
    mac.update_xcast_mode = sorn_update_xcast_mode_pf;
    mac.update_int_moderator = sorn_update_int_moderator_pf;
    mac.update_lport_state = sorn_update_lport_state_pf;
    mac.update_hw_stats = sorn_update_hw_stats_pf;
    mac.rebind_hw_stats = sorn_rebind_hw_stats_pf;
    mac.configure_dglort_map = sorn_configure_dglort_map_pf;
    mac.set_dma_mask = sorn_set_dma_mask_pf;
    mac.get_fault = sorn_get_fault_pf;
    sorn_iov_ops& iov = hw->iov_ops;
    iov.assign_resources = sorn_iov_assign_resources_pf;
    iov.configure_tc = sorn_iov_configure_tc_pf;
    iov.assign_int_moderator = sorn_iov_assign_int_moderator_pf;
    iov.assign_default_mac_vlan = sorn_iov_assign_default_mac_vlan_pf;
    iov.reset_resources = sorn_iov_reset_resources_pf;
    iov.set_lport = sorn_iov_set_lport_pf;
    iov.reset_lport = sorn_iov_reset_lport_pf;
    iov.update_stats = sorn_iov_update_stats_pf;
    // Reads the vector count from PCI configuration space, so it needs config access but none of
    // the operations set above.
    hw->msix_vectors = sorn_get_pcie_msix_count_generic(hw);
    // The mailbox is set up last, and its status is the result of the whole initialisation. The
    // handler table passed here is the PF's; the VF filler uses another initialiser and its own
    // handlers.
    return sorn_sm_mbx_init(hw, &hw->mailbox, sorn_pf_sm_handlers);
}

// The VF: its own operations (sorn_vf.cpp); request_lport_map, set_dma_mask and get_fault stay
// empty, and the iov operations belong to the PF only.
int32_t sorn_init_ops_vf(sorn_hw* hw) {
    SORN_DEBUGFUNC();
    static_cast<void>(sorn_init_ops_generic(hw));
    sorn_mac_ops& ops = hw->mac_ops;
    ops.reset_hw = sorn_reset_hw_vf;
    ops.init_hw = sorn_init_hw_vf;
    ops.start_hw = sorn_start_hw_generic;
    ops.stop_hw = sorn_stop_hw_vf;
    // The VF uses the generic host-state step directly. With request_lport_map empty, that step
    // reports the host as not ready until hw->lport_map has been set by other means.
    ops.get_host_state = sorn_get_host_state_generic;
    ops.is_slot_appropriate = sorn_is_slot_appropriate_vf;
    ops.update_vlan = sorn_update_vlan_vf;
    ops.read_mac_addr = sorn_read_mac_addr_vf;
    ops.update_uc_addr = sorn_update_uc_addr_vf;
    ops.update_mc_addr = sorn_update_mc_addr_vf;
    ops.update_xcast_mode = sorn_update_xcast_mode_vf;
    ops.update_int_moderator = sorn_update_int_moderator_vf;
    ops.update_lport_state = sorn_update_lport_state_vf;
    ops.update_hw_stats = sorn_update_hw_stats_vf;
    ops.rebind_hw_stats = sorn_rebind_hw_stats_vf;
    ops.configure_dglort_map = sorn_configure_dglort_map_vf;
    hw->msix_vectors = sorn_get_pcie_msix_count_generic(hw);
    return sorn_pfvf_mbx_init(hw, &hw->mailbox, sorn_vf_mbx_handlers, 0);
}

// ---- call layer ----

int32_t sorn_reset_hw(sorn_hw* hw) { return hw->mac_ops.reset_hw ? hw->mac_ops.reset_hw(hw) : SORN_NOT_IMPLEMENTED; }
int32_t sorn_init_hw(sorn_hw* hw) { return hw->mac_ops.init_hw ? hw->mac_ops.init_hw(hw) : SORN_NOT_IMPLEMENTED; }
int32_t sorn_start_hw(sorn_hw* hw) { return hw->mac_ops.start_hw ? hw->mac_ops.start_hw(hw) : SORN_NOT_IMPLEMENTED; }
int32_t sorn_stop_hw(sorn_hw* hw) { return hw->mac_ops.stop_hw ? hw->mac_ops.stop_hw(hw) : SORN_NOT_IMPLEMENTED; }

int32_t sorn_get_bus_info(sorn_hw* hw) {
    return hw->mac_ops.get_bus_info ? hw->mac_ops.get_bus_info(hw) : SORN_NOT_IMPLEMENTED;
}

bool sorn_is_slot_appropriate(sorn_hw* hw) {
    return hw->mac_ops.is_slot_appropriate ? hw->mac_ops.is_slot_appropriate(hw) : true;
}

int32_t sorn_update_vlan(sorn_hw* hw, uint32_t vid, uint32_t vsi, uint32_t set) {
    if (hw->mac_ops.update_vlan == nullptr) return SORN_NOT_IMPLEMENTED;
    // Both values are cut to their low byte before use, and set becomes a bool only after the cut:
    // 1 gives true, while 0x100 gives false.
    return hw->mac_ops.update_vlan(hw, vid, static_cast<uint8_t>(vsi), static_cast<uint8_t>(set) != 0);
}

int32_t sorn_read_mac_addr(sorn_hw* hw) {
    return hw->mac_ops.read_mac_addr ? hw->mac_ops.read_mac_addr(hw) : SORN_NOT_IMPLEMENTED;
}

void sorn_update_hw_stats(sorn_hw* hw, sorn_counters* stats) {
    // With an empty slot the caller's counters stay untouched, and nothing tells the caller so.
    if (hw->mac_ops.update_hw_stats != nullptr) hw->mac_ops.update_hw_stats(hw, stats);
}

void sorn_rebind_hw_stats(sorn_hw* hw, sorn_counters* stats) {
    if (hw->mac_ops.rebind_hw_stats != nullptr) hw->mac_ops.rebind_hw_stats(hw, stats);
}

int32_t sorn_configure_dglort_map(sorn_hw* hw, const sorn_dglort_config* config) {
    return hw->mac_ops.configure_dglort_map ? hw->mac_ops.configure_dglort_map(hw, config) : SORN_NOT_IMPLEMENTED;
}

void sorn_set_dma_mask(sorn_hw* hw, uint64_t mask) {
    if (hw->mac_ops.set_dma_mask != nullptr) hw->mac_ops.set_dma_mask(hw, mask);
}

int32_t sorn_get_fault(sorn_hw* hw, uint32_t unit, sorn_fault* fault) {
    return hw->mac_ops.get_fault ? hw->mac_ops.get_fault(hw, unit, fault) : SORN_NOT_IMPLEMENTED;
}

int32_t sorn_update_uc_addr(sorn_hw* hw, uint32_t glort, const uint8_t* mac, uint32_t vid, uint32_t add,
                            uint32_t flags) {
    if (hw->mac_ops.update_uc_addr == nullptr) return SORN_NOT_IMPLEMENTED;
    // glort and vid keep their low 16 bits, add and flags their low 8. A glort of 0x12345 would
    // reach the operation as 0x2345, so callers must pass values within range.
    return hw->mac_ops.update_uc_addr(hw, static_cast<uint16_t>(glort), mac, static_cast<uint16_t>(vid),
                                      static_cast<uint8_t>(add) != 0, static_cast<uint8_t>(flags));
}

int32_t sorn_update_mc_addr(sorn_hw* hw, uint32_t glort, const uint8_t* mac, uint32_t vid, uint32_t add) {
    if (hw->mac_ops.update_mc_addr == nullptr) return SORN_NOT_IMPLEMENTED;
    return hw->mac_ops.update_mc_addr(hw, static_cast<uint16_t>(glort), mac, static_cast<uint16_t>(vid),
                                      static_cast<uint8_t>(add) != 0);
}
