// Adapter module 3: SR-IOV on a 10G physical function (dravo_sriov.h).
#include "dravo_sriov.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_type.h"
#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "koppci.h"
#include "kopstatus.h"
#include "koptime.h"

// Switches the virtual functions of a physical function on and off, lists where they sit,
// describes one from its parent's data, and reaches a VF's configuration space through the
// parent's registers. Enabling records the number of VFs in this global, and the scan later
// reports it; it is one number for the whole module, not one per adapter. The scan puts the
// parent's packed location into the entries it makes, and the device query needs it to find the
// parent. VF configuration accesses use an address register followed by a data register of the
// parent, so two of them on the same parent must not interleave.
uint32_t Global_DravoVfCount = 0;

namespace {

constexpr const char* kSriovFile = "dravo_sriov.cpp";

// The SR-IOV capability's fields in the PF's configuration space.
constexpr uint32_t kSriovControl = 0x168, kSriovVfCount = 0x170, kSriovLayout = 0x174;
constexpr uint32_t kSriovVfEnable = 0x1, kSriovVfMemory = 0x8;
constexpr uint32_t kConfigBytes = 4096;
// One bit per pool in the two 32-bit registers kPoolLow and kPoolHigh gives 64.
constexpr uint32_t kMaxVfs = 64;

// PF registers.
constexpr uint32_t kMultipleRxQueues = 0x05818, kVirtualisationSetUp = 0xA;  // bits 1 and 3
constexpr uint32_t kPoolLow = 0x0A600, kPoolHigh = 0x0A604;                    // + 8 × entry
constexpr uint32_t kPcieControl = 0x11000, kControlExt = 0x11050, kGpie = 0x00898, kVtControl = 0x051B0,
                   kTxDmaControl = 0x08120, kRoundRobin = 0x04900;
constexpr uint32_t kVfConfigAddress = 0x11088, kVfConfigData = 0x1108C, kVfConfigEnable = 0x80000000u;
constexpr uint32_t kPciCommand = 4, kBusMaster = 0x4;

constexpr uint32_t kWorkBytes = 256;

uint32_t SriovRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // The read's status is not looked at; starting from 0 gives a defined result if nothing is
    // stored.
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void SriovWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// Clearing comes before setting, so a bit in both masks ends up set. For kGpie, clearing 0xC000
// and setting 0x8000 turns 0xC001 into 0x8001.
void SriovChange(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t clear, uint32_t set) {
    SriovWrite(handle, reg, (SriovRead(handle, reg) & ~clear) | set);
}

uint32_t ConfigDword(const uint8_t* config, uint32_t offset) {
    uint32_t value = 0;
    // Copying the bytes avoids an unaligned or wrongly typed access to the buffer. There is no
    // range check, so offset + 4 must stay within the kConfigBytes that were read.
    std::memcpy(&value, config + offset, sizeof(value));
    return value;
}

// The pools and VF set-up of the enable: entry 0 (the PF's pool 0) and one derived address per VF,
// each in the pool of its VF, with the VF's bus mastering on; then the virtualisation registers.
uint32_t SriovSetUpPools(KOP_ADAPTER_HANDLE handle, uint32_t count) {
    uint8_t address[6] = {};
    const uint32_t read = KopReadAdapterMacAddress(handle, address);
    if (read != KOP_SUCCESS) return read;
    // Nothing is cleared, so entry 0 keeps any other pool it already belongs to.
    SriovChange(handle, kPoolLow, 0, 0x1);
    // A count the configuration space did not limit still sets up only the 64 pools there are.
    for (uint32_t k = 0; k < count && k < kMaxVfs; ++k) {
        uint8_t derived[6] = {};
        // Deriving with k + 1 matches the entry number, and entry 0 stays with the PF's own
        // address.
        _KopDeriveMacAddress(address, k + 1, derived);
        KopSetRarEntry(handle, derived, k + 1);
        // Entry k + 1 belongs to pool k alone; pools 32-63 are bits of the high register.
        SriovWrite(handle, kPoolLow + 8 * (k + 1), k < 32 ? 1u << k : 0);
        // For k = 33, the low register of entry 34 (0x0A710) gets 0 and its high register
        // (0x0A714) gets bit 1, the value 0x2.
        if (k >= 32) SriovWrite(handle, kPoolHigh + 8 * (k + 1), 1u << (k - 32));
        // The address selects VF k in the bits from 16 up and the command register in the low
        // ones: k = 3 gives 0x80030004. It must be written before the data register is used, since
        // the read and the write below both go to the register it selects.
        SriovWrite(handle, kVfConfigAddress, kVfConfigEnable | kPciCommand | k << 16);
        SriovWrite(handle, kVfConfigData, SriovRead(handle, kVfConfigData) | kBusMaster);
    }
    SriovChange(handle, kPcieControl, 0, 0x3);
    SriovChange(handle, kControlExt, 0, 0x04C4B402);
    SriovChange(handle, kGpie, 0xC000, 0x8000);
    SriovChange(handle, kVtControl, 0, 0x1);
    // The transmit control is changed while bit 0x40 is set in this register, and the old value is
    // put back afterwards, so the order of these writes matters.
    const uint32_t round_robin = SriovRead(handle, kRoundRobin);
    SriovWrite(handle, kRoundRobin, round_robin | 0x40);
    // Only bits 0 and 2 of the old value survive, then bits 1 and 3 are added: 0x104 becomes 0xE.
    SriovChange(handle, kTxDmaControl, ~0x5u, 0xA);
    SriovWrite(handle, kRoundRobin, round_robin);
    return KOP_SUCCESS;
}

uint32_t SriovEnable(KOP_ADAPTER_HANDLE handle, const uint8_t* config, uint32_t* count) {
    const KOP_DEVICE_LOCATION& location = handle->Location;
    const uint32_t vf_count = ConfigDword(config, kSriovVfCount);
    // The count is written only while its low four bits are still zero; otherwise the VFs count as
    // configured and the capability is left alone. The cap goes back through the pointer, so the
    // caller records the lowered number.
    if ((vf_count & 0xF) == 0) {
        if (*count > kMaxVfs) *count = kMaxVfs;
        const uint32_t control = ConfigDword(config, kSriovControl);
        // The write function takes a register number in dwords, hence the division: 0x170 / 4 is
        // 0x5C. The count has to be in place before the VFs are enabled, so the order is count,
        // memory, enable, with a pause after the first two. A control of 0 goes to 0x8 and then
        // 0x9.
        KopWriteExtendedPciConfig32(location, kSriovVfCount / 4, vf_count | *count);
        KopDelayMilliseconds(5);
        KopWriteExtendedPciConfig32(location, kSriovControl / 4, control | kSriovVfMemory);
        KopDelayMilliseconds(5);
        KopWriteExtendedPciConfig32(location, kSriovControl / 4, control | kSriovVfMemory | kSriovVfEnable);
    }
    // With both bits already set the pools are taken as set up, and they are not written a second
    // time.
    if ((SriovRead(handle, kMultipleRxQueues) & kVirtualisationSetUp) == kVirtualisationSetUp) return KOP_SUCCESS;
    SriovChange(handle, kMultipleRxQueues, 0, kVirtualisationSetUp);
    return SriovSetUpPools(handle, *count);
}

void SriovDisable(KOP_ADAPTER_HANDLE handle, const uint8_t* config) {
    const KOP_DEVICE_LOCATION& location = handle->Location;
    // The mask removes the bits 0x04C4B402 that SriovSetUpPools sets, and bit 0 as well.
    SriovWrite(handle, kControlExt, SriovRead(handle, kControlExt) & 0xFB3B4BFC);
    SriovChange(handle, kGpie, 0xC000, 0);
    SriovChange(handle, kVtControl, 0x1, 0);
    SriovChange(handle, kTxDmaControl, 0x2, 0);
    // The VFs are disabled before their count is cleared, the reverse of the order in SriovEnable.
    // Both values come from the copy read before any change.
    KopWriteExtendedPciConfig32(location, kSriovControl / 4,
                                ConfigDword(config, kSriovControl) & ~(kSriovVfEnable | kSriovVfMemory));
    KopWriteExtendedPciConfig32(location, kSriovVfCount / 4, ConfigDword(config, kSriovVfCount) & ~0xFu);
    SriovChange(handle, kPcieControl, 0x3, 0);
}

// The VF device ID a parent of the family carries (the identity table's row for it).
uint16_t SriovVfDeviceOf(KOP_MAC_TYPE family) {
    // Any family but NERIT is taken for Tovik, so the caller has to rule out others first, as
    // SriovFillFromParent does.
    const uint8_t vf_type = family == KOP_DRAVO_FAMILY_NERIT ? dravo_mac_nerit_vf : dravo_mac_Tovik_vf;
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        if (row.Module == 3 && row.DravoMacType == vf_type && (row.DravoRoles & KOP_DRAVO_ROLE_VF_OF_PARENT) != 0)
            return row.DeviceId;
    }
    // 0 tells that the table has no VF row for this family.
    return 0;
}

