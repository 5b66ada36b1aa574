// 100G shared code: NVM access, shadow-RAM checksum, preserved-fields area, and the NVM layout
// discovery with the banks and version records of the banked modules.
#include "halv_nvm.h"

#include <cstring>

#include "halv_adminq_cmd.h"
#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_osdep.h"
#include "kopdeviceids.h"

namespace {

// Log categories the shared code names (every line is written at the shared-code category).
constexpr uint64_t kDbgInit = 0x1;
constexpr uint64_t kDbgNvm = 0x2;
constexpr uint64_t kDbgFlash = 0x80;

constexpr uint32_t kSectorBytes = 4096;
// The descriptor has 24 bits for the offset, 16 low and 8 high. SetNvmParams would cut off
// anything above this, so the read and update commands refuse larger offsets first.
constexpr uint32_t kMaxFlatOffset = 0xFFFFFF;
// Exclusive upper end of the flash-size search, 16 MB. It is one more than kMaxFlatOffset, so
// every offset the search probes can still be expressed in a command.
constexpr uint32_t kFlashSearchLimit = 0x1000000;
// The control word is valid only when bits 7 and 6 read 01. Testing both bits means that a word of
// all zeros and one of all ones are both rejected.
constexpr uint16_t kCtrlWordValidMask = 0xC0;
constexpr uint16_t kCtrlWordValid = 0x40;
constexpr uint16_t kCtrlNvmBank = 0x20;
constexpr uint16_t kCtrlOromBank = 0x08;
constexpr uint16_t kCtrlNetlistBank = 0x10;
constexpr uint16_t kBankPointerIn4k = 0x8000;
constexpr uint32_t kNvmHeaderLengthOffset = 4;  // bank bytes 4-5 low half, 6-7 high half
constexpr uint32_t kSecurityRevisionOffset = 40;
// The option ROM version record is looked for at multiples of this many bytes only; its first
// kCivdLength bytes must sum to zero.
constexpr uint32_t kCivdAlignment = 512;
constexpr uint32_t kCivdLength = 74;
constexpr uint32_t kCivdVersionOffset = 5;
constexpr uint16_t kNetlistModuleId = 0x011B;
constexpr uint16_t kNetlistMinLinkTopoWords = 48;
constexpr uint32_t kNetlistIdentBytes = 96;
constexpr uint32_t kMinsrevBytes = 12;
constexpr uint8_t kMinsrevWriteFlags = 0x40;

// NVM-access requests.
constexpr uint32_t kAccessRegisterConfig = 0x100;
constexpr uint32_t kAccessFeaturesConfig = 0xF0E;
constexpr uint32_t kAccessFeaturesBytes = 16;
constexpr uint32_t kAccessFeaturesWord = 0x00100500;
constexpr uint8_t kAccessFeaturesByte4 = 2;
constexpr uint32_t kAllowedRegisters[] = {0x75750, 0x83048, 0x9DE74, 0x9E880, 0xB6100,
                                          0xB6108, 0xB611C, 0xB6134, 0xB8188};
constexpr uint32_t kGlobalResetStatus = 0xB8188;

// Byte offset and length of an NVM read, erase or update in the descriptor.
void SetNvmParams(halv_aq_desc* desc, uint16_t module_typeid, uint32_t offset, uint8_t cmd_flags, uint16_t length) {
    // The offset is split across two fields: 0x123456 becomes low 0x3456 and high 0x12. Bits above
    // 23 are lost here, so the callers have to limit the offset beforehand.
    halv_aqc_nvm params{};
    params.offset_low = static_cast<uint16_t>(offset);
    params.offset_high = static_cast<uint8_t>(offset >> 16);
    params.cmd_flags = cmd_flags;
    params.module_typeid = module_typeid;
    params.length = length;
    KopSetAqParams(desc, params);
}

bool IsNoBankDevice(const halv_hw* hw) {
    // Devices marked this way in the ID table have no bank layout to discover, and halv_init_nvm
    // stops early for them. A device that is missing from the table is treated as banked.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    return row != nullptr && row->Module == 7 && (row->HalvFlags & KOP_HALV_ID_DEFAULT_DEVICE) != 0;
}

// The header length (32-bit units) of the NVM bank of a selection.
int32_t ReadNvmHeaderLength(halv_hw* hw, uint32_t bank, uint32_t* length) {
    // The length is kept as two little-endian words, low half first, and each is fetched with its
    // own flash read. *length is written only when both reads succeed.
    uint8_t low[2], high[2];
    int32_t status = halv_read_flash_module(hw, bank, HALV_SR_1ST_NVM_BANK_PTR, kNvmHeaderLengthOffset, low, 2);
    if (status != HALV_SUCCESS) return status;
    status = halv_read_flash_module(hw, bank, HALV_SR_1ST_NVM_BANK_PTR, kNvmHeaderLengthOffset + 2, high, 2);
    if (status != HALV_SUCCESS) return status;
    *length = uint32_t{halv_load_le16(high)} << 16 | halv_load_le16(low);
    return HALV_SUCCESS;
}

// A 32-bit value kept as two words (low first) at a byte offset of a module's bank.
int32_t ReadModuleDword(halv_hw* hw, uint32_t bank, uint16_t module, uint64_t offset, uint32_t* value) {
    // The sum is computed in 64 bits, so a large offset is refused here instead of wrapping when
    // it is narrowed for the two reads below.
    if (offset + 4 > UINT32_MAX) return HALV_ERR_PARAM;
    uint8_t low[2], high[2];
    int32_t status = halv_read_flash_module(hw, bank, module, static_cast<uint32_t>(offset), low, 2);
    if (status != HALV_SUCCESS) return status;
    status = halv_read_flash_module(hw, bank, module, static_cast<uint32_t>(offset + 2), high, 2);
    if (status != HALV_SUCCESS) return status;
    *value = uint32_t{halv_load_le16(high)} << 16 | halv_load_le16(low);
    return HALV_SUCCESS;
}

// The flash byte offset where a module's selected bank starts, or 0 when it cannot be known.
uint32_t FlashBankOffset(halv_hw* hw, uint32_t bank, uint16_t module) {
    // Works purely from the layout that DetermineActiveFlashBanks stored, without touching the
    // flash, so that function must have run first. The result 0 stands for failure and
    // halv_read_flash_module treats it so.
    const halv_bank_info& banks = hw->nvm.bank_layout;
    uint32_t offset = 0, size = 0, active = 0;
    switch (module) {
        case HALV_SR_1ST_NVM_BANK_PTR:
            offset = banks.nvm_offset;
            size = banks.nvm_area_size;
            active = banks.nvm_active;
            break;
        case HALV_SR_1ST_OROM_BANK_PTR:
            offset = banks.orom_offset;
            size = banks.orom_area_size;
            active = banks.orom_active;
            break;
        case HALV_SR_NETLIST_BANK_PTR:
            offset = banks.netlist_offset;
            size = banks.netlist_area_size;
            active = banks.netlist_active;
            break;
        default:
            halv_debug(hw, kDbgFlash, "Unexpected value for flash module: 0x%04x\n", module);
            return 0;
    }
    // Catches a layout that was not filled in as well as a damaged one. Without it, an unknown
    // active bank would quietly be taken for one of the two real ones below.
    if (active != HALV_1ST_FLASH_BANK && active != HALV_2ND_FLASH_BANK) {
        halv_debug(hw, kDbgFlash, "Unexpected value for active flash bank: %u\n", active);
        return 0;
    }
    switch (bank) {
        case HALV_ACTIVE_FLASH_BANK:
            // The second bank directly follows the first. With an offset of 0x10000 and a size of
            // 0x80000, the banks start at 0x10000 and 0x90000; if the second is active, the active
            // selection gives 0x90000 and the inactive one 0x10000.
            return active == HALV_2ND_FLASH_BANK ? offset + size : offset;
        case HALV_INACTIVE_FLASH_BANK:
            return active == HALV_1ST_FLASH_BANK ? offset + size : offset;
        default:
            halv_debug(hw, kDbgFlash, "Unexpected value for flash bank selection: %u\n", bank);
            return 0;
    }
}

// A bank pointer word in 4 KB units (bit 15) or in words.
uint32_t BankPointerBytes(uint16_t word) {
    // 0x8010 has bit 15 set and means 0x10 * 4096 = 65536 bytes; 0x0100 has it clear and means 256
    // words, or 512 bytes.
    return (word & kBankPointerIn4k) != 0 ? (word & ~kBankPointerIn4k) * kSectorBytes : word * 2u;
}

int32_t DetermineActiveFlashBanks(halv_hw* hw) {
    // Fills the bank layout in two steps: the control word says which bank of each module is
    // active, then six shadow-RAM words give the offsets and sizes. A failure midway leaves the
    // layout partly updated, so callers must not use it unless the status is HALV_SUCCESS.
    halv_bank_info& banks = hw->nvm.bank_layout;
    uint16_t ctrl = 0;
    int32_t status = halv_read_sr_word(hw, HALV_SR_NVM_CTRL_WORD, &ctrl);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to read the Shadow RAM control word\n");
        return status;
    }
    if ((ctrl & kCtrlWordValidMask) != kCtrlWordValid) {
        halv_debug(hw, kDbgFlash, "Shadow RAM control word is invalid\n");
        return HALV_ERR_CFG;
    }
    // One bit per module, set for the second bank. A control word of 0x60 is valid and selects the
    // second NVM bank together with the first option ROM and first netlist bank.
    banks.nvm_active = (ctrl & kCtrlNvmBank) != 0 ? HALV_2ND_FLASH_BANK : HALV_1ST_FLASH_BANK;
    banks.orom_active = (ctrl & kCtrlOromBank) != 0 ? HALV_2ND_FLASH_BANK : HALV_1ST_FLASH_BANK;
    banks.netlist_active = (ctrl & kCtrlNetlistBank) != 0 ? HALV_2ND_FLASH_BANK : HALV_1ST_FLASH_BANK;

