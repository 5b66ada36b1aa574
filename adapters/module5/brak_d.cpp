// The 40G family's diagnostics test table and the operations the diagnostics library runs through
// it while it opens a 40G adapter: the statistics buffer, the default loopback mode, the list of
// supported tests, the packet and byte counters and the default link settings.
#include "brak_d.h"

#include <cstring>

#include "brak_d_loop.h"
#include "brak_d_regs.h"
#include "brak_d_irq.h"
#include "brak_d_iwarp.h"
#include "brak_d_filters.h"
#include "brak_i.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexfeature_i.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kBrakDiagLogEntry = KOP_DEBUG_SDK_FUNCTION;

// Positions in the family statistics block of the counters the diagnostics read (each the running
// total of one port or VSI counter register, named here by the register it mirrors).
constexpr uint32_t kBrakDiagPortRxGroup = 1;         // 0x3005A0, 0x3005C0, 0x3005E0
constexpr uint32_t kBrakDiagPortTxGroup = 7;         // 0x3009C0, 0x3009E0, 0x300A00
constexpr uint32_t kBrakDiagPortCounter2 = 14;       // 0x300080
constexpr uint32_t kBrakDiagPortCounter3 = 16;       // 0x3000C0
constexpr uint32_t kBrakDiagVsiRxBytes = 93;         // 0x358000
// A group constant gives the first of several neighbouring words. This one starts at 94 and covers
// the three listed registers up to 96, which is why the next counter sits at 97.
constexpr uint32_t kBrakDiagVsiRxPacketGroup = 94;   // 0x36C000, 0x36CC00, 0x36D800
constexpr uint32_t kBrakDiagVsiCounter1 = 97;        // 0x310000
constexpr uint32_t kBrakDiagVsiTxBytes = 99;         // 0x328000
constexpr uint32_t kBrakDiagVsiTxPacketGroup = 100;  // 0x33C000, 0x33CC00, 0x33D800
// This group starts at the highest index used, so if it ends inside the block, the other positions
// do too.
static_assert(kBrakDiagVsiTxPacketGroup + VREX_FAMILY_COUNTER_GROUP <= KOP_BRAK_STATISTICS_WORDS);
// The library is given the block's size in bytes while the family state counts it in 64-bit words;
// the build fails if the two drift apart.
static_assert(KOP_BRAK_STATISTICS_WORDS * sizeof(uint64_t) == VREX_BRAK_HW_STATS_SIZE);

// Test ids of the library's test-name table.
constexpr uint32_t kBrakDiagTestEeprom = 1;
constexpr uint32_t kBrakDiagTestFifo = 2;
constexpr uint32_t kBrakDiagTestRegister = 3;
constexpr uint32_t kBrakDiagTestInterrupt = 4;
constexpr uint32_t kBrakDiagTestMacLoopback = 5;
constexpr uint32_t kBrakDiagTestPhyLoopback = 6;
constexpr uint32_t kBrakDiagTestExternalLoopback = 8;
constexpr uint32_t kBrakDiagTestLink = 11;
constexpr uint32_t kBrakDiagTestNetwork = 12;
constexpr uint32_t kBrakDiagTestTso = 19;
constexpr uint32_t kBrakDiagTestTxChecksum = 20;
constexpr uint32_t kBrakDiagTestRxChecksum = 21;
constexpr uint32_t kBrakDiagTestVlan = 22;
constexpr uint32_t kBrakDiagTestZonq = 23;
constexpr uint32_t kBrakDiagTestRxFilters = 31;
constexpr uint32_t kBrakDiagTestRss = 41;
constexpr uint32_t kBrakDiagTestWakeUpFilters = 46;
constexpr uint32_t kBrakDiagTestHwAlarms = 47;
constexpr uint32_t kBrakDiagTestShadowRam = 49;
constexpr uint32_t kBrakDiagTestNvmSecurity = 55;
constexpr uint32_t kBrakDiagTestSwitchLoopback = 56;
constexpr uint32_t kBrakDiagTestNvgreFiltering = 57;
constexpr uint32_t kBrakDiagTestNvgreOffload = 58;
constexpr uint32_t kBrakDiagTestVxlanFiltering = 59;
constexpr uint32_t kBrakDiagTestVxlanOffload = 60;
constexpr uint32_t kBrakDiagTestRdma = 62;
constexpr uint32_t kBrakDiagTestFlash = 63;
constexpr uint32_t kBrakDiagTestPcsPhyLoopback = 65;
constexpr uint32_t kBrakDiagTestPortVlan = 66;

