// The fast-Ethernet family's diagnostics test table and its tests: loopbacks (MAC, PHY, external at
// 10 and 100 Mb/s, preconfigured), the register self-test, the interrupt test, EEPROM and modem,
// the statistics operations, the supported-test list and the cable tests of the PHY.
#include "korr_d.h"

#include <cstdio>
#include <cstring>

#include "kop.h"
#include "korr_i.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

// The first argument of KopDebugPrint in the functions below: entry traces, progress detail,
// failures and final results each use their own value.
constexpr uint32_t kKorrDiagEntry = 0x10000;
constexpr uint32_t kKorrDiagProgress = 0x100000;
constexpr uint32_t kKorrDiagFailure = 0x900000;
constexpr uint32_t kKorrDiagResult = 1;

// Status codes of the individual tests. They are kept distinct so that a caller can tell, for
// example, a loopback mode that did not take effect (kKorrDiagLoopbackFailed) from a loopback run
// that sent nothing (kKorrDiagNoPackets).
constexpr uint32_t kKorrDiagRegisterFailed = 0xC86B8001;
constexpr uint32_t kKorrDiagInterruptFailed = 0xC86B8002;
constexpr uint32_t kKorrDiagNoModem = 0xC86B800D;
constexpr uint32_t kKorrDiagLoopbackFailed = 0xC86B7015;
constexpr uint32_t kKorrDiagNoPackets = 0xC86B701C;
constexpr uint32_t kKorrDiagNotReady = 0xC86B600C;
constexpr uint32_t kKorrDiagCableFailure = 0xC86B6010;

// The two MAC types for which the cable tests are offered. KorrDiagHasCableTest compares against
// them, and both the function table and the supported-test list depend on its answer.
constexpr uint64_t kKorrMacTypeCable1 = 0x1000F, kKorrMacTypeCable2 = 0x10010;

// Finds the 64-bit counter array in the family state of the node's adapter. The ReleaseAdapter
// comparison proves that the handle belongs to this family before its state is fetched, since
// another family's handle would carry a different state. A null node, an invalid or foreign handle
// and a missing state all give nullptr, so callers must test the result.
const uint64_t* KorrDiagCounters(VREX_ADAPTER_NODE* node) {
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    if (node->Handle->Functions.ReleaseAdapter != _KopKorrReleaseAdapter) return nullptr;
    KopKorrFamilyState* s = _KopKorrGetFamilyState(node->Handle);
    return s == nullptr ? nullptr : s->Statistics;
}

// One description of the counter block, shared by the allocation and by both byte totals, so that
// all three work from the same size and slots. The size must stay equal to the one
// _VrexKorrGetIeeeStats allocates and passes on.
const VREX_FAMILY_STATISTICS kKorrDiagStatistics = {
    .BufferSize = VREX_KORR_HW_STATS_SIZE,
    .Counters = KorrDiagCounters,
    .RxBytes = 22,
    .TxBytes = 21,
    .TxPacketGroup = 0,
    .Single = {0, 0, 0},
    .Groups = {0, 0, 0, 0},
    .MissingBufferCategory = 0,
    .MissingBufferText = nullptr,
};

// Dereferences node without a check; both callers in this family test it for null first.
bool KorrDiagHasCableTest(VREX_ADAPTER_NODE* node) {
    const uint64_t mac_type = KopGetMacType(node->Handle);
    return mac_type == kKorrMacTypeCable1 || mac_type == kKorrMacTypeCable2;
}

// Starts from a zeroed structure with Size filled in before the query. The result of the query is
// not looked at, so if it fails without writing, the caller gets zeroed settings with a valid
// Size.
KOP_LINK_SETTINGS KorrDiagSettings(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    KopGetLinkSettings(handle, &settings);
    return settings;
}

}  // namespace

// ---- the table ----

