// The 10G shared code's records: status numbers, MAC types and family codes, the register-offset
// tables of the controller generations, the five operation tables and the hardware record of one
// PCI function.
#pragma once

#include <cstdint>

#include "koptypes.h"

// ---- status numbers: 0 success, 0x7FFFFFFF an empty operation slot, negative numbers errors ----

constexpr int32_t DRAVO_SUCCESS = 0;
constexpr int32_t DRAVO_NOT_IMPLEMENTED = 0x7FFFFFFF;
constexpr int32_t DRAVO_ERR_EEPROM = -1;
constexpr int32_t DRAVO_ERR_PHY = -3;
constexpr int32_t DRAVO_ERR_CONFIG = -4;
constexpr int32_t DRAVO_ERR_PARAM = -5;
constexpr int32_t DRAVO_ERR_LINK_SETUP = -8;
constexpr int32_t DRAVO_ERR_INVALID_MAC_ADDR = -10;
constexpr int32_t DRAVO_ERR_DEVICE_NOT_SUPPORTED = -11;
constexpr int32_t DRAVO_ERR_PRIMARY_REQUESTS_PENDING = -12;
constexpr int32_t DRAVO_ERR_INVALID_LINK_SETTINGS = -13;
constexpr int32_t DRAVO_ERR_AUTONEG_NOT_COMPLETE = -14;
constexpr int32_t DRAVO_ERR_RESET_FAILED = -15;
constexpr int32_t DRAVO_ERR_SWFW_SYNC = -16;
constexpr int32_t DRAVO_ERR_PHY_ADDR_INVALID = -17;
constexpr int32_t DRAVO_ERR_I2C = -18;
constexpr int32_t DRAVO_ERR_SFP_NOT_SUPPORTED = -19;
constexpr int32_t DRAVO_ERR_SFP_NOT_PRESENT = -20;
constexpr int32_t DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT = -21;
constexpr int32_t DRAVO_ERR_NO_SAN_ADDR_PTR = -22;
constexpr int32_t DRAVO_ERR_STPL_REINIT_FAILED = -23;
constexpr int32_t DRAVO_ERR_EEPROM_VERSION = -24;
constexpr int32_t DRAVO_ERR_NO_SPACE = -25;
constexpr int32_t DRAVO_ERR_OVERTEMP = -26;
constexpr int32_t DRAVO_ERR_FC_NOT_NEGOTIATED = -27;
constexpr int32_t DRAVO_ERR_SFP_SETUP_NOT_COMPLETE = -30;
constexpr int32_t DRAVO_ERR_PBA_SECTION = -31;
constexpr int32_t DRAVO_ERR_INVALID_ARGUMENT = -32;
constexpr int32_t DRAVO_ERR_HOST_INTERFACE_COMMAND = -33;
constexpr int32_t DRAVO_ERR_OUT_OF_MEM = -34;
constexpr int32_t DRAVO_ERR_BYPASS = -35;
constexpr int32_t DRAVO_ERR_FEATURE_NOT_SUPPORTED = -36;
constexpr int32_t DRAVO_ERR_STPL_CMD_INCOMPLETE = -38;
constexpr int32_t DRAVO_ERR_FW_RESP_INVALID = -39;
constexpr int32_t DRAVO_ERR_TOKEN_RETRY = -40;
constexpr int32_t DRAVO_ERR_MBX = -41;
constexpr int32_t DRAVO_ERR_MBX_NOMSG = -42;
constexpr int32_t DRAVO_ERR_NOT_READY = -43;
constexpr int32_t DRAVO_ERR_NOT_SUPPORTED = -45;
constexpr int32_t DRAVO_ERR_NVM_RECORD_NOT_FOUND = -50;
constexpr int32_t DRAVO_ERR_SR_CHECKSUM = -51;
constexpr int32_t DRAVO_ERR_NVM_BLANK_MODE = -53;
// Command-interface failures of the newest generation.
constexpr int32_t DRAVO_ERR_ACI_ERROR = -100;
constexpr int32_t DRAVO_ERR_ACI_DISABLED = -101;
constexpr int32_t DRAVO_ERR_ACI_TIMEOUT = -102;
constexpr int32_t DRAVO_ERR_ACI_BUSY = -103;
constexpr int32_t DRAVO_ERR_ACI_NO_WORK = -104;
constexpr int32_t DRAVO_ERR_ACI_NO_EVENTS = -105;

// ---- MAC types (0: not yet classified) and the access layer's family codes ----

