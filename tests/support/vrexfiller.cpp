/*
 * Fills a diagnostics node's function table with test implementations whose answers and call log
 * live in one shared configuration. Constructing a VrexFillerModule resets that configuration and
 * registers the filler for an adapter module. When the filler runs on a node, it stores the engine
 * and peer functions first, so a later store wins wherever both set the same slot. Recording slots
 * log their arguments and return a configured answer, while the others work on the node and its
 * device. Options that choose slots must be set after the module is constructed and before the
 * table is filled.
 */
#include "support/vrexfiller.h"

#include <cstring>

#include "support/datafamily.h"
#include "vrexengine_i.h"
#include "vrexpeer_i.h"

namespace {
// File-local names live in their own namespace, so that a unity build of the support files keeps them apart.
namespace vrexfiller {

// The destructor of VrexFillerModule leaves this alone, so recorded calls stay readable until the
// next module is constructed.
VrexFillerConfig g_filler;

constexpr uint32_t kFillerForcedSpeed = 0x8000;
constexpr uint32_t kFillerModeMac = 1, kFillerModePhy = 2, kFillerModeTcvr = 3, kFillerModeSwitch = 6,
                   kFillerModePcs = 7;
// The IEEE statistics record of the test device: six 64-bit counters in BAR 0 registers.
constexpr uint32_t kFillerIeeeRegister = 0x5100;
constexpr uint32_t kFillerIeeeCounters = 6;

// Queued answers are used up from the front, one per recorded feature call. With two answers
// queued, the third call and those after it get the fixed FeatureAnswer.
uint32_t NextFeatureAnswer() {
    if (g_filler.FeatureAnswers.empty()) return g_filler.FeatureAnswer;
    uint32_t answer = g_filler.FeatureAnswers.front();
    g_filler.FeatureAnswers.erase(g_filler.FeatureAnswers.begin());
    return answer;
}

// Logs copies of the structures, so a test can look at them after the caller has changed or freed
// its own. The Has flags tell a null argument from a structure full of zeros.
void Record(uint32_t slot, const VREX_TXRX_PARAMETERS* parameters, const KOP_LINK_SETTINGS* link_settings,
            uint32_t value) {
    VrexFillerCall call;
    call.Slot = slot;
    if (parameters != nullptr) {
        call.HasParameters = true;
        call.Parameters = *parameters;
    }
    if (link_settings != nullptr) {
        call.HasLinkSettings = true;
        call.LinkSettings = *link_settings;
    }
    call.Value = value;
    g_filler.Calls.push_back(call);
}

// The family's loopback: prepare the adapter with the port in the loopback mode (a link reset in
// the adapter preparation), run the lock-step test against the node's own address, and give the
// port its settings back.
uint32_t FillerTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                            KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop,
                            uint32_t loopback_mode) {
    // This check comes before the argument check, so in recording mode even a null node is logged
    // and the device is left untouched. The loopback variants share slot 16 in the log; the mode
    // stored as Value tells them apart.
    if (g_filler.RecordLoopbacks) {
        Record(16, parameters, link_settings, loopback_mode);
        return g_filler.LoopbackAnswer;
    }
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_LINK_SETTINGS saved{};
    saved.Size = sizeof(saved);
    // Must be read before the loopback settings are applied, because this is what the port gets
    // back at the end.
    const bool have_saved = KopGetLinkSettings(node->Handle, &saved) == KOP_SUCCESS;

    KOP_LINK_SETTINGS loopback{};
    // Works on a copy, so that writing the loopback mode below leaves the caller's settings as
    // they were.
    if (link_settings != nullptr) {
        loopback = *link_settings;
    } else {
        loopback.Size = sizeof(loopback);
        loopback.ForcedSpeedDuplex = kFillerForcedSpeed;
    }
    loopback.LoopbackMode = loopback_mode;
    _VrexStartAdapterForTest(node, parameters, &loopback, 1);

    // Remains the result when the table holds no lock-step test.
    uint32_t status = KOP_NOT_IMPLEMENTED;
    if (node->Functions.VrexFuncTestTransmitAndReceiveLockStep != nullptr) {
        static const uint8_t kNoAddress[6] = {};
        // A station address of six zero bytes counts as not set, and the test then gets a null
        // destination instead.
        const uint8_t* destination =
            std::memcmp(node->MacAddress, kNoAddress, sizeof(kNoAddress)) != 0 ? node->MacAddress : nullptr;
        status = node->Functions.VrexFuncTestTransmitAndReceiveLockStep(node, parameters, destination, data_length,
                                                                         data, stop);
    }
    // Runs whether the test passed or failed. The result of this reset is not passed on, so the
    // caller sees the status of the test itself.
    if (have_saved) KopResetLink(node->Handle, &saved, nullptr);
    return status;
}

// One body gives each mode's slot a function of its own. Mode counts only when link_settings is
// null; otherwise the LoopbackMode in the settings wins, even if it is 0. The PHY slot (Mode 2)
// called with settings that say 1 therefore runs in mode 1.
template <uint32_t Mode>
uint32_t FillerModeLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                            KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop) {
    const uint32_t mode = link_settings != nullptr ? link_settings->LoopbackMode : Mode;
    return FillerTestLoopback(node, parameters, link_settings, data_length, data, stop, mode);
}

