// The utility's run: banner, command line, usage texts, the one command of the run, notices,
// closing messages and exit codes.
#include "tarn.h"

#include <cstring>

// Runs one command of an adapter utility, from the banner to the exit code. TarnMain parses the
// command line into the shared table Global_TarnCommandOptions, then prints help or builds the
// device list, initialises it with the selected index and carries out -devices, -get or -set.
// Later steps read their arguments back from that table, so parsing has to come first, and reading
// a text value cuts it in place. The final status selects both the closing message and the exit
// code from STATUS_TEXTS. The device list is released whether or not the command succeeded.
#define TARN_MODULE_NAME "tarn"

namespace {

constexpr uint32_t TARN_VERSION_MAJOR = 1;
constexpr uint32_t TARN_VERSION_MINOR = 0;
constexpr uint32_t TARN_VERSION_BUILD = 0;
constexpr uint32_t TARN_VERSION_FIX = 0;

// Closing message and exit code of each utility status; statuses without a message are internal.
struct TARN_STATUS_TEXT {
    const char* Message;
    int ExitCode;
};

// The status value is the index into this table, so the order of the rows must follow the status
// numbers, and a row inserted in the middle would shift the ones after it. Status 8, for example,
// gives "Error: Adapter in use." and exit code 10. A null message keeps the place of an internal
// status.
constexpr TARN_STATUS_TEXT STATUS_TEXTS[] = {
    {"All actions succeeded.", 0},
    {"Error: Invalid function parameters.", 100},
    {"Error: Function not implemented.", 100},
    {"Error: Cannot access the adapter.", 10},
    {"Error: Invalid image on the adapter.", 7},
    {"Error: Requested port configuration is not supported by this adapter.", 7},
    {"Error: Adapter does not support ports configuration feature.", 8},
    {"Error: QSFP+ configuration for selected adapter not supported by this tool version.", 8},
    {"Error: Adapter in use.", 10},
    {"Error: Cannot initialize adapter.", 10},
    {"Error: Cannot release adapter.", 10},
    {"Error: Incorrect command line parameter.", 5},
    {"Error: Invalid adapter selected.", 6},
    {"Error: Cannot allocate memory.", 9},
    {"Error: Base driver is not available for one or more adapters. Please ensure the driver is correctly attached "
     "to the device.",
     3},
    {"Error: Current driver version doesn't support features required by this utility. Please install newer driver "
     "version.",
     4},
    {"Error: PYX driver is not available for this adapter. Please ensure the driver is correctly attached to the "
     "device.",
     3},
    {"Device in recovery mode.", 14},
    {"Error: Cannot access device.", 10},
    {"No supported adapters found.", 1},
    {"Cannot open file.", 0},
    {"Error: Corrupted port configuration.", 12},
    {"Error: Set port configuration failed.", 11},
    {nullptr, 0},
    {"Cannot set new port option. Pending reboot detected.", 13},
    {nullptr, 0},
    {"Error: Requested feature is not supported on this device.", 15},
};
constexpr uint32_t STATUS_TEXT_COUNT = sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]);
constexpr const char* INTERNAL_ERROR_MESSAGE = "Internal error: unknown.";
constexpr int INTERNAL_ERROR_EXIT_CODE = 100;

constexpr const char* OPTIONS_USAGE =
    "Options:\n"
    "    -? [get | set] | -h [get | set] | -help [get | set]\n"
    "      Displays command line help if no argument is specified, otherwise usage help is printed for specified "
    "command line parameter.\n"
    "    -? (parameter) / -h (parameter) / -help (parameter)\n"
    "      Usage help for specific command line parameter.\n"
    "    -devices [branding | siov | tx_balancing]\n"
    "      Displays supported devices present in the system. If optional parameter is specified displays alternative "
    "view: 'branding' for branding view, 'siov' for S-IOV view, 'tx_balancing' for transmit topology scheduler "
    "view.\n"
    "    -get [siov | tx_balancing]\n"
    "      Displays device settings for specified feature and device. If no parameter is specified port "
    "configuration is displayed.\n"
    "    -nic=(device_index)\n"
    "      Selects device with specified index.\n"
    "    -set ('<option> | siov (enable | disable) | tx_balancing (enable | disable)')\n"
    "      Configures device with specified settings for specified feature. If only <option> setting is specified "
    "sets provided port option.\n"
    "    -location (Segment:Bus)\n"
    "      Selects device with specified PCIe Address.\n";

