// Adapter module 9: the open, release, register access and function table of the module 9 device.
#include "tolm_i.h"

#include <cstring>

#include "kopdeviceids.h"
#include "kopmemory.h"
#include "koppci.h"

namespace {

// Opens and closes the module 9 device on an adapter handle and supplies its function-table
// entries. The open allocates the family state, classifies the device from the IDs stored in the
// handle, maps the 4 KB register window and copies the IDs into the state. Those IDs must
// therefore be filled in before the open. Release undoes the mapping and the allocation. Register
// access goes through the mapped address kept in the handle, where zero means that nothing is
// mapped.
constexpr const char* kTolmFile = "adapters/module9/tolm_i";
constexpr uint32_t kTolmDebugOpen = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kTolmPciHeaderBytes = 256;
constexpr const char* kTolmFlashName = "Protected Flash";

const KopFillRow kTolmFillRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopTolmInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopTolmInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopTolmReleaseAdapter),
    KOP_FILL(ResetAdapter, _KopTolmResetAdapter),
    KOP_FILL(GetRegisterSetAddress, _KopTolmGetRegisterSetAddress),
    KOP_FILL(GetAdapterFamily, _KopTolmGetAdapterFamily),
    KOP_FILL(ReadMacRegister32, _KopTolmReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopTolmWriteMacRegister32),
};

const KopFillGroup kTolmFillGroups[] = {
    {"adapter", {}, kTolmFillRows},
};

// Zero in RegisterWindow marks an unmapped window, so a second call does nothing. The failed open
// relies on this, because it may get here before a window was mapped.
void TolmUnmapWindow(KOP_ADAPTER_HANDLE handle) {
    if (handle->RegisterWindow == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(handle->RegisterWindow), handle->RegisterWindowPhysical,
                    KOP_TOLM_REGISTER_WINDOW_SIZE);
    handle->RegisterWindow = 0;
}

// A failed open gives back what it made: the device core frees the handle without the family's
// release.
uint32_t TolmOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    TolmUnmapWindow(handle);
    KopFreeMemory(handle->FamilyState, kTolmFile, __LINE__);
    handle->FamilyState = nullptr;
    return status;
}

