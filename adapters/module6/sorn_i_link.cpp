// Adapter module 6: the switch chip's link (its PCI Express link to the host), the switch loopback,
// offloads and RSS, the VLAN filter, statistics, the MAC address and the packet context.
#include <cstddef>
#include <cstring>

#include "kopdevice.h"
#include "kopmemory.h"
#include "koprss.h"
#include "sorn_api.h"
#include "sorn_i.h"

namespace {

constexpr const char* kSornLinkFile = "adapters/module6/sorn_i_link";
constexpr uint32_t kSornLinkEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kSornLinkSettingsLog = KOP_DEBUG_LINK_RESET;
constexpr uint32_t kSornLinkModeLog = KOP_DEBUG_LINK_RESET | KOP_DEBUG_GET_LINK;
constexpr uint32_t kSornLoopbackReadLog = KOP_DEBUG_LINK_RESET | KOP_DEBUG_GET_LINK | KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kSornStatsEntry = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kSornMacLog = KOP_DEBUG_SHARED_CODE | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kSornRssTableEntries = KOP_SORN_RSS_TABLE_WORDS * 4;
constexpr uint32_t kSornVlanIds = KOP_SORN_VLAN_TABLE_WORDS * 32;
constexpr uint8_t kSornFallbackMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Speed codes by PCI Express link width (rows: 1, 2, 4, 8 lanes) and speed (2.5, 5, 8 GT/s).
constexpr uint32_t kSornLinkWidths[] = {1, 2, 4, 8};
constexpr uint32_t kSornLinkSpeeds[] = {2500, 5000, 8000};
constexpr uint32_t kSornSpeedCodes[4][3] = {
    {0x20, 0x400, 0x800},
    {0x400, 0x800, 0x80},
    {0x800, 0x80, 0x1000},
    {0x80, 0x1000, 0x2000},
};

uint32_t SornLinkRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, reg, &value) != KOP_SUCCESS) value = 0;
    return value;
}

// The speed code of the negotiated PCI Express link, 0 when the table has none.
uint32_t SornSpeedCode(const sorn_pcie_link& link) {
    for (size_t w = 0; w < std::size(kSornLinkWidths); ++w) {
        if (kSornLinkWidths[w] != link.width) continue;
        for (size_t s = 0; s < std::size(kSornLinkSpeeds); ++s)
            if (kSornLinkSpeeds[s] == link.speed) return kSornSpeedCodes[w][s];
    }
    return 0;
}

void SornLogNewSettings(const KOP_LINK_SETTINGS& s) {
    KopDebugPrint(kSornLinkSettingsLog, "New specified settings:\n");
    KopDebugPrint(kSornLinkSettingsLog, " AutoNegEnabled               = %d\n", s.AutoNegEnabled);
    KopDebugPrint(kSornLinkSettingsLog, " AutoNegAdvertisedFlowControl = 0x%X\n", s.AutoNegAdvertisedFlowControl);
    KopDebugPrint(kSornLinkSettingsLog, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", s.AutoNegAdvertisedSpeedDuplex);
    KopDebugPrint(kSornLinkSettingsLog, " ForcedSpeedDuplex            = 0x%X\n", s.ForcedSpeedDuplex);
    KopDebugPrint(kSornLinkSettingsLog, " LoopbackMode                 = 0x%X\n", s.LoopbackMode);
}

// Without loopback the requested speeds must lie within the link's: 1 when they do not.
uint32_t SornCheckRequestedSpeed(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS& s) {
    KopDebugPrint(kSornLinkSettingsLog, "KOP_LOOPBACK_MODE_NONE is set\n");
    uint32_t caps = 0;
    if (KopGetLinkCapabilities(handle, &caps) != KOP_SUCCESS) caps = 0;
    if (s.AutoNegEnabled != 0) {
        KopDebugPrint(kSornLinkSettingsLog, "Autoneg link reset\n");
        if ((s.AutoNegAdvertisedSpeedDuplex & ~caps) != 0) {
            KopDebugPrint(kSornLinkSettingsLog, "Unsupported autoneg speed settings 0x%X, adapter capabilities 0x%X\n",
                          s.AutoNegAdvertisedSpeedDuplex, caps);
            return KOP_INVALID_PARAMETER;
        }
        return KOP_SUCCESS;
    }
    if ((s.ForcedSpeedDuplex & ~caps) != 0) {
        KopDebugPrint(kSornLinkSettingsLog, "Forcing an unsupported speed (0x%X)\n", s.ForcedSpeedDuplex);
        return KOP_INVALID_PARAMETER;
    }
    KopDebugPrint(kSornLinkSettingsLog, "Forced link reset\n");
    return KOP_SUCCESS;
}

void SornNvmMacLog(const char* format) { KopDebugPrint(KOP_DEBUG_FLASH, format, KOP_SORN_NVM_MAC_MODULE); }

}  // namespace

