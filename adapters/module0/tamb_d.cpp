// The gigabit family's diagnostics test table: the facts of the adapter, the ordered rows that fill
// the table from them, and the operations every gigabit adapter gets: the supported-test list, the
// default loopback mode, the default link settings and the statistics.
#include "tamb_d.h"

#include <cstring>
#include <iterator>

#include "kop.h"
#include "kopdeviceids.h"
#include "tamb_cable.h"
#include "tamb_cable_sunta.h"
#include "tamb_d_cb.h"
#include "tamb_d_irq.h"
#include "tamb_d_loop.h"
#include "tamb_d_mng.h"
#include "tamb_d_nvm.h"
#include "tamb_d_ofl.h"
#include "tamb_d_qav.h"
#include "tamb_flash.h"
#include "tamb_i.h"
#include "tamb_i_phy.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

// Decides which diagnostics a gigabit adapter offers and supplies several of them. The adapter is
// first reduced to a set of facts such as MAC id, PHY type and media; the table rows test these
// facts and store function pointers in the node, and the supported-test list and the default
// loopback mode are derived from the same facts. The table has to be filled before the test list
// is asked for, because the list looks at one of its slots. The statistics functions read either a
// buffer attached to the node or the counters in the family state.
constexpr uint32_t kTambDiagEntry = 0x10000;
constexpr uint32_t kTambDiagTxrxInit = 0x80000000;
constexpr uint32_t kTambDiagTimesyncCapability = 0x8010000;
constexpr uint32_t kTambDiagNoNvmTestMode = 2;

// Positions in the family statistics record (the module's layout: the register it mirrors).
constexpr uint32_t kTambDiagCrcErrors = 0;        // 0x4000
// These are indices into an array of 64-bit counters and cannot be computed from the register
// offset: 0x4010 sits at index 4, which matches its offset divided by four, but 0x4074 sits at 26
// rather than 29.
constexpr uint32_t kTambDiagStat2 = 2;            // 0x4008
constexpr uint32_t kTambDiagStat4 = 4;            // 0x4010
constexpr uint32_t kTambDiagStat4074 = 26;        // 0x4074
constexpr uint32_t kTambDiagStat4080 = 29;        // 0x4080
// One 64-bit entry covers a low and high register pair here, so the position advances by one while
// the register offset advances by eight.
constexpr uint32_t kTambDiagOctetsRx = 40;        // 0x40C0/0x40C4
constexpr uint32_t kTambDiagOctetsTx = 41;        // 0x40C8/0x40CC
constexpr uint32_t kTambDiagPacketsPairLow = 42;  // 0x40D0, with 43 the 128-bit pair
constexpr uint32_t kTambDiagPacketsTx = 43;       // 0x40D4: the transmit path's packet count
constexpr uint32_t kTambDiagStat40F0 = 50;        // 0x40F0
// The node's buffer is allocated with the first size and indexed with the positions above. The
// check stops the build if the two layouts drift apart, before an index could run past the buffer.
static_assert(VREX_TAMB_HW_STATS_SIZE == KOP_TAMB_STATISTICS_WORDS * sizeof(uint64_t));

// Test ids of the library's test-name table.
enum : uint32_t {
    kTambTestEeprom = 0x1,
    kTambTestFifo = 0x2,
    kTambTestRegister = 0x3,
    kTambTestInterrupt = 0x4,
    kTambTestMacLoopback = 0x5,
    kTambTestPhyLoopback = 0x6,
    kTambTestExternalLoopback = 0x8,
    kTambTestLink = 0xB,
    kTambTestNetwork = 0xC,
    kTambTestTdr = 0xD,
    kTambTestOmv = 0x10,
    kTambTestLoopback = 0x11,
    kTambTestExtendedLoopback = 0x12,
    kTambTestTso = 0x13,
    kTambTestTxChecksum = 0x14,
    kTambTestRxChecksum = 0x15,
    kTambTestVlan = 0x16,
    kTambTestZonq = 0x17,
    kTambTestWiresec = 0x1B,
    kTambTestIpsec = 0x1C,
    kTambTestIpsecTso = 0x1D,
    kTambTestTimeSync = 0x1E,
    kTambTestRxFilters = 0x1F,
    kTambTestTupleFilter = 0x20,
    kTambTestSctpCrc = 0x21,
    kTambTestBcnTag = 0x22,
    kTambTestBcnRxFilter = 0x24,
    kTambTestSctpRxCrc = 0x28,
    kTambTestRss = 0x29,
    kTambTestPhyPowerDown = 0x2A,
    kTambTestPhyLinkDisconnect = 0x2B,
    kTambTestMsix = 0x2C,
    kTambTestWakeUpFilters = 0x2E,
    kTambTestHwAlarms = 0x2F,
    kTambTestEee = 0x30,
    kTambTestShadowRam = 0x31,
    kTambTestDmac = 0x32,
    kTambTestQavBandwidth1Q = 0x33,
    kTambTestQavBandwidth2Q = 0x34,
    kTambTestQavPriority = 0x35,
    kTambTestQavFetchConstTime = 0x36,
    kTambTestNvmSecurity = 0x37,
    kTambTestFlash = 0x3F,
};

