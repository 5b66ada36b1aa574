// The gigabit VF's shared code on the emulated adapter: the mailbox's VF side against the PF side
// and the PF responder of the model (emu/devices/tamb/tambvfmbx.h), and the VF MAC's reset, station
// address and requests. The zaltu PF sits at 0:3:0.0 and its VF 0 at 0:3:0.1; both are opened by
// the test family and the shared code runs on their handles.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_mbx.h"
#include "../adapters/module0/mell_vf.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace tambvfmac_test {

namespace {

constexpr uint16_t kZaltu = 0x0A20, kZaltuVf = 0x0A28;
constexpr uint32_t kWindow = 0x20000;

std::string VfMachine(const std::string& pf_keys) {
    return "function 0:3:0.0 vendor=0x7A4E device=0x0A20 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
           "bar0=mem32:0xF0000000:0x20000 caps=pm,msi,pcie driver=tambg unit=0 " +
           pf_keys +
           "\n"
           "function 0:3:0.1 vendor=0x7A4E device=0x0A28 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb_vf driver=tambg unit=1 "
           "vf_parent=0x3 vf_index=0 bar0=mem32:0xF8000000:0x20000\n";
}

class TambVfMacTest : public ::testing::Test {
protected:
    struct Side {
        KOP_ADAPTER_HANDLE Handle = nullptr;
        std::unique_ptr<KopTambFamilyState> State;
        void* TestState = nullptr;
    };

    void Open(const std::string& pf_keys = "") {
        Host = std::make_unique<TestHost>(VfMachine(pf_keys));
        ASSERT_EQ(Host->host().MachineError(), "");
        Family.Config().DeviceIds = {kZaltu, kZaltuVf};
        Family.Config().WindowSize = kWindow;
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Hang(PfSide, 0, kZaltu));
        ASSERT_NO_FATAL_FAILURE(Hang(VfSide, 1, kZaltuVf));
        Pf().mac.type = mell_zaltu;
        ASSERT_EQ(mell_init_mbx_params_pf(&Pf()), MELL_SUCCESS);
        ASSERT_EQ(mell_setup_init_funcs(&Vf(), true), MELL_SUCCESS);
        ASSERT_EQ(Vf().mac.type, static_cast<uint32_t>(mell_zaltu_vf));
    }
    void Hang(Side& side, uint32_t function, uint16_t device) {
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyFunction(&side.Handle, function, 0));
        side.State = std::make_unique<KopTambFamilyState>();
        side.TestState = side.Handle->FamilyState;
        side.Handle->FamilyState = side.State.get();
        mell_hw& hw = side.State->hw;
        hw.adapter = side.Handle;
        hw.register_base = reinterpret_cast<uint8_t*>(side.Handle->RegisterWindow);
        hw.vendor_id = KOP_MAKER_VENDOR_ID;
        hw.device_id = device;
        hw.subsystem_vendor_id = KOP_MAKER_VENDOR_ID;
        hw.subsystem_device_id = 1;
        hw.revision_id = 1;
    }
    void TearDown() override {
        if (!Host) return;
        for (Side* side : {&VfSide, &PfSide}) {
            if (side->Handle == nullptr) continue;
            side->Handle->FamilyState = side->TestState;
            EXPECT_EQ(KopReleaseAdapter(side->Handle), KOP_SUCCESS);
            side->Handle = nullptr;
            side->State.reset();
        }
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    mell_hw& Pf() { return PfSide.State->hw; }
    mell_hw& Vf() { return VfSide.State->hw; }
    emu::EmuTambModel& PfModel() {
        return static_cast<emu::EmuTambModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    emu::EmuTambVfPeer& Peer() { return *emu::TambVfMbxPeer(PfModel(), 0); }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // The address the responder gives VF 0: the PF's receive-address entry 0.
    std::array<uint8_t, 6> PfEntryAddress() {
        const uint32_t low = PfModel().Peek(0x5400), high = PfModel().Peek(0x5404);
        return {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
                static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8)};
    }
    static std::array<uint8_t, 6> Bytes(const uint8_t* address) {
        std::array<uint8_t, 6> out{};
        std::memcpy(out.data(), address, out.size());
        return out;
    }

    TestFamilyModule Family{0};
    std::unique_ptr<TestHost> Host;
    Side PfSide, VfSide;
};

