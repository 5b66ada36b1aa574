// The gigabit register tests against the emulated adapter: the pattern matrices of the MAC ids below
// 63, the reset values of the later parts, the PHY register test, stuck MAC and PHY bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagregs_test {

// Placed in the caller's offset before a run, so a test can tell an offset the register test wrote
// from one it left alone. The pattern variant stores 0xFFFFFFFF on a pass or the failing row's
// offset; the reset-value variant writes nothing there.
constexpr uint32_t kUntouched = 0x12345678;

class TambDiagRegsTest : public TambDiagNodeTest {
protected:
    // Derives Open's third argument from the KOP_INIT_TXRX bit, so the two always agree. With the
    // default flags of 0 the node opens without being set up for traffic, which the pattern tests
    // here use.
    void OpenNode(uint16_t device, const std::string& keys, uint32_t flags = 0) {
        Open(device, keys, (flags & KOP_INIT_TXRX) != 0, flags);
    }
    // Runs the table's register test with its progress and failure lines captured.
    uint32_t RunRegisterTest(uint32_t* offset, std::vector<std::string>* lines = nullptr, int32_t stop = 0,
                             uint32_t categories = 0x900000 | 0x100000) {
        DebugLogCapture log;
        // Capture starts once the node is already open, so lines logged while opening it never
        // enter the counts.
        log.Start(Host->host(), categories);
        // Goes through the node's function table, so the opened device id decides whether the
        // pattern or the reset-value variant runs. The stop flag is a local that nothing here
        // changes during the run: it is either clear or set from the beginning.
        const uint32_t status = Node->Functions.VrexFuncTestAdapterRegisters(Node, offset, &stop);
        std::vector<std::string> got = log.Lines(Host->host());
        if (lines != nullptr) *lines = got;
        return status;
    }
};

// Counts lines that contain the text anywhere, not occurrences: a line holding it twice counts
// once. A short text such as "CTRL Reg read" therefore matches whatever value follows it.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// ---- the pattern matrices ----

TEST_F(TambDiagRegsTest, Pattern_GoodAdapterPasses_PhyTestOnCopperFromMacId6) {
    struct Case {
        const char* Name;
        uint16_t Device;
        // Whether the PHY test must run. The two tula entries differ only in device id and show
        // that the fibre board skips it while the copper board does not.
        bool Phy;
    } cases[] = {
        {"oket", 0x0A01, false},          {"rimba", 0x0A02, false}, {"tula copper", 0x0A04, true},
        {"tula fibre", 0x0A44, false},    {"mokvlan", 0x0A13, true}, {"gormlan (CTRL only)", 0x0A16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, "");
        uint32_t offset = kUntouched;
        std::vector<std::string> lines;
        EXPECT_EQ(RunRegisterTest(&offset, &lines), KOP_SUCCESS);
        // A pass overwrites the sentinel with 0xFFFFFFFF, meaning that no register failed.
        EXPECT_EQ(offset, 0xFFFFFFFFu);
        EXPECT_EQ(CountLines(lines, "Testing PHY registers"), c.Phy ? 1u : 0u);
        EXPECT_EQ(CountLines(lines, "Resetting the adapter to clear bad values in registers"), 1u);
    }
}

TEST_F(TambDiagRegsTest, Pattern_StuckBitFailsNamingTheRowsOffset) {
    // In the keys, reg_stuck_ with an offset gives the level a register is stuck at, and
    // reg_stuck_bits_ with the same offset picks the bits. For example, high with 0x100 on 0x2808
    // makes bit 8 read as one even after a pattern that clears it.
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Offset;
    } cases[] = {
        {"rimba ring length", 0x0A02, "reg_stuck_0x2808=high reg_stuck_bits_0x2808=0x100", 0x2808},
        {"tula VLAN EtherType", 0x0A04, "reg_stuck_0x38=low", 0x38},
        {"mokvlan transmit tail", 0x0A13, "reg_stuck_0x3818=low reg_stuck_bits_0x3818=0x8000", 0x3818},
        // The oket keeps its receive ring base at its older offset.
        {"oket receive ring base", 0x0A01, "reg_stuck_0x110=high reg_stuck_bits_0x110=0x1000", 0x2800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        uint32_t offset = kUntouched;
        std::vector<std::string> lines;
        EXPECT_EQ(RunRegisterTest(&offset, &lines), VREX_REGISTER_TEST_FAILED);
        // The reported offset is the matrix row's, not the address that was accessed: the oket
        // case is stuck at 0x110 but must report 0x2800.
        EXPECT_EQ(offset, c.Offset);
        EXPECT_EQ(CountLines(lines, "MAC register test failed with"), 1u);
        // A failed MAC row ends the run before the PHY test. The tula and mokvlan cases prove it,
        // since both devices log this line when their MAC rows pass.
        EXPECT_EQ(CountLines(lines, "Testing PHY registers"), 0u);
        // The closing reset is needed after a failure too, because the rows tested up to then have
        // had patterns written to them.
        EXPECT_EQ(CountLines(lines, "Resetting the adapter to clear bad values in registers"), 1u);
    }
}

