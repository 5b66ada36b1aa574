// The 40G shared code's common functions: MAC-type lookup, initialisation for an opened adapter,
// PF reset and the global-reset wait, quiescing before a stop, leaving network-boot mode, the
// transmit-queue marks; the admin-command wrappers (general, MAC address, switch, VSI and filter,
// DCB and bandwidth, alternate RAM, LLDP, tunnel and RSS, debug, NVM and resource commands); the
// capability lists, the PBA string, bus information, the MAC-address check and the packet types.
#pragma once

#include <cstdint>

#include "brak_type.h"

// Registers.
constexpr uint32_t BRAK_GLGEN_RSTAT = 0xB8188;     // bits 1:0: device reset state
constexpr uint32_t BRAK_GLGEN_RSTCTL = 0xB8180;    // bits 5:0: global-reset delay
constexpr uint32_t BRAK_GLNVM_ULD = 0xB6008;       // bit 3 core, bit 4 global modules ready
constexpr uint32_t BRAK_PFGEN_CTRL = 0x92400;      // bit 0: PF software reset
constexpr uint32_t BRAK_PFGEN_PORTNUM = 0x1C0480;  // bits 1:0: port
constexpr uint32_t BRAK_PF_FUNC_RID = 0x9C000;     // PF number
constexpr uint32_t BRAK_GLPCI_CAPSUP = 0xBE4A8;    // bit 4: the PF number is the low 8 bits of 0x9C000
constexpr uint32_t BRAK_GLNVM_PROGRAMMING = 0x78E8C;
constexpr uint32_t BRAK_GLLAN_RCTL_0 = 0x12A500;
constexpr uint32_t BRAK_PFINT_LNKLST0 = 0x38500;
constexpr uint32_t BRAK_PFINT_ICR0_ENA = 0x38800;
constexpr uint32_t BRAK_PFINT_DYN_CTLN = 0x34800;
constexpr uint32_t BRAK_PFINT_LNKLSTN = 0x35000;
constexpr uint32_t BRAK_VPINT_LNKLST0 = 0x2A800;
constexpr uint32_t BRAK_VPINT_LNKLSTN = 0x25000;
constexpr uint32_t BRAK_GLPCI_CNF2 = 0xBE494;
constexpr uint32_t BRAK_PFLAN_QALLOC = 0x1C0400;
constexpr uint32_t BRAK_PF_VT_PFALLOC = 0x1C0500;
constexpr uint32_t BRAK_GLLAN_TXPRE_QDIS = 0xE6500;
constexpr uint32_t BRAK_QTX_ENA = 0x100000;
constexpr uint32_t BRAK_QINT_TQCTL = 0x3C000;
constexpr uint32_t BRAK_QINT_RQCTL = 0x3A000;
constexpr uint32_t BRAK_QRX_ENA = 0x120000;

// ---- identity and initialisation ----

int32_t brak_set_mac_type(brak_hw* hw);
int32_t brak_init_shared_code(brak_hw* hw);

// ---- resets ----

int32_t brak_poll_globr(brak_hw* hw, uint32_t retry_limit);
int32_t brak_pf_reset(brak_hw* hw);
void brak_clear_hw(brak_hw* hw);
void brak_pre_tx_queue_cfg(brak_hw* hw, uint32_t queue, bool enable);
bool brak_asq_enabled(brak_hw* hw);
void brak_clear_pxe_mode(brak_hw* hw);
int32_t brak_aq_clear_pxe_mode(brak_hw* hw, brak_aq_send_options* options);

// ---- first-generation defaults and partitioning (offered; nothing in the module calls them) ----

// Per-PF defaults of the first generation: 0, or -1 when the NVM auto-load has not completed.
int32_t brak_configure_hw(brak_hw* hw);
// Alternate-RAM defaults for partitioned ports (PF 0, mode 1 only), then a core reset: 0, -4 for
// another mode, the alternate-RAM status, or -37 when the core reset does not complete.
int32_t brak_init_mfp_altram(brak_hw* hw, uint32_t mode);
// Writes each PF's outer-VLAN defaults into the alternate RAM and closes it: the close's status.
int32_t brak_configure_alternate_structure(brak_hw* hw, uint32_t pf_count);

// ---- admin commands of the queue bring-up and the tools road ----

int32_t brak_aq_get_fw_ver(brak_hw* hw, uint16_t* fw_major, uint16_t* fw_minor, uint32_t* fw_build, uint16_t* api_major,
                           uint16_t* api_minor, brak_aq_send_options* options);
int32_t brak_aq_queue_shutdown(brak_hw* hw, bool unloading);
int32_t brak_aq_set_pf_context(brak_hw* hw, uint8_t pf_id, brak_aq_send_options* options);

// ---- NVM and resource commands ----

// Resources and access types of the resource request.
constexpr uint16_t BRAK_NVM_RESOURCE_ID = 1;
constexpr uint16_t BRAK_RESOURCE_READ = 1;
constexpr uint16_t BRAK_RESOURCE_WRITE = 2;

// Preservation codes of the NVM update (second generation only).
constexpr uint8_t BRAK_NVM_PRESERVE_NONE = 0;
constexpr uint8_t BRAK_NVM_PRESERVE_ALL = 1;
constexpr uint8_t BRAK_NVM_PRESERVE_SELECTED = 2;

// Flags of the rearrange form of the NVM update.
constexpr uint8_t BRAK_NVM_REARRANGE_TO_FLAT = 0x20;
constexpr uint8_t BRAK_NVM_REARRANGE_TO_STRUCT = 0x40;

