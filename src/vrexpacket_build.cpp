// The test frame builder: the one entry through which the test engine and the feature tests get
// their next frame, the frame-kind table, the protocol fields of the parameter record, the SCTP
// chunk builder, the transmit ring loader and the build-by-type operation.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vrexpacket.h"

namespace {

// Turns the frame kind and payload pattern packed in PacketFormat into frame bytes.
// _VrexBuildTestPacket passes the record to BuildByKind, which writes a few kinds directly, hands
// others to the template or IPsec builder, and for the rest stacks headers from a table before the
// stack is laid out as a frame. The node's header stack is the shared state: a build clears it
// first unless EnableCustomProtocolInfo is set, then adds slots to it, and the frame counter it
// carries runs on from frame to frame. Sizes raised to a minimum are written back into the
// caller's record. The functions that write or swap single SCTP chunks and diagnostic fields work
// on plain buffers and need no stack.
constexpr uint32_t kBuildFabricTagBytes = 8;
constexpr uint32_t kBuildSctpFrameOverhead = 62;  // Ethernet, IPv4, SCTP and the DATA chunk header
// Lower bound for the chunk data size before it is cut to what the caller supplied and to the
// space left, so shorter caller data still gives a shorter chunk.
constexpr uint32_t kBuildSctpMinimumData = 2;
constexpr uint32_t kBuildDataChunkHeader = 16;
// The three low DATA flag bits: unordered, beginning and ending fragment. With all of them set,
// each chunk is a complete message that needs no reassembly.
constexpr uint8_t kBuildDataChunkFlags = 7;
constexpr uint16_t kBuildDiagnosticEtherType = 0x8887;
constexpr char kBuildDiagnosticText[] = "ADAPTER DIAGNOSTIC";
// Payload of the diagnostic frame starts here. Before it lie the Ethernet header (0 to 13), the
// text from 18, the length word at 36, the counter at 40 and the CRC at 44, so moving any of these
// means changing BuildDirect and _VrexSwapDiagnosticFrameFields together.
constexpr uint32_t kBuildDiagnosticHeader = 48;

// A frame kind's headers, innermost first; bit h of Apply: header h takes the record's protocol fields.
struct BuildKind {
    uint8_t Kind;
    uint8_t Count;
    // Seven entries are what the VXLAN kinds need, and they fill the array. Shorter rows leave
    // zeros at the end, which Count keeps the loop from reading as header types.
    uint8_t Headers[7];
    // Worked example: kind 13 has 0x3B, binary 111011, so bit 2 is clear. Its TCP, inner IPv4,
    // NVGRE, outer IPv4 and outer VLAN headers take the record's values, while the inner VLAN
    // header keeps what it was initialised with.
    uint8_t Apply;
};

// Byte-sized copies of the header type values, because BuildKind stores them in uint8_t. A header
// type above 255 could not be put in the table without widening that field.
constexpr uint8_t kBuildEth = VREX_HEADER_ETHERNET;
constexpr uint8_t kBuildSnap = VREX_HEADER_SNAP;
constexpr uint8_t kBuildVlan = VREX_HEADER_VLAN;
constexpr uint8_t kBuildVlanSnap = VREX_HEADER_VLAN_SNAP;
constexpr uint8_t kBuildPtp = VREX_HEADER_PTP;
constexpr uint8_t kBuildEthLen = VREX_HEADER_ETHERNET_LENGTH;
constexpr uint8_t kBuildIpv4 = VREX_HEADER_IPV4;
constexpr uint8_t kBuildIpv6 = VREX_HEADER_IPV6;
constexpr uint8_t kBuildTcp = VREX_HEADER_TCP;
constexpr uint8_t kBuildUdp = VREX_HEADER_UDP;
constexpr uint8_t kBuildSctp = VREX_HEADER_SCTP;
constexpr uint8_t kBuildNfsCall = VREX_HEADER_NFS_CALL;
constexpr uint8_t kBuildNfsReply = VREX_HEADER_NFS_REPLY;
constexpr uint8_t kBuildSia = VREX_HEADER_SIA_TAG;
constexpr uint8_t kBuildCtsL2 = VREX_HEADER_CTS_L2_TAG;
constexpr uint8_t kBuildCtsL3 = VREX_HEADER_CTS_L3_TAG;
constexpr uint8_t kBuildNvgre = VREX_HEADER_NVGRE;
constexpr uint8_t kBuildVxlan = VREX_HEADER_VXLAN;

// clang-format off
constexpr BuildKind kBuildKinds[] = {
    {3, 1, {kBuildEth}, 0x00},
    {4, 1, {kBuildSnap}, 0x01},
    {5, 3, {kBuildTcp, kBuildIpv6, kBuildEth}, 0x03},
    {6, 3, {kBuildTcp, kBuildIpv4, kBuildEth}, 0x03},
    {7, 3, {kBuildTcp, kBuildIpv4, kBuildSnap}, 0x07},
    {8, 3, {kBuildUdp, kBuildIpv4, kBuildEth}, 0x03},
    {9, 3, {kBuildUdp, kBuildIpv4, kBuildSnap}, 0x07},
    {12, 3, {kBuildSctp, kBuildIpv4, kBuildEth}, 0x03},
    {38, 3, {kBuildSctp, kBuildIpv4, kBuildEth}, 0x03},
    {13, 6, {kBuildTcp, kBuildIpv4, kBuildVlan, kBuildNvgre, kBuildIpv4, kBuildVlan}, 0x3B},
    {14, 6, {kBuildUdp, kBuildIpv4, kBuildVlan, kBuildNvgre, kBuildIpv4, kBuildVlan}, 0x3B},
    {15, 6, {kBuildSctp, kBuildIpv4, kBuildVlan, kBuildNvgre, kBuildIpv4, kBuildVlan}, 0x3B},
    {16, 7, {kBuildTcp, kBuildIpv4, kBuildVlan, kBuildVxlan, kBuildUdp, kBuildIpv4, kBuildVlan}, 0x73},
    {17, 7, {kBuildUdp, kBuildIpv4, kBuildVlan, kBuildVxlan, kBuildUdp, kBuildIpv4, kBuildVlan}, 0x73},
    {18, 7, {kBuildSctp, kBuildIpv4, kBuildVlan, kBuildVxlan, kBuildUdp, kBuildIpv4, kBuildVlan}, 0x73},
    {19, 3, {kBuildTcp, kBuildIpv4, kBuildCtsL2}, 0x00},
    {20, 4, {kBuildTcp, kBuildCtsL3, kBuildIpv4, kBuildEth}, 0x07},
    {21, 3, {kBuildTcp, kBuildIpv4, kBuildSia}, 0x03},
    {24, 3, {kBuildUdp, kBuildIpv6, kBuildEth}, 0x03},
    {25, 1, {kBuildVlan}, 0x00},
    {26, 1, {kBuildVlanSnap}, 0x00},
    {27, 2, {kBuildPtp, kBuildEth}, 0x00},
    {29, 1, {kBuildEthLen}, 0x00},
    {31, 2, {kBuildIpv4, kBuildEth}, 0x00},
    {32, 2, {kBuildIpv6, kBuildEth}, 0x00},
    {36, 3, {kBuildTcp, kBuildIpv4, kBuildEth}, 0x00},
    {37, 3, {kBuildUdp, kBuildIpv4, kBuildEth}, 0x00},
    {39, 4, {kBuildNfsCall, kBuildUdp, kBuildIpv4, kBuildEth}, 0x00},
    {40, 4, {kBuildNfsReply, kBuildUdp, kBuildIpv4, kBuildEth}, 0x00},
    {45, 2, {kBuildIpv4, kBuildCtsL2}, 0x00},
    {46, 3, {kBuildCtsL3, kBuildIpv4, kBuildEth}, 0x00},
    {47, 2, {kBuildIpv4, kBuildSia}, 0x01},
    {48, 3, {kBuildUdp, kBuildIpv4, kBuildCtsL2}, 0x03},
    {49, 3, {kBuildSctp, kBuildIpv4, kBuildCtsL2}, 0x00},
    {50, 4, {kBuildUdp, kBuildCtsL3, kBuildIpv4, kBuildEth}, 0x00},
    {51, 3, {kBuildUdp, kBuildIpv4, kBuildSia}, 0x00},
    {52, 3, {kBuildSctp, kBuildIpv4, kBuildSia}, 0x00},
};
// clang-format on

const BuildKind* BuildFindKind(uint8_t kind) {
    // A linear search, since the rows are not sorted by kind (38 follows 12). A kind without a row
    // yields null, which the caller has to handle.
    for (const BuildKind& entry : kBuildKinds) {
        if (entry.Kind == kind) return &entry;
    }
    return nullptr;
}

// The SCTP kinds that get a DATA chunk while their stack is built. The tunnelled SCTP kinds 15 and
// 18 are not among them and leave _VrexBuildHeaderStack without one. A new SCTP row in the table
// needs a decision here too.
bool BuildKindHasData(uint8_t kind) { return kind == 12 || kind == 38 || kind == 49 || kind == 52; }

// Tells which outermost headers keep the destination address at byte 6 instead of byte 0. The L3
// tag is left out because it sits inside the IPv4 header and is not the outermost one in any table
// row.
bool BuildIsTag(uint32_t type) { return type == VREX_HEADER_CTS_L2_TAG || type == VREX_HEADER_SIA_TAG; }

// Writes a tunnel header straight into the next free slot; null when the stack is full.
VREX_PACKET_HEADER* BuildAddTunnelHeader(VREX_ADAPTER_NODE* node, uint32_t type) {
    // The stack pointer is used unchecked; _VrexBuildHeaderStack has already returned if it is
    // null.
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT; ++i) {
        VREX_PACKET_HEADER* slot = &stack->Headers[i];
        // A zero Type marks a free slot. Taking the first free one keeps the slots in the order
        // the headers were added, innermost first.
        if (slot->Type != 0) continue;
        slot->Type = type;
        // NVGRE and VXLAN headers are both 8 bytes long, so one length serves both. Any type other
        // than NVGRE is initialised as VXLAN, so callers must pass one of the two.
        slot->Length = 8;
        if (type == VREX_HEADER_NVGRE)
            _VrexInitNvgreHeader(node, slot);
        else
            _VrexInitVxlanHeader(node, slot);
        return slot;
    }
    return nullptr;
}

