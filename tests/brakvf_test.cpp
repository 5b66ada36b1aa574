// 40G virtual functions driven from their PF on the emulated 40G adapter: the VF handle, its
// queues on the PF (VEB, VSI and MAC/VLAN element per transmit queue), the range rules, the VF admin
// queue on the PF's per-VF registers, VF messages the PF receives, the firmware failures on the way
// and a release that leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_vf.h"
#include "emukopdriver.h"
#include "support/brakadapter.h"

namespace brakvf_test {

namespace {

constexpr uint32_t kVfPfFlags = KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS;
constexpr uint64_t kMs = 1'000'000;

class BrakVfTest : public BrakModuleTest {
   protected:
    void Open(const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = kVfPfFlags}), KOP_SUCCESS);
    }
    // Opens VF n; a handle that comes back is released at the end of the test unless released before.
    KOP_VF_HANDLE OpenVf(uint32_t n, uint32_t with_admin_queue, uint32_t* status) {
        KOP_VF_HANDLE vf = nullptr;
        *status = KopVfInitializeAdapter(Handle, n, &vf, with_admin_queue);
        if (vf != nullptr) Vfs.push_back(vf);
        return vf;
    }
    KOP_VF_HANDLE OpenVf(uint32_t n, uint32_t with_admin_queue = 0) {
        uint32_t status = 0;
        KOP_VF_HANDLE vf = OpenVf(n, with_admin_queue, &status);
        EXPECT_EQ(status, KOP_SUCCESS) << n;
        return vf;
    }
    void ReleaseVf(KOP_VF_HANDLE vf) {
        std::erase(Vfs, vf);
        EXPECT_EQ(KopVfReleaseAdapter(vf), KOP_SUCCESS);
    }
    void TearDown() override {
        for (KOP_VF_HANDLE vf : Vfs) KopVfReleaseAdapter(vf);
        Vfs.clear();
        CloseModule();
    }
    KopBrakVfHw& VfHw(KOP_VF_HANDLE vf) { return *static_cast<KopBrakVfHw*>(vf->FamilyState); }
    emu::EmuBrakVfState& Fw() { return Model().Vf; }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }
    bool Enabled(uint32_t queue, bool transmit) {
        return (Model().Peek((transmit ? 0x100000u : 0x120000u) + 4 * queue) & 0x4) != 0;
    }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // The VSI the firmware holds for VF n, or null.
    const emu::EmuBrakVfVsi* VsiOf(uint32_t n) {
        for (const auto& [seid, vsi] : Fw().Vsis)
            if (vsi.VfNumber == n) return &vsi;
        return nullptr;
    }

    std::vector<KOP_VF_HANDLE> Vfs;
};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// VF n with one queue uses PF queue n + 1 in both directions; the first VF adds the VEB, the second
// none; each transmit queue has a VSI under the VEB and one MAC/VLAN element for its queue, and the
// release disables the queues and removes both, leaving the VEB and no VF memory behind.
TEST_F(BrakVfTest, QueuesFollowVfNumber_FirstVfAddsVeb_ReleaseRemovesVsiAndElement) {
    Open();
    const size_t blocks = Kop().Blocks().size();
    const uint32_t vebs_before = Commands(0x0230);
    struct Case {
        uint32_t Vf;
        uint32_t Queue;
    };
    const Case cases[] = {{0, 1}, {2, 3}};
    std::vector<KOP_VF_HANDLE> handles;
    for (const Case& c : cases) handles.push_back(OpenVf(c.Vf));
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(Commands(0x0230) - vebs_before, 1u);
    EXPECT_EQ(State()->VebPresent, 1);
    ASSERT_EQ(Model().PhyBus.Vebs.count(State()->VebSeid), 1u);
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        uint32_t tx = 0, rx = 0;
        EXPECT_EQ(KopVfGetCurrentTxQueue(handles[i], &tx), KOP_SUCCESS);
        EXPECT_EQ(KopVfGetCurrentRxQueue(handles[i], &rx), KOP_SUCCESS);
        EXPECT_EQ(tx, c.Queue);
        EXPECT_EQ(rx, c.Queue);
        EXPECT_TRUE(Enabled(c.Queue, true)) << c.Vf;
        EXPECT_TRUE(Enabled(c.Queue, false)) << c.Vf;
        EXPECT_EQ(VfHw(handles[i]).Hw.device_id, KOP_BRAK_VF_DEVICE_ID);
        EXPECT_EQ(VfHw(handles[i]).Hw.mac_type, BRAK_MAC_FIRST_VF);
        const emu::EmuBrakVfVsi* vsi = VsiOf(c.Vf);
        ASSERT_NE(vsi, nullptr) << c.Vf;
        EXPECT_EQ(vsi->Uplink, State()->VebSeid);
        EXPECT_EQ(vsi->ConnectionType, 1);
        ASSERT_EQ(vsi->Elements.size(), 1u);
        const auto& element = vsi->Elements[0];
        EXPECT_EQ(std::vector<uint8_t>(element.begin(), element.begin() + 8), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(Le16(element.data() + 8), 0x0005);
        EXPECT_EQ(Le16(element.data() + 10), c.Queue);
    }
    EXPECT_FALSE(Enabled(2, true));  // between the two VFs' queues

    ReleaseVf(handles[1]);
    EXPECT_EQ(VsiOf(2), nullptr);
    EXPECT_NE(VsiOf(0), nullptr);
    EXPECT_FALSE(Enabled(3, true));
    EXPECT_FALSE(Enabled(3, false));
    ReleaseVf(handles[0]);
    EXPECT_TRUE(Fw().Vsis.empty());
    EXPECT_EQ(Model().PhyBus.Vebs.size(), 1u);  // the VEB stays with the PF
    EXPECT_EQ(State()->VebPresent, 1);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
}

