// 100G shared code: bring-up and tear-down of the hardware record, common device commands
// (firmware version, queue shutdown, PF context), the MAC-type predicates the queues use, the retry
// of busy admin commands, device and function capabilities, resets and firmware resource locks, PHY
// and link commands, link topology and port options, and the further admin-command wrappers.
#pragma once

#include <cstdint>

#include "halv_type.h"

// ---- hardware record and bring-up ----

// Sets mac_type and the identity flags (multi-port, per-port switch, default device, MAC type 3)
// from vendor_id and device_id; -8 with nothing changed for another maker's vendor ID.
int32_t halv_set_mac_type(halv_hw* hw);
// Brings the shared code up: reset, control queues (or the CSR mailbox), firmware log, NVM
// information, capabilities, port records, scheduler, switch records, MAC addresses and pipeline
// tables. A failure leaves nothing of it allocated (control queues torn down unless the mailbox
// is used) and returns the failing status.
int32_t halv_init_hw(halv_hw* hw);
// Frees what bring-up made and shuts the control queues down.
void halv_deinit_hw(halv_hw* hw);
// Frees every record bring-up allocated (switch records with their recipes, scheduler state,
// aggregators, pipeline tables, package segment, port records, VSI contexts) without shutting
// the control queues down. Safe on a record whose bring-up failed or never ran, and
// safe to call twice: the adapter module's release calls it in tools mode, halv_deinit_hw always.
void halv_free_hw_records(halv_hw* hw);
// Frees the switch records with their VSI-list maps and recipes.
void halv_cleanup_fltr_mgmt_struct(halv_hw* hw);

bool halv_is_mac_type2(const halv_hw* hw);
bool halv_fw_supports_report_dflt_cfg(const halv_hw* hw);  // API above 1.7.2
bool halv_fw_api_min_above_3(const halv_hw* hw);
bool halv_fw_supports_link_override(const halv_hw* hw);  // API 1.5.2 or newer
bool halv_is_api_1_7_1_type_2_4(const halv_hw* hw);
bool halv_fw_ver_above_1_7_0_4(const halv_hw* hw);
// The send lock of the sideband queue on MAC types 4 and 5, else the admin queue's.
void halv_sbq_lock(halv_hw* hw);
void halv_sbq_unlock(halv_hw* hw);
// Sends the clear-PXE command when the admin send queue is enabled; the result is ignored.
void halv_clear_pxe_mode(halv_hw* hw);
int32_t halv_aq_send_02a4(halv_hw* hw);
void halv_set_sw_cfg_flag(halv_hw* hw);
// The platform code (bits 7:0 of 0x9DDC4), logged by name.
uint8_t halv_get_platform_type(halv_hw* hw);
// The register set-up of the default device.
void halv_default_device_setup(halv_hw* hw);

int32_t halv_aq_get_fw_ver(halv_hw* hw, halv_send_details* cd);
int32_t halv_aq_q_shutdown(halv_hw* hw, halv_ctl_q_info* cq, bool unloading);
int32_t halv_aq_set_pf_context(halv_hw* hw, uint8_t pf_number, halv_send_details* cd);
bool halv_has_sideband_queue(const halv_hw* hw);

// Sends on the admin queue; a few opcodes that the firmware may answer busy are sent up to three
// times, 10 ms apart, each time with the descriptor and buffer the caller gave.
int32_t halv_sq_send_cmd_retry(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd);

// ---- device and function capabilities ----

int32_t halv_get_caps(halv_hw* hw);
// Takes one 32-byte capability element into the common part; false when the ID is not one of it.
bool halv_parse_common_caps(halv_hw* hw, halv_hw_common_caps* caps, const uint8_t* element, const char* prefix);
void halv_print_caps(halv_hw* hw, const halv_hw_common_caps* caps, const char* prefix);
void halv_print_all_caps(halv_hw* hw);
void halv_print_ptp_dev_caps(halv_hw* hw);
void halv_print_ptp_func_caps(halv_hw* hw);
halv_hw_dev_caps* halv_set_minimal_caps(halv_hw* hw);

