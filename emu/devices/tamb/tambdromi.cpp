/*
 * Models how the dromi group's NVM, flash chip and firmware handshakes answer a driver, with a few
 * knobs shared with tovremlan. TambDromiConfigure creates f.Dromi for the dromi group alone, and
 * the other handlers take a null pointer as "not this part" and pass values through. On flash
 * parts, word writes collect in the Shadow map, reads look there first, and an EECD commit moves
 * them into the adapter's NVM. A firmware reset through HICR can be a condition for that commit.
 * Two-port parts use HICR for the size-word patch instead.
 */
#include "devices/tamb/tambdromi.h"

#include <algorithm>
#include <bit>

#include "devices/tamb/tambflash.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambnvm.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambDromiSwsm2 = 0x5B58;
constexpr uint32_t kTambDromiMngEepromControl = 0x1010;
constexpr uint32_t kTambDromiFlop = 0x103C;
constexpr uint32_t kTambDromiEewr = 0x102C, kTambDromiEewrDone = 0x2;
constexpr uint32_t kTambDromiCfgDoneBits = 0x000C0000;  // bit 18 port 0 (dromi: the port), bit 19 port 1
constexpr EmuRegField kTambDromiFlopWriteOpcode{8, 8};
constexpr uint32_t kTambDromiOpcodeNeedsReset = 0xDB;
constexpr uint32_t kTambDromiEecdPresent = 0x100;
constexpr uint32_t kTambDromiPatchPointer = 0xF8;  // NVM word holding the size-word patch's area
constexpr uint32_t kTambDromiPatchWords = 68;
constexpr uint32_t kTambDromiEecdAddr16 = 0x400;
constexpr uint32_t kTambDromiEecdSizeShift = 11;
constexpr uint32_t kTambDromiEecdSizeMask = 0xF << kTambDromiEecdSizeShift;
constexpr uint32_t kTambDromiEecdFlash = 0x18000;
constexpr uint32_t kTambDromiEecdCommit = 0x80000;
constexpr uint32_t kTambDromiEecdAutoUpdate = 0x100000;
constexpr uint32_t kTambDromiEecdNotProtected = 0x200;
constexpr uint32_t kTambDromiEecdWrites = 0x30;
constexpr uint32_t kTambDromiFla = 0x001C;
constexpr uint32_t kTambDromiFlaErase = 0x80000000, kTambDromiFlaBusy = 0x40000000, kTambDromiFlaFromChip = 0x8;
constexpr uint32_t kTambDromiBankBytes = 0x2000;  // the NVM's two 4 KB banks at the flash's start
constexpr uint32_t kTambDromiFlashUnit = 128;     // EECD bits 14:11: bytes = 128 << code
constexpr uint32_t kTambDromiHicrResetEnable = 0x40, kTambDromiHicrReset = 0x80;
constexpr uint32_t kTambDromiSwsmPatch = 0x4;
constexpr uint32_t kTambDromiFwsmBusy = 0x1;

bool TambDromiIs(const EmuTambModel& f) { return f.Personality().Group == EmuTambGroup::Dromi; }
bool TambDromiTwoPort(const EmuTambModel& f) {
    return f.Personality().MacType == 13 || f.Personality().MacType == 14;
}
// Testing f.Dromi first lets callers dereference it once this returns true. Two-port parts are
// excluded whatever their NVM kind.
bool TambDromiFlash(const EmuTambModel& f) {
    return f.Dromi && !TambDromiTwoPort(f) && f.Personality().Nvm == EmuTambNvmKind::Flash;
}

