// The device list (the supported adapters, their ports grouped by PCI segment and bus, opened and
// released), the views that -devices and -get print, and the family table: the choice of family
// and the wrappers through which the rest of the utility calls a slot of the device's operations.
#include <cstring>

#include "kopdeviceids.h"
#include "kopstrings.h"
#include "tarn.h"
#include "tarn_ops.h"

#define TARN_MODULE_NAME "tarn_device"

uint32_t Global_TarnKopInitFlags = TARN_DEFAULT_KOP_INIT_FLAGS;

const char* const Global_TarnHeaderMultiDevice[2] = {
    "NIC Seg:Bus:Fun   Ven-Dev   tx_balancing",
    "NIC Seg:Bus:Fun   Ven-Dev   S-IOV",
};
const char* const Global_TarnHeaderLineMultiDevice[2] = {
    "=== ============= ========= ==============",
    "=== ============= ========= ========",
};
const char* const Global_TarnHeaderSingleDevice[2] = {
    "Seg:Bus:Fun   Ven-Dev   tx_balancing",
    "Seg:Bus:Fun   Ven-Dev   S-IOV",
};
const char* const Global_TarnHeaderLineSingleDevice[2] = {
    "============= ========= ==============",
    "============= ========= ========",
};

namespace {

constexpr const char* DEVICE_MODULE = "tarn_device";

// The families the utility serves, 40G first: a port's family is the first row whose module
// accepts it, and a device is supported when a row's descriptor accepts it.
constexpr TARN_FAMILY FAMILIES[] = {
    {5, _TarnBrakGetSupportedDevices, _TarnBrakInitializeTdiFunctions, TARN_BRAK_EXTRA_INIT_FLAGS,
     TARN_BRAK_EXTRA_INIT_FLAGS, TARN_BRAK_RETRY_CLEARED_FLAGS, TARN_BASE_DRIVER_INIT_FLAG},
    {7, _TarnHalvGetSupportedDevices, _TarnHalvInitializeTdiFunctions, TARN_BASE_DRIVER_INIT_FLAG, 0, 0, 0},
};

constexpr bool ModulesAreDistinct() {
    for (const TARN_FAMILY& first : FAMILIES) {
        uint32_t rows = 0;
        for (const TARN_FAMILY& second : FAMILIES) rows += first.Module == second.Module ? 1 : 0;
        if (rows != 1) return false;
    }
    return true;
}
static_assert(ModulesAreDistinct(), "one row per access-layer module");

// The family whose module accepts the location (asked in table order), else null.
const TARN_FAMILY* FamilyAccepting(const KOP_DEVICE_LOCATION& location) {
    for (const TARN_FAMILY& family : FAMILIES) {
        if (_KopModuleIsDeviceSupported(&location, family.Module)) return &family;
    }
    return nullptr;
}

// The family of an access-layer module, else null.
const TARN_FAMILY* FamilyOfModule(uint32_t module) {
    for (const TARN_FAMILY& family : FAMILIES) {
        if (family.Module == module) return &family;
    }
    return nullptr;
}

TARN_DEVICE* DeviceOf(TARN_LIST_NODE* item) { return static_cast<TARN_DEVICE*>(TarnListGetItemData(item)); }
TARN_PORT* PortOf(TARN_LIST_NODE* item) { return static_cast<TARN_PORT*>(TarnListGetItemData(item)); }

uint16_t ReadHeader16(const uint8_t* header, uint32_t offset) {
    return static_cast<uint16_t>(header[offset] | (header[offset + 1] << 8));
}

bool SameSegmentAndBus(const KOP_DEVICE_LOCATION& first, const KOP_DEVICE_LOCATION& second) {
    return TarnLocationSegment(first) == TarnLocationSegment(second) &&
           TarnLocationBus(first) == TarnLocationBus(second);
}

bool Accepts(const TARN_SUPPORTED_DEVICES* rows, uint64_t family_code, uint16_t vendor_id, uint16_t device_id) {
    for (; rows->FamilyCode != 0; rows++) {
        if (rows->FamilyCode != family_code) continue;
        if (rows->DeviceIds == nullptr) return true;
        for (uint32_t index = 0; index < rows->DeviceIdCount; index++) {
            if (rows->DeviceIds[index].VendorId == vendor_id && rows->DeviceIds[index].DeviceId == device_id) {
                return true;
            }
        }
    }
    return false;
}

// Frees one node of the diagnostics adapter list (releasing its adapter when still open).
void FreeNode(VREX_ADAPTER_NODE* node) {
    node->Next = nullptr;
    VrexFreeAdapterList(&node);
}

bool IsNodeOfADevice(TARN_LIST* devices, const VREX_ADAPTER_NODE* node) {
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        for (TARN_LIST_NODE* port = TarnListGetFirstItem(&DeviceOf(item)->Ports); port != nullptr;
             port = TarnListGetNextItem(port)) {
            if (PortOf(port)->Node == node) return true;
        }
    }
    return false;
}

