// The switch mailboxes on opened emulated functions: the PF-VF mailbox between a PF and its VF
// (handshake, the self-test message in pieces, CRC errors, refused headers, full and closed
// FIFOs, disconnect) and the PF's mailbox to the chip's scripted switch manager (version
// handshake, answers, notifications, restarts, bad headers, whole-message transfers).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../adapters/module6/sorn_mbx.h"
#include "../adapters/module6/sorn_tlv.h"
#include "devices/sorn/sornmbx.h"
#include "support/sornmodule.h"

namespace sornmbx_test {

// What the test handlers saw.
struct Seen {
    std::vector<uint32_t> LportMaps, Pvids;
    int Errors = 0;
};
Seen g_seen;

int32_t SeenLportMap(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    uint32_t value = 0;
    const int32_t status = sorn_tlv_attr_get_value(results[1], &value, 4);
    if (status == SORN_SUCCESS) g_seen.LportMaps.push_back(value);
    return status;
}

int32_t SeenPvid(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    uint32_t value = 0;
    const int32_t status = sorn_tlv_attr_get_value(results[13], &value, 4);
    if (status == SORN_SUCCESS) g_seen.Pvids.push_back(value);
    return status;
}

int32_t SeenError(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    uint32_t report[7] = {};
    const int32_t status = sorn_tlv_attr_get_le_struct(results[0], report, sizeof(report));
    if (status == SORN_SUCCESS) ++g_seen.Errors;
    return status;
}

const sorn_tlv_attr kLportAttrs[] = {{1, SORN_TLV_UNSIGNED, 4}, {SORN_TLV_ID_END, 0, 0}};
const sorn_tlv_attr kPvidAttrs[] = {{13, SORN_TLV_UNSIGNED, 4}, {SORN_TLV_ID_END, 0, 0}};
const sorn_tlv_attr kErrorAttrs[] = {{0, SORN_TLV_LE_STRUCT, 28}, {SORN_TLV_ID_END, 0, 0}};
const sorn_msg_data kSmHandlers[] = {
    {0x100, kLportAttrs, SeenLportMap},
    {0x300, kErrorAttrs, SeenError},
    {0x400, kPvidAttrs, SeenPvid},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};
const sorn_msg_data kTestHandlers[] = {
    {SORN_TLV_MSG_ID_TEST, sorn_tlv_msg_test_attr, sorn_tlv_msg_test},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

// A message of `words` words (header included) with one structure attribute.
std::vector<uint32_t> Filler(uint16_t id, uint32_t words) {
    std::vector<uint32_t> msg(words, 0x5A5A5A5A);
    msg[0] = id | SORN_TLV_MSG_MARK | (words - 1) * 4 << SORN_TLV_LEN_SHIFT;
    msg[1] = 0 | (words - 2) * 4 << SORN_TLV_LEN_SHIFT;
    return msg;
}

class SornMbxTest : public SornModuleTest {
protected:
    void SetUp() override { g_seen = {}; }
    void TearDown() override {
        if (Pf != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Pf), KOP_SUCCESS);
        }
        Pf = nullptr;
        Close();
    }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    emu::EmuSornMailboxes& Boxes() { return Model().Chip().Mailboxes; }
    emu::EmuSornSwitchManager& Sm() { return Boxes().Sm; }