void TambDromiCommit(EmuTambModel& f) {
    EmuTambDromiState& s = *f.Dromi;
    const uint32_t opcode = kTambDromiFlopWriteOpcode.Get(f.Peek(kTambDromiFlop));
    // Opcode 0xDB commits only after the HICR reset sequence. A refused commit keeps the shadow
    // words and leaves CommitStuck set, which shows as a pending commit in EECD and blocks further
    // ones.
    if (opcode == kTambDromiOpcodeNeedsReset && !s.FirmwareReset) {
        ++s.CommitsRefused;
        s.CommitStuck = true;
        return;
    }
    ++s.Commits;
    EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    // The chip's bytes change only if FLOP names its own small-erase opcode; the words are stored
    // below in either case.
    if (chip != nullptr && kTambDromiFlopWriteOpcode.Get(f.Peek(kTambDromiFlop)) == chip->Config().SmallEraseOpcode) {
        // The banks' sectors erase as the commit rewrites them; the words themselves live in the NVM.
        const uint32_t end = std::min<uint32_t>(kTambDromiBankBytes, TambFlashChipSize(f.Adapter()));
        f.Adapter().ClaimForWrite();
        chip->Memory.Fill(0, end, 0xFF);
        f.Adapter().Dirty = true;
    }
    // The words must reach the NVM before the map is cleared, or they would be lost.
    TambNvmStoreWords(f.Adapter(), s.Shadow);
    s.Shadow.clear();
    // A successful commit uses up the firmware reset, so the next commit with 0xDB needs the HICR
    // sequence again.
    s.ResetArmed = s.FirmwareReset = false;
}

// The semaphore's hooks keep its value in the adapter, not in the function's own registers. FLOP
// is plain storage that TambDromiCommit reads back.
const EmuTambRegRow kTambDromiRegisters[] = {
    {.Name = "software semaphore 2",
     .Offset = kTambDromiSwsm2,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.Adapter().DromiSwsm2; },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Adapter().DromiSwsm2 = value; }},
    {.Name = "FLOP", .Offset = kTambDromiFlop},
};

}  // namespace

EmuTambRegRows TambDromiRegisterRows() { return kTambDromiRegisters; }

void TambDromiConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    const bool tovremlan = f.Personality().Group == EmuTambGroup::Tovremlan;
    // The value is not kept; TambDromiCfgDoneRead looks it up again at each read, so a wrong word
    // is turned down here, before any read.
    if (tovremlan || TambDromiIs(f)) {
        const std::string done = d.Get("cfg_done", "set");
        if (done != "set" && done != "never") d.Refuse("cfg_done: set|never");
    }
    // Knobs the part does not have are refused rather than ignored. Tovremlan may set flop but
    // still gets no f.Dromi.
    if (!TambDromiIs(f)) {
        if (d.Has("flop") && !tovremlan) d.Refuse("flop: dromi family and tovremlan only");
        if (d.Has("fw_patch")) d.Refuse("fw_patch: dromi family only");
        return;
    }
    f.Dromi = std::make_unique<EmuTambDromiState>();
    EmuTambDromiState& s = *f.Dromi;
    const std::string patch = d.Get("fw_patch", "release");
    if (patch != "release" && patch != "never") d.Refuse("fw_patch: release|never");
    s.FirmwareNeverReleases = patch == "never";
    s.FlashProtected = d.GetNumber("flash_protected", 0, 1) != 0;
    // The two valid knobs default to 1 and are stored inverted, so a description without them
    // gives a valid NVM.
    s.FlashNvmBlank = d.GetNumber("flash_nvm_valid", 1, 1) == 0;
    if (d.Has("eeprom_valid") && f.Personality().Nvm != EmuTambNvmKind::Eeprom) d.Refuse("eeprom_valid: EEPROM parts only");
    s.EepromInvalid = d.GetNumber("eeprom_valid", 1, 1) == 0;
    // Milliseconds to nanoseconds: the default of 1000 keeps the erase busy for one second.
    s.EraseNs = d.GetNumber("flash_erase_ms", 1000, 200'000) * 1'000'000;
}

void TambDromiPowerOn(EmuTambModel& f) {
    const EmuTambGroup group = f.Personality().Group;
    if (group != EmuTambGroup::Dromi && group != EmuTambGroup::Tovremlan) return;
    // The knob sets the whole register, and the commit opcode is its bits 15:8: 0xDB00 selects the
    // opcode that needs a firmware reset.
    f.Regs().Poke(kTambDromiFlop, static_cast<uint32_t>(f.Pci().Desc.GetNumber("flop", 0, 0xFFFFFFFF)));
    // Done is set from the start, so a driver that polls before its first word write does not
    // wait.
    f.Regs().Poke(kTambDromiEewr, kTambDromiEewrDone);
}

