// The 40G family's protocol-engine test run through the test table (and as test ID 62) on the
// emulated 40G adapter opened by the diagnostics library in kernel-support-driver mode: it passes
// on a good adapter and leaves no engine object behind; with the engine disabled, the MAC address
// unread or a failed ARP command it fails with 0xC86B6009, also leaving nothing behind. The iWARP loopback test moves its
// five buffers from one queue to the other; a broken engine, a completion naming another work
// request, data damaged on the way or an engine that cannot be released fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module5/brak_d_iwarp.h"
#include "../adapters/module5/brak_iwarp.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakpe.h"
#include "emukopdriver.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexops.h"

namespace brakdiagiwarp_test {

namespace {

constexpr uint32_t kPeOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;
constexpr uint64_t kPeBasicTestId = 62;
constexpr uint32_t kPeTestLog = 0x2000200;

class BrakDiagIwarpTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") {
        OpenNode(
            "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
            "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0",
            keys, kPeOpenFlags);
    }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuBrakPeState& Pe() { return Model().Pe; }
    size_t DmaBlocks() { return Host->host().Component<emu::EmuKopDriver>().Blocks().size(); }
    void ExpectEngineGone(size_t blocks) {
        EXPECT_FALSE(Pe().Up);
        EXPECT_FALSE(Pe().HasCcq);
        EXPECT_FALSE(Pe().HasAeq);
        EXPECT_TRUE(Pe().Arp.empty());
        EXPECT_EQ(DmaBlocks(), blocks);
    }
};

TEST_F(BrakDiagIwarpTest, Basic_PassesThroughSlotAndTestId) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Node->Functions.VrexFuncPreconfiguredPeBasicTest, _VrexBrakPreconfiguredPeBasicTest);
    const size_t blocks = DmaBlocks();
    EXPECT_EQ(VrexPreconfiguredPeBasicTest(Node), KOP_SUCCESS);
    ExpectEngineGone(blocks);
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, kPeBasicTestId, nullptr, nullptr, 0), KOP_SUCCESS);
    ExpectEngineGone(blocks);
}

TEST_F(BrakDiagIwarpTest, Basic_Failures) {
    struct Case {
        const char* name;
        const char* keys;
        bool came_up;         // the engine came up before the failure
        const char* message;  // the last line the test logged
        bool mac_unread = false;  // the firmware refuses to read the MAC address
    };
    const Case cases[] = {
        {"engine disabled", "pe=0", false, "Failed to initialize PE: Protocol Engine is disabled"},
        {"MAC address not read", "", true, "Failed to read MAC address", true},
        // Commands run once the CCQ exists: CEQ create, AEQ create, ARP add, ARP delete.
        {"ARP add fails", "pe_completion=error:1@2", true, "Failed to initialize PE: Protocol Engine is disabled"},
        {"ARP delete fails", "pe_completion=error:1@3", true, "Manage ARP Table failed to remove entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.keys));
        const size_t blocks = DmaBlocks();
        emu::EmuBrakFault refused;
        refused.ReturnCode = 12;
        refused.Forever = true;
        if (c.mac_unread) Model().Adapter().Faults[0x0107] = refused;
        DebugLogCapture log;
        log.Start(Host->host(), kPeTestLog);
        EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, kPeBasicTestId, nullptr, nullptr, 0),
                  VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER);
        Model().Adapter().Faults.clear();
        const std::vector<std::string> lines = log.Lines(Host->host());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.message);
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "Protocol Engine initialization completed successfully") !=
                      lines.end(),
                  c.came_up);
        EXPECT_FALSE(Pe().Up);
        EXPECT_EQ(DmaBlocks(), blocks);
        TearDown();
    }
    EXPECT_EQ(_VrexBrakPreconfiguredPeBasicTest(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(BrakDiagIwarpTest, Loopback_MovesFiveBuffers) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Node->Functions.VrexFuncPreconfiguredIwarpLoopbackTest, _VrexBrakPreconfiguredIwarpLoopbackTest);
    const size_t blocks = DmaBlocks();
    DebugLogCapture log;
    log.Start(Host->host(), kPeTestLog);
    EXPECT_EQ(VrexPreconfiguredIwarpLoopbackTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Pe().Sends, 5u);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Protocol Engine initialization completed successfully"),
              lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
    ExpectEngineGone(blocks);
    EXPECT_TRUE(Pe().Qps.empty());
    EXPECT_TRUE(Pe().Apbvt.empty());
    EXPECT_EQ(_VrexBrakPreconfiguredIwarpLoopbackTest(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(BrakDiagIwarpTest, Loopback_Failures) {
    struct Case {
        const char* name;
        const char* keys;
        const char* message;  // the failure the test logged
        bool released = true;  // the test released the engine
    };
    const Case cases[] = {
        {"engine disabled", "pe=0", "Failed to initialize PE: Protocol Engine is disabled"},
        // Completions without their QP record: nothing can be told about the work requests.
        {"completion without context", "pe_cqe=address", "Failed to read the send completions of queue #1"},
        // Entries are posted per send: queue 2's receive completion first, then queue 1's send.
        {"receive completion names the next work request", "pe_cqe=slot:1",
         "Failed to read the receive completions of queue #2"},
        {"send completion names the next work request", "pe_cqe=slot:1@1",
         "Failed to read the send completions of queue #1"},
        {"last buffer arrives damaged", "pe_data=flip:1@4", "Received data differs from the data sent"},
        // Commands run once the CCQ exists: CEQ and AEQ create, then six for each queue (ARP add,
        // local MAC allocate and add, APBVT add, CQ and QP create), then one per STag register.
        {"queue 2 not built", "pe_completion=error:1@11", "Failed to allocate iWARP resources for queue #2"},
        {"receive STag not registered", "pe_completion=error:1@24", "Failed to allocate STag resources for queue #2"},
        // After the traffic: ten STag frees, queue 2's QP and CQ destroy, then its APBVT delete.
        {"queue 2 not freed", "pe_completion=error:1@46", "Failed to free iWARP resources for queue #2"},
        // Then queue 1's, then the engine's AEQ destroy: the buffers moved, yet the engine stays up.
        {"engine not released", "pe_completion=error:1@54", "Failed to free PE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.keys));
        const size_t blocks = DmaBlocks();
        DebugLogCapture log;
        log.Start(Host->host(), kPeTestLog);
        EXPECT_EQ(VrexPreconfiguredIwarpLoopbackTest(Node), VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
        // An engine left up goes with a second release (the fault took one command).
        if (!c.released) {
            EXPECT_EQ(_KopBrakReleaseProtocolEngine(Node->Handle), KOP_SUCCESS);
        }
        ExpectEngineGone(blocks);
        EXPECT_TRUE(Pe().Qps.empty());
        TearDown();
    }
}

}  // namespace

}  // namespace brakdiagiwarp_test