// The loopback modes of the node's default.
constexpr uint32_t kTambDiagMacLoopback = 1, kTambDiagPhyLoopback = 2, kTambDiagTransceiverLoopback = 3;

// The PHY type of the Ristel PHY, the one with power-down and link-disconnect tests.
constexpr uint32_t kTambDiagRistelPhy = 8;

// EEPROM word 0x10 bits 2 and 3: the management firmware's OMV mode.
constexpr uint16_t kTambDiagOmvWord = 0x10, kTambDiagOmvBits = 0x000C;

// The devices the supported-test list names must be gigabit rows of the identity table.
constexpr bool TambDiagHasRoleRow(uint32_t role) {
    // Evaluated at compile time by the assertion below, so removing the last module 0 row with one
    // of these roles breaks the build instead of silently dropping a test from the list.
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 0 && (row.TambRoles & role) != 0) return true;
    }
    return false;
}
static_assert(TambDiagHasRoleRow(KOP_TAMB_ROLE_DIAG_EXT_LOOPBACK) && TambDiagHasRoleRow(KOP_TAMB_ROLE_DIAG_OMV));

// Recognises the module's own handles by their release function. The validity check has to stay
// first: it guards the access to the function table behind it.
bool TambDiagOpenedByModule(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) &&
           handle->Functions.ReleaseAdapter == _KopTambReleaseAdapter;
}

// The family state of a handle module 0 opened, else null.
KopTambFamilyState* TambDiagState(VREX_ADAPTER_NODE* node) {
    // Other modules' handles are turned away here, so the family state is never requested for an
    // adapter that another module opened.
    if (node == nullptr || !TambDiagOpenedByModule(node->Handle)) return nullptr;
    return _KopTambGetFamilyState(node->Handle);
}

// Null stands for a null node, a foreign handle or a missing family state alike, so the byte
// getters need just one test. The pointer refers to the live counters in the family state and is
// not to be freed by the caller.
const uint64_t* TambDiagCounters(VREX_ADAPTER_NODE* node) {
    const KopTambFamilyState* state = TambDiagState(node);
    return state == nullptr ? nullptr : state->statistics;
}

// The node must not be null; both callers reject that beforehand. A handle from another module
// simply has no role.
bool TambDiagHasRole(VREX_ADAPTER_NODE* node, uint32_t role) {
    return TambDiagOpenedByModule(node->Handle) && KopTambHasRole(node->Handle, role);
}

// The link modes KopGetLinkMode answers, as registered by name.
uint32_t TambDiagSgmii() { return KopRegisterLinkModeName(3, "SGMII"); }
// The mode number is whatever the name registration returns, so link modes are compared with this
// result and not with a fixed constant.
uint32_t TambDiagCopperMode() { return KopRegisterLinkModeName(2, "Copper"); }
uint32_t TambDiagSerdesMode() { return KopRegisterLinkModeName(4, "SerDes"); }

bool TambDiagIn(uint64_t id, std::initializer_list<uint64_t> ids) {
    for (uint64_t member : ids) {
        if (member == id) return true;
    }
    return false;
}

// The receive-filter slot takes further arguments the generic test does not use.
uint32_t TambDiagTestRxFilters(VREX_ADAPTER_NODE* node, int32_t* /*stop*/, void* /*first*/, void* /*second*/,
                               void* /*third*/, void* /*fourth*/) {
    return _VrexGenericTestRxFilters(node);
}

// The wake-up filter slot takes further arguments the generic test does not use.
uint32_t TambDiagTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* /*first*/,
                                   void* /*second*/) {
    return _VrexGenericTestWakeUpFilters(node, parameters, link_settings, stop);
}

// ---- the rows ----