// ---- link ----

uint32_t _KopSornGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    KopDebugPrint(kSornLinkEntry, "Entering %s\n", "_KopSornGetLinkCapabilities");
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    *capabilities = 0;
    const KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *capabilities = SornSpeedCode(state->Hw.link);
    return *capabilities != 0 ? KOP_SUCCESS : KOP_PCI_CAPABILITY_NOT_FOUND;
}

uint32_t _KopSornGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KopDebugPrint(kSornLinkEntry, "Entering %s\n", "_KopSornGetLinkState");
    const KopSornFamilyState* family = _KopSornGetFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const sorn_pcie_link& link = family->Hw.link;
    const uint8_t up = link.width != 0 && link.speed != 0 ? 1 : 0;
    state->Size = sizeof(KOP_LINK_STATE);
    state->LinkEstablished = up;
    state->MediaPresent = up;
    static_cast<void>(_KopSornGetLinkCapabilities(handle, &state->LinkSpeedDuplex));
    state->LinkFlowControl = 0;
    state->MediaType = 0;
    static_cast<void>(_KopSornGetLoopbackMode(handle, &state->LoopbackMode));
    return KOP_SUCCESS;
}

uint32_t _KopSornGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    *settings = handle->LinkSettings;
    return KOP_SUCCESS;
}

