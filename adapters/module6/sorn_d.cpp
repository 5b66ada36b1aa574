// The switch family's diagnostics test table, its register, MSI-X, receive-checksum and flash tests,
// and the operations the diagnostics library runs through the table while it opens a switch adapter
// and while it runs tests.
#include "sorn_d.h"

#include <cstring>
#include <iterator>

#include "kop.h"
#include "sorn_i.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

// Supplies the switch family's side of the diagnostics library: one function fills the node's
// table with family operations and generic library tests, and the library then works through that
// table. Statistics operations refresh the driver's counters and copy out what the library wants.
// The hardware tests work on the device directly: the register test stops and resets the adapter
// around a generated script, and the MSI-X test saves what it overwrites and puts it back. The
// statistics buffer must be allocated before the basic statistics are read, since both use the
// same node field.
constexpr uint32_t kSornDiagEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kSornDiagFailure = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kSornDiagHardware = KOP_DEBUG_DIAGNOSTIC_FAILURES;

// _VrexSornGetBasicHwStats copies a raw buffer of this size into a sorn_counters, so the two must
// stay equal.
static_assert(sizeof(sorn_counters) == VREX_SORN_HW_STATS_SIZE);

// Test ids of the library's test-name table, in the order the family lists them.
constexpr uint32_t kSornDiagListedTests[] = {
    3,   // Register
    20,  // TX Checksum Offload
    21,  // RX Checksum Offload
    19,  // TSO
    17,  // Loopback
    56,  // Switch Loopback
    44,  // MSIX Interrupts
    41,  // RSS Offload
    22,  // VLAN
    61,  // Push Mode TX
    11,  // Link
};
constexpr uint32_t kSornDiagTestFlash = 63;  // listed when the global window is enabled

constexpr uint32_t kSornDiagSwitchLoopback = 6;
constexpr uint32_t kSornDiagGlobalCounterDrops = 4;

// Register test: per queue, the registers and the bits they keep.
struct SornDiagMatrixRow {
    uint32_t Register;
    uint32_t Mask;
};
// A mask of 0xFFFFFF80 leaves bits 6-0 out of the comparison, and 0x000FFF80 compares bits 19-7
// only. Each address is that of queue 0; the test adds the stride for the other queues.
constexpr SornDiagMatrixRow kSornDiagMatrix[] = {
    {0x8001, 0xFFFFFFFF}, {0x8000, 0xFFFFFF80}, {0x8002, 0x000FFF80}, {0x4001, 0xFFFFFFFF},
    {0x4000, 0xFFFFFF80}, {0x4002, 0x000FFF80}, {0x400E, 0x0000FFFF}, {0x800D, 0x0000FFFF},
};
constexpr uint32_t kSornDiagQueues = 256;
constexpr uint32_t kSornDiagQueueStride = 0x40;
// The patterns are complements, so each compared bit is checked once as 1 and once as 0.
constexpr uint32_t kSornDiagPatterns[] = {0xAAAAAAAA, 0x55555555};
// 256 queues times 8 registers, 2 commands and 2 patterns make 8192 script lines. Adding a row or
// a pattern changes the product and stops the build until the line count matches.
static_assert(kSornDiagQueues * std::size(kSornDiagMatrix) * 2 * std::size(kSornDiagPatterns) ==
              VREX_SORN_REGISTER_SCRIPT_LINES);

