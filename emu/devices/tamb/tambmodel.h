// The emulated gigabit adapter ("model=tamb"): one model per PCI function, sharing the adapter's NVM
// words and semaphore register with the other functions of its segment, bus and device
// (tambstate.h). One model serves the whole family: its personality (MAC type 1-40 as the shared
// code numbers them, group, media, PHY family and identifier, NVM kind and size) comes from the
// device ID's module-0 row of the device-ID table (src/kopdeviceids.h) and the line's keys.
//
// Roads to the registers, all reaching the same registers:
//   BAR 0, the register window: 0x20000 bytes; past it reads answer all ones and writes are lost
//     (but for the flash window that flash_config= opens there: tambflash.h)
//   the I/O BAR (the line's first barN=io:PORT:SIZE): the address port at +0 takes an offset, the
//     data port at +4 reads or writes that register; without an io BAR the function has no ports
//   the base driver's register transactions (configuration bits 0-11 = 0x100, 4 bytes, command 11
//     read, 12 write)
// The flash BAR is the second memory BAR: the flash chip's bytes (tambflash.h); without a chip it
// reads all ones and loses writes.
// The third memory BAR, with an MSI-X capability, holds the MSI-X table (tambirqtest.h).
// PCI-X: a line with caps=pcix@0xE4 places the capability where the family reads its command
// (0xE6) and status (0xEA) words; the model makes the command word's bits 3:2 (maximum memory read
// byte count) writable and puts pcix_max_read=N (0-3, default 0) into the status word's bits 22:21
// (bits 6:5 of word 0xEA).
//
// Registers of the core (other registers hold what was written; the PHY side: tambphy.h; the link
// bits of CTRL and STATUS, TXCW and RXCW: tamblink.h; the oket group's older layout, where 26
// registers sit at other offsets, among them receive-address entry 0's low register: tambolder.h):
//   0x0000 CTRL: bit 26 (reset) clears itself at once and returns the function's registers to their
//     power-on values with receive-address entry 0 loaded (MAC types 9 and 10: only through the I/O
//     window, tambparv.h); bit 2 (primary disable) clears STATUS bit 19 (unless primary_disable
//     takes the request)
//   0x0004 CTRL's duplicate on MAC types 6 and 8 (reads CTRL, a write acts as one to CTRL); on the
//     other types it holds what was written
//   0x0008 STATUS (read-only): bits 3:2 the LAN port (the PCI function), bit 19 primary enable
//     status, bits 11-15 the bus: bus=pci|pcix (bit 13), bus_speed=N (PCI-X 0-3 in bits 15:14; PCI 0-1
//     in bit 11, 66 MHz), bus_width=32|64 (bit 12)
//   0x0010 EECD: bit 9 (automatic read done; on tula the EEPROM's size) reads set from auto_read_us
//     microseconds of virtual time after power-on or a reset (default 0), unless auto_read takes the
//     read; the EEPROM's pins and the NVM registers EERD, EEWR and CTRL_EXT: tambnvm.h
//   0x0018 CTRL_EXT: power-on value ctrl_ext=VALUE (default 0; ORed into the bits the group sets,
//     such as the brindo link mode), which a reset brings back, as from the NVM
//   0x00C0 ICR: cleared by reading; bit 2 set on a link change (tambdata.h)
//   0x00D0 IMS: a write sets mask bits, a read shows the mask; 0x00D8 IMC: a write clears them
//   0x1000 PBA: bits 5:0 the receive share in KB as written; bits 21:16 the transmit share: as
//     written when the write names one, else the rest of the 64 KB packet buffer (power-on 48 KB
//     receive, 16 KB transmit; fesk: tambparv.h)
//   0x4000-0x414C the statistics: cleared by reading; a write sets one; the data path counts its
//     traffic in them (tambdata.h)
//   the transmit and receive rings, loopbacks and receive filtering: tambdata.h (offloads, pools
//     and the VLAN filter of the extended and advanced descriptors: tambdesc.h)
//   0x5400/0x5404 receive-address entry 0: the port's MAC address from the NVM (words 0-2, the
//     last byte's low bits flipped by the port; bit 31 of 0x5404 valid) at power-on and reset
//   0x5B50 the semaphore register (adapter-wide): a read that finds bit 0 clear answers it clear
//     and sets it; bit 1 is set by a write unless the firmware holds it (sem_firmware); writes of 0
//     clear either bit
//   0x5B54 FWSM (read-only): fwsm=VALUE (adapter-wide, default 0)
//
// Keys of a function line (numbers as in emupci.h; a value out of range refuses the machine):
//   Adapter-wide; the first function of the adapter decides them:
//   mac_type=N            the shared code's MAC type, 1-40 (default the device ID's row's, a replaced
//                         ID's substitute's; 4, a tula port, for an ID without a row); its group gives
//                         the defaults below
//   media=copper|fibre|serdes  the port's media (default fibre on the oket group; otherwise by the
//                         row's roles: the tula fibre and SerDes IDs; copper otherwise)
//   phy=none|m88|rux|vuz|rulo|pemq|wyt  the PHY family (default by group: tula, rimba, tovremlan
//                         and brindo m88; parv and dromi rux; chipset LAN vuz for MAC types 19-21,
//                         rulo above; Yelk pemq; Frusk wyt; oket and virtual functions none)
//   phy_id=VALUE          the PHY identifier, registers 2 and 3 (default by group: tula 0x01410C20,
//                         rimba 0x01410C50 or 0x01410C30, parv and dromi 0x02A80380, tovremlan
//                         0x01410CA0, chipset LAN 0x01410CB0 (19-21), 0x004DD040 (22) or 0x01540050,
//                         brindo 0x01410DD0, Yelk 0x01410C00, Frusk 0x67C9DC00)
//   phy_addr=N            the PHY's MDIO address, 0-31 (default 1; vuz and rulo answer at 1 and 2;
//                         the Frusk part's wyt at 0, where its MDICNFG sends MDIC at power-on)
//   nvm=eeprom|flash      where the NVM lives (default eeprom; chipset LAN flash)
//   eeprom_words=N        the NVM's words, 64 to 0x8000, a power of two (default 64)
//   fwsm=VALUE            FWSM
//   Per function:
//   bus=, bus_speed=, bus_width=, auto_read_us=N (at most 1000000), pcix_max_read=N, ctrl_ext=VALUE:
//   above
//   i2c=sfp|phy, sfp_id=BYTE, sfp=present|absent, leds=VALUE, mphy_locked=1, lan_queues=1|2: tambphy.h
//   zelt_mode=N: tambzeltan.h
//   wire=, port_speeds=, link_up_delay_us=, pause=, an_delay_us=, partner_cfg=: tamblink.h
//   mng_cookie=, mng_vlan=, hicr=, manc=, mng_delay_us=; knobs host_if_fault, flex_busy: tambmng.h
//   eeprom=, eeprom_address_bits=, eeprom_page=, and the default image's pba=, nvm_led=, nvm_fc=,
//   serdes_amplitude=, phy_class=: tambnvm.h
//   reset_io_only=: tambrimba.h (the rimba group's MDIO pins, PHY reset line, signal bit, VLAN table)
//   cable_agc=; knob idle_error (parv ports): tambparv.h
//   tdr_noise=, tdr_dc=; knobs tdr_a .. tdr_d (the rux PHY's reflection captures): tambsunta.h
//   flash=, flash_size=, flash_grant_us=, flash_config= and the chip's keys; knob flash_grant: tambflash.h
//   extcnf=, extcnf_size=, phy_access=, indirect_us=, pm_state=, pm_stuck=; knobs swflag_busy,
//   swflag_lost, indirect (chipset-LAN ports): tambmokv.h
//   mokv_bank=, mokv_bank_kwords=, mokv_region=, mokv_erase_block=, mokv_descriptor=, mokv_flash_size=,
//   mokv_chip_id=, mokv_chip_legacy_id=, mokv_id_opcodes=; knobs mokv_cycle, mokv_ss_cycle, mokv_erase:
//   tambmokvflash.h (chipset LAN)
//   swfw_firmware=: tambsync.h (SW_FW_SYNC 0x5B5C)
//   link_mode=, mdicnfg=, cfg_done=, pcs_lstat=, thermal=, emc=, emc_temp=, sfp_compliance=,
//   eecd_errors=: tambbrindo.h
//   the IEEE 1588 clock, its stamps and target time (0xB600-0xB6F8; no keys): tambclock.h
//   flashless=, flash_bank=, flash_bytes=, flash_chip_id=, flash_jedec=, flash_security=, pll_unlocked=, power_state=, pm_stuck=,
//   fw_update=, fw_auth=, fw_auth_ms=;
//   knobs invm_ready, flash_update, srwr_fault: tambyelk.h (Yelk and Frusk parts)
//   the packet buffer's windows, region sizes and descriptor caches (no keys): tambfifo.h
//   knobs vf_ack, vf_request, vf_reset_reply, vf_pf_reset: tambvfmbx.h (PFs with a VF mailbox)
//   knobs reg_stuck_OFFSET, phy_stuck_REG; implemented bits and the later parts' power-on values:
//   tambregtest.h
//   knobs irq_latch, irq_deliver, irq_auto_clear; the cause set register 0xC8, the extended causes
//   and the MSI-X table: tambirqtest.h
//   receive checksum verdicts, DMA coalescing 0x2508 and 0x3F1C, knob dmac_hang: tambofltest.h
//   cb_filter=; knob cb_drop; the circuit-breaker filter's blocks: tambcbtest.h
//   the QAV scheduling of the Yelk and Frusk parts' four transmit queues; knob qav_rate_Q: tambqav.h
//
// The NVM words are kept in the emulated root's store (emustore.h; section "nvm"), read at start
// when present; a damaged file is reported on standard error and not used.
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N, default
// every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   window_fault        reads through BAR 0                   ones: the read answers all ones
//   io_fault            reads of the I/O data port            ones: the read answers all ones
//   primary_disable     primary disable requests (CTRL        stuck: STATUS bit 19 stays set until
//                       writes with bit 2 set)                the bit is cleared or a reset
//   auto_read           reads of EECD                         never: bit 9 reads clear
//   sem_smbi            reads of 0x5B50; adapter-wide         held: bit 0 reads set and the read
//                                                             takes nothing (another agent holds it)
//   sem_firmware        writes of 0x5B50 setting bit 1;       held: bit 1 does not stick (the
//                       adapter-wide                          firmware holds the semaphore)
//   mdic_fault          MDIC commands (writes)                never: ready never shows, nothing is
//                                                             carried out; error: ready with the
//                                                             error bit 30; echo: ready with the
//                                                             next register number in bits 20:16
//   i2c_fault           I2CCMD commands (writes)              never: ready never shows; error: ready
//                                                             with the error bit 31, nothing done
//   mphy_busy           reads of the mPHY control register    busy: bit 16 reads set
//   store_end           the adapter's store file writes       end: the process ends (as when killed)
//                       (emustore.h); adapter-wide            halfway through the write
//   eeprom_grant, eeprom_write, eeprom_status, eerd_fault: tambnvm.h
//   eec_present=, nvm_checksum=, sector_commit=, commit_busy_polls=; knob shadow_commit: tambnvmtest.h
//   rx_error: tambdata.h
//   ipsec_busy: tamboffload.h
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/tamb/tambbrindo.h"
#include "devices/tamb/tambcbtest.h"
#include "devices/tamb/tambclock.h"
#include "devices/tamb/tambdata.h"
#include "devices/tamb/tambdesc.h"
#include "devices/tamb/tambdromi.h"
#include "devices/tamb/tambfifo.h"
#include "devices/tamb/tambflash.h"
#include "devices/tamb/tamblink.h"
#include "devices/tamb/tambmng.h"
#include "devices/tamb/tambmngtest.h"
#include "devices/tamb/tambmokv.h"
#include "devices/tamb/tambmokvflash.h"
#include "devices/tamb/tambnvm.h"
#include "devices/tamb/tambnvmtest.h"
#include "devices/tamb/tamboffload.h"
#include "devices/tamb/tambparv.h"
#include "devices/tamb/tambphy.h"
#include "devices/tamb/tambqav.h"
#include "devices/tamb/tambregs.h"
#include "devices/tamb/tambirqtest.h"
#include "devices/tamb/tambofltest.h"
#include "devices/tamb/tambregtest.h"
#include "devices/tamb/tambrimba.h"
#include "devices/tamb/tambsriov.h"
#include "devices/tamb/tambstate.h"
#include "devices/tamb/tambsunta.h"
#include "devices/tamb/tambsync.h"
#include "devices/tamb/tambvfmbx.h"
#include "devices/tamb/tambyelk.h"
#include "emudevice.h"

