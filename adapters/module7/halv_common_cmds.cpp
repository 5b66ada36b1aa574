// 100G shared code: further admin commands (MAC read, sideband, driver version, clock unit) and per-port
// values in the NVM.
#include "halv_common.h"

#include <cstring>

#include "halv_controlq.h"
#include "halv_nvm.h"
#include "halv_osdep.h"

// ---- further admin commands ----

namespace {

// Each entry is read as logical port in byte 0, address type in byte 1 and the MAC address in
// bytes 2 to 7.
constexpr uint32_t kMacEntrySize = 8;
// Room for 21 entries of 8 bytes; the single-port minimum below is room for just one.
constexpr uint16_t kMultiPortMacBuffer = 168;
constexpr uint16_t kMacBuffer = 8;
constexpr uint16_t kHalvCommonMacLanValid = 0x10;
constexpr uint8_t kMacTypeLan = 0;
// A read message stops before the data word at offset 12; a write message includes it.
constexpr uint32_t kSbMsgReadSize = 12;
constexpr uint32_t kSbMsgWriteSize = 16;
constexpr uint32_t kDriverVersionText = 32;

}  // namespace

// Fetches the address list into the caller's buffer, then copies the LAN entries into the port
// records as both current and permanent address. The records must already exist, hence the refusal
// while num_ports is 0. If the reply holds no LAN entry, the call still succeeds and leaves the
// records as they were.
int32_t halv_aq_manage_mac_read(halv_hw* hw, void* buf, uint16_t buf_size, halv_send_details* cd) {
    if (hw->num_ports == 0) return HALV_ERR_NOT_READY;
    const bool multi = hw->is_multi_port != 0;
    if (buf == nullptr || buf_size < (multi ? kMultiPortMacBuffer : kMacBuffer)) return HALV_ERR_BUF_TOO_SHORT;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0107);
    if (multi) halv_store_le16(desc.params + 2, 0x0114);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status != HALV_SUCCESS) return status;
    // The send puts the reply into the same descriptor, so from here on params holds the
    // firmware's answer and no longer the request.
    if ((halv_load_le16(desc.params) & kHalvCommonMacLanValid) == 0) {
        halv_debug(hw, 0x100, "got invalid MAC address\n");
        return HALV_ERR_CFG;
    }
    // The entry count comes from the firmware: entries past the buffer are not read.
    const uint32_t count = desc.params[4];
    // Integer division leaves out a partial entry at the end: a 20-byte buffer allows 2 entries,
    // so a count of 3 is refused before the buffer is walked.
    if (count > buf_size / kMacEntrySize) {
        halv_debug(hw, 0x100, "MAC address count %u above the buffer\n", count);
        return HALV_ERR_AQ_ERROR;
    }
    const auto* entries = static_cast<const uint8_t*>(buf);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * kMacEntrySize;
        if (entry[1] != kMacTypeLan) continue;
        halv_port_info* port = nullptr;
        if (!multi) {
            port = &hw->port_info[0];
        } else {
            // Each LAN entry goes to the port record of its logical port.
            port = halv_get_port_info_by_lport(hw, entry[0]);
            // A LAN entry for a logical port without a record is skipped, so one unknown port does
            // not stop the others from getting their addresses.
            if (port == nullptr) continue;
        }
        std::memcpy(port->lan_addr, entry + 2, 6);
        std::memcpy(port->perm_addr, entry + 2, 6);
        // On a single-port device the first LAN entry wins. On a multi-port device the loop goes
        // on, and a later entry for the same port overwrites an earlier one.
        if (!multi) break;
    }
    return HALV_SUCCESS;
}

// The logical port is sent just on multi-port devices, together with bit 2 of the flags byte;
// otherwise lport is ignored. The address fills parameter bytes 2 to 7, in the order given.
int32_t halv_aq_manage_mac_write(halv_hw* hw, const uint8_t address[6], uint8_t lport, uint8_t flags,
                                 halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0108);
    desc.params[1] = flags;
    if (hw->is_multi_port != 0) {
        desc.params[1] |= 4;
        desc.params[0] = lport;
    }
    std::memcpy(desc.params + 2, address, 6);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

