// Fast Ethernet: start and stop, the command unit's commands, frames through the loopbacks, the
// receive area and the statistics dump.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/korrmodule.h"

namespace korrdata_test {

// Byte i is seed + i modulo 256, so the content identifies the frame: a lost, swapped or shifted
// frame does not compare equal. From seed 5, a 200-byte frame runs from 5 to 204, and longer
// frames wrap round to 0.
std::vector<uint8_t> KorrFrame(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> frame(length);
    for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(seed + i);
    return frame;
}

// The configuration byte map a start sends, with its first byte (the byte count) by MAC type.
std::vector<uint8_t> KorrDefaultMap(uint8_t byte_count) {
    // Twenty-two bytes are listed. A count of 0x16 (22) covers exactly these, and a count of 0x18
    // (24) takes in two of the zeros appended below.
    std::vector<uint8_t> map = {byte_count, 0x08, 0x00, 0x00, 0x00, 0x00, 0x32, 0x07, 0x01, 0x00, 0x2B,
                                0x00,       0x60, 0x00, 0xF2, 0x49, 0x00, 0x40, 0xF2, 0x80, 0x3F, 0x05};
    map.resize(32, 0x00);
    return map;
}

// Adds short forms of the queue 0 calls to the module fixture. Send and Take return the raw
// status, so a test can expect a refusal as easily as a success.
class KorrDataTest : public KorrModuleTest {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the call
    // fails, the count stays 0 unless the call changed it. Asking also reclaims finished blocks,
    // so it is not a pure query.
    uint32_t FreeBlocks() {
        uint32_t count = 0;
        EXPECT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
        return count;
    }
    // The call takes a non-const pointer, hence the cast.
    uint32_t Send(const std::vector<uint8_t>& frame) {
        return KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(frame.data()),
                                      static_cast<uint32_t>(frame.size()), nullptr);
    }
    // Offers 2048 bytes, more than any frame sent here, and then cuts the vector to the reported
    // length. On failure it is emptied, so stale bytes cannot pass for a frame.
    uint32_t Take(std::vector<uint8_t>* frame) {
        frame->assign(2048, 0);
        uint32_t length = 2048, eof = 0;
        const uint32_t status = KopReceiveDataOnQueue(Handle, 0, frame->data(), &length, &eof);
        frame->resize(status == KOP_SUCCESS ? length : 0);
        return status;
    }
};

