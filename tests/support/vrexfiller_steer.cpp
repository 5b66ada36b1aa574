// The test family's slots of the queue steering tests, and its 5-tuple filter set for the 5-tuple test.
#include "support/vrexfiller.h"
#include "vrexfeature_i.h"

namespace {
namespace vrexfillersteer {

constexpr uint32_t kSourceBase = 0x0A000001;       // 10.0.0.1
constexpr uint32_t kDestinationBase = 0xC0A80001;  // 192.168.0.1
constexpr uint16_t kSourcePortBase = 5000, kDestinationPortBase = 6000;
constexpr uint8_t kKindOnly = 0x0F;  // the filter compares the protocol kind alone
constexpr uint16_t kAllKinds = 0x7;

// One filter per flow (kinds TCP, UDP, SCTP in turn), filter f to queue f + 2; the last
// of several matches by kind alone and takes the kind's queue. Kind k's queue is k + 1 (modulo the
// receive queues). Stored with generated fixed-table flows.
uint32_t ConfigureTupleFiltersForTest(VREX_ADAPTER_NODE* node, void* configuration) {
    if (node == nullptr || configuration == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    auto* record = static_cast<KOP_TUPLE_FILTER_CONFIGURATION*>(configuration);
    if (record->Entries == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    uint32_t queues = KopGetRxQueueCount(handle);
    if (queues == 0) queues = 1;
    for (uint32_t kind = 0; kind < 3; ++kind) record->QueueByKind[kind] = (kind + 1) % queues;
    for (uint32_t f = 0; f < filters; ++f) {
        KOP_TUPLE_FILTER_ENTRY& entry = record->Entries[f];
        entry = KOP_TUPLE_FILTER_ENTRY{};
        entry.SourceAddress = kSourceBase + f;
        entry.DestinationAddress = kDestinationBase + f;
        entry.SourcePort = static_cast<uint16_t>(kSourcePortBase + f);
        entry.DestinationPort = static_cast<uint16_t>(kDestinationPortBase + f);
        entry.Kind = static_cast<uint8_t>(f % 3);
        entry.Queue = static_cast<uint8_t>((f + 2) % queues);
        entry.Enable = 1;
        if (filters > 1 && f + 1 == filters) {
            entry.Mask = kKindOnly;
            entry.Queue = static_cast<uint8_t>(record->QueueByKind[entry.Kind]);
        }
    }
    record->Mode = 0;
    record->EnabledKinds = kAllKinds;
    return KopSetTupleFilterConfiguration(handle, record, 1);
}

}  // namespace vrexfillersteer
}  // namespace

void VrexFillerStoreSteer(VREX_ADAPTER_FUNCTIONS* functions) {
    functions->VrexFuncSetupZonqForTest = _VrexGenericSetupZonqForTest;
    functions->VrexFuncConfigureTupleFiltersForTest = vrexfillersteer::ConfigureTupleFiltersForTest;
    functions->VrexFuncTestZonqSupportInHw = _VrexGenericTestZonqSupportInHw;
    functions->VrexFuncTestDceArbiters = _VrexGenericTestDceArbiters;
    functions->VrexFuncTestRssOffload = _VrexGenericTestRssOffload;
    functions->VrexFuncTestTupleOffload = _VrexGenericTestTupleOffload;
    functions->VrexFuncTestSteerplanOffload = _VrexGenericTestSteerplanOffload;
}