// ---- resets ----

constexpr uint32_t HALV_RESET_CORER = 1;
constexpr uint32_t HALV_RESET_GLOBR = 2;
constexpr uint32_t HALV_RESET_EMPR = 3;
constexpr uint32_t HALV_RESET_PFR = 4;

int32_t halv_reset(halv_hw* hw, uint32_t request);
int32_t halv_check_reset(halv_hw* hw);
uint32_t halv_read_reset_cause(halv_hw* hw);

// ---- firmware resource locks and shared hardware resources ----

constexpr uint16_t HALV_NVM_RES_ID = 1;
constexpr uint16_t HALV_CHANGE_LOCK_RES_ID = 3;
constexpr uint16_t HALV_GLOBAL_CFG_LOCK_RES_ID = 4;
constexpr uint16_t HALV_RES_READ = 1;
constexpr uint16_t HALV_RES_WRITE = 2;

int32_t halv_aq_req_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t* timeout);
int32_t halv_acquire_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t timeout);
// Sends the release; a release that times out is sent again a few times (failures are not returned).
void halv_release_res(halv_hw* hw, uint16_t res);
int32_t halv_aq_alloc_free_res(halv_hw* hw, uint16_t count, void* buf, uint16_t buf_size, uint16_t opcode,
                               halv_send_details* cd);
int32_t halv_alloc_hw_res(halv_hw* hw, uint16_t type, uint16_t number, bool from_bottom, uint16_t* elements);
int32_t halv_free_hw_res(halv_hw* hw, uint16_t type, uint16_t number, const uint16_t* elements);

// ---- link topology, module access and port options ----

constexpr uint8_t HALV_INVALID_PORT_INDEX = 255;

// The two topology queries answer -4 for any failed command.
int32_t halv_aq_link_topo_query(halv_hw* hw, const uint8_t params[16], uint16_t* handle, uint8_t* part_number);
int32_t halv_aq_link_topo_query2(halv_hw* hw, const uint8_t params[16], uint16_t* word);
int32_t halv_aq_read_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                         uint8_t params, uint8_t* data, halv_send_details* cd);
int32_t halv_aq_write_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                          uint8_t params, const uint8_t* data, halv_send_details* cd);
int32_t halv_aq_read_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                          uint16_t* value);
int32_t halv_aq_write_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                           uint16_t value);
int32_t halv_aq_set_port_id_led(halv_port_info* port, bool blink, halv_send_details* cd);
// options holds count entries of 8 bytes (count at least 15); the answer's count replaces it.
int32_t halv_aq_get_port_options(halv_hw* hw, uint8_t* options, uint8_t* count, uint8_t lport, bool lport_valid,
                                 uint8_t* active_idx, bool* active_valid, uint8_t* pending_idx, bool* pending_valid);
int32_t halv_aq_set_port_option(halv_hw* hw, uint8_t lport, bool lport_valid, uint8_t option);
int32_t halv_aq_set_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool value, halv_send_details* cd);
int32_t halv_aq_get_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool* value, halv_send_details* cd);
int32_t halv_aq_sff_eeprom(halv_hw* hw, uint16_t lport, uint8_t bus_address, uint16_t mem_address, uint8_t page,
                           uint8_t bank, uint8_t* data, uint8_t length, bool write, halv_send_details* cd);
int32_t halv_aq_prog_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], halv_send_details* cd);
int32_t halv_aq_read_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], uint32_t start, uint8_t* data,
                                  uint32_t length, halv_send_details* cd);
int32_t halv_aq_send_phy_cmd(halv_hw* hw, uint8_t port, uint8_t second, uint8_t third, halv_send_details* cd);
int32_t halv_find_link_topo_node(halv_hw* hw, uint8_t node_type, uint8_t part_number, uint16_t* handle);
uint8_t halv_lport_to_port_index(halv_hw* hw, uint8_t lport);
halv_port_info* halv_get_port_info_by_lport(halv_hw* hw, uint8_t lport);
uint8_t halv_get_nth_port_index(halv_hw* hw, uint8_t n);
void halv_print_port_info(halv_port_info* port);

