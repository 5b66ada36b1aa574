// The bit-banged I2C master. Every line routine works on a local copy of the line register and writes
// the whole copy back; a bit of the register map that is 0 is one the generation does not have, and
// setting or clearing it changes nothing. The lines are open drain: an out bit set (or, on the Sarvo
// family, a driver released) lets a line rise, and the in bits show the levels.
#include "dravo_common_i2c.h"

#include "dravo_api.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"

namespace {

// Bit timing, microseconds.
constexpr uint32_t kDataSetup = 3;
constexpr uint32_t kClockRise = 1;
constexpr uint32_t kClockFall = 1;
constexpr uint32_t kClockHigh = 4;
constexpr uint32_t kClockLow = 5;
constexpr uint32_t kStartSetup = 5;
constexpr uint32_t kStartHold = 4;
constexpr uint32_t kStopSetup = 4;
constexpr uint32_t kBusFree = 5;
constexpr uint32_t kDataRelease = 1;

// A slave holding the clock low stretches it; after this many looks the transfer goes on regardless.
constexpr uint32_t kClockStretchAttempts = 500;
constexpr uint32_t kAckSamples = 10;
constexpr uint32_t kBusClearPulses = 9;

constexpr uint32_t kByteReadRetries = 10;
constexpr uint32_t kByteReadRetriesSarvo = 3;  // MAC types from Sarvo on
constexpr uint32_t kByteReadPauseMs = 100;     // between locked attempts
constexpr uint32_t kCombinedReadAttempts = 4;
constexpr uint32_t kCombinedWriteAttempts = 2;

uint32_t Bit(const dravo_hw* hw, dravo_reg_map_index index) { return hw->reg_map[index]; }
uint32_t ReadCtl(dravo_hw* hw) { return dravo_rd32(hw, Bit(hw, DRAVO_REG_I2CCTL)); }
void WriteCtl(dravo_hw* hw, uint32_t ctl) { dravo_wr32(hw, Bit(hw, DRAVO_REG_I2CCTL), ctl); }
void WriteCtlFlush(dravo_hw* hw, uint32_t ctl) {
    WriteCtl(hw, ctl);
    dravo_flush(hw);
}

// ---- line primitives ----

// The data line as the copy shows it; first releases the data driver where the generation has one.
bool dravo_get_i2c_data(dravo_hw* hw, uint32_t* ctl) {
    const uint32_t data_oe_n = Bit(hw, DRAVO_REG_I2C_DATA_OE_N);
    if (data_oe_n != 0) {
        *ctl |= data_oe_n;
        WriteCtlFlush(hw, *ctl);
        dravo_usec_delay(kDataRelease);
    }
    return (*ctl & Bit(hw, DRAVO_REG_I2C_DATA_IN)) != 0;
}

// Drives the data line; a line set high is released and must read back high.
int32_t dravo_set_i2c_data(dravo_hw* hw, uint32_t* ctl, bool data) {
    const uint32_t data_oe_n = Bit(hw, DRAVO_REG_I2C_DATA_OE_N);
    if (data)
        *ctl |= Bit(hw, DRAVO_REG_I2C_DATA_OUT);
    else
        *ctl &= ~Bit(hw, DRAVO_REG_I2C_DATA_OUT);
    *ctl &= ~data_oe_n;
    WriteCtlFlush(hw, *ctl);
    dravo_usec_delay(kDataSetup);
    if (!data) return 0;
    if (data_oe_n != 0) {
        *ctl |= data_oe_n;
        WriteCtlFlush(hw, *ctl);
    }
    *ctl = ReadCtl(hw);
    if (!dravo_get_i2c_data(hw, ctl)) {
        dravo_debug(__func__, "Error - I2C data was not set to %X.\n\n", 1u);
        return DRAVO_ERR_I2C;
    }
    return 0;
}

// Lets the clock rise and waits while a slave holds it low; a clock that never rises is not an error.
void dravo_raise_i2c_clk(dravo_hw* hw, uint32_t* ctl) {
    const uint32_t clk_oe_n = Bit(hw, DRAVO_REG_I2C_CLK_OE_N);
    if (clk_oe_n != 0) {
        *ctl |= clk_oe_n;
        WriteCtl(hw, *ctl);
    }
    for (uint32_t attempt = 0; attempt < kClockStretchAttempts; ++attempt) {
        *ctl |= Bit(hw, DRAVO_REG_I2C_CLK_OUT);
        WriteCtlFlush(hw, *ctl);
        dravo_usec_delay(kClockRise);
        if ((ReadCtl(hw) & Bit(hw, DRAVO_REG_I2C_CLK_IN)) != 0) break;
    }
}

void dravo_lower_i2c_clk(dravo_hw* hw, uint32_t* ctl) {
    *ctl &= ~(Bit(hw, DRAVO_REG_I2C_CLK_OUT) | Bit(hw, DRAVO_REG_I2C_CLK_OE_N));
    WriteCtlFlush(hw, *ctl);
    dravo_usec_delay(kClockFall);
}

// Drives the data line low (the falling edge of a start, the data step before a stop).
void DataLow(dravo_hw* hw, uint32_t* ctl) {
    *ctl &= ~(Bit(hw, DRAVO_REG_I2C_DATA_OE_N) | Bit(hw, DRAVO_REG_I2C_DATA_OUT));
    WriteCtlFlush(hw, *ctl);
    dravo_usec_delay(kDataSetup);
}

// Releases the data line for the slave's bit (where the generation has a data driver to release).
void ReleaseData(dravo_hw* hw, uint32_t* ctl) {
    const uint32_t data_oe_n = Bit(hw, DRAVO_REG_I2C_DATA_OE_N);
    if (data_oe_n == 0) return;
    *ctl |= data_oe_n | Bit(hw, DRAVO_REG_I2C_DATA_OUT);
    WriteCtlFlush(hw, *ctl);
}

// ---- conditions, bits and bytes ----

void dravo_i2c_start(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t ctl = ReadCtl(hw) | Bit(hw, DRAVO_REG_I2C_BB_EN);
    static_cast<void>(dravo_set_i2c_data(hw, &ctl, true));
    dravo_raise_i2c_clk(hw, &ctl);
    dravo_usec_delay(kStartSetup);
    DataLow(hw, &ctl);
    dravo_usec_delay(kStartHold);
    dravo_lower_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockLow);
}

