// Adapter module 0: the port's media and the speeds its link can reach.
#include "tamb_i_link.h"

#include "kop.h"
#include "tamb_i.h"

namespace {

constexpr uint64_t kLinkFirstHespa = 66;  // from here the port may sit behind SGMII or an SFP cage
constexpr uint64_t kLinkFrusk = 72;

constexpr uint32_t kLinkMediaCopper = 0;
constexpr uint32_t kLinkMediaFibre = 1;
constexpr uint32_t kLinkMediaSerdes = 3;
constexpr uint32_t kLinkMediaUnknown = 0xFFFF;

// Speed/duplex bits.
constexpr uint32_t kLink100Full = 0x8;
constexpr uint32_t kLink1000Full = 0x20;
constexpr uint32_t kLink2500Full = 0x400;
constexpr uint32_t kLinkCopperSpeeds = 0x2F;     // 10 and 100 half and full, 1000 full
constexpr uint32_t kLinkFastEthernetSpeeds = 0xF;  // 10 and 100 half and full

constexpr uint8_t kLinkSfp100BaseFx = 0x20;  // bit 5 of the SFP module's Ethernet compliance byte

// The family state of a handle the access layer accepts, else null.
const KopTambFamilyState* LinkState(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopTambGetFamilyState(handle) : nullptr;
}

}  // namespace

uint32_t _KopTambGetMediaType(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return kLinkMediaUnknown;
    switch (state->hw.phy.media_type) {
        case mell_media_type_copper:
            return kLinkMediaCopper;
        case mell_media_type_fiber:
            return kLinkMediaFibre;
        case mell_media_type_internal_serdes:
            return kLinkMediaSerdes;
        default:
            return kLinkMediaUnknown;
    }
}

uint32_t _KopTambGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    const KopTambFamilyState* state = LinkState(handle);
    const uint64_t id = state != nullptr ? handle->MacType : 0;
    const bool copper = state != nullptr && state->hw.phy.media_type == mell_media_type_copper;
    bool sgmii = false;
    bool fast_fibre = false;
    if (id >= kLinkFirstHespa) {
        const mell_dev_spec_brindo& port = state->hw.device_specific.brindo;
        sgmii = port.sgmii_in_use != 0;
        fast_fibre = (port.sfp_eth_compliance & kLinkSfp100BaseFx) != 0;
    }
    // A 10/100 PHY gives up the gigabit speeds.
    const bool fast_phy = state != nullptr && state->hw.phy.type == mell_phy_pov;
    uint32_t speeds = 0;
    if (!copper && !sgmii) {
        speeds = fast_phy ? 0 : kLink1000Full;
    } else if (fast_fibre) {
        speeds = kLink100Full;
    } else {
        speeds = fast_phy ? kLinkFastEthernetSpeeds : kLinkCopperSpeeds;
        if (id == kLinkFrusk) speeds |= kLink2500Full;
    }
    // MAC id 69's two backplane device IDs (2.5 Gb/s by STATUS, and 1 Gb/s) answer by their own rule
    // once the identity table names them; until then the port answers as any other.
    *capabilities = speeds;
    return KOP_SUCCESS;
}
