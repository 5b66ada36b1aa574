// The newest generation's PHY, link and link-topology commands: PHY capabilities and configuration,
// link information and its refresh, the PHY-type vocabulary with its media types and speed classes,
// the event mask, MAC loopback, PHY commands, topology nodes and the devices behind them (module
// EEPROM, I2C, MDIO, topology-device NVM). Every command goes through dravo_aci_send_cmd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravo_common_fc.h"
#include "dravo_type.h"

// Opcodes.
constexpr uint16_t DRAVO_ACI_OPC_GET_PHY_CAPS = 0x0600;
constexpr uint16_t DRAVO_ACI_OPC_SET_PHY_CFG = 0x0601;
constexpr uint16_t DRAVO_ACI_OPC_SET_MAC_CFG = 0x0603;
constexpr uint16_t DRAVO_ACI_OPC_RESTART_AN = 0x0605;
constexpr uint16_t DRAVO_ACI_OPC_GET_LINK_STATUS = 0x0607;
constexpr uint16_t DRAVO_ACI_OPC_SET_EVENT_MASK = 0x0613;
constexpr uint16_t DRAVO_ACI_OPC_SET_MAC_LB = 0x0619;
constexpr uint16_t DRAVO_ACI_OPC_SEND_PHY_CMD = 0x0622;
// 0x06E0 (topology node): dravo_ruvik_aci.h
constexpr uint16_t DRAVO_ACI_OPC_CMD_06E1 = 0x06E1;
constexpr uint16_t DRAVO_ACI_OPC_READ_I2C = 0x06E2;
constexpr uint16_t DRAVO_ACI_OPC_WRITE_I2C = 0x06E3;
constexpr uint16_t DRAVO_ACI_OPC_READ_MDIO = 0x06E4;
constexpr uint16_t DRAVO_ACI_OPC_WRITE_MDIO = 0x06E5;
constexpr uint16_t DRAVO_ACI_OPC_SET_PORT_ID_LED = 0x06E9;
constexpr uint16_t DRAVO_ACI_OPC_CMD_06EC = 0x06EC;
constexpr uint16_t DRAVO_ACI_OPC_CMD_06ED = 0x06ED;
constexpr uint16_t DRAVO_ACI_OPC_SFF_EEPROM = 0x06EE;
constexpr uint16_t DRAVO_ACI_OPC_PROG_TOPO_DEV_NVM = 0x06F2;
constexpr uint16_t DRAVO_ACI_OPC_READ_TOPO_DEV_NVM = 0x06F3;

// Report modes of 0x0600 (bit 0 asks for the qualified-module list).
constexpr uint16_t DRAVO_ACI_REPORT_TOPO_CAP_NO_MEDIA = 0;
constexpr uint16_t DRAVO_ACI_REPORT_QUAL_MODS = 1;
constexpr uint16_t DRAVO_ACI_REPORT_TOPO_CAP_MEDIA = 2;
constexpr uint16_t DRAVO_ACI_REPORT_ACTIVE_CFG = 4;
constexpr uint16_t DRAVO_ACI_REPORT_DFLT_CFG = 8;
constexpr uint16_t DRAVO_ACI_REPORT_MODE_INVALID_BITS = 0xF1;

// Bits of the capabilities' and configuration's caps byte.
constexpr uint8_t DRAVO_ACI_PHY_EN_TX_LINK_PAUSE = 0x01;
constexpr uint8_t DRAVO_ACI_PHY_EN_RX_LINK_PAUSE = 0x02;
constexpr uint8_t DRAVO_ACI_PHY_LOW_POWER = 0x04;
constexpr uint8_t DRAVO_ACI_PHY_EN_LINK = 0x08;
constexpr uint8_t DRAVO_ACI_PHY_AN_MODE = 0x10;  // must be clear when configuring
constexpr uint8_t DRAVO_ACI_PHY_EN_AUTO_UPDATE = 0x20;
constexpr uint8_t DRAVO_ACI_PHY_LPLU = 0x01;      // low_power_ctrl_an
constexpr uint16_t DRAVO_ACI_PHY_EEER_EN = 0x03;  // eeer_value

