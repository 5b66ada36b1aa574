/*
 * Plays the adapter's firmware: HalvRunCommand takes a descriptor, applies a planned fault, finds
 * the handler for the opcode and runs it. Handlers edit the descriptor in place, change the
 * adapter state that all functions share, and leave data and completion events in the answer.
 * Handlers that change stored contents first claim the adapter, then mark it Pending (shadow RAM,
 * port option, feature fields) or Dirty (flash). A failing command loses its events and normally
 * its data, but adapter changes made before the failure stay.
 */
#include "devices/halv/halvfirmware.h"

#include <algorithm>
#include <cstring>

#include "devices/halv/halvcommand.h"
#include "devices/halv/halvfw_rss.h"
#include "devices/halv/halvfw_security.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "devices/halv/halvrecords.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

using Command = EmuHalvCommand;

// ---- general ----

void GetVersion(Command& c) {
    const EmuHalvAdapter& a = c.Adapter;
    // The params are taken from the descriptor, changed and written back, so fields not assigned
    // here keep what the host sent.
    auto p = c.Descriptor.ParamsAs<EmuHalvVersionParams>();
    p.FwBuild = a.FwBuild;
    p.FwBranch = a.FwBranch;
    p.FwMajor = a.FwMajor;
    p.FwMinor = a.FwMinor;
    p.FwPatch = a.FwPatch;
    p.ApiBranch = a.ApiBranch;
    p.ApiMajor = a.ApiMajor;
    p.ApiMinor = a.ApiMinor;
    p.ApiPatch = a.ApiPatch;
    c.Descriptor.SetParams(p);
}

// Leaves the descriptor as it came, so the host sees the success code that HalvRunCommand set
// beforehand.
void Accept(Command&) {}

// ---- resources ----

constexpr uint32_t kDefaultResourceMs = 180'000;
constexpr uint16_t kGlobalConfigLock = 4;
constexpr uint16_t kNvmResource = 1;
constexpr uint32_t kForeignPollMs = 10;  // the driver asks again after 10 ms
constexpr uint16_t kWriteAccess = 2;

