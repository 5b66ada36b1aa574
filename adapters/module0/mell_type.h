// The gigabit shared code's records: result values, MAC types and their groups, PHY, NVM, bus and
// flow-control codes, the four operation tables and the hardware record of one adapter.
#pragma once

#include <cstdint>

// ---- result values: 0 success, negative errors, a few positive informational results ----

using mell_result = int32_t;

constexpr mell_result MELL_SUCCESS = 0;
constexpr mell_result MELL_ERR_NVM = -1;
constexpr mell_result MELL_ERR_PHY = -2;
constexpr mell_result MELL_ERR_CONFIG = -3;
constexpr mell_result MELL_ERR_PARAM = -4;
constexpr mell_result MELL_ERR_MAC_INIT = -5;
constexpr mell_result MELL_ERR_PHY_TYPE = -6;
constexpr mell_result MELL_ERR_FIFO_WORKAROUND = -8;
constexpr mell_result MELL_ERR_RESET = -9;
constexpr mell_result MELL_ERR_PRIMARY_REQUESTS_PENDING = -10;
constexpr mell_result MELL_ERR_HOST_INTERFACE_COMMAND = -11;
constexpr mell_result MELL_ERR_SWFW_SYNC = -13;
constexpr mell_result MELL_ERR_NOT_SUPPORTED = -14;
constexpr mell_result MELL_ERR_MBX = -15;
constexpr mell_result MELL_ERR_INVALID_ARGUMENT = -16;
constexpr mell_result MELL_ERR_NO_SPACE = -17;
constexpr mell_result MELL_ERR_NVM_PBA_SECTION = -18;
constexpr mell_result MELL_ERR_INVM_VALUE_NOT_FOUND = -20;
constexpr mell_result MELL_BLK_PHY_RESET = 12;
constexpr mell_result MELL_NOT_IMPLEMENTED = 14;
constexpr mell_result MELL_ERR_SWFW_SYNC_LOCK = 13;  // positive: the NVM resource could not be taken
constexpr mell_result MELL_ERR_FLASH_COMMAND = 16;    // positive: the FLSW interface refused a command
constexpr mell_result MELL_ERR_I2C = 19;

// ---- MAC types (0: not yet set) and their groups ----

enum mell_mac_type : uint32_t {
    mell_undefined = 0,
    mell_oket = 1,
    mell_rimba = 2,
    mell_sevo = 3,
    mell_tula = 4,  // tula, gantu and yorl: 4 to 8; 6 and 8 are the later steppings
    mell_tula_rev3 = 5,
    mell_gantu = 6,
    mell_yorl = 7,
    mell_yorl_b = 8,
    mell_parv = 9,  // parv and fesk: 9 to 12; 9 and 11 the earlier steppings
    mell_parv_b = 10,
    mell_fesk = 11,
    mell_fesk_b = 12,
    mell_dromi = 13,
    mell_pelvo = 14,
    mell_nuvet = 15,
    mell_kesso = 16,
    mell_corla = 17,
    mell_tovremlan = 18,
    mell_mokvlan = 19,
    mell_mokwlan = 20,
    mell_moktlan = 21,
    mell_gormlan = 22,
    mell_gormblan = 23,
    mell_gorm_wob = 24,
    mell_gorm_kex = 25,
    mell_gorm_tarv = 26,
    mell_gorm_brel = 27,
    mell_gorm_sond = 28,
    mell_gorm_hask = 29,
    mell_gorm_pirl = 30,
    mell_brindo = 31,
    mell_zaltu = 32,
    mell_hespa = 33,
    mell_pondo = 34,
    mell_ploda = 35,
    mell_yelk = 36,
    mell_tebb = 37,
    mell_frusk = 38,
    mell_brindo_vf = 39,
    mell_zaltu_vf = 40,
    mell_num_macs = 40,
};

// The eleven MAC groups; the group of a MAC type decides its installer.
enum mell_mac_group : uint32_t {
    mell_group_none = 0,
    mell_group_oket,
    mell_group_rimba,
    mell_group_tula,
    mell_group_parv,
    mell_group_dromi,
    mell_group_tovremlan,
    mell_group_mokvlan,
    mell_group_brindo,
    mell_group_yelk,
    mell_group_frusk,
    mell_group_vf,
};

