// Adapter module 0: capabilities, filters, EEE, thermal and firmware status of the gigabit
// controllers. Register accesses go through the handle's register slots; the EEE, thermal and
// firmware paths call the shared code of the adapter's group.
#include "tamb_i_caps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kop.h"
#include "mell_api.h"
#include "mell_brindo.h"
#include "mell_frusk.h"
#include "mell_mac.h"
#include "mell_manage.h"
#include "mell_phy.h"
#include "tamb_i.h"

namespace {

// MAC ids the rules below name.
constexpr uint64_t kCapsFirstOffloads = 20;
constexpr uint64_t kCapsDromiMsix = 31;
constexpr uint64_t kCapsMokvSecure = 52;
// This bound is used in two ways: the packet context and ULT code include id 63 itself, while the
// Wiresec and SA count checks use "greater than" and so start at 64.
constexpr uint64_t kCapsFirstNewFamily = 63;
constexpr uint64_t kCapsZaltu = 64;
constexpr uint64_t kCapsLastSingleFilterKind = 65;
constexpr uint64_t kCapsPloda = 69;
constexpr uint64_t kCapsYelk = 70;
constexpr uint64_t kCapsYelkSmall = 71;
constexpr uint64_t kCapsFrusk = 72;

// Registers.
constexpr uint32_t kCapsEtherTypeFilter = 0x5CB0;
constexpr uint32_t kCapsBcnControl = 0xB200;
constexpr uint32_t kCapsBcnQueue = 0x35A4;
constexpr uint32_t kCapsRedirection = 0x5C00;
constexpr uint32_t kCapsWakeUpControl = 0x5808;
constexpr uint32_t kCapsWakeUpStatus = 0x5810;
constexpr uint32_t kCapsSaStatus = 0xB408;
constexpr uint32_t kCapsUltLow = 0x5B7C;
constexpr uint32_t kCapsUltHigh = 0x5B80;
constexpr uint32_t kCapsEeeControl = 0xE30;
constexpr uint32_t kCapsEeeSetup = 0xE34;
constexpr uint32_t kCapsEeeFrusk = 0xE3C;
constexpr uint32_t kCapsThermalLow = 0x8104;
constexpr uint32_t kCapsThermalMiddle = 0x8108;
constexpr uint32_t kCapsThermalHigh = 0x810C;
constexpr uint32_t kCapsThermalStatus = 0x8110;
constexpr uint32_t kCapsFwsm = 0x5B54;

// EtherType filter values.
constexpr uint16_t kCapsBcnEtherType = 0x8886;
// The upper half repeats the BCN EtherType 0x8886, so this value and kCapsBcnFilter must change
// together with kCapsBcnEtherType.
constexpr uint32_t kCapsBcnControlOn = 0x88860001;
constexpr uint32_t kCapsBcnQueueOn = 3;
constexpr uint32_t kCapsBcnFilter = 0xB4008886;
constexpr uint32_t kCapsEtherTypeEnable = 0xA4000000;
constexpr uint32_t kCapsFilterQueueShift = 16;
// Three bits, so a queue number of 0 to 7 fits in bits 16 to 18 of a filter register.
constexpr uint32_t kCapsFilterQueueMask = 0x7;
constexpr uint32_t kCapsFilterKinds = 8;

// Packet-context positions.
constexpr size_t kCapsContextChanged = 29;
constexpr size_t kCapsContextPayload = 24;  // 16-bit field ignored on the new family

constexpr uint32_t kCapsRssTable = 128;
constexpr uint32_t kCapsNewFamilySas = 256;

// Thermal status bits.
constexpr uint32_t kCapsThermalPowerDown = 0x1;
constexpr uint32_t kCapsThermalThrottle = 0x2;
// The three event bits sit in the status register, while kCapsThermalEnable is tested in each of
// the three threshold registers.
constexpr uint32_t kCapsThermalHighEvent = 1u << 13;
constexpr uint32_t kCapsThermalMiddleEvent = 1u << 21;
constexpr uint32_t kCapsThermalLowEvent = 1u << 29;
constexpr uint32_t kCapsThermalEnable = 1u << 24;
constexpr uint32_t kCapsThermalSensorBytes = 12;

// EEE: MMD register 60 of device 7 holds the link partner's advertisement.
constexpr uint16_t kCapsEeeMmdRegister = 60;
constexpr uint8_t kCapsEeeMmdDevice = 7;
constexpr uint16_t kCapsEeeMmdActive = 0x6;

// Firmware.
constexpr uint32_t kCapsFirmwareLog = 0x840000;
constexpr uint32_t kCapsFirmwareFlashLog = 0x880000;
// The size handed to snprintf, terminator included; callers of both version functions must supply
// at least 30 bytes.
constexpr uint32_t kCapsVersionChars = 30;
constexpr uint32_t kCapsFwsmValid = 0x8000;
constexpr uint32_t kCapsFlashlessMode = 2;

// Doubles as the handle check of nearly every entry point. It has to run before handle->MacType is
// read, because a null result covers both a bad handle and a handle without family state.
KopTambFamilyState* CapsState(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopTambGetFamilyState(handle) : nullptr;
}

// The read status is dropped, so a failed read that leaves the variable alone looks like a
// register holding 0. Paths that must tell the two apart call KopReadMacRegister32 themselves, as
// CapsEeeReadAll does.
uint32_t CapsRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

// The write status is dropped here too; the wake-up functions call KopWriteMacRegister32 directly
// because they return its status.
void CapsWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// ---- EEE parameter table ----

enum class CapsEeeRegister : uint8_t { Control, Setup, Frusk, None };

// Places one EEE parameter in its register. Parameter 11, for example, has shift 16 and mask 0x3F
// and so owns bits 16 to 21 of Setup; parameters 9 to 15 together fill all 32 bits of that
// register without overlap.
struct CapsEeeField {
    CapsEeeRegister Reg;
    uint32_t Shift;
    uint32_t Mask;  // of the value, before the shift
    bool Settable;
};

// By parameter number; 0 and numbers past the table are refused.
constexpr CapsEeeField kCapsEeeFields[] = {
    {CapsEeeRegister::None, 0, 0, false},       // 0
    {CapsEeeRegister::Control, 16, 0x1, true},  // 1-4
    {CapsEeeRegister::Control, 17, 0x1, true},
    {CapsEeeRegister::Control, 18, 0x1, true},
    {CapsEeeRegister::Control, 19, 0x1, true},
    {CapsEeeRegister::Control, 28, 0x1, true},   // 5
    {CapsEeeRegister::Control, 29, 0x1, false},  // 6-8: status
    {CapsEeeRegister::Control, 31, 0x1, false},
    {CapsEeeRegister::Control, 30, 0x1, false},
    {CapsEeeRegister::Setup, 8, 0xFF, true},  // 9
    {CapsEeeRegister::Setup, 0, 0xFF, true},  // 10
    {CapsEeeRegister::Setup, 16, 0x3F, true},
    {CapsEeeRegister::Setup, 22, 0x1, true},
    {CapsEeeRegister::Setup, 23, 0x1, true},
    {CapsEeeRegister::Setup, 24, 0x3, true},
    {CapsEeeRegister::Setup, 26, 0x3F, true},  // 15
    {CapsEeeRegister::None, 0, 0, false},      // 16
    {CapsEeeRegister::Frusk, 0, 0xFF, true},   // 17
};
// Must equal the position of the Frusk row in kCapsEeeFields, since the parameter number is the
// table index.
constexpr uint32_t kCapsEeeFrusk2p5Parameter = 17;

// Gives null for the None rows (0 and 16) as well as for numbers from 18 up, so a field that comes
// back names a real register and can index CapsEeeRegisters::Values.
const CapsEeeField* CapsEeeFieldOf(uint32_t parameter) {
    if (parameter >= std::size(kCapsEeeFields)) return nullptr;
    const CapsEeeField& field = kCapsEeeFields[parameter];
    return field.Reg == CapsEeeRegister::None ? nullptr : &field;
}

// The three EEE registers as read (0xE3C only on MAC id 72).
struct CapsEeeRegisters {
    // Indexed by the numeric value of CapsEeeRegister: Control 0, Setup 1, Frusk 2. None would be
    // 3, past the end. The zero start value is what a skipped Frusk register reports.
    uint32_t Values[3] = {};
};

// The default branch serves Frusk; None would land there as well, so callers pass real registers
// only.
uint32_t CapsEeeOffset(CapsEeeRegister reg) {
    switch (reg) {
        case CapsEeeRegister::Control: return kCapsEeeControl;
        case CapsEeeRegister::Setup: return kCapsEeeSetup;
        default: return kCapsEeeFrusk;
    }
}

// Stops at the first failed read and returns its status, which leaves the later entries of regs at
// their start value.
uint32_t CapsEeeReadAll(KOP_ADAPTER_HANDLE handle, CapsEeeRegisters* regs) {
    const CapsEeeRegister kinds[] = {CapsEeeRegister::Control, CapsEeeRegister::Setup, CapsEeeRegister::Frusk};
    for (const CapsEeeRegister kind : kinds) {
        if (kind == CapsEeeRegister::Frusk && handle->MacType != kCapsFrusk) continue;
        const uint32_t status = KopReadMacRegister32(handle, CapsEeeOffset(kind), &regs->Values[static_cast<int>(kind)]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// ---- ULT ----

uint8_t CapsUltBits(uint64_t raw, uint32_t first, uint32_t count) {
    // Cuts out count bits starting at bit first, then reverses their order. For first 2 and count
    // 4 the mask is 0xF and the field is bits 2 to 5. The result is narrowed to a byte, so count
    // must not exceed 8.
    const auto field = static_cast<uint32_t>((raw >> first) & ((1ull << count) - 1));
    return static_cast<uint8_t>(KopReverseBits(field, count));
}

// A 7-bit field whose bit 6 (after reversal) moves into its flag byte.
void CapsUltSplit(uint64_t raw, uint32_t first, uint8_t* field, uint8_t* flag) {
    constexpr uint8_t kCapsUltFlagBit = 0x40;
    // A reversed value of 0x45 gives flag 1 and field 0x05; 0x05 gives flag 0 and the same field.
    const uint8_t value = CapsUltBits(raw, first, 7);
    *flag = (value & kCapsUltFlagBit) != 0 ? 1 : 0;
    *field = static_cast<uint8_t>(value & ~kCapsUltFlagBit);
}

// ---- thermal ----

// Runs `body` under the hardware semaphore; 0xC86A2014 when there is no state or the semaphore
// cannot be taken.
template <typename Body>
uint32_t CapsUnderSemaphore(KOP_ADAPTER_HANDLE handle, Body body) {
    KopTambFamilyState* state = CapsState(handle);
    if (state == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (mell_get_hw_semaphore_generic(&state->hw) != MELL_SUCCESS) return KOP_RESOURCE_UNAVAILABLE;
    // The body runs only while the semaphore is held and returns nothing, so results leave through
    // captured references and stay untouched when the semaphore was refused. It must not throw, or
    // the release below would be skipped.
    body();
    mell_put_hw_semaphore_generic(&state->hw);
    return KOP_SUCCESS;
}

// ---- firmware ----

uint32_t CapsReadEeprom(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const char* message) {
    // Passes the status on unchanged and only adds the log line, which lets callers chain several
    // reads and stop at the first failure.
    const uint32_t status = KopReadEeprom16(handle, word, value);
    if (status != KOP_SUCCESS) KopDebugPrint(kCapsFirmwareLog, "%s", message);
    return status;
}

}  // namespace

// ---- capabilities, filters and RSS ----

uint32_t _KopTambInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    if (id < kCapsFirstOffloads) return KOP_NOT_IMPLEMENTED;
    // Base mask for ids from 20 up; the tests below replace it whole instead of adding bits. Ids
    // that match none of them, such as 20 to 30 or 65, keep 0x2055.
    uint32_t mask = 0x2055;
    if (id == kCapsDromiMsix) mask = 0x12055;
    if (id == kCapsMokvSecure) mask = 0x16055;
    if (id == 53 || id == 54) mask = 0x6055;
    if (id == kCapsZaltu) mask = 0x0809E055;
    if (id == 66 || id == 67 || id == kCapsPloda) mask = 0x0D652055;
    // Id 69 is left out of this test because the line above gave it 0x0D652055, which differs from
    // this mask only by bit 18 (0x00040000).
    if (id == 68 || id >= kCapsYelk) mask = 0x0D612055;
    handle->OffloadCapabilities = mask;
    return KOP_SUCCESS;
}

// Kind 0 has 8 filters on every MAC id, kind 1 has 8 only from id 66 up. A return of 0 can mean a
// bad handle, an unknown kind or a MAC without that kind.
uint32_t _KopTambGetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind) {
    if (CapsState(handle) == nullptr) return 0;
    if (kind == 0) return kCapsFilterKinds;
    if (kind == 1 && handle->MacType > kCapsLastSingleFilterKind) return kCapsFilterKinds;
    return 0;
}

// Programs or clears one EtherType filter slot, on MAC id 64 only. Queue and filter numbers that
// are too large are wrapped, not refused.
uint32_t _KopTambEnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                                    uint8_t enable) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->MacType != kCapsZaltu) return KOP_NOT_IMPLEMENTED;
    const uint32_t queues = KopGetRxQueueCount(handle);
    const uint32_t filters = KopGetFilterCount(handle, 0);
    // Both counts are divisors below, so zero has to be ruled out first.
    if (queues == 0 || filters == 0) return KOP_NOT_IMPLEMENTED;
    // One 32-bit register per filter. With 8 filters, filter 10 wraps to 2 and selects 0x5CB0 + 8
    // = 0x5CB8.
    const uint32_t reg = kCapsEtherTypeFilter + 4 * (filter % filters);
    // With 4 queues, queue 5 wraps to 1 and the field becomes 0x10000.
    const uint32_t queue_field = ((queue % queues) & kCapsFilterQueueMask) << kCapsFilterQueueShift;
    if (enable == 0) {
        // Disabling does not look at ethertype: both BCN registers are cleared along with the
        // chosen filter slot.
        CapsWrite(handle, kCapsBcnControl, 0);
        CapsWrite(handle, kCapsBcnQueue, 0);
        CapsWrite(handle, reg, 0);
    } else if (ethertype == kCapsBcnEtherType) {
        CapsWrite(handle, kCapsBcnControl, kCapsBcnControlOn);
        CapsWrite(handle, kCapsBcnQueue, kCapsBcnQueueOn);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Queue %d and filter %d for BCN\n", queue, filter);
        // For queue 1 this writes 0xB4008886 | 0x10000 = 0xB4018886. The EtherType is already part
        // of the constant.
        CapsWrite(handle, reg, kCapsBcnFilter | queue_field);
    } else {
        // For queue 1 and EtherType 0x88F7 this gives 0xA4000000 | 0x10000 | 0x88F7 = 0xA40188F7.
        CapsWrite(handle, reg, kCapsEtherTypeEnable | queue_field | ethertype);
    }
    return KOP_SUCCESS;
}

