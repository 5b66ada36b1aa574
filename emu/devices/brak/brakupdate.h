// The emulated 40G firmware's module-update state (brakfw_nvm.cpp): modules staged by 0x0703 pages
// and activated when their update flow ends, the open update flows, the transition firmware and its
// flash rearrangement, and the security-revision switches.
//
// Module updates: 0x0702 erases a staging area (the staging pointer in byte 17); a 0x0703 page for a
// module pointer that has a staging area (table in brakfw_nvm.cpp; the staging pointer word must
// name a flash region) is written into that area at the page's offset, and its event names the
// staging pointer. The staged bytes replace the module once the page with the last-command flag
// arrived: at that page when no update flow is announced, else when the flow ends (0x0706 with 1,
// then with 0); a write that stopped earlier leaves the module as it was. Pages for pointers without
// a staging area (pointer 0, the shadow RAM, and a module that is its own staging area) are written
// in place.
// The EMP image (pointer 0x0B) taking effect restarts the firmware (an EMP reset as register 0xB8190
// = 4 starts it, once the command is answered) with the firmware written: the transition firmware
// when the module carries the image builder's transition marker, else the regular firmware. An
// announced update flow survives the restart.
// The NVM bank (pointer 0x42), when activated, flips control-word bit 5 (the other copy becomes
// the active one); when its bytes start with a valid shadow-RAM bank (control word bits 6-7 = 01)
// the firmware takes its shadow RAM from them, keeping bit 5's flip.
// The regular firmware refuses 0x0706 with 0 while no flow is open (return code 1); the transition
// firmware answers it with the rearrangement's progress in byte 16. Only the transition firmware
// rearranges (0x0703 with flags 0x20 to the flat layout, 0x40 to the structured one; the regular
// firmware takes the command and does nothing, so no event follows): it takes
// RearrangeMs of virtual time; on the first command after that it flips control-word bit 12, lays
// the pointer words out as the image builder's layout of the other kind (module 7 moved to its new
// place) and posts the 0x0703 event with that command's answer.
#pragma once

#include <cstdint>
#include <map>

namespace emu {

class EmuBrakModel;

// The EMP image (pointer 0x0B) took effect, through a module update or the base driver's write of
// it: the firmware restarts (an EMP reset) with the firmware now in the module.
void BrakEmpImageWritten(EmuBrakModel& function);

struct EmuBrakStagedModule {
    uint32_t StagingBase = 0;  // flash offset of the staging area
    uint32_t Length = 0;       // bytes staged (the end of the furthest page)
    bool Complete = false;     // the page with the last-command flag arrived
};

struct EmuBrakUpdateState {
    bool FlowOpen = false;                            // an update flow is announced
    std::map<uint8_t, EmuBrakStagedModule> Staged;    // by module pointer word
    bool TransitionFirmware = false;                  // the running firmware is the transition firmware
    uint8_t Rearranging = 0;                          // 0x20 or 0x40 while a rearrangement runs
    uint64_t RearrangeStartNs = 0;
    uint32_t RearrangeMs = 1000;
    bool RearrangeStalls = false;                     // a started rearrangement never finishes
    uint32_t Rearrangements = 0;                      // finished ones
    uint8_t RefusedPointer = 0;                       // 0x0703 pages of this module pointer: return code 14
    bool SecurityCheckDisabled = false;               // capability 128 bit 0
    uint32_t SecurityRevisionRaises = 0;              // 0x0707 commands taken
    uint32_t PostUpdateSteps = 0;                     // 0x0720 commands taken
    bool HasPostUpdateStep = false;                   // else 0x0720 answers return code 3
    uint32_t FirmwareRestarts = 0;                    // module-21 restarts
};

}  // namespace emu