// Init flag that asks for the test list also in driverless mode.
constexpr uint32_t kBrakDiagListInDriverless = 0x10000000;

constexpr uint32_t kBrakDiagMacLoopback = 1;
// Besides being a default mode, this value is compared in _VrexBrakGetSupportedTests, where it
// keeps the wake-up filter test off the list.
constexpr uint32_t kBrakDiagSwitchLoopback = 6;
// The message in _VrexBrakGetDefaultLinkSettings names this speed in words, so change both
// together.
constexpr uint32_t kBrakDiagDefaultSpeed = 128;  // 10 Gb/s

// The device groups must be 40G rows of the identity table.
constexpr bool BrakDiagIsFamilyRow(uint16_t device_id) {
    // Runs at compile time through the assertions below, so a device id that is missing from the
    // table or belongs to another module stops the build.
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 5 && row.DeviceId == device_id) return true;
    }
    return false;
}
static_assert(BrakDiagIsFamilyRow(VREX_BRAK_COPPER_LOWER) && BrakDiagIsFamilyRow(VREX_BRAK_COPPER_UPPER));
static_assert(BrakDiagIsFamilyRow(VREX_BRAK_25G_PAIR) && BrakDiagIsFamilyRow(VREX_BRAK_25G_PAIR | 1));
// BrakDiagIn25GPair clears the lowest bit before it compares, so an odd base id could never match.
static_assert((VREX_BRAK_25G_PAIR & 1) == 0);
// Checks the entries at index 0 to 2; an entry added to the set needs its own check here.
static_assert(BrakDiagIsFamilyRow(VREX_BRAK_BASE_T_SET[0]) && BrakDiagIsFamilyRow(VREX_BRAK_BASE_T_SET[1]) &&
              BrakDiagIsFamilyRow(VREX_BRAK_BASE_T_SET[2]));
static_assert(BrakDiagIsFamilyRow(VREX_BRAK_SFP_PLUS));

// Ignoring the lowest bit accepts the base id and the next one: with a base of 0x20, ids 0x20 and
// 0x21 match and 0x22 does not.
bool BrakDiagIn25GPair(uint16_t device_id) { return (device_id & 0xFFFE) == VREX_BRAK_25G_PAIR; }

bool BrakDiagInBaseTSet(uint16_t device_id) {
    for (uint16_t member : VREX_BRAK_BASE_T_SET) {
        if (member == device_id) return true;
    }
    return false;
}

// What the family state says of the adapter; all clear for a handle another module opened.
struct BrakDiagAdapter {
    uint64_t MacType = 0;
    uint16_t DeviceId = 0;
    uint16_t SubsystemVendorId = 0;
    // This flag, Flex10 and State need the family state, so they keep these defaults unless this
    // module opened the handle. The MAC type and the ids above are filled without it.
    bool Npar = false;
    bool Flex10 = false;
    KopBrakFamilyState* State = nullptr;
};

// The family state of a handle this module opened, else null.
KopBrakFamilyState* BrakDiagOpenedState(KOP_ADAPTER_HANDLE handle) {
    // Must come first, because the next line follows the handle.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    // The release function shows which module opened the handle. Only for this module's own
    // handles is the state taken to be a KopBrakFamilyState.
    if (handle->Functions.ReleaseAdapter != _KopBrakReleaseAdapter) return nullptr;
    return _KopBrakState(handle);
}

// Gathers in one place the facts that the table, the loopback default and the test list depend on,
// so the three decide alike. The node must not be null; the callers test that first.
BrakDiagAdapter BrakDiagDescribe(VREX_ADAPTER_NODE* node) {
    BrakDiagAdapter adapter;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    adapter.MacType = KopGetMacType(handle);
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        adapter.DeviceId = handle->Ids.DeviceId;
        adapter.SubsystemVendorId = handle->Ids.SubsystemVendorId;
    }
    adapter.State = BrakDiagOpenedState(handle);
    if (adapter.State != nullptr) {
        // Partitioning counts only when the capability is exactly 1, while any nonzero value turns
        // Flex10 on.
        adapter.Npar = adapter.State->Hw.dev_caps.npar_enable == 1;
        adapter.Flex10 = adapter.State->Hw.dev_caps.flex10_enable != 0;
    }
    return adapter;
}

