// Small services of the diagnostics library: status texts, link waits, register scripts and
// matrices, adapter resets until stopped, the multi-queue receive and its queue switches, the
// IEEE test-mode entry points, MSI and MSI-X test vectors, virtual functions and their transmit
// and receive test.
#include <cstring>

#include "ieee.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kVrexUtilProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexUtilFailures = 0x900000;
// Serves as both size and alignment of the DMA pages. The vector mask has 32 bits, so at 4 bytes a
// slot the MSI-X messages take at most 128 bytes of one page.
constexpr uint32_t kVrexUtilPage = 4096;
// This and the next value are commands passed in place of a queue number, so
// VrexEnableMultiQueueRxQueue has to compare against them before it range-checks the queue.
constexpr uint32_t kVrexUtilClearAll = 0xFFFFFFFE;
constexpr uint32_t kVrexUtilEnableAll = 0xFFFFFFFF;
constexpr uint32_t kVrexUtilVfInitFlags = 0xFF000000;
// Smallest number of entries VrexSetupTupleFilterTable allocates for a caller that brings no
// array.
constexpr uint32_t kVrexUtilTupleRoom = 256;

// Prints nothing when the caller passed no line pointer, which the script functions allow.
void VrexUtilLoadFailedLine(uint32_t* line) {
    if (line != nullptr) KopDebugPrint(kVrexUtilProgress, "Parsing register script file failed line %d\n", *line);
}

}  // namespace

// Hands back the pointer from the status table without copying. The length excludes the
// terminating zero, and it is left untouched when the status has no text, so test the result for
// null before using it.
const char* VrexGetStatusString(uint32_t status, uint32_t* length) {
    const char* text = KopGetStatusText(status);
    if (text != nullptr && length != nullptr) *length = static_cast<uint32_t>(std::strlen(text));
    return text;
}

// On entry size holds the room in buffer, on return the bytes needed including the terminating
// zero. A null buffer makes this a pure size query. With a text of 5 characters and a size of 4,
// the buffer receives 3 characters and a zero, size becomes 6 and the result is
// KOP_NOT_ENOUGH_SPACE. For a status without text, size keeps its old value.
uint32_t VrexCopyStatusString(uint32_t status, char* buffer, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    const char* text = KopGetStatusText(status);
    if (text == nullptr) return VREX_STRING_NOT_FOUND_STRING_TABLE;
    const auto needed = static_cast<uint32_t>(std::strlen(text)) + 1;
    const uint32_t given = *size;
    // At least one byte of room is required, because given - 1 would wrap around for zero and the
    // terminator would have no place.
    if (buffer != nullptr && given >= 1) {
        const uint32_t copied = needed - 1 < given - 1 ? needed - 1 : given - 1;
        std::memcpy(buffer, text, copied);
        buffer[copied] = '\0';
    }
    *size = needed;
    // Compares with the saved input, since *size has already been overwritten with the needed
    // length.
    return given < needed ? KOP_NOT_ENOUGH_SPACE : KOP_SUCCESS;
}

uint32_t VrexNotImplemented() { return KOP_NOT_IMPLEMENTED; }

// A missing node gives the same false as a link that did not come up.
bool VrexWaitForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms) {
    if (node == nullptr) return false;
    // Stands in for a missing stop flag, so the wait helper receives a valid pointer. It starts at
    // 0, meaning no stop has been asked for.
    int32_t own = 0;
    return _VrexWaitForLinkOrDelay(node, stop != nullptr ? stop : &own, timeout_ms, 0);
}

uint32_t VrexRunMacRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                      int32_t* stop) {
    if (node == nullptr || entries == nullptr) return KOP_INVALID_PARAMETER;
    int32_t own = 0;
    return _VrexRunMacRegisterTestMatrix(node, entries, count, stop != nullptr ? stop : &own);
}

