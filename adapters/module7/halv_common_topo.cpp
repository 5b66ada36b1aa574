// 100G shared code: link topology, module access and port options.
#include "halv_common.h"

#include <cstring>

#include "halv_adminq_cmd.h"
#include "halv_controlq.h"
#include "halv_osdep.h"

// ---- link topology, module access and port options ----

namespace {

// The topology address: bytes 0-3 and 4-5 of the caller's 64-bit value, at descriptor bytes 16-21.
void PutTopoAddress(halv_aq_desc* desc, uint64_t address) {
    // Low byte first, so 0x0000060504030201 is stored as 01 02 03 04 05 06. The top two bytes of
    // the value are dropped.
    for (uint32_t i = 0; i < 6; ++i) desc->params[i] = static_cast<uint8_t>(address >> (8 * i));
}

// How many node indexes halv_find_link_topo_node tries, 0 to 9.
constexpr uint32_t kTopoNodeIndices = 10;
constexpr uint8_t kMaxPortOptionIndex = 14;
constexpr uint8_t kMinPortOptionCount = 15;

}  // namespace

// The caller lays out all 16 parameter bytes, and the answer is read from the same bytes after the
// send. Any send failure is reported as HALV_ERR_NOT_SUPPORTED, and the outputs are then left
// unwritten. Either output may be null.
int32_t halv_aq_link_topo_query(halv_hw* hw, const uint8_t params[16], uint16_t* handle, uint8_t* part_number) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E0);
    std::memcpy(desc.params, params, 16);
    if (halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr) != HALV_SUCCESS) return HALV_ERR_NOT_SUPPORTED;
    if (handle != nullptr) *handle = halv_load_le16(desc.params + 4);
    if (part_number != nullptr) *part_number = desc.params[6];
    return HALV_SUCCESS;
}

// Works like halv_aq_link_topo_query, but the answer is a single word from bytes 4-5.
int32_t halv_aq_link_topo_query2(halv_hw* hw, const uint8_t params[16], uint16_t* word) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E1);
    std::memcpy(desc.params, params, 16);
    if (halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr) != HALV_SUCCESS) return HALV_ERR_NOT_SUPPORTED;
    if (word != nullptr) *word = halv_load_le16(desc.params + 4);
    return HALV_SUCCESS;
}

// Reads bytes from an I2C device behind a topology node. The low four bits of params give the
// number of bytes, and data must have room for that many.
int32_t halv_aq_read_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                         uint8_t params, uint8_t* data, halv_send_details* cd) {
    if (data == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E2);
    PutTopoAddress(&desc, topo_address);
    halv_store_le16(desc.params + 6, reg_address);
    desc.params[8] = params;
    halv_store_le16(desc.params + 10, bus_address);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    const uint32_t count = params & 0x0F;
    // The data comes back from byte 0 on, over the address that was sent. The count is at most 15,
    // so the copy stays inside the 16 parameter bytes.
    if (status == HALV_SUCCESS && count != 0) std::memcpy(data, desc.params, count);
    return status;
}

int32_t halv_aq_write_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                          uint8_t params, const uint8_t* data, halv_send_details* cd) {
    const uint32_t count = params & 0x0F;
    // The data sits in bytes 12-15, the last four of the parameters, so a count above 4 would run
    // past them. With a count of 0 the data pointer may be null.
    if (count > 4 || (count != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E3);
    PutTopoAddress(&desc, topo_address);
    halv_store_le16(desc.params + 6, reg_address);
    desc.params[8] = params;
    halv_store_le16(desc.params + 10, bus_address);
    if (count != 0) std::memcpy(desc.params + 12, data, count);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_read_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                          uint16_t* value) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_read_mdio");
    // An MDIO device address has five bits; a larger one would spill into the clause bits of the
    // byte built below.
    if (device_address > 31 || value == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E4);
    PutTopoAddress(&desc, topo_address);
    // The device address fills bits 4:0 and the clause argument plus one goes above it: clause 0
    // with device 5 gives 0x25, clause 1 with device 5 gives 0x45.
    desc.params[6] = static_cast<uint8_t>((clause * 32u + 32u) | device_address);
    halv_store_le16(desc.params + 8, reg);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    // The value comes back in bytes 10-11, where halv_aq_write_mdio puts the value it sends. On
    // failure the caller's variable keeps its old content.
    if (status == HALV_SUCCESS) *value = halv_load_le16(desc.params + 10);
    return status;
}