uint32_t _VrexKorrInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    // Fills the node's table with a mix of family tests and generic ones; the generic entries need
    // nothing specific to this controller. node->Handle must already be set, because the choice of
    // the cable slots reads the MAC type through it.
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& t = node->Functions;
    t.VrexFuncLoopback = _VrexKorrLoopback;
    t.VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceive;
    t.VrexFuncTransmitSamePacket = _VrexTransmit;
    t.VrexFuncUpdateTxStats = _VrexKorrUpdateTxStats;
    t.VrexFuncAllocateHwStats = _VrexKorrAllocateHwStats;
    t.VrexFuncGetDefaultLinkSettings = _VrexKorrGetDefaultLinkSettings;
    t.VrexFuncGetIeeeStats = _VrexKorrGetIeeeStats;
    t.VrexFuncAdapterSpecificInit = _VrexKorrAdapterSpecificInit;
    t.VrexFuncTestPhyLoopback = _VrexKorrTestPhyLoopback;
    t.VrexFuncTestMacLoopback = _VrexKorrTestMacLoopback;
    t.VrexFuncTestAdapterRegisters = _VrexKorrTestAdapterRegisters;
    t.VrexFuncTestAdapterInterrupt = _VrexKorrTestAdapterInterrupt;
    t.VrexFuncTestForLink = _VrexGenericTestForLink;
    t.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    t.VrexFuncTestReceive = _VrexGenericTestReceive;
    t.VrexFuncPerformBerTransmit = _VrexGenericPerformBerTransmit;
    t.VrexFuncPerformBerReceive = _VrexGenericPerformBerReceive;
    t.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    t.VrexFuncTestSender = _VrexGenericTestSender;
    t.VrexFuncTestResponder = _VrexGenericTestResponder;
    t.VrexFuncTestEeprom = _VrexKorrTestEeprom;
    t.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    t.VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    t.VrexFuncTestForModem = _VrexKorrTestForModem;
    t.VrexFuncIsDesSupported = _VrexKorrIsDesSupported;
    t.VrexFuncPreconfiguredLoopbackTest = _VrexKorrPreconfiguredLoopbackTest;
    t.VrexFuncPreconfiguredExtendedLoopbackTest = _VrexKorrPreconfiguredExtendedLoopbackTest;
    t.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    t.VrexFuncGetTotalBytesTransmitted = _VrexKorrGetTotalBytesTransmitted;
    t.VrexFuncGetTotalBytesReceived = _VrexKorrGetTotalBytesReceived;
    t.VrexFuncGetSupportedTests = _VrexKorrGetSupportedTests;
    t.VrexFuncExternalLoopbackTest = _VrexKorrExternalLoopbackTest;
    // The cable tests only where the PHY has one; the slots are cleared otherwise (the table is
    // not cleared between the gates).
    const bool cable = KorrDiagHasCableTest(node);
    // Both slots are written in either case, so a node that is set up again for a PHY without the
    // tests cannot keep pointers from an earlier set-up. Callers have to check these two for null
    // before use.
    t.VrexFuncGetCableQuality = cable ? _VrexFEGetCableQuality : nullptr;
    t.VrexFuncTdrTest = cable ? _VrexFETdrTest : nullptr;
    return KOP_SUCCESS;
}

// ---- statistics ----

uint32_t _VrexKorrAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    return _VrexFamilyAllocateHwStats(node, kKorrDiagStatistics);
}

// Refreshes the hardware counters first and then takes slot 0 as the number of packets sent. The
// value replaces PacketsSent and is not added to it; without a counter array PacketsSent keeps its
// old value and the call still succeeds.
uint32_t _VrexKorrUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS*, uint32_t, uint32_t) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopUpdateTxRxStatistics(node->Handle, 1, 1);
    const uint64_t* counters = KorrDiagCounters(node);
    if (counters != nullptr) node->Statistics.PacketsSent = counters[0];
    return KOP_SUCCESS;
}

// Reads the whole statistics block into a temporary buffer and picks three slots from it. The
// caller's array needs room for three entries.
uint32_t _VrexKorrGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    auto* block = static_cast<uint64_t*>(KOP_ALLOCATE(VREX_KORR_HW_STATS_SIZE));
    if (block == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Clearing the block first means that slots the read does not fill are reported as 0 and not
    // as leftover heap contents.
    std::memset(block, 0, VREX_KORR_HW_STATS_SIZE);
    const uint32_t status = KopGetAdapterStatistics(node->Handle, block, VREX_KORR_HW_STATS_SIZE);
    // The three values are copied even if the read failed, so the returned status decides whether
    // they mean anything. The block is freed on both outcomes.
    statistics[0] = block[9];
    statistics[1] = block[10];
    statistics[2] = block[13];
    KOP_FREE(block);
    return status;
}

