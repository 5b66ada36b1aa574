// The 40G family's tests of hardware signals: MSI and MSI-X interrupts raised through the dynamic
// control registers, the transmit FIFO's backpressure under a burst looped at the PHY, the external
// PHY's temperature alarm, and the 10GBASE-T PHY's cable test.
#include "brak_d_irq.h"

#include <algorithm>
#include <cstring>

#include "brak_eeprom.h"
#include "brak_i.h"
#include "brak_phy.h"
#include "brak_txrx.h"
#include "kop.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kIrqLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kIrqLogProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kIrqLogFailure = 0x900000;
constexpr uint32_t kIrqLogHardware = 0x800000;
constexpr uint32_t kIrqLogAlarm = 0x180;

// Interrupt registers.
constexpr uint32_t kIrqControl0 = 0x38400;
constexpr uint32_t kIrqDynControl0 = 0x38480;  // PFINT_DYN_CTL0
constexpr uint32_t kIrqCause0 = 0x38780;       // PFINT_ICR0, cleared by a read
constexpr uint32_t kIrqCauseEnable0 = 0x38800;
constexpr uint32_t kIrqDynControlN = 0x34800;  // + 4 x vector
constexpr uint32_t kIrqEnable = 0x1;
constexpr uint32_t kIrqEnableAndTrigger = 0x5;
constexpr uint32_t kIrqCauseFired = 1u << 0;
constexpr uint32_t kIrqCauseSoftware = 1u << 31;
constexpr uint32_t kIrqMsiData = 0xBEEF;
constexpr uint32_t kIrqSettleMs = 10;
constexpr uint32_t kIrqMsiXSaveBytes = 2048;
constexpr uint32_t kIrqMsiXTableSizeShift = 16;
constexpr uint32_t kIrqMsiXTableSizeMask = 0x7FF;

// Transmit FIFO backpressure.
constexpr uint32_t kFifoControl = 0x88108;
constexpr uint32_t kFifoStatus = 0x8817C;
constexpr uint32_t kFifoLatched = 0x88180;
constexpr uint32_t kFifoOwnBit = 0x4, kFifoOtherBit = 0x1000;
constexpr uint32_t kFifoFrames = 256;
constexpr uint32_t kFifoDescriptors = 256;
constexpr uint32_t kFifoFrameSize = 1008;
constexpr uint64_t kFifoFrameFormat = 0xFFFFFFFFFF020000ull;
constexpr uint32_t kFifoPhyLoopback = 2;
constexpr uint32_t kFifoSettleMs = 200;

// The external PHY's temperature alarm.
constexpr uint32_t kAlarmDevice = 31;
constexpr uint32_t kAlarmRegister = 0xF705;
constexpr uint16_t kAlarmBit = 0x40;
constexpr int32_t kAlarmBelow = 20;
constexpr uint32_t kAlarmSettleMs = 500;

// The 10GBASE-T PHY's cable test.
constexpr uint32_t kCableDevice = 30;
constexpr uint32_t kCableCodes = 0xC800;
constexpr uint32_t kCableStartDistance = 100;
constexpr uint32_t kCableShort = 1, kCableOpen = 2, kCableFailed = 3;

uint32_t IrqRead(VREX_ADAPTER_NODE* node, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(node->Handle, reg, &value);
    return value;
}

void IrqWrite(VREX_ADAPTER_NODE* node, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(node->Handle, reg, value);
}

uint32_t IrqMessageWord(const uint32_t* target) {
    uint32_t word = 0;
    KopKtoUMemcpy(&word, target, sizeof(word));
    return word;
}

// Fires the software interrupt with MSI aimed at the node's message target and checks the cause
// register; true when everything behaved.
bool IrqRunMsi(VREX_ADAPTER_NODE* node) {
    IrqWrite(node, kIrqDynControl0, kIrqEnable);
    IrqWrite(node, kIrqCauseEnable0, 0);
    IrqWrite(node, kIrqControl0, 0);
    KopDelayMilliseconds(kIrqSettleMs);
    IrqWrite(node, kIrqDynControl0, kIrqEnableAndTrigger);
    KopDelayMilliseconds(kIrqSettleMs);
    if (IrqRead(node, kIrqDynControl0) != 0) {
        KopDebugPrint(kIrqLogFailure, "MSI Interrupt Test: Failed. PFINT_DYN_CTL0 register should be cleared by HW.\n");
        return false;
    }
    const uint32_t cause = IrqRead(node, kIrqCause0);
    if ((cause & kIrqCauseFired) == 0) {
        KopDebugPrint(kIrqLogFailure, "MSI Interrupt Test: Failed. No interrupt was fired.\n");
        return false;
    }
    if ((cause & kIrqCauseSoftware) == 0) {
        KopDebugPrint(kIrqLogFailure, "MSI Interrupt Test: Failed. Unknown interrupt cause.\n");
        return false;
    }
    if (IrqRead(node, kIrqCause0) != 0) {
        KopDebugPrint(kIrqLogFailure, "MSI Interrupt Test: Failed. PFINT_ICR0 register should be cleared after read.\n");
        return false;
    }
    return true;
}