// Data rising while the clock is high; on the Sarvo family it also leaves bit-bang mode and releases
// both drivers.
void dravo_i2c_stop(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t ctl = ReadCtl(hw);
    const uint32_t bb_en = Bit(hw, DRAVO_REG_I2C_BB_EN);
    const uint32_t clk_oe_n = Bit(hw, DRAVO_REG_I2C_CLK_OE_N);
    const uint32_t data_oe_n = Bit(hw, DRAVO_REG_I2C_DATA_OE_N);
    DataLow(hw, &ctl);
    dravo_raise_i2c_clk(hw, &ctl);
    dravo_usec_delay(kStopSetup);
    static_cast<void>(dravo_set_i2c_data(hw, &ctl, true));
    dravo_usec_delay(kBusFree);
    if ((bb_en | clk_oe_n | data_oe_n) != 0) {
        ctl &= ~bb_en;
        ctl |= data_oe_n | clk_oe_n;
        WriteCtlFlush(hw, ctl);
    }
}

int32_t dravo_clock_out_i2c_bit(dravo_hw* hw, bool data) {
    DRAVO_DEBUGFUNC();
    uint32_t ctl = ReadCtl(hw);
    if (dravo_set_i2c_data(hw, &ctl, data) != 0) {
        dravo_debug(__func__, "I2C data was not set to %X\n\n", data ? 1u : 0u);
        return DRAVO_ERR_I2C;
    }
    dravo_raise_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockHigh);
    dravo_lower_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockLow);
    return 0;
}

bool dravo_clock_in_i2c_bit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t ctl = ReadCtl(hw);
    ReleaseData(hw, &ctl);
    dravo_raise_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockHigh);
    ctl = ReadCtl(hw);
    const bool data = dravo_get_i2c_data(hw, &ctl);
    dravo_lower_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockLow);
    return data;
}

