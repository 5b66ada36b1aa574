// Adapter module 3: the newest generation's firmware debug dump, firmware log, clock generation unit,
// recovered clock and alternate RAM. Each operation takes the tools-path claim around its firmware
// commands and gives it back on every path after a successful claim.
#include "dravo_i_ruvik_fw.h"

#include <cstddef>
#include <cstring>

#include "dravo_osdep.h"
#include "dravo_ruvik_fwlog.h"
#include "kop.h"

// Serves debug dump, firmware log, clock and alternate RAM requests, of which the first two carry
// state from call to call. A dump must be initialized and is then fetched block by block: its
// cursor of cluster, table and index lives in the family state, and a failed or final block
// disables it until the next initialization. The log's mechanism and option word live there too,
// stored by a successful configuration and read by the other log operations. Clock operations
// share one start helper and one end helper. The RAM accessors compare the address with the
// reported size before they claim the tools path.
const uint32_t Global_DravoFwLogCategoryMapping[KOP_DRAVO_FWLOG_MODULES] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, KOP_DRAVO_FWLOG_NO_CATEGORY, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

namespace {

// Debug categories: the services' messages, parameter errors, entry lines, failed clock commands.
constexpr uint32_t kFwLog = KOP_DEBUG_FLASH;
constexpr uint32_t kFwLogParameter = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kFwLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kFwLogCommandFailure = KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Ends a table-walked dump only together with the last index. The last index alone ends just the
// current table there, but ends the whole dump on clusters walked by index.
constexpr uint16_t kDumpLastTable = 0xFFFF;
constexpr uint32_t kDumpLastIndex = 0xFFFFFFFF;
constexpr uint8_t kDumpIndexOnlyClusters = 6;  // clusters 4 and 6: bit 1 set gives 6

// These numbers arrive in AcquisitionMode of the configuration and are kept in the family state as
// fwlog_mechanism, so both places must agree on them.
constexpr uint32_t kFwLogMechanismEvents = 0;
constexpr uint32_t kFwLogMechanismPolling = 1;
constexpr uint32_t kFwLogFlagWord = 1;  // the second configuration word that asks for the flag
// In CategoryLevels this means that no level is given: the set operation skips such a category,
// and the report leaves it where no module supplied a level.
constexpr int32_t kFwLogLevelUnset = 255;

constexpr uint8_t kRecoveredClockCurrentPort = 0xFF;
constexpr uint8_t kRecoveredClockEnabled = 0x01;

constexpr uint8_t kCguSetFrequency = 0x40;
constexpr uint8_t kCguSetPhaseDelay = 0x80;
constexpr uint8_t kCguInputStatusValid = 0;
constexpr uint8_t kCguInputStatusInvalid = 30;

// Fills the second address of the alternate read and write, whose second value is then null or 0,
// because the accessors below handle one value per call.
constexpr uint32_t kAltRamNoSecondAddress = 0xFFFFFFFF;

// After true the caller holds the claim and must release it. After false there is nothing to
// release and *status holds the acquire's error.
bool FwTakeTools(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    *status = _KopDravoAcquireToolsAci(handle);
    if (*status == KOP_SUCCESS) return true;
    KopDebugPrint(kFwLog, "ERROR: Could not acquire Tools ACI\n");
    return false;
}

// ---- debug dump ----

// Ends one block read: the dump stays enabled only for a good block with more to come.
uint32_t DumpEnd(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint32_t status, const uint8_t* more) {
    _KopDravoReleaseToolsAci(handle);
    // Once the flag is off, the next acquire is refused until the dump is initialized again, so a
    // caller has to stop when more comes back as 0.
    if (status != KOP_SUCCESS || *more == 0) state->debug_dump_enabled = false;
    return status;
}

// Only logs and supplies the status. The claim is still held at this point, and DumpEnd gives it
// back.
uint32_t DumpFailed(const char* message) {
    KopDebugPrint(kFwLog, "%s", message);
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Advances the dump over clusters walked by index alone.
uint32_t DumpAdvanceByIndex(KopDravoFamilyState* state, uint32_t next_index, uint8_t* more) {
    // A cursor that stands still would make the caller fetch the same block without end. From
    // index 0, a reply of 0x10 continues there with more set to 1, 0xFFFFFFFF completes the dump,
    // and another 0 is an error.
    if (next_index == state->debug_dump_next_index) return DumpFailed("Error: NextIndex was not incremented\n");
    if (next_index == kDumpLastIndex) {
        KopDebugPrint(kFwLog, "Completed FW debug dump\n");
    } else {
        *more = 1;
    }
    // The end marker is stored as well; more has stayed 0 in that case, so DumpEnd disables the
    // dump.
    state->debug_dump_next_index = next_index;
    state->debug_dump_next_table_id = 0;
    return KOP_SUCCESS;
}

// Advances the dump over clusters walked by table and index; the all-ones pair ends it.
uint32_t DumpAdvanceByTable(KopDravoFamilyState* state, uint16_t next_table, uint32_t next_index, uint8_t* more,
                            uint16_t* table_id, uint32_t* index) {
    // Example from table 3, index 0: the reply (3, 0x200) goes on inside the table, (4,
    // 0xFFFFFFFF) moves to table 4 at index 0, (0xFFFF, 0xFFFFFFFF) completes the dump, and (3,
    // 0xFFFFFFFF) is an error, because the table ended without naming another one.
    const uint16_t table = state->debug_dump_next_table_id;
    if (next_table == table && next_index == state->debug_dump_next_index)
        return DumpFailed("Error: Neither NextTableId nor NextIndex was incremented\n");
    if (next_table == kDumpLastTable && next_index == kDumpLastIndex) {
        KopDebugPrint(kFwLog, "Completed FW debug dump\n");
    } else {
        *more = 1;
    }
    uint32_t new_index = next_index;
    if (next_index == kDumpLastIndex) {
        // The table is done: the next one starts at index 0, the last one keeps the end marker.
        new_index = next_table != kDumpLastTable ? 0 : kDumpLastIndex;
        if (next_table == table) {
            *more = 0;
            // The 1 stored in more above has been taken back by now, and the cursor in the state
            // has not moved, because it is written only after this test.
            return DumpFailed("Error: NextTableId was not incremented\n");
        }
    }
    state->debug_dump_next_table_id = next_table;
    state->debug_dump_next_index = new_index;
    // The caller gets the adjusted index, not the raw marker, so the pair names the position the
    // next block will be requested from. Either pointer may be null.
    if (table_id != nullptr) *table_id = next_table;
    if (index != nullptr) *index = new_index;
    return KOP_SUCCESS;
}

// ---- firmware log ----

// The module whose category is `category`, or KOP_DRAVO_FWLOG_MODULES when none has it.
uint32_t FwLogModuleOfCategory(uint32_t category) {
    // Searches the mapping backwards, from category to module. Entry 22 holds
    // KOP_DRAVO_FWLOG_NO_CATEGORY instead of 22, so a search for category 22 runs through and
    // returns the table size, which callers must test before they use it as an index.
    for (uint32_t module = 0; module < KOP_DRAVO_FWLOG_MODULES; ++module)
        if (Global_DravoFwLogCategoryMapping[module] == category) return module;
    return KOP_DRAVO_FWLOG_MODULES;
}

// Shared refusal for event mode in start, stop and acquire. Setting a configuration with that mode
// is still accepted; only these later operations refuse.
uint32_t FwLogAsynchronous() {
    KopDebugPrint(kFwLog, "Asynchronous FW log event reception unavailable for CSR-based ACI.\n");
    return KOP_FEATURE_NOT_ENABLED_HW;
}

// Start and stop: polling needs no registration, events cannot come over the register sets.
uint32_t FwLogRegistration(KOP_ADAPTER_HANDLE handle, const char* polling_message) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Decided from the mechanism in the family state alone. No firmware command is sent, so no
    // claim is needed.
    switch (state->fwlog_mechanism) {
    case kFwLogMechanismEvents:
        return FwLogAsynchronous();
    case kFwLogMechanismPolling:
        KopDebugPrint(kFwLog, "%s", polling_message);
        return KOP_SUCCESS;
    default:
        return KOP_INVALID_PARAMETER;
    }
}

// ---- clock ----

// The common start of a clock operation: handle, output record, tools claim. False with *status set
// when the operation cannot go on.
bool CguStart(KOP_ADAPTER_HANDLE handle, const char* function, const void* record, const char* null_message,
              KopDravoFamilyState** state, uint32_t* status) {
    KopDebugPrint(kFwLogEntry, "Entering %s\n", function);
    *state = _KopDravoGetValidFamilyState(handle);
    // The checks run in a fixed order of handle, record and claim, so a bad argument returns
    // before anything is held.
    if (*state == nullptr) {
        KopDebugPrint(kFwLog, "ERROR: Invalid handle\n");
        *status = KOP_ADAPTER_HANDLE_INVALID;
        return false;
    }
    // A null null_message turns the record check off. The recovered clock setter relies on this,
    // as it has no output record.
    if (null_message != nullptr && record == nullptr) {
        KopDebugPrint(kFwLog, "%s", null_message);
        *status = KOP_INVALID_PARAMETER;
        return false;
    }
    // Once this returns true, the caller must leave through CguEnd or CguFailed, or the claim
    // stays taken.
    return FwTakeTools(handle, status);
}

// Hands status through unchanged, so a caller can release and return in one statement.
uint32_t CguEnd(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    _KopDravoReleaseToolsAci(handle);
    KopDebugPrint(kFwLog, "Releasing Tools ACI\n");
    return status;
}

// Includes the release, so the caller returns this result directly and must not call CguEnd as
// well.
uint32_t CguFailed(KOP_ADAPTER_HANDLE handle, const char* message) {
    KopDebugPrint(kFwLogCommandFailure, "%s", message);
    return CguEnd(handle, KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// Built from single bytes, so neither the alignment of the source nor the host's byte order
// matters: 78 56 34 12 gives 0x12345678. Each byte is widened to unsigned before its shift, which
// keeps the top byte out of an int's sign bit.
uint32_t LittleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint8_t Bit(uint8_t value, uint32_t bit) { return static_cast<uint8_t>((value >> bit) & 1); }

// The input pin answer (0x0C63's parameter area) by field.
struct CguInputAnswer {
    uint8_t input;
    uint8_t status;
    uint8_t type;
    uint8_t flags1;
    uint8_t frequency[4];
    uint8_t phase_delay[4];
    uint8_t flags2;
    uint8_t reserved[3];
};
// The raw answer is copied over this struct as it stands, so the sizes must agree. The four-byte
// values are byte arrays, which keeps the alignment at 1 and leaves no padding: 4 + 4 + 4 + 1 + 3
// = 16 bytes.
static_assert(sizeof(CguInputAnswer) == sizeof(dravo_aci_cgu_input_pin_cfg));
// Equal size would not reveal fields that moved within the struct, so two offsets are pinned too:
// frequency follows four single bytes, and flags2 follows the two four-byte values.
static_assert(offsetof(CguInputAnswer, frequency) == 4 && offsetof(CguInputAnswer, flags2) == 12);

// Compares the whole byte, not single bits. 30 is 0x1E, bits 1 to 4 set together; a partial
// pattern such as 0x02, or one with a further bit such as 0x1F, reads as validating.
const char* CguInputStatusText(uint8_t status) {
    if (status == kCguInputStatusValid) return "valid";
    if (status == kCguInputStatusInvalid) return "invalid";
    return "validating";
}

// ---- alternate RAM ----

// The size through the public operation; its failure becomes `failure`.
bool AltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    // Returns a bool and not the status, so that the read and the write can each report their own
    // failure code.
    if (KopGetAltRamSize(handle, size) == KOP_SUCCESS) return true;
    KopDebugPrint(KOP_DEBUG_APPLICATION, "Failed to get AltRam size\n");
    return false;
}

}  // namespace

// ---- debug dump ----

uint32_t _KopRuvikIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type, uint8_t* available) {
    KopDebugPrint(kFwLogEntry, "Entering: %s\n", __func__);
    // A bad handle counts as an invalid parameter here, whereas the initialization below reports
    // KOP_ADAPTER_HANDLE_INVALID for it.
    if (_KopDravoGetValidFamilyState(handle) == nullptr || available == nullptr) {
        KopDebugPrint(kFwLogParameter, "Error: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // A type above the maximum is an error and leaves *available unwritten. A type in range that
    // has no cluster is a valid question, answered with success and 0.
    if (cluster_type > KOP_DRAVO_DUMP_CLUSTER_TYPE_MAX) {
        KopDebugPrint(kFwLogParameter, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    *available = cluster_type == KOP_DRAVO_DUMP_CLUSTER_TYPE ? 1 : 0;
    if (*available != 0) {
        KopDebugPrint(kFwLog, "Found the matching cluster ID %d for the cluster type %d\n", KOP_DRAVO_DUMP_CLUSTER_ID,
                      cluster_type);
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kFwLogParameter, "Error: Invalid handle\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (cluster_type > KOP_DRAVO_DUMP_CLUSTER_TYPE_MAX) {
        KopDebugPrint(kFwLogParameter, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    // Nothing has been written to the state yet, so a dump already in progress keeps its cursor
    // when this type is refused.
    if (cluster_type != KOP_DRAVO_DUMP_CLUSTER_TYPE) {
        KopDebugPrint(kFwLog, "Error: Couldn't find matching cluster ID for the cluster type %d\n", cluster_type);
        return KOP_NOT_IMPLEMENTED;
    }
    KopDebugPrint(kFwLog, "Found the matching cluster ID %d for the cluster type %d\n", KOP_DRAVO_DUMP_CLUSTER_ID,
                  cluster_type);
    // Starts again at table 0, index 0, even if a dump was under way. No firmware command is sent
    // here, so no claim is taken; the first block is requested by _KopRuvikAcquireFwDebugDump.
    state->debug_dump_enabled = true;
    state->debug_dump_cluster_id = KOP_DRAVO_DUMP_CLUSTER_ID;
    state->debug_dump_next_table_id = 0;
    state->debug_dump_next_index = 0;
    KopDebugPrint(kFwLog, "Initialized debug dump for cluster id: %d\n", KOP_DRAVO_DUMP_CLUSTER_ID);
    return KOP_SUCCESS;
}

// Fetches one block per call and moves the cursor for the next one. On entry *size is the capacity
// of buffer, and the shared code writes the returned length to it, so the caller must set it again
// before each call. Calls continue while *more is 1.
uint32_t _KopRuvikAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                     uint16_t* table_id, uint32_t* index) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || buffer == nullptr || size == nullptr || more == nullptr) {
        KopDebugPrint(kFwLogParameter, "Error: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!state->debug_dump_enabled) {
        KopDebugPrint(kFwLog, "Error: FW debug dump disabled (initialization required)\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    uint32_t status = KOP_SUCCESS;
    if (!FwTakeTools(handle, &status)) {
        // A failed claim also ends the dump. The caller sees KOP_FEATURE_NOT_ENABLED_HW in place
        // of the acquire's own status, the same answer as for a dump that was not initialized.
        state->debug_dump_enabled = false;
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    *more = 0;
    // The returns above leave *more as the caller had it, so the status has to be checked before
    // *more is.
    dravo_hw* hw = &state->hw;
    uint16_t next_table = 0;
    uint32_t next_index = 0;
    // The shared code never hands back more than the buffer's size.
    if (dravo_aci_get_internal_data(hw, state->debug_dump_cluster_id, state->debug_dump_next_table_id,
                                    state->debug_dump_next_index, buffer, *size, size, &next_table,
                                    &next_index) != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLog, "Debug dump ACI error: %X\n", static_cast<uint32_t>(hw->ruvik.aci_last_status));
        return DumpEnd(handle, state, KOP_ADMIN_QUEUE_COMMAND_FAILED, more);
    }
    // Only the table walk writes table_id and index; on a cluster walked by index alone the
    // caller's two variables stay unchanged.
    if ((state->debug_dump_cluster_id | 0x2) == kDumpIndexOnlyClusters) {
        status = DumpAdvanceByIndex(state, next_index, more);
    } else {
        status = DumpAdvanceByTable(state, next_table, next_index, more, table_id, index);
    }
    return DumpEnd(handle, state, status, more);
}

uint32_t _KopRuvikGetDebugDumpClusterId(KOP_ADAPTER_HANDLE /*handle*/, uint32_t cluster_type, uint32_t* cluster_id) {
    // The handle is not looked at and no state changes, so this can be asked before or during a
    // dump.
    if (cluster_type != KOP_DRAVO_DUMP_CLUSTER_TYPE || cluster_id == nullptr) return KOP_INVALID_PARAMETER;
    *cluster_id = KOP_DRAVO_DUMP_CLUSTER_ID;
    return KOP_SUCCESS;
}

// ---- firmware log ----

uint32_t _KopDravoSetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config) {
    KopDebugPrint(kFwLogEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (config == nullptr) return KOP_INVALID_PARAMETER;
    // Zeroed, so an entry that receives no level below still goes to the shared code with a
    // defined level of 0.
    dravo_fwlog_cfg cfg{};
    cfg.options = static_cast<uint16_t>((config->SecondOutput != 0 ? DRAVO_FWLOG_OPTION_UART_ENA : 0) |
                                        (config->AcquisitionMode == kFwLogMechanismEvents ? DRAVO_FWLOG_OPTION_ARQ_ENA : 0));
    cfg.log_resolution = static_cast<uint8_t>(config->LogResolution);
    // Each entry gets its own position as its id, which is what lets the level loop below address
    // an entry by module number.
    for (uint32_t module = 0; module < KOP_DRAVO_FWLOG_MODULES; ++module)
        cfg.module_entries[module].module_id = static_cast<uint16_t>(module);
    uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    // The caller orders levels by category and the firmware by module, so each category is first
    // turned into its module. A level of 3 for category 5 lands in entry 5; a level for category
    // 22 finds no module and is dropped.
    for (uint32_t category = 0; category < KOP_DRAVO_FWLOG_MODULES; ++category) {
        const int32_t level = config->CategoryLevels[category];
        if (level == kFwLogLevelUnset) continue;
        const uint32_t module = FwLogModuleOfCategory(category);
        if (module < KOP_DRAVO_FWLOG_MODULES) cfg.module_entries[module].log_level = static_cast<uint8_t>(level);
    }
    const int32_t sc = dravo_fwlog_set(&state->hw, &cfg);
    if (sc != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLog, "Failed to set FW log configuration: SC error 0x%X.\n", static_cast<uint32_t>(sc));
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Stored only after the firmware took the settings. When the set fails, start, stop,
        // acquire and reset go on with the previous mechanism and option.
        state->fwlog_mechanism = static_cast<uint32_t>(config->AcquisitionMode);
        state->fwlog_config_word2 = static_cast<uint32_t>(config->LogOption);
    }
    _KopDravoReleaseToolsAci(handle);
    return status;
}

void _KopDravoReportFwLogConfiguration(const dravo_fwlog_cfg* cfg, KOP_FW_LOG_CONFIGURATION* config) {
    // Presetting 255 lets the caller tell a category that no module reported from one that was
    // reported with level 0.
    for (int32_t& level : config->CategoryLevels) level = kFwLogLevelUnset;
    int32_t count = 0;
    for (const dravo_fwlog_module_entry& entry : cfg->module_entries) {
        // A module the firmware names beyond the table has no category to report under.
        if (entry.module_id >= KOP_DRAVO_FWLOG_MODULES) {
            KopDebugPrint(kFwLog, "Invalid FW log module\n");
            continue;
        }
        const uint32_t category = Global_DravoFwLogCategoryMapping[entry.module_id];
        // Module 22 carries the no-category mark and ends here. It is not counted, and the test
        // also keeps the mark from being used as an index.
        if (category >= KOP_DRAVO_FWLOG_MODULES) continue;
        // If two entries name the same module, the later level stays and both are counted.
        config->CategoryLevels[category] = entry.log_level;
        ++count;
    }
    config->SecondOutput = (cfg->options & DRAVO_FWLOG_OPTION_UART_ENA) != 0 ? 1 : 0;
    config->LogResolution = cfg->log_resolution;
    config->ModuleCount = count;
}

uint32_t _KopDravoGetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (config == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    dravo_fwlog_cfg cfg{};
    const int32_t sc = dravo_fwlog_get_cfg(&state->hw, &cfg);
    if (sc != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLog, "Failed to obtain FW log configuration: SC error 0x%X.\n", static_cast<uint32_t>(sc));
        _KopDravoReleaseToolsAci(handle);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    _KopDravoReportFwLogConfiguration(&cfg, config);
    // Mode and option come from the family state, not from the firmware's answer, so they are the
    // values last stored there.
    config->AcquisitionMode = static_cast<int32_t>(state->fwlog_mechanism);
    config->LogOption = static_cast<int32_t>(state->fwlog_config_word2);
    _KopDravoReleaseToolsAci(handle);
    return status;
}

uint32_t _KopDravoStartFwLogAcquisition(KOP_ADAPTER_HANDLE handle) {
    return FwLogRegistration(handle, "Polling mechanism is used - no need to register for FW logging.\n");
}

uint32_t _KopDravoStopFwLogAcquisition(KOP_ADAPTER_HANDLE handle) {
    return FwLogRegistration(handle, "Polling mechanism is used - no need to unregister from FW logging.\n");
}

uint32_t _KopDravoAcquireFwLogs(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Both mechanism tests come before the claim, since without polling no firmware command
    // follows. A value that is neither events nor polling returns success with buffer and size
    // untouched.
    if (state->fwlog_mechanism == kFwLogMechanismEvents) return FwLogAsynchronous();
    if (state->fwlog_mechanism != kFwLogMechanismPolling) return KOP_SUCCESS;
    uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    // Goes no further than the log line below; the caller learns only the byte count in *size.
    bool more_data = false;
    // The shared code never hands back more than the buffer's size.
    const int32_t sc =
        dravo_fwlog_acquire(&state->hw, state->fwlog_config_word2 == kFwLogFlagWord, buffer, size, &more_data);
    if (sc != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLog, "Failed to acquire FW log data: SC error 0x%X.\n", static_cast<uint32_t>(sc));
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        KopDebugPrint(kFwLog, "FW log data obtained (%d bytes).%s\n", *size, more_data ? " More data available." : "");
    }
    _KopDravoReleaseToolsAci(handle);
    return status;
}

uint32_t _KopDravoResetFwLog(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    // The reset is best effort and reports success in each case: a bad handle or a refused claim
    // ends it quietly, and a failed clear is only logged. A caller cannot tell from the status
    // whether the log was cleared.
    if (state == nullptr || _KopDravoAcquireToolsAci(handle) != KOP_SUCCESS) return KOP_SUCCESS;
    const int32_t sc = dravo_fwlog_clear(&state->hw, state->fwlog_config_word2 == kFwLogFlagWord);
    if (sc != DRAVO_SUCCESS) KopDebugPrint(kFwLog, "Failed to clear FW log: SC error 0x%X.\n", static_cast<uint32_t>(sc));
    _KopDravoReleaseToolsAci(handle);
    return KOP_SUCCESS;
}

// ---- clock generation unit and recovered clock ----

uint32_t _KopRuvikGetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t* enabled) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, enabled, "ERROR: Enabled is NULL\n", &state, &status)) return status;
    uint8_t port = kRecoveredClockCurrentPort;
    // Only bit 0 reaches the caller, so flags of 0x03 give *enabled 1 and 0x02 gives 0. Port and
    // frequency are outputs the call requires and are dropped here. After a failure *enabled stays
    // unwritten.
    uint8_t flags = 0;
    uint32_t frequency = 0;
    if (dravo_aci_get_phy_rec_clk_out(&state->hw, static_cast<uint8_t>(output), &port, &flags, &frequency) !=
        DRAVO_SUCCESS) {
        KopDebugPrint(kFwLogCommandFailure,
                      "Error: Failed to obtain status of phy recovered clock output - last ACI error: 0x%02X\n",
                      static_cast<uint32_t>(state->hw.ruvik.aci_last_status));
        return CguEnd(handle, KOP_ADMIN_QUEUE_COMMAND_FAILED);
    }
    *enabled = flags & kRecoveredClockEnabled;
    return CguEnd(handle, KOP_SUCCESS);
}