void BuildApply(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    // Dispatches on the type stored in the slot, so an Apply bit set for a header without a case,
    // such as Ethernet or VXLAN, has no effect. Multi-byte values are stored little-endian here,
    // unlike in BuildDirect, whose output is already the finished frame.
    switch (slot->Type) {
        case VREX_HEADER_TCP:
            _VrexApplyTcpProtocolInfo(parameters, slot);
            break;
        case VREX_HEADER_UDP:
            _VrexApplyUdpProtocolInfo(parameters, slot);
            break;
        case VREX_HEADER_IPV4:
            _VrexApplyIpv4ProtocolInfo(parameters, slot);
            break;
        case VREX_HEADER_IPV6:
            _VrexApplyIpv6ProtocolInfo(parameters, slot);
            break;
        case VREX_HEADER_SNAP:
            _VrexApplySnapProtocolInfo(parameters, slot);
            break;
        case VREX_HEADER_SCTP:
            VrexPutLe32(slot->Header + 4, parameters->SctpVerificationTag);
            break;
        case VREX_HEADER_VLAN:
            // The tag control word follows the two addresses (12 bytes) and the two-byte VLAN
            // EtherType, hence offset 14.
            VrexPutLe16(slot->Header + 14, parameters->VlanTagControl);
            break;
        case VREX_HEADER_NVGRE:
            VrexPutLe16(slot->Header, parameters->EncapsulationHeaderWord);
            break;
        case VREX_HEADER_CTS_L3_TAG:
            VrexPutLe32(slot->Header, parameters->UpperLayerHeaderWord);
            break;
        default:
            break;
    }
}