// Walks the first `vectors` MSI-X vectors; what it finds is logged only.
void IrqWalkMsiX(VREX_ADAPTER_NODE* node, uint32_t vectors) {
    for (uint32_t j = 0; j < vectors; ++j) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[j];
        const uint32_t reg = kIrqDynControlN + 4 * j;
        IrqWrite(node, reg, 0);
        uint32_t word = IrqMessageWord(vector.MessageTarget);
        if (word != ~vector.ExpectedData) {
            KopDebugPrint(kIrqLogFailure,
                          " MSI-X Interrupt Test: Failed. Message received while interrupts disabled\nMessage %d "
                          "Interrupt %d\n",
                          static_cast<int>(word), static_cast<int>(j));
            continue;
        }
        KopKMemset(vector.MessageTarget, 0, sizeof(uint32_t));
        IrqWrite(node, reg, 0);
        KopDelayMilliseconds(kIrqSettleMs);
        if ((IrqRead(node, reg) & kIrqEnable) != 0) {
            KopDebugPrint(kIrqLogFailure, " MSI-X Interrupt Test: Failed. Interrupt %d not received.\n",
                          static_cast<int>(j));
            break;
        }
        word = IrqMessageWord(vector.MessageTarget);
        if ((word | vector.ExpectedData) == 0xFFFFFFFF) {
            KopDebugPrint(kIrqLogFailure, " MSI-X Interrupt Test: Failed. Message Received/Expected %4.4X/%4.4X\n", word,
                          kIrqMsiData);
            break;
        }
    }
}

// What the FIFO test changes and restores.
struct FifoRun {
    VREX_ADAPTER_NODE* Node;
    KOP_LINK_SETTINGS Kept{};
    KOP_LINK_SETTINGS Working{};
    uint32_t Descriptors = 0;  // per queue, 0 when the adapter had no transmit rings
    VREX_TXRX_PARAMETERS* Parameters = nullptr;
    uint8_t* Frame = nullptr;
};

// Runs the burst; true when backpressure came and went.
bool FifoBurst(FifoRun& run) {
    VREX_ADAPTER_NODE* node = run.Node;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopBrakFamilyState* state = _KopBrakState(handle);
    uint32_t port = 0;
    if (state == nullptr || _KopBrakGetPfPortNumber(handle, state->Hw.pf_id, &port, nullptr, 0) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogFailure, "Can't start adapter for the tests.\n");
        return false;
    }
    const uint32_t control = IrqRead(node, kFifoControl);
    const uint32_t bit = (control & 0x3) == port && (control & 0x8) == 0 ? kFifoOwnBit : kFifoOtherBit;
    KopFreeTransmitResources(handle);
    if (KopAllocateTransmitResources(handle, kFifoDescriptors, 0) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogFailure, "Can't allocate transmit resources.\n");
        return false;
    }
    if (_VrexStartAdapterForTest(node, run.Parameters, &run.Working, 1) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogFailure, "Can't start adapter for the tests.\n");
        return false;
    }
    const uint32_t before = IrqRead(node, kFifoStatus) & bit;
    run.Frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (run.Frame == nullptr) return false;
    uint8_t mac[6] = {};
    KopReadAdapterMacAddress(handle, mac);
    const uint16_t length = _VrexBuildTestPacket(node, run.Parameters, mac, 0, nullptr, run.Frame);
    const uint32_t queue = KopGetCurrentTxQueue(handle);
    uint32_t count = 0xFFFFFFFF;
    if (length == 0 || KopLoadPackets(handle, queue, run.Frame, length, length, &count) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogFailure, "ERROR - Can't load packets.\n");
        return false;
    }
    IrqWrite(node, kFifoLatched, bit);
    count = kFifoFrames;
    _KopBrakTransmitPackets(handle, queue, nullptr, 0, 0, &count);
    KopDelayMilliseconds(kFifoSettleMs);
    if ((IrqRead(node, kFifoLatched) & bit) == 0) {
        KopDebugPrint(kIrqLogFailure, "MAC did't get backpressure signal.\n");
        return false;
    }
    if ((IrqRead(node, kFifoStatus) & bit) != before) {
        KopDebugPrint(kIrqLogFailure, "Backpressure signal didn't switch to inactive.\n");
        return false;
    }
    return true;
}

