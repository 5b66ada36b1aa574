// The switch PF's virtual-function resources on the emulated chip: pools of queues, vectors and
// map slots, rate limits, the moderator chain, default MAC and VLAN (by mailbox and by the queue
// registers), one VF's reset and logical port, and the PF's handling of a VF's messages sent by
// an opened VF through its mailbox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_mbx.h"
#include "../adapters/module6/sorn_pf.h"
#include "../adapters/module6/sorn_pf_iov.h"
#include "../adapters/module6/sorn_tlv.h"
#include "support/sornpffixture.h"

namespace sorniov_test {

using Msg = std::vector<uint32_t>;

// Shift binds tighter than or, so the length lands above the id. Lengths are in bytes and leave
// out the header's own word: an attribute with one word of value is Hdr(id, 4), and the message
// around it counts 4 + 4 = 8.
constexpr uint32_t Hdr(uint32_t id, uint32_t len) { return id | len << SORN_TLV_LEN_SHIFT; }
constexpr uint32_t MsgHdr(uint32_t id, uint32_t len) { return Hdr(id, len) | SORN_TLV_MSG_MARK; }
// Registers are named by word index and each queue's block lies 0x40 words after the one before,
// so Q(0x8007, 240) is 0x8007 + 0x3C00 = 0xBC07.
uint32_t Q(uint32_t reg, uint32_t queue) { return reg + 0x40 * queue; }

// What the VF received from its PF.
struct Seen {
    std::vector<std::vector<uint8_t>> Macs;
    std::vector<uint16_t> Vlans;
    int Ready = 0, NotReady = 0;
};
// Global because the message handlers are plain functions with no context of their own; SetUp
// empties it so that counts don't carry over from one test to the next.
Seen g_seen;

// results is indexed by attribute id. A decoding failure goes back to the caller before anything
// is recorded, so Macs and Vlans stay the same length.
int32_t SeenMacVlan(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    uint8_t mac[6] = {};
    uint16_t vlan = 0;
    const int32_t status = sorn_tlv_attr_get_mac_vlan(results[SORN_IOV_ATTR_DEFAULT_MAC], mac, &vlan);
    if (status != SORN_SUCCESS) return status;
    g_seen.Macs.emplace_back(mac, mac + 6);
    g_seen.Vlans.push_back(vlan);
    return SORN_SUCCESS;
}

// The presence of READY is the whole answer: the message without the attribute is counted as the
// port being taken away.
int32_t SeenLportState(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    if (results[SORN_IOV_ATTR_READY] != nullptr) {
        ++g_seen.Ready;
    } else {
        ++g_seen.NotReady;
    }
    return SORN_SUCCESS;
}

const sorn_tlv_attr kMacVlanAttrs[] = {{SORN_IOV_ATTR_DEFAULT_MAC, SORN_TLV_MAC_VLAN, 6}, {SORN_TLV_ID_END, 0, 0}};
const sorn_tlv_attr kLportAttrs[] = {{SORN_IOV_ATTR_READY, SORN_TLV_BOOL, 0}, {SORN_TLV_ID_END, 0, 0}};
// Each row ties a message id to the attributes it may carry and to its handler. The END row closes
// the table and carries the error handler.
const sorn_msg_data kVfHandlers[] = {
    {SORN_IOV_MSG_MAC_VLAN, kMacVlanAttrs, SeenMacVlan},
    {SORN_IOV_MSG_LPORT_STATE, kLportAttrs, SeenLportState},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

class SornIovTest : public SornPfFixture {
protected:
    void SetUp() override { g_seen = {}; }
    // The PF with room for 64 VFs.
    void OpenWithCapacity(const std::string& keys = "") {
        // The capacity is set after the open and is the upper limit that resource assignment
        // checks the VF count against.
        ASSERT_EQ(OpenPf(keys), KOP_SUCCESS);
        Hw()->vf_capacity = 64;
    }
    // The pair, VF 0 of one pool with logical port 0x7001, its mailbox and the switch manager's up.
    void OpenVfReady(uint8_t allowed_modes) {
        OpenPfAndVf("", kVfHandlers);
        Hw()->vf_capacity = 64;
        ASSERT_EQ(Hw()->iov_ops.assign_resources(Hw(), 1, 1), SORN_SUCCESS);
        SmOpenWithMap();
        ASSERT_EQ(Hw()->iov_ops.set_lport(Hw(), Record.get(), 1, allowed_modes), SORN_SUCCESS);
        ConnectVf();
    }
    // Counted on the PF's end of the VF's mailbox. A request that the PF refuses raises it by one,
    // which is how the tests tell refusal from silence.
    uint64_t PfErrors() { return Record->mailbox.rx_error_count; }
};

TEST_F(SornIovTest, ResourcesAreDividedIntoPools) {
    struct Case {
        uint16_t vfs, pools;
        uint32_t queues, slots, first_queue, vectors;
    };
    // Queues per VF follow the pool count, map slots the VF count. VF queues are packed against
    // queue 255, so the first is 256 - vfs * queues: 9 VFs with 8 queues each start at 256 - 72 =
    // 184.
    const Case cases[] = {
        {8, 8, 16, 256, 128, 32},
        {9, 16, 8, 32, 184, 32},
        {32, 32, 4, 32, 128, 16},
        {3, 40, 2, 256, 250, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vfs);
        OpenWithCapacity();
        Hw()->default_vlan = 6;
        auto& memory = Model().Chip().Mailboxes.PfVf;  // the PF-VF mailbox memories
        // Each VF has 16 words of mailbox memory; this is the last VF's last word, made dirty to
        // show that the clearing reaches the end.
        memory[16 * c.vfs - 1] = 0x1234;
        // The last slot of the map at 0x2800, which is 2048 slots long. It must be overwritten
        // even when no VF's share reaches it.
        SetReg(0x2800 + 2047, 77);
        ASSERT_EQ(sorn_iov_assign_resources_pf(Hw(), c.vfs, c.pools), SORN_SUCCESS);
        EXPECT_EQ(Hw()->vf_count, c.vfs);
        EXPECT_EQ(sorn_pool_queue_count(Hw()), c.queues);
        EXPECT_EQ(sorn_vf_first_queue(Hw(), 0), c.first_queue);
        const uint32_t last = c.vfs - 1u;
        const uint32_t last_first = 256 - c.queues;
        // Each VF's slots: its queues, then its first queue again.
        EXPECT_EQ(Reg(0x2800 + c.slots * last + c.queues - 1), 255u);
        EXPECT_EQ(Reg(0x3000 + c.slots * last + c.queues), last_first);
        EXPECT_EQ(Reg(0x2800), c.first_queue);
        // 8 VFs of 256 slots fill all 2048, so the last slot repeats the last VF's first queue; 9
        // VFs of 32 use 288 and leave it zero.
        EXPECT_EQ(Reg(0x2800 + 2047), c.slots * c.vfs > 2047 ? last_first : 0u);
        // The last VF's queues are set up as its own.
        EXPECT_EQ(Reg(Q(0x8007, last_first)), 6u << 16 | last << 10 | 0x40 | last);
        EXPECT_EQ(Reg(Q(0x4006, last_first)), (0x40 | last) << 2);
        EXPECT_EQ(Reg(Q(0x4007, last_first)), 0x201u);
        EXPECT_EQ(Reg(0x2000 + last), 0x1FFFFFu);
        EXPECT_EQ(memory[16 * c.vfs - 1], 0u);
        // One bit for each VF: assigning resources writes all 32, while the reset of a single VF
        // writes its own bit.
        EXPECT_EQ(Reg(0x18846), 0xFFFFFFFFu);
        // Vector chains: within a pool downwards, a pool's first after the one before's last.
        EXPECT_EQ(Reg(0x12800), c.vectors * last + 256);
        EXPECT_EQ(Reg(0x12800 + 2 * 257), 256u);
        EXPECT_EQ(Reg(0x12800 + 2 * (256 + c.vectors)), 256u);
        Close();
    }
}

TEST_F(SornIovTest, NoVfsGiveEveryQueueBackToThePfAndLimitsAreKept) {
    OpenWithCapacity();
    Hw()->default_vlan = 3;
    // A stale map slot, which must be cleared although there is no VF to give it to.
    SetReg(0x3000 + 5, 9);
    ASSERT_EQ(Hw()->iov_ops.assign_resources(Hw(), 0, 0), SORN_SUCCESS);
    EXPECT_EQ(Reg(Q(0x8007, 128)), 3u << 16 | 0x1000003F);
    // 0x3F << 2, the PF's owner value in the field where a VF's queue has 0x40 plus its index.
    EXPECT_EQ(Reg(Q(0x4006, 255)), 0xFCu);
    EXPECT_EQ(Reg(0x3000 + 5), 0u);
    // The three limits in turn: more than 64 pools, more VFs than pools, more VFs than the
    // capacity. A refused call leaves vf_count as it was.
    EXPECT_EQ(sorn_iov_assign_resources_pf(Hw(), 1, 65), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_iov_assign_resources_pf(Hw(), 5, 4), SORN_ERR_PARAM);
    Hw()->vf_capacity = 7;
    EXPECT_EQ(sorn_iov_assign_resources_pf(Hw(), 8, 8), SORN_ERR_PARAM);
    EXPECT_EQ(Hw()->vf_count, 0);
}

TEST_F(SornIovTest, RateLimitsByLinkSpeed) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t speed, rate;
        int32_t status;
        uint32_t value;
    };
    // The upper half is an interval, the lower half the amount allowed in it. At 5 GT/s, 4,000
    // gives 4000 * 0.128 = 512 per interval unit, times 4 is 2048; 3,999 uses interval 8 and is
    // cut from 4094.98 to 4094. At 2.5 GT/s a unit allows twice as much, and the shorter interval
    // 2 keeps 51200 within 16 bits.
    const Case cases[] = {
        {"3,999 at 5 GT/s", "", 5000, 3999, SORN_SUCCESS, 0x80000 | 4094},
        {"4,000 at 5 GT/s", "", 5000, 4000, SORN_SUCCESS, 0x40000 | 2048},
        {"100,000 at 2.5 GT/s", "", 2500, 100000, SORN_SUCCESS, 0x20000 | 51200},
        {"unlimited", "", 8000, 0, SORN_SUCCESS, 0xFFFF},
        {"1,000 on the alternative platform", "alt_platform=1", 8000, 1000, SORN_SUCCESS, 0x100000 | 5120},
        {"above 100,000", "", 5000, 100001, SORN_ERR_PARAM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWithCapacity(c.keys);
        ASSERT_EQ(sorn_iov_assign_resources_pf(Hw(), 2, 2), SORN_SUCCESS);
        Hw()->link.speed = c.speed;
        EXPECT_EQ(Hw()->iov_ops.configure_tc(Hw(), 1, c.rate), c.status);
        // VF 1's register, 0x2080 plus the index. It still reads zero after a refused rate, so the
        // check comes before the write.
        EXPECT_EQ(Reg(0x2081), c.value);
        EXPECT_EQ(Reg(0x2041), c.status == SORN_SUCCESS ? 0x10000u : 0u);
        EXPECT_EQ(sorn_iov_configure_tc_pf(Hw(), 2, 0), SORN_ERR_PARAM);
        Close();
    }
}

TEST_F(SornIovTest, VfVectorsJoinTheModeratorChain) {
    OpenWithCapacity();
    ASSERT_EQ(sorn_iov_assign_resources_pf(Hw(), 2, 2), SORN_SUCCESS);
    // Two VFs have 32 vectors each, 256 to 287 and 288 to 319. Zero marks a vector as free here:
    // 270 and 280 in VF 0's range, none in VF 1's.
    for (uint32_t v = 256; v < 320; ++v) SetReg(0x11003 + 4 * v, v == 270 || v == 280 ? 0 : 1);
    ASSERT_EQ(Hw()->iov_ops.assign_int_moderator(Hw(), 0), SORN_SUCCESS);
    EXPECT_EQ(Reg(0x12800 + 2 * 288), 280u);  // the next VF's first vector follows VF 0's highest free one
    ASSERT_EQ(Hw()->iov_ops.assign_int_moderator(Hw(), 1), SORN_SUCCESS);
    EXPECT_EQ(Reg(0x12800), 288u);  // none free: the last VF's first vector heads the chain
    EXPECT_EQ(sorn_iov_assign_int_moderator_pf(Hw(), 2), SORN_ERR_PARAM);
}

TEST_F(SornIovTest, DefaultMacAndVlanReachTheVfByMailbox) {
    OpenVfReady(0x0F);
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::memcpy(Record->mac, mac, 6);
    Record->pf_vlan = 5;
    ASSERT_EQ(Hw()->iov_ops.assign_default_mac_vlan(Hw(), Record.get()), SORN_SUCCESS);
    // The assignment only queues the message; the mailboxes must be pumped before the VF's handler
    // sees it.
    Pump(4);
    ASSERT_EQ(g_seen.Macs.size(), 1u);
    EXPECT_EQ(g_seen.Macs[0], std::vector<uint8_t>(mac, mac + 6));
    // The PF's VLAN 5 with bit 15 set.
    EXPECT_EQ(g_seen.Vlans[0], 0x8005);
    // Queues 240 and 255 are the two ends of VF 0's share, so the VLAN is shown to reach the whole
    // range.
    EXPECT_EQ(Reg(Q(0x8007, 240)), 5u << 16 | 0x40);
    EXPECT_EQ(Reg(Q(0x8007, 255)), 5u << 16 | 0x40);
    EXPECT_EQ(Reg(Q(0x8001, 240)), 0u);  // not written while the mailbox carries it
    Record->vf_index = 1;
    EXPECT_EQ(sorn_iov_assign_default_mac_vlan_pf(Hw(), Record.get()), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_iov_assign_default_mac_vlan_pf(Hw(), nullptr), SORN_ERR_PARAM);
}

TEST_F(SornIovTest, DefaultMacReachesTheVfByItsQueueWhenTheMailboxIsClosed) {
    OpenWithCapacity();
    ASSERT_EQ(sorn_iov_assign_resources_pf(Hw(), 2, 2), SORN_SUCCESS);
    // Shows up again below as 1 << 9 in the queue's register 0x8002.
    Hw()->throttle_scale = 1;
    sorn_vf_record vf{};
    // The mailbox is set up but not connected, which sends the address by way of the queue
    // registers.
    ASSERT_EQ(sorn_pfvf_mbx_init(Hw(), &vf.mailbox, sorn_pf_vf_handlers, 1), SORN_SUCCESS);
    vf.vf_index = 1;
    vf.switch_vlan = 9;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(vf.mac, mac, 6);
    constexpr uint32_t q0 = 240;
    ASSERT_EQ(Reg(0x2800 + 256), q0);
    // The queue looks enabled, so it has to be stopped before its registers can carry the address.
    SetReg(Q(0x8006, q0), 0x4000);
    ASSERT_EQ(sorn_iov_assign_default_mac_vlan_pf(Hw(), &vf), SORN_SUCCESS);
    // The address is split over two registers: bytes 3 to 5 above a zero byte here, bytes 0 to 2
    // below 0xFF in the next.
    EXPECT_EQ(Reg(Q(0x8000, q0)), 0x33445500u);
    EXPECT_EQ(Reg(Q(0x8001, q0)), 0xFF021122u);
    EXPECT_EQ(Reg(Q(0x8002, q0)), 1u << 9);
    // 1025 is 1 << 10 | 1, VF index 1 in both of its places.
    EXPECT_EQ(Reg(Q(0x8007, q0)), 9u << 16 | 1025 | 0x40);
    EXPECT_EQ(Reg(0x2800 + 256), q0);

    // A queue that does not stop: the map slot comes back, the address is not written.
    vf.mac[5] = 0x66;
    // Sets the enable bit again after each write to the register, so the queue seems to go on
    // running. The hook gets byte offsets, hence the factor 4. q0 needs no capture because it is a
    // constant passed by value.
    Model().AfterWindowWrite = [](emu::EmuSornModel& m, uint32_t offset) {
        if (offset == Q(0x8006, q0) * 4) m.Poke(offset, 0x4000);
    };
    const uint64_t now = Host->host().NowNanoseconds();
    EXPECT_EQ(sorn_iov_assign_default_mac_vlan_pf(Hw(), &vf), SORN_ERR_DMA_PENDING);
    Model().AfterWindowWrite = nullptr;
    // The host's clock must show that the PF waited at least 900 microseconds for the queue before
    // giving up.
    EXPECT_GE(Host->host().NowNanoseconds() - now, 900'000u);
    EXPECT_EQ(Reg(Q(0x8000, q0)), 0x33445500u);
    EXPECT_EQ(Reg(0x2800 + 256), q0);
}

TEST_F(SornIovTest, ResettingOneVfRestoresItsShareOnly) {
    OpenWithCapacity();
    ASSERT_EQ(sorn_iov_assign_resources_pf(Hw(), 2, 2), SORN_SUCCESS);
    sorn_vf_record vf{};
    ASSERT_EQ(sorn_pfvf_mbx_init(Hw(), &vf.mailbox, sorn_pf_vf_handlers, 1), SORN_SUCCESS);
    // Connected first, so that the closed state checked after the reset is the reset's doing.
    ASSERT_EQ(sorn_mbx_connect(Hw(), &vf.mailbox), SORN_SUCCESS);
    vf.vf_index = 1;
    vf.vsi = 3;
    vf.switch_vlan = 9;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(vf.mac, mac, 6);
    // The first four belong to VSI 3: its VLAN table, the last word of its 32-word redirection
    // table, the last of its 10 key words, and its hash control. The rate limit at 0x2080 goes by
    // VF index instead, so VF 1's is at + 1.
    const uint32_t dirty[] = {0x14000 + 128 * 3 + 5, 0x1000 + 32 * 3 + 31, 0x0800 + 16 * 3 + 9, 0x2100 + 3, 0x2080 + 1};
    for (uint32_t reg : dirty) SetReg(reg, 0xABCD);
    auto& memory = Model().Chip().Mailboxes.PfVf;  // the PF-VF mailbox memories
    memory[16 + 15] = 0xABCD;
    memory[0] = 0xABCD;                 // VF 0's
    SetReg(0x14000 + 128 * 4, 0xABCD);  // another VSI's table
    // Slot 100 of VF 1's 256 lies past its 16 queues, so the reset must fill it with the first
    // queue, 240, again.
    SetReg(0x3000 + 256 + 100, 0);
    ASSERT_EQ(Hw()->iov_ops.reset_resources(Hw(), &vf), SORN_SUCCESS);
    for (uint32_t reg : dirty) EXPECT_EQ(Reg(reg), 0u) << std::hex << reg;
    EXPECT_EQ(Reg(0x14000 + 128 * 4), 0xABCDu);
    EXPECT_EQ(memory[16 + 15], 0u);
    EXPECT_EQ(memory[0], 0xABCDu);
    EXPECT_EQ(Reg(0x18846), 2u);
    EXPECT_EQ(vf.mailbox.state, SORN_STATE_CLOSED);
    EXPECT_EQ(vf.mailbox.tx_retry_budget, 0u);
    EXPECT_EQ(Reg(0x2001), 0x1FFFFFu);
    // Its queues: owned by VF 1 with the switch's VLAN, the MAC in each, the map slots back.
    for (uint32_t q = 240; q < 256; ++q) {
        EXPECT_EQ(Reg(Q(0x8007, q)), 9u << 16 | 1u << 10 | 0x41);
        EXPECT_EQ(Reg(Q(0x8001, q)), 0xFF021122u);
    }
    EXPECT_EQ(Reg(0x2800 + 256 + 15), 255u);
    EXPECT_EQ(Reg(0x3000 + 256 + 100), 240u);
    // The chain: VF 1 is last, so its first vector heads it; its vectors point downwards.
    EXPECT_EQ(Reg(0x12800), 288u);
    EXPECT_EQ(Reg(0x12800 + 2 * 300), 299u);

    vf.vsi = 65;  // its tables would lie past the last VSI's
    EXPECT_EQ(sorn_iov_reset_resources_pf(Hw(), &vf), SORN_ERR_PARAM);
    vf.vsi = 3;
    vf.vf_index = 2;
    EXPECT_EQ(sorn_iov_reset_resources_pf(Hw(), &vf), SORN_ERR_PARAM);
}

TEST_F(SornIovTest, LogicalPortIsGivenAndTakenAway) {
    OpenVfReady(0x0F);
    EXPECT_EQ(Record->lport, 0x7001);
    EXPECT_EQ(Record->flags, 0x0F);
    EXPECT_EQ(sorn_iov_set_lport_pf(Hw(), Record.get(), 0x100, 0), SORN_ERR_PARAM);  // 0x7100: outside
    // Taking a disabled port away sends nothing.
    ASSERT_EQ(Hw()->iov_ops.reset_lport(Hw(), Record.get()), SORN_SUCCESS);
    Pump(3);
    EXPECT_TRUE(SmNewMessages().empty());
    EXPECT_EQ(g_seen.NotReady, 0);
    // An enabled one is deleted, and the VF told.
    ASSERT_EQ(sorn_iov_set_lport_pf(Hw(), Record.get(), 2, 0x83), SORN_SUCCESS);
    ASSERT_EQ(sorn_iov_reset_lport_pf(Hw(), Record.get()), SORN_SUCCESS);
    Pump(4);
    // The port is first put into mode 3 (upper half 3, port 0x7002) and then deleted with message
    // 0x201.
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(1, 8), Hdr(2, 4), 0x00037002},
                                                 {MsgHdr(0x201, 8), Hdr(12, 4), 0x00017002}}));
    EXPECT_EQ(g_seen.NotReady, 1);
    EXPECT_EQ(Record->flags, 0);
    EXPECT_EQ(Record->lport, 0);
}