int32_t brak_aq_request_resource(brak_hw* hw, uint16_t resource, uint16_t access, uint32_t sdp_number,
                                 uint64_t* timeout, brak_aq_send_options* options);
int32_t brak_aq_release_resource(brak_hw* hw, uint16_t resource, uint32_t sdp_number,
                                 brak_aq_send_options* options);
int32_t brak_aq_read_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, void* data,
                         bool last_command, brak_aq_send_options* options);
int32_t brak_aq_erase_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, bool last_command,
                          brak_aq_send_options* options);
int32_t brak_aq_update_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, void* data,
                           bool last_command, uint8_t preservation, brak_aq_send_options* options);
int32_t brak_aq_rearrange_nvm(brak_hw* hw, uint8_t rearrange, brak_aq_send_options* options);
int32_t brak_aq_read_nvm_config(brak_hw* hw, uint16_t command_flags, uint32_t element_id, void* buffer, uint16_t size,
                                uint16_t* element_count, brak_aq_send_options* options);
int32_t brak_aq_write_nvm_config(brak_hw* hw, uint16_t command_flags, void* buffer, uint16_t size,
                                 uint16_t element_count, brak_aq_send_options* options);
int32_t brak_aq_nvm_update_in_process(brak_hw* hw, uint8_t value, brak_aq_send_options* options);
int32_t brak_aq_nvm_progress(brak_hw* hw, uint8_t* progress, brak_aq_send_options* options);
int32_t brak_aq_update_min_security_revision(brak_hw* hw, uint8_t byte_a, uint8_t byte_b, uint32_t value_c,
                                             brak_aq_send_options* options);
int32_t brak_aq_oem_post_update(brak_hw* hw, void* unused_a, uint16_t unused_b, brak_aq_send_options* options);

// ---- debug register access ----

constexpr uint16_t brak_aqc_opc_debug_read_reg = 0xFF03;
constexpr uint16_t brak_aqc_opc_debug_write_reg = 0xFF04;
constexpr uint16_t brak_aqc_opc_debug_modify_reg = 0xFF07;

int32_t brak_aq_debug_read_register(brak_hw* hw, uint32_t reg, uint64_t* value, brak_aq_send_options* options);
int32_t brak_aq_debug_write_register(brak_hw* hw, uint32_t reg, uint64_t value, brak_aq_send_options* options);
int32_t brak_aq_debug_modify_register(brak_hw* hw, uint32_t reg, uint32_t mask_a, uint32_t mask_b, uint32_t* value,
                                      brak_aq_send_options* options);

// ---- device capabilities and identity ----

constexpr uint32_t BRAK_BUS_TYPE_PCI_EXPRESS = 3;

// Lists the function (0x000A) or device (0x000B) capabilities into the hardware record. The data
// length the firmware wrote back (on a too-small buffer: the length it needs) is stored whatever the
// status; an answer larger than the buffer is refused with BRAK_ERR_INVALID_SIZE and not parsed.
int32_t brak_aq_list_capabilities(brak_hw* hw, void* buffer, uint32_t size, uint16_t* data_size, uint16_t list_type,
                                  brak_aq_send_options* options);
// Parses count 32-byte capability elements; the caller makes sure they are there.
void brak_parse_capability_list(brak_hw* hw, const void* elements, uint32_t count, uint16_t list_type);
void brak_set_pci_config_data(brak_hw* hw, uint16_t link_status);
// The product board assembly string: shadow-RAM word 0x15 must read 0xFAFA (otherwise the read's
// status with the buffer untouched); the block at word 0x16 holds its size in words, then the text.
constexpr uint16_t BRAK_SR_PBA_FLAGS = 0x15;
constexpr uint16_t BRAK_SR_PBA_BLOCK_PTR = 0x16;
constexpr uint16_t BRAK_PBA_FLAGS_VALID = 0xFAFA;
int32_t brak_read_pba_string(brak_hw* hw, uint8_t* pba_num, uint32_t pba_num_size);
int32_t brak_validate_mac_addr(const uint8_t* mac_addr);

// ---- packet types ----

constexpr uint32_t BRAK_PTYPE_COUNT = 256;
extern const uint32_t brak_ptype_lookup[BRAK_PTYPE_COUNT];
void brak_internally_validate_ptype_table();

// ---- general, MAC address and switch commands ----

constexpr uint16_t brak_aqc_opc_driver_version = 0x0002;
constexpr uint16_t brak_aqc_opc_mac_address_read = 0x0107;
constexpr uint16_t brak_aqc_opc_mac_address_write = 0x0108;
constexpr uint16_t brak_aqc_opc_get_switch_config = 0x0200;
constexpr uint16_t brak_aqc_opc_set_port_parameters = 0x0203;
constexpr uint16_t brak_aqc_opc_set_switch_config = 0x0205;
constexpr uint16_t brak_aqc_opc_rx_ctl_reg_read = 0x0206;
constexpr uint16_t brak_aqc_opc_rx_ctl_reg_write = 0x0207;
constexpr uint16_t brak_aqc_opc_add_vsi = 0x0210;
constexpr uint16_t brak_aqc_opc_update_vsi_params = 0x0211;
constexpr uint16_t brak_aqc_opc_get_vsi_params = 0x0212;
constexpr uint16_t brak_aqc_opc_set_vsi_promiscuous_modes = 0x0254;

