// The per-node header stack: allocation, clearing, adding headers with their defaults, the rules
// that derive a header's fields from its inner neighbour, and the adapter's tag-header settings.
#include <cstring>

#include "kop.h"
#include "vrexpacket.h"

namespace {

// Default port pair for a layer 4 header that sits in slot 0 and so has no inner header to take a
// port from. Around an NFS or VXLAN header, one side of the pair gives way to that protocol's
// port.
constexpr uint32_t kStackTcpDefaultSourcePort = 1021;
constexpr uint32_t kStackTcpDefaultDestinationPort = 1022;
constexpr uint16_t kStackNfsPort = 2049;
constexpr uint16_t kStackVxlanPort = 1023;
constexpr uint32_t kStackOffloadTsoSmallSegment = 1u << 17;  // offload mask bit: 600-byte TCP segments
constexpr uint32_t kStackSmallSegmentSize = 600;
constexpr uint32_t kStackCtsL2MaxTagLength = 32;  // tag lengths from this on are refused
constexpr uint32_t kStackCtsL3MaxTagLength = 15;  // tag lengths above this are refused
constexpr uint32_t kStackSiaMaxSkipLength = 30;   // skip lengths from this on are refused

// Slot 0 is the innermost header and slot index - 1 is the inner neighbour. Index 0 has none, so
// it answers 0, the value that also marks a free slot, and the subtraction cannot wrap.
uint32_t StackInnerType(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    return index == 0 ? 0 : VrexSlotType(stack, index - 1);
}

// A field of the adapter's tag words: (word & mask) >> shift; a shift beyond the word gives 0.
uint32_t StackTagField(uint32_t word, uint32_t mask, uint32_t shift_word) {
    // The low byte of the shift word is the shift count. Shifting a 32-bit value by 32 or more is
    // undefined in C++, hence the guard. Example: word 0x140000 with mask 0x7C0000 and shift 18
    // gives 5.
    uint32_t shift = shift_word & 0xFF;
    return shift >= 32 ? 0 : (word & mask) >> shift;
}

struct StackTagWords {
    uint32_t Word[5];
};

StackTagWords StackReadTagWords(KOP_ADAPTER_HANDLE handle, uint32_t selector) {
    // The words start at zero, so a word that the call does not write reads as 0, and lengths and
    // flags taken from it are 0 too.
    StackTagWords words{};
    KopGetCtsSiaHeaderInfo(handle, selector, &words.Word[0], &words.Word[1], &words.Word[2], &words.Word[3],
                           &words.Word[4]);
    return words;
}

uint32_t StackCtsL2Length(const StackTagWords& words) {
    // The mask covers five bits, 18 to 22, but the shift comes from the adapter. With shift 18 the
    // result is at most 31 and passes the limit; with shift 17 it could reach 62, so the range
    // check is needed despite the mask.
    uint32_t length = StackTagField(words.Word[0], 0x7C0000, words.Word[2]);
    if (length >= kStackCtsL2MaxTagLength) {
        KopDebugPrint(0x900000,
                      "Error: CTSL2 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        KopDebugPrint(0x900000, "CmdTagLength = %d\n", length);
        length = 0;
    }
    return length;
}

uint32_t StackCtsL3Length(const StackTagWords& words) {
    // Here the field has four bits, 19 to 22, so shift 19 yields at most 15. The builder uses the
    // result as a loop bound for writing words into the slot image, so a larger value must not get
    // through.
    uint32_t length = StackTagField(words.Word[1], 0x780000, words.Word[2]);
    if (length > kStackCtsL3MaxTagLength) {
        KopDebugPrint(0x900000,
                      "Error: CTSL3 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        KopDebugPrint(0x900000, "CmdTagLength = %d,\n", length);
        length = 0;
    }
    return length;
}

uint32_t StackSiaSkipLength(const StackTagWords& words) {
    // Same field and shift word as the CTS L2 length, but with a tighter limit: at shift 18 the
    // values 30 and 31 still fit the mask and are turned into 0 here.
    uint32_t length = StackTagField(words.Word[0], 0x7C0000, words.Word[2]);
    if (length >= kStackSiaMaxSkipLength) {
        KopDebugPrint(0x900000,
                      "Error: SIA Skip Length exceed the maximum allowed. Set it to zero to prevent a crash\n");
        KopDebugPrint(0x900000, "SiaSkipLength = %d\n", length);
        length = 0;
    }
    return length;
}

uint32_t StackRandom() { return static_cast<uint32_t>(VrexGetRandom()); }

void StackSetSlot(VREX_PACKET_HEADER* slot, uint32_t type, uint32_t length) {
    // A nonzero Type is what claims the slot; the search in _VrexAddPacketHeader treats Type 0 as
    // free.
    slot->Type = type;
    slot->Length = length;
}

// Broadcast destination and the node's own address as source.
void StackWriteAddresses(VREX_ADAPTER_NODE* node, uint8_t* image) {
    std::memcpy(image, VREX_BROADCAST_ADDRESS, 6);
    std::memcpy(image + 6, node->MacAddress, 6);
}

// Source and destination ports of TCP, UDP and SCTP: set only where the inner header asks.
void StackWritePorts(uint8_t* image, uint16_t source, uint16_t destination) {
    // Ports are stored low byte first, so 2049 (0x0801) lies in the image as 01 08. The other
    // 16-bit and 32-bit fields written through the Le helpers follow the same rule and are not in
    // network order until their bytes are swapped.
    VrexPutLe16(image, source);
    VrexPutLe16(image + 2, destination);
}

uint32_t StackNfsVariableLength(uint32_t value) { return value + value % 4; }

}  // namespace

// ---- allocation and slots ----

uint32_t _VrexAllocatePacketHeaderStack(VREX_ADAPTER_NODE* node) {
    // A null node counts as success with nothing allocated, while the clear routine below answers
    // it with KOP_INVALID_PARAMETER. Success alone therefore does not prove that a stack exists.
    if (node == nullptr) return KOP_SUCCESS;
    auto* stack = static_cast<VREX_PACKET_HEADER_STACK*>(KOP_ALLOCATE(sizeof(VREX_PACKET_HEADER_STACK)));
    // The pointer is stored before it is tested, so after a failed allocation the node holds null,
    // which routines such as _VrexAddPacketHeader check for.
    node->HeaderStack = stack;
    if (stack == nullptr) return KOP_NOT_ENOUGH_SPACE;
    std::memset(stack->Headers, 0, sizeof(stack->Headers));
    stack->TcpSequence = 0;
    // The counter starts at 1 because AH and ESP use it directly as their sequence number, while
    // the FC template subtracts 1 to start its SEQ_CNT at 0.
    stack->FrameCounter = 1;
    stack->CallerBuilt = 0;
    return KOP_SUCCESS;
}

uint32_t _VrexClearPacketHeaderStack(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Clearing frees the slots by zeroing their types along with images and type areas.
    // TcpSequence, FrameCounter and CallerBuilt keep their values, so numbering continues across
    // packets built on the same stack.
    if (node->HeaderStack != nullptr) std::memset(node->HeaderStack->Headers, 0, sizeof(node->HeaderStack->Headers));
    return KOP_SUCCESS;
}

// Headers are added from the inside out, for example TCP, then IPv4, then Ethernet, since an
// initialiser looks at the slot before its own to choose ports, protocol numbers or EtherTypes.
// Adding them in another order gives fallback values. The result is null when there is no node, no
// stack or no free slot.
VREX_PACKET_HEADER* _VrexAddPacketHeader(VREX_ADAPTER_NODE* node, uint32_t type) {
    if (node == nullptr || node->HeaderStack == nullptr) return nullptr;
    uint32_t index = 0;
    while (index < VREX_HEADER_SLOT_COUNT && node->HeaderStack->Headers[index].Type != 0) ++index;
    if (index == VREX_HEADER_SLOT_COUNT) return nullptr;
    VREX_PACKET_HEADER* slot = &node->HeaderStack->Headers[index];
    // The initialiser sets Type and Length itself. Those that receive the index depend on a
    // neighbouring slot; the others write the same layout wherever they stand. A type without a
    // case still returns a non-null slot, and the next add finds that same slot again.
    switch (type) {
        case VREX_HEADER_ETHERNET:
            _VrexInitEthernetHeader(node, slot, index);
            break;
        case VREX_HEADER_SNAP:
            _VrexInitSnapHeader(node, slot);
            break;
        case VREX_HEADER_FC_TEMPLATE_128:
        case VREX_HEADER_FC_TEMPLATE_64:
        case VREX_HEADER_FC_TEMPLATE_128_B:
        case VREX_HEADER_FC_TEMPLATE_64_B:
            _VrexInitFcTemplateHeader(node, slot, type);
            break;
        case VREX_HEADER_VLAN:
            _VrexInitVlanHeader(node, slot, index);
            break;
        case VREX_HEADER_VLAN_SNAP:
            _VrexInitVlanSnapHeader(node, slot);
            break;
        case VREX_HEADER_PTP:
            _VrexInitPtpHeader(node, slot);
            break;
        case VREX_HEADER_ETHERNET_LENGTH:
            _VrexInitEthernetLengthHeader(node, slot);
            break;
        case VREX_HEADER_IPV4:
            _VrexInitIpv4Header(node, slot, index);
            break;
        case VREX_HEADER_IPV6:
            _VrexInitIpv6Header(node, slot, index);
            break;
        case VREX_HEADER_AH:
            _VrexInitAhHeader(node, slot, index);
            break;
        case VREX_HEADER_ESP:
            _VrexInitEspHeader(node, slot);
            break;
        case VREX_HEADER_TCP:
            _VrexInitTcpHeader(node, slot, index);
            break;
        case VREX_HEADER_UDP:
            _VrexInitUdpHeader(node, slot, index);
            break;
        case VREX_HEADER_SCTP:
            _VrexInitSctpHeader(node, slot, index);
            break;
        case VREX_HEADER_NFS_CALL:
            _VrexInitNfsCallHeader(node, slot, index);
            break;
        case VREX_HEADER_NFS_REPLY:
            _VrexInitNfsReplyHeader(node, slot, index);
            break;
        case VREX_HEADER_SIA_TAG:
            _VrexBuildSiaTagHeader(node, slot, index);
            break;
        case VREX_HEADER_CTS_L2_TAG:
            _VrexBuildCtsL2TagHeader(node, slot, index);
            break;
        case VREX_HEADER_CTS_L3_TAG:
            _VrexBuildCtsL3TagHeader(node, slot, index);
            break;
        case VREX_HEADER_NVGRE:
            _VrexInitNvgreHeader(node, slot);
            break;
        case VREX_HEADER_VXLAN:
            _VrexInitVxlanHeader(node, slot);
            break;
        default:
            break;  // no initialiser: the slot stays free
    }
    return slot;
}

VREX_PACKET_HEADER* _VrexAddPtpHeader(VREX_ADAPTER_NODE* node, uint8_t message_type, uint16_t sequence_id) {
    VREX_PACKET_HEADER* slot = _VrexAddPacketHeader(node, VREX_HEADER_PTP);
    // The slot has already been filled with the default message type and sequence. The second call
    // clears and rewrites all 34 bytes, so nothing of the defaults remains.
    if (slot != nullptr) _VrexInitPtpHeaderEx(slot, message_type, sequence_id);
    return slot;
}

// ---- rules by the inner neighbour ----

uint16_t _VrexGetEthernetTypeForSlot(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    // Slot 0 carries no inner header and gets the fallback type. With IPv4 in slot 1 and Ethernet
    // in slot 2, the call for index 2 reads slot 1 and returns 0x0800.
    if (index == 0 || index >= VREX_HEADER_SLOT_COUNT) return 0x8888;
    switch (StackInnerType(stack, index)) {
        case VREX_HEADER_PTP:
            return 0x88F7;
        case VREX_HEADER_IPV4:
            return 0x0800;
        case VREX_HEADER_IPV6:
            return 0x86DD;
        default:
            return 0x8888;  // 28-30 and everything else
    }
}

namespace {

// The IP protocol number of a header kind that an IP header can carry, or -1.
int StackIpProtocolNumber(uint32_t type) {
    // Shared by the IPv4 and IPv6 rules. The -1 lets each apply its own fallback, and it cannot be
    // confused with 0, which is a valid protocol number.
    switch (type) {
        case VREX_HEADER_IPV4:
            return 4;
        case VREX_HEADER_IPV6:
            return 41;
        case VREX_HEADER_AH:
            return 51;
        case VREX_HEADER_ESP:
        // A CTS L3 tag is announced with the ESP number, so the IP header alone does not tell the
        // two apart.
        case VREX_HEADER_CTS_L3_TAG:
            return 50;
        case VREX_HEADER_ICMP:
            return 1;
        case VREX_HEADER_TCP:
            return 6;
        case VREX_HEADER_UDP:
            return 17;
        case VREX_HEADER_SCTP:
            return 132;
        default:
            return -1;
    }
}

}  // namespace

uint8_t _VrexGetIpv4ProtocolForSlot(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    // An index equal to the slot count is accepted because the code reads just index - 1, the last
    // slot. The fallback 253 is one of the two protocol numbers reserved for experiments.
    if (index < 1 || index > VREX_HEADER_SLOT_COUNT) return 253;
    const uint32_t inner = StackInnerType(stack, index);
    // GRE is handled here and not in the shared table, so number 47 comes from the IPv4 rule
    // alone.
    if (inner == VREX_HEADER_NVGRE) return 47;
    const int protocol = StackIpProtocolNumber(inner);
    return protocol < 0 ? 253 : static_cast<uint8_t>(protocol);
}

uint32_t _VrexIsIpv6ExtensionHeader(uint32_t value) {
    // Hop-by-hop options, routing, fragment, ESP, AH and destination options. Note that 0 is a
    // member of the set, so a zero byte counts as an extension header.
    return (value == 0 || value == 43 || value == 44 || value == 50 || value == 51 || value == 60) ? 1 : 0;
}

uint8_t _VrexGetIpv6NextHeaderForSlot(VREX_ADAPTER_NODE* node, uint32_t index) {
    const VREX_PACKET_HEADER_STACK* stack = node != nullptr ? node->HeaderStack : nullptr;
    // 59 is IPv6's "no next header" and is used when there is nothing inside.
    if (stack == nullptr || index == 0 || index >= VREX_HEADER_SLOT_COUNT) return 59;
    const int protocol = StackIpProtocolNumber(StackInnerType(stack, index));
    if (protocol >= 0) return static_cast<uint8_t>(protocol);
    // An extension header a caller placed in the slot keeps its number.
    uint8_t current = stack->Headers[index].Header[6];
    // The current byte matters only when the inner header has no number of its own. In a cleared
    // slot it is 0, which passes the test, so 0 is returned; a leftover 17 would give 254.
    return _VrexIsIpv6ExtensionHeader(current) != 0 ? current : 254;
}

uint16_t _VrexGetTagInnerType(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    // The result mixes two number spaces: EtherTypes for IP headers, and IP protocol numbers for
    // TCP and UDP when the tag sits directly on layer 4. 0 means that there is no inner header or
    // that its kind is not listed.
    if (index < 1 || index > 7) return 0;
    switch (StackInnerType(stack, index)) {
        case VREX_HEADER_IPV4:
            return 0x0800;
        case VREX_HEADER_IPV6:
            return 0x86DD;
        case VREX_HEADER_TCP:
            return 6;
        case VREX_HEADER_UDP:
            return 17;
        default:
            return 0;
    }
}

uint32_t _VrexGetTagHeaderLength(VREX_ADAPTER_NODE* node, uint32_t selector) {
    if (node == nullptr || node->HeaderStack == nullptr) return 0;
    const VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    uint32_t count = _VrexGetPacketHeaderCount(stack);
    // The selector is a bit mask and may name several tag kinds at once. The search runs from the
    // innermost slot outward and returns the length of the first match, not a sum; 0 means no
    // match.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = stack->Headers[i].Type;
        if (((selector & VREX_TAG_CTS_L2) != 0 && type == VREX_HEADER_CTS_L2_TAG) ||
            ((selector & VREX_TAG_CTS_L3) != 0 && type == VREX_HEADER_CTS_L3_TAG) ||
            ((selector & VREX_TAG_SIA) != 0 && type == VREX_HEADER_SIA_TAG)) {
            return stack->Headers[i].Length;
        }
    }
    return 0;
}

uint32_t _VrexStackHasEsp(const VREX_PACKET_HEADER_STACK* stack, uint32_t count) {
    if (stack == nullptr) return 0;
    // The count lets a caller limit the search to the inner slots. It is also bounded by the slot
    // count, so a larger value does not read past the array.
    for (uint32_t i = 0; i < count && i < VREX_HEADER_SLOT_COUNT; ++i) {
        if (stack->Headers[i].Type == VREX_HEADER_ESP) return 1;
    }
    return 0;
}

uint32_t _VrexStackHasSctp(const VREX_PACKET_HEADER_STACK* stack) {
    uint32_t count = _VrexGetPacketHeaderCount(stack);
    for (uint32_t i = 0; i < count; ++i) {
        if (stack->Headers[i].Type == VREX_HEADER_SCTP) return 1;
    }
    return 0;
}

// ---- L2 headers ----

void _VrexInitEthernetHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_ETHERNET, 14);
    StackWriteAddresses(node, slot->Header);
    // The type depends on the inner neighbour, so that header must already be in place when this
    // runs.
    VrexPutLe16(slot->Header + 12, _VrexGetEthernetTypeForSlot(node->HeaderStack, index));
    slot->TypeArea[VREX_L2_APPEND_FCS] = 0;
    slot->TypeArea[VREX_L2_PAD_TO_64] = 1;
}

void _VrexInitEthernetLengthHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_ETHERNET_LENGTH, 14);
    StackWriteAddresses(node, slot->Header);
    VrexPutLe16(slot->Header + 12, 0);
    slot->TypeArea[VREX_L2_APPEND_FCS] = 0;
    slot->TypeArea[VREX_L2_PAD_TO_64] = 0;
}

void _VrexInitLlcBytes(uint8_t* bytes) {
    bytes[0] = 0xAA;
    bytes[1] = 0xAA;
    bytes[2] = 0x03;
}

void _VrexInitSnapHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    // 22 bytes: 14 of Ethernet with a length field, 3 of LLC, 3 of OUI and 2 of EtherType. The
    // type is fixed at IPv4 and the inner slot is not consulted, which is why no index is passed.
    StackSetSlot(slot, VREX_HEADER_SNAP, 22);
    uint8_t* image = slot->Header;
    StackWriteAddresses(node, image);
    VrexPutLe16(image + 12, 0);
    _VrexInitLlcBytes(image + 14);
    std::memset(image + 17, 0, 3);
    VrexPutLe16(image + 20, 0x0800);
    slot->TypeArea[VREX_L2_APPEND_FCS] = 0;
    slot->TypeArea[VREX_L2_PAD_TO_64] = 0;
}

