// The serial flash chip table: look-ups of built-in rows, the external rows of "fparts.txt"
// (loading, malformed files, replacing and dropping the table) and rows that stay what they
// were found as.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kop.h"
#include "support/testhost.h"

namespace kopflashchip_test {

namespace {

// The debug output of the code under test ends up in this file of the test host, where Log() picks
// it up.
constexpr const char* kOsLog = "/var/log/jaqfreebsd.log";

class ChipTableTest : public ::testing::Test {
protected:
    // The external table lives in globals that outlast a test, so it is dropped before as well as
    // after each one. Without that, rows loaded by one test could answer the look-ups of the next.
    void SetUp() override {
        _KopResetDebugState();
        KopDisableExternalFlashTable();
        KopSetDebugPrintMask(KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES);
    }
    void TearDown() override {
        KopDisableExternalFlashTable();
        _KopResetDebugState();
    }
    void WriteParts(const std::string& text) { host->SetFileContents(KOP_EXTERNAL_FLASH_FILE, text); }
    // Resets the debug state before it reads the file, so the tests call it after the look-ups and
    // loads whose lines they want to see.
    std::string Log() {
        _KopResetDebugState();
        return host->FileContents(kOsLog);
    }
    // The look-up gets the address of this function's own copy of the id and may rewrite it;
    // id_out hands the rewritten id back while the caller's value stays as it was. The returned
    // row is meaningful even when found is false.
    static const KOP_FLASH_CHIP* Find(uint16_t id, bool* found = nullptr, uint16_t* id_out = nullptr) {
        const KOP_FLASH_CHIP* row = nullptr;
        bool result = _KopFindFlashChip(&id, &row);
        if (found != nullptr) *found = result;
        if (id_out != nullptr) *id_out = id;
        return row;
    }

