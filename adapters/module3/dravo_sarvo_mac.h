// The Sarvo generation's MAC features: DMA coalescing, energy-efficient Ethernet, source-address
// pruning and EtherType anti-spoofing per pool or VF, malicious driver detection on the VF queues, the
// receive disable through the firmware and the driver-version report with its text. The embedded
// variants carry the same features (their EEE also programs the internal PHY over the sideband bus).
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Registers of the features.
constexpr uint32_t DRAVO_DMACR = 0x02400;  // DMA coalescing control
constexpr uint32_t DRAVO_DMACR_WATCHDOG_MASK = 0xFFFF;
constexpr uint32_t DRAVO_DMACR_HIGH_PRIORITY_SHIFT = 16;  // bits 16-23: high-priority traffic classes
constexpr uint32_t DRAVO_DMACR_HIGH_PRIORITY_MASK = 0x00FF0000;
constexpr uint32_t DRAVO_DMACR_KEPT_MASK = 0xFF000000;
constexpr uint32_t DRAVO_DMACR_EN_MNG_IND = 0x10000000;  // bit 28
constexpr uint32_t DRAVO_DMACR_DMAC_EN = 0x80000000;     // bit 31
constexpr uint32_t DRAVO_DMCTH(uint32_t tc) { return 0x03300 + 4 * tc; }  // receive threshold, bits 0-8 in KB
constexpr uint32_t DRAVO_DMCTH_MASK = 0x1FF;
constexpr uint32_t DRAVO_RXPBSIZE_KB_SHIFT = 10;  // receive packet buffer size, bits 10-19 in KB
constexpr uint32_t DRAVO_RXPBSIZE_KB_MASK = 0x3FF;
constexpr uint32_t DRAVO_MAXFRS = 0x04268;  // maximum frame size, bits 16-31 in bytes
constexpr uint32_t DRAVO_MAXFRS_KB_SHIFT = 26;
constexpr uint32_t DRAVO_EEE_SU = 0x043A0;  // EEE control
constexpr uint32_t DRAVO_EEE_TX_LPI_EN = 0x00010000;
constexpr uint32_t DRAVO_EEE_RX_LPI_EN = 0x00020000;
constexpr uint32_t DRAVO_PFFLPL = 0x050B0;  // source-address pruning, pools 0-31
constexpr uint32_t DRAVO_PFFLPH = 0x050B4;  // pools 32-63
constexpr uint32_t DRAVO_SAP_POOLS = 64;
constexpr uint32_t DRAVO_ETHERTYPE_SPOOF_SHIFT = 16;  // in the VF's anti-spoofing register
constexpr uint32_t DRAVO_DMATXCTL = 0x04A80;
constexpr uint32_t DRAVO_DMATXCTL_MDP_EN = 0x20;
constexpr uint32_t DRAVO_DMATXCTL_MBINTEN = 0x40;
constexpr uint32_t DRAVO_RDRXCTL = 0x02F00;
constexpr uint32_t DRAVO_RDRXCTL_MDP_EN = 0x10000000;
constexpr uint32_t DRAVO_RDRXCTL_MBINTEN = 0x20000000;
constexpr uint32_t DRAVO_MRQC = 0x05818;
constexpr uint32_t DRAVO_MRQC_MRQE_MASK = 0xF;
constexpr uint32_t DRAVO_WQBR_TX(uint32_t i) { return 0x08130 + 4 * i; }  // flagged transmit queues
constexpr uint32_t DRAVO_WQBR_RX(uint32_t i) { return 0x02FB0 + 4 * i; }  // flagged receive queues
constexpr uint32_t DRAVO_MDD_QUEUE_WORDS = 4;                              // 128 queues
constexpr uint32_t DRAVO_PHY_EEE_ADVERTISE = 0x3C;  // PHY register of device 7
constexpr uint32_t DRAVO_PHY_EEE_DEVICE = 7;
constexpr uint16_t DRAVO_PHY_EEE_100_10G = 0x000C;  // bits 2 and 3
// The embedded variants' internal PHY: link control register of LAN port 0 (port 1: 0x820C), target 0.
constexpr uint32_t DRAVO_KRM_LINK_CTRL_1(uint8_t lan_id) { return lan_id == 0 ? 0x420C : 0x820C; }
constexpr uint32_t DRAVO_KRM_LINK_CTRL_EEE_CAP_SKIP = 1u << 15;
constexpr uint32_t DRAVO_KRM_LINK_CTRL_EEE_CAP_KX = 1u << 24;
constexpr uint32_t DRAVO_KRM_LINK_CTRL_EEE_CAP_KR = 1u << 26;

// Host-interface commands: receive disable and the driver version with its text.
constexpr uint8_t DRAVO_HI_CMD_DISABLE_RXEN = 0xDE;
constexpr uint32_t DRAVO_HI_DISABLE_RXEN_BYTES = 8;
constexpr uint32_t DRAVO_HI_DRIVER_VERSION_BYTES = 48;
constexpr uint16_t DRAVO_HI_DRIVER_TEXT_MAX = 39;

// Puts the features into the mac slots (the Sarvo initialiser, and through it the embedded variants').
void dravo_init_mac_features_Sarvo(dravo_hw* hw);

int32_t dravo_dmac_config_Sarvo(dravo_hw* hw);
int32_t dravo_dmac_config_tcs_Sarvo(dravo_hw* hw);
int32_t dravo_dmac_update_tcs_Sarvo(dravo_hw* hw);
int32_t dravo_setup_eee_Sarvo(dravo_hw* hw, bool enable_eee);
int32_t dravo_enable_eee_sarvo(dravo_hw* hw);
int32_t dravo_disable_eee_sarvo(dravo_hw* hw);
void dravo_set_source_address_pruning_Sarvo(dravo_hw* hw, bool enable, uint32_t pool);
void dravo_set_ethertype_anti_spoofing_Sarvo(dravo_hw* hw, bool enable, int32_t vf);
void dravo_enable_mdd_Sarvo(dravo_hw* hw);
void dravo_disable_mdd_Sarvo(dravo_hw* hw);
// ORs one bit per VF with a flagged queue into vf_bitmap (at least two words, cleared by the caller).
void dravo_mdd_event_Sarvo(dravo_hw* hw, uint32_t* vf_bitmap);
void dravo_restore_mdd_vf_Sarvo(dravo_hw* hw, uint32_t vf);
void dravo_disable_rx_sarvo(dravo_hw* hw);
int32_t dravo_set_fw_drv_ver_sarvo(dravo_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t sub,
                                   uint16_t length, const char* text);