constexpr const char* GET_USAGE =
    "Usage:\n"
    " Get available port options for specified device:\n"
    "  tarn -nic=(device_index) -get\n"
    "  tarn -location=(Segment:Bus) -get\n"
    " Get S-IOV settings for specified device:\n"
    "  tarn -nic=<device_index> -get siov\n"
    " Get tx_balancing settings for specified device:\n"
    "  tarn -nic=<device_index> -get tx_balancing\n"
    "Where:\n"
    "  device_index - index returned by the tool invoked with -devices switch\n"
    "  Segment:Bus  - PCIe Address in one of following formats: X:X, X:XX, X:XXX, XX:X, XX:XX, XX:XXX\n";

constexpr const char* SET_USAGE =
    "Usage:\n"
    " Set port option for specified device:\n"
    "  tarn -nic=(device_index) -set (option)\n"
    "  tarn -location=(Segment:Bus) -set (option)\n"
    " Enable or disable S-IOV for specified device:\n"
    "  tarn -nic=<device_index> -set 'siov (enable | disable)'\n"
    " Enable or disable tx_balancing for specified device:\n"
    "  tarn -nic=<device_index> -set 'tx_balancing (enable | disable)'\n"
    "Where:\n"
    "  device_index - index returned by the tool invoked with -devices switch\n"
    "  option       - one of the options returned by the tool with '-get' switch\n"
    "  Segment:Bus  - PCIe Address in one of following formats: X:X, X:XX, X:XXX, XX:X, XX:XX, XX:XXX\n";

// When several of these are given, TarnPrintUsage takes its word from the first one present in
// this order.
constexpr const char* HELP_OPTIONS[] = {"h", "?", "help"};

// Which options an option needs at least one of, checked in this order.
struct TARN_OPTION_REQUIREMENT {
    const char* Option;
    // Unused places are null and must come last, because the error message stops at the first
    // null.
    const char* Partners[3];
};

// A selection and a command need each other: "-nic=1" alone fails on the "nic" row with "Parameter
// 'nic' requires 'get' or 'set' parameter." The -devices option has no row and can stand alone.
constexpr TARN_OPTION_REQUIREMENT Global_TarnOptionRequirements[] = {
    {"get", {"nic", "location", nullptr}},
    {"set", {"nic", "location", nullptr}},
    {"nic", {"get", "set", nullptr}},
    {"location", {"get", "set", nullptr}},
    {"debug_pyx_driver", {"devices", "get", "set"}},
};

// A null text equals no word, so callers can pass on a word that was not given. The comparison is
// case-sensitive.
bool Equals(const char* text, const char* word) { return text != nullptr && std::strcmp(text, word) == 0; }

bool IsBlank(char character) { return character == ' ' || character == '\t'; }

// The entry of the option table bearing the name, or null.
WEM_COMMAND_OPTION_TABLE* FindOption(const char* name) {
    // The option table holds no entry of this name, so the index returned for it serves as the
    // upper bound: a name counts as found only when its own index is lower.
    uint32_t count = WemGetCommandOptionIndex("WEM_END_OF_LIST", Global_TarnCommandOptions);
    uint32_t index = WemGetCommandOptionIndex(name, Global_TarnCommandOptions);
    return name != nullptr && index < count ? &Global_TarnCommandOptions[index] : nullptr;
}