// PHY capabilities as 0x0600 returns them (560 bytes).
#pragma pack(push, 1)
struct dravo_aci_get_phy_caps_data {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t caps;
    uint8_t low_power_ctrl_an;
    uint16_t eee_cap;
    uint16_t eeer_value;
    uint8_t phy_id_oui[4];
    uint8_t phy_fw_ver[8];
    uint8_t link_fec_options;
    uint8_t module_compliance_enforcement;
    uint8_t extended_compliance_code;
    uint8_t module_type[3];
    uint8_t qualified_modules[520];  // count and list, not read
};
#pragma pack(pop)
static_assert(sizeof(dravo_aci_get_phy_caps_data) == 560);
static_assert(offsetof(dravo_aci_get_phy_caps_data, caps) == 16);
static_assert(offsetof(dravo_aci_get_phy_caps_data, phy_id_oui) == 22);
static_assert(offsetof(dravo_aci_get_phy_caps_data, phy_fw_ver) == 26);
static_assert(offsetof(dravo_aci_get_phy_caps_data, link_fec_options) == 34);
static_assert(offsetof(dravo_aci_get_phy_caps_data, module_type) == 37);

// PHY configuration as 0x0601 takes it (24 bytes).
#pragma pack(push, 1)
struct dravo_aci_set_phy_cfg_data {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t caps;
    uint8_t low_power_ctrl_an;
    uint16_t eee_cap;
    uint16_t eeer_value;
    uint8_t link_fec_opt;
    uint8_t module_compliance_enforcement;
};
#pragma pack(pop)
static_assert(sizeof(dravo_aci_set_phy_cfg_data) == sizeof(dravo_phy_info::curr_user_phy_cfg));
static_assert(offsetof(dravo_aci_set_phy_cfg_data, eeer_value) == 20);

// The link information buffer of 0x0607 (51 bytes).
#pragma pack(push, 1)
struct dravo_aci_get_link_status_data {
    uint8_t topo_media_conflict;
    uint8_t link_cfg_err;
    uint8_t link_info;
    uint8_t an_info;
    uint8_t ext_info;
    uint8_t rsvd1;
    uint16_t max_frame_size;
    uint8_t fec_pacing;  // bits 0-2 FEC, bits 3-7 pacing
    uint8_t rsvd2;
    uint16_t link_speed;
    uint8_t rsvd3[4];
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t rsvd4[19];
};
#pragma pack(pop)
static_assert(sizeof(dravo_aci_get_link_status_data) == 51);
static_assert(offsetof(dravo_aci_get_link_status_data, max_frame_size) == 6);
static_assert(offsetof(dravo_aci_get_link_status_data, link_speed) == 10);
static_assert(offsetof(dravo_aci_get_link_status_data, phy_type_low) == 16);
static_assert(offsetof(dravo_aci_get_link_status_data, phy_type_high) == 24);

// Bits of the link information.
constexpr uint8_t DRAVO_ACI_LINK_UP = 0x01;
constexpr uint8_t DRAVO_ACI_MEDIA_AVAILABLE = 0x40;
constexpr uint8_t DRAVO_ACI_AN_COMPLETED = 0x01;
constexpr uint8_t DRAVO_ACI_LINK_PAUSE_TX = 0x20;
constexpr uint8_t DRAVO_ACI_LINK_PAUSE_RX = 0x40;
constexpr uint8_t DRAVO_ACI_FEC_MASK = 0x07;
constexpr uint8_t DRAVO_ACI_PACING_SHIFT = 3;

// link_speed bits and the speed classes of the PHY types.
constexpr uint16_t DRAVO_ACI_LINK_SPEED_10MB = 0x01;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_100MB = 0x02;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_1000MB = 0x04;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_2500MB = 0x08;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_5GB = 0x10;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_10GB = 0x20;
constexpr uint16_t DRAVO_ACI_LINK_SPEED_25GB = 0x80;