// Slots are cleared, then these rows apply in order; a later row that holds overrides an earlier
// one of its slot. Tests that are not in the table yet leave their slot empty.
constexpr VREX_TAMB_TABLE_ROW kTambDiagRows[] = {
    VREX_TAMB_ROW(true, VrexFuncLoopback, _VrexTambLoopback),
    VREX_TAMB_ROW(true, VrexFuncTransmitAndReceiveSamePacket, _VrexGenericTransmitAndReceiveSamePacket),
    VREX_TAMB_ROW(true, VrexFuncTransmitSamePacket, _VrexGenericTransmitSamePacket),
    VREX_TAMB_ROW(true, VrexFuncSetupExternalLoopback, _VrexTambSetupExternalLoopback),
    VREX_TAMB_ROW(true, VrexFuncUpdateTxStats, _VrexTambUpdateTxStats),
    VREX_TAMB_ROW(true, VrexFuncAllocateHwStats, _VrexTambAllocateHwStats),
    VREX_TAMB_ROW(true, VrexFuncGetDefaultLinkSettings, _VrexTambGetDefaultLinkSettings),
    VREX_TAMB_ROW(true, VrexFuncGetIeeeStats, _VrexTambGetIeeeStats),
    VREX_TAMB_ROW(true, VrexFuncReceiveAndCheckIpv4Checksum, _VrexTambReceiveAndCheckIpv4Checksum),
    VREX_TAMB_ROW(true, VrexFuncAdapterSpecificInit, _VrexTambAdapterSpecificInit),
    VREX_TAMB_ROW(true, VrexFuncTestIovMailbox, _VrexTambTestIovMailbox),
    VREX_TAMB_ROW(f.MacId >= 66, VrexFuncValidateSctpTxRxOffload, _VrexTambValidateSctpTxRxOffload),
    VREX_TAMB_ROW(f.MacId == 66 || f.MacId == 67, VrexFuncConfigureTupleFiltersForTest,
                  _VrexTambConfigureTupleFiltersForTest),
    VREX_TAMB_ROW(true, VrexFuncSetupZonqForTest, _VrexGenericSetupZonqForTest),
    VREX_TAMB_ROW(true, VrexFuncTestLoopback, _VrexTambTestLoopback),
    VREX_TAMB_ROW(true, VrexFuncTestPhyLoopback, _VrexTambTestPhyLoopback),
    VREX_TAMB_ROW(f.MacId != 6, VrexFuncTestMacLoopback, _VrexTambTestMacLoopback),
    VREX_TAMB_ROW(!f.Copper, VrexFuncTestTcvrLoopback, _VrexTambTestTransceiverLoopback),
    VREX_TAMB_ROW(!f.Copper && f.MacId == 8, VrexFuncTestTcvrLoopback, _VrexTambTestPhyLoopback),
    VREX_TAMB_ROW(f.MacId < 63, VrexFuncTestAdapterRegisters, _VrexTambTestAdapterRegisters),
    VREX_TAMB_ROW(f.MacId >= 63, VrexFuncTestAdapterRegisters, _VrexBrindoTestAdapterRegisters),
    VREX_TAMB_ROW(true, VrexFuncTestAdapterInterrupt, _VrexTambTestAdapterInterrupt),
    VREX_TAMB_ROW(true, VrexFuncTestFifo, _VrexGenericTestFifo),
    VREX_TAMB_ROW(true, VrexFuncTestForLink, _VrexGenericTestForLink),
    VREX_TAMB_ROW(true, VrexFuncTestTransmit, _VrexGenericTestTransmit),
    VREX_TAMB_ROW(true, VrexFuncTestReceive, _VrexGenericTestReceive),
    VREX_TAMB_ROW(true, VrexFuncPerformBerTransmit, _VrexGenericPerformBerTransmit),
    VREX_TAMB_ROW(true, VrexFuncPerformBerReceive, _VrexGenericPerformBerReceive),
    VREX_TAMB_ROW(true, VrexFuncTestTransmitAndReceive, _VrexGenericTestTransmitAndReceive),
    VREX_TAMB_ROW(true, VrexFuncTestSender, _VrexGenericTestSender),
    VREX_TAMB_ROW(true, VrexFuncTestResponder, _VrexGenericTestResponder),
    VREX_TAMB_ROW(f.MacId != 71 && !(f.MacId == 70 && f.FlashMode == kTambDiagNoNvmTestMode), VrexFuncTestEeprom,
                  _VrexTambTestEeprom),
    VREX_TAMB_ROW(f.Timesync, VrexFuncTestTimesyncPrimaryMode, _VrexGenericTestTimesyncPrimaryMode),
    VREX_TAMB_ROW(f.Timesync, VrexFuncTestTimesyncSecondaryMode, _VrexGenericTestTimesyncSecondaryMode),
    VREX_TAMB_ROW(true, VrexFuncTestTransmitAndReceiveLockStep, _VrexGenericTestTransmitAndReceiveLockStep),
    VREX_TAMB_ROW(true, VrexFuncTestTransmitAndReceiveIncPayload, _VrexGenericTestTransmitAndReceiveIncPayload),
    VREX_TAMB_ROW(true, VrexFuncPreconfiguredLoopbackTest, _VrexTambPreconfiguredLoopbackTest),
    VREX_TAMB_ROW(true, VrexFuncPreconfiguredExtendedLoopbackTest, _VrexTambPreconfiguredExtendedLoopbackTest),
    VREX_TAMB_ROW(f.MacId >= 50, VrexFuncTestCircuitBreakerFilter, _VrexBrindoTestCircuitBreakerFilter),
    VREX_TAMB_ROW(true, VrexFuncTestFirmwareInterface, _VrexTambTestFirmwareInterface),
    VREX_TAMB_ROW(true, VrexFuncTestOmv, _VrexTambTestOmv),
    VREX_TAMB_ROW(true, VrexFuncGetOmvStatus, _VrexTambGetOmvStatus),
    VREX_TAMB_ROW(true, VrexFuncTestTxChecksumOffload, _VrexGenericTestTxChecksumOffload),
    VREX_TAMB_ROW(true, VrexFuncTestRxChecksumOffload, _VrexGenericTestRxChecksumOffload),
    VREX_TAMB_ROW(f.MacId >= 20, VrexFuncTestVlan, _VrexGenericTestVlan),
    VREX_TAMB_ROW(f.MacId >= 50 && f.MacId <= 62, VrexFuncTestVlan, _VrexClientTestVlan),
    VREX_TAMB_ROW(f.MacId <= 69, VrexFuncTestZonqSupportInHw, _VrexGenericTestZonqSupportInHw),
    VREX_TAMB_ROW(true, VrexFuncTestDceArbiters, _VrexGenericTestDceArbiters),
    VREX_TAMB_ROW(true, VrexFuncTestMacSecOffload, _VrexGenericTestMacSecOffload),
    VREX_TAMB_ROW(true, VrexFuncTestIpSecOffload, _VrexGenericTestIpSecOffload),
    VREX_TAMB_ROW(true, VrexFuncTestIpSecWithTsoOffload, _VrexGenericTestIpSecWithTsoOffload),
    VREX_TAMB_ROW(true, VrexFuncTestBcnRx, _VrexGenericTestBcnRx),
    VREX_TAMB_ROW(true, VrexFuncTestBcnTx, _VrexGenericTestBcnTx),
    VREX_TAMB_ROW(true, VrexFuncTestTimeSyncSupportinHw, _VrexGenericTestTimeSyncSupportinHw),
    VREX_TAMB_ROW(f.MacId >= 66, VrexFuncTestWakeUpFilters, TambDiagTestWakeUpFilters),
    VREX_TAMB_ROW(f.MacId >= 66, VrexFuncTestSctpTxCrcOffload, _VrexGenericTestSctpTxCrcOffload),
    VREX_TAMB_ROW(f.MacId >= 66, VrexFuncTestSctpRxCrcOffload, _VrexGenericTestSctpRxCrcOffload),
    VREX_TAMB_ROW(f.MacId >= 66, VrexFuncTestRssOffload, _VrexGenericTestRssOffload),
    VREX_TAMB_ROW(f.MacId == 66 || f.MacId == 67, VrexFuncTestTupleOffload, _VrexGenericTestTupleOffload),
    VREX_TAMB_ROW(true, VrexFuncTestRxFilters, TambDiagTestRxFilters),
    VREX_TAMB_ROW(f.MacId == 70, VrexFuncTestFlashSecurity, _VrexGenericTestFlashSecurity),
    VREX_TAMB_ROW(true, VrexFuncCalculateCurrentWireSpeed, _VrexCalculateCurrentWireSpeed),
    VREX_TAMB_ROW(true, VrexFuncGetTotalBytesTransmitted, _VrexTambGetTotalBytesTransmitted),
    VREX_TAMB_ROW(true, VrexFuncGetTotalBytesReceived, _VrexTambGetTotalBytesReceived),
    VREX_TAMB_ROW(true, VrexFuncGetSupportedTests, _VrexTambGetSupportedTests),
    VREX_TAMB_ROW(true, VrexFuncTestAdapterMsiXInterrupts, _VrexTambTestAdapterMsiXInterrupts),
    VREX_TAMB_ROW(true, VrexFuncExternalLoopbackTest, _VrexTambExternalLoopbackTest),
    VREX_TAMB_ROW(f.MacId == 72, VrexFuncExternalLoopbackTest, _VrexFruskExternalLoopbackTest),
    VREX_TAMB_ROW(f.MacId == 67 || f.MacId == 69, VrexFuncTestOverheatingAlarms, _VrexTambTestOverheatingAlarms),
    VREX_TAMB_ROW(f.MacId >= 67, VrexFuncTestEee, _VrexGenericTestEee),
    VREX_TAMB_ROW(f.MacId == 70 || f.MacId == 72, VrexFuncTestShadowRam, _VrexYelkTestShadowRam),
    VREX_TAMB_ROW(f.MacId == 70 || f.MacId == 72, VrexFuncTestDmac, _VrexYelkTestDmac),
    VREX_TAMB_ROW(f.MacId == 70 || f.MacId == 72, VrexFuncQavTestsEngine, _VrexYelkQavTestsEngine),
    VREX_TAMB_ROW(true, VrexFuncGetBasicHwStats, _VrexTambGetBasicHwStats),
    // Cable rules, in order: not copper, copper with a Sunta PHY (types 4 and 6), copper on MAC ids
    // 7, 8 and 30, copper by PHY type; then copper on MAC ids 69 and above take the M88 rows again.
    VREX_TAMB_ROW(f.Copper && (f.PhyType == 4 || f.PhyType == 6), VrexFuncTdrTest, _VrexTambTdrTest),
    VREX_TAMB_ROW(f.Cable == VREX_TAMB_CABLE_SUNTA && f.PhyType == 4, VrexFuncGetCableQuality,
                  _VrexTambSuntaGetCableQuality),
    VREX_TAMB_ROW(f.Cable == VREX_TAMB_CABLE_SUNTA && f.PhyType == 6, VrexFuncGetCableQuality,
                  _VrexTambSuntaGetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType != 4 && f.PhyType != 6 && (f.MacId == 7 || f.MacId == 8 || f.MacId == 30),
                  VrexFuncGetCableQuality, _VrexTambM88GetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType != 4 && f.PhyType != 6 && (f.MacId == 7 || f.MacId == 8 || f.MacId == 30),
                  VrexFuncTdrTest, _VrexTulaTdrTest),
    VREX_TAMB_ROW(f.Copper && f.PhyType == 5 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30,
                  VrexFuncGetCableQuality, _VrexTamb88EC022GetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType == 8 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30,
                  VrexFuncGetCableQuality, _VrexRistelGetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType == 9 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30,
                  VrexFuncGetCableQuality, _VrexRuloAthGetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType >= 10 && f.PhyType <= 13 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30,
                  VrexFuncGetCableQuality, _VrexRuloLsiGetCableQuality),
    VREX_TAMB_ROW(f.Copper && (f.PhyType == 5 || (f.PhyType >= 8 && f.PhyType <= 13)) && f.MacId != 7 &&
                      f.MacId != 8 && f.MacId != 30,
                  VrexFuncTdrTest, _VrexTambTdrTest),
    VREX_TAMB_ROW(f.Copper && f.PhyType == 7 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30,
                  VrexFuncGetCableQuality, _VrexFEGetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.PhyType == 7 && f.MacId != 7 && f.MacId != 8 && f.MacId != 30, VrexFuncTdrTest,
                  _VrexFETdrTest),
    VREX_TAMB_ROW(f.Copper && f.MacId >= 69, VrexFuncGetCableQuality, _VrexTambM88GetCableQuality),
    VREX_TAMB_ROW(f.Copper && f.MacId >= 69, VrexFuncTdrTest, _VrexTambTdrTest),
    // PHY power-down and link disconnect: with the Ristel PHY (type 8) and on the Sunta PHYs (where
    // they answer Not Implemented).
    VREX_TAMB_ROW(f.PhyType == 8 || f.Cable == VREX_TAMB_CABLE_SUNTA, VrexFuncTestPhyPowerDown, _VrexTambTestPhyPowerDown),
    VREX_TAMB_ROW(f.PhyType == 8 || f.Cable == VREX_TAMB_CABLE_SUNTA, VrexFuncTestLinkDisconnect,
                  _VrexTambTestLinkDisconnect),
};

}  // namespace