TEST_F(TambDiagRegsTest, Pattern_AdapterLeftAsFound_PassedOrFailed) {
    const std::pair<uint32_t, uint32_t> found[] = {
        {0x0038, 0x8100}, {0x2820, 0x0020}, {0x0410, 0x00602008}, {0x5204, 0xDEADBEEF}, {0x3808, 0x1000}};
    // The second pass fails at 0x3810, which is not among the compared registers, so the stuck bit
    // itself cannot disturb a value checked below.
    for (const char* keys : {"", "reg_stuck_0x3810=low reg_stuck_bits_0x3810=0x4"}) {
        SCOPED_TRACE(keys);
        OpenNode(0x0A04, keys);
        for (const auto& [reg, value] : found) ASSERT_EQ(KopWriteMacRegister32(Node->Handle, reg, value), KOP_SUCCESS);
        uint32_t offset = kUntouched;
        // The status is ignored on purpose: one pass succeeds and the other fails, and both must
        // restore the same values.
        RunRegisterTest(&offset);
        for (const auto& [reg, value] : found) {
            uint32_t now = 0;
            ASSERT_EQ(KopReadMacRegister32(Node->Handle, reg, &now), KOP_SUCCESS);
            EXPECT_EQ(now, value) << std::hex << reg;
        }
    }
}

TEST_F(TambDiagRegsTest, Pattern_MacIds53And54ReadCtrlOnly_EvenWhenItReadsZero) {
    for (uint16_t device : {0x0A16, 0x0A17}) {
        SCOPED_TRACE(device);
        // All 32 bits of register 0 are stuck low, so each read returns zero. The test must still
        // pass, because these MAC ids only read the register and do not judge its value.
        OpenNode(device, "reg_stuck_0x0=low reg_stuck_bits_0x0=0xFFFFFFFF");
        uint32_t offset = kUntouched;
        std::vector<std::string> lines;
        EXPECT_EQ(RunRegisterTest(&offset, &lines), KOP_SUCCESS);
        EXPECT_EQ(offset, 0xFFFFFFFFu);
        EXPECT_EQ(CountLines(lines, "CTRL Reg read: 0x00000000"), 3u);
        // No pattern row runs, which agrees with the empty matrix that _VrexTambPatternMatrix
        // returns for MAC id 53.
        EXPECT_EQ(CountLines(lines, "Testing register"), 0u);
    }
}

// Where the lines go: a failed row and the CTRL reads are failures (0x900000), but the chipset MACs
// (50 to 62) log their failed row as progress (0x100000) only, as they do stopping the adapter.
TEST_F(TambDiagRegsTest, Pattern_LogCategories) {
    // The failure bit is used alone here. The usual 0x900000 is 0x800000 | 0x100000 and so lets
    // progress lines through as well, which would hide the difference between the two mokvlan
    // cases.
    constexpr uint32_t kFailures = 0x800000, kProgress = 0x100000;
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Categories;
        // Expected line counts. Failed serves for two texts, the failure line and the "Last
        // register tested" line, because both must go to the same category.
        size_t Failed, Ctrl, Stopping;
    } cases[] = {
        {"tula row, failures", 0x0A04, "reg_stuck_0x38=low", kFailures, 1, 0, 0},
        {"mokvlan row, failures", 0x0A13, "reg_stuck_0x3818=low reg_stuck_bits_0x3818=0x8000", kFailures, 0, 0, 0},
        {"mokvlan row, progress", 0x0A13, "reg_stuck_0x3818=low reg_stuck_bits_0x3818=0x8000", kProgress, 1, 0, 1},
        {"gormlan CTRL, failures", 0x0A16, "reg_stuck_0x0=low reg_stuck_bits_0x0=0xFFFFFFFF", kFailures, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        uint32_t offset = kUntouched;
        std::vector<std::string> lines;
        RunRegisterTest(&offset, &lines, 0, c.Categories);
        EXPECT_EQ(CountLines(lines, "MAC register test failed with"), c.Failed);
        EXPECT_EQ(CountLines(lines, "Last register tested CSR offset"), c.Failed);
        EXPECT_EQ(CountLines(lines, "CTRL Reg read"), c.Ctrl);
        EXPECT_EQ(CountLines(lines, "Stopping the adapter"), c.Stopping);
    }
}

