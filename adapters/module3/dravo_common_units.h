// Receive and transmit unit control of the 10G MACs: receive enable and disable keeping the VM-to-VM
// loopback consistent, the receive security path, a VF's transmit queues toggled, the division of
// the packet buffers between traffic classes, the user-priority map and the MAC link state.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Registers.
constexpr uint32_t DRAVO_RXCTRL = 0x03000;       // bit 0: receive enable
constexpr uint32_t DRAVO_PFDTXGSWC = 0x08220;    // bit 0: VM-to-VM loopback enable
constexpr uint32_t DRAVO_SECRXCTRL = 0x08D00;    // bit 1: receive security path disable
constexpr uint32_t DRAVO_SECRXSTAT = 0x08D04;    // bit 0: receive security path ready
constexpr uint32_t DRAVO_GCR_EXT = 0x11050;      // bits 1:0 virtualisation mode; bit 30 clears buffers
constexpr uint32_t DRAVO_RTRUP2TC = 0x03020;     // 3 bits per user priority
constexpr uint32_t DRAVO_LINKS = 0x042A4;        // MAC link status
constexpr uint32_t DRAVO_ESDP = 0x00020;         // software-definable pins
constexpr uint32_t DRAVO_RXPBSIZE_BASE = 0x03C00;
constexpr uint32_t DRAVO_TXPBSIZE_BASE = 0x0CC00;
constexpr uint32_t DRAVO_TXPBTHRESH_BASE = 0x04950;
constexpr uint32_t DRAVO_TXDCTL_BASE = 0x06028;  // + 0x40 per queue; bit 25 enable

constexpr uint32_t DRAVO_RXCTRL_RXEN = 0x1;
constexpr uint32_t DRAVO_PFDTXGSWC_VT_LBEN = 0x1;
constexpr uint32_t DRAVO_SECRXCTRL_RX_DIS = 0x2;
constexpr uint32_t DRAVO_SECRXSTAT_RDY = 0x1;
constexpr uint32_t DRAVO_GCR_EXT_VT_MODE_MASK = 0x3;
constexpr uint32_t DRAVO_TXDCTL_ENABLE = 0x02000000;
constexpr uint32_t DRAVO_LINKS_UP = 0x40000000;
constexpr uint32_t DRAVO_LINKS_SPEED_SHIFT = 28;
constexpr uint32_t DRAVO_LINKS_SPEED_MASK = 0x30000000;
constexpr uint32_t DRAVO_LINKS_SPEED_NON_STD = 0x08000000;  // alternate speed of the field

// Packet-buffer strategies.
constexpr int32_t DRAVO_PBA_STRATEGY_EQUAL = 0;
constexpr int32_t DRAVO_PBA_STRATEGY_WEIGHTED = 1;

// Transmit packet buffer of the whole MAC, in bytes.
constexpr uint32_t DRAVO_TXPBSIZE_MAX = 0x28000;
constexpr uint32_t DRAVO_TXPKT_SIZE_MAX = 10;  // KB kept free below the transmit threshold

int32_t dravo_enable_rx_dma_generic(dravo_hw* hw, uint32_t value);
void dravo_enable_rx_generic(dravo_hw* hw);
void dravo_disable_rx_generic(dravo_hw* hw);
// Clears the VM-to-VM loopback before receive is disabled and notes in mac.restore_vm_loopback whether
// the enable must set it again.
void dravo_save_vm_loopback(dravo_hw* hw);
int32_t dravo_disable_sec_rx_path_generic(dravo_hw* hw);
int32_t dravo_enable_sec_rx_path_generic(dravo_hw* hw);
int32_t dravo_toggle_txdctl_generic(dravo_hw* hw, uint32_t vf);
void dravo_set_rxpba_generic(dravo_hw* hw, int32_t classes, uint32_t headroom, int32_t strategy);
void dravo_dcb_get_rtrup2tc_generic(dravo_hw* hw, uint8_t* map);
int32_t dravo_check_mac_link_generic(dravo_hw* hw, uint32_t* speed, bool* link_up, bool wait);
