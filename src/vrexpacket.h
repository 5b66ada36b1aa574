// The diagnostics packet builder, inside the library: the per-node header stack from which test
// frames are serialised, payload patterns and template frames, CRCs, and the received-frame parsers.
//
// Header images and frames are byte images. A header image holds its multi-byte fields in host
// (little-endian) order until the frame's one swap pass turns them into network order; every such
// field is read and written through the helpers below, never through a typed pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vrex.h"

// ---- byte-image helpers ----

inline uint16_t VrexGetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t VrexGetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t VrexGetLe64(const uint8_t* p) {
    return static_cast<uint64_t>(VrexGetLe32(p)) | (static_cast<uint64_t>(VrexGetLe32(p + 4)) << 32);
}
inline void VrexPutLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
inline void VrexPutLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void VrexPutLe64(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint16_t VrexGetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t VrexGetBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void VrexPutBe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void VrexPutBe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
// Reverse the bytes of a 16-, 32- or 64-bit field in place (host order <-> network order).
inline void VrexSwap16At(uint8_t* p) {
    uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
}
inline void VrexSwap32At(uint8_t* p) { VrexPutBe32(p, VrexGetLe32(p)); }
inline void VrexSwap64At(uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        uint8_t t = p[i];
        p[i] = p[7 - i];
        p[7 - i] = t;
    }
}

// Bytes taken by an IPv6 extension header of kind `next` (the next-header value that names it)
// whose length byte is `length_byte`: AH counts 32-bit words less 2, a fragment header is always
// 8 bytes, the others count 8-byte units beyond the first.
constexpr uint32_t VrexIpv6ExtensionSize(uint8_t next, uint8_t length_byte) {
    if (next == 51) return (length_byte + 2u) * 4u;
    if (next == 44) return 8;
    return (length_byte + 1u) * 8u;
}

// The payload pattern and frame kind of a packet format word.
constexpr uint16_t VrexPayloadPatternOf(uint64_t packet_format) { return static_cast<uint16_t>(packet_format); }
constexpr uint8_t VrexFrameKindOf(uint64_t packet_format) { return static_cast<uint8_t>(packet_format >> 16); }

// ---- the header stack ----

