// The 10G I2C master against the module cage of the emulated 10G adapter, on both line layouts (the
// Tovik register at 0x28, the Sarvo family's at 0x15F5C with bit-bang enable and driver releases):
// module EEPROM reads and writes, clock stretching, a missing acknowledge recovered by the bus clear
// and retried, the retry limits and pauses, the semaphore, and the combined protocol. Every pause is
// on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_i2c.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_swfw_tovik.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravostate.h"
#include "support/dravohw.h"
#include "support/loglines.h"

namespace dravo_i2c_test {

namespace {

constexpr uint16_t kTovik = kDravoHwTovik;  // line register 0x28
constexpr uint16_t kSarvo = kDravoHwSarvo;  // line register 0x15F5C
constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kPortPhyBit = 0x2;
constexpr uint8_t kRetimer = 0xBE;

class DravoI2cTest : public DravoHwTest {
protected:
    // Opens the function of the device with the keys added, its record as the generation's
    // initialiser starts it, with the Tovik semaphore routines; transfers hold the port's PHY bit.
    void Open(uint16_t device_id, const std::string& keys = "") {
        CloseDravo();
        ASSERT_NO_FATAL_FAILURE(OpenHw(device_id, keys));
        hw = &Hw();
        hw->mac.ops.acquire_swfw_sync = dravo_acquire_swfw_sync_Tovik;
        hw->mac.ops.release_swfw_sync = dravo_release_swfw_sync_Tovik;
        hw->phy.phy_semaphore_mask = kPortPhyBit;
    }

    emu::EmuDravoI2c& Cage() { return emu::DravoI2c(Model()); }
    // Transfers started for writing to the address: one per attempt of a read or write.
    size_t Attempts(uint8_t address) {
        const auto& sent = Cage().Bus.WriteAddresses;
        return static_cast<size_t>(std::count(sent.begin(), sent.end(), address));
    }
    bool SemaphoreHeld() { return (Adapter().SwFwSync & kPortPhyBit) != 0; }

    dravo_hw* hw = nullptr;
};

struct Layout {
    const char* Name;
    uint16_t Device;
    const char* Keys;
};
const Layout kLayouts[] = {
    {"Tovik", kTovik, ""},
    {"Tovik, module stretching the clock", kTovik, "i2c_stretch=5"},
    {"Sarvo", kSarvo, ""},
    {"Sarvo, module stretching the clock", kSarvo, "i2c_stretch=5"},
};

}  // namespace

TEST_F(DravoI2cTest, ModuleEeprom_ReadsAndWritesThroughTheSlots_OnBothLayouts) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.Name);
        ASSERT_NO_FATAL_FAILURE(Open(layout.Device, std::string("module=sfp_sr ") + layout.Keys));
        uint8_t byte = 0xEE;
        ASSERT_EQ(dravo_read_i2c_eeprom(hw, 0, &byte), DRAVO_SUCCESS);
        EXPECT_EQ(byte, 0x03);  // SFP identifier
        ASSERT_EQ(hw->phy.ops.read_i2c_sff8472(hw, 96, &byte), DRAVO_SUCCESS);
        EXPECT_EQ(byte, 0x1E);  // diagnostics page: temperature high byte
        ASSERT_EQ(dravo_write_i2c_eeprom(hw, 0x80, 0x5A), DRAVO_SUCCESS);
        EXPECT_EQ(Cage().Identification->Bytes[0x80], 0x5A);
        ASSERT_EQ(dravo_read_i2c_byte(hw, 0x80, DRAVO_I2C_EEPROM_DEV_ADDR, &byte), DRAVO_SUCCESS);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(Attempts(DRAVO_I2C_EEPROM_DEV_ADDR), 3u);  // no retries
        EXPECT_FALSE(SemaphoreHeld());
        if (std::string(layout.Keys).empty()) {
            EXPECT_EQ(Cage().Bus.Stretches, 0u);
        } else {
            EXPECT_GT(Cage().Bus.Stretches, 0u);
        }
        // After the stop both lines are released; the Sarvo layout also leaves bit-bang mode with
        // both drivers released, the Tovik layout has no such bits and none were written.
        if (layout.Device == kSarvo) {
            EXPECT_EQ(Model().Peek(0x15F5C) & 0x2F00u, 0x2E00u);
        } else {
            EXPECT_EQ(Model().Peek(0x28), 0xAu);
        }
    }
}

