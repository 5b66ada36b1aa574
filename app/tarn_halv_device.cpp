// The 100G family's operations: base-driver, recovery and firmware-version checks, the port
// options (Get/Set Port Options admin commands, option names, the device-view answers), and the
// tx_balancing and S-IOV settings kept in the NVM, the family's descriptor and its operation filler.
#include <cstdio>
#include <cstring>

#include "tarn_ops.h"

#define TARN_MODULE_NAME "tarn_halv_device"

namespace {

void Put16(uint8_t* bytes, uint32_t position, uint16_t value) {
    bytes[position] = static_cast<uint8_t>(value);
    bytes[position + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t Get16(const uint8_t* bytes, uint32_t position) {
    return static_cast<uint16_t>(bytes[position] | bytes[position + 1] << 8);
}

uint32_t Get32(const uint8_t* bytes, uint32_t position) {
    return uint32_t{Get16(bytes, position)} | uint32_t{Get16(bytes, position + 2)} << 16;
}

void CopyText(char* destination, uint32_t size, const char* source) { std::snprintf(destination, size, "%s", source); }

// The active option of a device whose options were read, else null.
const TARN_PORT_OPTION* ActiveOptionOf(TARN_DEVICE* device) {
    if (device == nullptr || device->PortOptionsState != TARN_PORT_OPTIONS_READ || device->Options == nullptr ||
        device->ActiveOption >= TARN_HALV_MAX_PORT_OPTIONS) {
        return nullptr;
    }
    return &device->Options[device->ActiveOption];
}

void FreeOptions(TARN_DEVICE* device) {
    if (device->PortOptionsState == TARN_PORT_OPTIONS_READ) KOP_FREE(device->Options);
    device->Options = nullptr;
    device->OptionCount = 0;
    device->PortOptionsState = TARN_PORT_OPTIONS_NOT_READ;
}

// Connector of each 100G device id; an id that is not listed, or a row without text, reads "N/A".
struct TARN_CONNECTOR_ROW {
    uint16_t DeviceId;
    const char* Connector;
};
constexpr TARN_CONNECTOR_ROW kConnectorTable[] = {
    {0x1000, "QSFP28"}, {0x1001, "QSFP28"}, {0x1002, "QSFP28"}, {0x1003, "SFP28"},
    {0x1006, "QSFP28"}, {0x1007, "QSFP28"}, {0x1008, "QSFP28"},
};

}  // namespace

// ---- speeds, lanes and names ----

uint32_t _TarnHalvSpeedIndexFromCode(uint8_t code) {
    static constexpr uint8_t kIndexes[8] = {1, 2, 3, 4, 5, 6, 8, 9};
    return code < 8 ? kIndexes[code] : 0;
}

const char* _TarnHalvGetSpeedName(uint32_t speed_index) {
    static constexpr const char* kNames[] = {"-", "0.1", "1", "2.5", "5", "10", "25", "-", "50", "100"};
    return speed_index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[speed_index] : "-";
}

const char* _TarnHalvGetLanesPerPfText(uint32_t speed_index) {
    static constexpr const char* kLanes[] = {"N/A", "1", "1", "1", "1", "1", "1", "4", "2", "4"};
    return speed_index < sizeof(kLanes) / sizeof(kLanes[0]) ? kLanes[speed_index] : "N/A";
}

void _TarnHalvAppendLaneGroup(char* text, uint32_t size, uint32_t speed_index, uint32_t count) {
    if (text == nullptr || size == 0) return;
    const size_t used = std::strlen(text);
    if (used + 1 >= size) return;
    char group[32];
    if (count > 1) {
        std::snprintf(group, sizeof(group), "%s%ux%s", used != 0 ? "+" : "", count, _TarnHalvGetSpeedName(speed_index));
    } else {
        std::snprintf(group, sizeof(group), "%s%s", used != 0 ? "+" : "", _TarnHalvGetSpeedName(speed_index));
    }
    std::snprintf(text + used, size - used, "%s", group);
}

namespace {

// Groups the lanes of one quad that have a speed into runs of equal speed (lanes without speed are
// skipped and do not end a run).
void BuildQuadText(const uint32_t* lanes, char* text, uint32_t size) {
    text[0] = '\0';
    uint32_t lane = 0;
    while (lane < 4 && lanes[lane] == 0) ++lane;
    if (lane == 4) return;
    uint32_t speed = lanes[lane];
    uint32_t count = 1;
    for (++lane; lane < 4; ++lane) {
        if (lanes[lane] == 0) continue;
        if (lanes[lane] == speed) {
            ++count;
        } else {
            _TarnHalvAppendLaneGroup(text, size, speed, count);
            speed = lanes[lane];
            count = 1;
        }
    }
    _TarnHalvAppendLaneGroup(text, size, speed, count);
}

}  // namespace

void _TarnHalvBuildOptionNameFromLanes(const uint32_t* lane_speeds, char* name, uint32_t size) {
    if (name == nullptr || size == 0) return;
    name[0] = '\0';
    if (lane_speeds == nullptr) return;
    char first[TARN_PORT_OPTION_NAME_SIZE];
    char second[TARN_PORT_OPTION_NAME_SIZE];
    BuildQuadText(lane_speeds, first, sizeof(first));
    if (first[0] == '\0') return;
    BuildQuadText(lane_speeds + 4, second, sizeof(second));
    // A name longer than the buffer is cut to fit.
    if (second[0] == '\0') {
        KopStringCopy(name, size, first, size);
    } else if (std::strcmp(first, second) != 0) {
        KopStringCopy(name, size, first, size);
        KopStringConcatenate(name, size, "-", 1);
        KopStringConcatenate(name, size, second, size);
    } else if (std::strncmp(first, "4x", 2) == 0) {
        KopStringCopy(name, size, "8", size);
        KopStringConcatenate(name, size, first + 1, size);
    } else {
        KopStringCopy(name, size, first[1] != 'x' ? "2x1x" : "2x", size);
        KopStringConcatenate(name, size, first, size);
    }
}

void _TarnHalvBuildPortOptionName(TARN_DEVICE* device) {
    if (device == nullptr || device->Options == nullptr) return;
    for (uint32_t i = 0; i < device->OptionCount; ++i) {
        TARN_PORT_OPTION& option = device->Options[i];
        _TarnHalvBuildOptionNameFromLanes(option.LaneSpeeds, option.Name, sizeof(option.Name));
    }
}

bool _TarnHalvUsesLongOptionElements(TARN_DEVICE* device) {
    if (device == nullptr) return false;
    if (device->ApiMajor != 1) return device->ApiMajor > 1;
    if (device->ApiMinor != 7) return device->ApiMinor > 7;
    return device->ApiPatch >= 7;
}

// ---- reading the options ----

namespace {

void DumpGetPortOptions(TARN_DEVICE* device, const uint8_t* descriptor, const uint8_t* buffer, uint32_t element_size,
                        uint32_t buffer_size) {
    const uint32_t c = TARN_DEBUG_AQ_DUMP;
    if (!TarnIsDebugLogOn(c)) return;  // the buffer's hex lines are built only for a log that takes them
    TarnDebugLog(c, "Get Port Option AQC\n");
    TarnDebugLog(c, "opcode              : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_OPCODE));
    TarnDebugLog(c, "flags               : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_FLAGS));
    TarnDebugLog(c, "retval              : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_RETVAL));
    TarnDebugLog(c, "lport_num_valid     : 0x%X\n", descriptor[TARN_HALV_AQ_LPORT_NUM_VALID]);
    TarnDebugLog(c, "lport_num           : 0x%X\n", descriptor[TARN_HALV_AQ_LPORT_NUM]);
    TarnDebugLog(c, "Get Port Option Description\n");
    TarnDebugLog(c, "return value:         %d\n", Get16(descriptor, TARN_HALV_AQ_RETVAL));
    TarnDebugLog(c, "port_options_count:   0x%x\n", descriptor[TARN_HALV_AQ_PORT_OPTIONS_COUNT]);
    TarnDebugLog(c, "innermost_phy_index:  0x%x\n", descriptor[TARN_HALV_AQ_INNERMOST_PHY_INDEX]);
    TarnDebugLog(c, "port_options:         0x%x\n", descriptor[TARN_HALV_AQ_PORT_OPTIONS]);
    TarnDebugLog(c, "addr_high:            0x%x\n", Get32(descriptor, TARN_HALV_AQ_ADDR_HIGH));
    TarnDebugLog(c, "addr_low:             0x%x\n", Get32(descriptor, TARN_HALV_AQ_ADDR_LOW));
    char line[1024];
    size_t used = std::snprintf(line, sizeof(line), "buffer:               ");
    for (uint32_t i = 0; i < buffer_size && used < sizeof(line); ++i) {
        if (i != 0 && i % element_size == 0) {
            used += std::snprintf(line + used, sizeof(line) - used, "\n                      ");
            if (used >= sizeof(line)) break;
        }
        used += std::snprintf(line + used, sizeof(line) - used, "%02X ", buffer[i]);
    }
    TarnDebugLog(c, "%s\n", line);
    TarnDebugLog(c, "ActiveOption:         %d\n", device->ActiveOption);
    TarnDebugLog(c, "IsActiveOptionForced: %d\n", device->ActiveOptionForced);
    TarnDebugLog(c, "IsActiveOptionValid:  %d\n", device->ActiveOptionValid);
    TarnDebugLog(c, "PendingOption:        %d\n", device->PendingOption);
    TarnDebugLog(c, "IsPendingOptionValid: %d\n", device->PendingOptionValid);
    for (uint32_t i = 0; i < device->OptionCount; ++i) {
        const TARN_PORT_OPTION& option = device->Options[i];
        TarnDebugLog(c, "  IsOptionInvalid:    %d\n", option.Invalid);
        TarnDebugLog(c, "  PmdCount:           %d\n", option.PmdCount);
        const uint32_t* s = option.LaneSpeeds;
        TarnDebugLog(c, "    Speed:            %d %d %d %d %d %d %d %d \n", s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                     s[7]);
    }
}

// Takes the device bytes and the option count from the answer of logical port 0 and allocates the
// option array: always TARN_HALV_MAX_PORT_OPTIONS entries, so that the 4-bit active and pending
// indexes name an entry; the entries beyond the count are marked invalid. A count above the
// buffer's 16 elements is cut to 16.
uint32_t TakeFirstAnswer(TARN_DEVICE* device, const uint8_t* descriptor) {
    const uint8_t options = descriptor[TARN_HALV_AQ_PORT_OPTIONS];
    const uint8_t pending = descriptor[TARN_HALV_AQ_PENDING_OPTION];
    device->ActiveOption = options & 0x0F;
    device->ActiveOptionForced = (options >> 6) & 1;
    device->ActiveOptionValid = (options >> 7) & 1;
    device->PendingOption = pending & 0x0F;
    device->PendingOptionValid = (pending >> 7) & 1;
    uint32_t count = descriptor[TARN_HALV_AQ_PORT_OPTIONS_COUNT];
    if (count > TARN_HALV_MAX_PORT_OPTIONS) {
        TARN_LOG_STATUS("Port options count exceeds the option buffer", count);
        count = TARN_HALV_MAX_PORT_OPTIONS;
    }
    auto* array = static_cast<TARN_PORT_OPTION*>(KOP_ALLOCATE(TARN_HALV_MAX_PORT_OPTIONS * sizeof(TARN_PORT_OPTION)));
    if (array == nullptr) {
        TARN_LOG_TEXT("KopAllocateMemory returns NULL");
        return TARN_OUT_OF_MEMORY;
    }
    for (uint32_t i = count; i < TARN_HALV_MAX_PORT_OPTIONS; ++i) array[i].Invalid = 1;
    device->Options = array;
    device->OptionCount = count;
    device->PortOptionsState = TARN_PORT_OPTIONS_READ;
    // An index that names no option is not a valid choice: the active one is then reported as an
    // invalid active option, the pending one as no pending option.
    if (device->ActiveOption >= count) {
        TARN_LOG_STATUS("Active port option outside the options", device->ActiveOption);
        device->ActiveOptionValid = 0;
    }
    if (device->PendingOptionValid != 0 && device->PendingOption >= count) {
        TARN_LOG_STATUS("Pending port option outside the options", device->PendingOption);
        device->PendingOptionValid = 0;
    }
    return TARN_SUCCESS;
}

// The elements of one logical port's answer: the lane speed of `port` in every option and the PMD
// counts, which must agree between the queries of an option that is not invalid.
uint32_t TakeElements(TARN_DEVICE* device, uint32_t port, const uint8_t* buffer, uint32_t element_size) {
    for (uint32_t i = 0; i < device->OptionCount; ++i) {
        TARN_PORT_OPTION& option = device->Options[i];
        const uint8_t* element = buffer + i * element_size;
        const uint8_t pmd_count = element[0] & 0x0F;
        const uint8_t code = element[1] & 0x0F;
        option.Invalid = (element[0] >> 4) & 1;
        option.LaneSpeeds[port] = _TarnHalvSpeedIndexFromCode(code);
        if (code == 15) continue;
        if (option.PmdCount == 0) {
            option.PmdCount = pmd_count;
        } else if (option.PmdCount != pmd_count && option.Invalid == 0) {
            TarnDebugLog(TARN_DEBUG_FLOW, "%s:%s:%d: %s %d\n", TARN_MODULE_NAME, __func__, __LINE__,
                         "Port configuration is corrupted. PMD Count is not consistent across option ", i);
            return TARN_CORRUPTED_PORT_CONFIG;
        }
    }
    return TARN_SUCCESS;
}

// Every valid option has as many lanes with a speed as its PMD count.
uint32_t CheckLaneCounts(TARN_DEVICE* device) {
    uint32_t result = TARN_SUCCESS;
    for (uint32_t i = 0; i < device->OptionCount; ++i) {
        const TARN_PORT_OPTION& option = device->Options[i];
        if (option.Invalid != 0) continue;
        uint32_t lanes = 0;
        for (uint32_t speed : option.LaneSpeeds) lanes += speed != 0 ? 1 : 0;
        if (lanes != option.PmdCount) {
            TarnDebugLog(TARN_DEBUG_FLOW, "%s:%s:%d: %s %d\n", TARN_MODULE_NAME, __func__, __LINE__,
                         "Port configuration is corrupted. PMD Count is not aligned with Port Speed Count - option ",
                         i);
            result = TARN_CORRUPTED_PORT_CONFIG;
        }
    }
    return result;
}

}  // namespace

uint32_t _TarnHalvGetPortOptions(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_INVALID_PARAMETER;
    FreeOptions(device);
    const uint32_t element_size =
        _TarnHalvUsesLongOptionElements(device) ? TARN_HALV_LONG_ELEMENT_SIZE : TARN_HALV_SHORT_ELEMENT_SIZE;
    const uint32_t buffer_size = element_size * TARN_HALV_MAX_PORT_OPTIONS;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(buffer_size));
    if (buffer == nullptr) {
        TARN_LOG_TEXT("KopAllocateMemory returns NULL");
        return TARN_OUT_OF_MEMORY;
    }
    uint32_t result = TARN_SUCCESS;
    for (uint32_t port = 0; port < TARN_HALV_LANE_COUNT; ++port) {
        std::memset(buffer, 0, buffer_size);
        uint8_t descriptor[TARN_HALV_AQ_DESC_SIZE] = {};
        Put16(descriptor, TARN_HALV_AQ_FLAGS, TARN_HALV_AQ_FLAG_BUF | TARN_HALV_AQ_FLAG_SI);
        Put16(descriptor, TARN_HALV_AQ_OPCODE, TARN_HALV_AQC_GET_PORT_OPTIONS);
        descriptor[TARN_HALV_AQ_LPORT_NUM] = static_cast<uint8_t>(port);
        descriptor[TARN_HALV_AQ_LPORT_NUM_VALID] = 1;
        uint32_t status = KopSendAdminQCmd(handle, descriptor, sizeof(descriptor), buffer, buffer_size, 0);
        if (status != KOP_SUCCESS) {
            TarnDebugLog(TARN_DEBUG_AQ_DUMP | TARN_DEBUG_AQ_FAILURE, "KopSendAdminQCmd status 0x%X\n", status);
            result = TARN_CANNOT_ACCESS_DEVICE;
            break;
        }
        if (port == 0) {
            result = TakeFirstAnswer(device, descriptor);
            if (result != TARN_SUCCESS) break;
        }
        result = TakeElements(device, port, buffer, element_size);
        if (result != TARN_SUCCESS) break;
        DumpGetPortOptions(device, descriptor, buffer, element_size, buffer_size);
    }
    KOP_FREE(buffer);
    if (result != TARN_SUCCESS) return result;

    result = CheckLaneCounts(device);
    _TarnHalvBuildPortOptionName(device);
    CopyText(device->Description, sizeof(device->Description), device->Options[device->ActiveOption].Name);
    return result;
}

// ---- setting an option ----

namespace {

// "o<n>": n in decimal. False for anything else after the "o".
bool ParseOptionNumber(const char* text, uint32_t* number) {
    if (text[0] == '\0') return false;
    uint32_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*c - '0');
        if (value > 0xFFFF) return false;
    }
    *number = value;
    return true;
}

void DumpSetPortOption(const uint8_t* descriptor) {
    const uint32_t c = TARN_DEBUG_AQ_DUMP;
    TarnDebugLog(c, "Set Port Option AQC\n");
    TarnDebugLog(c, "opcode              : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_OPCODE));
    TarnDebugLog(c, "flags               : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_FLAGS));
    TarnDebugLog(c, "retval              : 0x%X\n", Get16(descriptor, TARN_HALV_AQ_RETVAL));
    TarnDebugLog(c, "lport_num           : 0x%X\n", descriptor[TARN_HALV_AQ_LPORT_NUM]);
    TarnDebugLog(c, "lport_num_valid     : 0x%X\n", descriptor[TARN_HALV_AQ_LPORT_NUM_VALID]);
    TarnDebugLog(c, "selected_port_option: 0x%X\n", descriptor[TARN_HALV_AQ_SELECTED_PORT_OPTION]);
}

// Set Port Option with the index; a failure is logged with the firmware's return value.
uint32_t SendSetPortOption(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    uint8_t descriptor[TARN_HALV_AQ_DESC_SIZE] = {};
    Put16(descriptor, TARN_HALV_AQ_FLAGS, TARN_HALV_AQ_FLAG_SI);
    Put16(descriptor, TARN_HALV_AQ_OPCODE, TARN_HALV_AQC_SET_PORT_OPTION);
    descriptor[TARN_HALV_AQ_LPORT_NUM] = 0;
    descriptor[TARN_HALV_AQ_LPORT_NUM_VALID] = 1;
    descriptor[TARN_HALV_AQ_SELECTED_PORT_OPTION] = static_cast<uint8_t>(index);
    uint32_t status = KopSendAdminQCmd(handle, descriptor, sizeof(descriptor), nullptr, 0, 0);
    DumpSetPortOption(descriptor);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopSendAdminQCmd status", status);
        TARN_LOG_STATUS("AQC error", Get16(descriptor, TARN_HALV_AQ_RETVAL));
    }
    return status;
}

}  // namespace

uint32_t _TarnHalvSetPortOption(TARN_DEVICE* device, const char* option) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr || option == nullptr) return TARN_INVALID_PARAMETER;

    uint32_t pending = 0;
    uint32_t status = KopIsPendingUpdate(handle, &pending);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopIsPendingUpdate status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    if ((pending & TARN_PENDING_NVM_BANK_UPDATE) != 0) {
        TARN_LOG_TEXT("Pending updates is detected.");
        return TARN_PENDING_REBOOT;
    }

    uint32_t index = 0;
    if (option[0] == 'o') {
        // By number: any option the firmware counts, valid or not. The count comes from the read;
        // a read that found the options inconsistent still knows it.
        uint32_t number = 0;
        status = _TarnHalvGetPortOptions(device);
        if (status != TARN_SUCCESS) TARN_LOG_STATUS("_TarnHalvGetPortOptions status", status);
        if (status != TARN_SUCCESS &&
            (status != TARN_CORRUPTED_PORT_CONFIG || device->PortOptionsState != TARN_PORT_OPTIONS_READ)) {
            return status;
        }
        if (!ParseOptionNumber(option + 1, &number) || number >= device->OptionCount) {
            TARN_LOG_TEXT("Specified port option is not available for the device.");
            return TARN_PORT_CONFIG_NOT_SUPPORTED;
        }
        index = number;
    } else {
        status = _TarnHalvGetPortOptions(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("_TarnHalvGetPortOptions status", status);
            return status;
        }
        uint32_t i = 0;
        while (i < device->OptionCount &&
               (device->Options[i].Invalid != 0 || std::strcmp(device->Options[i].Name, option) != 0)) {
            ++i;
        }
        if (i == device->OptionCount) {
            TARN_LOG_TEXT("Specified port option is not available for the device.");
            return TARN_PORT_CONFIG_NOT_SUPPORTED;
        }
        if (i == device->ActiveOption) return TARN_SAME_PORT_OPTION;
        if (i == device->PendingOption && device->PendingOptionValid != 0) return TARN_PORT_OPTION_PENDING;
        index = i;
    }

    // The option the firmware holds for the next restart before the change: the pending one, or
    // the active one when none is pending (choosing the active option withdraws a pending one).
    const uint32_t earlier = device->PendingOptionValid != 0 ? device->PendingOption : device->ActiveOption;
    if (SendSetPortOption(handle, index) != KOP_SUCCESS) return TARN_CANNOT_ACCESS_DEVICE;
    status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopUpdateEepromChecksum status", status);
        // The firmware took the new option: the earlier choice goes back and is committed again,
        // so that the failed run leaves the adapter as it was. When the firmware does not take it
        // back, the new option may stay pending and the user is told so.
        if (SendSetPortOption(handle, earlier) != KOP_SUCCESS) {
            TarnPrintColumns("Port option %s may stay pending until the next restart.\n", option);
        } else if (KopUpdateEepromChecksum(handle) != KOP_SUCCESS) {
            TARN_LOG_TEXT("Checksum update after restoring the port option failed");
        }
        return TARN_SET_PORT_CONFIG_FAILED;
    }
    return TARN_SUCCESS;
}

