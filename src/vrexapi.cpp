// Adapter nodes and adapter lists: building, sorting and freeing lists, describing, opening and
// releasing nodes, the per-module test-table gates, the user adapter filter, the multi-adapter
// transmit and receive list, progress callbacks, statistics and the random byte table.
#include <cstring>

#include "vrex.h"
#include "vrexops.h"
#include "vrexpacket.h"

// Only the pointer and the row count are kept, so the caller's rows must stay in place for as long
// as the filter is set. A null pointer or a count of 0 means no filter, and PassesUserFilter then
// lets each device through.
VREX_ADAPTER_FILTER* Global_UserAdapterFilter = nullptr;
uint32_t Global_UserAdapterFilterSize = 0;
// Entries 0 to Global_TxRxAdapterCount - 1 are in use, with no gaps. An entry refers to a node but
// does not own it; VrexFreeAdapterList takes a node out of here before its memory goes.
VREX_TXRX_ADAPTER_ENTRY Global_AdapterTxrxList[VREX_MAX_TXRX_ADAPTERS];
uint32_t Global_TxRxAdapterCount = 0;

namespace {

constexpr uint8_t kPciBaseClassNetwork = 2;
// A swap draws two random numbers, so one shuffle takes 2048 values from KopGetRandom.
constexpr uint32_t kRandomSwaps = 1024;

// The record a node's adapter is opened from.
enum class OpenRecord { Device, PciHeader };

// Rebuilds a location from the two 64-bit halves the public calls pass. Copying bytes makes no
// demand on alignment or field layout, but the structure must hold at least 16 bytes.
KOP_DEVICE_LOCATION LocationFromHalves(uint64_t low, uint64_t high) {
    KOP_DEVICE_LOCATION location{};
    std::memcpy(reinterpret_cast<uint8_t*>(&location), &low, sizeof(low));
    std::memcpy(reinterpret_cast<uint8_t*>(&location) + sizeof(low), &high, sizeof(high));
    return location;
}

// The inverse of LocationFromHalves: bytes 0 to 7 go to `low` and bytes 8 to 15 to `high`, so a
// split followed by a join gives the same 16 bytes back.
void LocationHalves(const KOP_DEVICE_LOCATION& location, uint64_t* low, uint64_t* high) {
    std::memcpy(low, reinterpret_cast<const uint8_t*>(&location), sizeof(*low));
    std::memcpy(high, reinterpret_cast<const uint8_t*>(&location) + sizeof(*low), sizeof(*high));
}

// The device's configuration header into the node's 256-byte copy (first 64 bytes).
void ReadHeaderIntoNode(const KOP_DEVICE* device, VREX_ADAPTER_NODE* node) {
    // Reading into a local first means that a failed read leaves the node's header copy as it was
    // instead of half written.
    PCI_DEVICE header{};
    if (KopReadDeviceConfigHeader(device, &header) == KOP_SUCCESS) {
        std::memcpy(node->PciHeader, &header, sizeof(header));
    }
}

void DescribeLocation(uint64_t location_low, uint64_t location_high, uint32_t init_flags, VREX_ADAPTER_NODE* node) {
    // The flags are recorded even if the node is never opened, and they replace those of an
    // earlier description.
    node->InitFlags = init_flags;
    // A location whose first 8 bytes are 0 leaves the node's location as it was.
    if (location_low != 0) node->Location = LocationFromHalves(location_low, location_high);
}

// The record is copied into the node first and the header is then read through that copy, so
// nothing depends on the caller's record after this returns.
OpenRecord UseDeviceRecord(const KOP_DEVICE* device, VREX_ADAPTER_NODE* node) {
    std::memcpy(&node->Device, device, sizeof(KOP_DEVICE));
    ReadHeaderIntoNode(&node->Device, node);
    return OpenRecord::Device;
}

// With no usable device record at hand, the kind of location decides: an extended location is
// opened from the node's KOP_DEVICE, any other from its header copy. It reads node->Location, so
// DescribeLocation has to run before it.
OpenRecord RecordOfLocation(VREX_ADAPTER_NODE* node) {
    return KopIsExtendedDeviceLocation(&node->Location) ? OpenRecord::Device : OpenRecord::PciHeader;
}

// Records the location, init flags and device records of a node, and tells which record its
// adapter is opened from. `device_info` is a KOP_DEVICE, a 256-byte configuration copy, or null.
OpenRecord DescribeNode(uint64_t location_low, uint64_t location_high, const void* device_info, uint32_t init_flags,
                        VREX_ADAPTER_NODE* node) {
    DescribeLocation(location_low, location_high, init_flags, node);
    // Nothing is copied here: the node keeps the records it already holds. VrexInitializeAdapter
    // uses this path to open a node that was described earlier.
    if (device_info == nullptr) return RecordOfLocation(node);
    const auto* device = static_cast<const KOP_DEVICE*>(device_info);
    // The validity test is what tells the two possible layouts behind the untyped pointer apart.
    // Whatever fails it is taken to be a configuration copy, so the buffer must then have
    // VREX_PCI_HEADER_SIZE readable bytes.
    if (KopIsDeviceInformationValid(device)) return UseDeviceRecord(device, node);
    std::memcpy(node->PciHeader, device_info, VREX_PCI_HEADER_SIZE);
    return OpenRecord::PciHeader;
}

// The same for a device record the caller built: an invalid one is kept but never read as a
// configuration copy.
OpenRecord DescribeNodeFromDevice(uint64_t location_low, uint64_t location_high, const KOP_DEVICE* device,
                                  uint32_t init_flags, VREX_ADAPTER_NODE* node) {
    // `device` must not be null, since even a record that fails the validity test is copied from
    // it further down.
    DescribeLocation(location_low, location_high, init_flags, node);
    if (KopIsDeviceInformationValid(device)) return UseDeviceRecord(device, node);
    // An invalid record does not settle how to open the adapter, so the location does. The node's
    // header copy is not filled on this path.
    OpenRecord record = RecordOfLocation(node);
    std::memcpy(&node->Device, device, sizeof(KOP_DEVICE));
    return record;
}

// Frees what an open gave the node: the family's statistics buffer, the header stack and the
// queue counters.
void FreeOpenBuffers(VREX_ADAPTER_NODE* node) {
    // Each pointer is cleared once its block is freed, so a second call, or a call after
    // VrexReleaseAdapter, finds nothing left to free.
    if (node->HwStatistics != nullptr) KOP_FREE(node->HwStatistics);
    node->HwStatistics = nullptr;
    if (node->HeaderStack != nullptr) KOP_FREE(node->HeaderStack);
    node->HeaderStack = nullptr;
    if (node->QueueCounters != nullptr) KOP_FREE(node->QueueCounters);
    node->QueueCounters = nullptr;
}

// Opens the adapter of a described node and prepares the node for tests.
uint32_t OpenNode(VREX_ADAPTER_NODE* node, OpenRecord record, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "VREX Initializing adapter\n");
    // A node holds one handle at a time. Opening it again first gives up the old handle; if the
    // new open then fails, the node ends up closed rather than back on its former handle.
    if (node->Handle != nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Adapter needs to be released first\n");
        // The vectors are freed while the handle is still alive, the same order VrexReleaseAdapter
        // keeps.
        _VrexFreeMsiXVectors(node);
        KopReleaseAdapter(node->Handle);
        node->Handle = nullptr;
        // The buffers of the previous open go with its handle; the new open makes its own.
        FreeOpenBuffers(node);
    }