    TestHost host;
};

TEST_F(ChipTableTest, FindFlashChip_BuiltInIds_AnswerTheirRowsAndUnknownIdsTheGenericRow) {
    // id_after is the id as the look-up leaves it. For 0x1234 the answer is false, yet the id
    // becomes 0xFDFD and the row is the generic one, so a caller that needs to know about a miss
    // must look at the result and not at the row.
    struct Case {
        uint16_t id;
        bool found;
        uint16_t id_after;
        const char* name;
    } cases[] = {
        {0xFDFD, true, 0xFDFD, "Generic JEDEC Flash"},  {0x1F65, true, 0x1F65, "Atmel 25F512"},
        {0xBF41, true, 0xBF41, "SST 25VF016B"},         {0xBF86, true, 0xBF86, "Protected SST Flash"},
        {0xC840, true, 0xC840, "GigaDevice GD25Q127C"}, {0x1234, false, 0xFDFD, "Generic JEDEC Flash"},
    };
    for (const Case& c : cases) {
        bool found = false;
        uint16_t id = 0;
        const KOP_FLASH_CHIP* row = Find(c.id, &found, &id);
        ASSERT_NE(row, nullptr) << std::hex << c.id;
        EXPECT_EQ(found, c.found) << std::hex << c.id;
        EXPECT_EQ(id, c.id_after) << std::hex << c.id;
        EXPECT_STREQ(row->Name, c.name) << std::hex << c.id;
        EXPECT_EQ(row->Id, c.id_after) << std::hex << c.id;
    }
    EXPECT_NE(Log().find("Trying to find FlashID: 0x1234\n"), std::string::npos);
}

TEST_F(ChipTableTest, EnableExternalTable_ReadsGoodLinesAfterTheBuiltInRows) {
    // Lines that start with a semicolon, are empty or hold just blanks are skipped. The long line
    // tries what is tolerated: a leading tab, no blank after a comma, blanks behind the name and
    // text after the last field. The last line has no newline and still counts.
    WriteParts(
        "; extra parts\n"
        "\n"
        "  \t\n"
        "0xBF41, 4096, 0, 0, Duplicate of a built-in part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n"
        "\t0x1ABCD, 1048576, 4096,65536, Tarn Test Part  , 1, 0x1C7, 0x20, 0xD8, 0x0B, 0xAD, 0x15006, 1 more text\n"
        "0x4242, 0, 4096, 0, Second Part, 2, 0, 0x20, 0, 0x03, 0x02, 0x06, 0");
    ASSERT_EQ(KopEnableExternalFlashTable(), KOP_SUCCESS);
    // The duplicate of 0xBF41 is counted and stored too; it merely loses the look-up to the
    // built-in row.
    EXPECT_EQ(Global_FlashChipTableExternalSize, 3u);
    ASSERT_NE(Global_FlashChipTableExternal, nullptr);

    EXPECT_STREQ(Find(0xBF41)->Name, "SST 25VF016B");  // the built-in row wins

    bool found = false;
    // Values too wide for their field keep their low bits: the id 0x1ABCD becomes 0xABCD, the chip
    // erase opcode 0x1C7 becomes 0xC7 and the write enable opcodes 0x15006 become 0x5006.
    const KOP_FLASH_CHIP* row = Find(0xABCD, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(row->Id, 0xABCD);
    EXPECT_EQ(row->Size, 1048576u);
    EXPECT_EQ(row->SmallSectorSize, 4096u);
    EXPECT_EQ(row->LargeSectorSize, 65536u);
    // The blank after the comma is dropped, but blanks between the name and the next comma belong
    // to the name.
    EXPECT_STREQ(row->Name, "Tarn Test Part  ");
    EXPECT_EQ(row->Strategy, 1u);
    EXPECT_EQ(row->ChipEraseOpcode, 0xC7);
    EXPECT_EQ(row->SmallSectorEraseOpcode, 0x20);
    EXPECT_EQ(row->LargeSectorEraseOpcode, 0xD8);
    EXPECT_EQ(row->ReadOpcode, 0x0B);
    EXPECT_EQ(row->ProgramOpcode, 0xAD);
    EXPECT_EQ(row->WriteEnableOpcodes, 0x5006);
    EXPECT_EQ(row->Unprotect, 1);
    EXPECT_STREQ(Find(0x4242, &found)->Name, "Second Part");
    EXPECT_TRUE(found);
    EXPECT_NE(Log().find("External Tables size is 3\n"), std::string::npos);
}

TEST_F(ChipTableTest, EnableExternalTable_MalformedFile_AnswersItsStatusAndKeepsOnlyBuiltInRows) {
    const std::string good = "0x4242, 0, 4096, 0, Good Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n";
    // A line that cannot be split into its fields gives the text file status, a field outside its
    // range gives KOP_INVALID_PARAMETER. Reading ends at the first bad line, so count is the
    // number of good lines before it: "unprotect 2" has its good line second and expects 0.
    struct Case {
        const char* what;
        std::string text;
        uint32_t status;
        uint32_t count;
    } cases[] = {
        {"blank before a comma", "0x4343 , 0, 4096, 0, Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n",
         KOP_INCORRECT_INPUT_TXT_FILE_FLASH, 0},
        {"comment marker after blanks", good + "  ; a comment?\n", KOP_INCORRECT_INPUT_TXT_FILE_FLASH, 1},
        {"name of 50 characters",
         "0x4343, 0, 4096, 0, " + std::string(50, 'N') + ", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n",
         KOP_INCORRECT_INPUT_TXT_FILE_FLASH, 0},
        {"too few fields", good + "0x4343, 0, 4096\n", KOP_INCORRECT_INPUT_TXT_FILE_FLASH, 1},
        {"strategy 3", good + "0x4343, 0, 4096, 0, Part, 3, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n",
         KOP_INVALID_PARAMETER, 1},
        {"unprotect 2", "0x4343, 0, 4096, 0, Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 2\n" + good,
         KOP_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        WriteParts(c.text);
        EXPECT_EQ(KopEnableExternalFlashTable(), c.status) << c.what;
        EXPECT_EQ(Global_FlashChipTableExternalSize, c.count) << c.what;
        EXPECT_EQ(Global_FlashChipTableExternal, nullptr) << c.what;
        bool found = true;
        Find(0x4242, &found);
        EXPECT_FALSE(found) << c.what;
        // A failed load leaves its count of good lines in the global, so the table is dropped
        // before the next case.
        KopDisableExternalFlashTable();
    }
    // Comes from the "too few fields" case, whose second line ends after 3 of the 13 fields.
    EXPECT_NE(Log().find("Error: In line 2 of the txt file has been incorrectly read.\nThere are 3 parameters have "
                         "been read and should be read 13\n"),
              std::string::npos);
}

TEST_F(ChipTableTest, ParseExternalTable_MoreGoodLinesThanTheArrayHolds_StopsAtItsEnd) {
    WriteParts(
        "0x4242, 0, 4096, 0, First Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n"
        "0x4343, 0, 4096, 0, Second Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n"
        "0x4444, 0, 4096, 0, Third Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n");
    // Exactly one row on the heap: a row written past it is caught by the address sanitizer.
    auto rows = std::make_unique<KOP_EXTERNAL_FLASH_CHIP[]>(1);
    // In: how many rows the array can hold. Out: how many were stored. The second good line finds
    // no room and ends the parse with an error, leaving the first row intact.
    uint32_t count = 1;
    EXPECT_EQ(_KopParseExternalFlashTableFile(rows.get(), &count), KOP_INCORRECT_INPUT_TXT_FILE_FLASH);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rows[0].Id, 0x4242);
    EXPECT_STREQ(rows[0].Name, "First Part");
    EXPECT_NE(Log().find("Error: The second function call has a larger number (1) of good lines than current (1)\n"),
              std::string::npos);
}

// No parts file is written in this test, so the load fails at opening it.
TEST_F(ChipTableTest, EnableExternalTable_NoFile_AnswersFileDoesNotExist) {
    EXPECT_EQ(KopEnableExternalFlashTable(), KOP_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(Global_FlashChipTableExternalSize, 0u);
    EXPECT_EQ(Global_FlashChipTableExternal, nullptr);
    EXPECT_NE(Log().find("The file can not be open\n"), std::string::npos);
}

TEST_F(ChipTableTest, FindFlashChip_TwoExternalChipsInARow_FirstRowStillShowsTheFirstChip) {
    WriteParts(
        "0x4242, 0, 4096, 0, First Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n"
        "0x4343, 65536, 0, 32768, Second Part, 1, 0x60, 0, 0x52, 0x03, 0xAD, 0x5006, 1\n");
    ASSERT_EQ(KopEnableExternalFlashTable(), KOP_SUCCESS);
    const KOP_FLASH_CHIP* first = Find(0x4242);
    const KOP_FLASH_CHIP* second = Find(0x4343);
    // The two look-ups must give separate rows. If both pointed to the shared row, the second
    // would overwrite what the holder of the first still reads.
    ASSERT_NE(first, second);
    EXPECT_EQ(first->Id, 0x4242);
    EXPECT_STREQ(first->Name, "First Part");
    EXPECT_EQ(first->LargeSectorSize, 0u);
    EXPECT_EQ(second->Id, 0x4343);
    EXPECT_EQ(second->LargeSectorSize, 32768u);
    // The shared row holds the chip of the last look-up.
    EXPECT_EQ(Global_FlashChipInformation.Id, 0x4343);
    EXPECT_STREQ(Global_FlashChipInformation.Name, "Second Part");
}

TEST_F(ChipTableTest, EnableExternalTable_Twice_ReplacesTheRows) {
    WriteParts("0x4242, 0, 4096, 0, First Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n");
    ASSERT_EQ(KopEnableExternalFlashTable(), KOP_SUCCESS);
    WriteParts("0x4343, 0, 4096, 0, Second Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n");
    ASSERT_EQ(KopEnableExternalFlashTable(), KOP_SUCCESS);  // the first table is freed (the leak check sees it)
    // Loading again replaces the table instead of adding to it, so 0x4242 must be gone although it
    // was never dropped explicitly.
    bool found = true;
    Find(0x4242, &found);
    EXPECT_FALSE(found);
    EXPECT_STREQ(Find(0x4343, &found)->Name, "Second Part");
    EXPECT_TRUE(found);

    // Dropping the table clears both the pointer and the count, and look-ups stop finding its
    // rows.
    KopDisableExternalFlashTable();
    EXPECT_EQ(Global_FlashChipTableExternal, nullptr);
    EXPECT_EQ(Global_FlashChipTableExternalSize, 0u);
    Find(0x4343, &found);
    EXPECT_FALSE(found);
}

}  // namespace

}  // namespace kopflashchip_test