uint32_t SriovFillFromParent(const KOP_DEVICE_LOCATION& location, KOP_DEVICE* device, uint8_t* work) {
    KOP_DEVICE_LOCATION parent_location{};
    uint32_t status = KopGetDeviceLocationFromPciExpressSlot(location.ParentPacked, &parent_location);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "KopGetDeviceLocationFromPciExpressSlot failed 0x%08x\n", status);
        return status;
    }
    KOP_DEVICE parent{};
    status = KopGetDeviceInformation(parent_location, &parent);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "KopGetDeviceInformation for parent device failed 0x%08x\n", status);
        return status;
    }
    const KOP_DEVICE_IDS ids{parent.VendorId, parent.DeviceId, parent.SubsystemVendorId, parent.SubsystemId,
                             parent.RevisionId};
    // The parent's IDs are laid out as a configuration header in the work buffer, because the
    // family lookup reads them from there. The buffer must be cleared beforehand, which the caller
    // does.
    _KopPlaceIdsInHeader(&ids, work);
    const KOP_MAC_TYPE family = _KopDravoGetMacTypeFromPci(work);
    if (family != KOP_DRAVO_FAMILY_NERIT && family != KOP_DRAVO_FAMILY_TOVIK) {
        device->DeviceId = 0;
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Couldn't find a matching MAC type for the parent device: 0x%04x\n",
                      parent.DeviceId);
        return KOP_INVALID_PCI_SLOT;
    }
    device->Marker = KOP_DEVICE_MARKER;
    // The device ID is the VF's own, looked up by family; the vendor, subsystem and revision IDs
    // are the parent's. Fields not assigned here stay zero, because the caller cleared the record.
    device->DeviceId = SriovVfDeviceOf(family);
    device->VendorId = parent.VendorId;
    device->SubsystemId = parent.SubsystemId;
    device->SubsystemVendorId = parent.SubsystemVendorId;
    device->RevisionId = parent.RevisionId;
    device->SubClass = parent.SubClass;
    std::memcpy(device->Bars, parent.Bars, sizeof(device->Bars));
    // Base class 2 is the PCI class of network controllers.
    device->BaseClass = 2;
    device->BarCount = 2;
    device->Location = location;
    device->Reserved2 = 0;
    return KOP_SUCCESS;
}

