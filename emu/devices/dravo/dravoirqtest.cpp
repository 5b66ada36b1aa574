// The 10G model's software-raised interrupt causes, their MSI and MSI-X messages with the pending
// bits and auto-clear, and the over-temperature and fan alarms (dravoirqtest.h).
#include "devices/dravo/dravoirqtest.h"

#include <memory>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/emumsi.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// The values match the position of each name in the irq_deliver list that DravoIrqTestConfigure
// passes, so the two must keep the same order.
constexpr int kIrqDeliverLost = 0, kIrqDeliverDropped = 1;  // shapes of irq_deliver
constexpr uint32_t kIrqCause = 0x00800, kIrqCauseSet = 0x00808, kIrqAutoClear = 0x00810, kIrqMaskSet = 0x00880;
constexpr uint32_t kIrqPending = 0x11068, kIrqGeneral = 0x00898, kIrqAutoMask = 0x00890;
constexpr uint32_t kIrqGeneralAutoMask = 1u << 30;  // GPIE: EIAM applies when a message is sent
constexpr uint32_t kIrqVectors = 32;
constexpr uint32_t kIrqEntryBytes = 16, kIrqControlAt = 12;
constexpr uint32_t kIrqMsixEnable = 1u << 31;
constexpr EmuRegField kStatusOverTemperature{20, 1};
// The device number is in the upper half and the register in the lower: 1.0x9005 becomes 0x19005.
constexpr uint32_t kTnAlarmKey = (1u << 16) | 0x9005;
constexpr uint16_t kTnAlarmOverTemperature = 0x0008;
constexpr uint32_t kEsdpFanInput = 1u << 1, kEsdpFanOutput = 1u << 9;

EmuDravoIrqTestState* IrqState(EmuDravoModel& f) { return f.IrqTest.get(); }

// The capability's first dword holds message control in its upper half, so the enable bit 15 is
// bit 31 here. Offset 0 means the function has no such capability.
bool MsixEnabled(const EmuPciFunction& pci) {
    const uint32_t msix = EmuCapabilityOffset(pci, kEmuCapMsiX);
    return msix != 0 && (pci.Read(msix, 4) & kIrqMsixEnable) != 0;
}

// The model keeps its MSI-X table in its MSI-X BAR, whatever the capability's table offset says:
// entry n lies at 16n there.
bool ReadEntryWord(EmuDravoModel& f, uint64_t offset, uint32_t* value) {
    const uint32_t msix = EmuCapabilityOffset(f.Pci(), kEmuCapMsiX);
    // The low three bits of this dword name a BAR and are not part of the offset. With a table
    // offset of 0x2000, a read at 0x2030 (entry 3) goes to 0x30 in the BAR. Testing offset < table
    // first keeps the unsigned subtraction from wrapping.
    const uint64_t table = f.Pci().Read(msix + 4, 4) & ~7u;
    if (f.MsixBar() < 0 || offset < table || offset - table + 4 > dravoreg::kMsixBytes) return false;
    *value = f.ReadRegister(f.MsixBar(), offset - table, 4);
    return true;
}

// Without an MSI-X BAR a vector counts as masked, so its message stays pending.
bool EntryMasked(EmuDravoModel& f, uint32_t vector) {
    if (f.MsixBar() < 0) return true;
    return (f.ReadRegister(f.MsixBar(), uint64_t{vector} * kIrqEntryBytes + kIrqControlAt, 4) & 1) != 0;
}

// The mask is tested before the knob is asked, so a message held back uses up no irq_deliver
// occasion; it counts when it is sent after unmasking.
void SendVector(EmuDravoModel& f, EmuDravoIrqTestState& irq, uint32_t vector) {
    const uint32_t bit = 1u << vector;
    if (EntryMasked(f, vector)) {
        irq.Pending |= bit;
        return;
    }
    // Cleared before the outcome is known: a lost or failed message is not tried again on a later
    // unmask.
    irq.Pending &= ~bit;
    const int fault = irq.Deliver.Take();
    if (fault == kIrqDeliverLost) return;
    // A dropped message leaves the function, so its cause clears as usual, but never lands.
    if (fault != kIrqDeliverDropped) {
        const auto read = [&f](uint32_t, uint64_t offset, uint32_t* value) { return ReadEntryWord(f, offset, value); };
        if (!EmuSendMsiX(f.Host(), f.Pci(), vector, read)) return;
        ++irq.MsiXSent;
    }
    if ((f.Peek(kIrqGeneral) & kIrqGeneralAutoMask) != 0 && (f.Peek(kIrqAutoMask) & bit) != 0) {
        f.Poke(kIrqMaskSet, f.Peek(kIrqMaskSet) & ~bit);
    }
    // The knob is asked only when the EIAC bit is set, so other messages do not count as
    // irq_autoclear occasions.
    if ((f.Peek(kIrqAutoClear) & bit) == 0 || irq.AutoClear.Take() >= 0) return;
    f.Poke(kIrqCause, f.Peek(kIrqCause) & ~bit);
    ++irq.AutoCleared;
}

