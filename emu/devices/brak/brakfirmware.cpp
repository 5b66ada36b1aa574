#include "devices/brak/brakfirmware.h"

#include <algorithm>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"

namespace emu {

namespace {

// One command: the function, its descriptor (answered in place), the bytes the host sent, the
// buffer's length, and the answer being built.
struct Command {
    EmuBrakModel& Function;
    EmuBrakAdapter& Adapter;
    EmuBrakDescriptor& Descriptor;
    const std::vector<uint8_t>& Input;
    uint32_t Capacity;
    EmuBrakRoad Road;
    EmuBrakAnswer& Answer;
    bool BadCount;  // the injected "badcount" shape

    void Fail(uint16_t code) { Descriptor.ReturnValue = code; }
    void Return(std::vector<uint8_t> data) {
        Answer.ReturnsData = true;
        Answer.Data = std::move(data);
    }
    uint64_t Now() { return Function.Host().NowNanoseconds(); }
    int Me() const { return static_cast<int>(Function.PfNumber()); }
};

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    Put16(out, at, static_cast<uint16_t>(value));
    Put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

// ---- general ----

void GetVersion(Command& c) {
    EmuBrakAdapter& a = c.Adapter;
    c.Descriptor.SetDword(20, a.FwBuild);
    c.Descriptor.SetWord(24, a.FwMajor);
    c.Descriptor.SetWord(26, a.FwMinor);
    c.Descriptor.SetWord(28, a.ApiMajor);
    c.Descriptor.SetWord(30, a.ApiMinor);
}

void Accept(Command&) {}

void QueueShutdown(Command& c) {
    if (c.Adapter.NvmResource.Owner == c.Me()) c.Adapter.NvmResource = EmuBrakResource{};
}

// ---- the NVM resource ----

constexpr uint16_t kNvmResource = 1;
constexpr uint32_t kReadGrantMs = 3'000, kWriteGrantMs = 180'000;

bool HoldsNvm(Command& c) {
    const EmuBrakResource& r = c.Adapter.NvmResource;
    return r.Owner == c.Me() && r.ExpiresNs > c.Now();
}

void RequestResource(Command& c) {
    uint16_t id = c.Descriptor.Word(16), access = c.Descriptor.Word(18);
    if (id != kNvmResource || (access != 1 && access != 2)) return c.Fail(kBrakRcInvalid);
    EmuBrakResource& r = c.Adapter.NvmResource;
    uint64_t now = c.Now();
    if (r.Owner != EmuBrakResource::kFree && r.Owner != c.Me() && r.ExpiresNs > now) {
        uint64_t remaining_ms = (r.ExpiresNs - now + 999'999) / 1'000'000;
        c.Descriptor.SetDword(20, static_cast<uint32_t>(std::min<uint64_t>(remaining_ms, UINT32_MAX)));
        return c.Fail(kBrakRcBusy);
    }
    uint32_t grant = access == 2 ? kWriteGrantMs : kReadGrantMs;
    r.Owner = c.Me();
    r.ExpiresNs = now + uint64_t{grant} * 1'000'000;
    c.Descriptor.SetDword(20, grant);
}

void ReleaseResource(Command& c) {
    if (c.Descriptor.Word(16) != kNvmResource) return c.Fail(kBrakRcInvalid);
    if (c.Adapter.NvmResource.Owner == c.Me()) c.Adapter.NvmResource = EmuBrakResource{};
}

// ---- capabilities and identity ----

struct Capability {
    uint16_t Id;
    uint8_t Major;
    uint32_t Number, Logical, Physical;
};

void ListCapabilities(Command& c) {
    const EmuBrakAdapter& a = c.Adapter;
    uint32_t pf = c.Function.PfNumber();
    std::vector<Capability> list = {
        {1, 1, 0, 0, 0},                      // switch mode
        {5, 1, a.FunctionBitmap, 0, 0},       // valid functions
        {64, 1, 512, 6, 0},                   // RSS: table size and entry width
        {65, 1, 64, 0, pf * 64},              // receive queue pairs
        {66, 1, 64, 0, pf * 64},              // transmit queue pairs
        {67, 1, 129, 0, 0},                   // MSI-X vectors
        {242, 2, 0, 0, 0},                    // CEM; no firmware lockdown
    };
    if (a.Npar) list.push_back({3, 1, 1, 0, 0});  // NPAR enabled
    if (a.Flex10Status != 0) list.push_back({241, 1, 1, 1, a.Flex10Status});  // partitioning enabled, mode 1
    uint32_t count = c.BadCount ? 0xFFFF : static_cast<uint32_t>(list.size());
    uint32_t needed = static_cast<uint32_t>(list.size()) * 32;
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    for (size_t i = 0; i < list.size(); ++i) {
        size_t at = i * 32;
        Put16(out, at, list[i].Id);
        out[at + 2] = list[i].Major;
        Put32(out, at + 4, list[i].Number);
        Put32(out, at + 8, list[i].Logical);
        Put32(out, at + 12, list[i].Physical);
    }
    c.Descriptor.SetDword(20, count);
    c.Return(std::move(out));
}

// Alternate-RAM write done: the partitioning configuration is closed; no reset is needed.
void AlternateWriteDone(Command& c) { c.Adapter.Flex10Status &= ~1u; }

void ReadMacAddress(Command& c) {
    if (c.Capacity < 24) return c.Fail(kBrakRcInvalid);
    std::vector<uint8_t> out(24, 0);
    const uint8_t address[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, static_cast<uint8_t>(c.Function.PfNumber())};
    std::copy(address, address + 6, out.begin());
    std::copy(address, address + 6, out.begin() + 12);
    c.Descriptor.SetWord(16, 0x10 | 0x40);  // LAN and port addresses valid
    c.Return(std::move(out));
}

void GetSwitchConfig(Command& c) {
    // One element: the port's MAC (type 1), SEID 2 + PF, no uplink.
    uint32_t count = 1;
    uint32_t needed = 16 + 16 * count;
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    Put16(out, 0, static_cast<uint16_t>(c.BadCount ? 0xFFFF : count));
    Put16(out, 2, static_cast<uint16_t>(count));
    out[16] = 1;
    Put16(out, 18, static_cast<uint16_t>(2 + c.Function.PfNumber()));
    c.Descriptor.SetWord(16, 0);  // nothing further to ask for
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    c.Return(std::move(out));
}

void GetVsiParams(Command& c) {
    if (c.Capacity < 128) return c.Fail(kBrakRcInvalid);
    uint16_t seid = c.Descriptor.Word(16);
    c.Descriptor.SetWord(18, 1);
    c.Descriptor.SetWord(20, 0);
    c.Descriptor.SetWord(22, 0);
    c.Descriptor.SetWord(16, seid);
    c.Return(std::vector<uint8_t>(128, 0));
}

// ---- NVM ----

struct NvmParameters {
    uint8_t Flags, Module;
    uint16_t Length;
    uint32_t Offset;
};
NvmParameters NvmOf(const EmuBrakDescriptor& d) {
    return {d.Byte(16), d.Byte(17), d.Word(18), d.Dword(20) & 0xFFFFFF};
}

// The flash range of an NVM command, or false when it lies outside the flash.
bool NvmRange(Command& c, const NvmParameters& p, uint32_t* start) {
    uint32_t base = 0;
    if (!BrakModuleBase(c.Adapter, p.Module, &base)) return false;
    uint64_t begin = uint64_t{base} + p.Offset;
    if (begin + p.Length > c.Adapter.Flash.size()) return false;
    *start = static_cast<uint32_t>(begin);
    return true;
}

void PostNvmEvent(Command& c, const NvmParameters& p) {
    EmuBrakAnswer::Event event;
    event.Descriptor.Opcode = c.Descriptor.Opcode;
    event.Descriptor.ReturnValue = c.Descriptor.ReturnValue;
    event.Descriptor.SetByte(16, 0);  // no reset needed beyond the default
    event.Descriptor.SetByte(17, p.Module);
    event.Descriptor.SetWord(18, p.Length);
    event.Descriptor.SetDword(20, p.Offset);
    c.Answer.Events.push_back(event);
}

void ReadNvm(Command& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !HoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (p.Length > c.Capacity || !NvmRange(c, p, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        c.Return(std::vector<uint8_t>(c.Adapter.Flash.begin() + start, c.Adapter.Flash.begin() + start + p.Length));
    }
    PostNvmEvent(c, p);
}

void EraseNvm(Command& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !HoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (!NvmRange(c, p, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        std::fill_n(c.Adapter.Flash.begin() + start, p.Length, uint8_t{0xFF});
        c.Adapter.Save();
    }
    PostNvmEvent(c, p);
}

void UpdateNvm(Command& c) {
    NvmParameters p = NvmOf(c.Descriptor);
    uint32_t start = 0;
    if (p.Flags & 0x60) return;  // the rearrange form: nothing to move in this image
    if (c.Road == EmuBrakRoad::Ring && !HoldsNvm(c)) {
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

void ReadNvmConfig(Command& c) {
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
        Put16(out, i * kRecordBytes, records[i].first);
        Put16(out, i * kRecordBytes + 4, records[i].second);
    }
    c.Descriptor.SetWord(18, static_cast<uint16_t>(records.size()));
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    c.Return(std::move(out));
}

void WriteNvmConfig(Command& c) {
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

void NvmUpdateInProcess(Command& c) { c.Descriptor.SetByte(16, 0); }

// ---- registers ----

void ReadRegister(Command& c) {
    uint32_t value = c.Function.ReadDword(c.Descriptor.Dword(20) & ~3u);
    c.Descriptor.SetDword(24, 0);
    c.Descriptor.SetDword(28, value);
}

void WriteRegister(Command& c) { c.Function.WriteDword(c.Descriptor.Dword(20) & ~3u, c.Descriptor.Dword(28)); }

// ---- the external PHY ----

void SetPhyDebug(Command& c) { c.Function.PhyDebug = c.Descriptor.Byte(16); }

// Byte 16 PHY select (1: external), byte 17 device, bytes 20-23 register, bytes 24-27 value.
uint32_t PhyKey(const EmuBrakDescriptor& d) { return uint32_t{d.Byte(17)} << 16 | (d.Dword(20) & 0xFFFF); }

void SetPhyRegister(Command& c) {
    if (c.Descriptor.Byte(16) != 1) return c.Fail(kBrakRcInvalid);
    c.Function.PhyRegisters[PhyKey(c.Descriptor)] = static_cast<uint16_t>(c.Descriptor.Dword(24));
}

void GetPhyRegister(Command& c) {
    if (c.Descriptor.Byte(16) != 1) return c.Fail(kBrakRcInvalid);
    std::vector<uint16_t>& pending = c.Function.PhyReadSequence[PhyKey(c.Descriptor)];
    if (!pending.empty()) {
        c.Descriptor.SetDword(24, pending.front());
        pending.erase(pending.begin());
        return;
    }
    auto found = c.Function.PhyRegisters.find(PhyKey(c.Descriptor));
    c.Descriptor.SetDword(24, found == c.Function.PhyRegisters.end() ? 0 : found->second);
}

struct Handler {
    uint16_t Opcode;
    void (*Run)(Command&);
    bool InRecovery;  // answered in recovery mode too
};
constexpr Handler kHandlers[] = {
    {0x0001, GetVersion, true},         {0x0003, QueueShutdown, true},      {0x0004, Accept, false},
    {0x0008, RequestResource, false},   {0x0009, ReleaseResource, true},    {0x000A, ListCapabilities, true},
    {0x000B, ListCapabilities, true},   {0x0107, ReadMacAddress, false},    {0x0110, Accept, false},
    {0x0200, GetSwitchConfig, false},   {0x0212, GetVsiParams, false},      {0x0701, ReadNvm, false},
    {0x0702, EraseNvm, false},          {0x0703, UpdateNvm, false},         {0x0704, ReadNvmConfig, false},
    {0x0705, WriteNvmConfig, false},    {0x0706, NvmUpdateInProcess, false}, {0xFF03, ReadRegister, true},
    {0xFF04, WriteRegister, true},      {0x0622, SetPhyDebug, false},       {0x0628, SetPhyRegister, false},
    {0x0629, GetPhyRegister, false},    {0x0904, AlternateWriteDone, false},
};

}  // namespace

EmuBrakAnswer BrakRunCommand(EmuBrakModel& function, EmuBrakDescriptor& d, const std::vector<uint8_t>& input,
                             uint32_t capacity, EmuBrakRoad road) {
    EmuBrakAnswer answer;
    EmuBrakAdapter& a = function.Adapter();
    ++a.Commands;
    ++a.CommandCounts[d.Opcode];
    a.LastCommand = d;
    a.LastByOpcode[d.Opcode] = d;
    a.LastInput = input;
    d.ReturnValue = kBrakRcOk;
    const EmuBrakFault* fault = a.TakeFault(d.Opcode);
    if (EmuFaultEndsCommand(fault, answer.Answered, d.ReturnValue)) return answer;
    const Handler* handler = nullptr;
    for (const Handler& row : kHandlers)
        if (row.Opcode == d.Opcode) handler = &row;
    if (handler == nullptr) {
        d.ReturnValue = kBrakRcBadOpcode;
        return answer;
    }
    if (a.InRecovery() && !handler->InRecovery) {
        d.ReturnValue = kBrakRcNotPermitted;
        return answer;
    }
    bool bad_count = EmuFaultIs(fault, EmuBrakFault::Shape::BadCount);
    Command command{function, a, d, input, capacity, road, answer, bad_count};
    handler->Run(command);
    if (EmuFaultIs(fault, EmuBrakFault::Shape::BadLength))
        d.DataLength = static_cast<uint16_t>(std::min<uint32_t>(capacity + 1, 0xFFFF));
    return answer;
}

}  // namespace emu
