// The 10G shared code's front door: classification of a hardware record by its PCI identity, the
// operation initialiser of its generation, and one call per operation slot. A call runs the slot
// when it is filled and otherwise answers a fixed value (0x7FFFFFFF unless noted), so a generation
// may leave any operation out; the calls narrow some arguments to the widths the slots take.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The register-offset table of a MAC type (table A for 1-3 and for unknown types).
const uint32_t* dravo_reg_map_for_type(uint32_t mac_type);

int32_t dravo_init_shared_code(dravo_hw* hw);
// dravo_init_ops_generic reads the EEPROM control register through hw->reg_map, so the MAC type
// and the register table that belongs to it must be settled before the generic operation set is
// installed.
int32_t dravo_set_mac_type(dravo_hw* hw);

// ---- calls with more than a slot lookup ----

int32_t dravo_identify_phy(dravo_hw* hw);
int32_t dravo_reset_phy(dravo_hw* hw);
int32_t dravo_read_phy_reg(dravo_hw* hw, uint32_t reg, uint32_t device_type, uint16_t* value);
int32_t dravo_write_phy_reg(dravo_hw* hw, uint32_t reg, uint32_t device_type, uint32_t value);
uint32_t dravo_get_num_of_tx_queues(dravo_hw* hw);
uint32_t dravo_get_num_of_rx_queues(dravo_hw* hw);
uint32_t dravo_get_num_rx_addrs(dravo_hw* hw);
int32_t dravo_read_pba_string(dravo_hw* hw, uint8_t* buffer, uint32_t size);
int32_t dravo_read_pba_num(dravo_hw* hw, uint32_t* number);
// true when the slot is empty; the slot takes the two register values without the record.
bool dravo_bypass_valid_rd(dravo_hw* hw, uint32_t command, uint32_t answer);

// ---- slot calls ----