// Resets back to back until another context sets the flag to exactly 1; other nonzero values do
// not end the loop. The results of the single resets are not reflected in the return value, so
// success here means only that the loop was stopped.
uint32_t VrexResetAdapterUntilStopped(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t* count) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t resets = 0;
    // The flag is tested after the reset, so one reset happens even if stop is already 1 on entry.
    do {
        KopResetAdapter(node->Handle);
        ++resets;
        // Updated inside the loop so that an observer can follow the progress while the test is
        // still running.
        if (count != nullptr) *count = resets;
    } while (*stop != 1);
    return KOP_SUCCESS;
}

uint32_t VrexLoadRegisterScript(VREX_ADAPTER_NODE* node, const char* path, uint32_t* line) {
    // A missing node or path is a caller's error, not a loaded script.
    if (node == nullptr || path == nullptr) return KOP_INVALID_PARAMETER;
    FILE* file = KopOpenFile(path, "r");
    if (file == nullptr) {
        KopDebugPrint(kVrexUtilFailures, "Cannot open script file '%s'\n", path);
        return VREX_SCRIPT_HAD_SYNTAX_ERROR;
    }
    // The old script is dropped only after the new file has opened. A wrong path therefore leaves
    // the script already held by the node in place, whereas a parse error comes too late to keep
    // it.
    _VrexFreeRegisterScript(node);
    const uint32_t status = _VrexParseRegisterScriptFile(node, file, line);
    KopCloseFile(file);
    return status;
}

uint32_t VrexRunRegisterScript(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, uint32_t* value_read,
                               uint32_t* failing_line) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return _VrexRunRegisterScript(node, failing_offset, value_read, failing_line);
}

// Loads and runs in one call. The line pointer is shared by both steps: after a failed load it
// belongs to the parser, after a failed run to the script runner.
uint32_t VrexRunRegisterScriptFile(VREX_ADAPTER_NODE* node, const char* path, uint32_t* failing_offset,
                                   uint32_t* value_read, uint32_t* line) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // No path means run the script that an earlier VrexLoadRegisterScript left on the node.
    if (path == nullptr) return _VrexRunRegisterScript(node, failing_offset, value_read, line);
    const uint32_t status = VrexLoadRegisterScript(node, path, line);
    if (status != KOP_SUCCESS) {
        VrexUtilLoadFailedLine(line);
        return status;
    }
    return _VrexRunRegisterScript(node, failing_offset, value_read, line);
}

// Passes the address of the node's handle, not its value. The found and stop pointers go through
// unchecked.
uint32_t VrexWaitForBridgeGroupFrame(VREX_ADAPTER_NODE* node, uint32_t timeout_ms, uint8_t* found, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return _VrexWaitForBridgeGroupFrame(&node->Handle, timeout_ms, found, stop);
}

// ---- multi-queue receive ----

uint32_t VrexMultiQueueReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || stop == nullptr || node->QueueCounters == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t queues = KopGetRxQueueCount(node->Handle);
    bool enabled = false;
    // One enabled queue is enough. The flags come from VrexEnableMultiQueueRxQueue, which must
    // therefore have been called before the receive starts.
    for (uint32_t i = 0; i < queues; ++i) enabled = enabled || node->QueueCounters[i].Enabled != 0;
    if (!enabled) {
        KopDebugPrint(kVrexUtilProgress, "VrexMultiQueueReceive exiting. No queues enabled\n");
        return KOP_INVALID_PARAMETER;
    }
    // Optional: without settings the link stays as it is. The reset comes before the statistics
    // are cleared, so that whatever it adds to them does not count towards the receive that
    // follows.
    if (link_settings != nullptr) KopResetLink(node->Handle, link_settings, nullptr);
    VrexClearStatistics(node);
    return _VrexGenericMultiQueueReceive(node, stop);
}