// ---- printing and the device-view answers ----

uint32_t _TarnHalvPrintPortOptions(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    if (device == nullptr || device->PortOptionsState != TARN_PORT_OPTIONS_READ || device->Options == nullptr) {
        return TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED;
    }
    static constexpr const char* kHeader[] = {
        "Available Port Options:",
        "==========================================================================",
        "        Port                             Quad 0           Quad 1          ",
        "Option  Option (Gbps)                    L0  L1  L2  L3   L4  L5  L6  L7  ",
        "======= =============================    ================ ================",
    };
    for (const char* line : kHeader) std::printf("%s\n", line);
    for (uint32_t i = 0; i < device->OptionCount; ++i) {
        const TARN_PORT_OPTION& option = device->Options[i];
        if (option.Invalid != 0) continue;
        const char* mark = " ";
        if (i == device->ActiveOption) {
            mark = "Active";
        } else if (i == device->PendingOption && device->PendingOptionValid != 0) {
            mark = "Pending";
        }
        const uint32_t* s = option.LaneSpeeds;
        TarnPrintColumns("%-7s %#29s -> %3.3s %3.3s %3.3s %3.3s  %3.3s %3.3s %3.3s %3.3s\n", mark, option.Name,
                         _TarnHalvGetSpeedName(s[0]), _TarnHalvGetSpeedName(s[1]), _TarnHalvGetSpeedName(s[2]),
                         _TarnHalvGetSpeedName(s[3]), _TarnHalvGetSpeedName(s[4]), _TarnHalvGetSpeedName(s[5]),
                         _TarnHalvGetSpeedName(s[6]), _TarnHalvGetSpeedName(s[7]));
    }
    if (!TarnIsActivePortOptionValid(device)) {
        std::printf("\nAn invalid port option is set as the active port option.\n");
        return TARN_CORRUPTED_PORT_CONFIG;
    }
    return TARN_SUCCESS;
}

