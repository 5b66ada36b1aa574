// The 10G model's statistics counters and receive/transmit units: what each function's units keep
// beside its registers (a host component, one record per function), and the statistics rows the
// statistics clear must read.
//
// Registers (rows in dravounits.cpp):
//   statistics counters (DravoStatisticsRows, marked kDravoStatistics): every read is counted by
//     offset and clears the counter. The olvan-only counters carry kDravoStatOlvanOnly, those of
//     nerit and later kDravoStatNotOlvan; on the other generations those registers are storage
//   0x03000 receive control, 0x08220 VM-to-VM loopback control, 0x03020 user priority to traffic
//     class, 0x03C00/0x0CC00/0x04950 (8 each) packet buffer sizes and transmit thresholds: storage
//   0x08D00 security receive control: bit 1 disables the receive security path
//   0x08D04 security receive status (read-only): bit 0 (ready) while bit 1 of 0x08D00 is set
//   0x11050 general control extension: bits 1:0 virtualisation mode; a write with bit 30 (clear
//     buffers) is counted
//   0x06028 + 0x40 q (128 queues) transmit descriptor control: a write that clears bit 25 (enable)
//     after it was set is counted for the queue
//   0x00020 ESDP: the module-present pin (bit 2 on nerit, bit 0 on SarvoEM_x and SarvoEM_a) reads
//     set unless module_present=0; on a bypass device's function 0 the bypass controller's serial
//     line (dravobypass.h)
//
// Keys of a function line:
//   module_present=0          the module-present pin of ESDP reads clear
// Fault knobs (KEY=SHAPE[:N][@SKIP], emufault.h):
//   secrx_ready=late          reads of 0x08D04 while the path is disabled: the ready bit reads clear
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

namespace dravoreg {
constexpr uint32_t kEsdp = 0x00020;
constexpr uint32_t kRxControl = 0x03000;
constexpr uint32_t kUpToTc = 0x03020;
constexpr uint32_t kRxPbSize = 0x03C00, kTxPbSize = 0x0CC00, kTxPbThreshold = 0x04950;
constexpr uint32_t kTxDescControl = 0x06028;  // + 0x40 per queue
constexpr uint32_t kVmLoopback = 0x08220;
constexpr uint32_t kSecRxControl = 0x08D00, kSecRxStatus = 0x08D04;
constexpr uint32_t kGeneralControlExt = 0x11050;
constexpr EmuRegField kSecRxDisable{1, 1}, kSecRxReady{0, 1};
constexpr EmuRegField kTxQueueEnable{25, 1};
constexpr EmuRegField kBuffersClear{30, 1};
}  // namespace dravoreg

// Marks of the statistics rows: a counter; it exists on olvan only, or on nerit and later only.
constexpr uint32_t kDravoStatistics = 0x00010000u;
constexpr uint32_t kDravoStatOlvanOnly = 0x00020000u;
constexpr uint32_t kDravoStatNotOlvan = 0x00040000u;

// The statistics counters (a part of DravoUnitRegisterRows).
EmuDravoRegRows DravoStatisticsRows();

// What one function's units keep.
struct EmuDravoUnitState {
    EmuFaultKnob SecRxLate;
    bool ModulePresent = true;
    std::map<uint32_t, uint32_t> StatisticsReads;  // offset -> reads
    std::map<uint32_t, uint32_t> TxQueueToggles;   // queue -> enable set then cleared
    uint32_t BufferClears = 0;
};

// The units of every 10G function of a host, made on a function's first use.
class EmuDravoUnits : public EmuComponent {
public:
    explicit EmuDravoUnits(EmuHost&) {}
    EmuDravoUnitState& Of(EmuDravoModel& function);

private:
    std::unordered_map<const EmuDravoModel*, EmuDravoUnitState> States_;
};

// The units of a function.
EmuDravoUnitState& DravoUnits(EmuDravoModel& function);

}  // namespace emu