// A range that reaches the PF's 64 queues fails with 0xC86A8001 before any queue is touched; the
// handle stays for the caller to release. A count of 0 fails allocation and freeing alike.
TEST_F(BrakVfTest, QueueRange_ReachingPfQueueCount_FailsBeforeAnyQueue) {
    Open();
    ASSERT_EQ(State()->TxQueueCount, 64u);
    struct Case {
        uint32_t Vf;
        uint32_t Status;
        uint32_t Queue;
    };
    for (const Case& c : {Case{61, KOP_SUCCESS, 62}, Case{62, KOP_INITIALIZATION_FAILED, 63}}) {
        const uint32_t vsis = Commands(0x0210);
        uint32_t status = 0;
        KOP_VF_HANDLE vf = OpenVf(c.Vf, 0, &status);
        EXPECT_EQ(status, c.Status) << c.Vf;
        ASSERT_NE(vf, nullptr) << c.Vf;
        const bool ok = c.Status == KOP_SUCCESS;
        EXPECT_EQ(Commands(0x0210) - vsis, ok ? 1u : 0u) << c.Vf;
        EXPECT_EQ(Enabled(c.Queue, true), ok) << c.Vf;
        EXPECT_EQ(Model().Peek(0x100000 + 4 * c.Queue) & 1, ok ? 1u : 0u) << c.Vf;
        ReleaseVf(vf);
        EXPECT_TRUE(Fw().Vsis.empty()) << c.Vf;
    }

    KOP_VF_HANDLE vf = OpenVf(0);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(KopVfFreeTransmitResources(vf), KOP_SUCCESS);
    ASSERT_EQ(KopVfFreeReceiveResources(vf), KOP_SUCCESS);
    EXPECT_EQ(KopVfAllocateTransmitResources(vf, 0, 0), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(KopVfAllocateReceiveResources(vf, 0, 0), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(KopVfFreeTransmitResources(vf), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(KopVfFreeReceiveResources(vf), KOP_INITIALIZATION_FAILED);
    uint32_t queue = 0;
    EXPECT_EQ(KopVfGetCurrentTxQueue(vf, &queue), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_FALSE(Enabled(1, true));
}

// The VF admin queue on VF n's PF registers: brought up with the handle (100 entries), refused again
// with its own size, rebuilt with another, shut down; 0 entries bring nothing up.
TEST_F(BrakVfTest, AdminQueue_OnPerVfRegisters_ResizedAndShutDown) {
    Open();
    const size_t blocks = Kop().Blocks().size();
    const uint32_t n = 5, at = 4 * n;
    KOP_VF_HANDLE vf = OpenVf(n, 1);
    ASSERT_NE(vf, nullptr);
    auto expect_rings = [&](uint32_t entries) {
        const brak_aq_state& aq = VfHw(vf).Hw.aq;
        EXPECT_EQ(Model().Peek(0x81800 + at), entries | 0x80000000u);
        EXPECT_EQ(Model().Peek(0x81C00 + at), entries | 0x80000000u);
        EXPECT_EQ(Model().Peek(0x80800 + at), static_cast<uint32_t>(aq.asq.desc_buf.pa));
        EXPECT_EQ(Model().Peek(0x81000 + at), static_cast<uint32_t>(aq.asq.desc_buf.pa >> 32));
        EXPECT_EQ(Model().Peek(0x80C00 + at), static_cast<uint32_t>(aq.arq.desc_buf.pa));
        EXPECT_EQ(Model().Peek(0x81400 + at), static_cast<uint32_t>(aq.arq.desc_buf.pa >> 32));
        EXPECT_EQ(aq.asq.count, entries);
        EXPECT_EQ(aq.arq.count, entries);
    };
    expect_rings(100);
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 100), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    expect_rings(100);
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 64), KOP_SUCCESS);
    expect_rings(64);
    EXPECT_EQ(KopVfShutdownAdminQ(vf), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x81800 + at), 0u);
    EXPECT_EQ(Model().Peek(0x81C00 + at), 0u);
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 0), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 32), KOP_SUCCESS);
    expect_rings(32);
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 0), KOP_SUCCESS);  // shut down, nothing brought up
    EXPECT_EQ(Model().Peek(0x81800 + at), 0u);
    EXPECT_EQ(VfHw(vf).AdminQueueUp, 0);

    // Without the flag, and for a VF beyond the PF's 256 register sets, no VF register is written.
    KOP_VF_HANDLE plain = OpenVf(1, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Model().Peek(0x81800 + 4), 0u);
    uint32_t status = 0;
    KOP_VF_HANDLE beyond = OpenVf(256, 1, &status);
    ASSERT_NE(beyond, nullptr);
    EXPECT_EQ(status, KOP_INITIALIZATION_FAILED);  // its queues are beyond the PF's too
    EXPECT_EQ(Model().Peek(0x80C00), 0u);          // VF 0's receive base, where VF 256's send base would be
    EXPECT_EQ(KopVfInitializeAdminQ(beyond, 16), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);

    ReleaseVf(vf);
    ReleaseVf(plain);
    ReleaseVf(beyond);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
}

