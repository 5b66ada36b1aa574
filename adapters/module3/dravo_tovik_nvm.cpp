// Tovik's EEPROM operations. Every word access holds the EEPROM bit of the software/firmware
// semaphore (through the acquire_swfw_sync slot) and gives it back on every path; the checksum runs
// inside one hold and reads with the plain EERD road.
#include "dravo_tovik_nvm.h"

#include "dravo_api.h"
#include "dravo_common_eeprom.h"
#include "dravo_osdep.h"

namespace {

// Taking and giving back name this same mask, so the two must stay a pair.
constexpr uint32_t kTovikNvmEeSwfwMask = 0x1;
constexpr uint32_t kTovikNvmFlashPollDelayMs = 5;
// With DRAVO_FLUDONE_POLLS at 20000 the longest wait is about 100 seconds at 5 ms and about 3000
// seconds at 150 ms.
constexpr uint32_t kTovikNvmFpgaFlashPollDelayMs = 150;

// The register's offset comes from the device's own map, so this code holds no fixed address for
// it.
uint32_t TovikNvmEec(dravo_hw* hw) { return hw->reg_map[DRAVO_REG_EEC]; }

bool TovikNvmTakeEepromBit(dravo_hw* hw) { return dravo_acquire_swfw_semaphore(hw, kTovikNvmEeSwfwMask) == DRAVO_SUCCESS; }

void TovikNvmGiveEepromBit(dravo_hw* hw) { dravo_release_swfw_semaphore(hw, kTovikNvmEeSwfwMask); }

// The checksum walk calls this for its words, with the hardware pointer as the context. It takes
// no semaphore, so the EEPROM bit must already be held.
int32_t TovikNvmReadWithEerd(void* context, uint16_t word, uint16_t* value) {
    return dravo_read_eerd_generic(static_cast<dravo_hw*>(context), word, value);
}

// Probes that the EEPROM answers before a checksum run starts. Validation and update call it
// before they take the EEPROM bit, because a read slot set to dravo_read_eerd_Tovik takes that bit
// itself.
int32_t TovikNvmReadWordZero(dravo_hw* hw, const char* caller) {
    uint16_t word = 0;
    const int32_t status = dravo_read_eeprom(hw, 0, &word);
    if (status != DRAVO_SUCCESS) dravo_debug(caller, "EEPROM read failed\n");
    return status;
}

// Asks the slot instead of calling dravo_calc_eeprom_checksum_Tovik, so a device with another
// calculation installed uses its own. Both callers already hold the EEPROM bit.
int32_t TovikNvmCalcThroughSlot(dravo_hw* hw) {
    if (hw->eeprom.ops.calc_checksum == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->eeprom.ops.calc_checksum(hw);
}

int32_t TovikNvmLogCommit(int32_t status) {
    dravo_debug("dravo_update_flash_Tovik",
                status == DRAVO_SUCCESS ? "Flash update complete\n" : "Flash update time out\n");
    return status;
}

// One EERD/EEWR road with the EEPROM bit held; the bit goes back whatever the road answers.
template <class... Args>
int32_t TovikNvmUnderEepromBit(dravo_hw* hw, int32_t (*road)(dravo_hw*, Args...), Args... args) {
    // When the bit can't be had, the road isn't run and there is nothing to give back.
    if (!TovikNvmTakeEepromBit(hw)) return DRAVO_ERR_SWFW_SYNC;
    const int32_t status = road(hw, args...);
    TovikNvmGiveEepromBit(hw);
    return status;
}

}  // namespace

int32_t dravo_init_eeprom_params_Tovik(dravo_hw* hw) {
    // The type doubles as the "already done" mark, so repeated calls leave the first result alone
    // and don't touch the register.
    if (hw->eeprom.type != DRAVO_EEPROM_UNINITIALIZED) return DRAVO_SUCCESS;
    const uint32_t eec = dravo_rd32(hw, TovikNvmEec(hw));
    hw->eeprom.type = DRAVO_EEPROM_FLASH;
    hw->eeprom.semaphore_delay = 10;
    // The size field is a power of two applied to the base: a field of 0 gives the base itself, a
    // field of 3 gives eight times as many words.
    hw->eeprom.word_size =
        static_cast<uint16_t>(DRAVO_EEPROM_WORD_SIZE_BASE << ((eec >> DRAVO_EEC_SIZE_SHIFT) & DRAVO_EEC_SIZE_MASK));
    dravo_debug(__func__, "Eeprom params: type = %d, size = %d\n",
                      static_cast<int>(hw->eeprom.type), static_cast<int>(hw->eeprom.word_size));
    return DRAVO_SUCCESS;
}

int32_t dravo_read_eerd_Tovik(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    return TovikNvmUnderEepromBit(hw, dravo_read_eerd_generic, offset, data);
}

int32_t dravo_read_eerd_buffer_Tovik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    return TovikNvmUnderEepromBit(hw, dravo_read_eerd_buffer_generic, offset, words, data);
}

int32_t dravo_write_eewr_Tovik(dravo_hw* hw, uint16_t offset, uint16_t data) {
    return TovikNvmUnderEepromBit(hw, dravo_write_eewr_generic, offset, data);
}

int32_t dravo_write_eewr_buffer_Tovik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    return TovikNvmUnderEepromBit(hw, dravo_write_eewr_buffer_generic, offset, words, data);
}

