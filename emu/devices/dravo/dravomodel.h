// The emulated 10G adapter ("model=dravo"): one model per PCI function, sharing the adapter's NVM, flash
// and firmware semaphore registers with the other functions of its segment, bus and device
// (dravostate.h). The generation (olvan, nerit, Tovik, Sarvo, SarvoEM_x, SarvoEM_a, Ruvik, PF or VF)
// follows from the device ID's MAC type in the device-ID table (EmuDravoVariant); a device ID that is
// no 10G device refuses the line.
//
// Roads to the registers, all reaching the same registers:
//   BAR 0, the register window: 0x20000 bytes (the Sarvo family 0x40000, Ruvik 0x100000); past it
//     reads answer all ones and writes are lost
//   the CSR window in PCI configuration space (Tovik and the Sarvo family: address register at 0x98,
//     data register at 0x9C; Ruvik 0xF8 and 0xFC; olvan and nerit have none): writing a register
//     offset with bit 31 set to the address register shows the register in the data register (the
//     register is read then, with the effects of a read); writing the data register while bit 31 is
//     set writes the register
//   the I/O BAR (the line's barN=io:PORT:SIZE, at least 8 ports): the address port at +0 takes an
//     offset, the data port at +4 reads or writes that register; without an io BAR on the line the
//     function has no I/O ports
//   the base driver's register transactions (configuration bits 0-11 = 0x100, 4 bytes, command 11
//     read, 12 write)
// The MSI-X table (0x4000 bytes, zero until written) is the second memory BAR (olvan the third; a
// 64-bit BAR counts once). Capabilities where the
// family reads them: e.g. caps=pm,msi@0x50,msix@0x70,pcie@0xA0 places the MSI-X control word at 0x72
// and the PCI Express capability at 0xA0 (device status 0xAA, link status 0xB2, device control 2
// 0xC8); olvan reads its MSI-X control word at 0x62 (msix@0x60).
//
// Registers of the core (other registers hold what was written; the concerns' rows: dravoregs.h):
//   0x00000 CTRL: bit 26 (software reset) and bit 3 (link reset) clear themselves at once and return
//     the function's registers to their power-on values, with receive-address entry 0 (0x05400,
//     0x05404, bit 31 valid) loaded from the NVM's MAC address of the function's LAN port; bit 2
//     (primary disable) clears STATUS bit 19 (unless primary_disable takes it)
//   0x00008 STATUS: bits 3:2 the LAN port (the PCI function, bit 0 inverted with lan_swap=1), bit 19
//     primary enable status
//   the LAN-function register (0x10150; table E 0x15FEC): bit 30 set with lan_swap=1
//   EEC (0x10010; table E 0x15FF8): bit 8 (EEPROM present) unless eeprom_present=0
//     olvan and nerit PFs: bits 0-3 and 6-7 the SPI EEPROM's pins and its request/grant (dravonvm.cpp)
//   FWSM (0x10148; table E 0x15F74): the adapter's fwsm value at power-on
//   0x042A4 LINKS (read-only): the line's links value (on nerit with a link partner: dravolink.h)
//   0x042D0: bit 0 (manageability veto) with mng_veto=1 (read-only)
//   0x05010: takes what is written (0 at power-on); with probe_writable=0 it keeps its value
//   0x110F4 (nerit, Tovik; read-only): bits 10:8 the flash size (64 KiB << n), bit 13 (whole size
//     usable); 0 with flash_window=0
//   0x11048 (the Sarvo family, Ruvik; read-only): bits 8:6 the flash size, bit 2 (whole size usable),
//     bit 3 (exposed); 0 with flash_window=0
//   the Sarvo family's MAC features (dravosarvomac.cpp): DMA coalescing 0x02400 and its thresholds
//     0x03300 (8), maximum frame size 0x04268 (1518 bytes at power-on), EEE 0x043A0, pruning
//     0x050B0/0x050B4, 0x02F00, 0x05818, and the malicious-driver queue flags 0x08130 and 0x02FB0 (4
//     each, cleared by writing 1); host-interface commands 0xDD (driver version and text) and 0xDE
//     (receive disable, dravosync.h), refused with fault_0xDD or fault_0xDE
//   the PF side of the VF mailboxes (0x04B00, 0x13000, 0x00710, 0x00700; nerit 0x00600, 0x001C0) and
//     the emulated VF driver a test posts, reads and acknowledges with (dravombx.h)
//   the VFs' side: their mailbox control 0x04C00 and control 0x00300 as the VF reaches them, their
//     counters, and a PF responder answering their messages (dravovf.h; vf_cts_ms=N)
//   SarvoEM_a's feature-configuration and immediate-field modules (words 0x49, 0x4E) and host-interface
//     command 0x3A writing them (dravosarvoem.h), refused with fault_0x3A
//
// Keys of a function line (numbers as in emupci.h; a value out of range refuses the machine):
//   Adapter-wide; the first function of the adapter decides them:
//   flash_size=BYTES          64 KiB to 8 MiB, a power of two (default 1 MiB; the Sarvo family and
//                             Ruvik 2 MiB); Ruvik: 8 or 16 MiB, the size of its firmware's NVM image
//                             (dravoruvik_image.h; default 8 MiB), the flash-exposure field at most 8 MiB
//   flash_window=0            the flash-exposure register shows no flash in BAR 0
//   flash_id=ID               the serial flash chip's JEDEC id, first byte high (default 0xEF40, a chip
//                             family of the flash chip table); flash_capacity=BYTE its third id byte
//                             (default log2 of the size); the chip, FLA and the window: dravoflash.h
//   flash_bar_size=BYTES      the size the flash-exposure register announces, 64 KiB to 8 MiB, a power
//                             of two (default the chip's size); flash_bar_whole=0 clears its
//                             whole-size bit (0x110F4 bit 13, 0x11048 bit 2)
//   fwsm=VALUE                the firmware semaphore register (FWSM) at power-on (default 0)
//   hif_enabled=0             the host interface's enable bit (0x15F00 bit 0) reads clear
//   pba_string=TEXT           the part number is stored as a string block holding TEXT (at most 62
//                             characters; default: the legacy words 0x1234 0x5678, "123456-078")
//   hif_answer_us=US          host-interface commands are answered US microseconds of virtual time
//                             after the command bit is set (default 10; 0: at the write; dravosync.h)
//   update_behavior=N         the Sarvo family's update behaviour, reply byte 4 of command 0x39 (default
//                             1; dravohif_flash.cpp)
//   opt_in=1                  the firmware supports opt-in (bit 0 of reply byte 4 of command 0x3C)
//   fw_apply_ms=MS            command 0x38 makes the update counter 0x15F40 grow MS ms of virtual time
//                             later (default 20)
//   eeprom_words=N            the NVM's words: 64 to 0x8000, a power of two (default 0x800); on Tovik
//                             and the Sarvo family the shadow RAM, at most one flash bank (0x800 and
//                             0x2000 words), loaded from the active bank (dravostate.h)
//   eeprom_address_bits=8|16  olvan and nerit: the SPI EEPROM's address width (default 16; 8 only
//                             with at most 256 words); EEC bit 10 shows 16 (dravonvm.cpp)
//   eeprom_page_words=N       olvan and nerit: the SPI EEPROM's write page, 1 to 128 words, a power
//                             of two (default 32)
//   sfp_init_list=1           olvan: the NVM image carries an SFP initialisation-script list
//                             (dravoolvan.h)
//   nvm_image=1               olvan, nerit and Tovik: the NVM holds the image builder's layout
//                             (dravoimage.h: address blocks, versions, the manageability firmware)
//   Per function:
//   fla_firmware=0|1          FLA bit 6 (the firmware owns the flash) at power-on (default set on the
//                             Sarvo family, clear elsewhere)
//   fla_grant_reads=N         FLA's grant shows N reads after the request (default 0)
//   lan_swap=1                the LAN-function register's bit 30: PCI functions 0 and 1 swapped
//   eeprom_present=0          EEC bit 8 clear
//   links=VALUE               LINKS (default 0x70000000: link up, speed field 3); once the line has
//                             wire= or the port is plugged in, link up and speed follow the wire
//                             (dravolink.h)
//   mng_veto=1                0x042D0 bit 0 set
//   probe_writable=0          0x05010 takes no writes
//   phy=copper|tn|nl|none     the port's MDIO PHY (default: copper on the copper devices, tn on olvan's;
//                             dravophy.h; tn: dravoolvan.h; nl: dravonlphy.h; aq, with phy_flash:
//                             dravosarvoem.h)
//   tn_link=0                 the tn PHY reports no link (dravoolvan.h)
//   analog_powered_down=1     olvan: the analog blocks start powered down (dravoolvan.h)
//   nl_link=up|down|fault     the nl PHY's link (default up); nl_link_after_ms=N: down until N ms
//   nl_i2c_busy_reads=N       the nl PHY's I2C bridge reads in progress N times per read (default 1)
//   phy_addr=N                its MDIO address 0-31 (default 0); every other address reads all ones
//   phy_id=VALUE              its identifier registers 1.2 and 1.3 (default 0x01540200)
//   mdio_busy_us=US           an MDIO command stays busy US microseconds of virtual time (default 0:
//                             done by the next read of MSCA)
//   sb_busy_reads=N           the sideband control register reads busy N times per transaction
//   module=KIND               the module in the cage on the I2C lines (default none; dravoi2c.h)
//   module_oui=VALUE          its vendor OUI (default the maker's)
//   i2c_stretch=N             the module stretches each clock pulse over N reads of the line register
//   emc_temp=N                nerit: the EMC temperature sensor's reading (dravonerit.h; with
//                             thermal_sensors=N, thermal_block=0, lesm=1, fw_patch_version=N)
//   sq_level=N, sq_amplitude=N, sq_settle_ms=N   nerit: the receiver's measurement block (dravosq.h)
//   i2c_combined=ADDR         a combined-protocol register device at that 8-bit address on the
//                             cage's lines (default none; dravoi2c.h)
//   fiber_link=none|10g|1g|both   nerit: a multispeed fiber partner linking at those speeds (dravolink.h);
//                             on the wire: the rates the module runs at
//   rate_select=hard|soft     nerit: the module's rate selected by ESDP pins or its 0xA2 bytes 110/118
//   backplane_link=none|up|nokr   nerit: a backplane partner: never links; links; links without KR;
//                             on the wire: what limits the modes AUTOC offers
//   The embedded Sarvo designs (dravosarvoem.h): mng_if_sel=VALUE (NW_MNG_IF_SEL at power-on),
//   retimer_scratch=VALUE, retimer_ready_ms=N (the x-SFP retimer), ext_phy_part=VALUE (the a-SFP
//   external PHY, phy=sfp_ext), fw_phy_id=VALUE, fw_phy_speeds=BITS, fw_phy_partner_pause=N,
//   fw_phy_overtemp=0|1 (the a-1G-T designs' firmware PHY)
//   Ruvik's command sets and firmware (dravoruvik.h): csr=0, aci=0, aci_polls=N, mailbox_owner=WORD,
//   mailbox_claim_age=SECONDS, mailbox_claim_time=SECONDS, fw_state=BYTE, rda_error_code=N, and the
//   100G firmware's keys (halvmodel.h)
//   Ruvik's NVM image (dravoruvik_image.h): valid_bank=, bank_bits=, nvm_version=, map_version=,
//   etrack=, inactive_nvm_version=, inactive_etrack=, orom_version=, inactive_orom_version=,
//   civ_offset=, netlist_id=
//   fwcap_ID=N[/LOGICAL[/PHYSICAL]]: a capability element the firmware lists (dravoruvik.h)
//   The port on the emulated wire (physical functions; dravodata.h): wire=, cable_delay_ns=,
//   port_speeds=, link_up_delay_us= and the wire's fault keys link_flop, wire_drop, wire_corrupt,
//   wire_stranger (emuwire.h); LINKS' link and speed follow the port's link (dravolink.h), and the
//   port offers only what the partner line, the module's rate, AUTOC, the copper PHY or Ruvik's PHY
//   types allow; AUTOC and PHY auto-negotiation restarts restart its link
//   the PCI identity and revision are the line's (vendor=, device=, revision=, ...: emupci.h)
//   ipsec_busy_reads=N        the IPsec index registers' store and load bits read set N reads after
//                             the write (default 1, at most 1000; dravooffload.h)
//   sriov=TOTALVFS (with sriov_offset=, sriov_stride=, sriov_device=; emupci.h): the SR-IOV
//   capability at 0x160; setting its VF enable adds the VF functions to the bus ("model=dravo_vf",
//   vf_parent=), clearing it removes them; 0x11088/0x1108C reach a VF's configuration space
//   (dravosriov.h)
//   The IEEE 1588 clock (0x08C00-0x08C20, 0x05188, 0x051A4, 0x051A8, 0x051E8; dravotimesync.h): a
//   system time on the virtual clock and the stamps of PTP frames, latched until read; no keys
//
// The NVM words (the EEPROM or shadow RAM, dravonvm.cpp: pointer words 6, 9 and 10; each port's MAC
// address 00:A0:C9:BB:DD:0P in its LAN core block) and the flash are kept in the emulated root's store
// (emustore.h; sections "nvm" and "flash"), read at start when present; a damaged file is reported on
// standard error and not used.
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N, default
// every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   window_fault        reads through BAR 0                   ones: the read answers all ones (the
//                                                             other roads still reach the registers)
//   csr_fault           CSR-window accesses (each address     silent: the data register reads 0, a
//                       write with bit 31 starts one)         write is lost
//   primary_disable     primary disable requests (CTRL        stuck: STATUS bit 19 stays set;
//                       writes with bit 2 set)                pending: and the PCI Express device
//                                                             status (0xAA) reads bit 5 (transactions
//                                                             pending); both for primary_stuck_us
//                                                             (default: until a reset)
//   reset_fault         software and link resets (CTRL       stuck: the reset bits read set and
//                       writes with bit 26 or bit 3)          nothing is reset
//   store_end           the adapter's store file writes       end: the process ends (as when killed)
//                       (emustore.h); adapter-wide            halfway through the write
//   fault_0xCC          host-interface commands of that       a status byte (e.g. 0x80 try again);
//                       command byte (e.g. fault_0x0A,        "noanswer" (the command bit never
//                       fault_0xDE); adapter-wide             clears); "badlength" (the reply's
//                                                             length byte reads 0xFF)
//   smbi                reads of SWSM; adapter-wide           held: SMBI reads set (another driver
//                                                             holds it)
//   swfw_firmware       the adapter's start (one occasion)    held: the firmware holds the SW_FW_SYNC
//                                                             bits swfw_firmware_bits (default 0x20)
//                                                             for swfw_firmware_ms (default: for
//                                                             ever)
//   swfw_stale          the adapter's start (one occasion)    left: SW_FW_SYNC starts with the bits
//                                                             swfw_stale_bits (default 0x1) set, as a
//                                                             driver that died holding them leaves it
//   mdio_fault          MDIO commands started (MSCA writes    stuck: the command never completes (the
//                       with bit 30; dravophy.h)              busy bit stays set)
//   phy_reset_fault     PHY resets (4.0 writes with bit 15)   stuck: the reset never completes (4.0
//                                                             bit 15 reads set, 1.0xCC02 bits 1:0 clear)
//   phy_advert_fault    the copper PHY's auto-negotiation     ignored: the port keeps offering what
//                       restarts on the wire (dravophy.h)     it offered before (the link restarts)
//   sb_fault            sideband transactions (0x11144        stuck: bit 31 stays set; error: bits
//                       writes); adapter-wide                 19:18 read 1 and bits 27:20 0x2A
//   eerd_fault          EERD commands (writes with start)     slow: done after three reads; never:
//                                                             never done
//   eewr_fault          EEWR commands (writes with start)     slow: done after three reads; never:
//                                                             never done, nothing written
//   eerd_word_N         EERD reads of word N (after the       zero: the read answers 0
//                       word's wrap at the NVM's size)
//   flash_update        Tovik commits (EEC bit 23 written)    never: EEC bit 26 (done) stays clear,
//                                                             nothing committed
//   fw_auth             host-interface command 0x34 (module   refused: the reply status fails and the
//                       authentication); adapter-wide         pointer words stay as they are
//   fw_apply            host-interface command 0x38 (apply    never: the update counter 0x15F40 never
//                       the new firmware); adapter-wide       grows
//   fla_grant           flash access requests (FLA writes      never: the grant (bit 5) never shows and
//                       setting bit 4; dravoflash.h)          the pins stay off the chip
//   fla_busy            reads of FLA                          stuck: bit 30 (busy) reads set
//   eec_grant           EEPROM access requests (EEC writes    never: the grant (bit 7) never shows and
//                       setting bit 6; olvan, nerit)          the pins stay off the EEPROM
//   eeprom_status       the SPI EEPROM's status reads (0x05   busy: the status answers write in
//                       frames; olvan, nerit); adapter-wide   progress
//   bypass_status       status reads of a bypass device's     stale: the answer's bit 2 (current)
//                       controller (dravobypass.h)            reads clear
//   i2c_noack           bytes the master sends on the cage's  noack: the byte is not acknowledged
//                       I2C lines after a start (dravoi2c.h)  (noack:1@4: no acknowledge on byte 5)
//   i2c_stuck           the function's start (one occasion)   clock: the clock line held low; data:
//                                                             the data line stuck low
//   i2c_grant           shared I2C bus requests (ESDP bit 0   never: the grant (ESDP bit 1) never
//                       set; nerit QSFP; dravonerit.h)        shows for that request
//   nl_i2c_fault        the nl PHY's I2C bridge commands      stuck: the status reads in progress for
//                       (dravonlphy.h)                        ever; error: the status reads failed
//   pipeline_restart    AUTOC writes with bit 12 (restart;    never: the pipeline does not restart
//                       dravolink.h)                          (0x042B0 bits 19:16 stay as they were)
//   direct_fault,       Ruvik: commands started on the        stuck, stalled, noresult, badopcode
//   tools_fault         direct or tools set (dravoruvik.h)    (dravoruvik.h)
//   direct_busy,        Ruvik: reads of the set's control     busy: bit 1 reads set
//   tools_busy          register while bit 1 is clear
//   claim_rewrite       Ruvik: host writes of 0x8200C          rewritten: the claim time another
//                                                             program wrote (written value plus 1)
//   resource_refuse     Ruvik: resource requests (0x0008)      refused: return code 1, no time left
//   tools_off           Ruvik: reads of 0x82044                off: bit 0 reads clear
//   rda_fault           Ruvik: RDA window accesses started    busy, error, badlength, code
//                       (adapter-wide; dravoruvik.h)          (devices/emubitbang.h)
//   bitbang_busy_fault  Ruvik: programs and erases of the     stuck: the write in progress never
//                       bit-banged chip (adapter-wide)        ends
//   retimer_reset       x-SFP retimer resets (the port        never: the reset status 0x181 never
//                       expander's pin released;             reads 1
//                       dravosarvoem.h); adapter-wide
//   retimer_eeprom      x-SFP retimer resets; adapter-wide    unloaded: the EEPROM status 0x5001 reads
//                                                             bit 0 clear
//   tx_writeback        transmit ring walks with descriptors   never: no done bit and no head
//                       (dravodata.h)                         write-back are written
//   rx_ring             frames arriving for a receive queue    full: the ring is taken as full and
//                       (dravodata.h)                         the frame dropped
//   frames_lost         every frames_lost_every-th frame       lost: the frame is lost; crc: it is
//                       reaching the receive side (default    lost and counted as a CRC error
//                       1: each; dravodata.h)
//   loopback_unreached  writes of 0x04240 with bit 15 (MAC    stuck: the bit does not latch; the
//                       loopback; dravodata.h)                port does not loop
//   rx_length           frames written to a receive           long: the written-back length reads
//                       descriptor (dravodata.h)              0xFFFF
//   ipsec_index         IPsec table stores and loads (index   stuck: the busy bit never clears and
//                       register writes; dravooffload.h)      nothing is copied
//   ts_stamp            frames the clock would stamp, either   missing: the frame is not stamped
//                       way (dravotimesync.h)
//   stpl_init           Steerplan control writes (0x0EE00;     never: bit 3 (initialisation done)
//                       dravosteer.h)                         stays clear
//   stpl_command        Steerplan commands (0x0EE2C writes     stuck: bits 1:0 never clear
//                       with bits 1:0 set)
//   pool_queue          frames the pools steer (dravosteer.h) wrong: the frame lands on the next
//                                                             queue
//   dcb_queue           frames the traffic classes steer      wrong: the frame lands on the next
//                       (dravoofltest.h)                      queue
//   dcb_tx_N            frames sent on a transmit queue of    lost: the class's arbiter loses the
//                       class N (0-7) while the classes       frame
//                       steer (dravoofltest.h)
//   nfs_bit             frames classified while the NFS       wrong: the NFS bit is inverted
//                       field is on
//   fc_crc              FCoE frames sent with CRC insertion   wrong: one CRC bit is inverted
//   csum_bit            frames given an IPv4 or SCTP check    wrong: the error bit is inverted;
//                       mark on receive                       unchecked: the checked and error bits
//                                                             stay clear
//   vf_reset            VF resets (0x00300 + 4a bit 26;       stuck: the VF's reset-in-progress bit
//                       dravovf.h)                            stays set
//   vf_reset_reply      VF reset messages                     refused: answered 0x40000001
//   vf_request          VF address, multicast and VLAN        refused: answered with 0x40000000
//                       messages
//   vf_ack              messages a VF posts                   never: neither acknowledged nor answered
//   reg_stuck_0xOFFSET, fifo_fault, ecc_fault, shadow_bank, autoload_fault: the register and memory
//                       tests' knobs (dravoregtest.h)
//   irq_latch, irq_deliver, irq_autoclear, fan: the interrupt and alarm tests' knobs (dravoirqtest.h;
//                       with the key overtemp=1)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/dravo/dravoflash.h"
#include "devices/dravo/dravonvm.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"
#include "emudevice.h"