    // Both choices point into the node itself, so the record handed to KopInitializeAdapter lives
    // as long as the node does.
    void* device_info =
        record == OpenRecord::Device ? static_cast<void*>(&node->Device) : static_cast<void*>(node->PciHeader);
    KOP_ADAPTER_HANDLE handle = nullptr;
    // The handle goes into a local and reaches the node only on success, so a non-null
    // node->Handle stands for an adapter that was opened.
    uint32_t status = KopInitializeAdapter(node->Location, device_info, &handle, init_flags);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "KopInitializeAdapter returns %x\n", status);
    if (status != KOP_SUCCESS) {
        node->Handle = nullptr;
        return status;
    }
    node->Handle = handle;
    // Ties the handle back to this very node, which is why nodes are linked and sorted in place: a
    // copied node would not be the one the handle knows.
    KopSetClientAdapter(handle, node);

    // A device without a diagnostics table keeps an empty one.
    _VrexInitFunctionTable(&node->Location, node);
    // This has to follow the table setup, which clears the entries before a family fills them. A
    // family without this entry leaves HwStatistics as it is.
    if (node->Functions.VrexFuncAllocateHwStats != nullptr) node->Functions.VrexFuncAllocateHwStats(node);

    if ((init_flags & VREX_INIT_READS_MAC_ADDRESS) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Reading MAC address\n");
        KopReadAdapterMacAddress(handle, node->MacAddress);
    }

    // Opening a node drops its progress callback and its stored corrupted packet, so a callback
    // has to be registered after the open, and again after each later one.
    node->CallbackInterval = 0;
    node->Callback = nullptr;
    node->CallbackLastTime = 0;
    node->CallbackContext = nullptr;
    std::memset(&node->CorruptedPacket, 0, sizeof(node->CorruptedPacket));

    // Only nodes opened for transmit and receive get a freshly filled random table, a header stack
    // and queue counters. Code that uses QueueCounters must expect null, as VrexClearStatistics
    // does.
    if ((init_flags & VREX_INIT_TXRX) != 0) {
        VrexShuffleRandomTable(node, 1);
        _VrexAllocatePacketHeaderStack(node);  // a failure leaves the node without a stack
        // One counter for each receive queue. With no queues nothing is allocated, and a failed
        // allocation leaves the pointer null without failing the open.
        uint32_t queues = KopGetRxQueueCount(handle);
        if (queues != 0) {
            node->QueueCounters = static_cast<VREX_QUEUE_COUNTER*>(KOP_ALLOCATE(queues * sizeof(VREX_QUEUE_COUNTER)));
        }
    }

    node->LinkState = KOP_LINK_STATE{};

    // The family's own step runs last, when the handle, table and buffers are in place. Its status
    // becomes the result of the open, but a failure here does not close the adapter: the handle
    // stays in the node and still has to be released.
    if (node->Functions.VrexFuncAdapterSpecificInit != nullptr) {
        return node->Functions.VrexFuncAdapterSpecificInit(node, init_flags);
    }
    return KOP_SUCCESS;
}

// Links a described node after the list's tail (the node is built in place: a node is large, so
// it is not copied into a second one) and, when asked, opens it. The linked node is the one the
// handle knows.
VREX_ADAPTER_NODE* AppendAndOpen(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE** list_head, OpenRecord record,
                                 uint8_t open, uint32_t init_flags) {
    // Next is cleared before the walk so that the new node ends the list whatever its memory held.
    node->Next = nullptr;
    VREX_ADAPTER_NODE** link = list_head;
    while (*link != nullptr) link = &(*link)->Next;
    *link = node;
    // The status of the open is dropped and the node stays in the list either way. A caller that
    // needs to know whether the open worked must look at node->Handle.
    if (open != 0) OpenNode(node, record, init_flags);
    return node;
}

// Nothing here clears the block, while OpenNode tests Handle and FreeOpenBuffers tests the buffer
// pointers before anything has set them. The list code therefore relies on KOP_ALLOCATE handing
// back zeroed memory.
VREX_ADAPTER_NODE* AllocateNode() { return static_cast<VREX_ADAPTER_NODE*>(KOP_ALLOCATE(sizeof(VREX_ADAPTER_NODE))); }

