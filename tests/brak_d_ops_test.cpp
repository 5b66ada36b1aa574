// The 40G test operations outside the test table on the emulated 40G adapter opened through the
// diagnostics library in kernel-support-driver mode: the NVM auto-load verification (as the
// adapter came up and after a global reset), the admin-queue loopback in two phases, VF-to-VF
// traffic, the batched lock-step test and the "Not Implemented" operation, each checked on the
// model and left as it found the adapter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module5/brak_d_ops.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_txrx.h"
#include "devices/brak/brakmodel.h"
#include "emuwire.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace brak_d_ops_test {

namespace {

// Open flags: the rings, the station address, the admin queue, and the loopback diagnostics' open.
constexpr uint32_t kOpsOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;
constexpr uint64_t kSecond = 1'000'000'000;

// Registers of the built image's auto-load modules (global at word 0x3B, core at 0x3C).
constexpr uint32_t kGlobalFirst = 0x26A000;   // type 1: 0xA5A50001
constexpr uint32_t kGlobalBlock = 0x26B000;   // type 2: 32 registers, 4 bytes apart
constexpr uint32_t kGlobalStride = 0x26C000;  // type 2: 8 registers, 32 bytes apart
constexpr uint32_t kGlobalEntries = 42, kCoreEntries = 5;
// The global module's words: at 0x500 its length, the first entry's value at 0x503/0x504, the
// type 3 entry's count word at 0x50B (here: one block, stride index 5).
constexpr const char* kFirstValueLow = "sr_0x503=0x1234";
constexpr const char* kSkippedStrideFive = "sr_0x50B=0x25";

class BrakOpsTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kBrakFunction, keys, kOpsOpenFlags); }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    uint32_t LoopbackMode() {
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        EXPECT_EQ(KopGetLinkSettings(Node->Handle, &settings), KOP_SUCCESS);
        return settings.LoopbackMode;
    }
    // The adapter still answers firmware commands on its own queue and releases cleanly.
    void ExpectAdapterWorksAndRelease() {
        uint16_t word = 0;
        EXPECT_EQ(KopReadEeprom16(Node->Handle, 0, &word), KOP_SUCCESS);
        uint32_t capabilities = 0;
        EXPECT_EQ(KopGetLinkCapabilities(Node->Handle, &capabilities), KOP_SUCCESS);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
};

TEST_F(BrakOpsTest, NotImplemented_Answers0xC86A0003) { EXPECT_EQ(_VrexBrakTestNotImplemented(), KOP_NOT_IMPLEMENTED); }