constexpr uint32_t VREX_HEADER_SLOT_COUNT = 8;
constexpr uint32_t VREX_HEADER_IMAGE_SIZE = 852;
constexpr uint32_t VREX_HEADER_TYPE_AREA_SIZE = 65541;
constexpr uint8_t VREX_BROADCAST_ADDRESS[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Header type ids.
constexpr uint32_t VREX_HEADER_802_3 = 1;
constexpr uint32_t VREX_HEADER_ETHERNET = 3;
constexpr uint32_t VREX_HEADER_SNAP = 4;
constexpr uint32_t VREX_HEADER_FC_TEMPLATE_128 = 10;
constexpr uint32_t VREX_HEADER_FC_TEMPLATE_64 = 11;
constexpr uint32_t VREX_HEADER_FC_TEMPLATE_128_B = 22;
constexpr uint32_t VREX_HEADER_FC_TEMPLATE_64_B = 23;
constexpr uint32_t VREX_HEADER_VLAN = 25;
constexpr uint32_t VREX_HEADER_VLAN_SNAP = 26;
constexpr uint32_t VREX_HEADER_PTP = 27;
constexpr uint32_t VREX_HEADER_ETHERNET_LENGTH = 29;
constexpr uint32_t VREX_HEADER_LLC = 30;
constexpr uint32_t VREX_HEADER_IPV4 = 31;
constexpr uint32_t VREX_HEADER_IPV6 = 32;
constexpr uint32_t VREX_HEADER_AH = 33;
constexpr uint32_t VREX_HEADER_ESP = 34;
constexpr uint32_t VREX_HEADER_ICMP = 35;
constexpr uint32_t VREX_HEADER_TCP = 36;
constexpr uint32_t VREX_HEADER_UDP = 37;
constexpr uint32_t VREX_HEADER_SCTP = 38;
constexpr uint32_t VREX_HEADER_NFS_CALL = 39;
constexpr uint32_t VREX_HEADER_NFS_REPLY = 40;
constexpr uint32_t VREX_HEADER_SIA_TAG = 41;
constexpr uint32_t VREX_HEADER_CTS_L2_TAG = 42;
constexpr uint32_t VREX_HEADER_CTS_L3_TAG = 43;
constexpr uint32_t VREX_HEADER_NVGRE = 53;
constexpr uint32_t VREX_HEADER_VXLAN = 54;

// Type-area positions (from the start of a slot's type area).
constexpr uint32_t VREX_L2_APPEND_FCS = 0;        // byte: append a CRC-32 over the frame so far
constexpr uint32_t VREX_L2_PAD_TO_64 = 1;         // byte
constexpr uint32_t VREX_IPV4_CHECKSUM = 0;        // u32: 1 = compute the header checksum
constexpr uint32_t VREX_IPV6_EXTENSION_AREA = 0;  // 2,048 bytes of extension headers
constexpr uint32_t VREX_IPV6_EXTENSION_AREA_SIZE = 2048;
constexpr uint32_t VREX_IPV6_EXTENSION_LENGTH = 2048;   // u16
constexpr uint32_t VREX_IPV6_EXTENSION_PRESENT = 2051;  // byte
constexpr uint32_t VREX_TCP_SEGMENT_SIZE = 0;           // u32
constexpr uint32_t VREX_TCP_CHECKSUM_MODE = 4;          // u32
constexpr uint32_t VREX_TCP_SEQUENCE_ADVANCE = 8;       // byte
constexpr uint32_t VREX_UDP_CHECKSUM = 0;               // u32: nonzero = compute the checksum
constexpr uint32_t VREX_SCTP_CHUNK_AREA = 2;            // 65,536 bytes of chunks
constexpr uint32_t VREX_SCTP_CHUNK_AREA_SIZE = 65536;
constexpr uint32_t VREX_SCTP_CHUNK_COUNT = 65538;         // byte
constexpr uint32_t VREX_SCTP_TOTAL_CHUNK_LENGTH = 65539;  // u16
constexpr uint32_t VREX_FC_COMPUTE_CRC = 0;               // byte
constexpr uint32_t VREX_FC_APPEND_FCS = 2;                // byte
constexpr uint32_t VREX_FC_TEMPLATE_128_FLAG = 4;         // byte: 1 for the 128-byte templates

// Header image positions of the NFS bodies.
constexpr uint32_t VREX_NFS_CALL_SECOND_LENGTH = 424;    // u32 L2 (the credential length L1 is at 20)
constexpr uint32_t VREX_NFS_REPLY_VERIFIER_LENGTH = 12;  // u32 V

// Selectors of KopGetCtsSiaHeaderInfo and of _VrexGetTagHeaderLength.
constexpr uint32_t VREX_TAG_CTS_L2 = 0x10000000;
constexpr uint32_t VREX_TAG_CTS_L3 = 0x20000000;
constexpr uint32_t VREX_TAG_SIA = 0x40000000;

#pragma pack(push, 1)
// One header slot: length, type id (0 = free), the header image and the per-type area.
struct VREX_PACKET_HEADER {
    uint32_t Length;
    uint32_t Type;
    uint8_t Header[VREX_HEADER_IMAGE_SIZE];
    uint8_t TypeArea[VREX_HEADER_TYPE_AREA_SIZE];
};

// The node's header stack: slot 0 innermost. The tail fields outlive a clear of the slots.
struct VREX_PACKET_HEADER_STACK {
    VREX_PACKET_HEADER Headers[VREX_HEADER_SLOT_COUNT];
    uint32_t FabricTagWords[2];
    uint32_t TcpSequence;   // given to the next TCP header
    uint32_t FrameCounter;  // AH/ESP sequence, FC sequence count, diagnostic frame sequence
    uint8_t CallerBuilt;    // lengths are taken as stored and validation is skipped
};
#pragma pack(pop)
static_assert(sizeof(VREX_PACKET_HEADER) == 4 + 4 + 852 + 65541);
static_assert(sizeof(VREX_PACKET_HEADER_STACK) == 8 * sizeof(VREX_PACKET_HEADER) + 17);

// Read-only view of a slot's type for callers holding a stack pointer (null-safe, index-checked).
inline uint32_t VrexSlotType(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    return (stack != nullptr && index < VREX_HEADER_SLOT_COUNT) ? stack->Headers[index].Type : 0;
}

uint32_t _VrexAllocatePacketHeaderStack(VREX_ADAPTER_NODE* node);
uint32_t _VrexClearPacketHeaderStack(VREX_ADAPTER_NODE* node);
VREX_PACKET_HEADER* _VrexAddPacketHeader(VREX_ADAPTER_NODE* node, uint32_t type);
VREX_PACKET_HEADER* _VrexAddPtpHeader(VREX_ADAPTER_NODE* node, uint8_t message_type, uint16_t sequence_id);

// Per-type initialisers (the defaults _VrexAddPacketHeader writes); `index` is the slot's index.
void _VrexInitEthernetHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitEthernetLengthHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitSnapHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitVlanHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitVlanSnapHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitFcTemplateHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t type);
void _VrexInitPtpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitPtpHeaderEx(VREX_PACKET_HEADER* slot, uint8_t message_type, uint16_t sequence_id);
void _VrexInitIpv4Header(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitIpv6Header(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitAhHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitEspHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitTcpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitUdpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitSctpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitNfsCallHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitNfsReplyHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexInitNvgreHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitVxlanHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitIcmpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitLlcHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot);
void _VrexInitLlcBytes(uint8_t* bytes);
void _VrexInitNfsCallBody(uint8_t* image);
void _VrexInitNfsReplyBody(uint8_t* image);
void _VrexBuildSiaTagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexBuildCtsL2TagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);
void _VrexBuildCtsL3TagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index);

