// The emulated 40G adapter's NVM auto-load and admin-queue loopback (brakops.h).
#include "devices/brak/brakops.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint16_t kOpsLoopbackOpcode = 0x0803;
// A type 2 entry picks its stride with two bits of its count word, types 3 and 4 with three. Index
// 3 is stride 0, so a type 2 entry using it stores all its values in one register.
constexpr uint32_t kOpsStrides[4] = {4, 32, 128, 0};
constexpr uint32_t kOpsCoreReset = 1, kOpsGlobalReset = 2;
constexpr uint32_t kOpsLastRegister = 0x7FFFFC;

// Walks an auto-load module starting at `start` over `words` words (word(i) for i below it) and
// hands each register it names, with its value, to store(reg, value).
template <typename Word, typename Store>
void OpsWalk(const Word& word, uint32_t start, uint32_t words, const Store& store) {
    if (start >= words) return;
    // The module's first word counts itself and the end is exclusive: a length of 5 leaves four
    // words, just enough for one type 1 entry. The clamp to `words` keeps an overlong length from
    // reading past the source.
    const uint32_t end = std::min<uint32_t>(start + word(start), words);
    uint32_t at = start + 1;
    while (at + 2 <= end) {
        const uint32_t first = word(at), second = word(at + 1);
        const uint32_t type = first & 0xF;
        // The low four bits of the word pair are the type and the rest is the register: 0x4801
        // followed by 0x000B gives type 1 and register 0xB480. A type outside 1 to 4 takes up
        // these two words alone.
        uint32_t reg = (second << 16 | first) >> 4;
        at += 2;
        if (type == 1) {
            if (at + 2 > end) return;
            store(reg, word(at) | uint32_t{word(at + 1)} << 16);
            at += 2;
        } else if (type >= 2 && type <= 4) {
            if (at + 1 > end) return;
            const uint32_t c = word(at++);
            if (type == 2) {
                // Bits 5 and up of c count the values and bits 3-4 are the stride index, so 0x48
                // stores two values 32 bytes apart. When the module ends inside the list, only
                // complete values are stored.
                for (uint32_t i = 0; i < c / 32 && at + 2 <= end; ++i, at += 2) {
                    store(reg, word(at) | uint32_t{word(at + 1)} << 16);
                    reg += kOpsStrides[(c >> 3) & 3];
                }
            } else {
                if ((c & 7) >= 4) return;
                const uint32_t stride = kOpsStrides[c & 7];
                // Types 3 and 4 store nothing, but their data must be stepped over to find the
                // next entry. With c = 0x41 (two elements, stride 32) type 3 skips 128 words and
                // type 4 skips 136.
                at += (c / 32) * (type == 3 ? stride * 2 : stride * 2 + 4);
            }
        }
    }
}

// One entry of a module: counted, and written (as 0 while the skip knob holds) when inside BAR 0.
void OpsStore(EmuBrakModel& f, uint32_t reg, uint32_t value) {
    ++f.Ops.AutoLoadWrites;
    if (reg > kOpsLastRegister) return;
    // The knob is asked only for registers inside the BAR, so entries beyond it are counted above
    // without using up one of its turns.
    f.Poke(reg & ~3u, f.Ops.AutoLoadSkip.Take() >= 0 ? 0 : value);
}

void OpsLoad(EmuBrakModel& f, const std::function<uint16_t(uint32_t)>& word, uint32_t start, uint32_t words) {
    OpsWalk(word, start, words, [&f](uint32_t reg, uint32_t value) { OpsStore(f, reg, value); });
}

using OpsEntries = std::vector<std::pair<uint32_t, uint32_t>>;

OpsEntries OpsBuiltEntries(uint32_t pointer_word) {
    const std::vector<uint16_t> words = BrakImageAutoLoadModule(pointer_word);
    OpsEntries entries;
    OpsWalk([&words](uint32_t i) { return words[i]; }, 0, static_cast<uint32_t>(words.size()),
            [&entries](uint32_t reg, uint32_t value) { entries.emplace_back(reg, value); });
    return entries;
}

// The built image's modules never change: each is walked once per run and its entries replayed
// at every power-on (a machine of many adapters builds a model per function).
void OpsLoadBuilt(EmuBrakModel& f, uint32_t pointer_word) {
    static const OpsEntries global = OpsBuiltEntries(brakimage::kWordAutoLoadGlobal);
    static const OpsEntries core = OpsBuiltEntries(brakimage::kWordAutoLoadCore);
    const OpsEntries* entries = pointer_word == brakimage::kWordAutoLoadGlobal ? &global
                                : pointer_word == brakimage::kWordAutoLoadCore ? &core
                                                                               : nullptr;
    if (entries == nullptr) return;
    for (const auto& [reg, value] : *entries) OpsStore(f, reg, value);
}

void OpsLoopback(EmuBrakCommand& c) {
    ++c.Function.Ops.Loopbacks;
    const int shape = c.Function.Ops.LoopbackEvent.Take();
    // Take() is negative when the fault does not apply, which falls through to an event with the
    // command's own cookie.
    if (shape == 0) return;  // never
    EmuBrakAnswer::Event event;
    event.Descriptor.Opcode = kOpsLoopbackOpcode;
    event.Descriptor.CookieHigh = c.Descriptor.CookieHigh;
    event.Descriptor.CookieLow = c.Descriptor.CookieLow + (shape == 1 ? 1 : 0);
    c.Answer.Events.push_back(event);
}

constexpr EmuBrakHandler kBrakOpsHandlers[] = {
    {kOpsLoopbackOpcode, OpsLoopback, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakOpsHandlers() { return kBrakOpsHandlers; }

void BrakOpsAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    // The knobs are read first because the power-on loads below already go through AutoLoadSkip.
    // The core module is loaded last, so its value wins for a register that both modules name.
    function.Ops.AutoLoadSkip = EmuReadFaultKnob(pci.Desc, "autoload_skip", {"skip"});
    function.Ops.LoopbackEvent = EmuReadFaultKnob(pci.Desc, "loopback_event", {"never", "cookie"});
    OpsLoadBuilt(function, brakimage::kWordAutoLoadGlobal);
    OpsLoadBuilt(function, brakimage::kWordAutoLoadCore);
}

void BrakOpsAfterReset(EmuBrakModel& function, uint32_t kind) {
    uint32_t pointer_word = 0;
    // The global bit is tested first: a kind of 3 loads the global module alone.
    if ((kind & kOpsGlobalReset) != 0) {
        pointer_word = brakimage::kWordAutoLoadGlobal;
    } else if ((kind & kOpsCoreReset) != 0) {
        pointer_word = brakimage::kWordAutoLoadCore;
    } else {
        return;
    }
    EmuBrakAdapter& a = function.Adapter();
    const uint32_t words = a.ShadowWords();
    // This walks the shadow RAM as it is now instead of replaying the built entries, so NVM writes
    // made since power-on show. A pointer at or past the end of the shadow RAM loads nothing.
    OpsLoad(function, [&a](uint32_t i) { return a.Word(i); }, a.Word(pointer_word), words);
}

}  // namespace emu
