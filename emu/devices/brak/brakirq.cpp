// The emulated 40G function's interrupt registers and its transmit FIFO's backpressure (brakirq.h).
#include "devices/brak/brakirq.h"

#include "devices/brak/brakmodel.h"
#include "devices/emumsi.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kIrqIntCause0 = 0x38780;
constexpr uint32_t kIrqDynControl0 = 0x38480;
constexpr uint32_t kIrqCauseEnable0 = 0x38800;
constexpr uint32_t kIrqDynControlN = 0x34800;
constexpr uint32_t kIrqVectors = 128;
constexpr EmuRegField kIrqEnable{0, 1}, kIrqTrigger{2, 1};
constexpr uint32_t kIrqCauseFired = 1u << 0, kIrqCauseSoftware = 1u << 31;

constexpr uint32_t kFifoControl = 0x88108;
constexpr uint32_t kFifoStatus = 0x8817C;
constexpr uint32_t kFifoLatched = 0x88180;
constexpr EmuRegField kFifoPortSelect{0, 2}, kFifoOthersOnly{3, 1};
constexpr uint32_t kFifoOwnBit = 0x4, kFifoOtherBit = 0x1000;

// The table entry is fetched through the model's own reader, so the address and data come from the
// emulated table. MsiXSent goes up just when EmuSendMsiX reports a message sent.
bool IrqSendMsiX(EmuBrakModel& f, uint32_t vector) {
    const bool sent = EmuSendMsiX(f.Host(), f.Pci(), vector, [&f](uint32_t, uint64_t offset, uint32_t* value) {
        return f.ReadMsixTable(offset, value);
    });
    if (sent) ++f.Irq.MsiXSent;
    return sent;
}

// A write of dynamic control 0 with the software trigger.
void IrqTrigger0(EmuBrakModel& f, uint32_t offset, uint32_t value) {
    // Take's result picks the fault shape. Lost leaves no trace but a zeroed register: no count,
    // cause or message. Unmarked drops cause bit 31 alone, so an enabled trigger still sets bit 0
    // and sends its message. Kept does all the normal work but leaves the written value in the
    // register.
    EmuBrakIrqState& irq = f.Irq;
    const int fault = irq.Trigger.Take();
    if (fault == EmuBrakIrqState::kTriggerLost) {
        f.Poke(offset, 0);
        return;
    }
    ++irq.Triggers;
    uint32_t causes = kIrqCauseSoftware;
    const bool enabled = kIrqEnable.Get(value) != 0;
    if (enabled) causes |= kIrqCauseFired;
    if (fault == EmuBrakIrqState::kTriggerUnmarked) causes &= ~kIrqCauseSoftware;
    // Causes are ORed in so that earlier ones not yet read survive, and stored before the message
    // goes out, so a handler it wakes finds them.
    f.Poke(kIrqIntCause0, f.Peek(kIrqIntCause0) | causes);
    f.Poke(offset, fault == EmuBrakIrqState::kTriggerKept ? value : 0);
    if (!enabled) return;
    if (EmuSendMsi(f.Host(), f.Pci())) {
        ++irq.MsiSent;
    } else {
        IrqSendMsiX(f, 0);
    }
}

// The port whose backpressure the status registers show in their own bit.
uint32_t FifoBit(EmuBrakModel& f) {
    const uint32_t control = f.Peek(kFifoControl);
    // With the function on port 2, control 0x2 selects the own bit 0x4, while 0x1 (another port)
    // or 0xA (bit 3 set) gives 0x1000.
    const bool own = kFifoOthersOnly.Get(control) == 0 && kFifoPortSelect.Get(control) == (f.Peek(brakreg::kPort) & 3);
    return own ? kFifoOwnBit : kFifoOtherBit;
}

void FifoShow(EmuBrakModel& f) {
    const uint32_t bits = kFifoOwnBit | kFifoOtherBit;
    // Both bits are cleared first because a control write can move the signal from one to the
    // other.
    f.Poke(kFifoStatus, (f.Peek(kFifoStatus) & ~bits) | (f.Fifo.Asserted || f.Fifo.Stuck ? FifoBit(f) : 0));
}

