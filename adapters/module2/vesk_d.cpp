// The first 10G family's diagnostics: the test table filler and the family's register, interrupt,
// MAC loopback and EEPROM tests, the supported-test list and the statistics glue.
#include "vesk_d.h"

#include <cstring>

#include "kop.h"
#include "vesk_i.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexpeer_i.h"

namespace {

// Plugs the first 10G family into the diagnostics engine: _VrexVeskInitAdapterFunctions puts this
// family's functions and the shared _VrexGeneric tests into the node's table, and the engine calls
// them from there. The tests reach the hardware through node->Handle. The register test ends in a
// reset, while the interrupt and MAC loopback tests leave the adapter stopped. The statistics
// functions share one description, kVeskDiagStatistics, whose counters come from VeskDiagCounters
// and so only from handles that module 2 opened.
constexpr uint32_t kVeskDiagLog = KOP_DEBUG_DIAGNOSTIC;
// Ims enables causes, Imc masks them, Icr reports what is pending and Ics raises a cause by
// software.
constexpr uint32_t kVeskDiagImc = 0x98, kVeskDiagIms = 0x90, kVeskDiagIcr = 0x80, kVeskDiagIcs = 0x88;
constexpr uint32_t kVeskDiagMacLoopback = 1;
// Sizes in bytes, not counter counts. The family block and the generic block are different
// layouts, so an index into one means nothing in the other.
constexpr uint32_t kVeskDiagFamilyBytes = KOP_VESK_FAMILY_STATISTICS * sizeof(uint64_t);
constexpr uint32_t kVeskDiagGenericBytes = KOP_VESK_GENERIC_STATISTICS * sizeof(uint64_t);
// Indexes of 64-bit counters in the generic block, not byte offsets: counter 17 starts at byte
// 136.
constexpr uint32_t kVeskDiagTxPackets = 17, kVeskDiagRxBytes = 8, kVeskDiagTxBytes = 25;
// Kept out of the fixed list because it is reported only for adapters with a flash address.
constexpr uint32_t kVeskDiagFlashTest = 63;
constexpr uint32_t kVeskDiagFixedTests[] = {1, 3, 4, 12, 5, 11};  // EEPROM, Register, Interrupt, Network, MAC Loopback, Link

// Interrupt cause bits the interrupt test sets and expects (bit 9 for MAC type 0x20001).
constexpr bool VeskDiagTestsCause(uint32_t bit, uint64_t mac_type) {
    // Bits 5 and 8 are skipped for every MAC type, so seven causes are tested normally and eight
    // on 0x20001.
    return bit <= 4 || bit == 6 || bit == 7 || (bit == 9 && mac_type == 0x20001);
}

// The family state of a handle module 2 opened, else null.
KopVeskFamilyState* VeskDiagState(VREX_ADAPTER_NODE* node) {
    // The order matters: the handle is read from the node, and its function table is looked at
    // only once the handle has proved valid.
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    // The release function serves as the mark of the owning module. Another module's handle may
    // carry a family state of another layout, which must not be read as KopVeskFamilyState.
    if (node->Handle->Functions.ReleaseAdapter != _KopVeskReleaseAdapter) return nullptr;
    return _KopVeskGetFamilyState(node->Handle);
}

// The generic statistics block (the layout the node's statistics buffer has).
const uint64_t* VeskDiagCounters(VREX_ADAPTER_NODE* node) {
    // Returns a pointer, not a copy, so a later read through it sees later counts. Null means that
    // the handle is not this family's.
    KopVeskFamilyState* state = VeskDiagState(node);
    return state == nullptr ? nullptr : state->GenericStatistics;
}

// The initialisers are positional: block size, accessor, then the receive byte, transmit byte and
// transmit packet indexes. Swapping two indexes would still compile and would report the wrong
// counter.
const VREX_FAMILY_STATISTICS kVeskDiagStatistics = {
    kVeskDiagGenericBytes, VeskDiagCounters, kVeskDiagRxBytes, kVeskDiagTxBytes, kVeskDiagTxPackets, {0, 0, 0},
    {0, 0, 0, 0},          0,                nullptr,
};

// Masks every cause, waits 10 ms, then reads Icr and drops the value. The read is made for its
// effect on the device, so that an old cause is not taken for the next one under test.
void VeskDiagMaskAll(KOP_ADAPTER_HANDLE handle) {
    KopWriteMacRegister32(handle, kVeskDiagImc, 0xFFFFFFFF);
    KopDelayMilliseconds(10);
    uint32_t icr = 0;
    KopReadMacRegister32(handle, kVeskDiagIcr, &icr);
}

}  // namespace

