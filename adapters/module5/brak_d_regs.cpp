// The 40G family's register, NVM and PHY register tests.
#include "brak_d_regs.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "brak_common.h"
#include "brak_d.h"
#include "brak_diag.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "kop.h"
#include "kopdebug.h"
#include "kopstatus.h"

namespace {

constexpr uint32_t kRegsLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kRegsLogProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kRegsLogHardware = KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kRegsLogFailure = KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_DIAGNOSTIC;

// The register list's row that the firmware road tests: the PF's registers
// 0x38000 + 0x80 x i.
constexpr uint32_t kRegsFirmwareRow = 1;
constexpr uint32_t kRegsPatternA = 0x5A5A5A5A;
constexpr uint32_t kRegsPatternB = 0xA5A5A5A5;
constexpr uint32_t kRegsAllPassed = 0xFFFFFFFF;

// Flash word 0 (the first bank's control word) names a valid bank with bits 7:6
// = 01.
constexpr uint16_t kRegsBankValidMask = 0x00C0;
constexpr uint16_t kRegsBankValid = 0x0040;

// One row of a PHY register matrix.
struct RegsPhyRow {
    uint16_t Device;
    uint16_t Register;
    uint32_t CompareMask;
    uint32_t Written;
    uint32_t Expected;
    uint8_t WriteFlag;
};

// The 10GBASE-T PHYs: every row written, compared under its mask and restored.
constexpr RegsPhyRow kRegsBaseTMatrix[] = {
    {1, 0x0009, 0x001F, 0xAAAA, 0x000A, 1},  {1, 0x0009, 0x001F, 0x5555, 0x0015, 1},
    {4, 0xD401, 0x2FFF, 0xAAAA, 0x2AAA, 1},  {4, 0xD401, 0x2FFF, 0x5555, 0x0555, 1},
    {30, 0x0103, 0xFFFF, 0xAAAA, 0xAAAA, 1}, {30, 0x0103, 0xFFFF, 0x5555, 0x5555, 1},
    {30, 0x0105, 0xFFFF, 0xAAAA, 0xAAAA, 1}, {30, 0x0105, 0xFFFF, 0x5555, 0x5555, 1},
};
// The 25G devices' PHY: its identifier, read only.
constexpr RegsPhyRow kRegs25GMatrix[] = {{1, 0x0002, 0xFFFF, 0, 0x002B, 0}};
static_assert(std::size(kRegsBaseTMatrix) == 8 && std::size(kRegs25GMatrix) == 1);

// The family state of a node's handle when this module opened it, else null.
KopBrakFamilyState* RegsState(VREX_ADAPTER_NODE* node) {
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    if (node->Handle->Functions.ReleaseAdapter != _KopBrakReleaseAdapter) return nullptr;
    return _KopBrakState(node->Handle);
}

// The rows of the PHY matrix of the node's device; empty for a device outside
// the PHY test's sets.
std::span<const RegsPhyRow> RegsPhyMatrix(VREX_ADAPTER_NODE* node) {
    const uint16_t id = node->Handle->Ids.DeviceId;
    if (id == VREX_BRAK_COPPER_LOWER || id == VREX_BRAK_COPPER_UPPER || id == VREX_BRAK_PHY_TEST_BASE_T) {
        return kRegsBaseTMatrix;
    }
    if ((id & 0xFFFE) == VREX_BRAK_25G_PAIR) return kRegs25GMatrix;
    return {};
}

// Writes a pattern through the firmware and reads it back under the mask.
bool RegsFirmwarePattern(brak_hw* hw, uint32_t address, uint32_t mask, uint32_t pattern) {
    if (brak_aq_debug_write_register(hw, address, pattern, nullptr) != BRAK_SUCCESS) return false;
    uint64_t read = 0;
    if (brak_aq_debug_read_register(hw, address, &read, nullptr) != BRAK_SUCCESS) return false;
    return (static_cast<uint32_t>(read) & mask) == pattern;
}

// The registers of the shared code's register list with their values, so that
// what its window test leaves behind when a register fails (the failing
// pattern) can be put back. Arrays are read as far as the function's queues and
// vectors could make them reach.
struct RegsSaved {
    uint32_t Register;
    uint32_t Value;
};
std::vector<RegsSaved> RegsSnapshot(brak_hw* hw) {
    std::vector<RegsSaved> saved;
    const uint32_t reach = std::max(hw->func_caps.num_tx_qp, hw->func_caps.num_msix_vectors);
    for (const brak_diag_reg_test_info* row = brak_reg_list; row->offset != 0; ++row) {
        const uint32_t count = row->stride == 0 ? 1 : std::max(row->elements, reach);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t reg = row->offset + i * row->stride;
            saved.push_back({reg, brak_rd32(hw, reg)});
        }
    }
    return saved;
}
void RegsRestore(brak_hw* hw, const std::vector<RegsSaved>& saved) {
    for (const RegsSaved& r : saved) {
        if (brak_rd32(hw, r.Register) != r.Value) brak_wr32(hw, r.Register, r.Value);
    }
}

