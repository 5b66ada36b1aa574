// The emulated 100G firmware's switch commands: the switch configuration (0x0200), resources
// (0x0204, 0x0208, 0x0209, 0x020A), VSIs (0x0210-0x0213), VSI group rules (0x0260, 0x0261),
// thresholds (0x0280, 0x0281) and switch rules (0x02A0-0x02A2); recipes are in halvfw_recipe.cpp. The state
// they build is EmuHalvAdapter::Switch (halvswitchstate.h).
//
// Answers the host code relies on:
// - 0x0200 answers the function's elements (6 bytes each) from the continuation element in byte 18,
//   as many as the buffer (and Switch.PageElements) allow; byte 18 the next element (0 after the
//   last; never 0 with Switch.NeverLastPage), byte 20 the elements of the page ("badcount": 0xFFFF).
// - 0x0208/0x0209: buffer {u16 type word, u16 number, numbers}; type word bits 0-6 the type, bit 7
//   shared; bit 13 with bit 12 clear allocates from the top of the pool, anything else from the
//   bottom. Unknown types and malformed buffers answer 14, a full pool 9, freeing a number not
//   allocated 2.
// - 0x0210 allocates the lowest free VSI number unless byte 16-17 bit 15 gives one (14 when that
//   number is in use); 0x0211-0x0213 answer 2 for an unknown VSI; every VSI command answers the
//   allocated and free VSI counts in bytes 20-21 and 22-23.
// - 0x02A0-0x02A2: elements are taken in order and applied together or not at all; an unknown rule
//   index, large action (not allocated as resource 0x0B or 0x0C, or on removal not written), or list
//   ID (not allocated as resource 3 for VSI lists, 4 for prune lists), or a VSI a clear names that
//   the list does not hold, answers 2; malformed buffers 14. An update with header length 0 keeps
//   the rule's header. Freeing a list or large-action resource drops what it held.
#include <algorithm>
#include <cstring>
#include <span>

#include "devices/halv/halvcommand.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kSwFwElementBytes = 6;
constexpr uint32_t kSwFwVsiInfoBytes = 128;
constexpr uint16_t kSwFwMaxVsi = 768;
constexpr uint32_t kSwFwResAllocEntryBytes = 10;
constexpr uint16_t kSwFwMaxRules = 8192;
constexpr uint8_t kSwFwMaxGroupRules = 64;
constexpr uint8_t kSwFwResVsiList = 0x03;
constexpr uint8_t kSwFwResPruneList = 0x04;
constexpr uint8_t kSwFwResLargeAction2 = 0x0B;
constexpr uint8_t kSwFwResLargeAction4 = 0x0C;

uint16_t SwFwGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t SwFwGet32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void SwFwPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The resource pools: type, first number, count.
struct SwFwPool {
    uint8_t Type;
    uint16_t First;
    uint16_t Count;
};
// Recipes 0-11 are the firmware's default recipes, one per lookup type. Pipeline profile IDs and
// profile-ID TCAM entries (72/73 switch block, 96/97 RSS block, 104/105 the fifth block) come in
// the sizes of their blocks' tables.
constexpr SwFwPool kSwFwPools[] = {
    {0x00, 0, 16},  {0x01, 0, 512}, {0x03, 0, 256}, {0x04, 0, 256}, {0x05, 12, 52},  {0x07, 0, 16},
    {0x0B, 0, 512}, {0x0C, 0, 512}, {0x20, 0, 16},  {72, 0, 256},   {73, 0, 512},    {96, 0, 128},
    {97, 0, 512},   {104, 0, 32},   {105, 0, 64},
};

const SwFwPool* SwFwFindPool(uint8_t type) {
    for (const SwFwPool& pool : kSwFwPools)
        if (pool.Type == type) return &pool;
    return nullptr;
}

// ---- switch configuration ----

std::vector<EmuHalvSwitchElement> SwFwConfig(EmuHalvCommand& c) {
    const uint32_t pf = c.Function.PfNumber();
    auto found = c.Adapter.Switch.Config.find(pf);
    if (found != c.Adapter.Switch.Config.end()) return found->second;
    std::vector<EmuHalvSwitchElement> elements;
    const bool per_port = (c.Adapter.IdFlags & KOP_HALV_ID_PER_PORT_SWITCH) != 0;
    if ((c.Adapter.IdFlags & KOP_HALV_ID_MULTI_PORT) != 0) {
        for (uint16_t port = 0; port < 20; ++port) {
            if ((c.Adapter.LogicalPortMap >> port & 1) == 0) continue;
            elements.push_back({port, static_cast<uint16_t>(per_port ? port : 0), static_cast<uint16_t>(pf)});
        }
    } else {
        elements.push_back({static_cast<uint16_t>(pf), 0, static_cast<uint16_t>(pf)});
    }
    elements.push_back({static_cast<uint16_t>(2u << 14 | pf), 0, static_cast<uint16_t>(pf)});
    return elements;
}

