// 100G shared code: the firmware log.
#include "halv_fwlog.h"

#include "halv_controlq.h"
#include "halv_osdep.h"

namespace {

// Talks to the firmware's own log over the admin queue: finding out whether it exists, setting
// module levels and options, registering for events, and reading or clearing the log. The probe
// runs first, because it sets the support flag that halv_fwlog_get_cfg, halv_fwlog_set and the
// update, registration, read and clear calls test before they send anything. Settings are checked
// on the host before they are sent, and hw->fwlog_cfg holds the configuration known on this side.
// That copy is updated after the firmware has accepted a change, except in halv_fwlog_keep_cfg,
// which stores it without sending.
constexpr uint64_t kFwlogCategory = 0x8;
constexpr uint16_t kQueryBufferSize = 4096;

// Command byte 16 of the configuration commands.
constexpr uint8_t kCmdConfigValid = 0x08;
constexpr uint8_t kCmdArqEnable = 0x02;   // option HALV_FWLOG_OPTION_ARQ_ENA
constexpr uint8_t kCmdUartEnable = 0x01;  // option HALV_FWLOG_OPTION_UART_ENA
constexpr uint8_t kQueryFlags = 0x04;
// Answer byte 16 of the query.
constexpr uint8_t kAnsUartEnabled = 0x01;
constexpr uint8_t kAnsArqEnabled = 0x02;
constexpr uint8_t kAnsRegistered = 0x04;
// Answer byte 17 of a log read.
constexpr uint8_t kReadMoreData = 0x02;

// Both limits are checked before an entry reaches a command. The module ID has to be below
// HALV_FWLOG_MODULES, while the level may equal HALV_FWLOG_LEVEL_MAX, so level 4 passes and level
// 5 does not.
bool ValidEntry(halv_hw* hw, const halv_fwlog_module_entry& entry) {
    if (entry.module_id >= HALV_FWLOG_MODULES) {
        halv_debug(hw, kFwlogCategory, "Invalid module_id %u, max valid module_id is %u\n", entry.module_id,
                   HALV_FWLOG_MODULES - 1);
        return false;
    }
    if (entry.log_level > HALV_FWLOG_LEVEL_MAX) {
        halv_debug(hw, kFwlogCategory, "Invalid log_level %u, max valid log_level is %u\n", entry.log_level,
                   HALV_FWLOG_LEVEL_MAX);
        return false;
    }
    return true;
}

// The first failing check ends the validation, and the whole module table has to be valid, so one
// bad entry refuses the configuration before any command goes out.
bool ValidConfig(halv_hw* hw, const halv_fwlog_cfg* cfg) {
    if (cfg == nullptr) {
        halv_debug(hw, kFwlogCategory, "Null halv_fwlog_cfg\n");
        return false;
    }
    if (cfg->log_resolution < HALV_FWLOG_RESOLUTION_MIN || cfg->log_resolution > HALV_FWLOG_RESOLUTION_MAX) {
        halv_debug(hw, kFwlogCategory, "Unsupported log_resolution %u, must be between %u and %u\n",
                   cfg->log_resolution, HALV_FWLOG_RESOLUTION_MIN, HALV_FWLOG_RESOLUTION_MAX);
        return false;
    }
    for (const halv_fwlog_module_entry& entry : cfg->module_entries)
        if (!ValidEntry(hw, entry)) return false;
    return true;
}

// Registering and unregistering are the same command; parameter byte 0 is 1 for the first and 0
// for the second. The cached option bit is the callers' job.
int32_t SendRegistration(halv_hw* hw, bool reg) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_fw_logs_register);
    desc.params[0] = reg ? 1 : 0;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

}  // namespace

bool halv_fwlog_supported(const halv_hw* hw) { return hw->fwlog_supported != 0; }

// The flag is cleared first, so a failed query leaves the log marked as unsupported. It uses
// halv_fwlog_get, not halv_fwlog_get_cfg, because the latter would refuse while the flag is still
// 0.
int32_t halv_fwlog_probe_support(halv_hw* hw) {
    hw->fwlog_supported = 0;
    halv_fwlog_cfg cfg;
    const int32_t status = halv_fwlog_get(hw, &cfg);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kFwlogCategory,
                   "halv_fwlog_get failed, FW logging is not supported on this version of FW, status %d\n", status);
        return status;
    }
    hw->fwlog_supported = 1;
    return HALV_SUCCESS;
}