// lport_word is both input and output, and is used only when the hardware has per-port switching.
// On success it receives byte 4 of the reply; on failure, or without per-port switching, it keeps
// the caller's value.
int32_t halv_aq_set_port_params(halv_port_info* port, uint16_t bad_frame_vsi, bool save_bad_pac, bool pad_short_pac,
                                bool double_vlan, uint16_t* lport_word, halv_send_details* cd) {
    halv_hw* hw = port->hw;
    const bool per_port = hw->per_port_switch != 0;
    // The value shares a 16-bit field with the logical port, so it must fit in the low byte. A
    // port whose flag bits 2:1 equal 1 is refused even when lport_word is null: port_flags 0x2
    // fails here, while 0x6 gives 3 and passes.
    if (per_port && ((lport_word != nullptr && *lport_word >= 256) || ((port->port_flags >> 1) & 3) == 1)) {
        return HALV_ERR_PARAM;
    }
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0203);
    uint16_t flags = 0;
    if (save_bad_pac) flags |= 0x1;
    if (pad_short_pac) flags |= 0x2;
    if (double_vlan) flags |= 0x4;
    halv_store_le16(desc.params, flags);
    halv_store_le16(desc.params + 2, bad_frame_vsi);
    if (per_port && lport_word != nullptr) {
        // Logical port 3 with a value of 5 gives 0x8305: bit 15 set, the port in the upper byte
        // and the value in the lower one.
        halv_store_le16(desc.params + 4, static_cast<uint16_t>(port->lport << 8 | *lport_word | 0x8000));
    }
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status == HALV_SUCCESS && per_port && lport_word != nullptr) *lport_word = desc.params[4];
    return status;
}

// Sends one sideband register access as an indirect command. Opcode 0 is a read and any other
// value is handled as a write. The message buffer also receives the answer, so it must stay valid
// until the send returns.
int32_t halv_sbq_rw_reg(halv_hw* hw, halv_sbq_request* request, bool lock) {
    if (request == nullptr) return HALV_ERR_PARAM;
    uint8_t msg[kSbMsgWriteSize] = {};
    msg[0] = request->dest_dev;
    msg[2] = request->opcode;
    msg[3] = 0x40;
    msg[4] = 0x0F;
    halv_store_le16(msg + 6, request->msg_addr_low);
    halv_store_le32(msg + 8, request->msg_addr_high);
    const bool write = request->opcode != 0;
    if (write) halv_store_le32(msg + 12, request->data);
    const uint16_t length = static_cast<uint16_t>(write ? kSbMsgWriteSize : kSbMsgReadSize);
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C00);
    desc.flags |= HALV_AQ_FLAG_RD;
    halv_store_le16(desc.params, length);
    // The command goes through the sideband queue when the device has one and through the admin
    // queue otherwise. The lock below belongs to whichever queue was picked.
    halv_ctl_q_info* cq = halv_has_sideband_queue(hw) ? &hw->cq[HALV_CQ_SB] : &hw->cq[HALV_CQ_ADMIN];
    // With lock false nothing here serialises the queue, so the caller must do so; true is for
    // callers that do not already hold this queue's send_lock.
    if (lock) halv_acquire_lock(&cq->send_lock);
    const int32_t status = halv_sq_send_cmd(hw, cq, &desc, msg, length, nullptr);
    if (lock) halv_release_lock(&cq->send_lock);
    // The answer carries the register value at offset 4, where the request had other fields, so it
    // can be read only after a successful send. A write leaves request->data unchanged.
    if (status == HALV_SUCCESS && !write) request->data = halv_load_le32(msg + 4);
    return status;
}

int32_t halv_sbq_rw_reg_locked(halv_hw* hw, halv_sbq_request* request) { return halv_sbq_rw_reg(hw, request, true); }