// A function's default VSIs exist from its first switch command on.
void SwFwSeed(EmuHalvCommand& c) {
    EmuHalvSwitchState& s = c.Adapter.Switch;
    if (!s.Seeded.insert(c.Function.PfNumber()).second) return;
    for (const EmuHalvSwitchElement& e : SwFwConfig(c)) {
        if ((e.NumberKind >> 14) != 2 || (e.NumberKind & 0x3FF) >= kSwFwMaxVsi) continue;
        EmuHalvVsi vsi;
        vsi.Info[2] = static_cast<uint8_t>(e.SwitchId);
        s.Vsis.try_emplace(static_cast<uint16_t>(e.NumberKind & 0x3FF), vsi);
    }
}

void SwFwGetConfig(EmuHalvCommand& c) {
    SwFwSeed(c);
    const std::vector<EmuHalvSwitchElement> elements = SwFwConfig(c);
    const uint32_t start = c.Descriptor.Word(18);
    if (start > elements.size()) return c.Fail(kHalvRcInvalid);
    uint32_t page = c.Capacity / kSwFwElementBytes;
    if (c.Adapter.Switch.PageElements != 0) page = std::min(page, c.Adapter.Switch.PageElements);
    const uint32_t count = std::min<uint32_t>(page, static_cast<uint32_t>(elements.size()) - start);
    std::vector<uint8_t> data(count * kSwFwElementBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const EmuHalvSwitchElement& e = elements[start + i];
        SwFwPut16(data.data() + i * kSwFwElementBytes, e.NumberKind);
        SwFwPut16(data.data() + i * kSwFwElementBytes + 2, e.SwitchId);
        SwFwPut16(data.data() + i * kSwFwElementBytes + 4, e.Function);
    }
    uint32_t next = start + count < elements.size() ? start + count : 0;
    if (next == 0 && c.Adapter.Switch.NeverLastPage) next = 1;
    c.Descriptor.SetWord(18, static_cast<uint16_t>(next));
    c.Descriptor.SetWord(20, c.BadCount ? 0xFFFF : static_cast<uint16_t>(count));
    c.Return(std::move(data));
}

// ---- resources ----

void SwFwAllocResource(EmuHalvCommand& c) {
    if (c.Input.size() < 4) return c.Fail(kHalvRcInvalid);
    const uint16_t word = SwFwGet16(c.Input.data());
    const uint32_t number = SwFwGet16(c.Input.data() + 2);
    const SwFwPool* pool = SwFwFindPool(word & 0x7F);
    if (pool == nullptr || number == 0 || 4 + 2 * number > c.Input.size()) return c.Fail(kHalvRcInvalid);
    const bool from_top = (word & 0x2000) != 0 && (word & 0x1000) == 0;
    auto& used = c.Adapter.Switch.Resources[pool->Type];
    std::vector<uint16_t> taken;
    for (uint32_t i = 0; i < pool->Count && taken.size() < number; ++i) {
        const auto n = static_cast<uint16_t>(pool->First + (from_top ? pool->Count - 1 - i : i));
        if (used.count(n) == 0) taken.push_back(n);
    }
    if (taken.size() < number) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> data(c.Input.begin(), c.Input.end());
    for (uint32_t i = 0; i < number; ++i) {
        used[taken[i]] = (word & 0x80) != 0;
        SwFwPut16(data.data() + 4 + 2 * i, taken[i]);
    }
    c.Return(std::move(data));
}

void SwFwFreeResource(EmuHalvCommand& c) {
    if (c.Input.size() < 4) return c.Fail(kHalvRcInvalid);
    const uint16_t word = SwFwGet16(c.Input.data());
    const uint32_t number = SwFwGet16(c.Input.data() + 2);
    const SwFwPool* pool = SwFwFindPool(word & 0x7F);
    if (pool == nullptr || number == 0 || 4 + 2 * number > c.Input.size()) return c.Fail(kHalvRcInvalid);
    auto& used = c.Adapter.Switch.Resources[pool->Type];
    for (uint32_t i = 0; i < number; ++i)
        if (used.count(SwFwGet16(c.Input.data() + 4 + 2 * i)) == 0) return c.Fail(kHalvRcNoEntry);
    for (uint32_t i = 0; i < number; ++i) {
        const uint16_t n = SwFwGet16(c.Input.data() + 4 + 2 * i);
        used.erase(n);
        EmuHalvSwitchState& s = c.Adapter.Switch;
        if (pool->Type == kSwFwResVsiList) s.VsiLists.erase(n);
        if (pool->Type == kSwFwResPruneList) s.PruneLists.erase(n);
        if (pool->Type == kSwFwResLargeAction2 || pool->Type == kSwFwResLargeAction4) s.LargeActions.erase(n);
    }
}