// Link reset: the link cannot be retrained from here; only the requested speeds are checked and
// the loopback mode applied.
uint32_t _KopSornResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state) {
    KopDebugPrint(kSornLinkEntry | kSornLinkSettingsLog, "Entering %s\n", "_KopSornResetLink");
    if (_KopSornGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_LINK_SETTINGS* allocated = nullptr;
    if (settings != nullptr && settings != &handle->LinkSettings) {
        handle->LinkSettings = *settings;
        SornLogNewSettings(*settings);
    } else if (settings == nullptr) {
        allocated =
            static_cast<KOP_LINK_SETTINGS*>(KopAllocateMemory(sizeof(KOP_LINK_SETTINGS), kSornLinkFile, __LINE__));
        if (allocated == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        std::memset(static_cast<void*>(allocated), 0, sizeof(*allocated));
        static_cast<void>(KopGetLinkSettings(handle, allocated));
        settings = allocated;
    }
    uint32_t status = KOP_SUCCESS;
    if (settings->LoopbackMode == KOP_SORN_LOOPBACK_NONE) status = SornCheckRequestedSpeed(handle, *settings);
    if (status == KOP_SUCCESS) {
        if (settings != &handle->LinkSettings) handle->LinkSettings = *settings;
        static_cast<void>(_KopSornSetLoopbackMode(handle, settings));
    }
    if (state != nullptr) static_cast<void>(KopGetLinkState(handle, state));
    KopFreeMemory(allocated, kSornLinkFile, __LINE__);
    return status;
}

bool _KopSornHasLinkChanged(KOP_ADAPTER_HANDLE /*handle*/) { return false; }

uint32_t _KopSornGetLinkMode(KOP_ADAPTER_HANDLE /*handle*/) {
    return KopRegisterLinkModeName(KOP_SORN_LINK_MODE, "Copper");
}

uint32_t _KopSornSetLinkMode(KOP_ADAPTER_HANDLE /*handle*/, uint32_t mode, uint32_t /*index*/) {
    if (mode == KOP_SORN_LINK_MODE) return KOP_SUCCESS;
    KopDebugPrint(kSornLinkModeLog, "%s: ERROR: unsupported link mode: %d\n", "_KopSornSetLinkMode", mode);
    return KOP_INVALID_PARAMETER;
}

uint32_t _KopSornGetSupportedLinkMode(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* modes, uint32_t* count) {
    if (modes != nullptr) modes[0] = KOP_SORN_LINK_MODE;
    if (count != nullptr) *count = 1;
    return KOP_SUCCESS;
}

// ---- loopback ----

uint32_t _KopSornGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDebugPrint(kSornLinkEntry, "Entering %s\n", "_KopSornGetLoopbackMode");
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    if ((SornLinkRead(handle, KOP_SORN_SWITCH_CONTROL) & KOP_SORN_SWITCH_LOOPBACK) != 0) {
        KopDebugPrint(kSornLoopbackReadLog, "Current loopback mode: Switch\n");
        *mode = KOP_SORN_LOOPBACK_SWITCH;
    } else {
        KopDebugPrint(kSornLoopbackReadLog, "Current loopback mode: NONE\n");
        *mode = KOP_SORN_LOOPBACK_NONE;
    }
    return KOP_SUCCESS;
}

// True when the mode was changed; a mode already in place and any mode but none and switch change
// nothing.
bool _KopSornSetLoopbackMode(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings) {
    KopDebugPrint(kSornLinkEntry, "Entering %s\n", "_KopSornSetLoopbackMode");
    if (settings == nullptr) return false;
    uint32_t current = KOP_SORN_LOOPBACK_NONE;
    static_cast<void>(_KopSornGetLoopbackMode(handle, &current));
    const uint32_t wanted = settings->LoopbackMode;
    if (wanted == current) return false;
    if (wanted == KOP_SORN_LOOPBACK_SWITCH) {
        KopDebugPrint(kSornLinkSettingsLog, "Setting loopback mode to: Switch\n");
        const uint32_t control = SornLinkRead(handle, KOP_SORN_SWITCH_CONTROL);
        KopWriteMacRegister32(handle, KOP_SORN_SWITCH_CONTROL, control | KOP_SORN_SWITCH_LOOPBACK);
        return true;
    }
    if (wanted == KOP_SORN_LOOPBACK_NONE) {
        KopDebugPrint(kSornLinkSettingsLog, "Setting loopback mode to: NONE\n");
        const uint32_t control = SornLinkRead(handle, KOP_SORN_SWITCH_CONTROL);
        if ((control & KOP_SORN_SWITCH_LOOPBACK) != 0)
            KopWriteMacRegister32(handle, KOP_SORN_SWITCH_CONTROL, control & ~KOP_SORN_SWITCH_LOOPBACK);
        return true;
    }
    return false;
}

// ---- operations the chip does not have ----

uint32_t _KopSornGetPhyId(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* /*phy_id*/) {
    KopDebugPrint(kSornLinkEntry, "Entering =EMPTY= %s\n", "_KopSornGetPhyId");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopSornResetPhy(KOP_ADAPTER_HANDLE /*handle*/) {
    KopDebugPrint(kSornLinkEntry, "Entering =EMPTY= %s\n", "_KopSornResetPhy");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopSornSetInterrupts(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) {
    KopDebugPrint(kSornLinkEntry, "Entering =EMPTY= %s\n", "_KopSornSetInterrupts");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopSornSetPromiscuousMode(KOP_ADAPTER_HANDLE /*handle*/, uint32_t /*mode*/) {
    KopDebugPrint(kSornLinkEntry, "Entering =EMPTY= %s\n", "_KopSornSetPromiscuousMode");
    return KOP_SUCCESS;
}

uint32_t _KopSornSetupChecksumOffloadInDesc() {
    KopDebugPrint(kSornLinkEntry, "Entering =EMPTY= %s\n", "_KopSornSetupChecksumOffloadInDesc");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopSornSetStoreBadPacket(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) {
    KopDebugPrint(kSornStatsEntry, "Entering ***EMPTY*** %s\n", "_KopSornSetStoreBadPacket");
    return KOP_NOT_IMPLEMENTED;
}

uint64_t _KopSornGetHwStatFailures(KOP_ADAPTER_HANDLE /*handle*/) {
    KopDebugPrint(kSornStatsEntry, "Entering ***EMPTY*** %s\n", "_KopSornGetHwStatFailures");
    return 0;
}

uint32_t _KopSornSetMacAddress(KOP_ADAPTER_HANDLE /*handle*/, uint32_t /*index*/, uint8_t* /*address*/) {
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopSornGetMediaType(KOP_ADAPTER_HANDLE /*handle*/) { return 0; }

// ---- offloads and RSS ----

uint32_t _KopSornInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    handle->OffloadCapabilities = KOP_SORN_OFFLOAD_CAPABILITIES;
    return KOP_SUCCESS;
}

bool _KopSornIsRscCapable(KOP_ADAPTER_HANDLE handle) {
    return handle != nullptr && (handle->OffloadCapabilities & KOP_SORN_OFFLOAD_RSC) != 0;
}

// Only RSS touches the chip; the descriptor offloads act per frame. A request that enables no
// descriptor offload and neither turns RSS on nor off is refused.
uint32_t _KopSornSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t requested) {
    const uint32_t current = KopGetOffloadMode(handle);
    const uint32_t enable = requested & ~current;
    const uint32_t disable = current & ~requested;
    if ((enable & KOP_SORN_OFFLOAD_RSS) != 0) _KopSornSetRss(handle, 1);
    if ((disable & KOP_SORN_OFFLOAD_RSS) != 0) KopWriteMacRegister32(handle, KOP_SORN_RSS_CONTROL, 0);
    if ((enable & KOP_SORN_OFFLOAD_DESCRIPTOR) != 0 || ((enable | disable) & KOP_SORN_OFFLOAD_RSS) != 0)
        return KOP_SUCCESS;
    return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
}

// On: queue controls, the first 40 bytes of the default key (little-endian words), hash control,
// and a redirection table whose entry i names queue i.
void _KopSornSetRss(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (enable == 0) {
        KopWriteMacRegister32(handle, KOP_SORN_RSS_CONTROL, 0);
        return;
    }
    for (uint32_t i = 0; i < 8; ++i)
        KopWriteMacRegister32(handle, KOP_SORN_RSS_QUEUE_CONTROL + i, KOP_SORN_RSS_QUEUE_CONTROL_ON);
    for (uint32_t i = 0; i < KOP_SORN_RSS_KEY_WORDS; ++i) {
        const uint8_t* key = KopRssRandomKey.data() + 4 * i;
        KopWriteMacRegister32(handle, KOP_SORN_RSS_KEY + i,
                              uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 |
                                  uint32_t{key[3]} << 24);
    }
    KopWriteMacRegister32(handle, KOP_SORN_RSS_CONTROL, KOP_SORN_RSS_CONTROL_ON);
    for (uint32_t k = 0; k < KOP_SORN_RSS_TABLE_WORDS; ++k)
        KopWriteMacRegister32(handle, KOP_SORN_RSS_TABLE + k,
                              4 * k | (4 * k + 1) << 8 | (4 * k + 2) << 16 | (4 * k + 3) << 24);
}

uint32_t _KopSornGetRssHwSpecs(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* queue_count, uint32_t* table_size) {
    if (queue_count != nullptr) *queue_count = kSornRssTableEntries;
    if (table_size != nullptr) *table_size = kSornRssTableEntries;
    return KOP_SUCCESS;
}

uint8_t _KopSornGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t entry) {
    const uint32_t word = SornLinkRead(handle, KOP_SORN_RSS_TABLE + ((entry >> 2) & (KOP_SORN_RSS_TABLE_WORDS - 1)));
    return static_cast<uint8_t>(word >> (8 * (entry & 3)));
}

// ---- VLAN filter ----

// A VLAN ID beyond the table is no VLAN of it: the word there belongs to another VSI's table.
bool _KopSornIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id) {
    const bool enabled =
        vlan_id < kSornVlanIds && (SornLinkRead(handle, KOP_SORN_VLAN_TABLE + vlan_id / 32) >> (vlan_id & 31) & 1) != 0;
    KopDebugPrint(kSornLinkEntry, "Checking if Vlan: %d is enabled: %s\n", vlan_id, enabled ? "TRUE" : "FALSE");
    return enabled;
}

// Every VLAN but 32 to 63 and 4064 to 4095 passes.
uint32_t _KopSornSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (enable == 0) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < KOP_SORN_VLAN_TABLE_WORDS; ++i)
        KopWriteMacRegister32(handle, KOP_SORN_VLAN_TABLE + i, 0xFFFFFFFF);
    KopWriteMacRegister32(handle, KOP_SORN_VLAN_TABLE + 1, 0);
    KopWriteMacRegister32(handle, KOP_SORN_VLAN_TABLE + KOP_SORN_VLAN_TABLE_WORDS - 1, 0);
    return KOP_SUCCESS;
}

