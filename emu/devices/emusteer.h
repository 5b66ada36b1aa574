// Receive classification the device models share: what steering reads of a frame (tags, the IP
// version, protocol, addresses and ports), the Toeplitz hash, and the RSS hash and type of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

constexpr uint8_t kEmuSteerProtocolTcp = 6, kEmuSteerProtocolUdp = 17, kEmuSteerProtocolSctp = 132;
// RSS types as a receive status reports them.
constexpr uint32_t kEmuSteerRssTcpIpv4 = 1, kEmuSteerRssIpv4 = 2, kEmuSteerRssTcpIpv6 = 3, kEmuSteerRssIpv6 = 5;

// What steering reads of a frame. The pointers point into the frame.
struct EmuSteerFrame {
    bool Tagged = false;
    uint16_t Tag = 0;  // the first tag's control word (priority in bits 15:13, VLAN ID in 11:0)
    uint32_t Priority = 0;
    bool Ipv4 = false, Ipv6 = false;
    uint8_t Protocol = 0;
    const uint8_t* Source = nullptr;  // network order, 4 or 16 bytes
    const uint8_t* Destination = nullptr;
    bool HasPorts = false;
    uint16_t SourcePort = 0, DestinationPort = 0;
    const uint8_t* Ports = nullptr;  // the four port bytes as they stand in the L4 header
};

uint32_t EmuSteerBe32(const uint8_t* p);
uint16_t EmuSteerBe16(const uint8_t* p);

// Ethernet, up to two VLAN tags (the first gives the priority), IPv4 or IPv6, and the ports of a
// TCP, UDP or SCTP header that lies wholly in the frame.
EmuSteerFrame EmuSteerParse(const std::vector<uint8_t>& frame);

// The Toeplitz hash of the input under the key: for every set input bit (most significant first)
// the 32 key bits starting at that bit's position are added in; key bytes past its end count 0.
uint32_t EmuSteerToeplitz(const uint8_t* key, size_t key_bytes, const uint8_t* input, size_t length);

// The RSS hash of an IP frame: source and destination addresses, and the ports of TCP; `tcp` false
// hashes the addresses alone. The type (kEmuSteerRss*) goes to `type`. False for a frame without IP.
bool EmuSteerRssHash(const EmuSteerFrame& frame, const uint8_t* key, size_t key_bytes, bool tcp, uint32_t* hash,
                     uint32_t* type);

}  // namespace emu