// Requests a statistics update before reading, so the order of the two calls matters. The record
// is cleared first, so it holds zeros when the node is null; the callers turn false into
// KOP_NOT_IMPLEMENTED.
bool ReadFamilyStatistics(VREX_ADAPTER_NODE* node, DataFamilyStatistics* statistics) {
    *statistics = DataFamilyStatistics{};
    if (node == nullptr) return false;
    KopUpdateTxRxStatistics(node->Handle, 1, 1);
    return KopGetAdapterStatistics(node->Handle, statistics, sizeof(*statistics)) == KOP_SUCCESS;
}

uint32_t FillerUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                             uint32_t /*queue*/) {
    DataFamilyStatistics statistics{};
    if (!ReadFamilyStatistics(node, &statistics)) return KOP_NOT_IMPLEMENTED;
    // Overwritten with the adapter's total, not raised by the count argument, so a repeated call
    // does not count the same frames twice.
    node->Statistics.PacketsSent = statistics.TxFrames;
    return KOP_SUCCESS;
}

// The output is written only on success. A null pointer gives KOP_INVALID_PARAMETER, and
// statistics that cannot be read give KOP_NOT_IMPLEMENTED.
uint32_t FillerBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    if (bytes == nullptr) return KOP_INVALID_PARAMETER;
    DataFamilyStatistics statistics{};
    if (!ReadFamilyStatistics(node, &statistics)) return KOP_NOT_IMPLEMENTED;
    *bytes = statistics.TxBytes;
    return KOP_SUCCESS;
}

uint32_t FillerBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    if (bytes == nullptr) return KOP_INVALID_PARAMETER;
    DataFamilyStatistics statistics{};
    if (!ReadFamilyStatistics(node, &statistics)) return KOP_NOT_IMPLEMENTED;
    *bytes = statistics.RxBytes;
    return KOP_SUCCESS;
}

// Can be called twice, first for the size and then for the list. With three tests configured and a
// count of 2, it stores no IDs, sets count to 3 and returns KOP_NOT_ENOUGH_SPACE; a second call
// with room for 3 succeeds. Null ids gives that status even when the list is empty.
uint32_t FillerGetSupportedTests(VREX_ADAPTER_NODE* /*node*/, uint32_t* count, uint32_t* ids) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    const auto needed = static_cast<uint32_t>(g_filler.SupportedTests.size());
    if (ids == nullptr || *count < needed) {
        *count = needed;
        return KOP_NOT_ENOUGH_SPACE;
    }
    for (uint32_t i = 0; i < needed; ++i) ids[i] = g_filler.SupportedTests[i];
    *count = needed;
    return KOP_SUCCESS;
}

