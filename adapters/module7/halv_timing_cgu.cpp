// Clock hardware helpers of the 100G shared code: netlist probes for the GNSS receiver, the clock
// generation unit (CGU) and the I2C GPIO expander; the expander's registers and SMA pins; pin and
// DPLL state names; the DPLL state query and the CGU error event.
#include <cstring>

#include "halv_common.h"
#include "halv_osdep.h"
#include "halv_timing.h"
#include "kopdeviceids.h"

namespace {

constexpr uint64_t kCguHelperLogError = 0x80000;
constexpr uint8_t kCguNodeGps = 11, kCguPartGps = 0x48;
constexpr uint8_t kCguNodeClock = 9, kCguPartFirst = 0x24, kCguPartSecond = 0x25;
constexpr uint8_t kCguNodeGpio = 10, kCguPartGpio = 0x47;
constexpr uint8_t kCguPartExpander = 0x21;
constexpr uint8_t kCguNodePhy = 0x20, kCguPartPhy = 0x31;
constexpr uint8_t kCguFirstSmaPin = 11, kCguSmaPins = 5;

bool CguFound(halv_hw* hw, uint8_t type, uint8_t part) {
    return halv_find_link_topo_node(hw, type, part, nullptr) == HALV_SUCCESS;
}

uint64_t CguExpanderAddress(uint16_t handle) { return (uint64_t{handle} << 32) + 0x400000; }

constexpr const char* kCguInputNames[10] = {"WRB-SDP22",      "WRB-SDP20",      "Vintra_0-RCLKA", "Vintra_0-RCLKB",
                                            "Vintra_1-RCLKA", "Vintra_1-RCLKB", "SMA1",           "SMA2/U.FL2",
                                            "GNSS-1PPS",      "OCXO"};
constexpr const char* kCguPinNamesFirst[10] = {"NONE", "INT_PPS_OUT", "SYNCE0_DP",    "SYNCE0_DN",   "NONE",
                                               "NONE", "EXT_CLK_SYNC", "NONE",        "EXT_PPS_OUT", "OCXO"};
constexpr const char* kCguPinNamesSecond[8] = {"NONE", "NONE", "SYNCE0_DP",   "SYNCE0_DN",
                                               "EXT_CLK_SYNC", "NONE", "EXT_PPS_OUT", "INT_PPS_OUT"};
constexpr const char* kCguStateNames[5] = {"invalid", "freerun", "locked", "locked_ho_acq", "holdover"};

}  // namespace

bool halv_is_gps_in_netlist(halv_hw* hw) { return CguFound(hw, kCguNodeGps, kCguPartGps); }

int32_t halv_get_gpio_expander_handle(halv_hw* hw, uint16_t* handle) {
    if (hw == nullptr || handle == nullptr) return HALV_ERR_PARAM;
    if (hw->io_expander_handle == 0) {
        uint16_t gpio = 0;
        if (halv_find_link_topo_node(hw, kCguNodeGpio, kCguPartGpio, &gpio) != HALV_SUCCESS) {
            return HALV_ERR_NOT_SUPPORTED;
        }
        uint8_t params[16] = {};
        halv_store_le16(params, gpio);
        params[2] = 0x4A;
        params[3] = 0x74;
        uint16_t pin_handle = 0;
        if (halv_aq_link_topo_query2(hw, params, &pin_handle) != HALV_SUCCESS) return HALV_ERR_NOT_SUPPORTED;
        uint8_t connection = 0;
        if (hw->device_id == KOP_HALV_CGU_MODELS[0].DeviceId) {
            connection = 1;
        } else if (hw->device_id == KOP_HALV_CGU_MODELS[1].DeviceId) {
            connection = 2;
        } else {
            return HALV_ERR_NOT_SUPPORTED;
        }
        std::memset(params, 0, sizeof(params));
        params[0] = connection;
        params[1] = 1;
        halv_store_le16(params + 4, pin_handle);
        uint16_t node = 0;
        uint8_t part = 0;
        if (halv_aq_link_topo_query(hw, params, &node, &part) != HALV_SUCCESS || part != kCguPartExpander) {
            return HALV_ERR_NOT_SUPPORTED;
        }
        hw->io_expander_handle = node;
    }
    *handle = hw->io_expander_handle;
    return HALV_SUCCESS;
}

bool halv_has_gpio_expander(halv_hw* hw) {
    uint16_t handle = 0;
    return halv_get_gpio_expander_handle(hw, &handle) == HALV_SUCCESS;
}

int32_t halv_read_gpio_expander_reg(halv_hw* hw, uint8_t reg, uint8_t* value) {
    uint16_t handle = 0;
    const int32_t status = halv_get_gpio_expander_handle(hw, &handle);
    if (status != HALV_SUCCESS) return status;
    return halv_aq_read_i2c(hw, CguExpanderAddress(handle), 0, reg, 1, value, nullptr);
}

int32_t halv_write_gpio_expander_reg(halv_hw* hw, uint8_t reg, uint8_t value) {
    uint16_t handle = 0;
    const int32_t status = halv_get_gpio_expander_handle(hw, &handle);
    if (status != HALV_SUCCESS) return status;
    return halv_aq_write_i2c(hw, CguExpanderAddress(handle), 0, reg, 1, &value, nullptr);
}