// ---- statistics ----

uint32_t _KopSornUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t /*transmit*/, uint8_t /*receive*/) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    sorn_update_hw_stats(&state->Hw, &state->Statistics);
    return KOP_SUCCESS;
}

uint32_t _KopSornGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (size < sizeof(sorn_counters)) return KOP_NOT_ENOUGH_SPACE;
    sorn_update_hw_stats(&state->Hw, &state->Statistics);
    std::memcpy(buffer, &state->Statistics, sizeof(sorn_counters));
    return KOP_SUCCESS;
}

uint32_t _KopSornClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornStatsEntry, "Entering %s\n", "_KopSornClearAdapterStatistics");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    sorn_rebind_hw_stats(&state->Hw, &state->Statistics);
    std::memset(static_cast<void*>(&state->Statistics), 0, sizeof(state->Statistics));
    return KOP_SUCCESS;
}

// ---- MAC address ----

// The shared code's address, or a fixed unicast one when it has none (a group or all-zero address).
uint32_t _KopSornReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    sorn_hw* hw = &state->Hw;
    std::memset(hw->mac_addr, 0, sizeof(hw->mac_addr));
    static_cast<void>(sorn_read_mac_addr(hw));
    const uint8_t* mac = hw->mac_addr;
    const bool zero = (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
    if ((mac[0] & 1) != 0 || zero) {
        KopDebugPrint(kSornMacLog, "%s: Failed to read MAC address from Shared Code.\n",
                      "_KopSornReadAdapterMacAddress");
        std::memcpy(hw->mac_addr, kSornFallbackMac, sizeof(hw->mac_addr));
        KopDebugPrint(kSornMacLog, "Setting arbitrary MAC address: %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1],
                      mac[2], mac[3], mac[4], mac[5]);
    }
    std::memcpy(address, hw->mac_addr, sizeof(hw->mac_addr));
    return KOP_SUCCESS;
}

