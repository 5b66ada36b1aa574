// The 100G family's diagnostics test table and the operations the diagnostics library runs through
// it while it opens a 100G adapter: the statistics buffer, the default loopback mode, the list of
// supported tests, the packet and byte counters and the default link settings.
#include "halv_d.h"

#include <cstring>

#include "halv_d_tests.h"
#include "halv_i.h"
#include "kop.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexfeature_i.h"

namespace {

constexpr uint32_t kHalvDiagLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kHalvDiagLogStatistics = 0x910000;

// Positions in the family statistics record of the counters the diagnostics read (each the running
// total of one port or VSI counter register, named here by the register it mirrors).
constexpr uint32_t kHalvDiagPortTxGroup = 1;        // 0x381300, 0x381340, 0x381380
constexpr uint32_t kHalvDiagPortRxGroup = 7;        // 0x3811C0, 0x381200, 0x381240
constexpr uint32_t kHalvDiagPortCounter2 = 15;      // 0x380100
constexpr uint32_t kHalvDiagPortCounter3 = 17;      // 0x380180
constexpr uint32_t kHalvDiagVsiRxBytes = 87;        // 0x3B0000
constexpr uint32_t kHalvDiagVsiPacketGroup6 = 88;   // 0x3B2000, 0x3B4000, 0x3B6000
constexpr uint32_t kHalvDiagVsiCounter1 = 91;       // 0x294C04
constexpr uint32_t kHalvDiagVsiTxBytes = 93;        // 0x300000
constexpr uint32_t kHalvDiagVsiTxPacketGroup = 94;  // 0x30A000, 0x30C000, 0x30E000
static_assert(kHalvDiagVsiTxPacketGroup + VREX_FAMILY_COUNTER_GROUP <= KOP_HALV_STATISTIC_COUNT);

// Test ids of the library's test-name table.
constexpr uint32_t kHalvDiagTestEeprom = 1;
constexpr uint32_t kHalvDiagTestRegister = 3;
constexpr uint32_t kHalvDiagTestInterrupt = 4;
constexpr uint32_t kHalvDiagTestMacLoopback = 5;
constexpr uint32_t kHalvDiagTestExternalLoopback = 8;
constexpr uint32_t kHalvDiagTestLink = 11;
constexpr uint32_t kHalvDiagTestNetwork = 12;
constexpr uint32_t kHalvDiagTestTxChecksum = 20;
constexpr uint32_t kHalvDiagTestRxChecksum = 21;
constexpr uint32_t kHalvDiagTestVlan = 22;
constexpr uint32_t kHalvDiagTestWakeUpFilters = 46;

constexpr uint32_t kHalvDiagMacLoopback = 1;

// The wake-up filter slot takes two further arguments the generic test does not use.
uint32_t HalvDiagTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* /*first*/, void* /*second*/) {
    return _VrexGenericTestWakeUpFilters(node, parameters, link_settings, stop);
}

// The statistics record of a handle this module opened, else null.
const uint64_t* HalvDiagCounters(VREX_ADAPTER_NODE* node) {
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(node->Handle);
    return state == nullptr ? nullptr : state->Statistics.Counters;
}

// The counters the diagnostics read from the family statistics record.
const VREX_FAMILY_STATISTICS kHalvDiagStatistics = {
    VREX_HALV_HW_STATS_SIZE,
    HalvDiagCounters,
    kHalvDiagVsiRxBytes,
    kHalvDiagVsiTxBytes,
    kHalvDiagVsiTxPacketGroup,
    {kHalvDiagVsiCounter1, kHalvDiagPortCounter2, kHalvDiagPortCounter3},
    {kHalvDiagPortTxGroup, kHalvDiagPortRxGroup, kHalvDiagVsiPacketGroup6, kHalvDiagVsiTxPacketGroup},
    kHalvDiagLogStatistics,
    "Error: Couldn't get pointer to Hw Statistics \n",
};

}  // namespace

