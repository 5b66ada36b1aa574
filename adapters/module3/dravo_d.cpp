// The 10G family's diagnostics test table and the operations the diagnostics library runs through it:
// the statistics glue, the default loopback mode and link settings, the list of supported tests and
// the newest generation's responder.
#include "dravo_d.h"

#include <cstddef>
#include <cstring>

#include "dravo_api.h"
#include "dravo_d_cable.h"
#include "dravo_d_irq.h"
#include "dravo_d_ofl.h"
#include "dravo_d_loop.h"
#include "dravo_i.h"
#include "dravo_i_link.h"
#include "dravo_phy.h"
#include "dravo_ruvik_phy.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopfillrows.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

// Fills an adapter node's function table for the 10G family and implements the table's statistics,
// link-setting, test-list and responder entries. _VrexDravoInitAdapterFunctions reduces the
// adapter to a MAC type code and a set of fact bits, then applies the rows of kDravoDiagRows that
// match, in order. Calls made through the table later find the family state again with
// DravoDiagState, which yields null for handles of another module. Counters come either from that
// state or from a block filled by KopGetAdapterStatistics, both indexed with the same constants.
// PHY-dependent choices read the PHY type after the queries that can identify it.
constexpr uint32_t kDravoDiagEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoDiagError = 0x2000;

// MAC type codes, compared by value; a VF's code is larger than every generation's.
constexpr uint64_t kDravoDiagOlvan = KOP_DRAVO_FAMILY_OLVAN;
constexpr uint64_t kDravoDiagNerit = KOP_DRAVO_FAMILY_NERIT;
constexpr uint64_t kDravoDiagTovik = KOP_DRAVO_FAMILY_TOVIK;
constexpr uint64_t kDravoDiagSarvo = KOP_DRAVO_FAMILY_SARVO;
constexpr uint64_t kDravoDiagSarvoEmX = KOP_DRAVO_FAMILY_SARVOEM_X;
constexpr uint64_t kDravoDiagSarvoEmA = KOP_DRAVO_FAMILY_SARVOEM_A;
constexpr uint64_t kDravoDiagRuvik = KOP_DRAVO_FAMILY_RUVIK;
// Open upper bound for rows that apply from one generation onwards; because VF codes are larger
// than the generations' codes, such rows take in VFs as well.
constexpr uint64_t kDravoDiagLast = ~uint64_t{0};

// Facts of the adapter the table rows depend on besides the MAC type code.
constexpr uint64_t kDravoDiagTimesync = 1u << 0;    // offload capabilities 0x8010000
// The four PHY facts exclude one another: DravoDiagFacts returns with at most one of them set.
constexpr uint64_t kDravoDiagPhyType2 = 1u << 1;    // the PHY rows apply (init flag bit 31, no FPGA build)...
constexpr uint64_t kDravoDiagPhyAq = 1u << 2;       // ...PHY type 3 or 7
constexpr uint64_t kDravoDiagPhyOther = 1u << 3;    // ...PHY type 8 or 28
constexpr uint64_t kDravoDiagSerialLink = 1u << 4;  // ...any other PHY type with a serial physical layer

constexpr uint32_t kDravoDiagTimesyncCapability = 0x8010000;
// One of the two bits in kDravoDiagTimesyncCapability; it decides whether test 30 is listed, while
// the full mask decides whether the time-sync mode slots are filled.
constexpr uint32_t kDravoDiagTimeSyncListed = 0x10000;
// Looked for in node->InitFlags when the facts are gathered and in the init_flags argument when
// the default loopback mode is chosen.
constexpr uint32_t kDravoDiagPhyInitFlag = 0x80000000;
// Selects bits 3 to 6, 11 and 13 of the physical-layer mask.
constexpr uint64_t kDravoDiagSerialLayers = 0x2878;

// PHY type codes of the shared code's PHY record.
constexpr uint32_t kDravoDiagPhy2 = dravo_phy_tn, kDravoDiagPhy3 = dravo_phy_copper_t;
constexpr uint32_t kDravoDiagPhy4 = dravo_phy_kr, kDravoDiagPhy5 = dravo_phy_kx4;
constexpr uint32_t kDravoDiagPhy7 = dravo_phy_ext_t, kDravoDiagPhy8 = dravo_phy_ext_1g_t;
constexpr uint32_t kDravoDiagPhy28 = dravo_phy_fw;
// Pins the shared code's enumerators to the numbers that the comments on the PHY facts and rows
// use, so a renumbering there stops the build here.
static_assert(kDravoDiagPhy2 == 2 && kDravoDiagPhy3 == 3 && kDravoDiagPhy4 == 4 && kDravoDiagPhy5 == 5 &&
              kDravoDiagPhy7 == 7 && kDravoDiagPhy8 == 8 && kDravoDiagPhy28 == 28);

// Test ids of the library's test-name table.
constexpr uint32_t kDravoDiagTestEeprom = 1;
constexpr uint32_t kDravoDiagTestFifo = 2;
constexpr uint32_t kDravoDiagTestRegister = 3;
constexpr uint32_t kDravoDiagTestInterrupt = 4;
constexpr uint32_t kDravoDiagTestMacLoopback = 5;
constexpr uint32_t kDravoDiagTestPhyLoopback = 6;
constexpr uint32_t kDravoDiagTestExternalLoopback = 8;
constexpr uint32_t kDravoDiagTestNetwork = 12;
constexpr uint32_t kDravoDiagTestFlash = 63;