// VREX_FILTER_ANY in a row is a wildcard. Only the row's side is tested for it; the device's value
// gets no special meaning.
bool FilterFieldMatches(uint16_t row, uint16_t value) { return row == VREX_FILTER_ANY || row == value; }

// The four fields of a row must all match, while one matching row is enough. A row with VendorId
// 0x1234 and VREX_FILTER_ANY in the other three fields passes each device of that vendor, whatever
// the remaining rows say.
bool PassesUserFilter(const KOP_DEVICE& device) {
    if (Global_UserAdapterFilter == nullptr || Global_UserAdapterFilterSize == 0) return true;
    for (uint32_t i = 0; i < Global_UserAdapterFilterSize; ++i) {
        const VREX_ADAPTER_FILTER& row = Global_UserAdapterFilter[i];
        if (FilterFieldMatches(row.VendorId, device.VendorId) && FilterFieldMatches(row.DeviceId, device.DeviceId) &&
            FilterFieldMatches(row.SubsystemVendorId, device.SubsystemVendorId) &&
            FilterFieldMatches(row.SubsystemId, device.SubsystemId)) {
            return true;
        }
    }
    return false;
}

// Decides which scanned devices a list takes. An unknown selector keeps nothing, so the list comes
// out empty rather than unfiltered.
bool SelectorKeeps(uint32_t selector, const KOP_DEVICE_LOCATION& location, const KOP_DEVICE& device) {
    switch (selector) {
        case VREX_LIST_ALL_FUNCTIONS:
            return true;
        case VREX_LIST_NETWORK_CONTROLLERS:
            return device.BaseClass == kPciBaseClassNetwork;
        case VREX_LIST_SUPPORTED_ADAPTERS: {
            // Two conditions: the ids must be obtainable from the device record, and some module
            // must claim them. The null second argument means that only the yes or no answer is
            // used.
            KOP_DEVICE_IDS ids{};
            return KopGetDeviceIdsFromDeviceInfo(&device, &ids) == KOP_SUCCESS &&
                   _KopFindModuleForDeviceId(&ids, nullptr);
        }
        case VREX_LIST_SPECIAL_DEVICES:
            return _KopIsSpecialDevice(&location);
        default:
            return false;
    }
}

// Removes every multi-adapter entry that names the node; the others move up to stay packed at
// the front.
void ForgetTxRxAdapter(const VREX_ADAPTER_NODE* node) {
    // `kept` is the next free slot and never passes `i`, so moving entries forward overwrites only
    // slots already examined. With entries A, B, A, C and A forgotten, B moves to slot 0 and C to
    // slot 1, slots 2 and 3 are cleared, and the count becomes 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < Global_TxRxAdapterCount && i < VREX_MAX_TXRX_ADAPTERS; ++i) {
        if (Global_AdapterTxrxList[i].Adapter == node) continue;
        if (kept != i) Global_AdapterTxrxList[kept] = Global_AdapterTxrxList[i];
        ++kept;
    }
    // Clears the slots left over behind the packed entries. The old count is still needed as the
    // bound here, so it is replaced only after this loop.
    for (uint32_t i = kept; i < Global_TxRxAdapterCount && i < VREX_MAX_TXRX_ADAPTERS; ++i) {
        Global_AdapterTxrxList[i] = VREX_TXRX_ADAPTER_ENTRY{};
    }
    Global_TxRxAdapterCount = kept;
}

// Fillers a test put in place of the families' own, by module.
constexpr uint32_t kVrexGateCount = 8;
// Indexed by module number, 0 to 7. A null entry means the family's own filler runs. The table is
// shared by all nodes, so a filler set here affects each later table setup for its module.
VREX_TABLE_FILLER g_vrex_test_fillers[kVrexGateCount] = {};

// Common body of the module gates. The device check comes first, so a test filler, like the real
// one, runs only for a device the module supports. `module` indexes the filler table unchecked and
// must stay below kVrexGateCount.
uint32_t Gate(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node, uint32_t module,
              uint32_t (*filler)(VREX_ADAPTER_NODE*)) {
    if (location == nullptr || !_KopModuleIsDeviceSupported(location, module)) {
        return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    }
    if (g_vrex_test_fillers[module] != nullptr) return g_vrex_test_fillers[module](node);
    return filler(node);
}

}  // namespace

// ---- nodes ----

uint32_t _VrexInitializeAdapterNode(uint64_t location_low, uint64_t location_high, const void* device_info,
                                    uint8_t open, uint32_t init_flags, VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The description comes first because it yields the record to open from and stores the
    // location that OpenNode reads from the node.
    OpenRecord record = DescribeNode(location_low, location_high, device_info, init_flags, node);
    // A node that is only described can be opened later with VrexInitializeAdapter, which starts
    // from the location and records stored here.
    if (open == 0) return KOP_SUCCESS;
    return OpenNode(node, record, init_flags);
}

// Opens a node from what it already holds. The location is split into halves only to fit the
// shared entry point, and the null device record leaves the node's stored records untouched. An
// adapter still open on the node is released on the way.
uint32_t VrexInitializeAdapter(uint32_t init_flags, VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t low = 0;
    uint64_t high = 0;
    LocationHalves(node->Location, &low, &high);
    return _VrexInitializeAdapterNode(low, high, nullptr, 1, init_flags, node);
}