// The lane of the active option that is the (port + 1)-th lane with a speed; 1 when there is none.
uint32_t _TarnHalvGetPfLane(TARN_DEVICE* device, uint32_t port, uint32_t* lane) {
    if (device == nullptr || lane == nullptr || port >= TarnDevicePortCount(device)) return TARN_INVALID_PARAMETER;
    const TARN_PORT_OPTION* option = ActiveOptionOf(device);
    if (option == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t seen = 0;
    for (uint32_t n = 0; n < TARN_HALV_LANE_COUNT; ++n) {
        if (option->LaneSpeeds[n] == 0) continue;
        if (seen == port) {
            *lane = n;
            return TARN_SUCCESS;
        }
        ++seen;
    }
    return TARN_INVALID_PARAMETER;
}

const char* _TarnHalvGetPortSpeed(TARN_DEVICE* device, uint32_t port) {
    if (ActiveOptionOf(device) == nullptr) return "N/A";
    uint32_t lane = 0;
    uint32_t status = _TarnHalvGetPfLane(device, port, &lane);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvGetLaneNumber status", status);
        return "N/A";
    }
    return _TarnHalvGetSpeedName(ActiveOptionOf(device)->LaneSpeeds[lane]);
}

const char* _TarnHalvGetLanesPerPfCount(TARN_DEVICE* device, uint32_t port) {
    if (ActiveOptionOf(device) == nullptr) return "N/A";
    uint32_t lane = 0;
    uint32_t status = _TarnHalvGetPfLane(device, port, &lane);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvGetLaneNumber status", status);
        return "N/A";
    }
    return _TarnHalvGetLanesPerPfText(ActiveOptionOf(device)->LaneSpeeds[lane]);
}