// Frame size of the directly built kinds: random or the record's, raised to the kind's minimum.
uint32_t BuildDirectSize(VREX_TXRX_PARAMETERS* parameters, uint32_t minimum) {
    // In random mode the drawn size is returned and PacketSize stays as it was; only the lower
    // limit of the range may be raised. In fixed mode the raised size goes back into PacketSize,
    // so a request for 40 bytes with a minimum of 48 leaves 48 in the record.
    if (parameters->GenerateRandomPacketSize != 0) {
        VrexSeedRandom();
        uint32_t size = _VrexGetRandomPacketSize(parameters);
        if (size < minimum) {
            parameters->MinRandomPacketSize = minimum;
            size = minimum;
        }
        return size;
    }
    if (parameters->PacketSize < minimum) parameters->PacketSize = minimum;
    return parameters->PacketSize;
}

uint32_t BuildDirect(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                     uint16_t payload_length, const uint8_t* payload_data, uint8_t* frame, uint32_t room) {
    const uint8_t kind = VrexFrameKindOf(parameters->PacketFormat);
    const uint16_t pattern = VrexPayloadPatternOf(parameters->PacketFormat);
    if (parameters->EnableCustomProtocolInfo == 0) _VrexClearPacketHeaderStack(node);
    // A kept stack gives its own header length; the fixed layouts still need theirs.
    const uint32_t fixed = kind == 2 ? kBuildDiagnosticHeader : (kind == 1 ? 14u : 0u);
    // The larger of the two wins. With an empty stack a diagnostic frame still gets at least 48
    // bytes, which keeps the later subtractions of 14 and 48 from wrapping below zero.
    const uint32_t minimum = std::max<uint32_t>(_VrexGetPacketHeaderLength(node, kind), fixed);
    const uint32_t size = BuildDirectSize(parameters, minimum);
    // This is the one path that checks its size against room before writing. For tagged frames
    // room is already 8 bytes smaller, so the tag still fits in front.
    if (size > room) {
        KopDebugPrint(0x800000, "Frame of %u bytes exceeds the %u-byte frame buffer\n", size, room);
        return 0;
    }
    // Clearing first gives the bytes no branch writes, such as 14 to 17 of the diagnostic frame, a
    // fixed value, and leaves the CRC field zero while the CRC is being computed.
    std::memset(frame, 0, size);
    const uint8_t* target = destination != nullptr ? destination : VREX_BROADCAST_ADDRESS;
    if (kind == 1) {
        std::memcpy(frame, target, 6);
        std::memcpy(frame + 6, node->MacAddress, 6);
        // For kind 1 the type field carries the payload length, not an EtherType: a 64-byte frame
        // stores 50.
        VrexPutBe16(frame + 12, static_cast<uint16_t>(size - 14));
        _VrexFillPacketPayload(node, pattern, frame + 14, static_cast<uint16_t>(size - 14), payload_data,
                               payload_length);
    } else if (kind == 2) {
        std::memcpy(frame, target, 6);
        std::memcpy(frame + 6, node->MacAddress, 6);
        VrexPutBe16(frame + 12, kBuildDiagnosticEtherType);
        std::memcpy(frame + 18, kBuildDiagnosticText, sizeof(kBuildDiagnosticText) - 1);
        VrexPutBe32(frame + 36, size - 14);
        uint32_t counter = 0;
        // The frame carries the value before the increment, so consecutive diagnostic frames on
        // one node are numbered without gaps. A node without a stack puts 0 in each frame.
        if (node->HeaderStack != nullptr) counter = node->HeaderStack->FrameCounter++;
        VrexPutBe32(frame + 40, counter);
        _VrexFillPacketPayload(node, pattern, frame + kBuildDiagnosticHeader,
                               static_cast<uint16_t>(size - kBuildDiagnosticHeader), payload_data, payload_length);
        // Has to come last, because the CRC covers the whole frame including payload and counter.
        // It is taken with bytes 44 to 47 still zero, so a receiver must zero them again before
        // recomputing.
        if (parameters->CalculatePacketDataCrc != 0) VrexPutBe32(frame + 44, _VrexCalculateCrc32(frame, size));
    } else {
        // Kinds 0 and 55 are pattern from the first byte on: no header is written and the
        // destination is not used.
        _VrexFillPacketPayload(node, pattern, frame, static_cast<uint16_t>(size), payload_data, payload_length);
    }
    return size;
}