void _VrexInitLlcHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_LLC, 17);
    StackWriteAddresses(node, slot->Header);
    VrexPutLe16(slot->Header + 12, 0);
    _VrexInitLlcBytes(slot->Header + 14);
    slot->TypeArea[VREX_L2_APPEND_FCS] = 0;
    slot->TypeArea[VREX_L2_PAD_TO_64] = 0;
}

void _VrexInitVlanHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    // 18 bytes: two addresses, the tag type 0x8100, the tag itself (VLAN 1, priority 0) and the
    // inner EtherType, which moves from offset 12 to 16.
    StackSetSlot(slot, VREX_HEADER_VLAN, 18);
    uint8_t* image = slot->Header;
    StackWriteAddresses(node, image);
    VrexPutLe16(image + 12, 0x8100);
    VrexPutLe16(image + 14, 0x0001);
    VrexPutLe16(image + 16, _VrexGetEthernetTypeForSlot(node->HeaderStack, index));
    const uint8_t flags[4] = {0, 0, 1, 1};
    std::memcpy(slot->TypeArea, flags, sizeof(flags));
}

void _VrexInitVlanSnapHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_VLAN_SNAP, 26);
    uint8_t* image = slot->Header;
    StackWriteAddresses(node, image);
    VrexPutLe16(image + 12, 0x8100);
    VrexPutLe16(image + 14, 0x0001);
    // The length field counts what follows it in this header: 3 LLC bytes, 3 OUI bytes and 2 type
    // bytes make 8, at offsets 18 to 25.
    VrexPutLe16(image + 16, 8);
    _VrexInitLlcBytes(image + 18);
    std::memset(image + 21, 0, 3);
    VrexPutLe16(image + 24, 0x0800);
    const uint8_t flags[4] = {0, 0, 1, 1};
    std::memcpy(slot->TypeArea, flags, sizeof(flags));
}