    // Each module has a pointer word followed by a size word. Pointers can use either unit of
    // BankPointerBytes, while sizes are always in 4 KB units: a size word of 0x80 means 524288
    // bytes.
    const struct {
        uint32_t Word;
        uint32_t* Field;
        bool Pointer;
        const char* Failure;
    } words[] = {
        {HALV_SR_1ST_NVM_BANK_PTR, &banks.nvm_offset, true, "Failed to read NVM bank pointer\n"},
        {HALV_SR_1ST_NVM_BANK_PTR + 1u, &banks.nvm_area_size, false, "Failed to read NVM bank area size\n"},
        {HALV_SR_1ST_OROM_BANK_PTR, &banks.orom_offset, true, "Failed to read OROM bank pointer\n"},
        {HALV_SR_1ST_OROM_BANK_PTR + 1u, &banks.orom_area_size, false, "Failed to read OROM bank area size\n"},
        {HALV_SR_NETLIST_BANK_PTR, &banks.netlist_offset, true, "Failed to read Netlist bank pointer\n"},
        {HALV_SR_NETLIST_BANK_PTR + 1u, &banks.netlist_area_size, false, "Failed to read Netlist bank area size\n"},
    };
    // Each word is read through halv_read_sr_word, which takes and releases the NVM resource by
    // itself, so this function must not add a lock of its own around the loop.
    for (const auto& w : words) {
        uint16_t value = 0;
        status = halv_read_sr_word(hw, w.Word, &value);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kDbgFlash, "%s", w.Failure);
            return status;
        }
        *w.Field = w.Pointer ? BankPointerBytes(value) : value * kSectorBytes;
    }
    return HALV_SUCCESS;
}

}  // namespace

// ---- NVM commands ----

int32_t halv_aq_read_nvm(halv_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                         bool last_command, bool read_shadow_ram, halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_read_nvm");
    if (offset > kMaxFlatOffset) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_read);
    uint8_t flags = last_command ? HALV_AQC_NVM_LAST_CMD : 0;
    // Module 0 addresses the flash as a flat range, and there the flag chooses between the flash
    // itself and the shadow RAM. For other modules the read_shadow_ram argument has no effect.
    if (module_typeid == 0 && !read_shadow_ram) flags |= HALV_AQC_NVM_FLASH_ONLY;
    SetNvmParams(&desc, module_typeid, offset, flags, length);
    return halv_aq_send_cmd(hw, &desc, data, length, cd);
}

int32_t halv_aq_update_nvm(halv_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                           bool last_command, uint8_t command_flags, halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_update_nvm");
    // Only the start offset is checked. Keeping the length within a sector or module is up to the
    // caller, as halv_write_sr_aq does for shadow RAM.
    if (offset > kMaxFlatOffset) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_update);
    // Marks the buffer as data for the firmware to read. The commands in this code that send a
    // buffer set it; those that only receive one do not.
    desc.flags |= HALV_AQ_FLAG_RD;
    const uint8_t flags = static_cast<uint8_t>((last_command ? HALV_AQC_NVM_LAST_CMD : 0) | command_flags);
    SetNvmParams(&desc, module_typeid, offset, flags, length);
    return halv_aq_send_cmd(hw, &desc, data, length, cd);
}

int32_t halv_aq_erase_nvm(halv_hw* hw, uint16_t module_typeid, halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_erase_nvm");
    // The module's length is the shadow-RAM word after its pointer word.
    uint8_t length[2] = {};
    // Word numbers become byte offsets by doubling, so the word after pointer word module_typeid
    // lies at 2 * module_typeid + 2; for module 0x10 that is byte 34. The read comes from shadow
    // RAM and takes no NVM resource, which is left to the caller.
    int32_t status = halv_aq_read_nvm(hw, 0, 2u * module_typeid + 2, sizeof(length), length, true, true, nullptr);
    if (status != HALV_SUCCESS) return status;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_erase);
    SetNvmParams(&desc, module_typeid, 0, 0, halv_load_le16(length));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_read_nvm_cfg(halv_hw* hw, uint8_t cmd_flags, uint16_t field_id, void* data, uint16_t buf_size,
                             uint16_t* elem_count, halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_read_nvm_cfg");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_cfg_read);
    halv_aqc_nvm_cfg params{};
    // A field ID of 0 asks for all fields: the read-all flag is added on the caller's behalf,
    // whatever flags were passed.
    params.cmd_flags = static_cast<uint8_t>(cmd_flags | (field_id == 0 ? HALV_AQC_NVM_CFG_READ_ALL : 0));
    params.id = field_id;
    KopSetAqParams(&desc, params);
    const int32_t status = halv_aq_send_cmd(hw, &desc, data, buf_size, cd);
    // The element count comes back in the descriptor, not in the buffer, and is stored only after
    // success. Callers that do not need it pass null.
    if (status == HALV_SUCCESS && elem_count != nullptr) {
        *elem_count = KopGetAqParams<halv_aqc_nvm_cfg>(&desc).count;
    }
    return status;
}