void _KopSornMacFromNvmWords(uint32_t hi, uint32_t lo, uint8_t* address) {
    address[0] = static_cast<uint8_t>(lo);
    address[1] = static_cast<uint8_t>(lo >> 8);
    address[2] = static_cast<uint8_t>(lo >> 16);
    address[3] = static_cast<uint8_t>(hi >> 8);
    address[4] = static_cast<uint8_t>(hi >> 16);
    address[5] = static_cast<uint8_t>(hi >> 24);
}

// The PEP's record of the NVM's MAC module: eight bytes per PEP number after an 8-byte head.
uint32_t _KopSornReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint8_t* address) {
    const KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    if (state->PepNumber == KOP_SORN_PEP_UNKNOWN) {
        SornNvmMacLog("PEP number unknown. MAC address can't be read directly from NVM %d\n");
        return KOP_FLASH_READ_FAILED;
    }
    uint8_t pointer_address = 0;
    const uint32_t status = KopGetFlashModulePointer(handle, KOP_SORN_NVM_MAC_MODULE, &pointer_address);
    if (status != KOP_SUCCESS) {
        SornNvmMacLog("Failed to get pointer for module %d.\n");
        return status;
    }
    uint8_t pointer[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        if (KopReadFlash8(handle, pointer_address + i, &pointer[i]) != KOP_SUCCESS) {
            SornNvmMacLog("Flash read failed %d\n");
            return KOP_FLASH_READ_FAILED;
        }
    }
    const uint32_t base = uint32_t{pointer[0]} << 16 | uint32_t{pointer[1]} << 8 | pointer[2];
    if (base == 0) {
        SornNvmMacLog("Pointer for module %d is empty\n");
        return KOP_FLASH_REGION_EMPTY;
    }
    const uint32_t record = base + 8 + 8 * uint32_t{state->PepNumber};
    uint32_t hi = 0, lo = 0;
    if (KopReadFlash32(handle, record, &hi) != KOP_SUCCESS) {
        SornNvmMacLog("Error while read high part of PEP MAC address %d\n");
        return KOP_FLASH_READ_FAILED;
    }
    if (KopReadFlash32(handle, record + 4, &lo) != KOP_SUCCESS) {
        SornNvmMacLog("Error while read low part of PEP MAC address %d\n");
        return KOP_FLASH_READ_FAILED;
    }
    _KopSornMacFromNvmWords(hi, lo, address);
    return KOP_SUCCESS;
}

// ---- packet context ----

// The header flags, the payload length and byte 29 (after the trailer length) change with every
// frame: they alone do not make the context a new one.
uint32_t _KopSornUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (context == nullptr) return KOP_INVALID_PARAMETER;
    KOP_TX_OFFLOAD_CONTEXT kept = handle->TxOffloadContext;
    kept.HeaderFlags = context->HeaderFlags;
    kept.PayloadLength = context->PayloadLength;
    kept.Reserved28[1] = context->Reserved28[1];
    if (std::memcmp(&kept, context, sizeof(kept)) != 0) handle->PacketContextChanged = 1;
    handle->TxOffloadContext = *context;
    return KOP_SUCCESS;
}
