// The emulated 100G firmware's package commands: downloads of package buffers (0x0C40), section
// read-back (0x0C41) and the package list (0x0C43). Behaviour in halvfw_package.h.
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"
#include "devices/halv/halvpkglayout.h"

namespace emu {

namespace {

namespace pkglayout = halvpkg;

// Collects downloaded buffers until one is marked last, then makes them the active package, which
// section read-back and the package list draw on. A transmit topology takes two steps instead: a
// set command only parks the request, and a core reset puts it in force and reshapes the scheduler
// to match. Everything is kept in the adapter's Package state. The lock in resource slot 4 ties
// the two paths together: both record whether the sender held it, activation marks it as having no
// work left, and the reset frees it.
constexpr uint16_t kPkgGlobalConfigLock = 4;

// The metadata section (type 1) of a package's buffers: version and name; false without one.
bool PkgMetadata(const std::vector<std::vector<uint8_t>>& buffers, EmuHalvPackageEntry* entry) {
    // The first buffer with a usable metadata section wins; buffers of another size and sections
    // too short for version and name are passed over.
    for (const auto& buffer : buffers) {
        uint32_t offset = 0, size = 0;
        if (buffer.size() != pkglayout::kBufferBytes ||
            !pkglayout::FindSection(buffer.data(), pkglayout::kSidMetadata, &offset, &size))
            continue;
        if (size < pkglayout::kMetadataBytes) continue;
        const uint8_t* meta = buffer.data() + offset;
        std::copy_n(meta, 4, entry->Version.begin());
        const uint8_t* name = meta + 4;
        // The name ends at its first zero byte, or at the field's full width when it has no
        // terminator.
        entry->Name.assign(reinterpret_cast<const char*>(name),
                           std::find(name, name + pkglayout::kMetadataNameBytes, 0) - name);
        return true;
    }
    return false;
}

// The downloaded buffers become the active package and head the package list.
void PkgActivate(EmuHalvAdapter& a) {
    EmuHalvPackageState& p = a.Package;
    p.Active = std::move(p.Pending);
    // A moved-from vector has no guaranteed content, so it is cleared for the next download to
    // start empty.
    p.Pending.clear();
    EmuHalvPackageEntry entry;
    // A package without metadata is still listed, with an empty name and version 0.0.0.0.
    if (!PkgMetadata(p.Active, &entry)) entry.Name = "";
    entry.TrackId = 0xD0000001;
    entry.Active = true;
    // Earlier downloads are dropped before the new entry goes in front, so repeated downloads
    // don't grow the list: from the NVM entry alone, one download gives two entries and a second
    // download still gives two.
    std::erase_if(p.List, [](const EmuHalvPackageEntry& e) { return !e.InNvm; });
    for (auto& e : p.List) e.Active = false;
    p.List.insert(p.List.begin(), entry);
    a.Resources[kPkgGlobalConfigLock].NoWork = true;
}

void DownloadPackage(EmuHalvCommand& c) {
    EmuHalvPackageState& p = c.Adapter.Package;
    if (c.Input.size() != pkglayout::kBufferBytes) return c.Fail(kHalvRcInvalid);
    const bool last = (c.Descriptor.Byte(16) & pkglayout::kLastBuffer) != 0;
    // Taken before the push, so it is this buffer's own index. Buffers of the wrong size were
    // refused above and don't count: At = 2 hits the third full-size buffer.
    const uint32_t index = static_cast<uint32_t>(p.Downloads.size());
    const EmuHalvResource& lock = c.Adapter.Resources[kPkgGlobalConfigLock];
    // An owner whose time has run out no longer holds the lock. The result is only recorded; a
    // download without the lock is still taken.
    const bool held = lock.Owner == static_cast<int>(c.Function.PfNumber()) && lock.ExpiresNs > c.Now();
    p.Downloads.push_back({c.Input, last, held});
    // The failing buffer stays in Downloads but never reaches Pending, so even a last buffer
    // activates nothing here.
    if (p.DownloadError && p.DownloadError->At == index) {
        // The error details go back in the buffer's first two u32.
        std::vector<uint8_t> answer = c.Input;
        pkglayout::Put32(answer.data(), p.DownloadError->Offset);
        pkglayout::Put32(answer.data() + 4, p.DownloadError->Info);
        c.Return(std::move(answer));
        c.Answer.DataOnError = true;
        return c.Fail(p.DownloadError->ReturnCode);
    }
    p.Pending.push_back(c.Input);
    if (last) PkgActivate(c.Adapter);
}

// Fills one requested section from the active package's section of its type.
void PkgFillSection(const EmuHalvPackageState& p, uint32_t type, uint8_t* data, uint32_t size) {
    // Only the first section of the type is used. Bytes that are not filled keep what the request
    // carried, since the caller passes its copy of the request.
    for (const auto& buffer : p.Active) {
        uint32_t offset = 0, length = 0;
        if (buffer.size() != pkglayout::kBufferBytes || !pkglayout::FindSection(buffer.data(), type, &offset, &length))
            continue;
        const uint8_t* source = buffer.data() + offset;
        if (type == pkglayout::kSidMetaInit) {
            // Entries from the offset asked for (the request's count and offset stay).
            if (size < 4 || length < 4) return;
            // With a source base of 10 and 5 entries held, a request for 4 entries from 12 gets
            // 12, 13 and 14 from source positions 2, 3 and 4; entry 15 is left as it was sent.
            const uint32_t first = pkglayout::Get16(data + 2), base = pkglayout::Get16(source + 2),
                           held = pkglayout::Get16(source);
            for (uint32_t k = 0; k < pkglayout::Get16(data); ++k) {
                const uint32_t at = 4 + k * pkglayout::kMetaInitEntryBytes;
                const uint32_t index = first + k;
                // The test against base must come before the subtraction, which would wrap for a
                // smaller index.
                if (at + pkglayout::kMetaInitEntryBytes > size || index < base || index - base >= held) continue;
                const uint32_t from = 4 + (index - base) * pkglayout::kMetaInitEntryBytes;
                // The source's count may claim more entries than its section holds, so the read is
                // bounded by the section length as well.
                if (from + pkglayout::kMetaInitEntryBytes > length) continue;
                std::copy_n(source + from, pkglayout::kMetaInitEntryBytes, data + at);
            }
            return;
        }
        std::copy_n(source, std::min(size, length), data);
        return;
    }
}

void UploadSection(EmuHalvCommand& c) {
    EmuHalvPackageState& p = c.Adapter.Package;
    // The build buffer comes whole or up to its data end; its header and every section it names lie
    // inside what came.
    const size_t length = c.Input.size();
    p.UploadLengths.push_back(static_cast<uint32_t>(length));
    // The length is checked before the header words are read from the buffer.
    if (length < pkglayout::kMinDataEnd || length > pkglayout::kBufferBytes) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t> answer = c.Input;
    const uint32_t count = pkglayout::Get16(answer.data()), end = pkglayout::Get16(answer.data() + 2);
    if (count == 0 || count > pkglayout::kMaxSections || end < pkglayout::kMinDataEnd || end > length ||
        pkglayout::kBufferHeaderBytes + count * pkglayout::kSectionEntryBytes > length)
        return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = answer.data() + pkglayout::kBufferHeaderBytes + i * pkglayout::kSectionEntryBytes;
        const uint32_t type = pkglayout::Get32(entry), offset = pkglayout::Get16(entry + 4),
                       size = pkglayout::Get16(entry + 6);
        // Both values are 16-bit reads held in 32 bits, so the sum can't wrap. A refusal here
        // sends back no sections, though the types of the earlier ones are already in Uploads.
        if (offset < pkglayout::kMinDataEnd || size == 0 || offset + size > length) return c.Fail(kHalvRcInvalid);
        p.Uploads.push_back(type);
        PkgFillSection(p, type, answer.data() + offset, size);
    }
    c.Return(std::move(answer));
}

void PackageList(EmuHalvCommand& c) {
    const auto& list = c.Adapter.Package.List;
    if (c.Capacity < pkglayout::kListBytes) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> data(pkglayout::kListBytes, 0);
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(list.size(), pkglayout::kListEntries));
    // The fault changes only the count word; the entries that follow are still the real ones.
    pkglayout::Put32(data.data(), c.BadCount ? 0xFFFFFFFFu : count);
    for (uint32_t i = 0; i < count; ++i) {
        const EmuHalvPackageEntry& e = list[i];
        uint8_t* at = data.data() + 4 + i * pkglayout::kListEntryBytes;
        std::copy(e.Version.begin(), e.Version.end(), at + pkglayout::kListVersion);
        // A shorter name is followed by zeros from the cleared buffer; one of full width has no
        // terminator.
        std::copy_n(e.Name.begin(), std::min<size_t>(e.Name.size(), pkglayout::kMetadataNameBytes),
                    at + pkglayout::kListName);
        pkglayout::Put32(at + pkglayout::kListTrackId, e.TrackId);
        at[pkglayout::kListInNvm] = e.InNvm ? 1 : 0;
        at[pkglayout::kListActive] = e.Active ? 1 : 0;
        at[pkglayout::kListActiveAtBoot] = e.ActiveAtBoot ? 1 : 0;
        at[pkglayout::kListModified] = e.Modified ? 1 : 0;
    }
    c.Return(std::move(data));
}

