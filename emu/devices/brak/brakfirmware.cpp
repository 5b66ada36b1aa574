#include "devices/brak/brakfirmware.h"

#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"

namespace emu {

namespace {

// ---- general ----

void GetVersion(EmuBrakCommand& c) {
    EmuBrakAdapter& a = c.Adapter;
    c.Descriptor.SetDword(20, a.FwBuild);
    c.Descriptor.SetWord(24, a.FwMajor);
    c.Descriptor.SetWord(26, a.FwMinor);
    c.Descriptor.SetWord(28, a.ApiMajor);
    c.Descriptor.SetWord(30, a.ApiMinor);
}

void Accept(EmuBrakCommand&) {}

void QueueShutdown(EmuBrakCommand& c) {
    if (c.Adapter.NvmResource.Owner == c.Me()) {
        c.Adapter.NvmResource = EmuBrakResource{};
        c.Adapter.Disown();
    }
}

// ---- the NVM resource ----

constexpr uint16_t kNvmResource = 1;
constexpr uint32_t kReadGrantMs = 3'000, kWriteGrantMs = 180'000;
constexpr uint32_t kForeignPollMs = 10;  // the driver asks again after 10 ms

void RequestResource(EmuBrakCommand& c) {
    uint16_t id = c.Descriptor.Word(16), access = c.Descriptor.Word(18);
    if (id != kNvmResource || (access != 1 && access != 2)) return c.Fail(kBrakRcInvalid);
    EmuBrakResource& r = c.Adapter.NvmResource;
    uint64_t now = c.Now();
    if (r.Owner != EmuBrakResource::kFree && r.Owner != c.Me() && r.ExpiresNs > now) {
        uint64_t remaining_ms = (r.ExpiresNs - now + 999'999) / 1'000'000;
        c.Descriptor.SetDword(20, static_cast<uint32_t>(std::min<uint64_t>(remaining_ms, UINT32_MAX)));
        return c.Fail(kBrakRcBusy);
    }
    if (r.Owner != c.Me()) {
        // Another run on the same root may own the adapter: wait for it about as long as the
        // driver's own wait before it asks again, else answer busy with the real time still left.
        switch (c.Adapter.Own(kForeignPollMs)) {
            case EmuAdapterStore::LockResult::Held:
                break;
            case EmuAdapterStore::LockResult::Busy:
                c.Descriptor.SetDword(20, c.Adapter.Store->ForeignWaitLeftMs());
                return c.Fail(kBrakRcBusy);
            default:
                c.Descriptor.SetDword(20, 0);  // nothing to wait for
                return c.Fail(kBrakRcIo);
        }
    }
    uint32_t grant = access == 2 ? kWriteGrantMs : kReadGrantMs;
    r.Owner = c.Me();
    r.ExpiresNs = now + uint64_t{grant} * 1'000'000;
    c.Descriptor.SetDword(20, grant);
}

void ReleaseResource(EmuBrakCommand& c) {
    if (c.Descriptor.Word(16) != kNvmResource) return c.Fail(kBrakRcInvalid);
    if (c.Adapter.NvmResource.Owner == c.Me()) {
        c.Adapter.NvmResource = EmuBrakResource{};
        c.Adapter.Disown();
    }
}

// ---- capabilities and identity ----

struct Capability {
    uint16_t Id;
    uint8_t Major;
    uint32_t Number, Logical, Physical;
};

void ListCapabilities(EmuBrakCommand& c) {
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
    if (a.Update.SecurityCheckDisabled) list.push_back({128, 1, 1, 0, 0});  // security-revision check off
    if (a.Flex10Status != 0) list.push_back({241, 1, 1, 1, a.Flex10Status});  // partitioning enabled, mode 1
    uint32_t count = c.BadCount ? 0xFFFF : static_cast<uint32_t>(list.size());
    uint32_t needed = static_cast<uint32_t>(list.size()) * 32;
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    for (size_t i = 0; i < list.size(); ++i) {
        size_t at = i * 32;
        BrakPut16(out, at, list[i].Id);
        out[at + 2] = list[i].Major;
        BrakPut32(out, at + 4, list[i].Number);
        BrakPut32(out, at + 8, list[i].Logical);
        BrakPut32(out, at + 12, list[i].Physical);
    }
    c.Descriptor.SetDword(20, count);
    c.Return(std::move(out));
}

// Alternate-RAM write done: the partitioning configuration is closed; no reset is needed.
void AlternateWriteDone(EmuBrakCommand& c) { c.Adapter.Flex10Status &= ~1u; }

void ReadMacAddress(EmuBrakCommand& c) {
    if (c.Capacity < 24) return c.Fail(kBrakRcInvalid);
    std::vector<uint8_t> out(24, 0);
    const uint8_t address[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, static_cast<uint8_t>(c.Function.PfNumber())};
    std::copy(address, address + 6, out.begin());
    std::copy(address, address + 6, out.begin() + 12);
    c.Descriptor.SetWord(16, 0x10 | 0x40);  // LAN and port addresses valid
    c.Return(std::move(out));
}

void GetSwitchConfig(EmuBrakCommand& c) {
    // One element: the port's MAC (type 1), SEID 2 + PF, no uplink.
    uint32_t count = 1;
    uint32_t needed = 16 + 16 * count;
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    BrakPut16(out, 0, static_cast<uint16_t>(c.BadCount ? 0xFFFF : count));
    BrakPut16(out, 2, static_cast<uint16_t>(count));
    out[16] = 1;
    BrakPut16(out, 18, static_cast<uint16_t>(2 + c.Function.PfNumber()));
    c.Descriptor.SetWord(16, 0);  // nothing further to ask for
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    c.Return(std::move(out));
}

// ---- registers ----

void ReadRegister(EmuBrakCommand& c) {
    uint32_t value = c.Function.ReadDword(c.Descriptor.Dword(20) & ~3u);
    c.Descriptor.SetDword(24, 0);
    c.Descriptor.SetDword(28, value);
}

void WriteRegister(EmuBrakCommand& c) { c.Function.WriteDword(c.Descriptor.Dword(20) & ~3u, c.Descriptor.Dword(28)); }

constexpr EmuBrakHandler kBrakGeneralHandlers[] = {
    {0x0001, GetVersion, true},         {0x0003, QueueShutdown, true},      {0x0004, Accept, false},
    {0x0008, RequestResource, false},   {0x0009, ReleaseResource, true},    {0x000A, ListCapabilities, true},
    {0x000B, ListCapabilities, true},   {0x0107, ReadMacAddress, false},    {0x0110, Accept, false},
    {0x0200, GetSwitchConfig, false},   {0xFF03, ReadRegister, true},
    {0xFF04, WriteRegister, true},      {0x0904, AlternateWriteDone, false},
};

}  // namespace

bool BrakHoldsNvm(EmuBrakCommand& c) {
    const EmuBrakResource& r = c.Adapter.NvmResource;
    return r.Owner == c.Me() && r.ExpiresNs > c.Now();
}

std::span<const EmuBrakHandler> BrakGeneralHandlers() { return kBrakGeneralHandlers; }

const EmuHandlerIndex<EmuBrakHandler>& BrakHandlers() {
    static const EmuHandlerIndex<EmuBrakHandler> index{
        BrakGeneralHandlers(), BrakNvmHandlers(),     BrakLinkHandlers(), BrakPhyHandlers(), BrakFilterHandlers(),
        BrakProfileHandlers(), BrakVfHandlers(),      BrakDiagHandlers(), BrakAltHandlers()};
    return index;
}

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
    const EmuBrakHandler* handler = BrakHandlers().Find(d.Opcode);
    if (handler == nullptr) {
        d.ReturnValue = kBrakRcBadOpcode;
        return answer;
    }
    if (a.InRecovery() && !handler->InRecovery) {
        d.ReturnValue = kBrakRcNotPermitted;
        return answer;
    }
    bool bad_count = EmuFaultIs(fault, EmuBrakFault::Shape::BadCount);
    EmuBrakCommand command{function, a, d, input, capacity, road, answer, bad_count};
    handler->Run(command);
    if (EmuFaultIs(fault, EmuBrakFault::Shape::BadLength))
        d.DataLength = static_cast<uint16_t>(std::min<uint32_t>(capacity + 1, 0xFFFF));
    return answer;
}

}  // namespace emu
