// The newest generation's firmware log, debug dump, alternate-RAM and clock commands.
#include "dravo_ruvik_fwlog.h"

#include <algorithm>
#include <cstring>

#include "dravo_osdep.h"

namespace {

// This is both the size of the buffer allocated for a configuration read and the length announced
// to the firmware. It holds 1,024 four-byte entries, far more than the table can take.
constexpr uint16_t kFwlogGetBufferSize = 4096;
constexpr uint16_t kFwlogEntryBytes = 4;

// Command-flag bits of the log commands: the first two options bits appear swapped.
constexpr uint8_t kFwlogCmdUartEna = 0x01;
constexpr uint8_t kFwlogCmdArqEna = 0x02;
// This bit has two uses: the configuration read sends it in byte 16, and the answer carries it in
// the same byte as the registration state. It sits at 0x04 here but at 0x8 in the options word, so
// the two must be translated, not copied.
constexpr uint8_t kFwlogCmdIsRegistered = 0x04;
constexpr uint8_t kFwlogCmdSetValid = 0x08;
constexpr uint8_t kFwlogMoreData = 0x02;  // byte 17 of a completed log read

// Descriptor bytes 16-31 by their byte number in the descriptor, little-endian.
void Put8(dravo_aci_desc* desc, uint32_t at, uint8_t value) { desc->params[at - 16] = value; }
// Bytes are written one at a time, so the result does not depend on the host's byte order. The
// parameter area is 16 bytes, so `at` may run from 16 to 30. For example, 0x0120 at 22 puts 0x20
// in params[6] and 0x01 in params[7].
void Put16(dravo_aci_desc* desc, uint32_t at, uint16_t value) {
    for (uint32_t i = 0; i < 2; ++i) desc->params[at - 16 + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The last usable `at` is 28, which fills params[12] to params[15].
void Put32(dravo_aci_desc* desc, uint32_t at, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) desc->params[at - 16 + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint8_t Get8(const dravo_aci_desc* desc, uint32_t at) { return desc->params[at - 16]; }
uint16_t Get16(const dravo_aci_desc* desc, uint32_t at) {
    return static_cast<uint16_t>(desc->params[at - 16] | desc->params[at - 15] << 8);
}
// Each byte is widened to 32 bits before its shift. Without that, a top byte of 0x80 or more would
// be shifted into the sign bit of an int.
uint32_t Get32(const dravo_aci_desc* desc, uint32_t at) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{desc->params[at - 16 + i]} << (8 * i);
    return value;
}

// Translates the options word into the flags byte of a set command. The set-valid bit is present
// whatever the options are, and the registered option is dropped because registration has its own
// command. Options 0x1 (ARQ alone) give 0x0A, and 0x3 gives 0x0B.
uint8_t CommandFlagsOf(uint16_t options) {
    uint8_t flags = kFwlogCmdSetValid;
    if ((options & DRAVO_FWLOG_OPTION_ARQ_ENA) != 0) flags |= kFwlogCmdArqEna;
    if ((options & DRAVO_FWLOG_OPTION_UART_ENA) != 0) flags |= kFwlogCmdUartEna;
    return flags;
}

// Both limits are inclusive, so module ids 0 to 31 and levels 0 to 4 pass. An all-zero entry is
// therefore valid: module 0 at level 0.
bool ValidModuleEntry(const dravo_fwlog_module_entry& entry) {
    constexpr const char* kName = "dravo_fwlog_valid_module_entries";
    if (entry.module_id > DRAVO_FWLOG_MAX_MODULE_ID) {
        dravo_debug(kName, "Invalid module_id %u, max valid module_id is %u\n", unsigned{entry.module_id},
                    unsigned{DRAVO_FWLOG_MAX_MODULE_ID});
        return false;
    }
    if (entry.log_level > DRAVO_FWLOG_MAX_LEVEL) {
        dravo_debug(kName, "Invalid log_level %u, max valid log_level is %u\n", unsigned{entry.log_level},
                    unsigned{DRAVO_FWLOG_MAX_LEVEL});
        return false;
    }
    return true;
}

// Gates what dravo_fwlog_set sends and what dravo_fwlog_store_cfg caches. Every slot of the table
// is checked, not only those the caller filled in. A zeroed configuration is refused because its
// resolution of 0 lies below the minimum of 1.
bool ValidConfiguration(const dravo_fwlog_cfg* cfg) {
    constexpr const char* kName = "dravo_fwlog_valid_cfg";
    if (cfg == nullptr) {
        dravo_debug(kName, "Null dravo_fwlog_cfg\n");
        return false;
    }
    if (cfg->log_resolution < DRAVO_FWLOG_MIN_RESOLUTION || cfg->log_resolution > DRAVO_FWLOG_MAX_RESOLUTION) {
        dravo_debug(kName, "Unsupported log_resolution %u, must be between %u and %u\n", unsigned{cfg->log_resolution},
                    unsigned{DRAVO_FWLOG_MIN_RESOLUTION}, unsigned{DRAVO_FWLOG_MAX_RESOLUTION});
        return false;
    }
    for (const dravo_fwlog_module_entry& entry : cfg->module_entries)
        if (!ValidModuleEntry(entry)) return false;
    return true;
}

// Entries as the log commands carry them: module id (16 bits), level, one zero byte.
void PackEntries(const dravo_fwlog_module_entry* entries, uint32_t count, uint8_t* out) {
    // `out` must have room for four bytes per entry, since nothing here checks it. Module 31 at
    // level 3 becomes the bytes 1F 00 03 00.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = out + i * kFwlogEntryBytes;
        at[0] = static_cast<uint8_t>(entries[i].module_id);
        at[1] = static_cast<uint8_t>(entries[i].module_id >> 8);
        at[2] = entries[i].log_level;
        at[3] = 0;
    }
}

// Sends `count` entries together with the flags and the resolution, because one set command
// carries all three. The stack buffer holds DRAVO_FWLOG_MODULE_ENTRIES entries, so `count` must
// not exceed that. One caller passes exactly that number and the other checks its count first.
int32_t SendSet(dravo_hw* hw, uint8_t cmd_flags, uint8_t resolution, const dravo_fwlog_module_entry* entries, uint16_t count) {
    uint8_t buf[DRAVO_FWLOG_MODULE_ENTRIES * kFwlogEntryBytes] = {};
    PackEntries(entries, count, buf);
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_FWLOG_SET);
    // The buffer carries entries towards the firmware here. The commands in this file that only
    // receive data in their buffer leave this flag alone.
    desc.flags |= DRAVO_ACI_FLAG_RD;
    Put8(&desc, 16, cmd_flags);
    Put16(&desc, 20, resolution);
    Put16(&desc, 22, count);
    // Only the entries in use are announced: 5 entries make 20 bytes, whatever the size of the
    // local buffer.
    return dravo_aci_send_cmd(hw, &desc, buf, static_cast<uint16_t>(count * kFwlogEntryBytes));
}

// Shared by the gated and the ungated log read. The caller must pass a valid `buf` and `length`,
// as both are used without a check, while `more` may be null. On failure neither `*length` nor
// `*more` is changed, so the caller's size survives for another try.
int32_t SendRead(dravo_hw* hw, bool flag, void* buf, uint16_t* length, bool* more) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_FWLOG_READ);
    if (flag) Put8(&desc, 16, 1);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, buf, *length);
    if (status != DRAVO_SUCCESS) return status;
    // The returned length counts what the firmware filled, which cannot exceed the buffer.
    *length = std::min(desc.datalen, *length);
    // Byte 17 is read from the completed descriptor, so it has a meaning only after the status
    // check above.
    if (more != nullptr) *more = (Get8(&desc, 17) & kFwlogMoreData) != 0;
    return DRAVO_SUCCESS;
}