uint32_t _KopRuvikSetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t pin, uint8_t enable) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, nullptr, nullptr, &state, &status)) return status;
    uint32_t frequency = 0;
    if (dravo_aci_set_phy_rec_clk_out(&state->hw, static_cast<uint8_t>(pin), enable != 0, &frequency) != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLogCommandFailure, "Error: Failed to set phy recovered clock output - last ACI error: 0x%02X\n",
                      static_cast<uint32_t>(state->hw.ruvik.aci_last_status));
        return CguEnd(handle, KOP_ADMIN_QUEUE_COMMAND_FAILED);
    }
    KopDebugPrint(kFwLog, "Recovered clock output pin %s %s\n", pin != 0 ? "SDA" : "SCL",
                  enable != 0 ? "enabled" : "disabled");
    return CguEnd(handle, KOP_SUCCESS);
}

uint32_t _KopRuvikGetCguAbilities(KOP_ADAPTER_HANDLE handle, KOP_CGU_ABILITIES* abilities) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, abilities, "ERROR: Abilities is NULL\n", &state, &status)) return status;
    dravo_aci_cgu_abilities answer{};
    if (dravo_aci_get_cgu_abilities(&state->hw, &answer) != DRAVO_SUCCESS)
        return CguFailed(handle, "Error: Failed to obtain CGU abilities\n");
    // One pointer walks through the raw answer: Header, then Block, then a single byte. The order
    // and the array sizes are the layout, so resizing an array in KOP_CGU_ABILITIES shifts
    // whatever is read after it.
    const uint8_t* from = answer.bytes;
    std::memcpy(abilities->Header, from, sizeof abilities->Header);
    from += sizeof abilities->Header;
    std::memcpy(abilities->Block, from, sizeof abilities->Block);
    from += sizeof abilities->Block;
    abilities->Last = *from;
    return CguEnd(handle, KOP_SUCCESS);
}

