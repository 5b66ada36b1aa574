// The emulated 100G firmware's bank activation for NVM module updates. The modules 7 (option ROM),
// 13 (netlist) and 14 (NVM bank) each have two banks; shadow-RAM word 0x00 bits 3, 4 and 5 say which
// bank of each is active, and 0x0702/0x0703 work on the inactive one (halvfirmware.cpp).
//
// 0x0707 (write-activate): command byte 18 bit 0 commits the shadow RAM; byte 19 bits 3, 4 and 5
// (update flags 0x1000 NVM, 0x2000 option ROM, 0x4000 netlist) make the inactive bank of the NVM,
// option ROM or netlist pending, bit 6 (update flag 0x10000) reverts every pending bank. The answer's
// byte 19 bit 0 says an EMP reset may activate the banks (EmpAllowed), and a completion event follows.
// 0x0709 (EMP reset) makes the pending banks the active ones before the reset runs.
//
// Every NVM update page (0x0703) is recorded with its module type ID, offset, length and command
// flags byte.
// While banks are pending, both capability lists carry 0x0049 (NVM bank), 0x004B (option ROM) and
// 0x004D (netlist) for them, until the EMP reset or a revert.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

struct EmuHalvAdapter;
struct EmuHalvCapability;

struct EmuHalvUpdateState {
    struct Page {
        uint16_t Module;
        uint32_t Offset;
        uint16_t Length;
        uint8_t Flags;
    };
    std::vector<Page> Pages;
    uint16_t PendingBanks = 0;  // shadow-RAM word 0x00 bits of the banks an EMP reset switches
    bool EmpAllowed = true;
    uint32_t BankSwitches = 0;  // EMP resets that switched at least one bank
};

// Adds the capability elements of the pending banks to a capability list (an element already
// listed is not added again).
void HalvUpdatePendingCapabilities(const EmuHalvAdapter& adapter, std::vector<EmuHalvCapability>& list);

}  // namespace emu
