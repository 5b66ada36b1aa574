// The port configuration utility's shared declarations: utility statuses, the generic list, the
// device and port records, the family operation table, the command line, the column formatter and
// the debug logs.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kop.h"
#include "vrex.h"
#include "wem.h"

// ---- utility statuses (closing message and exit code in tarn.cpp) ----
constexpr uint32_t TARN_SUCCESS = 0;
constexpr uint32_t TARN_INVALID_PARAMETER = 1;
constexpr uint32_t TARN_NOT_IMPLEMENTED = 2;
constexpr uint32_t TARN_CANNOT_ACCESS_ADAPTER = 3;
constexpr uint32_t TARN_INVALID_IMAGE = 4;
constexpr uint32_t TARN_PORT_CONFIG_NOT_SUPPORTED = 5;
constexpr uint32_t TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED = 6;
constexpr uint32_t TARN_QSFP_CONFIG_NOT_SUPPORTED = 7;
constexpr uint32_t TARN_ADAPTER_IN_USE = 8;
constexpr uint32_t TARN_CANNOT_INITIALIZE_ADAPTER = 9;
constexpr uint32_t TARN_CANNOT_RELEASE_ADAPTER = 10;
constexpr uint32_t TARN_INCORRECT_PARAMETER = 11;
constexpr uint32_t TARN_INVALID_ADAPTER_SELECTED = 12;
constexpr uint32_t TARN_OUT_OF_MEMORY = 13;
constexpr uint32_t TARN_BASE_DRIVER_NOT_AVAILABLE = 14;
constexpr uint32_t TARN_BASE_DRIVER_NOT_SUPPORTED = 15;
constexpr uint32_t TARN_PYX_DRIVER_NOT_AVAILABLE = 16;
constexpr uint32_t TARN_RECOVERY_MODE = 17;
constexpr uint32_t TARN_CANNOT_ACCESS_DEVICE = 18;
constexpr uint32_t TARN_NO_SUPPORTED_ADAPTERS = 19;
constexpr uint32_t TARN_CANNOT_OPEN_FILE = 20;
constexpr uint32_t TARN_CORRUPTED_PORT_CONFIG = 21;
constexpr uint32_t TARN_SET_PORT_CONFIG_FAILED = 22;
// Internal statuses (23, 25, 27-30) close the run as "Internal error: unknown.".
constexpr uint32_t TARN_SAME_PORT_OPTION = 23;
constexpr uint32_t TARN_PENDING_REBOOT = 24;
constexpr uint32_t TARN_PORT_OPTION_PENDING = 25;
constexpr uint32_t TARN_FEATURE_NOT_SUPPORTED = 26;
constexpr uint32_t TARN_UNKNOWN_MODE_OR_RECORD = 27;
constexpr uint32_t TARN_NVM_RECORD_TOO_SMALL = 28;
constexpr uint32_t TARN_SIOV_SETTINGS_DISAGREE = 29;
constexpr uint32_t TARN_FEATURE_ALREADY_SET = 30;

// Device statuses of TARN_DEVICE::DeviceStatus.
constexpr uint32_t TARN_DEVICE_NOT_INITIALIZED = 0;
constexpr uint32_t TARN_DEVICE_ALL_PORTS_OPENED = 1;
constexpr uint32_t TARN_DEVICE_SOME_PORTS_OPENED = 2;
constexpr uint32_t TARN_DEVICE_PORT_OPEN_FAILED = 3;
constexpr uint32_t TARN_DEVICE_NO_BASE_DRIVER = 4;
constexpr uint32_t TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED = 5;

// Port statuses of TARN_PORT::Status.
constexpr uint32_t TARN_PORT_NOT_OPENED = 0;
constexpr uint32_t TARN_PORT_OPENED = 1;
constexpr uint32_t TARN_PORT_FAILED = 3;

// Port-options state of TARN_DEVICE::PortOptionsState.
constexpr uint32_t TARN_PORT_OPTIONS_NOT_READ = 0;
constexpr uint32_t TARN_PORT_OPTIONS_READ = 2;  // the option array belongs to the device

// Feature states (tx_balancing, S-IOV) and the requested modes of -set.
constexpr uint32_t TARN_FEATURE_STATE_UNKNOWN = 0;
constexpr uint32_t TARN_FEATURE_ENABLED = 1;
constexpr uint32_t TARN_FEATURE_DISABLED = 2;