// Prints the line of the parser's failure.
void PrintParseFailure(uint32_t status) {
    // The indexes start at -1 and the token at null, so that when the parser has no detail to
    // give, the messages below are printed without a name.
    int32_t table_index = -1;
    int32_t duplicate_index = -1;
    const char* token = nullptr;
    WemGetCommandLineLastError(&table_index, &duplicate_index, &token);
    const char* name = table_index >= 0 ? Global_TarnCommandOptions[table_index].Name : nullptr;
    switch (status) {
        case WEM_COMMAND_PARSE_LIST_MALFORMED:
            std::printf("Error: WEM_COMMAND_OPTION_TABLE was set up incorrectly.\n");
            break;
        case WEM_CONFLICT_DETECTED_COMMAND_LIST:
            std::printf("Error: Two conflicting parameters were detected.\n");
            if (name != nullptr) std::printf("Error in parameter \"%s\".\n", name);
            break;
        case WEM_INVALID_COMMAND_PARSE_OPTION:
            if (token != nullptr) {
                std::printf("Error: Bad command line parameter \"%s\".\n", token);
            } else {
                std::printf("Error: A parameter starting with / or - was not recognized.\n");
            }
            break;
        case WEM_NO_ADDITIONAL_PARAMETERS:
            if (name != nullptr) {
                std::printf("Error: Additional parameters were expected for \"%s\".\n", name);
            } else {
                std::printf("Error: Additional parameters were expected.\n");
            }
            break;
        case WEM_DUPLICATE_PARAMETER:
            if (name != nullptr) {
                std::printf("Error: Parameter \"%s\" was found on the command line more than once.\n", name);
            } else {
                std::printf("Error: Duplicate parameters present.\n");
            }
            break;
        default:
            std::printf("Error: General error in command line.\n");
            break;
    }
}

// The first word of the option's value must be empty or one of the words.
uint32_t CheckViewWord(const char* option, const char* const* words, size_t count) {
    if (!TarnIsCmdLineArgumentPresent(option)) return TARN_SUCCESS;
    char* word = nullptr;
    // Reading the word also cuts the stored value after it. For "-get 'siov extra'" the check sees
    // "siov", and later readers of the option find nothing more.
    if (TarnGetStringCmdLineArgument(option, &word, nullptr) != TARN_SUCCESS) return TARN_INVALID_PARAMETER;
    if (word == nullptr) return TARN_SUCCESS;
    for (size_t index = 0; index < count; index++) {
        if (Equals(word, words[index])) return TARN_SUCCESS;
    }
    std::printf("Error: Invalid argument for parameter '%s'.\n", option);
    return TARN_INCORRECT_PARAMETER;
}

// Segment:Bus: 3 to 7 characters, one ":" after 1 to 3 leading characters, decimal digits
// elsewhere and at most 4 of them after the ":".
bool IsLocationText(const char* text) {
    size_t length = std::strlen(text);
    // The limits work together: "0:17" has one leading and two trailing characters and passes,
    // "1234:5" fails on four leading ones. "123:4567" meets both part limits but is refused here
    // for its 8 characters.
    if (length < 3 || length > 7) return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || std::strchr(colon + 1, ':') != nullptr) return false;
    size_t leading = static_cast<size_t>(colon - text);
    // The subtraction cannot wrap, because the colon itself lies within the counted length.
    if (leading < 1 || leading > 3 || length - leading - 1 > 4) return false;
    for (size_t index = 0; index < length; index++) {
        if (index != leading && !WemIsDecimalDigit(text[index])) return false;
    }
    return true;
}

}  // namespace

// ---- command line ----

WEM_COMMAND_OPTION_TABLE Global_TarnCommandOptions[] = {
    {"h", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0, nullptr},
    {"?", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0, nullptr},
    {"help", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0, nullptr},
    {"devices", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0x1, nullptr},
    {"get", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0x2, nullptr},
    {"set", WEM_OPTION_TEXT, 0, 0, 0, 0x2, nullptr},
    {"nic", WEM_OPTION_DECIMAL, 0, 0, 0, 0x1, nullptr},
    {"debug_pyx_driver", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr},
    {"location", WEM_OPTION_TEXT, 0, 0, 0, 0x1, nullptr},
    {"END", WEM_OPTION_END, 0, 0, 0, 0, nullptr},
};