// ---- facts and the filler ----

VREX_TAMB_FACTS _VrexTambDescribe(VREX_ADAPTER_NODE* node) {
    // A null node returns the structure's defaults, and a handle that fails the validity check
    // leaves device id, media, flash mode and timesync at theirs. Callers get no error and must
    // check the node themselves.
    VREX_TAMB_FACTS facts;
    if (node == nullptr) return facts;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    facts.MacId = KopGetMacType(handle);
    KopTambFamilyState* state = TambDiagState(node);
    // A first value that also serves adapters whose transmit and receive paths are not set up. It
    // is read again below once the PHY parameters have been ensured.
    if (state != nullptr) facts.PhyType = state->hw.phy.type;
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        facts.DeviceId = handle->Ids.DeviceId;
        // The media is known only once transmit and receive were set up; unknown counts as not
        // copper.
        if ((handle->InitFlags & kTambDiagTxrxInit) != 0) {
            _KopTambEnsurePhyParams(state);
            // Ensuring the PHY parameters may have changed the type, and the cable choice further
            // down depends on it, so the earlier value is replaced.
            if (state != nullptr) facts.PhyType = state->hw.phy.type;
            facts.Copper = KopGetMediaType(handle) == 0;
        }
        facts.FlashMode = KopGetFlashProgrammingMode(handle);
        // The mask combines 0x10000 with 0x8000000. The supported-test list asks for 0x10000
        // alone, so the two timesync decisions are separate questions.
        facts.Timesync = KopIsOffloadCapable(handle, kTambDiagTimesyncCapability);
    }
    if (facts.Copper) {
        // The PHY type is tested before the MAC id: copper with PHY type 6 on MAC id 8 is classed
        // as Sunta, not by MAC. Without copper the cable class keeps its default and no cable row
        // applies.
        if (facts.PhyType == 4 || facts.PhyType == 6) {
            facts.Cable = VREX_TAMB_CABLE_SUNTA;
        } else if (facts.MacId == 7 || facts.MacId == 8 || facts.MacId == 30) {
            facts.Cable = VREX_TAMB_CABLE_BY_MAC;
        } else {
            facts.Cable = VREX_TAMB_CABLE_BY_PHY;
        }
    }
    return facts;
}

