/*
 * Answers the transmit scheduler commands by reading and changing the adapter's scheduler state,
 * which the handlers share. A command takes its count from descriptor word 16 and its records from
 * the input buffer. Handlers that change state from such records check the whole request in a
 * first pass and apply it in a second, so a refused command leaves the tree and the profiles as
 * they were. Reading the default topology is different: it rebuilds the port's elements before
 * answering. HalvSchedReadKeys has to run before the commands, since it sizes the layer properties
 * that limit where elements and profiles may go.
 */
#include "devices/halv/halvfw_sched.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kSchedElementBytes = 24;
constexpr uint32_t kSchedMaxBranchElements = 9;
// A branch record has a fixed size of 8 + 9 * 24 = 224 bytes, however few elements the branch
// holds; the rest stays zero.
constexpr uint32_t kSchedBranchBytes = 8 + kSchedMaxBranchElements * kSchedElementBytes;
constexpr uint32_t kSchedProfileBytes = 12;
constexpr uint32_t kSchedResourceBytes = 32;
constexpr uint32_t kSchedLayerBytes = 32;
constexpr uint8_t kSchedTypeRoot = 1, kSchedTypeTc = 2, kSchedTypeGeneric = 3, kSchedTypeEntry = 4, kSchedTypeLeaf = 5;

// Buffers are little-endian and read byte by byte, so alignment and host byte order don't matter.
// The top byte is cast first because shifting it as a signed int could reach the sign bit.
uint32_t SchedGet32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t SchedGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void SchedPut32(uint8_t* p, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}
void SchedPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes the 24-byte wire form: parent at 0, TEID at 4 and the 16 data bytes from 8. An offset in
// the wire element is therefore the offset in Data plus 8, which explains the paired offsets in
// ConfigureSchedElements.
void SchedWriteElement(const EmuHalvSchedElement& e, uint8_t* out) {
    SchedPut32(out, e.Parent);
    SchedPut32(out + 4, e.Teid);
    std::memcpy(out + 8, e.Data.data(), e.Data.size());
}

// The element counts of each branch of a port's default topology.
std::vector<uint8_t> SchedBranchCounts(const EmuHalvAdapter& a, uint8_t port) {
    auto it = a.Sched.PortBranches.find(port);
    // A port with its own script wins over the adapter-wide keys. Otherwise branches after the
    // first get one element, the root; with zero branches the list stays empty.
    if (it != a.Sched.PortBranches.end()) return it->second;
    std::vector<uint8_t> counts(a.SchedBranches, 1);
    if (!counts.empty()) counts[0] = a.SchedElements;
    return counts;
}

uint32_t SchedDefaultTeid(uint32_t port, uint32_t branch, uint32_t index) {
    // Index 0 ignores the branch, so all branches of a port share one root TEID. Port 0, branch 1,
    // index 2 gives 0x100 | 18 = 0x112, while index 0 of that branch gives 0x100. The 16 per
    // branch leaves room for the nine elements a branch can have.
    return (port + 1) << 8 | (index == 0 ? 0 : branch * 16 + index);
}