// Changes the per-queue flags that VrexMultiQueueReceive checks; it makes no hardware write
// itself. Naming a single queue adds it to those already enabled, so to receive on one queue
// alone, pass 0xFFFFFFFE first and then its number.
uint32_t VrexEnableMultiQueueRxQueue(VREX_ADAPTER_NODE* node, uint32_t queue) {
    if (node == nullptr || node->QueueCounters == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t queues = KopGetRxQueueCount(node->Handle);
    if (queue == kVrexUtilClearAll) {
        for (uint32_t i = 0; i < queues; ++i) node->QueueCounters[i].Enabled = 0;
        KopDebugPrint(kVrexUtilProgress, "Cleared RX all queues for multi queue rx function\n");
        return KOP_SUCCESS;
    }
    if (queue == kVrexUtilEnableAll) {
        for (uint32_t i = 0; i < queues; ++i) {
            node->QueueCounters[i].Enabled = 1;
            KopDebugPrint(kVrexUtilProgress, "Enabling RX queue %d for multi queue rx function\n", static_cast<int>(i));
        }
        return KOP_SUCCESS;
    }
    // Valid numbers run from 0 to queues - 1; with 4 queues, 3 is accepted and 4 is refused
    // without changing a flag.
    if (queue >= queues) {
        KopDebugPrint(kVrexUtilProgress, "Cannot enable queue 0x%08x. Invalid range\n", queue);
        return KOP_INVALID_PARAMETER;
    }
    node->QueueCounters[queue].Enabled = 1;
    KopDebugPrint(kVrexUtilProgress, "Enabling RX queue %d for multi queue rx function\n", static_cast<int>(queue));
    return KOP_SUCCESS;
}

// Returns 0 for a missing node, missing counters or a queue out of range, which a caller can't
// tell from a queue that has received nothing.
uint64_t VrexGetQueuePacketsReceived(VREX_ADAPTER_NODE* node, uint32_t queue) {
    if (node == nullptr || node->QueueCounters == nullptr || queue >= KopGetRxQueueCount(node->Handle)) return 0;
    return node->QueueCounters[queue].PacketsReceived;
}

// ---- IEEE test modes ----

uint32_t VrexIeeeRunTest(VREX_ADAPTER_NODE* node, uint32_t test_mode, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    return IeeeRunTest(node, test_mode, stop);
}

// Unlike the optional flag of the link wait, stop is mandatory here because it is what ends the
// test.
uint32_t VrexIeeeRunTestUntilStopped(VREX_ADAPTER_NODE* node, uint32_t test_mode, uint32_t first, uint32_t second,
                                     int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    return IeeeRunTestUntilStopped(node, test_mode, first, second, stop);
}

uint32_t VrexIeeeGetMacTestModeBits(VREX_ADAPTER_NODE* node, uint8_t* first, uint8_t* second, uint8_t* third,
                                    uint8_t* fourth) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return IeeeGetMacTestModeBits(node->Handle, first, second, third, fourth);
}

uint32_t VrexIeeeSetMacTestModeBits(VREX_ADAPTER_NODE* node, uint32_t flags) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return IeeeSetMacTestModeBits(node->Handle, flags);
}

// Forwards everything unchecked, so argument validation is left to VrexTestTupleOffload.
uint32_t VrexTestTupleFilters(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    return VrexTestTupleOffload(node, link_settings, stop);
}

// ---- IPsec and 5-tuple test tables ----
//
// The caller's array holds the entries its count names and no more: the generators write only
// those, and the access layer, which copies a whole capacity of entries, gets a copy of its own
// entries with the caller's laid over them and the ones beyond the new count cleared.