// Eight bits, most significant first; the data line is released afterwards whatever happened, for
// the slave's acknowledge.
int32_t dravo_clock_out_i2c_byte(dravo_hw* hw, uint8_t data) {
    DRAVO_DEBUGFUNC();
    int32_t status = 0;
    for (int bit = 7; bit >= 0 && status == 0; --bit) status = dravo_clock_out_i2c_bit(hw, ((data >> bit) & 1) != 0);
    uint32_t ctl = ReadCtl(hw);
    ctl |= Bit(hw, DRAVO_REG_I2C_DATA_OUT) | Bit(hw, DRAVO_REG_I2C_DATA_OE_N);
    WriteCtlFlush(hw, ctl);
    return status;
}

uint8_t dravo_clock_in_i2c_byte(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint8_t data = 0;
    for (int bit = 0; bit < 8; ++bit) data = static_cast<uint8_t>(data << 1 | (dravo_clock_in_i2c_bit(hw) ? 1 : 0));
    return data;
}

// The slave's acknowledge: the data line pulled low during the ninth clock.
int32_t dravo_get_i2c_ack(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t ctl = ReadCtl(hw);
    ReleaseData(hw, &ctl);
    dravo_raise_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockHigh);
    bool acked = false;
    for (uint32_t sample = 0; sample < kAckSamples && !acked; ++sample) {
        ctl = ReadCtl(hw);
        acked = !dravo_get_i2c_data(hw, &ctl);
        dravo_usec_delay(1);
    }
    int32_t status = 0;
    if (!acked) {
        dravo_debug(__func__, "I2C ack was not received.\n");
        status = DRAVO_ERR_I2C;
    }
    dravo_lower_i2c_clk(hw, &ctl);
    dravo_usec_delay(kClockLow);
    return status;
}

// A byte out and the slave's acknowledge of it, stopping at the first failure.
int32_t dravo_clock_out_i2c_byte_ack(dravo_hw* hw, uint8_t data) {
    int32_t status = dravo_clock_out_i2c_byte(hw, data);
    if (status == 0) status = dravo_get_i2c_ack(hw);
    return status;
}

// A byte in and the master's acknowledge of it (a 0 bit out), which asks the slave for the next.
int32_t dravo_clock_in_i2c_byte_ack(dravo_hw* hw, uint8_t* data) {
    *data = dravo_clock_in_i2c_byte(hw);
    return dravo_clock_out_i2c_bit(hw, false);
}

// Bytes out, each acknowledged, stopping at the first failure.
template <size_t N>
int32_t BytesOutAcked(dravo_hw* hw, const uint8_t (&bytes)[N]) {
    for (uint8_t byte : bytes) {
        const int32_t status = dravo_clock_out_i2c_byte_ack(hw, byte);
        if (status != 0) return status;
    }
    return 0;
}

// ---- semaphore ----

bool TakeSemaphore(dravo_hw* hw, bool lock) {
    return !lock || dravo_acquire_swfw_semaphore(hw, hw->phy.phy_semaphore_mask) == 0;
}

void GiveSemaphore(dravo_hw* hw, bool lock) {
    if (lock) dravo_release_swfw_semaphore(hw, hw->phy.phy_semaphore_mask);
}

// ---- byte read and write ----

// The module-probe read: byte 0 of the identification page while no module is known yet.
bool dravo_is_sfp_probe(const dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr) {
    return byte_offset == 0 && dev_addr == DRAVO_I2C_EEPROM_DEV_ADDR && hw->phy.sfp_type == DRAVO_SFP_TYPE_NOT_PRESENT;
}

// Address and offset written, then a repeated start and one byte read without acknowledge.
int32_t ReadByteAttempt(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data) {
    dravo_i2c_start(hw);
    int32_t status = BytesOutAcked(hw, {dev_addr, byte_offset});
    if (status != 0) return status;
    dravo_i2c_start(hw);
    status = dravo_clock_out_i2c_byte_ack(hw, static_cast<uint8_t>(dev_addr | 0x1));
    if (status != 0) return status;
    *data = dravo_clock_in_i2c_byte(hw);
    return dravo_clock_out_i2c_bit(hw, true);
}