// Family codes of the supported controllers.
constexpr KOP_MAC_TYPE TARN_MAC_TYPE_HALV_A = 0x00070001;
constexpr KOP_MAC_TYPE TARN_MAC_TYPE_HALV_B = 0x00070002;
constexpr KOP_MAC_TYPE TARN_MAC_TYPE_BRAK = 0x00050001;

// Init flags: the base of every port open, and what the families add.
constexpr uint32_t TARN_DEFAULT_KOP_INIT_FLAGS = 0x60000800;
constexpr uint32_t TARN_PYX_KOP_INIT_FLAGS = 0x60000000;
constexpr uint32_t TARN_BRAK_EXTRA_INIT_FLAGS = 0x10001000;
constexpr uint32_t TARN_BRAK_RETRY_CLEARED_FLAGS = 0x3000;
constexpr uint32_t TARN_BASE_DRIVER_INIT_FLAG = 0x2000;

constexpr uint32_t TARN_BRANDING_NAME_SIZE = 50;       // the name shown while ports are opened
constexpr uint32_t TARN_LONG_BRANDING_NAME_SIZE = 79;  // the name shown in the views
constexpr uint32_t TARN_DESCRIPTION_SIZE = 80;

// ---- generic list ----
struct TARN_LIST_NODE {
    void* Data;
    uint32_t DataSize;  // 0 for a node that does not own its data
    uint8_t Owned;
    TARN_LIST_NODE* Next;
    TARN_LIST_NODE* Previous;
};

struct TARN_LIST {
    TARN_LIST_NODE* First;
    TARN_LIST_NODE* Last;
    uint32_t Count;
};

// Answers 0 for a match (TarnListFindItem); 1 or 2 rank a match (TarnListFindBestItem,
// TarnListFilterItems); 1 means "the first belongs before the second" (TarnListSort).
using TARN_LIST_COMPARATOR = int (*)(void* first, void* second);

uint32_t TarnListInitialize(TARN_LIST* list);
uint32_t TarnListAddItem(TARN_LIST* list, void* data);
uint32_t TarnListAddItemData(TARN_LIST* list, const void* data, uint32_t size);
uint32_t TarnListAddItemsData(TARN_LIST* list, TARN_LIST* other);
uint32_t TarnListRemoveItem(TARN_LIST* list, TARN_LIST_NODE* node);
uint32_t TarnListMoveItem(TARN_LIST* destination, TARN_LIST* source, TARN_LIST_NODE* node);
uint32_t TarnListConcatenate(TARN_LIST* list, TARN_LIST* other);
uint32_t TarnListFree(TARN_LIST* list);
TARN_LIST_NODE* TarnListGetFirstItem(TARN_LIST* list);
TARN_LIST_NODE* TarnListGetLastItem(TARN_LIST* list);
TARN_LIST_NODE* TarnListGetNextItem(TARN_LIST_NODE* node);
TARN_LIST_NODE* TarnListGetPreviousItem(TARN_LIST_NODE* node);
void* TarnListGetItemData(TARN_LIST_NODE* node);
uint32_t TarnListGetItemCount(TARN_LIST* list);
uint32_t TarnListGetItemIndex(TARN_LIST* list, TARN_LIST_NODE* node, uint32_t* index);
TARN_LIST_NODE* TarnListFindItem(TARN_LIST* list, TARN_LIST_NODE* start, void* key, TARN_LIST_COMPARATOR comparator);
TARN_LIST_NODE* TarnListFindBestItem(TARN_LIST* list, void* key, TARN_LIST_COMPARATOR comparator);
uint32_t TarnListFilterItems(TARN_LIST* list, TARN_LIST* keys, TARN_LIST* destination, TARN_LIST_COMPARATOR comparator,
                             bool keep_matches);
uint32_t TarnListSort(TARN_LIST* list, TARN_LIST_COMPARATOR comparator);

// ---- devices ----
struct TARN_DEVICE;
struct TARN_PORT_OPTION;  // one 100G port option (tarn_halv_device.cpp)