uint32_t FillerGetDefaultLinkSettings(VREX_ADAPTER_NODE* /*node*/, KOP_LINK_SETTINGS* link_settings) {
    if (link_settings == nullptr) return KOP_INVALID_PARAMETER;
    *link_settings = g_filler.DefaultLinkSettings;
    return KOP_SUCCESS;
}

uint32_t FillerAllocateHwStats(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Allocates only when the node has no record yet, so a repeated call keeps the existing one
    // and leaks nothing.
    if (node->HwStatistics == nullptr) node->HwStatistics = KOP_ALLOCATE(sizeof(DataFamilyStatistics));
    return KOP_SUCCESS;
}

uint32_t FillerAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t /*init_flags*/) {
    // Copied when this runs, so a later change to the configuration does not reach this node.
    node->DefaultLoopbackMode = g_filler.DefaultLoopbackMode;
    return KOP_SUCCESS;
}

// Six 64-bit counters (48 bytes) from the device's IEEE statistics registers.
uint32_t FillerGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    // Each counter takes two 32-bit registers, low half first: counter 5 is read from 0x5128 and
    // 0x512C. A failed read ends the loop at once, with the earlier counters already stored.
    for (uint32_t i = 0; i < kFillerIeeeCounters; ++i) {
        uint32_t low = 0;
        uint32_t high = 0;
        uint32_t status = KopReadMacRegister32(node->Handle, kFillerIeeeRegister + 8 * i, &low);
        if (status == KOP_SUCCESS) status = KopReadMacRegister32(node->Handle, kFillerIeeeRegister + 8 * i + 4, &high);
        if (status != KOP_SUCCESS) return status;
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 2 and low 1 give 0x200000001.
        statistics[i] = uint64_t{high} << 32 | low;
    }
    return KOP_SUCCESS;
}

// The cable closes the loop: the port goes back to its plain settings.
uint32_t FillerSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t /*setup*/,
                                     VREX_TXRX_PARAMETERS* /*parameters*/, VREX_TXRX_ADAPTER_ENTRY* /*list*/) {
    // Counted before the null check, so a rejected call counts too.
    ++g_filler.SetupExternalLoopbackCalls;
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A copy, so clearing the loopback mode leaves the configured defaults alone.
    KOP_LINK_SETTINGS settings = g_filler.DefaultLinkSettings;
    settings.LoopbackMode = 0;
    uint32_t status = KopResetLink(node->Handle, &settings, nullptr);
    // A port that comes back without a link is accepted here; other failures are passed on.
    return status == KOP_ADAPTER_HAS_NO_LINK ? KOP_SUCCESS : status;
}

// The EEPROM test over the test device's checksum word.
uint32_t FillerTestEeprom(VREX_ADAPTER_NODE* node) {
    return _VrexGenericTestEepromChecksum(node, kDataFamilyEepromChecksumWord);
}

// The register matrix of the test device: read-write registers of its plain register file and
// the station address, and the read-only version register.
uint32_t FillerTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* /*last_register*/, int32_t* stop) {
    VREX_REGISTER_TEST_ENTRY matrix[] = {
        {0x6000, 0xFFFFFFFF, 0xA5A5A5A5, 0, 0xFFFFFFFF, 0xA5A5A5A5, 0, 1, 0},
        {0x6004, 0xFFFFFFFF, 0x5A5A5A5A, 0, 0xFFFFFFFF, 0x5A5A5A5A, 0, 1, 0},
        {0x2010, 0xFFFFFFFF, 0x00FF00FF, 0, 0xFFFFFFFF, 0x00FF00FF, 0, 1, 0},
        {0x0004, 0xFFFFFFFF, 0x54455354, 0, 0, 0, 0, 0, 0},
    };
    // The station address goes back after the test.
    uint32_t address = 0;
    // Has to come before the matrix runs, because the third row tests this same register.
    KopReadMacRegister32(node->Handle, 0x2010, &address);
    // Takes the place of the stop flag when the caller passes none, so the matrix run gets a valid
    // pointer either way.
    int32_t own = 0;
    // The status is kept rather than returned at once, so that the address is written back after a
    // failed run as well.
    const uint32_t status = _VrexRunMacRegisterTestMatrix(node, matrix, sizeof(matrix) / sizeof(matrix[0]),
                                                          stop != nullptr ? stop : &own);
    KopWriteMacRegister32(node->Handle, 0x2010, address);
    return status;
}