// The adapter list's nodes that no port took are freed; the ports' nodes are freed with their
// devices and no longer chained.
void FreeUnusedNodes(TARN_LIST* devices, VREX_ADAPTER_NODE* adapters) {
    while (adapters != nullptr) {
        VREX_ADAPTER_NODE* next = adapters->Next;
        if (IsNodeOfADevice(devices, adapters)) {
            adapters->Next = nullptr;
        } else {
            FreeNode(adapters);
        }
        adapters = next;
    }
}

// The device's branding name (empty when it cannot be had).
void GetBrandingName(const KOP_DEVICE_LOCATION& location, char* name, uint32_t size) {
    std::memset(name, 0, size);
    uint32_t length = size;
    uint32_t status = KopGetDeviceBrandingString(&location, name, &length);
    if (status != KOP_SUCCESS && status != KOP_NOT_ENOUGH_SPACE) {
        TARN_LOG_STATUS("KopGetDeviceBrandingString status", status);
        name[0] = 0;
    }
    name[size - 1] = 0;
}

// Opens one port of a device with the init flags of its family (once more when the access layer
// asks for other flags).
void InitializePort(TARN_DEVICE* device, TARN_PORT* port, const char* branding, uint32_t* result) {
    const KOP_DEVICE_LOCATION location = *VrexGetAdapterLocation(port->Node);
    TarnDebugLog(TARN_DEBUG_FLOW, "Initialization for [%02d:%03d:%02d:%02d].\n", TarnLocationSegment(location),
                 TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location));
    bool pyx = TarnIsCmdLineArgumentPresent("debug_pyx_driver");
    const TARN_FAMILY* family = FamilyAccepting(location);
    uint32_t flags = Global_TarnKopInitFlags;
    if (family != nullptr) flags |= pyx ? family->OpenFlagsWithPyx : family->OpenFlags;
    TarnDebugLog(TARN_DEBUG_FLOW, "First initialization attempt. InitFlags: 0x%X\n", flags);
    uint32_t status = VrexInitializeAdapter(flags, port->Node);
    if (status == KOP_PCI_MEMORY_RESOURCES_ARE_EXCLUSIVE) {
        if (family != nullptr && !pyx) flags = (flags & ~family->RetryClearedFlags) | family->RetryAddedFlags;
        TarnDebugLog(TARN_DEBUG_FLOW, "Second initialization attempt. InitFlags: 0x%X\n", flags);
        status = VrexInitializeAdapter(flags, port->Node);
    }
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("VrexInitializeAdapter returned", status);
        TarnPrintColumns("Cannot initialize port: [%02d:%03d:%02d:%02d] %s\n", TarnLocationSegment(location),
                         TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location),
                         branding);
        port->Status = TARN_PORT_FAILED;
        device->DeviceStatus = TarnSetDeviceStatus(device->DeviceStatus, TARN_PORT_FAILED);
        *result = status == KOP_ADAPTER_ALREADY_IN_USE ? TARN_ADAPTER_IN_USE : TARN_CANNOT_INITIALIZE_ADAPTER;
        return;
    }
    TarnDebugLog(TARN_DEBUG_FLOW, "Initialization flow passed successfully. InitFlags: 0x%X\n", flags);
    port->Status = TARN_PORT_OPENED;
    device->DeviceStatus = TarnSetDeviceStatus(device->DeviceStatus, TARN_PORT_OPENED);
    if (device->ActivePort == nullptr) device->ActivePort = port->Node;
}

// The node whose location and identity stand for the device: the active port, else the first.
VREX_ADAPTER_NODE* RepresentativeNode(TARN_DEVICE* device) {
    if (device == nullptr) return nullptr;
    if (device->ActivePort != nullptr) return device->ActivePort;
    TARN_LIST_NODE* first = TarnListGetFirstItem(&device->Ports);
    return first != nullptr ? PortOf(first)->Node : nullptr;
}

}  // namespace

// ---- the device list ----

VREX_ADAPTER_NODE* TarnGetAdapterListItem(VREX_ADAPTER_NODE* adapters, uint32_t index) {
    return VrexGetAdapterListItem(adapters, index);
}