uint32_t _VrexKorrGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesTransmitted(node, bytes, kKorrDiagStatistics);
}

uint32_t _VrexKorrGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    return _VrexFamilyGetTotalBytesReceived(node, bytes, kKorrDiagStatistics);
}

// Builds fixed defaults without touching the adapter: auto-negotiation on, nothing forced and no
// loopback. The clearing wipes Size as well, which is why it is set again afterwards.
uint32_t _VrexKorrGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(link_settings, 0, sizeof(*link_settings));
    link_settings->Size = sizeof(*link_settings);
    link_settings->AutoNegEnabled = 1;
    link_settings->AutoNegAdvertisedSpeedDuplex = 0x0F;
    link_settings->AutoNegAdvertisedFlowControl = 1;
    link_settings->ForcedSpeedDuplex = 0;
    link_settings->LoopbackMode = 0;
    return KOP_SUCCESS;
}

// Sorts the PHY into kinds 1 to 3. Media type 1 gives 3 at once, without reading a PHY id;
// otherwise the id decides between 1 and 2. The preconfigured loopback relies on kind 1 to choose
// the MAC path. node must not be null, which both callers check.
uint32_t _VrexKorrPhyKind(VREX_ADAPTER_NODE* node) {
    if (KopGetMediaType(node->Handle) == 1) return 3;
    uint32_t phy_id = 0;
    KopGetPhyId(node->Handle, &phy_id);
    return _KopKorrIsPhyKindA(phy_id) ? 1 : 2;
}

uint32_t _VrexKorrAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The PHY kind is worked out again where a test needs it; the node keeps no field for it.
    if ((init_flags & KOP_INIT_TXRX) != 0) KopDebugPrint(kKorrDiagProgress, "PHY kind %u\n", _VrexKorrPhyKind(node));
    return KOP_SUCCESS;
}

// On entry *count is the capacity of ids, and ids may be null only with a capacity of 0. Ten ids
// are offered in every case; id 63 needs a flash window and id 13 a PHY with cable tests, so at
// most twelve are added.
uint32_t _VrexKorrGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    VrexSupportedTests tests(ids, *count);
    for (uint32_t id : {1u, 3u, 4u, 12u, 6u, 5u, 18u, 11u}) tests.Add(id);
    KOP_FLASH_INFORMATION flash{};
    // Both conditions are needed: the query can succeed for an adapter whose flash has no physical
    // window, and such an adapter does not get test 63.
    if (KopGetFlashInfoStructure(node->Handle, &flash) == KOP_SUCCESS && flash.FlashWindowPhysical != 0) tests.Add(63);
    tests.Add(15);
    tests.Add(8);
    if (KorrDiagHasCableTest(node)) tests.Add(13);
    tests.Finish(count);
    return KOP_SUCCESS;
}

// The capability is a two-bit field, bits 5:4 of the general status register, and must match
// exactly. With a status of 0x20 the field is 2, so kind 1 is supported and kind 3 is not; 0x30
// gives the reverse. Other kinds are refused, and status starts at 0 so that a read that stores
// nothing also answers no.
bool _VrexKorrIsDesSupported(VREX_ADAPTER_NODE* node, uint32_t kind) {
    if (node == nullptr) return false;
    uint8_t status = 0;
    KopReadMacRegister8(node->Handle, KORR_GENERAL_STATUS, &status);
    const uint32_t capability = (status >> 4) & 3;
    if (kind == 1) return capability == 2;
    if (kind == 3) return capability == 3;
    return false;
}

// ---- loopback ----

