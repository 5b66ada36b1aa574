// An MDIO slave driven by pins, for any family's model whose driver clocks management frames out by
// hand: the model passes the levels of its MDC and MDIO pins after every change, and the device
// decodes clause 22 frames bit by bit onto a port of an MDIO bus (emumdio.h).
//
// Timing: the slave samples MDIO on each rising edge of MDC while the host drives the line. A frame
// is at least 32 preamble ones, then start 01, the operation (10 read, 01 write), the PHY address
// and the register (14 bits in all). A write then takes the turnaround 10 and 16 data bits and is
// carried out on the bus. A read is carried out at once; the slave drives the line from the first
// rising edge after the command (the turnaround's second half, a 0) and puts data bit 15 down to 0
// out on the following 16 rising edges, the host reading each just after the edge; the next rising
// edge releases the line. A released line reads 1 (pulled up). A frame with fewer than 32 preamble
// ones, another start code (clause 45 is not decoded here) or a bad write turnaround is dropped and
// counted; the slave then waits for a fresh preamble.
//
// What happened is kept for tests: every rising edge, the frames carried out and the last frame's
// shape (preamble ones, command bits, turnaround clocks, data clocks, closing clocks, the clocks
// counted until the host drives the line again or the next frame starts).
#pragma once

#include <cstdint>

#include "devices/emumdio.h"

namespace emu {

// The shape of one frame as the pins carried it.
struct EmuMdioBitsShape {
    uint32_t Preamble = 0;     // ones sampled before the start code
    uint32_t Command = 0;      // start, operation, PHY address and register bits (14)
    uint32_t Turnaround = 0;   // read: clocks before the first data bit; write: the turnaround bits
    uint32_t Data = 0;         // data bits
    uint32_t Closing = 0;      // read: clocks after the data while the slave leaves the line alone
    bool Read = false;
    uint32_t Address = 0;
    uint32_t Register = 0;
    uint16_t Value = 0;        // the value read or written
};

class EmuMdioBits {
public:
    EmuMdioBits(EmuMdioBus& bus, uint32_t port) : Bus_(bus), Port_(port) {}

    // The pins as the host leaves them: MDC's level, MDIO's level when the host drives it, and whether
    // it does.
    void Pins(bool mdc, bool mdio, bool host_drives_mdio);
    // MDIO's level as the host reads it: the slave's bit while it drives, else the host's own level
    // when it drives, else 1.
    bool Mdio() const;
    // Back to idle, the line released (the MAC's reset).
    void Reset();

    // What happened.
    uint32_t RisingEdges = 0;
    uint32_t Frames = 0;         // frames carried out on the bus
    uint32_t DroppedFrames = 0;  // frames given up
    EmuMdioBitsShape Last;       // the last frame carried out (its closing clocks counted as they come)

private:
    enum class Phase { Preamble, Command, ReadTurnaround, ReadData, Closing, WriteRest };
    void Rise();
    void Drop();
    void Finish(const EmuMdioFrame& frame, bool read);

    EmuMdioBus& Bus_;
    uint32_t Port_;
    Phase Phase_ = Phase::Preamble;
    bool Mdc_ = false, HostMdio_ = true, HostDrives_ = false;
    bool SlaveDrives_ = false, SlaveBit_ = true;
    uint32_t Ones_ = 0;     // preamble ones so far
    uint32_t Bits_ = 0;     // bits collected in the current phase
    uint32_t Shift_ = 0;    // the bits collected
    uint16_t Readout_ = 0;  // the value a read puts out
    EmuMdioBitsShape Shape_;
};

}  // namespace emu