TEST_F(SornIovTest, VfEnablesItsPortChoosesModesAndDisablesIt) {
    OpenVfReady(0x0A);  // modes 1 and 3 allowed
    Record->rate = 4000;
    Hw()->link.speed = 5000;
    uint32_t msg[8] = {};
    // Without attributes the message asks for the port to be enabled. That creates it at the
    // switch manager with 0x200, starts it in mode 3 and applies the record's rate.
    sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
    VfSends(msg);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(0x200, 8), Hdr(12, 4), 0x00017001}}));
    EXPECT_EQ(g_seen.Ready, 1);
    EXPECT_EQ(Record->flags, 0x8A);
    EXPECT_EQ(Reg(0x2080), 0x40000u | 2048);

    struct Case {
        uint8_t requested;
        uint8_t flags;
        std::vector<Msg> sent;
    };
    // The steps build on each other: each begins with the flags the one before left. Requests 2
    // and 0 both end in mode 1, flag 0x20. Request 7 finds no mode and disables the port, leaving
    // just the allowed modes 0x0A.
    const Case cases[] = {
        {2, 0x2A, {{MsgHdr(1, 8), Hdr(2, 4), 0x00017001}}},  // 2 not allowed: 0 neither, then 1
        {1, 0x2A, {}},                                        // already in force
        {3, 0x8A, {{MsgHdr(1, 8), Hdr(2, 4), 0x00037001}}},
        {0, 0x2A, {{MsgHdr(1, 8), Hdr(2, 4), 0x00017001}}},
        {7, 0x0A, {{MsgHdr(1, 8), Hdr(2, 4), 0x00037001}, {MsgHdr(0x201, 8), Hdr(12, 4), 0x00017001}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
        sorn_tlv_attr_put_value(msg, SORN_IOV_ATTR_MODE, c.requested, 1);
        VfSends(msg);
        EXPECT_EQ(SmNewMessages(), c.sent);
        EXPECT_EQ(Record->flags, c.flags);
    }
    // Enabling again, then disabling.
    sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
    VfSends(msg);
    // Takes the enabling's message out, so that the next comparison sees the disabling alone.
    SmNewMessages();
    // msg still holds the bare header just sent, so adding the one attribute turns it into a
    // disable request.
    sorn_tlv_attr_put_bool(msg, SORN_IOV_ATTR_DISABLE);
    VfSends(msg);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(1, 8), Hdr(2, 4), 0x00037001},
                                                 {MsgHdr(0x201, 8), Hdr(12, 4), 0x00017001}}));
    EXPECT_EQ(Record->flags, 0x0A);
    // A mode that is not allowed is replaced by another or disables the port; it does not count as
    // a message error.
    EXPECT_EQ(PfErrors(), 0u);
}