uint32_t _VrexKorrLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t data_length, uint8_t* data, int32_t* stop) {
    // Common core of the loopback tests. The caller has the adapter started and link_settings
    // already carrying the loopback mode; this function applies the settings, runs the traffic and
    // leaves the transmit and receive units off. Taking the link out of loopback again is the
    // caller's job.
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Refreshes the node's own address, which is handed to the lock-step test below.
    KopReadAdapterMacAddress(handle, node->MacAddress);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopResetLink(handle, link_settings, &state);
    // Clearing comes after the link reset and before any traffic, so the zero-packet check at the
    // end judges this run alone.
    VrexClearStatistics(node);
    // The mode reported after the reset must equal the requested one. Otherwise the packets would
    // not take the intended path and the result would mean nothing, so the test ends before either
    // unit is switched on.
    if (state.LoopbackMode != link_settings->LoopbackMode) {
        KopDebugPrint(kKorrDiagFailure,
                      "_VrexKorrLoopback: Loopback Mode in LinkSettings and LinkState is different\n");
        return kKorrDiagLoopbackFailed;
    }
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);
    const uint32_t status =
        _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, node->MacAddress, data_length, data, stop);
    // A short pause before both units are switched off. The test's status is looked at only after
    // that, so a failed run also leaves them disabled.
    KopDelayMilliseconds(5);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    if (status != KOP_SUCCESS) return status;
    // A run can end without an error and still have sent nothing, for example when it is stopped
    // early; that must not count as a pass.
    if (node->Statistics.PacketsSent == 0) {
        KopDebugPrint(kKorrDiagFailure, "_VrexKorrLoopback: Zero packets sent\n");
        return kKorrDiagNoPackets;
    }
    return KOP_SUCCESS;
}

namespace {

// Frames one MAC (mode 1) or PHY (mode 2) loopback: start the adapter, run with the mode set,
// return the link to normal operation and stop the adapter. The test's status is kept across the
// clean-up, which runs on success and on failure alike.
uint32_t KorrDiagLoopbackTest(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop,
                              uint32_t mode) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopStartAdapter(handle);
    KOP_LINK_SETTINGS own = KorrDiagSettings(handle);
    // Settings passed by the caller are edited in place, not copied. They come back with
    // LoopbackMode 0 and, after a PHY loopback, with ForcedSpeedDuplex still at 0x8000. With a
    // null pointer the adapter's current settings are used in a local copy.
    KOP_LINK_SETTINGS* settings = link_settings != nullptr ? link_settings : &own;
    settings->LoopbackMode = mode;
    if (mode == 2) settings->ForcedSpeedDuplex = 0x8000;
    const uint32_t status = _VrexKorrLoopback(node, parameters, settings, data_length, data, stop);
    // The mode has to be cleared before this reset, since the reset applies the structure as it
    // stands; otherwise the link would remain in loopback after the test.
    settings->LoopbackMode = 0;
    KopResetLink(handle, settings, nullptr);
    KopStopAdapter(handle);
    return status;
}

}  // namespace

uint32_t _VrexKorrTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data,
                                  int32_t* stop) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    return KorrDiagLoopbackTest(node, parameters, link_settings, data_length, data, stop, 2);
}

uint32_t _VrexKorrTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data,
                                  int32_t* stop) {
    KopDebugPrint(kKorrDiagEntry, "_VrexKorrTestMacLoopback - ENTRY\n");
    return KorrDiagLoopbackTest(node, parameters, link_settings, data_length, data, stop, 1);
}

// Runs a loopback with built-in parameters, so the caller supplies only the choice of path and the
// stop flag. It asks for 10000 packets with random sizes from 100 to 1510 and full verification of
// received data.
uint32_t _VrexKorrPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) {
    KopDebugPrint(kKorrDiagEntry, "_VrexKorrPreconfiguredLoopbackTest\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS p{};
    p.PacketsToSend = 10000;
    p.PacketSize = 1008;
    p.MinRandomPacketSize = 100;
    p.MaxRandomPacketSize = 1510;
    p.HwStatErrorThreshold = 1;
    p.DiagTestMaxMissingPackets = 10;
    p.PacketFormat = 0xFFFFFFFFFF020001ULL;
    p.PacketVerifyPercentage = 100;
    p.ClearStatsCounts = 1;
    p.StopOnDescWbError = 1;
    p.ConfirmEveryTransmit = 1;
    p.ContinueOnMissingPacket = 1;
    p.GenerateRandomPacketData = 1;
    p.GenerateRandomPayloadData = 1;
    p.GenerateRandomPacketSize = 1;
    p.StopOnHwStatError = 1;
    p.VerifyReceiveData = 1;
    // PHY loopback needs both the caller's request and a PHY that is not of kind 1. A kind 1 PHY
    // is tested through the MAC even when phy is nonzero, and the returned status does not reveal
    // which path was taken.
    if (phy != 0 && _VrexKorrPhyKind(node) != 1) return VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, p);
    return VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, p);
}