// The driver version record: four version bytes and a name of at most 32 bytes.
struct brak_driver_version {
    uint8_t major_version;
    uint8_t minor_version;
    uint8_t build_version;
    uint8_t subbuild_version;
    uint8_t driver_string[32];
};

// The caller's record of the VSI commands; info is sent and received as the command's buffer.
struct brak_vsi_context {
    uint16_t seid;
    uint16_t uplink_seid;
    uint16_t vsi_number;        // first answer word
    uint16_t vsis_allocated;    // second
    uint16_t vsis_unallocated;  // third
    uint16_t flags;
    uint8_t pf_num;  // not sent
    uint8_t vf_num;
    uint8_t connection_type;
    uint8_t info[128];
};

int32_t brak_aq_send_driver_version(brak_hw* hw, const brak_driver_version* version, brak_aq_send_options* options);
// addrs: 24 bytes (LAN address in bytes 0-5, port address in bytes 12-17). The flags are copied
// even when the command fails.
int32_t brak_aq_mac_address_read(brak_hw* hw, uint16_t* flags, void* addrs, brak_aq_send_options* options);
int32_t brak_get_mac_addr(brak_hw* hw, uint8_t* mac_addr);
int32_t brak_get_port_mac_addr(brak_hw* hw, uint8_t* mac_addr);
int32_t brak_aq_mac_address_write(brak_hw* hw, uint16_t flags, const uint8_t* mac_addr,
                                  brak_aq_send_options* options);
// start_seid: the SEID to start from; afterwards the next one to ask for, whatever the status.
int32_t brak_aq_get_switch_config(brak_hw* hw, void* buffer, uint16_t size, uint16_t* start_seid,
                                  brak_aq_send_options* options);
int32_t brak_aq_set_port_parameters(brak_hw* hw, uint16_t vsi_seid, bool flag_a, bool flag_b, bool flag_c,
                                    brak_aq_send_options* options);
// With 802.1ad support the three tag words of the hardware record are sent too.
int32_t brak_aq_set_switch_config(brak_hw* hw, uint16_t flags, uint16_t valid_flags, uint8_t mode,
                                  brak_aq_send_options* options);
int32_t brak_aq_add_vsi(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options);
int32_t brak_aq_update_vsi_params(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options);
int32_t brak_aq_get_vsi_params(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options);

// ---- receive-control registers: the firmware command where the firmware offers it, else direct ----

int32_t brak_aq_rx_ctl_read_register(brak_hw* hw, uint32_t reg, uint32_t* value, brak_aq_send_options* options);
int32_t brak_aq_rx_ctl_write_register(brak_hw* hw, uint32_t reg, uint32_t value, brak_aq_send_options* options);
uint32_t brak_read_rx_ctl(brak_hw* hw, uint32_t reg);
void brak_write_rx_ctl(brak_hw* hw, uint32_t reg, uint32_t value);

// ---- VSI promiscuous modes ----

int32_t brak_aq_set_vsi_unicast_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options,
                                            bool rx_only);
int32_t brak_aq_set_vsi_multicast_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options);
int32_t brak_aq_set_vsi_broadcast(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options);
int32_t brak_aq_set_vsi_full_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options);
int32_t brak_aq_set_vsi_uc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options);
int32_t brak_aq_set_vsi_mc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options);
int32_t brak_aq_set_vsi_bc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options);
int32_t brak_aq_set_vsi_promisc_0x08(brak_hw* hw, uint16_t seid, brak_aq_send_options* options);
int32_t brak_aq_clear_vsi_promisc_0x08(brak_hw* hw, uint16_t seid, brak_aq_send_options* options);
int32_t brak_aq_set_vsi_promisc_0x10(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options);

// ---- statistics, VEB and element commands ----

constexpr uint16_t brak_aqc_opc_add_statistics = 0x0201;
constexpr uint16_t brak_aqc_opc_remove_statistics = 0x0202;
constexpr uint16_t brak_aqc_opc_add_veb = 0x0230;
constexpr uint16_t brak_aqc_opc_get_veb_params = 0x0232;
constexpr uint16_t brak_aqc_opc_delete_element = 0x0243;

int32_t brak_aq_add_statistics(brak_hw* hw, uint16_t seid, uint16_t vlan_id, uint16_t* stat_index,
                               brak_aq_send_options* options);
int32_t brak_aq_remove_statistics(brak_hw* hw, uint16_t seid, uint16_t vlan_id, uint16_t stat_index,
                                  brak_aq_send_options* options);
int32_t brak_aq_add_veb(brak_hw* hw, uint16_t uplink_seid, uint16_t downlink_seid, uint8_t enabled_tc,
                        bool default_port, uint16_t* veb_seid, bool enable_stats, brak_aq_send_options* options);
int32_t brak_aq_get_veb_params(brak_hw* hw, uint16_t veb_seid, uint16_t* switch_id, bool* floating,
                               uint16_t* statistic_index, uint16_t* vebs_used, uint16_t* vebs_free,
                               brak_aq_send_options* options);
int32_t brak_aq_delete_element(brak_hw* hw, uint16_t seid, brak_aq_send_options* options);

// ---- DCB and bandwidth commands ----