// Gives the port back its default elements and drops every other element of the port.
void SchedResetPort(EmuHalvAdapter& a, uint8_t port, const std::vector<uint8_t>& counts) {
    EmuHalvSchedState& s = a.Sched;
    // Elements added by commands go too, because they inherit the port of their parent. NextTeid
    // is not set back, so a TEID handed out earlier is not given to a new element after the reset.
    std::erase_if(s.Elements, [&](const auto& item) { return item.second.Port == port; });
    // Default TEIDs carry port + 1 above their low byte. Dropping those entries from the removal
    // record keeps it from listing elements that are about to exist again.
    std::erase_if(a.SchedRemoved, [&](uint32_t teid) { return (teid >> 8) == port + 1u; });
    for (size_t b = 0; b < counts.size(); ++b) {
        const uint32_t count = std::min<uint32_t>(counts[b], kSchedMaxBranchElements);
        for (uint32_t j = 0; j < count; ++j) {
            EmuHalvSchedElement e;
            e.Teid = SchedDefaultTeid(port, static_cast<uint32_t>(b), j);
            // The parent is the previous element of the same branch, which makes a branch a plain
            // chain. Index 1 of any branch hangs under the shared root.
            e.Parent = j == 0 ? 0 : SchedDefaultTeid(port, static_cast<uint32_t>(b), j - 1);
            e.Port = port;
            e.Layer = static_cast<uint8_t>(j);
            uint8_t type = kSchedTypeGeneric;
            if (j == 0) {
                type = kSchedTypeRoot;
            } else if (counts[b] >= 2 && j == counts[b] - 1u) {
                type = kSchedTypeLeaf;
            } else if (j == 1) {
                type = kSchedTypeTc;
            } else if (j == 2) {
                type = kSchedTypeEntry;
            }
            e.Data[0] = type;
            // Bit 3, the shared section, stays clear until a 0x0403 request sets it, matching the
            // 0xFFFF shared profile below.
            e.Data[1] = 0x07;   // generic, CIR and EIR sections
            e.Data[6] = 4;      // CIR weight
            e.Data[10] = 4;     // EIR weight
            e.Data[12] = 0xFF;  // no shared profile
            e.Data[13] = 0xFF;
            // The root recurs in later branches under the same TEID. emplace keeps the element
            // already there, so the repeat changes nothing.
            s.Elements.emplace(e.Teid, e);
        }
    }
}

void GetDefaultTopology(EmuHalvCommand& c) {
    EmuHalvAdapter& a = c.Adapter;
    const uint8_t port = c.Descriptor.Byte(16);
    const std::vector<uint8_t> counts = SchedBranchCounts(a, port);
    const uint32_t branches = static_cast<uint32_t>(counts.size());
    // The room is checked before the reset, so a buffer that is too small leaves the port's
    // current elements alone. Zero branches still need and answer one zeroed record of 224 bytes.
    if (c.Capacity < std::max<uint32_t>(branches, 1) * kSchedBranchBytes) return c.Fail(kHalvRcNoMemory);
    SchedResetPort(a, port, counts);
    std::vector<uint8_t> data(std::max<uint32_t>(branches, 1) * kSchedBranchBytes, 0);
    for (uint32_t b = 0; b < branches; ++b) {
        uint8_t* branch = data.data() + b * kSchedBranchBytes;
        // The record reports the scripted count, while the loop below writes at most nine
        // elements: a count of 10 is sent as 10 with nine elements behind it.
        SchedPut16(branch + 4, counts[b]);
        const uint32_t count = std::min<uint32_t>(counts[b], kSchedMaxBranchElements);
        for (uint32_t j = 0; j < count; ++j) {
            const EmuHalvSchedElement* e = a.Sched.Find(SchedDefaultTeid(port, b, j));
            if (e != nullptr) SchedWriteElement(*e, branch + 8 + j * kSchedElementBytes);
        }
    }
    // BadCount falsifies only the reported number of branches; the data itself is still the real
    // topology.
    c.Descriptor.SetByte(17, c.BadCount ? 0xFF : static_cast<uint8_t>(branches));
    c.Return(std::move(data));
}