// The rows have static storage, so the returned view stays valid for the whole run and nothing has
// to be freed.
std::span<const VREX_TAMB_TABLE_ROW> _VrexTambTableRows() { return kTambDiagRows; }

// Fills the node's function table from the current facts. Media counts as not copper until
// transmit and receive are set up, so a fill before that leaves the cable slots empty and stores a
// transceiver loopback test. It has to be run again afterwards to pick up the cable tests.
uint32_t _VrexTambInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Every slot is decided on every fill: the table is not cleared between the gates.
    std::memset(static_cast<void*>(&node->Functions), 0, sizeof(node->Functions));
    const VREX_TAMB_FACTS facts = _VrexTambDescribe(node);
    // Order matters because each matching row overwrites its slot. MAC id 55 first gets the
    // generic VLAN test (20 and above) and then the client one (50 to 62). Copper with PHY type 4
    // on MAC id 70 first gets the Sunta cable quality function, then the M88 one from the rows for
    // 69 and above.
    for (const VREX_TAMB_TABLE_ROW& row : kTambDiagRows) {
        if (row.When(facts)) row.Store(node->Functions);
    }
    return KOP_SUCCESS;
}

// ---- the supported-test list ----

uint32_t _VrexTambGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    // On entry the count is the capacity of the id array. A null array is accepted only together
    // with a count of 0.
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const VREX_TAMB_FACTS f = _VrexTambDescribe(node);
    const uint64_t m = f.MacId;
    VrexSupportedTests tests(ids, *count);
    tests.Add(kTambTestRegister);
    // Stricter than the table row: flash mode 2 removes the EEPROM test from the list on every MAC
    // id, while the table leaves the slot empty for that mode on MAC id 70 only.
    if (m != 71 && f.FlashMode != kTambDiagNoNvmTestMode) tests.Add(kTambTestEeprom);
    KOP_FLASH_INFORMATION flash{};
    // The flash test is offered only when the flash window has a physical address; a zero address
    // counts as no window.
    if (KopGetFlashInfoStructure(handle, &flash) == KOP_SUCCESS && flash.FlashWindowPhysical != 0) {
        tests.Add(kTambTestFlash);
    }
    // With PHY resets blocked the list ends here, so at most the register, EEPROM and flash tests
    // are offered.
    if (KopCheckIfPhyResetIsBlocked(handle)) return tests.Finish(count);

    // The table fills the FIFO slot for every MAC id, so for these three the list alone withholds
    // the test.
    if (!TambDiagIn(m, {66, 67, 69})) tests.Add(kTambTestFifo);
    for (uint32_t id : {kTambTestInterrupt, kTambTestNetwork, kTambTestLink, kTambTestLoopback,
                        kTambTestExtendedLoopback, kTambTestRxFilters}) {
        tests.Add(id);
    }
    const uint32_t link_mode = KopGetLinkMode(handle);
    const bool sgmii = link_mode == TambDiagSgmii();
    bool phy_loopback = false;
    // MAC id 40 needs copper and other ids below 63 qualify outright. From 63 on the link mode
    // decides: copper and SerDes modes qualify, and SGMII does only with copper media or a plugged
    // SFP module. The default loopback mode depends on this entry.
    if (m == 40) {
        phy_loopback = f.Copper;
    } else if (m < 63) {
        phy_loopback = true;
    } else {
        phy_loopback = (sgmii && (f.Copper || _KopTambIsSfpModulePlugged(handle))) ||
                       link_mode == TambDiagCopperMode() || link_mode == TambDiagSerdesMode();
    }
    if (phy_loopback) tests.Add(kTambTestPhyLoopback);
    // Copper qualifies from MAC id 7 upwards; other adapters need the role from the identity
    // table. MAC id 69 must in addition be in SGMII mode, so in any other link mode it gets
    // neither the external loopback nor the TDR test.
    const bool external = (m >= 7 && f.Copper) || TambDiagHasRole(node, KOP_TAMB_ROLE_DIAG_EXT_LOOPBACK);
    if (external && (m != 69 || sgmii)) {
        tests.Add(kTambTestExternalLoopback);
        // TDR only where the table holds a cable test for the PHY: listed without one, it could
        // only answer "Not Implemented".
        if (node->Functions.VrexFuncTdrTest != nullptr) tests.Add(kTambTestTdr);
    }
    // MAC ids 6 to 8 are never listed, and 20 and 63 to 66 only with copper. MAC id 64 on fibre is
    // therefore left out, while 67 is listed with any media.
    const bool mac_loopback_copper_only = (m >= 63 && m <= 66) || m == 20;
    if (!(m >= 6 && m <= 8) && (!mac_loopback_copper_only || f.Copper)) tests.Add(kTambTestMacLoopback);
    // The role and the NVM location are checked first, so the EEPROM word is read only on adapters
    // that can have the mode. Both bits must be set: a word of 0x0004 masks to 0x0004, not 0x000C,
    // and the test is not listed.
    if (TambDiagHasRole(node, KOP_TAMB_ROLE_DIAG_OMV) && _KopTambIsNvmInFlash(handle)) {
        uint16_t word = 0;
        if (KopReadEeprom16(handle, kTambDiagOmvWord, &word) == KOP_SUCCESS &&
            (word & kTambDiagOmvBits) == kTambDiagOmvBits) {
            tests.Add(kTambTestOmv);
        }
    }
    const bool msix = TambDiagIn(m, {31, 63, 64, 66, 67, 69, 70, 71, 72});
    if (msix || m >= 20) {
        // MSI-X is limited to the ids named above, while the four offload tests go to every MAC id
        // from 20 on. MAC id 20 thus gets the offload tests without MSI-X.
        if (msix) tests.Add(kTambTestMsix);
        for (uint32_t id : {kTambTestTso, kTambTestVlan, kTambTestTxChecksum, kTambTestRxChecksum}) tests.Add(id);
    }
    const KopTambFamilyState* state = TambDiagState(node);
    // The second condition reads the type held in the family state, so an adapter outside MAC ids
    // 63 to 69 can still qualify. It needs the null test because the state is missing for handles
    // of other modules.
    if ((m >= 63 && m <= 69) || (state != nullptr && state->hw.mac.type == 21)) tests.Add(kTambTestZonq);
    if (m == 64) {
        tests.Add(kTambTestBcnTag);
        tests.Add(kTambTestBcnRxFilter);
    }
    // The Sunta PHYs have these two slots filled as well, but they only answer Not Implemented
    // there, so the tests are listed for the Ristel PHY alone.
    if (f.PhyType == kTambDiagRistelPhy) {
        tests.Add(kTambTestPhyPowerDown);
        tests.Add(kTambTestPhyLinkDisconnect);
    }
    // Pairs a capability mask with the test it unlocks. The mask 0xA000 is the IPsec bit 0x8000
    // plus 0x2000, so IPsec with TSO asks for more than plain IPsec does.
    static constexpr struct {
        uint32_t Capability;
        uint32_t Test;
    } kOffloads[] = {{0x4000, kTambTestWiresec}, {0x8000, kTambTestIpsec},        {0xA000, kTambTestIpsecTso},
                     {0x10000, kTambTestTimeSync}, {0x1000000, kTambTestRss}, {0x40000, kTambTestTupleFilter}};
    for (const auto& offload : kOffloads) {
        if (KopIsOffloadCapable(handle, offload.Capability)) tests.Add(offload.Test);
    }
    // The same limit as the table rows of these three tests; change both together, or a listed
    // test could have an empty slot.
    if (m >= 66) {
        for (uint32_t id : {kTambTestSctpCrc, kTambTestSctpRxCrc, kTambTestWakeUpFilters}) tests.Add(id);
    }
    // MAC id 69 also has the overheating alarm slot filled, but the test is offered on 67 only.
    if (m == 67) tests.Add(kTambTestHwAlarms);
    // The slot is filled from MAC id 67 on whatever the link mode; the list adds the copper link
    // mode as a condition and leaves out 69.
    if (m >= 67 && m != 69 && link_mode == TambDiagCopperMode()) tests.Add(kTambTestEee);
    if (m == 72) {
        for (uint32_t id : {kTambTestDmac, kTambTestQavBandwidth1Q, kTambTestQavBandwidth2Q,
                            kTambTestQavFetchConstTime, kTambTestQavPriority}) {
            tests.Add(id);
        }
    }
    // Differs from the MAC id 72 list by the shadow RAM and NVM security tests. The table fills
    // the shadow RAM slot for 72 too, where the list does not offer it.
    if (m == 70) {
        for (uint32_t id : {kTambTestShadowRam, kTambTestDmac, kTambTestNvmSecurity, kTambTestQavBandwidth1Q,
                            kTambTestQavBandwidth2Q, kTambTestQavFetchConstTime, kTambTestQavPriority}) {
            tests.Add(id);
        }
    }
    return tests.Finish(count);
}

