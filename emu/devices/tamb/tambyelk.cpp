/*
 * Turns the keys of a function line into state and answers register, EECD and configuration-space
 * accesses from it. TambYelkConfigure builds f.Yelk and must run before a register hook, as the
 * hooks use that pointer without a test; the EECD and configuration functions do test it and leave
 * other groups alone. Words written through SRWR land in the adapter's NVM words, and an EECD
 * update copies them into a flash bank. Delays are settled when a register is read, against the
 * host's virtual clock, so no timer runs here. Knobs are asked at the moment their fault could
 * happen, and a result of 0 or more means it does.
 */
#include "devices/tamb/tambyelk.h"

#include <bit>
#include <string>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambnvm.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambYelkFlashBytes = 0x2000;
constexpr uint32_t kTambYelkBankBytes = 0x1000;
constexpr uint32_t kTambYelkBankWords = 0x800;
constexpr uint32_t kTambYelkBankWord = 0x12;
constexpr uint32_t kTambYelkSrwr = 0x12018;
constexpr uint32_t kTambYelkAutoload = 0x12024;
constexpr uint32_t kTambYelkFlswControl = 0x12048, kTambYelkFlswData = 0x1204C, kTambYelkFlswCount = 0x12050;
constexpr uint32_t kTambYelkFlashId = 0x12068;
constexpr uint32_t kTambYelkPins = 0x1201C;
constexpr uint32_t kTambYelkPinClock = 0x1, kTambYelkPinSelect = 0x2, kTambYelkPinToChip = 0x4,
                   kTambYelkPinFromChip = 0x8, kTambYelkPinRequest = 0x10, kTambYelkPinGrant = 0x20;
constexpr uint32_t kTambYelkSecurity = 0x12114;
constexpr uint32_t kTambYelkFwUpdate = 0x12108;
constexpr uint32_t kTambYelkFwDone = 1u << 29, kTambYelkFwBad = 1u << 30, kTambYelkFwStart = 1u << 31;
constexpr uint32_t kTambYelkFreeAreaWord = 0x40;
constexpr uint32_t kTambYelkInvmData = 0x12120, kTambYelkInvmLock = 0x12220, kTambYelkInvmProgram = 0x12324;
constexpr uint32_t kTambYelkSizeShift = 11, kTambYelkSizeMask = 0xFu << 11;
constexpr uint32_t kTambYelkFlashPresent = 1u << 19, kTambYelkUpdate = 1u << 23, kTambYelkBank1Valid = 1u << 25,
                   kTambYelkUpdateDone = 1u << 26;
constexpr uint32_t kTambYelkReady = 0x1, kTambYelkBusy = 0x5;
constexpr uint32_t kTambYelkPmcsr = 0x44;
constexpr uint8_t kTambYelkPowerState = 0x3;
constexpr uint32_t kTambYelkPllPage = 0xFC, kTambYelkPllRegister = 14;
constexpr uint16_t kTambYelkPllUnlocked = 0x00FF;

bool TambYelkIs(const EmuTambModel& f) {
    return f.Personality().Group == EmuTambGroup::Yelk || f.Personality().Group == EmuTambGroup::Frusk;
}

// Bytes lie low first, so the word's top bits are in its second byte: word 0x12 of bank 1 starts
// at byte 0x1024, and the byte tested is 0x1025. A high byte of 0x40 to 0x7F passes, while an
// erased 0xFF gives 3 and fails.
bool TambYelkBankValid(const EmuTambYelkState& s, uint32_t bank) {
    const uint32_t at = bank * kTambYelkBankBytes + 2 * kTambYelkBankWord;
    return (s.Flash->Flash[at + 1] >> 6) == 0x1;  // the word's bits 15:14
}

// Bank 1 wins when both banks are valid. A result of 0 also covers the case where neither is, so
// it does not prove that bank 0 holds an image.
uint32_t TambYelkValidBank(const EmuTambYelkState& s) { return TambYelkBankValid(s, 1) ? 1 : 0; }

