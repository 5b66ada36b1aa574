// The emulated 100G adapter ("model=halv"): one model per PCI function, sharing the adapter's
// flash, shadow RAM and firmware state with the other functions of its segment, bus and device
// (halvstate.h). The firmware answers admin commands through the register mailbox and through
// the admin and tools rings in DMA memory (halvqueues.cpp, halvfirmware.cpp); on MAC types 4 and 5
// sideband requests (0x0C00) also through the sideband ring (halvqueues.cpp).
//
// Keys of a function line (numbers as in emupci.h; a value out of range refuses the machine):
//   Adapter-wide; the first function of the adapter decides them:
//   flash_size=BYTES          flash size, 1 MiB to 16 MiB (default 4 MiB); reads past it answer
//                             return code 14
//   blank=1                   the flash is blank (0xB6108 bit 6 clear, all bytes 0xFF)
//   nvm_refused=1             the flash keeps its image but 0xB6108 bit 6 is clear: the module
//                             takes the flash for blank
//   fw_version=MAJ.MIN.PATCH  firmware version (default 1.17.2)
//   api_version=MAJ.MIN.PATCH admin-command API version (default 1.7.9)
//   debug_fw=1                0x75750 bit 0: a debug firmware
//   recovery=CODE             recovery code 0, 1, 2, 4, 5 or 6 (0x83048 byte 2 and 0xB6134); in a
//                             recovery code other than 0 and 5 the firmware answers only the
//                             version, NVM reads, resource requests, the PF binding of the tools
//                             queue and queue shutdown (others: return code 21)
//   tx_balancing=1            offers transmit balancing (capability 0x0085, PFA record 0x14B)
//   ieee_1588=0               no time sync: capability 0x0046 is not listed (halvptp.h)
//   ptp_timer=N, ptp_clock=N  the timer (0 or 1) the functions use and its clock frequency code
//                             (0-7), as capability 0x0046 reports them
//   link_override=WORD        the preserved-fields area carries the link default override record
//                             0x134: ten words per logical port (0-7), word 0 (options) = WORD, the
//                             others 0
//   foreign_update=1          another tool's NVM-bank update is pending (capability 0x0049, until a
//                             restart; nothing the firmware is asked raises it)
//   siov=1                    S-IOV enabled: feature-configuration fields 0x15 and 0x19 hold 1
//                             (default 2, disabled); only adapters of family 0x00070002 have the
//                             two fields (others answer 0x0704/0x0705 with return code 2)
//   feature_0x15=VALUE        field 0x15 alone (and feature_0x19=VALUE field 0x19), e.g. fields
//                             that disagree or hold neither 1 nor 2
//   restart=1                 the adapter restarts as the machine starts (a system restart between
//                             runs): see Restart below
//   exit_report=1             at the end of the run, standard error names what a function was left
//                             holding (a claim of the tools queue in mailbox word 0, the tools ring
//                             left enabled, a command in flight, a resource lock) and the adapter's
//                             commands counted by opcode
//                             ("emulated machine: SSSS:BB:DD: commands 0xOPCODE=N ...")
//   lports=N                  multi-port ids: logical ports the firmware reports (default 4;
//                             0 reports the capability with no port)
//   nvm_owner_ms=MS           the NVM resource is held by another program for MS ms of the run
//   port_options=LIST         options separated by "/", each 8 lane speed codes in hex digits ("f"
//                             no port) and "!" at the end when invalid (default
//                             "5555ffff/66ffffff/7fffffff!": 4x25 active, 2x50, invalid 100)
//   active_option=N           the active option index (default 0)
//   active_option_valid=0     Get Port Options reports the active option not valid (bit 7 clear)
//   sr_WORD=VALUE             sets a shadow-RAM word of the built image (e.g. sr_0x45=0xFFFF: an
//                             option-ROM area far above the flash); the checksum word is made to
//                             match unless the line sets it too (sr_0x3F=...)
//   sched_branches=N          branches of every port's default transmit topology (0x0400), 0 to 9
//                             (default 1); branches after the first hold only the port's root
//   sched_elems=N             elements of the first branch, 0 to 10 (default 9; a count of 10 still
//                             sends 9): the root, a traffic class, an entry point, scheduling
//                             elements and, last, a leaf (with 2 or more elements)
//   sched_layers=N, psm_clock=N the scheduler's layer count and PSM clock (halvfw_sched.h)
//   srev_*, netlist_signed, netlist_device_id, sec_rev_disabled, netlist_auth,
//   orom_recovery_update, minsrev*, factory_minsrev_netlist
//                             module signatures and minimum security revisions (halvfw_security.h)
//   Per function:
//   csr=0                     the CSR mailbox is disabled (0x82044 bit 0 clear)
//   mailbox_owner=WORD        word 0 of the mailbox at start (default 0xFFFFFFFF: free)
//   mailbox_claim_age=SECONDS with mailbox_owner: word 3 holds the clock's seconds at start
//                             minus SECONDS (default 0: the claim is fresh)
//   ring_latency_us=US        commands posted on the rings complete US microseconds of virtual time
//                             after the tail write (default 0: at the write), so that commands can
//                             be in flight
//   integrated_revision=N     0x9E9AC (default 1)
//   platform=N                0x9DDC4 bits 7:0, the platform code (default 1: silicon)
//   module_id=N               the module identifier byte (halvdiag.h)
//   phy_types=MASK            the PHY types the port's module offers, in every report mode of 0x0600
//                             (the low 64-bit mask, bit numbers as the firmware's: 14 10GBASE-SR, 20
//                             25GBASE-CR, 51 100GBASE-CR4; default 25GBASE-CR and 100GBASE-CR4);
//                             phy_types_high=MASK the high mask (bits 0-4, default 0)
//   the data path's keys (queues=, no_queues=; halvdata.h) and the wire's keys (wire=,
//   port_speeds=, link_up_delay_us=, ...; emuwire.h)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N, default
// every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   fault_OPCODE        commands of that opcode (hex, e.g.    a return code (e.g. 12 busy); "noanswer"
//                       fault_0x0701) on every road;          (never answered: the ring head stays, HICR
//                       adapter-wide                          bit 1 stays set, until the function is
//                                                             reset); "badlength" (returned datalen one
//                                                             above the buffer); "badcount" (element or
//                                                             option count far above the buffer:
//                                                             0xFFFFFFFF for capabilities, 0xFF options
//                                                             or MAC addresses); "end" (the process ends
//                                                             there, as when killed)
//   spi_read_fault      reads started through the SPI         error: the read fails
//                       controller (0xB7020); adapter-wide
//   spi_fault,          the flash controller's own knobs, per function (emuspictl.h)
//   spi_busy_ms
//   store_end           the adapter's store file writes        end: the process ends (as when killed)
//                       (emustore.h); adapter-wide            halfway through the write
//   critical_error      reads of the admin and tools length   error: the register reports a critical
//                       registers                             error
//   rxq_enable          receive queue enable requests         never: the request is never reflected in
//                       (0x120000 + 4q bit 0; halvdata.h)     status bit 2 (default: at once)
//   tx_writeback        transmit doorbell walks that find     withheld: the walk's data descriptors keep
//                       descriptors (halvdata.h)              their type and no completion entry is
//                                                             written (the head still advances)
//   tx_checksum         data descriptors that ask for         skipped: the frame goes out without the
//                       checksums (halvdata.h)                checksums filled in
//   rx_status           receive descriptor write-backs        set: quadword 1 bits 19-24 carry
//                       (halvdata.h)                          rx_status_bits=BITS (6 bits, default 0)
//   rx_status_valid     receive descriptor write-backs        clear: quadword 1 bit 1 (status valid)
//                       (halvdata.h)                          stays clear
//   wire_drop,          frames the port sends (emuwire.h)     lost; byte, crc; ahead: the frame is
//   wire_corrupt,                                             lost, damaged (wire_corrupt_byte=K) or
//   wire_stranger                                             preceded by a stranger's copy
//   link_flop           link-ups of each negotiation          down: the link goes down again
//                       (emuwire.h)                           (link_flop_us later)
//   gen_state           writes of 0x88000 (halvdiag.h)        stuck: the written bits do not hold
//   swint               software-interrupt triggers (0x160000 lost: no cause is set and no message
//                       bits 0 and 2; halvdiag.h)             is sent
//   icr_clear           reads of 0x16CA00 (halvdiag.h)        never: the causes stay after the read
// Resets: a PF reset (0x91000 bit 0, set for 100 us) and a CoreR/GlobalR/EMPR trigger (0xB8190;
// 0xB8188 busy for 50 ms; 0xB6008 low for a while when LoadDoneLowNs is set) reset the function's
// rings and mailbox state but keep mailbox words 0 and 3; an EMP reset command (0x0709) resets every function of the adapter once answered (0xB8188 busy
// and 0x82044 clear for 2 s); a power reset restarts the adapter. The flash lies at BAR 0 + 16 MiB
// (0x9DE74 bit 3) and behind the SPI controller (0xB7020-0xB7300: the kit's controller, emuspictl.h,
// whose reads and writes stay inside one 64-byte block; erases finish at once).
// NVM: two layers. The shadow RAM is the firmware's working copy: 0x0703 on module 0 changes it,
// 0x0706 verifies (flag 1) or recomputes (flag 2) word 0x3F, and it reaches the flash's valid
// shadow-RAM bank only when committed: by 0x0707 with command flags 0x0100, or by a 0x0703 on
// module 0 with the last-command bit. 0x0707 with other flags (bank activations) is acknowledged
// only. 0x06EB sets the pending port option in the firmware's own state (return code 14 for an index
// the firmware marks invalid or does not have); 0x0705 sets feature-configuration fields.
// Restart (restart=1, a power reset, EmuHalvAdapter::Restart): the shadow RAM is reloaded from the
// committed flash, a pending port option becomes the active one, another tool's pending update is
// cleared and the resource locks are freed.
// Persistence: the flash image (store section "flash") and what the firmware keeps (section
// "settings": the shadow RAM, the port options' active and pending index, the pending update
// indication, the feature fields; layout in halvstate.cpp) are kept in the emulated root's store
// (emustore.h, model "halv"), read as the machine starts and written, as flash is, by the command
// that commits (0x0707 with the commit flag, the last 0x0703 of a shadow-RAM write, a bank switch)
// before it is answered: a store that cannot be written fails that command with return code 5.
// Shadow-RAM words, the port option and feature fields written before the commit go with the run;
// flash written directly (erases, update pages) is written with the next commit or as the run ends.
// Runs on one root share the NVM resource through the store's lock (emustore.h): a run asking while
// another holds it is answered busy with the real time it may still wait. What the store holds wins
// over the keys above; a damaged file, or one that does not fit the adapter, is reported on standard
// error and not used. Registers, the mailbox, rings and resource locks are not kept.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emuring.h"
#include "devices/emuspictl.h"
#include "devices/halv/halvdata.h"
#include "devices/halv/halvdiag.h"
#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvregs.h"
#include "devices/halv/halvstate.h"
#include "emudevice.h"

