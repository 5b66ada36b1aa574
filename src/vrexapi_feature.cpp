// Feature test operations: each checks that the adapter has the feature, builds a parameter
// record of its own and calls its test-table slot with it.
#include "vrexengine_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kVrexFeatProgress = KOP_DEBUG_DIAGNOSTIC;
// These masks drive the capability tests, while the variant tables below spell the same bits as
// literals, so a changed value has to be changed in both places.
constexpr uint32_t kVrexFeatCtsl2 = 0x10000000, kVrexFeatCtsl3 = 0x20000000, kVrexFeatSia = 0x40000000;
constexpr uint16_t kVrexFeatTunnelVlanTag = 0x0001;

// The standard feature record.
VREX_TXRX_PARAMETERS VrexFeatStandard() {
    // The braces give the fields not set below a defined initial value. Callers rely on this:
    // several leave PacketFormat, EnableOffloads or PacketsToSend untouched.
    VREX_TXRX_PARAMETERS record{};
    record.PacketSize = 1008;
    record.PacketVerifyPercentage = 100;
    record.ClearStatsCounts = 1;
    record.VerifyReceiveData = 1;
    record.GenerateRandomPacketData = 1;
    record.GenerateRandomPayloadData = 1;
    // Asks for random sizes but sets no bounds. Each caller has to follow up with VrexFeatSizes
    // before the record reaches a slot.
    record.GenerateRandomPacketSize = 1;
    record.ConfirmEveryTransmit = 1;
    return record;
}

void VrexFeatSizes(VREX_TXRX_PARAMETERS* record, uint32_t low, uint32_t high) {
    record->MinRandomPacketSize = low;
    record->MaxRandomPacketSize = high;
}

uint32_t VrexFeatMax(VREX_ADAPTER_NODE* node) {
    uint32_t size = 0;
    // The limit is asked of the adapter layer on each call and not cached, so the upper bounds
    // built from it belong to the adapter under test.
    KopCalculateMaxPacketSize(node->Handle, &size);
    return size;
}

// Node, capability and slot checks, then one slot call with the record.
uint32_t VrexFeatCall(VREX_ADAPTER_NODE* node, VREX_FEATURE_TEST slot, VREX_TXRX_PARAMETERS* record,
                      KOP_LINK_SETTINGS* argument, int32_t* stop) {
    // Only the slot is tested here. VrexFeatRun has already tested the node and the capability by
    // the time it makes this call.
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(node, record, argument, stop);
}

// A mask of 0 means the feature has no capability gate and passes without asking the adapter. VLAN
// leaves it at 0, for example, while MACsec passes 0x4000 and depends on the adapter's answer.
bool VrexFeatCapable(VREX_ADAPTER_NODE* node, uint32_t mask) {
    return mask == 0 || KopIsOffloadCapable(node->Handle, mask);
}

// Rows of the plain feature operations.
enum class VrexFeatKind { Vlan, PortVlan, Zonq, Nfs, Dce, RxQueues, MacSec, IpSec, IpSecTso, TimeSync, BcnTx, Fcoe,
                          Steerplan, NvgreFiltering, VxlanFiltering, NvgreOffload, VxlanOffload };