// Handed to the library through kBrakDiagStatistics. It gives the live counters, not a copy, or
// null when this module did not open the handle.
const uint64_t* BrakDiagCounters(VREX_ADAPTER_NODE* node) {
    KopBrakFamilyState* state = BrakDiagOpenedState(node->Handle);
    return state == nullptr ? nullptr : state->Statistics;
}

// True when the device lists the external loopback test: its PCI record reads and it is neither the
// lower copper device nor the second-generation SFP+ device.
bool BrakDiagListsExternalLoopback(VREX_ADAPTER_NODE* node) {
    // Looks the device up by its location and not through the handle. If the lookup fails, the
    // answer is false and the test is left off the list.
    KOP_DEVICE device{};
    if (KopGetDeviceInformation(node->Location, &device) != KOP_SUCCESS) return false;
    return device.DeviceId != VREX_BRAK_COPPER_LOWER && device.DeviceId != VREX_BRAK_SFP_PLUS;
}

// The receive-filter slot takes further arguments the generic test does not use.
uint32_t BrakDiagTestRxFilters(VREX_ADAPTER_NODE* node, int32_t* /*stop*/, void* /*first*/, void* /*second*/,
                               void* /*third*/, void* /*fourth*/) {
    return _VrexGenericTestRxFilters(node);
}

// The counters the diagnostics read from the family statistics block.
const VREX_FAMILY_STATISTICS kBrakDiagStatistics = {
    VREX_BRAK_HW_STATS_SIZE,
    BrakDiagCounters,
    kBrakDiagVsiRxBytes,
    kBrakDiagVsiTxBytes,
    kBrakDiagVsiTxPacketGroup,
    {kBrakDiagVsiCounter1, kBrakDiagPortCounter2, kBrakDiagPortCounter3},
    {kBrakDiagPortRxGroup, kBrakDiagPortTxGroup, kBrakDiagVsiRxPacketGroup, kBrakDiagVsiTxPacketGroup},
    0,
    nullptr,
};

}  // namespace

