// The emulated 40G port's receive filters, statistics counters, time synchronisation and the
// registers of offloads, RSS, FCoE and wake-up. The queue engine asks this part about every frame:
// BrakFilterTransmit before a frame goes on the wire, BrakFilterReceive when one arrives (any road:
// MAC loopback, plug, cable), BrakFilterNoDescriptor when an accepted frame finds no armed descriptor.
//
// Receive filtering (one VSI per function; the firmware takes any SEID for it):
//   - a frame with a CRC error is dropped (counted in 0x300080) unless store-bad-packet is on
//     (0x256BE0 bit 31): then it is delivered with error bit 19 set;
//   - broadcast: accepted while the VSI's broadcast setting (0x0254 flag 0x4) is on (on from reset);
//   - multicast: accepted with multicast promiscuous (0x2) or a matching MAC/VLAN element;
//   - unicast: accepted with unicast promiscuous (0x1) or a matching element;
//   - the per-VLAN forms of 0x0254 (VLAN word bit 15, VLAN ID in bits 0-11) set the same flags for
//     the frames of one VLAN only (the tag's VLAN; an untagged frame's is the default VLAN, else 0);
//   - an element (0x0250 add, 0x0251 remove; 16 bytes: address, VLAN, flags) matches the destination
//     address and, unless its flags carry 0x4 (any VLAN), the frame's VLAN (0 for an untagged frame,
//     else the tag's low 12 bits). From reset the firmware holds {port address, VLAN 0, flags 1};
//     the adapter start removes it, so a diagnostic sends to broadcast, sets the MAC filter or turns
//     promiscuous modes on.
//   - an element whose flags carry 0x8 (to queue) sends the frames it matches to its queue (bytes
//     10-11) when that receive queue is enabled;
//   - cloud filters (0x025C add, 0x025D remove; 64-byte elements: inner destination address at byte
//     6, flags at 30, tenant at 32, queue at 40) take tunnelled frames, NVGRE (IPv4 protocol 47 with
//     GRE protocol 0x6558, the key's upper 24 bits the tenant) and VXLAN (UDP to port 4789 or to a
//     port of the UDP tunnel filters 0x0B00, the network identifier the tenant): a frame whose inner
//     destination address is the element's and, for an element with a tenant other than 0, whose
//     tenant is the element's goes to the element's queue (when enabled) whatever the other filters
//     say;
//   - VSI VLAN settings (0x0211, the 128-byte properties: default VLAN u16 at byte 8, port-VLAN flags
//     at byte 12): flags bits 0-1 = 1 tagged frames only, 2 untagged only, 0 or 3 both; bits 3-4 = 0
//     with bits 0-1 set strip the tag into the descriptor, otherwise the tag stays in the frame and is
//     also reported; an untagged frame is reported with the default VLAN when that is not 0; on
//     transmit flags bit 2 inserts the default VLAN into untagged frames.
// The first VLAN tag is the frame's 0x8100 or 0x88A8 tag; a second 0x8100 tag behind it is the second.
//
// Receive checks of every accepted frame (descriptor qword 1): an IPv4 header whose checksum does not
// verify sets error bit 22; an SCTP packet (IPv4 protocol 132, packet type 27; IPv6 93) whose CRC-32C
// does not verify sets bit 23.
//
// Transmit checksum insertion (the data descriptor's command, qword 1): IIPT (bits 9-10) 3 fills the
// IPv4 header checksum; L4T (bits 12-13) 1 TCP, 3 UDP fills the L4 checksum over the pseudo header,
// 2 SCTP the CRC-32C; the headers start at MACLEN x 2 (bits 16-22), the L4 header at MACLEN x 2 +
// IPLEN x 4 (bits 23-29).
//
// Knobs (brakmodel.h): vlan_tag=wrong (each frame that leaves with an inserted default VLAN: the tag
// is the next VLAN), filter_leak=pass (each frame the receive filters drop: it is taken as if a
// filter matched), wake_status=never (each wake-up event: the status does not set).
//
// Statistics (counting registers; 48-bit ones as low/high pairs, high at + 4 holding bits 32-47; all
// settable with Poke, e.g. near their wrap): per port (offset + 8 x port):
//   receive:  0x300000 good bytes, 0x3005A0/0x3005C0/0x3005E0 unicast/multicast/broadcast frames,
//             0x300600 (32) frames the filters dropped, 0x300480-0x300520 frames of 64, 65-127,
//             128-255, 256-511, 512-1023, 1024 and more bytes (length + 4 for the CRC);
//   transmit: 0x300680 bytes, 0x3009C0/0x3009E0/0x300A00 unicast/multicast/broadcast frames,
//             0x3006A0-0x300740 the same size buckets;
//   other:    0x300080 (32) frames with a CRC error;
// per VSI (offset + 8 x VSI number, the VSI number 0x0212 answers): 0x358000 delivered bytes,
// 0x36C000/0x36CC00/0x36D800 delivered unicast/multicast/broadcast frames, 0x310000 (32) accepted
// frames without an armed descriptor; 0x328000 bytes, 0x33C000/0x33CC00/0x33D800 frames sent.
//
// Time synchronisation (braktimesync.cpp): the system time (0x1E4100 low, 0x1E4120 high; reading the
// low half latches the high half) runs on virtual time at increment / 0x333333333 ns per ns (the
// increment 0x1E4040 low, 0x1E4060 bits 0-5 high; 0 stands still); writing the low then the high
// half sets it; 0x1E4280 adds (bit 31 clear) or subtracts bits 0-30. With 0x1E4200 bit 31 a frame of
// EtherType 0x88F7 sent on a queue whose context asks for time stamps latches the transmit stamp
// (0x1E4220 bit 4, 0x1E41C0/0x1E41E0) when none is latched; with 0x85020 bit 31 one received is
// latched in the first free receive slot n (0x85140 bit n, 0x85040/0x850C0 + 0x20 x n). Reading a
// stamp's high register releases it.
//
// Receive control registers 0x1C0AC0, 0x245900, 0x245980 are also read and written by commands
// 0x0206/0x0207; the wake-up, FCoE and RSS registers hold what is written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuWireFrame;

