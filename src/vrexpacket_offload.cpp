// Frames of the offload tests: AH and ESP protected TCP frames matching the adapter's current
// security association, checksum, segmentation and tunnel offload frames whose checksum settings
// follow the adapter's offload mask, the software segmentation of a large TCP frame, and the
// frames that the receive-queue steering tests place on a chosen queue.
#include <algorithm>
#include <cstring>

#include "vrexpacket.h"

namespace {

constexpr uint32_t kOffloadMaskIpv4HeaderHw = 0x1;      // bit 0
constexpr uint32_t kOffloadMaskTcpHw = 0x4;             // bit 2
constexpr uint32_t kOffloadMaskUdpHw = 0x8;             // bit 3
constexpr uint32_t kOffloadMaskIpsecHw = 0x2000;        // bit 13
constexpr uint32_t kOffloadMaskIpsec = 0x8000;          // bit 15
constexpr uint32_t kOffloadMaskSegmentation = 0x20000;  // bit 17
constexpr uint32_t kOffloadMaskSctpPorts = 0x200000;    // bit 21
constexpr uint32_t kOffloadMaskTupleTable = 0x1000000;  // bit 24
constexpr uint32_t kOffloadMaskSteerplan = 0x2000000;   // bit 25
constexpr uint32_t kOffloadMaskTuple = 0x4000000;       // bit 26
constexpr uint32_t kOffloadMaskCtsL2 = 0x10000000;      // bit 28
constexpr uint32_t kOffloadMaskCtsL3 = 0x20000000;      // bit 29
constexpr uint32_t kOffloadMaskSia = 0x40000000;        // bit 30

constexpr uint32_t kOffloadOwnSource = 0xC0440001;       // 192.68.0.1
constexpr uint32_t kOffloadOwnDestination = 0xC0440002;  // 192.68.0.2
constexpr uint16_t kOffloadDontFragment = 0x4000;
// Written as a little-endian dword over both port fields: the low half 0x0401 is the source port
// 1025, the high half 0x0017 the destination port 23.
constexpr uint32_t kOffloadTestPorts = 0x00170401;  // 1025 -> 23
constexpr uint16_t kOffloadTcpAck = 0x0010;
constexpr uint16_t kOffloadWindow = 0x8000;
constexpr uint32_t kOffloadTrailerFixed = 18;     // pad length, next header, 16-byte integrity check value
constexpr uint32_t kOffloadTrailerTcpIndex = 28;  // trailer length byte of the offload context
constexpr uint8_t kOffloadDataChunkFlags = 7;
constexpr uint32_t kOffloadFixedEntries = 10;
constexpr uint32_t kOffloadMultiQueueEntrySize = 44;  // addresses 0-31, ports 32-35, kind at 40
constexpr uint64_t kOffloadSteeringFormat = 0xFF370000;

uint32_t OffloadMask(VREX_ADAPTER_NODE* node) { return node->Handle != nullptr ? KopGetOffloadMode(node->Handle) : 0; }

// Puts the adapter's own address in the destination field, the first six bytes of an Ethernet or
// VLAN header, so that the frame is addressed to the adapter itself.
void OffloadSelf(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    if (slot != nullptr) std::memcpy(slot->Header, node->MacAddress, 6);
}

// In the tag headers the address to set lies at byte 6 instead of byte 0.
void OffloadTagSelf(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    if (slot != nullptr) std::memcpy(slot->Header + 6, node->MacAddress, 6);
}

void OffloadPorts(VREX_PACKET_HEADER* slot, uint16_t source, uint16_t destination) {
    if (slot == nullptr) return;
    VrexPutLe16(slot->Header, source);
    VrexPutLe16(slot->Header + 2, destination);
}

// Does nothing for a null slot, for default header fields or for a header type not listed here, so
// callers can pass the result of _VrexAddPacketHeader straight in.
void OffloadApply(VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (slot == nullptr || parameters->UseDefaultHeaderFields != 0) return;
    if (slot->Type == VREX_HEADER_TCP)
        _VrexApplyTcpProtocolInfo(parameters, slot);
    else if (slot->Type == VREX_HEADER_UDP)
        _VrexApplyUdpProtocolInfo(parameters, slot);
    else if (slot->Type == VREX_HEADER_IPV4)
        _VrexApplyIpv4ProtocolInfo(parameters, slot);
    else if (slot->Type == VREX_HEADER_SNAP)
        _VrexApplySnapProtocolInfo(parameters, slot);
}

// The don't-fragment IPv4 form of the offload frames, with or without a software header checksum.
void OffloadIpv4Form(VREX_PACKET_HEADER* slot, bool software_checksum) {
    if (slot == nullptr) return;
    VrexPutLe16(slot->Header + 6, kOffloadDontFragment);
    VrexPutLe32(slot->Header + 12, kOffloadOwnSource);
    VrexPutLe32(slot->Header + 16, kOffloadOwnDestination);
    VrexPutLe32(slot->TypeArea + VREX_IPV4_CHECKSUM, software_checksum ? 1 : 0);
}

// The value 1 is what _VrexComputeHeaderChecksums looks for before it fills in the header
// checksum. With 0 it leaves the field as it stands.
void OffloadIpv4Checksum(VREX_PACKET_HEADER* slot, bool software_checksum) {
    if (slot != nullptr) VrexPutLe32(slot->TypeArea + VREX_IPV4_CHECKSUM, software_checksum ? 1 : 0);
}

// With 0 the field still gets a value, the pseudo-header sum as a start value, and an SCTP header
// carried in this UDP header gets no CRC.
void OffloadUdpChecksum(VREX_PACKET_HEADER* slot, bool software_checksum) {
    if (slot != nullptr) VrexPutLe32(slot->TypeArea + VREX_UDP_CHECKSUM, software_checksum ? 1 : 0);
}

// Appends the trailer of p pad bytes, pad length, next header and a zero integrity check value.
uint32_t OffloadTrailer(uint8_t* at, uint32_t pad, bool counting_pad, uint8_t next_header) {
    for (uint32_t i = 0; i < pad; ++i) at[i] = counting_pad ? static_cast<uint8_t>(i) : 0x0F;
    at[pad] = static_cast<uint8_t>(pad);
    at[pad + 1] = next_header;
    std::memset(at + pad + 2, 0, 16);
    return pad + kOffloadTrailerFixed;
}

// Hands the adapter's offload context back with the trailer length and a grown L3 length.
void OffloadUpdateContext(VREX_ADAPTER_NODE* node, uint32_t trailer, uint32_t l3_growth) {
    if (node->Handle == nullptr) return;
    KOP_TX_OFFLOAD_CONTEXT context{};
    if (_KopGetTxOffloadContext(node->Handle, &context) != KOP_SUCCESS) return;
    context.Reserved28[kOffloadTrailerTcpIndex - 28] = static_cast<uint8_t>(trailer);
    context.L3Length = static_cast<uint16_t>(context.L3Length + l3_growth);
    KopUpdatePacketContextInfo(node->Handle, &context);
}

// Expects a network-order frame with a 14-byte Ethernet header, so that the IPv4 total length lies
// at 14 + 2 = 16. The header checksum no longer fits after this call and has to be computed again
// if software supplies it.
void OffloadGrowIpv4TotalLength(uint8_t* frame, uint32_t growth) {
    VrexPutBe16(frame + 16, static_cast<uint16_t>(VrexGetBe16(frame + 16) + growth));
}

// Computes the IPv4 header checksum of a network-order frame again (after its total length grew).
void OffloadRefreshIpv4Checksum(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t length) {
    const uint32_t count = _VrexGetPacketHeaderCount(node->HeaderStack);
    _VrexSwapHeaderByteOrder(node, count, frame);
    uint32_t at = 0;
    const uint16_t checksum = _VrexComputeIpv4HeaderChecksum(node, frame, length, &at);
    if (at != 0) VrexPutLe16(frame + at, checksum);
    _VrexSwapHeaderByteOrder(node, count, frame);
}

// Raises PacketSize or MinRandomPacketSize to the header length of the stack.
void OffloadRaiseSize(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    const uint32_t minimum = _VrexGetPacketHeaderLength(node, VrexFrameKindOf(parameters->PacketFormat));
    if (parameters->GenerateRandomPacketSize != 0) {
        if (parameters->MinRandomPacketSize < minimum) parameters->MinRandomPacketSize = minimum;
    } else if (parameters->PacketSize < minimum) {
        parameters->PacketSize = minimum;
    }
}

// The outer part of the tunnel kinds: inner VLAN (self), NVGRE or VXLAN with outer UDP, outer
// IPv4, outer VLAN (self).
void OffloadTunnel(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, bool vxlan, bool outer_udp_software,
                   bool outer_ipv4_form, bool outer_ipv4_software) {
    OffloadSelf(node, _VrexAddPacketHeader(node, VREX_HEADER_VLAN));
    if (vxlan) {
        _VrexAddPacketHeader(node, VREX_HEADER_VXLAN);
        VREX_PACKET_HEADER* udp = _VrexAddPacketHeader(node, VREX_HEADER_UDP);
        OffloadApply(parameters, udp);
        OffloadUdpChecksum(udp, outer_udp_software);
    } else {
        VREX_PACKET_HEADER* nvgre = _VrexAddPacketHeader(node, VREX_HEADER_NVGRE);
        if (nvgre != nullptr && parameters->UseDefaultHeaderFields == 0) {
            VrexPutLe16(nvgre->Header, parameters->EncapsulationHeaderWord);
        }
    }
    VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    OffloadApply(parameters, ipv4);
    if (outer_ipv4_form)
        OffloadIpv4Form(ipv4, outer_ipv4_software);
    else
        OffloadIpv4Checksum(ipv4, outer_ipv4_software);
    OffloadSelf(node, _VrexAddPacketHeader(node, VREX_HEADER_VLAN));
}

}  // namespace

