// The emulated gigabit adapter's VF end of the mailbox and its PF responder
// (emu/devices/tamb/tambvfmbx.h): the buffer both ends share, its ownership bits, the indications
// that clear when read, the responder's answers and its fault knobs. The VF's accesses are made as
// its window passes them on; the PF's registers as software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambvfmbx_test {

using namespace emu;

namespace {

constexpr uint32_t kPfControl = 0x0C00, kCause = 0x0C80, kPfMemory = 0x0800;
constexpr uint32_t kVfControl = 0x0C40, kVfMemory = 0x0800;

std::string ZaltuMachine(const std::string& keys) {
    return "function 0:7:0.0 vendor=0x7A4E device=0x0A20 bar0=mem32:0xC0000000:0x20000 model=tamb " + keys + "\n";
}

class EmuTambVfMbxTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "") {
        Host.reset();
        Host = std::make_unique<TestHost>(ZaltuMachine(keys));
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Pf() {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model);
    }
    uint32_t VfRead(uint32_t vf, uint32_t offset) { return TambVfMbxRead(Pf(), vf, offset); }
    void VfWrite(uint32_t vf, uint32_t offset, uint32_t value) { TambVfMbxWrite(Pf(), vf, offset, value); }
    // The VF takes the buffer, writes the words and posts them.
    void VfPost(uint32_t vf, const std::vector<uint32_t>& words) {
        VfWrite(vf, kVfControl, 0x04);
        ASSERT_NE(VfRead(vf, kVfControl) & 0x04, 0u);
        for (uint32_t i = 0; i < words.size(); ++i) VfWrite(vf, kVfMemory + 4 * i, words[i]);
        VfWrite(vf, kVfControl, 0x01);
    }
    std::unique_ptr<TestHost> Host;
};

TEST_F(EmuTambVfMbxTest, BothEndsShareTheBufferAndExcludeEachOther) {
    Start();
    VfWrite(3, kVfControl, 0x04);
    EXPECT_EQ(VfRead(3, kVfControl), 0x04u);
    // The PF cannot take the buffer the VF holds.
    Pf().WriteDword(kPfControl + 12, 0x08);
    EXPECT_EQ(Pf().ReadDword(kPfControl + 12) & 0x08, 0u);
    VfWrite(3, kVfMemory + 8, 0xABCD);
    EXPECT_EQ(Pf().ReadDword(kPfMemory + 64 * 3 + 8), 0xABCDu);
    // A write without the bit gives it back; then the PF holds it and the VF is refused.
    VfWrite(3, kVfControl, 0);
    Pf().WriteDword(kPfControl + 12, 0x08);
    ASSERT_EQ(Pf().ReadDword(kPfControl + 12) & 0x08, 0x08u);
    VfWrite(3, kVfControl, 0x04);
    EXPECT_EQ(VfRead(3, kVfControl), 0x08u);
    // The PF's message waits for the attached VF, which sees it once and acknowledges it.
    Pf().WriteDword(kPfMemory + 64 * 3, 0x77);
    Pf().WriteDword(kPfControl + 12, 0x01);
    EXPECT_EQ(VfRead(3, kVfControl), 0x10u);
    EXPECT_EQ(VfRead(3, kVfControl), 0u);
    EXPECT_EQ(VfRead(3, kVfMemory), 0x77u);
    EXPECT_EQ(Pf().ReadDword(kCause), 0u);
    VfWrite(3, kVfControl, 0x02);
    EXPECT_EQ(Pf().ReadDword(kCause), 1u << 19);
    EXPECT_TRUE(Pf().Brindo->VfInbox[3].empty());  // the scripted VF stood aside
}