// The FC-over-Ethernet template: VLAN-tagged FCoE header, FC header, the 128-byte forms' device
// data, and the trailer (FC CRC, EOF) at 120-127 for every form.
void _VrexInitFcTemplateHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t type) {
    bool long_form = type == VREX_HEADER_FC_TEMPLATE_128 || type == VREX_HEADER_FC_TEMPLATE_128_B;
    StackSetSlot(slot, type, long_form ? 128 : 64);
    uint8_t* image = slot->Header;
    // All 128 bytes are cleared even for the 64-byte forms, because their trailer also lies at
    // 120-127, beyond Length. Clearing just Length bytes would leave old data around the EOF.
    std::memset(image, 0, 128);
    StackWriteAddresses(node, image);
    VrexPutLe16(image + 12, 0x8100);
    VrexPutLe16(image + 14, 0x0001);
    VrexPutLe16(image + 16, 0x8906);
    // The FCoE header fills bytes 18 to 31 and ends with the start-of-frame byte. The plain and _B
    // types differ in this byte; their sizes and other fields match.
    image[31] = (type == VREX_HEADER_FC_TEMPLATE_128 || type == VREX_HEADER_FC_TEMPLATE_64) ? 0x0E : 0x0D;
    VrexPutLe32(image + 32, 0x06000022);  // R_CTL, D_ID
    VrexPutLe32(image + 36, 0x00000011);  // CS_CTL, S_ID
    VrexPutLe32(image + 40, 0x00290000);  // TYPE, F_CTL
    image[44] = 0xFF;                     // SEQ_ID
    // The value 3 announces a 64-byte device header. It follows the 24-byte FC header at 32-55 and
    // so occupies 56-119, right up to the trailer at 120.
    image[45] = long_form ? 3 : 0;        // DF_CTL
    uint32_t counter = node->HeaderStack != nullptr ? node->HeaderStack->FrameCounter : 1;
    // Counter 1 gives sequence count 0, and a missing stack is treated as counter 1. The cast
    // keeps the low 16 bits, so the count wraps to 0 after 65535.
    VrexPutLe16(image + 46, static_cast<uint16_t>(counter - 1));  // SEQ_CNT
    VrexPutLe16(image + 48, 0x0250);                              // OX_ID
    VrexPutLe16(image + 50, 0x0350);                              // RX_ID
    if (long_form) {
        // Marks the first five bytes (56-60) and the last five (115-119) of the device header; the
        // bytes between stay zero from the clear above.
        std::memset(image + 56, 1, 5);
        std::memset(image + 115, 1, 5);
    }
    image[124] = 0x42;  // EOF
    slot->TypeArea[VREX_FC_COMPUTE_CRC] = 1;
    slot->TypeArea[1] = 1;
    slot->TypeArea[VREX_FC_TEMPLATE_128_FLAG] = long_form ? 1 : 0;
}