constexpr uint16_t brak_aqc_opc_dcb_updated = 0x0302;
constexpr uint16_t brak_aqc_opc_set_dcb_parameters = 0x0303;
constexpr uint16_t brak_aqc_opc_config_vsi_bw_limit = 0x0400;
constexpr uint16_t brak_aqc_opc_config_vsi_ets_sla_bw = 0x0406;
constexpr uint16_t brak_aqc_opc_config_vsi_tc_bw = 0x0407;
constexpr uint16_t brak_aqc_opc_query_vsi_bw_config = 0x0408;
constexpr uint16_t brak_aqc_opc_query_vsi_ets_sla_config = 0x040A;
constexpr uint16_t brak_aqc_opc_config_switch_comp_bw_limit = 0x0410;
constexpr uint16_t brak_aqc_opc_config_switch_comp_ets_bw = 0x0416;
constexpr uint16_t brak_aqc_opc_query_switch_comp_ets_config = 0x0418;
constexpr uint16_t brak_aqc_opc_query_port_ets_config = 0x0419;
constexpr uint16_t brak_aqc_opc_query_switch_comp_bw_config = 0x041A;
constexpr uint16_t brak_aqc_opc_resume_port_tx = 0x041C;
constexpr uint16_t brak_aqc_opc_configure_partition_bw = 0x041D;

int32_t brak_aq_dcb_updated(brak_hw* hw, brak_aq_send_options* options);
int32_t brak_aq_set_dcb_parameters(brak_hw* hw, bool enable, brak_aq_send_options* options);
int32_t brak_aq_config_vsi_bw_limit(brak_hw* hw, uint16_t seid, uint16_t credit, uint8_t max_credit,
                                    brak_aq_send_options* options);
int32_t brak_aq_config_switch_comp_bw_limit(brak_hw* hw, uint16_t seid, uint16_t credit, uint8_t max_credit,
                                            brak_aq_send_options* options);
// Blocks of fixed size: ETS SLA 64 bytes, TC bandwidth 32, switch-component ETS 64.
int32_t brak_aq_config_vsi_ets_sla_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options);
int32_t brak_aq_config_vsi_tc_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options);
int32_t brak_aq_config_switch_comp_ets_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options);
// Answers of fixed size: 64, 32, 64, 68 and 32 bytes.
int32_t brak_aq_query_vsi_bw_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options);
int32_t brak_aq_query_vsi_ets_sla_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options);
int32_t brak_aq_query_switch_comp_ets_config(brak_hw* hw, uint16_t seid, void* buffer,
                                             brak_aq_send_options* options);
int32_t brak_aq_query_port_ets_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options);
int32_t brak_aq_query_switch_comp_bw_config(brak_hw* hw, uint16_t seid, void* buffer,
                                            brak_aq_send_options* options);
int32_t brak_aq_resume_port_tx(brak_hw* hw, brak_aq_send_options* options);
int32_t brak_aq_configure_partition_bw(brak_hw* hw, void* data, brak_aq_send_options* options);  // 34 bytes

// ---- alternate RAM ----

constexpr uint16_t brak_aqc_opc_alternate_write = 0x0900;
constexpr uint16_t brak_aqc_opc_alternate_read = 0x0902;
constexpr uint16_t brak_aqc_opc_alternate_write_done = 0x0904;
constexpr uint16_t brak_aqc_opc_alternate_set_mode = 0x0905;
constexpr uint16_t brak_aqc_opc_alternate_clear_port = 0x0906;

int32_t brak_aq_alternate_write(brak_hw* hw, uint32_t address0, uint32_t data0, uint32_t address1, uint32_t data1);
int32_t brak_aq_alternate_read(brak_hw* hw, uint32_t address0, uint32_t* data0, uint32_t address1, uint32_t* data1);
int32_t brak_aq_alternate_write_done(brak_hw* hw, uint8_t bios_mode, bool* reset_needed);
int32_t brak_aq_alternate_set_mode(brak_hw* hw, uint32_t mode);
int32_t brak_aq_alternate_clear_port(brak_hw* hw);
int32_t brak_read_bw_from_alt_ram(brak_hw* hw, uint32_t* first, uint32_t* second, bool* second_valid,
                                  bool* first_valid);

// ---- tunnels and RSS ----

constexpr uint16_t brak_aqc_opc_add_udp_tunnel = 0x0B00;
constexpr uint16_t brak_aqc_opc_del_udp_tunnel = 0x0B01;
constexpr uint16_t brak_aqc_opc_set_rss_key = 0x0B02;
constexpr uint16_t brak_aqc_opc_set_rss_lut = 0x0B03;
constexpr uint16_t brak_aqc_opc_get_rss_key = 0x0B04;
constexpr uint16_t brak_aqc_opc_get_rss_lut = 0x0B05;

int32_t brak_aq_add_udp_tunnel(brak_hw* hw, uint16_t udp_port, uint8_t protocol_index, uint8_t* filter_index,
                               brak_aq_send_options* options);
int32_t brak_aq_del_udp_tunnel(brak_hw* hw, uint8_t index, brak_aq_send_options* options);
// The RSS key is 52 bytes.
int32_t brak_aq_get_set_rss_key(brak_hw* hw, uint16_t vsi_id, void* key, bool set);
int32_t brak_aq_set_rss_key(brak_hw* hw, uint16_t vsi_id, void* key);
int32_t brak_aq_get_rss_key(brak_hw* hw, uint16_t vsi_id, void* key);
int32_t brak_aq_get_set_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size, bool set);
int32_t brak_aq_set_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size);
int32_t brak_aq_get_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size);

// ---- firmware debug dump ----

constexpr uint16_t brak_aqc_opc_debug_dump_internals = 0xFF08;

