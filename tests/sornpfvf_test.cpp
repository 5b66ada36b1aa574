// A PF and its VF opened on one emulated chip, each with its own handler tables: the VF's requests
// through its own operations reach the PF's handlers and from there the switch manager and the
// VF's VLAN table; the self-test message crosses the mailbox; the VF finds the queues and the
// address the PF's resource assignment gave it. The PF's address and queue counters through the
// access layer after traffic in switch loopback, a clear and a reset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module6/sorn_api.h"
#include "../adapters/module6/sorn_mbx.h"
#include "../adapters/module6/sorn_pf_iov.h"
#include "../adapters/module6/sorn_tlv.h"
#include "../adapters/module6/sorn_txrx.h"
#include "../adapters/module6/sorn_vf.h"
#include "emupci.h"
#include "kopgeneric.h"
#include "support/sornpffixture.h"

namespace sornpfvf_test {

using Msg = std::vector<uint32_t>;

constexpr uint32_t Hdr(uint32_t id, uint32_t len) { return id | len << SORN_TLV_LEN_SHIFT; }
constexpr uint32_t MsgHdr(uint32_t id, uint32_t len) { return Hdr(id, len) | SORN_TLV_MSG_MARK; }
constexpr uint32_t kVfVlanTable = 0x14080;  // VSI 1's
constexpr uint16_t kVfPort = 0x7001;

class SornPfVfTest : public SornPfFixture {
protected:
    // Both functions opened with their own handlers, eight VFs in eight pools, VF 0 on logical
    // port 0x7001 with every multicast mode allowed and the address given, the mailboxes open.
    void OpenConnected() {
        OpenPfAndVf();
        Hw()->vf_capacity = 64;
        ASSERT_EQ(Hw()->iov_ops.assign_resources(Hw(), 8, 8), SORN_SUCCESS);
        SmOpenWithMap();
        ASSERT_EQ(Hw()->iov_ops.set_lport(Hw(), Record.get(), 1, 0x0F), SORN_SUCCESS);
        std::memcpy(Record->mac, kMac, 6);
        std::memcpy(VfHw->perm_mac_addr, kMac, 6);
        ConnectVf();
    }
    // Runs a VF request and exchanges until the PF has taken it.
    int32_t Request(int32_t status) {
        Pump(8);
        return status;
    }
    uint64_t Errors() { return Record->mailbox.rx_error_count + VfBox()->rx_error_count; }

    static constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

TEST_F(SornPfVfTest, VfRequestsReachThePfsHandlers) {
    OpenConnected();
    // Enabling the logical port: the switch manager is told, the VF hears it is ready.
    EXPECT_EQ(Request(VfHw->mac_ops.update_lport_state(VfHw, 0, 1, true)), SORN_SUCCESS);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(0x200, 8), Hdr(12, 4), 0x00010000u | kVfPort}}));
    EXPECT_EQ(VfHw->lport_map, SORN_VF_LPORT_READY);

    // A run of VLANs lands in the VF's VSI table only.
    EXPECT_EQ(Request(sorn_update_vlan(VfHw, 0x00020010, 0, 1)), SORN_SUCCESS);
    EXPECT_EQ(Reg(kVfVlanTable), 0x70000u);
    EXPECT_EQ(Request(sorn_update_vlan(VfHw, 17, 0, 0)), SORN_SUCCESS);
    EXPECT_EQ(Reg(kVfVlanTable), 0x50000u);
    EXPECT_EQ(Reg(0x14000), 0u);
    EXPECT_EQ(Reg(0x14100), 0u);

    // Multicast modes: the switch manager gets the mode on the VF's port.
    EXPECT_EQ(Request(VfHw->mac_ops.update_xcast_mode(VfHw, 0, 1)), SORN_SUCCESS);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(1, 8), Hdr(2, 4), 0x00010000u | kVfPort}}));

    // The VF's own unicast address and a group address (mode 1 lets multicast filters apply).
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
    EXPECT_EQ(Request(sorn_update_uc_addr(VfHw, 0, kMac, 0, 1, 0)), SORN_SUCCESS);
    EXPECT_EQ(Request(sorn_update_mc_addr(VfHw, 0, group, 0, 1)), SORN_SUCCESS);
    const std::vector<Msg> macs = SmNewMessages();
    ASSERT_EQ(macs.size(), 2u);
    EXPECT_EQ(macs[0][0], MsgHdr(2, 16));
    EXPECT_EQ(macs[0][2], 0x22334455u);
    EXPECT_EQ(macs[1][0], MsgHdr(2, 16));
    EXPECT_EQ(macs[1][2], 0x5E000007u);
    EXPECT_EQ(Errors(), 0u);

    // Disabling: the mode goes back to none and the port is deleted.
    EXPECT_EQ(Request(VfHw->mac_ops.update_lport_state(VfHw, 0, 1, false)), SORN_SUCCESS);
    EXPECT_EQ(SmNewMessages(), (std::vector<Msg>{{MsgHdr(1, 8), Hdr(2, 4), 0x00030000u | kVfPort},
                                                 {MsgHdr(0x201, 8), Hdr(12, 4), 0x00010000u | kVfPort}}));
    EXPECT_EQ(Record->flags & SORN_VF_FLAG_STATE, 0);
    // While disabled a VLAN request is refused by the PF and reaches no table.
    EXPECT_EQ(Request(sorn_update_vlan(VfHw, 100, 0, 1)), SORN_SUCCESS);
    EXPECT_EQ(Record->mailbox.rx_error_count, 1u);
    EXPECT_EQ(Reg(kVfVlanTable + 3), 0u);
}