    // Opens the VF (the fixture's handle) and its PF, with a PF-side mailbox for VF 0; both ends
    // answer the self-test message.
    void OpenPair() {
        ASSERT_EQ(OpenVf(), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Pf, 0), KOP_SUCCESS);
        PfHw = &_KopSornGetFamilyState(Pf)->Hw;
        VfHw = &State()->Hw;
        PfBox = std::make_unique<sorn_mailbox>();
        ASSERT_EQ(sorn_pfvf_mbx_init(PfHw, PfBox.get(), kTestHandlers, 0), SORN_SUCCESS);
        ASSERT_EQ(sorn_mbx_register_handlers(VfBox(), kTestHandlers), SORN_SUCCESS);
    }
    sorn_mailbox* VfBox() { return &VfHw->mailbox; }
    // Exchanges until both ends are open (at most `rounds` steps each).
    bool PumpUntilOpen(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            if (PfBox->state == SORN_STATE_OPEN && VfBox()->state == SORN_STATE_OPEN) return true;
            sorn_mbx_process(PfHw, PfBox.get());
            sorn_mbx_process(VfHw, VfBox());
        }
        return PfBox->state == SORN_STATE_OPEN && VfBox()->state == SORN_STATE_OPEN;
    }
    void Pump(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            sorn_mbx_process(PfHw, PfBox.get());
            sorn_mbx_process(VfHw, VfBox());
        }
    }
    // The VF sends a self-test message and gets the PF's result code (0xAAAA: no answer).
    uint32_t SelfTest(const uint32_t* msg) {
        VfBox()->test_result = 0xAAAA;
        EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg), SORN_SUCCESS);
        for (int i = 0; i < 40 && VfBox()->test_result == 0xAAAA; ++i) Pump(1);
        return VfBox()->test_result;
    }

    // The PF alone with the switch manager.
    sorn_hw* Hw() { return &State()->Hw; }
    sorn_mailbox* SmBox() { return &Hw()->mailbox; }
    uint32_t PfHeader() { return Model().Peek(emu::sornreg::kPfSmHalf); }
    // Processes until the switch-manager mailbox is open; the statuses seen on the way.
    std::vector<int32_t> SmUntilOpen(int rounds = 10) {
        std::vector<int32_t> statuses;
        for (int i = 0; i < rounds && SmBox()->state != SORN_STATE_OPEN; ++i)
            statuses.push_back(sorn_sm_mbx_process(Hw(), SmBox()));
        return statuses;
    }
    void SmConnect() {
        ASSERT_EQ(sorn_mbx_register_handlers(SmBox(), kSmHandlers), SORN_SUCCESS);
        ASSERT_EQ(sorn_sm_mbx_connect(Hw(), SmBox()), SORN_SUCCESS);
        SmUntilOpen();
        ASSERT_EQ(SmBox()->state, SORN_STATE_OPEN);
    }
    void SmRun(int rounds) {
        for (int i = 0; i < rounds; ++i) EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);
    }

    KOP_ADAPTER_HANDLE Pf = nullptr;
    sorn_hw* PfHw = nullptr;
    sorn_hw* VfHw = nullptr;
    std::unique_ptr<sorn_mailbox> PfBox;
};

TEST(SornMbxIndexTest, IndicesWrapOverTwoLapsOfTheMemory) {
    sorn_mailbox mbx{};
    mbx.half_words = SORN_PFVF_HALF_WORDS;
    EXPECT_EQ(sorn_mbx_tail_add(&mbx, 14, 1), 1);
    EXPECT_EQ(sorn_mbx_tail_add(&mbx, 6, 3), 9);
    EXPECT_EQ(sorn_mbx_tail_sub(&mbx, 1, 1), 14);
    EXPECT_EQ(sorn_mbx_index_len(&mbx, 14, 1), 1);
    EXPECT_EQ(sorn_mbx_index_len(&mbx, 3, 10), 7);
    EXPECT_EQ(sorn_mbx_index_position(&mbx, 8), 1);
    EXPECT_EQ(sorn_mbx_index_position(&mbx, 7), 7);
    EXPECT_EQ(sorn_mbx_index_position(&mbx, 14), 7);
    mbx.half_words = SORN_SM_HALF_WORDS;
    EXPECT_EQ(sorn_mbx_tail_add(&mbx, 1022, 1), 1);
    EXPECT_EQ(sorn_mbx_index_position(&mbx, 512), 1);
    // A data header's CRC field makes the receiver's CRC over the header zero.
    const uint32_t low = 0x0128;
    const uint16_t crc = sorn_mbx_crc(0xFFFF, &low, 2);
    const uint32_t header = low | uint32_t{crc} << 16;
    EXPECT_EQ(sorn_mbx_crc(0xFFFF, &header, 4), 0);
}

