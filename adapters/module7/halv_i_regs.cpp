// The 100G adapter module: register-window access, interrupts, the identification LED, wake-up,
// alternate RAM, sideband registers, the offload mode and packet context, the global reset, the
// PF's port number and the switch filter rules (handed to the switch code as filter lists).
#include <cstring>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "halv_switch.h"
#include "kop.h"

namespace {

constexpr uint32_t kRegsLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kRegsLogError = KOP_DEBUG_FLASH;
constexpr uint32_t kLogRegisterFailure = 0xA00202;

// A register read that gives this value counts as a failed read, even when the access itself
// reported success. ReadChecked and _KopHalvReadMacRegister32 both turn it into
// KOP_INVALID_MAC_REGISTER, so a register that really held this value could not be read through
// them.
constexpr uint32_t kDeadRegisterValue = 0xDEADBEEF;

// Interrupts: the PCI command word's INTx disable bit and the PF's interrupt enable.
constexpr uint32_t kPciCommandOffset = 4;
// The bit has inverse sense: set means legacy interrupts are off. _KopHalvSetInterrupts therefore
// clears it to enable and sets it to disable, while kInterruptEnable below goes the other way.
constexpr uint16_t kIntxDisable = 0x400;
constexpr uint32_t kInterruptControl = 0x9DF00;
constexpr uint32_t kInterruptEnable = 0x4;

// Wake-up.
constexpr uint32_t kWakeUpEnable = 0xB8080;
constexpr uint32_t kWakeUpControl = 0x9DC80;
constexpr uint32_t kWakeUpFilterMask = 0x9DEE4;
constexpr uint32_t kWakeUpFilters = 0x9DC00;
constexpr uint32_t kWakeUpStatus = 0x9DB80;
constexpr uint32_t kAllWakeUpFilters = 0xF00FF;
constexpr uint32_t kMagicPacketFilter = 2;

// Sideband registers.
constexpr uint32_t kSidebandAccess = 0x2300F0;
constexpr uint32_t kSidebandAccessAll = 0xFF;
// Destinations run from 0 to 15. Both sideband entry points refuse larger values before
// SidebandMessage narrows the number to a byte.
constexpr uint32_t kSidebandDestinations = 16;

// Offload bits that need the MAC configuration, and its frame size.
constexpr uint32_t kMacConfigOffloads = 0x0120200D;
constexpr uint16_t kHalvRegsMaxFrameSize = 0x2600;
constexpr uint32_t kMacConfigDelayMs = 100;

// Global reset.
constexpr uint32_t kResetTrigger = 0xB8190;
constexpr uint32_t kGlobalResetRequest = 2;
constexpr uint32_t kLoadDone = 0xB6008;
// The eleven low bits of kLoadDone. The reset counts as finished only when all of them are set in
// the same read; higher bits are ignored.
constexpr uint32_t kAllModulesLoaded = 0x7FF;
constexpr uint32_t kRegsResetPollMs = 100;

// Port number.
constexpr uint32_t kPortNumberBase = 0x1D2400;
// What _KopHalvGetPortNumber returns in place of a status when it has no state or the register
// read fails. It is also the largest value the 3-bit port field can hold.
constexpr uint32_t kNoPortNumber = 7;

// Filter rules.
constexpr uint32_t kFilterKinds = 4;
constexpr uint32_t kFilterActionDrop = 4;
// One past the largest VSI handle that fits the 16-bit field of the switch filter. Without this
// limit the cast in FillFilter would silently turn handle 0x10001 into handle 1.
constexpr uint32_t kVsiHandleLimit = 0x10000;
constexpr uint32_t kVsiTargetBits = 10;
constexpr uint32_t kQueueTargetBits = 11;

// Gives the module's private state, which may be null. Most entry points test it before they touch
// the hardware structure inside it.
KopHalvFamilyState* State(KOP_ADAPTER_HANDLE handle) { return _KopHalvGetFamilyState(handle); }

uint8_t* Window(KOP_ADAPTER_HANDLE handle) { return reinterpret_cast<uint8_t*>(handle->RegisterWindow); }

// Reads a register through the handle's register slot; a value of 0xDEADBEEF is an error too.
uint32_t ReadChecked(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // Goes through the public operation, not straight to this module's own reader, so whatever
    // function the handle has installed is used. The 0xDEADBEEF test is repeated here because that
    // function need not make it.
    uint32_t status = KopReadMacRegister32(handle, offset, value);
    if (status == KOP_SUCCESS && *value == kDeadRegisterValue) {
        KopDebugPrint(kRegsLogError, "Register at offset 0x%08X returned 0xDEADBEEF value\n", offset);
        status = KOP_INVALID_MAC_REGISTER;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogRegisterFailure, "Cannot read register at offset 0x%08X - operation status 0x%08X\n", offset,
                      status);
    }
    return status;
}