uint32_t TambDromiCfgDoneRead(EmuTambModel& f, uint32_t stored) {
    const EmuTambGroup group = f.Personality().Group;
    if (group != EmuTambGroup::Dromi && group != EmuTambGroup::Tovremlan) return stored;
    const std::string done = f.Pci().Desc.Get("cfg_done", "set");
    // Both ports' bits change together, whichever function reads.
    return done == "never" ? stored & ~kTambDromiCfgDoneBits : stored | kTambDromiCfgDoneBits;
}

uint32_t TambDromiEecdRead(EmuTambModel& f, uint32_t value) {
    if (!f.Dromi) return value;
    const EmuTambDromiState& s = *f.Dromi;
    value |= kTambDromiEecdPresent;
    if (f.Personality().Nvm == EmuTambNvmKind::Eeprom) {
        if (s.EepromInvalid) value &= ~kTambDromiEecdPresent;
        const auto words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
        // The code is the power of two above 64 words: 64 gives 0, 256 gives 2, 1024 gives 4. It
        // counts trailing zeros, so the word count has to be a power of two; below 64 the division
        // would give zero, hence the guard.
        const uint32_t code = words < 64 ? 0 : static_cast<uint32_t>(std::countr_zero(words / 64));
        value = (value & ~kTambDromiEecdSizeMask) | ((code << kTambDromiEecdSizeShift) & kTambDromiEecdSizeMask);
        if (words > 256) value |= kTambDromiEecdAddr16;
    }
    // EEPROM and two-port parts are finished here; the flash bits below do not apply to them.
    if (!TambDromiFlash(f)) return value;
    value |= kTambDromiEecdFlash;
    if (s.FlashNvmBlank) value &= ~kTambDromiEecdPresent;
    if (s.FlashProtected) value &= ~kTambDromiEecdNotProtected;
    const uint32_t bytes = TambFlashChipSize(f.Adapter());
    // A 512 KB chip is 4096 units, code 12, which reads as 0x6000 in the field. With a chip below
    // one unit the field stays as passed in.
    if (bytes >= kTambDromiFlashUnit) {
        const auto code = static_cast<uint32_t>(std::countr_zero(bytes / kTambDromiFlashUnit));
        value = (value & ~kTambDromiEecdSizeMask) | ((code << kTambDromiEecdSizeShift) & kTambDromiEecdSizeMask);
    }
    value = s.AutoUpdate ? value | kTambDromiEecdAutoUpdate : value & ~kTambDromiEecdAutoUpdate;
    // A commit completes within the register write, so the bit reads back clear unless the commit
    // was refused.
    return s.CommitStuck ? value | kTambDromiEecdCommit : value & ~kTambDromiEecdCommit;
}

void TambDromiEecdWritten(EmuTambModel& f, uint32_t value) {
    if (!TambDromiFlash(f)) return;
    EmuTambDromiState& s = *f.Dromi;
    // Taken from each write, so a write that leaves the bit out switches auto-update off.
    s.AutoUpdate = (value & kTambDromiEecdAutoUpdate) != 0;
    if ((value & kTambDromiEecdCommit) != 0 && !s.CommitStuck) TambDromiCommit(f);
}

uint16_t TambDromiEerdWord(EmuTambModel& f, uint32_t word, uint16_t nvm_word) {
    if (!TambDromiFlash(f)) return nvm_word;
    // A word written but not yet committed already reads back with its new value.
    const auto found = f.Dromi->Shadow.find(word);
    return found == f.Dromi->Shadow.end() ? nvm_word : found->second;
}

bool TambDromiEewrTaken(EmuTambModel& f, uint32_t word, uint16_t value) {
    // False leaves the write to the caller; on flash parts the word waits here for a commit, and a
    // second write to it replaces the first.
    if (!TambDromiFlash(f)) return false;
    f.Dromi->Shadow[word] = value;
    return true;
}

std::map<uint32_t, uint16_t> TambDromiPinWords(EmuTambModel& f, std::map<uint32_t, uint16_t> words) {
    if (!f.Dromi || !TambDromiTwoPort(f)) return words;
    // The size word is dropped only while EECD reports the NVM present; with eeprom_valid=0 it
    // gets through. The erase result keeps the counter to writes that really held that word.
    if ((TambDromiEecdRead(f, 0) & kTambDromiEecdPresent) != 0 && words.erase(tambnvm::kSizeWord) != 0)
        ++f.Dromi->LockedSizeWordWrites;
    return words;
}