int32_t halv_aq_write_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                           uint16_t value) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_write_mdio");
    if (device_address > 31) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E5);
    PutTopoAddress(&desc, topo_address);
    // The same packing as in halv_aq_read_mdio; the two must stay in step.
    desc.params[6] = static_cast<uint8_t>((clause * 32u + 32u) | device_address);
    halv_store_le16(desc.params + 8, reg);
    halv_store_le16(desc.params + 10, value);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_port_id_led(halv_port_info* port, bool blink, halv_send_details* cd) {
    halv_hw* hw = port->hw;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E9);
    // The port number and its valid byte are filled in just for a multi-port function; otherwise
    // the command names no port.
    if (hw->is_multi_port != 0) {
        desc.params[0] = port->lport;
        desc.params[1] = 1;
    }
    // The sense is inverted: 0 asks for blinking and 1 ends it.
    desc.params[2] = blink ? 0 : 1;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

// On entry count is the capacity of options in entries, at least 15; on success it is the number
// of entries the firmware reported. The four index and valid outputs may each be null.
int32_t halv_aq_get_port_options(halv_hw* hw, uint8_t* options, uint8_t* count, uint8_t lport, bool lport_valid,
                                 uint8_t* active_idx, bool* active_valid, uint8_t* pending_idx, bool* pending_valid) {
    if (options == nullptr || count == nullptr || *count < kMinPortOptionCount || !lport_valid) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_port_options);
    halv_aqc_get_port_options query{};
    query.lport_num = lport;
    query.lport_num_valid = 1;
    KopSetAqParams(&desc, query);
    // The buffer length follows the caller's capacity, so options must really hold that many
    // elements.
    const int32_t status = halv_aq_send_cmd(
        hw, &desc, options, static_cast<uint16_t>(*count * sizeof(halv_aqc_get_port_options_elem)), nullptr);
    if (status != HALV_SUCCESS) return status;
    const auto answer = KopGetAqParams<halv_aqc_get_port_options>(&desc);
    // Four bits of count: never more entries than the fifteen the caller's buffer holds at least.
    *count = answer.port_options_count & HALV_AQC_PORT_OPT_COUNT_M;
    halv_debug(hw, 0x20, "options: %x\n", *count);
    const uint8_t active = answer.port_options;
    const uint8_t pending = answer.pending_port_option;
    const uint8_t active_index = active & HALV_AQC_PORT_OPT_ACTIVE_M;
    const uint8_t pending_index = pending & HALV_AQC_PENDING_PORT_OPT_IDX_M;
    // These outputs are written before the range checks below, so a caller that gets
    // HALV_ERR_OUT_OF_RANGE already has the new values and the new count.
    if (active_idx != nullptr) *active_idx = active_index;
    if (active_valid != nullptr) *active_valid = (active & HALV_AQC_PORT_OPT_VALID) != 0;
    if (pending_idx != nullptr) *pending_idx = pending_index;
    if (pending_valid != nullptr) *pending_valid = (pending & HALV_AQC_PENDING_PORT_OPT_VALID) != 0;
    if ((active & HALV_AQC_PORT_OPT_VALID) != 0) {
        // An index is checked just when its valid bit is set. With 3 entries, a valid index of 3
        // is refused because the last one is 2.
        if (active_index >= *count) return HALV_ERR_OUT_OF_RANGE;
        halv_debug(hw, 0x20, "active idx: %x\n", active_index);
    }
    if ((pending & HALV_AQC_PENDING_PORT_OPT_VALID) != 0) {
        if (pending_index >= *count) return HALV_ERR_OUT_OF_RANGE;
        halv_debug(hw, 0x20, "pending idx: %x\n", pending_index);
    }
    // Cleans the entries in place, so callers see the two fields without the neighbouring bits.
    // Skipped when an index check fails, which leaves the raw entries in the buffer.
    for (uint32_t i = 0; i < *count; ++i) {
        uint8_t* entry = options + i * sizeof(halv_aqc_get_port_options_elem);
        halv_aqc_get_port_options_elem option;
        // Copied out and back because the caller's byte buffer need not be aligned for the element
        // type.
        std::memcpy(&option, entry, sizeof(option));
        option.pmd &= HALV_AQC_PORT_OPT_PMD_COUNT_M;
        option.max_lane_speed &= HALV_AQC_PORT_OPT_MAX_LANE_M;
        std::memcpy(entry, &option, sizeof(option));
        halv_debug(hw, 0x20, "pmds: %x max speed: %x\n", option.pmd, option.max_lane_speed);
    }
    return HALV_SUCCESS;
}

