// The 10G shared code's front door: MAC-type lookup, the generation initialisers and the slot calls.
#include "dravo_api.h"

#include <array>
#include <cstddef>

#include "dravo_common.h"
#include "dravo_common_devinfo.h"
#include "dravo_nerit.h"
#include "dravo_olvan.h"
#include "dravo_osdep.h"
#include "dravo_ruvik.h"
#include "dravo_sarvo.h"
#include "dravo_sarvoem.h"
#include "dravo_tovik.h"
#include "dravo_vf.h"
#include "kopdeviceids.h"

namespace {

// Ninety steps of 100 ms give a limit of 9 seconds. dravo_init_shared_code stores it in the record
// for every MAC type.
constexpr uint32_t kMaxLinkUpTime = 90;  // 100 ms steps

// One device ID with its MAC type, cut down from the wider identity row. The fields are filled by
// brace initialisation, which refuses narrowing, so a wider source column in the identity table
// would stop the build instead of losing bits.
struct DeviceRow {
    uint16_t DeviceId;
    uint8_t MacType;
};

// Counts the rows that kDeviceTable will hold, because a std::array needs its size before it can
// be filled. The condition must stay identical to the one in the table's own loop: if the count
// came out too small, the fill would run past the array, which a constant expression rejects.
constexpr size_t DeviceRowCount() {
    size_t count = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        // A MAC type of 0 marks an identity row that this shared code does not handle, so it gets
        // no entry even when it belongs to module 3.
        if (row.Module == 3 && row.DravoMacType != 0) ++count;
    }
    return count;
}

// The device table: the identity rows of module 3 that carry a shared-code MAC type.
constexpr auto kDeviceTable = [] {
    // The array starts zeroed and is packed from the front, keeping the order of the identity
    // table. If this filter ever accepted fewer rows than DeviceRowCount, the tail would keep MAC
    // type 0, a value the filter itself treats as no type.
    std::array<DeviceRow, DeviceRowCount()> rows{};
    size_t next = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 3 && row.DravoMacType != 0) rows[next++] = {row.DeviceId, row.DravoMacType};
    }
    return rows;
}();
// Adding or removing a module 3 row with a MAC type in the identity table breaks the build here
// until this number is changed too, so a change to the set of supported devices has to be
// deliberate.
static_assert(kDeviceTable.size() == 80, "the 10G device table has 80 device IDs");

// Checks at compile time that each table row has a type inside the range dravo_init_shared_code
// accepts. Without it, a mistyped row would build and the device would then be refused at
// initialisation, even though dravo_set_mac_type had reported success.
constexpr bool TypesAreKnown() {
    for (const auto& row : kDeviceTable) {
        if (row.MacType < dravo_mac_olvan || row.MacType > dravo_mac_Ruvik_vf) return false;
    }
    return true;
}
static_assert(TypesAreKnown());

using Initialiser = int32_t (*)(dravo_hw*);
// Indexed by MAC type minus one, so the order must follow the numeric values of the dravo_mac_
// constants. Type 4, for example, picks index 3, dravo_init_ops_Tovik. The virtual-function types
// share dravo_init_ops_vf, which is why it appears six times. A new MAC type needs its entry at
// the matching position: a missing one at the end would be a null pointer, and one in the wrong
// place would give later types the wrong slots.
constexpr Initialiser kInitialisers[dravo_num_macs] = {
    dravo_init_ops_olvan, dravo_init_ops_nerit,     dravo_init_ops_vf,        dravo_init_ops_Tovik, dravo_init_ops_vf,
    dravo_init_ops_Sarvo, dravo_init_ops_SarvoEM_x, dravo_init_ops_SarvoEM_a, dravo_init_ops_vf,    dravo_init_ops_vf,
    dravo_init_ops_vf,    dravo_init_ops_Ruvik,     dravo_init_ops_vf,
};

}  // namespace

// Picks the register offset map for a MAC type. A virtual function uses the same map as its
// physical counterpart, and SarvoEM_a and Ruvik share map E. A type without a case here, including
// 0, gets map A, so a new generation with moved registers must be added explicitly.
const uint32_t* dravo_reg_map_for_type(uint32_t mac_type) {
    switch (mac_type) {
        case dravo_mac_Tovik:
        case dravo_mac_Tovik_vf:
            return dravo_reg_map_B;
        case dravo_mac_Sarvo:
        case dravo_mac_Sarvo_vf:
            return dravo_reg_map_C;
        case dravo_mac_SarvoEM_x:
        case dravo_mac_SarvoEM_x_vf:
            return dravo_reg_map_D;
        case dravo_mac_SarvoEM_a:
        case dravo_mac_SarvoEM_a_vf:
        case dravo_mac_Ruvik:
        case dravo_mac_Ruvik_vf:
            return dravo_reg_map_E;
        default:
            return dravo_reg_map_A;
    }
}

