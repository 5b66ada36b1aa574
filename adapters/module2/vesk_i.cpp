// Adapter module 2 (the first 10G family): open, release, start, stop and reset, the register
// window and I/O ports, the flash window, LEDs and the function-table filler.
#include "vesk_i.h"

#include <cstring>

#include "kop.h"
#include "kopdevice.h"
#include "kopdeviceids.h"
#include "kopfillrows.h"
#include "kopflash.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "koppci.h"
#include "vesk_ids.h"

namespace {

// Opens and runs adapters of module 2. _KopVeskInitializeAdapter maps the register window,
// allocates the family state and fills the handle's function table, through which later calls
// arrive. Start, stop and reset work together through two marks, Hw.adapter_stopped and
// HardwareInitialized, which decide how much setup a start repeats. Release undoes the open in
// reverse: traffic first, then rings, windows and finally the state.
constexpr const char* kVeskFile = "adapters/module2/vesk_i";
// The I/O ports work as a pair: the register offset goes to IoBase and the data passes through
// IoBase + 4.
constexpr uint32_t kVeskIoData = 4;
constexpr uint32_t kVeskIoAccess = 0x4;  // filler flag: registers through I/O ports
constexpr uint32_t kVeskPciDword39 = 0x39;
// The wanted value 0x2E for bits 16 to 23 of the dword, already shifted into place.
constexpr uint32_t kVeskPciDword39Bits = 0x2E0000;
// The identification window reaches the unlock address 0x5555 itself.
constexpr uint32_t kVeskFlashProbeWindow = 0x5556;
// 64 KB, both the fallback and the base that the EEPROM's size code shifts.
constexpr uint32_t kVeskFlashDefaultLimit = 0x10000;
constexpr uint32_t kVeskRctlStoreBad = 0x4;
constexpr uint32_t kVeskTctlStart = 5;
constexpr uint32_t kVeskRctlStart = 0x04038018;
constexpr uint32_t kVeskReg20Start = 0xFFFF0000;
constexpr uint32_t kVeskCapSpeed10G = 0x80;
// The condition bit that picks the I/O port rows over the memory rows in the fill table.
constexpr uint64_t kVeskFactIo = 1;

constexpr auto kVeskIdRows = KopDeviceIdsOfModule<2>();

// A linear search over the ids listed for module 2; a device not found here is refused at open.
bool VeskKnownDevice(uint16_t device_id) {
    for (const auto& row : kVeskIdRows)
        if (row.DeviceId == device_id) return true;
    return false;
}

// Written as a subtraction from the window size because adding 4 to the offset could wrap:
// 0xFFFFFFFE + 4 would become 2 and seem to fit.
bool VeskOffsetFits(uint32_t offset) { return offset <= KOP_VESK_REGISTER_WINDOW_SIZE - sizeof(uint32_t); }

// Setting the window to 0 afterwards makes a second call harmless, so the failure and release
// paths need not know what was mapped.
void VeskUnmap(uint64_t* window, uint64_t physical, uint32_t size) {
    if (*window == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(*window), physical, size);
    *window = 0;
}

// Unmaps with the recorded FlashSize, so that field must hold the size the current window was
// mapped with.
void VeskUnmapFlash(KOP_ADAPTER_HANDLE handle) {
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow == nullptr) return;
    KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
    flash.FlashWindow = nullptr;
}

// A failed open gives back what it made: the device core frees the handle without the family's
// release.
uint32_t VeskOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    // Both unmap helpers skip a window that was never mapped, so this serves at whatever point the
    // open fails. The status is passed through so that a caller can clean up and return in one
    // statement.
    VeskUnmap(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_VESK_REGISTER_WINDOW_SIZE);
    VeskUnmapFlash(handle);
    KopFreeMemory(handle->FamilyState, kVeskFile, __LINE__);
    handle->FamilyState = nullptr;
    return status;
}