// Grants a timed lease on a resource. The owner is a PF number and the lease ends at ExpiresNs;
// nothing frees it at that moment, the next request simply finds it expired and takes it over. A
// PF that already owns the resource may ask again and gets a fresh lease.
void RequestResource(Command& c) {
    auto p = c.Descriptor.ParamsAs<EmuHalvResourceParams>();
    const uint16_t id = p.ResourceId;
    // The id indexes Resources directly, so the bound check must come before the access; id 0 is
    // refused as well.
    if (id == 0 || id >= c.Adapter.Resources.size()) return c.Fail(kHalvRcInvalid);
    EmuHalvResource& r = c.Adapter.Resources[id];
    uint64_t now = c.Now();
    int me = static_cast<int>(c.Function.PfNumber());
    // Tested before ownership, so once the work is done the lock is neither taken nor waited for,
    // and the command still succeeds.
    if (id == kGlobalConfigLock && r.NoWork) {
        p.Status = kHalvResourceNoWork;
        return c.Descriptor.SetParams(p);
    }
    if (r.Owner != EmuHalvResource::kFree && r.Owner != me && r.ExpiresNs > now) {
        // Rounded up, so a lease still running is never reported as 0 ms: 1 ns left gives 1, and
        // 1,500,000 ns gives 2.
        uint64_t remaining_ms = (r.ExpiresNs - now + 999'999) / 1'000'000;
        p.Timeout = static_cast<uint32_t>(std::min<uint64_t>(remaining_ms, UINT32_MAX));
        p.Status = kHalvResourceBusy;
        // Written back before Fail, so the host gets the status and the remaining time along with
        // the error code.
        c.Descriptor.SetParams(p);
        // The global configuration lock answers through its status word; the others are busy.
        if (id != kGlobalConfigLock) c.Fail(kHalvRcBusy);
        return;
    }
    // A renewal by the same PF skips this, as its earlier grant already took the adapter.
    // ReleaseResource gives it back with Disown.
    if (id == kNvmResource && r.Owner != me) {
        // Another run on the same root may own the adapter: wait for it about as long as the
        // driver's own wait before it asks again, else answer busy with the real time still left.
        switch (c.Adapter.Own(kForeignPollMs)) {
            case EmuAdapterStore::LockResult::Held:
                break;
            case EmuAdapterStore::LockResult::Busy:
                p.Timeout = c.Adapter.Store->ForeignWaitLeftMs();
                p.Status = kHalvResourceBusy;
                c.Descriptor.SetParams(p);
                return c.Fail(kHalvRcBusy);
            default:
                p.Timeout = 0;  // nothing to wait for
                c.Descriptor.SetParams(p);
                return c.Fail(kHalvRcIo);
        }
    }
    if (id == kNvmResource && p.AccessType == kWriteAccess && c.Adapter.Store && c.Adapter.Store->ReadOnly()) {
        // A store that cannot be written is read, never written.
        p.Timeout = 0;
        c.Descriptor.SetParams(p);
        return c.Fail(kHalvRcIo);
    }
    // The params go back to the host, so a request with 0 learns that it holds the lease for
    // 180,000 ms.
    if (p.Timeout == 0) p.Timeout = kDefaultResourceMs;
    r.Owner = me;
    // The product needs 64 bits: the default lease is 180,000,000,000 ns, far beyond 32.
    r.ExpiresNs = now + uint64_t{p.Timeout} * 1'000'000;
    p.Status = kHalvResourceGranted;
    c.Descriptor.SetParams(p);
}

void ReleaseResource(Command& c) {
    const uint16_t id = c.Descriptor.ParamsAs<EmuHalvResourceParams>().ResourceId;
    if (id == 0 || id >= c.Adapter.Resources.size()) return c.Fail(kHalvRcInvalid);
    EmuHalvResource& r = c.Adapter.Resources[id];
    // A release by a PF that is not the owner changes nothing and still succeeds, so a late
    // release cannot take the lease from the PF that holds it now.
    if (r.Owner == static_cast<int>(c.Function.PfNumber())) {
        r.Owner = EmuHalvResource::kFree;  // a "no work" answer stays: the work stays done
        r.ExpiresNs = 0;
        if (id == kNvmResource) c.Adapter.Disown();
    }
}

// ---- capabilities ----

EmuHalvCapability Element(uint16_t id, uint32_t number, uint32_t logical = 0, uint32_t physical = 0) {
    // Zeroed first, because the whole structure is later copied byte for byte into the host's
    // answer.
    EmuHalvCapability e{};
    e.Id = id;
    e.Number = number;
    e.LogicalId = logical;
    e.PhysicalId = physical;
    return e;
}

// Capability 0x0046, time sync (halvptp.h).
EmuHalvCapability TimeSyncElement(const EmuHalvAdapter& a, bool device, uint32_t pf) {
    // The same capability id has two layouts. For the device, timer 0 with a MacType other than 2
    // gives 0x03000008 and logical id 1. For PF 0 on timer 1 with clock code 0, the function form
    // is 0x01000017: bits 0 to 2, the timer at bit 4 and again at bit 24.
    const uint32_t timer = a.Ptp.Timer;
    if (device) {
        const uint32_t owned = timer == 0 ? 1u << 3 : 1u << 7;
        const uint32_t enabled = timer == 0 ? 1u << 25 : 1u << 26;
        const uint32_t low_latency = a.MacType == 2 ? 1u << 28 : 0;
        return Element(0x0046, owned | 1u << 24 | enabled | low_latency, 1u << timer);
    }
    const uint32_t source_owned = pf == 0 ? 1u << 1 : 0;
    return Element(0x0046, 1u | source_owned | 1u << 2 | timer << 4 | uint32_t{a.Ptp.ClockCode} << 16 | timer << 24);
}

// Builds both lists from one table. In the function list the physical id of three entries depends
// on the PF: PF 2 gets 128, 128 and 130, while the device list has 0 there. Optional entries
// follow according to the adapter's state, and the configured extras come last.
void ListCapabilities(Command& c, bool device) {
    EmuHalvAdapter& a = c.Adapter;
    std::vector<EmuHalvCapability> list = {
        Element(0x0001, 1),
        Element(0x0005, a.FunctionBitmap),
        Element(0x0018, 1, 1, 8),
        Element(0x0040, 512, 8),
        Element(0x0041, 64, 0, device ? 0 : 64 * c.Function.PfNumber()),
        Element(0x0042, 64, 0, device ? 0 : 64 * c.Function.PfNumber()),
        Element(0x0043, 65, 0, device ? 0 : 65 * c.Function.PfNumber()),
        Element(0x0047, 9728),
        Element(0x0076, 1),
        Element(0x0077, 1),
    };
    list.push_back(Element(0x0017, device ? 768 : 64));  // VSIs: for the host, guaranteed to the function
    if (device && (a.IdFlags & KOP_HALV_ID_MULTI_PORT))
        list.push_back(Element(0x0072, a.LogicalPorts, a.LogicalPortMap));
    if (a.Ptp.Ieee1588) list.push_back(TimeSyncElement(a, device, c.Function.PfNumber()));
    if (a.TxBalancing) list.push_back(Element(0x0085, 1));
    if (a.ForeignUpdatePending) list.push_back(Element(0x0049, 0, 0, 0));
    HalvUpdatePendingCapabilities(a, list);  // banks written and activated, waiting for the EMP reset
    list.insert(list.end(), a.ExtraCapabilities.begin(), a.ExtraCapabilities.end());
    auto p = c.Descriptor.ParamsAs<EmuHalvCapsParams>();
    uint32_t fits = c.Capacity / sizeof(EmuHalvCapability);
    // All or nothing: if the list does not fit, the host gets the needed count with the error, and
    // no entries, so it can ask again with a larger buffer.
    if (list.size() > fits) {
        p.Count = static_cast<uint32_t>(list.size());
        c.Descriptor.SetParams(p);
        return c.Fail(kHalvRcNoMemory);
    }
    std::vector<uint8_t> data(list.size() * sizeof(EmuHalvCapability));
    if (!data.empty()) std::memcpy(data.data(), list.data(), data.size());  // little-endian host
    // The BadCount fault spoils the count alone; the entries returned below stay correct.
    p.Count = c.BadCount ? 0xFFFFFFFFu : static_cast<uint32_t>(list.size());
    c.Descriptor.SetParams(p);
    c.Return(std::move(data));
}

void ListDeviceCapabilities(Command& c) { ListCapabilities(c, true); }
void ListFunctionCapabilities(Command& c) { ListCapabilities(c, false); }

// ---- MAC addresses, PHY and link ----

void ReadMacAddresses(Command& c) {
    // One LAN entry per logical port (one on a single-port function), from the PFA's MAC record.
    EmuHalvAdapter& a = c.Adapter;
    bool multi = (a.IdFlags & KOP_HALV_ID_MULTI_PORT) != 0;
    uint32_t entries = multi ? std::max<uint32_t>(a.LogicalPorts, 1) : 1;
    // Shadow RAM is addressed in 16-bit words. The records start three words past the pointer and
    // are four words apart, with the address in the first three: pointer 0x100 and index 2 lead to
    // word 0x10B.
    uint32_t record = a.ShadowRam.size() > halvsr::kPfaPointer ? a.ShadowRam[halvsr::kPfaPointer] + 3u : 0;
    std::vector<uint8_t> data;
    // Stops before an entry that would not fit whole: a capacity of 20 bytes holds two entries of
    // 8.
    for (uint32_t port = 0; port < entries && (port + 1) * 8 <= c.Capacity; ++port) {
        // A multi-port function lists its ports in order; a single-port one returns one entry,
        // taken from the record of its own PF number.
        uint32_t index = multi ? port : c.Function.PfNumber();
        uint32_t at = record + index * 4;
        data.push_back(static_cast<uint8_t>(port));
        data.push_back(0);  // LAN
        for (uint32_t w = 0; w < 3; ++w) {
            // Words past the end of the shadow RAM read as 0xFFFF, so a short or empty image gives
            // an address of all ones instead of an out-of-range access.
            uint16_t word = at + w < a.ShadowRam.size() ? a.ShadowRam[at + w] : 0xFFFF;
            data.push_back(static_cast<uint8_t>(word));
            data.push_back(static_cast<uint8_t>(word >> 8));
        }
    }
    c.Descriptor.SetWord(16, 0x10);  // a LAN address is valid
    c.Descriptor.SetByte(20, c.BadCount ? 0xFF : static_cast<uint8_t>(data.size() / 8));
    c.Return(std::move(data));
}

// ---- external PHY and modules ----

void WriteMacAddress(Command& c) {
    // Keeps the eight raw parameter bytes as a record of the request. The shadow RAM is not
    // touched, so ReadMacAddresses goes on answering with the stored address.
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = c.Descriptor.Byte(16 + i);
    c.Adapter.MacWrites.push_back(bytes);
}

void PhyCommand(Command& c) {
    c.Adapter.PhyCommands.push_back(static_cast<uint16_t>(c.Descriptor.Byte(19) << 8 | c.Descriptor.Byte(18)));
}

// One map holds the registers of all devices: the low five bits of byte 22 go above the 16-bit
// register number, so device 3, register 0x10 has key 0x30010. Read and write must build the key
// the same way.
uint32_t MdioKey(const EmuHalvDescriptor& d) { return uint32_t{d.Byte(22) & 0x1Fu} << 16 | d.Word(24); }
void ReadMdio(Command& c) {
    auto& regs = c.Adapter.PhyRegisters;
    auto found = regs.find(MdioKey(c.Descriptor));
    // A register that was never written reads 0, and the lookup does not create an entry for it.
    c.Descriptor.SetWord(26, found != regs.end() ? found->second : 0);
}
void WriteMdio(Command& c) { c.Adapter.PhyRegisters[MdioKey(c.Descriptor)] = c.Descriptor.Word(26); }

// Reads or writes module bytes, chosen by bit 15 of the address word. The key has the layout of
// kModuleIdentifierKey in halvdiag.cpp: address 0x50 shifted left by one is bus 0xA0, so page 0,
// byte 0 has key 0xA00000, and 0x8050 writes that same byte.
void ModuleEeprom(Command& c) {
    uint16_t address = c.Descriptor.Word(18);
    uint32_t bus = (address & 0x7FFu) << 1;
    uint32_t key = bus << 16 | uint32_t{c.Descriptor.Word(22)} | c.Descriptor.Word(20);
    if (address & 0x8000) {
        for (uint32_t i = 0; i < c.Input.size(); ++i) c.Adapter.ModuleEeprom[key + i] = c.Input[i];
        return;
    }
    // The answer fills the host's whole buffer; bytes without an entry stay 0xFF.
    std::vector<uint8_t> data(c.Capacity, 0xFF);
    for (uint32_t i = 0; i < data.size(); ++i) {
        auto found = c.Adapter.ModuleEeprom.find(key + i);
        if (found != c.Adapter.ModuleEeprom.end()) data[i] = found->second;
    }
    c.Return(std::move(data));
}

// Does no programming: the completion event repeats the command's descriptor, and
// TopologyDeviceNvm keeps its contents.
void ProgramTopologyDevice(Command& c) { c.Answer.Events.push_back({c.Descriptor, {}}); }

void ReadTopologyDevice(Command& c) {
    const auto& nvm = c.Adapter.TopologyDeviceNvm;
    uint32_t start = c.Descriptor.Dword(20);
    uint32_t length = std::min<uint32_t>(c.Capacity, 8);
    // The sum is made in 64 bits, so a start near 0xFFFFFFFF cannot wrap round and pass the check.
    // At most 8 bytes are returned per command.
    if (length == 0 || uint64_t{start} + length > nvm.size()) return c.Fail(kHalvRcInvalid);
    c.Return(std::vector<uint8_t>(nvm.begin() + start, nvm.begin() + start + length));
}

// ---- port options ----

void GetPortOptions(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    auto p = c.Descriptor.ParamsAs<EmuHalvPortOptionsParams>();
    uint8_t port = p.LogicalPort & kHalvPortLogicalPortMask;
    // Compares the API version as a whole: 1.7.7, 1.8.0 and 2.0.0 use the long element, 1.7.6 the
    // short one.
    bool long_elements =
        a.ApiMajor > 1 || (a.ApiMajor == 1 && (a.ApiMinor > 7 || (a.ApiMinor == 7 && a.ApiPatch >= 7)));
    size_t element = long_elements ? sizeof(EmuHalvPortOptionElement) : kHalvPortOptionShortBytes;
    // Options that do not fit are left out and the count says how many were returned, unlike the
    // capability lists, which fail.
    size_t count = std::min(a.PortOptions.size(), c.Capacity / element);
    std::vector<uint8_t> data(count * element, 0);
    for (size_t i = 0; i < count; ++i) {
        const EmuHalvPortOption& option = a.PortOptions[i];
        EmuHalvPortOptionElement e{};
        e.Pmd = static_cast<uint8_t>(option.PmdCount() | (option.Invalid ? kHalvPortOptionInvalid : 0));
        e.MaxLaneSpeed = option.LaneSpeeds[port];
        // For the short form this copies just the first bytes of the structure, so the fields set
        // above must stay at its front.
        std::memcpy(data.data() + i * element, &e, element);
    }
    p.OptionCount = c.BadCount ? 0xFF : static_cast<uint8_t>(count);
    p.InnermostPhy = 0;
    p.ActiveOption = static_cast<uint8_t>((a.ActiveValid ? kHalvPortOptionValid : 0) |
                                          (a.ActiveOption & kHalvPortOptionIndexMask));
    p.PendingOption = static_cast<uint8_t>((a.PendingValid ? kHalvPortOptionValid : 0) |
                                           (a.PendingOption & kHalvPortOptionIndexMask));
    c.Descriptor.SetParams(p);
    c.Return(std::move(data));
}

void SetPortOption(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    uint8_t index = c.Descriptor.ParamsAs<EmuHalvSetPortOptionParams>().Option;
    // Checked before the claim, so a bad request leaves the adapter unclaimed and the pending
    // choice as it was.
    if (index >= a.PortOptions.size() || a.PortOptions[index].Invalid) return c.Fail(kHalvRcInvalid);
    if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
    a.PendingOption = index;
    // Choosing the option that is already active withdraws a pending change: with option 2 active,
    // a request for 3 sets the flag and a later request for 2 clears it.
    a.PendingValid = index != a.ActiveOption;
    a.Pending = true;  // durable with the commit
}

// ---- NVM ----

// The flash range a module access reaches: module 0 is the flat NVM; a banked module's pointer word
// reaches its active bank for reads and its inactive bank for writes.
bool ModuleRange(const EmuHalvAdapter& a, uint16_t module, bool write, uint32_t* start, uint32_t* size) {
    // On false the outputs mean nothing, even though the last check has already filled them, so
    // callers must test the result first.
    if (module == 0) {
        *start = 0;
        *size = static_cast<uint32_t>(a.Flash.size());
        return true;
    }
    uint8_t bank_bit = module == halvsr::kNvmBankPointer       ? 0x20
                       : module == halvsr::kOromBankPointer    ? 0x08
                       : module == halvsr::kNetlistBankPointer ? 0x10
                                                               : 0;
    // The module number is the index of its pointer word and the area size is in the word after
    // it, so both must lie inside the shadow RAM.
    if (bank_bit == 0 || a.ShadowRam.size() <= module + 1u) return false;
    uint16_t pointer = a.ShadowRam[module];
    // Bit 15 selects the pointer's unit: 0x8010 is 16 sectors of 4 KB, byte 0x10000, while 0x0100
    // counts words and is byte 0x200.
    uint32_t base = (pointer & 0x8000) ? (pointer & 0x7FFFu) * 4096 : pointer * 2u;
    uint32_t area = a.ShadowRam[module + 1] * 4096u;
    // With the control bit clear the first bank is active: a read goes to the first and a write to
    // the second. With the bit set both swap, so a write never lands in the active bank.
    bool second = ((a.ShadowRam[halvsr::kControl] & bank_bit) != 0) != write;
    *start = base + (second ? area : 0);
    *size = area;
    return uint64_t{*start} + *size <= a.Flash.size();
}

// The flash's bytes of a range, as ReadRange reads them, copied page by page into the vector
// without filling it first (a read of a bank is a run of whole-buffer reads).
std::vector<uint8_t> FlashRange(const EmuFlashBytes& flash, size_t at, size_t count) {
    constexpr size_t kPage = EmuFlashBytes::kPageSize;
    std::vector<uint8_t> out;
    out.reserve(count);
    while (out.size() < count) {
        const size_t here = at + out.size();
        if (here >= flash.size()) {
            out.insert(out.end(), count - out.size(), EmuFlashBytes::kErased);
            break;
        }
        // Each step ends at the nearest of three limits: the bytes still wanted, the end of the
        // page, the end of the flash. A range that starts 16 bytes before a page end copies 16
        // bytes first and continues page by page.
        const size_t step = std::min({count - out.size(), kPage - here % kPage, flash.size() - here});
        // A null page has no stored bytes and stands for erased flash.
        if (const uint8_t* page = flash.PageData(here / kPage))
            out.insert(out.end(), page + here % kPage, page + here % kPage + step);
        else
            out.insert(out.end(), step, EmuFlashBytes::kErased);
    }
    return out;
}

// Serves three sources in turn: the security records, the shadow RAM for module 0 without the flat
// flag, and otherwise the flash, where a banked module reads its active bank.
void ReadNvm(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    if (HalvSecurityRecordRead(c)) return;  // a minimum-revision record of the preserved-fields area
    const auto n = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    const uint32_t offset = n.Offset();
    if (n.Length > c.Capacity) return c.Fail(kHalvRcInvalid);
    if (n.Module == 0 && !(n.Flags & kHalvNvmFlat)) {
        std::vector<uint8_t> data(n.Length);
        if (uint64_t{offset} + n.Length > a.ShadowRam.size() * 2) return c.Fail(kHalvRcInvalid);
        for (uint32_t i = 0; i < n.Length; ++i) {
            uint32_t at = offset + i;
            // Words are handed out low byte first, so 0x1234 at word 0 gives 0x34 at offset 0 and
            // 0x12 at offset 1. Odd offsets work here, whereas UpdateNvm accepts whole words only.
            data[i] = static_cast<uint8_t>(a.ShadowRam[at / 2] >> (8 * (at & 1)));
        }
        return c.Return(std::move(data));
    }
    uint32_t start = 0, size = 0;
    if (!ModuleRange(a, n.Module, false, &start, &size)) return c.Fail(kHalvRcNoEntry);
    if (uint64_t{offset} + n.Length > size) return c.Fail(kHalvRcInvalid);
    c.Return(FlashRange(a.Flash, start + offset, n.Length));
}

// Erases the module's entire inactive bank, whatever offset and length the command carries. Module
// 0 is refused, so the flat NVM cannot be wiped this way.
void EraseNvm(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    const auto n = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    uint32_t start = 0, size = 0;
    if (n.Module == 0 || !ModuleRange(a, n.Module, true, &start, &size)) return c.Fail(kHalvRcInvalid);
    if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
    a.Flash.Fill(start, size, 0xFF);
    a.Dirty = true;
    c.Answer.Events.push_back({c.Descriptor, {}});
}

// Writes module 0 into the shadow RAM, or a banked module into the flash's inactive bank, which
// leaves the active bank readable during an update. Success is reported twice: by the command
// itself and by a completion event.
void UpdateNvm(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    const auto n = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    const uint32_t offset = n.Offset();
    if (n.Length > c.Input.size()) return c.Fail(kHalvRcInvalid);
    if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
    // Recorded after the claim but before the range checks, so the list also holds writes that are
    // then refused for their module or range.
    a.Update.Pages.push_back({n.Module, offset, n.Length, n.Flags});
    // A record handled there ends the command here, so the completion event below is not queued
    // for it.
    if (HalvSecurityRecordWrite(c)) return;  // a minimum-revision record of the preserved-fields area
    if (n.Module == 0) {
        // The loop below stores pairs of bytes as words, so offset and length must both be even.
        if ((offset & 1) || (n.Length & 1) || uint64_t{offset} + n.Length > a.ShadowRam.size() * 2)
            return c.Fail(kHalvRcInvalid);
        for (uint32_t i = 0; i < n.Length; i += 2)
            a.ShadowRam[(offset + i) / 2] = static_cast<uint16_t>(c.Input[i] | c.Input[i + 1] << 8);
        a.Pending = true;
        // The last command of a write sequence ends it: the firmware commits the shadow RAM.
        if (n.Flags & kHalvNvmLast) {
            // Runs before Commit, so that what it does to the adapter is part of what is made
            // durable.
            HalvCommitShadowRam(a);
            if (uint16_t code = a.Commit()) return c.Fail(code);
        }
    } else {
        uint32_t start = 0, size = 0;
        if (!ModuleRange(a, n.Module, true, &start, &size)) return c.Fail(kHalvRcNoEntry);
        if (uint64_t{offset} + n.Length > size) return c.Fail(kHalvRcInvalid);
        a.Flash.WriteRange(start + offset, c.Input.data(), n.Length);
        a.Dirty = true;
    }
    // The completion repeats the command; after the last one its flags carry the reset level.
    EmuHalvDescriptor event = c.Descriptor;
    if (n.Flags & kHalvNvmLast) {
        auto p = event.ParamsAs<EmuHalvNvmParams>();
        p.Flags = kHalvNvmResetPcie;
        event.SetParams(p);
    }
    c.Answer.Events.push_back({event, {}});
}

// The two flags are independent. With both set the recalculation comes first, so the verification
// compares the word just stored and reports it correct. Verification alone needs no claim, as it
// changes nothing in the adapter.
void NvmChecksum(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    auto p = c.Descriptor.ParamsAs<EmuHalvChecksumParams>();
    uint16_t expected = HalvShadowChecksum(a.ShadowRam);
    if (p.Flags & kHalvChecksumRecalc) {
        if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
        a.ShadowRam[halvsr::kChecksum] = expected;
        a.Pending = true;
    }
    if (p.Flags & kHalvChecksumVerify) {
        p.Checksum = a.ShadowRam[halvsr::kChecksum] == expected ? kHalvChecksumCorrect : 0;
        c.Descriptor.SetParams(p);
    }
}

void ReadNvmConfig(Command& c) {
    const auto& fields = c.Adapter.FeatureFields;
    auto p = c.Descriptor.ParamsAs<EmuHalvNvmConfigParams>();
    std::vector<EmuHalvFeatureRecord> records;
    for (const auto& [field, value] : fields) {
        // Field id 0 asks for all fields; another id selects that one field, and an id that is not
        // in the table ends in the no-entry failure below.
        if (p.FieldId != 0 && field != p.FieldId) continue;
        // Fails as soon as one more record would overrun the buffer, so the host never receives a
        // partial list.
        if ((records.size() + 1) * sizeof(EmuHalvFeatureRecord) > c.Capacity) return c.Fail(kHalvRcNoMemory);
        records.push_back({field, 0, value});
    }
    if (records.empty()) return c.Fail(kHalvRcNoEntry);
    std::vector<uint8_t> data(records.size() * sizeof(EmuHalvFeatureRecord));
    std::memcpy(data.data(), records.data(), data.size());  // little-endian host
    p.Count = c.BadCount ? 0xFFFF : static_cast<uint16_t>(records.size());
    c.Descriptor.SetParams(p);
    c.Return(std::move(data));
}

EmuHalvFeatureRecord FeatureRecordAt(const std::vector<uint8_t>& input, uint32_t index) {
    EmuHalvFeatureRecord record;
    // Copied out because the input is a plain byte buffer, which need not be aligned for the
    // record type.
    std::memcpy(&record, input.data() + index * sizeof(record), sizeof(record));
    return record;
}

// Works in two passes: all ids are looked up before the first value is stored, so one unknown
// field leaves the table unchanged. If an id occurs twice, the later record wins.
void WriteNvmConfig(Command& c) {
    uint32_t count = c.Descriptor.ParamsAs<EmuHalvNvmConfigParams>().Count;
    if (count == 0 || count * sizeof(EmuHalvFeatureRecord) > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i)
        if (c.Adapter.FeatureFields.count(FeatureRecordAt(c.Input, i).FieldId) == 0) return c.Fail(kHalvRcNoEntry);
    if (uint16_t code = c.Adapter.ClaimForChange()) return c.Fail(code);
    for (uint32_t i = 0; i < count; ++i) {
        const EmuHalvFeatureRecord record = FeatureRecordAt(c.Input, i);
        c.Adapter.FeatureFields[record.FieldId] = record.Value;
    }
    c.Adapter.Pending = true;  // durable with the commit
}

// ---- firmware log ----

constexpr uint32_t kLogModules = 32;

void GetLogConfiguration(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    // The answer has a fixed size, 32 entries of 4 bytes, so a buffer under 128 bytes is refused.
    if (c.Capacity < kLogModules * 4) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> data(kLogModules * 4, 0);
    for (uint32_t i = 0; i < kLogModules; ++i) {
        // An entry has the module id in its first byte and the level in its third: module 5 uses
        // bytes 20 and 22. The others stay 0.
        data[i * 4] = static_cast<uint8_t>(i);
        data[i * 4 + 2] = a.FwLogLevels[i];
    }
    // Answer bit 0: UART, bit 1: receive-queue delivery, bit 2: registered for events.
    c.Descriptor.SetByte(16, static_cast<uint8_t>((a.FwLogFlags & 0x03) | (a.FwLogRegistered ? 0x04 : 0)));
    c.Descriptor.SetWord(20, a.FwLogResolution);
    c.Descriptor.SetWord(22, c.BadCount ? 0xFFFF : kLogModules);
    c.Return(std::move(data));
}

void SetLogConfiguration(Command& c) {
    EmuHalvAdapter& a = c.Adapter;
    uint32_t count = c.Descriptor.Word(22);
    if (count * 4 > c.Input.size()) return c.Fail(kHalvRcInvalid);
    // Checks all ids before any level changes, so a bad entry leaves the configuration as it was.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t id = static_cast<uint16_t>(c.Input[i * 4] | c.Input[i * 4 + 1] << 8);
        if (id >= kLogModules) return c.Fail(kHalvRcInvalid);
    }
    // The low byte is enough as an index: the check above proved that the 16-bit id is below 32,
    // so its high byte is 0.
    for (uint32_t i = 0; i < count; ++i) a.FwLogLevels[c.Input[i * 4]] = c.Input[i * 4 + 2];
    a.FwLogFlags = c.Descriptor.Byte(16);
    a.FwLogResolution = c.Descriptor.Word(20);
}

