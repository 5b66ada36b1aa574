// The gigabit model's SR-IOV side: a zaltu physical function (MAC type 32) whose line has the
// SR-IOV capability (emupci.h, sriov=TOTALVFS) adds its virtual functions to the bus when software
// sets the capability's VF enable bit (control 0x168 bit 0) and removes them when it clears it.
//
// Configuration space of the PF:
//   VF BAR0 0x184 to VF BAR5 0x198 take what software writes (the bus keeps them read-only).
//   VF i sits where the family's scan lists it: the PF's packed location with bits 14:8 (device and
//   low function bits) = (first-VF offset 0x174 >> 3) + stride 0x176 × i and bit 15 the PF's bit 13;
//   NumVFs (0x170) of them, at most TotalVFs and 8. Each is a function line of its own ("model=tamb_vf"): the PF's
//   vendor, subsystem IDs and revision, the VF device ID (the capability's 0x17A when the line gave
//   sriov_device=, else the zaltu VF row of the device-ID table), class 0x020000,
//   vf_parent=PF_PACKED_LOCATION, vf_index=i, and two memory BARs of the VF BAR size
//   (max(16 KiB, system page size 0x180 × 4 KiB)): BAR 0 the register window at VF BAR0 + i × size,
//   BAR 3 the MSI-X window at VF BAR3 + 2 × i × size (a BAR that is 0 or not aligned to the size is
//   left out). While the VFs are on the bus, a PF memory window that their BARs overlap (the flash
//   BAR, whose address software moves into VF BAR0) is taken off the host; it comes back when they
//   go.
//
// The VF's 16 KiB register window (offsets past it read all ones and lose writes):
//   0x0000 CTRL: bit 26 (reset) clears itself, returns the window to its power-on values (the queue's context forgotten) and sets
//     bit i of the PF's VF reset events (0x0C88)
//   0x0008 STATUS (read-only): the PF's STATUS bits 0 (full duplex), 1 (link up), 6 and 7 (speed)
//   0x0F10 received packets, 0x0F14 transmitted packets, 0x0F18 received octets, 0x0F34 transmitted
//     octets, 0x0F3C received multicast packets: 32-bit counters that wrap (not cleared by reading);
//     a write sets one
//   0x0C40 and 0x0800-0x083F: the VF mailbox (its hook, EmuTambVfMailbox; plain storage without one)
//   queue 0's rings (0x2800-0x2818 receive, 0x3800-0x3818 transmit, TDWBAL/TDWBAH 0x3838/0x383C) in
//     the layout and descriptor formats of the parent's data path (tambdata.h), which carries the
//     VF's frames: a transmit tail write walks the ring when the parent's TCTL bit 1 and VF
//     transmit enable bit (0x0C90) and the queue's enable (0x3828 bit 25) are set, and the frames
//     leave through the parent's port (its loopbacks or the wire), counted in the parent's counters
//     and in 0x0F14/0x0F34; the parent's receive side hands a unicast frame whose pool (pool
//     classification, tambdesc.h) is the VF's index to the VF's receive ring when the parent's VF
//     receive enable bit (0x0C8C) is set, and drops it when the queue's enable (0x2828 bit 25) is
//     clear; SRRCTL 0x280C sizes its buffers and picks the advanced write-back, the parent's VMOLR of
//     the pool (0x5AD0 + 4 × index) bit 28 or RCTL bit 26 strips the check sequence; counted in
//     0x0F10/0x0F18 besides the parent's counters. Broadcast and multicast frames stay the
//     parent's. Head reads and tail writes are charged to the parent's wire as the parent's own.
//   the other queue registers (0x2828-0x2930, 0x3828-0x393C) and every other register hold what was
//     written
//
// Registers of the PF:
//   0x0C8C VF receive enable, 0x0C90 VF transmit enable (bit per VF), 0x5B00 bit 0, CTRL_EXT bit 14:
//     storage
//   0x5B88 indirect VF register access: bit 31 enable, bits 23:16 the VF, bits 15:0 the byte offset
//   0x5B8C the VF register at that offset while bit 31 is set (a VF that is not there reads 0); a
//     write reaches it as a write through the VF's window would
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/tamb/tambregs.h"
#include "emudevice.h"