// MSI-X test registers (word indices).
constexpr uint32_t kSornIrqMask = 0x0007;
constexpr uint32_t kSornIrqMaskValue = 0x55555555;
constexpr uint32_t kSornIrqModeratorControl = 0x12000;
constexpr uint32_t kSornIrqModeratorSelect = 0x400;
constexpr uint32_t kSornIrqRxQueueWord = 0x4008;
constexpr uint32_t kSornIrqTxQueueWord = 0x8008;
constexpr uint32_t kSornIrqQueueWordValue = 0x300;
constexpr uint32_t kSornIrqEntries = 0x11000;  // + 4 v: address low, address high, data, vector control
constexpr uint32_t kSornIrqRaise = 0x12400;    // + v
// The range from 0x12400 to 0x126FF covers 768 registers, while the vector tests use only the
// first 256 of them.
constexpr uint32_t kSornIrqRaiseLast = 0x126FF;
constexpr uint32_t kSornIrqRaiseValue = 0x90000000;
constexpr uint32_t kSornIrqVectors = 256;
constexpr uint32_t kSornIrqMessage = 0xDEADBEAF;
// The configuration dword at the start of the capability carries message control in its upper
// half, so its bit 31 is the standard MSI-X enable bit.
constexpr uint32_t kSornIrqMsiXEnable = 0x80000000;
// Eleven reads with a 10 microsecond pause after each miss give a message about 110 microseconds
// to arrive.
constexpr uint32_t kSornIrqReads = 11;
constexpr uint32_t kSornIrqReadGapUs = 10;

// Receive checksum: the descriptor's status bits (the low word of its second half).
constexpr uint32_t kSornRxChecksumDone = 0x18;
constexpr uint32_t kSornRxChecksumErrors = 0xC000;

// Flash: the base module's bank flag and its pointer words.
constexpr uint32_t kSornFlashBankFlag = 0x0B;
constexpr uint32_t kSornFlashActivePointer = 0x01;
constexpr uint32_t kSornFlashBankAPointer = 0x15;
constexpr uint32_t kSornFlashBankBPointer = 0x19;
// Only the low 24 bits of a pointer word take part in the comparison.
constexpr uint32_t kSornFlashPointerBits = 0x00FFFFFF;

// The family state of a handle module 6 opened, else null.
KopSornFamilyState* SornDiagState(VREX_ADAPTER_NODE* node) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The handle is validated before it is dereferenced on the next line.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    // The release function serves as the family's identity. Only a handle with this one has state
    // of the type returned here, so another family's handle yields null.
    if (handle->Functions.ReleaseAdapter != _KopSornReleaseAdapter) return nullptr;
    return _KopSornGetFamilyState(handle);
}

// The counters of the current transmit queue, after a refresh; null when there are none.
const sorn_queue_counters* SornDiagCurrentQueue(VREX_ADAPTER_NODE* node) {
    KopSornFamilyState* state = SornDiagState(node);
    if (state == nullptr) return nullptr;
    // The counters below are those of the last refresh, so without this call the caller would see
    // old numbers.
    KopUpdateTxRxStatistics(node->Handle, 1, 1);
    const uint32_t queue = KopGetCurrentTxQueue(node->Handle);
    // A queue index outside the PF's array is answered with null, which callers treat as having no
    // counters. The pointer refers to the live driver state, not to a copy.
    return queue < SORN_PF_QUEUES ? &state->Statistics.q[queue] : nullptr;
}

uint32_t SornDiagRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // No status reaches the caller, only a log entry, so the variable starts at 0 to give a failed
    // read a defined value.
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, reg, &value) != KOP_SUCCESS) {
        KopDebugPrint(kSornDiagHardware, "Failed to read register 0x%05X\n", reg);
    }
    return value;
}

void SornDiagWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    if (KopWriteMacRegister32(handle, reg, value) != KOP_SUCCESS) {
        KopDebugPrint(kSornDiagHardware, "Failed to write register 0x%05X\n", reg);
    }
}