enum dravo_mac_type : uint32_t {
    dravo_mac_unknown = 0,
    dravo_mac_olvan = 1,
    dravo_mac_nerit = 2,
    dravo_mac_nerit_vf = 3,
    dravo_mac_Tovik = 4,
    dravo_mac_Tovik_vf = 5,
    dravo_mac_Sarvo = 6,
    dravo_mac_SarvoEM_x = 7,
    dravo_mac_SarvoEM_a = 8,
    dravo_mac_Sarvo_vf = 9,
    dravo_mac_SarvoEM_x_vf = 10,
    dravo_mac_SarvoEM_a_vf = 11,
    dravo_mac_Ruvik = 12,
    dravo_mac_Ruvik_vf = 13,
    dravo_num_macs = 13,
};

// Family codes (KOP_MAC_TYPE of module 3). The codes of the physical functions rise with the
// generation; every virtual function has one code.
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_OLVAN = 0x30001;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_NERIT = 0x30002;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_TOVIK = 0x30003;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_SARVO = 0x30004;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_SARVOEM_X = 0x30005;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_SARVOEM_A = 0x30006;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_RUVIK = 0x30007;
constexpr KOP_MAC_TYPE KOP_DRAVO_FAMILY_VF = 0x30064;

// ---- register-offset tables: one per group of MAC types ----

constexpr uint32_t DRAVO_REG_MAP_ENTRIES = 24;
enum dravo_reg_map_index : uint32_t {
    DRAVO_REG_EEC = 0,             // EEPROM control register
    DRAVO_REG_FLA = 1,             // flash access register
    DRAVO_REG_GRC = 3,             // control register; bit 6 reloads the PHY image (Tovik)
    DRAVO_REG_FACTPS = 4,          // LAN-function and manageability clock register
    DRAVO_REG_SWSM = 5,            // software semaphore register
    DRAVO_REG_SW_FW_SYNC = 6,      // software/firmware synchronisation register
    DRAVO_REG_FWSM = 7,            // firmware semaphore register
    DRAVO_REG_I2C_CLK_IN = 16,     // I2C clock-in bit
    DRAVO_REG_I2C_CLK_OUT = 17,    // I2C clock-out bit
    DRAVO_REG_I2C_DATA_IN = 18,    // I2C data-in bit
    DRAVO_REG_I2C_DATA_OUT = 19,   // I2C data-out bit
    DRAVO_REG_I2C_DATA_OE_N = 20,  // I2C data output-enable bit (active low; 0: none)
    DRAVO_REG_I2C_BB_EN = 21,      // I2C bit-bang enable bit (0: none)
    DRAVO_REG_I2C_CLK_OE_N = 22,   // I2C clock output-enable bit (active low; 0: none)
    DRAVO_REG_I2CCTL = 23,         // I2C control register
};

// Entries 2 and 8 to 15 are carried but read by no operation.
inline constexpr uint32_t dravo_reg_map_A[DRAVO_REG_MAP_ENTRIES] = {
    0x10010, 0x1001C, 0x10200, 0x10210, 0x10150, 0x10140,  0x10160,  0x10148, 0x1, 0x2, 0x4, 0x1000000,
    0x2000000, 0x4000000, 0x11088, 0x1108C, 0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0x28,
};
inline constexpr uint32_t dravo_reg_map_B[DRAVO_REG_MAP_ENTRIES] = {
    0x10010, 0x1001C, 0x10200, 0x10210, 0x10150, 0x10140,  0x10160,  0x10148, 0x2, 0x4, 0x8, 0x2000000,
    0x4000000, 0x8000000, 0x11088, 0x1108C, 0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0x28,
};
inline constexpr uint32_t dravo_reg_map_C[DRAVO_REG_MAP_ENTRIES] = {
    0x10010, 0x1001C, 0x10200, 0x10210, 0x10150, 0x10140, 0x10160, 0x10148, 0x2,   0x4,    0x8,    0x2000000,
    0x4000000, 0x8000000, 0x11508, 0x11510, 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000, 0x15F5C,
};
inline constexpr uint32_t dravo_reg_map_D[DRAVO_REG_MAP_ENTRIES] = {
    0x10010, 0x1001C, 0x10200, 0x10210, 0x10150, 0x10140, 0x10160, 0x10148, 0x2,   0x4,    0x8,    0x2000000,
    0x4000000, 0x8000000, 0x11508, 0x11510, 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000, 0x15F5C,
};
inline constexpr uint32_t dravo_reg_map_E[DRAVO_REG_MAP_ENTRIES] = {
    0x15FF8, 0x15F68, 0x15F64, 0x15F6C, 0x15FEC, 0x15F70, 0x15F78, 0x15F74, 0x2,   0x4,    0x8,    0x2000000,
    0x4000000, 0x8000000, 0x11508, 0x11510, 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000, 0x15F5C,
};

// ---- the hardware record and its operation tables ----

struct dravo_hw;