// Reads the alarm register; false (logged) when the PHY does not answer.
bool AlarmRead(KOP_ADAPTER_HANDLE handle, uint16_t* value) {
    if (KopReadPhyRegister16Ex(handle, kAlarmDevice, kAlarmRegister, value) == KOP_SUCCESS) return true;
    KopDebugPrint(kIrqLogHardware, "Can't read temperature configuration register.\n");
    return false;
}

// Steps 2 to 4 of the alarm test; `saved` and `have_saved` tell what to restore on a failure.
bool AlarmRun(KOP_ADAPTER_HANDLE handle, int8_t* saved, bool* have_saved) {
    int8_t temperature = 0;
    if (_KopBrakDoxGetPhyTemperature(handle, &temperature) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogHardware, "Can't read PHYs temperature.\n");
        return false;
    }
    if (_KopBrakDoxGetPhyTemperatureThreshold(handle, saved) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogHardware, "Can't read PHYs temperature threshold.\n");
        return false;
    }
    *have_saved = true;
    if (_KopBrakDoxSetPhyTemperatureThreshold(handle, int32_t{temperature} - kAlarmBelow) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogHardware, "Can't write PHYs temperature threshold for test.\n");
        return false;
    }
    KopDelayMilliseconds(kAlarmSettleMs);
    if (_KopBrakDoxGetPhyTemperature(handle, &temperature) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogHardware, "Can't read PHYs temperature.\n");
        return false;
    }
    uint16_t value = 0;
    if (!AlarmRead(handle, &value)) return false;
    if ((value & kAlarmBit) == 0) {
        KopDebugPrint(kIrqLogAlarm,
                      "Alarm bit is not set in control register, despite that Temperature threshold is below curent "
                      "temperature reading\n");
        return false;
    }
    if (!AlarmRead(handle, &value)) return false;
    if ((value & kAlarmBit) != 0) {
        KopDebugPrint(kIrqLogAlarm,
                      "Alarm bit is not cleared in control register, despite that it was cleared and should be ceared "
                      "on read\n");
        return false;
    }
    if (_KopBrakDoxSetPhyTemperatureThreshold(handle, *saved) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogHardware, "Can't restore PHYs temperature threshold.\n");
        return false;
    }
    KopDelayMilliseconds(kAlarmSettleMs);
    if (!AlarmRead(handle, &value)) return false;
    if ((value & kAlarmBit) != 0) {
        KopDebugPrint(kIrqLogAlarm,
                      "Alarm bit should go back to normal state, instead of that is sillsignalize temperature alarm.\n");
        return false;
    }
    return true;
}

