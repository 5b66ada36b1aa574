/*
 * Keeps the tables behind the IPsec registers and picks a received frame's queue by its RSS hash.
 * The receive table is reached indirectly: an index write copies a slot into the data registers
 * and remembers it, and a later control write either appends what those registers hold or deletes
 * the remembered slot. Transmit slots have no such copy; their hooks look up the index register at
 * each access. The tables live in the state TambOffloadConfigure makes, which must exist before an
 * IPsec hook reaches for them, while reset and the RSS path cope without it.
 */
#include "devices/tamb/tamboffload.h"

#include "devices/emusteer.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambOflRxIndex = 0xB400, kTambOflRxSpi = 0xB404, kTambOflRxControl = 0xB408,
                   kTambOflRxSalt = 0xB40C, kTambOflRxAddress = 0xB410, kTambOflRxKey = 0xB420;
constexpr uint32_t kTambOflTxIndex = 0xB450, kTambOflTxSpi = 0xB454, kTambOflTxAddress = 0xB460;
constexpr uint32_t kTambOflMrqc = 0x5818, kTambOflRedirection = 0x5C00, kTambOflRssKey = 0x5C80;
constexpr uint32_t kTambOflRssKeyBytes = 40;
constexpr uint32_t kTambOflRxBlock = 0x2800;

constexpr EmuRegField kTambOflSlot{0, 8}, kTambOflReadRequest{31, 1};
constexpr EmuRegField kTambOflCount{8, 9}, kTambOflValid{30, 1}, kTambOflBusy{31, 1};
constexpr uint32_t kTambOflSlotControl = 0x1C;  // bits 2-4 of 0xB408 kept with a slot
constexpr uint32_t kTambOflSlots = 256;
constexpr uint32_t kTambOflMrqcRss = 0x2, kTambOflMrqcMode = 0x3, kTambOflMrqcHashFields = 0x330000,
                   kTambOflMrqcTcp = 0x10000;

EmuTambOffloadState& TambOflOf(EmuTambModel& f) { return *f.Offload; }

// The receive registers show the slot (an empty one past the end of the table).
void TambOflLoadSlot(EmuTambModel& f, uint32_t slot) {
    EmuTambOffloadState& s = TambOflOf(f);
    // A slot past the end gives a default entry, so the registers are zeroed and do not keep the
    // previous slot's key; with three associations, index 3 is already past the end.
    const EmuTambIpsecRxSlot entry = slot < s.RxSlots.size() ? s.RxSlots[slot] : EmuTambIpsecRxSlot{};
    f.Poke(kTambOflRxSpi, entry.Spi);
    f.Poke(kTambOflRxSalt, entry.Salt);
    for (uint32_t w = 0; w < 4; ++w) {
        f.Poke(kTambOflRxAddress + 4 * w, entry.Address[w]);
        f.Poke(kTambOflRxKey + 4 * w, entry.Key[w]);
    }
    // Only the bits that belong to a slot are replaced, so the association count in bits 16:8
    // stays as stored.
    uint32_t control = f.Peek(kTambOflRxControl) & ~(kTambOflSlotControl | kTambOflValid.Mask());
    if (slot < s.RxSlots.size()) control |= entry.Control | kTambOflValid.Mask();
    f.Poke(kTambOflRxControl, control);
    // Kept even for a slot past the end; the bounds test in TambOflControlWritten then refuses to
    // delete it.
    s.Selected = static_cast<int>(slot);
}

void TambOflShowCount(EmuTambModel& f, uint32_t control) {
    f.Poke(kTambOflRxControl, kTambOflCount.With(control, static_cast<uint32_t>(TambOflOf(f).RxSlots.size())));
}

void TambOflControlWritten(EmuTambModel& f, uint32_t value) {
    EmuTambOffloadState& s = TambOflOf(f);
    const uint32_t stored = f.Peek(kTambOflRxControl);
    // The count comes from the stored word and busy is dropped, so the driver can change neither
    // by writing them.
    uint32_t control = (value & ~(kTambOflCount.Mask() | kTambOflBusy.Mask())) | (stored & kTambOflCount.Mask());
    if (kTambOflValid.Get(value) != 0) {
        // With 256 associations held nothing is added, yet the selection still ends and the count
        // is shown again.
        if (s.RxSlots.size() < kTambOflSlots) {
            EmuTambIpsecRxSlot entry;
            entry.Spi = f.Peek(kTambOflRxSpi);
            entry.Control = value & kTambOflSlotControl;
            entry.Salt = f.Peek(kTambOflRxSalt);
            for (uint32_t w = 0; w < 4; ++w) {
                entry.Address[w] = f.Peek(kTambOflRxAddress + 4 * w);
                entry.Key[w] = f.Peek(kTambOflRxKey + 4 * w);
            }
            s.RxSlots.push_back(entry);
        }
    } else if (s.Selected >= 0 && static_cast<size_t>(s.Selected) < s.RxSlots.size()) {
        // Erasing slot 1 of three moves slot 2 down to 1. The remembered index would then name
        // another association, which is why the selection ends below.
        s.RxSlots.erase(s.RxSlots.begin() + s.Selected);
    } else {
        // Valid is clear and no used slot is selected, so the write is only stored and the
        // selection stays as it was.
        f.Poke(kTambOflRxControl, control);
        return;
    }
    s.Selected = -1;
    TambOflShowCount(f, control);
}