// Works from the general to the specific: first the parser, then the view words, the options that
// need a partner, and last the form of the location. The first failure ends the checks, so later
// steps can rely on all of them having passed.
uint32_t TarnParseCommandLine(int argc, char** argv) {
    TARN_LOG_ENTRY();
    uint32_t status = WemParseCommandLine(argc, argv, Global_TarnCommandOptions);
    if (status != KOP_SUCCESS) {
        PrintParseFailure(status);
        return TARN_INCORRECT_PARAMETER;
    }

    static const char* const DEVICES_WORDS[] = {"branding", "tx_balancing", "siov"};
    static const char* const GET_WORDS[] = {"tx_balancing", "siov"};
    // The value of -set is not checked here. It may name any port option, and reading only its
    // first word would cut off the second, which "siov enable" still needs.
    status = CheckViewWord("devices", DEVICES_WORDS, 3);
    if (status == TARN_SUCCESS) status = CheckViewWord("get", GET_WORDS, 2);
    if (status != TARN_SUCCESS) return status;

    // These rules also apply when a help option is present, so "-h" together with a lone "-nic=1"
    // ends in this error instead of the usage text.
    for (const auto& requirement : Global_TarnOptionRequirements) {
        if (!TarnIsCmdLineArgumentPresent(requirement.Option)) continue;
        bool met = false;
        // One partner is enough; the rule is an "or", as the message below also says.
        for (const char* partner : requirement.Partners) {
            if (partner != nullptr && TarnIsCmdLineArgumentPresent(partner)) met = true;
        }
        if (met) continue;
        std::printf("Error: Parameter '%s' requires", requirement.Option);
        for (size_t index = 0; index < 3 && requirement.Partners[index] != nullptr; index++) {
            if (index > 0) std::printf(" or");
            std::printf(" '%s'", requirement.Partners[index]);
        }
        std::printf(" parameter.\n");
        return TARN_INCORRECT_PARAMETER;
    }

    if (TarnIsCmdLineArgumentPresent("location")) {
        char* location = nullptr;
        if (TarnGetStringCmdLineArgument("location", &location, nullptr) != TARN_SUCCESS) return TARN_INVALID_PARAMETER;
        // No line is printed here; the user sees only the closing message for the returned status.
        if (location == nullptr || !IsLocationText(location)) return TARN_INCORRECT_PARAMETER;
    }
    return TARN_SUCCESS;
}

// Returns pointers into the option's stored text, which is changed in the process. When the option
// is absent, is not a text option or holds only blanks, the call still succeeds and leaves the
// outputs untouched, so callers must set them to null beforehand.
uint32_t TarnGetStringCmdLineArgument(const char* name, char** first_word, char** second_word) {
    WEM_COMMAND_OPTION_TABLE* entry = FindOption(name);
    if (entry == nullptr) return TARN_INVALID_PARAMETER;
    bool text_option = entry->Type == WEM_OPTION_TEXT || entry->Type == WEM_OPTION_OPTIONAL_TEXT;
    // The table stores the address of the text as a plain number, hence the two casts.
    auto* value = reinterpret_cast<char*>(static_cast<uintptr_t>(entry->Value));
    if (!text_option || entry->Present != 1 || value == nullptr) return TARN_SUCCESS;

    // The value is cut in place after its first word (and after its second when asked for).
    char* text = value;
    while (IsBlank(*text)) text++;
    if (*text == 0) return TARN_SUCCESS;
    char* first = text;
    while (*text != 0 && !IsBlank(*text)) text++;
    // Has to be noted before the terminator is written: afterwards the end of the first word looks
    // the same as the end of the whole value.
    bool more = *text != 0;
    *text = 0;
    if (first_word != nullptr) *first_word = first;
    // Without second_word the rest of the value is cut off for later calls too. From "siov
    // enable", a call asking for both words yields "siov" and "enable", while a repeated call
    // finds "siov" alone.
    if (second_word == nullptr || !more) return TARN_SUCCESS;
    text++;
    while (IsBlank(*text)) text++;
    // Blanks after the first word do not count as a second one, so "siov " leaves second_word
    // untouched.
    if (*text == 0) return TARN_SUCCESS;
    char* second = text;
    while (*text != 0 && !IsBlank(*text)) text++;
    *text = 0;
    *second_word = second;
    return TARN_SUCCESS;
}

uint32_t TarnGetNumericCmdLineArgument(const char* name, uint32_t* value) {
    WEM_COMMAND_OPTION_TABLE* entry = FindOption(name);
    if (entry == nullptr || value == nullptr) return TARN_INVALID_PARAMETER;
    *value = static_cast<uint32_t>(entry->Value);
    // Presence is not checked: for an option that was not given, this is whatever the entry holds,
    // which is 0 in the table's initial state. Callers should test presence first.
    return TARN_SUCCESS;
}