// Known answers of the reflected CRC with polynomial 0xAC9A, worked out bit by bit apart from the
// mailbox code: a wrong table or byte order agrees with itself between two ends of this code, not
// with a peer built elsewhere.
TEST(SornMbxCrcTest, KnownAnswers) {
    struct Case {
        uint16_t Seed;
        std::vector<uint8_t> Bytes;
        uint16_t Crc;
    };
    const Case cases[] = {
        {0xFFFF, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x328D},
        {0x0000, {0x01}, 0x7956},
        {0xFFFF, {0x00}, 0x2832},
        {0x1234, {0x78, 0x56, 0x34, 0x12}, 0x6EE5},  // one word, low byte first
        {0xFFFF, {0x1D, 0x01}, 0x9C54},              // a disconnect header's bits 15-0
        {0xFFFF, {0x1D, 0x01, 0x54, 0x9C}, 0x0000},  // the whole header checks to zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Crc);
        EXPECT_EQ(sorn_mbx_crc(c.Seed, c.Bytes.data(), static_cast<uint32_t>(c.Bytes.size())), c.Crc);
    }
}

// The headers a VF writes carry the known CRCs: the disconnect header of a connect (indices 1,
// nothing sent yet) and the data header of a first message after the handshake.
TEST_F(SornMbxTest, HeadersCarryTheKnownCrc) {
    OpenPair();
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_EQ(Boxes().PfVf[0], 0x9C54011Du);  // written into the PF's half of VF 0
    ASSERT_EQ(sorn_mbx_connect(PfHw, PfBox.get()), SORN_SUCCESS);
    ASSERT_TRUE(PumpUntilOpen());
    const uint32_t msg[] = {SORN_TLV_MSG_ID_TEST | SORN_TLV_MSG_MARK | 4u << SORN_TLV_LEN_SHIFT, 0x12345678};
    ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg), SORN_SUCCESS);
    // Its two words at memory positions 2 and 3 (indices 2 and 3 after index 1), then the header:
    // type 8, tail 3, head 1, and the CRC from 0xFFFF over both words and bits 15-0.
    EXPECT_EQ(Boxes().PfVf[10], 0x00410000u);
    EXPECT_EQ(Boxes().PfVf[11], 0x12345678u);
    EXPECT_EQ(Boxes().PfVf[8], 0x9A4A0138u);
}

TEST_F(SornMbxTest, SelfTestIsAnsweredBetweenPfAndVf) {
    OpenPair();
    EXPECT_EQ(VfBox()->mem_reg, SORN_VF_MBX_MEM);
    EXPECT_EQ(PfBox->ctrl_reg, SORN_PFVF_MBX_CTRL);
    ASSERT_EQ(sorn_mbx_connect(PfHw, PfBox.get()), SORN_SUCCESS);
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_MBX_ERR_BUSY);
    EXPECT_EQ(Boxes().VfLastControl[0], SORN_MBX_CONNECT);
    ASSERT_TRUE(PumpUntilOpen());
    EXPECT_EQ(PfBox->peer_max_words, 127);

    uint32_t msg[SORN_TLV_TEST_MSG_WORDS] = {};
    sorn_tlv_msg_test_create(msg, SORN_TEST_MSG_ALL | SORN_TEST_MSG_ALL << 12);
    EXPECT_EQ(SelfTest(msg), 0u);
    EXPECT_EQ(PfBox->rx_msg_count, 1u);
    EXPECT_EQ(PfBox->rx_word_count, 56u);
    EXPECT_GE(VfBox()->tx_mem_words, 56u);
    EXPECT_EQ(PfBox->rx_error_count, 0u);

    // Attribute 5 carrying another value, inside the nested copy only: a mismatch.
    sorn_tlv_msg_test_create(msg, 1u << SORN_TEST_MSG_U32 << 12);
    ASSERT_EQ(msg[2], 5u | 4u << SORN_TLV_LEN_SHIFT);
    msg[3] = 0x87654322;
    EXPECT_EQ(static_cast<int32_t>(SelfTest(msg)), SORN_ERR_INVALID_VALUE);
    EXPECT_TRUE(sorn_mbx_tx_complete(VfBox()));
    EXPECT_TRUE(sorn_mbx_tx_ready(VfBox(), 100));
}

