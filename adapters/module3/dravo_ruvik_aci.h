// The newest generation's firmware command interface: the 32-byte command descriptor, the direct
// register set with its HICR control register, the exchange on it, the busy retries, firmware
// events and the debug print of commands. Every command builder sends through dravo_aci_send_cmd,
// which takes the tools register set (dravo_tools_aci_send_cmd, dravo_osdep.h) when the open chose it.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The command descriptor, little-endian on the wire.
struct dravo_aci_desc {
    uint16_t flags;
    uint16_t opcode;
    uint16_t datalen;  // buffer length; the firmware returns the length it filled
    uint16_t retval;   // firmware return code, 0 for success
    uint32_t cookie_high;
    uint32_t cookie_low;
    uint8_t params[16];  // command parameters (descriptor bytes 16-31)
};
constexpr uint32_t DRAVO_ACI_DESC_DWORDS = 8;

// Descriptor flags.
constexpr uint16_t DRAVO_ACI_FLAG_DD = 0x0001;   // completion bits set by the firmware
constexpr uint16_t DRAVO_ACI_FLAG_CMP = 0x0002;
constexpr uint16_t DRAVO_ACI_FLAG_LB = 0x0200;   // the rounded buffer is longer than 512 bytes
constexpr uint16_t DRAVO_ACI_FLAG_RD = 0x0400;   // the buffer goes to the firmware
constexpr uint16_t DRAVO_ACI_FLAG_BUF = 0x1000;  // a buffer goes with the command
constexpr uint16_t DRAVO_ACI_FLAG_SI = 0x2000;   // set in every descriptor this code builds

// Buffers: at most 4,096 bytes; above 512 the large-buffer flag.
constexpr uint16_t DRAVO_ACI_MAX_BUFFER = 4096;
constexpr uint32_t DRAVO_ACI_LARGE_BUFFER = 512;

// The direct register set.
constexpr uint32_t DRAVO_ACI_DIRECT_DESC = 0x85000;   // descriptor dwords 0-7
constexpr uint32_t DRAVO_ACI_DIRECT_EVENT = 0x85020;  // a descriptor delivered as an event
constexpr uint32_t DRAVO_ACI_DIRECT_BUFFER = 0x84000;
constexpr uint32_t DRAVO_ACI_HICR = 0x82048;

// The tools register set: its claim word and claim time are descriptor dwords 0 and 3.
constexpr uint32_t DRAVO_ACI_TOOLS_DESC = 0x82000;
constexpr uint32_t DRAVO_ACI_TOOLS_EVENT = 0x82020;
constexpr uint32_t DRAVO_ACI_TOOLS_BUFFER = 0x81000;
constexpr uint32_t DRAVO_ACI_TOOLS_CONTROL = 0x82040;  // the HICR bits 1-3
constexpr uint32_t DRAVO_ACI_TOOLS_ENABLE = 0x82044;   // bit 0: the tools interface is enabled
constexpr uint32_t DRAVO_ACI_TOOLS_ENABLED = 0x1;
constexpr uint32_t DRAVO_ACI_TOOLS_CLAIM_DWORD = 3;

// The tools path's lines (no name prefix).
constexpr uint32_t DRAVO_DEBUG_TOOLS = 0x800000;

// Bits of HICR and of the tools control register.
constexpr uint32_t DRAVO_ACI_HICR_EN = 0x1;      // the interface is enabled (HICR only)
constexpr uint32_t DRAVO_ACI_HICR_C = 0x2;       // start / busy
constexpr uint32_t DRAVO_ACI_HICR_SV = 0x4;      // the completed descriptor is in the command registers
constexpr uint32_t DRAVO_ACI_HICR_EV = 0x8;      // a descriptor is in the event area
constexpr uint32_t DRAVO_ACI_HICR_EVENT_PENDING = 0x10;

// Firmware return codes the send routines look at.
constexpr uint16_t DRAVO_ACI_RC_EBUSY = 12;

// Opcodes the interface itself sends or treats apart.
constexpr uint16_t DRAVO_ACI_OPC_SET_PF_CONTEXT = 0x0004;
constexpr uint16_t DRAVO_ACI_OPC_GET_EVENT = 0x0014;
constexpr uint16_t DRAVO_ACI_OPC_GET_LINK_TOPO_NODE = 0x06E0;
constexpr uint16_t DRAVO_ACI_OPC_NVM_UPDATE = 0x0703;
constexpr uint16_t DRAVO_ACI_OPC_NVM_WRITE_ACTIVATE = 0x0707;

// One firmware event: the descriptor it came with and its data in the caller's buffer.
struct dravo_aci_event {
    dravo_aci_desc desc;
    uint16_t msg_len;  // bytes of event data returned
    uint16_t buf_len;  // size of msg_buf
    uint8_t* msg_buf;
};

// Descriptor dword n (0-7) as the registers carry it, and back.
uint32_t dravo_aci_desc_dword(const dravo_aci_desc* desc, uint32_t n);
void dravo_aci_set_desc_dword(dravo_aci_desc* desc, uint32_t n, uint32_t value);

// All zero with flag 0x2000 and the opcode.
void dravo_fill_default_desc(dravo_aci_desc* desc, uint16_t opcode);

void dravo_init_aci(dravo_hw* hw);
void dravo_shutdown_aci(dravo_hw* hw);

int32_t dravo_aci_send_cmd(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size);
int32_t dravo_aci_send_cmd_sc(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size);
int32_t dravo_aci_send_cmd_execute(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size);
bool dravo_should_retry_aci_send_cmd_execute(uint16_t opcode);
// One command on the tools set, inside one level of the tools-path claim.
int32_t dravo_tools_aci_send_cmd(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size);

bool dravo_aci_check_event_pending(dravo_hw* hw);
// Takes one pending firmware event; -105 when none is pending. *pending (when given) tells whether
// more are waiting.
int32_t dravo_aci_get_event(dravo_hw* hw, dravo_aci_event* event, bool* pending);

// Binds the tools interface to a PF (command 0x0004).
int32_t dravo_aci_set_pf_context(dravo_hw* hw, uint8_t pf_num);

void dravo_aci_debug(dravo_hw* hw, const dravo_aci_desc* desc, const void* buf, uint16_t buf_len);
void dravo_aci_debug_array(dravo_hw* hw, uint32_t row_size, const uint8_t* data, uint32_t len);