bool TarnIsCmdLineArgumentPresent(const char* name) {
    uint32_t index = 0;
    // The lookup also delivers the option's index, which is not needed here.
    return WemIsCommandOptionPresent(name, Global_TarnCommandOptions, &index);
}

// ---- statuses ----

const char* TarnErrorToString(uint32_t status) {
    TARN_LOG_ENTRY();
    // The range test comes first because it guards the table access. Statuses beyond the table and
    // those with a null message share the internal-error text.
    if (status < STATUS_TEXT_COUNT && STATUS_TEXTS[status].Message != nullptr) return STATUS_TEXTS[status].Message;
    return INTERNAL_ERROR_MESSAGE;
}

int TarnStatusToExitCode(uint32_t status) {
    TARN_LOG_ENTRY();
    // The condition must stay the same as in TarnErrorToString, or the message and the exit code
    // of one status would no longer match.
    if (status < STATUS_TEXT_COUNT && STATUS_TEXTS[status].Message != nullptr) return STATUS_TEXTS[status].ExitCode;
    return INTERNAL_ERROR_EXIT_CODE;
}

// ---- banner, usage, notices ----

void TarnPrintBanner() {
    std::printf("Tarn Adapter Utility\n");
    // "%.2u" pads to two digits, so the version 1, 0, 0, 0 is printed as v1.00.00.00.
    std::printf("TARN version: v%u.%.2u.%.2u.%.2u\n", TARN_VERSION_MAJOR, TARN_VERSION_MINOR, TARN_VERSION_BUILD,
                TARN_VERSION_FIX);
    std::printf("Copyright (C) %s Tarn developers. All rights reserved.\n\n", KopGetBuildYear());
}

uint32_t TarnPrintUsage() {
    TARN_LOG_ENTRY();
    char* word = nullptr;
    for (const char* option : HELP_OPTIONS) {
        if (!TarnIsCmdLineArgumentPresent(option)) continue;
        // The result can be ignored: if nothing is read, word stays null and the general options
        // text is printed.
        TarnGetStringCmdLineArgument(option, &word, nullptr);
        break;
    }
    const char* text = OPTIONS_USAGE;
    if (word != nullptr) {
        if (Equals(word, "get")) {
            text = GET_USAGE;
        } else if (Equals(word, "set")) {
            text = SET_USAGE;
        } else {
            // Only "get" and "set" have a text of their own; another word, even the name of a real
            // option such as "nic", ends here.
            std::printf("Incorrect parameter for -help switch.\n");
            return TARN_INCORRECT_PARAMETER;
        }
    }
    std::printf("%s", text);
    return TARN_SUCCESS;
}

void TarnPrintRebootNotice(const char* command, const char* word) {
    TARN_LOG_ENTRY();
    if (Equals(command, "devices") || Equals(command, "get")) {
        // The warning concerns port options, so the "siov" and "tx_balancing" views print nothing.
        // "branding" can only come from -devices, because the parser's check refuses it for -get.
        if (word == nullptr || Equals(word, "branding")) {
            std::printf(
                "\nWarning: Any changes to the port option configuration will require a reboot before the device "
                "will function correctly.\n");
        }
    } else if (Equals(command, "set")) {
        if (Equals(word, "tx_balancing")) {
            std::printf(
                "\nThe tx_balancing setting has been changed on this device. Please ensure that you have the right "
                "drivers that support this feature. You must reboot the system for the change to take effect.\n");
        } else if (Equals(word, "siov")) {
            std::printf(
                "\nThe S-IOV setting has been changed on this device. Please reboot the system for the change to "
                "take effect.\n");
        } else {
            // Any other word given to -set is a port option, so this is the general case.
            std::printf(
                "\nThe port options have changed for this device. You must reboot for the device to function "
                "correctly.\n");
        }
    }
}

// ---- -set ----

uint32_t TarnGetRequestedMode(const char* word, uint32_t* mode) {
    // On failure mode is left as it was, so callers must look at the status before using it.
    if (word == nullptr || mode == nullptr) return TARN_INVALID_PARAMETER;
    if (Equals(word, "enable")) {
        *mode = TARN_FEATURE_ENABLED;
    } else if (Equals(word, "disable")) {
        *mode = TARN_FEATURE_DISABLED;
    } else {
        return TARN_UNKNOWN_MODE_OR_RECORD;
    }
    return TARN_SUCCESS;
}