// Closes the adapter but keeps the node, its location and its device records, so the node can be
// opened again. It does not unlink the node from a list or from the multi-adapter entries;
// VrexFreeAdapterList does that.
uint32_t VrexReleaseAdapter(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->HwStatistics != nullptr) KOP_FREE(node->HwStatistics);
    node->HwStatistics = nullptr;
    // The MSI and MSI-X pages are DMA memory of the handle: they go before it.
    _VrexFreeMsiXVectors(node);
    // The status is held back so that the rest of the cleanup runs even when the release fails.
    // The node lets go of its handle in both cases.
    uint32_t status = KopReleaseAdapter(node->Handle);
    node->Handle = nullptr;
    if (node->HeaderStack != nullptr) KOP_FREE(node->HeaderStack);
    node->HeaderStack = nullptr;
    _VrexFreeRegisterScript(node);
    if (node->QueueCounters != nullptr) KOP_FREE(node->QueueCounters);
    node->QueueCounters = nullptr;
    // Any failure of the release reaches the caller as KOP_INVALID_PARAMETER; the original code is
    // not passed on.
    return status == KOP_SUCCESS ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

// Describes the device at a location without opening it: init flags are recorded as 0 and no
// handle is made. The records are gathered in temporary blocks, and the valid one is handed to
// DescribeNode, which copies it into the node.
uint32_t _VrexFillAdapterNodeInfo(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    if (location == nullptr || node == nullptr) return KOP_INVALID_PARAMETER;
    // Wipes the whole node, including Handle, Next and the buffer pointers. The node passed in
    // must not be open or linked into a list, or those would be lost.
    std::memset(static_cast<void*>(node), 0, sizeof(*node));
    auto* device = static_cast<KOP_DEVICE*>(KOP_ALLOCATE(sizeof(KOP_DEVICE)));
    auto* header = static_cast<uint32_t*>(KOP_ALLOCATE(VREX_PCI_HEADER_SIZE));
    // Either allocation may have failed alone, so the other is freed here. By now the node has
    // already been wiped, which the caller sees even with this error.
    if (device == nullptr || header == nullptr) {
        if (device != nullptr) KOP_FREE(device);
        if (header != nullptr) KOP_FREE(header);
        return KOP_INVALID_PARAMETER;
    }
    // Extended locations are looked up as a device record, others are read as raw configuration
    // space. Neither call's status is looked at; the validity test below picks the record to use.
    if (KopIsExtendedDeviceLocation(location)) {
        KopGetDeviceInformation(*location, device);
    } else {
        KopReadPciConfigSpace(*location, header, KOP_PCI_CONFIG_DWORDS);
    }
    uint64_t low = 0;
    uint64_t high = 0;
    LocationHalves(*location, &low, &high);
    // A record that is not a valid device record is never read as a 256-byte header.
    const void* info = KopIsDeviceInformationValid(device) ? static_cast<const void*>(device) : header;
    DescribeNode(low, high, info, 0, node);
    KOP_FREE(device);
    KOP_FREE(header);
    return KOP_SUCCESS;
}

// ---- the test table ----

uint32_t _VrexSetTableFillerForTests(uint32_t module, VREX_TABLE_FILLER filler) {
    // The bound protects the filler array and leaves out modules 8 and 9, which have no gate. A
    // null filler is accepted and puts the family's own back.
    if (module >= kVrexGateCount) return KOP_INVALID_PARAMETER;
    g_vrex_test_fillers[module] = filler;
    return KOP_SUCCESS;
}

// A null entry means the test is not offered, so after this the node offers none until a filler
// sets some.
void _VrexClearFunctionTable(VREX_ADAPTER_NODE* node) {
    if (node != nullptr) std::memset(static_cast<void*>(&node->Functions), 0, sizeof(node->Functions));
}

// The eight gates differ only in the module number and the family filler they pair with it. The
// number selects both the support check and the test filler slot, so the two arguments must be
// changed together.
uint32_t _VrexInitModule0AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 0, _VrexTambInitAdapterFunctions);
}
uint32_t _VrexInitModule1AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 1, _VrexKorrInitAdapterFunctions);
}
uint32_t _VrexInitModule2AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 2, _VrexVeskInitAdapterFunctions);
}
uint32_t _VrexInitModule3AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 3, _VrexDravoInitAdapterFunctions);
}
uint32_t _VrexInitModule4AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 4, _VrexPellInitAdapterFunctions);
}
uint32_t _VrexInitModule5AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 5, _VrexBrakInitAdapterFunctions);
}
uint32_t _VrexInitModule6AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 6, _VrexSornInitAdapterFunctions);
}
uint32_t _VrexInitModule7AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    return Gate(location, node, 7, _VrexHalvInitAdapterFunctions);
}

// Takes a node only to share the gates' signature. It fills nothing, so a module 9 device succeeds
// with the empty table that _VrexInitFunctionTable has just cleared.
uint32_t _VrexIsModule9Device(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* /*node*/) {
    return location != nullptr && _KopModuleIsDeviceSupported(location, 9) ? KOP_SUCCESS
                                                                           : KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
}

// Clears the table, then asks the gates in module order until one succeeds. Entries of a previous
// open cannot survive, even if no module accepts the device.
uint32_t _VrexInitFunctionTable(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node) {
    if (node == nullptr || location == nullptr) return KOP_INVALID_PARAMETER;
    _VrexClearFunctionTable(node);
    using GATE = uint32_t (*)(const KOP_DEVICE_LOCATION*, VREX_ADAPTER_NODE*);
    static constexpr GATE kGates[] = {
        _VrexInitModule0AdapterFunctions, _VrexInitModule1AdapterFunctions, _VrexInitModule2AdapterFunctions,
        _VrexInitModule3AdapterFunctions, _VrexInitModule4AdapterFunctions, _VrexInitModule5AdapterFunctions,
        _VrexInitModule6AdapterFunctions, _VrexInitModule7AdapterFunctions,
    };
    for (GATE gate : kGates) {
        // The first gate to succeed wins. A failure of any kind, whether an unsupported device or
        // a filler's own error, just moves on to the next gate.
        if (gate(location, node) == KOP_SUCCESS) return KOP_SUCCESS;
    }
    // Module 9 devices have no test table; module 8 has neither gate nor table.
    if (_VrexIsModule9Device(location, node) == KOP_SUCCESS) return KOP_SUCCESS;
    // OpenNode ignores this status and keeps the adapter open, so users of the table test an entry
    // for null before calling it.
    return VREX_FUNCTION_TABLE_INIT_FAILURE;
}