// A VF admin queue whose buffers cannot be allocated is not up: its length registers stay cleared
// and nothing stays allocated.
TEST_F(BrakVfTest, AdminQueue_BuffersRefused_FailsAndLeavesNothing) {
    Open();
    const uint32_t n = 3, at = 4 * n;
    KOP_VF_HANDLE vf = OpenVf(n, 0);
    ASSERT_NE(vf, nullptr);
    const size_t blocks = Kop().Blocks().size();
    Kop().LargestBlock = 4095;  // the 32-entry rings fit, their 4 KiB buffers do not
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 32), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(VfHw(vf).AdminQueueUp, 0);
    EXPECT_EQ(VfHw(vf).Hw.aq.asq.count, 0);
    EXPECT_EQ(Model().Peek(0x81800 + at), 0u);
    EXPECT_EQ(Model().Peek(0x81C00 + at), 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    Kop().LargestBlock = 0x1000'0000ULL;
    EXPECT_EQ(KopVfInitializeAdminQ(vf, 32), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x81C00 + at), 32u | 0x80000000u);
}

// A message a VF posts on its send ring reaches the PF as an event with cookie high 1; the PF's
// receive copies it into the caller's buffer up to the capacity given in the length. Without a VF
// message the receive gives up after ten tries 10 ms apart, also when other events arrived.
TEST_F(BrakVfTest, ReceiveMessageFromVf_DeliversVfRingMessage) {
    Open();
    const uint32_t n = 1;
    KOP_VF_HANDLE vf = OpenVf(n, 1);
    ASSERT_NE(vf, nullptr);
    const brak_aq_ring& asq = VfHw(vf).Hw.aq.asq;
    const std::vector<uint8_t> message = {'V', 'F', '-', 't', 'o', '-', 'P', 'F', '!', 0x5A};
    // Two messages in slots 0 and 1 of the VF's send ring, then its tail.
    for (uint32_t slot = 0; slot < 2; ++slot) {
        ASSERT_TRUE(Host->host().PhysWrite(asq.r_buf[slot].pa, message.data(), message.size()));
        brak_aq_desc desc{};
        desc.flags = BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD;
        desc.opcode = 0x0801;
        desc.datalen = static_cast<uint16_t>(message.size());
        brak_desc_set_param(&desc, BRAK_AQ_ADDR_HIGH, static_cast<uint32_t>(asq.r_buf[slot].pa >> 32));
        brak_desc_set_param(&desc, BRAK_AQ_ADDR_LOW, static_cast<uint32_t>(asq.r_buf[slot].pa));
        uint8_t wire[BRAK_AQ_DESC_SIZE];
        brak_desc_to_wire(&desc, wire);
        ASSERT_TRUE(Host->host().PhysWrite(asq.desc_buf.pa + slot * BRAK_AQ_DESC_SIZE, wire, sizeof(wire)));
    }
    ASSERT_EQ(KopWriteMacRegister32(Handle, 0x82800 + 4 * n, 2), KOP_SUCCESS);
    EXPECT_EQ(Fw().MessagesDelivered, 2u);
    EXPECT_EQ(Model().Peek(0x82000 + 4 * n), 2u);
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    ASSERT_TRUE(Host->host().PhysRead(asq.desc_buf.pa, wire, sizeof(wire)));
    brak_aq_desc answered{};
    brak_desc_from_wire(&answered, wire);
    EXPECT_EQ(answered.flags & 0x7, 0x3);  // done and complete, no error

    std::vector<uint8_t> buffer(64, 0xEE);
    uint16_t length = 0;
    EXPECT_EQ(KopVfReceiveMessageFromVf(Handle, buffer.data(), &length), KOP_INVALID_PARAMETER);  // no capacity
    length = static_cast<uint16_t>(buffer.size());
    ASSERT_EQ(KopVfReceiveMessageFromVf(Handle, buffer.data(), &length), KOP_SUCCESS);
    EXPECT_EQ(length, message.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), message);
    // A short buffer takes the message's first bytes and nothing past its capacity.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = 8;
    ASSERT_EQ(KopVfReceiveMessageFromVf(Handle, buffer.data(), &length), KOP_SUCCESS);
    EXPECT_EQ(length, message.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8),
              std::vector<uint8_t>(message.begin(), message.begin() + 8));
    EXPECT_EQ(buffer[8], 0xEE);

    const uint64_t start = Now();
    EXPECT_EQ(KopVfReceiveMessageFromVf(Handle, buffer.data(), &length), KOP_NO_RECEIVE_PENDING);
    EXPECT_GE(Now() - start, 100 * kMs);
    for (int i = 0; i < 10; ++i) Model().PostEvent(0, emu::EmuBrakDescriptor{}, {});  // cookie high 0
    EXPECT_EQ(KopVfReceiveMessageFromVf(Handle, buffer.data(), &length), KOP_NO_RECEIVE_PENDING);
}