uint32_t TarnSetDevicesFeature(TARN_LIST* devices, const char* first_word, const char* second_word) {
    TARN_LOG_ENTRY();
    uint32_t status;
    // The first word decides how the second is read. For "tx_balancing" and "siov" the second is
    // the mode, and a missing one is passed on as null and refused there. Any other first word is
    // taken as a port option, which allows no second word.
    if (first_word == nullptr) {
        status = TARN_INVALID_PARAMETER;
    } else if (Equals(first_word, "tx_balancing")) {
        status = TarnSetDevicesTxbalancing(devices, second_word);
    } else if (Equals(first_word, "siov")) {
        status = TarnSetDevicesSiovMode(devices, second_word);
    } else if (second_word != nullptr) {
        status = TARN_INVALID_PARAMETER;
    } else {
        status = TarnSetDevicesOption(devices, first_word);
    }
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("TarnSetDevicesFeature status", status);
    return status;
}

uint32_t TarnSetDevicesOption(TARN_LIST* devices, const char* option) {
    TARN_LOG_ENTRY();
    if (devices == nullptr || option == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t status = TARN_SUCCESS;
    // Devices that cannot be used are skipped and the loop goes on, but a failed attempt to set
    // the option ends it at once, leaving the remaining devices untouched.
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        auto* device = static_cast<TARN_DEVICE*>(TarnListGetItemData(item));
        // The driver states are tested before the port pointer, so that a missing or unsupported
        // driver is reported as such and not as an adapter that cannot be accessed.
        if (device->DeviceStatus == TARN_DEVICE_NO_BASE_DRIVER) {
            TARN_LOG_TEXT("Device does not have a driver present.");
            status = TARN_BASE_DRIVER_NOT_AVAILABLE;
            continue;
        }
        if (device->DeviceStatus == TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED) {
            TARN_LOG_TEXT("Device does not have a supported driver present.");
            status = TARN_BASE_DRIVER_NOT_SUPPORTED;
            continue;
        }
        if (device->ActivePort == nullptr) {
            TARN_LOG_TEXT("Device cannot be accessed.");
            status = TARN_CANNOT_ACCESS_ADAPTER;
            continue;
        }
        // Must come before the option is set: a device for which this check does not return
        // success is logged and skipped.
        status = TarnCheckFwRecoveryMode(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnCheckFwRecoveryMode status", status);
            continue;
        }
        status = TarnSetPortOption(device, option);
        if (status == TARN_SUCCESS) {
            TarnPrintColumns("New configuration was set: %s\n", option);
            TarnPrintColumns("Restart the system to apply the changes.\n");
        } else if (status == TARN_PORT_OPTION_PENDING) {
            TarnPrintColumns("Specified port option is already pending.\n");
            // This status is not treated as a failure: PerformCommand turns it into the "no change
            // is needed" line and returns the initialisation status.
            return TARN_SAME_PORT_OPTION;
        } else {
            TARN_LOG_STATUS("TarnSetPortOption status", status);
            return status;
        }
    }
    return status;
}

namespace {

// Applies the enable/disable word to every device through the family operation; the status of
// the last device that failed is returned.
uint32_t SetDevicesFeatureMode(TARN_LIST* devices, const char* word, bool siov) {
    // Also covers "-set siov" without a mode, where the second word is null.
    if (devices == nullptr || word == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t mode = 0;
    // The word is decoded before the loop, so a misspelt mode is refused without touching a
    // device.
    uint32_t status = TarnGetRequestedMode(word, &mode);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetRequestedMode status", status);
        return status;
    }
    // Kept apart from status so that a success on a later device does not hide an earlier failure.
    // With an empty list it stays TARN_SUCCESS.
    uint32_t result = TARN_SUCCESS;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        auto* device = static_cast<TARN_DEVICE*>(TarnListGetItemData(item));
        status = siov ? TarnSetSiovMode(device, mode) : TarnSetTxbalancing(device, mode);
        if (status == TARN_SUCCESS) continue;
        KOP_DEVICE_LOCATION location{};
        TarnGetPciLocation(device, &location);
        // For S-IOV, an operation that is not implemented means that the device lacks the feature,
        // so the status is replaced to give the user that message. For tx_balancing the status is
        // passed on unchanged.
        if (siov && status == TARN_NOT_IMPLEMENTED) {
            status = TARN_FEATURE_NOT_SUPPORTED;
            TarnDebugLog(TARN_DEBUG_FLOW, "S-IOV in the device [%02u:%03u:%03u:%02u] is not supported\n",
                         TarnLocationSegment(location), TarnLocationBus(location), TarnLocationDevice(location),
                         TarnLocationFunction(location));
        } else {
            TARN_LOG_STATUS(siov ? "TarnSetSiovMode status" : "TarnSetTxbalancing status", status);
            TarnDebugLog(TARN_DEBUG_FLOW, "Failed on device [%02u:%03u:%03u:%02u]\n", TarnLocationSegment(location),
                         TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location));
        }
        // Reached only for devices that failed; the loop then continues with the next one.
        result = status;
    }
    return result;
}

}  // namespace