bool TarnIsDeviceSupported(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return false;
    uint64_t family_code = _KopGetDeviceMacType(VrexGetAdapterLocation(node));
    const uint8_t* header = VrexGetDeviceInformation(node);
    uint16_t vendor_id = ReadHeader16(header, KOP_PCI_HEADER_VENDOR_ID);
    uint16_t device_id = ReadHeader16(header, KOP_PCI_HEADER_DEVICE_ID);
    for (const TARN_FAMILY& family : FAMILIES) {
        if (Accepts(family.GetSupportedDevices(), family_code, vendor_id, device_id)) return true;
    }
    return false;
}

uint32_t TarnGetDevicesList(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    VREX_ADAPTER_NODE* adapters = nullptr;
    uint32_t status = VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &adapters);
    if (status != KOP_SUCCESS) {
        VrexFreeAdapterList(&adapters);
        if (status == VREX_ADAPTER_LIST_NOT_GENERATED) return TARN_NO_SUPPORTED_ADAPTERS;
        TARN_LOG_STATUS("VrexGenerateAdapterList error", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }

    uint32_t result = TARN_SUCCESS;
    uint32_t count = VrexGetAdapterCount(adapters);
    for (uint32_t index = 0; index < count && result == TARN_SUCCESS; index++) {
        VREX_ADAPTER_NODE* node = TarnGetAdapterListItem(adapters, index);
        if (node == nullptr) {
            TARN_LOG_TEXT("TarnGetAdapterListItem returned NULL");
            result = TARN_CANNOT_ACCESS_ADAPTER;
            break;
        }
        if (!TarnIsDeviceSupported(node)) continue;
        // A port joins the last device when it shares that device's segment and bus; the
        // functions of other controllers between them do not count.
        TARN_DEVICE* last = DeviceOf(TarnListGetLastItem(devices));
        TARN_LIST_NODE* last_port = last != nullptr ? TarnListGetLastItem(&last->Ports) : nullptr;
        if (last_port == nullptr ||
            !SameSegmentAndBus(*VrexGetAdapterLocation(PortOf(last_port)->Node), *VrexGetAdapterLocation(node))) {
            TARN_DEVICE device{};
            status = TarnListAddItemData(devices, &device, sizeof(device));
            if (status != TARN_SUCCESS) {
                TARN_LOG_STATUS("TarnListAddItemData error", status);
                result = status;
                break;
            }
            last = DeviceOf(TarnListGetLastItem(devices));
        }
        TARN_PORT port{node, node, TARN_PORT_NOT_OPENED};
        status = TarnListAddItemData(&last->Ports, &port, sizeof(port));
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnListAddItemData error", status);
            result = status;
        }
    }
    FreeUnusedNodes(devices, adapters);
    return result;
}

uint32_t TarnGetDeviceIndex(TARN_LIST* devices, const char* location) {
    TARN_LOG_ENTRY();
    if (devices == nullptr || location == nullptr) return 0;
    int segment = -1;
    int bus = -1;
    char extra = 0;
    if (KopScanFormattedString(location, "%03d:%03d%c", &segment, &bus, &extra) != 2) {
        TarnDebugLog(TARN_DEBUG_FLOW, "Incorrect command line parameter\n");
        return 0;
    }
    uint32_t position = 1;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr;
         item = TarnListGetNextItem(item), position++) {
        KOP_DEVICE_LOCATION device_location{};
        if (TarnGetPciLocation(DeviceOf(item), &device_location) != TARN_SUCCESS) continue;
        if (static_cast<int>(TarnLocationSegment(device_location)) == segment &&
            static_cast<int>(TarnLocationBus(device_location)) == bus) {
            return position;
        }
    }
    return 0;
}