// The registers the MSI-X test writes (other than its raise registers, which only trigger), kept to
// be written back afterwards with the interrupt mode.
class SornDiagIrqSaved {
public:
    // The order of the reads is the only record of which value belongs to which register. Restore
    // must walk through the same sequence, so any register added here has to be added there at the
    // same place.
    void Save(KOP_ADAPTER_HANDLE handle) {
        uint32_t n = 0;
        Values[n++] = SornDiagRead(handle, kSornIrqMask);
        Values[n++] = SornDiagRead(handle, kSornIrqModeratorControl);
        // The two queue words are stored in pairs, receive before transmit: queue 0 takes indexes
        // 2 and 3, queue 1 takes 4 and 5.
        for (uint32_t q = 0; q < kSornDiagQueues; ++q) {
            Values[n++] = SornDiagRead(handle, kSornIrqRxQueueWord + kSornDiagQueueStride * q);
            Values[n++] = SornDiagRead(handle, kSornIrqTxQueueWord + kSornDiagQueueStride * q);
        }
        for (uint32_t k = 0; k < kEntryWords; ++k) Values[n++] = SornDiagRead(handle, kSornIrqEntries + k);
    }
    void Restore(KOP_ADAPTER_HANDLE handle) const {
        uint32_t n = 0;
        SornDiagWrite(handle, kSornIrqMask, Values[n++]);
        SornDiagWrite(handle, kSornIrqModeratorControl, Values[n++]);
        for (uint32_t q = 0; q < kSornDiagQueues; ++q) {
            SornDiagWrite(handle, kSornIrqRxQueueWord + kSornDiagQueueStride * q, Values[n++]);
            SornDiagWrite(handle, kSornIrqTxQueueWord + kSornDiagQueueStride * q, Values[n++]);
        }
        // The vector entries go back last, after the mask, the moderator control and the queue
        // words.
        for (uint32_t k = 0; k < kEntryWords; ++k) SornDiagWrite(handle, kSornIrqEntries + k, Values[n++]);
    }

private:
    static constexpr uint32_t kEntryWords = 4 * kSornIrqVectors;
    // Two single registers, 512 queue words and 1024 entry words make 1538 values, about 6 KB,
    // which the MSI-X test keeps on the heap and not on the stack.
    uint32_t Values[2 + 2 * kSornDiagQueues + kEntryWords] = {};
};

// The receive-filter slot takes further arguments the generic test does not use.
uint32_t SornDiagTestRxFilters(VREX_ADAPTER_NODE* node, int32_t* /*stop*/, void* /*first*/, void* /*second*/,
                               void* /*third*/, void* /*fourth*/) {
    return _VrexGenericTestRxFilters(node);
}

}  // namespace

uint32_t _VrexSornInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Slots not assigned below keep their earlier content, as the table is not cleared here. The
    // function touches no hardware, so it needs nothing but the node.
    VREX_ADAPTER_FUNCTIONS& table = node->Functions;
    // The family's loopbacks and the library's transmit and receive tests.
    table.VrexFuncLoopback = _VrexSornLoopback;
    table.VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceiveSamePacket;
    table.VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    table.VrexFuncCustomBlastTransmit = _VrexCustomBlastTransmit;
    // Statistics, link settings, the open's own step.
    table.VrexFuncUpdateTxStats = _VrexSornUpdateTxStats;
    table.VrexFuncAllocateHwStats = _VrexSornAllocateHwStats;
    table.VrexFuncGetDefaultLinkSettings = _VrexSornGetDefaultLinkSettings;
    table.VrexFuncReceiveAndCheckIpv4Checksum = _VrexSornReceiveAndCheckIpv4Checksum;
    table.VrexFuncAdapterSpecificInit = _VrexSornAdapterSpecificInit;
    table.VrexFuncTestLoopback = _VrexSornTestLoopback;
    table.VrexFuncTestSwitchLoopback = _VrexSornTestWpcLoopback;
    table.VrexFuncTestAdapterRegisters = _VrexSornTestAdapterRegisters;
    table.VrexFuncTestForLink = _VrexGenericTestForLink;
    table.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    table.VrexFuncTestBlastTransmit = _VrexGenericTestBlastTransmit;
    table.VrexFuncTestReceive = _VrexGenericTestReceive;
    table.VrexFuncPerformBerTransmit = _VrexGenericPerformBerTransmit;
    table.VrexFuncPerformBerReceive = _VrexGenericPerformBerReceive;
    table.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    table.VrexFuncTestSender = _VrexGenericTestSender;
    table.VrexFuncTestResponder = _VrexGenericTestResponder;
    table.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    table.VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    table.VrexFuncPreconfiguredLoopbackTest = _VrexSornPreconfiguredLoopbackTest;
    // The library's offload, VLAN and filter tests.
    table.VrexFuncTestTxChecksumOffload = _VrexGenericTestTxChecksumOffload;
    table.VrexFuncTestVlan = _VrexGenericTestVlan;
    table.VrexFuncTestRxChecksumOffload = _VrexGenericTestRxChecksumOffload;
    table.VrexFuncTestRxFilters = SornDiagTestRxFilters;
    table.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    table.VrexFuncGetTotalBytesTransmitted = _VrexSornGetTotalBytesTransmitted;
    table.VrexFuncGetTotalBytesReceived = _VrexSornGetTotalBytesReceived;
    table.VrexFuncGetSupportedTests = _VrexSornGetSupportedTests;
    table.VrexFuncTestRssOffload = _VrexGenericTestRssOffload;
    table.VrexFuncTestAdapterMsiXInterrupts = _VrexSornTestMsiXInterrupts;
    table.VrexFuncTestPushMode = _VrexSornTestPushMode;
    table.VrexFuncTestFlash = _VrexSornTestFlash;
    table.VrexFuncGetBasicHwStats = _VrexSornGetBasicHwStats;
    return KOP_SUCCESS;
}