// ---- lists ----

uint32_t _VrexCompareAdapterLocation(VREX_ADAPTER_NODE* first, VREX_ADAPTER_NODE* second) {
    // Returns 1 when the first node belongs before the second, 2 when it belongs after, and 0 when
    // all four fields agree. Both nodes must be non-null.
    const uint32_t a = first->Location.Packed;
    const uint32_t b = second->Location.Packed;
    using FIELD = uint32_t (*)(uint32_t);
    // Most significant field first: a later field counts only when the earlier ones are equal. In
    // the same segment, bus 2 device 5 comes before bus 3 device 0, because the bus decides before
    // the device is looked at.
    static constexpr FIELD kFields[] = {KopLocationSegment, KopLocationBus, KopLocationDevice, KopLocationFunction};
    for (FIELD field : kFields) {
        if (field(a) < field(b)) return 1;
        if (field(a) > field(b)) return 2;
    }
    return 0;
}

// Adds a shallow copy: the handle and the buffer pointers are shared with the source node, and the
// handle still refers back to the source. Only one of the two may therefore release the adapter or
// free the buffers.
VREX_ADAPTER_NODE* _VrexAppendAdapterNode(const VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE** list_head) {
    if (node == nullptr || list_head == nullptr) return nullptr;
    VREX_ADAPTER_NODE* element = AllocateNode();
    if (element == nullptr) return nullptr;
    std::memcpy(static_cast<void*>(element), node, sizeof(*element));
    // The copy brought along the source's own link, which would splice the source's followers into
    // this list.
    element->Next = nullptr;
    VREX_ADAPTER_NODE** link = list_head;
    while (*link != nullptr) link = &(*link)->Next;
    *link = element;
    return element;
}

// The comparator must return 1 when its first argument belongs before its second; any other value
// counts as not before. Elements that compare equal are therefore passed over and keep their
// order. Only links change, so pointers to nodes stay valid.
VREX_ADAPTER_NODE** VrexSortAdapterList(VREX_ADAPTER_NODE** list_head, VREX_ADAPTER_COMPARATOR comparator) {
    if (list_head == nullptr || *list_head == nullptr || comparator == nullptr) return list_head;
    // Insertion sort on the links: the front part up to `sorted_tail` is sorted; each following
    // element goes before the first sorted element it belongs before, or stays where it is.
    VREX_ADAPTER_NODE* sorted_tail = *list_head;
    // With buses 3, 1, 2: 1 is moved before 3, giving 1, 3, 2 with 3 still the sorted tail. Then 2
    // passes 1 and goes before 3, giving 1, 2, 3, and the tail has no follower left.
    while (sorted_tail->Next != nullptr) {
        VREX_ADAPTER_NODE* current = sorted_tail->Next;
        VREX_ADAPTER_NODE** link = list_head;
        while (*link != current && comparator(current, *link) != 1) link = &(*link)->Next;
        if (*link == current) {
            sorted_tail = current;
            continue;
        }
        // Takes `current` out of its old place before its Next is overwritten; the other way
        // round, the unsorted rest of the list would be lost. `sorted_tail` stays put, since the
        // element went in somewhere before it.
        sorted_tail->Next = current->Next;
        current->Next = *link;
        *link = current;
    }
    return list_head;
}

// Frees the nodes and what they own, closing adapters that are still open, and sets the head to
// null. Pointers previously obtained from these nodes through the getters become invalid.
void VrexFreeAdapterList(VREX_ADAPTER_NODE** list_head) {
    if (list_head == nullptr) return;
    VREX_ADAPTER_NODE* element = *list_head;
    while (element != nullptr) {
        // Read before the node is freed, as its link is gone afterwards.
        VREX_ADAPTER_NODE* next = element->Next;
        if (element->Handle != nullptr) {
            // VrexReleaseAdapter clears the node's handle, so it is saved here for the call after
            // the release.
            KOP_ADAPTER_HANDLE handle = element->Handle;
            VrexReleaseAdapter(element);
            // A handle whose release failed must not keep pointing at the freed node.
            KopSetClientAdapter(handle, nullptr);
        }
        // Needed for nodes that are not open too, since the release above is skipped for them.
        // After a release the pointers are already null and this does nothing.
        FreeOpenBuffers(element);
        _VrexFreeRegisterScript(element);
        // Nothing may keep pointing at a freed node.
        ForgetTxRxAdapter(element);
        KOP_FREE(element);
        element = next;
    }
    *list_head = nullptr;
}