void RegisterLog(Command& c) { c.Adapter.FwLogRegistered = (c.Descriptor.Byte(16) & 1) != 0; }

// Reading consumes the log. With 100 bytes stored and a capacity of 64, the first call returns 64
// bytes and sets the more-data flag, the second returns 36 and clears it.
void ReadLog(Command& c) {
    auto& log = c.Adapter.FwLogData;
    size_t n = std::min<size_t>(log.size(), c.Capacity);
    std::vector<uint8_t> data(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n));
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n));
    c.Descriptor.SetByte(17, log.empty() ? 0 : 0x02);  // more data
    c.Return(std::move(data));
}

void ClearLog(Command& c) { c.Adapter.FwLogData.clear(); }

// Port identification LED: byte 18 is 0 to blink, 1 to restore the LED's usual function.
void SetPortIdLed(Command& c) {
    // Any value other than 0 counts as a restore.
    if (c.Descriptor.Byte(18) == 0) {
        ++c.Adapter.IdLedBlinks;
    } else {
        ++c.Adapter.IdLedRestores;
    }
}

// The last column says whether the command still runs in recovery mode; HalvRunCommand answers the
// others with the wrong-mode code.
constexpr EmuHalvHandler kHalvGeneralHandlers[] = {
    {kHalvOpGetVersion, GetVersion, true},
    {kHalvOpQueueShutdown, Accept, true},
    {kHalvOpSetPfContext, Accept, true},  // binding the tools queue to a PF precedes every command in recovery too
    {kHalvOpRequestResource, RequestResource, true},
    {kHalvOpReleaseResource, ReleaseResource, true},
    {kHalvOpListFunctionCaps, ListFunctionCapabilities, false},
    {kHalvOpListDeviceCaps, ListDeviceCapabilities, false},
    {0x0107, ReadMacAddresses, false},
    {0x0108, WriteMacAddress, false},
    {0x0622, PhyCommand, false},
    {0x06E9, SetPortIdLed, false},
    {0x06E4, ReadMdio, false},
    {0x06E5, WriteMdio, false},
    {0x06EE, ModuleEeprom, false},
    {0x06F2, ProgramTopologyDevice, false},
    {0x06F3, ReadTopologyDevice, false},
    {kHalvOpGetPortOptions, GetPortOptions, false},
    {kHalvOpSetPortOption, SetPortOption, false},
    {kHalvOpNvmRead, ReadNvm, true},
    {kHalvOpNvmErase, EraseNvm, false},
    {kHalvOpNvmUpdate, UpdateNvm, false},
    {kHalvOpNvmConfigRead, ReadNvmConfig, false},
    {kHalvOpNvmConfigWrite, WriteNvmConfig, false},
    {kHalvOpNvmChecksum, NvmChecksum, false},
    {0x070A, Accept, false},  // update package data: taken as given
    {0x070B, Accept, false},  // a component table: taken, answered with response 0
    {0xFF30, SetLogConfiguration, false},
    {0xFF31, RegisterLog, false},
    {0xFF32, GetLogConfiguration, false},
    {0xFF34, ReadLog, false},
    {0xFF35, ClearLog, false},
};