const char* _TarnHalvGetQuadsCount(TARN_DEVICE* device) {
    const TARN_PORT_OPTION* option = ActiveOptionOf(device);
    if (option == nullptr) return "N/A";
    for (uint32_t n = 4; n < TARN_HALV_LANE_COUNT; ++n) {
        if (option->LaneSpeeds[n] != 0) return "Dual";
    }
    return "Single";
}

const char* _TarnHalvGetConnectorType(TARN_DEVICE* device, uint32_t port) {
    if (device == nullptr || port >= TarnDevicePortCount(device)) return "N/A";
    KOP_DEVICE_LOCATION location{};
    uint32_t status = TarnGetPciLocation(device, &location);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return "N/A";
    }
    KOP_DEVICE information{};
    status = KopGetDeviceInformation(location, &information);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetDeviceInformation status", status);
        return "N/A";
    }
    for (const auto& row : kConnectorTable) {
        if (row.DeviceId == information.DeviceId) return row.Connector != nullptr ? row.Connector : "N/A";
    }
    return "N/A";
}

// ---- base driver, recovery, firmware version ----

uint32_t _TarnHalvCheckBaseDriverCapability(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_DEVICE_LOCATION location{};
    uint32_t status = TarnGetPciLocation(device, &location);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return status;
    }
    char version[32] = {};
    status = KopGetBaseDriverVersionByLocation(&location, version, sizeof(version));
    if (status == KOP_SUCCESS) return TARN_SUCCESS;
    TARN_LOG_STATUS("KopGetBaseDriverVersionByLocation status", status);
    if (status == KOP_NOT_IMPLEMENTED) return TARN_SUCCESS;
    if (status == KOP_BASE_DRIVER_NOT_FOUND) {
        device->DeviceStatus = TARN_DEVICE_NO_BASE_DRIVER;
        return TARN_BASE_DRIVER_NOT_AVAILABLE;
    }
    device->DeviceStatus = TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED;
    return TARN_BASE_DRIVER_NOT_SUPPORTED;
}