int32_t halv_aq_set_port_option(halv_hw* hw, uint8_t lport, bool lport_valid, uint8_t option) {
    // An option is an index into the list from halv_aq_get_port_options, which has at most 15
    // entries, so 14 is the highest.
    if (!lport_valid || option > kMaxPortOptionIndex) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_set_port_option);
    halv_aqc_set_port_option params{};
    params.lport_num = lport;
    params.lport_num_valid = 1;
    params.selected_port_option = option;
    KopSetAqParams(&desc, params);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

// Drives a pin of the node named by a handle, such as one found by halv_find_link_topo_node.
int32_t halv_aq_set_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool value, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EC);
    halv_store_le16(desc.params, node_handle);
    desc.params[2] = pin;
    desc.params[3] = value ? 1 : 0;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_get_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool* value, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06ED);
    halv_store_le16(desc.params, node_handle);
    desc.params[2] = pin;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    // The pin state comes back in byte 3, the byte halv_aq_set_gpio uses for the new state. Any
    // non-zero value reads as true.
    if (status == HALV_SUCCESS && value != nullptr) *value = desc.params[3] != 0;
    return status;
}

// Reads or writes module memory through one command; data is the source for a write and the
// destination for a read.
int32_t halv_aq_sff_eeprom(halv_hw* hw, uint16_t lport, uint8_t bus_address, uint16_t mem_address, uint8_t page,
                           uint8_t bank, uint8_t* data, uint8_t length, bool write, halv_send_details* cd) {
    // Memory offsets are limited to one byte; anything beyond 0xFF has to be reached through page
    // and bank.
    if (data == nullptr || mem_address > 0xFF) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EE);
    // Assigned rather than ORed, so it replaces the flags from the default fill, for reads as well
    // as writes.
    desc.flags = HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>(lport);
    // Bit 8 of lport travels as a separate flag: 0x102 puts 2 in byte 0 and 1 in byte 1. Higher
    // bits are dropped.
    desc.params[1] = static_cast<uint8_t>((lport >> 8) & 1);
    // The bus address comes in its 8-bit form and loses the low read/write bit: 0xA0 becomes 0x50.
    // The bank goes to bits 12:11, so bank 1 gives 0x0850, and a write makes it 0x8850.
    uint16_t address = static_cast<uint16_t>((bus_address >> 1) | (bank & 3u) << 11);
    if (write) address |= 0x8000;
    halv_store_le16(desc.params + 2, address);
    halv_store_le16(desc.params + 4, mem_address);
    // The page belongs in the high byte: page 3 is stored as 0x0300, with the low byte zero.
    halv_store_le16(desc.params + 6, static_cast<uint16_t>(page << 8));
    return halv_aq_send_cmd(hw, &desc, data, length, cd);
}

// Sends the four bytes naming the device as they stand; no data buffer goes with the command.
int32_t halv_aq_prog_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06F2);
    std::memcpy(desc.params, device, 4);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_read_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], uint32_t start, uint8_t* data,
                                  uint32_t length, halv_send_details* cd) {
    // A single command reads 1 to 8 bytes, so longer reads must be split by the caller with a
    // growing start.
    if (data == nullptr || length == 0 || length > 8) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06F3);
    desc.datalen = static_cast<uint16_t>(length);
    std::memcpy(desc.params, device, 4);
    // The device bytes occupy parameters 0-3; the start offset goes into its own 32-bit parameter.
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, start);
    return halv_aq_send_cmd(hw, &desc, data, static_cast<uint16_t>(length), cd);
}