void _VrexInitPtpHeaderEx(VREX_PACKET_HEADER* slot, uint8_t message_type, uint16_t sequence_id) {
    // 34 bytes is the common PTP header without a message body. The caller's type fills the whole
    // of byte 0, including the upper four bits.
    StackSetSlot(slot, VREX_HEADER_PTP, 34);
    uint8_t* image = slot->Header;
    std::memset(image, 0, 34);
    image[0] = message_type;
    image[1] = 0x02;  // version 2
    const uint8_t clock_identity[8] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::memcpy(image + 20, clock_identity, sizeof(clock_identity));
    VrexPutLe16(image + 28, 0x0140);
    VrexPutLe16(image + 30, sequence_id);  // the swap pass leaves it as it is
    slot->TypeArea[0] = 0;
}

void _VrexInitPtpHeader(VREX_ADAPTER_NODE* /*node*/, VREX_PACKET_HEADER* slot) {
    _VrexInitPtpHeaderEx(slot, 0x01, 0xABCD);  // Delay_Req; sequence bytes CD AB
}

// ---- IP, IPsec and ICMP ----

void _VrexInitIpv4Header(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_IPV4, 20);
    uint8_t* image = slot->Header;
    // Version 4 with a header length of five 32-bit words, which is 20 bytes without options. The
    // total length below starts at the same 20 and does not include inner headers or payload.
    VrexPutLe16(image, 0x4500);
    VrexPutLe16(image + 2, 20);
    VrexPutLe16(image + 4, 0);
    VrexPutLe16(image + 6, 0);
    // TTL and protocol are written as one 16-bit value so that a later byte swap puts them in
    // order. For TCP it is 255 * 256 + 6 = 0xFF06, stored as 06 FF, and the swap yields TTL 255
    // first.
    VrexPutLe16(image + 8, static_cast<uint16_t>(255 * 256 + _VrexGetIpv4ProtocolForSlot(node->HeaderStack, index)));
    VrexPutLe16(image + 10, 0);
    VrexPutLe32(image + 12, 0xC0A80001);
    VrexPutLe32(image + 16, 0xFFFFFFFF);
    // The header checksum is left at 0 above, and this type-area word is set to 1 to go with it.
    VrexPutLe32(slot->TypeArea + VREX_IPV4_CHECKSUM, 1);
}

void _VrexInitIpv6Header(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    uint8_t next_header = _VrexGetIpv6NextHeaderForSlot(node, index);  // may read the slot's current byte
    StackSetSlot(slot, VREX_HEADER_IPV6, 40);
    uint8_t* image = slot->Header;
    VrexPutLe32(image, 0x60000000);
    VrexPutLe16(image + 4, 6);
    image[6] = next_header;
    image[7] = 64;
    std::memset(image + 8, 0, 16);
    VrexPutLe16(image + 8, 0x2001);
    std::memset(image + 24, 0xFF, 16);
    VrexPutLe16(slot->TypeArea + VREX_IPV6_EXTENSION_LENGTH, 0);
}

void _VrexInitAhHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_AH, 36);
    uint8_t* image = slot->Header;
    uint32_t inner = StackInnerType(node->HeaderStack, index);
    // An inner header other than TCP or UDP leaves byte 0 as it was, which is 0 in a cleared slot.
    // A number placed there beforehand survives.
    if (index == 0) {
        image[0] = 253;
    } else if (inner == VREX_HEADER_TCP) {
        image[0] = 6;
    } else if (inner == VREX_HEADER_UDP) {
        image[0] = 17;
    }
    // AH states its length in 32-bit words minus 2: 36 / 4 - 2 = 7. If the size of this header
    // changes, this byte must change with it.
    image[1] = 7;
    VrexPutLe16(image + 2, 0);
    VrexPutLe32(image + 4, 1);  // SPI
    // The stack is dereferenced without a test here, unlike in the FC template and ICMP
    // initialisers, so the node must own one.
    VrexPutLe32(image + 8, node->HeaderStack->FrameCounter);
    VrexPutLe32(image + 12, StackRandom());
    VrexPutLe32(image + 16, StackRandom());
    std::memset(image + 20, 0, 16);  // ICV
    slot->TypeArea[0] = 0;
}

void _VrexInitEspHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    // 16 bytes: SPI, sequence number and an 8-byte IV. The ESP trailer is not part of this length.
    StackSetSlot(slot, VREX_HEADER_ESP, 16);
    uint8_t* image = slot->Header;
    VrexPutLe32(image, 1);  // SPI
    VrexPutLe32(image + 4, node->HeaderStack->FrameCounter);
    VrexPutLe32(image + 8, StackRandom());  // IV
    VrexPutLe32(image + 12, StackRandom());
    slot->TypeArea[0] = 0;
}

void _VrexInitIcmpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_ICMP, 8);
    uint8_t* image = slot->Header;
    image[0] = 8;  // echo request
    image[1] = 0;
    VrexPutLe16(image + 2, 0);
    VrexPutLe16(image + 4, 0);
    uint32_t sequence = node->HeaderStack != nullptr ? node->HeaderStack->TcpSequence : 0;
    // Echo sequence numbers have 16 bits, so just the low half of the stack's TCP sequence is
    // used: 0x12345 becomes 0x2345.
    VrexPutLe16(image + 6, static_cast<uint16_t>(sequence));
    VrexPutLe32(slot->TypeArea, 1);
}

// ---- layer 4 ----