// The alternate-RAM size through the public operation; a failure becomes the caller's status.
uint32_t AltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t failure, uint32_t* size) {
    // The caller passes the status it wants for a failure, so the same helper serves reads
    // (KOP_ALTRAM_READ_FAILED) and writes (KOP_ALTRAM_WRITE_FAILED). The original status of the
    // size query is dropped.
    if (KopGetAltRamSize(handle, size) != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogError, "Failed to get AltRam size\n");
        return failure;
    }
    return KOP_SUCCESS;
}

// Common path of sideband reads and writes: first opens the access register, then sends the
// prepared request. For a read, the answer comes back in request->data, which the caller may use
// only after KOP_SUCCESS. The state must be non-null, and both callers check that first.
uint32_t SidebandAccess(KOP_ADAPTER_HANDLE handle, halv_sbq_request* request) {
    halv_hw* hw = &State(handle)->Hw;
    // The low byte must be all ones before a request is sent. It is written only when it is not
    // yet so, and read back afterwards because the write itself reports nothing; a byte that does
    // not stick ends the call before any sideband traffic.
    if ((halv_rd32(hw, kSidebandAccess) & 0xFF) != kSidebandAccessAll) {
        halv_wr32(hw, kSidebandAccess, kSidebandAccessAll);
        if ((halv_rd32(hw, kSidebandAccess) & 0xFF) != kSidebandAccessAll) {
            KopDebugPrint(kRegsLogError, "Could not enable RW to SB_VBUS targets!");
            return KOP_VBUS_ACCESS_FAILED;
        }
    }
    if (halv_sbq_rw_reg_locked(hw, request) != HALV_SUCCESS) {
        KopDebugPrint(kRegsLogError, "Error reading from SB VBUS");
        return KOP_VBUS_ACCESS_FAILED;
    }
    return KOP_SUCCESS;
}

// Builds a request from a 32-bit address split into two parts: 0x00123456 becomes low 0x3456 and
// high 0x0012. The callers use opcode 0 to read and 1 to write; for a read, data starts as 0 and
// is replaced by the answer.
halv_sbq_request SidebandMessage(uint32_t address, uint32_t destination, uint8_t opcode, uint32_t data) {
    halv_sbq_request request{};
    request.dest_dev = static_cast<uint8_t>(destination);
    request.opcode = opcode;
    request.msg_addr_low = static_cast<uint16_t>(address);
    request.msg_addr_high = address >> 16;
    request.data = data;
    return request;
}

// True when the value is below 2 to the power of bits; with 10 bits, 1023 passes and 1024 does
// not. The bit count must stay below 32, since a shift by the full width is undefined in C++.
bool FitsBits(uint32_t value, uint32_t bits) { return (value >> bits) == 0; }

