// The checksum and SCTP CRC offload tests on the test device: each passes with the offload working
// and ends with its status and line when a device knob breaks it (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>

#include "devices/test/testmodel.h"
#include "support/vrexoffloadbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexoffload_test {

namespace {

using Model = emu::EmuTestDeviceModel;

// Runs the library's checksum and SCTP CRC offload operations against an emulated adapter and
// compares the returned status, the log, the number of sent frames and the state left in the
// device. The table-driven tests open a fresh device for each row, because the knobs that break an
// offload are passed as text at the opening. A row then fills Record, calls Capture, runs the
// operation and reads Logged, in that order. A row gives the log line of its failure, or null for
// a pass, for which the frame count is checked. Whatever the outcome, these tests require the
// offload mode to be zero again afterwards.
class VrexOffloadTest : public VrexOffloadBench {};

// The mask 0x70600009 asks for the three tag bits 0x70000000 too, and the expected 0x600009 has
// none of them. The mode 0x200009 is a subset of what is offered and is taken. The value
// 0x10000001 mixes the offered bit 0x1 with a tag bit and is refused as a whole: the mode read
// after the reset is still 0x200009.
TEST_F(VrexOffloadTest, Capabilities_ComeFromTheDeviceAndTagOffloadsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("offload_caps=0x600009"));
    EXPECT_EQ(KopGetOffloadCapabilities(Node->Handle) & 0x70600009u, 0x600009u);
    EXPECT_EQ(KopSetOffloadMode(Node->Handle, 0x200009), KOP_SUCCESS);
    EXPECT_EQ(Device().OffloadMode, 0x200009u);
    EXPECT_EQ(KopSetOffloadMode(Node->Handle, 0x10000001), KOP_INVALID_PARAMETER);
    // A device reset keeps the mode the handle remembers.
    KopResetAdapter(Node->Handle);
    EXPECT_EQ(Device().OffloadMode, 0x200009u);
}

// One table row: the device keys to open with, the status the operation must return and a piece of
// the log. Line is searched as a substring, so a row can give just the fixed start of a message,
// as "Expected CRC = 0x" does.
struct OffloadCase {
    const char* Keys;
    uint32_t Status;
    const char* Line;  // null: none expected
};

// The record asks for bit 0x1 alone and the operation adds 0x4 and 0x8 by itself, which makes the
// 0xD named below. With 4 frames for each of the three protocols a passing run sends 12. A failing
// run must log the checksum it expected besides the failure line.
TEST_F(VrexOffloadTest, TxChecksum_InsertedChecksumsAndErrorBitsDecide) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"csum_tx_bad=bad", VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
        // A right checksum with an error bit set fails as well.
        {"csum_rx_false_error=error", VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        // Closes the device of the row before; on the first row it runs before a device was
        // opened. The list pointer is then cleared so that the next opening starts from null.
        // gtest calls TearDown once more after the last row.
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        Record.PacketsToSend = 4;
        Record.EnableOffloads = 1;
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestTxChecksumOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
            EXPECT_NE(text.find("Expected checksum = 0x"), std::string::npos);
        } else {
            // IPv4, then TCP, then UDP: four frames each, the offload bits accumulating to 0xD.
            EXPECT_EQ(Sent(), 12u);
            EXPECT_NE(text.find("Testing IPv4/UDP TX checksum offload."), std::string::npos);
        }
        // Checked after failing rows as well, so the operation has to take back its offload mode
        // on each way out. The mode the handle remembers must be zero too, because a later reset
        // would otherwise bring it back into the device.
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
        // Both unit bits must be clear, so transmitter and receiver are switched off also when the
        // run ended on a failure.
        EXPECT_EQ(Device().Control & (Model::kCtrlTx | Model::kCtrlRx), 0u);
    }
}