// One opcode serves both directions: byte 16 is 1 to register and 0 to unregister. The cached
// registered option is left to the callers, which change it only after success.
int32_t SendRegister(dravo_hw* hw, bool reg) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_FWLOG_REGISTER);
    Put8(&desc, 16, reg ? 1 : 0);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

}  // namespace

// ---- firmware log ----

void dravo_fwlog_parse_cfg(const dravo_aci_desc* desc, const uint8_t* buf, uint32_t buf_len, dravo_fwlog_cfg* cfg) {
    // Clearing first means that slots the firmware did not report read as module 0, level 0, and
    // that the option bits can simply be ORed in below.
    std::memset(cfg, 0, sizeof *cfg);
    uint32_t count = Get16(desc, 22);
    // A short answer is only logged, and the entries that did arrive are still parsed.
    if (count < DRAVO_FWLOG_MODULE_ENTRIES) {
        dravo_debug(__func__, "FW returned less than the expected number of FW log module IDs\n");
    } else if (count > DRAVO_FWLOG_MODULE_ENTRIES) {
        dravo_debug(__func__,
                    "FW returned more than expected number of FW log module IDs, setting module_id_cnt to software "
                    "expected max %u\n",
                    unsigned{DRAVO_FWLOG_MODULE_ENTRIES});
        // The table in `cfg` has a fixed size, so a larger count from the firmware would make the
        // loop below write past its end.
        count = DRAVO_FWLOG_MODULE_ENTRIES;
    }
    // The second limit comes from the buffer: with buf_len 10 only 2 whole entries are read,
    // whatever count the descriptor claims.
    count = std::min(count, buf_len / kFwlogEntryBytes);
    cfg->log_resolution = Get8(desc, 20);
    // The flags are mapped bit by bit because their positions differ from those of the options:
    // 0x02 becomes 0x1, 0x01 becomes 0x2 and 0x04 becomes 0x8. An answer of 0x06 thus gives
    // options 0x9.
    const uint8_t flags = Get8(desc, 16);
    if ((flags & kFwlogCmdArqEna) != 0) cfg->options |= DRAVO_FWLOG_OPTION_ARQ_ENA;
    if ((flags & kFwlogCmdUartEna) != 0) cfg->options |= DRAVO_FWLOG_OPTION_UART_ENA;
    if ((flags & kFwlogCmdIsRegistered) != 0) cfg->options |= DRAVO_FWLOG_OPTION_IS_REGISTERED;
    // Entries are stored in the order of the answer, not indexed by module id, so a lookup has to
    // compare module_id. The fourth byte of each entry is ignored.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = buf + i * kFwlogEntryBytes;
        cfg->module_entries[i].module_id = static_cast<uint16_t>(at[0] | at[1] << 8);
        cfg->module_entries[i].log_level = at[2];
    }
}