namespace emu {

struct EmuPciFunction;
class EmuPciBus;

class EmuTambModel : public EmuDeviceModel {
public:
    EmuTambModel(EmuHost& host, EmuPciFunction& function);
    ~EmuTambModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    void ConfigWritten(uint32_t offset, int width, uint32_t value) override;  // tambolder.cpp
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // A register as software reads and writes it, whatever the road (offsets inside the window).
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    // A register's current value (no side effects), and a raw store (tests, damage).
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    EmuRegFile& Regs() { return Regs_; }

    EmuTambAdapter& Adapter() { return *Adapter_; }
    const EmuTambPersonality& Personality() const { return Adapter_->Personality; }
    uint32_t LanPort() const { return LanPort_; }
    EmuHost& Host() { return Host_; }
    EmuPciFunction& Pci() { return Pci_; }

    // MAC types 6 and 8 answer at 0x4 as at CTRL (a reset arrives there); the others store 0x4.
    bool HasCtrlDuplicate() const { return Personality().MacType == 6 || Personality().MacType == 8; }

    // Every register row of the model, from the tables of its concerns (built once; it refuses two
    // rows on one register).
    static const EmuRegIndex<EmuTambModel>& RegisterIndex();

    // The PHY side (tambphy.h).
    std::unique_ptr<EmuTambPhyState> Phy;
    // The link (tamblink.h).
    std::unique_ptr<EmuTambLinkState> Link;
    // The manageability side (tambmng.h).
    std::unique_ptr<EmuTambMngState> Mng;
    // The firmware's self-test, mode bits and clock (tambmngtest.h).
    std::unique_ptr<EmuTambMngTestState> MngTest;
    // The NVM side (tambnvm.h).
    std::unique_ptr<EmuTambNvmState> Nvm;
    // The NVM tests' side: EECD bit 8, the checksum damage, the shadow-RAM sector view (tambnvmtest.h).
    std::unique_ptr<EmuTambNvmTestState> NvmTest;
    // The rimba group's own behaviour (tambrimba.h).
    std::unique_ptr<EmuTambRimbaState> Rimba;
    // The parv group's own side (tambparv.h); null on the other groups.
    std::unique_ptr<EmuTambParvState> Parv;
    // The flash side (tambflash.h).
    std::unique_ptr<EmuTambFlashState> Flash;
    // The data path (tambdata.h).
    std::unique_ptr<EmuTambDataState> Data;
    std::unique_ptr<EmuTambDescState> Desc;  // descriptor offloads and receive filters (tambdesc.h)
    // The chipset-LAN side (tambmokv.h); null on the other groups.
    std::unique_ptr<EmuTambMokvState> Mokv;
    // The chipset LAN's platform flash (tambmokvflash.h); null on the other groups.
    std::unique_ptr<EmuTambMokvFlashState> MokvFlash;
    // The dromi family's own side (tambdromi.h); null on the other groups.
    std::unique_ptr<EmuTambDromiState> Dromi;
    // The brindo family's side (tambbrindo.h); null on the other groups.
    std::unique_ptr<EmuTambBrindoState> Brindo;
    // The Yelk and Frusk parts' shadow RAM, flash, iNVM and power state (tambyelk.h); null elsewhere.
    std::unique_ptr<EmuTambYelkState> Yelk;
    // The packet buffer and descriptor caches (tambfifo.h).
    std::unique_ptr<EmuTambFifoState> Fifo;
    // The IEEE 1588 clock (tambclock.h).
    std::unique_ptr<EmuTambClockState> Clock;
    // The offload engines' tables (tamboffload.h).
    std::unique_ptr<EmuTambOffloadState> Offload;
    // The VF end of the mailbox and the PF responder (tambvfmbx.h); null without a PF mailbox.
    std::unique_ptr<EmuTambVfMbxState> VfMbx;
    // The SR-IOV side of a zaltu PF (tambsriov.h); made at the first write of its capability.
    std::unique_ptr<EmuTambSriovState> Sriov;
    // Implemented bits, later parts' power-on values and stuck bits (tambregtest.h).
    std::unique_ptr<EmuTambRegTestState> RegTest;
    // Software-raised interrupt causes and their messages (tambirqtest.h).
    std::unique_ptr<EmuTambIrqTestState> IrqTest;
    // Receive checksum verdicts and DMA coalescing (tambofltest.h).
    std::unique_ptr<EmuTambOflTestState> OflTest;
    // The circuit-breaker filter (tambcbtest.h); null on ports without one.
    std::unique_ptr<EmuTambCbTestState> CbTest;
    // The Yelk and Frusk parts' QAV transmit scheduling (tambqav.h).
    std::unique_ptr<EmuTambQavState> Qav;

