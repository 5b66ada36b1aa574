// The virtual-function group (MAC types 39 and 40): a VF owns no PHY and no NVM and asks its PF
// for its address, filters and link through the mailbox (mell_mbx.h). Its requests and the PF's
// replies are the wire records below, carried as arrays of 32-bit words.
#pragma once

#include <cstdint>

#include "mell_type.h"

// ---- the message header (word 0) ----

constexpr uint32_t MELL_VF_RESET = 0x01;
constexpr uint32_t MELL_VF_SET_MAC_ADDR = 0x02;
constexpr uint32_t MELL_VF_SET_MULTICAST = 0x03;
constexpr uint32_t MELL_VF_SET_VLAN = 0x04;
constexpr uint32_t MELL_VF_SET_LPE = 0x05;
constexpr uint32_t MELL_VF_SET_PROMISC = 0x06;
constexpr uint32_t MELL_VT_MSGTYPE_MASK = 0xFFFF;
constexpr uint32_t MELL_VT_MSGINFO_SHIFT = 16;  // bits 16-23: a count or flags of the type
constexpr uint32_t MELL_VT_MSGTYPE_CTS = 0x20000000;   // clear to send (PF replies)
constexpr uint32_t MELL_VT_MSGTYPE_NACK = 0x40000000;  // refused (PF replies)
constexpr uint32_t MELL_VT_MSGTYPE_ACK = 0x80000000;   // done (PF replies)
constexpr uint32_t MELL_VF_SET_MULTICAST_OVERFLOW = 0x00800000;  // the list had more addresses than sent
constexpr uint32_t MELL_VF_SET_VLAN_ADD = 0x00010000;
constexpr uint32_t MELL_VF_MULTICAST_HASHES = 30;
constexpr uint32_t MELL_VF_PROMISC_MODES = 3;  // modes 0..3

// Reset reply (3 words) and set-station-address request and reply (3 words).
struct mell_vf_addr_msg {
    uint32_t header;
    uint8_t addr[6];
    uint8_t pad[2];
};
static_assert(sizeof(mell_vf_addr_msg) == 3 * sizeof(uint32_t));

// Set multicast list (16 words): up to 30 12-bit hashes, zero-filled.
struct mell_vf_multicast_msg {
    uint32_t header;
    uint16_t hashes[MELL_VF_MULTICAST_HASHES];
};
static_assert(sizeof(mell_vf_multicast_msg) == MELL_VFMAILBOX_SIZE * sizeof(uint32_t));

// Set VLAN filter and set largest receive packet (2 words).
struct mell_vf_value_msg {
    uint32_t header;
    uint32_t value;
};
static_assert(sizeof(mell_vf_value_msg) == 2 * sizeof(uint32_t));

// ---- the group's installer, parameters and operations ----

mell_result mell_init_mac_params_vf(mell_hw* hw);
mell_result mell_init_phy_params_vf(mell_hw* hw);
mell_result mell_init_nvm_params_vf(mell_hw* hw);

mell_result mell_acquire_vf(mell_hw* hw);  // -2: nothing to acquire on a VF
void mell_release_vf(mell_hw* hw);
mell_result mell_setup_link_vf(mell_hw* hw);
mell_result mell_get_bus_info_pcie_vf(mell_hw* hw);
mell_result mell_reset_hw_vf(mell_hw* hw);
mell_result mell_init_hw_vf(mell_hw* hw);
mell_result mell_check_for_link_vf(mell_hw* hw);
mell_result mell_get_link_up_info_vf(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
void mell_update_mc_addr_list_vf(mell_hw* hw, uint8_t* addresses, uint32_t count);
mell_result mell_rar_set_vf(mell_hw* hw, uint8_t* address, uint32_t index);
mell_result mell_read_mac_addr_vf(mell_hw* hw);
uint32_t mell_hash_mc_addr_vf(mell_hw* hw, uint8_t* address);

// ---- requests to the PF ----

// Posted write, then (when it went through) a posted read of the reply, which is dropped.
void mell_vf_send_message(mell_hw* hw, uint32_t* message, uint16_t words);
void mell_vf_set_vfta(mell_hw* hw, uint16_t vlan_id, bool add);
void mell_vf_set_max_packet_length(mell_hw* hw, uint16_t size);
// Modes 0..3 (the header flags mode << 16); -5 for a mode above 3 or a reply without the ack bit.
mell_result mell_vf_set_promiscuous(mell_hw* hw, uint32_t mode);
