// The 10G module identification over a module EEPROM whose bytes come from the input: every
// identification ends with one of its three statuses and leaves the record consistent with it (no
// module: type 0xFFFE; refused: PHY type 25; a module type of the port's pair or none), and the
// physical layers are one of the layers a module can offer.
//
// Input: a flags byte (bit 0 QSFP cage, bit 1 olvan, bit 2 LAN port 1, bit 3 nl PHY, bit 4 untested
// modules allowed, bit 5 any module allowed by the device capabilities), the module read that fails
// first (one byte, counted from 1; 0: none fails), then the EEPROM's bytes from byte 0 (at most 256;
// the rest read 0).
#include <array>

#include "../../adapters/module3/dravo_common_sfp.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_sfp(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoSfpFuzzMaxInput = 2 + 256;

struct DravoSfpFuzzModule {
    std::array<uint8_t, 256> Bytes{};
    uint32_t Media = DRAVO_MEDIA_FIBER;
    uint16_t Caps = 0;
    uint32_t FailAt = 0;  // the read that fails first, from 1; 0: none
    uint32_t Reads = 0;
};

DravoSfpFuzzModule* g_module = nullptr;

uint32_t DravoSfpFuzzMedia(dravo_hw*) { return g_module->Media; }

int32_t DravoSfpFuzzCaps(dravo_hw*, uint16_t* caps) {
    *caps = g_module->Caps;
    return DRAVO_SUCCESS;
}

int32_t DravoSfpFuzzRead(dravo_hw*, uint8_t offset, uint8_t* value) {
    ++g_module->Reads;
    if (g_module->FailAt != 0 && g_module->Reads >= g_module->FailAt) return DRAVO_ERR_I2C;
    *value = g_module->Bytes[offset];
    return DRAVO_SUCCESS;
}

bool DravoSfpFuzzLayer(uint32_t layer) {
    switch (layer) {
        case DRAVO_PHYSICAL_LAYER_UNKNOWN:
        case DRAVO_PHYSICAL_LAYER_1000BASE_T:
        case DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU:
        case DRAVO_PHYSICAL_LAYER_10GBASE_LR:
        case DRAVO_PHYSICAL_LAYER_10GBASE_SR:
        case DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA:
        case DRAVO_PHYSICAL_LAYER_1000BASE_SX:
            return true;
        default:
            return false;
    }
}

}  // namespace

int FuzzTarget_dravo_sfp(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kDravoSfpFuzzMaxInput);
    const uint8_t flags = input.Byte();
    DravoSfpFuzzModule module;
    module.FailAt = input.Byte();
    for (size_t i = 0; i < module.Bytes.size() && input.More(); ++i) module.Bytes[i] = input.Byte();
    module.Media = (flags & 0x1) ? DRAVO_MEDIA_FIBER_QSFP : DRAVO_MEDIA_FIBER;
    module.Caps = (flags & 0x20) ? DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP : 0;
    g_module = &module;

    dravo_hw hw{};
    hw.mac.type = (flags & 0x2) ? dravo_mac_olvan : dravo_mac_Tovik;
    hw.bus.lan_id = (flags & 0x4) ? 1 : 0;
    hw.phy.type = (flags & 0x8) ? dravo_phy_nl : dravo_phy_unknown;
    hw.allow_unsupported_sfp = (flags & 0x10) != 0;
    hw.phy.sfp_type = dravo_sfp_unknown;
    hw.mac.ops.get_media_type = DravoSfpFuzzMedia;
    hw.mac.ops.get_device_caps = DravoSfpFuzzCaps;
    hw.phy.ops.read_i2c_eeprom = DravoSfpFuzzRead;
    hw.phy.ops.identify_sfp = dravo_identify_module_generic;

    const int32_t status = dravo_identify_module_generic(&hw);
    FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_ERR_SFP_NOT_SUPPORTED || status == DRAVO_ERR_SFP_NOT_PRESENT);
    if (status == DRAVO_ERR_SFP_NOT_PRESENT) FUZZ_CHECK(hw.phy.sfp_type == dravo_sfp_not_present);
    if (status == DRAVO_ERR_SFP_NOT_SUPPORTED) FUZZ_CHECK(hw.phy.type == dravo_phy_sfp_unsupported);
    if (status == DRAVO_SUCCESS) FUZZ_CHECK(hw.phy.type != dravo_phy_sfp_unsupported);
    const uint32_t type = hw.phy.sfp_type;
    if (type != dravo_sfp_not_present && type != dravo_sfp_unknown) {
        if (hw.mac.type == dravo_mac_olvan && !(flags & 0x1)) {
            FUZZ_CHECK(type <= dravo_sfp_lr);
        } else {
            // A type of a pair, on the port's side of it.
            FUZZ_CHECK(type >= dravo_sfp_da_passive_0 && type <= dravo_sfp_er_1);
            FUZZ_CHECK((type - dravo_sfp_da_passive_0) % 2 == hw.bus.lan_id);
        }
    }
    if (!(flags & 0x8)) FUZZ_CHECK(hw.phy.type != dravo_phy_nl);

    FUZZ_CHECK(DravoSfpFuzzLayer(dravo_get_supported_phy_sfp_layer_generic(&hw)));
    g_module = nullptr;
    return 0;
}

TARN_FUZZ_TARGET(dravo_sfp)