// A byte the module does not acknowledge: the bus clear runs and the transfer is retried.
TEST_F(DravoI2cTest, MissingAcknowledge_RecoveredByTheBusClearAndRetried) {
    for (uint16_t device : {kTovik, kSarvo}) {
        SCOPED_TRACE(device);
        // The first byte (the address) of the read's first attempt.
        ASSERT_NO_FATAL_FAILURE(Open(device, "module=sfp_sr i2c_noack=noack:1"));
        uint8_t byte = 0;
        const uint64_t start = Now();
        ASSERT_EQ(dravo_read_i2c_eeprom(hw, 0, &byte), DRAVO_SUCCESS);
        EXPECT_EQ(byte, 0x03);
        EXPECT_EQ(Attempts(DRAVO_I2C_EEPROM_DEV_ADDR), 2u);
        EXPECT_GE(Now() - start, 100 * kMs);  // the locked read pauses before its retry
        EXPECT_FALSE(SemaphoreHeld());

        // The data byte of a write's first attempt (address 0, offset 1, data 2).
        ASSERT_NO_FATAL_FAILURE(Open(device, "module=sfp_sr i2c_noack=noack:1@2"));
        ASSERT_EQ(dravo_write_i2c_eeprom(hw, 0x81, 0x77), DRAVO_SUCCESS);
        EXPECT_EQ(Cage().Identification->Bytes[0x81], 0x77);
        EXPECT_EQ(Attempts(DRAVO_I2C_EEPROM_DEV_ADDR), 2u);
        EXPECT_FALSE(SemaphoreHeld());
    }
}

// Reads that fail every attempt: the number of attempts by MAC type and module probe, and the
// 100 ms pause after each failed attempt of a locked read only.
TEST_F(DravoI2cTest, FailingRead_AttemptsAndPausesByMacTypeProbeAndLock) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t SfpType;
        uint8_t Offset;
        bool Locked;
        size_t Attempts;
    } cases[] = {
        {"Tovik, locked", kTovik, DRAVO_SFP_TYPE_UNKNOWN, 1, true, 11},
        {"Tovik, unlocked", kTovik, DRAVO_SFP_TYPE_UNKNOWN, 1, false, 11},
        {"Sarvo, locked", kSarvo, DRAVO_SFP_TYPE_UNKNOWN, 1, true, 4},
        {"Sarvo, unlocked", kSarvo, DRAVO_SFP_TYPE_UNKNOWN, 1, false, 4},
        {"Sarvo, byte 0 with the module type not yet known", kSarvo, DRAVO_SFP_TYPE_UNKNOWN, 0, true, 4},
        {"Sarvo, module probe", kSarvo, DRAVO_SFP_TYPE_NOT_PRESENT, 0, true, 11},
        {"Sarvo, module probe unlocked", kSarvo, DRAVO_SFP_TYPE_NOT_PRESENT, 0, false, 11},
        {"Sarvo, byte 1 while probing", kSarvo, DRAVO_SFP_TYPE_NOT_PRESENT, 1, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));  // empty cage: nobody acknowledges
        hw->phy.sfp_type = c.SfpType;
        uint8_t byte = 0xEE;
        const uint64_t start = Now();
        const int32_t status = c.Locked ? dravo_read_i2c_byte(hw, c.Offset, DRAVO_I2C_EEPROM_DEV_ADDR, &byte)
                                        : dravo_read_i2c_byte_unlocked(hw, c.Offset, DRAVO_I2C_EEPROM_DEV_ADDR, &byte);
        const uint64_t elapsed = Now() - start;
        EXPECT_EQ(status, DRAVO_ERR_I2C);
        EXPECT_EQ(byte, 0);
        EXPECT_EQ(Attempts(DRAVO_I2C_EEPROM_DEV_ADDR), c.Attempts);
        const uint64_t pauses = c.Locked ? c.Attempts : 0;
        EXPECT_GE(elapsed, pauses * 100 * kMs);
        EXPECT_LT(elapsed, (pauses + 1) * 100 * kMs);
        EXPECT_FALSE(SemaphoreHeld());
    }
}