namespace emu {

struct EmuPciFunction;
class EmuPciBus;

class EmuHalvModel : public EmuDeviceModel, public EmuHalvFirmwareFunction {
public:
    EmuHalvModel(EmuHost& host, EmuPciFunction& function);
    ~EmuHalvModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // A register's current value (no side effects), and a raw store (tests, damage).
    uint32_t Peek(uint32_t offset) const {
        offset &= ~3u;
        return offset - halvreg::kWindow < halvreg::kWindowBytes ? Window_[(offset - halvreg::kWindow) / 4]
                                                                 : File_.Peek(offset);
    }
    void Poke(uint32_t offset, uint32_t value) {
        offset &= ~3u;
        if (offset - halvreg::kWindow < halvreg::kWindowBytes) {
            Window_[(offset - halvreg::kWindow) / 4] = value;
        } else {
            File_.Poke(offset, value);
        }
    }

    // The mailbox buffer window's words, when `offset` is where it starts (else null).
    uint32_t* WindowWords(uint32_t offset) { return offset == halvreg::kWindow ? Window_.data() : nullptr; }

    // Every register row of the model, from all its concerns (built once; it refuses two rows on
    // one register).
    static const EmuRegIndex<EmuHalvModel>& RegisterIndex();

    EmuHalvAdapter& Adapter() override {
        Adapter_->Materialise();
        return *Adapter_;
    }
    uint32_t PfNumber() const override { return Pf_; }
    EmuHost& Host() override { return Host_; }