// Stores the caller's transmit context in the handle and marks it as changed when it differs from
// the stored one in a byte that matters. The mark goes into the stored copy only; the caller's
// structure is not modified.
uint32_t _KopTambUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (context == nullptr) return KOP_INVALID_PARAMETER;
    // Byte copies let the contexts be compared by position. The positions 0, 1, 24, 25 and 29 used
    // here depend on the layout of KOP_TX_OFFLOAD_CONTEXT, so a change to that structure must be
    // followed in this function.
    uint8_t previous[sizeof(KOP_TX_OFFLOAD_CONTEXT)];
    uint8_t next[sizeof(KOP_TX_OFFLOAD_CONTEXT)];
    std::memcpy(previous, &handle->TxOffloadContext, sizeof(previous));
    std::memcpy(next, context, sizeof(next));
    // The header flags, the change flag and, on the new family, the payload length change with every
    // frame: they alone do not make the context a new one.
    const bool payload_ignored = handle->MacType >= kCapsFirstNewFamily;
    bool changed = false;
    // Starts at 2 to skip the two header flag bytes. If only byte 24 differs, MAC id 64 sees no
    // change, while id 52 does.
    for (size_t i = 2; i < sizeof(next); ++i) {
        if (i == kCapsContextChanged) continue;
        if (payload_ignored && (i == kCapsContextPayload || i == kCapsContextPayload + 1)) continue;
        if (previous[i] != next[i]) changed = true;
    }
    // Without a difference the flag keeps the value the caller passed in; it is not reset to 0.
    if (changed) next[kCapsContextChanged] = 1;
    // Stored even when nothing relevant changed, so the skipped bytes in the handle follow the
    // latest frame.
    std::memcpy(&handle->TxOffloadContext, next, sizeof(next));
    return KOP_SUCCESS;
}