int32_t halv_aq_write_nvm_cfg(halv_hw* hw, uint8_t cmd_flags, void* data, uint16_t buf_size, uint16_t elem_count,
                              halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_write_nvm_cfg");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_cfg_write);
    desc.flags |= HALV_AQ_FLAG_RD;
    halv_aqc_nvm_cfg params{};
    params.cmd_flags = cmd_flags;
    // The firmware learns the number of elements from this field and the byte length from the
    // buffer size, so the caller has to keep the two consistent.
    params.count = elem_count;
    KopSetAqParams(&desc, params);
    return halv_aq_send_cmd(hw, &desc, data, buf_size, cd);
}

int32_t halv_nvm_validate_checksum(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_validate_checksum");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_checksum);
    halv_aqc_nvm_checksum params{};
    params.flags = HALV_AQC_NVM_CHECKSUM_VERIFY;
    KopSetAqParams(&desc, params);
    // Here the firmware does the verification. This is a different route from
    // halv_validate_sr_checksum, which reads the shadow RAM and sums it on the host.
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    // The command can succeed and still report a bad checksum, so both the send status and the
    // returned value have to be looked at.
    return KopGetAqParams<halv_aqc_nvm_checksum>(&desc).checksum == HALV_AQC_NVM_CHECKSUM_CORRECT
               ? HALV_SUCCESS
               : HALV_ERR_NVM_CHECKSUM;
}

int32_t halv_nvm_recalculate_checksum(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_recalculate_checksum");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_checksum);
    halv_aqc_nvm_checksum params{};
    // The same command as in halv_nvm_validate_checksum with another flag. The firmware recomputes
    // and stores the value; no result is read from the descriptor.
    params.flags = HALV_AQC_NVM_CHECKSUM_RECALC;
    KopSetAqParams(&desc, params);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_nvm_write_activate(halv_hw* hw, uint16_t cmd_flags, uint8_t* response_flags) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_write_activate");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_write_activate);
    halv_aqc_nvm_write_activate params{};
    // The 16-bit flags are spread over two separate descriptor bytes: 0x0102 gives cmd_flags 0x02
    // and cmd_flags2 0x01.
    params.cmd_flags = static_cast<uint8_t>(cmd_flags);
    params.cmd_flags2 = static_cast<uint8_t>(cmd_flags >> 8);
    KopSetAqParams(&desc, params);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    // The response reuses the descriptor's cmd_flags byte, so it has to be read after the send and
    // only on success; otherwise it could still hold the flags that were sent.
    if (status == HALV_SUCCESS && response_flags != nullptr) {
        *response_flags = KopGetAqParams<halv_aqc_nvm_write_activate>(&desc).cmd_flags;
    }
    return status;
}

int32_t halv_nvm_save_factory_settings(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_save_factory_settings");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_save_factory_settings);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_nvm_update_empr(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_aq_nvm_update_empr");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_update_empr);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_nvm_set_pkg_data(halv_hw* hw, bool del_pkg_data_flag, uint8_t* data, uint16_t length,
                              halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_set_pkg_data");
    // A null buffer is accepted only with length 0, which lets a caller send the command for its
    // delete flag alone.
    if (data == nullptr && length != 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_pkg_data);
    desc.flags |= HALV_AQ_FLAG_RD;
    if (del_pkg_data_flag) desc.params[3] |= 0x01;
    return halv_aq_send_cmd(hw, &desc, data, length, cd);
}

int32_t halv_nvm_pass_component_tbl(halv_hw* hw, uint8_t* data, uint16_t length, uint8_t transfer_flag,
                                    uint8_t* comp_response, uint8_t* comp_response_code, halv_send_details* cd) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_nvm_pass_component_tbl");
    if (data == nullptr || comp_response == nullptr || comp_response_code == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_nvm_pass_component_tbl);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[3] = transfer_flag;
    const int32_t status = halv_aq_send_cmd(hw, &desc, data, length, cd);
    // The firmware's answer overwrites the first two parameter bytes. Both outputs stay untouched
    // if the send fails, so callers must check the status before they use them.
    if (status == HALV_SUCCESS) {
        *comp_response = desc.params[0];
        *comp_response_code = desc.params[1];
    }
    return status;
}

// ---- the NVM resource ----

int32_t halv_acquire_nvm(halv_hw* hw, uint16_t access) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_acquire_nvm");
    // In blank mode no resource is taken and the call still succeeds. halv_release_nvm makes the
    // same test, so blank_mode must not change between the two calls or they would no longer pair
    // up.
    if (hw->nvm.blank_mode != 0) return HALV_SUCCESS;
    // A default device gets its own time limit; the resource and the access mode are the same for
    // both.
    const uint32_t timeout = hw->is_default_device != 0 ? HALV_NVM_TIMEOUT_DEFAULT_DEVICE : HALV_NVM_TIMEOUT;
    return halv_acquire_res(hw, HALV_NVM_RES_ID, access, timeout);
}

void halv_release_nvm(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_release_nvm");
    if (hw->nvm.blank_mode != 0) return;
    halv_release_res(hw, HALV_NVM_RES_ID);
}

// ---- flat NVM and shadow RAM ----

int32_t halv_read_flat_nvm(halv_hw* hw, uint32_t offset, uint32_t* length, uint8_t* data, bool read_shadow_ram) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_flat_nvm");
    // *length is both the request and the result: it is cleared first and set at the end to the
    // bytes really read, so after a failure the caller can tell how much of the buffer is filled.
    // A wanted length of 0 sends nothing and succeeds.
    const uint32_t wanted = *length;
    *length = 0;
    // The limit applies to shadow-RAM reads only; shadow_words counts 16-bit words, hence the
    // doubling. The 64-bit sum keeps a large offset plus length from wrapping past the test.
    if (read_shadow_ram && uint64_t{offset} + wanted > 2ull * hw->nvm.shadow_words) {
        halv_debug(hw, kDbgFlash, "NVM error: requested data is beyond Shadow RAM limit\n");
        return HALV_ERR_PARAM;
    }
    uint32_t done = 0;
    int32_t status = HALV_SUCCESS;
    while (done < wanted) {
        // Each piece ends at the next 4 KB boundary or at the end of the range.
        const uint32_t to_boundary = kSectorBytes - (offset + done) % kSectorBytes;
        // Reading 5000 bytes from offset 4000 takes three commands: 96 bytes to the boundary at
        // 4096, then 4096 bytes, then the last 808. A piece is at most 4096 bytes, so the
        // narrowing to 16 bits below loses nothing.
        const uint32_t piece = wanted - done < to_boundary ? wanted - done : to_boundary;
        // Only the final piece carries the last-command flag. If a piece fails, the loop ends
        // without a command that has it.
        const bool last = done + piece == wanted;
        status = halv_aq_read_nvm(hw, 0, offset + done, static_cast<uint16_t>(piece), data + done, last,
                                  read_shadow_ram, nullptr);
        if (status != HALV_SUCCESS) break;
        done += piece;
    }
    *length = done;
    return status;
}

int32_t halv_read_sr_word_aq(halv_hw* hw, uint32_t offset, uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_sr_word_aq");
    // Takes a word offset and reads two bytes. It does not take the NVM resource, so that callers
    // that already hold it, such as halv_calc_sr_checksum, can use it; halv_read_sr_word is the
    // form that does.
    uint8_t bytes[2] = {};
    uint32_t length = sizeof(bytes);
    if (uint64_t{offset} * 2 > UINT32_MAX) return HALV_ERR_PARAM;
    const int32_t status = halv_read_flat_nvm(hw, offset * 2, &length, bytes, true);
    if (status == HALV_SUCCESS) *data = halv_load_le16(bytes);
    return status;
}

