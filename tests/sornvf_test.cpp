// The switch VF on an opened emulated VF and its PF: the VF window (its queues are the PF's),
// queue discovery, MAC read-out, stop and reset, statistics, the requests as they arrive in the
// PF's half of the mailbox, and the VF's handlers for the PF's messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../adapters/module6/sorn_api.h"
#include "../adapters/module6/sorn_common.h"
#include "../adapters/module6/sorn_mbx.h"
#include "../adapters/module6/sorn_tlv.h"
#include "../adapters/module6/sorn_vf.h"
#include "support/sornmodule.h"

namespace sornvf_test {

// Runs the switch VF's shared code against an emulated VF on bus 4 and its PF on bus 3. Register
// tests open the VF alone, set PF queue registers directly in the PF's model and check what the
// VF's calls read or leave there. Mailbox tests call OpenPair and then Connect, after which Pump
// moves messages by hand between the VF's mailbox and one the fixture makes for the PF. Requests
// that reach the PF end up in the global g_received, which starts empty in each test.
constexpr uint32_t kPfBus = 3;
constexpr uint32_t kVfBus = 4;
constexpr uint32_t kDefaultBase = 128;  // VF index 0's first PF queue

// The messages the PF side received, whole.
std::vector<std::vector<uint32_t>> g_received;

// A message with attributes arrives as results[0]; one without them as no result at all.
template <uint16_t Id>
int32_t KeepMessage(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    // The words are copied with the header: sorn_tlv_words turns its byte length into a word
    // count, so 0x00810002 (8 bytes of attributes) keeps three words.
    const uint32_t* msg = results[0];
    if (msg == nullptr) {
        // Rebuilds the bare header, so that a message without attributes can be compared like the
        // others.
        g_received.push_back({Id | SORN_TLV_MSG_MARK});
    } else {
        g_received.emplace_back(msg, msg + sorn_tlv_words(msg[0]));
    }
    return SORN_SUCCESS;
}

// The test row uses the shared handler, through which the VF's self-test answer gets into
// test_result. The other rows have no attribute list, so KeepMessage gets raw words and not parsed
// attributes. The SORN_TLV_ID_END row ends the table and must stay last.
const sorn_msg_data kPfSideHandlers[] = {
    {SORN_TLV_MSG_ID_TEST, sorn_tlv_msg_test_attr, sorn_tlv_msg_test},
    {SORN_VF_MSG_ID_MSIX, nullptr, KeepMessage<SORN_VF_MSG_ID_MSIX>},
    {SORN_VF_MSG_ID_MAC_VLAN, nullptr, KeepMessage<SORN_VF_MSG_ID_MAC_VLAN>},
    {SORN_VF_MSG_ID_LPORT_STATE, nullptr, KeepMessage<SORN_VF_MSG_ID_LPORT_STATE>},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

// Adds a PF side to the module fixture, whose own handle is the VF. Tests that need only registers
// call OpenVf and leave Pf null; those that need messages call OpenPair, then Connect, then
// PfSends or Pump.
class SornVfTest : public SornModuleTest {
protected:
    void SetUp() override { g_received.clear(); }
    void TearDown() override {
        // Only OpenPair opens Pf, and the handle belongs to this class, so it is released here
        // before Close.
        if (Pf != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Pf), KOP_SUCCESS);
        }
        Pf = nullptr;
        Close();
    }