// Walks the pairs' codes of a cable that did not test good.
uint32_t CableWalk(const uint32_t* distances, uint16_t codes, uint32_t* cable_status, VREX_BRAK_CABLE_QUALITY* record) {
    bool fault_met = false;
    uint32_t faulty = 0;
    for (uint32_t p = 0; p < 4; ++p) {
        VREX_BRAK_CABLE_PAIR& pair = record->Pairs[p];
        const uint32_t code = (codes >> (4 * p)) & 0x7;
        pair.Distance = distances[p];
        if (code == 4 || code == 7) {
            pair.Status = code == 4 ? kCableShort : kCableOpen;
            if (distances[p] < record->ShortestFaultDistance) {
                record->ShortestFaultDistance = distances[p];
                record->OverallStatus = pair.Status;
                *cable_status = VREX_BRAK_CABLE_FAULT;
            }
            ++faulty;
            fault_met = true;
        } else if (code >= 1 && code <= 3) {
            pair.Status = kCableFailed;
            if (fault_met) continue;
            record->OverallStatus = kCableFailed;
            record->ShortestFaultDistance = distances[p];
            *cable_status = VREX_BRAK_CABLE_FAULT;
            record->FaultyPairs = faulty + 1;
            return VREX_CABLE_DIAGNOSTIC_FALURE;
        } else {
            pair.Status = 0;
            pair.Distance = 0;
            if (p == 3 && !fault_met) {
                record->OverallStatus = 0;
                record->ShortestFaultDistance = 0;
                *cable_status = VREX_BRAK_CABLE_GOOD;
            }
        }
    }
    record->FaultyPairs = faulty;
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _VrexBrakTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kIrqLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    IrqRead(node, kIrqCause0);
    KopDebugPrint(kIrqLogProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(handle);
    VrexAllocateMsiXVectors(node);
    uint32_t result = KOP_SUCCESS;
    if (node->MsiMessagePage == nullptr || node->MsiCapabilityOffset == 0) {
        KopDebugPrint(kIrqLogFailure, "MSI test is unsupported.\n");
        result = VREX_INTERRUPT_TEST_FAILED;
    } else {
        uint32_t saved_msi = 0;
        uint32_t saved_msix = 0;
        _VrexSetPciExpressInterruptMode(node, true, true, &saved_msi, &saved_msix);
        const uint32_t first = node->MsiCapabilityOffset / 4 + 1;
        const uint32_t message[3] = {static_cast<uint32_t>(node->MsiMessagePhysical),
                                     static_cast<uint32_t>(node->MsiMessagePhysical >> 32), kIrqMsiData};
        uint32_t saved[3] = {};
        for (uint32_t k = 0; k < 3; ++k) {
            KopReadPciConfig32(node->Location, first + k, &saved[k]);
            KopWritePciConfig32(node->Location, first + k, message[k]);
        }
        if (!IrqRunMsi(node)) result = VREX_INTERRUPT_TEST_FAILED;
        _VrexSetPciExpressInterruptMode(node, true, false, &saved_msi, &saved_msix);
        for (uint32_t k = 0; k < 3; ++k) KopWritePciConfig32(node->Location, first + k, saved[k]);
    }
    _VrexFreeMsiXVectors(node);
    KopStopAdapter(handle);
    return result;
}

uint32_t _VrexBrakTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kIrqLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kIrqLogProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(node->Handle);
    auto* saved = static_cast<uint32_t*>(KOP_ALLOCATE(kIrqMsiXSaveBytes));
    if (saved == nullptr) {
        KopDebugPrint(kIrqLogFailure, "Could not allocate memory to save current MSI-X table\n");
        return VREX_INTERRUPT_TEST_FAILED;
    }
    VrexAllocateMsiXVectors(node);
    if (node->MsiXVectors == nullptr || node->MsiXVectorCount == 0) {
        KopDebugPrint(kIrqLogFailure, "No MSIx vectors defined in PCIe config space\n");
    } else {
        uint32_t saved_msi = 0;
        uint32_t saved_msix = 0;
        _VrexSetPciExpressInterruptMode(node, false, true, &saved_msi, &saved_msix);
        uint32_t control = 0;
        KopReadPciConfig32(node->Location, node->MsiXCapabilityOffset / 4, &control);
        const uint32_t table_size = (control >> kIrqMsiXTableSizeShift) & kIrqMsiXTableSizeMask;
        const uint32_t vectors = std::min(table_size + 1, node->MsiXVectorCount);
        KopDebugPrint(kIrqLogProgress, "%d MSIx vectors enabled by PCI-E 0x72 (EEPROM word 0x16)\n",
                      static_cast<int>(vectors));
        _VrexProgramMsiXTableForTest(node, saved, true);
        IrqWrite(node, kIrqCauseEnable0, 0);
        IrqWrite(node, kIrqControl0, 0);
        for (uint32_t k = 0; k < table_size; ++k) IrqWrite(node, kIrqDynControlN + 4 * k, 0);
        KopDelayMilliseconds(kIrqSettleMs);
        for (uint32_t j = 0; j < node->MsiXVectorCount; ++j) {
            KopKMemset(node->MsiXVectors[j].MessageTarget, 0, sizeof(uint32_t));
        }
        IrqWalkMsiX(node, vectors);
        _VrexProgramMsiXTableForTest(node, saved, false);
        _VrexSetPciExpressInterruptMode(node, false, false, &saved_msi, &saved_msix);
    }
    // What the walk found is a diagnostic: the test reports the feature as unsupported.
    KOP_FREE(saved);
    _VrexFreeMsiXVectors(node);
    return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
}