// 0x0401: groups of {parent TEID, count} and count elements; every element gets a TEID.
void AddSchedElements(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t groups = c.Descriptor.Word(16);
    // The answer is the request itself with the new TEIDs filled in, so the handler works on a
    // copy of the input.
    std::vector<uint8_t> data(c.Input);
    // Check every group first: the command adds all or nothing.
    std::map<uint32_t, uint32_t> added;  // per parent TEID
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if (at + 8 > data.size()) return c.Fail(kHalvRcInvalid);
        const uint32_t parent_teid = SchedGet32(data.data() + at);
        const uint32_t count = SchedGet16(data.data() + at + 4);
        at += 8;
        // Summed in 64 bits so that the comparison cannot wrap. After this check the element reads
        // below stay inside the buffer.
        if (uint64_t{at} + uint64_t{count} * kSchedElementBytes > data.size()) return c.Fail(kHalvRcInvalid);
        // Parents must exist before the command starts. An element added by one group cannot be
        // the parent in a later group, as its TEID is not yet assigned.
        const EmuHalvSchedElement* parent = s.Find(parent_teid);
        if (parent == nullptr) return c.Fail(kHalvRcNoEntry);
        const uint32_t layer = parent->Layer + 1u;
        if (layer >= s.Layers || layer >= s.LayerProps.size()) return c.Fail(kHalvRcInvalid);
        // Several groups may name the same parent, so their counts are summed. With a group size
        // of 8 and 5 children present, two groups of 2 fail at the second, because 5 + 4 exceeds
        // 8.
        added[parent_teid] += count;
        if (s.Children(parent_teid).size() + added[parent_teid] > s.LayerProps[layer].GroupSize)
            return c.Fail(kHalvRcNoMemory);
        for (uint32_t i = 0; i < count; ++i)
            if (SchedGet32(data.data() + at + i * kSchedElementBytes) != parent_teid) return c.Fail(kHalvRcInvalid);
        at += count * kSchedElementBytes;
    }
    at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t parent_teid = SchedGet32(data.data() + at);
        const uint32_t count = SchedGet16(data.data() + at + 4);
        const EmuHalvSchedElement parent = *s.Find(parent_teid);
        at += 8;
        for (uint32_t i = 0; i < count; ++i, at += kSchedElementBytes) {
            EmuHalvSchedElement e;
            e.Parent = parent_teid;
            // The requester's TEID field is ignored and overwritten in the answer, which is how
            // the host learns the ID. Port and layer come from the parent, not from the request.
            e.Teid = s.NextTeid++;
            e.Port = parent.Port;
            e.Layer = static_cast<uint8_t>(parent.Layer + 1);
            std::memcpy(e.Data.data(), data.data() + at + 8, e.Data.size());
            SchedPut32(data.data() + at + 4, e.Teid);
            s.Elements.emplace(e.Teid, e);
        }
    }
    c.Descriptor.SetWord(18, static_cast<uint16_t>(groups));
    c.Return(std::move(data));
}

// Whether a profile of that kind exists (profile 0 of CIR and EIR and 0xFFFF of shared mean none).
bool SchedProfileKnown(const EmuHalvSchedState& s, uint8_t kind, uint16_t id) {
    // The "none" value differs by kind, so an ID of 0 passes for CIR and EIR but must be a stored
    // profile for shared. All kinds draw on one ID space, hence the kind check below.
    if ((kind != 2 && id == 0) || (kind == 2 && id == 0xFFFF)) return true;
    auto it = s.Profiles.find(id);
    return it != s.Profiles.end() && it->second.Kind == kind;
}

// 0x0403: the sections whose valid bit is set are taken from the request.
void ConfigureSchedElements(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * kSchedElementBytes > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = c.Input.data() + i * kSchedElementBytes;
        if (s.Find(SchedGet32(p + 4)) == nullptr) return c.Fail(kHalvRcNoEntry);
        const uint8_t valid = p[9];
        // Profile IDs are checked only in sections marked valid; the content of the others is
        // neither checked nor copied.
        if (((valid & 0x02) && !SchedProfileKnown(s, 0, SchedGet16(p + 12))) ||
            ((valid & 0x04) && !SchedProfileKnown(s, 1, SchedGet16(p + 16))) ||
            ((valid & 0x08) && !SchedProfileKnown(s, 2, SchedGet16(p + 20))))
            return c.Fail(kHalvRcNoEntry);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = c.Input.data() + i * kSchedElementBytes;
        std::array<uint8_t, 24> request{};
        std::memcpy(request.data(), p, request.size());
        // The request is recorded as received, including sections that are not valid. This comes
        // after the checks, so refused commands leave no record.
        s.Configured.push_back(request);
        EmuHalvSchedElement& e = s.Elements[SchedGet32(p + 4)];
        const uint8_t valid = p[9];
        // Valid bits accumulate: a request can turn a section on or replace its values, but cannot
        // turn one off. The type in Data[0] is not taken from the request either.
        e.Data[1] |= valid & 0x0F;
        if (valid & 0x01) e.Data[2] = p[10];
        // Four bytes cover the profile ID and the weight together, so changing one means sending
        // both. The shared section below has only the two-byte ID.
        if (valid & 0x02) std::memcpy(&e.Data[4], p + 12, 4);
        if (valid & 0x04) std::memcpy(&e.Data[8], p + 16, 4);
        if (valid & 0x08) std::memcpy(&e.Data[12], p + 20, 2);
    }
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
}

