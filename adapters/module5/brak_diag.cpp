// The 40G shared code's self-tests: register patterns, the NVM's first word and checksum, and the
// firmware loopback set-up.
#include "brak_diag.h"

#include "brak_common.h"
#include "brak_nvm.h"
#include "brak_osdep.h"

brak_diag_reg_test_info brak_reg_list[BRAK_DIAG_REG_ROWS] = {
    {0x104000, 0x0000FFBF, 1, 4},  // one per transmit queue
    {0x38000, 0x00000FFF, 3, 0x80},
    {0x30000, 0x00000FFF, 1, 4},  // these three: one per MSI-X vector after the first
    {0x30800, 0x00000FFF, 1, 4},
    {0x31000, 0x00000FFF, 1, 4},
    {0x38400, 0x0000000C, 1, 0},
    {0x38500, 0x00001FFF, 1, 0},  // PF interrupt link list 0
    {0x35000, 0x000007FF, 1, 4},  // PF interrupt link lists
    {0x3C000, 0x000000FF, 1, 4},  // transmit queue interrupt causes
    {0x3A000, 0x000000FF, 1, 4},  // receive queue interrupt causes
    {0x38800, 0xF7F20000, 1, 0},  // PF interrupt cause enables
    {0, 0, 0, 0},
};

namespace {

constexpr uint32_t kDiagRegTxQueues = 0x104000;
constexpr uint32_t kDiagRegByVectors[] = {0x30000, 0x30800, 0x31000, 0x3A000, 0x3C000};
constexpr uint32_t kDiagRegPatternA = 0x5A5A5A5A;
constexpr uint32_t kDiagRegPatternB = 0xA5A5A5A5;
constexpr uint16_t kDiagNvmControlMask = 0xC0;
constexpr uint16_t kDiagNvmControlValid = 0x40;

// Writes a pattern and reads it back under the mask.
bool DiagRegPattern(brak_hw* hw, uint32_t reg, uint32_t mask, uint32_t pattern) {
    brak_wr32(hw, reg, pattern);
    return (brak_rd32(hw, reg) & mask) == pattern;
}

// Runs the four patterns and the restore on one register.
bool DiagRegOne(brak_hw* hw, uint32_t reg, uint32_t mask) {
    const uint32_t kept = brak_rd32(hw, reg);
    if (!DiagRegPattern(hw, reg, mask, mask & kDiagRegPatternA)) return false;
    if (!DiagRegPattern(hw, reg, mask, mask & kDiagRegPatternB)) return false;
    if (!DiagRegPattern(hw, reg, mask, 0)) return false;
    if (!DiagRegPattern(hw, reg, mask, mask)) return false;
    brak_wr32(hw, reg, kept);
    return brak_rd32(hw, reg) == kept;
}

}  // namespace

int32_t brak_diag_reg_test(brak_hw* hw) {
    for (brak_diag_reg_test_info* row = brak_reg_list; row->offset != 0; ++row) {
        if (row->offset == kDiagRegTxQueues && hw->func_caps.num_tx_qp != 0) row->elements = hw->func_caps.num_tx_qp;
        for (uint32_t by_vectors : kDiagRegByVectors) {
            if (row->offset == by_vectors && hw->func_caps.num_msix_vectors != 0)
                row->elements = hw->func_caps.num_msix_vectors - 1;
        }
        for (uint32_t j = 0; j < row->elements; ++j) {
            if (!DiagRegOne(hw, row->offset + j * row->stride, row->mask)) return BRAK_ERR_DIAG_TEST_FAILED;
        }
    }
    return BRAK_SUCCESS;
}

int32_t brak_diag_eeprom_test(brak_hw* hw) {
    uint16_t control = 0;
    if (brak_read_sr_word_shared(hw, 0, &control) != BRAK_SUCCESS) return BRAK_ERR_DIAG_TEST_FAILED;
    if ((control & kDiagNvmControlMask) != kDiagNvmControlValid) return BRAK_ERR_DIAG_TEST_FAILED;
    return brak_validate_nvm_checksum(hw, nullptr);
}

int32_t brak_diag_set_loopback(brak_hw* hw, uint32_t mode) {
    uint8_t a = 0, b = 0;
    switch (mode) {
        case 1:
            a = 0x03;
            break;
        case 2:
            a = 0x03;
            b = 0x01;
            break;
        case 4:
            a = 0x01;
            break;
        default:  // mode 3 and any other: both 0
            break;
    }
    constexpr uint8_t kDiagLoopbackByteC = 2;
    if (brak_aq_set_lb_modes(hw, a, b, kDiagLoopbackByteC, nullptr) != BRAK_SUCCESS) return BRAK_ERR_DIAG_TEST_FAILED;
    return BRAK_SUCCESS;
}

int32_t brak_diag_null_test() { return BRAK_SUCCESS; }
