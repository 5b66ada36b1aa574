// The engine's register, FIFO, EEPROM and time-to-link tests on the test device: the device's
// knobs (a stuck FIFO bit, a word wrong on its first read, a PHY-less register file, link flops)
// make the faults, and the answers and the device's contents are checked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/datafamily.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpeer_i.h"

namespace vrexdiagtests_test {

namespace {

constexpr uint32_t kDiagTestsModule = 9;  // a family without a test table
constexpr uint64_t kDiagTestsBar0 = 0xF0000000;

class VrexDiagTestsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (List != nullptr) VrexFreeAdapterList(&List);
        if (Host) KopExitOs();
        Host.reset();
    }
    // One test-device function with these keys, opened in kernel-support-driver mode with its
    // diagnostics slots; with `data_path` also with its rings (link and reset slots).
    void Open(const std::string& keys, bool data_path = false, uint64_t mac_type = 0) {
        Module.Config().WindowSize = kDataFamilyWindowSize;
        Module.Config().DiagSlots = true;
        Module.Config().DataPath = data_path;
        Module.Config().MacType = mac_type;
        std::string machine = "machine pyx_driver=loaded\n";
        machine += "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 " + keys +
                   "\n";
        Host = std::make_unique<TestHost>(machine);
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(data_path ? VREX_INIT_TXRX : 0, Node), KOP_SUCCESS);
    }
    uint32_t DeviceRegister(uint32_t offset) { return (*Host)->FindRegion(kDiagTestsBar0, 4)->Read(offset, 4); }
    void SetDeviceRegister(uint32_t offset, uint32_t value) {
        (*Host)->FindRegion(kDiagTestsBar0, 4)->Write(offset, 4, value);
    }
    void SetDeviceEeprom(uint32_t word, uint16_t value) {
        SetDeviceRegister(0x5020, word);
        SetDeviceRegister(0x5024, value);
    }
    uint16_t DeviceEeprom(uint32_t word) {
        SetDeviceRegister(0x5020, word);
        return static_cast<uint16_t>(DeviceRegister(0x5024));
    }
    // Makes words 0-0x3F sum to the device's checksum sum and the size word say `words`.
    void MakeEepromGood(uint16_t words) {
        SetDeviceEeprom(kDataFamilyEepromSizeWord, words);
        uint16_t sum = 0;
        for (uint32_t w = 0; w < kDataFamilyEepromChecksumWord; ++w) sum = static_cast<uint16_t>(sum + DeviceEeprom(w));
        SetDeviceEeprom(kDataFamilyEepromChecksumWord, static_cast<uint16_t>(kDataFamilyEepromChecksumSum - sum));
    }

    TestFamilyModule Module{kDiagTestsModule};
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};

// ---- memory and pattern tests over MAC registers ----

TEST_F(VrexDiagTestsTest, BlockMemory_CountsMismatchesAgainstTheMaskedValue) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    // The register file reads back what was written: a compare mask that drops bits mismatches.
    EXPECT_EQ(_VrexBlockMemoryTest(Node, 0x400, 0x12345678, 0xFFFFFFFF, 8, 4, nullptr), 0u);
    EXPECT_EQ(DeviceRegister(0x41C), 0x12345678u);
    EXPECT_EQ(_VrexBlockMemoryTest(Node, 0x400, 0x12345678, 0xFFFF0000, 3, 8, nullptr), 3u);
    EXPECT_EQ(DeviceRegister(0x410), 0x12345678u);  // stride 8
    EXPECT_EQ(_VrexBlockMemoryTest(Node, 0x400, 0x12345678, 0xFFFF0000, 0, 4, nullptr), 0u);
    int32_t stop = 1;
    EXPECT_EQ(_VrexBlockMemoryTest(Node, 0x400, 0x12345678, 0xFFFF0000, 3, 4, &stop), 0u);
}