uint32_t _KopTambGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue_count == nullptr || table_size == nullptr) return KOP_INVALID_PARAMETER;
    *queue_count = 0;
    // RSS switched off is a success with 0 queues; table_size is not written on this path.
    if (handle->RssOff != 0) return KOP_SUCCESS;
    switch (handle->MacType) {
        case kCapsYelk: *queue_count = 4; break;
        case kCapsYelkSmall: *queue_count = 2; break;
        case kCapsFrusk: *queue_count = 4; break;
        default: *queue_count = 8; break;
    }
    *table_size = kCapsRssTable;
    return KOP_SUCCESS;
}

uint8_t _KopTambGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    if (CapsState(handle) == nullptr) return 0;
    // Four one-byte entries share a register. Masking with 0x7C picks the dword and wraps the
    // index at 128: index 13 reads 0x5C0C, and index 130 reads 0x5C00 like index 2.
    const uint32_t value = CapsRead(handle, kCapsRedirection + (index & 0x7C));
    // Index 13 has 13 & 3 = 1, so the entry is in bits 8 to 15, of which the low four are the
    // queue. A result of 0 is also the answer for a bad handle.
    return static_cast<uint8_t>((value >> (8 * (index & 3))) & 0xF);
}

bool _KopTambIsWiresecCapable(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return false;
    // Id 52 is the one id below the new family that qualifies; id 63 itself does not.
    return handle->MacType > kCapsFirstNewFamily || handle->MacType == kCapsMokvSecure;
}

