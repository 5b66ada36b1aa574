// 100G shared code: the RSS key and lookup-table admin commands.
#include "halv_common_rss.h"

#include "halv_controlq.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

// Descriptor bytes 16-17: the hardware VSI number with its valid bit.
constexpr uint16_t kRssVsiValid = 0x8000;
constexpr uint16_t kRssVsiNumberMask = 0x3FF;
// Descriptor bytes 18-19 of the lookup-table commands: the kind in bits 1:0, the size in bits 3:2,
// a global table's ID in bits 7:4.
constexpr uint16_t kRssLutSize512Flag = 0x4;
constexpr uint16_t kRssLutSize2kFlag = 0x8;
constexpr uint32_t kRssLutGlobalIdShift = 4;
constexpr uint8_t kRssLutGlobalIdMask = 0xF;

// Turns the software handle into the hardware number, so callers check the handle with
// halv_is_vsi_valid first. Hardware number 5 is stored as 0x8005.
void RssSetVsi(halv_hw* hw, halv_aq_desc* desc, uint16_t vsi_handle) {
    const auto number = static_cast<uint16_t>(halv_get_hw_vsi_num(hw, vsi_handle) & kRssVsiNumberMask);
    halv_store_le16(desc->params, static_cast<uint16_t>(number | kRssVsiValid));
}

int32_t RssKey(halv_hw* hw, uint16_t vsi_handle, uint8_t* key, bool set) {
    if (key == nullptr || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, set ? HALV_AQC_OPC_SET_RSS_KEY : HALV_AQC_OPC_GET_RSS_KEY);
    // Set when the firmware is to read the caller's buffer; on a get the key comes back in that
    // buffer, which needs room for HALV_RSS_KEY_SIZE bytes.
    if (set) desc.flags |= HALV_AQ_FLAG_RD;
    RssSetVsi(hw, &desc, vsi_handle);
    return halv_aq_send_cmd(hw, &desc, key, HALV_RSS_KEY_SIZE, nullptr);
}

// Checks the request and packs its flags before building the descriptor, so a bad kind or size
// returns without sending anything.
int32_t RssLut(halv_hw* hw, const halv_get_set_rss_lut_params* params, bool set) {
    if (params == nullptr || params->lut == nullptr || !halv_is_vsi_valid(hw, params->vsi_handle) ||
        params->lut_type > HALV_LUT_TYPE_GLOBAL) {
        return HALV_ERR_PARAM;
    }
    uint16_t flags = params->lut_type;
    if (params->lut_type == HALV_LUT_TYPE_GLOBAL) {
        // Global table 3 gives 0x2 | 0x30 = 0x32. An ID above 15 loses its upper bits.
        flags |= static_cast<uint16_t>((params->global_lut_id & kRssLutGlobalIdMask) << kRssLutGlobalIdShift);
    }
    // A get, or a VSI table of any size, carries no size flag and is not checked here; its size
    // travels just as the buffer length.
    if (set && params->lut_type != HALV_LUT_TYPE_VSI) {
        switch (params->lut_size) {
            // 128 is encoded as zero size bits, so it needs no flag.
            case HALV_LUT_SIZE_128:
                break;
            case HALV_LUT_SIZE_512:
                flags |= kRssLutSize512Flag;
                break;
            case HALV_LUT_SIZE_2K:
                if (params->lut_type != HALV_LUT_TYPE_PF) return HALV_ERR_PARAM;
                // Setting a 2048-byte PF table gives flags of 0x1 | 0x8 = 0x9.
                flags |= kRssLutSize2kFlag;
                break;
            default:
                return HALV_ERR_PARAM;
        }
    }
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, set ? HALV_AQC_OPC_SET_RSS_LUT : HALV_AQC_OPC_GET_RSS_LUT);
    if (set) desc.flags |= HALV_AQ_FLAG_RD;
    RssSetVsi(hw, &desc, params->vsi_handle);
    halv_store_le16(desc.params + 2, flags);
    // The table buffer must hold lut_size bytes in both directions, since that is the length
    // handed to the send.
    return halv_aq_send_cmd(hw, &desc, params->lut, params->lut_size, nullptr);
}

}  // namespace

int32_t halv_aq_set_rss_key(halv_hw* hw, uint16_t vsi_handle, const uint8_t* key) {
    // The set path only reads the key; the send routine takes one buffer for both directions.
    return RssKey(hw, vsi_handle, const_cast<uint8_t*>(key), true);
}

int32_t halv_aq_get_rss_key(halv_hw* hw, uint16_t vsi_handle, uint8_t* key) {
    return RssKey(hw, vsi_handle, key, false);
}

int32_t halv_aq_set_rss_lut(halv_hw* hw, const halv_get_set_rss_lut_params* params) { return RssLut(hw, params, true); }

int32_t halv_aq_get_rss_lut(halv_hw* hw, const halv_get_set_rss_lut_params* params) {
    return RssLut(hw, params, false);
}
