// The Tovik generation (10G MAC with a 10GBASE-T copper PHY): its operation initialiser, which the
// Sarvo family builds on, and its MAC reset, start, media, physical layer, link capabilities and link
// set-up, the PHY's thermal sensor and the identifying LED blink. Its EEPROM operations are in
// dravo_tovik_nvm.h, its semaphore routines in dravo_swfw_tovik.h.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The FPGA platform of the generation: the identity row with the FPGA role (its initialiser finds it
// by that role; tests name the device by this).
constexpr uint16_t DRAVO_DEV_ID_TOVIK_FPGA = 0x3043;

// Device control: software reset and link reset clear themselves when the reset is done.
constexpr uint32_t DRAVO_CTRL_RST = 0x04000000;
constexpr uint32_t DRAVO_CTRL_LNK_RST = 0x00000008;
constexpr uint32_t DRAVO_CTRL_RST_MASK = DRAVO_CTRL_RST | DRAVO_CTRL_LNK_RST;
constexpr uint32_t DRAVO_RESET_POLLS = 10;        // 1 us apart
constexpr uint32_t DRAVO_RESET_FPGA_WAIT_MS = 1000;
constexpr uint32_t DRAVO_RESET_SETTLE_MS = 100;

// Device status bit 2: the function is the second LAN port.
constexpr uint32_t DRAVO_STATUS_LAN_ID_1 = 0x4;

// MAC control: force the link up at a forced speed.
constexpr uint32_t DRAVO_MACC = 0x04330;
constexpr uint32_t DRAVO_MACC_FLU = 0x1;
constexpr uint32_t DRAVO_MACC_FSV_MASK = 0x70000;

// Receive packet buffer 0 after a reset: 384 KB.
constexpr uint32_t DRAVO_TOVIK_RXPB0_SIZE = 0x60000;

// Firmware semaphore: bit 0 the thermal sensor is reachable, bits 3:1 the firmware mode.
constexpr uint32_t DRAVO_FWSM_TS_ENABLED = 0x1;

// The PHY's vendor registers (device 30) of the thermal sensor, values in bits 15:8.
constexpr uint32_t DRAVO_TOVIK_PHY_TEMP = 0xC820;
constexpr uint32_t DRAVO_TOVIK_PHY_CAUTION_THRESH = 0xC421;
constexpr uint32_t DRAVO_TOVIK_PHY_MAX_OP_THRESH = 0xC423;
constexpr uint8_t DRAVO_TOVIK_THERMAL_LOCATION = 1;

// PMA extended abilities (device 1, register 0xB) and the physical-layer bits they give.
constexpr uint32_t DRAVO_MDIO_PHY_EXT_ABILITY = 0xB;
constexpr uint16_t DRAVO_MDIO_PHY_10GBASET_ABILITY = 0x4;
constexpr uint16_t DRAVO_MDIO_PHY_1000BASET_ABILITY = 0x20;
constexpr uint16_t DRAVO_MDIO_PHY_100BASETX_ABILITY = 0x80;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_UNKNOWN = 0;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_T = 0x1;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_1000BASE_T = 0x2;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_100BASE_TX = 0x4;

// Size constants of the generation.
constexpr uint32_t DRAVO_TOVIK_MC_TBL_SIZE = 128;
constexpr uint32_t DRAVO_TOVIK_VFT_TBL_SIZE = 128;
constexpr uint32_t DRAVO_TOVIK_RAR_ENTRIES = 128;
constexpr uint32_t DRAVO_TOVIK_RX_PB_SIZE = 384;
constexpr uint32_t DRAVO_TOVIK_MAX_TX_QUEUES = 128;
constexpr uint32_t DRAVO_TOVIK_MAX_RX_QUEUES = 128;

// Polls device control until the software or link reset bit clears (DRAVO_RESET_POLLS times, 1 us
// apart): true when it cleared.
bool dravo_poll_reset_done(dravo_hw* hw);
// The copper physical layers a PMA extended-abilities word names.
uint32_t dravo_copper_physical_layers(uint16_t ability);

int32_t dravo_init_ops_Tovik(dravo_hw* hw);

int32_t dravo_reset_hw_Tovik(dravo_hw* hw);
int32_t dravo_start_hw_Tovik(dravo_hw* hw);
uint32_t dravo_get_media_type_Tovik(dravo_hw* hw);
uint32_t dravo_get_supported_physical_layer_Tovik(dravo_hw* hw);
int32_t dravo_get_link_capabilities_Tovik(dravo_hw* hw, uint32_t* speed, bool* autoneg);
int32_t dravo_setup_mac_link_Tovik(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_get_thermal_sensor_data_Tovik(dravo_hw* hw);
int32_t dravo_init_thermal_sensor_thresh_Tovik(dravo_hw* hw);
int32_t dravo_blink_led_start_Tovik(dravo_hw* hw, uint32_t index);
int32_t dravo_blink_led_stop_Tovik(dravo_hw* hw, uint32_t index);
