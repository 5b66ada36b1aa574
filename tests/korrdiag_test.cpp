// Fast Ethernet diagnostics: the test table, the supported tests, the register, interrupt, EEPROM,
// modem, loopback, cable and IPsec tests, against the emulated controller.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module1/korr_d.h"
#include "devices/korr/korrmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/korrmodule.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace korrdiag_test {

// Builds an emulated machine with one Korr board for each case, runs the controller's diagnostics
// on it and compares the status codes with what the emulated model recorded. OpenNode goes from
// board keys to machine text, host, adapter list and an initialized Node with send parameters, and
// the tests then call through the Node's function table or the Vrex functions directly. Model()
// reaches the controller behind the same Node, so a test can damage its state or count its frames.
// A test that opens several boards must call CloseNode between them, because OpenNode overwrites
// the host, list and parameters without releasing them.
class KorrDiagTest : public ::testing::Test {
protected:
    void OpenNode(const std::string& keys, uint32_t revision = 12, uint32_t flags = KOP_INIT_TXRX | KOP_INIT_EEPROM,
                  uint16_t device = kKorrStandalone) {
        KorrBoard board;
        board.Device = device;
        board.Revision = revision;
        board.Keys = keys;
        std::string line = KorrModuleTest::Line(board);
        // The board's text must follow the machine line as a single line, so its own line breaks
        // become spaces.
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        // The diagnostics list the function at bus 5 like any other.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded dma_below_4g=1\n" + line + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        // The machine holds a single board, so item 0 of the list is the one under test.
        ASSERT_EQ(VrexGetAdapterCount(List), 1u);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_EQ(VrexInitializeAdapter(flags, Node), KOP_SUCCESS);
        Parameters = VrexAllocateTxRxParameters(0);
        ASSERT_NE(Parameters, nullptr);
        Parameters->PacketFormat = 0xFFFFFFFFFF020000ull;
        Parameters->PacketSize = 128;
        // The loopback tests rely on this count when they expect at least 20 sent frames.
        Parameters->PacketsToSend = 20;
        Parameters->TxPacketPacingDisabled = 1;
    }
    // Releases in reverse order of set-up: parameters and adapter list go first, while the host
    // still exists, then the emulated driver is asked whether any block is still held, and last
    // the host goes. The null checks let it run after a set-up that stopped part-way. TearDown
    // calls it again after a test's own call, and as List is not cleared here, that second call
    // relies on VrexFreeAdapterList clearing it through the pointer it gets.
    void CloseNode() {
        if (Parameters != nullptr) KOP_FREE(Parameters);
        Parameters = nullptr;
        if (List != nullptr) VrexFreeAdapterList(&List);
        Node = nullptr;
        if (Host) {
            EXPECT_TRUE(Host->host().Component<emu::EmuKopDriver>().Blocks().empty());
            KopExitOs();
        }
        Host.reset();
    }
    void TearDown() override { CloseNode(); }
    // Finds the device at bus 5, where the board's line puts it, and casts its model without a
    // check. It needs an open Host, and a reference kept across CloseNode would dangle.
    emu::EmuKorrModel& Model() {
        return static_cast<emu::EmuKorrModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
    }
    // Reads the function table as a plain array of pointers and counts the ones that are set. This
    // holds only while the table consists of VREX_TEST_TABLE_SLOTS pointers and nothing else.
    uint32_t FilledSlots() {
        const auto* slots = reinterpret_cast<void* const*>(&Node->Functions);
        uint32_t n = 0;
        for (uint32_t i = 0; i < VREX_TEST_TABLE_SLOTS; ++i) n += slots[i] != nullptr ? 1 : 0;
        return n;
    }

    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
    VREX_TXRX_PARAMETERS* Parameters = nullptr;
};

