// Running a diagnostic test by its id, the test-name table, the supported-test list and the
// preconfigured loopback tests.
#include "vrexengine_i.h"
#include "vrexops.h"

// VrexRunFindName walks this table until it meets the closing row, so a new row has to go before
// the 0xFFFFFFFF entry. The ids are the numbers that VrexRunById switches on, with 9 and 10 left
// out. A row gives an id a name but does not make it runnable: 7 is named here and still ends in
// the default branch of VrexRunById.
const VREX_TEST_NAME VrexTestNameString[] = {
    {1, "EEPROM"},
    {2, "FIFO"},
    {3, "Register"},
    {4, "Interrupt"},
    {5, "MAC Loopback"},
    {6, "PHY Loopback"},
    {7, "Tranceiver Loopback"},
    {8, "External Loopback"},
    {11, "Link"},
    {12, "Network"},
    {13, "TDR"},
    {14, "IPSecurity"},
    {15, "Modem"},
    {16, "Corvant(R) OMV"},
    {17, "Loopback"},
    {18, "Extended Loopback"},
    {19, "TSO"},
    {20, "TX Checksum Offload"},
    {21, "RX Checksum Offload"},
    {22, "VLAN"},
    {23, "Zonq"},
    {24, "NFS"},
    {25, "DCE"},
    {26, "Rx Queues"},
    {27, "Wiresec"},
    {28, "IPSec"},
    {29, "IPSec w/ TSO"},
    {30, "Time Sync"},
    {31, "Rx Filters"},
    {32, "5 tuple filter Offload"},
    {33, "SCTP Crc Offload"},
    {34, "BCN CM Tag Offload"},
    {35, "Short BCN Rx Filters"},
    {36, "BCN RX Filter"},
    {37, "RSC Offload"},
    {38, "IOV"},
    {39, "FCoE Tx/Rx Features"},
    {40, "SCTP Rx CRC Offload"},
    {41, "RSS Offload"},
    {42, "PHY Power Down"},
    {43, "PHY Link Disconnect"},
    {44, "MSIX Interrupts"},
    {45, "Steerplan filter Offload"},
    {46, "Wake Up Filters"},
    {47, "HW Alarms"},
    {48, "EEE"},
    {49, "Shadow RAM"},
    {50, "DMAC"},
    {51, "QAV Bandwidth 1Q"},
    {52, "QAV Bandwidth 2Q"},
    {53, "QAV Priority"},
    {54, "QAV Fetch Const Time"},
    {55, "NVM Security"},
    {56, "Switch Loopback"},
    {57, "NVGRE Filtering"},
    {58, "NVGRE Offload"},
    {59, "VXLAN Filtering"},
    {60, "VXLAN Offload"},
    {61, "Push Mode TX"},
    {62, "RDMA"},
    {63, "FLASH"},
    {64, "NVM Autoload"},
    {65, "PCS PHY Loopback"},
    {66, "Port VLAN"},
    {0xFFFFFFFF, "Unknown"},
};

namespace {

constexpr uint32_t kVrexRunProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexRunDefaultIntervalMs = 500;
// The highest id is 66, so a list of 66 entries still leaves space for the id 17 that
// VrexGetSupportedTests may append.
constexpr uint32_t kVrexRunIdCount = 67;  // room for every id of the name table
constexpr uint32_t kVrexRunInitFirmwareInterface = 0x10000000;

// The test-name row of an id, or null (the search stops at the closing row).
const VREX_TEST_NAME* VrexRunFindName(uint64_t id) {
    // The loop ends before the closing row is compared, so a search for 0xFFFFFFFF gives null and
    // not the "Unknown" row. The comparison is made at 64 bits: 0x100000005 does not match row 5.
    for (const VREX_TEST_NAME* row = VrexTestNameString; row->Id != 0xFFFFFFFF; ++row) {
        if (row->Id == id) return row;
    }
    return nullptr;
}

// The ids whose progress callback runs inside the engine's loops.
bool VrexRunEngineCallback(uint64_t id) { return id == 5 || id == 6 || id == 12 || id == 65; }

// Reads *stop without a null check, so callers must pass a real flag: VrexPerformDiagnosticTest
// substitutes a local one and the public wrappers refuse null. A flag that is already 1 is refused
// because VrexOpsRunLoopback sets it to 0 as it starts, which would lose the stop request.
uint32_t VrexRunGenericLoopback(VREX_ADAPTER_NODE* node, int32_t* stop, bool pcs) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (*stop == 1) return KOP_INVALID_PARAMETER;
    if (pcs) {
        KopDebugPrint(kVrexRunProgress, "Using generic preconfigured PHY PCS loopback\n");
        return VrexTestPcsPhyLoopback(node, nullptr, 0, nullptr, stop, _VrexBuiltInLoopbackRecord());
    }
    KopDebugPrint(kVrexRunProgress, "Using generic preconfigured Switch loopback\n");
    return VrexTestSwitchLoopback(node, nullptr, 0, nullptr, stop, _VrexBuiltInLoopbackRecord());
}

