// The 100G module's firmware debug dump and firmware log. A dump reads one firmware cluster of
// internal tables (admin command 0xFF08) block by block, keeping the next table id and index in
// the family state; the log is configured per module and read either by polling (0xFF34) or from
// the log events (0xFF33) the firmware posts on the admin receive queue.
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_fwlog.h"
#include "halv_i.h"
#include "halv_i_fwlog.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kFwLogDebug = KOP_DEBUG_SDK_FUNCTION;

// Type is the number callers pass in and Id is the number sent to the firmware. The two differ:
// type 11, for example, is cluster 1.
struct FwLogDumpCluster {
    uint32_t Type;
    uint32_t Id;
};
// Cluster types that have a firmware cluster, and its id.
constexpr FwLogDumpCluster kFwLogDumpClusters[] = {
    {0, 6}, {1, 0}, {2, 2}, {8, 7}, {11, 1}, {12, 3}, {13, 5}, {14, 8}, {15, 9}, {16, 21},
};

// As a next index this marks the end of a table. It ends the whole dump only together with the
// last-table marker, or alone for clusters addressed by index only.
constexpr uint32_t kFwLogDumpLastIndex = 0xFFFFFFFF;
constexpr uint16_t kFwLogOpcodeEvent = 0xFF33;
constexpr int32_t kFwLogModeEvents = 0;
constexpr int32_t kFwLogModePolling = 1;
// The only firmware status for which registering for log events is tried again.
constexpr uint32_t kFwLogRcWrongMode = 21;
// Counts all attempts, the first included.
constexpr uint32_t kFwLogRegisterTries = 3;
constexpr uint32_t kFwLogEventTimeoutMs = 1000;
// Serves two purposes: the category of a module that has none, and the level that means a category
// is not set.
constexpr uint32_t kFwLogNoCategory = 255;

// Firmware-log module id to the caller's category: the same number, except module 22, which has none.
constexpr uint32_t FwLogCategoryOfModule(uint32_t module) { return module == 22 ? kFwLogNoCategory : module; }

// The id pointer may be null when only the existence of a cluster matters. It is left unchanged
// when the type is not in the table.
bool FwLogFindCluster(uint32_t type, uint32_t* id) {
    for (const auto& c : kFwLogDumpClusters) {
        if (c.Type == type) {
            if (id != nullptr) *id = c.Id;
            return true;
        }
    }
    return false;
}

// Ends a failed dump read: logs why, gives the tools queue back and disables the dump.
uint32_t FwLogDumpFailed(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, const char* message) {
    // The message is null when the caller has already logged the cause. The tools queue must be
    // held on entry, because it is released here.
    if (message != nullptr) KopDebugPrint(kFwLogDebug, "%s", message);
    _KopHalvReleaseToolsAq(handle);
    // Further reads are refused until the dump is initialized again, so a failed dump cannot
    // resume from a doubtful position.
    state->DebugDumpEnabled = 0;
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// The status belongs to the latest admin command, so it has to be read before another command is
// sent.
uint32_t FwLogLastFwStatus(const halv_hw* hw) { return hw->cq[HALV_CQ_ADMIN].last_fw_status; }

}  // namespace

// ---- debug dump ----