// Builds a TCP or other inner header under AH or ESP, with the SPI, destination address and
// sequence numbers of the current association, and writes the advanced numbers back for the next
// frame. When the hardware does IPsec the frame ends without a trailer; otherwise ESP gets one
// here, with the bytes left unencrypted. The result is the frame length in network order, or 0 on
// failure.
uint32_t _VrexBuildIpSecPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                               uint16_t payload_length, const uint8_t* payload_data, uint32_t inner_type,
                               uint8_t* frame) {
    if (node == nullptr || parameters == nullptr || frame == nullptr || node->HeaderStack == nullptr) return 0;
    _VrexClearPacketHeaderStack(node);
    const uint32_t mask = OffloadMask(node);
    const bool hardware = (mask & kOffloadMaskIpsecHw) != 0;
    KOP_IPSEC_SA sa{};
    const uint8_t index = _KopGetCurrentIpSecSa(node->Handle, &sa);
    const uint32_t sequence = sa.Word12 + 1;
    KOP_IPSEC_SA* entry = nullptr;
    if (node->Handle != nullptr && node->Handle->IpsecSaTable.Entries != nullptr &&
        index < node->Handle->IpsecSaEntryCount) {
        entry = &node->Handle->IpsecSaTable.Entries[index];
        // Stored before the frame is built, so a build that fails later has still used up this
        // sequence number. The index is checked against the table first; without a valid entry the
        // frame uses the number but nothing is saved.
        entry->Word12 = sequence;
    }

    VREX_PACKET_HEADER* inner = _VrexAddPacketHeader(node, inner_type);
    if (inner != nullptr && inner_type == VREX_HEADER_TCP) {
        VrexPutLe32(inner->Header, kOffloadTestPorts);
        VrexPutLe32(inner->Header + 4, sa.Word11);
        VrexPutLe32(inner->Header + 8, 45);
        // Mode 2 stores a pseudo-header sum without the segment length, leaving the rest of the
        // checksum to the hardware.
        if (hardware) VrexPutLe32(inner->TypeArea + VREX_TCP_CHECKSUM_MODE, 2);
    }
    const bool esp = sa.Mode != 0;
    VREX_PACKET_HEADER* security = _VrexAddPacketHeader(node, esp ? VREX_HEADER_ESP : VREX_HEADER_AH);
    if (security != nullptr) {
        // ESP starts with the SPI and the sequence number. AH has four bytes before them (next
        // header, length, reserved), so both fields lie 4 bytes later.
        VrexPutLe32(security->Header + (esp ? 0 : 4), sa.Spi);
        VrexPutLe32(security->Header + (esp ? 4 : 8), sequence);
    }
    VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    if (ipv4 != nullptr) {
        VrexPutLe32(ipv4->Header + 16, sa.Address[0]);
        if (hardware) {
            VrexPutLe32(ipv4->Header + 12, kOffloadOwnSource);
            VrexPutLe32(ipv4->TypeArea + VREX_IPV4_CHECKSUM, 0);
        }
    }
    VREX_PACKET_HEADER* ethernet = _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
    if (ethernet != nullptr && destination != nullptr) std::memcpy(ethernet->Header, destination, 6);

    OffloadRaiseSize(node, parameters);
    const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, payload_data, payload_length, frame);
    if (length == 0) return 0;
    const uint32_t count = _VrexGetPacketHeaderCount(node->HeaderStack);

    // The TCP sequence field as it stands on the wire goes back into the association.
    _VrexSwapHeaderByteOrder(node, count, frame);
    uint32_t type = 0;
    // The walk needs host order, so the swaps stand around it. The offset stays valid after the
    // swap back, and the bytes copied below are then in wire order.
    const uint32_t tcp = _VrexGetL4Offset(node, frame, length, &type);
    _VrexSwapHeaderByteOrder(node, count, frame);
    if (entry != nullptr && type == VREX_HEADER_TCP && tcp + 8 <= length)
        std::memcpy(&entry->Word11, frame + tcp + 4, 4);

    if (hardware || (sa.Mode != 1 && sa.Mode != 2)) return length;
    // ESP in software: the trailer, the grown lengths and a new IPv4 header checksum.
    const uint32_t pad = (4 - length % 4) % 4;
    // The pad rounds the frame up to whole dwords before the fixed 18 bytes: a length of 62 gives
    // pad 2, a trailer of 20 and a result of 82. When that does not fit the buffer, the result is
    // 0.
    if (length + pad + kOffloadTrailerFixed > VREX_FRAME_BUFFER_SIZE) return 0;
    const uint8_t next_header = inner_type == VREX_HEADER_TCP ? 6 : (inner_type == VREX_HEADER_UDP ? 17 : 253);
    const uint32_t trailer = OffloadTrailer(frame + length, pad, true, next_header);
    OffloadUpdateContext(node, trailer, trailer);
    OffloadGrowIpv4TotalLength(frame, trailer);
    // Must come after the total length has grown, because the header checksum covers that field.
    OffloadRefreshIpv4Checksum(node, frame, length);
    return length + trailer;
}

