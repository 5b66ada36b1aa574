// The test device's line loopback and energy efficient Ethernet registers (testmodel.h).
#include "devices/test/testmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

// Keeps the line loopback and energy efficient Ethernet registers, works out the low power idle
// indication at the moment it is read, and sends received frames back while line loopback is on.
// LinkPowerOn clears the registers and loads the fault knobs and virtual function settings from
// the function's description. LinkRead and LinkWrite return false for a register that is not
// theirs.
void EmuTestDeviceModel::LinkPowerOn() {
    const EmuFunctionDesc& d = Function_.Desc;
    EeeLpiStuck = EmuReadFaultKnob(d, "eee_lpi_stuck", {"stuck"});
    EeeNoLpi = EmuReadFaultKnob(d, "eee_no_lpi", {"absent"});
    LineLoopback = 0;
    EeeControl = 0;
    EeeParameters.fill(0);
    VfSupported = static_cast<uint32_t>(d.GetNumber("vfs", 0, kMaxVfs));
    VfSwitchDead = EmuReadFaultKnob(d, "vf_switch_dead", {"lost"});
    VfMailboxDead = EmuReadFaultKnob(d, "vf_mailbox_dead", {"lost"});
    VfParent = static_cast<uint32_t>(d.GetNumber("vf_parent", 0xFFFFFFFF, 0xFFFFFFFF));
    VfMailboxValue = 0;
}

bool EmuTestDeviceModel::LinkRead(uint32_t dword, uint32_t* value) {
    if (dword == kLineLoopback) {
        *value = LineLoopback;
    } else if (dword == kEeeControl) {
        *value = EeeControl;
    } else if (dword == kEeeDefaults) {
        *value = 0;
    } else if (dword >= kEeeParameters && dword < kEeeParameters + 4 * kEeeParameterCount) {
        // Registers are 4 bytes apart, so offset 8 in the block is parameter 2.
        const uint32_t parameter = (dword - kEeeParameters) / 4;
        if (parameter != kEeeIndication) {
            *value = EeeParameters[parameter];
            return true;
        }
        // Low power idle: EEE negotiated on an up link (or an internal loopback) whose transmitter
        // has been quiet a while.
        const bool negotiated = Port->LoopbackMode == 0 || EeeParameters[kEeeForce] != 0;
        // The quiet time counts from the end of the last transmission, so a new one pushes idle
        // further out.
        const bool idle = Host_.NowNanoseconds() >= Port->TxBusyUntilNs + kEeeIdleNs;
        const bool up = EmuWire::InternalLoopback(Port->LoopbackMode) || Wire_->LinkUp(*Port);
        const bool lpi = (EeeControl & 1) != 0 && negotiated && idle && up;
        // Both knobs are asked on each read of the indication, whatever the link state. Stuck wins
        // over absent.
        const bool stuck = EeeLpiStuck.Take() >= 0;
        const bool absent = EeeNoLpi.Take() >= 0;
        *value = stuck || (lpi && !absent) ? 1 : 0;
    } else {
        return false;
    }
    return true;
}

bool EmuTestDeviceModel::LinkWrite(uint32_t dword, uint32_t value) {
    if (dword == kLineLoopback) {
        LineLoopback = value & 1;
    } else if (dword == kEeeControl) {
        EeeControl = value & 1;
    } else if (dword == kEeeDefaults) {
        // The value written is ignored; the write itself sets parameters 1 to 3 to 1.
        for (uint32_t parameter = 1; parameter <= 3; ++parameter) EeeParameters[parameter] = 1;
    } else if (dword >= kEeeParameters && dword < kEeeParameters + 4 * kEeeParameterCount) {
        const uint32_t parameter = (dword - kEeeParameters) / 4;
        // The indication is computed on read, so a write to it is accepted and dropped.
        if (parameter != kEeeIndication) EeeParameters[parameter] = value;
    } else {
        return false;
    }
    return true;
}

bool EmuTestDeviceModel::LineLoopbackReturn(const EmuWireFrame& frame) {
    if ((LineLoopback & 1) == 0) return false;
    // Only frames the wire accepted are counted, but the result is true either way: with loopback
    // on, the frame is consumed.
    if (Wire_->Transmit(*Port, frame.Bytes)) ++LineLoopbackReturned;
    return true;
}

}  // namespace emu