// The four version numbers travel in the descriptor and the text in a separate buffer, which the
// firmware reads; this is why the RD flag is set.
int32_t halv_aq_send_driver_ver(halv_hw* hw, const halv_driver_ver* version, halv_send_details* cd) {
    if (version == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0002);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = version->major_ver;
    desc.params[1] = version->minor_ver;
    desc.params[2] = version->build_ver;
    desc.params[3] = version->subbuild_ver;
    // The text ends at the first NUL, at the first byte above 0x7F or after 32 bytes, whichever
    // comes first. A string of "1.2" followed by byte 0xC3 is sent as 3 bytes. No terminator is
    // counted, so a driver_string without one must have at least 32 readable bytes.
    uint16_t length = 0;
    while (length < kDriverVersionText && version->driver_string[length] != 0 &&
           static_cast<uint8_t>(version->driver_string[length]) <= 0x7F) {
        ++length;
    }
    uint8_t text[kDriverVersionText] = {};
    std::memcpy(text, version->driver_string, length);
    // An empty text is passed as a null buffer with length 0, so the command then carries the
    // numbers alone.
    return halv_aq_send_cmd(hw, &desc, length != 0 ? text : nullptr, length, cd);
}

// Reads one block of a table that may need several calls. The reply returns the next table and
// next index in the same fields that carried table_id and start, so a caller can feed them into
// the following call. The three outputs are optional and are written only on success.
int32_t halv_aq_get_internal_data(halv_hw* hw, uint8_t cluster_id, uint16_t table_id, uint32_t start, void* buf,
                                  uint16_t buf_size, uint16_t* ret_buf_size, uint16_t* ret_next_table,
                                  uint32_t* ret_next_index, halv_send_details* cd) {
    if (buf == nullptr || buf_size == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0xFF08);
    desc.params[0] = cluster_id;
    halv_store_le16(desc.params + 2, table_id);
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, start);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status != HALV_SUCCESS) return status;
    // The mailbox path copies at most the buffer: a longer returned length would claim bytes that
    // never arrived.
    if (desc.datalen > buf_size) {
        halv_debug(hw, 0x1, "Return len %d > than buf len %d\n", desc.datalen, buf_size);
        return HALV_ERR_AQ_ERROR;
    }
    if (ret_buf_size != nullptr) *ret_buf_size = desc.datalen;
    if (ret_next_table != nullptr) *ret_next_table = halv_load_le16(desc.params + 2);
    if (ret_next_index != nullptr) *ret_next_index = halv_desc_param(&desc, HALV_AQ_PARAM1);
    return HALV_SUCCESS;
}

// The reply fills all 16 parameter bytes, including the byte that carried value. Each output joins
// two little-endian words, the lower one first: words 1 and 2 give 0x0000000200000001. On failure
// neither output is written.
int32_t halv_aq_get_mgblty_error_code_resp(halv_hw* hw, uint8_t value, uint64_t* first, uint64_t* second) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_mgblty_error_code_resp");
    if (first == nullptr || second == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0xFF12);
    desc.params[0] = value;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    *first = uint64_t{halv_load_le32(desc.params)} | uint64_t{halv_load_le32(desc.params + 4)} << 32;
    *second = uint64_t{halv_load_le32(desc.params + 8)} | uint64_t{halv_load_le32(desc.params + 12)} << 32;
    return HALV_SUCCESS;
}

// Writes two address and value pairs with one command; a caller with a single value to write still
// has to supply a second pair.
int32_t halv_aq_alternate_write(halv_hw* hw, uint32_t address0, uint32_t value0, uint32_t address1, uint32_t value1) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0900);
    halv_store_le32(desc.params, address0);
    halv_store_le32(desc.params + 4, value0);
    halv_store_le32(desc.params + 8, address1);
    halv_store_le32(desc.params + 12, value1);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

// The addresses sit at offsets 0 and 8 as in the write command, and the values come back at 4 and
// 12. The second address is sent even when value1 is null; its result is then dropped.
int32_t halv_aq_alternate_read(halv_hw* hw, uint32_t address0, uint32_t* value0, uint32_t address1,
                               uint32_t* value1) {
    if (value0 == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0902);
    halv_store_le32(desc.params, address0);
    halv_store_le32(desc.params + 8, address1);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    *value0 = halv_load_le32(desc.params + 4);
    if (value1 != nullptr) *value1 = halv_load_le32(desc.params + 12);
    return HALV_SUCCESS;
}

