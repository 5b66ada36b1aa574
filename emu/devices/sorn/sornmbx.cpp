/*
 * Turns mailbox register accesses into changes of chip-wide state that a PF and its VFs share. The
 * hooks check which kind of function is asking: a register that belongs to the other kind is plain
 * storage in the function's own registers. The switch manager has no thread of its own: the PF's
 * write of its header word runs the whole exchange, taking ring words, queueing replies, filling
 * the ring and posting the answer, before that write returns.
 */
#include "devices/sorn/sornmbx.h"

#include "devices/sorn/sornmodel.h"

namespace emu {

namespace {

constexpr uint16_t kSornSmLportRequest = 0x100;  // the logical-port map request and its answer

EmuSornMailboxes& SornMbxOf(EmuSornModel& model) { return model.Chip().Mailboxes; }

// A control write of one side: clears its own events, raises the other side's.
void SornMbxControlWrite(uint32_t& own, uint32_t& other, uint32_t value) {
    // One value can serve both sides: 0x3A clears 0x18 on the writer's side and raises 0x8 on the
    // other; its bit 5 has no effect here.
    own &= ~(value & (sornreg::kMbxPosted | sornreg::kMbxTaken));
    if (value & 0x2) other |= sornreg::kMbxPosted;
    if (value & 0x4) other |= sornreg::kMbxTaken;
}

uint32_t SornMbxReadPfVf(EmuSornModel& model, EmuRegAt at, uint32_t stored) {
    return model.IsVf() ? stored : SornMbxOf(model).PfVf[at.Index];
}

void SornMbxWritePfVf(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf()) return model.Poke(at.Offset, value);
    SornMbxOf(model).PfVf[at.Index] = value;
}

uint32_t SornMbxReadVfMemory(EmuSornModel& model, EmuRegAt at, uint32_t stored) {
    // Word k of VF v is element 16v + k, the same element the PF reaches by its flat index: VF 3's
    // word 2 is 50.
    return model.IsVf() ? SornMbxOf(model).PfVf[16 * model.VfIndex() + at.Index] : stored;
}

void SornMbxWriteVfMemory(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (!model.IsVf()) return model.Poke(at.Offset, value);
    SornMbxOf(model).PfVf[16 * model.VfIndex() + at.Index] = value;
}

uint32_t SornMbxReadPfControl(EmuSornModel& model, EmuRegAt at, uint32_t stored) {
    return model.IsVf() ? stored : SornMbxOf(model).PfEvents[at.Index];
}

void SornMbxWritePfControl(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf()) return model.Poke(at.Offset, value);
    EmuSornMailboxes& m = SornMbxOf(model);
    m.PfLastControl[at.Index] = value;
    SornMbxControlWrite(m.PfEvents[at.Index], m.VfEvents[at.Index], value);
}

uint32_t SornMbxReadVfControl(EmuSornModel& model, EmuRegAt, uint32_t stored) {
    return model.IsVf() ? SornMbxOf(model).VfEvents[model.VfIndex()] : stored;
}

void SornMbxWriteVfControl(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (!model.IsVf()) return model.Poke(at.Offset, value);
    EmuSornMailboxes& m = SornMbxOf(model);
    const uint32_t vf = model.VfIndex();
    m.VfLastControl[vf] = value;
    SornMbxControlWrite(m.VfEvents[vf], m.PfEvents[vf], value);
}

uint32_t SornMbxReadSmControl(EmuSornModel& model, EmuRegAt, uint32_t stored) {
    return model.IsVf() ? stored : SornMbxOf(model).Sm.Events;
}

void SornMbxWriteSmControl(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf()) return model.Poke(at.Offset, value);
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.LastControl = value;
    // Only clears events; bits 1 and 2 do not wake the manager, which acts on the header write
    // instead.
    sm.Events &= ~(value & (sornreg::kMbxPosted | sornreg::kMbxTaken));
}

uint32_t SornMbxReadSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t stored) {
    return model.IsVf() ? stored : SornMbxOf(model).Sm.Ring[at.Index];
}

void SornMbxWriteSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf()) return model.Poke(at.Offset, value);
    SornMbxOf(model).Sm.Ring[at.Index] = value;
}

// Steps through 1 to 511 and skips 0, which holds the header: 510 gives 511, 511 gives 1.
uint32_t SornSmNext(uint32_t position) { return position % EmuSornSwitchManager::kRing + 1; }

// Writes the waiting messages that fit before the PF's head (last position it took).
void SornSmFill(EmuSornSwitchManager& sm, uint32_t pf_head) {
    // A head outside the ring counts as nothing outstanding, which leaves 510 words free.
    if (pf_head == 0 || pf_head > EmuSornSwitchManager::kRing) pf_head = sm.Tail;
    const uint32_t used = (sm.Tail + EmuSornSwitchManager::kRing - pf_head) % EmuSornSwitchManager::kRing;
    // One position stays unused, since a full ring would otherwise look empty. With Tail 5 and PF
    // head 509, 7 words are outstanding and 503 are free.
    uint32_t free = EmuSornSwitchManager::kRing - 1 - used;
    // Stops at the first message that does not fit, so messages stay whole and in order.
    while (!sm.Outbox.empty() && sm.Outbox.front().size() <= free) {
        for (uint32_t word : sm.Outbox.front()) {
            sm.Tail = SornSmNext(sm.Tail);
            sm.Ring[sm.Tail] = word;
        }
        free -= static_cast<uint32_t>(sm.Outbox.front().size());
        sm.Outbox.pop_front();
    }
}

// Outbox is kept, so messages queued before a restart go out once the PF connects again.
void SornSmStartOver(EmuSornSwitchManager& sm) {
    sm.Head = 1;
    sm.Tail = 1;
    sm.Partial.clear();
    sm.Connected = false;
}

// Takes the PF's ring words up to its tail and answers whole messages.
void SornSmTake(EmuSornModel& model, EmuSornSwitchManager& sm, uint32_t pf_tail) {
    // Head only visits 1 to 511, so a tail outside that range would never be met and the loop
    // below would not end.
    if (sm.HoldAcks || pf_tail == 0 || pf_tail > EmuSornSwitchManager::kRing) return;
    while (sm.Head != pf_tail) {
        sm.Head = SornSmNext(sm.Head);
        sm.Partial.push_back(model.Peek(sornreg::kPfSmHalf + 4 * sm.Head));
    }
    // A message may arrive over several headers; its words wait in Partial until the length in its
    // first word is covered. A length of 8 bytes makes 3 words: the header and two of data.
    while (!sm.Partial.empty()) {
        const size_t words = EmuSornTlvHeader::Of(sm.Partial[0]).Words();
        if (words > sm.Partial.size()) break;
        std::vector<uint32_t> message(sm.Partial.begin(), sm.Partial.begin() + static_cast<std::ptrdiff_t>(words));
        sm.Partial.erase(sm.Partial.begin(), sm.Partial.begin() + static_cast<std::ptrdiff_t>(words));
        if (EmuSornTlvHeader::Of(message[0]).Id == kSornSmLportRequest)
            sm.Outbox.push_back({EmuSornTlvHeader::Word(kSornSmLportRequest, true, 8),
                                 EmuSornTlvHeader::Word(1, false, 4), sm.LportMap});
        sm.Received.push_back(std::move(message));
    }
}