// Runs the two steps that make the record usable: find the MAC type from the PCI IDs, then let
// that generation's initialiser prepare the record. The slot calls further down depend on the
// function pointers in it, and an empty slot makes them answer with their fallback.
int32_t dravo_init_shared_code(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The result is dropped because the range check below makes the decision. A failed lookup
    // leaves mac.type as it was, so a record that starts with type 0 ends with
    // DRAVO_ERR_DEVICE_NOT_SUPPORTED.
    static_cast<void>(dravo_set_mac_type(hw));
    int32_t status = DRAVO_ERR_DEVICE_NOT_SUPPORTED;
    // Both bounds matter: the type is used as an array index after subtracting one, so type 0
    // would wrap round to a huge unsigned index.
    if (hw->mac.type >= dravo_mac_olvan && hw->mac.type <= dravo_mac_Ruvik_vf) {
        status = kInitialisers[hw->mac.type - 1](hw);
    }
    // Written after the initialiser has run, so this value replaces one the initialiser may have
    // stored. It is also set when the device was refused; the returned status alone tells whether
    // initialisation worked.
    hw->mac.max_link_up_time = kMaxLinkUpTime;
    return status;
}

// Translates vendor and device ID into mac.type and the matching register map. The vendor is
// tested first, and a foreign vendor returns before the record is changed. With an unknown device
// ID the map has already been set to A, while mac.type keeps its earlier value.
int32_t dravo_set_mac_type(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) {
        dravo_debug(__func__, "Unsupported vendor id: %x\n", hw->vendor_id);
        return DRAVO_ERR_DEVICE_NOT_SUPPORTED;
    }
    // Default for the types numbered below dravo_mac_Tovik. It is set before the search so that
    // reg_map points to a valid map even when no row matches.
    hw->reg_map = dravo_reg_map_A;
    for (const auto& row : kDeviceTable) {
        // The search is linear and stops at the first match, so if a device ID appeared twice in
        // the identity table, the earlier row would decide the type.
        if (row.DeviceId != hw->device_id) continue;
        hw->mac.type = row.MacType;
        // Relies on the numbering: types from dravo_mac_Tovik upwards may have their own map, and
        // the earlier ones keep map A from above. The lookup would return map A for those as well.
        if (row.MacType >= dravo_mac_Tovik) hw->reg_map = dravo_reg_map_for_type(row.MacType);
        return DRAVO_SUCCESS;
    }
    dravo_debug(__func__, "Unsupported device id: %x\n", hw->device_id);
    return DRAVO_ERR_DEVICE_NOT_SUPPORTED;
}

