// The gigabit model's registers: the offsets and bit fields the model gives meaning to, and the
// register rows each concern contributes (emuregs.h). Registers without a row hold what was written
// (receive addresses, the multicast and VLAN tables, LED control and the rest).
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuTambModel;

namespace tambreg {
constexpr uint32_t kWindowBytes = 0x20000;  // BAR 0
constexpr uint32_t kCtrl = 0x0000;
constexpr uint32_t kCtrlDuplicate = 0x0004;  // CTRL again on MAC types 6 and 8
constexpr uint32_t kStatus = 0x0008;
constexpr uint32_t kEecd = 0x0010;
constexpr uint32_t kCtrlExt = 0x0018;
constexpr uint32_t kMdic = 0x0020;
constexpr uint32_t kMphyControl = 0x0024;
constexpr uint32_t kInterconnect = 0x0034;
constexpr uint32_t kIcr = 0x00C0;
constexpr uint32_t kIms = 0x00D0;
constexpr uint32_t kImc = 0x00D8;
constexpr uint32_t kMphyData = 0x0E10;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kI2ccmd = 0x1028;
constexpr uint32_t kStatsFirst = 0x4000, kStatsLast = 0x414C;
constexpr uint32_t kRarLow = 0x5400, kRarHigh = 0x5404;  // receive-address entry 0
constexpr uint32_t kSwsm = 0x5B50;
constexpr uint32_t kFwsm = 0x5B54;

// Bit fields the model tests.
constexpr EmuRegField kCtrlPrimaryDisable{2, 1}, kCtrlReset{26, 1};
constexpr EmuRegField kStatusLanId{2, 2}, kStatusPrimaryEnabled{19, 1};
// STATUS bits 11-15: PCI 66 MHz, 64-bit bus, PCI-X mode, PCI-X speed.
constexpr EmuRegField kStatusPci66{11, 1}, kStatusBus64{12, 1}, kStatusPcix{13, 1}, kStatusPcixSpeed{14, 2};
constexpr EmuRegField kEecdAutoReadDone{9, 1};
constexpr EmuRegField kMdicData{0, 16}, kMdicReg{16, 5}, kMdicPhy{21, 5}, kMdicOp{26, 2}, kMdicReady{28, 1},
    kMdicError{30, 1};
constexpr uint32_t kMdicOpWrite = 1, kMdicOpRead = 2;
constexpr EmuRegField kI2cData{0, 16}, kI2cReg{16, 8}, kI2cSfpAddress{16, 9}, kI2cPhy{24, 3}, kI2cRead{27, 1},
    kI2cReady{29, 1}, kI2cError{31, 1};
constexpr EmuRegField kMphyAddress{0, 16}, kMphyBusy{16, 1}, kMphyOverride{29, 1}, kMphyEnable{30, 1},
    kMphyDisabled{31, 1};
constexpr EmuRegField kInterconnectData{0, 16}, kInterconnectReg{16, 5}, kInterconnectRead{21, 1};
constexpr EmuRegField kSwsmSmbi{0, 1}, kSwsmSwesmbi{1, 1};
constexpr EmuRegField kRarValid{31, 1};
constexpr EmuRegField kPbaRx{0, 6}, kPbaTx{16, 6};
constexpr uint32_t kPacketBufferKb = 64;              // receive and transmit shares together
constexpr uint32_t kPbaPowerOn = 0x00100030;          // 48 KB receive, 16 KB transmit
}  // namespace tambreg

using EmuTambRegRow = EmuRegRow<EmuTambModel>;
using EmuTambRegRows = std::span<const EmuTambRegRow>;

// The register rows of the concerns kept in their own files.
EmuTambRegRows TambPhyRegisterRows();  // tambphy.cpp: MDIC, I2CCMD, the mPHY window, the interconnect
EmuTambRegRows TambNvmRegisterRows();  // tambnvm.cpp: EECD, EERD, EEWR, CTRL_EXT

}  // namespace emu
