// Register list screen records and layout, bit fields and the binary text helpers, in-process:
// none of these draws anything.

#include <gtest/gtest.h>

#include <string>

#include "support/testhost.h"
#include "wem_i.h"

namespace wemreglayout_test {

namespace {

// Builds register screens in memory, runs the layout on them and checks the row, column and width
// it stores in the entries. The fixture holds one screen at a time: Make fills it, a test then
// lays it out, and Entry walks the linked list to the item to check. TearDown frees what Screen
// still points to, even after a failed ASSERT has left the test early. The bit field and text
// tests at the end need no fixture and compare plain return values.
class WemRegLayout : public ::testing::Test {
protected:
    void SetUp() override { Host->StdoutNotTerminal = true; }
    void TearDown() override { WemFreeRegisterScreen(Screen); }
    // Overwrites Screen without freeing it, so a test that builds a second screen must free the
    // first. Each entry's offset is its index, and the default entry_type of 0xFFFFFFFF stands for
    // the screen's own type.
    WEM_REGISTER_SCREEN* Make(uint32_t type, uint32_t count, const std::string& description = "",
                              uint32_t entry_type = 0xFFFFFFFF, uint8_t width = 0) {
        Screen = WemCreateRegisterScreenWithoutKey(nullptr, type, 0, "Layout", 0);
        for (uint32_t i = 0; i < count; ++i) {
            WemAddRegisterScreenEntry(Screen, i, 0, 0, width, entry_type == 0xFFFFFFFF ? type : entry_type,
                                      description.c_str(), 1, 1);
        }
        return Screen;
    }
    // The walk has no end check: index must be below the number of entries added.
    WEM_REGISTER_ENTRY* Entry(uint32_t index) const {
        WEM_REGISTER_ENTRY* entry = Screen->FirstEntry;
        for (uint32_t i = 0; i < index; ++i) entry = entry->Next;
        return entry;
    }
    TestHost Host;
    WEM_REGISTER_SCREEN* Screen = nullptr;
};

TEST_F(WemRegLayout, Create_TitleCutTo75BetweenBrackets) {
    // 15 characters over the limit; with the brackets and spaces the stored title is 2 + 75 + 2 =
    // 79 long.
    std::string long_title(90, 'T');
    Screen = WemCreateRegisterScreenWithoutKey(nullptr, WEM_REGISTER_MAC, 0, long_title.c_str(), 0);
    ASSERT_NE(Screen, nullptr);
    EXPECT_EQ(std::string(Screen->Title), "[ " + std::string(75, 'T') + " ]");
    EXPECT_EQ(Screen->EntryCount, 0u);
    EXPECT_EQ(Screen->FirstEntry, nullptr);
}

TEST_F(WemRegLayout, AddEntry_ChainsEntriesWithOffsetTextAndPopUpByType) {
    // Starts with no entries, so that the two added below can differ in type.
    Make(WEM_REGISTER_MULTIPLE, 0);
    ASSERT_EQ(WemAddRegisterScreenEntry(Screen, 0x1234, 2, 4, 4, WEM_REGISTER_PHY, "Phy", 1, 1), KOP_SUCCESS);
    ASSERT_EQ(WemAddMacRegisterScreenEntry(Screen, 0x80000010, "Mac", 1, 0), KOP_SUCCESS);
    ASSERT_EQ(Screen->EntryCount, 2u);
    WEM_REGISTER_ENTRY* first = Entry(0);
    WEM_REGISTER_ENTRY* second = Entry(1);
    // The label is decimal here (0x1234 = 4660), while UserValue keeps the number itself.
    EXPECT_EQ(std::string(first->OffsetText), "4660");
    EXPECT_EQ(first->Value.UserValue, 0x1234u);
    EXPECT_EQ(first->Value.Owner, first);
    EXPECT_EQ(first->Value.Type, WEM_CONTROL_SELECTABLE);
    // The pop-up follows the entry's type, not the screen's, which is WEM_REGISTER_MULTIPLE for
    // both entries.
    EXPECT_EQ(first->Value.SelectAction, &_WemPhyHexEditControlPopUp);
    EXPECT_EQ(second->Value.SelectAction, &_WemMacHexEditControlPopUp);
    EXPECT_EQ(second->Previous, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Value.UserValue, 0x80000010u);
}

TEST_F(WemRegLayout, Automatic_EighteenPhyEntriesOneColumn_NineteenTwo) {
    Make(WEM_REGISTER_PHY, 18);
    ASSERT_EQ(WemLayoutRegisterScreen(Screen), KOP_SUCCESS);
    EXPECT_EQ(Screen->Layout, 1u);
    // No descriptions: D = 0; offsets at 3, values at 0 + 6 + 4 from row 4.
    EXPECT_EQ(Entry(17)->Value.Row, 4 + 17);
    EXPECT_EQ(Entry(0)->OffsetColumn, 3);
    EXPECT_EQ(Entry(0)->Value.Column, 10);
    EXPECT_EQ(Entry(0)->Value.Width, 4);
    // Screen may dangle here because Make assigns it again straight away.
    WemFreeRegisterScreen(Screen);

    Make(WEM_REGISTER_PHY, 19);
    ASSERT_EQ(WemLayoutRegisterScreen(Screen), KOP_SUCCESS);
    EXPECT_EQ(Screen->Layout, 2u);
    // Nine in column 1, ten in column 2 (the odd one), both from row 4.
    EXPECT_EQ(Entry(8)->Value.Row, 4 + 8);
    EXPECT_EQ(Entry(8)->Value.Column, 10);
    EXPECT_EQ(Entry(9)->Value.Row, 4);
    EXPECT_EQ(Entry(18)->Value.Row, 4 + 9);
    // Column 2: description at 0 + 6 + 4 + 6 = 16, offset at 16 + 0 + 1, value 6 further + 1.
    EXPECT_EQ(Entry(9)->DescriptionColumn, 16);
    EXPECT_EQ(Entry(9)->OffsetColumn, 17);
    EXPECT_EQ(Entry(9)->Value.Column, 24);
}

// Every screen type's row budget, first row, offset width and value width: with no description
// the value stands at OffsetWidth + 4; one entry more than the budget takes two columns.
TEST_F(WemRegLayout, EveryScreenType_RowBudgetFirstRowAndWidths) {
    struct {
        uint32_t Type;
        uint32_t ExtraRows, ValueWidth, OffsetWidth, FirstRow;
    } cases[] = {
        {WEM_REGISTER_MAC, 0, 8, 8, 2},      {WEM_REGISTER_PHY, 2, 4, 6, 4},
        {WEM_REGISTER_MPHY, 0, 8, 11, 2},    {WEM_REGISTER_PCI, 0, 8, 8, 2},
        {WEM_REGISTER_ANALOG, 0, 2, 6, 2},   {WEM_REGISTER_INDEXED_MAC, 0, 8, 8, 2},
        {WEM_REGISTER_EEPROM, 2, 4, 6, 4},   {WEM_REGISTER_PCIE, 0, 8, 8, 2},
        {WEM_REGISTER_MULTIPLE, 0, 8, 7, 2}, {WEM_REGISTER_SWITCH, 0, 8, 8, 2},
        {WEM_REGISTER_VBUS_SB, 0, 8, 11, 2},
    };
    for (const auto& c : cases) {
        for (uint32_t extra = 0; extra < 2; ++extra) {
            // PHY, with 2 extra rows, gets 18 and then 19 entries; MAC gets 20 and then 21. The
            // second count is the one that must switch to two columns.
            Make(c.Type, 20 - c.ExtraRows + extra);
            ASSERT_EQ(WemLayoutRegisterScreen(Screen), KOP_SUCCESS) << c.Type;
            EXPECT_EQ(Screen->Layout, 1u + extra) << c.Type;
            // Entry 0 heads the first column in both layouts, so the same row, width and column
            // hold for either count.
            EXPECT_EQ(Entry(0)->Value.Row, c.FirstRow) << c.Type;
            EXPECT_EQ(Entry(0)->Value.Width, c.ValueWidth) << c.Type;
            EXPECT_EQ(Entry(0)->Value.Column, c.OffsetWidth + 4) << c.Type;
            WemFreeRegisterScreen(Screen);
            // Cleared so that TearDown does not free the same screen twice.
            Screen = nullptr;
        }
    }
}

// Width counts bits, and a started group of four takes a whole digit: 9 bits give 3. Width 0 means
// the type's full width, and 16 bits on an analog entry would need 4 digits but stop at 2.
TEST_F(WemRegLayout, MultipleWidths_DigitsFromTheFieldCappedByType) {
    struct {
        uint32_t EntryType;
        uint8_t Width;
        uint8_t Digits;
    } cases[] = {
        {WEM_REGISTER_MAC, 1, 1},    {WEM_REGISTER_MAC, 0, 8},    {WEM_REGISTER_PHY, 0, 4},
        {WEM_REGISTER_ANALOG, 0, 2}, {WEM_REGISTER_EEPROM, 9, 3}, {WEM_REGISTER_ANALOG, 16, 2},
    };
    for (const auto& c : cases) {
        // The five letters of "Field" are the D in the sum below. With the end fixed at 24, one
        // digit starts at column 23 and eight at 16.
        Make(WEM_REGISTER_MULTIPLE, 1, "Field", c.EntryType, c.Width);
        ASSERT_EQ(WemLayoutRegisterScreen(Screen), KOP_SUCCESS);
        EXPECT_EQ(Entry(0)->Value.Width, c.Digits) << c.EntryType << " " << int(c.Width);
        // Right-aligned: every value ends at D + OffsetWidth + ValueWidth + 4 = 5 + 7 + 8 + 4.
        EXPECT_EQ(Entry(0)->Value.Column + Entry(0)->Value.Width, 24) << c.EntryType;
        WemFreeRegisterScreen(Screen);
        Screen = nullptr;
    }
}

TEST_F(WemRegLayout, UnknownRequestedLayout_PlacesNothing) {
    Make(WEM_REGISTER_MAC, 2, "Entry");
    // Set before the layout runs, as a value other than the 1 and 2 that the automatic choice
    // yields. The call still reports success, and row 0 shows the entry was not placed, since real
    // rows start at 2 or 4.
    Screen->Layout = 7;
    ASSERT_EQ(WemLayoutRegisterScreen(Screen), KOP_SUCCESS);
    EXPECT_EQ(Screen->Layout, 7u);
    EXPECT_EQ(Entry(1)->Value.Row, 0);
}

TEST(WemRegBits, ExtractAndInsert_WidthZeroIsTheWholeValue) {
    EXPECT_EQ(WemExtractBitField(0xAABBCCDD, 8, 8), 0xCCu);
    EXPECT_EQ(WemExtractBitField(0xAABBCCDD, 0, 0), 0xAABBCCDDu);
    // The top bit comes down as 1, with no sign extension.
    EXPECT_EQ(WemExtractBitField(0x80000000, 31, 1), 1u);
    EXPECT_EQ(WemInsertBitField(0x1234, 0xA, 4, 4), 0x12A4u);
    // Bits beyond the field's width are dropped.
    EXPECT_EQ(WemInsertBitField(0xAABBCCDD, 0x1EE, 8, 8), 0xAABBEEDDu);
    EXPECT_EQ(WemInsertBitField(0xAABBCCDD, 0x55, 0, 0), 0x55u);
    // Full width needs care: shifting a 32-bit one by 32 to build the mask would be undefined.
    EXPECT_EQ(WemInsertBitField(0, 0xFFFFFFFF, 0, 32), 0xFFFFFFFFu);
}

TEST(WemRegBits, BinaryTexts) {
    EXPECT_STREQ(WemValueToBinaryText(0xA5, 2, 1), "1010 0101");
    EXPECT_STREQ(WemValueToBinaryText(0xA5, 2, 0), "10100101");
    // Nine digits are asked for, but the text stops at 32 bits, which is eight digits.
    EXPECT_STREQ(WemValueToBinaryText(0xFFFFFFFFF, 9, 0), std::string(32, '1').c_str());
    EXPECT_STREQ(WemHexTextToBinaryText("0f", 1), "0000 1111");
    EXPECT_EQ(WemHexTextToBinaryText(nullptr, 0), nullptr);
    EXPECT_EQ(WemBinaryTextToValue("1010"), 10u);
    // An unknown character still takes up a place as a 0 bit, giving 101; skipping it would give
    // 3.
    EXPECT_EQ(WemBinaryTextToValue("1x1"), 5u);
    EXPECT_EQ(WemBitsToHexDigits(32), 8u);
    // Rounds up: plain division of 9 by 4 would lose the ninth bit's digit.
    EXPECT_EQ(WemBitsToHexDigits(9), 3u);
}

}  // namespace

}  // namespace wemreglayout_test