// Identifies the PHY once. A non-zero phy.type means it is already known, so repeated calls cost
// nothing and return success without touching the hardware. Clearing the type to 0 makes the next
// call identify again.
int32_t dravo_identify_phy(dravo_hw* hw) {
    if (hw->phy.type != 0) return DRAVO_SUCCESS;
    if (hw->phy.ops.identify == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.identify(hw);
}

// Makes sure the PHY is known before resetting it. If it is still unknown, a missing identify slot
// and a failed identification both become DRAVO_ERR_PHY, so the caller does not see the original
// status. DRAVO_NOT_IMPLEMENTED can come from this function itself only for a missing reset slot.
int32_t dravo_reset_phy(dravo_hw* hw) {
    if (hw->phy.type == 0) {
        if (hw->phy.ops.identify == nullptr || hw->phy.ops.identify(hw) != DRAVO_SUCCESS) return DRAVO_ERR_PHY;
    }
    if (hw->phy.ops.reset == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.reset(hw);
}

int32_t dravo_read_phy_reg(dravo_hw* hw, uint32_t reg, uint32_t device_type, uint16_t* value) {
    // Identifies the PHY on first use, only while both the ID and the type are still 0. The result
    // is ignored on purpose of the flow: the register access is tried anyway, and its own status
    // is what the caller receives.
    if (hw->phy.id == 0 && hw->phy.type == 0 && hw->phy.ops.identify != nullptr) {
        static_cast<void>(hw->phy.ops.identify(hw));
    }
    // Tested after the identification, so a slot that was filled in while identifying the PHY is
    // seen here.
    if (hw->phy.ops.read_reg == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.read_reg(hw, reg, device_type, value);
}

// Same first-use identification as in dravo_read_phy_reg. The value arrives as 32 bits but PHY
// registers are written with 16, so the upper half is dropped: 0x12345 is written as 0x2345.
int32_t dravo_write_phy_reg(dravo_hw* hw, uint32_t reg, uint32_t device_type, uint32_t value) {
    if (hw->phy.id == 0 && hw->phy.type == 0 && hw->phy.ops.identify != nullptr) {
        static_cast<void>(hw->phy.ops.identify(hw));
    }
    if (hw->phy.ops.write_reg == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.write_reg(hw, reg, device_type, static_cast<uint16_t>(value));
}

// The queue and address counts are plain reads of the record. No slot is involved, so there is no
// way to report an error: before initialisation the caller simply gets whatever the record
// contains.
uint32_t dravo_get_num_of_tx_queues(dravo_hw* hw) { return hw->mac.max_tx_queues; }

uint32_t dravo_get_num_of_rx_queues(dravo_hw* hw) { return hw->mac.max_rx_queues; }

uint32_t dravo_get_num_rx_addrs(dravo_hw* hw) { return hw->mac.num_rar_entries; }

// Goes straight to the generic routine for every MAC type, as dravo_read_pba_num does. Filling a
// slot in an initialiser therefore cannot change how this string is read.
int32_t dravo_read_pba_string(dravo_hw* hw, uint8_t* buffer, uint32_t size) {
    return dravo_read_pba_string_generic(hw, buffer, size);
}

int32_t dravo_read_pba_num(dravo_hw* hw, uint32_t* number) { return dravo_read_pba_num_generic(hw, number); }

// Without a slot the answer counts as valid, the opposite of the usual fallback, so a caller that
// loops until the answer is valid does not wait forever on a MAC without this check. The slot
// judges the command and answer alone and does not receive the record.
bool dravo_bypass_valid_rd(dravo_hw* hw, uint32_t command, uint32_t answer) {
    if (hw->mac.ops.bypass_valid_rd == nullptr) return true;
    return hw->mac.ops.bypass_valid_rd(command, answer);
}

// ---- slot calls ----

int32_t dravo_init_hw(dravo_hw* hw) {
    // The pattern for the calls below: an empty slot gives DRAVO_NOT_IMPLEMENTED, otherwise the
    // slot's status is returned unchanged. The hw pointer itself is not checked and must be valid.
    // Wrappers that deviate from this have their own comment.
    if (hw->mac.ops.init_hw == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.init_hw(hw);
}

int32_t dravo_reset_hw(dravo_hw* hw) {
    if (hw->mac.ops.reset_hw == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.reset_hw(hw);
}

int32_t dravo_start_hw(dravo_hw* hw) {
    if (hw->mac.ops.start_hw == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.start_hw(hw);
}

int32_t dravo_clear_hw_cntrs(dravo_hw* hw) {
    if (hw->mac.ops.clear_hw_cntrs == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.clear_hw_cntrs(hw);
}

// Returns nothing, so an empty slot is skipped silently. The caller cannot tell whether the
// setting was applied; this holds for the other void wrappers too.
void dravo_enable_relaxed_ordering(dravo_hw* hw) {
    if (hw->mac.ops.enable_relaxed_ordering != nullptr) hw->mac.ops.enable_relaxed_ordering(hw);
}

// The return value is a media type and not a status, so a missing slot is reported as
// DRAVO_MEDIA_UNKNOWN instead of an error code that could be mistaken for a medium.
uint32_t dravo_get_media_type(dravo_hw* hw) {
    if (hw->mac.ops.get_media_type == nullptr) return DRAVO_MEDIA_UNKNOWN;
    return hw->mac.ops.get_media_type(hw);
}

// Returns a layer value and not a status, so 0 stands for no known layer when the slot is empty.
uint32_t dravo_get_supported_physical_layer(dravo_hw* hw) {
    if (hw->mac.ops.get_supported_physical_layer == nullptr) return 0;
    return hw->mac.ops.get_supported_physical_layer(hw);
}

// The address buffer belongs to the caller and is left untouched when the slot is empty, so its
// content may be used only after checking the status. The same goes for the other wrappers that
// return data through a pointer.
int32_t dravo_get_mac_addr(dravo_hw* hw, uint8_t* addr) {
    if (hw->mac.ops.get_mac_addr == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_mac_addr(hw, addr);
}

int32_t dravo_get_san_mac_addr(dravo_hw* hw, uint8_t* addr) {
    if (hw->mac.ops.get_san_mac_addr == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_san_mac_addr(hw, addr);
}

int32_t dravo_set_san_mac_addr(dravo_hw* hw, uint8_t* addr) {
    if (hw->mac.ops.set_san_mac_addr == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_san_mac_addr(hw, addr);
}

int32_t dravo_get_device_caps(dravo_hw* hw, uint16_t* caps) {
    if (hw->mac.ops.get_device_caps == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_device_caps(hw, caps);
}

int32_t dravo_get_wwn_prefix(dravo_hw* hw, uint16_t* wwnn, uint16_t* wwpn) {
    if (hw->mac.ops.get_wwn_prefix == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_wwn_prefix(hw, wwnn, wwpn);
}

int32_t dravo_get_fcoe_boot_status(dravo_hw* hw, uint16_t* status) {
    if (hw->mac.ops.get_fcoe_boot_status == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_fcoe_boot_status(hw, status);
}

int32_t dravo_stop_adapter(dravo_hw* hw) {
    if (hw->mac.ops.stop_adapter == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.stop_adapter(hw);
}

int32_t dravo_get_bus_info(dravo_hw* hw) {
    if (hw->mac.ops.get_bus_info == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_bus_info(hw);
}

int32_t dravo_read_analog_reg8(dravo_hw* hw, uint32_t reg, uint8_t* value) {
    if (hw->mac.ops.read_analog_reg8 == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.read_analog_reg8(hw, reg, value);
}

// The slot takes a byte, so only the low 8 bits of the value are passed on: 0x1FF is written as
// 0xFF.
int32_t dravo_write_analog_reg8(dravo_hw* hw, uint32_t reg, uint32_t value) {
    if (hw->mac.ops.write_analog_reg8 == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.write_analog_reg8(hw, reg, static_cast<uint8_t>(value));
}

int32_t dravo_enable_rx_dma(dravo_hw* hw, uint32_t value) {
    if (hw->mac.ops.enable_rx_dma == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.enable_rx_dma(hw, value);
}

int32_t dravo_disable_sec_rx_path(dravo_hw* hw) {
    if (hw->mac.ops.disable_sec_rx_path == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.disable_sec_rx_path(hw);
}

int32_t dravo_enable_sec_rx_path(dravo_hw* hw) {
    if (hw->mac.ops.enable_sec_rx_path == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.enable_sec_rx_path(hw);
}

// An empty slot returns DRAVO_NOT_IMPLEMENTED, not success, so nothing is held in that case. The
// mask selects what to lock, and the same mask has to be given to dravo_release_swfw_semaphore,
// since this layer does not remember it.
int32_t dravo_acquire_swfw_semaphore(dravo_hw* hw, uint32_t mask) {
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.acquire_swfw_sync(hw, mask);
}

// Has no status, so a release on a MAC without this slot passes unnoticed. Callers should release
// only what an earlier acquire reported as taken.
void dravo_release_swfw_semaphore(dravo_hw* hw, uint32_t mask) {
    if (hw->mac.ops.release_swfw_sync != nullptr) hw->mac.ops.release_swfw_sync(hw, mask);
}

void dravo_init_swfw_semaphore(dravo_hw* hw) {
    if (hw->mac.ops.init_swfw_sync != nullptr) hw->mac.ops.init_swfw_sync(hw);
}

void dravo_disable_tx_laser(dravo_hw* hw) {
    if (hw->mac.ops.disable_tx_laser != nullptr) hw->mac.ops.disable_tx_laser(hw);
}

void dravo_enable_tx_laser(dravo_hw* hw) {
    if (hw->mac.ops.enable_tx_laser != nullptr) hw->mac.ops.enable_tx_laser(hw);
}

void dravo_flap_tx_laser(dravo_hw* hw) {
    if (hw->mac.ops.flap_tx_laser != nullptr) hw->mac.ops.flap_tx_laser(hw);
}

// The wait argument is an integer here and a bool in the slot. Comparing with 0 makes each
// non-zero value mean wait, so 1 and 2 behave alike. The other flag arguments in this file are
// converted the same way.
int32_t dravo_setup_link(dravo_hw* hw, uint32_t speed, uint32_t wait) {
    if (hw->mac.ops.setup_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.setup_link(hw, speed, wait != 0);
}

int32_t dravo_setup_mac_link(dravo_hw* hw, uint32_t speed, uint32_t wait) {
    if (hw->mac.ops.setup_mac_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.setup_mac_link(hw, speed, wait != 0);
}

// Two results come back separately: the status says whether the check ran, and link_up says what
// it found. With an empty slot neither speed nor link_up is written, so a caller that ignores the
// status must preset them.
int32_t dravo_check_link(dravo_hw* hw, uint32_t* speed, bool* link_up, uint32_t wait) {
    if (hw->mac.ops.check_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.check_link(hw, speed, link_up, wait != 0);
}

int32_t dravo_get_link_capabilities(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    if (hw->mac.ops.get_link_capabilities == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_link_capabilities(hw, speed, autoneg);
}

void dravo_set_rate_select_speed(dravo_hw* hw, uint32_t speed) {
    if (hw->mac.ops.set_rate_select_speed != nullptr) hw->mac.ops.set_rate_select_speed(hw, speed);
}

int32_t dravo_led_on(dravo_hw* hw, uint32_t index) {
    if (hw->mac.ops.led_on == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.led_on(hw, index);
}

int32_t dravo_led_off(dravo_hw* hw, uint32_t index) {
    if (hw->mac.ops.led_off == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.led_off(hw, index);
}

int32_t dravo_blink_led_start(dravo_hw* hw, uint32_t index) {
    if (hw->mac.ops.blink_led_start == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.blink_led_start(hw, index);
}

int32_t dravo_blink_led_stop(dravo_hw* hw, uint32_t index) {
    if (hw->mac.ops.blink_led_stop == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.blink_led_stop(hw, index);
}

// The enable argument is handed over as the full 32-bit value and not reduced to a bool, unlike
// the flags of most other wrappers, so the slot sees exactly what the caller passed.
int32_t dravo_set_rar(dravo_hw* hw, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable) {
    if (hw->mac.ops.set_rar == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_rar(hw, index, addr, pool, enable);
}

int32_t dravo_clear_rar(dravo_hw* hw, uint32_t index) {
    if (hw->mac.ops.clear_rar == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.clear_rar(hw, index);
}

int32_t dravo_insert_mac_addr(dravo_hw* hw, uint8_t* addr, uint32_t pool) {
    if (hw->mac.ops.insert_mac_addr == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.insert_mac_addr(hw, addr, pool);
}

int32_t dravo_set_zonq(dravo_hw* hw, uint32_t rar, uint32_t pool) {
    if (hw->mac.ops.set_zonq == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_zonq(hw, rar, pool);
}

int32_t dravo_set_zonq_san_mac(dravo_hw* hw, uint32_t pool) {
    if (hw->mac.ops.set_zonq_san_mac == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_zonq_san_mac(hw, pool);
}

int32_t dravo_clear_zonq(dravo_hw* hw, uint32_t rar, uint32_t pool) {
    if (hw->mac.ops.clear_zonq == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.clear_zonq(hw, rar, pool);
}

int32_t dravo_init_rx_addrs(dravo_hw* hw) {
    if (hw->mac.ops.init_rx_addrs == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.init_rx_addrs(hw);
}

// The list is not walked here. The slot receives the raw list pointer, the count and the caller's
// iterator, so the layout of the entries is a matter between the caller's iterator and the list.
int32_t dravo_update_uc_addr_list(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next) {
    if (hw->mac.ops.update_uc_addr_list == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.update_uc_addr_list(hw, list, count, next);
}

// Works like the unicast variant, with an additional clear flag that is reduced to a bool before
// it reaches the slot.
int32_t dravo_update_mc_addr_list(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next, uint32_t clear) {
    if (hw->mac.ops.update_mc_addr_list == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.update_mc_addr_list(hw, list, count, next, clear != 0);
}

int32_t dravo_enable_mc(dravo_hw* hw) {
    if (hw->mac.ops.enable_mc == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.enable_mc(hw);
}

int32_t dravo_disable_mc(dravo_hw* hw) {
    if (hw->mac.ops.disable_mc == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.disable_mc(hw);
}

int32_t dravo_clear_vfta(dravo_hw* hw) {
    if (hw->mac.ops.clear_vfta == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.clear_vfta(hw);
}

int32_t dravo_set_vfta(dravo_hw* hw, uint32_t vlan, uint32_t pool, uint32_t on, uint32_t bypass) {
    if (hw->mac.ops.set_vfta == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_vfta(hw, vlan, pool, on != 0, bypass != 0);
}

// Only the on argument needs converting, as bypass is already a bool here, unlike in
// dravo_set_vfta. vfta_delta is passed as a pointer so that the slot can change the caller's
// value.
int32_t dravo_set_vlvf(dravo_hw* hw, uint32_t vlan, uint32_t pool, uint32_t on, uint32_t* vfta_delta, uint32_t vfta,
                       bool bypass) {
    if (hw->mac.ops.set_vlvf == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_vlvf(hw, vlan, pool, on != 0, vfta_delta, vfta, bypass);
}

int32_t dravo_init_uta_tables(dravo_hw* hw) {
    if (hw->mac.ops.init_uta_tables == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.init_uta_tables(hw);
}

int32_t dravo_toggle_txdctl(dravo_hw* hw, uint32_t vf) {
    if (hw->mac.ops.toggle_txdctl == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.toggle_txdctl(hw, vf);
}

int32_t dravo_fc_enable(dravo_hw* hw) {
    if (hw->mac.ops.fc_enable == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.fc_enable(hw);
}

int32_t dravo_setup_fc(dravo_hw* hw) {
    if (hw->mac.ops.setup_fc == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.setup_fc(hw);
}

// The four version parts are cut to 8 bits and the length to 16, because the slot takes them in
// those sizes. A build number of 300 therefore arrives as 44. The text is passed as a pointer, and
// its length has to be given by the caller because it is not measured here.
int32_t dravo_set_fw_drv_ver(dravo_hw* hw, uint32_t major, uint32_t minor, uint32_t build, uint32_t sub,
                             uint32_t length, const char* text) {
    if (hw->mac.ops.set_fw_drv_ver == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.set_fw_drv_ver(hw, static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                      static_cast<uint8_t>(build), static_cast<uint8_t>(sub),
                                      static_cast<uint16_t>(length), text);
}

int32_t dravo_get_thermal_sensor_data(dravo_hw* hw) {
    if (hw->mac.ops.get_thermal_sensor_data == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.get_thermal_sensor_data(hw);
}

int32_t dravo_init_thermal_sensor_thresh(dravo_hw* hw) {
    if (hw->mac.ops.init_thermal_sensor_thresh == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.init_thermal_sensor_thresh(hw);
}

int32_t dravo_bypass_rw(dravo_hw* hw, uint32_t command, uint32_t* answer) {
    if (hw->mac.ops.bypass_rw == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.bypass_rw(hw, command, answer);
}

int32_t dravo_bypass_set(dravo_hw* hw, uint32_t command, uint32_t field_mask, uint32_t value) {
    if (hw->mac.ops.bypass_set == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.bypass_set(hw, command, field_mask, value);
}

int32_t dravo_bypass_rd_eep(dravo_hw* hw, uint32_t address, uint8_t* value) {
    if (hw->mac.ops.bypass_rd_eep == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.bypass_rd_eep(hw, address, value);
}

// With an empty slot the map is not written and no status says so. The caller should fill it with
// a sensible default beforehand.
void dravo_dcb_get_rtrup2tc(dravo_hw* hw, uint8_t* map) {
    if (hw->mac.ops.get_rtrup2tc != nullptr) hw->mac.ops.get_rtrup2tc(hw, map);
}

void dravo_disable_rx(dravo_hw* hw) {
    if (hw->mac.ops.disable_rx != nullptr) hw->mac.ops.disable_rx(hw);
}

void dravo_enable_rx(dravo_hw* hw) {
    if (hw->mac.ops.enable_rx != nullptr) hw->mac.ops.enable_rx(hw);
}

void dravo_set_source_address_pruning(dravo_hw* hw, uint32_t enable, uint32_t pool) {
    if (hw->mac.ops.set_source_address_pruning != nullptr)
        hw->mac.ops.set_source_address_pruning(hw, enable != 0, pool);
}

// The vf argument is signed here, while the pool of dravo_set_source_address_pruning is unsigned;
// it is passed on without a range check.
void dravo_set_ethertype_anti_spoofing(dravo_hw* hw, uint32_t enable, int32_t vf) {
    if (hw->mac.ops.set_ethertype_anti_spoofing != nullptr)
        hw->mac.ops.set_ethertype_anti_spoofing(hw, enable != 0, vf);
}

int32_t dravo_dmac_update_tcs(dravo_hw* hw) {
    if (hw->mac.ops.dmac_update_tcs == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.dmac_update_tcs(hw);
}

int32_t dravo_dmac_config_tcs(dravo_hw* hw) {
    if (hw->mac.ops.dmac_config_tcs == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.dmac_config_tcs(hw);
}

int32_t dravo_dmac_config(dravo_hw* hw) {
    if (hw->mac.ops.dmac_config == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.dmac_config(hw);
}

int32_t dravo_setup_eee(dravo_hw* hw, uint32_t enable) {
    if (hw->mac.ops.setup_eee == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.setup_eee(hw, enable != 0);
}

// The lock flag and the register value go back through the caller's pointers. This layer keeps
// neither, so the caller has to carry the flag over to dravo_prot_autoc_write itself.
int32_t dravo_prot_autoc_read(dravo_hw* hw, bool* locked, uint32_t* autoc) {
    if (hw->mac.ops.prot_autoc_read == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.prot_autoc_read(hw, locked, autoc);
}

int32_t dravo_prot_autoc_write(dravo_hw* hw, uint32_t autoc, bool locked) {
    if (hw->mac.ops.prot_autoc_write == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.prot_autoc_write(hw, autoc, locked);
}

int32_t dravo_read_vbus_sb_reg(dravo_hw* hw, uint32_t address, uint32_t target, uint32_t* value) {
    if (hw->mac.ops.read_vbus_sb_reg == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.read_vbus_sb_reg(hw, address, target, value);
}

int32_t dravo_write_vbus_sb_reg(dravo_hw* hw, uint32_t address, uint32_t target, uint32_t value) {
    if (hw->mac.ops.write_vbus_sb_reg == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->mac.ops.write_vbus_sb_reg(hw, address, target, value);
}

void dravo_disable_mdd(dravo_hw* hw) {
    if (hw->mac.ops.disable_mdd != nullptr) hw->mac.ops.disable_mdd(hw);
}

void dravo_enable_mdd(dravo_hw* hw) {
    if (hw->mac.ops.enable_mdd != nullptr) hw->mac.ops.enable_mdd(hw);
}

// An empty slot leaves the bitmap as it was, so the caller must clear it first or old bits would
// look like new events.
void dravo_mdd_event(dravo_hw* hw, uint32_t* vf_bitmap) {
    if (hw->mac.ops.mdd_event != nullptr) hw->mac.ops.mdd_event(hw, vf_bitmap);
}

void dravo_restore_mdd_vf(dravo_hw* hw, uint32_t vf) {
    if (hw->mac.ops.restore_mdd_vf != nullptr) hw->mac.ops.restore_mdd_vf(hw, vf);
}

int32_t dravo_get_phy_firmware_version(dravo_hw* hw, uint16_t* version) {
    if (hw->phy.ops.get_firmware_version == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.get_firmware_version(hw, version);
}

int32_t dravo_setup_phy_link(dravo_hw* hw) {
    if (hw->phy.ops.setup_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.setup_link(hw);
}

// The exception among the status wrappers: an empty slot means there is no internal link to set
// up, which counts as success. Returning DRAVO_NOT_IMPLEMENTED here would make a bring-up sequence
// that checks each status fail on such PHYs.
int32_t dravo_setup_internal_phy(dravo_hw* hw) {
    if (hw->phy.ops.setup_internal_link == nullptr) return DRAVO_SUCCESS;
    return hw->phy.ops.setup_internal_link(hw);
}

int32_t dravo_check_phy_link(dravo_hw* hw, uint32_t* speed, bool* link_up) {
    if (hw->phy.ops.check_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.check_link(hw, speed, link_up);
}

int32_t dravo_setup_phy_link_speed(dravo_hw* hw, uint32_t speed, uint32_t wait) {
    if (hw->phy.ops.setup_link_speed == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.setup_link_speed(hw, speed, wait != 0);
}

int32_t dravo_set_phy_power(dravo_hw* hw, uint32_t on) {
    if (hw->phy.ops.set_phy_power == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.set_phy_power(hw, on != 0);
}

int32_t dravo_enter_lplu(dravo_hw* hw) {
    if (hw->phy.ops.enter_lplu == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.enter_lplu(hw);
}

int32_t dravo_handle_lasi(dravo_hw* hw) {
    if (hw->phy.ops.handle_lasi == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.handle_lasi(hw);
}

// Offset and device address are reduced to 8 bits for the slot, so offset 0x1A0 would read offset
// 0xA0. Callers have to keep both within a byte, since nothing is reported when bits are lost.
int32_t dravo_read_i2c_byte(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint8_t* data) {
    if (hw->phy.ops.read_i2c_byte == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.read_i2c_byte(hw, static_cast<uint8_t>(offset), static_cast<uint8_t>(device_address), data);
}

// Uses a slot of its own and does not fall back to the locked variant: a PHY that fills only
// read_i2c_byte answers DRAVO_NOT_IMPLEMENTED here.
int32_t dravo_read_i2c_byte_unlocked(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint8_t* data) {
    if (hw->phy.ops.read_i2c_byte_unlocked == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.read_i2c_byte_unlocked(hw, static_cast<uint8_t>(offset), static_cast<uint8_t>(device_address),
                                              data);
}

int32_t dravo_write_i2c_byte(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint32_t data) {
    if (hw->phy.ops.write_i2c_byte == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.write_i2c_byte(hw, static_cast<uint8_t>(offset), static_cast<uint8_t>(device_address),
                                      static_cast<uint8_t>(data));
}

int32_t dravo_write_i2c_byte_unlocked(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint32_t data) {
    if (hw->phy.ops.write_i2c_byte_unlocked == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.write_i2c_byte_unlocked(hw, static_cast<uint8_t>(offset), static_cast<uint8_t>(device_address),
                                               static_cast<uint8_t>(data));
}

int32_t dravo_read_i2c_eeprom(dravo_hw* hw, uint32_t offset, uint8_t* data) {
    if (hw->phy.ops.read_i2c_eeprom == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.read_i2c_eeprom(hw, static_cast<uint8_t>(offset), data);
}

int32_t dravo_write_i2c_eeprom(dravo_hw* hw, uint32_t offset, uint32_t data) {
    if (hw->phy.ops.write_i2c_eeprom == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.write_i2c_eeprom(hw, static_cast<uint8_t>(offset), static_cast<uint8_t>(data));
}

// The combined transfers go through the link slots and not the PHY slots used by the byte
// transfers above, so one group can be available without the other. The register number is 16 bits
// wide here, while the device address is still cut to 8.
int32_t dravo_read_i2c_combined(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint16_t* value) {
    if (hw->link.ops.read_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->link.ops.read_link(hw, static_cast<uint8_t>(device_address), static_cast<uint16_t>(reg), value);
}

int32_t dravo_read_i2c_combined_unlocked(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint16_t* value) {
    if (hw->link.ops.read_link_unlocked == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->link.ops.read_link_unlocked(hw, static_cast<uint8_t>(device_address), static_cast<uint16_t>(reg), value);
}

int32_t dravo_write_i2c_combined(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint32_t value) {
    if (hw->link.ops.write_link == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->link.ops.write_link(hw, static_cast<uint8_t>(device_address), static_cast<uint16_t>(reg),
                                   static_cast<uint16_t>(value));
}

int32_t dravo_write_i2c_combined_unlocked(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint32_t value) {
    if (hw->link.ops.write_link_unlocked == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->link.ops.write_link_unlocked(hw, static_cast<uint8_t>(device_address), static_cast<uint16_t>(reg),
                                            static_cast<uint16_t>(value));
}

int32_t dravo_init_eeprom_params(dravo_hw* hw) {
    if (hw->eeprom.ops.init_params == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.init_params(hw);
}

// EEPROM offsets are counted in 16 bits, so 0x10000 would wrap to word 0. The range must be
// checked by the caller or the slot, as nothing is tested here.
int32_t dravo_read_eeprom(dravo_hw* hw, uint32_t offset, uint16_t* data) {
    if (hw->eeprom.ops.read == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.read(hw, static_cast<uint16_t>(offset), data);
}

// Both the offset and the word count are cut to 16 bits. The largest count for one call is 65535;
// 65536 would reach the slot as 0. The data buffer must have room for the number of words
// requested.
int32_t dravo_read_eeprom_buffer(dravo_hw* hw, uint32_t offset, uint32_t words, uint16_t* data) {
    if (hw->eeprom.ops.read_buffer == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.read_buffer(hw, static_cast<uint16_t>(offset), static_cast<uint16_t>(words), data);
}

int32_t dravo_write_eeprom(dravo_hw* hw, uint32_t offset, uint32_t data) {
    if (hw->eeprom.ops.write == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.write(hw, static_cast<uint16_t>(offset), static_cast<uint16_t>(data));
}

int32_t dravo_write_eeprom_buffer(dravo_hw* hw, uint32_t offset, uint32_t words, uint16_t* data) {
    if (hw->eeprom.ops.write_buffer == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.write_buffer(hw, static_cast<uint16_t>(offset), static_cast<uint16_t>(words), data);
}

int32_t dravo_validate_eeprom_checksum(dravo_hw* hw, uint16_t* checksum) {
    if (hw->eeprom.ops.validate_checksum == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.validate_checksum(hw, checksum);
}

int32_t dravo_update_eeprom_checksum(dravo_hw* hw) {
    if (hw->eeprom.ops.update_checksum == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.update_checksum(hw);
}

// The word count of the image is passed in full 32 bits, unlike the counts of the EEPROM buffer
// calls, so an image of more than 65535 words can be described.
int32_t dravo_get_protected_block_size(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                       uint32_t words) {
    if (hw->eeprom.ops.get_protected_block_size == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.get_protected_block_size(hw, block, image, words);
}

// The count is a pointer because the slot can report through it how many blocks it found, and
// type_mask is passed on unchanged. An empty slot leaves both blocks and count untouched.
int32_t dravo_get_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint16_t* count, uint32_t type_mask,
                                   const uint16_t* image, uint32_t words) {
    if (hw->eeprom.ops.get_protected_blocks == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.get_protected_blocks(hw, blocks, count, type_mask, image, words);
}

// Here the number of blocks comes from the caller by value and is cut to 16 bits, the width that
// dravo_get_protected_blocks uses for its count.
int32_t dravo_read_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint32_t count, const uint16_t* image,
                                    uint32_t words) {
    if (hw->eeprom.ops.read_protected_blocks == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.read_protected_blocks(hw, blocks, static_cast<uint16_t>(count), image, words);
}

// The image is not const here, unlike in the read and query calls, so the slot may change the
// caller's copy. Callers that still need the original image should keep their own.
int32_t dravo_write_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint32_t count, uint16_t* image,
                                     uint32_t words) {
    if (hw->eeprom.ops.write_protected_blocks == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.write_protected_blocks(hw, blocks, static_cast<uint16_t>(count), image, words);
}