uint32_t _TarnHalvCheckFwRecoveryMode(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t mode = 0;
    uint32_t status = KopGetFirmwareRecoveryMode(handle, &mode);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopGetFirmwareRecoveryMode status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return mode == 6 ? TARN_RECOVERY_MODE : TARN_SUCCESS;
}

// The versions are read in place from the hardware record the 100G module keeps for the handle.
uint32_t _TarnHalvGetFirmwareVersion(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_INVALID_PARAMETER;
    uint16_t versions[6] = {};
    uint32_t status = _KopHalvReadHardwareVersions(handle, versions);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("_KopHalvReadHardwareVersions status", status);
        return status == KOP_NOT_IMPLEMENTED ? TARN_NOT_IMPLEMENTED : TARN_CANNOT_ACCESS_ADAPTER;
    }
    device->FwMajor = versions[0];
    device->FwMinor = versions[1];
    device->FwPatch = versions[2];
    device->ApiMajor = versions[3];
    device->ApiMinor = versions[4];
    device->ApiPatch = versions[5];
    const KOP_DEVICE_LOCATION& location = handle->Location;
    TarnDebugLog(TARN_DEBUG_FLOW, "[%02u:%03u:%03u:%02u] FW: %d.%d.%d API: %d.%d.%d\n", TarnLocationSegment(location),
                 TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location),
                 device->FwMajor, device->FwMinor, device->FwPatch, device->ApiMajor, device->ApiMinor,
                 device->ApiPatch);
    return TARN_SUCCESS;
}