TEST_F(VrexDiagTestsTest, PatternTest_FirstFailingPassAnswersItsMismatches) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    EXPECT_EQ(_VrexBlockPatternTest(Node, 0x600, 0xFFFFFFFF, 0xFFFFFFFF, 4, nullptr), 0u);
    // The identity registers (0x0 and 0x4) are read-only: the first pass fails on both.
    uint32_t identity = DeviceRegister(0x0);
    EXPECT_EQ(_VrexBlockPatternTest(Node, 0x0, 0xFFFFFFFF, 0xFFFFFFFF, 2, nullptr), 2u);
    EXPECT_EQ(DeviceRegister(0x0), identity);
}

// ---- the FIFO test ----

TEST_F(VrexDiagTestsTest, Fifo_FaultsAndSizes) {
    const struct {
        const char* Keys;
        uint64_t MacType;
        uint32_t Expected;
    } cases[] = {
        {"fifo_size=64", 0, KOP_SUCCESS},
        {"fifo_size=6", 0, KOP_SUCCESS},                       // one word
        {"fifo_size=64 fifo_flaky_3=inverted", 0, KOP_SUCCESS},    // right on the reread
        {"fifo_size=64 fifo_stuck_5=high", 0, VREX_FIFO_TEST_FAILED},
        {"fifo_size=64 fifo_stuck_5=high", 0x37, VREX_FIFO_TEST_FAILED},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys, false, c.MacType));
        SetDeviceRegister(0x500C, 1);  // ECC on
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestFifo(Node, &stop), c.Expected) << c.Keys;
        // ECC is switched off only on the MAC types that have it.
        EXPECT_EQ(DeviceRegister(0x500C) & 1, c.MacType == 0x37 ? 0u : 1u) << c.Keys;
        TearDown();
    }
}

TEST_F(VrexDiagTestsTest, Fifo_SixByteFifoTestsExactlyOneWord) {
    ASSERT_NO_FATAL_FAILURE(Open("fifo_size=8"));
    SetDeviceRegister(0x5000, 1);
    SetDeviceRegister(0x5004, 0x13572468);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open("fifo_size=6"));
    int32_t stop = 0;
    ASSERT_EQ(_VrexGenericTestFifo(Node, &stop), KOP_SUCCESS);
    SetDeviceRegister(0x5000, 0);
    EXPECT_EQ(DeviceRegister(0x5004), 0xFFFFFFFFu);  // the last pattern
}

// ---- the EEPROM checksum test ----

TEST_F(VrexDiagTestsTest, EepromChecksum_WrongChecksumAndBadSizeWord) {
    ASSERT_NO_FATAL_FAILURE(Open("nvm_size=4096"));
    MakeEepromGood(2048);
    EXPECT_EQ(_VrexGenericTestEepromChecksum(Node, kDataFamilyEepromChecksumWord), KOP_SUCCESS);
    SetDeviceEeprom(kDataFamilyEepromChecksumWord, static_cast<uint16_t>(DeviceEeprom(kDataFamilyEepromChecksumWord) + 1));
    EXPECT_EQ(_VrexGenericTestEepromChecksum(Node, kDataFamilyEepromChecksumWord), VREX_EEPROM_TEST_FAILED);
    MakeEepromGood(0x1234);  // the size word does not match the EEPROM
    EXPECT_EQ(_VrexGenericTestEepromChecksum(Node, kDataFamilyEepromChecksumWord), VREX_EEPROM_UNCONFIGURED);
}

// ---- time to link ----