// One 10-byte entry per resource type: type, pool size, dedicated and shared numbers in use, 0.
void SwFwGetResourceAllocation(EmuHalvCommand& c) {
    const uint32_t entries = sizeof(kSwFwPools) / sizeof(kSwFwPools[0]);
    if (c.Capacity < entries * kSwFwResAllocEntryBytes) return c.Fail(kHalvRcNoMemory);
    std::vector<uint8_t> data(entries * kSwFwResAllocEntryBytes, 0);
    for (uint32_t i = 0; i < entries; ++i) {
        const SwFwPool& pool = kSwFwPools[i];
        uint16_t dedicated = 0, shared = 0;
        for (const auto& [number, is_shared] : c.Adapter.Switch.Resources[pool.Type])
            ++(is_shared ? shared : dedicated);
        uint8_t* entry = data.data() + i * kSwFwResAllocEntryBytes;
        SwFwPut16(entry, pool.Type);
        SwFwPut16(entry + 2, pool.Count);
        SwFwPut16(entry + 4, dedicated);
        SwFwPut16(entry + 6, shared);
    }
    c.Descriptor.SetWord(16, c.BadCount ? 0xFFFF : static_cast<uint16_t>(entries));
    c.Return(std::move(data));
}

// The numbers of a type in use from the descriptor ID on, one u16 each; byte 18 the next ID, 0 at
// the end.
void SwFwGetResourceDescriptors(EmuHalvCommand& c) {
    const uint8_t type = c.Descriptor.Byte(16) & 0x7F;
    if (SwFwFindPool(type) == nullptr) return c.Fail(kHalvRcInvalid);
    const uint16_t from = c.Descriptor.Word(18);
    const uint32_t room = c.Capacity / 2;
    std::vector<uint8_t> data(room * 2, 0);
    uint32_t written = 0;
    uint16_t next = 0;
    for (const auto& [number, shared] : c.Adapter.Switch.Resources[type]) {
        if (number < from) continue;
        if (written == room) {
            next = number;
            break;
        }
        SwFwPut16(data.data() + 2 * written++, number);
    }
    c.Descriptor.SetWord(18, next);
    c.Return(std::move(data));
}

// ---- VSIs ----

void SwFwVsiCounts(EmuHalvCommand& c) {
    const auto allocated = static_cast<uint16_t>(c.Adapter.Switch.Vsis.size());
    c.Descriptor.SetWord(20, allocated);
    c.Descriptor.SetWord(22, static_cast<uint16_t>(kSwFwMaxVsi - allocated));
}

// The VSI a command names (bit 15 of bytes 16-17 set), or null.
EmuHalvVsi* SwFwNamedVsi(EmuHalvCommand& c) {
    const uint16_t word = c.Descriptor.Word(16);
    if ((word & 0x8000) == 0) return nullptr;
    auto found = c.Adapter.Switch.Vsis.find(word & 0x3FF);
    if (found == c.Adapter.Switch.Vsis.end() || found->second.NumberOnly) return nullptr;
    return &found->second;
}

void SwFwAddVsi(EmuHalvCommand& c) {
    SwFwSeed(c);
    auto& vsis = c.Adapter.Switch.Vsis;
    if (c.Input.size() < kSwFwVsiInfoBytes) return c.Fail(kHalvRcInvalid);
    const uint16_t word = c.Descriptor.Word(16);
    uint16_t number = 0;
    if ((word & 0x8000) != 0) {
        number = word & 0x3FF;
        auto found = vsis.find(number);
        if (number >= kSwFwMaxVsi || (found != vsis.end() && !found->second.NumberOnly)) return c.Fail(kHalvRcInvalid);
    } else {
        while (number < kSwFwMaxVsi && vsis.count(number) != 0) ++number;
        if (number == kSwFwMaxVsi) return c.Fail(kHalvRcNoMemory);
    }
    EmuHalvVsi& vsi = vsis[number];
    std::copy_n(c.Input.begin(), kSwFwVsiInfoBytes, vsi.Info.begin());
    vsi.Flags = c.Descriptor.Word(22);
    vsi.NumberOnly = false;
    c.Descriptor.SetWord(16, number);
    SwFwVsiCounts(c);
}