TEST_F(SornPfVfTest, SelfTestMessageIsAnsweredByThePfsTable) {
    OpenConnected();
    struct Case {
        uint32_t U32;
        int32_t Result;
    };
    uint32_t msg[SORN_TLV_TEST_MSG_WORDS] = {};
    for (const Case c : {Case{0, SORN_SUCCESS}, Case{0x87654322, SORN_ERR_INVALID_VALUE}}) {
        SCOPED_TRACE(c.U32);
        if (c.U32 == 0) {
            sorn_tlv_msg_test_create(msg, SORN_TEST_MSG_ALL | SORN_TEST_MSG_ALL << 12);
        } else {
            // Attribute 5 of the nested copy carries another value.
            sorn_tlv_msg_test_create(msg, 1u << SORN_TEST_MSG_U32 << 12);
            msg[3] = c.U32;
        }
        VfBox()->test_result = 0xAAAA;
        ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg), SORN_SUCCESS);
        for (int i = 0; i < 40 && VfBox()->test_result == 0xAAAA; ++i) Pump(1);
        EXPECT_EQ(static_cast<int32_t>(VfBox()->test_result), c.Result);
    }
    EXPECT_EQ(Errors(), 0u);
}

// The model's default window of VF 0 is the first pool of eight: the VF finds the 16 queues, the
// VLAN and the address that the PF's assignment wrote while the mailbox was closed.
TEST_F(SornPfVfTest, VfFindsTheQueuesAndAddressOfItsPool) {
    OpenPfAndVf();
    Model().Pci().Config[0x190] = 0x10;           // ARI: room for 64 VFs
    ASSERT_EQ(sorn_init_hw(Hw()), SORN_SUCCESS);  // every queue its own identity word
    ASSERT_EQ(Hw()->iov_ops.assign_resources(Hw(), 8, 8), SORN_SUCCESS);
    ASSERT_EQ(sorn_vf_first_queue(Hw(), 0), 128);
    std::memcpy(Record->mac, kMac, 6);
    Record->switch_vlan = 9;
    ASSERT_EQ(Hw()->iov_ops.assign_default_mac_vlan(Hw(), Record.get()), SORN_SUCCESS);

    ASSERT_EQ(sorn_init_hw(VfHw), SORN_SUCCESS);
    EXPECT_EQ(VfHw->queue_count, 16);
    EXPECT_EQ(VfHw->default_vlan, 9);
    uint8_t mac[6] = {};
    ASSERT_EQ(KopReadAdapterMacAddress(Vf, mac), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(mac, kMac, 6), 0);
    EXPECT_EQ(std::memcmp(VfHw->perm_mac_addr, kMac, 6), 0);
}

class SornPfTrafficTest : public SornModuleTest {
protected:
    uint32_t Reg(uint32_t word) { return Model().Peek(word * 4); }
    // Stops and starts (the start sets up the rings) and turns switch loopback on.
    void Restart() {
        ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, 1, Reg(1) | 0x4), KOP_SUCCESS);
    }
    // Sends `count` frames on queue 0 and takes each back.
    void Loop(uint32_t count) {
        std::vector<uint8_t> frame(64, 0x5A);
        const uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xB5};
        std::memcpy(frame.data(), head, sizeof(head));
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), 64, nullptr), KOP_SUCCESS);
            uint32_t ready = 0;
            for (int poll = 0; poll < 1000 && ready == 0; ++poll)
                ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &ready), KOP_SUCCESS);
            ASSERT_NE(ready, 0u);
            std::vector<uint8_t> got(128);
            uint32_t size = 128, status = 0;
            ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &size, &status, nullptr),
                      KOP_SUCCESS);
            ASSERT_EQ(size, 64u);
        }
    }
    sorn_queue_counters Queue0() {
        sorn_counters stats{};
        EXPECT_EQ(KopGetAdapterStatistics(Handle, &stats, sizeof(stats)), KOP_SUCCESS);
        return stats.q[0];
    }
};

TEST_F(SornPfTrafficTest, AddressAndCountersThroughTheAccessLayer) {
    ASSERT_EQ(OpenPf("mac=0x0A1B2C3D4E5F", KOP_INIT_TXRX), KOP_SUCCESS);
    uint8_t mac[6] = {};
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, mac), KOP_SUCCESS);
    const uint8_t expected[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);

    Restart();
    EXPECT_EQ(KopUpdateTxRxStatistics(Handle, 1, 1), KOP_SUCCESS);  // the first update takes bases
    Loop(3);
    sorn_queue_counters q = Queue0();
    EXPECT_EQ(q.tx_packets.count, 3u);
    EXPECT_EQ(q.tx_bytes.count, 3u * 64);
    EXPECT_EQ(q.rx_packets.count, 3u);
    EXPECT_EQ(q.rx_bytes.count, 3u * 64);

    // Cleared: the next update takes the counters as they are, the one after adds what is new.
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    Loop(2);
    EXPECT_EQ(Queue0().tx_packets.count, 0u);
    Loop(1);
    q = Queue0();
    EXPECT_EQ(q.tx_packets.count, 1u);
    EXPECT_EQ(q.rx_packets.count, 1u);

    // A reset (stop, link reset, hardware reset, start) sets the rings up again: traffic flows.
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x20C7) & 0x80, 0x80u);
    EXPECT_EQ(Reg(0x8002), 32u * 16);
    EXPECT_EQ(Reg(1) & 0x4, 0u);  // the link reset's defaults: no loopback
    ASSERT_EQ(KopWriteMacRegister32(Handle, 1, Reg(1) | 0x4), KOP_SUCCESS);
    Loop(2);
}

}  // namespace sornpfvf_test
