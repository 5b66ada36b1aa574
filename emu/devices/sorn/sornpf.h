// The emulated switch chip's PF registers that the PF's shared code programs (sornmodel.h lists
// the model; word indices below, byte offset = word x 4). Plain storage unless said otherwise:
//   0x0007                interrupt mask
//   0x0008-0x000B, 0x0010-0x0013, 0x001C-0x001F
//                         fault units: address low, address high, detail, status (bit 15 a fault
//                         is held, bit 14 the PF caused it, else bits 13-8 the VF; bits 7-0 the
//                         code); a write with bit 15 to the status clears it
//   0x0030-0x0037         logical-port decoder maps (mask | base)
//   0x0038-0x003F         logical-port decoders
//   0x2800-0x2FFF         transmit queue map, 0x3000-0x37FF receive queue map (2,048 slots each)
//   0x3800-0x3807         the eight global counters
//   0x381C                DMA mask, bits 63-32
//   0x11003 + 4v          moderator word of vector v (0-767)
//   0x12000               moderator control
//   0x12800 + 2v          moderator chain: vector v's previous vector (0x12800 itself the head);
//                         0x12A00 (vector 256's) is the last vector of the PF's own chain
//   0x13000 (read-only)   bit 8: the DMA engine's last reset completed (0 at power-on)
//   0x14000 + 128s        VSI s's VLAN table (s 0-64, 128 words; VLAN x is bit x & 31 of word x >> 5)
//   0x20C3                DMA control: reads bits 3 and 7 set while the engine is busy (knob
//                         dma_busy); writing bit 29 resets the engine: bit 29 does not stay, bit 8
//                         of 0x13000 is set when the reset completes (knob dma_reset)
//   0x20C4                bit 13 (read-only): the host interface keeps a host state (key host_state)
//   0x20C5, 0x20C6        DMA control words
//
// Keys of a PF line:
//   host_state=0|1        0x20C4 bit 13 (default 1)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key        occasion counted               shapes: effect
//   dma_busy   reads of 0x20C3                busy: the read shows bits 3 and 7 set
//   dma_reset  DMA engine resets (bit 29)     never: the reset never completes (0x13000 bit 8 stays 0)
#pragma once

#include <cstdint>
#include <span>

#include "devices/emufault.h"
#include "devices/sorn/sornregs.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

namespace sornreg {
constexpr uint32_t kIntMask = 0x0007 * 4;
constexpr uint32_t kFaultUnits[] = {0x0008 * 4, 0x0010 * 4, 0x001C * 4};  // 4 words each; status at + 3
constexpr uint32_t kFaultValid = 0x8000;
constexpr uint32_t kDglortMap = 0x0030 * 4;
constexpr uint32_t kDglortDec = 0x0038 * 4;
constexpr uint32_t kTxQueueMap = 0x2800 * 4;
constexpr uint32_t kRxQueueMap = 0x3000 * 4;
constexpr uint32_t kQueueMapSlots = 2048;
constexpr uint32_t kGlobalStats = 0x3800 * 4;
constexpr uint32_t kDmaMaskHigh = 0x381C * 4;
constexpr uint32_t kItrWord = 0x11003 * 4;    // + 16 x vector
constexpr uint32_t kItrCtrl = 0x12000 * 4;
constexpr uint32_t kItrChain = 0x12800 * 4;   // + 8 x vector
constexpr uint32_t kItrLast = 0x12A00 * 4;
constexpr uint32_t kResetStatus = 0x13000 * 4;
constexpr uint32_t kResetDone = 0x100;
constexpr uint32_t kVlanTable = 0x14000 * 4;  // + 512 x VSI
constexpr uint32_t kVlanTables = 65;
constexpr uint32_t kDmaCtrl = 0x20C3 * 4;
constexpr uint32_t kDmaBusy = 0x88;
constexpr uint32_t kDmaReset = 0x20000000;
constexpr uint32_t kDmaCtrl2 = 0x20C4 * 4;
constexpr uint32_t kDmaHostState = 0x2000;
constexpr uint32_t kDmaCtrl3 = 0x20C5 * 4;
constexpr uint32_t kDmaCtrl4 = 0x20C6 * 4;
}  // namespace sornreg

// The PF's DMA engine as the chip keeps it.
struct EmuSornPfState {
    bool HostState = true;  // 0x20C4 bit 13
    EmuFaultKnob Busy;      // dma_busy
    EmuFaultKnob Reset;     // dma_reset
    uint32_t DmaResets = 0; // engine resets requested
};

std::span<const EmuRegRow<EmuSornModel>> SornPfRegisterRows();
// Reads the PF line's keys and knobs.
void EmuSornPfConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);
// Places a fault record in a fault unit (its word index 0x08, 0x10 or 0x1C).
void EmuSornPfRaiseFault(EmuSornModel& model, uint32_t unit, uint64_t address, uint32_t detail, uint32_t status);

}  // namespace emu
