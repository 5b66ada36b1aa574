// The MAC operations most gigabit groups share: station and receive addresses, the multicast and
// VLAN filter tables, bus information, LEDs, the software/firmware semaphore of 0x5B50, adaptive
// inter-frame spacing, statistics clearing, bus-master disable and the base operations of the newer
// groups.
#pragma once

#include <cstdint>

#include "mell_osdep.h"
#include "mell_type.h"

// ---- registers ----

constexpr uint32_t MELL_CTRL = 0x00000;
constexpr uint32_t MELL_IMC = 0x000D8;
constexpr uint32_t MELL_RCTL = 0x00100;
constexpr uint32_t MELL_AIT = 0x00458;
constexpr uint32_t MELL_LEDCTL = 0x00E00;
constexpr uint32_t MELL_RLPML = 0x05004;
constexpr uint32_t MELL_RFCTL = 0x05008;
constexpr uint32_t MELL_MTA = 0x05200;
constexpr uint32_t MELL_RAL_LOW = 0x05400;     // entries 0-15: low at +8·i, high at +4 beyond it
constexpr uint32_t MELL_RAL_HIGH_16 = 0x054E0;  // entries 16 and up: low at +8·(i-16)
constexpr uint32_t MELL_VFTA = 0x05600;
constexpr uint32_t MELL_MANC = 0x05820;
constexpr uint32_t MELL_GCR = 0x05B00;
constexpr uint32_t MELL_SWSM = 0x05B50;
constexpr uint32_t MELL_UTA = 0x0A000;

constexpr uint32_t MELL_CTRL_GIO_PRIMARY_DISABLE = 0x00000004;
constexpr uint32_t MELL_CTRL_SWDPIN0 = 0x00040000;
constexpr uint32_t MELL_CTRL_SWDPIO0 = 0x00400000;
constexpr uint32_t MELL_STATUS_FUNC_SHIFT = 2;
constexpr uint32_t MELL_STATUS_FUNC_MASK = 0x0000000C;
constexpr uint32_t MELL_STATUS_PCI66 = 0x00000800;
constexpr uint32_t MELL_STATUS_BUS64 = 0x00001000;
constexpr uint32_t MELL_STATUS_PCIX_MODE = 0x00002000;
constexpr uint32_t MELL_STATUS_PCIX_SPEED_SHIFT = 14;
constexpr uint32_t MELL_STATUS_GIO_PRIMARY_ENABLE = 0x00080000;
constexpr uint32_t MELL_EECD_AUTO_RD = 0x00000200;
constexpr uint32_t MELL_RAH_AV = 0x80000000;
constexpr uint32_t MELL_SWSM_SMBI = 0x00000001;
constexpr uint32_t MELL_SWSM_SWESMBI = 0x00000002;

constexpr uint32_t MELL_VFTA_ENTRIES = 128;
constexpr uint16_t MELL_LED_DEFAULT = 0x8911;  // the LED word when the NVM holds none

// The register offset of receive-address entry `index`, low (high = low + 4).
uint32_t mell_rar_low_offset(uint32_t index);
// The two register values of a receive address: bytes 0-3 low, bytes 4-5 high with the valid bit,
// which an all-zero address does not get.
void mell_rar_values(const uint8_t* addr, uint32_t* low, uint32_t* high);
// The station address from NVM words 0-2 (word k: byte 2k low, 2k + 1 high) into permanent_addr;
// a read error is logged as "NVM Read Error" under the caller's name and returned.
mell_result mell_read_nvm_station_address(mell_hw* hw, const char* caller);

// ---- address and filters ----

void mell_get_mac_addr_generic(mell_hw* hw, uint8_t* mac_addr);
mell_result mell_read_mac_addr_generic(mell_hw* hw);
mell_result mell_rar_set_generic(mell_hw* hw, uint8_t* addr, uint32_t index);
void mell_init_rx_addrs_generic(mell_hw* hw, uint16_t rar_count);
mell_result mell_check_alt_mac_addr_generic(mell_hw* hw);
uint32_t mell_hash_mc_addr_generic(mell_hw* hw, uint8_t* mc_addr);
// The hash with the given filter type (0..3) in place of the MAC's; no log line.
uint32_t mell_hash_mc_addr_filter(mell_hw* hw, uint8_t* mc_addr, uint32_t filter_type);
void mell_update_mc_addr_list_generic(mell_hw* hw, uint8_t* mc_addr_list, uint32_t mc_addr_count);
void mell_clear_vfta_generic(mell_hw* hw);
void mell_write_vfta_generic(mell_hw* hw, uint32_t offset, uint32_t value);

// ---- bus ----

mell_result mell_get_bus_info_pci_generic(mell_hw* hw);
void mell_set_lan_id_multi_port_pcie(mell_hw* hw);
void mell_set_lan_id_multi_port_pci(mell_hw* hw);
void mell_set_lan_id_single_port(mell_hw* hw);
void mell_pcix_mmrbc_workaround_generic(mell_hw* hw);
void mell_set_pcie_no_snoop_generic(mell_hw* hw, uint32_t no_snoop);
mell_result mell_enable_pcie_primary_generic(mell_hw* hw);
mell_result mell_disable_pcie_primary_generic(mell_hw* hw);

// ---- LEDs ----

mell_result mell_valid_led_default_generic(mell_hw* hw, uint16_t* data);
mell_result mell_id_led_init_generic(mell_hw* hw);
mell_result mell_setup_led_generic(mell_hw* hw);
mell_result mell_cleanup_led_generic(mell_hw* hw);
mell_result mell_blink_led_generic(mell_hw* hw);
mell_result mell_led_on_generic(mell_hw* hw);
mell_result mell_led_off_generic(mell_hw* hw);

// ---- semaphore, reset and counters ----

// Takes both bits of the software semaphore register 0x5B50: 0, or -1 when either stays taken.
mell_result mell_get_hw_semaphore_generic(mell_hw* hw);
// Gives both bits back.
void mell_put_hw_semaphore_generic(mell_hw* hw);
mell_result mell_get_auto_rd_done_generic(mell_hw* hw);
void mell_stop_adapter(mell_hw* hw, uint8_t* adapter_stopped);
void mell_clear_hw_cntrs_base_generic(mell_hw* hw);
mell_result mell_write_8bit_ctrl_reg_generic(mell_hw* hw, uint32_t reg, uint32_t offset, uint32_t data);

// ---- adaptive inter-frame spacing ----

void mell_reset_adaptive_generic(mell_hw* hw);
void mell_update_adaptive_generic(mell_hw* hw);

// ---- configuration checks ----

mell_result mell_validate_mdi_setting_generic(mell_hw* hw);
mell_result mell_validate_mdi_setting_crossover_generic(mell_hw* hw);

// ---- base operations of the newer groups ----

mell_result mell_acquire_phy_base(mell_hw* hw);
void mell_release_phy_base(mell_hw* hw);
mell_result mell_init_hw_base(mell_hw* hw);
void mell_rx_fifo_flush_base(mell_hw* hw);
