// The newest generation's NVM commands and shadow-RAM routines.
#include "dravo_ruvik_nvm.h"

#include <algorithm>
#include <cstring>

#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_caps.h"

namespace {

// Set on the commands whose buffer travels from the host to the firmware: update, configuration
// write, package data and component table. Reads leave these flags out, since there the firmware
// fills the buffer.
constexpr uint16_t kToFirmware = DRAVO_ACI_FLAG_SI | DRAVO_ACI_FLAG_RD;
// dravo_write_sr_word_aci does its range test inline but logs under this name too, so the
// out-of-range message can come from either function.
constexpr const char* kCheckName = "dravo_check_sr_access_params";

// The byte argument counts from the start of the descriptor, whose parameters begin at byte 16.
// Writing 0x0134 at byte 20 puts 0x34 in params[4] and 0x01 in params[5]; a byte below 16 would
// index before the array.
void PutLe16(dravo_aci_desc* desc, uint32_t byte, uint16_t value) {
    desc->params[byte - 16] = static_cast<uint8_t>(value);
    desc->params[byte - 15] = static_cast<uint8_t>(value >> 8);
}

// Reads a field of the firmware's answer in the layout PutLe16 writes: byte 18 takes params[2] as
// the low half and params[3] as the high half.
uint16_t GetLe16(const dravo_aci_desc* desc, uint32_t byte) {
    return static_cast<uint16_t>(desc->params[byte - 16] | desc->params[byte - 15] << 8);
}

// The parameters of 0x0701-0x0703; false when the offset does not fit 24 bits.
bool FillNvmAccess(dravo_aci_desc* desc, uint16_t module_typeid, uint32_t offset, uint16_t length, uint8_t cmd_flags) {
    // The offset is spread over bytes 16 to 18, low part first, so 0x012345 becomes 0x45, 0x23,
    // 0x01. A larger offset would lose its top bits and address another place, so it is refused
    // before the descriptor is touched.
    if (offset > DRAVO_ACI_NVM_MAX_OFFSET) return false;
    PutLe16(desc, 16, static_cast<uint16_t>(offset));
    desc->params[2] = static_cast<uint8_t>(offset >> 16);
    desc->params[3] = cmd_flags;
    PutLe16(desc, 20, module_typeid);
    PutLe16(desc, 22, length);
    return true;
}

// A 0x0701 with byte 19 as given.
int32_t ReadNvm(dravo_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data, uint8_t cmd_flags) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_READ);
    if (!FillNvmAccess(&desc, module_typeid, offset, length, cmd_flags)) return DRAVO_ERR_PARAM;
    return dravo_aci_send_cmd(hw, &desc, data, length);
}

// A command without parameters or buffer.
int32_t SendBare(dravo_hw* hw, uint16_t opcode) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, opcode);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

// The caller owns the descriptor because the answer comes back in it; dravo_nvm_validate_checksum
// reads its result from there afterwards.
int32_t SendChecksum(dravo_hw* hw, uint8_t action, dravo_aci_desc* desc) {
    dravo_fill_default_desc(desc, DRAVO_ACI_OPC_NVM_CHECKSUM);
    desc->params[0] = action;
    return dravo_aci_send_cmd(hw, desc, nullptr, 0);
}

// Asked on both acquire and release, so on a blank NVM neither touches the resource and callers
// can pair the two without a test of their own.
bool NvmLocked(dravo_hw* hw) { return (dravo_rd32(hw, DRAVO_GLNVM_FLA) & DRAVO_GLNVM_FLA_LOCKED) != 0; }

}  // namespace

int32_t dravo_acquire_nvm(dravo_hw* hw, uint16_t access) {
    DRAVO_DEBUGFUNC();
    if (!NvmLocked(hw)) return 0;  // blank NVM: no resource to take
    return dravo_acquire_res(hw, DRAVO_NVM_RES_ID, access, DRAVO_NVM_TIMEOUT_MS);
}