int32_t halv_aq_fwlog_set(halv_hw* hw, const halv_fwlog_module_entry* entries, uint16_t num_entries,
                          uint16_t options, uint16_t log_resolution) {
    // The entries travel in one command buffer, which the firmware takes up to 4 KB.
    const uint32_t size = uint32_t{num_entries} * sizeof(halv_fwlog_module_entry);
    if (size > kQueryBufferSize || (num_entries != 0 && entries == nullptr)) return HALV_ERR_PARAM;
    halv_fwlog_module_entry* buf = nullptr;
    if (size != 0) {
        buf = static_cast<halv_fwlog_module_entry*>(halv_malloc(hw, size));
        // From here the buffer belongs to this function, and the single exit after the send frees
        // it on success and failure alike.
        if (buf == nullptr) return HALV_ERR_NO_MEMORY;
        for (uint16_t i = 0; i < num_entries; ++i) {
            // Little-endian on the wire.
            auto* bytes = reinterpret_cast<uint8_t*>(&buf[i]);
            bytes[0] = static_cast<uint8_t>(entries[i].module_id);
            bytes[1] = static_cast<uint8_t>(entries[i].module_id >> 8);
            bytes[2] = entries[i].log_level;
            bytes[3] = 0;
        }
    }
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_fw_logs_config);
    // Set here because the buffer carries entries to the firmware; the query in halv_fwlog_get,
    // whose buffer is filled by the firmware, leaves it out.
    desc.flags |= HALV_AQ_FLAG_RD;
    // The valid bit is sent with every configuration: both options on give 0x08 | 0x02 | 0x01 =
    // 0x0B, and no options give 0x08.
    uint8_t flags = kCmdConfigValid;
    if ((options & HALV_FWLOG_OPTION_ARQ_ENA) != 0) flags |= kCmdArqEnable;
    if ((options & HALV_FWLOG_OPTION_UART_ENA) != 0) flags |= kCmdUartEnable;
    desc.params[0] = flags;
    // The resolution fills the low 16 bits and the entry count the high 16: resolution 10 with 5
    // entries is 0x0005000A.
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, uint32_t{log_resolution} | uint32_t{num_entries} << 16);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, static_cast<uint16_t>(size), nullptr);
    halv_free(hw, buf);
    return status;
}

// Queries the firmware without testing the support flag or touching hw->fwlog_cfg, unless the
// caller passes that very record. The output is zeroed first, so options start empty and entries
// the firmware does not return stay zero.
int32_t halv_fwlog_get(halv_hw* hw, halv_fwlog_cfg* cfg) {
    if (cfg == nullptr) return HALV_ERR_PARAM;
    halv_memset(cfg, 0, sizeof(*cfg), HALV_NONDMA_MEM);
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, kQueryBufferSize));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_fw_logs_query);
    desc.params[0] = kQueryFlags;
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, kQueryBufferSize, nullptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kFwlogCategory, "Failed to get FW log configuration\n");
        halv_free(hw, buf);
        return status;
    }
    const uint32_t answer = halv_desc_param(&desc, HALV_AQ_PARAM1);
    // The answer has the layout of the configuration command: 0x0020000A means 32 modules at
    // resolution 10. A short count is only logged, while a larger one is cut so that the copy loop
    // stays inside module_entries.
    uint32_t count = answer >> 16;
    if (count < HALV_FWLOG_MODULES) {
        halv_debug(hw, kFwlogCategory, "FW returned less than the expected number of FW log module IDs\n");
    } else if (count > HALV_FWLOG_MODULES) {
        halv_debug(hw, kFwlogCategory,
                   "FW returned more than expected number of FW log module IDs, setting module_id_cnt to software "
                   "expected max %u\n",
                   HALV_FWLOG_MODULES);
        count = HALV_FWLOG_MODULES;
    }
    cfg->log_resolution = static_cast<uint16_t>(answer);
    const uint8_t flags = desc.params[0];
    if ((flags & kAnsArqEnabled) != 0) cfg->options |= HALV_FWLOG_OPTION_ARQ_ENA;
    if ((flags & kAnsUartEnabled) != 0) cfg->options |= HALV_FWLOG_OPTION_UART_ENA;
    if ((flags & kAnsRegistered) != 0) cfg->options |= HALV_FWLOG_OPTION_IS_REGISTERED;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = buf + i * sizeof(halv_fwlog_module_entry);
        cfg->module_entries[i].module_id = static_cast<uint16_t>(entry[0] | entry[1] << 8);
        cfg->module_entries[i].log_level = entry[2];
    }
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

// The cached copy changes only after a successful query.
int32_t halv_fwlog_get_cfg(halv_hw* hw, halv_fwlog_cfg* cfg) {
    if (cfg == nullptr) return HALV_ERR_PARAM;
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    const int32_t status = halv_fwlog_get(hw, cfg);
    if (status != HALV_SUCCESS) return status;
    hw->fwlog_cfg = *cfg;
    return HALV_SUCCESS;
}

