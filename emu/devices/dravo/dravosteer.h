// The emulated 10G function's receive steering: which receive queue an arriving frame lands on, and
// the RSS hash and type its advanced write-back reports. With the VLAN filter on (0x05088 bit 30) a
// tagged frame whose identifier's bit is clear in the table 0x0A000 (bit j of word k: identifier
// 32k + j) is dropped. Then precedence: the 5-tuple filters, Steerplan, traffic classes (dravoofltest.h), pools, RSS; a frame none of
// them takes goes to queue 0.
//
// 5-tuple filters (128; filter i): source address 0x0E000 + 4i, destination address 0x0E200 + 4i,
// ports 0x0E400 + 4i (destination bits 31:16, source bits 15:0), control 0x0E600 + 4i, queue
// 0x0E800 + 4i (bits 27:21). Addresses and ports hold the frame's bytes in network order read as a
// little-endian word (halfword). Control: bits 1:0 protocol (0 TCP, 1 UDP, 2 SCTP, 3 any), bits 4:2
// priority, bits 29:25 fields not compared (source address, destination address, source port,
// destination port, protocol), bit 31 enable. Of the matching filters the one of highest priority
// steers (the lower index on a tie). Only IPv4 frames meet them.
//
// Steerplan: control 0x0EE00 (bits 1:0 table size, 0 off; bit 3 initialisation done, set by every
// write; bit 4 perfect match; bits 20:16 the flexible bytes' offset in words from the frame's start);
// command 0x0EE2C (bits 1:0 1 add, 2 remove, 3 query; a command's bits read set once more and then
// clear; a query answers bit 2 when the filter is there; bit 8 clears the table; bits 7:5 the flow
// type (bits 1:0 the L4 type: 0 none, 1 UDP, 2 TCP, 3 SCTP; bit 2 IPv6), bit 9 drop, bits 22:16
// the queue); hash 0x0EE28 (perfect: bits 31:16 the software index that names the filter;
// signature: the hash itself names it); fields taken at an add: source and destination IPv4
// 0x0EE18/0x0EE1C (as the 5-tuple addresses), ports 0x0EE20 (destination bits 31:16, source 15:0,
// numbers), VLAN 0x0EE24 (the tag bits 15:0, the flexible bytes bits 31:16, numbers). A perfect filter
// matches a frame when its flow type and every field the masks leave in agree: field mask 0x0EE70
// (set bits are not compared: 0 VLAN ID, 1 VLAN priority, 2 pool, 3 L4 type, 4 flexible bytes),
// address masks 0x0EE40 (source) and 0x0EE3C (destination) (set bits are not compared), port masks
// 0x0EE44 TCP, 0x0EE48 UDP, 0x0EE78 SCTP (each half the inverted, bit-reversed mask of the port).
// A signature filter matches when the signature hash of the frame's flow under the keys 0x0EE68
// (bucket) and 0x0EE6C (signature) is its hash and its flow type agrees. Tunnel (cloud) filters
// match nothing. Statistics, clear on read: 0x0EE50 filters added, 0x0EE54 removed, 0x0EE58 frames
// matched, 0x0EE5C frames missed, 0x0EE4C adds refused (the table holds 8192 filters).
//
// Pools (not olvan): with virtualisation control 0x051B0 bit 0 and the multiple-queue mode 0x05818
// bits 3:0 at 8, 9 (8 with RSS on) or 0xB (2 queues per pool) or 0xA (4), a frame goes to its pool's
// first queue, in modes 9, 0xA and 0xB plus the redirection entry of its RSS hash modulo the queues
// per pool. Its pool
// is the lowest set in the pool bitmap (0x0A600 + 8i low, 0x0A604 + 8i high) of the first valid
// receive-address entry holding its destination, else of the VLAN pool slot (0x0F100 + 4s, bit 31
// valid, identifier in bits 11:0; bitmap 0x0F200 + 8s low, + 4 high) holding its VLAN identifier.
//
// RSS: on when 0x05818 bit 0 is set (or bits 3:0 read 0xA); the hashed forms are 0x05818 bit 16
// TCP/IPv4, 17 IPv4, 20 IPv6, 21 TCP/IPv6. The Toeplitz key is the bytes of 0x05C80-0x05CA4 (each
// register little-endian); the redirection table's entry e is byte e mod 4 of dword e / 4 (dwords
// 0-31 at 0x05C00 + 4n, 32-127 at 0x0EE00 + 4n), its low 4 bits the queue; the table has 128
// entries (512 from Sarvo on). With receive checksum control 0x05000 bit 13 the advanced write-back
// carries the hash in dword 1 and the RSS type in dword 0 bits 3:0.
//
// Interrupts: cause 0x00800 (clear on read), mask set 0x00880 (a write sets mask bits, a read gives
// the mask), mask clear 0x00888 (a write clears them; it holds what was written), throttle registers
// 0x00820 + 4v (v < 24) and 0x122A0 + 4v (v >= 24) and 0x00810 hold what was written; the cause set
// register, PBACL 0x11068 and the messages: dravoirqtest.h.
//
// Receive filters kept as written: EtherType filters 0x05128 + 4f and their queues 0x0EC00 + 4f, FCoE
// control 0x0ED00, its redirection entries 0x0ED10 + 4i and EtherType filter 0x05130, 0x0EC08, double
// VLAN (0x04A80 bit 3 with 0x00018 bit 26; the writes of 0x00018 are counted), VXLAN port 0x0507C,
// wake-up filters 0x05808, the CTS/SIA header words 0x05B00-0x05B8C, the DCB and pool registers. The
// wake-up status 0x05810 clears the bits written as 1.
//
// Fault knobs (dravomodel.h): stpl_init=never (each Steerplan control write: bit 3 stays clear),
// stpl_command=stuck (each Steerplan command: its bits 1:0 never clear), pool_queue=wrong (each
// frame the pools steer: it lands on the next queue).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;
struct EmuFunctionDesc;

struct EmuDravoStplFilter {
    uint32_t Hash = 0;
    uint32_t Command = 0;
    uint32_t Source = 0, Destination = 0, Ports = 0, Vlan = 0;
};

struct EmuDravoSteerState {
    static constexpr size_t kMaxSteerplanFilters = 8192;
    std::vector<EmuDravoStplFilter> Steerplan;
    uint32_t CommandReads = 0;  // reads of a command's bits before they clear
    bool CommandStuck = false;
    // Knobs.
    EmuFaultKnob StplInit;     // stpl_init
    EmuFaultKnob StplCommand;  // stpl_command
    EmuFaultKnob PoolQueue;    // pool_queue
    // What happened.
    uint64_t TupleSteered = 0, SteerplanSteered = 0, SteerplanDropped = 0, RssHashed = 0;
    uint64_t ExtendedControlWrites = 0;  // writes of 0x00018 (double VLAN's second half)
};

// Where a frame goes.
struct EmuDravoSteerResult {
    uint32_t Queue = 0;
    bool Drop = false;      // a Steerplan drop filter took it
    uint32_t Hash = 0;      // the RSS hash, with HashType non-zero
    uint32_t HashType = 0;  // the RSS type; 0: not hashed or not reported
};

// Reads the steering knobs (from the data path's attach).
void DravoSteerAttach(EmuDravoModel& function, const EmuFunctionDesc& desc);
// Classifies a frame that reached the function.
EmuDravoSteerResult DravoSteerReceive(EmuDravoModel& function, const std::vector<uint8_t>& frame);
// The steering and interrupt register rows.
EmuDravoRegRows DravoSteerRegisterRows();

}  // namespace emu