uint32_t _KopRuvikGetCguInfo(KOP_ADAPTER_HANDLE handle, KOP_CGU_INFO* info) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, info, "ERROR: CguInfo is NULL\n", &state, &status)) return status;
    uint32_t id = 0;
    // Stored from the top byte down: 0x01020304 fills ConfigVersion with 1, 2, 3, 4. The shift
    // count falls from 24 by 8 for each byte, so the array must not be longer than four bytes.
    uint32_t config_version = 0;
    uint32_t firmware_version = 0;
    if (dravo_aci_get_cgu_info(&state->hw, &id, &config_version, &firmware_version) != DRAVO_SUCCESS)
        return CguFailed(handle, "Error: Failed to obtain CGU information\n");
    info->CguId = id;
    // The configuration version reads most significant byte first.
    for (uint32_t i = 0; i < sizeof info->ConfigVersion; ++i)
        info->ConfigVersion[i] = static_cast<uint8_t>(config_version >> (24 - 8 * i));
    info->FirmwareVersion = firmware_version;
    return CguEnd(handle, KOP_SUCCESS);
}

uint32_t _KopRuvikGetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, config, "ERROR: InputConfig is NULL\n", &state, &status)) return status;
    dravo_aci_cgu_input_pin_cfg raw{};
    if (dravo_aci_get_input_pin_cfg(&state->hw, &raw, input) != DRAVO_SUCCESS)
        return CguFailed(handle, "Error: Failed to obtain CGU input configuration\n");
    CguInputAnswer answer;
    // A copy, not a pointer cast, avoids reading the byte array through an unrelated type. The
    // size assertion above guarantees that it covers the whole answer.
    std::memcpy(&answer, raw.bytes, sizeof answer);
    config->Status = answer.status;
    config->Type = answer.type;
    // Each flag becomes a separate 0 or 1. A flags1 of 0x85 has bits 0, 2 and 7 set, so Flag0,
    // Flag2 and Flag7 are 1 and Flag3 is 0.
    config->Flag0 = Bit(answer.flags1, 0);
    config->Flag2 = Bit(answer.flags1, 2);
    config->Flag3 = Bit(answer.flags1, 3);
    config->Flag7 = Bit(answer.flags1, 7);
    config->Frequency = LittleEndian32(answer.frequency);
    config->PhaseDelay = LittleEndian32(answer.phase_delay);
    config->Flag2Bit5 = Bit(answer.flags2, 5);
    config->Flag2Bit6 = Bit(answer.flags2, 6);
    // The log line shows the status bits one by one, apart from bit 5. A status of 0x1E prints as
    // invalid with los 0, the next four at 1, and esync and split_xo at 0.
    const uint8_t s = answer.status;
    KopDebugPrint(kFwLog,
                  "Input %02u | %10s | los: %d | scm: %d | cfm: %d | gst: %d | pfm: %d | esync: %d | split_xo: %d\n",
                  unsigned{input}, CguInputStatusText(s), Bit(s, 0), Bit(s, 1), Bit(s, 2), Bit(s, 3), Bit(s, 4), Bit(s, 6),
                  Bit(s, 7));
    return CguEnd(handle, KOP_SUCCESS);
}

