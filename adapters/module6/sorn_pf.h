// The switch PF's operations: DMA-engine reset and initialisation, VLAN tables, the MAC address,
// the logical-port decoders, faults, statistics and the interrupt moderator chain; the PF's
// requests to the switch manager (MAC/VLAN entries, multicast modes, logical ports, the
// logical-port map) and its handlers for the switch manager's messages.
#pragma once

#include <cstdint>

#include "sorn_type.h"

// Registers (word indices) of the PF.
constexpr uint32_t SORN_PF_EIMR = 0x0007;            // interrupt mask
constexpr uint32_t SORN_PF_MAC_LOW = 0x0028;         // 0xFF in bits 31-24, MAC bytes 3-5 below
constexpr uint32_t SORN_PF_MAC_HIGH = 0x0029;        // MAC bytes 0-2 in bits 31-8, 0xFF in bits 7-0
constexpr uint32_t SORN_PF_DGLORTMAP = 0x0030;       // + entry 0-7: decoder map (mask | base)
constexpr uint32_t SORN_PF_DGLORTDEC = 0x0038;       // + entry 0-7: decoder
constexpr uint32_t SORN_PF_FAULT_UNITS[] = {0x0008, 0x0010, 0x001C};  // address lo, hi, detail, status
constexpr uint32_t SORN_PF_FAULT_VALID = 0x8000;     // status bit 15: a fault is held; written to clear
constexpr uint32_t SORN_PF_FAULT_PF = 0x4000;        // status bit 14: the PF caused it
constexpr uint32_t SORN_PF_ITR_WORD = 0x11003;       // + 4 x vector: 0 when the vector is free
constexpr uint32_t SORN_PF_ITR_CTRL = 0x12000;       // moderator control (0x400 running)
constexpr uint32_t SORN_PF_ITR_CHAIN = 0x12800;      // chain head; + 2 x vector: previous vector
constexpr uint32_t SORN_PF_ITR_LAST = 0x12A00;       // last vector of the PF's chain
constexpr uint32_t SORN_PF_RESET_STATUS = 0x13000;   // bit 8: DMA engine reset done
constexpr uint32_t SORN_PF_RESET_DONE = 0x100;
constexpr uint32_t SORN_PF_VLAN_TABLE = 0x14000;     // + 128 x VSI: 128 words, VLAN x is bit x & 31 of word x >> 5
constexpr uint32_t SORN_PF_VLAN_TABLE_WORDS = 128;
constexpr uint32_t SORN_PF_MAX_VSI = 64;
constexpr uint32_t SORN_PF_TX_QMAP = 0x2800;         // + slot: transmit queue map (2,048 entries)
constexpr uint32_t SORN_PF_RX_QMAP = 0x3000;         // + slot: receive queue map (2,048 entries)
constexpr uint32_t SORN_PF_QMAP_ENTRIES = 2048;
constexpr uint32_t SORN_PF_DMA_CTRL = 0x20C3;        // bits 3, 7: busy; 0x20000000 resets the engine
constexpr uint32_t SORN_PF_DMA_BUSY = 0x88;
constexpr uint32_t SORN_PF_DMA_RESET = 0x20000000;
constexpr uint32_t SORN_PF_DMA_CTRL2 = 0x20C4;       // bit 13: the host state is worth reading
constexpr uint32_t SORN_PF_DMA_CTRL2_HOST = 0x2000;
constexpr uint32_t SORN_PF_DMA_CTRL3 = 0x20C5;
constexpr uint32_t SORN_PF_DMA_CTRL4 = 0x20C6;
constexpr uint32_t SORN_PF_DMA_MASK_HIGH = 0x381C;
constexpr uint32_t SORN_PF_GLOBAL_STATS = 0x3800;    // eight 32-bit counters
// Per-queue registers (+ 0x40 x queue) the PF programs.
constexpr uint32_t SORN_PF_TX_MAC_LOW = 0x8000;      // a VF's MAC words while the queue is idle
constexpr uint32_t SORN_PF_TX_MAC_HIGH = 0x8001;
constexpr uint32_t SORN_PF_TX_DESC_LEN = 0x8002;     // bits 11-9 throttle scale
constexpr uint32_t SORN_PF_TX_CFG = 0x8003;
constexpr uint32_t SORN_PF_TXQCTL_TC_SHIFT = 7;      // 0x8007 bits 9-7 traffic class
constexpr uint32_t SORN_PF_TXQCTL_TC_MASK = 0x380;
constexpr uint32_t SORN_PF_TX_ID = 0x800C;           // queue identity
constexpr uint32_t SORN_PF_TX_GLORT = 0x800D;        // logical port
constexpr uint32_t SORN_PF_RX_CFG = 0x4003;
constexpr uint32_t SORN_PF_RX_CFG2 = 0x4007;
constexpr uint32_t SORN_PF_RX_GLORT = 0x400E;        // logical port