// The phy=b1 and phy=b2 boards fill two slots more than the others, 34 against 32, and the TDR
// test is one of the slots that only they have.
TEST_F(KorrDiagTest, TableHasCableSlotsOnlyForTheirMacTypes) {
    struct Case {
        const char* Keys;
        uint32_t Slots;
        bool Cable;
    } cases[] = {{"", 32, false}, {"phy=b1", 34, true}, {"phy=b2", 34, true}, {"phy=b0", 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(c.Keys);
        EXPECT_EQ(FilledSlots(), c.Slots);
        EXPECT_EQ(Node->Functions.VrexFuncTdrTest != nullptr, c.Cable);
        CloseNode();
    }
}

// The count goes in as the room in the array and comes back as the number of supported tests, even
// when that is larger than the room. With room for 5 on a board with 12 tests, 5 ids are written
// and count becomes 12.
TEST_F(KorrDiagTest, SupportedTestsInOrderWithinTheRoom) {
    struct Case {
        const char* Keys;
        uint32_t Flags;
        uint32_t Count;
    } cases[] = {{"", KOP_INIT_TXRX | KOP_INIT_EEPROM, 10},
                 {"", KOP_INIT_TXRX | KOP_INIT_FLASH, 11},
                 {"phy=b1", KOP_INIT_TXRX | KOP_INIT_FLASH, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Count);
        OpenNode(c.Keys, 12, c.Flags);
        uint32_t ids[5] = {};
        uint32_t count = 5;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
        EXPECT_EQ(count, c.Count);
        // The ids come in table order, not in numeric order, and the first five are the same for
        // every case.
        EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5), (std::vector<uint32_t>{1, 3, 4, 12, 6}));
        uint32_t all[16] = {};
        count = 16;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, all), KOP_SUCCESS);
        // The second call has room for all ids, so count - 1 is the last one. The lists of 10 and
        // 11 both end in 8, so the flash flag does not change the end of the list, while the
        // phy=b1 board ends in 13.
        EXPECT_EQ(all[count - 1], c.Count == 12 ? 13u : 8u);
        CloseNode();
    }
}

// A run with bad_result:1 still passes, while plain bad_result fails in
// RegisterTestFailsOnABadResult. Revision 5 passes even with bad_result because the self-test is
// not run there, which the model's zero count proves.
TEST_F(KorrDiagTest, RegisterTestSelfTest) {
    struct Case {
        const char* Keys;
        uint32_t Revision;
        bool SelfTest;
    } cases[] = {{"", 12, true}, {"selftest=bad_result:1", 12, true}, {"selftest=bad_result", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(c.Keys, c.Revision);
        EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, nullptr, nullptr), KOP_SUCCESS);
        EXPECT_EQ(Model().SelfTests != 0, c.SelfTest);
        CloseNode();
    }
}

TEST_F(KorrDiagTest, RegisterTestFailsOnABadSignature) {
    OpenNode("selftest=bad_signature");
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, nullptr, nullptr), 0xC86B8001u);
    // The controller has been through 100 self-tests by the time the failure is returned, so a bad
    // signature is not given up on at the first attempt.
    EXPECT_EQ(Model().SelfTests, 100u);
}

// A bad result gives the same status as a bad signature, so a caller cannot tell the two apart by
// the code.
TEST_F(KorrDiagTest, RegisterTestFailsOnABadResult) {
    OpenNode("selftest=bad_result");
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, nullptr, nullptr), 0xC86B8001u);
}

TEST_F(KorrDiagTest, InterruptTest) {
    OpenNode("");
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterInterrupt(Node), KOP_SUCCESS);
    CloseNode();
    OpenNode("swi=never");
    EXPECT_EQ(Node->Functions.VrexFuncTestAdapterInterrupt(Node), 0xC86B8002u);
}

TEST_F(KorrDiagTest, EepromAndModemTests) {
    OpenNode("modem=1");
    EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->Functions.VrexFuncTestForModem(Node, nullptr), KOP_SUCCESS);
    // Flips one bit behind the driver's back and leaves the checksum word as it was. The sum over
    // all words is then off by one, which the EEPROM test must notice.
    Model().EepromWords[40] ^= 1;
    EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), 0xC86B8006u);
    CloseNode();
    OpenNode("");
    EXPECT_EQ(Node->Functions.VrexFuncTestForModem(Node, nullptr), 0xC86B800Du);
}

// The board has no link, so these tests show that both loopbacks work without a cable. Each must
// also leave the controller out of loopback when it returns.
TEST_F(KorrDiagTest, MacAndPhyLoopbackTests) {
    OpenNode("link=0");
    int32_t stop = 0;
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    EXPECT_GE(Model().SentFrames.size(), 20u);
    KopKorrFamilyState* state = _KopKorrGetFamilyState(Node->Handle);
    EXPECT_EQ(state->LoopbackMode, 0u);  // the loopback was taken back
    // The two loopback bits must also be gone from the driver's copy of the configuration bytes,
    // or the next configure would put the controller back into loopback.
    EXPECT_EQ(state->ConfigurationByteMap[10] & 0xC0, 0);
    // SentFrames keeps growing over the life of the model, so the PHY run is counted from here.
    const size_t sent = Model().SentFrames.size();
    EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    EXPECT_GE(Model().SentFrames.size(), sent + 20);
    // Bit 14 of PHY register 0 is the loopback bit of the standard MII control register.
    EXPECT_EQ(Model().Phy->Registers[0] & 0x4000, 0);
}

