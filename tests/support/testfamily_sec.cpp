// The test family's slots of the security, congestion, FCoE and coalescing offloads over the test
// device's registers (emu/emudevice.h): security associations, segmentation, EtherType filters,
// FCoE steering and the interrupt throttle timer.
#include "support/datafamily.h"
#include "support/testfamily.h"

namespace {
namespace secfamily {

constexpr uint32_t kSegmentSize = 0x5E00, kSaCount = 0x5E04, kEtypeFilters = 0x5E20, kFcoeControl = 0x5E40,
                   kThrottle = 0x5E44;
constexpr uint32_t kEtypeFilterCount = 8;
constexpr uint32_t kFilterEnable = 0x80000000u;
constexpr uint32_t kFcoeSteering = 0x1, kFcoeLegacy = 0x2;
constexpr uint32_t kOffloadIpsecSegmentation = 0x2000;
// The TCP segment size the family uses while segmentation with IPsec is on.
constexpr uint32_t kSegmentBytes = 512;

// The SetOffloadMode the family had before these slots were filled (the same for every handle).
uint32_t (*g_next_set_offload_mode)(KOP_ADAPTER_HANDLE, uint32_t) = nullptr;

uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
}

void Write(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
}

void ChangeFcoeControl(KOP_ADAPTER_HANDLE handle, uint32_t bit, bool set) {
    const uint32_t value = Read(handle, kFcoeControl);
    Write(handle, kFcoeControl, set ? value | bit : value & ~bit);
}

// Segmentation with IPsec cuts TCP frames at the family's segment size, which the frames built for
// the adapter carry too (the handle's TCP segment size).
uint32_t SetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    const uint32_t status = g_next_set_offload_mode != nullptr ? g_next_set_offload_mode(handle, mask) : KOP_SUCCESS;
    if (status != KOP_SUCCESS) return status;
    handle->TcpSegmentSize = (mask & kOffloadIpsecSegmentation) != 0 ? kSegmentBytes : 0;
    Write(handle, kSegmentSize, handle->TcpSegmentSize);
    return KOP_SUCCESS;
}

uint32_t GetIpSecMaxSaCount(KOP_ADAPTER_HANDLE handle) { return Read(handle, kSaCount); }

// The associations in use: the entry count of the table the handle holds.
uint32_t GetUsedSaCount(KOP_ADAPTER_HANDLE handle) {
    if (handle->IpsecSaTable.Entries == nullptr) return 0;
    const uint32_t used = handle->IpsecSaTable.Word;
    return used < handle->IpsecSaEntryCount ? used : handle->IpsecSaEntryCount;
}

uint32_t EnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                            uint8_t enable) {
    if (filter >= kEtypeFilterCount) return KOP_INVALID_PARAMETER;
    Write(handle, kEtypeFilters + 4 * filter,
          enable != 0 ? kFilterEnable | uint32_t{queue} << 16 | ethertype : 0);
    return KOP_SUCCESS;
}

uint32_t EnableRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    ChangeFcoeControl(handle, kFcoeSteering, enable != 0);
    return KOP_SUCCESS;
}

uint32_t SetLegacyRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t legacy) {
    ChangeFcoeControl(handle, kFcoeLegacy, legacy != 0);
    return KOP_SUCCESS;
}

// One timer for the device: the interval in microseconds, 0 stops it.
uint32_t StartInterruptThrottleTimer(KOP_ADAPTER_HANDLE handle, uint32_t /*vector*/, uint32_t interval) {
    Write(handle, kThrottle, interval);
    return KOP_SUCCESS;
}

}  // namespace secfamily
}  // namespace

uint32_t DataFamilyFillSecSlots(KOP_ADAPTER_HANDLE handle) {
    using namespace secfamily;
    const auto* state = static_cast<const TestFamilyState*>(handle->FamilyState);
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    if (slots.SetOffloadMode != SetOffloadMode) {
        g_next_set_offload_mode = slots.SetOffloadMode;
        slots.SetOffloadMode = SetOffloadMode;
    }
    slots.GetIpSecMaxSaCount = GetIpSecMaxSaCount;
    slots.GetUsedSaCount = GetUsedSaCount;
    slots.EnableEth2FilterRx = EnableEth2FilterRx;
    slots.EnableRxFcoeFiltering = EnableRxFcoeFiltering;
    slots.SetLegacyRxFcoeFiltering = SetLegacyRxFcoeFiltering;
    slots.StartInterruptThrottleTimer = StartInterruptThrottleTimer;
    return KOP_SUCCESS;
}