// Reads the configuration from the firmware without looking at the support flag, because
// dravo_fwlog_set_support_ena uses this very call to find out whether logging is supported. It
// leaves the cached configuration alone. After any failure, including a failed allocation, `cfg`
// is all zero.
int32_t dravo_aci_fwlog_get(dravo_hw* hw, dravo_fwlog_cfg* cfg) {
    std::memset(cfg, 0, sizeof *cfg);
    auto* buf = static_cast<uint8_t*>(dravo_malloc(kFwlogGetBufferSize));
    if (buf == nullptr) return DRAVO_ERR_OUT_OF_MEM;
    std::memset(buf, 0, kFwlogGetBufferSize);
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_FWLOG_GET);
    Put8(&desc, 16, kFwlogCmdIsRegistered);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, buf, kFwlogGetBufferSize);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Failed to get FW log configuration\n");
    } else {
        dravo_fwlog_parse_cfg(&desc, buf, kFwlogGetBufferSize, cfg);
    }
    // Success and command failure both pass through here, so the buffer is released exactly once.
    dravo_free(buf);
    return status;
}

// Probes for log support by trying a configuration read. It has to run before the functions that
// check the flag, which otherwise depend on whatever value the flag already holds. Any failure
// counts as unsupported, even a lack of memory, and the configuration that was read is thrown
// away.
void dravo_fwlog_set_support_ena(dravo_hw* hw) {
    // The flag is cleared before the probe, so a repeated call that fails does not leave an
    // earlier 1 behind.
    hw->ruvik.fwlog_support_ena = 0;
    dravo_fwlog_cfg scratch;
    const int32_t status = dravo_aci_fwlog_get(hw, &scratch);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "dravo_fwlog_get failed, FW logging is not supported on this version of FW, status %d\n",
                    static_cast<int>(status));
        return;
    }
    hw->ruvik.fwlog_support_ena = 1;
}