// Firmware failures on the way: a VEB or VSI that cannot be added fails the VF's creation with
// 0xC86A8001 (the handle stays for the release); a MAC/VLAN element that cannot be added does not
// stop the queue from being enabled.
TEST_F(BrakVfTest, FirmwareFailures_WhileCreatingVf) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        bool Vsi;
        size_t Elements;
        bool Enabled;
    };
    const Case cases[] = {
        {"fault_0x0230=14", KOP_INITIALIZATION_FAILED, false, 0, false},
        {"fault_0x0210=14", KOP_INITIALIZATION_FAILED, false, 0, false},
        {"fault_0x0250=16", KOP_SUCCESS, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys);
        uint32_t status = 0;
        KOP_VF_HANDLE vf = OpenVf(0, 0, &status);
        EXPECT_EQ(status, c.Status);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(VsiOf(0) != nullptr, c.Vsi);
        if (VsiOf(0) != nullptr) {
            EXPECT_EQ(VsiOf(0)->Elements.size(), c.Elements);
        }
        EXPECT_EQ(Enabled(1, true), c.Enabled);
        ReleaseVf(vf);
        EXPECT_TRUE(Fw().Vsis.empty());
        EXPECT_FALSE(Enabled(1, true));
        CloseModule();
    }
}

// Freeing a transmit queue: a MAC/VLAN element that cannot be removed still deletes the VSI; a VSI
// that cannot be deleted keeps its context. Both answer 0xC86A8001 with the queue disabled.
TEST_F(BrakVfTest, FreeTransmitQueue_FirmwareFailures) {
    struct Case {
        const char* Keys;
        bool VsiKept;
    };
    for (const Case& c : {Case{"fault_0x0251=14:1", false}, Case{"fault_0x0243=14:1", true}}) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys);
        KOP_VF_HANDLE vf = OpenVf(0);
        ASSERT_NE(vf, nullptr);
        const uint16_t seid = VfHw(vf).Vsi.seid;
        ASSERT_NE(seid, 0);
        EXPECT_EQ(KopVfFreeTransmitResourcesPerQueue(vf, 1), KOP_INITIALIZATION_FAILED);
        EXPECT_FALSE(Enabled(1, true));
        EXPECT_EQ(Fw().Vsis.count(seid), c.VsiKept ? 1u : 0u);
        EXPECT_EQ(VfHw(vf).Vsi.seid, c.VsiKept ? seid : 0);
        ReleaseVf(vf);
        EXPECT_TRUE(Fw().Vsis.empty());
        CloseModule();
    }
}