uint32_t _KopRuvikSetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config) {
    KopDravoFamilyState* state = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (!CguStart(handle, __func__, config, "ERROR: InputConfig is NULL\n", &state, &status)) return status;
    // The same bit positions the getter reads, 5 and 6, so both fields set give 0x60. Both
    // commands below carry these flags; the other input fields, such as Type and Flag0, are not
    // sent.
    const uint8_t flags2 = static_cast<uint8_t>((config->Flag2Bit5 != 0 ? 0x20 : 0) | (config->Flag2Bit6 != 0 ? 0x40 : 0));
    // The frequency first; the phase delay only once the frequency is taken.
    if (dravo_aci_set_input_pin_cfg(&state->hw, input, kCguSetFrequency, flags2, config->Frequency, 0) != DRAVO_SUCCESS ||
        dravo_aci_set_input_pin_cfg(&state->hw, input, kCguSetPhaseDelay, flags2, 0,
                                    static_cast<int32_t>(config->PhaseDelay)) != DRAVO_SUCCESS) {
        // Reached when either command fails. If it was the second one, the new frequency has
        // already been taken and is not put back here.
        return CguFailed(handle, "Error: Failed to set CGU input configuration\n");
    }
    return CguEnd(handle, KOP_SUCCESS);
}

// ---- alternate RAM ----