TEST_F(SornMbxTest, CrcErrorIsAnsweredAndTheConnectionComesBack) {
    OpenPair();
    sorn_mbx_connect(PfHw, PfBox.get());
    sorn_mbx_connect(VfHw, VfBox());
    ASSERT_TRUE(PumpUntilOpen());
    uint32_t msg[SORN_TLV_TEST_MSG_WORDS] = {};
    sorn_tlv_msg_test_create(msg, SORN_TEST_MSG_ALL);
    ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg), SORN_SUCCESS);
    // The VF's data header sits in its half (memory word 8 of VF 0): damage its CRC.
    ASSERT_EQ(Boxes().PfVf[8] & 0xF, SORN_MBX_MSG_DATA);
    Boxes().PfVf[8] ^= 0x00100000;
    EXPECT_EQ(sorn_mbx_process(PfHw, PfBox.get()), SORN_MBX_ERR_CRC);
    EXPECT_EQ(Boxes().PfVf[0] & 0xF, SORN_MBX_MSG_ERROR);
    EXPECT_EQ(Boxes().PfVf[0] >> 16, 0xFE0Fu);  // -497
    EXPECT_EQ(PfBox->rx_msg_count, 0u);
    sorn_mbx_process(VfHw, VfBox());
    EXPECT_EQ(VfBox()->state, SORN_STATE_CONNECT);
    EXPECT_EQ(sorn_fifo_used(&VfBox()->rx), 0);
    ASSERT_TRUE(PumpUntilOpen());
    EXPECT_EQ(SelfTest(msg), 0u);
}

TEST_F(SornMbxTest, BadHeadersAreAnsweredWithTheirErrorCode) {
    OpenPair();
    sorn_mbx_connect(VfHw, VfBox());
    struct Case {
        const char* Name;
        uint32_t Header;  // the PF's header word as the VF reads it
        int32_t Status;
    };
    const Case cases[] = {
        {"reserved bit 12", sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 127) | 0x1000, SORN_MBX_ERR_RSVD0},
        {"connect size 8", sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 8), SORN_MBX_ERR_SIZE},
        {"connect size 3", sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 3), SORN_MBX_ERR_SIZE},
        {"unknown type", sorn_mbx_hdr_word(5, 0, 1, 0), SORN_MBX_ERR_TYPE},
        {"error with head 0", sorn_mbx_hdr_word(SORN_MBX_MSG_ERROR, 0, 0, 0), SORN_MBX_ERR_HEAD},
        {"error with a tail", sorn_mbx_hdr_word(SORN_MBX_MSG_ERROR, 2, 1, 0), SORN_MBX_ERR_TAIL},
        {"data with head 15", sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, 2, 15, 0), SORN_MBX_ERR_HEAD},
        {"data acknowledging unsent words", sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, 2, 4, 0), SORN_MBX_ERR_HEAD},
        {"data with tail 0", sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, 0, 1, 0), SORN_MBX_ERR_TAIL},
        {"data a whole half ahead", sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, 10, 1, 0), SORN_MBX_ERR_TAIL},
        {"disconnect with a foreign tail", sorn_mbx_hdr_word(SORN_MBX_MSG_DISCONNECT, 3, 1, 0), SORN_MBX_ERR_TAIL},
    };
    for (const Case& c : cases) {
        Boxes().PfVf[0] = c.Header;
        EXPECT_EQ(sorn_mbx_process(VfHw, VfBox()), c.Status) << c.Name;
        EXPECT_EQ(Boxes().PfVf[8] & 0xFFFF, sorn_mbx_hdr_word(SORN_MBX_MSG_ERROR, 0, 1, 0)) << c.Name;
        EXPECT_EQ(Boxes().PfVf[8] >> 16, static_cast<uint16_t>(c.Status)) << c.Name;
        EXPECT_EQ(VfBox()->state, SORN_STATE_CONNECT) << c.Name;
    }
    // A connect announcing a FIFO of 8 words opens; an error header while open goes back to connecting.
    Boxes().PfVf[0] = sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 7);
    EXPECT_EQ(sorn_mbx_process(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_EQ(VfBox()->state, SORN_STATE_OPEN);
    EXPECT_EQ(VfBox()->peer_max_words, 7);
    Boxes().PfVf[0] = sorn_mbx_hdr_word(SORN_MBX_MSG_ERROR, 0, 1, 0xFE0F);
    EXPECT_EQ(sorn_mbx_process(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_EQ(VfBox()->state, SORN_STATE_CONNECT);
}

TEST_F(SornMbxTest, TooLargeFullAndClosedTransmitFifos) {
    OpenPair();
    uint32_t small[3] = {};
    sorn_tlv_msg_test_create(small, 1u << SORN_TEST_MSG_U8);
    EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), small), SORN_MBX_ERR_NO_MBX);
    EXPECT_TRUE(sorn_mbx_tx_complete(VfBox()));
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);  // the PF never answers

    std::vector<uint32_t> huge(513, 0);
    huge[0] = 0x10 | SORN_TLV_MSG_MARK | 2048u << SORN_TLV_LEN_SHIFT;  // 512 payload words
    EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), huge.data()), SORN_MBX_ERR_SIZE);
    EXPECT_EQ(VfBox()->tx_full_count, 0u);
    EXPECT_TRUE(sorn_mbx_tx_complete(VfBox()));

    const std::vector<uint32_t> hundred = Filler(0x10, 101);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), hundred.data()), SORN_SUCCESS);
    EXPECT_EQ(sorn_fifo_used(&VfBox()->tx), 505);
    EXPECT_FALSE(sorn_mbx_tx_ready(VfBox(), 7));  // not open
    // Full: three retry rounds of virtual time, then the message is dropped and counted.
    VfBox()->tx_retry_budget = 3;
    const uint64_t start = Now();
    EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), hundred.data()), SORN_SUCCESS);
    EXPECT_GE(Now() - start, 3 * 500 * 1000u);
    EXPECT_EQ(VfBox()->tx_full_count, 1u);
    EXPECT_EQ(VfBox()->tx_retry_budget, 0u);
    EXPECT_EQ(sorn_fifo_used(&VfBox()->tx), 505);
    const uint64_t again = Now();
    EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), hundred.data()), SORN_SUCCESS);
    EXPECT_EQ(Now(), again);
    EXPECT_EQ(VfBox()->tx_full_count, 2u);

    // Disconnect without retries runs one round, then closes and empties the FIFO.
    const uint64_t before = Now();
    sorn_mbx_disconnect(VfHw, VfBox());
    EXPECT_EQ(Now() - before, 19 * 1000u);
    EXPECT_EQ(VfBox()->state, SORN_STATE_CLOSED);
    EXPECT_TRUE(sorn_mbx_tx_complete(VfBox()));
    EXPECT_EQ(Boxes().PfVf[8], 0u);
    EXPECT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), small), SORN_MBX_ERR_NO_MBX);
}