// Recovery codes as the firmware-state byte and reset-cause bits show them.
uint32_t FirmwareStateByte(uint32_t code) { return code == 1 ? 0x0B : code == 2 ? 0x0C : code == 4 ? 0x33 : 0; }
// Complements FirmwareStateByte: codes 1, 2 and 4 show in the state byte, 5 and 6 here, and no
// code shows in both.
uint32_t ResetCauseBits(uint32_t code) { return code == 5 ? 0x4 : code == 6 ? 0x2 : 0; }

}  // namespace

// Derives the register values from the adapter's present state. With size code 3 and a flash that
// is not blank, the flash status is 0x02000161; a blank flash clears bit 0. The access register
// reads 0 when the flash is blank or the NVM is refused.
std::array<std::pair<uint32_t, uint32_t>, 4> HalvFirmwareStatusRegisters(const EmuHalvAdapter& a) {
    return {{
        {halvreg::kFirmwareState, halvreg::kRecoveryState.With(0, FirmwareStateByte(a.RecoveryCode))},
        {halvreg::kResetCause, ResetCauseBits(a.RecoveryCode)},
        {halvreg::kFlashStatus, (a.Blank ? 0u : 1u) | a.Layout.SizeCode << 5 | 1u << 8 | 1u << 25},
        {halvreg::kFlashAccess, a.Blank || a.NvmRefused ? 0u : 0x40u},
    }};
}