int32_t halv_read_sr_buf_aq(halv_hw* hw, uint32_t offset, uint16_t* words, uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_sr_buf_aq");
    if (uint64_t{offset} * 2 > UINT32_MAX) return HALV_ERR_PARAM;
    // *words goes in as the wanted count and comes back as the count read, also after a failure.
    // The _aq form leaves the NVM resource to the caller.
    uint32_t bytes = uint32_t{*words} * 2;
    uint8_t* raw = reinterpret_cast<uint8_t*>(data);
    const int32_t status = halv_read_flat_nvm(hw, offset * 2, &bytes, raw, true);
    *words = static_cast<uint16_t>(bytes / 2);
    // Converts in place from little-endian bytes to host words. That works because word i is
    // written to the same two bytes it was loaded from, so no later word is overwritten before it
    // is read.
    for (uint32_t i = 0; i < *words; ++i) data[i] = halv_load_le16(raw + 2 * i);
    return status;
}

int32_t halv_read_sr_word(halv_hw* hw, uint32_t offset, uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_sr_word");
    // Takes the NVM resource around a single read. Several calls in a row are separate
    // transactions, so another owner may change the shadow RAM in between.
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    status = halv_read_sr_word_aq(hw, offset, data);
    halv_release_nvm(hw);
    return status;
}

int32_t halv_read_sr_buf(halv_hw* hw, uint32_t offset, uint16_t* words, uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_sr_buf");
    // The locked form of halv_read_sr_buf_aq. If the resource cannot be taken, *words keeps the
    // requested count, so only the status shows that nothing was read.
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    status = halv_read_sr_buf_aq(hw, offset, words, data);
    halv_release_nvm(hw);
    return status;
}

int32_t halv_write_sr_aq(halv_hw* hw, uint32_t offset, uint16_t words, const void* data, bool last_command) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_write_sr_aq");
    // Three rules guard a shadow-RAM write: it must end inside the shadow RAM, be no longer than a
    // sector and stay within one sector. Data must already be in little-endian order, as it is
    // passed on unchanged; the caller handles the NVM resource.
    if (uint64_t{offset} + words > hw->nvm.shadow_words) {
        halv_debug(hw, kDbgFlash, "NVM error: offset beyond SR lmt.\n");
        return HALV_ERR_PARAM;
    }
    if (words > HALV_SR_SECTOR_SIZE_IN_WORDS) {
        halv_debug(hw, kDbgFlash, "NVM error: tried to access %d words, limit is %d.\n", words,
                   HALV_SR_SECTOR_SIZE_IN_WORDS);
        return HALV_ERR_PARAM;
    }
    // The last word written is offset + words - 1. Zero words are excluded because at offset 0
    // that expression would wrap. If sectors had 2048 words, 10 words at 2040 would end at 2049
    // and be refused, while 8 words would end at 2047 and pass.
    if (words != 0 && offset / HALV_SR_SECTOR_SIZE_IN_WORDS != (offset + words - 1) / HALV_SR_SECTOR_SIZE_IN_WORDS) {
        halv_debug(hw, kDbgFlash, "NVM error: cannot spread over two sectors.\n");
        return HALV_ERR_PARAM;
    }
    return halv_aq_update_nvm(hw, 0, 2 * offset, static_cast<uint16_t>(2 * words), const_cast<void*>(data),
                              last_command, 0, nullptr);
}

int32_t __halv_write_sr_word(halv_hw* hw, uint32_t offset, const uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "__halv_write_sr_word");
    uint8_t bytes[2];
    // The word is stored as little-endian bytes first, so the same value reaches the shadow RAM on
    // any host. The write goes out without the last-command flag, so the sequence stays open for
    // further writes.
    halv_store_le16(bytes, *data);
    return halv_write_sr_aq(hw, offset, 1, bytes, false);
}

int32_t __halv_write_sr_buf(halv_hw* hw, uint32_t offset, uint16_t words, const uint16_t* data) {
    halv_debug(hw, kDbgInit, "%s\n", "__halv_write_sr_buf");
    // The caller's words are const and in host order, so a converted copy is sent. At least one
    // element is allocated, so a null result always means lack of memory and not a count of zero.
    uint8_t* bytes = static_cast<uint8_t*>(halv_calloc(hw, words == 0 ? 1 : words, 2));
    if (bytes == nullptr) return HALV_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < words; ++i) halv_store_le16(bytes + 2 * i, data[i]);
    const int32_t status = halv_write_sr_aq(hw, offset, words, bytes, false);
    halv_free(hw, bytes);
    return status;
}

// ---- shadow-RAM checksum ----

int32_t halv_calc_sr_checksum(halv_hw* hw, uint16_t* checksum) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_calc_sr_checksum");
    // Sums the shadow RAM one sector at a time, leaving out the checksum word itself and two areas
    // whose start is given by pointer words. It uses the _aq reads throughout, so the caller
    // should hold the NVM resource to keep the content stable during the sum.
    uint16_t* words = static_cast<uint16_t*>(halv_calloc(hw, HALV_SR_SECTOR_SIZE_IN_WORDS, sizeof(uint16_t)));
    if (words == nullptr) return HALV_ERR_NO_MEMORY;
    uint16_t pointer_a = 0, pointer_b = 0;
    int32_t status = halv_read_sr_word_aq(hw, HALV_SR_VPD_PTR, &pointer_a);
    if (status == HALV_SUCCESS) status = halv_read_sr_word_aq(hw, HALV_SR_PCIE_ALT_AUTO_LOAD_PTR, &pointer_b);
    uint16_t sum = 0;
    const uint32_t total = hw->nvm.shadow_words;
    for (uint32_t i = 0; status == HALV_SUCCESS && i < total; ++i) {
        // This refill must stay ahead of the skip tests below. If the first word of a sector were
        // skipped before the read, the rest of that sector would be summed from the previous
        // sector's data.
        if (i % HALV_SR_SECTOR_SIZE_IN_WORDS == 0) {
            // A whole sector at a time; the last piece of a smaller shadow RAM is what remains.
            uint32_t remaining = total - i;
            uint16_t count = static_cast<uint16_t>(
                remaining < HALV_SR_SECTOR_SIZE_IN_WORDS ? remaining : HALV_SR_SECTOR_SIZE_IN_WORDS);
            status = halv_read_sr_buf_aq(hw, i, &count, words);
            if (status != HALV_SUCCESS) break;
        }
        // The stored checksum cannot be part of its own sum. The ends of the two skipped areas are
        // computed in a wider type than the 16-bit pointers, so an area near the top does not wrap
        // around to low words.
        if (i == HALV_SR_SW_CHECKSUM_WORD) continue;
        if (i >= pointer_a && i < pointer_a + HALV_SR_SKIPPED_AREA_WORDS) continue;
        if (i >= pointer_b && i < pointer_b + HALV_SR_SKIPPED_AREA_WORDS) continue;
        sum = static_cast<uint16_t>(sum + words[i % HALV_SR_SECTOR_SIZE_IN_WORDS]);
    }
    // The value is chosen so that it and the summed words add up to HALV_SR_SW_CHECKSUM_BASE
    // modulo 65536. With a base of 0xBABA, a sum of 0xC000 would give 0xFABA.
    if (status == HALV_SUCCESS) *checksum = static_cast<uint16_t>(HALV_SR_SW_CHECKSUM_BASE - sum);
    halv_free(hw, words);
    return status;
}