uint8_t dravo_fwlog_supported(dravo_hw* hw) { return hw->ruvik.fwlog_support_ena; }

// `hw` is tested before the support check, which dereferences it. With logging unsupported, a null
// `cfg` therefore gives the not-supported status and not the parameter error.
int32_t dravo_fwlog_get_cfg(dravo_hw* hw, dravo_fwlog_cfg* cfg) {
    if (hw == nullptr) return DRAVO_ERR_PARAM;
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    if (cfg == nullptr) return DRAVO_ERR_PARAM;
    const int32_t status = dravo_aci_fwlog_get(hw, cfg);
    // The cache is replaced only on success. A failed read has zeroed `*cfg`, and copying that
    // would lose the last known configuration.
    if (status == DRAVO_SUCCESS) hw->ruvik.fwlog_cfg = *cfg;
    return status;
}

// Replaces the whole configuration: flags, resolution and every slot of the table. The cache
// follows only once the firmware has accepted it, so a refused command leaves the old copy in
// place.
int32_t dravo_fwlog_set(dravo_hw* hw, const dravo_fwlog_cfg* cfg) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    if (!ValidConfiguration(cfg)) return DRAVO_ERR_PARAM;
    const int32_t status =
        SendSet(hw, CommandFlagsOf(cfg->options), cfg->log_resolution, cfg->module_entries, DRAVO_FWLOG_MODULE_ENTRIES);
    if (status == DRAVO_SUCCESS) hw->ruvik.fwlog_cfg = *cfg;
    return status;
}

// Changes the cached copy only. No command is sent and the support flag is not consulted, so the
// firmware keeps its settings until dravo_fwlog_set is called.
int32_t dravo_fwlog_store_cfg(dravo_hw* hw, const dravo_fwlog_cfg* cfg) {
    if (!ValidConfiguration(cfg)) return DRAVO_ERR_PARAM;
    hw->ruvik.fwlog_cfg = *cfg;
    return DRAVO_SUCCESS;
}

// Changes the levels of some modules and keeps everything else. All arguments are checked before
// the first command, so one bad entry rejects the whole request with nothing sent.
int32_t dravo_fwlog_update_modules(dravo_hw* hw, const dravo_fwlog_module_entry* entries, uint16_t num_entries) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    if (num_entries > DRAVO_FWLOG_MODULE_ENTRIES) return DRAVO_ERR_PARAM;
    if (entries == nullptr) {
        dravo_debug(__func__, "Null dravo_fwlog_module_entry array\n");
        return DRAVO_ERR_PARAM;
    }
    if (num_entries == 0) {
        dravo_debug(__func__, "num_entries must be non-zero\n");
        return DRAVO_ERR_PARAM;
    }
    for (uint16_t i = 0; i < num_entries; ++i)
        if (!ValidModuleEntry(entries[i])) return DRAVO_ERR_PARAM;
    dravo_fwlog_cfg current;
    // A set command always carries the flags and the resolution too. They are read back first so
    // that the firmware's present values are sent again and not those of a possibly outdated
    // cache.
    int32_t status = dravo_aci_fwlog_get(hw, &current);
    if (status != DRAVO_SUCCESS) return status;
    // The cache is refreshed before the set command. If that command then fails, the cache still
    // shows what the firmware last reported.
    hw->ruvik.fwlog_cfg = current;
    status = SendSet(hw, CommandFlagsOf(current.options), current.log_resolution, entries, num_entries);
    if (status != DRAVO_SUCCESS) return status;
    // The accepted levels are merged by module id, touching the first cached slot that matches. An
    // id with no slot is skipped. If the request names a module twice, the later entry decides the
    // cached level.
    for (uint16_t i = 0; i < num_entries; ++i)
        for (dravo_fwlog_module_entry& cached : hw->ruvik.fwlog_cfg.module_entries)
            if (cached.module_id == entries[i].module_id) {
                cached.log_level = entries[i].log_level;
                break;
            }
    return DRAVO_SUCCESS;
}