// The registers the adapter came up with against the modules of reset types 5 and 6: up to 24
// differences pass, 25 fail with 0xC86B8032; another reset type answers 1; a module whose skipped
// entry names a stride beyond the table cannot be walked and fails.
TEST_F(BrakOpsTest, VerifyNvmAutoLoad_CountsDifferences) {
    struct Case {
        std::string Keys;
        uint32_t ResetType;
        uint32_t Status;
    };
    const Case cases[] = {
        {"", 5, KOP_SUCCESS},
        {"", 6, KOP_SUCCESS},
        {"", 7, KOP_INVALID_PARAMETER},
        {"autoload_skip=skip:24", 5, KOP_SUCCESS},
        {"autoload_skip=skip:25", 5, VREX_NVM_AUTO_LOAD_TEST_FAILED},
        {"autoload_skip=skip@" + std::to_string(kGlobalEntries), 6, KOP_SUCCESS},  // all five core ones
        {"autoload_skip=skip@" + std::to_string(kGlobalEntries), 5, KOP_SUCCESS},
        {"autoload_skip=skip:25@17", 5, VREX_NVM_AUTO_LOAD_TEST_FAILED},  // the 32-register block
        {kFirstValueLow, 5, KOP_SUCCESS},                                   // one difference
        {kSkippedStrideFive, 5, VREX_NVM_AUTO_LOAD_TEST_FAILED},
        {"sr_0x5C0=0x7FFF", 6, VREX_NVM_AUTO_LOAD_TEST_FAILED},  // the core module runs past the shadow RAM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys + " type " + std::to_string(c.ResetType));
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        const uint32_t resets = Model().AdapterResets;
        EXPECT_EQ(_VrexBrakVerifyNvmAutoLoad(Node->Handle, c.ResetType), c.Status);
        EXPECT_EQ(Model().AdapterResets, resets);  // nothing reset, nothing written
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// The reset variant resets the adapter globally, which loads the module of word 0x3B from the NVM
// as it now is, and verifies it: an NVM value changed since power-on reaches its register; a load
// that leaves 30 registers cleared fails with 0xC86B8032. The adapter works afterwards.
TEST_F(BrakOpsTest, ResetAndCheckNvmAutoLoad_LoadsFromNvmAndVerifies) {
    struct Case {
        std::string Keys;
        uint32_t Status;
        uint32_t First;  // register 0x26A000 afterwards
    };
    const std::string at_reset = "@" + std::to_string(kGlobalEntries + kCoreEntries);
    const Case cases[] = {
        {"", KOP_SUCCESS, 0xA5A50001},
        {kFirstValueLow, KOP_SUCCESS, 0xA5A51234},
        {"autoload_skip=skip:30" + at_reset, VREX_NVM_AUTO_LOAD_TEST_FAILED, 0},
        {"autoload_skip=skip:24" + at_reset, KOP_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Model().Poke(kGlobalBlock + 4, 0x5A5A5A5A);  // a register changed since: the reset loads it again
        const uint32_t resets = Model().AdapterResets;
        const uint32_t writes = Model().Ops.AutoLoadWrites;
        EXPECT_EQ(_VrexBrakTestResetAndCheckNvmAutoLoad(Node->Handle), c.Status);
        EXPECT_EQ(Model().AdapterResets, resets + 1);
        EXPECT_EQ(Model().Ops.AutoLoadWrites - writes, kGlobalEntries);
        EXPECT_EQ(Model().Peek(kGlobalFirst), c.First);
        EXPECT_EQ(Model().Peek(kGlobalStride + 7 * 32), 0xC0007777u);
        ExpectAdapterWorksAndRelease();
        TearDown();
    }
}

// Two phases on a two-entry queue: 2 and then 4 commands 0x0803, each answered by an event with the
// phase's cookie. An event that never comes (each waited for 80,000 ms of virtual time) or that
// carries another cookie fails the phase when it is the phase's last; a first send that fails
// fails phase 1 and phase 2 alike; a firmware version that cannot be read fails before any
// exchange. The adapter is reset afterwards and works.
TEST_F(BrakOpsTest, AdminQueueLoopback_TwoPhasesOfExchanges) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        uint32_t Exchanges;  // commands 0x0803 the firmware answered
        uint64_t MinSeconds;
    };
    const Case cases[] = {
        {"", KOP_SUCCESS, 6, 0},
        {"loopback_event=never", KOP_ADMIN_QUEUE_COMMAND_FAILED, 2, 160},
        {"loopback_event=cookie", KOP_ADMIN_QUEUE_COMMAND_FAILED, 2, 0},
        {"loopback_event=cookie:1", KOP_SUCCESS, 6, 0},      // phase 1's first; its last passes
        {"loopback_event=cookie@5", KOP_ADMIN_QUEUE_COMMAND_FAILED, 6, 0},  // phase 2's last
        {"fault_0x0803=noanswer", KOP_ADMIN_QUEUE_COMMAND_FAILED, 0, 0},  // phase 1's first send
        {"fault_0x0803=12@2", KOP_ADMIN_QUEUE_COMMAND_FAILED, 2, 0},  // phase 2's first send
        {"fault_0x0001=12:1@1", KOP_ADMIN_QUEUE_COMMAND_FAILED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        const uint64_t start = Now();
        const uint32_t pf_resets = Model().PfResets;
        EXPECT_EQ(_VrexBrakTestAdminQueueLoopback(Node->Handle), c.Status);
        EXPECT_EQ(Model().Ops.Loopbacks, c.Exchanges);
        EXPECT_GE(Now() - start, c.MinSeconds * kSecond);
        EXPECT_LT(Now() - start, 400 * kSecond);
        EXPECT_GT(Model().PfResets, pf_resets);
        if (c.Exchanges != 0) {
            EXPECT_EQ(Model().Adapter().LastByOpcode[0x0803].CookieHigh, 0u);
            EXPECT_EQ(Model().Adapter().LastByOpcode[0x0803].Flags & 0x2000, 0x2000);
        }
        ExpectAdapterWorksAndRelease();
        TearDown();
    }
}

// The batched lock-step test run by the library's lock-step entry in place of the generic one, with
// the port in MAC loopback: 20 frames go in batches of 8, 8 and 4 and all compare equal; a frame lost
// on the way ends the test with 0xC86B7014, a damaged last frame of a batch (nothing else to
// receive) with 0x486B701A.
TEST_F(BrakOpsTest, LockStep_BatchesOfEight) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        uint64_t Sent;
        uint64_t Passes;
        bool StopOnDescWbError = false;  // frames come back without a CRC error: all still pass
    };
    const Case cases[] = {
        {"", KOP_SUCCESS, 20, 20},
        {"", KOP_SUCCESS, 20, 20, true},
        // The frames are alike: the batch's next frame stands in for the lost one, the last is missing.
        {"wire_drop=lost:1@10", VREX_EXPECTED_PACKET_NOT_RECEIVED, 16, 15},
        {"wire_corrupt=byte:1@7 wire_corrupt_byte=60", VREX_PACKET_FAILED_VALIDATION, 8, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Node->Functions.VrexFuncTestTransmitAndReceiveLockStep = _VrexBrakTestTransmitAndReceiveLockStep;
        Parameters->PacketsToSend = 20;
        Parameters->PacketsToReceive = 20;
        Parameters->VerifyReceiveData = 1;
        Parameters->StopOnDescWbError = c.StopOnDescWbError ? 1 : 0;
        KOP_LINK_SETTINGS settings = MacLoopback();
        int32_t stop = 0;
        EXPECT_EQ(VrexTestTransmitAndReceiveLockStep(Node, &settings, Node->MacAddress, 0, nullptr, &stop, *Parameters),
                  c.Status);
        EXPECT_EQ(Port().FramesSent, c.Sent);
        EXPECT_EQ(Node->Statistics.PacketsSent, c.Sent);
        EXPECT_EQ(Node->Statistics.ComparePasses, c.Passes);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// VF-to-VF traffic on an adapter whose transmit path was not started: the VFs open, the first
// frame cannot be sent (0xC86B8031); a VF that cannot be created fails the same way. On every path
// both VFs are released (their VSIs gone, their memory freed) and the loopback mode the test found
// is back.
TEST_F(BrakOpsTest, VfToVf_FailuresReleaseBothVfs) {
    struct Case {
        const char* Keys;
        uint32_t VsiCommands;  // VSI additions asked of the firmware
        bool InMacLoopback = false;  // the port was in MAC loopback before the test
    };
    const Case cases[] = {
        {"", 2},
        {"", 2, true},
        {"fault_0x0230=14", 0},       // the VEB for VF 1
        {"fault_0x0210=14:1@1", 2},  // VF 2's VSI refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        if (c.InMacLoopback) {
            KOP_LINK_SETTINGS settings = MacLoopback();
            ASSERT_EQ(KopResetLink(Node->Handle, &settings, nullptr), KOP_SUCCESS);
        }
        const uint32_t loopback = Port().LoopbackMode;
        EXPECT_EQ(loopback != 0, c.InMacLoopback);
        const uint32_t vsis = Model().Adapter().CommandCounts[0x0210];
        EXPECT_EQ(_VrexBrakTestVfToVfCommunication(Node, Parameters), VREX_IOV_TEST_FAILED);
        EXPECT_EQ(Model().Adapter().CommandCounts[0x0210] - vsis, c.VsiCommands);
        EXPECT_TRUE(Model().Vf.Vsis.empty());
        EXPECT_EQ(Port().FramesSent, 0u);
        EXPECT_EQ(Port().LoopbackMode, loopback);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// The PF side of VF 1's transmit queue (2) and VF 2's receive queue (3): rings and contexts on the
// started adapter, as a caller of the VF-to-VF test provides them; the VFs enable and disable the
// queues themselves.
void GiveVfQueuesRings(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(KopStartAdapter(handle), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakAllocateTransmitResourcesPerQueue(handle, 64, 2), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakSetupTransmitQueue(handle, &state->TxControl[2], 2), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakAllocateReceiveResourcesPerQueue(handle, 64, 3), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakSetupReceiveQueue(handle, 3), KOP_SUCCESS);
    ASSERT_EQ(KopDisableQueue(handle, 2, 1), KOP_SUCCESS);
    ASSERT_EQ(KopDisableQueue(handle, 3, 0), KOP_SUCCESS);
}

// Eight frames from VF 1's transmit queue through MAC loopback to VF 2's receive queue: frames
// addressed to the VFs' own (zero) address reach VF 2's VSI and pass; random frames, addressed to
// AB:CD:EF:AB:CD:EF, belong to no VSI and never arrive (0xC86B7014), as when the port loses every
// frame; a lost or damaged frame fails the count or the data (0xC86B8031). On every path both VFs
// are gone, their queues disabled, and the loopback mode the test found is back.
TEST_F(BrakOpsTest, VfToVf_FramesReachTheSecondVf) {
    struct Case {
        const char* Keys;
        bool Random;
        uint32_t Status;
        uint32_t Switched;  // frames the switch gave VF 2's queue
    };
    const Case cases[] = {
        {"", false, KOP_SUCCESS, 8},
        {"", true, VREX_EXPECTED_PACKET_NOT_RECEIVED, 0},
        {"wire_drop=lost", false, VREX_EXPECTED_PACKET_NOT_RECEIVED, 0},
        {"wire_drop=lost:1@3", false, VREX_IOV_TEST_FAILED, 7},
        {"wire_corrupt=byte:1@3 wire_corrupt_byte=60", false, VREX_IOV_TEST_FAILED, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Keys << (c.Random ? " random" : ""));
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        ASSERT_NO_FATAL_FAILURE(GiveVfQueuesRings(Node->Handle));
        const uint32_t loopback = LoopbackMode();
        Parameters->GenerateRandomPayloadData = c.Random ? 1 : 0;
        EXPECT_EQ(_VrexBrakTestVfToVfCommunication(Node, Parameters), c.Status);
        EXPECT_EQ(Port().FramesSent, 8u);
        EXPECT_EQ(Model().Vf.FramesSwitched, c.Switched);
        EXPECT_TRUE(Model().Vf.Vsis.empty());
        for (uint32_t reg : {0x100008u, 0x12000Cu, 0x12000Cu - 4, 0x10000Cu}) {
            EXPECT_EQ(Model().Peek(reg) & 0x5, 0u) << std::hex << reg;
        }
        // The VEB the first VF made stays with the PF (with the VSI's allow-loopback bit the model
        // then loops the port through the switch); the loopback mode the adapter reports is back.
        EXPECT_EQ(LoopbackMode(), loopback);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

}  // namespace

}  // namespace brak_d_ops_test
