// The gigabit interrupt test against the emulated adapter: every cause of the MAC id latched when
// set, the MSI message delivered, a cause that does not latch and a message that never arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d_irq.h"
#include "devices/emumsi.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagirq_test {

constexpr uint32_t kIcr = 0xC0, kIms = 0xD0;

class TambDiagIrqTest : public TambDiagNodeTest {
protected:
    void OpenNode(uint16_t device, const std::string& keys) {
        Open(device, keys, true, 0);  // the message pages are DMA memory: the support driver is loaded
    }
    uint32_t MsiControl() {
        const emu::EmuPciFunction& pci = Model().Pci();
        return pci.Read(emu::EmuCapabilityOffset(pci, emu::kEmuCapMsi), 4);
    }
    uint32_t RunInterruptTest(std::vector<std::string>* lines = nullptr) {
        DebugLogCapture log;
        log.Start(Host->host(), 0x900000 | 0x100000);
        const uint32_t status = Node->Functions.VrexFuncTestAdapterInterrupt(Node);
        if (lines != nullptr) *lines = log.Lines(Host->host());
        return status;
    }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(TambDiagIrqCauses, CauseSetPerMacId) {
    struct Case {
        uint64_t MacId;
        uint32_t Bits;
    };
    const Case cases[] = {{0, 0},           {1, 0x1FF},        {2, 0xDF},          {3, 0x6DF},
                          {5, 0xDF},        {6, 0x6DF},        {7, 0x196DF},       {31, 0x782D7},
                          {52, 0x3F92FF},   {53, 0x196DF},     {63, 0x17F47EDF},   {64, 0x57D4FBFD},
                          {70, 0x196DF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.MacId);
        EXPECT_EQ(_VrexTambInterruptCauseBits(c.MacId), c.Bits);
        uint8_t selection[32] = {};
        _VrexTambGetInterruptCauseSet(c.MacId, selection);
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(selection[i] != 0, ((c.Bits >> i) & 1) != 0) << i;
    }
}

// Every MAC id's causes latch and, where the adapter has its MSI capability (MAC ids 20 and above)
// and but on MAC ids 53 and 54, their MSI messages arrive; the test
// leaves the causes masked and clear and the MSI capability as it found it.
TEST_F(TambDiagIrqTest, PassesOnAGoodAdapter) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        bool Msi;
    };
    const Case cases[] = {
        {"oket", 0x0A01, "", false},      {"rimba", 0x0A02, "", false},  {"tula", 0x0A04, "", false},
        {"mokvlan", 0x0A13, "", true},    {"gormlan", 0x0A16, "", false}, {"brindo", 0x0A1F, "", true},
        {"zaltu", 0x0A20, "", true},      {"yelk", 0x0A24, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        const uint32_t control = MsiControl();
        std::vector<std::string> lines;
        EXPECT_EQ(RunInterruptTest(&lines), KOP_SUCCESS);
        const uint32_t bits = _VrexTambInterruptCauseBits(KopGetMacType(Node->Handle));
        EXPECT_EQ(Model().IrqTest->CausesSet, static_cast<uint64_t>(std::popcount(bits)) * (c.Msi ? 2 : 1));
        EXPECT_EQ(Model().IrqTest->MsiSent, c.Msi ? static_cast<uint64_t>(std::popcount(bits)) : 0u);
        EXPECT_FALSE(HasLine(lines, "Failed"));
        EXPECT_EQ(Model().Peek(kIms), 0u);
        EXPECT_EQ(Model().Peek(kIcr), 0u);
        EXPECT_EQ(MsiControl(), control);
    }
}

TEST_F(TambDiagIrqTest, CauseThatDoesNotLatchFails) {
    OpenNode(0x0A04, "irq_latch=lost:1@3");
    std::vector<std::string> lines;
    EXPECT_EQ(RunInterruptTest(&lines), VREX_INTERRUPT_TEST_FAILED);
    // The fourth cause of the set (bit 3) is the one lost; the test stops there, without MSI.
    EXPECT_TRUE(HasLine(lines, " Failed. The ICR did not respond to the ICS trigger for bit 8"));
    EXPECT_FALSE(HasLine(lines, " Pass 4, Setting ICS"));
    EXPECT_EQ(Model().IrqTest->MsiSent, 0u);
    EXPECT_EQ(Model().Peek(kIms), 0u);
}