bool RegsBankValid(uint16_t control) { return (control & kRegsBankValidMask) == kRegsBankValid; }

// Reads flash word 0 and tells whether it names a valid bank.
bool RegsReadBankState(KOP_ADAPTER_HANDLE handle, bool* valid) {
    uint16_t control = 0;
    if (KopReadFlash16(handle, 0, &control) != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogProgress, "ERROR - failed to read first basic bank control word\n");
        return false;
    }
    *valid = RegsBankValid(control);
    return true;
}

}  // namespace

uint32_t _VrexBrakTestEeprom(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kRegsLogEntry, "Entering %s\n", __func__);
    KopBrakFamilyState* state = RegsState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopStopAdapter(handle);
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return VREX_EEPROM_TEST_FAILED;
    uint32_t status = VREX_EEPROM_TEST_FAILED;
    if (KopAcquireFlashOwnership(handle, 0) == KOP_SUCCESS) {
        if (brak_diag_eeprom_test(&state->Hw) == BRAK_SUCCESS) status = KOP_SUCCESS;
        KopReleaseFlashOwnership(handle);
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

uint32_t _VrexBrakTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop) {
    KopDebugPrint(kRegsLogProgress, "Entering brak register test\n");
    KopBrakFamilyState* state = RegsState(node);
    if (state == nullptr || last_register == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kRegsLogProgress, "Stopping the adapter\n");
    KopStopAdapter(node->Handle);
    // The window's patterns are advisory: the firmware road and the PHY decide.
    const std::vector<RegsSaved> saved = RegsSnapshot(&state->Hw);
    if (brak_diag_reg_test(&state->Hw) != BRAK_SUCCESS) {
        KopDebugPrint(kRegsLogHardware, "Registers test via mapped BAR failed.\n");
        RegsRestore(&state->Hw, saved);
    }
    if (state->QueueRunning != 0) {
        const uint32_t status = _VrexBrakTestAdapterRegistersViaAq(node);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kRegsLogFailure, "Registers test via AQ failed.\n");
            return status;
        }
    }
    const uint32_t status = _VrexBrakTestPhyRegisters(node, stop);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogFailure, "PHY registers test failed.\n");
        return status;
    }
    *last_register = kRegsAllPassed;
    return KOP_SUCCESS;
}

