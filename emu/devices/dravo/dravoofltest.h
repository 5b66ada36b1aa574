// The emulated 10G function's traffic-class steering and the receive classification bits its
// queue and offload tests read.
//
// Traffic classes: olvan with 0x050A0 bit 31 sends a frame of VLAN priority p to queue 8p, plus its
// pool while pool classification by address is on (0x02F00 bit 5; the pool is bits 21:18 of the
// high word of the valid receive-address entry holding the destination, else 0). Nerit on, with
// 0x05818 bit 1 and bit 3 clear (0xA and 0xB are pool modes), maps priority p to traffic class
// (0x0C800 >> 3p) & 7 and sends the frame to queue 16 times the class. Untagged frames count as
// priority 0. This comes after the 5-tuple and Steerplan filters and before pools and RSS
// (dravosteer.h).
//
// Receive write-back (dravodata.h), beyond the base fields:
//   advanced: dword 0 bit 11 NFS (an IP frame over UDP or TCP with port 2049 at either end while
//     0x05008 bits 9:8 read 2), bit 10 SCTP (an IPv4 frame carrying SCTP); dword 2 bit 5 the SCTP
//     CRC was checked, bit 30 it was wrong.
//   legacy: dword 3 bit 6 the IPv4 header checksum was checked, bit 15 it was wrong.
//
// FCoE CRC insertion (transmit, with an FCoE context): a frame whose last eight bytes already are
// a trailer (an EOF delimiter 0x41, 0x42, 0x49 or 0x50 four bytes from its end) gets the FC CRC in
// the trailer's first four bytes; any other frame gets the trailer appended: the FC CRC over the FC
// header and data (from 14 bytes past the FCoE EtherType on), least significant byte first, EOFt
// and three zero bytes.
//
// Transmit classes (nerit on, while the traffic classes steer): transmit queue q belongs to class 0
// for q < 32, 1 for q < 64, 2 for q < 80, 3 for q < 96, else 4 + (q - 96) / 8 (the eight-class
// layout).
//
// Fault knobs: dcb_queue=wrong (each frame the traffic classes steer: it lands on the next queue),
// dcb_tx_N=lost (each frame sent on a transmit queue of class N, 0 to 7: the class's arbiter loses
// it),
// nfs_bit=wrong (each frame classified while the NFS field is on: its NFS bit is inverted),
// fc_crc=wrong (each FCoE frame sent with CRC insertion: one CRC bit is inverted), csum_bit=wrong|
// unchecked (each frame given an IPv4 or SCTP check mark: the error bit is inverted, or the checked
// bit and the error bit stay clear).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;
struct EmuFunctionDesc;
struct EmuSteerFrame;

struct EmuDravoOflTestState {
    // Knobs.
    EmuFaultKnob DcbQueue;  // dcb_queue
    EmuFaultKnob NfsBit;    // nfs_bit
    EmuFaultKnob FcCrc;     // fc_crc
    EmuFaultKnob CsumBit;   // csum_bit
    EmuNumberedFaultKnobs TxClassLost;  // dcb_tx_N, by class
    // What happened.
    uint64_t ClassSteered = 0, NfsMarked = 0, SctpChecked = 0, Ipv4Checked = 0, FcCrcInserted = 0;
    uint64_t TxClassLostFrames = 0;
};

// Reads the knobs (from the steering attach).
void DravoOflTestAttach(EmuDravoModel& function, const EmuFunctionDesc& desc);
// The queue of a frame by its traffic class; false while the traffic classes do not steer.
bool DravoOflTestSteer(EmuDravoModel& function, const std::vector<uint8_t>& bytes, const EmuSteerFrame& frame,
                       uint32_t* queue);
// Whether the frame a transmit queue sends is lost by its class's knob (and counts it).
bool DravoOflTestTxLost(EmuDravoModel& function, uint32_t queue);
// Adds the classification bits to a receive write-back of either form.
void DravoOflTestWriteBack(EmuDravoModel& function, const std::vector<uint8_t>& bytes, bool advanced,
                           uint32_t* words);
// FCoE CRC insertion into a frame from the FC header at `fc` on; with the function given, its knob
// applies.
void DravoOflTestInsertFcCrc(EmuDravoModel* function, std::vector<uint8_t>& frame, size_t fc);

}  // namespace emu
