// The transmit scheduler of the emulated 100G firmware: every logical port's tree of scheduler
// elements (built from the port's scripted default topology and changed by the scheduler commands
// 0x0400-0x0415), the layer properties, the rate-limit profiles and the PSM clock selection.
//
// Keys of a function line (adapter-wide; the first function of the adapter decides them):
//   sched_layers=N      layers of the scheduler tree, 9 (default) or 5; the 0x0412 answer lists N layer
//                       records and a default topology's first branch holds N elements
//   sched_branches=N    branches of every port's default topology (0x0400), 0 to 9 (default 1);
//                       branches after the first hold only the port's root
//   sched_elems=N       elements of the first branch, 0 to 10 (default: the layer count; a count of 10
//                       still sends 9): the root, a traffic class, an entry point, scheduling elements
//                       and, last, a leaf (with 2 or more elements)
//   psm_clock=N         register 0xB826C bits 5:4, the PSM clock selection 0-3 (default 0)
// Default topology of a logical port P: element j of branch b has TEID (P + 1) << 8 | 16 b + j and
// element j - 1 of its branch as parent (element 0 of every branch is the port's root, TEID
// (P + 1) << 8). Reading it (0x0400) gives the port back its default elements and drops every other
// element of the port, as after a reset. Elements the commands add get TEIDs from 0x10000 up.
// Return codes: 2 for an unknown element, parent or profile; 9 when a parent's sibling group or a
// layer's profiles are full; 14 for a malformed buffer, a wrong layer or an element that still has
// children. A profile is removed even while elements name it (they keep the ID).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

struct EmuFunctionDesc;
struct EmuHalvAdapter;

// One scheduler element the firmware keeps.
struct EmuHalvSchedElement {
    uint32_t Parent = 0;  // 0 for a port's root
    uint32_t Teid = 0;
    uint8_t Port = 0;   // logical port
    uint8_t Layer = 0;  // 0 for the root
    // Element data, bytes 8-23 of the 24-byte element: type, valid sections, generic, flags, CIR
    // profile and weight, EIR profile and weight, shared profile, reserved.
    std::array<uint8_t, 16> Data{};
    bool Suspended = false;
    int PortMapIndex = -1;  // set by 0x0414

    uint8_t Type() const { return Data[0]; }
    uint8_t Valid() const { return Data[1]; }
    uint8_t Generic() const { return Data[2]; }
    // A 16-bit field by its offset in the 24-byte element (12 CIR profile, 14 CIR weight, 16 EIR
    // profile, 18 EIR weight, 20 shared profile).
    uint16_t Field(int offset) const { return static_cast<uint16_t>(Data[offset - 8] | Data[offset - 7] << 8); }
};

// A rate-limit profile (0x0410): level (layer + 1), kind (0 CIR, 1 EIR, 2 shared) and the values.
struct EmuHalvRlProfile {
    uint8_t Level = 0;
    uint8_t Kind = 0;
    uint16_t Id = 0;
    uint16_t Burst = 0;
    uint16_t Multiplier = 0;
    uint16_t WakeUp = 0;
    uint16_t Encode = 0;
};

// A layer's properties as 0x0412 reports them.
struct EmuHalvSchedLayer {
    uint16_t GroupSize = 8;  // how many elements of this layer one parent may hold
    uint16_t CirProfiles = 16;
    uint16_t EirProfiles = 16;
    uint16_t SharedProfiles = 16;
};

struct EmuHalvSchedState {
    uint8_t Layers = 9;
    std::vector<EmuHalvSchedLayer> LayerProps;  // one per layer
    // Per logical port, the element count of each branch of its default topology; ports not named
    // use the adapter's sched_branches and sched_elems.
    std::map<uint8_t, std::vector<uint8_t>> PortBranches;
    std::map<uint32_t, EmuHalvSchedElement> Elements;  // by TEID
    std::map<uint16_t, EmuHalvRlProfile> Profiles;     // by profile ID
    std::vector<std::array<uint8_t, 24>> Configured;   // every element of every 0x0403, in order
    uint32_t NextTeid = 0x10000;
    uint16_t NextProfileId = 1;
    uint8_t PsmClock = 0;  // register 0xB826C bits 5:4

    // The TEIDs of an element's children, in TEID order.
    std::vector<uint32_t> Children(uint32_t teid) const {
        std::vector<uint32_t> out;
        for (const auto& [id, e] : Elements)
            if (e.Parent == teid && id != teid) out.push_back(id);
        return out;
    }
    const EmuHalvSchedElement* Find(uint32_t teid) const {
        auto it = Elements.find(teid);
        return it == Elements.end() ? nullptr : &it->second;
    }
};

// Reads the scheduler keys of the adapter's first function line.
void HalvSchedReadKeys(const EmuFunctionDesc& desc, EmuHalvAdapter& adapter);

// Register 0xB826C: the PSM clock selection in bits 5:4.
constexpr uint32_t kHalvPsmClockRegister = 0xB826C;

}  // namespace emu