uint32_t _VrexHalvInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& table = node->Functions;
    // The library's generic transmit, receive, link and feature tests.
    table.VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceiveSamePacket;
    table.VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    table.VrexFuncGetIeeeStats = _VrexGenericGetIeeeStats;
    table.VrexFuncTestForLink = _VrexGenericTestForLink;
    table.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    table.VrexFuncTestReceive = _VrexGenericTestReceive;
    table.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    table.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    table.VrexFuncTestTxChecksumOffload = _VrexGenericTestTxChecksumOffload;
    table.VrexFuncTestVlan = _VrexGenericTestVlan;
    table.VrexFuncTestRxChecksumOffload = _VrexGenericTestRxChecksumOffload;
    table.VrexFuncTestWakeUpFilters = HalvDiagTestWakeUpFilters;
    table.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    // The family's statistics, link-settings and test-list operations.
    table.VrexFuncUpdateTxStats = _VrexHalvUpdateTxStats;
    table.VrexFuncAllocateHwStats = _VrexHalvAllocateHwStats;
    table.VrexFuncGetDefaultLinkSettings = _VrexHalvGetDefaultLinkSettings;
    table.VrexFuncAdapterSpecificInit = _VrexHalvAdapterSpecificInit;
    table.VrexFuncGetTotalBytesTransmitted = _VrexHalvGetTotalBytesTransmitted;
    table.VrexFuncGetTotalBytesReceived = _VrexHalvGetTotalBytesReceived;
    table.VrexFuncGetSupportedTests = _VrexHalvGetSupportedTests;
    table.VrexFuncGetBasicHwStats = _VrexHalvGetBasicHwStats;
    // The family's own tests.
    table.VrexFuncReceiveAndCheckIpv4Checksum = _VrexHalvReceiveAndCheckIpv4Checksum;
    table.VrexFuncTestLoopback = _VrexHalvTestLoopback;
    table.VrexFuncTestMacLoopback = _VrexHalvTestMacLoopback;
    table.VrexFuncTestAdapterRegisters = _VrexHalvTestAdapterRegisters;
    table.VrexFuncTestAdapterInterrupt = _VrexHalvTestAdapterInterrupt;
    table.VrexFuncTestResponder = _VrexHalvTestResponder;
    table.VrexFuncTestEeprom = _VrexHalvTestEeprom;
    table.VrexFuncExternalLoopbackTest = _VrexHalvTestExternalLoopback;
    table.VrexFuncTestTimeToLink = _VrexHalvTestTimeToLink;
    return KOP_SUCCESS;
}

uint32_t _VrexHalvAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyAllocateHwStats(node, kHalvDiagStatistics);
}

uint32_t _VrexHalvAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t /*init_flags*/) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->DefaultLoopbackMode = kHalvDiagMacLoopback;
    return KOP_SUCCESS;
}

uint32_t _VrexHalvGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    VrexSupportedTests tests(ids, *count);
    auto add = [&](uint32_t id) { tests.Add(id); };
    add(kHalvDiagTestRegister);
    add(kHalvDiagTestEeprom);
    // Loopback tests need the rings of the kernel support driver.
    if (!KopIsDriverlessMode()) {
        add(kHalvDiagTestMacLoopback);
        add(kHalvDiagTestExternalLoopback);
    }
    for (uint32_t id : {kHalvDiagTestNetwork, kHalvDiagTestLink, kHalvDiagTestWakeUpFilters, kHalvDiagTestInterrupt,
                        kHalvDiagTestVlan, kHalvDiagTestTxChecksum, kHalvDiagTestRxChecksum}) {
        add(id);
    }
    return tests.Finish(count);
}

uint32_t _VrexHalvUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyUpdateTxStats(node, kHalvDiagStatistics);
}

uint32_t _VrexHalvGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetDefaultLinkSettings(node, link_settings, 0,
                                             "ERROR: Could not get default AN Link Speed.\n");
}

uint32_t _VrexHalvGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesReceived(node, bytes, kHalvDiagStatistics);
}

uint32_t _VrexHalvGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesTransmitted(node, bytes, kHalvDiagStatistics);
}

uint32_t _VrexHalvGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kHalvDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetBasicHwStats(node, statistics, kHalvDiagStatistics);
}