// A frame that does not come back, or comes back damaged, fails the loopback it was sent in.
TEST_F(KorrDiagTest, LoopbacksFailOnALostOrDamagedFrame) {
    enum Run { kMac, kPhy, kPreconfigured };
    struct Case {
        const char* Name;
        const char* Keys;
        Run Test;
        uint32_t Status;
    } cases[] = {
        {"MAC, lost", "link=0 loop_frame=lost:1@5", kMac, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {"MAC, damaged", "link=0 loop_frame=corrupt:1@5", kMac, VREX_PACKET_FAILED_VALIDATION},
        {"PHY, damaged", "link=0 loop_frame=corrupt:1@5", kPhy, VREX_PACKET_FAILED_VALIDATION},
        {"preconfigured, damaged", "link=0 loop_frame=corrupt:1@5", kPreconfigured, VREX_PACKET_FAILED_VALIDATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Keys);
        // Checking every received frame makes the outcome independent of which frame is damaged;
        // with a lower percentage the bad one could go unchecked. The preconfigured run does not
        // take these parameters.
        Parameters->VerifyReceiveData = 1;
        Parameters->PacketVerifyPercentage = 100;
        int32_t stop = 0;
        uint32_t status = KOP_SUCCESS;
        if (c.Test == kMac) {
            status = VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters);
        } else if (c.Test == kPhy) {
            status = VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters);
        } else {
            status = Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 0, &stop);
        }
        EXPECT_EQ(status, c.Status);
        // The bound shows that a run ends after the bad frame instead of sending on.
        EXPECT_LT(Model().SentFrames.size(), 1000u);
        CloseNode();
    }
    // The external loopback's passes check what comes back over the plug.
    OpenNode("plug=1 loop_frame=corrupt");
    // No frames at the first speed and five at the second.
    VREX_KORR_EXTERNAL_COUNTS counts{0, 5};
    int32_t stop = 0;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, &counts, 0, &stop), VREX_PACKET_FAILED_VALIDATION);
}

TEST_F(KorrDiagTest, ExternalLoopbackRunsTheSpeedsAsked) {
    OpenNode("plug=1");
    VREX_KORR_EXTERNAL_COUNTS counts{0, 5};
    // The text starts non-empty so that the empty string expected after a passing run proves that
    // the test cleared it.
    char text[80] = "x";
    int32_t stop = 0;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, &counts, reinterpret_cast<uintptr_t>(text), &stop),
              KOP_SUCCESS);
    EXPECT_EQ(Model().SentFrames.size(), 5u);
    EXPECT_STREQ(text, "");
    // Both speeds run in one call: the 5 frames from before plus 4 and 3 make 12.
    counts = {4, 3};
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, &counts, reinterpret_cast<uintptr_t>(text), &stop),
              KOP_SUCCESS);
    EXPECT_EQ(Model().SentFrames.size(), 12u);
    // Asking for no frames at either speed is an invalid parameter, while a null counts pointer
    // has a status of its own.
    counts = {0, 0};
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, &counts, 0, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, nullptr, 0, &stop), 0xC86B7015u);
    counts = {5, 0};
    // The stop flag is already set when the test starts, so the cancel is met in the first speed
    // asked for. The text names 10Mbps, which shows that the first count belongs to that speed.
    stop = 1;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, &counts, reinterpret_cast<uintptr_t>(text), &stop),
              0x486B6004u);
    EXPECT_STREQ(text, "External Loopback Test cancelled by user during 10Mbps test.\n");
}