    // The firmware's embedded-processor reset, started after the command that asks for it has been
    // answered: every function of the adapter loses its rings and mailbox state, 0xB8188 reports
    // the reset and the mailbox reads disabled until it is over.
    void StartEmpReset() override;

    // Posts an event on the receive ring of a queue (0 admin, 1 tools); false when the ring is
    // not set up or full.
    bool PostEvent(int queue, const EmuHalvDescriptor& event, const std::vector<uint8_t>& data) override;

    // Knobs.
    EmuFaultKnob CriticalError;  // critical_error: each read of a length register is an occasion
    // The registers the diagnostics read and the software interrupt (halvdiag.h).
    EmuHalvDiagState Diag;
    // The flash controller (0xB7020-0xB7300) on the adapter's flash.
    EmuSpiController& Spi() { return *Spi_; }
    uint64_t RingLatencyNs = 0;  // ring commands complete this long after the tail write
    // Modules that reload after a CoreR, GlobalR or EMPR trigger: the load-done register (0xB6008)
    // reads LoadDoneInReset from the trigger until LoadDoneLowNs later, then its power-on value
    // (LoadDoneLowNs 0: it never drops; kLoadDoneNeverBack: it stays low until the next reset).
    static constexpr uint64_t kLoadDoneNeverBack = UINT64_MAX;
    uint64_t LoadDoneLowNs = 0;
    uint32_t LoadDoneInReset = 0;