// Media types of this generation (beside DRAVO_MEDIA_* of dravo_type.h).
constexpr uint32_t DRAVO_MEDIA_DA = 8;
constexpr uint32_t DRAVO_MEDIA_AUI = 9;
// A PHY type whose media the port's topology decides (backplane when its AUI node is found, else AUI).
constexpr uint32_t DRAVO_MEDIA_TOPOLOGY_QUERY = 0xFFFFFFFF;

// Flow-control mode of this generation beside DRAVO_FC_* (dravo_common_fc.h): as the media
// capabilities' pause bits say.
constexpr uint32_t DRAVO_FC_AUTO = 4;

// PHY-type bits (low word) the code names.
constexpr uint64_t DRAVO_PHY_TYPE_LOW_1000BASE_T = 1ULL << 2;
constexpr uint64_t DRAVO_PHY_TYPE_LOW_1G_SGMII = 1ULL << 6;
constexpr uint64_t DRAVO_PHY_TYPE_LOW_25G_AUI_C2C = 1ULL << 29;
constexpr uint32_t DRAVO_PHY_TYPE_HIGH_MAX_INDEX = 4;

// The topology node-type-and-context byte of the port's AUI node.
constexpr uint8_t DRAVO_TOPO_NODE_PORT_AUI = 0x26;
constexpr uint8_t DRAVO_TOPO_NODE_MAX_INDEX = 9;

// Parameters of 0x06E0 and 0x06E1: the caller's request block in bytes 16-31, the answer's node
// handle in bytes 20-21 and part number in byte 22.
#pragma pack(push, 1)
struct dravo_aci_get_link_topo {
    uint8_t lport_num;
    uint8_t lport_num_valid;
    uint8_t node_type_ctx;
    uint8_t index;
    uint16_t node_handle;
    uint8_t node_part_num;
    uint8_t rsvd[9];
};
#pragma pack(pop)
static_assert(sizeof(dravo_aci_get_link_topo) == 16);
static_assert(offsetof(dravo_aci_get_link_topo, node_handle) == 4);

// A 48-bit topology address as bytes 16-21 of the topology commands carry it.
struct dravo_aci_topo_addr {
    uint32_t low;
    uint16_t high;
};

// The MDIO bus address must be below this; byte 22 carries it plus 32 x (selector + 1).
constexpr uint8_t DRAVO_ACI_MDIO_BUS_ADDR_LIMIT = 32;
// I2C data lengths (low 4 bits of the parameter byte) of writes are at most 4 bytes.
constexpr uint8_t DRAVO_ACI_I2C_DATA_SIZE_MASK = 0x0F;
constexpr uint8_t DRAVO_ACI_I2C_WRITE_MAX = 4;
// Topology-device NVM reads return 1 to 8 bytes.
constexpr uint16_t DRAVO_ACI_TOPO_DEV_NVM_READ_MAX = 8;
// Module EEPROM memory offsets are below 256.
constexpr uint16_t DRAVO_ACI_SFF_OFFSET_LIMIT = 256;

// PHY capabilities and configuration.
int32_t dravo_aci_get_phy_caps(dravo_hw* hw, bool qual_mods, uint8_t report_mode, dravo_aci_get_phy_caps_data* pcaps);
int32_t dravo_aci_set_phy_cfg(dravo_hw* hw, dravo_aci_set_phy_cfg_data* cfg);
void dravo_copy_phy_caps_to_cfg(const dravo_aci_get_phy_caps_data* caps, dravo_aci_set_phy_cfg_data* cfg);
bool dravo_phy_caps_equals_cfg(const dravo_aci_get_phy_caps_data* caps, const dravo_aci_set_phy_cfg_data* cfg);
void dravo_update_phy_type(uint64_t* phy_type_low, uint64_t* phy_type_high, uint16_t speed_bitmap);
// The capability dump every 0x0600 prints.
void dravo_dump_phy_caps(uint8_t report_mode, const dravo_aci_get_phy_caps_data* caps);
// The name of one PHY-type bit (high: bit of phy_type_high); null beyond the table.
const char* dravo_phy_type_name(bool high, uint32_t bit);