// One MAC/VLAN element of the VSI's filter list.
struct EmuBrakMacVlan {
    std::array<uint8_t, 6> Address{};
    uint16_t Vlan = 0;
    uint16_t Flags = 0;
    uint16_t Queue = 0;
};

// One cloud filter of the VSI.
struct EmuBrakCloudFilter {
    std::array<uint8_t, 6> InnerAddress{};
    uint16_t Flags = 0;
    uint32_t Tenant = 0;
    uint16_t Queue = 0;
};

// Per-function state of the filters and the time synchronisation.
struct EmuBrakFilterState {
    // Promiscuous flags of 0x0254 (0x1 unicast, 0x2 multicast, 0x4 broadcast).
    uint16_t Promiscuous = 0x4;
    // Promiscuous flags of the per-VLAN forms of 0x0254 (VLAN word bit 15), by VLAN ID: they add to
    // the flags above for frames of that VLAN.
    std::map<uint16_t, uint16_t> VlanPromiscuous;
    std::vector<EmuBrakMacVlan> Elements;
    std::vector<EmuBrakCloudFilter> CloudFilters;
    bool Seeded = false;  // the firmware's own element has been added (at the first use)
    // The VSI properties as 0x0211 last wrote them (read back by 0x0212).
    std::array<uint8_t, 128> VsiProperties{};
    uint16_t VsiNumber = 1;
    // Elements the firmware takes at most (0x0250 answers no room beyond it).
    uint32_t ElementLimit = 256;
    // The port parameters 0x0203 last set (flag bits 0-2) and the VSI it named.
    uint16_t PortParameterFlags = 0;
    uint16_t PortParameterVsi = 0;

