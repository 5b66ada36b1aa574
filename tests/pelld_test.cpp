// Module 4's diagnostics test table run through the diagnostics library on the emulated controller.
#include <gtest/gtest.h>

#include <vector>

#include "../adapters/module4/pell_d.h"
#include "../adapters/module4/pell_i.h"
#include "devices/pell/pellmodel.h"
#include "support/vrexfamilynode.h"

namespace pelld_test {

// Opens a diagnostics node on an emulated controller and runs the module's tests through the
// node's function table. A test picks the device's behaviour with a key string, fills Parameters,
// calls a slot and checks its status, the node's statistics or the model. Faults such as lost or
// damaged frames come from the keys, so the diagnostics code runs unchanged. Tests that need
// several devices call TearDown and Open again between them.
constexpr const char* kPellLine =
    "function 0:3:0.0 vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell "
    "bar0=mem32:0xF0000000:0x1000";
constexpr uint32_t kPellFlags = KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM;

class PellDiagTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "", uint32_t flags = kPellFlags) { OpenNode(kPellLine, keys, flags); }
    uint32_t FilledSlots() {
        // The table is read as a plain array of pointers. That works only while it holds nothing
        // but pointers of this size: a number added to it would be counted as a filled slot.
        const auto* slots = reinterpret_cast<void* const*>(&Node->Functions);
        uint32_t filled = 0;
        for (size_t i = 0; i < sizeof(Node->Functions) / sizeof(void*); ++i) filled += slots[i] != nullptr ? 1 : 0;
        return filled;
    }
    std::vector<uint32_t> Supported(uint32_t capacity) {
        // The list starts as zeros, so entries the call leaves alone show up as 0 in the
        // comparison.
        std::vector<uint32_t> ids(capacity, 0);
        EXPECT_EQ(_VrexPellGetSupportedTests(Node, &capacity, ids.data()), KOP_SUCCESS);
        return ids;
    }
    emu::EmuPellModel& Model() { return ModelAt<emu::EmuPellModel>(); }
    // Frames to send and receive, every one checked byte by byte.
    void VerifyAll(uint64_t frames) {
        Parameters->PacketsToSend = frames;
        Parameters->PacketsToReceive = frames;
        Parameters->VerifyReceiveData = 1;
        // Checking every frame matters to the tests that damage a single one: with a lower
        // percentage it might go unchecked.
        Parameters->PacketVerifyPercentage = 100;
        Parameters->AcceptBroadcastPackets = 1;
    }
};

TEST_F(PellDiagTest, The24SlotsAnd23WithoutTransmitAndReceive) {
    Open();
    EXPECT_EQ(FilledSlots(), 24u);
    EXPECT_NE(Node->Functions.VrexFuncTestPhyLoopback, nullptr);
    EXPECT_EQ(Node->DefaultLoopbackMode, 2u);
    // The flag is removed after the open and the table is filled again over the old one. The PHY
    // loopback slot must therefore be cleared, not just left unset, which takes the count from 24
    // to 23.
    Node->InitFlags &= ~KOP_INIT_TXRX;
    EXPECT_EQ(_VrexPellInitAdapterFunctions(Node), KOP_SUCCESS);  // every fill sets or clears the slot
    EXPECT_EQ(FilledSlots(), 23u);
    EXPECT_EQ(Node->Functions.VrexFuncTestPhyLoopback, nullptr);
}

TEST_F(PellDiagTest, SupportedTestsFollowThePhyAndTheRoom) {
    Open();
    // Four tests are supported, so room for six leaves two zeros. With room for one, only the
    // first id is returned.
    EXPECT_EQ(Supported(6), (std::vector<uint32_t>{6, 17, 1, 12, 0, 0}));
    EXPECT_EQ(Supported(1), (std::vector<uint32_t>{6}));
    // The fixture holds one node, so the first is taken down by hand before the second open. The
    // framework calls TearDown once more at the end of the test.
    TearDown();
    Open("phy_type=1");
    EXPECT_EQ(Supported(4), (std::vector<uint32_t>{8, 1, 12, 0}));
    EXPECT_EQ(Node->DefaultLoopbackMode, 4u);
}

TEST_F(PellDiagTest, EepromTestChecksSumAndSignatures) {
    Open();
    EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), KOP_SUCCESS);
    Model().Controller().Eeprom[129 + 2] = 0x4F53;  // section 4's signature, outside the checksum
    EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), VREX_EEPROM_TEST_FAILED);
    // The signature is put back first, so the next failure can only come from the checksum.
    Model().Controller().Eeprom[129 + 2] = 0x4F52;
    // Word 87 is among the summed words, 57 to 119, but is not the section's signature at 59. One
    // flipped bit changes the sum and nothing else.
    Model().Controller().Eeprom[57 + 30] ^= 1;
    EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), VREX_EEPROM_TEST_FAILED);
}

