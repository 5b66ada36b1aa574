// The test family's line loopback, time stamp check, EEE, virtual-function and descriptor-type slots
// over the test device's registers (emu/emudevice.h).
#include "support/datafamily.h"
#include "support/testfamily.h"

namespace {
namespace testfamilylink {

// The eight EEE parameters are consecutive 32-bit registers starting at 0x5C20, so the last one,
// parameter 7, lies at 0x5C3C.
constexpr uint32_t kLineLoopback = 0x5C00, kEeeControl = 0x5C04, kEeeDefaults = 0x5C08, kEeeParameters = 0x5C20,
                   kEeeParameterCount = 8;
constexpr uint32_t kRxStampStatus = 0x5320;
constexpr uint32_t kVfSupported = 0x5D00, kVfControl = 0x5D04, kVfLayout = 0x5D08;
constexpr uint32_t kVfEnable = 1u << 31;
// The answer of a receive without a latched time stamp.
constexpr uint32_t kNoValidStamp = 0xC86A202F;

// The status of the register read is dropped; value starts at 0, so a read that stores nothing
// yields 0.
uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

uint32_t SetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    return KopWriteMacRegister32(handle, kLineLoopback, enable != 0 ? 1 : 0);
}

// A latched receive stamp is valid once; reading it frees the latch for the next frame.
uint32_t CheckValidTimeStamp(KOP_ADAPTER_HANDLE handle) {
    // Only bit 0 says whether a stamp is latched. With it clear, the status register is not
    // written and the caller gets the distinct code instead of success.
    if ((Read(handle, kRxStampStatus) & 1) == 0) return kNoValidStamp;
    KopWriteMacRegister32(handle, kRxStampStatus, 1);
    return KOP_SUCCESS;
}

uint32_t GetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t* value) {
    // The index is checked before the address is formed, since parameter 8 would already reach
    // past the block to 0x5C40.
    if (value == nullptr || parameter >= kEeeParameterCount) return KOP_INVALID_PARAMETER;
    return KopReadMacRegister32(handle, kEeeParameters + 4 * parameter, value);
}

uint32_t SetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t value) {
    if (parameter >= kEeeParameterCount) return KOP_INVALID_PARAMETER;
    return KopWriteMacRegister32(handle, kEeeParameters + 4 * parameter, value);
}

uint32_t SetEeeParametersDefaults(KOP_ADAPTER_HANDLE handle) { return KopWriteMacRegister32(handle, kEeeDefaults, 1); }

uint32_t SetEeeSupport(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    return KopWriteMacRegister32(handle, kEeeControl, enable != 0 ? 1 : 0);
}

uint32_t GetNumOfSupportedVfs(KOP_ADAPTER_HANDLE handle) { return Read(handle, kVfSupported); }

uint32_t EnableVirtualDevices(KOP_ADAPTER_HANDLE handle, uint32_t count, uint8_t enable) {
    // The count shares its register with the enable bit, and the scan below takes it back from the
    // low byte alone, so 256 would read there as 0.
    if (count > 0xFF) return KOP_INVALID_PARAMETER;
    // Enabling 4 functions writes 0x80000004; disabling writes 0, whatever count was passed.
    const uint32_t wanted = enable != 0 ? (count | kVfEnable) : 0;
    KopWriteMacRegister32(handle, kVfControl, wanted);
    // The register is read back because the device may not keep the requested value; a mismatch is
    // how a refused count shows.
    return Read(handle, kVfControl) == wanted ? KOP_SUCCESS : KOP_RESOURCE_UNAVAILABLE;
}

// Virtual function i lies at the physical function's routing id + first offset + i * stride.
uint32_t ScanForEnabledVirtualDevices(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* locations, uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t control = Read(handle, kVfControl);
    const uint32_t enabled = (control & kVfEnable) != 0 ? control & 0xFF : 0;
    // A caller can ask for the size first: a null array or too small a capacity stores the needed
    // count and returns KOP_NOT_ENOUGH_SPACE, even when no function is enabled and the array is
    // null.
    if (locations == nullptr || *count < enabled) {
        *count = enabled;
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint32_t layout = Read(handle, kVfLayout);
    const uint32_t pf = handle->Location.Packed;
    // Packed keeps the bus in bits 0-7, the device in bits 8-12 and the function in bits 13-15,
    // while a routing id has the bus on top. Bus 3, device 0, function 1 is 0x2003 packed and
    // 0x301 as routing id.
    const uint32_t routing = (pf & 0xFF) << 8 | ((pf >> 8) & 0x1F) << 3 | ((pf >> 13) & 0x7);
    for (uint32_t i = 0; i < enabled; ++i) {
        // The upper half of the layout word is the first offset, the lower half the stride. With
        // layout 0x00800002 and routing id 0x301, i = 1 gives 0x383: bus 3, device 16, function 3.
        const uint32_t vf = routing + (layout >> 16) + i * (layout & 0xFFFF);
        locations[i] = KOP_DEVICE_LOCATION{};
        // The sum is split anew, so an offset can carry into the device and bus numbers. The top
        // byte comes from the physical function; bits 16-23 stay 0.
        locations[i].Packed = (pf & 0xFF000000u) | ((vf >> 8) & 0xFF) | ((vf >> 3) & 0x1F) << 8 | (vf & 0x7) << 13;
    }
    *count = enabled;
    return KOP_SUCCESS;
}

// Descriptor types 0 and 1 are the same 16-byte form on this device (the virtual-function traffic
// test asks for type 1).
uint32_t SetDescriptorType(KOP_ADAPTER_HANDLE /*handle*/, uint32_t type) {
    return type <= 1 ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

}  // namespace testfamilylink
}  // namespace

// Overwrites these slots unconditionally and touches no register, so it can be repeated. Transmit
// and receive share one descriptor-type function.
void DataFamilyFillLinkSlots(KOP_ADAPTER_HANDLE handle) {
    using namespace testfamilylink;
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    slots.SetLineLoopback = SetLineLoopback;
    slots.CheckValidTimeStamp = CheckValidTimeStamp;
    slots.GetEeeParameter = GetEeeParameter;
    slots.SetEeeParameter = SetEeeParameter;
    slots.SetEeeParametersDefaults = SetEeeParametersDefaults;
    slots.SetEeeSupport = SetEeeSupport;
    slots.GetNumOfSupportedVfs = GetNumOfSupportedVfs;
    slots.EnableVirtualDevices = EnableVirtualDevices;
    slots.ScanForEnabledVirtualDevices = ScanForEnabledVirtualDevices;
    slots.SetTxDescriptorType = SetDescriptorType;
    slots.SetRxDescriptorType = SetDescriptorType;
}
