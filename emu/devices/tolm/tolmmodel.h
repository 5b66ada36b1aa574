// The emulated module-9 device ("model=tolm"): one function whose third memory BAR (BAR index 2
// among the memory BARs) carries the 4 KB register window; reads past it answer all ones and writes
// there are lost. The other BARs answer all ones.
//
// Registers (byte offsets; others hold what was written, zero at power-on):
//   0x000 SEMAPHORE  the register semaphore, bit 0: a read that finds it free answers 0 and takes it
//                    (the bit then reads 1 until 0 is written); writing 0 gives it back
//   0x880 RESOURCES  resource ownership bits 0-30 (plain storage; power-on value: key resources)
//   0x884-0x8A0      owner bytes, byte j % 4 of 0x884 + 4 (j / 4) for resource j (plain storage)
//
// Keys of a function line:
//   resources=MASK            0x880's power-on value: resources another agent holds (default 0)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                 occasion counted                      shapes: effect
//   semaphore_held      reads of 0x000 that find the          elsewhere: another agent holds it:
//                       semaphore free                        the read answers 1 and does not take it
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/emuregs.h"
#include "emudevice.h"

namespace emu {

class EmuHost;
class EmuPciBus;
struct EmuPciFunction;

namespace tolmreg {
constexpr uint32_t kWindowBytes = 4096;
constexpr uint32_t kSemaphore = 0x000;
constexpr uint32_t kResources = 0x880;
constexpr uint32_t kOwners = 0x884;
constexpr EmuRegField kSemaphoreHeld{0, 1};
}  // namespace tolmreg

class EmuTolmModel;
using EmuTolmRegRow = EmuRegRow<EmuTolmModel>;

class EmuTolmModel : public EmuDeviceModel {
public:
    EmuTolmModel(EmuHost& host, EmuPciFunction& function);

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }

    static const EmuRegIndex<EmuTolmModel>& RegisterIndex();

    EmuFaultKnob SemaphoreHeld;
    // What happened.
    uint64_t SemaphoreReads = 0;   // reads of 0x000
    uint64_t SemaphoreTaken = 0;   // reads that took the semaphore
    uint64_t SemaphoreWrites = 0;  // writes of 0x000

private:
    EmuPciFunction& Pci_;
    EmuRegFile Regs_;
    int RegisterBar_ = -1;
};

void RegisterTolmDeviceModel(EmuPciBus& bus);

}  // namespace emu