uint32_t BuildByKind(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                     uint16_t payload_length, const uint8_t* payload_data, uint8_t* frame, uint32_t room) {
    const uint8_t kind = VrexFrameKindOf(parameters->PacketFormat);
    switch (kind) {
        case 10:
        case 11:
        case 22:
        case 23: {
            if (parameters->EnableCustomProtocolInfo == 0) _VrexClearPacketHeaderStack(node);
            // For these four kinds the frame kind number itself serves as the header type. The
            // addresses must be in the slot before the template builder runs, since they are
            // handed to it only through the stack.
            VREX_PACKET_HEADER* slot = _VrexAddPacketHeader(node, kind);
            if (slot != nullptr) {
                if (destination != nullptr) std::memcpy(slot->Header, destination, 6);
                if (parameters->UseDefaultHeaderFields == 0)
                    std::memcpy(slot->Header + 6, parameters->SourceMacAddress, 6);
            }
            uint32_t crc = 0;
            const uint32_t length = _VrexBuildPacketFromTemplate(node, parameters, &crc, frame);
            // Template frames advance the same counter that numbers the diagnostic frames, so
            // mixing both on one node leaves gaps in the diagnostic numbering.
            if (node->HeaderStack != nullptr) ++node->HeaderStack->FrameCounter;
            return length;
        }
        case 0:
        case 1:
        case 2:
        case 55:
            return BuildDirect(node, parameters, destination, payload_length, payload_data, frame, room);
        case 33:
        case 34:
            return _VrexBuildIpSecPacket(node, parameters, destination, payload_length, payload_data, VREX_HEADER_TCP,
                                         frame);
        default:
            // Two steps in fixed order: the first fills the stack, the second lays the stack and
            // the payload out as a frame. A kind without a table row adds no headers, so the
            // second step then works on an empty stack, or on the kept one if custom protocol info
            // is enabled.
            _VrexBuildHeaderStack(node, parameters, destination);
            return _VrexBuildPacketFromHeaders(node, parameters, payload_data, payload_length, frame);
    }
}

}  // namespace