    sorn_hw* Hw() { return &State()->Hw; }
    emu::EmuSornModel& PfModel() { return Model(kPfBus); }
    emu::EmuSornModel& VfModel() { return Model(kVfBus); }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // A register of PF queue q.
    uint32_t PfQueue(uint32_t reg, uint32_t q) { return PfModel().Peek(sorn_queue_reg(reg, q) * 4); }
    // Peek and Poke take byte offsets while register numbers count 32-bit words, hence the factor
    // 4.
    void SetPfQueue(uint32_t reg, uint32_t q, uint32_t value) { PfModel().Poke(sorn_queue_reg(reg, q) * 4, value); }
    uint32_t VfRead(uint32_t reg) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, reg, &value), KOP_SUCCESS);
        return value;
    }
    // Every PF queue's identity word as the PF's initialisation leaves it (each its own).
    void NumberPfQueues() {
        // Initialisation takes a queue that repeats queue 0's identity word as the end of the VF's
        // queues, so the words must differ. PF queue 128 gets 0x50400, queue 129 gets 0x50408.
        for (uint32_t q = 0; q < 256; ++q) SetPfQueue(SORN_VF_TQID, q, 8 * q | 0x50000);
    }

    // Opens the VF (the fixture's handle) and its PF with a PF-side mailbox for VF 0 that keeps
    // what arrives, and connects both ends.
    void OpenPair(const std::string& vf_keys = "") {
        // The VF comes first because OpenVf sets up the host in which the PF is then opened.
        ASSERT_EQ(OpenVf(vf_keys), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, kPfBus, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Pf, 0), KOP_SUCCESS);
        PfHw = &_KopSornGetFamilyState(Pf)->Hw;
        PfBox = std::make_unique<sorn_mailbox>();
        ASSERT_EQ(sorn_pfvf_mbx_init(PfHw, PfBox.get(), kPfSideHandlers, 0), SORN_SUCCESS);
    }
    // Both ends start connecting and are pumped until both are open, for at most 20 rounds, so a
    // broken handshake fails the test and does not hang it. Before this, requests are refused with
    // SORN_MBX_ERR_NO_MBX.
    void Connect() {
        ASSERT_EQ(sorn_mbx_connect(PfHw, PfBox.get()), SORN_SUCCESS);
        ASSERT_EQ(sorn_mbx_connect(Hw(), VfBox()), SORN_SUCCESS);
        for (int i = 0; i < 20 && !(PfBox->state == SORN_STATE_OPEN && VfBox()->state == SORN_STATE_OPEN); ++i)
            Pump(1);
        ASSERT_EQ(PfBox->state, SORN_STATE_OPEN);
        ASSERT_EQ(VfBox()->state, SORN_STATE_OPEN);
    }
    sorn_mailbox* VfBox() { return &Hw()->mailbox; }
    // In one round the PF and then the VF processes its mailbox once. A test must pump after a
    // request before it looks at the other side.
    void Pump(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            sorn_mbx_process(PfHw, PfBox.get());
            sorn_mbx_process(Hw(), VfBox());
        }
    }
    // The PF sends a message to the VF and both ends exchange until it is taken.
    void PfSends(const uint32_t* msg) {
        // The count also goes up for a message the handler refuses, so this serves faulty messages
        // too; rx_error_count tells them apart.
        const uint64_t before = VfBox()->rx_msg_count;
        ASSERT_EQ(sorn_mbx_enqueue_tx(PfHw, PfBox.get(), msg), SORN_SUCCESS);
        for (int i = 0; i < 20 && VfBox()->rx_msg_count == before; ++i) Pump(1);
        ASSERT_EQ(VfBox()->rx_msg_count, before + 1);
    }

    KOP_ADAPTER_HANDLE Pf = nullptr;
    // Points into the family state of Pf, so it is valid only while Pf is open.
    sorn_hw* PfHw = nullptr;
    std::unique_ptr<sorn_mailbox> PfBox;
};

// ---- the emulated VF window ----

TEST_F(SornVfTest, VfQueuesAreThePfQueuesFromTheirBase) {
    ASSERT_EQ(OpenVf("vf_queue_base=200 vf_queues=3"), KOP_SUCCESS);
    EXPECT_EQ(KopWriteMacRegister32(Handle, sorn_queue_reg(SORN_TXQCTL, 2), 0x1234), KOP_SUCCESS);
    EXPECT_EQ(PfQueue(SORN_TXQCTL, 202), 0x1234u);
    SetPfQueue(SORN_RXQCTL, 201, 0xABC);
    EXPECT_EQ(VfRead(sorn_queue_reg(SORN_RXQCTL, 1)), 0xABCu);
    SetPfQueue(0x803F, 200, 7);  // the last word of a queue's block
    EXPECT_EQ(VfRead(0x803F), 7u);
    // Queue 3 is not the VF's: all ones, and writes reach no PF queue.
    EXPECT_EQ(VfRead(sorn_queue_reg(SORN_TXDCTL, 3)), 0xFFFFFFFFu);
    EXPECT_EQ(VfRead(sorn_queue_reg(SORN_RXQCTL, 255)), 0xFFFFFFFFu);
    EXPECT_EQ(KopWriteMacRegister32(Handle, sorn_queue_reg(SORN_TXDCTL, 3), 0x4000), KOP_SUCCESS);
    EXPECT_EQ(PfQueue(SORN_TXDCTL, 203), 0u);
    EXPECT_EQ(VfModel().Peek(sorn_queue_reg(SORN_TXDCTL, 3) * 4), 0u);
    Close();

    // Queues past the chip's 256 are absent too.
    ASSERT_EQ(OpenVf("vf_queue_base=254 vf_queues=4"), KOP_SUCCESS);
    // PF queue 255 is the VF's queue 1 and the chip's last. Queue 2 would be PF queue 256, so it
    // reads all ones although vf_queues=4 would allow it.
    SetPfQueue(SORN_TXQCTL, 255, 0x55);
    EXPECT_EQ(VfRead(sorn_queue_reg(SORN_TXQCTL, 1)), 0x55u);
    EXPECT_EQ(VfRead(sorn_queue_reg(SORN_TXQCTL, 2)), 0xFFFFFFFFu);
}