int32_t dravo_init_hw(dravo_hw* hw);
// The generic set leaves this slot null. Until a generation fills it, dravo_init_hw_generic
// receives the empty-slot value here, which is neither success nor the missing-SFP status, and so
// it skips the start.
int32_t dravo_reset_hw(dravo_hw* hw);
// dravo_init_hw_generic comes here after a reset that succeeded or reported a missing SFP module.
// The generic start clears hw->adapter_stopped as its last step, so a start that fails early
// leaves that flag as it was.
int32_t dravo_start_hw(dravo_hw* hw);
// The generic version clears by reading the statistics registers and dropping the values, so
// collect any statistics you still need first. On some MAC types it also identifies the PHY when
// hw->phy.id is still 0.
int32_t dravo_clear_hw_cntrs(dravo_hw* hw);
// dravo_start_hw_extended turns relaxed ordering off on all queues. Where a generation uses it,
// call this after the start, or the start undoes the setting. An empty slot leaves no trace, since
// nothing is returned.
void dravo_enable_relaxed_ordering(dravo_hw* hw);
// dravo_start_hw_generic stores this answer in hw->phy.media_type without testing it, so whatever
// an empty slot answers ends up there too.
uint32_t dravo_get_media_type(dravo_hw* hw);
uint32_t dravo_get_supported_physical_layer(dravo_hw* hw);
// addr must have room for six bytes. The generic version reads receive address 0 from the device
// registers, so it reports the address in force there and does not go to the EEPROM.
int32_t dravo_get_mac_addr(dravo_hw* hw, uint8_t* addr);
int32_t dravo_get_san_mac_addr(dravo_hw* hw, uint8_t* addr);
int32_t dravo_set_san_mac_addr(dravo_hw* hw, uint8_t* addr);
// Give *caps a starting value before the call: the generic version answers success whatever the
// EEPROM read returned. dravo_start_hw_generic passes a zeroed word for this reason.
int32_t dravo_get_device_caps(dravo_hw* hw, uint16_t* caps);
int32_t dravo_get_wwn_prefix(dravo_hw* hw, uint16_t* wwnn, uint16_t* wwpn);
int32_t dravo_get_fcoe_boot_status(dravo_hw* hw, uint16_t* status);
// The generic version masks interrupts, flushes the queues and then disables PCIe primary
// requests. Its result is that of the last step, so a failure still leaves the adapter marked as
// stopped with its queues flushed.
int32_t dravo_stop_adapter(dravo_hw* hw);
// Besides width and speed, the generic version runs the set_lan_id slot, so hw->bus.func and
// hw->bus.lan_id are refreshed by this call as well.
int32_t dravo_get_bus_info(dravo_hw* hw);
int32_t dravo_read_analog_reg8(dravo_hw* hw, uint32_t reg, uint8_t* value);
int32_t dravo_write_analog_reg8(dravo_hw* hw, uint32_t reg, uint32_t value);
int32_t dravo_enable_rx_dma(dravo_hw* hw, uint32_t value);
int32_t dravo_disable_sec_rx_path(dravo_hw* hw);
int32_t dravo_enable_sec_rx_path(dravo_hw* hw);
int32_t dravo_acquire_swfw_semaphore(dravo_hw* hw, uint32_t mask);
void dravo_release_swfw_semaphore(dravo_hw* hw, uint32_t mask);
void dravo_init_swfw_semaphore(dravo_hw* hw);
void dravo_disable_tx_laser(dravo_hw* hw);
void dravo_enable_tx_laser(dravo_hw* hw);
void dravo_flap_tx_laser(dravo_hw* hw);
int32_t dravo_setup_link(dravo_hw* hw, uint32_t speed, uint32_t wait);
int32_t dravo_setup_mac_link(dravo_hw* hw, uint32_t speed, uint32_t wait);
// An empty slot answers without running anything, so test the status before using *speed or
// *link_up, or initialise both. The generic set leaves this slot null, along with those for link
// setup and link capabilities.
int32_t dravo_check_link(dravo_hw* hw, uint32_t* speed, bool* link_up, uint32_t wait);
int32_t dravo_get_link_capabilities(dravo_hw* hw, uint32_t* speed, bool* autoneg);
void dravo_set_rate_select_speed(dravo_hw* hw, uint32_t speed);
int32_t dravo_led_on(dravo_hw* hw, uint32_t index);
int32_t dravo_led_off(dravo_hw* hw, uint32_t index);
int32_t dravo_blink_led_start(dravo_hw* hw, uint32_t index);
int32_t dravo_blink_led_stop(dravo_hw* hw, uint32_t index);
int32_t dravo_set_rar(dravo_hw* hw, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable);
int32_t dravo_clear_rar(dravo_hw* hw, uint32_t index);
int32_t dravo_insert_mac_addr(dravo_hw* hw, uint8_t* addr, uint32_t pool);
int32_t dravo_set_zonq(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_set_zonq_san_mac(dravo_hw* hw, uint32_t pool);
int32_t dravo_clear_zonq(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_init_rx_addrs(dravo_hw* hw);
int32_t dravo_update_uc_addr_list(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next);
int32_t dravo_update_mc_addr_list(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next, uint32_t clear);
int32_t dravo_enable_mc(dravo_hw* hw);
int32_t dravo_disable_mc(dravo_hw* hw);
// dravo_start_hw_generic ignores this result, so a generation that leaves the slot empty can still
// start.
int32_t dravo_clear_vfta(dravo_hw* hw);
int32_t dravo_set_vfta(dravo_hw* hw, uint32_t vlan, uint32_t pool, uint32_t on, uint32_t bypass);
int32_t dravo_set_vlvf(dravo_hw* hw, uint32_t vlan, uint32_t pool, uint32_t on, uint32_t* vfta_delta, uint32_t vfta,
                       bool bypass);
int32_t dravo_init_uta_tables(dravo_hw* hw);
int32_t dravo_toggle_txdctl(dravo_hw* hw, uint32_t vf);
int32_t dravo_fc_enable(dravo_hw* hw);
// In dravo_start_hw_generic the not-implemented status from this call is accepted, while any other
// failure ends the start at once.
int32_t dravo_setup_fc(dravo_hw* hw);
int32_t dravo_set_fw_drv_ver(dravo_hw* hw, uint32_t major, uint32_t minor, uint32_t build, uint32_t sub,
                             uint32_t length, const char* text);
int32_t dravo_get_thermal_sensor_data(dravo_hw* hw);
int32_t dravo_init_thermal_sensor_thresh(dravo_hw* hw);
int32_t dravo_bypass_rw(dravo_hw* hw, uint32_t command, uint32_t* answer);
int32_t dravo_bypass_set(dravo_hw* hw, uint32_t command, uint32_t field_mask, uint32_t value);
int32_t dravo_bypass_rd_eep(dravo_hw* hw, uint32_t address, uint8_t* value);
void dravo_dcb_get_rtrup2tc(dravo_hw* hw, uint8_t* map);
// dravo_stop_adapter_generic calls this before it masks interrupts and flushes the queues, so
// reception is told to stop before the receive queues are touched.
void dravo_disable_rx(dravo_hw* hw);
void dravo_enable_rx(dravo_hw* hw);
void dravo_set_source_address_pruning(dravo_hw* hw, uint32_t enable, uint32_t pool);
void dravo_set_ethertype_anti_spoofing(dravo_hw* hw, uint32_t enable, int32_t vf);
// The generic set nulls this slot and the two DMA-coalescing configuration slots that follow, so
// these calls do nothing until a generation provides them.
int32_t dravo_dmac_update_tcs(dravo_hw* hw);
int32_t dravo_dmac_config_tcs(dravo_hw* hw);
int32_t dravo_dmac_config(dravo_hw* hw);
int32_t dravo_setup_eee(dravo_hw* hw, uint32_t enable);
// The generation's protected AUTOC read and write (0x7FFFFFFF while their slots are empty).
int32_t dravo_prot_autoc_read(dravo_hw* hw, bool* locked, uint32_t* autoc);
// The read hands out `locked` through a pointer and this call takes it by value, so carry the flag
// from the read to the matching write.
int32_t dravo_prot_autoc_write(dravo_hw* hw, uint32_t autoc, bool locked);
int32_t dravo_read_vbus_sb_reg(dravo_hw* hw, uint32_t address, uint32_t target, uint32_t* value);
int32_t dravo_write_vbus_sb_reg(dravo_hw* hw, uint32_t address, uint32_t target, uint32_t value);
void dravo_disable_mdd(dravo_hw* hw);
void dravo_enable_mdd(dravo_hw* hw);
void dravo_mdd_event(dravo_hw* hw, uint32_t* vf_bitmap);
void dravo_restore_mdd_vf(dravo_hw* hw, uint32_t vf);
int32_t dravo_get_phy_firmware_version(dravo_hw* hw, uint16_t* version);
int32_t dravo_setup_phy_link(dravo_hw* hw);
int32_t dravo_setup_internal_phy(dravo_hw* hw);
int32_t dravo_check_phy_link(dravo_hw* hw, uint32_t* speed, bool* link_up);
int32_t dravo_setup_phy_link_speed(dravo_hw* hw, uint32_t speed, uint32_t wait);
int32_t dravo_set_phy_power(dravo_hw* hw, uint32_t on);
int32_t dravo_enter_lplu(dravo_hw* hw);
int32_t dravo_handle_lasi(dravo_hw* hw);
int32_t dravo_read_i2c_byte(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint8_t* data);
int32_t dravo_read_i2c_byte_unlocked(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint8_t* data);
int32_t dravo_write_i2c_byte(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint32_t data);
int32_t dravo_write_i2c_byte_unlocked(dravo_hw* hw, uint32_t offset, uint32_t device_address, uint32_t data);
int32_t dravo_read_i2c_eeprom(dravo_hw* hw, uint32_t offset, uint8_t* data);
int32_t dravo_write_i2c_eeprom(dravo_hw* hw, uint32_t offset, uint32_t data);
int32_t dravo_read_i2c_combined(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint16_t* value);
int32_t dravo_read_i2c_combined_unlocked(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint16_t* value);
int32_t dravo_write_i2c_combined(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint32_t value);
int32_t dravo_write_i2c_combined_unlocked(dravo_hw* hw, uint32_t device_address, uint32_t reg, uint32_t value);
int32_t dravo_init_eeprom_params(dravo_hw* hw);
// offset counts 16-bit words, not bytes. The generic set chooses the function behind this slot
// once, at initialisation, from the EEPROM-present bit. The LAN identity and device capability
// code both read through this call.
int32_t dravo_read_eeprom(dravo_hw* hw, uint32_t offset, uint16_t* data);
int32_t dravo_read_eeprom_buffer(dravo_hw* hw, uint32_t offset, uint32_t words, uint16_t* data);
int32_t dravo_write_eeprom(dravo_hw* hw, uint32_t offset, uint32_t data);
// In the generic set this buffer write is bit-banged whichever read path was chosen, so reads and
// writes may use different access methods on one device.
int32_t dravo_write_eeprom_buffer(dravo_hw* hw, uint32_t offset, uint32_t words, uint16_t* data);
int32_t dravo_validate_eeprom_checksum(dravo_hw* hw, uint16_t* checksum);
int32_t dravo_update_eeprom_checksum(dravo_hw* hw);
int32_t dravo_get_protected_block_size(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                       uint32_t words);
int32_t dravo_get_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint16_t* count, uint32_t type_mask,
                                   const uint16_t* image, uint32_t words);
int32_t dravo_read_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint32_t count, const uint16_t* image,
                                    uint32_t words);
// Unlike the read call, this one takes the image without const, so be ready for the caller's copy
// to change.
int32_t dravo_write_protected_blocks(dravo_hw* hw, dravo_protected_block* blocks, uint32_t count, uint16_t* image,
                                     uint32_t words);