// Fills the table from the adapter as it is at the time of the call, so the node's handle must
// already be set: the NPAR state and the device id decide some of the slots. Later changes to the
// adapter do not alter the table.
uint32_t _VrexBrakInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& table = node->Functions;
    const BrakDiagAdapter adapter = BrakDiagDescribe(node);
    // The library's generic transmit, receive, peer, timesync, link and feature tests; no responder
    // on a partitioned (NPAR) port.
    table.VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceiveSamePacket;
    table.VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    table.VrexFuncCustomBlastTransmit = _VrexCustomBlastTransmit;
    table.VrexFuncGetIeeeStats = _VrexGenericGetIeeeStats;
    table.VrexFuncTestForLink = _VrexGenericTestForLink;
    table.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    table.VrexFuncTestBlastTransmit = _VrexGenericTestBlastTransmit;
    table.VrexFuncTestReceive = _VrexGenericTestReceive;
    table.VrexFuncPerformBerTransmit = _VrexGenericPerformBerTransmit;
    table.VrexFuncPerformBerReceive = _VrexGenericPerformBerReceive;
    table.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    table.VrexFuncTestSender = _VrexGenericTestSender;
    // On a partitioned port the slot is left as it was, not cleared, unlike the conditional slots
    // further down.
    if (!adapter.Npar) table.VrexFuncTestResponder = _VrexGenericTestResponder;
    table.VrexFuncTestTimesyncPrimaryMode = _VrexGenericTestTimesyncPrimaryMode;
    table.VrexFuncTestTimesyncSecondaryMode = _VrexGenericTestTimesyncSecondaryMode;
    table.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    table.VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    table.VrexFuncTestTxChecksumOffload = _VrexGenericTestTxChecksumOffload;
    table.VrexFuncTestVlan = _VrexGenericTestVlan;
    table.VrexFuncTestZonqSupportInHw = _VrexGenericTestZonqSupportInHw;
    table.VrexFuncTestDceArbiters = _VrexGenericTestDceArbiters;
    table.VrexFuncTestRxChecksumOffload = _VrexGenericTestRxChecksumOffload;
    table.VrexFuncTestSctpTxCrcOffload = _VrexGenericTestSctpTxCrcOffload;
    table.VrexFuncTestSctpRxCrcOffload = _VrexGenericTestSctpRxCrcOffload;
    // Goes through the local wrapper because the slot's signature has more arguments than the
    // generic test takes.
    table.VrexFuncTestRxFilters = BrakDiagTestRxFilters;
    table.VrexFuncTestFlashSecurity = _VrexGenericTestFlashSecurity;
    table.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    table.VrexFuncTestRssOffload = _VrexGenericTestRssOffload;
    table.VrexFuncTestFcoeTxRxFeatures = _VrexGenericTestFcoeTxRxFeatures;
    table.VrexFuncTestNvgreFiltering = _VrexGenericTestNvgreFiltering;
    table.VrexFuncTestNvgreOffload = _VrexGenericTestNvgreOffload;
    table.VrexFuncTestVxlanFiltering = _VrexGenericTestVxlanFiltering;
    table.VrexFuncTestVxlanOffload = _VrexGenericTestVxlanOffload;
    // The register, EEPROM and shadow-RAM tests.
    table.VrexFuncTestAdapterRegisters = _VrexBrakTestAdapterRegisters;
    table.VrexFuncTestEeprom = _VrexBrakTestEeprom;
    table.VrexFuncTestShadowRam = _VrexBrakTestShadowRam;
    // The family's offload, filter, VLAN and virtualisation tests.
    table.VrexFuncReceiveAndCheckIpv4Checksum = _VrexBrakReceiveAndCheckIpv4Checksum;
    table.VrexFuncValidateSctpTxRxOffload = _VrexBrakCheckSctpInRxDesc;
    table.VrexFuncSetupZonqForTest = _VrexBrakSetupZonqForTest;
    table.VrexFuncTestPortVlan = _VrexBrakTestPortVlan;
    table.VrexFuncTestMultipleRxQueues = _VrexBrakTestMultipleRxQueues;
    table.VrexFuncTestIov = _VrexBrakTestIov;
    table.VrexFuncTestWakeUpFilters = _VrexBrakTestWakeUpFilters;
    table.VrexFuncConfigureFiltersForTunneledPackets = _VrexBrakConfigureFiltersForTunneledPackets;
    table.VrexFuncCleeanUpFiltersForTunneledPackets = _VrexBrakCleeanUpFiltersForTunneledPackets;
    // The family's statistics, link-settings and test-list operations.
    table.VrexFuncUpdateTxStats = _VrexBrakUpdateTxStats;
    // This operation, the transmit update, the two byte totals and the basic counters all hand the
    // library the same kBrakDiagStatistics, so a counter position is changed in one place.
    table.VrexFuncAllocateHwStats = _VrexBrakAllocateHwStats;
    table.VrexFuncGetDefaultLinkSettings = _VrexBrakGetDefaultLinkSettings;
    // Sets the node's default loopback mode, which the test-list operation reads; it has to run
    // before the list is requested for the wake-up filter choice to follow the adapter.
    table.VrexFuncAdapterSpecificInit = _VrexBrakAdapterSpecificInit;
    table.VrexFuncGetTotalBytesTransmitted = _VrexBrakGetTotalBytesTransmitted;
    table.VrexFuncGetTotalBytesReceived = _VrexBrakGetTotalBytesReceived;
    table.VrexFuncGetSupportedTests = _VrexBrakGetSupportedTests;
    table.VrexFuncGetBasicHwStats = _VrexBrakGetBasicHwStats;
    // The loopback tests; PCS PHY loopback only on the 25G pair and the BASE-T set.
    table.VrexFuncLoopback = _VrexBrakLoopback;
    table.VrexFuncTestLoopback = _VrexBrakTestLoopback;
    table.VrexFuncTestPhyLoopback = _VrexBrakTestPhyLoopback;
    // The same two device groups decide whether _VrexBrakGetSupportedTests lists this test. Keep
    // the conditions in step, or a listed test could have an empty slot.
    table.VrexFuncTestPcsPhyLoopback = BrakDiagIn25GPair(adapter.DeviceId) || BrakDiagInBaseTSet(adapter.DeviceId)
                                           ? _VrexBrakTestPcsPhyLoopback
                                           : nullptr;
    table.VrexFuncTestMacLoopback = _VrexBrakTestMacLoopback;
    // The switch loopback slot is served by the VSI loopback test.
    table.VrexFuncTestSwitchLoopback = _VrexBrakTestVsiLoopback;
    table.VrexFuncTestTcvrLoopback = _VrexBrakTestTransceiverLoopback;
    table.VrexFuncPreconfiguredLoopbackTest = _VrexBrakPreconfiguredLoopbackTest;
    table.VrexFuncPreconfiguredExtendedLoopbackTest = _VrexBrakPreconfiguredExtendedLoopbackTest;
    table.VrexFuncExternalLoopbackTest = _VrexBrakExternalLoopbackTest;
    table.VrexFuncPollForValidLink = _VrexBrakPollForValidLink;
    // The RDMA protocol engine's test.
    table.VrexFuncPreconfiguredPeBasicTest = _VrexBrakPreconfiguredPeBasicTest;
    table.VrexFuncPreconfiguredIwarpLoopbackTest = _VrexBrakPreconfiguredIwarpLoopbackTest;
    // Interrupt, FIFO, temperature-alarm and cable tests; the FIFO and alarm tests only on the 25G
    // pair, the cable test only on the copper set (a conditioned slot is cleared otherwise).
    const bool pair = BrakDiagIn25GPair(adapter.DeviceId);
    const bool copper = adapter.DeviceId == VREX_BRAK_COPPER_LOWER || adapter.DeviceId == VREX_BRAK_COPPER_UPPER;
    table.VrexFuncTestAdapterInterrupt = _VrexBrakTestAdapterInterrupt;
    table.VrexFuncTestAdapterMsiXInterrupts = _VrexBrakTestAdapterMsiXInterrupts;
    table.VrexFuncTestFifo = pair ? _VrexBrakTestFifo : nullptr;
    table.VrexFuncTestOverheatingAlarms = pair ? _VrexBrakDoxTemperatureThresholdTest : nullptr;
    table.VrexFuncGetCableQuality = copper ? _VrexBrakGetCableQualityAq : nullptr;
    return KOP_SUCCESS;
}