TEST_F(TambDiagIrqTest, MessageThatNeverArrivesFails) {
    const struct {
        uint16_t Device;
        uint32_t Status;
    } cases[] = {{0x0A13, VREX_INTERRUPT_TEST_FAILED},
                 {0x0A1F, VREX_INTERRUPT_TEST_FAILED},
                 // MAC ids 53 and 54 stop after the causes: no message is awaited.
                 {0x0A16, KOP_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        OpenNode(c.Device, "irq_deliver=lost:1");
        const uint32_t control = MsiControl();
        std::vector<std::string> lines;
        EXPECT_EQ(RunInterruptTest(&lines), c.Status);
        EXPECT_EQ(HasLine(lines, "Message Received/Expected"), c.Status != KOP_SUCCESS);
        EXPECT_EQ(MsiControl(), control);
        EXPECT_EQ(Model().Peek(kIms), 0u);
    }
}

// The first revision of the later parts runs with bit 4 of the general interrupt control clear and
// gets it back afterwards.
TEST_F(TambDiagIrqTest, FirstRevisionRestoresGeneralControl) {
    std::string line = TambFunctionOf(0x0A24);
    line.replace(line.find("revision=1"), 10, "revision=0");
    ASSERT_NO_FATAL_FAILURE(OpenLines(line + "\n", true, 0));
    ASSERT_EQ(Node->Handle->Ids.RevisionId, 0);
    EXPECT_EQ(RunInterruptTest(), KOP_SUCCESS);
}

// A node without MSI-X vector records passes without a vector walk; with records (an MSI-X
// capability and the table's BAR on the line) the controller's walk runs.
TEST_F(TambDiagIrqTest, MsiXWithoutVectorRecordsPasses) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"tula", 0x0A04, "", KOP_SUCCESS},
        {"brindo", 0x0A1F, "", KOP_SUCCESS},
        {"zaltu", 0x0A20, "", KOP_SUCCESS},
        {"zaltu with MSI-X", 0x0A20, "caps=pm,msi,msix@0x70,pcix@0xE4 bar3=mem32:0xF0200000:0x4000", KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string line = TambFunctionOf(c.Device);
        if (*c.Keys != 0) line.replace(line.find("caps=pm,msi,pcix@0xE4"), 21, c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenLines(line + "\n", true, 0));
        EXPECT_EQ(Node->Functions.VrexFuncTestAdapterMsiXInterrupts(Node), c.Status);
        EXPECT_EQ(Node->MsiXVectors, nullptr);
        EXPECT_EQ(Node->MsiXMessagePage, nullptr);
    }
}

// ---- the MSI-X vector walks ----

constexpr uint32_t kCtrlExt = 0x18, kIvar = 0xE4, kGpie = 0x1514, kEims = 0x1524, kEiac = 0x152C;

// The device's function line with an MSI-X capability of `vectors` entries and the table's BAR (the
// third memory BAR, where the family's parts have it).
std::string MsixLine(uint16_t device, uint32_t vectors, const std::string& keys) {
    std::string line = TambFunctionOf(device);
    line.replace(line.find("caps=pm,msi,pcix@0xE4"), 21, "caps=pm,msi,msix@0x70,pcix@0xE4");
    return line + " bar3=mem32:0xF0200000:0x4000 msix_vectors=" + std::to_string(vectors) + (keys.empty() ? "" : " " + keys) +
           "\n";
}

class TambDiagMsixTest : public TambDiagIrqTest {
protected:
    void OpenMsix(uint16_t device, uint32_t vectors, const std::string& keys = "") {
        OpenLines(MsixLine(device, vectors, keys), true, 0);
    }
    uint32_t MsixCapability() { return emu::EmuCapabilityOffset(Model().Pci(), emu::kEmuCapMsiX); }
    // What the walks must leave as they found it: the table, the capability's control, the registers
    // they set.
    struct Kept {
        std::vector<uint32_t> Table;
        uint32_t Control, CtrlExt, Ivar, Gpie, Eims, Eiac;
        bool operator==(const Kept&) const = default;
    };
    Kept Keep() {
        emu::EmuTambModel& m = Model();
        return {m.IrqTest->MsixTable, m.Pci().Read(MsixCapability(), 4), m.Peek(kCtrlExt), m.Peek(kIvar),
                m.Peek(kGpie),        m.Peek(kEims),                     m.Peek(kEiac)};
    }
};

TEST_F(TambDiagMsixTest, Table_InTheThirdMemoryBarMappedByTheOpen) {
    OpenMsix(0x0A20, 25);
    const uint32_t table = Model().Pci().Read(MsixCapability() + 4, 4);
    EXPECT_EQ(table, 3u);  // BAR register 3, offset 0
    EXPECT_EQ(Node->Handle->MsixTablePhysical, 0xF0200000u);
    ASSERT_NE(Node->Handle->MsixTable, 0u);
    // A table word written through the mapped window is the model's.
    ASSERT_EQ(KopWriteMsixMemory32(Node->Handle, 4 * 2 + 2, 0x12345678), KOP_SUCCESS);
    EXPECT_EQ(Model().IrqTest->MsixTable[4 * 2 + 2], 0x12345678u);
}