uint32_t _KopHalvIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE /*handle*/, uint32_t cluster_type,
                                               uint8_t* available) {
    // A type above the maximum is an error, while a type within range but absent from the table is
    // a successful answer of 0.
    if (cluster_type > KOP_HALV_DUMP_CLUSTER_TYPE_MAX) {
        KopDebugPrint(kFwLogDebug, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    if (available == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t id = 0;
    *available = FwLogFindCluster(cluster_type, &id) ? 1 : 0;
    if (*available != 0) {
        KopDebugPrint(kFwLogDebug, "Found the matching cluster ID %d for the cluster type %d\n", id, cluster_type);
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetDebugDumpClusterId(KOP_ADAPTER_HANDLE /*handle*/, uint32_t cluster_type, uint32_t* cluster_id) {
    uint32_t id = 0;
    // A type without a cluster is reported as a bad parameter, and the output is then left alone.
    if (cluster_id == nullptr || !FwLogFindCluster(cluster_type, &id)) return KOP_INVALID_PARAMETER;
    *cluster_id = id;
    return KOP_SUCCESS;
}

// Prepares a dump by setting family state only; no command goes to the firmware. It must succeed
// before _KopHalvAcquireFwDebugDump will read, and calling it during a dump discards the position
// reached.
uint32_t _KopHalvInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kFwLogDebug, "Entering: %s\n", __func__);
    if (cluster_type > KOP_HALV_DUMP_CLUSTER_TYPE_MAX) {
        KopDebugPrint(kFwLogDebug, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t id = 0;
    if (!FwLogFindCluster(cluster_type, &id)) {
        KopDebugPrint(kFwLogDebug, "Error: Couldn't find matching cluster ID for the cluster type %d\n", cluster_type);
        return KOP_NOT_IMPLEMENTED;
    }
    KopDebugPrint(kFwLogDebug, "Found the matching cluster ID %d for the cluster type %d\n", id, cluster_type);
    state->DebugDumpEnabled = 1;
    // The largest id in the cluster table is 21, so the narrowing to one byte loses nothing.
    state->DebugDumpClusterId = static_cast<uint8_t>(id);
    // Table 0 and index 0 are the starting point of the first read; later reads continue from what
    // the firmware returned.
    state->DebugDumpNextTableId = 0;
    state->DebugDumpNextIndex = 0;
    KopDebugPrint(kFwLogDebug, "Initialized debug dump for cluster id: %d\n", id);
    return KOP_SUCCESS;
}

// Reads one block per call. On entry size is the room in the buffer, on success the bytes
// received. The caller repeats the call while more is 1; after the last block, or after a failure
// once the read has begun, the dump has to be initialized again.
uint32_t _KopHalvAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                    uint16_t* table_id, uint32_t* index) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || size == nullptr || more == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFwLogDebug, "Entering: %s\n", __func__);
    if (state->DebugDumpEnabled == 0) {
        KopDebugPrint(kFwLogDebug, "Error: FW debug dump disabled (initialization required)\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    const uint32_t taken = _KopHalvAcquireToolsAq(handle);
    if (taken != KOP_SUCCESS) {
        // Failing to get the queue also ends the dump, and more and size keep the caller's values.
        state->DebugDumpEnabled = 0;
        return taken;
    }
    *more = 0;
    const uint8_t cluster = state->DebugDumpClusterId;
    // The table id that marks the end depends on the cluster: 0xFFFF for clusters 2 and 7, 0xFF
    // for the others.
    const uint16_t last_table = cluster == 2 || cluster == 7 ? 0xFFFF : 0xFF;
    uint16_t returned = 0;
    uint16_t next_table = 0;
    uint32_t next_index = 0;
    // The shared code refuses an answer whose data length exceeds the buffer, so the size handed
    // back never claims more than the caller's room.
    if (halv_aq_get_internal_data(&state->Hw, cluster, state->DebugDumpNextTableId, state->DebugDumpNextIndex, buffer,
                                  *size, &returned, &next_table, &next_index, nullptr) != HALV_SUCCESS) {
        // The firmware status is logged while the queue is still held, before FwLogDumpFailed
        // gives it back. That is why no message is passed on.
        KopDebugPrint(kFwLogDebug, "Debug dump AQ error: %X\n", FwLogLastFwStatus(&state->Hw));
        return FwLogDumpFailed(handle, state, nullptr);
    }
    *size = returned;

    // These clusters use no table id, so it stays 0 and the table_id and index outputs are not
    // written. An index that did not move is an error, since the caller would otherwise fetch the
    // same block forever.
    if (cluster == 4 || cluster == 6) {
        // Indexed by position alone.
        if (next_index == state->DebugDumpNextIndex)
            return FwLogDumpFailed(handle, state, "Error: NextIndex was not incremented\n");
        if (next_index == kFwLogDumpLastIndex) {
            KopDebugPrint(kFwLogDebug, "Completed FW debug dump\n");
        } else {
            *more = 1;
        }
        // After the final block this stores the end marker, but it is not sent because the dump is
        // disabled below.
        state->DebugDumpNextIndex = next_index;
        state->DebugDumpNextTableId = 0;
    } else {
        // An answer pointing back at the position just read would make the caller loop on one
        // block, so it ends the dump. A change in either value counts as progress.
        if (next_table == state->DebugDumpNextTableId && next_index == state->DebugDumpNextIndex)
            return FwLogDumpFailed(handle, state, "Error: Neither NextTableId nor NextIndex was incremented\n");
        // Both markers are needed. The index marker with an ordinary table id means only that one
        // table is finished and another follows.
        if (next_table == last_table && next_index == kFwLogDumpLastIndex) {
            KopDebugPrint(kFwLogDebug, "Completed FW debug dump\n");
        } else {
            *more = 1;
        }
        // For cluster 2 at table 5, index 40: an answer of (5, 80) is stored as is, (6,
        // 0xFFFFFFFF) is stored as (6, 0), and both set more to 1. An answer of (0xFFFF,
        // 0xFFFFFFFF) completes the dump.
        uint32_t store_index = next_index;
        // An end-of-table answer must also name a different table. Otherwise the index would go
        // back to 0 in the same table and its blocks would be read again, so that case fails
        // below.
        if (next_index == kFwLogDumpLastIndex) {
            // The next table starts at index 0; the last table keeps the end marker.
            store_index = next_table == last_table ? kFwLogDumpLastIndex : 0;
            if (next_table == state->DebugDumpNextTableId) {
                *more = 0;
                return FwLogDumpFailed(handle, state, "Error: NextTableId was not incremented\n");
            }
        }
        state->DebugDumpNextIndex = store_index;
        state->DebugDumpNextTableId = next_table;
        // Both outputs are optional and give the position of the next block, not of the one just
        // returned.
        if (table_id != nullptr) *table_id = next_table;
        if (index != nullptr) *index = store_index;
    }
    _KopHalvReleaseToolsAq(handle);
    // A finished dump disables itself, so one more call gets the "initialization required" error
    // instead of sending the end markers to the firmware.
    if (*more == 0) state->DebugDumpEnabled = 0;
    return KOP_SUCCESS;
}

// ---- firmware log ----

uint32_t _KopHalvSetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (config == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFwLogDebug, "Entering %s\n", __func__);
    halv_fwlog_cfg cfg{};
    // The receive-queue option is set only for event mode; in polling mode the firmware is not
    // asked to post log events.
    cfg.options = static_cast<uint16_t>((config->SecondOutput != 0 ? HALV_FWLOG_OPTION_UART_ENA : 0) |
                                        (config->AcquisitionMode == kFwLogModeEvents ? HALV_FWLOG_OPTION_ARQ_ENA : 0));
    cfg.log_resolution = static_cast<uint8_t>(config->LogResolution);
    const uint32_t taken = _KopHalvAcquireToolsAq(handle);
    if (taken != KOP_SUCCESS) return taken;
    // Every module gets an entry, starting at level 0, so a module whose category is not set below
    // is sent with level 0 and does not keep its earlier level.
    for (uint32_t module = 0; module < HALV_FWLOG_MODULES; ++module) {
        cfg.module_entries[module].module_id = static_cast<uint16_t>(module);
        cfg.module_entries[module].log_level = 0;
    }
    for (uint32_t category = 0; category < HALV_FWLOG_MODULES; ++category) {
        const int32_t level = config->CategoryLevels[category];
        // A level of 255 means the caller leaves this category unset.
        if (level == static_cast<int32_t>(kFwLogNoCategory)) continue;
        // Searches for the modules of this category. A level given for category 22 reaches no
        // module, because module 22 maps to 255 and not to its own number.
        for (uint32_t module = 0; module < HALV_FWLOG_MODULES; ++module) {
            if (FwLogCategoryOfModule(module) == category)
                cfg.module_entries[module].log_level = static_cast<uint8_t>(level);
        }
    }
    uint32_t result = KOP_SUCCESS;
    const int32_t status = halv_fwlog_set(&state->Hw, &cfg);
    if (status != HALV_SUCCESS) {
        KopDebugPrint(kFwLogDebug, "Failed to set FW log configuration: SC error 0x%X.\n", static_cast<uint32_t>(status));
        result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Remembered only after the firmware has accepted the settings. Starting, stopping,
        // reading and clearing the log all depend on these two values, so a failed call keeps the
        // previous ones in force.
        state->FwLogAcquisitionMode = config->AcquisitionMode;
        state->FwLogOption = config->LogOption;
    }
    _KopHalvReleaseToolsAq(handle);
    return result;
}

// Combines two sources: levels, options and resolution come from the firmware, while the
// acquisition mode and log option come from the family state.
uint32_t _KopHalvGetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (config == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t taken = _KopHalvAcquireToolsAq(handle);
    if (taken != KOP_SUCCESS) return taken;
    halv_fwlog_cfg cfg{};
    const int32_t status = halv_fwlog_get_cfg(&state->Hw, &cfg);
    if (status != HALV_SUCCESS) {
        KopDebugPrint(kFwLogDebug, "Failed to obtain FW log configuration: SC error 0x%X.\n",
                      static_cast<uint32_t>(status));
        _KopHalvReleaseToolsAq(handle);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Preset to "not set", so a category that no returned entry covers reads as 255 and not as
    // level 0.
    for (auto& level : config->CategoryLevels) level = static_cast<int32_t>(kFwLogNoCategory);
    int32_t count = 0;
    for (const auto& entry : cfg.module_entries) {
        if (entry.module_id >= HALV_FWLOG_MODULES) {
            // Not a module of the category table: left out rather than indexed past it.
            KopDebugPrint(kFwLogDebug, "Invalid FW log module\n");
            continue;
        }
        const uint32_t category = FwLogCategoryOfModule(entry.module_id);
        // Skipped because 255 is a marker and not a place in CategoryLevels.
        if (category == kFwLogNoCategory) continue;
        config->CategoryLevels[category] = entry.log_level;
        // Counts only entries that were stored, so module 22 and out-of-range ids do not add to
        // ModuleCount.
        ++count;
    }
    config->SecondOutput = (cfg.options & HALV_FWLOG_OPTION_UART_ENA) != 0 ? 1 : 0;
    config->LogResolution = cfg.log_resolution;
    config->ModuleCount = count;
    // These are the values kept by the last successful _KopHalvSetFwLogConfiguration.
    config->AcquisitionMode = state->FwLogAcquisitionMode;
    config->LogOption = state->FwLogOption;
    _KopHalvReleaseToolsAq(handle);
    return KOP_SUCCESS;
}

// Needed only in event mode, where the firmware must be told to post log events. The mode comes
// from the family state, so the configuration should be set first.
uint32_t _KopHalvStartFwLogAcquisition(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->FwLogAcquisitionMode == kFwLogModePolling) {
        KopDebugPrint(kFwLogDebug, "Polling mechanism is used - no need to register for FW logging.\n");
        return KOP_SUCCESS;
    }
    if (state->FwLogAcquisitionMode != kFwLogModeEvents) return KOP_INVALID_PARAMETER;
    // The events arrive on the admin receive queue, which is not available for this when the
    // module runs on the tools queue.
    if (state->Hw.tools_mode != 0) {
        KopDebugPrint(kFwLogDebug, "Asynchronous FW log event reception unavailable for Tools AQ.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    // If each attempt fails with status 21, the loop waits 500 ms after the first and after the
    // second, then gives up on the third, about one second of waiting in total.
    for (uint32_t attempt = 1;; ++attempt) {
        const int32_t status = halv_fwlog_register(&state->Hw);
        if (status == HALV_SUCCESS) break;
        // Any firmware status other than 21 ends the loop at once, even on the first attempt.
        if (attempt >= kFwLogRegisterTries || FwLogLastFwStatus(&state->Hw) != kFwLogRcWrongMode) {
            KopDebugPrint(kFwLogDebug, "Failed to register for FW logging: SC error 0x%X.\n",
                          static_cast<uint32_t>(status));
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        halv_msec_delay(500);
        KopDebugPrint(kFwLogDebug, "Failed to register for FW logging (attempt nr %d)\n", attempt);
    }
    KopDebugPrint(kFwLogDebug, "Successfully registered for FW logging.\n");
    return KOP_SUCCESS;
}

// Applies the same mode and queue checks as starting, but sends the unregister command once,
// without retries.
uint32_t _KopHalvStopFwLogAcquisition(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->FwLogAcquisitionMode == kFwLogModePolling) {
        KopDebugPrint(kFwLogDebug, "Polling mechanism is used - no need to unregister from FW logging.\n");
        return KOP_SUCCESS;
    }
    if (state->FwLogAcquisitionMode != kFwLogModeEvents) return KOP_INVALID_PARAMETER;
    if (state->Hw.tools_mode != 0) {
        KopDebugPrint(kFwLogDebug, "Asynchronous FW log event reception unavailable for Tools AQ.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    const int32_t status = halv_fwlog_unregister(&state->Hw);
    if (status != HALV_SUCCESS) {
        KopDebugPrint(kFwLogDebug, "Failed to unregister from FW logging: SC error 0x%X.\n",
                      static_cast<uint32_t>(status));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopDebugPrint(kFwLogDebug, "Successfully unregistered from FW logging.\n");
    return KOP_SUCCESS;
}

// Delivers one portion of log data per call. Polling asks the firmware directly under the tools
// queue; event mode waits up to about a second for a matching event.
uint32_t _KopHalvAcquireFwLogs(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    halv_hw* hw = &state->Hw;
    // Only option 1 selects the second source; any other value means the first.
    const bool second_source = state->FwLogOption == 1;

    if (state->FwLogAcquisitionMode == kFwLogModePolling) {
        const uint32_t taken = _KopHalvAcquireToolsAq(handle);
        if (taken != KOP_SUCCESS) return taken;
        bool more_data = false;
        uint32_t result = KOP_SUCCESS;
        // The size goes in as the room in the buffer and is handed to the shared code to update.
        // That more data remains is only logged, not returned, so the caller has to call again to
        // find out.
        const int32_t status = halv_aq_fwlog_read(hw, second_source, buffer, size, &more_data);
        if (status != HALV_SUCCESS) {
            KopDebugPrint(kFwLogDebug, "Failed to acquire FW log data: SC error 0x%X.\n", static_cast<uint32_t>(status));
            result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            KopDebugPrint(kFwLogDebug, "FW log data obtained (%d bytes).%s\n", *size,
                          more_data ? " More data available." : "");
        }
        _KopHalvReleaseToolsAq(handle);
        return result;
    }
    if (state->FwLogAcquisitionMode != kFwLogModeEvents) return KOP_SUCCESS;
    if (hw->tools_mode != 0) {
        KopDebugPrint(kFwLogDebug, "Asynchronous FW log event reception unavailable for Tools AQ.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }

    // The room is saved before the size is zeroed, so a timeout, a queue error or a failed
    // allocation reports no bytes.
    const uint16_t room = *size;
    *size = 0;
    // Events are received into a separate buffer, so unrelated ones taken off the queue never
    // overwrite the caller's data.
    uint8_t* events = static_cast<uint8_t*>(halv_malloc(hw, room));
    if (events == nullptr) {
        KopDebugPrint(kFwLogDebug, "Failed to allocate event buffer\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    const uint64_t start = KopGetTimeStamp();
    // Timeout is the assumed result; a matching event or a queue error replaces it before leaving
    // the loop.
    uint32_t result = KOP_TIMEOUT_ERROR;
    for (;;) {
        // The descriptor is built anew on each pass, so no length or opcode from an earlier event
        // carries over. An event with another opcode, or whose source bit differs from the
        // selected source, is dropped and the loop goes on.
        halv_ctl_q_event event{};
        event.buf = events;
        event.buf_size = room;
        const int32_t status = halv_rq_receive_event(hw, &hw->cq[HALV_CQ_ADMIN], &event, nullptr);
        if (status == HALV_ERR_AQ_NO_WORK) {
            halv_usec_delay(100);
        } else if (status != HALV_SUCCESS) {
            KopDebugPrint(kFwLogDebug, "Failed to obtain event form RQ: SC error 0x%X.\n", static_cast<uint32_t>(status));
            result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
            break;
        } else if (event.desc.opcode == kFwLogOpcodeEvent && (event.desc.params[0] & 1) == (second_source ? 1 : 0)) {
            // The queue copies at most the buffer's room, so the length reported is what was copied.
            std::memcpy(buffer, events, event.data_len);
            *size = event.data_len;
            KopDebugPrint(kFwLogDebug, "FW log event obtained (%d bytes of data).\n", event.data_len);
            result = KOP_SUCCESS;
            break;
        }
        // Checked after each pass that did not finish, dropped events included, so a stream of
        // unrelated events cannot extend the wait. At 1000 ticks per millisecond, 1,500,000
        // elapsed ticks give 1500 ms, which is over the limit. The zero test avoids a division by
        // zero.
        const uint64_t elapsed = per_ms == 0 ? 0 : (KopGetTimeStamp() - start) / per_ms;
        if (elapsed >= kFwLogEventTimeoutMs) {
            KopDebugPrint(kFwLogDebug, "FW log event acquisition timeout.\n");
            break;
        }
    }
    // Every way out of the loop is a break, so the event buffer is freed here in all cases.
    halv_free(hw, events);
    return result;
}

// Clears the log of the source chosen by the stored option. For a valid handle it returns success
// even if the queue cannot be taken or the command fails; a failed command is visible only in the
// debug log.
uint32_t _KopHalvResetFwLog(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kFwLogDebug, "Entering %s\n", __func__);
    if (_KopHalvAcquireToolsAq(handle) != KOP_SUCCESS) return KOP_SUCCESS;
    const int32_t status = halv_aq_fwlog_clear(&state->Hw, state->FwLogOption == 1);
    if (status != HALV_SUCCESS) {
        KopDebugPrint(kFwLogDebug, "Failed to clear FW log: SC error 0x%X.\n", static_cast<uint32_t>(status));
    }
    _KopHalvReleaseToolsAq(handle);
    return KOP_SUCCESS;
}