// PCI configuration word whose bit 4 says the PF sits in an ARI hierarchy.
constexpr uint32_t SORN_PF_CFG_ARI = 0x190;

// Messages to and from the switch manager.
constexpr uint16_t SORN_PF_MSG_XCAST_MODES = 1;      // attribute 2: glort | mode << 16
constexpr uint16_t SORN_PF_MSG_MAC_VLAN = 2;         // attribute 3: the 12-byte MAC/VLAN update
constexpr uint16_t SORN_PF_MSG_LPORT_MAP = 0x100;    // answer: attribute 1, mask << 16 | base
constexpr uint16_t SORN_PF_MSG_LPORT_CREATE = 0x200; // attribute 12: count << 16 | first glort
constexpr uint16_t SORN_PF_MSG_LPORT_DELETE = 0x201;
constexpr uint16_t SORN_PF_MSG_UPDATE_PVID = 0x400;  // attribute 13: VLAN << 16 | glort
constexpr uint16_t SORN_PF_ATTR_ERR = 0;
constexpr uint16_t SORN_PF_ATTR_LPORT_MAP = 1;
constexpr uint16_t SORN_PF_ATTR_XCAST_MODE = 2;
constexpr uint16_t SORN_PF_ATTR_MAC_VLAN = 3;
constexpr uint16_t SORN_PF_ATTR_LPORT_INFO = 12;
constexpr uint16_t SORN_PF_ATTR_PVID = 13;
constexpr uint32_t SORN_PF_ERR_REPORT_BYTES = 4 * SORN_SM_ERROR_WORDS;  // 28
constexpr uint8_t SORN_XCAST_MODE_NONE = 3;           // the mode a port gets before it is deleted

// Whether logical port glort lies in the PF's range (mask << 16 | base of lport_map).
bool sorn_glort_valid_pf(const sorn_hw* hw, uint16_t glort);

int32_t sorn_reset_hw_pf(sorn_hw* hw);
int32_t sorn_init_hw_pf(sorn_hw* hw);
bool sorn_is_ari_hierarchy_pf(sorn_hw* hw);
bool sorn_is_slot_appropriate_pf(sorn_hw* hw);
int32_t sorn_update_vlan_pf(sorn_hw* hw, uint32_t vid, uint8_t vsi, bool set);
int32_t sorn_read_mac_addr_pf(sorn_hw* hw);
int32_t sorn_update_xc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t flags);
int32_t sorn_update_uc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t flags);
int32_t sorn_update_mc_addr_pf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add);
int32_t sorn_update_xcast_mode_pf(sorn_hw* hw, uint16_t glort, uint8_t mode);
void sorn_update_int_moderator_pf(sorn_hw* hw);
int32_t sorn_update_lport_state_pf(sorn_hw* hw, uint16_t glort, uint16_t count, bool enable);
int32_t sorn_configure_dglort_map_pf(sorn_hw* hw, const sorn_dglort_config* config);
void sorn_update_hw_stats_pf(sorn_hw* hw, sorn_counters* stats);
void sorn_rebind_hw_stats_pf(sorn_hw* hw, sorn_counters* stats);
void sorn_set_dma_mask_pf(sorn_hw* hw, uint64_t mask);
int32_t sorn_get_fault_pf(sorn_hw* hw, uint32_t unit, sorn_fault* fault);
int32_t sorn_request_lport_map_pf(sorn_hw* hw);
int32_t sorn_get_host_state_pf(sorn_hw* hw, bool* host_ready);

// Handlers of the switch manager's messages, and the PF's handler table.
int32_t sorn_msg_lport_map_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
int32_t sorn_msg_err_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
int32_t sorn_msg_update_pvid_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
extern const sorn_msg_data sorn_pf_sm_handlers[];