    // Knobs (the header's table).
    EmuFaultKnob WindowFault, IoFault, PrimaryFault, AutoReadFault;
    uint64_t AutoReadNs = 0;
    uint64_t ResetAtNs() const { return ResetAtNs_; }  // the last power-on or reset

    // What happened.
    uint32_t Resets = 0;
    uint32_t IoAccesses = 0, BaseDriverAccesses = 0;
    std::vector<uint16_t> CommandWords;  // the PCI command register after each write of it

private:
    static const EmuTambRegRow kModelRegisters[];
    void Reset();
    void CtrlWritten(uint32_t value);
    void ControlWritten(uint32_t value);
    uint32_t StatusRead(uint32_t stored) const;
    uint32_t SemaphoreRead();
    void SemaphoreWritten(uint32_t value);
    int MemoryBar(int ordinal) const;

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    std::shared_ptr<EmuTambAdapter> Adapter_;
    uint32_t LanPort_ = 0;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuTambModel> Found_;
    uint32_t IoAddress_ = 0;
    bool WritingThroughIo_ = false;  // a write through the I/O BAR is under way
    int IoBar_ = -1, FlashBar_ = -1;
    uint64_t ResetAtNs_ = 0;     // the last power-on or reset, for the automatic read
    bool PrimaryStuck_ = false;  // primary_disable took the request under way
};

// Registers the "tamb" model with the bus.
void RegisterTambDeviceModel(EmuPciBus& bus);

}  // namespace emu
