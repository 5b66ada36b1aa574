// The 40G shared code's self-tests on the emulated 40G adapter: the register pattern test (the
// model's registers hold what is written; chosen bits can be stuck), the NVM test of shadow-RAM
// word 0 and the checksum, and the loopback set-up through the firmware.
#include <gtest/gtest.h>

#include <string>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_diag.h"
#include "../adapters/module5/brak_nvm.h"
#include "support/brakadapter.h"

namespace brakdiag_test {

namespace {

class BrakDiagTest : public BrakAdapterTest {
protected:
    // Opens with the PF register set and brings the rings and the NVM record up. The register list
    // keeps counts between runs: each test starts from the table's own first count.
    void Up(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Tools = false}));
        ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
        ASSERT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);
        brak_reg_list[0].elements = 1;
    }
};

// ---- register test ----

TEST_F(BrakDiagTest, RegTest_CountsComeFromTheCapabilitiesAndStayInTheList) {
    // The last of 64 transmit queue registers has a stuck bit: it is tested only when the function
    // capabilities give 64 queues.
    ASSERT_NO_FATAL_FAILURE(Up("reg_stuck_0x1040FC=high reg_stuck_bits_0x1040FC=0x1"));
    Hw().func_caps.num_tx_qp = 0;
    Hw().func_caps.num_msix_vectors = 0;
    EXPECT_EQ(brak_diag_reg_test(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(brak_reg_list[0].elements, 1u);

    Hw().func_caps.num_tx_qp = 64;
    Hw().func_caps.num_msix_vectors = 129;
    EXPECT_EQ(brak_diag_reg_test(&Hw()), BRAK_ERR_DIAG_TEST_FAILED);
    EXPECT_EQ(brak_reg_list[0].elements, 64u);

    // A later run without capability counts tests the 64 left in the row.
    Hw().func_caps.num_tx_qp = 0;
    EXPECT_EQ(brak_diag_reg_test(&Hw()), BRAK_ERR_DIAG_TEST_FAILED);
    brak_reg_list[0].elements = 1;
}

TEST_F(BrakDiagTest, RegTest_PassesAndRestoresEveryRegister) {
    ASSERT_NO_FATAL_FAILURE(Up());
    Hw().func_caps.num_tx_qp = 4;
    Hw().func_caps.num_msix_vectors = 3;
    Model().Poke(0x104000 + 4 * 3, 0x12345678);
    Model().Poke(0x3A000 + 4, 0x40001802);
    Model().Poke(0x38800, 0x00000001);
    EXPECT_EQ(brak_diag_reg_test(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Model().Peek(0x104000 + 4 * 3), 0x12345678u);
    EXPECT_EQ(Model().Peek(0x3A000 + 4), 0x40001802u);
    EXPECT_EQ(Model().Peek(0x38800), 0x00000001u);
    for (uint32_t row : {0x30000u, 0x30800u, 0x31000u, 0x3A000u, 0x3C000u}) {
        for (const brak_diag_reg_test_info& r : brak_reg_list) {
            if (r.offset == row) {
                EXPECT_EQ(r.elements, 2u) << std::hex << row;
            }
        }
    }
}

// Each way a tested bit can fail, and the pattern the register keeps.
TEST_F(BrakDiagTest, RegTest_StuckBitsFailAtTheirPattern) {
    const struct {
        const char* Stuck;
        uint32_t Register;
        uint32_t Left;  // the register's value after the failure
    } cases[] = {
        // Bit 3 stuck at 1 under 0xFFBF: the first pattern (0x5A1A) has it set, the second not.
        {"reg_stuck_0x104000=high reg_stuck_bits_0x104000=0x8", 0x104000, 0x0000FFBFu & 0xA5A5A5A5u},
        // Bit 1 stuck at 0: the first pattern (0x5A1A) has it set.
        {"reg_stuck_0x104000=low reg_stuck_bits_0x104000=0x2", 0x104000, 0x0000FFBFu & 0x5A5A5A5Au},
        // The last row: bit 31 stuck at 0 is clear in its first pattern (0x52520000), set in the second.
        {"reg_stuck_0x38800=low reg_stuck_bits_0x38800=0x80000000", 0x38800, 0xF7F20000u & 0xA5A5A5A5u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stuck);
        ASSERT_NO_FATAL_FAILURE(Up(c.Stuck));
        Hw().func_caps.num_tx_qp = 1;
        EXPECT_EQ(brak_diag_reg_test(&Hw()), BRAK_ERR_DIAG_TEST_FAILED);
        EXPECT_EQ(Model().Peek(c.Register), c.Left);
        CloseBrak();
    }
}

// ---- NVM test ----

TEST_F(BrakDiagTest, EepromTest_FirstWordThenChecksum) {
    const struct {
        const char* Keys;
        int32_t Result;
        bool ChecksumRead;
    } cases[] = {
        {"", BRAK_SUCCESS, true},
        {"sr_0x0=0x00C0", BRAK_ERR_DIAG_TEST_FAILED, false},
        {"sr_0x0=0x0000", BRAK_ERR_DIAG_TEST_FAILED, false},
        {"sr_0x3F=0x1234", BRAK_ERR_NVM_CHECKSUM, true},
        {"fault_0x0701=14", BRAK_ERR_DIAG_TEST_FAILED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys));
        // Shadow-RAM reads by admin command under the NVM resource, so that the reads can be counted.
        Hw().flags |= BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
        ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
        const uint32_t before = Commands(brak_aqc_opc_nvm_read);
        EXPECT_EQ(brak_diag_eeprom_test(&Hw()), c.Result);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_read) - before > 1, c.ChecksumRead);
        brak_release_nvm(&Hw());
        CloseBrak();
    }
}

// ---- loopback set-up ----

TEST_F(BrakDiagTest, SetLoopback_SendsTheModesBytes) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        uint32_t Mode;
        uint8_t A, B;
    } cases[] = {{1, 0x03, 0x00}, {2, 0x03, 0x01}, {3, 0x00, 0x00}, {4, 0x01, 0x00}, {0, 0, 0}, {7, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        EXPECT_EQ(brak_diag_set_loopback(&Hw(), c.Mode), BRAK_SUCCESS);
        const emu::EmuBrakDescriptor& sent = Adapter().LastByOpcode[brak_aqc_opc_set_lb_modes];
        EXPECT_EQ(sent.Byte(16), c.A);
        EXPECT_EQ(sent.Byte(17), c.B);
        EXPECT_EQ(sent.Byte(18), 2);
        EXPECT_EQ(sent.Byte(19), 1);
    }
    emu::EmuBrakFault fault;
    fault.ReturnCode = 14;
    fault.Forever = true;
    Adapter().Faults[brak_aqc_opc_set_lb_modes] = fault;
    EXPECT_EQ(brak_diag_set_loopback(&Hw(), 1), BRAK_ERR_DIAG_TEST_FAILED);
}

}  // namespace

}  // namespace brakdiag_test
