// The MACsec, IPsec and IPsec-with-segmentation tests on the test device: each with the offload
// working and with the device knob that breaks it (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "kopgeneric.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexsec_test {

namespace {

class VrexSecTest : public VrexBenchTest {
protected:
    // The test device with these keys; the test table holds the generic security tests.
    void OpenSec(const std::string& keys) {
        ASSERT_NO_FATAL_FAILURE(Open("mac=02:00:00:00:00:07 ring_depth=32 " + keys));
    }
    emu::EmuTestDeviceModel& Device() {
        auto* model =
            dynamic_cast<emu::EmuTestDeviceModel*>(H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    void Capture(uint32_t mask) { Log.Start(H(), mask); }
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }

    DebugLogCapture Log;
};

struct VrexSecCase {
    const char* Keys;
    uint32_t Status;
    const char* Line;  // a failure line the run logs, null for none
};

// ---- MACsec ----

TEST_F(VrexSecTest, MacSec_MarkedFramesPassUnmarkedFailEvenWhenBytesMatch) {
    const VrexSecCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"macsec_flag_dead=dead", VREX_PACKET_FAILED_VALIDATION, "Wiresec offload failure."},
    };
    for (const VrexSecCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenSec(c.Keys));
        Capture(0x900000);
        int32_t stop = 0;
        EXPECT_EQ(VrexTestMacSecOffload(Node, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos) << text;
            // The frame came back whole: only the flag was missing.
            EXPECT_EQ(text.find("Packet Match failed"), std::string::npos);
            EXPECT_EQ(Device().TransmitsTaken, 1u);
        } else {
            EXPECT_EQ(text.find("Wiresec offload failure"), std::string::npos);
            EXPECT_EQ(Device().TransmitsTaken, 100u);
        }
        EXPECT_EQ(Device().OffloadMode, 0u);  // the saved mode is back
    }
}

// ---- IPsec ----

TEST_F(VrexSecTest, IpSec_IntegrityValueFilledByTheDeviceIsAcceptedOtherDifferencesFail) {
    const VrexSecCase cases[] = {
        {"", KOP_SUCCESS, nullptr},
        {"ipsec_flag_dead=dead", VREX_PACKET_FAILED_VALIDATION, "IpSec offload failure."},
        {"ipsec_corrupt=corrupt", VREX_PACKET_FAILED_VALIDATION, "IpSec offload failure."},
    };
    for (const VrexSecCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenSec(c.Keys));
        Capture(KOP_DEBUG_DIAGNOSTIC | 0x900000);
        int32_t stop = 0;
        EXPECT_EQ(VrexTestIpSecOffload(Node, nullptr, &stop), c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos);
        } else {
            EXPECT_EQ(Device().TransmitsTaken, 1500u);
            // Frame n uses SA n mod 128, of mode (n mod 128) mod 3: the ESP frames (modes 1 and 2)
            // differ from what was sent in their last 16 bytes only.
            size_t esp = 0;
            for (uint32_t n = 0; n < 1500; ++n) esp += n % 128 % 3 != 0 ? 1 : 0;
            EXPECT_EQ(Count(text, "it was expected and is at the expected location of ICV field"), esp);
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

TEST_F(VrexSecTest, IpSec_NinthSaWordRunsThroughAFullTableAndRepeatsBy128Otherwise) {
    for (const uint32_t sas : {256u, 200u}) {
        SCOPED_TRACE(sas);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenSec("ipsec_sas=" + std::to_string(sas)));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestIpSecOffload(Node, nullptr, &stop), KOP_SUCCESS);
        // The table stays stored in the access layer.
        std::vector<KOP_IPSEC_SA> entries(sas);
        KOP_IPSEC_SA_TABLE table{};
        table.Entries = entries.data();
        ASSERT_EQ(KopGetIpSecSaTable(Node->Handle, &table), KOP_SUCCESS);
        EXPECT_EQ(table.Word, sas);
        EXPECT_EQ(table.Extra[0], 1);
        EXPECT_EQ(table.Extra[1], 1);
        for (uint32_t d = 0; d < sas; ++d) {
            EXPECT_EQ(entries[d].Address[3], sas == 256 ? d + 1 : d % 128 + 1) << d;
            EXPECT_EQ(entries[d].Spi, d + 1);
            EXPECT_EQ(entries[d].Mode, d % 3);
        }
    }
}

// ---- IPsec with segmentation ----

TEST_F(VrexSecTest, IpSecWithTso_EverySegmentTheDeviceCutsMatchesTheSoftwareSegment) {
    ASSERT_NO_FATAL_FAILURE(OpenSec(""));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestIpSecWithTsoOffload(Node, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Device().FramesSegmented, 1500u);
    // Frames of up to 1,842 bytes at 512-byte segments: most are cut in several.
    EXPECT_GT(Device().SegmentsSent, 2 * Device().FramesSegmented);
    EXPECT_EQ(Device().OffloadMode, 0u);
    EXPECT_EQ(Node->Handle->TcpSegmentSize, 0u);
}

TEST_F(VrexSecTest, IpSecWithTso_ASegmentWithAWrongSequenceFails) {
    ASSERT_NO_FATAL_FAILURE(OpenSec("tso_bad_sequence=bad"));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestIpSecWithTsoOffload(Node, nullptr, &stop), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(Device().OffloadMode, 0u);
}

}  // namespace

}  // namespace vrexsec_test