// The retry lines of failing transfers: a retry line after each attempt but the last, then the error.
TEST_F(DravoI2cTest, FailingTransfers_LogRetriesThenTheError) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo));
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    uint8_t byte = 0;
    EXPECT_EQ(dravo_read_i2c_byte(hw, 1, DRAVO_I2C_EEPROM_DEV_ADDR, &byte), DRAVO_ERR_I2C);
    EXPECT_EQ(dravo_write_i2c_byte(hw, 1, DRAVO_I2C_EEPROM_DEV_ADDR, 1), DRAVO_ERR_I2C);
    EXPECT_EQ(dravo_write_i2c_combined_generic(hw, kRetimer, 0x12AD, 1), DRAVO_ERR_I2C);
    std::vector<std::string> errors;
    for (const std::string& line : log.Lines(Host->host()))
        if (line.find(" error") != std::string::npos) errors.push_back(line);
    const std::string read = "dravo_read_i2c_byte_generic_int: I2C byte read error";
    const std::string write = "dravo_write_i2c_byte_generic_int: I2C byte write error";
    const std::string combined = "dravo_write_i2c_combined_generic_int: I2C byte write combined error";
    EXPECT_EQ(errors, (std::vector<std::string>{read + " - Retrying.", read + " - Retrying.", read + " - Retrying.",
                                                read + ".", write + " - Retrying.", write + ".",
                                                combined + " - Retrying.", combined + "."}));
}

TEST_F(DravoI2cTest, FailingWrite_TriesTwiceUnderOneHoldOfTheSemaphore) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo));
    EXPECT_EQ(dravo_write_i2c_byte(hw, 5, DRAVO_I2C_EEPROM_DEV_ADDR, 1), DRAVO_ERR_I2C);
    EXPECT_EQ(Attempts(DRAVO_I2C_EEPROM_DEV_ADDR), 2u);
    EXPECT_FALSE(SemaphoreHeld());
}

// Lines that do not work: a data line stuck low fails the first bit that must read back high; a
// clock held low is waited for a bounded time, then the transfer goes on and fails unacknowledged.
TEST_F(DravoI2cTest, StuckLines_FailTheTransferAndReturn) {
    for (const char* stuck : {"data", "clock"}) {
        SCOPED_TRACE(stuck);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvo, std::string("module=sfp_sr i2c_stuck=") + stuck));
        uint8_t byte = 0xEE;
        EXPECT_EQ(dravo_read_i2c_byte_unlocked(hw, 1, DRAVO_I2C_EEPROM_DEV_ADDR, &byte), DRAVO_ERR_I2C);
        EXPECT_EQ(byte, 0);
        EXPECT_EQ(Cage().Identification->BytesRead, 0u);
    }
}

// Another driver holds the register semaphore for good: every locked transfer fails before touching
// the lines.
TEST_F(DravoI2cTest, SemaphoreRefused_NoBusActivity) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "module=sfp_sr i2c_combined=0xBE smbi=held"));
    uint8_t byte = 0;
    uint16_t word = 0;
    EXPECT_EQ(dravo_read_i2c_byte(hw, 0, DRAVO_I2C_EEPROM_DEV_ADDR, &byte), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_write_i2c_byte(hw, 0, DRAVO_I2C_EEPROM_DEV_ADDR, 1), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_read_i2c_combined_generic(hw, kRetimer, 0x12AD, &word), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_write_i2c_combined_generic(hw, kRetimer, 0x12AD, 1), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(Cage().Bus.StartConditions, 0u);
    // The unlocked forms do not ask for it.
    EXPECT_EQ(dravo_read_i2c_byte_unlocked(hw, 0, DRAVO_I2C_EEPROM_DEV_ADDR, &byte), DRAVO_SUCCESS);
    EXPECT_EQ(byte, 0x03);
}