// The frame kind picks the headers and the offload mask decides which checksums software fills.
// Headers go onto the stack from layer 4 outwards, then the frame is built from the stack. Kinds
// not listed go to _VrexBuildTestPacket, the one path here that uses `destination`. PacketFormat
// is put back after a build, and the two CTS L3 kinds get a trailer at the end.
uint32_t _VrexBuildOffloadTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     const uint8_t* destination, uint16_t payload_length, const uint8_t* payload_data,
                                     uint8_t* frame) {
    if (node == nullptr || parameters == nullptr || frame == nullptr || node->HeaderStack == nullptr) return 0;
    const uint64_t format = parameters->PacketFormat;
    const uint8_t kind = VrexFrameKindOf(format);
    const uint32_t mask = OffloadMask(node);
    const bool tcp_ipv4_software =
        (mask & (kOffloadMaskIpv4HeaderHw | kOffloadMaskIpsecHw | kOffloadMaskSegmentation)) == 0;
    const bool udp_hardware = (mask & kOffloadMaskUdpHw) != 0;
    const bool ipv4_hardware = (mask & kOffloadMaskIpv4HeaderHw) != 0;
    _VrexClearPacketHeaderStack(node);
    switch (kind) {
        case 6:
        case 7:
        case 13:
        case 16:
        case 19:
        case 20:
        case 21: {
            VREX_PACKET_HEADER* tcp = _VrexAddPacketHeader(node, VREX_HEADER_TCP);
            OffloadApply(parameters, tcp);
            // For hardware offload the applied protocol fields are overridden with fixed ports,
            // sequence and acknowledgement 1, and a fixed window. The ACK flag is ORed in because
            // the same word also holds the header length.
            if (tcp != nullptr && (mask & (kOffloadMaskTcpHw | kOffloadMaskIpsecHw | kOffloadMaskSegmentation)) != 0) {
                VrexPutLe32(tcp->Header, kOffloadTestPorts);
                VrexPutLe32(tcp->Header + 4, 1);
                VrexPutLe32(tcp->Header + 8, 1);
                VrexPutLe16(tcp->Header + 12, static_cast<uint16_t>(VrexGetLe16(tcp->Header + 12) | kOffloadTcpAck));
                VrexPutLe16(tcp->Header + 14, kOffloadWindow);
                const bool partial = (mask & (kOffloadMaskIpsecHw | kOffloadMaskSegmentation)) != 0;
                // Mode 2 leaves the segment length out of the start value, mode 1 keeps it in.
                // Segmentation and IPsec get mode 2, since the length seen now need not be the one
                // finally sent; plain TCP checksum offload gets mode 1.
                VrexPutLe32(tcp->TypeArea + VREX_TCP_CHECKSUM_MODE, partial ? 2 : 1);
                tcp->TypeArea[VREX_TCP_SEQUENCE_ADVANCE] = 1;
            }
            if (kind == 20) {
                VREX_PACKET_HEADER* tag = _VrexAddPacketHeader(node, VREX_HEADER_CTS_L3_TAG);
                if (tag != nullptr && parameters->UseDefaultHeaderFields == 0) {
                    VrexPutLe32(tag->Header, parameters->UpperLayerHeaderWord);
                }
            }
            VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
            OffloadApply(parameters, ipv4);
            if (!tcp_ipv4_software) OffloadIpv4Form(ipv4, false);
            if (kind == 6 || kind == 20) {
                OffloadSelf(node, _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET));
            } else if (kind == 7) {
                OffloadApply(parameters, _VrexAddPacketHeader(node, VREX_HEADER_SNAP));
            } else if (kind == 13 || kind == 16) {
                // The inner IPv4 header comes first on the stack, so this call adds the outer one.
                // Its checksum is left to software in each of these TCP tunnels, and the outer UDP
                // checksum is finished in software just when the UDP hardware bit is set.
                OffloadTunnel(node, parameters, kind == 16, udp_hardware, !tcp_ipv4_software, true);
            } else {
                OffloadTagSelf(node,
                               _VrexAddPacketHeader(node, kind == 19 ? VREX_HEADER_CTS_L2_TAG : VREX_HEADER_SIA_TAG));
            }
            break;
        }
        case 8:
        case 9:
        case 14:
        case 17:
        case 48:
        case 50:
        case 51: {
            VREX_PACKET_HEADER* udp = _VrexAddPacketHeader(node, VREX_HEADER_UDP);
            if (udp != nullptr && parameters->UseDefaultHeaderFields == 0) _VrexApplyUdpProtocolInfo(parameters, udp);
            if (udp_hardware) OffloadUdpChecksum(udp, false);
            if (kind == 50) _VrexAddPacketHeader(node, VREX_HEADER_CTS_L3_TAG);
            VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
            OffloadApply(parameters, ipv4);
            if (ipv4_hardware) OffloadIpv4Checksum(ipv4, false);
            if (kind == 8 || kind == 50) {
                OffloadSelf(node, _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET));
            } else if (kind == 9) {
                OffloadApply(parameters, _VrexAddPacketHeader(node, VREX_HEADER_SNAP));
            } else if (kind == 14 || kind == 17) {
                // Here the outer IPv4 checksum is software's when the hardware takes the inner
                // one, and the outer header keeps the addresses applied from the parameters.
                OffloadTunnel(node, parameters, kind == 17, udp_hardware, false, ipv4_hardware);
            } else {
                OffloadTagSelf(node,
                               _VrexAddPacketHeader(node, kind == 48 ? VREX_HEADER_CTS_L2_TAG : VREX_HEADER_SIA_TAG));
            }
            break;
        }
        case 15:
        case 18: {
            VREX_PACKET_HEADER* sctp = _VrexAddPacketHeader(node, VREX_HEADER_SCTP);
            if (sctp != nullptr) {
                VrexPutLe32(sctp->Header + 4, parameters->SctpVerificationTag);
                if ((mask & kOffloadMaskSctpPorts) != 0) VrexPutLe32(sctp->Header, kOffloadTestPorts);
            }
            VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
            OffloadApply(parameters, ipv4);
            if (ipv4_hardware) OffloadIpv4Form(ipv4, false);
            // The hardware fills the inner checksums; the outer IPv4 header's is software's then.
            OffloadTunnel(node, parameters, kind == 18, udp_hardware, true, !tcp_ipv4_software);
            break;
        }
        default: {
            const uint32_t length =
                _VrexBuildTestPacket(node, parameters, destination, payload_length, payload_data, frame);
            parameters->PacketFormat = format;
            return length;
        }
    }
    uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, payload_data, payload_length, frame);
    parameters->PacketFormat = format;
    if ((kind != 20 && kind != 50) || length == 0) return length;
    // The CTS L3 frames end in an ESP-style trailer.
    uint32_t d = 0;
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT; ++i) {
        if (node->HeaderStack->Headers[i].Type == VREX_HEADER_CTS_L3_TAG) {
            d = node->HeaderStack->Headers[i].Length;
            break;
        }
    }
    // The pad is counted without the tag: a length of 70 with an 8-byte tag leaves 62, so pad is
    // 2. Taking the smaller of the two lengths keeps the subtraction from wrapping.
    const uint32_t pad = (4 - (length - std::min(d, length)) % 4) % 4;
    if (length + pad + kOffloadTrailerFixed > VREX_FRAME_BUFFER_SIZE) return 0;
    uint32_t tag_length = 0;
    uint8_t low_byte = 0;
    uint32_t first_word = 0;
    _VrexGetCtsL3TagInfo(node->Handle, &tag_length, &low_byte, &first_word);
    // The tag's low byte takes the place of the next-header number. The other two values of the
    // tag are not used here.
    const uint32_t trailer = OffloadTrailer(frame + length, pad, false, low_byte);
    // The context's L3 length grows by the tag, which lies between IPv4 and layer 4, while in the
    // IPsec frame it grows by the trailer.
    OffloadUpdateContext(node, trailer, d);
    OffloadGrowIpv4TotalLength(frame, trailer);
    // A header checksum the software computed covers the grown total length; one left to the
    // hardware stays 0.
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT; ++i) {
        const VREX_PACKET_HEADER& slot = node->HeaderStack->Headers[i];
        if (slot.Type != VREX_HEADER_IPV4) continue;
        if (VrexGetLe32(slot.TypeArea + VREX_IPV4_CHECKSUM) == 1) OffloadRefreshIpv4Checksum(node, frame, length);
        break;
    }
    return length + trailer;
}