// Link speed bits (32-bit sets; 0 is none or unknown).
constexpr uint32_t DRAVO_LINK_SPEED_UNKNOWN = 0;
constexpr uint32_t DRAVO_LINK_SPEED_10_FULL = 0x2;
constexpr uint32_t DRAVO_LINK_SPEED_100_FULL = 0x8;
constexpr uint32_t DRAVO_LINK_SPEED_1GB_FULL = 0x20;
constexpr uint32_t DRAVO_LINK_SPEED_10GB_FULL = 0x80;
constexpr uint32_t DRAVO_LINK_SPEED_2_5GB_FULL = 0x400;
constexpr uint32_t DRAVO_LINK_SPEED_5GB_FULL = 0x800;

// Media types (0 not determined).
constexpr uint32_t DRAVO_MEDIA_UNKNOWN = 0;
constexpr uint32_t DRAVO_MEDIA_FIBER = 1;
constexpr uint32_t DRAVO_MEDIA_FIBER_FIXED = 2;
constexpr uint32_t DRAVO_MEDIA_FIBER_QSFP = 3;
constexpr uint32_t DRAVO_MEDIA_COPPER = 4;
constexpr uint32_t DRAVO_MEDIA_BACKPLANE = 5;
constexpr uint32_t DRAVO_MEDIA_CX4 = 6;

// The next-address routine of the address-list updates: the address at *cursor, advancing the
// cursor, with the pool it belongs to.
using dravo_mc_addr_itr = uint8_t* (*)(dravo_hw* hw, uint8_t** cursor, uint32_t* pool);

// One protected EEPROM block: a block that keeps its contents when a new image is written.
struct dravo_protected_block {
    uint16_t word = 0;            // EEPROM word, or the word that holds the section pointer
    uint32_t type = 0;            // one bit per kind of block
    uint8_t pointer = 0;          // word names a section pointer
    uint32_t offset = 0;          // words added to the section pointer
    uint32_t size = 0;            // words; 0: computed by get_protected_block_size
    uint32_t write_mask = 0;      // bits 15:0: 1 bits come from the saved data
    uint16_t* buffer = nullptr;   // the caller's words
};

// Kinds of protected blocks that have a size rule of their own.
constexpr uint32_t DRAVO_PROTECTED_BLOCK_BYTE_LENGTH = 0x80;     // (word at pointer + 1) >> 1
constexpr uint32_t DRAVO_PROTECTED_BLOCK_WORD_COUNT = 0x200;     // (word at pointer) + 1
constexpr uint32_t DRAVO_PROTECTED_BLOCK_SIGNED = 0x1000;        // (high byte of word at pointer + 1) >> 1

