// The 100G clock operations through the public API: CGU, SMA connectors, recovered clocks and the
// GNSS receiver, on the emulated adapter's clock hardware (halvcgu.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/halv/halvmodel.h"
#include "kopslottypes.h"
#include "support/halvopened.h"

namespace halvcgu_test {

namespace {

// Builds the line that describes function 0:3:0.0 with the given device and subdevice IDs. A
// 16-bit ID prints as four hex digits, so the ID text is 47 characters long and fits the 64-byte
// array. Extra keys go after a blank at the end, and the newline closes the line.
std::string CguFunction(uint16_t device, uint16_t subdevice, const std::string& keys = "") {
    char ids[64];
    std::snprintf(ids, sizeof(ids), "device=0x%04X subvendor=0x7A4E subdevice=0x%04X", device, subdevice);
    return std::string("function 0:3:0.0 vendor=0x7A4E ") + ids +
           " revision=1 model=halv bar0=mem64p:0x80000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0" +
           (keys.empty() ? "" : " " + keys) + "\n";
}

class HalvCguTest : public HalvOpenedTest {
protected:
    // The assertion inside returns from this helper alone, so the tests wrap their calls in
    // ASSERT_NO_FATAL_FAILURE to stop as well when the open fails.
    void OpenCgu(uint16_t device = 0x1009, uint16_t subdevice = 0x0010, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, CguFunction(device, subdevice, keys)));
    }
    // Returned by reference: the tests plant answers in this state and read back what the
    // operations wrote. It belongs to the open adapter, so use it after OpenCgu and before
    // TearDown.
    emu::EmuHalvCguState& Cgu() { return Adapter().Cgu; }
    // Checked at the end of a test, after refused calls too, to show that an operation gives the
    // mailbox back on its error paths.
    bool QueueFree() { return Model().Peek(emu::halvreg::kMailbox) == 0xFFFFFFFF; }
    // levels[0] goes to pin 11, so five levels reach pin 15, the last pin of the array; a longer
    // list would write past its end.
    void SetSmaPins(std::vector<uint8_t> levels) {
        for (size_t i = 0; i < levels.size(); ++i) Cgu().Pins[11 + i] = levels[i];
    }
};

TEST_F(HalvCguTest, ConfigurationIsSupportedOnTheModelTable) {
    struct Case {
        uint16_t device, subdevice;
        uint8_t supported;
    };
    // The pair of IDs decides, not one ID alone: subdevice 0x0022 is supported with device 0x100A
    // and refused with 0x1009.
    for (const Case& c : {Case{0x1009, 0x0011, 1}, Case{0x100A, 0x0022, 1}, Case{0x1009, 0x0022, 0},
                          Case{0x1000, 0x0010, 0}}) {
        SCOPED_TRACE(c.device);
        ASSERT_NO_FATAL_FAILURE(OpenCgu(c.device, c.subdevice));
        // Starts as neither 0 nor 1, so a call that succeeds without storing an answer fails the
        // comparison below.
        uint8_t supported = 7;
        ASSERT_EQ(KopIsCguConfigSupported(Handle, &supported), KOP_SUCCESS);
        EXPECT_EQ(supported, c.supported);
        // Closes the adapter before the next case opens another one. The framework runs TearDown
        // once more after the body, so it has to bear a second call.
        TearDown();
    }
}