int32_t dravo_fwlog_register(dravo_hw* hw) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    const int32_t status = SendRegister(hw, true);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Failed to register for firmware logging events over ARQ\n");
        return status;
    }
    // Registration is not part of the set command, so the cached bit is updated here, and only
    // after the firmware has agreed.
    hw->ruvik.fwlog_cfg.options |= DRAVO_FWLOG_OPTION_IS_REGISTERED;
    return DRAVO_SUCCESS;
}

int32_t dravo_fwlog_unregister(dravo_hw* hw) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    const int32_t status = SendRegister(hw, false);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Failed to unregister from firmware logging events over ARQ\n");
        return status;
    }
    // The complement is computed as an int, hence the cast back to 16 bits. The other option bits
    // stay as they were.
    hw->ruvik.fwlog_cfg.options &= static_cast<uint16_t>(~DRAVO_FWLOG_OPTION_IS_REGISTERED);
    return DRAVO_SUCCESS;
}

// The gated form of the log read. A null `buf` or `length` keeps the initial parameter error, so
// it is logged through the same message as a failed command. `more` may be null.
int32_t dravo_fwlog_acquire(dravo_hw* hw, bool flag, void* buf, uint16_t* length, bool* more) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    int32_t status = DRAVO_ERR_PARAM;
    if (buf != nullptr && length != nullptr) status = SendRead(hw, flag, buf, length, more);
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "Failed to obtain FW logs over ACI\n");
    return status;
}

// The same read without the support check and without a debug message.
int32_t dravo_aci_fwlog_read(dravo_hw* hw, bool flag, void* buf, uint16_t* length, bool* more) {
    if (buf == nullptr || length == nullptr) return DRAVO_ERR_PARAM;
    return SendRead(hw, flag, buf, length, more);
}

// `flag` sets byte 16 to 1, and false leaves that byte as the default fill made it. No buffer is
// passed.
int32_t dravo_fwlog_clear(dravo_hw* hw, bool flag) {
    if (!dravo_fwlog_supported(hw)) return DRAVO_ERR_NOT_SUPPORTED;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_FWLOG_CLEAR);
    if (flag) Put8(&desc, 16, 1);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "Failed to clear FW log over ACI\n");
    return status;
}

// ---- clock, alternate RAM, debug dump ----

int32_t dravo_aci_set_phy_rec_clk_out(dravo_hw* hw, uint8_t phy_output, bool enable, uint32_t* freq) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0630);
    Put8(&desc, 16, phy_output);
    Put8(&desc, 17, 0xFF);  // the port the command comes from
    Put8(&desc, 18, enable ? 1 : 0);
    // `freq` goes both ways: its value is sent as the request and is overwritten from the same
    // bytes of the answer on success. With a null pointer 0 is sent and nothing comes back.
    Put32(&desc, 20, freq != nullptr ? *freq : 0);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status == DRAVO_SUCCESS && freq != nullptr) *freq = Get32(&desc, 20);
    return status;
}

int32_t dravo_aci_get_phy_rec_clk_out(dravo_hw* hw, uint8_t phy_output, uint8_t* port, uint8_t* flags, uint32_t* freq) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0631);
    Put8(&desc, 16, phy_output);
    // `port` is an input as well as an output, so the caller must set it before the call. Null
    // sends port 0.
    Put8(&desc, 17, port != nullptr ? *port : 0);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    if (port != nullptr) *port = Get8(&desc, 17);
    if (flags != nullptr) *flags = Get8(&desc, 18);
    if (freq != nullptr) *freq = Get32(&desc, 20);
    return status;
}

// Writes two address and value pairs with one command. Together they fill all 16 parameter bytes,
// so there is always a second pair in the command.
int32_t dravo_aci_alternate_write(dravo_hw* hw, uint32_t reg_addr0, uint32_t reg_val0, uint32_t reg_addr1, uint32_t reg_val1) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_ALTERNATE_WRITE);
    Put32(&desc, 16, reg_addr0);
    Put32(&desc, 20, reg_val0);
    Put32(&desc, 24, reg_addr1);
    Put32(&desc, 28, reg_val1);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

