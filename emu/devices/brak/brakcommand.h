// One admin command on its way through the emulated 40G firmware, and the handler tables the
// firmware's areas (general, NVM, link, PHY) answer commands from.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "devices/brak/brakfirmware.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakstate.h"
#include "devices/emuhandlers.h"

namespace emu {

// One command: the function, its descriptor (answered in place), the bytes the host sent, the
// buffer's length, and the answer being built.
struct EmuBrakCommand {
    EmuBrakModel& Function;
    EmuBrakAdapter& Adapter;
    EmuBrakDescriptor& Descriptor;
    const std::vector<uint8_t>& Input;
    uint32_t Capacity;
    EmuBrakRoad Road;
    EmuBrakAnswer& Answer;
    bool BadCount;  // the injected "badcount" shape

    void Fail(uint16_t code) { Descriptor.ReturnValue = code; }
    void Return(std::vector<uint8_t> data) {
        Answer.ReturnsData = true;
        Answer.Data = std::move(data);
    }
    uint64_t Now() { return Function.Host().NowNanoseconds(); }
    int Me() const { return static_cast<int>(Function.PfNumber()); }
};

struct EmuBrakHandler {
    uint16_t Opcode;
    void (*Run)(EmuBrakCommand&);
    bool InRecovery;         // answered in recovery mode too
    bool Overrides = false;  // replaces the row of an earlier area's table (devices/emuhandlers.h)
};

// Every area's table, in the order rows override (devices/emuhandlers.h).
const EmuHandlerIndex<EmuBrakHandler>& BrakHandlers();  // brakfirmware.cpp

// Little-endian stores into an answer buffer.
inline void BrakPut16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void BrakPut32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    BrakPut16(out, at, static_cast<uint16_t>(value));
    BrakPut16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

// True while the command's function holds the NVM resource.
bool BrakHoldsNvm(EmuBrakCommand& c);

// The handlers of each area (one file each).
std::span<const EmuBrakHandler> BrakGeneralHandlers();  // brakfirmware.cpp
std::span<const EmuBrakHandler> BrakNvmHandlers();      // brakfw_nvm.cpp
std::span<const EmuBrakHandler> BrakLinkHandlers();     // brakfw_link.cpp
std::span<const EmuBrakHandler> BrakPhyHandlers();      // brakfw_phy.cpp
std::span<const EmuBrakHandler> BrakFilterHandlers();   // brakfw_filter.cpp
std::span<const EmuBrakHandler> BrakProfileHandlers();  // brakfw_profile.cpp
std::span<const EmuBrakHandler> BrakDiagHandlers();     // brakfw_diag.cpp
std::span<const EmuBrakHandler> BrakVfHandlers();       // brakfw_vf.cpp
std::span<const EmuBrakHandler> BrakAltHandlers();      // brakfw_alt.cpp
std::span<const EmuBrakHandler> BrakOpsHandlers();      // brakops.cpp

}  // namespace emu
