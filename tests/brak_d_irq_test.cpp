// The 40G family's interrupt, FIFO, temperature-alarm and cable tests run through the test table on
// the emulated 40G adapter, opened by the diagnostics library in kernel-support-driver mode: each
// passes on a good adapter, fails with its status under the model's knob, and leaves the adapter as
// it found it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_d.h"
#include "../adapters/module5/brak_d_irq.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"
#include "devices/emuphy_aq.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace brak_d_irq_test {

namespace {

constexpr uint32_t kIrqOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;
constexpr uint32_t kMsiCause = 0x38780;
// An NVM map recent enough to name the PF's physical port.
constexpr const char* kPortMapKeys = "sr_0x29=0x2048 ";

std::string IrqFunction(const char* device, const char* caps = "pm,msi,msix,pcie") {
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF0000000:0x800000 "
           "bar3=mem64p:0xF1000000:0x8000 caps=" +
           caps + " driver=brakd unit=0";
}

class BrakIrqTest : public VrexFamilyNodeTest {
protected:
    void Open(const char* device, const std::string& keys = "", const char* caps = "pm,msi,msix,pcie") {
        OpenNode(IrqFunction(device, caps), keys, kIrqOpenFlags);
    }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuPciFunction& Pci() { return Model().Pci(); }
    size_t DmaBlocks() { return Host->host().Component<emu::EmuKopDriver>().Blocks().size(); }
    // The device-visible blocks of the adapter once reset (and stopped), as the interrupt tests leave it.
    size_t StoppedBlocks(bool stop = true) {
        KopResetAdapter(Node->Handle);
        if (stop) KopStopAdapter(Node->Handle);
        return DmaBlocks();
    }
    // Transmit rings of kRingDescriptors descriptors a queue, as a test that had started the adapter
    // leaves them.
    static constexpr uint32_t kRingDescriptors = 512;
    void GiveRings() { ASSERT_EQ(KopAllocateTransmitResources(Node->Handle, kRingDescriptors, 0), KOP_SUCCESS); }
    std::vector<uint8_t> Config() { return std::vector<uint8_t>(Pci().Config.begin(), Pci().Config.begin() + 0x100); }
    std::vector<uint32_t> MsixTable(uint32_t entries) {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < entries * 4; ++i) words.push_back(Model().ReadRegister(3, 4 * i, 4));
        return words;
    }
    emu::EmuDoxPhy& Dox() { return *emu::BrakDoxPhy(Model()); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
};

// ---- the table ----

// Every device gets the interrupt tests; the FIFO and alarm tests go to the 25G pair, the cable test
// to the copper set, and each conditioned slot is cleared on other devices.
TEST_F(BrakIrqTest, Filler_SlotsByDeviceGroup) {
    const struct {
        const char* Device;
        bool Pair;
        bool Copper;
    } cases[] = {{"0x2000", false, false}, {"0x2006", true, false}, {"0x2007", true, false},
                 {"0x2042", false, true},  {"0x2043", false, true}, {"0x2044", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        VREX_ADAPTER_FUNCTIONS& table = Node->Functions;
        EXPECT_EQ(table.VrexFuncTestAdapterInterrupt, _VrexBrakTestAdapterInterrupt);
        EXPECT_EQ(table.VrexFuncTestAdapterMsiXInterrupts, _VrexBrakTestAdapterMsiXInterrupts);
        EXPECT_EQ(table.VrexFuncTestFifo, c.Pair ? _VrexBrakTestFifo : nullptr);
        EXPECT_EQ(table.VrexFuncTestOverheatingAlarms, c.Pair ? _VrexBrakDoxTemperatureThresholdTest : nullptr);
        EXPECT_EQ(table.VrexFuncGetCableQuality, c.Copper ? _VrexBrakGetCableQualityAq : nullptr);
        // A stale slot from an earlier fill is cleared.
        table.VrexFuncTestFifo = _VrexBrakTestFifo;
        table.VrexFuncGetCableQuality = _VrexBrakGetCableQualityAq;
        ASSERT_EQ(_VrexBrakInitAdapterFunctions(Node), KOP_SUCCESS);
        EXPECT_EQ(table.VrexFuncTestFifo, c.Pair ? _VrexBrakTestFifo : nullptr);
        EXPECT_EQ(table.VrexFuncGetCableQuality, c.Copper ? _VrexBrakGetCableQualityAq : nullptr);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- MSI ----

// The software interrupt fires, its message reaches the target, the causes clear on read; the
// configuration space, the device-visible memory and the vector records are as before.
TEST_F(BrakIrqTest, Msi_GoodAdapter_PassesAndRestores) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2000"));
    const std::vector<uint8_t> config = Config();
    const size_t blocks = StoppedBlocks();
    EXPECT_EQ(VrexTestAdapterInterrupt(Node), KOP_SUCCESS);
    EXPECT_EQ(Model().Irq.MsiSent, 1u);
    EXPECT_EQ(Model().Peek(kMsiCause), 0u);
    EXPECT_EQ(Config(), config);
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(Node->MsiXVectors, nullptr);
    EXPECT_EQ(Node->MsiMessagePage, nullptr);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// Each way the interrupt can misbehave fails the test; everything is restored on that path too.
TEST_F(BrakIrqTest, Msi_Faults_FailAndRestore) {
    const char* cases[] = {"irq_trigger=lost", "irq_trigger=kept", "irq_trigger=unmarked", "irq_cause=kept:1@1"};
    for (const char* keys : cases) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Open("0x2000", keys));
        const std::vector<uint8_t> config = Config();
        const size_t blocks = StoppedBlocks();
        EXPECT_EQ(VrexTestAdapterInterrupt(Node), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_EQ(Config(), config);
        EXPECT_EQ(DmaBlocks(), blocks);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(BrakIrqTest, Msi_NoMsiCapability_Unsupported) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2000", "", "pm,msix,pcie"));
    const size_t blocks = StoppedBlocks();
    EXPECT_EQ(VrexTestAdapterInterrupt(Node), VREX_INTERRUPT_TEST_FAILED);
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- MSI-X ----

// The result is "not supported" whatever the vectors did, also without an MSI-X capability; the
// table, the configuration space and the memory are as before.
TEST_F(BrakIrqTest, MsiX_AlwaysUnsupported_TableAndModeRestored) {
    const struct {
        const char* Keys;
        const char* Caps;
    } cases[] = {{"", "pm,msi,msix,pcie"}, {"msix_vector=lost", "pm,msi,msix,pcie"}, {"", "pm,msi,pcie"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " " + c.Caps);
        ASSERT_NO_FATAL_FAILURE(Open("0x2000", c.Keys, c.Caps));
        const std::vector<uint8_t> config = Config();
        const std::vector<uint32_t> table = MsixTable(64);
        const size_t blocks = StoppedBlocks(false);
        EXPECT_EQ(VrexTestAdapterMsiXInterrupts(Node), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
        EXPECT_EQ(Config(), config);
        EXPECT_EQ(MsixTable(64), table);
        EXPECT_EQ(DmaBlocks(), blocks);
        EXPECT_EQ(Node->MsiXVectors, nullptr);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// A vector triggered with interrupts enabled sends its message while MSI-X is on and the entry
// unmasked; msix_vector=lost swallows it.
TEST_F(BrakIrqTest, MsiXVector_TriggerSendsTheMessage_KnobLosesIt) {
    const struct {
        const char* Keys;
        uint64_t Sent;
    } cases[] = {{"", 1}, {"msix_vector=lost", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open("0x2000", c.Keys));
        VrexAllocateMsiXVectors(Node);
        ASSERT_NE(Node->MsiXVectors, nullptr);
        uint32_t saved_msi = 0, saved_msix = 0;
        std::array<uint32_t, 512> saved{};
        _VrexSetPciExpressInterruptMode(Node, false, true, &saved_msi, &saved_msix);
        _VrexProgramMsiXTableForTest(Node, saved.data(), true);
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x34800 + 4 * 3, 0x5), KOP_SUCCESS);
        EXPECT_EQ(Model().Irq.MsiXSent, c.Sent);
        uint32_t word = 0;
        KopKtoUMemcpy(&word, Node->MsiXVectors[3].MessageTarget, sizeof(word));
        EXPECT_EQ(word, c.Sent != 0 ? Node->MsiXVectors[3].ExpectedData : 0u);
        uint32_t control = 0;
        ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x34800 + 4 * 3, &control), KOP_SUCCESS);
        EXPECT_EQ(control, 0x1u);  // the trigger is consumed
        _VrexProgramMsiXTableForTest(Node, saved.data(), false);
        _VrexSetPciExpressInterruptMode(Node, false, false, &saved_msi, &saved_msix);
        _VrexFreeMsiXVectors(Node);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- FIFO ----

// 256 frames looped at the PHY fill the FIFO: backpressure comes and goes. Afterwards the port's
// loopback is off again and the transmit rings have the descriptors they had.
TEST_F(BrakIrqTest, Fifo_GoodAdapter_PassesAndRestoresRings) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2006", kPortMapKeys));
    ASSERT_NO_FATAL_FAILURE(GiveRings());
    uint32_t descriptors = 0;
    ASSERT_EQ(KopGetTxResourceAllocationAmount(Node->Handle, &descriptors), KOP_SUCCESS);
    const uint32_t loopback = Port().LoopbackMode;
    int32_t stop = 0;
    EXPECT_EQ(VrexTestFifo(Node, &stop), KOP_SUCCESS);
    EXPECT_EQ(Model().Fifo.Fills, 1u);
    uint32_t after = 0;
    ASSERT_EQ(KopGetTxResourceAllocationAmount(Node->Handle, &after), KOP_SUCCESS);
    EXPECT_EQ(after, kRingDescriptors);
    EXPECT_EQ(Port().LoopbackMode, loopback);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

TEST_F(BrakIrqTest, Fifo_BackpressureNeverComesOrNeverGoes_Fails) {
    for (const char* keys : {"backpressure=never", "backpressure=stuck"}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Open("0x2006", kPortMapKeys + std::string(keys)));
        ASSERT_NO_FATAL_FAILURE(GiveRings());
        uint32_t descriptors = 0;
        ASSERT_EQ(KopGetTxResourceAllocationAmount(Node->Handle, &descriptors), KOP_SUCCESS);
        int32_t stop = 0;
        EXPECT_EQ(VrexTestFifo(Node, &stop), VREX_FIFO_TEST_FAILED);
        uint32_t after = 0;
        ASSERT_EQ(KopGetTxResourceAllocationAmount(Node->Handle, &after), KOP_SUCCESS);
        EXPECT_EQ(after, descriptors);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- overheating alarm ----

// The alarm latches below the threshold and clears on read; the threshold is put back and the PHY
// interface given back.
TEST_F(BrakIrqTest, OverheatingAlarm_GoodPhy_PassesAndRestoresThreshold) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2006"));
    const uint16_t thresholds = Dox().Registers[31u << 16 | 0xF707] & 0xFF00;
    EXPECT_EQ(VrexTestOverheatingAlarms(Node), KOP_SUCCESS);
    EXPECT_EQ(Dox().Registers[31u << 16 | 0xF707] & 0xFF00, thresholds);
    EXPECT_EQ(Node->Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The PHY interface held elsewhere: nothing is tested and the test passes.
TEST_F(BrakIrqTest, OverheatingAlarm_PhyInterfaceHeldElsewhere_PassesWithoutTesting) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2006", "fault_0x0622=12"));
    const uint32_t measurements = Dox().Measurements;
    EXPECT_EQ(VrexTestOverheatingAlarms(Node), KOP_SUCCESS);
    EXPECT_EQ(Dox().Measurements, measurements);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// Reads of 31.0xF705 by the test: two inside the temperature reads, then the set check, the clear
// check and the check after the threshold went back. An alarm bit wrong at any check fails the test
// and the threshold is put back.
TEST_F(BrakIrqTest, OverheatingAlarm_WrongAlarmState_FailsAndRestoresThreshold) {
    for (const char* keys : {"temp_alarm=low:1@2", "temp_alarm=high:1@3", "temp_alarm=high:1@4"}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Open("0x2006", keys));
        const uint16_t thresholds = Dox().Registers[31u << 16 | 0xF707] & 0xFF00;
        EXPECT_EQ(VrexTestOverheatingAlarms(Node), VREX_ADAPTER_REPORTING_INCORRECT_FAILURE_NOT);
        EXPECT_EQ(Dox().Registers[31u << 16 | 0xF707] & 0xFF00, thresholds);
        EXPECT_EQ(Node->Handle->PhyInterfaceHeld, 0);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- cable ----

struct CableCase {
    const char* Keys;
    uint32_t Result;
    uint32_t CableStatus;
    uint32_t Overall;
    uint32_t Shortest;
    uint32_t Faulty;
    std::array<uint32_t, 8> Pairs;  // status and distance of A to D
};

// The caller's record holds 0x55 and the cable status 0x77 before the test.
TEST_F(BrakIrqTest, Cable_PairCodesToTheRecord) {
    constexpr uint32_t k = 0x55555555;
    const CableCase cases[] = {
        // A good cable: status 9, the record cleared.
        {"", KOP_SUCCESS, 9, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Pair A failed the test: the walk stops there with one faulty pair.
        {"cable_a=failed cable_a_m=12", VREX_CABLE_DIAGNOSTIC_FALURE, 0, 3, 12, 1, {3, 12, k, k, k, k, k, k}},
        // A short at 30 m on B and an open at 60 m on D: the nearer one is the overall finding.
        {"cable_b=short cable_b_m=30 cable_d=open cable_d_m=60", KOP_SUCCESS, 0, 1, 30, 2, {0, 0, 1, 30, 0, 0, 2, 60}},
        // A fault at 120 m is counted but leaves the shortest distance at 100 and the caller's status.
        {"cable_b=short cable_b_m=120", KOP_SUCCESS, 0x77, k, 100, 1, {0, 0, 1, 120, 0, 0, 0, 0}},
        // A failed pair after a fault keeps its status and is not counted.
        {"cable_a=open cable_a_m=40 cable_c=failed cable_c_m=9", KOP_SUCCESS, 0, 2, 40, 1, {2, 40, 0, 0, 3, 9, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open("0x2042", c.Keys));
        VREX_BRAK_CABLE_QUALITY record;
        std::memset(&record, 0x55, sizeof(record));
        uint32_t cable_status = 0x77;
        EXPECT_EQ(VrexGetCableQuality(Node, &cable_status, &record), c.Result);
        EXPECT_EQ(cable_status, c.CableStatus);
        EXPECT_EQ(record.OverallStatus, c.Overall);
        EXPECT_EQ(record.ShortestFaultDistance, c.Shortest);
        EXPECT_EQ(record.FaultyPairs, c.Faulty);
        for (uint32_t p = 0; p < 4; ++p) {
            EXPECT_EQ(record.Pairs[p].Status, c.Pairs[2 * p]) << p;
            EXPECT_EQ(record.Pairs[p].Distance, c.Pairs[2 * p + 1]) << p;
        }
        EXPECT_EQ(Node->Handle->PhyInterfaceHeld, 0);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(BrakIrqTest, Cable_PhyInterfaceHeldElsewhere_Fails) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2042", "fault_0x0622=12"));
    VREX_BRAK_CABLE_QUALITY record{};
    uint32_t cable_status = 0x77;
    EXPECT_EQ(VrexGetCableQuality(Node, &cable_status, &record), VREX_CABLE_DIAGNOSTIC_FALURE);
    EXPECT_EQ(cable_status, 0x77u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace

}  // namespace brak_d_irq_test