int32_t halv_aq_send_phy_cmd(halv_hw* hw, uint8_t port, uint8_t second, uint8_t third, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0622);
    desc.params[0] = port;
    // Tells the firmware whether the port number in byte 0 counts, which is so on a multi-port
    // function.
    desc.params[1] = hw->is_multi_port != 0 ? 1 : 0;
    // The order differs from the argument list: third goes into byte 2 and second into byte 3.
    desc.params[2] = third;
    desc.params[3] = second;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

// Asks for the nodes of one type index by index and stops at the first whose part number matches.
// handle is written on a match alone and may be null.
int32_t halv_find_link_topo_node(halv_hw* hw, uint8_t node_type, uint8_t part_number, uint16_t* handle) {
    for (uint32_t index = 0; index < kTopoNodeIndices; ++index) {
        uint8_t params[16] = {};
        params[2] = node_type;
        params[3] = static_cast<uint8_t>(index);
        uint16_t found_handle = 0;
        uint8_t found_part = 0;
        // The first failed query ends the search, even if higher indexes were never asked.
        // HALV_ERR_DOES_NOT_EXIST therefore means that all ten queries succeeded without a match.
        if (halv_aq_link_topo_query(hw, params, &found_handle, &found_part) != HALV_SUCCESS) {
            return HALV_ERR_NOT_SUPPORTED;
        }
        if (found_part == part_number) {
            if (handle != nullptr) *handle = found_handle;
            return HALV_SUCCESS;
        }
    }
    return HALV_ERR_DOES_NOT_EXIST;
}

// Maps a logical port number to its place in port_info, which need not be the same number.
uint8_t halv_lport_to_port_index(halv_hw* hw, uint8_t lport) {
    if (hw == nullptr || hw->port_info == nullptr) return HALV_INVALID_PORT_INDEX;
    // Only indexes that have a port record: 21 on a multi-port function, else index 0.
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t index = 0; index < records; ++index) {
        // Records of ports that are not enabled are skipped, so a stale lport in them cannot
        // match. With ena_lports at 0x5, indexes 0 and 2 are compared.
        if ((hw->ena_lports & (1u << index)) == 0) continue;
        if (hw->port_info[index].lport == lport) return static_cast<uint8_t>(index);
    }
    halv_debug(hw, 0x4002, "Port Info not found for port_num=%d\n", lport);
    return HALV_INVALID_PORT_INDEX;
}

halv_port_info* halv_get_port_info_by_lport(halv_hw* hw, uint8_t lport) {
    const uint8_t index = halv_lport_to_port_index(hw, lport);
    // The invalid index must be caught before it is used on the array. The result points into
    // port_info, so the caller does not own it.
    return index == HALV_INVALID_PORT_INDEX ? nullptr : &hw->port_info[index];
}

// Counts enabled ports from 0 in index order. With ena_lports at 0x0A and n at 1, bit 1 is counted
// first and index 3 is returned.
uint8_t halv_get_nth_port_index(halv_hw* hw, uint8_t n) {
    if (n >= hw->num_ports) return HALV_INVALID_PORT_INDEX;
    uint32_t seen = 0;
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index) {
        if ((hw->ena_lports & (1u << index)) == 0) continue;
        if (seen == n) return static_cast<uint8_t>(index);
        ++seen;
    }
    // Reached when num_ports is larger than the number of enabled bits within HALV_MAX_PORTS.
    return HALV_INVALID_PORT_INDEX;
}

void halv_print_port_info(halv_port_info* port) {
    halv_hw* hw = port->hw;
    if (hw->is_multi_port != 0) halv_info(hw, "\tphys_port = %d\n", port->phys_port);
    halv_info(hw, "\tvirt_port = %d\n", port->lport);
    halv_info(hw, "\tswid = %d\n", port->sw_id);
    // Bit 0 of port_flags decides whether the number is labelled as a VF or a PF.
    halv_info(hw, "\t%s_num = %d\n", (port->port_flags & 1) != 0 ? "vf" : "pf", port->pf_vf_num);
    halv_info(hw, "\tlast_node_teid = %d\n", port->last_node_teid);
    halv_info(hw, "\tmedia_type = %d\n", port->media_type);
    halv_info(hw, "\tmac_addr: %02x:%02x:%02x:%02x:%02x:%02x\n", port->lan_addr[0], port->lan_addr[1],
              port->lan_addr[2], port->lan_addr[3], port->lan_addr[4], port->lan_addr[5]);
}