// Replaces the list with one node for each device that passes both the selector and the user
// filter, in the order the devices are reported. It returns no status: after a failure the list is
// simply empty, because the old one is freed first.
void _VrexScanAdapters(uint32_t selector, uint32_t open, VREX_ADAPTER_NODE** list_head) {
    if (list_head == nullptr) return;
    if (*list_head != nullptr) VrexFreeAdapterList(list_head);
    uint32_t count = KopGetDeviceCount();
    if (count == 0) return;
    auto* locations = static_cast<KOP_DEVICE_LOCATION*>(KOP_ALLOCATE(count * sizeof(KOP_DEVICE_LOCATION)));
    if (locations == nullptr) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Unable to allocate memory for scanning the bus\n");
        return;
    }
    // Goes in as the room in the array and comes back as the number of entries filled.
    uint32_t listed = count;
    if (KopGetDeviceList(locations, &listed) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Unable to scan the bus\n");
        KOP_FREE(locations);
        return;
    }
    // The device number may have changed since it was counted. The cap keeps the loop inside the
    // array that was sized from the first count.
    if (listed > count) listed = count;

    // Only the low byte of `open` counts: 0x100 becomes 0 and leaves the nodes closed.
    const auto open_byte = static_cast<uint8_t>(open & 0xFF);
    for (uint32_t i = 0; i < listed; ++i) {
        KOP_DEVICE device{};
        uint32_t status = KopGetDeviceInformation(locations[i], &device);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "KopGetDeviceInformation failed %x!\n", status);
            // One unreadable device does not end the scan; the others are still listed.
            continue;
        }
        if (!SelectorKeeps(selector, locations[i], device) || !PassesUserFilter(device)) continue;
        VREX_ADAPTER_NODE* node = AllocateNode();
        if (node == nullptr) continue;
        uint64_t low = 0;
        uint64_t high = 0;
        LocationHalves(locations[i], &low, &high);
        OpenRecord record = DescribeNodeFromDevice(low, high, &device, 0, node);
        // Opened with init flags 0, so these nodes get no MAC address read, random table, header
        // stack or queue counters. A node needs a later VrexInitializeAdapter with the matching
        // flags for those.
        AppendAndOpen(node, list_head, record, open_byte, 0);
    }
    KOP_FREE(locations);
}

uint32_t VrexGenerateAdapterList(uint32_t selector, uint32_t open, VREX_ADAPTER_NODE** list_head) {
    if (list_head == nullptr) return KOP_INVALID_PARAMETER;
    _VrexScanAdapters(selector, open, list_head);
    // Sorting after the adapters are opened is fine because the nodes are relinked, not moved, and
    // the handles keep pointing at the right ones.
    VrexSortAdapterList(list_head, _VrexCompareAdapterLocation);
    // An empty list is the only sign of failure the scan leaves, so no devices, a failed scan and
    // a filter that keeps nothing all give the same status.
    return *list_head == nullptr ? VREX_ADAPTER_LIST_NOT_GENERATED : KOP_SUCCESS;
}

// Lists the enabled virtual functions reached through one handle, in reported order: neither the
// user filter nor the sort is applied. The old list is freed before the handle is used, so the
// handle must not belong to a node of that list.
uint32_t _VrexBuildVirtualAdapterList(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE** list_head) {
    if (list_head == nullptr) return KOP_INVALID_PARAMETER;
    if (*list_head != nullptr) VrexFreeAdapterList(list_head);

    // The size query: an array with no room, so that the family reports how many there are.
    KOP_DEVICE_LOCATION no_room[1]{};
    uint32_t count = 0;
    // Only the count is looked at, not the status, as a query without room may well report an
    // error while still giving the number.
    KopScanForEnabledVirtualDevices(handle, no_room, &count);
    if (count == 0) return VREX_ADAPTER_LIST_NOT_GENERATED;

    auto* locations = static_cast<KOP_DEVICE_LOCATION*>(KOP_ALLOCATE(count * sizeof(KOP_DEVICE_LOCATION)));
    uint32_t listed = count;
    if (locations == nullptr || KopScanForEnabledVirtualDevices(handle, locations, &listed) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Unable to scan the bus\n");
        if (locations != nullptr) KOP_FREE(locations);
        return VREX_ADAPTER_LIST_NOT_GENERATED;
    }
    // The second query may report more than the first did, and the array has room only for
    // `count`.
    if (listed > count) listed = count;

    for (uint32_t i = 0; i < listed; ++i) {
        KOP_DEVICE device{};
        if (KopGetDeviceInformation(locations[i], &device) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Unable to scan the bus\n");
            continue;
        }
        VREX_ADAPTER_NODE* node = AllocateNode();
        // Ends the loop but keeps the nodes made so far, so a shortened list still counts as
        // success.
        if (node == nullptr) break;
        uint64_t low = 0;
        uint64_t high = 0;
        LocationHalves(locations[i], &low, &high);
        // Every virtual function is opened; a failed open still leaves its node.
        OpenRecord record = DescribeNodeFromDevice(low, high, &device, 0, node);
        AppendAndOpen(node, list_head, record, 1, 0);
    }
    KOP_FREE(locations);
    return *list_head == nullptr ? VREX_ADAPTER_LIST_NOT_GENERATED : KOP_SUCCESS;
}

uint32_t VrexGenerateVirtualAdapterList(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE** list_head) {
    return _VrexBuildVirtualAdapterList(handle, list_head);
}

// Returns null only for a null list head or a failed allocation. A failed open still returns the
// linked node, with a null Handle. The node belongs to the list and is freed with it.
VREX_ADAPTER_NODE* VrexAddAdapterToList(VREX_ADAPTER_NODE** list_head, uint64_t location_low, uint64_t location_high,
                                        const void* config_header, uint8_t open, uint32_t init_flags) {
    if (list_head == nullptr) return nullptr;
    VREX_ADAPTER_NODE* node = AllocateNode();
    if (node == nullptr) return nullptr;
    // Starts zeroed, so a read that delivers nothing leaves zeros instead of stack contents to be
    // described and copied. DescribeNode copies what it needs, so the local buffer may end with
    // this call.
    uint32_t header[KOP_PCI_CONFIG_DWORDS]{};
    if (config_header == nullptr) {
        KopReadPciConfigSpace(LocationFromHalves(location_low, location_high), header, KOP_PCI_CONFIG_DWORDS);
        config_header = header;
    }
    OpenRecord record = DescribeNode(location_low, location_high, config_header, init_flags, node);
    // A device record handed in here was described as one; only a header copy is 256 bytes long.
    if (record == OpenRecord::PciHeader) std::memcpy(node->PciHeader, config_header, VREX_PCI_HEADER_SIZE);
    return AppendAndOpen(node, list_head, record, open, init_flags);
}