// A rule the switch code can take: a known kind and action, a VSI handle and a target in range.
bool IsRuleValid(const KopHalvFilterRule& rule) {
    if (rule.Kind >= kFilterKinds || rule.Action > kFilterActionDrop || rule.VsiHandle >= kVsiHandleLimit) {
        return false;
    }
    // The meaning of Target depends on the action: actions 0 and 1 take a 10-bit target (0 to
    // 1023), actions 2 and 3 an 11-bit one (0 to 2047). Action 4 drops the packet and has no
    // target, so its Target is not looked at.
    if (rule.Action <= 1) return FitsBits(rule.Target, kVsiTargetBits);
    if (rule.Action <= 3) return FitsBits(rule.Target, kQueueTargetBits);
    return true;
}

// The switch filter of a valid rule. MAC, MAC-and-VLAN and VLAN filters are transmit filters, as
// the switch code adds them, so that a removal finds the rule the add made; an ethertype filter
// keeps no direction, as its add leaves it. The rule's source is the kind of source (1 VSI, 3
// logical port); the switch code fills in the source itself.
void FillFilter(const KopHalvFilterRule& rule, halv_fltr_info* f) {
    static constexpr uint32_t kLookup[kFilterKinds] = {HALV_SW_LKUP_MAC, HALV_SW_LKUP_MAC_VLAN, HALV_SW_LKUP_VLAN,
                                                       HALV_SW_LKUP_ETHERTYPE_MAC};
    // Rule.Kind is used as an index without a check, so a rule must have passed IsRuleValid first.
    // The order of this table must match the cases below and the kAdd and kRemove tables of
    // _KopHalvUpdateFilterRules.
    f->lkup_type = kLookup[rule.Kind];
    switch (rule.Kind) {
        case 0:
            std::memcpy(f->l_data, rule.MacAddress, sizeof(rule.MacAddress));
            break;
        case 1:
            std::memcpy(f->l_data, rule.MacAddress, sizeof(rule.MacAddress));
            std::memcpy(f->l_data + 6, &rule.VlanId, sizeof(rule.VlanId));
            break;
        case 2:
            std::memcpy(f->l_data, &rule.VlanId, sizeof(rule.VlanId));
            break;
        default:
            // Reached for kind 3 alone, as validation has refused larger kinds. The ethertype
            // comes first and the MAC address follows at byte 2, whereas in the MAC-and-VLAN
            // layout the address comes first and the VLAN follows at byte 6.
            std::memcpy(f->l_data, &rule.Ethertype, sizeof(rule.Ethertype));
            std::memcpy(f->l_data + 2, rule.MacAddress, sizeof(rule.MacAddress));
            break;
    }
    if (rule.Kind != 3) f->flag = HALV_FLTR_TX;
    f->src_id = rule.Source;
    f->vsi_handle = static_cast<uint16_t>(rule.VsiHandle);
    f->fltr_act = rule.Action;
    // A drop rule leaves fwd_id at the zero the entry was allocated with, so a leftover Target in
    // the caller's rule cannot reach the switch code.
    if (rule.Action != kFilterActionDrop) f->fwd_id = static_cast<uint16_t>(rule.Target);
}

}  // namespace

// ---- register window ----

void* _KopHalvGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical) {
    if (physical != nullptr) *physical = handle->RegisterWindowPhysical;
    return Window(handle);
}

// Reads one register of the mapped window. An offset outside the window is refused without
// touching the hardware and leaves *value alone; after a real access *value holds what was read,
// even when the status says the read failed.
uint32_t _KopHalvReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    if (offset >= KOP_HALV_REGISTER_WINDOW_SIZE) {
        KopDebugPrint(kRegsLogError, "Register offset 0x%08X is out of the range\n", offset);
        status = KOP_INVALID_MAC_REGISTER;
    } else {
        // The low-level read has no status of its own and reports through this global. It must be
        // cleared right before the access, or an error left by an earlier read would be blamed on
        // this one.
        Global_ReadMacRegisterLastError = 0;
        *value = KopReadRegister32(Window(handle) + offset);
        if (*value == kDeadRegisterValue) {
            KopDebugPrint(kRegsLogError, "Register at offset 0x%08X returned 0xDEADBEEF value\n", offset);
            status = KOP_INVALID_MAC_REGISTER;
        } else if (Global_ReadMacRegisterLastError != 0) {
            status = Global_ReadMacRegisterLastError;
        }
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogRegisterFailure, "Cannot read register at offset 0x%08X - operation status 0x%08X\n", offset,
                      status);
    }
    return status;
}