// Copies the shadow RAM's first 2,048 words into a bank.
void TambYelkFillBank(EmuTambModel& f, uint32_t bank) {
    // The bytes are assigned straight into the flash vector, not programmed, so bits can go from 0
    // back to 1 without an erase. Whether the bank counts as valid afterwards depends on the
    // copied word 0x12 alone.
    EmuTambYelkState& s = *f.Yelk;
    for (uint32_t i = 0; i < kTambYelkBankWords; ++i) {
        const uint16_t word = f.Adapter().Word(i);
        s.Flash->Flash[bank * kTambYelkBankBytes + 2 * i] = static_cast<uint8_t>(word);
        s.Flash->Flash[bank * kTambYelkBankBytes + 2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

// Gives null when the PHY has no paged registers, so callers test the result before they touch the
// PLL register.
EmuPagedPhy* TambYelkPagedPhy(EmuTambModel& f) { return dynamic_cast<EmuPagedPhy*>(f.Phy->Phy.get()); }

void TambYelkSrwrWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // The start bit is tested first, so a write without it does not use up an occasion of the
    // knob.
    if ((value & 1) != 0 && f.Yelk->SrwrFault.Take() >= 0) {
        f.Regs().Poke(at.Offset, value & ~0x2u);  // never done, nothing stored
        return;
    }
    if ((value & 1) != 0) {
        ++f.Yelk->SrwrWrites;
        // For example, 0x12340049 has the start bit set, word 0x49 >> 2 = 0x12 and data 0x1234.
        // SrwrWrites has already counted the write, even if the word turns out to lie past the NVM
        // and is dropped.
        const uint32_t word = (value >> 2) & 0x3FFF;
        // The shadow RAM is volatile: only a flash commit makes a word last.
        if (word < f.Adapter().NvmWords.size()) f.Adapter().NvmWords[word] = static_cast<uint16_t>(value >> 16);
    }
    // The start bit is cleared and done is set in the same step, so software that polls after the
    // write finds it finished on the first read.
    f.Regs().Poke(at.Offset, (value & ~1u) | 0x2);
}

// The firmware checks the image the free-area pointer names once its delay has passed.
uint32_t TambYelkFwUpdateRead(EmuTambModel& f, EmuRegAt, uint32_t) {
    EmuTambYelkState& s = *f.Yelk;
    // The check is completed by the first read at or after the due time. With FwAuthNever the
    // pending flag stays set and done stays clear.
    if (s.FwAuthPending && !s.FwAuthNever && f.Host().NowNanoseconds() >= s.FwAuthDoneAtNs) {
        s.FwAuthPending = false;
        // The pointer is fetched now and not when the update was started, so a change to the
        // shadow word during the delay counts.
        const uint16_t word = f.Adapter().Word(kTambYelkFreeAreaWord);
        // With bit 15 set the other bits count 4 KB units: 0x8002 gives 2 << 12 = 0x2000. Without
        // it the word is used as the byte offset as it stands.
        const uint32_t at = (word & 0x8000) != 0 ? uint32_t{word & 0x7FFFu} << 12 : word;
        const std::vector<uint8_t>& flash = s.Flash->Flash;
        bool blank = true;
        // The bound on the flash size keeps the loop inside the vector. A pointer at or past the
        // end tests no byte, so blank stays true and the image is reported bad: 0x2000 does that
        // on the default flash of 0x2000 bytes.
        for (uint32_t i = at; i < at + 4 && i < flash.size(); ++i) blank = blank && flash[i] == 0xFF;
        s.FwUpdate |= kTambYelkFwDone;
        if (s.FwAuthBad || blank) s.FwUpdate |= kTambYelkFwBad;
    }
    return s.FwUpdate;
}

void TambYelkFwUpdateWritten(EmuTambModel& f, EmuRegAt, uint32_t value) {
    EmuTambYelkState& s = *f.Yelk;
    // Without the start bit the value is simply kept, bits 29 and 30 included. A check already
    // under way goes on and adds its result to whatever is stored by then.
    s.FwUpdate = value;
    if ((value & kTambYelkFwStart) == 0) return;
    ++s.FwUpdates;
    s.FwUpdate &= ~(kTambYelkFwDone | kTambYelkFwBad);
    s.FwAuthPending = true;
    // A second start before the due time moves the due time on, so the delay runs from the latest
    // start.
    s.FwAuthDoneAtNs = f.Host().NowNanoseconds() + s.FwAuthDelayNs;
}

// The flash pins: the request is granted at once; the chip sees the lines only while granted.
void TambYelkPinsWritten(EmuTambModel& f, EmuRegAt, uint32_t value) {
    // Grant and chip data are worked out on each read, so they are stripped here and software
    // cannot store them.
    f.Regs().Poke(kTambYelkPins, value & ~(kTambYelkPinGrant | kTambYelkPinFromChip));
    EmuSpiFlash* chip = f.Yelk->PinChip.get();
    if (chip == nullptr) return;
    const bool granted = (value & kTambYelkPinRequest) != 0;
    // The select line is active low, so it is inverted for SetPins. Writing 0x15 gives selected,
    // clock high and data high; 0x12 leaves the chip deselected; without the request bit the chip
    // sees it deselected with both lines low.
    chip->SetPins(granted && (value & kTambYelkPinSelect) == 0, granted && (value & kTambYelkPinClock) != 0,
                  granted && (value & kTambYelkPinToChip) != 0);
}

uint32_t TambYelkPinsRead(EmuTambModel& f, EmuRegAt, uint32_t) {
    uint32_t value = f.Peek(kTambYelkPins);
    const bool granted = (value & kTambYelkPinRequest) != 0;
    if (granted) value |= kTambYelkPinGrant;
    const EmuSpiFlash* chip = f.Yelk->PinChip.get();
    // An undriven data line reads high. With no chip, a stored 0x10 reads 0x38: the request, the
    // grant and the data bit.
    if (chip == nullptr || !granted || chip->DataOut()) value |= kTambYelkPinFromChip;
    return value;
}

// A programming write: only with the key, only setting bits, never into a locked pair.
bool TambYelkProgram(EmuTambModel& f, uint32_t& cell, uint32_t value, bool locked) {
    EmuTambYelkState& s = *f.Yelk;
    // The key is needed even for an unlocked cell, and both kinds of refusal go into the same
    // counter.
    if (!s.Programming || locked) {
        ++s.InvmWritesLost;
        return false;
    }
    // The OR means that a cell at 0x5 written with 0x2 becomes 0x7, and writing 0 changes nothing.
    cell |= value;
    return true;
}

// Ties each register offset to its hooks. The rows with kEmuRegHookStores have hooks that keep the
// value themselves, in f.Yelk or through Poke; the autoload hook only logs the write and lacks the
// flag. The rows with Writable 0 show what TambYelkConfigure poked into them.
const EmuTambRegRow kTambYelkRegisters[] = {
    {.Name = "SRWR", .Offset = kTambYelkSrwr, .Flags = kEmuRegHookStores, .Write = TambYelkSrwrWritten},
    {.Name = "autoload",
     .Offset = kTambYelkAutoload,
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Yelk->Autoloads.push_back(value); }},
    {.Name = "FLSW control",
     .Offset = kTambYelkFlswControl,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.Yelk->Flash->ReadControl(); },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Yelk->Flash->WriteControl(value); }},
    {.Name = "FLSW data",
     .Offset = kTambYelkFlswData,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.Yelk->Flash->ReadData(); },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Yelk->Flash->WriteData(value); }},
    {.Name = "FLSW burst count",
     .Offset = kTambYelkFlswCount,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.Yelk->Flash->ReadCount(); },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Yelk->Flash->WriteCount(value); }},
    {.Name = "flash id", .Offset = kTambYelkFlashId, .Writable = 0},
    {.Name = "flash pins",
     .Offset = kTambYelkPins,
     .Flags = kEmuRegHookStores,
     .Read = TambYelkPinsRead,
     .Write = TambYelkPinsWritten},
    {.Name = "firmware update",
     .Offset = kTambYelkFwUpdate,
     .Flags = kEmuRegHookStores,
     .Read = TambYelkFwUpdateRead,
     .Write = TambYelkFwUpdateWritten},
    {.Name = "flash security", .Offset = kTambYelkSecurity, .Writable = 0},
    {.Name = "iNVM data",
     .Offset = kTambYelkInvmData,
     .Count = 64,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t) { return f.Yelk->Invm[at.Index]; },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             EmuTambYelkState& s = *f.Yelk;
             // Each lock covers two neighbouring dwords, so dwords 4 and 5 both look at Locks[2].
             TambYelkProgram(f, s.Invm[at.Index], value, (s.Locks[at.Index / 2] & 1) != 0);
         }},
    {.Name = "iNVM lock",
     .Offset = kTambYelkInvmLock,
     .Count = 32,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t) { return f.Yelk->Locks[at.Index]; },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             // Only bit 0 is kept. The lock registers pass false because no lock guards them, and
             // since TambYelkProgram only sets bits, writing 0 does not unlock a pair.
             TambYelkProgram(f, f.Yelk->Locks[at.Index], value & 1, false);
         }},
    {.Name = "iNVM programming",
     .Offset = kTambYelkInvmProgram,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) -> uint32_t {
             EmuTambYelkState& s = *f.Yelk;
             // Returning early keeps reads with programming disabled from being counted as
             // occasions of the knob.
             if (!s.Programming) return 0;
             return s.ReadyFault.Take() >= 0 ? kTambYelkBusy : kTambYelkReady;
         },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Yelk->Programming = value == kTambYelkProgrammingKey; }},
};

}  // namespace

void TambYelkConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    const bool yelk = f.Personality().Group == EmuTambGroup::Yelk;
    const bool frusk = f.Personality().Group == EmuTambGroup::Frusk;
    // f.Yelk stays null on this path, which is how the EECD and configuration functions recognise
    // another group.
    if (!TambYelkIs(f)) {
        for (const char* key : {"flashless", "flash_bank", "flash_chip_id", "flash_security", "invm_ready",
                                "flash_update", "srwr_fault", "pll_unlocked", "power_state", "flash_bytes", "fw_update",
                                "fw_auth", "fw_auth_ms", "flash_jedec"})
            if (d.Has(key)) d.Refuse(std::string(key) + ": Yelk and Frusk parts only");
        return;
    }
    if (!yelk && (d.Has("flashless") || d.Has("pll_unlocked"))) d.Refuse("flashless, pll_unlocked: Yelk parts only");
    if (!frusk && (d.Has("power_state") || d.Has("pm_stuck"))) d.Refuse("power_state, pm_stuck: the Frusk part only");
    f.Yelk = std::make_unique<EmuTambYelkState>();
    EmuTambYelkState& s = *f.Yelk;
    s.Flashless = d.GetFlag("flashless", false);
    s.Flash = std::make_unique<EmuRegisterFlash>(
        static_cast<uint32_t>(d.GetNumber("flash_bytes", kTambYelkFlashBytes, 0x1000000)));
    s.Flash->BusyPolls = 0;
    s.Flash->ChipErase = true;
    // The flash has to exist by now, and the adapter's NVM words must already be loaded, as the
    // chosen bank and the first iNVM records are copied from them.
    TambYelkFillBank(f, static_cast<uint32_t>(d.GetNumber("flash_bank", 0, 1)));
    if (d.Has("flash_jedec")) {
        const auto jedec = static_cast<uint32_t>(d.GetNumber("flash_jedec", 0, 0xFFFFFF));
        EmuSpiFlashConfig chip;
        // The top two bytes become the identifier and the low byte the capacity: 0x123456 gives Id
        // 0x1234 and Capacity 0x56. The chip takes its size from the register flash but shares
        // none of its bytes.
        chip.Id = static_cast<uint16_t>(jedec >> 8);
        chip.LegacyId = chip.Id;
        chip.Capacity = static_cast<uint8_t>(jedec);
        chip.Size = static_cast<uint32_t>(s.Flash->Flash.size());
        s.PinChip = std::make_unique<EmuSpiFlash>(f.Host(), chip);
    }
    s.ReadyFault = EmuReadFaultKnob(d, "invm_ready", {"never"});
    s.UpdateFault = EmuReadFaultKnob(d, "flash_update", {"never"});
    s.SrwrFault = EmuReadFaultKnob(d, "srwr_fault", {"never"});
    f.Regs().Poke(kTambYelkFlashId, static_cast<uint32_t>(d.GetNumber("flash_chip_id", 0x00EF4015, 0xFFFFFFFF)));
    f.Regs().Poke(kTambYelkSecurity, static_cast<uint32_t>(d.GetNumber("flash_security", 0, 0xFFFFFFFF)));
    // Each record packs value, word number and type: word 2 with value 0xABCD becomes 0xABCD0000 |
    // 0x400 | 1 = 0xABCD0401. The array is filled directly because TambYelkProgram would refuse it
    // without the key.
    for (uint32_t word = 0; word < 3; ++word)
        s.Invm[word] = uint32_t{f.Adapter().Word(word)} << 16 | word << 9 | 1;
    const std::string update = d.Get("fw_update", "done");
    if (update != "done" && update != "failed") d.Refuse("fw_update: done or failed");
    s.FwUpdate = update == "done" ? kTambYelkFwDone : 0;
    const std::string auth = d.Get("fw_auth", "ok");
    if (auth != "ok" && auth != "bad" && auth != "never") d.Refuse("fw_auth: ok, bad or never");
    s.FwAuthBad = auth == "bad";
    s.FwAuthNever = auth == "never";
    s.FwAuthDelayNs = d.GetNumber("fw_auth_ms", 1000, 60'000) * 1'000'000ull;
    s.PllPassesLeft = static_cast<uint32_t>(d.GetNumber("pll_unlocked", 0, 10));
    // The PHY starts with the unlocked value, and TambYelkConfigWritten replaces it with 0 once
    // the last pass is made.
    if (s.PllPassesLeft != 0) {
        if (!s.Flashless) d.Refuse("pll_unlocked: flashless parts only");
        if (EmuPagedPhy* phy = TambYelkPagedPhy(f); phy != nullptr)
            phy->Set(kTambYelkPllPage, kTambYelkPllRegister, kTambYelkPllUnlocked);
    }
    const std::string state = d.Get("power_state", "d0");
    if (state != "d0" && state != "d3") d.Refuse("power_state: d0 or d3");
    EmuPciFunction& pci = f.Pci();
    if (state == "d3") {
        // The state goes into both the live bytes and the power-on copy, so the two agree on where
        // the part starts.
        pci.Config[kTambYelkPmcsr] = static_cast<uint8_t>(pci.Config[kTambYelkPmcsr] | kTambYelkPowerState);
        pci.PowerOn[kTambYelkPmcsr] = static_cast<uint8_t>(pci.PowerOn[kTambYelkPmcsr] | kTambYelkPowerState);
    }
    if (d.GetFlag("pm_stuck", false))
        pci.Writable[kTambYelkPmcsr] = static_cast<uint8_t>(pci.Writable[kTambYelkPmcsr] & ~kTambYelkPowerState);
    // Taken after the power-state keys are applied. ConfigWritten compares against it, so a part
    // that starts in D3 has its first return to D0 counted as a pass.
    s.InD3 = (pci.Config[kTambYelkPmcsr] & kTambYelkPowerState) != 0;
}