uint32_t TarnSetDevicesTxbalancing(TARN_LIST* devices, const char* word) {
    TARN_LOG_ENTRY();
    return SetDevicesFeatureMode(devices, word, false);
}

uint32_t TarnSetDevicesSiovMode(TARN_LIST* devices, const char* word) {
    TARN_LOG_ENTRY();
    return SetDevicesFeatureMode(devices, word, true);
}

// ---- the run ----

namespace {

// Step 8 of the run: the one command, given the initialisation status.
uint32_t PerformCommand(TARN_LIST* devices, uint32_t init_status) {
    // Must start as null, because a successful read leaves it untouched when the option has no
    // word.
    char* word = nullptr;
    uint32_t status;
    // The options are tested in the order devices, get, set, and only the first one present is
    // carried out.
    if (TarnIsCmdLineArgumentPresent("devices")) {
        status = TarnGetStringCmdLineArgument("devices", &word, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetStringCmdLineArgument status", status);
            return status;
        }
        uint32_t gathered = TarnGetDevicesData(devices, word);
        // A device that does not offer the feature is shown as "N/A": not a failure of the run,
        // which keeps the status of the initialisation.
        status = gathered == TARN_SUCCESS || gathered == TARN_FEATURE_NOT_SUPPORTED ? init_status : gathered;
        // The list is printed even when gathering the data failed. A print failure then replaces
        // the earlier status, so it is the one that decides the exit code.
        uint32_t printed = TarnPrintDevicesListView(devices, word);
        if (printed != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnPrintDevicesListView status", printed);
            status = printed;
        }
        TarnPrintRebootNotice("devices", word);
        return status;
    }
    if (TarnIsCmdLineArgumentPresent("get")) {
        status = TarnGetStringCmdLineArgument("get", &word, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetStringCmdLineArgument status", status);
            return status;
        }
        status = TarnGetDevicesData(devices, word);
        // Unlike -devices, -get stops here without printing, and this includes
        // TARN_FEATURE_NOT_SUPPORTED.
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetDevicesData status", status);
            return status;
        }
        status = TarnPrintDevicesData(devices, word);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnPrintDevicesData status", status);
            return status;
        }
        TarnPrintRebootNotice("get", word);
        // The command itself worked, but a problem met during initialisation still decides the
        // closing message and the exit code.
        return init_status;
    }
    if (TarnIsCmdLineArgumentPresent("set")) {
        char* second = nullptr;
        // Both words are fetched in one call, since a call for the first alone would cut off the
        // second.
        status = TarnGetStringCmdLineArgument("set", &word, &second);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetStringCmdLineArgument status", status);
            return status;
        }
        status = TarnSetDevicesFeature(devices, word, second);
        if (status == TARN_SUCCESS) {
            TarnPrintRebootNotice("set", word);
            return init_status;
        }
        // Nothing was changed on these paths, so the reboot notice is left out.
        if (status == TARN_SAME_PORT_OPTION || status == TARN_FEATURE_ALREADY_SET) {
            std::printf("The same port option has been selected - no change is needed.\n");
            return init_status;
        }
        return status;
    }
    // Needs a command line without any of the three commands. The options "nic", "location" and
    // "debug_pyx_driver" cannot lead here on their own, because the parser demands a command with
    // them.
    return init_status;
}