uint32_t _VrexBrakTestFifo(VREX_ADAPTER_NODE* node, int32_t* /*stop*/) {
    KopDebugPrint(kIrqLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    FifoRun run{node};
    // The rings are rebuilt afterwards with the descriptors per queue they had, not the queue count.
    if (KopGetTxResourceAllocationAmount(handle, &run.Descriptors) != KOP_SUCCESS) run.Descriptors = 0;
    run.Parameters = VrexAllocateTxRxParameters(0);
    if (run.Parameters == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    VREX_TXRX_PARAMETERS& p = *run.Parameters;
    p.PacketsToSend = kFifoFrames;
    p.PacketSize = kFifoFrameSize;
    p.PacketFormat = kFifoFrameFormat;
    p.ClearStatsCounts = 1;
    p.IgnoreLinkStatus = 1;
    p.ContinueOnMissingPacket = 1;
    p.AcceptBroadcastPackets = 1;
    p.DontResetAdapter = 0;
    run.Kept.Size = sizeof(KOP_LINK_SETTINGS);
    KopGetLinkSettings(handle, &run.Kept);
    run.Working = run.Kept;
    run.Working.LoopbackMode = kFifoPhyLoopback;
    run.Working.AutoNegAdvertisedFlowControl = 0;

    const bool passed = FifoBurst(run);
    KopDebugPrint(kIrqLogProgress, passed ? "FIFO test succeeded.\n" : "FIFO test failed.\n");

    KopResetLink(handle, &run.Kept, nullptr);
    if (run.Frame != nullptr) KOP_FREE(run.Frame);
    KopFreeTransmitResources(handle);
    if (run.Descriptors != 0) KopAllocateTransmitResources(handle, run.Descriptors, 0);
    KopStopAdapter(handle);
    KOP_FREE(run.Parameters);
    return passed ? KOP_SUCCESS : VREX_FIFO_TEST_FAILED;
}

uint32_t _VrexBrakDoxTemperatureThresholdTest(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kIrqLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Someone else holds the PHY: nothing is tested.
    if (KopAcquirePhyInterface(handle) != KOP_SUCCESS) {
        KopReleasePhyInterface(handle);
        return KOP_SUCCESS;
    }
    int8_t saved = 0;
    bool have_saved = false;
    uint32_t result = KOP_SUCCESS;
    if (!AlarmRun(handle, &saved, &have_saved)) {
        result = VREX_ADAPTER_REPORTING_INCORRECT_FAILURE_NOT;
        if (have_saved && _KopBrakDoxSetPhyTemperatureThreshold(handle, saved) != KOP_SUCCESS) {
            KopDebugPrint(kIrqLogHardware, "Can't restore PHYs temperature threshold.\n");
        }
    }
    KopReleasePhyInterface(handle);
    return result;
}

uint32_t _VrexBrakGetCableQualityAq(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KopDebugPrint(kIrqLogEntry, "Entering function _VrexBrakGetCableQualityAq ...");
    if (node == nullptr || cable_status == nullptr || quality == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    auto* record = static_cast<VREX_BRAK_CABLE_QUALITY*>(quality);
    if (KopAcquirePhyInterface(handle) != KOP_SUCCESS) {
        KopDebugPrint(kIrqLogFailure, "Can't disable FW link management for Cable Test!\n");
        KopReleasePhyInterface(handle);
        return VREX_CABLE_DIAGNOSTIC_FALURE;
    }
    // The overall status keeps what the caller passed until a pair below 100 metres changes it.
    record->ShortestFaultDistance = kCableStartDistance;
    uint32_t distances[4] = {};
    uint8_t good = 0;
    uint32_t result = VREX_CABLE_DIAGNOSTIC_FALURE;
    if (_VrexGetPhyTdrPairDistances(node, distances, &good)) {
        if (good != 0) {
            KopDebugPrint(kIrqLogProgress, "Final Result: Channel Good\n");
            *cable_status = VREX_BRAK_CABLE_GOOD;
            std::memset(record, 0, sizeof(*record));
            result = KOP_SUCCESS;
        } else {
            uint16_t codes = 0;
            KopReadPhyRegister16Ex(handle, kCableDevice, kCableCodes, &codes);
            result = CableWalk(distances, codes, cable_status, record);
        }
    }
    KopReleasePhyInterface(handle);
    return result;
}