// Byte 0 carries value on the way out and the answer on the way back, and bit 1 of that answer
// becomes flag. On failure flag is not touched.
int32_t halv_aq_alternate_done(halv_hw* hw, uint8_t value, bool* flag) {
    if (flag == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0904);
    desc.params[0] = value;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS) *flag = (desc.params[0] & 0x2) != 0;
    return status;
}

int32_t halv_aq_alternate_0906(halv_hw* hw) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0906);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_cgu_0c60(halv_hw* hw, uint32_t first, uint32_t second, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C60);
    // Only whether each argument is zero reaches the firmware, not its value: first 0 and second 5
    // send 1, both 0 send 3, and both nonzero send 0.
    desc.params[0] = static_cast<uint8_t>((first == 0 ? 1 : 0) | (second == 0 ? 2 : 0));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

// The answer goes straight into the caller's array. The parameter is really a pointer, so the
// compiler does not enforce the 24 bytes that must be there.
int32_t halv_aq_get_cgu_abilities(halv_hw* hw, uint8_t abilities[24]) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C61);
    return halv_aq_send_cmd(hw, &desc, abilities, 24, nullptr);
}

int32_t halv_aq_set_input_pin_cfg(halv_hw* hw, uint8_t input, uint8_t flags1, uint8_t flags2, uint32_t frequency,
                                  int32_t phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C62);
    desc.params[0] = input;
    desc.params[1] = flags1;
    desc.params[2] = flags2;
    halv_store_le32(desc.params + 4, frequency);
    // The signed delay is sent as its two's complement bit pattern, so -1 goes out as 0xFFFFFFFF.
    halv_store_le32(desc.params + 8, static_cast<uint32_t>(phase_delay));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

// Hands back the 16 reply bytes undecoded; multi-byte fields in them are still little-endian. A
// null answer is accepted and yields just the status.
int32_t halv_aq_get_input_pin_cfg(halv_hw* hw, uint8_t answer[16], uint8_t input) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C63);
    desc.params[0] = input;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && answer != nullptr) std::memcpy(answer, desc.params, 16);
    return status;
}

// Flags, source, frequency and delay use the same offsets as in halv_aq_get_output_pin_cfg, so a
// change to the layout has to be made in both.
int32_t halv_aq_set_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t flags, uint8_t source, uint32_t frequency,
                                   int32_t phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C64);
    desc.params[0] = output;
    desc.params[1] = flags;
    desc.params[2] = source;
    halv_store_le32(desc.params + 4, frequency);
    halv_store_le32(desc.params + 8, static_cast<uint32_t>(phase_delay));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_get_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t* flags, uint8_t* source,
                                   uint32_t* frequency, int32_t* phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C65);
    desc.params[0] = output;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (flags != nullptr) *flags = desc.params[1];
    if (source != nullptr) *source = desc.params[2];
    if (frequency != nullptr) *frequency = halv_load_le32(desc.params + 4);
    // Undoes the cast made when the delay was set, so negative delays survive the round trip.
    if (phase_delay != nullptr) *phase_delay = static_cast<int32_t>(halv_load_le32(desc.params + 8));
    return HALV_SUCCESS;
}

// Each output may be null and is written only after a successful send, so a caller can ask for
// just the parts it needs.
int32_t halv_aq_get_cgu_dpll_status(halv_hw* hw, uint8_t dpll, uint8_t* state, uint16_t* reference,
                                    int64_t* phase_offset, uint8_t* mode) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C66);
    desc.params[0] = dpll;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (state != nullptr) *state = desc.params[1];
    if (reference != nullptr) *reference = halv_load_le16(desc.params + 2);
    if (phase_offset != nullptr) {
        // 48 bits: bytes 20-21 are bits 47:32, bytes 24-27 bits 31:0; the sign is bit 47.
        uint64_t raw = uint64_t{halv_load_le16(desc.params + 4)} << 32 | halv_load_le32(desc.params + 8);
        // Copying bit 47 into the upper 16 bits makes the 64-bit value negative before the
        // division. Raw 0xFFFFFFFFF830 becomes -2000 and yields -2; without this step it would be
        // a huge positive number. The division drops the remainder toward zero, so offsets between
        // -999 and 999 give 0.
        if ((raw & (uint64_t{1} << 47)) != 0) raw |= 0xFFFF000000000000ull;
        *phase_offset = static_cast<int64_t>(raw) / 1000;
    }
    if (mode != nullptr) *mode = desc.params[12];
    return HALV_SUCCESS;
}