// Cuts a network-order TCP frame into frames of at most the segment size of payload, using the
// header lengths of the current stack, which must therefore still describe this frame. Every
// segment gets a copy of the headers, its own sequence number, IP identification, total length and
// software checksums, and ends in network order. The segment count is 0 until all segments are
// done, so an error leaves no count behind.
uint32_t _VrexSegmentTcpPacket(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length,
                               uint8_t* segment_buffer, uint32_t buffer_size, uint32_t* segment_lengths,
                               uint32_t max_segments, uint32_t* segment_count) {
    if (node == nullptr || node->HeaderStack == nullptr || frame == nullptr || segment_buffer == nullptr ||
        segment_lengths == nullptr || segment_count == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    *segment_count = 0;
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    const uint32_t mask = OffloadMask(node);
    const uint32_t count = _VrexGetPacketHeaderCount(stack);
    // Slot 0 is the innermost header, so TCP must be there and IPv4 right after it. A single AH or
    // ESP header between them is accepted when the IPsec mask bit is set.
    if (count < 2 || stack->Headers[0].Type != VREX_HEADER_TCP) return KOP_INVALID_PARAMETER;
    uint32_t ip_slot = 1;
    uint32_t security = 0;
    if (stack->Headers[1].Type != VREX_HEADER_IPV4) {
        const uint32_t type = stack->Headers[1].Type;
        if ((mask & kOffloadMaskIpsec) == 0 || (type != VREX_HEADER_AH && type != VREX_HEADER_ESP) || count < 3 ||
            stack->Headers[2].Type != VREX_HEADER_IPV4) {
            return KOP_INVALID_PARAMETER;
        }
        security = type;
        ip_slot = 2;
    }
    const uint32_t mss = VrexGetLe32(stack->Headers[0].TypeArea + VREX_TCP_SEGMENT_SIZE);
    uint32_t positions[VREX_HEADER_SLOT_COUNT] = {};
    uint32_t h = 0;
    // Positions are added up from the outermost slot, the last one, down to slot 0. With Ethernet
    // 14, IPv4 20 and TCP 20 bytes they are 0, 14 and 34, and h becomes 54.
    for (uint32_t i = count; i-- > 0;) {
        positions[i] = h;
        h += stack->Headers[i].Length;
    }
    if (frame_length < h) return KOP_INVALID_PARAMETER;
    const uint32_t p = frame_length - h;
    // Without a segment size nothing asks the hardware to cut the frame: it stays one segment.
    const uint32_t n = mss == 0 ? 1 : (p + mss - 1) / mss;
    // Segment i starts at i x (H + MSS): everything must fit the caller's buffer and table.
    if (n > max_segments || (n > 0 && uint64_t{n - 1} * (h + mss) + h + (p - (n - 1) * mss) > buffer_size)) {
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t tcp = positions[0];
    const uint32_t ip = positions[ip_slot];
    const uint32_t l4_lengths = h - ip;  // IPv4, AH or ESP and TCP header lengths
    uint16_t flags_first = 0;
    uint32_t sequence = 0;
    uint16_t identification = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* segment = segment_buffer + uint64_t{i} * (h + mss);
        const uint32_t payload = i + 1 < n ? mss : p - (n - 1) * mss;
        std::memcpy(segment, frame, h);
        std::memcpy(segment + h, frame + h + uint64_t{i} * mss, payload);
        segment_lengths[i] = h + payload;
        // The frame was copied in network order, but the field changes and checksum functions
        // below need host order.
        _VrexSwapHeaderByteOrder(node, count, segment);
        if (i == 0) {
            flags_first = VrexGetLe16(segment + tcp + 12);
            sequence = VrexGetLe32(segment + tcp + 4);
            identification = VrexGetLe16(segment + ip + 4);
        }
        // The product counts the payload bytes of the segments before this one. The sum wraps
        // modulo 2^32, as TCP sequence numbers do.
        VrexPutLe32(segment + tcp + 4, sequence + i * mss);
        // SYN and PSH belong to the last segment only.
        uint16_t flags = flags_first;
        if ((flags_first & 0x000A) != 0) {
            if (i == 0) flags = static_cast<uint16_t>(flags & ~0x000A);
            if (i + 1 == n) flags = static_cast<uint16_t>(flags | (flags_first & 0x000A));
        }
        VrexPutLe16(segment + tcp + 12, flags);
        // The total length starts at the IP header: with 40 bytes of IPv4 and TCP and 1460 of
        // payload it is 1500. It has to be set before the IP checksum is computed.
        VrexPutLe16(segment + ip + 2, static_cast<uint16_t>(l4_lengths + payload));
        VrexPutLe16(segment + ip + 4, static_cast<uint16_t>(identification + i));
        const uint32_t sec = security != 0 ? positions[1] : 0;
        // AH has its sequence number at byte 8 and ESP at byte 4; both it and the 64-bit value
        // after it advance by one per segment. These changes lie outside the TCP checksum.
        if (security == VREX_HEADER_AH) {
            VrexPutLe32(segment + sec + 8, VrexGetLe32(segment + sec + 8) + i);
            VrexPutLe64(segment + sec + 12, VrexGetLe64(segment + sec + 12) + i);
        } else if (security == VREX_HEADER_ESP && n > 1) {
            VrexPutLe32(segment + sec + 4, VrexGetLe32(segment + sec + 4) + i);
            VrexPutLe64(segment + sec + 8, VrexGetLe64(segment + sec + 8) + i);
        }
        uint32_t at = 0;
        // The sum skips this field anyway; clearing it matters when no TCP header is found,
        // because the copied old checksum must not remain then.
        VrexPutLe16(segment + tcp + 16, 0);
        const uint16_t tcp_checksum = _VrexComputeTcpChecksum(node, segment, &at, 0, h + payload);
        if (at != 0) VrexPutLe16(segment + at, tcp_checksum);
        VrexPutLe16(segment + ip + 10, 0);
        const uint16_t ip_checksum = _VrexComputeIpv4HeaderChecksum(node, segment, h + payload, &at);
        if (at != 0) VrexPutLe16(segment + at, ip_checksum);
        _VrexSwapHeaderByteOrder(node, count, segment);
    }
    *segment_count = n;
    return KOP_SUCCESS;
}

namespace {

// The tuple a steering frame is built from.
struct OffloadTuple {
    uint32_t Source = 0;
    uint32_t Destination = 0;
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
    uint8_t Kind = 0;
};

// Bit k of the mask enables kind k: a mask of 0x5 allows kinds 0 and 2. Kinds from 16 up lie
// outside the mask and count as disabled.
bool OffloadKindEnabled(uint16_t enabled, uint8_t kind) { return kind < 16 && (enabled >> kind & 1) != 0; }

void OffloadBuildTupleStack(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const OffloadTuple& tuple) {
    // Keeps the low 16 bits of the format and replaces the upper part: a low word of 1 gives
    // 0xFF370001. The changed format stays in the parameters, because this function builds just
    // the stack and the caller builds the frame later.
    parameters->PacketFormat = (parameters->PacketFormat & 0xFFFF) + kOffloadSteeringFormat;
    _VrexClearPacketHeaderStack(node);
    if (tuple.Kind == KOP_FILTER_KIND_SCTP) {
        OffloadPorts(_VrexAddPacketHeader(node, VREX_HEADER_SCTP), tuple.SourcePort, tuple.DestinationPort);
        _VrexAddSctpChunk(node, parameters, kOffloadDataChunkFlags, 0, nullptr, 0);
    } else {
        OffloadPorts(_VrexAddPacketHeader(node, tuple.Kind == KOP_FILTER_KIND_UDP ? VREX_HEADER_UDP : VREX_HEADER_TCP),
                     tuple.SourcePort, tuple.DestinationPort);
    }
    VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    if (ipv4 != nullptr) {
        VrexPutLe32(ipv4->Header + 12, tuple.Source);
        VrexPutLe32(ipv4->Header + 16, tuple.Destination);
    }
    OffloadSelf(node, _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET));
}

// The common selection of the two steering tables. `entry` reads entry i of the filter table
// (filter) or of the fixed table.
template <typename Config, typename Reader>
uint32_t OffloadSelect(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue, Config& config,
                       uint32_t selector, Reader entry) {
    uint32_t n = KopGetFilterCount(node->Handle, selector);
    if (n == 0) n = 1;
    queue %= n;
    config.LastQueue = static_cast<uint8_t>(queue);
    OffloadTuple tuple;
    switch (config.Mode) {
        case 2:
            tuple.SourcePort = static_cast<uint16_t>(VrexGetRandom());
            tuple.DestinationPort = static_cast<uint16_t>(VrexGetRandom());
            tuple.Source = static_cast<uint32_t>(VrexGetRandom());
            tuple.Destination = static_cast<uint32_t>(VrexGetRandom());
            tuple.Kind = static_cast<uint8_t>(queue % 3);
            break;
        case 1:
            tuple = entry(true, queue % kOffloadFixedEntries);
            break;
        case 0: {
            tuple = entry(false, queue);
            if (!OffloadKindEnabled(config.EnabledKinds, tuple.Kind)) {
                // When the entry's kind is disabled but a stack already exists, that stack stays
                // in use. The search below runs just when there is nothing to send.
                if (_VrexGetPacketHeaderCount(node->HeaderStack) != 0) return KOP_SUCCESS;
                bool found = false;
                for (uint32_t step = 1; step < n && !found; ++step) {
                    // Wraps around the table: with 4 filters and queue 2 the entries 3, 0 and 1
                    // are tried. If none is enabled the stack stays empty, and the status is still
                    // success.
                    tuple = entry(false, (queue + step) % n);
                    found = OffloadKindEnabled(config.EnabledKinds, tuple.Kind);
                }
                if (!found) return KOP_SUCCESS;
            }
            break;
        }
        default:
            break;
    }
    if ((config.Mode == 1 || config.Mode == 2) && !OffloadKindEnabled(config.EnabledKinds, tuple.Kind)) {
        // With just kind 0 enabled and kind 1 drawn, next is 2 and disabled, so (1 + 2) % 3 = 0 is
        // taken.
        const auto next = static_cast<uint8_t>((tuple.Kind + 1) % 3);
        // The kind after next otherwise (so that with only one kind enabled every drawn kind becomes it).
        tuple.Kind = OffloadKindEnabled(config.EnabledKinds, next) ? next : static_cast<uint8_t>((tuple.Kind + 2) % 3);
    }
    OffloadBuildTupleStack(node, parameters, tuple);
    return KOP_SUCCESS;
}

}  // namespace

