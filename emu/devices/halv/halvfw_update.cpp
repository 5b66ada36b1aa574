// The emulated 100G firmware's bank activation (0x0707) and EMP reset (0x0709) for NVM module
// updates. Behaviour in halvfw_update.h.
#include "devices/halv/halvfw_update.h"

#include <span>

#include "devices/halv/halvcommand.h"
#include "devices/halv/halvnvm.h"
#include "devices/halv/halvrecords.h"

namespace emu {

namespace {

// Collects the banks a module update wants to switch and carries the switch out at an EMP reset.
// Write-activate commands set or clear bits in the adapter's PendingBanks, the capability lists
// are extended from them, and the EMP reset flips the same bits in shadow-RAM word 0 and commits
// it. The masks therefore have to match the bit positions in that word.
constexpr uint16_t kUpdateBankNvm = 0x20, kUpdateBankOrom = 0x08, kUpdateBankNetlist = 0x10;

void UpdateWriteActivate(EmuHalvCommand& c) {
    EmuHalvAdapter& a = c.Adapter;
    auto p = c.Descriptor.ParamsAs<EmuHalvWriteActivateParams>();
    if (p.FlagsHigh & kHalvActivateCommitHigh) {
        // The commit: what the shadow RAM holds reaches the flash, durable before the answer.
        HalvCommitShadowRam(a);
        if (uint16_t code = a.Commit()) return c.Fail(code);
    }
    const uint8_t command = p.FlagsLow;
    EmuHalvUpdateState& u = a.Update;
    if (command & kHalvActivateCancel) {
        u.PendingBanks = 0;
    } else {
        // Bits add up over several commands: NVM in one and netlist in the next give 0x20 | 0x10 =
        // 0x30. A cancel bit wins over bank bits in the same command.
        if (command & kHalvActivateNvmBank) u.PendingBanks |= kUpdateBankNvm;
        if (command & kHalvActivateOromBank) u.PendingBanks |= kUpdateBankOrom;
        if (command & kHalvActivateNetlistBank) u.PendingBanks |= kUpdateBankNetlist;
    }
    ++a.Activations;
    p.FlagsLow = u.EmpAllowed && u.PendingBanks != 0 ? kHalvActivateEmpAllowed : 0;
    c.Descriptor.SetParams(p);
    c.Answer.Events.push_back({c.Descriptor, {}});
}

void UpdateEmpReset(EmuHalvCommand& c) {
    EmuHalvAdapter& a = c.Adapter;
    EmuHalvUpdateState& u = a.Update;
    if (u.PendingBanks != 0 && !a.ShadowRam.empty()) {
        // Claimed first: the claim may read what another run committed, and the switch goes on top.
        if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
        // XOR moves each pending module to its other bank and leaves the rest alone: 0x28 with
        // 0x20 pending becomes 0x08.
        a.ShadowRam[0] = static_cast<uint16_t>(a.ShadowRam[0] ^ u.PendingBanks);
        HalvCommitShadowRam(a);
        if (uint16_t code = a.Commit()) return c.Fail(code);
        u.PendingBanks = 0;
        ++u.BankSwitches;
    }
    // Reached with nothing pending too. The reset is only scheduled here, so the command can be
    // answered first.
    c.Function.StartEmpReset();
}

constexpr EmuHalvHandler kUpdateHandlers[] = {
    {kHalvOpNvmWriteActivate, UpdateWriteActivate, false},
    {0x0709, UpdateEmpReset, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvUpdateHandlers() { return kUpdateHandlers; }

void HalvUpdatePendingCapabilities(const EmuHalvAdapter& adapter, std::vector<EmuHalvCapability>& list) {
    const struct {
        uint16_t Bank, Capability;
    } pending[] = {{kUpdateBankNvm, 0x0049}, {kUpdateBankOrom, 0x004B}, {kUpdateBankNetlist, 0x004D}};
    for (const auto& p : pending) {
        if ((adapter.Update.PendingBanks & p.Bank) == 0) continue;
        // 0x0049 can be in the list already, for another tool's pending update.
        bool listed = false;
        for (const EmuHalvCapability& e : list) listed = listed || e.Id == p.Capability;
        if (listed) continue;
        EmuHalvCapability element{};
        element.Id = p.Capability;
        list.push_back(element);
    }
}

}  // namespace emu
