// A fixture for the switch PF's operations on the emulated chip: the PF opened (the fixture's
// handle), its switch-manager mailbox brought up against the chip's scripted switch manager and,
// when asked, a VF of it opened beside it with a PF-side record whose mailbox carries the PF's
// VF-message handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module6/sorn_pf_iov.h"
#include "devices/sorn/sornmbx.h"
#include "support/sornmodule.h"

class SornPfFixture : public SornModuleTest {
protected:
    void TearDown() override;

    sorn_hw* Hw() { return &State()->Hw; }
    uint32_t Reg(uint32_t word) { return Model().Peek(word * 4); }
    void SetReg(uint32_t word, uint32_t value) { Model().Poke(word * 4, value); }
    emu::EmuSornSwitchManager& Sm() { return Model().Chip().Mailboxes.Sm; }

    // Connects the PF's switch-manager mailbox and runs it until it is open.
    void SmOpen();
    // One exchange of the switch-manager mailbox per round.
    void SmRun(int rounds);
    // SmOpen, then asks for the logical-port map and runs until the answer was handled.
    void SmOpenWithMap();
    // The switch manager's messages received from the PF since the last call.
    std::vector<std::vector<uint32_t>> SmNewMessages();

    // Opens the PF and its VF 0; the PF's record of VF 0 (vsi 1) gets a PF-side mailbox with the
    // PF's VF-message handlers, the VF's mailbox the handlers given (none: the VF's own).
    void OpenPfAndVf(const std::string& pf_keys = "", const sorn_msg_data* vf_handlers = nullptr);
    sorn_mailbox* VfBox() { return &VfHw->mailbox; }
    // Connects both ends of the PF-VF mailbox and exchanges until both are open.
    void ConnectVf();
    // Exchanges on the PF-VF mailbox and the switch-manager mailbox.
    void Pump(int rounds);
    // The VF sends a message and both ends exchange until its transfer is done.
    void VfSends(const uint32_t* msg);

    KOP_ADAPTER_HANDLE Vf = nullptr;
    sorn_hw* VfHw = nullptr;
    std::unique_ptr<sorn_vf_record> Record;

private:
    size_t SmSeen_ = 0;
};