TEST_F(VrexDiagTestsTest, TimeToLink_MeasuresTheLinkDelayAndFailsOnFlops) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback link_up_delay_us=250000", true));
    uint32_t ms = _VrexGenericTestTimeToLink(Node, nullptr, nullptr);
    // The poll checks every 100 ms: the link seen up at the first check after 250 ms.
    EXPECT_GE(ms, 250u);
    EXPECT_LE(ms, 400u);
    TearDown();

    // A link that keeps flopping fails after five main loops.
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback link_flop=down:1000 link_flop_us=700000", true));
    EXPECT_EQ(_VrexGenericTestTimeToLink(Node, nullptr, nullptr), 0xFFFFFFFFu);
    TearDown();

    ASSERT_NO_FATAL_FAILURE(Open("wire=none", true));
    EXPECT_EQ(_VrexGenericTestTimeToLink(Node, nullptr, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(_VrexGenericTestTimeToLink(nullptr, nullptr, nullptr), 0xFFFFFFFFu);
}

// ---- slot wrappers ----

uint32_t DiagTestsLoopbackSlot(VREX_ADAPTER_NODE*, VREX_TXRX_PARAMETERS*, KOP_LINK_SETTINGS*, uint16_t length,
                               uint8_t*, int32_t*) {
    return length;
}

TEST_F(VrexDiagTestsTest, LoopbackWrapper_PassesTheLengthAsSixteenBits) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    EXPECT_EQ(VrexLoopback(nullptr, nullptr, nullptr, 0, nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexLoopback(Node, nullptr, nullptr, 0, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexSetupExternalLoopback(Node, 0, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    Node->Functions.VrexFuncLoopback = DiagTestsLoopbackSlot;
    EXPECT_EQ(VrexLoopback(Node, nullptr, nullptr, 0x10005, nullptr, nullptr), 5u);
}

// ---- PTP frames as the timesync tests recognise them ----

// A frame of `length` bytes: Ethernet with `ether_type`, then `l3` (IPv4 or IPv6 with a layer-4
// header of `protocol` to `port`) or directly the PTP header.
std::vector<uint8_t> PtpFrame(uint16_t ether_type, int ip_version, uint8_t protocol, uint16_t port, size_t length) {
    std::vector<uint8_t> frame(length, 0);
    frame[12] = static_cast<uint8_t>(ether_type >> 8);
    frame[13] = static_cast<uint8_t>(ether_type);
    size_t l4 = 0;
    if (ip_version == 4) {
        frame[14] = 0x45;
        const size_t total = length - 14;
        frame[16] = static_cast<uint8_t>(total >> 8);
        frame[17] = static_cast<uint8_t>(total);
        frame[23] = protocol;
        l4 = 34;
    } else if (ip_version == 6) {
        frame[14] = 0x60;
        frame[20] = protocol;
        l4 = 54;
    }
    if (l4 != 0 && l4 + 4 <= length) {
        frame[l4 + 2] = static_cast<uint8_t>(port >> 8);
        frame[l4 + 3] = static_cast<uint8_t>(port);
    }
    return frame;
}

TEST(VrexPtpFrames, HeaderOverEthernetVlanAndUdpPortsOnly) {
    const struct {
        const char* Name;
        std::vector<uint8_t> Frame;
        uint32_t Offset;
    } cases[] = {
        {"Ethernet", PtpFrame(0x88F7, 0, 0, 0, 60), 14},
        {"IPv4 UDP event port", PtpFrame(0x0800, 4, 17, 319, 90), 42},
        {"IPv4 UDP general port", PtpFrame(0x0800, 4, 17, 320, 90), 42},
        {"IPv6 UDP event port", PtpFrame(0x86DD, 6, 17, 319, 110), 62},
        {"IPv4 UDP other port", PtpFrame(0x0800, 4, 17, 1319, 90), 0},
        {"IPv4 TCP to port 319", PtpFrame(0x0800, 4, 6, 319, 90), 0},
        {"IPv4 UDP cut inside the PTP header", PtpFrame(0x0800, 4, 17, 319, 75), 0},
        {"diagnostic frame", PtpFrame(0x8887, 0, 0, 0, 60), 0},
        {"shorter than a PTP frame", PtpFrame(0x88F7, 0, 0, 0, 40), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_VrexFindPtpHeader(c.Frame.data(), static_cast<uint32_t>(c.Frame.size())), c.Offset) << c.Name;
    }
    std::vector<uint8_t> tagged = PtpFrame(0x8100, 0, 0, 0, 64);
    tagged[16] = 0x88;
    tagged[17] = 0xF7;
    EXPECT_EQ(_VrexFindPtpHeader(tagged.data(), 64), 18u);
}

}  // namespace

}  // namespace vrexdiagtests_test
