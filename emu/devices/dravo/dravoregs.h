// The 10G model's registers: the offsets and bit fields the core gives meaning to, and the register
// rows each concern contributes (emuregs.h). Registers without a row hold what was written.
//
// A concern (NVM, semaphores and host interface, PHY, filter tables, counters and units, LEDs) keeps
// its rows and their behaviour in its own file and hands the table out through its function below;
// EmuDravoModel::RegisterIndex takes every table, so a concern adds no line anywhere else. The
// offsets that differ by generation (the register-offset table entries: EEC, LAN function, SWSM,
// SW_FW_SYNC, FWSM, ...) are in the variant (EmuDravoVariant, dravostate.h); a row at such an
// offset exists for every generation and acts only where the variant places the register.
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuDravoModel;

namespace dravoreg {
constexpr uint32_t kCtrl = 0x00000;
constexpr uint32_t kStatus = 0x00008;
constexpr uint32_t kCtrlExt = 0x00018;
constexpr uint32_t kRarLow = 0x05400, kRarHigh = 0x05404;  // receive-address entry 0
constexpr uint32_t kSemaphoreProbe = 0x05010;              // the open writes its complement and reads it back
constexpr uint32_t kLinks = 0x042A4;
constexpr uint32_t kMngControl = 0x042D0;
// Where the flash shows in BAR 0: nerit and Tovik 0x110F4, the Sarvo family and Ruvik 0x11048.
constexpr uint32_t kFlashBarOlder = 0x110F4;
constexpr uint32_t kFlashBarNewer = 0x11048;

// Bit fields the model tests.
constexpr EmuRegField kCtrlPrimaryDisable{2, 1}, kCtrlLinkReset{3, 1}, kCtrlReset{26, 1};
constexpr EmuRegField kStatusLanId{2, 2}, kStatusPrimaryEnabled{19, 1};
constexpr EmuRegField kLanFunctionSwap{30, 1};  // LAN-function register: PCI functions swapped
constexpr EmuRegField kEecPresent{8, 1};        // EEC: an EEPROM (or its shadow RAM) is there
constexpr EmuRegField kMngVeto{0, 1};           // 0x042D0: manageability vetoes resets
constexpr EmuRegField kLinksUp{30, 1}, kLinksSpeed{28, 2};
constexpr EmuRegField kRarValid{31, 1};
// 0x110F4: bits 10:8 flash size exponent (64 KiB << n), bit 13 the whole size usable.
constexpr EmuRegField kOlderFlashSize{8, 3}, kOlderFlashWhole{13, 1};
// 0x11048: bits 8:6 flash size exponent, bit 2 the whole size usable, bit 3 the flash is exposed.
constexpr EmuRegField kNewerFlashSize{6, 3}, kNewerFlashWhole{2, 1}, kNewerFlashExposed{3, 1};
// PCI configuration: the PCI Express device status word's transactions-pending bit.
constexpr uint32_t kPcieDeviceStatus = 0x0A;
constexpr EmuRegField kTransactionsPending{5, 1};
constexpr uint32_t kCsrEnable = 0x80000000u;  // the CSR window's address register: access under way
constexpr uint32_t kMsixBytes = 0x4000;
}  // namespace dravoreg

using EmuDravoRegRow = EmuRegRow<EmuDravoModel>;
using EmuDravoRegRows = std::span<const EmuDravoRegRow>;

// The register rows of the concerns kept in their own files.
EmuDravoRegRows DravoNvmRegisterRows();     // dravonvm.cpp: EEPROM or shadow RAM, EERD/EEWR, flash
EmuDravoRegRows DravoSyncRegisterRows();    // dravosync.cpp: SWSM, SW_FW_SYNC, FWSM, host interface
EmuDravoRegRows DravoPhyRegisterRows();     // dravophy.cpp: MDIO and the PHY behind it
EmuDravoRegRows DravoFilterRegisterRows();  // dravofilters.cpp: receive addresses, multicast, VLAN
EmuDravoRegRows DravoUnitRegisterRows();    // dravounits.cpp: counters, receive and transmit units
EmuDravoRegRows DravoLedRegisterRows();     // dravoled.cpp: LED control
EmuDravoRegRows DravoFcRegisterRows();      // dravofc.cpp: flow control, PCS and partner abilities
EmuDravoRegRows DravoI2cRegisterRows();     // dravoi2c.cpp: the bit-banged I2C lines of the cage
EmuDravoRegRows DravoNeritRegisterRows();   // dravonerit.cpp: nerit's analog core register
EmuDravoRegRows DravoLinkRegisterRows();    // dravolink.cpp: AUTOC, the pipeline, LINKS, the partner
EmuDravoRegRows DravoOlvanRegisterRows();   // dravoolvan.cpp: olvan's analog register window
EmuDravoRegRows DravoRuvikRegisterRows();   // dravoruvik.cpp: Ruvik's tools and direct command sets
EmuDravoRegRows DravoRuvikBitBangRegisterRows();  // dravoruvik_bitbang.cpp: Ruvik's RDA window
EmuDravoRegRows DravoStatsRegisterRows();   // dravostats.cpp: statistics counters beyond the units'
EmuDravoRegRows DravoMemRegisterRows();     // dravomem.cpp: FIFO, descriptor cache, internal memories, ULT
EmuDravoRegRows DravoFlashRegisterRows();   // dravoflash.cpp: FLA, FLOP
EmuDravoRegRows DravoSarvoMacRegisterRows();  // dravosarvomac.cpp: the Sarvo family's MAC features
EmuDravoRegRows DravoOffloadRegisterRows();  // dravooffload.cpp: the IPsec engine's index registers
EmuDravoRegRows DravoSteerRegisterRows();     // dravosteer.cpp: receive steering, interrupt masks
EmuDravoRegRows DravoMbxRegisterRows();       // dravombx.cpp: the PF side of the VF mailboxes
EmuDravoRegRows DravoSriovRegisterRows();     // dravosriov.cpp: the indirect VF configuration access

}  // namespace emu
