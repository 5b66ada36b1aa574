// The switch PF's virtual-function resources: the per-VF record the PF keeps, the division of
// queues, vectors and queue-map slots into pools, one VF's rate limit, default MAC and VLAN,
// reset and logical port, and the PF's handlers for the messages a VF sends over its mailbox.
#pragma once

#include <cstdint>

#include "sorn_type.h"

// One VF as the PF sees it. The mailbox comes first: a handler's mailbox argument is the record.
struct sorn_vf_record {
    sorn_mailbox mailbox;  // the PF side of this VF's PF-VF mailbox
    uint32_t rate;         // transmit rate limit for configure_tc (0 unlimited)
    uint16_t lport;        // the VF's logical port
    uint16_t switch_vlan;  // VLAN the switch assigned
    uint16_t pf_vlan;      // VLAN the PF administrator forces (0 none)
    uint8_t mac[6];        // assigned MAC (all zero or multicast: none)
    uint8_t vsi;
    uint8_t vf_index;      // 0 to 63
    uint8_t flags;         // bits 3-0 modes allowed (bit 3 also: a port was assigned); 7-4 mode in force
};

// Flags of a VF record.
constexpr uint8_t SORN_VF_FLAG_LPORT = 0x08;          // a logical port was assigned
constexpr uint8_t SORN_VF_FLAG_ALLOWED = 0x0F;
constexpr uint8_t SORN_VF_FLAG_STATE = 0xF0;          // 16 << mode in force; 0 while the port is disabled
constexpr uint8_t SORN_VF_FLAG_MC_MODES = 0x70;       // modes 0 to 2 in force: multicast filters apply
constexpr uint8_t SORN_VF_XCAST_NONE = 4;             // no mode could be chosen

// VF resource registers (word indices).
constexpr uint32_t SORN_IOV_TC_CREDIT = 0x2000;       // + VF index
constexpr uint32_t SORN_IOV_TC_MAXCREDIT = 0x2040;    // + VF index
constexpr uint32_t SORN_IOV_TC_RATE = 0x2080;         // + VF index: rate | interval
constexpr uint32_t SORN_IOV_VSI_CFG = 0x2100;         // + VSI
constexpr uint32_t SORN_IOV_VSI_FILTER = 0x1000;      // + 32 x VSI, 32 words
constexpr uint32_t SORN_IOV_VSI_RSS = 0x0800;         // + 16 x VSI, 10 words
constexpr uint32_t SORN_IOV_VF_RESET = 0x18846;       // + VF index / 32: bit VF index & 31
constexpr uint32_t SORN_IOV_MAX_RATE = 100000;

// Messages a VF and its PF exchange.
constexpr uint16_t SORN_IOV_MSG_MSIX = 1;
constexpr uint16_t SORN_IOV_MSG_MAC_VLAN = 2;
constexpr uint16_t SORN_IOV_MSG_LPORT_STATE = 3;
constexpr uint16_t SORN_IOV_ATTR_VLAN = 0;            // message 2: 4-byte VLAN request
constexpr uint16_t SORN_IOV_ATTR_FLAGS = 1;
constexpr uint16_t SORN_IOV_ATTR_MAC = 2;             // unicast MAC/VLAN
constexpr uint16_t SORN_IOV_ATTR_DEFAULT_MAC = 3;     // the PF's default MAC/VLAN for the VF
constexpr uint16_t SORN_IOV_ATTR_MULTICAST = 4;
constexpr uint16_t SORN_IOV_ATTR_DISABLE = 0;         // message 3: flag
constexpr uint16_t SORN_IOV_ATTR_MODE = 1;            // message 3: 1-byte multicast mode
constexpr uint16_t SORN_IOV_ATTR_READY = 2;           // message 3: flag, PF to VF
constexpr uint16_t SORN_IOV_VLAN_REMOVE = 0x8000;     // VLAN bit 15: remove (from the PF: forced)

// Pool geometry.
uint16_t sorn_pool_queue_count(const sorn_hw* hw);
uint16_t sorn_pool_vector_count(const sorn_hw* hw);
uint16_t sorn_vf_first_queue(const sorn_hw* hw, uint16_t vf_index);
uint16_t sorn_vf_first_vector(const sorn_hw* hw, uint16_t vf_index);

int32_t sorn_iov_assign_resources_pf(sorn_hw* hw, uint16_t vf_count, uint16_t pool_count);
int32_t sorn_iov_configure_tc_pf(sorn_hw* hw, uint16_t vf_index, uint32_t rate);
int32_t sorn_iov_assign_int_moderator_pf(sorn_hw* hw, uint16_t vf_index);
int32_t sorn_iov_assign_default_mac_vlan_pf(sorn_hw* hw, sorn_vf_record* vf);
int32_t sorn_iov_reset_resources_pf(sorn_hw* hw, sorn_vf_record* vf);
int32_t sorn_iov_set_lport_pf(sorn_hw* hw, sorn_vf_record* vf, uint16_t lport_index, uint8_t flags);
int32_t sorn_iov_reset_lport_pf(sorn_hw* hw, sorn_vf_record* vf);
void sorn_iov_update_stats_pf(sorn_hw* hw, sorn_queue_counters* q, uint16_t vf_index);

// Handlers of a VF's messages (the mailbox argument is the VF's record) and their table.
int32_t sorn_iov_msg_msix_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
int32_t sorn_iov_msg_mac_vlan_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
int32_t sorn_iov_msg_lport_state_pf(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
extern const sorn_msg_data sorn_pf_vf_handlers[];