// Sends the full module table, so the command always carries HALV_FWLOG_MODULES entries.
int32_t halv_fwlog_set(halv_hw* hw, const halv_fwlog_cfg* cfg) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    if (!ValidConfig(hw, cfg)) return HALV_ERR_PARAM;
    const int32_t status =
        halv_aq_fwlog_set(hw, cfg->module_entries, HALV_FWLOG_MODULES, cfg->options, cfg->log_resolution);
    if (status == HALV_SUCCESS) hw->fwlog_cfg = *cfg;
    return status;
}

// Needs no support flag, since nothing is sent.
int32_t halv_fwlog_keep_cfg(halv_hw* hw, const halv_fwlog_cfg* cfg) {
    if (!ValidConfig(hw, cfg)) return HALV_ERR_PARAM;
    hw->fwlog_cfg = *cfg;
    return HALV_SUCCESS;
}

int32_t halv_fwlog_update_modules(halv_hw* hw, const halv_fwlog_module_entry* entries, uint16_t num_entries) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    if (entries == nullptr) {
        halv_debug(hw, kFwlogCategory, "Null halv_fwlog_module_entry array\n");
        return HALV_ERR_PARAM;
    }
    if (num_entries == 0) {
        halv_debug(hw, kFwlogCategory, "num_entries must be non-zero\n");
        return HALV_ERR_PARAM;
    }
    for (uint16_t i = 0; i < num_entries; ++i)
        if (!ValidEntry(hw, entries[i])) return HALV_ERR_PARAM;
    // A configuration command carries the options and the resolution along with the entries, so
    // the current values are read first and sent back unchanged with the new levels.
    int32_t status = halv_fwlog_get(hw, &hw->fwlog_cfg);
    if (status != HALV_SUCCESS) return status;
    status = halv_aq_fwlog_set(hw, entries, num_entries, hw->fwlog_cfg.options, hw->fwlog_cfg.log_resolution);
    if (status != HALV_SUCCESS) return status;
    // Only the levels of the named modules change in the cache. If a module is listed twice, the
    // later entry wins.
    for (uint16_t i = 0; i < num_entries; ++i) {
        for (halv_fwlog_module_entry& known : hw->fwlog_cfg.module_entries) {
            if (known.module_id == entries[i].module_id) {
                known.log_level = entries[i].log_level;
                break;
            }
        }
    }
    return HALV_SUCCESS;
}

int32_t halv_fwlog_register(halv_hw* hw) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    const int32_t status = SendRegistration(hw, true);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kFwlogCategory, "Failed to register for firmware logging events over ARQ\n");
        return status;
    }
    // The bit is set only once the firmware has accepted the registration.
    hw->fwlog_cfg.options |= HALV_FWLOG_OPTION_IS_REGISTERED;
    return HALV_SUCCESS;
}

int32_t halv_fwlog_unregister(halv_hw* hw) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    const int32_t status = SendRegistration(hw, false);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kFwlogCategory, "Failed to unregister from firmware logging events over ARQ\n");
        return status;
    }
    hw->fwlog_cfg.options &= static_cast<uint16_t>(~HALV_FWLOG_OPTION_IS_REGISTERED);
    return HALV_SUCCESS;
}

// length goes in as the buffer size and comes out as the number of bytes returned; on failure it
// keeps the caller's value. more may be null.
int32_t halv_aq_fwlog_read(halv_hw* hw, bool flag, void* buf, uint16_t* length, bool* more) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    if (buf == nullptr || length == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_fw_logs_read);
    desc.params[0] = flag ? 1 : 0;
    int32_t status = halv_aq_send_cmd(hw, &desc, buf, *length, nullptr);
    // A returned length above the caller's buffer would claim bytes that were never copied.
    if (status == HALV_SUCCESS && desc.datalen > *length) status = HALV_ERR_INVAL_SIZE;
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kFwlogCategory, "Failed to obtain FW logs over ARQ\n");
        return status;
    }
    *length = desc.datalen;
    if (more != nullptr) *more = (desc.params[1] & kReadMoreData) != 0;
    return HALV_SUCCESS;
}

int32_t halv_aq_fwlog_clear(halv_hw* hw, bool flag) {
    if (!halv_fwlog_supported(hw)) return HALV_ERR_NOT_SUPPORTED;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_fw_logs_clear);
    desc.params[0] = flag ? 1 : 0;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) halv_debug(hw, kFwlogCategory, "Failed to clear FW log over ARQ\n");
    return status;
}
