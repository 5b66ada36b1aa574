// The emulated switch chip's DMA engine (a PF's): 256 transmit and 256 receive queues whose rings
// lie in the host's physical memory, the push-mode descriptor memory, the PF's port on the emulated
// wire (emuwire.h; the wire's keys wire=, port_speeds=, ... and its fault keys apply to a PF line),
// receive-side scaling, VLAN-table filtering and the per-queue counters.
//
// Registers (word indices; queue q adds 0x40 q; byte offset = word x 4):
//   transmit 0x8000/0x8001 ring address low/high, 0x8002 ring length in bytes (16-byte
//     descriptors), 0x8004 head, 0x8005 tail, 0x8006 control (bit 14 enable, bit 28 push mode),
//     0x8007 bits 6-0 owner ID, 0x8009 packets, 0x800A/0x800B bytes (low/high)
//   receive 0x4000/0x4001 ring address, 0x4002 ring length (32-byte descriptors), 0x4004 head,
//     0x4005 tail, 0x4006 control (bit 0 enable, bits 8-2 owner ID), 0x4009 buffer size (bits 7-0
//     in 256-byte units; 0: 2 KiB), 0x400A packets, 0x400B drops, 0x400C/0x400D bytes
//   0x40000 + 0x400 q + 4 i (+0..3): the four words of push descriptor i (0-255) of transmit queue q
//   read only (other concerns' rows may own them): 0x0001 bit 2 switch loopback, 0x20C3 bit 4
//     receive unit, 0x14000-0x1407F the PF's VLAN table, 0x2100 hash control, 0x0800-0x0809 the
//     hash key (each word's bytes in little-endian order), 0x1000-0x101F the redirection table
//     (entry i in byte i & 3 of 0x1000 + i / 4)
//
// Transmit (pull): a tail write on an enabled queue in pull mode walks the ring from the head to the
// tail. Each 16-byte descriptor (bytes 0-7 buffer address, 8-9 length, 10-11 VLAN tag, 12-13
// segment size, 14 header length, 15 flags) is one frame: flags bit 3 asks for TCP segmentation
// of an IPv4 frame at the header length into segments of the segment size (both checksums
// filled), else bit 2 fills the IPv4 header checksum and the TCP or UDP checksum; a non-zero VLAN
// tag is inserted after the addresses. The done bit (0x80 of byte 15) is written back and the head
// moves to the tail. A descriptor of length 0 or above the wire's largest frame sends nothing.
// Transmit (push): writing the fourth word of push descriptor i on an enabled queue in push mode
// sends it the same way, writes it with the done bit into ring slot i (when the ring has one) and
// moves the head to i + 1. The tail is not looked at.
// The port sends in switch loopback (the wire's mode 6: every frame returns to the port) while
// register 1 bit 2 is set, else onto what is plugged in.
//
// Receive: an arriving frame's first VLAN tag is checked against the VLAN table (a clear bit drops
// it), taken out of the frame and reported in the descriptor. With hash control non-zero the RSS
// hash over the key picks the queue from the redirection table (hash & 0x7F; bit 0 IPv4, bit 1
// TCP over IPv4, bit 4 IPv6, bit 5 TCP over IPv6 of the control enable the types), else queue 0.
// The frame needs the receive unit, an enabled queue, a descriptor between head and tail and room
// in its buffer, else it counts as a drop of the queue. It is written to the packet buffer of the
// head descriptor, which is written back: bytes 0-1 RSS type (1 TCP/IPv4, 2 IPv4, 3 TCP/IPv6,
// 5 IPv6), 4-7 hash, 8-9 status (bit 0 done, bit 1 status valid, bit 10 IPv4 header checked,
// bit 13 TCP/UDP checksum checked, bit 14 TCP/UDP checksum wrong, bit 15 IPv4 header checksum
// wrong; bits 3 and 4 repeat bits 10 and 13 for the diagnostics' checksum check), 12-13 length, 14-15 VLAN tag; bytes 2-3 are 0 and 16-31 keep what software wrote.
// A frame with a CRC error is dropped.
//
// Counters: per queue, packets and bytes sent and received and receive drops, from 0 again when the
// queue's owner ID changes (a new owner's counts).
//
// Queue stop: a queue stops fetching when its enable bit is cleared, but the bit still reads set at
// the first read of its control register after that and clear from the second on; fault knob
// queue_stop=never (counting the disables) keeps it reading set until software sets it again.
//
// Time: each access to a head, tail or push register costs EmuWire::AccessNs; a head read that
// finds the head where it was (with descriptors outstanding on transmit) is an idle poll.
//
// A VF's function has no DMA engine of its own: on a VF these registers are plain storage.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "devices/emufault.h"
#include "devices/sorn/sornregs.h"

namespace emu {

class EmuSornModel;
class EmuWire;
struct EmuWirePort;
struct EmuWireFrame;
struct EmuPciFunction;

constexpr uint32_t kEmuSornDmaQueues = 256;

struct EmuSornDmaState {
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
    EmuFaultKnob StopNever;  // queue_stop
    // Reads left before a disabled queue's enable bit clears (transmit 0-255, receive 256-511);
    // UINT32_MAX: never.
    std::array<uint32_t, 2 * kEmuSornDmaQueues> StopReads{};
    std::map<uint32_t, uint32_t> HeadAtRead;  // heads at their previous read, by offset
    // What happened.
    uint64_t FramesSent = 0;
    uint64_t FramesReceived = 0;
    uint64_t RxDropped = 0;   // no unit, queue, descriptor or room
    uint64_t RxFiltered = 0;  // VLAN table
    uint64_t TailWrites = 0;  // transmit tail writes
    uint64_t Pushed = 0;      // push descriptors taken
};

// Attaches a PF's port to the wire (from the model's constructor).
void SornDmaAttach(EmuSornModel& model, EmuPciFunction& pci);
// A frame reached the PF's receive side (the wire's callback; tests).
void SornDmaReceive(EmuSornModel& model, const EmuWireFrame& frame);
// The DMA engine's register rows.
std::span<const EmuSornRegRow> SornDmaRegisterRows();

}  // namespace emu