// The flash window: the chip's identity through a small first window, then the window the EEPROM's
// size code allows (64 KB when the EEPROM checksum is bad).
uint32_t VeskMapFlash(KOP_ADAPTER_HANDLE handle) {
    // Success leaves FlashInformation describing the final window. On failure FlashWindow stays
    // null, so there is nothing for VeskUnmapFlash to undo.
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindowPhysical == 0) return KOP_FLASH_DOES_NOT_EXIST;
    void* probe = nullptr;
    if (KopMmapAddress(&probe, flash.FlashWindowPhysical, kVeskFlashProbeWindow) != KOP_SUCCESS || probe == nullptr)
        return KOP_MEMORY_MAPPING_FAILED;
    // Placed in the handle for a moment because the identification call takes the handle and works
    // through its flash window.
    flash.FlashWindow = probe;
    flash.FlashSize = kVeskFlashProbeWindow;
    uint32_t chip_size = 0;
    uint16_t id = 0;
    // The status is not needed: if chip_size stays 0, the size check further down reports that
    // there is no flash.
    static_cast<void>(_KopGetFlashIdAndSize(handle, &chip_size, &id));
    KopUnmapAddress(probe, flash.FlashWindowPhysical, kVeskFlashProbeWindow);
    // Cleared at once, so that a later failure cannot leave the handle pointing at the unmapped
    // probe window.
    flash.FlashWindow = nullptr;
    flash.FlashSize = 0;

    uint16_t computed = 0;
    uint16_t stored = 0;
    uint32_t limit = kVeskFlashDefaultLimit;
    // The size code counts only if the computed and the stored checksum agree; otherwise the 64 KB
    // default stands.
    if (KopCalculateEepromChecksum(handle, &computed) == KOP_SUCCESS &&
        KopReadEeprom16(handle, VESK_EE_CHECKSUM_WORD, &stored) == KOP_SUCCESS && computed == stored) {
        uint16_t word = 0;
        // The size code is bits 9 and 10 of the word. A word of 0x0400 gives code 2 and a limit of
        // 0x40000, or 256 KB; the four codes span 64 KB to 512 KB.
        if (KopReadEeprom16(handle, VESK_EE_FLASH_WORD, &word) == KOP_SUCCESS)
            limit = kVeskFlashDefaultLimit << ((word >> 9) & 0x3);
    }
    // Keeps the chip's full size, while FlashSize below holds only what is mapped.
    flash.SerialFlashSize = chip_size;
    // The smaller one wins: a 512 KB chip with code 1 gets a 128 KB window, and a 64 KB chip with
    // code 3 gets 64 KB.
    const uint32_t size = chip_size < limit ? chip_size : limit;
    if (size == 0) return KOP_FLASH_DOES_NOT_EXIST;
    void* window = nullptr;
    if (KopMmapAddress(&window, flash.FlashWindowPhysical, size) != KOP_SUCCESS || window == nullptr)
        return KOP_MEMORY_MAPPING_FAILED;
    // The id and the size are stored only after the second mapping has worked.
    // _KopVeskGetFlashAddress relies on this when it takes a zero FlashId as no flash.
    flash.FlashWindow = window;
    flash.FlashId = id;
    flash.FlashSize = size;
    flash.WindowState = 0;
    return KOP_SUCCESS;
}

