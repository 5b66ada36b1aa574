/*
 * Checks the status table Global_CodeStruct through its text lookup and its registration function.
 * Used rows are counted from the front up to the first unused one, so they have to stay packed.
 * The table is global and a registered row stays in it, so the built-in count of 287 holds only
 * while nothing has been registered earlier in the process.
 */
#include <gtest/gtest.h>

#include <set>

#include "kopregistry.h"

namespace kopregistry_test {

TEST(StatusRegistry, EveryBuiltInCodeFindsItsOwnText) {
    std::set<uint32_t> seen;
    int used = 0;
    for (int i = 0; i < KOP_STATUS_REGISTRY_SIZE && Global_CodeStruct[i].Used; ++i, ++used) {
        uint32_t code = Global_CodeStruct[i].Code;
        const char* text = KopGetStatusText(code);
        ASSERT_NE(text, nullptr);
        // The row after 0xC86B6012 repeats its word: a lookup always stops at the first row.
        if (seen.insert(code).second) {
            EXPECT_STREQ(text, Global_CodeStruct[i].Text) << std::hex << code;
        }
    }
    EXPECT_EQ(used, 287);
    EXPECT_STREQ(KopGetStatusText(VREX_CORRELATION_ANALYSIS_INVALID_SPEED_DUPLEX),
                 "Correlation analysis invalid speed or duplex");
}

TEST(StatusRegistry, KnownTextsAndUnknownCodes) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {1, "A parameter was invalid"},
        {0xC86A2015, "Connection to driver failed"},
        {0xC86A0007, "Feature is not supported in current mode"},
        {0x086A200E, "Flash ID is unknown"},
        {0xC86A202A, "Failed to calculate Manageability CRC/Checksum."},
        {0xC86A202D, "Failed to calculate Manageability CRC/Checksum."},
    };
    for (const auto& c : cases) EXPECT_STREQ(KopGetStatusText(c.code), c.text) << std::hex << c.code;
    EXPECT_EQ(KopGetStatusText(0xC86A7777), nullptr);
    EXPECT_EQ(KopGetStatusText(0xC86A200E), nullptr);  // severity differs from the row
}

TEST(StatusRegistry, RegistrationAddsOnceAndIgnoresZero) {
    // Severity 3 ends up in the top two bits and 0x7ABC in the low 16, giving 0xC86A7ABC.
    uint32_t word = KopRegisterStatusCode(3, 0xA, 0x7ABC, "First text");
    EXPECT_EQ(word, 0xC86A7ABCu);
    EXPECT_STREQ(KopGetStatusText(word), "First text");
    // Registering the same code again returns the same word but keeps the first text.
    EXPECT_EQ(KopRegisterStatusCode(3, 0xA, 0x7ABC, "Second text"), word);
    EXPECT_STREQ(KopGetStatusText(word), "First text");
    int used_before = 0;
    while (Global_CodeStruct[used_before].Used) ++used_before;
    // A registration whose word comes out as 0 must not take up a row, as the equal counts below
    // show.
    EXPECT_EQ(KopRegisterStatusCode(0, 0xA, 0, "nothing"), 0u);
    int used_after = 0;
    while (Global_CodeStruct[used_after].Used) ++used_after;
    EXPECT_EQ(used_after, used_before);
}

}  // namespace kopregistry_test