// The first result pointer is required and the second is optional, but reg_addr1 is sent either
// way. The values return in bytes 20 and 28, where the write command places them.
int32_t dravo_aci_alternate_read(dravo_hw* hw, uint32_t reg_addr0, uint32_t* reg_val0, uint32_t reg_addr1, uint32_t* reg_val1) {
    if (reg_val0 == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_ALTERNATE_READ);
    Put32(&desc, 16, reg_addr0);
    Put32(&desc, 24, reg_addr1);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    *reg_val0 = Get32(&desc, 20);
    if (reg_val1 != nullptr) *reg_val1 = Get32(&desc, 28);
    return status;
}

int32_t dravo_aci_cmd_0904(dravo_hw* hw, uint8_t value, bool* flag) {
    if (flag == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0904);
    Put8(&desc, 16, value);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // Byte 16 carried `value` out and holds the answer now. Only its bit 1 is reported, so an
    // answer of 0x02 or 0x03 gives true.
    if (status == DRAVO_SUCCESS) *flag = (Get8(&desc, 16) & 0x02) != 0;
    return status;
}

int32_t dravo_aci_cmd_0906(dravo_hw* hw) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0906);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_get_cgu_abilities(dravo_hw* hw, dravo_aci_cgu_abilities* abilities) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C61);
    // The record's size is fixed at 24 bytes and is known at compile time, so `abilities` is not
    // dereferenced here.
    return dravo_aci_send_cmd(hw, &desc, abilities, sizeof abilities->bytes);
}

int32_t dravo_aci_set_input_pin_cfg(dravo_hw* hw, uint8_t input_idx, uint8_t flags1, uint8_t flags2, uint32_t freq,
                                    int32_t phase_delay) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C62);
    Put8(&desc, 16, input_idx);
    Put8(&desc, 17, flags1);
    Put8(&desc, 18, flags2);
    Put32(&desc, 20, freq);
    // The delay is signed. The cast keeps its two's complement bits, so -1 is sent as four bytes
    // of 0xFF.
    Put32(&desc, 24, static_cast<uint32_t>(phase_delay));
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_get_input_pin_cfg(dravo_hw* hw, dravo_aci_cgu_input_pin_cfg* cfg, uint8_t input_idx) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C63);
    Put8(&desc, 16, input_idx);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // The whole parameter area is copied undecoded, so bytes[n] is descriptor byte 16 + n. On
    // failure `cfg` keeps its old contents.
    if (status == DRAVO_SUCCESS && cfg != nullptr) std::memcpy(cfg->bytes, desc.params, sizeof cfg->bytes);
    return status;
}

int32_t dravo_aci_set_output_pin_cfg(dravo_hw* hw, uint8_t output_idx, uint8_t flags, uint8_t src_sel, uint32_t freq,
                                     int32_t phase_delay) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C64);
    Put8(&desc, 16, output_idx);
    Put8(&desc, 17, flags);
    // Byte 18 holds the source selection here, whereas the input pin command puts its second flags
    // byte there.
    Put8(&desc, 18, src_sel);
    Put32(&desc, 20, freq);
    Put32(&desc, 24, static_cast<uint32_t>(phase_delay));
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_get_output_pin_cfg(dravo_hw* hw, uint8_t output_idx, uint8_t* flags, uint8_t* src_sel, uint32_t* freq,
                                     uint32_t* src_freq) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C65);
    Put8(&desc, 16, output_idx);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    // Each output may be null, so a caller can ask for just the fields it needs.
    if (flags != nullptr) *flags = Get8(&desc, 17);
    if (src_sel != nullptr) *src_sel = Get8(&desc, 18);
    if (freq != nullptr) *freq = Get32(&desc, 20);
    if (src_freq != nullptr) *src_freq = Get32(&desc, 24);
    return status;
}

int64_t dravo_aci_dpll_phase_offset(uint32_t upper, uint32_t lower) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. An upper half of 0 with a lower half of 5,000 gives 5 ns.
    uint64_t value = uint64_t{upper} << 32 | lower;
    // The offset is a 48-bit signed number whose sign is bit 47, which is bit 15 of the upper
    // half. For example, upper 0xFFFF and lower 0xFFFFF830 become -2,000 ps and so -2 ns.
    if ((upper & 0x8000) != 0) value |= 0xFFFF000000000000ULL;
    // The division must be signed, or a negative offset would turn into a huge positive one. It
    // truncates towards zero, so -1,500 ps gives -1.
    return static_cast<int64_t>(value) / 1000;
}

