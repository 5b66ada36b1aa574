// Fast Ethernet: open, release, reset, register accessors, per-board answers and the function table.
#include "korr_i.h"

#include <cstring>

#include "kopdeviceids.h"
#include "kopfillrows.h"
#include "kopflash.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "koppci.h"

namespace {

// Brings a Fast Ethernet adapter up and down and supplies the functions through which the rest of
// the program uses it. Open allocates the family state, maps the registers, fills the function
// table and only then touches the PHY, EEPROM and flash, since these need working register access.
// Which accessors the table holds, memory or I/O ports, depends on one access flag and can be
// switched later. A failed open and a normal close share the release function, which undoes what
// the family state and adapter record show as done.
constexpr const char* kKorrOpenFile = "korr_i.cpp";
constexpr uint32_t kKorrDebugOpen = 0x200;
constexpr uint32_t kKorrDebugRelease = 0x400;
constexpr uint32_t kKorrIoAccess = 0x4;
// A fact bit for the fill rows: set, it selects the I/O port accessors; clear, the memory
// accessors.
constexpr uint64_t kKorrFactIo = 1;
// The identification window reaches the JEDEC unlock address 0x5555 itself.
constexpr uint32_t kKorrFlashProbeLength = 0x5556;
// At most 64 KB of the flash stays mapped after identification, even when the chip is larger.
constexpr uint32_t kKorrFlashWindowMax = 0x10000;

KOP_ADAPTER_STRUCTURE* KorrRecord(KOP_ADAPTER_HANDLE handle) { return KopGetAdapterStructure(handle); }

// A register must fit the 32-byte window whole.
bool KorrRegisterFits(uint32_t offset, uint32_t width) {
    // Testing the offset alone first keeps offset + width from wrapping: 0xFFFFFFFF + 1 would be 0
    // and pass. A 4-byte access fits at offset 28 but not at 30. Alignment is not checked.
    return offset < KORR_REGISTER_WINDOW_SIZE && offset + width <= KORR_REGISTER_WINDOW_SIZE;
}

// The accessors of both tables: the memory window (Io false) or the I/O ports (Io true). The
// memory accessors check the handle first; the I/O accessors answer 1 for a handle without record.
template <bool Io, typename T>
uint32_t KorrRegisterRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return Io ? KOP_INVALID_PARAMETER : KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (!KorrRegisterFits(offset, sizeof(T))) return KOP_INVALID_MAC_REGISTER;
    // Io and the size of T are fixed at compile time, so each instance makes a single access of
    // exactly that width. Splitting or widening it could touch neighbouring registers, and device
    // registers can react to being accessed.
    if constexpr (Io) {
        const uint32_t port = a->IoBase + offset;
        if constexpr (sizeof(T) == 1) *value = KopReadPort8(port);
        if constexpr (sizeof(T) == 2) *value = KopReadPort16(port);
        if constexpr (sizeof(T) == 4) *value = KopReadPort32(port);
    } else {
        // The byte pointer makes the offset count bytes. The window must already be mapped; open
        // guarantees that by failing before the table is filled if there is no mapping.
        auto* at = reinterpret_cast<volatile uint8_t*>(a->RegisterWindow) + offset;
        if constexpr (sizeof(T) == 1) *value = KopReadRegister8(at);
        if constexpr (sizeof(T) == 2) *value = KopReadRegister16(at);
        if constexpr (sizeof(T) == 4) *value = KopReadRegister32(at);
    }
    return KOP_SUCCESS;
}

// The write counterpart has the same order of checks and the same error codes, so a caller sees no
// difference between a bad read and a bad write.
template <bool Io, typename T>
uint32_t KorrRegisterWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, T value) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return Io ? KOP_INVALID_PARAMETER : KOP_ADAPTER_HANDLE_INVALID;
    if (!KorrRegisterFits(offset, sizeof(T))) return KOP_INVALID_MAC_REGISTER;
    if constexpr (Io) {
        const uint32_t port = a->IoBase + offset;
        if constexpr (sizeof(T) == 1) KopWritePort8(port, value);
        if constexpr (sizeof(T) == 2) KopWritePort16(port, value);
        if constexpr (sizeof(T) == 4) KopWritePort32(port, value);
    } else {
        auto* at = reinterpret_cast<volatile uint8_t*>(a->RegisterWindow) + offset;
        if constexpr (sizeof(T) == 1) KopWriteRegister8(at, value);
        if constexpr (sizeof(T) == 2) KopWriteRegister16(at, value);
        if constexpr (sizeof(T) == 4) KopWriteRegister32(at, value);
    }
    return KOP_SUCCESS;
}

}  // namespace