TEST_F(SornIovTest, VfMacAndVlanRequestsAreCheckedBeforeTheyReachTheTables) {
    OpenVfReady(0x0F);
    uint32_t msg[8] = {};
    // The low half of a request is the VLAN, with bit 15 for removal; the upper half is how many
    // more VLANs follow it.
    const auto send_vlan = [&](uint32_t request) {
        sorn_tlv_msg_init(msg, SORN_IOV_MSG_MAC_VLAN);
        sorn_tlv_attr_put_value(msg, SORN_IOV_ATTR_VLAN, request, 4);
        VfSends(msg);
    };
    // While the port is disabled nothing is taken.
    send_vlan(16);
    EXPECT_EQ(PfErrors(), 1u);
    EXPECT_EQ(Reg(0x14080), 0u);

    sorn_tlv_msg_init(msg, SORN_IOV_MSG_LPORT_STATE);
    VfSends(msg);  // enabled, mode 3
    SmNewMessages();
    struct Case {
        const char* name;
        uint16_t pf_vlan;
        uint32_t request;
        uint64_t errors;
        uint32_t word, value;  // a word of the VF's VSI table (1) or of VSI 2's after the request
    };
    // Errors add up from the one above. 0x00020010 is VLAN 16 and two more, bits 16 to 18, so
    // 0x70000; removing 17 leaves 0x50000. 0x00050FFE would run from 4094 to 4099, into VSI 2's
    // first word. With 7 forced, VLAN 0 sets bit 7, giving 0x50080.
    const Case cases[] = {
        {"VLANs 16 to 18", 0, 0x00020010, 1, 0x14080, 0x70000},
        {"remove VLAN 17", 0, 0x8011, 1, 0x14080, 0x50000},
        {"a run past VLAN 4095 stays out of VSI 2", 0, 0x00050FFE, 2, 0x14100, 0},
        {"VLAN 8 while the PF forces 7", 7, 8, 3, 0x14080, 0x50000},
        {"VLAN 0 takes the forced one", 7, 0, 3, 0x14080, 0x50080},
        {"a run while the PF forces one", 7, 0x00010007, 4, 0x14080, 0x50080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record->pf_vlan = c.pf_vlan;
        send_vlan(c.request);
        EXPECT_EQ(PfErrors(), c.errors);
        EXPECT_EQ(Reg(c.word), c.value);
        // The word for VLANs 4064 to 4095: the run that goes too far is refused whole, not cut off
        // at 4095.
        EXPECT_EQ(Reg(0x14080 + 127), 0u);
    }
    EXPECT_EQ(Reg(0x14100), 0u);

    // Unicast: only the address the PF assigned, with the VF's VLAN; multicast: only while a
    // multicast mode is in force.
    Record->pf_vlan = 0;
    Record->switch_vlan = 4;
    const uint8_t assigned[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(Record->mac, assigned, 6);
    const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
    const auto send_mac = [&](uint16_t attr, const uint8_t* mac, uint16_t vlan) {
        sorn_tlv_msg_init(msg, SORN_IOV_MSG_MAC_VLAN);
        sorn_tlv_attr_put_mac_vlan(msg, attr, mac, vlan);
        VfSends(msg);
    };
    send_mac(SORN_IOV_ATTR_MAC, other, 0);
    EXPECT_EQ(PfErrors(), 5u);
    send_mac(SORN_IOV_ATTR_MAC, assigned, 0x8000);  // remove, on the VF's own VLAN
    // Bytes 2 to 5 of the address, then bytes 0 and 1 below the VLAN, then the port. Bit 24 marks
    // a removal; the multicast entry added below goes without it.
    EXPECT_EQ(SmNewMessages(),
              (std::vector<Msg>{{MsgHdr(2, 16), Hdr(3, 12), 0x22334455, 0x0211 | 4u << 16, 0x7001 | 1u << 24}}));
    send_mac(SORN_IOV_ATTR_MULTICAST, group, 4);  // mode 3 in force
    EXPECT_EQ(PfErrors(), 6u);
    // Sets mode 0 directly in the record, bit 4 over the allowed 0x0F, without a message from the
    // VF.
    Record->flags = 0x1F;  // mode 0
    send_mac(SORN_IOV_ATTR_MULTICAST, group, 4);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(2, 16), Hdr(3, 12), 0x5E000007, 0x0100 | 4u << 16, 0x7001}}));
    EXPECT_EQ(PfErrors(), 6u);
}