TEST_F(TambDiagRegsTest, Pattern_StopFlagEndsEveryRowAtOnce) {
    OpenNode(0x0A02, "reg_stuck_0x2808=high reg_stuck_bits_0x2808=0x100");
    uint32_t offset = kUntouched;
    // The same stuck bit fails with offset 0x2808 when the flag is clear. With the flag set
    // beforehand no row gets to report it, and the result is the same as a pass: a caller must
    // look at its own stop flag to tell the two apart.
    EXPECT_EQ(RunRegisterTest(&offset, nullptr, 1), KOP_SUCCESS);
    EXPECT_EQ(offset, 0xFFFFFFFFu);
}

// Pins which matrix each MAC id gets by its number of rows, so adding or removing a row means
// changing the size here too.
TEST_F(TambDiagRegsTest, Pattern_MatrixByMacId) {
    EXPECT_EQ(_VrexTambPatternMatrix(1).size(), 25u);
    EXPECT_EQ(_VrexTambPatternMatrix(7).size(), 19u);
    EXPECT_EQ(_VrexTambPatternMatrix(50).size(), 17u);
    EXPECT_EQ(_VrexTambPatternMatrix(53).size(), 0u);
    EXPECT_EQ(_VrexTambPatternMatrix(50)[6].Count, 32u);
}

// ---- the reset values ----

TEST_F(TambDiagRegsTest, ResetValues_EveryLaterPartPasses) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
    } cases[] = {
        {"brindo", 0x0A1F, ""},       {"zaltu", 0x0A20, ""},
        {"hespa", 0x0A21, ""},        {"pondo", 0x0A22, ""},
        {"ploda", 0x0A23, ""},        {"yelk", 0x0A24, ""},
        {"tebb", 0x0A25, ""},         {"frusk", 0x0A26, ""},
        {"tebb wake-up board", 0x0A8F, ""},
        {"flashless yelk wake-up board", 0x0A90, "flashless=1"},
        {"serdes brindo", 0x0A1F, "link_mode=serdes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, KOP_INIT_TXRX);  // the PHYs of the later parts answer once set up
        uint32_t offset = kUntouched;
        EXPECT_EQ(RunRegisterTest(&offset), KOP_SUCCESS);
        // The sentinel survives even a pass, so callers of this variant must rely on the status
        // alone.
        EXPECT_EQ(offset, kUntouched);
    }
}

TEST_F(TambDiagRegsTest, ResetValues_StuckBitFails_OnlyWhereTheRowIsChecked) {
    // Cases come in pairs with the same stuck bit on a part that checks the row and one that does
    // not. On Frusk, row 15 expects 0x00400000 under a full mask, so bit 0x2 stuck high gives at
    // least 0x00400002 and fails. On Yelk the row is already flagged as done and the same bit goes
    // unnoticed.
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"pondo flow-control address", 0x0A22, "reg_stuck_0x28=low", VREX_REGISTER_TEST_FAILED},
        // Row 15 (0x100) is checked on the Frusk part only.
        {"frusk receive control", 0x0A26, "reg_stuck_0x100=high reg_stuck_bits_0x100=0x2", VREX_REGISTER_TEST_FAILED},
        {"yelk receive control", 0x0A24, "reg_stuck_0x100=high reg_stuck_bits_0x100=0x2", KOP_SUCCESS},
        // The wake-up rows on the boards that check them.
        {"tebb wake-up board", 0x0A8F, "reg_stuck_0x5800=high reg_stuck_bits_0x5800=0x1", VREX_REGISTER_TEST_FAILED},
        {"tebb", 0x0A25, "reg_stuck_0x5800=high reg_stuck_bits_0x5800=0x1", KOP_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, KOP_INIT_TXRX);
        uint32_t offset = kUntouched;
        std::vector<std::string> lines;
        EXPECT_EQ(RunRegisterTest(&offset, &lines), c.Status);
        EXPECT_EQ(offset, kUntouched);  // this variant names no offset
        EXPECT_EQ(CountLines(lines, "not expected value"), c.Status == KOP_SUCCESS ? 0u : 1u);
        // The reset is logged once whether the comparison then passes or fails.
        EXPECT_EQ(CountLines(lines, "Issuing a ctrl.reset to reset the register set"), 1u);
    }
}