// Works like VrexAddAdapterToList but from a device record, which is never mistaken for a
// configuration copy. With no record given, one is looked up from the location.
VREX_ADAPTER_NODE* VrexAddAdapterToListEx(VREX_ADAPTER_NODE** list_head, uint64_t location_low, uint64_t location_high,
                                          const KOP_DEVICE* device, uint8_t open, uint32_t init_flags) {
    if (list_head == nullptr) return nullptr;
    VREX_ADAPTER_NODE* node = AllocateNode();
    if (node == nullptr) return nullptr;
    KOP_DEVICE built{};
    if (device == nullptr) {
        // If the lookup fails, `built` is still passed on, and DescribeNodeFromDevice sorts out
        // through its validity test whether it can be used.
        KopGetDeviceInformation(LocationFromHalves(location_low, location_high), &built);
        device = &built;
    }
    OpenRecord record = DescribeNodeFromDevice(location_low, location_high, device, init_flags, node);
    return AppendAndOpen(node, list_head, record, open, init_flags);
}

// Takes a node, not the list head pointer: null gives 0, and a node from the middle counts itself
// and those after it.
uint32_t VrexGetAdapterCount(VREX_ADAPTER_NODE* first) {
    uint32_t count = 0;
    for (VREX_ADAPTER_NODE* element = first; element != nullptr; element = element->Next) ++count;
    return count;
}

// The index starts at 0. In a list of three nodes, index 2 gives the last one and index 3 gives
// null, as the walk stops at the end of the list.
VREX_ADAPTER_NODE* VrexGetAdapterListItem(VREX_ADAPTER_NODE* first, uint32_t index) {
    VREX_ADAPTER_NODE* element = first;
    for (uint32_t i = 0; element != nullptr && i < index; ++i) element = element->Next;
    return element;
}

// Closed nodes have a null handle, so searching for null finds the first closed node rather than
// nothing.
VREX_ADAPTER_NODE* VrexFindAdapterByHandle(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE* first) {
    for (VREX_ADAPTER_NODE* element = first; element != nullptr; element = element->Next) {
        if (element->Handle == handle) return element;
    }
    return nullptr;
}

// ---- filter ----

uint32_t VrexSetAdapterFilter(VREX_ADAPTER_FILTER* rows, uint32_t row_count) {
    if (rows == Global_UserAdapterFilter || row_count == Global_UserAdapterFilterSize) return KOP_INVALID_PARAMETER;
    Global_UserAdapterFilter = rows;
    Global_UserAdapterFilterSize = row_count;
    return KOP_SUCCESS;
}

uint32_t VrexClearAdapterFilter() {
    Global_UserAdapterFilter = nullptr;
    Global_UserAdapterFilterSize = 0;
    return KOP_SUCCESS;
}

// ---- statistics, callbacks, random table ----

uint32_t VrexClearStatistics(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(&node->Statistics, 0, sizeof(node->Statistics));
    KopClearAdapterStatistics(node->Handle);
    // The loop relies on the receive queue count being the same as when OpenNode sized the counter
    // array. Without the array there is nothing to reset.
    if (node->QueueCounters != nullptr) {
        uint32_t queues = KopGetRxQueueCount(node->Handle);
        for (uint32_t i = 0; i < queues; ++i) node->QueueCounters[i].PacketsReceived = 0;
    }
    return KOP_SUCCESS;
}

// A node has room for one callback. A second registration is refused until
// VrexUnregisterTxRxCallback has run, even for the same function. The context pointer is stored as
// given, so what it points to must outlive the registration.
uint32_t VrexRegisterTxRxCallback(VREX_ADAPTER_NODE* node, VREX_TXRX_CALLBACK callback, uint32_t interval_ms,
                                  void* context) {
    if (node == nullptr || callback == nullptr || interval_ms == 0) return KOP_INVALID_PARAMETER;
    if (node->Callback != nullptr) return VREX_CALLBACK_COULD_NOT_REGISTERED;
    node->CallbackContext = context;
    node->Callback = callback;
    node->CallbackInterval = interval_ms;
    node->CallbackLastTime = 0;
    return KOP_SUCCESS;
}

uint32_t VrexUnregisterTxRxCallback(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Taken before the fields are cleared. Without a registered callback the call reports an
    // error, but it clears the fields all the same.
    uint32_t status = node->Callback != nullptr ? KOP_SUCCESS : VREX_CALLBACK_COULD_NOT_REGISTERED;
    node->CallbackInterval = 0;
    node->Callback = nullptr;
    node->CallbackLastTime = 0;
    node->CallbackContext = nullptr;
    return status;
}

// Swaps only reorder the table, so the values in it stay the same set. With `reset` 0 the present
// contents are mixed further; a table that was never filled would stay uniform, which is why
// OpenNode passes 1.
void VrexShuffleRandomTable(VREX_ADAPTER_NODE* node, uint8_t reset) {
    if (node == nullptr) return;
    if (reset != 0) {
        for (uint32_t i = 0; i < VREX_RANDOM_TABLE_SIZE; ++i) node->RandomTable[i] = static_cast<uint8_t>(i);
    }
    KopSeedRandom();
    for (uint32_t swap = 0; swap < kRandomSwaps; ++swap) {
        // The cast keeps the low 8 bits, so a draw of 0x1A3 picks index 0xA3. Indices run from 0
        // to 255, and the table must have at least 256 entries. If both draws are equal, the swap
        // changes nothing.
        auto first = static_cast<uint8_t>(KopGetRandom());
        auto second = static_cast<uint8_t>(KopGetRandom());
        uint8_t kept = node->RandomTable[first];
        node->RandomTable[first] = node->RandomTable[second];
        node->RandomTable[second] = kept;
    }
}