constexpr mell_mac_group mell_group_of(uint32_t type) {
    if (type == 1) return mell_group_oket;
    if (type >= 2 && type <= 3) return mell_group_rimba;
    if (type >= 4 && type <= 8) return mell_group_tula;
    if (type >= 9 && type <= 12) return mell_group_parv;
    if (type >= 13 && type <= 17) return mell_group_dromi;
    if (type == 18) return mell_group_tovremlan;
    if (type >= 19 && type <= 30) return mell_group_mokvlan;
    if (type >= 31 && type <= 35) return mell_group_brindo;
    if (type >= 36 && type <= 37) return mell_group_yelk;
    if (type == 38) return mell_group_frusk;
    if (type >= 39 && type <= 40) return mell_group_vf;
    return mell_group_none;
}

// ---- codes of the sub-records ----

enum mell_phy_type : uint32_t {
    mell_phy_undefined = 0,
    mell_phy_none = 1,
    mell_phy_m88 = 2,
    mell_phy_rux = 3,
    mell_phy_rux_2 = 4,
    mell_phy_vorp = 5,
    mell_phy_rux_3 = 6,
    mell_phy_pov = 7,
    mell_phy_vuz = 8,
    mell_phy_rulo = 9,
    mell_phy_merro = 10,
    mell_phy_merro_b = 11,
    mell_phy_merro_c = 12,
    mell_phy_merro_d = 13,
    mell_phy_vf = 14,
    mell_phy_m88_int = 15,
    mell_phy_wyt = 16,
};

enum mell_media_type : uint32_t {
    mell_media_type_unknown = 0,
    mell_media_type_copper = 1,
    mell_media_type_fiber = 2,
    mell_media_type_internal_serdes = 3,
};

enum mell_nvm_type : uint32_t {
    mell_nvm_unknown = 0,
    mell_nvm_none = 1,
    mell_nvm_eeprom_spi = 2,
    mell_nvm_eeprom_microwire = 3,
    mell_nvm_flash_hw = 4,
    mell_nvm_invm = 5,
    mell_nvm_flash_sw = 6,
};

enum mell_bus_type : uint32_t {
    mell_bus_type_unknown = 0,
    mell_bus_type_pci = 1,
    mell_bus_type_pcix = 2,
    mell_bus_type_pci_express = 3,
    mell_bus_type_virtual = 4,
};

enum mell_fc_mode : uint32_t {
    mell_fc_none = 0,
    mell_fc_rx_pause = 1,
    mell_fc_tx_pause = 2,
    mell_fc_full = 3,
    mell_fc_default = 255,
};

// Speed bits of phy autoneg_advertised and autoneg_mask.
constexpr uint16_t MELL_ADVERTISE_10_HALF = 0x01;
constexpr uint16_t MELL_ADVERTISE_10_FULL = 0x02;
constexpr uint16_t MELL_ADVERTISE_100_HALF = 0x04;
constexpr uint16_t MELL_ADVERTISE_100_FULL = 0x08;
constexpr uint16_t MELL_ADVERTISE_1000_HALF = 0x10;
constexpr uint16_t MELL_ADVERTISE_1000_FULL = 0x20;
constexpr uint16_t MELL_ADVERTISE_2500_HALF = 0x40;
constexpr uint16_t MELL_ADVERTISE_2500_FULL = 0x80;

// ---- records passed to operations ----

// An NVM region kept across an image write.
struct mell_protected_block {
    uint32_t word;  // NVM word of the block, or of the pointer to it (low 16 bits)
    uint32_t kind;
    uint8_t is_pointer;
    uint32_t offset;  // words added to the pointer value
    uint32_t size;    // words; 0 not yet known
    uint32_t mask;    // bits of each word that belong to the block (low 16 used)
    uint16_t* buffer;
};

// A caller's record for raw PBA transfers.
struct mell_pba_record {
    uint16_t word8;
    uint16_t word9;
    uint16_t* pba_block;
};

// The NVM image version (20 bytes, zeroed first).
struct mell_nvm_version {
    uint32_t etrack_id;
    uint16_t major;
    uint16_t minor;
    uint16_t build;
    uint8_t invm_major;
    uint8_t invm_minor;
    uint8_t invm_image_type;
    uint8_t orom_valid;
    uint16_t orom_major;
    uint16_t orom_build;
    uint16_t orom_patch;
};

// ---- the operation tables: every function takes the hardware record first ----

struct mell_hw;