int32_t brak_aq_debug_dump_internals(brak_hw* hw, uint8_t cluster_id, uint8_t table_id, uint32_t start_index,
                                     uint16_t buff_size, void* buff, uint16_t* ret_buff_size, uint8_t* ret_next_table,
                                     uint32_t* ret_next_index, brak_aq_send_options* options);

// ---- MAC-VLAN, VLAN and tag filters ----

constexpr uint16_t brak_aqc_opc_add_macvlan = 0x0250;
constexpr uint16_t brak_aqc_opc_remove_macvlan = 0x0251;
constexpr uint16_t brak_aqc_opc_add_vlan = 0x0252;
constexpr uint16_t brak_aqc_opc_remove_vlan = 0x0253;
constexpr uint16_t brak_aqc_opc_add_tag = 0x0255;
constexpr uint16_t brak_aqc_opc_remove_tag = 0x0256;
constexpr uint16_t brak_aqc_opc_update_tag = 0x0259;

// Elements of 16 bytes; adding marks perfect-match elements in the caller's list before sending.
int32_t brak_aq_add_macvlan(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                            brak_aq_send_options* options);
// Sent on the adapter's own ring, with the firmware's return code handed back.
int32_t brak_aq_add_macvlan_with_status(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                                        brak_aq_send_options* options, uint32_t* aq_status);
int32_t brak_aq_remove_macvlan(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                               brak_aq_send_options* options);
int32_t brak_aq_remove_macvlan_with_status(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                                           brak_aq_send_options* options, uint32_t* aq_status);
// Elements of 8 bytes.
int32_t brak_aq_add_vlan(brak_hw* hw, uint16_t seid, void* elements, uint8_t count, brak_aq_send_options* options);
int32_t brak_aq_remove_vlan(brak_hw* hw, uint16_t seid, void* elements, uint8_t count,
                            brak_aq_send_options* options);
int32_t brak_aq_add_tag(brak_hw* hw, bool direct_to_queue, uint16_t vsi_seid, uint16_t tag, uint16_t queue_num,
                        uint16_t* tags_used, uint16_t* tags_free, brak_aq_send_options* options);
int32_t brak_aq_remove_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint16_t* tags_used, uint16_t* tags_free,
                           brak_aq_send_options* options);
int32_t brak_aq_update_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t old_tag, uint16_t new_tag, uint16_t* tags_used,
                           uint16_t* tags_free, brak_aq_send_options* options);

// ---- control-packet filters ----

constexpr uint16_t brak_aqc_opc_add_control_packet_filter = 0x025A;
constexpr uint16_t brak_aqc_opc_remove_control_packet_filter = 0x025B;

// counters: four 16-bit values, or null.
int32_t brak_aq_add_remove_control_packet_filter(brak_hw* hw, const uint8_t* mac_addr, uint16_t ethtype,
                                                 uint16_t flags, uint16_t vsi_seid, uint16_t queue, bool is_add,
                                                 uint16_t* counters, brak_aq_send_options* options);
void brak_add_filter_to_drop_tx_flow_control_frames(brak_hw* hw, uint16_t seid);

// ---- DCB, VF messages, LLDP ----

constexpr uint16_t brak_aqc_opc_dcb_ignore_pfc = 0x0301;
constexpr uint16_t brak_aqc_opc_send_msg_to_vf = 0x0802;
constexpr uint16_t brak_aqc_opc_lldp_get_data = 0x0A00;
constexpr uint16_t brak_aqc_opc_lldp_update_events = 0x0A01;
constexpr uint16_t brak_aqc_opc_lldp_stop = 0x0A05;
constexpr uint16_t brak_aqc_opc_lldp_start = 0x0A06;
constexpr uint16_t brak_aqc_opc_get_cee_dcb_config = 0x0A07;
constexpr uint16_t brak_aqc_opc_lldp_agent_control = 0x0A09;
constexpr uint16_t brak_aqc_opc_lldp_restore = 0x0A0A;

int32_t brak_aq_dcb_ignore_pfc(brak_hw* hw, uint8_t tcmap, bool request, uint8_t* tcmap_ret,
                               brak_aq_send_options* options);
int32_t brak_aq_send_msg_to_vf(brak_hw* hw, uint16_t vfid, uint32_t v_opcode, uint32_t v_retval, uint8_t* msg,
                               uint16_t msglen, brak_aq_send_options* options);
int32_t brak_aq_lldp_update_events(brak_hw* hw, bool enable_update, brak_aq_send_options* options);
int32_t brak_aq_lldp_stop(brak_hw* hw, bool shutdown_agent, bool persist, brak_aq_send_options* options);
int32_t brak_aq_lldp_start(brak_hw* hw, bool persist, brak_aq_send_options* options);
int32_t brak_aq_lldp_agent_control(brak_hw* hw, bool start, brak_aq_send_options* options);
// setting: bit 0 of the answer, copied whatever the status.
int32_t brak_aq_lldp_restore(brak_hw* hw, uint8_t* setting, bool restore, brak_aq_send_options* options);
int32_t brak_aq_get_cee_dcb_config(brak_hw* hw, void* buffer, uint16_t size, brak_aq_send_options* options);
int32_t brak_aq_lldp_get_data(brak_hw* hw, uint8_t bridge_type, uint8_t data_type, void* buffer, uint16_t size,
                              uint16_t* local_len, uint16_t* remote_len, brak_aq_send_options* options);

// ---- proxy records and filter slots ----