// Default loopback modes.
constexpr uint32_t kDravoDiagMacLoopback = 1;
constexpr uint32_t kDravoDiagPhyLoopbackMode = 2;
constexpr uint32_t kDravoDiagTransceiverLoopback = 3;

// Counters of the statistics block the diagnostics read.
constexpr uint32_t kDravoDiagCrcErrors = 0;
constexpr uint32_t kDravoDiagMissedTotal = 4;
// Eight consecutive counters, both ends included; _VrexDravoGetIeeeStats adds them up, while
// _VrexDravoGetBasicHwStats takes the single counter at index 4.
constexpr uint32_t kDravoDiagMissedFirst = 5, kDravoDiagMissedLast = 12;
constexpr uint32_t kDravoDiagRxPackets = 58;
constexpr uint32_t kDravoDiagTxPackets = 61;
constexpr uint32_t kDravoDiagRxBytes = 62;
constexpr uint32_t kDravoDiagTxBytes = 63;
constexpr uint32_t kDravoDiagLengthErrors = 73;
constexpr uint32_t kDravoDiagRxRunning = 80;
constexpr uint32_t kDravoDiagTxRunning = 81;
// The counter indices above count 64-bit words, whereas KopGetAdapterStatistics is given a size in
// bytes; both descriptions of the block must agree.
static_assert(VREX_DRAVO_HW_STATS_SIZE == KOP_DRAVO_STATISTICS_WORDS * sizeof(uint64_t));

// The responder's link events: every one but the second.
constexpr uint16_t kDravoDiagResponderEvents = 0xFFFD;

// Evaluated by the compiler, so a device id that the special cases below depend on cannot drop out
// of module 3's part of the id table unnoticed.
constexpr bool DravoDiagIsFamilyRow(uint16_t device_id) {
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 3 && row.DeviceId == device_id) return true;
    }
    return false;
}
static_assert(DravoDiagIsFamilyRow(KOP_DRAVO_DEVICE_DIAG_EXTERNAL_LOOPBACK));
static_assert(DravoDiagIsFamilyRow(KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[0]) &&
              DravoDiagIsFamilyRow(KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[1]));
// _VrexDravoGetSupportedTests clears bit 0 of the device id before comparing it with this
// constant, so an odd value could never match.
static_assert((KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR & 1) == 0);
static_assert(DravoDiagIsFamilyRow(KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR) &&
              DravoDiagIsFamilyRow(KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR | 1));

// The family state of a handle module 3 opened, else null.
KopDravoFamilyState* DravoDiagState(VREX_ADAPTER_NODE* node) {
    // Tested first because the next line reads through the handle.
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    // The release function serves as the module's signature: a handle opened by another module
    // carries a different one, and its private state must not be read as a KopDravoFamilyState.
    if (node->Handle->Functions.ReleaseAdapter != _KopDravoReleaseAdapter) return nullptr;
    return _KopDravoGetFamilyState(node->Handle);
}

// What the table and the list depend on.
struct DravoDiagAdapter {
    uint64_t MacType = 0;
    uint16_t DeviceId = 0;
    // Stays 0 when the handle has no family state, which matches none of the PHY types tested
    // here.
    uint32_t PhyType = 0;
    bool Fpga = false;
};

// Takes a snapshot: PhyType is whatever the PHY record holds at the time of the call, so a caller
// that needs an identified PHY must run the identifying queries first, as
// _VrexDravoGetSupportedTests does.
DravoDiagAdapter DravoDiagDescribe(VREX_ADAPTER_NODE* node) {
    DravoDiagAdapter adapter;
    adapter.MacType = KopGetMacType(node->Handle);
    // The handle is checked before its Ids are read; when it is not valid, DeviceId stays 0.
    if (_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) adapter.DeviceId = node->Handle->Ids.DeviceId;
    if (const KopDravoFamilyState* state = DravoDiagState(node)) {
        adapter.PhyType = state->hw.phy.type;
        adapter.Fpga = _KopDravoIsFpgaDevice(node->Handle);
    }
    return adapter;
}

uint64_t DravoDiagLayers(VREX_ADAPTER_NODE* node) {
    // Starts at zero because the query's status is not looked at; if the query writes nothing, the
    // callers see no layer bits.
    uint64_t layers = 0;
    KopGetSupportedPhysicalLayerType(node->Handle, &layers);
    return layers;
}

