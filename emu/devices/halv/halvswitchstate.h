// The emulated 100G firmware's switch: the configuration it reports, its VSIs, the resources it
// hands out, recipes, switch rules, VSI and prune lists, VSI group rules and thresholds. Tests read
// and set it straight from the adapter (EmuHalvAdapter::Switch); halvfw_switch.cpp answers the
// commands from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace emu {

// One element of the switch configuration (0x0200): number and kind (bits 14-15: 0 physical port,
// 1 virtual port, 2 VSI, 3 service port), switch ID, PF or VF number (bit 15 a VF).
struct EmuHalvSwitchElement {
    uint16_t NumberKind = 0;
    uint16_t SwitchId = 0;
    uint16_t Function = 0;
};

// A VSI of the firmware: the 128-byte information last written, the flags of the add command, and
// whether only its number is kept (freed with the allocation kept).
struct EmuHalvVsi {
    std::array<uint8_t, 128> Info{};
    uint16_t Flags = 0;
    bool NumberOnly = false;
};

// A lookup rule (0x02A0-0x02A2 elements of type 0 and 1).
struct EmuHalvSwitchRule {
    uint16_t Type = 0;
    uint16_t Recipe = 0;
    uint16_t Source = 0;
    uint32_t Action = 0;
    std::vector<uint8_t> Header;
};

// A VSI group rule (0x0260): type, target value and the VSI words sent.
struct EmuHalvGroupRule {
    uint8_t Type = 0;
    uint16_t Target = 0;
    std::vector<uint16_t> Entries;
};

struct EmuHalvSwitchState {
    // The configuration a function reports, by PF number; a function without an entry reports its
    // default (a physical port per logical port, or port PF, then VSI PF). PageElements limits the
    // elements of one answer page (0: as many as the buffer holds).
    std::map<uint32_t, std::vector<EmuHalvSwitchElement>> Config;
    uint32_t PageElements = 0;
    // A damaged firmware: its answers never name 0 as the next element (after the last page they
    // name element 1 again), so the paging never reaches an end.
    bool NeverLastPage = false;
    // VSIs by hardware number (0-767); a function's default VSI exists from its first switch command.
    std::map<uint16_t, EmuHalvVsi> Vsis;
    std::set<uint32_t> Seeded;  // functions whose default VSIs were entered
    // Allocated resources by type (bits 0-6 of the type word): number -> shared.
    std::map<uint8_t, std::map<uint16_t, bool>> Resources;
    // Recipes by ID: the 64-byte element last added; profile -> 64-bit recipe bitmap.
    std::map<uint8_t, std::array<uint8_t, 64>> Recipes;
    std::map<uint16_t, uint64_t> RecipeProfiles;
    // Switch rules: lookup rules by rule index, large actions by index, VSI lists (type 3/4
    // elements) and prune lists (5/6) by list ID with the hardware VSI numbers they hold.
    std::map<uint16_t, EmuHalvSwitchRule> Rules;
    std::map<uint16_t, std::vector<uint32_t>> LargeActions;
    std::map<uint16_t, std::set<uint16_t>> VsiLists;
    std::map<uint16_t, std::set<uint16_t>> PruneLists;
    std::map<uint8_t, EmuHalvGroupRule> GroupRules;  // by rule ID 0-63
    std::array<uint32_t, 3> Thresholds{};            // 0x0280 values A, B, C
};

}  // namespace emu
