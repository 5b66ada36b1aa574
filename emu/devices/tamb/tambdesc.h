// The gigabit model's descriptor offloads and receive filters (the data path of tambdata.h calls in).
//
// Transmit, descriptors with byte 11 bit 5 (extended) set:
//   extended (MAC ids 20-62): type in dword 2 bits 23:20, 0 context and 1 data;
//   advanced (the brindo, Yelk and Frusk groups): 2 context and 3 data.
// A context descriptor carries no data; the model keeps the latest one for the frames behind it.
//   Extended context: dword 0 IP checksum start (7:0), offset (15:8), end (31:16); dword 1 L4
//   checksum start (7:0), offset (15:8), end (31:16, 0: end of frame); dword 2 bit 24 TCP, 25 IPv4,
//   26 segmentation; dword 3 header length (15:8), MSS (31:16).
//   Advanced context: dword 0 IP header length (8:0), MAC header length (15:9); dword 1 bits 7:0 the
//   IPsec SA index; dword 2 bit 10 IPv4, 11 TCP, 12 SCTP (neither: UDP), bits 14:13 the IPsec mode;
//   dword 3 L4 header length (15:8), MSS (31:16).
// The first data descriptor of a frame gives its options: dword 3 bit 8 insert the IP checksum, bit
//   9 the L4 checksum (TCP and UDP over the pseudo header, SCTP CRC-32C); segmentation on dword 2
//   bit 26 (extended) or bit 31 (advanced): the TCP payload behind the headers leaves in frames of
//   at most MSS bytes, each with both checksums (IPv4). Marks noted per frame sent (`Sent`, the
//   latest 64): link security (dword 2 bit 28 extended, bit 18 advanced), IPsec (dword 3 bit 10,
//   with the context's SA index and mode), timestamp (dword 3 bit 4 extended, dword 2 bit 19
//   advanced), EtherType offload (dword 3 bit 7, advanced).
// Fault knob (emufault.h): tx_csum=skip[:N][@SKIP], occasions: frames whose first data descriptor
//   asks for a checksum (IP or L4, segmentation aside): the frame leaves with its checksum fields as
//   the driver wrote them.
//
// Receive filters (ahead of the ring):
//   unicast: any valid receive-address entry (0-15 at 0x5400 + 8n, 16-31 at 0x54E0 + 8(n - 16));
//   pool classification (MRQC 0x5818 bits 2:0 = 3, bits 1:0 = 2 on MAC id 52): a unicast frame
//     goes to the ring of the queue numbered as the pool of the first entry with its address (bits
//     19:18 a number on MAC ids 52 and 63, bits 25:18 one bit per pool above 63, the lowest set
//     counting); a pool other than 0 counts in `OtherPool`; a frame no entry names stays where it
//     would go;
//   VLAN filter (RCTL bit 18): a tagged frame whose VLAN ID has its bit clear in the table at 0x5600
//     (register id >> 5, bit id & 31) is dropped, counted in `VlanFiltered`.
// Advanced receive write-back: dword 0 bits 3:0 the RSS hash type and dword 1 the hash (when MRQC
// bits 31:16 ask for hashing: the key at 0x5C80, 40 bytes, TCP ports with bit 16 for IPv4 or bit
// 20 for IPv6), bits 16:4 the packet type: bit 4 IPv4, bit 6 IPv6, bit 8 TCP, bit 9 UDP, bit 10
// SCTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuTambModel;

#pragma pack(push, 1)
struct EmuTambTxDataRecord {
    uint64_t Buffer;
    uint32_t LengthCommand;  // dword 2
    uint32_t StatusOptions;  // dword 3
};
struct EmuTambTxContextRecord {
    uint32_t IpFields;       // dword 0
    uint32_t L4Fields;       // dword 1
    uint32_t LengthCommand;  // dword 2
    uint32_t HeaderMss;      // dword 3
};
struct EmuTambRxAdvancedRecord {
    uint32_t PacketInfo;
    uint32_t Hash;
    uint32_t StatusErrors;
    uint16_t Length;
    uint16_t Vlan;
};
#pragma pack(pop)
static_assert(sizeof(EmuTambTxDataRecord) == 16 && offsetof(EmuTambTxDataRecord, StatusOptions) == 12);
static_assert(sizeof(EmuTambTxContextRecord) == 16 && offsetof(EmuTambTxContextRecord, HeaderMss) == 12);
static_assert(sizeof(EmuTambRxAdvancedRecord) == 16 && offsetof(EmuTambRxAdvancedRecord, Length) == 12);

// What a frame sent carried besides its bytes.
struct EmuTambTxMarks {
    bool LinkSecurity = false, Ipsec = false, Timestamp = false, EtherType = false;
    uint8_t SaIndex = 0, IpsecMode = 0;
    uint32_t Segments = 1;
};

struct EmuTambDescState {
    EmuTambTxContextRecord Context{};
    bool InFrame = false;          // a data descriptor of the frame being gathered was seen
    EmuTambTxDataRecord First{};   // and the first one
    std::vector<EmuTambTxMarks> Sent;
    uint64_t VlanFiltered = 0, OtherPool = 0;
    EmuFaultKnob TxCsum;  // tx_csum
};

void TambDescAttach(EmuTambModel& f);
// Transmit ring walk, with the state of the ring's owner (the port's `Desc`, or a VF's own): a
// descriptor that carries no data, then each data descriptor.
void TambDescContext(EmuTambDescState& d, const uint8_t* desc);
void TambDescData(EmuTambDescState& d, const uint8_t* desc);
// The frame gathered up to end of packet: the frames that leave (segments or the one frame).
std::vector<std::vector<uint8_t>> TambDescFinish(EmuTambDescState& d, std::vector<uint8_t> frame);

// Whether a unicast frame is for one of the valid receive addresses.
bool TambDescUnicastMatch(EmuTambModel& f, const std::vector<uint8_t>& frame);
// The VLAN filter; false drops the frame.
bool TambDescFiltersPass(EmuTambModel& f, const std::vector<uint8_t>& frame);
// Pool classification: the pool of a unicast frame (the first entry with its address names it), or
// -1 when classification is off or no entry has the address.
int TambDescPool(EmuTambModel& f, const std::vector<uint8_t>& frame);
// The receive ring block (0x2800 for queue 0) of the frame's pool, or `block`.
uint32_t TambDescRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame, uint32_t block);
// Dwords 0 and 1 of an advanced write-back for the frame as received.
void TambDescRxInfo(EmuTambModel& f, const std::vector<uint8_t>& frame, uint8_t* desc);

}  // namespace emu