// State and mode use the same bytes as in the status reply, but byte 3 is config here and the
// upper half of the reference there. A status reply can therefore not be sent back as a
// configuration.
int32_t halv_aq_set_cgu_dpll_config(halv_hw* hw, uint8_t dpll, uint8_t state, uint8_t config, uint8_t mode) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C67);
    desc.params[0] = dpll;
    desc.params[1] = state;
    desc.params[3] = config;
    desc.params[12] = mode;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t priority) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C68);
    desc.params[0] = dpll;
    desc.params[1] = reference;
    desc.params[2] = priority;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

// The request names the DPLL and the reference, and the priority comes back in byte 2, where the
// set command puts it.
int32_t halv_aq_get_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t* priority) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C69);
    desc.params[0] = dpll;
    desc.params[1] = reference;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && priority != nullptr) *priority = desc.params[2];
    return status;
}

// The three words are independent and each pointer may be null; on failure none of them is
// written.
int32_t halv_aq_get_cgu_info(halv_hw* hw, uint32_t* id, uint32_t* config_ver, uint32_t* fw_ver) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6A);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (id != nullptr) *id = halv_load_le32(desc.params);
    if (config_ver != nullptr) *config_ver = halv_load_le32(desc.params + 4);
    if (fw_ver != nullptr) *fw_ver = halv_load_le32(desc.params + 8);
    return HALV_SUCCESS;
}

int32_t halv_aq_read_0c6e(halv_hw* hw, uint16_t value, uint32_t length, uint8_t* data) {
    // The answer is taken from the descriptor's 16 parameter bytes, so no more can be copied.
    // Length 0 is allowed with a null pointer and still sends the command.
    if (length > 16 || (length != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6E);
    halv_store_le16(desc.params, value);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    // The copy starts at byte 0, where value was in the request, because the reply has replaced
    // it.
    if (status == HALV_SUCCESS && length != 0) std::memcpy(data, desc.params, length);
    return status;
}

int32_t halv_aq_write_0c6f(halv_hw* hw, uint16_t value, uint32_t length, const uint8_t* data) {
    // Data starts at parameter byte 3, after the 16-bit value and the length byte, so 7 bytes end
    // at byte 9. Length 0 sends the value alone.
    if (length > 7 || (length != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6F);
    halv_store_le16(desc.params, value);
    desc.params[2] = static_cast<uint8_t>(length);
    if (length != 0) std::memcpy(desc.params + 3, data, length);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

// frequency is both input and output: the requested value goes out and the firmware's answer
// replaces it on success. With a null pointer no frequency is stored in the request and none is
// returned.
int32_t halv_aq_set_phy_rec_clk_out(halv_hw* hw, uint8_t output, bool enable, uint32_t* frequency) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0630);
    desc.params[0] = output;
    desc.params[1] = 0xFF;
    desc.params[2] = enable ? 1 : 0;
    if (frequency != nullptr) halv_store_le32(desc.params + 4, *frequency);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && frequency != nullptr) *frequency = halv_load_le32(desc.params + 4);
    return status;
}

// port is also an input: its value is sent as byte 1 and then replaced by the reply's byte, so the
// caller must initialise it. flags and node are pure outputs.
int32_t halv_aq_get_phy_rec_clk_out(halv_hw* hw, uint8_t output, uint8_t* port, uint8_t* flags, uint32_t* node) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0631);
    desc.params[0] = output;
    if (port != nullptr) desc.params[1] = *port;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (port != nullptr) *port = desc.params[1];
    if (flags != nullptr) *flags = desc.params[2];
    if (node != nullptr) *node = halv_load_le32(desc.params + 4);
    return HALV_SUCCESS;
}