// Steps 4 to 8 of the run; the device list is released by the caller.
uint32_t RunCommand(TARN_LIST* devices) {
    uint32_t status;
    if (TarnIsCmdLineArgumentPresent("debug_pyx_driver")) {
        // The flags are global and are set before the driver mode is chosen and the devices are
        // listed.
        Global_TarnKopInitFlags = TARN_PYX_KOP_INIT_FLAGS;
        status = KopInitializePyxDriverMode(false);
        // KOP_NOT_IMPLEMENTED is accepted like a success here; any other failure ends the run
        // before a device is looked for.
        if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) {
            TARN_LOG_STATUS("KopInitializePyxDriverMode status", status);
            std::printf("\nError: Cannot use PYX driver.\n");
            return TARN_PYX_DRIVER_NOT_AVAILABLE;
        }
        std::printf("Tool will use PYX driver.\n");
    }

    status = TarnGetDevicesList(devices);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetDevicesList status", status);
        return status;
    }
    uint32_t count = TarnListGetItemCount(devices);
    if (count == 0) return TARN_NO_SUPPORTED_ADAPTERS;

    // Zero stands for "no device selected" and is passed on as it is when neither -nic nor
    // -location is given.
    uint32_t index = 0;
    if (TarnIsCmdLineArgumentPresent("nic")) {
        status = TarnGetNumericCmdLineArgument("nic", &index);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetNumericCmdLineArgument status", status);
            return status;
        }
        // Selection counts from 1: with three devices 1 to 3 are accepted, while 0 and 4 are
        // refused. Refusing 0 also keeps "-nic=0" from passing as no selection.
        if (index < 1 || index > count) return TARN_INVALID_ADAPTER_SELECTED;
    } else if (TarnIsCmdLineArgumentPresent("location")) {
        char* location = nullptr;
        status = TarnGetStringCmdLineArgument("location", &location, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetStringCmdLineArgument status", status);
            return status;
        }
        // A location without a match must yield an index outside 1 to count to be refused by the
        // next line.
        index = TarnGetDeviceIndex(devices, location);
        if (index < 1 || index > count) return TARN_INVALID_ADAPTER_SELECTED;
    }

    // A failure here is logged but does not end the run as long as the list still holds devices;
    // the status travels on to PerformCommand.
    uint32_t init_status = TarnInitializeDevicesList(devices, index);
    if (init_status != TARN_SUCCESS) TARN_LOG_STATUS("TarnInitializeDevicesList status", init_status);
    // The count is taken afresh after the initialisation. If the list is now empty, the
    // initialisation's own failure is the better explanation and goes first.
    if (TarnListGetItemCount(devices) == 0) {
        return init_status != TARN_SUCCESS ? init_status : TARN_NO_SUPPORTED_ADAPTERS;
    }
    return PerformCommand(devices, init_status);
}

}  // namespace

int TarnMain(int argc, char** argv) {
    TarnPrintBanner();
    TarnOpenDebugLogs();
    KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "TARN version: v%u.%.2u.%.2u.%.2u\n", TARN_VERSION_MAJOR, TARN_VERSION_MINOR,
                  TARN_VERSION_BUILD, TARN_VERSION_FIX);
    TARN_LOG_ENTRY();

    TARN_LIST devices;
    // Comes before the parsing because the release below also runs when the command line is
    // refused.
    TarnListInitialize(&devices);
    uint32_t status = TarnParseCommandLine(argc, argv);
    if (status == TARN_SUCCESS) {
        // A call without arguments is treated as a request for help, and a help option wins over a
        // command given with it.
        bool help = argc <= 1;
        for (const char* option : HELP_OPTIONS) help = help || TarnIsCmdLineArgumentPresent(option);
        status = help ? TarnPrintUsage() : RunCommand(&devices);
    }

    uint32_t released = TarnReleaseDevicesList(&devices);
    if (released != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnReleaseDevicesList status", released);
        // A failed release replaces the earlier status, even one that was already an error, and so
        // decides the message and the exit code.
        status = released;
    }
    std::printf("\n%s\n", TarnErrorToString(status));
    int exit_code = TarnStatusToExitCode(status);
    // Closed last, because the two status functions above still make log entries.
    TarnCloseDebugLogs();
    return exit_code;
}

#undef TARN_MODULE_NAME