// ---- transmit topology ----

constexpr uint16_t kPkgOpSetTxTopology = 0x0417;
constexpr uint16_t kPkgOpGetTxTopology = 0x0418;
constexpr uint8_t kPkgTopoGetInUse = 2;  // byte 17 of the get command
constexpr uint8_t kPkgTopoNew = 0x10, kPkgTopoIssued = 0x20;
// Values a set request must carry, matched exactly. The 0x20 here is a request byte, apart from
// the equal flag above that the get command reports.
constexpr uint8_t kPkgTopoSetWithBuffer = 0x32, kPkgTopoSetWithout = 0x20;
constexpr uint8_t kPkgTopoLayers5 = 5, kPkgTopoLayers9 = 9;

void GetTxTopology(EmuHalvCommand& c) {
    const EmuHalvPackageState& p = c.Adapter.Package;
    if (c.Descriptor.Byte(17) != kPkgTopoGetInUse) return c.Fail(kHalvRcInvalid);
    if (c.Capacity < pkglayout::kBufferBytes) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> answer(pkglayout::kBufferBytes, 0);
    // The topology is padded with zeros to a full buffer. While a set is pending this is still the
    // old topology, and the flags alone show the request, such as 0x10 | 0x20 = 0x30.
    std::copy_n(p.Topology.begin(), std::min<size_t>(p.Topology.size(), answer.size()), answer.begin());
    c.Descriptor.SetByte(16, p.TopologyFlags);
    c.Return(std::move(answer));
}