void SwFwUpdateVsi(EmuHalvCommand& c) {
    SwFwSeed(c);
    EmuHalvVsi* vsi = SwFwNamedVsi(c);
    if (vsi == nullptr) return c.Fail(kHalvRcNoEntry);
    if (c.Input.size() < kSwFwVsiInfoBytes) return c.Fail(kHalvRcInvalid);
    std::copy_n(c.Input.begin(), kSwFwVsiInfoBytes, vsi->Info.begin());
    SwFwVsiCounts(c);
}

void SwFwGetVsiParams(EmuHalvCommand& c) {
    SwFwSeed(c);
    EmuHalvVsi* vsi = SwFwNamedVsi(c);
    if (vsi == nullptr) return c.Fail(kHalvRcNoEntry);
    if (c.Capacity < kSwFwVsiInfoBytes) return c.Fail(kHalvRcNoMemory);
    c.Descriptor.SetWord(16, c.Descriptor.Word(16) & 0x3FF);
    SwFwVsiCounts(c);
    c.Return(std::vector<uint8_t>(vsi->Info.begin(), vsi->Info.end()));
}

void SwFwFreeVsi(EmuHalvCommand& c) {
    SwFwSeed(c);
    EmuHalvVsi* vsi = SwFwNamedVsi(c);
    if (vsi == nullptr) return c.Fail(kHalvRcNoEntry);
    if ((c.Descriptor.Word(18) & 1) != 0) {
        *vsi = EmuHalvVsi{};
        vsi->NumberOnly = true;
    } else {
        c.Adapter.Switch.Vsis.erase(c.Descriptor.Word(16) & 0x3FF);
    }
    SwFwVsiCounts(c);
}

// ---- VSI group rules and thresholds ----

void SwFwAddUpdateGroupRule(EmuHalvCommand& c) {
    auto& rules = c.Adapter.Switch.GroupRules;
    const uint16_t id_word = c.Descriptor.Word(16);
    const auto type = static_cast<uint8_t>(c.Descriptor.Word(18) & 7);
    const uint32_t count = c.Descriptor.Word(20);
    if (2 * count > c.Input.size()) return c.Fail(kHalvRcInvalid);
    uint8_t id = 0;
    if ((id_word & 0x80) != 0) {
        id = id_word & 0x3F;
        if (rules.count(id) == 0) return c.Fail(kHalvRcNoEntry);
    } else {
        while (id < kSwFwMaxGroupRules && rules.count(id) != 0) ++id;
        if (id == kSwFwMaxGroupRules) return c.Fail(kHalvRcNoMemory);
    }
    EmuHalvGroupRule rule;
    rule.Type = type;
    rule.Target = c.Descriptor.Word(22);
    for (uint32_t i = 0; i < count; ++i) rule.Entries.push_back(SwFwGet16(c.Input.data() + 2 * i));
    rules[id] = rule;
    c.Descriptor.SetWord(16, id);
}

void SwFwDeleteGroupRule(EmuHalvCommand& c) {
    auto& rules = c.Adapter.Switch.GroupRules;
    const uint16_t id_word = c.Descriptor.Word(16);
    auto found = rules.find(static_cast<uint8_t>(id_word & 0x3F));
    if ((id_word & 0x80) == 0 || found == rules.end()) return c.Fail(kHalvRcNoEntry);
    if ((c.Descriptor.Word(20) & 1) != 0) {
        found->second = EmuHalvGroupRule{};  // the ID stays allocated
    } else {
        rules.erase(found);
    }
}

void SwFwSetThresholds(EmuHalvCommand& c) {
    for (int i = 0; i < 3; ++i) c.Adapter.Switch.Thresholds[i] = c.Descriptor.Dword(16 + 4 * i);
}

void SwFwGetThresholds(EmuHalvCommand& c) {
    for (int i = 0; i < 3; ++i) c.Descriptor.SetDword(16 + 4 * i, c.Adapter.Switch.Thresholds[i]);
}

// ---- switch rules ----