uint32_t TarnInitializeDevicesList(TARN_LIST* devices, uint32_t index) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    if (index > TarnListGetItemCount(devices)) return TARN_INVALID_ADAPTER_SELECTED;

    // The devices not selected go first, before any port of the selection is opened.
    uint32_t position = 0;
    TARN_LIST_NODE* item = TarnListGetFirstItem(devices);
    while (item != nullptr) {
        TARN_LIST_NODE* next = TarnListGetNextItem(item);
        if (index != 0 && ++position != index) {
            TarnReleaseDevice(DeviceOf(item));
            TarnListRemoveItem(devices, item);
        }
        item = next;
    }

    uint32_t result = TARN_SUCCESS;
    for (item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        uint32_t status = TarnInitializeTdiFunctions(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnInitializeTdiFunctions status", status);
            return status;
        }
        KOP_DEVICE_LOCATION location{};
        status = TarnGetPciLocation(device, &location);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetPciLocation status", status);
            return status;
        }
        char branding[TARN_BRANDING_NAME_SIZE];
        GetBrandingName(*VrexGetAdapterLocation(PortOf(TarnListGetFirstItem(&device->Ports))->Node), branding,
                        sizeof(branding));

        status = TarnCheckDriverCapability(device);
        if (status != TARN_SUCCESS && status != TARN_NOT_IMPLEMENTED) {
            TARN_LOG_STATUS("TarnCheckDriverCapability status", status);
            TarnPrintColumns("Base driver not supported or not present: [%02u:%03u:%02u:%02u] %s\n",
                             TarnLocationSegment(location), TarnLocationBus(location), TarnLocationDevice(location),
                             TarnLocationFunction(location), branding);
            result = status;
            continue;
        }

        device->ActivePort = nullptr;
        for (TARN_LIST_NODE* port = TarnListGetFirstItem(&device->Ports); port != nullptr;
             port = TarnListGetNextItem(port)) {
            InitializePort(device, PortOf(port), branding, &result);
        }
        if (result == TARN_INVALID_PARAMETER) return result;
        if (device->ActivePort == nullptr) continue;

        status = TarnCheckFwRecoveryMode(device);
        if (status == TARN_RECOVERY_MODE) {
            const KOP_DEVICE_LOCATION active = *VrexGetAdapterLocation(device->ActivePort);
            TarnPrintColumns("Device in recovery: [%02d:%03d:%02d:%02d] %s\n", TarnLocationSegment(active),
                             TarnLocationBus(active), TarnLocationDevice(active), TarnLocationFunction(active),
                             branding);
        } else if (status != TARN_SUCCESS && status != TARN_NOT_IMPLEMENTED) {
            TARN_LOG_STATUS("TarnGetFwRecoveryMode returned status", status);
            return status;
        }
        status = TarnGetFirmwareVersion(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetFirmwareVersion status", status);
            result = status;
        }
    }
    return result;
}

uint32_t TarnSetDeviceStatus(uint32_t device_status, uint32_t new_status) {
    bool mixed = (new_status == TARN_PORT_FAILED && device_status == TARN_DEVICE_ALL_PORTS_OPENED) ||
                 ((new_status == TARN_PORT_OPENED || new_status == TARN_PORT_FAILED) &&
                  device_status == TARN_DEVICE_SOME_PORTS_OPENED) ||
                 (new_status == TARN_PORT_OPENED && device_status == TARN_DEVICE_PORT_OPEN_FAILED);
    return mixed ? TARN_DEVICE_SOME_PORTS_OPENED : new_status;
}

uint32_t TarnReleaseDevice(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    if (device == nullptr) return TARN_SUCCESS;
    uint32_t result = TARN_SUCCESS;
    if (device->PortOptionsState == TARN_PORT_OPTIONS_READ) {
        KopFreeMemory(device->Options, DEVICE_MODULE, __LINE__);
        device->Options = nullptr;
        device->OptionCount = 0;
        device->PortOptionsState = TARN_PORT_OPTIONS_NOT_READ;
    }
    _TarnBrakFreeLinkModes(device);
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(&device->Ports); item != nullptr;
         item = TarnListGetNextItem(item)) {
        TARN_PORT* port = PortOf(item);
        if (port->Node == nullptr) continue;
        if (VrexGetAdapterHandle(port->Node) != nullptr) {
            uint32_t status = VrexReleaseAdapter(port->Node);
            if (status != KOP_SUCCESS) {
                TARN_LOG_STATUS("VrexReleaseAdapter status", status);
                result = TARN_CANNOT_RELEASE_ADAPTER;
            }
        }
        FreeNode(port->Node);
        port->Node = nullptr;
        port->Adapter = nullptr;
    }
    device->ActivePort = nullptr;
    TarnListFree(&device->Ports);
    return result;
}

uint32_t TarnReleaseDevicesList(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t result = TARN_SUCCESS;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        uint32_t status = TarnReleaseDevice(DeviceOf(item));
        if (status != TARN_SUCCESS) result = status;
    }
    TarnListFree(devices);
    return result;
}

uint32_t TarnGetPciLocation(TARN_DEVICE* device, KOP_DEVICE_LOCATION* location) {
    VREX_ADAPTER_NODE* node = RepresentativeNode(device);
    if (node == nullptr || location == nullptr) return TARN_INVALID_PARAMETER;
    *location = *VrexGetAdapterLocation(node);
    return TARN_SUCCESS;
}