// A null node gives KOP_INVALID_PARAMETER and an empty slot KOP_NOT_IMPLEMENTED. The node
// expression is evaluated several times, so pass a plain variable. The slot is called directly, so
// steps that a public wrapper adds around it, such as raising TestState, do not happen on this
// path.
#define VREX_RUN_SLOT(node, slot, ...)                                                                 \
    ((node) == nullptr ? KOP_INVALID_PARAMETER                                                        \
                       : (node)->Functions.slot != nullptr ? (node)->Functions.slot(__VA_ARGS__) \
                                                           : KOP_NOT_IMPLEMENTED)

// A missing slot counts as nothing to check, while a real failure of the fan slot ends the test
// before the overheating slot runs. An adapter with neither slot gets KOP_NOT_IMPLEMENTED twice
// and the answer is KOP_SUCCESS.
uint32_t VrexRunHwAlarms(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = VREX_RUN_SLOT(node, VrexFuncTestFanFailure, node, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) return status;
    status = VREX_RUN_SLOT(node, VrexFuncTestOverheatingAlarms, node);
    return status == KOP_NOT_IMPLEMENTED ? KOP_SUCCESS : status;
}

// stop must not be null, since some branches read it straight away. The meaning of argument
// depends on the id: it points to a 32-bit value for 12, is a character buffer for 13 and is
// handed on untouched for 8 and 14; the other ids ignore it. value is used by id 8 alone.
uint32_t VrexRunById(VREX_ADAPTER_NODE* node, uint64_t id, int32_t* stop, void* argument, uint64_t value,
                     KOP_LINK_SETTINGS* defaults) {
    switch (id) {
        case 1: return VrexTestEeprom(node);
        case 2: return VrexTestFifo(node, stop);
        case 3: {
            uint32_t word = 0;
            return VrexTestAdapterRegisters(node, &word, stop);
        }
        case 4: return VrexTestAdapterInterrupt(node);
        case 5: return VrexPreconfiguredMacLoopbackTest(node, stop);
        case 6: return VrexPreconfiguredPhyLoopbackTest(node, stop);
        case 8:
            if (argument == nullptr) return VREX_LOOPBACK_FAILED;
            return VREX_RUN_SLOT(node, VrexFuncExternalLoopbackTest, node, argument, value, stop);
        case 11: return VrexTestForLink(node, stop);
        case 12:
            // With an argument, autonegotiation is switched on and advertises the given 32-bit
            // value. Without one, the defaults read by VrexPerformDiagnosticTest are used
            // unchanged.
            if (argument != nullptr) {
                defaults->AutoNegEnabled = 1;
                defaults->AutoNegAdvertisedSpeedDuplex = *static_cast<const uint32_t*>(argument);
            }
            return VrexRunNetworkTest(node, defaults, stop);
        case 13: return VrexTdrTest(node, static_cast<char*>(argument), stop);
        case 14:
            if (argument == nullptr) return KOP_INVALID_PARAMETER;
            return VrexTestIpSecurity(node, argument, stop);
        case 15: return VrexTestForModem(node, stop);
        case 16: return VrexTestOmv(node);
        case 17: return VrexPreconfiguredLoopbackTest(node, stop);
        case 18: return VrexPreconfiguredExtendedLoopbackTest(node, stop);
        case 19:
            KopDebugPrint(kVrexRunProgress, "Calling Preconfigured Tso Test\n");
            return VrexRunPreconfiguredLoopbackTest(node, stop);
        case 20: return VrexTestTxChecksumOffload(node, nullptr, stop);
        case 21: return VrexTestRxChecksumOffload(node, nullptr, stop);
        case 22: return VrexTestVlan(node, nullptr, stop);
        case 23: return VrexTestZonqSupportInHw(node, nullptr, stop);
        case 24: return VrexTestNfsPacketIdentification(node, nullptr, stop);
        case 25: return VrexTestDceArbiters(node, nullptr, stop);
        case 26: return VrexTestMultipleRxQueues(node, nullptr, stop);
        case 27: return VrexTestMacSecOffload(node, nullptr, stop);
        case 28: return VrexTestIpSecOffload(node, nullptr, stop);
        case 29: return VrexTestIpSecWithTsoOffload(node, nullptr, stop);
        case 30: return VrexTestTimeSyncSupportinHw(node, nullptr, stop);
        case 31:
            // The slot is reached without its wrapper, so the check for a stop already requested
            // that VrexTestRxFilters makes is repeated here.
            if (*stop == 1) return KOP_INVALID_PARAMETER;
            return VREX_RUN_SLOT(node, VrexFuncTestRxFilters, node, stop, nullptr, nullptr, nullptr, nullptr);
        case 32: return VrexTestTupleOffload(node, nullptr, stop);
        case 33: return VrexTestSctpTxCrcOffload(node, nullptr, stop);
        case 34: return VrexTestBcnTx(node, nullptr, stop);
        // Ids 35 and 36 run the same function; the 1 or 2 is what tells them apart.
        case 35: return VrexTestBcnRx(node, nullptr, 1, stop);
        case 36: return VrexTestBcnRx(node, nullptr, 2, stop);
        case 37: return VrexTestRscOffload(node, nullptr, stop);
        case 38: return VREX_RUN_SLOT(node, VrexFuncTestIov, node, stop);
        case 39: return VrexTestFcoeTxRxFeatures(node, nullptr, stop);
        case 40: return VrexTestSctpRxCrcOffload(node, nullptr, stop);
        case 41: return VrexTestRssOffload(node, nullptr, stop);
        case 42: return VREX_RUN_SLOT(node, VrexFuncTestPhyPowerDown, node);
        case 43: return VREX_RUN_SLOT(node, VrexFuncTestLinkDisconnect, node, 1, nullptr, nullptr, nullptr, nullptr);
        case 44: return VrexTestAdapterMsiXInterrupts(node);
        case 45: return VrexTestSteerplanOffload(node, nullptr, stop);
        case 46: return VrexTestWakeUpFilters(node, stop, nullptr, nullptr);
        case 47: return VrexRunHwAlarms(node);
        case 48: return VREX_RUN_SLOT(node, VrexFuncTestEee, node, nullptr, nullptr, stop);
        case 49: return VrexTestShadowRam(node);
        case 50: return VrexTestDmac(node);
        case 51: return VrexTestQavStreamReservation1Queue(node, nullptr, stop);
        case 52: return VrexTestQavStreamReservation2Queues(node, nullptr, stop);
        case 53: return VrexTestQavPriority(node, nullptr, stop);
        case 54: return VrexTestQavConstantFetchTime(node, nullptr, stop);
        case 55: return VrexTestFlashSecurity(node);
        case 56: return VrexRunGenericLoopback(node, stop, false);
        case 57: return VrexTestNvgreFiltering(node, nullptr, stop);
        case 58: return VrexTestNvgreOffload(node, nullptr, stop);
        case 59: return VrexTestVxlanFiltering(node, nullptr, stop);
        case 60: return VrexTestVxlanOffload(node, nullptr, stop);
        case 61:
            KopDebugPrint(kVrexRunProgress, "VrexTestPushMode\n");
            return VREX_RUN_SLOT(node, VrexFuncTestPushMode, node, stop);
        case 62: return VREX_RUN_SLOT(node, VrexFuncPreconfiguredPeBasicTest, node);
        case 63: return VrexTestFlash(node);
        case 64: return VREX_RUN_SLOT(node, VrexFuncVerifyNvmAutoload, node, stop);
        case 65: return VrexRunGenericLoopback(node, stop, true);
        case 66: return VrexTestPortVlan(node, nullptr, stop);
        default: return KOP_NOT_IMPLEMENTED;  // 7, 9, 10 and unknown ids
    }
}

}  // namespace