// Rules by the inner neighbour (the header in slot index - 1).
uint16_t _VrexGetEthernetTypeForSlot(const VREX_PACKET_HEADER_STACK* stack, uint32_t index);
uint8_t _VrexGetIpv4ProtocolForSlot(const VREX_PACKET_HEADER_STACK* stack, uint32_t index);
uint8_t _VrexGetIpv6NextHeaderForSlot(VREX_ADAPTER_NODE* node, uint32_t index);
uint32_t _VrexIsIpv6ExtensionHeader(uint32_t value);
uint16_t _VrexGetTagInnerType(const VREX_PACKET_HEADER_STACK* stack, uint32_t index);
uint32_t _VrexGetTagHeaderLength(VREX_ADAPTER_NODE* node, uint32_t selector);
uint32_t _VrexStackHasEsp(const VREX_PACKET_HEADER_STACK* stack, uint32_t count);
uint32_t _VrexStackHasSctp(const VREX_PACKET_HEADER_STACK* stack);

// Tag settings of the adapter.
uint32_t _VrexGetCtsL2TagInfo(KOP_ADAPTER_HANDLE handle, uint32_t* length, uint16_t* command_type);
uint32_t _VrexGetCtsL3TagInfo(KOP_ADAPTER_HANDLE handle, uint32_t* length, uint8_t* low_byte, uint32_t* first_word);
uint32_t _VrexGetSiaInfo(KOP_ADAPTER_HANDLE handle, uint32_t* flag_a, uint32_t* flag_b, uint32_t* skip_length);
uint32_t _VrexSetSiaInfo(KOP_ADAPTER_HANDLE handle, uint32_t high, uint32_t low, uint32_t first);

// ---- payload patterns, header lengths, template frames, CRC-32 ----