uint32_t _KopTambGetIpSecMaxSaCount(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return 0;
    return handle->MacType > kCapsFirstNewFamily ? kCapsNewFamilySas : 0;
}

uint32_t _KopTambGetUsedSaCount(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return 0;
    // The count is nine bits wide, bits 8 to 16, so it can express the full 256 associations: a
    // register value of 0x10000 yields 0x100.
    return (CapsRead(handle, kCapsSaStatus) >> 8) & 0x1FF;
}

// ---- wake-up ----

uint32_t _KopTambSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return KopWriteMacRegister32(handle, kCapsWakeUpControl, filters);
}

uint32_t _KopTambClearWakeUpStatus(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // All 32 bits are written as 1 without reading the register first, so no single status bit is
    // singled out or kept.
    return KopWriteMacRegister32(handle, kCapsWakeUpStatus, 0xFFFFFFFF);
}

uint32_t _KopTambGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    return KopReadMacRegister32(handle, kCapsWakeUpStatus, status);
}

// ---- ULT fuses ----

uint32_t _KopTambGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->MacType < kCapsFirstNewFamily) return KOP_NOT_IMPLEMENTED;
    // High and low register form one 64-bit word, so that fields can cross the 32-bit boundary, as
    // the 14-bit one at bits 22 to 35 does.
    const uint64_t raw = static_cast<uint64_t>(CapsRead(handle, kCapsUltHigh)) << 32 | CapsRead(handle, kCapsUltLow);
    // An all-zero word counts as having no data, and the caller's structure is left untouched.
    if (raw == 0) return KOP_NOT_IMPLEMENTED;
    data->Raw = raw;
    data->Field1 = CapsUltBits(raw, 0, 2);
    data->Field2 = CapsUltBits(raw, 2, 4);
    data->Field3 = CapsUltBits(raw, 6, 6);
    // Ten bits do not fit the byte CapsUltBits returns, so this field is cut out and reversed
    // directly.
    data->Field4 = KopReverseBits(static_cast<uint32_t>((raw >> 12) & 0x3FF), 10);
    // The 14 bits are reversed as one unit before being split; reversing the two parts separately
    // would give other values. A reversed 0x1234 becomes Field5 = 0x123 and Field6 = 4.
    const uint32_t wide = KopReverseBits(static_cast<uint32_t>((raw >> 22) & 0x3FFF), 14);
    data->Field5 = wide >> 4;
    data->Field6 = static_cast<uint8_t>(wide & 0xF);
    CapsUltSplit(raw, 36, &data->Field7, &data->FlagA);
    CapsUltSplit(raw, 43, &data->Field8, &data->FlagB);
    data->Field9 = static_cast<uint8_t>((raw >> 50) & 1);
    // The 4-bit field names the fuse layout; only layouts 6 to 12 are known.
    constexpr uint8_t kCapsUltFirstLayout = 6, kCapsUltLastLayout = 12;
    const bool known = data->Field2 >= kCapsUltFirstLayout && data->Field2 <= kCapsUltLastLayout;
    // With an unknown layout the decoded fields stay filled in, but Valid is 0 and the call
    // returns KOP_NOT_IMPLEMENTED.
    data->Valid = known ? 1 : 0;
    return known ? KOP_SUCCESS : KOP_NOT_IMPLEMENTED;
}