int32_t halv_get_sma_config(halv_hw* hw, uint8_t* state) {
    if (state == nullptr) return HALV_ERR_PARAM;
    uint16_t handle = 0;
    int32_t status = halv_get_gpio_expander_handle(hw, &handle);
    if (status != HALV_SUCCESS) return status;
    uint8_t result = 0;
    for (uint8_t k = 0; k < kCguSmaPins; ++k) {
        bool level = false;
        status = halv_aq_get_gpio(hw, handle, static_cast<uint8_t>(kCguFirstSmaPin + k), &level, nullptr);
        if (status != HALV_SUCCESS) return status;
        if (!level) result |= static_cast<uint8_t>(1u << (3 + k));
    }
    *state = result;
    return HALV_SUCCESS;
}

int32_t halv_set_sma_config(halv_hw* hw, uint8_t state) {
    uint16_t handle = 0;
    int32_t status = halv_get_gpio_expander_handle(hw, &handle);
    if (status != HALV_SUCCESS) return status;
    for (uint8_t bit = 3; bit <= 7; ++bit) {
        const bool level = (state & (1u << bit)) == 0;
        status = halv_aq_set_gpio(hw, handle, static_cast<uint8_t>(bit + 8), level, nullptr);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

bool halv_detect_cgu_part(halv_hw* hw) {
    for (uint8_t part : {kCguPartFirst, kCguPartSecond}) {
        if (CguFound(hw, kCguNodeClock, part)) {
            hw->cgu_part_number = part;
            return true;
        }
    }
    return false;
}

bool halv_has_clock_part_node(halv_hw* hw) {
    return CguFound(hw, kCguNodeClock, 0x31) || CguFound(hw, kCguNodeClock, 0x30);
}

bool halv_is_gpio_ctrl_in_netlist(halv_hw* hw) { return CguFound(hw, kCguNodeGpio, kCguPartGpio); }

int32_t halv_is_second_phy_handle(halv_hw* hw, bool* second) {
    if (second == nullptr) return HALV_ERR_PARAM;
    if (hw->mac_type != 2) return HALV_ERR_DEVICE_NOT_SUPPORTED;
    if (hw->device_id != KOP_HALV_CGU_MODELS[0].DeviceId) {
        *second = false;
        return HALV_SUCCESS;
    }
    uint8_t params[16] = {};
    params[2] = kCguNodePhy;
    uint16_t handle = 0;
    uint8_t part = 0;
    if (halv_aq_link_topo_query(hw, params, &handle, &part) != HALV_SUCCESS || part != kCguPartPhy) {
        return HALV_ERR_DOES_NOT_EXIST;
    }
    if (handle == 3) {
        *second = true;
    } else if (handle == 2) {
        *second = false;
    } else {
        return HALV_ERR_OUT_OF_RANGE;
    }
    return HALV_SUCCESS;
}

const char* halv_cgu_input_pin_name(uint32_t index) { return index < 10 ? kCguInputNames[index] : "invalid"; }

const char* halv_cgu_pin_name(halv_hw* hw, uint32_t index) {
    if (hw->cgu_part_number == kCguPartFirst && index <= 9) return kCguPinNamesFirst[index];
    if (hw->cgu_part_number == kCguPartSecond && index <= 7) return kCguPinNamesSecond[index];
    return "invalid";
}

const char* halv_dpll_state_name(uint32_t state) { return state < 5 ? kCguStateNames[state] : "unknown"; }

uint32_t halv_get_dpll_state(halv_hw* hw, uint8_t dpll, uint8_t* reference, int64_t* phase_offset, uint32_t previous) {
    if (dpll > 1) return HALV_CGU_STATE_INVALID;
    uint8_t state = 0;
    uint16_t ref = 0;
    int64_t offset = 0;
    if (halv_aq_get_cgu_dpll_status(hw, dpll, &state, &ref, &offset, nullptr) != HALV_SUCCESS) {
        return HALV_CGU_STATE_INVALID;
    }
    if (reference != nullptr) *reference = static_cast<uint8_t>(ref & 0x1F);
    if (phase_offset != nullptr) *phase_offset = offset;
    if ((state & 1) != 0) return (state & 4) != 0 ? HALV_CGU_STATE_LOCKED_HO_ACQ : HALV_CGU_STATE_LOCKED;
    return previous == HALV_CGU_STATE_LOCKED_HO_ACQ || previous == HALV_CGU_STATE_HOLDOVER ? HALV_CGU_STATE_HOLDOVER
                                                                                           : HALV_CGU_STATE_FREERUN;
}

void halv_handle_cgu_err_event(halv_hw* hw, const halv_aq_desc* event) {
    if (event == nullptr) return;
    const uint8_t bits = event->params[0];
    if ((bits & 1) != 0) halv_warn(hw, "SyncE lock lost\n");
    if ((bits & 2) != 0) halv_warn(hw, "SyncE holdover change\n");
    const int32_t status = halv_aq_cgu_0c60(hw, 1, 1, nullptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kCguHelperLogError, "Failed to %s CGU error reporting, status %d\n", "enable", status);
    }
}