// The slot number is a template argument because the function type has no parameter for it. The
// node is not used, so the call reaches neither the adapter nor the device.
template <uint32_t Slot>
uint32_t FillerFeature(VREX_ADAPTER_NODE* /*node*/, VREX_TXRX_PARAMETERS* parameters,
                       KOP_LINK_SETTINGS* link_settings, int32_t* /*stop*/) {
    Record(Slot, parameters, link_settings, 0);
    return NextFeatureAnswer();
}

// Takes a filter index where the other feature tests take link settings, so it cannot share
// FillerFeature or have a row in kFeatureSlots. The index is logged as Value.
uint32_t FillerBcnRx(VREX_ADAPTER_NODE* /*node*/, VREX_TXRX_PARAMETERS* parameters, uint32_t filter_index,
                     int32_t* /*stop*/) {
    Record(63, parameters, nullptr, filter_index);
    return NextFeatureAnswer();
}

// The feature slots by their index in the table.
struct FeatureSlot {
    uint32_t Slot;
    // A pointer to member, so that one loop can store into whichever table field belongs to the
    // slot.
    VREX_FEATURE_TEST VREX_ADAPTER_FUNCTIONS::*Member;
    VREX_FEATURE_TEST Recorder;
};

// The three parts of a row must agree: the number selects the row, the member is the field
// written, and the template argument is the slot that appears in the log.
constexpr FeatureSlot kFeatureSlots[] = {
    {49, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestTxChecksumOffload, FillerFeature<49>},
    {51, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestPortVlan, FillerFeature<51>},
    {52, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestZonqSupportInHw, FillerFeature<52>},
    {53, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestDceArbiters, FillerFeature<53>},
    {54, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestMultipleRxQueues, FillerFeature<54>},
    {55, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestRxChecksumOffload, FillerFeature<55>},
    {56, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestNfsPacketIdentification, FillerFeature<56>},
    {59, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestMacSecOffload, FillerFeature<59>},
    {60, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestIpSecOffload, FillerFeature<60>},
    {61, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestIpSecWithTsoOffload, FillerFeature<61>},
    {64, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestBcnTx, FillerFeature<64>},
    {66, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestTimeSyncSupportinHw, FillerFeature<66>},
    {68, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestSctpTxCrcOffload, FillerFeature<68>},
    {69, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestSctpRxCrcOffload, FillerFeature<69>},
    {71, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestRscOffload, FillerFeature<71>},
    {83, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestTupleOffload, FillerFeature<83>},
    {84, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestRssOffload, FillerFeature<84>},
    {85, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestFcoeTxRxFeatures, FillerFeature<85>},
    {87, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestSteerplanOffload, FillerFeature<87>},
    {88, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestNvgreFiltering, FillerFeature<88>},
    {89, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestNvgreOffload, FillerFeature<89>},
    {90, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestVxlanFiltering, FillerFeature<90>},
    {91, &VREX_ADAPTER_FUNCTIONS::VrexFuncTestVxlanOffload, FillerFeature<91>},
};
constexpr uint32_t kBcnRxSlot = 63;