struct dravo_mac_ops {
    int32_t (*init_hw)(dravo_hw*);
    int32_t (*reset_hw)(dravo_hw*);
    int32_t (*start_hw)(dravo_hw*);
    int32_t (*clear_hw_cntrs)(dravo_hw*);
    void (*enable_relaxed_ordering)(dravo_hw*);
    uint32_t (*get_media_type)(dravo_hw*);
    uint32_t (*get_supported_physical_layer)(dravo_hw*);
    int32_t (*get_mac_addr)(dravo_hw*, uint8_t* addr);
    int32_t (*get_san_mac_addr)(dravo_hw*, uint8_t* addr);
    int32_t (*set_san_mac_addr)(dravo_hw*, uint8_t* addr);
    int32_t (*get_device_caps)(dravo_hw*, uint16_t* caps);
    int32_t (*get_wwn_prefix)(dravo_hw*, uint16_t* wwnn, uint16_t* wwpn);
    int32_t (*get_fcoe_boot_status)(dravo_hw*, uint16_t* status);
    int32_t (*stop_adapter)(dravo_hw*);
    int32_t (*get_bus_info)(dravo_hw*);
    void (*set_lan_id)(dravo_hw*);
    int32_t (*read_analog_reg8)(dravo_hw*, uint32_t reg, uint8_t* value);
    int32_t (*write_analog_reg8)(dravo_hw*, uint32_t reg, uint8_t value);
    int32_t (*setup_sfp)(dravo_hw*);
    int32_t (*enable_rx_dma)(dravo_hw*, uint32_t value);
    int32_t (*disable_sec_rx_path)(dravo_hw*);
    int32_t (*enable_sec_rx_path)(dravo_hw*);
    int32_t (*acquire_swfw_sync)(dravo_hw*, uint32_t mask);
    void (*release_swfw_sync)(dravo_hw*, uint32_t mask);
    void (*init_swfw_sync)(dravo_hw*);
    int32_t (*prot_autoc_read)(dravo_hw*, bool* locked, uint32_t* value);
    int32_t (*prot_autoc_write)(dravo_hw*, uint32_t value, bool locked);
    void (*disable_tx_laser)(dravo_hw*);
    void (*enable_tx_laser)(dravo_hw*);
    void (*flap_tx_laser)(dravo_hw*);
    int32_t (*setup_link)(dravo_hw*, uint32_t speed, bool wait);
    int32_t (*setup_mac_link)(dravo_hw*, uint32_t speed, bool wait);
    int32_t (*check_link)(dravo_hw*, uint32_t* speed, bool* link_up, bool wait);
    int32_t (*get_link_capabilities)(dravo_hw*, uint32_t* speed, bool* autoneg);
    void (*set_rate_select_speed)(dravo_hw*, uint32_t speed);
    void (*setup_rxpba)(dravo_hw*, int32_t buffers, uint32_t headroom, int32_t strategy);
    int32_t (*led_on)(dravo_hw*, uint32_t index);
    int32_t (*led_off)(dravo_hw*, uint32_t index);
    int32_t (*blink_led_start)(dravo_hw*, uint32_t index);
    int32_t (*blink_led_stop)(dravo_hw*, uint32_t index);
    int32_t (*init_led_link_act)(dravo_hw*);
    int32_t (*set_rar)(dravo_hw*, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable);
    int32_t (*set_uc_addr)(dravo_hw*, uint32_t index, uint8_t* addr);
    int32_t (*clear_rar)(dravo_hw*, uint32_t index);
    int32_t (*insert_mac_addr)(dravo_hw*, uint8_t* addr, uint32_t pool);
    int32_t (*set_zonq)(dravo_hw*, uint32_t rar, uint32_t pool);
    int32_t (*set_zonq_san_mac)(dravo_hw*, uint32_t pool);
    int32_t (*clear_zonq)(dravo_hw*, uint32_t rar, uint32_t pool);
    int32_t (*init_rx_addrs)(dravo_hw*);
    int32_t (*update_uc_addr_list)(dravo_hw*, uint8_t* list, uint32_t count, dravo_mc_addr_itr next);
    int32_t (*update_mc_addr_list)(dravo_hw*, uint8_t* list, uint32_t count, dravo_mc_addr_itr next, bool clear);
    int32_t (*enable_mc)(dravo_hw*);
    int32_t (*disable_mc)(dravo_hw*);
    int32_t (*clear_vfta)(dravo_hw*);
    int32_t (*set_vfta)(dravo_hw*, uint32_t vlan, uint32_t pool, bool on, bool bypass);
    int32_t (*set_vlvf)(dravo_hw*, uint32_t vlan, uint32_t pool, bool on, uint32_t* vfta_delta, uint32_t vfta,
                        bool bypass);
    int32_t (*init_uta_tables)(dravo_hw*);
    void (*set_mac_anti_spoofing)(dravo_hw*, bool enable, int32_t vf);
    void (*set_vlan_anti_spoofing)(dravo_hw*, bool enable, int32_t vf);
    int32_t (*toggle_txdctl)(dravo_hw*, uint32_t vf);
    int32_t (*fc_enable)(dravo_hw*);
    int32_t (*setup_fc)(dravo_hw*);
    void (*fc_autoneg)(dravo_hw*);
    int32_t (*set_fw_drv_ver)(dravo_hw*, uint8_t major, uint8_t minor, uint8_t build, uint8_t sub, uint16_t length,
                              const char* text);
    int32_t (*get_thermal_sensor_data)(dravo_hw*);
    int32_t (*init_thermal_sensor_thresh)(dravo_hw*);
    int32_t (*bypass_rw)(dravo_hw*, uint32_t command, uint32_t* answer);
    bool (*bypass_valid_rd)(uint32_t command, uint32_t answer);
    int32_t (*bypass_set)(dravo_hw*, uint32_t command, uint32_t field_mask, uint32_t value);
    int32_t (*bypass_rd_eep)(dravo_hw*, uint32_t address, uint8_t* value);
    void (*get_rtrup2tc)(dravo_hw*, uint8_t* map);
    void (*disable_rx)(dravo_hw*);
    void (*enable_rx)(dravo_hw*);
    void (*set_source_address_pruning)(dravo_hw*, bool enable, uint32_t pool);
    void (*set_ethertype_anti_spoofing)(dravo_hw*, bool enable, int32_t vf);
    int32_t (*dmac_update_tcs)(dravo_hw*);
    int32_t (*dmac_config_tcs)(dravo_hw*);
    int32_t (*dmac_config)(dravo_hw*);
    int32_t (*setup_eee)(dravo_hw*, bool enable);
    int32_t (*read_vbus_sb_reg)(dravo_hw*, uint32_t address, uint32_t target, uint32_t* value);
    int32_t (*write_vbus_sb_reg)(dravo_hw*, uint32_t address, uint32_t target, uint32_t value);
    void (*disable_mdd)(dravo_hw*);
    void (*enable_mdd)(dravo_hw*);
    void (*mdd_event)(dravo_hw*, uint32_t* vf_bitmap);
    void (*restore_mdd_vf)(dravo_hw*, uint32_t vf);
};
static_assert(sizeof(dravo_mac_ops) == 85 * sizeof(void*));

