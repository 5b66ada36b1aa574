// The emulated 100G firmware's packet-pipeline state: the pipeline tables and boost TCAM that update
// packages (0x0C42) write, the port parameters (0x0203) and the VLAN mode (0x020C/0x020D). Tests
// read it from the adapter (EmuHalvAdapter::Pipeline).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace emu {

struct EmuHalvPipelineState {
    // Table entries written by update packages: by section type, then by entry index (packet type,
    // VSI, TCAM address, profile ID or boost TCAM address), the entry's bytes as the section holds
    // them (XLT1 and redirection 1 byte, XLT2 2 bytes, profile TCAM the 13-byte entry, field
    // vectors the profile's words, boost TCAM the 88-byte entry).
    std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>> Tables;
    // One received update package.
    struct Update {
        std::vector<std::pair<uint32_t, uint16_t>> Sections;  // type and size, in buffer order
        std::vector<uint8_t> Bytes;                           // the buffer as sent
        bool Last = false;                                    // descriptor byte 16 bit 0
    };
    std::vector<Update> Updates;

    // The opcodes of this area's commands that were carried out, in order.
    std::vector<uint16_t> Sequence;

    // Set port parameters (0x0203): the flags word of each command, in the order sent.
    std::vector<uint16_t> PortParamFlags;

    // VLAN mode. Without firmware support the get (0x020D) and set (0x020C) commands answer
    // return code 3 (unknown opcode). DoubleVlan is what the get answers in byte 0 bit 0; a set
    // keeps its 100 bytes and leaves the port in single VLAN mode.
    bool VlanModeSupported = true;
    bool DoubleVlan = false;
    std::vector<std::vector<uint8_t>> VlanModeSets;
};

}  // namespace emu