int32_t halv_update_sr_checksum(halv_hw* hw) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_update_sr_checksum");
    // Computes and stores the checksum without taking the NVM resource, so the caller must hold it
    // for writing across both steps. Any other shadow-RAM change has to come before this call, or
    // the stored value will not match.
    uint16_t checksum = 0;
    int32_t status = halv_calc_sr_checksum(hw, &checksum);
    if (status != HALV_SUCCESS) return status;
    uint8_t bytes[2];
    halv_store_le16(bytes, checksum);
    // Sent with the last-command flag, unlike the word and buffer writes above, so this write
    // closes the sequence they leave open.
    return halv_write_sr_aq(hw, HALV_SR_SW_CHECKSUM_WORD, 1, bytes, true);
}

int32_t halv_validate_sr_checksum(halv_hw* hw, uint16_t* checksum) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_validate_sr_checksum");
    uint16_t computed = 0, stored = 0;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    status = halv_calc_sr_checksum(hw, &computed);
    // The resource is given back before the stored word is read, because halv_read_sr_word takes
    // it again for itself.
    halv_release_nvm(hw);
    if (status != HALV_SUCCESS) return status;
    status = halv_read_sr_word(hw, HALV_SR_SW_CHECKSUM_WORD, &stored);
    if (status != HALV_SUCCESS) return status;
    // The computed value is handed out even when it differs from the stored one, so a caller that
    // gets HALV_ERR_NVM_CHECKSUM can still report it.
    if (checksum != nullptr) *checksum = computed;
    return stored == computed ? HALV_SUCCESS : HALV_ERR_NVM_CHECKSUM;
}

// ---- preserved-fields area ----

int32_t halv_get_pfa_module_tlv(halv_hw* hw, uint16_t* module_tlv, uint16_t* module_tlv_len, uint16_t module_type) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_get_pfa_module_tlv");
    // Searches the preserved-fields area for a record of the given type. The area starts with its
    // length word; each record is a type word, a length word and that many data words. On success
    // *module_tlv is the word offset of the type word, so the data begins at *module_tlv + 2.
    uint16_t pfa_ptr = 0, pfa_len = 0;
    int32_t status = halv_read_sr_word(hw, HALV_SR_PFA_PTR, &pfa_ptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Preserved Field Array pointer.\n");
        return status;
    }
    status = halv_read_sr_word(hw, pfa_ptr, &pfa_len);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read PFA length.\n");
        return status;
    }
    // The walk is bounded by the area: the cursor and the area's end are not cut to 16 bits, so a
    // length word that would wrap them cannot bring the cursor back to an earlier record.
    const uint32_t end = uint32_t{pfa_ptr} + pfa_len;
    for (uint32_t cursor = uint32_t{pfa_ptr} + 1; cursor < end;) {
        uint16_t type = 0, length = 0;
        if (halv_read_sr_word(hw, cursor, &type) != HALV_SUCCESS) {
            halv_debug(hw, kDbgNvm, "Failed to read TLV type.\n");
            // A read error during the walk is reported as a missing record, not with its own
            // status. Callers cannot tell the two cases apart except in the log.
            return HALV_ERR_DOES_NOT_EXIST;
        }
        if (halv_read_sr_word(hw, cursor + 1, &length) != HALV_SUCCESS) {
            halv_debug(hw, kDbgNvm, "Failed to read TLV length.\n");
            return HALV_ERR_DOES_NOT_EXIST;
        }
        if (type == module_type) {
            // A matching record without data stops the search with a status of its own; a later
            // record of the same type is not looked for.
            if (length == 0) return HALV_ERR_INVAL_SIZE;
            *module_tlv = static_cast<uint16_t>(cursor);
            *module_tlv_len = length;
            return HALV_SUCCESS;
        }
        // Steps over the type word, the length word and the data: a record at 0x1001 with length 4
        // is followed by one at 0x1007. Even a length of 0 moves the cursor by two words, so the
        // loop always ends.
        cursor += uint32_t{length} + 2;
    }
    return HALV_ERR_DOES_NOT_EXIST;
}

int32_t halv_read_pba_string(halv_hw* hw, uint8_t* pba_num, uint32_t pba_num_size) {
    halv_debug(hw, kDbgInit, "%s\n", "halv_read_pba_string");
    if (pba_num == nullptr) return HALV_ERR_PARAM;
    // Builds a text from the record's data. The first data word, at record + 2, is the section
    // size in words and counts itself; the characters start at record + 3, two per word.
    uint16_t record = 0, record_len = 0, section = 0;
    int32_t status = halv_get_pfa_module_tlv(hw, &record, &record_len, HALV_SR_PBA_BLOCK_PTR);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read PBA Block TLV.\n");
        return status;
    }
    status = halv_read_sr_word(hw, record + 2u, &section);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read PBA Section size.\n");
        return status;
    }
    if (record_len < section) {
        halv_debug(hw, kDbgNvm, "Invalid PBA Block TLV size.\n");
        return HALV_ERR_INVAL_SIZE;
    }
    // A section of 6 words holds 5 words of text, so 10 characters and a buffer of 11 bytes with
    // the terminator. A section of 0 makes the unsigned product wrap to 0xFFFFFFFE, which a buffer
    // of ordinary size fails in the next test.
    const uint32_t characters = 2u * (section - 1u);
    if (pba_num_size < characters + 1) {
        halv_debug(hw, kDbgNvm, "Buffer too small for PBA data.\n");
        return HALV_ERR_PARAM;
    }
    // The condition is written as i + 1 < section so that small sections cannot underflow;
    // sections of 0 or 1 give no rounds.
    for (uint32_t i = 0; i + 1 < section; ++i) {
        uint16_t word = 0;
        status = halv_read_sr_word(hw, record + 3u + i, &word);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kDbgNvm, "Failed to read PBA Block word %d.\n", i);
            return status;
        }
        // The high byte of each word is the earlier character: 0x4B31 gives 'K' and then '1'. On a
        // failed read the buffer is left partly filled and without its terminator.
        pba_num[2 * i] = static_cast<uint8_t>(word >> 8);
        pba_num[2 * i + 1] = static_cast<uint8_t>(word);
    }
    pba_num[characters] = 0;
    return HALV_SUCCESS;
}

// ---- layout, banks and versions ----

int32_t halv_discover_flash_size(halv_hw* hw) {
    // Finds the flash size by bisection with one-byte reads, since no command used here reports
    // it. The NVM resource is held over the whole search, and the flat reads inside it do not take
    // it again.
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    uint32_t min_size = 0, max_size = kFlashSearchLimit;
    // The range starts 2^24 wide and is halved each round, so the search takes 24 reads. On an 8
    // MB flash the first probe at 0x800000 is refused and becomes the upper bound; the lower bound
    // then climbs to 0x7FFFFF and the result is 0x800000.
    while (max_size - min_size > 1) {
        const uint32_t offset = (max_size + min_size) / 2;
        uint32_t length = 1;
        uint8_t data = 0;
        status = halv_read_flat_nvm(hw, offset, &length, &data, false);
        // Only an admin-queue error with the firmware code EINVAL means that the offset lies past
        // the end. Other failures say nothing about the size and end the search, leaving
        // flash_bytes as it was.
        if (status == HALV_ERR_AQ_ERROR && hw->cq[HALV_CQ_ADMIN].last_fw_status == HALV_AQ_RC_EINVAL) {
            halv_debug(hw, kDbgFlash, "%s: New upper bound of %u bytes\n", "halv_discover_flash_size", offset);
            status = HALV_SUCCESS;
            max_size = offset;
        } else if (status == HALV_SUCCESS) {
            halv_debug(hw, kDbgFlash, "%s: New lower bound of %u bytes\n", "halv_discover_flash_size", offset);
            min_size = offset;
        } else {
            break;
        }
    }
    if (status == HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Predicted flash size is %u bytes\n", max_size);
        hw->nvm.flash_bytes = max_size;
    }
    halv_release_nvm(hw);
    return status;
}