// ---- tx_balancing ----

uint32_t _TarnHalvValidateTxbalancingRequest(TARN_DEVICE* device) {
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    if (!_TarnIsCapabilitySet(device, TARN_CAPABILITY_TX_SCHED_TOPO)) {
        TARN_LOG_TEXT("HALV_AQC_CAPS_TX_SCHED_TOPO_COMP_MODE not supported.");
        return TARN_FEATURE_NOT_SUPPORTED;
    }
    return TARN_SUCCESS;
}

namespace {

// Reads the setting into the device record and gives the record's first data word as it was.
uint32_t ReadTxbalancingWord(TARN_DEVICE* device, uint16_t* earlier) {
    uint32_t status = _TarnHalvValidateTxbalancingRequest(device);
    if (status != TARN_SUCCESS) return status;
    uint16_t pfa = 0;
    status = _TarnGetPfaOffset(device, &pfa);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnGetPfaOffset status", status);
        return status;
    }
    uint16_t word = 0;
    uint16_t length = 1;
    status = _TarnReadTlv(device, pfa, TARN_TLV_TX_BALANCING, &word, &length);
    if (status == TARN_SUCCESS && length == 0) {
        // A record without data words holds no setting to read.
        TARN_LOG_TEXT("tx_balancing record holds no data");
        return TARN_NVM_RECORD_TOO_SMALL;
    }
    if (status == TARN_UNKNOWN_MODE_OR_RECORD) {
        TARN_LOG_STATUS("_TarnReadTlv status", status);
        device->TxBalancingState = TARN_FEATURE_STATE_UNKNOWN;
        return TARN_FEATURE_NOT_SUPPORTED;
    }
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnReadTlv status", status);
        return status;
    }
    device->TxBalancingState = (word & TARN_TX_BALANCING_ENABLED) != 0 ? TARN_FEATURE_ENABLED : TARN_FEATURE_DISABLED;
    *earlier = word;
    return TARN_SUCCESS;
}

}  // namespace

uint32_t _TarnHalvGetTxbalancing(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    uint16_t word = 0;
    return ReadTxbalancingWord(device, &word);
}

uint32_t _TarnHalvModifyTxbalancingTlv(TARN_DEVICE* device, uint32_t mode) {
    uint16_t pfa = 0;
    uint32_t status = _TarnGetPfaOffset(device, &pfa);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnGetPfaOffset status", status);
        return status;
    }
    const uint16_t word = mode == TARN_FEATURE_ENABLED ? TARN_TX_BALANCING_ENABLED : 0;
    status = _TarnModifyTlv(device, pfa, TARN_TLV_TX_BALANCING, &word, 1);
    if (status == TARN_UNKNOWN_MODE_OR_RECORD) {
        device->TxBalancingState = TARN_FEATURE_STATE_UNKNOWN;
        return TARN_FEATURE_NOT_SUPPORTED;
    }
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("_TarnModifyTlv status", status);
    return status;
}

uint32_t _TarnHalvSwitchTxbalancingInDevice(TARN_DEVICE* device, uint32_t mode) {
    uint32_t status = _TarnHalvModifyTxbalancingTlv(device, mode);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvModifyTxbalancingTlv status", status);
        return status;
    }
    device->TxBalancingState = mode;
    return TARN_SUCCESS;
}

// Commits the changed shadow RAM: the NVM checksum update.
uint32_t _TarnHalvDumpShadowram(TARN_DEVICE* device) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    uint32_t status = handle != nullptr ? KopUpdateEepromChecksum(handle) : KOP_ADAPTER_HANDLE_INVALID;
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopUpdateEepromChecksum status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