void VrexSeedRandom() { KopSeedRandom(); }

int VrexGetRandom() { return KopGetRandom(); }

// ---- parameter records and test frames ----

VREX_TXRX_PARAMETERS* VrexAllocateTxRxParameters(uint8_t preset) {
    auto* parameters = static_cast<VREX_TXRX_PARAMETERS*>(KOP_ALLOCATE(sizeof(VREX_TXRX_PARAMETERS)));
    if (parameters != nullptr && preset != 0) {
        parameters->ClearStatsCounts = 1;
        parameters->PacketFormat = 0xFFFFFFFFFF020000;  // diagnostic frames, incrementing payload
    }
    return parameters;
}

uint16_t VrexBuildTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                             uint16_t data_length, uint8_t* data, uint8_t* frame) {
    if (node == nullptr || parameters == nullptr || frame == nullptr) return 0;
    // Caps the data length at the size of a frame buffer; the length is cut without an error, so a
    // caller must not assume that all its data went in.
    uint16_t length = data_length < VREX_FRAME_BUFFER_SIZE ? data_length : VREX_FRAME_BUFFER_SIZE;
    return _VrexBuildTestPacket(node, parameters, destination != nullptr ? destination : VREX_BROADCAST_ADDRESS, length,
                                data, frame);
}

uint16_t VrexBuildPacket(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t frame_kind,
                         uint16_t payload_pattern, uint32_t packet_size, uint8_t* payload_data, uint32_t payload_length,
                         uint8_t* frame) {
    if (node == nullptr || frame == nullptr) return 0;
    // A null destination means broadcast, as in VrexBuildTestPacket. A result of 0 is also what a
    // null node or frame gives.
    return _VrexBuildPacketOfType(node, destination != nullptr ? destination : VREX_BROADCAST_ADDRESS, frame_kind,
                                  payload_pattern, packet_size, payload_data, payload_length, frame);
}

// ---- getters ----

KOP_ADAPTER_HANDLE VrexGetAdapterHandle(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->Handle : nullptr; }

// Points into the node. OpenNode reads the address only under VREX_INIT_READS_MAC_ADDRESS, so a
// non-null result does not prove that one was read.
uint8_t* VrexGetMacAddress(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->MacAddress : nullptr; }

VREX_ADAPTER_STATISTICS* VrexGetAdapterStatistics(VREX_ADAPTER_NODE* node) {
    return node != nullptr ? &node->Statistics : nullptr;
}

// Null until a family's table entry has allocated the buffer. The pointer is no longer valid after
// the adapter is released or opened again.
void* VrexGetHwStatistics(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->HwStatistics : nullptr; }

KOP_DEVICE_LOCATION* VrexGetAdapterLocation(VREX_ADAPTER_NODE* node) {
    return node != nullptr ? &node->Location : nullptr;
}

// Gives the 256-byte configuration copy, not the node's KOP_DEVICE record.
uint8_t* VrexGetDeviceInformation(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->PciHeader : nullptr; }

// The flags of the latest description, recorded before any open and therefore no proof that an
// open succeeded. A null node also gives 0.
uint32_t VrexGetInitFlags(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->InitFlags : 0; }

uint32_t VrexGetTestState(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->TestState : 0; }

KOP_LINK_STATE* VrexGetLinkState(VREX_ADAPTER_NODE* node) { return node != nullptr ? &node->LinkState : nullptr; }

// Null covers both a missing node and one with no packet stored. Opening the node clears the
// stored packet, so it has to be read before then.
VREX_CORRUPTED_PACKET* VrexGetCorruptedPacket(VREX_ADAPTER_NODE* node) {
    return node != nullptr && node->CorruptedPacket.Stored != 0 ? &node->CorruptedPacket : nullptr;
}

uint32_t VrexGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    // The table entry is null for a node that was never opened, for a device without a test table,
    // and for a family that does not offer this.
    if (node->Functions.VrexFuncGetBasicHwStats == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncGetBasicHwStats(node, statistics);
}

// ---- multi-adapter transmit and receive list ----

uint32_t VrexAddTxRxAdapter(VREX_ADAPTER_NODE* node, const uint8_t* mac_address, uint32_t flags) {
    // The address is copied, while the node is only referred to. Duplicates are not looked for: a
    // node added twice takes two entries, and ForgetTxRxAdapter removes both.
    if (node == nullptr || mac_address == nullptr) return KOP_INVALID_PARAMETER;
    if (Global_TxRxAdapterCount >= VREX_MAX_TXRX_ADAPTERS) return VREX_MULTI_ADAPTER_LIST_FULL;
    VREX_TXRX_ADAPTER_ENTRY& entry = Global_AdapterTxrxList[Global_TxRxAdapterCount];
    entry.Adapter = node;
    std::memcpy(entry.MacAddress, mac_address, sizeof(entry.MacAddress));
    entry.Flags = flags;
    entry.Reserved = 0;
    ++Global_TxRxAdapterCount;
    return KOP_SUCCESS;
}

// The shared array itself, not a copy. Only the first VrexGetTxRxAdapterCount entries are in use,
// and freeing a listed node moves later entries up, so an entry pointer should not be kept across
// that.
VREX_TXRX_ADAPTER_ENTRY* VrexGetTxRxAdapterList() { return Global_AdapterTxrxList; }

uint32_t VrexGetTxRxAdapterCount() { return Global_TxRxAdapterCount; }

uint32_t VrexClearTxRxAdapterList() {
    // Clears the whole array whatever the count, so no slot still names a node. The nodes
    // themselves are neither closed nor freed.
    for (auto& entry : Global_AdapterTxrxList) entry = VREX_TXRX_ADAPTER_ENTRY{};
    Global_TxRxAdapterCount = 0;
    return KOP_SUCCESS;
}
