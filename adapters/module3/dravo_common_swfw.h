// The software/firmware semaphore of the older 10G generations (a two-stage register semaphore
// guarding one software and one firmware bit per resource) and the host interface: a command block
// written to the firmware's register buffer, and its reply read back.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Resources of the software/firmware synchronisation register (software bits; the firmware's are
// the same shifted left by 5).
constexpr uint32_t DRAVO_SWFW_EEPROM = 0x1;
constexpr uint32_t DRAVO_SWFW_PHY0 = 0x2;
constexpr uint32_t DRAVO_SWFW_PHY1 = 0x4;
constexpr uint32_t DRAVO_SWFW_MAC = 0x8;
constexpr uint32_t DRAVO_SWFW_HOST_INTERFACE = 0x400;
constexpr uint32_t DRAVO_SWFW_I2C0 = 0x800;
constexpr uint32_t DRAVO_SWFW_I2C1 = 0x1000;
constexpr uint32_t DRAVO_SWFW_PHY_TOKEN = 0x40000000;

// Registers of the older generations' semaphore and of the host interface.
constexpr uint32_t DRAVO_GSSR = 0x10160;
constexpr uint32_t DRAVO_SWSM_SMBI = 0x1;
constexpr uint32_t DRAVO_SWSM_SWESMBI = 0x2;
constexpr uint32_t DRAVO_HICR = 0x15F00;
constexpr uint32_t DRAVO_HICR_EN = 0x1;
constexpr uint32_t DRAVO_HICR_C = 0x2;
constexpr uint32_t DRAVO_HICR_SV = 0x4;
constexpr uint32_t DRAVO_FWSTS = 0x15F0C;
constexpr uint32_t DRAVO_FWSTS_FWRI = 0x200;
constexpr uint32_t DRAVO_HI_BUFFER = 0x15800;
constexpr uint32_t DRAVO_HI_MAX_BLOCK_BYTE_LENGTH = 1792;

// Host interface command block header and the commands built here.
constexpr uint32_t DRAVO_HI_HEADER_BYTES = 4;
constexpr uint32_t DRAVO_HI_LONG_HEADER_BYTES = 12;  // replies to 0x30 and 0x31
constexpr uint8_t DRAVO_HI_CMD_SHADOW_RAM_DUMP = 0x30;
constexpr uint8_t DRAVO_HI_CMD_SHADOW_RAM_READ = 0x31;
constexpr uint8_t DRAVO_HI_CMD_NO_STATUS = 0x38;  // answered without a status
constexpr uint8_t DRAVO_HI_CMD_DRIVER_INFO = 0xDD;
constexpr uint8_t DRAVO_HI_STATUS_SUCCESS = 1;
constexpr uint32_t DRAVO_HI_COMMAND_TIMEOUT = 500;  // ms
constexpr uint32_t DRAVO_HI_DRIVER_INFO_BYTES = 12;
constexpr uint32_t DRAVO_HI_DRIVER_INFO_TRIES = 4;

int32_t dravo_get_eeprom_semaphore(dravo_hw* hw);
void dravo_release_eeprom_semaphore(dravo_hw* hw);

// Slots acquire_swfw_sync and release_swfw_sync of the older generations.
int32_t dravo_acquire_swfw_sync(dravo_hw* hw, uint32_t mask);
void dravo_release_swfw_sync(dravo_hw* hw, uint32_t mask);

// The checksum byte of a command block: the two's complement of the 8-bit sum of its bytes.
uint8_t dravo_calculate_checksum(const uint8_t* buffer, uint32_t length);

// Sends a command block (length in bytes) without taking the semaphore; timeout in ms.
int32_t dravo_hic_unlocked(dravo_hw* hw, uint32_t* buffer, uint32_t length, uint32_t timeout);

// Sends a command block under the host-interface semaphore and, with `return_data`, reads the
// reply back into the same buffer.
int32_t dravo_host_interface_command(dravo_hw* hw, uint32_t* buffer, uint32_t length, uint32_t timeout,
                                     bool return_data);

// The status byte of the last reply; 0 when it is success.
int32_t dravo_get_hi_status(dravo_hw* hw, uint8_t* status);

// Slot set_fw_drv_ver: reports the driver version to the firmware (length and text are not sent).
int32_t dravo_set_fw_drv_ver_generic(dravo_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t sub,
                                     uint16_t length, const char* text);
