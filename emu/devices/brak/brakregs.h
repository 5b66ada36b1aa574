// The 40G model's registers: the offsets and bit fields the model gives meaning to, and the
// register rows its concerns contribute (emuregs.h). Registers without a row hold what was written.
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuBrakModel;

// Register offsets the model gives meaning to.
namespace brakreg {
// Ring register sets: send base low, base high, length, head, tail; the receive ring's are 0x80
// above, the tools set's 0x40 above the PF set's.
constexpr uint32_t kSendBaseLow = 0x80000, kSendBaseHigh = 0x80100, kSendLength = 0x80200, kSendHead = 0x80300,
                   kSendTail = 0x80400;
constexpr uint32_t kToolsOffset = 0x40;
constexpr uint32_t kReceiveOffset = 0x80;
constexpr uint32_t kLengthCount = 0x3FF, kLengthCritical = 0x40000000, kLengthEnable = 0x80000000;

constexpr uint32_t kPort = 0x1C0480;
constexpr uint32_t kPfNumber = 0x9C000;
constexpr uint32_t kPfSelect = 0xBE4A8;
constexpr uint32_t kNvmStatus = 0xB6100;
constexpr uint32_t kFlashId = 0xB6104;
constexpr uint32_t kFlashAccess = 0xB6108;
constexpr uint32_t kSrControl = 0xB6110;
constexpr uint32_t kSrData = 0xB6114;
constexpr uint32_t kProgrammingMode = 0x78E8C;
constexpr uint32_t kEmpCommand = 0xB6120;
constexpr uint32_t kEmpData = 0xB6124;
constexpr uint32_t kBarFlash = 0xBE484;
constexpr uint32_t kFirmwareState = 0x83048;
constexpr uint32_t kResetStatus = 0xB8188;
constexpr uint32_t kResetDelay = 0xB8180;
constexpr uint32_t kLoadDone = 0xB6008;
constexpr uint32_t kPfReset = 0x92400;
constexpr uint32_t kResetTrigger = 0xB8190;  // 1 core, 2 global, 4 EMP reset
constexpr uint32_t kQueueAlloc = 0x1C0400;
constexpr uint32_t kFrameSize = 0x1E2140;
constexpr uint32_t kTimer = 0x881BC;
constexpr uint32_t kPortConfig = 0xB8120;
constexpr uint32_t kBackpressureControl = 0x88108;
constexpr uint64_t kFlashWindow = 0x400000;  // BAR 0 offset of the flash
constexpr uint64_t kMsixBytes = 0x8000;

// Bit fields the model tests.
constexpr EmuRegField kSrStart{30, 1}, kSrWrite{29, 1}, kSrWord{14, 15};  // shadow-RAM control
constexpr EmuRegField kBarFlashExposed{3, 1};                             // 0xBE484: the window is there
constexpr EmuRegField kFlashDataIn{3, 1}, kFlashBusy{30, 1};              // 0xB6108 as read
constexpr EmuRegField kEmpReady{31, 1}, kEmpBusy{30, 1};                  // 0xB6120 as read
constexpr EmuRegField kEmpOpcode{24, 8}, kEmpOffset{0, 24};               // 0xB6120 as written
constexpr EmuRegField kResetKind{0, 3};                                   // 0xB8190: core, global, EMP
constexpr EmuRegField kResetDelayUnits{0, 6};                             // 0xB8180, x 100 ms

// Marks of the model's register rows (the kit's model flags): an access of a register whose row
// carries one does not look at the link first (every other register access does, braklink.h).
constexpr uint32_t kQuietRead = 1u << 16, kQuietWrite = 1u << 17;
}  // namespace brakreg

using EmuBrakRegRow = EmuRegRow<EmuBrakModel>;
using EmuBrakRegRows = std::span<const EmuBrakRegRow>;

// The register rows of the concerns kept in their own files.
EmuBrakRegRows BrakLinkRegisterRows();      // braklink.cpp, with the MDIO bus of brakmdio.cpp
EmuBrakRegRows BrakPhyBusRegisterRows();    // brakphybus.cpp
EmuBrakRegRows BrakFilterRegisterRows();    // brakfilter.cpp
EmuBrakRegRows BrakTimeSyncRegisterRows();  // braktimesync.cpp
EmuBrakRegRows BrakHmcRegisterRows();       // brakhmc.cpp
EmuBrakRegRows BrakEngineRegisterRows();    // brakengine.cpp
EmuBrakRegRows BrakVfRegisterRows();        // brakvf.cpp
EmuBrakRegRows BrakSpiRegisterRows();       // brakspi.cpp
EmuBrakRegRows BrakIrqRegisterRows();       // brakirq.cpp
EmuBrakRegRows BrakPeRegisterRows();        // brakpe.cpp
EmuBrakRegRows BrakIeeeRegisterRows();      // brakieee.cpp

}  // namespace emu