uint32_t _VrexKorrPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop, void*, void*,
                                                    void*) {
    return _VrexKorrPreconfiguredLoopbackTest(node, phy, stop);
}

namespace {

// One speed pass of the external loopback: up to three attempts.
uint32_t KorrDiagExternalPass(VREX_ADAPTER_NODE* node, uint32_t speed, uint32_t count, char* text, int32_t* stop) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // This value stands if the loop ends before any attempt gets a result, for example when *stop
    // is already 1 on entry. It must not be a success code, or a test that never ran would pass.
    uint32_t status = KOP_INVALID_PARAMETER;
    for (uint32_t attempt = 0; attempt < 3; ++attempt) {
        // The external test cannot run without a stop flag; the missing pointer is reported as not
        // ready instead of being dereferenced.
        if (stop == nullptr) {
            status = kKorrDiagNotReady;
            break;
        }
        if (*stop == 1) break;
        // The parameters are rebuilt for each attempt, so nothing that a failed run changed in
        // them carries over into the next.
        VREX_TXRX_PARAMETERS p{};
        p.PacketsToSend = count;
        p.PacketsToReceive = count;
        p.PacketSize = 1008;
        p.PacketFormat = 0xFFFFFFFFFF020000ULL;
        p.ClearStatsCounts = 1;
        p.VerifyReceiveData = 1;
        const uint32_t reset = KopResetAdapter(handle);
        if (reset != KOP_SUCCESS) {
            KopDebugPrint(kKorrDiagFailure, "_VrexKorrPerformExternalLoopback: KopResetAdapter Failed %x\n", reset);
            status = kKorrDiagNotReady;
            // A failed reset uses up one of the three attempts. If all three fail this way,
            // not-ready is the status passed on.
            continue;
        }
        // A false result ends the pass without another attempt. The status is then the one from
        // the previous attempt, or the initial value on the first.
        if (!_VrexWaitForLinkOrDelay(node, stop, 5000, 0)) break;
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        s.AutoNegEnabled = 0;
        // Auto-negotiation is off, so the speed under test has to be forced: a speed of 10 selects
        // 2 and 100 selects 8.
        s.ForcedSpeedDuplex = speed == 10 ? 2 : 8;
        s.LoopbackMode = 4;
        s.FamilyFlag = 1;
        VrexClearStatistics(node);
        KopStartAdapter(handle);
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        KopGetLinkState(handle, &state);
        status = _VrexKorrLoopback(node, &p, &s, 0, nullptr, stop);
        // Takes the link out of loopback and turns auto-negotiation back on after every run, so
        // that the next attempt, or whoever uses the adapter next, does not inherit the forced
        // mode.
        s.LoopbackMode = 0;
        s.AutoNegEnabled = 1;
        KopResetLink(handle, &s, nullptr);
        // Success needs no repeat, and an adapter without a link would only fail again. Other
        // failures are retried while attempts remain.
        if (status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) break;
    }
    // The stop flag is read again here, so that a pass the user ended can be told apart from one
    // that failed by itself.
    return _VrexFamilyExternalLoopbackEnd(text, speed, status, stop != nullptr && *stop == 1, kKorrDiagResult,
                                          kKorrDiagFailure);
}

}  // namespace

