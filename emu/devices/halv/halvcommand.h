// One admin command on its way through the emulated 100G firmware, and the handler tables the
// firmware's areas (general, switch, recipes, scheduler, packages, pipeline) answer commands from.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "devices/emuhandlers.h"
#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvstate.h"

namespace emu {

// One command: the function, its descriptor (answered in place), the bytes the host sent, the
// buffer's length, and the answer being built.
struct EmuHalvCommand {
    EmuHalvFirmwareFunction& Function;
    EmuHalvAdapter& Adapter;
    EmuHalvDescriptor& Descriptor;
    const std::vector<uint8_t>& Input;
    uint32_t Capacity;
    EmuHalvAnswer& Answer;
    bool BadCount;  // the injected "badcount" shape

    void Fail(uint16_t code) { Descriptor.ReturnValue = code; }
    void Return(std::vector<uint8_t> data) {
        Answer.ReturnsData = true;
        Answer.Data = std::move(data);
    }
    uint64_t Now() { return Function.Host().NowNanoseconds(); }
};

struct EmuHalvHandler {
    uint16_t Opcode;
    void (*Run)(EmuHalvCommand&);
    bool InRecovery;         // answered while the firmware is in recovery
    bool Overrides = false;  // replaces the row of an earlier area's table (devices/emuhandlers.h)
};

// Every area's table, in the order rows override (devices/emuhandlers.h).
const EmuHandlerIndex<EmuHalvHandler>& HalvHandlers();  // halvfirmware.cpp

// The handlers of each area (one file each).
std::span<const EmuHalvHandler> HalvGeneralHandlers();   // halvfirmware.cpp
std::span<const EmuHalvHandler> HalvSwitchHandlers();    // halvfw_switch.cpp
std::span<const EmuHalvHandler> HalvSchedHandlers();     // halvfw_sched.cpp
std::span<const EmuHalvHandler> HalvPackageHandlers();   // halvfw_package.cpp
std::span<const EmuHalvHandler> HalvPipelineHandlers();  // halvfw_pipeline.cpp
std::span<const EmuHalvHandler> HalvRecipeHandlers();    // halvfw_recipe.cpp
std::span<const EmuHalvHandler> HalvDataHandlers();      // halvdata_fw.cpp
std::span<const EmuHalvHandler> HalvDcbHandlers();       // halvfw_dcb.cpp
std::span<const EmuHalvHandler> HalvLinkHandlers();      // halvfw_link.cpp
std::span<const EmuHalvHandler> HalvFwLogHandlers();     // halvfw_log.cpp
std::span<const EmuHalvHandler> HalvUpdateHandlers();    // halvfw_update.cpp

}  // namespace emu
