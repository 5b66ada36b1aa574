// The 100G family's diagnostics test table at work: the emulated 100G adapter opened through the
// diagnostics library in kernel-support-driver mode, and generic data-path tests run through the
// slots the family's filler stored, with the port in MAC loopback by the link settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_d.h"
#include "devices/halv/halvmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/testhost.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace halvdiagtable_test {

namespace {

// The function at 0:3:0.0, its control queue on rings.
constexpr const char* kHalvTableFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
    "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0";

class HalvDiagTableTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kHalvTableFunction, keys, VREX_INIT_READS_MAC_ADDRESS); }
    emu::EmuHalvModel& Model() { return ModelAt<emu::EmuHalvModel>(); }
};

// Lock-step and transmit-and-receive through the table: every frame to the port's own address is
// turned back by the device's MAC loopback (none reaches the wire) and compares equal.
TEST_F(HalvDiagTableTest, MacLoopback_GenericDataPathTestsThroughTheTable_FramesComeBack) {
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
    EXPECT_TRUE(Model().Data.MacLoopback);
    EXPECT_EQ(Model().Data.FramesSent, kFrames);
    EXPECT_EQ(Model().Data.FramesReceived, kFrames);
    EXPECT_EQ(Model().Data.Port->FramesSent, 0u);
    EXPECT_EQ(Node->Statistics.PacketsSent, kFrames);
    EXPECT_EQ(Node->Statistics.PacketsReceived, kFrames);
    EXPECT_EQ(Node->Statistics.ComparePasses, kFrames);
    EXPECT_EQ(Node->Statistics.CompareFailures, 0u);

    // The second test resets the adapter first; the port stays in the loopback the family holds.
    const uint64_t received_before = Node->Statistics.PacketsReceived;
    settings = MacLoopback();
    EXPECT_EQ(VrexTestTransmitAndReceive(Node, &settings, Node->MacAddress, 0, nullptr, &stop, *Parameters),
              KOP_SUCCESS);
    EXPECT_EQ(Model().Data.FramesReceived, 2 * kFrames);
    EXPECT_EQ(Node->Statistics.PacketsReceived - received_before, kFrames);
    EXPECT_EQ(Node->Statistics.CompareFailures, 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The family's transmit refresh gives the sent count from the hardware counters it refreshes:
// three frames turned back by the MAC loopback count three.
TEST_F(HalvDiagTableTest, UpdateTxStats_SentCountFromTheRefreshedCounters) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Data.MacLoopback = true;
    std::vector<uint8_t> frame(64, 0x5A);
    std::memcpy(frame.data(), Node->MacAddress, 6);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KopTransmitDataOnQueue(Node->Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
    ASSERT_EQ(Node->Functions.VrexFuncUpdateTxStats(Node, Parameters, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsSent, 3u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace

}  // namespace halvdiagtable_test
