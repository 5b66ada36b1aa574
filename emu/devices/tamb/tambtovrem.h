// The gigabit model's tovremlan concern (MAC type 18): the vorp PHY of a copper port.
//
// The vorp (identifier 0x01410CA0, at the port's PHY address) is an M88 PHY (emuphy_paged.h, "The M88
//   on a line") whose register 22 selects the page of registers 0-29 and reads back the page it holds,
//   and whose register 29 selects the page of registers 30 and 31 (kept apart from the others).
// Configuration done (0x1010 bits 18 and 19, port 0 and port 1), FLOP and cfg_done=: tambdromi.h.
// SW_FW_SYNC 0x5B5C and the firmware's resources (swfw_firmware=): tambsync.h.
// The interconnect (0x0034): tambphy.h.
// A tovremlan port with the SerDes role in the device-ID table is an internal SerDes port
//   (tamblink.h) and has no vorp.
//
// Fault knob, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key              occasion counted                  shapes: effect
//   vorp_page_fault  reads of the vorp's register 22   other: the read answers another page
#pragma once

#include <cstdint>

namespace emu {

class EmuTambModel;

// Puts the vorp on a tovremlan copper port in place of its M88 (after the PHY side is built);
// refuses the knob elsewhere.
void TambTovremConfigure(EmuTambModel& f);

}  // namespace emu