int32_t dravo_read_i2c_byte_generic_int(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data,
                                        bool lock) {
    DRAVO_DEBUGFUNC();
    uint32_t max_retry = hw->mac.type >= dravo_mac_Sarvo ? kByteReadRetriesSarvo : kByteReadRetries;
    if (dravo_is_sfp_probe(hw, byte_offset, dev_addr)) max_retry = kByteReadRetries;
    *data = 0;
    for (uint32_t retry = 0;; ++retry) {
        if (!TakeSemaphore(hw, lock)) return DRAVO_ERR_SWFW_SYNC;
        const int32_t status = ReadByteAttempt(hw, byte_offset, dev_addr, data);
        if (status == 0) {
            dravo_i2c_stop(hw);
            GiveSemaphore(hw, lock);
            return 0;
        }
        dravo_i2c_bus_clear(hw);
        if (lock) {
            GiveSemaphore(hw, lock);
            dravo_msec_delay(kByteReadPauseMs);
        }
        if (retry >= max_retry) {
            dravo_debug(__func__, "I2C byte read error.\n");
            return status;
        }
        dravo_debug(__func__, "I2C byte read error - Retrying.\n");
    }
}

int32_t WriteByteAttempt(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data) {
    dravo_i2c_start(hw);
    const int32_t status = BytesOutAcked(hw, {dev_addr, byte_offset, data});
    if (status == 0) dravo_i2c_stop(hw);
    return status;
}

// One retry, under the same hold of the semaphore.
int32_t dravo_write_i2c_byte_generic_int(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data,
                                         bool lock) {
    DRAVO_DEBUGFUNC();
    if (!TakeSemaphore(hw, lock)) return DRAVO_ERR_SWFW_SYNC;
    int32_t status = WriteByteAttempt(hw, byte_offset, dev_addr, data);
    if (status != 0) {
        dravo_i2c_bus_clear(hw);
        dravo_debug(__func__, "I2C byte write error - Retrying.\n");
        status = WriteByteAttempt(hw, byte_offset, dev_addr, data);
        if (status != 0) {
            dravo_i2c_bus_clear(hw);
            dravo_debug(__func__, "I2C byte write error.\n");
        }
    }
    GiveSemaphore(hw, lock);
    return status;
}

// ---- combined protocol ----

// One byte into the checksum, the carry folded back.
uint8_t dravo_i2c_checksum_add(uint8_t sum, uint8_t byte) {
    const uint32_t total = uint32_t{sum} + byte;
    return static_cast<uint8_t>(total + (total >> 8));
}

// Register bits 8-14 in bits 1-7 of the first byte, bit 0 the read flag.
uint8_t CombinedRegHigh(uint16_t reg, bool read) {
    return static_cast<uint8_t>(((reg >> 7) & 0xFE) | (read ? 1 : 0));
}

template <size_t N>
uint8_t CombinedChecksum(const uint8_t (&bytes)[N]) {
    uint8_t sum = 0;
    for (uint8_t byte : bytes) sum = dravo_i2c_checksum_add(sum, byte);
    return static_cast<uint8_t>(~sum);
}

// The answer's checksum byte is read and not compared.
int32_t CombinedReadAttempt(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val) {
    const uint8_t frame[] = {CombinedRegHigh(reg, true), static_cast<uint8_t>(reg)};
    dravo_i2c_start(hw);
    int32_t status = BytesOutAcked(hw, {addr, frame[0], frame[1], CombinedChecksum(frame)});
    if (status != 0) return status;
    dravo_i2c_start(hw);
    status = dravo_clock_out_i2c_byte_ack(hw, static_cast<uint8_t>(addr | 0x1));
    if (status != 0) return status;
    uint8_t high = 0, low = 0, checksum = 0;
    status = dravo_clock_in_i2c_byte_ack(hw, &high);
    if (status == 0) status = dravo_clock_in_i2c_byte_ack(hw, &low);
    if (status == 0) status = dravo_clock_in_i2c_byte_ack(hw, &checksum);
    if (status != 0) return status;
    *val = static_cast<uint16_t>(high << 8 | low);
    return 0;
}