void _VrexInitTcpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_TCP, 20);
    uint8_t* image = slot->Header;
    uint32_t inner = StackInnerType(node->HeaderStack, index);
    // With an inner header that is not NFS, the ports stay as they were in the slot. A reply comes
    // from the NFS port and a call goes to it.
    if (index == 0) {
        StackWritePorts(image, kStackTcpDefaultSourcePort, kStackTcpDefaultDestinationPort);
    } else if (inner == VREX_HEADER_NFS_REPLY) {
        StackWritePorts(image, kStackNfsPort, kStackTcpDefaultDestinationPort);
    } else if (inner == VREX_HEADER_NFS_CALL) {
        StackWritePorts(image, kStackTcpDefaultSourcePort, kStackNfsPort);
    }
    // The sequence number is copied from the stack and not advanced here, so headers built before
    // it moves share the same value.
    VrexPutLe32(image + 4, node->HeaderStack->TcpSequence);
    VrexPutLe32(image + 8, 0);
    // Data offset of five 32-bit words, the 20 bytes set as Length, with no flags set.
    VrexPutLe16(image + 12, 0x5000);
    VrexPutLe16(image + 14, 0xFFFF);
    VrexPutLe16(image + 16, 0);
    VrexPutLe16(image + 18, 0);
    uint32_t segment_size = 0;
    // The offload bit takes precedence and forces 600 bytes. Otherwise the adapter record supplies
    // the size, and 0 remains when the adapter has no record.
    if ((KopGetOffloadMode(node->Handle) & kStackOffloadTsoSmallSegment) != 0) {
        segment_size = kStackSmallSegmentSize;
    } else if (KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(node->Handle); record != nullptr) {
        segment_size = record->TcpSegmentSize;
    }
    VrexPutLe32(slot->TypeArea + VREX_TCP_SEGMENT_SIZE, segment_size);
    slot->TypeArea[VREX_TCP_SEQUENCE_ADVANCE] = 0;
}

void _VrexInitUdpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_UDP, 8);
    uint8_t* image = slot->Header;
    uint32_t inner = StackInnerType(node->HeaderStack, index);
    if (index == 0) {
        StackWritePorts(image, kStackTcpDefaultSourcePort, kStackTcpDefaultDestinationPort);
    } else if (inner == VREX_HEADER_NFS_CALL) {
        StackWritePorts(image, kStackTcpDefaultSourcePort, kStackNfsPort);
    } else if (inner == VREX_HEADER_VXLAN) {
        StackWritePorts(image, kStackTcpDefaultSourcePort, kStackVxlanPort);
    } else if (inner == VREX_HEADER_NFS_REPLY) {
        StackWritePorts(image, kStackNfsPort, kStackTcpDefaultDestinationPort);
    }
    // The UDP length counts the header, so it starts at 8 before any payload is known.
    VrexPutLe16(image + 4, 8);
    VrexPutLe16(image + 6, 0);
    VrexPutLe32(slot->TypeArea + VREX_UDP_CHECKSUM, 1);
}

void _VrexInitSctpHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackSetSlot(slot, VREX_HEADER_SCTP, 12);
    uint8_t* image = slot->Header;
    uint32_t inner = StackInnerType(node->HeaderStack, index);
    // The default pair is mirrored compared with TCP and UDP: source 1022 and destination 1021.
    // The NFS cases keep this orientation and replace just the NFS side.
    if (index == 0) {
        StackWritePorts(image, kStackTcpDefaultDestinationPort, kStackTcpDefaultSourcePort);
    } else if (inner == VREX_HEADER_NFS_CALL) {
        StackWritePorts(image, kStackTcpDefaultDestinationPort, kStackNfsPort);
    } else if (inner == VREX_HEADER_NFS_REPLY) {
        StackWritePorts(image, kStackNfsPort, kStackTcpDefaultSourcePort);
    }
    VrexPutLe32(image + 4, StackRandom());  // verification tag
    VrexPutLe32(image + 8, 0);
    // Chunk bytes, chunk count and total length describe the same data and are reset together; a
    // stale count or length would refer to chunks that are gone.
    std::memset(slot->TypeArea + VREX_SCTP_CHUNK_AREA, 0, VREX_SCTP_CHUNK_AREA_SIZE);
    slot->TypeArea[VREX_SCTP_CHUNK_COUNT] = 0;
    VrexPutLe16(slot->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, 0);
    slot->TypeArea[0] = 0;
    slot->TypeArea[1] = 1;
}

// ---- NFS over RPC ----

void _VrexInitNfsCallBody(uint8_t* image) {
    VrexPutLe32(image, 0);
    VrexPutLe32(image + 4, 2);  // a call
    VrexPutLe32(image + 8, 100003);
    VrexPutLe32(image + 12, 4);
    VrexPutLe32(image + 16, 38);
    VrexPutLe32(image + 20, 0);  // credential length
    // Both variable lengths are zero here and are read back by _VrexInitNfsCallHeader when it
    // works out the header length.
    VrexPutLe32(image + VREX_NFS_CALL_SECOND_LENGTH, 0);
    std::memset(image + VREX_HEADER_IMAGE_SIZE - 32, 0, 32);
}

void _VrexInitNfsReplyBody(uint8_t* image) {
    VrexPutLe32(image, 0);         // transaction id
    VrexPutLe32(image + 4, 1);     // a reply
    std::memset(image + 8, 0, 8);  // includes the verifier length
    image[16] = 0;
    std::memset(image + 416, 0, 16);
}

// The call's length: 24 in the eighth slot, else 24 + its variable parts + 28 (32 under TCP).
void _VrexInitNfsCallHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    // The body must come first because the length below is computed from fields it writes. As they
    // are zero, the call measures 24 + 28 = 52 bytes, or 24 + 32 = 56 under TCP.
    _VrexInitNfsCallBody(slot->Header);
    uint32_t length = 24;
    // The transport is looked up in the next outer slot, which the last slot does not have. When
    // the stack is filled from the inside out, that outer slot is normally still empty at this
    // point and the 28-byte form applies.
    if (index < VREX_HEADER_SLOT_COUNT - 1) {
        uint32_t variable = StackNfsVariableLength(VrexGetLe32(slot->Header + 20)) +
                            StackNfsVariableLength(VrexGetLe32(slot->Header + VREX_NFS_CALL_SECOND_LENGTH));
        length += variable + (VrexSlotType(node->HeaderStack, index + 1) == VREX_HEADER_TCP ? 32 : 28);
    }
    StackSetSlot(slot, VREX_HEADER_NFS_CALL, length);
    std::memset(slot->TypeArea, 0, 4);
}