// The table needs plain functions, so these wrappers name one template instance each. T is deduced
// from the value parameter: changing that parameter's type changes the width of the hardware
// access.
uint32_t _KopKorrReadMacRegister32(KOP_ADAPTER_HANDLE h, uint32_t o, uint32_t* v) {
    return KorrRegisterRead<false>(h, o, v);
}
uint32_t _KopKorrReadMacRegister16(KOP_ADAPTER_HANDLE h, uint32_t o, uint16_t* v) {
    return KorrRegisterRead<false>(h, o, v);
}
uint32_t _KopKorrReadMacRegister8(KOP_ADAPTER_HANDLE h, uint32_t o, uint8_t* v) {
    return KorrRegisterRead<false>(h, o, v);
}
uint32_t _KopKorrWriteMacRegister32(KOP_ADAPTER_HANDLE h, uint32_t o, uint32_t v) {
    return KorrRegisterWrite<false>(h, o, v);
}
uint32_t _KopKorrWriteMacRegister16(KOP_ADAPTER_HANDLE h, uint32_t o, uint16_t v) {
    return KorrRegisterWrite<false>(h, o, v);
}
uint32_t _KopKorrWriteMacRegister8(KOP_ADAPTER_HANDLE h, uint32_t o, uint8_t v) {
    return KorrRegisterWrite<false>(h, o, v);
}
// Same signatures as the memory set, so the table can hold either set without callers noticing.
uint32_t _KopKorrReadMacRegisterIo32(KOP_ADAPTER_HANDLE h, uint32_t o, uint32_t* v) {
    return KorrRegisterRead<true>(h, o, v);
}
uint32_t _KopKorrReadMacRegisterIo16(KOP_ADAPTER_HANDLE h, uint32_t o, uint16_t* v) {
    return KorrRegisterRead<true>(h, o, v);
}
uint32_t _KopKorrReadMacRegisterIo8(KOP_ADAPTER_HANDLE h, uint32_t o, uint8_t* v) {
    return KorrRegisterRead<true>(h, o, v);
}
uint32_t _KopKorrWriteMacRegisterIo32(KOP_ADAPTER_HANDLE h, uint32_t o, uint32_t v) {
    return KorrRegisterWrite<true>(h, o, v);
}
uint32_t _KopKorrWriteMacRegisterIo16(KOP_ADAPTER_HANDLE h, uint32_t o, uint16_t v) {
    return KorrRegisterWrite<true>(h, o, v);
}
uint32_t _KopKorrWriteMacRegisterIo8(KOP_ADAPTER_HANDLE h, uint32_t o, uint8_t v) {
    return KorrRegisterWrite<true>(h, o, v);
}

// Null stands for an unknown handle as well as for an adapter not opened or already released, so
// many functions here and in the EEPROM code use it as their test for an open adapter.
KopKorrFamilyState* _KopKorrGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    return a == nullptr ? nullptr : static_cast<KopKorrFamilyState*>(a->FamilyState);
}

// The value is zeroed before the call, so callers that ignore the status get 0 rather than an
// uninitialized byte. The pointer itself must not be null.
uint32_t _KopKorrRead8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    *value = 0;
    return KopReadMacRegister8(handle, offset, value);
}
uint32_t _KopKorrWrite8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return KopWriteMacRegister8(handle, offset, value);
}
uint32_t _KopKorrRead32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    *value = 0;
    return KopReadMacRegister32(handle, offset, value);
}
uint32_t _KopKorrWrite32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return KopWriteMacRegister32(handle, offset, value);
}

// ---- per-board answers ----

bool _KopKorrIsFiberBoard(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    // Vendor and subsystem must both match, since subsystem ids are unique only within one vendor.
    // An unknown handle answers false and is thus treated like a board without fiber.
    return a != nullptr && a->Ids.SubsystemVendorId == KOP_KORR_FIBER_SUBSYSTEM_VENDOR &&
           a->Ids.SubsystemId == KOP_KORR_FIBER_SUBSYSTEM_ID;
}

bool _KopKorrIsMiniPciBoard(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    return a != nullptr && KopKorrIsMiniPciSubsystem(a->Ids.SubsystemId);
}

bool _KopKorrIsPhyKindA(uint32_t phy_id) { return phy_id == KOP_KORR_PHY_A1 || phy_id == KOP_KORR_PHY_A2; }

// Fiber boards use PHY address 0 and the others 1; an unknown handle also gives 1.
uint32_t _KopKorrGetPhyAddress(KOP_ADAPTER_HANDLE handle) { return _KopKorrIsFiberBoard(handle) ? 0 : 1; }
uint32_t _KopKorrGetMediaType(KOP_ADAPTER_HANDLE handle) { return _KopKorrIsFiberBoard(handle) ? 1 : 0; }
uint32_t _KopKorrGetAdapterFamily(KOP_ADAPTER_HANDLE) { return 1; }