uint32_t _KopRuvikGetAltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    // The size is a constant, so the firmware is not asked and no claim is needed. The handle is
    // still checked, before the pointer.
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    *size = KOP_DRAVO_ALT_RAM_DWORDS;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    uint32_t size = 0;
    // The size query comes before this function's own handle and pointer checks, so its failure is
    // reported as a read failure whatever the cause.
    if (!AltRamSize(handle, &size)) return KOP_ALTRAM_READ_FAILED;
    if (address >= size) {
        KopDebugPrint(kFwLogCommandFailure, "_KopRuvikReadAltRam32: address: %x is beyond AltRAM size\n", address);
        return KOP_SUCCESS;
    }
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    // Claimed only after the size query and the argument checks, so the claim covers a single
    // firmware command.
    if (!FwTakeTools(handle, &status)) return status;
    // A failed read leaves nothing in *value, so it must not answer success.
    if (dravo_aci_alternate_read(&state->hw, address, value, kAltRamNoSecondAddress, nullptr) != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLogCommandFailure, "_KopRuvikReadAltRam32: read failed at address: %x\n", address);
        // Sets the status and runs on to the release; returning from here would leave the claim
        // taken.
        status = KOP_ALTRAM_READ_FAILED;
    }
    _KopDravoReleaseToolsAci(handle);
    return status;
}

uint32_t _KopRuvikWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    uint32_t size = 0;
    // Same order as the read, with the write's own failure code when the size cannot be obtained.
    if (!AltRamSize(handle, &size)) return KOP_ALTRAM_WRITE_FAILED;
    if (address >= size) {
        KopDebugPrint(kFwLogCommandFailure, "_KopRuvikWriteAltRam32: address: %x is beyond AltRAM size\n", address);
        return KOP_SUCCESS;
    }
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    if (!FwTakeTools(handle, &status)) return status;
    if (dravo_aci_alternate_write(&state->hw, address, value, kAltRamNoSecondAddress, 0) != DRAVO_SUCCESS) {
        KopDebugPrint(kFwLogCommandFailure, "_KopRuvikWriteAltRam32: write failed at address: %x\n", address);
        // As in the read, the failure is only noted, so that the release below runs for both
        // outcomes.
        status = KOP_ALTRAM_WRITE_FAILED;
    }
    _KopDravoReleaseToolsAci(handle);
    return status;
}