void CausesWritten(EmuDravoModel& f, EmuRegAt, uint32_t causes) {
    EmuDravoIrqTestState* irq = IrqState(f);
    if (irq == nullptr || causes == 0 || irq->Latch.Take() >= 0) return;
    ++irq->CausesSet;
    irq->CausesWritten |= causes;
    irq->GpieAtCauses &= f.Peek(kIrqGeneral);
    // Latching comes before signalling because SendVector may clear the same bits again through
    // EIAC.
    f.Poke(kIrqCause, f.Peek(kIrqCause) | causes);
    // Only the bits of this write signal, not causes latched earlier. Writing 0x5 with EIMS at 0x4
    // latches both bits but signals vector 2 alone.
    const uint32_t signalled = causes & f.Peek(kIrqMaskSet);
    if (signalled == 0) return;
    if (MsixEnabled(f.Pci())) {
        for (uint32_t n = 0; n < kIrqVectors; ++n)
            if ((signalled >> n) & 1) SendVector(f, *irq, n);
        return;
    }
    // One message stands for all the signalled causes, and either shape of the knob suppresses it.
    if (irq->Deliver.Take() >= 0) return;
    if (EmuSendMsi(f.Host(), f.Pci())) ++irq->MsiSent;
}

constexpr EmuDravoRegRow kIrqTestRows[] = {
    {.Name = "EICS",
     .Offset = kIrqCauseSet,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel&, EmuRegAt, uint32_t) { return 0u; },
     .Write = CausesWritten},
    {.Name = "PBACL",
     .Offset = kIrqPending,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return IrqState(f) ? IrqState(f)->Pending : 0u; }},
};

}  // namespace

void DravoIrqTestConfigure(EmuDravoModel& f, const EmuFunctionDesc& d) {
    f.IrqTest = std::make_unique<EmuDravoIrqTestState>();
    EmuDravoIrqTestState& irq = *f.IrqTest;
    irq.Latch = EmuReadFaultKnob(d, "irq_latch", {"lost"});
    irq.Deliver = EmuReadFaultKnob(d, "irq_deliver", {"lost", "dropped"});
    irq.AutoClear = EmuReadFaultKnob(d, "irq_autoclear", {"stuck"});
    irq.Fan = EmuReadFaultKnob(d, "fan", {"failed"});
    if (!d.GetFlag("overtemp", false)) return;
    f.Poke(dravoreg::kStatus, kStatusOverTemperature.With(f.Peek(dravoreg::kStatus), 1));
    if (EmuDravoMdio& mdio = DravoMdio(f); mdio.Phy) mdio.Phy->Registers[kTnAlarmKey] = kTnAlarmOverTemperature;
}

// Only a write at an entry's vector control dword matters: offset 0x3C is 3 x 16 + 12, so vector
// 3. The mask bit is read back from the table, which must therefore already hold the written
// value.
void DravoIrqTestMsixWritten(EmuDravoModel& f, uint64_t offset) {
    EmuDravoIrqTestState* irq = IrqState(f);
    if (irq == nullptr || offset % kIrqEntryBytes != kIrqControlAt) return;
    const uint64_t vector = offset / kIrqEntryBytes;
    if (vector >= kIrqVectors || ((irq->Pending >> vector) & 1) == 0) return;
    if (!MsixEnabled(f.Pci()) || EntryMasked(f, static_cast<uint32_t>(vector))) return;
    SendVector(f, *irq, static_cast<uint32_t>(vector));
}

// The output case returns before the knob is asked. As an input, bit 1 ignores what was written:
// pins of 0x002 read 0x000 while the fan works.
uint32_t DravoIrqTestEsdpRead(EmuDravoModel& f, uint32_t pins) {
    EmuDravoIrqTestState* irq = IrqState(f);
    const bool fan = f.Adapter().DeviceId == KOP_DRAVO_DEVICE_DIAG_FAN;
    if (irq == nullptr || !fan || (pins & kEsdpFanOutput) != 0) return pins;
    return irq->Fan.Take() >= 0 ? pins | kEsdpFanInput : pins & ~kEsdpFanInput;
}

EmuDravoRegRows DravoIrqTestRegisterRows() { return kIrqTestRows; }

}  // namespace emu