TEST_F(SornMbxTest, VfDisconnectClosesItAndSendsThePfBackToConnecting) {
    OpenPair();
    sorn_mbx_connect(PfHw, PfBox.get());
    sorn_mbx_connect(VfHw, VfBox());
    ASSERT_TRUE(PumpUntilOpen());
    // The PF answers while the VF waits: each time the VF looks at its control register.
    Model(4).AfterWindowRead = [this](emu::EmuSornModel&, uint32_t offset) {
        if (offset == SORN_VF_MBX_CTRL * 4) sorn_mbx_process(PfHw, PfBox.get());
    };
    const uint64_t before = Now();
    sorn_mbx_disconnect(VfHw, VfBox());
    Model(4).AfterWindowRead = nullptr;
    EXPECT_EQ(VfBox()->state, SORN_STATE_CLOSED);
    EXPECT_EQ(PfBox->state, SORN_STATE_CONNECT);
    EXPECT_LT(Now() - before, 27 * 19 * 1000u);  // closed before the budget ran out
    EXPECT_EQ(Boxes().PfVf[8], 0u);
    EXPECT_EQ(sorn_mbx_process(VfHw, VfBox()), SORN_SUCCESS);  // closed: nothing happens
    // Connecting again opens both ends.
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_TRUE(PumpUntilOpen());
}

// The PF keeps one mailbox per VF index, 16 words and one control register apart; there is none
// past index 63.
TEST_F(SornMbxTest, PfMailboxOfEachVfIndexUsesItsOwnMemoryAndControl) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    for (const uint8_t vf : {0, 5, 63}) {
        SCOPED_TRACE(static_cast<int>(vf));
        sorn_mailbox box{};
        ASSERT_EQ(sorn_pfvf_mbx_init(Hw(), &box, kTestHandlers, vf), SORN_SUCCESS);
        ASSERT_EQ(sorn_mbx_connect(Hw(), &box), SORN_SUCCESS);
        EXPECT_EQ(Boxes().PfVf[16 * vf] & 0xF, SORN_MBX_MSG_CONNECT);
        EXPECT_EQ(Boxes().PfVf[16 * vf + 8] & 0xF, SORN_MBX_MSG_DISCONNECT);
        EXPECT_EQ(Boxes().PfLastControl[vf], SORN_MBX_CONNECT);
    }
    sorn_mailbox box{};
    EXPECT_EQ(sorn_pfvf_mbx_init(Hw(), &box, kTestHandlers, 64), SORN_MBX_ERR_NO_MBX);
}