int32_t halv_init_nvm(halv_hw* hw) {
    // Prepares all NVM information in an order the later steps need: the shadow-RAM size bounds
    // the word reads, blank_mode decides whether the resource is taken, the flash size limits the
    // option ROM read, and the bank layout must exist before any bank version can be read.
    halv_nvm_info& nvm = hw->nvm;
    // The size field is an exponent: a field value of 6 gives 512 << 6 = 32768 words, or 64 KB.
    nvm.shadow_words = static_cast<uint16_t>(512u << ((halv_rd32(hw, HALV_GLNVM_GENS) >> 5) & 0x7));
    if ((halv_rd32(hw, HALV_GLNVM_FLA) & HALV_GLNVM_FLA_LOCKED) == 0) {
        nvm.blank_mode = 1;
        halv_debug(hw, kDbgFlash, "NVM init error: unsupported blank mode.\n");
        return HALV_ERR_NVM_BLANK_MODE;
    }
    nvm.blank_mode = 0;

    uint16_t version = 0, low = 0, high = 0;
    int32_t status = halv_read_sr_word(hw, HALV_SR_NVM_DEV_STARTER_VER, &version);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read DEV starter version.\n");
        return status;
    }
    // The version word keeps the major number in its top four bits and the minor number in its low
    // byte; 0x4123 gives major 4 and minor 0x23. Bits 8 to 11 are dropped.
    nvm.nvm_version.major = static_cast<uint8_t>(version >> 12 & 0xF);
    nvm.nvm_version.minor = static_cast<uint8_t>(version);
    status = halv_read_sr_word(hw, HALV_SR_NVM_EETRACK_LO, &low);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read EETRACK lo.\n");
        return status;
    }
    status = halv_read_sr_word(hw, HALV_SR_NVM_EETRACK_HI, &high);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read EETRACK hi.\n");
        return status;
    }
    nvm.nvm_version.eetrack = uint32_t{high} << 16 | low;

    status = halv_discover_flash_size(hw);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "NVM init error: failed to discover flash size.\n");
        return status;
    }
    // Devices without banks keep the version just read from shadow RAM. Their bank layout is not
    // filled in here, so the bank functions have nothing to work from.
    if (IsNoBankDevice(hw)) return HALV_SUCCESS;

    status = DetermineActiveFlashBanks(hw);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to determine active flash banks.\n");
        return status;
    }
    // Replaces the shadow-RAM version with that of the active bank and adds the security revision.
    // A failure here fails the initialization, whereas the option ROM and netlist reads below are
    // only logged, as the NVM can be used without them.
    status = halv_nvm_bank_version(hw, HALV_ACTIVE_FLASH_BANK, &nvm.nvm_version);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgNvm, "Failed to read NVM info.\n");
        return status;
    }
    if (halv_orom_bank_version(hw, HALV_ACTIVE_FLASH_BANK, &nvm.orom_version) != HALV_SUCCESS)
        halv_debug(hw, kDbgNvm, "Failed to read Option ROM info.\n");
    if (halv_netlist_bank_ident(hw, HALV_ACTIVE_FLASH_BANK, &nvm.netlist_ident) != HALV_SUCCESS)
        halv_debug(hw, kDbgNvm, "Failed to read netlist info.\n");
    return HALV_SUCCESS;
}

int32_t halv_read_flash_module(halv_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t* data,
                               uint32_t length) {
    // Reads from a module's bank at an offset relative to the bank's start. It takes the NVM
    // resource for each call, so it should not be called by code that already holds it. The offset
    // is not compared with the size of the bank.
    const uint32_t start = FlashBankOffset(hw, bank, module);
    if (start == 0) {
        halv_debug(hw, kDbgFlash, "Unable to calculate flash bank offset for module 0x%04x\n", module);
        return HALV_ERR_PARAM;
    }
    if (uint64_t{start} + offset > UINT32_MAX) return HALV_ERR_PARAM;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    // length is this function's own copy, so the count of bytes really read is not passed back;
    // after a failure the caller has to treat the whole buffer as unknown.
    status = halv_read_flat_nvm(hw, start + offset, &length, data, false);
    halv_release_nvm(hw);
    return status;
}

int32_t halv_read_bank_sr_word(halv_hw* hw, uint32_t bank, uint32_t word, uint16_t* data) {
    // Reads a shadow-RAM word as it is stored in a chosen bank, which also works for the inactive
    // bank, whose content is not loaded. The header length is read again on every call, so one
    // word costs three flash reads.
    uint32_t header = 0;
    int32_t status = ReadNvmHeaderLength(hw, bank, &header);
    if (status != HALV_SUCCESS) return status;
    // The bank's shadow-RAM copy starts after the header, on a 32-word boundary.
    const uint64_t copy_words = (2ull * header + 8 + 31) / 32 * 32;
    // With a header length of 100, the header takes 2 * 100 + 8 = 208 words, rounded up to 224.
    // Word 10 of the copy is then at word 234, or byte 468 of the bank.
    const uint64_t offset = 2 * (copy_words + word);
    if (offset > UINT32_MAX) return HALV_ERR_PARAM;
    uint8_t bytes[2];
    status = halv_read_flash_module(hw, bank, HALV_SR_1ST_NVM_BANK_PTR, static_cast<uint32_t>(offset), bytes, 2);
    if (status == HALV_SUCCESS) *data = halv_load_le16(bytes);
    return status;
}

int32_t halv_nvm_bank_version(halv_hw* hw, uint32_t bank, halv_nvm_version* nvm) {
    uint16_t version = 0, low = 0, high = 0;
    int32_t status = halv_read_bank_sr_word(hw, bank, HALV_SR_NVM_DEV_STARTER_VER, &version);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to read DEV starter version.\n");
        return status;
    }
    nvm->major = static_cast<uint8_t>(version >> 12 & 0xF);
    nvm->minor = static_cast<uint8_t>(version);
    status = halv_read_bank_sr_word(hw, bank, HALV_SR_NVM_EETRACK_LO, &low);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to read EETRACK lo.\n");
        return status;
    }
    status = halv_read_bank_sr_word(hw, bank, HALV_SR_NVM_EETRACK_HI, &high);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to read EETRACK hi.\n");
        return status;
    }
    nvm->eetrack = uint32_t{high} << 16 | low;
    uint32_t revision = 0;
    // The security revision is optional: if it cannot be read, the call still succeeds and
    // security_rev keeps its old value. Callers that need to notice this should clear the
    // structure beforehand.
    if (ReadModuleDword(hw, bank, HALV_SR_1ST_NVM_BANK_PTR, kSecurityRevisionOffset, &revision) != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to read NVM security revision.\n");
        return HALV_SUCCESS;
    }
    nvm->security_rev = revision;
    return HALV_SUCCESS;
}

int32_t halv_nvm_inactive_version(halv_hw* hw, halv_nvm_version* nvm) {
    return halv_nvm_bank_version(hw, HALV_INACTIVE_FLASH_BANK, nvm);
}

