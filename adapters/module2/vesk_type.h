// The first 10G family's shared code: its hardware record, register offsets and the functions of
// vesk_common.cpp (initialisation, link, PHY, MAC addresses) and vesk_eeprom.cpp (the Microwire
// EEPROM and its image cache). The code reaches the adapter only through the access layer's
// register, delay and configuration services, with the handle kept in the record.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t VESK_EEPROM_WORDS = 64;

// Optical modules the shared code tells apart.
enum : uint32_t {
    vesk_phy_unknown = 0,
    vesk_phy_k8813 = 1,
    vesk_phy_k8927 = 2,
    vesk_phy_plm30218 = 3,
    vesk_phy_plm30462 = 4,
};

// Flow-control types.
enum : uint32_t { vesk_fc_none = 0, vesk_fc_rx_pause = 1, vesk_fc_tx_pause = 2, vesk_fc_full = 3 };

// Loopback modes of vesk_set_loopback_mode.
constexpr uint32_t vesk_lbm_none = 0;
constexpr uint32_t vesk_lbm_mac = 1;
constexpr uint32_t vesk_lbm_invalid = 255;

struct vesk_hw {
    uint8_t* hw_addr;               // the mapped register window
    KOP_ADAPTER_HANDLE back;        // the adapter handle
    uint32_t fc_high_water;         // to 0x110 with transmit pause
    uint32_t fc_low_water;          // to 0x108 with transmit pause
    uint16_t fc_pause_time;         // to 0x640 when non-zero with transmit pause
    uint8_t fc_send_xon;            // bit 31 of the low-water register
    uint32_t fc;                    // flow-control type, 0-3
    uint32_t bus_speed;
    uint32_t bus_width;             // 1 or 2
    uint32_t bus_type;              // 1 PCI, 2 PCI-X
    uint32_t phy_id;                // never set by this family
    uint32_t mdio_mmd;              // MDIO device of the module's PHY slots
    uint32_t mac_type;              // 1, or 0 for a refused device
    uint32_t phy_type;              // vesk_phy_*
    uint32_t mc_filter_type;        // 0-3
    uint32_t num_mc_addrs;
    uint8_t mac_addr[6];            // receive-address entry 0
    uint8_t link_up;
    uint8_t adapter_stopped;
    uint16_t device_id;             // EEPROM word 13
    uint16_t eeprom[VESK_EEPROM_WORDS];  // image cache; valid while word 10 carries the signature
    uint32_t last_lfc;
    uint32_t last_rfc;
};

// ---- MAC registers (byte offsets in the register window) ----
constexpr uint32_t VESK_CTRL0 = 0x0000;
constexpr uint32_t VESK_CTRL1 = 0x0008;
constexpr uint32_t VESK_STATUS = 0x0010;
constexpr uint32_t VESK_EECTL = 0x0018;
constexpr uint32_t VESK_REG_20 = 0x0020;
constexpr uint32_t VESK_ICR = 0x0080;
constexpr uint32_t VESK_ICS = 0x0088;
constexpr uint32_t VESK_IMS = 0x0090;
constexpr uint32_t VESK_IMC = 0x0098;
constexpr uint32_t VESK_RCTL = 0x0100;
constexpr uint32_t VESK_FCRTL = 0x0108;
constexpr uint32_t VESK_FCRTH = 0x0110;
constexpr uint32_t VESK_RDBAL = 0x0118;
constexpr uint32_t VESK_RDBAH = 0x011C;
constexpr uint32_t VESK_RDLEN = 0x0120;
constexpr uint32_t VESK_RDH = 0x0128;
constexpr uint32_t VESK_RDT = 0x0130;
constexpr uint32_t VESK_RAL0 = 0x0180;  // + 8n; high dword at + 4
constexpr uint32_t VESK_MTA = 0x0200;   // 128 dwords
constexpr uint32_t VESK_AUX_TABLE = 0x0400;  // 128 dwords
constexpr uint32_t VESK_TABLE_DWORDS = 128;
constexpr uint32_t VESK_TCTL = 0x0600;
constexpr uint32_t VESK_TDBAL = 0x0608;
constexpr uint32_t VESK_TDBAH = 0x060C;
constexpr uint32_t VESK_TDLEN = 0x0610;
constexpr uint32_t VESK_TDH = 0x0618;
constexpr uint32_t VESK_TDT = 0x0620;
constexpr uint32_t VESK_PAP = 0x0640;  // pause time
constexpr uint32_t VESK_XPCSS = 0x0720;
constexpr uint32_t VESK_MDIO_CMD = 0x0758;
constexpr uint32_t VESK_MDIO_DATA = 0x0760;
constexpr uint32_t VESK_RFC = 0x2188;
constexpr uint32_t VESK_LFC = 0x2190;
constexpr uint32_t VESK_MACLB = 0x4050;
constexpr uint32_t VESK_REG_11000 = 0x11000;

