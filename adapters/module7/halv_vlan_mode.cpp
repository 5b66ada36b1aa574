// 100G shared code: the VLAN mode after a package download.
#include "halv_vlan_mode.h"

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"

namespace {

// Parser metadata initialisation: entry 0's 192-bit map holds the double-VLAN support bit.
constexpr uint32_t kVlanMetaInitDataSize = 28;  // u16 count, u16 offset, one 24-byte entry
// The 24-byte entry is read as 6 words of 32 bits; with the 4 bytes of count and offset in front
// it fills the 28-byte section.
constexpr uint32_t kVlanMetaInitWords = 6;

// The set values of the VLAN-mode parameters.
constexpr uint32_t kVlanSetByte1 = 1;
constexpr uint32_t kVlanSetByte66 = 66;
constexpr uint32_t kVlanSetByte69 = 69;

// Whether the loaded package supports double VLAN mode, as the firmware returns the package's
// parser metadata initialisation section.
bool VlanPackageSupportsDvm(halv_hw* hw) {
    void* data = nullptr;
    halv_buf_build* bld =
        halv_pkg_buf_alloc_single_section(hw, HALV_SID_RXPARSER_MD_INIT, kVlanMetaInitDataSize, &data);
    auto* section = static_cast<uint8_t*>(data);
    // Starts as out of memory, so a failed buffer allocation takes the same path as a failed
    // upload and the section pointer is not touched.
    int32_t status = HALV_ERR_NO_MEMORY;
    if (bld != nullptr) {
        section[0] = 1;  // count 1, offset 0
        // The reply is read back from the same buffer through section, so the buffer must stay
        // allocated until the map has been copied out.
        status =
            halv_aq_upload_section(hw, reinterpret_cast<halv_buf_hdr*>(halv_pkg_buf(bld)), HALV_PKG_BUF_SIZE, nullptr);
    }
    if (status != HALV_SUCCESS) {
        if (bld != nullptr) halv_pkg_buf_free(hw, bld);
        halv_debug(hw, 0x10000, "Failed to get supported VLAN mode, status %d\n", status);
        halv_debug(hw, 0x10000, "FLEXPAK doesn't support DVM\n");
        return false;
    }
    uint32_t map[kVlanMetaInitWords];
    for (uint32_t i = 0; i < kVlanMetaInitWords; ++i) {
        const uint8_t* word = section + 4 + 4 * i;
        // Skips the 4 header bytes and joins each group of four as little-endian whatever the host
        // order: bytes 00 00 80 00 give 0x00800000.
        map[i] = uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
    }
    halv_pkg_buf_free(hw, bld);
    // For bit 183 this tests word 183 / 32 = 5 at bit 183 % 32 = 23, which is the top bit of
    // section byte 4 + 20 + 2 = 26.
    if ((map[HALV_META_INIT_DVM_BIT / 32] >> (HALV_META_INIT_DVM_BIT % 32) & 1) == 0) {
        halv_debug(hw, 0x10000, "FLEXPAK doesn't support DVM\n");
        return false;
    }
    return true;
}

// Clears the whole buffer before the query, so a caller never sees stale stack bytes. The contents
// count only when the returned status is success.
int32_t VlanGetMode(halv_hw* hw, uint8_t params[HALV_VLAN_MODE_PARAMS_SIZE]) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_vlan_mode);
    for (uint32_t i = 0; i < HALV_VLAN_MODE_PARAMS_SIZE; ++i) params[i] = 0;
    return halv_aq_send_cmd(hw, &desc, params, HALV_VLAN_MODE_PARAMS_SIZE, nullptr);
}

}  // namespace

int32_t halv_set_vlan_mode(halv_hw* hw) {
    if (!VlanPackageSupportsDvm(hw)) return HALV_SUCCESS;

    uint8_t mode[HALV_VLAN_MODE_PARAMS_SIZE];
    const int32_t get_status = VlanGetMode(hw, mode);
    // Only the status matters here, not the mode read. A firmware that rejects the query is taken
    // as lacking double VLAN support, which is no error for the caller.
    if (get_status != HALV_SUCCESS) {
        halv_debug(hw, 0x80, "Failed to get VLAN mode, status %d\n", get_status);
        halv_debug(hw, 0x10000, "FW doesn't support DVM\n");
        return HALV_SUCCESS;
    }

    // Single VLAN mode: every option clear, so the flags word is 0.
    int32_t status = hw->port_info != nullptr
                         ? halv_aq_set_port_params(hw->port_info, 0, false, false, false, nullptr, nullptr)
                         : HALV_ERR_PARAM;
    // A null port_info also ends here, as HALV_ERR_PARAM, so the VLAN mode command is sent only
    // after the port parameters were accepted.
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 2, "Failed to set port parameters for single VLAN mode\n");
        return status;
    }

    auto* params = static_cast<uint8_t*>(halv_malloc(hw, HALV_VLAN_MODE_PARAMS_SIZE));
    if (params == nullptr) return HALV_ERR_NO_MEMORY;
    params[kVlanSetByte1] = 4;
    params[kVlanSetByte66] = 0x10;
    params[kVlanSetByte69] = 0x11;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_set_vlan_mode);
    // Marks the buffer as input for the firmware to read; the get command leaves this flag clear
    // because its buffer is filled by the reply.
    desc.flags |= HALV_AQ_FLAG_RD;
    status = halv_aq_send_cmd(hw, &desc, params, HALV_VLAN_MODE_PARAMS_SIZE, nullptr);
    if (status != HALV_SUCCESS) halv_debug(hw, 2, "Failed to configure port in single VLAN mode\n");
    halv_free(hw, params);
    return status;
}

void halv_post_pkg_dwnld_vlan_mode_cfg(halv_hw* hw) {
    uint8_t mode[HALV_VLAN_MODE_PARAMS_SIZE];
    const int32_t status = VlanGetMode(hw, mode);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0xF000000, "Failed to get VLAN mode, status %d\n", status);
        hw->dvm_ena = 0;
        return;
    }
    // Keeps bit 0 alone: a first byte of 0x03 caches 1, and 0x02 caches 0.
    hw->dvm_ena = mode[0] & 1;
}

// Answers from the cached field without asking the firmware, so it is as fresh as the last
// halv_post_pkg_dwnld_vlan_mode_cfg call.
bool halv_is_dvm_ena(halv_hw* hw) { return hw->dvm_ena != 0; }