// Collects the conditions that the rows test through KopFillWhen. Time sync is settled first and
// survives the early return; the PHY facts are added when the init flag is set and the adapter is
// not an FPGA build.
uint64_t DravoDiagFacts(VREX_ADAPTER_NODE* node, const DravoDiagAdapter& adapter) {
    uint64_t facts = 0;
    if (KopIsOffloadCapable(node->Handle, kDravoDiagTimesyncCapability)) facts |= kDravoDiagTimesync;
    if ((node->InitFlags & kDravoDiagPhyInitFlag) == 0 || adapter.Fpga) return facts;
    // Both reads identify the PHY when the open has not: its type is read after them.
    uint16_t phy_id = 0;
    // The value read is not used; the call matters for its effect on the PHY record.
    KopReadPhyRegister16(node->Handle, 0, &phy_id);
    const uint64_t layers = DravoDiagLayers(node);
    const KopDravoFamilyState* state = DravoDiagState(node);
    // The type is taken from the state here and not from adapter.PhyType, which was copied before
    // the two reads above. Without a state, 0 leads to the default branch.
    switch (state != nullptr ? state->hw.phy.type : 0u) {
        case kDravoDiagPhy2:
            return facts | kDravoDiagPhyType2;
        case kDravoDiagPhy3:
        case kDravoDiagPhy7:
            return facts | kDravoDiagPhyAq;
        case kDravoDiagPhy8:
        case kDravoDiagPhy28:
            return facts | kDravoDiagPhyOther;
        default:
            // Just the low 16 bits of the layers are considered. A mask of 0x2000 shares bit 13
            // with 0x2878 and sets the serial-link fact; a mask of 0x0001 shares nothing and adds
            // no fact.
            return (layers & 0xFFFF & kDravoDiagSerialLayers) != 0 ? facts | kDravoDiagSerialLink : facts;
    }
}

// One row of the table: the slot takes the function (null: the slot stays empty) when the MAC type
// code lies in [Low, High] and the facts meet the condition. Rows apply in order, so a later row
// overrides an earlier one.
struct DravoDiagRow {
    // Both bounds are inclusive, so a row for one generation repeats its code in Low and High.
    uint64_t Low;
    uint64_t High;
    // Holds when all bits of the condition are among the facts, which is why alternatives such as
    // "PHY type 2 or 8" need a row each.
    KopFillWhen When;
    // Byte offset of the slot within VREX_ADAPTER_FUNCTIONS, from which the fill computes the
    // address to write.
    size_t Offset;
    void (*Function)();
};

// Takes exactly the slot's own pointer type, so a function of another signature does not compile.
template <typename Slot>
void (*DravoDiagFunction(Slot function))() {
    // Erases the signature so that functions of different types fit one array. C++ allows the
    // round trip as long as the call is made through the original type, which the slot's
    // declaration restores.
    return reinterpret_cast<void (*)()>(function);
}

// Names the slot once and derives both the offset and the expected pointer type from it, so a
// function cannot land in a slot of another type.
#define DRAVO_DIAG_ROW(low, high, when, slot, function)                    \
    DravoDiagRow {                                                         \
        low, high, when, offsetof(VREX_ADAPTER_FUNCTIONS, slot),           \
            DravoDiagFunction<decltype(VREX_ADAPTER_FUNCTIONS::slot)>(function) \
    }
#define DRAVO_DIAG_ALL(slot, function) DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillWhen{}, slot, function)

// The receive-filter slot takes further arguments the generic test does not use.
uint32_t DravoDiagTestRxFilters(VREX_ADAPTER_NODE* node, int32_t*, void*, void*, void*, void*) {
    // A wrapper is needed because DravoDiagFunction accepts nothing but the slot's exact type; the
    // same holds for the two wrappers below.
    return _VrexGenericTestRxFilters(node);
}

// The RSC slot takes a stop flag the generic test does not use.
uint32_t DravoDiagTestRscOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 KOP_LINK_SETTINGS* link_settings, int32_t* /*stop*/) {
    return _VrexGenericTestRscOffload(node, parameters, link_settings);
}

// The wake-up filter slot takes two further arguments the generic test does not use.
uint32_t DravoDiagTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, int32_t* stop, void*, void*) {
    return _VrexGenericTestWakeUpFilters(node, parameters, link_settings, stop);
}