// Runs one pass for each speed whose packet count is nonzero, 10 Mb/s before 100, and ends at the
// first failure. Counts of 0 and 500, for example, skip the first pass and send 500 packets at 100
// Mb/s. Both counts at zero are refused, since the test would otherwise succeed without sending
// anything.
uint32_t _VrexKorrExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t message, int32_t* stop) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (counts == nullptr) return kKorrDiagLoopbackFailed;
    VREX_KORR_EXTERNAL_COUNTS c{};
    // The counts arrive as an untyped pointer and are copied into a local structure, so the
    // caller's block must be at least that large.
    std::memcpy(&c, counts, sizeof(c));
    if (c.At10Mbps == 0 && c.At100Mbps == 0) {
        KopDebugPrint(kKorrDiagFailure, "Incorrect number of packets set for all supported speeds");
        return KOP_INVALID_PARAMETER;
    }
    // message carries the address of a text buffer as an integer, and 0 means that no text is
    // wanted. The buffer is emptied before the passes so that it holds no message from an earlier
    // test.
    char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(message));
    if (text != nullptr) text[0] = '\0';
    if (c.At10Mbps != 0) {
        const uint32_t status = KorrDiagExternalPass(node, 10, c.At10Mbps, text, stop);
        if (status != KOP_SUCCESS) return status;
    }
    if (c.At100Mbps != 0) {
        const uint32_t status = KorrDiagExternalPass(node, 100, c.At100Mbps, text, stop);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kKorrDiagFailure, "Extlb returns %08x\n", status);
            return status;
        }
    }
    KopDebugPrint(kKorrDiagResult, "ExternalLoopback test - successful.\n");
    return KOP_SUCCESS;
}

// ---- register, interrupt, EEPROM and modem tests ----

uint32_t _VrexKorrTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t*, int32_t*) {
    // Has the controller run its self-test and write two result words into a small DMA block,
    // which are then judged. The adapter is stopped first and is left stopped on every return.
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VrexClearStatistics(node);
    KopStopAdapter(handle);
    uint32_t readback[2] = {};
    uint64_t physical = 0;
    void* block = KopAllocateDeviceDmaMemory(handle, 8, 16, &physical, __FILE__, __LINE__);
    if (block == nullptr) return KOP_INVALID_PARAMETER;
    // The controller takes a 32-bit address.
    if (physical + 7 > 0xFFFFFFFFull) {
        // physical + 7 is the last byte of the 8-byte block, so the whole block must lie below 4
        // GiB: 0xFFFFFFF0 passes (its end is 0xFFFFFFF7), 0x100000000 does not. The block has to
        // be released here because the normal free further down is not reached.
        KopFreeDeviceDmaMemory(handle, block, __FILE__, __LINE__);
        return KOP_INVALID_PARAMETER;
    }
    const uint8_t revision = handle->Ids.RevisionId;
    uint32_t status = kKorrDiagRegisterFailed;
    // Sets bit 0 of the interrupt control byte and keeps the other bits. It runs after the
    // selective reset and again after the self-test, so the masking does not depend on what those
    // commands left in the register.
    auto mask = [handle] {
        uint8_t control = 0;
        KopReadMacRegister8(handle, KORR_SCB_INTERRUPT_CONTROL, &control);
        KopWriteMacRegister8(handle, KORR_SCB_INTERRUPT_CONTROL, static_cast<uint8_t>(control | 1));
    };
    // Repeats until one attempt passes, at most 100 times. Each attempt that runs the self-test
    // waits 20 ms, so a controller that keeps failing holds the caller for at least two seconds.
    for (uint32_t attempt = 0; attempt < 100 && status != KOP_SUCCESS; ++attempt) {
        KopWriteMacRegister32(handle, KORR_PORT, KORR_PORT_SELECTIVE_RESET);
        KopDelayMicroseconds(20);
        mask();
        // Revisions up to 7 are passed after the reset alone; the self-test is not run on them.
        if (revision <= 7) {
            status = KOP_SUCCESS;
            break;
        }
        // The seed is the opposite of a pass, which needs a nonzero first word and a zero second
        // word. If the controller never writes the block, the values read back are still 0 and
        // 0xFFFFFFFF and the attempt fails.
        const uint32_t seed[2] = {0, 0xFFFFFFFF};
        KopUtoKMemcpy(block, seed, sizeof(seed));
        // Address and command share one register. The OR works only while the address bits used by
        // the command are zero, which is why the block is allocated with an alignment of 16.
        KopWriteMacRegister32(handle, KORR_PORT, static_cast<uint32_t>(physical) | KORR_PORT_SELF_TEST);
        KopDelayMilliseconds(20);
        mask();
        KopKtoUMemcpy(readback, block, sizeof(readback));
        KopDebugPrint(kKorrDiagProgress, "_VrexKorrTestAdapterRegisters: The RomSignature is 0x%X and Result is 0x%X\n",
                      readback[0], readback[1]);
        if (readback[0] == 0 || readback[1] != 0) {
            // A failed attempt is followed by a full adapter reset, so the next one does not start
            // from the state the failed self-test left behind.
            KopResetAdapter(handle);
            status = kKorrDiagRegisterFailed;
        } else {
            status = KOP_SUCCESS;
        }
    }
    KopFreeDeviceDmaMemory(handle, block, __FILE__, __LINE__);
    // The self-test disturbs the controller's state, so it is reset once more before being
    // stopped, whatever the result.
    KopResetAdapter(handle);
    KopStopAdapter(handle);
    return status;
}