extern const uint32_t Global_StandardCrc32Table[256];

uint16_t _VrexFillPacketPayload(VREX_ADAPTER_NODE* node, uint16_t pattern, uint8_t* area, uint16_t length,
                                const uint8_t* source, uint16_t source_length);
uint32_t _VrexBuildPacketFromTemplate(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t* fc_crc,
                                      uint8_t* frame);
uint16_t _VrexGetPacketHeaderLength(VREX_ADAPTER_NODE* node, uint8_t frame_kind);
uint32_t _VrexGetPacketHeaderStackLength(VREX_ADAPTER_NODE* node, uint16_t* length);
uint32_t _VrexGetPacketHeaderCount(const VREX_PACKET_HEADER_STACK* stack);
uint32_t _VrexCalculateCrc32(const uint8_t* data, uint32_t length);
uint32_t _VrexUpdateCrc32(const uint32_t* table, uint32_t value, const uint8_t* data, uint32_t length);
uint32_t _VrexGetRandomPacketSize(VREX_TXRX_PARAMETERS* parameters);
uint32_t _VrexCopyPacketTemplate(VREX_PACKET_HEADER* slot, uint8_t* frame, uint32_t* position);
void _VrexSwapTemplateHeaderFields(uint8_t* frame);
// Flow-control frames are 60 bytes; a null destination means broadcast.
uint32_t _VrexBuildFlowControlFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint32_t kind,
                                    const uint8_t* data, uint8_t* frame);
uint32_t _VrexBuildPriorityFlowControlFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, const uint16_t* times,
                                            uint16_t class_enable, uint8_t* frame);
uint32_t _VrexBuildPauseFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, const uint16_t* pause_time,
                              uint8_t* frame);
uint32_t _VrexBuildCongestionTagFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t* frame);
void _VrexSwapPauseFrameFields(uint8_t* frame);
void _VrexSwapPriorityFlowControlFields(uint8_t* frame);
void _VrexSwapCongestionFrameFields(uint8_t* frame, uint32_t word_count);

// ---- received-frame parsing and frame utilities ----
// Frames are in network order; `length` is the number of bytes received and no parser reads past it.

uint32_t _VrexParseReceivedFrame(const uint8_t* frame, uint32_t length, uint64_t* signature);
uint8_t _VrexParseL2Header(const uint8_t* frame, uint32_t length, uint32_t* l3_offset, uint32_t* next_protocol,
                           uint32_t* l4_offset, uint32_t* l3_length, uint32_t* l2_type, uint32_t* l3_type);
uint32_t _VrexParseIpv4Frame(const uint8_t* frame, uint32_t length, uint32_t* l4_type, uint64_t* signature);
uint32_t _VrexParseIpv6Frame(const uint8_t* frame, uint32_t length, uint32_t* l4_type, uint64_t* signature);
// These two read at most the first 19 bytes of the frame.
uint32_t _VrexClassifyL2Header(const uint8_t* frame, uint32_t* type);
uint32_t _VrexClassifyL2HeaderShort(const uint8_t* frame, uint32_t* type);
// 4, 6 or 0; `host_order` selects the host-order L2 rule and reads the IP header's first word in host
// order. Reads no byte at or beyond `length` (the bytes there count as zero).
uint32_t _VrexGetIpVersion(const uint8_t* frame, uint32_t length, uint8_t host_order);
uint32_t _VrexGetSctpChunksLength(const uint8_t* frame, uint32_t length, uint32_t sctp_offset);
uint32_t _VrexDetectNfsBody(const uint8_t* frame, uint32_t length, uint32_t offset, uint32_t l4_type, uint32_t* type);
uint32_t _VrexGetCommandFromFrame(const uint8_t* frame);  // reads bytes 14-29
void _VrexDumpPacket(const uint8_t* frame, uint32_t length);
uint32_t _VrexReadHexPacket(FILE* file, uint8_t* buffer, uint32_t length);