constexpr uint16_t brak_aqc_opc_set_proxy_config = 0x0104;
constexpr uint16_t brak_aqc_opc_set_proxy_table_entry = 0x0105;
constexpr uint16_t brak_aqc_opc_set_filter_slot = 0x0120;
constexpr uint16_t brak_aqc_opc_get_filter_reason = 0x0121;
constexpr uint16_t brak_aqc_opc_clear_filter_slots = 0x025E;

int32_t brak_aq_set_proxy_config(brak_hw* hw, void* proxy_config, brak_aq_send_options* options);  // 20 bytes
int32_t brak_aq_set_proxy_table_entry(brak_hw* hw, void* entry, brak_aq_send_options* options);    // 60 bytes
// filter: a 144-byte block; required when setting.
int32_t brak_aq_set_filter_slot(brak_hw* hw, uint16_t slot, void* filter, bool set, bool no_tco, bool valid_a,
                                bool valid_b, brak_aq_send_options* options);
int32_t brak_aq_get_filter_reason(brak_hw* hw, uint16_t* reason, brak_aq_send_options* options);
int32_t brak_aq_clear_filter_slots(brak_hw* hw, brak_aq_send_options* options);

// ---- switch resources and port virtualizer ----

constexpr uint16_t brak_aqc_opc_get_switch_resources = 0x0204;
constexpr uint16_t brak_aqc_opc_add_port_virtualizer = 0x0220;

int32_t brak_aq_get_switch_resources(brak_hw* hw, uint8_t* count, void* buffer, uint8_t entries,
                                     brak_aq_send_options* options);
int32_t brak_aq_add_port_virtualizer(brak_hw* hw, uint16_t flags, uint16_t uplink_seid, uint16_t connected_seid,
                                     uint16_t* pv_seid);

// ---- multicast tags and mirror rules ----

constexpr uint16_t brak_aqc_opc_add_multicast_tag = 0x0257;
constexpr uint16_t brak_aqc_opc_remove_multicast_tag = 0x0258;
constexpr uint16_t brak_aqc_opc_add_mirror_rule = 0x0260;
constexpr uint16_t brak_aqc_opc_delete_mirror_rule = 0x0261;

int32_t brak_aq_add_multicast_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint8_t count, uint16_t* mr_list,
                                  uint16_t* tags_used, uint16_t* tags_free, brak_aq_send_options* options);
int32_t brak_aq_remove_multicast_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint16_t* tags_used,
                                     uint16_t* tags_free, brak_aq_send_options* options);
// The answers are delivered on success and when the firmware has no room for the rule.
int32_t brak_aq_add_mirror_rule(brak_hw* hw, uint16_t seid, uint16_t rule_type, uint16_t destination,
                                uint16_t count, uint16_t* mr_list, brak_aq_send_options* options, uint16_t* rule_id,
                                uint16_t* rules_used, uint16_t* rules_free);
int32_t brak_aq_delete_mirror_rule(brak_hw* hw, uint16_t seid, uint16_t rule_type, uint16_t rule_id, uint16_t count,
                                   uint16_t* mr_list, brak_aq_send_options* options, uint16_t* rules_used,
                                   uint16_t* rules_free);

// ---- alternate RAM, indirect ----

constexpr uint16_t brak_aqc_opc_alternate_write_indirect = 0x0901;
constexpr uint16_t brak_aqc_opc_alternate_read_indirect = 0x0903;

int32_t brak_aq_alternate_write_indirect(brak_hw* hw, uint32_t address, uint32_t dword_count, void* data);
int32_t brak_aq_alternate_read_indirect(brak_hw* hw, uint32_t address, uint32_t dword_count, void* buffer);

// ---- cloud filters ----

constexpr uint16_t brak_aqc_opc_add_cloud_filters = 0x025C;
constexpr uint16_t brak_aqc_opc_remove_cloud_filters = 0x025D;
constexpr uint16_t brak_aqc_opc_replace_cloud_filters = 0x025F;

// Elements of 64 bytes (the big forms: 128); tenant IDs of some tunnel types are moved in the caller's list.
int32_t brak_aq_add_cloud_filters(brak_hw* hw, uint16_t seid, void* elements, uint8_t count);
int32_t brak_aq_add_cloud_filters_big(brak_hw* hw, uint16_t seid, void* elements, uint8_t count);
int32_t brak_aq_remove_cloud_filters(brak_hw* hw, uint16_t seid, void* elements, uint8_t count);
int32_t brak_aq_remove_cloud_filters_big(brak_hw* hw, uint16_t seid, void* elements, uint8_t count);
// request: 5 bytes; buffer: 64 bytes, whose first half is copied over its second after the command.
int32_t brak_aq_replace_cloud_filters(brak_hw* hw, const uint8_t* request, uint8_t* buffer);

// ---- LLDP elements and local data ----

constexpr uint16_t brak_aqc_opc_lldp_add_element = 0x0A02;
constexpr uint16_t brak_aqc_opc_lldp_update_element = 0x0A03;
constexpr uint16_t brak_aqc_opc_lldp_delete_element = 0x0A04;
constexpr uint16_t brak_aqc_opc_lldp_set_local_data = 0x0A08;

int32_t brak_aq_lldp_add_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size, uint16_t element_len,
                                 uint16_t* mib_len, brak_aq_send_options* options);
int32_t brak_aq_lldp_update_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size, uint16_t old_len,
                                    uint16_t new_len, uint16_t offset, uint16_t* mib_len,
                                    brak_aq_send_options* options);
int32_t brak_aq_lldp_delete_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size,
                                    uint16_t element_len, uint16_t* mib_len, brak_aq_send_options* options);