void QuerySchedElements(EmuHalvCommand& c) {
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * kSchedElementBytes > c.Input.size()) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t> data(c.Input.begin(), c.Input.begin() + count * kSchedElementBytes);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* element = data.data() + i * kSchedElementBytes;
        // Only the TEID at offset 4 of a request record matters; the whole 24-byte record is then
        // overwritten with the stored element.
        const EmuHalvSchedElement* e = c.Adapter.Sched.Find(SchedGet32(element + 4));
        if (e == nullptr) return c.Fail(kHalvRcNoEntry);
        SchedWriteElement(*e, element);
    }
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
    c.Return(std::move(data));
}

// 0x0408: groups of {source parent, destination parent, count, reserved} and count TEIDs.
void MoveSchedElements(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t groups = c.Descriptor.Word(16);
    // Moves are collected first and applied only once the last group has passed, so the source and
    // layer checks see the tree as it was before the command.
    std::vector<std::pair<uint32_t, uint32_t>> moves;  // element, new parent
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if (at + 12 > c.Input.size()) return c.Fail(kHalvRcInvalid);
        const uint32_t source = SchedGet32(c.Input.data() + at);
        const uint32_t target = SchedGet32(c.Input.data() + at + 4);
        const uint32_t count = SchedGet16(c.Input.data() + at + 8);
        at += 12;
        if (uint64_t{at} + uint64_t{count} * 4 > c.Input.size()) return c.Fail(kHalvRcInvalid);
        const EmuHalvSchedElement* to = s.Find(target);
        if (to == nullptr) return c.Fail(kHalvRcNoEntry);
        const uint32_t layer = to->Layer + 1u;
        if (layer >= s.LayerProps.size() || s.Children(target).size() + count > s.LayerProps[layer].GroupSize)
            return c.Fail(kHalvRcNoMemory);
        for (uint32_t i = 0; i < count; ++i, at += 4) {
            const EmuHalvSchedElement* e = s.Find(SchedGet32(c.Input.data() + at));
            if (e == nullptr) return c.Fail(kHalvRcNoEntry);
            // An element may only move to a parent on the same layer as its old one. That is why
            // changing Parent is enough: its own layer and those of the elements below it stay
            // right.
            if (e->Parent != source || e->Layer != layer) return c.Fail(kHalvRcInvalid);
            moves.emplace_back(e->Teid, target);
        }
    }
    for (const auto& [teid, parent] : moves) s.Elements[teid].Parent = parent;
    c.Descriptor.SetWord(18, static_cast<uint16_t>(groups));
}

// 0x0409 (suspend) and 0x040A (resume): count TEIDs.
void SuspendOrResume(EmuHalvCommand& c, bool suspend) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * 4 > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i)
        if (s.Find(SchedGet32(c.Input.data() + i * 4)) == nullptr) return c.Fail(kHalvRcNoEntry);
    // Only the named elements are marked; their children keep their own state. The loop above has
    // shown that the TEIDs exist, so the index operator cannot create an empty element here.
    for (uint32_t i = 0; i < count; ++i) s.Elements[SchedGet32(c.Input.data() + i * 4)].Suspended = suspend;
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
}
void SuspendSchedElements(EmuHalvCommand& c) { SuspendOrResume(c, true); }
void ResumeSchedElements(EmuHalvCommand& c) { SuspendOrResume(c, false); }