// Works in two stages: the switch only chooses the slot, the capability mask and the record fields
// for the kind, then the common tail checks them and makes a single slot call. A new kind needs a
// case here, an enum value and a VREX_FEAT_OP line.
uint32_t VrexFeatRun(VREX_ADAPTER_NODE* node, VrexFeatKind kind, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    // The trace comes before the null check, so a call with a null node still shows up in the
    // debug output.
    if (kind == VrexFeatKind::Vlan) KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", "VrexTestVlan");
    if (kind == VrexFeatKind::PortVlan) KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", "VrexTestPortVlan");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A reference into the node, so it can only be bound after the null check above.
    VREX_ADAPTER_FUNCTIONS& f = node->Functions;
    // The record lives on this stack frame, so the pointer given to the slot is valid only until
    // the slot returns.
    VREX_TXRX_PARAMETERS record = VrexFeatStandard();
    VREX_FEATURE_TEST slot = nullptr;
    uint32_t capability = 0;
    bool keep_offload_mode = false;
    // There is no default case. A kind without a case would keep the null slot and the zero mask,
    // and so end in KOP_NOT_IMPLEMENTED.
    switch (kind) {
        case VrexFeatKind::Vlan:
        case VrexFeatKind::PortVlan:
            slot = kind == VrexFeatKind::Vlan ? f.VrexFuncTestVlan : f.VrexFuncTestPortVlan;
            record.PacketFormat = 0xFFFFFFFFFF020001;
            // The upper bound stays 4 bytes under the adapter's maximum, which is the size of a
            // VLAN tag. A maximum of 1514 gives 1510.
            VrexFeatSizes(&record, 64, VrexFeatMax(node) - 4);
            record.HwStatErrorThreshold = 1;
            record.ContinueOnMissingPacket = 1;
            record.StopOnHwStatError = 1;
            record.StopOnDescWbError = 1;
            break;
        case VrexFeatKind::Zonq:
            slot = f.VrexFuncTestZonqSupportInHw;
            record.PacketFormat = 0xFFFFFFFFFF190001;
            VrexFeatSizes(&record, 64, 4096);
            break;
        case VrexFeatKind::Nfs:
            slot = f.VrexFuncTestNfsPacketIdentification;
            // PacketFormat is not set for this kind, so the slot sees the record's initial value.
            // The same goes for the other cases that do not assign it.
            VrexFeatSizes(&record, 512, 4096);
            break;
        case VrexFeatKind::Dce:
        case VrexFeatKind::RxQueues:
            // The two kinds share one record and differ only in the slot, so a change to the
            // fields below affects both tests.
            slot = kind == VrexFeatKind::Dce ? f.VrexFuncTestDceArbiters : f.VrexFuncTestMultipleRxQueues;
            record.PacketFormat = 0xFFFFFFFFFF030001;
            VrexFeatSizes(&record, 64, 4096);
            break;
        case VrexFeatKind::MacSec:
            slot = f.VrexFuncTestMacSecOffload;
            // Here the bit only decides whether the test may run. Unlike the time sync case, it is
            // not copied into EnableOffloads.
            capability = 0x4000;
            record.PacketFormat = 0xFFFFFFFFFF060001;
            VrexFeatSizes(&record, 64, 1842);
            break;
        case VrexFeatKind::IpSec:
        case VrexFeatKind::IpSecTso:
            slot = kind == VrexFeatKind::IpSec ? f.VrexFuncTestIpSecOffload : f.VrexFuncTestIpSecWithTsoOffload;
            // The second mask is the first plus one more bit: 0x8000 + 0x2000 = 0xA000.
            capability = kind == VrexFeatKind::IpSec ? 0x8000 : 0xA000;
            VrexFeatSizes(&record, 91, 1842);
            break;
        case VrexFeatKind::TimeSync:
            slot = f.VrexFuncTestTimeSyncSupportinHw;
            capability = 0x10000;
            VrexFeatSizes(&record, 64, 1400);
            // The same bit as the capability mask above: first it gates the test, then it is
            // requested in the record. Keep the two equal, here and in the three cases that
            // follow.
            record.EnableOffloads = 0x10000;
            break;
        case VrexFeatKind::BcnTx:
            slot = f.VrexFuncTestBcnTx;
            capability = 0x80000;
            VrexFeatSizes(&record, 64, 1842);
            record.EnableOffloads = 0x80000;
            break;
        case VrexFeatKind::Fcoe:
            slot = f.VrexFuncTestFcoeTxRxFeatures;
            capability = 0x800000;
            VrexFeatSizes(&record, 64, 1008);
            record.EnableOffloads = 0x800000;
            record.AcceptBroadcastPackets = 1;
            break;
        case VrexFeatKind::Steerplan:
            slot = f.VrexFuncTestSteerplanOffload;
            capability = 0x2000000;
            VrexFeatSizes(&record, 74, VrexFeatMax(node));
            record.EnableOffloads = 0x2000000;
            record.AcceptBroadcastPackets = 1;
            break;
        case VrexFeatKind::NvgreFiltering:
        case VrexFeatKind::VxlanFiltering:
            slot = kind == VrexFeatKind::NvgreFiltering ? f.VrexFuncTestNvgreFiltering : f.VrexFuncTestVxlanFiltering;
            // The capability mask stays 0 for the filtering kinds, so the gate after the switch
            // lets them through and only a null slot turns them away.
            VrexFeatSizes(&record, 74, VrexFeatMax(node));
            record.AcceptBroadcastPackets = 1;
            // The tunnel frames' outer VLAN header takes its tag from the record, and a frame with
            // VLAN id 0 is refused by the frame builder: the header's own default tag (id 1).
            record.VlanTagControl = kVrexFeatTunnelVlanTag;
            break;
        case VrexFeatKind::NvgreOffload:
        case VrexFeatKind::VxlanOffload:
            slot = kind == VrexFeatKind::NvgreOffload ? f.VrexFuncTestNvgreOffload : f.VrexFuncTestVxlanOffload;
            // The only case in this switch that sets a packet count. The other kinds pass the
            // initial value of PacketsToSend.
            record.PacketsToSend = 15000;
            VrexFeatSizes(&record, 64, VrexFeatMax(node));
            // Makes the tail save the adapter's offload mode before the slot call and write it
            // back afterwards, so a change made during the test does not outlast it.
            keep_offload_mode = true;
            break;
    }
    // The capability is tested before the slot, so an adapter that lacks both reports the feature
    // as unsupported and not as unimplemented.
    if (!VrexFeatCapable(node, capability)) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    // Read after both checks, right before the call. For kinds that do not keep the mode, the 0 is
    // a filler that is never written back.
    const uint32_t mode = keep_offload_mode ? KopGetOffloadMode(node->Handle) : 0;
    uint32_t status = VrexFeatCall(node, slot, &record, argument, stop);
    // Runs whatever the slot returned, so a failed test also gives the mode back.
    if (keep_offload_mode) KopSetOffloadMode(node->Handle, mode);
    return status;
}

