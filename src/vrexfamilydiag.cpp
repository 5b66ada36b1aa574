// Operations the adapter families' diagnostics test tables share.
#include "vrexfamilydiag_i.h"

#include <cstdio>
#include <cstring>

#include "kop.h"

// Moves counters from a family's statistics record into the node or the caller's buffers, and
// carries out the link set-up, loopback and verdict steps of the families' tests. The positions in
// a VREX_FAMILY_STATISTICS layout steer the reads, so one body serves records of different shapes.
// The hardware-statistics buffer has to be allocated before the basic statistics are read, while
// the byte and packet counters come through the layout's Counters callback and need no buffer. A
// group sum takes three neighbouring counters: first = 10 adds entries 10, 11 and 12.
uint64_t _VrexFamilySumCounters(const uint64_t* counters, uint32_t first) {
    uint64_t sum = 0;
    for (uint32_t k = 0; k < VREX_FAMILY_COUNTER_GROUP; ++k) sum += counters[first + k];
    return sum;
}

// BufferSize has to cover the highest position the layout names, because
// _VrexFamilyGetBasicHwStats indexes the buffer without a check. A group that starts at 20 reads
// up to entry 22, which needs at least 184 bytes.
uint32_t _VrexFamilyAllocateHwStats(VREX_ADAPTER_NODE* node, const VREX_FAMILY_STATISTICS& layout) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A failed allocation leaves a null buffer, which makes GetBasicHwStats fail.
    node->HwStatistics = KOP_ALLOCATE(layout.BufferSize);
    return KOP_SUCCESS;
}

uint32_t _VrexFamilyUpdateTxStats(VREX_ADAPTER_NODE* node, const VREX_FAMILY_STATISTICS& layout) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The refresh comes before the read so that the sum sees current counts. Without a record
    // PacketsSent keeps its old value and the answer is still success.
    KopUpdateTxRxStatistics(node->Handle, 1, 0);
    const uint64_t* counters = layout.Counters(node);
    if (counters != nullptr) node->Statistics.PacketsSent = _VrexFamilySumCounters(counters, layout.TxPacketGroup);
    return KOP_SUCCESS;
}

namespace {

uint32_t ReadCounter(VREX_ADAPTER_NODE* node, uint64_t* value, const VREX_FAMILY_STATISTICS& layout,
                     uint32_t position) {
    if (node == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    const uint64_t* counters = layout.Counters(node);
    // A handle without a record leaves *value as the caller set it and still answers success, so
    // the caller needs a starting value.
    if (counters != nullptr) *value = counters[position];
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _VrexFamilyGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes,
                                          const VREX_FAMILY_STATISTICS& layout) {
    return ReadCounter(node, bytes, layout, layout.RxBytes);
}

uint32_t _VrexFamilyGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes,
                                             const VREX_FAMILY_STATISTICS& layout) {
    return ReadCounter(node, bytes, layout, layout.TxBytes);
}

uint32_t _VrexFamilyGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics,
                                    const VREX_FAMILY_STATISTICS& layout) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    if (node->HwStatistics == nullptr) {
        if (layout.MissingBufferText != nullptr) {
            KopDebugPrint(layout.MissingBufferCategory, "%s", layout.MissingBufferText);
        }
        return VREX_OPERATOR_TERMINATION;
    }
    if (KopGetAdapterStatistics(node->Handle, node->HwStatistics, layout.BufferSize) != KOP_SUCCESS) {
        return VREX_OPERATOR_TERMINATION;
    }
    const auto* counters = static_cast<const uint64_t*>(node->HwStatistics);
    // Entries 0 to 2 take the single counters and 3 to 6 the group sums, so the caller's array
    // needs seven places. It is written only after a successful read.
    for (uint32_t i = 0; i < 3; ++i) statistics[i] = counters[layout.Single[i]];
    for (uint32_t i = 0; i < 4; ++i) statistics[3 + i] = _VrexFamilySumCounters(counters, layout.Groups[i]);
    return KOP_SUCCESS;
}