// The reply's length: 12 in the eighth slot, else 12 + V + 2 (V mod 4) + 20 (24 under TCP).
void _VrexInitNfsReplyHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    // As for the call, the body is written before its length field is read. The verifier length is
    // 0, giving 12 + 20 = 32 bytes, or 36 when the outer slot already holds TCP.
    _VrexInitNfsReplyBody(slot->Header);
    uint32_t length = 12;
    if (index < VREX_HEADER_SLOT_COUNT - 1) {
        uint32_t verifier = VrexGetLe32(slot->Header + VREX_NFS_REPLY_VERIFIER_LENGTH);
        length +=
            verifier + 2 * (verifier % 4) + (VrexSlotType(node->HeaderStack, index + 1) == VREX_HEADER_TCP ? 24 : 20);
    }
    StackSetSlot(slot, VREX_HEADER_NFS_REPLY, length);
    slot->TypeArea[0] = 0;
}

// ---- tunnels ----

void _VrexInitNvgreHeader(VREX_ADAPTER_NODE* /*node*/, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_NVGRE, 8);
    uint8_t* image = slot->Header;
    VrexPutLe16(image, 0x2000);      // key present
    VrexPutLe16(image + 2, 0x6558);  // transparent Ethernet bridging
    // Three bytes of virtual subnet ID, here 1, then a flow ID of 0. They are copied as bytes and
    // are already in wire order, unlike the two 16-bit fields before them.
    const uint8_t key[4] = {0x00, 0x00, 0x01, 0x00};
    std::memcpy(image + 4, key, sizeof(key));
    slot->TypeArea[0] = 0;
}

void _VrexInitVxlanHeader(VREX_ADAPTER_NODE* /*node*/, VREX_PACKET_HEADER* slot) {
    StackSetSlot(slot, VREX_HEADER_VXLAN, 8);
    // The flag 0x08 marks the network identifier as valid; bytes 4 to 6 hold that identifier, 1,
    // and the last byte is reserved.
    const uint8_t header[8] = {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::memcpy(slot->Header, header, sizeof(header));
    slot->TypeArea[0] = 0;
}

// ---- tag headers from the adapter's settings ----

void _VrexBuildCtsL2TagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackTagWords words = StackReadTagWords(node->Handle, VREX_TAG_CTS_L2);
    uint32_t tag_length = StackCtsL2Length(words);
    // A random choice of 0, 1 or 2 VLAN tags. Building the header also changes adapter state:
    // double tagging is switched on for two tags and off otherwise.
    uint32_t vlans = StackRandom() % 3;
    KopEnableDoubleVlanTag(node->Handle, vlans == 2 ? 1 : 0);
    uint8_t* image = slot->Header;
    // The order is the reverse of StackWriteAddresses: the node's own address comes first and
    // broadcast second.
    std::memcpy(image, node->MacAddress, 6);
    std::memcpy(image + 6, VREX_BROADCAST_ADDRESS, 6);
    VrexPutLe16(image + 12, static_cast<uint16_t>(words.Word[1]));
    VrexPutLe16(image + 14, _VrexGetTagInnerType(node->HeaderStack, index));
    VrexPutLe32(image + 16, vlans);
    VrexPutLe32(image + 20, tag_length);
    // 16 fixed bytes, 4 per VLAN tag and 2 per unit of tag length. Two VLANs and a tag length of 3
    // give 8 + 6 + 16 = 30. The VLAN count and tag length are also kept in the image at 16 and 20.
    StackSetSlot(slot, VREX_HEADER_CTS_L2_TAG, 4 * vlans + 2 * tag_length + 16);
    slot->TypeArea[0] = 0;
}

void _VrexBuildCtsL3TagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackTagWords words = StackReadTagWords(node->Handle, VREX_TAG_CTS_L3);
    uint32_t tag_length = StackCtsL3Length(words);
    uint8_t* image = slot->Header;
    VrexPutLe32(image, words.Word[0]);
    VrexPutLe32(image + 4, 0x02DA5487);
    VrexPutLe32(image + 8, 0x02DA5487);
    // The low byte of the second word moves to the top byte, so 0x12 becomes 0x12000000.
    VrexPutLe32(image + 12, (words.Word[1] & 0xFF) << 24);
    // The first tag word carries the inner kind in its top byte: 0x06 for TCP, 0x11 (17) for UDP
    // and 0xDD for IPv6. Other kinds, IPv4 included, leave it 0.
    uint32_t first = 0x00000001;
    switch (StackInnerType(node->HeaderStack, index)) {
        case VREX_HEADER_IPV6:
            first = 0xDD000001;
            break;
        case VREX_HEADER_TCP:
            first = 0x06000001;
            break;
        case VREX_HEADER_UDP:
            first = 0x11000001;
            break;
        default:
            break;
    }
    // A length of 3 over TCP writes 0x06000001, 1 and 2, and Length becomes 4 * 3 + 16 = 28. A
    // length of 0 writes no words. At the maximum of 15 the last word ends at byte 76.
    for (uint32_t i = 0; i < tag_length; ++i) VrexPutLe32(image + 16 + 4 * i, i == 0 ? first : i);
    StackSetSlot(slot, VREX_HEADER_CTS_L3_TAG, 4 * tag_length + 16);
    slot->TypeArea[0] = 0;
}