// What the family does not offer: nothing is sent between VF and PF, and the receive from the PF
// waits 100 ms before it says so.
TEST_F(BrakVfTest, MailboxOperationsNotOffered) {
    Open();
    KOP_VF_HANDLE vf = OpenVf(0, 1);
    ASSERT_NE(vf, nullptr);
    uint8_t message[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint32_t commands = Adapter().Commands;
    EXPECT_EQ(KopVfSendMessageToPf(vf, message, sizeof(message)), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Commands, commands);
    EXPECT_EQ(Fw().MessagesDelivered, 0u);
    EXPECT_EQ(KopVfSendMessageToVf(Handle, 0, message, sizeof(message)), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopVfClearSendAdminQ(vf), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopVfReset(vf), KOP_NOT_IMPLEMENTED);
    uint8_t desc[32] = {};
    EXPECT_EQ(KopVfSendAdminQCmd(vf, desc, sizeof(desc), nullptr, 0, 0), KOP_NOT_IMPLEMENTED);
    uint16_t length = sizeof(message);
    const uint64_t start = Now();
    EXPECT_EQ(KopVfReceiveMessageFromPf(vf, message, &length), KOP_NOT_IMPLEMENTED);
    EXPECT_GE(Now() - start, 100 * kMs);
}

}  // namespace

}  // namespace brakvf_test
