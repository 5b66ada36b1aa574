// The emulated 100G firmware's LLDP agent and DCB state (EmuHalvAdapter::Dcb): the local and
// remote MIBs as LLDPDUs the tests supply, the CEE answer, the TLV and MIB commands, the PFC mode,
// the port ETS answer and MIB-change events. The DCBX status register 0x83020 (bits 2:0) is a plain
// register: tests set it with Poke.
//
// Behaviour (halvfw_dcb.cpp):
// - 0x0A00 answers the local (byte 16 bits 1:0 = 0) or remote (1) MIB into the buffer, at most its
//   length, with the lengths of both in bytes 18-19 and 20-21; an empty remote MIB answers 2.
// - 0x0A01 turns MIB-change events on (byte 16 = 2) or off (1).
// - 0x0A02 appends the TLV sent to the local MIB, 0x0A04 removes the first copy of it, 0x0A03
//   replaces the old length at the offset with the new TLV; each answers the local MIB's length
//   in the data length.
// - 0x0A05 stops the agent (byte 16 kept), 0x0A06 starts it; 0x0A07 answers CeeAnswer (32 bytes) or
//   2 on an IEEE-only firmware (CeeSupported false); 0x0A08 keeps each MIB sent with its type.
// - 0x0A09 answers 1 in byte 16; 0x0A0A adds (byte 16 = 0) or removes a number; 0x0A0B is counted.
// - 0x0301 answers its value byte; 0x0302 answers PfcMode; 0x0303 takes a mode up to PfcMaxMode and
//   answers the mode in force; 0x0306 keeps its two bytes.
// - 0x040E answers 64 bytes: the root TEID asked for in bytes 0-3, the eight class TEIDs at 32-63.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace emu {

class EmuHalvModel;

struct EmuHalvDcbState {
    bool CeeSupported = true;
    std::array<uint8_t, 32> CeeAnswer{};
    std::vector<uint8_t> LocalMib;
    std::vector<uint8_t> RemoteMib;
    bool AgentRunning = true;
    uint8_t LastStop = 0;   // byte 16 of the last 0x0A05
    uint8_t LastStart = 0;  // byte 16 of the last 0x0A06
    bool MibChangeEvents = false;
    struct SetMib {
        uint8_t Type = 0;
        std::vector<uint8_t> Mib;
    };
    std::vector<SetMib> MibsSet;  // every 0x0A08, in order
    std::set<uint16_t> Numbers;   // 0x0A0A
    uint8_t PfcMode = 0;
    uint8_t PfcMaxMode = 2;  // modes above this are not taken (0x0303 answers the old mode)
    std::array<uint8_t, 2> Last0306{};
    std::array<uint32_t, 8> EtsTeids = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t LastEtsRoot = 0;
};

// A MIB change as the firmware reports it: an event of opcode 0x0A01 with the MIB byte at
// descriptor byte 16 and the data in its buffer, posted on the admin and tools receive rings that
// are set up, when MIB-change events are on. The number of rings it was posted on.
uint32_t HalvDcbPostMibChange(EmuHalvModel& function, uint8_t mib_byte, const std::vector<uint8_t>& data);

}  // namespace emu