namespace emu {

struct EmuPciFunction;
class EmuPciBus;
class EmuDravoRuvik;
struct EmuDravoDataState;
struct EmuDravoOffloadState;
struct EmuDravoTimesyncState;
struct EmuDravoRegTestState;
struct EmuDravoIrqTestState;

class EmuDravoModel : public EmuDeviceModel {
public:
    EmuDravoModel(EmuHost& host, EmuPciFunction& function);
    ~EmuDravoModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void ConfigWritten(uint32_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // A register as software reads and writes it, whatever the road (offsets inside the window).
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    // A register's current value (no side effects), and a raw store (tests, damage).
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    // The function's register file, for the concerns' hooks (pulses, power-on values).
    EmuRegFile& Regs() { return Regs_; }

    EmuDravoAdapter& Adapter() { return *Adapter_; }
    const EmuDravoVariant& Variant() const { return Adapter_->Variant; }
    // The LAN port the function serves (STATUS bits 3:2).
    uint32_t LanPort() const { return LanPort_; }
    EmuHost& Host() { return Host_; }
    // Expires when the model goes (events scheduled on the virtual clock check it).
    std::weak_ptr<bool> AliveToken() const { return Alive_; }
    EmuPciFunction& Pci() { return Pci_; }

    // Every register row of the model, from the tables of its concerns (built once; it refuses two
    // rows on one register).
    static const EmuRegIndex<EmuDravoModel>& RegisterIndex();

    // Knobs (the model header's table).
    EmuFaultKnob WindowFault;
    EmuFaultKnob CsrFault;
    EmuFaultKnob PrimaryFault;
    EmuFaultKnob ResetFault;  // reset_fault: stuck
    uint64_t PrimaryStuckNs = 0;  // 0: until a reset
    bool ProbeWritable = true;
    EmuDravoFlashAccess FlashAccess;  // FLA's grant, erases and knobs, the window's writes (dravoflash.h)
    // The BAR register of the flash window: olvan's second memory BAR, BAR 0 otherwise.
    int FlashWindowBar() const { return FlashBar_; }
    EmuDravoNvm Nvm;  // the NVM concern's commands, commits and knobs (dravonvm.cpp)
    // Ruvik physical functions: the command path in front of the firmware (dravoruvik.h); null otherwise.
    std::unique_ptr<EmuDravoRuvik> Ruvik;
    // The data path: the port on the wire, the rings and the loop sources (dravodata.h).
    std::unique_ptr<EmuDravoDataState> Data;
    // The IPsec engine's tables and index registers (dravooffload.h).
    std::unique_ptr<EmuDravoOffloadState> Offload;
    // The IEEE 1588 clock and its packet stamps (dravotimesync.h).
    std::unique_ptr<EmuDravoTimesyncState> Timesync;
    // The register and memory tests' view: stuck bits, ECC, their knobs (dravoregtest.h).
    std::unique_ptr<EmuDravoRegTestState> RegTest;
    // The interrupt tests' causes, messages and alarms (dravoirqtest.h).
    std::unique_ptr<EmuDravoIrqTestState> IrqTest;
    // The BAR register of the MSI-X table; -1: none.
    int MsixBar() const { return MsixBar_; }
    // The packed locations of the VFs the PF put on the bus (dravosriov.h).
    std::vector<uint32_t> VfLocations;

    // What happened.
    uint32_t Resets = 0;  // software and link resets through CTRL
    uint32_t LinkResets = 0;  // of them, link resets alone (bit 3 without bit 26)
    uint32_t CsrAccesses = 0, IoAccesses = 0, BaseDriverAccesses = 0;

private:
    static const EmuDravoRegRow kModelRegisters[];
    static EmuDravoRegRows ModelRegisterRows();
    // The registers' power-on values and receive-address entry 0 from the NVM.
    void Reset();
    void ControlWritten(uint32_t value);
    bool PrimaryEnabled() const;
    void SetTransactionsPending(bool on);
    // The BAR register of the line's first I/O BAR, and of its memory BAR of an ordinal; -1: none.
    int IoBar() const;
    int MemoryBar(int ordinal) const;

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    std::shared_ptr<EmuDravoAdapter> Adapter_;
    uint32_t Function_ = 0;
    uint32_t LanPort_ = 0;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuDravoModel> Found_;
    std::vector<uint8_t> Msix_;  // empty (all zero) until its first write
    uint32_t IoAddress_ = 0;     // the I/O address port
    bool CsrSilent_ = false;     // csr_fault took the CSR-window access under way
    int MsixBar_ = -1, IoBar_ = -1, FlashBar_ = 0;
    uint64_t PrimaryStuckUntilNs_ = 0;
    std::shared_ptr<bool> Alive_;
};

// Registers the "dravo" model with the bus.
void RegisterDravoDeviceModel(EmuPciBus& bus);

}  // namespace emu
