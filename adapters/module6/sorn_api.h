// The switch shared code's entry: device classification, initialisation, the PF and VF fillers of
// the operation tables, and the thin layer through which the adapter module calls the operations.
#pragma once

#include <cstdint>

#include "sorn_type.h"

int32_t sorn_set_mac_type(sorn_hw* hw);
int32_t sorn_init_shared_code(sorn_hw* hw);
int32_t sorn_init_ops_pf(sorn_hw* hw);
int32_t sorn_init_ops_vf(sorn_hw* hw);

// Each calls the mac_ops slot of its name; an empty slot answers SORN_NOT_IMPLEMENTED (true for
// is_slot_appropriate, nothing for the three without a result).
int32_t sorn_reset_hw(sorn_hw* hw);
int32_t sorn_init_hw(sorn_hw* hw);
int32_t sorn_start_hw(sorn_hw* hw);
int32_t sorn_stop_hw(sorn_hw* hw);
int32_t sorn_get_bus_info(sorn_hw* hw);
bool sorn_is_slot_appropriate(sorn_hw* hw);
int32_t sorn_update_vlan(sorn_hw* hw, uint32_t vid, uint32_t vsi, uint32_t set);
int32_t sorn_read_mac_addr(sorn_hw* hw);
void sorn_update_hw_stats(sorn_hw* hw, sorn_counters* stats);
void sorn_rebind_hw_stats(sorn_hw* hw, sorn_counters* stats);
int32_t sorn_configure_dglort_map(sorn_hw* hw, const sorn_dglort_config* config);
void sorn_set_dma_mask(sorn_hw* hw, uint64_t mask);
int32_t sorn_get_fault(sorn_hw* hw, uint32_t unit, sorn_fault* fault);
int32_t sorn_update_uc_addr(sorn_hw* hw, uint32_t glort, const uint8_t* mac, uint32_t vid, uint32_t add,
                            uint32_t flags);
int32_t sorn_update_mc_addr(sorn_hw* hw, uint32_t glort, const uint8_t* mac, uint32_t vid, uint32_t add);