// Fields not set here stay 0, and some of those zeros matter: DontResetAdapter 0 makes
// VrexOpsRunLoopback reset the adapter first, and both queue numbers select queue 0.
// VerifyReceiveData makes that function turn compare failures into a failed test, and
// ClearStatsCounts has the statistics cleared before the run.
VREX_TXRX_PARAMETERS _VrexBuiltInLoopbackRecord() {
    VREX_TXRX_PARAMETERS record{};
    record.PacketsToSend = 50000;
    record.PacketSize = 1008;
    record.MinRandomPacketSize = 100;
    record.MaxRandomPacketSize = 1024;
    record.HwStatErrorThreshold = 1;
    // The low 16 bits are 1. VrexOpsUsesCallerData looks for 3 there, so this format does not ask
    // for a caller's buffer, which fits the null data and length 0 that the generic loopbacks
    // pass.
    record.PacketFormat = 0xFFFFFFFFFF020001;
    record.PacketVerifyPercentage = 100;
    record.ClearStatsCounts = 1;
    record.StopOnDescWbError = 1;
    record.ConfirmEveryTransmit = 1;
    record.ContinueOnMissingPacket = 1;
    record.GenerateRandomPacketData = 1;
    record.GenerateRandomPayloadData = 1;
    record.GenerateRandomPacketSize = 1;
    record.StopOnHwStatError = 1;
    record.VerifyReceiveData = 1;
    return record;
}

