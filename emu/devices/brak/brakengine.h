// The emulated 40G function's queue engine: the LAN queue enable registers, tails, transmit
// descriptor processing onto the wire and receive descriptor filling from it.
//
// Its fault knobs (queue_enable, tx_hold) are in the model's table (brakmodel.h).
//
// Behaviour:
// - Enable registers 0x100000 + 4q (transmit) and 0x120000 + 4q (receive): bit 0 requests, bit 2
//   follows it EnableDelayNs later. 0xE6500, 0x104000 + 4q, 0x3A000 + 4i, 0x347FC and 0x34FFC hold
//   what is written; 0xE4000 + 4q sets the transmit head.
// - Transmit tail 0x108000 + 4q on an enabled queue: the descriptors from the head to the tail are
//   read through the queue's context (brakhmc.h: ring address bits 32-88 x 128, length bits
//   161-173, head write-back bit 160 and address bits 192-255, time stamps bit 90). A context
//   descriptor (type 1) with command bit 0x10 (qword 1 bit 4) segments the next frame: segment size
//   qword 1 bits 50-63, the header is the data descriptor's MAC (bits 16-22 x 2), IP (bits 23-29 x 4)
//   and L4 (bits 30-33 x 4) lengths. Data descriptors (type 0) gather buffers (qword 0, size bits
//   34-47) up to end of packet (0x10); command 0x80 inserts the VLAN tag of bits 48-63. Each frame
//   passes the filter model (brakfilter.h) and goes on the wire; each data descriptor is written
//   back with type 0xF; with head write-back the head is written to its area. Any other type stops
//   the walk.
// - Receive: a frame addressed to a VF's VSI goes to that VF's queues (brakvf.h). Otherwise an
//   accepted frame (brakfilter.h) fills the descriptor at the head of the first enabled
//   receive queue (queue 0 first) when the head is not at the tail 0x128000 + 4q: the buffer of
//   qword 0 (up to the context's buffer size, bits 102-108 x 128), then qword 0 = first VLAN tag
//   << 16 | filter value << 32, qword 1 = done | end of packet | tag present << 2 | filter status
//   << 12 | error bits << 19 | packet type << 30 | length << 38; 32-byte descriptors (context bit
//   116) also qword 2 = second tag present | second tag << 48. Without a descriptor the frame is
//   dropped (BrakFilterNoDescriptor).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;
struct EmuWireFrame;

struct EmuBrakEngineState {
    // Knobs (brakmodel.h).
    EmuFaultKnob NeverEnable;   // queue_enable: each enable request is an occasion
    EmuFaultKnob HoldTransmit;  // tx_hold: each transmit tail write is an occasion
    uint64_t EnableDelayNs = 10'000;
    // Queue state.
    std::map<uint32_t, uint32_t> TxHead;  // by queue
    std::map<uint32_t, uint32_t> RxHead;
    std::set<uint32_t> HeldTails;  // transmit queues whose tail was written while held
    std::set<uint32_t> Refused;    // enable registers whose last request queue_enable took
    std::shared_ptr<bool> Alive;
    // Segmentation asked by the last context descriptor of each queue (segment size, 0 none).
    std::map<uint32_t, uint32_t> PendingSegment;
    // What happened.
    uint64_t FramesSent = 0;
    uint64_t FramesReceived = 0;
    uint64_t RxNoDescriptor = 0;
    uint64_t DescriptorsDone = 0;
};

void BrakEngineAttach(EmuBrakModel& function, EmuPciFunction& pci);
void BrakEngineReset(EmuBrakModel& function);
// A frame reached the port's receive side (after the line loopback); the link calls it.
void BrakEngineFrameArrived(EmuBrakModel& function, const EmuWireFrame& frame);
// Processes the tails written while transmit was held and stops holding.
void BrakEngineReleaseTransmit(EmuBrakModel& function);

}  // namespace emu