TEST_F(KorrDataTest, StartIssuesTheFirstBlockAddressAndConfigureOnce) {
    OpenStarted("mac=0x001B21A0B0C0");
    auto& m = Model();
    const uint8_t mac[6] = {0x00, 0x1B, 0x21, 0xA0, 0xB0, 0xC0};
    EXPECT_EQ(std::memcmp(m.Mac, mac, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(m.Config, m.Config + 32), KorrDefaultMap(0x18));  // MAC type 0x1000C
    EXPECT_EQ(m.CuState, emu::EmuKorrModel::Cu::Suspended);
    // A second start must succeed without giving the controller another command, so the command
    // count has to stay where the first start left it.
    const uint32_t commands = m.ScbCommands;
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(m.ScbCommands, commands);
}

TEST_F(KorrDataTest, DefaultByteMapFollowsTheMacType) {
    KorrBoard board;
    // The revision decides the MAC type and with it the first map byte, which is 0x16 here against
    // 0x18 for the default board.
    board.Revision = 7;
    ASSERT_EQ(Open(board, KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    uint8_t map[32] = {};
    // Deliberately too short. The refusal writes the needed 32 into the same variable, which is
    // why the repeated call succeeds without setting it again.
    uint32_t length = 16;
    EXPECT_EQ(KopGetConfigurationByteMap(Handle, map, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(KopGetConfigurationByteMap(Handle, map, &length), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(map, map + 32), KorrDefaultMap(0x16));
    // Byte 16 is where the pause time is read from: after the change the call answers 0x21,
    // although byte 17 of the map still holds 0x40.
    map[16] = 0x21;
    EXPECT_EQ(KopSetConfigurationByteMap(Handle, map, &length), KOP_SUCCESS);
    EXPECT_EQ(Model().Config[16], 0x21);
    uint32_t pause = 0;
    EXPECT_EQ(KopGetFlowControlPauseTime(Handle, &pause), KOP_SUCCESS);
    EXPECT_EQ(pause, 0x21u);
}

TEST_F(KorrDataTest, TwoFreeBlocksTakeACommandButNotAFrame) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    // Replaces the transmit blocks with a ring of four before the start. Two of them are no longer
    // free once the adapter has started, which gives the state this test needs.
    ASSERT_EQ(KopAllocateTransmitResources(Handle, 4, 0), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(FreeBlocks(), 2u);
    // A frame is refused with two blocks free, while the configure command below still goes
    // through. The space held back for commands keeps the adapter configurable when the ring is
    // full of frames.
    EXPECT_EQ(Send(KorrFrame(64, 1)), KOP_RESOURCE_UNAVAILABLE);
    uint8_t map[32] = {};
    uint32_t length = 32;
    ASSERT_EQ(KopGetConfigurationByteMap(Handle, map, &length), KOP_SUCCESS);
    EXPECT_EQ(KopSetConfigurationByteMap(Handle, map, &length), KOP_SUCCESS);
}

TEST_F(KorrDataTest, CommandNeverAcceptedTimesOut) {
    OpenStarted();
    // Set only after the start, which needs its own commands accepted.
    Model().ScbAcceptFault = emu::EmuFaultAlways();
    const size_t sent = Model().SentFrames.size();
    // The resume is written but stays in the command byte: the next command finds it there.
    EXPECT_EQ(Send(KorrFrame(64, 1)), KOP_SUCCESS);
    EXPECT_EQ(Send(KorrFrame(64, 2)), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Model().SentFrames.size(), sent);
}

TEST_F(KorrDataTest, FramesComeBackInEachLoopback) {
    struct Case {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {{"link=0", 1}, {"link=0", 2}, {"plug=1", 0xFFFF}};
    // Modes 1 and 2 return frames with link=0. Mode 0xFFFF does so only with plug=1, as the cable
    // test further down receives nothing in that mode. The board is opened and closed for each
    // case, so the counters start from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        OpenStarted(c.Keys);
        Loopback(c.Mode);
        // All three frames are sent before any is taken. They differ in length (60, 61, 62) and in
        // seed, so a change of order would show.
        for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(Send(KorrFrame(60 + i, i)), KOP_SUCCESS);
        for (uint8_t i = 0; i < 3; ++i) {
            std::vector<uint8_t> frame;
            ASSERT_EQ(Take(&frame), KOP_SUCCESS);
            EXPECT_EQ(frame, KorrFrame(60 + i, i));
        }
        std::vector<uint8_t> none;
        EXPECT_EQ(Take(&none), KOP_NO_RECEIVE_PENDING);
        // Counting the free blocks reclaims the sent ones; the newest stays, the unit sits on it.
        EXPECT_EQ(FreeBlocks(), 62u);
        // 23 counters of 8 bytes make 184 bytes, the size the statistics call asks for.
        uint64_t stats[23] = {};
        ASSERT_EQ(KopGetAdapterStatistics(Handle, stats, sizeof(stats)), KOP_SUCCESS);
        EXPECT_EQ(stats[0], 3u);
        EXPECT_EQ(stats[9], 3u);
        // Index 21 lacks the 62 bytes of the newest frame, whose block has not been reclaimed, and
        // so stands at 121. Index 22 has all three frames, 183 bytes. The result depends on
        // FreeBlocks having run just before.
        EXPECT_EQ(stats[21], 60u + 61);
        EXPECT_EQ(stats[22], 60u + 61 + 62);
        Close();
    }
}

TEST_F(KorrDataTest, ADumpThatNeverArrivesLeavesTheCountersAsTheyWere) {
    OpenStarted("link=0");
    Loopback(1);
    for (uint8_t i = 0; i < 2; ++i) ASSERT_EQ(Send(KorrFrame(64, i)), KOP_SUCCESS);
    uint64_t stats[23] = {};
    ASSERT_EQ(KopGetAdapterStatistics(Handle, stats, sizeof(stats)), KOP_SUCCESS);
    ASSERT_EQ(stats[0], 2u);
    // The dump command stays in the command byte: no new dump, the old one is not counted again.
    Model().ScbAcceptFault = emu::EmuFaultAlways();
    // The call still reports success when no new dump arrives, so the status does not show that
    // the numbers are old. Adding the earlier dump a second time would give 4 instead of 2.
    EXPECT_EQ(KopGetAdapterStatistics(Handle, stats, sizeof(stats)), KOP_SUCCESS);
    EXPECT_EQ(stats[0], 2u);
}

TEST_F(KorrDataTest, AStartWhoseFirstBlockIsNeverAcceptedFailsButCountsAsStarted) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    // Set before the start this time, so that already the first block address is never taken.
    Model().ScbAcceptFault = emu::EmuFaultAlways();
    EXPECT_EQ(KopStartAdapter(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(State()->AdapterStarted, 1);
    EXPECT_EQ(State()->CommandUnitRunning, 0);
    const uint32_t commands = Model().ScbCommands;
    // The started flag alone decides this: a repeated start returns success at once, sends nothing
    // and does not bring the command unit up. Sending checks the unit instead and is still
    // refused.
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().ScbCommands, commands);
    EXPECT_EQ(Send(KorrFrame(64, 1)), KOP_ADAPTER_START_REQUIRED_OPERATION);
}

TEST_F(KorrDataTest, FramesLeaveOnTheCableWithoutALoopback) {
    OpenStarted();
    Loopback(0xFFFF);
    ASSERT_EQ(Send(KorrFrame(100, 9)), KOP_SUCCESS);
    EXPECT_EQ(Model().SentFrames.back(), KorrFrame(100, 9));
    std::vector<uint8_t> none;
    EXPECT_EQ(Take(&none), KOP_NO_RECEIVE_PENDING);
}

TEST_F(KorrDataTest, OversizedFrameGoesOutCut) {
    OpenStarted("link=0");
    Loopback(1);
    EXPECT_EQ(Send(KorrFrame(1518, 3)), KOP_SUCCESS);
    // The error status does not mean that nothing was sent. The first 1518 of the 1600 bytes go
    // out, and the second Take below finds them.
    EXPECT_EQ(Send(KorrFrame(1600, 4)), KOP_PACKET_SIZE_TOO_LARGE_ADAPTER);
    std::vector<uint8_t> frame;
    ASSERT_EQ(Take(&frame), KOP_SUCCESS);
    EXPECT_EQ(frame.size(), 1518u);
    ASSERT_EQ(Take(&frame), KOP_SUCCESS);
    EXPECT_EQ(frame, KorrFrame(1518, 4));
}

TEST_F(KorrDataTest, ShortBufferKeepsItsLength) {
    OpenStarted("link=0");
    Loopback(1);
    ASSERT_EQ(Send(KorrFrame(200, 5)), KOP_SUCCESS);
    std::vector<uint8_t> buffer(50);
    uint32_t length = 50, eof = 0;
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, buffer.data(), &length, &eof), KOP_SUCCESS);
    // The length tells how many bytes were copied, not the 200 the frame had. Success and the
    // end-of-frame mark are reported although the frame was cut.
    EXPECT_EQ(length, 50u);
    EXPECT_EQ(eof, 1u);
    const std::vector<uint8_t> sent = KorrFrame(200, 5);
    EXPECT_EQ(buffer, std::vector<uint8_t>(sent.begin(), sent.begin() + 50));
}

TEST_F(KorrDataTest, RunOutReceiveAreaRestarts) {
    ASSERT_EQ(OpenKeys("link=0", KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    // Leaves four receive buffers, set up before the start. Of the six frames sent below, four are
    // stored, two are lost, and the receive unit stops for want of buffers.
    ASSERT_EQ(KopAllocateReceiveResources(Handle, 4, 0), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    Loopback(1);
    for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(Send(KorrFrame(64, i)), KOP_SUCCESS);
    EXPECT_EQ(Model().RuState, emu::EmuKorrModel::Ru::NoResources);
    EXPECT_EQ(Model().LostFrames, 2u);
    std::vector<uint8_t> frame;
    ASSERT_EQ(Take(&frame), KOP_SUCCESS);
    // Taking a single frame frees a buffer and sets the unit going again, so the frame with seed
    // 40 can arrive while three older ones still wait.
    EXPECT_EQ(Model().RuState, emu::EmuKorrModel::Ru::Ready);
    ASSERT_EQ(Send(KorrFrame(64, 40)), KOP_SUCCESS);
    // The stored frames come out in order, 1 to 3, and then 40. Frames 4 and 5 were lost for good
    // and leave no gap or error behind.
    for (uint8_t i = 1; i < 4; ++i) {
        ASSERT_EQ(Take(&frame), KOP_SUCCESS);
        EXPECT_EQ(frame, KorrFrame(64, i));
    }
    ASSERT_EQ(Take(&frame), KOP_SUCCESS);
    EXPECT_EQ(frame, KorrFrame(64, 40));
}

TEST_F(KorrDataTest, ConfirmWithoutPollsTimesOut) {
    OpenStarted("link=0");
    Loopback(1);
    auto frame = KorrFrame(64, 1);
    // Calls the module's function directly with a poll count of 0, so it gives up before it can
    // see the frame completed. The public call below allows 5 polls and succeeds.
    EXPECT_EQ(_KopKorrTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 0, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
    // Counted after the timed-out call, because that frame may have left all the same.
    const size_t sent = Model().SentFrames.size();
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 5, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().SentFrames.size(), sent + 1);
}

TEST_F(KorrDataTest, TransmitNeedsARunningCommandUnit) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    EXPECT_EQ(Send(KorrFrame(64, 1)), KOP_ADAPTER_START_REQUIRED_OPERATION);
    uint64_t stats[23] = {};
    EXPECT_EQ(KopGetAdapterStatistics(Handle, stats, sizeof(stats)), KOP_ADAPTER_START_REQUIRED_OPERATION);
    // 100 bytes are too few for the 184 needed. The unit is still not running, so this answer
    // shows that the size is checked before the unit's state.
    EXPECT_EQ(KopGetAdapterStatistics(Handle, stats, 100), KOP_NOT_ENOUGH_SPACE);
}

TEST_F(KorrDataTest, TransmitPacketsSendsTheLoadedBlocks) {
    OpenStarted("link=0");
    Loopback(1);
    std::vector<uint8_t> data = KorrFrame(300, 0);
    // Five packets of 100 bytes are asked for, but the data holds only three, so the slices repeat
    // as 0, 1, 2, 0, 1. Packet 3 therefore starts again with seed 0 and packet 4 with seed 100.
    uint32_t count = 5;
    EXPECT_EQ(KopTransmitPackets(Handle, 0, data.data(), 300, 100, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(Model().SentFrames.size(), 5u);
    EXPECT_EQ(Model().SentFrames[3], KorrFrame(100, 0));
    EXPECT_EQ(Model().SentFrames[4], KorrFrame(100, 100));
}

TEST_F(KorrDataTest, StopQuietensTheUnits) {
    OpenStarted("link=0");
    Loopback(1);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().RuState, emu::EmuKorrModel::Ru::Idle);
    EXPECT_EQ(Model().CuState, emu::EmuKorrModel::Cu::Idle);
    EXPECT_EQ(State()->AdapterStarted, 0);
    // The transmit unit comes back on its own: a first block again, and frames go out.
    EXPECT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().CuState, emu::EmuKorrModel::Cu::Suspended);
    const size_t sent = Model().SentFrames.size();
    EXPECT_EQ(Send(KorrFrame(64, 7)), KOP_SUCCESS);
    EXPECT_EQ(Model().SentFrames.size(), sent + 1);
}

TEST_F(KorrDataTest, InterruptRequestLatches) {
    OpenStarted();
    // Writing ones acknowledges the pending causes, which clears whatever the start left and gives
    // the test a known state.
    EXPECT_EQ(KopWriteMacRegister8(Handle, KORR_SCB_INTERRUPT_STATUS, 0xFF), KOP_SUCCESS);
    EXPECT_FALSE(_KopKorrIsInterruptPending(Handle));
    // Raises an interrupt request from software. It stays pending until the status register is
    // written again, and that write clears it without touching the control register.
    EXPECT_EQ(KopWriteMacRegister8(Handle, KORR_SCB_INTERRUPT_CONTROL, 0x03), KOP_SUCCESS);
    EXPECT_TRUE(_KopKorrIsInterruptPending(Handle));
    EXPECT_EQ(KopWriteMacRegister8(Handle, KORR_SCB_INTERRUPT_STATUS, 0xFF), KOP_SUCCESS);
    EXPECT_FALSE(_KopKorrIsInterruptPending(Handle));
}

}  // namespace korrdata_test
