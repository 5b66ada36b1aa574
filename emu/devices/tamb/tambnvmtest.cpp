// The gigabit model's side of the NVM tests (tambnvmtest.h).
#include "devices/tamb/tambnvmtest.h"

#include "devices/tamb/tambmodel.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTambNvmTestEecPresent = 1u << 8;
constexpr uint32_t kTambNvmTestChecksumWord = 0x3F;
constexpr uint32_t kTambNvmTestShadowView = 0x12010;
constexpr uint32_t kTambNvmTestFlashDetected = 1u << 6, kTambNvmTestBusy = 1u << 22, kTambNvmTestSector = 1u << 25;
constexpr uint32_t kTambNvmTestBankBytes = 0x1000;
constexpr uint32_t kTambNvmTestSignatureByte = 2 * 0x12 + 1;  // the high byte of a bank's word 0x12
constexpr uint8_t kTambNvmTestSignatureBits = 0xC0;

// The groups whose EECD shows the bit (on the parv, dromi and brindo groups the family's code
// reads bit 8 with a meaning of its own).
bool TambNvmTestHasEec(const EmuTambModel& f) {
    switch (f.Personality().Group) {
    case EmuTambGroup::Tovremlan:
    case EmuTambGroup::Yelk:
    case EmuTambGroup::Frusk:
        return true;
    default:
        return false;
    }
}

// A bank is valid when the top two bits of its signature byte are 01, so 0x40 to 0x7F pass while
// an erased 0xFF does not. The caller must have checked that f.Yelk is set.
bool TambNvmTestBankValid(const EmuTambModel& f, uint32_t bank) {
    return (f.Yelk->Flash->Flash[bank * kTambNvmTestBankBytes + kTambNvmTestSignatureByte] >> 6) == 0x1;
}

uint32_t TambNvmTestShadowViewRead(EmuTambModel& f, EmuRegAt, uint32_t) {
    if (!f.Yelk || !f.NvmTest) return 0;
    uint32_t value = 0;
    if (!f.Yelk->Flashless) value |= kTambNvmTestFlashDetected;
    // Each read uses up one poll: after a commit with commit_busy_polls=2, two reads show busy and
    // the third does not.
    if (f.NvmTest->BusyPollsLeft > 0) {
        --f.NvmTest->BusyPollsLeft;
        value |= kTambNvmTestBusy;
    }
    // Only bank 1 is looked at; a clear bit therefore means bank 1 is not valid, not that bank 0
    // is.
    if (TambNvmTestBankValid(f, 1)) value |= kTambNvmTestSector;
    return value;
}

const EmuTambRegRow kTambNvmTestRegisters[] = {
    {.Name = "shadow-RAM sector view",
     .Offset = kTambNvmTestShadowView,
     .Flags = kEmuRegReadOnly,
     .Read = TambNvmTestShadowViewRead},
};

}  // namespace

void TambNvmTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    f.NvmTest = std::make_unique<EmuTambNvmTestState>();
    EmuTambNvmTestState& s = *f.NvmTest;
    s.EecPresent = d.GetFlag("eec_present", true);
    const std::string checksum = d.Get("nvm_checksum", "good");
    if (checksum != "good" && checksum != "bad") d.Refuse("nvm_checksum: good or bad");
    // The functions share the adapter's words, so only port 0 spoils the checksum; otherwise each
    // further port would add another 1. The image must have been built before this.
    if (checksum == "bad" && f.LanPort() == 0 && f.Adapter().NvmWords.size() > kTambNvmTestChecksumWord) {
        f.Adapter().NvmWords[kTambNvmTestChecksumWord] =
            static_cast<uint16_t>(f.Adapter().NvmWords[kTambNvmTestChecksumWord] + 1);
    }
    // f.Yelk has to be set up before this runs, or the three keys would be refused on parts that
    // do have them.
    const bool yelk = static_cast<bool>(f.Yelk);
    for (const char* key : {"sector_commit", "commit_busy_polls", "shadow_commit"}) {
        if (!yelk && d.Has(key)) d.Refuse(std::string(key) + ": Yelk and Frusk parts only");
    }
    const std::string commit = d.Get("sector_commit", "valid");
    if (commit != "valid" && commit != "alternate") d.Refuse("sector_commit: valid or alternate");
    s.AlternateCommit = commit == "alternate";
    s.BusyPolls = static_cast<uint32_t>(d.GetNumber("commit_busy_polls", 0, 1000));
    s.SameSector = EmuReadFaultKnob(d, "shadow_commit", {"same"});
}

// TambReadEecd calls this outermost, so on the groups listed above its answer for bit 8 is final;
// other groups get the value unchanged.
uint32_t TambNvmTestEecdRead(EmuTambModel& f, uint32_t value) {
    if (!f.NvmTest || !TambNvmTestHasEec(f)) return value;
    return f.NvmTest->EecPresent ? value | kTambNvmTestEecPresent : value & ~kTambNvmTestEecPresent;
}

// Picks the bank a commit goes to and restarts the busy polls, even if the bank stays the same.
// Banks are 0 and 1, so the exclusive or gives the other one.
uint32_t TambNvmTestCommitBank(EmuTambModel& f, uint32_t valid_bank) {
    if (!f.NvmTest || !f.Yelk) return valid_bank;
    EmuTambNvmTestState& s = *f.NvmTest;
    s.BusyPollsLeft = s.BusyPolls;
    // The knob is asked only with alternate commits on, so other commits use up no occasion.
    if (!s.AlternateCommit || s.SameSector.Take() >= 0) return valid_bank;
    const uint32_t next = valid_bank ^ 1u;
    if (f.Yelk->Flash->Flash.size() < 2 * kTambNvmTestBankBytes) return valid_bank;
    uint8_t& signature = f.Yelk->Flash->Flash[valid_bank * kTambNvmTestBankBytes + kTambNvmTestSignatureByte];
    // Clearing the top two bits makes the old bank invalid: 0x7F becomes 0x3F. Contents of the new
    // bank are not touched here.
    signature = static_cast<uint8_t>(signature & ~kTambNvmTestSignatureBits);
    ++s.SectorSwitches;
    return next;
}

EmuTambRegRows TambNvmTestRegisterRows() { return kTambNvmTestRegisters; }

}  // namespace emu