uint32_t _VrexBrakTestAdapterRegistersViaAq(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kRegsLogProgress, "Entering brak register test via AQ command\n");
    KopBrakFamilyState* state = RegsState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kRegsLogProgress, "Stopping the adapter\n");
    KopStopAdapter(handle);
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return VREX_REGISTER_TEST_FAILED;
    const brak_diag_reg_test_info& row = brak_reg_list[kRegsFirmwareRow];
    // The firmware addresses the PF's copy of a register 4 bytes per PF above it.
    const uint32_t pf_offset = 4u * state->Hw.pf_id;
    const uint32_t mask = row.mask;
    const uint32_t patterns[] = {mask & kRegsPatternA, mask & kRegsPatternB, 0, mask};
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < row.elements && status == KOP_SUCCESS; ++i) {
        const uint32_t reg = row.offset + i * row.stride;
        uint32_t kept = 0;
        if (KopReadMacRegister32(handle, reg, &kept) != KOP_SUCCESS) {
            KopDebugPrint(kRegsLogHardware, "Can't read register 0x%X.\n", reg);
            status = VREX_REGISTER_TEST_FAILED;
            break;
        }
        for (uint32_t pattern : patterns) {
            if (!RegsFirmwarePattern(&state->Hw, reg + pf_offset, mask, pattern)) {
                KopDebugPrint(kRegsLogFailure, "Register 0x%X does not hold 0x%08X through the firmware.\n",
                              reg + pf_offset, pattern);
                status = VREX_REGISTER_TEST_FAILED;
                break;
            }
        }
        KopWriteMacRegister32(handle, reg, kept);
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

VREX_REGISTER_TEST_ENTRY* _VrexBrakBuildRegisterTestEntry(uint16_t device, uint16_t reg, uint32_t expected,
                                                          uint32_t compare_mask, uint32_t written, uint8_t write_flag,
                                                          VREX_REGISTER_TEST_ENTRY* entry) {
    if (entry == nullptr) return nullptr;
    *entry = VREX_REGISTER_TEST_ENTRY{};
    entry->Offset = uint32_t{device} << 16 | reg;
    entry->CompareMask = compare_mask;
    entry->ExpectedValue = expected;
    entry->WriteMask = written;  // the PHY matrix writes it masked by the compare mask
    entry->WriteFlag = write_flag;
    return entry;
}

uint32_t _VrexBrakTestPhyRegisters(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (RegsState(node) == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const std::span<const RegsPhyRow> rows = RegsPhyMatrix(node);
    if (rows.empty()) {
        KopReleasePhyInterface(handle);
        return KOP_SUCCESS;
    }
    KopDebugPrint(kRegsLogEntry, "Entering %s\n", __func__);
    std::array<VREX_REGISTER_TEST_ENTRY, std::size(kRegsBaseTMatrix)> entries{};
    for (size_t i = 0; i < rows.size(); ++i) {
        const RegsPhyRow& row = rows[i];
        _VrexBrakBuildRegisterTestEntry(row.Device, row.Register, row.Expected, row.CompareMask, row.Written,
                                        row.WriteFlag, &entries[i]);
    }
    if (KopAcquirePhyInterface(handle) != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogFailure, "Can't disable link manageability for PHY registers test.\n");
        return VREX_REGISTER_TEST_FAILED;
    }
    const uint32_t status =
        _VrexRunPhyRegisterTestMatrix(node, entries.data(), static_cast<uint32_t>(rows.size()), stop);
    if (status != KOP_SUCCESS) KopDebugPrint(kRegsLogFailure, "PHY registers test failed.\n");
    KopReleasePhyInterface(handle);
    return status;
}

uint32_t _VrexBrakTestShadowRam(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kRegsLogProgress, "Shadow RAM test: Verifying firmware status.");
    if (RegsState(node) == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t firmware = 0;
    if (KopGetFirmwareStatus(handle, &firmware) != KOP_SUCCESS || firmware != 0) {
        KopDebugPrint(kRegsLogFailure, "Shadow RAM test failed: Flash not present or not valid!\n");
        return VREX_FLASH_TEST_FAILED;
    }
    bool first = false, now = false;
    if (!RegsReadBankState(handle, &first)) return VREX_FLASH_TEST_FAILED;
    // Each commit writes the shadow RAM to the other bank and makes that one the
    // valid bank: the first commit flips the first bank's state and the second
    // brings it back.
    for (int commit = 0; commit < 2; ++commit) {
        if (KopUpdateEepromChecksum(handle) != KOP_SUCCESS) {
            KopDebugPrint(kRegsLogFailure, "Shadow RAM test failed: Update SW XSum failed!\n");
            return VREX_FLASH_TEST_FAILED;
        }
        if (!RegsReadBankState(handle, &now)) return VREX_FLASH_TEST_FAILED;
        const bool expected = commit == 0 ? !first : first;
        if (now != expected) {
            KopDebugPrint(kRegsLogFailure, "Shadow RAM test failed: ShadowRAM commit failed!\n");
            return VREX_FLASH_TEST_FAILED;
        }
    }
    return KOP_SUCCESS;
}
