// The 10G interrupt tests against the emulated 10G adapter ("model=dravo"), opened through the
// diagnostics library: the MSI test per generation, the olvan and nerit MSI-X vector tests with the
// automatic clearing of causes, what they put back (table entries, vector-allocation registers,
// interrupt mode, GPIE), also after a failure, and the over-temperature and fan alarms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_d_irq.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravoirqtest.h"
#include "devices/dravo/dravomodel.h"
#include "devices/emumsi.h"
#include "emupci.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "support/loglines.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexops.h"

namespace dravodiagirq_test {

namespace {

// Runs the interrupt and alarm diagnostics on an emulated adapter and checks both the verdict and
// the state left behind. A typical test opens a node with a device id, fault keys and a capability
// list, takes a snapshot of what the diagnostic will change, then calls the library through Run,
// which captures its log. The returned status and a log fragment give the verdict, while the
// model's IrqTest counters show which causes were raised and how many messages went out. Tests
// that loop over cases call TearDown and Open for each one, so counters and registers do not carry
// over. The snapshot has to come after Open and before Run.
constexpr uint16_t kOlvan = 0x3010, kNerit = 0x3027, kTovik = 0x3042, kTovikCopper = 0x3040;
constexpr uint16_t kOlvanCopperB = 0x3017, kA1GT = 0x3089;
constexpr uint32_t kPhyInitFlag = 0x80000000;
// Opened for transmit and receive, the adapter's PHY is identified.
constexpr uint32_t kPhyOpen = KOP_INIT_FLASH | KOP_INIT_TXRX;
constexpr const char* kCaps = "pm,msi,msix,pcie";
// Byte offsets into the MAC register space. kIvar is the first of a row of 32-bit registers, so
// register j sits at kIvar + 4 * j.
constexpr uint32_t kEims = 0x880, kEiam = 0x890, kGpie = 0x898, kIvar = 0x900, kEsdp = 0x20;
constexpr uint32_t kVectors = 16;  // the family's MSI-X interrupt mask has 16 bits
// Expected from the alarm check where the adapter has no alarm to read, and from the fan slot on a
// device without the fan test.
constexpr uint32_t kNotImplemented = 0xC86A0003;

// Matches a fragment anywhere in a line and is case-sensitive, so "Failed" does not match
// "failed". An empty capture gives false, which means an EXPECT_FALSE on it also passes when
// nothing was logged.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

class DravoDiagIrqTest : public VrexFamilyNodeTest {
protected:
    // The function at 0:3:0.0 with the capabilities given; olvan keeps its MSI-X table in a third
    // memory BAR.
    void Open(uint16_t device, const std::string& keys = "", const char* caps = kCaps,
              uint32_t flags = KOP_INIT_FLASH) {
        // snprintf cuts an overlong line silently. The text with the third BAR and kCaps fits, but
        // a much longer caps string needs a larger buffer.
        char line[320];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=dravo bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000%s caps=%s",
                      device, device < 0x3020 ? " bar2=mem32:0xF2000000:0x4000" : "", caps);
        OpenNode(line, keys, flags);
    }
    emu::EmuDravoModel& Model() { return ModelAt<emu::EmuDravoModel>(); }
    emu::EmuDravoIrqTestState& Irq() { return *Model().IrqTest; }
    // Reads the dword at the start of a capability: id and next pointer in the low half, message
    // control with its enable bit in the high half. Comparing it before and after a run therefore
    // shows whether MSI or MSI-X was left switched on. Callers ask only for capabilities that
    // their caps string lists.
    uint32_t CapabilityControl(uint8_t id) {
        const emu::EmuPciFunction& pci = Model().Pci();
        return pci.Read(emu::EmuCapabilityOffset(pci, id), 4);
    }
    // Runs a test with the progress and failure lines captured.
    template <class Test>
    uint32_t Run(Test test, std::vector<std::string>* lines = nullptr) {
        DebugLogCapture log;
        // Capture has to start before the test runs, and the lines are copied out while log is
        // still alive. They are kept on success too, since some tests look for progress lines.
        log.Start(Host->host(), 0x900000 | 0x100000);
        const uint32_t status = test(Node);
        std::vector<std::string> written = log.Lines(Host->host());
        if (lines != nullptr) *lines = written;
        return status;
    }
    // Puts a recognisable, masked entry in every slot of the table the test will use.
    void FillTable() {
        // An MSI-X entry is four dwords, the last being vector control with its mask in bit 0.
        // Index 5 gets 0xA5000005 and index 7 gets 1, so the made-up addresses stay masked and
        // cannot send a message. Each value differs by index, which exposes entries restored to
        // the wrong slot.
        for (uint32_t index = 0; index < 4 * kVectors; ++index) {
            ASSERT_EQ(KopWriteMsixMemory32(Node->Handle, index, index % 4 == 3 ? 1 : 0xA5000000 + index), KOP_SUCCESS);
        }
    }
    // Uses the same formula as FillTable, so the two must change together, and it is meaningful
    // only after FillTable has run. The index is printed on a mismatch to show which dword was not
    // put back.
    void ExpectTableRestored() {
        for (uint32_t index = 0; index < 4 * kVectors; ++index) {
            uint32_t value = 0;
            ASSERT_EQ(KopReadMsixMemory32(Node->Handle, index, &value), KOP_SUCCESS);
            EXPECT_EQ(value, index % 4 == 3 ? 1 : 0xA5000000 + index) << index;
        }
    }
};

// ---- the table ----

TEST_F(DravoDiagIrqTest, TableHoldsTheTests) {
    // The failed fan is set at open so that the alarm check further down has a fault to report
    // through the fan slot.
    Open(KOP_DRAVO_DEVICE_DIAG_FAN, "fan=failed", kCaps, kPhyOpen);
    // The alarm slot is filled for the PHY when the node was opened for transmit and receive.
    Node->InitFlags |= kPhyInitFlag;
    ASSERT_EQ(_VrexDravoInitAdapterFunctions(Node), KOP_SUCCESS);
    const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
    EXPECT_EQ(t.VrexFuncTestAdapterInterrupt, _VrexDravoTestAdapterInterrupt);
    EXPECT_EQ(t.VrexFuncTestAdapterMsiXInterrupts, _VrexDravoTestMsiXInterrupts);
    EXPECT_EQ(t.VrexFuncTestFanFailure, _VrexDravoTestFanFailureSlot);
    EXPECT_EQ(t.VrexFuncCheckHwAlarm, _VrexDravoCheckHwAlarm);
    // On the fan device the alarm check is the fan test, through its slot.
    EXPECT_EQ(VrexCheckHwAlarm(Node), VREX_ONBOARD_FAN_HAS_FAILED);

    // The alarm slot by PHY type.
    const struct {
        uint32_t PhyType;
        bool Filled;
    } cases[] = {{dravo_phy_tn, true},       {dravo_phy_copper_t, true}, {dravo_phy_ext_t, true},
                 {dravo_phy_ext_1g_t, true}, {dravo_phy_fw, true},       {dravo_phy_kr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.PhyType);
        // Overwrites the type in the library's own state and builds the table again. The kr case
        // comes last, after five that fill the slot, so its null also shows that a rebuild empties
        // a slot filled earlier.
        _KopDravoGetFamilyState(Node->Handle)->hw.phy.type = c.PhyType;
        ASSERT_EQ(_VrexDravoInitAdapterFunctions(Node), KOP_SUCCESS);
        EXPECT_EQ(Node->Functions.VrexFuncCheckHwAlarm != nullptr, c.Filled);
    }
}

// ---- MSI ----

TEST(DravoDiagIrqCauses, BitThirtyOneOnlyOnOlvan) {
    // The selection holds one byte per cause bit. Bits 0 to 19 and bit 30 make 0x400FFFFF, and bit
    // 31 on top makes 0xC00FFFFF, the masks that the MSI test below expects to see written.
    const struct {
        uint64_t Code;
        bool Bit31;
    } cases[] = {{0x30001, true}, {0x30002, false}, {0x30007, false}, {0x30064, false}};
    for (const auto& c : cases) {
        uint8_t selection[32] = {};
        _VrexDravoGetMsiCauseSet(c.Code, selection);
        for (uint32_t i = 0; i < 20; ++i) EXPECT_NE(selection[i], 0) << i;
        for (uint32_t i = 20; i < 30; ++i) EXPECT_EQ(selection[i], 0) << i;
        EXPECT_NE(selection[30], 0);
        EXPECT_EQ(selection[31] != 0, c.Bit31) << std::hex << c.Code;
    }
}

// Each cause should give one message: 0xC00FFFFF has 22 bits set, so olvan sends 22, and
// 0x400FFFFF has 21 for the other two. The count of MSI-X messages must stay zero, or the causes
// went out by the wrong route.
TEST_F(DravoDiagIrqTest, MsiPassesOnEveryGeneration) {
    const struct {
        uint16_t Device;
        uint32_t Causes;
    } cases[] = {{kOlvan, 0xC00FFFFF}, {kNerit, 0x400FFFFF}, {kTovik, 0x400FFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        // The first pass calls this before anything has been opened, and the framework calls it
        // once more after the body, so the fixture's TearDown must accept both.
        TearDown();
        Open(c.Device);
        const uint32_t msi = CapabilityControl(emu::kEmuCapMsi), msix = CapabilityControl(emu::kEmuCapMsiX);
        std::vector<std::string> lines;
        EXPECT_EQ(Run(_VrexDravoTestAdapterInterrupt, &lines), KOP_SUCCESS);
        EXPECT_FALSE(HasLine(lines, "Failed"));
        EXPECT_EQ(Irq().CausesWritten, c.Causes);
        EXPECT_EQ(Irq().MsiSent, static_cast<uint64_t>(std::popcount(c.Causes)));
        EXPECT_EQ(Irq().MsiXSent, 0u);
        // The causes are raised with GPIE bit 30 set, and GPIE is put back after.
        EXPECT_EQ(Irq().GpieAtCauses & 0x40000000u, 0x40000000u);
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsi), msi);
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsiX), msix);
        EXPECT_EQ(Model().Peek(kGpie), 0u);
        // No interrupt may stay enabled in the mask once the vectors are gone.
        EXPECT_EQ(Model().Peek(kEims), 0u);
        EXPECT_EQ(Node->MsiMessagePage, nullptr);  // freed with the vectors
    }
}