// A write has no result to check, so KOP_SUCCESS means only that the offset lay inside the window
// and the write was issued.
uint32_t _KopHalvWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (offset >= KOP_HALV_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    KopWriteRegister32(Window(handle) + offset, value);
    return KOP_SUCCESS;
}

// ---- interrupts, LED, wake-up ----

uint32_t _KopHalvSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Switches two independent controls together: the INTx disable bit in PCI configuration space
    // and the PF's interrupt enable bit. Both are read before either is written, so a failed read
    // changes nothing. If the second write fails, the PCI command word keeps its new value and is
    // not rolled back.
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t command = 0;
    uint32_t status = KopReadPciConfig16(handle->Location, kPciCommandOffset, &command);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogError, "ERROR: Couldn't read command register from pci config space \n");
        return status;
    }
    uint32_t control = 0;
    status = KopReadMacRegister32(handle, kInterruptControl, &control);
    if (status != KOP_SUCCESS) return status;
    if (enable != 0) {
        command = static_cast<uint16_t>(command & ~kIntxDisable);
        control |= kInterruptEnable;
    } else {
        command = static_cast<uint16_t>(command | kIntxDisable);
        control &= ~kInterruptEnable;
    }
    status = KopWritePciConfig16(handle->Location, kPciCommandOffset, command);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogError, "ERROR: Failed to enable legacy interrupts in pci config space \n");
        return status;
    }
    status = KopWriteMacRegister32(handle, kInterruptControl, control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegsLogError, "ERROR: Failed to enable MSI interrupts for PF %x\n", state->Hw.pf_id);
    }
    return status;
}