void SetTxTopology(EmuHalvCommand& c) {
    EmuHalvPackageState& p = c.Adapter.Package;
    const uint8_t flags = c.Descriptor.Byte(16);
    const bool with_buffer = !c.Input.empty();
    if (flags != (with_buffer ? kPkgTopoSetWithBuffer : kPkgTopoSetWithout) ||
        c.Input.size() > pkglayout::kMaxSectionSize)
        return c.Fail(kHalvRcInvalid);
    const EmuHalvResource& lock = c.Adapter.Resources[kPkgGlobalConfigLock];
    const bool held = lock.Owner == static_cast<int>(c.Function.PfNumber()) && lock.ExpiresNs > c.Now();
    p.TopologySets.push_back({flags, c.Input, held});
    // A second set before the reset replaces the pending one, while TopologySets keeps both.
    p.PendingTopology = p.TopologySets.back();
    p.TopologyFlags |= kPkgTopoIssued;
}

constexpr EmuHalvHandler kPackageHandlers[] = {
    {pkglayout::kOpDownload, DownloadPackage, false},
    {pkglayout::kOpUploadSection, UploadSection, false},
    {pkglayout::kOpPackageList, PackageList, false},
    {kPkgOpSetTxTopology, SetTxTopology, false},
    {kPkgOpGetTxTopology, GetTxTopology, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvPackageHandlers() { return kPackageHandlers; }

void HalvPackageCoreReset(EmuHalvAdapter& adapter) {
    EmuHalvPackageState& p = adapter.Package;
    ++p.CoreResets;
    // The lock is freed before the early return, so this happens on resets without a pending
    // topology too.
    adapter.Resources[kPkgGlobalConfigLock].Owner = EmuHalvResource::kFree;
    adapter.Resources[kPkgGlobalConfigLock].ExpiresNs = 0;
    if (!p.PendingTopology) return;
    const bool five = !p.PendingTopology->Buffer.empty();
    p.Topology = five ? p.PendingTopology->Buffer : std::vector<uint8_t>{};
    // Assigned rather than OR-ed, which clears the issued flag now that the request is applied.
    p.TopologyFlags = five ? kPkgTopoNew : 0;
    p.PendingTopology.reset();
    // The firmware builds the new tree: its layer count and layer properties (one root per port).
    EmuHalvSchedState& s = adapter.Sched;
    s.Layers = five ? kPkgTopoLayers5 : kPkgTopoLayers9;
    // Properties of the old tree are discarded, since the layer count may change. The element
    // count below restarts at one for each layer, 5 or 9.
    s.LayerProps.assign(s.Layers, EmuHalvSchedLayer{});
    s.LayerProps[0].GroupSize = 1;
    adapter.SchedElements = s.Layers;
}

}  // namespace emu