// A disconnect the peer does not take part in (its last data header stays) polls for 500
// microseconds, 27 rounds 19 microseconds apart, then closes the mailbox anyway.
TEST_F(SornMbxTest, DisconnectWithoutAnAnswerSpendsItsBudgetAndCloses) {
    OpenPair();
    sorn_mbx_connect(PfHw, PfBox.get());
    sorn_mbx_connect(VfHw, VfBox());
    ASSERT_TRUE(PumpUntilOpen());
    ASSERT_NE(VfBox()->tx_retry_budget, 0u);
    const uint64_t before = Now();
    sorn_mbx_disconnect(VfHw, VfBox());
    EXPECT_EQ(Now() - before, 27 * 19 * 1000u);
    EXPECT_EQ(VfBox()->state, SORN_STATE_CLOSED);
    EXPECT_EQ(Boxes().PfVf[8], 0u);
    EXPECT_EQ(PfBox->state, SORN_STATE_OPEN);
}

// A connect header decides what the peer takes: one announcing more than our receive FIFO keeps
// the mailbox connecting; one that fits opens it and drops the queued messages at the head that
// reach its size, up to the first that fits.
TEST_F(SornMbxTest, ConnectDropsTheQueuedMessagesThePeerCannotTake) {
    OpenPair();
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);
    Boxes().PfVf[0] = sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 255);
    const std::vector<uint32_t> seven = Filler(0x10, 8), six = Filler(0x10, 7), ten = Filler(0x10, 11);
    for (const std::vector<uint32_t>* msg : {&seven, &six, &ten})
        ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg->data()), SORN_SUCCESS);
    EXPECT_EQ(VfBox()->state, SORN_STATE_CONNECT);
    EXPECT_EQ(VfBox()->peer_max_words, 127);
    EXPECT_EQ(sorn_fifo_used(&VfBox()->tx), 26);
    Boxes().PfVf[0] = sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 7);
    EXPECT_EQ(sorn_mbx_process(VfHw, VfBox()), SORN_SUCCESS);
    EXPECT_EQ(VfBox()->state, SORN_STATE_OPEN);
    EXPECT_EQ(VfBox()->peer_max_words, 7);
    EXPECT_EQ(VfBox()->tx_dropped_count, 1u);
    EXPECT_EQ(sorn_fifo_used(&VfBox()->tx), 18);
    EXPECT_EQ(sorn_fifo_head_len(&VfBox()->tx), 7);
}