uint32_t _KopHalvBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t /*interval_ms*/) {
    // Turns the port's identification LED on, sleeps for the requested time and turns it off
    // again. The call blocks throughout, and the interval argument is ignored since the blinking
    // is left to the firmware command.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr || state->Hw.port_info == nullptr) {
        KopDebugPrint(kRegsLogError, "Cannot access shared structures.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // The tools admin queue is held from here through the whole delay and is released on the
    // single exit below. A return added between the two points would leave it held.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    halv_port_info* port = state->Hw.port_info;
    if (halv_aq_set_port_id_led(port, true, nullptr) != HALV_SUCCESS) {
        status = KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Seconds are capped before the multiplication so that the millisecond count cannot wrap:
        // UINT32_MAX / 1000 is 4294967, and 4294967 * 1000 still fits in 32 bits, while 4294968 *
        // 1000 would not.
        constexpr uint32_t kMaxSeconds = UINT32_MAX / 1000;
        KopDelayMilliseconds((seconds > kMaxSeconds ? kMaxSeconds : seconds) * 1000);
        if (halv_aq_set_port_id_led(port, false, nullptr) != HALV_SUCCESS) status = KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

uint32_t _KopHalvSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters) {
    halv_hw* hw = &State(handle)->Hw;
    // The first three registers are read, extended with one bit pattern and written back, so bits
    // set earlier stay set. The filter register at the end is replaced as a whole, which drops the
    // filters chosen by a previous call.
    halv_wr32(hw, kWakeUpEnable, halv_rd32(hw, kWakeUpEnable) | 0x1);
    halv_wr32(hw, kWakeUpControl, halv_rd32(hw, kWakeUpControl) | 0x20);
    halv_wr32(hw, kWakeUpFilterMask, halv_rd32(hw, kWakeUpFilterMask) | 0x00FF0000);
    // Only two masks are recognized by exact comparison: the full set gives 11 and the
    // magic-packet value gives 2. Anything else, including 0 or a mix that contains the
    // magic-packet bit, ends up as 1.
    uint32_t value = 1;
    if (filters == kAllWakeUpFilters) {
        value = 11;
    } else if (filters == kMagicPacketFilter) {
        value = 2;
    }
    halv_wr32(hw, kWakeUpFilters, value);
    return KOP_SUCCESS;
}

uint32_t _KopHalvClearWakeUpStatus(KOP_ADAPTER_HANDLE handle) {
    // Writes ones to all 32 bits of the register that _KopHalvGetWakeUpStatus reads.
    return KopWriteMacRegister32(handle, kWakeUpStatus, 0xFFFFFFFF);
}

uint32_t _KopHalvGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t value = 0;
    const uint32_t result = KopReadMacRegister32(handle, kWakeUpStatus, &value);
    if (result != KOP_SUCCESS) return result;
    // Bits 0 and 1 count only while bit 2 is set: a register value of 6 adds 2 to the result, a
    // value of 2 adds nothing. The bits are ORed in, so the caller must initialize *status and
    // gets its earlier bits back.
    if ((value & 0x4) != 0) *status |= value & 0x3;
    return KOP_SUCCESS;
}

// ---- alternate RAM ----

uint32_t _KopHalvGetAltRamSize(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    *size = KOP_HALV_ALT_RAM_DWORDS;
    return KOP_SUCCESS;
}

uint32_t _KopHalvReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    // Reads one dword by index, not by byte address. The index is checked against the size from
    // the public operation first, so an index equal to the size is already refused.
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = AltRamSize(handle, KOP_ALTRAM_READ_FAILED, &size);
    if (status != KOP_SUCCESS) return status;
    if (index >= size) {
        KopDebugPrint(kRegsLogError, "_KopHalvReadAltRam32: address: %x is beyond AltRAM size\n", index);
        return KOP_ALTRAM_READ_FAILED;
    }
    if (halv_aq_alternate_read(&state->Hw, index, value, index, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kRegsLogError, "_KopHalvReadAltRam32: read failed at address: %x\n", index);
        return KOP_ALTRAM_READ_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = AltRamSize(handle, KOP_ALTRAM_WRITE_FAILED, &size);
    if (status != KOP_SUCCESS) return status;
    if (index >= size) {
        KopDebugPrint(kRegsLogError, "_KopHalvWriteAltRam32: address: %x is beyond AltRAM size\n", index);
        return KOP_ALTRAM_WRITE_FAILED;
    }
    // One dword: the command's second address and value repeat the first.
    if (halv_aq_alternate_write(&state->Hw, index, value, index, value) != HALV_SUCCESS) {
        KopDebugPrint(kRegsLogError, "_KopHalvWriteAltRam32: write failed at address: %x\n", index);
        return KOP_ALTRAM_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvReadAltRamMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopHalvFamilyState* state = State(handle);
    if (address == nullptr || state == nullptr || !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    uint32_t status = AltRamSize(handle, KOP_ALTRAM_READ_FAILED, &size);
    if (status != KOP_SUCCESS) return status;
    // Each PF owns a block of KOP_HALV_ALT_RAM_DWORDS_PER_PF dwords, and its MAC address starts at
    // the first dword of that block.
    const uint32_t index = uint32_t{state->Hw.pf_id} * KOP_HALV_ALT_RAM_DWORDS_PER_PF;
    if (index >= size) {
        KopDebugPrint(kRegsLogError, "_KopHalvReadAltRamMacAddress: address: %x is beyond AltRAM size\n", index);
        return KOP_ALTRAM_READ_FAILED;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    if (halv_aq_alternate_read(&state->Hw, index, &low, index + 1, &high) != HALV_SUCCESS) {
        KopDebugPrint(kRegsLogError, "_KopHalvReadAltRamMacAddress: Failed to read alternate MAC address at address: %x\n",
                      index);
        return KOP_ALTRAM_READ_FAILED;
    }
    // The address is stored low byte first: a low dword of 0x44332211 gives bytes 0x11, 0x22,
    // 0x33, 0x44, and the last two bytes come from bits 0-7 and 8-15 of the high dword.
    for (uint32_t i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
    address[4] = static_cast<uint8_t>(high);
    address[5] = static_cast<uint8_t>(high >> 8);
    // Bit 31 of the high dword selects the status. The six bytes are filled in either way, so a
    // caller that gets KOP_MAC_ADDRESS_READ_FROM_ALTERNATE still has an address in its buffer.
    return (high & 0x80000000) != 0 ? KOP_SUCCESS : KOP_MAC_ADDRESS_READ_FROM_ALTERNATE;
}

// ---- sideband registers ----

uint32_t _KopHalvReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t destination,
                                      uint32_t* value) {
    if (State(handle) == nullptr || value == nullptr || destination >= kSidebandDestinations) {
        return KOP_INVALID_PARAMETER;
    }
    halv_sbq_request request = SidebandMessage(address, destination, 0, 0);
    const uint32_t status = SidebandAccess(handle, &request);
    // The caller's value is written only after a successful exchange; on failure it keeps what it
    // had.
    if (status == KOP_SUCCESS) *value = request.data;
    return status;
}

uint32_t _KopHalvWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t destination,
                                       uint32_t value) {
    if (State(handle) == nullptr || destination >= kSidebandDestinations) return KOP_INVALID_PARAMETER;
    halv_sbq_request request = SidebandMessage(address, destination, 1, value);
    return SidebandAccess(handle, &request);
}

// ---- offloads and packet context ----

uint32_t _KopHalvSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t enabled = KopGetOffloadMode(handle);
    // Work is needed only if the new mode asks for one of these offloads and it is not enabled
    // yet. Turning offloads off, or asking again for enabled ones, returns at once without the
    // command and its delay.
    if ((mode & kMacConfigOffloads & ~enabled) == 0) return KOP_SUCCESS;
    uint32_t status = KOP_SUCCESS;
    const int32_t shared = halv_aq_set_mac_cfg(&state->Hw, kHalvRegsMaxFrameSize, false, nullptr);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kRegsLogError, "Error: Failed to set mac config %d \n", shared);
        status = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
    // The delay follows a failed command as well; the failure is reported only after it.
    KopDelayMilliseconds(kMacConfigDelayMs);
    return status;
}

uint32_t _KopHalvUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    KopDebugPrint(kRegsLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr || context == nullptr) return KOP_INVALID_PARAMETER;
    // The flag must be decided before the assignment below, as afterwards the two contexts are
    // equal. It is only ever set here: an identical context leaves an earlier pending change
    // marked.
    if (std::memcmp(&handle->TxOffloadContext, context, sizeof(*context)) != 0) state->PacketContextChanged = 1;
    handle->TxOffloadContext = *context;
    return KOP_SUCCESS;
}