TEST_F(KorrDiagTest, CableTestFindsOpenShortAndGood) {
    struct Case {
        const char* Keys;
        uint32_t CableStatus;
        uint32_t Overall;
        uint32_t Distance;
        const char* Text;
        uint32_t TdrStatus;
    } cases[] = {
        {"phy=b1 cable=open cable_code=100", 0, 2, (100u * 104860u) >> 17, "TDR Test located problem: Open\n",
         0xC86B6010},
        {"phy=b2 cable=short cable_code=511", 0, 1, (511u * 104860u) >> 17, "TDR Test located problem: Short\n",
         0xC86B6010},
        {"phy=b1", 9, 0, 0, "", KOP_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(c.Keys);
        // The cable test uses the PHY for its measurement, so register 0 is kept here to check
        // that the link set-up is put back afterwards.
        const uint16_t reg0 = Model().Phy->Registers[0];
        // A value that no case expects, so a status that was never written would show up.
        uint32_t cable = 0xFF;
        VREX_KORR_CABLE_QUALITY q{};
        EXPECT_EQ(VrexGetCableQuality(Node, &cable, &q), KOP_SUCCESS);
        EXPECT_EQ(cable, c.CableStatus);
        EXPECT_EQ(q.OverallStatus, c.Overall);
        EXPECT_EQ(q.Pairs[0].Distance, c.Distance);
        EXPECT_EQ(q.ShortestDistance, c.Distance);
        // A fault is reported on one pair only, so the shortest distance equals that of pair 0.
        EXPECT_EQ(q.FaultyPairs, c.Overall != 0 ? 1u : 0u);
        EXPECT_EQ(Model().Phy->Registers[0], reg0);
        char text[80] = "";
        // The table's TDR test turns the same measurement into a pass or fail: a located fault is
        // a failure status with a text, even though VrexGetCableQuality itself succeeded.
        EXPECT_EQ(Node->Functions.VrexFuncTdrTest(Node, text, nullptr), c.TdrStatus);
        EXPECT_STREQ(text, c.Text);
        CloseNode();
    }
}

// Stands outside the tests because both the passing and the failing IPsec tables use it.
struct KorrIpsecCase {
    const char* Keys;
    uint32_t Revision;
    uint32_t Status;
};

TEST_F(KorrDiagTest, IpsecSelfTestPassesOnBothSets) {
    const KorrIpsecCase cases[] = {{"general_status=0x38", 12, KOP_SUCCESS},
                                   {"general_status=0x08", 12, KOP_SUCCESS},
                                   {"general_status=0x38", 9, KOP_SUCCESS}};
    for (const KorrIpsecCase& c : cases) {
        // The keys alone do not tell the cases apart, so the trace adds the revision.
        SCOPED_TRACE(std::string(c.Keys) + " revision " + std::to_string(c.Revision));
        OpenNode(c.Keys, c.Revision);
        EXPECT_EQ(_VrexKorrTestIpSecurity(Node, nullptr, nullptr), c.Status);
        // The model counts the blocks it was given, so a pass cannot come from a test that never
        // reached the controller.
        EXPECT_GE(Model().IpsecBlocks, 4u);
        CloseNode();
    }
}

// The ipsec=same boards fail on both revisions, as does a revision 12 board without the
// general_status key. Revision 10 is turned down as not implemented, which is a different answer
// from a failed test.
TEST_F(KorrDiagTest, IpsecSelfTestFailures) {
    const KorrIpsecCase cases[] = {{"general_status=0x38 ipsec=same", 12, 0xC86B800B},
                                   {"general_status=0x38 ipsec=same", 9, 0xC86B800B},
                                   {"", 12, 0xC86B800B},
                                   {"general_status=0x38", 10, KOP_NOT_IMPLEMENTED}};
    for (const KorrIpsecCase& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " revision " + std::to_string(c.Revision));
        OpenNode(c.Keys, c.Revision);
        EXPECT_EQ(_VrexKorrTestIpSecurity(Node, nullptr, nullptr), c.Status);
        CloseNode();
    }
}

TEST_F(KorrDiagTest, PreconfiguredLoopbackOnKindARunsTheMacLoopback) {
    struct Case {
        uint16_t Device;
        uint8_t Config10;  // the loopback the controller was configured with
    } cases[] = {{kKorrIntegrated, 0x40}, {kKorrStandalone, 0xC0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        OpenNode("", 12, KOP_INIT_TXRX | KOP_INIT_EEPROM, c.Device);
        // The progress callback stops the frames early: only the set-up is looked at.
        int32_t stop = 0;
        Node->CallbackInterval = 1;
        Node->CallbackContext = &stop;
        // A lambda without captures converts to the plain function pointer the node holds, so the
        // stop flag travels through CallbackContext. The flag must live until the run is over,
        // since the node keeps only its address.
        Node->Callback = [](void* context) { *static_cast<int32_t*>(context) = 1; };
        Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 1, &stop);
        EXPECT_LT(Model().SentFrames.size(), 1000u);
        // These bits are read from the controller, not from the driver's copy. 0x40 is what
        // loopback mode 1 sets and 0xC0 what mode 2 sets, so the integrated device and the
        // standalone one take different loopbacks.
        EXPECT_EQ(Model().Config[10] & 0xC0, c.Config10);
        CloseNode();
    }
}

