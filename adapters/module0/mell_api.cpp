// The gigabit shared code's API layer.
#include "mell_api.h"

#include <array>

#include "kopdeviceids.h"
#include "mell_mac.h"
#include "mell_link.h"
#include "mell_frusk.h"
#include "mell_mbx.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy_ops.h"
#include "mell_yelk.h"

namespace {

// The device-ID table: the gigabit rows of the identity table that carry a MAC type.
constexpr size_t MellTypedRowCount() {
    // This first pass sizes the array that MellDeviceRows fills, because a std::array needs its
    // length at compile time. Both passes must use the same test: a looser one here would leave
    // zero-filled rows at the end, and a stricter one would make the fill run past the array.
    size_t count = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 0 && row.MellMacType != 0) ++count;
    }
    return count;
}

// One entry of the compact lookup table. It keeps just the two columns that mell_set_mac_type
// needs, so a lookup does not walk the rows of other modules.
struct MellDeviceRow {
    uint16_t device_id;
    uint8_t mac_type;
};

// Second pass: copies the matching rows in the order of the identity table. For kMellDeviceRows it
// runs at compile time, so a write past the end of the array would stop the build.
constexpr std::array<MellDeviceRow, MellTypedRowCount()> MellDeviceRows() {
    std::array<MellDeviceRow, MellTypedRowCount()> rows{};
    size_t next = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        // next moves on once per accepted row, so it ends equal to MellTypedRowCount().
        if (row.Module == 0 && row.MellMacType != 0) rows[next++] = {row.DeviceId, row.MellMacType};
    }
    return rows;
}

constexpr auto kMellDeviceRows = MellDeviceRows();

// Runs one initialisation slot: "was NULL" and -3 for an empty slot, "Initialization Error" and the
// slot's result for a failure.
mell_result RunInit(mell_hw* hw, mell_result (*slot)(mell_hw*), const char* wrapper, const char* slot_name,
                    const char* step) {
    // An empty slot is a set-up error here, unlike in many of the operation wrappers below. The
    // wrapper passes its own __func__, so the message names the public function and not this
    // helper.
    if (slot == nullptr) {
        mell_debug_print("%s: %s was NULL\n", wrapper, slot_name);
        return MELL_ERR_CONFIG;
    }
    mell_result result = slot(hw);
    // A failure is logged and then handed back unchanged, so the caller sees the slot's own code.
    if (result != MELL_SUCCESS) mell_debug_print("%s: %s Initialization Error\n", wrapper, step);
    return result;
}

// Picks the installer by group, so mac.type must be set first. The installer runs on top of the
// generic tables and replaces the slots its group needs; mell_group_none installs nothing and
// leaves the generic defaults in place.
void InstallGroup(mell_hw* hw) {
    switch (mell_group_of(hw->mac.type)) {
        case mell_group_oket: mell_init_function_pointers_oket(hw); break;
        case mell_group_rimba: mell_init_function_pointers_rimba(hw); break;
        case mell_group_tula: mell_init_function_pointers_tula(hw); break;
        case mell_group_parv: mell_init_function_pointers_parv(hw); break;
        case mell_group_dromi: mell_init_function_pointers_dromi(hw); break;
        case mell_group_tovremlan: mell_init_function_pointers_tovremlan(hw); break;
        case mell_group_mokvlan: mell_init_function_pointers_mokvlan(hw); break;
        case mell_group_brindo: mell_init_function_pointers_brindo(hw); break;
        case mell_group_yelk: mell_init_function_pointers_yelk(hw); break;
        case mell_group_frusk: mell_init_function_pointers_frusk(hw); break;
        case mell_group_vf: mell_init_function_pointers_vf(hw); break;
        case mell_group_none: break;
    }
}

}  // namespace

// ---- MAC type and set-up ----

mell_result mell_set_mac_type(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A linear scan that stops at the first match, so if two rows shared a device ID the earlier
    // one would win. The vendor ID plays no part in the comparison.
    for (const auto& row : kMellDeviceRows) {
        if (row.device_id == hw->device_id) {
            hw->mac.type = row.mac_type;
            return MELL_SUCCESS;
        }
    }
    return MELL_ERR_MAC_INIT;
}