TEST_F(TambVfMacTest, ResetTakesTheAddressThePfGives) {
    Open();
    EXPECT_EQ(Vf().mbx.timeout, 0u);
    EXPECT_EQ(Vf().mbx.usec_delay, 500u);
    ASSERT_EQ(mell_reset_hw(&Vf()), MELL_SUCCESS);
    EXPECT_EQ(Bytes(Vf().mac.permanent_addr), PfEntryAddress());
    EXPECT_EQ(Vf().mbx.timeout, 2000u);
    ASSERT_EQ(Peer().Messages.size(), 1u);
    EXPECT_EQ(Peer().Messages[0][0], MELL_VF_RESET);
    // The address read back, then sent as the station address.
    ASSERT_EQ(mell_read_mac_addr(&Vf()), MELL_SUCCESS);
    EXPECT_EQ(Bytes(Vf().mac.addr), PfEntryAddress());
    EXPECT_EQ(mell_init_hw(&Vf()), MELL_SUCCESS);
    EXPECT_EQ(Peer().Messages.back()[0], MELL_VF_SET_MAC_ADDR);
    const std::array<uint8_t, 6> given = PfEntryAddress();
    EXPECT_EQ(Peer().Address, std::vector<uint8_t>(given.begin(), given.end()));
}

TEST_F(TambVfMacTest, ResetFailuresKeepThePermanentAddress) {
    struct Case {
        const char* Keys;
        mell_result Result;
        size_t Sent;           // messages the VF posted
        uint64_t AtLeastNs;    // virtual time the reset waited
    };
    const Case cases[] = {
        // The PF refuses: -5.
        {"vf_reset_reply=refused", MELL_ERR_MAC_INIT, 1, 10'000'000},
        // A PF reset that never ends: 200 checks 5 us apart, nothing sent.
        {"vf_pf_reset=stuck", MELL_ERR_MAC_INIT, 0, 199 * 5'000},
        // No acknowledgement: 2000 polls 500 us apart, then the read fails at once.
        {"vf_ack=never", MELL_ERR_MBX, 1, 1999 * 500'000ull},
    };
    const std::array<uint8_t, 6> kept = {2, 0, 0, 0, 0, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys);
        std::memcpy(Vf().mac.permanent_addr, kept.data(), kept.size());
        const uint64_t start = Now();
        EXPECT_EQ(mell_reset_hw(&Vf()), c.Result);
        EXPECT_GE(Now() - start, c.AtLeastNs);
        EXPECT_LT(Now() - start, 5'000'000'000ull);
        EXPECT_EQ(Peer().Messages.size(), c.Sent);
        EXPECT_EQ(Bytes(Vf().mac.permanent_addr), kept);
        TearDown();
    }
}

TEST_F(TambVfMacTest, MailGoesBothWays) {
    Open();
    // The VF's message of a type the responder leaves to the PF's software.
    uint32_t out[3] = {0x4242, 7, 8};
    ASSERT_EQ(mell_write_mbx(&Vf(), out, 3, 0), MELL_SUCCESS);
    EXPECT_EQ(Vf().mbx.msgs_tx, 1u);
    ASSERT_EQ(mell_check_for_msg(&Pf(), 0), MELL_SUCCESS);
    uint32_t in[3] = {};
    ASSERT_EQ(mell_read_mbx(&Pf(), in, 3, 0), MELL_SUCCESS);
    EXPECT_EQ(std::vector<uint32_t>(in, in + 3), std::vector<uint32_t>(out, out + 3));
    EXPECT_EQ(mell_check_for_ack(&Vf(), 0), MELL_SUCCESS);
    EXPECT_EQ(mell_check_for_ack(&Vf(), 0), MELL_ERR_MBX);  // reported once
    // The PF's message waits for the VF.
    uint32_t pf_out[2] = {0x99, 0x1234};
    ASSERT_EQ(mell_write_mbx(&Pf(), pf_out, 2, 0), MELL_SUCCESS);
    EXPECT_EQ(mell_check_for_ack(&Pf(), 0), MELL_ERR_MBX);
    ASSERT_EQ(mell_check_for_msg(&Vf(), 0), MELL_SUCCESS);
    uint32_t vf_in[2] = {};
    ASSERT_EQ(mell_read_mbx(&Vf(), vf_in, 2, 0), MELL_SUCCESS);
    EXPECT_EQ(vf_in[1], 0x1234u);
    EXPECT_EQ(mell_check_for_ack(&Pf(), 0), MELL_SUCCESS);
    EXPECT_EQ(Vf().mbx.msgs_rx, 1u);
    // A posted message nobody acknowledges: the polls run out and posted operations stop.
    Vf().mbx.timeout = 4;
    const uint64_t start = Now();
    EXPECT_EQ(mell_write_posted_mbx(&Vf(), out, 3, 0), MELL_ERR_MBX);
    EXPECT_GE(Now() - start, 3 * 500'000ull);
    EXPECT_EQ(Vf().mbx.timeout, 0u);
    EXPECT_EQ(mell_read_posted_mbx(&Vf(), in, 3, 0), MELL_ERR_MBX);
}

TEST_F(TambVfMacTest, AStickyIndicationIsReportedOnceAfterAnUnrelatedRead) {
    Open();
    EXPECT_EQ(mell_check_for_msg(&Vf(), 0), MELL_ERR_MBX);  // nothing waiting yet
    uint32_t pf_out[1] = {0x99};
    ASSERT_EQ(mell_write_mbx(&Pf(), pf_out, 1, 0), MELL_SUCCESS);
    // The acknowledge check reads the register and keeps the message bit it saw.
    EXPECT_EQ(mell_check_for_ack(&Vf(), 0), MELL_ERR_MBX);
    EXPECT_EQ(mell_check_for_msg(&Vf(), 0), MELL_SUCCESS);
    EXPECT_EQ(mell_check_for_msg(&Vf(), 0), MELL_ERR_MBX);
    EXPECT_EQ(Vf().mbx.reqs, 1u);
}

TEST_F(TambVfMacTest, TheVfSideKeepsItsMessagesInsideTheMailbox) {
    Open();
    ASSERT_EQ(mell_reset_hw(&Vf()), MELL_SUCCESS);
    Peer().Messages.clear();
    Vf().mbx.timeout = 4;
    // A posted write one word too long is refused before anything is written.
    const uint32_t sent = Vf().mbx.msgs_tx;
    std::vector<uint32_t> longer(17, 0x77);
    EXPECT_EQ(mell_write_posted_mbx(&Vf(), longer.data(), 17, 0), MELL_ERR_MBX);
    EXPECT_TRUE(Peer().Messages.empty());
    EXPECT_EQ(Vf().mbx.msgs_tx, sent);
    // A posted read asking for more than the mailbox reads 16 words.
    std::vector<uint32_t> pf_out(16, 0x55);
    ASSERT_EQ(mell_write_mbx(&Pf(), pf_out.data(), 16, 0), MELL_SUCCESS);
    std::vector<uint32_t> in(20, 0xC0FFEE);
    EXPECT_EQ(mell_read_posted_mbx(&Vf(), in.data(), 20, 0), MELL_SUCCESS);
    EXPECT_EQ(in[15], 0x55u);
    EXPECT_EQ(in[16], 0xC0FFEEu);
    EXPECT_EQ(in[19], 0xC0FFEEu);
}

// Hash of an address as the VF sends it: 12 bits from bytes 4 and 5.
uint16_t VfHash(const uint8_t* address) { return static_cast<uint16_t>(((address[4] >> 4) | (address[5] << 4)) & 0xFFF); }

TEST_F(TambVfMacTest, MulticastListsSendAtMostThirtyHashes) {
    struct Case {
        uint32_t Count;
        uint32_t Header;
    };
    const Case cases[] = {{0, 0x00000003}, {5, 0x00050003}, {30, 0x001E0003}, {40, 0x009E0003}};
    Open();
    ASSERT_EQ(mell_reset_hw(&Vf()), MELL_SUCCESS);
    std::vector<uint8_t> list;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint8_t address[6] = {0x01, 0x00, 0x5E, 0x00, static_cast<uint8_t>(0x10 * i + 3), static_cast<uint8_t>(i)};
        list.insert(list.end(), address, address + 6);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Count);
        mell_update_mc_addr_list(&Vf(), list.data(), c.Count);
        const std::vector<uint32_t>& sent = Peer().Messages.back();
        EXPECT_EQ(sent[0], c.Header);
        for (uint32_t i = 0; i < 30; ++i) {
            const uint16_t hash = static_cast<uint16_t>(sent[1 + i / 2] >> (16 * (i % 2)));
            EXPECT_EQ(hash, i < c.Count ? VfHash(&list[6 * i]) : 0) << i;
        }
    }
}

TEST_F(TambVfMacTest, RequestsCarryTheirValues) {
    Open();
    ASSERT_EQ(mell_reset_hw(&Vf()), MELL_SUCCESS);
    struct Case {
        const char* Name;
        void (*Send)(mell_hw*);
        std::vector<uint32_t> Words;
    };
    const Case cases[] = {
        {"add VLAN", [](mell_hw* hw) { mell_vf_set_vfta(hw, 100, true); }, {0x10004, 100}},
        {"remove VLAN", [](mell_hw* hw) { mell_vf_set_vfta(hw, 4095, false); }, {0x4, 4095}},
        {"largest packet", [](mell_hw* hw) { mell_vf_set_max_packet_length(hw, 9018); }, {0x5, 9018}},
        {"promiscuous 3", [](mell_hw* hw) { EXPECT_EQ(mell_vf_set_promiscuous(hw, 3), MELL_SUCCESS); }, {0x30006}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = Peer().Messages.size();
        c.Send(&Vf());
        ASSERT_EQ(Peer().Messages.size(), before + 1);
        const std::vector<uint32_t>& sent = Peer().Messages.back();
        EXPECT_EQ(std::vector<uint32_t>(sent.begin(), sent.begin() + c.Words.size()), c.Words);
    }
    // A mode above 3 is refused without a word to the PF.
    const uint32_t sent = Vf().mbx.msgs_tx;
    EXPECT_EQ(mell_vf_set_promiscuous(&Vf(), 4), MELL_ERR_MAC_INIT);
    EXPECT_EQ(Vf().mbx.msgs_tx, sent);
}

TEST_F(TambVfMacTest, RefusedRequests) {
    Open("vf_request=refused");
    ASSERT_EQ(mell_reset_hw(&Vf()), MELL_SUCCESS);
    // A refused station address falls back to the one the PF gave.
    uint8_t wanted[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::memcpy(Vf().mac.addr, wanted, 6);
    EXPECT_EQ(mell_rar_set(&Vf(), Vf().mac.addr, 0), MELL_SUCCESS);
    EXPECT_EQ(Bytes(Vf().mac.addr), PfEntryAddress());
    EXPECT_TRUE(Peer().Address.empty());
    EXPECT_EQ(mell_vf_set_promiscuous(&Vf(), 1), MELL_ERR_MAC_INIT);
}

TEST_F(TambVfMacTest, ALinkCheckWithTheLinkDownStaysPending) {
    Open();
    ASSERT_EQ(PfModel().ReadDword(0x0008) & 0x2, 0u);  // no wire: the PF's link is down
    EXPECT_EQ(mell_check_for_link(&Vf()), MELL_SUCCESS);
    EXPECT_EQ(Vf().mac.link_check_pending, 1);
    EXPECT_EQ(Vf().mbx.msgs_rx, 0u);
}

}  // namespace

}  // namespace tambvfmac_test
