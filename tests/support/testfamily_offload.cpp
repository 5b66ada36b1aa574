// The test family's offload slots over the test device's offload registers: capabilities, the
// enabled offload mask and the UDP tunnel table.
#include "support/datafamily.h"
#include "support/testfamily.h"

namespace {
namespace offloadfamily {

constexpr uint32_t kOffloadCaps = 0x5600, kOffloadMode = 0x5604, kVxlanPort = 0x5608, kUdpTunnels = 0x5620;
constexpr uint32_t kUdpTunnelCount = 8;
constexpr uint32_t kUdpTunnelValid = 0x80000000;

uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
}

void Write(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
}

uint32_t SetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    Write(handle, kOffloadMode, mask);
    return Read(handle, kOffloadMode) == mask ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

// Takes the first free entry of the device's tunnel table; its index comes back.
uint32_t AddUdpTunnel(KOP_ADAPTER_HANDLE handle, uint16_t port, uint8_t tunnel_type, uint8_t* index) {
    if (index == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kUdpTunnelCount; ++i) {
        if ((Read(handle, kUdpTunnels + 4 * i) & kUdpTunnelValid) != 0) continue;
        Write(handle, kUdpTunnels + 4 * i, kUdpTunnelValid | uint32_t{tunnel_type} << 16 | port);
        *index = static_cast<uint8_t>(i);
        return KOP_SUCCESS;
    }
    return KOP_RESOURCE_UNAVAILABLE;
}

uint32_t DelUdpTunnel(KOP_ADAPTER_HANDLE handle, uint8_t index) {
    if (index >= kUdpTunnelCount) return KOP_INVALID_PARAMETER;
    Write(handle, kUdpTunnels + 4 * index, 0);
    return KOP_SUCCESS;
}

uint32_t ConfigureVxlanUdpPort(KOP_ADAPTER_HANDLE handle, uint16_t port) {
    Write(handle, kVxlanPort, port);
    return KOP_SUCCESS;
}

}  // namespace offloadfamily
}  // namespace

uint32_t DataFamilyFillOffloadSlots(KOP_ADAPTER_HANDLE handle, const DataFamilyConfig& config) {
    using namespace offloadfamily;
    const auto* state = static_cast<const TestFamilyState*>(handle->FamilyState);
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    handle->OffloadCapabilities = Read(handle, kOffloadCaps);
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    slots.SetOffloadMode = SetOffloadMode;
    if (config.UdpTunnelSlots) {
        slots.AddUdpTunnel = AddUdpTunnel;
        slots.DelUdpTunnel = DelUdpTunnel;
        slots.ConfigureVxlanUdpPort = ConfigureVxlanUdpPort;
    }
    return KOP_SUCCESS;
}
