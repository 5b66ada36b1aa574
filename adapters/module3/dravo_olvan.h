// The olvan generation (the first 10G MAC): its operation initialiser and its MAC operations other
// than the link and flow control: start, the two resets (revision 0 resets in ten rounds), media type,
// physical layer, analog registers, LAN identification, receive enable, Zonq pools, VLAN filter and
// packet buffers.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_olvan(dravo_hw* hw);

int32_t dravo_init_phy_ops_olvan(dravo_hw* hw);
int32_t dravo_start_hw_olvan(dravo_hw* hw);
void dravo_enable_relaxed_ordering_olvan(dravo_hw* hw);
int32_t dravo_reset_hw_olvan(dravo_hw* hw);
int32_t dravo_reset_hw_rev_0_olvan(dravo_hw* hw);
uint32_t dravo_get_media_type_olvan(dravo_hw* hw);
uint32_t dravo_get_supported_physical_layer_olvan(dravo_hw* hw);
int32_t dravo_read_analog_reg8_olvan(dravo_hw* hw, uint32_t reg, uint8_t* value);
int32_t dravo_write_analog_reg8_olvan(dravo_hw* hw, uint32_t reg, uint8_t value);
void dravo_set_lan_id_multi_port_pcie_olvan(dravo_hw* hw);
int32_t dravo_enable_rx_dma_olvan(dravo_hw* hw, uint32_t value);
int32_t dravo_set_zonq_olvan(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_clear_zonq_olvan(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_set_vfta_olvan(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, bool bypass);
int32_t dravo_clear_vfta_olvan(dravo_hw* hw);
void dravo_set_rxpba_olvan(dravo_hw* hw, int32_t buffers, uint32_t headroom, int32_t strategy);