// Device control 0 bits.
constexpr uint32_t VESK_CTRL0_GLOBAL_RESET = 0x07F40000;
constexpr uint32_t VESK_CTRL0_LINK_RESTART = 0x8;
constexpr uint32_t VESK_CTRL0_START = 0x10;
constexpr uint32_t VESK_CTRL0_MAC_LOOPBACK = 0x20;
constexpr uint32_t VESK_CTRL0_FC_OFF = 0x80;
constexpr uint32_t VESK_CTRL0_LED_OFF = 0x40000;
constexpr uint32_t VESK_CTRL0_BIT26 = 0x4000000;
constexpr uint32_t VESK_CTRL0_RX_PAUSE = 0x8000000;
constexpr uint32_t VESK_CTRL0_TX_PAUSE = 0x10000000;
constexpr uint32_t VESK_CTRL1_EE_RELOAD = 0x2000;
constexpr uint32_t VESK_STATUS_LINK_UP = 0x2;
constexpr uint32_t VESK_STATUS_66MHZ = 0x800;
constexpr uint32_t VESK_STATUS_64BIT = 0x1000;
constexpr uint32_t VESK_STATUS_PCIX = 0x2000;
constexpr uint32_t VESK_XPCSS_ALIGNED = 0x1000;
constexpr uint32_t VESK_RAH_VALID = 0x80000000;
constexpr uint32_t VESK_MDIO_BUSY = 0x40000000;
constexpr uint32_t VESK_MDIO_READ = 0x08000000;
constexpr uint32_t VESK_MDIO_WRITE = 0x04000000;
constexpr uint32_t VESK_MACLB_ON = 0x400;

// EEPROM/flash control register pins.
constexpr uint32_t VESK_EECTL_SK = 0x1;
constexpr uint32_t VESK_EECTL_CS = 0x2;
constexpr uint32_t VESK_EECTL_DI = 0x4;
constexpr uint32_t VESK_EECTL_DO = 0x8;
constexpr uint32_t VESK_EECTL_FLASH_WRITE_DISABLE = 0x10;
constexpr uint32_t VESK_EECTL_FLASH_WRITE_ENABLE = 0x20;

// EEPROM words.
constexpr uint32_t VESK_EE_INIT_WORD = 10;
constexpr uint32_t VESK_EE_DEVICE_ID = 13;
constexpr uint32_t VESK_EE_FLASH_WORD = 15;
constexpr uint32_t VESK_EE_CHECKSUM_WORD = 63;
constexpr uint16_t VESK_EE_SUM = 0xBABA;

// ---- register hooks (vesk_common.cpp) ----
uint32_t vesk_rd32(vesk_hw* hw, uint32_t reg);
void vesk_wr32(vesk_hw* hw, uint32_t reg, uint32_t value);

// ---- vesk_common.cpp ----
bool vesk_init_hw(vesk_hw* hw);
uint32_t vesk_adapter_stop(vesk_hw* hw);
uint32_t vesk_mac_reset(vesk_hw* hw);
void vesk_init_rx_addrs(vesk_hw* hw);
void vesk_rar_set(vesk_hw* hw, const uint8_t* address, uint32_t index);
bool mac_addr_valid(const uint8_t* address);
void vesk_mc_addr_list_update(vesk_hw* hw, const uint8_t* list, uint32_t count, uint32_t pad);
uint32_t vesk_hash_mc_addr(vesk_hw* hw, const uint8_t* address);
void vesk_clear_hw_cntrs(vesk_hw* hw);
bool vesk_setup_fc(vesk_hw* hw);
void vesk_check_for_link(vesk_hw* hw);
bool vesk_link_reset(vesk_hw* hw);
bool vesk_check_for_bad_link(vesk_hw* hw);
// MDIO: a command whose busy bit does not clear goes on; `completed` (read) and the write's answer
// tell whether every command completed.
uint16_t vesk_read_phy_reg(vesk_hw* hw, uint32_t reg, uint32_t phy_address, uint32_t device,
                           bool* completed = nullptr);
bool vesk_write_phy_reg(vesk_hw* hw, uint32_t reg, uint32_t phy_address, uint32_t device, uint16_t value);
bool vesk_set_mac_loopback(vesk_hw* hw);
bool vesk_set_loopback_mode(vesk_hw* hw, uint32_t mode);
void vesk_led_on(vesk_hw* hw);
void vesk_led_off(vesk_hw* hw);
void vesk_clear_aux_table(vesk_hw* hw);
void vesk_write_aux_table(vesk_hw* hw, uint32_t index, uint32_t value);
void vesk_update_reg_11000(vesk_hw* hw);

// ---- vesk_eeprom.cpp ----
uint16_t vesk_ee_read_word(vesk_hw* hw, uint32_t word);
void vesk_ee_write_word(vesk_hw* hw, uint32_t word, uint16_t value);
void vesk_ee_update_checksum(vesk_hw* hw);
bool vesk_ee_validate_checksum(vesk_hw* hw);
bool vesk_get_eeprom_data(vesk_hw* hw);
void vesk_get_ee_mac_addr(vesk_hw* hw, uint8_t* address);
// Cache getters: 0 when the cache is invalid and cannot be reloaded.
uint16_t vesk_get_eeprom_word(vesk_hw* hw, uint32_t word);
uint16_t vesk_get_ee_device_id(vesk_hw* hw);