// Returns success on every path, also when the tuple filter is off or has no table and nothing was
// done. The caller learns from the header stack, not from the status, whether there is something
// to send. The selected queue is saved in the handle's configuration.
uint32_t _VrexSelectQueueTuple(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue) {
    if (node == nullptr || parameters == nullptr || node->Handle == nullptr || node->HeaderStack == nullptr) {
        return KOP_SUCCESS;
    }
    KOP_TUPLE_FILTER_CONFIGURATION& config = node->Handle->TupleFilterConfiguration;
    if ((OffloadMask(node) & kOffloadMaskTuple) == 0 || config.Entries == nullptr) return KOP_SUCCESS;
    const uint32_t count = node->Handle->TupleFilterEntryCount;
    return OffloadSelect(node, parameters, queue, config, KOP_FILTER_COUNT_TUPLE, [&](bool fixed, uint32_t i) {
        OffloadTuple tuple;
        // An index past a known entry count gives the zero tuple, whose kind is 0. The fixed table
        // needs no such test, since its index is already reduced to 0 to 9.
        if (!fixed && count != 0 && i >= count) return tuple;
        const KOP_TUPLE_FILTER_ENTRY& e = fixed ? config.Fixed[i] : config.Entries[i];
        tuple.Source = e.SourceAddress;
        tuple.Destination = e.DestinationAddress;
        tuple.SourcePort = e.SourcePort;
        tuple.DestinationPort = e.DestinationPort;
        tuple.Kind = e.Kind;
        return tuple;
    });
}