struct dravo_phy_ops {
    int32_t (*identify)(dravo_hw*);
    int32_t (*identify_sfp)(dravo_hw*);
    int32_t (*init)(dravo_hw*);
    int32_t (*reset)(dravo_hw*);
    int32_t (*read_reg)(dravo_hw*, uint32_t reg, uint32_t device_type, uint16_t* value);
    int32_t (*write_reg)(dravo_hw*, uint32_t reg, uint32_t device_type, uint16_t value);
    int32_t (*read_reg_mdi)(dravo_hw*, uint32_t reg, uint32_t device_type, uint16_t* value);
    int32_t (*write_reg_mdi)(dravo_hw*, uint32_t reg, uint32_t device_type, uint16_t value);
    int32_t (*setup_link)(dravo_hw*);
    int32_t (*setup_internal_link)(dravo_hw*);
    int32_t (*setup_link_speed)(dravo_hw*, uint32_t speed, bool wait);
    int32_t (*check_link)(dravo_hw*, uint32_t* speed, bool* link_up);
    int32_t (*get_firmware_version)(dravo_hw*, uint16_t* version);
    int32_t (*read_i2c_byte)(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t* data);
    int32_t (*write_i2c_byte)(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t data);
    int32_t (*read_i2c_sff8472)(dravo_hw*, uint8_t offset, uint8_t* data);
    int32_t (*read_i2c_eeprom)(dravo_hw*, uint8_t offset, uint8_t* data);
    int32_t (*write_i2c_eeprom)(dravo_hw*, uint8_t offset, uint8_t data);
    void (*i2c_bus_clear)(dravo_hw*);
    int32_t (*check_overtemp)(dravo_hw*);
    int32_t (*set_phy_power)(dravo_hw*, bool on);
    int32_t (*enter_lplu)(dravo_hw*);
    int32_t (*handle_lasi)(dravo_hw*);
    int32_t (*read_i2c_byte_unlocked)(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t* data);
    int32_t (*write_i2c_byte_unlocked)(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t data);
};
static_assert(sizeof(dravo_phy_ops) == 25 * sizeof(void*));

// Combined I2C accesses to the device at link.addr.
struct dravo_link_ops {
    int32_t (*read_link)(dravo_hw*, uint8_t device_address, uint16_t reg, uint16_t* value);
    int32_t (*read_link_unlocked)(dravo_hw*, uint8_t device_address, uint16_t reg, uint16_t* value);
    int32_t (*write_link)(dravo_hw*, uint8_t device_address, uint16_t reg, uint16_t value);
    int32_t (*write_link_unlocked)(dravo_hw*, uint8_t device_address, uint16_t reg, uint16_t value);
};

struct dravo_eeprom_ops {
    int32_t (*init_params)(dravo_hw*);
    int32_t (*read)(dravo_hw*, uint16_t offset, uint16_t* data);
    int32_t (*read_buffer)(dravo_hw*, uint16_t offset, uint16_t words, uint16_t* data);
    int32_t (*write)(dravo_hw*, uint16_t offset, uint16_t data);
    int32_t (*write_buffer)(dravo_hw*, uint16_t offset, uint16_t words, uint16_t* data);
    int32_t (*validate_checksum)(dravo_hw*, uint16_t* checksum);
    int32_t (*update_checksum)(dravo_hw*);
    int32_t (*calc_checksum)(dravo_hw*);
    int32_t (*get_protected_block_size)(dravo_hw*, dravo_protected_block* block, const uint16_t* image,
                                        uint32_t words);
    int32_t (*get_protected_blocks)(dravo_hw*, dravo_protected_block* blocks, uint16_t* count, uint32_t type_mask,
                                    const uint16_t* image, uint32_t words);
    int32_t (*read_protected_blocks)(dravo_hw*, dravo_protected_block* blocks, uint16_t count,
                                     const uint16_t* image, uint32_t words);
    int32_t (*write_protected_blocks)(dravo_hw*, dravo_protected_block* blocks, uint16_t count, uint16_t* image,
                                      uint32_t words);
};