TEST_F(SornIovTest, VfMsixRequestRelinksItsVectorsAndStatisticsCountItsQueues) {
    OpenVfReady(0x0F);
    // Vector 260 is the one free. VF 0 is also the last VF, so the request makes 260 the head of
    // the chain.
    for (uint32_t v = 256; v < 288; ++v) SetReg(0x11003 + 4 * v, v == 260 ? 0 : 1);
    uint32_t msg[4] = {};
    sorn_tlv_msg_init(msg, SORN_IOV_MSG_MSIX);
    VfSends(msg);
    EXPECT_EQ(Reg(0x12800), 260u);
    EXPECT_EQ(PfErrors(), 0u);

    sorn_queue_counters q[16] = {};
    SetReg(Q(0x8009, 255), 3);
    // The first update takes the register's 3 as the base, so the second counts 10 - 3 = 7. q[15]
    // is queue 240 + 15 = 255.
    Hw()->iov_ops.update_stats(Hw(), q, 0);
    SetReg(Q(0x8009, 255), 10);
    Hw()->iov_ops.update_stats(Hw(), q, 0);
    EXPECT_EQ(q[15].tx_packets.count, 7u);
    // The base is kept together with the queue's owner, 0x40 for VF 0, and the top bit.
    EXPECT_EQ(q[15].tx_packets.base_hi, 0x80000000u | 0x40);
}

}  // namespace sorniov_test
