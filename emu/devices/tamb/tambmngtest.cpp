#include "devices/tamb/tambmngtest.h"

#include <string>

#include "devices/tamb/tambmodel.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTambMngTestSku = 1u << 11;
constexpr uint32_t kTambMngTestResult = 0x5B6C;
constexpr uint32_t kTambMngTestClock = 0x8F14;
constexpr uint8_t kTambMngTestSelfTest = 0x42;
constexpr uint32_t kTambMngTestResetShift = 16, kTambMngTestResetMask = 0x70000;

const EmuTambRegRow kTambMngTestRows[] = {
    {.Name = "firmware clock",
     .Offset = kTambMngTestClock,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) -> uint32_t {
             if (!f.MngTest || f.MngTest->ClockStopped) return 0;
             return static_cast<uint32_t>((f.Host().NowNanoseconds() - f.ResetAtNs()) / 1'000'000);
         }},
};

}  // namespace

void TambMngTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    auto s = std::make_unique<EmuTambMngTestState>();
    const std::string bist = d.Get("omv_bist", "0x119");
    if (bist == "none") {
        s->BistNever = true;
    } else {
        s->Bist = static_cast<uint16_t>(d.GetNumber("omv_bist", 0x119, 0xFFFF));
        if (s->Bist == 0) d.Refuse("omv_bist: 1-0xFFFF or none");
    }
    const std::string clock = d.Get("fw_clock", "running");
    if (clock != "running" && clock != "stopped") d.Refuse("fw_clock: running|stopped");
    s->ClockStopped = clock == "stopped";
    s->ModeFlap = EmuReadFaultKnob(d, "fw_mode_flap", {"flap"});
    if (d.GetFlag("omv_sku", false)) f.Regs().Poke(tambreg::kInterconnect, kTambMngTestSku);
    f.MngTest = std::move(s);
}

void TambMngTestCommand(EmuTambModel& f, uint8_t command) {
    if (!f.MngTest || command != kTambMngTestSelfTest) return;
    EmuTambMngTestState& s = *f.MngTest;
    ++s.SelfTests;
    if (s.BistNever) return;
    f.Poke(kTambMngTestResult, (f.Peek(kTambMngTestResult) & 0xFFFF0000u) | s.Bist);
}

uint32_t TambMngTestFwsm(EmuTambModel& f, uint32_t fwsm) {
    if (!f.MngTest || f.MngTest->ModeFlap.Take() < 0) return fwsm;
    const uint32_t reset = ((fwsm >> kTambMngTestResetShift) + ++f.MngTest->Flaps) << kTambMngTestResetShift;
    return (fwsm & ~kTambMngTestResetMask) | (reset & kTambMngTestResetMask);
}

EmuTambRegRows TambMngTestRegisterRows() { return kTambMngTestRows; }

}  // namespace emu