uint32_t TarnGetDeviceId(TARN_DEVICE* device, uint16_t* vendor_id, uint16_t* device_id, uint16_t* subsystem_vendor_id,
                         uint16_t* subsystem_device_id) {
    VREX_ADAPTER_NODE* node = RepresentativeNode(device);
    if (node == nullptr) return TARN_INVALID_PARAMETER;
    const uint8_t* header = VrexGetDeviceInformation(node);
    if (vendor_id != nullptr) *vendor_id = ReadHeader16(header, KOP_PCI_HEADER_VENDOR_ID);
    if (device_id != nullptr) *device_id = ReadHeader16(header, KOP_PCI_HEADER_DEVICE_ID);
    if (subsystem_vendor_id != nullptr) *subsystem_vendor_id = ReadHeader16(header, KOP_PCI_HEADER_SUBSYSTEM_VENDOR_ID);
    if (subsystem_device_id != nullptr) *subsystem_device_id = ReadHeader16(header, KOP_PCI_HEADER_SUBSYSTEM_ID);
    return TARN_SUCCESS;
}

// ---- gathering ----

const char* TarnFeatureStateToString(uint32_t state) {
    if (state == TARN_FEATURE_ENABLED) return "Enabled";
    if (state == TARN_FEATURE_DISABLED) return "Disabled";
    return "N/A";
}

uint32_t TarnGetDevicesData(TARN_LIST* devices, const char* word) {
    TARN_LOG_ENTRY();
    uint32_t status;
    if (word == nullptr || std::strcmp(word, "branding") == 0) {
        status = TarnGetDevicesOptions(devices);
    } else if (std::strcmp(word, "tx_balancing") == 0) {
        status = TarnGetDevicesTxbalancingData(devices);
    } else if (std::strcmp(word, "siov") == 0) {
        status = TarnGetDevicesSiovMode(devices);
    } else {
        status = TARN_INVALID_PARAMETER;
    }
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("TarnGetDevicesData status", status);
    return status;
}

uint32_t TarnGetDevicesOptions(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t result = TARN_SUCCESS;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        // Options read before belong to the device; they are read afresh.
        if (device->PortOptionsState == TARN_PORT_OPTIONS_READ) {
            KopFreeMemory(device->Options, DEVICE_MODULE, __LINE__);
            device->Options = nullptr;
            device->OptionCount = 0;
        }
        device->PortOptionsState = TARN_PORT_OPTIONS_NOT_READ;
        KopStringCopy(device->Description, sizeof(device->Description), "N/A", 4);
        if (device->DeviceStatus == TARN_DEVICE_NO_BASE_DRIVER) {
            TARN_LOG_TEXT("Device does not have a driver present.");
            result = TARN_BASE_DRIVER_NOT_AVAILABLE;
            continue;
        }
        if (device->DeviceStatus == TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED) {
            TARN_LOG_TEXT("Device does not have a supported driver present.");
            result = TARN_BASE_DRIVER_NOT_SUPPORTED;
            continue;
        }
        if (device->ActivePort == nullptr) {
            TARN_LOG_TEXT("Device cannot be accessed.");
            result = TARN_CANNOT_ACCESS_ADAPTER;
            continue;
        }
        uint32_t status = TarnCheckFwRecoveryMode(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnCheckFwRecoveryMode status", status);
            result = status;
            continue;
        }
        status = TarnGetOptions(device);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetOptions status", status);
            result = status;
        }
    }
    return result;
}

uint32_t TarnGetDevicesTxbalancingData(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t result = TARN_SUCCESS;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        uint32_t status = TarnGetTxbalancingData(DeviceOf(item));
        if (status == TARN_NOT_IMPLEMENTED) {
            status = TARN_FEATURE_NOT_SUPPORTED;
        } else if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetTxbalancingData status", status);
        }
        if (status != TARN_SUCCESS) result = status;
    }
    return result;
}

uint32_t TarnGetDevicesSiovMode(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t result = TARN_SUCCESS;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        uint32_t status = TarnGetSiovMode(device);
        if (status == TARN_SUCCESS) continue;
        KOP_DEVICE_LOCATION location{};
        TarnGetPciLocation(device, &location);
        if (status == TARN_NOT_IMPLEMENTED) {
            status = TARN_FEATURE_NOT_SUPPORTED;
            TarnDebugLog(TARN_DEBUG_FLOW, "S-IOV in the device [%02u:%03u:%03u:%02u] is not supported\n",
                         TarnLocationSegment(location), TarnLocationBus(location), TarnLocationDevice(location),
                         TarnLocationFunction(location));
        } else {
            TARN_LOG_STATUS("TarnGetSiovMode status", status);
            TarnDebugLog(TARN_DEBUG_FLOW, "Failed on device [%02u:%03u:%03u:%02u]\n", TarnLocationSegment(location),
                         TarnLocationBus(location), TarnLocationDevice(location), TarnLocationFunction(location));
        }
        result = status;
    }
    return result;
}

