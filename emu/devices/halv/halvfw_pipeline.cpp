// The emulated 100G firmware's packet-pipeline commands: update packages (0x0C42) written into the
// pipeline tables and the boost TCAM, set port parameters (0x0203), and the VLAN mode (0x020C set,
// 0x020D get). The state lives in EmuHalvAdapter::Pipeline (halvpipeline.h).
#include <span>

#include "devices/halv/halvcommand.h"
#include "devices/halv/halvpkglayout.h"

namespace emu {

namespace {

namespace pipepkg = halvpkg;

constexpr uint32_t kPipeVlanParams = 100;

uint32_t PipeLe16(const uint8_t* p) { return pipepkg::Get16(p); }
uint32_t PipeLe32(const uint8_t* p) { return pipepkg::Get32(p); }

// How a section of one type is laid out: where its entries start, their size, and whether each
// entry names its own index (its first u16) or the section's u16 at byte 2 names the first.
struct PipeLayout {
    uint32_t Start;
    uint32_t EntrySize;
    bool AddressInEntry;
};

// The layout of a table section the firmware applies; false for other types (carried, not applied).
bool PipeSectionLayout(uint32_t type, PipeLayout& layout) {
    if (type == pipepkg::kSidBoostTcam || type == pipepkg::kSidBoostTcam2) {
        layout = {4, pipepkg::kBoostEntryBytes, true};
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
            layout = {4, pipepkg::kBlockFvWords[block] * pipepkg::kFvWordBytes, false};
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
void PipeUpdatePackage(EmuHalvCommand& c) {
    const std::vector<uint8_t>& in = c.Input;
    if (in.size() < pipepkg::kBufferHeaderBytes) return c.Fail(kHalvRcInvalid);
    const uint32_t count = PipeLe16(in.data());
    const uint64_t table_end = pipepkg::kBufferHeaderBytes + uint64_t{count} * pipepkg::kSectionEntryBytes;
    if (count == 0 || count > pipepkg::kMaxSections || table_end > in.size()) return c.Fail(kHalvRcInvalid);
    EmuHalvPipelineState::Update update;
    update.Bytes = in;
    update.Last = (c.Descriptor.Byte(16) & 1) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = in.data() + pipepkg::kBufferHeaderBytes + i * pipepkg::kSectionEntryBytes;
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
        const uint8_t* entry = in.data() + pipepkg::kBufferHeaderBytes + i * pipepkg::kSectionEntryBytes;
        PipeLayout layout{};
        if (PipeSectionLayout(PipeLe32(entry), layout)) {
            PipeApplySection(state, PipeLe32(entry), in.data() + PipeLe16(entry + 4), layout);
        }
    }
    state.Updates.push_back(std::move(update));
    state.Sequence.push_back(c.Descriptor.Opcode);
}

// 0x0203: the flags word is kept; the descriptor goes back as it came.
void PipeSetPortParams(EmuHalvCommand& c) {
    c.Adapter.Pipeline.PortParamFlags.push_back(c.Descriptor.Word(16));
    c.Adapter.Pipeline.Sequence.push_back(c.Descriptor.Opcode);
}

void PipeSetVlanMode(EmuHalvCommand& c) {
    EmuHalvPipelineState& state = c.Adapter.Pipeline;
    if (!state.VlanModeSupported) return c.Fail(kHalvRcBadOpcode);
    if (c.Input.size() < kPipeVlanParams) return c.Fail(kHalvRcInvalid);
    state.VlanModeSets.emplace_back(c.Input.begin(), c.Input.begin() + kPipeVlanParams);
    state.DoubleVlan = false;
    state.Sequence.push_back(c.Descriptor.Opcode);
}

void PipeGetVlanMode(EmuHalvCommand& c) {
    const EmuHalvPipelineState& state = c.Adapter.Pipeline;
    if (!state.VlanModeSupported) return c.Fail(kHalvRcBadOpcode);
    if (c.Capacity < kPipeVlanParams) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t> answer(kPipeVlanParams, 0);
    answer[0] = state.DoubleVlan ? 1 : 0;
    c.Return(std::move(answer));
    c.Adapter.Pipeline.Sequence.push_back(c.Descriptor.Opcode);
}

constexpr EmuHalvHandler kPipelineHandlers[] = {
    {0x0203, PipeSetPortParams, false},
    {0x020C, PipeSetVlanMode, false},
    {0x020D, PipeGetVlanMode, false},
    {0x0C42, PipeUpdatePackage, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvPipelineHandlers() { return kPipelineHandlers; }

}  // namespace emu