int32_t brak_aq_lldp_set_local_data(brak_hw* hw, uint8_t type, void* buffer, uint16_t length,
                                    brak_aq_send_options* options);

// ---- filter control ----

struct brak_filter_control_settings {
    uint32_t pe_filt_num;    // hash filter size code, at most 10
    uint32_t pe_cntx_num;    // context size code, at most 9
    uint32_t fcoe_filt_num;  // FCoE filter size code, at most 5
    uint32_t fcoe_cntx_num;  // FCoE context size code, at most 3
    uint32_t hash_lut_size;  // 1: the large hash table
    uint8_t enable_fdir;
    uint8_t enable_ethtype;
    uint8_t enable_macvlan;
};

int32_t brak_validate_filter_settings(brak_hw* hw, const brak_filter_control_settings* settings);
int32_t brak_set_filter_control(brak_hw* hw, const brak_filter_control_settings* settings);

// ---- descriptor dump ----

// With this bit in both masks the dump also shows the buffer.
constexpr uint32_t BRAK_DEBUG_AQ_DESC_BUFFER = 0x04000000;

void brak_dump_aq_desc(brak_hw* hw, uint32_t mask, const brak_aq_desc* desc, const void* buffer,
                       uint16_t buffer_length);

// ---- PHY debug mode and PHY registers through the firmware ----

constexpr uint16_t brak_aqc_opc_set_phy_debug = 0x0622;
constexpr uint16_t brak_aqc_opc_set_phy_register = 0x0628;
constexpr uint16_t brak_aqc_opc_get_phy_register = 0x0629;

int32_t brak_aq_set_phy_debug(brak_hw* hw, uint8_t flags, brak_aq_send_options* options);
// PHY select 1 is the external PHY; the MDIO interface number is sent only with capability flag 0x40.
int32_t brak_aq_set_phy_register(brak_hw* hw, uint8_t phy_select, uint8_t device_address, bool page_change,
                                 bool set_interface, uint8_t interface_number, uint32_t reg, uint32_t value,
                                 brak_aq_send_options* options);
int32_t brak_aq_get_phy_register(brak_hw* hw, uint8_t phy_select, uint8_t device_address, bool page_change,
                                 bool set_interface, uint8_t interface_number, uint32_t reg, uint32_t* value,
                                 brak_aq_send_options* options);

// ---- link and PHY commands (brak_common_link.cpp) ----

constexpr uint16_t brak_aqc_opc_get_phy_abilities = 0x0600;
constexpr uint16_t brak_aqc_opc_set_phy_config = 0x0601;
constexpr uint16_t brak_aqc_opc_set_mac_config = 0x0603;
constexpr uint16_t brak_aqc_opc_set_link_restart_an = 0x0605;
constexpr uint16_t brak_aqc_opc_get_link_status = 0x0607;
constexpr uint16_t brak_aqc_opc_set_phy_int_mask = 0x0613;
constexpr uint16_t brak_aqc_opc_local_advt_reg = 0x0614;
constexpr uint16_t brak_aqc_opc_get_partner_advt = 0x0616;
constexpr uint16_t brak_aqc_opc_set_lb_modes = 0x0618;
constexpr uint16_t brak_aqc_opc_run_phy_activity = 0x0626;

// The PHY-abilities answer of 0x0600: bytes 0-3 PHY types, 4 link speeds, 5 abilities, 6-7 EEE
// capability, 8-11 EEE control word, 12-13 low-power word (13 also the extended PHY types), 14 FEC,
// 20-22 module type.
constexpr uint16_t BRAK_PHY_ABILITIES_SIZE = 536;

// The PHY configuration of 0x0601 (descriptor bytes 16-31).
struct brak_phy_config {
    uint32_t phy_type;
    uint8_t link_speed;
    uint8_t abilities;
    uint16_t eee_capability;
    uint32_t eeer;
    uint16_t low_power_ctrl;  // the low byte, and the extended PHY types in the high byte
    uint8_t fec_config;
};

// The two low-power-idle status fields of the port statistics.
struct brak_lpi_stats {
    uint32_t tx_lpi_status;
    uint32_t rx_lpi_status;
};

int32_t brak_aq_get_phy_capabilities(brak_hw* hw, bool qualified_modules, bool report_current, uint8_t* abilities,
                                     brak_aq_send_options* options);
int32_t brak_aq_set_phy_config(brak_hw* hw, const brak_phy_config* config, brak_aq_send_options* options);
int32_t brak_aq_set_mac_config(brak_hw* hw, uint16_t max_frame_size, bool crc_enable, uint16_t pacing,
                               bool drop_mode, brak_aq_send_options* options);
int32_t brak_aq_set_link_restart_an(brak_hw* hw, bool enable_link, brak_aq_send_options* options);
int32_t brak_aq_get_link_info(brak_hw* hw, bool enable_events, brak_link_status* copy,
                              brak_aq_send_options* options);
int32_t brak_aq_set_phy_int_mask(brak_hw* hw, uint16_t mask, brak_aq_send_options* options);
int32_t brak_aq_get_local_advt_reg(brak_hw* hw, uint64_t* value, brak_aq_send_options* options);
int32_t brak_aq_set_local_advt_reg(brak_hw* hw, uint64_t value, brak_aq_send_options* options);
int32_t brak_aq_get_partner_advt(brak_hw* hw, uint64_t* value, brak_aq_send_options* options);
int32_t brak_aq_set_lb_modes(brak_hw* hw, uint8_t a, uint8_t b, uint8_t c, brak_aq_send_options* options);
int32_t brak_aq_run_phy_activity(brak_hw* hw, uint16_t activity, uint32_t command, uint32_t* result0,
                                 uint32_t* result1, uint32_t* result2, brak_aq_send_options* options);