// 0x040F: groups of {parent TEID, count} and count TEIDs; an element that still has children stays.
void RemoveSchedElements(EmuHalvCommand& c) {
    EmuHalvAdapter& a = c.Adapter;
    const uint32_t groups = c.Descriptor.Word(16);
    std::vector<uint32_t> removed;
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if (at + 8 > c.Input.size()) return c.Fail(kHalvRcInvalid);
        const uint32_t parent = SchedGet32(c.Input.data() + at);
        const uint32_t count = SchedGet16(c.Input.data() + at + 4);
        at += 8;
        for (uint32_t i = 0; i < count; ++i, at += 4) {
            if (at + 4 > c.Input.size()) return c.Fail(kHalvRcInvalid);
            const uint32_t teid = SchedGet32(c.Input.data() + at);
            const EmuHalvSchedElement* e = a.Sched.Find(teid);
            if (e == nullptr) return c.Fail(kHalvRcNoEntry);
            // Children are looked up in the unchanged tree. Naming an element and its child in one
            // command therefore fails, even with the child listed first; the child has to go in an
            // earlier command.
            if (e->Parent != parent || !a.Sched.Children(teid).empty()) return c.Fail(kHalvRcInvalid);
            removed.push_back(teid);
        }
    }
    for (uint32_t teid : removed) a.Sched.Elements.erase(teid);
    // The adapter keeps the removed TEIDs in command order; SchedResetPort later clears a port's
    // default ones.
    a.SchedRemoved.insert(a.SchedRemoved.end(), removed.begin(), removed.end());
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(groups));
}

uint16_t SchedProfileRoom(const EmuHalvSchedLayer& layer, uint8_t kind) {
    // Any kind other than 0 or 1 is taken as shared, so the caller must refuse kind 3 first.
    // AddRlProfiles does that before it calls.
    return kind == 0 ? layer.CirProfiles : kind == 1 ? layer.EirProfiles : layer.SharedProfiles;
}

// 0x0410: count 12-byte profiles; each gets an ID.
void AddRlProfiles(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * kSchedProfileBytes > c.Input.size()) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t> data(c.Input.begin(), c.Input.begin() + count * kSchedProfileBytes);
    std::map<std::pair<uint8_t, uint8_t>, uint32_t> wanted;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data.data() + i * kSchedProfileBytes;
        const uint8_t level = p[0], kind = p[1] & 0x3;
        // Levels count from 1, so level 1 uses the properties of layer 0. Level 0 is refused, as
        // the subtraction below would leave the list.
        if (level == 0 || level > s.LayerProps.size() || kind > 2) return c.Fail(kHalvRcInvalid);
        // Counts the profiles of this command together with the stored ones for the same level and
        // kind. With room for 16 and 15 stored, the first new one makes 16 and fits, while a
        // second makes 17 and fails the whole command.
        uint32_t have = ++wanted[{level, kind}];
        for (const auto& [id, profile] : s.Profiles) have += profile.Level == level && profile.Kind == kind;
        if (have > SchedProfileRoom(s.LayerProps[level - 1u], kind)) return c.Fail(kHalvRcNoMemory);
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = data.data() + i * kSchedProfileBytes;
        EmuHalvRlProfile profile;
        profile.Level = p[0];
        profile.Kind = p[1] & 0x3;
        // IDs 0 and 0xFFFF are skipped because elements use them for "none". The 16-bit counter
        // wraps after 0xFFFF, so IDs still in use are passed over as well.
        while (s.Profiles.count(s.NextProfileId) != 0 || s.NextProfileId == 0 || s.NextProfileId == 0xFFFF)
            ++s.NextProfileId;
        profile.Id = s.NextProfileId++;
        profile.Burst = SchedGet16(p + 4);
        profile.Multiplier = SchedGet16(p + 6);
        profile.WakeUp = SchedGet16(p + 8);
        profile.Encode = SchedGet16(p + 10);
        // The new ID goes into bytes 2-3 of the answer, where RemoveRlProfiles expects to find it
        // again.
        SchedPut16(p + 2, profile.Id);
        s.Profiles[profile.Id] = profile;
    }
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
    c.Return(std::move(data));
}

// 0x0415: count 12-byte profiles, found by level, kind and ID.
void RemoveRlProfiles(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * kSchedProfileBytes > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = c.Input.data() + i * kSchedProfileBytes;
        auto it = s.Profiles.find(SchedGet16(p + 2));
        // The ID alone would find the profile, but level and kind must agree too, or the command
        // answers return code 2 and removes nothing.
        if (it == s.Profiles.end() || it->second.Level != p[0] || it->second.Kind != (p[1] & 0x3))
            return c.Fail(kHalvRcNoEntry);
    }
    for (uint32_t i = 0; i < count; ++i) s.Profiles.erase(SchedGet16(c.Input.data() + i * kSchedProfileBytes + 2));
    c.Descriptor.SetWord(18, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
}

