// Device information the older generations keep in EEPROM words: the part number in its two
// encodings, the SAN MAC address, the WWN prefixes, the FCoE boot status, the NVM, option ROM, OEM
// and E-track versions, and the thermal block of the sensors behind I2C. Every word goes through the
// generation's EEPROM slots.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// EEPROM words.
constexpr uint16_t DRAVO_PBANUM0_PTR = 0x15;       // part-number word 0 (0xFAFA: stored as a string)
constexpr uint16_t DRAVO_PBANUM1_PTR = 0x16;       // part-number word 1, or the string block's pointer
constexpr uint16_t DRAVO_OPTION_ROM_PTR = 0x17;    // option ROM (and iSCSI/FCoE) block
constexpr uint16_t DRAVO_NVM_VERSION_WORD = 0x18;  // Tovik, the Sarvo family, Ruvik
constexpr uint16_t DRAVO_SECOND_VERSION_WORD = 0x19;
constexpr uint16_t DRAVO_OEM_VERSION_PTR = 0x1B;
constexpr uint16_t DRAVO_ALT_SAN_MAC_ADDR_PTR = 0x27;  // the WWN prefix block
constexpr uint16_t DRAVO_SAN_MAC_ADDR_PTR = 0x28;
constexpr uint16_t DRAVO_THIRD_VERSION_WORD = 0x29;
constexpr uint16_t DRAVO_OLVAN_NVM_VERSION_WORD = 0x2A;
constexpr uint16_t DRAVO_ETRACK_LOW = 0x2D;
constexpr uint16_t DRAVO_ETRACK_HIGH = 0x2E;
constexpr uint16_t DRAVO_FCOE_CAPS = 0x33;

// The thermal block: its pointer word, its first word's fields and one word per sensor.
constexpr uint16_t DRAVO_ETS_CFG = 0x26;
constexpr uint16_t DRAVO_ETS_NUM_SENSORS_MASK = 0x7;
constexpr uint16_t DRAVO_ETS_TYPE_SHIFT = 3;
constexpr uint16_t DRAVO_ETS_TYPE_MASK = 0x7;
constexpr uint16_t DRAVO_ETS_TYPE_EMC = 0;
constexpr uint16_t DRAVO_ETS_LTHRES_DELTA_SHIFT = 6;
constexpr uint16_t DRAVO_ETS_LTHRES_DELTA_MASK = 0x1F;
constexpr uint16_t DRAVO_ETS_DATA_INDEX_SHIFT = 8;
constexpr uint16_t DRAVO_ETS_DATA_INDEX_MASK = 0x3;
constexpr uint16_t DRAVO_ETS_DATA_LOC_SHIFT = 10;
constexpr uint16_t DRAVO_ETS_DATA_LOC_MASK = 0xF;
constexpr uint16_t DRAVO_ETS_DATA_HTHRESH_MASK = 0xFF;
// The EMC sensor on the I2C bus and its registers by sensor index.
constexpr uint8_t DRAVO_I2C_THERMAL_SENSOR_ADDR = 0xF8;
inline constexpr uint8_t dravo_emc_temp_data[4] = {0x00, 0x01, 0x23, 0x2A};
inline constexpr uint8_t dravo_emc_therm_limit[4] = {0x20, 0x19, 0x1A, 0x30};

constexpr uint16_t DRAVO_PBANUM_PTR_GUARD = 0xFAFA;
constexpr uint32_t DRAVO_PBANUM_LENGTH = 11;  // a legacy part number as text, with its zero byte
constexpr uint16_t DRAVO_SAN_MAC_ADDR_PORT1_OFFSET = 3;
constexpr uint16_t DRAVO_ALT_SAN_MAC_ADDR_CAPS_ALTWWN = 0x1;
constexpr uint16_t DRAVO_ALT_SAN_MAC_ADDR_WWNN_OFFSET = 7;
constexpr uint16_t DRAVO_ALT_SAN_MAC_ADDR_WWPN_OFFSET = 8;
constexpr uint16_t DRAVO_FCOE_CAPS_FCOE = 0x20;
constexpr uint16_t DRAVO_FCOE_FLAGS_ENABLE = 0x1;
constexpr uint16_t DRAVO_FCOE_BOOT_STATUS_UNAVAILABLE = 0xFFFF;

// A part number as stored: words 0x15 and 0x16, and for the string encoding its block (first word the
// block's length in words, itself included).
struct dravo_pba {
    uint16_t word[2];
    uint16_t* pba_block;
};

// The NVM version record (cleared before it is filled).
struct dravo_nvm_version {
    uint32_t etk_id;
    uint8_t nvm_major;
    uint16_t nvm_minor;
    uint8_t nvm_id;
    uint8_t oem_valid;
    uint8_t oem_major;
    uint8_t oem_minor;
    uint16_t oem_release;
    uint8_t or_valid;
    uint8_t or_major;
    uint16_t or_build;
    uint8_t or_patch;
    uint8_t second_major;
    uint16_t second_minor;
    uint8_t second_release;
    uint8_t third_major;
    uint8_t third_minor;
    uint16_t raw_2a;
    uint8_t phy_fw_maj;
    uint8_t phy_fw_min;
};
static_assert(sizeof(dravo_nvm_version) == 32);

int32_t dravo_read_pba_string_generic(dravo_hw* hw, uint8_t* buffer, uint32_t size);
int32_t dravo_read_pba_num_generic(dravo_hw* hw, uint32_t* number);
// The part-number words come from an EEPROM image when one is given, else from the EEPROM.
int32_t dravo_get_pba_block_size(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_words, uint16_t* size);
int32_t dravo_read_pba_record(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_words, uint32_t block_capacity,
                              dravo_pba* record);
int32_t dravo_write_pba_record(dravo_hw* hw, uint16_t* buffer, uint32_t buffer_words, const dravo_pba* record);
// The number of bytes the part number's text needs, zero byte included (the legacy encoding's 11
// when the string block cannot be sized).
uint32_t dravo_pba_string_length(dravo_hw* hw);

int32_t dravo_get_san_mac_addr_offset(dravo_hw* hw, uint16_t* offset);
int32_t dravo_get_san_mac_addr_generic(dravo_hw* hw, uint8_t* addr);
int32_t dravo_set_san_mac_addr_generic(dravo_hw* hw, uint8_t* addr);
int32_t dravo_get_wwn_prefix_generic(dravo_hw* hw, uint16_t* wwnn, uint16_t* wwpn);
int32_t dravo_get_fcoe_boot_status_generic(dravo_hw* hw, uint16_t* status);

void dravo_get_nvm_version(dravo_hw* hw, dravo_nvm_version* record);
void dravo_get_option_rom_version(dravo_hw* hw, dravo_nvm_version* record);
void dravo_get_oem_version(dravo_hw* hw, dravo_nvm_version* record);
void dravo_get_etrack_id(dravo_hw* hw, uint32_t* etrack);

// The thermal sensors of the thermal block (nerit function 0 with an EMC sensor only).
int32_t dravo_get_thermal_sensor_data_generic(dravo_hw* hw);
int32_t dravo_init_thermal_sensor_thresh_generic(dravo_hw* hw);