// Link settings of the 5-tuple and RSC tests: the caller's, or the family's defaults in the
// node's default loopback mode.
KOP_LINK_SETTINGS* VrexFeatLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* given,
                                        KOP_LINK_SETTINGS* defaults) {
    // The caller's settings are passed on untouched, so the node's default loopback mode applies
    // only when none were given.
    if (given != nullptr) return given;
    *defaults = KOP_LINK_SETTINGS{};
    VrexGetDefaultLinkSettings(node, defaults);
    // Has to follow the call that fills the defaults, otherwise that call could overwrite the
    // node's loopback mode.
    defaults->LoopbackMode = node->DefaultLoopbackMode;
    // The result points into storage owned by the caller, which must stay alive until the slot
    // returns. Both callers keep it in a local variable for that reason.
    return defaults;
}

// One row stands for one slot call. VrexFeatVariants copies the row into a shared record, so a row
// holds only what differs between calls.
struct VrexFeatVariant {
    const char* Line;  // null: no line
    // Signed, so bit 31 is not usable: a row with 0x80000000 would be a narrowing error in the
    // braces. The largest value used, 0x41000000, fits.
    int32_t Offloads;
    uint64_t Format;  // 0: frame kind unchanged
};

// Runs the rows in order on one record and stops at the first status that is not KOP_SUCCESS,
// which it returns. A count of 0 would return KOP_SUCCESS without a call. The slot is called
// without a null test, so callers check it first.
uint32_t VrexFeatVariants(VREX_ADAPTER_NODE* node, VREX_FEATURE_TEST slot, VREX_TXRX_PARAMETERS* record,
                          const VrexFeatVariant* variants, uint32_t count, KOP_LINK_SETTINGS* argument,
                          int32_t* stop) {
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < count && status == KOP_SUCCESS; ++i) {
        // The text goes in as an argument and not as the format, so a percent sign in a row would
        // be printed as it stands.
        if (variants[i].Line != nullptr) KopDebugPrint(kVrexFeatProgress, "%s", variants[i].Line);
        record->EnableOffloads = variants[i].Offloads;
        // The format is written into the shared record and stays there. A row with 0 after a row
        // with a format would therefore run with the earlier row's format.
        if (variants[i].Format != 0) record->PacketFormat = variants[i].Format;
        status = slot(node, record, argument, stop);
    }
    return status;
}

