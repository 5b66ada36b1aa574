// The emulated 40G adapter ("model=brak"): one model per PCI function, sharing the adapter's flash
// and firmware state with the other functions of its segment, bus and device (brakstate.h). The
// firmware answers admin commands posted on the PF and tools rings in DMA memory (brakqueues.cpp,
// brakfirmware.cpp) and, through the base driver, the NVM and admin-command requests of the
// driverless road (BaseDriverNvmAccess).
//
// Keys of a function line (numbers as in emupci.h; a value out of range refuses the machine):
//   Adapter-wide; the first function of the adapter decides them:
//   flash_size=BYTES          2 MiB or 4 MiB (default 4 MiB; the second generation also 8 MiB);
//                             reads past it fail on every road
//   blank=1                   the flash is blank (0xB6108 bit 6 clear, 0xB6100 bits 0 and 25 clear,
//                             all bytes 0xFF)
//   programming_mode=1        0x78E8C bit 0: direct flash access allowed
//   flash_window=0            0xBE484 bit 3 clear: the flash is not exposed at BAR 0 + 4 MiB
//   fw_version=MAJ.MIN        firmware version (default 8.5)
//   api_version=MAJ.MIN       admin-command API version (default 1.11)
//   fw_build=N                firmware build (default 0xC0DE)
//   recovery=MODE             recovery mode 0-4, shown in 0x83048 bits 16-23 as 0, 11, 12, 50, 51;
//                             in modes 1, 2 and 4 the firmware answers only the version, the
//                             capability lists, queue shutdown, the resource release and the
//                             register read and write commands (others: return code 1)
//   link_mode=VALUE           the feature entry 0xFFF1 of the built image (default 0x6403, 1x40G;
//                             the image offers 0x6403 "1x40G" and 0xF401 "4x10G")
//   npar=1                    the capability lists add capability 3 (NPAR enable) with number 1
//   nvm_owner_ms=MS           the NVM resource is held by another program for MS ms of the run
//   flex10_status=VALUE       partitioning: the device capabilities list capability 241 (enabled,
//                             mode 1) with this status; 0x0904 clears its bit 0
//   sr_WORD=VALUE             sets a shadow-RAM word of the built image (e.g. sr_0x2B=0x2FFF); the
//                             checksum word is made to match unless the line sets it too
//   spi_busy_ms=MS            second generation: the SPI controller reads busy for the first MS ms
//                             of the run (emuspictl.h)
//   Per function:
//   ring_latency_us=US        ring commands complete US microseconds of virtual time after the tail
//                             write (default 0: at the write)
//   queue_alloc=VALUE         0x1C0400, the PF's queue allocation (default: bit 31 valid, 64 queues
//                             from PF x 64)
//   media=fiber|copper|da|backplane
//                             what the port is (default fiber): the PHY type and media type the
//                             firmware reports, and the PHY types its abilities list (braklink.h)
//   phy_type=N                the PHY type the firmware reports, whatever the media and speed
//   mdio_busy_us=N            an MDIO command stays busy N microseconds of virtual time (default 0:
//                             done by the next read of the command register; brakmdio.h)
//   the wire's keys (wire=, cable_delay_ns=, port_speeds=, link_up_delay_us=, ...; emuwire.h)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N, default
// every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   fault_OPCODE        commands of that opcode (hex, e.g.    a return code (e.g. 12 busy); "noanswer"
//                       fault_0x0705), on the rings and       (never answered: the ring head stays until
//                       through the base driver; adapter-     the ring is reprogrammed; through the base
//                       wide                                  driver the request fails with EIO);
//                                                             "badlength" (returned data length one above
//                                                             the buffer); "badcount" (element counts far
//                                                             above the buffer: 0xFFFF capabilities or
//                                                             switch elements); "end" (the process ends
//                                                             there, as when killed)
//   erase_fault         whole-flash erases (0xB6108 bit 31);  hang: the flash keeps its contents and
//                       adapter-wide                          bit 30 reads busy until the next erase
//                                                             request
//   tools_busy          the adapter's start (one occasion);   held: another program holds the tools
//                       adapter-wide                          queue: its send length reads enabled and
//                                                             its base registers hold another ring's
//                                                             address
//   spi_fault           second generation: SPI controller     busy, error, mismatch (emuspictl.h)
//                       commands started; adapter-wide
//   store_end           the adapter's store file writes        end: the process ends (as when killed)
//                       (emustore.h); adapter-wide            halfway through the write
//   critical_error      reads of the PF and tools send        error: the register reports a critical
//                       length registers                      error
//   queue_enable        LAN queue enable requests             never: the request (0x100000/0x120000 +
//                       (0x100000/0x120000 + 4q bit 0)        4q bit 0) is never reflected in status
//                                                             bit 2 (default: 10 us after it)
//   tx_hold             transmit tail writes                  held: the tail is taken but no
//                                                             descriptor is processed until
//                                                             BrakEngineReleaseTransmit, which ends
//                                                             the fault
//   mdio_fault          MDIO commands started (brakmdio.h)    stuck: the command never completes (the
//                                                             busy bit stays set)
//   reg_stuck_0xREG     reads of register REG (a plain        high, low: the bits reg_stuck_bits_0xREG
//                       register: 0x0 to 0x7FFFFC)            (default every bit) read 1 or 0 whatever
//                                                             was written (e.g. reg_stuck_0x104000=high
//                                                             reg_stuck_bits_0x104000=0x8)
//   phy_stuck_0xDRRRR   firmware reads (0x0629, selector 1)   high, low: the bits phy_stuck_bits_0xDRRRR
//                       of the port PHY's register RRRR of    (default every bit) read 1 or 0 whatever
//                       device D                              was written (e.g. phy_stuck_0x1E0103=low
//                                                             phy_stuck_bits_0x1E0103=0x8000)
//   bank_commit         shadow-RAM commits (the last 0x0703   stuck: the shadow RAM is not written to the
//                       of module pointer 0, the base         other bank, which stays invalid; the
//                       driver's checksum update); adapter-   valid bank is kept (brakstate.h)
//                       wide
//   vlan_tag            frames that leave with the VSI's      wrong: the tag carries the next VLAN
//                       default VLAN inserted (brakfilter.h)
//   filter_leak         frames the receive filters drop       pass: the frame is taken as if a filter
//                                                             matched
//   wake_status         wake-up events (brakfilter.h)         never: the wake-up status does not set
//   wire_drop,          frames the port sends (emuwire.h)     lost; byte, crc; ahead: the frame is
//   wire_corrupt,                                             lost, damaged (wire_corrupt_byte=K) or
//   wire_stranger                                             preceded by a stranger's copy
//   link_flop           link-ups of each negotiation          down: the link goes down again
//                       (emuwire.h)                           (link_flop_us later)
//   irq_trigger         software-interrupt triggers of        lost: nothing fires; kept: it fires but
//                       0x38480 (brakirq.h)                   the register keeps what was written;
//                                                             unmarked: it fires without cause bit 31
//   irq_cause           reads of 0x38780                      kept: the read does not clear the causes
//   msix_vector         vector triggers of 0x34800 + 4n       lost: no message is sent
//   backpressure        times the transmit FIFO fills         never: no backpressure; stuck: it never
//                       (brakirq.h)                           goes inactive again
//   temp_alarm          reads of the Dox PHY's 31.0xF705      low, high: the alarm bit reads 0 or 1
//                       (emuphy_dox.h)
//   cable_a .. cable_d  cable tests of the 10GBASE-T PHY      short, open, failed: the pair reports
//                       (emuphy_tdr.h)                        code 4, 7 or 2 at cable_X_m=METRES
//   autoload_skip       register values an NVM auto-load     skip: the register is cleared instead
//                       writes (power-on, global and core    (brakops.h)
//                       resets)
//   loopback_event      commands 0x0803                      never: no event follows; cookie: the
//                                                             event's cookie low is one above the
//                                                             command's (brakops.h)
// The self-tests' loopback set-up and the profile commands 0x0270/0x0271: brakdiag.h.
// The RDMA protocol engine's keys (pe_doorbell_size) and knobs (pe_status, pe_completion, pe_opcode,
// pe_tail, pe_stag): brakpe.h.
// Registers: 0x1C0480 (port, also 0x1C0480 + 4 x PF), 0x9C000 (PF), 0xBE4A8, 0xB6100 (shadow-RAM
// size code 6 in bits 7:5, bits 0 and 25 autoload done), 0xB6104 (FLASHID 0x0201 for 4 MiB, 0x149D
// for 2 MiB: chip-table rows of that size without unprotect), 0xB6108 (bit 6 NVM valid; in blank and
// programming mode bit 4 is granted in bit 5, and then bits 0-2 drive the serial chip's clock, chip
// select (low: selected) and data line, bit 3 reads its data line (JEDEC id 01 02 16 for 4 MiB,
// 9D 14 15 for 2 MiB), bit 30 its busy state; bit 31 erases the flash, bit 29 the 4 KiB sector in
// bits 18-28, bit 30 then reading busy for 25 ms, while the flash takes no EMP or window writes),
// 0xB6110/0xB6114 (shadow-RAM control and data; writes only in blank and programming
// mode), 0xB6120/0xB6124 (the EMP's one-byte flash write, outside normal mode: 0x05000000 | offset
// with the byte in 0xB6124; 0xB6120 reads bit 30 busy for 30 us, then bit 31 ready; a command while
// busy is lost), 0x78E8C,
// 0xBE484 (bit 3, bits 6-8 BAR flash size code; writes through the flash window
// program the chip in blank and programming mode),
// 0x83048, 0xB8188 (reset status), 0xB6008 (bits 3 and 4: firmware ready), 0xB8180 (reset delay 8),
// 0x92400 (PF reset: bit 0 reads set for 100 us, the rings are cleared), 0x1C0400 (64 queues from
// PF x 64), 0x1E2140 (maximum frame 9,732 in bits 16-31), 0x881BC (microseconds of virtual time),
// 0xB8120 + 4 x i (ports 0 and 1 present), 0xB8190 (a core, global or EMP reset trigger: a moment
// later every function of the adapter loses its rings, 0xB8188 reads 1 and 0xB6008 0 for 50 ms, or
// for an EMP reset for the delay of 0xB8180 bits 0-5 (x 100 ms) plus 100 ms, after which the
// adapter has restarted). Other registers hold what was written. The MSI-X table
// is the first 0x8000 bytes of BAR 3.
// Firmware commands: 0x0001 version, 0x0003, 0x0004, 0x0008/0x0009 the NVM resource (resource 1;
// granted for 3 s to read, 180 s to write; held by another: return code 12 with the time it still
// has), 0x000A/0x000B seven capability elements (too small a buffer: return code 9 with the length
// needed), 0x0107 (LAN and port address 00:A0:C9:FF:05:PF), 0x0110, 0x0200 (one MAC element),
// 0x0212, 0x0904, 0x0701-0x0703 (module pointer 0: the flash itself; on the rings only while the function
// holds the NVM resource, else return code 1; each followed by an event of its opcode with the module
// pointer, length and offset), 0x0704/0x0705 (records {id, flags, value}; 0x0705 updates the entry
// of the feature-configuration list it finds, return code 2 when there is none), 0x0706, 0xFF03/0xFF04
// (the function's registers; R + 4 x PF is the PF's R for the PF registers 0x38000, 0x38080, 0x38100,
// 0x38400, 0x38500 and 0x38800), 0x0803 (followed by an event of its opcode with its cookie;
// brakops.h), 0x0622 (PHY debug value), 0x0628/0x0629 (the external PHY's registers,
// PHY select 1); any other opcode answers return code 3.
// Base-driver requests (configuration bits 8-11): 0x300 single, 0x100/0x000/0x200 open, continue,
// close (a write transaction's bytes reach the flash only when it is closed; one left open is
// dropped at the next open or restart; shadow-RAM writes answer EBUSY while the adapter's Nvm.BusyWrites
// counts down and EPERM, unapplied, for a range holding one of Nvm.ReadOnlyWords, braknvm.h), 0x400 erase (module pointer, size in 4 KiB units), 0xA00
// (the firmware computes word 0x3F and closes the transaction), 0xF00 write: run an admin command
// (descriptor and buffer), read: its write-back, or module 15 the status byte (2 "writing" for 1 ms
// of virtual time after a write request, then 0 idle), or module 14 the driver features (16 bytes,
// byte 0 = 1), 0xE00 read: the last event of the opcode in the offset.
// Second generation (a device ID whose MAC type is 0x50003 in the device-ID table, e.g. device=0x2038):
// the SPI flash controller at 0xB7020, 0xB7024 and 0xB70F4-0xB7300 in front of the same chip
// (brakspi.h).
// The flash image and the firmware state (store sections "flash": the image; "firmware": the link
// mode in effect, 16 bits, and whether a changed one waits for a restart, 1 byte) are kept in the
// emulated root's store (emustore.h), read at start when present and written, as flash is, by the
// command that completes a change before it is answered (the checksum update closing a base-driver
// transaction, the last 0x0703 of a shadow-RAM write, an erase, a module taking effect); a store that
// cannot be written fails it (return code 5, EIO through the base driver). Feature records written
// by 0x0705 wait for that checksum update; changes made a byte or word at a time through the pins,
// the window or the shadow-RAM control register are written at the next commit, restart or the end
// of the run. Runs on one root share the NVM resource through the store's lock (emustore.h). A power reset of a function restarts the adapter: a changed link-mode entry becomes the
// one the firmware runs with, an open base-driver transaction is dropped, the NVM resource is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "devices/brak/brakdiag.h"
#include "devices/brak/brakengine.h"
#include "devices/brak/brakfilter.h"
#include "devices/brak/brakhmc.h"
#include "devices/brak/brakieee.h"
#include "devices/brak/brakirq.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakops.h"
#include "devices/brak/brakpe.h"
#include "devices/brak/brakphybus.h"
#include "devices/brak/brakregs.h"
#include "devices/brak/brakspi.h"
#include "devices/brak/brakstate.h"
#include "devices/brak/brakvf.h"
#include "devices/emuring.h"
#include "emudevice.h"