// ---- the default loopback mode ----

uint32_t _VrexTambAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Copper in these facts follows the handle's own initialisation flags, whereas the choice
    // below is gated by the flags passed in. Both have to carry the transmit and receive bit for
    // the copper branch to be reached.
    const VREX_TAMB_FACTS f = _VrexTambDescribe(node);
    // Kept when transmit and receive are not being set up, unless one of the overrides at the end
    // applies.
    uint32_t mode = kTambDiagPhyLoopback;
    if ((init_flags & kTambDiagTxrxInit) != 0) {
        if (!VrexIsTestSupported(node, kTambTestPhyLoopback)) {
            mode = kTambDiagMacLoopback;
        } else if (!f.Copper) {
            // Matches the table: without copper, the transceiver loopback slot of MAC id 8 holds
            // the PHY loopback test, so that id defaults to PHY loopback, as does 6.
            mode = f.MacId == 8 || f.MacId == 6 ? kTambDiagPhyLoopback : kTambDiagTransceiverLoopback;
        } else {
            // Copper behind an SGMII link falls back to MAC loopback even though the PHY loopback
            // test is supported.
            mode = KopGetLinkMode(node->Handle) == TambDiagSgmii() ? kTambDiagMacLoopback : kTambDiagPhyLoopback;
        }
    }
    // These overrides come last and apply whatever the flags were. The MAC id range is tested
    // before the role: MAC id 55 with the special set-up role still ends with MAC loopback.
    if (f.MacId >= 53 && f.MacId <= 62) {
        mode = kTambDiagMacLoopback;
    } else if (TambDiagHasRole(node, KOP_TAMB_ROLE_SPECIAL_SETUP)) {
        mode = kTambDiagPhyLoopback;
    }
    node->DefaultLoopbackMode = mode;
    return KOP_SUCCESS;
}