// A combined transfer: each attempt under its own hold of the semaphore, the bus cleared after a
// failed one; `what` is "read" or "write" in the log lines of the caller.
template <typename Attempt>
int32_t CombinedTransfer(dravo_hw* hw, bool lock, uint32_t attempts, const char* caller, const char* what,
                         Attempt attempt) {
    for (uint32_t count = 1; count <= attempts; ++count) {
        if (!TakeSemaphore(hw, lock)) return DRAVO_ERR_SWFW_SYNC;
        if (attempt() == 0) {
            dravo_i2c_stop(hw);
            GiveSemaphore(hw, lock);
            return 0;
        }
        dravo_i2c_bus_clear(hw);
        GiveSemaphore(hw, lock);
        if (count < attempts)
            dravo_debug(caller, "I2C byte %s combined error - Retrying.\n", what);
        else
            dravo_debug(caller, "I2C byte %s combined error.\n", what);
    }
    return DRAVO_ERR_I2C;
}

int32_t dravo_read_i2c_combined_generic_int(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val, bool lock) {
    DRAVO_DEBUGFUNC();
    return CombinedTransfer(hw, lock, kCombinedReadAttempts, __func__, "read",
                            [&] { return CombinedReadAttempt(hw, addr, reg, val); });
}

int32_t CombinedWriteAttempt(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val) {
    const uint8_t frame[] = {CombinedRegHigh(reg, false), static_cast<uint8_t>(reg), static_cast<uint8_t>(val >> 8),
                             static_cast<uint8_t>(val)};
    dravo_i2c_start(hw);
    return BytesOutAcked(hw, {addr, frame[0], frame[1], frame[2], frame[3], CombinedChecksum(frame)});
}

int32_t dravo_write_i2c_combined_generic_int(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val, bool lock) {
    DRAVO_DEBUGFUNC();
    return CombinedTransfer(hw, lock, kCombinedWriteAttempts, __func__, "write",
                            [&] { return CombinedWriteAttempt(hw, addr, reg, val); });
}

}  // namespace

void dravo_i2c_bus_clear(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_i2c_start(hw);
    uint32_t ctl = ReadCtl(hw);
    static_cast<void>(dravo_set_i2c_data(hw, &ctl, true));
    for (uint32_t pulse = 0; pulse < kBusClearPulses; ++pulse) {
        dravo_raise_i2c_clk(hw, &ctl);
        dravo_usec_delay(kClockHigh);
        dravo_lower_i2c_clk(hw, &ctl);
        dravo_usec_delay(kClockLow);
    }
    dravo_i2c_start(hw);
    dravo_i2c_stop(hw);
}

int32_t dravo_read_i2c_byte_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data) {
    return dravo_read_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, true);
}

int32_t dravo_read_i2c_byte_generic_unlocked(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data) {
    return dravo_read_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, false);
}

int32_t dravo_write_i2c_byte_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data) {
    return dravo_write_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, true);
}

int32_t dravo_write_i2c_byte_generic_unlocked(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data) {
    return dravo_write_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, false);
}

int32_t dravo_read_i2c_eeprom_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data) {
    DRAVO_DEBUGFUNC();
    return dravo_read_i2c_byte(hw, byte_offset, DRAVO_I2C_EEPROM_DEV_ADDR, eeprom_data);
}

int32_t dravo_write_i2c_eeprom_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t eeprom_data) {
    DRAVO_DEBUGFUNC();
    return dravo_write_i2c_byte(hw, byte_offset, DRAVO_I2C_EEPROM_DEV_ADDR, eeprom_data);
}

int32_t dravo_read_i2c_sff8472_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data) {
    DRAVO_DEBUGFUNC();
    return dravo_read_i2c_byte(hw, byte_offset, DRAVO_I2C_EEPROM_DEV_ADDR2, sff8472_data);
}

int32_t dravo_read_i2c_combined_generic(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val) {
    return dravo_read_i2c_combined_generic_int(hw, addr, reg, val, true);
}

int32_t dravo_read_i2c_combined_generic_unlocked(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val) {
    return dravo_read_i2c_combined_generic_int(hw, addr, reg, val, false);
}

int32_t dravo_write_i2c_combined_generic(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val) {
    return dravo_write_i2c_combined_generic_int(hw, addr, reg, val, true);
}

int32_t dravo_write_i2c_combined_generic_unlocked(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val) {
    return dravo_write_i2c_combined_generic_int(hw, addr, reg, val, false);
}