// ---- table operations ----

uint32_t _VrexSornAllocateHwStats(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->HwStatistics != nullptr) return KOP_SUCCESS;  // a second open keeps its buffer
    // Only the buffer size is given; the other layout fields are zero, empty or null.
    const VREX_FAMILY_STATISTICS layout{VREX_SORN_HW_STATS_SIZE, nullptr, 0, 0, 0, {}, {}, 0, nullptr};
    return _VrexFamilyAllocateHwStats(node, layout);
}

uint32_t _VrexSornAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t /*init_flags*/) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The family's loopback default is the switch loopback, the same number that
    // kSornDiagSwitchLoopback names.
    node->DefaultLoopbackMode = kSornDiagSwitchLoopback;
    return KOP_SUCCESS;
}

uint32_t _VrexSornGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    // A null ids array is accepted as long as *count is 0, because then no entry is promised to be
    // writable.
    if (node == nullptr || count == nullptr || (ids == nullptr && *count != 0)) return KOP_INVALID_PARAMETER;
    VrexSupportedTests tests(ids, *count);
    for (uint32_t id : kSornDiagListedTests) tests.Add(id);
    const KopSornFamilyState* state = SornDiagState(node);
    // The flash test is added after the eleven fixed ones, making twelve. A handle that module 6
    // did not open has no state here and so lists no flash test.
    if (state != nullptr && state->GlobalWindowEnabled != 0) tests.Add(kSornDiagTestFlash);
    return tests.Finish(count);
}

uint32_t _VrexSornGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    // The status of the query is not passed on: KOP_SUCCESS from this function says only that the
    // arguments were not null.
    static_cast<void>(_KopSornGetLinkSettings(node->Handle, link_settings));
    return KOP_SUCCESS;
}

uint32_t _VrexSornUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // PacketsSent is replaced by the driver's running total, not increased by it. Without counters
    // it keeps its earlier value and the call still succeeds.
    if (const sorn_queue_counters* q = SornDiagCurrentQueue(node)) node->Statistics.PacketsSent = q->tx_packets.count;
    return KOP_SUCCESS;
}

uint32_t _VrexSornGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    // *bytes is written only when counters exist, so a caller should set it beforehand to be able
    // to rely on it after KOP_SUCCESS.
    if (const sorn_queue_counters* q = SornDiagCurrentQueue(node)) *bytes = q->tx_bytes.count;
    return KOP_SUCCESS;
}

// The receive side of the queue whose index is the current transmit queue.
uint32_t _VrexSornGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    if (const sorn_queue_counters* q = SornDiagCurrentQueue(node)) *bytes = q->rx_bytes.count;
    return KOP_SUCCESS;
}