uint32_t _KopKorrGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    // Needed although the fiber test accepts any handle: that test says false for an unknown one,
    // which would be reported here as the full set 0x0F.
    if (KorrRecord(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *capabilities = _KopKorrIsFiberBoard(handle) ? 8 : 0x0F;
    return KOP_SUCCESS;
}

// The pointer is the adapter's own mapping, so it becomes invalid on release and must not be
// unmapped by the caller. For an unknown handle the physical address is left untouched.
void* _KopKorrGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return nullptr;
    if (physical != nullptr) *physical = a->RegisterWindowPhysical;
    return reinterpret_cast<void*>(a->RegisterWindow);
}

uint16_t _KopKorrGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    return a == nullptr ? 0 : a->IoBase;
}

namespace {

// Replaces the two lowest bits and keeps the other six: a register value of 0x06 with bits 0x01
// becomes 0x05. The bits passed in must stay within 0 to 3, or they would disturb the kept ones.
uint32_t KorrSetFlashControl(KOP_ADAPTER_HANDLE handle, uint8_t bits) {
    if (KorrRecord(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t value = 0;
    _KopKorrRead8(handle, KORR_FLASH_CONTROL, &value);
    return _KopKorrWrite8(handle, KORR_FLASH_CONTROL, static_cast<uint8_t>((value & 0xFC) | bits));
}

}  // namespace

// Enable and disable write the opposite patterns 01 and 10 into the two-bit field; neither just
// clears a bit.
uint32_t _KopKorrEnableFlashWrite(KOP_ADAPTER_HANDLE handle) { return KorrSetFlashControl(handle, 0x01); }
uint32_t _KopKorrDisableFlashWrite(KOP_ADAPTER_HANDLE handle) { return KorrSetFlashControl(handle, 0x02); }

uint32_t _KopKorrToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t phy_id = 0;
    _KopKorrGetPhyId(handle, &phy_id);
    // The LED override sits in register 25 on one kind of PHY and in register 27 on the others, so
    // the PHY id must be read first.
    if (_KopKorrIsPhyKindA(phy_id)) {
        _KopKorrWritePhyRegister16(handle, 25, on != 0 ? 0x55 : 0);
    } else {
        // Switching off means a different value by MAC type: 7 below 0x10008, otherwise 5. This is
        // why the type refined during open matters here.
        const uint16_t off = a->MacType < 0x10008 ? 7 : 5;
        _KopKorrWritePhyRegister16(handle, 27, on != 0 ? 4 : off);
    }
    return KOP_SUCCESS;
}

// ---- function table ----

namespace {

// The register accessors appear twice under opposite conditions, so exactly one set applies for a
// given access mode. An accessor added to one set needs its counterpart in the other, or a mode
// switch would leave the old pointer in place.
const KopFillRow kKorrCommonRows[] = {
    KOP_FILL(InitializeAdapter, _KopKorrInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopKorrReleaseAdapter),
    KOP_FILL(ResetAdapter, _KopKorrResetAdapter),
    KOP_FILL(SetIoMode, _KopKorrSetIoMode),
    KOP_FILL(ToggleAdapterLed, _KopKorrToggleAdapterLed),
    KOP_FILL(GetRegisterSetAddress, _KopKorrGetRegisterSetAddress),
    KOP_FILL(GetRegisterSetIoAddress, _KopKorrGetRegisterSetIoAddress),
    KOP_FILL(GetAdapterFamily, _KopKorrGetAdapterFamily),
    KOP_FILL(GetPhyAddress, _KopKorrGetPhyAddress),
    KOP_FILL(GetMediaType, _KopKorrGetMediaType),
    KOP_FILL(InitAdapterFunctions, _KopKorrInitAdapterFunctions),
    KOP_FILL(EnableFlashWrites, _KopKorrEnableFlashWrite),
    KOP_FILL(DisableFlashWrites, _KopKorrDisableFlashWrite),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), ReadMacRegister32, _KopKorrReadMacRegister32),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), ReadMacRegister16, _KopKorrReadMacRegister16),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), ReadMacRegister8, _KopKorrReadMacRegister8),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), WriteMacRegister32, _KopKorrWriteMacRegister32),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), WriteMacRegister16, _KopKorrWriteMacRegister16),
    KOP_FILL_IF(KopFillUnless(kKorrFactIo), WriteMacRegister8, _KopKorrWriteMacRegister8),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), ReadMacRegister32, _KopKorrReadMacRegisterIo32),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), ReadMacRegister16, _KopKorrReadMacRegisterIo16),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), ReadMacRegister8, _KopKorrReadMacRegisterIo8),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), WriteMacRegister32, _KopKorrWriteMacRegisterIo32),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), WriteMacRegister16, _KopKorrWriteMacRegisterIo16),
    KOP_FILL_IF(KopFillIf(kKorrFactIo), WriteMacRegister8, _KopKorrWriteMacRegisterIo8),
};

