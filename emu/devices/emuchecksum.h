// Transmit checksum insertion shared by the emulated ports whose data descriptors carry the same
// offload fields in their second quadword: IIPT (bits 9-10) 3 fills the IPv4 header checksum; L4T
// (bits 12-13) 1 TCP, 3 UDP fills the L4 checksum over the pseudo header, 2 SCTP the CRC-32C; the
// MAC header length in 2-byte units (bits 16-22) and the IP header length in 4-byte units (bits
// 23-29) place the headers. Fields that point outside the frame leave it as it is.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// Fills the checksums the data descriptor's quadword 1 asks for into a frame about to leave.
void EmuInsertTxChecksums(std::vector<uint8_t>& frame, uint64_t quadword1);

}  // namespace emu
