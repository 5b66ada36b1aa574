// The switch VF's operations: reset, queue discovery, MAC read-out and statistics on its own
// registers (its queues are those its PF gave it), and every other change as a TLV request to the
// PF over the PF-VF mailbox; plus the VF's handlers for the PF's messages.
#pragma once

#include <cstdint>

#include "sorn_type.h"

// VF registers (word indices); per-queue copies are SORN_QUEUE_STRIDE apart.
constexpr uint32_t SORN_VFCTRL = 0x0000;          // bit 3 reset
constexpr uint32_t SORN_VFCTRL_RESET = 0x8;
constexpr uint32_t SORN_VF_TX_MAC_LOW = 0x8000;   // MAC bytes 3-5 in bits 31-8, bits 7-0 zero
constexpr uint32_t SORN_VF_TX_MAC_HIGH = 0x8001;  // 0xFF in bits 31-24, MAC bytes 0-2 in bits 23-0
constexpr uint32_t SORN_VF_TDLEN = 0x8002;        // bits 11-9 throttle scale
constexpr uint32_t SORN_VF_TDLEN_THROTTLE_SHIFT = 9;
constexpr uint32_t SORN_VF_TQID = 0x800C;         // per-queue identity word
constexpr uint32_t SORN_VF_RX_MAC_LOW = 0x4000;
constexpr uint32_t SORN_VF_RX_MAC_HIGH = 0x4001;
constexpr uint32_t SORN_VF_MAX_QUEUES = 16;
// Microseconds the reset bit is held.
constexpr uint32_t SORN_VF_RESET_DELAY_US = 1000;

// Messages between a VF and its PF, and their attributes.
constexpr uint16_t SORN_VF_MSG_ID_MSIX = 1;
constexpr uint16_t SORN_VF_MSG_ID_MAC_VLAN = 2;
constexpr uint16_t SORN_VF_MSG_ID_LPORT_STATE = 3;
constexpr uint16_t SORN_MAC_VLAN_MSG_VLAN = 0;       // 4 bytes: VLAN (run length in 27-16), bit 15 remove
constexpr uint16_t SORN_MAC_VLAN_MSG_FLAGS = 1;
constexpr uint16_t SORN_MAC_VLAN_MSG_MAC = 2;        // unicast MAC/VLAN
constexpr uint16_t SORN_MAC_VLAN_MSG_DEFAULT_MAC = 3;  // PF to VF: the default MAC/VLAN
constexpr uint16_t SORN_MAC_VLAN_MSG_MULTICAST = 4;
constexpr uint16_t SORN_LPORT_STATE_MSG_DISABLE = 0;
constexpr uint16_t SORN_LPORT_STATE_MSG_XCAST_MODE = 1;  // 1 byte, 0 to 3
constexpr uint16_t SORN_LPORT_STATE_MSG_READY = 2;       // PF to VF
constexpr uint16_t SORN_VLAN_CLEAR = 0x8000;             // VLAN bit 15: remove (forced, from the PF)
constexpr uint32_t SORN_XCAST_MODE_MAX = 3;
// lport_map once the PF told the VF its logical port is ready.
constexpr uint32_t SORN_VF_LPORT_READY = 0xFFFF0000;

int32_t sorn_stop_hw_vf(sorn_hw* hw);
int32_t sorn_reset_hw_vf(sorn_hw* hw);
int32_t sorn_init_hw_vf(sorn_hw* hw);
bool sorn_is_slot_appropriate_vf(sorn_hw* hw);
int32_t sorn_update_vlan_vf(sorn_hw* hw, uint32_t vid, uint8_t vsi, bool set);
int32_t sorn_read_mac_addr_vf(sorn_hw* hw);
int32_t sorn_update_uc_addr_vf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add,
                               uint8_t flags);
int32_t sorn_update_mc_addr_vf(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add);
int32_t sorn_update_xcast_mode_vf(sorn_hw* hw, uint16_t glort, uint8_t mode);
void sorn_update_int_moderator_vf(sorn_hw* hw);
int32_t sorn_update_lport_state_vf(sorn_hw* hw, uint16_t glort, uint16_t count, bool enable);
void sorn_update_hw_stats_vf(sorn_hw* hw, sorn_counters* stats);
void sorn_rebind_hw_stats_vf(sorn_hw* hw, sorn_counters* stats);
int32_t sorn_configure_dglort_map_vf(sorn_hw* hw, const sorn_dglort_config* config);

// Handlers of the PF's messages.
int32_t sorn_msg_mac_vlan_vf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
int32_t sorn_msg_lport_state_vf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);

// The VF mailbox's handler table: self-test, MAC/VLAN, logical-port state, the catch-all.
extern const sorn_msg_data sorn_vf_mbx_handlers[];