// The 14 family operations, in slot order; each takes the device first.
struct TARN_TDI_FUNCTIONS {
    uint32_t (*CheckDriverCapability)(TARN_DEVICE* device);
    uint32_t (*CheckFwRecoveryMode)(TARN_DEVICE* device);
    uint32_t (*GetOptions)(TARN_DEVICE* device);
    uint32_t (*SetPortOption)(TARN_DEVICE* device, const char* option);
    uint32_t (*PrintPortOptions)(TARN_DEVICE* device);
    uint32_t (*GetFirmwareVersion)(TARN_DEVICE* device);
    const char* (*GetConnectorType)(TARN_DEVICE* device, uint32_t port);
    const char* (*GetPortSpeed)(TARN_DEVICE* device, uint32_t port);
    const char* (*GetQuadsCount)(TARN_DEVICE* device);
    const char* (*GetLanesPerPfCount)(TARN_DEVICE* device, uint32_t port);
    uint32_t (*GetTxbalancingData)(TARN_DEVICE* device);
    uint32_t (*SetTxbalancing)(TARN_DEVICE* device, uint32_t mode);
    uint32_t (*GetSiovMode)(TARN_DEVICE* device);
    uint32_t (*SetSiovMode)(TARN_DEVICE* device, uint32_t mode);
};
static_assert(sizeof(TARN_TDI_FUNCTIONS) == 14 * sizeof(void*));

// One QSFP+ link mode of a 40G device: its NVM value, its description length in words and its
// text (allocated; the device frees it when it is released).
struct TARN_BRAK_LINK_MODE {
    uint16_t Value;
    uint16_t DescriptionLength;
    char* Text;
};
static_assert(sizeof(TARN_BRAK_LINK_MODE) == 16);

// One adapter: the ports of a supported controller that share a PCI segment and bus.
struct TARN_DEVICE {
    TARN_TDI_FUNCTIONS Operations;
    TARN_LIST Ports;                // TARN_PORT records in PCI location order
    VREX_ADAPTER_NODE* ActivePort;  // the first port whose adapter opened; null when none did
    uint32_t DeviceStatus;          // TARN_DEVICE_*
    uint32_t PortOptionsState;      // TARN_PORT_OPTIONS_*
    char Description[TARN_DESCRIPTION_SIZE];
    uint8_t ActiveOption;
    uint8_t ActiveOptionForced;
    uint8_t ActiveOptionValid;
    uint8_t PendingOption;
    uint8_t PendingOptionValid;
    TARN_PORT_OPTION* Options;  // owned while PortOptionsState is TARN_PORT_OPTIONS_READ
    uint32_t OptionCount;
    uint16_t FwMajor;
    uint16_t FwMinor;
    uint16_t FwPatch;
    uint16_t ApiMajor;
    uint16_t ApiMinor;
    uint16_t ApiPatch;
    uint32_t TxBalancingState;  // TARN_FEATURE_*
    uint32_t SiovState;         // TARN_FEATURE_*
    // 40G family area: the link modes offered by the NVM, the current mode and its entry.
    TARN_BRAK_LINK_MODE* LinkModes;  // owned; each text owned too
    uint16_t LinkModeCount;
    uint16_t CurrentLinkMode;
    uint16_t LinkModeEntryIndex;  // index of the 0xFFF1 entry in the feature configuration
};

// The number of ports on the device's port list.
inline uint32_t TarnDevicePortCount(TARN_DEVICE* device) { return TarnListGetItemCount(&device->Ports); }

// One port of a device: its diagnostics node (owned by the device) and its working adapter.
struct TARN_PORT {
    VREX_ADAPTER_NODE* Node;
    VREX_ADAPTER_NODE* Adapter;
    uint32_t Status;  // TARN_PORT_*
};

// A PCI identity row of a family descriptor; 0xFFFF means any.
struct TARN_DEVICE_ID {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemDeviceId;
};

// One row of a family descriptor; a row whose family code is 0 ends it.
struct TARN_SUPPORTED_DEVICES {
    KOP_MAC_TYPE FamilyCode;
    const TARN_DEVICE_ID* DeviceIds;  // null: every device of the family
    uint32_t DeviceIdCount;
};

extern uint32_t Global_TarnKopInitFlags;

// Family descriptors (each in its family's file).
const TARN_SUPPORTED_DEVICES* _TarnHalvGetSupportedDevices();
const TARN_SUPPORTED_DEVICES* _TarnBrakGetSupportedDevices();