// ---- printing ----

// The mark is the device record's valid byte, the firmware's active-option-valid bit (the debug
// dump's "IsActiveOptionValid"), not the invalid flag of the option the active index names.
bool TarnIsActivePortOptionValid(TARN_DEVICE* device) {
    return device == nullptr || device->PortOptionsState != TARN_PORT_OPTIONS_READ || device->ActiveOptionValid != 0;
}

uint32_t TarnReportInvalidActivePortOption(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    bool reported = false;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        if (TarnIsActivePortOptionValid(device)) continue;
        KOP_DEVICE_LOCATION location{};
        uint32_t status = TarnGetPciLocation(device, &location);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetPciLocation status", status);
            return status;
        }
        char branding[TARN_LONG_BRANDING_NAME_SIZE];
        GetBrandingName(location, branding, sizeof(branding));
        TarnPrintColumns("An invalid port option is set for [%02u.%03u.%03u.%02u-%02u] %s.\n",
                         TarnLocationSegment(location), TarnLocationBus(location), TarnLocationDevice(location),
                         TarnLocationFunction(location), TarnListGetItemCount(&device->Ports) - 1, branding);
        reported = true;
    }
    if (reported) TarnPrintColumns("\n");
    return TARN_SUCCESS;
}

uint32_t TarnPrintDevicesListDefaultView(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    std::printf("%s\n", "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF");
    std::printf("%s\n", "=== ============= ========= ========= ===== ======== ====== ============");
    uint32_t result = TARN_SUCCESS;
    int32_t position = 0;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        position++;
        KOP_DEVICE_LOCATION location{};
        uint32_t status = TarnGetPciLocation(device, &location);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetPciLocation status", status);
            result = status;
            continue;
        }
        uint16_t vendor_id = 0;
        uint16_t device_id = 0;
        status = TarnGetDeviceId(device, &vendor_id, &device_id, nullptr, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetDeviceId status", status);
            result = status;
            continue;
        }
        uint32_t ports = TarnListGetItemCount(&device->Ports);
        if (ports == 0) ports = 1;
        const char* connector = TarnGetConnectorType(device, ports - 1);
        const char* speed = TarnGetPortSpeed(device, ports - 1);
        const char* quads = TarnGetQuadsCount(device);
        const char* lanes = TarnGetLanesPerPfCount(device, ports - 1);
        if (!TarnIsActivePortOptionValid(device)) {
            speed = "N/A";
            quads = "N/A";
            lanes = "N/A";
            result = TARN_CORRUPTED_PORT_CONFIG;
        }
        const char* unit = std::strcmp(speed, "N/A") == 0 ? "    " : "Gbps";
        const char* format = ports == 1 ? "%2d) %03d:%03d:%02d%!02d    %04x-%04X %-9s %-5d %-3s %-4s %-6s %s\n"
                                        : "%2d) %03d:%03d:%02d-%02d %04x-%04X %-9s %-5d %-3s %-4s %-6s %s\n";
        TarnPrintColumns(format, position, TarnLocationSegment(location), TarnLocationBus(location), 0, ports - 1,
                         vendor_id, device_id, connector, ports, speed, unit, quads, lanes);
    }
    return result;
}

uint32_t TarnPrintDevicesListBrandingView(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    std::printf("%s\n", "NIC Seg:Bus Ven-Dev   Mode        Adapter Name");
    std::printf("%s\n", "=== ======= ========= =========== =============================================");
    uint32_t result = TARN_SUCCESS;
    int32_t position = 0;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        position++;
        KOP_DEVICE_LOCATION location{};
        uint32_t status = TarnGetPciLocation(device, &location);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetPciLocation status", status);
            return status;
        }
        char branding[TARN_LONG_BRANDING_NAME_SIZE];
        GetBrandingName(location, branding, sizeof(branding));
        uint16_t vendor_id = 0;
        uint16_t device_id = 0;
        status = TarnGetDeviceId(device, &vendor_id, &device_id, nullptr, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetDeviceId status", status);
            return status;
        }
        const char* description = device->Description;
        if (!TarnIsActivePortOptionValid(device)) {
            description = "N/A";
            result = TARN_CORRUPTED_PORT_CONFIG;
        }
        TarnPrintColumns("%2d) %03d:%03d %04x-%04X %#11@-,@s %#45@ @s\n", position, TarnLocationSegment(location),
                         TarnLocationBus(location), vendor_id, device_id, description, branding);
    }
    return result;
}

