// The emulated 40G firmware's NVM commands: reads, erases and updates of the flash (0x0701-0x0703),
// the feature-configuration records (0x0704, 0x0705) and the update-flow command (0x0706).
#include <algorithm>
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"

namespace emu {

namespace {

struct NvmParameters {
    uint8_t Flags, Module;
    uint16_t Length;
    uint32_t Offset;
};
NvmParameters NvmOf(const EmuBrakDescriptor& d) {
    return {d.Byte(16), d.Byte(17), d.Word(18), d.Dword(20) & 0xFFFFFF};
}

// The flash range of an NVM command, or false when it lies outside the flash.
bool NvmRange(EmuBrakCommand& c, const NvmParameters& p, uint32_t* start) {
    uint32_t base = 0;
    if (!BrakModuleBase(c.Adapter, p.Module, &base)) return false;
    uint64_t begin = uint64_t{base} + p.Offset;
    if (begin + p.Length > c.Adapter.Flash.size()) return false;
    *start = static_cast<uint32_t>(begin);
    return true;
}

void PostNvmEvent(EmuBrakCommand& c, const NvmParameters& p) {
    EmuBrakAnswer::Event event;
    event.Descriptor.Opcode = c.Descriptor.Opcode;
    event.Descriptor.ReturnValue = c.Descriptor.ReturnValue;
    event.Descriptor.SetByte(16, 0);  // no reset needed beyond the default
    event.Descriptor.SetByte(17, p.Module);
    event.Descriptor.SetWord(18, p.Length);
    event.Descriptor.SetDword(20, p.Offset);
    c.Answer.Events.push_back(event);
}

void ReadNvm(EmuBrakCommand& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (p.Length > c.Capacity || !NvmRange(c, p, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        c.Return(std::vector<uint8_t>(c.Adapter.Flash.begin() + start, c.Adapter.Flash.begin() + start + p.Length));
    }
    PostNvmEvent(c, p);
}

void EraseNvm(EmuBrakCommand& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (!NvmRange(c, p, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        std::fill_n(c.Adapter.Flash.begin() + start, p.Length, uint8_t{0xFF});
        c.Adapter.Save();
    }
    PostNvmEvent(c, p);
}

void UpdateNvm(EmuBrakCommand& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (p.Flags & 0x60) return;  // the rearrange form: nothing to move in this image
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (p.Length > c.Input.size() || !NvmRange(c, p, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        std::copy_n(c.Input.begin(), p.Length, c.Adapter.Flash.begin() + start);
        c.Adapter.Save();
    }
    PostNvmEvent(c, p);
}

// Feature-configuration records: {id, flags, value}, 16 bits each.
constexpr uint32_t kRecordBytes = 6;
constexpr uint16_t kConfigAll = 0x1, kConfigImmediate = 0x2;

void ReadNvmConfig(EmuBrakCommand& c) {
    uint16_t flags = c.Descriptor.Word(16);
    std::vector<std::pair<uint16_t, uint16_t>> records;
    if (!(flags & kConfigImmediate)) {
        uint16_t wanted = c.Descriptor.Word(20);
        uint32_t entry = BrakFindFeature(c.Adapter, braksr::kLinkModeFeature);
        if (entry != 0 && ((flags & kConfigAll) || wanted == braksr::kLinkModeFeature))
            records.emplace_back(braksr::kLinkModeFeature, c.Adapter.Word(entry + 1));
    }
    if (records.empty() && !(flags & kConfigAll)) return c.Fail(kBrakRcNoEntry);
    uint32_t needed = static_cast<uint32_t>(records.size()) * kRecordBytes;
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    for (size_t i = 0; i < records.size(); ++i) {
        BrakPut16(out, i * kRecordBytes, records[i].first);
        BrakPut16(out, i * kRecordBytes + 4, records[i].second);
    }
    c.Descriptor.SetWord(18, static_cast<uint16_t>(records.size()));
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    c.Return(std::move(out));
}

void WriteNvmConfig(EmuBrakCommand& c) {
    uint16_t flags = c.Descriptor.Word(16), count = c.Descriptor.Word(18);
    if (flags & kConfigImmediate) return c.Fail(kBrakRcNoEntry);  // the image holds no immediate fields
    if (count == 0 || uint64_t{count} * kRecordBytes > c.Input.size()) return c.Fail(kBrakRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = c.Input.data() + i * kRecordBytes;
        uint16_t id = static_cast<uint16_t>(record[0] | record[1] << 8);
        uint16_t value = static_cast<uint16_t>(record[4] | record[5] << 8);
        uint32_t entry = BrakFindFeature(c.Adapter, id);
        if (entry == 0) return c.Fail(kBrakRcNoEntry);
        c.Adapter.SetWord(entry + 1, value);
    }
    c.Adapter.Save();
}

void NvmUpdateInProcess(EmuBrakCommand& c) { c.Descriptor.SetByte(16, 0); }

constexpr EmuBrakHandler kNvmHandlers[] = {
    {0x0701, ReadNvm, false},       {0x0702, EraseNvm, false},     {0x0703, UpdateNvm, false},
    {0x0704, ReadNvmConfig, false}, {0x0705, WriteNvmConfig, false}, {0x0706, NvmUpdateInProcess, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakNvmHandlers() { return kNvmHandlers; }

}  // namespace emu