// Without an MSI capability the test reports success and says so in the log. The zero cause count
// tells this skip from a real pass.
TEST_F(DravoDiagIrqTest, MsiUnsupportedPassesWithoutRaisingCauses) {
    Open(kNerit, "", "pm,msix,pcie");
    std::vector<std::string> lines;
    EXPECT_EQ(Run(_VrexDravoTestAdapterInterrupt, &lines), KOP_SUCCESS);
    EXPECT_TRUE(HasLine(lines, "MSI test is unsupported."));
    EXPECT_EQ(Irq().CausesSet, 0u);
}

// The two faults break different steps: a cause that does not latch is caught at the trigger,
// while a lost message shows up as a mismatch between received and expected. Both must end in the
// same status, with the capability and GPIE put back.
TEST_F(DravoDiagIrqTest, MsiFailures) {
    const struct {
        const char* Keys;
        const char* Line;
    } cases[] = {{"irq_latch=lost:1@2", "did not respond to the ICS trigger"},
                 {"irq_deliver=lost:1@5", "Message Received/Expected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kNerit, c.Keys);
        const uint32_t msi = CapabilityControl(emu::kEmuCapMsi);
        std::vector<std::string> lines;
        EXPECT_EQ(Run(_VrexDravoTestAdapterInterrupt, &lines), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_TRUE(HasLine(lines, c.Line));
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsi), msi);
        EXPECT_EQ(Model().Peek(kGpie), 0u);
    }
}