// ---- link settings and statistics ----

uint32_t _VrexTambGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    // Clearing first gives every field not named below a defined zero. The size has to be set
    // after this, or it would be wiped.
    std::memset(link_settings, 0, sizeof(*link_settings));
    link_settings->Size = sizeof(*link_settings);
    link_settings->AutoNegEnabled = 1;
    // MAC id 72 advertises one more bit than the others: 0xAF is 0x2F with 0x80 added.
    link_settings->AutoNegAdvertisedSpeedDuplex = KopGetMacType(node->Handle) == 72 ? 0xAF : 0x2F;
    link_settings->AutoNegAdvertisedFlowControl = 1;
    link_settings->ForcedSpeedDuplex = 0;
    link_settings->LoopbackMode = 0;
    return KOP_SUCCESS;
}

// Meant to run once per node: the pointer is replaced without releasing an earlier buffer. Success
// is returned even when the allocation failed, so the return value says nothing about the buffer.
uint32_t _VrexTambAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A failed allocation leaves a null buffer, which the statistics getters report.
    node->HwStatistics = KOP_ALLOCATE(VREX_TAMB_HW_STATS_SIZE);
    return KOP_SUCCESS;
}

uint32_t _VrexTambGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    if (node->HwStatistics == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The status is returned at the end, after the three values have been copied from the buffer.
    // Callers must look at it before using them.
    const uint32_t status = KopGetAdapterStatistics(node->Handle, node->HwStatistics, VREX_TAMB_HW_STATS_SIZE);
    const auto* counters = static_cast<const uint64_t*>(node->HwStatistics);
    // The caller's array needs room for three entries, filled in the order 0x4074, CRC errors,
    // 0x4010.
    statistics[0] = counters[kTambDiagStat4074];
    statistics[1] = counters[kTambDiagCrcErrors];
    statistics[2] = counters[kTambDiagStat4];
    return status;
}

