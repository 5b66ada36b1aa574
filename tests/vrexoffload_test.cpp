// The checksum and SCTP CRC offload tests on the test device: each passes with the offload working
// and ends with its status and line when a device knob breaks it (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>

#include "support/vrexoffloadbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

using Model = emu::EmuTestDeviceModel;

class VrexOffloadTest : public VrexOffloadBench {};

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

struct OffloadCase {
    const char* Keys;
    uint32_t Status;
    const char* Line;  // null: none expected
};

TEST_F(VrexOffloadTest, TxChecksum_InsertedChecksumsAndErrorBitsDecide) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"csum_tx_bad=1", VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
        // A right checksum with an error bit set fails as well.
        {"csum_rx_false_error=1", VREX_PACKET_FAILED_VALIDATION, "TX Checksum offload failure."},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Keys);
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
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
        EXPECT_EQ(Device().Control & (Model::kCtrlTx | Model::kCtrlRx), 0u);
    }
}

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

TEST_F(VrexOffloadTest, RxChecksum_ValidAndCorruptedHeadersAreTold) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"csum_rx_dead=1", VREX_PACKET_FAILED_VALIDATION, "IPv4 checksum test failed to set IPCS in RX descriptor."},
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

TEST_F(VrexOffloadTest, SctpTx_DeviceInsertsTheExpectedCrc) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"sctp_tx_bad=1", VREX_PACKET_FAILED_VALIDATION, "Expected CRC = 0x"},
        {"csum_rx_dead=1", VREX_PACKET_FAILED_VALIDATION, "SCTP CRC was not checked by the hardware."},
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
        EXPECT_EQ(Record.PacketFormat, 0xFFFFFFFFFF0C0001ULL);
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(Device().Control & (Model::kCtrlTx | Model::kCtrlRx), 0u);
    }
}

TEST_F(VrexOffloadTest, SctpRx_CorruptedPassMustBeReportedByTheValidator) {
    const OffloadCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"sctp_rx_blind=1", VREX_PACKET_FAILED_VALIDATION, "Corrupted SCTP CRC was not detected by the hardware."},
        {"csum_rx_false_error=1", VREX_PACKET_FAILED_VALIDATION, "SCTP CRC error reported for a valid frame."},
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

TEST_F(VrexOffloadTest, SctpRx_PublicOperationRunsThePlainVariant) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), 200u);
}

}  // namespace
