/*
 * Emulates a register window behind the third memory BAR, with a semaphore that is taken by
 * reading it. Bus accesses are checked against the window, widened to a dword and passed through
 * the register table, whose hooks act on the model's register file and count what happened. Peek
 * and Poke reach the same file without running the hooks, and the semaphore's own hooks depend on
 * that.
 */
#include "devices/tolm/tolmmodel.h"

#include <algorithm>
#include <vector>

#include "devices/emuring.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr int kTolmRegisterBarOrdinal = 2;

uint32_t TolmReadSemaphore(EmuTolmModel& model, EmuRegAt, uint32_t stored) {
    ++model.SemaphoreReads;
    if (tolmreg::kSemaphoreHeld.Get(stored) != 0) return stored;
    // The faulted read stores nothing, so the next read finds the semaphore free again.
    if (model.SemaphoreHeld.Take() >= 0) return tolmreg::kSemaphoreHeld.With(stored, 1);
    ++model.SemaphoreTaken;
    model.Poke(tolmreg::kSemaphore, tolmreg::kSemaphoreHeld.With(stored, 1));
    // The old value, with the bit clear, tells the reader that it now holds the semaphore.
    return stored;
}

void TolmWriteSemaphore(EmuTolmModel& model, EmuRegAt, uint32_t value) {
    ++model.SemaphoreWrites;
    model.Poke(tolmreg::kSemaphore, value & tolmreg::kSemaphoreHeld.Mask());
}

constexpr EmuTolmRegRow kTolmRows[] = {
    {.Name = "SEMAPHORE", .Offset = tolmreg::kSemaphore, .Flags = kEmuRegHookStores, .Read = TolmReadSemaphore,
     .Write = TolmWriteSemaphore},
    {.Name = "RESOURCES", .Offset = tolmreg::kResources, .Writable = 0x7FFFFFFF},
};

}  // namespace

const EmuRegIndex<EmuTolmModel>& EmuTolmModel::RegisterIndex() {
    static const EmuRegIndex<EmuTolmModel> index{std::span<const EmuTolmRegRow>(kTolmRows)};
    return index;
}

EmuTolmModel::EmuTolmModel(EmuHost& /*host*/, EmuPciFunction& function) : Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    SemaphoreHeld = EmuReadFaultKnob(d, "semaphore_held", {"elsewhere"});
    Regs_.Poke(tolmreg::kResources, static_cast<uint32_t>(d.GetNumber("resources", 0, 0x7FFFFFFF)));
    // Follows the poke, so that PowerReset brings the configured owners back.
    Regs_.KeepAsPowerOn();
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    // Memory BARs 0, 2 and 4 make 4 the register BAR; with fewer than three it stays -1 and each
    // access misses.
    if (memory.size() > kTolmRegisterBarOrdinal) RegisterBar_ = memory[kTolmRegisterBarOrdinal];
}

void RegisterTolmDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("tolm", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuTolmModel>(host, function);
    });
}

void EmuTolmModel::PowerReset() { Regs_.PowerOn(); }

uint32_t EmuTolmModel::ReadDword(uint32_t offset) { return EmuRegRead(*this, RegisterIndex(), Regs_, offset); }

void EmuTolmModel::WriteDword(uint32_t offset, uint32_t value) {
    EmuRegWrite(*this, RegisterIndex(), Regs_, offset, value);
}

uint32_t EmuTolmModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar < 0 || bar != RegisterBar_ || offset + static_cast<uint64_t>(width) > tolmreg::kWindowBytes)
        return EmuWidthMask(width);
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuTolmModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar < 0 || bar != RegisterBar_ || offset + static_cast<uint64_t>(width) > tolmreg::kWindowBytes) return;
    const uint32_t dword = EmuDwordOf(offset);
    // Peek fills in the untouched bytes, since a hooked read would take the semaphore.
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

}  // namespace emu