// One row for each slot, except that ReadMacRegister32 and WriteMacRegister32 have two rows with
// opposite conditions, so exactly one of each pair applies. Rows with nullptr name slots for which
// this family supplies no function. A new slot needs its own row here.
const KopFillRow kVeskFillRows[] = {
    KOP_FILL(InitializeAdapter, _KopVeskInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopVeskReleaseAdapter),
    KOP_FILL(StartAdapter, _KopVeskStartAdapter),
    KOP_FILL(StopAdapter, _KopVeskStopAdapter),
    KOP_FILL(ResetAdapter, _KopVeskResetAdapter),
    KOP_FILL(SetIoMode, _KopVeskSetIoMode),
    KOP_FILL(ToggleAdapterLed, _KopVeskToggleAdapterLed),
    KOP_FILL(GetRegisterSetAddress, _KopVeskGetRegisterSetAddress),
    KOP_FILL_IF(KopFillIf(kVeskFactIo), ReadMacRegister32, _KopVeskReadMacRegisterIo32),
    KOP_FILL_IF(KopFillUnless(kVeskFactIo), ReadMacRegister32, _KopVeskReadMacRegister32),
    KOP_FILL(ReadMacRegister16, nullptr),
    KOP_FILL(ReadMacRegister8, nullptr),
    KOP_FILL_IF(KopFillIf(kVeskFactIo), WriteMacRegister32, _KopVeskWriteMacRegisterIo32),
    KOP_FILL_IF(KopFillUnless(kVeskFactIo), WriteMacRegister32, _KopVeskWriteMacRegister32),
    KOP_FILL(WriteMacRegister16, nullptr),
    KOP_FILL(WriteMacRegister8, nullptr),
    KOP_FILL(GetRegisterSetIoAddress, _KopVeskGetRegisterSetIoAddress),
    KOP_FILL(GetPhyAddress, _KopVeskGetPhyAddress),
    KOP_FILL(GetPhyId, _KopVeskGetPhyId),
    KOP_FILL(ReadPhyRegister16, _KopVeskReadPhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopGenericReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16, _KopVeskWritePhyRegister16),
    KOP_FILL(WritePhyRegister16Ex, _KopGenericWritePhyRegister16Ex),
    KOP_FILL(AllocateTransmitResources, _KopVeskAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopVeskAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopVeskFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopVeskFreeReceiveResources),
    KOP_FILL(SetTransmitUnit, _KopVeskSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopVeskSetReceiveUnit),
    KOP_FILL(SetInterrupts, _KopVeskSetInterrupts),
    KOP_FILL(TransmitDataOnQueue, _KopVeskTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopVeskTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDescriptorOnQueue, _KopVeskTransmitDescriptorOnQueue),
    KOP_FILL(ReceiveDataOnQueue, _KopVeskReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopVeskReceiveDataAndDescriptorOnQueue),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopVeskGetTransmitResourceCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopVeskGetReceiveResourceCountOnQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopVeskTransmitDataAndDescriptorOnQueue),
    KOP_FILL(ResetLink, _KopVeskResetLink),
    KOP_FILL(GetLinkState, _KopVeskGetLinkState),
    KOP_FILL(GetLinkSettings, _KopVeskGetLinkSettings),
    KOP_FILL(GetFlowControlPauseTime, _KopVeskGetFlowControlPauseTime),
    KOP_FILL(SetFlowControlPauseTime, _KopVeskSetFlowControlPauseTime),
    KOP_FILL(GetLinkCapabilities, _KopVeskGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopVeskHasLinkChanged),
    KOP_FILL(ReadAdapterMacAddress, _KopVeskReadAdapterMacAddress),
    KOP_FILL(GetEepromSize, _KopVeskGetEepromSize),
    KOP_FILL(ReadEeprom16, _KopVeskReadEeprom16),
    KOP_FILL(WriteEeprom16, _KopVeskWriteEeprom16),
    KOP_FILL(UpdateEepromChecksum, _KopVeskUpdateEepromChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopVeskCalculateEepromChecksum),
    KOP_FILL(WriteEepromImage, _KopVeskWriteEepromImage),
    KOP_FILL(WriteEepromImageToBuffer, _KopGenericWriteEepromImageToBuffer),
    KOP_FILL(GetFlashAddress, _KopVeskGetFlashAddress),
    KOP_FILL(GetFlashSize, nullptr),
    KOP_FILL(GetFlashChipId, nullptr),
    KOP_FILL(GetFlashChipIdString, nullptr),
    KOP_FILL(ReadFlash32, KopMemReadFlash32),
    KOP_FILL(ReadFlash16, KopMemReadFlash16),
    KOP_FILL(ReadFlash8, KopMemReadFlash8),
    KOP_FILL(EnableFlashWrites, _KopVeskEnableFlashWrites),
    KOP_FILL(DisableFlashWrites, _KopVeskDisableFlashWrites),
    KOP_FILL(WriteFlash32, KopMemWriteFlash32),
    KOP_FILL(WriteFlash16, KopMemWriteFlash16),
    KOP_FILL(WriteFlash8, KopMemWriteFlash8),
    KOP_FILL(EraseFlashImage, KopGenericEraseFlashImage),
    KOP_FILL(WriteFlashImage, KopGenericWriteFlashImage),
    KOP_FILL(Reserved209, nullptr),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
    KOP_FILL(GetAdapterStatistics, _KopVeskGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopVeskClearAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopVeskUpdateTxRxStatistics),
    KOP_FILL(GetHwStatFailures, _KopVeskGetHwStatFailures),
    KOP_FILL(GetMediaType, _KopVeskGetMediaType),
    KOP_FILL(GetRxControlStructure, _KopVeskGetRxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, nullptr),
    KOP_FILL(GetTxControlStructure, _KopVeskGetTxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, nullptr),
    KOP_FILL(GetTxResourceAllocationAmount, _KopVeskGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopVeskGetRxResourceAllocationAmount),
    KOP_FILL(LoadPackets, _KopVeskLoadPackets),
    KOP_FILL(TransmitPackets, _KopVeskTransmitPackets),
    KOP_FILL(InitAdapterFunctions, _KopVeskInitAdapterFunctions),
    KOP_FILL(SetPhyDevice, _KopVeskSetPhyDevice),
    KOP_FILL(GetFifoSize, _KopVeskGetFifoSize),
    KOP_FILL(ReadFifo32, _KopVeskReadFifo32),
    KOP_FILL(GetFifoRange, _KopVeskGetFifoRange),
    KOP_FILL(GetAdapterFamily, _KopVeskGetAdapterFamily),
    KOP_FILL(SetStoreBadPacket, _KopVeskSetStoreBadPacket),
};