// ---- the parameter record ----
void _VrexPrintTxrxParameters(const VREX_TXRX_PARAMETERS* parameters);

// ---- test frames: frame kinds, SCTP chunks, the ring loader ----

// Builds the next test frame of the record's frame kind into `frame` (VREX_FRAME_BUFFER_SIZE bytes);
// the length, 0 when nothing was built. `destination` null means broadcast.
uint16_t _VrexBuildTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                              uint16_t payload_length, const uint8_t* payload_data, uint8_t* frame);
void _VrexBuildHeaderStack(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination);
void _VrexApplyTcpProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot);
void _VrexApplyUdpProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot);
void _VrexApplyIpv4ProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot);
void _VrexApplyIpv6ProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot);
void _VrexApplySnapProtocolInfo(const VREX_TXRX_PARAMETERS* parameters, VREX_PACKET_HEADER* slot);
void _VrexAddSctpChunk(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t flags, uint32_t chunk_kind,
                       const uint8_t* data, uint32_t data_length);
uint8_t _VrexGetSctpChunkType(uint32_t kind);
uint32_t _VrexBuildSctpDataChunk(uint8_t* chunk, uint32_t length);
uint32_t _VrexWriteSctpInitChunk(uint8_t* chunk);
uint32_t _VrexWriteSctpShutdownCompleteChunk(uint8_t* chunk);
uint32_t _VrexLoadPacketRing(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination);
uint16_t _VrexBuildPacketOfType(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t frame_kind,
                                uint16_t payload_pattern, uint32_t packet_size, const uint8_t* payload_data,
                                uint32_t payload_length, uint8_t* frame);
uint32_t _VrexParseIpv4Address(const char* text);
uint32_t _VrexCopyMacAddress(const uint8_t* source, uint8_t* destination);
void _VrexSwapDiagnosticFrameFields(uint8_t* frame);

// ---- the serialiser ----

uint32_t _VrexBuildPacketFromHeaders(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     const uint8_t* payload_data, uint32_t payload_length, uint8_t* frame);
uint32_t _VrexComputeHeaderLengths(VREX_ADAPTER_NODE* node, uint32_t* total);
uint32_t _VrexFillHeaderLengthFields(VREX_ADAPTER_NODE* node, uint32_t count, uint32_t* running);
uint32_t _VrexSerializeHeaders(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t* frame_size);
// Turns the header fields of the first `count` slots between host and network order; twice restores.
uint32_t _VrexSwapHeaderByteOrder(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame);
uint32_t _VrexSwapFrameHeaders(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame);
// The same for slots first to end-1 of a frame of `count` headers (the outer part of a tunnel
// frame, or the headers a checksum covers as data).
uint32_t _VrexSwapHeaderSlots(VREX_ADAPTER_NODE* node, uint32_t first, uint32_t end, uint32_t count, uint8_t* frame);
void _VrexSwapVlanHeaderFields(uint8_t* header);
void _VrexSwapPtpHeaderFields(uint8_t* header);
uint32_t _VrexUpdatePacketContextInfo(VREX_ADAPTER_NODE* node, KOP_TX_OFFLOAD_CONTEXT* descriptor,
                                      uint32_t frame_length, uint32_t count);
// Offset of the inner frame of a host-order VXLAN or NVGRE frame, 0 when it is neither.
uint32_t _VrexGetTunnelInnerOffset(const uint8_t* frame, uint32_t frame_length);
uint32_t _VrexFindTunnelHeader(const VREX_PACKET_HEADER_STACK* stack, uint32_t count, uint32_t* type);
uint32_t _VrexGetNfsHeaderLength(const VREX_PACKET_HEADER_STACK* stack, uint32_t type, uint32_t slot, uint32_t index);
uint32_t _VrexGetPaddedStringLength(const uint8_t* text, uint32_t* length, uint32_t* pad);
// Appends an extension {next header, length, data} padded to 8 bytes; KOP_NOT_ENOUGH_SPACE when the
// 2,048-byte extension area cannot hold it.
uint32_t _VrexAddIpv6ExtensionHeader(VREX_PACKET_HEADER* slot, uint8_t length, const uint8_t* data, uint32_t kind);
uint8_t _VrexGetIpv6ExtensionNumber(uint32_t kind);
uint32_t _VrexGetLastIpv6ExtensionOffset(const VREX_PACKET_HEADER* slot);
uint32_t _VrexIsIpv6UpperLayer(uint32_t value);