// Shares its opcode with halv_aq_0c90_read; byte 0 tells the two apart, 0 for a write and 1 for a
// read. The index is limited to 0 to 15 in both.
int32_t halv_aq_0c90_write(halv_hw* hw, uint8_t index, uint32_t value) {
    if (index > 15) return HALV_ERR_OUT_OF_RANGE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C90);
    desc.params[0] = 0;
    desc.params[1] = index;
    halv_store_le32(desc.params + 4, value);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_0c90_read(halv_hw* hw, uint8_t index, uint32_t* value) {
    if (index > 15) return HALV_ERR_OUT_OF_RANGE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C90);
    desc.params[0] = 1;
    desc.params[1] = index;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && value != nullptr) *value = halv_load_le32(desc.params + 4);
    return status;
}

// Takes a bit position, not a mask: 6 gives 20000 and 11 gives 200000, whereas the mask 0x40 is
// past the table and gives 0.
uint32_t halv_link_speed_to_mbps(uint32_t speed_bit) {
    static constexpr uint32_t kMbps[] = {10, 100, 1000, 2500, 5000, 10000, 20000, 25000, 40000, 50000, 100000, 200000};
    // Bits past the table have no speed.
    return speed_bit < sizeof(kMbps) / sizeof(kMbps[0]) ? kMbps[speed_bit] : 0;
}

// ---- per-port values in the NVM ----

namespace {

// The 4-bit field of port record 0's logical port in a 32-bit NVM word.
uint8_t PortNibble(const halv_hw* hw, uint32_t word) {
    // Without port records the field of logical port 0 is used, so the null pointer is never
    // followed.
    const uint32_t lport = hw->port_info != nullptr ? hw->port_info[0].lport : 0;
    // Eight 4-bit fields fill the word: for logical port 2, word 0x00000500 is shifted by 8 and
    // gives 5. A port of 8 or more would shift by 32 or beyond, which is undefined in C++, so it
    // yields 0, which callers cannot tell from a stored 0.
    return lport < 8 ? static_cast<uint8_t>((word >> (4 * lport)) & 0xF) : 0;
}

}  // namespace

// Reads the word at a fixed place in the NVM, while halv_read_port_nibble_b has to follow a
// pointer to find its own. value is written only when the read succeeds.
int32_t halv_read_port_nibble_a(halv_hw* hw, uint8_t* value) {
    if (value == nullptr) return HALV_ERR_BAD_PTR;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    uint8_t word[4] = {};
    status = halv_aq_read_nvm(hw, 0x129, 2, sizeof(word), word, true, false, nullptr);
    // The release comes before the status check, so a failed read does not keep the NVM resource
    // held.
    halv_release_nvm(hw);
    if (status == HALV_SUCCESS) *value = PortNibble(hw, halv_load_le32(word));
    return status;
}

int32_t halv_read_port_nibble_b(halv_hw* hw, uint8_t* value) {
    if (value == nullptr) return HALV_ERR_BAD_PTR;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    uint8_t bytes[4] = {};
    // The loop runs once; it is there so that a failure in any of the three reads can break out to
    // the single release below. All three happen under one acquisition, because each offset
    // depends on the value read before it.
    do {
        status = halv_aq_read_nvm(hw, 0, 144, 2, bytes, false, false, nullptr);
        if (status != HALV_SUCCESS) break;
        const uint16_t pointer = halv_load_le16(bytes);
        // Bit 15 selects the unit of the pointer: 4096-byte sectors when set, 16-bit words when
        // clear. 0x8003 gives byte offset 12288, and 0x0100 gives 512.
        const uint32_t base = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 4096u : pointer * 2u;
        status = halv_aq_read_nvm(hw, 0, base + 70, 2, bytes, false, false, nullptr);
        if (status != HALV_SUCCESS) break;
        const uint32_t count = halv_load_le16(bytes);
        // The count is in 16-bit words and moves the target past that many words: base 512 and
        // count 5 read 4 bytes at 512 + 10 + 72 = 594. Only this last read passes true for the
        // first flag, so a read added after it would have to take that over.
        status = halv_aq_read_nvm(hw, 0, base + 2 * count + 72, 4, bytes, true, false, nullptr);
        if (status == HALV_SUCCESS) *value = PortNibble(hw, halv_load_le32(bytes));
    } while (false);
    halv_release_nvm(hw);
    return status;
}
