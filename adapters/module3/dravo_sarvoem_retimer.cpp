// The retimer the x-SFP design's two ports share. Whoever reaches it first after power-up resets it
// through the port expander's pin and marks it ready in its scratch register; a reset under way is
// marked as well, so that the other port (or another program) waits for it instead of resetting again.
#include "dravo_api.h"
#include "dravo_osdep.h"
#include "dravo_sarvoem.h"

namespace {

constexpr uint32_t kEmResetPulseUs = 500;
constexpr uint32_t kEmMarkerPauseMs = 10;

// One bit of a port-expander register: read it, change the bit, write it back.
int32_t EmUpdatePe(dravo_hw* hw, uint8_t reg, bool set) {
    uint8_t value = 0;
    int32_t status = dravo_read_pe(hw, reg, &value);
    if (status != DRAVO_SUCCESS) return status;
    value = set ? static_cast<uint8_t>(value | DRAVO_PE_RETIMER_RESET) : static_cast<uint8_t>(value & ~DRAVO_PE_RETIMER_RESET);
    return dravo_write_pe(hw, reg, value);
}

int32_t EmAcquireRetimer(dravo_hw* hw, const char* caller) {
    const int32_t status = dravo_acquire_swfw_semaphore(hw, hw->phy.phy_semaphore_mask);
    if (status != DRAVO_SUCCESS) dravo_debug(caller, "semaphore failed with %d\n", static_cast<int>(status));
    return status;
}

void EmReleaseRetimer(dravo_hw* hw) { dravo_release_swfw_semaphore(hw, hw->phy.phy_semaphore_mask); }

}  // namespace

int32_t dravo_read_pe(dravo_hw* hw, uint8_t reg, uint8_t* value) {
    const int32_t status = dravo_read_i2c_byte_unlocked(hw, reg, DRAVO_PE_ADDR, value);
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "port expander access failed with %d\n\n", static_cast<int>(status));
    return status;
}

int32_t dravo_write_pe(dravo_hw* hw, uint8_t reg, uint8_t value) {
    const int32_t status = dravo_write_i2c_byte_unlocked(hw, reg, DRAVO_PE_ADDR, value);
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "port expander access failed with %d\n\n", static_cast<int>(status));
    return status;
}

int32_t dravo_read_cs4227(dravo_hw* hw, uint16_t reg, uint16_t* value) {
    return dravo_read_i2c_combined_unlocked(hw, hw->link.addr, reg, value);
}

int32_t dravo_write_cs4227(dravo_hw* hw, uint16_t reg, uint16_t value) {
    return dravo_write_i2c_combined_unlocked(hw, hw->link.addr, reg, value);
}

int32_t dravo_reset_cs4227(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The reset pin: driven high, made an output, pulled low for 500 us and released.
    int32_t status = EmUpdatePe(hw, DRAVO_PE_OUTPUT, true);
    if (status == DRAVO_SUCCESS) status = EmUpdatePe(hw, DRAVO_PE_CONFIG, false);
    if (status == DRAVO_SUCCESS) status = EmUpdatePe(hw, DRAVO_PE_OUTPUT, false);
    if (status == DRAVO_SUCCESS) {
        dravo_usec_delay(kEmResetPulseUs);
        status = EmUpdatePe(hw, DRAVO_PE_OUTPUT, true);
    }
    if (status != DRAVO_SUCCESS) return status;

    dravo_msec_delay(DRAVO_RETIMER_RESET_WAIT_MS);
    bool done = false;
    for (uint32_t i = 0; i < DRAVO_RETIMER_RESET_POLLS && !done; ++i) {
        uint16_t value = 0;
        done = dravo_read_cs4227(hw, DRAVO_RETIMER_RESET_STATUS, &value) == DRAVO_SUCCESS &&
               value == DRAVO_RETIMER_RESET_COMPLETE;
        if (!done) dravo_msec_delay(DRAVO_RETIMER_PASS_MS);
    }
    if (!done) {
        dravo_debug(__func__, "CS4227 reset did not complete.\n");
        return DRAVO_ERR_PHY;
    }
    uint16_t eeprom = 0;
    if (dravo_read_cs4227(hw, DRAVO_RETIMER_EEPROM_STATUS, &eeprom) != DRAVO_SUCCESS ||
        (eeprom & DRAVO_RETIMER_EEPROM_LOADED) == 0) {
        dravo_debug(__func__, "CS4227 EEPROM did not load successfully.\n");
        return DRAVO_ERR_PHY;
    }
    return DRAVO_SUCCESS;
}

void dravo_check_cs4227(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    bool held = false;  // the semaphore is held and the retimer is to be reset
    for (uint32_t pass = 0; pass < DRAVO_RETIMER_CHECK_PASSES && !held; ++pass) {
        if (EmAcquireRetimer(hw, __func__) == DRAVO_SUCCESS) {
            uint16_t scratch = 0;
            const int32_t status = dravo_read_cs4227(hw, DRAVO_RETIMER_SCRATCH, &scratch);
            if (status == DRAVO_SUCCESS && scratch == DRAVO_RETIMER_READY) {
                EmReleaseRetimer(hw);
                dravo_msec_delay(hw->eeprom.semaphore_delay);
                return;
            }
            if (status != DRAVO_SUCCESS || scratch != DRAVO_RETIMER_RESET_PENDING) {
                held = true;
                break;
            }
            EmReleaseRetimer(hw);
        }
        dravo_msec_delay(DRAVO_RETIMER_PASS_MS);
    }
    if (!held && EmAcquireRetimer(hw, __func__) != DRAVO_SUCCESS) return;

    const int32_t status = dravo_reset_cs4227(hw);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "CS4227 reset failed: %d\n", static_cast<int>(status));
    } else {
        static_cast<void>(dravo_write_cs4227(hw, DRAVO_RETIMER_SCRATCH, DRAVO_RETIMER_RESET_PENDING));
        EmReleaseRetimer(hw);
        dravo_msec_delay(kEmMarkerPauseMs);
        if (EmAcquireRetimer(hw, __func__) != DRAVO_SUCCESS) return;
        static_cast<void>(dravo_write_cs4227(hw, DRAVO_RETIMER_SCRATCH, DRAVO_RETIMER_READY));
    }
    EmReleaseRetimer(hw);
    dravo_msec_delay(hw->eeprom.semaphore_delay);
}