struct mell_mac_operations {
    mell_result (*init_mac_params)(mell_hw*);
    mell_result (*id_led_init)(mell_hw*);
    mell_result (*blink_led)(mell_hw*);
    bool (*check_mng_mode)(mell_hw*);
    mell_result (*check_for_link)(mell_hw*);
    mell_result (*cleanup_led)(mell_hw*);
    void (*clear_hw_cntrs)(mell_hw*);
    void (*clear_vfta)(mell_hw*);
    mell_result (*get_bus_info)(mell_hw*);
    void (*set_lan_id)(mell_hw*);
    mell_result (*get_link_up_info)(mell_hw*, uint16_t* speed, uint16_t* duplex);
    mell_result (*led_on)(mell_hw*);
    mell_result (*led_off)(mell_hw*);
    void (*update_mc_addr_list)(mell_hw*, uint8_t* addresses, uint32_t count);
    mell_result (*reset_hw)(mell_hw*);
    mell_result (*init_hw)(mell_hw*);
    mell_result (*set_eee)(mell_hw*, bool, bool, bool);
    void (*shutdown_serdes_link)(mell_hw*);
    void (*power_up_serdes_link)(mell_hw*);
    mell_result (*setup_link)(mell_hw*);
    mell_result (*setup_media_link)(mell_hw*);
    mell_result (*setup_led)(mell_hw*);
    void (*write_vfta)(mell_hw*, uint32_t index, uint32_t value);
    void (*config_collision_dist)(mell_hw*);
    mell_result (*rar_set)(mell_hw*, uint8_t* address, uint32_t index);
    mell_result (*read_mac_addr)(mell_hw*);
    mell_result (*validate_mdi_setting)(mell_hw*);
    void (*get_mac_addr)(mell_hw*, uint8_t* address);
    mell_result (*set_obff_timer)(mell_hw*, uint32_t timer);
    mell_result (*get_thermal_sensor_data)(mell_hw*);
    mell_result (*init_thermal_sensor_thresh)(mell_hw*);
    mell_result (*acquire_swfw_sync)(mell_hw*, uint16_t mask);
    void (*release_swfw_sync)(mell_hw*, uint16_t mask);
};