uint32_t TarnPrintDeviceFeatureStatus(TARN_LIST* devices, bool one_device, uint32_t feature) {
    TARN_LOG_ENTRY();
    if (devices == nullptr || feature > 1) return TARN_INVALID_PARAMETER;
    uint32_t count = TarnListGetItemCount(devices);
    const char* format;
    if (one_device) {
        if (count != 1) return TARN_INVALID_PARAMETER;
        std::printf("%s\n%s\n", Global_TarnHeaderSingleDevice[feature], Global_TarnHeaderLineSingleDevice[feature]);
        format = "%!2d%03d:%03d:%02d-%02d %04x-%04X %s\n";
    } else {
        if (count == 0) return TARN_INVALID_PARAMETER;
        std::printf("%s\n%s\n", Global_TarnHeaderMultiDevice[feature], Global_TarnHeaderLineMultiDevice[feature]);
        format = "%2d) %03d:%03d:%02d-%02d %04x-%04X %s\n";
    }
    int32_t position = 0;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        position++;
        KOP_DEVICE_LOCATION location{};
        uint32_t status = TarnGetPciLocation(device, &location);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetPciLocation status", status);
            return status;
        }
        uint16_t vendor_id = 0;
        uint16_t device_id = 0;
        status = TarnGetDeviceId(device, &vendor_id, &device_id, nullptr, nullptr);
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnGetDeviceId status", status);
            return status;
        }
        uint32_t state = feature == 0 ? device->TxBalancingState : device->SiovState;
        TarnPrintColumns(format, position, TarnLocationSegment(location), TarnLocationBus(location), 0,
                         TarnListGetItemCount(&device->Ports), vendor_id, device_id, TarnFeatureStateToString(state));
    }
    return TARN_SUCCESS;
}

uint32_t TarnPrintDevicesListView(TARN_LIST* devices, const char* word) {
    TARN_LOG_ENTRY();
    uint32_t status = TarnReportInvalidActivePortOption(devices);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnReportInvalidActiveOption status", status);
        return status;
    }
    if (word == nullptr) return TarnPrintDevicesListDefaultView(devices);
    if (std::strcmp(word, "branding") == 0) return TarnPrintDevicesListBrandingView(devices);
    if (std::strcmp(word, "tx_balancing") == 0) return TarnPrintDeviceFeatureStatus(devices, false, 0);
    if (std::strcmp(word, "siov") == 0) return TarnPrintDeviceFeatureStatus(devices, false, 1);
    return TARN_INVALID_PARAMETER;
}

uint32_t TarnPrintDevicesData(TARN_LIST* devices, const char* word) {
    TARN_LOG_ENTRY();
    uint32_t status;
    if (word == nullptr) {
        status = TarnPrintDevicesOptions(devices);
    } else if (std::strcmp(word, "tx_balancing") == 0) {
        status = TarnPrintDeviceFeatureStatus(devices, true, 0);
    } else if (std::strcmp(word, "siov") == 0) {
        status = TarnPrintDeviceFeatureStatus(devices, true, 1);
    } else {
        status = TARN_INVALID_PARAMETER;
    }
    if (status != TARN_SUCCESS) TARN_LOG_STATUS("TarnPrintDevicesData status", status);
    return status;
}

uint32_t TarnPrintDevicesOptions(TARN_LIST* devices) {
    TARN_LOG_ENTRY();
    if (devices == nullptr) return TARN_INVALID_PARAMETER;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        uint32_t status = TarnPrintPortOptions(DeviceOf(item));
        if (status != TARN_SUCCESS) {
            TARN_LOG_STATUS("TarnPrintPortOptions status", status);
            return status;
        }
    }
    return TARN_SUCCESS;
}

// ---- diagnostic dumps ----

void TarnPrintDevicePorts(TARN_DEVICE* device) {
    if (device == nullptr) return;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(&device->Ports); item != nullptr;
         item = TarnListGetNextItem(item)) {
        const KOP_DEVICE_LOCATION location = *VrexGetAdapterLocation(PortOf(item)->Node);
        char branding[TARN_LONG_BRANDING_NAME_SIZE];
        GetBrandingName(location, branding, sizeof(branding));
        TarnPrintColumns("[%02u:%03u:%03u:%02u] %s\n", TarnLocationSegment(location), TarnLocationBus(location),
                         TarnLocationDevice(location), TarnLocationFunction(location), branding);
    }
}