std::span<const EmuHalvHandler> HalvGeneralHandlers() { return kHalvGeneralHandlers; }

const EmuHandlerIndex<EmuHalvHandler>& HalvHandlers() {
    // Built on the first call and shared from then on; the language guarantees that concurrent
    // first calls build it once.
    static const EmuHandlerIndex<EmuHalvHandler> index{
        HalvGeneralHandlers(), HalvSwitchHandlers(),   HalvSchedHandlers(),  HalvPackageHandlers(),
        HalvPipelineHandlers(), HalvRecipeHandlers(), HalvDataHandlers(),   HalvLinkHandlers(),
        HalvDcbHandlers(),     HalvSidebandHandlers(), HalvFwLogHandlers(), HalvUpdateHandlers(),
        HalvCguHandlers(),     HalvSecurityHandlers(), HalvRssHandlers()};
    return index;
}

// Runs one command from start to finish. The order matters: counting, fault, handler, clean-up
// after an error, and the length fault last, so that nothing corrects it afterwards.
EmuHalvAnswer HalvRunCommand(EmuHalvFirmwareFunction& function, EmuHalvDescriptor& descriptor, const std::vector<uint8_t>& input,
                             uint32_t capacity) {
    EmuHalvAnswer answer;
    EmuHalvAdapter& adapter = function.Adapter();
    // Counted before the fault is applied, so commands that a fault swallows appear in the totals
    // too.
    ++adapter.Commands;
    ++adapter.CommandCounts[descriptor.Opcode];
    // Success is the starting value; a handler that reports nothing has succeeded.
    descriptor.ReturnValue = kHalvRcOk;
    const EmuHalvFault* fault = adapter.TakeFault(descriptor.Opcode);
    // Such a fault replaces the handler, so the command has no effect on the adapter beyond the
    // counters and the used fault.
    if (EmuFaultEndsCommand(fault, answer.Answered, descriptor.ReturnValue)) {
        if (adapter.FaultAnswerOverwrites && answer.Answered)
            for (int at = 16; at < 24; ++at) descriptor.SetByte(at, 0xFF);
        return answer;
    }
    const EmuHandlerIndex<EmuHalvHandler>* own = function.OwnHandlers();
    // The function's own table is searched first, so it can override a shared handler for the same
    // opcode.
    const EmuHalvHandler* handler = own != nullptr ? own->Find(descriptor.Opcode) : nullptr;
    if (handler == nullptr) handler = HalvHandlers().Find(descriptor.Opcode);
    // Code 5 appears in the reset-cause bits but does not restrict commands. With code 1, ReadNvm
    // still runs while EraseNvm gets the wrong-mode answer.
    bool recovery = adapter.RecoveryCode != 0 && adapter.RecoveryCode != 5;
    if (handler == nullptr) {
        descriptor.ReturnValue = kHalvRcBadOpcode;
    } else if (recovery && !handler->InRecovery) {
        descriptor.ReturnValue = kHalvRcWrongMode;
    } else {
        Command command{function,
                        adapter,
                        descriptor,
                        input,
                        capacity,
                        answer,
                        EmuFaultIs(fault, EmuHalvFault::Shape::BadCount)};
        handler->Run(command);
    }
    if (descriptor.ReturnValue != kHalvRcOk) {
        // A handler that wants its data delivered together with an error must set DataOnError.
        if (!answer.DataOnError) {
            answer.ReturnsData = false;
            answer.Data.clear();
        }
        // Events queued before the failure are dropped, so the host sees no completion for a
        // command that failed.
        answer.Events.clear();
    }
    // Without returned data, the length in the descriptor is left alone.
    if (answer.ReturnsData) descriptor.DataLength = static_cast<uint16_t>(answer.Data.size());
    if (EmuFaultIs(fault, EmuHalvFault::Shape::BadLength)) {
        answer.ReturnsData = true;
        // Claims one byte more than the host's buffer holds, 4097 for 4096, and applies even after
        // an error. The cap keeps the value within the 16-bit field.
        descriptor.DataLength = static_cast<uint16_t>(std::min<uint32_t>(capacity + 1, 0xFFFF));
    }
    return answer;
}

}  // namespace emu
