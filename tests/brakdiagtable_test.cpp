// The 40G family's diagnostics test table at work: the emulated 40G adapter opened through the
// diagnostics library in kernel-support-driver mode, generic data-path tests run through the slots
// the family's filler stored, with the port in MAC loopback by the link settings, and the
// responder slot left out on a partitioned (NPAR) port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../adapters/module5/brak_d.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/testhost.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace brakdiagtable_test {

namespace {

// Open flags: the rings, the station address, the admin queue, and the loopback diagnostics' open
// (the adapter start turns the port's promiscuous modes on, so frames to the own address come back).
constexpr uint32_t kBrakTableOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;

class BrakDiagTableTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kBrakFunction, keys, kBrakTableOpenFlags); }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
};

// Lock-step and transmit-and-receive through the table: every frame to the port's own address goes
// out through the port's MAC loopback, comes back and compares equal.
TEST_F(BrakDiagTableTest, MacLoopback_GenericDataPathTestsThroughTheTable_FramesComeBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Node->Functions.VrexFuncTestTransmitAndReceiveLockStep, _VrexGenericTestTransmitAndReceiveLockStep);
    ASSERT_EQ(Node->Functions.VrexFuncTestTransmitAndReceive, _VrexGenericTestTransmitAndReceive);
    constexpr uint64_t kFrames = 40;
    Parameters->PacketsToSend = kFrames;
    Parameters->PacketsToReceive = kFrames;
    Parameters->VerifyReceiveData = 1;
    KOP_LINK_SETTINGS settings = MacLoopback();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestTransmitAndReceiveLockStep(Node, &settings, Node->MacAddress, 0, nullptr, &stop, *Parameters),
              KOP_SUCCESS);
    // The test's adapter start set the port parameters of the main VSI and turned the unicast,
    // multicast and broadcast promiscuous modes on.
    EXPECT_EQ(Model().Filter.PortParameterVsi, _KopBrakState(Node->Handle)->MainVsi.seid);
    EXPECT_EQ(Model().Filter.PortParameterFlags, 0x3u);
    EXPECT_EQ(Model().Filter.Promiscuous & 0x7u, 0x7u);
    EXPECT_EQ(Port().LoopbackMode, kMacLoopback);
    EXPECT_EQ(Port().FramesSent, kFrames);
    EXPECT_EQ(Node->Statistics.PacketsSent, kFrames);
    EXPECT_EQ(Node->Statistics.PacketsReceived, kFrames);
    EXPECT_EQ(Node->Statistics.ComparePasses, kFrames);
    EXPECT_EQ(Node->Statistics.CompareFailures, 0u);

    const uint64_t sent_before = Port().FramesSent;
    const uint64_t received_before = Node->Statistics.PacketsReceived;
    settings = MacLoopback();
    EXPECT_EQ(VrexTestTransmitAndReceive(Node, &settings, Node->MacAddress, 0, nullptr, &stop, *Parameters),
              KOP_SUCCESS);
    EXPECT_EQ(Port().FramesSent - sent_before, kFrames);
    EXPECT_EQ(Node->Statistics.PacketsReceived - received_before, kFrames);
    EXPECT_EQ(Node->Statistics.CompareFailures, 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The responder slot is stored only when the NPAR-enable value is not 1; the library answers
// "Not Implemented" for the empty slot. The other generic slots are there either way.
TEST_F(BrakDiagTableTest, Npar_LeavesTheResponderSlotEmpty) {
    const struct {
        const char* Keys;
        bool Responder;
    } cases[] = {{"", true}, {"npar=1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        const VREX_FEATURE_TEST responder = c.Responder ? _VrexGenericTestResponder : nullptr;
        EXPECT_EQ(Node->Functions.VrexFuncTestResponder, responder);
        EXPECT_EQ(Node->Functions.VrexFuncTestSender, _VrexGenericTestSender);
        EXPECT_EQ(Node->Functions.VrexFuncTestTransmitAndReceiveLockStep, _VrexGenericTestTransmitAndReceiveLockStep);
        if (!c.Responder) {
            int32_t stop = 0;
            EXPECT_EQ(VrexTestResponder(Node, nullptr, &stop, *Parameters), KOP_NOT_IMPLEMENTED);
        }
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

}  // namespace

}  // namespace brakdiagtable_test
