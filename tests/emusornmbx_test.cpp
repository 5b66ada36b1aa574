// The emulated switch chip's mailboxes: the PF-VF memory one chip keeps for both sides, the
// control bits each side raises at the other, and the scripted switch manager behind the PF's
// second mailbox.
#include <gtest/gtest.h>

#include <string>

#include "devices/sorn/sornmbx.h"
#include "devices/sorn/sornmodel.h"
#include "support/sornmodule.h"

namespace emusornmbx_test {

using emu::EmuSornModel;
namespace reg = emu::sornreg;

class EmuSornMbxTest : public SornModuleTest {
protected:
    void Build(const std::string& lines) {
        Host = std::make_unique<TestHost>(lines);
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuSornModel& PfModel() { return Model(3); }
    EmuSornModel& VfModel() { return Model(4); }
    static uint32_t Word(uint32_t index) { return index * 4; }
};

TEST_F(EmuSornMbxTest, PfAndVfShareOneMemoryAndRaiseEachOthersEvents) {
    Build(PfLine() + VfLine());
    EmuSornModel& pf = PfModel();
    EmuSornModel& vf = VfModel();
    pf.WriteRegister(0, Word(0x18008), 4, 0x11112222);  // the VF's half, seen from the PF
    vf.WriteRegister(0, Word(0x20), 4, 0x33334444);     // the PF's half, seen from the VF
    EXPECT_EQ(vf.ReadRegister(0, Word(0x28), 4), 0x11112222u);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18000), 4), 0x33334444u);
    pf.WriteRegister(0, Word(0x18010), 4, 0x55);  // VF 1's memory: not VF 0's
    for (uint32_t k = 0; k < 16; ++k) EXPECT_NE(vf.ReadRegister(0, Word(0x20 + k), 4), 0x55u) << k;
    // The VF's words 0x28/0x29 are mailbox memory, not MAC words.
    EXPECT_EQ(vf.ReadRegister(0, Word(0x29), 4), 0u);

    pf.WriteRegister(0, Word(0x18800), 4, 0x2);
    EXPECT_EQ(vf.ReadRegister(0, Word(0x10), 4), reg::kMbxPosted);
    vf.WriteRegister(0, Word(0x10), 4, 0x18 | 0x4);  // clears its events, acknowledges the PF
    EXPECT_EQ(vf.ReadRegister(0, Word(0x10), 4), 0u);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18800), 4), reg::kMbxTaken);
    vf.WriteRegister(0, Word(0x10), 4, 0x3A);  // connect
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18800), 4), reg::kMbxPosted | reg::kMbxTaken);
    pf.WriteRegister(0, Word(0x18800), 4, 0x18);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18800), 4), 0u);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18801), 4), 0u);  // VF 1's control saw nothing
    EXPECT_EQ(pf.Chip().Mailboxes.VfLastControl[0], 0x3Au);
}

TEST_F(EmuSornMbxTest, SwitchManagerShakesHandsAndAnswersTheMapRequest) {
    Build(PfLine("lport_map=0xFFF00010"));
    EmuSornModel& pf = PfModel();
    pf.WriteRegister(0, Word(0x18600), 4, 0x00010000);  // start-up header, no version
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18400), 4), 0x00010001u);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18842), 4), reg::kMbxPosted);
    pf.WriteRegister(0, Word(0x18842), 4, 0x18);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18842), 4), 0u);

    // Message 0x100 at ring positions 2 (the first after index 1), then a version-1 header.
    pf.WriteRegister(0, Word(0x18602), 4, 0x100 | 1u << 16);
    pf.WriteRegister(0, Word(0x18600), 4, 0x00011002);
    // Taken up to position 2; the answer (three words) written after the manager's tail.
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18400), 4), 0x00021004u);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18402), 4), 0x100u | 1u << 16 | 8u << 20);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18403), 4), 1u | 4u << 20);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18404), 4), 0xFFF00010u);
    ASSERT_EQ(pf.Chip().Mailboxes.Sm.Received.size(), 1u);

    // Scripted answers: a version-2 header, then a restart.
    pf.Chip().Mailboxes.Sm.Next = emu::EmuSornSmScript::Version2;
    pf.WriteRegister(0, Word(0x18600), 4, 0x00041002);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18400), 4), 0x00022004u);
    pf.Chip().Mailboxes.Sm.Next = emu::EmuSornSmScript::Restart;
    pf.WriteRegister(0, Word(0x18600), 4, 0x00041002);
    EXPECT_EQ(pf.ReadRegister(0, Word(0x18400), 4), 0x00010001u);
}

TEST_F(EmuSornMbxTest, WithoutTheSwitchManagerNothingAnswers) {
    Build(PfLine("switch_manager=0"));
    PfModel().WriteRegister(0, Word(0x18600), 4, 0x00010000);
    EXPECT_EQ(PfModel().ReadRegister(0, Word(0x18400), 4), 0u);
    EXPECT_EQ(PfModel().ReadRegister(0, Word(0x18842), 4), 0u);
    EXPECT_EQ(PfModel().ReadRegister(0, Word(0x18600), 4), 0x00010000u);
}

}  // namespace emusornmbx_test