struct mell_phy_operations {
    mell_result (*init_phy_params)(mell_hw*);
    mell_result (*acquire)(mell_hw*);
    mell_result (*cfg_on_link_up)(mell_hw*);
    mell_result (*check_polarity)(mell_hw*);
    mell_result (*check_reset_block)(mell_hw*);
    mell_result (*sw_reset)(mell_hw*);
    mell_result (*force_speed_duplex)(mell_hw*);
    mell_result (*get_cfg_done)(mell_hw*);
    mell_result (*get_cable_length)(mell_hw*);
    mell_result (*get_info)(mell_hw*);
    mell_result (*set_page)(mell_hw*, uint16_t page);
    mell_result (*read_reg)(mell_hw*, uint32_t offset, uint16_t* data);
    mell_result (*read_reg_locked)(mell_hw*, uint32_t offset, uint16_t* data);
    mell_result (*read_reg_page)(mell_hw*, uint32_t offset, uint16_t* data);
    void (*release)(mell_hw*);
    mell_result (*hw_reset)(mell_hw*);
    mell_result (*set_d0_lplu_state)(mell_hw*, bool active);
    mell_result (*set_d3_lplu_state)(mell_hw*, bool active);
    mell_result (*write_reg)(mell_hw*, uint32_t offset, uint16_t data);
    mell_result (*write_reg_locked)(mell_hw*, uint32_t offset, uint16_t data);
    mell_result (*write_reg_page)(mell_hw*, uint32_t offset, uint16_t data);
    void (*power_up)(mell_hw*);
    void (*power_down)(mell_hw*);
    mell_result (*read_i2c_byte)(mell_hw*, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
    mell_result (*write_i2c_byte)(mell_hw*, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);
};

struct mell_nvm_operations {
    mell_result (*init_nvm_params)(mell_hw*);
    mell_result (*acquire)(mell_hw*);
    mell_result (*read)(mell_hw*, uint16_t offset, uint16_t words, uint16_t* data);
    void (*release)(mell_hw*);
    void (*reload)(mell_hw*);
    mell_result (*update_checksum)(mell_hw*);
    mell_result (*valid_led_default)(mell_hw*, uint16_t* data);
    mell_result (*validate_checksum)(mell_hw*);
    mell_result (*write)(mell_hw*, uint16_t offset, uint16_t words, uint16_t* data);
    mell_result (*get_protected_block_size)(mell_hw*, mell_protected_block* block, uint16_t* image,
                                            uint32_t image_words);
    mell_result (*get_protected_blocks)(mell_hw*, mell_protected_block* blocks, uint16_t* count, uint32_t kind_mask,
                                        uint16_t* image, uint32_t image_words);
    mell_result (*read_protected_blocks)(mell_hw*, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                         uint32_t image_words);
    mell_result (*write_protected_blocks)(mell_hw*, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                          uint32_t image_words);
};

struct mell_mbx_operations {
    mell_result (*init_mbx_params)(mell_hw*);
    mell_result (*read)(mell_hw*, uint32_t* message, uint16_t size, uint16_t mbx_id);
    mell_result (*write)(mell_hw*, uint32_t* message, uint16_t size, uint16_t mbx_id);
    mell_result (*read_posted)(mell_hw*, uint32_t* message, uint16_t size, uint16_t mbx_id);
    mell_result (*write_posted)(mell_hw*, uint32_t* message, uint16_t size, uint16_t mbx_id);
    mell_result (*check_for_msg)(mell_hw*, uint16_t mbx_id);
    mell_result (*check_for_ack)(mell_hw*, uint16_t mbx_id);
    mell_result (*check_for_rst)(mell_hw*, uint16_t mbx_id);
};

// ---- sub-records ----

constexpr uint32_t MELL_MTA_SHADOW_REGISTERS = 128;
constexpr uint32_t MELL_THERMAL_SENSORS = 3;

struct mell_thermal_sensor {
    uint8_t location;
    uint8_t temperature;
    uint8_t caution_threshold;
    uint8_t max_threshold;
};

struct mell_mac_info {
    mell_mac_operations ops;
    uint8_t addr[6];            // station address in use
    uint8_t permanent_addr[6];  // station address read from the receive-address registers
    uint32_t type;              // mell_mac_type
    uint32_t collision_count_delta;
    uint32_t led_control_default;
    uint32_t led_control_mode1;
    uint32_t led_control_mode2;
    uint32_t multicast_filter_type;  // 0..3
    uint32_t tx_packet_count_delta;
    uint32_t tx_config_word;  // last value written to the transmit configuration word register
    uint16_t ifs_current;
    uint16_t ifs_max;
    uint16_t ifs_min;
    uint16_t ifs_collision_ratio;
    uint16_t ifs_step;
    uint16_t mta_register_count;
    uint16_t uta_register_count;
    uint32_t mta_shadow[MELL_MTA_SHADOW_REGISTERS];
    uint16_t rar_entry_count;
    uint8_t forced_speed_duplex;  // 0x1 10 half, 0x2 10 full, 0x4 100 half, 0x8 100 full
    uint8_t adaptive_ifs;
    uint8_t has_fwsm;
    uint8_t arc_subsystem_valid;
    uint8_t mng_firmware_present;
    uint8_t autoneg;
    uint8_t autoneg_failed;
    uint8_t link_check_pending;
    uint8_t ifs_active;
    uint32_t serdes_link_state;  // dromi: 0 down, 1 autoneg in progress, 2 autoneg up, 3 forced up
    uint8_t serdes_has_link;
    uint8_t tx_packet_filtering;
    uint8_t fpga_board;
    uint32_t max_frame_size;  // bytes
    mell_thermal_sensor thermal_sensor[MELL_THERMAL_SENSORS];
};

struct mell_fc_info {
    uint32_t high_water;
    uint32_t low_water;
    uint16_t pause_time;
    uint16_t refresh_time;
    uint8_t send_xon;
    uint32_t current_mode;    // mell_fc_mode in force
    uint32_t requested_mode;  // mell_fc_mode asked for; 255 taken from the NVM
};

struct mell_phy_info {
    mell_phy_operations ops;
    uint32_t type;  // mell_phy_type
    uint32_t local_rx;
    uint32_t remote_rx;
    uint32_t ms_type;
    uint32_t saved_ms_type;
    uint32_t cable_polarity;
    uint32_t gear_slip;
    uint32_t addr;
    uint32_t id;
    uint32_t reset_delay_us;
    uint32_t revision;
    uint32_t media_type;  // mell_media_type
    uint16_t autoneg_advertised;
    uint16_t autoneg_mask;
    uint16_t cable_length;
    uint16_t max_cable_length;
    uint16_t min_cable_length;
    uint8_t mdix;
    uint8_t disable_polarity_correction;
    uint8_t is_mdix;
    uint8_t polarity_correction;
    uint8_t reset_disable;
    uint8_t speed_downgraded;
    uint8_t autoneg_wait_to_complete;
};

struct mell_nvm_info {
    mell_nvm_operations ops;
    uint32_t type;  // mell_nvm_type
    uint32_t flash_bank_size;
    uint32_t flash_base_addr;
    uint32_t write_delay_ms;
    uint16_t word_size;
    uint16_t delay_usec;
    uint16_t address_bits;
    uint16_t opcode_bits;
    uint16_t page_size;
};

struct mell_bus_info {
    uint32_t type;   // mell_bus_type
    uint32_t speed;  // PCI 33 MHz 1, 66 MHz 2; PCI-X 66 2, 100 3, 133 5, reserved 8; VF 6
    uint32_t width;  // 9 32-bit, 10 64-bit, 1 one PCI Express lane
    uint16_t func;
    uint16_t pci_cmd_word;
};

constexpr uint16_t MELL_VFMAILBOX_SIZE = 16;

struct mell_mbx_info {
    mell_mbx_operations ops;
    uint32_t msgs_tx;
    uint32_t msgs_rx;
    uint32_t acks;
    uint32_t reqs;
    uint32_t rsts;
    uint32_t timeout;     // polls of a posted operation; 0 disables them
    uint32_t usec_delay;  // between polls
    uint16_t size;        // 32-bit words
};

// A copy of the manageability cookie in host-interface RAM (16 bytes).
struct mell_mng_cookie {
    uint32_t signature;
    uint8_t status;
    uint8_t reserved0;
    uint16_t vlan_id;
    uint32_t reserved1;
    uint16_t reserved2;
    uint8_t reserved3;
    uint8_t checksum;
};
static_assert(sizeof(mell_mng_cookie) == 16);

// ---- the per-group records of the device-specific region ----

struct mell_device_tovremlan {
    uint8_t mdic_workaround;  // every vorp page select is read back and compared
};

struct mell_device_parv {
    uint32_t dsp_config;  // 0 disabled, 1 enabled, 2 activated
    uint32_t ffe_config;  // 0 enabled, 1 active
    uint32_t tx_fifo_head;
    uint32_t tx_fifo_start;
    uint32_t tx_fifo_size;
    uint16_t ttl_workaround_count;
    uint16_t phy_reg20_default;
    uint8_t init_script_enabled;
    uint8_t ttl_workaround_enabled;
};

constexpr uint32_t MELL_SHADOW_RAM_WORDS = 2048;

struct mell_shadow_ram {
    uint16_t value;
    bool modified;
};

struct mell_mokvlan_spec {
    bool zelt_lock_loss_workaround;
    mell_shadow_ram nvm_shadow[MELL_SHADOW_RAM_WORDS];
    bool k1_from_nvm;
    uint16_t eee_partner_ability;
    bool swflag_held;  // the software flag was set by this program's acquire (the release clears only that)
};

struct mell_rimba_spec {
    uint32_t tbi_flags;  // bit 0 TBI compatibility enabled, bit 1 store bad packets active
    bool skip_phy_reset_at_init;
};

struct mell_device_dromi {
    uint8_t local_address_present;
    uint32_t smbi_timeout_count;
};

// Brindo family and Yelk group.
struct mell_device_brindo {
    uint8_t sgmii_in_use;
    uint8_t eee_disabled;
    uint8_t sfp_module_present;
    uint8_t semaphore_clear_allowed;
    uint8_t sfp_eth_compliance;
};

struct mell_device_frusk {
    uint8_t eee_disabled;
    uint8_t semaphore_clear_allowed;
};

struct mell_device_vf {
    uint32_t vf_mailbox_bits;  // sticky bits of the VF mailbox control register between reads
};

union mell_dev_spec {
    mell_device_tovremlan tovremlan;
    mell_device_parv parv;
    mell_mokvlan_spec mokvlan;
    mell_rimba_spec rimba;
    mell_device_dromi dromi;
    mell_device_brindo brindo;
    mell_device_frusk frusk;
    mell_device_vf vf;
};

// ---- the hardware record: one per adapter, zero-filled by its owner ----

struct mell_hw {
    void* adapter;           // the access layer's adapter handle (KOP_ADAPTER_HANDLE)
    uint8_t* register_base;  // mapped register window
    uint8_t* flash_base;     // mapped flash window (chipset LAN)
    uint64_t io_base;        // base port of the I/O window

    mell_mac_info mac;
    mell_fc_info fc;
    mell_phy_info phy;
    mell_nvm_info nvm;
    mell_bus_info bus;
    mell_mbx_info mbx;
    mell_mng_cookie mng_cookie;

    mell_dev_spec device_specific;

    uint16_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_device_id;
    uint16_t vendor_id;
    uint8_t revision_id;
};