KOP_LINK_SETTINGS _VrexFamilyCurrentLinkSettings(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    KopGetLinkSettings(handle, &settings);
    return settings;
}

uint32_t _VrexFamilyRunLoopbackMode(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, uint16_t count, uint8_t* data, int32_t* stop,
                                    uint32_t mode, uint32_t none, VREX_FAMILY_LOOP loop) {
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopClearAdapterStatistics(handle);
    KopStartAdapter(handle);  // a start that fails shows in the run itself
    KOP_LINK_SETTINGS current{};
    if (link_settings == nullptr) {
        current = _VrexFamilyCurrentLinkSettings(handle);
        link_settings = &current;
    }
    link_settings->LoopbackMode = mode;
    const uint32_t status = loop(node, parameters, link_settings, count, data, stop);
    // The same record goes back with only its mode changed, so the caller's settings end with
    // LoopbackMode equal to `none`. The reset and the stop run whatever the loop answered, and
    // their own results do not replace its status.
    link_settings->LoopbackMode = none;
    KopResetLink(handle, link_settings, nullptr);
    KopStopAdapter(handle);
    return status;
}

uint32_t _VrexFamilyGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                           uint32_t fallback_speeds, const char* failure_text) {
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(link_settings, 0, sizeof(*link_settings));
    link_settings->AutoNegEnabled = 1;
    link_settings->AutoNegAdvertisedFlowControl = 0;
    link_settings->ForcedSpeedDuplex = 0xFFFF;
    link_settings->FamilyFlag = 1;  // wait for auto-negotiation
    uint32_t speeds = 0;
    // The fallback depends on the call's status alone, and a failed query still ends in success
    // for the caller.
    if (KopGetLinkCapabilities(node->Handle, &speeds) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "%s", failure_text);
        speeds = fallback_speeds;
    }
    link_settings->AutoNegAdvertisedSpeedDuplex = speeds;
    return KOP_SUCCESS;
}

uint32_t _VrexFamilyExternalLoopbackVerdict(VREX_ADAPTER_NODE* node, uint32_t status, uint32_t category) {
    const uint64_t verified = node->Statistics.ComparePasses;
    // All three conditions count: a run that ends with status 0 but compared no frame has proved
    // nothing and is answered as failed.
    if (status == KOP_SUCCESS && node->Statistics.CompareFailures == 0 && verified != 0) {
        KopDebugPrint(category, "External Loopback success - %lu data verify failure, %lu data successes\n", 0ul,
                      static_cast<unsigned long>(verified));
        return KOP_SUCCESS;
    }
    return status == KOP_SUCCESS ? VREX_EXTERNAL_LOOPBACK_FAILED : status;
}

namespace {

// Appends one line to the caller's text, which never grows past its buffer.
void ExternalLoopbackAppend(char* text, const char* format, uint32_t speed) {
    if (text == nullptr) return;
    // At most 79 characters count as used, so at least one byte is left for the terminator. With
    // 63 characters present, 17 bytes remain and the new line is cut to 16 characters.
    const size_t used = strnlen(text, VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE - 1);
    std::snprintf(text + used, VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE - used, format, static_cast<int>(speed));
}

}  // namespace

uint32_t _VrexFamilyExternalLoopbackEnd(char* text, uint32_t speed, uint32_t status, bool stopped,
                                        uint32_t cancelled_category, uint32_t failed_category) {
    // The stop is tested before the status, so a cancelled pass is reported as cancelled even if
    // it also failed.
    if (stopped) {
        ExternalLoopbackAppend(text, "External Loopback Test cancelled by user during %dMbps test.\n", speed);
        KopDebugPrint(cancelled_category, "ExternalLoopback @ %dMbps cancelled by user.\n", static_cast<int>(speed));
        return VREX_OPERATOR_TERMINATION;
    }
    if (status != KOP_SUCCESS) {
        ExternalLoopbackAppend(text, "External Loopback Test failed loopback at %dMbps.\n", speed);
        KopDebugPrint(failed_category, "ExternalLoopback - %dMbps loopback failed. %08X\n", static_cast<int>(speed),
                      status);
    }
    return status;
}