uint32_t VrexSetupIpSecSaTable(VREX_ADAPTER_NODE* node, KOP_IPSEC_SA_TABLE* table) {
    if (node == nullptr || table == nullptr || table->Entries == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t capacity = KopGetIpSecMaxSaCount(node->Handle);
    const uint32_t count = table->Word;
    // At least one entry is allocated, so a capacity of 0 does not turn into a zero-byte request
    // whose null result would look like a failure.
    auto* held = static_cast<KOP_IPSEC_SA*>(KOP_ALLOCATE((capacity != 0 ? capacity : 1) * sizeof(KOP_IPSEC_SA)));
    if (held == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(held, 0, (capacity != 0 ? capacity : 1) * sizeof(KOP_IPSEC_SA));
    // Zeroed first: if the read leaves the count untouched, used is 0 and the whole requested
    // range is generated.
    KOP_IPSEC_SA_TABLE previous{};
    previous.Entries = held;
    KopGetIpSecSaTable(node->Handle, &previous);
    const uint32_t used = previous.Word;
    if (count != 0) {
        // Writes into the caller's array, which must have room for count entries even if that is
        // more than the adapter's capacity.
        for (uint32_t index = used; index < count; ++index) {
            KOP_IPSEC_SA& entry = table->Entries[index];
            for (uint32_t word = 0; word < 4; ++word) {
                const uint32_t random = static_cast<uint32_t>(VrexGetRandom());
                // Fills the 16 key bytes four at a time. Copying bytes avoids relying on the
                // alignment of Key.
                std::memcpy(entry.Key + 4 * word, &random, sizeof(random));
            }
            entry.Salt = static_cast<uint32_t>(VrexGetRandom());
            const uint32_t address = static_cast<uint32_t>(VrexGetRandom());
            // Only the last address word is generated; the other three keep what the caller
            // stored. Unless the capacity is exactly 256, the value is cut to the range 0 to 127.
            entry.Address[3] = capacity == 256 ? address : (address & 0x7F);
            entry.Spi = static_cast<uint32_t>(VrexGetRandom());
            // Cycles through 0, 1 and 2, so three neighbouring new entries cover the three values.
            entry.Mode = index % 3;
            entry.Word11 = index;
            entry.Word12 = index;
            entry.Action = 0;
            entry.Flags = 0;
        }
        // Runs only when the table shrinks, and is bounded by capacity because held has no more
        // entries than that.
        for (uint32_t index = count; index < used && index < capacity; ++index) held[index] = KOP_IPSEC_SA{};
    }
    // Must follow the read-back, which would otherwise overwrite the caller's entries. The smaller
    // of the two counts keeps the copy inside both arrays.
    std::memcpy(held, table->Entries, (count < capacity ? count : capacity) * sizeof(KOP_IPSEC_SA));
    // A shallow copy lets the entry pointer be swapped for the full-sized buffer while the
    // caller's table keeps its own array.
    KOP_IPSEC_SA_TABLE handed = *table;
    handed.Entries = held;
    KopSetIpSecSaTable(node->Handle, &handed);
    KOP_FREE(held);
    return KOP_SUCCESS;
}

// Works in two calls when the caller has no array: the first allocates a zeroed one and returns,
// the second generates and writes the filters. The allocated array stays with the configuration
// and is not released here. With an array supplied, the growing and shrinking logic is that of
// VrexSetupIpSecSaTable.
uint32_t VrexSetupTupleFilterTable(VREX_ADAPTER_NODE* node, KOP_TUPLE_FILTER_CONFIGURATION* configuration) {
    if (node == nullptr || configuration == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t filters = KopGetFilterCount(node->Handle, KOP_FILTER_COUNT_TUPLE);
    // In this structure the LastQueue field carries the number of entries, both here and in the
    // configuration read back below.
    const uint32_t count = configuration->LastQueue;
    if (count != 0 && configuration->Entries == nullptr) {
        // Only the array this time: the access layer keeps its count, so that the next call
        // fills. Room for any 8-bit count keeps a later, larger count inside the array.
        const uint32_t entries = filters > kVrexUtilTupleRoom ? filters : kVrexUtilTupleRoom;
        configuration->Entries =
            static_cast<KOP_TUPLE_FILTER_ENTRY*>(KOP_ALLOCATE(entries * sizeof(KOP_TUPLE_FILTER_ENTRY)));
        if (configuration->Entries == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        std::memset(configuration->Entries, 0, entries * sizeof(KOP_TUPLE_FILTER_ENTRY));
        return KOP_SUCCESS;
    }
    uint32_t queues = KopGetRxQueueCount(node->Handle);
    // Keeps the modulo for the queue number below from dividing by zero.
    if (queues == 0) queues = 1;
    const uint32_t room = filters != 0 ? filters : 1;
    auto* held = static_cast<KOP_TUPLE_FILTER_ENTRY*>(KOP_ALLOCATE(room * sizeof(KOP_TUPLE_FILTER_ENTRY)));
    if (held == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(held, 0, room * sizeof(KOP_TUPLE_FILTER_ENTRY));
    KOP_TUPLE_FILTER_CONFIGURATION previous{};
    previous.Entries = held;
    KopGetTupleFilterConfiguration(node->Handle, &previous);
    const uint32_t used = previous.LastQueue;
    if (count != 0) {
        // Entry 7 with 4 queues gets Kind 7 % 3 = 1, Queue 7 % 4 = 3, Mask 7 and Priority 7 % 7 +
        // 1 = 1. Priority stays within 1 to 7 and is not 0, and Mask runs from 0 to 30. The queue
        // stays below the receive queue count as long as that fits in 8 bits.
        for (uint32_t index = used; index < count; ++index) {
            KOP_TUPLE_FILTER_ENTRY& entry = configuration->Entries[index];
            entry.SourceAddress = static_cast<uint32_t>(VrexGetRandom());
            entry.DestinationAddress = static_cast<uint32_t>(VrexGetRandom());
            entry.SourcePort = static_cast<uint16_t>(VrexGetRandom());
            entry.DestinationPort = static_cast<uint16_t>(VrexGetRandom());
            entry.Kind = static_cast<uint8_t>(index % 3);
            entry.Queue = static_cast<uint8_t>(index % queues);
            entry.Mask = static_cast<uint8_t>(index % 31);
            entry.Priority = static_cast<uint8_t>(index % 7 + 1);
            entry.Enable = 1;
            entry.Remove = 0;
        }
        for (uint32_t index = count; index < used && index < filters; ++index) held[index] = KOP_TUPLE_FILTER_ENTRY{};
    }
    // A count of 0 may arrive here without an array, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (configuration->Entries != nullptr) {
        std::memcpy(held, configuration->Entries, (count < filters ? count : filters) * sizeof(KOP_TUPLE_FILTER_ENTRY));
    }
    KOP_TUPLE_FILTER_CONFIGURATION handed = *configuration;
    handed.Entries = held;
    KopSetTupleFilterConfiguration(node->Handle, &handed, 1);
    KOP_FREE(held);
    return KOP_SUCCESS;
}

// ---- MSI and MSI-X test vectors ----

void _VrexFreeMsiXVectors(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return;
    if (node->MsiXVectors != nullptr) KOP_FREE(node->MsiXVectors);
    node->MsiXVectors = nullptr;
    node->MsiXVectorCount = 0;
    // The pages belong to the handle's DMA memory: free them while the handle is open.
    if (node->MsiXMessagePage != nullptr && node->Handle != nullptr) {
        KopFreeDeviceDmaMemory(node->Handle, node->MsiXMessagePage, __FILE__, __LINE__);
    }
    node->MsiXMessagePage = nullptr;
    if (node->MsiMessagePage != nullptr && node->Handle != nullptr) {
        KopFreeDeviceDmaMemory(node->Handle, node->MsiMessagePage, __FILE__, __LINE__);
    }
    node->MsiMessagePage = nullptr;
    node->MsiMessagePhysical = 0;
}

// Prepares memory that test interrupts can write their messages to: one 4-byte slot for each MSI-X
// vector bit, and a separate page for MSI. Nothing is returned; callers look at MsiXVectorCount
// and the page pointers to learn what is available. The two parts are independent, so a failure in
// the first does not prevent the second.
void VrexAllocateMsiXVectors(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return;
    // A second call replaces what the first prepared.
    _VrexFreeMsiXVectors(node);
    uint32_t mask = 0;
    uint8_t present = 0;
    const uint32_t asked = KopGetMsiXCapabilities(node->Handle, &mask, &node->MsiXTableAddress, &node->MsiXTableOffset,
                                                  &node->MsiXCapabilityOffset, &present);
    if (asked == KOP_SUCCESS && present != 0) {
        uint32_t count = 0;
        // Clears the lowest set bit on each pass, so the loop runs once per vector: 0xB becomes
        // 0xA, then 0x8, then 0, giving 3.
        for (uint32_t bits = mask; bits != 0; bits &= bits - 1) ++count;
        if (count != 0) {
            node->MsiXVectors = static_cast<VREX_MSIX_VECTOR*>(KOP_ALLOCATE(count * sizeof(VREX_MSIX_VECTOR)));
        }
        if (node->MsiXVectors != nullptr) {
            uint64_t physical = 0;
            node->MsiXMessagePage =
                KopAllocateDeviceDmaMemory(node->Handle, kVrexUtilPage, kVrexUtilPage, &physical, __FILE__, __LINE__);
            if (node->MsiXMessagePage == nullptr) {
                // Vectors without a page would have no target, so the array goes too and the count
                // remains 0 from the release above.
                KOP_FREE(node->MsiXVectors);
                node->MsiXVectors = nullptr;
            } else {
                auto* slots = static_cast<uint32_t*>(node->MsiXMessagePage);
                uint32_t k = 0;
                // Bits may have gaps but slots are packed, hence the separate index k. For mask
                // 0x5, bit 0 uses slot 0 and bit 2 uses slot 1: its address is physical + 4,
                // VectorBit is 0x4 and ExpectedData is 0xFFFFFFFB.
                for (uint32_t bit = 0; bit < 32; ++bit) {
                    if ((mask & (1u << bit)) == 0) continue;
                    VREX_MSIX_VECTOR& vector = node->MsiXVectors[k];
                    // The same slot seen from two sides: this is the address for the device, and
                    // MessageTarget is the pointer through which the processor reads it.
                    vector.MessageAddress = physical + 4ULL * k;
                    vector.MessageTarget = slots + k;
                    vector.ExpectedData = ~(1u << bit);
                    vector.VectorBit = 1u << bit;
                    ++k;
                }
                // Set last, once the array is filled, so a nonzero count implies usable vectors
                // and an allocated page.
                node->MsiXVectorCount = count;
            }
        }
    }
    uint8_t msi_present = 0;
    if (KopGetMsiCapabilities(node->Handle, &node->MsiCapabilityOffset, &msi_present) == KOP_SUCCESS &&
        msi_present != 0) {
        node->MsiMessagePage = KopAllocateDeviceDmaMemory(node->Handle, kVrexUtilPage, kVrexUtilPage,
                                                          &node->MsiMessagePhysical, __FILE__, __LINE__);
    }
}

// ---- virtual functions ----

VREX_ADAPTER_NODE* _VrexInitializeVirtualAdapters(VREX_ADAPTER_NODE* node, uint32_t count) {
    if (node == nullptr) return nullptr;
    VREX_ADAPTER_NODE* list = nullptr;
    VrexGenerateVirtualAdapterList(node->Handle, &list);
    if (list == nullptr) return nullptr;
    uint32_t j = 0;
    for (VREX_ADAPTER_NODE* element = list; element != nullptr && j < count; element = element->Next, ++j) {
        // The low 16 bits split into fields of 8, 5 and 3 bits from the bottom up. A value of
        // 0x2A03 prints as 3/10.1.
        const uint32_t packed = element->Location.Packed;
        KopDebugPrint(kVrexUtilProgress, " Found VF #%d at %d/%d.%d\n", static_cast<int>(j),
                      static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0x1F),
                      static_cast<int>((packed >> 13) & 0x7));
        uint64_t halves[2] = {};
        // The initializer takes the location as two 64-bit values. Copying the bytes avoids
        // reading the structure through a pointer of another type.
        std::memcpy(halves, &element->Location, sizeof(halves));
        const uint32_t status = _VrexInitializeAdapterNode(halves[0], halves[1], nullptr, 1, kVrexUtilVfInitFlags,
                                                           element);
        // A failure is logged and the loop goes on, so one bad function does not keep the later
        // ones from being initialized.
        if (status != KOP_SUCCESS) {
            const char* text = KopGetStatusText(status);
            KopDebugPrint(kVrexUtilProgress, " Couldn't init VF adapter #%d. Failed code 0x%08x, %s",
                          static_cast<int>(j), status, text != nullptr ? text : "");
        }
    }
    return list;
}

// Resets the adapter, enables both units, selects the descriptor types and then runs a lock-step
// transmit and receive. Setup stops at the first step that fails, and whichever it was, the caller
// sees VREX_ADAPTER_NOT_READY; only the debug output tells the steps apart. The stop pointer is
// passed on unchecked.
uint32_t VrexTestIovTransmitAndReceive(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* record = VrexAllocateTxRxParameters(0);
    if (record == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    record->PacketsToSend = 500;
    record->DiagTestMaxMissingPackets = 10;
    record->PacketSize = 1008;
    // Bounds for the random packet sizes switched on by GenerateRandomPacketSize below.
    record->MinRandomPacketSize = 64;
    record->MaxRandomPacketSize = 1500;
    record->HwStatErrorThreshold = 1;
    record->PacketVerifyPercentage = 100;
    record->PacketFormat = 0xFFFFFFFFFF020001;
    record->ClearStatsCounts = 1;
    record->StopOnDescWbError = 1;
    record->ConfirmEveryTransmit = 1;
    record->GenerateRandomPacketData = 1;
    record->GenerateRandomPayloadData = 1;
    record->GenerateRandomPacketSize = 1;
    record->StopOnHwStatError = 1;
    record->VerifyReceiveData = 1;

    uint32_t status = KOP_SUCCESS;
    // Has to come first, since a reset after the following steps could undo the units and
    // descriptor types they set.
    if (KopResetAdapter(node->Handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "VrexTestIovTransmitAndReceive: Adapter reset failed\n");
        status = VREX_ADAPTER_NOT_READY;
    } else if (KopSetTransmitUnit(node->Handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "VrexTestIovTransmitAndReceive: Could not enable transmit unit\n");
        status = VREX_ADAPTER_NOT_READY;
    } else if (KopSetReceiveUnit(node->Handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "VrexTestIovTransmitAndReceive: Could not enable receive unit\n");
        status = VREX_ADAPTER_NOT_READY;
    } else if (KopSetTxDescriptorType(node->Handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "VrexTestIovTransmitAndReceive: Could not set transmit descriptor type\n");
        status = VREX_ADAPTER_NOT_READY;
    } else if (KopSetRxDescriptorType(node->Handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "VrexTestIovTransmitAndReceive: Could not set receive descriptor type\n");
        status = VREX_ADAPTER_NOT_READY;
    }
    if (status == KOP_SUCCESS) {
        status = _VrexGenericTestTransmitAndReceiveLockStep(node, record, node->MacAddress, 0, nullptr, stop);
        // One failure is forgiven: the adapter is reset and the same record is run again. The
        // second result replaces the first, so a pass on the retry counts as a pass.
        if (status != KOP_SUCCESS) {
            KopResetAdapter(node->Handle);
            status = _VrexGenericTestTransmitAndReceiveLockStep(node, record, node->MacAddress, 0, nullptr, stop);
        }
    }
    // Reached after failed setup as well as after the test, so the adapter is stopped and the
    // record released on all paths past the allocation.
    KopStopAdapter(node->Handle);
    KOP_FREE(record);
    return status;
}