// ---- Energy Efficient Ethernet ----

uint32_t _KopTambSetEeeSupport(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopTambFamilyState* state = CapsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = &state->hw;
    // The request reaches the shared code through the eee_disabled field, in the opposite sense,
    // and not as an argument. It therefore has to be stored before the mell_set_eee call; the
    // flags passed to that call are the same for enable and disable.
    const uint8_t disabled = enable != 0 ? 0 : 1;
    mell_result result = MELL_SUCCESS;
    if (handle->MacType == kCapsFrusk) {
        hw->device_specific.frusk.eee_disabled = disabled;
        result = mell_set_eee_frusk(hw, true, true, true);
    } else {
        hw->device_specific.brindo.eee_disabled = disabled;
        result = handle->MacType == kCapsPloda ? mell_set_eee_ploda(hw, true, true) : mell_set_eee_pondo(hw, true, true);
    }
    return result == MELL_SUCCESS ? KOP_SUCCESS : KOP_CONFIGURATION_FAILED;
}

uint32_t _KopTambGetEeeStatus(KOP_ADAPTER_HANDLE handle, uint8_t* enabled) {
    KopTambFamilyState* state = CapsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enabled == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t value = 0;
    // A failed PHY read gives the same code as a null pointer and leaves *enabled unwritten.
    if (mell_read_xmdio_reg(&state->hw, kCapsEeeMmdRegister, kCapsEeeMmdDevice, &value) != MELL_SUCCESS)
        return KOP_INVALID_PARAMETER;
    *enabled = (value & kCapsEeeMmdActive) != 0 ? 1 : 0;
    return KOP_SUCCESS;
}