namespace emu {

struct EmuPciFunction;
class EmuPciBus;


class EmuBrakModel : public EmuDeviceModel {
public:
    EmuBrakModel(EmuHost& host, EmuPciFunction& function);
    ~EmuBrakModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // A register's current value (no side effects), and a raw store (tests, damage).
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    // A register read as the firmware's register-read command sees it.
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);

    // The adapter with its flash image built: everything that reaches the flash or the shadow RAM.
    EmuBrakAdapter& Adapter() {
        Adapter_->Materialise();
        return *Adapter_;
    }
    // The adapter as attach and the port's registers see it (identity, members, MDIO ports, the link
    // mode in effect): its image is not built for it.
    EmuBrakAdapter& AdapterState() { return *Adapter_; }
    uint32_t PfNumber() const { return Pf_; }
    EmuHost& Host() { return Host_; }
    EmuPciFunction& Pci() { return Pci_; }
    // Dword `offset` of the MSI-X table (BAR 3); false past its end.
    bool ReadMsixTable(uint64_t offset, uint32_t* value);
    // The second generation's SPI flash controller; null on other adapters.
    EmuSpiController* Spi() { return Spi_.get(); }

    // Every register row of the model, from the tables of its concerns (built once; it refuses two
    // rows on one register).
    static const EmuRegIndex<EmuBrakModel>& RegisterIndex();