namespace {

// After a failed checksum update the shadow RAM holds the new setting with a stale checksum: the
// earlier word goes back (the checksum then holds again) and the checksum update runs once more.
void RestoreTxbalancing(TARN_DEVICE* device, uint16_t earlier) {
    uint16_t pfa = 0;
    uint32_t status = _TarnGetPfaOffset(device, &pfa);
    if (status == TARN_SUCCESS) status = _TarnModifyTlv(device, pfa, TARN_TLV_TX_BALANCING, &earlier, 1);
    if (status != TARN_SUCCESS) {
        // A command left unanswered keeps every later one from the firmware: the user is told.
        TARN_LOG_STATUS("tx_balancing setting could not be restored", status);
        std::printf("The tx_balancing change could not be undone and may show until the next restart.\n");
        return;
    }
    // The earlier word brings back the checksum that the flash holds, committed or not.
    device->TxBalancingState =
        (earlier & TARN_TX_BALANCING_ENABLED) != 0 ? TARN_FEATURE_ENABLED : TARN_FEATURE_DISABLED;
    status = _TarnHalvDumpShadowram(device);
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("_TarnHalvDumpShadowram status", status);
}

}  // namespace

uint32_t _TarnHalvSetTxbalancing(TARN_DEVICE* device, uint32_t mode) {
    TARN_LOG_ENTRY();
    if (device == nullptr || (mode != TARN_FEATURE_ENABLED && mode != TARN_FEATURE_DISABLED)) {
        return TARN_INVALID_PARAMETER;
    }
    uint32_t status = _TarnHalvValidateTxbalancingRequest(device);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvValidateTxbalancingRequest status", status);
        return status;
    }
    uint16_t earlier = 0;
    status = ReadTxbalancingWord(device, &earlier);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvGetTxbalancing status", status);
        return status;
    }
    if (device->TxBalancingState == mode) return TARN_FEATURE_ALREADY_SET;
    status = _TarnHalvSwitchTxbalancingInDevice(device, mode);
    if (status == TARN_CANNOT_ACCESS_ADAPTER) {
        // A write failed part way (the data word may be written, the length word not): the earlier
        // word goes back the same way.
        RestoreTxbalancing(device, earlier);
        return status;
    }
    if (status != TARN_SUCCESS) return status;
    status = _TarnHalvDumpShadowram(device);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvDumpShadowram status", status);
        RestoreTxbalancing(device, earlier);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

// ---- S-IOV ----

namespace {

uint32_t ReadSiovField(KOP_ADAPTER_HANDLE handle, uint16_t field, uint16_t* value) {
    uint8_t record[TARN_NVM_FEATURE_RECORD_SIZE] = {};
    uint16_t count = 0;
    uint32_t status = KopReadNvmFeatureConfig(handle, field, record, sizeof(record), &count);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopReadNvmFeatureConfig status", status);
        return TARN_CANNOT_ACCESS_DEVICE;
    }
    *value = Get16(record, 4);
    if (*value != TARN_FEATURE_ENABLED && *value != TARN_FEATURE_DISABLED) {
        TARN_LOG_STATUS("S-IOV field holds an invalid value", *value);
        return TARN_INVALID_IMAGE;
    }
    return TARN_SUCCESS;
}

uint32_t WriteSiovField(KOP_ADAPTER_HANDLE handle, uint16_t field, uint16_t value) {
    uint8_t record[TARN_NVM_FEATURE_RECORD_SIZE] = {};
    Put16(record, 0, field);
    Put16(record, 2, 0);
    Put16(record, 4, value);
    uint32_t status = KopWriteNvmFeatureConfig(handle, record, sizeof(record), 1);
    if (status != KOP_SUCCESS) TARN_LOG_STATUS("KopWriteNvmFeatureConfig status", status);
    return status;
}

}  // namespace

uint32_t _TarnHalvValidateSiovRequest(TARN_DEVICE* device) {
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    KOP_DEVICE_LOCATION location{};
    uint32_t status = TarnGetPciLocation(device, &location);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return status;
    }
    if (_KopGetDeviceMacType(&location) != TARN_MAC_TYPE_HALV_B) return TARN_FEATURE_NOT_SUPPORTED;
    return TARN_SUCCESS;
}

namespace {

// Reads S-IOV into the device record and gives the two fields' values.
uint32_t ReadSiovState(TARN_DEVICE* device, uint16_t* first, uint16_t* second) {
    uint32_t status = _TarnHalvValidateSiovRequest(device);
    if (status != TARN_SUCCESS) return status;
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_CANNOT_ACCESS_ADAPTER;
    status = ReadSiovField(handle, TARN_SIOV_FIELD_A, first);
    if (status != TARN_SUCCESS) return status;
    status = ReadSiovField(handle, TARN_SIOV_FIELD_B, second);
    if (status != TARN_SUCCESS) return status;
    device->SiovState = TARN_FEATURE_DISABLED;
    if (*first != *second) {
        TARN_LOG_TEXT("S-IOV settings disagree");
        return TARN_SIOV_SETTINGS_DISAGREE;
    }
    if (*first == TARN_FEATURE_ENABLED) device->SiovState = TARN_FEATURE_ENABLED;
    return TARN_SUCCESS;
}

}  // namespace

uint32_t _TarnHalvGetSiovMode(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    uint16_t first = 0;
    uint16_t second = 0;
    return ReadSiovState(device, &first, &second);
}