// A single group without a condition of its own; only the rows for the register access functions
// depend on the facts passed in.
const KopFillGroup kVeskFillGroups[] = {{"vesk", {}, kVeskFillRows}};

}  // namespace

// Joins the handle check and the state lookup, so a caller needs one null test before it touches
// Hw.
KopVeskFamilyState* _KopVeskCheckedState(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    return _KopVeskGetFamilyState(handle);
}

// Applies all rows again on each call, and _KopVeskSetIoMode uses that to switch a handle that is
// already open. Only flag 0x4 has an effect here: with it, the register slots go through the I/O
// ports.
uint32_t _KopVeskInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    KopApplyFillGroups(handle, kVeskFillGroups, (init_flags & kVeskIoAccess) != 0 ? kVeskFactIo : 0);
    return KOP_SUCCESS;
}

// Turns a type and a kind into filler flags: type 1 with kind 2 gives 0x104. Of these, the filler
// looks only at 0x4, so type 1 selects the I/O ports and every other type selects the memory
// window.
uint32_t _KopVeskSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t kind) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flags = type == 2 ? 0x1 : type == 1 ? 0x4 : 0;
    if (kind == 1) flags |= 0x200;
    if (kind == 2) flags |= 0x100;
    return _KopVeskInitAdapterFunctions(handle, flags);
}