// Every vector fires into its own slot; the walk leaves the table, the interrupt mode and the
// registers it set as it found them, and gives the vector records and message page back.
TEST_F(TambDiagMsixTest, EveryVectorFiresAndAllIsPutBack) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t TableSize;
        uint32_t Fired;  // messages at least
    } cases[] = {
        {"kesso", 0x0A10, 10, 25},  // 5 vectors, each through the 5 causes
        {"brindo", 0x0A1F, 10, 19},  // 10, then 9 with auto-clear
        {"zaltu", 0x0A20, 25, 25},
        {"zaltu, a table of 5", 0x0A20, 5, 5},
        {"yelk", 0x0A24, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenMsix(c.Device, c.TableSize);
        // A driver's own table and settings, which the walk must put back.
        KopWriteMsixMemory32(Node->Handle, 1, 0xABCD);
        KopWriteMacRegister32(Node->Handle, kIvar, 0x00000123);
        KopWriteMacRegister32(Node->Handle, kGpie, 0x00000004);
        KopWriteMacRegister32(Node->Handle, kEiac, 0x00000002);
        const Kept before = Keep();
        EXPECT_EQ(Node->Functions.VrexFuncTestAdapterMsiXInterrupts(Node), KOP_SUCCESS);
        EXPECT_GE(Model().IrqTest->MsixSent, c.Fired);
        // The adapter was reset and stopped around the walk; the walk's own changes are undone.
        const Kept after = Keep();
        EXPECT_EQ(after.Table, before.Table);
        EXPECT_EQ(after.Control, before.Control);
        EXPECT_EQ(after.CtrlExt & 0x80000000u, before.CtrlExt & 0x80000000u);
        EXPECT_EQ(after.Eims, 0u);
        EXPECT_EQ(Node->MsiXVectors, nullptr);
        EXPECT_EQ(Node->MsiXMessagePage, nullptr);
    }
}

TEST_F(TambDiagMsixTest, RegistersTheWalksSetArePutBack) {
    // The kesso's CTRL_EXT bit 31 and cause map, the zaltu's general control and auto-clear.
    OpenMsix(0x0A10, 10);
    KopResetAdapter(Node->Handle);
    const uint32_t ctrl_ext = Model().Peek(kCtrlExt), ivar = Model().Peek(kIvar);
    ASSERT_EQ(ctrl_ext & 0x80000000u, 0u);
    EXPECT_EQ(_VrexKessoTestMsiX(Node), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kCtrlExt), ctrl_ext);
    EXPECT_EQ(Model().Peek(kIvar), ivar);
    OpenMsix(0x0A20, 25);
    VrexAllocateMsiXVectors(Node);
    KopWriteMacRegister32(Node->Handle, kGpie, 0x00000004);
    KopWriteMacRegister32(Node->Handle, kEiac, 0x00000002);
    EXPECT_EQ(_VrexZaltuTestMsiX(Node), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kGpie), 0x00000004u);
    EXPECT_EQ(Model().Peek(kEiac), 0x00000002u);
    EXPECT_EQ(Model().Peek(kEims), 0u);
    _VrexFreeMsiXVectors(Node);
}

// A message that never arrives, or causes its message does not auto-clear, fail the walk, which
// still puts everything back.
TEST_F(TambDiagMsixTest, LostMessageFails) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t TableSize;
        const char* Keys;
    } cases[] = {
        {"kesso", 0x0A10, 10, "irq_deliver=lost@7"},
        {"brindo", 0x0A1F, 10, "irq_deliver=lost@3"},
        {"brindo, auto-clear pass", 0x0A1F, 10, "irq_deliver=lost@12"},
        {"zaltu", 0x0A20, 25, "irq_deliver=lost@20"},
        {"yelk", 0x0A24, 5, "irq_deliver=lost"},
        {"brindo, causes not auto-cleared", 0x0A1F, 10, "irq_auto_clear=never"},
        {"zaltu, causes not auto-cleared", 0x0A20, 25, "irq_auto_clear=never"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenMsix(c.Device, c.TableSize, c.Keys);
        const Kept before = Keep();
        EXPECT_EQ(Node->Functions.VrexFuncTestAdapterMsiXInterrupts(Node), VREX_INTERRUPT_TEST_FAILED);
        const Kept after = Keep();
        EXPECT_EQ(after.Table, before.Table);
        EXPECT_EQ(after.Control, before.Control);
        EXPECT_EQ(Node->MsiXVectors, nullptr);
    }
}

}  // namespace tambdiagirq_test