uint16_t _VrexBuildTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                              uint16_t payload_length, const uint8_t* payload_data, uint8_t* frame) {
    // Returns 0 for a missing node, record or buffer. 0 is also the result when a build fails, so
    // callers can treat it as "no frame".
    if (node == nullptr || parameters == nullptr || frame == nullptr) return 0;
    KOP_ADAPTER_STRUCTURE* adapter = node->Handle != nullptr ? KopGetAdapterStructure(node->Handle) : nullptr;
    const bool tag = parameters->AddFabricTag != 0;
    KopDebugPrint(0x20, tag ? "Enabling FTAG generation\n" : "DISABLING FTAG generation\n");
    // Written on every call, also with 0, so that an untagged frame does not inherit the setting
    // of an earlier tagged one.
    if (adapter != nullptr) adapter->TxOffloadContext.FabricTag = tag ? 1 : 0;
    if (!tag)
        return static_cast<uint16_t>(
            BuildByKind(node, parameters, destination, payload_length, payload_data, frame, VREX_FRAME_BUFFER_SIZE));
    // The builders fill whole frame buffers, so the tagged frame is built in one and moved behind the tag.
    auto* work = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (work == nullptr) return 0;
    uint32_t length = BuildByKind(node, parameters, destination, payload_length, payload_data, work,
                                  VREX_FRAME_BUFFER_SIZE - kBuildFabricTagBytes);
    // The template, IPsec and header-stack builders are not given the reduced room, so their
    // result is checked here. A frame that would pass the buffer end once the 8 tag bytes are
    // added is dropped, and the caller's buffer stays untouched.
    if (length > VREX_FRAME_BUFFER_SIZE - kBuildFabricTagBytes) length = 0;
    if (length != 0) {
        const uint32_t* words = node->HeaderStack != nullptr ? node->HeaderStack->FabricTagWords : nullptr;
        // Both tag words go out big-endian from the stack. A node without a stack gets a tag of
        // zeros, but the 8 bytes are still there.
        VrexPutBe32(frame, words != nullptr ? words[0] : 0);
        VrexPutBe32(frame + 4, words != nullptr ? words[1] : 0);
        std::memcpy(frame + kBuildFabricTagBytes, work, length);
        length += kBuildFabricTagBytes;
        parameters->PacketSize = length;
    }
    KOP_FREE(work);
    return static_cast<uint16_t>(length);
}

void _VrexApplyTcpProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (parameters == nullptr || slot == nullptr) return;
    VrexPutLe16(slot->Header, parameters->L4SourcePort);
    VrexPutLe16(slot->Header + 2, parameters->L4DestinationPort);
    // Bytes 12 and 13 hold the data offset together with the flags, so TcpFlagsWord must carry the
    // header length too, not just the flag bits.
    VrexPutLe16(slot->Header + 12, parameters->TcpFlagsWord);
}

void _VrexApplyUdpProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (parameters == nullptr || slot == nullptr) return;
    VrexPutLe16(slot->Header, parameters->L4SourcePort);
    VrexPutLe16(slot->Header + 2, parameters->L4DestinationPort);
}

void _VrexApplyIpv4ProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (parameters == nullptr || slot == nullptr) return;
    VrexPutLe32(slot->Header + 12, parameters->Ipv4SourceAddress);
    VrexPutLe32(slot->Header + 16, parameters->Ipv4DestinationAddress);
    VrexPutLe16(slot->Header + 6, parameters->Ipv4FlagsAndFragment);
    slot->Header[9] = parameters->Ipv4TimeToLive;  // the high byte of the TTL-and-protocol word
}

void _VrexApplyIpv6ProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (parameters == nullptr || slot == nullptr) return;
    // The image holds the addresses as host-order 16-bit words; the record holds them as sent.
    for (uint32_t i = 0; i < 8; i += 2) {
        VrexPutLe16(slot->Header + 8 + i, VrexGetBe16(parameters->Ipv6SourceAddress + i));
        VrexPutLe16(slot->Header + 24 + i, VrexGetBe16(parameters->Ipv6DestinationAddress + i));
    }
    slot->Header[7] = parameters->Ipv6HopLimit;
}