// ---- global reset and port number ----

uint32_t _KopHalvGlobalReset(KOP_ADAPTER_HANDLE handle) {
    if (State(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopWriteMacRegister32(handle, kResetTrigger, kGlobalResetRequest);
    // The modules come back well within the bound; an adapter that never reports them all loaded
    // fails the reset instead of holding the caller forever.
    for (uint32_t poll = 0; poll < KOP_HALV_GLOBAL_RESET_POLLS; ++poll) {
        // Sleeps before each look, so the first read comes 100 ms after the request. A failed or
        // 0xDEADBEEF read ends the wait at once; only a good read with missing module bits leads
        // to another round.
        KopDelayMilliseconds(kRegsResetPollMs);
        uint32_t loaded = 0;
        const uint32_t status = ReadChecked(handle, kLoadDone, &loaded);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kRegsLogError, "Cannot perform global reset: %s\n", KopStatusTextOrUnknown(status));
            return status;
        }
        if ((loaded & kAllModulesLoaded) == kAllModulesLoaded) return KOP_SUCCESS;
        KopDebugPrint(kRegsLogError, "Reset adapter failed because at least one of modules did not get up: 0x%X\n", loaded);
    }
    KopDebugPrint(kRegsLogError, "Cannot perform global reset: %s\n", KopStatusTextOrUnknown(KOP_ADAPTER_RESET_FAILED));
    return KOP_ADAPTER_RESET_FAILED;
}