// Order carries meaning where two rows name one slot. The generic responder row comes first and
// the Ruvik row after it, so a Ruvik adapter ends with _VrexRuvikTestResponder; swapping them
// would bring the generic one back. Slots whose rows do not match stay null, such as
// VrexFuncTestMacSecOffload on Olvan. A new row for a narrower range therefore belongs below the
// general one.
const DravoDiagRow kDravoDiagRows[] = {
    // Every adapter.
    DRAVO_DIAG_ALL(VrexFuncLoopback, _VrexDravoLoopback),
    DRAVO_DIAG_ALL(VrexFuncTransmitAndReceiveSamePacket, _VrexGenericTransmitAndReceiveSamePacket),
    DRAVO_DIAG_ALL(VrexFuncTransmitSamePacket, _VrexGenericTransmitSamePacket),
    DRAVO_DIAG_ALL(VrexFuncCustomBlastTransmit, _VrexCustomBlastTransmit),
    DRAVO_DIAG_ALL(VrexFuncUpdateTxStats, _VrexDravoUpdateTxStats),
    DRAVO_DIAG_ALL(VrexFuncAllocateHwStats, _VrexDravoAllocateHwStats),
    DRAVO_DIAG_ALL(VrexFuncGetDefaultLinkSettings, _VrexDravoGetDefaultLinkSettings),
    DRAVO_DIAG_ALL(VrexFuncGetIeeeStats, _VrexDravoGetIeeeStats),
    DRAVO_DIAG_ALL(VrexFuncReceiveAndCheckIpv4Checksum, _VrexDravoReceiveAndCheckIpv4Checksum),
    DRAVO_DIAG_ALL(VrexFuncAdapterSpecificInit, _VrexDravoAdapterSpecificInit),
    DRAVO_DIAG_ALL(VrexFuncTestIovMailbox, _VrexDravoIovMailboxSlot),
    DRAVO_DIAG_ALL(VrexFuncValidateSctpTxRxOffload, _VrexDravoValidateSctpSlot),
    DRAVO_DIAG_ALL(VrexFuncSetupZonqForTest, _VrexGenericSetupZonqForTest),
    DRAVO_DIAG_ALL(VrexFuncTestAdapterInterrupt, _VrexDravoTestAdapterInterrupt),
    DRAVO_DIAG_ALL(VrexFuncTestLoopback, _VrexDravoTestLoopback),
    DRAVO_DIAG_ALL(VrexFuncTestMacLoopback, _VrexDravoTestMacLoopback),
    DRAVO_DIAG_ALL(VrexFuncTestTcvrLoopback, _VrexDravoTestTransceiverLoopback),
    DRAVO_DIAG_ALL(VrexFuncTestFifo, _VrexDravoTestFifo),
    DRAVO_DIAG_ALL(VrexFuncTestForLink, _VrexGenericTestForLink),
    DRAVO_DIAG_ALL(VrexFuncTestTransmit, _VrexGenericTestTransmit),
    DRAVO_DIAG_ALL(VrexFuncTestBlastTransmit, _VrexGenericTestBlastTransmit),
    DRAVO_DIAG_ALL(VrexFuncTestReceive, _VrexGenericTestReceive),
    DRAVO_DIAG_ALL(VrexFuncPerformBerTransmit, _VrexGenericPerformBerTransmit),
    DRAVO_DIAG_ALL(VrexFuncPerformBerReceive, _VrexGenericPerformBerReceive),
    DRAVO_DIAG_ALL(VrexFuncTestTransmitAndReceive, _VrexGenericTestTransmitAndReceive),
    DRAVO_DIAG_ALL(VrexFuncTestSender, _VrexGenericTestSender),
    DRAVO_DIAG_ALL(VrexFuncTestResponder, _VrexGenericTestResponder),
    DRAVO_DIAG_ROW(kDravoDiagRuvik, kDravoDiagRuvik, KopFillWhen{}, VrexFuncTestResponder, _VrexRuvikTestResponder),
    DRAVO_DIAG_ALL(VrexFuncTestEeprom, _VrexDravoTestEeprom),
    DRAVO_DIAG_ALL(VrexFuncTestTransmitAndReceiveLockStep, _VrexGenericTestTransmitAndReceiveLockStep),
    DRAVO_DIAG_ALL(VrexFuncTestTransmitAndReceiveIncPayload, _VrexGenericTestTransmitAndReceiveIncPayload),
    DRAVO_DIAG_ALL(VrexFuncPreconfiguredLoopbackTest, _VrexDravoPreconfiguredLoopbackTest),
    DRAVO_DIAG_ALL(VrexFuncPreconfiguredExtendedLoopbackTest, _VrexDravoPreconfiguredExtendedLoopbackTest),
    DRAVO_DIAG_ALL(VrexFuncTestTxChecksumOffload, _VrexGenericTestTxChecksumOffload),
    DRAVO_DIAG_ALL(VrexFuncTestVlan, _VrexGenericTestVlan),
    DRAVO_DIAG_ALL(VrexFuncTestZonqSupportInHw, _VrexGenericTestZonqSupportInHw),
    DRAVO_DIAG_ALL(VrexFuncTestRxChecksumOffload, _VrexGenericTestRxChecksumOffload),
    DRAVO_DIAG_ALL(VrexFuncTestRxFilters, DravoDiagTestRxFilters),
    DRAVO_DIAG_ALL(VrexFuncCalculateCurrentWireSpeed, _VrexCalculateCurrentWireSpeed),
    DRAVO_DIAG_ALL(VrexFuncGetTotalBytesTransmitted, _VrexDravoGetTotalBytesTransmitted),
    DRAVO_DIAG_ALL(VrexFuncGetTotalBytesReceived, _VrexDravoGetTotalBytesReceived),
    DRAVO_DIAG_ALL(VrexFuncGetSupportedTests, _VrexDravoGetSupportedTests),
    DRAVO_DIAG_ALL(VrexFuncTestFanFailure, _VrexDravoTestFanFailureSlot),
    DRAVO_DIAG_ALL(VrexFuncTestAdapterMsiXInterrupts, _VrexDravoTestMsiXInterrupts),
    DRAVO_DIAG_ALL(VrexFuncExternalLoopbackTest, _VrexDravoExternalLoopbackTest),
    DRAVO_DIAG_ALL(VrexFuncTestMemoryShorts, _VrexDravoTestMemoryShorts),
    DRAVO_DIAG_ALL(VrexFuncGetBasicHwStats, _VrexDravoGetBasicHwStats),
    // By the offload capabilities.
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagTimesync), VrexFuncTestTimesyncPrimaryMode,
                   _VrexGenericTestTimesyncPrimaryMode),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagTimesync), VrexFuncTestTimesyncSecondaryMode,
                   _VrexGenericTestTimesyncSecondaryMode),
    // Register and shadow-RAM tests by generation group.
    DRAVO_DIAG_ROW(0, kDravoDiagOlvan, KopFillWhen{}, VrexFuncTestAdapterRegisters, _VrexDravoTestAdapterRegisters),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagNerit, KopFillWhen{}, VrexFuncTestAdapterRegisters,
                   _VrexDravoNeritTestAdapterRegisters),
    DRAVO_DIAG_ROW(kDravoDiagTovik, kDravoDiagLast, KopFillWhen{}, VrexFuncTestAdapterRegisters,
                   _VrexDravoTovikTestAdapterRegisters),
    DRAVO_DIAG_ROW(kDravoDiagTovik, kDravoDiagLast, KopFillWhen{}, VrexFuncTestShadowRam, _VrexTovikTestShadowRam),
    // Queue, filter and offload tests.
    DRAVO_DIAG_ROW(0, kDravoDiagOlvan, KopFillWhen{}, VrexFuncTestDceArbiters, _VrexGenericTestDceArbiters),
    DRAVO_DIAG_ROW(0, kDravoDiagOlvan, KopFillWhen{}, VrexFuncTestMultipleRxQueues, _VrexDravoTestMultipleRxQueues),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestDceArbiters, _VrexNeritTestDceArbiters),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestMultipleRxQueues,
                   _VrexNeritTestMultipleRxQueues),
    DRAVO_DIAG_ROW(0, kDravoDiagTovik, KopFillWhen{}, VrexFuncTestNfsPacketIdentification,
                   _VrexDravoTestNfsPacketIdentification),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagTovik, KopFillWhen{}, VrexFuncTestTimeSyncSupportinHw,
                   _VrexGenericTestTimeSyncSupportinHw),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestMacSecOffload,
                   _VrexGenericTestMacSecOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestIpSecOffload, _VrexGenericTestIpSecOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestIpSecWithTsoOffload,
                   _VrexGenericTestIpSecWithTsoOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestBcnRx, _VrexGenericTestBcnRx),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagSarvoEmX, KopFillWhen{}, VrexFuncTestBcnTx, _VrexGenericTestBcnTx),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestSctpTxCrcOffload,
                   _VrexGenericTestSctpTxCrcOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestSctpRxCrcOffload,
                   _VrexGenericTestSctpRxCrcOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestRscOffload, DravoDiagTestRscOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestFcoeTxCrcOffload, _VrexDravoFcoeTxCrcSlot),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestRssOffload, _VrexGenericTestRssOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestFcoeTxRxFeatures,
                   _VrexGenericTestFcoeTxRxFeatures),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestSteerplanOffload,
                   _VrexGenericTestSteerplanOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestEcc, _VrexDravoTestEcc),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagTovik, KopFillWhen{}, VrexFuncTestTupleOffload, _VrexGenericTestTupleOffload),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagTovik, KopFillWhen{}, VrexFuncConfigureTupleFiltersForTest,
                   _VrexDravoConfigureTupleFiltersForTest),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestIov, _VrexGenericTestIov),
    DRAVO_DIAG_ROW(kDravoDiagNerit, kDravoDiagLast, KopFillWhen{}, VrexFuncTestWakeUpFilters, DravoDiagTestWakeUpFilters),
    DRAVO_DIAG_ROW(kDravoDiagSarvoEmX, kDravoDiagSarvoEmX, KopFillWhen{}, VrexFuncVerifyNvmAutoload,
                   _VrexSarvoemVerifyNvmAutoload),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestDmac, _VrexSarvoTestDmac),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestNvgreFiltering,
                   _VrexGenericTestNvgreFiltering),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestNvgreOffload, _VrexGenericTestNvgreOffload),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestVxlanFiltering,
                   _VrexGenericTestVxlanFiltering),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestVxlanOffload, _VrexGenericTestVxlanOffload),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncConfigureFiltersForTunneledPackets,
                   _VrexSarvoConfigureFiltersForTunneledPackets),
    DRAVO_DIAG_ROW(kDravoDiagSarvo, kDravoDiagLast, KopFillWhen{}, VrexFuncTestTimeSyncSupportinHw,
                   _VrexSarvoTestTimeSyncSupportinHw),
    // PHY tests: cable quality, PHY loopback and the hardware alarm, by PHY type.
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyType2), VrexFuncGetCableQuality, _VrexDravoGetCableQuality),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyAq), VrexFuncGetCableQuality, _VrexDravoGetCableQualityAq),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagSerialLink), VrexFuncGetCableQuality,
                   _VrexDravoGetCableQualitySerialLink),
    // The hardware alarm and the PHY loopback for PHY types 2, 3 or 7, 8 or 28: one row per fact (a
    // condition needs all of its bits).
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyType2), VrexFuncCheckHwAlarm, _VrexDravoCheckHwAlarm),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyAq), VrexFuncCheckHwAlarm, _VrexDravoCheckHwAlarm),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyOther), VrexFuncCheckHwAlarm, _VrexDravoCheckHwAlarm),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyType2), VrexFuncTestPhyLoopback,
                   _VrexDravoTestPhyLoopback),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyAq), VrexFuncTestPhyLoopback, _VrexDravoTestPhyLoopback),
    DRAVO_DIAG_ROW(0, kDravoDiagLast, KopFillIf(kDravoDiagPhyOther), VrexFuncTestPhyLoopback,
                   _VrexDravoTestPhyLoopback),
};