TEST_F(SornMbxTest, PfConnectsToTheSwitchManagerAndTradesMessages) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    EXPECT_EQ(SmBox()->ctrl_reg, SORN_SM_MBX_CTRL);
    ASSERT_EQ(sorn_mbx_register_handlers(SmBox(), kSmHandlers), SORN_SUCCESS);
    ASSERT_EQ(sorn_sm_mbx_connect(Hw(), SmBox()), SORN_SUCCESS);
    ASSERT_FALSE(Sm().PfHeaders.empty());
    EXPECT_EQ(Sm().PfHeaders.front(), 0x00010000u);
    EXPECT_EQ(Sm().LastControl, 0x3Au);
    EXPECT_EQ(SmBox()->tx_retry_budget, 2000u);
    EXPECT_EQ(sorn_sm_mbx_connect(Hw(), SmBox()), SORN_MBX_ERR_BUSY);
    EXPECT_EQ(SmUntilOpen(), (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(SmBox()->state, SORN_STATE_OPEN);
    EXPECT_EQ(SmBox()->remote_word, 1);

    // The logical-port map request is answered with attribute 1.
    uint32_t request[1] = {};
    sorn_tlv_msg_init(request, 0x100);
    EXPECT_EQ(sorn_mbx_enqueue_tx(Hw(), SmBox(), request), SORN_SUCCESS);
    SmRun(3);
    ASSERT_EQ(Sm().Received.size(), 1u);
    EXPECT_EQ(Sm().Received[0][0], 0x100u | SORN_TLV_MSG_MARK);
    EXPECT_EQ(g_seen.LportMaps, (std::vector<uint32_t>{0xFF007000}));

    // Notifications: a PVID update and an error report; an unknown message is counted as an error.
    emu::EmuSornSmSend(Model(), {0x400 | SORN_TLV_MSG_MARK | 8u << 20, 13 | 4u << 20, 0x00647000});
    std::vector<uint32_t> report(9, 0x11);
    report[0] = 0x300 | SORN_TLV_MSG_MARK | 32u << 20;
    report[1] = 0 | 28u << 20;
    emu::EmuSornSmSend(Model(), report);
    emu::EmuSornSmSend(Model(), {0x999 | SORN_TLV_MSG_MARK});
    SmRun(2);
    EXPECT_EQ(g_seen.Pvids, (std::vector<uint32_t>{0x00647000}));
    EXPECT_EQ(g_seen.Errors, 1);
    EXPECT_EQ(SmBox()->rx_msg_count, 4u);
    EXPECT_EQ(SmBox()->rx_error_count, 0u);  // the catch-all's answer is not negative

    sorn_sm_mbx_disconnect(Hw(), SmBox());
    EXPECT_EQ(SmBox()->state, SORN_STATE_CLOSED);
    EXPECT_EQ(PfHeader(), 0u);
    EXPECT_EQ(sorn_mbx_enqueue_tx(Hw(), SmBox(), request), SORN_MBX_ERR_NO_MBX);
}

TEST_F(SornMbxTest, SwitchManagerRestartsAndBadHeaders) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    SmConnect();
    struct Case {
        const char* Name;
        emu::EmuSornSmScript Script;
        int32_t Status;       // of the step that reads the scripted header
        bool ErrorAnswered;   // the PF's header carries the error bits
    };
    const Case cases[] = {
        {"restart", emu::EmuSornSmScript::Restart, SORN_ERR_RESET_REQUESTED, false},
        {"version 2", emu::EmuSornSmScript::Version2, SORN_MBX_ERR_VER, true},
        {"head 0", emu::EmuSornSmScript::HeadZero, SORN_MBX_ERR_HEAD, true},
        {"error bits", emu::EmuSornSmScript::ErrorBits, SORN_SUCCESS, false},
    };
    for (const Case& c : cases) {
        Sm().Next = c.Script;
        EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS) << c.Name;  // the manager answers this header
        EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), c.Status) << c.Name;
        EXPECT_EQ(PfHeader() >> 28 != 0, c.ErrorAnswered) << c.Name;
        EXPECT_EQ(SmBox()->state, SORN_STATE_CONNECT) << c.Name;
        const std::vector<int32_t> statuses = SmUntilOpen();
        EXPECT_EQ(SmBox()->state, SORN_STATE_OPEN) << c.Name;
        for (int32_t status : statuses) EXPECT_EQ(status, SORN_SUCCESS) << c.Name;
    }
    // After all that, messages still go through.
    uint32_t request[1] = {};
    sorn_tlv_msg_init(request, 0x100);
    sorn_mbx_enqueue_tx(Hw(), SmBox(), request);
    SmRun(3);
    EXPECT_EQ(g_seen.LportMaps.size(), 1u);
}

// Error bits from the switch manager while the PF disconnects take back the version it had
// confirmed: the answer carries no version and no error bits, and the disconnect completes.
TEST_F(SornMbxTest, ErrorBitsWhileDisconnectingDropTheConfirmedVersion) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    SmConnect();
    Sm().Next = emu::EmuSornSmScript::ErrorBits;
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);  // the manager answers with error bits
    const size_t before = Sm().PfHeaders.size();
    sorn_sm_mbx_disconnect(Hw(), SmBox());
    ASSERT_GT(Sm().PfHeaders.size(), before);
    const uint32_t answer = Sm().PfHeaders[before];
    EXPECT_EQ(answer >> 12 & 0xF, 0u);
    EXPECT_EQ(answer >> 28, 0u);
    EXPECT_EQ(SmBox()->state, SORN_STATE_CLOSED);
    EXPECT_EQ(PfHeader(), 0u);
}