// Builds the tables in layers: MAC type, generic defaults, group installer, then the group's own
// initialisation. An early error return leaves the later layers undone, but mac.type stays set
// once the device ID was found.
mell_result mell_setup_init_funcs(mell_hw* hw, bool init_device) {
    mell_result result = mell_set_mac_type(hw);
    if (result != MELL_SUCCESS) {
        mell_debug(__func__, "ERROR: MAC type could not be set properly.\n");
        return result;
    }
    // Checked before the tables are built, since the initialisations further down read and write
    // device registers through this mapping.
    if (hw->register_base == nullptr) {
        mell_debug(__func__, "ERROR: Registers not mapped\n");
        return MELL_ERR_CONFIG;
    }
    // The generic fillers must run before InstallGroup. Run after it, the MAC filler would wipe
    // the slots that the installer has just set.
    mell_init_mac_ops_generic(hw);
    mell_init_phy_ops_generic(hw);
    mell_init_nvm_ops_generic(hw);
    mell_init_mbx_ops_generic(hw);
    // Valid types run from 1 to mell_num_macs inclusive. On this error the tables already hold the
    // generic defaults but no group entries.
    if (hw->mac.type < 1 || hw->mac.type > mell_num_macs) {
        mell_debug(__func__, "Hardware not supported\n");
        return MELL_ERR_CONFIG;
    }
    InstallGroup(hw);
    // Without init_device the work stops after the installer. For the Brindo family that means the
    // four initialisation slots are in place, while the real operations are still the generic
    // ones.
    if (!init_device) return MELL_SUCCESS;
    // The order matters: the Brindo PHY step depends on the media type found by the MAC step and
    // may read the NVM, so MAC and NVM come first. The first failure skips the remaining steps and
    // becomes the result.
    result = mell_init_mac_params(hw);
    if (result == MELL_SUCCESS) result = mell_init_nvm_params(hw);
    if (result == MELL_SUCCESS) result = mell_init_phy_params(hw);
    if (result == MELL_SUCCESS) result = mell_init_mbx_params(hw);
    return result;
}

mell_result mell_init_mac_params(mell_hw* hw) {
    return RunInit(hw, hw->mac.ops.init_mac_params, __func__, "mac.init_mac_params", "MAC");
}

mell_result mell_init_nvm_params(mell_hw* hw) {
    // The default write delay is stored before the slot runs, so the slot can replace it with a
    // value of its own. With an empty slot the old delay is kept and RunInit reports the error.
    if (hw->nvm.ops.init_nvm_params != nullptr) hw->nvm.write_delay_ms = 10;
    return RunInit(hw, hw->nvm.ops.init_nvm_params, __func__, "nvm.init_nvm_params", "NVM");
}

mell_result mell_init_phy_params(mell_hw* hw) {
    return RunInit(hw, hw->phy.ops.init_phy_params, __func__, "phy.init_phy_params", "PHY");
}

mell_result mell_init_mbx_params(mell_hw* hw) {
    return RunInit(hw, hw->mbx.ops.init_mbx_params, __func__, "mbx.init_mbx_params", "Mailbox");
}

// ---- the generic MAC filler and its null operations ----

