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
// device_id (and subsystem_device_id) in the lists of the identity table (halv_common_ids.cpp).
bool halv_device_table_match(const halv_hw* hw);
bool halv_device_table_match2(const halv_hw* hw);
bool halv_subdevice_table_match(const halv_hw* hw);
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

// ---- queue contexts, LAN transmit queues, replay and counters ----

// One field of a context: where it lies in the unpacked record (byte offset, size in bytes) and in
// the packed image (width in bits, lowest bit). A table ends with a width of 0.
struct halv_ctx_ele {
    uint16_t offset;
    uint16_t size_of;
    uint16_t width;
    uint16_t lsb;
};

// The unpacked receive queue context (fields at the offsets of halv_rlan_ctx_info).
struct halv_rlan_ctx {
    uint16_t head;
    uint16_t cpuid;
    uint8_t reserved0[4];
    uint64_t base;
    uint16_t qlen;
    uint16_t dbuf;
    uint16_t hbuf;
    uint8_t dtype;
    uint8_t dsize;
    uint8_t crcstrip;
    uint8_t l2tsel;
    uint8_t hsplit_0;
    uint8_t hsplit_1;
    uint8_t showiv;
    uint8_t reserved1[3];
    uint32_t rxmax;
    uint8_t tphrdesc_ena;
    uint8_t tphwdesc_ena;
    uint8_t tphdata_ena;
    uint8_t tphhead_ena;
    uint16_t lrxqthresh;
    uint8_t prefena;
};

// The unpacked transmit LAN queue context (fields at the offsets of halv_tlan_ctx_info).
struct halv_tlan_ctx {
    uint64_t base;
    uint8_t port_num;
    uint8_t reserved0;
    uint16_t cgd_num;
    uint8_t pf_num;
    uint8_t reserved1;
    uint16_t vmvf_num;
    uint8_t vmvf_type;
    uint8_t reserved2;
    uint16_t src_vsi;
    uint8_t tsyn_ena;
    uint8_t internal_usage_flag;
    uint8_t alt_vlan;
    uint8_t reserved3;
    uint16_t cpuid;
    uint8_t wb_mode;
    uint8_t tphrd_desc;
    uint8_t tphrd;
    uint8_t tphwr_desc;
    uint16_t cmpq_id;
    uint16_t qnum_in_func;
    uint8_t itr_notification_mode;
    uint8_t adjust_prof_id;
    uint32_t qlen;
    uint8_t quanta_prof_idx;
    uint8_t tso_ena;
    uint16_t tso_qnum;
    uint8_t legacy_int;
    uint8_t drop_ena;
    uint8_t cache_prof_idx;
    uint8_t pkt_shaper_prof_idx;
    uint8_t int_q_state;
};

// The unpacked completion queue context (byte layout of halv_cmpltnq_ctx_info).
#pragma pack(push, 1)
struct halv_cmpltnq_ctx {
    uint64_t base;
    uint32_t q_len;
    uint8_t generation;
    uint32_t wrt_ptr;
    uint8_t pf_num;
    uint16_t vmvf_num;
    uint8_t vmvf_type;
    uint8_t tph_desc_wr;
    uint8_t cpuid;
    uint8_t cmpltn_cache[64];
};
// The unpacked transmit doorbell queue context (byte layout of halv_txdrbell_q_ctx_info).
struct halv_txdrbell_q_ctx {
    uint64_t base;
    uint16_t ring_len;
    uint8_t pf_num;
    uint16_t vf_num;
    uint8_t vmvf_type;
    uint8_t cpuid;
    uint8_t tph_desc_rd;
    uint8_t tph_desc_wr;
    uint8_t db_q_en;
    uint16_t rd_head;
    uint16_t rd_tail;
};
#pragma pack(pop)

extern const halv_ctx_ele halv_rlan_ctx_info[];
extern const halv_ctx_ele halv_tlan_ctx_info[];
extern const halv_ctx_ele halv_cmpltnq_ctx_info[];
extern const halv_ctx_ele halv_txdrbell_q_ctx_info[];

constexpr uint32_t HALV_RXQ_CTX_REGS = 8;
constexpr uint32_t HALV_RXQ_CTX_SIZE = HALV_RXQ_CTX_REGS * 4;
constexpr uint32_t HALV_MAX_RXQ_CTX_QUEUES = 2048;
constexpr uint32_t HALV_CMPLTNQ_CTX_REGS = 22;
constexpr uint32_t HALV_MAX_CMPLTNQ = 512;
constexpr uint32_t HALV_TXDRBELL_CTX_REGS = 5;
constexpr uint32_t HALV_MAX_TXDRBELL_Q = 256;
constexpr uint32_t HALV_TXQ_CTX_SIZE = 22;
constexpr uint16_t HALV_INVAL_Q_HANDLE = 0xFFFF;
// Reset sources of a queue disable.
constexpr uint32_t HALV_NO_RESET = 0;
constexpr uint32_t HALV_VM_RESET = 1;