EmuTambIpsecTxSlot& TambOflTxSlot(EmuTambModel& f) {
    // The index field is 8 bits wide, so it cannot run past the 256 slots.
    return TambOflOf(f).TxSlots[kTambOflSlot.Get(f.Peek(kTambOflTxIndex))];
}

constexpr EmuTambRegRow kTambOffloadRows[] = {
    {.Name = "IPsec receive index",
     .Offset = kTambOflRxIndex,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             // The request bit is stored as 0: writing 0x80000005 leaves 0x00000005 in the
             // register and loads slot 5.
             f.Poke(kTambOflRxIndex, kTambOflReadRequest.With(value, 0));
             if (kTambOflReadRequest.Get(value) != 0) TambOflLoadSlot(f, kTambOflSlot.Get(value));
         }},
    {.Name = "IPsec receive control",
     .Offset = kTambOflRxControl,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             return kTambOflBusy.With(stored, TambOflOf(f).IpsecBusy.Take() >= 0 ? 1 : 0);
         },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambOflControlWritten(f, value); }},
    {.Name = "IPsec transmit SPI",
     .Offset = kTambOflTxSpi,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return TambOflTxSlot(f).Spi; },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambOflTxSlot(f).Spi = value; }},
    {.Name = "IPsec transmit address",
     .Offset = kTambOflTxAddress,
     .Count = 4,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t) { return TambOflTxSlot(f).Address[at.Index]; },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { TambOflTxSlot(f).Address[at.Index] = value; }},
};

}  // namespace

void TambOffloadConfigure(EmuTambModel& f) {
    f.Offload = std::make_unique<EmuTambOffloadState>();
    f.Offload->IpsecBusy = EmuReadFaultKnob(f.Pci().Desc, "ipsec_busy", {"stuck"});
}

void TambOffloadReset(EmuTambModel& f) {
    if (!f.Offload) return;
    EmuTambOffloadState& s = *f.Offload;
    // The fault knob and the FramesSteered counts outlive a reset; only the tables and the
    // selection go.
    s.RxSlots.clear();
    s.TxSlots = {};
    s.Selected = -1;
}

uint32_t TambOffloadRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    const uint32_t mrqc = f.Peek(kTambOflMrqc);
    if (!f.Offload || (mrqc & kTambOflMrqcMode) != kTambOflMrqcRss || (mrqc & kTambOflMrqcHashFields) == 0) {
        return kTambOflRxBlock;
    }
    uint8_t key[kTambOflRssKeyBytes];
    for (uint32_t i = 0; i < kTambOflRssKeyBytes; ++i) {
        // Key byte 5, for example, is bits 15:8 of the register at 0x5C84.
        key[i] = static_cast<uint8_t>(f.Peek(kTambOflRssKey + (i & ~3u)) >> (8 * (i & 3)));
    }
    uint32_t hash = 0, type = 0;
    if (!EmuSteerRssHash(EmuSteerParse(frame), key, sizeof(key), (mrqc & kTambOflMrqcTcp) != 0, &hash, &type)) {
        return kTambOflRxBlock;
    }
    const uint32_t entry = hash & 0x7F;
    // A hash ending in 0x46 gives entry 70, which is byte 2 of the register at 0x5C44.
    const uint32_t queue = (f.Peek(kTambOflRedirection + 4 * (entry / 4)) >> (8 * (entry % 4))) & 0xF;
    ++f.Offload->FramesSteered[queue];
    // Queue 2 gives 0x2A00 and queue 5 gives 0xC140, as the two groups of ring registers have
    // different bases and strides.
    return queue < 4 ? kTambOflRxBlock + 0x100 * queue : 0xC000 + 0x40 * queue;
}

EmuTambRegRows TambOffloadRegisterRows() { return kTambOffloadRows; }

}  // namespace emu
