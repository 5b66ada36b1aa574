// The emulated 100G firmware's packet-pipeline commands: update packages (0x0C42) written into the
// pipeline tables and the boost TCAM, set port parameters (0x0203), and the VLAN mode (0x020C set,
// 0x020D get). The state lives in EmuHalvAdapter::Pipeline (halvpipeline.h).
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

// The buffer layout of a package buffer: u16 section count, u16 data end, 8-byte section entries.
constexpr uint32_t kPipeBufferHeader = 4;
constexpr uint32_t kPipeSectionEntry = 8;
constexpr uint32_t kPipeMaxSections = 511;
// Boost TCAM sections (the parser's and its second copy) and their 88-byte entries.
constexpr uint32_t kPipeBoostTcam = 56;
constexpr uint32_t kPipeBoostTcamCopy = 66;
constexpr uint32_t kPipeBoostEntry = 88;
// Field-vector words per profile of each pipeline block.
constexpr uint32_t kPipeFvWords[5] = {48, 32, 24, 24, 24};
constexpr uint32_t kPipeVlanParams = 100;

uint32_t PipeLe16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t PipeLe32(const uint8_t* p) { return PipeLe16(p) | PipeLe16(p + 2) << 16; }

// How a section of one type is laid out: where its entries start, their size, and whether each
// entry names its own index (its first u16) or the section's u16 at byte 2 names the first.
struct PipeLayout {
    uint32_t Start;
    uint32_t EntrySize;
    bool AddressInEntry;
};

// The layout of a table section the firmware applies; false for other types (carried, not applied).
bool PipeSectionLayout(uint32_t type, PipeLayout& layout) {
    if (type == kPipeBoostTcam || type == kPipeBoostTcamCopy) {
        layout = {4, kPipeBoostEntry, true};
        return true;
    }
    uint32_t block = 0;
    uint32_t kind = 0;
    if (type >= 10 && type < 50) {
        block = type / 10 - 1;
        kind = type % 10;
    } else if (type >= 80 && type < 90) {
        block = 4;
        kind = type - 80;
    } else {
        return false;
    }
    switch (kind) {
        case 2:  // XLT1: packet-type groups
        case 5:  // profile redirection
            layout = {4, 1, false};
            return true;
        case 3:  // XLT2: VSI groups
            layout = {4, 2, false};
            return true;
        case 4:  // profile-ID TCAM: 13-byte entries with their address
            layout = {2, 13, true};
            return true;
        case 6:  // field vectors of the block's width
            layout = {4, kPipeFvWords[block] * 4, false};
            return true;
        default:
            return false;
    }
}

// Checks a section against its layout: false when its count claims more entries than it holds.
bool PipeSectionFits(const uint8_t* data, uint32_t size, const PipeLayout& layout) {
    if (size < 2 || size < layout.Start) return false;
    const uint64_t count = PipeLe16(data);
    return layout.Start + count * layout.EntrySize <= size;
}

void PipeApplySection(EmuHalvPipelineState& state, uint32_t type, const uint8_t* data, const PipeLayout& layout) {
    const uint32_t count = PipeLe16(data);
    auto& table = state.Tables[type];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + layout.Start + i * layout.EntrySize;
        const uint32_t index = layout.AddressInEntry ? PipeLe16(entry) : PipeLe16(data + 2) + i;
        table[index].assign(entry, entry + layout.EntrySize);
    }
}

// 0x0C42: one package buffer of sections, applied whole or refused whole (return code 14) when a
// count, offset or size points outside what was sent.
void UpdatePackage(EmuHalvCommand& c) {
    const std::vector<uint8_t>& in = c.Input;
    if (in.size() < kPipeBufferHeader) return c.Fail(kHalvRcInvalid);
    const uint32_t count = PipeLe16(in.data());
    if (count == 0 || count > kPipeMaxSections || kPipeBufferHeader + count * kPipeSectionEntry > in.size()) {
        return c.Fail(kHalvRcInvalid);
    }
    EmuHalvPipelineState::Update update;
    update.Bytes = in;
    update.Last = (c.Descriptor.Byte(16) & 1) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = in.data() + kPipeBufferHeader + i * kPipeSectionEntry;
        const uint32_t type = PipeLe32(entry);
        const uint32_t offset = PipeLe16(entry + 4);
        const uint32_t size = PipeLe16(entry + 6);
        if (offset + size > in.size()) return c.Fail(kHalvRcInvalid);
        PipeLayout layout{};
        if (PipeSectionLayout(type, layout) && !PipeSectionFits(in.data() + offset, size, layout)) {
            return c.Fail(kHalvRcInvalid);
        }
        update.Sections.emplace_back(type, static_cast<uint16_t>(size));
    }
    EmuHalvPipelineState& state = c.Adapter.Pipeline;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = in.data() + kPipeBufferHeader + i * kPipeSectionEntry;
        PipeLayout layout{};
        if (PipeSectionLayout(PipeLe32(entry), layout)) {
            PipeApplySection(state, PipeLe32(entry), in.data() + PipeLe16(entry + 4), layout);
        }
    }
    state.Updates.push_back(std::move(update));
}

// 0x0203: the flags word is kept; the descriptor goes back as it came.
void SetPortParams(EmuHalvCommand& c) { c.Adapter.Pipeline.PortParamFlags.push_back(c.Descriptor.Word(16)); }

void SetVlanMode(EmuHalvCommand& c) {
    EmuHalvPipelineState& state = c.Adapter.Pipeline;
    if (!state.VlanModeSupported) return c.Fail(kHalvRcBadOpcode);
    if (c.Input.size() < kPipeVlanParams) return c.Fail(kHalvRcInvalid);
    state.VlanModeSets.emplace_back(c.Input.begin(), c.Input.begin() + kPipeVlanParams);
    state.DoubleVlan = false;
}

void GetVlanMode(EmuHalvCommand& c) {
    const EmuHalvPipelineState& state = c.Adapter.Pipeline;
    if (!state.VlanModeSupported) return c.Fail(kHalvRcBadOpcode);
    if (c.Capacity < kPipeVlanParams) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t> answer(kPipeVlanParams, 0);
    answer[0] = state.DoubleVlan ? 1 : 0;
    c.Return(std::move(answer));
}

constexpr EmuHalvHandler kPipelineHandlers[] = {
    {0x0203, SetPortParams, false},
    {0x020C, SetVlanMode, false},
    {0x020D, GetVlanMode, false},
    {0x0C42, UpdatePackage, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvPipelineHandlers() { return kPipelineHandlers; }

}  // namespace emu