// One family the utility serves: the access-layer module that owns its ports, its descriptor, the
// filler of its operation table, and the init flags its ports are opened with. The families are
// rows of one table (tarn_device.cpp): a new family is a new row.
struct TARN_FAMILY {
    uint32_t Module;
    const TARN_SUPPORTED_DEVICES* (*GetSupportedDevices)();
    uint32_t (*InitializeTdiFunctions)(TARN_DEVICE* device);
    uint32_t OpenFlags;         // added to the init flags of the first open
    uint32_t OpenFlagsWithPyx;  // the same when debug_pyx_driver was given
    // Second open, after the access layer found the memory resources exclusive (not with
    // debug_pyx_driver): these flags are cleared, then the next ones added.
    uint32_t RetryClearedFlags;
    uint32_t RetryAddedFlags;
};

// Device list (tarn_device.cpp).
uint32_t TarnGetDevicesList(TARN_LIST* devices);
bool TarnIsDeviceSupported(VREX_ADAPTER_NODE* node);
uint32_t TarnGetDeviceIndex(TARN_LIST* devices, const char* location);
uint32_t TarnInitializeDevicesList(TARN_LIST* devices, uint32_t index);
uint32_t TarnReleaseDevice(TARN_DEVICE* device);
uint32_t TarnReleaseDevicesList(TARN_LIST* devices);
uint32_t TarnSetDeviceStatus(uint32_t device_status, uint32_t new_status);
uint32_t TarnGetPciLocation(TARN_DEVICE* device, KOP_DEVICE_LOCATION* location);
uint32_t TarnGetDeviceId(TARN_DEVICE* device, uint16_t* vendor_id, uint16_t* device_id, uint16_t* subsystem_vendor_id,
                         uint16_t* subsystem_device_id);
VREX_ADAPTER_NODE* TarnGetAdapterListItem(VREX_ADAPTER_NODE* adapters, uint32_t index);
// The segment, bus, device and function of a packed location.
inline uint32_t TarnLocationSegment(const KOP_DEVICE_LOCATION& location) { return (location.Packed >> 24) & 0xFF; }
inline uint32_t TarnLocationBus(const KOP_DEVICE_LOCATION& location) { return location.Packed & 0xFF; }
inline uint32_t TarnLocationDevice(const KOP_DEVICE_LOCATION& location) { return (location.Packed >> 8) & 0x1F; }
inline uint32_t TarnLocationFunction(const KOP_DEVICE_LOCATION& location) { return (location.Packed >> 13) & 0x7; }

// The family table (tarn_device.cpp). TarnInitializeTdiFunctions fills the device's operations
// with those of the family whose module owns its port; each wrapper calls the device's slot, or
// answers as for an empty slot (2, or "not implemented" for the texts) when the device or the slot
// is missing.
uint32_t TarnInitializeTdiFunctions(TARN_DEVICE* device);
uint32_t TarnCheckDriverCapability(TARN_DEVICE* device);
uint32_t TarnCheckFwRecoveryMode(TARN_DEVICE* device);
uint32_t TarnGetOptions(TARN_DEVICE* device);
uint32_t TarnSetPortOption(TARN_DEVICE* device, const char* option);
uint32_t TarnPrintPortOptions(TARN_DEVICE* device);
uint32_t TarnGetFirmwareVersion(TARN_DEVICE* device);
const char* TarnGetConnectorType(TARN_DEVICE* device, uint32_t port);
const char* TarnGetPortSpeed(TARN_DEVICE* device, uint32_t port);
const char* TarnGetQuadsCount(TARN_DEVICE* device);
const char* TarnGetLanesPerPfCount(TARN_DEVICE* device, uint32_t port);
uint32_t TarnGetTxbalancingData(TARN_DEVICE* device);
uint32_t TarnSetTxbalancing(TARN_DEVICE* device, uint32_t mode);
uint32_t TarnGetSiovMode(TARN_DEVICE* device);
uint32_t TarnSetSiovMode(TARN_DEVICE* device, uint32_t mode);