// The comparison demands the complete set. With bits 0x70000000 and capabilities 0x30000000, the
// masked value is 0x30000000 and the result is false.
bool VrexFeatHasAll(VREX_ADAPTER_NODE* node, uint32_t bits) {
    return (KopGetOffloadCapabilities(node->Handle) & bits) == bits;
}

uint32_t VrexFeatChecksum(VREX_ADAPTER_NODE* node, bool transmit, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    // Row order matters: an adapter without the full set of extra bits runs only the first row, so
    // the plain variant has to stay on top.
    static const VrexFeatVariant kTx[] = {
        {"Testing IPV4/TCP/UDP TX checksum offload.....\n", 1, 0},
        {"Testing CTSL2 IPV4/TCP/UDP TX checksum offload.....\n", 0x10000000, 0},
        {"Testing CTSL3 IPV4/TCP/UDP TX checksum offload.....\n", 0x20000000, 0},
        {"Testing SIA IPV4/TCP/UDP TX checksum offload.....\n", 0x40000000, 0},
    };
    // Each receive row also names a frame format, so the frame kind changes together with the
    // offload. The transmit rows leave it alone.
    static const VrexFeatVariant kRx[] = {
        {"Testing IPV4 RX checksum offload.....\n", 0x10, 0xFFFFFFFFFF1F0001},
        {"Testing CTSL2 IPV4 RX checksum offload.....\n", 0x10000000, 0xFFFFFFFFFF2D0001},
        {"Testing CTSL3 IPV4 RX checksum offload.....\n", 0x20000000, 0xFFFFFFFFFF2E0001},
        {"Testing SIA IPV4 RX checksum offload.....\n", 0x40000000, 0xFFFFFFFFFF2F0001},
    };
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_FEATURE_TEST slot = transmit ? node->Functions.VrexFuncTestTxChecksumOffload
                                      : node->Functions.VrexFuncTestRxChecksumOffload;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    VREX_TXRX_PARAMETERS record = VrexFeatStandard();
    VrexFeatSizes(&record, 64, VrexFeatMax(node) - 8);
    // All or nothing: an adapter with two of the three bits gets the plain row only.
    // VrexTestRssOffload differs in testing the bits one by one.
    const bool all = VrexFeatHasAll(node, kVrexFeatCtsl2 | kVrexFeatCtsl3 | kVrexFeatSia);
    // The count applies to each row, which keeps the requested total similar: 4 rows of 3500 make
    // 14000, against 15000 for the single row.
    record.PacketsToSend = all ? 3500 : 15000;
    // Only the transmit direction saves the offload mode and puts it back after the last row. For
    // receive the 0 is never used.
    const uint32_t mode = transmit ? KopGetOffloadMode(node->Handle) : 0;
    uint32_t status = VrexFeatVariants(node, slot, &record, transmit ? kTx : kRx, all ? 4 : 1, argument, stop);
    if (transmit) KopSetOffloadMode(node->Handle, mode);
    return status;
}