// One VF's mailbox operations; an empty slot is null.
struct dravo_mbx_ops {
    int32_t (*init_params)(dravo_hw*);
    int32_t (*release)(dravo_hw*, uint16_t mbx_id);
    int32_t (*read)(dravo_hw*, uint32_t* msg, uint16_t size, uint16_t mbx_id);
    int32_t (*write)(dravo_hw*, uint32_t* msg, uint16_t size, uint16_t mbx_id);
    int32_t (*check_for_msg)(dravo_hw*, uint16_t mbx_id);
    int32_t (*check_for_ack)(dravo_hw*, uint16_t mbx_id);
    int32_t (*check_for_rst)(dravo_hw*, uint16_t mbx_id);
    int32_t (*clear)(dravo_hw*, uint16_t mbx_id);
};

constexpr uint32_t DRAVO_MAX_VF_MAILBOXES = 64;
constexpr uint32_t DRAVO_MAX_TRAFFIC_CLASS = 8;
constexpr uint32_t DRAVO_MAX_SENSORS = 3;
constexpr uint32_t DRAVO_MTA_COPY_WORDS = 128;

struct dravo_thermal_sensor_entry {
    uint8_t location;
    int8_t temp;
    uint8_t caution_thresh;
    uint8_t max_op_thresh;
};

struct dravo_dmac_config {
    uint16_t watchdog_timer;
    bool fcoe_en;
    uint32_t link_speed;
    uint8_t fcoe_tc;
    uint8_t num_tc;
};

struct dravo_mac_info {
    dravo_mac_ops ops;
    uint32_t type;
    uint8_t addr[6];
    uint8_t perm_addr[6];
    uint8_t san_addr[6];
    uint16_t wwnn_prefix;
    uint16_t wwpn_prefix;
    uint32_t mta_copy[DRAVO_MTA_COPY_WORDS];
    int32_t mta_filter_type;
    uint32_t mta_reg_count;
    uint32_t vft_size;
    uint32_t num_rar_entries;
    uint32_t next_free_rar;
    uint32_t rx_pb_size;
    uint32_t max_tx_queues;
    uint32_t max_rx_queues;
    uint32_t saved_autoc;
    uint8_t san_rar_index;
    bool get_link_status;  // the link must be asked for again at the next check_link
    uint32_t saved_autoc2;
    uint16_t max_msix_vectors;
    bool fw_mode_bits_set;
    bool saved_autoc_valid;
    bool restart_autoneg;
    uint8_t flags;  // bit 0: a second reset is required
    dravo_thermal_sensor_entry thermal_sensor_data[DRAVO_MAX_SENSORS];
    bool thermal_sensor_enabled;
    bool skip_sw_semaphore;
    bool fpga_device;
    dravo_dmac_config dmac_config;
    bool restore_vm_loopback;
    uint32_t max_link_up_time;  // in 100 ms steps
    uint8_t led_link_act;       // LED that shows link activity
    uint32_t vf_link_speed;     // a VF's speed at its last link check
};
static_assert(sizeof(dravo_thermal_sensor_entry) * DRAVO_MAX_SENSORS == 12);

constexpr uint8_t DRAVO_FLAGS_DOUBLE_RESET_REQUIRED = 0x01;

// Receive-address and multicast bookkeeping.
struct dravo_addr_filter_info {
    uint32_t num_mc_addrs;
    uint32_t rar_used_count;
    uint32_t mta_in_use;
    uint32_t overflow_promisc;
    bool user_set_promisc;
};

struct dravo_fc_info {
    uint32_t high_water[DRAVO_MAX_TRAFFIC_CLASS];
    uint32_t low_water[DRAVO_MAX_TRAFFIC_CLASS];
    uint16_t pause_time;
    bool send_xon;
    bool strict_ieee;
    bool disable_fc_autoneg;
    bool autoneg_done;
    uint32_t current_mode;
    uint32_t requested_mode;
};

struct dravo_phy_info {
    dravo_phy_ops ops;
    uint32_t type;  // 0: not yet identified
    uint32_t addr;
    uint32_t id;    // 0: not yet read
    uint32_t sfp_type;
    bool sfp_setup_needed;
    uint32_t revision;
    uint32_t media_type;
    uint32_t phy_semaphore_mask;
    bool reset_disable;
    uint32_t autoneg_advertised;
    uint32_t speeds_supported;
    uint32_t eee_speeds_supported;
    uint32_t eee_speeds_advertised;
    uint32_t gearslip_mode;  // 0 and 1: GearSlip may be used; 2: off
    bool gearslip_active;
    bool multispeed_fiber;
    bool reset_if_overtemp;
    bool shared_i2c_bus;
    uint32_t mng_if_select;
    // Newest generation: the PHY types of the media capabilities and the last configuration accepted.
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t curr_user_phy_cfg[24];
};