// Applies one element at data[at]; its size goes to *size. A firmware return code, or 0.
uint16_t SwFwApplyRule(EmuHalvSwitchState& s, uint16_t opcode, uint8_t* element, uint32_t room, uint32_t* size) {
    if (room < 8) return kHalvRcInvalid;
    const uint16_t type = SwFwGet16(element);
    const bool add = opcode == 0x02A0, remove = opcode == 0x02A2;
    switch (type) {
        case 0:
        case 1: {
            if (room < 16) return kHalvRcInvalid;
            const uint32_t header = SwFwGet16(element + 14);
            *size = 16 + header;
            if (*size > room) return kHalvRcInvalid;
            uint16_t index = SwFwGet16(element + 12);
            if (add) {
                index = 0;
                while (index < kSwFwMaxRules && s.Rules.count(index) != 0) ++index;
                if (index == kSwFwMaxRules) return kHalvRcNoMemory;
                SwFwPut16(element + 12, index);
            } else if (s.Rules.count(index) == 0) {
                return kHalvRcNoEntry;
            }
            if (remove) {
                s.Rules.erase(index);
                return kHalvRcOk;
            }
            EmuHalvSwitchRule rule;
            if (!add && header == 0) rule.Header = s.Rules[index].Header;
            rule.Type = type;
            rule.Recipe = SwFwGet16(element + 4);
            rule.Source = SwFwGet16(element + 6);
            rule.Action = SwFwGet32(element + 8);
            if (add || header != 0) rule.Header.assign(element + 16, element + 16 + header);
            s.Rules[index] = rule;
            return kHalvRcOk;
        }
        case 2: {
            const uint32_t count = SwFwGet16(element + 6);
            *size = 8 + 4 * count;
            if (*size > room) return kHalvRcInvalid;
            const uint16_t index = SwFwGet16(element + 4);
            const bool allocated = s.Resources[kSwFwResLargeAction2].count(index) != 0 ||
                                   s.Resources[kSwFwResLargeAction4].count(index) != 0;
            if (!allocated) return kHalvRcNoEntry;
            if (remove && s.LargeActions.count(index) == 0) return kHalvRcNoEntry;
            if (remove) {
                s.LargeActions.erase(index);
                return kHalvRcOk;
            }
            std::vector<uint32_t> actions;
            for (uint32_t i = 0; i < count; ++i) actions.push_back(SwFwGet32(element + 8 + 4 * i));
            s.LargeActions[index] = actions;
            return kHalvRcOk;
        }
        case 3:
        case 4:
        case 5:
        case 6: {
            const uint32_t count = SwFwGet16(element + 6);
            *size = 8 + 2 * count;
            if (*size > room) return kHalvRcInvalid;
            const bool prune = type >= 5;
            const uint16_t id = SwFwGet16(element + 4);
            if (s.Resources[prune ? kSwFwResPruneList : kSwFwResVsiList].count(id) == 0) return kHalvRcNoEntry;
            auto& lists = prune ? s.PruneLists : s.VsiLists;
            const bool set = type == 3 || type == 5;
            std::set<uint16_t>& list = lists[id];
            for (uint32_t i = 0; i < count; ++i) {
                const uint16_t vsi = SwFwGet16(element + 8 + 2 * i);
                if (set) {
                    list.insert(vsi);
                } else if (list.erase(vsi) == 0) {
                    return kHalvRcNoEntry;
                }
            }
            if (list.empty()) lists.erase(id);
            return kHalvRcOk;
        }
        default:
            return kHalvRcInvalid;
    }
}

void SwFwSwitchRules(EmuHalvCommand& c) {
    SwFwSeed(c);
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0) return c.Fail(kHalvRcInvalid);
    // The elements are applied to a copy that replaces the state only when all of them succeed.
    EmuHalvSwitchState s = c.Adapter.Switch;
    std::vector<uint8_t> data(c.Input.begin(), c.Input.end());
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        const uint16_t rc = SwFwApplyRule(s, c.Descriptor.Opcode, data.data() + at,
                                          static_cast<uint32_t>(data.size()) - at, &size);
        if (rc != kHalvRcOk) return c.Fail(rc);
        at += size;
    }
    c.Adapter.Switch = std::move(s);
    c.Return(std::move(data));
}

constexpr EmuHalvHandler kSwitchHandlers[] = {
    {0x0200, SwFwGetConfig, false},
    {0x0204, SwFwGetResourceAllocation, false},
    {0x0208, SwFwAllocResource, false},
    {0x0209, SwFwFreeResource, false},
    {0x020A, SwFwGetResourceDescriptors, false},
    {0x0210, SwFwAddVsi, false},
    {0x0211, SwFwUpdateVsi, false},
    {0x0212, SwFwGetVsiParams, false},
    {0x0213, SwFwFreeVsi, false},
    {0x0260, SwFwAddUpdateGroupRule, false},
    {0x0261, SwFwDeleteGroupRule, false},
    {0x0280, SwFwSetThresholds, false},
    {0x0281, SwFwGetThresholds, false},
    {0x02A0, SwFwSwitchRules, false},
    {0x02A1, SwFwSwitchRules, false},
    {0x02A2, SwFwSwitchRules, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvSwitchHandlers() { return kSwitchHandlers; }

}  // namespace emu