uint32_t VrexFeatSctp(VREX_ADAPTER_NODE* node, bool transmit, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    // The extra bits are combined with the direction's own bit, as in 0x10000000 + 0x200000 =
    // 0x10200000. The last row has no text, so it runs without a progress line.
    static const VrexFeatVariant kTx[] = {
        {"Testing SCTP IPV4 Tx checksum offload.....\n", 0x200000, 0},
        {"Testing CTSL2 SCTP IPV4 Tx checksum offload.....\n", 0x10200000, 0},
        {nullptr, 0x40200000, 0},
    };
    static const VrexFeatVariant kRx[] = {
        {"Testing SCTP IPV4 RX checksum offload.....\n", 0x400000, 0},
        {"Testing CTSL2 SCTP IPV4 RX checksum offload.....\n", 0x10400000, 0},
        {"Testing SIA SCTP IPV4 RX checksum offload.....\n", 0x40400000, 0},
    };
    // A null node and a missing capability both give KOP_NOT_IMPLEMENTED here, where
    // VrexFeatChecksum answers a null node with KOP_INVALID_PARAMETER. The null test must come
    // first because the capability test reads the handle.
    if (node == nullptr || !KopIsOffloadCapable(node->Handle, transmit ? 0x200000 : 0x400000)) {
        return KOP_NOT_IMPLEMENTED;
    }
    VREX_FEATURE_TEST slot = transmit ? node->Functions.VrexFuncTestSctpTxCrcOffload
                                      : node->Functions.VrexFuncTestSctpRxCrcOffload;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    VREX_TXRX_PARAMETERS record = VrexFeatStandard();
    VrexFeatSizes(&record, 64, 1008);
    record.AcceptBroadcastPackets = 1;
    // Two bits are tested because the tables have rows for just these two besides the plain one.
    // With both present three rows run, otherwise one.
    const bool all = VrexFeatHasAll(node, kVrexFeatCtsl2 | kVrexFeatSia);
    return VrexFeatVariants(node, slot, &record, transmit ? kTx : kRx, all ? 3 : 1, argument, stop);
}

}  // namespace

// Each expansion defines an ordinary function with external linkage. The kind alone selects the
// slot, so the name and the kind on a line have to be paired by hand.
#define VREX_FEAT_OP(name, kind)                                                       \
    uint32_t name(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) { \
        return VrexFeatRun(node, VrexFeatKind::kind, argument, stop);                  \
    }

VREX_FEAT_OP(VrexTestVlan, Vlan)
VREX_FEAT_OP(VrexTestPortVlan, PortVlan)
VREX_FEAT_OP(VrexTestZonqSupportInHw, Zonq)
VREX_FEAT_OP(VrexTestNfsPacketIdentification, Nfs)
VREX_FEAT_OP(VrexTestDceArbiters, Dce)
VREX_FEAT_OP(VrexTestMultipleRxQueues, RxQueues)
VREX_FEAT_OP(VrexTestMacSecOffload, MacSec)
VREX_FEAT_OP(VrexTestIpSecOffload, IpSec)
VREX_FEAT_OP(VrexTestIpSecWithTsoOffload, IpSecTso)
VREX_FEAT_OP(VrexTestTimeSyncSupportinHw, TimeSync)
VREX_FEAT_OP(VrexTestBcnTx, BcnTx)
VREX_FEAT_OP(VrexTestFcoeTxRxFeatures, Fcoe)
VREX_FEAT_OP(VrexTestSteerplanOffload, Steerplan)
VREX_FEAT_OP(VrexTestNvgreFiltering, NvgreFiltering)
VREX_FEAT_OP(VrexTestVxlanFiltering, VxlanFiltering)
VREX_FEAT_OP(VrexTestNvgreOffload, NvgreOffload)
VREX_FEAT_OP(VrexTestVxlanOffload, VxlanOffload)