#undef DRAVO_DIAG_ALL
#undef DRAVO_DIAG_ROW

// Writes test ids into the caller's room; ids past the room are dropped.
class DravoDiagTestList {
public:
    // Keeps the caller's pointer without owning it; the array must hold room entries and outlive
    // the list.
    DravoDiagTestList(uint32_t* ids, uint32_t room) : Ids(ids), Room(room) {}
    void Add(uint32_t id) {
        // Next advances even when the id does not fit. With a room of 3, the fourth and later
        // calls write nothing, so the caller receives the first three ids in the order of the Add
        // calls.
        if (Next < Room) Ids[Next] = id;
        ++Next;
    }

private:
    uint32_t* Ids;
    uint32_t Room;
    uint32_t Next = 0;
};

// Points into the family state itself, not into node->HwStatistics, so nothing is copied and the
// caller must not free it. Null means the handle is not module 3's.
const uint64_t* DravoDiagCounters(VREX_ADAPTER_NODE* node) {
    KopDravoFamilyState* state = DravoDiagState(node);
    return state == nullptr ? nullptr : state->statistics;
}

// Describes the family's counters to the shared _VrexFamily functions, which get it on each call
// together with the node. RxBytes and TxBytes are the word indices 62 and 63.
const VREX_FAMILY_STATISTICS kDravoDiagStatistics = {
    .BufferSize = VREX_DRAVO_HW_STATS_SIZE,
    .Counters = DravoDiagCounters,
    .RxBytes = kDravoDiagRxBytes,
    .TxBytes = kDravoDiagTxBytes,
    .TxPacketGroup = 0,
    .Single = {0, 0, 0},
    .Groups = {0, 0, 0, 0},
    .MissingBufferCategory = 0,
    .MissingBufferText = nullptr,
};

}  // namespace