// Prepares a handle that the device core has already made. A lack of memory, an unknown device or
// a missing register window ends the open, while missing flash does not. Once the state is
// allocated, failures go through VeskOpenFail, because the core will not call this family's
// release.
uint32_t _KopVeskInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopVeskInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* state = static_cast<KopVeskFamilyState*>(KopAllocateMemory(sizeof(KopVeskFamilyState), kVeskFile, __LINE__));
    if (state == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Later steps count on zeroed fields: PciX, for one, is written only when PCI-X mode is found.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    handle->FamilyState = state;
    // Checked before any window is mapped, so an unknown device's registers are never touched.
    if (!VeskKnownDevice(handle->Ids.DeviceId)) {
        handle->MacType = 0;
        state->Hw.mac_type = 0;
        return VeskOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    handle->MacType = KOP_MAC_TYPE_VESK;
    state->Hw.mac_type = 1;
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&location, 0x1);

    handle->RegisterWindowPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    // A window already present in the handle is kept and not mapped twice. A failed mapping leaves
    // RegisterWindow at 0, which the check further down catches.
    if (handle->RegisterWindowPhysical != 0 && handle->RegisterWindow == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, handle->RegisterWindowPhysical, KOP_VESK_REGISTER_WINDOW_SIZE) == KOP_SUCCESS)
            handle->RegisterWindow = reinterpret_cast<uint64_t>(mapped);
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->RegisterWindowPhysical));
    // Looked up even when registers go through memory, since _KopVeskSetIoMode can switch the
    // handle to the ports later.
    KopGetIoBaseAddress(handle, device, &handle->IoBase);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware Port I/O address: 0x%04x\n", handle->IoBase);
    handle->FlashInformation.FlashWindowPhysical = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Flash physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(handle->FlashInformation.FlashWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->FlashInformation.FlashWindowPhysical));
    // The memory window is needed even in I/O port mode, because the status read just below and
    // the shared code's base address hw_addr use it directly.
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Register set address is NULL. Cannot continue init\n");
        return VeskOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    // Reads through the window directly because the function table and hw_addr are not set up yet.
    const uint32_t status =
        KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + VESK_STATUS);
    if ((status & VESK_STATUS_PCIX) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PCI-X mode detected - adapter is in PCI-X mode\n");
        state->PciX = 1;
    } else {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PCI-X mode is not detected - adapter is not in PCI-X mode\n");
    }
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) {
        uint32_t value = 0;
        // Writes only if one of the wanted bits is missing, and then replaces the whole byte:
        // 0x00100000 becomes 0x002E0000, while 0x003F0000 already holds all the wanted bits and
        // stays. The other three bytes are kept.
        if (KopReadPciConfig32(location, kVeskPciDword39, &value) == KOP_SUCCESS &&
            (value & kVeskPciDword39Bits) != kVeskPciDword39Bits) {
            value = (value & 0xFF00FFFF) | kVeskPciDword39Bits;
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Setting pci dword 0x39 = 0x%08x\n", value);
            KopWritePciConfig32(location, kVeskPciDword39, value);
        }
    }
    // Comes before the flash is mapped, because the EEPROM calls made there take the handle and
    // rely on its functions and on the Hw fields set below.
    _KopVeskInitAdapterFunctions(handle, init_flags);
    _KopVeskDefaultLinkSettings(handle);
    state->Hw.hw_addr = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    state->Hw.back = handle;
    // Marks the adapter as stopped, or the first _KopVeskStartAdapter would take it as running and
    // return without any setup.
    state->Hw.adapter_stopped = 1;
    state->Hw.fc = vesk_fc_none;
    if ((init_flags & KOP_INIT_FLASH) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Mapping the FLASH\n");
        // The result is dropped on purpose of the flow: the adapter opens without flash, and
        // _KopVeskGetFlashAddress then reports that none exists.
        static_cast<void>(VeskMapFlash(handle));
    }
    std::memset(static_cast<void*>(&state->Tx), 0, sizeof(state->Tx));
    std::memset(static_cast<void*>(&state->Rx), 0, sizeof(state->Rx));
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    // A packet must fit one DMA allocation as well as the family's largest buffer, so the smaller
    // limit applies.
    handle->MaxPacketSize = dma < KOP_VESK_MAX_BUFFER ? dma : KOP_VESK_MAX_BUFFER;
    return KOP_SUCCESS;
}

// The order matters: the chip stops before the ring memory it works on is freed, and the family
// state goes last because the steps before it still use it. The handle is used without a check, so
// it must be valid. The diagnostics also compare the ReleaseAdapter slot with this function to
// recognise the family's handles.
uint32_t _KopVeskReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    // Without this flag _KopVeskStartAdapter never sets up rings or units, so there is no traffic
    // to stop.
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Stopping adapter\n");
        KopStopAdapter(handle);
        // Leaves time for transfers already under way to end before their memory is freed.
        KopDelayMilliseconds(10);
    }
    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
    _KopVeskFreeTransmitResources(handle);
    _KopVeskFreeReceiveResources(handle);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping register set and flash\n");
    VeskUnmap(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_VESK_REGISTER_WINDOW_SIZE);
    VeskUnmapFlash(handle);
    KopFreeMemory(handle->FamilyState, kVeskFile, __LINE__);
    handle->FamilyState = nullptr;
    return KOP_SUCCESS;
}