// ---- MSI-X ----

TEST_F(DravoDiagIrqTest, MsiXPassesAndPutsEverythingBack) {
    // StaleAutoMask defaults to 0, so only the last row, which names a value, starts with EIAM
    // set.
    const struct {
        uint16_t Device;
        uint64_t Messages;  // olvan sends every vector twice: plain, then with auto-clear
        const char* Line;
        uint32_t StaleAutoMask = 0;  // EIAM as found; the test's reset clears it
    } cases[] = {{kOlvan, 2 * kVectors, "Starting auto-clear test"},
                 {kNerit, kVectors, "16 MSIx vectors enabled by PCI-E 0x72"},
                 {kTovik, kVectors, "Starting MSIx auto-clear test"},
                 // Found with every vector auto-masked (GPIE bit 30 is set for the test): without the
                 // reset first, the auto-clear pass would find every vector masked.
                 {kOlvan, 2 * kVectors, "Starting auto-clear test", 0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << " EIAM " << c.StaleAutoMask);
        TearDown();
        Open(c.Device);
        FillTable();
        // Written after Open, so the value is still in place when the test starts.
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, kEiam, c.StaleAutoMask), KOP_SUCCESS);
        const uint32_t msi = CapabilityControl(emu::kEmuCapMsi), msix = CapabilityControl(emu::kEmuCapMsiX);
        std::vector<std::string> lines;
        EXPECT_EQ(Run(_VrexDravoTestMsiXInterrupts, &lines), KOP_SUCCESS);
        EXPECT_FALSE(HasLine(lines, "Failed"));
        EXPECT_TRUE(HasLine(lines, c.Line));
        EXPECT_EQ(Irq().MsiXSent, c.Messages);
        // It is 16 in every row, even for olvan with its 32 messages, because olvan's first pass
        // does not use automatic clearing.
        EXPECT_EQ(Irq().AutoCleared, uint64_t{kVectors});
        EXPECT_EQ(Irq().GpieAtCauses & 0xC0000010u, 0xC0000010u);
        ExpectTableRestored();
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsi), msi);
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsiX), msix);
        EXPECT_EQ(Model().Peek(kGpie), 0u);  // not left at 0xC0000010
        // Covers sixteen registers, 0x900 to 0x93C. One left non-zero would still route causes to
        // vectors that have been freed.
        for (uint32_t j = 0; j < kVectors; ++j) EXPECT_EQ(Model().Peek(kIvar + 4 * j), 0u) << j;
        EXPECT_EQ(Node->MsiXVectors, nullptr);
    }
}