TEST_F(KorrDiagTest, MalformedVectorSetsAreRefusedWithinTheirBytes) {
    OpenNode("general_status=0x38");
    // Each case a set cut or corrupted; the set lives in a buffer of exactly its length.
    auto run = [&](std::vector<uint8_t> bytes) {
        // A heap block of exactly the set's size puts any read past the end outside the
        // allocation, where a memory checker can see it; the vector's own storage could have spare
        // room.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        VREX_KORR_IPSEC_VECTORS set{exact.get(), static_cast<uint32_t>(bytes.size())};
        return _VrexKorrTestIpSecurity(Node, &set, nullptr);
    };
    const std::vector<uint8_t> whole(DorvinIPSecData.begin(), DorvinIPSecData.end());
    EXPECT_EQ(run(whole), KOP_SUCCESS);
    // Three bytes cannot hold the header, which takes four.
    EXPECT_EQ(run(std::vector<uint8_t>(whole.begin(), whole.begin() + 3)), KOP_INVALID_PARAMETER);
    // One byte short at the end, so the header is intact and the shortage only shows while the
    // tests are parsed.
    EXPECT_EQ(run(std::vector<uint8_t>(whole.begin(), whole.end() - 1)), KOP_INVALID_PARAMETER);
    std::vector<uint8_t> long_packet = whole;
    // The offset comes to 73, counted from the start of the set and past its 4-byte header. It
    // depends on the layout of the first test, so a change to the built-in data can move it.
    const uint32_t packet_length_at = 4 + 2 + 65 + 2;
    long_packet[packet_length_at] = 129;
    EXPECT_EQ(run(long_packet), KOP_INVALID_PARAMETER);
    std::vector<uint8_t> more_tests = whole;
    // Byte 2 is the low byte of the test count, which now no longer matches the tests the bytes
    // hold.
    more_tests[2] = 5;
    EXPECT_EQ(run(more_tests), KOP_INVALID_PARAMETER);
    // A whole header with a count of zero is well formed, so it is answered as not implemented and
    // not as an invalid parameter.
    std::vector<uint8_t> none = {1, 0, 0, 0};
    EXPECT_EQ(run(none), KOP_NOT_IMPLEMENTED);
}

TEST_F(KorrDiagTest, StatisticsOperations) {
    OpenNode("link=0");
    int32_t stop = 0;
    // Puts traffic through the controller before the byte totals are asked for.
    ASSERT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    uint64_t sent = 0, received = 0;
    EXPECT_EQ(Node->Functions.VrexFuncGetTotalBytesTransmitted(Node, &sent), KOP_SUCCESS);
    EXPECT_EQ(Node->Functions.VrexFuncGetTotalBytesReceived(Node, &received), KOP_SUCCESS);
    KOP_LINK_SETTINGS settings{};
    EXPECT_EQ(Node->Functions.VrexFuncGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
    // One bit for each of the four speed and duplex pairs: 1 + 2 + 4 + 8 = 0x0F.
    EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex, 0x0Fu);
    EXPECT_EQ(settings.AutoNegAdvertisedFlowControl, 1u);
    EXPECT_TRUE(Node->Functions.VrexFuncIsDesSupported != nullptr);
    EXPECT_FALSE(Node->Functions.VrexFuncIsDesSupported(Node, 1));
}

// Walks each built-in set with the parser alone, without a host. Parsing starts after the 4-byte
// header and each test moves the offset on, so ending exactly at the length proves that the counts
// and lengths in the data agree and no bytes are left over.
TEST(KorrVectorSetTest, BuiltInSetsParseWhole) {
    for (const auto& [data, length] :
         {std::pair{DorvinIPSecData.data(), 1021u}, std::pair{LorrowIPSecData.data(), 1217u}}) {
        VREX_KORR_IPSEC_VECTORS set{data, length};
        uint16_t type = 0, tests = 0;
        ASSERT_TRUE(_VrexKorrIpsecHeader(set, &type, &tests));
        uint32_t offset = 4;
        VREX_KORR_IPSEC_TEST test{};
        for (uint16_t i = 0; i < tests; ++i) ASSERT_TRUE(_VrexKorrIpsecParseTest(set, &offset, &test));
        EXPECT_EQ(offset, length);
    }
}

}  // namespace korrdiag_test
