// The 100G family's own diagnostic tests run through the test table on the emulated 100G adapter
// opened in kernel-support-driver mode: each passes on a good adapter, fails with its status under
// the matching fault, and leaves the adapter as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_d_tests.h"
#include "devices/emumsi.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace halv_d_test {

namespace {

constexpr const char* kFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
    "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0";
constexpr uint32_t kGenState = 0x88000;
constexpr uint32_t kFreeToolsQueue = 0xFFFFFFFF;

class HalvDiagTestsTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kFunction, keys, VREX_INIT_READS_MAC_ADDRESS); }
    emu::EmuHalvModel& Model() { return ModelAt<emu::EmuHalvModel>(); }
    emu::EmuPciFunction& Function() { return *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    emu::EmuWirePort& Port() { return *Model().Data.Port; }
    std::vector<uint8_t> Config() { return std::vector<uint8_t>(Function().Config.begin(), Function().Config.end()); }
    // Nothing the tests take is still held: the tools queue and the NVM resource.
    void ExpectReleased() {
        EXPECT_EQ(Model().Peek(0x82000), kFreeToolsQueue);
        EXPECT_NE(Model().Adapter().Resources[1].Owner, 0);
    }
    emu::EmuHalvPortLink& Link() { return Model().Adapter().Link.Port(0); }
    uint64_t NowMs() { return Host->host().NowNanoseconds() / 1'000'000; }
    // Since the `before`-th event mask: the port's link events were masked (0xFFFD) and the last
    // mask unmasks them.
    void ExpectLinkEventsMaskedThenUnmasked(size_t before) {
        const std::vector<uint16_t>& masks = Model().Data.EventMasks;
        ASSERT_GT(masks.size(), before);
        EXPECT_NE(std::find(masks.begin() + static_cast<std::ptrdiff_t>(before), masks.end(), 0xFFFD), masks.end());
        EXPECT_EQ(masks.back(), 0u);
    }
    uint32_t Run(uint64_t id, void* argument = nullptr, uint64_t value = 0) {
        int32_t stop = 0;
        return VrexPerformDiagnosticTest(Node, nullptr, 0, id, &stop, argument, value);
    }
};

// ---- NVM test ----

struct EepromCase {
    const char* Keys;
    uint32_t Status;
};

