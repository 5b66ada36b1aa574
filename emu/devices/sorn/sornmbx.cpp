#include "devices/sorn/sornmbx.h"

#include "devices/sorn/sornmodel.h"

namespace emu {

namespace {

EmuSornMailboxes& SornMbxOf(EmuSornModel& model) { return model.Chip().Mailboxes; }

// A control write of one side: clears its own events, raises the other side's.
void SornMbxControlWrite(uint32_t& own, uint32_t& other, uint32_t value) {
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
    sm.Events &= ~(value & (sornreg::kMbxPosted | sornreg::kMbxTaken));
}

uint32_t SornMbxReadSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t stored) {
    return model.IsVf() ? stored : SornMbxOf(model).Sm.Ring[at.Index];
}

void SornMbxWriteSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf()) return model.Poke(at.Offset, value);
    SornMbxOf(model).Sm.Ring[at.Index] = value;
}

uint32_t SornSmNext(uint32_t position) { return position % EmuSornSwitchManager::kRing + 1; }

// Writes the waiting messages that fit before the PF's head (last position it took).
void SornSmFill(EmuSornSwitchManager& sm, uint32_t pf_head) {
    if (pf_head == 0 || pf_head > EmuSornSwitchManager::kRing) pf_head = sm.Tail;
    const uint32_t used = (sm.Tail + EmuSornSwitchManager::kRing - pf_head) % EmuSornSwitchManager::kRing;
    uint32_t free = EmuSornSwitchManager::kRing - 1 - used;
    while (!sm.Outbox.empty() && sm.Outbox.front().size() <= free) {
        for (uint32_t word : sm.Outbox.front()) {
            sm.Tail = SornSmNext(sm.Tail);
            sm.Ring[sm.Tail] = word;
        }
        free -= static_cast<uint32_t>(sm.Outbox.front().size());
        sm.Outbox.pop_front();
    }
}

void SornSmStartOver(EmuSornSwitchManager& sm) {
    sm.Head = 1;
    sm.Tail = 1;
    sm.Partial.clear();
    sm.Connected = false;
}

// Takes the PF's ring words up to its tail and answers whole messages.
void SornSmTake(EmuSornModel& model, EmuSornSwitchManager& sm, uint32_t pf_tail) {
    if (sm.HoldAcks || pf_tail == 0 || pf_tail > EmuSornSwitchManager::kRing) return;
    while (sm.Head != pf_tail) {
        sm.Head = SornSmNext(sm.Head);
        sm.Partial.push_back(model.Peek(sornreg::kPfSmHalf + 4 * sm.Head));
    }
    while (!sm.Partial.empty()) {
        const size_t words = 1 + ((sm.Partial[0] >> 20) + 3) / 4;
        if (words > sm.Partial.size()) break;
        std::vector<uint32_t> message(sm.Partial.begin(), sm.Partial.begin() + static_cast<std::ptrdiff_t>(words));
        sm.Partial.erase(sm.Partial.begin(), sm.Partial.begin() + static_cast<std::ptrdiff_t>(words));
        if ((message[0] & 0xFFFF) == 0x100) sm.Outbox.push_back({0x100 | 1u << 16 | 8u << 20, 1 | 4u << 20, sm.LportMap});
        sm.Received.push_back(std::move(message));
    }
}

void SornSmAnswer(EmuSornModel& model, uint32_t header) {
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.PfHeaders.push_back(header);
    if (!sm.Enabled || header == 0) return;
    const uint32_t version = (header >> 12) & 0xF;
    uint32_t answer_version = 0;
    if (version == 0) {
        SornSmStartOver(sm);
    } else {
        sm.Connected = true;
        answer_version = 1;
        SornSmTake(model, sm, header & 0xFFF);
        SornSmFill(sm, (header >> 16) & 0xFFF);
    }
    uint32_t answer = sm.Head << 16 | answer_version << 12 | sm.Tail;
    switch (sm.Next) {
    case EmuSornSmScript::Restart:
        SornSmStartOver(sm);
        answer = sm.Head << 16 | sm.Tail;
        break;
    case EmuSornSmScript::ErrorBits: answer |= 0x10000000; break;
    case EmuSornSmScript::Version2: answer = (answer & ~0xF000u) | 2u << 12; break;
    case EmuSornSmScript::HeadZero: answer &= ~0x0FFF0000u; break;
    case EmuSornSmScript::None: break;
    }
    sm.Next = EmuSornSmScript::None;
    sm.Ring[0] = answer;
    sm.Events |= sornreg::kMbxPosted;
}

void SornMbxWritePfSmHalf(EmuSornModel& model, EmuRegAt at, uint32_t value) {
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
    if (model.IsVf()) return;
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.Enabled = desc.GetFlag("switch_manager", true);
    sm.LportMap = static_cast<uint32_t>(desc.GetNumber("lport_map", 0xFF007000, 0xFFFFFFFF));
}

void EmuSornSmSend(EmuSornModel& model, const std::vector<uint32_t>& message) {
    EmuSornSwitchManager& sm = SornMbxOf(model).Sm;
    sm.Outbox.push_back(message);
    if (!sm.Connected) return;
    const uint32_t pf_header = sm.PfHeaders.empty() ? 0 : sm.PfHeaders.back();
    SornSmFill(sm, (pf_header >> 16) & 0xFFF);
    sm.Ring[0] = sm.Head << 16 | 1u << 12 | sm.Tail;
    sm.Events |= sornreg::kMbxPosted;
}

}  // namespace emu