uint32_t _VrexSornGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    // The driver fills the node's own buffer, so _VrexSornAllocateHwStats has to have run. A
    // failed query is reported as VREX_OPERATOR_TERMINATION and leaves the caller's array
    // unwritten.
    if (KopGetAdapterStatistics(node->Handle, node->HwStatistics, VREX_SORN_HW_STATS_SIZE) != KOP_SUCCESS) {
        return VREX_OPERATOR_TERMINATION;
    }
    sorn_counters counters;
    std::memcpy(&counters, node->HwStatistics, sizeof(counters));
    uint64_t drops = 0, received = 0, sent = 0;
    // The sums run over all queues in the structure, unlike the byte totals above, which follow
    // the current transmit queue alone.
    for (const sorn_queue_counters& q : counters.q) {
        drops += q.rx_drops.count;
        received += q.rx_packets.count;
        sent += q.tx_packets.count;
    }
    // The caller's array must hold seven 64-bit values, 56 bytes. The order is fixed: queue drops,
    // one global counter, three zeros, packets received, packets sent.
    const uint64_t basic[7] = {drops, counters.global[kSornDiagGlobalCounterDrops].count, 0, 0, 0, received, sent};
    std::memcpy(statistics, basic, sizeof(basic));
    return KOP_SUCCESS;
}

// ---- register test ----

uint32_t _VrexSornTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_register, int32_t* /*stop*/) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The patterns overwrite queue registers that a running adapter would be using, so traffic has
    // to stop before the script runs.
    KopStopAdapter(handle);
    uint32_t status = KOP_SUCCESS;
    uint32_t line = 1;
    for (uint32_t q = 0; q < kSornDiagQueues && status == KOP_SUCCESS; ++q) {
        for (const SornDiagMatrixRow& row : kSornDiagMatrix) {
            // Register 0x8001 of queue 2 is 0x8001 + 0x40 * 2 = 0x8081.
            const uint32_t reg = row.Register + kSornDiagQueueStride * q;
            for (uint32_t pattern : kSornDiagPatterns) {
                // Each compare directly follows its own write; grouping the writes would let the
                // second pattern overwrite the first before it was checked.
                for (uint32_t command : {VREX_SCRIPT_WRITE, VREX_SCRIPT_COMPARE}) {
                    // After a failed addition the inner loops run out without adding anything, and
                    // the outer loop then stops on its own condition.
                    if (status == KOP_SUCCESS) {
                        status = _VrexAddRegisterScriptLine(node, command, VREX_SCRIPT_CSR, reg, pattern, row.Mask,
                                                            line++);
                    }
                }
            }
        }
    }
    uint32_t failing = 0;
    uint32_t value_read = 0;
    uint32_t failing_line = 0;
    // The script runs only if it was built in full. Otherwise the three results stay 0, and the
    // caller receives 0 as the failing register along with the error status.
    if (status == KOP_SUCCESS) status = VrexRunRegisterScript(node, &failing, &value_read, &failing_line);
    if (failing_register != nullptr) *failing_register = failing;
    // Freeing the script and resetting the adapter happen on success and on failure alike, so no
    // test pattern stays behind in the queue registers.
    _VrexFreeRegisterScript(node);
    KopResetAdapter(handle);
    return status;
}

// ---- MSI-X test ----