namespace {

// Said when a command left unanswered keeps the fields from getting their earlier values back.
constexpr const char* kSiovNotUndone =
    "The S-IOV change could not be undone: set S-IOV again to make its settings agree.\n";

// Writes the two fields with the values given, one by one; when the second write fails, the
// first field gets its earlier value back, so that a failed switch leaves the fields as they were.
uint32_t WriteSiovFields(KOP_ADAPTER_HANDLE handle, uint16_t first, uint16_t second, uint16_t earlier_first) {
    if (WriteSiovField(handle, TARN_SIOV_FIELD_A, first) != KOP_SUCCESS) return TARN_INVALID_IMAGE;
    if (WriteSiovField(handle, TARN_SIOV_FIELD_B, second) != KOP_SUCCESS) {
        if (WriteSiovField(handle, TARN_SIOV_FIELD_A, earlier_first) != KOP_SUCCESS) {
            TARN_LOG_TEXT("S-IOV field could not be restored");
            std::printf("%s", kSiovNotUndone);
        }
        return TARN_INVALID_IMAGE;
    }
    return TARN_SUCCESS;
}

}  // namespace

// Writes both fields with the mode; when the second write fails the first goes back to the other
// mode (both fields agreed before), so that the two do not disagree.
uint32_t _TarnHalvSwitchSiovInDevice(TARN_DEVICE* device, uint32_t mode) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_CANNOT_ACCESS_ADAPTER;
    const auto value = static_cast<uint16_t>(mode);
    const auto previous =
        static_cast<uint16_t>(mode == TARN_FEATURE_ENABLED ? TARN_FEATURE_DISABLED : TARN_FEATURE_ENABLED);
    uint32_t status = WriteSiovFields(handle, value, value, previous);
    if (status == TARN_SUCCESS) device->SiovState = mode;
    return status;
}

// Fields that disagree (left so by another tool or an interrupted change) are not a setting the
// utility can show, but a set brings them back: both are written with the requested mode.
uint32_t _TarnHalvSetSiovMode(TARN_DEVICE* device, uint32_t mode) {
    TARN_LOG_ENTRY();
    if (device == nullptr || (mode != TARN_FEATURE_ENABLED && mode != TARN_FEATURE_DISABLED)) {
        return TARN_INVALID_PARAMETER;
    }
    uint32_t status = _TarnHalvValidateSiovRequest(device);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvValidateSiovRequest status", status);
        return status;
    }
    // The values as they are, to write back when the change cannot be committed.
    uint16_t first = 0;
    uint16_t second = 0;
    status = ReadSiovState(device, &first, &second);
    if (status != TARN_SUCCESS && status != TARN_SIOV_SETTINGS_DISAGREE) {
        TARN_LOG_STATUS("_TarnHalvGetSiovMode status", status);
        return status;
    }
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (status == TARN_SIOV_SETTINGS_DISAGREE) {
        TARN_LOG_TEXT("S-IOV settings disagree: both are written");
        const auto value = static_cast<uint16_t>(mode);
        status = WriteSiovFields(handle, value, value, first);
        if (status == TARN_SUCCESS) device->SiovState = mode;
    } else if (device->SiovState == mode) {
        return TARN_FEATURE_ALREADY_SET;
    } else {
        status = _TarnHalvSwitchSiovInDevice(device, mode);
    }
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvSwitchSiovInDevice status", status);
        return status;
    }
    status = _TarnHalvDumpShadowram(device);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnHalvDumpShadowram status", status);
        // The fields hold the new setting that was not committed: both go back to what they held,
        // and the checksum update runs once more.
        if (WriteSiovFields(handle, first, second, static_cast<uint16_t>(mode)) != TARN_SUCCESS) {
            TARN_LOG_TEXT("S-IOV setting could not be restored");
            std::printf("%s", kSiovNotUndone);
        } else {
            device->SiovState = first == second ? first : TARN_FEATURE_DISABLED;
            if (_TarnHalvDumpShadowram(device) != TARN_SUCCESS) {
                TARN_LOG_TEXT("Checksum update after restoring S-IOV failed");
            }
        }
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

// ---- the descriptor and the table ----

namespace {

// Every device of the two 100G family codes the utility serves.
constexpr TARN_SUPPORTED_DEVICES HALV_SUPPORTED_DEVICES[] = {
    {TARN_MAC_TYPE_HALV_A, nullptr, 0},
    {TARN_MAC_TYPE_HALV_B, nullptr, 0},
    {0, nullptr, 0},
};

}  // namespace

const TARN_SUPPORTED_DEVICES* _TarnHalvGetSupportedDevices() { return HALV_SUPPORTED_DEVICES; }

uint32_t _TarnHalvInitializeTdiFunctions(TARN_DEVICE* device) {
    if (device == nullptr) return TARN_INVALID_PARAMETER;
    TARN_TDI_FUNCTIONS& f = device->Operations;
    f.CheckDriverCapability = _TarnHalvCheckBaseDriverCapability;
    f.CheckFwRecoveryMode = _TarnHalvCheckFwRecoveryMode;
    f.GetOptions = _TarnHalvGetPortOptions;
    f.SetPortOption = _TarnHalvSetPortOption;
    f.PrintPortOptions = _TarnHalvPrintPortOptions;
    f.GetFirmwareVersion = _TarnHalvGetFirmwareVersion;
    f.GetConnectorType = _TarnHalvGetConnectorType;
    f.GetPortSpeed = _TarnHalvGetPortSpeed;
    f.GetQuadsCount = _TarnHalvGetQuadsCount;
    f.GetLanesPerPfCount = _TarnHalvGetLanesPerPfCount;
    f.GetTxbalancingData = _TarnHalvGetTxbalancing;
    f.SetTxbalancing = _TarnHalvSetTxbalancing;
    f.GetSiovMode = _TarnHalvGetSiovMode;
    f.SetSiovMode = _TarnHalvSetSiovMode;
    return TARN_SUCCESS;
}

#undef TARN_MODULE_NAME