TEST_F(SornMbxTest, OnlyWholeMessagesAreAnnouncedToTheSwitchManager) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    SmConnect();
    Sm().HoldAcks = true;
    const std::vector<uint32_t> hundred = Filler(0x200, 100);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sorn_mbx_enqueue_tx(Hw(), SmBox(), hundred.data()), SORN_SUCCESS);
    EXPECT_EQ(SmBox()->tx_count, 100);  // the first went out alone
    const std::vector<uint32_t> sixth = Filler(0x201, 12);
    ASSERT_EQ(sorn_mbx_enqueue_tx(Hw(), SmBox(), sixth.data()), SORN_SUCCESS);
    EXPECT_EQ(sorn_fifo_used(&SmBox()->tx), 512);
    // 512 words wait; a ring takes 511: the exchange announces the five whole messages only.
    SmRun(1);
    EXPECT_EQ(SmBox()->tx_count, 500);
    EXPECT_EQ(PfHeader() & 0xFFF, 501u);
    Sm().HoldAcks = false;
    SmRun(1);
    EXPECT_EQ(Sm().Received.size(), 5u);
    SmRun(2);
    ASSERT_EQ(Sm().Received.size(), 6u);
    EXPECT_EQ(Sm().Received[5], sixth);
    EXPECT_EQ(SmBox()->tx_msg_count, 6u);
    EXPECT_EQ(SmBox()->tx_full_count, 0u);
}

TEST_F(SornMbxTest, MessageReceivedInPartIsTakenAgainWhole) {
    ASSERT_EQ(OpenPf("switch_manager=0"), KOP_SUCCESS);
    ASSERT_EQ(sorn_mbx_register_handlers(SmBox(), kSmHandlers), SORN_SUCCESS);
    ASSERT_EQ(sorn_sm_mbx_connect(Hw(), SmBox()), SORN_SUCCESS);
    Sm().Ring[0] = 0x00010001;  // start-up answer, then version 1
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);
    Sm().Ring[0] = 0x00011001;
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);
    ASSERT_EQ(SmBox()->state, SORN_STATE_OPEN);
    // A PVID update at ring positions 2-4; the first header covers two of its three words.
    Sm().Ring[2] = 0x400 | SORN_TLV_MSG_MARK | 8u << 20;
    Sm().Ring[3] = 13 | 4u << 20;
    Sm().Ring[4] = 0x00057000;
    Sm().Ring[0] = 0x00011003;
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);
    EXPECT_TRUE(g_seen.Pvids.empty());
    EXPECT_EQ(PfHeader() >> 16 & 0xFFF, 1u);  // nothing acknowledged
    Sm().Ring[0] = 0x00011004;
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_SUCCESS);
    EXPECT_EQ(g_seen.Pvids, (std::vector<uint32_t>{0x00057000}));
    EXPECT_EQ(PfHeader() >> 16 & 0xFFF, 4u);
    // A message too large for the receive FIFO is refused with the error bits.
    Sm().Ring[5] = 0x400 | SORN_TLV_MSG_MARK | 600u << 20;
    Sm().Ring[0] = 0x00011005;
    EXPECT_EQ(sorn_sm_mbx_process(Hw(), SmBox()), SORN_MBX_ERR_SIZE);
    EXPECT_EQ(PfHeader() >> 28, 1u);
    EXPECT_EQ(SmBox()->state, SORN_STATE_CONNECT);
}

TEST_F(SornMbxTest, AlternativePlatformPlaysTheSwitchManagerItself) {
    ASSERT_EQ(OpenPf("alt_platform=1 switch_manager=0"), KOP_SUCCESS);
    ASSERT_EQ(Hw()->alt_platform, 1);
    ASSERT_EQ(sorn_sm_mbx_connect(Hw(), SmBox()), SORN_SUCCESS);
    EXPECT_EQ(Sm().Ring[0], 0x00010001u);  // everything taken, no version, tail 1
    EXPECT_EQ(SmUntilOpen(), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(SmBox()->state, SORN_STATE_OPEN);
    EXPECT_EQ(Sm().Ring[0], 0x00011001u);
}

}  // namespace sornmbx_test