// The StopAdapter entry has a second use: release takes a filled pointer as the sign that the
// table was installed.
const KopFillRow kKorrCommandRows[] = {
    KOP_FILL(StartAdapter, _KopKorrStartAdapter),
    KOP_FILL(StopAdapter, _KopKorrStopAdapter),
    KOP_FILL(SetInterrupts, _KopKorrSetInterrupts),
    KOP_FILL(GetConfigurationByteMap, _KopKorrGetConfigurationByteMap),
    KOP_FILL(SetConfigurationByteMap, _KopKorrSetConfigurationByteMap),
};

// Allocation and release of both rings belong together here; open and release call the same
// functions directly, not through the table.
const KopFillRow kKorrDataRows[] = {
    KOP_FILL(AllocateTransmitResources, _KopKorrAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopKorrAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopKorrFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopKorrFreeReceiveResources),
    KOP_FILL(SetTransmitUnit, _KopKorrSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopKorrSetReceiveUnit),
    KOP_FILL(TransmitDataOnQueue, _KopKorrTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopKorrTransmitDataOnQueueAndConfirm),
    KOP_FILL(ReceiveDataOnQueue, _KopKorrReceiveDataOnQueue),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopKorrGetTransmitResourceCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopKorrGetReceiveResourceCountOnQueue),
    KOP_FILL(GetTxControlStructure, _KopKorrGetTxControlStructure),
    KOP_FILL(GetRxControlStructure, _KopKorrGetRxControlStructure),
    KOP_FILL(GetTxResourceAllocationAmount, _KopKorrGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopKorrGetRxResourceAllocationAmount),
    KOP_FILL(LoadPackets, _KopKorrLoadPackets),
    KOP_FILL(TransmitPackets, _KopKorrTransmitPackets),
    KOP_FILL(GetAdapterStatistics, _KopKorrGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopKorrClearAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopKorrUpdateTxRxStatistics),
    KOP_FILL(GetHwStatFailures, _KopKorrGetHwStatFailures),
};

// No row depends on the access mode, because the EEPROM code reaches its control register through
// accessors that work in both.
const KopFillRow kKorrEepromRows[] = {
    KOP_FILL(GetEepromSize, _KopKorrGetEepromSize),
    KOP_FILL(ReadEeprom16, _KopKorrReadEeprom16),
    KOP_FILL(WriteEeprom16, _KopKorrWriteEeprom16),
    KOP_FILL(UpdateEepromChecksum, _KopKorrUpdateEepromChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopKorrCalculateEepromChecksum),
    KOP_FILL(EvaluateManageabilityCrcs, _KopKorrEvaluateManageabilityCrcs),
    KOP_FILL(GetAsfEepromSupport, _KopKorrGetAsfEepromSupport),
    KOP_FILL(WriteEepromImage, _KopKorrWriteEepromImage),
    KOP_FILL(GetEepromVersion, _KopKorrGetEepromVersion),
    KOP_FILL(ReadAdapterMacAddress, _KopKorrReadAdapterMacAddress),
    KOP_FILL(WriteEepromImageToBuffer, _KopGenericWriteEepromImageToBuffer),
};

const KopFillRow kKorrLinkRows[] = {
    KOP_FILL(GetPhyId, _KopKorrGetPhyId),
    KOP_FILL(ReadPhyRegister16, _KopKorrReadPhyRegister16),
    KOP_FILL(WritePhyRegister16, _KopKorrWritePhyRegister16),
    KOP_FILL(ResetLink, _KopKorrResetLink),
    KOP_FILL(GetLinkState, _KopKorrGetLinkState),
    KOP_FILL(GetLinkSettings, _KopKorrGetLinkSettings),
    KOP_FILL(GetLinkCapabilities, _KopKorrGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopKorrHasLinkChanged),
    KOP_FILL(GetFlowControlPauseTime, _KopKorrGetFlowControlPauseTime),
    KOP_FILL(SetFlowControlPauseTime, _KopKorrSetFlowControlPauseTime),
    KOP_FILL(ReadPhyRegister16Ex, _KopGenericReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16Ex, _KopGenericWritePhyRegister16Ex),
};

// These rows do not change with the access mode either: switching the registers to I/O ports
// leaves flash access on the same functions.
const KopFillRow kKorrFlashRows[] = {
    KOP_FILL(ReadFlash32, KopMemReadFlash32),
    KOP_FILL(ReadFlash16, KopMemReadFlash16),
    KOP_FILL(ReadFlash8, KopMemReadFlash8),
    KOP_FILL(WriteFlash32, KopMemWriteFlash32),
    KOP_FILL(WriteFlash16, KopMemWriteFlash16),
    KOP_FILL(WriteFlash8, KopMemWriteFlash8),
    KOP_FILL(EraseFlashImage, KopGenericEraseFlashImage),
    KOP_FILL(WriteFlashImage, KopGenericWriteFlashImage),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
    // No control structures per queue and no firmware version on this family.
    KOP_FILL(GetRxControlStructureForQueue, nullptr),
    KOP_FILL(GetTxControlStructureForQueue, nullptr),
    KOP_FILL(GetFirmwareVersion, nullptr),
};