uint32_t _VrexSornTestAdapterMsiXSingleInterrupt(VREX_ADAPTER_NODE* node, uint32_t vector, bool enabled) {
    // Points the vector's table entry at a word of host memory, raises the vector and watches for
    // the message to land there. No interrupt handler is involved: an MSI-X interrupt is itself a
    // memory write, so its arrival can be seen in the word.
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint64_t physical = 0;
    void* word = KopAllocateDeviceDmaMemory(handle, sizeof(uint32_t), sizeof(uint32_t), &physical, __FILE__, __LINE__);
    if (word == nullptr) {
        KopDebugPrint(kSornDiagFailure, "%s: Could not allocate DMA memory to save current MSIx vector\n", __func__);
        return VREX_INTERRUPT_TEST_FAILED;
    }
    const uint32_t entry = kSornIrqEntries + 4 * vector;
    SornDiagWrite(handle, kSornIrqModeratorControl, vector | kSornIrqModeratorSelect);
    // The word is cleared before the entry points to it, so a value left in the memory cannot pass
    // for the message.
    KopKMemset(word, 0, sizeof(uint32_t));
    SornDiagWrite(handle, entry, static_cast<uint32_t>(physical));
    SornDiagWrite(handle, entry + 1, static_cast<uint32_t>(physical >> 32));
    SornDiagWrite(handle, entry + 2, kSornIrqMessage);
    // Bit 0 of the vector control word is the mask bit. It is written last, so the vector is not
    // opened before its address and data are in place.
    SornDiagWrite(handle, entry + 3, enabled ? 0 : 1);
    // Reading any register pushes the posted writes out, so the entry is complete before the
    // vector is raised.
    SornDiagRead(handle, 0);
    SornDiagWrite(handle, kSornIrqRaise + vector, kSornIrqRaiseValue);
    bool seen = false;
    for (uint32_t k = 0; k < kSornIrqReads && !seen; ++k) {
        uint32_t message = 0;
        // The device writes the word through DMA, so it is copied out afresh on each pass.
        KopKtoUMemcpy(&message, word, sizeof(message));
        seen = message == kSornIrqMessage;
        if (!seen) KopDelayMicroseconds(kSornIrqReadGapUs);
    }
    KopFreeDeviceDmaMemory(handle, word, __FILE__, __LINE__);
    SornDiagWrite(handle, entry, 0);
    SornDiagWrite(handle, entry + 1, 0);
    SornDiagWrite(handle, entry + 3, 1);
    // The result says only whether the message arrived. For a masked vector the caller therefore
    // expects VREX_INTERRUPT_TEST_FAILED.
    return seen ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
}

uint32_t _VrexSornTestMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || node->Handle == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const char* name = __func__;
    uint32_t interrupt_mask = 0, table_offset = 0, capability = 0;
    uint64_t table_bar = 0;
    uint8_t present = 0;
    // This query comes before anything is changed, so returning here leaves nothing to restore.
    if (KopGetMsiXCapabilities(handle, &interrupt_mask, &table_bar, &table_offset, &capability, &present) !=
            KOP_SUCCESS ||
        present == 0) {
        KopDebugPrint(kSornDiagFailure, "%s: Could not find MSIx capability\n", name);
        return VREX_INTERRUPT_TEST_FAILED;
    }
    // Everything the test writes goes back afterwards: the registers, the internal vector table and
    // the interrupt mode in the capability.
    auto* saved = static_cast<SornDiagIrqSaved*>(KOP_ALLOCATE(sizeof(SornDiagIrqSaved)));
    if (saved == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    saved->Save(handle);
    uint32_t saved_control = 0;
    // The capability is a byte offset, while the configuration calls take a dword index: 0xB0
    // becomes 0x2C.
    const uint32_t control_index = capability / 4;
    // Remembered so that the old control word is written back only if it was really read;
    // otherwise the initial 0 would go into the configuration space.
    const bool control_read = KopReadPciConfig32(node->Location, control_index, &saved_control) == KOP_SUCCESS;

    for (uint32_t q = 0; q < kSornDiagQueues; ++q) {
        SornDiagWrite(handle, kSornIrqRxQueueWord + kSornDiagQueueStride * q, kSornIrqQueueWordValue);
        SornDiagWrite(handle, kSornIrqTxQueueWord + kSornDiagQueueStride * q, kSornIrqQueueWordValue);
    }
    SornDiagWrite(handle, kSornIrqMask, kSornIrqMaskValue);
    SornDiagWrite(handle, kSornIrqModeratorControl, kSornIrqModeratorSelect);
    uint32_t result = KOP_SUCCESS;
    // A failure here does not return at once. It sets result, which skips the raising and the
    // vector loop and falls through to the restoring steps at the end.
    if (KopWritePciConfig32(node->Location, control_index, kSornIrqMsiXEnable) != KOP_SUCCESS) {
        KopDebugPrint(kSornDiagFailure, "%s: Failed to write to PCI config space\n", name);
        result = VREX_INTERRUPT_TEST_FAILED;
    }
    if (result == KOP_SUCCESS) {
        for (uint32_t reg = kSornIrqRaise; reg <= kSornIrqRaiseLast; ++reg) {
            SornDiagWrite(handle, reg, kSornIrqRaiseValue);
        }
    }
    // Each vector is tested twice, first open and then masked, and the first failure of either
    // kind ends the loop. A full pass makes 512 single tests.
    for (uint32_t v = 0; v < kSornIrqVectors && result == KOP_SUCCESS; ++v) {
        result = _VrexSornTestAdapterMsiXSingleInterrupt(node, v, true);
        if (result != KOP_SUCCESS) {
            KopDebugPrint(kSornDiagFailure, "%s: MSIx Interrupt Test (vector enabled): Failed. (Vector: %d)\n", name,
                          static_cast<int>(v));
            break;
        }
        // A masked vector must hold its message back.
        const uint32_t masked = _VrexSornTestAdapterMsiXSingleInterrupt(node, v, false);
        // Success is the wrong outcome for a masked vector, since it means that the message got
        // through. It is turned into a test failure, and any other unexpected code is passed on
        // unchanged.
        if (masked != VREX_INTERRUPT_TEST_FAILED) {
            KopDebugPrint(kSornDiagFailure, "%s: MSIx Interrupt Test (vector blocked): Failed. (Vector: %d)\n", name,
                          static_cast<int>(v));
            result = masked == KOP_SUCCESS ? VREX_INTERRUPT_TEST_FAILED : masked;
        }
    }
    // Every path that took a saved copy arrives here, whatever the result, so new code in between
    // must not return early.
    if (control_read) KopWritePciConfig32(node->Location, control_index, saved_control);
    saved->Restore(handle);
    KOP_FREE(saved);
    return result;
}