void dravo_release_nvm(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (NvmLocked(hw)) dravo_release_res(hw, DRAVO_NVM_RES_ID);
}

int32_t dravo_aci_read_nvm(dravo_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                           bool last_command, bool read_shadow_ram) {
    uint8_t cmd_flags = last_command ? DRAVO_ACI_NVM_LAST_CMD : 0;
    // Only module 0 can be read past the shadow RAM, so read_shadow_ram has no effect for another
    // module. The request goes out in one piece; splitting at sectors is left to
    // dravo_read_flat_nvm.
    if (module_typeid == 0 && !read_shadow_ram) cmd_flags |= DRAVO_ACI_NVM_FLASH_ONLY;
    return ReadNvm(hw, module_typeid, offset, length, data, cmd_flags);
}

int32_t dravo_aci_erase_nvm(dravo_hw* hw, uint16_t module_typeid) {
    // The module's length is the shadow-RAM word after its pointer.
    uint8_t length_word[2] = {};
    // Module 0x42 has its pointer at byte 0x84, so its length comes from byte 0x86. The flash-only
    // bit is left out to read the shadow RAM, and a failed read ends the call before the erase is
    // sent.
    const int32_t status = ReadNvm(hw, 0, 2u * module_typeid + 2, sizeof length_word, length_word, DRAVO_ACI_NVM_LAST_CMD);
    if (status != 0) return status;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_ERASE);
    // The result needs no test, because offset 0 always fits.
    FillNvmAccess(&desc, module_typeid, 0, static_cast<uint16_t>(length_word[0] | length_word[1] << 8), 0);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_update_nvm(dravo_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                             bool last_command, uint8_t command_flags) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_UPDATE);
    desc.flags |= kToFirmware;
    const uint8_t cmd_flags = static_cast<uint8_t>((last_command ? DRAVO_ACI_NVM_LAST_CMD : 0) | command_flags);
    // As with reads, nothing is split here: the caller must keep offset and length within one 4 KB
    // sector.
    if (!FillNvmAccess(&desc, module_typeid, offset, length, cmd_flags)) return DRAVO_ERR_PARAM;
    return dravo_aci_send_cmd(hw, &desc, data, length);
}

int32_t dravo_aci_read_nvm_cfg(dravo_hw* hw, uint8_t cmd_flags, uint16_t field_id, void* data, uint16_t buf_size,
                               uint16_t* elem_count) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_CFG_READ);
    desc.params[0] = cmd_flags;
    PutLe16(&desc, 20, field_id);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, data, buf_size);
    // The count comes from bytes 18 and 19 of the answer, so it is stored only after a successful
    // command; a caller that does not need it passes null.
    if (status == 0 && elem_count != nullptr) *elem_count = GetLe16(&desc, 18);
    return status;
}

int32_t dravo_aci_write_nvm_cfg(dravo_hw* hw, uint8_t cmd_flags, void* data, uint16_t buf_size, uint16_t elem_count) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_CFG_WRITE);
    desc.flags |= kToFirmware;
    desc.params[0] = cmd_flags;
    PutLe16(&desc, 18, elem_count);
    return dravo_aci_send_cmd(hw, &desc, data, buf_size);
}

int32_t dravo_nvm_validate_checksum(dravo_hw* hw) {
    dravo_aci_desc desc;
    const int32_t status = SendChecksum(hw, DRAVO_ACI_NVM_CHECKSUM_VERIFY, &desc);
    if (status != 0) return status;
    // A successful command only says that the check was carried out. The verdict is in the answer,
    // and any value other than the expected one counts as a bad checksum.
    if (GetLe16(&desc, 18) != DRAVO_ACI_NVM_CHECKSUM_CORRECT) {
        dravo_debug(__func__, "Invalid Shadow Ram checksum\n");
        return DRAVO_ERR_SR_CHECKSUM;
    }
    return 0;
}