void _VrexApplySnapProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot) {
    if (parameters == nullptr || slot == nullptr) return;
    // Bytes 14 and 15 follow the two addresses and the length field. Byte 16, the LLC control
    // byte, is skipped and keeps its earlier value; the three OUI bytes start at 17.
    slot->Header[14] = parameters->SnapDsap;
    slot->Header[15] = parameters->SnapSsap;
    std::memcpy(slot->Header + 17, parameters->SnapOui, 3);
}

void _VrexBuildHeaderStack(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination) {
    if (node == nullptr || parameters == nullptr || node->HeaderStack == nullptr) return;
    const uint8_t kind = VrexFrameKindOf(parameters->PacketFormat);
    // With custom protocol info enabled the stack is kept, so slots prepared by the caller survive
    // into this build.
    if (parameters->EnableCustomProtocolInfo == 0) _VrexClearPacketHeaderStack(node);
    const BuildKind* entry = BuildFindKind(kind);
    if (entry == nullptr) return;
    VREX_PACKET_HEADER* outer = nullptr;
    for (uint32_t h = 0; h < entry->Count; ++h) {
        const uint8_t type = entry->Headers[h];
        VREX_PACKET_HEADER* slot = (type == VREX_HEADER_NVGRE || type == VREX_HEADER_VXLAN)
                                       ? BuildAddTunnelHeader(node, type)
                                       : _VrexAddPacketHeader(node, type);
        // A header that gets no slot is skipped and the build goes on with the next one; outer
        // then still points at the last header that was added.
        if (slot == nullptr) continue;
        outer = slot;
        // The shift binds tighter than the mask, so this tests bit h. UseDefaultHeaderFields
        // overrides the whole Apply mask and leaves every header as it was initialised.
        if ((entry->Apply >> h & 1) != 0 && parameters->UseDefaultHeaderFields == 0) BuildApply(parameters, slot);
        if (type == VREX_HEADER_SCTP && BuildKindHasData(kind)) {
            // The SCTP slot has to exist already, because the chunk builder looks it up in the
            // stack. The null data pointer makes it fill the chunk with the record's payload
            // pattern.
            _VrexAddSctpChunk(node, parameters, kBuildDataChunkFlags, 0, nullptr, 0);
        }
        if ((kind == 49 || kind == 52) && BuildIsTag(type)) slot->TypeArea[0] = 0;
    }
    if (outer != nullptr && destination != nullptr) {
        // Headers are added innermost first, so after the loop outer is the outermost one, the
        // header that carries the frame's destination address. A null destination leaves the
        // initial address in place.
        std::memcpy(outer->Header + (BuildIsTag(outer->Type) ? 6 : 0), destination, 6);
    }
}

uint8_t _VrexGetSctpChunkType(uint32_t kind) {
    // Kinds 0 to 14 equal their SCTP chunk type. Kinds 15 and 16 are shorthand for 132 and 254,
    // and any larger kind gives 255.
    if (kind <= 14) return static_cast<uint8_t>(kind);
    if (kind == 15) return 132;
    if (kind == 16) return 254;
    return 255;
}