int32_t halv_orom_bank_version(halv_hw* hw, uint32_t bank, halv_orom_info* orom) {
    const uint32_t area = hw->nvm.bank_layout.orom_area_size;
    // The bank is read whole into memory: an area larger than the flash is a damaged layout.
    if (area > hw->nvm.flash_bytes) {
        halv_debug(hw, kDbgFlash, "Unexpected Option ROM Size of %u\n", area);
        halv_debug(hw, kDbgFlash, "Failed to locate valid Option ROM CIVD data\n");
        return HALV_ERR_CFG;
    }
    uint8_t* data = static_cast<uint8_t*>(halv_malloc(hw, area));
    if (data == nullptr) {
        halv_debug(hw, kDbgFlash, "Failed to locate valid Option ROM CIVD data\n");
        return HALV_ERR_NO_MEMORY;
    }
    // The option ROM is fetched in one call, since the version record may sit at any 512-byte
    // step. The buffer belongs to this function and is freed on the common path below, before the
    // status is examined.
    int32_t status = halv_read_flash_module(hw, bank, HALV_SR_1ST_OROM_BANK_PTR, 0, data, area);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Unable to read Option ROM data\n");
    } else {
        status = HALV_ERR_NVM;
        bool found = false;
        // The bound keeps a full 512-byte step inside the buffer, so the 74 bytes of the record
        // can be read without a further check. The status starts as HALV_ERR_NVM and changes only
        // when a record passes its checksum.
        for (uint32_t offset = 0; offset + kCivdAlignment <= area; offset += kCivdAlignment) {
            const uint8_t* civd = data + offset;
            if (std::memcmp(civd, "$CIV", 4) != 0) continue;
            found = true;
            halv_debug(hw, kDbgFlash, "Found CIVD section at offset %u\n", offset);
            uint8_t sum = 0;
            for (uint32_t i = 0; i < kCivdLength; ++i) sum = static_cast<uint8_t>(sum + civd[i]);
            // The bytes of a good record add up to 0 modulo 256. A bad sum ends the search, so a
            // later record is not tried in its place.
            if (sum != 0) {
                halv_debug(hw, kDbgFlash, "Found CIVD data with invalid checksum of %u\n", sum);
                break;
            }
            // The version value is split as 8, 16 and 8 bits: 0x010BCD02 gives major 1, build
            // 0x0BCD (3021) and patch 2. It starts at an odd byte, so it is assembled by
            // halv_load_le32 and not read through a pointer cast.
            const uint32_t version = halv_load_le32(civd + kCivdVersionOffset);
            orom->major = static_cast<uint8_t>(version >> 24);
            orom->build = static_cast<uint16_t>(version >> 8);
            orom->patch = static_cast<uint8_t>(version);
            status = HALV_SUCCESS;
            break;
        }
        if (!found) halv_debug(hw, kDbgFlash, "Unable to locate CIVD data within the Option ROM\n");
    }
    halv_free(hw, data);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kDbgFlash, "Failed to locate valid Option ROM CIVD data\n");
        return status;
    }

    // The security revision lies in the option ROM's header at the end of the bank.
    uint32_t header = 0;
    // The header length comes from the NVM bank of the same selection and is applied to the option
    // ROM bank.
    status = ReadNvmHeaderLength(hw, bank, &header);
    if (status == HALV_SUCCESS) {
        const uint64_t words = area / 2;
        const uint64_t header_words = 2ull * header + 8;
        // Stops the subtraction below from wrapping when the header would be larger than the bank.
        // For an area of 524288 bytes and a header length of 100, the header starts at word 262144
        // - 208 = 261936, and the revision is at byte 523872 + 40 = 523912.
        if (words < header_words) {
            halv_debug(hw, kDbgFlash, "Unexpected Option ROM Size of %u\n", area);
            status = HALV_ERR_CFG;
        } else {
            uint32_t revision = 0;
            status = ReadModuleDword(hw, bank, HALV_SR_1ST_OROM_BANK_PTR,
                                     2 * (words - header_words) + kSecurityRevisionOffset, &revision);
            if (status == HALV_SUCCESS) orom->security_rev = revision;
        }
    }
    // By now the version fields are already filled in, although the call returns a failure.
    // halv_init_nvm only logs that, so the version stays available there without a security
    // revision.
    if (status != HALV_SUCCESS) halv_debug(hw, kDbgFlash, "Failed to read Option ROM security revision.\n");
    return status;
}

int32_t halv_orom_inactive_version(halv_hw* hw, halv_orom_info* orom) {
    return halv_orom_bank_version(hw, HALV_INACTIVE_FLASH_BANK, orom);
}

int32_t halv_netlist_bank_ident(halv_hw* hw, uint32_t bank, halv_netlist_ident* netlist) {
    // Reads the first 8 bytes of the netlist bank, checks them, and uses the node count in them to
    // find the identification block. The count is the low 10 bits of the last word, so the block
    // lies at most 4 * 1023 + 12 = 4104 bytes into the bank.
    uint8_t header[8];
    int32_t status = halv_read_flash_module(hw, bank, HALV_SR_NETLIST_BANK_PTR, 0, header, sizeof(header));
    if (status != HALV_SUCCESS) return status;
    const uint16_t module_id = halv_load_le16(header), topo_words = halv_load_le16(header + 4), nodes = halv_load_le16(header + 6) & 0x3FF;
    if (module_id != kNetlistModuleId) {
        halv_debug(hw, kDbgFlash, "Expected netlist module_id ID of 0x%04x, but got 0x%04x\n", kNetlistModuleId,
                   module_id);
        return HALV_ERR_NVM;
    }
    if (topo_words < kNetlistMinLinkTopoWords) {
        halv_debug(hw, kDbgFlash,
                   "Netlist Link Topology module too small. Expected at least %u words, but got %u words.\n",
                   kNetlistMinLinkTopoWords, topo_words);
        return HALV_ERR_NVM;
    }
    uint8_t* block = static_cast<uint8_t*>(halv_malloc(hw, kNetlistIdentBytes));
    if (block == nullptr) return HALV_ERR_NO_MEMORY;
    // The block comes after 12 bytes and one 4-byte item per node; with 50 nodes it starts at byte
    // 212.
    status = halv_read_flash_module(hw, bank, HALV_SR_NETLIST_BANK_PTR, 4u * nodes + 12, block, kNetlistIdentBytes);
    if (status == HALV_SUCCESS) {
        netlist->ident_4 = halv_load_le32(block + 4);
        netlist->ident_8 = halv_load_le32(block + 8);
        netlist->ident_12 = halv_load_le32(block + 12);
        netlist->ident_16 = halv_load_le32(block + 16);
        netlist->ident_48 = halv_load_le32(block + 48);
        // The last field is only 16 bits wide and takes the final two bytes, 94 and 95, of the
        // 96-byte block. The fields are set together, only after the whole block was read.
        netlist->ident_94 = halv_load_le16(block + 94);
    }
    halv_free(hw, block);
    return status;
}

int32_t halv_netlist_active_ident(halv_hw* hw, halv_netlist_ident* netlist) {
    return halv_netlist_bank_ident(hw, HALV_ACTIVE_FLASH_BANK, netlist);
}

int32_t halv_netlist_inactive_ident(halv_hw* hw, halv_netlist_ident* netlist) {
    return halv_netlist_bank_ident(hw, HALV_INACTIVE_FLASH_BANK, netlist);
}