// 0x0412: a 32-byte header (layer count in byte 2) and one 32-byte record per layer.
void QuerySchedResources(EmuHalvCommand& c) {
    const EmuHalvSchedState& s = c.Adapter.Sched;
    // Takes the smaller of the two counts so that the loop below stays within the layer list. Nine
    // layers make an answer of 32 + 9 * 32 = 320 bytes.
    const uint32_t layers = std::min<uint32_t>(s.Layers, static_cast<uint32_t>(s.LayerProps.size()));
    const uint32_t size = kSchedResourceBytes + layers * kSchedLayerBytes;
    if (c.Capacity < size) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> data(size, 0);
    data[0] = 1;
    // BadCount reports 0xFF layers here, although the buffer still holds only the real number of
    // records.
    data[2] = c.BadCount ? 0xFF : static_cast<uint8_t>(layers);
    data[4] = 2;
    data[6] = 3;
    for (uint32_t i = 0; i < layers; ++i) {
        uint8_t* record = data.data() + kSchedResourceBytes + i * kSchedLayerBytes;
        record[0] = static_cast<uint8_t>(i);
        // These are the same limits that the add commands enforce, so a change to LayerProps shows
        // up in both places.
        SchedPut16(record + 10, s.LayerProps[i].GroupSize);
        SchedPut16(record + 12, s.LayerProps[i].CirProfiles);
        SchedPut16(record + 14, s.LayerProps[i].EirProfiles);
        SchedPut16(record + 16, s.LayerProps[i].SharedProfiles);
    }
    c.Return(std::move(data));
}

// 0x0414: count 8-byte entries {TC element TEID, index}.
void MapTcNodes(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || uint64_t{count} * 8 > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const EmuHalvSchedElement* e = s.Find(SchedGet32(c.Input.data() + i * 8));
        if (e == nullptr) return c.Fail(kHalvRcNoEntry);
        // Only elements of the traffic class type can be mapped, and one wrong entry refuses the
        // whole command.
        if (e->Type() != kSchedTypeTc) return c.Fail(kHalvRcInvalid);
    }
    for (uint32_t i = 0; i < count; ++i)
        s.Elements[SchedGet32(c.Input.data() + i * 8)].PortMapIndex = c.Input[i * 8 + 4];
}

constexpr EmuHalvHandler kSchedHandlers[] = {
    {0x0400, GetDefaultTopology, false},  {0x0401, AddSchedElements, false},    {0x0403, ConfigureSchedElements, false},
    {0x0404, QuerySchedElements, false},  {0x0408, MoveSchedElements, false},   {0x0409, SuspendSchedElements, false},
    {0x040A, ResumeSchedElements, false}, {0x040F, RemoveSchedElements, false}, {0x0410, AddRlProfiles, false},
    {0x0412, QuerySchedResources, false}, {0x0414, MapTcNodes, false},          {0x0415, RemoveRlProfiles, false},
};

}  // namespace

void HalvSchedReadKeys(const EmuFunctionDesc& desc, EmuHalvAdapter& a) {
    EmuHalvSchedState& s = a.Sched;
    // The layer count is read first because it is also the default for sched_elems below, giving a
    // first branch with one element per layer.
    s.Layers = static_cast<uint8_t>(desc.GetNumber("sched_layers", 9, 9, 5));
    if (s.Layers != 9 && s.Layers != 5) desc.Refuse("sched_layers: 9 or 5");
    // Rebuilds the list at the chosen size with default limits. The root layer's group size must
    // be set after this, or assign would overwrite it.
    s.LayerProps.assign(s.Layers, EmuHalvSchedLayer{});
    s.LayerProps[0].GroupSize = 1;  // one root per port
    a.SchedBranches = static_cast<uint8_t>(desc.GetNumber("sched_branches", 1, 9));
    a.SchedElements = static_cast<uint8_t>(desc.GetNumber("sched_elems", s.Layers, 10));
    s.PsmClock = static_cast<uint8_t>(desc.GetNumber("psm_clock", 0, 3));
}

std::span<const EmuHalvHandler> HalvSchedHandlers() { return kSchedHandlers; }

}  // namespace emu