// Builds the table from nothing on each call, so it can be repeated on the same node without
// entries of an earlier fill remaining.
uint32_t _VrexDravoInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Every slot is set or cleared on each fill.
    std::memset(static_cast<void*>(&node->Functions), 0, sizeof(node->Functions));
    // Must come after the clearing and before the facts, which need the FPGA flag to decide
    // whether PHY reads are made at all.
    const DravoDiagAdapter adapter = DravoDiagDescribe(node);
    const uint64_t facts = DravoDiagFacts(node, adapter);
    auto* table = reinterpret_cast<unsigned char*>(&node->Functions);
    for (const DravoDiagRow& row : kDravoDiagRows) {
        // A row is skipped when the code lies outside its range or a needed fact is missing. A
        // Tovik adapter passes the Tovik-to-last register row, fails the one for Nerit alone, and
        // takes a cable-quality row just when the matching PHY fact is set.
        if (adapter.MacType < row.Low || adapter.MacType > row.High || !row.When.Holds(facts)) continue;
        // Copies the pointer's bytes because the slot's real type is unknown at this point; a
        // later matching row for the same offset overwrites them.
        std::memcpy(table + row.Offset, &row.Function, sizeof(row.Function));
    }
    return KOP_SUCCESS;
}

// Chooses the loopback mode used when a test names none: 3 without the PHY init flag; with it, 2
// if the PHY loopback test is supported and 1 if not.
uint32_t _VrexDravoAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->DefaultLoopbackMode = kDravoDiagTransceiverLoopback;
    if ((init_flags & kDravoDiagPhyInitFlag) != 0) {
        node->DefaultLoopbackMode =
            VrexIsTestSupported(node, kDravoDiagTestPhyLoopback) ? kDravoDiagPhyLoopbackMode : kDravoDiagMacLoopback;
        // Overrides the choice just made: from Tovik upwards, VF codes included, the mode is 1
        // even when the PHY loopback test is supported.
        if (KopGetMacType(node->Handle) >= kDravoDiagTovik) node->DefaultLoopbackMode = kDravoDiagMacLoopback;
    }
    return KOP_SUCCESS;
}