// Rows reach the function table through this list alone, so a new row array has no effect until it
// is entered here.
const KopFillGroup kKorrFillGroups[] = {
    {"bring-up and registers", {}, kKorrCommonRows},
    {"command unit", {}, kKorrCommandRows},
    {"data path", {}, kKorrDataRows},
    {"EEPROM", {}, kKorrEepromRows},
    {"PHY and link", {}, kKorrLinkRows},
    {"flash", {}, kKorrFlashRows},
};

}  // namespace

// The span refers to a constant array with static lifetime, so it stays valid without any adapter
// being open.
std::span<const KopFillGroup> _KopKorrFillGroups() { return kKorrFillGroups; }

uint32_t _KopKorrInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t access_flags) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // One flag bit decides the access mode; the other flags play no part here. The call can be
    // repeated at any time and then fills the groups again for the new mode.
    KopApplyFillGroups(a, kKorrFillGroups, (access_flags & kKorrIoAccess) != 0 ? kKorrFactIo : 0);
    return KOP_SUCCESS;
}

uint32_t _KopKorrSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t /*kind*/) {
    if (KorrRecord(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Mode 1 selects I/O ports and every other value the memory window. Both stay possible after
    // open, which maps the window and also looks up the I/O base.
    return _KopKorrInitAdapterFunctions(handle, mode == 1 ? kKorrIoAccess : 0);
}

// ---- open ----

namespace {

void KorrDefaultLinkSettings(KOP_LINK_SETTINGS* s, bool auto_neg) {
    // Clearing first means that fields not named below are 0.
    std::memset(s, 0, sizeof(*s));
    s->Size = sizeof(KOP_LINK_SETTINGS);
    s->AutoNegEnabled = auto_neg ? 1 : 0;
    // The same four bits that _KopKorrGetLinkCapabilities reports for boards without fiber.
    s->AutoNegAdvertisedSpeedDuplex = 0x0F;
    s->AutoNegAdvertisedFlowControl = 0;
    s->ForcedSpeedDuplex = 0xFFFF;
    s->LoopbackMode = 0xFFFF;
    s->FamilyFlag = 0;  // wait for auto-negotiation
}

// Undoes whatever the open made (rings, dump memory, mappings, expansion ROM, family state).
uint32_t KorrOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    // Release does its work only when the family state is attached, so this may be used only after
    // open has stored it in the record.
    _KopKorrReleaseAdapter(handle);
    return status;
}

// Finds the physical flash address, or 0 for none. On Mini PCI boards it may first switch on the
// expansion ROM, and it records that so release can undo it.
uint32_t KorrDetectFlash(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device, uint32_t init_flags, uint64_t* flash) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    s->ExpansionRomEnabled = 0;
    if (_KopKorrIsMiniPciBoard(handle) && (init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) {
        KopDebugPrint(kKorrDebugOpen, "_KopKorrDetectFlash - Mini PCI FLASH ROM detection\n");
        KopDebugPrint(kKorrDebugOpen, "Reading PCI expansion BAR\n");
        uint32_t rom = 0;
        // The index counts 32-bit words of PCI configuration space: 12 is byte offset 0x30, the
        // expansion ROM base, and 6 is byte offset 0x18, BAR 2.
        KopReadPciConfig32(a->Location, 12, &rom);
        s->SavedExpansionRom = rom;
        // Bit 0 is the ROM enable bit. A ROM that is already enabled is left as it is, and release
        // then does not write it back either.
        if ((rom & 1) == 0) {
            s->ExpansionRomEnabled = 1;
            uint32_t bar2 = 0;
            KopReadPciConfig32(a->Location, 6, &bar2);
            KopDebugPrint(kKorrDebugOpen, "Writing PCI expansion BAR\n");
            // The ROM is placed at the address held in BAR 2 and enabled through bit 0. The delay
            // that follows comes before any flash access.
            KopWritePciConfig32(a->Location, 12, bar2 | 1);
            KopDelayMilliseconds(100);
        }
    }
    const uint64_t candidate = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    KopDebugPrint(kKorrDebugOpen, "Reading EEPROM for LOM mode\n");
    uint16_t word3 = 0;
    // This read needs the function table installed, so detection must come after
    // _KopKorrInitAdapterFunctions. If no value arrives, word3 stays 0 and the board is handled as
    // not LOM.
    KopReadEeprom16(handle, 3, &word3);
    if ((word3 & 0x0800) != 0) {
        KopDebugPrint(kKorrDebugOpen, "_KopKorrDetectFlash - FLASH LOM detection\n");
        uint32_t rom = 0;
        // On a LOM board the flash counts as present only if the ROM register holds more than the
        // enable bit: a value of 0 or 1 means no address, so the candidate is dropped. The
        // register is read afresh because it may have been rewritten above.
        KopReadPciConfig32(a->Location, 12, &rom);
        *flash = candidate != 0 && rom >= 2 ? candidate : 0;
    } else {
        *flash = candidate;
    }
    return *flash == 0 ? KOP_FLASH_DOES_NOT_EXIST : KOP_SUCCESS;
}

// Maps the flash twice: first a fixed window just large enough to identify the chip, then a window
// that fits its size. On success the second mapping stays in the record until release.
uint32_t KorrMapAndIdFlash(KOP_ADAPTER_HANDLE handle, uint64_t flash) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    KOP_FLASH_INFORMATION& f = a->FlashInformation;
    KopDebugPrint(kKorrDebugOpen, "_KopKorrMapAndIdFlash: FlashAddress = %08lX\n", static_cast<unsigned long>(flash));
    if (flash == 0) return KOP_FLASH_DOES_NOT_EXIST;
    KopDebugPrint(kKorrDebugOpen, "_KopKorrMapAndIdFlash: Mapping FLASH\n");
    void* window = nullptr;
    if (KopMmapAddress(&window, flash, kKorrFlashProbeLength) != KOP_SUCCESS || window == nullptr) {
        f.FlashId = 0;
        f.FlashSize = 0;
        f.ChipSize = 0;
        return KOP_MEMORY_MAPPING_FAILED;
    }
    // The identification function gets only the handle, so the window has to be in the record
    // before it is called.
    f.FlashWindow = window;
    f.FlashWindowPhysical = flash;
    f.FlashSize = kKorrFlashProbeLength;
    KopDebugPrint(kKorrDebugOpen, "_KopKorrMapAndIdFlash: Get FLASH ID & Size\n");
    uint32_t size = 0;
    uint16_t id = 0;
    _KopGetFlashIdAndSize(handle, &size, &id);
    KopDebugPrint(kKorrDebugOpen, "_KopKorrMapAndIdFlash: UnMapping FLASH\n");
    KopUnmapAddress(window, flash, kKorrFlashProbeLength);
    // The probe mapping is gone; a pointer left here would be unmapped a second time by release if
    // the next mapping fails.
    f.FlashWindow = nullptr;
    // ChipSize keeps the chip's full size, while FlashSize below is just the mapped part.
    f.ChipSize = size;
    // A 128 KB chip (0x20000) gets a 0x10000 window, a 32 KB chip (0x8000) its full size. An
    // unidentified chip of size 0 gives length 0, is not mapped and ends in the failure path.
    uint32_t length = size < kKorrFlashWindowMax ? size : kKorrFlashWindowMax;
    KopDebugPrint(kKorrDebugOpen, "_KopKorrMapAndIdFlash: ReMapping FLASH for size %d\n", length);
    window = nullptr;
    if (length != 0 && KopMmapAddress(&window, flash, length) == KOP_SUCCESS && window != nullptr) {
        f.FlashWindow = window;
        f.FlashId = id;
        f.FlashSize = length;
        // Release unmaps with this length, so it must equal the length mapped just now.
        s->FlashMappedLength = length;
        return KOP_SUCCESS;
    }
    f.FlashId = 0;
    f.FlashSize = 0;
    return KOP_MEMORY_MAPPING_FAILED;
}

// The MAC type a PHY of the later stand-alone boards tells (PHY register 27 bit 15).
void KorrRefineMacTypeFromPhy(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a->MacType == KOP_MAC_TYPE_KORR_INTEGRATED) return;
    uint16_t reg27 = 0;
    // If the PHY cannot be read or bit 15 is clear, the type derived from the revision id stands.
    if (_KopKorrReadPhyRegister16(handle, 27, &reg27) != KOP_SUCCESS || (reg27 & 0x8000) == 0) return;
    uint32_t phy_id = 0;
    _KopKorrGetPhyId(handle, &phy_id);
    // A PHY id not listed here also leaves the type alone. The three types set are above 0x10008,
    // so the LED function uses 5 as its off value for them.
    if (_KopKorrIsPhyKindA(phy_id) || phy_id == KOP_KORR_PHY_B0) a->MacType = 0x1000E;
    if (phy_id == KOP_KORR_PHY_B1) a->MacType = 0x1000F;
    if (phy_id == KOP_KORR_PHY_B2) a->MacType = 0x10010;
}

}  // namespace