void TarnDumpDevicesList(TARN_LIST* devices) {
    int32_t position = 0;
    for (TARN_LIST_NODE* item = TarnListGetFirstItem(devices); item != nullptr; item = TarnListGetNextItem(item)) {
        TARN_DEVICE* device = DeviceOf(item);
        TarnPrintColumns("Device %d:\n", ++position);
        TarnPrintColumns("  Ports:              %u\n", TarnListGetItemCount(&device->Ports));
        TarnPrintColumns("  Device status:      %u\n", device->DeviceStatus);
        TarnPrintColumns("  Port-options state: %u\n", device->PortOptionsState);
        TarnPrintColumns("  Description:        %s\n", device->Description);
        TarnPrintColumns("  Options:            %u\n", device->OptionCount);
        TarnPrintColumns("  Active option:      %u (forced %u, valid %u)\n", device->ActiveOption,
                         device->ActiveOptionForced, device->ActiveOptionValid);
        TarnPrintColumns("  Pending option:     %u (valid %u)\n", device->PendingOption, device->PendingOptionValid);
    }
}

// ---- the family operation table and its wrappers ----

// Fills the device's table with the operations of the family whose module owns its port.
uint32_t TarnInitializeTdiFunctions(TARN_DEVICE* device) {
    TARN_LOG_ENTRY();
    KOP_DEVICE_LOCATION location{};
    uint32_t status = device != nullptr && TarnListGetItemCount(&device->Ports) != 0
                          ? TarnGetPciLocation(device, &location)
                          : TARN_INVALID_PARAMETER;
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("TarnGetPciLocation status", status);
        return TARN_INVALID_PARAMETER;
    }
    uint32_t module = 0;
    if (!_KopFindModuleForDevice(&location, &module)) return TARN_NOT_IMPLEMENTED;
    const TARN_FAMILY* family = FamilyOfModule(module);
    return family != nullptr ? family->InitializeTdiFunctions(device) : TARN_NOT_IMPLEMENTED;
}

namespace {

constexpr const char* kNotImplementedText = "not implemented";

// Calls the device's slot, or answers `empty` when the device or the slot is missing.
template <typename Slot, typename Result, typename... Arguments>
Result CallSlot(TARN_DEVICE* device, Slot TARN_TDI_FUNCTIONS::*slot, Result empty, Arguments... arguments) {
    if (device == nullptr || device->Operations.*slot == nullptr) return empty;
    return (device->Operations.*slot)(device, arguments...);
}

}  // namespace

uint32_t TarnCheckDriverCapability(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::CheckDriverCapability, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnCheckFwRecoveryMode(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::CheckFwRecoveryMode, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnGetOptions(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetOptions, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnSetPortOption(TARN_DEVICE* device, const char* option) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::SetPortOption, TARN_NOT_IMPLEMENTED, option);
}

uint32_t TarnPrintPortOptions(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::PrintPortOptions, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnGetFirmwareVersion(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetFirmwareVersion, TARN_NOT_IMPLEMENTED);
}

const char* TarnGetConnectorType(TARN_DEVICE* device, uint32_t port) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetConnectorType, kNotImplementedText, port);
}

const char* TarnGetPortSpeed(TARN_DEVICE* device, uint32_t port) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetPortSpeed, kNotImplementedText, port);
}

const char* TarnGetQuadsCount(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetQuadsCount, kNotImplementedText);
}

const char* TarnGetLanesPerPfCount(TARN_DEVICE* device, uint32_t port) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetLanesPerPfCount, kNotImplementedText, port);
}

uint32_t TarnGetTxbalancingData(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetTxbalancingData, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnSetTxbalancing(TARN_DEVICE* device, uint32_t mode) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::SetTxbalancing, TARN_NOT_IMPLEMENTED, mode);
}

uint32_t TarnGetSiovMode(TARN_DEVICE* device) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::GetSiovMode, TARN_NOT_IMPLEMENTED);
}

uint32_t TarnSetSiovMode(TARN_DEVICE* device, uint32_t mode) {
    return CallSlot(device, &TARN_TDI_FUNCTIONS::SetSiovMode, TARN_NOT_IMPLEMENTED, mode);
}

#undef TARN_MODULE_NAME