// Sets up the hardware, the rings and the two units in that order. It returns success without
// doing anything when the adapter is not marked as stopped or was opened without KOP_INIT_TXRX.
uint32_t _KopVeskStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    vesk_hw* hw = &state->Hw;
    if (hw->adapter_stopped == 0) return KOP_SUCCESS;
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Skipping TX/RX register setup.\n");
        return KOP_SUCCESS;
    }
    // Runs once and is then skipped until _KopVeskResetAdapter clears the mark, so a plain stop
    // and start does not initialise the chip again.
    if (handle->HardwareInitialized == 0) {
        uint32_t index = 0;
        KopPushDebugPrintMaskIfSet(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE, &index, true);
        // Fetched first, so that the address is already in hw when vesk_init_hw runs. If the
        // EEPROM image is bad, mac_addr keeps what it held.
        vesk_get_ee_mac_addr(hw, hw->mac_addr);
        // A failed initialisation does not end the start: the rings are still prepared, but the
        // register writes at the end are skipped.
        handle->HardwareInitialized = vesk_init_hw(hw) ? 1 : 0;
        KopPopDebugPrintMaskIfSet(KOP_DEBUG_RESET, index);
    }
    // Both directions get the same default number of descriptors, and a failure here returns
    // before any ring location is programmed.
    uint32_t status = _KopVeskAllocateTransmitResources(handle, KOP_VESK_DEFAULT_DESCRIPTORS, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "KopVeskStartAdapter failed to allocate TX resources\n");
        return status;
    }
    status = _KopVeskAllocateReceiveResources(handle, KOP_VESK_DEFAULT_DESCRIPTORS, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "KopVeskStartAdapter failed to allocate RX resources\n");
        return status;
    }
    KopDebugPrint(KOP_DEBUG_RESET, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
    // The ring locations must be programmed before the control registers below let the units run,
    // or the chip would work on descriptors at unset addresses.
    _KopVeskSetupReceiveRing(handle);
    _KopVeskSetupTransmitRing(handle);
    if (handle->HardwareInitialized != 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Setup tctl and rctl registers\n");
        vesk_wr32(hw, VESK_TCTL, kVeskTctlStart);
        // Adds the start bits to what the receive register holds, so a store-bad-packet setting
        // that is still in it survives. The transmit register above is overwritten whole.
        vesk_wr32(hw, VESK_RCTL, vesk_rd32(hw, VESK_RCTL) | kVeskRctlStart);
        vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) | VESK_CTRL0_START);
        vesk_wr32(hw, VESK_REG_20, kVeskReg20Start);
    }
    return KOP_SUCCESS;
}

// Turns off interrupts, then the transmit and receive units, and marks the adapter as stopped so
// that the next start does its work. Rings and windows stay allocated; release frees them.
uint32_t _KopVeskStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopSetInterrupts(handle, 0);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    state->Hw.adapter_stopped = 1;
    return KOP_SUCCESS;
}

// A stop and a start with everything in between put back to defaults: link settings that a caller
// chose are lost and flow control returns to none. For a handle opened with KOP_INIT_TXRX the
// adapter is running setup again on return, so a caller that wants it idle must stop it
// afterwards.
uint32_t _KopVeskResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopVeskStopAdapter(handle);
    _KopVeskDefaultLinkSettings(handle);
    state->Hw.fc = vesk_fc_none;
    // Forces the start below to run vesk_init_hw again instead of reusing the earlier
    // initialisation.
    handle->HardwareInitialized = 0;
    return _KopVeskStartAdapter(handle);
}

// The same number that selects this module's device ids in KopDeviceIdsOfModule<2>.
uint32_t _KopVeskGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 2; }

// The physical address is optional. It is set to 0 before the handle is checked, so an invalid
// handle gives null and 0 and not a stale value.
void* _KopVeskGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical) {
    if (physical != nullptr) *physical = 0;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    if (physical != nullptr) *physical = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

// A result of 0 means either an invalid handle or an adapter without an I/O base.
uint16_t _KopVeskGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return 0;
    return handle->IoBase;
}