// With four vectors, one cause is raised for each, bits 0 to 3, which gives 0xF. Raising all
// sixteen would target table entries that the capability does not offer.
TEST_F(DravoDiagIrqTest, NeritTestsOnlyTheVectorsTheCapabilityHas) {
    Open(kNerit, "msix_vectors=4");
    std::vector<std::string> lines;
    EXPECT_EQ(Run(_VrexDravoTestMsiXInterrupts, &lines), KOP_SUCCESS);
    EXPECT_TRUE(HasLine(lines, "4 MSIx vectors enabled by PCI-E 0x72"));
    EXPECT_EQ(Irq().MsiXSent, 4u);
    EXPECT_EQ(Irq().CausesWritten, 0xFu);
}

// Where a fault lands decides which check catches it. Olvan sends 16 plain messages first, so a
// delivery fault at 3 hits the plain pass and one at 20 hits the auto-clear pass. The
// irq_autoclear fault needs no such offset, as clearing happens only in the second pass. Whatever
// fails, the table, both capabilities and the registers must match the state before the run.
TEST_F(DravoDiagIrqTest, MsiXFailuresStillPutEverythingBack) {
    const struct {
        uint16_t Device;
        const char* Keys;
        const char* Line;
    } cases[] = {
        {kOlvan, "irq_latch=lost:1@3", "EICR is"},
        {kOlvan, "irq_deliver=lost:1@3", "MSI-X Interrupt Test: Failed. Message Received/Expected"},
        {kOlvan, "irq_deliver=lost:1@20", "Failed Auto-Clear test."},
        {kOlvan, "irq_autoclear=stuck:1@5", "Failed Auto-Clear test."},
        // A message that never lands while its cause clears: only the count of vectors passed shows it.
        {kOlvan, "irq_deliver=dropped:1@20", "Failed Auto-Clear test."},
        {kNerit, "irq_deliver=lost:1@3", " MSIx Table[3] DWORD3 = 0x00000000"},
        {kNerit, "irq_autoclear=stuck:1", "InterruptRegister = 0x00000001 (should be 0)."},
        {kNerit, "irq_latch=lost:1@7", "Vectors test 7 out of 16."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(c.Device, c.Keys, kCaps, kPhyOpen);
        FillTable();
        const uint32_t msi = CapabilityControl(emu::kEmuCapMsi), msix = CapabilityControl(emu::kEmuCapMsiX);
        std::vector<std::string> lines;
        EXPECT_EQ(Run(_VrexDravoTestMsiXInterrupts, &lines), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_TRUE(HasLine(lines, c.Line));
        ExpectTableRestored();
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsi), msi);
        EXPECT_EQ(CapabilityControl(emu::kEmuCapMsiX), msix);
        EXPECT_EQ(Model().Peek(kGpie), 0u);
        EXPECT_EQ(Model().Peek(kEims), 0u);
        EXPECT_EQ(Node->MsiXVectors, nullptr);
    }
}

