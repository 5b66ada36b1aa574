// The 10G model's PCIe general configuration register (0x10014), which the module's probe of the
// CSR window reads through: a write with bits 1:0 = 1 asks for the configuration word whose number
// is in bits 15:2, and the register then reads that word in bits 31:16 with bits 1:0 = 2 (done).
// Any other write is kept as written.
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"

namespace emu {

namespace {

constexpr uint32_t kReadCommand = 1;
constexpr uint32_t kDone = 2;
constexpr uint32_t kWordPointer = 6;        // word 6 points at the block the probe reads next
constexpr uint32_t kBlockStart = 0x40;
constexpr uint16_t kBlockWordBase = 0x5A00;

// The configuration words: word 6 points at the block; the other words carry their number.
uint16_t ConfigurationWord(uint32_t word) {
    if (word == kWordPointer) return kBlockStart;
    return static_cast<uint16_t>(kBlockWordBase | (word & 0xFF));
}

const EmuDravoRegRow kPcieRegisters[] = {
    {.Name = "PCIe general configuration",
     .Offset = dravoreg::kPcieGenConfig,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             if ((value & 0x3) != kReadCommand) {
                 f.Regs().Poke(at.Offset, value);
                 return;
             }
             const uint32_t word = (value >> 2) & 0x3FFF;
             f.Regs().Poke(at.Offset, uint32_t{ConfigurationWord(word)} << 16 | kDone);
         }},
};

}  // namespace

EmuDravoRegRows DravoPcieRegisterRows() { return kPcieRegisters; }

}  // namespace emu