// Views and output (tarn_device.cpp).
extern const char* const Global_TarnHeaderMultiDevice[2];
extern const char* const Global_TarnHeaderLineMultiDevice[2];
extern const char* const Global_TarnHeaderSingleDevice[2];
extern const char* const Global_TarnHeaderLineSingleDevice[2];
const char* TarnFeatureStateToString(uint32_t state);
uint32_t TarnGetDevicesData(TARN_LIST* devices, const char* word);
uint32_t TarnGetDevicesOptions(TARN_LIST* devices);
uint32_t TarnGetDevicesTxbalancingData(TARN_LIST* devices);
uint32_t TarnGetDevicesSiovMode(TARN_LIST* devices);
uint32_t TarnPrintDevicesListView(TARN_LIST* devices, const char* word);
uint32_t TarnPrintDevicesData(TARN_LIST* devices, const char* word);
uint32_t TarnPrintDevicesOptions(TARN_LIST* devices);
uint32_t TarnPrintDeviceFeatureStatus(TARN_LIST* devices, bool one_device, uint32_t feature);
uint32_t TarnPrintDevicesListDefaultView(TARN_LIST* devices);
uint32_t TarnPrintDevicesListBrandingView(TARN_LIST* devices);
uint32_t TarnReportInvalidActivePortOption(TARN_LIST* devices);
bool TarnIsActivePortOptionValid(TARN_DEVICE* device);
// Diagnostic dumps, not used by the run: the ports of a device, and every device with its options.
void TarnPrintDevicePorts(TARN_DEVICE* device);
void TarnDumpDevicesList(TARN_LIST* devices);

// ---- the run (tarn.cpp) ----
int TarnMain(int argc, char** argv);
const char* TarnErrorToString(uint32_t status);
int TarnStatusToExitCode(uint32_t status);
void TarnPrintBanner();
uint32_t TarnPrintUsage();
void TarnPrintRebootNotice(const char* command, const char* word);
uint32_t TarnSetDevicesFeature(TARN_LIST* devices, const char* first_word, const char* second_word);
uint32_t TarnSetDevicesOption(TARN_LIST* devices, const char* option);
uint32_t TarnSetDevicesTxbalancing(TARN_LIST* devices, const char* word);
uint32_t TarnSetDevicesSiovMode(TARN_LIST* devices, const char* word);
uint32_t TarnGetRequestedMode(const char* word, uint32_t* mode);

// ---- command line (tarn.cpp) ----
extern WEM_COMMAND_OPTION_TABLE Global_TarnCommandOptions[];
uint32_t TarnParseCommandLine(int argc, char** argv);
uint32_t TarnGetStringCmdLineArgument(const char* name, char** first_word, char** second_word);
uint32_t TarnGetNumericCmdLineArgument(const char* name, uint32_t* value);
bool TarnIsCmdLineArgumentPresent(const char* name);

// ---- column formatter (tarn_hw_i.cpp) ----
void TarnPrintColumns(const char* format, ...);
void TarnFPrintColumns(FILE* stream, const char* format, ...);
void TarnVPrintColumns(FILE* stream, const char* format, va_list arguments);
void TarnTrimRight(char* text);

// ---- debug logs (tarn_hw_i.cpp) ----
constexpr uint32_t TARN_DEBUG_FLOW = 0x1;        // failures and flow
constexpr uint32_t TARN_DEBUG_AQ_FAILURE = 0x2;  // with 0x80: a failed admin-command send
constexpr uint32_t TARN_DEBUG_AQ_DUMP = 0x80;    // admin-command dumps
constexpr uint32_t TARN_DEBUG_TO_SCREEN = 0x40000000;
constexpr uint32_t TARN_DEBUG_CATEGORIES = 0x0FFFFFFF;

extern uint32_t Global_TarnDebugMask;
extern FILE* Global_TarnDebugLogFile;
// A notice of the emulated machine (why its store or lock refused a change) in the open debug logs.
void TarnLogMachineNotice(const char* text);
uint32_t TarnOpenDebugLogs();
void TarnCloseDebugLogs();
void TarnDebugLog(uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Would a line of this category be written? Dumps test it before they format anything.
inline bool TarnIsDebugLogOn(uint32_t category) {
    return (category & Global_TarnDebugMask & TARN_DEBUG_CATEGORIES) != 0;
}

// Failure lines "%s:%s:%d: %s [0x%X,%d]" and "%s:%s:%d: %s" of the writing module (each source
// file defines TARN_MODULE_NAME), and the function entry line of the access-layer log.
#define TARN_LOG_STATUS(text, status)                                                                       \
    TarnDebugLog(TARN_DEBUG_FLOW, "%s:%s:%d: %s [0x%X,%d]\n", TARN_MODULE_NAME, __func__, __LINE__, (text), \
                 static_cast<unsigned>(status), static_cast<int>(status))
#define TARN_LOG_TEXT(text) \
    TarnDebugLog(TARN_DEBUG_FLOW, "%s:%s:%d: %s\n", TARN_MODULE_NAME, __func__, __LINE__, (text))
#define TARN_LOG_ENTRY() KopDebugPrint(KOP_DEBUG_APP_FUNCTION, "Entering %s\n", __func__)