// Sets one parameter by read-modify-write of whole registers. The registers are read before the
// parameter is checked, so a read error takes precedence over a bad parameter number; nothing is
// written in either case.
uint32_t _KopTambSetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t value) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CapsEeeRegisters regs;
    // A failed read is passed on: writing back what was not read would clear the other fields.
    if (const uint32_t status = CapsEeeReadAll(handle, &regs); status != KOP_SUCCESS) return status;
    const CapsEeeField* field = CapsEeeFieldOf(parameter);
    if (field == nullptr || !field->Settable) return KOP_INVALID_PARAMETER;
    const bool frusk = handle->MacType == kCapsFrusk;
    // Parameter 17 on a MAC other than id 72 changes no field, yet the call still rewrites Setup
    // and Control with the values just read and reports success.
    if (field->Reg != CapsEeeRegister::Frusk || frusk) {
        uint32_t& reg = regs.Values[static_cast<int>(field->Reg)];
        // Clears the field, then inserts the value cut to its mask. For parameter 14 (shift 24,
        // mask 0x3) a value of 3 sets 0x03000000, and a value of 5 is cut to 1 and sets
        // 0x01000000.
        reg = (reg & ~(field->Mask << field->Shift)) | (value & field->Mask) << field->Shift;
    }
    CapsWrite(handle, kCapsEeeSetup, regs.Values[static_cast<int>(CapsEeeRegister::Setup)]);
    CapsWrite(handle, kCapsEeeControl, regs.Values[static_cast<int>(CapsEeeRegister::Control)]);
    if (frusk && parameter == kCapsEeeFrusk2p5Parameter)
        CapsWrite(handle, kCapsEeeFrusk, regs.Values[static_cast<int>(CapsEeeRegister::Frusk)]);
    return KOP_SUCCESS;
}

// Does not test Settable, so the status parameters 6 to 8 can be read here although
// _KopTambSetEeeParameter refuses them.
uint32_t _KopTambGetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t* value) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    CapsEeeRegisters regs;
    if (const uint32_t status = CapsEeeReadAll(handle, &regs); status != KOP_SUCCESS) return status;
    const CapsEeeField* field = CapsEeeFieldOf(parameter);
    if (field == nullptr) return KOP_INVALID_PARAMETER;
    // Register 0xE3C is read only on MAC id 72; elsewhere it stays 0.
    *value = (regs.Values[static_cast<int>(field->Reg)] >> field->Shift) & field->Mask;
    return KOP_SUCCESS;
}

// Applies the defaults one parameter at a time. The status of each step is dropped, so KOP_SUCCESS
// says only that the handle was accepted.
uint32_t _KopTambSetEeeParametersDefaults(KOP_ADAPTER_HANDLE handle) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    struct CapsEeeDefault {
        uint32_t Parameter;
        uint32_t Value;
    };
    // Each call rereads the registers, so the values add up: Setup ends as 0x0BC0003C, with bits 8
    // to 15 (parameter 9) keeping what they held.
    constexpr CapsEeeDefault kCapsEeeDefaults[] = {{10, 0x3C}, {11, 0}, {12, 1}, {13, 1}, {14, 3}, {15, 2}};
    if (handle->MacType == kCapsFrusk) static_cast<void>(_KopTambSetEeeParameter(handle, kCapsEeeFrusk2p5Parameter, 0x3B));
    for (const CapsEeeDefault& d : kCapsEeeDefaults) static_cast<void>(_KopTambSetEeeParameter(handle, d.Parameter, d.Value));
    return KOP_SUCCESS;
}

