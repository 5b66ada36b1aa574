// The switch mailboxes' TLV messages: building attributes, reading them back within their bounds,
// and the parser that refuses malformed input before any handler runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module6/sorn_mbx.h"
#include "../adapters/module6/sorn_tlv.h"

namespace sorntlv_test {

constexpr uint32_t kMark = SORN_TLV_MSG_MARK;
// The shift binds tighter than the or. The length is in bytes and leaves out the header word
// itself: Hdr(3, 4) announces one data word, so the next attribute starts two words further on.
constexpr uint32_t Hdr(uint32_t id, uint32_t len) { return id | len << SORN_TLV_LEN_SHIFT; }

// What the recording handler saw.
struct Seen {
    int Calls = 0;
    std::vector<uint32_t> Ids;  // attribute IDs present
    // Slot 0 is kept apart because a handler row without an attribute table receives the message
    // itself there.
    const uint32_t* First = nullptr;
};
// Handlers are plain function pointers and cannot carry a capture, so the record is global. It
// outlives each fixture and has to be reset before every parse whose calls are counted.
Seen g_seen;

// Reads all SORN_TLV_RESULTS_MAX slots, so the caller must pass a full array with null for absent
// attributes. It returns 0, which lets a test tell its success from the parser's errors.
int32_t Record(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    ++g_seen.Calls;
    g_seen.First = results[0];
    for (uint32_t id = 0; id < SORN_TLV_RESULTS_MAX; ++id)
        if (results[id] != nullptr) g_seen.Ids.push_back(id);
    return 0;
}

// Rows ascend by ID and end with SORN_TLV_ID_END, as registration demands. The third member is an
// upper limit for the string, 8 bytes with its zero, but the exact size for the number.
const sorn_tlv_attr kAttrs[] = {
    {1, SORN_TLV_NULL_STRING, 8}, {2, SORN_TLV_MAC_VLAN, 6}, {3, SORN_TLV_UNSIGNED, 4}, {4, SORN_TLV_BOOL, 0},
    {5, SORN_TLV_LE_STRUCT, 8},   {6, SORN_TLV_NESTED, 0},   {SORN_TLV_ID_END, 0, 0},
};
// The closing row is the catch-all for message IDs without a row of their own, whether they fall
// between rows (0x15) or past them (0x30).
const sorn_msg_data kHandlers[] = {
    {0x10, kAttrs, Record},
    {0x20, nullptr, Record},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

class SornTlvTest : public ::testing::Test {
protected:
    void SetUp() override { g_seen = {}; }
    // Parses the words (held in a buffer of exactly their size).
    int32_t Parse(const std::vector<uint32_t>& words) {
        // The parser takes a non-const pointer, so it gets a copy. With no spare words behind the
        // message, a memory checker can notice a read past its end.
        std::vector<uint32_t> exact(words);
        return sorn_tlv_msg_parse(&Hw, exact.data(), &Hw.mailbox, kHandlers);
    }
    sorn_hw Hw{};
};

// The message grows through the whole test, so each index depends on the puts before it: flag at
// word 1, number at 2, string at 4, MAC/VLAN at 7, 8-byte number at 10 and the nest at 13.
TEST_F(SornTlvTest, AttributesAreWrittenPaddedAndCounted) {
    uint32_t msg[32] = {};
    ASSERT_EQ(sorn_tlv_msg_init(msg, 0x10), SORN_SUCCESS);
    EXPECT_EQ(msg[0], 0x10u | kMark);
    EXPECT_EQ(sorn_tlv_attr_put_bool(msg, 4), SORN_SUCCESS);
    EXPECT_EQ(sorn_tlv_len(msg[0]), 4u);
    EXPECT_EQ(msg[1], Hdr(4, 0));
    // A size of 1 keeps only the low byte of 0x1234. The header records the true size 1, while the
    // message grows by a full header and data word, from 4 to 12 bytes.
    EXPECT_EQ(sorn_tlv_attr_put_value(msg, 3, 0x1234, 1), SORN_SUCCESS);
    EXPECT_EQ(msg[2], Hdr(3, 1));
    EXPECT_EQ(msg[3], 0x34u);
    // A refused put must leave the message as it was, hence the length check after each size.
    for (uint32_t size : {0u, 3u, 16u}) {
        EXPECT_EQ(sorn_tlv_attr_put_value(msg, 3, 1, size), SORN_ERR_PARAM) << size;
        EXPECT_EQ(sorn_tlv_len(msg[0]), 12u) << size;
    }
    const uint32_t words[2] = {1, 2};
    // Structures are made of whole 32-bit words, so 6 bytes are refused.
    EXPECT_EQ(sorn_tlv_attr_put_le_struct(msg, 5, words, 6), SORN_ERR_PARAM);
    msg[5] = 0xFFFFFFFF;  // the padding of the string's last word must come out zero
    EXPECT_EQ(sorn_tlv_attr_put_null_string(msg, 1, "abcde"), SORN_SUCCESS);
    // The length 6 counts the five letters and the terminating zero; the data still takes two
    // words.
    EXPECT_EQ(msg[4], Hdr(1, 6));
    EXPECT_EQ(msg[6], uint32_t{'e'});
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(sorn_tlv_attr_put_mac_vlan(msg, 2, mac, 0x0ABC), SORN_SUCCESS);
    EXPECT_EQ(msg[7], Hdr(2, 6));
    EXPECT_EQ(msg[8], 0x04030201u);
    // The last two MAC bytes fill the low half of the word and the VLAN the high half.
    EXPECT_EQ(msg[9], 0x0ABC0605u);
    EXPECT_EQ(sorn_tlv_attr_put_value(msg, 3, 0x1122334455667788ULL, 8), SORN_SUCCESS);
    EXPECT_EQ(msg[11], 0x55667788u);
    EXPECT_EQ(msg[12], 0x11223344u);
    // 12 bytes so far, then three attributes of a header and two data words each: 12 + 3 * 12 =
    // 48.
    EXPECT_EQ(sorn_tlv_len(msg[0]), 48u);
    // An empty nested attribute adds nothing; a filled one adds its header and data.
    ASSERT_NE(sorn_tlv_attr_nest_start(msg, 6), nullptr);
    EXPECT_EQ(sorn_tlv_attr_nest_stop(msg), SORN_SUCCESS);
    EXPECT_EQ(sorn_tlv_len(msg[0]), 48u);
    uint32_t* nest = sorn_tlv_attr_nest_start(msg, 6);
    // 48 bytes are 12 words, and the message header is one more, so the nest starts at word 13.
    // The empty nest before it left no gap.
    ASSERT_EQ(nest, msg + 13);
    // The nest's header serves as a message header of its own, so the ordinary put functions work
    // on it; nest_stop then brings its 4 + 4 bytes into the outer length.
    EXPECT_EQ(sorn_tlv_attr_put_bool(nest, 4), SORN_SUCCESS);
    EXPECT_EQ(sorn_tlv_attr_nest_stop(msg), SORN_SUCCESS);
    EXPECT_EQ(sorn_tlv_len(msg[0]), 56u);
    EXPECT_EQ(msg[13], Hdr(6, 4));
    EXPECT_EQ(msg[14], Hdr(4, 0));
}

TEST_F(SornTlvTest, GettersKeepToTheAttributeAndTheDestination) {
    uint32_t msg[16] = {};
    sorn_tlv_msg_init(msg, 0x10);
    sorn_tlv_attr_put_null_string(msg, 1, "switch");
    char small[4] = {'x', 'x', 'x', 'x'};
    char wide[16] = {};
    // "switch" needs 7 bytes. The getter reports the error but still leaves a cut and terminated
    // text, three letters and a zero.
    EXPECT_EQ(sorn_tlv_attr_get_null_string(msg + 1, small, sizeof(small)), SORN_ERR_PARAM);
    EXPECT_STREQ(small, "swi");
    EXPECT_EQ(sorn_tlv_attr_get_null_string(msg + 1, wide, sizeof(wide)), SORN_SUCCESS);
    EXPECT_STREQ(wide, "switch");

    // A MAC/VLAN read of an attribute that carries one word only.
    std::vector<uint32_t> shortmac = {Hdr(2, 4), 0x04030201};
    uint8_t mac[6] = {};
    uint16_t vlan = 0;
    EXPECT_EQ(sorn_tlv_attr_get_mac_vlan(shortmac.data(), mac, &vlan), SORN_ERR_PARAM);
    uint64_t value = 0;
    std::vector<uint32_t> four = {Hdr(3, 4), 7};
    // The size asked for must match the attribute's: 4 bytes of data cannot be read as 8.
    EXPECT_EQ(sorn_tlv_attr_get_value(four.data(), &value, 8), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_tlv_attr_get_value(four.data(), &value, 4), SORN_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(sorn_tlv_attr_get_le_struct(four.data(), &value, 8), SORN_ERR_PARAM);
}

TEST_F(SornTlvTest, MalformedMessagesNeverReachAHandler) {
    struct Case {
        const char* Name;
        std::vector<uint32_t> Words;
        int32_t Status;
        int Calls;
    };
    // In each first word Hdr(0, n) adds only the message length, as its ID is 0. Most cases break
    // a single rule: the 9-byte string pads to 12 and with its header fills the announced 16
    // bytes, so only the maximum of 8 refuses it.
    const Case cases[] = {
        {"no message mark", {0x10 | Hdr(0, 0)}, SORN_ERR_PARAM, 0},
        {"lengths 4 bytes past the header", {0x10 | kMark | Hdr(0, 4), Hdr(3, 4), 1}, SORN_ERR_PARAM, 0},
        {"data past the message", {0x10 | kMark | Hdr(0, 4), Hdr(1, 8)}, SORN_ERR_PARAM, 0},
        {"header cut short", {0x10 | kMark | Hdr(0, 2), Hdr(4, 0)}, SORN_ERR_PARAM, 0},
        {"string without its zero", {0x10 | kMark | Hdr(0, 8), Hdr(1, 4), 0x64636261}, SORN_ERR_PARAM, 0},
        {"string over its maximum", {0x10 | kMark | Hdr(0, 16), Hdr(1, 9), 0, 0, 0}, SORN_ERR_PARAM, 0},
        {"value of the wrong size", {0x10 | kMark | Hdr(0, 8), Hdr(3, 2), 1}, SORN_ERR_PARAM, 0},
        {"flag with data", {0x10 | kMark | Hdr(0, 8), Hdr(4, 4), 1}, SORN_ERR_PARAM, 0},
        {"structure of odd length", {0x10 | kMark | Hdr(0, 12), Hdr(5, 6), 1, 2}, SORN_ERR_PARAM, 0},
        {"attribute with the message mark", {0x10 | kMark | Hdr(0, 4), Hdr(4, 0) | kMark}, SORN_ERR_PARAM, 0},
        {"attribute ID 40 ends the walk", {0x10 | kMark | Hdr(0, 4), Hdr(40, 0)}, 0, 1},
        {"unknown attribute below 32 skipped", {0x10 | kMark | Hdr(0, 12), Hdr(20, 4), 9, Hdr(4, 0)}, 0, 1},
        {"no attributes", {0x10 | kMark}, 0, 1},
        {"unknown message ID", {0x15 | kMark | Hdr(0, 4), Hdr(4, 0)}, SORN_NOT_IMPLEMENTED, 0},
        {"unknown message ID past every row", {0x30 | kMark}, SORN_NOT_IMPLEMENTED, 0},
    };
    for (const Case& c : cases) {
        g_seen = {};
        EXPECT_EQ(Parse(c.Words), c.Status) << c.Name;
        // The call count separates a refusal before the handler from a message that was delivered
        // without some of its attributes.
        EXPECT_EQ(g_seen.Calls, c.Calls) << c.Name;
    }
    g_seen = {};
    EXPECT_EQ(Parse({0x10 | kMark | Hdr(0, 4), Hdr(40, 0)}), 0);
    // The handler still ran, but ID 40 has no slot in the results array, so it sees no attribute
    // at all.
    EXPECT_TRUE(g_seen.Ids.empty());
    // A row without attribute table gets the message header itself.
    g_seen = {};
    const std::vector<uint32_t> raw = {0x20 | kMark | Hdr(0, 4), 0xDEADBEEF};
    // Parse would hand over a copy of its own; the buffer is kept here so that its address can be
    // compared below.
    std::vector<uint32_t> exact(raw);
    EXPECT_EQ(sorn_tlv_msg_parse(&Hw, exact.data(), &Hw.mailbox, kHandlers), 0);
    EXPECT_EQ(g_seen.First, exact.data());
    EXPECT_EQ(sorn_tlv_msg_parse(&Hw, nullptr, &Hw.mailbox, kHandlers), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_tlv_msg_parse(&Hw, exact.data(), &Hw.mailbox, nullptr), SORN_ERR_PARAM);
}

TEST_F(SornTlvTest, NestedAttributesParseWithinTheirLength) {
    uint32_t* results[SORN_TLV_RESULTS_MAX] = {};
    std::vector<uint32_t> nested = {Hdr(6, 12), Hdr(3, 4), 5, Hdr(4, 0)};
    EXPECT_EQ(sorn_tlv_attr_parse(nested.data(), results, kAttrs), SORN_SUCCESS);
    // Results point at attribute headers inside the parsed buffer, so they are valid only as long
    // as that buffer.
    EXPECT_EQ(results[3], nested.data() + 1);
    EXPECT_EQ(results[4], nested.data() + 3);
    std::vector<uint32_t> overrun = {Hdr(6, 8), Hdr(3, 4), 5, Hdr(4, 0)};
    // The inner attribute now claims 4 + 8 = 12 bytes inside a nest of 8, and 8 is also not the
    // size the table gives for ID 3.
    overrun[1] = Hdr(3, 8);
    EXPECT_EQ(sorn_tlv_attr_parse(overrun.data(), results, kAttrs), SORN_ERR_PARAM);
    std::vector<uint32_t> empty = {Hdr(6, 0)};
    EXPECT_EQ(sorn_tlv_attr_parse(empty.data(), results, kAttrs), SORN_SUCCESS);
    // Slot 3 was filled by the first parse; null here shows that old results do not survive into a
    // later one.
    EXPECT_EQ(results[3], nullptr);
    EXPECT_EQ(sorn_tlv_attr_parse(nullptr, results, kAttrs), SORN_ERR_PARAM);
}

TEST_F(SornTlvTest, SelfTestMessageCarriesEveryAttributeAndReadsAReply) {
    uint32_t msg[SORN_TLV_TEST_MSG_WORDS] = {};
    // The low 12 bits choose the plain attributes, the same bits shifted by 12 the nested ones.
    sorn_tlv_msg_test_create(msg, SORN_TEST_MSG_ALL | SORN_TEST_MSG_ALL << 12);
    // Eleven attributes take 108 bytes; nested again, 112 more.
    EXPECT_EQ(sorn_tlv_len(msg[0]), 220u);
    uint32_t* results[SORN_TLV_RESULTS_MAX] = {};
    const sorn_msg_data table[] = {{0, sorn_tlv_msg_test_attr, Record}, {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error}};
    EXPECT_EQ(sorn_tlv_msg_parse(&Hw, msg, &Hw.mailbox, table), 0);
    // The eleven plain attributes and the nest itself, which counts as one.
    EXPECT_EQ(g_seen.Ids.size(), 12u);
    // Skips the message header and the 108 / 4 = 27 words of plain attributes to reach the nest's
    // header.
    ASSERT_EQ(sorn_tlv_attr_parse(msg + 1 + 27, results, sorn_tlv_msg_test_attr), SORN_SUCCESS);
    EXPECT_NE(results[SORN_TEST_MSG_LE_STRUCT], nullptr);

    // A reply: attribute 13 lands in the mailbox's test result; a result of the wrong size is refused.
    uint32_t reply[4] = {};
    sorn_tlv_msg_init(reply, 0);
    sorn_tlv_attr_put_value(reply, SORN_TEST_MSG_RESULT, static_cast<uint32_t>(-9), 4);
    // The array still holds the nest's results; cleared, the handler sees the reply's attribute
    // alone.
    std::memset(results, 0, sizeof(results));
    results[SORN_TEST_MSG_RESULT] = reply + 1;
    EXPECT_EQ(sorn_tlv_msg_test(&Hw, results, &Hw.mailbox), SORN_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(Hw.mailbox.test_result), -9);
    // The handler is called directly, without the parser's table check, so it has to refuse the
    // 2-byte result itself.
    uint32_t wrong[3] = {Hdr(SORN_TEST_MSG_RESULT, 2), 0};
    results[SORN_TEST_MSG_RESULT] = wrong;
    EXPECT_EQ(sorn_tlv_msg_test(&Hw, results, &Hw.mailbox), SORN_ERR_PARAM);
}

TEST_F(SornTlvTest, HandlerTablesAreCheckedWhenRegistered) {
    // Each table below breaks one rule: ascending attribute IDs, IDs under 32, ascending message
    // IDs, a handler in every row, and a handler in the closing row.
    const sorn_tlv_attr unsorted[] = {{3, 3, 4}, {2, 3, 4}, {SORN_TLV_ID_END, 0, 0}};
    const sorn_tlv_attr too_high[] = {{32, 3, 4}, {SORN_TLV_ID_END, 0, 0}};
    const sorn_msg_data rows_unsorted[] = {{2, nullptr, Record}, {1, nullptr, Record}, {SORN_TLV_ID_END, nullptr, Record}};
    const sorn_msg_data no_handler[] = {{1, nullptr, nullptr}, {SORN_TLV_ID_END, nullptr, Record}};
    const sorn_msg_data no_catch_all[] = {{1, nullptr, Record}, {SORN_TLV_ID_END, nullptr, nullptr}};
    const sorn_msg_data bad_attrs[] = {{1, unsorted, Record}, {SORN_TLV_ID_END, nullptr, Record}};
    const sorn_msg_data high_attrs[] = {{1, too_high, Record}, {SORN_TLV_ID_END, nullptr, Record}};
    sorn_mailbox& mbx = Hw.mailbox;
    for (const sorn_msg_data* table : {rows_unsorted, no_handler, no_catch_all, bad_attrs, high_attrs})
        EXPECT_EQ(sorn_mbx_register_handlers(&mbx, table), SORN_ERR_PARAM);
    // A refused table is not installed, so the pointer keeps its initial null.
    EXPECT_EQ(mbx.handlers, nullptr);
    EXPECT_EQ(sorn_mbx_register_handlers(&mbx, kHandlers), SORN_SUCCESS);
    // The mailbox keeps the pointer, not a copy, so a registered table must outlive its use.
    EXPECT_EQ(mbx.handlers, kHandlers);
    // Null is accepted at registration, although sorn_tlv_msg_parse refuses a null table.
    EXPECT_EQ(sorn_mbx_register_handlers(&mbx, nullptr), SORN_SUCCESS);
}

}  // namespace sorntlv_test