TEST_F(DravoDiagIrqTest, NeritMessageWaitsWhileItsEntryIsMasked) {
    Open(kNerit);
    std::vector<std::string> lines;
    EXPECT_EQ(Run(_VrexDravoTestMsiXInterrupts, &lines), KOP_SUCCESS);
    // Each vector is pending (its bit in PBACL) until its entry is unmasked.
    EXPECT_TRUE(HasLine(lines, " Reading PBACL = 0x00000001"));
    // Bit 15, the last of the 16 vectors. Together with bit 0 above it shows that the walk covers
    // both ends of the table.
    EXPECT_TRUE(HasLine(lines, " Reading PBACL = 0x00008000"));
    // Nothing is left pending, so each message that was held back went out once its entry was
    // unmasked.
    EXPECT_EQ(Irq().Pending, 0u);
}

// Unlike the MSI test, which passes when MSI is absent, this one returns a status of its own. No
// cause may be raised and no message page may stay allocated on this early exit.
TEST_F(DravoDiagIrqTest, MsiXWithoutVectorsIsNotSupported) {
    Open(kNerit, "", "pm,msi,pcie");
    EXPECT_EQ(Run(_VrexDravoTestMsiXInterrupts), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(Irq().CausesSet, 0u);
    EXPECT_EQ(Node->MsiMessagePage, nullptr);
}

// ---- alarms ----

TEST_F(DravoDiagIrqTest, HardwareAlarmByPhyAndDevice) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"tn PHY alarm, cool", KOP_DRAVO_DEVICE_DIAG_OVERTEMP, "phy=tn", KOP_SUCCESS},
        {"tn PHY alarm, hot", KOP_DRAVO_DEVICE_DIAG_OVERTEMP, "phy=tn overtemp=1",
         VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE},
        {"fan turning", KOP_DRAVO_DEVICE_DIAG_FAN, "", KOP_SUCCESS},
        {"fan failed", KOP_DRAVO_DEVICE_DIAG_FAN, "fan=failed", VREX_ONBOARD_FAN_HAS_FAILED},
        {"tn PHY without sensor", kOlvanCopperB, "overtemp=1", kNotImplemented},
        {"copper, cool", kTovikCopper, "fwsm=1", KOP_SUCCESS},
        {"copper, hot", kTovikCopper, "fwsm=1 overtemp=1", VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE},
        {"no PHY", kNerit, "overtemp=1", kNotImplemented},
        // The a 1G copper design's firmware PHY.
        {"firmware PHY, cool", kA1GT, "", KOP_SUCCESS},
        {"firmware PHY, hot", kA1GT, "fw_phy_overtemp=1", VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        Open(c.Device, c.Keys, kCaps, kPhyOpen);
        if (c.Device == kA1GT) {
            // Confirms that the firmware PHY was really identified. Otherwise the two rows for
            // this device could exercise another PHY's alarm path.
            ASSERT_EQ(_KopDravoGetFamilyState(Node->Handle)->hw.phy.type, dravo_phy_fw);
        }
        EXPECT_EQ(_VrexDravoCheckHwAlarm(Node), c.Status);
    }
}

// The first two rows differ only in bit 9 of ESDP and expect the same verdict, so the register's
// starting value must not decide the result.
TEST_F(DravoDiagIrqTest, FanIsReadWithItsPinAsInputAndThePinPutBack) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Pins;
        uint32_t Status;
    } cases[] = {
        {KOP_DRAVO_DEVICE_DIAG_FAN, "fan=failed", 0x0200, VREX_ONBOARD_FAN_HAS_FAILED},
        {KOP_DRAVO_DEVICE_DIAG_FAN, "fan=failed", 0x0000, VREX_ONBOARD_FAN_HAS_FAILED},
        {KOP_DRAVO_DEVICE_DIAG_FAN, "", 0x0202, KOP_SUCCESS},
        {kOlvanCopperB, "fan=failed", 0x0000, kNotImplemented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pins);
        TearDown();
        Open(c.Device, c.Keys, kCaps, kPhyOpen);
        // Set after Open, so this is the value that the fan test finds and has to restore.
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, kEsdp, c.Pins), KOP_SUCCESS);
        EXPECT_EQ(Node->Functions.VrexFuncTestFanFailure(Node, nullptr, nullptr, nullptr, nullptr, nullptr), c.Status);
        // The whole register is compared, not just the fan's pin. It must also be unchanged in the
        // last row, where the test is not implemented.
        EXPECT_EQ(Model().Peek(kEsdp), c.Pins);
    }
}

}  // namespace

}  // namespace dravodiagirq_test