void _VrexAddSctpChunk(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t flags, uint32_t chunk_kind,
                       const uint8_t* data, uint32_t data_length) {
    if (node == nullptr || parameters == nullptr || node->HeaderStack == nullptr) return;
    VREX_PACKET_HEADER* slot = nullptr;
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT && slot == nullptr; ++i) {
        // Takes the first SCTP slot and ends the loop there. Without an SCTP header in the stack
        // the call does nothing.
        if (node->HeaderStack->Headers[i].Type == VREX_HEADER_SCTP) slot = &node->HeaderStack->Headers[i];
    }
    if (slot == nullptr) return;
    const bool random = parameters->GenerateRandomPacketSize != 0;
    // The data length, counted without wrapping below the frame overhead.
    const uint32_t fixed =
        parameters->PacketSize > kBuildSctpFrameOverhead ? parameters->PacketSize - kBuildSctpFrameOverhead : 0;
    uint32_t n = 0;
    if (data != nullptr)
        n = random ? data_length : fixed;
    else
        n = random ? _VrexGetRandomPacketSize(parameters) : fixed;
    // The fixed size is the frame size minus 62: a 1000-byte frame gives 938 data bytes, and a
    // 60-byte frame gives 0, which is raised to 2 here.
    n = std::max(n, kBuildSctpMinimumData);
    if (data != nullptr) n = std::min(n, data_length);  // never read past the caller's data

    uint8_t* area = slot->TypeArea + VREX_SCTP_CHUNK_AREA;
    const uint32_t total = VrexGetLe16(slot->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH);
    const uint32_t offset = slot->TypeArea[VREX_SCTP_CHUNK_COUNT] != 0 ? total : 0;
    // The largest chunk the area still holds (and a 16-bit length can describe).
    const uint32_t room = std::min<uint32_t>(VREX_SCTP_CHUNK_AREA_SIZE, 0xFFFF) - std::min<uint32_t>(total, 0xFFFF);
    // New chunks go right behind those already stored. The running total stays a multiple of four,
    // so each chunk starts aligned.
    uint8_t* chunk = area + total;
    uint32_t grown = 0;
    // In SCTP these are SHUTDOWN ACK, COOKIE ACK and SHUTDOWN COMPLETE, which have no body. The
    // chunk is its 4-byte header, and any data or size passed in is ignored.
    if (chunk_kind == 8 || chunk_kind == 11 || chunk_kind == 14) {
        if (room < 4) return;
        chunk[0] = static_cast<uint8_t>(chunk_kind);
        chunk[1] = flags;
        VrexPutLe16(chunk + 2, 4);
        grown = 4;
    } else {
        const uint32_t header = chunk_kind == 0 ? kBuildDataChunkHeader : 4;
        // Keeps the subtraction below from wrapping. When the area is too full the function
        // returns before touching the length, total or count, so the stack stays consistent.
        if (room < header + 4) return;
        // Rounding down to a multiple of four reserves space for the padding as well. With 100
        // bytes left and a 16-byte header, 81 is rounded to 80, and the chunk takes 96 bytes.
        n = std::min(n, (room - header - 3) & ~3u);
        uint32_t written = n;
        if (data != nullptr) {
            std::memcpy(chunk + header, data, n);
        } else {
            written = _VrexFillPacketPayload(node, VrexPayloadPatternOf(parameters->PacketFormat), chunk + header,
                                             static_cast<uint16_t>(n), nullptr, 0);
        }
        // The pattern filler reports how much it wrote, and padding and lengths below must follow
        // that figure rather than the size asked for.
        n = written;
        // SCTP chunks end on a four-byte boundary: 938 data bytes need 2 padding bytes, so a DATA
        // chunk of that size takes 16 + 938 + 2 = 956 bytes of the area.
        const uint32_t pad = n % 4 == 0 ? 0 : 4 - n % 4;
        std::memset(chunk + header + n, 0, pad);
        chunk[1] = flags;
        if (chunk_kind == 0) {
            chunk[0] = 0;
            VrexPutLe16(chunk + 2, static_cast<uint16_t>(n + pad + kBuildDataChunkHeader));
            std::memset(chunk + 4, 0, 12);  // TSN, stream id, stream sequence, payload protocol
            KopDebugPrint(0x20, "ChunkOffset = %d, SctpFeatures->TotalChunkLength = %d\n", offset, total);
            KopDebugPrint(0x100020, "Padding bytes = %d\n", pad);
        } else {
            chunk[0] = _VrexGetSctpChunkType(chunk_kind);
            VrexPutLe16(chunk + 2, static_cast<uint16_t>(n + 4));
        }
        grown = header + n + pad;
    }
    // Header length, chunk total and chunk count describe the same area and must change together.
    // The total decides where the next chunk goes, and it fits in 16 bits because room was capped
    // at 0xFFFF.
    slot->Length += grown;
    VrexPutLe16(slot->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, static_cast<uint16_t>(total + grown));
    slot->TypeArea[VREX_SCTP_CHUNK_COUNT] = static_cast<uint8_t>(slot->TypeArea[VREX_SCTP_CHUNK_COUNT] + 1);
}

uint32_t _VrexBuildSctpDataChunk(uint8_t* chunk, uint32_t length) {
    if (chunk == nullptr) return 0;
    chunk[0] = 0;
    chunk[1] = kBuildDataChunkFlags;
    VrexPutLe16(chunk + 2, static_cast<uint16_t>(length + 12));
    std::memset(chunk + 8, 0, 8);
    // Fills the data with random bytes straight after the 16-byte header. The caller must provide
    // length + 16 bytes, which is also the value returned; no padding is added.
    for (uint32_t i = 0; i < length; ++i) chunk[16 + i] = static_cast<uint8_t>(VrexGetRandom());
    return length + 16;
}