int32_t dravo_nvm_recalculate_checksum(dravo_hw* hw) {
    dravo_aci_desc desc;
    return SendChecksum(hw, DRAVO_ACI_NVM_CHECKSUM_RECALC, &desc);
}

int32_t dravo_nvm_write_activate(dravo_hw* hw, uint16_t cmd_flags, uint8_t* response_flags) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_WRITE_ACTIVATE);
    // The high byte goes first here, the reverse of PutLe16: 0x0100 sets byte 18 to 1 and byte 19
    // to 0. The response flags come back in byte 19.
    desc.params[2] = static_cast<uint8_t>(cmd_flags >> 8);
    desc.params[3] = static_cast<uint8_t>(cmd_flags);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status == 0 && response_flags != nullptr) *response_flags = desc.params[3];
    return status;
}

int32_t dravo_nvm_save_factory_settings(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    return SendBare(hw, DRAVO_ACI_OPC_NVM_SAVE_FACTORY_SETTINGS);
}

int32_t dravo_aci_nvm_update_empr(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    return SendBare(hw, DRAVO_ACI_OPC_NVM_UPDATE_EMPR);
}

int32_t dravo_nvm_set_pkg_data(dravo_hw* hw, bool del_pkg_data_flag, uint8_t* data, uint16_t length) {
    DRAVO_DEBUGFUNC();
    // Null data is accepted with length 0, which lets a caller send the delete flag alone.
    if (data == nullptr && length != 0) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_PKG_DATA);
    desc.flags |= kToFirmware;
    desc.params[3] = del_pkg_data_flag ? 1 : 0;
    return dravo_aci_send_cmd(hw, &desc, data, length);
}

int32_t dravo_nvm_pass_component_tbl(dravo_hw* hw, uint8_t* data, uint16_t length, uint8_t transfer_flag,
                                     uint8_t* comp_response, uint8_t* comp_response_code) {
    DRAVO_DEBUGFUNC();
    if (data == nullptr || comp_response == nullptr || comp_response_code == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_PASS_COMPONENT_TBL);
    desc.flags |= kToFirmware;
    desc.params[3] = transfer_flag;
    const int32_t status = dravo_aci_send_cmd(hw, &desc, data, length);
    // Both outputs keep their old values when the command fails, so the status must be looked at
    // first.
    if (status == 0) {
        *comp_response = desc.params[0];
        *comp_response_code = desc.params[1];
    }
    return status;
}

int32_t dravo_read_flat_nvm(dravo_hw* hw, uint32_t offset, uint32_t* length, uint8_t* data, bool read_shadow_ram) {
    DRAVO_DEBUGFUNC();
    const uint32_t wanted = *length;
    *length = 0;
    // Only shadow-RAM reads have a known size to test against. The sum is made in 64 bits so that
    // a large offset cannot wrap round and pass.
    if (read_shadow_ram && uint64_t{offset} + wanted > 2u * hw->eeprom.word_size) {
        dravo_debug(__func__, "NVM error: requested data is beyond Shadow RAM limit\n");
        return DRAVO_ERR_PARAM;
    }
    const uint8_t base_flags = read_shadow_ram ? 0 : DRAVO_ACI_NVM_FLASH_ONLY;
    uint32_t done = 0;
    int32_t status = 0;
    while (done < wanted) {
        const uint32_t at = offset + done;
        // Each chunk ends at the next sector boundary or at the end of the request. For offset
        // 4000 and 200 bytes the chunks are 96 bytes at 4000 and 104 at 4096; only the second
        // carries the last-command bit. A request of 0 bytes sends nothing.
        const uint32_t chunk = std::min(DRAVO_SR_SECTOR_SIZE_IN_BYTES - at % DRAVO_SR_SECTOR_SIZE_IN_BYTES, wanted - done);
        const bool last = done + chunk == wanted;
        const uint8_t flags = static_cast<uint8_t>(base_flags | (last ? DRAVO_ACI_NVM_LAST_CMD : 0));
        status = ReadNvm(hw, 0, at, static_cast<uint16_t>(chunk), data + done, flags);
        if (status != 0) break;
        done += chunk;
    }
    *length = done;
    return status;
}