// ---- queues, MAC address, stop and reset ----

TEST_F(SornVfTest, InitialisationFindsTheQueuesThePfGave) {
    struct Case {
        const char* Keys;
        bool FifthLikeFirst;  // queue 4's identity word equals queue 0's
        int32_t Status;
        uint16_t Queues;
    };
    // In the second row queue 4 (PF queue 132) repeats 0x50400, so only queues 0 to 3 are counted.
    // In the last row even queue 0 is absent, and initialisation fails with a count of 0.
    const Case cases[] = {
        {"vf_queues=16", false, SORN_SUCCESS, 16},
        {"vf_queues=16", true, SORN_SUCCESS, 4},
        {"vf_queues=3", false, SORN_SUCCESS, 3},  // queue 3 reads all ones
        {"vf_queues=0", false, SORN_ERR_NO_RESOURCES, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(OpenVf(c.Keys), KOP_SUCCESS) << c.Keys;
        NumberPfQueues();
        if (c.FifthLikeFirst) SetPfQueue(SORN_VF_TQID, kDefaultBase + 4, PfQueue(SORN_VF_TQID, kDefaultBase));
        SetPfQueue(SORN_TXQCTL, kDefaultBase, 0x05DC0040);   // default VLAN 0x5DC, owner 0x40
        // The scale starts at bit 9: 0x400 >> 9 is 2. A stop writes it back the same way, so scale
        // 1 becomes 0x200.
        SetPfQueue(SORN_VF_TDLEN, kDefaultBase, 0x400);      // throttle scale 2
        SetPfQueue(SORN_TXDCTL, kDefaultBase + 1, 0x4000);
        // Stopping the queue has to clear bit 0 and keep bit 8, which leaves 0x100.
        SetPfQueue(SORN_RXQCTL, kDefaultBase + 1, 0x101);
        EXPECT_EQ(sorn_init_hw(Hw()), c.Status) << c.Keys;
        EXPECT_EQ(Hw()->queue_count, c.Queues) << c.Keys;
        if (c.Status == SORN_SUCCESS) {
            EXPECT_EQ(Hw()->default_vlan, 0x5DC) << c.Keys;
            EXPECT_EQ(Hw()->throttle_scale, 2) << c.Keys;
            EXPECT_EQ(PfQueue(SORN_TXDCTL, kDefaultBase + 1), 0u) << c.Keys;
            EXPECT_EQ(PfQueue(SORN_RXQCTL, kDefaultBase + 1), 0x100u) << c.Keys;
        }
        Close();
    }
}

TEST_F(SornVfTest, MacAddressComesFromTheFirstQueue) {
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    // The low word holds address bytes 3 to 5 in its upper three bytes, the high word bytes 0 to 2
    // in its lower three. The spare byte must be 00 in the low word and FF in the high one; the
    // refused cases below each break one of these.
    SetPfQueue(SORN_VF_TX_MAC_LOW, kDefaultBase, 0x9ABCDE00);
    SetPfQueue(SORN_VF_TX_MAC_HIGH, kDefaultBase, 0xFF123456);
    ASSERT_EQ(sorn_read_mac_addr(Hw()), SORN_SUCCESS);
    const uint8_t expected[6] = {0x12, 0x34, 0x56, 0x9A, 0xBC, 0xDE};
    EXPECT_EQ(std::memcmp(Hw()->perm_mac_addr, expected, 6), 0);
    EXPECT_EQ(std::memcmp(Hw()->mac_addr, expected, 6), 0);

    SetPfQueue(SORN_VF_TX_MAC_LOW, kDefaultBase, 0x9ABCDE01);
    EXPECT_EQ(sorn_read_mac_addr(Hw()), SORN_ERR_INVALID_MAC_ADDR);
    SetPfQueue(SORN_VF_TX_MAC_LOW, kDefaultBase, 0x9ABCDE00);
    SetPfQueue(SORN_VF_TX_MAC_HIGH, kDefaultBase, 0x7F123456);
    EXPECT_EQ(sorn_read_mac_addr(Hw()), SORN_ERR_INVALID_MAC_ADDR);
    SetPfQueue(SORN_VF_TX_MAC_HIGH, kDefaultBase, 0);  // no address placed
    EXPECT_EQ(sorn_read_mac_addr(Hw()), SORN_ERR_INVALID_MAC_ADDR);
}

TEST_F(SornVfTest, StopGivesTheQueuesBackWithThePermanentAddressEvenWhenOneHangs) {
    ASSERT_EQ(OpenVf("vf_queues=2"), KOP_SUCCESS);
    NumberPfQueues();
    ASSERT_EQ(sorn_init_hw(Hw()), SORN_SUCCESS);
    ASSERT_EQ(Hw()->queue_count, 2);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(Hw()->perm_mac_addr, mac, 6);
    Hw()->throttle_scale = 1;
    for (uint32_t q = kDefaultBase; q < kDefaultBase + 2; ++q) {
        SetPfQueue(SORN_TXDCTL, q, 0x4000);
        SetPfQueue(SORN_RXQCTL, q, 0x1);
    }
    // The stop writes the permanent address into the transmit and receive words of both queues in
    // the form sorn_read_mac_addr takes: 02 11 22 becomes 0xFF021122, and 33 44 55 becomes
    // 0x33445500.
    EXPECT_EQ(sorn_stop_hw(Hw()), SORN_SUCCESS);
    for (uint32_t q = kDefaultBase; q < kDefaultBase + 2; ++q) {
        EXPECT_EQ(PfQueue(SORN_TXDCTL, q), 0u);
        EXPECT_EQ(PfQueue(SORN_RXQCTL, q), 0u);
        EXPECT_EQ(PfQueue(SORN_VF_TX_MAC_LOW, q), 0x33445500u);
        EXPECT_EQ(PfQueue(SORN_VF_TX_MAC_HIGH, q), 0xFF021122u);
        EXPECT_EQ(PfQueue(SORN_VF_RX_MAC_LOW, q), 0x33445500u);
        EXPECT_EQ(PfQueue(SORN_VF_RX_MAC_HIGH, q), 0xFF021122u);
        EXPECT_EQ(PfQueue(SORN_VF_TDLEN, q), 0x200u);
    }
    EXPECT_EQ(PfQueue(SORN_VF_TX_MAC_LOW, kDefaultBase + 2), 0u);

    // A multicast permanent address gives empty MAC words; queue 0 turns itself on again after
    // every flush, so the stop runs out of polls, and a reset counts it and goes on.
    Hw()->perm_mac_addr[0] = 0x01;
    // The hook gets a byte offset after a read through the VF's window. Setting 0x4000 again
    // behind each read of SORN_CTRL keeps the stop from seeing queue 0 idle.
    VfModel().AfterWindowRead = [this](emu::EmuSornModel&, uint32_t offset) {
        if (offset == SORN_CTRL * 4) SetPfQueue(SORN_TXDCTL, kDefaultBase, 0x4000);
    };
    EXPECT_EQ(sorn_stop_hw(Hw()), SORN_ERR_REQUESTS_PENDING);
    // The MAC words are written even though the stop gives up waiting.
    EXPECT_EQ(PfQueue(SORN_VF_TX_MAC_HIGH, kDefaultBase + 1), 0u);
    EXPECT_EQ(PfQueue(SORN_VF_RX_MAC_LOW, kDefaultBase), 0u);
    EXPECT_EQ(sorn_reset_hw(Hw()), SORN_SUCCESS);
    EXPECT_EQ(Hw()->busy_reset_count, 1u);
    // Neither the initialisation nor the earlier stops reset the VF, so only the sorn_reset_hw
    // call is counted.
    EXPECT_EQ(VfModel().Chip().VfWindows[0].Resets, 1u);
}

TEST_F(SornVfTest, ResetHoldsTheResetBitAndFailsWhenItStaysSet) {
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    const uint64_t before = Now();
    EXPECT_EQ(sorn_reset_hw(Hw()), SORN_SUCCESS);
    // The clock is the emulated host's, in nanoseconds, so the reset must take at least 1 ms
    // there.
    EXPECT_GE(Now() - before, 1'000'000u);
    EXPECT_EQ(VfModel().Chip().VfWindows[0].Resets, 1u);
    EXPECT_EQ(VfModel().Peek(0) & SORN_VFCTRL_RESET, 0u);
    Close();

    // The first reset never completes; the next one does.
    ASSERT_EQ(OpenVf("vf_reset_fault=never:1"), KOP_SUCCESS);
    EXPECT_EQ(sorn_reset_hw(Hw()), SORN_ERR_RESET_FAILED);
    EXPECT_NE(VfModel().Peek(0) & SORN_VFCTRL_RESET, 0u);
    EXPECT_EQ(sorn_reset_hw(Hw()), SORN_SUCCESS);
}

TEST_F(SornVfTest, StatisticsFollowTheVfQueues) {
    ASSERT_EQ(OpenVf("vf_queues=2"), KOP_SUCCESS);
    NumberPfQueues();
    ASSERT_EQ(sorn_init_hw(Hw()), SORN_SUCCESS);
    SetPfQueue(SORN_TXQCTL, kDefaultBase + 1, 0x41);
    // The rebind takes 100 as the base, so the later 105 counts as 5 packets and not 105.
    SetPfQueue(SORN_TQPC, kDefaultBase + 1, 100);
    auto stats = std::make_unique<sorn_counters>();
    sorn_rebind_hw_stats(Hw(), stats.get());  // takes bases only
    EXPECT_EQ(stats->q[1].tx_packets.count, 0u);
    SetPfQueue(SORN_TQPC, kDefaultBase + 1, 105);
    sorn_update_hw_stats(Hw(), stats.get());
    EXPECT_EQ(stats->q[1].tx_packets.count, 5u);
    EXPECT_EQ(stats->q[2].tx_packets.base_hi, 0u);  // not the VF's queue: untouched

    EXPECT_EQ(sorn_configure_dglort_map(Hw(), nullptr), SORN_ERR_PARAM);
    const sorn_dglort_config config{};
    EXPECT_EQ(sorn_configure_dglort_map(Hw(), &config), SORN_SUCCESS);
    EXPECT_TRUE(sorn_is_slot_appropriate(Hw()));
    EXPECT_EQ(sorn_get_fault(Hw(), 0x08, nullptr), SORN_NOT_IMPLEMENTED);
}

// ---- requests to the PF ----

TEST_F(SornVfTest, RequestsArriveAtThePfAsTheirMessages) {
    OpenPair();
    Connect();
    const uint8_t uc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    const uint8_t mc[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t zero[6] = {};
    sorn_hw* hw = Hw();
    struct Case {
        const char* Name;
        std::function<int32_t()> Request;
        int32_t Status;
        std::vector<uint32_t> Message;  // empty: nothing is sent
    };
    // The top 12 bits of a header are the length in bytes, bit 16 marks a message and the low bits
    // are the id: 0x00810002 is message 2 with 8 bytes. In a VLAN value bit 15 means removal, so
    // 100 becomes 0x8064, and the upper half adds further VLANs: 0x00020010 covers 16, 17 and 18.
    // MAC bytes go low byte first: 02 11 22 33 becomes 0x33221102, and the next word holds 44 55
    // with the VLAN in its upper half.
    const Case cases[] = {
        {"add VLAN 100", [&] { return sorn_update_vlan(hw, 100, 0, 1); }, 0, {0x00810002, 0x00400000, 100}},
        {"remove VLAN 100", [&] { return sorn_update_vlan(hw, 100, 0, 0); }, 0, {0x00810002, 0x00400000, 0x8064}},
        {"a run of three VLANs", [&] { return sorn_update_vlan(hw, 0x00020010, 0, 1); }, 0,
         {0x00810002, 0x00400000, 0x00020010}},
        {"VLAN on VSI 1", [&] { return sorn_update_vlan(hw, 100, 1, 1); }, SORN_ERR_PARAM, {}},
        {"VLAN with bit 12", [&] { return sorn_update_vlan(hw, 0x1064, 0, 1); }, SORN_ERR_PARAM, {}},
        {"VLAN with bit 28", [&] { return sorn_update_vlan(hw, 0x10000064, 0, 1); }, SORN_ERR_PARAM, {}},
        {"add unicast", [&] { return sorn_update_uc_addr(hw, 0x7000, uc, 7, 1, 0x3); }, 0,
         {0x00C10002, 0x00600002, 0x33221102, 0x00075544}},
        {"remove unicast", [&] { return sorn_update_uc_addr(hw, 0, uc, 7, 0, 0); }, 0,
         {0x00C10002, 0x00600002, 0x33221102, 0x80075544}},
        {"unicast with a multicast MAC", [&] { return sorn_update_uc_addr(hw, 0, mc, 7, 1, 0); }, SORN_ERR_PARAM, {}},
        {"unicast with a zero MAC", [&] { return sorn_update_uc_addr(hw, 0, zero, 7, 1, 0); }, SORN_ERR_PARAM, {}},
        {"unicast on VLAN 4096", [&] { return sorn_update_uc_addr(hw, 0, uc, 4096, 1, 0); }, SORN_ERR_PARAM, {}},
        {"add multicast", [&] { return sorn_update_mc_addr(hw, 0, mc, 0, 1); }, 0,
         {0x00C10002, 0x00600004, 0x005E0001, 0x00000100}},
        {"remove multicast", [&] { return sorn_update_mc_addr(hw, 0, mc, 4095, 0); }, 0,
         {0x00C10002, 0x00600004, 0x005E0001, 0x8FFF0100}},
        {"multicast with a unicast MAC", [&] { return sorn_update_mc_addr(hw, 0, uc, 0, 1); }, SORN_ERR_PARAM, {}},
        {"multicast mode 2", [&] { return hw->mac_ops.update_xcast_mode(hw, 0, 2); }, 0,
         {0x00810003, 0x00100001, 2}},
        {"multicast mode 4", [&] { return hw->mac_ops.update_xcast_mode(hw, 0, 4); }, SORN_ERR_PARAM, {}},
        {"enable the logical port", [&] { return hw->mac_ops.update_lport_state(hw, 0, 1, true); }, 0,
         {0x00010003}},
        {"disable the logical port", [&] { return hw->mac_ops.update_lport_state(hw, 0, 1, false); }, 0,
         {0x00410003, 0x00000000}},
        {"re-link the vectors",
         [&] {
             // This call returns no status, so the row supplies one and the message alone shows
             // the effect.
             hw->mac_ops.update_int_moderator(hw);
             return SORN_SUCCESS;
         },
         0, {0x00010001}},
    };
    for (const Case& c : cases) {
        g_received.clear();
        EXPECT_EQ(c.Request(), c.Status) << c.Name;
        Pump(6);
        // A refused request must fail before it queues anything; the pumping above gives a stray
        // message time to arrive.
        if (c.Message.empty()) {
            EXPECT_TRUE(g_received.empty()) << c.Name;
        } else {
            ASSERT_EQ(g_received.size(), 1u) << c.Name;
            EXPECT_EQ(g_received[0], c.Message) << c.Name;
        }
    }
    EXPECT_EQ(PfBox->rx_error_count, 0u);

    // The logical-port request forgets the map; a unicast address other than the permanent one
    // is refused.
    hw->lport_map = SORN_VF_LPORT_READY;
    EXPECT_EQ(hw->mac_ops.update_lport_state(hw, 0, 1, true), SORN_SUCCESS);
    EXPECT_EQ(hw->lport_map, SORN_LPORT_MAP_NONE);
    std::memcpy(hw->perm_mac_addr, uc, 6);
    EXPECT_EQ(sorn_update_uc_addr(hw, 0, other, 7, 1, 0), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_update_uc_addr(hw, 0, uc, 7, 1, 0), SORN_SUCCESS);
}

TEST_F(SornVfTest, RequestsOnAClosedMailboxAreRefused) {
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    EXPECT_EQ(Hw()->mailbox.handlers, sorn_vf_mbx_handlers);
    EXPECT_EQ(sorn_update_vlan(Hw(), 100, 0, 1), SORN_MBX_ERR_NO_MBX);
    EXPECT_EQ(Hw()->mac_ops.update_xcast_mode(Hw(), 0, 1), SORN_MBX_ERR_NO_MBX);
    // With no status to check, the empty send queue shows that nothing was queued.
    Hw()->mac_ops.update_int_moderator(Hw());
    EXPECT_TRUE(sorn_mbx_tx_complete(VfBox()));
}

// ---- the PF's messages ----

TEST_F(SornVfTest, PfMessagesSetTheDefaultAddressAndTheLogicalPortState) {
    OpenPair();
    Connect();
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    uint32_t msg[16] = {};
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MAC_VLAN);
    // Bit 15 of the VLAN marks it as forced and the low bits carry its number: 0x8005 gives VLAN 5
    // with vlan_forced 1, and the plain 9 below clears the flag again.
    sorn_tlv_attr_put_mac_vlan(msg, SORN_MAC_VLAN_MSG_DEFAULT_MAC, mac, 0x8005);
    PfSends(msg);
    EXPECT_EQ(std::memcmp(Hw()->perm_mac_addr, mac, 6), 0);
    EXPECT_EQ(Hw()->default_vlan, 5);
    EXPECT_EQ(Hw()->vlan_forced, 1);
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MAC_VLAN);
    sorn_tlv_attr_put_mac_vlan(msg, SORN_MAC_VLAN_MSG_DEFAULT_MAC, mac, 9);
    PfSends(msg);
    EXPECT_EQ(Hw()->default_vlan, 9);
    EXPECT_EQ(Hw()->vlan_forced, 0);

    // Without the default address the message is an error and changes nothing.
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_MAC_VLAN);
    sorn_tlv_attr_put_value(msg, SORN_MAC_VLAN_MSG_VLAN, 3, 4);
    PfSends(msg);
    EXPECT_EQ(VfBox()->rx_error_count, 1u);
    EXPECT_EQ(Hw()->default_vlan, 9);

    // The host state: queue 0 running, the VF started; ready only after the PF's ready message.
    bool ready = true;
    // ready starts as true, so the false below was written by this call. A port that is not ready
    // is no error, hence the success status.
    EXPECT_EQ(Hw()->mac_ops.get_host_state(Hw(), &ready), SORN_SUCCESS);  // queue 0 stopped
    EXPECT_FALSE(ready);
    SetPfQueue(SORN_TXDCTL, kDefaultBase, 0x4000);
    // With queue 0 running and the VF started, the next false can only come from the logical-port
    // map.
    sorn_start_hw(Hw());
    sorn_tlv_msg_init(msg, SORN_VF_MSG_ID_LPORT_STATE);
    PfSends(msg);
    EXPECT_EQ(Hw()->lport_map, SORN_LPORT_MAP_NONE);
    EXPECT_EQ(Hw()->mac_ops.get_host_state(Hw(), &ready), SORN_SUCCESS);
    EXPECT_FALSE(ready);
    // Appended to the message already built, so this one differs from the last only by the ready
    // flag.
    sorn_tlv_attr_put_bool(msg, SORN_LPORT_STATE_MSG_READY);
    PfSends(msg);
    EXPECT_EQ(Hw()->lport_map, SORN_VF_LPORT_READY);
    EXPECT_EQ(Hw()->mac_ops.get_host_state(Hw(), &ready), SORN_SUCCESS);
    EXPECT_TRUE(ready);
    // Still the single error from the message without an address: a port-state message with no
    // attributes is valid.
    EXPECT_EQ(VfBox()->rx_error_count, 1u);
}

TEST_F(SornVfTest, VfAnswersThePfSelfTest) {
    OpenPair();
    Connect();
    uint32_t msg[SORN_TLV_TEST_MSG_WORDS] = {};
    struct Case {
        uint32_t U32;
        int32_t Result;
    };
    for (const Case c : {Case{0x87654321, SORN_SUCCESS}, Case{0x87654322, SORN_ERR_INVALID_VALUE}}) {
        sorn_tlv_msg_test_create(msg, 1u << SORN_TEST_MSG_U32);
        // With the U32 attribute alone, word 0 is the message header, word 1 the attribute header
        // and word 2 the value. Overwriting it makes the second case differ by one from the value
        // the VF checks for.
        msg[2] = c.U32;
        // A marker that differs from both expected results, so the loop can tell when the VF's
        // answer has arrived.
        PfBox->test_result = 0xAAAA;
        ASSERT_EQ(sorn_mbx_enqueue_tx(PfHw, PfBox.get(), msg), SORN_SUCCESS);
        for (int i = 0; i < 20 && PfBox->test_result == 0xAAAA; ++i) Pump(1);
        EXPECT_EQ(static_cast<int32_t>(PfBox->test_result), c.Result) << std::hex << c.U32;
    }
}

}  // namespace sornvf_test
