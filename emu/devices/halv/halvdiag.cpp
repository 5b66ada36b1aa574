/*
 * Backs the registers that diagnostics read on one emulated function, and raises a software
 * interrupt from a register write. HalvDiagPowerOn seeds the power-on values, loads the fault
 * knobs and keeps the function pointer in the model's Diag state. The hooks in the row table use
 * that state later, when the host touches a register. A trigger write sets cause bits and then
 * sends the MSI; reading the cause register clears them.
 */
#include "devices/halv/halvdiag.h"

#include "devices/emumsi.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kPortStatus = 0xB8100;
constexpr uint32_t kPciStatus1 = 0x9DA00;
constexpr uint32_t kVendorId = 0x9DEC8;
constexpr uint32_t kMacRxEnable = 0x1E30E0;
constexpr uint32_t kGenState = 0x88000;
constexpr uint32_t kDynControl0 = 0x160000;
constexpr uint32_t kCause0 = 0x16CA00;
constexpr EmuRegField kGenStateBits{0, 4};
constexpr EmuRegField kDynEnable{0, 1}, kDynSoftTrigger{2, 1};
constexpr EmuRegField kCauseSoftFired{0, 1}, kCauseSoftware{31, 1};
constexpr uint32_t kModuleIdentifierKey = 0xA0u << 16;  // bus 0xA0, page 0, byte 0

void GenStateWritten(EmuHalvModel& m, EmuRegAt at, uint32_t value) {
    // gen_state=stuck: the written bits do not hold.
    if (m.Diag.GenStateStuck.Take() >= 0) return;
    // The merge touches bits 3-0 alone: writing 0xFFFFFFF5 over 0 stores 5.
    m.Poke(at.Offset, kGenStateBits.With(m.Peek(at.Offset), kGenStateBits.Get(value)));
}

void DynControlWritten(EmuHalvModel& m, EmuRegAt, uint32_t value) {
    if (kDynEnable.Get(value) == 0 || kDynSoftTrigger.Get(value) == 0) return;
    // Taken after the bit test, so a write of 0x1 or 0x4 uses up no occasion of the knob; 0x5
    // does.
    if (m.Diag.SoftInterruptLost.Take() >= 0) return;
    ++m.Diag.SoftInterrupts;
    // The cause is set before the message goes out, so a host that reacts to the MSI finds
    // 0x80000001 there. A second trigger before the read adds no new bits but still counts.
    m.Poke(kCause0, m.Peek(kCause0) | kCauseSoftFired.Mask() | kCauseSoftware.Mask());
    if (m.Diag.Function != nullptr && EmuSendMsi(m.Host(), *m.Diag.Function)) ++m.Diag.MessagesSent;
}

uint32_t CauseRead(EmuHalvModel& m, EmuRegAt at, uint32_t value) {
    // icr_clear=never: the causes stay after the read.
    if (m.Diag.CauseKept.Take() < 0) m.Poke(at.Offset, 0);
    // The value was fetched before the clearing above, so the reader still sees the causes it has
    // just consumed.
    return value;
}

constexpr HalvRegRow kDiagRows[] = {
    {.Name = "port general status", .Offset = kPortStatus, .Flags = kEmuRegReadOnly},
    {.Name = "PCI status 1", .Offset = kPciStatus1, .Flags = kEmuRegReadOnly},
    {.Name = "PCI vendor ID", .Offset = kVendorId, .Flags = kEmuRegReadOnly},
    {.Name = "MAC receive enable", .Offset = kMacRxEnable, .Flags = kEmuRegReadOnly},
    {.Name = "PF general state", .Offset = kGenState, .Flags = kEmuRegHookStores, .Write = GenStateWritten},
    {.Name = "interrupt dynamic control 0",
     .Offset = kDynControl0,
     .Flags = kEmuRegHookStores,
     .Write = DynControlWritten},
    {.Name = "interrupt cause 0", .Offset = kCause0, .Flags = kEmuRegReadOnly, .Read = CauseRead},
};

}  // namespace

std::span<const HalvRegRow> HalvDiagRegisterRows() { return kDiagRows; }

void HalvDiagPowerOn(EmuHalvModel& model, EmuHalvAdapter& adapter, EmuPciFunction& function,
                     EmuRegFile& power_on) {
    EmuHalvDiagState& d = model.Diag;
    const EmuFunctionDesc& desc = function.Desc;
    d.Function = &function;
    d.GenStateStuck = EmuReadFaultKnob(desc, "gen_state", {"stuck"});
    d.SoftInterruptLost = EmuReadFaultKnob(desc, "swint", {"lost"});
    d.CauseKept = EmuReadFaultKnob(desc, "icr_clear", {"never"});
    if (desc.Has("module_id"))
        adapter.ModuleEeprom[kModuleIdentifierKey] = static_cast<uint8_t>(desc.GetNumber("module_id", 0, 0xFF));
    power_on.Poke(kPortStatus, 1);
    power_on.Poke(kPciStatus1, 1);
    // Configuration space is little-endian: bytes 0x34, 0x12 give 0x1234.
    power_on.Poke(kVendorId, static_cast<uint32_t>(function.PowerOn[0] | function.PowerOn[1] << 8));
    power_on.Poke(kMacRxEnable, 1);
}

}  // namespace emu