// A count of zero is a pass, not an error. Both operations use the same record, so EnableOffloads
// changes from 0x1 for transmit to 0x10 for receive between the calls, and the single look at Sent
// covers both.
TEST_F(VrexOffloadTest, Checksums_NoFramesToSendPassWithoutSending) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    Record.PacketsToSend = 0;
    int32_t stop = 0;
    Record.EnableOffloads = 1;
    EXPECT_EQ(_VrexGenericTestTxChecksumOffload(Node, &Record, nullptr, &stop), KOP_SUCCESS);
    Record.EnableOffloads = 0x10;
    EXPECT_EQ(_VrexGenericTestRxChecksumOffload(Node, &Record, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), 0u);
}

// Five frames in each of two passes give the 10 of the good row. The failing row expects the
// message for a descriptor whose checked bit was not set, which is a different finding from a
// checksum reported as wrong.
TEST_F(VrexOffloadTest, RxChecksum_ValidAndCorruptedHeadersAreTold) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"csum_rx_dead=dead", VREX_PACKET_FAILED_VALIDATION, "IPv4 checksum test failed to set IPCS in RX descriptor."},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        Record.PacketsToSend = 5;
        Record.EnableOffloads = 0x10;
        Record.PacketFormat = 0xFFFFFFFFFF1F0001ULL;
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestRxChecksumOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        } else {
            EXPECT_EQ(Sent(), 10u);  // the valid pass and the corrupted pass
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// The receive check is called through a slot of the node's function table. With a null slot the
// operation must return KOP_NOT_IMPLEMENTED and still leave the offload mode at zero.
TEST_F(VrexOffloadTest, RxChecksum_WithoutTheHelperSlotNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    Node->Functions.VrexFuncReceiveAndCheckIpv4Checksum = nullptr;
    Record.PacketsToSend = 2;
    Record.EnableOffloads = 0x10;
    Record.PacketFormat = 0xFFFFFFFFFF1F0001ULL;
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestRxChecksumOffload(Node, &Record, nullptr, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Device().OffloadMode, 0u);
}

// The tag-header variants: the device looks behind the CTS L2, CTS L3 and SIA tags when their offload
// bits are on, with the tag layout its registers hold and the family reports to the frame builder.
constexpr const char* kTagCaps = "offload_caps=0x7FFFFFFF ";

// Like OffloadCase, with the row's offload bits added. They are cast to int32_t for the record;
// the largest value used, 0x40400000, is below 0x80000000, so the cast does not change it.
struct TagCase {
    const char* Keys;
    uint32_t Offloads;
    uint32_t Status;
    const char* Line;  // null: none expected
};

// Each tag bit is run alone, 6 frames for each of the three protocols, hence 18. The rows with
// csum_tags_blind repeat the three tags on a device that must fail, which shows that the passing
// rows really depend on the device looking behind the tag.
TEST_F(VrexOffloadTest, TxChecksum_InsertedBehindEachTagHeader) {
    const TagCase cases[] = {
        {"", 0x10000000, KOP_SUCCESS, nullptr},
        {"", 0x20000000, KOP_SUCCESS, nullptr},
        {"", 0x40000000, KOP_SUCCESS, nullptr},
        // Other tag layouts, as the family reports them from the device.
        {"cts_l2_tag=0x0ABCD", 0x10000000, KOP_SUCCESS, nullptr},
        {"cts_l3_tag=0x7E03", 0x20000000, KOP_SUCCESS, nullptr},
        {"sia_tag=0x105", 0x40000000, KOP_SUCCESS, nullptr},
        {"csum_tags_blind=blind", 0x10000000, VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
        {"csum_tags_blind=blind", 0x20000000, VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
        {"csum_tags_blind=blind", 0x40000000, VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
    };
    for (const TagCase& c : cases) {
        // The trace shows the offload bits in decimal: 268435456 is 0x10000000, 536870912 is
        // 0x20000000 and 1073741824 is 0x40000000.
        SCOPED_TRACE(std::string(c.Keys) + " " + std::to_string(c.Offloads));
        TearDown();
        List = nullptr;
        // The capability text ends with a space, so the row's keys follow it as keys of their own.
        // Its value 0x7FFFFFFF contains the three tag bits.
        ASSERT_NO_FATAL_FAILURE(OpenDevice(kTagCaps + std::string(c.Keys)));
        Record.PacketsToSend = 6;
        Record.EnableOffloads = static_cast<int32_t>(c.Offloads);
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestTxChecksumOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        } else {
            EXPECT_EQ(Sent(), 18u) << text;
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// The packet format has to fit the tag bit, hence the extra column: 0x10000000 goes with 2D in the
// third byte from the right, 0x20000000 with 2E and 0x40000000 with 2F. When adding a row, change
// both values together.
TEST_F(VrexOffloadTest, RxChecksum_CheckedBehindEachTagHeader) {
    const struct {
        TagCase Case;
        uint64_t Format;
    } cases[] = {
        {{"", 0x10000000, KOP_SUCCESS, nullptr}, 0xFFFFFFFFFF2D0001ULL},
        {{"", 0x20000000, KOP_SUCCESS, nullptr}, 0xFFFFFFFFFF2E0001ULL},
        {{"", 0x40000000, KOP_SUCCESS, nullptr}, 0xFFFFFFFFFF2F0001ULL},
        {{"csum_tags_blind=blind", 0x10000000, VREX_PACKET_FAILED_VALIDATION,
          "IPv4 checksum test failed to set IPCS in RX descriptor."},
         0xFFFFFFFFFF2D0001ULL},
        {{"csum_tags_blind=blind", 0x40000000, VREX_PACKET_FAILED_VALIDATION,
          "IPv4 checksum test failed to set IPCS in RX descriptor."},
         0xFFFFFFFFFF2F0001ULL},
    };
    for (const auto& entry : cases) {
        const TagCase& c = entry.Case;
        SCOPED_TRACE(std::string(c.Keys) + " " + std::to_string(c.Offloads));
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(kTagCaps + std::string(c.Keys)));
        Record.PacketsToSend = 5;
        Record.EnableOffloads = static_cast<int32_t>(c.Offloads);
        Record.PacketFormat = entry.Format;
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestRxChecksumOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        } else {
            EXPECT_EQ(Sent(), 10u) << text;
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// Each row joins one tag bit with one direction bit: 0x10200000 is the tag 0x10000000 with the
// transmit bit 0x200000, and 0x10400000 has the receive bit 0x400000 instead. Transmit must agree
// with that bit, as it chooses the operation. A transmit run sends 100 frames and a receive run
// 200 in two passes, while a blind device ends either one at the first frame, hence the 1.
TEST_F(VrexOffloadTest, Sctp_CrcInsertedAndCheckedBehindTagHeaders) {
    const struct {
        TagCase Case;
        bool Transmit;
        uint64_t Sent;
    } cases[] = {
        {{"", 0x10200000, KOP_SUCCESS, nullptr}, true, 100},
        {{"", 0x40200000, KOP_SUCCESS, nullptr}, true, 100},
        {{"", 0x10400000, KOP_SUCCESS, nullptr}, false, 200},
        {{"", 0x40400000, KOP_SUCCESS, nullptr}, false, 200},
        {{"csum_tags_blind=blind", 0x10200000, VREX_PACKET_FAILED_VALIDATION, "Expected CRC = 0x"}, true, 1},
        {{"csum_tags_blind=blind", 0x40200000, VREX_PACKET_FAILED_VALIDATION, "Expected CRC = 0x"}, true, 1},
        {{"csum_tags_blind=blind", 0x10400000, VREX_PACKET_FAILED_VALIDATION, "SCTP CRC was not checked by the hardware."},
         false, 1},
        {{"csum_tags_blind=blind", 0x40400000, VREX_PACKET_FAILED_VALIDATION, "SCTP CRC was not checked by the hardware."},
         false, 1},
    };
    for (const auto& entry : cases) {
        const TagCase& c = entry.Case;
        SCOPED_TRACE(std::string(c.Keys) + " " + std::to_string(c.Offloads));
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(kTagCaps + std::string(c.Keys)));
        Record.EnableOffloads = static_cast<int32_t>(c.Offloads);
        Record.MaxRandomPacketSize = 1008;
        Capture();
        int32_t stop = 0;
        // The status is kept in a variable so that the log can be read first and printed with a
        // wrong status.
        const uint32_t status = entry.Transmit ? _VrexGenericTestSctpTxCrcOffload(Node, &Record, nullptr, &stop)
                                               : _VrexGenericTestSctpRxCrcOffload(Node, &Record, nullptr, &stop);
        const std::string text = Logged();
        EXPECT_EQ(status, c.Status) << text;
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        }
        EXPECT_EQ(Sent(), entry.Sent);
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// The transmit test needs the receive side as well: with csum_rx_dead the inserted CRC is not the
// trouble, yet the run must fail because the received frame was not marked as checked.
TEST_F(VrexOffloadTest, SctpTx_DeviceInsertsTheExpectedCrc) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"sctp_tx_bad=bad", VREX_PACKET_FAILED_VALIDATION, "Expected CRC = 0x"},
        {"csum_rx_dead=dead", VREX_PACKET_FAILED_VALIDATION, "SCTP CRC was not checked by the hardware."},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        Record.EnableOffloads = 0x200000;
        Record.MaxRandomPacketSize = 1008;
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestSctpTxCrcOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        } else {
            EXPECT_EQ(Sent(), 100u);
        }
        // The test does not set PacketFormat, so the operation itself wrote this value into the
        // caller's record, and it stays there after a failure too. A caller that uses the record
        // again has to set its own format.
        EXPECT_EQ(Record.PacketFormat, 0xFFFFFFFFFF0C0001ULL);
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(Device().Control & (Model::kCtrlTx | Model::kCtrlRx), 0u);
    }
}

// One pass of 100 valid frames and one of 100 corrupted frames make the 200. The two knobs cover
// both wrong verdicts: the blind device lets a corrupted frame through, and the other reports an
// error for a valid one.
TEST_F(VrexOffloadTest, SctpRx_CorruptedPassMustBeReportedByTheValidator) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"sctp_rx_blind=blind", VREX_PACKET_FAILED_VALIDATION, "Corrupted SCTP CRC was not detected by the hardware."},
        {"csum_rx_false_error=error", VREX_PACKET_FAILED_VALIDATION, "SCTP CRC error reported for a valid frame."},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        Record.EnableOffloads = 0x400000;
        Record.MaxRandomPacketSize = 1008;
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestSctpRxCrcOffload(Node, &Record, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        } else {
            EXPECT_EQ(Sent(), 200u);
            EXPECT_NE(text.find("Testing SCTP RX CRC offload: Test Pass - 1."), std::string::npos);
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// The public operation takes no record from the caller. The count shows which variants ran: the
// plain one sends 2 x 100 frames, and each tag variant would add another 200.
TEST_F(VrexOffloadTest, SctpRx_PublicOperationRunsThePlainVariant) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), 200u);
}

// Sent counts on across both calls: 3 x 100 = 300 after the transmit operation, then 3 x 200 = 600
// more make 900. The CTS L3 tag has no SCTP variant in this count, although the device offers its
// bit too.
TEST_F(VrexOffloadTest, Sctp_PublicOperationsRunTheTagVariantsOnATagCapableDevice) {
    // Plain, CTS L2 and SIA: three variants of 100 frames (200 for the two receive passes).
    ASSERT_NO_FATAL_FAILURE(OpenDevice(kTagCaps));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), 300u);
    EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), 900u);
}

}  // namespace

}  // namespace vrexoffload_test