// Must run with the EEPROM bit held, since its reads don't take it. The one return value carries
// either the checksum or a negative error, so callers test the sign before they narrow it to 16
// bits.
int32_t dravo_calc_eeprom_checksum_Tovik(dravo_hw* hw) {
    // The walk needs word_size, which is set here if no earlier call has done so.
    dravo_init_eeprom_params(hw);
    const dravo_word_source source{TovikNvmReadWithEerd, hw};
    const int32_t checksum = dravo_checksum_walk_Tovik(&source, hw->eeprom.word_size);
    if (checksum < 0) dravo_debug(__func__, "EEPROM read failed\n");
    return checksum;
}

int32_t dravo_validate_eeprom_checksum_Tovik(dravo_hw* hw, uint16_t* checksum_val) {
    int32_t status = TovikNvmReadWordZero(hw, __func__);
    if (status != DRAVO_SUCCESS) return status;
    if (!TovikNvmTakeEepromBit(hw)) return DRAVO_ERR_SWFW_SYNC;
    const int32_t checksum = TovikNvmCalcThroughSlot(hw);
    // A negative value is an error code and not a checksum, so it goes back unchanged once the bit
    // is released.
    if (checksum < 0) {
        TovikNvmGiveEepromBit(hw);
        return checksum;
    }
    uint16_t stored = 0;
    // The plain read is needed here: dravo_read_eerd_Tovik would ask for the bit that this
    // function already holds.
    status = dravo_read_eerd_generic(hw, DRAVO_EEPROM_CHECKSUM, &stored);
    if (status == DRAVO_SUCCESS) {
        if (stored != static_cast<uint16_t>(checksum)) {
            dravo_debug(__func__, "Invalid EEPROM checksum\n");
            status = DRAVO_ERR_EEPROM_CHECKSUM;
        }
        // The calculated value is handed out on a mismatch too, so the caller can see what was
        // expected. It stays unwritten when the stored word can't be read, and a null pointer
        // means it isn't wanted.
        if (checksum_val != nullptr) *checksum_val = static_cast<uint16_t>(checksum);
    }
    TovikNvmGiveEepromBit(hw);
    return status;
}

// Calculation, write and flash commit share one hold of the EEPROM bit, so no other holder of the
// bit can change a word between the sum and its storing.
int32_t dravo_update_eeprom_checksum_Tovik(dravo_hw* hw) {
    int32_t status = TovikNvmReadWordZero(hw, __func__);
    if (status != DRAVO_SUCCESS) return status;
    if (!TovikNvmTakeEepromBit(hw)) return DRAVO_ERR_SWFW_SYNC;
    status = TovikNvmCalcThroughSlot(hw);
    // At this point status still holds the calculated checksum, and the write below replaces it
    // with a real status.
    if (status >= 0) {
        status = dravo_write_eewr_generic(hw, DRAVO_EEPROM_CHECKSUM, static_cast<uint16_t>(status));
        // The write reaches only the shadow RAM. The commit carries it to flash, and it is skipped
        // when the write failed.
        if (status == DRAVO_SUCCESS) status = dravo_update_flash_Tovik(hw);
    }
    TovikNvmGiveEepromBit(hw);
    return status;
}

int32_t dravo_update_flash_Tovik(dravo_hw* hw) {
    // An update still running must finish before a new one is started.
    if (dravo_poll_flash_update_done_Tovik(hw) != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Flash update time out\n");
        return DRAVO_ERR_EEPROM;
    }
    // The register is read back and the start bit added, which leaves its other bits as they were.
    dravo_wr32(hw, TovikNvmEec(hw), dravo_rd32(hw, TovikNvmEec(hw)) | DRAVO_EEC_FLUP);
    int32_t status = TovikNvmLogCommit(dravo_poll_flash_update_done_Tovik(hw));
    // The first revision commits into the second sector as well when that sector is the valid one.
    if (hw->mac.type == dravo_mac_Tovik && hw->revision_id == 0) {
        // Read afresh after the first commit, so the sector bit and the bits written back are
        // current.
        const uint32_t eec = dravo_rd32(hw, TovikNvmEec(hw));
        if ((eec & DRAVO_EEC_SEC1VAL) != 0) dravo_wr32(hw, TovikNvmEec(hw), eec | DRAVO_EEC_FLUP);
        // This wait runs whether or not a second commit was started, and its result is the one
        // returned.
        status = TovikNvmLogCommit(dravo_poll_flash_update_done_Tovik(hw));
    }
    return status;
}

int32_t dravo_poll_flash_update_done_Tovik(dravo_hw* hw) {
    const uint32_t delay = hw->mac.fpga_device ? kTovikNvmFpgaFlashPollDelayMs : kTovikNvmFlashPollDelayMs;
    for (uint32_t i = 0; i < DRAVO_FLUDONE_POLLS; ++i) {
        // The test comes before the delay, so an update that is already done costs no waiting.
        if ((dravo_rd32(hw, TovikNvmEec(hw)) & DRAVO_EEC_FLUDONE) != 0) return DRAVO_SUCCESS;
        dravo_msec_delay(delay);
    }
    dravo_debug(__func__, "Flash update status polling timed out\n");
    return DRAVO_ERR_EEPROM;
}