TEST_F(DravoI2cTest, Combined_WritesAndReadsRegistersWithTheirChecksum) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "i2c_combined=0xBE"));
    emu::EmuDravoCombinedSlave& retimer = *Cage().Combined;
    // Registers whose high bits reach every bit of the first byte, values whose checksum folds a carry.
    const struct {
        uint16_t Reg, Value;
    } cases[] = {{0x12AD, 0x8000}, {0x7FFF, 0xFFFF}, {0x0001, 0x00FE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reg);
        ASSERT_EQ(dravo_write_i2c_combined_generic(hw, kRetimer, c.Reg, c.Value), DRAVO_SUCCESS);
        EXPECT_EQ(retimer.Registers[c.Reg], c.Value);
        uint16_t value = 0;
        ASSERT_EQ(dravo_read_i2c_combined_generic_unlocked(hw, kRetimer, c.Reg, &value), DRAVO_SUCCESS);
        EXPECT_EQ(value, c.Value);
    }
    retimer.Registers[0x1AAD] = 0x1234;
    uint16_t value = 0;
    ASSERT_EQ(dravo_read_i2c_combined_generic(hw, kRetimer, 0x1AAD, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    ASSERT_EQ(dravo_write_i2c_combined_generic_unlocked(hw, kRetimer, 0x1AB0, 9), DRAVO_SUCCESS);
    EXPECT_EQ(retimer.Registers[0x1AB0], 9);
    EXPECT_EQ(retimer.Writes, 4u);
    EXPECT_EQ(retimer.Reads, 4u);
    EXPECT_EQ(retimer.BadChecksums, 0u);
    EXPECT_EQ(Attempts(kRetimer), 8u);  // no retries
    EXPECT_FALSE(SemaphoreHeld());
}

// The checksum byte of a read's answer is read and not compared.
TEST_F(DravoI2cTest, CombinedRead_DoesNotCompareTheAnswersChecksum) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "i2c_combined=0xBE"));
    Cage().Combined->Registers[0x12B0] = 5;
    Cage().Combined->WrongAnswerChecksum = true;
    uint16_t value = 0;
    ASSERT_EQ(dravo_read_i2c_combined_generic(hw, kRetimer, 0x12B0, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(Attempts(kRetimer), 1u);
}

// Nobody at the address: four read attempts, two write attempts, then the I2C failure.
TEST_F(DravoI2cTest, CombinedWithoutAnswer_FailsAfterItsAttempts) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "i2c_combined=0xBE"));
    uint16_t value = 0;
    EXPECT_EQ(dravo_read_i2c_combined_generic(hw, 0xBC, 0x12B0, &value), DRAVO_ERR_I2C);
    EXPECT_EQ(Attempts(0xBC), 4u);
    EXPECT_EQ(dravo_write_i2c_combined_generic(hw, 0xBA, 0x12B0, 1), DRAVO_ERR_I2C);
    EXPECT_EQ(Attempts(0xBA), 2u);
    EXPECT_FALSE(SemaphoreHeld());
}

// A byte of the frame not acknowledged once: the bus clear and one more attempt complete the access.
TEST_F(DravoI2cTest, CombinedMissingAcknowledge_Retried) {
    // Bytes of the write: address 0, register high 1, register low 2, value 3 and 4, checksum 5.
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "i2c_combined=0xBE i2c_noack=noack:1@5"));
    ASSERT_EQ(dravo_write_i2c_combined_generic(hw, kRetimer, 0x12AD, 0x8000), DRAVO_SUCCESS);
    EXPECT_EQ(Cage().Combined->Registers[0x12AD], 0x8000);
    EXPECT_EQ(Attempts(kRetimer), 2u);
}

}  // namespace dravo_i2c_test