    // Time synchronisation.
    uint64_t TimeBaseNs = 0;     // system time at TimeSetAtNs
    uint64_t TimeSetAtNs = 0;    // virtual time of the last rebase
    uint32_t LatchedHigh = 0;    // high half latched by reading the low one
    uint32_t PendingLow = 0;     // low half written, waiting for the high one
    uint32_t TxStampsLatched = 0;
    uint32_t RxStampsLatched = 0;

    // Knobs (brakmodel.h).
    EmuFaultKnob WrongVlanTag;  // vlan_tag
    EmuFaultKnob Leak;          // filter_leak
    EmuFaultKnob WakeNever;     // wake_status

    // What happened.
    uint32_t Accepted = 0;
    uint32_t Dropped = 0;
    uint32_t Steered = 0;  // frames a cloud filter or a to-queue element sent to its queue
};

// The receive side's decision about one frame and the descriptor fields it fills.
struct EmuBrakRxVerdict {
    bool Accept = false;
    std::vector<uint8_t> Bytes;    // the frame as it goes into the buffer (a stripped tag removed)
    bool VlanPresent = false;      // descriptor qword 1 bit 2, tag in qword 0 bits 16-31
    uint16_t VlanTag = 0;
    bool Vlan2Present = false;     // 32-byte form: byte 16 bit 0, tag at byte 22
    uint16_t Vlan2Tag = 0;
    uint32_t FilterStatus = 0;     // qword 1 bits 12-13
    uint32_t FilterValue = 0;      // qword 0 bits 32-63
    uint32_t PacketType = 0;       // qword 1 bits 30-37
    uint32_t ErrorBits = 0;        // qword 1 bits 19-24, as a value shifted to bit 0 (bit 0 = bit 19)
    int32_t Queue = -1;            // the queue a filter chose, -1 the first enabled one
};

// A frame leaves through a transmit queue (after the descriptor's own VLAN insertion): applies the
// VSI's default-VLAN insertion, counts it, and latches the transmit stamp when the queue asks for
// time stamps. The frame may grow by 4 bytes.
void BrakFilterTransmit(EmuBrakModel& function, std::vector<uint8_t>& frame, bool timestamp_queue);
// A frame arrived at the port: counts it and decides whether the VSI takes it.
EmuBrakRxVerdict BrakFilterReceive(EmuBrakModel& function, const EmuWireFrame& frame);
// What the receive side reads from a frame before the filters decide (a frame shorter than the wire's
// minimum is not read): its packet type, the error bits of the checksum checks and, for a tunnelled
// frame (VXLAN also to `udp_port`), its tenant and where the inner frame starts.
struct EmuBrakFrameLook {
    uint32_t PacketType = 0;
    uint32_t ErrorBits = 0;
    bool Tunnel = false;
    uint32_t Tenant = 0;
    size_t Inner = 0;
};
EmuBrakFrameLook BrakFilterLook(const std::vector<uint8_t>& frame, uint16_t udp_port);
// An accepted frame found no armed descriptor on its queue.
void BrakFilterNoDescriptor(EmuBrakModel& function);

// The wake-up status registers are written one to clear (BrakFilterRegisterRows, brakmodel.h).

// Counters for tests: adds to a counting register (48 bits when wide, wrapping) as traffic does.
void BrakStatsAdd(EmuBrakModel& function, uint32_t offset, bool wide, uint64_t amount);

// Time synchronisation (braktimesync.cpp; its registers: BrakTimeSyncRegisterRows, brakmodel.h).
// Latches a receive stamp in slot n (0-3) with the system time now; false when the slot is taken.
bool BrakTimeSyncLatchRx(EmuBrakModel& function, uint32_t slot);
// Latches the transmit stamp; false when one is latched.
bool BrakTimeSyncLatchTx(EmuBrakModel& function);
// The system time now (ns).
uint64_t BrakTimeSyncNow(EmuBrakModel& function);

}  // namespace emu
