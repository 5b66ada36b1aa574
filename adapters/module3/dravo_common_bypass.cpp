// The bypass controller's serial line. Every pin change is flushed and given 1 ms, so one exchange
// takes about 130 ms; the verified update reads the status back until the controller shows the new
// value.
#include "dravo_common_bypass.h"

#include "dravo_common_units.h"
#include "dravo_osdep.h"

namespace {

// The pins of the line in ESDP: data to the controller, clock, data from it; the direction bits set
// (outputs) and cleared (the input).
struct BypassPins {
    uint32_t data_out, clock, data_in, outputs, inputs;
};

constexpr BypassPins kNeritPins{0x01, 0x80, 0x40, 0x8100, 0x4000};
constexpr BypassPins kTovikPins{0x01, 0x04, 0x02, 0x0500, 0x0200};

constexpr uint32_t kBypassPinSettleMs = 1;
constexpr uint32_t kBypassWriteSettleMs = 100;
constexpr uint32_t kBypassVerifyReads = 6;

const BypassPins* PinsOf(const dravo_hw* hw) {
    switch (hw->mac.type) {
    case dravo_mac_nerit:
        return &kNeritPins;
    case dravo_mac_Tovik:
        return &kTovikPins;
    default:
        return nullptr;
    }
}

void PinWrite(dravo_hw* hw, uint32_t value, bool settle = true) {
    dravo_wr32(hw, DRAVO_ESDP, value);
    dravo_flush(hw);
    if (settle) dravo_msec_delay(kBypassPinSettleMs);
}

}  // namespace

int32_t dravo_bypass_rw_generic(dravo_hw* hw, uint32_t command, uint32_t* answer) {
    DRAVO_DEBUGFUNC();
    if (answer == nullptr) return DRAVO_ERR_PARAM;
    const BypassPins* pins = PinsOf(hw);
    if (pins == nullptr) return DRAVO_ERR_DEVICE_NOT_SUPPORTED;

    *answer = 0;
    uint32_t line = ((dravo_rd32(hw, DRAVO_ESDP) | pins->outputs) & ~pins->inputs) | pins->clock;

    // Start: the data line falls while the clock is high.
    PinWrite(hw, line | pins->data_out);
    line &= ~pins->data_out;
    PinWrite(hw, line);
    line &= ~pins->clock;
    PinWrite(hw, line);

    for (int bit = 31; bit >= 0; --bit) {
        line = (command >> bit) & 1 ? line | pins->data_out : line & ~pins->data_out;
        PinWrite(hw, line);
        line |= pins->clock;
        PinWrite(hw, line);
        line &= ~pins->clock;
        PinWrite(hw, line);
        line = dravo_rd32(hw, DRAVO_ESDP);
        *answer = *answer << 1 | ((line & pins->data_in) != 0 ? 1u : 0u);
        dravo_msec_delay(kBypassPinSettleMs);
    }

    // Stop: the data line rises while the clock is high.
    line = (line & ~pins->data_out) | pins->clock;
    PinWrite(hw, line);
    PinWrite(hw, line | pins->clock | pins->data_out, false);

    *answer = (*answer & ~DRAVO_BYPASS_CMD_MASK) | (command & DRAVO_BYPASS_CMD_MASK);
    return 0;
}

bool dravo_bypass_valid_rd_generic(uint32_t command, uint32_t answer) {
    if ((command & DRAVO_BYPASS_CMD_MASK) != (answer & DRAVO_BYPASS_CMD_MASK)) return false;
    switch (command & DRAVO_BYPASS_CMD_MASK) {
    case DRAVO_BYPASS_CTL1:
        return (command & DRAVO_BYPASS_CTL1_COMPARE) == (answer & DRAVO_BYPASS_CTL1_COMPARE);
    case DRAVO_BYPASS_CTL0:
        return (answer & DRAVO_BYPASS_STATUS_VALID) != 0 &&
               (command & DRAVO_BYPASS_STATUS_COMPARE) == (answer & DRAVO_BYPASS_STATUS_COMPARE);
    default:
        return true;
    }
}

int32_t dravo_bypass_set_generic(dravo_hw* hw, uint32_t command, uint32_t field_mask, uint32_t value) {
    DRAVO_DEBUGFUNC();
    uint32_t current = 0;
    if (dravo_bypass_rw_generic(hw, command, &current) != 0) return DRAVO_ERR_INVALID_ARGUMENT;
    const uint32_t wanted = (current & ~field_mask) | value | DRAVO_BYPASS_WRITE;
    uint32_t ignored = 0;
    if (dravo_bypass_rw_generic(hw, wanted, &ignored) != 0) return DRAVO_ERR_INVALID_ARGUMENT;

    // Only the status register can be read back; the others are given time to take the write.
    if ((wanted & DRAVO_BYPASS_CMD_MASK) != 0) {
        dravo_msec_delay(kBypassWriteSettleMs);
        return 0;
    }
    for (uint32_t i = 0; i < kBypassVerifyReads; ++i) {
        uint32_t status = 0;
        if (dravo_bypass_rw_generic(hw, DRAVO_BYPASS_CTL0, &status) != 0) return DRAVO_ERR_INVALID_ARGUMENT;
        if (dravo_bypass_valid_rd_generic(wanted, status)) return 0;
    }
    return DRAVO_ERR_BYPASS;
}

int32_t dravo_bypass_rd_eep_generic(dravo_hw* hw, uint32_t address, uint8_t* value) {
    DRAVO_DEBUGFUNC();
    if (value == nullptr) return DRAVO_ERR_PARAM;
    // The controller's address field is eight bits wide: a larger address must not reach the
    // command bits above it.
    const uint32_t field = (address & DRAVO_BYPASS_ADDR_MASK) << DRAVO_BYPASS_ADDR_SHIFT;
    uint32_t answer = 0;
    if (dravo_bypass_rw_generic(hw, DRAVO_BYPASS_EEPROM | DRAVO_BYPASS_WRITE | field, &answer) != 0)
        return DRAVO_ERR_INVALID_ARGUMENT;
    dravo_msec_delay(kBypassWriteSettleMs);
    if (dravo_bypass_rw_generic(hw, DRAVO_BYPASS_EEPROM | field, &answer) != 0) return DRAVO_ERR_INVALID_ARGUMENT;
    *value = static_cast<uint8_t>(answer & 0xFF);
    return 0;
}
