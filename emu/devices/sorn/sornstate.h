// The emulated switch chip's state shared by its functions: a PF line makes the chip, VF lines name
// their PF (pf=BUS:DEV.FN) and join it. The chip keeps the global register window (BAR 2 of every
// function the chip grants it), the platform word, the mailboxes and the VFs' windows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "devices/emuregs.h"
#include "devices/sorn/sornmbx.h"
#include "devices/sorn/sornvfwin.h"
#include "devices/sorn/sornpf.h"
#include "devices/sorn/sornspi.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

struct EmuSornChip {
    EmuRegFile Global;          // the global window's registers (plain storage)
    uint32_t AltPlatform = 0;   // what word 0x1886A reads
    uint64_t GlobalAccesses = 0;  // reads and writes that reached the global window
    EmuSornMailboxes Mailboxes;   // PF-VF mailbox memories and the switch manager (sornmbx.h)
    EmuSornModel* Pf = nullptr;   // the PF's model while it exists (the VFs' queues are its queues)
    std::array<EmuSornVfWindow, 64> VfWindows;  // each VF index's queues and reset (sornvfwin.h)
    EmuSornPfState PfRegs;        // the PF's DMA reset and fault state (sornpf.h)
    std::unique_ptr<EmuSornSpi> Spi;  // the SPI engine and its flash (sornspi.h), made by the PF's line
};

// The chips of a host, by the PF's segment, bus, device and function.
class EmuSornChips : public EmuComponent {
public:
    explicit EmuSornChips(EmuHost& /*host*/) {}
    // The chip of a PF line, made on the first call.
    std::shared_ptr<EmuSornChip> ForPf(const EmuFunctionDesc& desc);
    // The chip of the PF a VF line names (made empty when the PF's line comes later or never).
    std::shared_ptr<EmuSornChip> ForVf(const EmuFunctionDesc& desc);

private:
    std::shared_ptr<EmuSornChip> At(const std::array<uint32_t, 4>& key);
    std::map<std::array<uint32_t, 4>, std::shared_ptr<EmuSornChip>> Chips_;
};

}  // namespace emu