void _VrexBuildSiaTagHeader(VREX_ADAPTER_NODE* node, VREX_PACKET_HEADER* slot, uint32_t index) {
    StackTagWords words = StackReadTagWords(node->Handle, VREX_TAG_SIA);
    uint32_t skip_length = StackSiaSkipLength(words);
    // Each flag is a single bit, 16 and 17 of the first word, with its own shift word. The code
    // below just tests them for zero.
    uint32_t flag_a = StackTagField(words.Word[0], 0x10000, words.Word[3]);
    uint32_t flag_b = StackTagField(words.Word[0], 0x20000, words.Word[4]);
    uint32_t vlans = StackRandom() % 3;
    KopEnableDoubleVlanTag(node->Handle, vlans == 2 ? 1 : 0);
    uint8_t* image = slot->Header;
    VrexPutLe32(image + 20, vlans);
    VrexPutLe32(image + 24, skip_length);
    // The base is two addresses and a type, plus VLAN tags and skip units; the flags below add to
    // it. One VLAN, skip length 5, flag_a set over IPv4 and flag_b clear give 4 + 10 + 14 = 28,
    // then 4, 20 and 2 more, 54 in all.
    uint32_t length = 4 * vlans + 2 * skip_length + 14;
    uint16_t inner_type = _VrexGetTagInnerType(node->HeaderStack, index);

    uint32_t pair_first = 0;
    uint32_t pair_second = 0;
    if (flag_a != 0) {
        VrexPutLe16(image + 14, 0x8848);
        VrexPutLe16(image + 16, 0);
        length += 4;
        VrexPutLe16(image + 12, inner_type);
        // The copy of the IP header that the serialiser places ahead of the 4 bytes just counted.
        length += StackInnerType(node->HeaderStack, index) == VREX_HEADER_IPV4 ? 20 : 40;
        pair_first = inner_type;
        pair_second = 0x8848;
    } else {
        VrexPutLe16(image + 12, 0x8847);
        pair_first = 0x8847;
        // Without flag_a nothing here writes bytes 14-15, so the second value is whatever the slot
        // already held, 0 after a clear.
        pair_second = VrexGetLe16(image + 14);
    }

    // The settings are read again after the double-VLAN call, so the bits preserved below come
    // from the adapter's words at this point.
    StackTagWords current = StackReadTagWords(node->Handle, VREX_TAG_SIA);
    // Replaces the low half of the first word and keeps the high half, where the flags and skip
    // length live. 0x00151234 with 0x8848 becomes 0x00158848.
    uint32_t word1 = (current.Word[0] >> 16) * 65536 + pair_second;
    // Keeps the top four bits of the second word and rebuilds the rest. 0x30001234 with type
    // 0x8847 and at least one VLAN becomes 0x30648847.
    uint32_t word2 = (current.Word[1] & 0xF0000000) | pair_first | (vlans > 0 ? 0x640000 : 0);
    KopUpdateSiaHeaderInfo(node->Handle, word1, word2);

    // A clear flag_b means that the inner type is also written at offset 18, which costs two
    // bytes.
    if (flag_b == 0) {
        VrexPutLe16(image + 18, inner_type);
        length += 2;
    }
    std::memcpy(image, node->MacAddress, 6);
    std::memcpy(image + 6, VREX_BROADCAST_ADDRESS, 6);
    StackSetSlot(slot, VREX_HEADER_SIA_TAG, length);
    slot->TypeArea[0] = 0;
}

uint32_t _VrexGetCtsL2TagInfo(KOP_ADAPTER_HANDLE handle, uint32_t* length, uint16_t* command_type) {
    StackTagWords words = StackReadTagWords(handle, VREX_TAG_CTS_L2);
    // Null output pointers are skipped, so a caller can ask for one value alone. The length passes
    // the same range check as in the builder, and an out-of-range setting is reported as 0.
    if (length != nullptr) *length = StackCtsL2Length(words);
    if (command_type != nullptr) *command_type = static_cast<uint16_t>(words.Word[1]);
    return KOP_SUCCESS;
}

uint32_t _VrexGetCtsL3TagInfo(KOP_ADAPTER_HANDLE handle, uint32_t* length, uint8_t* low_byte, uint32_t* first_word) {
    StackTagWords words = StackReadTagWords(handle, VREX_TAG_CTS_L3);
    if (length != nullptr) *length = StackCtsL3Length(words);
    // Just the low byte is returned, the same byte that the builder places at the top of its
    // fourth word.
    if (low_byte != nullptr) *low_byte = static_cast<uint8_t>(words.Word[1]);
    if (first_word != nullptr) *first_word = words.Word[0];
    return KOP_SUCCESS;
}

uint32_t _VrexGetSiaInfo(KOP_ADAPTER_HANDLE handle, uint32_t* flag_a, uint32_t* flag_b, uint32_t* skip_length) {
    StackTagWords words = StackReadTagWords(handle, VREX_TAG_SIA);
    // These values are read afresh from the adapter and do not depend on a header being present in
    // a stack.
    if (flag_a != nullptr) *flag_a = StackTagField(words.Word[0], 0x10000, words.Word[3]);
    if (flag_b != nullptr) *flag_b = StackTagField(words.Word[0], 0x20000, words.Word[4]);
    if (skip_length != nullptr) *skip_length = StackSiaSkipLength(words);
    return KOP_SUCCESS;
}

uint32_t _VrexSetSiaInfo(KOP_ADAPTER_HANDLE handle, uint32_t high, uint32_t low, uint32_t first) {
    StackTagWords words = StackReadTagWords(handle, VREX_TAG_SIA);
    // Read-modify-write: the high half with the flags and skip length is preserved and the low
    // half becomes first. The value is ORed in without a mask, so it must fit in 16 bits or it
    // alters the preserved half.
    uint32_t word1 = ((words.Word[0] >> 16) * 65536) | first;
    // The top four bits are kept from the adapter, so high must fit in 12 bits and low in 16. With
    // high 0x64, low 0x8847 and a kept 0x3, the word is 0x30648847, the same layout that the SIA
    // builder produces.
    uint32_t word2 = (high * 65536) | low | (words.Word[1] & 0xF0000000);
    return KopUpdateSiaHeaderInfo(handle, word1, word2);
}