// Link information of the newest generation, as its link commands report it.
struct dravo_link_status {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t topo_media_conflict;
    uint16_t max_frame_size;
    uint16_t link_speed;
    uint16_t req_speeds;
    uint8_t link_cfg_err;
    uint8_t lse_ena;
    uint8_t link_info;
    uint8_t an_info;
    uint8_t ext_info;
    uint8_t fec_info;
    uint8_t pacing;
    uint8_t module_type[3];
};
static_assert(sizeof(dravo_link_status) == 40);

struct dravo_link_info {
    dravo_link_ops ops;
    uint8_t addr;
    dravo_link_status link_info;
    dravo_link_status link_info_old;
    bool get_link_info;
};

struct dravo_eeprom_info {
    dravo_eeprom_ops ops;
    uint32_t type;  // 0 not set, 1 SPI EEPROM, 2 flash, 3 none
    uint32_t semaphore_delay;
    uint16_t word_size;
    uint16_t address_bits;
    uint16_t word_page_size;
    uint16_t ctrl_word_3;
};

constexpr uint32_t DRAVO_EEPROM_UNINITIALIZED = 0;
constexpr uint32_t DRAVO_EEPROM_SPI = 1;
constexpr uint32_t DRAVO_EEPROM_FLASH = 2;
constexpr uint32_t DRAVO_EEPROM_NONE = 3;

struct dravo_bus_info {
    uint32_t speed;  // 2500, 5000, 8000; 0 unknown
    uint32_t width;  // 1, 2, 4, 8; 0 unknown
    uint32_t type;   // 3: PCI Express
    uint16_t func;
    uint8_t lan_id;
    uint16_t instance_id;
};

// The PF/VF mailbox: the operations of each VF number (a VF uses record 0), the counters, the poll
// budget and the buffer size.
struct dravo_mbx_state {
    dravo_mbx_ops ops[DRAVO_MAX_VF_MAILBOXES];
    uint32_t msgs_sent;
    uint32_t msgs_received;
    uint32_t acks;      // acknowledge indications consumed
    uint32_t requests;  // message indications consumed
    uint32_t resets;    // reset indications consumed
    uint32_t poll_count;  // checks in a poll and lock attempts; 0 disables the operations that poll
    uint32_t poll_delay_us;
    uint32_t vf_indications;  // VF side: indication bits seen in earlier reads and not yet consumed
    uint16_t size_words;      // message buffer size in 32-bit words
};

// Versions the newest generation's firmware reports.
struct dravo_fw_version_info {
    uint8_t branch;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
};

// Capabilities the newest generation's firmware reports (0x000B for the device, 0x000A for the
// function); the part both records share comes first.
struct dravo_hw_common_caps {
    uint32_t valid_functions;  // bitmap of the enabled PCI functions
    uint32_t active_tc_bitmap;
    uint32_t maxtc;
    uint32_t rss_table_size;
    uint32_t rss_table_entry_width;
    uint32_t num_rxq;
    uint32_t rxq_first_id;
    uint32_t num_txq;
    uint32_t txq_first_id;
    uint32_t num_msix_vectors;
    uint32_t msix_vector_first_id;
    uint32_t max_mtu;
    uint8_t sr_iov_1_1;
    uint8_t zonq;
    uint8_t dcb;
    uint8_t ieee_1588;
    uint8_t update_pending_nvm;
    uint8_t update_pending_orom;
    uint8_t update_pending_netlist;
    uint8_t sec_rev_disabled;
    uint8_t update_disabled;
    uint8_t nvm_unified_update;
    uint8_t netlist_auth;
    uint8_t pcie_reset_avoidance;
    uint8_t reset_restrict_support;
    uint32_t ext_topo_dev_img_ver_high[4];
    uint32_t ext_topo_dev_img_ver_low[4];
    uint8_t ext_topo_dev_img_part_num[4];
    uint8_t ext_topo_dev_img_load_en[4];
    uint8_t ext_topo_dev_img_prog_en[4];
};

// The device's time-synchronisation timers.
struct dravo_ts_dev_info {
    uint32_t ena_ports;
    uint32_t tmr_own_map;
    uint32_t tmr0_owner;
    uint32_t tmr1_owner;
    uint8_t tmr0_owned;
    uint8_t tmr1_owned;
    uint8_t ieee_1588;
    uint8_t tmr0_ena;
    uint8_t tmr1_ena;
};

struct dravo_hw_dev_caps {
    dravo_hw_common_caps common_cap;
    uint32_t num_vfs_exposed;
    uint32_t num_vsi_allocd_to_host;
    uint32_t num_steerplan_fltr;
    dravo_ts_dev_info ts_dev_info;
    uint32_t num_funcs;
};