void TambDromiHicrWritten(EmuTambModel& f, uint32_t value) {
    if (!f.Dromi) return;
    EmuTambDromiState& s = *f.Dromi;
    // The reset takes two writes: 0x40 arms it, then 0x80 fires it. 0x80 without arming does
    // nothing, and 0xC0 in one write does neither.
    if ((value & kTambDromiHicrResetEnable) != 0 && (value & kTambDromiHicrReset) == 0) s.ResetArmed = true;
    if ((value & kTambDromiHicrReset) != 0 && (value & kTambDromiHicrResetEnable) == 0 && s.ResetArmed) {
        s.FirmwareReset = true;
    }
    EmuTambAdapter& a = f.Adapter();
    const uint32_t both = kTambDromiHicrResetEnable | kTambDromiHicrReset;
    // The patch needs both bits in a single write and SWSM bit 2 set beforehand.
    if (!TambDromiTwoPort(f) || (value & both) != both || (a.Swsm & kTambDromiSwsmPatch) == 0) return;
    // The busy bit goes up, SWSM bit 2 stays set and the NVM is untouched, so a driver waiting for
    // the release runs into its timeout.
    if (s.FirmwareNeverReleases) {
        a.Fwsm |= kTambDromiFwsmBusy;
        return;
    }
    ++s.Patches;
    // Cleared first, so the list holds the latest patch only.
    s.PatchWords.clear();
    const uint32_t area = a.Word(kTambDromiPatchPointer);
    for (uint32_t i = 0; i < kTambDromiPatchWords; ++i) s.PatchWords.push_back(a.Word(area + i));
    // Stored directly, not through TambDromiPinWords, which would drop the size word.
    TambNvmStoreWords(a, {{tambnvm::kSizeWord, a.Word(tambnvm::kChecksum)}});
    // The bits clear after the word is stored, so a driver that sees them clear finds the patch in
    // place.
    a.Fwsm &= ~kTambDromiFwsmBusy;
    a.Swsm &= ~kTambDromiSwsmPatch;
}

bool TambDromiFlaTaken(EmuTambModel& f, uint32_t value) {
    if (!TambDromiFlash(f) || (value & kTambDromiFlaErase) == 0) return false;
    EmuTambDromiState& s = *f.Dromi;
    // Erase and busy are never stored; TambDromiFlaRead derives busy from the clock.
    f.Regs().Poke(kTambDromiFla, value & ~(kTambDromiFlaErase | kTambDromiFlaBusy | kTambDromiFlaFromChip));
    EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    // A refused erase still returns true: the write has been dealt with, and the caller must not
    // handle it again.
    if ((f.Peek(tambreg::kEecd) & kTambDromiEecdWrites) != 0 || chip == nullptr) {
        ++s.ErasesRefused;
        return true;
    }
    ++s.Erases;
    f.Adapter().ClaimForWrite();
    // The whole chip turns to 0xFF at once; only the busy time is simulated. The NVM words and the
    // shadow are not touched.
    chip->Memory.Assign(TambFlashChipSize(f.Adapter()), 0xFF);
    f.Adapter().Dirty = true;
    s.EraseUntilNs = f.Host().NowNanoseconds() + s.EraseNs;
    return true;
}

uint32_t TambDromiFlaRead(EmuTambModel& f, uint32_t value) {
    // Nothing has to end the erase: busy disappears once the clock reaches the deadline.
    if (!TambDromiFlash(f) || f.Host().NowNanoseconds() >= f.Dromi->EraseUntilNs) return value;
    return value | kTambDromiFlaBusy;
}

bool TambDromiRxcwScripted(EmuTambModel& f, uint32_t* value) {
    // Each read consumes one scripted value, in order; with none left the caller's value stays
    // untouched.
    if (!f.Dromi || f.Dromi->RxcwScript.empty()) return false;
    *value = f.Dromi->RxcwScript.front();
    f.Dromi->RxcwScript.pop_front();
    return true;
}

}  // namespace emu
