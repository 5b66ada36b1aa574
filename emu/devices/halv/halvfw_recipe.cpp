// The emulated 100G firmware's recipe commands: recipes added (0x0290) and read back as chains
// (0x0292), and recipe-to-profile bitmaps (0x0291, 0x0293). The state is EmuHalvAdapter::Switch
// (halvswitchstate.h).
//
// Answers the host code relies on:
// - 0x0290 stores each 64-byte element as written, by its recipe ID (byte 0; 64 or above answers 14).
// - 0x0292 answers the elements of the chain of the recipe in bytes 18-19 (the recipes of its
//   bitmap, bytes 4-11, itself included) in ID order, their count in bytes 16-17 ("badcount":
//   0xFFFF); an unknown recipe answers 2. Recipes 0-11 are the firmware's default recipes, one
//   per lookup type, until an element is stored under their ID: root, no words, no result index,
//   control byte 38 clear (recipe 1 is the template advanced recipes are built from).
// - 0x0291 stores a profile's 64-bit recipe bitmap (bytes 24-31), 0x0293 answers it (0 when none).
#include <algorithm>
#include <array>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kRcpFwRecipeBytes = 64;
constexpr uint32_t kRcpFwMaxRecipes = 64;
constexpr uint8_t kRcpFwDefaultRecipes = 12;

// A default recipe's element: its own chain, root flag, word 0 compared with mask 0x00FF, no other
// word.
std::array<uint8_t, 64> RcpFwDefault(uint8_t rid) {
    std::array<uint8_t, 64> e{};
    e[0] = rid;
    e[4 + rid / 8] = static_cast<uint8_t>(1u << (rid % 8));
    e[16] = static_cast<uint8_t>(rid | 0x80);
    e[18] = e[19] = e[20] = e[21] = 0x80;
    e[22] = 0xFF;
    return e;
}

// The element stored under the ID, else a default recipe's; false when there is none.
bool RcpFwElement(const EmuHalvSwitchState& s, uint8_t rid, std::array<uint8_t, 64>* element) {
    auto found = s.Recipes.find(rid);
    if (found != s.Recipes.end()) {
        *element = found->second;
        return true;
    }
    if (rid >= kRcpFwDefaultRecipes) return false;
    *element = RcpFwDefault(rid);
    return true;
}

void RcpFwAddRecipe(EmuHalvCommand& c) {
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || count * kRcpFwRecipeBytes > c.Input.size()) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i)
        if (c.Input[i * kRcpFwRecipeBytes] >= kRcpFwMaxRecipes) return c.Fail(kHalvRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, 64> element{};
        std::copy_n(c.Input.begin() + i * kRcpFwRecipeBytes, kRcpFwRecipeBytes, element.begin());
        c.Adapter.Switch.Recipes[element[0]] = element;
    }
}

// The elements of the recipe's chain (the recipes of its bitmap, itself included), by ID.
void RcpFwGetRecipe(EmuHalvCommand& c) {
    const EmuHalvSwitchState& s = c.Adapter.Switch;
    const uint16_t rid = c.Descriptor.Word(18);
    c.Descriptor.SetWord(16, 0);
    std::array<uint8_t, 64> root{};
    if (rid >= kRcpFwMaxRecipes || !RcpFwElement(s, static_cast<uint8_t>(rid), &root)) return c.Fail(kHalvRcNoEntry);
    uint64_t chain = 0;
    for (int b = 0; b < 8; ++b) chain |= static_cast<uint64_t>(root[4 + b]) << (8 * b);
    chain |= uint64_t{1} << rid;
    std::vector<uint8_t> data;
    for (uint8_t id = 0; id < kRcpFwMaxRecipes; ++id) {
        std::array<uint8_t, 64> element{};
        if ((chain >> id & 1) != 0 && RcpFwElement(s, id, &element))
            data.insert(data.end(), element.begin(), element.end());
    }
    if (data.size() > c.Capacity) return c.Fail(kHalvRcNoMemory);
    c.Descriptor.SetWord(16, c.BadCount ? 0xFFFF : static_cast<uint16_t>(data.size() / kRcpFwRecipeBytes));
    c.Return(std::move(data));
}

void RcpFwMapRecipeToProfile(EmuHalvCommand& c) {
    c.Adapter.Switch.RecipeProfiles[c.Descriptor.Word(16)] =
        c.Descriptor.Dword(24) | static_cast<uint64_t>(c.Descriptor.Dword(28)) << 32;
}

void RcpFwGetRecipeToProfile(EmuHalvCommand& c) {
    auto& maps = c.Adapter.Switch.RecipeProfiles;
    auto found = maps.find(c.Descriptor.Word(16));
    const uint64_t bitmap = found != maps.end() ? found->second : 0;
    c.Descriptor.SetDword(24, static_cast<uint32_t>(bitmap));
    c.Descriptor.SetDword(28, static_cast<uint32_t>(bitmap >> 32));
}

constexpr EmuHalvHandler kRecipeHandlers[] = {
    {0x0290, RcpFwAddRecipe, false},
    {0x0291, RcpFwMapRecipeToProfile, false},
    {0x0292, RcpFwGetRecipe, false},
    {0x0293, RcpFwGetRecipeToProfile, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvRecipeHandlers() { return kRecipeHandlers; }

}  // namespace emu