TEST_F(PellDiagTest, PhyLoopbackPassesAndFailsWithoutReceive) {
    Open();
    VerifyAll(40);
    int32_t stop = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTestPhyLoopback(Node, Parameters, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    EXPECT_GE(Node->Statistics.PacketsReceived, 40u);
    EXPECT_EQ(Node->Handle->LinkSettings.LoopbackMode, 0u);  // restored
    TearDown();
    Open("nic_completion=missing@20");
    Parameters->PacketsToSend = 40;
    Parameters->AcceptBroadcastPackets = 1;
    EXPECT_NE(Node->Functions.VrexFuncTestPhyLoopback(Node, Parameters, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
}

// Two frames lost in a row end a PHY loopback run (the second right after its restart): the test
// resets the adapter and runs again. Frames that never come back fail it after its last run.
TEST_F(PellDiagTest, PhyLoopbackRunsAgainAfterLostFrames) {
    // The first case loses two frames from the fifth on, so a later run can pass. The second has
    // no count, so frames stay lost and the last run fails too.
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"wire_drop=lost:2@5", KOP_SUCCESS}, {"wire_drop=lost@5", VREX_EXPECTED_PACKET_NOT_RECEIVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys);
        VerifyAll(40);
        int32_t stop = 0;
        EXPECT_EQ(Node->Functions.VrexFuncTestPhyLoopback(Node, Parameters, nullptr, 0, nullptr, &stop), c.Status);
        TearDown();
    }
}

// A frame damaged on the way back fails each loopback that checks the data it gets.
TEST_F(PellDiagTest, LoopbacksFailOnADamagedFrame) {
    enum Run { kPhy, kPreconfigured, kBulk, kExternal };
    // The PHY loopbacks return frames inside the adapter, while the bulk and external cases need
    // wire=loopback to get any back. The external case also needs phy_type=1, and its damage has
    // no count, unlike the single frame of the others.
    struct Case {
        const char* Name;
        const char* Keys;
        Run Test;
        uint32_t Status;
    } cases[] = {
        {"PHY loopback", "wire_corrupt=byte:1@5 wire_corrupt_byte=60", kPhy, VREX_PACKET_FAILED_VALIDATION},
        {"preconfigured PHY loopback", "wire_corrupt=byte:1@5 wire_corrupt_byte=60", kPreconfigured,
         VREX_PACKET_FAILED_VALIDATION},
        {"bulk same packet", "wire=loopback wire_corrupt=byte:1@5 wire_corrupt_byte=60", kBulk,
         VREX_PACKET_FAILED_VALIDATION},
        {"external loopback", "phy_type=1 wire=loopback wire_corrupt=byte wire_corrupt_byte=60", kExternal,
         VREX_PACKET_FAILED_VALIDATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Keys);
        VerifyAll(20);
        int32_t stop = 0;
        uint32_t status = KOP_SUCCESS;
        // The slots take different arguments, so the case names which one to call and each branch
        // makes its own call.
        if (c.Test == kPhy) {
            status = Node->Functions.VrexFuncTestPhyLoopback(Node, Parameters, nullptr, 0, nullptr, &stop);
        } else if (c.Test == kPreconfigured) {
            status = Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 1, &stop);
        } else if (c.Test == kBulk) {
            // This slot is run on an adapter that has already been started for the test, unlike
            // the other three, which are called straight after the open.
            ASSERT_EQ(_VrexStartAdapterForTest(Node, Parameters, nullptr, 1), KOP_SUCCESS);
            status = Node->Functions.VrexFuncTransmitAndReceiveSamePacket(Node, Parameters, nullptr, 0, nullptr, &stop);
        } else {
            status = Node->Functions.VrexFuncExternalLoopbackTest(Node, Parameters, 0, &stop);
        }
        EXPECT_EQ(status, c.Status);
        TearDown();
    }
}

TEST_F(PellDiagTest, BulkSamePacketTestKeepsTheRingFull) {
    Open("wire=loopback");
    Parameters->PacketsToSend = 100;
    Parameters->VerifyReceiveData = 0;
    ASSERT_EQ(_VrexStartAdapterForTest(Node, Parameters, nullptr, 1), KOP_SUCCESS);
    int32_t stop = 0;
    EXPECT_EQ(Node->Functions.VrexFuncTransmitAndReceiveSamePacket(Node, Parameters, nullptr, 0, nullptr, &stop),
              KOP_SUCCESS);
    // The sent count must be exact. The received count is only bounded, above zero and at most
    // what the engine delivered.
    EXPECT_EQ(Node->Statistics.PacketsSent, 100u);
    EXPECT_GT(Node->Statistics.PacketsReceived, 0u);
    EXPECT_LE(Node->Statistics.PacketsReceived, Model().Engine().FramesReceived);  // the last may still wait
}

TEST_F(PellDiagTest, ExternalLoopbackOverThePlugAndItsUserStop) {
    Open("phy_type=1 wire=loopback");
    Parameters->PacketsToSend = 20;
    int32_t stop = 0;
    // The old text shows that a passing run empties the buffer. The cancel message needs 64 bytes
    // with its terminator, so it fits in 80.
    char text[80] = "old";
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, Parameters, reinterpret_cast<uint64_t>(text), &stop),
              KOP_SUCCESS);
    EXPECT_STREQ(text, "");
    // The stop is already set when the call begins, so the test reports the user's stop and names
    // the speed it was at.
    stop = 1;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, Parameters, reinterpret_cast<uint64_t>(text), &stop),
              VREX_OPERATOR_TERMINATION);
    EXPECT_STREQ(text, "External Loopback Test cancelled by user during 1000Mbps test.\n");
    // The stop flag is still 1 here, so this status shows that a count of zero is refused before
    // the flag is acted on.
    Parameters->PacketsToSend = 0;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, Parameters, 0, &stop), KOP_INVALID_PARAMETER);
}

TEST_F(PellDiagTest, ExternalLoopbackWithoutAPlugFails) {
    // Without wire=loopback the frames have no way back. Any failing status is accepted.
    Open("phy_type=1");
    Parameters->PacketsToSend = 5;
    int32_t stop = 0;
    EXPECT_NE(Node->Functions.VrexFuncExternalLoopbackTest(Node, Parameters, 0, &stop), KOP_SUCCESS);
}

}  // namespace pelld_test