// A 32-bit access must lie wholly inside the 128 KB window: 0x1FFFC is the last.
uint32_t _KopVeskReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // On any error the caller's value is left as it was, so the status must be looked at before
    // the value is used.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (!VeskOffsetFits(offset)) return KOP_INVALID_MAC_REGISTER;
    *value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
    return KOP_SUCCESS;
}

// Keeps the same bounds as the read: offset 0x1FFFC is accepted and 0x1FFFD is refused.
uint32_t _KopVeskWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!VeskOffsetFits(offset)) return KOP_INVALID_MAC_REGISTER;
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
    return KOP_SUCCESS;
}

// The port version of the read above, chosen by the fill table when flag 0x4 is set. It applies
// the same offset limit, so a register reachable in one mode is reachable in the other.
uint32_t _KopVeskReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!VeskOffsetFits(offset)) return KOP_INVALID_MAC_REGISTER;
    // Selects the register for the data access that follows. The two steps belong together, since
    // another offset written in between would redirect the data access.
    KopWritePort32(handle->IoBase, offset);
    *value = KopReadPort32(handle->IoBase + kVeskIoData);
    return KOP_SUCCESS;
}

// Writes the offset first and the data second; in the reverse order the data would land in
// whichever register was selected last.
uint32_t _KopVeskWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!VeskOffsetFits(offset)) return KOP_INVALID_MAC_REGISTER;
    KopWritePort32(handle->IoBase, offset);
    KopWritePort32(handle->IoBase + kVeskIoData, value);
    return KOP_SUCCESS;
}

// Changes bit 0x4 of the receive control register and writes the other bits back as read. The
// setting lives only in the hardware register, with no copy in the family state.
uint32_t _KopVeskSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t rctl = vesk_rd32(&state->Hw, VESK_RCTL);
    vesk_wr32(&state->Hw, VESK_RCTL, enable != 0 ? rctl | kVeskRctlStoreBad : rctl & ~kVeskRctlStoreBad);
    return KOP_SUCCESS;
}

// Clears the stopped mark for the length of the LED call, so that it also runs on a stopped
// adapter.
uint32_t _KopVeskToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint8_t stopped = state->Hw.adapter_stopped;
    state->Hw.adapter_stopped = 0;
    if (on != 0) {
        vesk_led_on(&state->Hw);
    } else {
        vesk_led_off(&state->Hw);
    }
    // Without this, a stopped adapter would look as if it were running, and the next
    // _KopVeskStartAdapter would return early.
    state->Hw.adapter_stopped = stopped;
    return KOP_SUCCESS;
}

// Gives out the window only when the chip was identified and its window is mapped. The physical
// address is optional, and both outputs stay untouched on failure.
uint32_t _KopVeskGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (window == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashId == 0 || flash.FlashWindow == nullptr || flash.FlashWindowPhysical == 0)
        return KOP_FLASH_DOES_NOT_EXIST;
    *window = flash.FlashWindow;
    if (physical != nullptr) *physical = flash.FlashWindowPhysical;
    return KOP_SUCCESS;
}

// Writes a whole constant with no read first. The EEPROM lines are driven through this same
// register, so the call must not fall in the middle of an EEPROM command.
uint32_t _KopVeskEnableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    return KopWriteMacRegister32(handle, VESK_EECTL, VESK_EECTL_FLASH_WRITE_ENABLE);
}

// The counterpart of the enable above, with the same whole-register write and the same rule about
// EEPROM commands.
uint32_t _KopVeskDisableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    return KopWriteMacRegister32(handle, VESK_EECTL, VESK_EECTL_FLASH_WRITE_DISABLE);
}

// One fixed answer for the whole family, so neither the handle nor the hardware is consulted.
uint32_t _KopVeskGetMediaType(KOP_ADAPTER_HANDLE /*handle*/) { return 1; }

// Reports the same single speed for every adapter of the family and does not use the handle. The
// capabilities pointer is written without a check, so it must not be null.
uint32_t _KopVeskGetLinkCapabilities(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* capabilities) {
    *capabilities = kVeskCapSpeed10G;
    return KOP_SUCCESS;
}