    // What happened.
    uint32_t MailboxCommands = 0;
    uint32_t RingCommands = 0;
    uint32_t EventsPosted = 0;
    uint32_t PfResets = 0;
    uint32_t ResetTriggers = 0;  // writes that start a CoreR, GlobalR or EMPR (0xB8190)
    uint32_t EmpResets = 0;
    // Commands taken off the sideband ring (MAC types 4 and 5, halvqueues.cpp).
    uint32_t SidebandRingCommands = 0;

private:
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    void Reset();
    // halvqueues.cpp
    void MailboxStart();
    void SendTailWritten(int queue);
    void RunSendRing(int queue);
    bool RunRingCommand(int queue, uint64_t slot_address);
    void StartPfReset();
    void StartResetTrigger(uint32_t kinds);
    // The model's own register rows: resets, the fixed registers and the SPI controller
    // (halvmodel.cpp); the mailbox and the rings (halvqueues.cpp).
    static std::span<const HalvRegRow> CoreRegisterRows();
    static std::span<const HalvRegRow> QueueRegisterRows();

    EmuHost& Host_;
    std::shared_ptr<EmuHalvAdapter> Adapter_;
    uint32_t Pf_ = 0;
    void RestorePowerOn();

    // The registers: the mailbox buffer window (plain memory the driver reads and writes a dword per
    // request, served ahead of the rows) in Window_, every other register in File_.
    const EmuRegIndex<EmuHalvModel>& Index_;
    EmuRegFindMemo<EmuHalvModel> Found_;  // the rows of the registers accessed last
    EmuRegFile File_;
    std::array<uint32_t, halvreg::kWindowBytes / 4> Window_{};
    EmuRingState Rings_[3];  // admin, tools, sideband
    bool MailboxHung_ = false;
    std::unique_ptr<EmuSpiController> Spi_;
    std::shared_ptr<bool> Alive_;    // lets scheduled events outlive the model safely
};

// Registers the "halv" model with the bus.
void RegisterHalvDeviceModel(EmuPciBus& bus);

}  // namespace emu