// The MAC-type code of the handle's identity (0x90001 or 0).
uint32_t TolmMacTypeOfHandle(KOP_ADAPTER_HANDLE handle) {
    // The matcher reads a PCI header, so the stored IDs are written back into a zeroed one at the
    // offsets it expects. Each 16-bit value goes in low byte first: 0x1234 at 0x2C becomes 0x34 at
    // 0x2C and 0x12 at 0x2D.
    uint8_t header[kTolmPciHeaderBytes] = {};
    const auto put16 = [&header](uint32_t at, uint16_t value) {
        header[at] = static_cast<uint8_t>(value);
        header[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    put16(0x00, handle->Ids.VendorId);
    put16(0x02, handle->Ids.DeviceId);
    header[0x08] = handle->Ids.RevisionId;
    put16(0x2C, handle->Ids.SubsystemVendorId);
    put16(0x2E, handle->Ids.SubsystemId);
    return _KopTolmGetMacTypeFromPci(header);
}

// The 1 MB protected flash, described only: no flash window is mapped.
void TolmDescribeFlash(KOP_ADAPTER_HANDLE handle) {
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    flash.FlashId = KOP_TOLM_FLASH_ID;
    flash.FlashSize = KOP_TOLM_FLASH_SIZE;
    flash.SerialFlashSize = KOP_TOLM_FLASH_SIZE;
    flash.ChipId = KOP_TOLM_FLASH_ID;
    flash.ChipSize = KOP_TOLM_FLASH_SIZE;
    flash.SmallSectorSize = 0;
    // At 0x10000 bytes a block, the 0x100000-byte flash holds 16 blocks. The small sector size and
    // the opcodes stay zero.
    flash.LargeSectorSize = KOP_TOLM_FLASH_BLOCK_SIZE;
    flash.ChipName = kTolmFlashName;
    flash.Strategy = KOP_TOLM_FLASH_STRATEGY;
    flash.ChipEraseOpcode = 0;
    flash.SmallSectorEraseOpcode = 0;
    flash.LargeSectorEraseOpcode = 0;
    flash.ReadOpcode = 0;
    flash.ProgramOpcode = 0;
    flash.WriteEnableOpcodes = 0;
    flash.Unprotect = 0;
    flash.Identified = 0;
}

}  // namespace

std::span<const KopFillGroup> _KopTolmFillGroups() { return kTolmFillGroups; }

uint32_t _KopTolmInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t /*init_flags*/) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The table is cleared before the module's rows are applied, so the order of these two calls
    // matters.
    _KopClearAdapterFunctions(handle);
    KopApplyFillGroups(handle, kTolmFillGroups, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTolmInitializeAdapter(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* device,
                                   KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | kTolmDebugOpen, "Entering %s\n", "_KopTolmInitializeAdapter");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    // handle_out is read, not written: the caller must already have stored a handle there.
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* hw = static_cast<tolm_hw*>(KopAllocateMemory(sizeof(tolm_hw), kTolmFile, __LINE__));
    if (hw == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The open sets only the window address, the back pointer and the IDs below; the other fields
    // keep the zeros written here.
    std::memset(static_cast<void*>(hw), 0, sizeof(*hw));
    handle->FamilyState = hw;

    handle->MacType = TolmMacTypeOfHandle(handle);
    // A MAC type of 0 means that the identity did not match, so the open stops before it touches
    // the bus-master setting or maps anything.
    if (handle->MacType == 0) return TolmOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&handle->Location, 0);

    handle->RegisterWindowPhysical = KopGetBarAddress(device, KOP_TOLM_REGISTER_BAR, KOP_BAR_KIND_MEMORY);
    // A window that is already mapped is kept. A missing BAR address and a failed mapping both
    // leave RegisterWindow at zero, which the next check turns into a failed open.
    if (handle->RegisterWindowPhysical != 0 && handle->RegisterWindow == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, handle->RegisterWindowPhysical, KOP_TOLM_REGISTER_WINDOW_SIZE) == KOP_SUCCESS)
            handle->RegisterWindow = reinterpret_cast<uint64_t>(mapped);
    }
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(kTolmDebugOpen, "Register set address is NULL. Cannot continue init\n");
        return TolmOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    // The 64-bit address is printed as two 32-bit halves: 0x1F0000000 appears as
    // 0x00000001'f0000000.
    KopDebugPrint(kTolmDebugOpen, "Hardware physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->RegisterWindowPhysical));

    handle->MsixTable = 0;
    hw->hw_addr = reinterpret_cast<void*>(handle->RegisterWindow);
    hw->adapter = handle;
    hw->device_id = handle->Ids.DeviceId;
    hw->vendor_id = handle->Ids.VendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->revision_id = handle->Ids.RevisionId;
    KopApplyFillGroups(handle, kTolmFillGroups, 0);
    // The flash description is filled in only when the caller asks for it with KOP_INIT_FLASH. Row
    // 0 is the module's only row, as tolm_ids.cpp asserts at build time.
    if ((init_flags & KOP_INIT_FLASH) != 0 && handle->MacType == KopDeviceIdsOfModule<9>()[0].MacType)
        TolmDescribeFlash(handle);
    return KOP_SUCCESS;
}

uint32_t _KopTolmReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    // Releasing a null handle counts as success. On a real handle the pointers are reset, so the
    // handle does not keep the address of freed state.
    if (handle == nullptr) return KOP_SUCCESS;
    TolmUnmapWindow(handle);
    KopFreeMemory(handle->FamilyState, kTolmFile, __LINE__);
    handle->FamilyState = nullptr;
    return KOP_SUCCESS;
}

// Nothing is reset here; callers get success without any register access.
uint32_t _KopTolmResetAdapter(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

void* _KopTolmGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    // The physical address is optional, but the handle must not be null. The returned pointer is
    // null while no window is mapped.
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

uint32_t _KopTolmGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_TOLM_FAMILY; }

// A dword must lie wholly inside the 4 KB window: offsets 4093-4095 would run past the mapping.
uint32_t _KopTolmReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // Offset 4092 is the last one accepted, since 4092 + 4 = 4096. The sum is made in 64 bits
    // because 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and pass the test.
    if (uint64_t{offset} + 4 > KOP_TOLM_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->RegisterWindow == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    *value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
    return KOP_SUCCESS;
}

uint32_t _KopTolmWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    // The same bound as for the read, tested before the mapping, so a bad offset is reported as
    // such even when no window is mapped.
    if (uint64_t{offset} + 4 > KOP_TOLM_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    if (handle->RegisterWindow == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
    return KOP_SUCCESS;
}