uint32_t _KopHalvGetPortNumber(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr) return kNoPortNumber;
    uint32_t value = 0;
    // One 4-byte register per PF: PF 3 reads 0x1D2400 + 12 = 0x1D240C. The low three bits are the
    // port number.
    if (KopReadMacRegister32(handle, kPortNumberBase + 4 * uint32_t{state->Hw.pf_id}, &value) != KOP_SUCCESS) {
        return kNoPortNumber;
    }
    return value & 0x7;
}

// ---- filter rules ----

uint32_t _KopHalvUpdateFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count, bool add) {
    // Adds or removes a batch of rules. Each rule gets a list entry at the same index, the entries
    // are sorted into one list per kind, and each list goes to the matching switch function.
    // Afterwards the results are copied back by index into the caller's rules, which are therefore
    // both input and output.
    KopHalvFamilyState* state = State(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (rules == nullptr && count != 0) return KOP_INVALID_PARAMETER;
    // All rules are checked before anything is allocated or sent, so one bad rule at the end of
    // the array leaves the switch unchanged.
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsRuleValid(rules[i])) return KOP_INVALID_PARAMETER;
    }
    halv_hw* hw = &state->Hw;
    halv_fltr_list_entry* entries = nullptr;
    if (count != 0) {
        // Zeroed memory matters: FillFilter sets only the fields that apply to a rule and relies
        // on the rest being 0. With a count of 0 nothing is allocated and four empty lists are
        // passed on.
        entries = static_cast<halv_fltr_list_entry*>(halv_calloc(hw, count, sizeof(halv_fltr_list_entry)));
        if (entries == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    halv_list_entry lists[kFilterKinds];
    for (halv_list_entry& list : lists) halv_list_init_head(&list);
    for (uint32_t i = 0; i < count; ++i) {
        FillFilter(rules[i], &entries[i].fltr_info);
        halv_list_add_tail(&entries[i].list_entry, &lists[rules[i].Kind]);
    }
    using ListOperation = int32_t (*)(halv_hw*, halv_list_entry*);
    static constexpr ListOperation kAdd[kFilterKinds] = {halv_add_mac, halv_add_mac_vlan, halv_add_vlan,
                                                         halv_add_eth_mac};
    static constexpr ListOperation kRemove[kFilterKinds] = {halv_remove_mac, halv_remove_mac_vlan, halv_remove_vlan,
                                                            halv_remove_eth_mac};
    // Every kind's list is handed over; one that fails does not keep the others from theirs.
    uint32_t status = KOP_SUCCESS;
    // The status cannot tell which kind failed, and lists handed over before or after the failure
    // may have taken effect. Callers should look at the EntryStatus of each rule for the detail.
    for (uint32_t kind = 0; kind < kFilterKinds; ++kind) {
        if ((add ? kAdd : kRemove)[kind](hw, &lists[kind]) != HALV_SUCCESS) status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Copied back even after a failure, and before the entries are freed. The rule identifiers and
    // entry statuses exist nowhere else in this function.
    for (uint32_t i = 0; i < count; ++i) {
        rules[i].RuleId = entries[i].fltr_info.fltr_rule_id;
        rules[i].EntryStatus = entries[i].status;
    }
    halv_free(hw, entries);
    return status;
}

uint32_t _KopHalvAddFilterRule(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rule) {
    // A single rule is a batch of one, so a null rule is refused by the null check there.
    return _KopHalvUpdateFilterRules(handle, rule, 1, true);
}

uint32_t _KopHalvAddFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count) {
    return _KopHalvUpdateFilterRules(handle, rules, count, true);
}

uint32_t _KopHalvRemoveFilterRule(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rule) {
    return _KopHalvUpdateFilterRules(handle, rule, 1, false);
}

uint32_t _KopHalvRemoveFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count) {
    return _KopHalvUpdateFilterRules(handle, rules, count, false);
}
