// The test family's offload slots over the test device's offload registers: capabilities, the
// enabled offload mask, the UDP tunnel table, the tag headers' settings and the transmit offload
// context.
#include "support/datafamily.h"
#include "support/testfamily.h"

namespace {
namespace offloadfamily {

constexpr uint32_t kOffloadCaps = 0x5600, kOffloadMode = 0x5604, kVxlanPort = 0x5608, kUdpTunnels = 0x5620;
constexpr uint32_t kUdpTunnelCount = 8;
constexpr uint32_t kUdpTunnelValid = 0x80000000;
constexpr uint32_t kCtsL2Tag = 0x5610, kCtsL3Tag = 0x5614, kSiaTag = 0x5618;
constexpr uint32_t kTagCtsL2 = 0x10000000, kTagCtsL3 = 0x20000000, kTagSia = 0x40000000;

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

// The tag settings as the frame builder reads them: each length field sits at bit 18 or 19 of
// a word whose shift is the third word; the SIA flags at bits 16 and 17, their shifts the last two.
uint32_t GetCtsSiaHeaderInfo(KOP_ADAPTER_HANDLE handle, uint32_t selector, uint32_t* word0, uint32_t* word1,
                             uint32_t* word2, uint32_t* word3, uint32_t* word4) {
    uint32_t words[5] = {};
    uint32_t status = KOP_SUCCESS;
    if (selector == kTagCtsL2) {
        const uint32_t tag = Read(handle, kCtsL2Tag);
        words[0] = ((tag >> 16) & 0x1F) << 18;
        words[1] = tag & 0xFFFF;
        words[2] = 18;
    } else if (selector == kTagCtsL3) {
        const uint32_t tag = Read(handle, kCtsL3Tag);
        words[1] = (tag & 0xF) << 19 | ((tag >> 8) & 0xFF);
        words[2] = 19;
    } else if (selector == kTagSia) {
        const uint32_t tag = Read(handle, kSiaTag);
        words[0] = (tag & 0x1F) << 18 | ((tag >> 8) & 1) << 17;
        words[2] = 18;
        words[3] = 16;
        words[4] = 17;
    } else {
        status = KOP_INVALID_PARAMETER;
    }
    uint32_t* out[5] = {word0, word1, word2, word3, word4};
    for (int i = 0; i < 5; ++i) {
        if (out[i] != nullptr) *out[i] = words[i];
    }
    return status;
}

// The transmit offload context of the frame just built stays in the handle, where the checksum
// tests read it back.
uint32_t UpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (context == nullptr) return KOP_INVALID_PARAMETER;
    handle->TxOffloadContext = *context;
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
    if (slots.GetCtsSiaHeaderInfo == nullptr) slots.GetCtsSiaHeaderInfo = GetCtsSiaHeaderInfo;
    if (slots.UpdatePacketContextInfo == nullptr) slots.UpdatePacketContextInfo = UpdatePacketContextInfo;
    if (config.UdpTunnelSlots) {
        slots.AddUdpTunnel = AddUdpTunnel;
        slots.DelUdpTunnel = DelUdpTunnel;
        slots.ConfigureVxlanUdpPort = ConfigureVxlanUdpPort;
    }
    return KOP_SUCCESS;
}
