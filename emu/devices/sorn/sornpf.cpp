/*
 * Supplies the register rows of the switch chip's PF side, with hooks for the few registers that
 * are more than storage. Register words live in the register file of the function's own model,
 * while the DMA knobs, the host-state flag and the reset count sit in the state shared by the
 * chip's functions. The hooks join the two: a read mixes chip state into the stored word, and a
 * reset request turns into a result in another register.
 */
#include "devices/sorn/sornpf.h"

#include "devices/sorn/sornmodel.h"

namespace emu {

namespace {

EmuSornPfState& SornPfOf(EmuSornModel& model) { return model.Chip().PfRegs; }

// The row leaves storing to this hook, so it must Poke in both cases. 0x8005 stores 0, while
// 0x0005 is kept as written.
void SornPfWriteFaultStatus(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    model.Poke(at.Offset, (value & sornreg::kFaultValid) != 0 ? 0 : value);
}

uint32_t SornPfReadDmaCtrl(EmuSornModel& model, EmuRegAt, uint32_t stored) {
    if (model.IsVf()) return stored;
    // Each PF read uses up one occasion of the knob, and the busy bits go only into the answer, so
    // the stored word stays as the driver wrote it.
    return SornPfOf(model).Busy.Take() >= 0 ? stored | sornreg::kDmaBusy : stored;
}

void SornPfWriteDmaCtrl(EmuSornModel& model, EmuRegAt at, uint32_t value) {
    if (model.IsVf() || (value & sornreg::kDmaReset) == 0) return model.Poke(at.Offset, value);
    EmuSornPfState& pf = SornPfOf(model);
    ++pf.DmaResets;
    model.Poke(at.Offset, value & ~sornreg::kDmaReset);
    // A negative Take means the knob does not strike this time. The status is written either way,
    // so a reset that never completes also clears the done bit left by an earlier one.
    const bool done = pf.Reset.Take() < 0;
    model.Poke(sornreg::kResetStatus, done ? sornreg::kResetDone : 0);
}

uint32_t SornPfReadDmaCtrl2(EmuSornModel& model, EmuRegAt, uint32_t stored) {
    if (model.IsVf()) return stored;
    return SornPfOf(model).HostState ? stored | sornreg::kDmaHostState : stored & ~sornreg::kDmaHostState;
}

// Strides are in bytes. The chain is split at vector 256: ITR_CHAIN covers vectors 0-255, ITR_LAST
// is 256, and ITR_CHAIN_VF has 511 entries for 257-767.
constexpr EmuSornRegRow kSornPfRows[] = {
    {.Name = "INT_MASK", .Offset = sornreg::kIntMask},
    {.Name = "FAULT_08", .Offset = sornreg::kFaultUnits[0], .Count = 3},
    {.Name = "FAULT_08_STATUS", .Offset = sornreg::kFaultUnits[0] + 12, .Flags = kEmuRegHookStores,
     .Write = SornPfWriteFaultStatus},
    // 0x0010 is the VF's mailbox control (sornmbx.cpp), plain storage on a PF.
    {.Name = "FAULT_10", .Offset = sornreg::kFaultUnits[1] + 4, .Count = 2},
    {.Name = "FAULT_10_STATUS", .Offset = sornreg::kFaultUnits[1] + 12, .Flags = kEmuRegHookStores,
     .Write = SornPfWriteFaultStatus},
    {.Name = "FAULT_1C", .Offset = sornreg::kFaultUnits[2], .Count = 3},
    {.Name = "FAULT_1C_STATUS", .Offset = sornreg::kFaultUnits[2] + 12, .Flags = kEmuRegHookStores,
     .Write = SornPfWriteFaultStatus},
    {.Name = "DGLORT_MAP", .Offset = sornreg::kDglortMap, .Count = 8},
    {.Name = "DGLORT_DEC", .Offset = sornreg::kDglortDec, .Count = 8},
    {.Name = "TX_QUEUE_MAP", .Offset = sornreg::kTxQueueMap, .Count = sornreg::kQueueMapSlots},
    {.Name = "RX_QUEUE_MAP", .Offset = sornreg::kRxQueueMap, .Count = sornreg::kQueueMapSlots},
    {.Name = "GLOBAL_STATS", .Offset = sornreg::kGlobalStats, .Count = 8, .Flags = kEmuRegReadOnly},
    {.Name = "DMA_MASK_HIGH", .Offset = sornreg::kDmaMaskHigh},
    {.Name = "ITR_WORD", .Offset = sornreg::kItrWord, .Count = 768, .Stride = 16},
    {.Name = "ITR_CTRL", .Offset = sornreg::kItrCtrl},
    {.Name = "ITR_CHAIN", .Offset = sornreg::kItrChain, .Count = 256, .Stride = 8},
    {.Name = "ITR_LAST", .Offset = sornreg::kItrLast},
    {.Name = "ITR_CHAIN_VF", .Offset = sornreg::kItrLast + 8, .Count = 511, .Stride = 8},
    {.Name = "RESET_STATUS", .Offset = sornreg::kResetStatus, .Flags = kEmuRegReadOnly},
    {.Name = "VLAN_TABLE", .Offset = sornreg::kVlanTable, .Count = sornreg::kVlanTables * 128},
    {.Name = "DMA_CTRL", .Offset = sornreg::kDmaCtrl, .Flags = kEmuRegHookStores, .Read = SornPfReadDmaCtrl,
     .Write = SornPfWriteDmaCtrl},
    {.Name = "DMA_CTRL2", .Offset = sornreg::kDmaCtrl2, .Writable = ~sornreg::kDmaHostState,
     .Read = SornPfReadDmaCtrl2},
    {.Name = "DMA_CTRL3", .Offset = sornreg::kDmaCtrl3},
    {.Name = "DMA_CTRL4", .Offset = sornreg::kDmaCtrl4},
};

}  // namespace

std::span<const EmuSornRegRow> SornPfRegisterRows() { return kSornPfRows; }

void EmuSornPfConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    // A VF line shares the chip state and would overwrite what the PF line set.
    if (model.IsVf()) return;
    EmuSornPfState& pf = SornPfOf(model);
    pf.HostState = desc.GetFlag("host_state", true);
    pf.Busy = EmuReadFaultKnob(desc, "dma_busy", {"busy"});
    pf.Reset = EmuReadFaultKnob(desc, "dma_reset", {"never"});
}

// Poke bypasses the write hook, which would turn a status with bit 15 into 0. Unit 0x08 fills byte
// offsets 0x20, 0x24, 0x28 and 0x2C.
void EmuSornPfRaiseFault(EmuSornModel& model, uint32_t unit, uint64_t address, uint32_t detail, uint32_t status) {
    model.Poke(unit * 4, static_cast<uint32_t>(address));
    model.Poke(unit * 4 + 4, static_cast<uint32_t>(address >> 32));
    model.Poke(unit * 4 + 8, detail);
    model.Poke(unit * 4 + 12, status);
}

}  // namespace emu
