// The gigabit model's software-raised interrupt causes and their MSI messages (tambirqtest.h).
#include "devices/tamb/tambirqtest.h"

#include "devices/emumsi.h"
#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

constexpr uint32_t kTambIrqCauseSet = 0x00C8;

void TambIrqCausesWritten(EmuTambModel& f, uint32_t causes) {
    EmuTambIrqTestState& irq = *f.IrqTest;
    if (causes == 0 || irq.Latch.Take() >= 0) return;
    ++irq.CausesSet;
    f.Poke(tambreg::kIcr, f.Peek(tambreg::kIcr) | causes);
    if ((causes & f.Peek(tambreg::kIms)) == 0 || irq.Deliver.Take() >= 0) return;
    if (EmuSendMsi(f.Host(), f.Pci())) ++irq.MsiSent;
}

constexpr EmuTambRegRow kTambIrqTestRows[] = {
    {.Name = "ICS",
     .Offset = kTambIrqCauseSet,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel&, EmuRegAt, uint32_t) { return 0u; },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambIrqCausesWritten(f, value); }},
};

}  // namespace

void TambIrqTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    f.IrqTest = std::make_unique<EmuTambIrqTestState>();
    f.IrqTest->Latch = EmuReadFaultKnob(d, "irq_latch", {"lost"});
    f.IrqTest->Deliver = EmuReadFaultKnob(d, "irq_deliver", {"lost"});
}

EmuTambRegRows TambIrqTestRegisterRows() { return kTambIrqTestRows; }

}  // namespace emu