uint32_t _VrexBrakAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyAllocateHwStats(node, kBrakDiagStatistics);
}

// Chooses the loopback mode used by default. MAC loopback remains only for an adapter that is not
// second generation, not partitioned and not in Flex10 mode; the others get switch loopback. The
// init flags play no part.
uint32_t _VrexBrakAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t /*init_flags*/) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const BrakDiagAdapter adapter = BrakDiagDescribe(node);
    if (adapter.MacType == KOP_BRAK_MAC_SECOND_PF || adapter.Npar) {
        node->DefaultLoopbackMode = kBrakDiagSwitchLoopback;
    } else {
        // Reached only for an unpartitioned adapter of another MAC type, where Flex10 alone
        // decides.
        node->DefaultLoopbackMode = adapter.Flex10 ? kBrakDiagSwitchLoopback : kBrakDiagMacLoopback;
    }
    return KOP_SUCCESS;
}

// Builds the list of test ids from the adapter's generation, device group and partitioning. On
// entry count holds the room in ids; a null ids is accepted only when that room is 0.
uint32_t _VrexBrakGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    // The pointer to the count is tested before the count is read.
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    VrexSupportedTests tests(ids, *count);
    auto add = [&](uint32_t id) { tests.Add(id); };
    // Without a driver the list is empty, and that is a success, unless the node's init flags ask
    // for it.
    if (KopIsDriverlessMode() && (node->InitFlags & kBrakDiagListInDriverless) == 0) {
        *count = 0;
        return KOP_SUCCESS;
    }
    const BrakDiagAdapter adapter = BrakDiagDescribe(node);
    const bool second_generation = adapter.MacType == KOP_BRAK_MAC_SECOND_PF;
    const bool pair = BrakDiagIn25GPair(adapter.DeviceId);
    const bool base_t = BrakDiagInBaseTSet(adapter.DeviceId);

    // These four depend on nothing about the adapter, and neither does the interrupt test below.
    for (uint32_t id : {kBrakDiagTestEeprom, kBrakDiagTestRegister, kBrakDiagTestNvmSecurity, kBrakDiagTestShadowRam}) {
        add(id);
    }
    KOP_FLASH_INFORMATION flash{};
    // Listed only if the flash could be described and has a size; a failed query just leaves the
    // test out.
    if (KopGetFlashInfoStructure(node->Handle, &flash) == KOP_SUCCESS && flash.FlashSize != 0) add(kBrakDiagTestFlash);
    if (!adapter.Npar) add(kBrakDiagTestLink);
    add(kBrakDiagTestInterrupt);

    // In Flex10 mode, or when a PHY reset is blocked, the loopback, network, offload and filter
    // tests are all left out. Only the RDMA test can still be added to the ids above.
    if (adapter.Flex10 || KopCheckIfPhyResetIsBlocked(node->Handle)) {
        if (second_generation) add(kBrakDiagTestRdma);
    } else {
        // Outside the NPAR check, so a partitioned port still gets this one loopback test.
        add(kBrakDiagTestSwitchLoopback);
        // A partitioned port skips this whole block: MAC, external, PHY and PCS loopback, the
        // alarm and FIFO tests, and the network test.
        if (!adapter.Npar) {
            if (adapter.MacType == KOP_BRAK_MAC_FIRST_PF) add(kBrakDiagTestMacLoopback);
            if (BrakDiagListsExternalLoopback(node)) add(kBrakDiagTestExternalLoopback);
            // The groups nest: the 25G pair gets PHY and PCS loopback, alarms and FIFO, the BASE-T
            // set gets PHY and PCS loopback, and the upper copper device gets PHY loopback alone.
            if (base_t || pair || adapter.DeviceId == VREX_BRAK_COPPER_UPPER) add(kBrakDiagTestPhyLoopback);
            if (base_t || pair) {
                add(kBrakDiagTestPcsPhyLoopback);
                if (pair) {
                    add(kBrakDiagTestHwAlarms);
                    add(kBrakDiagTestFifo);
                }
            }
            add(kBrakDiagTestNetwork);
        }
        // Depends on the MAC type only, so partitioned ports of that type are included.
        if (adapter.MacType == KOP_BRAK_MAC_FIRST_PF) add(kBrakDiagTestRxFilters);
        for (uint32_t id : {kBrakDiagTestTso, kBrakDiagTestTxChecksum, kBrakDiagTestRxChecksum, kBrakDiagTestRss}) {
            add(id);
        }
        // The loopback mode stands in for partitioning and Flex10, because
        // _VrexBrakAdapterSpecificInit gives both the switch mode; neither has to be tested by
        // name.
        if (!second_generation && node->DefaultLoopbackMode != kBrakDiagSwitchLoopback &&
            adapter.DeviceId != VREX_BRAK_COPPER_UPPER && adapter.SubsystemVendorId != VREX_BRAK_OEM_SUBSYSTEM_VENDOR) {
            add(kBrakDiagTestWakeUpFilters);
        }
        for (uint32_t id : {kBrakDiagTestNvgreFiltering, kBrakDiagTestNvgreOffload, kBrakDiagTestVxlanFiltering,
                            kBrakDiagTestVxlanOffload, kBrakDiagTestPortVlan, kBrakDiagTestZonq, kBrakDiagTestVlan}) {
            add(id);
        }
        // Repeated from the short branch above, so a second-generation adapter lists RDMA
        // whichever branch is taken.
        if (second_generation) add(kBrakDiagTestRdma);
    }
    return tests.Finish(count);
}

// The parameters, count and queue are ignored: the update works from the counters in the family
// statistics block, not from what was sent on one queue.
uint32_t _VrexBrakUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyUpdateTxStats(node, kBrakDiagStatistics);
}

uint32_t _VrexBrakGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetDefaultLinkSettings(node, link_settings, kBrakDiagDefaultSpeed,
                                             "ERROR: Could not get default AN Link Speed, set it to 10Gb.\n");
}

// The total comes from the VSI's byte counter and not from a port counter; the transmit total
// below is taken the same way.
uint32_t _VrexBrakGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesReceived(node, bytes, kBrakDiagStatistics);
}

uint32_t _VrexBrakGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesTransmitted(node, bytes, kBrakDiagStatistics);
}

uint32_t _VrexBrakGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kBrakDiagLogEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetBasicHwStats(node, statistics, kBrakDiagStatistics);
}