// One queue of a LAN transmit queue group (48 bytes) and a group of one queue (56 bytes).
#pragma pack(push, 1)
struct halv_aqc_add_txqs_perq {
    uint16_t txq_id;
    uint8_t rsvd[2];
    uint32_t q_teid;
    uint8_t txq_ctx[HALV_TXQ_CTX_SIZE];
    uint8_t rsvd2[2];
    uint8_t info[16];  // scheduler element data (halv_aqc_txsched_elem)
};
struct halv_aqc_add_tx_qgrp {
    uint32_t parent_teid;
    uint8_t num_txqs;
    uint8_t rsvd[3];
    halv_aqc_add_txqs_perq txqs[1];
};
// A queue disable group of one queue (8 bytes); longer groups continue the queue IDs.
struct halv_aqc_dis_txq_item {
    uint32_t parent_teid;
    uint8_t num_qs;
    uint8_t rsvd;
    uint16_t q_id[1];
};
#pragma pack(pop)
static_assert(sizeof(halv_aqc_add_txqs_perq) == 48);
static_assert(sizeof(halv_aqc_add_tx_qgrp) == 56);
static_assert(sizeof(halv_aqc_dis_txq_item) == 8);

// Packs the record into the image by the table: -6 for a field size other than 1, 2, 4 or 8.
int32_t halv_set_ctx(halv_hw* hw, const void* src, uint8_t* image, const halv_ctx_ele* table);
// Unpacks the image into the record; fields wider than their size are skipped. Always 0.
int32_t halv_get_ctx(const uint8_t* image, void* dest, const halv_ctx_ele* table);
int32_t halv_write_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index);
int32_t halv_read_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index);
int32_t halv_clear_rxq_ctx(halv_hw* hw, uint32_t rxq_index);
int32_t halv_write_cmpltnq_ctx(halv_hw* hw, const halv_cmpltnq_ctx* ctx, uint32_t index);
int32_t halv_clear_cmpltnq_ctx(halv_hw* hw, uint32_t index);
int32_t halv_write_txdrbell_q_ctx(halv_hw* hw, const halv_txdrbell_q_ctx* ctx, uint32_t index);
int32_t halv_clear_txdrbell_q_ctx(halv_hw* hw, uint32_t index);

// The group list is buf_size bytes of num_qgrps groups laid out back to back.
int32_t halv_aq_add_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_add_tx_qgrp* qg_list, uint16_t buf_size,
                            halv_send_details* cd);
int32_t halv_aq_dis_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_dis_txq_item* qg_list, uint16_t buf_size,
                            uint32_t rst_src, uint16_t vmvf_num, halv_send_details* cd);
int32_t halv_aq_move_recfg_lan_txq(halv_hw* hw, uint8_t num_qs, bool is_move, bool is_tc_change, bool subseq_call,
                                   bool flush_pipe, uint8_t timeout, uint32_t* blocked_cgds, void* buf,
                                   uint16_t buf_size, uint8_t* txqs_moved, halv_send_details* cd);
int32_t halv_ena_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle, uint8_t num_qgrps,
                         halv_aqc_add_tx_qgrp* buf, uint16_t buf_size, halv_send_details* cd);
int32_t halv_dis_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t num_queues,
                         const uint16_t* q_handles, const uint16_t* q_ids, const uint32_t* q_teids, uint32_t rst_src,
                         uint16_t vmvf_num, halv_send_details* cd);
int32_t halv_cfg_vsi_lan(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc_bitmap, const uint16_t* max_lanqs);
int32_t halv_print_sched_topology(halv_port_info* pi);
void halv_print_sched_tree(halv_port_info* pi);

int32_t halv_prepare_replay(halv_hw* hw, halv_switch_info* sw);
int32_t halv_replay_vsi(halv_hw* hw, uint16_t vsi_handle, uint8_t lport);
void halv_replay_post(halv_hw* hw);

// Counters that grow by what the register counted since the last read (wrapping at 2^40 or 2^32);
// the previous value becomes the one read, which is returned.
uint64_t halv_stat_update40(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat);
uint64_t halv_stat_update32(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat);
void halv_stat_update_vsi_drops(halv_hw* hw, uint16_t vsi_handle, bool prev_stat_loaded, uint64_t* rx_err_cnt,
                                uint64_t* rx_no_desc_cnt);