// Lists test ids for this adapter in a fixed order, with *count giving the room in ids. The order
// matters to a caller with little room, since the later ids are the ones dropped.
uint32_t _VrexDravoGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    // A null ids is accepted when *count is 0, as the list then writes nothing.
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    DravoDiagTestList list(ids, *count);
    // While PHY reset is blocked, the list ends after the EEPROM and register tests, and none of
    // the PHY or media queries below are made.
    if (KopCheckIfPhyResetIsBlocked(node->Handle)) {
        list.Add(kDravoDiagTestEeprom);
        list.Add(kDravoDiagTestRegister);
        return KOP_SUCCESS;
    }
    // The media and physical-layer queries identify the PHY when the open has not: its type is read
    // after them.
    const uint32_t media = KopGetMediaType(node->Handle);
    const uint64_t layers = DravoDiagLayers(node);
    // Taken after the media and layer queries, so that PhyType reflects an identification they may
    // have made.
    const DravoDiagAdapter adapter = DravoDiagDescribe(node);
    const uint64_t m = adapter.MacType;
    const uint32_t phy = adapter.PhyType;
    KOP_FLASH_INFORMATION flash{};
    // Requires both a successful query and a nonzero window address; the structure starts zeroed,
    // so a field the query leaves alone reads as no window.
    if (KopGetFlashInfoStructure(node->Handle, &flash) == KOP_SUCCESS && flash.FlashWindowPhysical != 0) {
        list.Add(kDravoDiagTestFlash);
    }
    for (uint32_t id : {kDravoDiagTestEeprom, kDravoDiagTestRegister, kDravoDiagTestInterrupt, kDravoDiagTestNetwork,
                        kDravoDiagTestMacLoopback}) {
        list.Add(id);
    }
    // One true condition is enough. The layer mask is compared as a whole: with media 1, a value
    // of exactly 1 or 2 does not qualify, while 3 does, although it contains just those two bits.
    if (m == kDravoDiagTovik || m == kDravoDiagSarvo || (media == 1 && layers != 1 && layers != 2) ||
        adapter.DeviceId == KOP_DRAVO_DEVICE_DIAG_EXTERNAL_LOOPBACK || phy == kDravoDiagPhy7 ||
        phy == kDravoDiagPhy8 || phy == kDravoDiagPhy28) {
        list.Add(kDravoDiagTestExternalLoopback);
    }
    // Type 8 is left out here although DravoDiagFacts gives it a PHY loopback function, so the
    // slot can be filled while this condition does not list the test.
    if (media == 0 && !adapter.Fpga && phy != kDravoDiagPhy8) list.Add(kDravoDiagTestPhyLoopback);
    if (m != kDravoDiagOlvan) list.Add(kDravoDiagTestFifo);
    // Added for all MAC types once the PHY-reset check has passed.
    for (uint32_t id : {11u, 17u, 18u, 19u, 20u, 21u, 22u, 23u}) list.Add(id);
    // Upper limits like this one shut out VFs, whose codes are larger, while lower limits such as
    // the one on Olvan below let them in.
    if (m <= kDravoDiagTovik) list.Add(24);
    for (uint32_t id : {25u, 26u, 31u, 44u}) list.Add(id);
    // From here on the comparisons nest: a Nerit adapter gets 32 and 33 but not 49, which needs a
    // code above Nerit, nor the ids from 50 upwards, which need one above Tovik.
    if (m > kDravoDiagOlvan) {
        if (m <= kDravoDiagTovik) list.Add(32);
        list.Add(33);
        if (m <= kDravoDiagSarvoEmX) list.Add(34);
        for (uint32_t id : {36u, 37u, 39u}) list.Add(id);
        // Strictly below SarvoEmX, whereas the test for id 34 just above includes it.
        if (m < kDravoDiagSarvoEmX) {
            for (uint32_t id : {28u, 29u, 27u}) list.Add(id);
        }
        for (uint32_t id : {41u, 40u, 45u, 46u}) list.Add(id);
        if (m > kDravoDiagNerit) list.Add(49);
        if (m > kDravoDiagTovik) {
            list.Add(50);
            // The family has no NVM security test in its table: listed, it could only answer "Not
            // Implemented".
            if (node->Functions.VrexFuncTestFlashSecurity != nullptr) list.Add(55);
            for (uint32_t id : {57u, 58u, 59u, 60u}) list.Add(id);
            // PHY type 5 qualifies on each MAC type that reaches this block; type 4 does so except
            // on SarvoEmA.
            if (phy == kDravoDiagPhy5 || (phy == kDravoDiagPhy4 && m != kDravoDiagSarvoEmA)) {
                list.Add(kDravoDiagTestPhyLoopback);
            }
            if (m == kDravoDiagSarvoEmX) list.Add(64);
        }
    }
    // Capability alone is not enough: the two listed devices are left out even when they report
    // it.
    if (KopIsOffloadCapable(node->Handle, kDravoDiagTimeSyncListed) &&
        adapter.DeviceId != KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[0] &&
        adapter.DeviceId != KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[1]) {
        list.Add(30);
    }
    // Clearing bit 0 lets one comparison cover both devices of the pair: if the constant were
    // 0x1000, ids 0x1000 and 0x1001 would both become 0x1000.
    if ((adapter.DeviceId & 0xFFFE) == KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR) list.Add(kDravoDiagTestPhyLoopback);
    return KOP_SUCCESS;
}

// ---- statistics ----

uint32_t _VrexDravoAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A second allocation replaces the block rather than losing it.
    KOP_FREE(node->HwStatistics);
    // Cleared before the new allocation so that, should it fail, the node does not keep a pointer
    // to freed memory.
    node->HwStatistics = nullptr;
    return _VrexFamilyAllocateHwStats(node, kDravoDiagStatistics);
}

uint32_t _VrexDravoUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                 uint32_t /*queue*/) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Comes before the counter is read, so the value copied below includes what this call updates.
    KopUpdateTxRxStatistics(node->Handle, 1, 0);
    // Assigns the running total instead of adding to it, so repeated calls do not count packets
    // twice. When the handle has no family state, PacketsSent keeps its old value.
    if (const uint64_t* counters = DravoDiagCounters(node)) node->Statistics.PacketsSent = counters[kDravoDiagTxRunning];
    return KOP_SUCCESS;
}

uint32_t _VrexDravoGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    // Neither pointer is checked here; both go on to the shared function unchanged.
    return _VrexFamilyGetTotalBytesReceived(node, bytes, kDravoDiagStatistics);
}

uint32_t _VrexDravoGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesTransmitted(node, bytes, kDravoDiagStatistics);
}