TEST_F(HalvDiagTestsTest, Eeprom_FirmwareChecksumVerdict) {
    const EepromCase cases[] = {
        {"", KOP_SUCCESS},
        {"sr_0x3F=0x1234", VREX_EEPROM_TEST_FAILED},      // the checksum word does not match
        {"fault_0x0706=12", VREX_EEPROM_TEST_FAILED},     // the firmware cannot answer
    };
    for (const EepromCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        EXPECT_EQ(Run(1), c.Status);
        EXPECT_EQ(Model().Peek(0x82000), kFreeToolsQueue);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// The firmware refuses the NVM resource (request command 0x0008 answered with an I/O error): the
// test gives up before the checksum check, with the tools queue and the resource left free.
TEST_F(HalvDiagTestsTest, Eeprom_FlashOwnershipRefused_StatusNotSetToolsQueueReleased) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Adapter().Faults[0x0008] = emu::EmuCommandFault{emu::EmuCommandFault::Shape::ReturnCode, 5};
    EXPECT_EQ(Run(1), KOP_STATUS_NOT_SET);
    Model().Adapter().Faults.clear();
    ExpectReleased();
    EXPECT_EQ(Model().Adapter().CommandCounts.count(0x0706), 0u);  // no checksum check asked
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- register test ----

TEST_F(HalvDiagTestsTest, Registers_AllFivePass_LastRegisterAllOnes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(kGenState, 0x5);
    uint32_t last = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, &last, nullptr), KOP_SUCCESS);
    EXPECT_EQ(last, 0xFFFFFFFFu);
    EXPECT_EQ(Model().Peek(kGenState), 0x5u);
    EXPECT_EQ(Run(3), KOP_SUCCESS);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// Only the fifth entry fails: its offset is reported and its value restored.
TEST_F(HalvDiagTestsTest, Registers_GenStateBitsDoNotHold_FailsAtTheFifthEntryAndRestores) {
    ASSERT_NO_FATAL_FAILURE(Open("gen_state=stuck:1"));
    Model().Poke(kGenState, 0x2);
    uint32_t last = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, &last, nullptr), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(last, kGenState);
    EXPECT_EQ(Model().Peek(kGenState), 0x2u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// A register that cannot be read fails the test, and the entries after it are still tested (the
// fifth one written and restored).
TEST_F(HalvDiagTestsTest, Registers_FirstReadFails_LaterEntriesStillTested) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0xB8100, 0xDEADBEEF);
    Model().Poke(kGenState, 0x3);
    uint32_t last = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, &last, nullptr), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(last, kGenState);
    EXPECT_EQ(Model().Peek(kGenState), 0x3u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- MSI test ----

TEST_F(HalvDiagTestsTest, Interrupt_SoftwareInterruptArrivesAsMsi_ConfigurationRestored) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<uint8_t> before = Config();
    EXPECT_EQ(Run(4), KOP_SUCCESS);
    EXPECT_EQ(Model().Diag.SoftInterrupts, 1u);
    EXPECT_EQ(Model().Diag.MessagesSent, 1u);
    EXPECT_EQ(Config(), before);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

TEST_F(HalvDiagTestsTest, Interrupt_FaultsFailTheTest_ConfigurationRestored) {
    for (const char* keys : {"swint=lost", "icr_clear=never"}) {
        SCOPED_TRACE(keys);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(keys));
        const std::vector<uint8_t> before = Config();
        EXPECT_EQ(Run(4), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_EQ(Config(), before);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// ---- loopback tests ----

TEST_F(HalvDiagTestsTest, MacLoopback_PreconfiguredRun_PassesAndLeavesLoopbackOff) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Run(5), KOP_SUCCESS);
    EXPECT_GE(Model().Data.FramesReceived, 5000u);
    EXPECT_FALSE(Model().Data.MacLoopback);
    EXPECT_EQ(Port().FramesSent, 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

TEST_F(HalvDiagTestsTest, MacLoopback_CannotBeSet_Fails) {
    ASSERT_NO_FATAL_FAILURE(Open("fault_0x0620=12"));
    EXPECT_EQ(Run(5), VREX_MAC_LOOPBACK_TEST_FAILED);
    EXPECT_FALSE(Model().Data.MacLoopback);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// A loopback plug on the port: each speed with a count runs over the wire.
constexpr const char* kPlug = "wire=loopback port_speeds=0x5080";

TEST_F(HalvDiagTestsTest, ExternalLoopback_EachSpeedWithACount_Passes) {
    ASSERT_NO_FATAL_FAILURE(Open(kPlug));
    VREX_SPEED_PACKET_COUNTS counts{};
    counts.Speed25G = 100;
    counts.Speed100G = 100;
    char message[VREX_HALV_MESSAGE_SIZE] = "x";
    EXPECT_EQ(Run(8, &counts, reinterpret_cast<uintptr_t>(message)), KOP_SUCCESS);
    EXPECT_EQ(message[0], '\0');
    // Each speed with a count runs one pass of 5,000 frames, whatever the count.
    EXPECT_EQ(Port().FramesSent, 2u * 5000u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The caller's record is the library's per-speed record of every family: this family runs the
// counts from 10 Gb/s up and leaves the slower speeds' counts alone.
TEST_F(HalvDiagTestsTest, ExternalLoopback_SlowerSpeedsOfTheRecordAreNotRun) {
    ASSERT_NO_FATAL_FAILURE(Open(kPlug));
    VREX_SPEED_PACKET_COUNTS counts{};
    counts.Speed100M = 10;
    counts.Speed1G = 20;
    counts.Speed5G = 30;
    counts.Speed100G = 100;
    EXPECT_EQ(Run(8, &counts), KOP_SUCCESS);
    EXPECT_EQ(Port().FramesSent, 5000u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The 10 Gb/s step needs a module with a 10 Gb/s PHY type: with one (10GBASE-SR beside the default
// types) the step configures that type alone and its frames come back; the default module has none,
// so the port gets no link at 10 Gb/s and the step fails.
TEST_F(HalvDiagTestsTest, ExternalLoopback_10GStepRunsOnAModuleWithA10GType) {
    constexpr uint64_t k10GSr = uint64_t{1} << 14;
    const struct {
        const char* Keys;
        uint32_t Status;
        uint64_t Frames;
    } cases[] = {
        {" phy_types=0x8000000000104000", KOP_SUCCESS, 5000},
        {"", VREX_TRANSCEIVER_LOOPBACK_TEST_FAILED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(std::string(kPlug) + c.Keys));
        VREX_SPEED_PACKET_COUNTS counts{};
        counts.Speed10G = 100;
        EXPECT_EQ(Run(8, &counts), c.Status);
        EXPECT_EQ(Port().FramesSent, c.Frames);
        const bool configured_10g = std::any_of(Link().Configs.begin(), Link().Configs.end(), [&](const auto& config) {
            uint64_t low = 0;
            std::memcpy(&low, config.data(), sizeof(low));
            return low == k10GSr;
        });
        EXPECT_EQ(configured_10g, c.Status == KOP_SUCCESS);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// Module identifier 17 drops the 10 Gb/s step.
TEST_F(HalvDiagTestsTest, ExternalLoopback_ModuleIdentifier17_Skips10G) {
    ASSERT_NO_FATAL_FAILURE(Open(std::string(kPlug) + " module_id=17"));
    VREX_SPEED_PACKET_COUNTS counts{};
    counts.Speed10G = 100;
    counts.Speed25G = 50;
    EXPECT_EQ(Run(8, &counts), KOP_SUCCESS);
    EXPECT_EQ(Port().FramesSent, 5000u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

TEST_F(HalvDiagTestsTest, ExternalLoopback_BadRequestsAndLostFrames_Fail) {
    ASSERT_NO_FATAL_FAILURE(Open(std::string(kPlug) + " wire_drop=lost@10"));
    VREX_SPEED_PACKET_COUNTS none{};
    EXPECT_EQ(Run(8, &none), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Port().FramesSent, 0u);
    VREX_SPEED_PACKET_COUNTS counts{};
    counts.Speed100G = 100;
    char message[VREX_HALV_MESSAGE_SIZE] = "";
    EXPECT_EQ(Run(8, &counts, reinterpret_cast<uintptr_t>(message)), VREX_TRANSCEIVER_LOOPBACK_TEST_FAILED);
    EXPECT_STRNE(message, "");
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// 20,000 frames: passes of at most 5,000 frames, a missing frame retried.
TEST_F(HalvDiagTestsTest, ExternalLoopback_LongRun_PassesOfAtMost5000Frames) {
    ASSERT_NO_FATAL_FAILURE(Open(std::string(kPlug) + " wire_drop=lost:1@3000"));
    VREX_SPEED_PACKET_COUNTS counts{};
    counts.Speed100G = 20000;
    EXPECT_EQ(Run(8, &counts), KOP_SUCCESS);
    // The pass that lost a frame sent 3,001; the retry ran a whole pass of 5,000.
    EXPECT_EQ(Port().FramesSent, 3001u + 5000u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- receive IPv4 check ----

// A frame to the port's own address with a 20-byte IPv4 header, its checksum right or one off.
std::vector<uint8_t> Ipv4Frame(const uint8_t* mac, bool good) {
    std::vector<uint8_t> frame(64, 0);
    std::memcpy(frame.data(), mac, 6);
    std::memcpy(frame.data() + 6, mac, 6);
    frame[12] = 0x08;
    const uint8_t header[20] = {0x45, 0, 0, 50, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(frame.data() + 14, header, sizeof(header));
    uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2) sum += static_cast<uint32_t>(header[k] << 8 | header[k + 1]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum + (good ? 0 : 1));
    frame[24] = static_cast<uint8_t>(checksum >> 8);
    frame[25] = static_cast<uint8_t>(checksum);
    return frame;
}

struct Ipv4Case {
    const char* Keys;
    bool Good;
    uint32_t Status;
    uint8_t Flag;
};

TEST_F(HalvDiagTestsTest, Ipv4Check_ReceivedHeaderVerdict) {
    const Ipv4Case cases[] = {
        {"", true, KOP_SUCCESS, 1},
        {"", false, KOP_SUCCESS, 0},
        {"rx_status_valid=clear", true, VREX_PACKET_FAILED_VALIDATION, 0xAA},  // no checksum indication
    };
    for (const Ipv4Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Good ? " good" : " bad"));
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        ASSERT_EQ(_VrexStartAdapterForTest(Node, Parameters, nullptr, 1), KOP_SUCCESS);
        Model().Data.MacLoopback = true;
        std::vector<uint8_t> frame = Ipv4Frame(Node->MacAddress, c.Good);
        ASSERT_EQ(KopTransmitDataOnQueue(Node->Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        uint8_t flag = 0xAA;
        int32_t stop = 0;
        EXPECT_EQ(Node->Functions.VrexFuncReceiveAndCheckIpv4Checksum(Node, Parameters, &stop, &flag), c.Status);
        EXPECT_EQ(flag, c.Flag);
        // Nothing arrived: the frame was not received.
        EXPECT_EQ(Node->Functions.VrexFuncReceiveAndCheckIpv4Checksum(Node, Parameters, &stop, &flag),
                  VREX_EXPECTED_PACKET_NOT_RECEIVED);
        Model().Data.MacLoopback = false;
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// ---- the library's generic checksum tests ----

// The library's transmit and receive checksum tests on the port in MAC loopback: they pass when the
// port fills the IPv4, TCP and UDP checksums the descriptors ask for and flags a wrong IPv4 header
// checksum; a port that leaves the checksums out, or flags every header as wrong, fails them.
TEST_F(HalvDiagTestsTest, GenericChecksumTests_InMacLoopback_VerdictOfThePort) {
    using Test = uint32_t (*)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, int32_t*);
    const struct {
        const char* Name;
        Test Run;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"tx checksum", VrexTestTxChecksumOffload, "", KOP_SUCCESS},
        {"rx checksum", VrexTestRxChecksumOffload, "", KOP_SUCCESS},
        {"tx checksum left out", VrexTestTxChecksumOffload, "tx_checksum=skipped", VREX_PACKET_FAILED_VALIDATION},
        {"rx every header wrong", VrexTestRxChecksumOffload, "rx_status=set rx_status_bits=0x8",
         VREX_PACKET_FAILED_VALIDATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        KOP_LINK_SETTINGS settings = MacLoopback();
        int32_t stop = 0;
        EXPECT_EQ(c.Run(Node, &settings, &stop), c.Status);
        EXPECT_FALSE(Model().Data.MacLoopback);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// ---- link events masked ----

// The time-to-link test masks the port's link events (0x0613 with 0xFFFD) for its run and unmasks
// them afterwards; a mask the firmware refuses ends it with 1 before the link is reset.
TEST_F(HalvDiagTestsTest, TimeToLink_EventsMaskedAndUnmasked) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback link_up_delay_us=300000"));
    KOP_LINK_SETTINGS settings{};
    ASSERT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
    const size_t masks_before = Model().Data.EventMasks.size();
    uint32_t milliseconds = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestTimeToLink(Node, &settings, 0, &milliseconds), KOP_SUCCESS);
    EXPECT_NE(milliseconds, 0xFFFFFFFFu);
    ExpectLinkEventsMaskedThenUnmasked(masks_before);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);

    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback fault_0x0613=12"));
    const size_t configs = Link().Configs.size();
    milliseconds = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestTimeToLink(Node, &settings, 0, &milliseconds), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Link().Configs.size(), configs);  // the link was not reset
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The caller's time limit bounds each wait for link: without a partner the test gives up after the
// limit, not after the link poll's default of 20 s, and the link events are unmasked again.
TEST_F(HalvDiagTestsTest, TimeToLink_NoLink_GivesUpAtTheCallersLimit) {
    const struct {
        uint32_t LimitMs;
        uint64_t AtLeastMs;
        uint64_t BelowMs;
    } cases[] = {{2000, 2000, 5000}, {0, 20000, 25000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.LimitMs);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
        Link().Partner = false;
        KOP_LINK_SETTINGS settings{};
        ASSERT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        int32_t stop = 0;
        const uint64_t start = NowMs();
        EXPECT_EQ(VrexTestTimeToLink(Node, &settings, c.LimitMs, &stop), 0xFFFFFFFFu);
        const uint64_t waited = NowMs() - start;
        EXPECT_GE(waited, c.AtLeastMs);
        EXPECT_LT(waited, c.BelowMs);
        EXPECT_EQ(Model().Data.EventMask, 0u);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// ---- link reset of a test ----

// The caller's settings, else the node's default loopback mode (MAC on this family), else nothing;
// a port without link is no failure of the reset, a configuration the firmware refuses is.
TEST_F(HalvDiagTestsTest, ResetLinkForTest_SettingsOrDefaultLoopback) {
    const struct {
        const char* Name;
        const char* Keys;
        bool Settings;
        uint32_t SettingsLoopback;
        uint32_t DefaultLoopback;
        bool Partner;
        uint32_t Status;
        bool MacLoopback;
        bool Configured;
    } cases[] = {
        {"settings in MAC loopback", "", true, 1, 1, true, KOP_SUCCESS, true, true},
        {"default loopback mode", "", false, 0, 1, true, KOP_SUCCESS, true, true},
        {"neither", "", false, 0, 0, true, KOP_SUCCESS, false, false},
        {"no link", "", true, 0, 1, false, KOP_SUCCESS, false, true},
        {"configuration refused", "fault_0x0601=12", true, 0, 1, true, KOP_ADMIN_QUEUE_COMMAND_FAILED, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Link().Partner = c.Partner;
        Node->DefaultLoopbackMode = c.DefaultLoopback;
        KOP_LINK_SETTINGS settings{};
        ASSERT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        settings.Size = sizeof(settings);
        settings.LoopbackMode = c.SettingsLoopback;
        const size_t configs = Link().Configs.size();
        EXPECT_EQ(_VrexResetLinkForTest(Node, c.Settings ? &settings : nullptr), c.Status);
        EXPECT_EQ(Model().Data.MacLoopback, c.MacLoopback);
        EXPECT_EQ(Link().Configs.size() > configs, c.Configured);
        Model().Data.MacLoopback = false;
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    }
}

// The responder masks the port's link events (0x0613 with 0xFFFD) for its loop and unmasks them
// afterwards; a mask the firmware refuses ends it before the loop.
TEST_F(HalvDiagTestsTest, Responder_MasksLinkEventsForItsLoopAndUnmasksAfter) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
    const size_t masks_before = Model().Data.EventMasks.size();
    int32_t stop = 1;  // the loop ends at once
    // The loop's own verdict on a run that served nobody, not the refusal of the mask.
    EXPECT_EQ(Node->Functions.VrexFuncTestResponder(Node, Parameters, nullptr, &stop), VREX_TOO_MANY_MISSING_PACKETS);
    ExpectLinkEventsMaskedThenUnmasked(masks_before);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);

    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback fault_0x0613=12"));
    stop = 0;  // a loop that started would never end: the refusal must stop the test first
    EXPECT_EQ(Node->Functions.VrexFuncTestResponder(Node, Parameters, nullptr, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace

}  // namespace halv_d_test