    // Posts an event on the receive ring of a queue (0 PF, 1 tools); false when the ring is not set
    // up or has no free slot.
    bool PostEvent(int queue, const EmuBrakDescriptor& event, const std::vector<uint8_t>& data);

    // The function's port: link, MAC registers and the wire (braklink.*); its MDIO, I2C, sideband
    // and loopback registers with the PHYs behind them (brakphybus.*).
    EmuBrakLinkState Link;
    EmuBrakPhyBusState PhyBus;
    // Receive filters, statistics counters and time synchronisation (brakfilter.h).
    EmuBrakFilterState Filter;
    // The LAN host memory cache as the hardware sees it (brakhmc.h) and the queue engine (brakengine.h).
    EmuBrakHmcState Hmc;
    EmuBrakEngineState Engine;
    // Stuck register bits of the self-tests (brakdiag.h).
    EmuBrakDiagState Diag;
    // The per-VF admin-queue registers and the VFs' switch elements (brakvf.h).
    EmuBrakVfState Vf;
    // The interrupt registers and the transmit FIFO's backpressure (brakirq.h).
    EmuBrakIrqState Irq;
    EmuBrakFifoState Fifo;
    // The NVM auto-load and the admin-queue loopback command (brakops.h).
    EmuBrakOpsState Ops;
    // The RDMA protocol engine's control path (brakpe.h).
    EmuBrakPeState Pe;
    // The lane register window of the test modes (brakieee.h).
    EmuBrakIeeeState Ieee;

