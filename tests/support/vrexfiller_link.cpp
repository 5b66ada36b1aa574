// The test family's slots of the link, time stamp, EEE and virtual-function tests, with its own
// mailbox, cable-quality and basic statistics bodies over the test device.
#include "support/datafamily.h"
#include "support/vrexfiller.h"
#include "vrexfeature_i.h"

namespace {
namespace vrexfillerlink {

constexpr uint32_t kMailboxOut = 0x5D40, kMailbox = 0x5D80, kLayout = 0x5D08;
constexpr uint32_t kMailboxWords[2] = {0x4D41494C, 0xB2BEB6B3};

uint32_t RoutingId(uint32_t packed) { return (packed & 0xFF) << 8 | ((packed >> 8) & 0x1F) << 3 | ((packed >> 13) & 7); }

// The physical function writes two words into the virtual function's mailbox; the virtual function
// must read each of them.
uint32_t TestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* /*stop*/, void* /*third*/,
                        void* /*fourth*/, void* /*fifth*/) {
    if (node == nullptr || vf_node == nullptr || vf_node->Handle == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t layout = 0;
    KopReadMacRegister32(node->Handle, kLayout, &layout);
    const uint32_t stride = (layout & 0xFFFF) != 0 ? layout & 0xFFFF : 1;
    const uint32_t index =
        (RoutingId(vf_node->Location.Packed) - RoutingId(node->Location.Packed) - (layout >> 16)) / stride;
    for (uint32_t word : kMailboxWords) {
        KopWriteMacRegister32(node->Handle, kMailboxOut + 4 * index, word);
        uint32_t read = 0;
        KopReadMacRegister32(vf_node->Handle, kMailbox, &read);
        if (read != word) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    return KOP_SUCCESS;
}

// The cable test of the PHY: four distances (pair D first) into `quality`, the cable-good byte into
// `cable_status`.
uint32_t GetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    if (node == nullptr || cable_status == nullptr || quality == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t good = 0;
    if (!_VrexGetPhyTdrPairDistances(node, static_cast<uint32_t*>(quality), &good)) {
        return VREX_CABLE_DIAGNOSTIC_FALURE;
    }
    *cable_status = good;
    return KOP_SUCCESS;
}

// The seven basic statistics: transmitted frames and bytes, received frames and bytes, frames
// without a buffer, CRC errors and filtered frames.
uint32_t GetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    DataFamilyStatistics counters{};
    KopUpdateTxRxStatistics(node->Handle, 1, 1);
    const uint32_t status = KopGetAdapterStatistics(node->Handle, &counters, sizeof(counters));
    if (status != KOP_SUCCESS) return status;
    const uint64_t values[7] = {counters.TxFrames,   counters.TxBytes,     counters.RxFrames,  counters.RxBytes,
                                counters.RxNoBuffer, counters.RxCrcErrors, counters.RxFiltered};
    for (uint32_t i = 0; i < 7; ++i) statistics[i] = values[i];
    return KOP_SUCCESS;
}

}  // namespace vrexfillerlink
}  // namespace

void VrexFillerStoreLink(VREX_ADAPTER_FUNCTIONS* functions) {
    using namespace vrexfillerlink;
    functions->VrexFuncTestTimeSyncSupportinHw = _VrexGenericTestTimeSyncSupportinHw;
    functions->VrexFuncTestEee = _VrexGenericTestEee;
    functions->VrexFuncTestIov = _VrexGenericTestIov;
    functions->VrexFuncTestIovMailbox = TestIovMailbox;
    functions->VrexFuncGetCableQuality = GetCableQuality;
    functions->VrexFuncGetBasicHwStats = GetBasicHwStats;
}