// Sets up the stop flag and the progress callback, lets VrexRunById do the test, logs a failure by
// name and takes the callback down again. VrexRunEngineCallback decides between two kinds of
// callback, and setup and teardown must both ask it, or the wrong kind is undone. The test's
// status is returned unchanged.
uint32_t VrexPerformDiagnosticTest(VREX_ADAPTER_NODE* node, VREX_TXRX_CALLBACK callback, uint32_t interval_ms,
                                   uint64_t test_id, int32_t* stop, void* argument, uint64_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "VrexPerformDiagnosticTest");
    KOP_LINK_SETTINGS defaults{};
    if (node != nullptr) VrexGetDefaultLinkSettings(node, &defaults);
    int32_t own = 0;
    // A null stop gets a local flag, so the tests can work through a valid pointer. The flag is
    // then set to 0, which also drops a 1 left from an earlier run; with it the preconfigured
    // loopbacks would refuse to start.
    int32_t* flag = stop != nullptr ? stop : &own;
    *flag = 0;

    uint32_t interval = interval_ms != 0 ? interval_ms : kVrexRunDefaultIntervalMs;
    uint32_t timer_id = 0;
    bool timer = false;
    if (callback != nullptr) {
        if (VrexRunEngineCallback(test_id)) {
            if (node != nullptr && node->Callback == nullptr) {
                node->CallbackInterval = interval;
                node->Callback = callback;
                node->CallbackContext = node;
                node->CallbackLastTime = 0;
            }
        } else {
            // The other ids get a timer. If it cannot be registered, timer stays false: the test
            // still runs, without progress calls, and the teardown has nothing to unregister.
            timer = KopRegisterTimerCallback(callback, &interval, node, &timer_id) == KOP_SUCCESS;
        }
    }

    const uint32_t status = VrexRunById(node, test_id, flag, argument, value, &defaults);

    if (status != KOP_SUCCESS) {
        const VREX_TEST_NAME* row = VrexRunFindName(test_id);
        // Ids without a row fail without a log line: 9 returns KOP_NOT_IMPLEMENTED silently, while
        // 7 is logged by its name.
        if (row != nullptr) {
            const char* text = KopGetStatusText(status);
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Test '%s' failed 0x%x (%s)\n", row->Name, status,
                          text != nullptr ? text : "");
        }
    }
    if (callback != nullptr) {
        if (VrexRunEngineCallback(test_id)) {
            if (node != nullptr) {
                node->CallbackInterval = 0;
                node->Callback = nullptr;
                node->CallbackContext = nullptr;
                node->CallbackLastTime = 0;
            }
        } else if (timer) {
            KopUnregisterTimerCallback(timer_id);
        }
        // Waits one interval after the callback is taken down. Id 5 with a callback and
        // interval_ms 0 takes 500 ms longer than the test itself; without a callback there is no
        // wait.
        KopDelayMilliseconds(interval);
    }
    return status;
}