namespace emu {

class EmuHost;
class EmuPciBus;
class EmuTambModel;
class EmuTambVfModel;
struct EmuTambVfDataState;

namespace tambsriov {
constexpr uint32_t kMaxVfs = 8;
constexpr uint32_t kVfWindowBytes = 0x4000;
constexpr uint32_t kVfBar0 = 0x24, kVfBar3 = 0x30, kVfBarsEnd = 0x3C;  // inside the capability
constexpr uint32_t kSystemPageSize = 0x20;
constexpr uint32_t kVfCtrl = 0x0000, kVfStatus = 0x0008;
constexpr uint32_t kVfRxPackets = 0x0F10, kVfTxPackets = 0x0F14, kVfRxOctets = 0x0F18, kVfTxOctets = 0x0F34,
                   kVfRxMulticast = 0x0F3C;
constexpr uint32_t kVfMailbox = 0x0C40, kVfMailboxMemory = 0x0800, kVfMailboxMemoryEnd = 0x0840;
constexpr uint32_t kVfRxHead = 0x2810, kVfRxTail = 0x2818, kVfTxHead = 0x3810, kVfTxTail = 0x3818;
constexpr uint32_t kPfVfRxEnable = 0x0C8C, kPfVfTxEnable = 0x0C90, kPfVfResets = 0x0C88;
constexpr uint32_t kPfIndirectAddress = 0x5B88, kPfIndirectData = 0x5B8C;
constexpr EmuRegField kIndirectEnable{31, 1}, kIndirectVf{16, 8}, kIndirectOffset{0, 16};
constexpr uint32_t kVfStatusFromPf = 0xC3;  // full duplex, link up, speed
}  // namespace tambsriov

// The VF mailbox's side of a VF window (0x0C40 and 0x0800-0x083F): the model asks it for every
// access there once one is attached.
class EmuTambVfMailbox {
public:
    virtual ~EmuTambVfMailbox() = default;
    virtual uint32_t Read(EmuTambVfModel& vf, uint32_t offset) = 0;
    virtual void Write(EmuTambVfModel& vf, uint32_t offset, uint32_t value) = 0;
};

// What a PF keeps of its VFs.
struct EmuTambSriovState {
    std::vector<uint32_t> VfLocations;  // packed locations, by VF index
    uint64_t TakenWindow = 0;           // the PF memory window taken off the host (0: none)
    int TakenBar = -1;
    uint32_t Enables = 0, Disables = 0;  // VF enable transitions seen
};

// A VF function of a gigabit PF ("model=tamb_vf").
class EmuTambVfModel : public EmuDeviceModel {
public:
    EmuTambVfModel(EmuHost& host, uint32_t parent, uint32_t index);
    ~EmuTambVfModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;

    // A register of the window as software reads and writes it (offsets below 16 KiB).
    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    EmuRegFile& Regs() { return Regs_; }

    // The parent PF's model; null when it is gone.
    EmuTambModel* Parent();
    EmuHost& Host() { return Host_; }

    const uint32_t ParentLocation;  // packed
    const uint32_t Index;           // the VF index
    std::unique_ptr<EmuTambVfMailbox> Mailbox;
    std::unique_ptr<EmuTambVfDataState> Data;  // its queue 0 on the parent's data path (tambdata.h)
    uint32_t Resets = 0;

private:
    EmuHost& Host_;
    EmuRegFile Regs_;
};

// The PF's configuration written: VF BARs, the VF enable.
void TambSriovConfigWritten(EmuTambModel& pf, uint32_t offset, int width, uint32_t value);
// The VF model at a packed location, or of a PF by index; null when there is none.
EmuTambVfModel* TambVfAt(EmuHost& host, uint32_t packed);
EmuTambVfModel* TambVfOf(EmuTambModel& pf, uint32_t index);
// The PF's rows (0x5B88, 0x5B8C).
EmuTambRegRows TambSriovRegisterRows();
// Registers the "tamb_vf" model with the bus.
void RegisterTambVfDeviceModel(EmuPciBus& bus);

}  // namespace emu