uint32_t _KopKorrInitializeAdapter(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    KopDebugPrint(0x10200, "Entering KopKorrInitializeAdapter\n");
    KopDebugPrint(kKorrDebugOpen, "  DeviceInfo      = 0x%p\n", static_cast<void*>(device));
    KopDebugPrint(kKorrDebugOpen, "  Handle          = 0x%p\n", static_cast<void*>(handle_out));
    KopDebugPrint(kKorrDebugOpen, "  InitFlags       = 0x%08X\n", init_flags);
    // The handle is both input and output: *handle_out must already name an adapter with a record,
    // and open fills in that record.
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = *handle_out;
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    if (a == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    auto* s = static_cast<KopKorrFamilyState*>(KopAllocateMemory(sizeof(KopKorrFamilyState), kKorrOpenFile, __LINE__));
    // A plain return is enough here, as nothing has been made yet; later failures go through
    // KorrOpenFail.
    if (s == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    // Attached before the first step that can fail, because release finds and frees the state
    // through this pointer.
    a->FamilyState = s;

    KOP_KORR_DEVICE_ROW row{};
    if (!_KopKorrLookupDeviceId(a->Ids.DeviceId, &row)) {
        KopDebugPrint(kKorrDebugOpen, "Device not supported by korr interface\n");
        return KorrOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    // The revision id is combined only with the stand-alone type, since | binds tighter than ?:.
    // Devices with a nonzero generation share one integrated type, whatever their revision.
    a->MacType = row.Generation != 0 ? KOP_MAC_TYPE_KORR_INTEGRATED : KOP_MAC_TYPE_KORR_STANDALONE | a->Ids.RevisionId;

    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) {
        KopDebugPrint(kKorrDebugOpen, "Setting up PCI command register\n");
        KopUpdatePciCommandRegister(&a->Location, 1);
    }
    a->RegisterWindowPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    // A window already present in the record is kept and not mapped again.
    if (a->RegisterWindowPhysical != 0 && a->RegisterWindow == 0) {
        void* window = nullptr;
        if (KopMmapAddress(&window, a->RegisterWindowPhysical, KORR_REGISTER_WINDOW_SIZE) == KOP_SUCCESS) {
            a->RegisterWindow = reinterpret_cast<uint64_t>(window);
        }
    }
    KopGetIoBaseAddress(handle, device, &a->IoBase);
    // The memory window is required even if the flags ask for I/O ports, because a later
    // _KopKorrSetIoMode can switch back to it.
    if (a->RegisterWindow == 0) {
        KopDebugPrint(kKorrDebugOpen, "Failed to memory map the specified Tarvix adapter.\n");
        return KorrOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }

    uint32_t access = init_flags;
    // Flash detection reads EEPROM word 3, so asking for flash also brings in the EEPROM step.
    if ((access & KOP_INIT_FLASH) != 0) access |= KOP_INIT_EEPROM;
    _KopKorrInitAdapterFunctions(handle, access);
    // Must follow the table setup, as reading the PHY needs the register accessors.
    KorrRefineMacTypeFromPhy(handle);

    std::memset(s->Statistics, 0, sizeof(s->Statistics));
    // Auto-negotiation is off to begin with; it is turned on below only when the adapter is opened
    // for sending and receiving.
    KorrDefaultLinkSettings(&a->LinkSettings, false);

    if ((access & KOP_INIT_EEPROM) != 0) {
        KopDebugPrint(kKorrDebugOpen, "Getting EEPROM size (several EEPROM bit-clocks)\n");
        uint32_t words = 0;
        _KopKorrGetEepromSize(handle, &words);
        // The measured size is at most 256 and fits 16 bits. From here on word accesses no longer
        // measure, and the checksum functions, which refuse to work without a stored size, become
        // usable.
        s->EepromSize = static_cast<uint16_t>(words);
        KopDebugPrint(kKorrDebugOpen, "Adapter has %d word EEPROM.\n", words);
    }
    a->FlashInformation.FlashId = 0;
    if ((init_flags & KOP_INIT_FLASH) != 0) {
        KopDebugPrint(kKorrDebugOpen, "Detecting and mapping FLASH ROM...\n");
        uint64_t flash = 0;
        // A missing flash does not fail the open: the address stays 0, the mapping step returns at
        // once and FlashId remains 0.
        KorrDetectFlash(handle, device, init_flags, &flash);
        KorrMapAndIdFlash(handle, flash);
    }
    KopDebugPrint(kKorrDebugOpen, "  Memory BAR = 0x%08X'%08X\n",
                  static_cast<uint32_t>(a->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(a->RegisterWindowPhysical));
    KopDebugPrint(kKorrDebugOpen, "  IO BAR     = 0x%04X\n", a->IoBase);
    KopDebugPrint(kKorrDebugOpen, "  FLASH BAR  = 0x%08X'%08X\n",
                  static_cast<uint32_t>(a->FlashInformation.FlashWindowPhysical >> 32),
                  static_cast<uint32_t>(a->FlashInformation.FlashWindowPhysical));

    if ((init_flags & KOP_INIT_TXRX) != 0) {
        KopDebugPrint(kKorrDebugOpen, "Allocating receive resources\n");
        uint32_t status = _KopKorrAllocateReceiveResources(handle, KORR_DEFAULT_RFDS, 0);
        // Failure from here on goes through release, which frees whichever of the rings,
        // statistics memory and mappings exist by then.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kKorrDebugOpen, "KopKorrInitializeAdapter failed to allocate RU resources\n");
            return KorrOpenFail(handle, status);
        }
        KopDebugPrint(kKorrDebugOpen, "Allocating transmit resources\n");
        status = _KopKorrAllocateTransmitResources(handle, KORR_DEFAULT_CBS, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kKorrDebugOpen, "KopKorrInitializeAdapter failed to allocate CU resources\n");
            return KorrOpenFail(handle, status);
        }
        KorrDefaultLinkSettings(&a->LinkSettings, true);
        status = _KopKorrAllocateStatsMemory(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kKorrDebugOpen, "KopKorrInitializeAdapter failed to allocate stats memory\n");
            return KorrOpenFail(handle, status);
        }
    }
    const uint32_t largest = KopGetMaximumDmaAllocationSize();
    // The smaller of the largest DMA allocation and KORR_MAX_FRAME, so a packet always fits one
    // allocation.
    a->MaxPacketSize = largest > KORR_MAX_FRAME - 1 ? KORR_MAX_FRAME : largest;
    return KOP_SUCCESS;
}