// Provokes an interrupt and looks for it by polling the pending state, so no interrupt handler
// takes part. The control byte is restored and the adapter stopped whether or not it was seen.
uint32_t _VrexKorrTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VrexClearStatistics(node);
    KopStartAdapter(handle);
    KopSetInterrupts(handle, 0);
    // Acknowledges whatever is already pending before the test raises its own interrupt; an old
    // event would otherwise be counted as a pass.
    KopWriteMacRegister8(handle, KORR_SCB_INTERRUPT_STATUS, 0xFF);
    uint8_t saved = 0;
    KopReadMacRegister8(handle, KORR_SCB_INTERRUPT_CONTROL, &saved);
    // Bit 0 is the mask bit that the register test also sets; bit 1 is added to raise the
    // interrupt. The old value is kept in saved and written back after the polling.
    KopWriteMacRegister8(handle, KORR_SCB_INTERRUPT_CONTROL, static_cast<uint8_t>(saved | 0x03));
    bool seen = false;
    for (uint32_t i = 0; i < 100 && !seen; ++i) {
        seen = _KopKorrIsInterruptPending(handle);
    }
    KopDebugPrint(kKorrDiagProgress, seen ? "Interrupt has been registered by the adapter\n"
                                          : "Interrupt has not been registered by the adapter\n");
    KopWriteMacRegister8(handle, KORR_SCB_INTERRUPT_CONTROL, saved);
    KopSetInterrupts(handle, 0);
    KopStopAdapter(handle);
    return seen ? KOP_SUCCESS : kKorrDiagInterruptFailed;
}

uint32_t _VrexKorrTestEeprom(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    KopGetEepromSize(node->Handle, &size);
    // A size of 0 has to be caught here, because size - 1 would wrap to 0xFFFFFFFF in the checksum
    // call. A size of 64, for example, passes 63 on.
    if (size == 0) return VREX_EEPROM_TEST_FAILED;
    return _VrexGenericTestEepromChecksum(node, size - 1);
}

