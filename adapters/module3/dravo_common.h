// The generic MAC and EEPROM operation set and the hardware bring-up the generations share:
// initialise, start, clear statistics, stop, PCIe primary disable and the transmit-pending
// clean-up, bus information and LAN identity, the MSI-X vector count and the manageability queries.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Registers.
constexpr uint32_t DRAVO_CTRL = 0x00000;           // device control; bit 2 primary disable
constexpr uint32_t DRAVO_CTRL_EXT = 0x00018;       // extended control; bit 16 no-snoop disable
constexpr uint32_t DRAVO_EICR = 0x00800;           // interrupt cause
constexpr uint32_t DRAVO_EIMC = 0x00888;           // interrupt mask clear
constexpr uint32_t DRAVO_RAL0 = 0x05400;           // receive address 0, low
constexpr uint32_t DRAVO_RAH0 = 0x05404;           // receive address 0, high
constexpr uint32_t DRAVO_MANC = 0x05820;           // manageability control; bit 17 receive TCO
constexpr uint32_t DRAVO_HLREG0 = 0x04240;         // MAC control; bit 15 loopback
constexpr uint32_t DRAVO_RTTDQSEL = 0x04904;       // transmit queue select
constexpr uint32_t DRAVO_RTTBCNRC = 0x04984;       // transmit rate limiter

constexpr uint32_t DRAVO_CTRL_GIO_DIS = 0x4;
constexpr uint32_t DRAVO_CTRL_EXT_NS_DIS = 0x10000;
constexpr uint32_t DRAVO_STATUS_LAN_ID_MASK = 0xC;
constexpr uint32_t DRAVO_STATUS_LAN_ID_SHIFT = 2;
constexpr uint32_t DRAVO_STATUS_GIO = 0x80000;     // primary enable status
constexpr uint32_t DRAVO_FACTPS_LFS = 0x40000000;  // LAN functions swapped
constexpr uint32_t DRAVO_FACTPS_MNGCG = 0x20000000;  // manageability clock gated
constexpr uint32_t DRAVO_FWSM_MODE_MASK = 0xE;
constexpr uint32_t DRAVO_FWSM_MODE_PT = 0x4;       // pass-through mode in bits 3:1
constexpr uint32_t DRAVO_FWSM_MNG_PRESENT = 0x4;
constexpr uint32_t DRAVO_MANC_RCV_TCO_EN = 0x20000;
constexpr uint32_t DRAVO_HLREG0_LPBK = 0x8000;
constexpr uint32_t DRAVO_GCR_EXT_BUFFERS_CLEAR = 0x40000000;
constexpr uint32_t DRAVO_TXDCTL_SWFLSH = 0x04000000;
constexpr uint32_t DRAVO_RXDCTL_ENABLE_BITS = 0x06000000;
constexpr uint32_t DRAVO_RXDCTL_SWFLSH = 0x04000000;
constexpr uint32_t DRAVO_DCA_TXCTRL_DESC_WRO_EN = 0x800;
constexpr uint32_t DRAVO_DCA_RXCTRL_DATA_HEAD_WRO_EN = 0xA000;

// PCI configuration words.
constexpr uint32_t DRAVO_PCI_DEVICE_STATUS = 0xAA;         // bit 5 transactions pending
constexpr uint32_t DRAVO_PCI_LINK_STATUS = 0xB2;
constexpr uint32_t DRAVO_PCI_DEVICE_CONTROL2 = 0xC8;       // bits 3:0 completion timeout
constexpr uint32_t DRAVO_PCI_MSIX_CONTROL_OLVAN = 0x62;
constexpr uint32_t DRAVO_PCI_MSIX_CONTROL = 0x72;
constexpr uint16_t DRAVO_PCI_DEVICE_STATUS_TRANSACTION_PENDING = 0x20;

// EEPROM words.
constexpr uint16_t DRAVO_DEVICE_CAPS = 0x2C;
constexpr uint16_t DRAVO_EEPROM_CTRL_4 = 0x45;
constexpr uint16_t DRAVO_DEVICE_CAPS_NO_CROSSTALK_WR = 0x80;
constexpr uint16_t DRAVO_EEPROM_CTRL_4_INST_ID = 0x10;

constexpr uint32_t DRAVO_BUS_TYPE_PCI_EXPRESS = 3;

// Whether the record's device carries the KOP_DRAVO_ROLE_* bits named (any of them).
bool dravo_device_has_role(const dravo_hw* hw, uint32_t roles);

int32_t dravo_init_ops_generic(dravo_hw* hw);

int32_t dravo_init_hw_generic(dravo_hw* hw);
int32_t dravo_start_hw_generic(dravo_hw* hw);
int32_t dravo_start_hw_extended(dravo_hw* hw);
void dravo_enable_relaxed_ordering_gen2(dravo_hw* hw);
int32_t dravo_clear_hw_cntrs_generic(dravo_hw* hw);
int32_t dravo_get_mac_addr_generic(dravo_hw* hw, uint8_t* addr);
int32_t dravo_stop_adapter_generic(dravo_hw* hw);
// 0, or -12 (MAC types up to 5) when transactions stay pending after the primary disable failed.
int32_t dravo_disable_pcie_primary(dravo_hw* hw);
// Polls of the pending-transactions bit, chosen by the PCIe completion timeout.
uint32_t dravo_pcie_pending_poll_count(dravo_hw* hw);
void dravo_flush_tx_pending(dravo_hw* hw);
int32_t dravo_get_bus_info_generic(dravo_hw* hw);
int32_t dravo_decode_pcie_link_status_generic(dravo_hw* hw, uint16_t link_status);
void dravo_set_lan_id_multi_port_pcie(dravo_hw* hw);
uint16_t dravo_get_pcie_msix_count_generic(dravo_hw* hw);
int32_t dravo_get_device_caps_generic(dravo_hw* hw, uint16_t* caps);
bool dravo_manageability_present(dravo_hw* hw);
bool dravo_manageability_enabled(dravo_hw* hw);
