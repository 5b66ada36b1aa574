// The 40G shared code's self-tests for an opened adapter: a pattern test over a fixed list of PF
// registers, an NVM test of shadow-RAM word 0 and the checksum, a loopback set-up through the
// firmware and a test that always passes. Each answers 0, or BRAK_ERR_DIAG_TEST_FAILED for a
// failed test.
#pragma once

#include <cstdint>

#include "brak_type.h"

constexpr int32_t BRAK_ERR_DIAG_TEST_FAILED = -62;

// One row of the register list: the first register, the bits tested, how many registers and the
// byte stride between them.
struct brak_diag_reg_test_info {
    uint32_t offset;
    uint32_t mask;
    uint32_t elements;
    uint32_t stride;
};

// The rows tested, ended by a row with offset 0. Some counts are taken from the function
// capabilities when a test runs and stay in the row for later runs.
constexpr uint32_t BRAK_DIAG_REG_ROWS = 12;
extern brak_diag_reg_test_info brak_reg_list[BRAK_DIAG_REG_ROWS];

int32_t brak_diag_reg_test(brak_hw* hw);
int32_t brak_diag_eeprom_test(brak_hw* hw);
int32_t brak_diag_set_loopback(brak_hw* hw, uint32_t mode);
int32_t brak_diag_null_test();