int32_t dravo_read_sr_word_aci(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    uint8_t bytes[2] = {};
    uint32_t length = sizeof bytes;
    const int32_t status = dravo_read_flat_nvm(hw, 2u * offset, &length, bytes, true);
    // Put together byte by byte, low byte first; *data is left alone on failure.
    if (status == 0) *data = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return status;
}

int32_t dravo_read_sr_buf_aci(dravo_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    uint32_t length = 2u * *words;
    // The words arrive little-endian, as this host keeps them.
    const int32_t status = dravo_read_flat_nvm(hw, 2u * offset, &length, reinterpret_cast<uint8_t*>(data), true);
    *words = static_cast<uint16_t>(length / 2);
    return status;
}

int32_t dravo_check_sr_access_params(dravo_hw* hw, uint32_t offset, uint16_t words) {
    if (uint64_t{offset} + words > hw->eeprom.word_size) {
        dravo_debug(kCheckName, "NVM error: offset beyond SR lmt.\n");
        return DRAVO_ERR_PARAM;
    }
    if (words > DRAVO_SR_SECTOR_SIZE_IN_WORDS) {
        dravo_debug(kCheckName, "NVM error: tried to access %d words, limit is %d.\n", static_cast<int>(words),
                    static_cast<int>(DRAVO_SR_SECTOR_SIZE_IN_WORDS));
        return DRAVO_ERR_PARAM;
    }
    // The exclusive-or of the first and last word reaches 2048 only when they lie in different
    // sectors. Offset 2040 with 8 words ends at 2047 and gives 7; with 10 words it ends at 2049
    // and gives 4089, which is refused.
    if ((offset ^ (offset + words - 1)) >= DRAVO_SR_SECTOR_SIZE_IN_WORDS) {
        dravo_debug(kCheckName, "NVM error: cannot spread over two sectors.\n");
        return DRAVO_ERR_PARAM;
    }
    return 0;
}

int32_t dravo_write_sr_word_aci(dravo_hw* hw, uint32_t offset, const uint16_t* data) {
    DRAVO_DEBUGFUNC();
    // The range is the only test needed, since a single word at an even byte offset cannot cross a
    // sector.
    if (uint64_t{offset} + 1 > hw->eeprom.word_size) {
        dravo_debug(kCheckName, "NVM error: offset beyond SR lmt.\n");
        return DRAVO_ERR_PARAM;
    }
    // The update command takes a pointer to non-const data, so it gets a copy.
    uint16_t word = *data;
    return dravo_aci_update_nvm(hw, 0, 2 * offset, sizeof word, &word, false, 0);
}

int32_t dravo_write_sr_buf_aci(dravo_hw* hw, uint32_t offset, uint16_t words, const uint16_t* data) {
    DRAVO_DEBUGFUNC();
    // A copy for the same reason as in dravo_write_sr_word_aci. It is made before the range check,
    // so data must hold all the words even when the write is then refused.
    auto* copy = static_cast<uint16_t*>(dravo_malloc(2u * words));
    if (copy == nullptr) return DRAVO_ERR_OUT_OF_MEM;
    std::memcpy(copy, data, 2u * words);
    int32_t status = dravo_check_sr_access_params(hw, offset, words);
    // The check has limited words to 2048, so the byte count of at most 4096 fits its 16 bits. The
    // checksum is left stale until dravo_update_eeprom_checksum_Ruvik runs.
    if (status == 0) status = dravo_aci_update_nvm(hw, 0, 2 * offset, static_cast<uint16_t>(2u * words), copy, false, 0);
    dravo_free(copy);
    return status;
}