// ---- receive checksum and flash ----

uint32_t _VrexSornReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* /*stop*/, uint8_t* checksum_good) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    // The library does the receiving and checking; this function contributes the family's
    // descriptor bits, 0x18 for a completed checksum check and 0xC000 for errors.
    return _VrexReceiveAndCheckIpv4Errors(node, parameters, checksum_good, kSornRxChecksumDone, kSornRxChecksumErrors,
                                          kSornDiagFailure, nullptr);
}

uint32_t _VrexSornTestFlash(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kSornDiagEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The checksum comes first, so the pointer comparison below runs only on an image that has
    // passed it.
    if (KopValidateEepromChecksum(handle) != KOP_SUCCESS) {
        KopDebugPrint(kSornDiagFailure, "Flash test failed because checksums were incorrect\n");
        return VREX_FLASH_TEST_FAILED;
    }
    uint8_t flag = 0;
    uint32_t active = 0, bank_a = 0, bank_b = 0;
    // A pointer that cannot be read is no good pointer.
    const bool read = KopReadFlash8(handle, kSornFlashBankFlag, &flag) == KOP_SUCCESS &&
                      KopReadFlash32(handle, kSornFlashActivePointer, &active) == KOP_SUCCESS &&
                      KopReadFlash32(handle, kSornFlashBankAPointer, &bank_a) == KOP_SUCCESS &&
                      KopReadFlash32(handle, kSornFlashBankBPointer, &bank_b) == KOP_SUCCESS;
    // Bit 0 of the flag selects the bank whose pointer should be active: 0x01 selects bank B, and
    // 0x02 selects bank A because bit 0 is clear.
    const uint32_t expected = (flag & 1) != 0 ? bank_b : bank_a;
    // The upper byte is ignored, so 0x80012000 and 0x00012000 count as the same pointer. A failed
    // read is tested first, as the values may then still be their initial zeros, which would
    // compare equal.
    if (!read || (active & kSornFlashPointerBits) != (expected & kSornFlashPointerBits)) {
        KopDebugPrint(kSornDiagFailure, "Flash test failed because pointers were incorrect\n");
        return VREX_FLASH_TEST_FAILED;
    }
    return KOP_SUCCESS;
}