TEST_F(HalvCguTest, SmaConfigurationFollowsTheExpanderPins) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    KOP_SMA_CONFIGURATION sma{};
    // Pins 11-15 all 1: state 0, SMA1 3, SMA2 not a valid pattern.
    SetSmaPins({1, 1, 1, 1, 1});
    ASSERT_EQ(KopGetSmaConfiguration(Handle, &sma), KOP_SUCCESS);
    EXPECT_EQ(sma.Sma1, 3u);
    // 255 reports a pin pattern that matches no SMA2 setting; the call itself still succeeds.
    EXPECT_EQ(sma.Sma2, 255u);
    // Every valid pair round-trips through the pins.
    for (uint32_t sma1 = 0; sma1 <= 3; ++sma1) {
        for (uint32_t sma2 = 0; sma2 <= 4; ++sma2) {
            // The setting travels as one 64-bit value with SMA2 in the upper and SMA1 in the lower
            // 32 bits: SMA1 1 with SMA2 2 is 0x0000000200000001.
            ASSERT_EQ(KopSetSmaConfiguration(Handle, uint64_t{sma2} << 32 | sma1), KOP_SUCCESS);
            ASSERT_EQ(KopGetSmaConfiguration(Handle, &sma), KOP_SUCCESS);
            EXPECT_EQ(sma.Sma1, sma1);
            EXPECT_EQ(sma.Sma2, sma2);
        }
    }
    // SMA1 1, SMA2 2: state 0x98, so pins 11-15 = 0, 0, 1, 1, 0.
    ASSERT_EQ(KopSetSmaConfiguration(Handle, uint64_t{2} << 32 | 1), KOP_SUCCESS);
    // A pin carries the inverse of the state bit eight places below its number. 0x98 has bits 3, 4
    // and 7 set, so pins 11, 12 and 15 are 0, while the clear bits 5 and 6 give 1 on pins 13 and
    // 14.
    EXPECT_EQ(std::vector<uint8_t>(Cgu().Pins.begin() + 11, Cgu().Pins.end() - 0),
              (std::vector<uint8_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(Cgu().ExpanderRegisters[9], 0x07u);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, SmaRefusalsComeAfterTheIoMapAndBeforeAnyPin) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    // 4 is the first SMA1 value out of range. The map write counted below shows that the check
    // comes after the expander was set up, and the pin count of 0 that the connectors keep their
    // setting.
    EXPECT_EQ(KopSetSmaConfiguration(Handle, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Cgu().ExpanderMapWrites, 1u);
    EXPECT_EQ(Cgu().PinWrites, 0u);
    // SMA1 is 0 and valid here, so the refusal is due to SMA2, whose highest value is 4.
    EXPECT_EQ(KopSetSmaConfiguration(Handle, uint64_t{5} << 32), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Cgu().PinWrites, 0u);
    EXPECT_EQ(KopGetSmaConfiguration(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(QueueFree());
    TearDown();
    // Without the clock unit there is no expander.
    ASSERT_NO_FATAL_FAILURE(OpenCgu(0x1000, 0x0001));
    KOP_SMA_CONFIGURATION sma{};
    EXPECT_EQ(KopGetSmaConfiguration(Handle, &sma), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, InputNames) {
    struct Case {
        uint16_t device;
        uint8_t index, size;
        const char* name;
    };
    // The same index names different inputs on the two clock-unit devices, and device 0x1000 gets
    // a generic name. The size includes the terminator, so size 3 leaves room for "SM". An index
    // without a name succeeds and leaves the buffer as it was, which the "(left)" rows show.
    const Case cases[] = {
        {0x100A, 4, 32, "SMA1"},     {0x100A, 3, 32, "Vintra_0-RCLKB"}, {0x1009, 4, 32, "Vintra_1-RCLKA"},
        {0x1009, 9, 32, "OCXO"},     {0x1000, 4, 32, "Pin 4"},          {0x100A, 4, 3, "SM"},
        {0x100A, 8, 32, "(left)"},   {0x1009, 10, 32, "(left)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.index));
        ASSERT_NO_FATAL_FAILURE(OpenCgu(c.device, 0x0010));
        char name[32] = "(left)";
        ASSERT_EQ(KopGetCguInputName(Handle, c.index, c.size, name), KOP_SUCCESS);
        EXPECT_STREQ(name, c.name);
        // With size 0 there is no room even for the terminator, so the call is refused instead of
        // cutting the name short.
        EXPECT_EQ(KopGetCguInputName(Handle, c.index, 0, name), KOP_INVALID_PARAMETER);
        TearDown();
    }
}

TEST_F(HalvCguTest, CguRecordsMapTheModel) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    // The byte at offset n holds n + 1, so the value found in a field tells its offset in the
    // answer: Block[0] reads 5 and therefore lies at offset 4, Last reads 21 and lies at offset
    // 20.
    for (int i = 0; i < 24; ++i) Cgu().Abilities[i] = static_cast<uint8_t>(i + 1);
    KOP_CGU_ABILITIES abilities{};
    ASSERT_EQ(KopGetCguAbilities(Handle, &abilities), KOP_SUCCESS);
    EXPECT_EQ(abilities.Header[3], 4);
    EXPECT_EQ(abilities.Block[0], 5);
    EXPECT_EQ(abilities.Block[15], 20);
    EXPECT_EQ(abilities.Last, 21);

    KOP_CGU_INFO info{};
    ASSERT_EQ(KopGetCguInfo(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(info.CguId, 0x1234u);
    EXPECT_EQ(info.ConfigVersion[0], 0x01);
    EXPECT_EQ(info.ConfigVersion[3], 0x04);
    EXPECT_EQ(info.FirmwareVersion, 0x00050006u);

    // 0x8D has bits 0, 2, 3 and 7 set and 0x60 has bits 5 and 6 set; the record returns these bits
    // as separate fields.
    Cgu().Inputs[3] = {30, 2, 0x8D, 0x60, 10000000, 123};
    KOP_CGU_INPUT_CONFIG input{};
    ASSERT_EQ(KopGetCguInputConfig(Handle, 3, &input), KOP_SUCCESS);
    EXPECT_EQ(input.Status, 30);
    EXPECT_EQ(input.Type, 2);
    // Shifting each flag to its own position gives 0xF only when all four are exactly 1; a flag
    // returned as its raw mask would spoil the sum.
    EXPECT_EQ(input.Flag0 << 0 | input.Flag2 << 1 | input.Flag3 << 2 | input.Flag7 << 3, 0xF);
    EXPECT_EQ(input.Frequency, 10000000u);
    EXPECT_EQ(input.PhaseDelay, 123u);
    EXPECT_EQ(input.Flag2Bit5 + input.Flag2Bit6, 2);
    // The record read from input 3 is changed and written to input 5, so what arrives there comes
    // from the caller's record and not from the input's earlier contents.
    input.Frequency = 25000000;
    input.PhaseDelay = 77;
    input.Flag2Bit6 = 0;
    ASSERT_EQ(KopSetCguInputConfig(Handle, 5, &input), KOP_SUCCESS);
    // Comparing the whole list fixes the number of flag writes as well as their order.
    EXPECT_EQ(Cgu().InputFlagWrites, (std::vector<uint8_t>{0x40, 0x80}));
    EXPECT_EQ(Cgu().Inputs[5].Frequency, 25000000u);
    EXPECT_EQ(Cgu().Inputs[5].PhaseDelay, 77u);
    // Bit 5 is kept from the record that was read and bit 6 was cleared above: 0x60 becomes 0x20.
    EXPECT_EQ(Cgu().Inputs[5].Flags2, 0x20);

    // Flags 0x05 are bits 0 and 2. The source byte 0xE3 splits into the low five bits, 0x03, and
    // the high three bits, 0x07.
    Cgu().Outputs[1] = {0x05, 0xE3, 1000, 50};
    KOP_CGU_OUTPUT_CONFIG output{};
    ASSERT_EQ(KopGetCguOutputConfig(Handle, 1, &output), KOP_SUCCESS);
    EXPECT_EQ(output.Flag0 + output.Flag2, 2);
    EXPECT_EQ(output.Flag1, 0);
    EXPECT_EQ(output.Source, 0x03);
    EXPECT_EQ(output.SourceHigh, 0x07);
    EXPECT_EQ(output.Frequency, 1000u);
    EXPECT_EQ(output.PhaseDelay, 50u);
    output.Flag1 = 1;
    ASSERT_EQ(KopSetCguOutputConfig(Handle, 2, &output), KOP_SUCCESS);
    // The three flags of the record give 0x07; the set operation adds bits 3 and 4 (0x18) itself,
    // which makes 0x1F.
    EXPECT_EQ(Cgu().Outputs[2].Flags, 0x1F);
    // SourceHigh was 7 in the record, yet the upper three bits do not go back with the write.
    EXPECT_EQ(Cgu().Outputs[2].Source, 0x03);
    EXPECT_EQ(Cgu().Outputs[2].PhaseDelay, 50u);

    ASSERT_EQ(KopSetCguReferencePriority(Handle, 1, 6, 9), KOP_SUCCESS);
    uint8_t priority = 0;
    ASSERT_EQ(KopGetCguReferencePriority(Handle, 1, 6, &priority), KOP_SUCCESS);
    EXPECT_EQ(priority, 9);

    ASSERT_EQ(KopSetPhyRecoveredClockOutput(Handle, 1, 1), KOP_SUCCESS);
    uint8_t enabled = 0;
    ASSERT_EQ(KopGetPhyRecoveredClockOutput(Handle, 1, &enabled), KOP_SUCCESS);
    EXPECT_EQ(enabled, 1);
    // Output 0 was not switched, so reading it shows that the setting is kept for each output
    // separately.
    ASSERT_EQ(KopGetPhyRecoveredClockOutput(Handle, 0, &enabled), KOP_SUCCESS);
    EXPECT_EQ(enabled, 0);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, DpllStatus) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    // State 0x45 has bits 0, 2 and 6 set. In 0xB3A7 bits 8 to 12 are 0x13; bits 13 to 15 would be
    // 5, but a word above 0xA000 reports 255 there.
    Cgu().Dplls[1] = {0x45, 0xB3A7, 15};
    Adapter().DpllPhaseOffset = -123456789;  // picoseconds: -123,456 after the division by 1,000
    KOP_CGU_DPLL_STATUS status{};
    ASSERT_EQ(KopGetCguDpllStatus(Handle, 1, &status), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(status.State, status.State + 7), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(status.Reference, status.Reference + 5), (std::vector<uint8_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(status.ReferenceBits8To12, 0x13);
    EXPECT_EQ(status.ReferenceBits13To15, 255u);  // the word is above 0xA000
    // -123,456 splits at 100,000: the whole part is -1, and the remaining 23,456 divided by 100
    // gives the fraction 234, which carries no sign.
    EXPECT_EQ(status.PhaseOffset, -1);
    EXPECT_EQ(status.PhaseOffsetFraction, 234);
    EXPECT_EQ(status.Mode, 2u);
    // 0x2000 is bit 13 alone and not above 0xA000, so the top field is reported as 1. The third
    // value, 12, has no mode of its own and gives 255, where 15 above gave 2.
    Cgu().Dplls[0] = {0, 0x2000, 12};
    ASSERT_EQ(KopGetCguDpllStatus(Handle, 0, &status), KOP_SUCCESS);
    EXPECT_EQ(status.ReferenceBits13To15, 1u);
    EXPECT_EQ(status.Mode, 255u);
    EXPECT_EQ(KopGetCguDpllStatus(Handle, 2, &status), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(QueueFree());
}

// ---- GNSS ----

TEST_F(HalvCguTest, GpsPresenceFromExpanderAndNetlist) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    uint8_t present = 0;
    ASSERT_EQ(KopIsGpsPresent(Handle, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 1);
    // Bit 4 of expander register 0 set means no receiver, although the netlist still lists one.
    Cgu().ExpanderRegisters[0] = 0x10;
    ASSERT_EQ(KopIsGpsPresent(Handle, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 0);
    // The register goes back to 0 first, so that the missing netlist entry is the one reason left
    // for the answer 0.
    Cgu().ExpanderRegisters[0] = 0;
    Cgu().GpsInNetlist = false;
    ASSERT_EQ(KopIsGpsPresent(Handle, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 0);
    uint8_t buffer[64];
    uint16_t size = sizeof(buffer);
    EXPECT_EQ(KopGpsGetInfo(Handle, buffer, &size), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, GpsInfoSendsThePollAndReturnsTheReply) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    uint8_t buffer[100] = {};
    // The reply is 48 bytes: a 6-byte header, 40 bytes of payload and a 2-byte checksum. One byte
    // less is refused.
    uint16_t size = 47;
    EXPECT_EQ(KopGpsGetInfo(Handle, buffer, &size), KOP_INVALID_PARAMETER);
    size = 48;
    ASSERT_EQ(KopGpsGetInfo(Handle, buffer, &size), KOP_SUCCESS);
    ASSERT_EQ(Cgu().Messages.size(), 1u);
    // The poll has an empty payload. Its checksum runs over the four bytes after the two sync
    // bytes: the plain sum is 0x0E, and the sum of the running sums 0x0A, 0x0E, 0x0E, 0x0E is
    // 0x34.
    EXPECT_EQ(Cgu().Messages[0], (std::vector<uint8_t>{0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34}));
    EXPECT_EQ(Cgu().Writes.size(), 2u);
    ASSERT_EQ(size, 48);
    // The payload starts at offset 6, after the sync bytes, class, ID and the two length bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 6)), "ROM CORE 3.01 (107888)");
    EXPECT_EQ(buffer[2], 0x0A);
    EXPECT_EQ(buffer[4], 40);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, GpsReplyLongerThanAnyBufferIsNotCopied) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    Cgu().LongReply = true;
    // The fill pattern shows whether the refused call touched the buffer.
    std::vector<uint8_t> buffer(100, 0xAA);
    uint16_t size = 100;
    EXPECT_EQ(KopGpsGetInfo(Handle, buffer.data(), &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, GpsReadDataWaitsForBytes) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    uint8_t buffer[8] = {};
    uint16_t size = sizeof(buffer);
    const uint64_t before = Host->host().NowNanoseconds();
    // With nothing to read the call succeeds with size 0, after waiting at least 254 times 10 ms,
    // or 2.54 s, on the emulated clock.
    ASSERT_EQ(KopGpsReadData(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 254u * 10'000'000u);
    // More bytes wait than the buffer takes: 8 are handed over and the other 12 stay queued for a
    // later read.
    for (uint8_t b = 1; b <= 20; ++b) Cgu().Out.push_back(b);
    size = sizeof(buffer);
    ASSERT_EQ(KopGpsReadData(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(buffer[7], 8);
    EXPECT_EQ(Cgu().Out.size(), 12u);
}

TEST_F(HalvCguTest, GpsSendConfigFramesAndAwaitsTheAcknowledgement) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    // A well-known measurement-rate message: its checksum is 0x01 0x39.
    uint8_t rate[6] = {0xE8, 0x03, 0x01, 0x00, 0x01, 0x00};
    ASSERT_EQ(KopGpsSendConfig(Handle, 0x08, rate, sizeof(rate)), KOP_SUCCESS);
    EXPECT_EQ(Cgu().Messages.back(),
              (std::vector<uint8_t>{0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0xE8, 0x03, 0x01, 0x00, 0x01, 0x00, 0x01, 0x39}));
    // Piece sizes: 15 bytes as three writes of 5; 16 bytes as 5 + 5 + 4 + 2.
    struct Case {
        uint16_t payload;
        std::vector<size_t> writes;
    };
    // The frame adds 8 bytes to the payload, so 7 gives 15 and 8 gives 16. Pieces hold up to 5
    // bytes, and the last two are split 4 and 2 where 5 and 1 would leave a single byte.
    for (const Case& c : {Case{7, {5, 5, 5}}, Case{8, {5, 5, 4, 2}}}) {
        Cgu().Writes.clear();
        std::vector<uint8_t> payload(c.payload, 0x11);
        ASSERT_EQ(KopGpsSendConfig(Handle, 0x01, payload.data(), c.payload), KOP_SUCCESS);
        std::vector<size_t> sizes;
        for (const auto& w : Cgu().Writes) sizes.push_back(w.size());
        EXPECT_EQ(sizes, c.writes);
    }
    Cgu().RefuseConfig = true;
    EXPECT_EQ(KopGpsSendConfig(Handle, 0x08, rate, sizeof(rate)), KOP_IO_FAILURE);
    // The refusal is taken back first, so that the next failure comes from the missing
    // acknowledgement alone.
    Cgu().RefuseConfig = false;
    Cgu().MissingAck = true;
    EXPECT_EQ(KopGpsSendConfig(Handle, 0x08, rate, sizeof(rate)), KOP_IO_FAILURE);
    EXPECT_EQ(KopGpsSendConfig(Handle, 0x08, rate, 0), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(QueueFree());
}

// Every operation that sends the receiver a message fails when the I2C write is refused, and
// nothing reaches the receiver.
TEST_F(HalvCguTest, GpsWriteRefused_OperationsThatSendAMessageFail) {
    // The key makes the firmware answer the I2C write command 0x06E3 with return code 14.
    ASSERT_NO_FATAL_FAILURE(OpenCgu(0x1009, 0x0010, "fault_0x06E3=14"));
    uint8_t buffer[64] = {};
    uint16_t size = sizeof(buffer);
    EXPECT_EQ(KopGpsGetInfo(Handle, buffer, &size), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    uint8_t rate[6] = {0xE8, 0x03, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(KopGpsSendConfig(Handle, 0x08, rate, sizeof(rate)), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    KOP_GPS_RF_BLOCK_STATE state{};
    EXPECT_EQ(KopGpsGetRfBlockState(Handle, 0, &state, nullptr), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Cgu().Messages.empty());
    EXPECT_TRUE(QueueFree());
}

TEST_F(HalvCguTest, GpsRfBlockState) {
    ASSERT_NO_FATAL_FAILURE(OpenCgu());
    KOP_GPS_RF_BLOCK_STATE state{};
    uint32_t count = 0;
    ASSERT_EQ(KopGpsGetRfBlockState(Handle, 1, &state, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(state.AntennaStatus, 3u);
    EXPECT_EQ(state.AntennaPower, 0u);
    EXPECT_EQ(state.NoiseLevel, 54u);
    EXPECT_FALSE(Cgu().Monitoring);  // switched off again
    // Blocks are counted from 0, so with two blocks index 2 is the first one refused.
    EXPECT_EQ(KopGpsGetRfBlockState(Handle, 2, &state, &count), KOP_INVALID_PARAMETER);
    // A block count above the blocks sent never reads past the reply.
    Cgu().RfBlockCountClaimed = 200;
    // 150 lies below the claimed count of 200, so a check against the claim alone would let it
    // through; the length of the reply has to limit the index too.
    EXPECT_EQ(KopGpsGetRfBlockState(Handle, 150, &state, &count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGpsGetRfBlockState(Handle, 0, nullptr, &count), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(QueueFree());
}

}  // namespace

}  // namespace halvcgu_test