// ---- further admin commands ----

// A sideband register access: opcode 0 reads into data, 1 writes data.
struct halv_sbq_request {
    uint8_t dest_dev;
    uint8_t opcode;
    uint16_t msg_addr_low;
    uint32_t msg_addr_high;
    uint32_t data;
};

struct halv_driver_ver {
    uint8_t major_ver;
    uint8_t minor_ver;
    uint8_t build_ver;
    uint8_t subbuild_ver;
    char driver_string[32];
};

int32_t halv_aq_manage_mac_read(halv_hw* hw, void* buf, uint16_t buf_size, halv_send_details* cd);
int32_t halv_aq_manage_mac_write(halv_hw* hw, const uint8_t address[6], uint8_t lport, uint8_t flags,
                                 halv_send_details* cd);
int32_t halv_aq_set_port_params(halv_port_info* port, uint16_t bad_frame_vsi, bool save_bad_pac, bool pad_short_pac,
                                bool double_vlan, uint16_t* lport_word, halv_send_details* cd);
int32_t halv_sbq_rw_reg(halv_hw* hw, halv_sbq_request* request, bool lock);
int32_t halv_sbq_rw_reg_locked(halv_hw* hw, halv_sbq_request* request);
int32_t halv_aq_send_driver_ver(halv_hw* hw, const halv_driver_ver* version, halv_send_details* cd);
int32_t halv_aq_get_internal_data(halv_hw* hw, uint8_t cluster_id, uint16_t table_id, uint32_t start, void* buf,
                                  uint16_t buf_size, uint16_t* ret_buf_size, uint16_t* ret_next_table,
                                  uint32_t* ret_next_index, halv_send_details* cd);
int32_t halv_aq_get_mgblty_error_code_resp(halv_hw* hw, uint8_t value, uint64_t* first, uint64_t* second);
int32_t halv_aq_alternate_write(halv_hw* hw, uint32_t address0, uint32_t value0, uint32_t address1, uint32_t value1);
int32_t halv_aq_alternate_read(halv_hw* hw, uint32_t address0, uint32_t* value0, uint32_t address1,
                               uint32_t* value1);
int32_t halv_aq_alternate_done(halv_hw* hw, uint8_t value, bool* flag);
int32_t halv_aq_alternate_0906(halv_hw* hw);
int32_t halv_aq_cgu_0c60(halv_hw* hw, uint32_t first, uint32_t second, halv_send_details* cd);
int32_t halv_aq_get_cgu_abilities(halv_hw* hw, uint8_t abilities[24]);
int32_t halv_aq_set_input_pin_cfg(halv_hw* hw, uint8_t input, uint8_t flags1, uint8_t flags2, uint32_t frequency,
                                  int32_t phase_delay);
int32_t halv_aq_get_input_pin_cfg(halv_hw* hw, uint8_t answer[16], uint8_t input);
int32_t halv_aq_set_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t flags, uint8_t source, uint32_t frequency,
                                   int32_t phase_delay);
int32_t halv_aq_get_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t* flags, uint8_t* source,
                                   uint32_t* frequency, int32_t* phase_delay);
int32_t halv_aq_get_cgu_dpll_status(halv_hw* hw, uint8_t dpll, uint8_t* state, uint16_t* reference,
                                    int64_t* phase_offset, uint8_t* mode);