int32_t dravo_aci_get_cgu_dpll_status(dravo_hw* hw, uint8_t dpll_num, uint8_t* ref_state, uint16_t* dpll_state,
                                      int64_t* phase_offset, uint8_t* eec_mode) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C66);
    Put8(&desc, 16, dpll_num);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    if (ref_state != nullptr) *ref_state = Get8(&desc, 17);
    if (dpll_state != nullptr) *dpll_state = Get16(&desc, 18);
    // The upper half comes first in the descriptor, although the bytes inside each half are
    // little-endian. Swapping the two reads would give a wrong offset without any error.
    if (phase_offset != nullptr) *phase_offset = dravo_aci_dpll_phase_offset(Get32(&desc, 20), Get32(&desc, 24));
    if (eec_mode != nullptr) *eec_mode = Get8(&desc, 28);
    return status;
}

int32_t dravo_aci_cmd_0c67(dravo_hw* hw, uint8_t byte16, uint8_t byte17, uint8_t byte19, uint8_t byte28) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C67);
    Put8(&desc, 16, byte16);
    Put8(&desc, 17, byte17);
    // Byte 18 is skipped on purpose of the parameter list: the arguments name bytes 16, 17, 19 and
    // 28, and the rest keep the default fill.
    Put8(&desc, 19, byte19);
    Put8(&desc, 28, byte28);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_set_cgu_ref_prio(dravo_hw* hw, uint8_t dpll_num, uint8_t ref_idx, uint8_t ref_priority) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C68);
    Put8(&desc, 16, dpll_num);
    Put8(&desc, 17, ref_idx);
    Put8(&desc, 18, ref_priority);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_get_cgu_ref_prio(dravo_hw* hw, uint8_t dpll_num, uint8_t ref_idx, uint8_t* ref_prio) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C69);
    Put8(&desc, 16, dpll_num);
    Put8(&desc, 17, ref_idx);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // The priority comes back in byte 18, the same place where the set command sends it.
    if (status == DRAVO_SUCCESS && ref_prio != nullptr) *ref_prio = Get8(&desc, 18);
    return status;
}

int32_t dravo_aci_get_cgu_info(dravo_hw* hw, uint32_t* cgu_id, uint32_t* cgu_cfg_ver, uint32_t* cgu_fw_ver) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0C6A);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    if (cgu_id != nullptr) *cgu_id = Get32(&desc, 16);
    if (cgu_cfg_ver != nullptr) *cgu_cfg_ver = Get32(&desc, 20);
    if (cgu_fw_ver != nullptr) *cgu_fw_ver = Get32(&desc, 24);
    return status;
}

int32_t dravo_aci_cmd_ff20(dravo_hw* hw, uint8_t value) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0xFF20);
    Put8(&desc, 16, value);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

int32_t dravo_aci_get_internal_data(dravo_hw* hw, uint8_t cluster_id, uint16_t table_id, uint32_t start_index, void* buf,
                                    uint16_t buf_size, uint16_t* ret_buf_size, uint16_t* ret_next_table,
                                    uint32_t* ret_next_index) {
    // A block read makes sense only with somewhere to put the data, so a missing or empty buffer
    // is refused before any command is built.
    if (buf == nullptr || buf_size == 0) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_INTERNAL_DATA);
    Put8(&desc, 16, cluster_id);
    // Table and index form a cursor. The answer returns the next position in the same bytes, so a
    // caller walks a cluster by passing ret_next_table and ret_next_index into its next call.
    Put16(&desc, 18, table_id);
    Put32(&desc, 20, start_index);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, buf, buf_size);
    if (status != DRAVO_SUCCESS) return status;
    // What the firmware filled, which cannot exceed the buffer.
    if (ret_buf_size != nullptr) *ret_buf_size = std::min(desc.datalen, buf_size);
    // These are read from the completed descriptor, where they have replaced the position that was
    // requested. None of the outputs is written after a failure.
    if (ret_next_table != nullptr) *ret_next_table = Get16(&desc, 18);
    if (ret_next_index != nullptr) *ret_next_index = Get32(&desc, 20);
    return status;
}