// ---- release and reset ----

uint32_t _KopKorrReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kKorrDebugRelease, "_KopKorrReleaseAdapter: Begin ");
    KOP_ADAPTER_STRUCTURE* a = KorrRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    // Without a family state there is nothing to undo, so a second release or an unknown handle
    // passes straight through and still returns success.
    if (a != nullptr && s != nullptr) {
        // An open that failed before the table was filled has no usable register access, so the
        // hardware is touched only when StopAdapter is set.
        if ((a->InitFlags & KOP_INIT_TXRX) != 0 && a->Functions.StopAdapter != nullptr) {
            KopDebugPrint(kKorrDebugRelease, "Reset the PHY\n");
            // Bit 15 of PHY register 0 is the standard reset bit. Like the stop below, this needs
            // the register window and so must come before the unmapping.
            _KopKorrWritePhyRegister16(handle, 0, 0x8000);
            KopDebugPrint(kKorrDebugRelease, "Stopping the adapter\n");
            _KopKorrStopAdapter(handle);
        }
        KopDebugPrint(kKorrDebugRelease, "Freeing tx/rx resources\n");
        // The adapter is stopped before its rings and statistics memory go, or it could still
        // write into freed memory by DMA.
        _KopKorrFreeTransmitResources(handle);
        _KopKorrFreeReceiveResources(handle);
        KopDebugPrint(kKorrDebugRelease, "Freeing stats memory\n");
        _KopKorrFreeStatsMemory(handle);
        KopDebugPrint(kKorrDebugRelease, "Unmapping register set and FLASH\n");
        if (a->RegisterWindow != 0) {
            KopUnmapAddress(reinterpret_cast<void*>(a->RegisterWindow), a->RegisterWindowPhysical,
                            KORR_REGISTER_WINDOW_SIZE);
            // Zero marks the window as unmapped, so a later open maps it anew.
            a->RegisterWindow = 0;
        }
        if (a->FlashInformation.FlashWindow != nullptr) {
            KopUnmapAddress(a->FlashInformation.FlashWindow, a->FlashInformation.FlashWindowPhysical,
                            s->FlashMappedLength);
            a->FlashInformation.FlashWindow = nullptr;
        }
        // Set only when open itself enabled the ROM. The saved register value goes back with the
        // enable bit clear, undoing the move to the BAR 2 address.
        if (s->ExpansionRomEnabled != 0) {
            KopWritePciConfig32(a->Location, 12, s->SavedExpansionRom & ~1u);
        }
        // Freed last, because the flash length and the saved ROM value above are read from it.
        KopFreeMemory(s, kKorrOpenFile, __LINE__);
        a->FamilyState = nullptr;
    }
    KopDebugPrint(kKorrDebugRelease, "_KopKorrReleaseAdapter: End ");
    return KOP_SUCCESS;
}

uint32_t _KopKorrResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(0x10000, "Entering _KopKorrResetAdapter\n");
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The order matters: the adapter must be idle before the reset, and the statistics memory is
    // replaced while it is stopped, before the restart can use it.
    _KopKorrStopAdapter(handle);
    _KopKorrHardwareReset(handle);
    _KopKorrFreeStatsMemory(handle);
    _KopKorrAllocateStatsMemory(handle);
    _KopKorrStartAdapter(handle);
    uint8_t control = 0;
    // Read, then written back with bit 0 set, so the other bits keep what the start left there.
    // Doing this before _KopKorrStartAdapter would let the start overwrite it.
    _KopKorrRead8(handle, KORR_SCB_INTERRUPT_CONTROL, &control);
    _KopKorrWrite8(handle, KORR_SCB_INTERRUPT_CONTROL, static_cast<uint8_t>(control | 1));
    return KOP_SUCCESS;
}