int32_t halv_aq_set_cgu_dpll_config(halv_hw* hw, uint8_t dpll, uint8_t state, uint8_t config, uint8_t mode);
int32_t halv_aq_set_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t priority);
int32_t halv_aq_get_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t* priority);
int32_t halv_aq_get_cgu_info(halv_hw* hw, uint32_t* id, uint32_t* config_ver, uint32_t* fw_ver);
int32_t halv_aq_read_0c6e(halv_hw* hw, uint16_t value, uint32_t length, uint8_t* data);
int32_t halv_aq_write_0c6f(halv_hw* hw, uint16_t value, uint32_t length, const uint8_t* data);
int32_t halv_aq_set_phy_rec_clk_out(halv_hw* hw, uint8_t output, bool enable, uint32_t* frequency);
int32_t halv_aq_get_phy_rec_clk_out(halv_hw* hw, uint8_t output, uint8_t* port, uint8_t* flags, uint32_t* node);
int32_t halv_aq_0c90_write(halv_hw* hw, uint8_t index, uint32_t value);
int32_t halv_aq_0c90_read(halv_hw* hw, uint8_t index, uint32_t* value);
int32_t halv_read_port_nibble_a(halv_hw* hw, uint8_t* value);
int32_t halv_read_port_nibble_b(halv_hw* hw, uint8_t* value);
// Mb/s of a speed bit number 0-11; 0 for a higher number.
uint32_t halv_link_speed_to_mbps(uint32_t speed_bit);

// ---- PHY capabilities, configuration and link ----

constexpr uint16_t HALV_PHY_CAPS_SIZE = 560;
constexpr uint16_t HALV_REPORT_TOPO_CAP_NO_MEDIA = 0;
constexpr uint16_t HALV_REPORT_TOPO_CAP_MEDIA = 2;
constexpr uint16_t HALV_REPORT_ACTIVE_CFG = 4;
constexpr uint16_t HALV_REPORT_DFLT_CFG = 8;

constexpr uint32_t HALV_MEDIA_TYPE_NONE = 0;
constexpr uint32_t HALV_MEDIA_TYPE_FIBER = 1;
constexpr uint32_t HALV_MEDIA_TYPE_BASET = 2;
constexpr uint32_t HALV_MEDIA_TYPE_BACKPLANE = 3;
constexpr uint32_t HALV_MEDIA_TYPE_DA = 4;
constexpr uint32_t HALV_MEDIA_TYPE_DA_C2C = 5;

// Failure stages of halv_set_fc.
constexpr uint8_t HALV_SET_FC_AQ_FAIL_GET = 1;
constexpr uint8_t HALV_SET_FC_AQ_FAIL_SET = 2;
constexpr uint8_t HALV_SET_FC_AQ_FAIL_UPDATE = 3;

// A port's link override record of the NVM.
struct halv_link_default_override_tlv {
    uint8_t options;
    uint8_t options2;
    uint8_t phy_config;
    uint64_t phy_type_low;
    uint64_t phy_type_high;
};

// caps is the 560-byte answer buffer.
int32_t halv_aq_get_phy_caps(halv_port_info* port, bool qualified, uint16_t report_mode, uint8_t* caps,
                             halv_send_details* cd);
int32_t halv_aq_set_phy_cfg(halv_hw* hw, halv_port_info* port, halv_aqc_set_phy_cfg_data* cfg,
                            halv_send_details* cd);
void halv_copy_phy_caps_to_cfg(halv_port_info* port, const uint8_t* caps, halv_aqc_set_phy_cfg_data* cfg);
int32_t halv_aq_get_link_info(halv_port_info* port, bool ena_lse, halv_link_status* link, halv_send_details* cd);
int32_t halv_update_link_info(halv_port_info* port);
int32_t halv_get_link_status(halv_port_info* port, bool* link_up);
uint32_t halv_get_media_type(halv_port_info* port);
int32_t halv_set_fc(halv_port_info* port, uint8_t* aq_failures, bool ena_auto_link_update);
int32_t halv_aq_set_mac_cfg(halv_hw* hw, uint16_t max_frame_size, bool auto_drop, halv_send_details* cd);
int32_t halv_aq_set_link_restart_an(halv_port_info* port, bool ena_link, halv_send_details* cd);
int32_t halv_aq_set_event_mask(halv_hw* hw, uint8_t lport, uint16_t mask, halv_send_details* cd);
int32_t halv_aq_set_mac_loopback(halv_hw* hw, bool enable, halv_send_details* cd);
void halv_update_phy_type(uint64_t* phy_type_low, uint64_t* phy_type_high, uint16_t link_speeds);
int32_t halv_get_link_default_override(halv_link_default_override_tlv* ldo, halv_port_info* port);
bool halv_is_an_enabled_in_caps(const uint8_t* caps);