// Same selection as _VrexSelectQueueTuple with another mask bit and table; the reader below
// translates the different entry layout.
uint32_t _VrexSelectSteerplanTuple(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue) {
    if (node == nullptr || parameters == nullptr || node->Handle == nullptr || node->HeaderStack == nullptr) {
        return KOP_SUCCESS;
    }
    KOP_STEERPLAN_FILTER_CONFIGURATION& config = node->Handle->SteerplanFilterConfiguration;
    if ((OffloadMask(node) & kOffloadMaskSteerplan) == 0 || config.Entries == nullptr) return KOP_SUCCESS;
    const uint32_t count = node->Handle->SteerplanFilterEntryCount;
    return OffloadSelect(node, parameters, queue, config, KOP_FILTER_COUNT_STEERPLAN, [&](bool fixed, uint32_t i) {
        OffloadTuple tuple;
        if (!fixed && count != 0 && i >= count) return tuple;
        const KOP_STEERPLAN_FILTER_ENTRY& e = fixed ? config.Fixed[i] : config.Entries[i];
        // Of the four address dwords just the last is used, because the steering frame is IPv4.
        // The kind below is the low two bits of its field, so the other bits do not reach the
        // enable test.
        tuple.Source = e.FirstAddress[3];
        tuple.Destination = e.SecondAddress[3];
        tuple.SourcePort = e.FirstPort;
        tuple.DestinationPort = e.SecondPort;
        tuple.Kind = e.Kind & 0x03;
        return tuple;
    });
}