uint32_t TambYelkEecdRead(EmuTambModel& f, uint32_t value) {
    if (!f.Yelk) return value;
    const EmuTambYelkState& s = *f.Yelk;
    const uint32_t words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
    // The code is the power of two above 64 words: 2,048 / 64 = 32 gives 5, which shows as 0x2800
    // in the register. Sizes under 64 are caught first because countr_zero of 0 would return 32.
    const uint32_t code = words < 64 ? 0 : static_cast<uint32_t>(std::countr_zero(words / 64));
    // The owned bits are cleared before they are worked out again, and the update request bit is
    // not put back, so it reads 0.
    value = (value & ~(kTambYelkSizeMask | kTambYelkFlashPresent | kTambYelkBank1Valid | kTambYelkUpdateDone |
                       kTambYelkUpdate)) |
            ((code << kTambYelkSizeShift) & kTambYelkSizeMask);
    if (!s.Flashless) value |= kTambYelkFlashPresent;
    if (TambYelkValidBank(s) == 1) value |= kTambYelkBank1Valid;
    if (!s.UpdateStuck) value |= kTambYelkUpdateDone;
    return value;
}

void TambYelkEecdWritten(EmuTambModel& f, uint32_t value) {
    if (!f.Yelk || (value & kTambYelkUpdate) == 0) return;
    if (f.Yelk->UpdateFault.Take() >= 0) {
        // This flag is not cleared by a later update: one that finds no fault still commits, but
        // done stays hidden.
        f.Yelk->UpdateStuck = true;
        return;
    }
    ++f.Yelk->Commits;
    // TambNvmTestCommitBank is given the bank valid before the copy and names the one to fill, so
    // it has to be asked before TambYelkFillBank changes the flash.
    const uint32_t bank = TambNvmTestCommitBank(f, TambYelkValidBank(*f.Yelk));
    TambYelkFillBank(f, bank);
}