uint32_t _VrexWriteSctpInitChunk(uint8_t* chunk) {
    if (chunk == nullptr) return 0;
    chunk[0] = 1;
    chunk[1] = 0;
    VrexPutLe16(chunk + 2, 16);
    // From here on come the INIT fields in their SCTP order: initiate tag, receive window of 512,
    // one outbound and one inbound stream, and initial TSN 0.
    VrexPutLe32(chunk + 4, 0x09080705);
    VrexPutLe32(chunk + 8, 512);
    VrexPutLe16(chunk + 12, 1);
    VrexPutLe16(chunk + 14, 1);
    VrexPutLe32(chunk + 16, 0);
    return 20;
}

uint32_t _VrexWriteSctpShutdownCompleteChunk(uint8_t* chunk) {
    if (chunk == nullptr) return 0;
    chunk[0] = 14;
    // Bit 0 is the T bit, which tells the peer that the verification tag is a reflected one.
    chunk[1] = 1;
    VrexPutLe16(chunk + 2, 0);
    return 4;
}

uint32_t _VrexLoadPacketRing(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    KopGetTxResourceAllocationAmount(node->Handle, &count);
    // Runs count + 1 times and builds each frame anew, so counters and random sizes differ along
    // the ring.
    for (uint32_t i = 0; i <= count; ++i) {
        const uint16_t length = _VrexBuildTestPacket(node, parameters, destination, 0, nullptr, buffer);
        const uint32_t queue = KopGetCurrentTxQueue(node->Handle);
        // The first frame gets 0xFFFFFFFF and the rest count down to 1: with a count of 3 the
        // positions are 0xFFFFFFFF, 3, 2, 1.
        uint32_t position = i == 0 ? 0xFFFFFFFF : count + 1 - i;
        const uint32_t status = KopLoadPackets(node->Handle, queue, buffer, length, length, &position);
        // A failed load is logged and the loop moves on to the next position; the return value
        // does not reflect it.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(0x18, "Loading ring of packets failed with KOP status: %s\n", KopGetStatusText(status));
        }
    }
    KOP_FREE(buffer);
    return KOP_SUCCESS;
}

uint16_t _VrexBuildPacketOfType(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t frame_kind,
                                uint16_t payload_pattern, uint32_t packet_size, const uint8_t* payload_data,
                                uint32_t payload_length, uint8_t* frame) {
    if (node == nullptr || frame == nullptr) return 0;
    VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
    if (parameters == nullptr) return 0;
    // Kind and pattern occupy separate bits, so adding them works like combining masks: kind 6
    // with pattern 1 gives 0xFF060001. _VrexBuildTestPacket and its helpers take both back out of
    // this value.
    parameters->PacketFormat = 0xFF000000ull + uint64_t{frame_kind} * 65536 + payload_pattern;
    parameters->PacketSize = packet_size;
    const auto length_limited = static_cast<uint16_t>(std::min<uint32_t>(payload_length, VREX_FRAME_BUFFER_SIZE));
    const uint16_t length =
        VrexBuildTestPacket(node, parameters, destination, length_limited, const_cast<uint8_t*>(payload_data), frame);
    // The temporary record exists for one build only, so a size or limit adjusted in it does not
    // reach the caller; only the length does.
    KOP_FREE(parameters);
    return length;
}

uint32_t _VrexParseIpv4Address(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    uint32_t address = 0;
    uint32_t parts = 0;
    const char* part = text;
    while (parts < 4) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(part, &end, 10);
        if (value > 255) return 0;
        address |= static_cast<uint32_t>(value) << (24 - 8 * parts);
        ++parts;
        // Moves on by searching for the next dot, not from where the number ended. A part that
        // does not start with a number therefore counts as 0, and text after the fourth part is
        // ignored.
        const char* dot = std::strchr(part, '.');
        if (dot == nullptr) break;
        part = dot + 1;
    }
    return parts == 0 ? 0 : address;
}

uint32_t _VrexCopyMacAddress(const uint8_t* source, uint8_t* destination) {
    if (source == nullptr || destination == nullptr) return KOP_INVALID_PARAMETER;
    // memmove allows the two addresses to overlap, for example when moving one within the same
    // frame.
    std::memmove(destination, source, 6);
    return KOP_SUCCESS;
}

void _VrexSwapDiagnosticFrameFields(uint8_t* frame) {
    if (frame == nullptr) return;
    // These are the length word, the counter and the EtherType that BuildDirect writes for kind 2.
    // The buffer must reach at least to byte 43, since only the pointer is checked.
    VrexSwap32At(frame + 36);
    VrexSwap32At(frame + 40);
    VrexSwap16At(frame + 12);
}