// ---- thermal sensor ----

uint32_t _KopPondoCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated) {
    // Checked before the semaphore is taken, because the body writes through the pointer without a
    // test of its own.
    if (overheated == nullptr) return KOP_INVALID_PARAMETER;
    // The three bits combine to 0x20202000; any one of them reports overheating, whether or not
    // its threshold is enabled. _KopPondoGetOverheatingMitigation does look at the enable bits.
    constexpr uint32_t kCapsThermalEvents = kCapsThermalHighEvent | kCapsThermalMiddleEvent | kCapsThermalLowEvent;
    return CapsUnderSemaphore(handle, [&] {
        *overheated = (CapsRead(handle, kCapsThermalStatus) & kCapsThermalEvents) != 0 ? 1 : 0;
    });
}

uint32_t _KopPondoGetOverheatingMitigation(KOP_ADAPTER_HANDLE handle, uint32_t* code) {
    if (code == nullptr) return KOP_INVALID_PARAMETER;
    // Needed here although CapsUnderSemaphore checks again, because the media type path below uses
    // the handle and returns without reaching that helper.
    if (CapsState(handle) == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    constexpr uint32_t kCapsMitigationNone = 0, kCapsMitigationThrottle = 1, kCapsMitigationPowerDown = 2,
                       kCapsMitigationThreshold = 3, kCapsMitigationNotCopper = 4;
    if (KopGetMediaType(handle) != 0) {
        *code = kCapsMitigationNotCopper;
        return KOP_SUCCESS;
    }
    return CapsUnderSemaphore(handle, [&] {
        *code = kCapsMitigationNone;
        const uint32_t status = CapsRead(handle, kCapsThermalStatus);
        // The order sets the priority: power-down beats throttling, and thresholds count only when
        // neither bit is set. A status of 0x3 therefore reports 2.
        if ((status & kCapsThermalPowerDown) != 0) {
            *code = kCapsMitigationPowerDown;
        } else if ((status & kCapsThermalThrottle) != 0) {
            *code = kCapsMitigationThrottle;
        } else {
            const uint32_t low = CapsRead(handle, kCapsThermalLow);
            const uint32_t middle = CapsRead(handle, kCapsThermalMiddle);
            const uint32_t high = CapsRead(handle, kCapsThermalHigh);
            // A threshold counts only if its own enable bit and its event bit are both set. High =
            // 0x01000000 with status 0x2000 gives code 3; the same status with the enable bit
            // clear leaves code 0.
            const bool fired = ((high & kCapsThermalEnable) != 0 && (status & kCapsThermalHighEvent) != 0) ||
                               ((middle & kCapsThermalEnable) != 0 && (status & kCapsThermalMiddleEvent) != 0) ||
                               ((low & kCapsThermalEnable) != 0 && (status & kCapsThermalLowEvent) != 0);
            if (fired) *code = kCapsMitigationThreshold;
        }
    });
}

uint32_t _KopPondoReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopPondoReadThermalData");
    KopTambFamilyState* state = CapsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Ties the copy length below to the shared structure: if the sensor array changes size, the
    // build stops here.
    static_assert(sizeof(state->hw.mac.thermal_sensor) == kCapsThermalSensorBytes);
    // The shared call refreshes the sensor array in the state first, and the caller's pointer is
    // tested only afterwards. The caller's buffer must hold 12 bytes.
    if (mell_get_thermal_sensor_data(&state->hw) != MELL_SUCCESS || data == nullptr) return KOP_NOT_IMPLEMENTED;
    std::memcpy(data, state->hw.mac.thermal_sensor, kCapsThermalSensorBytes);
    return KOP_SUCCESS;
}

// ---- firmware ----

