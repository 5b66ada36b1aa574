// Transmit checksum insertion shared by the emulated ports whose data descriptors carry the same
// offload fields in their second quadword: IIPT (bits 9-10) 3 fills the IPv4 header checksum; L4T
// (bits 12-13) 1 TCP, 3 UDP fills the L4 checksum over the pseudo header, 2 SCTP the CRC-32C; the
// MAC header length in 2-byte units (bits 16-22) and the IP header length in 4-byte units (bits
// 23-29) place the headers. Fields that point outside the frame leave it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

// Fills the checksums the data descriptor's quadword 1 asks for into a frame about to leave.
void EmuInsertTxChecksums(std::vector<uint8_t>& frame, uint64_t quadword1);

// The layer-4 checksum a port inserts.
enum class EmuL4Checksum { None, Tcp, Sctp, Udp };
// Fills the IPv4 header checksum (when `ipv4` is set and the header at `ip` is IPv4) and the layer-4
// checksum of the segment at `l4` into a frame; fields outside the frame leave it as it is.
void EmuInsertChecksums(std::vector<uint8_t>& frame, size_t ip, size_t l4, bool ipv4, EmuL4Checksum kind);

// TCP segmentation of an IPv4 frame (IPv4 header at `ip`, TCP header at `tcp`): the payload behind
// the TCP header cut into frames of at most `mss` bytes, each with the headers in front, its
// sequence number (one too many from the second segment on with `wrong_sequence`), the IPv4 total
// length and identification counted up, the TCP flags 0x0A only on the last segment, and both
// checksums filled. Empty when the headers do not fit or there is no payload.
std::vector<std::vector<uint8_t>> EmuSegmentTcp(const std::vector<uint8_t>& frame, size_t ip, size_t tcp, size_t mss,
                                                bool wrong_sequence = false);

// The ones'-complement sum of [from, to) added to `sum`, an odd last byte padded with zero.
uint32_t EmuChecksumSum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t sum = 0);
// The folded, complemented 16-bit checksum of a sum.
uint16_t EmuChecksumFold(uint32_t sum);
// CRC-32 of IEEE 802.3 (the Ethernet and Fibre Channel CRC) of [from, to).
uint32_t EmuChecksumCrc32(const std::vector<uint8_t>& b, size_t from, size_t to);
// CRC-32C of [from, to) with the four bytes at `zero_at` taken as zero.
uint32_t EmuChecksumCrc32c(const std::vector<uint8_t>& b, size_t from, size_t to, size_t zero_at);

}  // namespace emu
