/*
 * Runs one admin command against the emulated adapter and holds the handlers for version, NVM
 * resource, capability, identity and debug register commands. BrakRunCommand records the request,
 * applies a planned fault, finds the handler by opcode in the index joined from all areas, and
 * lets it answer through the descriptor and the answer's data. The NVM resource is shared state of
 * the adapter: a grant has an owner and an expiry in virtual time, and taking it from another
 * owner or from free also needs the store's lock. BrakHoldsNvm tells whether the calling
 * function's grant is still running.
 */
#include "devices/brak/brakfirmware.h"

#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakrecords.h"

namespace emu {

namespace {

// ---- general ----

void GetVersion(EmuBrakCommand& c) {
    const EmuBrakAdapter& a = c.Adapter;
    auto p = BrakParamsAs<EmuBrakVersionParams>(c.Descriptor);
    p.FwBuild = a.FwBuild;
    p.FwMajor = a.FwMajor;
    p.FwMinor = a.FwMinor;
    p.ApiMajor = a.ApiMajor;
    p.ApiMinor = a.ApiMinor;
    BrakSetParams(c.Descriptor, p);
}

// An empty body is a successful answer, because BrakRunCommand sets the return value to OK before
// it calls the handler.
void Accept(EmuBrakCommand&) {}

void QueueShutdown(EmuBrakCommand& c) {
    // The expiry is not looked at here: a grant that ran out but was not taken over still names
    // this function, and its store lock has to be given back too.
    if (c.Adapter.NvmResource.Owner == c.Me()) {
        c.Adapter.NvmResource = EmuBrakResource{};
        c.Adapter.Disown();
    }
}

// ---- the NVM resource ----

constexpr uint32_t kReadGrantMs = 3'000, kWriteGrantMs = 180'000;
constexpr uint32_t kForeignPollMs = 10;  // the driver asks again after 10 ms

// The answer's time-out, with the rest of the parameters as the host sent them.
void AnswerTimeout(EmuBrakCommand& c, EmuBrakResourceParams p, uint32_t timeout_ms) {
    p.Timeout = timeout_ms;
    BrakSetParams(c.Descriptor, p);
}

// Grants the NVM for reading or writing, or answers busy with the milliseconds left. The checks
// run from the cheapest refusal to the store's lock, and the resource record changes only once all
// of them have passed, so a refused request leaves the present owner in place.
void RequestResource(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakResourceParams>(c.Descriptor);
    if (p.ResourceId != kBrakResourceNvm || (p.AccessType != kBrakAccessRead && p.AccessType != kBrakAccessWrite))
        return c.Fail(kBrakRcInvalid);
    EmuBrakResource& r = c.Adapter.NvmResource;
    uint64_t now = c.Now();
    // A grant of another function blocks only while it runs; once expired it can be taken over
    // without a release.
    if (r.Owner != EmuBrakResource::kFree && r.Owner != c.Me() && r.ExpiresNs > now) {
        // Rounded up so that a grant still running never reads as 0 ms left: 1,500,001 ns gives 2
        // ms, and 1 ns gives 1 ms.
        uint64_t remaining_ms = (r.ExpiresNs - now + 999'999) / 1'000'000;
        AnswerTimeout(c, p, static_cast<uint32_t>(std::min<uint64_t>(remaining_ms, UINT32_MAX)));
        return c.Fail(kBrakRcBusy);
    }
    // A function that is already the owner skips the lock and just gets a new grant period below.
    if (r.Owner != c.Me()) {
        // Another run on the same root may own the adapter: wait for it about as long as the
        // driver's own wait before it asks again, else answer busy with the real time still left.
        switch (c.Adapter.Own(kForeignPollMs)) {
            case EmuAdapterStore::LockResult::Held:
                break;
            case EmuAdapterStore::LockResult::Busy:
                AnswerTimeout(c, p, c.Adapter.Store->ForeignWaitLeftMs());
                return c.Fail(kBrakRcBusy);
            default:
                AnswerTimeout(c, p, 0);  // nothing to wait for
                return c.Fail(kBrakRcIo);
        }
    }
    if (p.AccessType == kBrakAccessWrite && c.Adapter.Store && c.Adapter.Store->ReadOnly()) {
        AnswerTimeout(c, p, 0);  // a store that cannot be written is read, never written
        return c.Fail(kBrakRcIo);
    }
    uint32_t grant = p.AccessType == kBrakAccessWrite ? kWriteGrantMs : kReadGrantMs;
    r.Owner = c.Me();
    // Counted from now, so a repeated request by the owner restarts the period instead of adding
    // to it. The product needs 64 bits: 180,000 ms is 180,000,000,000 ns.
    r.ExpiresNs = now + uint64_t{grant} * 1'000'000;
    AnswerTimeout(c, p, grant);
}

void ReleaseResource(EmuBrakCommand& c) {
    if (BrakParamsAs<EmuBrakResourceParams>(c.Descriptor).ResourceId != kBrakResourceNvm)
        return c.Fail(kBrakRcInvalid);
    // A release by a function that is not the owner changes nothing and still answers OK.
    if (c.Adapter.NvmResource.Owner == c.Me()) {
        c.Adapter.NvmResource = EmuBrakResource{};
        c.Adapter.Disown();
    }
}

// ---- capabilities and identity ----

EmuBrakCapability CapabilityRow(uint16_t id, uint8_t major, uint32_t number, uint32_t logical, uint32_t physical) {
    EmuBrakCapability e{};
    e.Id = id;
    e.Major = major;
    e.Number = number;
    e.LogicalId = logical;
    e.PhysicalId = physical;
    return e;
}

void ListCapabilities(EmuBrakCommand& c) {
    const EmuBrakAdapter& a = c.Adapter;
    uint32_t pf = c.Function.PfNumber();
    std::vector<EmuBrakCapability> list = {
        CapabilityRow(1, 1, 0, 0, 0),                 // switch mode
        CapabilityRow(5, 1, a.FunctionBitmap, 0, 0),  // valid functions
        CapabilityRow(64, 1, 512, 6, 0),              // RSS: table size and entry width
        CapabilityRow(65, 1, 64, 0, pf * 64),         // receive queue pairs
        CapabilityRow(66, 1, 64, 0, pf * 64),         // transmit queue pairs
        CapabilityRow(67, 1, 129, 0, 0),              // MSI-X vectors
        CapabilityRow(242, 2, 0, 0, 0),               // CEM; no firmware lockdown
    };
    if (a.Npar) list.push_back(CapabilityRow(3, 1, 1, 0, 0));  // NPAR enabled
    if (a.Update.SecurityCheckDisabled) list.push_back(CapabilityRow(128, 1, 1, 0, 0));  // security-revision check off
    if (a.Flex10Status != 0) list.push_back(CapabilityRow(241, 1, 1, 1, a.Flex10Status));  // partitioning enabled, mode 1
    // The fault falsifies only the reported count; the length and the rows stay true, so the
    // host's own check of the count is what gets exercised.
    uint32_t count = c.BadCount ? 0xFFFF : static_cast<uint32_t>(list.size());
    uint32_t needed = static_cast<uint32_t>(list.size() * sizeof(EmuBrakCapability));
    // Set before the capacity check, so a host whose buffer is too small learns from the failed
    // answer how many bytes to bring.
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    std::memcpy(out.data(), list.data(), needed);
    auto p = BrakParamsAs<EmuBrakCapsParams>(c.Descriptor);
    p.Count = count;
    BrakSetParams(c.Descriptor, p);
    c.Return(std::move(out));
}

// Alternate-RAM write done: the partitioning configuration is closed; no reset is needed.
void AlternateWriteDone(EmuBrakCommand& c) { c.Adapter.Flex10Status &= ~1u; }

void ReadMacAddress(EmuBrakCommand& c) {
    if (c.Capacity < sizeof(EmuBrakMacAddresses)) return c.Fail(kBrakRcInvalid);
    // The last byte is the PF number, which gives each function its own address. FwFilterSeed in
    // brakfw_filter.cpp builds the same six bytes for the firmware's first filter element, so the
    // two must change together.
    const uint8_t address[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, static_cast<uint8_t>(c.Function.PfNumber())};
    EmuBrakMacAddresses addresses{};
    std::copy(address, address + 6, addresses.Lan);
    std::copy(address, address + 6, addresses.Port);
    auto p = BrakParamsAs<EmuBrakMacReadParams>(c.Descriptor);
    p.Flags = kBrakMacLanValid | kBrakMacPortValid;
    BrakSetParams(c.Descriptor, p);
    c.Return(BrakBytesOf(addresses));
}

void GetSwitchConfig(EmuBrakCommand& c) {
    // One element: the port's MAC (type 1), SEID 2 + PF, no uplink.
    struct {
        EmuBrakSwitchConfigHeader Header;
        EmuBrakSwitchElement Element;
    } config{};
    // The struct is returned as raw bytes, so padding between header and element would shift every
    // field the host reads after it.
    static_assert(sizeof(config) == sizeof(EmuBrakSwitchConfigHeader) + sizeof(EmuBrakSwitchElement));
    const uint16_t count = 1;
    if (c.Capacity < sizeof(config)) return c.Fail(kBrakRcNoMemory);
    config.Header.Reported = c.BadCount ? 0xFFFF : count;
    config.Header.Total = count;
    config.Element.Type = 1;
    config.Element.Seid = static_cast<uint16_t>(2 + c.Function.PfNumber());
    auto p = BrakParamsAs<EmuBrakSwitchConfigParams>(c.Descriptor);
    p.Seid = 0;  // nothing further to ask for
    BrakSetParams(c.Descriptor, p);
    c.Descriptor.DataLength = static_cast<uint16_t>(sizeof(config));
    c.Return(BrakBytesOf(config));
}

// ---- registers ----

// PF registers the firmware addresses 4 bytes per PF above the register itself (the PF registers of
// the self-tests' register list): first register, count, stride.
struct FwPfRegisterRow {
    uint32_t First, Count, Stride;
};
constexpr FwPfRegisterRow kFwPfRegisters[] = {{0x38000, 3, 0x80}, {0x38400, 1, 0}, {0x38500, 1, 0}, {0x38800, 1, 0}};

// The function's register a debug register command addresses: R + 4 x PF is the PF's R for the
// registers above, any other address the register itself.
uint32_t FwRegister(EmuBrakCommand& c, uint32_t address) {
    // The low two bits are dropped to address a whole dword. PF 0 has a shift of 0, its addresses
    // are the registers themselves, and the search below is skipped.
    const uint32_t reg = address & ~3u, shift = 4 * c.Function.PfNumber();
    for (const FwPfRegisterRow& row : kFwPfRegisters) {
        for (uint32_t i = 0; shift != 0 && i < row.Count; ++i) {
            // For PF 2 the shift is 8: address 0x38088 matches the first row at i = 1 (0x38000 +
            // 0x80 + 8) and becomes 0x38080. Address 0x38004, the place of PF 1, matches nothing
            // for PF 2 and is used as it stands.
            if (reg == row.First + i * row.Stride + shift) return reg - shift;
        }
    }
    return reg;
}

void ReadRegister(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakRegisterParams>(c.Descriptor);
    p.ValueLow = c.Function.ReadDword(FwRegister(c, p.Address));
    p.ValueHigh = 0;
    BrakSetParams(c.Descriptor, p);
}

void WriteRegister(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakRegisterParams>(c.Descriptor);
    c.Function.WriteDword(FwRegister(c, p.Address), p.ValueLow);
}

// The flag after the handler allows the command in recovery mode; BrakRunCommand refuses the
// others there with "not permitted".
constexpr EmuBrakHandler kBrakGeneralHandlers[] = {
    {kBrakOpGetVersion, GetVersion, true},
    {kBrakOpQueueShutdown, QueueShutdown, true},
    {kBrakOpSetPfContext, Accept, false},
    {kBrakOpRequestResource, RequestResource, false},
    {kBrakOpReleaseResource, ReleaseResource, true},
    {kBrakOpListFunctionCaps, ListCapabilities, true},
    {kBrakOpListDeviceCaps, ListCapabilities, true},
    {kBrakOpReadMacAddress, ReadMacAddress, false},
    {kBrakOpClearPxeMode, Accept, false},
    {kBrakOpGetSwitchConfig, GetSwitchConfig, false},
    {kBrakOpReadRegister, ReadRegister, true},
    {kBrakOpWriteRegister, WriteRegister, true},
    {kBrakOpAltWriteDone, AlternateWriteDone, false},
};

}  // namespace

// Ownership alone is not enough, since an expired grant keeps its owner's name until someone takes
// or releases it. The comparison is the one RequestResource uses, so at the very nanosecond of
// expiry the old owner no longer holds the NVM and another function may take it.
bool BrakHoldsNvm(EmuBrakCommand& c) {
    const EmuBrakResource& r = c.Adapter.NvmResource;
    return r.Owner == c.Me() && r.ExpiresNs > c.Now();
}

std::span<const EmuBrakHandler> BrakGeneralHandlers() { return kBrakGeneralHandlers; }

// The index is built once, at the first call. A handler that needs another area's row for its own
// opcode scans that area's list directly, as the loopback and VSI update handlers do with
// BrakPhyHandlers.
const EmuHandlerIndex<EmuBrakHandler>& BrakHandlers() {
    static const EmuHandlerIndex<EmuBrakHandler> index{
        BrakGeneralHandlers(), BrakNvmHandlers(),     BrakLinkHandlers(), BrakPhyHandlers(), BrakFilterHandlers(),
        BrakProfileHandlers(), BrakVfHandlers(),      BrakDiagHandlers(), BrakAltHandlers(),
        BrakOpsHandlers()};
    return index;
}

EmuBrakAnswer BrakRunCommand(EmuBrakModel& function, EmuBrakDescriptor& d, const std::vector<uint8_t>& input,
                             uint32_t capacity, EmuBrakRoad road) {
    EmuBrakAnswer answer;
    EmuBrakAdapter& a = function.Adapter();
    // Counters and copies are taken before any check, so refused, unknown and faulted commands are
    // recorded too, and the copies show the descriptor as the host sent it rather than the answer.
    ++a.Commands;
    ++a.CommandCounts[d.Opcode];
    a.LastCommand = d;
    a.LastByOpcode[d.Opcode] = d;
    a.LastInput = input;
    d.ReturnValue = kBrakRcOk;
    // Taken before the handler lookup, so a fault can end a command whatever its opcode or the
    // adapter's mode.
    const EmuBrakFault* fault = a.TakeFault(d.Opcode);
    if (EmuFaultEndsCommand(fault, answer.Answered, d.ReturnValue)) return answer;
    const EmuBrakHandler* handler = BrakHandlers().Find(d.Opcode);
    if (handler == nullptr) {
        d.ReturnValue = kBrakRcBadOpcode;
        return answer;
    }
    // Checked after the lookup: an unknown opcode answers "bad opcode" even in recovery.
    if (a.InRecovery() && !handler->InRecovery) {
        d.ReturnValue = kBrakRcNotPermitted;
        return answer;
    }
    bool bad_count = EmuFaultIs(fault, EmuBrakFault::Shape::BadCount);
    EmuBrakCommand command{function, a, d, input, capacity, road, answer, bad_count};
    handler->Run(command);
    // Applied after the handler, which may set the length itself. The result is one byte more than
    // the buffer holds, 4,097 for a buffer of 4,096, capped at what the 16-bit field can carry.
    if (EmuFaultIs(fault, EmuBrakFault::Shape::BadLength))
        d.DataLength = static_cast<uint16_t>(std::min<uint32_t>(capacity + 1, 0xFFFF));
    return answer;
}

}  // namespace emu