uint32_t _KopTebbLoadFirmware(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size) {
    KopTambFamilyState* state = CapsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The shared code takes dwords: the bytes are copied into an aligned buffer (no more than the
    // largest image, which the shared code refuses to go beyond).
    const uint32_t copied = image == nullptr ? 0 : std::min(size, MELL_FIRMWARE_MAX_BYTES);
    // Rounds up to whole dwords: 10 bytes need 3 words, and the last two bytes stay zero because
    // the vector starts zeroed.
    std::vector<uint32_t> words((copied + 3) / 4);
    if (copied != 0) std::memcpy(words.data(), image, copied);
    // The original size is passed, not the copied one, so an oversized image is refused by the
    // shared code and not loaded cut short. A null image or a size of 0 arrives as a null pointer.
    const mell_result result = mell_load_firmware(&state->hw, words.empty() ? nullptr : words.data(), size);
    switch (result) {
        case MELL_SUCCESS: return KOP_SUCCESS;
        case MELL_ERR_INVALID_ARGUMENT: return KOP_INVALID_PARAMETER;
        case MELL_ERR_CONFIG: return KOP_FEATURE_NOT_ENABLED_HW;
        default: return KOP_HOST_INTERFACE_COMMAND_FAILURE;
    }
}

uint32_t _KopPondoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    constexpr uint32_t kCapsVersionPointer = 0x51;
    constexpr const char* kCapsEepromFailed = "Failed to read EEPROM.";
    uint16_t first = 0, second = 0, date = 0, day = 0, revision = 0;
    // Follows two pointers in the EEPROM: word 0x51 gives first, word first + 1 gives second, and
    // the version words are at second + 5 to second + 7. With first = 0x100 and second = 0x200 the
    // reads go to 0x101 and then 0x205, 0x206 and 0x207.
    uint32_t status = CapsReadEeprom(handle, kCapsVersionPointer, &first, kCapsEepromFailed);
    if (status == KOP_SUCCESS) status = CapsReadEeprom(handle, first + 1u, &second, kCapsEepromFailed);
    if (status == KOP_SUCCESS) status = CapsReadEeprom(handle, second + 5u, &date, kCapsEepromFailed);
    if (status == KOP_SUCCESS) status = CapsReadEeprom(handle, second + 6u, &day, kCapsEepromFailed);
    if (status != KOP_SUCCESS) return status;
    // The revision word's failure is answered, but the text is formatted all the same.
    status = CapsReadEeprom(handle, second + 7u, &revision, kCapsEepromFailed);
    // The words 0x0C19, 0x0007 and 0x0203 print as "DATE:12-25-7 REV:2.3". The longest text, with
    // every number at 255, takes 28 characters and a terminator, so it fits the 30 bytes.
    std::snprintf(text, kCapsVersionChars, "DATE:%d-%d-%d REV:%d.%d", date >> 8, date & 0xFF, day & 0xFF,
                  revision >> 8, revision & 0xFF);
    return status;
}

uint32_t _KopYelkGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (CapsState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    // Tested before any read, since the revision looked up below is stored in flash.
    if (KopGetFlashProgrammingMode(handle) == kCapsFlashlessMode) {
        KopDebugPrint(kCapsFirmwareLog, "Flash not present");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    constexpr uint32_t kCapsFirmwarePointer = 0x10;
    constexpr uint32_t kCapsFirmwareRevision = 0x290;
    uint16_t pointer = 0;
    if (const uint32_t status = CapsReadEeprom(handle, kCapsFirmwarePointer, &pointer, "Error reading EEPROM");
        status != KOP_SUCCESS)
        return status;
    uint16_t revision = 0;
    // Bit 15 of the pointer is dropped and the rest counts 4 KB blocks. A pointer of 0x8002 gives
    // 0x2000 | 0x290 = 0x2290; the OR acts as an addition because the low 12 bits are clear after
    // the shift.
    const uint32_t offset = static_cast<uint32_t>(pointer & 0x7FFF) << 12 | kCapsFirmwareRevision;
    if (const uint32_t status = KopReadFlash16(handle, offset, &revision); status != KOP_SUCCESS) {
        KopDebugPrint(kCapsFirmwareFlashLog, "Error reading FLASH");
        return status;
    }
    std::snprintf(text, kCapsVersionChars, "REV:%d.%d", revision >> 8, revision & 0xFF);
    return KOP_SUCCESS;
}

// Gives two answers: the return value tells whether the register read worked, and *status is 0 for
// valid firmware and 1 otherwise. Callers need to check the return value before relying on
// *status.
uint32_t _KopYelkGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    constexpr const char* kCapsStatusError = "Error: _KopYelkGetFirmwareStatus returned %x\n";
    if (status == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, kCapsStatusError, KOP_INVALID_PARAMETER);
        return KOP_INVALID_PARAMETER;
    }
    // Starts at 0 so that a failed read that stores nothing falls into the branch that reports 1.
    uint32_t fwsm = 0;
    const uint32_t result = KopReadMacRegister32(handle, kCapsFwsm, &fwsm);
    if ((fwsm & kCapsFwsmValid) != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Firmware is valid.\n");
        *status = 0;
    } else {
        KopDebugPrint(KOP_DEBUG_FLASH, "Firmware is corrupted!.\n");
        *status = 1;
    }
    if (result != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, kCapsStatusError, result);
    return result;
}