uint32_t _VrexTambGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    // Unlike the IEEE getter, a failed read leaves the caller's array untouched, and the specific
    // error code is replaced by the operator termination code.
    if (KopGetAdapterStatistics(node->Handle, node->HwStatistics, VREX_TAMB_HW_STATS_SIZE) != KOP_SUCCESS) {
        return VREX_OPERATOR_TERMINATION;
    }
    const auto* counters = static_cast<const uint64_t*>(node->HwStatistics);
    // The order of this list is the order of the output, and the caller's array must hold seven
    // entries. The last two are the neighbouring positions 42 and 43 of the packet pair.
    static constexpr uint32_t kPositions[] = {kTambDiagStat40F0, kTambDiagCrcErrors,      kTambDiagStat2,
                                              kTambDiagStat4074, kTambDiagStat4080,       kTambDiagPacketsPairLow,
                                              kTambDiagPacketsTx};
    for (size_t i = 0; i < std::size(kPositions); ++i) statistics[i] = counters[kPositions[i]];
    return KOP_SUCCESS;
}

uint32_t _VrexTambUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The refresh has to come before the counter is read, or the node would receive the count of
    // the previous update.
    KopUpdateTxRxStatistics(node->Handle, 1, 0);
    const uint64_t* counters = TambDiagCounters(node);
    // The total is assigned and not added, so repeated calls do not count packets twice. Without a
    // family state the old value stays and the call still succeeds.
    if (counters != nullptr) node->Statistics.PacketsSent = counters[kTambDiagPacketsTx];
    return KOP_SUCCESS;
}

uint32_t _VrexTambGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    // No refresh happens here: the value is as current as the last statistics update. A null node
    // yields null counters and is rejected by the same test as a null result pointer.
    const uint64_t* counters = TambDiagCounters(node);
    if (counters == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    *bytes = counters[kTambDiagOctetsRx];
    return KOP_SUCCESS;
}

uint32_t _VrexTambGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kTambDiagEntry, "Entering %s\n", __func__);
    // Reads the live family counters, not the node's statistics buffer, so it works without that
    // buffer having been allocated.
    const uint64_t* counters = TambDiagCounters(node);
    if (counters == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    *bytes = counters[kTambDiagOctetsTx];
    return KOP_SUCCESS;
}