// Bit 0 of EEPROM word 10 tells whether a modem is present. word starts at 0, so a read that
// stores nothing is reported as no modem.
uint32_t _VrexKorrTestForModem(VREX_ADAPTER_NODE* node, int32_t*) {
    KopDebugPrint(kKorrDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    KopReadEeprom16(node->Handle, 10, &word);
    return (word & 1) != 0 ? KOP_SUCCESS : kKorrDiagNoModem;
}

// ---- cable tests ----

namespace {

// Takes one cable measurement through PHY register 29 and fills q only when it shows a definite
// fault. The status starts at 9 and drops to 0 on success; q is cleared on entry, so a second call
// leaves nothing of the first.
bool KorrDiagMeasureCable(KOP_ADAPTER_HANDLE handle, uint32_t* cable_status, VREX_KORR_CABLE_QUALITY* q) {
    *cable_status = 9;
    std::memset(q, 0, sizeof(*q));
    uint16_t last = 0;
    uint16_t value = 0;
    uint32_t same = 0;
    // Waits for the reading to settle: three equal values in a row end the loop. The first reading
    // sets same to 1, each repeat adds one and a different value starts again at 1. After 100
    // readings the last value is used even if it never settled.
    for (uint32_t i = 0; i < 100 && same < 3; ++i) {
        KopWritePhyRegister16(handle, 29, 0xA000);
        KopDelayMicroseconds(100);
        KopReadPhyRegister16(handle, 29, &value);
        same = i != 0 && value == last ? same + 1 : 1;
        last = value;
    }
    KopWritePhyRegister16(handle, 29, 0);
    const bool open = (value & 0x0200) != 0;
    const bool shorted = (value & 0x0400) != 0;
    // Exactly one of the two bits must be set. Neither means that no fault was seen and both
    // contradict each other, so either case counts as no result.
    if (open == shorted) return false;
    *cable_status = 0;
    const uint32_t status = open ? 2 : 1;
    KopDebugPrint(kKorrDiagResult, open ? "Cable open detected.\n" : "Cable short detected.\n");
    // Multiplies the 9-bit reading by about 0.8 in integers, as 104860 / 2^17 is just over 0.8: a
    // reading of 100 gives 10486000 >> 17 = 80. The largest reading, 511, gives 408, and its
    // product still fits in 32 bits.
    const uint32_t distance = ((value & 0x1FFu) * 104860u) >> 17;
    q->OverallStatus = status;
    q->Pairs[0].Status = status;
    q->Pairs[0].Distance = distance;
    q->ShortestDistance = distance;
    q->FaultyPairs = 1;
    KopDebugPrint(kKorrDiagResult, "Distance to cable problem: %dm\n", distance);
    return true;
}

}  // namespace

// Measures once with PHY register 28 at 0 and, if that shows no fault, again with 0x40. Success
// means only that the measurement was carried out: with no definite fault *cable_status is 9 and
// the quality block is all zero. quality must have room for a VREX_KORR_CABLE_QUALITY.
uint32_t _VrexFEGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    if (node == nullptr || cable_status == nullptr || quality == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VREX_KORR_CABLE_QUALITY q{};
    uint16_t reg0 = 0, reg28 = 0;
    // Both registers are saved before they are changed and written back after the last
    // measurement, so the link returns to its earlier configuration.
    KopReadPhyRegister16(handle, 0, &reg0);
    KopReadPhyRegister16(handle, 28, &reg28);
    // Register 0 is the standard PHY control register; 0x2100 selects 100 Mb/s and full duplex
    // with auto-negotiation off, which keeps the PHY from negotiating during the measurement.
    KopWritePhyRegister16(handle, 0, 0x2100);
    KopWritePhyRegister16(handle, 28, 0);
    KopDelayMicroseconds(100);
    if (!KorrDiagMeasureCable(handle, cable_status, &q)) {
        KopWritePhyRegister16(handle, 28, 0x40);
        KorrDiagMeasureCable(handle, cable_status, &q);
    }
    KopWritePhyRegister16(handle, 28, reg28);
    KopWritePhyRegister16(handle, 0, reg0);
    std::memcpy(quality, &q, sizeof(q));
    return KOP_SUCCESS;
}

// Turns the cable measurement into pass or fail. An overall status of 0, meaning neither an open
// nor a short was found, is a pass; the measurement's own status value is not looked at.
uint32_t _VrexFETdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t*) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t cable_status = 0;
    VREX_KORR_CABLE_QUALITY q{};
    const uint32_t status = _VrexFEGetCableQuality(node, &cable_status, &q);
    if (status == KOP_SUCCESS && q.OverallStatus == 0) return KOP_SUCCESS;
    // The text is optional; without a buffer the failure is reported by the return code alone. A
    // buffer that is passed must hold 80 bytes, the limit given to snprintf.
    if (text == nullptr) return kKorrDiagCableFailure;
    const char* what = q.OverallStatus == 2 ? "Open\n" : q.OverallStatus == 1 ? "Short\n" : "Internal TDR Test Error\n";
    std::snprintf(text, 80, "TDR Test located problem: %s", what);
    return kKorrDiagCableFailure;
}