// Reads the counters into a temporary block and leaves node->HwStatistics alone, so it does not
// depend on _VrexDravoAllocateHwStats having run. The caller's array needs room for six entries.
uint32_t _VrexDravoGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    auto* block = static_cast<uint64_t*>(KOP_ALLOCATE(VREX_DRAVO_HW_STATS_SIZE));
    if (block == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Counters that KopGetAdapterStatistics does not write are reported as 0. This matters because
    // the results are filled in even when status is a failure.
    std::memset(block, 0, VREX_DRAVO_HW_STATS_SIZE);
    const uint32_t status = KopGetAdapterStatistics(node->Handle, block, VREX_DRAVO_HW_STATS_SIZE);
    statistics[0] = block[kDravoDiagRxPackets];
    statistics[1] = block[kDravoDiagCrcErrors];
    statistics[2] = 0;
    // Sums the missed-packet counters 5 to 12 into one figure: with 2 in the first, 1 in the last
    // and 0 between them, the result is 3.
    for (uint32_t i = kDravoDiagMissedFirst; i <= kDravoDiagMissedLast; ++i) statistics[2] += block[i];
    statistics[5] = block[kDravoDiagRxRunning];
    // Word 0 is the CRC error counter, so those errors appear here as well as in statistics[1].
    statistics[4] = block[0] + block[1] + block[2] + block[kDravoDiagLengthErrors];
    // All values have been copied out by now, and status is returned unchanged.
    KOP_FREE(block);
    return status;
}

// Refreshes node->HwStatistics and picks seven figures from it. _VrexDravoAllocateHwStats must
// have run first, since the buffer is used at its full size, and statistics needs seven entries.
uint32_t _VrexDravoGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) {
        KopDebugPrint(kDravoDiagError, "Invalid parameter.\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) {
        KopDebugPrint(kDravoDiagError, "Invalid handle.\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // Each failure of the read is turned into VREX_OPERATOR_TERMINATION, and the caller's array is
    // left untouched.
    if (KopGetAdapterStatistics(node->Handle, node->HwStatistics, VREX_DRAVO_HW_STATS_SIZE) != KOP_SUCCESS) {
        return VREX_OPERATOR_TERMINATION;
    }
    const auto* counters = static_cast<const uint64_t*>(node->HwStatistics);
    statistics[0] = counters[kDravoDiagMissedTotal];
    statistics[1] = counters[kDravoDiagCrcErrors];
    // Words 1 and 2 are reported as one sum; _VrexDravoGetIeeeStats includes the same two in its
    // wider error total.
    statistics[2] = counters[1] + counters[2];
    statistics[3] = counters[kDravoDiagRxPackets];
    statistics[4] = counters[kDravoDiagTxPackets];
    statistics[5] = counters[kDravoDiagRxRunning];
    statistics[6] = counters[kDravoDiagTxRunning];
    return KOP_SUCCESS;
}

// ---- link settings and the responder ----

uint32_t _VrexDravoGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    // Fields not set below stay zero, including the speeds when the function returns early.
    std::memset(link_settings, 0, sizeof(*link_settings));
    link_settings->Size = sizeof(*link_settings);
    link_settings->AutoNegAdvertisedFlowControl = 0;
    link_settings->LoopbackMode = 0;
    link_settings->FamilyFlag = 0;  // no wait for auto-negotiation
    KopDravoFamilyState* state = DravoDiagState(node);
    // A handle without family state still succeeds, with auto-negotiation off and no speed chosen.
    if (state == nullptr) return KOP_SUCCESS;
    // Runs ahead of the capability query so that the query works on an identified PHY.
    _KopDravoInitPhyOpsAndIdentify(node->Handle);
    // The defaults matter because the result of dravo_get_link_capabilities is not checked: if it
    // writes nothing, the settings show no speed and no auto-negotiation.
    uint32_t speed = 0;
    bool autoneg = false;
    dravo_get_link_capabilities(&state->hw, &speed, &autoneg);
    link_settings->AutoNegEnabled = autoneg ? 1 : 0;
    // The speed mask goes into one of the two fields: with auto-negotiation it is advertised and
    // the forced field is 0, without it the mask is forced and the advertised field is 0.
    link_settings->AutoNegAdvertisedSpeedDuplex = autoneg ? speed : 0;
    link_settings->ForcedSpeedDuplex = autoneg ? 0 : speed;
    return KOP_SUCCESS;
}

// Wraps the shared responder loop in a link-event mask. The sequence is start the adapter, set the
// mask, run the loop, clear the mask and stop the adapter; each return after the start has to stop
// the adapter too.
uint32_t _VrexRuvikTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) {
        KopDebugPrint(kDravoDiagError, "Invalid node.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopDravoFamilyState* state = DravoDiagState(node);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    // Checked after the start, so this path also stops the adapter before reporting the failure.
    if (state == nullptr) {
        KopDebugPrint(kDravoDiagError, "Could not set event mask.\n");
        KopStopAdapter(node->Handle);
        return KOP_INVALID_PARAMETER;
    }
    dravo_hw* hw = &state->hw;
    // The same port number must be used to set the mask and to clear it.
    const auto port = static_cast<uint8_t>(hw->bus.func);
    if (dravo_aci_set_event_mask(hw, port, kDravoDiagResponderEvents) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoDiagError, "Could not set event mask.\n");
        KopStopAdapter(node->Handle);  // the adapter was started for the test
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t status = _VrexRunResponderLoop(node, parameters, nullptr, stop);
    // Clears the mask while the adapter is still running. A failure is logged and does not replace
    // the loop's status, which remains the test result.
    if (dravo_aci_set_event_mask(hw, port, 0) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoDiagError, "Could not clean set event mask.\n");
    }
    KopStopAdapter(node->Handle);
    return status;
}