// Link.
int32_t dravo_aci_get_link_info(dravo_hw* hw, bool ena_lse, dravo_link_status* link);
int32_t dravo_update_link_info(dravo_hw* hw);
int32_t dravo_get_link_status(dravo_hw* hw, bool* link_up);
uint32_t dravo_get_media_type_from_phy_type(dravo_hw* hw);
// The media type of PHY types alone: DRAVO_MEDIA_TOPOLOGY_QUERY when the port's topology decides.
uint32_t dravo_media_type_of_phy_types(uint64_t phy_type_low, uint64_t phy_type_high, uint8_t module_type1);
// Stores a 0x0607 answer in the current link information (the previous one kept) and the
// flow-control mode; lse_ena is bit 0 of descriptor byte 18.
void dravo_store_link_status(dravo_hw* hw, const dravo_aci_get_link_status_data* data, uint8_t lse_ena);
int32_t dravo_aci_set_mac_cfg(dravo_hw* hw, uint16_t max_frame_size, bool auto_drop);
int32_t dravo_aci_set_link_restart_an(dravo_hw* hw, bool ena_link);
int32_t dravo_aci_set_event_mask(dravo_hw* hw, uint8_t port_num, uint16_t mask);
int32_t dravo_aci_set_mac_loopback(dravo_hw* hw, bool ena_lpbk);
int32_t dravo_aci_send_phy_cmd(dravo_hw* hw, uint8_t port_num, uint8_t cmd_flags, uint8_t arg);

// Link topology and the devices behind it.
int32_t dravo_aci_get_link_topo_node(dravo_hw* hw, dravo_aci_get_link_topo* cmd, uint16_t* node_handle,
                                     uint8_t* node_part_num);
int32_t dravo_find_link_topo_node(dravo_hw* hw, uint8_t node_type_ctx, uint8_t node_part_number,
                                  uint16_t* node_handle);
int32_t dravo_aci_cmd_06e1(dravo_hw* hw, dravo_aci_get_link_topo* cmd, uint16_t* value);
int32_t dravo_aci_read_i2c(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint16_t bus_addr, uint16_t reg_addr,
                           uint8_t params, uint8_t* data);
int32_t dravo_aci_write_i2c(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint16_t bus_addr, uint16_t reg_addr,
                            uint8_t params, const uint8_t* data);
int32_t dravo_aci_read_mdio(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint8_t mdio_bus_addr, uint8_t selector,
                            uint16_t reg, uint16_t* value);
int32_t dravo_aci_write_mdio(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint8_t mdio_bus_addr, uint8_t selector,
                             uint16_t reg, uint16_t value);
int32_t dravo_aci_set_port_id_led(dravo_hw* hw, bool orig_mode);
int32_t dravo_aci_cmd_06ec(dravo_hw* hw, uint16_t value16, uint8_t value8a, uint8_t value8b);
int32_t dravo_aci_cmd_06ed(dravo_hw* hw, uint16_t value16, uint8_t value8, bool* flag);
int32_t dravo_aci_sff_eeprom(dravo_hw* hw, uint16_t lport, uint8_t bus_addr, uint16_t mem_addr, uint8_t page,
                             uint8_t bank, uint8_t* data, uint16_t length, bool write);
int32_t dravo_aci_prog_topo_dev_nvm(dravo_hw* hw, const uint8_t topo_params[4]);
int32_t dravo_aci_read_topo_dev_nvm(dravo_hw* hw, const uint8_t topo_params[4], uint32_t start_address,
                                    uint8_t* data, uint16_t length);
