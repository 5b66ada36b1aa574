// The emulated switch chip ("model=sorn"): one model per PCI function, PF or VF (the device ID's
// row in the device-ID table decides: MAC type 0x60001 PF, 0x60002 VF). The functions of one chip
// share its state (sornstate.h): a PF line makes the chip, a VF line names its PF and its index.
//
// Memory BARs, in BAR order (a 64-bit BAR counts once):
//   first: the register window, 4 MiB (reads past it answer all ones, writes are lost)
//   second: the MSI-X table, 8 KiB (zero until written)
//   third: the chip's global window, 64 MiB of plain registers shared by the chip's functions;
//     usable while the function's word 0 bit 2 is set, else reads answer all ones and writes are lost
// Configuration space: the line places the capabilities where the family reads them
// (caps=pcie@0x70,msix@0xB0: link capabilities at 0x7C, MSI-X control at 0xB2); the model adds the
// VPD capability (sornvpd.h).
//
// Registers (word indices; others hold what was written, zero at power-on):
//   0x0000: bit 2 (read-only) the chip grants this function the global window
//   0x0001: bit 2 switch loopback (sornlink.h)
//   0x0028, 0x0029: the MAC address, bytes 3-5 in 0x0028 bits 23-0 with 0xFF in bits 31-24, bytes
//     0-2 in 0x0029 bits 31-8 with 0xFF in bits 7-0 (power-on values; writable)
//   0x1886A (read-only): the chip's platform word (non-zero: the alternative platform)
//   VF: word 0 bit 3 reset and the queue registers 0x4000-0xBFFF, mapped onto the PF's queues
//     (sornvfwin.h, with the VF line's keys vf_queue_base, vf_queues and vf_reset_fault)
//   the queues, push descriptors and the DMA engine's port: sorndma.h
//   the PF's DMA reset, fault units, decoders, queue maps, moderator chain and VLAN tables:
//     sornpf.h; the VF resource registers: sorniov.h; the mailboxes: sornmbx.h
//   global window 0x800, 0xC26-0xC29: the SPI engine and its flash (sornspi.h, with its keys and
//     knobs: flash=spi:ID|dataflash:ID, flash_size, flash_owner_ms, spi_busy_reads, spi_stuck)
//   the queue registers of the register test under their masks, the internal MSI-X entries and
//     their raise registers: sorndiag.h (with its knobs queue_stuck, msix_lost, msix_masked and
//     switch_loopback)
//
// Keys of a function line (numbers as in emupci.h; a value out of range refuses the machine):
//   pf=BUS:DEV.FN             VF lines: the chip's PF (same segment); required
//   vf_index=N                VF lines: the VF's index 0-63 (default 0)
//   alt_platform=VALUE        PF lines, chip-wide: what 0x1886A reads (default 0)
//   global_window=0|1         word 0 bit 2 (default 1 on a PF, 0 on a VF)
//   mac=VALUE                 the MAC address as a 48-bit number, byte 0 first (default
//                             0x7A4E51000000 + bus << 8 + device << 3 + function)
//   vpd=0                     no VPD capability
//   vpd_cap=OFFSET            the VPD capability's offset, 0x40-0xF8, dword-aligned (default 0xD0)
//   pep=N                     the PEP number in the VPD image, 0-99 (default 0)
//   vpd_damage=SHAPE          a damaged image: bad_vp, no_vp, unknown_tag, long_keyword, wrap,
//                             short_resource (sornvpd.h)
//   vpd_image=HEX             the VPD image's bytes as hexadecimal text (replaces pep and vpd_damage)
//   host_state=0|1            PF lines: 0x20C4 bit 13 (sornpf.h)
//   vpd_delay_us=US           a VPD read completes US microseconds of virtual time after the address
//                             write (default 1500; 0: at the write)
//   trained_speed=N           the negotiated PCI Express link's speed code and width (sornlink.h)
//   trained_width=N
//   nvm=image|blank           PF lines: the flash's contents when no store holds them: a good NVM
//                             image (default) or an erased flash (sornimage.h)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                 occasion counted                      shapes: effect
//   vpd_fault           VPD reads started (address writes     never: the read never completes (the
//                       with the flag 0)                      flag stays 0)
//   queue_stop          queue disables (an enable bit         never: the bit stays set
//                       cleared, PF)
//   dma_busy            reads of 0x20C3 (PF)                  busy: bits 3 and 7 read set
//   dma_reset           DMA engine resets (PF)                never: 0x13000 bit 8 stays 0
//   queue_stuck         reads of queue_stuck_reg              low, high: stuck bits (sorndiag.h)
//   msix_lost           raises of msix_lost_vector            lost: no message
//   msix_masked         raises of msix_masked_vector          deliver: the message goes out masked
//   switch_loopback     writes of register 1 setting bit 2    stuck: bit 2 stays clear
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devices/emuregs.h"
#include "devices/sorn/sorndiag.h"
#include "devices/sorn/sornlink.h"
#include "devices/sorn/sorndma.h"
#include "devices/sorn/sornregs.h"
#include "devices/sorn/sornstate.h"
#include "devices/sorn/sornvpd.h"
#include "emudevice.h"
#include "emuhost.h"

namespace emu {

class EmuPciBus;
struct EmuPciFunction;

class EmuSornModel : public EmuDeviceModel {
public:
    EmuSornModel(EmuHost& host, EmuPciFunction& function);
    ~EmuSornModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void ConfigWritten(uint32_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    // The register window's dwords through the rows (byte offsets).
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }

    // Every concern's rows, indexed once.
    static const EmuRegIndex<EmuSornModel>& RegisterIndex();

    bool IsVf() const { return Vf_; }
    uint32_t VfIndex() const { return VfIndex_; }
    EmuSornChip& Chip() { return *Chip_; }
    EmuSornVpd& Vpd() { return *Vpd_; }
    EmuHost& Host() { return Host_; }
    EmuPciFunction& Pci() { return Pci_; }
    bool GlobalWindowEnabled() const { return sornreg::kGlobalEnabled.Get(Regs_.Peek(sornreg::kGlobalControl)) != 0; }

    // Called after each read through the register window with the dword's offset (tests make
    // counters move between the reads of one driver operation).
    std::function<void(EmuSornModel&, uint32_t offset)> AfterWindowRead;
    // Called after each write through the register window with the dword's offset (tests make a
    // register refuse what the driver wrote).
    std::function<void(EmuSornModel&, uint32_t offset)> AfterWindowWrite;

    // The link side (sornlink.h).
    EmuSornLink Link;
    // The diagnostics' knobs and counts (sorndiag.h).
    EmuSornDiagState Diag;
    // A PF's DMA engine and port (sorndma.h); null on a VF.
    std::unique_ptr<EmuSornDmaState> Dma;

    // What happened.
    uint64_t WindowReads = 0, WindowWrites = 0;  // accesses through the register window
    uint64_t GlobalRefused = 0;                  // global-window accesses while it is not granted

private:
    int MemoryBar(int ordinal) const;

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    bool Vf_ = false;
    uint32_t VfIndex_ = 0;
    std::shared_ptr<EmuSornChip> Chip_;
    std::unique_ptr<EmuSornVpd> Vpd_;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuSornModel> Found_;
    std::vector<uint8_t> Msix_;
    int RegisterBar_ = -1, MsixBar_ = -1, GlobalBar_ = -1;
};

void RegisterSornDeviceModel(EmuPciBus& bus);

// The MAC address of a function line (the key mac, or the default above).
uint64_t SornLineMac(const EmuFunctionDesc& desc);

}  // namespace emu