    // Knobs.
    EmuFaultKnob CriticalError;  // critical_error: each read of a send length register is an occasion
    uint64_t RingLatencyNs = 0;

    // The external PHY's registers as commands 0x0628/0x0629 reach them, by device << 16 | register
    // (unset ones read 0); the identifier registers 1.2 and 1.3 hold 0x7A4E and 0x2B41. The last PHY
    // debug value of command 0x0622.
    std::unordered_map<uint32_t, uint16_t> PhyRegisters = {{0x10002, 0x7A4E}, {0x10003, 0x2B41}};
    // Values a PHY register answers on its next reads, one a read, before PhyRegisters again (a
    // register that has not settled).
    std::unordered_map<uint32_t, std::vector<uint16_t>> PhyReadSequence;
    uint8_t PhyDebug = 0;

    // What happened.
    uint32_t RingCommands = 0;
    uint32_t BaseDriverCommands = 0;
    uint32_t EventsPosted = 0;
    uint32_t PfResets = 0;
    uint32_t AdapterResets = 0;  // core, global and EMP resets this function went through

private:
    static const EmuBrakRegRow kModelRegisters[];
    static EmuBrakRegRows ModelRegisterRows();
    void Reset();
    // Registers whose writes read or program the flash (the image is built before them); reads of
    // registers never reach it, only those of the flash window.
    bool ReachesFlash(uint32_t offset) const;
    void FlashAccessWritten(uint32_t value);
    void SrControlWritten(uint32_t offset, uint32_t value);
    void EmpCommandWritten(uint32_t value);
    bool EmpBusy() const;
    void StartAdapterReset(uint32_t kind);
    // brakqueues.cpp
    void SendTailWritten(int queue);
    void RunSendRing(int queue);
    bool RunRingCommand(int queue, uint64_t slot_address);
    // Base-driver road.
    int32_t BaseDriverCommand(uint8_t* data, uint32_t size);
    int32_t NvmRead(uint32_t module, uint32_t offset, uint8_t* data, uint32_t size);
    int32_t NvmWrite(uint32_t code, uint32_t module, uint32_t offset, const uint8_t* data, uint32_t size);

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    std::shared_ptr<EmuBrakAdapter> Adapter_;
    uint32_t Pf_ = 0;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuBrakModel> Found_;  // the rows of the registers accessed last
    std::vector<uint8_t> Msix_;  // the MSI-X table; empty (all zero) until its first write
    EmuRingState Rings_[2];
    std::vector<uint8_t> WriteBack_;                         // the last base-driver command's answer
    std::unordered_map<uint16_t, std::vector<uint8_t>> BaseDriverEvents_;  // the last event by opcode
    uint64_t WritingUntilNs_ = 0;                            // the status byte reads "writing" until then
    std::shared_ptr<bool> Alive_;
    std::unique_ptr<EmuSpiController> Spi_;
};

// Registers the "brak" model with the bus.
void RegisterBrakDeviceModel(EmuPciBus& bus);

}  // namespace emu