void TambYelkConfigWritten(EmuTambModel& f, uint32_t offset, int width) {
    // Leaves unless the written bytes include 0x44. A 4-byte write at 0x40 ends just before it and
    // is ignored, while one at 0x42 covers it.
    if (!f.Yelk || offset > kTambYelkPmcsr || offset + static_cast<uint32_t>(width) <= kTambYelkPmcsr) return;
    EmuTambYelkState& s = *f.Yelk;
    // The new state is read from Config, so this has to be called after the write was stored. A
    // non-zero power-state field counts as D3 here.
    const bool d3 = (f.Pci().Config[kTambYelkPmcsr] & kTambYelkPowerState) != 0;
    if (s.InD3 && !d3) {
        ++s.D3Passes;
        // With two passes asked, the first return from D3 leaves 1 and the second reaches 0 and
        // changes the PHY register. Testing for more than 0 first keeps the unsigned count from
        // wrapping on later passes.
        if (s.PllPassesLeft > 0 && --s.PllPassesLeft == 0) {
            if (EmuPagedPhy* phy = TambYelkPagedPhy(f); phy != nullptr) phy->Set(kTambYelkPllPage, kTambYelkPllRegister, 0);
        }
    }
    s.InD3 = d3;
}

uint16_t TambYelkFlashWord(const EmuTambModel& f, uint32_t bank, uint32_t word) {
    // The caller must have Yelk state and name a word inside the flash, as neither is tested here.
    const std::vector<uint8_t>& flash = f.Yelk->Flash->Flash;
    const uint32_t at = bank * kTambYelkBankBytes + 2 * word;
    return static_cast<uint16_t>(flash[at] | flash[at + 1] << 8);
}

EmuTambRegRows TambYelkRegisterRows() { return kTambYelkRegisters; }

}  // namespace emu