void mell_init_mac_ops_generic(mell_hw* hw) {
    mell_mac_operations& mac = hw->mac.ops;
    // Clears the whole table first, so nothing survives from an earlier set-up. Slots not named
    // below, such as set_eee and id_led_init, stay empty, and their wrappers then give the
    // empty-slot answer.
    mac = {};
    // This also replaces an init_mac_params slot that was already installed. A family initialiser
    // that calls this filler therefore leaves the null operation behind, and the real one returns
    // with the next mell_setup_init_funcs.
    mac.init_mac_params = mell_null_ops_generic;
    mac.blink_led = mell_null_ops_generic;
    mac.check_mng_mode = mell_null_mng_mode;
    mac.check_for_link = mell_null_ops_generic;
    mac.cleanup_led = mell_null_ops_generic;
    mac.clear_hw_cntrs = mell_null_mac_generic;
    mac.clear_vfta = mell_null_mac_generic;
    mac.get_bus_info = mell_null_ops_generic;
    // This slot and the ones with a _generic function below get working code instead of a null
    // operation, so a family can rely on them without installing its own.
    mac.set_lan_id = mell_set_lan_id_multi_port_pcie;
    mac.get_link_up_info = mell_null_link_info;
    mac.led_on = mell_null_ops_generic;
    mac.led_off = mell_null_ops_generic;
    mac.update_mc_addr_list = mell_null_update_mc;
    mac.reset_hw = mell_null_ops_generic;
    mac.init_hw = mell_null_ops_generic;
    mac.setup_link = mell_null_ops_generic;
    mac.setup_media_link = mell_null_ops_generic;
    mac.setup_led = mell_null_ops_generic;
    mac.write_vfta = mell_null_write_vfta;
    mac.config_collision_dist = mell_config_collision_dist_generic;
    mac.rar_set = mell_rar_set_generic;
    mac.read_mac_addr = mell_read_mac_addr_generic;
    mac.validate_mdi_setting = mell_validate_mdi_setting_generic;
    mac.get_mac_addr = mell_get_mac_addr_generic;
    mac.set_obff_timer = mell_null_set_obff_timer;
}

