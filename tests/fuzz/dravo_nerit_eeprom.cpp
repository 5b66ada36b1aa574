// What the nerit generation reads from its EEPROM: the thermal block behind word 0x26 (sensor data
// and thresholds through the EMC sensor on I2C) and the SFP set-up, which finds the module's script
// through the list at word 0x2B and writes it to the analog core up to its end marker. The EEPROM
// words and the module type come from the input. A read past the words fails and ends a walk that
// cannot go on without it; every walk ends with one of its statuses after a bounded number of reads,
// the sensor registers are those of the sensor table and the semaphore is given back as often as it
// is taken.
//
// Input: the module type (16 bits), then the EEPROM words (little-endian); at most 1,024 words.
#include <memory>
#include <vector>

#include "../../adapters/module3/dravo_common_devinfo.h"
#include "../../adapters/module3/dravo_nerit.h"
#include "../../adapters/module3/dravo_phy.h"
#include "emuhost.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_nerit_eeprom(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoNeritFuzzMaxInput = 2 + 2 * 1024;

struct DravoNeritFuzzState {
    std::vector<uint16_t> Words;
    uint32_t Reads = 0;
    uint32_t ReadsPast = 0;
    uint32_t Acquired = 0;
    uint32_t Released = 0;
    uint32_t BadSensorRegisters = 0;
};

DravoNeritFuzzState* g_state = nullptr;

int32_t DravoNeritFuzzReadEeprom(dravo_hw*, uint16_t offset, uint16_t* data) {
    if (offset >= g_state->Words.size()) {
        ++g_state->ReadsPast;
        return DRAVO_ERR_EEPROM;
    }
    ++g_state->Reads;
    *data = g_state->Words[offset];
    return DRAVO_SUCCESS;
}

bool DravoNeritFuzzInTable(const uint8_t (&table)[4], uint8_t reg) {
    for (uint8_t entry : table) {
        if (entry == reg) return true;
    }
    return false;
}

int32_t DravoNeritFuzzReadI2c(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t* data) {
    if (device_address != DRAVO_I2C_THERMAL_SENSOR_ADDR || !DravoNeritFuzzInTable(dravo_emc_temp_data, offset))
        ++g_state->BadSensorRegisters;
    *data = offset;
    return DRAVO_SUCCESS;
}

int32_t DravoNeritFuzzWriteI2c(dravo_hw*, uint8_t offset, uint8_t device_address, uint8_t) {
    if (device_address != DRAVO_I2C_THERMAL_SENSOR_ADDR || !DravoNeritFuzzInTable(dravo_emc_therm_limit, offset))
        ++g_state->BadSensorRegisters;
    return DRAVO_SUCCESS;
}

int32_t DravoNeritFuzzAcquire(dravo_hw*, uint32_t) {
    ++g_state->Acquired;
    return DRAVO_SUCCESS;
}

void DravoNeritFuzzRelease(dravo_hw*, uint32_t) { ++g_state->Released; }

int32_t DravoNeritFuzzAutoc(dravo_hw*, uint32_t, bool) { return DRAVO_SUCCESS; }

}  // namespace

int FuzzTarget_dravo_nerit_eeprom(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kDravoNeritFuzzMaxInput);
    DravoNeritFuzzState state;
    const uint16_t sfp_type = input.Word();
    while (input.More()) state.Words.push_back(input.Word());

    // The semaphore delay passes on the host's virtual clock.
    auto host = fuzz::StartDeviceHost(scratch, "machine name=fuzz\n");
    if (!host) return 0;
    KopSetHost(host.get());
    g_state = &state;
    auto hw = std::make_unique<dravo_hw>();
    hw->mac.type = dravo_mac_nerit;  // its first LAN function: the sensors answer
    hw->vendor_id = KOP_MAKER_VENDOR_ID;
    hw->phy.sfp_type = sfp_type;
    hw->eeprom.semaphore_delay = 10;
    hw->eeprom.ops.read = DravoNeritFuzzReadEeprom;
    hw->phy.ops.read_i2c_byte = DravoNeritFuzzReadI2c;
    hw->phy.ops.write_i2c_byte = DravoNeritFuzzWriteI2c;
    hw->mac.ops.acquire_swfw_sync = DravoNeritFuzzAcquire;
    hw->mac.ops.release_swfw_sync = DravoNeritFuzzRelease;
    hw->mac.ops.prot_autoc_write = DravoNeritFuzzAutoc;

    const uint32_t words = static_cast<uint32_t>(state.Words.size());
    // The thermal block: its pointer, its first word and one word per sensor (at most seven).
    constexpr uint32_t kThermalReads = 2 + DRAVO_ETS_NUM_SENSORS_MASK;
    int32_t status = dravo_init_thermal_sensor_thresh_generic(hw.get());
    FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_NOT_IMPLEMENTED);
    FUZZ_CHECK(state.Reads + state.ReadsPast <= kThermalReads);
    state.Reads = state.ReadsPast = 0;

    status = dravo_get_thermal_sensor_data_generic(hw.get());
    FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_NOT_IMPLEMENTED || status == DRAVO_ERR_EEPROM);
    FUZZ_CHECK(state.ReadsPast <= 1);
    FUZZ_CHECK(state.Reads + state.ReadsPast <= 2 + DRAVO_MAX_SENSORS);
    FUZZ_CHECK(state.BadSensorRegisters == 0);
    state.Reads = state.ReadsPast = 0;

    // The SFP set-up: the list pointer, the list (one word an entry and the matching entry's data
    // offset), then the script, each read once.
    status = dravo_setup_sfp_modules_nerit(hw.get());
    FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_ERR_SFP_NOT_SUPPORTED ||
               status == DRAVO_ERR_SFP_NOT_PRESENT || status == DRAVO_ERR_PHY);
    FUZZ_CHECK(state.ReadsPast <= 1);
    FUZZ_CHECK(state.Reads <= 2 + 2 * words);
    FUZZ_CHECK(state.Acquired == state.Released);
    g_state = nullptr;
    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(dravo_nerit_eeprom)