int32_t brak_update_link_info(brak_hw* hw);
int32_t brak_get_link_status(brak_hw* hw, bool* link_up);
uint32_t brak_get_link_speed(brak_hw* hw);
uint32_t brak_get_media_type(brak_hw* hw);
// failures: bit 0 the abilities query, bit 1 the configuration, bit 2 the link refresh failed.
int32_t brak_set_fc(brak_hw* hw, uint8_t* failures, bool restart);
int32_t brak_set_eee(brak_hw* hw, bool enable);

int32_t brak_read_phy_register_clause22(brak_hw* hw, uint16_t reg, uint8_t phy_address, uint16_t* value);
int32_t brak_write_phy_register_clause22(brak_hw* hw, uint16_t reg, uint8_t phy_address, uint16_t value);
int32_t brak_read_phy_register_clause45(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address,
                                        uint16_t* value);
int32_t brak_write_phy_register_clause45(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address,
                                         uint16_t value);
// Clause 45 or clause 22 by the device's group; BRAK_ERR_UNKNOWN_PHY for devices of neither.
int32_t brak_read_phy_register(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address, uint16_t* value);
int32_t brak_write_phy_register(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address, uint16_t value);
uint8_t brak_get_phy_address(brak_hw* hw, uint8_t port);

int32_t brak_blink_phy_link_led(brak_hw* hw, uint32_t seconds, uint32_t interval);
int32_t brak_led_get_phy(brak_hw* hw, uint16_t* reg_out, uint16_t* value_out);
int32_t brak_led_get_reg(brak_hw* hw, uint16_t reg, uint32_t* value);
int32_t brak_led_set_reg(brak_hw* hw, uint16_t reg, uint32_t value);
int32_t brak_led_set_phy(brak_hw* hw, bool on, uint16_t reg, uint32_t mode);

int32_t brak_get_lpi_status(brak_hw* hw, brak_lpi_stats* stats);
int32_t brak_get_lpi_counters(brak_hw* hw, uint32_t* first, uint32_t* second, bool* from_registers);
int32_t brak_get_lpi_duration(brak_hw* hw, const brak_lpi_stats* stats, uint64_t* first, uint64_t* second);
int32_t brak_update_lpi_stats(brak_hw* hw, bool* offsets_loaded, uint32_t* first_offset, uint64_t* first_total,
                              uint32_t* second_offset, uint64_t* second_total);

// ---- package profile commands (brak_common_profile.cpp) ----

constexpr uint16_t brak_aqc_opc_write_flexpak = 0x0270;
constexpr uint16_t brak_aqc_opc_get_flexpak_list = 0x0271;

// Segment and section types of a profile package.
constexpr uint32_t BRAK_FLEXPAK_SEGMENT_PROFILE = 0x11;
constexpr uint32_t BRAK_FLEXPAK_SECTION_WRITE = 0x0800;
constexpr uint32_t BRAK_FLEXPAK_SECTION_AQ = 0x0801;
constexpr uint32_t BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE = 0x1800;
constexpr uint32_t BRAK_FLEXPAK_SECTION_AQ_DONE = 0x1801;
constexpr uint32_t BRAK_FLEXPAK_SECTION_INFO = 0x0010;
constexpr uint32_t BRAK_FLEXPAK_INFO_SIZE = 64;

// The package and the profile are the caller's buffers of the given byte sizes: every offset and
// count inside them is checked against the size, and a profile that does not hold what it names
// is refused with BRAK_ERR_PARAM.
int32_t brak_aq_write_flexpak(brak_hw* hw, void* buffer, uint16_t size, uint32_t track_id, uint32_t* error_offset,
                              uint32_t* error_info, brak_aq_send_options* options);
int32_t brak_aq_get_flexpak_list(brak_hw* hw, void* buffer, uint16_t size, uint8_t flags,
                                 brak_aq_send_options* options);
// The first segment of a type, or null; segment_size receives the bytes from it to the package's end.
uint8_t* brak_flexpak_find_segment(uint32_t segment_type, uint8_t* package, uint32_t package_size,
                                   uint32_t* segment_size);
// The first section of a type in a profile segment, or null (also when the segment is no profile).
uint8_t* brak_flexpak_find_section(uint32_t section_type, uint8_t* profile, uint32_t profile_size);
// data: a command section's data (opcode, flags, 16 parameter bytes, data length, data).
int32_t brak_flexpak_exec_aq_section(brak_hw* hw, uint8_t* data, uint32_t data_size);
int32_t brak_flexpak_validate_profile(brak_hw* hw, const uint8_t* profile, uint32_t profile_size, uint32_t track_id,
                                      bool rollback);
int32_t brak_flexpak_write_profile(brak_hw* hw, uint8_t* profile, uint32_t profile_size, uint32_t track_id);
int32_t brak_flexpak_rollback_profile(brak_hw* hw, uint8_t* profile, uint32_t profile_size, uint32_t track_id);
// info: a buffer of BRAK_FLEXPAK_INFO_SIZE bytes.
int32_t brak_flexpak_add_profile_info(brak_hw* hw, const uint8_t* profile, uint32_t profile_size, uint8_t* info,
                                      uint32_t track_id);