// ---- checksums and CRCs ----
// `frame_length` bounds every read: no routine looks past it.

extern const uint32_t Global_CastagnoliCrc32Table[256];

// CRC-32C with its bytes reversed (0 for no data).
uint32_t _VrexCalculateCrc32c(const uint8_t* data, uint32_t length);
// Fills the checksums of slots start to count-1; `position` is the frame length in and out (an FCS
// grows it; 0 after a checksum whose place was not found, KOP_NOT_ENOUGH_SPACE).
uint32_t _VrexComputeHeaderChecksums(VREX_ADAPTER_NODE* node, uint32_t count, uint32_t start, uint8_t* frame,
                                     uint32_t* position);
uint16_t _VrexComputeIpv4HeaderChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length,
                                        uint32_t* position);
uint16_t _VrexComputeTcpChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                                 uint32_t frame_length);
uint16_t _VrexTcpChecksumIpv4(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                              uint32_t frame_length);
uint16_t _VrexTcpChecksumIpv6(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                              uint32_t frame_length);
uint16_t _VrexComputeUdpChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position,
                                 uint32_t frame_length, uint8_t pseudo_only);
uint16_t _VrexUdpChecksumIpv4(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position,
                              uint32_t frame_length, uint8_t pseudo_only);
uint16_t _VrexUdpChecksumIpv6(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position,
                              uint32_t frame_length, uint8_t pseudo_only);
uint32_t _VrexComputeSctpCrc32c(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t* position, uint32_t frame_length,
                                uint8_t enable);
// The position given is the UDP checksum field's.
uint16_t _VrexUdpChecksumNoPseudo(const uint8_t* frame, uint32_t frame_length, uint32_t* position);
uint32_t _VrexGetL3Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length);
uint32_t _VrexGetL4Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t* type);
uint32_t _VrexGetIpv6L4Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t* type);
uint32_t _VrexWalkIpv6ExtensionHeaders(const uint8_t* frame, uint32_t frame_length, uint32_t position, uint8_t* next);
uint32_t _VrexAddSctpPadChunk(VREX_PACKET_HEADER* slot, uint32_t position, uint8_t* frame, uint32_t* frame_length);

// ---- IPsec, offload, segmentation and steering frames ----

uint32_t _VrexBuildIpSecPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                               uint16_t payload_length, const uint8_t* payload_data, uint32_t inner_type,
                               uint8_t* frame);
uint32_t _VrexBuildOffloadTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     const uint8_t* destination, uint16_t payload_length, const uint8_t* payload_data,
                                     uint8_t* frame);
// Cuts the frame into segments of the TCP slot's segment size: 1 when the stack is not TCP under
// IPv4 (directly or through AH/ESP), the segment size is 0, or the segments do not fit the
// caller's `buffer_size` bytes and `max_segments` entries.
uint32_t _VrexSegmentTcpPacket(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length,
                               uint8_t* segment_buffer, uint32_t buffer_size, uint32_t* segment_lengths,
                               uint32_t max_segments, uint32_t* segment_count);
uint32_t _VrexSelectQueueTuple(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue);
uint32_t _VrexSelectSteerplanTuple(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue);
uint32_t _VrexBuildMultiQueuePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    const uint8_t* tuple_table, uint32_t queue, const uint8_t* destination,
                                    uint8_t* frame);