constexpr EmuBrakRegRow kIrqRegisters[] = {
    {.Name = "dynamic control 0",
     .Offset = kIrqDynControl0,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             if (kIrqTrigger.Get(value) != 0) IrqTrigger0(f, at.Offset, value);
         }},
    {.Name = "interrupt cause 0",
     .Offset = kIrqIntCause0,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             // The value was handed in before this clear, so the reader still gets the causes that
             // the Poke removes.
             if (f.Irq.CauseKept.Take() < 0) f.Poke(at.Offset, 0);
             return stored;
         }},
    {.Name = "interrupt cause enable 0", .Offset = kIrqCauseEnable0},
    {.Name = "dynamic control n",
     .Offset = kIrqDynControlN,
     .Count = kIrqVectors,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             if (kIrqTrigger.Get(value) == 0) return;
             // The trigger bit goes before the checks below, so it reads back as 0 even when the
             // vector is disabled or lost.
             f.Poke(at.Offset, kIrqTrigger.With(value, 0));
             // The enable is tested first, so a trigger of a disabled vector does not use up an
             // occasion of the knob.
             if (kIrqEnable.Get(value) == 0 || f.Irq.VectorLost.Take() >= 0) return;
             IrqSendMsiX(f, at.Index);
         }},
    {.Name = "FIFO backpressure control", .Offset = kFifoControl, .Writable = 0xF, .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t) { FifoShow(f); }},
    {.Name = "FIFO backpressure status", .Offset = kFifoStatus, .Flags = kEmuRegReadOnly},
    {.Name = "FIFO backpressure latched", .Offset = kFifoLatched, .Writable = 0, .W1c = kFifoOwnBit | kFifoOtherBit},
};

}  // namespace

EmuBrakRegRows BrakIrqRegisterRows() { return kIrqRegisters; }

void BrakIrqAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    const EmuFunctionDesc& d = pci.Desc;
    // The order of the words must match the enums in brakirq.h, because Take's result is compared
    // with the enum values.
    function.Irq.Trigger = EmuReadFaultKnob(d, "irq_trigger", {"lost", "kept", "unmarked"});
    function.Irq.CauseKept = EmuReadFaultKnob(d, "irq_cause", {"kept"});
    function.Irq.VectorLost = EmuReadFaultKnob(d, "msix_vector", {"lost"});
    function.Fifo.Fault = EmuReadFaultKnob(d, "backpressure", {"never", "stuck"});
}

void BrakFifoFrameLooped(EmuBrakModel& function) {
    EmuBrakFifoState& fifo = function.Fifo;
    const uint64_t generation = ++fifo.Generation;
    // Just the step from 127 to 128 counts as a fill. Frames beyond that leave Level at 128 and
    // take no further fault occasion, but they still put off the drain.
    if (fifo.Level < kBrakFifoEntries && ++fifo.Level == kBrakFifoEntries) {
        ++fifo.Fills;
        const int fault = fifo.Fault.Take();
        if (fault != EmuBrakFifoState::kNever) {
            fifo.Asserted = true;
            fifo.Stuck = fifo.Stuck || fault == EmuBrakFifoState::kStuck;
            function.Poke(kFifoLatched, function.Peek(kFifoLatched) | FifoBit(function));
            FifoShow(function);
        }
    }
    // The FIFO empties once no frame came for a while.
    EmuHost& host = function.Host();
    std::weak_ptr<bool> alive = fifo.Alive;
    EmuBrakModel* self = &function;
    // Each frame schedules its own drain, and the newest one counts. With frames at 0 and 0.4 ms,
    // the event at 1.0 ms sees a newer generation and does nothing, and the one at 1.4 ms empties
    // the FIFO. The alive check must come before self is touched, since the model may be gone by
    // then.
    host.ScheduleAt(host.NowNanoseconds() + kBrakFifoDrainNs, [self, alive, generation] {
        if (alive.expired() || self->Fifo.Generation != generation) return;
        self->Fifo.Level = 0;
        // Stuck is left set, so FifoShow goes on showing the signal after the drain.
        self->Fifo.Asserted = false;
        FifoShow(*self);
    });
}

}  // namespace emu