uint32_t VrexTestWakeUpFilters(VREX_ADAPTER_NODE* node, int32_t* stop, void* first, void* second) {
    // The stop flag is mandatory here, while the other operations in this file accept a null one
    // at this point.
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncTestWakeUpFilters == nullptr) return KOP_NOT_IMPLEMENTED;
    // Built from scratch and not from VrexFeatStandard, so neither random data and sizes nor
    // receive verification are requested.
    VREX_TXRX_PARAMETERS record{};
    record.PacketSize = 1008;
    record.ClearStatsCounts = 1;
    record.AcceptBroadcastPackets = 1;
    return node->Functions.VrexFuncTestWakeUpFilters(node, &record, nullptr, stop, first, second);
}

uint32_t VrexTestTupleOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Either bit is enough: the test is refused only when the adapter reports neither.
    if (!KopIsOffloadCapable(node->Handle, 0x4000000) && !KopIsOffloadCapable(node->Handle, 0x40000)) {
        return VREX_TEST_FEATURE_NOT_SUPPORTED;
    }
    if (node->Functions.VrexFuncTestTupleOffload == nullptr) return KOP_NOT_IMPLEMENTED;
    VREX_TXRX_PARAMETERS record = VrexFeatStandard();
    VrexFeatSizes(&record, 74, VrexFeatMax(node));
    record.EnableOffloads = 0x4000000;
    // Declared here and not in the helper, because the pointer that VrexFeatLinkSettings returns
    // may refer to it during the slot call.
    KOP_LINK_SETTINGS defaults{};
    return node->Functions.VrexFuncTestTupleOffload(node, &record, VrexFeatLinkSettings(node, link_settings, &defaults),
                                                    stop);
}

uint32_t VrexTestRscOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (!KopIsOffloadCapable(node->Handle, 0x20000)) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    if (node->Functions.VrexFuncTestRscOffload == nullptr) return KOP_NOT_IMPLEMENTED;
    // Comes after the checks, so a refused call leaves the adapter as it was.
    KopResetAdapter(node->Handle);
    VREX_TXRX_PARAMETERS record{};
    record.PacketSize = 1800;
    record.HwStatErrorThreshold = 1;
    record.EnableOffloads = 0x20000;
    record.PacketFormat = 0xFFFFFFFFFF060001;
    record.ClearStatsCounts = 1;
    record.StopOnDescWbError = 1;
    record.ConfirmEveryTransmit = 1;
    // Pairs with the KopResetAdapter call above, which has already done the reset for this test.
    record.DontResetAdapter = 1;
    record.ContinueOnMissingPacket = 1;
    record.GenerateRandomPacketData = 1;
    record.GenerateRandomPayloadData = 1;
    record.StopOnHwStatError = 1;
    KOP_LINK_SETTINGS defaults{};
    return node->Functions.VrexFuncTestRscOffload(node, &record, VrexFeatLinkSettings(node, link_settings, &defaults),
                                                  stop);
}

uint32_t VrexTestTxChecksumOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    return VrexFeatChecksum(node, true, argument, stop);
}

// The receive side of VrexFeatChecksum changes the frame format from row to row, and does not save
// the offload mode.
uint32_t VrexTestRxChecksumOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    return VrexFeatChecksum(node, false, argument, stop);
}

uint32_t VrexTestSctpTxCrcOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    return VrexFeatSctp(node, true, argument, stop);
}

uint32_t VrexTestSctpRxCrcOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    return VrexFeatSctp(node, false, argument, stop);
}