// The parent handle and the VF index of a VF handle; false when the handle is no VF with a parent.
bool SriovVfOf(KOP_ADAPTER_HANDLE handle, KOP_ADAPTER_HANDLE* parent, uint32_t* index) {
    // The handle is validated before ParentHandle is read from it. Handles number their VFs from
    // 16, so a VfIndex of 18 means VF 2 in the parent's registers.
    if (!_KopIsAdapterHandleValid(handle, kSriovFile, __LINE__) || handle->ParentHandle == nullptr) return false;
    *parent = handle->ParentHandle;
    *index = handle->VfIndex - 16;
    return true;
}

}  // namespace

uint32_t _KopDravoEnableVirtualDevices(KOP_ADAPTER_HANDLE handle, uint32_t count, uint8_t enable) {
    if (!_KopIsAdapterHandleValid(handle, kSriovFile, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (KopGetAdapterStructure(handle) == nullptr) return 1;
    auto* config = static_cast<uint8_t*>(KopAllocateMemory(kConfigBytes, kSriovFile, __LINE__));
    if (config == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The whole configuration space is read once, and enabling and disabling both work out their
    // new register values from this copy.
    uint32_t status = KopReadPciConfigBytes(handle->Location, 0, kConfigBytes, config);
    if (status == KOP_SUCCESS) {
        if (enable != 0) {
            status = SriovEnable(handle, config, &count);
        } else {
            SriovDisable(handle, config);
            count = 0;
        }
    }
    // The global changes only on success, so a failed call leaves the earlier count. It takes the
    // count as SriovEnable may have lowered it, not the one requested.
    if (status == KOP_SUCCESS) Global_DravoVfCount = count;
    KopFreeMemory(config, kSriovFile, __LINE__);
    return status;
}

uint32_t _KopDravoScanForEnabledVirtualDevices(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* locations,
                                               uint32_t* count) {
    if (!_KopIsAdapterHandleValid(handle, kSriovFile, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    // The caller's capacity is saved first, because *count is then overwritten with the number of
    // VFs enabled. That number is returned even if fewer locations fit.
    const uint32_t room = *count;
    *count = Global_DravoVfCount;
    // Passing no array is a way to ask for the number: *count is already filled in when this
    // status is returned.
    if (locations == nullptr) return KOP_NOT_ENOUGH_SPACE;
    if (Global_DravoVfCount == 0) return KOP_SUCCESS;
    uint32_t listed = Global_DravoVfCount & 0xF;
    if (listed == 0) listed = 1;
    if (listed > room) listed = room;
    const uint32_t pf = handle->Location.Packed;
    for (uint32_t i = 0; i < listed; ++i) {
        uint32_t layout = 0;
        KopReadExtendedPciConfig32(handle->Location, kSriovLayout / 4, &layout);
        // The low half of the layout register is the offset of the first VF and the high half the
        // stride between VFs.
        const uint32_t offset = layout & 0xFFFF, stride = layout >> 16;
        // With offset 0x80 and stride 2, entry i = 3 gets 16 + 6 = 22. The slot fills bits 8 to 14
        // of the packed location, bit 15 takes the PF's bit 13, and the bits outside 8 to 15 stay
        // the PF's.
        const uint32_t slot = ((offset / 8) + stride * i) & 0x7F;
        KOP_DEVICE_LOCATION& vf = locations[i];
        vf = KOP_DEVICE_LOCATION{};
        vf.Packed = (pf & ~0xFF00u) | slot << 8 | ((pf >> 13) & 1) << 15;
        vf.Marker = KOP_LOCATION_MARKER;
        // SriovFillFromParent resolves this value to find the parent again, and the device query
        // accepts a location only with VirtualFunction set.
        vf.ParentPacked = pf;
        vf.ModuleNumber = 3;
        vf.VirtualFunction = 1;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    if (device == nullptr) return KOP_INVALID_PARAMETER;
    auto* record = static_cast<KOP_DEVICE*>(KopAllocateMemory(sizeof(KOP_DEVICE), kSriovFile, __LINE__));
    auto* work = static_cast<uint8_t*>(KopAllocateMemory(kWorkBytes, kSriovFile, __LINE__));
    // This status stands if either allocation fails; whichever buffer was obtained is still freed
    // at the end.
    uint32_t status = KOP_RESOURCE_ALLOCATION_FAILED;
    if (record != nullptr && work != nullptr) {
        if (location.VirtualFunction == 0) {
            status = KOP_INVALID_PCI_SLOT;
        } else {
            std::memset(record, 0, sizeof(*record));
            std::memset(work, 0, kWorkBytes);
            status = SriovFillFromParent(location, record, work);
            // The record is copied even when filling it failed, so the caller's device is then
            // overwritten with a mostly or wholly zero record. For a location that is no VF it is
            // left untouched.
            std::memcpy(device, record, sizeof(*device));
        }
    }
    if (work != nullptr) KopFreeMemory(work, kSriovFile, __LINE__);
    if (record != nullptr) KopFreeMemory(record, kSriovFile, __LINE__);
    return status;
}

uint8_t _KopDravoIsVirtualFunctionLocation(const KOP_DEVICE_LOCATION* location) {
    // The VirtualFunction field is read only once the location is known to be an extended one; any
    // other gives 0.
    return KopIsExtendedDeviceLocation(location) ? location->VirtualFunction : 0;
}

uint32_t _KopDravoVirtReadIndirect(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    KOP_ADAPTER_HANDLE parent = nullptr;
    uint32_t index = 0;
    if (!SriovVfOf(handle, &parent, &index)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // reg counts dwords, so it is multiplied by 4: register 1 of VF 2 gives 0x80020004. It has to
    // stay below 0x4000, or it would spill into the VF number.
    SriovWrite(parent, kVfConfigAddress, kVfConfigEnable | index << 16 | reg * 4);
    *value = SriovRead(parent, kVfConfigData);
    // Clearing the address takes the enable bit away, so a later access to the data register no
    // longer selects this VF.
    SriovWrite(parent, kVfConfigAddress, 0);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtWriteIndirect(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KOP_ADAPTER_HANDLE parent = nullptr;
    uint32_t index = 0;
    if (!SriovVfOf(handle, &parent, &index)) return KOP_ADAPTER_HANDLE_INVALID;
    SriovWrite(parent, kVfConfigAddress, kVfConfigEnable | index << 16 | reg * 4);
    // The data goes to the register selected just before, so this has to stand between the two
    // address writes.
    SriovWrite(parent, kVfConfigData, value);
    SriovWrite(parent, kVfConfigAddress, 0);
    return KOP_SUCCESS;
}