// Builds a frame without payload from one 44-byte entry of the steering table. If the table is
// null or its mask bit is off, the entry stays all zero and the result is a TCP over IPv4 frame
// with zero ports and addresses. The table must hold at least queue + 1 entries, since the index
// is not checked here.
uint32_t _VrexBuildMultiQueuePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    const uint8_t* tuple_table, uint32_t queue, const uint8_t* destination,
                                    uint8_t* frame) {
    if (node == nullptr || parameters == nullptr || frame == nullptr || node->HeaderStack == nullptr) return 0;
    const uint64_t format = parameters->PacketFormat;
    const uint32_t mask = OffloadMask(node);
    _VrexClearPacketHeaderStack(node);
    uint8_t entry[kOffloadMultiQueueEntrySize] = {};
    if (tuple_table != nullptr && (mask & kOffloadMaskTupleTable) != 0) {
        std::memcpy(entry, tuple_table + uint64_t{queue} * kOffloadMultiQueueEntrySize, sizeof(entry));
    }
    const uint8_t kind = entry[40];
    const uint16_t source_port = VrexGetLe16(entry + 32);
    const uint16_t destination_port = VrexGetLe16(entry + 34);
    // Kinds 2, 4 and 5 carry no TCP header, and kinds 3 to 5 use IPv6. So 3 is TCP over IPv6, 2 is
    // bare IPv4, 4 and 5 are bare IPv6, and the rest are TCP over IPv4.
    if (kind != 2 && kind != 4 && kind != 5) {
        VREX_PACKET_HEADER* tcp = _VrexAddPacketHeader(node, VREX_HEADER_TCP);
        if (tcp != nullptr) {
            OffloadPorts(tcp, source_port, destination_port);
            VrexPutLe32(tcp->Header + 4, 1);
            VrexPutLe32(tcp->Header + 8, 1);
            VrexPutLe16(tcp->Header + 14, kOffloadWindow);
            VrexPutLe16(tcp->Header + 12, static_cast<uint16_t>(VrexGetLe16(tcp->Header + 12) | kOffloadTcpAck));
            VrexPutLe32(tcp->TypeArea + VREX_TCP_CHECKSUM_MODE, 0);
            tcp->TypeArea[VREX_TCP_SEQUENCE_ADVANCE] = 1;
        }
    }
    if ((mask & kOffloadMaskCtsL3) != 0) _VrexAddPacketHeader(node, VREX_HEADER_CTS_L3_TAG);
    VREX_PACKET_HEADER* ip = nullptr;
    if (kind >= 3 && kind <= 5) {
        ip = _VrexAddPacketHeader(node, VREX_HEADER_IPV6);
        if (ip != nullptr) {
            for (uint32_t i = 0; i < 16; i += 2) {
                // The entry holds addresses in network order, while the header image wants
                // host-order 16-bit words, the form CsumAddressSum reads. Source goes to byte 8
                // and destination to byte 24.
                VrexPutLe16(ip->Header + 8 + i, VrexGetBe16(entry + i));
                VrexPutLe16(ip->Header + 24 + i, VrexGetBe16(entry + 16 + i));
            }
        }
    } else {
        ip = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
        if (ip != nullptr) {
            VrexPutLe16(ip->Header + 6, kOffloadDontFragment);
            // An IPv4 entry holds its addresses in the last four bytes of each 16-byte field.
            VrexPutLe32(ip->Header + 12, VrexGetBe32(entry + 12));
            VrexPutLe32(ip->Header + 16, VrexGetBe32(entry + 28));
        }
    }
    if (ip != nullptr) VrexPutLe32(ip->TypeArea, 1);
    const uint8_t* target = destination != nullptr ? destination : node->MacAddress;
    if ((mask & kOffloadMaskCtsL2) != 0 || (mask & kOffloadMaskSia) != 0) {
        // One layer-2 header is added: the CTS tag wins when both tag bits are set. The tag takes
        // the address at byte 6, an Ethernet header at byte 0.
        VREX_PACKET_HEADER* tag =
            _VrexAddPacketHeader(node, (mask & kOffloadMaskCtsL2) != 0 ? VREX_HEADER_CTS_L2_TAG : VREX_HEADER_SIA_TAG);
        if (tag != nullptr) std::memcpy(tag->Header + 6, target, 6);
    } else {
        VREX_PACKET_HEADER* ethernet = _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
        if (ethernet != nullptr) std::memcpy(ethernet->Header, target, 6);
    }
    // The builder reads the format from the parameters, so it is replaced for this one call and
    // restored right after, also when the build returns 0.
    parameters->PacketFormat = 0xFF370001;
    const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
    parameters->PacketFormat = format;
    return length;
}