uint32_t VrexTestRssOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop) {
    static const VrexFeatVariant kVariants[] = {
        {"Testing CTSL2 RSS offload.....\n", 0x11000000, 0},
        {"Testing CTSL3 RSS offload.....\n", 0x21000000, 0},
        {"Testing SIA RSS offload.....\n", 0x41000000, 0},
    };
    // Runs parallel to kVariants and is used with the same index: entry 1, 0x20000000, guards the
    // row 0x21000000. Keep both in the same order and length.
    static const uint32_t kBits[] = {kVrexFeatCtsl2, kVrexFeatCtsl3, kVrexFeatSia};
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (!KopIsOffloadCapable(node->Handle, 0x1000000)) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    VREX_FEATURE_TEST slot = node->Functions.VrexFuncTestRssOffload;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    VREX_TXRX_PARAMETERS record = VrexFeatStandard();
    VrexFeatSizes(&record, 74, VrexFeatMax(node));
    static const VrexFeatVariant kPlain = {"Testing RSS offload.....\n", 0x1000000, 0};
    // The plain variant always goes first, and the extra ones follow only if it succeeded.
    uint32_t status = VrexFeatVariants(node, slot, &record, &kPlain, 1, argument, stop);
    const uint32_t capabilities = KopGetOffloadCapabilities(node->Handle);
    for (uint32_t i = 0; i < 3 && status == KOP_SUCCESS; ++i) {
        // Each extra variant depends on its own bit. Capabilities of 0x41000000 run the plain test
        // and then the SIA row, skipping the other two.
        if ((capabilities & kBits[i]) != 0) status = VrexFeatVariants(node, slot, &record, &kVariants[i], 1, argument, stop);
    }
    return status;
}

uint32_t VrexTestBcnRx(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t mode, int32_t* stop) {
    // The flag is cleared before anything else, so a stop request made before this call has no
    // effect on it.
    if (stop != nullptr) *stop = 0;
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Serves as a probe with zero arguments. Only KOP_NOT_IMPLEMENTED ends the test here; another
    // failure status is let through.
    if (KopEnableEth2FilterRx(node->Handle, 0, 0, 0, 0) == KOP_NOT_IMPLEMENTED) return KOP_NOT_IMPLEMENTED;
    KopResetAdapter(node->Handle);
    VREX_TXRX_PARAMETERS record{};
    record.PacketCountLimit = 100;
    record.PacketsToSend = 1;
    record.PacketsToReceive = 1;
    record.PacketSize = 60;
    record.PacketFormat = 0xFFFFFFFFFF020000;
    record.ClearStatsCounts = 1;
    record.ConfirmEveryTransmit = 1;
    // Modes 0 and 1 run the single index 4. From mode 2 up, indexes 0 to 7 run, which makes eight
    // passes.
    const uint32_t first = mode <= 1 ? 4 : 0;
    const uint32_t last = mode <= 1 ? 4 : 7;
    uint32_t status = KOP_NOT_IMPLEMENTED;
    for (uint32_t index = first; index <= last; ++index) {
        node->TestState = 1;
        VrexClearStatistics(node);
        _VrexStartAdapterForTest(node, &record, link_settings, 1);
        KOP_LINK_SETTINGS own{};
        uint32_t remembered = 0;
        // Without settings from the caller, the pass switches the link to the node's default
        // loopback mode itself and has to undo that at its end.
        if (link_settings == nullptr) {
            own.Size = sizeof(own);
            KopGetLinkSettings(node->Handle, &own);
            // Must be read before the next line overwrites it, since the restore at the end of the
            // pass depends on it.
            remembered = own.LoopbackMode;
            own.LoopbackMode = node->DefaultLoopbackMode;
            KopResetLink(node->Handle, &own, nullptr);
            // The link was just reset, so this pause gives it time to settle before frames are
            // sent.
            KopDelayMilliseconds(100);
        }
        // A null slot only sets the status. The pass still runs to its end, so the loopback mode
        // is restored in that case too.
        status = node->Functions.VrexFuncTestBcnRx != nullptr
                     ? node->Functions.VrexFuncTestBcnRx(node, &record, index, stop)
                     : KOP_NOT_IMPLEMENTED;
        node->TestState = 0;
        if (link_settings == nullptr) {
            own.LoopbackMode = remembered;
            KopResetLink(node->Handle, &own, nullptr);
        }
    }
    // The adapter is started on each pass but stopped only once, after the last one.
    KopStopAdapter(node->Handle);
    return status;
}