// A count of 128 covers 512 bytes, so the row at 0x200 runs to 0x3FC and the one at 0x400 to
// 0x5FC. The masks may differ: at 0x118 the read mask leaves out the low four bits that the write
// mask includes. The row count 17 is repeated in the register test's loop and in the header, and
// all three must change together.
const VeskRegTestRow Global_veskRegTestMatrix[17] = {
    {0x138, 0x0000FFFF, 0xFFFFFFFF, 1},   {0x118, 0xFFFFFFF0, 0xFFFFFFFF, 1}, {0x11C, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {0x120, 0x000FFF80, 0x000FFFFF, 1},   {0x128, 0x0000FFFF, 0x0000FFFF, 1}, {0x130, 0x0000FFFF, 0x0000FFFF, 1},
    {0x200, 0xFFFFFFFF, 0xFFFFFFFF, 128}, {0x400, 0xFFFFFFFF, 0xFFFFFFFF, 128}, {0x110, 0x0000FFF8, 0x0000FFF8, 1},
    {0x108, 0x8000FFF8, 0x8000FFF8, 1},   {0x608, 0xFFFFFFF0, 0xFFFFFFFF, 1}, {0x60C, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {0x610, 0x000FFF80, 0x000FFFFF, 1},   {0x618, 0x0000FFFF, 0x0000FFFF, 1}, {0x620, 0x0000FFFF, 0x0000FFFF, 1},
    {0x628, 0x0000FFFF, 0x0000FFFF, 1},   {0x640, 0x0000FFFF, 0x0000FFFF, 1},
};

// Touches only the node's table, never the hardware. A slot not named here keeps whatever it held
// before.
uint32_t _VrexVeskInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& t = node->Functions;
    // This slot is the bare loopback run, which expects a started adapter; the
    // VrexFuncTestMacLoopback slot holds the wrapper that starts and stops it.
    t.VrexFuncLoopback = _VrexVeskLoopback;
    t.VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceiveSamePacket;
    t.VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    t.VrexFuncUpdateTxStats = _VrexVeskUpdateTxStats;
    t.VrexFuncAllocateHwStats = _VrexVeskAllocateHwStats;
    t.VrexFuncGetDefaultLinkSettings = _VrexVeskGetDefaultLinkSettings;
    t.VrexFuncGetIeeeStats = _VrexVeskGetIeeeStats;
    t.VrexFuncAdapterSpecificInit = _VrexVeskAdapterSpecificInit;
    t.VrexFuncTestMacLoopback = _VrexVeskTestMacLoopback;
    t.VrexFuncTestAdapterRegisters = _VrexVeskTestAdapterRegisters;
    t.VrexFuncTestAdapterInterrupt = _VrexVeskTestAdapterInterrupt;
    t.VrexFuncTestForLink = _VrexGenericTestForLink;
    t.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    t.VrexFuncTestReceive = _VrexGenericTestReceive;
    t.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    t.VrexFuncTestSender = _VrexGenericTestSender;
    t.VrexFuncTestResponder = _VrexGenericTestResponder;
    t.VrexFuncTestEeprom = _VrexVeskTestEeprom;
    t.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    t.VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    t.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    t.VrexFuncGetTotalBytesTransmitted = _VrexVeskGetTotalBytesTransmitted;
    t.VrexFuncGetTotalBytesReceived = _VrexVeskGetTotalBytesReceived;
    t.VrexFuncGetSupportedTests = _VrexVeskGetSupportedTests;
    return KOP_SUCCESS;
}

uint32_t _VrexVeskAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t /*init_flags*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The same mode value that _VrexVeskTestMacLoopback puts into the link settings.
    node->DefaultLoopbackMode = kVeskDiagMacLoopback;
    return KOP_SUCCESS;
}

uint32_t _VrexVeskTestEeprom(VREX_ADAPTER_NODE* node) {
    return _VrexGenericTestEepromChecksum(node, VESK_EE_CHECKSUM_WORD);
}

// Brings the link up in the requested loopback mode, sends frames to the adapter's own address and
// checks that they return. The caller must have started the adapter, and must also take the link
// out of loopback afterwards, as _VrexVeskTestMacLoopback does.
uint32_t _VrexVeskLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    // The status is dropped because the mode reported in state decides. State starts zeroed, so a
    // reset that fills in nothing reads as mode 0 and fails the comparison below when loopback was
    // asked for.
    static_cast<void>(KopResetLink(handle, link_settings, &state));
    // Clears the counts of earlier runs, so that the zero-packet check at the end speaks of this
    // run.
    VrexClearStatistics(node);
    if (state.LoopbackMode != link_settings->LoopbackMode) return VREX_LOOPBACK_FAILED;
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);
    const uint32_t status =
        _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, node->MacAddress, data_length, data, stop);
    // Gives the last frames time to come round before both units are switched off.
    KopDelayMilliseconds(5);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    // Looked at only after the units are off, so a failed run does not leave them on.
    if (status != KOP_SUCCESS) return status;
    // A run can report success without having sent anything, and that counts as a failure here.
    if (node->Statistics.PacketsSent == 0) {
        KopDebugPrint(kVeskDiagLog, "_VrexVeskLoopback: Zero packets sent\n");
        return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
    }
    return KOP_SUCCESS;
}

// Wraps _VrexVeskLoopback: start the adapter, run in MAC loopback, then reset the link without
// loopback and stop. With no settings given, the current ones are read into a local copy.
uint32_t _VrexVeskTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopClearAdapterStatistics(handle);
    KopStartAdapter(handle);
    KOP_LINK_SETTINGS local{};
    KOP_LINK_SETTINGS* settings = link_settings;
    if (settings == nullptr) {
        KopGetLinkSettings(handle, &local);
        settings = &local;
    }
    settings->LoopbackMode = kVeskDiagMacLoopback;
    const uint32_t status = _VrexVeskLoopback(node, parameters, settings, data_length, data, stop);
    // Works on the caller's structure when one was passed, so its LoopbackMode comes back as 0
    // whatever it held before.
    settings->LoopbackMode = 0;
    KopResetLink(handle, settings, nullptr);
    KopStopAdapter(handle);
    return status;
}

// Runs the matrix row by row and ends at the first failing one, whose base register goes to
// failing_register. A full pass stores 0xFFFFFFFF there, which is no register in the matrix.
uint32_t _VrexVeskTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_register, int32_t* stop) {
    if (node == nullptr || failing_register == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The patterns overwrite live registers, so traffic and interrupts must be off first.
    KopStopAdapter(handle);
    for (uint32_t i = 0; i < 17; ++i) {
        const VeskRegTestRow& row = Global_veskRegTestMatrix[i];
        // Zero means that the row passed.
        if (_VrexBlockPatternTest(node, row.Register, row.ReadMask, row.WriteMask, row.Count, stop) == 0) continue;
        *failing_register = row.Register;
        KopDebugPrint(kVeskDiagLog, "Register Test Failing, Loop index: %d, Register: %08X\n", i, row.Register);
        KopResetAdapter(handle);
        return VREX_REGISTER_TEST_FAILED;
    }
    *failing_register = 0xFFFFFFFF;
    // The test leaves patterns in the registers; the reset, done on the failing path too, sets the
    // adapter up again.
    KopResetAdapter(handle);
    return KOP_SUCCESS;
}

// Raises each cause by software and looks for it in Icr while everything stays masked, so it tests
// the cause logic and not delivery to the system.
uint32_t _VrexVeskTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_type = KopGetMacType(handle);
    VeskDiagMaskAll(handle);
    KopDebugPrint(kVeskDiagLog, "Resetting Adapter\n");
    KopResetAdapter(handle);
    bool passed = true;
    for (uint32_t bit = 0; bit < 32 && passed; ++bit) {
        if (!VeskDiagTestsCause(bit, mac_type)) continue;
        // Drains the previous pass, so a bit seen below was raised by this one.
        VeskDiagMaskAll(handle);
        KopDebugPrint(kVeskDiagLog, "Pass %d, Setting ICS for bit %x\n", bit, 1u << bit);
        KopWriteMacRegister32(handle, kVeskDiagIcs, 1u << bit);
        KopDelayMilliseconds(10);
        uint32_t icr = 0;
        KopReadMacRegister32(handle, kVeskDiagIcr, &icr);
        KopDebugPrint(kVeskDiagLog, "Pass %d, Read ICR: %x\n", bit, icr);
        // Only the bit under test counts: for bit 6 the write is 0x40, and an Icr of 0x41 still
        // passes. The first miss ends the loop.
        if ((icr & (1u << bit)) == 0) {
            passed = false;
        } else {
            KopDelayMilliseconds(10);
        }
    }
    VeskDiagMaskAll(handle);
    KopStopAdapter(handle);
    return passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
}

// Unlike the test above, this one needs a handler hooked into the system and takes its verdict
// from that handler, not from the Icr value it reads.
bool _VrexVeskTestInterruptPropagation(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return false;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVeskDiagLog, "Initializing Interrupts\n");
    if (KopInitializeInterrupts(handle) != KOP_SUCCESS) return false;
    KopDebugPrint(kVeskDiagLog, "Beginning Interrupt Propogation Test\n");
    // Everything is masked before cause 0 alone is enabled, and the cause is raised last, so an
    // interrupt seen here comes from this write.
    KopWriteMacRegister32(handle, kVeskDiagImc, 0xFFFFFFFF);
    KopDebugPrint(kVeskDiagLog, "Setting 1 Interrupt\n");
    KopWriteMacRegister32(handle, kVeskDiagIms, 1);
    KopDebugPrint(kVeskDiagLog, "Causing 1 interrupt\n");
    KopWriteMacRegister32(handle, kVeskDiagIcs, 1);
    KopDelayMilliseconds(10);
    uint32_t icr = 0;
    KopReadMacRegister32(handle, kVeskDiagIcr, &icr);
    // Must be asked before the interrupts are uninitialised below.
    const bool propagated = KopHasInterruptOccurred(handle);
    KopDebugPrint(kVeskDiagLog, propagated ? "Interrupt HAS been propagated to the system\n"
                                           : "Interrupt has not been propagated to the system\n");
    KopUninitializeInterrupts(handle);
    KopDebugPrint(kVeskDiagLog, "Masking off all interrupts on the adapter\n");
    VeskDiagMaskAll(handle);
    return propagated;
}

uint32_t _VrexVeskGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    if (node == nullptr || count == nullptr || ids == nullptr) return KOP_INVALID_PARAMETER;
    // On entry *count gives the room in ids; Finish later receives the same pointer and supplies
    // the status.
    VrexSupportedTests list(ids, *count);
    for (uint32_t id : kVeskDiagFixedTests) list.Add(id);
    KOP_FLASH_INFORMATION flash{};
    // Rests on the physical flash address and not on a mapped window.
    if (KopGetFlashInfoStructure(node->Handle, &flash) == KOP_SUCCESS && flash.FlashWindowPhysical != 0)
        list.Add(kVeskDiagFlashTest);
    return list.Finish(count);
}

uint32_t _VrexVeskUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Counts one transmit queue update and no receive, which refreshes the module's counters
    // before they are read.
    KopUpdateTxRxStatistics(node->Handle, 1, 0);
    const uint64_t* counters = VeskDiagCounters(node);
    // Assigned, not added, because the block holds a running total. Without a block the old value
    // stays.
    if (counters != nullptr) node->Statistics.PacketsSent = counters[kVeskDiagTxPackets];
    return KOP_SUCCESS;
}

uint32_t _VrexVeskAllocateHwStats(VREX_ADAPTER_NODE* node) { return _VrexFamilyAllocateHwStats(node, kVeskDiagStatistics); }

// The byte totals come from the generic statistics block the module keeps (the layout of the node's
// statistics buffer); a handle without it leaves the total as it was.
uint32_t _VrexVeskGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    return _VrexFamilyGetTotalBytesReceived(node, bytes, kVeskDiagStatistics);
}

uint32_t _VrexVeskGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    return _VrexFamilyGetTotalBytesTransmitted(node, bytes, kVeskDiagStatistics);
}

// Fixed defaults, with no look at the hardware. The advertised speed 0x80 is the bit that
// _KopVeskGetLinkCapabilities reports; fields not set here keep the caller's values.
uint32_t _VrexVeskGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    link_settings->AutoNegEnabled = 1;
    link_settings->AutoNegAdvertisedSpeedDuplex = 0x80;
    link_settings->AutoNegAdvertisedFlowControl = 1;
    link_settings->ForcedSpeedDuplex = 0;
    link_settings->LoopbackMode = 0;
    return KOP_SUCCESS;
}

// Picks three counters out of the family block through a temporary buffer. The caller's array
// needs room for three values and stays untouched on failure.
uint32_t _VrexVeskGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    auto* buffer = static_cast<uint64_t*>(KOP_ALLOCATE(kVeskDiagFamilyBytes));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const uint32_t status = KopGetAdapterStatistics(node->Handle, buffer, kVeskDiagFamilyBytes);
    if (status == KOP_SUCCESS) {
        // Indexes into the family layout; 25 here is not the generic block's transmit byte
        // counter.
        statistics[0] = buffer[2];
        statistics[1] = buffer[22];
        statistics[2] = buffer[25];
    }
    KOP_FREE(buffer);
    return status;
}