// The test resets the MAC before it compares: values a driver left in the checked registers are no
// failure.
TEST_F(TambDiagRegsTest, ResetValues_ValuesLeftInTheRegistersAreResetFirst) {
    OpenNode(0x0A22, "", KOP_INIT_TXRX);
    // VLAN ether type (0x38) and the flow-control refresh (0x170) away from their reset values.
    ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x38, 0x88A888A8), KOP_SUCCESS);
    // Asserted, because a write that did not land would leave the reset value in place and the run
    // would pass without proving anything.
    ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x170, 0x1234), KOP_SUCCESS);
    uint32_t offset = kUntouched;
    std::vector<std::string> lines;
    EXPECT_EQ(RunRegisterTest(&offset, &lines), KOP_SUCCESS);
    EXPECT_EQ(CountLines(lines, "not expected value"), 0u);
}

TEST_F(TambDiagRegsTest, ResetValues_MatrixByMacId) {
    struct Row {
        uint32_t Index;
        uint32_t Mask;
        uint32_t Expected;
        // Expected ResultFlag. A row that starts at 1 counts as already done and is skipped; 0
        // means it will be compared.
        uint8_t Done;
    };
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        // Only rows that are telling for the part are listed; the others of its matrix are not
        // checked here.
        std::vector<Row> Rows;
    } cases[] = {
        {"brindo", 0x0A1F, "", {{1, 0xE923B03F, 0, 0}, {2, 0xFFFF80F0, 0x10, 0}, {4, 0xFFFFFFB0, 0, 0}}},
        {"pondo", 0x0A22, "", {{1, VREX_TAMB_CTRL_EXT_RESET_MASK_LATER, 0, 0}, {2, 0xFFFF80F0, 0x00080010, 0}}},
        {"ploda", 0x0A23, "", {{2, 0xFFFF80F0, 0x00080010, 0}, {4, 0xFFFFFFB0, 0, 1}, {11, 0xFFFF0000, 0, 1}}},
        {"yelk", 0x0A24, "",
         {{2, 0xFFFF80F0, 0x10, 1}, {3, 3, 3, 0}, {4, 0, 0, 0}, {11, 0xFFFF0000, 0, 1}, {12, 0xFFFFFFFF, 0, 1},
          {15, 0xFFFFFFFF, 0x00400000, 1}}},
        {"flashless yelk: row 3 a copy of row 2", 0x0A24, "flashless=1", {{3, 0xFFFF80F0, 0x10, 1}}},
        {"tebb", 0x0A25, "", {{3, 0xFFFF80F0, 0x10, 1}, {12, 0xFFFFFFFF, 0, 1}, {13, 0xFFFFFFFF, 0x00041804, 1}}},
        {"tebb wake-up board", 0x0A8F, "",
         {{12, 0xFFFFFFFF, 0, 0}, {13, 0xFFFFFFFF, 0x00041804, 0}, {14, 0xFFFFFFFF, 8, 0}}},
        {"frusk", 0x0A26, "",
         {{0, 0xFFF7FF7F, 0x08140641, 0}, {2, 0xFFFF80F0, 0x04082B40, 1}, {12, 0xFFFFFFFB, 0, 1},
          {15, 0xFFFFFFFF, 0x00400000, 0}, {16, 0xFFFFFFFF, 0xA40400F8, 0}, {17, 0xFFFFFFFF, 0, 0},
          {18, 0xFFFFFFFF, 0x62004003, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, KOP_INIT_FLASH);  // the flash id decides rows 3 and 12-14 of Yelk
        // The caller owns this copy and leaves it uninitialised, so _VrexTambResetValueMatrix must
        // fill every row. It needs room for all 19; the Frusk case reads the last, index 18.
        VREX_REGISTER_TEST_ENTRY rows[19];
        _VrexTambResetValueMatrix(Node, rows);
        for (const Row& r : c.Rows) {
            SCOPED_TRACE(r.Index);
            EXPECT_EQ(rows[r.Index].CompareMask, r.Mask);
            EXPECT_EQ(rows[r.Index].ExpectedValue, r.Expected);
            EXPECT_EQ(rows[r.Index].ResultFlag, r.Done);
        }
    }
    // The shared matrix itself is never changed.
    EXPECT_EQ(BrindoResetValueMatrix[1].CompareMask, 0xE923B03Fu);
    // The Frusk case above got row 15 with the flag cleared to 0. Finding 1 here shows that the
    // change went into the caller's copy and cannot leak into the next device's run.
    EXPECT_EQ(BrindoResetValueMatrix[15].ResultFlag, 1u);
}

TEST_F(TambDiagRegsTest, ResetValues_FlashlessYelkBoardChecksTheWakeUpRowsWith0x5B78Bit7) {
    for (const bool bit : {false, true}) {
        SCOPED_TRACE(bit);
        OpenNode(0x0A90, "flashless=1");
        // Written straight into the emulated adapter after the open, so that opening cannot
        // overwrite it, and before the matrix is built, because that is when the bit is looked at.
        // 0x80 is bit 7.
        Model().WriteDword(0x5B78, bit ? 0x80 : 0);
        VREX_REGISTER_TEST_ENTRY rows[19];
        _VrexTambResetValueMatrix(Node, rows);
        // Bit set means flag 0, so the wake-up rows are compared; bit clear leaves them flagged as
        // done.
        EXPECT_EQ(rows[12].ResultFlag, bit ? 0u : 1u);
        EXPECT_EQ(rows[14].ResultFlag, bit ? 0u : 1u);
    }
}

// ---- the PHY register test ----

TEST_F(TambDiagRegsTest, Phy_ThreeAttemptsThenTheLastFailure) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Flags;  // the chipset LAN's PHY type is known once set up for traffic
        uint32_t Status;
        // Attempts are counted by their reset lines, one for each attempt, including a first one
        // that succeeds. With "low:1" only the first read is wrong, so attempt one fails, attempt
        // two passes and the count is 2.
        size_t Attempts;
        const char* Reset;
    } cases[] = {
        {"no reset value, full reset", 0x0A04, "phy_stuck_4=low phy_stuck_bits_4=0x20", 0, VREX_PHY_REGISTER_TEST_FAILED, 3,
         "Perform full adapter RESET to reset PHY"},
        {"write not kept, full reset", 0x0A04, "phy_stuck_4=high phy_stuck_bits_4=0x2", 0, VREX_PHY_WRITE_FAILED, 3,
         "Perform full adapter RESET to reset PHY"},
        {"first read only, full reset", 0x0A04, "phy_stuck_4=low:1 phy_stuck_bits_4=0x20", 0, KOP_SUCCESS, 2,
         "Perform full adapter RESET to reset PHY"},
        {"no reset value, soft reset", 0x0A13, "phy_stuck_4=low phy_stuck_bits_4=0x100", KOP_INIT_TXRX, VREX_PHY_REGISTER_TEST_FAILED, 3,
         "Soft reset the PHY"},
        {"good, soft reset", 0x0A13, "", KOP_INIT_TXRX, KOP_SUCCESS, 1, "Soft reset the PHY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, c.Flags);
        DebugLogCapture log;
        log.Start(Host->host(), 0x900000 | 0x100000);
        // Called directly instead of through the function table, so no MAC rows run first and the
        // status is that of the last PHY attempt. In the "write not kept" case bit 0x2 is stuck
        // high, so a test value ending in 0xC61 reads back ending in 0xC63.
        EXPECT_EQ(_VrexTambTestPhyRegisters(Node), c.Status);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_EQ(CountLines(lines, c.Reset), c.Attempts);
        // Register 4 is not left holding the test value.
        uint16_t advertised = 0;
        // Asserted, because a failed read would leave the variable at 0 and the comparison below
        // would pass for the wrong reason.
        ASSERT_EQ(KopReadPhyRegister16(Node->Handle, 4, &advertised), KOP_SUCCESS);
        // The mask drops the top four bits, so a leftover test value is recognised whatever those
        // bits hold.
        EXPECT_NE(advertised & 0x0FFF, 0x0C61);
    }
}

}  // namespace tambdiagregs_test