// Reports success without touching the device, so a step that a family does not need cannot break
// a longer sequence.
mell_result mell_null_ops_generic(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

void mell_null_mac_generic(mell_hw* /*hw*/) { MELL_DEBUGFUNC(); }

// Succeeds without writing speed or duplex, so the caller's variables keep their old values and
// should be initialised before the call.
mell_result mell_null_link_info(mell_hw* /*hw*/, uint16_t* /*speed*/, uint16_t* /*duplex*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// Answers false, the same as mell_check_mng_mode gives for an empty slot.
bool mell_null_mng_mode(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return false;
}

void mell_null_update_mc(mell_hw* /*hw*/, uint8_t* /*addresses*/, uint32_t /*count*/) { MELL_DEBUGFUNC(); }

void mell_null_write_vfta(mell_hw* /*hw*/, uint32_t /*index*/, uint32_t /*value*/) { MELL_DEBUGFUNC(); }

mell_result mell_null_rar_set(mell_hw* /*hw*/, uint8_t* /*address*/, uint32_t /*index*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_mac_addr(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// Accepts the timer value and drops it; the success result does not mean that a timer was
// programmed.
mell_result mell_null_set_obff_timer(mell_hw* /*hw*/, uint32_t /*timer*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// ---- wrappers ----

namespace {

// Calls the slot, or returns the given answer when it is empty. The wrapper picks that answer,
// which decides whether a missing operation counts as an error or as nothing to do. The slot is
// read from hw before this call, so hw itself must not be null.
template <typename Slot, typename... Args>
mell_result CallOr(mell_result empty, Slot slot, mell_hw* hw, Args... args) {
    return slot == nullptr ? empty : slot(hw, args...);
}

// The form for slots whose result is not wanted. An empty slot is skipped silently, so the caller
// cannot tell whether anything ran.
template <typename Slot, typename... Args>
void CallIfSet(Slot slot, mell_hw* hw, Args... args) {
    if (slot != nullptr) slot(hw, args...);
}

}  // namespace

// From here to the protected-block wrappers an empty slot is a configuration error, because the
// caller depends on the outcome; mell_write_nvm is the exception.
mell_result mell_check_for_link(mell_hw* hw) { return CallOr(MELL_ERR_CONFIG, hw->mac.ops.check_for_link, hw); }
mell_result mell_reset_hw(mell_hw* hw) { return CallOr(MELL_ERR_CONFIG, hw->mac.ops.reset_hw, hw); }
mell_result mell_init_hw(mell_hw* hw) { return CallOr(MELL_ERR_CONFIG, hw->mac.ops.init_hw, hw); }
mell_result mell_setup_link(mell_hw* hw) { return CallOr(MELL_ERR_CONFIG, hw->mac.ops.setup_link, hw); }
mell_result mell_get_link_up_info(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    return CallOr(MELL_ERR_CONFIG, hw->mac.ops.get_link_up_info, hw, speed, duplex);
}
// The generic filler leaves set_eee empty, so this returns MELL_ERR_CONFIG unless a family
// installs the slot.
mell_result mell_set_eee(mell_hw* hw, bool first, bool second, bool third) {
    return CallOr(MELL_ERR_CONFIG, hw->mac.ops.set_eee, hw, first, second, third);
}
mell_result mell_validate_nvm_checksum(mell_hw* hw) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.validate_checksum, hw);
}
mell_result mell_update_nvm_checksum(mell_hw* hw) { return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.update_checksum, hw); }
mell_result mell_read_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.read, hw, offset, words, data);
}
// An empty slot gives MELL_SUCCESS here, while mell_read_nvm gives MELL_ERR_CONFIG, so success
// alone does not prove that words were written.
mell_result mell_write_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    return CallOr(MELL_SUCCESS, hw->nvm.ops.write, hw, offset, words, data);
}
mell_result mell_get_protected_block_size(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                          uint32_t image_words) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.get_protected_block_size, hw, block, image, image_words);
}
mell_result mell_get_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t* count, uint32_t kind_mask,
                                      uint16_t* image, uint32_t image_words) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.get_protected_blocks, hw, blocks, count, kind_mask, image, image_words);
}
mell_result mell_read_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                       uint32_t image_words) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.read_protected_blocks, hw, blocks, count, image, image_words);
}
mell_result mell_write_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                        uint32_t image_words) {
    return CallOr(MELL_ERR_CONFIG, hw->nvm.ops.write_protected_blocks, hw, blocks, count, image, image_words);
}
// From here on an empty slot counts as success: the operation is optional and a device without it
// has nothing to do.
mell_result mell_get_bus_info(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.get_bus_info, hw); }
mell_result mell_setup_led(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.setup_led, hw); }
mell_result mell_cleanup_led(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.cleanup_led, hw); }
mell_result mell_blink_led(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.blink_led, hw); }
mell_result mell_id_led_init(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.id_led_init, hw); }
mell_result mell_led_on(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.led_on, hw); }
mell_result mell_led_off(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->mac.ops.led_off, hw); }
mell_result mell_validate_mdi_setting(mell_hw* hw) {
    return CallOr(MELL_SUCCESS, hw->mac.ops.validate_mdi_setting, hw);
}
mell_result mell_get_thermal_sensor_data(mell_hw* hw) {
    return CallOr(MELL_SUCCESS, hw->mac.ops.get_thermal_sensor_data, hw);
}
mell_result mell_init_thermal_sensor_thresh(mell_hw* hw) {
    return CallOr(MELL_SUCCESS, hw->mac.ops.init_thermal_sensor_thresh, hw);
}
// The null test comes first and short-circuits the call, so an empty slot reads as no management
// mode.
bool mell_check_mng_mode(mell_hw* hw) {
    return hw->mac.ops.check_mng_mode != nullptr && hw->mac.ops.check_mng_mode(hw);
}
mell_result mell_rar_set(mell_hw* hw, uint8_t* address, uint32_t index) {
    return CallOr(MELL_SUCCESS, hw->mac.ops.rar_set, hw, address, index);
}
mell_result mell_set_obff_timer(mell_hw* hw, uint32_t timer) {
    return CallOr(MELL_SUCCESS, hw->mac.ops.set_obff_timer, hw, timer);
}
mell_result mell_check_polarity(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.check_polarity, hw); }
mell_result mell_check_reset_block(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.check_reset_block, hw); }
mell_result mell_acquire_phy(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.acquire, hw); }
mell_result mell_cfg_on_link_up(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.cfg_on_link_up, hw); }
mell_result mell_get_cable_length(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.get_cable_length, hw); }
mell_result mell_get_phy_info(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.get_info, hw); }
mell_result mell_phy_hw_reset(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.hw_reset, hw); }
mell_result mell_phy_sw_reset(mell_hw* hw) { return CallOr(MELL_SUCCESS, hw->phy.ops.sw_reset, hw); }
// With an empty slot this returns success and leaves data as it was, so the caller should
// initialise the variable before reading it.
mell_result mell_read_phy_reg(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return CallOr(MELL_SUCCESS, hw->phy.ops.read_reg, hw, offset, data);
}
mell_result mell_write_phy_reg(mell_hw* hw, uint32_t offset, uint16_t data) {
    return CallOr(MELL_SUCCESS, hw->phy.ops.write_reg, hw, offset, data);
}
mell_result mell_set_d0_lplu_state(mell_hw* hw, bool active) {
    return CallOr(MELL_SUCCESS, hw->phy.ops.set_d0_lplu_state, hw, active);
}
mell_result mell_set_d3_lplu_state(mell_hw* hw, bool active) {
    return CallOr(MELL_SUCCESS, hw->phy.ops.set_d3_lplu_state, hw, active);
}
void mell_clear_vfta(mell_hw* hw) { CallIfSet(hw->mac.ops.clear_vfta, hw); }
void mell_clear_hw_cntrs(mell_hw* hw) { CallIfSet(hw->mac.ops.clear_hw_cntrs, hw); }
void mell_config_collision_dist(mell_hw* hw) { CallIfSet(hw->mac.ops.config_collision_dist, hw); }
void mell_shutdown_serdes_link(mell_hw* hw) { CallIfSet(hw->mac.ops.shutdown_serdes_link, hw); }
void mell_power_up_serdes_link(mell_hw* hw) { CallIfSet(hw->mac.ops.power_up_serdes_link, hw); }
void mell_write_vfta(mell_hw* hw, uint32_t index, uint32_t value) { CallIfSet(hw->mac.ops.write_vfta, hw, index, value); }
void mell_update_mc_addr_list(mell_hw* hw, uint8_t* addresses, uint32_t count) {
    CallIfSet(hw->mac.ops.update_mc_addr_list, hw, addresses, count);
}
// With an empty slot the address buffer is not written and no error is reported.
void mell_get_mac_addr(mell_hw* hw, uint8_t* address) { CallIfSet(hw->mac.ops.get_mac_addr, hw, address); }
void mell_release_phy(mell_hw* hw) { CallIfSet(hw->phy.ops.release, hw); }
void mell_power_down_phy(mell_hw* hw) { CallIfSet(hw->phy.ops.power_down, hw); }
void mell_reload_nvm(mell_hw* hw) { CallIfSet(hw->nvm.ops.reload, hw); }
// The three PBA readers have no slot: they go straight to the generic functions, so a family
// cannot replace them through the tables.
mell_result mell_read_pba_string(mell_hw* hw, uint8_t* pba_num, uint32_t pba_num_size) {
    return mell_read_pba_string_generic(hw, pba_num, pba_num_size);
}
mell_result mell_read_pba_length(mell_hw* hw, uint32_t* pba_num_size) {
    return mell_read_pba_length_generic(hw, pba_num_size);
}
mell_result mell_read_pba_num(mell_hw* hw, uint32_t* pba_num) { return mell_read_pba_num_generic(hw, pba_num); }
mell_result mell_read_mac_addr(mell_hw* hw) {
    // Unlike the other wrappers, an empty slot falls back to the generic reader instead of a fixed
    // answer.
    if (hw->mac.ops.read_mac_addr != nullptr) return hw->mac.ops.read_mac_addr(hw);
    return mell_read_mac_addr_generic(hw);
}
mell_result mell_force_mac_fc(mell_hw* hw) { return mell_force_mac_fc_generic(hw); }
// Powers the PHY up before the link set-up, which needs a running PHY. The result of setup_link is
// dropped, so a failed link set-up is not visible to the caller.
void mell_power_up_phy(mell_hw* hw) {
    CallIfSet(hw->phy.ops.power_up, hw);
    CallIfSet(hw->mac.ops.setup_link, hw);
}