// The function's time-synchronisation settings.
struct dravo_ts_func_info {
    uint32_t time_ref;  // the clock frequency code, 0 when unknown
    uint8_t clk_freq;
    uint8_t clk_src;
    uint8_t tmr_index_assoc;
    uint8_t ieee_1588;
    uint8_t tmr_index_owned;
    uint8_t src_tmr_owned;
    uint8_t tmr_ena;
};

struct dravo_hw_func_caps {
    dravo_hw_common_caps common_cap;
    uint32_t num_allocd_vfs;
    uint32_t vf_base_id;
    uint32_t guar_num_vsi;
    dravo_ts_func_info ts_func_info;
};

// The newest generation's further state (command interface, NVM, flash banks, capabilities,
// firmware log) is kept in this record by the code that drives that generation.
struct dravo_aci_desc;

// The shared code's lock: the system is single-threaded and the lock hooks do nothing.
struct dravo_lock {};

// The firmware log's configuration: a level per firmware module (0-31, levels 0-4), the options
// (DRAVO_FWLOG_OPTION_*) and the resolution (1-128).
struct dravo_fwlog_module_entry {
    uint16_t module_id;
    uint8_t log_level;
    uint8_t rsvd;
};
constexpr uint32_t DRAVO_FWLOG_MODULE_ENTRIES = 32;
struct dravo_fwlog_cfg {
    dravo_fwlog_module_entry module_entries[DRAVO_FWLOG_MODULE_ENTRIES];
    uint16_t options;
    uint8_t log_resolution;
    uint8_t rsvd;
};

// The newest generation's flash: the versions of the active option ROM, NVM image and netlist, where
// the first bank of each lies and how large a bank is (bytes), which bank of each is active
// (DRAVO_1ST_FLASH_BANK or DRAVO_2ND_FLASH_BANK, dravo_ruvik_layout.h), the shadow RAM's size in
// words, the flash's size in bytes and whether the NVM is blank.
struct dravo_orom_info {
    uint8_t major;
    uint8_t patch;
    uint16_t build;
    uint32_t srev;  // security revision
};
static_assert(sizeof(dravo_orom_info) == 8);
struct dravo_nvm_info {
    uint32_t eetrack;
    uint32_t srev;
    uint8_t major;
    uint8_t minor;
};
static_assert(sizeof(dravo_nvm_info) == 12);
struct dravo_netlist_info {
    uint32_t major;
    uint32_t minor;
    uint32_t type;
    uint32_t rev;
    uint32_t hash;
    uint32_t cust_ver;
};
static_assert(sizeof(dravo_netlist_info) == 24);
struct dravo_flash_info {
    dravo_orom_info orom;
    dravo_nvm_info nvm;
    dravo_netlist_info netlist;
    uint32_t nvm_ptr;
    uint32_t nvm_size;
    uint32_t orom_ptr;
    uint32_t orom_size;
    uint32_t netlist_ptr;
    uint32_t netlist_size;
    uint32_t nvm_bank;
    uint32_t orom_bank;
    uint32_t netlist_bank;
    uint16_t sr_words;
    uint32_t flash_size;
    uint8_t blank_nvm_mode;
};

struct dravo_ruvik_state {
    int32_t aci_last_status;  // the firmware's last return code
    dravo_fwlog_cfg fwlog_cfg;  // the configuration last read or set
    uint8_t fwlog_support_ena;  // 1 when the firmware answered a log-configuration read
    dravo_lock aci_lock;      // taken around each exchange on the direct set
    // The module's check of the reset level an NVM update or activation asks for, run after such a
    // command completes (null: no check runs).
    uint32_t (*check_reset_level)(KOP_ADAPTER_HANDLE handle, const dravo_aci_desc* desc);
};

struct dravo_hw {
    uint8_t* reg_base;
    KOP_ADAPTER_HANDLE adapter_handle;
    dravo_mac_info mac;
    dravo_addr_filter_info addr_ctrl;
    dravo_fc_info fc;
    dravo_phy_info phy;
    dravo_link_info link;
    dravo_eeprom_info eeprom;
    dravo_bus_info bus;
    dravo_mbx_state mbx;
    const uint32_t* reg_map;
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    bool adapter_stopped;
    bool force_full_reset;
    bool allow_unsupported_sfp;
    bool wol_enabled;
    bool crosstalk_fix_needed;
    dravo_fw_version_info api_version;  // command-interface API (major and minor are tested by the open)
    dravo_fw_version_info fw_version;
    uint32_t fw_build;
    dravo_hw_dev_caps dev_caps;
    dravo_hw_func_caps func_caps;
    dravo_ruvik_state ruvik;
    dravo_flash_info flash;  // the newest generation's NVM layout (dravo_ruvik_layout.h)
    bool use_tools_aci;  // the newest generation sends its commands on the tools path
    bool fw_log_supported;
};