void SornSmAnswer(EmuSornModel& model, uint32_t header) {
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.PfHeaders.push_back(header);
    if (!sm.Enabled || header == 0) return;
    const EmuSornSmHeader pf = EmuSornSmHeader::Of(header);
    uint32_t version = 0;
    if (pf.Version() == 0) {
        SornSmStartOver(sm);
    } else {
        sm.Connected = true;
        version = 1;
        // Taking comes before filling so that a reply queued here can leave with the same answer,
        // whose header is made afterwards to carry the new positions. After a start-over, with
        // nothing else queued, PF header 0x00011004 and a three-word map request at positions 2 to
        // 4 move Head and Tail to 4, and the answer is 0x00041004.
        SornSmTake(model, sm, pf.Tail());
        SornSmFill(sm, pf.Head());
    }
    EmuSornSmHeader answer = EmuSornSmHeader::Make(sm.Head, version, sm.Tail);
    switch (sm.Next) {
    case EmuSornSmScript::Restart:
        SornSmStartOver(sm);
        answer = EmuSornSmHeader::Make(sm.Head, 0, sm.Tail);
        break;
    case EmuSornSmScript::ErrorBits: answer = EmuSornSmHeader::Make(sm.Head, version, sm.Tail, 1); break;
    case EmuSornSmScript::Version2: answer = EmuSornSmHeader::Make(sm.Head, 2, sm.Tail); break;
    case EmuSornSmScript::HeadZero: answer = EmuSornSmHeader::Make(0, version, sm.Tail); break;
    case EmuSornSmScript::None: break;
    }
    // A script holds for one answered header; a header ignored above leaves it pending.
    sm.Next = EmuSornSmScript::None;
    sm.Ring[0] = answer.Word();
    sm.Events |= sornreg::kMbxPosted;
}

void SornMbxWritePfSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    // The ring words must be written before word 0, because the header write has them taken at
    // once.
    model.Poke(at.Offset, value);
    if (!model.IsVf() && at.Index == 0) SornSmAnswer(model, value);
}

constexpr EmuSornRegRow kSornMbxRows[] = {
    {.Name = "PFVF_MBX_MEM", .Offset = sornreg::kPfVfMemory, .Count = 64 * 16, .Flags = kEmuRegHookStores,
     .Read = SornMbxReadPfVf, .Write = SornMbxWritePfVf},
    {.Name = "PFVF_MBX_CTRL", .Offset = sornreg::kPfVfControl, .Count = 64, .Flags = kEmuRegHookStores,
     .Read = SornMbxReadPfControl, .Write = SornMbxWritePfControl},
    {.Name = "VF_MBX_CTRL", .Offset = sornreg::kVfControl, .Flags = kEmuRegHookStores, .Read = SornMbxReadVfControl,
     .Write = SornMbxWriteVfControl},
    {.Name = "VF_MBX_MEM", .Offset = sornreg::kVfMemory, .Count = 16, .Flags = kEmuRegHookStores,
     .Read = SornMbxReadVfMemory, .Write = SornMbxWriteVfMemory},
    {.Name = "SM_MBX_HALF", .Offset = sornreg::kSmHalf, .Count = 512, .Flags = kEmuRegHookStores,
     .Read = SornMbxReadSmHalf, .Write = SornMbxWriteSmHalf},
    {.Name = "SM_MBX_PF_HALF", .Offset = sornreg::kPfSmHalf, .Count = 512, .Flags = kEmuRegHookStores,
     .Write = SornMbxWritePfSmHalf},
    {.Name = "SM_MBX_CTRL", .Offset = sornreg::kSmControl, .Flags = kEmuRegHookStores, .Read = SornMbxReadSmControl,
     .Write = SornMbxWriteSmControl},
};

}  // namespace

std::span<const EmuSornRegRow> SornMbxRegisterRows() { return kSornMbxRows; }

void EmuSornMbxConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    // The manager belongs to the chip, so a VF's line must not change its settings.
    if (model.IsVf()) return;
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.Enabled = desc.GetFlag("switch_manager", true);
    sm.LportMap = static_cast<uint32_t>(desc.GetNumber("lport_map", 0xFF007000, 0xFFFFFFFF));
}

void EmuSornSmSend(EmuSornModel& model, const std::vector<uint32_t>& message) {
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.Outbox.push_back(message);
    // Until a version-1 header arrives the message just waits; SornSmAnswer sends it then.
    if (!sm.Connected) return;
    // Room is judged by the head in the PF's latest header. The new header is posted even if
    // nothing fitted.
    const uint32_t pf_header = sm.PfHeaders.empty() ? 0 : sm.PfHeaders.back();
    SornSmFill(sm, EmuSornSmHeader::Of(pf_header).Head());
    sm.Ring[0] = EmuSornSmHeader::Make(sm.Head, 1, sm.Tail).Word();
    sm.Events |= sornreg::kMbxPosted;
}

}  // namespace emu
