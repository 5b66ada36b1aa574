// 100G shared code: the RSS key and lookup-table admin commands of a VSI, a PF or a global table.
#pragma once

#include <cstdint>

#include "halv_type.h"

constexpr uint16_t HALV_AQC_OPC_SET_RSS_KEY = 0x0B02;
constexpr uint16_t HALV_AQC_OPC_SET_RSS_LUT = 0x0B03;
constexpr uint16_t HALV_AQC_OPC_GET_RSS_KEY = 0x0B04;
constexpr uint16_t HALV_AQC_OPC_GET_RSS_LUT = 0x0B05;

// The hash key: 40 standard bytes followed by 12 extended ones.
constexpr uint32_t HALV_RSS_KEY_SIZE = 52;

// Lookup-table kinds and the sizes a PF or global table may have.
constexpr uint8_t HALV_LUT_TYPE_VSI = 0;
constexpr uint8_t HALV_LUT_TYPE_PF = 1;
constexpr uint8_t HALV_LUT_TYPE_GLOBAL = 2;
constexpr uint16_t HALV_LUT_SIZE_128 = 128;
constexpr uint16_t HALV_LUT_SIZE_512 = 512;
constexpr uint16_t HALV_LUT_SIZE_2K = 2048;  // PF tables only

// A lookup-table request: the VSI the command names, the table's size in bytes, its kind, the table
// itself and, for a global table, its ID.
struct halv_get_set_rss_lut_params {
    uint16_t vsi_handle;
    uint16_t lut_size;
    uint8_t lut_type;
    uint8_t* lut;
    uint8_t global_lut_id;
};

// -1 for a missing key or a VSI handle without a context; the key is always 52 bytes.
int32_t halv_aq_set_rss_key(halv_hw* hw, uint16_t vsi_handle, const uint8_t* key);
int32_t halv_aq_get_rss_key(halv_hw* hw, uint16_t vsi_handle, uint8_t* key);
// -1 for a missing request or table, a VSI handle without a context, a kind above 2 or (setting a PF
// or global table) a size the kind does not have.
int32_t halv_aq_set_rss_lut(halv_hw* hw, const halv_get_set_rss_lut_params* params);
int32_t halv_aq_get_rss_lut(halv_hw* hw, const halv_get_set_rss_lut_params* params);
