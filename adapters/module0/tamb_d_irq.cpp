// The gigabit family's interrupt test: each cause the MAC id has is set through the cause-set
// register and must latch in the cause register; then the library's MSI test checks that the
// message reaches host memory.
#include "tamb_d_irq.h"

#include "kop.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kTambIrqProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kTambIrqFailure = 0x900000;

constexpr uint32_t kTambIrqCauseRead = 0xC0;   // ICR, cleared by a read
constexpr uint32_t kTambIrqCauseSet = 0xC8;    // ICS
constexpr uint32_t kTambIrqMaskSet = 0xD0;     // IMS
constexpr uint32_t kTambIrqMaskClear = 0xD8;   // IMC
constexpr uint32_t kTambIrqGeneralControl = 0x1514;
constexpr uint32_t kTambIrqGeneralControlBit4 = 1u << 4;
constexpr uint32_t kTambIrqSettleMs = 10;
constexpr uint32_t kTambIrqBits = 32;
constexpr uint64_t kTambIrqKesso = 31, kTambIrqBrindo = 63, kTambIrqZaltu = 64;

struct TambIrqCauseRow {
    uint64_t First, Last;
    uint32_t Bits;
};

// Cause bits by MAC id; an id not listed from 7 upward has the default set.
constexpr TambIrqCauseRow kTambIrqCauseRows[] = {
    {1, 1, 0x000001FF},   {2, 2, 0x000000DF},   {3, 3, 0x000006DF},   {4, 5, 0x000000DF},
    {6, 6, 0x000006DF},   {30, 31, 0x000782D7}, {50, 52, 0x003F92FF}, {63, 63, 0x17F47EDF},
    {64, 64, 0x57D4FBFD},
};
constexpr uint32_t kTambIrqDefaultCauses = 0x000196DF;
constexpr uint64_t kTambIrqDefaultFrom = 7;

uint32_t TambIrqRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

// Masks every cause and clears what is pending.
void TambIrqClearCauses(KOP_ADAPTER_HANDLE handle) {
    KopWriteMacRegister32(handle, kTambIrqMaskClear, 0xFFFFFFFF);
    KopDelayMilliseconds(kTambIrqSettleMs);
    TambIrqRead(handle, kTambIrqCauseRead);
}

}  // namespace

uint32_t _VrexTambInterruptCauseBits(uint64_t mac_id) {
    for (const TambIrqCauseRow& row : kTambIrqCauseRows) {
        if (mac_id >= row.First && mac_id <= row.Last) return row.Bits;
    }
    return mac_id >= kTambIrqDefaultFrom ? kTambIrqDefaultCauses : 0;
}

void _VrexTambGetInterruptCauseSet(uint64_t mac_id, uint8_t (&selection)[32]) {
    const uint32_t bits = _VrexTambInterruptCauseBits(mac_id);
    for (uint32_t i = 0; i < kTambIrqBits; ++i) selection[i] = (bits >> i) & 1;
}

bool _VrexTambTestCauseBits(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return false;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t bits = _VrexTambInterruptCauseBits(KopGetMacType(handle));
    bool passed = true;
    for (uint32_t i = 0; i < kTambIrqBits && passed; ++i) {
        const uint32_t bit = 1u << i;
        if ((bits & bit) == 0) continue;
        TambIrqClearCauses(handle);
        KopDebugPrint(kTambIrqProgress, " Pass %d, Setting ICS for bit %x\n", static_cast<int>(i), bit);
        KopWriteMacRegister32(handle, kTambIrqCauseSet, bit);
        KopDelayMilliseconds(kTambIrqSettleMs);
        const uint32_t cause = TambIrqRead(handle, kTambIrqCauseRead);
        KopDebugPrint(kTambIrqProgress, " Pass %d, Read ICR: %x\n", static_cast<int>(i), cause);
        if ((cause & bit) == 0) {
            KopDebugPrint(kTambIrqFailure, " Failed. The ICR did not respond to the ICS trigger for bit %d\n",
                          static_cast<int>(bit));
            passed = false;
            break;
        }
        KopDelayMilliseconds(kTambIrqSettleMs);
    }
    TambIrqClearCauses(handle);
    return passed;
}

uint32_t _VrexTambTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    TambIrqClearCauses(handle);
    KopDebugPrint(kTambIrqProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(handle);
    // The later parts' first revision needs bit 4 of the general interrupt control clear; the test
    // puts it back as it found it.
    const bool clear_bit4 = mac_id >= 70 && handle->Ids.RevisionId == 0;
    const uint32_t general = clear_bit4 ? TambIrqRead(handle, kTambIrqGeneralControl) : 0;
    if (clear_bit4) KopWriteMacRegister32(handle, kTambIrqGeneralControl, general & ~kTambIrqGeneralControlBit4);

    const bool bits_passed = _VrexTambTestCauseBits(node);
    uint32_t result = bits_passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
    if (mac_id != 53 && mac_id != 54) {
        VrexAllocateMsiXVectors(node);
        if (bits_passed && node->MsiMessagePage != nullptr) {
            uint8_t selection[kTambIrqBits] = {};
            _VrexTambGetInterruptCauseSet(mac_id, selection);
            result = _VrexGenericTestMsiInterrupts(node, kTambIrqCauseRead, kTambIrqCauseSet, kTambIrqMaskClear,
                                                   kTambIrqMaskSet, selection);
        }
        _VrexFreeMsiXVectors(node);
        KopStopAdapter(handle);
    }
    if (clear_bit4) KopWriteMacRegister32(handle, kTambIrqGeneralControl, general);
    return result;
}

uint32_t _VrexTambTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    KopResetAdapter(handle);
    VrexAllocateMsiXVectors(node);
    uint32_t result = KOP_SUCCESS;
    if (node->MsiXVectors != nullptr && node->MsiXVectorCount != 0) {
        if (mac_id < kTambIrqZaltu && mac_id != kTambIrqKesso && mac_id != kTambIrqBrindo) {
            result = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        } else {
            // The per-controller vector walks are not part of this library yet.
            result = KOP_NOT_IMPLEMENTED;
        }
    }
    _VrexFreeMsiXVectors(node);
    KopStopAdapter(handle);
    return result;
}