const char* VrexGetTestName(uint32_t test_id) {
    const VREX_TEST_NAME* row = VrexRunFindName(test_id);
    return row != nullptr ? row->Name : "Unknown";
}

// count is input and output: on entry it holds the room in ids, later the number of ids listed. A
// first call with ids null gets 67 and KOP_NOT_ENOUGH_SPACE, so a caller can size its array.
// Outside driverless mode the list comes from the adapter's slot.
uint32_t VrexGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    if (node == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    if (ids == nullptr) {
        *count = kVrexRunIdCount;
        return KOP_NOT_ENOUGH_SPACE;
    }
    if (KopIsDriverlessMode()) {
        // Only the tests that need no transmit and receive resources.
        const bool module5 = _KopModuleIsDeviceSupported(&node->Location, 5);
        const bool module7 = _KopModuleIsDeviceSupported(&node->Location, 7);
        uint32_t n = 0;
        if (!module5 || (node->InitFlags & kVrexRunInitFirmwareInterface) != 0) {
            if (*count >= 1) ids[0] = 1;
            if (*count >= 2) ids[1] = 3;
            n = 2;
        }
        if (!module5 && !module7 && n < *count) ids[n] = 2;
        return KOP_INVALID_PARAMETER;
    }
    if (node->Functions.VrexFuncGetSupportedTests == nullptr) return KOP_NOT_IMPLEMENTED;
    // The slot gets the same count pointer for its result, so the size of the caller's array has
    // to be saved first.
    const uint32_t room = *count;
    const uint32_t status = node->Functions.VrexFuncGetSupportedTests(node, count, ids);
    if (status != KOP_SUCCESS) return status;
    const uint32_t listed = *count;
    // listed < room keeps ids[listed] inside the caller's array. A full array is returned as the
    // slot left it, without id 17.
    if (listed >= 1 && listed <= 66 && listed < room) {
        bool loopback = false;
        for (uint32_t i = 0; i < listed; ++i) loopback = loopback || ids[i] == 5 || ids[i] == 6 || ids[i] == 56;
        if (loopback) {
            // Id 17 picks one of the MAC, PHY or switch loopbacks, so it is offered when at least
            // one of 5, 6 or 56 is listed. With 10 ids in an array of 67 it goes into ids[10] and
            // the count becomes 11.
            ids[listed] = 17;
            *count = listed + 1;
        }
    }
    return KOP_SUCCESS;
}

bool VrexIsTestSupported(VREX_ADAPTER_NODE* node, uint32_t test_id) {
    // Starts as zeros, so entries that were not filled match no id of the name table, which begins
    // at 1.
    uint32_t ids[kVrexRunIdCount] = {};
    uint32_t count = kVrexRunIdCount;
    VrexGetSupportedTests(node, &count, ids);
    // The second bound protects the local array if the slot reports more than 67 ids.
    for (uint32_t i = 0; i < count && i < kVrexRunIdCount; ++i) {
        if (ids[i] == test_id) return true;
    }
    return false;
}

// ---- preconfigured loopbacks ----

uint32_t VrexPreconfiguredMacLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncPreconfiguredLoopbackTest != nullptr) {
        // This slot takes 0 for MAC and 1 for PHY. KOP_NOT_IMPLEMENTED from it is treated like an
        // empty slot and leads to the generic test; another failure is final, so a failed test is
        // not run a second time in generic form.
        const uint32_t status = node->Functions.VrexFuncPreconfiguredLoopbackTest(node, 0, stop);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    KopDebugPrint(kVrexRunProgress, "Using generic preconfigured MAC loopback\n");
    return VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, _VrexBuiltInLoopbackRecord());
}

uint32_t VrexPreconfiguredPhyLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncPreconfiguredLoopbackTest != nullptr) {
        const uint32_t status = node->Functions.VrexFuncPreconfiguredLoopbackTest(node, 1, stop);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    KopDebugPrint(kVrexRunProgress, "Using generic preconfigured PHY loopback\n");
    // Media type 0 runs the PHY loopback; other values run the transceiver loopback instead.
    if (KopGetMediaType(node->Handle) != 0) {
        return VrexTestTcvrLoopback(node, nullptr, 0, nullptr, stop, _VrexBuiltInLoopbackRecord());
    }
    return VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, _VrexBuiltInLoopbackRecord());
}

uint32_t VrexPreconfiguredPcsPhyLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    return VrexRunGenericLoopback(node, stop, true);
}

uint32_t VrexPreconfiguredSwitchLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    return VrexRunGenericLoopback(node, stop, false);
}

uint32_t VrexPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    // Modes 2 and 3 lead to the PHY loopback and 6 to the switch loopback. The remaining modes
    // fall back to MAC, the one choice that is checked against the supported list first: mode 0
    // without id 5 answers KOP_NOT_IMPLEMENTED.
    switch (node->DefaultLoopbackMode) {
        case 2:
        case 3:
            return VrexPreconfiguredPhyLoopbackTest(node, stop);
        case 6:
            KopDebugPrint(kVrexRunProgress, "And here comes the Switch loopback test...\n");
            return VrexPreconfiguredSwitchLoopbackTest(node, stop);
        default:
            if (VrexIsTestSupported(node, 5)) return VrexPreconfiguredMacLoopbackTest(node, stop);
            return KOP_NOT_IMPLEMENTED;
    }
}

uint32_t VrexPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    auto slot = node->Functions.VrexFuncPreconfiguredExtendedLoopbackTest;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    // Differs from VrexPreconfiguredLoopbackTest in having no switch branch, so mode 6 goes the
    // MAC way, and no generic test to fall back on. The slot takes 1 for PHY and 0 for MAC.
    if (node->DefaultLoopbackMode == 2 || node->DefaultLoopbackMode == 3) {
        return slot(node, 1, stop, nullptr, nullptr, nullptr);
    }
    if (VrexIsTestSupported(node, 5)) return slot(node, 0, stop, nullptr, nullptr, nullptr);
    return KOP_NOT_IMPLEMENTED;
}

uint32_t VrexRunPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    KopResetAdapter(node->Handle);
    // Saved so that the adapter gets this offload mode back after the test, whatever the result.
    const uint32_t mode = KopGetOffloadMode(node->Handle);
    KopSetOffloadMode(node->Handle, 0x2000);
    KopSetTxDescriptorType(node->Handle, 1);
    VREX_TXRX_PARAMETERS record{};
    record.PacketsToSend = 50000;
    record.PacketSize = 1008;
    record.MinRandomPacketSize = 64;
    KopCalculateMaxPacketSize(node->Handle, &record.MaxRandomPacketSize);
    record.HwStatErrorThreshold = 1;
    record.EnableOffloads = 0x2000;
    record.PacketFormat = 0xFFFFFFFFFF060001;
    record.ClearStatsCounts = 1;
    record.StopOnDescWbError = 1;
    record.ConfirmEveryTransmit = 1;
    // The adapter was reset at the start of this function. Without this field VrexOpsRunLoopback
    // would reset it again, after the offload mode and descriptor type had been set.
    record.DontResetAdapter = 1;
    record.ContinueOnMissingPacket = 1;
    record.GenerateRandomPacketData = 1;
    record.GenerateRandomPayloadData = 1;
    record.GenerateRandomPacketSize = 1;
    record.StopOnHwStatError = 1;
    record.VerifyReceiveData = 1;
    const uint32_t status = VrexTestLoopback(node, nullptr, 0, nullptr, stop, record);
    KopSetOffloadMode(node->Handle, mode);
    return status;
}