TEST_F(EmuTambVfMbxTest, TheResponderAnswersEachRequest) {
    struct Case {
        const char* Name;
        std::vector<uint32_t> Request;
        uint32_t Header;  // of the reply
    };
    // After the reset the VF is clear to send (0x20000000).
    const Case cases[] = {
        {"address", {2, 0x44332211, 0x6655}, 0xA0000002},
        {"multicast", {0x3 | 2 << 16, 0x0BBB0AAA}, 0xA0020003},
        {"vlan", {0x10004, 100}, 0xA0010004},
        {"largest packet", {5, 9018}, 0xA0000005},
        {"promiscuous", {0x20006}, 0xA0020006},
    };
    Start();
    Pf().WriteDword(0x5400 + 8 * 2, 0x33221100);
    Pf().WriteDword(0x5404 + 8 * 2, 0x80005544);
    VfPost(2, {1});
    EXPECT_EQ(VfRead(2, kVfControl), 0x30u);  // acknowledged and answered
    EXPECT_EQ(VfRead(2, kVfMemory), 0x80000001u);
    EXPECT_EQ(VfRead(2, kVfMemory + 4), 0x33221100u);
    EXPECT_EQ(VfRead(2, kVfMemory + 8) & 0xFFFF, 0x5544u);
    EXPECT_EQ(Pf().ReadDword(kCause), 0u);  // the responder took the message
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VfPost(2, c.Request);
        EXPECT_EQ(VfRead(2, kVfControl), 0x30u);
        EXPECT_EQ(VfRead(2, kVfMemory), c.Header);
        const std::vector<uint32_t>& taken = Pf().VfMbx->Peers[2].Messages.back();
        EXPECT_EQ(std::vector<uint32_t>(taken.begin(), taken.begin() + c.Request.size()), c.Request);
    }
    EXPECT_EQ(Pf().VfMbx->Peers[2].Address, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    // A type the responder does not know is left to the PF's software.
    VfPost(2, {0x42, 7});
    EXPECT_EQ(VfRead(2, kVfControl), 0u);
    EXPECT_EQ(Pf().ReadDword(kCause), 1u << 2);
    EXPECT_EQ(Pf().ReadDword(kPfMemory + 64 * 2 + 4), 7u);
}

TEST_F(EmuTambVfMbxTest, KnobsRefuseSilenceAndHoldTheResetIndication) {
    struct Case {
        const char* Keys;
        uint32_t Request;
        uint32_t Control;  // the VF's bits after posting it
        uint32_t Header;   // word 0 of the buffer afterwards
    };
    const Case cases[] = {
        {"vf_reset_reply=refused", 1, 0x30, 0x40000001},
        {"vf_request=refused", 2, 0x30, 0x40000002},
        {"vf_request=refused", 6, 0x30, 0x40000006},
        {"vf_ack=never", 2, 0, 2},
        {"vf_pf_reset=stuck", 1, 0x70, 0x80000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        VfPost(0, {c.Request});
        EXPECT_EQ(VfRead(0, kVfControl), c.Control);
        EXPECT_EQ(VfRead(0, kVfMemory), c.Header);
    }
}

TEST_F(EmuTambVfMbxTest, ScriptedRepliesReplaceTheResponders) {
    Start();
    TambVfMbxScript(Pf(), 1, {{.Acknowledge = true, .Answer = true, .Words = {0x12345678, 9}},
                              {.Acknowledge = false, .Answer = false, .Words = {}}});
    VfPost(1, {0x99});
    EXPECT_EQ(VfRead(1, kVfControl), 0x30u);
    EXPECT_EQ(VfRead(1, kVfMemory), 0x12345678u);
    VfPost(1, {2});
    EXPECT_EQ(VfRead(1, kVfControl), 0u);
    EXPECT_EQ(Pf().VfMbx->Peers[1].Messages.size(), 2u);
}

TEST_F(EmuTambVfMbxTest, OnlyPfsWithAMailboxHaveTheVfEnd) {
    Start();
    EXPECT_NE(Pf().VfMbx, nullptr);
    Host = std::make_unique<TestHost>(
        "function 0:7:0.0 vendor=0x7A4E device=0x0A04 bar0=mem32:0xC0000000:0x20000 model=tamb\n");
    EXPECT_EQ(Pf().VfMbx, nullptr);
    EXPECT_EQ(VfRead(0, kVfControl), 0u);
}

TEST_F(EmuTambVfMbxTest, BadKnobsRefuseTheLine) {
    for (const char* keys : {"vf_ack=late", "vf_request=never", "vf_reset_reply=stuck", "vf_pf_reset=1"}) {
        SCOPED_TRACE(keys);
        TestHost dir;
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = ZaltuMachine(keys);
        std::string error;
        EXPECT_EQ(EmuHost::Create(options, &error), nullptr);
    }
}

}  // namespace

}  // namespace emutambvfmbx_test
