// The emulated 100G firmware's recipe commands: recipes added (0x0290) and read back as chains
// (0x0292), and recipe-to-profile bitmaps (0x0291, 0x0293). The state is EmuHalvAdapter::Switch
// (halvswitchstate.h).
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kRcpFwRecipeBytes = 64;
constexpr uint32_t kRcpFwMaxRecipes = 64;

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
    const auto& recipes = c.Adapter.Switch.Recipes;
    const uint16_t rid = c.Descriptor.Word(18);
    c.Descriptor.SetWord(16, 0);
    auto root = rid < kRcpFwMaxRecipes ? recipes.find(static_cast<uint8_t>(rid)) : recipes.end();
    if (root == recipes.end()) return c.Fail(kHalvRcNoEntry);
    uint64_t chain = 0;
    for (int b = 0; b < 8; ++b) chain |= static_cast<uint64_t>(root->second[4 + b]) << (8 * b);
    chain |= uint64_t{1} << rid;
    std::vector<uint8_t> data;
    for (const auto& [id, element] : recipes)
        if ((chain >> id & 1) != 0) data.insert(data.end(), element.begin(), element.end());
    if (data.size() > c.Capacity) return c.Fail(kHalvRcNoMemory);
    c.Descriptor.SetWord(16, static_cast<uint16_t>(data.size() / kRcpFwRecipeBytes));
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