// A slot number without a recorder leaves the table unchanged and reports nothing.
void StoreRecorder(VREX_ADAPTER_FUNCTIONS& f, uint32_t slot) {
    if (slot == kBcnRxSlot) {
        f.VrexFuncTestBcnRx = FillerBcnRx;
        return;
    }
    for (const FeatureSlot& entry : kFeatureSlots) {
        if (entry.Slot == slot) f.*entry.Member = entry.Recorder;
    }
}

}  // namespace vrexfiller
}  // namespace

// Returns the live configuration. New answers apply from the next call that reads them, but a
// changed choice of slots takes effect only when a table is filled.
VrexFillerConfig& VrexFiller() { return vrexfiller::g_filler; }

uint32_t VrexFillerInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    using namespace vrexfiller;
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& f = node->Functions;
    VrexFillerStoreEngine(&f);
    VrexFillerStorePeer(&f);

    f.VrexFuncSetupExternalLoopback = FillerSetupExternalLoopback;
    f.VrexFuncUpdateTxStats = FillerUpdateTxStats;
    f.VrexFuncAllocateHwStats = FillerAllocateHwStats;
    f.VrexFuncGetDefaultLinkSettings = FillerGetDefaultLinkSettings;
    f.VrexFuncGetIeeeStats = FillerGetIeeeStats;
    f.VrexFuncAdapterSpecificInit = FillerAdapterSpecificInit;
    f.VrexFuncTestLoopback = FillerTestLoopback;
    f.VrexFuncTestPhyLoopback = FillerModeLoopback<kFillerModePhy>;
    f.VrexFuncTestPcsPhyLoopback = FillerModeLoopback<kFillerModePcs>;
    f.VrexFuncTestMacLoopback = FillerModeLoopback<kFillerModeMac>;
    f.VrexFuncTestSwitchLoopback = FillerModeLoopback<kFillerModeSwitch>;
    f.VrexFuncTestTcvrLoopback = FillerModeLoopback<kFillerModeTcvr>;
    f.VrexFuncTestEeprom = FillerTestEeprom;
    f.VrexFuncTestAdapterRegisters = FillerTestAdapterRegisters;
    f.VrexFuncGetTotalBytesTransmitted = FillerBytesTransmitted;
    f.VrexFuncGetTotalBytesReceived = FillerBytesReceived;
    // When the option leaves this out, the slot keeps whatever it held before this line.
    if (!g_filler.NoSupportedTestsSlot) f.VrexFuncGetSupportedTests = FillerGetSupportedTests;
    if (g_filler.PreconfiguredLoopback != nullptr) f.VrexFuncPreconfiguredLoopbackTest = g_filler.PreconfiguredLoopback;
    // With NoFeatureSlots set, RecordingSlots is not applied here either.
    if (!g_filler.NoFeatureSlots) {
        VrexFillerStoreFeature(&f);
        // The feature tests the test family has no generic test for record their calls.
        for (uint32_t slot : {51u, 54u, 56u}) StoreRecorder(f, slot);
        // Comes last, so that a recorder asked for by the test replaces the feature test stored in
        // that slot above.
        VrexFillerStoreRecording(&f);
    }
    return KOP_SUCCESS;
}

// Reads RecordingSlots anew each time, so it can also add recorders to a table that is already
// filled.
void VrexFillerStoreRecording(VREX_ADAPTER_FUNCTIONS* functions) {
    if (functions == nullptr) return;
    for (uint32_t slot : vrexfiller::g_filler.RecordingSlots) vrexfiller::StoreRecorder(*functions, slot);
}

// The configuration is reset before the filler is registered, so options set earlier are lost. It
// is shared by all modules: constructing a second VrexFillerModule also wipes the settings and
// call log of the first.
VrexFillerModule::VrexFillerModule(uint32_t module) : Module_(module) {
    vrexfiller::g_filler = VrexFillerConfig{};
    _VrexSetTableFillerForTests(module, VrexFillerInitAdapterFunctions);
}

// Registers null for the module, so that the filler does not carry over into later tests.
VrexFillerModule::~VrexFillerModule() { _VrexSetTableFillerForTests(Module_, nullptr); }
