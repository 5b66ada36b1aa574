// The gigabit shared code's manageability: the firmware host interface (its RAM at 0x8800 and HICR),
// DHCP information for the firmware, the manageability cookie and transmit filtering, the
// manageability mode and pass-through checks, the firmware load of the newest MAC types and the
// flexible byte window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_HOST_IF = 0x08800;        // host-interface RAM, 0x8800-0x8EFF
constexpr uint32_t MELL_HOST_IF_COOKIE = 0x08EF0;  // the cookie's four dwords
constexpr uint32_t MELL_HICR = 0x08F00;
constexpr uint32_t MELL_HOST_IF_BASE = 0x08F40;  // host-interface memory window base (firmware load)
constexpr uint32_t MELL_FWSTS = 0x01500;         // firmware status: bit 18 reset done
constexpr uint32_t MELL_FACTPS = 0x05B30;
constexpr uint32_t MELL_FWSM = 0x05B54;

constexpr uint32_t MELL_HICR_EN = 0x00000001;      // host interface enabled by the firmware
constexpr uint32_t MELL_HICR_C = 0x00000002;       // command pending: the firmware owns the interface
constexpr uint32_t MELL_HICR_SV = 0x00000004;      // status valid
constexpr uint32_t MELL_HICR_FW_RESET_ENABLE = 0x00000040;
constexpr uint32_t MELL_HICR_FW_RESET = 0x00000080;
constexpr uint32_t MELL_HICR_MEMORY_BASE_EN = 0x00000200;
constexpr uint32_t MELL_MANC_EN_FLEX = 0x00000001;     // flexible window enabled
constexpr uint32_t MELL_MANC_ASF_EN = 0x00000002;
constexpr uint32_t MELL_MANC_RCV_TCO_EN = 0x00020000;  // management receive enabled
constexpr uint32_t MELL_MANC_FLEX_BUSY = 0x40000000;
constexpr uint32_t MELL_FWSM_MODE_MASK = 0x0000000E;
constexpr uint32_t MELL_FWSM_MODE_SHIFT = 1;
constexpr uint32_t MELL_FACTPS_MNGCG = 0x20000000;  // management clock gated
constexpr uint32_t MELL_FWSTS_FWRI = 0x00040000;    // firmware reset done

constexpr uint32_t MELL_HOST_IF_MAX_BYTES = 1792;       // a host-interface command
constexpr uint32_t MELL_HOST_IF_DATA_MAX_BYTES = 1784;  // a data write, header offset included
constexpr uint32_t MELL_FLEX_WINDOW_BYTES = 2048;
constexpr uint32_t MELL_FIRMWARE_MAX_BYTES = 0x10000;
constexpr uint8_t MELL_MNG_DHCP_TX_PAYLOAD_CMD = 0x40;
constexpr uint32_t MELL_MNG_COOKIE_SIGNATURE = 0x4B56555A;  // "ZUVK", 'Z' in the lowest byte
constexpr uint8_t MELL_MNG_COOKIE_PARSE_TX = 0x01;          // status: the firmware parses sent packets

// The command header at the start of host-interface RAM (DHCP information).
#pragma pack(push, 1)
struct mell_mng_command_header {
    uint8_t command;
    uint8_t checksum;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t command_length;
};
#pragma pack(pop)
static_assert(sizeof(mell_mng_command_header) == 8);
static_assert(offsetof(mell_mng_command_header, checksum) == 1);
static_assert(offsetof(mell_mng_command_header, reserved2) == 4);
static_assert(offsetof(mell_mng_command_header, command_length) == 6);

// The cookie's fields as host-interface RAM holds them (the record is in mell_type.h).
static_assert(offsetof(mell_mng_cookie, status) == 4);
static_assert(offsetof(mell_mng_cookie, vlan_id) == 6);
static_assert(offsetof(mell_mng_cookie, reserved1) == 8);
static_assert(offsetof(mell_mng_cookie, reserved2) == 12);
static_assert(offsetof(mell_mng_cookie, checksum) == 15);

// 0 minus the byte sum, modulo 256 (0 for a null buffer or length 0).
uint8_t mell_calculate_checksum(const uint8_t* buffer, uint32_t length);

bool mell_check_mng_mode_generic(mell_hw* hw);  // FWSM mode 3
mell_result mell_mng_enable_host_if_generic(mell_hw* hw);
bool mell_enable_tx_pkt_filtering_generic(mell_hw* hw);
// Writes data at a byte offset of host-interface RAM, adding each byte to *sum.
mell_result mell_mng_host_if_write_generic(mell_hw* hw, const uint8_t* buffer, uint16_t length, uint16_t offset,
                                           uint8_t* sum);
mell_result mell_mng_write_cmd_header_generic(mell_hw* hw, mell_mng_command_header* header);
mell_result mell_mng_write_dhcp_info_generic(mell_hw* hw, const uint8_t* buffer, uint16_t length);
bool mell_enable_mng_pass_thru(mell_hw* hw);

// Sends a command of `length` bytes and puts the firmware's reply in its place. Without
// manageability hardware or firmware nothing is sent and the answer is -14 (not supported).
mell_result mell_host_interface_command(mell_hw* hw, uint32_t* buffer, uint32_t length);
mell_result mell_load_firmware(mell_hw* hw, const uint32_t* image, uint32_t length);

mell_result mell_flex_read(mell_hw* hw, uint32_t offset, uint8_t* data, uint32_t length);
mell_result mell_flex_write(mell_hw* hw, uint32_t offset, const uint8_t* data, uint32_t length);

// The wrappers without a slot.
mell_result mell_mng_write_dhcp_info(mell_hw* hw, const uint8_t* buffer, uint16_t length);
bool mell_enable_tx_pkt_filtering(mell_hw* hw);
mell_result mell_mng_host_if_write(mell_hw* hw, const uint8_t* buffer, uint16_t length, uint16_t offset,
                                   uint8_t* sum);
mell_result mell_mng_write_cmd_header(mell_hw* hw, mell_mng_command_header* header);
mell_result mell_mng_enable_host_if(mell_hw* hw);