int32_t halv_get_nvm_minsrevs(halv_hw* hw, halv_minsrev_info* minsrevs) {
    // The 12-byte record has its valid flags at byte 2, the NVM value at byte 4 and the option ROM
    // value at byte 8. A value without its flag is not copied. Flags are ORed into
    // minsrevs->valid, so the caller must start with a cleared structure to learn what was found.
    uint8_t data[kMinsrevBytes] = {};
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    status = halv_aq_read_nvm(hw, HALV_NVM_MINSREV_MOD_ID, 0, sizeof(data), data, true, false, nullptr);
    halv_release_nvm(hw);
    if (status != HALV_SUCCESS) return status;
    const uint16_t valid = halv_load_le16(data + 2);
    if ((valid & HALV_MINSREV_NVM_VALID) != 0) {
        minsrevs->nvm = halv_load_le32(data + 4);
        minsrevs->valid |= HALV_MINSREV_NVM_VALID;
    }
    if ((valid & HALV_MINSREV_OROM_VALID) != 0) {
        minsrevs->orom = halv_load_le32(data + 8);
        minsrevs->valid |= HALV_MINSREV_OROM_VALID;
    }
    return HALV_SUCCESS;
}

int32_t halv_update_nvm_minsrevs(halv_hw* hw, const halv_minsrev_info* minsrevs) {
    if ((minsrevs->valid & (HALV_MINSREV_NVM_VALID | HALV_MINSREV_OROM_VALID)) == 0) {
        halv_debug(hw, kDbgFlash, "At least one of NVM and OROM MinSrev must be valid");
        return HALV_ERR_PARAM;
    }
    // Write access is taken before the read, so the read, the change and the activation form one
    // transaction and no other owner can alter the record in between.
    int32_t status = halv_acquire_nvm(hw, HALV_RES_WRITE);
    if (status != HALV_SUCCESS) return status;
    uint8_t data[kMinsrevBytes] = {};
    // The current record is read first because the update writes all 12 bytes. If the caller marks
    // only one value as valid, the other one and its flag go back unchanged.
    status = halv_aq_read_nvm(hw, HALV_NVM_MINSREV_MOD_ID, 0, sizeof(data), data, true, false, nullptr);
    if (status == HALV_SUCCESS) {
        uint16_t valid = halv_load_le16(data + 2);
        if ((minsrevs->valid & HALV_MINSREV_NVM_VALID) != 0) {
            halv_store_le32(data + 4, minsrevs->nvm);
            valid |= HALV_MINSREV_NVM_VALID;
        }
        if ((minsrevs->valid & HALV_MINSREV_OROM_VALID) != 0) {
            halv_store_le32(data + 8, minsrevs->orom);
            valid |= HALV_MINSREV_OROM_VALID;
        }
        halv_store_le16(data + 2, valid);
        status =
            halv_aq_update_nvm(hw, HALV_NVM_MINSREV_MOD_ID, 0, sizeof(data), data, false, kMinsrevWriteFlags, nullptr);
    }
    // The update alone is not the end: the write has to be activated, and that happens only if
    // both earlier steps succeeded. The resource is released on every path that got it.
    if (status == HALV_SUCCESS) status = halv_nvm_write_activate(hw, 0, nullptr);
    halv_release_nvm(hw);
    return status;
}

// ---- NVM-access requests ----

uint32_t halv_nvm_access_module(const halv_nvm_access_cmd* cmd) { return cmd->config & 0xFF; }
// The config word holds the module in bits 0-7, the flags in bits 8-11 and the device ID in bits
// 16-31. Bits 12-15 belong to none of these and must be zero, which halv_handle_nvm_access checks.
uint32_t halv_nvm_access_flags(const halv_nvm_access_cmd* cmd) { return cmd->config >> 8 & 0xF; }
uint32_t halv_nvm_access_device(const halv_nvm_access_cmd* cmd) { return cmd->config >> 16; }

int32_t halv_nvm_access_features(const halv_nvm_access_cmd* cmd, uint8_t* data) {
    // The answer needs 16 bytes. The buffer is cleared over the full data_size, so data must
    // really have that many bytes; the part after the first five stays zero.
    if (cmd->data_size < kAccessFeaturesBytes) return HALV_ERR_NO_MEMORY;
    std::memset(data, 0, cmd->data_size);
    halv_store_le32(data, kAccessFeaturesWord);
    data[4] = kAccessFeaturesByte4;
    return HALV_SUCCESS;
}

int32_t halv_nvm_reg_allowed(const halv_nvm_access_cmd* cmd) {
    // A register request must have exactly config bits 0x100 in the low 12 bits, which means
    // module 0 with flag value 1, and a size of 4 bytes. The device ID in the upper half is not
    // looked at here.
    if ((cmd->config & 0xFFF) != kAccessRegisterConfig || cmd->data_size != sizeof(uint32_t)) return HALV_ERR_PARAM;
    const uint32_t offset = cmd->offset;
    for (uint32_t allowed : kAllowedRegisters)
        if (offset == allowed) return HALV_SUCCESS;
    // Both ranges need 4-byte alignment. This one includes its upper end, HALV_CSR_CONTROL, while
    // the buffer range below excludes its end, as that is one past the last register.
    if (offset % 4 == 0 && offset >= HALV_CSR_DESC && offset <= HALV_CSR_CONTROL) return HALV_SUCCESS;
    if (offset % 4 == 0 && offset >= HALV_CSR_BUFFER && offset < HALV_CSR_BUFFER + HALV_CSR_BUFFER_SIZE)
        return HALV_SUCCESS;
    return HALV_ERR_OUT_OF_RANGE;
}

int32_t halv_nvm_access_read(halv_hw* hw, const halv_nvm_access_cmd* cmd, uint8_t* data) {
    // The features request is sorted out first because its config value would fail the register
    // check. It is answered from constants without touching the hardware.
    if ((cmd->config & 0xFFF) == kAccessFeaturesConfig && cmd->offset == 0) return halv_nvm_access_features(cmd, data);
    // Cleared before the check, so a refused request leaves zeros and not old data in the caller's
    // buffer. The buffer must therefore hold data_size bytes even for a request that is going to
    // be refused.
    std::memset(data, 0, cmd->data_size);
    const int32_t status = halv_nvm_reg_allowed(cmd);
    if (status != HALV_SUCCESS) return status;
    halv_debug(hw, kDbgNvm, "NVM access: reading register %08x\n", cmd->offset);
    halv_store_le32(data, halv_rd32(hw, cmd->offset));
    return HALV_SUCCESS;
}

int32_t halv_nvm_access_write(halv_hw* hw, const halv_nvm_access_cmd* cmd, const uint8_t* data) {
    const int32_t status = halv_nvm_reg_allowed(cmd);
    if (status != HALV_SUCCESS) return status;
    // These two registers pass the common check and can be read, but are refused for writing. The
    // test comes before the register write, so a refused request has no effect.
    if (cmd->offset == HALV_CSR_CONTROL || cmd->offset == kGlobalResetStatus) return HALV_ERR_OUT_OF_RANGE;
    const uint32_t value = halv_load_le32(data);
    halv_debug(hw, kDbgNvm, "NVM access: writing register %08x with value %08x\n", cmd->offset, value);
    halv_wr32(hw, cmd->offset, value);
    return HALV_SUCCESS;
}

int32_t halv_handle_nvm_access(halv_hw* hw, const halv_nvm_access_cmd* cmd, uint8_t* data) {
    // Entry point for requests from a caller-supplied structure: the unused config bits must be
    // zero and the device ID must match this adapter, so a request made for another device is
    // turned away before any register is touched. Further checks are left to the read and write
    // handlers.
    if ((cmd->config >> 12 & 0xF) != 0 || halv_nvm_access_device(cmd) != hw->device_id) return HALV_ERR_PARAM;
    switch (cmd->command) {
        case HALV_NVM_CMD_READ:
            return halv_nvm_access_read(hw, cmd, data);
        case HALV_NVM_CMD_WRITE:
            return halv_nvm_access_write(hw, cmd, data);
        default:
            return HALV_ERR_PARAM;
    }
}
